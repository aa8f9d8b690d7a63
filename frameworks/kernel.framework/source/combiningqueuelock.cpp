// The combining queue lock: queueing, executing the queue, closing a batch and handing it over.
#include "zelvo/combiningqueuelock.h"

#include "zelvo/output.h"
#include "zelvo/spinlock.h"

namespace zelvo
{

namespace
{

using Request = CombiningQueueRequest;
using Lock = CombiningQueueLock;

constinit thread_local UInt64 t_executionSerial = 0;

// A waiting thread looks at the hand-over word (on the lock's busy line) only once it has waited this many
// spins: a closed batch normally goes to the next enqueuer at once, and the look is there so that one left
// behind still runs.
constexpr UInt32 TAKE_OVER_AFTER_SPINS = 4096;

inline Request* AsRequest(UIntPtr word)
{
    return reinterpret_cast<Request*>(word);
}

inline UIntPtr AsWord(Request* request)
{
    return reinterpret_cast<UIntPtr>(request);
}

// Requests are 64-byte aligned, so every word above the special values names one.
inline Bool IsRequestWord(UIntPtr word)
{
    return word > Lock::LINK_BATCH_END;
}

// The checks before a request is touched at all. The link word is read only once the address is known to
// be a well-formed request address.
Bool Admit(Lock* lock, Request* request)
{
    if (!lock || !request)
    {
        OutputAssertionFailed("lock != nullptr && request != nullptr", __LINE__, __FILE__);
        return false;
    }
    if (AsWord(request) & UIntPtr(alignof(Request) - 1))
    {
        OutputAssertionFailed("request is 64-byte aligned", __LINE__, __FILE__);
        return false;
    }
    if (!request->invoke)
    {
        OutputAssertionFailed("request->invoke != nullptr", __LINE__, __FILE__);
        return false;
    }
    // A request still in a queue would be linked twice and cut the queue behind it.
    if (request->link.load(std::memory_order_acquire) != Lock::LINK_RAN)
    {
        OutputAssertionFailed("request->link == 0 (a queued request is reused only after it ran)", __LINE__, __FILE__);
        return false;
    }
    return true;
}

// A request that took the tail after current links itself a moment later; waits for that.
UIntPtr WaitForSuccessor(Request* current)
{
    SpinWaitRecord wait{0, SPIN_FIRST_STEP, &current->link};
    for (;;)
    {
        UIntPtr link = current->link.load(std::memory_order_acquire);
        if (link != Lock::LINK_WAITING)
            return link;
        PrivateSpinBackoff(&wait);
    }
}

// Closes the batch after current (which has run; next is its successor, not run): later requests start a new
// queue whose first enqueuer takes the rest of this one over through the hand-over word.
void CloseBatch(Lock* lock, Request* current, Request* next)
{
    UIntPtr oldTail = lock->tail.exchange(Lock::TAIL_CLOSED, std::memory_order_acq_rel);
    // Nobody links behind the old tail any more (the next enqueuer found 2), so its link word stays 1 until
    // this mark; it tells the one who runs the rest where the closed batch ends.
    AsRequest(oldTail)->link.store(Lock::LINK_BATCH_END, std::memory_order_release);
    lock->handOver.store(AsWord(next), std::memory_order_release);
    current->link.store(Lock::LINK_RAN, std::memory_order_release);
}

// Runs the queue from first on the calling thread.
// - own: the caller's request (ownRan tells when it has run; a batch is closed only after that).
// - inClosedBatch: first belongs to a closed batch, which ends at the request whose link word is 2.
// - afterBatch: where to go on after the closed batch (the caller's own request, the head of the new
//   queue); null when the caller only took over a closed batch and leaves once it ran.
void Execute(Lock* lock, Request* first, Request* own, Bool inClosedBatch, Request* afterBatch)
{
    ++t_executionSerial;
    Int count = 0;
    Bool ownRan = false;
    Request* current = first;
    for (;;)
    {
        // The successor's line is on its way while current runs.
        UIntPtr early = current->link.load(std::memory_order_relaxed);
        if (IsRequestWord(early))
            __builtin_prefetch(AsRequest(early), 1);
        current->invoke(current->context);
        ++count;
        ownRan = ownRan || current == own;
        UIntPtr link = current->link.load(std::memory_order_acquire);
        if (link == Lock::LINK_WAITING)
        {
            // Inside a closed batch the tail never names current, so only the open queue can end here.
            if (!inClosedBatch)
            {
                UIntPtr expected = AsWord(current);
                if (lock->tail.compare_exchange_strong(expected, Lock::TAIL_IDLE, std::memory_order_acq_rel,
                                                       std::memory_order_relaxed))
                {
                    current->link.store(Lock::LINK_RAN, std::memory_order_release);
                    return;
                }
            }
            link = WaitForSuccessor(current);
        }
        if (link == Lock::LINK_BATCH_END)
        {
            inClosedBatch = false;
            if (afterBatch)
            {
                current->link.store(Lock::LINK_RAN, std::memory_order_release);
                current = afterBatch;
                afterBatch = nullptr;
                continue;
            }
            // A taken-over batch is done. Still closed and nobody came: the lock is idle. Otherwise the next
            // enqueuer waits for the hand-over and starts with its own request. The lock is left before the
            // last request is marked as run, since its owner may end the lock once it sees that.
            UIntPtr expected = Lock::TAIL_CLOSED;
            if (!lock->tail.compare_exchange_strong(expected, Lock::TAIL_IDLE, std::memory_order_acq_rel,
                                                    std::memory_order_relaxed))
                lock->handOver.store(Lock::HANDOVER_OWN, std::memory_order_release);
            current->link.store(Lock::LINK_RAN, std::memory_order_release);
            return;
        }
        Request* next = AsRequest(link);
        if (count >= Lock::BATCH_REQUESTS && ownRan && !inClosedBatch)
        {
            CloseBatch(lock, current, next);
            return;
        }
        current->link.store(Lock::LINK_RAN, std::memory_order_release);
        current = next;
    }
}

// The next enqueuer after a closed batch: waits for the hand-over, then executes.
void TakeHandOver(Lock* lock, Request* own)
{
    SpinWaitRecord wait{0, SPIN_FIRST_STEP, &lock->handOver};
    for (;;)
    {
        UIntPtr token = lock->handOver.load(std::memory_order_acquire);
        if (token != Lock::HANDOVER_NONE &&
            lock->handOver.compare_exchange_weak(token, Lock::HANDOVER_NONE, std::memory_order_acquire,
                                                 std::memory_order_relaxed))
        {
            if (token == Lock::HANDOVER_OWN)
                Execute(lock, own, own, false, nullptr);
            else
                Execute(lock, AsRequest(token), own, true, own);
            return;
        }
        PrivateSpinBackoff(&wait);
    }
}

// Queues the request; answers the previous tail.
UIntPtr Push(Lock* lock, Request* request)
{
    request->link.store(Lock::LINK_WAITING, std::memory_order_relaxed);
    // Release: whoever reaches the request through the tail or a link sees invoke and context.
    UIntPtr previous = lock->tail.exchange(AsWord(request), std::memory_order_acq_rel);
    if (IsRequestWord(previous))
        AsRequest(previous)->link.store(AsWord(request), std::memory_order_release);
    return previous;
}

} // namespace

Bool CombiningQueueLock::EnqueueAndWait(CombiningQueueLock* lock, CombiningQueueRequest* request)
{
    if (!Admit(lock, request))
        return false;
    UIntPtr previous = Push(lock, request);
    if (previous == TAIL_IDLE)
    {
        Execute(lock, request, request, false, nullptr);
        return true;
    }
    if (previous == TAIL_CLOSED)
    {
        TakeHandOver(lock, request);
        return true;
    }
    SpinWaitRecord wait{0, SPIN_FIRST_STEP, &request->link};
    for (;;)
    {
        if (request->link.load(std::memory_order_acquire) == LINK_RAN)
            return true;
        // A closed batch that waits for its next executor: run it rather than wait for someone to queue.
        if (wait.count >= TAKE_OVER_AFTER_SPINS)
        {
            UIntPtr token = lock->handOver.load(std::memory_order_relaxed);
            if (IsRequestWord(token) && lock->handOver.compare_exchange_strong(
                                            token, HANDOVER_NONE, std::memory_order_acquire, std::memory_order_relaxed))
            {
                Execute(lock, AsRequest(token), request, true, nullptr);
                continue;
            }
        }
        PrivateSpinBackoff(&wait);
    }
}

Bool CombiningQueueLock::Enqueue(CombiningQueueLock* lock, CombiningQueueRequest* request)
{
    if (!Admit(lock, request))
        return false;
    UIntPtr previous = Push(lock, request);
    if (previous == TAIL_IDLE)
        Execute(lock, request, request, false, nullptr);
    else if (previous == TAIL_CLOSED)
        TakeHandOver(lock, request);
    return true;
}

Bool CombiningQueueLock::PrivateRunClosedBatch(CombiningQueueLock* lock)
{
    if (!lock)
        return false;
    UIntPtr token = lock->handOver.load(std::memory_order_relaxed);
    if (!IsRequestWord(token) || !lock->handOver.compare_exchange_strong(
                                     token, HANDOVER_NONE, std::memory_order_acquire, std::memory_order_relaxed))
        return false;
    Execute(lock, AsRequest(token), nullptr, true, nullptr);
    return true;
}

UInt64 CombiningQueueLock::PrivateExecutionSerial()
{
    return t_executionSerial;
}

} // namespace zelvo
