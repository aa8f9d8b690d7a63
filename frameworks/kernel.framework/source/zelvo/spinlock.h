// Spin locks of the kernel: Spinlock (one 32-bit word), RWSpinlock (readers and writers in one word), the
// back-off step that every spinning wait goes through, and the yield delegate a spinning wait ends up in.
#pragma once

#include <atomic>

#include "zelvo/apibase.h"

namespace zelvo
{

// The state of one spinning wait, handed to every back-off step and, once the wait has spun long, to the
// yield delegate. A new wait starts at {0, 16, address}.
struct SpinWaitRecord
{
    UInt32 count; // spins so far; 2147483647 marks the report of a finished wait
    UInt32 step;  // spins of the next step: 16, 32, ..., 2048, then 16 again
    const void* address;
};

// Values a back-off step and the yield delegate look at.
inline constexpr UInt32 SPIN_YIELD_THRESHOLD = 0x40000; // past this count every step yields
inline constexpr UInt32 SPIN_SLEEP_THRESHOLD = 4000000; // past this count every step sleeps 1 ms
inline constexpr UInt32 SPIN_WAIT_ENDED = 2147483647;   // count of the report of a finished wait
inline constexpr UInt32 SPIN_FIRST_STEP = 16;
inline constexpr UInt32 SPIN_LAST_DOUBLED_STEP = 1024; // steps at most this large double, larger restart

// Event codes passed to the yield delegate in place of a wait record (every code is below 256).
inline constexpr UInt32 SPIN_EVENT_LOCKED = 1;    // a tracked lock was taken; lock = its address
inline constexpr UInt32 SPIN_EVENT_WAIT = 2;      // code the spin hook gets with a wait record
inline constexpr UInt32 SPIN_EVENT_UNLOCKING = 3; // a tracked lock is about to be released; lock = its address
inline constexpr UIntPtr SPIN_EVENT_CODE_LIMIT = 256;

// The shape of a yield delegate. codeOrRecord below 256 is an event code (SPIN_EVENT_LOCKED or
// SPIN_EVENT_UNLOCKING, with lock = the lock's address); any other value is the address of the
// SpinWaitRecord of a spinning wait (lock = the address waited on). A wait record arrives for the start of
// a wait (count 0) and its end (count 2147483647) when g_trackCpuYield is on, and on every step once the
// count is above 0x40000; then the delegate owns the waiting: it may yield, sleep and grow the count.
using CpuYieldFunction = void (*)(UIntPtr codeOrRecord, const void* lock);

} // namespace zelvo

// Every binary (the kernel and each module library) has its own delegate word under this plain name, so
// that the loader finds it with dlsym and writes the kernel's CpuYield into it. Null until then; a null
// delegate makes a long wait yield to the operating system.
extern "C" __attribute__((visibility("default"))) std::atomic<zelvo::CpuYieldFunction> g_CpuYieldDelegate;

namespace zelvo
{

// The kernel's yield delegate (see CpuYieldFunction). Event codes and the start and end reports go to the
// spinEvent hook; on a record above 0x40000 it adds the step to the count and yields (the main-thread hook,
// else the operating system), and once the count passes 4,000,000 it sleeps 1 ms per call instead.
void CpuYield(UIntPtr codeOrRecord, const void* lock);

// One back-off step of a spinning wait on record.
void PrivateSpinBackoff(SpinWaitRecord* record);
// Reports the end of a wait that spun to g_CpuYieldDelegate when g_trackCpuYield is on (nothing for a wait
// that never spun); every spinning wait of the kernel ends with it.
void PrivateReportSpinWaitEnd(SpinWaitRecord& record);

// Configuration: lock and wait reports, the spin tracker's back-trace length and hold threshold.
extern Bool g_trackSpinlocks;
extern Bool g_trackCpuYield;
extern Int g_trackSpinBacktrace;
extern Int g_trackSpinlockAcquireThreshold;
// Crash handling is running; locks bypass only on the thread that called EnterCrashHandlerThread.
extern Bool g_inCrashhandler;

// Marks the calling thread as the crash-handling thread and sets g_inCrashhandler. From then on a lock
// that this thread finds taken is passed without taking it (the holder may be the crashed code), and the
// matching Unlock leaves the word to its holder. Other threads keep locking normally.
void EnterCrashHandlerThread();

namespace detail
{
extern constinit std::atomic<Bool> g_crashModeEntered;
inline Bool ReadFlag(const Bool& flag)
{
    return __atomic_load_n(&flag, __ATOMIC_RELAXED);
}
} // namespace detail

// True once any thread has called EnterCrashHandlerThread (process-wide, never reset).
inline Bool IsCrashModeEntered()
{
    return detail::g_crashModeEntered.load(std::memory_order_relaxed);
}

// A lock word, 0 when free, taken by compare-exchange from 0 to 1 (a contended take stores -1, so a held
// word is "non-zero", never a particular value). Not re-entrant.
class Spinlock
{
public:
    constexpr Spinlock() = default;
    Spinlock(const Spinlock&) = delete;
    Spinlock& operator=(const Spinlock&) = delete;

