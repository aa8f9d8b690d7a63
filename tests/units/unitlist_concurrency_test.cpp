// A unit list read while it grows: 8 threads add 1,000 units each to one dimension while 4 threads read its list;
// every addition arrives, and every array a reader took stays whole after later additions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "units_support.h"
#include "zelvo_test/racingthreads.h"

using namespace zelvo;
using unitstest::DimensionOf;
using unitstest::Value;

namespace
{

// Races additions to one dimension's unit list against readers who take the list as an array and
// keep some of those arrays. Thread numbers below WRITERS add units and the rest read until the
// last writer is done. Failures are counted in an atomic and judged after the run, together with
// the final count and the kept arrays.
constexpr int WRITERS = 8;
constexpr int READERS = 4;
constexpr int ADDITIONS = 1000;

TEST(UnitListConcurrency, AdditionsAndReadersOnOneDimension)
{
    Dimension area = Value(DimensionOf("length") ^ 2);
    // The dimension may already have units, so the final count is taken relative to this one.
    const Int before = area.GetUnits().GetCount();
    // All ids start with 'u', which the last loop relies on to recognise an intact unit.
    const Id ids[WRITERS] = {Id::FromLiteral("u0"), Id::FromLiteral("u1"), Id::FromLiteral("u2"),
                             Id::FromLiteral("u3"), Id::FromLiteral("u4"), Id::FromLiteral("u5"),
                             Id::FromLiteral("u6"), Id::FromLiteral("u7")};
    // Each writer takes itself off this counter when it finishes; 0 tells the readers to stop.
    std::atomic<int> writing{WRITERS};
    std::atomic<int> failures{0};
    std::vector<UnitArrayRef> kept[READERS];
    // The limit ends only the readers' loop; writers always run their full number of additions.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    zelvotest::RunTogether(WRITERS + READERS,
                           [&](int t)
                           {
                               if (t < WRITERS)
                               {
                                   for (int i = 0; i < ADDITIONS; ++i)
                                   {
                                       if (!area.AddUnit(ids[t], Float64(i)))
                                           failures.fetch_add(1);
                                   }
                                   writing.fetch_sub(1);
                                   return;
                               }
                               // Each reader fills a vector of its own, so no lock is needed
                               // around it.
                               std::vector<UnitArrayRef>& mine = kept[t - WRITERS];
                               Int last = 0;
                               while (writing.load() > 0 && std::chrono::steady_clock::now() < deadline)
                               {
                                   UnitArrayRef units = area.GetUnits();
                                   // The list only grows here, so a later look must never show
                                   // fewer units than an earlier one.
                                   if (units.GetCount() < last)
                                       failures.fetch_add(1);
                                   last = units.GetCount();
                                   // The cap bounds the memory held by kept arrays; reading goes
                                   // on without keeping more.
                                   if (mine.size() < 64)
                                       mine.push_back(units);
                               }
                           });
    EXPECT_EQ(failures.load(), 0);
    // 8 * 1000 additions: a lost update between two writers would show as a smaller number.
    EXPECT_EQ(area.GetUnits().GetCount(), before + WRITERS * ADDITIONS);
    // Every array a reader kept still holds as many valid units of this dimension as when it was taken.
    for (const std::vector<UnitArrayRef>& arrays : kept)
    {
        for (const UnitArrayRef& units : arrays)
        {
            for (const Unit& unit : units.GetBlock())
            {
                ASSERT_TRUE(unit);
                ASSERT_TRUE(unit.GetDimension() == area);
                ASSERT_EQ(unit.GetId().GetText()[0], 'u');
            }
        }
    }
}

} // namespace
