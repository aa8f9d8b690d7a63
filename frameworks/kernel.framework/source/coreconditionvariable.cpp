// Core condition waits: Set and Wait of the event counter, the lazily made condition record, observer lists and
// the job's waiter word.
#include "coreconditionvariable.h"

#include "corejobqueue.h"

#include <cmath>
#include <cstring>
#include <new>

#include "coretimer.h"
#include "sys_posix/zelvo/posix_cpu.h"
#include "zelvo/corehooks.h"
#include "zelvo/corejob.h"
#include "zelvo/corethread.h"
#include "zelvo/output.h"

namespace zelvo
{

constinit CoreWaitHooks g_coreWaitHooks{&CoreWaitDefaults::EnterSleep, &CoreWaitDefaults::LeaveSleep,
                                        &CoreWaitDefaults::WakeThread};

void CoreWaitDefaults::EnterSleep(CoreThread*, JobInterfacePart*) {}
void CoreWaitDefaults::LeaveSleep(CoreThread*, JobInterfacePart*) {}
void CoreWaitDefaults::WakeThread(CoreThread*) {}

namespace
{

// A wait at least this long has no end (the largest finite double divided by 1000).
constexpr Float64 ENDLESS_TIMEOUT_SECONDS = 1.7976931348623156e305;
// Memory that does not come back within this time fails the call instead of spinning for ever.
constexpr Float64 MEMORY_RETRY_SECONDS = 1.0;
// Pauses a waiter spends looking for the signal before it blocks.
constexpr Int32 WAIT_SPINS = 256;

Int32 Difference(Int32 a, Int32 b)
{
    return Int32(UInt32(a) - UInt32(b));
}

UInt32 TimeoutMilliseconds(Float64 timeout)
{
    if (timeout >= ENDLESS_TIMEOUT_SECONDS)
        return CONDITION_INFINITE;
    Float64 milliseconds = timeout * 1000.0;
    if (milliseconds >= 4294967295.0)
        return CONDITION_INFINITE;
    if (!(milliseconds > 0.0))
        return 0;
    return UInt32(milliseconds);
}

} // namespace

Int32 GrowSmallArrayCapacity(Int32 needed, Int32 capacity)
{
    if (needed <= 16 && capacity < 16)
        return 16;
    Int64 grown = (Int64(needed) + capacity) * 3 / 2;
    grown = (grown + 15) / 16 * 16;
    return grown > 0x7FFFFFF0 ? 0x7FFFFFF0 : Int32(grown);
}

// ---- observer entries and lists ----

void MakeObserverEntry(ObserverEntry* entry, void* job, CoreJobQueue* queue)
{
    // The default queue is kept as null: such an entry calls its job directly when it fires.
    new (entry) ObserverEntry{JobRef::Share(job), queue == GetDefaultCoreQueue() ? nullptr : queue};
}

namespace
{

Bool HeldByQueueEntry(signed char runState)
{
    return runState == JOB_RUN_BY_WAITER || runState == JOB_FINISHED_UNRUN;
}

// Whether the run its waiter took while a queue still holds the job's entry keeps this notification for that
// entry's drop: a run claimed now would be the stale entry's to take, on its old queue. The drop and this
// notification each take rerunQueue back; the one that gets it claims the run.
Bool DeferToQueueEntry(CoreJobState* state, CoreJobQueue* queue)
{
    if (!HeldByQueueEntry(state->runState.load(std::memory_order_seq_cst)))
        return false;
    CoreJobQueue* none = nullptr;
    // A run waits already: it takes this notification too.
    if (!state->rerunQueue.compare_exchange_strong(none, queue, std::memory_order_seq_cst))
        return true;
    if (HeldByQueueEntry(state->runState.load(std::memory_order_seq_cst)))
        return true;
    return state->rerunQueue.exchange(nullptr, std::memory_order_seq_cst) == nullptr;
}

// Whether this notification enqueues the observer job on queue. A job that ran is reset by exactly one notifier
// (the one that moves its finished target) and enqueued again; one that is queued or running takes this
// notification into the run under way. A reset job shows the claimed run state before its owner goes, so a
// notifier that sees no owner also sees the claim.
Bool ClaimObserverRun(CoreJobState* state, CoreJobQueue* queue)
{
    for (;;)
    {
        Int32 target = state->finished.target.load(std::memory_order_acquire);
        Int32 count = state->finished.count.load(std::memory_order_acquire);
        if (Difference(count, target) >= 0)
        {
            if (DeferToQueueEntry(state, queue))
                return false;
            if (!state->finished.target.compare_exchange_strong(target, Int32(UInt32(count) + 1),
                                                                std::memory_order_acq_rel))
                continue;
            state->runState.store(JOB_CLAIMED_BY_NOTIFICATION, std::memory_order_seq_cst);
            state->function.store(nullptr, std::memory_order_release);
            if (ErrorObject* result = state->result.exchange(nullptr, std::memory_order_acq_rel);
                result && result != JOB_CANCELLED_MARKER)
                PrivateReleaseErrorReference(result);
            state->queue.store(nullptr, std::memory_order_release);
            state->owner.store(nullptr, std::memory_order_seq_cst);
            return true;
        }
        if (state->owner.load(std::memory_order_seq_cst))
            return false;
        signed char current = state->runState.load(std::memory_order_seq_cst);
        // A cancelled job never enqueued runs its no-op once; the enqueue drops a second one quietly.
        if (current < 0)
            return true;
        if (current != JOB_IDLE)
            return false;
        if (state->runState.compare_exchange_strong(current, JOB_CLAIMED_BY_NOTIFICATION, std::memory_order_seq_cst))
            return true;
    }
}

} // namespace

void PassDeferredObserverRun(CoreJobState* state, JobInterfacePart* job)
{
    CoreJobQueue* queue = state->rerunQueue.exchange(nullptr, std::memory_order_seq_cst);
    if (queue && ClaimObserverRun(state, queue))
        EnqueueJobOnCoreQueue(job, queue, GetCurrentCoreThread());
}

void RunObserverEntry(const ObserverEntry& entry, void* argument)
{
    void* block = entry.job.Get();
    if (!block)
        return;
    JobInterfacePart* part = JobInterfacePart::FromBlock(block);
    if (entry.queue)
    {
        if (CoreJobState* state = EnsureJobState(part))
        {
            if (ClaimObserverRun(state, entry.queue))
                EnqueueJobOnCoreQueue(part, entry.queue, GetCurrentCoreThread());
            return;
        }
        // No record for the job: it runs here rather than not at all.
    }
    ErrorObject* result = part->jumpTable->invoke(block, argument);
    if (result && result != JOB_CANCELLED_MARKER)
        PrivateReleaseErrorReference(result);
}

void ObserverEntryStorage::Release(ObserverEntryStorage* storage)
{
    if (!storage || storage->references.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    ObserverEntry* entries = storage->Entries();
    for (Int32 i = storage->count - 1; i >= 0; --i)
        entries[i].~ObserverEntry();
    HookFree(storage);
}

namespace
{

ObserverEntryStorage* MakeEntryStorage(Int32 capacity)
{
    void* memory =
        HookAlloc(Int(sizeof(ObserverEntryStorage)) + Int(capacity) * Int(sizeof(ObserverEntry)), false, nullptr);
    if (!memory)
        return nullptr;
    auto* storage = new (memory) ObserverEntryStorage();
    storage->capacity = capacity;
    return storage;
}

// Whether a notification holds the storage besides the list.
Bool IsShared(ObserverEntryStorage* storage)
{
    return storage && storage->references.load(std::memory_order_acquire) != 1;
}

} // namespace

Bool ObserverList::Add(void* job, CoreJobQueue* queue)
{
    lock.Lock();
    Bool added = AddLocked(job, queue);
    lock.Unlock();
    return added;
}

Bool ObserverList::AddLocked(void* job, CoreJobQueue* queue)
{
    ObserverEntryStorage* storage = ObserverEntryStorage::Of(entries);
    ObserverEntryStorage* old = nullptr;
    if (count == capacity)
    {
        ObserverEntryStorage* grown = MakeEntryStorage(GrowSmallArrayCapacity(count + 1, capacity));
        if (!grown)
            return false;
        ObserverEntry* moved = grown->Entries();
        if (IsShared(storage))
        {
            // A notification still runs the old entries: the new block takes references of its own.
            for (Int32 i = 0; i < count; ++i)
                new (&moved[i]) ObserverEntry(entries[i]);
            old = storage;
        }
        else
        {
            // Entries move by value: the references travel with the bytes.
            if (count)
                std::memcpy(static_cast<void*>(moved), entries, size_t(count) * sizeof(ObserverEntry));
            HookFree(storage);
        }
        grown->count = count;
        storage = grown;
        entries = moved;
        capacity = grown->capacity;
    }
    // Behind the entries any notification under way runs: that one does not see it.
    MakeObserverEntry(&entries[count], job, queue);
    ++count;
    storage->count = count;
    if (old)
        ObserverEntryStorage::Release(old); // the list's reference; the entries stay with the notification's
    return true;
}

Bool ObserverList::Remove(void* job)
{
    return RemoveIf([](const ObserverEntry& entry, void* data) { return entry.job.Get() == data; }, job, nullptr);
}

Bool ObserverList::RemoveIf(EntryMatch match, void* data, JobRef* removed)
{
    JobRef taken;
    ObserverEntryStorage* made = nullptr;
    for (;;)
    {
        lock.Lock();
        Int32 index = -1;
        for (Int32 i = 0; i < count && index < 0; ++i)
            if (match(entries[i], data))
                index = i;
        if (index < 0)
        {
            lock.Unlock();
            if (made)
                HookFree(made);
            return false;
        }
        ObserverEntryStorage* storage = ObserverEntryStorage::Of(entries);
        if (!IsShared(storage))
        {
            taken = std::move(entries[index].job);
            entries[index].~ObserverEntry();
            if (index + 1 < count)
                std::memmove(static_cast<void*>(&entries[index]), &entries[index + 1],
                             size_t(count - index - 1) * sizeof(ObserverEntry));
            --count;
            storage->count = count;
            lock.Unlock();
            if (made)
                HookFree(made);
            break;
        }
        if (made && made->capacity >= count)
        {
            // A notification runs the old block: the list goes on with a copy without the entry.
            ObserverEntry* copy = made->Entries();
            Int32 to = 0;
            for (Int32 i = 0; i < count; ++i)
            {
                if (i == index)
                    taken = entries[i].job;
                else
                    new (&copy[to++]) ObserverEntry(entries[i]);
            }
            made->count = to;
            entries = copy;
            count = to;
            capacity = made->capacity;
            lock.Unlock();
            ObserverEntryStorage::Release(storage);
            break;
        }
        Int32 needed = count;
        lock.Unlock();
        if (made)
            HookFree(made);
        made = MakeEntryStorage(needed);
        if (!made)
        {
            // No room for a copy: the notification under way lets go of the block soon.
            SpinWaitRecord spin{0, SPIN_FIRST_STEP, this};
            while (IsShared(storage))
                PrivateSpinBackoff(&spin);
        }
    }
    // The entry's reference goes outside the lock: its last release may run a destructor that uses the list.
    if (removed)
        *removed = std::move(taken);
    return true;
}

void ObserverList::NotifyAll()
{
    lock.Lock();
    Callback remembered = callback;
    void* rememberedData = callbackData;
    ObserverEntryStorage* storage = ObserverEntryStorage::Of(entries);
    Int32 taken = count;
    if (flags & CLEAR_AFTER_NOTIFY)
    {
        // The list gives its entries away whole, references included.
        entries = nullptr;
        count = 0;
        capacity = 0;
        callback = nullptr;
    }
    else if (storage)
        storage->references.fetch_add(1, std::memory_order_acq_rel);
    CoreThread* wake = std::exchange(thread, nullptr);
    lock.Unlock();

    if (storage)
    {
        ObserverEntry* run = storage->Entries();
        for (Int32 i = 0; i < taken; ++i)
            RunObserverEntry(run[i], nullptr);
        ObserverEntryStorage::Release(storage);
    }
    if (remembered)
        remembered(rememberedData);
    if (wake)
        g_coreWaitHooks.wakeThread.load(std::memory_order_acquire)(wake);
}

void ObserverList::Destroy()
{
    lock.Lock();
    ObserverEntryStorage* storage = ObserverEntryStorage::Of(std::exchange(entries, nullptr));
    count = 0;
    capacity = 0;
    callback = nullptr;
    lock.Unlock();
    ObserverEntryStorage::Release(storage);
}

// ---- the condition variable ----

void CoreConditionVariable::Rearm()
{
    Int32 s = step.load(std::memory_order_relaxed);
    if (s != 0)
        target.exchange(Int32(UInt32(count.load(std::memory_order_seq_cst)) + UInt32(s)), std::memory_order_seq_cst);
}

void CoreConditionVariable::Set()
{
    Int32 old = count.fetch_add(1, std::memory_order_seq_cst);
    if (Difference(Int32(UInt32(old) + 1), target.load(std::memory_order_seq_cst)) < 0)
    {
        done.fetch_add(1, std::memory_order_release);
        return;
    }
    Int32 w = waiters.load(std::memory_order_seq_cst) & WAITER_MASK;
    if (w != 0)
        record.Notify(w);
    ObserverList* list = observerList.load(std::memory_order_acquire);
    done.fetch_add(1, std::memory_order_release);
    if (!list)
        return;
    if ((list->flags & ObserverList::COUNTED) && list->counter.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    list->NotifyAll();
}

void CoreConditionVariable::SetWithoutNotification()
{
    Int32 old = count.fetch_add(1, std::memory_order_seq_cst);
    if (Difference(Int32(UInt32(old) + 1), target.load(std::memory_order_seq_cst)) >= 0)
    {
        Int32 w = waiters.load(std::memory_order_seq_cst) & WAITER_MASK;
        if (w != 0)
            record.Notify(w);
    }
    // Counted as done as well: Free waits until done equals count, and would wait for ever after this Set.
    done.fetch_add(1, std::memory_order_release);
}

Bool CoreConditionVariable::EnterAsWaiter()
{
    if (record.initialized.load(std::memory_order_acquire))
    {
        waiters.fetch_add(1, std::memory_order_seq_cst);
        return true;
    }
    SpinWaitRecord spin{0, SPIN_FIRST_STEP, &waiters};
    for (;;)
    {
        Int32 w = waiters.load(std::memory_order_acquire);
        if (w > 0)
        {
            if (waiters.compare_exchange_weak(w, w + 1, std::memory_order_seq_cst, std::memory_order_relaxed))
                return true;
            continue;
        }
        if (w == 0)
        {
            if (!waiters.compare_exchange_strong(w, INITIALIZING, std::memory_order_seq_cst, std::memory_order_relaxed))
                continue;
            if (!record.initialized.load(std::memory_order_acquire) && !record.Init())
            {
                waiters.fetch_add(-INITIALIZING, std::memory_order_seq_cst);
                return false;
            }
            waiters.fetch_add(-INITIALIZING + 1, std::memory_order_seq_cst);
            return true;
        }
        PrivateSpinBackoff(&spin);
    }
}

Bool CoreConditionVariable::Wait(CoreThread* thread, Float64 timeout, JobInterfacePart* job)
{
    if (IsSignalled())
    {
        Rearm();
        return true;
    }
    // A NaN time-out compares false with everything: it counts as no wait at all.
    if (timeout == 0.0 || std::isnan(timeout))
        return false;
    // A signal that is only a moment away (a ping-pong partner) costs less to wait for than a sleep and a wake-up.
    for (Int32 spin = 0; spin < WAIT_SPINS; ++spin)
    {
        PosixCpuPause();
        if (IsSignalled())
        {
            Rearm();
            return true;
        }
    }
    if (!EnterAsWaiter())
        return false;
    Bool signalled = TimedWait(thread, timeout, job);
    waiters.fetch_sub(1, std::memory_order_seq_cst);
    if (!signalled)
        return false;
    Rearm();
    return true;
}

Bool CoreConditionVariable::TimedWait(CoreThread* thread, Float64 timeout, JobInterfacePart* job)
{
    CoreJobState* state = job ? EnsureJobState(job) : nullptr;
    if (job && !state)
        return false;
    // The thread's steps (waited job, stop request, sleep marks) come first; a cancel they cause is seen below.
    g_coreWaitHooks.enterSleep.load(std::memory_order_acquire)(thread, job);
    if (state && !JobWaiters::Add(&state->waiterWord, &record))
    {
        g_coreWaitHooks.leaveSleep.load(std::memory_order_acquire)(thread, job);
        return false;
    }
    auto cancelled = [state] { return state && state->runState.load(std::memory_order_acquire) < 0; };
    Bool result = true;
    if (!IsSignalled())
    {
        UInt32 milliseconds = TimeoutMilliseconds(timeout);
        Bool timed = milliseconds != CONDITION_INFINITE;
        Float64 start = timed ? GetHighResolutionTime() : 0.0;
        record.Lock();
        while (!IsSignalled() && !cancelled())
        {
            UInt32 remaining = CONDITION_INFINITE;
            if (timed)
            {
                Float64 left = Float64(milliseconds) - (GetHighResolutionTime() - start) * 1000.0;
                if (!(left > 0.0))
                    break;
                remaining = left >= Float64(milliseconds) ? milliseconds : UInt32(std::ceil(left));
            }
            if (!record.Sleep(remaining))
                break;
        }
        // Ended signalled: true; cancelled or timed out: whether the count reached the target by then.
        result = IsSignalled();
        record.Unlock();
    }
    if (state)
        JobWaiters::Remove(&state->waiterWord, &record);
    g_coreWaitHooks.leaveSleep.load(std::memory_order_acquire)(thread, job);
    return result;
}

Bool CoreConditionVariable::WaitHelping(CoreThread* thread, Float64 timeout, Bool abortOnCancel,
                                        JobInterfacePart* child)
{
    // A NaN time-out is no wait at all, as for Wait (it would otherwise count as endless below).
    if (std::isnan(timeout))
        timeout = 0.0;
    Bool finite = timeout < ENDLESS_TIMEOUT_SECONDS;
    Float64 start = finite ? GetHighResolutionTime() : 0.0;
    SavedWaitContext saved;
    ParkedJobTracker::EnterWaitContext(thread, &saved, timeout, abortOnCancel);
    CoreJobState* waiting = abortOnCancel && saved.job ? saved.job->state.load(std::memory_order_acquire) : nullptr;
    CoreJobState* childState = child ? child->state.load(std::memory_order_acquire) : nullptr;
    auto cancelled = [waiting] { return waiting && waiting->runState.load(std::memory_order_acquire) < 0; };
    Bool result = IsSignalled();
    // Since when the wait found nothing to run (0 while it runs jobs).
    Float64 idleSince = 0;
    while (!result)
    {
        Float64 remaining = timeout;
        if (finite)
        {
            remaining = timeout - (GetHighResolutionTime() - start);
            if (!(remaining > 0.0))
                break;
            thread->waitTimeout = remaining;
        }
        // Every sleep of the wait names its job, so that the job's cancel wakes it; the end of a sleep clears the
        // name, and a wait that sleeps more than once must give it again.
        if (waiting)
            thread->waitedJob.store(saved.job, std::memory_order_release);
        // Its own child first, when it is the wait's to run: parked, or left where it is once the wait found
        // nothing else to do. A thread that would only sleep runs it sooner than the one holding it could. A
        // wait that ends on its job's cancel leaves an unparked child to the workers: running the child, it
        // would not see the cancel until the child ends.
        if (childState)
        {
            Bool idle = !abortOnCancel && idleSince != 0;
            if (RunWaitedJob(thread, childState, child, idle) && (result = IsSignalled()))
                break;
            // Meanwhile the wait sleeps briefly only, so that it comes back to see; not at all before its first
            // look for other work when nothing keeps it from running the child then.
            if (IsWaitedJobPending(childState))
            {
                Float64 pause = idleSince != 0 || abortOnCancel ? WAITED_JOB_IDLE_SECONDS : 0.0;
                thread->waitTimeout = remaining < pause ? remaining : pause;
            }
        }
        // A job could not be parked, or the stack has no room for another thread's job: the rest of the wait
        // blocks (the child runs elsewhere meanwhile).
        if (saved.mustBlock || thread->context.tracker.blockWait.load(std::memory_order_acquire) ||
            GetStackRoom(thread) < HELPING_STACK_RESERVE)
        {
            result = Wait(thread, remaining, abortOnCancel ? saved.job : nullptr);
            break;
        }
        if (RunStep(thread, 1))
            idleSince = 0;
        else if (idleSince == 0)
            idleSince = GetHighResolutionTime();
        result = IsSignalled();
        if (!result && abortOnCancel && cancelled())
            break;
    }
    ParkedJobTracker::CloseWaitContext(thread, saved);
    return result;
}

void CoreConditionVariable::Free()
{
    SpinWaitRecord spin{0, SPIN_FIRST_STEP, &done};
    while (done.load(std::memory_order_acquire) != count.load(std::memory_order_acquire))
        PrivateSpinBackoff(&spin);
    if (waiters.load(std::memory_order_acquire) != 0)
    {
        ZELVO_STOP("The CoreConditionVariable you are waiting for is already being deleted");
        SpinWaitRecord leaving{0, SPIN_FIRST_STEP, &waiters};
        while (waiters.load(std::memory_order_acquire) != 0)
            PrivateSpinBackoff(&leaving);
    }
    record.Destroy();
}

// ---- the job's waiter word ----

UInt64 JobWaiters::Lock(std::atomic<UInt64>* word)
{
    SpinWaitRecord spin{0, SPIN_FIRST_STEP, word};
    for (;;)
    {
        UInt64 value = word->load(std::memory_order_relaxed);
        if (!(value & LOCK_BIT) &&
            word->compare_exchange_weak(value, value | LOCK_BIT, std::memory_order_acquire, std::memory_order_relaxed))
            return value;
        PrivateSpinBackoff(&spin);
    }
}

namespace
{

JobWaiters::List* ListOf(UInt64 value)
{
    return (value & JobWaiters::LIST_BIT) ? reinterpret_cast<JobWaiters::List*>(value & ~UInt64(3)) : nullptr;
}

// Makes room for one more record; false when memory does not come back within the retry time.
Bool GrowWaiterList(JobWaiters::List* list)
{
    if (list->count < list->capacity)
        return true;
    Int32 grown = GrowSmallArrayCapacity(list->count + 1, list->capacity);
    Float64 giveUp = GetHighResolutionTime() + MEMORY_RETRY_SECONDS;
    SpinWaitRecord spin{0, SPIN_FIRST_STEP, list};
    for (;;)
    {
        auto* records =
            static_cast<ConditionRecord**>(HookAlloc(Int(grown) * Int(sizeof(ConditionRecord*)), false, nullptr));
        if (records)
        {
            std::memcpy(records, list->records, size_t(list->count) * sizeof(ConditionRecord*));
            if (list->records != list->inlineRecords)
                HookFree(list->records);
            list->records = records;
            list->capacity = grown;
            return true;
        }
        if (GetHighResolutionTime() >= giveUp)
            return false;
        PrivateSpinBackoff(&spin);
    }
}

JobWaiters::List* MakeWaiterList()
{
    Float64 giveUp = GetHighResolutionTime() + MEMORY_RETRY_SECONDS;
    SpinWaitRecord spin{0, SPIN_FIRST_STEP, nullptr};
    for (;;)
    {
        if (void* memory = HookAlloc(Int(sizeof(JobWaiters::List)), false, nullptr))
        {
            auto* list = static_cast<JobWaiters::List*>(memory);
            list->records = list->inlineRecords;
            list->count = 0;
            list->capacity = JobWaiters::INLINE_RECORDS;
            return list;
        }
        if (GetHighResolutionTime() >= giveUp)
            return nullptr;
        PrivateSpinBackoff(&spin);
    }
}

} // namespace

Bool JobWaiters::Add(std::atomic<UInt64>* word, ConditionRecord* record)
{
    UInt64 expected = 0;
    if (word->compare_exchange_strong(expected, UInt64(UIntPtr(record)), std::memory_order_acq_rel,
                                      std::memory_order_relaxed))
        return true;
    UInt64 value = Lock(word);
    List* list = ListOf(value);
    if (!list && value == 0)
    {
        word->store(UInt64(UIntPtr(record)), std::memory_order_release);
        return true;
    }
    if (!list)
    {
        list = MakeWaiterList();
        if (!list)
        {
            word->store(value, std::memory_order_release);
            return false;
        }
        list->records[list->count++] = reinterpret_cast<ConditionRecord*>(UIntPtr(value));
    }
    if (!GrowWaiterList(list))
    {
        // The single record stays as it was; a list made on the way is kept (it holds the old record).
        word->store(UInt64(UIntPtr(list)) | LIST_BIT, std::memory_order_release);
        return false;
    }
    list->records[list->count++] = record;
    word->store(UInt64(UIntPtr(list)) | LIST_BIT, std::memory_order_release);
    return true;
}

void JobWaiters::Remove(std::atomic<UInt64>* word, ConditionRecord* record)
{
    UInt64 expected = UInt64(UIntPtr(record));
    if (word->compare_exchange_strong(expected, 0, std::memory_order_acq_rel, std::memory_order_relaxed))
        return;
    UInt64 value = Lock(word);
    if (value == UInt64(UIntPtr(record)))
        value = 0;
    else if (List* list = ListOf(value))
    {
        for (Int32 i = 0; i < list->count; ++i)
        {
            if (list->records[i] != record)
                continue;
            std::memmove(&list->records[i], &list->records[i + 1],
                         size_t(list->count - i - 1) * sizeof(ConditionRecord*));
            --list->count;
            break;
        }
    }
    word->store(value, std::memory_order_release);
}

void JobWaiters::NotifyAll(std::atomic<UInt64>* word)
{
    UInt64 value = Lock(word);
    if (List* list = ListOf(value))
    {
        for (Int32 i = 0; i < list->count; ++i)
            list->records[i]->Notify(0);
    }
    else if (value != 0)
        reinterpret_cast<ConditionRecord*>(UIntPtr(value))->Notify(0);
    word->store(value, std::memory_order_release);
}

void JobWaiters::Free(std::atomic<UInt64>* word)
{
    UInt64 value = Lock(word);
    if (List* list = ListOf(value))
    {
        if (list->records != list->inlineRecords)
            HookFree(list->records);
        HookFree(list);
    }
    word->store(0, std::memory_order_release);
}

Int32 JobWaiters::PrivateCount(const std::atomic<UInt64>* word)
{
    UInt64 value = word->load(std::memory_order_acquire) & ~LOCK_BIT;
    if (List* list = ListOf(value))
        return list->count;
    return value != 0 ? 1 : 0;
}

ConditionRecord* JobWaiters::PrivateAt(const std::atomic<UInt64>* word, Int32 index)
{
    UInt64 value = word->load(std::memory_order_acquire) & ~LOCK_BIT;
    if (List* list = ListOf(value))
        return index < list->count ? list->records[index] : nullptr;
    return index == 0 && value != 0 ? reinterpret_cast<ConditionRecord*>(UIntPtr(value)) : nullptr;
}

} // namespace zelvo