    void Lock()
    {
        Int32 expected = 0;
        if (!_word.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
            [[unlikely]]
            PrivateLock();
        else if (detail::ReadFlag(g_trackSpinlocks)) [[unlikely]]
            TrackLocked();
    }

    // One compare-exchange; never waits, never bypasses.
    [[nodiscard]] Bool TryLock()
    {
        Int32 expected = 0;
        if (!_word.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
            return false;
        if (detail::ReadFlag(g_trackSpinlocks)) [[unlikely]]
            TrackLocked();
        return true;
    }

    void Unlock()
    {
        if (detail::ReadFlag(g_trackSpinlocks)) [[unlikely]]
            TrackUnlocked();
        if (IsCrashModeEntered()) [[unlikely]]
        {
            PrivateUnlockInCrashMode();
            return;
        }
        _word.store(0, std::memory_order_release);
    }

    // Lock and Unlock without the reports, for the allocators, the thread list and the job pool, which the
    // tracker itself uses.
    void LockUntracked()
    {
        Int32 expected = 0;
        if (!_word.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
            [[unlikely]]
            PrivateLockUntracked();
    }
    // LockUntracked for a lock held for a few dozen instructions at a time, which many threads take at once
    // (every ending thread, at shutdown): still held after a short spin, its holder has lost its processor, and
    // the waiter yields its own instead of spinning through its time slice, which would keep that holder off
    // longer on a loaded machine.
    void LockUntrackedYielding();
    void UnlockUntracked()
    {
        if (IsCrashModeEntered()) [[unlikely]]
        {
            PrivateUnlockInCrashMode();
            return;
        }
        _word.store(0, std::memory_order_release);
    }

    // The contended path: spins with back-off until the word is free and takes it, then reports the take
    // when g_trackSpinlocks is on.
    void PrivateLock();
    // The contended path without the report.
    void PrivateLockUntracked();

    // Report a take (code 1) and a coming release (code 3) with this lock's address to the yield delegate.
    void TrackLocked() const;
    void TrackUnlocked() const;

    // The raw word, for diagnostics and tests: 0 free, any other value held.
    Int32 Word() const { return _word.load(std::memory_order_relaxed); }
    // Whether the word is held, read in the single total order of sequentially consistent operations: for
    // protocols that store a flag of their own and must then see a holder that took the word meanwhile.
    Bool IsHeldSequential() const { return _word.load(std::memory_order_seq_cst) != 0; }

private:
    void PrivateUnlockInCrashMode();

    std::atomic<Int32> _word{0};
};
static_assert(sizeof(Spinlock) == 4, "a Spinlock is one 32-bit word");

// Readers and writers in one 32-bit word: each reader adds 4, bit 0 means a writer holds the lock and bit 1
// that a writer waits, which keeps new readers out until the writer has been in.
class RWSpinlock
{
public:
    static constexpr Int32 WRITER_HOLDS = 1;
    static constexpr Int32 WRITER_WAITS = 2;
    static constexpr Int32 ONE_READER = 4;

    constexpr RWSpinlock() = default;
    RWSpinlock(const RWSpinlock&) = delete;
    RWSpinlock& operator=(const RWSpinlock&) = delete;

    // Waits while a writer holds or waits, then counts itself in. A reader adds itself only to a word
    // without writer bits, so a held write lock is exactly 1 or 3 and WriteUnlock may simply store 0.
    void ReadLock()
    {
        Int32 word = _word.load(std::memory_order_relaxed);
        if ((word & (WRITER_HOLDS | WRITER_WAITS)) ||
            !_word.compare_exchange_weak(word, word + ONE_READER, std::memory_order_acquire, std::memory_order_relaxed))
            [[unlikely]]
            PrivateReadLock();
    }
    void ReadUnlock() { _word.fetch_sub(ONE_READER, std::memory_order_release); }
    // Marks itself waiting while readers are inside, then takes the word from 0 or 2 to 1.
    void WriteLock()
    {
        Int32 expected = 0;
        if (!_word.compare_exchange_strong(expected, WRITER_HOLDS, std::memory_order_acquire,
                                           std::memory_order_relaxed)) [[unlikely]]
            PrivateWriteLock();
    }
    void WriteUnlock() { _word.store(0, std::memory_order_release); }

    // The raw word, for diagnostics and tests.
    Int32 Word() const { return _word.load(std::memory_order_relaxed); }

private:
    // Contended paths.
    void PrivateReadLock();
    void PrivateWriteLock();

    std::atomic<Int32> _word{0};
};
static_assert(sizeof(RWSpinlock) == 4, "an RWSpinlock is one 32-bit word");

} // namespace zelvo
