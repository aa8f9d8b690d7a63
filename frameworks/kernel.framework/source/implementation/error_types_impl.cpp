// The standard error classes: each the error object plus a component of its own, with one prototype instance per
// class held by the class's declaration (which is also the preallocated error of that class); the ErrnoError
// message; aggregated errors and their list; data wrapper errors; and the makers through which the core's
// standard-error front ends make objects once the prototypes exist.
#include <atomic>
#include <cstring>
#include <new>

#include "zelvo/corehooks.h"
#include "zelvo/datawrapper_error.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/errortypes.h"
#include "zelvo/hashmap.h"
#include "zelvo/module.h"
#include "zelvo/objectsystem.h"
#include "zelvo/output.h"
#include "zelvo/refcount.h"
#include "zelvo/stringconversion.h"
#include "zelvo/system.h"
#include "zelvo/uniquehash.h"

namespace zelvo
{

namespace
{

// Odd multiplier shared by AggregatedGetHashCode and ErrorList::GetHashCode. Multiplying the
// running value by it before adding the next entry makes the hash depend on the order of the
// entries.
constexpr UInt64 HASH_FACTOR = 0xbf58476d1ce4e5b9ull;

// Erases a function's type so that it can sit in the untyped method tables. The compiler therefore
// no longer checks a table entry against the signature its slot expects; callers get the type back
// through MethodFunction.
template <typename F> const void* Fn(F function)
{
    return reinterpret_cast<const void*>(function);
}

// The entry of method index of the interface on an object, with the address to call it with.
template <typename FN> FN Method(const void* object, const InterfaceDeclaration& interface, Int index, const Char*& at)
{
    // The result is null when the object lacks the interface or the slot is empty, and then at is
    // left as it was. Callers therefore have to test the function before they use the address.
    const MethodEntry* entry = GetObjectMethodEntry(object, interface, index);
    if (!entry || !entry->function)
        return nullptr;
    // The implementation may belong to a component that does not start at the object's own
    // address, so the entry's adjustment has to be added before the call.
    at = static_cast<const Char*>(object) + entry->adjustment;
    return MethodFunction<FN>(*entry);
}

// ---------------------------------------------------------------------------------------------------------
// ErrnoError's message
// ---------------------------------------------------------------------------------------------------------

// strerror_r comes in two forms; each overload takes the answer of one.
[[maybe_unused]] const Char* ErrnoText(int answer, const Char* buffer)
{
    // The POSIX form returns a status and writes the text into the buffer, so the buffer counts
    // only when the status is 0. The int or pointer result of strerror_r picks the overload at
    // compile time, which leaves the other one unused.
    return answer == 0 ? buffer : "";
}
[[maybe_unused]] const Char* ErrnoText(const Char* answer, const Char*)
{
    // The GNU form returns the text itself, which may be a static string instead of the buffer, so
    // the buffer parameter is ignored here.
    return answer ? answer : "";
}

// Declared ahead because the component comes out of the registration macro near the end, while
// ErrnoGetMessage already needs it to get from its component data back to the object.
ComponentDefinition* ErrnoComponent();

// Builds the message when asked instead of storing it: the code is read back through the error
// interface, so an overriding PrivateGetCode is respected. With code 2 on Linux the text is "Errno
// #2: No such file or directory". A class without that method entry is reported with code 0.
String ErrnoGetMessage(const void* self)
{
    const void* object = GetObjectOfComponent(self, *ErrnoComponent());
    const Char* at = nullptr;
    Int64 code = 0;
    if (auto getCode = Method<ErrorInterface::PrivateGetCodeFn>(object, ErrorInterface::_declaration,
                                                                ErrorInterface::PrivateGetCode, at))
        code = getCode(at);
    // The text may point into this buffer, so the buffer has to stay in scope until the formatted
    // string has been made.
    Char buffer[256] = {};
    const Char* text = ErrnoText(strerror_r(int(code), buffer, sizeof(buffer)), buffer);
    return FormattedStringToString(FormatText("Errno #@: @", code, text));
}

// ---------------------------------------------------------------------------------------------------------
// The own components of the standard classes
// ---------------------------------------------------------------------------------------------------------

#define ZELVO_DETAIL_OWN_COMPONENT(NAME, INTERFACE)                                                                    \
    const ComponentMethods NAME##Methods[] = {{&INTERFACE::_declaration, nullptr, 0}};                                 \
    const EntityBase* const NAME##Interfaces[] = {&INTERFACE::_declaration};                                           \
    void Setup##NAME(ComponentDefinition& component)                                                                   \
    {                                                                                                                  \
        SetComponentMethods(component, NAME##Interfaces, 1, &BindComponentMethods<NAME##Methods, 1>);                  \
    }

// Each use yields a method table, an interface list and a Setup function that the class
// registration below takes as its SETUP argument. The table entry has no functions and a count of
// 0: such a component adds an interface to be recognised by, while the behaviour comes from the
// error object component beside it.
ZELVO_DETAIL_OWN_COMPONENT(OutOfMemory, OutOfMemoryErrorInterface)
ZELVO_DETAIL_OWN_COMPONENT(IllegalArgument, IllegalArgumentErrorInterface)
ZELVO_DETAIL_OWN_COMPONENT(IllegalState, IllegalStateErrorInterface)
ZELVO_DETAIL_OWN_COMPONENT(Unknown, UnknownErrorInterface)
ZELVO_DETAIL_OWN_COMPONENT(Shutdown, ShutdownErrorInterface)
ZELVO_DETAIL_OWN_COMPONENT(Unexpected, UnexpectedErrorInterface)
ZELVO_DETAIL_OWN_COMPONENT(Unresolved, UnresolvedErrorInterface)
ZELVO_DETAIL_OWN_COMPONENT(FunctionNotImplemented, FunctionNotImplementedErrorInterface)
ZELVO_DETAIL_OWN_COMPONENT(UnsupportedOperation, UnsupportedOperationErrorInterface)
ZELVO_DETAIL_OWN_COMPONENT(UnsupportedArgument, UnsupportedArgumentErrorInterface)
ZELVO_DETAIL_OWN_COMPONENT(UnregisteredDataType, UnregisteredDataTypeErrorInterface)
ZELVO_DETAIL_OWN_COMPONENT(Disabled, DisabledErrorInterface)
ZELVO_DETAIL_OWN_COMPONENT(OperationCancelled, OperationCancelledErrorInterface)
ZELVO_DETAIL_OWN_COMPONENT(Job, JobErrorInterface)
#undef ZELVO_DETAIL_OWN_COMPONENT

// A null-pointer error is also an illegal-argument error.
const ComponentMethods NullptrMethods[] = {{&IllegalArgumentErrorInterface::_declaration, nullptr, 0},
                                           {&NullptrErrorInterface::_declaration, nullptr, 0}};
// ErrorIsOfClass tests for an interface, so listing both here makes a null-pointer error pass for
// ILLEGAL_ARGUMENT as well as for NULLPTR. The reverse does not hold, because the illegal-argument
// component lists its own interface alone.
const EntityBase* const NullptrInterfaces[] = {&IllegalArgumentErrorInterface::_declaration,
                                               &NullptrErrorInterface::_declaration};
void SetupNullptr(ComponentDefinition& component)
{
    // The count passed here and the template argument both have to equal the length of the two
    // arrays.
    SetComponentMethods(component, NullptrInterfaces, 2, &BindComponentMethods<NullptrMethods, 2>);
}

// A function's position is its method index in ErrorInterface; the message getter sits at index 4.
// The null slots mark methods this component does not implement.
const void* const g_errnoErrorFunctions[] = {nullptr, nullptr, nullptr, nullptr, Fn(&ErrnoGetMessage),
                                             nullptr, nullptr, nullptr, nullptr, nullptr,
                                             nullptr, nullptr, nullptr, nullptr, nullptr,
                                             nullptr, nullptr, nullptr};
// Catches a method added to or removed from ErrorInterface, but not a reordering: if the methods
// change places with the count unchanged, the table has to be adapted by hand.
static_assert(sizeof(g_errnoErrorFunctions) / sizeof(g_errnoErrorFunctions[0]) == ErrorInterface::METHOD_COUNT);
// Unlike the marker components above, this one also lists ErrorInterface, since it replaces one of
// that interface's methods.
const ComponentMethods ErrnoMethods[] = {
    {&ErrnoErrorInterface::_declaration, nullptr, 0},
    {&ErrorInterface::_declaration, g_errnoErrorFunctions, ErrorInterface::METHOD_COUNT}};
// Same interfaces in the same order as ErrnoMethods.
const EntityBase* const ErrnoInterfaces[] = {&ErrnoErrorInterface::_declaration, &ErrorInterface::_declaration};
void SetupErrno(ComponentDefinition& component)
{
    SetComponentMethods(component, ErrnoInterfaces, 2, &BindComponentMethods<ErrnoMethods, 2>);
}

// ---------------------------------------------------------------------------------------------------------
// Aggregated errors
// ---------------------------------------------------------------------------------------------------------

struct AggregatedData
{
    // The object this component data belongs to. The add methods need it to invalidate the
    // message, and equality and hashing add the super entry's adjustment to it, so it has to be
    // set before any of them runs. CopyAggregated leaves it alone, since a copy belongs to a
    // different object.
    void* _self = nullptr;
    ErrorList _errors;
};

// Declared ahead for the same reason as ErrnoComponent: the component itself is defined by the
// registration below.
ComponentDefinition* AggregatedComponent();

// Finds the component data by its offset within the object's class, without a method call. Null
// means that the object is null or that its class does not contain the aggregated component, which
// is how GetList and AggregatedIsEqual tell aggregated errors from others.
const AggregatedData* FindAggregated(const void* object)
{
    if (!object)
        return nullptr;
    const ComponentInfo* entry = PrivateFindComponentEntry(GetObjectClassInfo(object), AggregatedComponent());
    return entry ? reinterpret_cast<const AggregatedData*>(static_cast<const Char*>(object) + entry->_offset) : nullptr;
}

// Works on the component data directly and does not look at whether the object is shared;
// AggregatedError::AddError makes the error writable before it gets here.
Bool AggregatedAddError(void* self, const Error& error)
{
    auto* data = static_cast<AggregatedData*>(self);
    if (!data->_errors.Append(error))
        return false;
    // The message is put together from the list, so text produced before the append no longer
    // fits. A failed append leaves the list as it was, and the text stays valid.
    PrivateInvalidateErrorMessageText(data->_self);
    return true;
}

// The reference is taken out of the caller's error only once the list has room for it, so after a
// false result the caller still holds its error.
Bool AggregatedAddErrorMove(void* self, Error& error)
{
    auto* data = static_cast<AggregatedData*>(self);
    if (!data->_errors.AppendMove(error))
        return false;
    PrivateInvalidateErrorMessageText(data->_self);
    return true;
}

// Counts null entries too, since adding does not filter them out.
Int64 AggregatedGetCount(const void* self)
{
    return static_cast<const AggregatedData*>(self)->_errors._count;
}

// GetError returns a reference, so the cases without an entry need an object that outlives the
// call. This null error serves the method below and AggregatedError::GetError.
const Error g_nullError;

// The reference points into the list's array. A later append may move that array to a new block,
// so a caller that wants to keep the entry across an append has to copy it.
const Error& AggregatedGetError(const void* self, Int64 index)
{
    const ErrorList& list = static_cast<const AggregatedData*>(self)->_errors;
    if (index < 0 || index >= list._count)
    {
        ZELVO_STOP("AggregatedError::GetError: index out of range.");
        // Gives callers a null error if execution continues after the stop.
        return g_nullError;
    }
    return list._data[index];
}

// Joins the entries' texts with line breaks. A null entry adds no text, but its line break is
// still written once there is text before it: entries A, null, B give "A", an empty line, then
// "B". Leading null entries leave no trace, because the result is still empty at that point.
String AggregatedGetMessage(const void* self)
{
    const ErrorList& list = static_cast<const AggregatedData*>(self)->_errors;
    String result;
    for (Int64 i = 0; i < list._count; ++i)
    {
        // A failed append clears what was gathered so far, and the loop goes on with the remaining
        // entries.
        if (!result.IsEmpty() && !result.AppendUtf8("\n"))
            result.Reset();
        if (list._data[i] && !result.Append(ErrorToString(list._data[i])))
            result.Reset();
    }
    return result;
}

// Looks up the implementation that comes after the aggregated component's own in the object's
// class, so that equality and hashing can include the rest of the error. An entry without a
// function counts as none.
const MethodEntry* AggregatedSuper(const void* object, Int method)
{
    const MethodEntry* super =
        PrivateGetSuperEntry(object, *AggregatedComponent(), ObjectInterface::_declaration, method);
    return super && super->function ? super : nullptr;
}

// Two aggregated errors are equal when their lists match entry by entry, in order, and the super
// implementation agrees too. An object without the aggregated component is never equal to one that
// has it. AggregatedGetHashCode combines the same two parts, so a change to what is compared here
// has to be reflected there.
Bool AggregatedIsEqual(const void* self, const void* other, EQUALITY equality)
{
    const auto* data = static_cast<const AggregatedData*>(self);
    const AggregatedData* theirs = FindAggregated(other);
    if (!theirs)
        return false;
    // Comparing an object with itself skips the list but still asks the super implementation.
    if (theirs != data)
    {
        if (data->_errors._count != theirs->_errors._count)
            return false;
        for (Int64 i = 0; i < data->_errors._count; ++i)
        {
            const Error& mine = data->_errors._data[i];
            const Error& their = theirs->_errors._data[i];
            // Identical references match at once, which also covers two null entries. A null entry
            // on this side against a real one on the other is a mismatch, and ErrorsEqual is not
            // asked.
            if (!(mine == their) && !(mine && ErrorsEqual(mine, their)))
                return false;
        }
    }
    // Without a super implementation the list alone decides.
    const MethodEntry* super = AggregatedSuper(data->_self, ObjectInterface::IsEqual);
    if (!super)
        return true;
    return MethodFunction<ObjectInterface::IsEqualFn>(*super)(static_cast<const Char*>(data->_self) + super->adjustment,
                                                              other, equality);
}

// Mixes the list's hash with that of the super implementation. An empty list gives h = 1; a list
// with one null entry gives a = 1 and h = 2, so the two differ. One entry with hash 10 gives a =
// 11 and h = 12. The super hash s then enters as s * HASH_FACTOR + h, with s = 0 when there is no
// super implementation.
UInt AggregatedGetHashCode(const void* self)
{
    const auto* data = static_cast<const AggregatedData*>(self);
    UInt64 h = 1;
    if (data->_errors._count > 0)
    {
        UInt64 a = 0;
        for (Int64 i = 0; i < data->_errors._count; ++i)
        {
            const Error& entry = data->_errors._data[i];
            // The added 1 makes a null entry count: without it, leading null entries would leave a
            // at 0 and not change the hash.
            a = a * HASH_FACTOR + (entry ? ErrorHashCode(entry) : 0) + 1;
        }
        h = a + 1;
    }
    UInt64 s = 0;
    if (const MethodEntry* super = AggregatedSuper(data->_self, ObjectInterface::GetHashCodeImpl))
        s = MethodFunction<ObjectInterface::GetHashCodeImplFn>(*super)(static_cast<const Char*>(data->_self) +
                                                                       super->adjustment);
    return s * HASH_FACTOR + h;
}

// Slot order is the method order of AggregatedErrorInterface: add, add by move, count, get. Fn
// erases the types, so two swapped entries would still compile.
const void* const g_aggregatedFunctions[] = {Fn(&AggregatedAddError), Fn(&AggregatedAddErrorMove),
                                             Fn(&AggregatedGetCount), Fn(&AggregatedGetError)};
// Equality sits at index 4 and hashing at index 6 of ObjectInterface. SetupAggregated names the
// same two methods again with AddImplementedMethod, so an override added here belongs there as
// well.
const void* const g_aggregatedObjectFunctions[] = {
    nullptr, nullptr, nullptr, nullptr, Fn(&AggregatedIsEqual), nullptr, Fn(&AggregatedGetHashCode), nullptr};
// Replaces the message getter at index 4, as the errno table does.
const void* const g_aggregatedErrorFunctions[] = {nullptr, nullptr, nullptr, nullptr, Fn(&AggregatedGetMessage),
                                                  nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, nullptr};
const ComponentMethods AggregatedMethods[] = {
    {&AggregatedErrorInterface::_declaration, g_aggregatedFunctions, AggregatedErrorInterface::METHOD_COUNT},
    {&ObjectInterface::_declaration, g_aggregatedObjectFunctions, ObjectInterface::METHOD_COUNT},
    {&ErrorInterface::_declaration, g_aggregatedErrorFunctions, ErrorInterface::METHOD_COUNT}};
// Same three interfaces in the same order as AggregatedMethods; the 3 in SetupAggregated stands
// for both lengths.
const EntityBase* const AggregatedInterfaces[] = {&AggregatedErrorInterface::_declaration,
                                                  &ObjectInterface::_declaration, &ErrorInterface::_declaration};

// Copies the list and leaves the destination's _self untouched. The entries themselves are not
// cloned: source and copy share the same error objects, each with its own reference. A failed
// allocation is passed on as an error.
Result<void> CopyAggregated(void* destination, const void* source, const ComponentDefinition&)
{
    auto* to = static_cast<AggregatedData*>(destination);
    const auto* from = static_cast<const AggregatedData*>(source);
    if (to == from)
        return OK;
    return to->_errors.CopyFrom(from->_errors);
}

// Reports the list under its field name and its offset in AggregatedData. The hook is read when
// the description is asked for, not during setup, so it has to be installed by then. Renaming or
// moving the field changes what is reported.
Result<void> DescribeAggregated(void* describer)
{
    auto describe = g_dataTypeHooks.describeElement.load(std::memory_order_acquire);
    return describe(describer, "_errors", DataType(&GetErrorDataType()), Int(offsetof(AggregatedData, _errors)), 0x800);
}

// Besides the method tables, this component has data of its own, so it has to supply construction,
// destruction, copying, size and alignment. These describe AggregatedData together, and taking
// them from the type keeps them right when a field is added; CopyAggregated, however, has to be
// extended by hand.
void SetupAggregated(ComponentDefinition& component)
{
    SetComponentMethods(component, AggregatedInterfaces, 3, &BindComponentMethods<AggregatedMethods, 3>);
    // The memory is handed in ready made, so the data is constructed in place, and the destructor
    // is called explicitly without freeing anything.
    component._construct = [](void* data) { new (data) AggregatedData(); };
    component._destruct = [](void* data) { static_cast<AggregatedData*>(data)->~AggregatedData(); };
    component._copyFrom = &CopyAggregated;
    component._describeIO = &DescribeAggregated;
    component._size = Int(sizeof(AggregatedData));
    component._alignment = Int(alignof(AggregatedData));
    // Equality and hashing are announced as a pair, in line with the two filled slots of
    // g_aggregatedObjectFunctions.
    ComponentDefinition::AddImplementedMethod(component, ObjectInterface::_declaration, ObjectInterface::IsEqual);
    ComponentDefinition::AddImplementedMethod(component, ObjectInterface::_declaration,
                                              ObjectInterface::GetHashCodeImpl);
}

// ---------------------------------------------------------------------------------------------------------
// Data wrapper errors
// ---------------------------------------------------------------------------------------------------------

struct DataWrapperData
{
    void* _self = nullptr;
    Data _data;
};

// Moves the content out of the caller's Data, which is why the parameter is not const. What the
// wrapper held before is replaced.
void DataWrapperSetData(void* self, Data& data)
{
    auto* wrapper = static_cast<DataWrapperData*>(self);
    Data::MoveAssign(wrapper->_data, data);
}

// Returns a reference to the stored value, not a copy: it lasts no longer than the error object
// and shows the new content after another SetData.
const Data& DataWrapperGetData(const void* self)
{
    return static_cast<const DataWrapperData*>(self)->_data;
}

// Slot order is the method order of DataWrapperErrorInterface: set first, then get.
const void* const g_dataWrapperFunctions[] = {Fn(&DataWrapperSetData), Fn(&DataWrapperGetData)};
const ComponentMethods DataWrapperMethods[] = {
    {&DataWrapperErrorInterface::_declaration, g_dataWrapperFunctions, DataWrapperErrorInterface::METHOD_COUNT}};
const EntityBase* const DataWrapperInterfaces[] = {&DataWrapperErrorInterface::_declaration};

// Copying the wrapped data can fail, and that result goes back to whoever copies the object. As
// with aggregated errors, _self is not copied.
Result<void> CopyDataWrapper(void* destination, const void* source, const ComponentDefinition&)
{
    auto* to = static_cast<DataWrapperData*>(destination);
    const auto* from = static_cast<const DataWrapperData*>(source);
    if (to == from)
        return OK;
    return Data::CopyFrom(to->_data, from->_data);
}

// Follows the pattern of SetupAggregated, but overrides neither equality, hashing nor the message,
// so the wrapped data plays no part in this component's answers to those.
void SetupDataWrapper(ComponentDefinition& component)
{
    SetComponentMethods(component, DataWrapperInterfaces, 1, &BindComponentMethods<DataWrapperMethods, 1>);
    component._construct = [](void* data) { new (data) DataWrapperData(); };
    component._destruct = [](void* data) { static_cast<DataWrapperData*>(data)->~DataWrapperData(); };
    component._copyFrom = &CopyDataWrapper;
    component._size = Int(sizeof(DataWrapperData));
    component._alignment = Int(alignof(DataWrapperData));
    component.AddFlags(COMPONENT_FLAG_FINAL);
}

// ---------------------------------------------------------------------------------------------------------
// Prototypes
// ---------------------------------------------------------------------------------------------------------

// The declaration definitions of the classes, in ERROR_CLASS order (filled by the registration below).
EntityDefinition* g_prototypeDefinitions[Int(ERROR_CLASS::COUNT)] = {};

// Gives GetErrorPrototype something to refer to when a class has no slot; it tests as null like a
// slot that has not been filled.
const Error g_noPrototype;

// Treats the declaration's value word as an Error handle, which works because a handle is exactly
// as large as that word. Assigning through the result releases whatever the word held, so the word
// has to be null or a valid reference at that time.
Error* SlotOf(EntityDefinition& definition)
{
    static_assert(sizeof(Error) == sizeof(definition._value), "the value word holds the prototype");
    return reinterpret_cast<Error*>(&definition._value);
}

// One instance of each class, kept in its declaration's value and marked as preallocated under the value's address.
// Made by the unit's init (after its classes are registered) rather than by makers of the declarations, so that the
// declarations carry no operations the object system would have to undo one by one. A failed init is not
// recorded, so the shutdown would not free what it made: it drops the prototypes made so far itself.
void FreePrototypes();

Result<void> InitPrototypes()
{
    // Classes are made in ERROR_CLASS order. Until a slot is filled, MakeHook finds no prototype
    // for that class and uses the core maker, so errors raised during this loop can still be
    // reported.
    for (Int i = 0; i < Int(ERROR_CLASS::COUNT); ++i)
    {
        EntityDefinition* definition = g_prototypeDefinitions[i];
        if (!definition)
            continue;
        // The class and its declaration are registered under the same id, which is what makes this
        // lookup work.
        ClassImpl* cls = FindRegisteredClass(definition->_id);
        if (!cls)
        {
            FreePrototypes();
            return PrivateGetNullReturnError(0);
        }
        Result<ObjectRef> made = ClassImpl::Create(cls);
        if (!made)
        {
            // Takes its own reference to the error first, because FreePrototypes also clears the
            // current error.
            Error error = made.GetError();
            FreePrototypes();
            return error;
        }
        PrivateMarkErrorObjectsMade();
        // Disconnect gives up the handle's reference and Adopt takes it over, so the slot ends up
        // as the owner without a change to the count. The cast treats the start of the object as
        // the ErrorObject; the class component lists put g_errorObjectComponent first.
        Error* slot = SlotOf(*definition);
        *slot = Error::Adopt(static_cast<ErrorObject*>(made.GetValue().Disconnect()));
        SetErrorPreallocation(*slot, slot);
    }
    return OK;
}

// Releases the slots in reverse order of creation. It copes with a partly filled set, since
// assigning null to an empty slot changes nothing, so InitPrototypes can call it from the middle
// of its loop. From then on GetErrorPrototype yields null errors, and the makers go back to core
// records.
void FreePrototypes()
{
    for (Int i = Int(ERROR_CLASS::COUNT) - 1; i >= 0; --i)
    {
        if (EntityDefinition* definition = g_prototypeDefinitions[i])
            *SlotOf(*definition) = nullptr;
    }
    // The thread that stops the object system drops what it still holds of the objects.
    ClearCurrentError();
    PrivateClearDebugError();
}

// Indexed by ERROR_CLASS, in the same order as CLASS_INTERFACES and the INDEX arguments of the
// registrations: index 13, for example, is errno in all three. The additional last entry is an
// empty id that GetErrorClassIdOf returns for an invalid class.
constexpr Id CLASS_IDS[Int(ERROR_CLASS::COUNT) + 1] = {
    Id::FromLiteral("net.zelvo.error.outofmemory"),
    Id::FromLiteral("net.zelvo.error.nullptr"),
    Id::FromLiteral("net.zelvo.error.illegalargument"),
    Id::FromLiteral("net.zelvo.error.illegalstate"),
    Id::FromLiteral("net.zelvo.error.unknown"),
    Id::FromLiteral("net.zelvo.error.shutdown"),
    Id::FromLiteral("net.zelvo.error.unexpected"),
    Id::FromLiteral("net.zelvo.error.unresolved"),
    Id::FromLiteral("net.zelvo.error.functionnotimplemented"),
    Id::FromLiteral("net.zelvo.error.unsupportedoperation"),
    Id::FromLiteral("net.zelvo.error.unsupportedargument"),
    Id::FromLiteral("net.zelvo.error.unregistereddatatype"),
    Id::FromLiteral("net.zelvo.error.disabled"),
    Id::FromLiteral("net.zelvo.error.errno"),
    Id::FromLiteral("net.zelvo.object.aggregatederror"),
    Id::FromLiteral("net.zelvo.error.datawrapper"),
    Id::FromLiteral("net.zelvo.error.OperationCancelledError"),
    Id::FromLiteral("net.zelvo.error.job"),
    Id{nullptr, 0},
};

// Has to stay in step with CLASS_IDS. A missing entry at the end would still compile and leave a
// null pointer, and ErrorIsOfClass would then answer false for that class.
const InterfaceDeclaration* const CLASS_INTERFACES[Int(ERROR_CLASS::COUNT)] = {
    &OutOfMemoryErrorInterface::_declaration,
    &NullptrErrorInterface::_declaration,
    &IllegalArgumentErrorInterface::_declaration,
    &IllegalStateErrorInterface::_declaration,
    &UnknownErrorInterface::_declaration,
    &ShutdownErrorInterface::_declaration,
    &UnexpectedErrorInterface::_declaration,
    &UnresolvedErrorInterface::_declaration,
    &FunctionNotImplementedErrorInterface::_declaration,
    &UnsupportedOperationErrorInterface::_declaration,
    &UnsupportedArgumentErrorInterface::_declaration,
    &UnregisteredDataTypeErrorInterface::_declaration,
    &DisabledErrorInterface::_declaration,
    &ErrnoErrorInterface::_declaration,
    &AggregatedErrorInterface::_declaration,
    &DataWrapperErrorInterface::_declaration,
    &OperationCancelledErrorInterface::_declaration,
    &JobErrorInterface::_declaration,
};

Bool IsValidClass(ERROR_CLASS errorClass)
{
    // COUNT itself is rejected: it is a valid index for CLASS_IDS, but one past the end of the
    // other class tables.
    return Int(errorClass) >= 0 && Int(errorClass) < Int(ERROR_CLASS::COUNT);
}

// The fallback record of a class: its core kind's, the out-of-memory one for a class the core has none of.
ErrorObject* FallbackOf(ERROR_CLASS errorClass)
{
    // Maps back what ClassOfKind maps forward; a class that gains a core kind needs a case in
    // both.
    switch (errorClass)
    {
    case ERROR_CLASS::OUT_OF_MEMORY:
        return GetFallbackError(CORE_ERROR::OUT_OF_MEMORY);
    case ERROR_CLASS::NULLPTR:
        return GetFallbackError(CORE_ERROR::NULLPTR);
    case ERROR_CLASS::ILLEGAL_ARGUMENT:
        return GetFallbackError(CORE_ERROR::ILLEGAL_ARGUMENT);
    case ERROR_CLASS::ILLEGAL_STATE:
        return GetFallbackError(CORE_ERROR::ILLEGAL_STATE);
    case ERROR_CLASS::UNKNOWN:
        return GetFallbackError(CORE_ERROR::UNKNOWN);
    case ERROR_CLASS::SHUTDOWN:
        return GetFallbackError(CORE_ERROR::SHUTDOWN);
    case ERROR_CLASS::UNEXPECTED:
        return GetFallbackError(CORE_ERROR::UNEXPECTED);
    case ERROR_CLASS::UNRESOLVED:
        return GetFallbackError(CORE_ERROR::UNRESOLVED);
    case ERROR_CLASS::FUNCTION_NOT_IMPLEMENTED:
        return GetFallbackError(CORE_ERROR::FUNCTION_NOT_IMPLEMENTED);
    case ERROR_CLASS::OPERATION_CANCELLED:
        return GetFallbackError(CORE_ERROR::OPERATION_CANCELLED);
    case ERROR_CLASS::JOB:
        return GetFallbackError(CORE_ERROR::JOB);
    // Reached by the unsupported operation, unsupported argument, unregistered data type,
    // disabled, errno, aggregated and data wrapper classes. A caller that asked for one of these
    // can therefore receive an out-of-memory error, without the interface it asked for.
    default:
        return GetFallbackError(CORE_ERROR::OUT_OF_MEMORY);
    }
}

// The class of the core kinds that have one.
ERROR_CLASS ClassOfKind(CORE_ERROR kind)
{
    switch (kind)
    {
    case CORE_ERROR::OUT_OF_MEMORY:
        return ERROR_CLASS::OUT_OF_MEMORY;
    case CORE_ERROR::NULLPTR:
        return ERROR_CLASS::NULLPTR;
    case CORE_ERROR::ILLEGAL_ARGUMENT:
        return ERROR_CLASS::ILLEGAL_ARGUMENT;
    case CORE_ERROR::ILLEGAL_STATE:
        return ERROR_CLASS::ILLEGAL_STATE;
    case CORE_ERROR::FUNCTION_NOT_IMPLEMENTED:
        return ERROR_CLASS::FUNCTION_NOT_IMPLEMENTED;
    case CORE_ERROR::UNRESOLVED:
        return ERROR_CLASS::UNRESOLVED;
    case CORE_ERROR::UNKNOWN:
        return ERROR_CLASS::UNKNOWN;
    case CORE_ERROR::UNEXPECTED:
        return ERROR_CLASS::UNEXPECTED;
    case CORE_ERROR::SHUTDOWN:
        return ERROR_CLASS::SHUTDOWN;
    case CORE_ERROR::OPERATION_CANCELLED:
        return ERROR_CLASS::OPERATION_CANCELLED;
    case CORE_ERROR::JOB:
        return ERROR_CLASS::JOB;
    // COUNT stands for "no class": MakeHook then uses the core maker, and PreallocatedHook returns
    // null.
    default:
        return ERROR_CLASS::COUNT;
    }
}

// Set while this thread clones: an error made on the way (the clone's own failure) comes from the core maker.
thread_local Bool t_cloning = false;

// Calls method index of the error interface on an object the caller owns; false when the class has no entry.
template <typename FN, typename... A> Bool CallOnOwn(void* object, Int index, A&&... arguments)
{
    // Goes through the object's method table instead of calling the error object directly, so a
    // class that overrides a setter gets its own version called.
    const Char* at = nullptr;
    FN function = Method<FN>(object, ErrorInterface::_declaration, index, at);
    if (!function)
        return false;
    // Method hands out a const address because it also serves read-only callers. The object here
    // is a fresh clone that its maker still owns alone, so it may be written to.
    function(const_cast<Char*>(at), std::forward<A>(arguments)...);
    return true;
}

// Produces a new error from a prototype and applies whichever of location, message and code are
// given. The caller receives the one reference to the clone. Null means no prototype, a clone
// already under way on this thread, a failed clone or a missing setter entry; most callers then
// switch to a fallback record.
ErrorObject* CloneWith(const ErrorObject* prototype, const SourceLocation* location, const String* message,
                       const Int64* code)
{
    // Stops recursion. If cloning runs out of memory, the error for that arrives at MakeHook on
    // the same thread; with the flag set it goes to the core maker instead of starting another
    // clone that would fail the same way.
    if (!prototype || t_cloning)
        return nullptr;
    t_cloning = true;
    // A clone straight from the prototype, which keeps its count untouched.
    Result<void*> clone = ClassImpl::CloneInstance(prototype);
    // The handle owns the clone from here on, so a clone that could not be set up completely is
    // released when the function returns.
    ObjectRef handle = clone ? ObjectRef::Adopt(clone.GetValue()) : ObjectRef();
    ErrorObject* made = nullptr;
    if (clone)
    {
        // The clone is this call's own: set through the error interface (so that overrides apply), no
        // copy-on-write check needed.
        void* object = clone.GetValue();
        // Steps run in the order location, message, code, and the first one without a method entry
        // skips the rest.
        Bool set =
            !location || CallOnOwn<ErrorInterface::SetLocationFn>(object, ErrorInterface::SetLocation, *location);
        // An empty message is treated like none, so the clone keeps whatever message it got from
        // the prototype.
        if (set && message && !message->IsEmpty())
            set = CallOnOwn<ErrorInterface::SetMessageFn>(object, ErrorInterface::SetMessage, *message);
        if (set && code)
            set = CallOnOwn<ErrorInterface::PrivateSetCodeFn>(object, ErrorInterface::PrivateSetCode, *code);
        // Takes the reference out of the handle, which would otherwise release the clone on
        // return.
        if (set)
            made = static_cast<ErrorObject*>(handle.Disconnect());
    }
    // Reached on every path after the flag was set. A return added further up would leave it set,
    // and later clones on this thread would then come back null.
    t_cloning = false;
    return made;
}

ErrorObject* CloneHook(const ErrorObject* prototype, const SourceLocation* location, const String* message)
{
    // This hook carries no code, so the clone keeps the prototype's.
    return CloneWith(prototype, location, message, nullptr);
}

// The maker of the core's front ends: a clone of the class's prototype while the prototypes exist (the code
// is kept only by unknown errors, the one class for which it tells more than the class), the core record
// otherwise; the fallback record of the kind when the clone cannot be made.
ErrorObject* MakeHook(CORE_ERROR kind, Int code, const SourceLocation* location, const Char* message, Int length)
{
    ERROR_CLASS errorClass = ClassOfKind(kind);
    // Covers kinds without a class of their own as well as errors raised while this thread is
    // cloning.
    if (errorClass == ERROR_CLASS::COUNT || t_cloning)
        return ErrorHookDefaults::Make(kind, code, location, message, length);
    // A copy of the handle, not a reference to the slot, so this function holds the prototype
    // itself for as long as it clones from it.
    Error prototype = GetErrorPrototype(errorClass);
    if (!prototype)
        return ErrorHookDefaults::Make(kind, code, location, message, length);
    // A message whose text cannot be made gives the fallback record, not an error without its message.
    String text;
    // Any negative length is passed on as -1. A null message skips the conversion altogether, and
    // CloneWith then receives no message instead of an empty one.
    if (message && !text.SetCString(message, length < 0 ? -1 : length))
        return GetFallbackError(kind);
    // Widened into a local because CloneWith takes the code by address, where null means that the
    // code is left alone.
    Int64 code64 = code;
    ErrorObject* made = CloneWith(prototype.GetObject(), location, message ? &text : nullptr,
                                  kind == CORE_ERROR::UNKNOWN ? &code64 : nullptr);
    return made ? made : GetFallbackError(kind);
}

// Returns the prototype itself, not a clone. The local copy adds a reference and Disconnect passes
// it to the caller, so the slot keeps its own.
ErrorObject* PreallocatedHook(CORE_ERROR kind)
{
    ERROR_CLASS errorClass = ClassOfKind(kind);
    if (errorClass == ERROR_CLASS::COUNT)
        return nullptr;
    Error prototype = GetErrorPrototype(errorClass);
    return prototype.Disconnect();
}

Block<const Error> AggregatedErrorsHook(const ErrorObject* error)
{
    // Share takes a reference of its own for a temporary that ends with this statement. The list
    // stays valid afterwards because the caller's error still holds the object; the block must not
    // be used beyond that error's life or across an append to it.
    const ErrorList* list = AggregatedError::GetList(Error::Share(const_cast<ErrorObject*>(error)));
    return list ? list->GetBlock() : Block<const Error>();
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// The list of an aggregated error
// ---------------------------------------------------------------------------------------------------------

Bool ErrorList::Reserve(Int added, Bool exact)
{
    // Makes room for added more entries without changing the count. On failure it returns before
    // anything is touched, so the list keeps its entries, its buffer and its capacity.
    if (added <= 0 || _capacity >= _count + added)
        return true;
    // An exact request takes just what is needed, as copying does. Otherwise a small list settles
    // in the inline buffer, and a larger one grows by half: capacity 8 plus 1 entry gives 9 * 3 /
    // 2 = 13 before rounding. Repeated appends thus do not allocate each time.
    Int n;
    if (exact)
        n = _count + added;
    else if (_capacity + added <= INLINE_COUNT)
        n = INLINE_COUNT;
    else
        n = _capacity > 0 ? (_capacity + added) * 3 / 2 : added;
    // Rounds up to a multiple of INLINE_COUNT. The mask works only while INLINE_COUNT is a power
    // of two; with 4, for example, 13 would become 16.
    n = (n + INLINE_COUNT - 1) & ~Int(INLINE_COUNT - 1);
    Error* inlineBuffer = reinterpret_cast<Error*>(_inline);
    Error* target = inlineBuffer;
    // Anything that fits inline needs no allocation, so this path cannot fail.
    if (n > INLINE_COUNT)
    {
        target = static_cast<Error*>(System::Alloc(n * Int(sizeof(Error)), ZELVO_SOURCE_LOCATION));
        if (!target)
            return false;
    }
    else
    {
        n = INLINE_COUNT;
    }
    // A list that already uses its inline buffer and still fits there needs nothing moved; only
    // the capacity is updated, as on the first append after Flush.
    if (target != _data)
    {
        // The references move over as they are; their counts do not change.
        std::memcpy(static_cast<void*>(target), static_cast<const void*>(_data), size_t(_count) * sizeof(Error));
        // The old block is freed without destroying its entries, because the bytes just copied now
        // own those references. The inline buffer is part of the list and must not be freed.
        if (_data != inlineBuffer)
            System::Free(_data);
        _data = target;
    }
    _capacity = n;
    return true;
}

Bool ErrorList::Append(const Error& error)
{
    if (!Reserve(1))
        return false;
    // Memory beyond _count holds no constructed Error, so the entry is constructed in place; an
    // assignment would try to release a reference that is not there. The count goes up last, so it
    // covers constructed entries only.
    new (&_data[_count]) Error(error);
    ++_count;
    return true;
}

// Like Append, but the reference changes owner instead of being added to, and the source is
// touched only after Reserve has succeeded.
Bool ErrorList::AppendMove(Error& error)
{
    if (!Reserve(1))
        return false;
    new (&_data[_count]) Error(std::move(error));
    ++_count;
    return true;
}

// Releases the entries from last to first and returns to the empty state.
void ErrorList::Flush()
{
    for (Int64 i = _count - 1; i >= 0; --i)
        _data[i].~Error();
    _count = 0;
    Error* inlineBuffer = reinterpret_cast<Error*>(_inline);
    if (_data != inlineBuffer)
        System::Free(_data);
    _data = inlineBuffer;
    // The capacity becomes 0 although the inline buffer is in place; the next Reserve raises it to
    // INLINE_COUNT without an allocation, provided the entries fit.
    _capacity = 0;
}

// Replaces the content with references to the same error objects. The old entries go first, so a
// failed allocation leaves this list empty instead of restoring them.
Result<void> ErrorList::CopyFrom(const ErrorList& source)
{
    // Without this check, copying a list onto itself would flush the very entries it is about to
    // read.
    if (&source == this)
        return OK;
    Flush();
    if (source._count == 0)
        return OK;
    if (!Reserve(source._count, true))
        return PrivateSetCurrentErrorOfType(ZELVO_SOURCE_LOCATION, 0);
    for (Int64 i = 0; i < source._count; ++i)
        new (&_data[i]) Error(source._data[i]);
    // Set once after the loop, since the entries are constructed directly and not through Append.
    _count = source._count;
    return OK;
}

// Puts the texts in braces with commas between them: two entries give "{first,second}", an empty
// list "{}". Unlike AggregatedGetMessage, it passes null entries to ErrorToString as well.
String ErrorList::ToString(Block<const Error> list)
{
    String result = StringFromCString("{");
    for (Int i = 0; i < list.GetCount(); ++i)
    {
        if (i > 0 && !result.AppendUtf8(","))
            result.Reset();
        if (!result.Append(ErrorToString(list[i])))
            result.Reset();
    }
    if (!result.AppendUtf8("}"))
        result.Reset();
    return result;
}

// Same recurrence as the loop in AggregatedGetHashCode, but without the final added 1 and the
// super part: an empty list gives 0, and one entry with hash 10 gives 11. The two functions
// therefore return different values for the same entries.
UInt64 ErrorList::GetHashCode(Block<const Error> list)
{
    UInt64 a = 0;
    for (Int i = 0; i < list.GetCount(); ++i)
        a = (list[i] ? ErrorHashCode(list[i]) : 0) + a * HASH_FACTOR + 1;
    return a;
}

UniqueHash ErrorList::GetUniqueHashCode(Block<const Error> list)
{
    UniqueHasherState state;
    PrivateHasherInitialize(state);
    // A null entry is combined as a default UniqueHash instead of being skipped, so its position
    // still influences the result.
    for (Int i = 0; i < list.GetCount(); ++i)
        PrivateHasherCombine(state, list[i] ? ErrorUniqueHashCode(list[i]) : UniqueHash{});
    return PrivateHasherFinalize(state);
}

Bool ErrorList::IsEqual(Block<const Error> list, const Block<const Error>* other)
{
    // A missing other list counts as an empty one.
    if (!other)
        return list.GetCount() == 0;
    // Same array and same length means the same entries, so the comparison of each one can be left
    // out.
    if (other->GetFirst() == list.GetFirst() && other->GetCount() == list.GetCount())
        return true;
    if (other->GetCount() != list.GetCount())
        return false;
    for (Int i = 0; i < list.GetCount(); ++i)
    {
        // Identity is tried first as the cheap test; ErrorsEqual compares the contents of distinct
        // objects.
        if (!(list[i] == (*other)[i]) && !ErrorsEqual(list[i], (*other)[i]))
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Classes and prototypes
// ---------------------------------------------------------------------------------------------------------

const Id& GetErrorClassIdOf(ERROR_CLASS errorClass)
{
    // An invalid class is mapped to index COUNT, the empty id at the end of the table, so a
    // reference can be returned in either case.
    return CLASS_IDS[IsValidClass(errorClass) ? Int(errorClass) : Int(ERROR_CLASS::COUNT)];
}

const InterfaceDeclaration* GetErrorClassInterface(ERROR_CLASS errorClass)
{
    return IsValidClass(errorClass) ? CLASS_INTERFACES[Int(errorClass)] : nullptr;
}

// Null for an invalid class or one whose declaration has not been entered in the table. A slot
// that exists may still hold a null error, before InitPrototypes and after FreePrototypes.
const Error* GetErrorPrototypeSlot(ERROR_CLASS errorClass)
{
    if (!IsValidClass(errorClass) || !g_prototypeDefinitions[Int(errorClass)])
        return nullptr;
    return SlotOf(*g_prototypeDefinitions[Int(errorClass)]);
}

// Folds "no slot" into a null error, so callers test one condition. The reference is to the live
// slot, whose content goes away with FreePrototypes; the makers above and below copy it first.
const Error& GetErrorPrototype(ERROR_CLASS errorClass)
{
    const Error* slot = GetErrorPrototypeSlot(errorClass);
    return slot ? *slot : g_noPrototype;
}

// Tests for the interface, not the exact class, so an error from another class that implements the
// same interface passes too.
Bool ErrorIsOfClass(const Error& error, ERROR_CLASS errorClass)
{
    const InterfaceDeclaration* interface = GetErrorClassInterface(errorClass);
    return interface && ErrorImplements(error, *interface);
}

// Tries a clone of the prototype first. CloneWith accepts a null prototype and returns null, so a
// missing prototype and a failed clone lead to the same fallback. The fallback record carries
// neither this location nor, in the overload below, the message.
Error CreateErrorOfClass(ERROR_CLASS errorClass, const SourceLocation& location)
{
    // Replaced before anything is looked up, so an invalid value ends as an unknown error and not
    // as the out-of-memory record that FallbackOf has as its default.
    if (!IsValidClass(errorClass))
        errorClass = ERROR_CLASS::UNKNOWN;
    Error prototype = GetErrorPrototype(errorClass);
    if (ErrorObject* made = CloneWith(prototype.GetObject(), &location, nullptr, nullptr))
        return Error::Adopt(made);
    return Error::Adopt(FallbackOf(errorClass));
}

Error CreateErrorOfClass(ERROR_CLASS errorClass, const SourceLocation& location, const String& message)
{
    if (!IsValidClass(errorClass))
        errorClass = ERROR_CLASS::UNKNOWN;
    Error prototype = GetErrorPrototype(errorClass);
    if (ErrorObject* made = CloneWith(prototype.GetObject(), &location, &message, nullptr))
        return Error::Adopt(made);
    return Error::Adopt(FallbackOf(errorClass));
}

// Accepts any error object as the model, not just the class prototypes. There is no fallback here:
// the result is a null error when the model is not an error object or the clone fails, so callers
// have to check for that.
Error CloneErrorObject(const Error& prototype, const SourceLocation& location, const String* message)
{
    if (!IsErrorObject(prototype))
        return Error();
    return Error::Adopt(CloneWith(prototype.GetObject(), &location, message, nullptr));
}

// The code is stored through PrivateSetCode and no message is set; ErrnoGetMessage turns the code
// into text on demand. If the clone fails, the result is the out-of-memory record and the errno
// code is lost.
Error CreateErrnoError(const SourceLocation& location, Int64 errnoCode)
{
    Error prototype = GetErrorPrototype(ERROR_CLASS::ERRNO);
    if (ErrorObject* made = CloneWith(prototype.GetObject(), &location, nullptr, &errnoCode))
        return Error::Adopt(made);
    return Error::Adopt(FallbackOf(ERROR_CLASS::ERRNO));
}

// ---------------------------------------------------------------------------------------------------------
// Aggregated and data wrapper errors
// ---------------------------------------------------------------------------------------------------------

Error AggregatedError::Create(const SourceLocation& location)
{
    // When memory is short this can return a fallback record without the aggregated component.
    // GetList then gives null and AddError returns false.
    return CreateErrorOfClass(ERROR_CLASS::AGGREGATED, location);
}

Error CreateAggregatedError(const SourceLocation& location)
{
    return AggregatedError::Create(location);
}

// Reads the component data directly and returns null for errors that are not aggregated, so it
// doubles as the type test for the functions below. The pointer lasts as long as the error object
// does.
const ErrorList* AggregatedError::GetList(const Error& aggregated)
{
    if (!IsErrorObject(aggregated))
        return nullptr;
    const AggregatedData* data = FindAggregated(aggregated.GetObject());
    return data ? &data->_errors : nullptr;
}

namespace
{

// Prepares a call that modifies the error. The type test comes first, so an unsuitable error is
// not copied for nothing. MakeErrorWritable may put a different object into the handle, so the
// method and its address are looked up only afterwards.
template <typename FN> FN AggregatedMethod(Error& aggregated, Int index, const Char*& at)
{
    if (!AggregatedError::GetList(aggregated) || !MakeErrorWritable(aggregated))
        return nullptr;
    return Method<FN>(aggregated.GetObject(), AggregatedErrorInterface::_declaration, index, at);
}

} // namespace

// False covers an error that is not aggregated, a failed copy, a missing method and a failed
// append alike.
Bool AggregatedError::AddError(Error& aggregated, const Error& error)
{
    const Char* at = nullptr;
    auto function =
        AggregatedMethod<AggregatedErrorInterface::AddErrorFn>(aggregated, AggregatedErrorInterface::AddError, at);
    return function && function(const_cast<Char*>(at), error);
}

Bool AggregatedError::AddError(Error& aggregated, Error&& error)
{
    const Char* at = nullptr;
    auto function = AggregatedMethod<AggregatedErrorInterface::AddErrorMoveFn>(
        aggregated, AggregatedErrorInterface::AddErrorMove, at);
    // A named rvalue reference is an lvalue, so it binds to the method's Error& parameter. The
    // move happens inside the list's AppendMove, so after a false result from an earlier step the
    // caller's error is unchanged.
    return function && function(const_cast<Char*>(at), error);
}

// Reads the list itself, whereas GetError goes through the method table, so an overriding class
// influences only the latter.
Int64 AggregatedError::GetCount(const Error& aggregated)
{
    const ErrorList* list = GetList(aggregated);
    return list ? list->_count : 0;
}

const Error& AggregatedError::GetError(const Error& aggregated, Int64 index)
{
    // An error that is not aggregated gives a null error without the stop that an index out of
    // range triggers in AggregatedGetError.
    if (!GetList(aggregated))
        return g_nullError;
    const Char* at = nullptr;
    auto function = Method<AggregatedErrorInterface::GetErrorFn>(
        aggregated.GetObject(), AggregatedErrorInterface::_declaration, AggregatedErrorInterface::GetError, at);
    return function ? function(at, index) : g_nullError;
}

Error DataWrapperError::Create(const SourceLocation& location)
{
    return CreateErrorOfClass(ERROR_CLASS::DATA_WRAPPER, location);
}

namespace
{
// Returned by reference when there is no wrapped data to refer to.
const Data g_noData;
}

Bool DataWrapperError::SetData(Error& error, Data&& data)
{
    // The class is tested before the error is made writable, so a wrong type costs no copy and
    // leaves both arguments as they were.
    if (!ErrorIsOfClass(error, ERROR_CLASS::DATA_WRAPPER) || !MakeErrorWritable(error))
        return false;
    const Char* at = nullptr;
    auto function = Method<DataWrapperErrorInterface::SetDataFn>(
        error.GetObject(), DataWrapperErrorInterface::_declaration, DataWrapperErrorInterface::SetData, at);
    if (!function)
        return false;
    // The content leaves the caller's data here, so after a false result it is still in place.
    function(const_cast<Char*>(at), data);
    return true;
}

// An error of another class gives the empty data, which looks the same as a wrapper that was never
// filled; callers that need to tell them apart have to test the class first.
const Data& DataWrapperError::GetData(const Error& error)
{
    if (!ErrorIsOfClass(error, ERROR_CLASS::DATA_WRAPPER))
        return g_noData;
    const Char* at = nullptr;
    auto function = Method<DataWrapperErrorInterface::GetDataFn>(
        error.GetObject(), DataWrapperErrorInterface::_declaration, DataWrapperErrorInterface::GetData, at);
    return function ? function(at) : g_noData;
}

// ---------------------------------------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------------------------------------

ZELVO_INTERFACE_DECLARE(OutOfMemoryErrorInterface, "net.zelvo.interface.outofmemoryerror", nullptr);
// The id strings in these declarations are repeated as INTERFACE_ID in the registrations below,
// and the two spellings have to stay identical.
ZELVO_INTERFACE_DECLARE(NullptrErrorInterface, "net.zelvo.interface.nullptrerror", nullptr);
ZELVO_INTERFACE_DECLARE(IllegalArgumentErrorInterface, "net.zelvo.interface.illegalargumenterror", nullptr);
ZELVO_INTERFACE_DECLARE(IllegalStateErrorInterface, "net.zelvo.interface.illegalstateerror", nullptr);
ZELVO_INTERFACE_DECLARE(UnknownErrorInterface, "net.zelvo.interface.unknownerror", nullptr);
ZELVO_INTERFACE_DECLARE(ShutdownErrorInterface, "net.zelvo.interface.shutdownerror", nullptr);
ZELVO_INTERFACE_DECLARE(UnexpectedErrorInterface, "net.zelvo.interface.unexpectederror", nullptr);
ZELVO_INTERFACE_DECLARE(UnresolvedErrorInterface, "net.zelvo.interface.unresolvederror", nullptr);
ZELVO_INTERFACE_DECLARE(FunctionNotImplementedErrorInterface, "net.zelvo.interface.functionnotimplementederror",
                        nullptr);
ZELVO_INTERFACE_DECLARE(UnsupportedOperationErrorInterface, "net.zelvo.interface.unsupportedoperationerror", nullptr);
ZELVO_INTERFACE_DECLARE(UnsupportedArgumentErrorInterface, "net.zelvo.interface.unsupportedargumenterror", nullptr);
ZELVO_INTERFACE_DECLARE(UnregisteredDataTypeErrorInterface, "net.zelvo.interface.unregistereddatatypeerror", nullptr);
ZELVO_INTERFACE_DECLARE(DisabledErrorInterface, "net.zelvo.interface.disablederror", nullptr);
ZELVO_INTERFACE_DECLARE(ErrnoErrorInterface, "net.zelvo.interface.errnoerror", nullptr);
// This id is written in mixed case, as is the class id in CLASS_IDS and in the registration; the
// spelling has to agree wherever it appears.
ZELVO_INTERFACE_DECLARE(OperationCancelledErrorInterface, "net.zelvo.interface.OperationCancelledError", nullptr);
ZELVO_INTERFACE_DECLARE(AggregatedErrorInterface, "net.zelvo.interface.aggregatederror", nullptr);
ZELVO_INTERFACE_DECLARE(DataWrapperErrorInterface, "net.zelvo.interface.datawrappererror", nullptr);
ZELVO_INTERFACE_DECLARE(JobErrorInterface, "net.zelvo.interface.joberror", nullptr);

// Produces everything one class needs: interface definition, component, component list, class and
// declaration. The class and the declaration share ID, which InitPrototypes relies on to find one
// from the other. INDEX has to be the class's ERROR_CLASS value, since it decides which prototype
// slot the declaration fills. The declaration is constinit, so the record exists before the static
// initialiser fills it in.
#define ZELVO_DETAIL_ERROR_CLASS(INDEX, PREFIX, INTERFACE, INTERFACE_ID, ID, SETUP)                                    \
    ZELVO_INTERFACE_DEFINE(PREFIX##InterfaceDefinition, INTERFACE, INTERFACE_ID, 0);                                   \
    ZELVO_COMPONENT_REGISTER(PREFIX##Component, ID, SETUP);                                                            \
    namespace                                                                                                          \
    {                                                                                                                  \
    ComponentDefinition* const PREFIX##ClassComponents[] = {&g_errorObjectComponent, &PREFIX##Component, nullptr};     \
    }                                                                                                                  \
    ZELVO_CLASS_REGISTER(PREFIX##ClassDefinition, ID, CLASS_KIND::NORMAL, PREFIX##ClassComponents);                    \
    constinit EntityDefinition PREFIX##Declaration =                                                                   \
        MakeRecord<EntityDefinition>(EntityBase::TYPE::DECLARATION, Id::FromLiteral(ID), EntityBase::FLAG_DEFINITION); \
    ZELVO_DETAIL_STATIC_INIT(InitEntityDefinition(PREFIX##Declaration, EntityBase::TYPE::DECLARATION,                  \
                                                  Id::FromLiteral(ID), ::zelvoFileRegistration.unit, __FILE__, 0);     \
                             g_prototypeDefinitions[INDEX] = &PREFIX##Declaration)

// A null-pointer error's own interface is defined with the others; its component lists the illegal-argument one
// too, whose definition comes with the illegal-argument class.
ZELVO_DETAIL_ERROR_CLASS(0, g_outOfMemory, OutOfMemoryErrorInterface, "net.zelvo.interface.outofmemoryerror",
                         "net.zelvo.error.outofmemory", &SetupOutOfMemory);
// The illegal-argument class is written out instead of using the macro, so that its interface
// definition stands ahead of the null-pointer class that also lists it. The pieces are the macro's
// own, so a change to the macro has to be repeated here.
ZELVO_INTERFACE_DEFINE(g_illegalArgumentInterfaceDefinition, IllegalArgumentErrorInterface,
                       "net.zelvo.interface.illegalargumenterror", 0);
ZELVO_DETAIL_ERROR_CLASS(1, g_nullptr, NullptrErrorInterface, "net.zelvo.interface.nullptrerror",
                         "net.zelvo.error.nullptr", &SetupNullptr);
ZELVO_COMPONENT_REGISTER(g_illegalArgumentComponent, "net.zelvo.error.illegalargument", &SetupIllegalArgument);
namespace
{
ComponentDefinition* const g_illegalArgumentClassComponents[] = {&g_errorObjectComponent, &g_illegalArgumentComponent,
                                                                 nullptr};
}
ZELVO_CLASS_REGISTER(g_illegalArgumentClassDefinition, "net.zelvo.error.illegalargument", CLASS_KIND::NORMAL,
                     g_illegalArgumentClassComponents);
constinit EntityDefinition g_illegalArgumentDeclaration = MakeRecord<EntityDefinition>(
    EntityBase::TYPE::DECLARATION, Id::FromLiteral("net.zelvo.error.illegalargument"), EntityBase::FLAG_DEFINITION);
// Index 2 matches the place of the illegal-argument class in CLASS_IDS and CLASS_INTERFACES,
// although the class is registered by hand.
ZELVO_DETAIL_STATIC_INIT(InitEntityDefinition(g_illegalArgumentDeclaration, EntityBase::TYPE::DECLARATION,
                                              Id::FromLiteral("net.zelvo.error.illegalargument"),
                                              ::zelvoFileRegistration.unit, __FILE__, 0);
                         g_prototypeDefinitions[2] = &g_illegalArgumentDeclaration)
ZELVO_DETAIL_ERROR_CLASS(3, g_illegalState, IllegalStateErrorInterface, "net.zelvo.interface.illegalstateerror",
                         "net.zelvo.error.illegalstate", &SetupIllegalState);
ZELVO_DETAIL_ERROR_CLASS(4, g_unknown, UnknownErrorInterface, "net.zelvo.interface.unknownerror",
                         "net.zelvo.error.unknown", &SetupUnknown);
ZELVO_DETAIL_ERROR_CLASS(5, g_shutdown, ShutdownErrorInterface, "net.zelvo.interface.shutdownerror",
                         "net.zelvo.error.shutdown", &SetupShutdown);
ZELVO_DETAIL_ERROR_CLASS(6, g_unexpected, UnexpectedErrorInterface, "net.zelvo.interface.unexpectederror",
                         "net.zelvo.error.unexpected", &SetupUnexpected);
ZELVO_DETAIL_ERROR_CLASS(7, g_unresolved, UnresolvedErrorInterface, "net.zelvo.interface.unresolvederror",
                         "net.zelvo.error.unresolved", &SetupUnresolved);
ZELVO_DETAIL_ERROR_CLASS(8, g_functionNotImplemented, FunctionNotImplementedErrorInterface,
                         "net.zelvo.interface.functionnotimplementederror", "net.zelvo.error.functionnotimplemented",
                         &SetupFunctionNotImplemented);
ZELVO_DETAIL_ERROR_CLASS(9, g_unsupportedOperation, UnsupportedOperationErrorInterface,
                         "net.zelvo.interface.unsupportedoperationerror", "net.zelvo.error.unsupportedoperation",
                         &SetupUnsupportedOperation);
ZELVO_DETAIL_ERROR_CLASS(10, g_unsupportedArgument, UnsupportedArgumentErrorInterface,
                         "net.zelvo.interface.unsupportedargumenterror", "net.zelvo.error.unsupportedargument",
                         &SetupUnsupportedArgument);
ZELVO_DETAIL_ERROR_CLASS(11, g_unregisteredDataType, UnregisteredDataTypeErrorInterface,
                         "net.zelvo.interface.unregistereddatatypeerror", "net.zelvo.error.unregistereddatatype",
                         &SetupUnregisteredDataType);
ZELVO_DETAIL_ERROR_CLASS(12, g_disabled, DisabledErrorInterface, "net.zelvo.interface.disablederror",
                         "net.zelvo.error.disabled", &SetupDisabled);
ZELVO_DETAIL_ERROR_CLASS(13, g_errno, ErrnoErrorInterface, "net.zelvo.interface.errnoerror", "net.zelvo.error.errno",
                         &SetupErrno);
// The class id starts with "net.zelvo.object" where the other classes use "net.zelvo.error", as it
// does in CLASS_IDS.
ZELVO_DETAIL_ERROR_CLASS(14, g_aggregated, AggregatedErrorInterface, "net.zelvo.interface.aggregatederror",
                         "net.zelvo.object.aggregatederror", &SetupAggregated);
ZELVO_DETAIL_ERROR_CLASS(15, g_dataWrapper, DataWrapperErrorInterface, "net.zelvo.interface.datawrappererror",
                         "net.zelvo.error.datawrapper", &SetupDataWrapper);
ZELVO_DETAIL_ERROR_CLASS(16, g_operationCancelled, OperationCancelledErrorInterface,
                         "net.zelvo.interface.OperationCancelledError", "net.zelvo.error.OperationCancelledError",
                         &SetupOperationCancelled);
ZELVO_DETAIL_ERROR_CLASS(17, g_job, JobErrorInterface, "net.zelvo.interface.joberror", "net.zelvo.error.job",
                         &SetupJob);
#undef ZELVO_DETAIL_ERROR_CLASS

namespace
{

// Defined down here because g_errnoComponent and g_aggregatedComponent come out of the macro uses
// above. The early functions reach them through these two accessors.
ComponentDefinition* ErrnoComponent()
{
    return &g_errnoComponent;
}

ComponentDefinition* AggregatedComponent()
{
    return &g_aggregatedComponent;
}

} // namespace

// Installs the makers independently of the prototypes. MakeHook may therefore be called before
// InitPrototypes has run or after FreePrototypes, and uses the core records in both cases. The
// release stores make what was written before them visible to a thread that loads a hook with
// acquire.
ZELVO_DETAIL_STATIC_INIT(g_errorHooks.make.store(&MakeHook, std::memory_order_release);
                         g_errorHooks.clone.store(&CloneHook, std::memory_order_release);
                         g_errorHooks.preallocated.store(&PreallocatedHook, std::memory_order_release);
                         g_objectHelperHooks.aggregatedErrors.store(&AggregatedErrorsHook, std::memory_order_release))

} // namespace zelvo

// Ties the prototypes to the module's start and stop. The two entries name what InitPrototypes
// builds on: the class registry for FindRegisteredClass, and the error object class whose
// component is part of the standard classes.
ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, &zelvo::InitPrototypes, &zelvo::FreePrototypes,
                      {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"},
                      {zelvo::g_errorObjectClassDefinition, "zelvo/errortypes.h"})
