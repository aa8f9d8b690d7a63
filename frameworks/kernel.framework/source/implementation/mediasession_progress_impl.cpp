// Progress objects (net.zelvo.image.class.mediasessionprogressobject): the progress component with its jobs,
// the overall progress, the rate-limited notification check, the details text and the cancel delegate, and the
// operations of zelvo::ProgressRef.
#include <atomic>
#include <cfloat>
#include <cmath>
#include <new>
#include <utility>

#include "zelvo/atomicref.h"
#include "zelvo/basearray.h"
#include "zelvo/errorbase.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/memorystatistics.h"
#include "zelvo/module.h"
#include "zelvo/progress.h"
#include "zelvo/registrybase.h"
#include "zelvo/spinlock.h"
#include "zelvo/system.h"
#include "zelvo/threadservices.h"
#include "zelvo/weakrefservices.h"

namespace zelvo
{

extern constinit ComponentDefinition g_observerObjectComponent;

// The clock is an atomic function pointer that starts as TimeValue::GetCurrent. Now loads it for
// each reading, so a replacement takes effect from the next reading on.
constinit ProgressHooks g_progressHooks{{&TimeValue::GetCurrent}};

namespace
{

// The progress of an indeterminate job, and of the whole once one job is indeterminate.
constexpr Float64 INDETERMINATE = DBL_MAX;
// The overall progress from which a determinate operation counts as complete and skips the rate limit.
constexpr Float64 COMPLETE = 0.99999999;

// One job's share of the whole. Entries are appended and never removed, so an index returned by
// AddProgressJob stays valid for the life of the object.
struct ProgressJobEntry
{
    // True until the first value is stored. It lets a first report of 0.0, which equals the
    // initial progress, still count as a change and start the clock.
    Bool fresh = true;
    // Only a request: CancelJob sets it, and the job's next SetProgressAndCheckBreak answers it
    // with an error if the job is still below 1.0.
    Bool cancelled = false;
    Float64 weight = 1.0;
    Float64 progress = 0.0;
    String name;
};

// The counted holder of the cancel delegate: CancelJob takes a reference under the lock and calls the delegate
// after releasing it, so a delegate replaced meanwhile lives until that call returned.
struct CancelHolder
{
    // Starts at one for the reference that ProgressData::cancelDelegate holds; CancelJob adds one
    // for the length of each delegate call.
    std::atomic<Int> count{1};
    ProgressCancelDelegate cancel;
};

// Accepts null. The last release destroys the delegate, which can run foreign code, so callers do
// this outside the spin lock.
void ReleaseHolder(CancelHolder* holder)
{
    if (holder && holder->count.fetch_sub(1, std::memory_order_acq_rel) == 1)
    {
        // The holder was built by placement new in a System::Alloc block, so destruction and
        // freeing are two steps and a plain delete would not match.
        holder->~CancelHolder();
        System::Free(holder);
    }
}

struct ProgressData
{
    // The object itself, as opposed to the data pointer that the slots get as their self.
    // CheckOnce and CancelJob share it to hand out a reference. It must stay the first member,
    // because SetupProgressComponent gives its offset as 0.
    void* self = nullptr;
    LockedRefSlot progressObservable{0};
    // Guards the settings, times, jobs, details text and delegate pointer. Observers and the
    // cancel delegate are called after it is released, so they may call back into the same object.
    Spinlock lock;
    Float64 startDelay = 0.0;
    Float64 notifyInterval = 0.0;
    Float64 startTime = 0.0;
    Float64 lastNotifyTime = 0.0;
    BaseArray<ProgressJobEntry> jobs;
    Bool started = false;
    Bool implicitJob = false;
    String detailsText;
    CancelHolder* cancelDelegate = nullptr;
    std::atomic<Bool> notifying{false};
    // Set by a check that found another one running; the running check honours it before it ends, so that a
    // change that arrived meanwhile (the completion among them) is not lost.
    std::atomic<Bool> checkAgain{false};

