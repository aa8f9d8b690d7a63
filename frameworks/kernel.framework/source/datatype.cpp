// The data type core: handles and counting, the life of a record, the default operations, the type of DataType
// values and the invalid type, the hooks' defaults, Data values and typed pointers, the structural type relations,
// members and type-argument records, parametric instantiation and lazily made types.
#include "zelvo/datatype.h"

#include <cstring>
#include <new>

#include "zelvo/corehooks.h"
#include "zelvo/datatype_builder.h"
#include "zelvo/earlyserialize.h"
#include "zelvo/entityreference.h"
#include "zelvo/errorbase.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/errortypes.h"
#include "zelvo/formatargs.h"
#include "zelvo/hashmap.h"
#include "zelvo/module.h"
#include "zelvo/objectsystem.h"
#include "zelvo/output.h"
#include "zelvo/registrybase.h"
#include "zelvo/spinlock.h"
#include "zelvo/streamconversion.h"
#include "zelvo/stringconversion.h"

namespace zelvo
{

namespace
{

// Type names in messages are cut here; an id may be far longer than a diagnostic line should be.
constexpr int NAME_LIMIT = 900;

// Answers the precision for a %.*s, so a name need not be measured again or copied to be cut: an
// id of 2000 characters yields 900, one of 40 yields 40. The name must not be null, because strlen
// reads it at once. The limit also leaves room in the buffers of this unit: 1024 characters take
// one cut name and its sentence, 2048 take two.
int NameLength(const Char* name)
{
    size_t length = std::strlen(name);
    return length < size_t(NAME_LIMIT) ? int(length) : NAME_LIMIT;
}

// Used by the operations whose signature has no way to return an error. After the stop has been
// output the caller still goes on, so the operations with a result return a neutral one behind
// this call.
void StopNotImplemented(const Char* operation, const DataTypeImpl* type, Int line)
{
    const Char* name = DataTypeImpl::NameOf(type);
    Char text[1024];
    sprintf_safe(text, Int(sizeof(text)), "Function %s not implemented by %.*s.", operation, NameLength(name), name);
    OutputStop(text, line, __FILE__);
}

// The counterpart of StopNotImplemented for operations that return a Result: the same sentence
// travels as an error and nothing is output. It takes the name and not the type, since the hook
// defaults name an interface that has no record at hand.
Error NotImplementedError(const Char* operation, const Char* name, Int line)
{
    Char text[1024];
    sprintf_safe(text, Int(sizeof(text)), "Function %s not implemented by %.*s.", operation, NameLength(name), name);
    return CreateStandardErrorWithMessage(CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, SourceLocation{__FILE__, line, nullptr},
                                          text);
}

Error OutOfMemory(Int line)
{
    return CreateOutOfMemoryError(SourceLocation{__FILE__, line, nullptr});
}

Error NullPointer(Int line)
{
    return CreateNullptrError(SourceLocation{__FILE__, line, nullptr});
}

// A type may have size 0, so at least one byte is asked for and a valid request is never one for
// zero bytes. The callers treat a null answer as out of memory and nothing else.
void* Allocate(Int size, Int line)
{
    SourceLocation location{__FILE__, line, nullptr};
    return HookAlloc(size > 0 ? size : 1, false, &location);
}

String TextOf(const Char* text)
{
    return StringFromCString(text);
}

// The value a payload holds: the word itself for an inline type, else the block it points at.
void* ValueOf(const DataTypeImpl* type, const UInt64* payload)
{
    // An inline value lies in the payload word itself, so its address is never null. For the other
    // types a payload of 0 yields null, which the callers read as "no value here". The const is
    // cast away because the same helper serves readers and writers.
    if (type->IsInline())
        return const_cast<UInt64*>(payload);
    return reinterpret_cast<void*>(static_cast<UIntPtr>(*payload));
}

// Roots are followed this far at most, so that a malformed chain of underlying types cannot loop.
constexpr Int ROOT_DEPTH_LIMIT = 256;

COMPARERESULT ToCompareResult(Int order)
{
    return order < 0 ? COMPARERESULT::LESS : (order > 0 ? COMPARERESULT::GREATER : COMPARERESULT::EQUAL);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Handles and counting
// ---------------------------------------------------------------------------------------------------------

void DataTypeImpl::RemoveReference(const DataTypeImpl* record)
{
    // fetch_sub answers the word as it was before the subtraction, so a previous value at or above
    // the limit means that other references remain. The release half publishes what this thread
    // wrote to the record; the acquire half lets the last releaser see the writes of the others
    // before it tears the record down.
    UInt64 previous =
        std::atomic_ref<UInt64>(*ReferenceCountWordAddress(record)).fetch_sub(REFERENCE_ONE, std::memory_order_acq_rel);
    if (previous >= REFERENCE_LAST_LIMIT)
        return;
    auto* last = const_cast<DataTypeImpl*>(record);
    // A record that left its cache while still referenced goes with its last reference, whatever the run state.
    if (previous & COUNT_FLAG_FREE_ON_LAST_RELEASE)
    {
        // The record's own handles, arguments and id text are released first, because they are
        // reached through the block that is freed next. The flag was taken from the same atomic
        // word as the count, so both belong to the same moment.
        DestructStatic(*last);
        HookFree(last);
        return;
    }
    // The record's memory is not freed on this path. The default handler empties the record
    // through Reset and keeps its id.
    PrivateHandleUnreferencedType(last);
}

// The new reference is taken before the old one is dropped. With handle = handle->_elementType,
// dropping the outer type first could release the element type that is just being assigned, and
// source itself may lie in the record that goes.
void DataType::Assign(DataType& target, const DataType& source)
{
    const DataTypeImpl* previous = target._impl;
    const DataTypeImpl* next = source._impl;
    if (previous == next)
        return;
    if (next)
        AddHandleReference(next);
    target._impl = next;
    if (previous)
        RemoveHandleReference(previous);
}

// The handle is emptied before the reference is dropped, so whatever the release sets off finds it
// null already. A second Reset then finds nothing to drop.
void DataType::Reset(DataType& handle)
{
    if (const DataTypeImpl* previous = std::exchange(handle._impl, nullptr))
        RemoveHandleReference(previous);
}

// No count is added: source's reference moves over and source ends up null. When two different
// handles hold the same record, its two references become one, which is right because just one
// handle is left. Only the same handle on both sides must return early, or it would lose its
// record.
void DataType::MoveAssign(DataType& target, DataType& source)
{
    if (&target == &source)
        return;
    // Both held a reference; the one target held goes.
    const DataTypeImpl* previous = target._impl;
    target._impl = std::exchange(source._impl, nullptr);
    if (previous)
        RemoveHandleReference(previous);
}

void MakeStaticDataType(DataType& handle, DataTypeImpl& record)
{
    // Only the first call for a record takes the extra reference and sets the flag. The reference
    // comes first, while the record still counts as an ordinary one. A repeated call with the same
    // record merely binds the handle again.
    if (!record.IsStatic())
    {
        DataTypeImpl::AddReference(&record);
        record.AddFlags(DataTypeImpl::FLAG_STATIC);
    }
    // The old record is parked here and let go at the end of the scope, when the handle already
    // names the new one. Adopt takes no reference of its own.
    DataType previous(std::move(handle));
    handle = DataType::Adopt(&record);
}

// ---------------------------------------------------------------------------------------------------------
// Record life
// ---------------------------------------------------------------------------------------------------------

const DataTypeImpl* DataTypeImpl::GetRoot(const DataTypeImpl* type)
{
    // Follows the underlying types down to the first record that has none: an alias of an alias of
    // Int answers Int, a record without an underlying type answers itself and null answers null.
    // Past the limit the record reached so far is returned, so the result is null only for a null
    // argument.
    for (Int depth = 0; type && type->_underlyingType && depth < ROOT_DEPTH_LIMIT; ++depth)
        type = type->_underlyingType.GetPointer();
    return type;
}

const Char* DataTypeImpl::NameOf(const DataTypeImpl* type)
{
    return type ? type->_id.GetText() : "nullptr";
}

// The default value is made at most once, and an abstract type can have none; both cases are
// refused before anything changes. The value comes either from the shared zero block or from the
// type's own _newInstance, and the flag set at the end records which of the two it was.
Result<void> DataTypeImpl::InitDefaultValue(DataTypeImpl& record)
{
    if (record._defaultValue || record.HasKind(VALUEKIND::ABSTRACT))
        return CreateStandardErrorWithMessage(
            CORE_ERROR::ILLEGAL_STATE, ZELVO_SOURCE_LOCATION,
            "Illegal state: Condition !_defaultValue && !(_valueKind & VALUEKIND::ABSTRACT) not fulfilled. ");
    // A type whose fresh value is all zero needs no instance of its own as long as it fits into
    // the shared block. The ownership flag stays off here, because FreeDefaultValue would
    // otherwise destroy and free memory that other types use too.
    if (record.HasKind(VALUEKIND::ZERO_INITIALIZED) && record._size <= ZERO_DEFAULT_LIMIT)
    {
        record._defaultValue = g_zelvo.GetZeroBlock();
        return OK;
    }
    Result<void*> made = record._newInstance(&record);
    if (!made)
        return made.GetError();
    record._defaultValue = made.GetValue();
    // Set only once the instance is there: after an error neither the pointer nor the flag is left
    // behind, and the call can be made again.
    record.AddFlags(FLAG_OWNS_DEFAULT_VALUE);
    return OK;
}

// Destroys the value only when the record made it itself; a pointer to the shared zero block is
// merely dropped. The block is freed outright without asking its reference count, so no other
// holder may rely on it. Flag and pointer are cleared, which makes a second call harmless.
void DataTypeImpl::FreeDefaultValue(DataTypeImpl& record)
{
    if (record.GetFlags() & FLAG_OWNS_DEFAULT_VALUE)
    {
        void* value = const_cast<void*>(record._defaultValue);
        if (value)
        {
            record._destruct(&record, value, 0, 1);
            HookFree(value);
        }
        record.ClearFlags(FLAG_OWNS_DEFAULT_VALUE);
    }
    record._defaultValue = nullptr;
}

void DataTypeImpl::Reset(DataTypeImpl& record)
{
    // The default value goes first, because its _destruct is given this record and may still need
    // the element type and type arguments that are released below.
    FreeDefaultValue(record);
    if (record.HasKind(VALUEKIND::RESOLVED_RECURSIVE_CONTAINER))
        static_cast<void>(record._underlyingType.Disconnect()); // a back link, never counted
    else
        DataType::Reset(record._underlyingType);
    DataType::Reset(record._elementType);
    DataType::Reset(record._auxiliaryType);
    // What _typeArgs points at depends on the kind. A virtual interface owns a plain block, but
    // its const form leaves the block alone; a nonvirtual interface holds a pointer to an entity
    // that is not its own; the other kinds hold a counted TypeArguments. Testing the kinds in
    // another way would free a block twice or free an entity.
    if (record.HasKind(VALUEKIND::VIRTUAL_INTERFACE))
    {
        if (!record.HasKind(VALUEKIND::CONST_QUALIFIED) && record._typeArgs)
            HookFree(ClearPointer(record._typeArgs));
    }
    else if (!record.HasKind(VALUEKIND::NONVIRTUAL_INTERFACE) && record._typeArgs)
        ReleaseTypeArguments(static_cast<TypeArguments*>(ClearPointer(record._typeArgs)));
    // Any of the three words being set is enough to call the hook, so a table that has storage but
    // no entries yet is released too. A record that never got a conversion skips the call.
    if (record._conversions._data || record._conversions._count || record._conversions._capacity)
        g_dataTypeHooks.releaseConversions.load(std::memory_order_acquire)(record);
}

// Also gives up the id, which Reset keeps. The id has to go last, since operations run by Reset
// may still name the type, as UnimplementedDestruct does in its message. The empty Id put in its
// place keeps a second call from releasing the text again.
void DataTypeImpl::DestructStatic(DataTypeImpl& record)
{
    Reset(record);
    if (record._id.IsOwned())
        Id::ReleaseText(record._id);
    record._id = Id{};
}

// Takes over the caller's reference and nulls the caller's pointer, so the caller must not release
// it afterwards. The CONTAINS bits of the members are merged into the record's kind, which lets a
// test on the outer type answer for its members without walking them. The former _typeArgs is
// overwritten without a release, so the record must not hold one yet.
void DataTypeImpl::SetTypeArguments(DataTypeImpl& record, TypeArguments*& arguments)
{
    if (TypeArguments* taken = arguments)
    {
        for (const Member& member : taken->GetMemberBlock())
        {
            if (member.type)
                record._valueKind = record._valueKind | (member.type->_valueKind & VALUEKIND::CONTAINS_MASK);
        }
    }
    record._typeArgs = ClearPointer(arguments);
}

Result<void> DataTypeImpl::InitFromRuntimeTuple(DataTypeImpl& record, const DataType& runtimeTuple,
                                                Block<const Int> expectedOffsets)
{
    if (!runtimeTuple)
        return IllegalArgumentCondition(ZELVO_SOURCE_LOCATION, "runtimeTuple");
    TypeArguments* arguments = runtimeTuple->GetTypeArguments();
    if (arguments)
    {
        // Checked before anything is bound: members read at wrong offsets would corrupt every value of the type.
        Block<const Int> offsets = GetTupleMemberOffsets(*runtimeTuple);
        for (Int i = 0; i < arguments->_count; ++i)
        {
            Int actual = i < offsets.GetCount() ? offsets[i] : -1;
            Int expected = i < expectedOffsets.GetCount() ? expectedOffsets[i] : -2;
            if (actual == expected)
                continue;
            const Char* member = arguments->GetMembers()[i].name.GetText();
            const Char* name = record._id.GetText();
            Char text[2048];
            sprintf_safe(text, Int(sizeof(text)), "Offset mismatch of member %.*s of %.*s.", NameLength(member), member,
                         NameLength(name), name);
            OutputText(OUTPUT::CRITICAL | OUTPUT::HEADER, text, __LINE__, __FILE__);
            OutputStop("The static type does not match its run-time tuple type.", __LINE__, __FILE__);
            return CreateStandardErrorWithMessage(CORE_ERROR::ILLEGAL_STATE, ZELVO_SOURCE_LOCATION, text);
        }
    }
    // From here on nothing fails, so the record is either bound completely or, on the returns
    // above, left as it was. The tuple becomes the underlying type, which is what makes GetRoot
    // treat both as one type.
    DataType::Assign(record._underlyingType, runtimeTuple);
    record._describeIO = runtimeTuple->_describeIO;
    // The record shares the tuple's argument record instead of copying it. The added reference is
    // the one that Reset gives back through ReleaseTypeArguments; without it the arguments would
    // be gone while the tuple still uses them.
    if (arguments)
    {
        ::zelvo::AddReference(arguments);
        for (const Member& member : arguments->GetMemberBlock())
        {
            if (member.type)
                record._valueKind = record._valueKind | (member.type->_valueKind & VALUEKIND::CONTAINS_MASK);
        }
        record._typeArgs = arguments;
    }
    return OK;
}

// ---------------------------------------------------------------------------------------------------------
// Default operations
// ---------------------------------------------------------------------------------------------------------

void DataTypeImpl::UnimplementedConstruct(const DataTypeImpl* type, void*, Int, Int)
{
    StopNotImplemented("Construct", type, __LINE__);
}

void DataTypeImpl::UnimplementedDestruct(const DataTypeImpl* type, void*, Int, Int)
{
    StopNotImplemented("Destruct", type, __LINE__);
}

void DataTypeImpl::UnimplementedMoveConstruct(const DataTypeImpl* type, void*, Int, void*, Int, Int)
{
    StopNotImplemented("MoveConstruct", type, __LINE__);
}

// Built from _destruct and _moveConstruct, so a type has to supply only these two to get move
// assignment. Source elements stay constructed in their moved-from state, and destroying them is
// left to the caller, as DefaultMoveFromData does.
void DataTypeImpl::DefaultMoveFrom(const DataTypeImpl* type, void* destination, Int destinationStride, void* source,
                                   Int sourceStride, Int count)
{
    if (count <= 0)
        return;
    // Source and destination may overlap, and a destination element is destroyed before it is
    // refilled. In the wrong order that would destroy source elements not moved yet. Backwards
    // with a count of 3, the loop handles i = 2, 1, 0.
    Bool backwards = detail::CopyBackwards(destination, destinationStride, source);
    for (Int step = 0; step < count; ++step)
    {
        Int i = backwards ? count - 1 - step : step;
        char* target = static_cast<char*>(destination) + destinationStride * i;
        char* from = static_cast<char*>(source) + sourceStride * i;
        // An element moved onto itself would be destroyed first and then constructed from its own
        // remains.
        if (target == from)
            continue;
        type->_destruct(type, target, 0, 1);
        type->_moveConstruct(type, target, 0, from, 0, 1);
    }
}

Result<void> DataTypeImpl::UnimplementedCopyFrom(const DataTypeImpl* type, void*, Int, const void*, Int, Int)
{
    return NotImplementedError("CopyFrom", NameOf(type), __LINE__);
}

void DataTypeImpl::DefaultAddInstanceReference(const DataTypeImpl*, const void* instance)
{
    if (instance)
        ::zelvo::AddReference(instance);
}

// ReleaseReference answers whether this was the last reference; only then is the value destroyed
// and its block freed. It is the counterpart of DefaultNewInstance, and a null instance is
// accepted.
void DataTypeImpl::DefaultReleaseInstance(const DataTypeImpl* type, const void* instance)
{
    if (!instance || !ReleaseReference(instance))
        return;
    void* block = const_cast<void*>(instance);
    type->_destruct(type, block, 0, 1);
    HookFree(block);
}

// The fallback text is the type's name with the address of the value, so it says which object it
// is but nothing about its content. The formatted text is freed only after the String has been
// made from it; if formatting fails the answer is an empty String.
String DataTypeImpl::DefaultToString(const DataTypeImpl* type, const void* value, const FormatStatement*)
{
    FormattedString* text = FormatText("@(@{x})", NameOf(type), UInt64(reinterpret_cast<UIntPtr>(value)));
    if (!text)
        return String();
    String result = TextOf(text->GetText());
    FreeFormattedString(text);
    return result;
}

Bool DataTypeImpl::UnimplementedIsEqual(const DataTypeImpl* type, const void*, const void*, EQUALITY)
{
    StopNotImplemented("IsEqual", type, __LINE__);
    return false;
}

// INCOMPARABLE claims no order between the two values for a caller that gets past the stop.
COMPARERESULT DataTypeImpl::UnimplementedCompare(const DataTypeImpl* type, const void*, const void*)
{
    StopNotImplemented("Compare", type, __LINE__);
    return COMPARERESULT::INCOMPARABLE;
}

UInt DataTypeImpl::UnimplementedGetHashCode(const DataTypeImpl* type, const void*)
{
    StopNotImplemented("GetHashCode", type, __LINE__);
    return 0;
}

UniqueHash DataTypeImpl::UnimplementedGetUniqueHashCode(const DataTypeImpl* type, const void*)
{
    StopNotImplemented("GetUniqueHashCode", type, __LINE__);
    return UniqueHash{0, 0};
}

Result<void> DataTypeImpl::UnimplementedDescribeIO(const DataTypeImpl* type, void*)
{
    return NotImplementedError("DescribeIO", NameOf(type), __LINE__);
}

// The instance is handed out as a raw pointer that carries one reference; DefaultReleaseInstance
// gives it back. InitDefaultValue uses the same operation to make a type's default value.
Result<void*> DataTypeImpl::DefaultNewInstance(const DataTypeImpl* type)
{
    void* block = Allocate(type->_size, __LINE__);
    if (!block)
        return OutOfMemory(__LINE__);
    // An instance is a counted block with one reference, its maker's.
    SetReferenceCountWord(block, REFERENCE_ONE);
    type->_construct(type, block, 0, 1);
    return block;
}

// Fills the payload of a Data whose former value is already gone. An inline type is constructed
// right in the word; the others get a block whose address becomes the payload. This block belongs
// to that one payload and gets no reference count, unlike the one from DefaultNewInstance. On an
// error the payload is not written, and Data::Init sets it to 0.
Result<void> DataTypeImpl::DefaultInitData(const DataTypeImpl* type, UInt64* payload)
{
    if (type->HasKind(VALUEKIND::ABSTRACT))
    {
        const Char* name = NameOf(type);
        Char text[1024];
        sprintf_safe(text, Int(sizeof(text)), "Can't create a Data object for abstract type %.*s.", NameLength(name),
                     name);
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, text);
    }
    if (type->IsInline())
    {
        type->_construct(type, payload, 0, 1);
        return OK;
    }
    void* block = Allocate(type->_size, __LINE__);
    if (!block)
        return OutOfMemory(__LINE__);
    *payload = UInt64(reinterpret_cast<UIntPtr>(block));
    type->_construct(type, block, 0, 1);
    return OK;
}

void DataTypeImpl::DefaultDestructData(const DataTypeImpl* type, UInt64* payload)
{
    if (type->IsInline())
    {
        type->_destruct(type, payload, 0, 1);
        return;
    }
    // A payload of 0 stands for a value that was moved away or never made, so there is nothing to
    // destroy. The word is set back to 0 afterwards, so that the freed address does not stay in
    // it.
    if (void* block = ValueOf(type, payload))
    {
        type->_destruct(type, block, 0, 1);
        HookFree(block);
        *payload = 0;
    }
}

// Assigns onto a value that exists already, so both sides must have one. For a type that is not
// inline, a payload of 0 on either side is an error and not an empty copy.
Result<void> DataTypeImpl::DefaultCopyFromData(const DataTypeImpl* type, UInt64* destination, const UInt64* source)
{
    void* target = ValueOf(type, destination);
    const void* from = ValueOf(type, source);
    if (!target || !from)
        return NullPointer(__LINE__);
    return type->_copyFrom(type, target, 0, from, 0, 1);
}

Result<void> DataTypeImpl::DefaultCopyConstructData(const DataTypeImpl* type, UInt64* destination, const UInt64* source)
{
    const void* from = ValueOf(type, source);
    if (!from)
        return NullPointer(__LINE__);
    // The destination is raw here: the inline word is used as it is, other types get a fresh
    // block. The value is then constructed empty and assigned with _copyFrom, so a copy that fails
    // finds a complete value that can be destroyed again.
    void* target = destination;
    if (!type->IsInline())
    {
        target = Allocate(type->_size, __LINE__);
        if (!target)
            return OutOfMemory(__LINE__);
        *destination = UInt64(reinterpret_cast<UIntPtr>(target));
    }
    type->_construct(type, target, 0, 1);
    Result<void> copied = type->_copyFrom(type, target, 0, from, 0, 1);
    if (copied)
        return OK;
    // The destination is left without a value, inline or not.
    type->_destruct(type, target, 0, 1);
    if (!type->IsInline())
        HookFree(target);
    *destination = 0;
    return copied;
}

void DataTypeImpl::DefaultMoveFromData(const DataTypeImpl* type, UInt64* destination, UInt64* source)
{
    // Without this test a move onto itself would, for a type that is not inline, free the block
    // and then keep nothing.
    if (destination == source)
        return;
    // Both paths end the same way, with source holding no value: the inline one is destroyed after
    // its content has moved, the other one gives its block away. Callers therefore drop the
    // source's type without calling _destructData again.
    if (type->IsInline())
    {
        type->_moveFrom(type, destination, 0, source, 0, 1);
        type->_destruct(type, source, 0, 1);
        return;
    }
    if (void* block = ValueOf(type, destination))
    {
        type->_destruct(type, block, 0, 1);
        HookFree(block);
    }
    *destination = std::exchange(*source, 0);
}

// Like DefaultMoveFromData, but destination holds no value yet, so nothing of it is destroyed. For
// a type that is not inline the block changes its owner by its address alone, and no operation of
// the type runs.
void DataTypeImpl::DefaultMoveConstructData(const DataTypeImpl* type, UInt64* destination, UInt64* source)
{
    if (type->IsInline())
    {
        type->_moveConstruct(type, destination, 0, source, 0, 1);
        type->_destruct(type, source, 0, 1);
        return;
    }
    *destination = std::exchange(*source, 0);
}

void* DataTypeImpl::DefaultGetDataPtr(const DataTypeImpl* type, const UInt64* payload)
{
    return ValueOf(type, payload);
}

Bool DataTypeImpl::DefaultIsEqualData(const DataTypeImpl* type, const UInt64* a, const UInt64* b, EQUALITY equality)
{
    const void* x = ValueOf(type, a);
    const void* y = ValueOf(type, b);
    // Two missing values are equal and a missing one differs from any present one; _isEqual is
    // never called with null.
    if (!x || !y)
        return x == y;
    return type->_isEqual(type, x, y, equality);
}

// ---------------------------------------------------------------------------------------------------------
// The type of DataType values and the invalid type
// ---------------------------------------------------------------------------------------------------------

namespace
{

DataType& HandleAt(void* base, Int stride, Int index)
{
    return *detail::At<DataType>(base, stride, index);
}

// Describes the handle itself as a value, so that types can be stored in a Data or a registry.
// Such a value is one pointer word of 8 bytes and an empty one is all zero, which is what the size
// and ZERO_INITIALIZED state. The record is built at compile time.
constexpr DataTypeImpl MakeDataTypeValueRecord()
{
    DataTypeImpl record{};
    record._id = Id::FromLiteral("net.zelvo.datatype.datatype");
    record._size = 8;
    record._alignment = 8;
    record._valueKind = VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ZERO_INITIALIZED | VALUEKIND::TRIVIALLY_EQUATABLE |
                        VALUEKIND::TRIVIALLY_HASHABLE;
    record._flags = DataTypeImpl::FLAG_STATIC;
    // Fills in all the defaults first; the assignments below replace those that a handle needs in
    // its own form. Called afterwards it would wipe them out again.
    DataTypeImpl::SetDefaultOperations(record);
    record._construct = [](const DataTypeImpl*, void* destination, Int stride, Int count)
    {
        for (Int i = 0; i < count; ++i)
            new (&HandleAt(destination, stride, i)) DataType();
    };
    record._destruct = [](const DataTypeImpl*, void* destination, Int stride, Int count)
    {
        for (Int i = 0; i < count; ++i)
            HandleAt(destination, stride, i).~DataType();
    };
    record._moveConstruct =
        [](const DataTypeImpl*, void* destination, Int destinationStride, void* source, Int sourceStride, Int count)
    {
        for (Int i = 0; i < count; ++i)
            new (&HandleAt(destination, destinationStride, i)) DataType(std::move(HandleAt(source, sourceStride, i)));
    };
    record._moveFrom =
        [](const DataTypeImpl*, void* destination, Int destinationStride, void* source, Int sourceStride, Int count)
    {
        // Overlapping arrays of handles need the same care as in DefaultMoveFrom: a handle that is
        // overwritten before it has been moved on would lose its record.
        Bool backwards = detail::CopyBackwards(destination, destinationStride, source);
        for (Int step = 0; step < count; ++step)
        {
            Int i = backwards ? count - 1 - step : step;
            DataType::MoveAssign(HandleAt(destination, destinationStride, i), HandleAt(source, sourceStride, i));
        }
    };
    record._copyFrom = [](const DataTypeImpl*, void* destination, Int destinationStride, const void* source,
                          Int sourceStride, Int count) -> Result<void>
    {
        for (Int i = 0; i < count; ++i)
            DataType::Assign(HandleAt(destination, destinationStride, i),
                             *detail::At<DataType>(source, sourceStride, i));
        return OK;
    };
    record._toString = [](const DataTypeImpl*, const void* value, const FormatStatement* format) -> String
    { return DataType::ToString(*static_cast<const DataType*>(value), format); };
    record._isEqual = [](const DataTypeImpl*, const void* a, const void* b, EQUALITY) -> Bool
    { return *static_cast<const DataType*>(a) == *static_cast<const DataType*>(b); };
    // The order follows the text of the ids, while the two hashes below follow the address of the
    // record. An empty handle sorts before a type that has an id.
    record._compare = [](const DataTypeImpl*, const void* a, const void* b) -> COMPARERESULT
    {
        return ToCompareResult(CompareTypeIds(static_cast<const DataType*>(a)->GetPointer(),
                                              static_cast<const DataType*>(b)->GetPointer()));
    };
    record._getHashCode = [](const DataTypeImpl*, const void* value) -> UInt
    { return PointerHash(static_cast<const DataType*>(value)->GetPointer()); };
    record._getUniqueHashCode = [](const DataTypeImpl*, const void* value) -> UniqueHash
    {
        return GetPointerUniqueHashCode(
            UInt64(reinterpret_cast<UIntPtr>(static_cast<const DataType*>(value)->GetPointer())));
    };
    return record;
}

constinit StaticDataTypeStorage g_dataTypeValueStorage{
    {0, 0}, MarkedWithSourceName(MakeDataTypeValueRecord()), "zelvo::DataType", &g_coreFrameworkModule};
constinit StaticDataTypeStorage g_invalidTypeStorage{
    {0, 0},
    MakeNativeDataType<UInt64>(Id::FromLiteral("invalid"),
                               VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::CONTAINS_INVALID_TYPE),
    "?",
    &g_coreFrameworkModule};

// The invalid type's handle is the sentinel word an unbound DATATYPE declaration answers.
DataType& InvalidTypeHandle()
{
    void** word = EntityReference::GetInvalidDataTypeSentinel();
    std::atomic_ref<void*> sentinel(*word);
    // Threads that arrive here together store the same address, so a plain load and store is
    // enough and no exchange is needed. The word can then be read as a DataType, because a handle
    // is just the pointer to its record. The record is static, so the reference that was not
    // counted is not missed.
    if (!sentinel.load(std::memory_order_acquire))
        sentinel.store(&g_invalidTypeStorage._type, std::memory_order_release);
    return *reinterpret_cast<DataType*>(word);
}

// Runs with the initialization of this unit, so the sentinel word is filled even if nothing ever
// asks for the invalid type by its function.
[[maybe_unused]] const bool g_invalidSentinelFilled = []
{
    static_cast<void>(InvalidTypeHandle());
    return true;
}();

// Initialized at compile time, so initializers of other units can use the handle whatever order
// they run in. Adopt binds the record without counting.
constinit const DataType g_dataTypeValueHandle = DataType::Adopt(&g_dataTypeValueStorage._type);

} // namespace

DataTypeImpl& GetDataTypeValueRecord()
{
    return g_dataTypeValueStorage._type;
}

DataTypeImpl& GetInvalidTypeRecord()
{
    return g_invalidTypeStorage._type;
}

// ---------------------------------------------------------------------------------------------------------
// Hooks
// ---------------------------------------------------------------------------------------------------------

namespace DataTypeHookDefaults
{

// An empty id is an illegal argument; an id without an entry, or with an entry that holds an empty
// handle, gets the unregistered type error. Callers can tell the latter with
// IsUnregisteredDataTypeError. On success the handle is returned by value, so the caller holds the
// type by itself.
Result<DataType> GetDataType(const Id& id)
{
    if (id.IsEmpty())
        return CreateStandardErrorWithMessage(CORE_ERROR::ILLEGAL_ARGUMENT, ZELVO_SOURCE_LOCATION,
                                              "GetDataType called with empty identifier.");
    const DataType& valueType = ::zelvo::GetDataTypeType();
    auto* handle = static_cast<const DataType*>(
        RegistryImpl::FindEntryValue(RegistryImpl::Find(DATATYPE_REGISTRY_ID), id, valueType.GetPointer()));
    if (handle && *handle)
        return *handle;
    return CreateUnregisteredDataTypeError(ZELVO_SOURCE_LOCATION, id);
}

const DataType& GetDataTypeType()
{
    return g_dataTypeValueHandle;
}

const DataType& GetInvalidType()
{
    return InvalidTypeHandle();
}

// Knows no inheritance: until another function is put into the hook, only the same record or a
// generic type on either side is accepted. The mode is ignored here. Two null types count as the
// same.
Bool IsBaseOfOrSame(const DataTypeImpl* a, const DataTypeImpl* b, Int)
{
    if (a == b)
        return true;
    return (a && a->HasKind(VALUEKIND::GENERIC)) || (b && b->HasKind(VALUEKIND::GENERIC));
}

void HandleUnreferencedType(DataTypeImpl* record)
{
    // Once the object system has stopped, the record is left as it is, because releasing its parts
    // would call into services that may be gone. Before that, Reset drops what the record holds
    // but keeps its id and its memory.
    if (GetObjectSystemState() == Int32(OBJECT_SYSTEM_STATE::STOPPED))
        return;
    DataTypeImpl::Reset(*record);
}

// With this default no entry is ever found, so PrivateCastObject refuses an interface that names
// at least one entity and still accepts one that names none.
const void* FindImplementationEntry(const void*, const EntityBase&)
{
    return nullptr;
}

Result<void> DescribeElement(void* describer, const Char* name, const DataType& type, Int offset, Int flags)
{
    // Only the early describer can be served here. Any other one gets the error that the
    // serialization interface does not implement the function.
    if (IsEarlyDescriber(describer))
        return EarlyDescribeElement(describer, name, type, offset, flags, nullptr);
    return NotImplementedError("DescribeElement", "net.zelvo.interface.dataserialize", __LINE__);
}

Result<void> DescribeArrayElement(void* describer, const Char* name, const DataType& elementType, Int offset,
                                  Int flags, ArrayView (*access)(void* container))
{
    if (IsEarlyDescriber(describer))
        return EarlyDescribeElement(describer, name, elementType, offset, flags, access);
    return NotImplementedError("DescribeElement", "net.zelvo.interface.dataserialize", __LINE__);
}

Result<void> PrepareHelperClass(void* describer, const DescribeHelperClass& helper)
{
    if (IsEarlyDescriber(describer))
        return EarlyPrepareHelperClass(describer, helper);
    return NotImplementedError("PrepareHelperClass", "net.zelvo.interface.dataserialize", __LINE__);
}

Block<const Int> GetTupleMemberOffsets(const DataTypeImpl& tuple)
{
    // A tuple record is followed by the {data, count, capacity} array of its member offsets.
    if (!tuple.HasKind(VALUEKIND::TUPLE_MASK) || !tuple.GetTypeArguments())
        return {};
    // The words directly behind the record are read as the array: word 0 is the address of the
    // offsets and word 1 their number. For offsets 0, 8, 16 the block has 3 entries. The kind and
    // the type arguments are tested first, because behind a record of another kind these words
    // would be something else.
    const auto* words = reinterpret_cast<const UInt64*>(&tuple + 1);
    return Block<const Int>(reinterpret_cast<const Int*>(static_cast<UIntPtr>(words[0])), Int(words[1]));
}

// Entries are destroyed from the last to the first, and the callable is destroyed explicitly
// before its entry. The table is set back to empty, so Reset finds all three words zero if it runs
// again. The storage may be null here.
void ReleaseConversions(DataTypeImpl& record)
{
    auto* entries = static_cast<DataTypeConversion*>(record._conversions._data);
    for (Int i = record._conversions._count - 1; i >= 0 && entries; --i)
    {
        entries[i]._function.Destroy();
        entries[i].~DataTypeConversion();
    }
    HookFree(entries);
    record._conversions = DataTypeConversions{};
}

} // namespace DataTypeHookDefaults

// The initializers are matched to the members by position, so the order here has to follow the
// declaration of DataTypeHooks. The table is filled at compile time, which makes the defaults
// callable from the earliest initializer on; callers in this unit load an entry atomically before
// the call, so it can be exchanged while threads run.
constinit DataTypeHooks g_dataTypeHooks{
    &DataTypeHookDefaults::GetDataType,
    &DataTypeHookDefaults::GetDataTypeType,
    &DataTypeHookDefaults::GetInvalidType,
    &DataTypeHookDefaults::IsBaseOfOrSame,
    &DataTypeHookDefaults::HandleUnreferencedType,
    &GetBuilderDataTypeName,
    &WantsFullDataTypeName,
    &DataTypeHookDefaults::FindImplementationEntry,
    &DataTypeHookDefaults::DescribeElement,
    &DataTypeHookDefaults::GetTupleMemberOffsets,
    &DataTypeHookDefaults::ReleaseConversions,
    &DataTypeHookDefaults::DescribeArrayElement,
    &DataTypeHookDefaults::PrepareHelperClass,
};

// ---------------------------------------------------------------------------------------------------------
// Text and hashing
// ---------------------------------------------------------------------------------------------------------

String DataType::ToString(const DataType& handle, const FormatStatement* format)
{
    if (!handle)
        return TextOf("nullptr");
    // The long name is made only when the format asks for it. If the name cannot be made or is
    // empty, the id text below is used, so the caller gets a readable text either way.
    if (format && g_dataTypeHooks.wantsFullName.load(std::memory_order_acquire)(format))
    {
        Result<String> name = g_dataTypeHooks.getDataTypeName.load(std::memory_order_acquire)(handle, 1);
        if (name && name.GetValue().IsPopulated())
            return std::move(name).GetValue();
    }
    return TextOf(handle->_id.GetText());
}

String DataType::ValueToString(const DataTypeImpl& record, const void* value, const FormatStatement* format)
{
    return record._toString(&record, value, format);
}

UniqueHash GetPointerUniqueHashCode(UInt64 value)
{
    return ComputeUniqueHash(&value, Int(sizeof(value)));
}

// Compares id texts only: two different records with the same text count as equal. A null record
// and a record without text are treated alike and sort before any text. The first test settles the
// case that both are null and saves the comparison when both share one text.
Int CompareTypeIds(const DataTypeImpl* a, const DataTypeImpl* b)
{
    const Char* x = a ? a->_id._text : nullptr;
    const Char* y = b ? b->_id._text : nullptr;
    if (x == y)
        return 0;
    if (!x)
        return -1;
    if (!y)
        return 1;
    int order = std::strcmp(x, y);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

// ---------------------------------------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------------------------------------

Result<void> PrivateRegisterDataType(const DataTypeImpl& record)
{
    DataType local(&record);
    ForwardingDataPtr value{GetDataTypeType().GetPointer(), &local, ForwardingDataPtr::MOVE};
    return RegistryImpl::InsertEntry(RegistryImpl::Find(DATATYPE_REGISTRY_ID), record._id, value, nullptr);
}

// Can be called again for a record that is entered already: the same record under its id is a
// success without a second entry. Another record under that id is passed on to the insertion,
// whose answer is returned.
Result<void> PrivateRegisterDataTypeOnce(const DataTypeImpl& record, Bool deferred)
{
    const RegistryImpl* registry = RegistryImpl::Find(DATATYPE_REGISTRY_ID);
    // Without a registry nothing is entered and the answer is still OK, so a caller that passes
    // deferred must register the record again later.
    if (!registry && deferred)
        return OK;
    const auto* held = static_cast<const DataType*>(
        RegistryImpl::FindEntryValue(registry, record._id, GetDataTypeType().GetPointer()));
    if (held && held->GetPointer() == &record)
        return OK;
    return PrivateRegisterDataType(record);
}

Bool UndefinedHandleIsEqual(const DataTypeImpl*, const void*, const void*, EQUALITY)
{
    ZELVO_STOP("IsEqual not defined.");
    return false;
}

COMPARERESULT UndefinedHandleCompare(const DataTypeImpl*, const void*, const void*)
{
    ZELVO_STOP("Compare not defined.");
    return COMPARERESULT::INCOMPARABLE;
}

UInt UndefinedHandleHashCode(const DataTypeImpl*, const void*)
{
    ZELVO_STOP("GetHashCode not defined.");
    return 0;
}

UniqueHash UndefinedHandleUniqueHashCode(const DataTypeImpl*, const void*)
{
    ZELVO_STOP("GetUniqueHashCode not defined.");
    return UniqueHash{0, 0};
}

Result<void> UndefinedHandleDescribeIO(const DataTypeImpl*, void*)
{
    return CreateFunctionNotImplementedError(ZELVO_SOURCE_LOCATION);
}

Result<void> MakeHandleDataType(DataTypeImpl& record, const EntityBase& declaration, UInt64 first, UInt64 second,
                                VALUEKIND valueKind, const HandleTypeOperations& operations)
{
    // With equal ids nothing is touched, so a repeated call keeps the text it holds. Otherwise the
    // record's old text is released if it owns one, and a reference to the declaration's text is
    // added before the id is copied; without it both ids would give back the same single
    // reference.
    if (!(record._id == declaration._id))
    {
        if (record._id.IsOwned())
            Id::ReleaseText(record._id);
        Id::AddTextReference(declaration._id);
        record._id = declaration._id;
    }
    // Size and alignment are the smallest possible. What describes the handle type is kept in the
    // two words below and not in a value.
    record._size = 1;
    record._alignment = 1;
    record._valueKind = valueKind;
    // Static: handles on it are never counted. A record whose storage carries its type name keeps the mark that
    // lets the name be read.
    record._flags = DataTypeImpl::FLAG_STATIC | (record._flags & DataTypeImpl::FLAG_SOURCE_NAME);
    // These two fields carry the caller's words here, not type arguments or a default value in the
    // usual sense. The flags set above do not include FLAG_OWNS_DEFAULT_VALUE, so FreeDefaultValue
    // drops the second word without destroying anything through it.
    record._typeArgs = reinterpret_cast<void*>(static_cast<UIntPtr>(first));
    record._defaultValue = reinterpret_cast<const void*>(static_cast<UIntPtr>(second));
    // The defaults have to come before the given operations, since they write the same fields.
    // Operations not replaced below, such as _construct, stay at their defaults.
    DataTypeImpl::SetDefaultOperations(record);
    record._releaseInstance = operations.releaseInstance;
    record._toString = operations.toString;
    record._isEqual = operations.isEqual;
    record._compare = operations.compare;
    record._getHashCode = operations.getHashCode;
    record._getUniqueHashCode = operations.getUniqueHashCode;
    record._describeIO = operations.describeIO;
    record._newInstance = operations.newInstance;
    // The object system starts the implementations before it makes the registries: the maker's unit enters the
    // record from its initialization then.
    return PrivateRegisterDataTypeOnce(record, true);
}

// The entry can be made under a key other than the record's own id, as RegisterDefinedDataType
// does with the id of a definition. COPY mode leaves the caller's handle untouched, which is why
// casting away its const is acceptable.
Result<void> PrivateRegisterDataTypeWithOwner(const Id& key, const DataType* handle, ModuleInfo* owner)
{
    if (!handle)
        return NullPointer(__LINE__);
    ForwardingDataPtr value{GetDataTypeType().GetPointer(), const_cast<DataType*>(handle), ForwardingDataPtr::COPY};
    return RegistryImpl::InsertEntry(RegistryImpl::Find(DATATYPE_REGISTRY_ID), key, value, owner);
}

Result<void> RegisterDefinedDataType(EntityDefinition& definition)
{
    const DataType* handle = GetDefinitionDataType(definition);
    // An empty handle means that the definition ran but produced no type. It is refused here,
    // since an entry holding an empty handle would later be answered as unregistered.
    if (!*handle)
    {
        const Char* name = definition._id.GetText();
        Char text[1024];
        sprintf_safe(text, Int(sizeof(text)), "The data type definition %.*s made no type.", NameLength(name), name);
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, text);
    }
    // The key uses the definition's text without the owner bit, so copies of it release nothing.
    // The text stays the definition's, which must outlive the uses of this key.
    Id key{definition._id._text, definition._id._word & ~Id::OWNED_TEXT};
    Result<void> registered = PrivateRegisterDataTypeWithOwner(key, handle, nullptr);
    if (!registered)
        return registered;
    // The definition's undo erases the entry again.
    definition._entryId = key;
    // A registry already named by the definition is kept; only an empty one is filled in, so that
    // the undo knows where to look.
    if (definition._registryId.IsEmpty())
        definition._registryId = DATATYPE_REGISTRY_ID;
    return OK;
}

// ---------------------------------------------------------------------------------------------------------
// Data values
// ---------------------------------------------------------------------------------------------------------

Result<void> Data::Init(Data& data, const DataType& type)
{
    // A Data that has this type already keeps its present value; it is not set back to a fresh
    // one. Call Reset first when a fresh value is needed.
    if (data._type == type)
        return OK;
    Reset(data);
    // A Data does not hold another Data: asking for that type, like asking for none, yields an
    // empty Data and a success.
    if (!type || type->HasKind(VALUEKIND::DATA))
        return OK;
    Result<void> made = type->_initData(type.GetPointer(), &data._payload);
    if (!made)
    {
        data._payload = 0;
        return made;
    }
    // The type is bound only after the value exists. A Data with a type therefore has an
    // initialized payload, and Reset can rely on that; after an error it is empty with payload 0.
    data._type = type;
    return OK;
}

void Data::Reset(Data& data)
{
    if (const DataTypeImpl* type = data._type.GetPointer())
    {
        // The value has to go while the handle still holds the type, because the function that
        // destroys it is reached through the record.
        type->_destructData(type, &data._payload);
        DataType::Reset(data._type);
    }
    data._payload = 0;
}

Result<void> Data::CopyFrom(Data& destination, const Data& source)
{
    if (&destination == &source)
        return OK;
    // With different types there is no value to assign onto, so the old one is destroyed and a new
    // one is copy constructed. An empty source simply leaves destination empty. The type is set
    // last, so a failed copy leaves an empty destination and not a type without a value.
    if (destination._type != source._type)
    {
        Reset(destination);
        const DataTypeImpl* type = source._type.GetPointer();
        if (!type)
            return OK;
        Result<void> copied = type->_copyConstructData(type, &destination._payload, &source._payload);
        if (!copied)
        {
            destination._payload = 0;
            return copied;
        }
        destination._type = source._type;
        return OK;
    }
    const DataTypeImpl* type = source._type.GetPointer();
    if (!type)
        return OK;
    // The same type on both sides lets the existing value be assigned without a new block. If that
    // fails the old value may be half overwritten, so it is dropped; either way the source is
    // unchanged by this function.
    Result<void> copied = type->_copyFromData(type, &destination._payload, &source._payload);
    if (!copied)
        Reset(destination);
    return copied;
}

Data& Data::MoveAssign(Data& destination, Data& source)
{
    if (&destination == &source)
        return destination;
    if (destination._type == source._type)
    {
        if (const DataTypeImpl* type = source._type.GetPointer())
        {
            // _moveFromData already leaves source without a value, so only its type handle is
            // dropped. Calling Data::Reset on it would destroy the inline value a second time.
            type->_moveFromData(type, &destination._payload, &source._payload);
            DataType::Reset(source._type);
        }
        source._payload = 0;
        return destination;
    }
    Reset(destination);
    if (const DataTypeImpl* type = source._type.GetPointer())
    {
        // As above, source has no value after this call, and its type's reference moves over with
        // the value instead of being counted anew. Destination was reset before, so the raw
        // payload can be constructed into.
        type->_moveConstructData(type, &destination._payload, &source._payload);
        DataType::MoveAssign(destination._type, source._type);
    }
    source._payload = 0;
    return destination;
}

// Makes data hold a value of type (a fresh one unless it holds that type already) and answers where the value
// lies; the initialization's error leaves data empty.
Result<void*> Data::HoldType(Data& data, const DataTypeImpl* type)
{
    if (data._type != type)
    {
        Reset(data);
        Result<void> made = type->_initData(type, &data._payload);
        if (!made)
        {
            data._payload = 0;
            return made.GetError();
        }
        data._type = DataType(type);
    }
    return type->_getDataPtr(type, &data._payload);
}

// Accepts a value by type and address. No type empties data, a type without an address is an error
// that leaves data alone, and a Data behind the pointer is copied as such and not wrapped.
// Otherwise HoldType provides a value to assign onto.
Result<void> Data::SetFromPtr(Data& data, const ConstDataPtr& value)
{
    const DataTypeImpl* type = value._type;
    if (!type)
    {
        Reset(data);
        return OK;
    }
    if (!value._value)
        return NullPointer(__LINE__);
    if (type->HasKind(VALUEKIND::DATA))
        return CopyFrom(data, *static_cast<const Data*>(value._value));
    Result<void*> held = HoldType(data, type);
    if (!held)
        return held.GetError();
    void* target = held.GetValue();
    // The pointer may name the very value that data holds already; there is nothing to copy then.
    if (target == value._value)
        return OK;
    Result<void> copied = type->_copyFrom(type, target, 0, value._value, 0, 1);
    if (!copied)
        Reset(data);
    return copied;
}

// The cases are those of SetFromPtr. The value pointed at is moved from but not destroyed, since
// it belongs to the caller; a Data behind the pointer is left empty.
Result<void> Data::MoveFromPtr(Data& data, const MoveDataPtr& value)
{
    const DataTypeImpl* type = value._type;
    if (!type)
    {
        Reset(data);
        return OK;
    }
    if (!value._value)
        return NullPointer(__LINE__);
    if (type->HasKind(VALUEKIND::DATA))
    {
        MoveAssign(data, *static_cast<Data*>(value._value));
        return OK;
    }
    Result<void*> held = HoldType(data, type);
    if (!held)
        return held.GetError();
    void* target = held.GetValue();
    if (target != value._value)
        type->_moveFrom(type, target, 0, value._value, 0, 1);
    return OK;
}

// Only MOVE takes the value out of its place; any other mode copies it. The Data is built locally
// first, so an error is returned without a half-made result.
Result<Data> Data::FromForwardingPtr(const ForwardingDataPtr& value)
{
    Data data;
    Result<void> made = value._mode == ForwardingDataPtr::MOVE
                            ? MoveFromPtr(data, MoveDataPtr{value._type, value._value})
                            : SetFromPtr(data, ConstDataPtr{value._type, value._value});
    if (!made)
        return made.GetError();
    return Result<Data>(std::move(data));
}

// Answers the address at which the held value can be read as the asked type, or null when that is
// not allowed. Nothing is converted: the checks run from the cheapest to the structural ones, and
// what passes is read from the same payload.
void* Data::GetPtr(const Data& data, const DataTypeImpl* type)
{
    if (!type)
        return nullptr;
    if (type->HasKind(VALUEKIND::DATA))
        return const_cast<Data*>(&data);
    const DataTypeImpl* held = data._type.GetPointer();
    if (!held)
        return nullptr;
    UInt64* payload = const_cast<UInt64*>(&data._payload);
    if (type == held)
        return type->_getDataPtr(type, payload);
    // Between two object references the object itself decides, not the static types: it must
    // implement the interface of the asked reference. The result is the address of the word
    // holding the pointer, not the object. A null object answers null here, although the same type
    // on both sides was accepted above.
    if (type->HasKind(VALUEKIND::OBJECT_REF) && held->HasKind(VALUEKIND::OBJECT_REF))
    {
        const void* object = reinterpret_cast<const void*>(static_cast<UIntPtr>(data._payload));
        if (!object || !PrivateCastObject(object, type->_elementType))
            return nullptr;
        return payload;
    }
    if (type->HasKind(VALUEKIND::GENERIC))
        return type->_getDataPtr(type, payload);
    const DataTypeImpl* wanted = DataTypeImpl::GetRoot(type);
    const DataTypeImpl* root = DataTypeImpl::GetRoot(held);
    Bool accepted = wanted == root;
    // Integers may be read as one another when their size matches, so a signed 4-byte value can be
    // read as an unsigned one. With 4 against 8 bytes the read would go beyond the value, and it
    // falls through to the refusal below.
    if (!accepted && wanted->HasKind(VALUEKIND::INTEGRAL) && root->HasKind(VALUEKIND::INTEGRAL))
        accepted = wanted->_size == root->_size;
    if (!accepted)
    {
        // For pointers and references the pointed-at types decide: the same element type, or an
        // element of the asked type that is a base of the held one. The order of the arguments
        // matters, because a pointer to a base must not be read as one to a derived type.
        if (!wanted->HasKind(VALUEKIND::REF_OR_POINTER) || !root->HasKind(VALUEKIND::REF_OR_POINTER))
            return nullptr;
        accepted = wanted->_elementType == root->_elementType ||
                   PrivateIsBaseOfOrSame(DataTypeImpl::GetRoot(wanted->_elementType.GetPointer()),
                                         DataTypeImpl::GetRoot(root->_elementType.GetPointer()), 0);
    }
    return accepted ? type->_getDataPtr(type, payload) : nullptr;
}

// Orders values of mixed types as well. An empty Data comes before a filled one, object references
// come after all other types, and the remaining pairs of unrelated types are ordered by their ids,
// so their values play no part. Values are compared only when the types are the same, have the
// same structure or are both object references.
COMPARERESULT Data::Compare(const Data& a, const Data& b)
{
    const DataTypeImpl* x = a._type.GetPointer();
    const DataTypeImpl* y = b._type.GetPointer();
    if (!x)
        return y ? COMPARERESULT::LESS : COMPARERESULT::EQUAL;
    if (!y)
        return COMPARERESULT::GREATER;
    Bool objects = x->HasKind(VALUEKIND::OBJECT_REF) && y->HasKind(VALUEKIND::OBJECT_REF);
    if (x == y || objects || DataType::IsSameStructure(a._type, b._type))
        return x->_compare(x, x->_getDataPtr(x, &a._payload), x->_getDataPtr(x, &b._payload));
    if (x->HasKind(VALUEKIND::OBJECT_REF))
        return COMPARERESULT::GREATER;
    if (y->HasKind(VALUEKIND::OBJECT_REF))
        return COMPARERESULT::LESS;
    return ToCompareResult(CompareTypeIds(x, y));
}

Bool Data::IsEqual(const Data& a, const Data& b, EQUALITY equality)
{
    const DataTypeImpl* x = a._type.GetPointer();
    const DataTypeImpl* y = b._type.GetPointer();
    if (!x)
        return !y;
    if (!y)
        return false;
    Bool objects = x->HasKind(VALUEKIND::OBJECT_REF) && y->HasKind(VALUEKIND::OBJECT_REF);
    // The same condition as in Compare decides whether the payloads are comparable at all; change
    // both together, or values could compare as equal here and be ordered there. Unrelated types
    // are simply unequal.
    if (x == y || objects || DataType::IsSameStructure(a._type, b._type))
        return x->_isEqualData(x, &a._payload, &b._payload, equality);
    return false;
}

String Data::ToString(const Data& data, const FormatStatement* format)
{
    const DataTypeImpl* type = data._type.GetPointer();
    if (!type)
        return TextOf("nulldata");
    const void* value = type->_getDataPtr(type, &data._payload);
    if (!value)
        return TextOf("nulldata");
    return type->_toString(type, value, format);
}

void* Data::GetValueAddress() const
{
    const DataTypeImpl* type = _type.GetPointer();
    return type ? type->_getDataPtr(type, &_payload) : nullptr;
}

String ConstDataPtr::ToString(const ConstDataPtr& pointer, const FormatStatement* format)
{
    if (!pointer._type || !pointer._value)
        return TextOf("nulldata");
    return pointer._type->_toString(pointer._type, pointer._value, format);
}

// ---------------------------------------------------------------------------------------------------------
// Type relations
// ---------------------------------------------------------------------------------------------------------

Bool DataType::IsSameStructure(const DataType& a, const DataType& b)
{
    const DataTypeImpl* x = a.GetPointer();
    const DataTypeImpl* y = b.GetPointer();
    // Compares types level by level, looking through aliases. For two different records whose
    // kinds share an element bit, one with an alias of Int as its element and the other with Int,
    // the first round finds different roots and steps to the elements; the second finds the root
    // Int on both sides and answers true. A null on either side, even on both, ends in false.
    for (Int depth = 0; x && y && depth < ROOT_DEPTH_LIMIT; ++depth)
    {
        x = DataTypeImpl::GetRoot(x);
        y = DataTypeImpl::GetRoot(y);
        if (x == y)
            return true;
        if (!HasAny(x->_valueKind & y->_valueKind, ELEMENT_KIND_MASK))
            return false;
        x = x->_elementType.GetPointer();
        y = y->_elementType.GetPointer();
    }
    return false;
}

Bool DataType::IsCompatibleWith(const DataTypeImpl* a, const DataTypeImpl* b)
{
    if (a == b)
        return true;
    if (!a || !b)
        return false;
    // Only a is asked for being generic, and the base test below passes a first as well, so the
    // relation is not symmetric. Convert passes the destination as a and the source as b.
    if (a->HasKind(VALUEKIND::GENERIC))
        return true;
    const DataTypeImpl* x = DataTypeImpl::GetRoot(a);
    const DataTypeImpl* y = DataTypeImpl::GetRoot(b);
    if (x == y)
        return true;
    // Here and in Data::GetPtr integers count as compatible by size alone. Convert makes an
    // exception for Bool, because compatible values are copied bit by bit.
    if (x->HasKind(VALUEKIND::INTEGRAL) && y->HasKind(VALUEKIND::INTEGRAL) && x->_size == y->_size)
        return true;
    if (x->HasKind(VALUEKIND::REF_OR_POINTER) && y->HasKind(VALUEKIND::REF_OR_POINTER))
    {
        if (x->_elementType == y->_elementType)
            return true;
        return PrivateIsBaseOfOrSame(DataTypeImpl::GetRoot(x->_elementType.GetPointer()),
                                     DataTypeImpl::GetRoot(y->_elementType.GetPointer()), 0);
    }
    return false;
}

Bool DataType::IsBaseOfOrSame(const DataType& a, const DataType& b, Int mode)
{
    return PrivateIsBaseOfOrSame(a.GetPointer(), b.GetPointer(), mode);
}

const void* PrivateCastObject(const void* object, const DataType& interfaceType)
{
    const DataTypeImpl* type = interfaceType.GetPointer();
    if (!object || !type)
        return nullptr;
    auto find = g_dataTypeHooks.findImplementationEntry.load(std::memory_order_acquire);
    if (type->HasKind(VALUEKIND::VIRTUAL_INTERFACE))
    {
        // For a virtual interface _typeArgs is a list of entity pointers ended by a null. The
        // object has to implement all of them, and the first one missing refuses the cast; a null
        // or empty list refuses nothing. The object comes back with its address unchanged.
        for (auto* at = static_cast<const EntityBase* const*>(type->_typeArgs); at && *at; ++at)
        {
            if (!find(object, **at))
                return nullptr;
        }
        return object;
    }
    if (type->HasKind(VALUEKIND::NONVIRTUAL_INTERFACE))
    {
        // A nonvirtual interface stores its single entity directly and not a list, so reading it
        // the way the loop above does would take the entity's own bytes for pointers.
        auto* interface = static_cast<const EntityBase*>(type->_typeArgs);
        return !interface || find(object, *interface) ? object : nullptr;
    }
    return nullptr;
}

// Works on the address of a reference, so the pointer is read out of it first and that object is
// tested against the interface the reference type refers to. The answer is the address passed in,
// not the object. An empty reference is answered with null.
const void* PrivateCastObjectRef(const void* reference, const DataType& referenceType)
{
    if (!reference || !referenceType)
        return nullptr;
    const void* object = *static_cast<const void* const*>(reference);
    if (!object)
        return nullptr;
    return PrivateCastObject(object, referenceType->_elementType) ? reference : nullptr;
}

// ---------------------------------------------------------------------------------------------------------
// Members, type arguments, parametric types
// ---------------------------------------------------------------------------------------------------------

String Member::ToString(const Member& member, const FormatStatement*)
{
    // A member without type and name prints as "null". A member x of a type with the id T prints
    // as "T x", and without a name just as "T". A failed append is ignored and leaves a shorter
    // text.
    if (!member.type && member.name.IsEmpty())
        return TextOf("null");
    String text = TextOf(DataTypeImpl::NameOf(member.type.GetPointer()));
    if (!member.name.IsEmpty())
    {
        static_cast<void>(text.AppendUtf8(" "));
        static_cast<void>(text.AppendUtf8(member.name.GetText(), member.name.GetLength()));
    }
    return text;
}

Result<void> Member::DescribeIO(void* describer)
{
    auto describe = g_dataTypeHooks.describeElement.load(std::memory_order_acquire);
    Result<void> described = describe(describer, "type", GetDataTypeType(), Int(offsetof(Member, type)), 0);
    if (!described)
        return described;
    // The type of names is looked up at run time and may not be registered. The describer is then
    // given an empty type handle instead of the lookup's error, and its answer is returned.
    Result<DataType> nameType = GetDataType(Id::FromLiteral("net.zelvo.datatype.internedid"));
    return describe(describer, "name", nameType ? nameType.GetValue() : DataType(), Int(offsetof(Member, name)), 0);
}

void ReleaseTypeArguments(TypeArguments* arguments)
{
    // Only the holder of the last reference goes on. The members are destroyed in place and not
    // freed one by one, while the index tables have blocks of their own that must go before the
    // record that points at them.
    if (!arguments || !ReleaseReference(arguments))
        return;
    Member* members = arguments->GetMembers();
    for (Int i = 0; i < arguments->_count; ++i)
        members[i].~Member();
    for (TypeArgumentIndexTable& table : arguments->_tables)
    {
        if (table._data)
            HookFree(table._data);
        table = TypeArgumentIndexTable{};
    }
    HookFree(arguments);
}

namespace
{

// The members handed to a parametric type: inline up to a few, else in a block.
class MemberList
{
public:
    // Up to 8 members live in the object itself and need no allocation; 9 go into a block. The
    // inline ones are destroyed with the list, which is why the destructor handles the block only.
    static constexpr Int INLINE = 8;

