// Dynamic virtual tuples: the tuple class DynamicVirtualTupleImpl with its shared layout blocks, its tuple and
// object operations and its free function, and VirtualTupleFactoryImpl, the implementation of the static interface
// net.zelvo.interface.virtualtuplefactory.
#include <algorithm>
#include <new>

#include "zelvo/datatypelib.h"
#include "zelvo/dynamic_tuple.h"
#include "zelvo/errorbase.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/errortypes.h"
#include "zelvo/hashmap.h"
#include "zelvo/module.h"
#include "zelvo/objectbase.h"
#include "zelvo/refcount.h"
#include "zelvo/string.h"
#include "zelvo/system.h"
#include "zelvo/typenamehelper.h"

namespace zelvo
{

namespace
{

// Every block of the class (tuples made by MakeWritable, layout and data blocks) is allocated with this location;
// AllocDynamic uses its caller's.
constexpr VirtualTupleAllocationRecord ALLOCATION_RECORD{nullptr, SourceLocation{"virtualtuple_impl", 40, nullptr}};
constexpr SourceLocation LOCATION_UNSUPPORTED{"virtualtuple_impl", 293, nullptr};

Error OutOfMemory()
{
    return CreateOutOfMemoryError(ALLOCATION_RECORD.location);
}

DynamicVirtualTupleImpl* TupleOf(void* tuple)
{
    return static_cast<DynamicVirtualTupleImpl*>(tuple);
}
const DynamicVirtualTupleImpl* TupleOf(const void* tuple)
{
    return static_cast<const DynamicVirtualTupleImpl*>(tuple);
}

Char* ValueAt(const DynamicVirtualTupleImpl& tuple, Int index)
{
    return static_cast<Char*>(tuple._data) + static_cast<const Int*>(tuple._layout)[index];
}

Int AlignUp(Int size, Int alignment)
{
    if (alignment <= 1)
        return size;
    return (size + alignment - 1) / alignment * alignment;
}

Bool SameName(const InternedId& a, const InternedId& b)
{
    return a.GetHandle() == b.GetHandle();
}

Int IndexOfName(const Member* members, Int count, const InternedId& name)
{
    for (Int i = 0; i < count; ++i)
    {
        if (SameName(members[i].name, name))
            return i;
    }
    return -1;
}

// The fast path: the request is the tuple's own member list, pair by pair.
Bool IsOwnMemberList(const DynamicVirtualTupleImpl& tuple, Block<const Member> requested)
{
    if (requested.GetCount() != tuple._count)
        return false;
    if (requested.GetFirst() == tuple._members)
        return true;
    for (Int i = 0; i < tuple._count; ++i)
    {
        const Member& own = tuple._members[i];
        const Member& asked = requested[i];
        if (own.type.GetPointer() != asked.type.GetPointer() || !SameName(own.name, asked.name))
            return false;
    }
    return true;
}

// The layout block: count offsets, then count members; one reference.
struct Layout
{
    static Int SizeFor(Int count) { return count * Int(sizeof(Int) + sizeof(Member)); }
    static Int* Offsets(void* layout) { return static_cast<Int*>(layout); }
    static Member* Members(void* layout, Int count) { return reinterpret_cast<Member*>(Offsets(layout) + count); }