    ProgressData() = default;
    ProgressData(const ProgressData&) = delete;
    ProgressData& operator=(const ProgressData&) = delete;
    ~ProgressData()
    {
        ReleaseHolder(cancelDelegate);
        PrivateResetLazyObservable(progressObservable);
        PrivateResetLazyObservable(progressObservable);
    }
};

ProgressData& DataOf(void* self)
{
    return *static_cast<ProgressData*>(self);
}

Float64 Now()
{
    return g_progressHooks.now.load(std::memory_order_acquire)()._value;
}

// Under the lock.
Float64 OverallProgress(const ProgressData& data)
{
    // Weighted mean of the jobs: weights 1 and 3 with progress 0.5 and 0.25 give (0.5 + 0.75) / 4
    // = 0.3125.
    Float64 sum = 0.0;
    Float64 done = 0.0;
    for (const ProgressJobEntry& job : data.jobs)
    {
        // One indeterminate job makes the whole indeterminate, whatever its weight. The test comes
        // before the sums because DBL_MAX times a weight would swamp or overflow them.
        if (job.progress == INDETERMINATE)
            return INDETERMINATE;
        sum += job.weight;
        done += job.progress * job.weight;
    }
    // Without any weight, for example after the only job was cancelled, the division would be 0 by
    // 0; the answer is 0.0 then.
    if (sum == 0.0)
        return 0.0;
    const Float64 p = done / sum;
    return p < 0.0 ? 0.0 : (p > 1.0 ? 1.0 : p);
}

// Assumes steady speed: 10 seconds elapsed at p = 0.25 project a total of 40. With p = 0 or an
// indeterminate p nothing can be projected, and the total is INDETERMINATE too.
Float64 ProjectedTotal(Float64 elapsed, Float64 p)
{
    return (p == 0.0 || p == INDETERMINATE) ? INDETERMINATE : elapsed / p;
}

// Under the lock: elapsed and projected total, both 0 before the first progress.
ProgressTime TimeAt(const ProgressData& data, Float64 now, Float64 p)
{
    if (!data.started)
        return ProgressTime{};
    const Float64 elapsed = now - data.startTime;
    return ProgressTime{TimeValue{elapsed}, TimeValue{ProjectedTotal(elapsed, p)}};
}

ObservableRef ProgressObservable(void* self, Bool create)
{
    // No owner: the owner reference of the stand-in observable is counted, and the object owning its own
    // observable through it would never be freed.
    return GetLazyObservable(DataOf(self).progressObservable, ObjectRef(), PROGRESS_NOTIFICATION_OBSERVABLE_NAME,
                             create);
}

// One pass of the notification check.
Result<void> CheckOnce(ProgressData& data)
{
    const Float64 now = Now();
    data.lock.Lock();
    const Float64 p = OverallProgress(data);
    // Before the first stored progress there is no start time, so the clock reading itself is
    // compared with the start delay in place of an elapsed time.
    const Float64 since = data.started ? now - data.startTime : now;
    const Bool complete = p != INDETERMINATE && p >= COMPLETE;
    // Both limits must be exceeded together unless the work is complete. With delay 1, interval
    // 0.5 and a start at 100, a check at 100.8 is held back, one at 101.2 notifies and one at
    // 101.5 is held back again, but at 101.5 with p = 1.0 it notifies.
    const Bool notify = (since > data.startDelay && now - data.lastNotifyTime > data.notifyInterval) || complete;
    if (notify)
        data.lastNotifyTime = now;
    const ProgressTime time = TimeAt(data, now, p);
    data.lock.Unlock();
    if (!notify)
        return OK;
    ObservableRef observable = ProgressObservable(&data, false);
    if (!observable)
        return OK;
    // Lives on this frame, and the argument only points to it: an observer that needs the progress
    // object later has to copy the reference, not keep the pointer.
    const ProgressRef object(ObjectRef::Share(data.self));
    const ProgressNotification argument{&object, p, time.elapsed, time.total};
    return observable.NotifyTyped(argument);
}

// After a change of progress or details text. At most one check runs per object; one that finds another running
// leaves it a request to check again.
Result<void> CheckNotification(ProgressData& data)
{
    Result<void> result = OK;
    // Set before trying to claim the check. If another thread holds it, this request makes that
    // thread look at the new state; the caller then returns OK, and an error of that pass goes to
    // the thread running it.
    data.checkAgain.store(true, std::memory_order_seq_cst);
    while (data.checkAgain.load(std::memory_order_seq_cst))
    {
        Bool expected = false;
        // The claim also fails for an observer that changes the progress during its own
        // notification. It leaves the request and returns, so the loop repeats the pass instead of
        // nesting it.
        if (!data.notifying.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
            return OK;
        // Cleared before the pass, not after it: a change arriving during CheckOnce sets the flag
        // again and causes another pass.
        while (data.checkAgain.exchange(false, std::memory_order_acq_rel))
        {
            Result<void> checked = CheckOnce(data);
            if (!checked && result)
                result = std::move(checked);
        }
        // A request may arrive between the last exchange and this store, its sender having
        // returned because notifying was still set. The outer condition reads the flag once more
        // for that case.
        data.notifying.store(false, std::memory_order_seq_cst);
    }
    return result;
}

Error BadIndex(Int line)
{
    return IllegalArgumentCondition(SourceLocation{__FILE__, line, nullptr}, "index < _jobs.GetCount()");
}

// ---- The slots.

Result<void> InitProgress(void* self, TimeValue startDelay, TimeValue notifyInterval)
{
    ProgressData& data = DataOf(self);
    data.lock.Lock();
    data.startDelay = startDelay._value;
    data.notifyInterval = notifyInterval._value;
    data.lock.Unlock();
    return OK;
}

Result<Int> AddProgressJob(void* self, Float64 weight, const String& name)
{
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // along with negative and infinite weights. Zero is allowed and adds nothing to the average.
    if (!(weight >= 0.0 && weight <= DBL_MAX))
        return IllegalArgumentCondition(ZELVO_SOURCE_LOCATION, "weight >= 0 && weight is finite");
    ProgressData& data = DataOf(self);
    data.lock.Lock();
    // The first call names the implicit job instead of appending one, so the first two calls
    // return 0 and 1. Progress already reported to job 0 is kept.
    if (data.implicitJob)
    {
        if (data.jobs.GetCount() != 1)
        {
            data.lock.Unlock();
            return IllegalStateCondition(ZELVO_SOURCE_LOCATION, "_jobs.GetCount() == 1");
        }
        data.jobs[0].weight = weight;
        data.jobs[0].name = name;
        data.implicitJob = false;
        data.lock.Unlock();
        return Int(0);
    }
    ProgressJobEntry* entry = data.jobs.Append();
    if (!entry)
    {
        data.lock.Unlock();
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    }
    entry->weight = weight;
    entry->name = name;
    const Int index = data.jobs.GetCount() - 1;
    data.lock.Unlock();
    return index;
}

Result<void> SetProgressAndCheckBreak(void* self, Int job, Float64 value)
{
    // The cancellation of the thread's running job comes first: nothing is stored or notified
    // then.
    if (ThreadServicesImpl::IsCurrentJobCancelled())
        return CreateErrorAtLocation(ZELVO_SOURCE_LOCATION);
    // NaN fails each comparison below, so it would be dropped silently or, over an indeterminate
    // progress, stored. It gets an error instead.
    if (std::isnan(value))
        return IllegalArgumentCondition(ZELVO_SOURCE_LOCATION, "value is a number");
    ProgressData& data = DataOf(self);
    data.lock.Lock();
    if (job < 0 || job >= data.jobs.GetCount())
    {
        data.lock.Unlock();
        return BadIndex(__LINE__);
    }
    ProgressJobEntry& entry = data.jobs[job];
    Bool changed = false;
    // Progress only moves forward, except into and out of the indeterminate state. At 0.4 a report
    // of 0.3 is ignored with OK and 0.5 is stored; from INDETERMINATE, 0.3 is stored again.
    const Bool store = value == INDETERMINATE || entry.progress == INDETERMINATE || value > entry.progress ||
                       (value == entry.progress && entry.fresh);
    if (store)
    {
        entry.fresh = false;
        entry.progress = value;
        changed = true;
        if (!data.started)
        {
            data.started = true;
            data.startTime = Now();
        }
    }
    Error cancelled;
    // A job that reached 1.0 before noticing the request counts as done and gets no error.
    // Otherwise its weight goes to 0: of two jobs with weight 1 at 0.2 and 0.6, cancelling the
    // first moves the whole from 0.4 to 0.6.
    if (entry.cancelled && entry.progress < 1.0)
    {
        entry.weight = 0.0;
        cancelled = CreateErrorAtLocation(ZELVO_SOURCE_LOCATION);
        changed = true;
    }
    data.lock.Unlock();
    Result<void> notified = changed ? CheckNotification(data) : Result<void>(OK);
    // The cancellation outranks a failed notification, because it tells the caller to stop the
    // job.
    if (cancelled)
        return cancelled;
    return notified;
}

Result<Float64> GetProgress(void* self, Int job)
{
    ProgressData& data = DataOf(self);
    data.lock.Lock();
    Float64 value = 0.0;
    Bool valid = true;
    // -1 addresses the whole. The result can be INDETERMINATE, so a caller must test for that
    // before using it as a fraction.
    if (job == -1)
        value = OverallProgress(data);
    else if (job >= 0 && job < data.jobs.GetCount())
        value = data.jobs[job].progress;
    else
        valid = false;
    data.lock.Unlock();
    if (!valid)
        return BadIndex(__LINE__);
    return value;
}

Float64 GetTotalWeight(void* self)
{
    ProgressData& data = DataOf(self);
    data.lock.Lock();
    Float64 sum = 0.0;
    for (const ProgressJobEntry& job : data.jobs)
        sum += job.weight;
    data.lock.Unlock();
    return sum;
}

ProgressTime GetTime(void* self)
{
    ProgressData& data = DataOf(self);
    const Float64 now = Now();
    data.lock.Lock();
    const ProgressTime time = TimeAt(data, now, OverallProgress(data));
    data.lock.Unlock();
    return time;
}

String GetDetailsText(void* self)
{
    ProgressData& data = DataOf(self);
    data.lock.Lock();
    String text = data.detailsText;
    data.lock.Unlock();
    return text;
}

void SetDetailsText(void* self, const String& text)
{
    ProgressData& data = DataOf(self);
    data.lock.Lock();
    if (data.detailsText.IsEqual(text))
    {
        data.lock.Unlock();
        return;
    }
    // The old text is released after unlocking: its last release may run an allocator's hooks.
    String old = std::move(data.detailsText);
    data.detailsText = text;
    data.lock.Unlock();
    // The text goes through the same rate limit as progress, so a change inside the interval may
    // not reach the observers by itself. The slot returns nothing, hence a failure is only
    // printed.
    Result<void> notified = CheckNotification(data);
    if (!notified)
        PrintMemoryError(notified.GetError());
}

Bool SupportsCancelJob(void* self)
{
    ProgressData& data = DataOf(self);
    data.lock.Lock();
    const Bool supported = data.cancelDelegate != nullptr;
    data.lock.Unlock();
    return supported;
}

Result<void> SetCancelJobDelegate(void* self, ProgressCancelDelegate&& cancel)
{
    ProgressData& data = DataOf(self);
    CancelHolder* holder = nullptr;
    Bool failed = false;
    // An empty delegate gets no holder; the null stored below then removes the current delegate,
    // and SupportsCancelJob answers false.
    if (cancel)
    {
        void* block = System::Alloc(Int(sizeof(CancelHolder)), ZELVO_SOURCE_LOCATION);
        if (block)
        {
            holder = new (block) CancelHolder();
            holder->cancel = std::move(cancel);
        }
        else
        {
            failed = true;
        }
    }
    data.lock.Lock();
    CancelHolder* old = data.cancelDelegate;
    data.cancelDelegate = holder;
    data.lock.Unlock();
    ReleaseHolder(old);
    if (failed)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    return OK;
}

Result<void> CancelJob(void* self, Int job)
{
    ProgressData& data = DataOf(self);
    data.lock.Lock();
    // -1 goes to the delegate and leaves the jobs' flags alone, while an index only sets that
    // job's flag. Without a delegate the call succeeds and does nothing.
    if (job == -1)
    {
        CancelHolder* holder = data.cancelDelegate;
        if (holder)
            holder->count.fetch_add(1, std::memory_order_relaxed);
        data.lock.Unlock();
        if (!holder)
            return OK;
        Result<void> result = holder->cancel(ObjectRef::Share(data.self));
        ReleaseHolder(holder);
        return result;
    }
    const Bool valid = job >= 0 && job < data.jobs.GetCount();
    if (valid)
        data.jobs[job].cancelled = true;
    data.lock.Unlock();
    if (!valid)
        return BadIndex(__LINE__);
    return OK;
}

Bool IsCancelled(void* self, Int job)
{
    // -1 asks about the job the calling thread runs in, not about this object, so the answer
    // depends on the caller.
    if (job == -1)
        return ThreadServicesImpl::IsCurrentJobCancelled();
    ProgressData& data = DataOf(self);
    data.lock.Lock();
    const Bool cancelled = job >= 0 && job < data.jobs.GetCount() && data.jobs[job].cancelled;
    data.lock.Unlock();
    return cancelled;
}

// The init hook: the implicit job the object starts with.
Result<void> InitProgressData(void* self)
{
    ProgressData& data = DataOf(self);
    // Gives each new object a job 0, so progress can be reported without calling AddProgressJob.
    if (!data.jobs.Append())
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    data.implicitJob = true;
    return OK;
}

template <typename F> const void* Fn(F function)
{
    return reinterpret_cast<const void*>(function);
}

// The order is the contract: Call picks a function by the interface's slot constant and casts it
// back to the slot's type. Two swapped entries would compile and be called with the wrong
// signature; the assertion below checks only the number.
const void* const g_progressFunctions[] = {
    Fn(&InitProgress),      Fn(&AddProgressJob),       Fn(&SetProgressAndCheckBreak),
    Fn(&GetProgress),       Fn(&GetTotalWeight),       Fn(&ProgressObservable),
    Fn(&GetTime),           Fn(&GetDetailsText),       Fn(&SetDetailsText),
    Fn(&SupportsCancelJob), Fn(&SetCancelJobDelegate), Fn(&CancelJob),
    Fn(&IsCancelled)};
static_assert(sizeof(g_progressFunctions) / sizeof(g_progressFunctions[0]) == ProgressInterface::METHOD_COUNT);
const ComponentMethods g_progressMethods[] = {{&ProgressInterface::_declaration, g_progressFunctions,
                                               Int(sizeof(g_progressFunctions) / sizeof(g_progressFunctions[0]))}};
const EntityBase* const g_progressInterfaces[] = {&ProgressInterface::_declaration};

void SetupProgressComponent(ComponentDefinition& component)
{
    SetComponentMethods(component, g_progressInterfaces, 1, &BindComponentMethods<g_progressMethods, 1>);
    // The data is not copyable, so the component has no copy operation and the class model refuses a copy.
    SetComponentDataOperations<ProgressData>(component);
    component._init = &InitProgressData;
    component._selfPtrOffset = 0;
}

// Null for a null object, for one without the progress interface and for a slot without a
// function, so Call needs one test for all three.
const MethodEntry* ProgressEntry(const void* object, Int index)
{
    if (!object)
        return nullptr;
    const MethodEntry* entry = GetObjectMethodEntry(object, ProgressInterface::_declaration, index);
    return entry && entry->function ? entry : nullptr;
}

// Calls slot INDEX of the object's progress interface, or answers fallback() without one.
template <Int INDEX, typename FN, typename FALLBACK, typename... ARGS>
auto Call(void* object, FALLBACK&& fallback, ARGS&&... arguments)
{
    const MethodEntry* entry = ProgressEntry(object, INDEX);
    // Both returns must deduce the same type, which is why the callers' fallbacks spell out
    // Result<void>(...) or Float64(0.0).
    if (!entry)
        return fallback();
    // The adjustment moves from the object to this component's data, which is what the slots take
    // as self.
    return MethodFunction<FN>(*entry)(static_cast<Char*>(object) + entry->adjustment, std::forward<ARGS>(arguments)...);
}

Error NotAProgress()
{
    return CreateNullptrError(ZELVO_SOURCE_LOCATION);
}

} // namespace

ZELVO_INTERFACE_DECLARE(ProgressInterface, "net.zelvo.interface.progress", &ObjectInterface::_declaration);
ZELVO_INTERFACE_DEFINE(g_progressInterfaceDefinition, ProgressInterface, "net.zelvo.interface.progress", 0);
ZELVO_COMPONENT_REGISTER(g_progressComponent, "net.zelvo.image.class.mediasessionprogressobject",
                         &SetupProgressComponent);

namespace
{
ComponentDefinition* const g_progressClassComponents[] = {&g_observerObjectComponent, &g_progressComponent, nullptr};
}

ZELVO_CLASS_REGISTER(g_progressClassDefinition, "net.zelvo.image.class.mediasessionprogressobject", CLASS_KIND::NORMAL,
                     g_progressClassComponents);

// ---------------------------------------------------------------------------------------------------------
// ProgressRef
// ---------------------------------------------------------------------------------------------------------

Result<ProgressRef> ProgressRef::Create()
{
    ClassImpl* cls = FindRegisteredClass(PROGRESS_OBJECT_CLASS_ID);
    if (!cls)
        return CreateStandardErrorWithMessage(
            CORE_ERROR::UNRESOLVED, ZELVO_SOURCE_LOCATION,
            "The class net.zelvo.image.class.mediasessionprogressobject is not registered.");
    Result<ObjectRef> made = ClassImpl::Create(cls);
    if (!made)
        return made.GetError();
    return ProgressRef(std::move(made.GetValue()));
}

Result<void> ProgressRef::InitProgress(TimeValue startDelay, TimeValue notifyInterval) const
{
    return Call<ProgressInterface::InitProgress, ProgressInterface::InitProgressFn>(
        GetPointer(), [] { return Result<void>(NotAProgress()); }, startDelay, notifyInterval);
}

Result<Int> ProgressRef::AddProgressJob(Float64 weight, const String& name) const
{
    return Call<ProgressInterface::AddProgressJob, ProgressInterface::AddProgressJobFn>(
        GetPointer(), [] { return Result<Int>(NotAProgress()); }, weight, name);
}

Result<void> ProgressRef::SetProgressAndCheckBreak(Int job, Float64 value) const
{
    return Call<ProgressInterface::SetProgressAndCheckBreak, ProgressInterface::SetProgressAndCheckBreakFn>(
        GetPointer(), [] { return Result<void>(NotAProgress()); }, job, value);
}

Result<Float64> ProgressRef::GetProgress(Int job) const
{
    return Call<ProgressInterface::GetProgress, ProgressInterface::GetProgressFn>(
        GetPointer(), [] { return Result<Float64>(NotAProgress()); }, job);
}

Float64 ProgressRef::GetTotalWeight() const
{
    // There is no way to report an error here: without an object the total is 0.0, the same as for
    // jobs without weight.
    return Call<ProgressInterface::GetTotalWeight, ProgressInterface::GetTotalWeightFn>(GetPointer(),
                                                                                        [] { return Float64(0.0); });
}

ObservableRef ProgressRef::ObservableProgressNotification(Bool create) const
{
    return Call<ProgressInterface::ObservableProgressNotification, ProgressInterface::ObservableProgressNotificationFn>(
        GetPointer(), [] { return ObservableRef(); }, create);
}

ProgressTime ProgressRef::GetTime() const
{
    return Call<ProgressInterface::GetTime, ProgressInterface::GetTimeFn>(GetPointer(), [] { return ProgressTime{}; });
}

String ProgressRef::GetDetailsText() const
{
    return Call<ProgressInterface::GetDetailsText, ProgressInterface::GetDetailsTextFn>(GetPointer(),
                                                                                        [] { return String(); });
}

void ProgressRef::SetDetailsText(const String& text) const
{
    Call<ProgressInterface::SetDetailsText, ProgressInterface::SetDetailsTextFn>(
        GetPointer(), [] {}, text);
}

Bool ProgressRef::SupportsCancelJob() const
{
    return Call<ProgressInterface::SupportsCancelJob, ProgressInterface::SupportsCancelJobFn>(GetPointer(),
                                                                                              [] { return false; });
}

Result<void> ProgressRef::SetCancelJobDelegate(ProgressCancelDelegate&& cancel) const
{
    // std::move only casts here: the delegate is moved out in the slot, so it stays with the
    // caller when the fallback answers.
    return Call<ProgressInterface::SetCancelJobDelegate, ProgressInterface::SetCancelJobDelegateFn>(
        GetPointer(), [] { return Result<void>(NotAProgress()); }, std::move(cancel));
}

Result<void> ProgressRef::CancelJob(Int job) const
{
    return Call<ProgressInterface::CancelJob, ProgressInterface::CancelJobFn>(
        GetPointer(), [] { return Result<void>(NotAProgress()); }, job);
}

Bool ProgressRef::IsCancelled(Int job) const
{
    return Call<ProgressInterface::IsCancelled, ProgressInterface::IsCancelledFn>(
        GetPointer(), [] { return false; }, job);
}

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr, {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"})
