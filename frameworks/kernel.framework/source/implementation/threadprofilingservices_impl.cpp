// Thread profiling sessions (ThreadProfilingSessionImpl), their sampler (ThreadProfileSampler, a thread job) and
// the thread profiling services (ThreadProfilingServicesImpl).
//
// Lock order: a ThreadProfileData's collection lock alone; the global lock of the active-session count alone.
#include "zelvo/threadprofilingsession.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "corejobqueue.h"
#include "coretimer.h"
#include "spinlocktracker.h"
#include "threadlist.h"
#include "zelvo/corejob.h"
#include "zelvo/corethread.h"
#include "zelvo/datatype.h"
#include "zelvo/errorbase.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/module.h"
#include "zelvo/output.h"
#include "zelvo/registrybase.h"
#include "zelvo/stringconversion.h"
#include "zelvo/threadservices.h"

namespace zelvo
{

namespace
{

namespace EV = THREAD_PROFILE_EVENT;

// Callers pass their own __LINE__, so the error points to the allocation that failed and not to
// this helper.
Error OutOfMemory(Int line)
{
    return CreateOutOfMemoryError(SourceLocation{__FILE__, line, nullptr});
}

// A bounded multi-producer queue of N slots (the event ring's sequence rule: a slot at position p is free while
// its sequence is p, full at p + 1, freed for the next lap with p + N); read by one consumer at a time.
template <typename T, Int N> class SequenceQueue
{
public:
    SequenceQueue()
    {
        for (Int i = 0; i < N; ++i)
            _slots[i].sequence.store(i, std::memory_order_relaxed);
    }
    // Values still waiting live in raw slot storage, which the compiler does not destroy. Popping
    // them runs their destructors.
    ~SequenceQueue()
    {
        T value;
        while (Pop(value))
        {
        }
    }
    SequenceQueue(const SequenceQueue&) = delete;
    SequenceQueue& operator=(const SequenceQueue&) = delete;

    // False when N values wait (value untouched).
    Bool Push(T& value)
    {
        Int64 position = _head.load(std::memory_order_relaxed);
        for (;;)
        {
            Slot& slot = _slots[position & (N - 1)];
            // The difference tells the slot's state. With N = 8, position 0 finds sequence 0 and
            // may write, leaving 1. Position 8 maps to the same slot: while it still holds 1 the
            // difference is -7 and the queue is full; once popped it holds 8 and the slot is free
            // again. A positive difference means another producer took the position.
            Int64 lap = slot.sequence.load(std::memory_order_acquire) - position;
            if (lap == 0)
            {
                if (_head.compare_exchange_weak(position, position + 1, std::memory_order_relaxed))
                {
                    new (slot.storage) T(std::move(value));
                    // The release store publishes the value built just above. Were it made
                    // earlier, a consumer could see a full slot and move from storage that holds
                    // no object yet.
                    slot.sequence.store(position + 1, std::memory_order_release);
                    return true;
                }
            }
            else if (lap < 0)
                return false;
            else
                position = _head.load(std::memory_order_relaxed);
        }
    }
    Bool Pop(T& value)
    {
        Int64 position = _tail.load(std::memory_order_relaxed);
        for (;;)
        {
            Slot& slot = _slots[position & (N - 1)];
            Int64 lap = slot.sequence.load(std::memory_order_acquire) - (position + 1);
            if (lap == 0)
            {
                if (_tail.compare_exchange_weak(position, position + 1, std::memory_order_relaxed))
                {
                    // The object was made by placement new in a byte array, so launder is needed
                    // to reach it through a pointer derived from that array.
                    T* stored = std::launder(reinterpret_cast<T*>(slot.storage));
                    value = std::move(*stored);
                    stored->~T();
                    // The slot is handed to the next lap after the old object is destroyed. A
                    // producer seeing position + N constructs there at once.
                    slot.sequence.store(position + N, std::memory_order_release);
                    return true;
                }
            }
            else if (lap < 0)
                return false;
            else
                position = _tail.load(std::memory_order_relaxed);
        }
    }
    // The two loads are not one snapshot, so the count is an estimate while other threads push or
    // pop. It is exact once they have stopped.
    Int GetCount() const { return Int(_head.load(std::memory_order_acquire) - _tail.load(std::memory_order_acquire)); }

private:
    static_assert((N & (N - 1)) == 0, "a power of two");
    struct Slot
    {
        std::atomic<Int64> sequence;
        alignas(T) unsigned char storage[sizeof(T)];
    };
    // A cache line of padding apart, so that head, tail and the slots never share a line (the session is a
    // 16-byte aligned block of the kernel's allocator, which alignas could not promise).
    std::atomic<Int64> _head{0};
    unsigned char _headPadding[64];
    std::atomic<Int64> _tail{0};
    unsigned char _tailPadding[64];
    Slot _slots[N];
};

// The end of a block as set by SetBlockEndMarker, waiting for the sampler.
struct Marker
{
    // The caller's own value, handed back unchanged in the block it closes.
    UInt64 value = 0;
    // The timestamp at which the marker was set. Events up to and including this time belong to
    // the block.
    UInt64 time = 0;
};

using ArraySet = BaseArray<ThreadProfileEventList>;

// The active-session count and its lock.
constinit Spinlock g_activeLock;
// Raised by StartProfiling and lowered once by the session's stop. Sessions from CollectAll are
// not counted.
constinit Int64 g_activeSessions = 0;

} // namespace

struct ThreadProfileSampler;

// One profiling session. The profiled threads write into their own rings; the sampler moves those
// events into data and, when there is a block callback, cuts blocks at the queued markers. The
// callbacks are set before the sampler starts, and the stop waits for the sampler before it
// completes data.
struct ThreadProfilingSessionImpl
{
    // An endTime of 0 in it means the session is still recording. GetData expands events, and
    // StopSession does its work, by that test.
    QueueProfileData* data = nullptr;
    // When set, Free destroys data and returns its memory.
    Bool ownsData = false;
    // Whether the session raised its threads' profiling counters, so that the stop knows to lower
    // them.
    Bool counting = false;
    // Ours: made by CollectAll, which raised no count or counter that a stop would lower.
    Bool collected = false;
    // Ours: made by StartProfiling or CollectAll. Any other session (a loaded profile) recorded nothing, so its
    // stop has nothing to drain, count or stamp, and its data's thread words are no records of this process.
    Bool recorded = false;
    // If empty, the sampler leaves markers in their queue and the events simply gather in data.
    ThreadProfileBlockCallback blockCallback;
    ThreadProfileStopCallback stopCallback;
    // Set once the job has really started, since StopSampler waits without limit for a job found
    // here.
    JobRef sampler;
    // Filled by SetBlockEndMarker and emptied by the sampler, or by Free for what is left.
    SequenceQueue<Marker, THREADPROFILING_MARKER_SLOTS> markers;
    // Event arrays given back through ReuseMemory, from which the sampler takes the storage of
    // later blocks.
    SequenceQueue<ArraySet, THREADPROFILING_REUSE_SLOTS> reuse;
    // Ours: one reference on every profiled record, so that a thread that ends while it is profiled keeps its
    // ring until the session goes.
    BaseArray<CoreThread*> records;
    std::atomic<Int64> passes{0};
    // A copy of the sampler's current interval for readers on other threads; the sampler sleeps by
    // its own field.
    std::atomic<Float64> interval{0};