    MemberList() = default;
    MemberList(const MemberList&) = delete;
    MemberList& operator=(const MemberList&) = delete;
    ~MemberList()
    {
        if (!_heap)
            return;
        for (Int i = 0; i < _count; ++i)
            _heap[i].~Member();
        HookFree(_heap);
    }

    // Room for count members; false when memory runs out.
    Bool Reserve(Int count)
    {
        // Call it once per list, since a second call could replace the block without freeing it. A
        // negative count is taken as 0.
        _count = count < 0 ? 0 : count;
        if (_count <= INLINE)
            return true;
        _heap = static_cast<Member*>(Allocate(_count * Int(sizeof(Member)), __LINE__));
        if (!_heap)
        {
            _count = 0;
            return false;
        }
        // The raw memory is turned into empty members, because the callers assign to their type
        // handle, and an assignment first drops what the handle held.
        for (Int i = 0; i < _count; ++i)
            new (&_heap[i]) Member();
        return true;
    }
    Member& operator[](Int index) { return (_heap ? _heap : _inline)[index]; }
    Block<const Member> GetBlock() const { return Block<const Member>(_heap ? _heap : _inline, _count); }

private:
    Member _inline[INLINE];
    Member* _heap = nullptr;
    Int _count = 0;
};

} // namespace

Result<DataType> InstantiateParametricType(const ParametricType* type, const DataType& argument,
                                           Block<const Int> integerArguments)
{
    if (!type || !argument)
        return NullPointer(__LINE__);
    // A single argument is passed as a member with an empty name; the local only has to live until
    // Instantiate returns.
    Member member{argument, InternedId()};
    return type->Instantiate(Block<const Member>(&member, 1), integerArguments);
}

Result<DataType> InstantiateParametricTypeWithArgs(const ParametricType* type, Block<const DataType> arguments,
                                                   Block<const Int> integerArguments)
{
    if (!type)
        return NullPointer(__LINE__);
    MemberList members;
    if (!members.Reserve(arguments.GetCount()))
        return OutOfMemory(__LINE__);
    for (Int i = 0; i < arguments.GetCount(); ++i)
        members[i].type = arguments[i];
    return type->Instantiate(members.GetBlock(), integerArguments);
}

Result<DataType> InstantiateParametricTypeFromResult(const ParametricType* type, const Result<DataType>& argument,
                                                     Block<const Int> integerArguments)
{
    if (!argument)
        return argument.GetError();
    return InstantiateParametricType(type, argument.GetValue(), integerArguments);
}

// All arguments are looked at before anything else happens: the first error in their order is
// returned, even ahead of a missing parametric type. GetValue is therefore only called on results
// that hold a type.
Result<DataType> InstantiateParametricTypeFromResults(const ParametricType* type,
                                                      Block<const Result<DataType>> arguments)
{
    for (const Result<DataType>& argument : arguments)
    {
        if (!argument)
            return argument.GetError();
    }
    if (!type)
        return NullPointer(__LINE__);
    MemberList members;
    if (!members.Reserve(arguments.GetCount()))
        return OutOfMemory(__LINE__);
    for (Int i = 0; i < arguments.GetCount(); ++i)
        members[i].type = arguments[i].GetValue();
    return type->Instantiate(members.GetBlock(), {});
}

// ---------------------------------------------------------------------------------------------------------
// Lazily made types
// ---------------------------------------------------------------------------------------------------------

namespace
{

// The records the calling thread is making, innermost first: a maker that asks for its own type gets an error
// instead of waiting for itself.
struct MakingNode
{
    const LazyDataTypeRecord* record;
    MakingNode* next;
};
// The nodes lie on the stack of Initialize, so the list needs no allocation and no lock. Makers
// may ask for other lazy types, which nests the calls and makes the list longer than one.
thread_local MakingNode* t_making = nullptr;

Bool IsMadeByThisThread(const LazyDataTypeRecord& record)
{
    // The whole list is searched and not just its head: if A's maker asks for B and B's maker asks
    // for A, then A is found as the second node.
    for (MakingNode* node = t_making; node; node = node->next)
    {
        if (node->record == &record)
            return true;
    }
    return false;
}

void ReportInitializationError(const Error& error)
{
    Char text[1536];
    if (error)
        GetErrorText(error, text, Int(sizeof(text)));
    else
        sprintf_safe(text, Int(sizeof(text)), "nullptr");
    Char line[2048];
    sprintf_safe(line, Int(sizeof(line)), "Error while initializing data type: %s", text);
    OutputText(OUTPUT::DIAGNOSTIC, line, 0, nullptr);
}

} // namespace

// Enters the record into its module's list and sets it back to empty. A record already in that
// list keeps its maker, its type and its state.
void LazyDataTypeRecord::Register(LazyDataTypeRecord& record, Maker maker, ModuleInfo& module)
{
    std::atomic_ref<LazyDataTypeRecord*> head(module._lazyDataTypeHead);
    for (LazyDataTypeRecord* at = head.load(std::memory_order_acquire); at; at = at->_next)
    {
        if (at == &record)
            return; // registered already: pushing it again would make the list cyclic
    }
    DataType::Reset(record._type);
    record._maker = maker;
    // Relaxed order is enough for the state, because the record becomes visible to others only by
    // the exchange below, whose release order publishes the fields written before it.
    std::atomic_ref<UInt32>(record._state).store(EMPTY, std::memory_order_relaxed);
    // When the exchange fails, first receives the current head and _next is set anew, so a record
    // pushed by another thread in the meantime is not lost.
    LazyDataTypeRecord* first = head.load(std::memory_order_relaxed);
    do
        record._next = first;
    while (!head.compare_exchange_weak(first, &record, std::memory_order_release, std::memory_order_relaxed));
}

// The state goes from EMPTY to MAKING to MADE, and only the thread that wins the first step runs
// the maker. A failure other than a lack of memory is final: the record is bound to the invalid
// type and counts as made.
Result<void> LazyDataTypeRecord::Initialize(LazyDataTypeRecord& record, Bool report)
{
    std::atomic_ref<UInt32> state(record._state);
    for (;;)
    {
        UInt32 expected = EMPTY;
        if (state.compare_exchange_strong(expected, MAKING, std::memory_order_acq_rel, std::memory_order_acquire))
            break;
        // The exchange left the actual state in expected, so this is MADE. The answer is OK even
        // if the making had failed: the error goes to the thread that ran the maker, later callers
        // find the invalid type.
        if (expected != MAKING)
            return OK;
        // Has to be tested before waiting, because the state would never change while this thread
        // sits in the loop below.
        if (IsMadeByThisThread(record))
            return CreateStandardErrorWithMessage(CORE_ERROR::ILLEGAL_STATE, ZELVO_SOURCE_LOCATION,
                                                  "The maker of a lazily made data type asked for its own type.");
        // The maker of another thread: its type, or the record empty again when it ran out of memory, which this
        // thread then tries itself.
        SpinWaitRecord wait{0, SPIN_FIRST_STEP, &record._state};
        while (state.load(std::memory_order_acquire) == MAKING)
            PrivateSpinBackoff(&wait);
    }
    MakingNode node{&record, t_making};
    t_making = &node;
    Result<DataType> made =
        record._maker ? record._maker()
                      : Result<DataType>(CreateStandardErrorWithMessage(
                            CORE_ERROR::ILLEGAL_STATE, ZELVO_SOURCE_LOCATION, "A lazily made data type has no maker."));
    // The node is taken off the list right after the maker returns, since it lies on this stack
    // frame.
    t_making = node.next;
    Error error;
    if (made && made.GetValue())
    {
        DataType type = std::move(made).GetValue();
        // A lazily made type stays for good, so it is marked static and the handles on it are no
        // longer counted. The flag is set before other threads can reach the type, as the state is
        // still MAKING.
        if (!type->IsStatic())
            const_cast<DataTypeImpl*>(type.GetPointer())->AddFlags(DataTypeImpl::FLAG_STATIC);
        DataType::MoveAssign(record._type, type);
    }
    else
    {
        error = made ? CreateStandardErrorWithMessage(CORE_ERROR::ILLEGAL_STATE, ZELVO_SOURCE_LOCATION,
                                                      "The maker of a lazily made data type delivered no type.")
                     : made.GetError();
        // An unregistered type is not put out as a diagnostic, but the error is still returned, so
        // the caller can decide about it.
        if (report && !IsUnregisteredDataTypeError(error))
            ReportInitializationError(error);
        // A lack of memory is no answer for good: the record stays empty, and the next use makes it again.
        if (IsOutOfMemory(error))
        {
            state.store(EMPTY, std::memory_order_release);
            return error;
        }
        DataType::Assign(record._type, GetInvalidType());
    }
    // Stored last and with release order, so a thread that sees MADE also sees the type bound
    // above. Storing it earlier would let others read an empty handle.
    state.store(MADE, std::memory_order_release);
    if (error)
        return error;
    return OK;
}

const DataType& LazyDataTypeRecord::Get(LazyDataTypeRecord& record)
{
    if (!record.IsMade())
    {
        // The error can be ignored here: apart from an unregistered type it has been reported by
        // the call, and what it left behind shows in the state. The caller gets a usable reference
        // in any case, to the type made or to the invalid type.
        static_cast<void>(Initialize(record, true));
        // Still empty when memory ran out.
        if (!record.IsMade())
            return GetInvalidType();
    }
    return record._type;
}

// The object system's lazy data type steps.
namespace ObjectSystemHookDefaults
{

Result<void> InitializeLazyDataType(LazyDataTypeRecord& record, Bool report)
{
    return LazyDataTypeRecord::Initialize(record, report);
}

LazyDataTypeRecord* NextLazyDataType(const LazyDataTypeRecord& record)
{
    return LazyDataTypeRecord::Next(record);
}

Bool IsUnregisteredDataTypeError(const Error& error)
{
    return ::zelvo::IsUnregisteredDataTypeError(error);
}

} // namespace ObjectSystemHookDefaults

// ---------------------------------------------------------------------------------------------------------
// Conversions
// ---------------------------------------------------------------------------------------------------------

namespace
{

Error UnsupportedArgument(Int line, const Char* message)
{
    Error error;
    CreateUnsupportedArgumentError(error, SourceLocation{__FILE__, line, nullptr}, StringFromCString(message));
    return error;
}

// Removes const forms only; other aliases stay, because conversions are looked up by the exact
// record. A chain that is still const at the limit answers null, which Convert turns into an
// illegal argument error, unlike GetRoot, which returns the record it has reached.
const DataTypeImpl* StripConst(const DataTypeImpl* type)
{
    for (Int depth = 0; type && type->HasKind(VALUEKIND::CONST_QUALIFIED) && depth < ROOT_DEPTH_LIMIT; ++depth)
        type = type->_underlyingType.GetPointer();
    return type && type->HasKind(VALUEKIND::CONST_QUALIFIED) ? nullptr : type;
}

// The capacity of a growing array that must hold needed entries: 1.5 times the need, rounded up to 16.
Int GrownCapacity(Int capacity, Int added)
{
    // The first allocation is only rounded up, without the factor: one entry gives 16. After that
    // 16 full entries and one more give 17 * 3 / 2 = 25, rounded up to 32, and the next step gives
    // 33 * 3 / 2 = 49, rounded up to 64.
    if (capacity == 0)
        return (added + 15) & ~Int(15);
    return ((capacity + added) * 3 / 2 + 15) & ~Int(15);
}

} // namespace

Result<void> DataTypeImpl::AddConversion(DataTypeImpl& destination, const DataTypeImpl* source, UInt32 flags,
                                         ConversionFunction&& function)
{
    // The callable leaves the caller's delegate first, so that it is the caller's no longer whatever happens.
    ConversionFunction moved(std::move(function));
    if (!source)
        return IllegalArgumentCondition(SourceLocation{__FILE__, __LINE__, nullptr}, "source");
    DataTypeConversions& table = destination._conversions;
    if (table._count >= table._capacity)
    {
        Int capacity = GrownCapacity(table._capacity, 1);
        // Bounds the block to 2 to the power of 40 bytes before the multiplication below, so that
        // the product cannot overflow. The table is untouched on this return and on the next one.
        if (capacity > (Int(1) << 40) / Int(sizeof(DataTypeConversion)))
            return OutOfMemory(__LINE__);
        auto* grown = static_cast<DataTypeConversion*>(Allocate(capacity * Int(sizeof(DataTypeConversion)), __LINE__));
        if (!grown)
            return OutOfMemory(__LINE__);
        auto* old = static_cast<DataTypeConversion*>(table._data);
        // Entries hold callables and cannot be copied as bytes: each one is move constructed in
        // the new block and its remains are destroyed in the old one. On the first growth the loop
        // does not run and the old block is null.
        for (Int i = 0; i < table._count; ++i)
        {
            new (&grown[i]) DataTypeConversion{old[i]._source, old[i]._flags, std::move(old[i]._function)};
            old[i].~DataTypeConversion();
        }
        HookFree(old);
        table._data = grown;
        table._capacity = capacity;
    }
    auto* entries = static_cast<DataTypeConversion*>(table._data);
    // Constructed in raw storage and counted only afterwards, so the count covers finished entries
    // only. A second conversion from the same source is not refused; Convert takes the first entry
    // that fits.
    new (&entries[table._count]) DataTypeConversion{source, flags, std::move(moved)};
    ++table._count;
    return OK;
}

namespace
{

Bool IsBoolFromOtherType(const DataTypeImpl* destination, const DataTypeImpl* source)
{
    // Roots are compared, so an alias of Bool counts as Bool on both sides. Copying between the
    // two needs no check of the value then, whereas a source byte of 2 copied into a Bool would be
    // neither true nor false.
    const DataTypeImpl* root = DataTypeImpl::GetRoot(destination);
    return root == &GetBoolDataType() && DataTypeImpl::GetRoot(source) != root;
}

} // namespace

// Writes into a destination value that must already be constructed. It tries three ways in this
// order: a plain copy for compatible types, the destination's own table of conversions, then the
// conversion function of its parametric type. If none applies, the error names both types.
Result<void> DataTypeImpl::Convert(const DataType& destination, void* destinationValue, const ConstDataPtr& source,
                                   UInt32 mask)
{
    const DataTypeImpl* d = StripConst(destination.GetPointer());
    const DataTypeImpl* s = StripConst(source._type);
    if (!s || !d)
        return IllegalArgumentCondition(SourceLocation{__FILE__, __LINE__, nullptr}, "srcType && t");
    if (!destinationValue || !source._value)
        return NullPointer(__LINE__);
    // A Bool is one integral byte, but only 0 and 1 are Bools: another integral byte goes through the Bool's table.
    if (DataType::IsCompatibleWith(d, s) && !IsBoolFromOtherType(d, s))
        return d->_copyFrom(d, destinationValue, 0, source._value, 0, 1);
    for (const DataTypeConversion& entry : d->GetConversions())
    {
        // The source type must be the same record; bases and aliases are not searched here. An
        // entry is skipped when it shares a flag bit with the mask: flags 2 with mask 2 is out,
        // flags 1 with mask 2 is in, and the mask 0 passed by Data::Convert excludes nothing.
        if (entry._source != s || (entry._flags & mask) != 0)
            continue;
        // The caller's destination keeps d counted for the call (d is that type or the one its const form
        // wraps): the handle borrows it, adding and dropping no reference.
        DataPtr target{DataType::Adopt(d), destinationValue};
        Result<void> converted = entry._function.Invoke(target, source);
        // Must follow the call, since the destructor of target would otherwise drop a reference
        // that Adopt never took.
        target._type.Disconnect();
        return converted;
    }
    // Reached only when the table has no fitting entry. The answer of the parametric type is
    // final, an error included. Here the handle does take a reference of its own, which goes with
    // the temporary.
    const ParametricType* parametric = d->_parametricType;
    if (parametric && parametric->GetInterface().convertFrom)
        return parametric->GetInterface().convertFrom(*parametric, DataPtr{DataType(d), destinationValue}, source,
                                                      mask);
    const Char* from = NameOf(s);
    const Char* to = NameOf(d);
    Char text[2048];
    sprintf_safe(text, Int(sizeof(text)), "No known conversion from %.*s to %.*s.", NameLength(from), from,
                 NameLength(to), to);
    return UnsupportedArgument(__LINE__, text);
}

Result<Data> Data::Convert(const Data& source, const DataType& destination)
{
    // Made in the result itself (every path returns it, so that it is not moved out again).
    Result<Data> result{Data()};
    Data& converted = result.GetValue();
    Result<void> done = OK;
    // Conversions assign onto an existing value, so the destination type's default value is made
    // first. If that fails, nothing is converted.
    if (destination)
        done = Init(converted, destination);
    else
        done = IllegalArgumentCondition(SourceLocation{__FILE__, __LINE__, nullptr}, "destType");
    if (done)
    {
        // The source's type is held for the call: a conversion may drop the last other reference.
        DataType sourceType = source._type;
        // An empty source has neither type nor value, and Convert answers it with an illegal
        // argument error.
        const void* value = sourceType ? sourceType->_getDataPtr(sourceType.GetPointer(), &source._payload) : nullptr;
        void* target = converted.GetValueAddress();
        done = DataTypeImpl::Convert(destination, target, ConstDataPtr{sourceType.GetPointer(), value}, 0);
    }
    // Replaces the Data by the error, so a value that was converted only in part does not reach
    // the caller.
    if (!done)
        result = done.GetError();
    return result;
}

// ---------------------------------------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------------------------------------

namespace
{

Error MakeUnregisteredError(const SourceLocation& location, const Char* format, const Id& id)
{
    // While the error classes are there the class of its own; with them gone (or not yet made) the core form.
    if (GetErrorPrototype(ERROR_CLASS::UNREGISTERED_DATA_TYPE))
    {
        String message = FormattedStringToString(FormatText(format, id));
        Error made = CreateErrorOfClass(ERROR_CLASS::UNREGISTERED_DATA_TYPE, location, message);
        // Making the error can itself fail and yield another one, for instance when memory is
        // short. Only an error of the wanted class is returned here, otherwise the core form below
        // is built without it.
        if (ErrorIsOfClass(made, ERROR_CLASS::UNREGISTERED_DATA_TYPE))
            return made;
    }
    // The format must contain an '@', because the position found is used without a test. The text
    // before it, the cut id and the text after it are joined: the id a.b in "No datatype
    // registered for id @." gives "No datatype registered for id a.b."
    const Char* name = id.GetText() ? id.GetText() : "";
    const Char* at = std::strchr(format, '@');
    Char text[1024];
    sprintf_safe(text, Int(sizeof(text)), "%.*s%.*s%s", int(at - format), format, NameLength(name), name, at + 1);
    return Error::Adopt(g_errorHooks.make.load(std::memory_order_acquire)(
        CORE_ERROR::UNKNOWN, UNREGISTERED_DATA_TYPE_ERROR_CODE, &location, text, -1));
}

} // namespace

Error CreateUnregisteredDataTypeError(const SourceLocation& location, const Id& id)
{
    return MakeUnregisteredError(location, "No datatype registered for id @.", id);
}

Error CreateUnregisteredParametricTypeError(const SourceLocation& location, const Id& id)
{
    return MakeUnregisteredError(location, "No parametric datatype registered for id @.", id);
}

// Recognizes both forms that MakeUnregisteredError can produce: the class of its own, and the core
// error with kind UNKNOWN and the reserved code. Both have to match in the second form, since
// either alone may belong to another error. Initialize relies on this to keep such errors out of
// the diagnostics.
Bool IsUnregisteredDataTypeError(const Error& error)
{
    if (!error)
        return false;
    if (IsErrorObject(error) && ErrorIsOfClass(error, ERROR_CLASS::UNREGISTERED_DATA_TYPE))
        return true;
    return GetErrorKind(error) == CORE_ERROR::UNKNOWN && GetErrorCode(error) == UNREGISTERED_DATA_TYPE_ERROR_CODE;
}

} // namespace zelvo
