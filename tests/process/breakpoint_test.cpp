// Hardware breakpoints: writes and reads that trap on the threads of the set, removal, the limit of four per
// thread, the release of a set record, and the data type without equality. Skipped, with the reason, where the
// kernel refuses breakpoint events to this user.
#include <gtest/gtest.h>

#include <dirent.h>
#include <linux/hw_breakpoint.h>
#include <linux/perf_event.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "process_support.h"
#include "zelvo/debug_hardwarebreakpoints.h"
#include "zelvo/errorbase.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/outputcapture.h"
#include "zelvo_test/startedobjectsystem.h"

using namespace zelvo;
using namespace proctest;

namespace
{

// Sets hardware breakpoints on ints of one static array, touches those ints and compares the
// number of SIGTRAPs received with the exact number of accesses that should trap. The fixture
// first opens a breakpoint event of its own to see whether the kernel allows them, then installs
// the counting handler. The counter and the array are shared by the tests, so the counter goes
// back to zero before each one. A breakpoint has to be gone before the fixture restores the
// earlier handler, because the default action of SIGTRAP ends the process.
std::atomic<int> g_traps{0};
// Volatile, so that the compiler neither drops nor merges the accesses the traps are counted from.
// Element 7 belongs to the probe in RefusalReason; the tests use 0 to 6.
volatile int g_watched[8] = {};

void CountTrap(int)
{
    // Runs as a signal handler in the middle of the access that trapped, so it does nothing but an
    // atomic add. Relaxed order is enough: a thread sees its own traps, and the tests join or wait
    // for other threads before they read the count.
    g_traps.fetch_add(1, std::memory_order_relaxed);
}

// Why the kernel refuses breakpoint events here, or "" when it allows them.
std::string RefusalReason()
{
    perf_event_attr attributes;
    // The kernel rejects attributes whose reserved fields are not zero.
    std::memset(&attributes, 0, sizeof(attributes));
    attributes.type = PERF_TYPE_BREAKPOINT;
    attributes.size = sizeof(attributes);
    attributes.bp_type = HW_BREAKPOINT_W;
    attributes.bp_addr = reinterpret_cast<UInt64>(&g_watched[7]);
    attributes.bp_len = HW_BREAKPOINT_LEN_4;
    // One event per hit; a larger period would let accesses pass uncounted.
    attributes.sample_period = 1;
    attributes.exclude_kernel = 1;
    // The kernel accepts sigtrap only together with remove_on_exec.
    attributes.remove_on_exec = 1;
    attributes.sigtrap = 1;
    // Process 0 and CPU -1 mean the calling thread on whichever CPU it runs.
    const long descriptor = syscall(SYS_perf_event_open, &attributes, 0, -1, -1, PERF_FLAG_FD_CLOEXEC);
    if (descriptor >= 0)
    {
        close(int(descriptor));
        return "";
    }
    // Saved at once, since later library calls may overwrite errno.
    const int error = errno;
    if (error == EACCES || error == EPERM || error == ENOENT || error == ENODEV)
        return std::string("perf_event_open refuses breakpoint events: ") + std::strerror(error) +
               " (perf_event_paranoid, or no CAP_PERFMON)";
    // Another error, EINVAL for example, is no reason to skip: the tests then run and show the
    // failure themselves.
    return "";
}

int OpenDescriptorCount()
{
    // The result includes the descriptor that opendir itself holds, so it is one too high each
    // time. Only the comparison of two counts means something.
    int count = 0;
    if (DIR* folder = opendir("/proc/self/fd"))
    {
        while (const dirent* item = readdir(folder))
            count += item->d_name[0] != '.';
        closedir(folder);
    }
    return count;
}

// A thread started before the breakpoint is set, writing when told.
class Writer
{
public:
    Writer()
        : _thread(
              [this]
              {
                  std::unique_lock<std::mutex> guard(_lock);
                  // The condition also covers a WriteAndWait that sets _go before this thread gets
                  // here; the notification alone would be lost.
                  _wake.wait(guard, [this] { return _go; });
                  g_watched[0] = 42;
                  // Set after the watched write, so whoever sees _done knows that the trap has
                  // been counted.
                  _done = true;
                  _wake.notify_all();
              })
    {
    }
    // Joins the thread at the end, so it works once per Writer.
    void WriteAndWait()
    {
        std::unique_lock<std::mutex> guard(_lock);
        _go = true;
        _wake.notify_all();
        _wake.wait(guard, [this] { return _done; });
        guard.unlock();
        _thread.join();
    }

private:
    std::mutex _lock;
    std::condition_variable _wake;
    bool _go = false;
    bool _done = false;
    // Declared last: members are built in this order, and the thread uses the lock, the condition
    // and both flags as soon as it starts.
    std::thread _thread;
};

class Breakpoints : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::string reason = RefusalReason();
        if (!reason.empty())
        {
            std::printf("Skipped: %s\n", reason.c_str());
            GTEST_SKIP() << reason;
        }
        ASSERT_TRUE(_started.Ok());
        struct sigaction action;
        // Leaves the flags zero, so that sa_handler and not sa_sigaction is used, and the signal
        // mask empty.
        std::memset(&action, 0, sizeof(action));
        action.sa_handler = &CountTrap;
        ASSERT_EQ(sigaction(SIGTRAP, &action, &_previous), 0);
        g_traps = 0;
    }
    void TearDown() override { sigaction(SIGTRAP, &_previous, nullptr); }

    zelvotest::Started _started;
    struct sigaction _previous;
};

