// The job system's one blocking primitive, CoreConditionVariable: an event counter with a target. A Set adds one
// to the count; a waiter blocks while count - target is negative (a signed 32-bit difference, so counters may
// wrap). Blocking uses a ConditionRecord that the first waiter makes; a variable nobody waits on owns no
// operating-system object, and a Set that reaches no waiter never takes the mutex.
//
// Also here: ObserverList, the locked list of {job, queue} entries that a Set reaching its target notifies, and
// JobWaiters, the tagged waiter word of a job (0, one record, or with bit 1 a list of records; bit 0 its lock)
// through which cancelling a job wakes the threads whose waits name it.
#pragma once

#include <atomic>

#include "sys_posix/zelvo/posix_condition.h"
#include "zelvo/apibase.h"
#include "zelvo/job.h"
#include "zelvo/spinlock.h"

namespace zelvo
{

struct CoreThread;
struct CoreJobQueue;
struct JobInterfacePart;

// One observer: a counted job reference and the queue to run it on (null: the job is invoked at once).
struct ObserverEntry
{
    JobRef job;
    CoreJobQueue* queue = nullptr;
};
static_assert(sizeof(ObserverEntry) == 16, "an observer entry is two words");

// Fills entry with a reference of its own to job (a job block) and the queue as given.
void MakeObserverEntry(ObserverEntry* entry, void* job, CoreJobQueue* queue);
// Runs one entry. With no queue the job's Invoke is called with argument; with a queue the job is enqueued there
// from the calling thread (a job that ran is reset first; one still queued or running takes the notification into
// that run).
void RunObserverEntry(const ObserverEntry& entry, void* argument);

// The storage of a list's entries: a counted block that a notification holds while it runs the entries, so that
// it neither copies nor allocates. An entry appended while a notification holds the block goes behind the entries
// that notification runs; a removal from a held block makes a new one.
struct ObserverEntryStorage
{
    std::atomic<Int32> references{1};
    Int32 capacity = 0;
    Int32 count = 0; // the entries made in it
    Int32 _reserved = 0;

    ObserverEntry* Entries() { return reinterpret_cast<ObserverEntry*>(this + 1); }
    static ObserverEntryStorage* Of(ObserverEntry* entries)
    {
        return entries ? reinterpret_cast<ObserverEntryStorage*>(entries) - 1 : nullptr;
    }
    // One reference less; the last releases the entries (last to first) and frees the block.
    static void Release(ObserverEntryStorage* storage);
};
static_assert(sizeof(ObserverEntryStorage) == 16, "entries follow the storage header on their alignment");

struct ObserverList
{
    using Callback = void (*)(void* data);

    // flags
    static constexpr UChar COUNTED = 0x1;            // notify only when the counter drops to 0
    static constexpr UChar CLEAR_AFTER_NOTIFY = 0x2; // entries and callback go after a notification

    ObserverEntry* entries = nullptr; // inside an ObserverEntryStorage
    Int32 count = 0;
    Int32 capacity = 0;
    Spinlock lock;
    Callback callback = nullptr;
    void* callbackData = nullptr;
    CoreThread* thread = nullptr; // a counted thread to wake, or null
    std::atomic<Int32> counter{0};
    UChar flags = 0;

    // Appends an entry (the list's lock is taken); false when the entries cannot grow.
    [[nodiscard]] Bool Add(void* job, CoreJobQueue* queue);
    // The same with the lock held by the caller.
    [[nodiscard]] Bool AddLocked(void* job, CoreJobQueue* queue);
    // Erases the first entry of job (the later ones move down, keeping their order); false when none holds it.
    Bool Remove(void* job);
    // Erases the first entry that match answers true for (under the lock: it must not block) and hands its job
    // reference to removed (when given); false when none matches.
    using EntryMatch = Bool (*)(const ObserverEntry& entry, void* data);
    Bool RemoveIf(EntryMatch match, void* data, JobRef* removed);
    // Runs every entry in order, then the callback, then wakes the thread. The entries are taken under the lock
    // and run after it is released, so an entry may use the list (add to it, wait on its job); one added during
    // the run is run by the next notification.
    void NotifyAll();
    // Releases the entries and frees their storage (once no notification holds it); the callback goes.
    void Destroy();
};

// What a wait does to the waiting thread around its blocking loop: marks it as waiting for the job, checks its
// stop request, the RCU sleep marks and the sleep start (enterSleep), and the reverse (leaveSleep). wakeThread
// sets the wake counter of a thread that an observer list holds and releases that reference. Defaults: nothing
// (no thread records exist yet).
struct CoreWaitHooks
{
    using SleepFn = void (*)(CoreThread* thread, JobInterfacePart* job);
    using WakeThreadFn = void (*)(CoreThread* thread);

