// Progress objects: the progress of one long operation made of weighted parts (progress jobs). The object
// computes the overall fraction, the elapsed and the projected total time, notifies its observers at a limited
// rate, and carries the operation's details text and a way to cancel it.
//
// The class "net.zelvo.image.class.mediasessionprogressobject" is an observer object plus the progress
// component, which implements "net.zelvo.interface.progress"; zelvo::ProgressRef is a counted reference to one
// with the interface's operations. All of them may be called from any thread; observers and the cancel delegate
// run after the object's lock was released.
#pragma once

#include <atomic>

#include "zelvo/apibase.h"
#include "zelvo/datadictionary.h"
#include "zelvo/delegate.h"
#include "zelvo/objectbase.h"
#include "zelvo/result.h"
#include "zelvo/string.h"
#include "zelvo/timevalue.h"

namespace zelvo
{

// The elapsed time since the first progress and the projected total time of the whole operation.
struct ProgressTime
{
    TimeValue elapsed;
    TimeValue total;
};

// Cancels the operation of the progress object it is given; its error is the result of CancelJob(-1).
using ProgressCancelDelegate = Delegate<Result<void>(const ObjectRef& progress)>;

// "net.zelvo.interface.progress" (base the object interface), in the order of its method table. A job index of
// -1 stands for the whole operation where the operation says so.
#define ZELVO_PROGRESS_METHODS(METHOD)                                                                                 \
    METHOD(InitProgress, 0, "", ::zelvo::Result<void>(void*, ::zelvo::TimeValue, ::zelvo::TimeValue))                  \
    METHOD(AddProgressJob, 0, "", ::zelvo::Result<::zelvo::Int>(void*, ::zelvo::Float64, const ::zelvo::String&))      \
    METHOD(SetProgressAndCheckBreak, 0, "", ::zelvo::Result<void>(void*, ::zelvo::Int, ::zelvo::Float64))              \
    METHOD(GetProgress, 0, "", ::zelvo::Result<::zelvo::Float64>(void*, ::zelvo::Int))                                 \
    METHOD(GetTotalWeight, 0, "", ::zelvo::Float64(void*))                                                             \
    METHOD(ObservableProgressNotification, 0, "", ::zelvo::ObservableRef(void*, ::zelvo::Bool))                        \
    METHOD(GetTime, 0, "", ::zelvo::ProgressTime(void*))                                                               \
    METHOD(GetDetailsText, 0, "", ::zelvo::String(void*))                                                              \
    METHOD(SetDetailsText, 0, "", void(void*, const ::zelvo::String&))                                                 \
    METHOD(SupportsCancelJob, 0, "", ::zelvo::Bool(void*))                                                             \
    METHOD(SetCancelJobDelegate, 0, "", ::zelvo::Result<void>(void*, ::zelvo::ProgressCancelDelegate&&))               \
    METHOD(CancelJob, 0, "", ::zelvo::Result<void>(void*, ::zelvo::Int))                                               \
    METHOD(IsCancelled, 0, "", ::zelvo::Bool(void*, ::zelvo::Int))

ZELVO_INTERFACE(ProgressInterface, ZELVO_PROGRESS_METHODS);

inline constexpr Id PROGRESS_OBJECT_CLASS_ID = Id::FromLiteral("net.zelvo.image.class.mediasessionprogressobject");
inline constexpr Id PROGRESS_NOTIFICATION_OBSERVABLE_NAME = Id::FromLiteral("ObservableProgressNotification");

class ProgressRef;

// What observers of "ObservableProgressNotification" receive: the object, its overall progress (the largest
// finite double when indeterminate), the elapsed and the projected total time.
struct ProgressNotification
{
    const ProgressRef* progress;
    Float64 overall;
    TimeValue elapsed;
    TimeValue total;
};

// A counted reference to an object implementing the progress interface, or null. Every operation on null, or
// on an object without the interface, answers a NullptrError where it has a result and 0, false or nothing
// otherwise.
class ProgressRef
{
public:
    ProgressRef() noexcept = default;
    explicit ProgressRef(ObjectRef object) noexcept : _object(std::move(object)) {}

    // A new object of net.zelvo.image.class.mediasessionprogressobject: one implicit job of weight 1, no delay
    // and no interval. The class model's error when the object system does not run.
    [[nodiscard]] static Result<ProgressRef> Create();

    // No rate-limited notification before startDelay has passed since the first progress, and none sooner than
    // notifyInterval after the last one.
    [[nodiscard]] Result<void> InitProgress(TimeValue startDelay, TimeValue notifyInterval) const;
    // The first call claims the implicit job (index 0); later ones append. The weight must be finite and not
    // negative (IllegalArgumentError).
    [[nodiscard]] Result<Int> AddProgressJob(Float64 weight, const String& name = String()) const;
    // Stores a job's progress (never going back) and runs the notification check; an OperationCancelledError
    // when the calling job or this progress job was cancelled.
    [[nodiscard]] Result<void> SetProgressAndCheckBreak(Int job, Float64 value) const;
    [[nodiscard]] Result<Float64> GetProgress(Int job = -1) const;
    Float64 GetTotalWeight() const;
    // The lazily made observable; with create false, null until it was made.
    ObservableRef ObservableProgressNotification(Bool create) const;
    ProgressTime GetTime() const;
    String GetDetailsText() const;
    void SetDetailsText(const String& text) const;
    Bool SupportsCancelJob() const;
    [[nodiscard]] Result<void> SetCancelJobDelegate(ProgressCancelDelegate&& cancel) const;
    [[nodiscard]] Result<void> CancelJob(Int job = -1) const;
    Bool IsCancelled(Int job = -1) const;

    void Reset() { _object.Reset(); }
    explicit operator bool() const { return bool(_object); }
    void* GetPointer() const { return _object.GetPointer(); }
    const ObjectRef& GetObject() const { return _object; }

private:
    ObjectRef _object;
};

// The kernel's clock as seen by progress objects (TimeValue::GetCurrent by default); tests inject their own.
struct ProgressHooks
{
    std::atomic<TimeValue (*)()> now;
};
extern constinit ProgressHooks g_progressHooks;

} // namespace zelvo