// A refused breakpoint is recorded as a test failure and comes back as an empty reference, which
// callers check before going on.
DebugHardwareBreakPointRef Set(Int32 kind, Int32 sizeCode, volatile void* address)
{
    Result<DebugHardwareBreakPointRef> set =
        DebugHardwareBreakPointInterface::SetHardwareBreakpoint(kind, sizeCode, const_cast<void*>(address));
    EXPECT_TRUE(set) << (set ? "" : GetErrorMessage(set.GetError()));
    return set ? set.GetValue() : DebugHardwareBreakPointRef();
}

} // namespace

TEST_F(Breakpoints, WritesTrapOnTheThreadsOfTheSet)
{
    // Must exist before the breakpoint is set, because only threads alive at that moment are
    // covered.
    Writer writer;
    DebugHardwareBreakPointRef breakpoint = Set(HARDWAREBREAKPOINT_KIND_WRITE, HARDWAREBREAKPOINT_SIZE_4, &g_watched[0]);
    ASSERT_TRUE(breakpoint);
    g_watched[0] = 1;
    writer.WriteAndWait();
    const int read = g_watched[0];
    EXPECT_EQ(read, 42);
    EXPECT_EQ(g_traps.load(), 2) << "a write here and one on the other thread, no read";
    // A thread started after the set never traps.
    std::thread late([] { g_watched[0] = 7; });
    late.join();
    EXPECT_EQ(g_traps.load(), 2);
    ASSERT_TRUE(DebugHardwareBreakPointInterface::RemoveHardwareBreakpoint(breakpoint.Get()));
    g_watched[0] = 3;
    EXPECT_EQ(g_traps.load(), 2);
    // Removing a record that is already removed succeeds as well.
    EXPECT_TRUE(DebugHardwareBreakPointInterface::RemoveHardwareBreakpoint(breakpoint.Get()));
}

TEST_F(Breakpoints, ReadWriteKindTrapsReads)
{
    DebugHardwareBreakPointRef breakpoint =
        Set(HARDWAREBREAKPOINT_KIND_READWRITE, HARDWAREBREAKPOINT_SIZE_4, &g_watched[1]);
    ASSERT_TRUE(breakpoint);
    // A single volatile read, and so exactly one trap; the write kind in the test above ignores
    // reads.
    const int value = g_watched[1];
    (void)value;
    EXPECT_EQ(g_traps.load(), 1);
    ASSERT_TRUE(DebugHardwareBreakPointInterface::RemoveHardwareBreakpoint(breakpoint.Get()));
}