    static void Free(ThreadProfilingSessionImpl* self);
    static ThreadProfilingSessionImpl* Alloc(const SourceLocation& location);
    static QueueProfileData* GetData(ThreadProfilingSessionImpl* self);
    static void SetData(ThreadProfilingSessionImpl* self, QueueProfileData* data, Bool owns);
    static UInt64 GetBlockStartMarker(ThreadProfilingSessionImpl* self);
    static void SetBlockEndMarker(ThreadProfilingSessionImpl* self, UInt64 value);
    static void ReuseMemory(ThreadProfilingSessionImpl* self, ThreadProfileBlock& block);
};

namespace
{

// ---------------------------------------------------------------------------------------------------------
// Draining
// ---------------------------------------------------------------------------------------------------------

CoreThread* SourceRecord(const ThreadProfileData& thread)
{
    // An entry without a thread record stands for events logged to the dummy record, so that
    // record's ring is read instead.
    return thread.thread ? thread.thread : GetDummyCoreThread(0);
}

// Moves the thread's ring into its arrays; the number of events lost since the last drain. A busy collection lock
// skips the thread for this pass.
Int64 DrainThread(ThreadProfileData& thread)
{
    CoreThread* record = SourceRecord(thread);
    if (!record)
        return 0;
    Int64 lost = 0;
    // When the lock is busy the events are not lost here: they stay in the ring for the next pass,
    // unless the ring overflows before that.
    if (thread.collectionLock.TryLock())
    {
        // Events go into the array in batches: one block copy instead of an append per event.
        constexpr Int BATCH = 64;
        ThreadProfileEvent batch[BATCH];
        Int used = 0;
        // Has to run whenever the batch is full and once after the loop, or the last events popped
        // would never reach the array.
        auto flush = [&]
        {
            // An array that cannot grow loses the batch, but the positions have advanced.
            if (used > 0)
                (void)thread.event.InsertBlockCopy(thread.event.GetCount(),
                                                   Block<const ThreadProfileEvent>(batch, used));
            used = 0;
        };
        ThreadProfileEvent event;
        UInt64 position = 0;
        while (record->context.ring.Pop(event, position))
        {
            Int64 at = Int64(position);
            // Successive events have successive positions, so a jump means the ring overwrote some
            // in between. The first event ever drained has no predecessor and is not tested. Since
            // 0 is also a real position, drained tells "nothing yet" from "position 0 was taken".
            if ((thread.lastEventIdx != 0 || thread.drained) && at != thread.lastEventIdx + 1)
            {
                if (used == BATCH)
                    flush();
                // The notice is stamped one tick before the event that revealed the gap, which
                // keeps the array in time order with the notice ahead of that event.
                batch[used++] = ThreadProfileEvent{
                    event._time - 1, EV::EVENTS_LOST, 0, UInt32(at - thread.lastEventIdx), 0, 0, 0, 0};
                lost += at - thread.lastEventIdx;
            }
            if (used == BATCH)
                flush();
            batch[used++] = event;
            thread.lastEventIdx = at;
            thread.drained = true;
        }
        flush();
        if (ThreadProfileBacktraceRing* ring = record->context.backtraceRing.Get())
        {
            UInt64 time = 0;
            UInt64 trace[ThreadProfileBacktraceRing::TRACE_WORDS];
            // A trace is taken out of the ring only when the array has room for it; the others wait there.
            while (ThreadProfileBacktrace* element = thread.backtrace.Append())
            {
                // The element was appended before it was known whether a trace waits, so an empty
                // ring means taking it off again.
                if (!ring->Pop(time, trace, position))
                {
                    (void)thread.backtrace.Erase(thread.backtrace.GetCount() - 1);
                    break;
                }
                element->_time = time;
                std::copy(trace, trace + ThreadProfileBacktraceRing::TRACE_WORDS, element->_trace);
                // Written after the copy, so a trace ends with 0 in its last word whatever the
                // ring delivered.
                element->_trace[ThreadProfileBacktrace::TRACE_WORDS - 1] = 0;
            }
        }
        thread.collectionLock.Unlock();
    }
    thread.pendingJobs = record->context.PendingJobs();
    return lost;
}

// Returns the sum of the losses over the threads, which the sampler uses to decide whether to run
// more often.
Int64 DrainAll(QueueProfileData& data)
{
    Int64 lost = 0;
    for (ThreadProfileData& thread : data.thread)
        lost += DrainThread(thread);
    return lost;
}

// ---------------------------------------------------------------------------------------------------------
// Stopping and expanding
// ---------------------------------------------------------------------------------------------------------

void AdjustCounter(CoreThread* record, Int32 delta)
{
    if (record && delta != 0)
        record->context.profiling.fetch_add(delta, std::memory_order_relaxed);
}

Int64 TimerFrequency()
{
    return Int64(GetTimestampCounterFrequency(ReadTimestampCounter()));
}

// The sampler holds a plain pointer to the session, so neither the session nor its data may go
// before the wait has ended. Without a sampler this does nothing.
void StopSampler(ThreadProfilingSessionImpl* self)
{
    if (!self->sampler)
        return;
    JobInterfacePart* job = JobInterfacePart::FromBlock(self->sampler.Get());
    ThreadServicesInterface::Cancel(job);
    (void)ThreadServicesInterface::Wait(job, std::numeric_limits<Float64>::max(), THREADSERVICES_WAIT_BLOCKING);
    self->sampler = JobRef();
}

// Ends a recording once: sampler, last drain, counters, frequency, end time, callback, in that
// order. Any endTime other than 0 makes a second call return early, so an explicit stop followed
// by Free calls the callback once.
void StopSession(ThreadProfilingSessionImpl* self)
{
    if (!self->recorded)
        return;
    // Read before StopSampler, which clears the reference.
    Bool sampled = Bool(self->sampler);
    StopSampler(self);
    QueueProfileData* data = self->data;
    if (!data || data->endTime != 0)
        return;
    // A sampler cancelled before it ever ran made no final drain: the stop makes it (the rings are the stopping
    // thread's alone now, and a second drain of an emptied ring takes nothing).
    if (sampled)
        DrainAll(*data);
    if (!self->collected)
    {
        Bool restore;
        g_activeLock.Lock();
        Int64 n = g_activeSessions;
        // The counterpart of the suppression in StartProfiling. For a lone session that does not
        // count while job logging is on, the start saw n = 0 and lowered the counters by 1; here n
        // = 1 and they are raised by 1, which leaves them as they were.
        restore = LoggingCoreJobs() && !self->counting && n == 1;
        g_activeSessions = n - 1;
        g_activeLock.Unlock();
        (void)GetCurrentCoreThread();
        for (ThreadProfileData& thread : data->thread)
            AdjustCounter(thread.thread, restore ? 1 : (self->counting ? -1 : 0));
    }
    data->timerFrequency = TimerFrequency();
    // The end time is read after the drain and the counters' change are done.
    PosixCpuMemoryBarrier();
    data->endTime = ReadTimestampCounter();
    // Called last, when data is complete, so the callback may read the finished profile.
    if (!self->stopCallback.IsEmpty())
        self->stopCallback(data->endTime);
}

// Gives back one reference for each entry, so a list passed here must own one for each record in
// it.
void ReleaseRecords(BaseArray<CoreThread*>& records)
{
    for (CoreThread*& record : records)
        ReleaseCoreThreadRef(&record);
    records.Reset();
}

// ---------------------------------------------------------------------------------------------------------
// The sampler
// ---------------------------------------------------------------------------------------------------------

} // namespace

// The sampling thread's job: a counted job block whose session outlives it (a stop waits for its end).
struct ThreadProfileSampler
{
    // The block's address is used both as the sampler's and as the job's, so the head must stay
    // the first member.
    JobBlockHead head;
    // In seconds, and changed only by the sampler's own passes once the job runs.
    Float64 interval = 0.016;
    ThreadProfilingSessionImpl* session = nullptr;
    // Scratch lists for expanding events. They are kept between blocks so that their storage can
    // serve again.
    ThreadProfileEventList output;
    ThreadProfileEventList pending;
    ArraySet set;