    std::atomic<SleepFn> enterSleep;
    std::atomic<SleepFn> leaveSleep;
    std::atomic<WakeThreadFn> wakeThread;
};
extern constinit CoreWaitHooks g_coreWaitHooks;

namespace CoreWaitDefaults
{
void EnterSleep(CoreThread* thread, JobInterfacePart* job);
void LeaveSleep(CoreThread* thread, JobInterfacePart* job);
void WakeThread(CoreThread* thread);
} // namespace CoreWaitDefaults

struct CoreConditionVariable
{
    static constexpr Int32 WAITER_MASK = 0x7FFF;
    static constexpr Int32 INITIALIZING = -0x8000; // waiters while the first waiter makes the record

    // count, done and the observer list share the first cache line, target, waiters and step the second; the
    // record begins on the third.
    std::atomic<Int32> count{0};
    std::atomic<Int32> done{0};
    std::atomic<ObserverList*> observerList{nullptr};
    UChar _countLine[48]{};
    std::atomic<Int32> target{1};
    std::atomic<Int32> waiters{0};
    std::atomic<Int32> step{0};
    UChar _targetLine[52]{};
    ConditionRecord record;

    CoreConditionVariable() { record.Construct(); }
    explicit CoreConditionVariable(Int32 initialTarget, Int32 rearmStep = 0) : CoreConditionVariable()
    {
        target.store(initialTarget, std::memory_order_relaxed);
        step.store(rearmStep, std::memory_order_relaxed);
    }
    CoreConditionVariable(const CoreConditionVariable&) = delete;
    CoreConditionVariable& operator=(const CoreConditionVariable&) = delete;

    // Whether count - target is not negative.
    Bool IsSignalled() const
    {
        return Int32(UInt32(count.load(std::memory_order_seq_cst)) - UInt32(target.load(std::memory_order_seq_cst))) >=
               0;
    }

    // Signals once: wakes the waiters when the target is reached and notifies the observer list.
    void Set();
    // Adds one and wakes the waiters when the target is reached; leaves the observer list alone.
    void SetWithoutNotification();
    // True when signalled, false on time-out (seconds; 0 and NaN do not wait, a negative one polls once, the
    // largest finite double waits without end), when job (or null) was cancelled, or when no record can be made
    // or the job's waiter list cannot grow.
    [[nodiscard]] Bool Wait(CoreThread* thread, Float64 timeout, JobInterfacePart* job = nullptr);
    // Waits by running other jobs on thread (a nested wait): true when signalled; false after the time-out
    // (NaN counts as 0) or, with abortOnCancel, when the thread's current job is cancelled. child: the job whose
    // end this is, enqueued by thread, which the wait runs itself when it may (RunWaitedJob).
    [[nodiscard]] Bool WaitHelping(CoreThread* thread, Float64 timeout, Bool abortOnCancel,
                                   JobInterfacePart* child = nullptr);
    // The blocking step of Wait (the caller is counted in waiters and the record is initialised).
    [[nodiscard]] Bool TimedWait(CoreThread* thread, Float64 timeout, JobInterfacePart* job);
    // Waits until no Set is under way and no thread waits ("Stop" when one still waits), then destroys the record.
    void Free();

private:
    void Rearm();
    Bool EnterAsWaiter();
};

struct JobWaiters
{
    static constexpr UInt64 LOCK_BIT = 1;
    static constexpr UInt64 LIST_BIT = 2;
    static constexpr Int32 INLINE_RECORDS = 16;

    // The waiter list a tagged word points at: 16 records in place, more on the heap.
    struct List
    {
        ConditionRecord** records;
        Int32 count;
        Int32 capacity;
        ConditionRecord* inlineRecords[INLINE_RECORDS];
    };

    // Registers record; false when a list is needed and cannot be made or grown (after a bounded retry).
    [[nodiscard]] static Bool Add(std::atomic<UInt64>* word, ConditionRecord* record);
    // Unregisters record (later entries move up).
    static void Remove(std::atomic<UInt64>* word, ConditionRecord* record);
    // Wakes every registered record (all its sleepers).
    static void NotifyAll(std::atomic<UInt64>* word);
    // Frees a waiter list the word still points at and clears the word.
    static void Free(std::atomic<UInt64>* word);

    // The records registered in word, for tests: count, and the record at index.
    static Int32 PrivateCount(const std::atomic<UInt64>* word);
    static ConditionRecord* PrivateAt(const std::atomic<UInt64>* word, Int32 index);

    // The word locked (bit 0 set by compare-exchange, spinning with back-off); returns its unlocked value.
    static UInt64 Lock(std::atomic<UInt64>* word);
};

// The capacity of a small growable array of this unit that needs room for needed entries: at least 16, else
// (needed + capacity) * 1.5 raised to a multiple of 16.
Int32 GrowSmallArrayCapacity(Int32 needed, Int32 capacity);

} // namespace zelvo