TEST_F(Breakpoints, FourPerThread)
{
    DebugHardwareBreakPointRef set[4];
    for (int i = 0; i < 4; ++i)
    {
        set[i] = Set(HARDWAREBREAKPOINT_KIND_WRITE, HARDWAREBREAKPOINT_SIZE_4, &g_watched[2 + i]);
        ASSERT_TRUE(set[i]) << i;
    }
    // A thread started after the four has registers free: where it is listed before a full one, the set fails
    // part-way; either way no event of the failed set stays open.
    std::atomic<bool> stop{false};
    std::thread idle(
        [&stop]
        {
            while (!stop.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    // Counted after the four sets and the start of the idle thread, so that only the fifth set can
    // change the number.
    const int descriptorsBefore = OpenDescriptorCount();
    Result<DebugHardwareBreakPointRef> fifth = DebugHardwareBreakPointInterface::SetHardwareBreakpoint(
        HARDWAREBREAKPOINT_KIND_WRITE, HARDWAREBREAKPOINT_SIZE_4, const_cast<int*>(&g_watched[6]));
    ExpectError(fifth, CORE_ERROR::ILLEGAL_STATE, "no more free debug registers (maximum is 4).");
    EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore) << "a failed set keeps no event open";
    stop = true;
    idle.join();
    // One write to each of elements 2 to 5 makes four traps. The first stores 0 over 0 and still
    // counts, since the access traps and not a change of value.
    for (int i = 0; i < 4; ++i)
        g_watched[2 + i] = i;
    EXPECT_EQ(g_traps.load(), 4) << "the four stay set";
    for (DebugHardwareBreakPointRef& breakpoint : set)
        ASSERT_TRUE(DebugHardwareBreakPointInterface::RemoveHardwareBreakpoint(breakpoint.Get()));
}

TEST_F(Breakpoints, ReleasingASetRecordRemovesIt)
{
    // Has to start before the inner block ends, because the assertion is printed while the
    // reference is released there.
    zelvotest::OutputCapture output;
    {
        DebugHardwareBreakPointRef breakpoint =
            Set(HARDWAREBREAKPOINT_KIND_WRITE, HARDWAREBREAKPOINT_SIZE_4, &g_watched[0]);
        ASSERT_TRUE(breakpoint);
    }
    bool reported = false;
    for (const std::string& line : output.Lines())
        reported = reported || line.find("Assertion failed: _threadIds.IsEmpty()") != std::string::npos;
    EXPECT_TRUE(reported);
    // The release reports the missing removal but still takes the breakpoint away, so this write
    // does not trap.
    g_watched[0] = 5;
    EXPECT_EQ(g_traps.load(), 0);
}

// Needs no fixture: no breakpoint is set here, so it also runs where the kernel refuses them.
TEST(BreakpointType, HasNoEquality)
{
    zelvotest::Started started;
    ASSERT_TRUE(started.Ok());
    const DataTypeImpl* type = DebugHardwareBreakPointType();
    ASSERT_NE(type, nullptr);
    int a = 0;
    int b = 0;
    zelvotest::OutputCapture output;
    // Both ints hold 0, so the false does not come from differing values.
    EXPECT_FALSE(type->_isEqual(type, &a, &b, EQUALITY::SHALLOW));
    bool told = false;
    for (const std::string& line : output.Lines())
        told = told || line.find("Stop: IsEqual not defined.") != std::string::npos;
    EXPECT_TRUE(told);
    const std::string text = Text(type->_toString(type, &a, nullptr));
    // The name with its @ takes 44 characters and a 64-bit address up to 16, so 96 leaves room.
    char expected[96];
    std::snprintf(expected, sizeof(expected), "net.zelvo.interface.debughardwarebreakpoint@%llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&a)));
    EXPECT_EQ(text, expected);
}