    // Destroys the sampler in place and returns the block. The memory itself is not freed here.
    static void* Destruct(void* block)
    {
        static_cast<ThreadProfileSampler*>(block)->~ThreadProfileSampler();
        return block;
    }
    static ErrorObject* Invoke(void* block, void* argument);
    static const void* GetInfo(const void*, Int kind, Int)
    {
        return kind == JOB_INFO_NAME ? "ThreadProfileSampler" : nullptr;
    }
    static constexpr JobInterface INTERFACE{&Destruct, &Invoke, &GetInfo, nullptr};

    Result<void> Pass();
    Result<void> ExtractBlock(const Marker& marker);
};

namespace
{

// The first index in [first, count) whose event lies after time (the events taken to be in time order).
Int FirstAfter(const ThreadProfileEventArray& events, Int first, UInt64 time)
{
    Int low = first, high = events.GetCount();
    while (low < high)
    {
        Int middle = low + (high - low) / 2;
        if (events[middle]._time > time)
            high = middle;
        else
            low = middle + 1;
    }
    return low;
}

// Drops the events before the collection position, which blocks have taken already.
void TrimThread(ThreadProfileData& thread, ThreadProfileEventList& scratch)
{
    Int position = Int(thread.collectionPosition);
    if (position <= 0)
        return;
    Int count = thread.event.GetCount();
    scratch.Flush();
    for (Int i = position; i < count; ++i)
        (void)scratch.Append(thread.event[i]);
    thread.event.Flush();
    for (const ThreadProfileEvent& event : scratch)
        (void)thread.event.Append(event);
    thread.collectionPosition = 0;
}

} // namespace

// Builds the block that one marker closes, with one event list per thread in the order of
// data.thread, and passes it to the callback on the sampler's own thread. Draining pauses until
// the callback returns.
Result<void> ThreadProfileSampler::ExtractBlock(const Marker& marker)
{
    ThreadProfilingSessionImpl* self = session;
    QueueProfileData& data = *self->data;
    ArraySet reused;
    // A set handed back replaces the sampler's own. Its lists are emptied but still have the size
    // of some earlier block, which is why the resize to the current thread count follows.
    if (self->reuse.Pop(reused))
    {
        set = std::move(reused);
        for (ThreadProfileEventList& list : set)
            list.Flush();
    }
    if (!set.Resize(data.thread.GetCount()))
        return OutOfMemory(__LINE__);
    for (Int k = 0; k < data.thread.GetCount(); ++k)
    {
        ThreadProfileData& thread = data.thread[k];
        Int from = Int(thread.collectionPosition);
        // The block takes the indexes from the last cut up to, but not including, to. If the last
        // cut was 5 and the first later event is at 12, events 5 to 11 go in and the next marker
        // starts at 12.
        Int to = FirstAfter(thread.event, from, marker.time);
        if (Result<void> expanded = ExpandThreadEventsInto(thread.event, from, to, set[k], output, pending); !expanded)
            return expanded;
        thread.collectionPosition = to;
    }
    ThreadProfileBlock block{marker.value, marker.time, data.timerFrequency, std::move(set)};
    // The block is passed by reference: the callback may move the arrays out or give them to
    // ReuseMemory, and what it leaves in the block is taken back below.
    self->blockCallback(block);
    // Arrays the callback did not hand back stay the sampler's for the next block.
    set = std::move(block.events);
    return OK;
}

// One round of the sampler. An interval of 0.016 s reaches its floor after eleven rounds with
// losses: ten halvings give 0.000015625 s, and the next would fall below 0.00001 s.
Result<void> ThreadProfileSampler::Pass()
{
    ThreadProfilingSessionImpl* self = session;
    QueueProfileData& data = *self->data;
    Int64 lost = 0;
    if (!self->blockCallback.IsEmpty())
    {
        Marker waiting[THREADPROFILING_MARKER_SLOTS];
        Int count = 0;
        // Markers are taken before the drain. Events logged ahead of a marker are then already in
        // the rings when the drain reads them; draining first could cut a block whose last events
        // were still to come. Markers beyond the array's size wait for the next pass.
        while (count < THREADPROFILING_MARKER_SLOTS && self->markers.Pop(waiting[count]))
            ++count;
        lost = DrainAll(data);
        for (Int i = 0; i < count; ++i)
        {
            if (Result<void> extracted = ExtractBlock(waiting[i]); !extracted)
                return extracted;
        }
        // Trimming waits until all markers of the pass are served, because ExtractBlock continues
        // from the collection positions that trimming resets.
        if (count > 0)
        {
            for (ThreadProfileData& thread : data.thread)
                TrimThread(thread, output);
        }
    }
    else
        lost = DrainAll(data);
    // Losing events halves the interval, down to 10 µs; it never grows again. The system timer's resolution
    // has no counterpart to raise here.
    if (lost > 0)
        interval = std::max(0.00001, interval * 0.5);
    self->interval.store(interval, std::memory_order_relaxed);
    // The release pairs with the acquire in PrivateGetSamplerPasses, so a reader that sees this
    // pass counted also sees the interval stored before it.
    self->passes.fetch_add(1, std::memory_order_release);
    return OK;
}

// Runs passes until the job is cancelled or a pass fails. After a failure the thread ends, and the
// session stays open until it is stopped.
ErrorObject* ThreadProfileSampler::Invoke(void* block, void*)
{
    auto* sampler = static_cast<ThreadProfileSampler*>(block);
    Result<void> result = OK;
    while (!ThreadServicesInterface::IsCurrentJobCancelled())
    {
        if (!(result = sampler->Pass()))
            break;
        CoreThreadSleep(sampler->interval, 0.001);
    }
    // Takes the events that arrived during the last sleep, or that a failed pass left behind.
    DrainAll(*sampler->session->data);
    // Disconnect hands the error object to the job system as the job's result; null means success.
    return result ? nullptr : result.GetError().Disconnect();
}

namespace
{

// Only prepares the job. StartProfiling starts it and then stores it in the session.
Result<JobRef> MakeSampler(ThreadProfilingSessionImpl* session, Float64 interval)
{
    void* memory = HookAlloc(Int(sizeof(ThreadProfileSampler)), true, nullptr);
    if (!memory)
        return OutOfMemory(__LINE__);
    auto* sampler = new (memory) ThreadProfileSampler();
    sampler->head.part.jumpTable = &ThreadProfileSampler::INTERFACE;
    sampler->interval = interval;
    sampler->session = session;
    session->interval.store(interval, std::memory_order_relaxed);
    // This reference is the one the returned JobRef adopts, so a failure to start releases the
    // sampler through that JobRef.
    AddReference(sampler);
    return JobRef::Adopt(sampler);
}

// ---------------------------------------------------------------------------------------------------------
// Selection
// ---------------------------------------------------------------------------------------------------------

const Char* JobName(JobInterfacePart* job)
{
    if (!job || !job->jumpTable || !job->jumpTable->getInfo)
        return "";
    const void* name = job->jumpTable->getInfo(job->GetBlock(), JOB_INFO_NAME, 0);
    return name ? static_cast<const Char*>(name) : "";
}

// Adds threads to a session's data and applies the counter change that its kind of session needs:
// up by 1 when counting, down by 1 when suppressing, otherwise none.
struct Selection
{
    ThreadProfilingSessionImpl* session;
    QueueProfileData& data;
    Bool counting;
    Bool suppress;

