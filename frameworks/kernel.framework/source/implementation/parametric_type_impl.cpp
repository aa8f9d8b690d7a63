// The parametric types: the class tables and their shared operations, the objects with their instance caches and
// set getters, the routines that fill instance records, the qualified and atomic types, the simple parametric types
// (references, pointers, counted references, blocks), and the declarations through which the object system makes and
// registers every object.
#include "zelvo/parametric_type.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "implementation/membermap_cache_p.h"
#include "implementation/parametric_operations_p.h"
#include "zelvo/configinit.h"
#include "zelvo/corehooks.h"
#include "zelvo/cstring.h"
#include "zelvo/dataregistration.h"
#include "zelvo/errorbase.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/errortypes.h"
#include "zelvo/formatargs.h"
#include "zelvo/genericfunction.h"
#include "zelvo/madetypes.h"
#include "zelvo/module.h"
#include "zelvo/objectsystem.h"
#include "zelvo/output.h"
#include "zelvo/refcount.h"
#include "zelvo/stringconversion.h"
#include "zelvo/system.h"
#include "zelvo/typenamehelper.h"

namespace zelvo
{

ZELVO_CONFIG_BOOL(g_suppressParametricTypeErrors, true, Int32(CONFIGURATION_CATEGORY::DEV),
                  "Suppress error messages of ParametricTypeInterface");

namespace
{

// The line is the caller's __LINE__, so an error names the place that failed and not this helper.
// The third field stays null because no further detail is known here.
SourceLocation Here(Int line)
{
    return SourceLocation{__FILE__, line, nullptr};
}

// Takes the line as an argument for the same reason as Here: one helper serves many places, and
// each error still tells them apart.
Error OutOfMemory(Int line)
{
    return CreateOutOfMemoryError(Here(line));
}

// Reports a broken internal condition as an ordinary error value, so the caller returns it like
// any other failure and the process goes on. The callers in this unit pass the condition as
// literal text, and it is formatted into a fixed buffer of 512 characters.
Error AssertionFailed(const Char* condition, Int line)
{
    Char text[512];
    sprintf_safe(text, Int(sizeof(text)), "Assertion failed: Condition %s not fulfilled. ", condition);
    return UnexpectedErrorWithMessage(Here(line), text);
}

// The global list of parametric type objects, newest first; objects are never taken off.
std::atomic<ParametricType*> g_parametricTypeSets{nullptr};

// A lock-free push: the object's _next is written before the exchange publishes it, and the
// release half of the exchange makes the object's fields visible to readers that load the head
// with acquire. As objects are never taken off, a head that was read stays valid for the whole
// loop.
void PushParametricTypeSet(ParametricType& object)
{
    ParametricType* head = g_parametricTypeSets.load(std::memory_order_acquire);
    do
        object._next = head;
    // A failed exchange writes the current head into head, so the assignment to _next has to be
    // inside the loop. With it outside, an object pushed by another thread in between would drop
    // off the list.
    while (!g_parametricTypeSets.compare_exchange_weak(head, &object, std::memory_order_acq_rel,
                                                       std::memory_order_acquire));
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Instance records
// ---------------------------------------------------------------------------------------------------------

void DataTypeImpl::InitFromUnderlying(DataTypeImpl& record, const DataTypeImpl& underlying, const Id& id,
                                      VALUEKIND kind, const ParametricType* parametricType, VALUEKIND mask, Bool share,
                                      const DataTypeImpl* element)
{
    // The record takes a reference to the id's text of its own. A caller that made the id just for
    // this call therefore releases its own reference afterwards, as the InitInstance functions
    // below do, and a caller that passes another record's id leaves that one intact.
    Id::AddTextReference(id);
    record._id = id;
    record._size = underlying._size;
    record._alignment = underlying._alignment;
    // The mask names bits of the underlying type that must not pass over; kind is added after the
    // masking, so a bit can be dropped from the underlying type and still be set on the record.
    // With VALUEKIND::NONE as the mask everything is inherited, as for const and atomic.
    record._valueKind = kind | (underlying._valueKind & ~mask);
    record._flags = 0;
    record._underlyingType = DataType(&underlying);
    record._elementType = underlying._elementType;
    record._auxiliaryType = DataType();
    record._parametricType = parametricType;
    // Without sharing the list starts out as null, and the caller attaches one of its own
    // afterwards. Whatever _typeArgs held before this call is overwritten and not released, so a
    // list already attached has to be taken out first; BuildRecursiveContainerInstance does that.
    record._typeArgs = share ? underlying._typeArgs : nullptr;
    record._conversions = DataTypeConversions{};
    // Shared, never owned: the underlying type outlives the record, which holds a reference to it.
    record._defaultValue = underlying._defaultValue;
    // Copies in one go everything laid out from _construct to the end of DataTypeImpl, so the
    // record behaves like its underlying type. This depends on the field order: a field placed
    // behind _construct is copied bitwise along with the operations, and an owning field there
    // would end up with two owners.
    std::memcpy(static_cast<void*>(&record._construct), static_cast<const void*>(&underlying._construct),
                sizeof(DataTypeImpl) - offsetof(DataTypeImpl, _construct));
    // The shared list gets one more reference, which the record gives back when it goes. For the
    // two interface kinds the word is copied but not treated as a counted list, so no count is
    // touched.
    if (record._typeArgs && !record.HasKind(VALUEKIND::NONVIRTUAL_INTERFACE | VALUEKIND::VIRTUAL_INTERFACE))
        ::zelvo::AddReference(record._typeArgs);
    // Replaces the element type taken over from the underlying type. Atomic types use it to make
    // the type they wrap their element, while const types pass null and keep the inherited
    // element, so a const pointer still leads to what the pointer refers to.
    if (element && element != record._elementType.GetPointer())
        record._elementType = DataType(element);
}

// A container record's own data goes before its common part (defined with the containers).
void DestroyContainerData(DataTypeImpl& instance);

namespace ParametricTypeSet
{

// The container part has to go first: a container record is recognised through its
// _parametricType, which belongs to the common part that DestructStatic takes down. The block is
// freed last, and the record must not be linked in a map any more by then.
void DestroyRecord(DataTypeImpl& record)
{
    if (IsContainerRecord(record))
        DestroyContainerData(record);
    DataTypeImpl::DestructStatic(record);
    HookFree(&record);
}

// Makes a record of size bytes that belongs to no set yet. The size may exceed the common part,
// and the link callback finds the cache link, whose position differs between record types. Null
// means that memory ran out; the caller turns that into an error.
DataTypeImpl* AllocFreshRecord(Int size, HashMapLink& (*link)(void* record), UInt64 hash)
{
    SourceLocation location = Here(__LINE__);
    void* block = HookAlloc(size, true, &location);
    if (!block)
        return nullptr;
    // Only the common part is constructed here. The rest of the block is zero from the allocation,
    // and record types that keep more, such as containers, construct their own part later.
    auto* record = new (block) DataTypeImpl{};
    record->_id = UNINITIALIZED_TYPE_ID;
    link(block) = HashMapLink{nullptr, hash};
    // The count starts at zero references. The first DataType handle made for the record adds one,
    // so a record that nobody holds reads below REFERENCE_ONE, which is what the destruction at
    // exit tests for.
    SetReferenceCountWord(block, 0);
    return record;
}

void ReportReset(const Error& error)
{
    ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "ParametricTypeSet::Reset @", ErrorToString(error));
}

} // namespace ParametricTypeSet

// Forms an instance id as the element's id followed by the suffix, with a dash between them where
// two words would run together. From "int" the suffix "c" gives "int-c", "*" gives "int*", and "R"
// put on "int-c" gives "int-cR". The result owns its text; the caller stores or releases it.
Result<Id> MakeInstanceId(const DataTypeImpl* element, const Char* suffix)
{
    const Char* text = element ? element->_id.GetText() : "";
    Int length = element ? element->_id.GetLength() : 0;
    Int suffixLength = Int(std::strlen(suffix));
    Bool dash = false;
    // Only a suffix that begins with a letter can merge with the id before it; "&", "*", "?" and
    // "[]" separate themselves.
    if ((suffix[0] >= 'A' && suffix[0] <= 'Z') || (suffix[0] >= 'a' && suffix[0] <= 'z'))
    {
        dash = true;
        // One of these characters anywhere in the element's id is enough to leave the dash out,
        // not just one at its end: "int*" with "c" becomes "int*c". The characters are part of how
        // ids are spelled, and ids are registry keys, so changing this list renames instances.
        for (Int i = 0; i < length && dash; ++i)
        {
            switch (text[i])
            {
            case '#':
            case ')':
            case '*':
            case '+':
            case '-':
            case '>':
            case '?':
            case ']':
            case '}':
                dash = false;
                break;
            default:
                break;
            }
        }
    }
    // Counts the optional dash and the terminating zero, so ids up to 199 characters are built on
    // the stack. An element id of 198 characters with a dash and a one-letter suffix needs 201
    // bytes and goes to the heap.
    Int total = length + (dash ? 1 : 0) + suffixLength + 1;
    Char stackBuffer[200];
    Char* buffer = stackBuffer;
    if (total > Int(sizeof(stackBuffer)))
    {
        SourceLocation location = Here(__LINE__);
        buffer = static_cast<Char*>(HookAlloc(total, false, &location));
        if (!buffer)
            return OutOfMemory(__LINE__);
    }
    Char* at = buffer;
    std::memcpy(at, text, size_t(length));
    at += length;
    if (dash)
        *at++ = '-';
    // Copies one character more than the suffix has, which brings the terminating zero along. The
    // length given to the id is total - 1, because that zero is not part of it.
    std::memcpy(at, suffix, size_t(suffixLength) + 1);
    Id id{};
    Bool made = Id::Init(id, buffer, total - 1, true);
    // The heap buffer is given back before the outcome is looked at, so the failing path frees it
    // too.
    if (buffer != stackBuffer)
        HookFree(buffer);
    if (!made)
        return OutOfMemory(__LINE__);
    return id;
}

namespace
{

// An instance id written piece by piece into an 8-bit string. The first failed append sticks, and so does a string
// that could not be made at all: Finish then answers OutOfMemoryError.
class IdTextBuilder
{
public:
    // A constructor cannot return an error, so a failed MakeWritable just leaves _impl null. The
    // appends then do nothing, and Finish reports the failure.
    IdTextBuilder()
    {
        Result<CStringImpl*> writable = CString::MakeWritable(_text);
        _impl = writable ? writable.GetValue() : nullptr;
    }

    // Returns the builder even after a failure, so a whole id can be written as one chain with a
    // single check at its end. After the first failure nothing more is appended, so a text with a
    // hole in it cannot come out.
    IdTextBuilder& Append(const Char* bytes, Int count)
    {
        if (_impl && _appended)
            _appended = Bool(CStringImpl::AppendBytes(_impl, bytes, count));
        return *this;
    }
    IdTextBuilder& Append(const Char* text) { return Append(text, Int(std::strlen(text))); }
    IdTextBuilder& Append(const Id& id) { return Append(id.GetText(), id.GetLength()); }
    // A null type adds nothing and is not an error, so a text with a missing type would read like
    // "x<>". Makers that need a type check it before they build the id.
    IdTextBuilder& Append(const DataTypeImpl* type) { return type ? Append(type->_id) : *this; }

