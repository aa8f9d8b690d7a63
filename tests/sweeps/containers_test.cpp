// Allocation-failure sweeps of the containers: BaseArray, BlockArray and HashMap growing by appends, inserts and
// resizes, their copies, the first table and the doublings of a map, and their text forms. A failed step leaves
// what the container held before it.
#include <gtest/gtest.h>

#include <string>

#include "zelvo/basearray.h"
#include "zelvo/blockarray.h"
#include "zelvo/hashmap.h"
#include "zelvo_test/allocationsweep.h"
#include "zelvo_test/stringtext.h"

using namespace zelvo;
using zelvotest::Recovering;
using zelvotest::SweepRun;
using zelvotest::Utf8;

namespace
{

class ContainerSweep : public zelvotest::AllocationSweepTest
{
};

constexpr Int COUNT = 600;

template <typename ARRAY> bool HoldsSequence(const ARRAY& array, Int count, Int first = 0)
{
    if (array.GetCount() != count)
        return false;
    for (Int i = 0; i < count; ++i)
        if (array[i] != first + i)
            return false;
    return true;
}

template <typename ARRAY> bool Fill(ARRAY& array, Int count)
{
    for (Int i = 0; i < count; ++i)
        if (!array.Append(i))
            return false;
    return true;
}

// Appends one by one: a failure keeps the elements appended before it.
template <typename ARRAY> void AppendRow(SweepRun& run)
{
    ARRAY array;
    run.Start();
    Int appended = 0;
    while (appended < COUNT && array.Append(appended))
        ++appended;
    run.Outcome(appended == COUNT);
    run.Check(HoldsSequence(array, appended), "the array does not hold what was appended");
}

// Inserts at the front: a failure keeps the elements before it.
template <typename ARRAY> void InsertRow(SweepRun& run)
{
    ARRAY array;
    run.Start();
    Int inserted = 0;
    for (; inserted < COUNT / 4; ++inserted)
    {
        Int* place = array.Insert(0);
        if (!place)
            break;
        *place = COUNT / 4 - 1 - inserted;
    }
    run.Outcome(inserted == COUNT / 4);
    run.Check(HoldsSequence(array, inserted, COUNT / 4 - inserted), "the array does not hold what was inserted");
}

template <typename ARRAY> void ResizeRow(SweepRun& run)
{
    ARRAY array;
    run.Check(Fill(array, 10), "the array cannot be filled");
    run.Start();
    Bool resized = array.Resize(COUNT);
    if (run.Outcome(resized))
    {
        run.Check(array.GetCount() == COUNT, "count " + std::to_string(array.GetCount()));
        for (Int i = 0; i < 10; ++i)
            run.Check(array[i] == i, "element " + std::to_string(i) + " changed");
    }
    else
        run.Check(HoldsSequence(array, 10), "a failed resize changed the array");
}

template <typename ARRAY> void CopyRow(SweepRun& run)
{
    ARRAY source;
    run.Check(Fill(source, COUNT), "the source cannot be filled");
    ARRAY target;
    run.Start();
    Result<void> copied = target.CopyFrom(source);
    if (run.Outcome(copied))
        run.Check(HoldsSequence(target, COUNT), "the copy differs");
    run.Check(HoldsSequence(source, COUNT), "the source changed");
}

template <typename ARRAY> void TextRow(SweepRun& run)
{
    ARRAY array;
    run.Check(Fill(array, 5), "the array cannot be filled");
    const std::string expected = Utf8(array.ToString());
    run.Start();
    String text = array.ToString();
    if (run.Outcome(text.GetHeldImpl() != nullptr))
        run.Check(Utf8(text) == expected, "the text is \"" + Utf8(text) + "\"");
}

using IntArray = BaseArray<Int>;
using IntBlocks = BlockArray<Int, 4>;
using IntMap = HashMap<Int, Int>;

bool MapHolds(const IntMap& map, Int count)
{
    if (map.GetCount() != count)
        return false;
    for (Int i = 0; i < count; ++i)
    {
        const auto* entry = map.Find(i);
        if (!entry || entry->GetValue() != i * 3)
            return false;
    }
    return true;
}

bool FillMap(IntMap& map, Int count)
{
    for (Int i = 0; i < count; ++i)
    {
        Bool created = false;
        auto* entry = map.InsertEntry(i, created);
        if (!entry)
            return false;
        entry->GetValue() = i * 3;
    }
    return true;
}

} // namespace