    Result<void> Add(CoreThread* record, CoreJobQueue* context, Int64 workerIndex, const Char* name)
    {
        ThreadProfileData* entry = data.thread.Append();
        // The data entry and the kept record must appear together. If the second append fails the
        // entry is taken off again, so data.thread has no entry whose record the session does not
        // hold.
        if (!entry || (record && !session->records.Append(record)))
        {
            if (entry)
                (void)data.thread.Resize(data.thread.GetCount() - 1);
            return OutOfMemory(__LINE__);
        }
        // Counted after the append has succeeded, so ReleaseRecords gives back exactly what was
        // taken.
        if (record)
            AddReference(record);
        entry->context = context;
        entry->thread = record;
        entry->workerThreadIndex = workerIndex;
        entry->SetName(name);
        // Done last, when the entry is in data.thread, because the stop finds the counters to undo
        // by walking that array.
        AdjustCounter(record, counting ? 1 : (suppress ? -1 : 0));
        return OK;
    }
    Result<void> AddWorkers(CoreJobQueue* queue)
    {
        for (Int32 i = 0; i < queue->threadCount; ++i)
        {
            Char name[ThreadProfileData::NAME_SIZE];
            // The third thread of a queue named "Pool" is listed as "Pool #2", since the number is
            // the worker's index from 0.
            sprintf_safe(name, Int(sizeof(name)), "%s #%d", queue->name, int(i));
            if (Result<void> added = Add(queue->threads[i], queue, i, name); !added)
                return added;
        }
        return OK;
    }
    // A thread outside the worker groups under the name its job reports; keepJob: its job object is kept in the
    // data's threads (always for a thread of the whole-process selection, only for a standalone one otherwise).
    Result<void> AddStandalone(CoreThread* record, Bool keepJob)
    {
        // Loaded once, so the name and the kept job object come from the same job even if the
        // thread's current job changes meanwhile. A thread without a job gets an empty name.
        JobInterfacePart* job = record->currentJob.load(std::memory_order_acquire);
        Char name[ThreadProfileData::NAME_SIZE];
        sprintf_safe(name, Int(sizeof(name)), "%s", JobName(job));
        if (Result<void> added = Add(record, record->queue, record->workerIndex, name); !added)
            return added;
        if (job && keepJob)
        {
            if (!data.threads.Append(ThreadRef::Share(job->GetBlock())))
                return OutOfMemory(__LINE__);
        }
        return OK;
    }
};

// Holds a collected thread list for the length of a selection. The destructor returns the list's
// references on every way out, and threads that were selected live on through the references taken
// by Selection::Add.
struct Collected
{
    BaseArray<CoreJobQueue*> queues;
    BaseArray<CoreThread*> threads;
    ~Collected() { ReleaseRecords(threads); }
};

// Collects the thread list, waiting in 0.01 s steps while another holds it.
Result<void> CollectWaiting(Collected& collected)
{
    for (;;)
    {
        Result<void> result = CollectThreadsForProfiling(collected.queues, collected.threads);
        if (result)
            return OK;
        // Only the illegal-state error is waited out. Any other error ends the loop at once, since
        // trying again would not mend it.
        if (GetErrorKind(result.GetError()) != CORE_ERROR::ILLEGAL_STATE)
            return result;
        CoreThreadSleep(0.01, 0.001);
    }
}

// A pointer with all bits set stands for the caller's default queue, or the global one if the
// caller has none. For a null entry the flag chooses between the global default queue and null.
// Other pointers are returned as they are.
CoreJobQueue* ResolveQueue(CoreJobQueue* entry, CoreThread* caller, Bool nullIsDefault)
{
    if (entry == reinterpret_cast<CoreJobQueue*>(~UIntPtr(0)))
        return caller && caller->defaultQueue ? caller->defaultQueue : GetDefaultCoreQueue();
    if (!entry)
        return nullIsDefault ? GetDefaultCoreQueue() : nullptr;
    return entry;
}

Bool IsValidList(const void* first, Int count)
{
    // A null pointer is accepted with a count of 0, so an empty list passes; a negative count does
    // not.
    return count >= 0 && (count == 0 || first != nullptr);
}

// Turns the two lists into profile entries. Both empty selects the whole process; a null thread
// entry means the caller; other thread entries are job objects matched against the running
// standalone threads; queues add their workers. A thread entry that matches nothing is passed over
// without an error.
Result<void> SelectThreads(Selection& selection, Block<void* const> threads, Block<CoreJobQueue* const> queues)
{
    CoreThread* caller = PeekCurrentCoreThread();
    if (!caller)
        caller = GetDummyCoreThread(0);
    // A list with one null entry asks for the caller alone, and is recognized first because it
    // needs no collected thread list.
    Bool callerListed = threads.GetCount() == 1 && threads[0] == nullptr;
    Bool callerAdded = false;
    if (!callerListed && threads.GetCount() == 0)
    {
        if (queues.GetCount() == 0)
        {
            Collected collected;
            if (Result<void> result = CollectWaiting(collected); !result)
                return result;
            if (Result<void> result = CollectForeignThreads(collected.threads); !result)
                return result;
            for (CoreJobQueue* queue : collected.queues)
            {
                if (Result<void> added = selection.AddWorkers(queue); !added)
                    return added;
                if (!selection.data.queues.Append(queue))
                    return OutOfMemory(__LINE__);
            }
            for (CoreThread* record : collected.threads)
            {
                // Records without a thread handle are left out of the whole-process selection.
                if (!record->hasHandle.load(std::memory_order_acquire))
                    continue;
                if (Result<void> added = selection.AddStandalone(record, true); !added)
                    return added;
            }
            return OK;
        }
    }
    else if (!callerListed)
    {
        Collected collected;
        if (Result<void> result = CollectWaiting(collected); !result)
            return result;
        for (void* entry : threads)
        {
            if (!entry)
            {
                callerListed = true;
                continue;
            }
            for (CoreThread* record : collected.threads)
            {
                // An entry is the address of a job's block, so it is compared with the block of
                // the job each thread is running now. A thread whose job has ended no longer
                // matches.
                JobInterfacePart* job = record->currentJob.load(std::memory_order_acquire);
                if (record->kind == CORETHREAD_STANDALONE && record->hasHandle.load(std::memory_order_acquire) && job &&
                    job->GetBlock() == entry)
                {
                    if (Result<void> added = selection.AddStandalone(record, true); !added)
                        return added;
                    break;
                }
            }
        }
    }
    if (callerListed && caller)
    {
        Bool listed = false;
        // The caller is not added on its own when its queue is listed, as the workers of that
        // queue would otherwise include it a second time.
        for (CoreJobQueue* entry : queues)
            listed = listed || ResolveQueue(entry, caller, true) == caller->queue;
        if (!listed)
        {
            if (Result<void> added = selection.AddStandalone(caller, caller->kind == CORETHREAD_STANDALONE); !added)
                return added;
            callerAdded = true;
        }
    }
    for (CoreJobQueue* entry : queues)
    {
        CoreJobQueue* queue = ResolveQueue(entry, caller, false);
        if (!queue)
            continue;
        // The main thread's queue is handled by its single record with worker index -1, and not as
        // a worker group. It is passed over if the caller is the main thread and has been added
        // already.
        if (queue == GetMainThreadCoreQueue())
        {
            CoreThread* main = GetMainCoreThread();
            if (!(callerAdded && caller == main))
            {
                if (Result<void> added = selection.Add(main, queue, -1, "Main Thread"); !added)
                    return added;
            }
        }
        else if (Result<void> added = selection.AddWorkers(queue); !added)
            return added;
        if (!selection.data.queues.Append(queue))
            return OutOfMemory(__LINE__);
    }
    return OK;
}

void FillHeader(QueueProfileData& data)
{
    data.startTime = ReadTimestampCounter();
    // Marks the data as still recording. The frequency is set here as well, because blocks are
    // delivered with it long before the stop measures it anew.
    data.endTime = 0;
    data.cpuPerformanceCoreCount = Int16(GetLogicalProcessorCount());
    data.cpuVirtualCoreCount = Int16(GetExtraLogicalCount());
    data.cpuEfficiencyCoreCount = Int16(GetEfficiencyCoreCount());
    data.cpuThreads = Int16(GetWorkerThreadCount());
    data.timerFrequency = TimerFrequency();
}

// A new session with an empty data of its own.
Result<ThreadProfilingSessionRef> MakeSession(Bool counting)
{
    ThreadProfilingSessionRef session = ThreadProfilingSessionRef::Create();
    if (!session)
        return OutOfMemory(__LINE__);
    // If this allocation fails, the session is freed with null data and recorded still false, so
    // its stop returns at once.
    void* memory = HookAlloc(Int(sizeof(QueueProfileData)), false, nullptr);
    if (!memory)
        return OutOfMemory(__LINE__);
    session.Get()->data = new (memory) QueueProfileData();
    session.Get()->ownsData = true;
    session.Get()->counting = counting;
    session.Get()->recorded = true;
    return session;
}

void FreeData(QueueProfileData* data)
{
    if (!data)
        return;
    // The data was made by placement new in memory from HookAlloc, so it is destroyed and freed in
    // two steps.
    data->~QueueProfileData();
    HookFree(data);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// The session
// ---------------------------------------------------------------------------------------------------------

void ThreadProfilingSessionImpl::Free(ThreadProfilingSessionImpl* self)
{
    if (!self)
        return;
    StopSession(self);
    Marker marker;
    while (self->markers.Pop(marker))
    {
    }
    ArraySet set;
    while (self->reuse.Pop(set))
        set.Reset();
    // Both queues were emptied just above, so a count other than 0 means another thread is still
    // using a session that is being freed.
    if (self->markers.GetCount() != 0 || self->reuse.GetCount() != 0)
        ZELVO_STOP("Assertion failed: Queue is not empty");
    if (self->ownsData)
        FreeData(self->data);
    ReleaseRecords(self->records);
    self->~ThreadProfilingSessionImpl();
    HookFree(self);
}

// Returns a session with a count of 0, or null without memory. Whoever takes it must set the first
// reference, as Adopt and NewSessionInstance do.
ThreadProfilingSessionImpl* ThreadProfilingSessionImpl::Alloc(const SourceLocation& location)
{
    void* block = HookAlloc(Int(sizeof(ThreadProfilingSessionImpl)), false, &location);
    if (!block)
        return nullptr;
    SetReferenceCountWord(block, 0);
    return new (block) ThreadProfilingSessionImpl();
}

// While recording, the data is returned as it stands. After the stop, the first call also interns
// the scope names and expands the events; later calls find the flag set and return directly.
QueueProfileData* ThreadProfilingSessionImpl::GetData(ThreadProfilingSessionImpl* self)
{
    QueueProfileData* data = self ? self->data : nullptr;
    if (!data || data->endTime == 0)
        return data;
    std::atomic_ref<UInt64> flags(data->flags);
    UInt64 seen = flags.load(std::memory_order_acquire);
    if (seen & QueueProfileData::FLAG_EXPANDED)
        return data;
    // The flag is claimed before the work starts, so of several callers one does it. Expanding
    // rewrites the event arrays in place and must not be applied twice.
    if (!flags.compare_exchange_strong(seen, seen | QueueProfileData::FLAG_EXPANDED, std::memory_order_acq_rel))
        return data;
    InternScopeNames(*data);
    ThreadProfileEventList output, pending;
    for (ThreadProfileData& thread : data->thread)
    {
        // DrainThread changes the same array under this lock, so the expansion holds it too.
        thread.collectionLock.Lock();
        Result<void> expanded = ExpandThreadEvents(thread.event, 0, thread.event.GetCount(), output, pending);
        thread.collectionLock.Unlock();
        if (!expanded)
        {
            // The remaining threads stay unexpanded.
            const Char* message = GetErrorMessage(expanded.GetError());
            OutputText(OUTPUT::CRITICAL, message ? message : "Expanding the profile events failed", __LINE__, __FILE__);
            break;
        }
    }
    return data;
}

// With owns set, Free will destroy data and return it through HookFree, so it must have been
// allocated by HookAlloc. Without it the caller keeps data alive for as long as the session uses
// it.
void ThreadProfilingSessionImpl::SetData(ThreadProfilingSessionImpl* self, QueueProfileData* data, Bool owns)
{
    if (!self)
        return;
    self->data = data;
    self->ownsData = owns;
}

// Returns the present time and stores nothing in the session. A block's real start is where the
// one before it ended.
UInt64 ThreadProfilingSessionImpl::GetBlockStartMarker(ThreadProfilingSessionImpl*)
{
    (void)GetCurrentCoreThread();
    return ReadTimestampCounter();
}

// Asks the sampler to close a block at the present time. The block is delivered by a later pass,
// not by this call.
void ThreadProfilingSessionImpl::SetBlockEndMarker(ThreadProfilingSessionImpl* self, UInt64 value)
{
    (void)GetCurrentCoreThread();
    Marker marker{value, ReadTimestampCounter()};
    // With 128 waiting the marker is dropped.
    if (self)
        (void)self->markers.Push(marker);
}

// On success the arrays move out of the block, which the caller must then treat as empty.
void ThreadProfilingSessionImpl::ReuseMemory(ThreadProfilingSessionImpl* self, ThreadProfileBlock& block)
{
    if (!self || block.events.GetCount() == 0)
        return;
    // With 8 sets waiting the block keeps its arrays.
    (void)self->reuse.Push(block.events);
}

ThreadProfilingSessionRef ThreadProfilingSessionRef::Create(const SourceLocation& location)
{
    return Adopt(ThreadProfilingSessionInterface::Alloc(location));
}

// Sets the count to exactly one instead of adding to it, so it is meant for a session fresh from
// Alloc. Used on a shared session it would wipe out the other holders' references. Null gives an
// empty reference.
ThreadProfilingSessionRef ThreadProfilingSessionRef::Adopt(ThreadProfilingSessionImpl* session)
{
    ThreadProfilingSessionRef result;
    if (session)
    {
        SetReferenceCountWord(session, REFERENCE_ONE);
        result.PrivateAdopt(session);
    }
    return result;
}

ThreadProfilingSessionRef ThreadProfilingSessionRef::Share(ThreadProfilingSessionImpl* session)
{
    ThreadProfilingSessionRef result;
    result.PrivateShare(session);
    return result;
}

// ---------------------------------------------------------------------------------------------------------
// The services
// ---------------------------------------------------------------------------------------------------------

Float64 GetThreadProfilingInterval(UInt32 flags)
{
    if (flags & THREADPROFILING_FLAG_INTERVAL_1MS)
        return 0.001;
    if (flags & THREADPROFILING_FLAG_INTERVAL_4MS)
        return 0.004;
    if (flags & THREADPROFILING_FLAG_INTERVAL_50MS)
        return 0.05;
    return 0.016;
}

// Both lists are checked before anything is changed. Then the session is made, its callbacks and
// header are set, the active count is raised, the threads are selected, and the sampler starts
// last, when all that it reads is in place.
Result<ThreadProfilingSessionRef>
ThreadProfilingServicesImpl::StartProfiling(Block<void* const> threads, Block<CoreJobQueue* const> queues, UInt32 flags,
                                            ThreadProfileBlockCallback&& blockCallback,
                                            ThreadProfileStopCallback&& stopCallback)
{
    if (!IsValidList(threads.GetFirst(), threads.GetCount()))
        return IllegalArgumentCondition(ZELVO_SOURCE_LOCATION, "threads is a valid list");
    if (!IsValidList(queues.GetFirst(), queues.GetCount()))
        return IllegalArgumentCondition(ZELVO_SOURCE_LOCATION, "queues is a valid list");
    (void)GetCurrentCoreThread();
    Bool counting = (flags & THREADPROFILING_FLAG_COUNTING) != 0;
    Result<ThreadProfilingSessionRef> made = MakeSession(counting);
    if (!made)
        return made;
    ThreadProfilingSessionRef session = std::move(made).GetValue();
    ThreadProfilingSessionImpl* self = session.Get();
    self->blockCallback = std::move(blockCallback);
    self->stopCallback = std::move(stopCallback);
    FillHeader(*self->data);
    g_activeLock.Lock();
    // Takes the count from before the raise, so n is 0 for the first active session. The
    // suppression below depends on that.
    Int64 n = g_activeSessions++;
    g_activeLock.Unlock();
    Selection selection{self, *self->data, counting, LoggingCoreJobs() && n == 0 && !counting};
    // From here on a failure frees the session, whose stop undoes the count and the counters; the caller's stop
    // callback is not called for a session it never got.
    auto fail = [self](Error error)
    {
        self->stopCallback = ThreadProfileStopCallback();
        return error;
    };
    if (Result<void> selected = SelectThreads(selection, threads, queues); !selected)
        return fail(selected.GetError());
    Result<JobRef> sampler = MakeSampler(self, GetThreadProfilingInterval(flags));
    if (!sampler)
        return fail(sampler.GetError());
    JobRef job = std::move(sampler).GetValue();
    // If the start fails, the session's sampler stays empty, so the stop made by fail does not
    // wait for a job that never ran.
    if (!ThreadServicesInterface::Start(JobInterfacePart::FromBlock(job.Get()), THREADPRIORITY_ABOVE_NORMAL))
        return fail(OutOfMemory(__LINE__));
    self->sampler = std::move(job);
    return session;
}

// May be called again for a stopped session; StopSession returns early then and the result is
// still OK.
Result<void> ThreadProfilingServicesImpl::StopProfiling(ThreadProfilingSessionImpl* session)
{
    if (!session)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    StopSession(session);
    return OK;
}

Result<void> ThreadProfilingServicesImpl::StopAndSave(ThreadProfilingSessionImpl* session, const Url& url, UInt32 flags)
{
    if (Result<void> stopped = StopProfiling(session); !stopped)
        return stopped;
    // Saving follows the stop, so the end time is set and the rings are drained when the data is
    // written.
    return ThreadProfilingWithScopesInterface::SaveProfilingData(session, url, flags);
}

// Takes one snapshot of the events already in the rings, without a sampler or an active-session
// count. Unlike StartProfiling it does not wait for a thread list held by another: that error goes
// straight to the caller.
Result<ThreadProfilingSessionRef> ThreadProfilingServicesImpl::CollectAll()
{
    Collected collected;
    if (Result<void> result = CollectThreadsForProfiling(collected.queues, collected.threads); !result)
        return result.GetError();
    Result<ThreadProfilingSessionRef> made = MakeSession(true);
    if (!made)
        return made;
    ThreadProfilingSessionRef session = std::move(made).GetValue();
    ThreadProfilingSessionImpl* self = session.Get();
    // Set before any step that can fail, so freeing a half-built session leaves the active count
    // and the thread counters alone.
    self->collected = true;
    QueueProfileData& data = *self->data;
    FillHeader(data);
    // The workers' counters are raised and stay raised; the other threads' are left alone.
    Selection workers{self, data, true, false};
    for (CoreJobQueue* queue : collected.queues)
    {
        if (Result<void> added = workers.AddWorkers(queue); !added)
            return added.GetError();
    }
    Selection others{self, data, false, false};
    for (CoreThread* record : collected.threads)
    {
        JobInterfacePart* job = record->currentJob.load(std::memory_order_acquire);
        Char name[ThreadProfileData::NAME_SIZE];
        sprintf_safe(name, Int(sizeof(name)), "%s", JobName(job));
        if (Result<void> added = others.Add(record, record->queue, -1, name); !added)
            return added.GetError();
    }
    // The span runs from the earliest first event to the latest last event of the threads. First
    // events at 300 and 120 with last events at 900 and 700 give 120 to 900. Threads without
    // events take no part.
    UInt64 first = std::numeric_limits<UInt64>::max(), last = 0;
    for (ThreadProfileData& thread : data.thread)
    {
        (void)DrainThread(thread);
        if (thread.event.GetCount() == 0)
            continue;
        first = std::min(first, thread.event[0]._time);
        last = std::max(last, thread.event[thread.event.GetCount() - 1]._time);
    }
    data.startTime = first;
    data.endTime = last;
    data.timerFrequency = TimerFrequency();
    return session;
}

// Writes one event into the calling thread's ring, stamped with the current time and job. It
// returns parameterPtr unchanged, so a call can stand where that value is used.
UInt64 ThreadProfilingServicesImpl::LogEvent(UInt16 code, UInt16 parameter16, UInt32 parameter32, UInt64 parameterPtr)
{
    CoreThread* record = GetCurrentCoreThread();
    ThreadProfileEvent event{ReadTimestampCounter(), code, parameter16, parameter32, parameterPtr, 0, 0, 0};
    SetProfileEventJob(record, event);
    (void)record->context.ring.Push(event);
    return parameterPtr;
}

CoreThread* ThreadProfilingServicesImpl::GetOrCreateCurrentCoreThread()
{
    return GetCurrentCoreThread();
}

// Raises the counter of every collected worker and other thread by 1. This is the raise that a
// lone session without counting takes back for its own threads while it runs.
Result<void> ThreadProfilingServicesImpl::EnableJobSystemProfiling()
{
    SetLoggingCoreJobs(true);
    Collected collected;
    if (Result<void> result = CollectWaiting(collected); !result)
        return result;
    for (CoreJobQueue* queue : collected.queues)
    {
        for (Int32 i = 0; i < queue->threadCount; ++i)
            AdjustCounter(queue->threads[i], 1);
    }
    for (CoreThread* record : collected.threads)
        AdjustCounter(record, 1);
    return OK;
}

Int64 PrivateGetActiveProfilingSessionCount()
{
    g_activeLock.Lock();
    Int64 count = g_activeSessions;
    g_activeLock.Unlock();
    return count;
}

// Drains a single thread on demand. A result of 0 can mean that nothing was lost or that the
// collection lock was busy.
Int64 PrivateDrainProfiledThread(ThreadProfileData& thread)
{
    return DrainThread(thread);
}

Int PrivateGetWaitingMarkerCount(const ThreadProfilingSessionImpl* session)
{
    return session ? session->markers.GetCount() : 0;
}

Int PrivateGetWaitingReuseCount(const ThreadProfilingSessionImpl* session)
{
    return session ? session->reuse.GetCount() : 0;
}

// In seconds; 0 stands for a null session.
Float64 PrivateGetSamplerInterval(const ThreadProfilingSessionImpl* session)
{
    return session ? session->interval.load(std::memory_order_relaxed) : 0;
}

Int64 PrivateGetSamplerPasses(const ThreadProfilingSessionImpl* session)
{
    return session ? session->passes.load(std::memory_order_acquire) : 0;
}

// ---------------------------------------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------------------------------------

ZELVO_STATIC_INTERFACE_DEFINE_BOUND(ThreadProfilingSessionInterface, "net.zelvo.interface.threadprofilingsession",
                                    ZELVO_THREADPROFILINGSESSION_METHODS, ThreadProfilingSessionImpl);
ZELVO_STATIC_INTERFACE_DEFINE_BOUND(ThreadProfilingServicesInterface, "net.zelvo.interface.threadprofilingservices",
                                    ZELVO_THREADPROFILINGSERVICES_METHODS, ThreadProfilingServicesImpl);

#define ZELVO_DETAIL_FILL_SESSION_SLOT(NAME, FLAGS, TEXT, ...) table.NAME = &ThreadProfilingSessionImpl::NAME;
void FillThreadProfilingSessionMethodTable(ThreadProfilingSessionInterface::MTable& table)
{
    ZELVO_THREADPROFILINGSESSION_METHODS(ZELVO_DETAIL_FILL_SESSION_SLOT)
}
#undef ZELVO_DETAIL_FILL_SESSION_SLOT

// The list of methods drives the table, so a slot cannot be left out by hand: a listed method
// without a member in ThreadProfilingServicesImpl stops the build.
#define ZELVO_DETAIL_FILL_SERVICES_SLOT(NAME, FLAGS, TEXT, ...) table.NAME = &ThreadProfilingServicesImpl::NAME;
void FillThreadProfilingServicesMethodTable(ThreadProfilingServicesInterface::MTable& table)
{
    ZELVO_THREADPROFILINGSERVICES_METHODS(ZELVO_DETAIL_FILL_SERVICES_SLOT)
}
#undef ZELVO_DETAIL_FILL_SERVICES_SLOT

// The data type of the session references: a handle type whose values are counted sessions.
namespace
{

// Also serves as the sign that the type record has been completed; IsFilled compares with this
// very value.
constexpr VALUEKIND SESSION_VALUEKIND =
    VALUEKIND::NONVIRTUAL_INTERFACE | VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ABSTRACT;

// Gives the static record a recognizable id until MakeSessionType fills it in. It is constexpr so
// that the storage below can be initialized at compile time.
constexpr DataTypeImpl UninitializedRecord()
{
    DataTypeImpl record{};
    record._id = Id::FromLiteral("uninitialized");
    return record;
}

// Initialized before any dynamic initializer runs, so its address can be handed out at any time,
// even while the record is still unfilled.
constinit StaticDataTypeStorage g_sessionType{
    {0, 0}, MarkedWithSourceName(UninitializedRecord()), "zelvo::ThreadProfilingSessionRef", &g_kernelModule};

ThreadProfilingSessionImpl* SessionOf(const void* value)
{
    return static_cast<ThreadProfilingSessionImpl*>(const_cast<void*>(value));
}

void ReleaseSessionInstance(const DataTypeImpl*, const void* instance)
{
    // Only the release of the last reference frees the session. If it is still recording, Free
    // stops it and waits for the sampler on the releasing thread.
    if (instance && ReleaseReference(instance))
        ThreadProfilingSessionInterface::Free(SessionOf(instance));
}

String SessionToString(const DataTypeImpl*, const void* value, const FormatStatement*)
{
    return IdAtAddressToString(ThreadProfilingSessionInterface::_record._id, value);
}

// The new instance has no data and did not record, so stopping or freeing it touches no threads
// and no counters.
Result<void*> NewSessionInstance(const DataTypeImpl*)
{
    ThreadProfilingSessionImpl* session = ThreadProfilingSessionInterface::Alloc(ZELVO_SOURCE_LOCATION);
    if (!session)
        return OutOfMemory(__LINE__);
    // An instance carries one reference, its maker's.
    SetReferenceCountWord(session, REFERENCE_ONE);
    return static_cast<void*>(session);
}

Bool IsFilled(const DataTypeImpl& record)
{
    return record._valueKind == SESSION_VALUEKIND;
}

// The entries are matched by position. Release, text and creation are the session's own;
// comparing, hashing and describing use the shared functions for handles without them.
constexpr HandleTypeOperations SESSION_TYPE_OPERATIONS{&ReleaseSessionInstance,    &SessionToString,
                                                       &UndefinedHandleIsEqual,    &UndefinedHandleCompare,
                                                       &UndefinedHandleHashCode,   &UndefinedHandleUniqueHashCode,
                                                       &UndefinedHandleDescribeIO, &NewSessionInstance};

// The untyped pointer is the _staticDataType set at registration, the record inside g_sessionType,
// which is filled in place.
Result<void> MakeSessionType(void* staticDataType, const EntityBase& declaration, UInt64 first, UInt64 second)
{
    return MakeHandleDataType(*static_cast<DataTypeImpl*>(staticDataType), declaration, first, second,
                              SESSION_VALUEKIND, SESSION_TYPE_OPERATIONS);
}

// Run at binary exit through g_destructSessionType, since the static storage holds the record
// without an owner that would destroy it.
void DestructSessionType()
{
    DataTypeImpl::DestructStatic(g_sessionType.Get());
}

// There is no shared state to set up or take down for sessions, so this and StopSessions only fill
// their slots in the definition.
Result<void> StartSessions(ImplementationDefinition&)
{
    return OK;
}

void StopSessions(ImplementationDefinition&) {}

// The unit's initialization: the data type, when its maker could not enter it yet.
Result<void> InitThreadProfilingServicesUnit()
{
    // A record that MakeSessionType has not completed still has its placeholder id and is not
    // entered. That is not an error for the unit's start.
    if (!IsFilled(g_sessionType.Get()))
        return OK;
    return PrivateRegisterDataTypeOnce(g_sessionType.Get(), false);
}

} // namespace

// The address is constant for the whole run, but the record behind it is complete only after
// MakeSessionType has run.
const DataTypeImpl* ThreadProfilingSessionType()
{
    return &g_sessionType.Get();
}

constinit ImplementationDefinition g_threadProfilingSessionImplementation{};

// The registry the data type is entered into; the use of it lets the registry's unit start first.
ZELVO_DECLARATION_REGISTER(g_sessionDataTypeRegistry, REGISTRY, "net.zelvo.registry.datatypes");

// Sets the definition field by field, because sessions also need a data type maker and the storage
// it fills. The services' registration below has neither and uses the plain macro.
ZELVO_DETAIL_STATIC_INIT(
    InitEntityDefinitionFor(g_threadProfilingSessionImplementation, ThreadProfilingSessionInterface::_record,
                            ::zelvoFileRegistration.unit, __FILE__, 0);
    g_threadProfilingSessionImplementation._implementationName = "ThreadProfilingSessionImpl";
    g_threadProfilingSessionImplementation._filler =
        &detail::FillMethodTable<ThreadProfilingSessionInterface, &FillThreadProfilingSessionMethodTable>;
    g_threadProfilingSessionImplementation._init = &StartSessions;
    g_threadProfilingSessionImplementation._stop = &StopSessions;
    g_threadProfilingSessionImplementation._makeDataType = &MakeSessionType;
    g_threadProfilingSessionImplementation._staticDataType = &g_sessionType.Get())
static AtBinaryExit g_destructSessionType{&DestructSessionType};
ZELVO_IMPLEMENTATION_REGISTER(g_threadProfilingServicesImplementation, ThreadProfilingServicesInterface,
                              FillThreadProfilingServicesMethodTable, 0);
ZELVO_DETAIL_STATIC_INIT(g_threadProfilingServicesImplementation._implementationName = "ThreadProfilingServicesImpl")

} // namespace zelvo

// Names the data type registry as a dependency, since the unit's initialization may enter the
// session type into it.
ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, &zelvo::InitThreadProfilingServicesUnit, nullptr,
                      {zelvo::g_sessionDataTypeRegistry, "zelvo/registrybase.h"})
