// Condition variable objects: a core condition variable with an observer list of its own, the helping and the
// blocking waits, observers that run on every Set that finds the object set, and the data type of
// zelvo::ConditionVariableRef.
#include <atomic>
#include <new>

#include "coreconditionvariable.h"
#include "jobsteps.h"
#include "zelvo/conditionvariable.h"
#include "zelvo/corehooks.h"
#include "zelvo/corejob.h"
#include "zelvo/corethread.h"
#include "zelvo/datatype.h"
#include "zelvo/errorbase.h"
#include "zelvo/module.h"
#include "zelvo/registrybase.h"
#include "zelvo/spinlock.h"
#include "zelvo/stringconversion.h"

namespace zelvo
{

namespace
{

// Implements a waitable condition as a block holding a core condition variable, an observer list
// and a counter of running Set calls. Creation fixes one of two modes: a sticky object publishes
// its observer list inside the condition, while an auto-clear object leaves that pointer null and
// sets step to 1. Set, Wait, Free and the observer call read the pointer to tell the modes apart,
// so observers and helping waits need a sticky object. The remaining code describes the reference
// as a data type and registers it with the interface's implementation.
struct ConditionVariableBlock
{
    CoreConditionVariable condition;
    ObserverList observers;
    // Counts the Set calls still working on a sticky object; auto-clear objects leave it at 0.
    std::atomic<Int32> setsInProgress{0};
};

SourceLocation Here(Int line)
{
    return SourceLocation{"conditionvariable_impl", line, nullptr};
}

// ConditionVariableImpl is only an opaque handle: its address is the block's address, so the cast
// needs no offset.
ConditionVariableBlock* BlockOf(ConditionVariableImpl* object)
{
    return reinterpret_cast<ConditionVariableBlock*>(object);
}

// Predicate handed to the observer list functions; data must be the address of the block's
// CoreConditionVariable, not of the block.
Bool IsSetCondition(const void* data)
{
    return static_cast<const CoreConditionVariable*>(data)->IsSignalled();
}

// A thread without a record of its own gets dummy record 0, which Wait recognises and keeps out of
// the helping path.
CoreThread* CallingRecord()
{
    CoreThread* record = PeekCurrentCoreThread();
    return record ? record : GetDummyCoreThread(0);
}

} // namespace

void ConditionVariableImpl::Free(ConditionVariableImpl* object)
{
    if (!object)
        return;
    ConditionVariableBlock* block = BlockOf(object);
    if (block->condition.observerList.load(std::memory_order_acquire))
    {
        SpinWaitRecord spin{0, SPIN_FIRST_STEP, block};
        // A waiter can see the condition set and drop the last reference while Set is still
        // running on another thread. Spinning until the count returns to 0 keeps the block alive
        // for that Set.
        while (block->setsInProgress.load(std::memory_order_acquire) != 0)
            PrivateSpinBackoff(&spin);
    }
    // The exchange empties the field before the reference is released, so the list no longer holds
    // the thread when it is destroyed below.
    if (CoreThread* thread = std::exchange(block->observers.thread, nullptr))
        ReleaseCoreThreadRef(&thread);
    block->observers.Destroy();
    block->condition.Free();
    // The block was built with placement new in HookAlloc memory, so its destructor is called by
    // hand and the memory is returned separately, last.
    block->~ConditionVariableBlock();
    HookFree(block);
}

ConditionVariableImpl* ConditionVariableImpl::Alloc(const SourceLocation& location)
{
    return AllocWithAutoClear(location, false);
}

ConditionVariableImpl* ConditionVariableImpl::AllocWithAutoClear(const SourceLocation& location, Bool autoClear)
{
    void* memory = HookAlloc(Int(sizeof(ConditionVariableBlock)), true, &location);
    if (!memory)
        return nullptr;
    auto* block = new (memory) ConditionVariableBlock();
    block->observers.counter.store(1, std::memory_order_relaxed);
    block->observers.flags = 0;
    // The release store pairs with the acquire loads of observerList in the other methods: whoever
    // sees the pointer also sees the counter and flags written above.
    if (autoClear)
        block->condition.step.store(1, std::memory_order_relaxed);
    else
        block->condition.observerList.store(&block->observers, std::memory_order_release);
    SetReferenceCountWord(block, REFERENCE_ONE);
    return reinterpret_cast<ConditionVariableImpl*>(block);
}

// Makes the condition wait for a number of further Set calls by moving the target past the current
// count. With count 5 and dependencies 2 the target becomes 7. The result is the previous raw
// target, not a number of open dependencies; a null object yields 0.
Int32 ConditionVariableImpl::Clear(ConditionVariableImpl* object, Int32 dependencies)
{
    if (!object)
        return 0;
    CoreConditionVariable& condition = BlockOf(object)->condition;
    // The sum is formed unsigned because the counters may wrap, and signed overflow would be
    // undefined.
    Int32 target = Int32(UInt32(condition.count.load(std::memory_order_seq_cst)) + UInt32(dependencies));
    return condition.target.exchange(target, std::memory_order_seq_cst);
}

// Raises the target by one without reading the count, so concurrent callers each add their own
// dependency, unlike Clear, which replaces the target.
void ConditionVariableImpl::AddDependency(ConditionVariableImpl* object)
{
    if (object)
        BlockOf(object)->condition.target.fetch_add(1, std::memory_order_seq_cst);
}

Bool ConditionVariableImpl::Set(ConditionVariableImpl* object)
{
    if (!object)
        return false;
    ConditionVariableBlock* block = BlockOf(object);
    Bool sticky = block->condition.observerList.load(std::memory_order_acquire) != nullptr;
    // The count must go up before the condition is set, because a waiter may wake and call Free
    // from that moment on. The matching decrement is the last access to the block.
    if (sticky)
        block->setsInProgress.fetch_add(1, std::memory_order_acq_rel);
    block->condition.Set();
    if (sticky)
        block->setsInProgress.fetch_sub(1, std::memory_order_acq_rel);
    return true;
}

// Waits in one of two ways. A worker thread with a sticky object registers in the observer list
// and uses the helping wait; other callers, and those passing the blocking flag, use the core
// condition's own wait. A null object returns false at once.
Bool ConditionVariableImpl::Wait(ConditionVariableImpl* object, const TimeValue& timeout, UInt32 flags)
{
    if (!object)
        return false;
    ConditionVariableBlock* block = BlockOf(object);
    CoreThread* thread = CallingRecord();
    Bool abortOnCancel = (flags & CONDITIONVARIABLE_WAIT_ABORT_ON_CANCEL) != 0;
    // NaN is the only value unequal to itself, so a NaN timeout becomes 0.0 seconds and other
    // values pass unchanged.
    Float64 seconds = timeout._value == timeout._value ? timeout._value : 0.0;
    Bool dummy = thread == GetDummyCoreThread(0) || thread == GetDummyCoreThread(1);
    if (!(flags & CONDITIONVARIABLE_WAIT_BLOCKING) && thread && !dummy &&
        !thread->nonWorker.load(std::memory_order_acquire) &&
        block->condition.observerList.load(std::memory_order_acquire))
    {
        void* observer = nullptr;
        WaiterRegistration registration =
            RegisterListWaiter(&block->observers, &IsSetCondition, &block->condition, thread, true, &observer);
        // FINISHED means the condition was already set, so there is no entry to remove. A result
        // other than FINISHED or ENTRY falls through to the blocking wait below.
        if (registration == WaiterRegistration::FINISHED)
            return true;
        if (registration == WaiterRegistration::ENTRY)
        {
            Bool set = block->condition.WaitHelping(thread, seconds, abortOnCancel);
            // The entry goes whatever the result: a long-lived object would otherwise collect one per wait, and
            // later notifications would wake records that may be gone.
            UnregisterListWaiter(&block->observers, thread, observer);
            return set;
        }
    }
    // The current job is looked up only if cancellation should end the wait; otherwise null is
    // passed and no job is tied to it.
    JobInterfacePart* job = abortOnCancel && thread ? thread->currentJob.load(std::memory_order_acquire) : nullptr;
    return block->condition.Wait(dummy ? nullptr : thread, seconds, job);
}

// Adds a job to run when the object is set. Null arguments give a nullptr error, and an auto-clear
// object gives an illegal state error because its set state does not last.
Result<void> ConditionVariableImpl::PrivateAddFinishedObserver(ConditionVariableImpl* object, const JobRef& observer,
                                                               JobQueueImpl* queue)
{
    if (!object || !observer)
        return CreateNullptrError(Here(__LINE__));
    ConditionVariableBlock* block = BlockOf(object);
    if (!block->condition.observerList.load(std::memory_order_acquire))
        return CreateIllegalStateError(
            Here(__LINE__), "ObservableFinished does not support auto-clear because it requires a sticky state.");
    // JOBQUEUE_CURRENT is a marker rather than a real queue, so it is resolved before coreQueue is
    // read through the pointer. JOBQUEUE_NONE is likewise never dereferenced and becomes a null
    // target.
    if (queue == JOBQUEUE_CURRENT)
        queue = JobQueue::GetDestinationQueue();
    CoreJobQueue* target = queue == JOBQUEUE_NONE ? nullptr : queue->coreQueue;
    if (!AddObserverOrRun(&block->observers, &IsSetCondition, &block->condition,
                          JobInterfacePart::FromBlock(observer.Get()), target))
        return CreateOutOfMemoryError(Here(__LINE__));
    return OK;
}

Int PrivateConditionVariableObserverCount(ConditionVariableImpl* object)
{
    if (!object)
        return 0;
    ConditionVariableBlock* block = BlockOf(object);
    // The lock gives a consistent read, but the count may be outdated as soon as it is released.
    block->observers.lock.Lock();
    Int count = block->observers.count;
    block->observers.lock.Unlock();
    return count;
}

Bool PrivateIsConditionVariableSet(ConditionVariableImpl* object)
{
    return object && BlockOf(object)->condition.IsSignalled();
}

Result<ConditionVariableRef> ConditionVariableRef::Create(Bool autoClear)
{
    ConditionVariableImpl* object = ConditionVariableInterface::AllocWithAutoClear(Here(__LINE__), autoClear);
    if (!object)
        return CreateOutOfMemoryError(Here(__LINE__));
    // Allocation already set the count to one reference, which the returned object takes over.
    return Adopt(object);
}

// ---------------------------------------------------------------------------------------------------------
// The data type of zelvo::ConditionVariableRef
// ---------------------------------------------------------------------------------------------------------

namespace
{

constexpr VALUEKIND CONDITIONVARIABLE_VALUEKIND =
    VALUEKIND::NONVIRTUAL_INTERFACE | VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ABSTRACT;

constexpr DataTypeImpl UninitializedRecord()
{
    DataTypeImpl record{};
    record._id = Id::FromLiteral("uninitialized");
    return record;
}

// Constant-initialised with a placeholder record, so its address can be stored during static
// initialisation before MakeConditionVariableType fills in the contents.
constinit StaticDataTypeStorage g_conditionVariableType{
    {0, 0}, MarkedWithSourceName(UninitializedRecord()), CONDITIONVARIABLE_TYPE_NAME, &g_kernelModule};

void ReleaseConditionVariableInstance(const DataTypeImpl*, const void* instance)
{
    auto* object = static_cast<ConditionVariableImpl*>(const_cast<void*>(instance));
    // Drops one reference rather than freeing directly, since other references may share the
    // object; a null instance is skipped.
    if (object)
        ConditionVariableReferences::Release(object);
}

String ConditionVariableToString(const DataTypeImpl*, const void* value, const FormatStatement*)
{
    return IdAtAddressToString(ConditionVariableInterface::_record._id, value);
}

// Default instances come from Alloc and are therefore sticky, so they accept observers. The caller
// receives the initial reference as a raw pointer.
Result<void*> NewConditionVariableInstance(const DataTypeImpl*)
{
    ConditionVariableImpl* object = ConditionVariableInterface::Alloc(Here(__LINE__));
    if (!object)
        return CreateOutOfMemoryError(Here(__LINE__));
    return static_cast<void*>(object);
}

// Only release, string conversion and creation are specific to this type; the other slots take the
// shared UndefinedHandle functions.
constexpr HandleTypeOperations CONDITIONVARIABLE_TYPE_OPERATIONS{
    &ReleaseConditionVariableInstance, &ConditionVariableToString,   &UndefinedHandleIsEqual,
    &UndefinedHandleCompare,           &UndefinedHandleHashCode,     &UndefinedHandleUniqueHashCode,
    &UndefinedHandleDescribeIO,        &NewConditionVariableInstance};

Result<void> MakeConditionVariableType(void* staticDataType, const EntityBase& declaration, UInt64 first, UInt64 second)
{
    return MakeHandleDataType(*static_cast<DataTypeImpl*>(staticDataType), declaration, first, second,
                              CONDITIONVARIABLE_VALUEKIND, CONDITIONVARIABLE_TYPE_OPERATIONS);
}

void DestructConditionVariableType()
{
    DataTypeImpl::DestructStatic(g_conditionVariableType.Get());
}

// Nothing to start or stop: the state lives in the individual objects.
Result<void> StartConditionVariables(ImplementationDefinition&)
{
    return OK;
}

void StopConditionVariables(ImplementationDefinition&) {}

Result<void> InitConditionVariableUnit()
{
    // The value kind shows whether the record has been built. While it still differs, registration
    // is skipped and the unit start succeeds, so a placeholder never reaches the registry.
    if (g_conditionVariableType.Get()._valueKind != CONDITIONVARIABLE_VALUEKIND)
        return OK;
    return PrivateRegisterDataTypeOnce(g_conditionVariableType.Get(), false);
}

} // namespace

const DataTypeImpl* ConditionVariableType()
{
    return &g_conditionVariableType.Get();
}

ZELVO_STATIC_INTERFACE_DEFINE_BOUND(ConditionVariableInterface, "net.zelvo.interface.conditionvariable",
                                    ZELVO_CONDITIONVARIABLE_METHODS, ConditionVariableImpl);

// Expands once per entry of the method list, so each listed name needs a ConditionVariableImpl
// member with the same name.
#define ZELVO_DETAIL_FILL_CONDITIONVARIABLE_SLOT(NAME, FLAGS, TEXT, ...) table.NAME = &ConditionVariableImpl::NAME;
void FillConditionVariableMethodTable(ConditionVariableInterface::MTable& table)
{
    ZELVO_CONDITIONVARIABLE_METHODS(ZELVO_DETAIL_FILL_CONDITIONVARIABLE_SLOT)
}
#undef ZELVO_DETAIL_FILL_CONDITIONVARIABLE_SLOT

constinit ImplementationDefinition g_conditionVariableImplementation{};

ZELVO_DECLARATION_REGISTER(g_conditionVariableDataTypeRegistry, REGISTRY, "net.zelvo.registry.datatypes");

// Fills the definition during static initialisation; it links the method table filler, the start
// and stop functions, and the type builder with the storage it writes to.
ZELVO_DETAIL_STATIC_INIT(InitEntityDefinitionFor(g_conditionVariableImplementation, ConditionVariableInterface::_record,
                                                 ::zelvoFileRegistration.unit, __FILE__, 0);
                         g_conditionVariableImplementation._implementationName = CONDITIONVARIABLE_IMPLEMENTATION_NAME;
                         g_conditionVariableImplementation._filler =
                             &detail::FillMethodTable<ConditionVariableInterface, &FillConditionVariableMethodTable>;
                         g_conditionVariableImplementation._init = &StartConditionVariables;
                         g_conditionVariableImplementation._stop = &StopConditionVariables;
                         g_conditionVariableImplementation._makeDataType = &MakeConditionVariableType;
                         g_conditionVariableImplementation._staticDataType = &g_conditionVariableType.Get())

static AtBinaryExit g_destructConditionVariableType{&DestructConditionVariableType};

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, &zelvo::InitConditionVariableUnit, nullptr,
                      {zelvo::g_conditionVariableDataTypeRegistry, "zelvo/registrybase.h"})
