// The member maps between containers: the library slot's refusals, the per-record cache (made once, 128 buckets,
// never grown, reported when destroyed with entries) and the maps it computes by name and by position.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "implementation/membermap_cache_p.h"
#include "zelvo/datatypelib.h"
#include "zelvo/errorbase.h"
#include "zelvo/hashmap.h"
#include "zelvo/objectsystem.h"
#include "zelvo/parametric_type.h"
#include "zelvo/refcount.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/failingallocator.h"
#include "zelvo_test/startedobjectsystem.h"
#include "zelvo_test/consolecapture.h"

namespace
{

using namespace zelvo;
using zelvotest::ErrorMatches;
using zelvotest::Started;

const DataTypeImpl& Int32Type()
{
    return GetIntegerDataType(INTEGER_TYPE::INT32);
}

// A failed interning marks the running test as failed but still returns the id, so callers need no
// check of their own.
InternedId Name(const char* text)
{
    InternedId name;
    EXPECT_TRUE(InternedId::InitFromCharPtr(name, text, false));
    return name;
}

// Without a name the member gets an empty InternedId, the form that is matched by position. The
// type is int32 throughout, so names and positions alone decide what a map looks like.
Member M(const char* name = nullptr)
{
    return Member{DataType(&Int32Type()), name ? Name(name) : InternedId()};
}

// Stand-ins for the source and target records of a pair: the cache keys by the source's address and names both in
// its messages.
DataType Tuple(const std::vector<Member>& members)
{
    Result<DataType> made = GetParametricType(g_tupleParametricTypeDeclaration)
                                ->Instantiate(Block<const Member>(members.data(), Int(members.size())));
    EXPECT_TRUE(made);
    // The test is already marked as failed when the instantiation gave an error; returning an
    // empty handle then keeps GetValue away from a result that holds none.
    return made ? std::move(made).GetValue() : DataType();
}

// Tuples refuse mixing named and unnamed members; such a list stands in as its unnamed twin.
DataType StandIn(const std::vector<Member>& members)
{
    Bool named = false;
    Bool unnamed = false;
    // The conditional picks which flag to set, so {M(), M("x")} ends with both flags true and goes
    // on to the unnamed twin. An empty list leaves both false and is passed to Tuple as it is.
    for (const Member& member : members)
        (member.name.IsEmpty() ? unnamed : named) = true;
    if (!(named && unnamed))
        return Tuple(members);
    // Dropping the names here loses nothing for the map under test, because the real member lists
    // go to FindOrAddMemberMap as separate arguments.
    std::vector<Member> types;
    for (const Member& member : members)
        types.push_back(Member{member.type, InternedId()});
    return Tuple(types);
}

// The block is a view of the vector's storage, so the vector must stay alive and unresized while
// the block is in use.
Block<const Member> MembersOf(const std::vector<Member>& members)
{
    return Block<const Member>(members.data(), Int(members.size()));
}

// Copies the map's indices into a vector that gtest can compare and print. A null map gives an
// empty vector, so a missing map shows up as a mismatch and not as a crash.
std::vector<Int> IndicesOf(const MemberMap* map)
{
    return map ? std::vector<Int>(map->GetIndices(), map->GetIndices() + map->_count) : std::vector<Int>{};
}

// A slot with the cache it gets; the cache goes as the container set's reset lets it go.
struct CacheSlot
{
    MemberMapCacheRef slot{nullptr};
    ~CacheSlot()
    {
        // The exchange empties the slot before the cache is freed, so the slot never holds a
        // pointer to a dead cache. A slot that was never filled, as after a failed creation, is
        // skipped.
        if (MemberMapCache* cache = slot.exchange(nullptr))
            System::PrivateFreeWithDestructor(cache, &DestroyMemberMapCache);
    }
};

// What one call of the diagnostics hook passed on; the signature is copied, so it stays readable
// after the cache that reported it is gone.
struct Report
{
    Int count;
    Int mask;
    std::string signature;
};
// The hook is a plain function pointer and can't carry state, so the reports gather in this one
// shared list. A test must clear it before it counts them.
std::vector<Report>& Reports()
{
    static std::vector<Report> reports;
    return reports;
}
void RecordReport(Int count, Int mask, const Char* signature)
{
    Reports().push_back(Report{count, mask, signature ? signature : ""});
}

class MemberMaps : public ::testing::Test
{
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs on an object system
    // that did not start.
    void SetUp() override { ASSERT_TRUE(_started.Ok()); }
    // Being a member of the fixture, it outlives the locals of the test body: handles and caches
    // are released while the object system is still up.
    Started _started;
};

TEST_F(MemberMaps, SlotRefusesWhatIsNoContainer)
{
    DataType int32(&Int32Type());
    DataType tuple = Tuple({M("a")});
    DataType bundle =
        std::move(GetParametricType(g_bundleParametricTypeDeclaration)->Instantiate(Block<const Member>(nullptr, 0)))
            .GetValue();
    // A derived container stands for its base container, here no container at all.
    static DataTypeImpl* derived = []
    {
        // A copy of int32's record with its kind changed, made once and never deleted, because the
        // static flag marks it as a record that isn't counted.
        auto* record = new DataTypeImpl(Int32Type());
        record->_flags |= DataTypeImpl::FLAG_STATIC;
        // This kind sends the lookup on to _auxiliaryType, and the int32 found there is refused
        // with the same message as a plain integer.
        record->_valueKind = VALUEKIND::EMPTY_CONTAINER;
        record->_auxiliaryType = DataType(&Int32Type());
        return record;
    }();
    DataType derivedHandle(derived);
    // The texts repeat the conditions of the two checks, so rewording a check means updating them
    // here. The row with one null and one int32 handle expects the missing message, so the null
    // check has to come before the kinds are looked at.
    const char* notContainer =
        "Illegal argument: Condition (staticType->GetValueKind() & VALUEKIND::CONTAINER_MASK) == VALUEKIND::CONTAINER "
        "&& (runtimeType->GetValueKind() & VALUEKIND::CONTAINER_MASK) == VALUEKIND::CONTAINER not fulfilled. ";
    const char* missing = "Illegal argument: Condition staticType && runtimeType not fulfilled. ";
    struct Row
    {
        const char* name;
        // Held by reference, so building the table makes no further handles; the handles above
        // must outlive the rows.
        const DataType& staticType;
        const DataType& runtimeType;
        const char* message;
    };
    const DataType none;
    const Row rows[] = {
        {"no static type", none, int32, missing},
        {"no runtime type", int32, none, missing},
        {"neither", none, none, missing},
        {"integers", int32, int32, notContainer},
        {"tuple onto tuple", tuple, tuple, notContainer},
        {"bundle onto tuple", bundle, tuple, notContainer},
        {"derived over an integer", derivedHandle, derivedHandle, notContainer},
    };
    for (const Row& row : rows)
    {
        EXPECT_TRUE(ErrorMatches(DataTypeLib::GetMemberMapOfTypes(row.staticType, row.runtimeType),
                                 CORE_ERROR::ILLEGAL_ARGUMENT, row.message))
            << row.name;
    }
}

TEST_F(MemberMaps, NewCacheHas128BucketsAndNeverGrows)
{
    CacheSlot holder;
    Result<MemberMapCache*> made = GetOrCreateMemberMapCache(holder.slot);
    ASSERT_TRUE(made);
    MemberMapCache* cache = made.GetValue();
    EXPECT_EQ(holder.slot.load(), cache);
    // With a power of two as the bucket count, the mask is one less: 128 buckets give 127, and a
    // hash masked with it lands in 0 to 127.
    EXPECT_EQ(cache->mask, MEMBER_MAP_CACHE_BUCKETS - 1);
    // Growing is tied to the entry count passing the threshold; with the largest Int there, the
    // count can't get past it and the bucket array stays where it is.
    EXPECT_EQ(cache->threshold, std::numeric_limits<Int>::max());
    EXPECT_EQ(cache->count.load(), 0);
    ASSERT_NE(cache->buckets, nullptr);
    // The buckets must start as null, since a lookup reads them without knowing whether anything
    // was ever inserted.
    for (Int i = 0; i < MEMBER_MAP_CACHE_BUCKETS; ++i)
        EXPECT_EQ(cache->buckets[i].load(), nullptr) << "bucket " << i;
    Result<MemberMapCache*> again = GetOrCreateMemberMapCache(holder.slot);
    ASSERT_TRUE(again);
    EXPECT_EQ(again.GetValue(), cache) << "made once, then never replaced";
}

TEST_F(MemberMaps, CacheThatCannotBeMadeLeavesTheSlotEmpty)
{
    // Creation needs at least two allocations. Step 1 fails the first and step 2 the second, which
    // shows that a half-made cache is not published in the slot either.
    for (int step = 1; step <= 2; ++step)
    {
        CacheSlot holder;
        // The lambda limits the failing allocator to the one call, so the checks below can
        // allocate again.
        Result<MemberMapCache*> made = [&]
        {
            zelvotest::FailingAllocation failing(step);
            return GetOrCreateMemberMapCache(holder.slot);
        }();
        EXPECT_TRUE(ErrorMatches(made, CORE_ERROR::OUT_OF_MEMORY, nullptr)) << "allocation " << step;
        EXPECT_EQ(holder.slot.load(), nullptr) << "allocation " << step;
    }
}

TEST_F(MemberMaps, IndicesByNameAndPosition)
{
    struct Row
    {
        const char* name;
        std::vector<Member> source;
        std::vector<Member> target;
        // Entry i is the position in the target of source member i. For a, b onto b, c, a this is
        // {2, 0}: a stands at position 2 and b at 0.
        std::vector<Int> indices;
        const char* message;
    };
    // This check covers unnamed members: the index must lie inside the target and the member there
    // must be unnamed too. Three unnamed members onto two fail at the third, where 2 < 2 is false.
    const char* unmatched = "Illegal argument: Condition UInt(idx) < UInt(rta.count) && rta[idx].name.IsEmpty() not "
                            "fulfilled. ";
    std::vector<Row> rows;
    rows.push_back({"names in another order", {M("a"), M("b")}, {M("b"), M("c"), M("a")}, {2, 0}, nullptr});
    rows.push_back({"two unnamed onto two", {M(), M()}, {M(), M()}, {0, 1}, nullptr});
    // A target with a single unnamed member takes both source members, so the second one maps to 0
    // and not to its own position 1.
    rows.push_back({"two unnamed onto one", {M(), M()}, {M()}, {0, 0}, nullptr});
    // The unnamed member keeps its position 0, while x is found by name at 2 and not at its own
    // position 1.
    rows.push_back({"mixed", {M(), M("x")}, {M(), M("y"), M("x")}, {0, 2}, nullptr});
    rows.push_back({"missing name", {M("c")}, {M("a")}, {}, "Member c of (int32 c) not found in (int32 a)."});
    rows.push_back({"unnamed beyond the target", {M(), M(), M()}, {M(), M()}, {}, unmatched});
    rows.push_back({"unnamed onto a named one", {M()}, {M("a"), M()}, {}, unmatched});
    rows.push_back({"unnamed onto one named", {M()}, {M("a")}, {}, unmatched});
    for (const Row& row : rows)
    {
        DataType source = StandIn(row.source);
        DataType target = StandIn(row.target);
        CacheSlot holder;
        MemberMapCache* cache = GetOrCreateMemberMapCache(holder.slot).GetValue();
        Result<const MemberMap*> map = FindOrAddMemberMap(*cache, source.GetPointer(), MembersOf(row.source),
                                                          MembersOf(row.target), target.GetPointer());
        if (row.message)
        {
            EXPECT_TRUE(ErrorMatches(map, CORE_ERROR::ILLEGAL_ARGUMENT, row.message)) << row.name;
            EXPECT_EQ(cache->count.load(), 0) << row.name << ": nothing is cached after a failure";
            continue;
        }
        ASSERT_TRUE(map) << row.name;
        EXPECT_EQ(IndicesOf(map.GetValue()), row.indices) << row.name;
        EXPECT_EQ(cache->count.load(), 1) << row.name;
        // The second call must find the entry and not compute it again, so pointers are compared
        // and the count stays at 1.
        Result<const MemberMap*> again = FindOrAddMemberMap(*cache, source.GetPointer(), MembersOf(row.source),
                                                            MembersOf(row.target), target.GetPointer());
        ASSERT_TRUE(again) << row.name;
        EXPECT_EQ(again.GetValue(), map.GetValue()) << row.name << ": the same pair gives the same map";
        EXPECT_EQ(cache->count.load(), 1) << row.name;
    }
}

TEST_F(MemberMaps, EntryHoldsItsSourceAndTheCacheReportsWhenDestroyed)
{
    std::vector<Member> members{M("a")};
    DataType source = Tuple(members);
    // The whole count word is kept, not a decoded number; equality afterwards then means that each
    // reference taken in between was given back.
    UInt64 before = ReferenceCountWord(source.GetPointer());
    Reports().clear();
    {
        // Declared before the slot, so it is destroyed after it: the recorder is still in place
        // when the holder destroys the cache and the report is made.
        zelvotest::ScopedSlot report(System::_table.PrivateShowSynchronizedHashMapDiagnostics, &RecordReport);
        CacheSlot holder;
        MemberMapCache* cache = GetOrCreateMemberMapCache(holder.slot).GetValue();
        // The record is source and target at once, which leaves a single record whose count has to
        // be watched.
        ASSERT_TRUE(FindOrAddMemberMap(*cache, source.GetPointer(), MembersOf(members), MembersOf(members),
                                       source.GetPointer()));
        EXPECT_GT(ReferenceCountWord(source.GetPointer()), before) << "the entry holds a reference";
    }
    EXPECT_EQ(ReferenceCountWord(source.GetPointer()), before) << "destroying the cache releases the key";
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_EQ(Reports()[0].count, 1);
    EXPECT_EQ(Reports()[0].mask, MEMBER_MAP_CACHE_BUCKETS - 1);
    EXPECT_EQ(Reports()[0].signature,
              "zelvo::HashMap<zelvo::ContainerDataType<>, const zelvo::MemberMap *, zelvo::DefaultCompare, "
              "zelvo::HashMapKeyValuePair, zelvo::DefaultAllocator, zelvo::HASHMAP_MODE::SYNCHRONIZED>");
}

TEST_F(MemberMaps, FailedAllocationCachesNothing)
{
    std::vector<Member> sourceMembers{M("p"), M("q")};
    std::vector<Member> targetMembers{M("q"), M("p"), M("r")};
    DataType source = Tuple(sourceMembers);
    DataType target = Tuple(targetMembers);
    Bool succeeded = false;
    // Each round fails one allocation later than the round before, until the step lies beyond the
    // last allocation and the call succeeds. The limit of 50 ends the loop should that never
    // happen.
    for (int step = 1; step < 50 && !succeeded; ++step)
    {
        // A fresh cache per round makes the count of 0 after a failure meaningful; an entry left
        // by an earlier round would hide it.
        CacheSlot holder;
        MemberMapCache* cache = GetOrCreateMemberMapCache(holder.slot).GetValue();
        Result<const MemberMap*> map = [&]
        {
            zelvotest::FailingAllocation failing(step);
            return FindOrAddMemberMap(*cache, source.GetPointer(), MembersOf(sourceMembers), MembersOf(targetMembers),
                                      target.GetPointer());
        }();
        if (map)
        {
            succeeded = true;
            // p stands at 1 in q, p, r and q at 0; the extra target member r gets no index.
            EXPECT_EQ(IndicesOf(map.GetValue()), (std::vector<Int>{1, 0}));
            continue;
        }
        EXPECT_TRUE(ErrorMatches(map, CORE_ERROR::OUT_OF_MEMORY, nullptr)) << "allocation " << step;
        EXPECT_EQ(cache->count.load(), 0) << "allocation " << step;
    }
    EXPECT_TRUE(succeeded);
}

TEST_F(MemberMaps, ThreadsShareOneCacheAndOneEntry)
{
    std::vector<Member> sourceMembers{M("u"), M("v")};
    std::vector<Member> targetMembers{M("v"), M("u")};
    DataType source = Tuple(sourceMembers);
    DataType target = Tuple(targetMembers);
    CacheSlot holder;
    constexpr int THREADS = 16;
    // Both vectors get their full size up front, so each thread writes just its own element and no
    // lock is needed.
    std::vector<MemberMapCache*> caches(THREADS, nullptr);
    std::vector<const MemberMap*> maps(THREADS, nullptr);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
    {
        // The index is captured by value because the loop changes t while the threads are running.
        threads.emplace_back(
            [&, t]
            {
                ready.fetch_add(1);
                // The threads wait until all 16 have started, so that their first calls meet on an
                // empty slot and an empty cache.
                while (ready.load() < THREADS)
                    std::this_thread::yield();
                Result<MemberMapCache*> cache = GetOrCreateMemberMapCache(holder.slot);
                // A thread that fails leaves null in its element; the comparisons after the join
                // report it on the main thread.
                if (!cache)
                    return;
                caches[t] = cache.GetValue();
                Result<const MemberMap*> map =
                    FindOrAddMemberMap(*cache.GetValue(), source.GetPointer(), MembersOf(sourceMembers),
                                       MembersOf(targetMembers), target.GetPointer());
                if (map)
                    maps[t] = map.GetValue();
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < THREADS; ++t)
    {
        EXPECT_EQ(caches[t], holder.slot.load()) << "thread " << t;
        EXPECT_EQ(maps[t], maps[0]) << "thread " << t;
    }
    // This also catches the case where all maps are null and therefore equal: a null map gives an
    // empty vector, not {1, 0}.
    EXPECT_EQ(IndicesOf(maps[0]), (std::vector<Int>{1, 0}));
    // Threads that computed the same map at the same time must end up with one entry, not one
    // each.
    EXPECT_EQ(holder.slot.load()->count.load(), 1);
}

} // namespace
