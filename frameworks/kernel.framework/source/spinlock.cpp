// Spin locks: the contended paths, the back-off step, the kernel's yield delegate and crash-mode locking.
#include "zelvo/spinlock.h"

#include "sys_posix/zelvo/posix_cpu.h"
#include "zelvo/configinit.h"
#include "zelvo/corehooks.h"
#include "zelvo/corejob.h"

constinit std::atomic<zelvo::CpuYieldFunction> g_CpuYieldDelegate{nullptr};

namespace zelvo
{

ZELVO_CONFIG_BOOL(g_trackSpinlocks, false, 1, "Report every spin lock taken and released to the spin-lock tracker");
ZELVO_CONFIG_BOOL(g_trackCpuYield, false, 1, "Report the start and the end of every spinning wait");
ZELVO_CONFIG_INT(g_trackSpinBacktrace, 0, 0, 256, 1,
                 "Return addresses the spin-lock tracker records per event (0 none, at most 30 are kept)");
ZELVO_CONFIG_INT(g_trackSpinlockAcquireThreshold, 0, 0, 1000000000, 1,
                 "Spin locks held shorter than this many nanoseconds are not logged by the tracker (0 logs all)");
ZELVO_CONFIG_BOOL(g_inCrashhandler, false, 5, "");

namespace detail
{
constinit std::atomic<Bool> g_crashModeEntered{false};
}

namespace
{

// The locks the crash-handling thread passed without taking, so that their Unlock leaves the word to the
// thread that really holds it. Crash handling nests only a few locks deep; beyond the list the passes are
// only counted, and an Unlock of a lock not on the list then leaves its word alone too (a lock left taken
// is the lesser harm while the process is going down).
constexpr Int MAX_BYPASSED_LOCKS = 64;

struct CrashThreadState
{
    Bool isCrashThread;
    Int bypassedCount;
    Int uncountedBypasses;
    const void* bypassed[MAX_BYPASSED_LOCKS];
};

constinit thread_local CrashThreadState t_crashState{};

Bool BypassInCrashMode(const void* lock)
{
    CrashThreadState& state = t_crashState;
    if (!state.isCrashThread || !detail::ReadFlag(g_inCrashhandler))
        return false;
    if (state.bypassedCount < MAX_BYPASSED_LOCKS)
        state.bypassed[state.bypassedCount++] = lock;
    else
        ++state.uncountedBypasses;
    return true;
}

// True when lock was passed by this thread; forgets the pass.
Bool ForgetBypass(const void* lock)
{
    CrashThreadState& state = t_crashState;
    if (!state.isCrashThread)
        return false;
    for (Int i = state.bypassedCount - 1; i >= 0; --i)
    {
        if (state.bypassed[i] == lock)
        {
            state.bypassed[i] = state.bypassed[--state.bypassedCount];
            return true;
        }
    }
    if (state.uncountedBypasses > 0)
    {
        --state.uncountedBypasses;
        return true;
    }
    return false;
}

} // namespace

void PrivateReportSpinWaitEnd(SpinWaitRecord& record)
{
    if (record.count == 0 || !detail::ReadFlag(g_trackCpuYield))
        return;
    CpuYieldFunction delegate = g_CpuYieldDelegate.load(std::memory_order_acquire);
    if (!delegate)
        return;
    record.count = SPIN_WAIT_ENDED;
    delegate(reinterpret_cast<UIntPtr>(&record), record.address);
}

namespace
{

inline void ReportWaitEnd(SpinWaitRecord& record)
{
    PrivateReportSpinWaitEnd(record);
}

// Waits until the word reads free and takes it; the -1 tells a debugger that the lock was contended.
void WaitAndTake(std::atomic<Int32>& word, const void* lock)
{
    SpinWaitRecord record{0, SPIN_FIRST_STEP, lock};
    for (;;)
    {
        while (word.load(std::memory_order_relaxed) != 0)
            PrivateSpinBackoff(&record);
        Int32 expected = 0;
        if (word.compare_exchange_weak(expected, -1, std::memory_order_acquire, std::memory_order_relaxed))
            break;
    }
    ReportWaitEnd(record);
}

// Above this the yield delegate stops growing a count, so it never reaches the end-of-wait mark.
constexpr UInt32 SPIN_COUNT_CAP = 0x7FFF0000;

} // namespace

void EnterCrashHandlerThread()
{
    detail::g_crashModeEntered.store(true, std::memory_order_seq_cst);
    t_crashState.isCrashThread = true;
    __atomic_store_n(&g_inCrashhandler, true, __ATOMIC_SEQ_CST);
}

void PrivateSpinBackoff(SpinWaitRecord* record)
{
    CpuYieldFunction delegate = g_CpuYieldDelegate.load(std::memory_order_acquire);
    if (record->count > SPIN_YIELD_THRESHOLD)
    {
        // A long wait: the delegate decides how to give the processor away.
        if (delegate)
            delegate(reinterpret_cast<UIntPtr>(record), record->address);
        else
            PosixYieldProcessor();
        return;
    }
    if (record->count == 0 && delegate && detail::ReadFlag(g_trackCpuYield))
        delegate(reinterpret_cast<UIntPtr>(record), record->address);
    UInt32 step = record->step != 0 ? record->step : SPIN_FIRST_STEP;
    record->count += step;
    // One pause per spin of the step; the doubling keeps the lock's cache line quiet under contention.
    for (UInt32 i = step; i != 0; --i)
        PosixCpuPause();
    record->step = step <= SPIN_LAST_DOUBLED_STEP ? step * 2 : SPIN_FIRST_STEP;
}

void CpuYield(UIntPtr codeOrRecord, const void* lock)
{
    if (codeOrRecord < SPIN_EVENT_CODE_LIMIT)
    {
        if (auto hook = g_coreHooks.spinEvent.load(std::memory_order_acquire))
            hook(UInt32(codeOrRecord), lock, nullptr);
        return;
    }
    auto* record = reinterpret_cast<SpinWaitRecord*>(codeOrRecord);
    UInt32 count = record->count;
    if (count == 0 || count == SPIN_WAIT_ENDED)
    {
        if (auto hook = g_coreHooks.spinEvent.load(std::memory_order_acquire))
            hook(SPIN_EVENT_WAIT, record->address, record);
        return;
    }
    if (count <= SPIN_YIELD_THRESHOLD)
        return;
    if (count < SPIN_COUNT_CAP)
        record->count = count + record->step;
    if (count > SPIN_SLEEP_THRESHOLD)
    {
        auto sleep = g_coreHooks.sleep.load(std::memory_order_acquire);
        (sleep ? sleep : &CoreHookDefaults::Sleep)(1);
        return;
    }
    // The main thread's yield function keeps its run loop alive while it spins; any other thread that called it
    // would run the main thread's work on the wrong thread, so those yield to the operating system.
    auto yield = g_coreHooks.yieldToMainThread.load(std::memory_order_acquire);
    if (yield && IsMainThread())
        yield();
    else
        PosixYieldProcessor();
}

void Spinlock::PrivateLock()
{
    if (IsCrashModeEntered() && BypassInCrashMode(this)) [[unlikely]]
        return;
    WaitAndTake(_word, this);
    if (detail::ReadFlag(g_trackSpinlocks))
        TrackLocked();
}

void Spinlock::PrivateLockUntracked()
{
    if (IsCrashModeEntered() && BypassInCrashMode(this)) [[unlikely]]
        return;
    WaitAndTake(_word, this);
}

void Spinlock::LockUntrackedYielding()
{
    constexpr Int SPINS = 16;
    constexpr Int YIELDS = 512;
    if (!IsCrashModeEntered())
    {
        for (Int attempt = 0; attempt < SPINS + YIELDS; ++attempt)
        {
            Int32 expected = 0;
            if (_word.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
                return;
            if (attempt < SPINS)
            {
                for (Int i = 0; i < 32; ++i)
                    PosixCpuPause();
            }
            else
                PosixYieldProcessor();
        }
    }
    LockUntracked();
}

void Spinlock::PrivateUnlockInCrashMode()
{
    if (ForgetBypass(this))
        return;
    _word.store(0, std::memory_order_release);
}

void Spinlock::TrackLocked() const
{
    if (CpuYieldFunction delegate = g_CpuYieldDelegate.load(std::memory_order_acquire))
        delegate(SPIN_EVENT_LOCKED, this);
}

void Spinlock::TrackUnlocked() const
{
    if (CpuYieldFunction delegate = g_CpuYieldDelegate.load(std::memory_order_acquire))
        delegate(SPIN_EVENT_UNLOCKING, this);
}

void RWSpinlock::PrivateReadLock()
{
    SpinWaitRecord record{0, SPIN_FIRST_STEP, this};
    for (;;)
    {
        Int32 word = _word.load(std::memory_order_relaxed);
        if (word & (WRITER_HOLDS | WRITER_WAITS))
        {
            PrivateSpinBackoff(&record);
            continue;
        }
        // A failure here is another reader coming or going: try again at once.
        if (_word.compare_exchange_weak(word, word + ONE_READER, std::memory_order_acquire, std::memory_order_relaxed))
            break;
    }
    ReportWaitEnd(record);
}

void RWSpinlock::PrivateWriteLock()
{
    SpinWaitRecord record{0, SPIN_FIRST_STEP, this};
    for (;;)
    {
        Int32 word = _word.load(std::memory_order_relaxed);
        if (word == 0 || word == WRITER_WAITS)
        {
            if (_word.compare_exchange_weak(word, WRITER_HOLDS, std::memory_order_acquire, std::memory_order_relaxed))
                break;
            continue;
        }
        if (!(word & WRITER_WAITS))
            _word.fetch_or(WRITER_WAITS, std::memory_order_relaxed);
        PrivateSpinBackoff(&record);
    }
    ReportWaitEnd(record);
}

} // namespace zelvo