    static void* Alloc(Int count)
    {
        void* layout = System::Alloc(SizeFor(count), ALLOCATION_RECORD.location);
        if (layout)
            SetReferenceCountWord(layout, REFERENCE_ONE);
        return layout;
    }
    // Drops one reference; the last one releases the member types and names and frees the block.
    static void Release(void* layout, Int count)
    {
        if (!layout || !ReleaseReference(layout))
            return;
        Member* members = Members(layout, count);
        for (Int i = 0; i < count; ++i)
            members[i].~Member();
        System::Free(layout);
    }
};

// A data block for size bytes (one byte at least, so that a tuple with members always has one).
void* AllocData(Int size)
{
    return System::Alloc(std::max<Int>(size, 1), ALLOCATION_RECORD.location);
}

Bool ReturnTrue(const void*)
{
    return true;
}
Result<Int> ReturnOne(const void*)
{
    return Int(1);
}
Int ReturnZero(const void*)
{
    return 0;
}
Result<Int> ReturnMinusOne(const void*)
{
    return Int(-1);
}
void DoNothing(void*) {}
Result<void> Unsupported(void*)
{
    Error error;
    return CreateUnsupportedOperationError(error, LOCATION_UNSUPPORTED);
}

constexpr VirtualTupleOperations TUPLE_OPERATIONS{
    &DynamicVirtualTupleImpl::GetTupleMembers,   &DynamicVirtualTupleImpl::GetMemberPointers,
    &DynamicVirtualTupleImpl::FindMemberPointer, &DynamicVirtualTupleImpl::GetAllMemberPointers,
    &DynamicVirtualTupleImpl::GetMemberPointer,  &DynamicVirtualTupleImpl::AddMembers,
};

constexpr VirtualTupleObjectOperations OBJECT_OPERATIONS{
    &DynamicVirtualTupleImpl::GetAllocationRecord,
    &ReturnTrue,
    &DynamicVirtualTupleImpl::MakeWritable,
    &DynamicVirtualTupleImpl::ToString,
    &DynamicVirtualTupleImpl::GetHashCode,
    &DynamicVirtualTupleImpl::GetUniqueHashCode,
    &DynamicVirtualTupleImpl::IsEqual,
    &DynamicVirtualTupleImpl::FindMemberIndex,
    &ReturnOne,
    &ReturnZero,
    &DynamicVirtualTupleImpl::GetMemberPointersByMap,
    &ReturnMinusOne,
    &DoNothing,
    &Unsupported,
    &DoNothing,
};

constexpr VirtualTupleClass TUPLE_CLASS{&TUPLE_OPERATIONS, &OBJECT_OPERATIONS, &DynamicVirtualTupleImpl::Free};

// A new empty tuple with one reference, or null.
DynamicVirtualTupleImpl* NewTuple(const SourceLocation& location)
{
    void* block = System::Alloc(Int(sizeof(DynamicVirtualTupleImpl)), location);
    if (!block)
        return nullptr;
    auto* tuple = new (block) DynamicVirtualTupleImpl{&TUPLE_CLASS, nullptr, nullptr, 0, 0, nullptr};
    SetReferenceCountWord(tuple, REFERENCE_ONE);
    return tuple;
}

void DestroyTuple(void* tuple)
{
    DynamicVirtualTupleImpl::DestructContent(*TupleOf(tuple));
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// The class
// ---------------------------------------------------------------------------------------------------------

const VirtualTupleClass& DynamicVirtualTupleImpl::GetClass()
{
    return TUPLE_CLASS;
}

Block<const Char> DynamicVirtualTupleImpl::GetClassName()
{
    static const TypeNameRecord name = []
    {
        TypeNameRecord record{};
        ParseTypeNameHelperSignature(&record,
                                     details::TypeNameHelper<int, DynamicVirtualTupleImpl, int>::GetSignature());
        return record;
    }();
    if (!name.name || name.length < 0)
        return {};
    return Block<const Char>(name.name, name.length);
}

Bool DynamicVirtualTupleImpl::IsDynamicVirtualTuple(const void* object)
{
    return object && TupleOf(object)->_class == &TUPLE_CLASS;
}

void DynamicVirtualTupleImpl::DestructContent(DynamicVirtualTupleImpl& tuple)
{
    if (tuple._data)
    {
        for (Int i = 0; i < tuple._count; ++i)
        {
            const DataTypeImpl* type = tuple._members[i].type.GetPointer();
            type->_destruct(type, ValueAt(tuple, i), 0, 1);
        }
        System::Free(tuple._data);
        tuple._data = nullptr;
        tuple._dataSize = 0;
    }
    Layout::Release(tuple._layout, tuple._count);
    tuple._layout = nullptr;
    tuple._members = nullptr;
    tuple._count = 0;
}

void DynamicVirtualTupleImpl::Free(void* tuple)
{
    if (tuple)
        System::PrivateFreeWithDestructor(tuple, &DestroyTuple);
}

void ReleaseVirtualTuple(void* tuple)
{
    if (tuple && ReleaseReference(tuple))
        FreeVirtualTuple(static_cast<DynamicVirtualTupleImpl*>(tuple));
}

void FreeVirtualTuple(DynamicVirtualTupleImpl* tuple)
{
    tuple->_class->free(tuple);
}

// ---------------------------------------------------------------------------------------------------------
// Tuple operations
// ---------------------------------------------------------------------------------------------------------

Block<const Member> DynamicVirtualTupleImpl::GetTupleMembers(const void* tuple)
{
    return tuple ? TupleOf(tuple)->GetMembers() : Block<const Member>();
}

void DynamicVirtualTupleImpl::GetMemberPointers(const void* object, Block<void*> out, Block<const Member> requested)
{
    const DynamicVirtualTupleImpl* tuple = TupleOf(object);
    Int count = std::min(out.GetCount(), requested.GetCount());
    if (!tuple)
    {
        std::fill_n(out.GetFirst(), count, nullptr);
        return;
    }
    if (IsOwnMemberList(*tuple, requested))
    {
        for (Int i = 0; i < count; ++i)
            out[i] = ValueAt(*tuple, i);
        return;
    }
    for (Int i = 0; i < count; ++i)
    {
        Int index = IndexOfName(tuple->_members, tuple->_count, requested[i].name);
        out[i] = index >= 0 ? ValueAt(*tuple, index) : nullptr;
    }
}

void* DynamicVirtualTupleImpl::FindMemberPointer(const void* object, const InternedId& name)
{
    const DynamicVirtualTupleImpl* tuple = TupleOf(object);
    if (!tuple)
        return nullptr;
    Int index = IndexOfName(tuple->_members, tuple->_count, name);
    return index >= 0 ? ValueAt(*tuple, index) : nullptr;
}

void DynamicVirtualTupleImpl::GetAllMemberPointers(const void* object, Block<void*> out)
{
    const DynamicVirtualTupleImpl* tuple = TupleOf(object);
    Int count = tuple ? std::min(out.GetCount(), tuple->_count) : 0;
    for (Int i = 0; i < count; ++i)
        out[i] = ValueAt(*tuple, i);
}

void* DynamicVirtualTupleImpl::GetMemberPointer(const void* object, Int index)
{
    const DynamicVirtualTupleImpl* tuple = TupleOf(object);
    if (!tuple || index < 0 || index >= tuple->_count)
        return nullptr;
    return ValueAt(*tuple, index);
}

Result<void> DynamicVirtualTupleImpl::AddMembers(void* object, Block<void*> out, Block<const Member> requested)
{
    DynamicVirtualTupleImpl* tuple = TupleOf(object);
    if (!tuple)
        return IllegalArgumentCondition(ZELVO_SOURCE_LOCATION, "tuple");
    Int writable = std::min(out.GetCount(), requested.GetCount());
    if (IsOwnMemberList(*tuple, requested))
    {
        for (Int i = 0; i < writable; ++i)
            out[i] = ValueAt(*tuple, i);
        return OK;
    }

    // Plan: the size and count after the missing members are added; a name asked for twice is added once.
    Int missing = 0;
    Int size = tuple->_dataSize;
    for (Int i = 0; i < requested.GetCount(); ++i)
    {
        const Member& asked = requested[i];
        Int index = IndexOfName(tuple->_members, tuple->_count, asked.name);
        if (index >= 0)
        {
            if (i < writable)
                out[i] = ValueAt(*tuple, index);
            continue;
        }
        if (IndexOfName(requested.GetFirst(), i, asked.name) >= 0)
            continue;
        if (!asked.type)
            return IllegalArgumentCondition(ZELVO_SOURCE_LOCATION, "requested[i].type");
        size = AlignUp(size, asked.type->_alignment) + asked.type->_size;
        ++missing;
    }
    if (missing == 0)
        return OK;

    Int oldCount = tuple->_count;
    Int newCount = oldCount + missing;
    void* data = AllocData(size);
    if (!data)
        return OutOfMemory();
    void* layout = Layout::Alloc(newCount);
    if (!layout)
    {
        System::Free(data);
        return OutOfMemory();
    }
    Int* offsets = Layout::Offsets(layout);
    Member* members = Layout::Members(layout, newCount);
    for (Int i = 0; i < oldCount; ++i)
    {
        offsets[i] = static_cast<const Int*>(tuple->_layout)[i];
        new (&members[i]) Member(tuple->_members[i]);
        const DataTypeImpl* type = members[i].type.GetPointer();
        type->_moveConstruct(type, static_cast<Char*>(data) + offsets[i], 0, ValueAt(*tuple, i), 0, 1);
    }

    // Every request in order against the growing list: the found ones (old or added by an earlier request) give
    // their address, the others are appended and constructed.
    Int count = oldCount;
    Int running = tuple->_dataSize;
    for (Int i = 0; i < requested.GetCount(); ++i)
    {
        const Member& asked = requested[i];
        Int index = IndexOfName(members, count, asked.name);
        if (index < 0)
        {
            index = count++;
            running = AlignUp(running, asked.type->_alignment);
            offsets[index] = running;
            running += asked.type->_size;
            new (&members[index]) Member(asked);
            const DataTypeImpl* type = asked.type.GetPointer();
            type->_construct(type, static_cast<Char*>(data) + offsets[index], 0, 1);
        }
        if (i < writable)
            out[i] = static_cast<Char*>(data) + offsets[index];
    }

    DestructContent(*tuple);
    tuple->_layout = layout;
    tuple->_members = members;
    tuple->_count = newCount;
    tuple->_dataSize = size;
    tuple->_data = data;
    return OK;
}

// ---------------------------------------------------------------------------------------------------------
// Object operations
// ---------------------------------------------------------------------------------------------------------

const VirtualTupleAllocationRecord* DynamicVirtualTupleImpl::GetAllocationRecord(const void*)
{
    return &ALLOCATION_RECORD;
}

Result<void*> DynamicVirtualTupleImpl::MakeWritable(void* object, Bool copyValues)
{
    DynamicVirtualTupleImpl* tuple = TupleOf(object);
    if (!tuple)
        return IllegalArgumentCondition(ZELVO_SOURCE_LOCATION, "tuple");
    if (!IsShared(tuple))
        return object;
    DynamicVirtualTupleImpl* copy = NewTuple(ALLOCATION_RECORD.location);
    if (!copy)
        return OutOfMemory();
    if (!copyValues || tuple->_count == 0)
        return static_cast<void*>(copy);
    void* data = AllocData(tuple->_dataSize);
    if (!data)
    {
        Free(copy);
        return OutOfMemory();
    }
    ::zelvo::AddReference(tuple->_layout);
    copy->_layout = tuple->_layout;
    copy->_members = tuple->_members;
    copy->_count = tuple->_count;
    copy->_dataSize = tuple->_dataSize;
    copy->_data = data;
    // All values exist before the first copy, so that a failing copy leaves a tuple the free function can destroy.
    for (Int i = 0; i < copy->_count; ++i)
    {
        const DataTypeImpl* type = copy->_members[i].type.GetPointer();
        type->_construct(type, ValueAt(*copy, i), 0, 1);
    }
    for (Int i = 0; i < copy->_count; ++i)
    {
        const DataTypeImpl* type = copy->_members[i].type.GetPointer();
        Result<void> copied = type->_copyFrom(type, ValueAt(*copy, i), 0, ValueAt(*tuple, i), 0, 1);
        if (!copied)
        {
            Free(copy);
            return copied.GetError();
        }
    }
    return static_cast<void*>(copy);
}

String DynamicVirtualTupleImpl::ToString(const void* object, const FormatStatement* format)
{
    const DynamicVirtualTupleImpl* tuple = TupleOf(object);
    String text;
    if (!text.Append(Utf32Char('(')))
        return text;
    for (Int i = 0; tuple && i < tuple->_count; ++i)
    {
        const DataTypeImpl* type = tuple->_members[i].type.GetPointer();
        if ((i > 0 && !text.Append(Utf32Char(','))) ||
            !text.Append(DataType::ValueToString(*type, ValueAt(*tuple, i), format)))
            return text;
    }
    static_cast<void>(text.Append(Utf32Char(')')));
    return text;
}

UInt DynamicVirtualTupleImpl::GetHashCode(const void* object)
{
    const DynamicVirtualTupleImpl* tuple = TupleOf(object);
    UInt64 hash = 0;
    for (Int i = 0; tuple && i < tuple->_count; ++i)
    {
        const DataTypeImpl* type = tuple->_members[i].type.GetPointer();
        hash = CombineHash(hash, UInt64(type->_getHashCode(type, ValueAt(*tuple, i))));
    }
    return UInt(hash);
}

UniqueHash DynamicVirtualTupleImpl::GetUniqueHashCode(const void* tuple)
{
    return UniqueHash{UInt64(GetHashCode(tuple)), 0};
}

Bool DynamicVirtualTupleImpl::IsEqual(const void* object, const void* otherObject, EQUALITY equality)
{
    if (object == otherObject)
        return true;
    if (!object || !IsDynamicVirtualTuple(otherObject))
        return false;
    const DynamicVirtualTupleImpl& tuple = *TupleOf(object);
    const DynamicVirtualTupleImpl& other = *TupleOf(otherObject);
    if (tuple._count != other._count)
        return false;
    if (tuple._members != other._members)
    {
        for (Int i = 0; i < tuple._count; ++i)
        {
            const Member& a = tuple._members[i];
            const Member& b = other._members[i];
            if (a.type.GetPointer() != b.type.GetPointer() || !SameName(a.name, b.name))
                return false;
        }
    }
    for (Int i = 0; i < tuple._count; ++i)
    {
        const DataTypeImpl* type = tuple._members[i].type.GetPointer();
        if (!type->_isEqual(type, ValueAt(tuple, i), ValueAt(other, i), equality))
            return false;
    }
    return true;
}

Int DynamicVirtualTupleImpl::FindMemberIndex(const void* object, const InternedId& name)
{
    const DynamicVirtualTupleImpl* tuple = TupleOf(object);
    return tuple ? IndexOfName(tuple->_members, tuple->_count, name) : -1;
}

Result<Int> DynamicVirtualTupleImpl::GetMemberPointersByMap(const void* object, BaseArray<MemberPointerPair>& out,
                                                            const MemberMap* map)
{
    const DynamicVirtualTupleImpl* tuple = TupleOf(object);
    if (!map)
        return Int(1);
    if (!out.SetCapacityHint(out.GetCount() + map->_count))
        return OutOfMemory();
    for (Int i = 0; i < map->_count; ++i)
    {
        Int index = (*map)[i];
        void* address = tuple && index >= 0 && index < tuple->_count ? ValueAt(*tuple, index) : nullptr;
        if (!out.Append(MemberPointerPair{address, MEMBER_POINTER_PAIR_INFO}))
            return OutOfMemory();
    }
    return Int(1);
}

Result<DynamicVirtualTupleImpl*> VirtualTupleRef::MakeWritable(Bool copyValues)
{
    DynamicVirtualTupleImpl* held = Get();
    if (!held)
        return IllegalArgumentCondition(ZELVO_SOURCE_LOCATION, "tuple");
    Result<void*> writable = held->_class->objectOperations->makeWritable(held, copyValues);
    if (!writable)
        return writable.GetError();
    auto* tuple = static_cast<DynamicVirtualTupleImpl*>(writable.GetValue());
    if (tuple != held)
        PrivateAdopt(tuple);
    return tuple;
}

// ---------------------------------------------------------------------------------------------------------
// The factory
// ---------------------------------------------------------------------------------------------------------

namespace
{
struct VirtualTupleFactoryImpl
{
    static DynamicVirtualTupleImpl* AllocDynamic(const SourceLocation& location) { return NewTuple(location); }

    static Result<void> Init(ImplementationDefinition&) { return OK; }
};
} // namespace

ZELVO_STATIC_INTERFACE_DEFINE_BOUND(VirtualTupleFactory, "net.zelvo.interface.virtualtuplefactory",
                                    ZELVO_VIRTUALTUPLEFACTORY_METHODS, VirtualTupleFactoryImpl);

namespace
{
#define ZELVO_DETAIL_FILL_VIRTUALTUPLEFACTORY_SLOT(NAME, FLAGS, TEXT, ...) table.NAME = &VirtualTupleFactoryImpl::NAME;
void FillVirtualTupleFactoryTable(VirtualTupleFactory::MTable& table)
{
    ZELVO_VIRTUALTUPLEFACTORY_METHODS(ZELVO_DETAIL_FILL_VIRTUALTUPLEFACTORY_SLOT)
}
#undef ZELVO_DETAIL_FILL_VIRTUALTUPLEFACTORY_SLOT
} // namespace

ZELVO_IMPLEMENTATION_REGISTER(g_virtualTupleFactoryImplementation, VirtualTupleFactory, FillVirtualTupleFactoryTable,
                              0);
ZELVO_DETAIL_STATIC_INIT(g_virtualTupleFactoryImplementation._implementationName = "VirtualTupleFactoryImpl";
                         g_virtualTupleFactoryImplementation._init = &VirtualTupleFactoryImpl::Init)

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr, {zelvo::StringInterface::_record, "zelvo/string.h"},
                      {zelvo::DataTypeLibInterface::_record, "zelvo/datatypelib.h"},
                      {zelvo::g_dataTypeRegistryDefinition, "zelvo/datatype.h"},
                      {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"},
                      {zelvo::g_errorObjectClassDefinition, "zelvo/errortypes.h"})
