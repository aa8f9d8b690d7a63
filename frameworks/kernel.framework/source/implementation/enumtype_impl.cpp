// Enumeration types of the data type library: one EnumTypeImpl per underlying type and enumerator list, kept in
// the enumeration-type set; the enumerators of a type; the registration of the named enumerations that source
// files declare with a value table and a name list; and the pieces of the made-type records that the library's
// shut-down and its unreferenced-type step reach through zelvo/madetypes.h.
#include <cstring>
#include <new>
#include <utility>

#include "zelvo/basearray.h"
#include "zelvo/corehooks.h"
#include "zelvo/cstring.h"
#include "zelvo/datatypelib.h"
#include "zelvo/errorbase.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/formatargs.h"
#include "zelvo/hashmap.h"
#include "zelvo/madetypes.h"
#include "zelvo/module.h"
#include "zelvo/output.h"
#include "zelvo/refcount.h"
#include "zelvo/streamconversion.h"
#include "zelvo/stringconversion.h"

namespace zelvo
{

namespace
{

SourceLocation Here(Int line)
{
    return SourceLocation{__FILE__, line, nullptr};
}

Error IllegalArgument(const Char* condition, Int line)
{
    return IllegalArgumentCondition(Here(line), condition);
}

constexpr Int UNDERLYING_DEPTH_LIMIT = 256;
constexpr Int ENUMERATOR_CHUNK = 16;

// ---------------------------------------------------------------------------------------------------------
// Text of ids
// ---------------------------------------------------------------------------------------------------------

Error OutOfMemory(Int line)
{
    return CreateOutOfMemoryError(Here(line));
}

// ---------------------------------------------------------------------------------------------------------
// The set
// ---------------------------------------------------------------------------------------------------------

constinit detail::MadeTypeSet<2048> g_enumTypes;

EnumTypeImpl& AsEnum(DataTypeImpl* type)
{
    return *reinterpret_cast<EnumTypeImpl*>(type);
}

DataTypeImpl** EnumLink(DataTypeImpl* type)
{
    return &AsEnum(type)._link;
}

Bool SameName(const Id& a, const Id& b)
{
    if ((a._word & ~Id::OWNED_TEXT) != (b._word & ~Id::OWNED_TEXT))
        return false;
    if (a._text == b._text)
        return true;
    Int length = a.GetLength();
    return length == 0 || (a._text && b._text && std::memcmp(a._text, b._text, size_t(length)) == 0);
}

UInt64 EnumKeyHash(const DataTypeImpl* underlying, Block<const IdDataPair> enumerators)
{
    UInt64 h = 0;
    for (const IdDataPair& entry : enumerators)
    {
        UInt64 v = 1;
        if (const DataTypeImpl* type = entry.value.GetType().GetPointer())
            v = UInt64(type->_getHashCode(type, entry.value.GetValueAddress())) + 1;
        h = ((entry.name._word & ~Id::OWNED_TEXT) + h) * HASH_FOLD_MULTIPLIER + v + 1;
    }
    h += 1;
    return PointerHash(underlying) * HASH_FOLD_MULTIPLIER + h;
}

Bool EnumMatches(const DataTypeImpl* candidate, UInt64 hash, const DataTypeImpl* underlying,
                 Block<const IdDataPair> enumerators)
{
    const EnumTypeImpl& type = *reinterpret_cast<const EnumTypeImpl*>(candidate);
    if (type._hash != hash || type._type._underlyingType.GetPointer() != underlying ||
        type._count != enumerators.GetCount())
        return false;
    for (Int i = 0; i < type._count; ++i)
    {
        if (!SameName(type._enumerators[i].name, enumerators[i].name) ||
            !Data::IsEqual(type._enumerators[i].value, enumerators[i].value))
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------------------

// The empty state of a made record: the id "uninitialized", everything else zero.
void SetUninitialized(DataTypeImpl& type)
{
    new (&type) DataTypeImpl{};
    type._id = UNINITIALIZED_TYPE_ID;
}

EnumTypeImpl* AllocEnumType(UInt64 hash)
{
    SourceLocation location = Here(__LINE__);
    void* block = HookAlloc(Int(sizeof(EnumTypeImpl)), true, &location);
    if (!block)
        return nullptr;
    auto* type = static_cast<EnumTypeImpl*>(block);
    SetUninitialized(type->_type);
    type->_enumerators = nullptr;
    type->_count = 0;
    type->_capacity = 0;
    type->_link = nullptr;
    type->_hash = hash;
    SetReferenceCountWord(type, REFERENCE_ONE);
    return type;
}

void DestroyEnumType(EnumTypeImpl* type)
{
    EnumTypeImpl::ReleaseContent(*type);
    HookFree(type);
}

// The record that holds the enumerators for the text of a value: the first enumeration of the underlying chain
// that GetEnumType made. The const and atomic forms of an enumeration keep ENUM and its text operation, so they
// are passed through to the enumeration itself.
const EnumTypeImpl* FindEnumerationRecord(const DataTypeImpl* type)
{
    for (Int depth = 0; type && depth < UNDERLYING_DEPTH_LIMIT; ++depth)
    {
        if (const EnumTypeImpl* found = EnumTypeImpl::From(type))
            return found;
        type = type->_underlyingType.GetPointer();
    }
    return nullptr;
}

// The text operation: the name of the first enumerator whose value equals the value, else the value's text by the
// underlying type, so that a value outside the enumerators prints as a plain number.
String EnumTypeToString(const DataTypeImpl* type, const void* value, const FormatStatement* format)
{
    const EnumTypeImpl* found = FindEnumerationRecord(type);
    if (!found || !value)
        return DataTypeImpl::DefaultToString(type, value, format);
    for (const IdDataPair& entry : found->GetEnumerators())
    {
        const void* entryValue = entry.value.GetValueAddress();
        if (entryValue && type->_isEqual(type, value, entryValue, EQUALITY::SHALLOW))
        {
            String name;
            if (!Id::ToString(entry.name, name))
                return {};
            return name;
        }
    }
    // The enumeration's own underlying type: a type derived from the enumeration would only search the same list
    // again.
    const DataTypeImpl* underlying = found->_type._underlyingType.GetPointer();
    if (!underlying)
        return DataTypeImpl::DefaultToString(type, value, format);
    return DataType::ValueToString(*underlying, value, format);
}

// The text of an enumerator's value. A value's ToString answers an empty text when memory runs out, so an empty
// text stands for the value only where it can: never for a number, and for any other value when the empty text
// reads back as that value; otherwise it is OutOfMemoryError.
Result<void> GetValueText(const Data& value, Bool number, BaseArray<Char>& text)
{
    if (!Data::ToString(value).GetCString(text))
        return OutOfMemory(__LINE__);
    if (text.GetCount() > 0)
        return OK;
    if (number)
        return OutOfMemory(__LINE__);
    Data empty;
    Result<void> set = SetDataValue<String>(empty, String());
    if (!set)
        return OutOfMemory(__LINE__);
    Result<Data> readBack = Data::Convert(empty, value.GetType());
    if (!readBack || !Data::IsEqual(readBack.GetValue(), value))
        return OutOfMemory(__LINE__);
    return OK;
}

// "enum<" underlying "," "name" ":" value ... ">", with the names quoted, and the values too unless they are
// numbers.
Result<Id> BuildEnumId(const DataTypeImpl& underlying, Block<const IdDataPair> enumerators)
{
    Bool plainValues = underlying.HasKind(VALUEKIND::INTEGRAL | VALUEKIND::FLOATING_POINT);
    CString text;
    if (!text.Append("enum<") || !text.Append(DataTypeImpl::NameOf(&underlying)))
        return OutOfMemory(__LINE__);
    for (const IdDataPair& entry : enumerators)
    {
        if (!text.Append(','))
            return OutOfMemory(__LINE__);
        Result<void> quoted = AppendQuotedText(text, entry.name.GetText());
        if (!quoted)
            return quoted.GetError();
        if (!text.Append(':'))
            return OutOfMemory(__LINE__);
        BaseArray<Char> valueText;
        Result<void> written = GetValueText(entry.value, plainValues, valueText);
        if (!written)
            return written.GetError();
        if (plainValues)
        {
            if (!text.Append(valueText.GetFirst(), valueText.GetCount()))
                return OutOfMemory(__LINE__);
            continue;
        }
        if (!valueText.Append(Char(0)))
            return OutOfMemory(__LINE__);
        quoted = AppendQuotedText(text, valueText.GetFirst());
        if (!quoted)
            return quoted.GetError();
    }
    Id id{};
    if (!text.Append('>') || !Id::InitFromCString(id, text))
        return OutOfMemory(__LINE__);
    return id;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Shared pieces
// ---------------------------------------------------------------------------------------------------------

Bool AppendBytes(BaseArray<Char>& text, const Char* bytes, Int count)
{
    if (count <= 0)
        return true;
    Int at = text.GetCount();
    if (!text.Resize(at + count))
        return false;
    std::memcpy(text.GetFirst() + at, bytes, size_t(count));
    return true;
}

void InitDataTypeFromUnderlying(DataTypeImpl& record, const DataTypeImpl& base, const Id& id, VALUEKIND bits,
                                VALUEKIND mask)
{
    UInt32 keptFlags = record.GetFlags() & DataTypeImpl::FLAG_STATIC;
    DataTypeImpl::DestructStatic(record);
    DataType underlying(&base);
    DataType element = base._elementType;
    const Char* text = Id::AddTextReference(id);
    static_cast<void>(text);
    record._id = id;
    record._size = base._size;
    record._alignment = base._alignment;
    record._valueKind = bits | (base._valueKind & ~mask);
    record._flags = keptFlags;
    DataType::MoveAssign(record._underlyingType, underlying);
    DataType::MoveAssign(record._elementType, element);
    record._parametricType = nullptr;
    record._typeArgs = nullptr;
    record._conversions = DataTypeConversions{};
    // Shared, never owned: the base outlives the record, which holds a reference to it.
    record._defaultValue = base._defaultValue;
    std::memcpy(static_cast<void*>(&record._construct), static_cast<const void*>(&base._construct),
                sizeof(DataTypeImpl) - offsetof(DataTypeImpl, _construct));
}

const DataTypeImpl* StripConstQualifiers(const DataTypeImpl* type)
{
    for (Int depth = 0; type && type->HasKind(VALUEKIND::CONST_QUALIFIED) && depth < UNDERLYING_DEPTH_LIMIT; ++depth)
        type = type->_underlyingType.GetPointer();
    return type;
}

Result<void> AppendQuotedText(CString& target, const Char* text)
{
    if (!CString::MakeWritable(target))
        return PrivateGetNullReturnError(1);
    if (!target.Append('"'))
        return OutOfMemory(__LINE__);
    const Char* at = text ? text : "";
    while (*at != 0)
    {
        if ((*at == '"' || *at == '\\') && !target.Append('\\'))
            return OutOfMemory(__LINE__);
        // The run up to the next character that needs a backslash goes in one append.
        const Char* end = at + 1;
        while (*end != 0 && *end != '"' && *end != '\\')
            ++end;
        if (!target.Append(at, Int(end - at)))
            return OutOfMemory(__LINE__);
        at = end;
    }
    if (!target.Append('"'))
        return OutOfMemory(__LINE__);
    return OK;
}

Bool IsSupportedEnumUnderlyingType(const DataTypeImpl& underlying)
{
    constexpr VALUEKIND REFERRING = VALUEKIND::REFERENCE_MASK | VALUEKIND::POINTER | VALUEKIND::DATAPTR |
                                    VALUEKIND::BLOCK | VALUEKIND::STRIDED_BLOCK;
    const DataTypeImpl* unqualified = StripConstQualifiers(&underlying);
    if (underlying.HasKind(REFERRING) || !unqualified || unqualified->HasKind(REFERRING))
        return false;
    // Over another enumeration a value would print as an enumerator's name but read back from the text as a value
    // of the inner type, so the id would name another enumeration.
    if (unqualified->HasKind(VALUEKIND::ENUM | VALUEKIND::ENUM_LIST | VALUEKIND::ENUM_FLAGS))
        return false;
    // A counted reference to a generic type holds objects that it can neither release nor compare through that
    // type, so the enumerators would leak and their id would not read back.
    if (unqualified->HasKind(VALUEKIND::PTR_MASK))
    {
        const DataTypeImpl* element = StripConstQualifiers(unqualified->_elementType.GetPointer());
        constexpr VALUEKIND OPAQUE = VALUEKIND::VOID_TYPE | VALUEKIND::GENERIC | VALUEKIND::GENERIC_ARITHMETIC;
        if (!element || element->HasKind(OPAQUE))
            return false;
    }
    return true;
}

Error CreateUnsupportedEnumUnderlyingTypeError(const SourceLocation& location, const DataType& underlying)
{
    String message = FormattedStringToString(FormatText("Unsupported underlying type @ of enumeration.", underlying));
    return IllegalArgumentErrorWithMessage(location, message);
}

Result<void> IdDataPair::CopyFrom(IdDataPair& target, const IdDataPair& source)
{
    if (&target == &source)
        return OK;
    Release(&target, 1);
    Id::AddTextReference(source.name);
    target.name = source.name;
    Result<void> copied = Data::CopyFrom(target.value, source.value);
    if (!copied)
    {
        Release(&target, 1);
        return copied;
    }
    return OK;
}

void IdDataPair::Release(IdDataPair* entries, Int count)
{
    for (Int i = count - 1; i >= 0; --i)
    {
        Data::Reset(entries[i].value);
        if (entries[i].name.IsOwned())
            Id::ReleaseText(entries[i].name);
        entries[i].name = Id{};
    }
}

IdDataPair* IdDataArray::Grow(BaseArray<IdDataPair>& array, Int added, Int flags)
{
    return array.AppendSpace(added, COLLECTION_RESIZE_FLAGS(flags));
}

void IdDataArray::Relocate(IdDataPair* from, IdDataPair* to, Int count)
{
    // An entry's move hands over the name's words and the value (its type's MoveConstructData) and leaves the
    // source empty, which is what the array's own growth relies on too.
    BaseArray<IdDataPair>::MoveElements(from, to, count);
}

// ---------------------------------------------------------------------------------------------------------
// Enumeration types
// ---------------------------------------------------------------------------------------------------------

EnumTypeImpl* EnumTypeImpl::From(const DataTypeImpl* type)
{
    if (!type || !type->HasKind(VALUEKIND::ENUM) || type->HasKind(VALUEKIND::CONST_QUALIFIED) || type->_parametricType)
        return nullptr;
    if (type->_toString != &EnumTypeToString)
        return nullptr;
    return reinterpret_cast<EnumTypeImpl*>(const_cast<DataTypeImpl*>(type));
}

void EnumTypeImpl::ReleaseContent(EnumTypeImpl& type)
{
    if (type._enumerators)
    {
        IdDataPair::Release(type._enumerators, type._count);
        for (Int i = 0; i < type._count; ++i)
            type._enumerators[i].~IdDataPair();
        HookFree(std::exchange(type._enumerators, nullptr));
    }
    type._count = 0;
    type._capacity = 0;
    DataTypeImpl::DestructStatic(type._type);
}

void EnumTypeImpl::DrainSet(void (*leaking)(DataTypeImpl* type))
{
    g_enumTypes.Drain(&EnumLink,
                      [leaking](DataTypeImpl* type)
                      {
                          if (ReferenceCountWord(type) >= REFERENCE_ONE && leaking)
                              leaking(type);
                          else
                              DestroyEnumType(&AsEnum(type));
                      });
}

MadeTypeSetInfo EnumTypeImpl::GetSetInfo()
{
    return g_enumTypes.GetInfo(&EnumLink);
}

Result<DataType> GetEnumTypeImpl(const DataType& underlyingType, Block<const IdDataPair> enumerators)
{
    const DataTypeImpl* underlying = underlyingType.GetPointer();
    if (!underlying)
        return IllegalArgument("underlyingType", __LINE__);
    if (enumerators.GetCount() < 0 || (enumerators.GetCount() > 0 && !enumerators.GetFirst()))
        return IllegalArgument("enumerators", __LINE__);
    if (!IsSupportedEnumUnderlyingType(*underlying))
        return CreateUnsupportedEnumUnderlyingTypeError(Here(__LINE__), underlyingType);
    UInt64 hash = EnumKeyHash(underlying, enumerators);
    auto matches = [&](const DataTypeImpl* candidate) { return EnumMatches(candidate, hash, underlying, enumerators); };
    if (DataTypeImpl* found = g_enumTypes.Find(hash, &EnumLink, matches))
        return DataType(found);

    EnumTypeImpl* type = AllocEnumType(hash);
    if (!type)
        return CreateOutOfMemoryError(Here(__LINE__));
    Int count = enumerators.GetCount();
    if (count > 0)
    {
        Int capacity = (count + ENUMERATOR_CHUNK - 1) / ENUMERATOR_CHUNK * ENUMERATOR_CHUNK;
        SourceLocation location = Here(__LINE__);
        void* storage =
            count < (Int(1) << 40) ? HookAlloc(capacity * Int(sizeof(IdDataPair)), true, &location) : nullptr;
        if (!storage)
        {
            DestroyEnumType(type);
            return CreateOutOfMemoryError(Here(__LINE__));
        }
        type->_enumerators = static_cast<IdDataPair*>(storage);
        type->_capacity = capacity;
        for (Int i = 0; i < count; ++i)
        {
            new (&type->_enumerators[i]) IdDataPair();
            type->_count = i + 1;
            if (!IdDataPair::CopyFrom(type->_enumerators[i], enumerators[i]))
            {
                DestroyEnumType(type);
                return CreateOutOfMemoryError(Here(__LINE__));
            }
        }
    }

    Result<Id> built = BuildEnumId(*underlying, type->GetEnumerators());
    if (!built)
    {
        DestroyEnumType(type);
        return built.GetError();
    }
    Id id = built.GetValue();
    InitDataTypeFromUnderlying(type->_type, *underlying, id, VALUEKIND::ENUM, VALUEKIND::INTEGRAL);
    // The record took its own reference of the text.
    Id::ReleaseText(id);
    type->_type._toString = &EnumTypeToString;

    DataTypeImpl* inserted = g_enumTypes.Insert(&type->_type, hash, &EnumLink, matches);
    if (!inserted)
    {
        DestroyEnumType(type);
        return CreateOutOfMemoryError(Here(__LINE__));
    }
    if (inserted != &type->_type)
    {
        DestroyEnumType(type);
        return DataType(inserted);
    }
    // The new record's count word holds the caller's reference already.
    return DataType::Adopt(inserted);
}

Block<const IdDataPair> GetEnumeratorsImpl(const DataType& type)
{
    const DataTypeImpl* at = type.GetPointer();
    for (Int depth = 0; at && depth < UNDERLYING_DEPTH_LIMIT; ++depth)
    {
        if (at->HasKind(VALUEKIND::ENUM))
        {
            if (const EnumTypeImpl* found = EnumTypeImpl::From(at))
                return found->GetEnumerators();
            return {};
        }
        at = at->_underlyingType.GetPointer();
    }
    return {};
}

Result<void> RegisterEnumTypeImpl(DataTypeImpl& record, const Id& id, Int size, Bool isSigned, Bool isFlags,
                                  const void* values, const Char* names)
{
    INTEGER_TYPE integer;
    switch (size)
    {
    case 1:
        integer = isSigned ? INTEGER_TYPE::CHAR : INTEGER_TYPE::UCHAR;
        break;
    case 2:
        integer = isSigned ? INTEGER_TYPE::INT16 : INTEGER_TYPE::UINT16;
        break;
    case 4:
        integer = isSigned ? INTEGER_TYPE::INT32 : INTEGER_TYPE::UINT32;
        break;
    case 8:
        integer = isSigned ? INTEGER_TYPE::INT64 : INTEGER_TYPE::UINT64;
        break;
    default:
        return IllegalArgument("size == 1 || size == 2 || size == 4 || size == 8", __LINE__);
    }
    if (!names)
        return IllegalArgument("names", __LINE__);
    if (!values && names[0] != 0)
        return IllegalArgument("values", __LINE__);
    const DataTypeImpl& underlying = GetIntegerDataType(integer);

    BaseArray<IdDataPair> list;
    const Char* name = names;
    const UChar* slot = static_cast<const UChar*>(values);
    for (; *name != 0; name += std::strlen(name) + 1, slot += 8)
    {
        IdDataPair entry;
        Result<void> set = Data::SetFromPtr(entry.value, ConstDataPtr{&underlying, slot});
        if (!set)
            return set;
        if (!Id::Init(entry.name, name, false))
            return IllegalArgument("name", __LINE__);
        if (!list.Append(std::move(entry)))
            return CreateOutOfMemoryError(Here(__LINE__));
    }
    // Called directly: the kernel's enumerations are registered before the library's slots may be filled.
    Result<DataType> type =
        GetEnumTypeImpl(DataType(&underlying), static_cast<const BaseArray<IdDataPair>&>(list).GetBlock());
    if (!type)
        return type.GetError();
    InitDataTypeFromUnderlying(record, *type.GetValue(), id, isFlags ? VALUEKIND::ENUM_FLAGS : VALUEKIND::ENUM_LIST,
                               VALUEKIND::ENUM);
    return OK;
}

// ---------------------------------------------------------------------------------------------------------
// Made types in general
// ---------------------------------------------------------------------------------------------------------

DataTypeImpl** GetMadeTypeLinkWord(DataTypeImpl& type)
{
    if (EnumTypeImpl* e = EnumTypeImpl::From(&type))
        return &e->_link;
    if (DelegateTypeImpl* d = DelegateTypeImpl::From(&type))
        return &d->_link;
    return nullptr;
}

Bool ResetMadeTypeContent(DataTypeImpl& type)
{
    EnumTypeImpl* e = EnumTypeImpl::From(&type);
    DelegateTypeImpl* d = e ? nullptr : DelegateTypeImpl::From(&type);
    if (!e && !d)
        return false;
    VALUEKIND kind = type._valueKind;
    const ParametricType* parametric = type._parametricType;
    UInt32 flags = type.GetFlags() & ~DataTypeImpl::FLAG_OWNS_DEFAULT_VALUE;
    DataTypeImpl::ToStringFn text = type._toString;
    if (e)
        EnumTypeImpl::ReleaseContent(*e);
    else
        DelegateTypeImpl::ReleaseContent(*d);
    SetUninitialized(type);
    type._valueKind = kind;
    type._parametricType = parametric;
    type._flags = flags;
    // Keeps the record recognisable as what it was, so that its last release still finds its kind.
    type._toString = text;
    return true;
}

void DrainMadeTypeSet(MADE_TYPE_SET set, void (*leaking)(DataTypeImpl* type))
{
    if (set == MADE_TYPE_SET::ENUM_TYPES)
        EnumTypeImpl::DrainSet(leaking);
    else
        DelegateTypeImpl::DrainSet(leaking);
}

void FreeMadeType(DataTypeImpl& type)
{
    if (EnumTypeImpl* e = EnumTypeImpl::From(&type))
        DestroyEnumType(e);
    else if (DelegateTypeImpl* d = DelegateTypeImpl::From(&type))
    {
        DelegateTypeImpl::ReleaseContent(*d);
        HookFree(d);
    }
}

MadeTypeSetInfo GetMadeTypeSetInfo(MADE_TYPE_SET set)
{
    return set == MADE_TYPE_SET::ENUM_TYPES ? EnumTypeImpl::GetSetInfo() : DelegateTypeImpl::GetSetInfo();
}

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr)
