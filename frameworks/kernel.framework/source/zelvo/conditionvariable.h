// Condition variable objects: counting events that jobs and threads wait for. An object is set once it has had as
// many Set calls as it has dependencies (one unless more are added) and stays set until it is cleared; an
// auto-clear object clears itself again each time a wait succeeds. Observer jobs registered on a sticky object run
// whenever a Set finds it set. The operations form the static interface net.zelvo.interface.conditionvariable; a
// zelvo::ConditionVariableRef is a counted reference to one.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/job.h"
#include "zelvo/jobqueue.h"
#include "zelvo/refcount.h"
#include "zelvo/registration.h"
#include "zelvo/result.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/timevalue.h"

namespace zelvo
{

// The object: a core condition variable (step 0 sticky, 1 auto-clear; its observer list pointer names the
// object's own list, null for auto-clear), the observer list (entries stay after a notification), and the count of
// Set calls under way on a sticky object. A counted block.
struct ConditionVariableImpl;

// Wait flags.
inline constexpr UInt32 CONDITIONVARIABLE_WAIT_ABORT_ON_CANCEL =
    0x1;                                                       // false when the caller's current job is cancelled
inline constexpr UInt32 CONDITIONVARIABLE_WAIT_BLOCKING = 0x2; // never run other jobs while waiting

#define ZELVO_CONDITIONVARIABLE_METHODS(METHOD)                                                                        \
    METHOD(Free, 0, "", void(::zelvo::ConditionVariableImpl*))                                                         \
    METHOD(Alloc, 0, "", ::zelvo::ConditionVariableImpl*(const ::zelvo::SourceLocation&))                              \
    METHOD(AllocWithAutoClear, 0, "", ::zelvo::ConditionVariableImpl*(const ::zelvo::SourceLocation&, ::zelvo::Bool))  \
    METHOD(Clear, 0, "", ::zelvo::Int32(::zelvo::ConditionVariableImpl*, ::zelvo::Int32))                              \
    METHOD(AddDependency, 0, "", void(::zelvo::ConditionVariableImpl*))                                                \
    METHOD(Set, 0, "", ::zelvo::Bool(::zelvo::ConditionVariableImpl*))                                                 \
    METHOD(Wait, 0, "", ::zelvo::Bool(::zelvo::ConditionVariableImpl*, const ::zelvo::TimeValue&, ::zelvo::UInt32))    \
    METHOD(PrivateAddFinishedObserver, 0, "",                                                                          \
           ::zelvo::Result<void>(::zelvo::ConditionVariableImpl*, const ::zelvo::JobRef&, ::zelvo::JobQueueImpl*))

// "net.zelvo.interface.conditionvariable": bound from the start, like the job system it serves.
ZELVO_STATIC_INTERFACE(ConditionVariableInterface, ZELVO_CONDITIONVARIABLE_METHODS);
using ConditionVariable = ConditionVariableInterface;

struct ConditionVariableImpl
{
    // Destroys the object: waits until no Set is under way and no thread waits, releases the observers.
    static void Free(ConditionVariableImpl* object);
    // A new sticky object (one reference), or null when memory runs out.
    [[nodiscard]] static ConditionVariableImpl* Alloc(const SourceLocation& location);
    // The same, auto-clear when asked (such an object has no observers).
    [[nodiscard]] static ConditionVariableImpl* AllocWithAutoClear(const SourceLocation& location, Bool autoClear);
    // The target becomes count + dependencies; the previous target (0 for null).
    static Int32 Clear(ConditionVariableImpl* object, Int32 dependencies);
    // One more Set is needed.
    static void AddDependency(ConditionVariableImpl* object);
    // One Set: a Set that finds the object set wakes the waiters and notifies every observer. True (false for
    // null).
    static Bool Set(ConditionVariableImpl* object);
    // True when the object is set within the time-out (seconds; 0 and NaN do not wait). Flags
    // CONDITIONVARIABLE_WAIT_.... A helping wait registers a wake-up entry for itself that goes again when the
    // wait ends, whatever its result. False for null.
    [[nodiscard]] static Bool Wait(ConditionVariableImpl* object, const TimeValue& timeout, UInt32 flags);
    // Registers observer on queue (JOBQUEUE_NONE: called directly; JOBQUEUE_CURRENT: the caller's default queue);
    // a set object runs it at once. IllegalStateError for an auto-clear object, NullptrError for null,
    // OutOfMemoryError when the list cannot grow.
    [[nodiscard]] static Result<void> PrivateAddFinishedObserver(ConditionVariableImpl* object, const JobRef& observer,
                                                                 JobQueueImpl* queue);
};

struct ConditionVariableReferences
{
    static void AddReference(ConditionVariableImpl* object) { ::zelvo::AddReference(object); }
    static void Release(ConditionVariableImpl* object)
    {
        if (ReleaseReference(object))
            ConditionVariableInterface::Free(object);
    }
};

class ConditionVariableRef : public CountedRef<ConditionVariableImpl, ConditionVariableReferences>
{
public:
    using CountedRef::CountedRef;

    // A new object; OutOfMemoryError.
    [[nodiscard]] static Result<ConditionVariableRef> Create(Bool autoClear = false);
    static ConditionVariableRef Adopt(ConditionVariableImpl* object)
    {
        ConditionVariableRef ref;
        ref.PrivateAdopt(object);
        return ref;
    }
};

// Writes ConditionVariableImpl's functions into the slots of the table, in slot order.
void FillConditionVariableMethodTable(ConditionVariableInterface::MTable& table);

inline constexpr const Char* CONDITIONVARIABLE_TYPE_NAME = "zelvo::ConditionVariableRef";
inline constexpr const Char* CONDITIONVARIABLE_IMPLEMENTATION_NAME = "ConditionVariableImpl";
extern constinit ImplementationDefinition g_conditionVariableImplementation;
// The data type of zelvo::ConditionVariableRef values, made when the object system starts.
const DataTypeImpl* ConditionVariableType();

// For tests: the entries of the object's observer list (0 for null or auto-clear).
[[nodiscard]] Int PrivateConditionVariableObserverCount(ConditionVariableImpl* object);
// For tests: whether the object is set.
[[nodiscard]] Bool PrivateIsConditionVariableSet(ConditionVariableImpl* object);

} // namespace zelvo
