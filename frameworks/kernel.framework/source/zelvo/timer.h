// Timer objects: a job run after a delay, then periodically or once, on a job queue of the caller's choice, with
// three observables that report the start, the end and ticks that found the job unable to keep up. They are
// reached through the static interface net.zelvo.interface.timer; a zelvo::TimerRef is a counted reference to one.
//
// Two mechanisms drive them: core timers (coretimer.h), whose tick enqueues the job on its queue, and, for timers
// on the main thread queue, the run loop's own timers (RunLoopHooks::addTimer), whose tick runs on the main thread
// and calls the job directly. A run loop without timers of its own makes the timer fall back to a core timer that
// enqueues the job on the main thread queue.
//
// While armed, a timer holds itself (its current record keeps a reference to the object), so it goes on firing
// after its users dropped every TimerRef; only stopping it lets go.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/atomicref.h"
#include "zelvo/datadictionary.h"
#include "zelvo/jobqueue.h"
#include "zelvo/refcount.h"
#include "zelvo/registration.h"
#include "zelvo/result.h"
#include "zelvo/timevalue.h"

namespace zelvo
{

struct JobInterfacePart;
struct TimerData;

// The timer object: three observable slots filled on first ask with creation allowed (bit 0 of each is its
// lock), the owner handed to those observables (an observer object; null when its class is not available), and
// the record of the current start (a counted TimerData, bit 0 its lock; empty before the first start). A counted
// block.
struct TimerImpl;

// The argument of "ObservableTimerOverload": the time a tick measured and the threshold it was compared with;
// both 0 for a tick that found the job still enqueued or running.
struct TimerOverload
{
    TimeValue measured;
    TimeValue threshold;
};

#define ZELVO_TIMER_METHODS(METHOD)                                                                                    \
    METHOD(Free, 0, "", void(::zelvo::TimerImpl*))                                                                     \
    METHOD(Alloc, 0, "", ::zelvo::Result<::zelvo::TimerImpl*>())                                                       \
    METHOD(CancelAndWait, 0, "", void(::zelvo::TimerImpl*))                                                            \
    METHOD(Cancel, 0, "", void(::zelvo::TimerImpl*))                                                                   \
    METHOD(ObservableTimerStarted, 0, "", ::zelvo::ObservableRef(::zelvo::TimerImpl*, ::zelvo::Bool))                  \
    METHOD(ObservableTimerFinished, 0, "", ::zelvo::ObservableRef(::zelvo::TimerImpl*, ::zelvo::Bool))                 \
    METHOD(ObservableTimerOverload, 0, "", ::zelvo::ObservableRef(::zelvo::TimerImpl*, ::zelvo::Bool))                 \
    METHOD(PrivateDisableAllTimers, 0, "", void())                                                                     \
    METHOD(Start, 0, "",                                                                                               \
           ::zelvo::Result<void>(::zelvo::TimerImpl*, ::zelvo::TimeValue, ::zelvo::TimeValue, ::zelvo::TimeValue,      \
                                 ::zelvo::JobInterfacePart*, ::zelvo::JobQueueImpl*))

// "net.zelvo.interface.timer": bound from the start, like the job queues it drives.
ZELVO_STATIC_INTERFACE(TimerInterface, ZELVO_TIMER_METHODS);
using Timer = TimerInterface;

struct TimerImpl
{
    LockedRefSlot startedObservable{0};
    LockedRefSlot finishedObservable{0};
    LockedRefSlot overloadObservable{0};
    ObjectRef owner;
    LockedRefSlot data{0};

    // Releases one reference; the last one disconnects the observers of every observable, drops the current
    // record (which stops nothing: an armed timer holds a reference of its own) and frees the object.
    static void Free(TimerImpl* timer);
    // A new idle timer (one reference, the caller's) with a new owner; OutOfMemoryError.
    [[nodiscard]] static Result<TimerImpl*> Alloc();
    // Stops the timer and waits for a run of its job that is under way (not when called from that run); an armed
    // timer stopped notifies "ObservableTimerFinished". Nothing for an idle timer or null.
    static void CancelAndWait(TimerImpl* timer);
    // The same without waiting.
    static void Cancel(TimerImpl* timer);
    // The observable (a new reference), made now when create is true and there is none yet; null otherwise and
    // for a null timer. Notified without an argument after a successful start.
    [[nodiscard]] static ObservableRef ObservableTimerStarted(TimerImpl* timer, Bool create);
    // Notified without an argument when an armed timer stops.
    [[nodiscard]] static ObservableRef ObservableTimerFinished(TimerImpl* timer, Bool create);
    // Notified with a TimerOverload.
    [[nodiscard]] static ObservableRef ObservableTimerOverload(TimerImpl* timer, Bool create);
    // Refuses every later start ("Timers are disabled") and stops every core timer; used at shutdown.
    static void PrivateDisableAllTimers();
    // Arms the timer: job runs after delay seconds on queue, then every interval seconds (once for 0). queue is a
    // job queue object, JOBQUEUE_CURRENT or JOBQUEUE_NONE (the threadless queue: the job runs on the timer
    // thread). The job gets a job state of its own for the timer's use, so it takes no other observers.
    // IllegalStateError "Timer is already running." while armed; a NullptrError for a null timer or job; an
    // IllegalStateError "The job is still running." when the job's present state is enqueued or running;
    // OutOfMemoryError; the error of the arming (the timer is then cancelled and waited for). Otherwise the
    // result of the "ObservableTimerStarted" notification.
    [[nodiscard]] static Result<void> Start(TimerImpl* timer, TimeValue interval, TimeValue delay, TimeValue tolerance,
                                            JobInterfacePart* job, JobQueueImpl* queue);
};

// A counted reference to a timer object; null holds none.
struct TimerReferences
{
    static void AddReference(TimerImpl* timer) { ::zelvo::AddReference(timer); }
    static void Release(TimerImpl* timer) { TimerInterface::Free(timer); }
};

class TimerRef : public CountedRef<TimerImpl, TimerReferences>
{
public:
    using CountedRef::CountedRef;

    // A new timer; OutOfMemoryError.
    [[nodiscard]] static Result<TimerRef> Create()
    {
        Result<TimerImpl*> made = TimerInterface::Alloc();
        if (!made)
            return made.GetError();
        return Adopt(made.GetValue());
    }
    // Takes over one reference the caller holds.
    static TimerRef Adopt(TimerImpl* timer)
    {
        TimerRef ref;
        ref.PrivateAdopt(timer);
        return ref;
    }
    // Adds a reference of its own.
    static TimerRef Share(TimerImpl* timer)
    {
        TimerRef ref;
        ref.PrivateShare(timer);
        return ref;
    }
};

// Writes TimerImpl's functions into the slots of the table, in slot order.
void FillTimerMethodTable(TimerInterface::MTable& table);

inline constexpr const Char* TIMER_TYPE_NAME = "zelvo::TimerRef";
inline constexpr const Char* TIMER_IMPLEMENTATION_NAME = "TimerImpl";
extern constinit ImplementationDefinition g_timerImplementation;
// The data type of zelvo::TimerRef values, made when the object system starts; its id reads "uninitialized"
// before that.
const DataTypeImpl* TimerType();

// For tests: whether the timer's current record holds a reference to the timer object (it does while armed).
[[nodiscard]] Bool PrivateTimerDataHoldsTimer(TimerImpl* timer);
// For tests: the id the run loop answered for the current record (0 for none).
[[nodiscard]] UInt64 PrivateTimerRunLoopId(TimerImpl* timer);

} // namespace zelvo