    // An id that owns the text.
    Result<Id> Finish(Int line)
    {
        // Three failures lead to the same error: the string could not be made, an append failed,
        // or the id could not take the text. The line is the caller's, as with OutOfMemory.
        Id id{};
        if (!_impl || !_appended || !Id::InitFromCString(id, _text))
            return OutOfMemory(line);
        return id;
    }

private:
    // Owns the text. _impl below is just a way into it for appending and must not outlive it.
    CString _text;
    CStringImpl* _impl = nullptr;
    Bool _appended = true;
};

} // namespace

// Used where the id begins with the parametric type and not with the element. An element with id
// "int" gives "net.zelvo.parametrictype.atomic<int>" for the atomic object.
Result<Id> MakeBracketedInstanceId(const Char* parametricTypeId, const DataTypeImpl* element)
{
    return IdTextBuilder().Append(parametricTypeId).Append("<").Append(element).Append(">").Finish(__LINE__);
}

// ---------------------------------------------------------------------------------------------------------
// Member lists and type arguments
// ---------------------------------------------------------------------------------------------------------

Member* MemberArray::Grow(BaseArray<Member>& array, Int added, Int flags)
{
    // The flags arrive as a plain number and are cast without a check, so the caller answers for
    // their meaning. A null result is taken as out of memory throughout this unit, and growing
    // makes room without adding members.
    return array.AppendSpace(added, COLLECTION_RESIZE_FLAGS(flags));
}

void MemberArray::Relocate(Member* source, Member* destination, Int count)
{
    // A moved member leaves null handles behind, so the places moved from are empty entries.
    BaseArray<Member>::MoveElements(source, destination, count);
}

// Empties the entries from last to first but keeps the storage. Each entry is left with an empty
// name and a null type, so running this again over the same range releases nothing twice.
void ReleaseMemberArray(Member* entries, Int count)
{
    for (Int i = count - 1; i >= 0; --i)
    {
        entries[i].name = InternedId();
        DataType::Reset(entries[i].type);
    }
}

// Works backwards like ReleaseMemberArray, leaving null handles in place and the storage alone.
void ReleaseDataTypeArray(DataType* handles, Int count)
{
    for (Int i = count - 1; i >= 0; --i)
        DataType::Reset(handles[i]);
}

// Builds a complete new argument list first and touches the instance after that. On each failing
// path the instance therefore keeps the list it had, and the half-made one is released. Makers
// call it last, when nothing else can fail after it.
Result<void> AttachInstanceTypeArguments(Block<const Member> members, Block<const Int> integers, DataTypeImpl& instance)
{
    // A count without an address is refused here, before anything is allocated. An empty integer
    // list may have a null address.
    if (integers.GetCount() < 0 || (integers.GetCount() > 0 && !integers.GetFirst()))
        return CreateNullptrError(Here(__LINE__));
    Result<TypeArguments*> made = DataTypeLib::CreateTypeArgumentsFromMembers(members);
    if (!made)
        return made.GetError();
    TypeArguments* arguments = made.GetValue();
    Int count = integers.GetCount();
    if (count > 0)
    {
        // The integer table holds words of its own: the record's release frees it with the hook.
        Int capacity = 0;
        SourceLocation location = Here(__LINE__);
        // The capacity is the count rounded up to the array's chunk. The limit of 2^40 entries
        // keeps the byte count, eight times as much, far from overflowing; a rounding that fails
        // or a capacity beyond the limit ends like an allocation that returned null.
        void* block = details::RoundUpToChunk(count, BaseArray<Int>::MIN_CHUNK, capacity) && capacity < (Int(1) << 40)
                          ? HookAlloc(capacity * Int(sizeof(UInt64)), false, &location)
                          : nullptr;
        if (!block)
        {
            // The list is not attached to anything yet, so this is the one place that can release
            // it.
            ReleaseTypeArguments(arguments);
            return OutOfMemory(__LINE__);
        }
        TypeArgumentIndexTable& table = arguments->_tables[TYPE_ARGUMENT_INTEGERS];
        if (table._data)
            HookFree(table._data);
        table._data = static_cast<UInt64*>(block);
        // Int and UInt64 have the same size here, so the integers are copied as raw words and
        // negative ones come back unchanged when they are read as Int.
        std::memcpy(table._data, integers.GetFirst(), size_t(count) * sizeof(UInt64));
        table._count = count;
        table._capacity = capacity;
    }
    // The old list is detached before it is released, so the record never points at a list that
    // may already be gone.
    if (TypeArguments* held = instance.GetTypeArguments())
    {
        instance._typeArgs = nullptr;
        ReleaseTypeArguments(held);
    }
    // The record takes over the reference that came with the new list, so none is added or
    // released here.
    DataTypeImpl::SetTypeArguments(instance, arguments);
    return OK;
}

// ---------------------------------------------------------------------------------------------------------
// Keys of several arguments
// ---------------------------------------------------------------------------------------------------------

namespace ParametricTypeKey
{

namespace
{
// The part of a named argument: 1 for none, else the name's id word without the owned-text flag, plus 1.
UInt64 NamePart(const InternedId& name)
{
    return name.IsEmpty() ? 1 : name.GetHashCode() + 1;
}
} // namespace

// Compares types by record address and names by handle. That suffices because each instance exists
// once per argument list and names are interned. A record without arguments counts as one with an
// empty member list.
Bool HaveTypeArguments(const DataTypeImpl& record, Block<const Member> members)
{
    const TypeArguments* arguments = record.GetTypeArguments();
    Block<const Member> own = arguments ? arguments->GetMemberBlock() : Block<const Member>();
    if (own.GetCount() != members.GetCount())
        return false;
    for (Int i = 0; i < own.GetCount(); ++i)
    {
        if (own[i].type.GetPointer() != members[i].type.GetPointer() ||
            own[i].name.GetHandle() != members[i].name.GetHandle())
            return false;
    }
    return true;
}

// A record without arguments or without an integer table counts as having no integers. The count
// test comes first, so own is known to be non-null once its data is read.
Bool HaveIntegerArguments(const DataTypeImpl& record, Block<const Int> integers)
{
    const TypeArguments* arguments = record.GetTypeArguments();
    const TypeArgumentIndexTable* own = arguments ? &arguments->_tables[TYPE_ARGUMENT_INTEGERS] : nullptr;
    Int count = own ? own->_count : 0;
    if (count != integers.GetCount())
        return false;
    // The address comparison is a shortcut for a key that was taken from this very record, as when
    // a type is instantiated again with its own integers.
    return count == 0 || static_cast<const void*>(own->_data) == static_cast<const void*>(integers.GetFirst()) ||
           std::memcmp(own->_data, integers.GetFirst(), size_t(count) * sizeof(Int)) == 0;
}

// Folds the integers and the members into two sums and adds them; the multiplication in each step
// makes the order count. No integers contribute 1 and no members 0, so an empty key hashes to 1.
// One unnamed member whose pointer hash is P, with multiplier M, gives (P*M + 2)*M + 1. It must
// use the same identity as the equality above: type addresses and interned names.
UInt64 Default::GetHashCode(const ArgumentsKey& key)
{
    UInt64 integers = 1;
    if (!key.integers.IsEmpty())
    {
        integers = 0;
        for (Int value : key.integers)
            integers = integers * HASH_FOLD_MULTIPLIER + PointerHash(UInt64(value)) + 1;
        integers += 1;
    }
    UInt64 members = 0;
    if (!key.members.IsEmpty())
    {
        for (const Member& member : key.members)
            members =
                (PointerHash(member.type.GetPointer()) + members) * HASH_FOLD_MULTIPLIER + NamePart(member.name) + 1;
        members *= HASH_FOLD_MULTIPLIER;
    }
    return integers + members;
}

// Hashes the further arguments by address and the generic type through the hash of its id. Without
// arguments the first part is 1. One unnamed argument with pointer hash P gives P*M + 1 as last,
// and so P*M + 3 as that part.
UInt64 Instantiation::GetHashCode(const InstantiationKey& key)
{
    UInt64 arguments = 1;
    if (!key.arguments.IsEmpty())
    {
        UInt64 folded = 0;
        UInt64 last = 0;
        for (const Member& member : key.arguments)
        {
            last = (folded + PointerHash(member.type.GetPointer())) * HASH_FOLD_MULTIPLIER + NamePart(member.name);
            folded = last + 1;
        }
        arguments = last + 2;
    }
    UInt64 generic = key.generic ? key.generic->_id.GetHashCode() : 0;
    return arguments + generic * HASH_FOLD_MULTIPLIER;
}

} // namespace ParametricTypeKey

// ---------------------------------------------------------------------------------------------------------
// The shared class-table operations
// ---------------------------------------------------------------------------------------------------------

namespace
{

const Id& GetParametricTypeId(const ParametricType& type)
{
    return type._id;
}

// Serves the sets whose instances relate to nothing but themselves. Since equal arguments lead to
// the same record, comparing addresses answers the question, and the flags have no say.
Bool IsSameInstance(const ParametricType&, const DataTypeImpl* a, const DataTypeImpl* b, Int)
{
    return a == b;
}

// Leaves the destination untouched and reports the type that was asked for, not the source.
Result<void> DefaultConvertFrom(const ParametricType&, const DataPtr& destination, const ConstDataPtr&, UInt32)
{
    Error error;
    CreateFunctionNotImplementedError(
        error, Here(__LINE__),
        FormattedStringToString(FormatText("Type @ doesn't support conversions.", destination._type)));
    return error;
}

// For parametric types whose arguments have no text form of their own here. The null end tells the
// parser that nothing was consumed.
ParsedDataType DefaultParseArguments(const ParametricType&, const Char*, Int)
{
    return ParsedDataType{CreateFunctionNotImplementedError(Here(__LINE__)), DataType(), nullptr};
}

// The cache link and hash behind the common part stay: the record may still be linked.
void DefaultInitInstance(const ParametricType&, DataTypeImpl& instance)
{
    DataTypeImpl::DestructStatic(instance);
    new (&instance) DataTypeImpl{};
    // The emptied record carries the same id as one fresh from AllocFreshRecord.
    instance._id = UNINITIALIZED_TYPE_ID;
}

// Gives the address of the first word behind the common part. The cast is right only for sets that
// keep DataTypeImpl::Instantiated records; tuples, containers and SIMD types keep their cache
// words elsewhere and have functions of their own.
void* DefaultGetInstanceData(const ParametricType&, const DataTypeImpl& instance)
{
    return &static_cast<DataTypeImpl::Instantiated&>(const_cast<DataTypeImpl&>(instance))._cacheLink;
}

// The reset function of an object's set, and the free function of a heap-made object of its class.
template <typename OBJECT> void ResetSet(ParametricType& object)
{
    ParametricTypeSet::Reset(static_cast<OBJECT&>(object));
}

// Ends an object that was allocated with the hook: first the records, then the object, then its
// block. The objects that GetParametricTypeSet makes lie in static storage, so they must not be
// passed here; their sets are emptied at exit instead.
template <typename OBJECT> void FreeObject(ParametricType* object)
{
    if (!object)
        return;
    auto* typed = static_cast<OBJECT*>(object);
    typed->_map.Reset([](typename OBJECT::Record* record) { ParametricTypeSet::DestroyRecord(*record); });
    typed->~OBJECT();
    HookFree(typed);
}

// The checks every single-argument instantiation shares.
Result<void> CheckOneTypeArgument(Block<const Member> args, Block<const Int> iargs, Int line)
{
    if (args.GetCount() != 1 || iargs.GetCount() != 0)
        return IllegalArgumentCondition(Here(line), "args.GetCount() == 1 && iargs.GetCount() == 0");
    if (!args[0].type)
        return IllegalArgumentCondition(Here(line), "args[0].type");
    return OK;
}

// The found or made record, with one reference for the caller.
Result<DataType> HandleOf(Result<DataTypeImpl::Instantiated*>&& found)
{
    if (!found)
        return found.GetError();
    return DataType(found.GetValue());
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Qualified and atomic types
// ---------------------------------------------------------------------------------------------------------

// The const object's data: the qualifier bit it adds and the suffix of its ids. The atomic object has none.
struct QualifiedTypeData
{
    VALUEKIND kind = VALUEKIND::NONE;
    const Char* suffix = nullptr;
};
using QualifiedTypeObject =
    ParametricTypeObject<DataTypeImpl::Instantiated, ParametricTypeKey::Underlying, QualifiedTypeData>;

struct QualifiedTypeImpl
{
    // Lets a qualifier be added only to a type whose present qualifier bits are smaller as a
    // number than the one being added. Combinations are thus built up in one order, and the same
    // pair of qualifiers cannot arise in two ways with two ids.
    static Result<void> InitInstance(const DataTypeImpl* const& type, DataTypeImpl::Instantiated& record,
                                     const ParametricType& object)
    {
        const auto& self = static_cast<const QualifiedTypeObject&>(object);
        if (UInt64(type->_valueKind & VALUEKIND::QUALIFIER_MASK) >= UInt64(self._data.kind))
            return AssertionFailed("UnderlyingType<VALUEKIND>(args._type->GetValueKind() & VALUEKIND::QUALIFIER_MASK) "
                                   "< UnderlyingType<VALUEKIND>(_kind)",
                                   __LINE__);
        Result<Id> id = MakeInstanceId(type, self._data.suffix);
        if (!id)
            return id.GetError();
        // Nothing is masked off and the type arguments are shared, so the const form of a type
        // still answers for its members and element. The id is released right after, because the
        // record now holds its own reference.
        DataTypeImpl::InitFromUnderlying(record, *type, id.GetValue(), self._data.kind, &object, VALUEKIND::NONE, true,
                                         nullptr);
        Id::ReleaseText(id.GetValue());
        return OK;
    }

    // Both qualifier objects instantiate this way; a type that has the object's qualifier bit already is its own
    // answer (the atomic object has none, so the atomic form of an atomic type is a new instance).
    static Result<DataType>
    InstantiateWith(const ParametricType& object, Block<const Member> args, Block<const Int> iargs,
                    ParametricTypeSet::InstanceInitializer<DataTypeImpl::Instantiated, const DataTypeImpl*> init)
    {
        // The shared checks come first, since the lines below read args[0] without looking.
        Result<void> checked = CheckOneTypeArgument(args, iargs, __LINE__);
        if (!checked)
            return checked.GetError();
        // Instances are cached inside the object, while the interface hands it out as const.
        // Making an instance changes the cache but not what the object stands for.
        auto& self = const_cast<QualifiedTypeObject&>(static_cast<const QualifiedTypeObject&>(object));
        const DataTypeImpl* type = args[0].type.GetPointer();
        // Asking for const of a const type gives back the same handle, without a lookup and
        // without a new record.
        if (type->HasKind(self._data.kind))
            return args[0].type;
        // Callers do not need to know whether the record was found or made, so the answer is
        // dropped here, as in the other instantiations below.
        Bool inserted;
        return HandleOf(ParametricTypeSet::FindOrCreate(self, type, PointerHash(type), inserted, init));
    }

    static Result<DataType> Instantiate(const ParametricType& object, Block<const Member> args, Block<const Int> iargs)
    {
        return InstantiateWith(object, args, iargs, &InitInstance);
    }

    // Related when made by the same object and the underlying types are related.
    static Bool IsBaseOfOrSameInstance(const ParametricType&, const DataTypeImpl* a, const DataTypeImpl* b, Int flags)
    {
        // Types made by different objects are unrelated at this point, so a const type and the
        // atomic type over the same underlying type give false. The flags are handed down
        // unchanged to the question about the underlying types.
        if (!a || !b || a->_parametricType != b->_parametricType)
            return false;
        if (a->_underlyingType.GetPointer() == b->_underlyingType.GetPointer())
            return true;
        return DataType::IsBaseOfOrSame(a->_underlyingType, b->_underlyingType, flags);
    }
};

struct AtomicTypeImpl
{
    // The wrapped type becomes both the underlying and the element type of the record: the first
    // supplies size, layout and operations, the second marks it as the argument. The id is written
    // with brackets, so the object's empty suffix is never read.
    static Result<void> InitInstance(const DataTypeImpl* const& type, DataTypeImpl::Instantiated& record,
                                     const ParametricType& object)
    {
        Result<Id> id = MakeBracketedInstanceId(object._id.GetText(), type);
        if (!id)
            return id.GetError();
        DataTypeImpl::InitFromUnderlying(record, *type, id.GetValue(), VALUEKIND::ELEMENT_TYPE_AS_ARG, &object,
                                         VALUEKIND::NONE, true, type);
        Id::ReleaseText(id.GetValue());
        return OK;
    }

    // Takes over the checks and the cache lookup of the qualified types and swaps in its own
    // initializer. Its data has no kind bit, so no type is returned as its own answer there.
    static Result<DataType> Instantiate(const ParametricType& object, Block<const Member> args, Block<const Int> iargs)
    {
        return QualifiedTypeImpl::InstantiateWith(object, args, iargs, &InitInstance);
    }
};

// ---------------------------------------------------------------------------------------------------------
// Simple parametric types
// ---------------------------------------------------------------------------------------------------------

// A simple parametric type's data: the maker of its instances and the normalizer that may answer an instantiation
// before the cache is asked (an empty type: no answer).
struct SimpleParametricTypeData
{
    using MakerFn = Result<void> (*)(const DataTypeImpl* const& element, DataTypeImpl::Instantiated& record,
                                     const ParametricType& object);
    using NormalizerFn = Result<DataType> (*)(Block<const Member> args, Block<const Int> iargs);

    // Runs for an element that has no instance yet. It fills a fresh record and returns an error
    // instead of leaving one half usable.
    MakerFn maker = nullptr;
    // Null for most of the simple types. The references use it to collapse a reference to a
    // reference.
    NormalizerFn normalizer = nullptr;
};
using SimpleParametricTypeObject =
    ParametricTypeObject<DataTypeImpl::Instantiated, ParametricTypeKey::Element, SimpleParametricTypeData>;

struct SimpleParametricTypeImpl
{
    // Goes from the argument check through the normalizer to the cache and, for a new element, to
    // the maker. One function serves references, pointers, blocks, optionals, results and arrays,
    // because what differs between them lies in the object's data.
    static Result<DataType> Instantiate(const ParametricType& object, Block<const Member> args, Block<const Int> iargs)
    {
        if (args.GetCount() < 1 || !args[0].type)
            return IllegalArgumentCondition(Here(__LINE__), "args.IsPopulated() && args[0].type");
        auto& self = const_cast<SimpleParametricTypeObject&>(static_cast<const SimpleParametricTypeObject&>(object));
        if (self._data.normalizer)
        {
            // There are three outcomes: an error and a found type both end the call here, while an
            // empty type means that the normalizer has nothing to say and the cache is asked.
            Result<DataType> normalized = self._data.normalizer(args, iargs);
            if (!normalized || normalized.GetValue())
                return normalized;
        }
        // The element's address is the whole key. Element types are unique records themselves, so
        // equal elements have equal addresses.
        const DataTypeImpl* element = args[0].type.GetPointer();
        Bool inserted;
        return HandleOf(
            ParametricTypeSet::FindOrCreate(self, element, PointerHash(element), inserted, self._data.maker));
    }

    // Both types must come from the same object, and then their elements decide. The test for null
    // keeps two types that no parametric type made from passing as a pair with equal makers.
    static Bool IsBaseOfOrSameInstance(const ParametricType&, const DataTypeImpl* a, const DataTypeImpl* b, Int flags)
    {
        const ParametricType* pa = a ? a->_parametricType : nullptr;
        const ParametricType* pb = b ? b->_parametricType : nullptr;
        if (pa != pb || !pa)
            return false;
        if (a->_elementType.GetPointer() == b->_elementType.GetPointer())
            return true;
        return DataType::IsBaseOfOrSame(a->_elementType, b->_elementType, flags);
    }

    // Reads one type and instantiates with it. For the text "int>" the end is left at ">", which
    // the caller consumes. Only one argument is read, so a comma behind it is the caller's to
    // refuse.
    static ParsedDataType ParseArguments(const ParametricType& object, const Char* text, Int)
    {
        ParsedDataType parsed = DataTypeLib::ParseDataType(text);
        if (parsed.error)
            return parsed;
        // The type's reference moves into the member, so parsed.type is empty from here on while
        // parsed.end stays usable.
        const Member member{std::move(parsed.type), InternedId()};
        Result<DataType> instance = object.Instantiate(Block<const Member>(&member, 1));
        if (!instance)
            return ParsedDataType{instance.GetError(), DataType(), nullptr};
        return ParsedDataType{Error(), std::move(instance).GetValue(), parsed.end};
    }
};

// ---------------------------------------------------------------------------------------------------------
// Tuples and bundles
// ---------------------------------------------------------------------------------------------------------

const DataTypeImpl* PrivateGetUnitType()
{
    return PrivateGetDeclaredDataType(g_unitTypeDeclaration);
}

// Looks through one reference and then through const qualifiers, so a reference to a const unit
// value still counts as a unit member. Pointers are not looked through, and a null type gives
// false. The tuple layout uses this to give such members no space.
Bool IsUnitMemberType(const DataTypeImpl* type)
{
    if (type && type->HasKind(VALUEKIND::LV_REFERENCE | VALUEKIND::RV_REFERENCE))
        type = type->_elementType.GetPointer();
    while (type && type->HasKind(VALUEKIND::CONST_QUALIFIED))
        type = type->_underlyingType.GetPointer();
    return type && type == PrivateGetUnitType();
}

namespace
{

using TupleObject = ParametricTypeObject<TupleRecord, ParametricTypeKey::Default, UnitType>;

// A member name goes into the instance's id as it is; a name holding a separator would make the id of another
// member list, and ids are registry keys and stand for their types in deep comparisons.
Result<void> CheckMemberName(const Member& member)
{
    // One int member named "x,int y" would give the id "(int x,int y)", which belongs to a tuple
    // of two members. Refusing the three delimiters keeps an id and its member list matched one to
    // one.
    const Char* text = member.name.GetText();
    for (Int i = 0, n = member.name.GetLength(); i < n; ++i)
    {
        if (text[i] == ',' || text[i] == ')' || text[i] == '}')
            return IllegalArgumentErrorWithMessage(
                Here(__LINE__), FormattedStringToString(FormatText("Illegal member name @ in type arguments.", text)));
    }
    return OK;
}

// "(" members ")" suffix, each member its type's id and, when named, a blank and the name; containers write their
// members between "{" and "}".
Result<Id> MakeMemberListId(Block<const Member> members, const Char* suffix, const Char* open = "(",
                            const Char* close = ")")
{
    // Two named members give "(int x,float y)" for a tuple and, with the suffix "b", "(int x,float
    // y)b" for a bundle. The braces of containers and the bundle's suffix keep ids apart when the
    // member lists are the same.
    CString text;
    Result<CStringImpl*> writable = CString::MakeWritable(text);
    if (!writable)
        return OutOfMemory(__LINE__);
    CStringImpl* impl = writable.GetValue();
    Result<void> appended = CStringImpl::AppendBytes(impl, open, 1);
    // The result of the latest append guards the next one, so the first failure stops the writing
    // and is still there at the end.
    for (Int i = 0; appended && i < members.GetCount(); ++i)
    {
        const Member& member = members[i];
        if (i > 0)
            appended = CStringImpl::AppendBytes(impl, ",", 1);
        if (appended)
            appended = CStringImpl::AppendBytes(impl, member.type->_id.GetText(), member.type->_id.GetLength());
        if (appended && !member.name.IsEmpty())
            appended = CStringImpl::AppendBytes(impl, " ", 1);
        if (appended && !member.name.IsEmpty())
            appended = CStringImpl::AppendBytes(impl, member.name.GetText(), member.name.GetLength());
    }
    if (appended)
        appended = CStringImpl::AppendBytes(impl, close, 1);
    if (appended && *suffix)
        appended = CStringImpl::AppendBytes(impl, suffix, Int(std::strlen(suffix)));
    Id id{};
    if (!appended || !Id::InitFromCString(id, text))
        return OutOfMemory(__LINE__);
    return id;
}

// The member array lies behind the cache words, in the record's block.
void InitMemberArray(TupleRecord& record, Int count)
{
    // The entries belong to the record's own block, for which InstantiateMemberList reserves eight
    // bytes per member. They must not be grown or freed on their own, so count and capacity are
    // both the final number.
    record._members = TupleMemberArray{record.GetEntries(), count, count};
    if (count > 0)
        std::memset(record._members._data, 0, size_t(count) * sizeof(Int64));
}

Result<DataType> InstantiateTupleOf(const ParametricType& object, Block<const Member> members,
                                    Block<const Int> integers);

struct TupleImpl
{
    // Lays the members out in order, derives size, alignment and value kind, and for a named tuple
    // also makes the anonymous one it stands on. An int8 and an int64 get the offsets 0 and 8 and
    // a size of 16. An empty list gives size 0 and alignment 1.
    static Result<void> Build(const TupleKey& key, TupleRecord& record, const ParametricType& object)
    {
        Block<const Member> members = key.members;
        Int count = members.GetCount();
        InitMemberArray(record, count);
        Bool named = false;
        for (const Member& member : members)
        {
            if (!member.type)
                return IllegalArgumentCondition(Here(__LINE__), "m.type");
            Result<void> checked = CheckMemberName(member);
            if (!checked)
                return checked;
            named = named || !member.name.IsEmpty();
        }
        Int offset = 0;
        Int alignment = 1;
        Int plainSizes = 0;
        // The running AND starts with all inheritable bits set, so a bit survives only when each
        // member that takes space has it. The OR beside it is for ABSTRACT, where one such member
        // is enough.
        VALUEKIND all = VALUEKIND::TUPLE_INHERIT_MASK;
        VALUEKIND any = VALUEKIND::NONE;
        for (Int i = 0; i < count; ++i)
        {
            const DataTypeImpl* type = members[i].type.GetPointer();
            if (named && members[i].name.IsEmpty())
                return IllegalArgumentErrorWithMessage(Here(__LINE__),
                                                       "Mixed named/anonymous members in type arguments.");
            Int a = type->_alignment;
            alignment = std::max(alignment, a);
            // Abstract types have alignment 0. Treating anything below 2 as a step of 1 keeps the
            // division in the next line defined.
            Int step = a < 2 ? 1 : a;
            // Rounds the offset up to the member's alignment: offset 5 with a step of 4 becomes 8.
            offset = (offset + step - 1) / step * step;
            record._members._data[i] = offset;
            // A unit member has an offset of its own but takes no bytes and has no say in the
            // inherited bits. Its alignment has been counted by now.
            if (IsUnitMemberType(type))
                continue;
            // A member of size 0 still gets one byte, so the member behind it starts at another
            // address. plainSizes adds the real size, which makes such a tuple differ from the
            // plain sum below.
            offset += std::max<Int>(type->_size, 1);
            plainSizes += type->_size;
            all = all & type->_valueKind;
            any = any | type->_valueKind;
        }
        // The size is rounded up to the widest alignment, so that values in an array stay aligned:
        // an int64 and an int8 end at 9 and are raised to 16.
        Int size = (offset + alignment - 1) / alignment * alignment;
        VALUEKIND kind = (all & VALUEKIND::TUPLE_INHERIT_MASK) | (any & VALUEKIND::ABSTRACT);
        // A size beyond the sum of the members means bytes that belong to no member. Comparing or
        // hashing the value as raw memory would read them, so equal values could differ; the two
        // bits are dropped and these operations go member by member.
        if (size != plainSizes)
            kind = kind & ~(VALUEKIND::TRIVIALLY_EQUATABLE | VALUEKIND::TRIVIALLY_HASHABLE);
        if (named)
        {
            kind = kind | VALUEKIND::NAMED_TUPLE | VALUEKIND::NAMED;
            // Making the twin enters the same object's cache again while this record is still
            // being built. It ends after one step, because the twin has no names and takes the
            // other branch.
            Result<DataType> twin = MakeAnonymousTwin(object, members, key.integers);
            if (!twin)
                return twin.GetError();
            // The anonymous tuple becomes the underlying type, so tuples that differ only in their
            // names share it. The offsets are still this record's own.
            record._underlyingType = std::move(twin).GetValue();
            kind = kind | (record._underlyingType->_valueKind & VALUEKIND::CONTAINS_MASK);
        }
        else
            kind = kind | VALUEKIND::TUPLE;
        Result<Id> id = MakeMemberListId(members, "");
        if (!id)
            return id.GetError();
        record._id = id.GetValue();
        record._size = size;
        record._alignment = alignment;
        // The bit tells that a value fits into one eight-byte word. Two int32 members make 8 bytes
        // and have it; three make 12 and do not.
        record._valueKind = size <= 8 ? kind | VALUEKIND::INT_SIZE_OR_LESS : kind;
        record._flags = 0;
        record._parametricType = &object;
        // Has to follow the lines that set size, kind and member offsets, because the choice of
        // operations depends on the value kind.
        SetTupleOperations(record);
        return AttachInstanceTypeArguments(members, key.integers, record);
    }

    // The same member types without names, with the same integer arguments.
    static Result<DataType> MakeAnonymousTwin(const ParametricType& object, Block<const Member> members,
                                              Block<const Int> integers)
    {
        // Copies only the types and leaves the names empty. The integer arguments go along
        // unchanged, because they are part of the key and the twin must match the named tuple in
        // them.
        MemberArray anonymous;
        if (!MemberArray::Grow(anonymous, members.GetCount(), 2))
            return OutOfMemory(__LINE__);
        for (const Member& member : members)
        {
            if (!anonymous.Append(Member{member.type, InternedId()}))
                return OutOfMemory(__LINE__);
        }
        return InstantiateTupleOf(object, Block<const Member>(anonymous.GetFirst(), anonymous.GetCount()), integers);
    }

    static Result<DataType> Instantiate(const ParametricType& object, Block<const Member> args, Block<const Int> iargs)
    {
        return InstantiateTupleOf(object, args, iargs);
    }

    // The record goes back to the empty state; its member array (in the record's block) stays where it is, empty.
    static void InitInstance(const ParametricType&, DataTypeImpl& instance)
    {
        DataTypeImpl::DestructStatic(instance);
        new (&instance) DataTypeImpl{};
        instance._id = UNINITIALIZED_TYPE_ID;
        TupleRecord::MembersOf(instance)._count = 0;
    }

    static void* GetInstanceData(const ParametricType&, const DataTypeImpl& instance)
    {
        return &static_cast<TupleRecord&>(const_cast<DataTypeImpl&>(instance))._cacheLink;
    }
};

struct BundleImpl
{
    // Member indices ascending by the address of the member's name record.
    static void ComputeMemberOrder(Block<const Member> members, TupleMemberArray& order)
    {
        // Starts from the identity and sorts indices, not members, so the members keep their
        // declared order in the id and in the type arguments.
        for (Int i = 0; i < members.GetCount(); ++i)
            order._data[i] = i;
        std::sort(order._data, order._data + members.GetCount(),
                  [&](Int64 a, Int64 b)
                  {
                      // Names are interned, so equal names have one record and its address stands
                      // for the name. The order depends on where these records were allocated; it
                      // can change from run to run and must not reach an id or any text.
                      return reinterpret_cast<UIntPtr>(members[a].name.GetRecord()) <
                             reinterpret_cast<UIntPtr>(members[b].name.GetRecord());
                  });
        order._count = members.GetCount();
    }

    // Bundles need a type and a name for each member, unlike tuples, which may be unnamed. The
    // result has no size and no values of its own: it is an abstract type that describes a list of
    // members.
    static Result<void> Build(const TupleKey& key, TupleRecord& record, const ParametricType& object)
    {
        Block<const Member> members = key.members;
        InitMemberArray(record, members.GetCount());
        for (const Member& member : members)
        {
            if (!member.type || member.name.IsEmpty())
                return IllegalArgumentCondition(Here(__LINE__), "m.type && m.name.IsPopulated()");
            Result<void> checked = CheckMemberName(member);
            if (!checked)
                return checked;
        }
        // In a bundle the record's member array holds the sorted member order, while in a tuple
        // the same array holds byte offsets. Code that reads it has to know which of the two it
        // has.
        ComputeMemberOrder(members, record._members);
        Result<Id> id = MakeMemberListId(members, "b");
        if (!id)
            return id.GetError();
        record._id = id.GetValue();
        record._size = 0;
        record._alignment = 0;
        record._valueKind = VALUEKIND::BUNDLE | VALUEKIND::ABSTRACT | VALUEKIND::INT_SIZE_OR_LESS;
        record._flags = 0;
        record._parametricType = &object;
        // No value of a bundle exists, so it gets the default operations, and there is no layout
        // to read them from.
        DataTypeImpl::SetDefaultOperations(record);
        return AttachInstanceTypeArguments(members, key.integers, record);
    }

    static Result<DataType> Instantiate(const ParametricType& object, Block<const Member> args, Block<const Int> iargs);
};

// The common way into the cache for tuples and bundles. It asks for eight extra bytes per member
// behind the record, so three members reserve 24. A null member type passes the check here, since
// the hash takes just its address, and is refused by the build function.
Result<DataType> InstantiateMemberList(const ParametricType& object, Block<const Member> members,
                                       Block<const Int> integers,
                                       ParametricTypeSet::InstanceInitializer<TupleRecord, TupleKey> build)
{
    if (members.GetCount() < 0 || integers.GetCount() < 0 || (members.GetCount() > 0 && !members.GetFirst()) ||
        (integers.GetCount() > 0 && !integers.GetFirst()))
        return CreateNullptrError(Here(__LINE__));
    auto& self = const_cast<TupleObject&>(static_cast<const TupleObject&>(object));
    TupleKey key{members, integers};
    Bool inserted;
    Result<TupleRecord*> found =
        ParametricTypeSet::FindOrCreate(self, key, ParametricTypeKey::Default::GetHashCode(key), inserted, build,
                                        members.GetCount() * Int(sizeof(Int64)));
    if (!found)
        return found.GetError();
    return DataType(found.GetValue());
}

// Declared ahead of TupleImpl and defined after it, because TupleImpl::Build comes back to it for
// the anonymous twin.
Result<DataType> InstantiateTupleOf(const ParametricType& object, Block<const Member> members,
                                    Block<const Int> integers)
{
    return InstantiateMemberList(object, members, integers, &TupleImpl::Build);
}

Result<DataType> BundleImpl::Instantiate(const ParametricType& object, Block<const Member> args, Block<const Int> iargs)
{
    return InstantiateMemberList(object, args, iargs, &BundleImpl::Build);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Containers and recursive containers
// ---------------------------------------------------------------------------------------------------------

TypeArgEntry* TypeArgArray::Grow(TypeArgArray& array, Int added)
{
    return array.AppendSpace(added);
}

// Drops the references held by the entries, newest first. Replacements that were collected before
// an error are released this way, without code on each return path.
TypeArgArray::~TypeArgArray()
{
    for (Int i = GetCount() - 1; i >= 0; --i)
        DataType::Reset((*this)[i].type);
}

namespace ParametricTypeKey
{

// Must be computed from the normalized members, which name a placeholder where a finished
// container stores the resolved one. A hash taken from a record's stored arguments would differ
// for recursive containers, so the record has to keep the hash it was made with.
UInt64 ContainerMembers::GetHashCode(Block<const Member> members)
{
    UInt64 hash = 0;
    for (const Member& member : members)
        hash = (PointerHash(member.type.GetPointer()) + hash) * HASH_FOLD_MULTIPLIER + NamePart(member.name) + 1;
    return hash;
}

// Types cannot be compared by address here, since the key holds placeholders and the record their
// resolved forms. The level starts at 1 because these types are direct members of the container.
Bool ContainerMembers::IsEqual(const DataTypeImpl& record, Block<const Member> members)
{
    const TypeArguments* arguments = record.GetTypeArguments();
    Block<const Member> own = arguments ? arguments->GetMemberBlock() : Block<const Member>();
    if (own.GetCount() != members.GetCount())
        return false;
    for (Int i = 0; i < own.GetCount(); ++i)
    {
        if (own[i].name.GetHandle() != members[i].name.GetHandle() ||
            !ContainerTypesEqual(own[i].type.GetPointer(), members[i].type.GetPointer(), 1))
            return false;
    }
    return true;
}

} // namespace ParametricTypeKey

namespace
{

using ContainerObject = ParametricTypeObject<ContainerRecord, ParametricTypeKey::ContainerMembers, UnitType>;
using RecursiveContainerObject = ParametricTypeObject<DataTypeImpl::Instantiated, ParametricTypeKey::Number, UnitType>;

// The one integer argument of a recursive container, or -1.
Int NumberOf(const DataTypeImpl* type)
{
    const TypeArguments* arguments = type ? type->GetTypeArguments() : nullptr;
    const TypeArgumentIndexTable* integers = arguments ? &arguments->_tables[TYPE_ARGUMENT_INTEGERS] : nullptr;
    // Answers -1 for a null type, for one without arguments and for one without integers. The
    // vector code below uses it too, where the first integer is the number of components or rows.
    return integers && integers->_count > 0 ? Int(integers->_data[0]) : -1;
}

// A type without arguments and a type with an empty integer table count as the same. The early
// answer for a count of 0 also keeps memcmp away from null tables.
Bool HaveSameIntegers(const DataTypeImpl* a, const DataTypeImpl* b)
{
    const TypeArguments* x = a->GetTypeArguments();
    const TypeArguments* y = b->GetTypeArguments();
    const TypeArgumentIndexTable* tx = x ? &x->_tables[TYPE_ARGUMENT_INTEGERS] : nullptr;
    const TypeArgumentIndexTable* ty = y ? &y->_tables[TYPE_ARGUMENT_INTEGERS] : nullptr;
    Int count = tx ? tx->_count : 0;
    if (count != (ty ? ty->_count : 0))
        return false;
    return count == 0 || std::memcmp(tx->_data, ty->_data, size_t(count) * sizeof(UInt64)) == 0;
}

Block<const Member> MembersOf(const DataTypeImpl* type)
{
    const TypeArguments* arguments = type ? type->GetTypeArguments() : nullptr;
    return arguments ? arguments->GetMemberBlock() : Block<const Member>();
}

// Drops one reference without the last-release handling: the container being made (or destroyed) is not released
// through its own links.
void DropUncountedReference(const DataTypeImpl& record)
{
    // Static records carry no count to lower. For the others the word is changed directly, so
    // reaching zero here destroys nothing, as may happen while the record is still being built.
    if (!record.IsStatic())
        std::atomic_ref<UInt64>(*ReferenceCountWordAddress(&record))
            .fetch_sub(REFERENCE_ONE, std::memory_order_acq_rel);
}

Bool AddReplacement(TypeArgArray& replacements, Int index, DataType type)
{
    TypeArgEntry* place = TypeArgArray::Grow(replacements, 1);
    if (!place)
        return false;
    // Growing gives raw room, so the entry is constructed in place and counted afterwards. Until
    // then the array's count leaves the place out, and a failed growth changes nothing.
    new (place) TypeArgEntry{index, std::move(type)};
    replacements.PrivateSetCount(replacements.GetCount() + 1);
    return true;
}

// The resolved recursive containers stand for their container without counting it: once it goes, they have no
// container rather than a dangling one.
void ReleaseRecursiveTypes(ContainerData& data)
{
    for (Int i = data._recursiveTypes.GetCount() - 1; i >= 0; --i)
    {
        DataType& type = data._recursiveTypes[i];
        // The pointer is taken out of the handle without a release, because its count was given
        // back when the placeholder was resolved. It has to happen before the Reset below: that
        // may destroy the placeholder, which would then release the container once too often.
        if (type)
            static_cast<void>(const_cast<DataTypeImpl*>(type.GetPointer())->_underlyingType.Disconnect());
        DataType::Reset(type);
    }
    data._recursiveTypes.Reset();
}

// The empty container is its own generic container.
void ReleaseGenericContainer(ContainerRecord& record)
{
    DataType& generic = record._container._genericContainer;
    // Releasing the container's handle to itself in the usual way could start its destruction from
    // inside its own destruction. So the handle is emptied and the count lowered without any
    // last-release handling.
    if (generic.GetPointer() == &record)
    {
        static_cast<void>(generic.Disconnect());
        DropUncountedReference(record);
    }
    else
        DataType::Reset(generic);
}

void DestroyMemberMapCacheOf(ContainerData& data)
{
    // The exchange lets one caller at most see the cache, so it is freed once even when two
    // threads get here together.
    if (MemberMapCache* cache = data._memberMapCache.exchange(nullptr, std::memory_order_acq_rel))
        System::PrivateFreeWithDestructor(cache, &DestroyMemberMapCache);
}

// What the reset of the set breaks first, so that no container keeps another (or itself) alive.
void BreakContainerLinks(ContainerRecord& record)
{
    DestroyMemberMapCacheOf(record._container);
    ReleaseGenericContainer(record);
    ReleaseRecursiveTypes(record._container);
}

// Runs over the whole set before any record is destroyed, because one container may hold another
// of the same set as its generic container.
void BreakContainerLinks(ContainerObject& object)
{
    for (ContainerRecord& record : object._map)
        BreakContainerLinks(record);
}

} // namespace

// The container data of a record about to be destructed or freed; the common part stays.
void DestroyContainerData(DataTypeImpl& instance)
{
    auto& record = static_cast<ContainerRecord&>(instance);
    ContainerData& data = record._container;
    // The order array lies in the record's own block and the member map is borrowed from the
    // library, so both are just forgotten. The steps below leave emptied fields behind, so running
    // this after BreakContainerLinks releases nothing a second time.
    data._memberOrder = TupleMemberArray{nullptr, 0, 0};
    data._memberMap = nullptr;
    ReleaseRecursiveTypes(data);
    ReleaseGenericContainer(record);
    DestroyMemberMapCacheOf(data);
}

// Compares structure where the addresses differ, so that a container asked for with placeholders
// finds the record that stores resolved ones. level counts the containers around the current type.
// For a member that is an array of the placeholder for 2, the walk starts at 1, the array raises
// it to 2, and the placeholders match.
Bool ContainerTypesEqual(const DataTypeImpl* a, const DataTypeImpl* b, Int level)
{
    while (a != b)
    {
        // Different makers mean different types. A type that no parametric type made equals only
        // itself, which the loop condition has tested already.
        if (!a || !b || !a->_parametricType || a->_parametricType != b->_parametricType)
            return false;
        if (a->HasKind(VALUEKIND::CONST_QUALIFIED))
        {
            // Both sides step down together. They have the same maker, so when one is const the
            // other is too.
            a = a->_underlyingType.GetPointer();
            b = b->_underlyingType.GetPointer();
        }
        else if (a->HasKind(VALUEKIND::ELEMENT_TYPE_AS_ARG))
        {
            // An array is a level, as when its member was resolved: otherwise the array of a placeholder for 2
            // would never equal its resolved form, and every request would make another container.
            if (a->HasKind(VALUEKIND::CONTAINER_MASK))
                ++level;
            a = a->_elementType.GetPointer();
            b = b->_elementType.GetPointer();
        }
        else
            break;
    }
    if (a == b)
        return true;
    // Placeholders with different addresses are equal only when both carry the number of the
    // container being compared. One that is bound to another level has to be the same record,
    // which was tested before.
    if (a->HasKind(VALUEKIND::RECURSIVE_CONTAINER))
        return NumberOf(a) == level && NumberOf(b) == level;
    // One shared list, or none on either side, settles the matter without walking the members.
    if (a->_typeArgs == b->_typeArgs)
        return true;
    if (!HaveSameIntegers(a, b))
        return false;
    Block<const Member> x = MembersOf(a);
    Block<const Member> y = MembersOf(b);
    if (x.GetCount() != y.GetCount())
        return false;
    // The members of a container lie one level deeper than the container itself, while those of a
    // tuple or another parametric type stay at the same level.
    Int inner = a->HasKind(VALUEKIND::CONTAINER_MASK) ? level + 1 : level;
    for (Int i = 0; i < x.GetCount(); ++i)
    {
        if (x[i].name.GetHandle() != y[i].name.GetHandle() ||
            !ContainerTypesEqual(x[i].type.GetPointer(), y[i].type.GetPointer(), inner))
            return false;
    }
    return true;
}

// Makes both forms of a recursive container. With an empty id it builds a placeholder's id from
// the object and the number, like "net.zelvo.parametrictype.recursivecontainer<1>"; with an id
// given it takes that one, so a resolved form bears the same id as its placeholder. The underlying
// type is the container it stands for.
Result<void> BuildRecursiveContainerInstance(const ParametricType& object, DataTypeImpl& record, const Id& id,
                                             const DataTypeImpl& underlying, Int number, VALUEKIND extra)
{
    Id own{};
    if (id.IsEmpty())
    {
        Char digits[32];
        sprintf_safe(digits, Int(sizeof(digits)), "%lld", static_cast<long long>(number));
        Result<Id> made = IdTextBuilder().Append(object._id).Append("<").Append(digits).Append(">").Finish(__LINE__);
        if (!made)
            return made.GetError();
        own = made.GetValue();
    }
    // The type arguments first: nothing below can fail, so a failed record never refers to its underlying type.
    const Int integers[1] = {number};
    Result<void> attached = AttachInstanceTypeArguments({}, Block<const Int>(integers, 1), record);
    if (!attached)
    {
        Id::ReleaseText(own);
        return attached;
    }
    // InitFromUnderlying overwrites _typeArgs, so the list just attached is taken out and put back
    // afterwards. Left in place it would leak, and the record would lose its number.
    TypeArguments* arguments = static_cast<TypeArguments*>(std::exchange(record._typeArgs, nullptr));
    DataTypeImpl::InitFromUnderlying(record, underlying, own.IsEmpty() ? id : own,
                                     VALUEKIND::RECURSIVE_CONTAINER | VALUEKIND::CONTAINS_RECURSIVE_CONTAINER | extra,
                                     &object, VALUEKIND::NONE, false, nullptr);
    Id::ReleaseText(own);
    DataTypeImpl::SetTypeArguments(record, arguments);
    return OK;
}

Result<void> AttachContainerTypeArguments(Block<const Member> members, DataTypeImpl& instance,
                                          const TypeArgArray& replacements)
{
    if (replacements.IsEmpty())
        return AttachInstanceTypeArguments(members, {}, instance);
    MemberArray replaced;
    // The copy is needed because members belongs to the caller and is also the lookup key, which
    // must stay in the unresolved form.
    if (!MemberArray::Grow(replaced, members.GetCount(), 2))
        return OutOfMemory(__LINE__);
    for (const Member& member : members)
    {
        if (!replaced.Append(member))
            return OutOfMemory(__LINE__);
    }
    for (const TypeArgEntry& entry : replacements)
        replaced[entry.index].type = entry.type;
    return AttachInstanceTypeArguments(std::as_const(replaced).GetBlock(), {}, instance);
}

namespace
{

// T's parametric type over the changed member list, with T's integer arguments.
Result<DataType> Reinstantiate(const DataTypeImpl* type, Block<const Member> members)
{
    const TypeArguments* arguments = type->GetTypeArguments();
    const TypeArgumentIndexTable* integers = arguments ? &arguments->_tables[TYPE_ARGUMENT_INTEGERS] : nullptr;
    // The integer table holds raw words that were copied from Int values, so reading them back as
    // Int gives the same numbers. The block points into the type's own list and is valid as long
    // as the type is.
    Block<const Int> iargs = integers && integers->_count > 0
                                 ? Block<const Int>(reinterpret_cast<const Int*>(integers->_data), integers->_count)
                                 : Block<const Int>();
    return type->_parametricType->Instantiate(members, iargs);
}

// Handles types with a single inner type: it resolves that one and applies the outer parametric
// type again. For a strong reference to a placeholder the result is the strong reference to the
// resolved form. An empty answer is passed up and means that nothing changed.
Result<DataType> ResolveInner(const DataTypeImpl* type, const DataTypeImpl* inner, DataTypeImpl* container, Int level,
                              RecursiveTypeArray* recursiveTypes)
{
    Result<DataType> resolved = ResolveRecursiveMember(inner, container, level, recursiveTypes);
    if (!resolved || !resolved.GetValue())
        return resolved;
    const Member member{std::move(resolved).GetValue(), InternedId()};
    return type->_parametricType->Instantiate(Block<const Member>(&member, 1));
}

} // namespace

// Works in two directions. With a container it replaces placeholders that carry the current level
// by forms bound to that container; with null it turns resolved forms back into plain
// placeholders. An empty type as the answer means unchanged, so callers keep what they have.
// recursiveTypes is read only when a container is given.
Result<DataType> ResolveRecursiveMember(const DataTypeImpl* type, DataTypeImpl* container, Int level,
                                        RecursiveTypeArray* recursiveTypes)
{
    if (!type)
        return IllegalArgumentCondition(Here(__LINE__), "type");
    // The bit is inherited by everything that contains a placeholder, so most types end here
    // without a walk through their arguments.
    if (!type->HasKind(VALUEKIND::CONTAINS_RECURSIVE_CONTAINER))
        return DataType();
    if (!type->_parametricType)
        return IllegalArgumentCondition(Here(__LINE__), "type->GetParametricType()");
    if (type->HasKind(VALUEKIND::RECURSIVE_CONTAINER))
    {
        Int number = NumberOf(type);
        // The number says how many containers out its target lies. Another number belongs to
        // another container, so the type stays as it is.
        if (number != level)
            return DataType();
        if (!container)
        {
            // A resolved placeholder (also one whose container has gone) goes back to the unresolved one.
            const DataTypeImpl* underlying = type->_underlyingType.GetPointer();
            // A plain placeholder stands on the empty container, which has no members, so it is in
            // normal form already. A form with the resolved bit goes back even when its container
            // has gone and it has no underlying type left.
            if (!type->HasKind(VALUEKIND::RESOLVED_RECURSIVE_CONTAINER) && MembersOf(underlying).IsEmpty())
                return DataType();
            const Int integers[1] = {number};
            return type->_parametricType->Instantiate({}, Block<const Int>(integers, 1));
        }
        // The slots are indexed by level itself, so level 1 needs an array of two entries and slot
        // 0 stays unused.
        if (recursiveTypes->GetCount() < level + 1 && !recursiveTypes->Resize(level + 1))
            return OutOfMemory(__LINE__);
        DataType& slot = (*recursiveTypes)[level];
        // One resolved record serves each level of a container, so members that mention the same
        // placeholder end up with the same type.
        if (!slot)
        {
            DataTypeImpl* record = ParametricTypeSet::AllocFreshRecord(
                Int(sizeof(DataTypeImpl::Instantiated)),
                [](void* r) -> HashMapLink& { return static_cast<DataTypeImpl::Instantiated*>(r)->GetHashMapLink(); },
                0);
            // The record goes into no map, so its hash is given as 0 and its link stays unused.
            if (!record)
                return OutOfMemory(__LINE__);
            Result<void> built = BuildRecursiveContainerInstance(*type->_parametricType, *record, type->_id, *container,
                                                                 level, VALUEKIND::RESOLVED_RECURSIVE_CONTAINER);
            if (!built)
            {
                // The record can be destroyed in the usual way: its link to the container is set
                // in the last steps of the build, which cannot fail, so there is no such link to
                // undo here.
                ParametricTypeSet::DestroyRecord(*record);
                return built.GetError();
            }
            // The link back to the container is not counted, so that the two do not keep each other alive.
            DropUncountedReference(*container);
            // It is in no set: its last release destroys it.
            DataTypeImpl::MarkFreeOnLastRelease(*record);
            // The slot's handle holds the first reference; the handle returned below is a second
            // one that goes into the container's arguments.
            slot = DataType(record);
        }
        return slot;
    }
    // A const type shares the argument list of its underlying type, so it has to be caught before
    // the walk over the arguments. Otherwise that list would be handed to the const object, which
    // takes one type.
    if (type->HasKind(VALUEKIND::CONST_QUALIFIED))
        return ResolveInner(type, type->_underlyingType.GetPointer(), container, level, recursiveTypes);
    Int inner = type->HasKind(VALUEKIND::CONTAINER_MASK) ? level + 1 : level;
    // References, pointers, blocks and arrays go through their element for the same reason: a list
    // they may carry is the element's and not their own. For an array inner is already one level
    // deeper.
    if (type->HasKind(VALUEKIND::ELEMENT_TYPE_AS_ARG))
        return ResolveInner(type, type->_elementType.GetPointer(), container, inner, recursiveTypes);
    if (!type->GetTypeArguments())
        return AssertionFailed("type->HasTypeArguments()", __LINE__);
    MemberArray members;
    // A generic instantiation keeps its generic type as the underlying type and just the further
    // arguments in its list, while instantiating it again expects the generic type in front.
    if (type->HasKind(VALUEKIND::GENERIC_INSTANTIATION) && !members.Append(Member{type->_underlyingType, InternedId()}))
        return OutOfMemory(__LINE__);
    for (const Member& member : MembersOf(type))
    {
        if (!members.Append(member))
            return OutOfMemory(__LINE__);
    }
    Bool replaced = false;
    for (Member& member : members)
    {
        Result<DataType> resolved = ResolveRecursiveMember(member.type.GetPointer(), container, inner, recursiveTypes);
        if (!resolved)
            return resolved;
        if (resolved.GetValue())
        {
            member.type = std::move(resolved).GetValue();
            replaced = true;
        }
    }
    // Without a replacement the original type is still right, so nothing is instantiated.
    if (!replaced)
        return DataType();
    return Reinstantiate(type, std::as_const(members).GetBlock());
}

namespace
{

Result<DataType> InstantiateContainerOf(const ParametricType& object, Block<const Member> members);

struct ContainerTypeImpl
{
    // A generic container has the same names as a real one but void for its types; the first
    // member is enough to tell. Its type is non-null here, because InstantiateContainerOf passes
    // each member through ResolveRecursiveMember, which refuses null.
    static Bool IsGeneric(Block<const Member> members)
    {
        return members.IsEmpty() || members[0].type->HasKind(VALUEKIND::VOID_TYPE);
    }

    static Result<void> Build(const Block<const Member>& members, ContainerRecord& record, const ParametricType& object)
    {
        // Constructed, together with the maker below, before the first step that can fail. A
        // record that is thrown away is recognised as a container by its maker, and its container
        // data is then taken down, so that data has to exist.
        new (&record._container) ContainerData{};
        record._parametricType = &object;
        Int count = members.GetCount();
        Bool named = false;
        for (const Member& member : members)
            named = named || !member.name.IsEmpty();
        Result<Id> id = MakeMemberListId(members, "", "{", "}");
        if (!id)
            return id.GetError();
        record._id = id.GetValue();
        record._size = 0;
        record._alignment = 0;
        record._valueKind = VALUEKIND::CONTAINER | VALUEKIND::ABSTRACT | VALUEKIND::INT_SIZE_OR_LESS |
                            (named ? VALUEKIND::NAMED : VALUEKIND::NONE) |
                            (count == 0 ? VALUEKIND::GENERIC_CONTAINER : VALUEKIND::NONE);
        record._flags = 0;
        SetContainerOperations(record);
        ContainerData& data = record._container;
        TypeArgArray replacements;
        if (IsGeneric(members))
        {
            // In a generic container each member corresponds to itself, so the library's shared
            // identity map of this size serves. It is borrowed and not owned.
            Result<const MemberMap*> map = DataTypeLib::GetIdentityMemberMap(count);
            if (!map)
                return map.GetError();
            data._memberMap = map.GetValue();
            // The empty container points at itself with a counted reference, which keeps it alive
            // until ReleaseGenericContainer undoes it.
            if (count == 0)
                data._genericContainer = DataType(&record);
            data._memberOrder = TupleMemberArray{record.GetEntries(), 0, count};
            // Just the generic containers get a sorted member order. Containers with the same
            // names find it through their generic container.
            BundleImpl::ComputeMemberOrder(members, data._memberOrder);
        }
        else
        {
            MemberArray generic;
            if (!MemberArray::Grow(generic, count, 2))
                return OutOfMemory(__LINE__);
            for (const Member& member : members)
            {
                // Keeps the names and replaces the types, so {int x,float y} leads to {void x,void
                // y}. That instantiation takes the generic branch, so the recursion ends after one
                // step.
                if (!generic.Append(Member{DataTypeLib::GetVoidType(), member.name}))
                    return OutOfMemory(__LINE__);
            }
            Result<DataType> made = InstantiateContainerOf(object, std::as_const(generic).GetBlock());
            if (!made)
                return made.GetError();
            data._genericContainer = std::move(made).GetValue();
            for (Int i = 0; i < count; ++i)
            {
                // Members lie at level 1, so the placeholder for 1 among them is bound to this
                // record. The record is still being built at this point; its address is all that
                // the bound form needs.
                Result<DataType> resolved =
                    ResolveRecursiveMember(members[i].type.GetPointer(), &record, 1, &data._recursiveTypes);
                if (!resolved)
                    return resolved.GetError();
                if (resolved.GetValue() && !AddReplacement(replacements, i, std::move(resolved).GetValue()))
                    return OutOfMemory(__LINE__);
            }
        }
        // Comes last, when the replacements are complete. A failure anywhere above leaves a record
        // without arguments.
        return AttachContainerTypeArguments(members, record, replacements);
    }

    static Result<DataType> Instantiate(const ParametricType& object, Block<const Member> args, Block<const Int>)
    {
        if (args.GetCount() < 0 || (args.GetCount() > 0 && !args.GetFirst()))
            return CreateNullptrError(Here(__LINE__));
        return InstantiateContainerOf(object, args);
    }

    // The record's contents go; it is left in the empty state (its cache words stay).
    static void InitInstance(const ParametricType&, DataTypeImpl& instance)
    {
        // The container data goes while the record still has its maker and its links; the lines
        // after it empty the common part.
        DestroyContainerData(instance);
        DataTypeImpl::DestructStatic(instance);
        new (&instance) DataTypeImpl{};
        instance._id = UNINITIALIZED_TYPE_ID;
    }

    static void* GetInstanceData(const ParametricType&, const DataTypeImpl& instance)
    {
        return &static_cast<ContainerRecord&>(const_cast<DataTypeImpl&>(instance))._cacheLink;
    }
};

// Brings the member list into its normal form, checks the names and asks the cache. Normalizing
// first means that a list copied from an existing recursive container finds that container again
// instead of making another.
Result<DataType> InstantiateContainerOf(const ParametricType& object, Block<const Member> args)
{
    // Resolved placeholders go back to the unresolved form, which is the key.
    TypeArgArray normalizations;
    for (Int i = 0; i < args.GetCount(); ++i)
    {
        // Null for the container selects the direction back to placeholders. This call also
        // refuses a null type, so the code below may read the types freely.
        Result<DataType> normalized = ResolveRecursiveMember(args[i].type.GetPointer(), nullptr, 1, nullptr);
        if (!normalized)
            return normalized.GetError();
        if (normalized.GetValue() && !AddReplacement(normalizations, i, std::move(normalized).GetValue()))
            return OutOfMemory(__LINE__);
    }
    MemberArray copy;
    Block<const Member> members = args;
    if (!normalizations.IsEmpty())
    {
        // The room is rounded up to a multiple of 16 members: 3 become 16 and 17 become 32.
        if (!MemberArray::Grow(copy, (args.GetCount() + 15) / 16 * 16, 2))
            return OutOfMemory(__LINE__);
        for (const Member& member : args)
        {
            if (!copy.Append(member))
                return OutOfMemory(__LINE__);
        }
        // Only the copy is changed; the caller's list stays as it was. Without a replacement the
        // copy is not made at all.
        for (const TypeArgEntry& entry : normalizations)
            copy[entry.index].type = entry.type;
        members = std::as_const(copy).GetBlock();
    }
    Bool named = false;
    for (const Member& member : members)
    {
        // Unnamed members have to come before the named ones: {int,float x} is allowed and {float
        // x,int} is not. Tuples are stricter and refuse any mixture.
        if (named && member.name.IsEmpty())
        {
            Result<Id> list = MakeMemberListId(members, "", "{", "}");
            if (!list)
                return list.GetError();
            String message =
                FormattedStringToString(FormatText("Anonymous member after named member in @.", list.GetValue()));
            // The id was made for the message alone and belongs to no record, so its text is
            // released here.
            Id::ReleaseText(list.GetValue());
            return IllegalArgumentErrorWithMessage(Here(__LINE__), message);
        }
        named = named || !member.name.IsEmpty();
        Result<void> checked = CheckMemberName(member);
        if (!checked)
            return checked.GetError();
    }
    auto& self = const_cast<ContainerObject&>(static_cast<const ContainerObject&>(object));
    Bool inserted;
    Result<ContainerRecord*> found =
        ParametricTypeSet::FindOrCreate(self, members, ParametricTypeKey::ContainerMembers::GetHashCode(members),
                                        inserted, &ContainerTypeImpl::Build, members.GetCount() * Int(sizeof(Int64)));
    if (!found)
        return found.GetError();
    return DataType(found.GetValue());
}

struct RecursiveContainerTypeImpl
{
    // A new placeholder stands for the empty container until a container resolves it.
    static Result<void> MakePlaceholder(const Int& number, DataTypeImpl::Instantiated& record,
                                        const ParametricType& object)
    {
        // The container type is reached through its declaration because it is another object with
        // a set of its own. It may be missing while the object system is stopped, and then the
        // null is reported as an error.
        const ParametricType* container = GetParametricType(g_containerParametricTypeDeclaration);
        if (!container)
            return PrivateGetNullReturnError(0);
        Result<DataType> empty = container->Instantiate({});
        if (!empty)
            return empty.GetError();
        // The empty id asks for one made from the number, and no extra bits are given, which is
        // what tells a placeholder from a resolved form.
        return BuildRecursiveContainerInstance(object, record, Id{}, *empty.GetValue(), number, VALUEKIND::NONE);
    }

    static Result<DataType> Instantiate(const ParametricType& object, Block<const Member> args, Block<const Int> iargs)
    {
        // The number comes as the one integer argument; a type argument has no meaning here.
        if (!args.IsEmpty() || iargs.GetCount() != 1)
            return IllegalArgumentCondition(Here(__LINE__), "args.IsEmpty() && iargs.GetCount() == 1");
        Int number = iargs[0];
        Bool inserted;
        auto& self = const_cast<RecursiveContainerObject&>(static_cast<const RecursiveContainerObject&>(object));
        return HandleOf(ParametricTypeSet::FindOrCreate(self, number, ParametricTypeKey::Number::GetHashCode(number),
                                                        inserted, &MakePlaceholder));
    }

    static Result<void> ConvertFrom(const ParametricType&, const DataPtr&, const ConstDataPtr&, UInt32)
    {
        return CreateFunctionNotImplementedError(Here(__LINE__));
    }

    // "2>" gives the placeholder for 2 and the position of ">".
    static ParsedDataType ParseArguments(const ParametricType& object, const Char* text, Int)
    {
        ParsedInt parsed = DataTypeLib::ParseInt(text);
        if (parsed.error)
            return ParsedDataType{std::move(parsed.error), DataType(), nullptr};
        const Int integers[1] = {Int(parsed.value)};
        Result<DataType> instance = object.Instantiate({}, Block<const Int>(integers, 1));
        if (!instance)
            return ParsedDataType{instance.GetError(), DataType(), nullptr};
        return ParsedDataType{Error(), std::move(instance).GetValue(), parsed.end};
    }
};

// Containers and their resolved recursive containers refer to each other: the links go before the records.
template <> void ResetSet<ContainerObject>(ParametricType& object)
{
    auto& self = static_cast<ContainerObject&>(object);
    // Without this step the records would still be counted by each other when the set is reset,
    // and none of them would look unused.
    BreakContainerLinks(self);
    ParametricTypeSet::Reset(self);
}

} // namespace

namespace
{

// The instance makers. Each leaves the record fresh when the id cannot be made.

// The value kind of a reference, pointer or counted reference to element with the kind's bits: the bits,
// ELEMENT_TYPE_AS_ARG and INT_SIZE_OR_LESS; OBJECT_REF or CONTAINER_REF from the element; ORDERED from the element
// for the copy-on-write kinds and the two references, else always; VALUE for an lvalue reference to a const element
// that has it; the element's GENERIC_CONTAINER and CONTAINS_MASK bits.
VALUEKIND ReferenceValueKind(VALUEKIND kindBits, const DataTypeImpl& element)
{
    // A pointer to an element that is not ordered is itself ordered, since addresses can be
    // compared. A reference or copy-on-write reference to the same element is not, because its
    // comparison looks at the referenced value.
    VALUEKIND kind = kindBits | VALUEKIND::ELEMENT_TYPE_AS_ARG | VALUEKIND::INT_SIZE_OR_LESS;
    if (element.HasKind(VALUEKIND::VIRTUAL_INTERFACE))
        kind = kind | VALUEKIND::OBJECT_REF;
    else if (element.HasKind(VALUEKIND::CONTAINER_MASK))
        kind = kind | VALUEKIND::CONTAINER_REF;
    constexpr VALUEKIND ORDER_FROM_ELEMENT =
        VALUEKIND::COW_REFERENCE | VALUEKIND::ACOW_REFERENCE | VALUEKIND::LV_REFERENCE | VALUEKIND::RV_REFERENCE;
    if (!HasAny(kindBits, ORDER_FROM_ELEMENT) || element.HasKind(VALUEKIND::ORDERED))
        kind = kind | VALUEKIND::ORDERED;
    if (HasAny(kindBits, VALUEKIND::LV_REFERENCE) && element.HasKind(VALUEKIND::CONST_QUALIFIED) &&
        element.HasKind(VALUEKIND::VALUE))
        kind = kind | VALUEKIND::VALUE;
    return kind | (element._valueKind & (VALUEKIND::GENERIC_CONTAINER | VALUEKIND::CONTAINS_MASK));
}

// Fills what the element-based makers share and touches the record only once the id exists. The
// alignment is set to 8; optionals and results overwrite it afterwards with their own. Operations
// are left to the caller, because they depend on the fields set here.
Result<void> FillElementRecord(DataTypeImpl::Instantiated& record, const DataTypeImpl* element,
                               const ParametricType& object, const Char* suffix, Int size, VALUEKIND kind)
{
    Result<Id> id = MakeInstanceId(element, suffix);
    if (!id)
        return id.GetError();
    record._id = id.GetValue();
    record._size = size;
    record._alignment = 8;
    record._valueKind = kind;
    record._flags = 0;
    record._elementType = DataType(element);
    record._parametricType = &object;
    return OK;
}

// The operations of the pointer-sized kinds by their kind bits: the counted references count inline when the element
// is an object or a container, through the element otherwise.
void SetPointerKindOperations(DataTypeImpl& record, VALUEKIND kind, const DataTypeImpl& element)
{
    // The kind bits and not the finished value kind decide. The optional of a reference passes
    // bits that name neither a unique nor a counted reference, so it gets the plain pointer
    // operations, with null for no value.
    if (HasAny(kind, VALUEKIND::UNIQUE_REFERENCE))
        SetUniqueReferenceOperations(record);
    else if (HasAny(kind, VALUEKIND::STRONG_MASK))
        SetCountedReferenceOperations(record,
                                      element.HasKind(VALUEKIND::VIRTUAL_INTERFACE | VALUEKIND::CONTAINER_MASK));
    else
        SetReferenceOperations(record);
}

// References, pointers and counted references: one pointer to the element, whose type arguments they share (none
// for an interface type, whose record holds no type arguments).
template <const Char* SUFFIX, VALUEKIND KIND>
Result<void> MakeReferenceType(const DataTypeImpl* const& element, DataTypeImpl::Instantiated& record,
                               const ParametricType& object)
{
    // The suffix and the kind bits are template arguments, so one body gives the makers of all
    // pointer-sized types, among them the optional of a reference.
    Result<void> filled = FillElementRecord(record, element, object, SUFFIX, 8, ReferenceValueKind(KIND, *element));
    if (!filled)
        return filled;
    SetPointerKindOperations(record, KIND, *element);
    // The list is shared and not copied, so it gets one more reference before the record takes it
    // over.
    if (TypeArguments* arguments = element->GetTypeArguments())
    {
        AddReference(arguments);
        DataTypeImpl::SetTypeArguments(record, arguments);
    }
    return OK;
}

template <const Char* SUFFIX, Int SIZE, VALUEKIND KIND>
Result<void> MakeBlockType(const DataTypeImpl* const& element, DataTypeImpl::Instantiated& record,
                           const ParametricType& object)
{
    // A block only views its elements, so whether they are cheap to copy or destroy does not enter
    // its kind. Just the bits that tell what the element contains are passed on. Unlike the
    // references, it takes no type arguments over.
    VALUEKIND kind = KIND | VALUEKIND::ELEMENT_TYPE_AS_ARG | (element->_valueKind & VALUEKIND::CONTAINS_MASK);
    if (SIZE <= 8)
        kind = kind | VALUEKIND::INT_SIZE_OR_LESS;
    Result<void> filled = FillElementRecord(record, element, object, SUFFIX, SIZE, kind);
    if (!filled)
        return filled;
    SetBlockOperations(record);
    return OK;
}

// Optionals and results. Both lay the element out behind a header (the flag byte, the error word) at an offset of at
// least the element's alignment and never 0; the size is the offset plus the element's size (at least 1), raised to
// the alignment A.
Int RoundUp(Int size, Int alignment)
{
    // Needs an alignment of at least 1, which its callers ensure with max. RoundUp(12, 8) is 16
    // and RoundUp(16, 8) stays 16.
    return (size + alignment - 1) / alignment * alignment;
}

constexpr Char SUFFIX_OPTIONAL[] = "O";
constexpr Char SUFFIX_RESULT[] = "?";

// The optional of a reference is the nullable pointer: null when absent.
constexpr VALUEKIND SMALL_OPTIONAL_KIND = VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ZERO_INITIALIZED |
                                          VALUEKIND::TRIVIALLY_DESTRUCTIBLE | VALUEKIND::TRIVIALLY_COPYABLE |
                                          VALUEKIND::TRIVIALLY_EQUATABLE | VALUEKIND::TRIVIALLY_HASHABLE;

Result<void> MakeOptionalType(const DataTypeImpl* const& element, DataTypeImpl::Instantiated& record,
                              const ParametricType& object)
{
    // A reference cannot be null, so null is free to mean that no value is present. The optional
    // then needs no flag byte and keeps the size of a pointer.
    if (element->HasKind(VALUEKIND::LV_REFERENCE | VALUEKIND::RV_REFERENCE))
        return MakeReferenceType<SUFFIX_OPTIONAL, SMALL_OPTIONAL_KIND>(element, record, object);
    Int alignment = std::max<Int>(1, element->_alignment);
    // The element lies at the offset alignment, behind the flag. A 4-byte element of alignment 4
    // gives 4 + 4 = 8 bytes, an 8-byte one 16, and a single byte 2.
    Int size = RoundUp(alignment + std::max<Int>(1, element->_size), alignment);
    // Zero bytes are an absent value, so zero initialization holds whatever the element is. The
    // bits for byte-wise equality and hashing are not taken from the element, since the bytes
    // behind an empty flag and between flag and element mean nothing.
    VALUEKIND kind = VALUEKIND::ZERO_INITIALIZED | VALUEKIND::ELEMENT_TYPE_AS_ARG |
                     (element->_valueKind &
                      (VALUEKIND::TRIVIALLY_DESTRUCTIBLE | VALUEKIND::TRIVIALLY_COPYABLE | VALUEKIND::CONTAINS_MASK));
    if (size <= 8)
        kind = kind | VALUEKIND::INT_SIZE_OR_LESS;
    Result<void> filled = FillElementRecord(record, element, object, SUFFIX_OPTIONAL, size, kind);
    if (!filled)
        return filled;
    // Replaces the fixed 8 that FillElementRecord set; an optional byte would otherwise claim a
    // wider alignment than it needs.
    record._alignment = alignment;
    SetOptionalOperations(record);
    return OK;
}

// The result of void is its error word alone; any other element follows the word.
Result<void> MakeResultType(const DataTypeImpl* const& element, DataTypeImpl::Instantiated& record,
                            const ParametricType& object)
{
    constexpr VALUEKIND RESULT_KIND = VALUEKIND::RESULT | VALUEKIND::ELEMENT_TYPE_AS_ARG;
    VALUEKIND contained = element->_valueKind & VALUEKIND::CONTAINS_MASK;
    // Void is one record, so an address comparison recognises it. Its result is the error word
    // alone, 8 bytes.
    if (element == DataTypeLib::GetVoidType().GetPointer())
    {
        Result<void> filled = FillElementRecord(record, element, object, SUFFIX_RESULT, 8,
                                                RESULT_KIND | VALUEKIND::INT_SIZE_OR_LESS | contained);
        if (!filled)
            return filled;
        SetVoidResultOperations(record);
        return OK;
    }
    // The error word takes the first 8 bytes, so the alignment is at least 8 and doubles as the
    // element's offset. A 4-byte element gives 8 + 4, raised to 16; a 16-byte element aligned to
    // 16 gives 32.
    Int alignment = std::max<Int>(8, element->_alignment);
    Int size = RoundUp(alignment + std::max<Int>(1, element->_size), alignment);
    Result<void> filled = FillElementRecord(record, element, object, SUFFIX_RESULT, size, RESULT_KIND | contained);
    if (!filled)
        return filled;
    record._alignment = alignment;
    SetResultOperations(record);
    // An element that cannot be constructed (an array or interface reference, a container) gets a default that
    // holds no element: the shared zero bytes, a null error word and an element never constructed, so the default
    // is neither constructed nor destructed through the element.
    if (element->_construct == &DataTypeImpl::UnimplementedConstruct)
    {
        // The zero default is a shared block of limited size. A result too large for it has no
        // default to point at, so it is refused.
        if (size > DataTypeImpl::ZERO_DEFAULT_LIMIT)
        {
            Error error;
            CreateFunctionNotImplementedError(
                error, Here(__LINE__),
                FormattedStringToString(FormatText("Function Construct not implemented by @.", element->_id)));
            return error;
        }
        record._defaultValue = g_zelvo.GetZeroBlock();
    }
    return OK;
}

// The default value of every base array instance: one empty array that nothing writes to.
constinit GenericBaseArray g_emptyBaseArray{&g_emptyBaseArray, 0, 0};
// A capacity above 0 means that something gave the shared array storage, which is then freed. At
// capacity 0 its data pointer is its own address and must not reach the allocator. InitEmpty
// brings it back to pointing at itself.
AtBinaryExit g_releaseEmptyBaseArray{[]
                                     {
                                         if (g_emptyBaseArray._capacity > 0)
                                             DefaultAllocator::Free(g_emptyBaseArray._data);
                                         g_emptyBaseArray.InitEmpty();
                                     }};

Result<void> MakeBaseArrayType(const DataTypeImpl* const& element, DataTypeImpl::Instantiated& record,
                               const ParametricType& object)
{
    // The 24 bytes are the three words of an array header. Its size does not depend on the
    // element, so no element size is read here, and the default can be one object shared by the
    // instances.
    VALUEKIND kind =
        VALUEKIND::BASEARRAY | VALUEKIND::ELEMENT_TYPE_AS_ARG | (element->_valueKind & VALUEKIND::CONTAINS_MASK);
    Result<void> filled = FillElementRecord(record, element, object, "[A]", 24, kind);
    if (!filled)
        return filled;
    record._defaultValue = &g_emptyBaseArray;
    SetBaseArrayOperations(record);
    return OK;
}

// An array value is an array object; the type stands for the container of one element, whose type arguments it
// shares.
Result<void> MakeArrayType(const DataTypeImpl* const& element, DataTypeImpl::Instantiated& record,
                           const ParametricType& object)
{
    // The container of one unnamed element is made before the record is touched, so a failure
    // there leaves the record fresh.
    const ParametricType* container = GetParametricType(g_containerParametricTypeDeclaration);
    if (!container)
        return PrivateGetNullReturnError(0);
    const Member member{DataType(element), InternedId()};
    Result<DataType> made = container->Instantiate(Block<const Member>(&member, 1));
    if (!made)
        return made.GetError();
    VALUEKIND kind = VALUEKIND::ARRAY | VALUEKIND::ABSTRACT | VALUEKIND::ELEMENT_TYPE_AS_ARG |
                     (element->_valueKind & VALUEKIND::CONTAINS_MASK);
    Result<void> filled = FillElementRecord(record, element, object, "[]", 32, kind);
    if (!filled)
        return filled;
    SetArrayOperations(record);
    // Holding the container here keeps it alive as long as the array type. The record also takes a
    // counted reference to its argument list, so the array answers for the same member.
    record._auxiliaryType = std::move(made).GetValue();
    if (TypeArguments* arguments = record._auxiliaryType->GetTypeArguments())
    {
        AddReference(arguments);
        DataTypeImpl::SetTypeArguments(record, arguments);
    }
    return OK;
}

// A range is a pair of element values laid out as the anonymous tuple of two elements, whose default it borrows.
Result<void> MakeRangeType(const DataTypeImpl* const& element, DataTypeImpl::Instantiated& record,
                           const ParametricType& object)
{
    // The layout is not computed here but taken from the tuple of two elements. A range of an
    // 8-byte element is thus 16 bytes, with the second value at offset 8.
    const ParametricType* tuple = GetParametricType(g_tupleParametricTypeDeclaration);
    if (!tuple)
        return PrivateGetNullReturnError(0);
    const Member members[2] = {{DataType(element), InternedId()}, {DataType(element), InternedId()}};
    Result<DataType> pair = tuple->Instantiate(Block<const Member>(members, 2));
    if (!pair)
        return pair.GetError();
    Result<Id> id = MakeBracketedInstanceId(object._id.GetText(), element);
    if (!id)
        return id.GetError();
    const DataTypeImpl& layout = *pair.GetValue();
    VALUEKIND kind = (layout._valueKind & (VALUEKIND::TUPLE_INHERIT_MASK | VALUEKIND::ABSTRACT)) |
                     VALUEKIND::ELEMENT_TYPE_AS_ARG |
                     ((layout._valueKind | element->_valueKind) & VALUEKIND::CONTAINS_MASK);
    record._id = id.GetValue();
    record._size = layout._size;
    record._alignment = layout._alignment;
    record._valueKind = layout._size <= 8 ? kind | VALUEKIND::INT_SIZE_OR_LESS : kind;
    record._flags = 0;
    // The default belongs to the tuple. It stays valid because the next line but one of this block
    // makes the record hold that tuple as its underlying type.
    record._defaultValue = layout._defaultValue;
    record._underlyingType = std::move(pair).GetValue();
    record._elementType = DataType(element);
    record._parametricType = &object;
    // Finds the members and their offsets by walking down the underlying types, so the tuple has
    // to be in place before.
    SetTupleOperations(record);
    return OK;
}

// The normalizers: a known answer, or an empty type to go on.
Result<DataType> CollapseLvalueReference(Block<const Member> args, Block<const Int>)
{
    // Follows the C++ rule that an lvalue reference wins: a reference to T& is T& itself, and one
    // to T&& becomes T&, made from the element of the rvalue reference. Everything else gets the
    // empty answer and a new instance.
    const DataType& type = args[0].type;
    if (type->HasKind(VALUEKIND::LV_REFERENCE))
        return type;
    if (!type->HasKind(VALUEKIND::RV_REFERENCE))
        return DataType();
    const ParametricType* lvreference = GetParametricType(g_lvReferenceTypeDeclaration);
    if (!lvreference)
        return PrivateGetNullReturnError(0);
    return InstantiateParametricType(lvreference, type->_elementType);
}

// The other half of the collapsing rule: T& and T&& both stay what they are when an rvalue
// reference to them is asked for.
Result<DataType> KeepReference(Block<const Member> args, Block<const Int>)
{
    const DataType& type = args[0].type;
    if (type->HasKind(VALUEKIND::LV_REFERENCE | VALUEKIND::RV_REFERENCE))
        return type;
    return DataType();
}

// The suffixes are named arrays because a string literal cannot be a template argument, and the
// makers take the suffix as one. They become part of the ids, so they have to stay distinct and
// stable.
constexpr Char SUFFIX_CONST[] = "c";
constexpr Char SUFFIX_LVREFERENCE[] = "&";
constexpr Char SUFFIX_RVREFERENCE[] = "&&";
constexpr Char SUFFIX_POINTER[] = "*";
constexpr Char SUFFIX_STRONG[] = "R";
constexpr Char SUFFIX_COW[] = "C";
constexpr Char SUFFIX_ACOW[] = "A";
constexpr Char SUFFIX_UNIQUE[] = "U";
constexpr Char SUFFIX_BLOCK[] = "B";
constexpr Char SUFFIX_STRIDED_BLOCK[] = "S";

constexpr VALUEKIND LVREFERENCE_KIND = VALUEKIND::POINTER_FLAGS | VALUEKIND::LV_REFERENCE;
constexpr VALUEKIND RVREFERENCE_KIND = VALUEKIND::POINTER_FLAGS | VALUEKIND::RV_REFERENCE;
// A null pointer is the empty reference, so zeroed memory is a valid value and ZERO_INITIALIZED
// holds for the counted kinds.
constexpr VALUEKIND COUNTED_KIND =
    VALUEKIND::REF_OR_POINTER | VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ZERO_INITIALIZED;
// Strong references compare by address, so comparing and hashing their bytes is right. The
// copy-on-write kinds below lack the two bits, because two different objects with equal contents
// count as equal there.
constexpr VALUEKIND STRONG_KIND =
    COUNTED_KIND | VALUEKIND::STRONG_REFERENCE | VALUEKIND::TRIVIALLY_EQUATABLE | VALUEKIND::TRIVIALLY_HASHABLE;
constexpr VALUEKIND COW_KIND = COUNTED_KIND | VALUEKIND::COW_REFERENCE | VALUEKIND::VALUE;
constexpr VALUEKIND ACOW_KIND = COUNTED_KIND | VALUEKIND::ACOW_REFERENCE | VALUEKIND::VALUE;
// Compared by address like a strong reference, but with no counting bits, so
// SetPointerKindOperations gives it the unique operations.
constexpr VALUEKIND UNIQUE_KIND = VALUEKIND::REF_OR_POINTER | VALUEKIND::UNIQUE_REFERENCE | VALUEKIND::DEEP_CONSTNESS |
                                  VALUEKIND::ZERO_INITIALIZED | VALUEKIND::ORDERED | VALUEKIND::TRIVIALLY_EQUATABLE |
                                  VALUEKIND::TRIVIALLY_HASHABLE;

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Function types, generic instantiations, intersections and unions
// ---------------------------------------------------------------------------------------------------------

// The objects whose instances are keyed by their whole argument lists share one layout and one free function.
using ArgumentsKeyedObject = ParametricTypeObject<DataTypeImpl::Instantiated, ParametricTypeKey::Default, UnitType>;
using GenericInstantiationObject =
    ParametricTypeObject<DataTypeImpl::Instantiated, ParametricTypeKey::Instantiation, UnitType>;

namespace
{

// Gives the object's set for changing. The caller names the object type, which must be the one the
// object was made with, as nothing checks it here.
template <typename OBJECT> OBJECT& Writable(const ParametricType& object)
{
    return const_cast<OBJECT&>(static_cast<const OBJECT&>(object));
}

// An argument list in text: members separated by "," and ended by ">" (which is left to the caller), each read by
// read, then instantiated. Whatever was collected goes with the call.
template <typename READ> ParsedDataType ParseArgumentList(const ParametricType& object, const Char* text, READ read)
{
    // For "int,float>" two members are read and the end is left at ">". The members collected so
    // far are released by their array on each way out, so the returns need no cleanup.
    MemberArray members;
    const Char* at = text;
    for (;;)
    {
        ParsedMember parsed = read(at);
        if (parsed.error)
            return ParsedDataType{std::move(parsed.error), DataType(), nullptr};
        if (!members.Append(std::move(parsed.member)))
            return ParsedDataType{OutOfMemory(__LINE__), DataType(), nullptr};
        at = parsed.end;
        // A comma goes on with the next member, and ">" ends the list without being consumed.
        // Anything else, a null position included, is an error that quotes the text from its
        // start.
        if (at && *at == ',')
        {
            ++at;
            continue;
        }
        if (at && *at == '>')
            break;
        String message = FormattedStringToString(FormatText("Illegal member in @.", text));
        return ParsedDataType{IllegalArgumentErrorWithMessage(Here(__LINE__), message), DataType(), nullptr};
    }
    Result<DataType> instance = object.Instantiate(std::as_const(members).GetBlock());
    if (!instance)
        return ParsedDataType{instance.GetError(), DataType(), nullptr};
    return ParsedDataType{Error(), std::move(instance).GetValue(), at};
}

} // namespace

// Function types: a function reference that records its result (type argument 0) and parameters (type argument 1).
struct FunctionTypeImpl
{
    static Result<void> InitInstance(const ParametricTypeKey::ArgumentsKey& key, DataTypeImpl::Instantiated& record,
                                     const ParametricType& object)
    {
        // Argument 0 is the result and argument 1 the parameters, while the id writes them the
        // other way round: the parameters "(int,float)" and the result "void" give
        // "(int,float)->void".
        const DataTypeImpl* result = key.members[0].type.GetPointer();
        const DataTypeImpl* params = key.members[1].type.GetPointer();
        Result<DataType> reference = GetDataTypeOfFunctionRef();
        if (!reference)
            return reference.GetError();
        Result<Id> id = IdTextBuilder().Append(params).Append("->").Append(result).Finish(__LINE__);
        if (!id)
            return id.GetError();
        // Values of the function type are laid out and handled as function references, whose size
        // and operations are copied. Nothing is shared from its arguments, since the result and
        // the parameters are attached as the record's own below.
        DataTypeImpl::InitFromUnderlying(record, *reference.GetValue(), id.GetValue(),
                                         VALUEKIND::FUNCTION | VALUEKIND::GENERIC_INSTANTIATION, &object,
                                         VALUEKIND::NONE, false, nullptr);
        Id::ReleaseText(id.GetValue());
        return AttachInstanceTypeArguments(key.members, key.integers, record);
    }

    static Result<DataType> Instantiate(const ParametricType& object, Block<const Member> args, Block<const Int> iargs)
    {
        // Checked one by one so that the error names the part that is missing. The initializer
        // relies on it and reads both members directly.
        if (args.GetCount() != 2)
            return IllegalArgumentCondition(Here(__LINE__), "args.GetCount() == 2");
        if (!args[1].type)
            return IllegalArgumentCondition(Here(__LINE__), "params");
        if (!args[0].type)
            return IllegalArgumentCondition(Here(__LINE__), "result");
        const ParametricTypeKey::ArgumentsKey key{args, iargs};
        Bool inserted;
        return HandleOf(ParametricTypeSet::FindOrCreate(Writable<ArgumentsKeyedObject>(object), key,
                                                        ParametricTypeKey::Default::GetHashCode(key), inserted,
                                                        &InitInstance));
    }
};

// Generic instantiations: the generic type G (type argument 0) applied to further arguments; an instance behaves
// like G and records the further arguments only.
struct GenericInstantiationTypeImpl
{
    // The bits of G an instance does not take over: among them ABSTRACT, STRUCT, the tuple, container and interface
    // bits, FUNCTION, CONST_QUALIFIED, SIGNED and INT_SIZE_OR_LESS.
    static constexpr VALUEKIND DROPPED_KIND = VALUEKIND(0xcffbf407ffe019c7);

    // Writes names into the id after a blank: G applied to an int named x ends in "<G,int x>". The
    // names therefore tell instances apart, as they do in the key.
    static Result<void> InitInstance(const ParametricTypeKey::InstantiationKey& key, DataTypeImpl::Instantiated& record,
                                     const ParametricType& object)
    {
        IdTextBuilder text;
        text.Append(object._id).Append("<").Append(key.generic);
        for (const Member& member : key.arguments)
        {
            text.Append(",").Append(member.type.GetPointer());
            if (!member.name.IsEmpty())
                text.Append(" ").Append(member.name.GetId());
        }
        Result<Id> id = text.Append(">").Finish(__LINE__);
        if (!id)
            return id.GetError();
        // Size and operations come from the generic type. The masked bits would claim things about
        // the instance that hold just for the generic type, such as being a tuple or a container
        // with a record of that shape.
        DataTypeImpl::InitFromUnderlying(record, *key.generic, id.GetValue(), VALUEKIND::GENERIC_INSTANTIATION, &object,
                                         DROPPED_KIND, false, nullptr);
        Id::ReleaseText(id.GetValue());
        // The generic type is not in the list; it is found again as the underlying type.
        return AttachInstanceTypeArguments(key.arguments, {}, record);
    }

    static Result<DataType> Instantiate(const ParametricType& object, Block<const Member> args, Block<const Int> iargs)
    {
        // At least the generic type is needed; no further argument at all is allowed and gives an
        // instance with an empty list.
        if (args.GetCount() < 1 || iargs.GetCount() != 0)
            return IllegalArgumentCondition(Here(__LINE__), "args.GetCount() >= 1 && iargs.GetCount() == 0");
        const DataTypeImpl* generic = args[0].type.GetPointer();
        if (!generic)
            return IllegalArgumentCondition(Here(__LINE__), "args[0].type");
        // With a qualified generic type allowed, const could sit inside as well as outside and
        // lead to two different records.
        if (generic->HasKind(VALUEKIND::QUALIFIER_MASK))
            return IllegalArgumentCondition(Here(__LINE__),
                                            "!(args[0].type.GetValueKind() & VALUEKIND::QUALIFIER_MASK)");
        // A view into the caller's arguments behind the first one. It copies nothing and must not
        // be kept beyond this call.
        const Block<const Member> further(args.GetFirst() + 1, args.GetCount() - 1);
        for (const Member& member : further)
        {
            if (!member.type)
                return IllegalArgumentCondition(Here(__LINE__), "m.type");
            // The id writes a name raw up to the next argument: one holding either delimiter would name another
            // type when the id is read back.
            if (std::strpbrk(member.name.GetText(), ",>"))
            {
                String message = FormattedStringToString(
                    FormatText("Illegal member name @ in type arguments.", member.name.GetText()));
                return IllegalArgumentErrorWithMessage(Here(__LINE__), message);
            }
        }
        const ParametricTypeKey::InstantiationKey key{generic, further};
        Bool inserted;
        return HandleOf(ParametricTypeSet::FindOrCreate(Writable<GenericInstantiationObject>(object), key,
                                                        ParametricTypeKey::Instantiation::GetHashCode(key), inserted,
                                                        &InitInstance));
    }

    static ParsedDataType ParseArguments(const ParametricType& object, const Char* text, Int)
    {
        // Reads a type and an optional name for each argument, which matches the way InitInstance
        // writes them.
        return ParseArgumentList(object, text, [](const Char* at) { return DataTypeLib::ParseMember(at); });
    }
};

// Intersections (INTERSECTION true) and unions: abstract types standing for a set of types, kept in one canonical
// form (nested sets of the same kind flattened, subsumed members dropped, members sorted, a single type being
// itself) so that equal sets are one instance.
template <Bool INTERSECTION> struct IntersectionUnionTypeImpl
{
    static constexpr VALUEKIND INSTANCE_KIND = VALUEKIND::ABSTRACT | VALUEKIND::INT_SIZE_OR_LESS;

    static Bool IsBaseOrSame(const DataTypeImpl* base, const DataTypeImpl* derived)
    {
        return base == derived || PrivateIsBaseOfOrSame(base, derived, 0);
    }

    // Adds m unless a present member subsumes it, removing the present members it subsumes: the intersection keeps
    // the most derived types, the union the most basic ones. False when memory runs out.
    static Bool Add(MemberArray& members, const Member& m)
    {
        // Runs backwards because Erase moves the later entries down, and these have been looked at
        // already. Running forwards, the entry behind an erased one would be skipped.
        for (Int i = members.GetCount() - 1; i >= 0; --i)
        {
            const DataTypeImpl* present = members[i].type.GetPointer();
            const DataTypeImpl* added = m.type.GetPointer();
            // A type that is present already wins, even when the new member has another name, so
            // the first name stays.
            if (present == added)
                return true;
            // The intersection removes a present base of m and drops m when it is a base of a present member; the
            // union the other way round.
            const DataTypeImpl* base = INTERSECTION ? present : added;
            const DataTypeImpl* derived = INTERSECTION ? added : present;
            // With Base present and Derived added, the intersection erases Base and goes on to
            // append Derived. The union in the same case finds that Derived is covered and changes
            // nothing; it erases Derived when Base comes second.
            if (IsBaseOrSame(base, derived))
                static_cast<void>(members.Erase(i));
            else if (IsBaseOrSame(derived, base))
                return true;
        }
        return members.Append(m) != nullptr;
    }

    // Unsigned bytes up to the terminating zero; a text that begins the other is the smaller.
    static Int CompareTexts(const Char* a, const Char* b) { return Int(std::strcmp(a, b)); }

    // Unnamed members first, then by name; the same name orders by the type's id text (a missing type first).
    static Bool Precedes(const Member& a, const Member& b)
    {
        // Equal handles cover the case that both names are empty. The comparison of the texts is
        // for handles that differ while the names read the same.
        const Bool sameName =
            a.name.GetHandle() == b.name.GetHandle() ||
            (!a.name.IsEmpty() && !b.name.IsEmpty() && CompareTexts(a.name.GetText(), b.name.GetText()) == 0);
        if (!sameName)
            return a.name.IsEmpty() || (!b.name.IsEmpty() && CompareTexts(a.name.GetText(), b.name.GetText()) < 0);
        // A missing type in b answers false even when a has none either, so no element precedes
        // its equal, as std::sort requires.
        if (!b.type)
            return false;
        if (!a.type)
            return true;
        // The order goes by id text and not by address, so it is the same in each run, and so are
        // the ids built from it.
        return CompareTexts(a.type->_id.GetText(), b.type->_id.GetText()) < 0;
    }

    // The id leaves the names out: the text form of these types cannot carry them.
    static Result<void> InitInstance(const ParametricTypeKey::ArgumentsKey& key, DataTypeImpl::Instantiated& record,
                                     const ParametricType& object)
    {
        IdTextBuilder text;
        text.Append(object._id).Append("<");
        // A comma goes before each member but the first, so a union of A and B ends in "<A,B>".
        // The members come in sorted order from Instantiate.
        for (Int i = 0; i < key.members.GetCount(); ++i)
            (i ? text.Append(",") : text).Append(key.members[i].type.GetPointer());
        Result<Id> id = text.Append(">").Finish(__LINE__);
        if (!id)
            return id.GetError();
        record._id = id.GetValue();
        record._size = 0;
        record._alignment = 0;
        record._valueKind = INSTANCE_KIND;
        record._flags = 0;
        record._parametricType = &object;
        DataTypeImpl::SetDefaultOperations(record);
        return AttachInstanceTypeArguments(key.members, key.integers, record);
    }

    static Result<DataType> Instantiate(const ParametricType& object, Block<const Member> args, Block<const Int> iargs)
    {
        if (args.IsEmpty() || !iargs.IsEmpty())
            return IllegalArgumentCondition(Here(__LINE__), "args.IsPopulated() && iargs.IsEmpty()");
        for (const Member& m : args)
        {
            if (!m.type)
                return IllegalArgumentCondition(Here(__LINE__), "m.type");
        }
        // One type stands for itself, so neither a record nor a lookup is needed.
        if (args.GetCount() == 1)
            return args[0].type;
        MemberArray members;
        for (const Member& argument : args)
        {
            // Only a set made by this same object is opened up. An intersection inside a union
            // stays one member, since merging the two would change the meaning.
            const TypeArguments* nested =
                argument.type->_parametricType == &object ? argument.type->GetTypeArguments() : nullptr;
            Block<const Member> added = nested ? nested->GetMemberBlock() : Block<const Member>(&argument, 1);
            for (const Member& m : added)
            {
                if (!Add(members, m))
                    return OutOfMemory(__LINE__);
            }
        }
        // Subsumption can leave a single type, as for the union of a base and its derived type,
        // which is just the base.
        if (members.GetCount() == 1)
            return members[0].type;
        // Sorting makes (A, B) and (B, A) the same key and so the same record. It has to come
        // after the removals and before the hash.
        std::sort(members.begin(), members.end(), &Precedes);
        const ParametricTypeKey::ArgumentsKey key{std::as_const(members).GetBlock(), {}};
        Bool inserted;
        return HandleOf(ParametricTypeSet::FindOrCreate(Writable<ArgumentsKeyedObject>(object), key,
                                                        ParametricTypeKey::Default::GetHashCode(key), inserted,
                                                        &InitInstance));
    }

    // One of a and b is an instance of this object. The instance on the left must relate to b through every member
    // for an intersection and through one for a union; on the right, a must relate to one member of an
    // intersection and to every member of a union.
    static Bool IsBaseOfOrSameInstance(const ParametricType& object, const DataTypeImpl* a, const DataTypeImpl* b, Int)
    {
        if (!a || !b)
            return false;
        // When both types are instances of this object, a is the one taken apart here, and b goes
        // whole into the question about each member.
        const Bool left = a->_parametricType == &object;
        const DataTypeImpl* set = left ? a : b;
        if (set->_parametricType != &object)
            return false;
        const TypeArguments* arguments = set->GetTypeArguments();
        Block<const Member> members = arguments ? arguments->GetMemberBlock() : Block<const Member>();
        // Works out as every member for an intersection on the left or a union on the right, and
        // one member for the other two cases.
        const Bool every = left == INTERSECTION;
        for (const Member& m : members)
        {
            const Bool related = left ? IsBaseOrSame(m.type.GetPointer(), b) : IsBaseOrSame(a, m.type.GetPointer());
            // The first member that settles the question ends the loop: an unrelated one when all
            // must relate, a related one when one is enough. If none settles it, the answer is
            // every itself.
            if (related != every)
                return related;
        }
        return every;
    }

    // Names cannot be given in text.
    static ParsedDataType ParseArguments(const ParametricType& object, const Char* text, Int)
    {
        return ParseArgumentList(
            object, text,
            [](const Char* at)
            {
                // Reads a type alone, so a blank and a name behind it stop the list with an error.
                // The ids of these types leave names out as well.
                ParsedDataType parsed = DataTypeLib::ParseDataType(at);
                return ParsedMember{std::move(parsed.error), Member{std::move(parsed.type), InternedId()}, parsed.end};
            });
    }
};

namespace
{

// ---------------------------------------------------------------------------------------------------------
// Class tables
// ---------------------------------------------------------------------------------------------------------

constinit ParametricTypeClassTable g_qualifiedClassTable{
    {&GetParametricTypeId, &QualifiedTypeImpl::Instantiate, &QualifiedTypeImpl::IsBaseOfOrSameInstance,
     &DefaultConvertFrom, &DefaultParseArguments, &DefaultInitInstance, &DefaultGetInstanceData},
    {}};
// Differs from the const table in the instantiation only; the atomic types are related by the same
// rule. The slots are constant and there before any initializer runs, while the class record, the
// empty second part, is filled during static initialization.
constinit ParametricTypeClassTable g_atomicClassTable{
    {&GetParametricTypeId, &AtomicTypeImpl::Instantiate, &QualifiedTypeImpl::IsBaseOfOrSameInstance,
     &DefaultConvertFrom, &DefaultParseArguments, &DefaultInitInstance, &DefaultGetInstanceData},
    {}};
// Shared by all the simple parametric types. What sets a pointer apart from a block is the data in
// the object and not the table.
constinit ParametricTypeClassTable g_simpleClassTable{
    {&GetParametricTypeId, &SimpleParametricTypeImpl::Instantiate, &SimpleParametricTypeImpl::IsBaseOfOrSameInstance,
     &DefaultConvertFrom, &SimpleParametricTypeImpl::ParseArguments, &DefaultInitInstance, &DefaultGetInstanceData},
    {}};
constinit ParametricTypeClassTable g_functionClassTable{{&GetParametricTypeId, &FunctionTypeImpl::Instantiate,
                                                         &IsSameInstance, &DefaultConvertFrom, &DefaultParseArguments,
                                                         &DefaultInitInstance, &DefaultGetInstanceData},
                                                        {}};
constinit ParametricTypeClassTable g_genericInstantiationClassTable{
    {&GetParametricTypeId, &GenericInstantiationTypeImpl::Instantiate, &IsSameInstance, &DefaultConvertFrom,
     &GenericInstantiationTypeImpl::ParseArguments, &DefaultInitInstance, &DefaultGetInstanceData},
    {}};
// Filled by their own initializers, after the unit's.
constinit ParametricTypeClassTable g_intersectionClassTable{};
constinit ParametricTypeClassTable g_unionClassTable{};

// Tuples bring their own InitInstance and GetInstanceData because their record has the member
// array in front of the cache words, where the default functions would look for them.
constinit ParametricTypeClassTable g_tupleClassTable{{&GetParametricTypeId, &TupleImpl::Instantiate, &IsSameInstance,
                                                      &DefaultConvertFrom, &DefaultParseArguments,
                                                      &TupleImpl::InitInstance, &TupleImpl::GetInstanceData},
                                                     {}};
// Bundles use the record of the tuples, so the two record functions are the tuples' own.
constinit ParametricTypeClassTable g_bundleClassTable{{&GetParametricTypeId, &BundleImpl::Instantiate, &IsSameInstance,
                                                       &DefaultConvertFrom, &DefaultParseArguments,
                                                       &TupleImpl::InitInstance, &TupleImpl::GetInstanceData},
                                                      {}};
constinit ParametricTypeClassTable g_recursiveContainerClassTable{
    {&GetParametricTypeId, &RecursiveContainerTypeImpl::Instantiate, &IsSameInstance,
     &RecursiveContainerTypeImpl::ConvertFrom, &RecursiveContainerTypeImpl::ParseArguments, &DefaultInitInstance,
     &DefaultGetInstanceData},
    {}};
// The container's InitInstance also takes down the container data, which the default one would
// leave behind unreleased.
constinit ParametricTypeClassTable g_containerClassTable{
    {&GetParametricTypeId, &ContainerTypeImpl::Instantiate, &IsSameInstance, &DefaultConvertFrom,
     &DefaultParseArguments, &ContainerTypeImpl::InitInstance, &ContainerTypeImpl::GetInstanceData},
    {}};

// Tuple and bundle sets keep records with a member array in front of the cache words; every other set plain
// instance records. f gets the map in its own type.
template <typename F> void WithInstanceMap(ParametricType& object, F&& f)
{
    // The class record's address tells the object's real type, and with it how large a record is
    // and where its cache link lies. The last branch reads everything else as a set of plain
    // instance records, so a class that keeps a record type of its own needs a branch here.
    if (object._class == &g_tupleClassTable._record || object._class == &g_bundleClassTable._record)
        f(static_cast<TupleObject&>(object)._map);
    else if (object._class == &g_containerClassTable._record)
        f(static_cast<ContainerObject&>(object)._map);
    else if (IsSimdObject(object))
        f(static_cast<SimdObject&>(object)._map);
    else
        f(static_cast<QualifiedTypeObject&>(object)._map);
}

// Sets the function that frees a heap-made object of the class and derives the class's name from
// the signature text of a helper template, so no name is typed by hand.
template <typename CLASS> void FillClassRecord(ParametricTypeClassRecord& record, void (*free)(ParametricType* object))
{
    record._free = free;
    ParseTypeNameHelperSignature(&record, details::TypeNameHelper<int, CLASS, int>::GetSignature());
}

// The class record first, then the seven slots.
template <Bool INTERSECTION> void FillIntersectionUnionClassTable(ParametricTypeClassTable& table)
{
    using Impl = IntersectionUnionTypeImpl<INTERSECTION>;
    // The free function depends on the object type, which intersections and unions share, while
    // the name comes from the implementation class and tells the two apart.
    FillClassRecord<Impl>(table._record, &FreeObject<ArgumentsKeyedObject>);
    table._slots = ParametricTypeInterface{&GetParametricTypeId,   &Impl::Instantiate,    &Impl::IsBaseOfOrSameInstance,
                                           &DefaultConvertFrom,    &Impl::ParseArguments, &DefaultInitInstance,
                                           &DefaultGetInstanceData};
}

// ---------------------------------------------------------------------------------------------------------
// Objects and their set getters
// ---------------------------------------------------------------------------------------------------------

// The parametric types of this unit, in the order of their declarations.
enum PARAMETRIC_KIND : Int
{
    // The numbers serve as template arguments of GetParametricTypeSet and give each parametric
    // type a static object of its own. Pointers and blocks have the same object class, so two
    // equal numbers would silently share one set.
    KIND_CONST,
    KIND_ATOMIC,
    KIND_LVREFERENCE,
    KIND_RVREFERENCE,
    KIND_POINTER,
    KIND_STRONG_REFERENCE,
    KIND_COW_REFERENCE,
    KIND_ACOW_REFERENCE,
    KIND_UNIQUE_REFERENCE,
    KIND_BLOCK,
    KIND_STRIDED_BLOCK,
    KIND_OPTIONAL,
    KIND_RESULT,
    KIND_TUPLE,
    KIND_BUNDLE,
    KIND_RECURSIVE_CONTAINER,
    KIND_CONTAINER,
    KIND_RANGE,
    KIND_BASEARRAY,
    KIND_ARRAY,
    KIND_FUNCTION,
    KIND_GENERIC_INSTANTIATION,
    KIND_INTERSECTION,
    KIND_UNION,
};

// The object of one parametric type, made by the first call as a thread-safe static that is never destroyed
// (the unit's exit handler destroys every set at once). Only that first call sets the id and sizes the map: later
// calls must not move published records under lock-free readers, so they change nothing. When the first call cannot
// size the map it answers OutOfMemoryError; the object then starts with the map's first table of 16 buckets.
template <typename OBJECT, Int KIND>
Result<ParametricType*> GetParametricTypeSet(Int room, const typename OBJECT::ClassData& data,
                                             const ParametricTypeClassTable& table, const Id& id)
{
    // Both are set by the initializer below, which runs in the first call alone. Later calls see
    // their starting values and so return the object without an error.
    Bool first = false;
    Bool reserved = true;
    alignas(OBJECT) static unsigned char storage[sizeof(OBJECT)];
    static OBJECT* const object = [&]
    {
        first = true;
        // Constructed into raw storage, so no destructor is registered for it and the object stays
        // usable while other statics are being destroyed.
        auto* made = new (storage) OBJECT();
        made->_class = &table._record;
        made->_reset = &ResetSet<OBJECT>;
        made->_id = id;
        made->_data = data;
        reserved = made->_map.ResizeTable(room);
        // Published last, when class, id, data and map are in place, because readers of the list
        // may use an object as soon as they see it.
        PushParametricTypeSet(*made);
        return made;
    }();
    if (first && !reserved)
        return OutOfMemory(__LINE__);
    return static_cast<ParametricType*>(object);
}

// Passed to ResizeTable once, when the set's object is made. Changing one affects how much room a
// set starts with and nothing about its instances.
constexpr Int ROOM = 1000;
constexpr Int ATOMIC_ROOM = 12;
constexpr Int RECURSIVE_CONTAINER_ROOM = 10;

// The location is part of the creator's signature and is not needed here. KIND and the object type
// together pick the static object, while TABLE settles its behaviour.
template <Int KIND, typename OBJECT, const ParametricTypeClassTable& TABLE>
Result<ParametricType*> CreateParametricType(const SourceLocation&, const Id& registrationId,
                                             const typename OBJECT::ClassData& data, Int room)
{
    return GetParametricTypeSet<OBJECT, KIND>(room, data, TABLE, registrationId);
}

// Maker and normalizer are template arguments, so each combination becomes a plain function with
// the signature that a definition's creator must have.
template <Int KIND, SimpleParametricTypeData::MakerFn MAKER, SimpleParametricTypeData::NormalizerFn NORMALIZER>
Result<ParametricType*> CreateSimpleParametricType(const SourceLocation& location, const Id& registrationId)
{
    return CreateParametricType<KIND, SimpleParametricTypeObject, g_simpleClassTable>(
        location, registrationId, SimpleParametricTypeData{MAKER, NORMALIZER}, ROOM);
}

Result<ParametricType*> CreateConstType(const SourceLocation& location, const Id& registrationId)
{
    return CreateParametricType<KIND_CONST, QualifiedTypeObject, g_qualifiedClassTable>(
        location, registrationId, QualifiedTypeData{VALUEKIND::CONST_QUALIFIED, SUFFIX_CONST}, ROOM);
}

Result<ParametricType*> CreateAtomicType(const SourceLocation& location, const Id& registrationId)
{
    // The empty data leaves the kind at NONE and the suffix null. Neither is used, as the atomic
    // initializer writes a bracketed id.
    return CreateParametricType<KIND_ATOMIC, QualifiedTypeObject, g_atomicClassTable>(location, registrationId,
                                                                                      QualifiedTypeData{}, ATOMIC_ROOM);
}

// For the parametric types whose objects carry nothing beyond what the class table tells, so the
// same creator serves them all.
template <Int KIND, typename OBJECT, const ParametricTypeClassTable& TABLE>
Result<ParametricType*> CreateTypeWithoutData(const SourceLocation& location, const Id& registrationId)
{
    return CreateParametricType<KIND, OBJECT, TABLE>(location, registrationId, UnitType{}, ROOM);
}

Result<ParametricType*> CreateTupleType(const SourceLocation& location, const Id& registrationId)
{
    return CreateParametricType<KIND_TUPLE, TupleObject, g_tupleClassTable>(location, registrationId, UnitType{}, ROOM);
}

Result<ParametricType*> CreateBundleType(const SourceLocation& location, const Id& registrationId)
{
    return CreateParametricType<KIND_BUNDLE, TupleObject, g_bundleClassTable>(location, registrationId, UnitType{},
                                                                              ROOM);
}

Result<ParametricType*> CreateRecursiveContainerType(const SourceLocation& location, const Id& registrationId)
{
    return CreateParametricType<KIND_RECURSIVE_CONTAINER, RecursiveContainerObject, g_recursiveContainerClassTable>(
        location, registrationId, UnitType{}, RECURSIVE_CONTAINER_ROOM);
}

Result<ParametricType*> CreateContainerType(const SourceLocation& location, const Id& registrationId)
{
    return CreateParametricType<KIND_CONTAINER, ContainerObject, g_containerClassTable>(location, registrationId,
                                                                                        UnitType{}, ROOM);
}

} // namespace

Bool IsContainerRecord(const DataTypeImpl& record)
{
    // Asks for the maker's class and not for the value kind. A resolved recursive container
    // inherits the kind bits of its container but has only a plain instance record, so going by
    // the bits would read container data that is not there.
    return record._parametricType && record._parametricType->_class == &g_containerClassTable._record;
}

// At exit. Contents go first, over all sets and until nothing changes, so that a record releasing a record of another
// set never reads freed memory and a record whose last holder was one of them goes too; then the blocks, each set
// reporting itself. A record that something outside still holds is left to its holder, whose last release destroys
// it. A destructed record has no operations.
void PrivateDestroyParametricTypeSets()
{
    // Containers keep each other (and the empty container itself) alive through their generic containers.
    for (ParametricType* object = GetParametricTypeSets(); object; object = object->_next)
    {
        if (object->_class == &g_containerClassTable._record)
            BreakContainerLinks(static_cast<ContainerObject&>(*object));
    }
    // Destructing a record may release the last reference to another one, in any set and also in
    // one that this round has passed. An array type holds its container of one element, for
    // example, so the container may become free one round later.
    for (Bool progress = true; progress;)
    {
        progress = false;
        for (ParametricType* object = GetParametricTypeSets(); object; object = object->_next)
        {
            WithInstanceMap(*object,
                            [&](auto& map)
                            {
                                for (DataTypeImpl& record : map)
                                {
                                    // A record is taken when its operations are still there and
                                    // nobody holds it. The null written into _construct marks it
                                    // as done, so the next round passes over it and the loop comes
                                    // to an end.
                                    if (record._construct && ReferenceCountWord(&record) < REFERENCE_ONE)
                                    {
                                        DataTypeImpl::Reset(record);
                                        record._construct = nullptr;
                                        progress = true;
                                    }
                                }
                            });
        }
    }
    for (ParametricType* object = GetParametricTypeSets(); object; object = object->_next)
        WithInstanceMap(*object,
                        [](auto& map)
                        {
                            map.Reset(
                                [](DataTypeImpl* record)
                                {
                                    // Blocks are freed only in this second phase, when no record
                                    // refers to another through the sets any more. One that is
                                    // still held is marked so that its last holder frees it.
                                    if (ReferenceCountWord(record) >= REFERENCE_ONE)
                                        DataTypeImpl::MarkFreeOnLastRelease(*record);
                                    else
                                        ParametricTypeSet::DestroyRecord(*record);
                                });
                        });
}

namespace
{
AtBinaryExit g_destroyParametricTypeSets{&PrivateDestroyParametricTypeSets};
} // namespace

// Makes the const and atomic initializer callable from outside this unit, with the record supplied
// by the caller and no cache involved.
Result<void> PrivateInitQualifiedInstance(const ParametricType& object, const DataTypeImpl* type,
                                          DataTypeImpl::Instantiated& record)
{
    return QualifiedTypeImpl::InitInstance(type, record, object);
}

// The const is removed only because the map helper takes a writable object; nothing is changed
// while the figures are read.
DataTypeLibMapInfo GetParametricTypeSetInfo(const ParametricType& object)
{
    DataTypeLibMapInfo info{};
    WithInstanceMap(const_cast<ParametricType&>(object), [&](auto& map) { info = GetHashMapInfo(map); });
    return info;
}

// Goes from the newest object to the oldest and uses each object's own reset function, so the
// container set breaks its links first. An object without such a function is passed over.
void ResetParametricTypeSets()
{
    for (ParametricType* object = g_parametricTypeSets.load(std::memory_order_acquire); object; object = object->_next)
    {
        if (object->_reset)
            object->_reset(*object);
    }
}

ParametricType* GetParametricTypeSets()
{
    return g_parametricTypeSets.load(std::memory_order_acquire);
}

const ParametricType* GetParametricType(EntityReference& declaration)
{
    // The quick path is one load of a binding that was made before. Resolving is the slow path,
    // and each caller has to be ready for null.
    void* value = declaration.LoadReference();
    // Binding asks the object system; while it is stopped an unbound declaration stays unbound.
    if (!value && GetObjectSystemState() != Int32(OBJECT_SYSTEM_STATE::STOPPED))
        value = EntityReference::ResolveValue(declaration, nullptr);
    // The bound value is the address of the word in which the definition keeps the object pointer,
    // hence one more load.
    return value ? *static_cast<const ParametricType* const*>(value) : nullptr;
}

// ---------------------------------------------------------------------------------------------------------
// Vectors, colours and matrices; integral constants
// ---------------------------------------------------------------------------------------------------------

using VectorObject =
    ParametricTypeObject<DataTypeImpl::Instantiated, ParametricTypeKey::Default, VectorTypeImpl::ClassData>;

namespace
{

constexpr Int VECTOR_ROOM = 80;
constexpr Int INTEGRAL_CONSTANT_ROOM = 50;

// Distinct from the kinds of the older types: each names the static object of its set getter.
enum VECTOR_PARAMETRIC_KIND : Int
{
    KIND_VEC = 100,
    KIND_COL,
    KIND_SQMAT,
    KIND_MAT,
    KIND_INTEGRAL_CONSTANT,
};

// Filled by the unit's initializer.
constinit ParametricTypeClassTable g_vectorClassTable{};
constinit ParametricTypeClassTable g_integralConstantClassTable{};

// What an instance may take over from its tuple.
constexpr VALUEKIND VECTOR_INHERIT_BITS = VALUEKIND::TUPLE_INHERIT_MASK | VALUEKIND::ABSTRACT;
// Pins the combined bits, so that a change to either mask shows up when compiling and not as
// vectors that inherit something new.
static_assert(UInt64(VECTOR_INHERIT_BITS) == 0x20bf800000000);

const DataTypeImpl* PastConst(const DataTypeImpl* type)
{
    // Stops at a const type without an underlying type and returns that type, so the result is
    // null only for a null argument.
    while (type && type->HasKind(VALUEKIND::CONST_QUALIFIED) && type->_underlyingType)
        type = type->_underlyingType.GetPointer();
    return type;
}

// The first type with TUPLE or NAMED_TUPLE down the underlying types.
const DataTypeImpl* DefiningTuple(const DataTypeImpl* type)
{
    // A const vector is first stripped to the vector, whose underlying type is the named tuple
    // with its members. The result is null when the chain ends without a tuple, and the callers
    // check for that.
    type = PastConst(type);
    while (type && !type->HasKind(VALUEKIND::TUPLE_MASK))
        type = type->_underlyingType.GetPointer();
    return type;
}

// Null for anything that is not a vector, colour or matrix. Comparing the class record first makes
// the cast valid.
const VectorTypeImpl::ClassData* VectorDataOf(const ParametricType* object)
{
    if (!object || object->_class != &g_vectorClassTable._record)
        return nullptr;
    return &static_cast<const VectorObject*>(object)->_data;
}

Block<const Member> TypeArgumentsOf(const DataTypeImpl* type)
{
    const TypeArguments* arguments = type ? type->GetTypeArguments() : nullptr;
    return arguments ? arguments->GetMemberBlock() : Block<const Member>();
}

// An index past the end gives null and not an error, as does a null type, so calls can be nested:
// the component of a row that is no vector comes out null.
const DataTypeImpl* TypeArgumentOf(const DataTypeImpl* type, Int index)
{
    Block<const Member> members = TypeArgumentsOf(type);
    return index < members.GetCount() ? members[index].type.GetPointer() : nullptr;
}

// A floating-point component of 4 or 8 bytes, the sizes a one can be written in.
Bool IsUnitComponent(const DataTypeImpl* component)
{
    // Integers have a one too but fail this test, so integer matrices and colours keep zeros where
    // floating-point ones get ones.
    return component && component->HasKind(VALUEKIND::FLOATING_POINT) &&
           (component->_size == 4 || component->_size == 8);
}

// Copies the bytes instead of storing through a pointer, so the place needs no alignment. For
// another size nothing is written; callers ask IsUnitComponent first.
void WriteOne(void* at, Int size)
{
    if (size == 4)
    {
        const Float32 one = 1.0f;
        std::memcpy(at, &one, sizeof(one));
    }
    else if (size == 8)
    {
        const Float64 one = 1.0;
        std::memcpy(at, &one, sizeof(one));
    }
}

// One fill when the values lie next to each other (forwards or backwards), else one per value.
void ZeroValues(void* destination, Int stride, Int count, Int size)
{
    // Negative strides are allowed and run downwards from the first value. Three values of 12
    // bytes at stride -12 begin at -24 from the destination, and one fill of 36 bytes covers them.
    if (count <= 0 || size <= 0)
        return;
    auto* bytes = static_cast<unsigned char*>(destination);
    if (stride == size)
        std::memset(bytes, 0, size_t(count * size));
    else if (stride == -size)
        std::memset(bytes + (count - 1) * stride, 0, size_t(count * size));
    else
        for (Int i = 0; i < count; ++i)
            std::memset(bytes + i * stride, 0, size_t(size));
}

// The diagonal of a square matrix value: ones for the rows that exist and the components its row type has, and only
// for a row type made with a component count and a floating-point component of 4 or 8 bytes.
void WriteDiagonal(const DataTypeImpl* type, unsigned char* value)
{
    // The matrix's first type argument is its row type, and the component is the row's first
    // argument in turn. A row that is not itself made with a count gives no component or no
    // columns, and the value stays zero.
    const DataTypeImpl* row = TypeArgumentOf(type, 0);
    const DataTypeImpl* component = TypeArgumentOf(row, 0);
    const Int rows = NumberOf(type);
    const Int columns = NumberOf(row);
    if (!IsUnitComponent(component) || rows <= 0 || columns <= 0)
        return;
    const Int size = component->_size;
    for (Int i = 0; i < std::min(rows, columns); ++i)
    {
        // Moving one row down and one column right skips columns + 1 components. For a 3 by 3
        // matrix of Float32 the ones go to the offsets 0, 16 and 32 of its 36 bytes. Rows are
        // taken to lie next to each other without padding.
        const Int offset = i * (columns + 1) * size;
        // Keeps the write inside the value should the layout be smaller than rows and columns
        // suggest.
        if (offset + size <= type->_size)
            WriteOne(value + offset, size);
    }
}

// Values next to each other with ones among their zeros: the first few kilobytes are made, then copied on. The copies
// read from the first-level cache and write each value once, where zeroing all and then writing the ones touches
// every value twice.
constexpr Int PATTERN_BYTES = 4096;

Bool ConstructByCopies(const DataTypeImpl* type, void* destination, Int stride, Int count)
{
    // Applies to values packed without gaps and at most 1024 bytes large, so a chunk holds at
    // least four of them. False means that nothing was written and the caller has to construct the
    // values itself.
    const Int size = type->_size;
    if (stride != size || size <= 0 || size > PATTERN_BYTES / 4)
        return false;
    const Int chunk = PATTERN_BYTES / size;
    // Also ends the recursion: the call to Construct below asks for exactly chunk values, which
    // comes back here and is refused, so they are made one by one.
    if (count <= chunk)
        return false;
    VectorTypeImpl::Construct(type, destination, stride, chunk);
    auto* bytes = static_cast<unsigned char*>(destination);
    for (Int done = chunk; done < count;)
    {
        // For a 36-byte matrix a chunk is 4096 / 36 = 113 values. Of 200 matrices 113 are
        // constructed, and the other 87 come from a single copy of the first ones. The copies
        // always start at the first value.
        const Int n = std::min(chunk, count - done);
        std::memcpy(bytes + done * size, bytes, size_t(n * size));
        done += n;
    }
    return true;
}

} // namespace

void VectorTypeImpl::Construct(const DataTypeImpl* type, void* destination, Int stride, Int count)
{
    // The default value depends on the kind: identity for square matrices, zeros with a full last
    // component for colours of four, zeros for what is zero-initialized, and the tuple's own
    // construction for the rest. No error can be reported, so bad arguments end the call quietly.
    if (!type || !destination || count <= 0)
        return;
    const DataTypeImpl* own = PastConst(type);
    const ClassData* data = VectorDataOf(own->_parametricType);
    auto* bytes = static_cast<unsigned char*>(destination);
    // Without vector data the kind falls back to VECTOR, which leads to the general paths at the
    // end.
    const KIND kind = data ? data->_vectorKind : KIND::VECTOR;
    // The faster way is tried first for the two kinds whose defaults contain ones. With the
    // zero-initialized bit a single fill does the work, so the pattern would gain nothing.
    if ((kind == KIND::SQUARE_MATRIX || kind == KIND::COLOR) && !type->HasKind(VALUEKIND::ZERO_INITIALIZED) &&
        ConstructByCopies(type, destination, stride, count))
        return;
    // The zeros are written for the whole run first and the ones after them, since the fill would
    // wipe out a diagonal written earlier.
    if (kind == KIND::SQUARE_MATRIX)
    {
        ZeroValues(destination, stride, count, type->_size);
        for (Int i = 0; i < count; ++i)
            WriteDiagonal(own, bytes + i * stride);
        return;
    }
    if (kind == KIND::COLOR)
    {
        ZeroValues(destination, stride, count, type->_size);
        const DataTypeImpl* component = TypeArgumentOf(own, 0);
        // The fourth component is the alpha of a colour and starts at one. For four Float32
        // components, 16 bytes, it is written at offset 12. Colours with another number of
        // components stay zero.
        if (NumberOf(own) == 4 && IsUnitComponent(component))
            for (Int i = 0; i < count; ++i)
                WriteOne(bytes + i * stride + type->_size - component->_size, component->_size);
        return;
    }
    if (type->HasKind(VALUEKIND::ZERO_INITIALIZED))
    {
        ZeroValues(destination, stride, count, type->_size);
        return;
    }
    // The tuple constructs member by member, a matrix's square matrix through this operation.
    if (const DataTypeImpl* tuple = DefiningTuple(own))
        tuple->_construct(tuple, destination, stride, count);
}

Result<void*> VectorTypeImpl::NewInstance(const DataTypeImpl* type)
{
    SourceLocation location = Here(__LINE__);
    // The block is not zeroed because Construct writes the value. A stride of 0 is fine for the
    // single value made here.
    void* block = HookAlloc(std::max<Int>(type->_size, 1), false, &location);
    if (!block)
        return OutOfMemory(__LINE__);
    // An instance is a counted block with one reference, its maker's.
    SetReferenceCountWord(block, REFERENCE_ONE);
    Construct(type, block, 0, 1);
    return block;
}

Result<void> VectorTypeImpl::InitData(const DataTypeImpl* type, UInt64* payload)
{
    if (type->HasKind(VALUEKIND::ABSTRACT))
        return IllegalArgumentErrorWithMessage(
            Here(__LINE__),
            FormattedStringToString(FormatText("Can't create a Data object for abstract type @.", DataType(type))));
    // Small values live in the payload word itself. Larger ones get a block whose address is the
    // payload, so the payload must be read according to the type.
    if (type->IsInline())
    {
        Construct(type, payload, 0, 1);
        return OK;
    }
    SourceLocation location = Here(__LINE__);
    // Abstract types were refused above, so there is a real size to allocate.
    void* block = HookAlloc(type->_size, false, &location);
    if (!block)
        return OutOfMemory(__LINE__);
    *payload = UInt64(reinterpret_cast<UIntPtr>(block));
    Construct(type, block, 0, 1);
    return OK;
}

Result<void> VectorTypeImpl::CopyConstructData(const DataTypeImpl* type, UInt64* destination, const UInt64* source)
{
    if (type->IsInline())
    {
        // The copy assigns to an existing value, so the destination is constructed first even
        // though its default is overwritten at once.
        Construct(type, destination, 0, 1);
        return type->_copyFrom(type, destination, 0, source, 0, 1);
    }
    const void* from = reinterpret_cast<const void*>(UIntPtr(*source));
    // A payload without a block has nothing to copy and is reported before the destination is
    // touched.
    if (!from)
        return CreateNullptrError(Here(__LINE__));
    SourceLocation location = Here(__LINE__);
    void* block = HookAlloc(type->_size, false, &location);
    if (!block)
    {
        *destination = 0;
        return OutOfMemory(__LINE__);
    }
    *destination = UInt64(reinterpret_cast<UIntPtr>(block));
    Construct(type, block, 0, 1);
    Result<void> copied = type->_copyFrom(type, block, 0, from, 0, 1);
    // When the copy fails, the constructed value is taken down, its block freed and the payload
    // cleared, so the destination does not keep the address of a freed block.
    if (copied)
        return OK;
    type->_destruct(type, block, 0, 1);
    HookFree(block);
    *destination = 0;
    return copied;
}

namespace
{

// Appends count members of type argument 0 named by names below 4 and by their numbered ids from 4 on.
Result<void> AppendNamedMembers(MemberArray& members, Block<const Member> args, Int count,
                                const Char* const (&names)[4])
{
    if (args.IsEmpty() || !args[0].type)
        return IllegalArgumentCondition(Here(__LINE__), "args[0].type");
    if (!MemberArray::Grow(members, count, 2))
        return OutOfMemory(__LINE__);
    // For six components the names are x, y, z and w and then the numbered ids 4 and 5. All
    // members have the type of args[0], whatever the count is.
    for (Int i = 0; i < count; ++i)
    {
        InternedId name;
        Result<void> interned = i < 4 ? InternedId::InitFromCharPtr(name, names[i], true)
                                      : InternedId::Init(name, DataTypeLib::GetNumberedId(i));
        // The members added so far stay in the array; the caller owns it and drops it on error.
        if (!interned)
            return interned;
        if (!members.Append(Member{args[0].type, std::move(name)}))
            return OutOfMemory(__LINE__);
    }
    return OK;
}

constexpr const Char* VECTOR_NAMES[4] = {"x", "y", "z", "w"};
constexpr const Char* COLOR_NAMES[4] = {"r", "g", "b", "a"};
constexpr const Char* ROW_NAMES[4] = {"v1", "v2", "v3", "v4"};

} // namespace

Result<void> MakeVectorMembers(MemberArray& members, Block<const Member> args, Int count)
{
    return AppendNamedMembers(members, args, count, VECTOR_NAMES);
}

Result<void> MakeColorMembers(MemberArray& members, Block<const Member> args, Int count)
{
    return AppendNamedMembers(members, args, count, COLOR_NAMES);
}

// Here args[0] is the row type, so the members are whole rows and count is their number.
Result<void> MakeSquareMatrixMembers(MemberArray& members, Block<const Member> args, Int count)
{
    return AppendNamedMembers(members, args, count, ROW_NAMES);
}

// A matrix is a pair: an offset of the type args[0] and a square matrix of count rows of the type
// args[1]. This is the one vector kind that takes two type arguments.
Result<void> MakeMatrixMembers(MemberArray& members, Block<const Member> args, Int count)
{
    if (args.GetCount() < 2 || !args[0].type || !args[1].type)
        return IllegalArgumentCondition(Here(__LINE__), "args[0].type && args[1].type");
    const Int rows[1] = {count};
    // The square matrix is instantiated through its own object, so a matrix and a separate square
    // matrix with the same rows use the same type.
    Result<DataType> square =
        InstantiateParametricType(GetParametricType(g_sqmatParametricTypeDeclaration), args[1].type, {rows, 1});
    if (!square)
        return square.GetError();
    InternedId offsetName;
    InternedId squareName;
    Result<void> interned = InternedId::InitFromCharPtr(offsetName, "off", true);
    if (interned)
        interned = InternedId::InitFromCharPtr(squareName, "sqmat", true);
    if (!interned)
        return interned;
    // The conditions run from left to right and stop at the first failure, so a member is appended
    // only after the room was made.
    if (!MemberArray::Grow(members, 2, 2) || !members.Append(Member{args[0].type, std::move(offsetName)}) ||
        !members.Append(Member{std::move(square).GetValue(), std::move(squareName)}))
        return OutOfMemory(__LINE__);
    return OK;
}

namespace
{

// Makes the named tuple that describes the layout, takes size and alignment from it and then
// replaces the few operations in which a vector differs. The id has the count first: three
// components of a type "float" end in "vec<3,float>".
Result<void> InitVectorInstance(const ParametricTypeKey::ArgumentsKey& key, DataTypeImpl::Instantiated& record,
                                const ParametricType& object)
{
    const VectorTypeImpl::ClassData& data = static_cast<const VectorObject&>(object)._data;
    const Int count = key.integers[0];
    Char number[24];
    std::snprintf(number, sizeof(number), "%lld", static_cast<long long>(count));
    IdTextBuilder text;
    text.Append(object._id).Append("<").Append(number);
    for (const Member& member : key.members)
        text.Append(",").Append(member.type.GetPointer());
    Result<Id> id = text.Append(">").Finish(__LINE__);
    if (!id)
        return id.GetError();
    // The error of a missing tuple type is made only then: made up front, its allocation would be one that a
    // successful instantiation depends on.
    Result<DataType> tuple = [&]() -> Result<DataType>
    {
        // The members go when the tuple holds its own.
        MemberArray members;
        Result<void> made = data._makeMembers(members, key.members, count);
        if (!made)
            return made.GetError();
        const ParametricType* tupleObject = GetParametricType(g_tupleParametricTypeDeclaration);
        if (!tupleObject)
            return CreateNullptrError(Here(__LINE__));
        return tupleObject->Instantiate(std::as_const(members).GetBlock());
    }();
    if (!tuple)
    {
        // The record has not taken the id over yet, so its text would leak without this.
        Id::ReleaseText(id.GetValue());
        return tuple.GetError();
    }
    const DataTypeImpl& underlying = *tuple.GetValue();
    const VALUEKIND t = underlying._valueKind;
    // Of the tuple's bits only those pass that the object's mask and the inheritable set both
    // allow; the object's own bits are added. The tuple bits themselves stay behind, as the
    // instance is a struct standing on a tuple.
    VALUEKIND kind = data._baseKind | (data._inheritMask & t & VECTOR_INHERIT_BITS);
    // A colour of four components starts with an alpha of one. Keeping the bit would let other
    // code fill such values with zeros and skip Construct.
    if (data._vectorKind == VectorTypeImpl::KIND::COLOR && count >= 4)
        kind = kind & ~VALUEKIND::ZERO_INITIALIZED;
    if (underlying._size <= 8)
        kind = kind | VALUEKIND::INT_SIZE_OR_LESS;
    kind = kind | (t & VALUEKIND::CONTAINS_MASK);
    record._id = id.GetValue();
    record._size = underlying._size;
    record._alignment = underlying._alignment;
    record._valueKind = kind;
    record._flags = 0;
    record._underlyingType = std::move(tuple).GetValue();
    record._parametricType = &object;
    // The general tuple operations go in first and need the underlying type set above. The four
    // slots after them are replaced, so the order must not be turned round.
    SetTupleOperations(record);
    record._construct = &VectorTypeImpl::Construct;
    record._newInstance = &VectorTypeImpl::NewInstance;
    record._initData = &VectorTypeImpl::InitData;
    record._copyConstructData = &VectorTypeImpl::CopyConstructData;
    return AttachInstanceTypeArguments(key.members, key.integers, record);
}

} // namespace

Result<DataType> VectorTypeImpl::Instantiate(const ParametricType& object, Block<const Member> args,
                                             Block<const Int> iargs)
{
    const ClassData& data = static_cast<const VectorObject&>(object)._data;
    // One type for vectors, colours and square matrices, two for matrices, as set in
    // CreateVectorType.
    if (args.GetCount() != data._typeCount)
        return IllegalArgumentCondition(Here(__LINE__), "args.GetCount() == _typeCount");
    if (iargs.GetCount() != 1)
        return IllegalArgumentCondition(Here(__LINE__), "iargs.GetCount() == 1");
    if (iargs[0] <= 0)
        return IllegalArgumentCondition(Here(__LINE__), "iargs[0] > 0");
    // Members past the last numbered id could not be named.
    if (iargs[0] > MAX_COMPONENTS)
        return IllegalArgumentCondition(Here(__LINE__), "iargs[0] <= 10000");
    for (const Member& member : args)
    {
        if (!member.type)
            return IllegalArgumentCondition(Here(__LINE__), "m.type");
    }
    const ParametricTypeKey::ArgumentsKey key{args, iargs};
    Bool inserted;
    return HandleOf(ParametricTypeSet::FindOrCreate(Writable<VectorObject>(object), key,
                                                    ParametricTypeKey::Default::GetHashCode(key), inserted,
                                                    &InitVectorInstance));
}

Bool VectorTypeImpl::IsBaseOfOrSameInstance(const ParametricType&, const DataTypeImpl* a, const DataTypeImpl* b, Int)
{
    // Two vectors relate when the same object made them, their counts are equal and their type
    // arguments relate pairwise. Three components never stand for four; that takes a conversion.
    if (!a || !b || a->_parametricType != b->_parametricType || NumberOf(a) != NumberOf(b))
        return false;
    Block<const Member> left = TypeArgumentsOf(a);
    Block<const Member> right = TypeArgumentsOf(b);
    for (Int i = 0; i < std::min(left.GetCount(), right.GetCount()); ++i)
    {
        if (!DataType::IsBaseOfOrSame(left[i].type, right[i].type, 0))
            return false;
    }
    return true;
}

namespace
{

Result<void> UnsupportedConversion(const ParametricType& object, const ConstDataPtr& source, Int line)
{
    Error error;
    CreateUnsupportedArgumentError(error, Here(line),
                                   FormattedStringToString(FormatText("Parametric type @ doesn't support conversion "
                                                                      "from @.",
                                                                      object._id, DataType(source._type))));
    return error;
}

// Any size other than 4 is read as 8 bytes, so the caller has to make sure that it is one of the
// two.
Float64 ReadFloat(const void* at, Int size)
{
    if (size == 4)
    {
        Float32 value;
        std::memcpy(&value, at, sizeof(value));
        return value;
    }
    Float64 value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

// For a 4-byte value the factor is narrowed before the multiplication, so the arithmetic is done
// in single precision. The size has to be 4 or 8, which ConvertMembers has checked.
void MultiplyFloat(void* at, Int size, Float64 factor)
{
    if (size == 4)
    {
        Float32 value;
        std::memcpy(&value, at, sizeof(value));
        value *= Float32(factor);
        std::memcpy(at, &value, sizeof(value));
    }
    else
    {
        Float64 value;
        std::memcpy(&value, at, sizeof(value));
        value *= factor;
        std::memcpy(at, &value, sizeof(value));
    }
}

// A vector into a vector of the same parametric type, member by member.
Result<void> ConvertMembers(const ParametricType& object, const VectorTypeImpl::ClassData& data,
                            const DataPtr& destination, const ConstDataPtr& source, UInt32 flags)
{
    // Both sides are read through their tuples, so the offsets are those of the real layouts and
    // the component types may differ. Members are matched by position and not by name.
    const DataTypeImpl* target = DefiningTuple(destination._type.GetPointer());
    const DataTypeImpl* from = DefiningTuple(source._type);
    Block<const Member> targetMembers = TypeArgumentsOf(target);
    Block<const Member> sourceMembers = TypeArgumentsOf(from);
    if (!target || !from || targetMembers.IsEmpty())
        return UnsupportedConversion(object, source, __LINE__);
    Block<const Int> targetOffsets = GetTupleMemberOffsets(*target);
    Block<const Int> sourceOffsets = GetTupleMemberOffsets(*from);
    auto* out = static_cast<unsigned char*>(destination._value);
    auto* in = static_cast<const unsigned char*>(source._value);
    const Bool colour = data._vectorKind == VectorTypeImpl::KIND::COLOR;
    // Turning four colour components into three loses the alpha, so the three are multiplied by
    // it. (0.5, 0.5, 1) with an alpha of 0.5 becomes (0.25, 0.25, 0.5).
    const Bool reduction = colour && targetMembers.GetCount() == 3 && sourceMembers.GetCount() == 4;
    if (reduction)
    {
        // Only floats multiply: a component the factor cannot be written in, or bits that are no float, are refused
        // (before anything is written) rather than left unmultiplied or scrambled.
        const DataTypeImpl* alpha = sourceMembers[3].type.GetPointer();
        // An alpha of another width multiplies nothing.
        const Bool multiplies = alpha->_size == 4 || alpha->_size == 8;
        Bool writable = !multiplies || IsUnitComponent(alpha);
        for (Int i = 0; i < 3; ++i)
            writable = writable && (!multiplies || IsUnitComponent(targetMembers[i].type.GetPointer()));
        if (!writable)
            return UnsupportedConversion(object, source, __LINE__);
    }
    // With more members in the source, the surplus is left out; with more in the target, the rest
    // is filled in below. Converting three into two thus drops the last one.
    const Int common = std::min(targetMembers.GetCount(), sourceMembers.GetCount());
    for (Int i = 0; i < common; ++i)
    {
        Result<void> converted =
            DataTypeImpl::Convert(targetMembers[i].type, out + targetOffsets[i],
                                  ConstDataPtr{sourceMembers[i].type.GetPointer(), in + sourceOffsets[i]}, flags);
        // A member that fails ends the conversion, and the members before it keep their new
        // values.
        if (!converted)
            return converted;
    }
    const DataTypeImpl* first = targetMembers[0].type.GetPointer();
    // Members without a source become zero in a vector and one in a floating-point colour, so a
    // colour of three turned into one of four gets an alpha of one.
    for (Int i = common; i < targetMembers.GetCount(); ++i)
    {
        if (colour && IsUnitComponent(first))
            WriteOne(out + targetOffsets[i], first->_size);
        else
            std::memset(out + targetOffsets[i], 0, size_t(first->_size));
    }
    if (reduction)
    {
        const DataTypeImpl* alpha = sourceMembers[3].type.GetPointer();
        if (alpha->_size != 4 && alpha->_size != 8)
            return OK;
        // The alpha is read from the source and applied after the conversion, when the target
        // members already hold values of their own type.
        const Float64 factor = ReadFloat(in + sourceOffsets[3], alpha->_size);
        for (Int i = 0; i < 3; ++i)
            MultiplyFloat(out + targetOffsets[i], targetMembers[i].type->_size, factor);
    }
    return OK;
}

// Any value into component 0 of a vector or colour, then copied into the others.
Result<void> FillComponents(const VectorTypeImpl::ClassData& data, const DataPtr& destination,
                            const ConstDataPtr& source, UInt32 flags)
{
    // A number 0.5 gives (0.5, 0.5, 0.5) for a vector of three and (0.5, 0.5, 0.5, 1) for a colour
    // of four. The source is converted once, and the other components are copies of the first, so
    // they are identical.
    const DataTypeImpl* type = PastConst(destination._type.GetPointer());
    const DataTypeImpl* component = TypeArgumentOf(type, 0);
    const Int count = NumberOf(type);
    auto* out = static_cast<unsigned char*>(destination._value);
    Result<void> converted = DataTypeImpl::Convert(DataType(component), out, source, flags);
    if (!converted)
        return converted;
    for (Int i = 1; i < count; ++i)
    {
        // Takes the components as lying next to each other, each at its index times the
        // component's size.
        Result<void> copied = component->_copyFrom(component, out + i * component->_size, 0, out, 0, 1);
        if (!copied)
            return copied;
    }
    if (data._vectorKind == VectorTypeImpl::KIND::COLOR && count == 4 && IsUnitComponent(component))
        WriteOne(out + 3 * component->_size, component->_size);
    return OK;
}

} // namespace

Result<void> VectorTypeImpl::ConvertFrom(const ParametricType& object, const DataPtr& destination,
                                         const ConstDataPtr& source, UInt32 flags)
{
    // Chooses the way by where the source comes from: the same parametric type goes member by
    // member, any other source fills a vector or colour, and a matrix also takes a vector as its
    // offset. What is left is refused.
    const ClassData& data = static_cast<const VectorObject&>(object)._data;
    const DataTypeImpl* from = PastConst(source._type);
    const ParametricType* parametric = from ? from->_parametricType : nullptr;
    if (parametric == &object)
        return ConvertMembers(object, data, destination, source, flags);
    if (data._vectorKind == KIND::VECTOR || data._vectorKind == KIND::COLOR)
        return FillComponents(data, destination, source, flags);
    const ParametricType* vec = GetParametricType(g_vecParametricTypeDeclaration);
    // Reached only for the two matrix kinds. The vector becomes the offset, and the square part
    // goes back to its default, which gives a pure translation.
    if (data._vectorKind == KIND::MATRIX && parametric && parametric == vec)
    {
        const DataTypeImpl* target = DefiningTuple(destination._type.GetPointer());
        Block<const Member> members = TypeArgumentsOf(target);
        if (members.GetCount() != 2)
            return UnsupportedConversion(object, source, __LINE__);
        const DataTypeImpl* offset = members[0].type.GetPointer();
        const DataTypeImpl* square = members[1].type.GetPointer();
        // Only an offset that a vector type made can take the vector.
        if (!offset->_parametricType || !VectorDataOf(offset->_parametricType))
            return UnsupportedConversion(object, source, __LINE__);
        auto* out = static_cast<unsigned char*>(destination._value);
        Block<const Int> offsets = GetTupleMemberOffsets(*target);
        // The destination holds a live value, so the old square matrix is destructed before a new
        // default is constructed in its place. This happens before the offset is converted, so a
        // conversion that fails there leaves the square matrix reset.
        square->_destruct(square, out + offsets[1], 0, 1);
        square->_construct(square, out + offsets[1], 0, 1);
        // Handed to the offset type's own object, which may have another number of components or
        // another component type than the source.
        return offset->_parametricType->GetInterface().convertFrom(
            *offset->_parametricType, DataPtr{DataType(offset), out + offsets[0]}, source, flags);
    }
    return UnsupportedConversion(object, source, __LINE__);
}

namespace
{

ParsedDataType CommaMissing(const ParametricType& object, const Char* text, Int line)
{
    String message = FormattedStringToString(
        FormatText("Invalid arguments @ for parametric type @, comma mising.", text, object._id));
    return ParsedDataType{IllegalArgumentErrorWithMessage(Here(line), message), DataType(), nullptr};
}

} // namespace

ParsedDataType VectorTypeImpl::ParseArguments(const ParametricType& object, const Char* text, Int)
{
    // The count comes first and then as many types as the object takes: "3,float>" for a vector,
    // with a second type behind another comma for a matrix. The end is left behind the last type.
    const ClassData& data = static_cast<const VectorObject&>(object)._data;
    ParsedInt count = DataTypeLib::ParseInt(text);
    if (count.error)
        return ParsedDataType{std::move(count.error), DataType(), nullptr};
    const Char* at = count.end;
    MemberArray members;
    // Starts without an error. Each failure puts its error here and leaves the loop, so the test
    // after it decides whether anything is instantiated.
    ParsedDataType result;
    while (members.GetCount() < data._typeCount)
    {
        if (!at || *at != ',')
        {
            result = CommaMissing(object, text, __LINE__);
            break;
        }
        ParsedDataType parsed = DataTypeLib::ParseDataType(at + 1);
        if (parsed.error)
        {
            result = std::move(parsed);
            break;
        }
        at = parsed.end;
        if (!members.Append(Member{std::move(parsed.type), InternedId()}))
        {
            result = ParsedDataType{OutOfMemory(__LINE__), DataType(), nullptr};
            break;
        }
    }
    if (!result.error)
    {
        const Int integers[1] = {Int(count.value)};
        Result<DataType> instance = object.Instantiate(std::as_const(members).GetBlock(), {integers, 1});
        result = instance ? ParsedDataType{Error(), std::move(instance).GetValue(), at}
                          : ParsedDataType{instance.GetError(), DataType(), nullptr};
    }
    return result;
}

namespace
{

// The value of an integral constant is one byte that carries nothing: copies move plain bytes when they can.
void CopyConstantBytes(const DataTypeImpl*, void* destination, Int destinationStride, void* source, Int sourceStride,
                       Int count)
{
    // Only runs without gaps are copied. With other strides nothing is written, which loses
    // nothing because the bytes carry no information.
    if (destinationStride == 1 && sourceStride == 1 && count > 0 && destination && source)
        std::memcpy(destination, source, size_t(count));
}

// Unlike the construction by move, source and destination may overlap here, hence memmove, and
// moving a run onto itself is skipped.
void MoveConstantBytes(const DataTypeImpl*, void* destination, Int destinationStride, void* source, Int sourceStride,
                       Int count)
{
    if (destinationStride == 1 && sourceStride == 1 && count > 0 && destination && source && destination != source)
        std::memmove(destination, source, size_t(count));
}

// The const is cast away just to fit the shared signature; the source is only read.
Result<void> CopyConstantFrom(const DataTypeImpl* type, void* destination, Int destinationStride, const void* source,
                              Int sourceStride, Int count)
{
    CopyConstantBytes(type, destination, destinationStride, const_cast<void*>(source), sourceStride, count);
    return OK;
}

// Writes the address, as there is no value to show: the constant itself is part of the type and
// its id.
String ConstantToString(const DataTypeImpl*, const void* value, const FormatStatement*)
{
    return PointerToString(value);
}

Result<void*> NewConstantInstance(const DataTypeImpl*)
{
    SourceLocation location = Here(__LINE__);
    void* block = HookAlloc(1, false, &location);
    if (!block)
        return OutOfMemory(__LINE__);
    // A counted block like every instance, which the release frees at the last reference (with nothing to destruct).
    SetReferenceCountWord(block, REFERENCE_ONE);
    return block;
}

// The payload word is the storage itself, so the address of the value is that of the payload.
void* PayloadAddress(const DataTypeImpl*, const UInt64* payload)
{
    return const_cast<UInt64*>(payload);
}

Bool ConstantDataIsEqual(const DataTypeImpl* type, const UInt64* a, const UInt64* b, EQUALITY equality)
{
    return UndefinedHandleIsEqual(type, a, b, equality);
}

// The id is the type followed by the number in brackets, "int<5>" for the constant 5, without the
// parametric type's own id in it. The number lives in the type arguments and not in the values,
// which are single bytes.
Result<void> InitIntegralConstant(const ParametricTypeKey::ArgumentsKey& key, DataTypeImpl::Instantiated& record,
                                  const ParametricType& object)
{
    Char number[24];
    std::snprintf(number, sizeof(number), "<%lld>", static_cast<long long>(key.integers[0]));
    Result<Id> id = IdTextBuilder().Append(key.members[0].type.GetPointer()).Append(number).Finish(__LINE__);
    if (!id)
        return id.GetError();
    record._id = id.GetValue();
    record._size = 1;
    record._alignment = 1;
    record._valueKind = VALUEKIND::INT_SIZE_OR_LESS;
    record._flags = 0;
    record._parametricType = &object;
    record._defaultValue = GetStaticZeroBlock();
    // The default set goes in first and the entries below replace parts of it. The same holds for
    // the Data slots, where SetDataOperations comes before the two that differ.
    DataTypeImpl::SetDefaultOperations(record);
    record._construct = &NoOperations::Range;
    record._destruct = &NoOperations::Range;
    record._moveConstruct = &CopyConstantBytes;
    record._moveFrom = &MoveConstantBytes;
    record._copyFrom = &CopyConstantFrom;
    record._toString = &ConstantToString;
    record._isEqual = &UndefinedHandleIsEqual;
    record._compare = &UndefinedHandleCompare;
    record._getHashCode = &UndefinedHandleHashCode;
    record._getUniqueHashCode = &UndefinedHandleUniqueHashCode;
    record._describeIO = &UndefinedHandleDescribeIO;
    record._newInstance = &NewConstantInstance;
    NoOperations::SetDataOperations(record);
    record._getDataPtr = &PayloadAddress;
    record._isEqualData = &ConstantDataIsEqual;
    return AttachInstanceTypeArguments(key.members, key.integers, record);
}

} // namespace

Result<DataType> IntegralConstantImpl::Instantiate(const ParametricType& object, Block<const Member> args,
                                                   Block<const Int> iargs)
{
    if (args.GetCount() != 1 || iargs.GetCount() != 1 || !args[0].type)
        return IllegalArgumentCondition(Here(__LINE__),
                                        "args.GetCount() == 1 && iargs.GetCount() == 1 && args[0].type");
    const ParametricTypeKey::ArgumentsKey key{args, iargs};
    Bool inserted;
    return HandleOf(ParametricTypeSet::FindOrCreate(Writable<ArgumentsKeyedObject>(object), key,
                                                    ParametricTypeKey::Default::GetHashCode(key), inserted,
                                                    &InitIntegralConstant));
}

ParsedDataType IntegralConstantImpl::ParseArguments(const ParametricType& object, const Char* text, Int)
{
    // Here the type comes first and the number second, "int,5>", the other way round than for
    // vectors.
    ParsedDataType parsed = DataTypeLib::ParseDataType(text);
    if (parsed.error)
        return parsed;
    if (!parsed.end || *parsed.end != ',')
        return CommaMissing(object, text, __LINE__);
    ParsedInt constant = DataTypeLib::ParseInt(parsed.end + 1);
    if (constant.error)
        return ParsedDataType{std::move(constant.error), DataType(), nullptr};
    // The type moves out of parsed, but the position behind the comma was used before that, and
    // the end returned is the number's.
    const Member argument{std::move(parsed.type), InternedId()};
    const Int integers[1] = {Int(constant.value)};
    Result<DataType> instance = object.Instantiate({&argument, 1}, {integers, 1});
    if (!instance)
        return ParsedDataType{instance.GetError(), DataType(), nullptr};
    return ParsedDataType{Error(), std::move(instance).GetValue(), constant.end};
}

namespace
{

template <Int KIND> Result<ParametricType*> CreateVectorType(const SourceLocation& location, const Id& registrationId)
{
    constexpr VALUEKIND ALL = VALUEKIND(~UInt64(0));
    using K = VectorTypeImpl::KIND;
    // The five fields are the number of type arguments, the function that makes the members, the
    // kind, the bits each instance gets and the mask of bits it may inherit.
    VectorTypeImpl::ClassData data{};
    if constexpr (KIND == KIND_VEC)
        data = {1, &MakeVectorMembers, K::VECTOR, VALUEKIND::STRUCT, ALL};
    else if constexpr (KIND == KIND_COL)
        data = {1, &MakeColorMembers, K::COLOR, VALUEKIND::STRUCT, ALL};
    else if constexpr (KIND == KIND_SQMAT)
        data = {1, &MakeSquareMatrixMembers, K::SQUARE_MATRIX, VALUEKIND::STRUCT, ALL & ~VALUEKIND::ZERO_INITIALIZED};
    else
        data = {2, &MakeMatrixMembers, K::MATRIX, VALUEKIND::STRUCT, ALL};
    return CreateParametricType<KIND, VectorObject, g_vectorClassTable>(location, registrationId, data, VECTOR_ROOM);
}

Result<ParametricType*> CreateIntegralConstantType(const SourceLocation& location, const Id& registrationId)
{
    return CreateParametricType<KIND_INTEGRAL_CONSTANT, ArgumentsKeyedObject, g_integralConstantClassTable>(
        location, registrationId, UnitType{}, INTEGRAL_CONSTANT_ROOM);
}

// The class records first, then the seven slots.
void FillVectorClassTables()
{
    // The four vector kinds share one table, because they differ in the object's data alone;
    // integral constants have a table of their own.
    FillClassRecord<VectorTypeImpl>(g_vectorClassTable._record, &FreeObject<VectorObject>);
    g_vectorClassTable._slots = ParametricTypeInterface{
        &GetParametricTypeId,         &VectorTypeImpl::Instantiate,    &VectorTypeImpl::IsBaseOfOrSameInstance,
        &VectorTypeImpl::ConvertFrom, &VectorTypeImpl::ParseArguments, &DefaultInitInstance,
        &DefaultGetInstanceData};
    FillClassRecord<IntegralConstantImpl>(g_integralConstantClassTable._record, &FreeObject<ArgumentsKeyedObject>);
    g_integralConstantClassTable._slots =
        ParametricTypeInterface{&GetParametricTypeId,   &IntegralConstantImpl::Instantiate,    &IsSameInstance,
                                &DefaultConvertFrom,    &IntegralConstantImpl::ParseArguments, &DefaultInitInstance,
                                &DefaultGetInstanceData};
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// SIMD types
// ---------------------------------------------------------------------------------------------------------

namespace
{

constexpr Int SIMD_ROOM = 1000;
constexpr Int KIND_SIMD = KIND_INTEGRAL_CONSTANT + 1;
// The bits promise that zeroed bytes are a valid value and that values may be copied and dropped
// without calls. SimdImpl::Instantiate demands the last two of the element in return.
constexpr VALUEKIND SIMD_KIND = VALUEKIND::SIMD | VALUEKIND::ZERO_INITIALIZED | VALUEKIND::TRIVIALLY_CONSTRUCTIBLE |
                                VALUEKIND::TRIVIALLY_DESTRUCTIBLE | VALUEKIND::TRIVIALLY_COPYABLE;
static_assert(UInt64(SIMD_KIND) == 0xe800800000);
// Values the layout figures of one block must stay within.
constexpr UInt64 SIMD_BLOCK_LIMIT = 0x7fffffff;
constexpr Int SIMD_ALLOCATED_ALIGNMENT = 16;

constinit ParametricTypeClassTable g_simdClassTable{};

Bool IsPowerOfTwoSize(UInt64 value)
{
    return value != 0 && (value & (value - 1)) == 0;
}

Int Log2(UInt64 value)
{
    // Exact for powers of two only: 8 gives 3. Instantiate has checked the two figures it is used
    // for.
    return Int(std::countr_zero(value));
}

const SimdElementTypeImpl& SimdOf(const DataTypeImpl* type)
{
    return *static_cast<const SimdElementTypeImpl*>(type);
}

// The next value of a run: s further, and past the other rows of the block when that starts a row.
unsigned char* NextSimdValue(const SimdElementTypeImpl& simd, unsigned char* at)
{
    // Values of a block lie in rows, one row per component. For 4-byte elements, 4 lanes and 3
    // components a row is 16 bytes and a block 48. From the value at offset 12 the step leads to
    // 16, the start of a row, and the skip of 32 goes on to 48, the next block.
    at += simd._elementSize;
    // The address itself tells where a row starts, so a run has to lie in memory aligned to the
    // row size, which is the alignment the record declares.
    if ((reinterpret_cast<UIntPtr>(at) & UIntPtr(simd._rowMask)) == 0)
        at += simd._blockSkip;
    return at;
}

// One value, component by component (components lie one row apart).
void ConstructSimdValue(const SimdElementTypeImpl& simd, unsigned char* at)
{
    const Int row = simd._elementSize * simd._lanes;
    for (Int j = 0; j < simd._components; ++j)
        simd._element->_construct(simd._element, at + j * row, 0, 1);
}

// A SIMD value lies in a run: its components are one row apart, further than its size reaches. A block or payload of
// the size alone would be written past, so the Data and instance slots refuse to hold one.
Result<void*> NewSimdInstance(const DataTypeImpl*)
{
    return CreateFunctionNotImplementedError(Here(__LINE__));
}

Result<void> InitSimdData(const DataTypeImpl*, UInt64*)
{
    return CreateFunctionNotImplementedError(Here(__LINE__));
}

Result<void> CopySimdData(const DataTypeImpl*, UInt64*, const UInt64*)
{
    return CreateFunctionNotImplementedError(Here(__LINE__));
}

// Computes the layout once, so that the operations need only masks and sums. For a 4-byte element,
// 4 lanes and 3 components the row mask is 15, the lane mask 3, both shifts 2, the block skip 32,
// the size 12 and the alignment 16.
Result<void> InitSimdInstance(const ParametricTypeKey::ArgumentsKey& key, SimdElementTypeImpl& record,
                              const ParametricType& object)
{
    const DataTypeImpl* element = key.members[0].type.GetPointer();
    const Int64 s = element->_size;
    const Int64 lanes = key.integers[0];
    const Int64 components = key.integers[1];
    record._element = element;
    record._components = components;
    record._lanes = lanes;
    record._rowMask = s * lanes - 1;
    record._laneMask = lanes - 1;
    record._elementShift = Log2(UInt64(s));
    record._elementSize = s;
    record._blockSkip = (components - 1) * s * lanes;
    // The short copies keep the low 8 and 16 bits. They equal the full figures while a row has at
    // most 256 bytes and the skip stays below 65536; the operations in this unit use the full
    // ones.
    record._rowMaskShort = UChar(record._rowMask);
    record._laneShift = UChar(Log2(UInt64(lanes)));
    record._blockSkipShort = UInt16(record._blockSkip);
    Char text[48];
    // The lanes come first and the components second, as in the integer arguments: "int*4*3".
    std::snprintf(text, sizeof(text), "*%lld*%lld", static_cast<long long>(lanes), static_cast<long long>(components));
    Result<Id> id = IdTextBuilder().Append(element).Append(text).Finish(__LINE__);
    if (!id)
        return id.GetError();
    record._id = id.GetValue();
    // The size is what one value contributes, 12 bytes in the example, although its components lie
    // spread over the block.
    record._size = components * s;
    record._alignment = s * lanes;
    VALUEKIND kind = SIMD_KIND | (element->_valueKind & VALUEKIND::CONTAINS_MASK);
    record._valueKind = record._size <= 8 ? kind | VALUEKIND::INT_SIZE_OR_LESS : kind;
    record._flags = 0;
    record._elementType = DataType(element);
    record._parametricType = &object;
    // A lone value's last component starts C - 1 rows in: past the zero block the default is a zeroed block of its
    // own, which the record frees with its default.
    const Int64 reach = (components - 1) * s * lanes + s;
    if (reach <= ZERO_BLOCK_SIZE)
        record._defaultValue = GetStaticZeroBlock();
    else
    {
        const SourceLocation location = Here(__LINE__);
        void* zeroes = HookAlloc(reach, true, &location);
        if (!zeroes)
            return CreateOutOfMemoryError(location);
        record._defaultValue = zeroes;
        // Set only when the block was allocated for this record. The shared zero block must not be
        // freed with it.
        record._flags = DataTypeImpl::FLAG_OWNS_DEFAULT_VALUE;
    }
    DataTypeImpl::SetDefaultOperations(record);
    record._construct = &SimdImpl::Construct;
    // Nothing has to be destructed, and the Data slots below that move or destruct do nothing
    // either, as no payload is ever filled with such a value.
    record._destruct = &NoOperations::Range;
    record._moveConstruct = &SimdImpl::MoveConstruct;
    record._moveFrom = &SimdImpl::MoveConstruct;
    record._copyFrom = &SimdImpl::CopyFrom;
    record._toString = &SimdImpl::ToString;
    record._newInstance = &NewSimdInstance;
    record._initData = &InitSimdData;
    record._destructData = &NoOperations::DestructData;
    record._copyFromData = &CopySimdData;
    record._copyConstructData = &CopySimdData;
    record._moveFromData = &NoOperations::MoveData;
    record._moveConstructData = &NoOperations::MoveData;
    return AttachInstanceTypeArguments(key.members, key.integers, record);
}

} // namespace

Result<DataType> SimdImpl::Instantiate(const ParametricType& object, Block<const Member> args, Block<const Int> iargs)
{
    // A size that is a power of two is needed because rows are found by masking addresses. Zero
    // fails the test too, which keeps abstract types out.
    if (args.GetCount() != 1 || !args[0].type || !IsPowerOfTwoSize(UInt64(args[0].type->_size)))
        return IllegalArgumentCondition(Here(__LINE__),
                                        "args.GetCount() == 1 && IsPowerOfTwo(UInt(args[0].type.GetSize()))");
    // Values are neither destructed nor copied by their element's operations as a whole: the element must not care.
    if (!args[0].type->HasKind(VALUEKIND::TRIVIALLY_COPYABLE) ||
        !args[0].type->HasKind(VALUEKIND::TRIVIALLY_DESTRUCTIBLE))
        return IllegalArgumentCondition(Here(__LINE__), "args[0].type is trivially copyable and destructible");
    if (iargs.GetCount() != 2 || !IsPowerOfTwoSize(UInt64(iargs[0])))
        return IllegalArgumentCondition(Here(__LINE__), "iargs.GetCount() == 2 && IsPowerOfTwo(UInt(iargs[0]))");
    if (iargs[1] <= 0)
        return IllegalArgumentCondition(Here(__LINE__), "iargs[1] > 0");
    UInt64 block = 0;
    // Multiplies with overflow checks, so huge arguments cannot wrap round to a small block. The
    // figures computed later in InitSimdInstance stay within 31 bits and need no checks of their
    // own.
    if (__builtin_mul_overflow(UInt64(iargs[0]), UInt64(iargs[1]), &block) ||
        __builtin_mul_overflow(block, UInt64(args[0].type->_size), &block) || block > SIMD_BLOCK_LIMIT)
        return IllegalArgumentCondition(Here(__LINE__), "iargs[0] * iargs[1] * size <= 0x7fffffff");
    // A default past the zero block comes from the allocator, which aligns to 16 bytes.
    const UInt64 reach =
        (UInt64(iargs[1]) - 1) * UInt64(iargs[0]) * UInt64(args[0].type->_size) + UInt64(args[0].type->_size);
    // The alignment matters only when the default needs a block of its own; a smaller one comes
    // from the shared zero block.
    if (reach > UInt64(ZERO_BLOCK_SIZE) && args[0].type->_alignment > SIMD_ALLOCATED_ALIGNMENT)
        return IllegalArgumentCondition(Here(__LINE__),
                                        "args[0].type.GetAlignment() <= 16 || (iargs[1] - 1) * iargs[0] * size + size "
                                        "<= 4096");
    const ParametricTypeKey::ArgumentsKey key{args, iargs};
    Bool inserted;
    Result<SimdElementTypeImpl*> found = ParametricTypeSet::FindOrCreate(
        Writable<SimdObject>(object), key, ParametricTypeKey::Default::GetHashCode(key), inserted, &InitSimdInstance);
    if (!found)
        return found.GetError();
    return DataType(found.GetValue());
}

void SimdImpl::Construct(const DataTypeImpl* type, void* destination, Int, Int count)
{
    // The stride is not used, since the layout of a run follows from the type and the addresses.
    if (!destination || count <= 0)
        return;
    const SimdElementTypeImpl& simd = SimdOf(type);
    auto* at = static_cast<unsigned char*>(destination);
    // A run that starts inside a block: value by value up to the next block.
    if ((reinterpret_cast<UIntPtr>(at) & UIntPtr(simd._rowMask)) != 0)
    {
        // Seven values with 4 lanes that start at lane 2: the loop makes two and the skip leads to
        // the next block. Of the remaining five, one whole block of four is zeroed at once, and
        // the last value is made singly.
        while (count > 0 && (reinterpret_cast<UIntPtr>(at) & UIntPtr(simd._rowMask)) != 0)
        {
            ConstructSimdValue(simd, at);
            at += simd._elementSize;
            --count;
        }
        at += simd._blockSkip;
    }
    // The number of lanes is a power of two, so clearing the low bits leaves the values that fill
    // whole blocks. A whole block has no gaps, so one fill covers all its rows.
    const Int whole = count & ~Int(simd._laneMask);
    std::memset(at, 0, size_t(whole * simd._components * simd._elementSize));
    at += whole * simd._components * simd._elementSize;
    for (Int i = 0; i < (count & Int(simd._laneMask)); ++i)
    {
        ConstructSimdValue(simd, at);
        at += simd._elementSize;
    }
}

namespace
{

// The copies of count values: a source stride of 0 copies the one source value into every destination value (as
// every other type fills from one value), any other walks the source's layout as the destination's. The first failed
// component copy ends the run.
Result<void> CopySimdValues(const DataTypeImpl* type, void* destination, const void* source, Int sourceStride,
                            Int count)
{
    const SimdElementTypeImpl& simd = SimdOf(type);
    if (count <= 0 || simd._components == 0 || !destination || !source)
        return OK;
    const DataTypeImpl* element = simd._element;
    const Int row = simd._elementSize * simd._lanes;
    auto* to = static_cast<unsigned char*>(destination);
    auto* from = static_cast<unsigned char*>(const_cast<void*>(source));
    for (Int i = 0; i < count; ++i)
    {
        // The components of one value lie a row apart in source and destination alike, so they are
        // copied one at a time through the element's own operation.
        for (Int j = 0; j < simd._components; ++j)
        {
            Result<void> copied = element->_copyFrom(element, to + j * row, 0, from + j * row, 0, 1);
            if (!copied)
                return copied;
        }
        to = NextSimdValue(simd, to);
        // The destination moves on in every case, the source only when it is a run. It takes the
        // same steps as the destination, so its own address has to be aligned to the rows as well.
        if (sourceStride != 0)
            from = NextSimdValue(simd, from);
    }
    return OK;
}

} // namespace

void SimdImpl::MoveConstruct(const DataTypeImpl* type, void* destination, Int, void* source, Int sourceStride,
                             Int count)
{
    // The element is trivially copyable: a component copy cannot fail.
    static_cast<void>(CopySimdValues(type, destination, source, sourceStride, count));
}

Result<void> SimdImpl::CopyFrom(const DataTypeImpl* type, void* destination, Int, const void* source, Int sourceStride,
                                Int count)
{
    // Unlike the move, this slot can return an error, so the result of the element's copy is
    // passed on.
    return CopySimdValues(type, destination, source, sourceStride, count);
}

String SimdImpl::ToString(const DataTypeImpl* type, const void* value, const FormatStatement* format)
{
    // The callback has no captures, so type, value and format travel through this structure. It
    // lives on the stack and has to last only for the call.
    struct Context
    {
        const SimdElementTypeImpl& simd;
        const unsigned char* value;
        const FormatStatement* format;
    } context{SimdOf(type), static_cast<const unsigned char*>(value), format};
    return GenericBaseArray::JoinTexts(
        "(", ")", context.simd._components,
        [](const void* c, Int j)
        {
            const auto& at = *static_cast<const Context*>(c);
            // Component j lies j rows behind the first, not j elements.
            return DataType::ValueToString(*at.simd._element, at.value + j * at.simd._elementSize * at.simd._lanes,
                                           at.format);
        },
        &context);
}

// Lets the code above, such as WithInstanceMap, recognise these sets although their table is
// defined further down.
Bool IsSimdObject(const ParametricType& object)
{
    return object._class == &g_simdClassTable._record;
}

namespace
{

// The layout figures sit between the common part and the cache words of this record, so the
// default function would point into them.
void* GetSimdInstanceData(const ParametricType&, const DataTypeImpl& instance)
{
    return &static_cast<SimdElementTypeImpl&>(const_cast<DataTypeImpl&>(instance))._cacheLink;
}

Result<ParametricType*> CreateSimdType(const SourceLocation& location, const Id& registrationId)
{
    return CreateParametricType<KIND_SIMD, SimdObject, g_simdClassTable>(location, registrationId, UnitType{},
                                                                         SIMD_ROOM);
}

void FillSimdClassTable()
{
    // Both parts of the table are filled here, the record and then the slots, because the table
    // starts out empty.
    FillClassRecord<SimdImpl>(g_simdClassTable._record, &FreeObject<SimdObject>);
    g_simdClassTable._slots = ParametricTypeInterface{
        &GetParametricTypeId,   &SimdImpl::Instantiate, &IsSameInstance,     &DefaultConvertFrom,
        &DefaultParseArguments, &DefaultInitInstance,   &GetSimdInstanceData};
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Declarations
// ---------------------------------------------------------------------------------------------------------

namespace
{

// The object from the creator, stored as a Data of the type typeOf answers and in the value word.
Result<void> InitializeDefinitionWith(EntityDefinition& definition, Result<DataType> (*typeOf)())
{
    // Gets the object from the creator, looks up the type for the value and stores the pointer
    // twice: inside the typed value and as a plain word. The creators return the same object each
    // time, so running this again changes nothing but the type of the slot.
    auto& record = static_cast<ParametricTypeDefinition&>(definition);
    Result<ParametricType*> created = record._creator(Here(__LINE__), record._id);
    if (!created)
        return created.GetError();
    ParametricType* object = created.GetValue();
    Result<DataType> typed = typeOf();
    if (!typed)
        return typed.GetError();
    const DataType& type = typed.GetValue();
    Data& value = record._valueSlot;
    // The slot is made anew only when its type differs. A slot that has the type already is kept
    // and just overwritten, so its address stays the same.
    if (!(value.GetType() == type))
    {
        Data::Reset(value);
        Result<void> made = Data::Init(value, type);
        if (!made)
            return made;
    }
    *static_cast<ParametricType**>(value.GetValueAddress()) = object;
    // The same pointer as a bare word, for readers that do not go through the typed value.
    record._value = UInt64(reinterpret_cast<UIntPtr>(object));
    return OK;
}

} // namespace

// The usual initializer. It needs the library's type for parametric types and answers an error
// while that type is missing, instead of storing an untyped value.
Result<void> InitializeParametricTypeDefinition(EntityDefinition& definition)
{
    return InitializeDefinitionWith(definition,
                                    []() -> Result<DataType>
                                    {
                                        const DataType& type = DataTypeLib::GetParametricTypeType();
                                        if (!type)
                                            return CreateStandardError(CORE_ERROR::ILLEGAL_ARGUMENT, Here(__LINE__));
                                        return type;
                                    });
}

namespace
{
// The function type's declaration reaches the parametric-type type through the unit's lazily made record.
Result<void> InitializeFunctionTypeDefinition(EntityDefinition& definition)
{
    return InitializeDefinitionWith(definition,
                                    []() -> Result<DataType>
                                    {
                                        // Record 0 is filled on first use. A failure to make the
                                        // type is returned and leaves the definition without a
                                        // value.
                                        LazyDataTypeRecord& record = g_parametricTypeTypeRecords[0];
                                        Result<void> made = LazyDataTypeRecord::Initialize(record, false);
                                        if (!made)
                                            return made.GetError();
                                        return record._type;
                                    });
}
} // namespace

} // namespace zelvo

// The definitions: each a registry entry of "net.zelvo.registry.parametrictypes" whose maker is the initializer.
#define ZELVO_DETAIL_PARAMETRIC_TYPE_WITH(NAME, ID, CREATOR, MAKER)                                                    \
    constinit ::zelvo::ParametricTypeDefinition NAME = ::zelvo::MakeRecord<::zelvo::ParametricTypeDefinition>(         \
        ::zelvo::EntityBase::TYPE::DECLARATION, ::zelvo::Id::FromLiteral(ID),                                          \
        ::zelvo::EntityBase::FLAG_DEFINITION | ::zelvo::ENTITY_FLAG_REGISTRY_ENTRY);                                   \
    ZELVO_DETAIL_STATIC_INIT(                                                                                          \
        ::zelvo::InitEntityDefinition(NAME, ::zelvo::EntityBase::TYPE::DECLARATION, ::zelvo::Id::FromLiteral(ID),      \
                                      ::zelvoFileRegistration.unit, "parametric_type_impl",                            \
                                      ::zelvo::ENTITY_FLAG_REGISTRY_ENTRY);                                            \
        NAME._registryId = ::zelvo::PARAMETRIC_TYPE_REGISTRY_ID; NAME._maker = MAKER; NAME._creator = CREATOR)
// The common form, with the standard initializer. The function type uses the longer form because
// it gets the type of its value in another way.
#define ZELVO_DETAIL_PARAMETRIC_TYPE(NAME, ID, CREATOR)                                                                \
    ZELVO_DETAIL_PARAMETRIC_TYPE_WITH(NAME, ID, CREATOR, &::zelvo::InitializeParametricTypeDefinition)

namespace zelvo
{

// Completes the tables whose slots were constant by adding their class records, and fills the
// vector and SIMD tables entirely. It stands in front of the definitions, as a unit's initializers
// run in the order they are written.
ZELVO_DETAIL_STATIC_INIT(
    FillClassRecord<QualifiedTypeImpl>(g_qualifiedClassTable._record, &FreeObject<QualifiedTypeObject>);
    FillClassRecord<AtomicTypeImpl>(g_atomicClassTable._record, &FreeObject<QualifiedTypeObject>);
    FillClassRecord<TupleImpl>(g_tupleClassTable._record, &FreeObject<TupleObject>);
    FillClassRecord<BundleImpl>(g_bundleClassTable._record, &FreeObject<TupleObject>);
    FillClassRecord<RecursiveContainerTypeImpl>(g_recursiveContainerClassTable._record,
                                                &FreeObject<RecursiveContainerObject>);
    FillClassRecord<ContainerTypeImpl>(g_containerClassTable._record, &FreeObject<ContainerObject>);
    FillClassRecord<SimpleParametricTypeImpl>(g_simpleClassTable._record, &FreeObject<SimpleParametricTypeObject>);
    FillVectorClassTables(); FillSimdClassTable();
    FillClassRecord<FunctionTypeImpl>(g_functionClassTable._record, &FreeObject<ArgumentsKeyedObject>);
    FillClassRecord<GenericInstantiationTypeImpl>(g_genericInstantiationClassTable._record,
                                                  &FreeObject<GenericInstantiationObject>))

ZELVO_DETAIL_PARAMETRIC_TYPE(g_constTypeDefinition, "net.zelvo.parametrictype.const", &CreateConstType);
// The id in a definition is handed to the creator and becomes the object's own id. It is also the
// first part of bracketed instance ids, so changing one renames instances.
ZELVO_DETAIL_PARAMETRIC_TYPE(g_atomicTypeDefinition, "net.zelvo.parametrictype.atomic", &CreateAtomicType);
ZELVO_DETAIL_PARAMETRIC_TYPE(g_tupleTypeDefinition, "net.zelvo.parametrictype.tuple", &CreateTupleType);
ZELVO_DETAIL_PARAMETRIC_TYPE(g_bundleTypeDefinition, "net.zelvo.parametrictype.bundle", &CreateBundleType);
ZELVO_DETAIL_PARAMETRIC_TYPE(g_recursiveContainerTypeDefinition, "net.zelvo.parametrictype.recursivecontainer",
                             &CreateRecursiveContainerType);
ZELVO_DETAIL_PARAMETRIC_TYPE(g_containerTypeDefinition, "net.zelvo.parametrictype.container", &CreateContainerType);
// The extra parentheses keep the commas of the template arguments from splitting the macro's
// arguments.
ZELVO_DETAIL_PARAMETRIC_TYPE(
    g_lvReferenceTypeDefinition, "net.zelvo.parametrictype.lvreference",
    (&CreateSimpleParametricType<KIND_LVREFERENCE, &MakeReferenceType<SUFFIX_LVREFERENCE, LVREFERENCE_KIND>,
                                 &CollapseLvalueReference>));
ZELVO_DETAIL_PARAMETRIC_TYPE(
    g_rvReferenceTypeDefinition, "net.zelvo.parametrictype.rvreference",
    (&CreateSimpleParametricType<KIND_RVREFERENCE, &MakeReferenceType<SUFFIX_RVREFERENCE, RVREFERENCE_KIND>,
                                 &KeepReference>));
// Without a normalizer a pointer to any type gives a new instance, a pointer to a pointer
// included.
ZELVO_DETAIL_PARAMETRIC_TYPE(
    g_pointerTypeDefinition, "net.zelvo.parametrictype.pointer",
    (&CreateSimpleParametricType<KIND_POINTER, &MakeReferenceType<SUFFIX_POINTER, VALUEKIND::POINTER_FLAGS>, nullptr>));
ZELVO_DETAIL_PARAMETRIC_TYPE(
    g_strongReferenceTypeDefinition, "net.zelvo.parametrictype.strongreference",
    (&CreateSimpleParametricType<KIND_STRONG_REFERENCE, &MakeReferenceType<SUFFIX_STRONG, STRONG_KIND>, nullptr>));
ZELVO_DETAIL_PARAMETRIC_TYPE(
    g_cowReferenceTypeDefinition, "net.zelvo.parametrictype.cowreference",
    (&CreateSimpleParametricType<KIND_COW_REFERENCE, &MakeReferenceType<SUFFIX_COW, COW_KIND>, nullptr>));
ZELVO_DETAIL_PARAMETRIC_TYPE(
    g_acowReferenceTypeDefinition, "net.zelvo.parametrictype.acowreference",
    (&CreateSimpleParametricType<KIND_ACOW_REFERENCE, &MakeReferenceType<SUFFIX_ACOW, ACOW_KIND>, nullptr>));
ZELVO_DETAIL_PARAMETRIC_TYPE(
    g_uniqueReferenceTypeDefinition, "net.zelvo.parametrictype.uniquereference",
    (&CreateSimpleParametricType<KIND_UNIQUE_REFERENCE, &MakeReferenceType<SUFFIX_UNIQUE, UNIQUE_KIND>, nullptr>));
ZELVO_DETAIL_PARAMETRIC_TYPE(
    g_blockTypeDefinition, "net.zelvo.parametrictype.block",
    (&CreateSimpleParametricType<KIND_BLOCK, &MakeBlockType<SUFFIX_BLOCK, 16, VALUEKIND::BLOCK>, nullptr>));
// The sizes are given here as template arguments: 16 bytes for address and count, 24 with the
// stride added.
ZELVO_DETAIL_PARAMETRIC_TYPE(
    g_stridedBlockTypeDefinition, "net.zelvo.parametrictype.stridedblock",
    (&CreateSimpleParametricType<KIND_STRIDED_BLOCK, &MakeBlockType<SUFFIX_STRIDED_BLOCK, 24, VALUEKIND::STRIDED_BLOCK>,
                                 nullptr>));
ZELVO_DETAIL_PARAMETRIC_TYPE(g_optionalTypeDefinition, "net.zelvo.parametrictype.optional",
                             (&CreateSimpleParametricType<KIND_OPTIONAL, &MakeOptionalType, nullptr>));
ZELVO_DETAIL_PARAMETRIC_TYPE(g_resultTypeDefinition, "net.zelvo.parametrictype.result",
                             (&CreateSimpleParametricType<KIND_RESULT, &MakeResultType, nullptr>));
ZELVO_DETAIL_PARAMETRIC_TYPE(g_baseArrayTypeDefinition, "net.zelvo.parametrictype.basearray",
                             (&CreateSimpleParametricType<KIND_BASEARRAY, &MakeBaseArrayType, nullptr>));
ZELVO_DETAIL_PARAMETRIC_TYPE(g_arrayTypeDefinition, "net.zelvo.parametrictype.array",
                             (&CreateSimpleParametricType<KIND_ARRAY, &MakeArrayType, nullptr>));
ZELVO_DETAIL_PARAMETRIC_TYPE(g_rangeTypeDefinition, "net.zelvo.parametrictype.range",
                             (&CreateSimpleParametricType<KIND_RANGE, &MakeRangeType, nullptr>));

// Vectors, colours and matrices, integral constants and SIMD types.
ZELVO_DETAIL_PARAMETRIC_TYPE(g_vecTypeDefinition, "net.zelvo.parametrictype.vec", &CreateVectorType<KIND_VEC>);
ZELVO_DETAIL_PARAMETRIC_TYPE(g_colTypeDefinition, "net.zelvo.parametrictype.col", &CreateVectorType<KIND_COL>);
ZELVO_DETAIL_PARAMETRIC_TYPE(g_sqmatTypeDefinition, "net.zelvo.parametrictype.sqmat", &CreateVectorType<KIND_SQMAT>);
ZELVO_DETAIL_PARAMETRIC_TYPE(g_matTypeDefinition, "net.zelvo.parametrictype.mat", &CreateVectorType<KIND_MAT>);
ZELVO_DETAIL_PARAMETRIC_TYPE(g_integralConstantTypeDefinition, "net.zelvo.parametrictype.integralconstant",
                             &CreateIntegralConstantType);
ZELVO_DETAIL_PARAMETRIC_TYPE(g_simdTypeDefinition, "net.zelvo.parametrictype.simd", &CreateSimdType);

// The one definition with an initializer of its own; it differs only in how the type of the stored
// value is found.
ZELVO_DETAIL_PARAMETRIC_TYPE_WITH(g_functionTypeDefinition, "net.zelvo.parametrictype.function",
                                  (&CreateTypeWithoutData<KIND_FUNCTION, ArgumentsKeyedObject, g_functionClassTable>),
                                  &InitializeFunctionTypeDefinition);
ZELVO_DETAIL_PARAMETRIC_TYPE(
    g_genericInstantiationTypeDefinition, "net.zelvo.parametrictype.genericinstantiation",
    (&CreateTypeWithoutData<KIND_GENERIC_INSTANTIATION, GenericInstantiationObject, g_genericInstantiationClassTable>));
// Last: their class tables are filled after the unit's initializer.
ZELVO_DETAIL_PARAMETRIC_TYPE(
    g_intersectionTypeDefinition, "net.zelvo.parametrictype.intersection",
    (&CreateTypeWithoutData<KIND_INTERSECTION, ArgumentsKeyedObject, g_intersectionClassTable>));
ZELVO_DETAIL_PARAMETRIC_TYPE(g_unionTypeDefinition, "net.zelvo.parametrictype.union",
                             (&CreateTypeWithoutData<KIND_UNION, ArgumentsKeyedObject, g_unionClassTable>));

// A declaration finds its definition by the id text alone, so the text has to match the one above
// letter by letter. Code in this unit also goes through the declarations, even for the types
// defined here.
ZELVO_DECLARATION_REGISTER(g_constTypeDeclaration, DECLARATION, "net.zelvo.parametrictype.const");
ZELVO_DECLARATION_REGISTER(g_atomicTypeDeclaration, DECLARATION, "net.zelvo.parametrictype.atomic");
ZELVO_DECLARATION_REGISTER(g_lvReferenceTypeDeclaration, DECLARATION, "net.zelvo.parametrictype.lvreference");
ZELVO_DECLARATION_REGISTER(g_rvReferenceTypeDeclaration, DECLARATION, "net.zelvo.parametrictype.rvreference");
ZELVO_DECLARATION_REGISTER(g_pointerTypeDeclaration, DECLARATION, "net.zelvo.parametrictype.pointer");
ZELVO_DECLARATION_REGISTER(g_strongReferenceTypeDeclaration, DECLARATION, "net.zelvo.parametrictype.strongreference");
ZELVO_DECLARATION_REGISTER(g_cowReferenceTypeDeclaration, DECLARATION, "net.zelvo.parametrictype.cowreference");
ZELVO_DECLARATION_REGISTER(g_acowReferenceTypeDeclaration, DECLARATION, "net.zelvo.parametrictype.acowreference");
ZELVO_DECLARATION_REGISTER(g_uniqueReferenceTypeDeclaration, DECLARATION, "net.zelvo.parametrictype.uniquereference");
ZELVO_DECLARATION_REGISTER(g_blockTypeDeclaration, DECLARATION, "net.zelvo.parametrictype.block");
ZELVO_DECLARATION_REGISTER(g_stridedBlockTypeDeclaration, DECLARATION, "net.zelvo.parametrictype.stridedblock");
ZELVO_DECLARATION_REGISTER(g_tupleParametricTypeDeclaration, DECLARATION, "net.zelvo.parametrictype.tuple");
ZELVO_DECLARATION_REGISTER(g_rangeTypeDeclaration, DECLARATION, "net.zelvo.parametrictype.range");
ZELVO_DECLARATION_REGISTER(g_bundleParametricTypeDeclaration, DECLARATION, "net.zelvo.parametrictype.bundle");
// Names a data type and not a parametric type. PrivateGetUnitType reads it, and through it the
// tuple layout decides which members take no space.
ZELVO_DECLARATION_REGISTER(g_unitTypeDeclaration, DATATYPE, "net.zelvo.datatype.unittype");
ZELVO_DECLARATION_REGISTER(g_containerParametricTypeDeclaration, DECLARATION, "net.zelvo.parametrictype.container");
ZELVO_DECLARATION_REGISTER(g_arrayTypeDeclaration, DECLARATION, "net.zelvo.parametrictype.array");
ZELVO_DECLARATION_REGISTER(g_baseArrayTypeDeclaration, DECLARATION, "net.zelvo.parametrictype.basearray");
ZELVO_DECLARATION_REGISTER(g_functionParametricTypeDeclaration, DECLARATION, "net.zelvo.parametrictype.function");
ZELVO_DECLARATION_REGISTER(g_vecParametricTypeDeclaration, DECLARATION, "net.zelvo.parametrictype.vec");
ZELVO_DECLARATION_REGISTER(g_colParametricTypeDeclaration, DECLARATION, "net.zelvo.parametrictype.col");
ZELVO_DECLARATION_REGISTER(g_recursiveContainerTypeDeclaration, DECLARATION,
                           "net.zelvo.parametrictype.recursivecontainer");
ZELVO_DECLARATION_REGISTER(g_sqmatParametricTypeDeclaration, DECLARATION, "net.zelvo.parametrictype.sqmat");
ZELVO_DECLARATION_REGISTER(g_matParametricTypeDeclaration, DECLARATION, "net.zelvo.parametrictype.mat");
ZELVO_DECLARATION_REGISTER(g_integralConstantTypeDeclaration, DECLARATION, "net.zelvo.parametrictype.integralconstant");
ZELVO_DECLARATION_REGISTER(g_simdTypeDeclaration, DECLARATION, "net.zelvo.parametrictype.simd");
ZELVO_DECLARATION_REGISTER(g_genericInstantiationTypeDeclaration, DECLARATION,
                           "net.zelvo.parametrictype.genericinstantiation");
ZELVO_DECLARATION_REGISTER(g_intersectionTypeDeclaration, DECLARATION, "net.zelvo.parametrictype.intersection");
ZELVO_DECLARATION_REGISTER(g_unionTypeDeclaration, DECLARATION, "net.zelvo.parametrictype.union");

namespace
{
// The data type of parametric type objects, or the unregistered-data-type error while the library has none.
Result<DataType> MakeParametricTypeType()
{
    // Missing here means that the library has not registered the type yet. The error names its id,
    // so the message tells what was asked for.
    const DataType& type = DataTypeLib::GetParametricTypeType();
    if (!type)
        return CreateUnregisteredDataTypeError(Here(__LINE__), Id::FromLiteral("net.zelvo.datatype.parametrictype"));
    return type;
}
} // namespace

// Constant-initialized, so the records exist before any initializer registers them. The function
// type's definition uses the first one.
constinit LazyDataTypeRecord g_parametricTypeTypeRecords[3]{};
// All three records get the same maker and are filled later, when one is first asked for, so the
// type need not exist at this time.
ZELVO_DETAIL_STATIC_INIT(for (LazyDataTypeRecord& record
                              : g_parametricTypeTypeRecords)
                             LazyDataTypeRecord::Register(record, &MakeParametricTypeType, g_kernelModule))

// The intersection's table first, then the union's.
ZELVO_DETAIL_STATIC_INIT(FillIntersectionUnionClassTable<true>(g_intersectionClassTable))
ZELVO_DETAIL_STATIC_INIT(FillIntersectionUnionClassTable<false>(g_unionClassTable))

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr, {".configuration"},
                      {zelvo::g_parametricTypeRegistryDefinition, "zelvo/registrybase.h"},
                      {zelvo::DataTypeLibInterface::_record, "zelvo/datatypelib.h"})
