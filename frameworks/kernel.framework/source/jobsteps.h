// Steps the worker loop, job execution and distribution share across their units: events of a thread's context,
// and the job and parking operations they call.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/corejob.h"
#include "zelvo/corethread.h"

namespace zelvo
{

// An event of the given kind for job in the context's ring (when it profiles).
void LogContextEvent(CoreThreadContext* context, UInt16 kind, JobInterfacePart* job, UInt16 parameter16 = 0,
                     UInt32 parameter32 = 0, const void* pointer = nullptr);
// Publishes the thread's tracker in its steal slot (waiting while a thief holds the slot's lock).
void PublishStealSlot(CoreThread* record);

// The job's work function as a run would call it (for events); null for none.
[[nodiscard]] const void* JobStepFunctionOf(JobInterfacePart* job);
// The job's option bits (GetInfo kind 1).
[[nodiscard]] UInt32 JobStepOptions(JobInterfacePart* job);
// Finishes a job that never runs (cancelled, its result the cancellation), dropping the queue's reference.
void JobStepFinishUnrun(JobInterfacePart* job);
// Parking: whether the job was parked in the tracker instead of taken; a parked job due to resume; one parked
// job of victim that thief may run (thief null: any).
[[nodiscard]] Bool JobStepParkCheck(CoreThreadContext* context, JobInterfacePart* job);
[[nodiscard]] Bool JobStepResumeParked(ParkedJobTracker* tracker, XpxcQueue<JobInterfacePart*, 16>* overflow,
                                       const void* exclusiveResource, JobInterfacePart** job);
[[nodiscard]] JobInterfacePart* JobStepTakeParkedFor(ParkedJobTracker* victim, ParkedJobTracker* thief);
// Parks a job the caller knows must wait (the balancer's own steal); worker index for the event.
void JobStepPark(CoreThreadContext* context, JobInterfacePart* job, Int16 workerIndex);
// Whether the job must not run on thread now: its key is that of an open wait context, or the thread's
// exclusive resource is set and is not the job's.
[[nodiscard]] Bool JobStepMustPark(CoreThread* thread, JobInterfacePart* job);

// How a waiting thread got itself woken by a finished list.
enum class WaiterRegistration
{
    FINISHED, // the awaited end came meanwhile
    SLOT,     // the thread is the list's waiting thread
    ENTRY,    // a wake-up observer entry of the thread is in the list
    FAILED,   // no observer could be made or appended
};
// Makes thread one that the list's notification wakes: the list's waiting thread when the slot is free or its
// own (and no observer is asked for), else a wake-up observer entry appended to the list (*observer; a slot
// naming another thread holds one thread only, a second waiter would replace the first). finished(data) is read
// under the list's lock.
[[nodiscard]] WaiterRegistration RegisterListWaiter(ObserverList* list, Bool (*finished)(const void* data),
                                                    const void* data, CoreThread* thread, Bool viaObserver,
                                                    void** observer);
// After the wait: the thread's registration goes (a notification may have taken it already).
void UnregisterListWaiter(ObserverList* list, CoreThread* thread, void* observer);

// What releasing a record and recycling a partition share: the result, the cancelled observers and the
// predecessor go.
void ReleaseJobStateParts(CoreJobState* state);
// Appends observer to list while ended(data) is false (read under the list's lock), else runs it at once; false
// when the entry cannot be appended.
[[nodiscard]] Bool AddObserverOrRun(ObserverList* list, Bool (*ended)(const void* data), const void* data,
                                    JobInterfacePart* observer, CoreJobQueue* queue);

// The drain without running kept jobs (for callers that hold a lock a job may take).
void DrainCoreThreadKeeping(CoreThread* record, Bool dropAll);

} // namespace zelvo
