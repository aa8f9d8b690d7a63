// The data type library's caches and once-filled records on many threads: equal requests made at the same time get
// one shared result, and a type registered while others look for it is found by all of them.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "datatype_support.h"
#include "datatypelib_support.h"
#include "zelvo/datatypelib.h"

using namespace zelvo;
using namespace datatypetest;
using namespace datatypelibtest;

namespace
{

constexpr int THREADS = 16;

// Runs body(i) on THREADS threads that start together.
template <typename Body> void RunTogether(Body body)
{
    // Each thread counts itself in and then waits until all 16 have arrived, so the bodies overlap
    // instead of running one after another as the threads are created. Yielding lets the remaining
    // threads start on a machine with few processors.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i)
        threads.emplace_back(
            [&, i]
            {
                ready.fetch_add(1);
                while (ready.load() < THREADS)
                    std::this_thread::yield();
                body(i);
            });
    for (std::thread& thread : threads)
        thread.join();
}

TEST(LibraryThreads, OneNewIdGivesOneType)
{
    // Outlives the object system, whose id cache keeps a reference to the record until shut-down.
    DataTypeImpl* record = NewHeapRecord(MakeNativeDataType<Int32>(Id::FromLiteral("net.zelvo.test.lib.shared")));
    {
        Started started;
        ASSERT_TRUE(started.Ok());
        ASSERT_TRUE(PrivateRegisterDataType(*record));
        Int before = GetDataTypeLibMapInfo(DATATYPELIB_MAP::IDENTIFIERS).count;
        // One slot per thread, sized in advance, so the threads write without a lock. Raw pointers
        // are stored because handles kept here would hold references and disturb the count checked
        // at the end.
        std::vector<const DataTypeImpl*> seen(THREADS, nullptr);
        RunTogether(
            [&](int i)
            {
                Result<DataType> found = GetDataType(Id::FromLiteral("net.zelvo.test.lib.shared"));
                seen[size_t(i)] = found ? found.GetValue().GetPointer() : nullptr;
            });
        for (int i = 0; i < THREADS; ++i)
            EXPECT_EQ(seen[size_t(i)], record) << i;
        // Several threads may miss and parse the id at the same time, but one node may be added.
        // The others have to take over its result.
        EXPECT_EQ(GetDataTypeLibMapInfo(DATATYPELIB_MAP::IDENTIFIERS).count, before + 1) << "one node won";
    }
    EXPECT_EQ(CountWord(record), REFERENCE_ONE) << "the losers' references were dropped";
    FreeHeapRecord(record);
}

TEST(LibraryThreads, ATypeRegisteredWhileOthersAskIsFoundByAll)
{
    DataTypeImpl* record = NewHeapRecord(MakeNativeDataType<Int32>(Id::FromLiteral("net.zelvo.test.lib.arriving")));
    {
        Started started;
        ASSERT_TRUE(started.Ok());
        std::atomic<bool> registered{false};
        std::vector<const DataTypeImpl*> seen(THREADS, nullptr);
        // Started before the asking threads and not part of their common start, so registration
        // may fall before, between or after their lookups. The outcome must not depend on which.
        std::thread registrar(
            [&]
            {
                std::this_thread::yield();
                EXPECT_TRUE(PrivateRegisterDataType(*record));
                // Set even if registration failed, so that the asking threads come to an end
                // instead of looping forever.
                registered.store(true);
            });
        RunTogether(
            [&](int i)
            {
                for (;;)
                {
                    // Read before asking: once registration is seen as done, the answer must be the type.
                    bool done = registered.load();
                    Result<DataType> found = GetDataType(Id::FromLiteral("net.zelvo.test.lib.arriving"));
                    if (found)
                    {
                        seen[size_t(i)] = found.GetValue().GetPointer();
                        return;
                    }
                    // The one failure allowed while the type is missing. If it comes although done
                    // was true, the thread gives up and its slot stays null, which the comparison
                    // below reports.
                    EXPECT_TRUE(IsUnregisteredDataTypeError(found.GetError()));
                    if (done)
                        return;
                    std::this_thread::yield();
                }
            });
        // Joined while the object system is still running, because the registrar uses it and
        // refers to local variables of this block.
        registrar.join();
        for (int i = 0; i < THREADS; ++i)
            EXPECT_EQ(seen[size_t(i)], record) << i;
    }
    EXPECT_EQ(CountWord(record), REFERENCE_ONE);
    FreeHeapRecord(record);
}

TEST(LibraryThreads, EqualMemberMapsAreOneMap)
{
    Started started;
    ASSERT_TRUE(started.Ok());
    Int before = GetDataTypeLibMapInfo(DATATYPELIB_MAP::MEMBER_MAPS).count;
    std::vector<const MemberMap*> maps(THREADS, nullptr);
    std::vector<const MemberMap*> concatenated(THREADS, nullptr);
    RunTogether(
        [&](int i)
        {
            const Int indices[] = {31, 7, 199, 4};
            Result<const MemberMap*> map = DataTypeLib::GetMemberMap(Block<const Int>(indices));
            maps[size_t(i)] = map ? map.GetValue() : nullptr;
            Result<const MemberMap*> identity = DataTypeLib::GetIdentityMemberMap(777);
            if (map && identity)
            {
                // The identity is the first map, so entry i is identity[map[i]] = map[i]. The
                // largest index, 199, is below 777, so the pair is valid, and the result has to be
                // the interned map itself.
                Result<const MemberMap*> composed = DataTypeLib::ConcatMemberMap(identity.GetValue(), map.GetValue());
                concatenated[size_t(i)] = composed ? composed.GetValue() : nullptr;
            }
        });
    ASSERT_TRUE(maps[0]);
    ASSERT_TRUE(concatenated[0]);
    for (int i = 1; i < THREADS; ++i)
    {
        EXPECT_EQ(maps[size_t(i)], maps[0]) << i;
        EXPECT_EQ(concatenated[size_t(i)], concatenated[0]) << i;
    }
    EXPECT_EQ(concatenated[0], maps[0]) << "the identity keeps the indices";
    // The combined list equals an existing map and adds no entry. So 16 threads with three
    // requests each leave two new maps.
    EXPECT_EQ(GetDataTypeLibMapInfo(DATATYPELIB_MAP::MEMBER_MAPS).count, before + 2) << "the map and the identity";
}

// Counts the calls of the fill function across threads.
std::atomic<int> g_fills{0};

Int FillOne(Member* storage, NamedTupleMemberRecord&)
{
    g_fills.fetch_add(1);
    // Long enough for the others to arrive while the record is being filled.
    for (int i = 0; i < 1000; ++i)
        std::this_thread::yield();
    storage[0].type = DataType(&GetIntegerDataType(INTEGER_TYPE::INT64));
    return 1;
}

TEST(LibraryThreads, ANamedTupleIsFilledOnce)
{
    Started started;
    ASSERT_TRUE(started.Ok());
    // Record and module are local and linked to each other, so the kernel module's list is not
    // touched.
    NamedTupleMembers<1> record{};
    ModuleInfo module = MakeModuleInfo(Id::FromLiteral("net.zelvo.test.lib.threads"), 0, nullptr);
    // Reset here because the counter is global and keeps its value if the test runs more than once
    // in a process.
    g_fills = 0;
    std::vector<Int> answers(THREADS, 0);
    std::vector<const DataTypeImpl*> types(THREADS, nullptr);
    RunTogether(
        [&](int i)
        {
            // The type is read directly after the call, without further waiting: a thread that
            // didn't do the filling may not return before the types are in place.
            answers[size_t(i)] = DataTypeLib::PrivateGetNamedTupleMembers(module, record, &FillOne);
            types[size_t(i)] = record._tupleType.GetPointer();
        });
    EXPECT_EQ(g_fills.load(), 1);
    for (int i = 0; i < THREADS; ++i)
    {
        // FillOne returns 1, yet each caller gets 2, so the answer is not the number of members.
        EXPECT_EQ(answers[size_t(i)], 2) << i;
        EXPECT_EQ(types[size_t(i)], types[0]) << i;
    }
    ASSERT_TRUE(types[0]);
    EXPECT_STREQ(types[0]->_id.GetText(), "(int64)") << "the kernel's tuple";
    EXPECT_EQ(module._namedTupleMemberHead, &record);
    EXPECT_EQ(record._next, nullptr) << "linked once";
}

} // namespace
