// The combining queue lock: critical sections are queued as requests on a lock-free list and run one after
// the other by whichever thread finds the lock idle, so that under contention the work moves to one thread
// instead of the protected data moving between processors.
//
// How it runs
// -----------
// The lock is two words {tail, hand-over}, both 0 when idle. Queueing a request exchanges the tail with it:
// - the tail was 0: the calling thread becomes the executing thread and runs the queue from its own request;
// - the tail was a request: the calling thread links itself behind it (writes itself into that request's link
//   word) and the executing thread will run it;
// - the tail was 2: the executing thread closed its batch (see below) and the calling thread is the next
//   executor; it waits for the hand-over word: 1 means "start with your own request", any other value is the
//   first request of the closed batch that has not run, which it runs up to the request whose link word is 2,
//   then continues with its own request.
// The executing thread runs invoke(context) of each request in queue order and writes 0 into each request's
// link word after it ran. When the last queued request ran and the tail still names it, the tail goes back
// to 0. After 32 requests, once its own request has run, the executing thread closes its batch: it exchanges
// the tail with 2, marks the old tail with 2 and publishes the first request that has not run in the
// hand-over word for the next executor, and leaves.
//
// A thread that has waited a while in EnqueueAndWait may also take a published hand-over (when it holds a
// request rather than 1) and run the closed batch itself; so a batch left behind runs even when nobody queues
// after it. Whoever runs a taken-over batch to its end resets the tail to 0 when it still reads 2, and
// otherwise publishes 1 for the next enqueuer.
// Requests queued with Enqueue alone in a closed batch run at the next Enqueue or EnqueueAndWait on the lock.
//
// Rules for the caller
// --------------------
// - A request is 64-byte aligned, has invoke set and its link word at 0 when it is queued; a request that
//   breaks one of these is refused with one "Assertion failed: " line and never touched.
// - A queued request stays valid, and its invoke and context unchanged, until its link word is 0. It may be
//   queued again only after that: queueing a request whose link word is not 0 (reusing an Enqueue request
//   before it ran) is refused with an "Assertion failed: " line.
// - invoke runs on whatever thread executes, with no lock of the caller held; it must not queue on the same
//   lock (it would wait for itself).
// - The lock record outlives every request queued on it.
#pragma once

#include <atomic>

#include "zelvo/apibase.h"

namespace zelvo
{

// One queued critical section.
struct alignas(64) CombiningQueueRequest
{
    // 0 has run (or never queued); 1 queued without successor; 2 ends a closed batch; else the successor.
    std::atomic<UIntPtr> link{0};
    void (*invoke)(void* context) = nullptr;
    void* context = nullptr;

    // True once the request has run (its link word is 0); what the caller of Enqueue waits for.
    Bool HasRun() const { return link.load(std::memory_order_acquire) == 0; }
};
static_assert(sizeof(CombiningQueueRequest) == 64, "a request fills one cache line");

struct CombiningQueueLock
{
    // The requests one executing thread runs before it closes its batch.
    static constexpr Int BATCH_REQUESTS = 32;

    // Values of a request's link word.
    static constexpr UIntPtr LINK_RAN = 0;
    static constexpr UIntPtr LINK_WAITING = 1;
    static constexpr UIntPtr LINK_BATCH_END = 2;
    // Values of the tail besides a request.
    static constexpr UIntPtr TAIL_IDLE = 0;
    static constexpr UIntPtr TAIL_CLOSED = 2;
    // Values of the hand-over word besides a request.
    static constexpr UIntPtr HANDOVER_NONE = 0;
    static constexpr UIntPtr HANDOVER_OWN = 1;

    std::atomic<UIntPtr> tail{TAIL_IDLE};
    std::atomic<UIntPtr> handOver{HANDOVER_NONE};

    // Queues the request and returns once it has run: either the calling thread executes the queue (its own
    // request included) or it spins with PrivateSpinBackoff until another thread has run it. False, with an
    // assertion line, when the request or the lock is refused (see the rules above); it did not run then.
    [[nodiscard]] static Bool EnqueueAndWait(CombiningQueueLock* lock, CombiningQueueRequest* request);
    // Queues the request. While another thread executes, returns at once: the request runs later on that
    // thread (HasRun tells when). Otherwise the calling thread executes the queue as EnqueueAndWait does
    // (also when it is the next executor after a closed batch). False when refused, as EnqueueAndWait.
    [[nodiscard]] static Bool Enqueue(CombiningQueueLock* lock, CombiningQueueRequest* request);

    // Takes a published hand-over of a closed batch, if there is one, and runs that batch on the calling
    // thread, as a long wait in EnqueueAndWait does. For a thread that must see an Enqueue request of its own
    // run (it is about to free the request) when nobody may queue on the lock again. True when it ran a batch.
    static Bool PrivateRunClosedBatch(CombiningQueueLock* lock);

    // A number that grows each time the calling thread starts executing a queue: read from inside invoke,
    // it tells which requests one executing thread ran in a row (instrumentation and tests).
    static UInt64 PrivateExecutionSerial();

    // Both words 0: no request queued, no thread executing.
    Bool IsIdle() const
    {
        return tail.load(std::memory_order_acquire) == TAIL_IDLE &&
               handOver.load(std::memory_order_acquire) == HANDOVER_NONE;
    }
};
static_assert(sizeof(CombiningQueueLock) == 16, "a lock record is two 64-bit words");

} // namespace zelvo
