// The profile data types: layouts, the copy rules, the refused move, undefined equality and the registered
// records.
#include <gtest/gtest.h>

#include <string>

#include "zelvo/datatype.h"
#include "zelvo/threadprofiling.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/failingallocator.h"
#include "zelvo_test/outputcapture.h"
#include "zelvo_test/startedobjectsystem.h"

namespace
{

using namespace zelvo;

// Pins the layout that each type record reports. A new field changes the size expected here unless
// it fits into padding, so the row has to change together with the type.
TEST(ProfileTypes, SizesAlignmentsIdsAndKinds)
{
    struct Row
    {
        const DataTypeImpl& type;
        const Char* id;
        const Char* name;
        Int size;
        Int alignment;
        // Chooses between two checks: a true row needs the TRIVIALLY_DESTRUCTIBLE bit and may
        // carry others, while a false row must have exactly NONE.
        Bool triviallyDestructible;
    };
    const Row rows[] = {
        {GetThreadProfileEventType(), "net.zelvo.datatype.threadprofileevent", "zelvo::ThreadProfileEvent", 48, 8,
         true},
        {GetThreadProfileBacktraceType(), "net.zelvo.datatype.threadprofilebacktrace", "zelvo::ThreadProfileBacktrace",
         256, 8, true},
        {GetThreadProfileDataType(), "net.zelvo.datatype.threadprofiledata", "zelvo::ThreadProfileData", 256, 64,
         false},
        {GetQueueProfileDataType(), "net.zelvo.datatype.queueprofiledata", "zelvo::QueueProfileData", 208, 8, false},
        {GetBacktraceAddressSymbolInfoType(), "net.zelvo.datatype.backtraceaddresssymbolinfo",
         "zelvo::BacktraceAddressSymbolInfo", 32, 8, false},
        {GetBacktraceModuleInfoType(), "net.zelvo.datatype.backtracemoduleinfo", "zelvo::BacktraceModuleInfo", 24, 8,
         false},
        {GetBacktraceSymbolDataType(), "net.zelvo.datatype.backtracesymboldata", "zelvo::BacktraceSymbolData", 48, 8,
         false},
        {GetThreadProfilingScopeSectionType(), "net.zelvo.datatype.threadprofilingscopesection",
         "zelvo::ThreadProfilingScopeSection", 8, 8, false},
        {GetThreadProfilingScopeFunctionType(), "net.zelvo.datatype.threadprofilingscopefunction",
         "zelvo::ThreadProfilingScopeFunction", 16, 8, false},
    };
    for (const Row& row : rows)
    {
        EXPECT_STREQ(row.type._id.GetText(), row.id) << row.id;
        EXPECT_STREQ(GetThreadProfileTypeName(row.type), row.name) << row.id;
        EXPECT_EQ(row.type._size, row.size) << row.id;
        EXPECT_EQ(row.type._alignment, row.alignment) << row.id;
        EXPECT_EQ(HasAny(row.type._valueKind, VALUEKIND::TRIVIALLY_DESTRUCTIBLE), row.triviallyDestructible) << row.id;
        if (!row.triviallyDestructible)
        {
            EXPECT_EQ(row.type._valueKind, VALUEKIND::NONE) << row.id;
        }
    }
}

TEST(ProfileTypes, EqualityOrderAndHashesAreUndefined)
{
    // Seven of the nine types in the size table; the two scope types are left out.
    const DataTypeImpl* types[] = {&GetThreadProfileEventType(),         &GetThreadProfileBacktraceType(),
                                   &GetThreadProfileDataType(),          &GetQueueProfileDataType(),
                                   &GetBacktraceAddressSymbolInfoType(), &GetBacktraceModuleInfoType(),
                                   &GetBacktraceSymbolDataType()};
    // One buffer serves the whole list: 256 bytes is the largest size among these types and 64 the
    // strictest alignment, both set by ThreadProfileData.
    alignas(64) unsigned char value[256] = {};
    for (const DataTypeImpl* type : types)
    {
        // Made anew for each type, so the first line read below belongs to this type's _isEqual
        // and not to the one before.
        zelvotest::OutputCapture capture;
        // Even a value compared with itself is reported as unequal, so callers can't count on a
        // shortcut for identical addresses.
        EXPECT_FALSE(type->_isEqual(type, value, value, EQUALITY::SHALLOW)) << type->_id.GetText();
        std::vector<std::string> lines = zelvotest::OutputCapture::Lines();
        // Has to stop the test, because lines[0] does not exist in an empty vector.
        ASSERT_FALSE(lines.empty()) << type->_id.GetText();
        // rfind with position 0 can match only at the start, which makes this a prefix test; the
        // text after the message is free to vary.
        EXPECT_EQ(lines[0].rfind("CRITICAL: Stop: IsEqual not defined.", 0), 0u) << lines[0];
        EXPECT_EQ(type->_compare(type, value, value), COMPARERESULT::INCOMPARABLE) << type->_id.GetText();
        EXPECT_EQ(type->_getHashCode(type, value), 0u) << type->_id.GetText();
        EXPECT_TRUE(type->_getUniqueHashCode(type, value) == (UniqueHash{0, 0})) << type->_id.GetText();
        ExpectError(type->_describeIO(type, nullptr), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);
    }
}

TEST(ProfileTypes, BacktraceCopiesItsWordsUpToTheZero)
{
    ThreadProfileBacktrace source;
    source._time = 77;
    // Words 4 to 29 stay nonzero behind the zero that is put at index 3. A copy that ran past the
    // zero would therefore bring 0xAA04 into word 4 of the target.
    for (Int i = 0; i < 30; ++i)
        source._trace[i] = 0xAA00 + UInt64(i);
    source._trace[3] = 0;
    ThreadProfileBacktrace target;
    // The filler differs from both the source words and zero, so a word that was never written can
    // be told from one that was copied or cleared.
    for (UInt64& word : target._trace)
        word = 0xFFFF;
    target = source;
    EXPECT_EQ(target._time, 77u);
    EXPECT_EQ(target._trace[0], 0xAA00u);
    EXPECT_EQ(target._trace[2], 0xAA02u);
    EXPECT_EQ(target._trace[3], 0u);
    EXPECT_EQ(target._trace[4], 0xFFFFu) << "words after the zero are not copied";
    // Word 30 held 0xFFFF before the assignment. Copying stopped at word 3, so the zero here was
    // written separately, and the trace still ends in a zero at its last index.
    EXPECT_EQ(target._trace[30], 0u);
    ThreadProfileBacktrace made;
    EXPECT_EQ(made._trace[30], 0u);
}

class ProfileDataCopyTest : public zelvotest::FailingAllocatorTest
{
};

// The ASSERT macros return from this function only, so it must be void, and the calling test goes
// on after a failure in here.
void FillThread(ThreadProfileData& data, Int events)
{
    data.SetName("Worker thread with a name of more than sixty-three characters, which is cut");
    // Both addresses are made up. The tests only compare them, so a copy must carry the pointers
    // over without following them.
    data.context = reinterpret_cast<CoreJobQueue*>(UIntPtr(0x1000));
    data.thread = reinterpret_cast<CoreThread*>(UIntPtr(0x2000));
    data.workerThreadIndex = 3;
    data.lastEventIdx = 99;
    // Nonzero on purpose, like collectionPosition below: the copy is expected to hold 0 in both,
    // which proves that they are left behind.
    data.pendingJobs = 5;
    data.collectionPosition = 7;
    // The event's index doubles as its time, so finding 1499 in event[1499] shows that the order
    // and the last element survived the copy.
    for (Int i = 0; i < events; ++i)
        ASSERT_NE(data.event.Append(ThreadProfileEvent{UInt64(i), 0x503, 0, 1, 0, 0, 0, 0}), nullptr);
    ThreadProfileBacktrace trace;
    trace._time = 5;
    // A zero in the first word ends the trace at once, so the words behind it need no values.
    trace._trace[0] = 0;
    ASSERT_NE(data.backtrace.Append(trace), nullptr);
}

TEST_F(ProfileDataCopyTest, ThreadProfileDataCopiesAndFailsWhole)
{
    ThreadProfileData source;
    FillThread(source, 1500);
    EXPECT_EQ(std::string(source.name).size(), 63u);
    ThreadProfileData copy;
    ASSERT_TRUE(copy.CopyFrom(source));
    EXPECT_STREQ(copy.name, source.name);
    EXPECT_EQ(copy.context, source.context);
    EXPECT_EQ(copy.thread, source.thread);
    EXPECT_EQ(copy.workerThreadIndex, 3);
    EXPECT_EQ(copy.lastEventIdx, 99);
    EXPECT_EQ(copy.pendingJobs, 0);
    EXPECT_EQ(copy.collectionPosition, 0);
    ASSERT_EQ(copy.event.GetCount(), 1500);
    EXPECT_EQ(copy.event[1499]._time, 1499u);
    EXPECT_EQ(copy.backtrace.GetCount(), 1);

    // Through the record, with a failing allocation: a copy-constructed target is empty again.
    const DataTypeImpl& type = GetThreadProfileDataType();
    // Moves the failure from one allocation to the next. A copy that succeeds before reaching the
    // chosen allocation has nothing to check, and its pass is skipped.
    for (Int failAt = 1; failAt <= 4; ++failAt)
    {
        ThreadProfileData target;
        _allocator.Arm(failAt);
        Result<void> copied = type._copyFrom(&type, &target, 0, &source, 0, 1);
        // Disarmed before the checks, so that nothing they allocate runs into the failure meant
        // for the copy.
        _allocator.Arm(0);
        if (copied)
            continue;
        ExpectError(copied, CORE_ERROR::OUT_OF_MEMORY, nullptr);
        EXPECT_EQ(target.event.GetCount(), 0) << "fail at " << failAt;
        EXPECT_EQ(target.backtrace.GetCount(), 0) << "fail at " << failAt;
        // An empty name shows that the whole target was reset, not just the arrays.
        EXPECT_EQ(target.name[0], 0) << "fail at " << failAt;
    }
}

TEST_F(ProfileDataCopyTest, QueueProfileDataCopiesAndRefusesMoves)
{
    QueueProfileData source;
    ThreadProfileData* entry = source.thread.Append();
    ASSERT_NE(entry, nullptr);
    // The entry lies in memory that the array allocated, so the array has to respect the 64 byte
    // alignment of ThreadProfileData.
    EXPECT_EQ(reinterpret_cast<UIntPtr>(entry) % 64, 0u);
    FillThread(*entry, 10);
    source.timerFrequency = 1000;
    source.startTime = 1;
    source.endTime = 2;
    source.cpuPerformanceCoreCount = 8;
    source.cpuVirtualCoreCount = 8;
    source.cpuEfficiencyCoreCount = 2;
    source.cpuThreads = 7;
    source.flags = 1;
    QueueProfileData copy;
    ASSERT_TRUE(copy.CopyFrom(source));
    ASSERT_EQ(copy.thread.GetCount(), 1);
    // The nested events must arrive too, so copying the queue data goes through the copy of each
    // thread entry.
    EXPECT_EQ(copy.thread[0].event.GetCount(), 10);
    EXPECT_EQ(copy.timerFrequency, 1000);
    EXPECT_EQ(copy.endTime, 2u);
    EXPECT_EQ(copy.cpuThreads, 7);
    EXPECT_EQ(copy.cpuEfficiencyCoreCount, 2);
    EXPECT_EQ(copy.flags, 1u);

    zelvotest::OutputCapture capture;
    // The move constructor refuses: it reports a stop, leaves the new object at its defaults and
    // does not touch the source.
    QueueProfileData moved(std::move(source));
    EXPECT_EQ(moved.thread.GetCount(), 0);
    EXPECT_EQ(moved.timerFrequency, 0);
    // Before this line copy held one thread and a cpuThreads of 7; afterwards both are gone.
    copy = std::move(moved);
    EXPECT_EQ(copy.thread.GetCount(), 0);
    EXPECT_EQ(copy.cpuThreads, 0);
    std::vector<std::string> lines = zelvotest::OutputCapture::Lines();
    // One line for each refused move, the constructor's first and the assignment's second.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("Stop"), std::string::npos) << lines[0];
    // Reading source after std::move is meaningful here only because the move was refused.
    EXPECT_EQ(source.thread.GetCount(), 1) << "the source keeps its value";
}

TEST(ProfileTypes, RegisteredUnderTheirIds)
{
    // Must stay in scope for the whole loop, since the lookups depend on the started object
    // system.
    zelvotest::Started started;
    ASSERT_TRUE(started.Ok());
    // Holds the nine ids of the size table and threadprofilingscopedata, which is checked nowhere
    // else in these tests.
    const Char* ids[] = {"net.zelvo.datatype.threadprofileevent",
                         "net.zelvo.datatype.threadprofilebacktrace",
                         "net.zelvo.datatype.threadprofiledata",
                         "net.zelvo.datatype.queueprofiledata",
                         "net.zelvo.datatype.backtraceaddresssymbolinfo",
                         "net.zelvo.datatype.backtracemoduleinfo",
                         "net.zelvo.datatype.backtracesymboldata",
                         "net.zelvo.datatype.threadprofilingscopesection",
                         "net.zelvo.datatype.threadprofilingscopefunction",
                         "net.zelvo.datatype.threadprofilingscopedata"};
    for (const Char* id : ids)
    {
        Id key;
        ASSERT_TRUE(Id::Init(key, id, false));
        Result<DataType> found = GetDataType(key);
        // Stops on a failed lookup, because GetValue below needs a result that holds a type.
        ASSERT_TRUE(found) << id;
        EXPECT_STREQ(found.GetValue().GetPointer()->_id.GetText(), id);
    }
}

} // namespace