TEST_F(ContainerSweep, BaseArray)
{
    Sweep({
        {"BaseArray append", &AppendRow<IntArray>},
        {"BaseArray insert", &InsertRow<IntArray>},
        {"BaseArray resize", &ResizeRow<IntArray>},
        {"BaseArray copy", &CopyRow<IntArray>},
        {"BaseArray text", &TextRow<IntArray>},
        {"BaseArray insert a block", [](SweepRun& run)
         {
             IntArray array;
             run.Check(Fill(array, 8), "the array cannot be filled");
             const Int more[] = {100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115, 116};
             run.Start();
             Bool inserted = array.Insert(4, Block<const Int>(more, 17));
             if (run.Outcome(inserted))
                 run.Check(array.GetCount() == 25 && array[3] == 3 && array[4] == 100 && array[21] == 4, "wrong order");
             else
                 run.Check(HoldsSequence(array, 8), "a failed insert changed the array");
         }},
    });
}

// A block array keeps a block whose storage could not be had and asks again at the next step, so a step may
// succeed after a refusal; the whole content is checked instead.
TEST_F(ContainerSweep, BlockArray)
{
    Sweep({
        Recovering({"BlockArray append", &AppendRow<IntBlocks>}),
        Recovering({"BlockArray insert", &InsertRow<IntBlocks>}),
        Recovering({"BlockArray resize", &ResizeRow<IntBlocks>}),
        Recovering({"BlockArray copy", &CopyRow<IntBlocks>}),
        {"BlockArray text", &TextRow<IntBlocks>},
    });
}

// A map whose doubling fails keeps its old table and goes on inserting into it, so an insert may succeed after a
// refusal; every entry is checked instead.
TEST_F(ContainerSweep, HashMap)
{
    Sweep({
        {"HashMap first table", [](SweepRun& run)
         {
             IntMap map;
             run.Start();
             Bool created = false;
             auto* entry = map.InsertEntry(Int(7), created);
             if (run.Outcome(entry != nullptr))
                 run.Check(created && map.GetCount() == 1, "not created");
             else
                 run.Check(map.GetCount() == 0, "a failed insert left an entry");
         }},
        {"HashMap doublings", [](SweepRun& run)
         {
             run.MayRecover();
             IntMap map;
             run.Start();
             Int inserted = 0;
             for (; inserted < COUNT; ++inserted)
             {
                 Bool created = false;
                 auto* entry = map.InsertEntry(inserted, created);
                 if (!entry)
                     break;
                 entry->GetValue() = inserted * 3;
             }
             run.Outcome(inserted == COUNT);
             run.Check(MapHolds(map, inserted), "the map does not hold what was inserted");
         }},
        {"HashMap node slabs", [](SweepRun& run)
         {
             // 40 entries fill the first slab of 32 nodes; the next insertions take a second slab and the slab
             // directory, then erasing the first 40 gives the first slab back. A failed doubling is recovered.
             run.MayRecover();
             IntMap map;
             run.Check(FillMap(map, 40), "the map cannot be filled");
             run.Start();
             Int inserted = 40;
             for (; inserted < 120; ++inserted)
             {
                 Bool created = false;
                 auto* entry = map.InsertEntry(inserted, created);
                 if (!entry)
                     break;
                 entry->GetValue() = inserted * 3;
             }
             run.Outcome(inserted == 120);
             run.Check(MapHolds(map, inserted), "the map does not hold what was inserted");
             for (Int i = 0; i < 40; ++i)
                 run.Check(map.Erase(i), "an entry cannot be erased");
             run.Check(map.GetCount() == inserted - 40, "the erased entries stay");
         }},
        {"HashMap copy", [](SweepRun& run)
         {
             run.MayRecover();
             IntMap source;
             run.Check(FillMap(source, COUNT), "the source cannot be filled");
             IntMap target;
             run.Start();
             Result<void> copied = target.CopyFrom(source);
             if (run.Outcome(copied))
                 run.Check(MapHolds(target, COUNT), "the copy differs");
             run.Check(MapHolds(source, COUNT), "the source changed");
         }},
        {"HashMap text", [](SweepRun& run)
         {
             IntMap map;
             run.Check(FillMap(map, 4), "the map cannot be filled");
             const std::string expected = Utf8(map.ToString());
             run.Start();
             String text = map.ToString();
             if (run.Outcome(text.GetHeldImpl() != nullptr))
                 run.Check(Utf8(text) == expected, "the text is \"" + Utf8(text) + "\"");
         }},
    });
}
