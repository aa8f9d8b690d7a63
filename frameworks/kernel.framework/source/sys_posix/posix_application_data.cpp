// The application layer's data helpers: whole-buffer stream conversion, the decimal text of 32-bit integers, the
// array objects of ids with their data type, and the typed Data setters of zelvo/applicationdata.h.
#include "zelvo/applicationdata.h"

#include <cstring>
#include <new>
#include <utility>

#include "zelvo/dataregistration.h"
#include "zelvo/errorbase.h"
#include "zelvo/formatargs.h"
#include "zelvo/module.h"
#include "zelvo/registration.h"

namespace zelvo
{

namespace
{

constexpr const Char* SOURCE_NAME = "posix_application_data";

SourceLocation Here(Int line)
{
    return SourceLocation{SOURCE_NAME, line, nullptr};
}

// The error of the kind with the formatted message, made the thread's current error.
template <typename... ARGS> Error CurrentFormattedError(CORE_ERROR kind, Int line, const Char* format, const ARGS&... values)
{
    FormattedString* text = FormatText(format, values...);
    if (!text)
        return SetCurrentError(CreateStandardError(kind, Here(line)));
    Error error = CreateStandardErrorWithMessage(kind, Here(line), text->GetText());
    FreeFormattedString(text);
    return SetCurrentError(std::move(error));
}

Error CurrentOutOfMemory(Int line)
{
    return SetCurrentError(CreateOutOfMemoryError(Here(line)));
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Whole-buffer conversion
// ---------------------------------------------------------------------------------------------------------

Result<void> PrivateConvertWholeBuffer(const StreamConversionRef& conversion, const void* source, Int count,
                                       ArrayInterface& destination, Int flags)
{
    if (!conversion)
        return SetCurrentError(CreateNullptrError(Here(__LINE__)));
    StreamConversionObject& converter = *conversion.Get();
    const Int blockSize = converter.GetBlockSize();
    if (count < 0 || (count > 0 && !source) || blockSize <= 0 || count % blockSize != 0)
        return CurrentFormattedError(CORE_ERROR::ILLEGAL_STATE, __LINE__, "source size @ must be a multiple of @.",
                                     count, blockSize);
    const Int elementSize = converter.GetClass().sourceElementSize;
    const auto* bytes = static_cast<const UChar*>(source);
    Bool finished = false;
    // One final-part step; a consumed count outside 0 .. n would make the loop read outside the source.
    auto step = [&](const void* part, Int n) -> Result<Int>
    {
        Result<Int> consumed = converter.ConvertImpl(part, n, destination, flags, true, finished);
        if (consumed && (consumed.GetValue() < 0 || consumed.GetValue() > n))
            return CurrentFormattedError(CORE_ERROR::ILLEGAL_STATE, __LINE__, "conversion @ consumed @ of @ elements.",
                                         converter.GetClass().id, consumed.GetValue(), n);
        return consumed;
    };
    auto stalled = [&]()
    {
        return CurrentFormattedError(
            CORE_ERROR::ILLEGAL_STATE, __LINE__,
            "conversion @ consumed and wrote nothing at the end of the input without finishing.",
            converter.GetClass().id);
    };
    Int position = 0;
    while (position < count && !finished)
    {
        const Int remaining = count - position;
        if (remaining >= blockSize)
        {
            Result<Int> consumed = step(bytes + position * elementSize, remaining);
            if (!consumed)
                return consumed.GetError();
            if (consumed.GetValue() > 0)
            {
                position += consumed.GetValue();
                continue;
            }
            if (finished)
                break;
        }
        // The rest as a part of its own, until the conversion takes some of it or finishes; a step that does
        // neither and writes nothing would be repeated for ever.
        BaseArray<UChar> rest;
        UChar* place = rest.AppendSpace(remaining * elementSize);
        if (!place)
            return CurrentOutOfMemory(__LINE__);
        std::memcpy(place, bytes + position * elementSize, size_t(remaining * elementSize));
        rest.PrivateSetCount(remaining * elementSize);
        while (true)
        {
            const Int written = destination.GetCount();
            Result<Int> consumed = step(rest.GetFirst(), remaining);
            if (!consumed)
                return consumed.GetError();
            if (consumed.GetValue() > 0)
            {
                position += consumed.GetValue();
                break;
            }
            if (finished)
                break;
            if (destination.GetCount() == written)
                return stalled();
        }
    }
    // The flush: empty final parts until the conversion has written everything it holds.
    while (!finished)
    {
        const Int written = destination.GetCount();
        Result<Int> consumed = step(count > 0 ? bytes + count * elementSize : bytes, 0);
        if (!consumed)
            return consumed.GetError();
        if (!finished && destination.GetCount() == written)
            return stalled();
    }
    return OK;
}

// ---------------------------------------------------------------------------------------------------------
// Decimal texts
// ---------------------------------------------------------------------------------------------------------

String PrivateStringFromUInt32(UInt32 value)
{
    return String::UIntToString(UInt64(value));
}

String PrivateStringFromInt32(Int32 value)
{
    return String::IntToString(Int64(value));
}

// ---------------------------------------------------------------------------------------------------------
// Arrays of ids
// ---------------------------------------------------------------------------------------------------------

namespace
{

// Copies of the ids into ids (emptied first); the array's own copies add a reference to each owned text. False
// when short.
Bool CopyIds(BaseArray<Id>& ids, Block<const Id> source)
{
    ids.Flush();
    return source.GetCount() == 0 || bool(ids.Insert(0, source));
}

String IdArrayToString(const DataTypeImpl*, const void* value, const FormatStatement*)
{
    const auto& array = *static_cast<const CowArrayRef<Id>*>(value);
    String text;
    Bool ok = bool(text.AppendUtf8("{"));
    Bool first = true;
    for (const Id& id : array.GetBlock())
    {
        if (!first)
            ok = ok && bool(text.AppendUtf8(","));
        first = false;
        ok = ok && bool(text.AppendUtf8(id.GetText(), id.GetLength()));
    }
    ok = ok && bool(text.AppendUtf8("}"));
    return ok ? text : String();
}

constexpr DataTypeImpl MakeIdArrayType()
{
    DataTypeImpl record = MakeNativeDataType<CowArrayRef<Id>>(
        Id::FromLiteral("net.zelvo.parametrictype.cowreference<net.zelvo.parametrictype.array<net.zelvo.datatype.id>>"));
    record._toString = &IdArrayToString;
    return record;
}

// In static storage with a header, as the built-in records are: handles never count a static record.
constinit StaticDataTypeStorage g_idArrayStorage{{0, 0}, MakeIdArrayType(), SOURCE_NAME, nullptr};
DataTypeImpl& g_idArrayType = g_idArrayStorage._type;

} // namespace

template <> void CowArrayRef<Id>::Release(CowArrayObject<Id>* object)
{
    if (object && ReleaseReference(object))
    {
        object->~CowArrayObject<Id>();
        System::Free(object);
    }
}

template <> BaseArray<Id>* CowArrayRef<Id>::MakeWritable()
{
    if (_object && !zelvo::IsShared(_object))
        return &_object->array;
    BaseArray<Id> copy;
    if (_object && !CopyIds(copy, static_cast<const BaseArray<Id>&>(_object->array).GetBlock()))
        return nullptr;
    Result<CowArrayRef> made = Create(std::move(copy));
    if (!made)
        return nullptr;
    *this = std::move(made).GetValue();
    return &_object->array;
}

template <> const DataTypeImpl& GetCowArrayDataType<Id>()
{
    return g_idArrayType;
}

Result<CowArrayRef<Id>> CopyIdArray(Block<const Id> ids)
{
    BaseArray<Id> copy;
    if (!CopyIds(copy, ids))
        return CurrentOutOfMemory(__LINE__);
    Result<CowArrayRef<Id>> made = CowArrayRef<Id>::Create(std::move(copy));
    if (!made)
        return SetCurrentError(made.GetError());
    return made;
}

// ---------------------------------------------------------------------------------------------------------
// Typed setters
// ---------------------------------------------------------------------------------------------------------

namespace
{

ZELVO_DECLARATION_REGISTER(g_float64TypeDeclaration, DATATYPE, "float64");
ZELVO_DECLARATION_REGISTER(g_bytesValueTypeDeclaration, DATATYPE, "net.zelvo.datatype.bytesvalue");

// The answer for a type that is not there (the rule of the plain setters), made the thread's current error.
Error MissingTypeError(Data& data, const Id& typeId)
{
    Result<void> refused = PrivateSetPlainDataValue(data, nullptr, typeId, nullptr);
    return SetCurrentError(refused.GetError());
}

// A plain value of a declared or static type.
Result<void> SetPlain(Data& data, const DataTypeImpl* type, const Id& typeId, const void* value)
{
    if (!type)
        return MissingTypeError(data, typeId);
    return PrivateSetPlainDataValue(data, type, typeId, value);
}

// A moved value (the replaced one leaves with value).
template <typename T> Result<void> SetMoved(Data& data, const DataTypeImpl* type, const Id& typeId, T& value)
{
    if (!type)
        return MissingTypeError(data, typeId);
    if (type->_size != Int(sizeof(T)))
        return SetCurrentError(IllegalArgumentErrorWithMessage(Here(__LINE__), "The type does not hold this value."));
    Result<void> set = PrivateMoveIntoData(data, *type, value);
    if (!set)
        return SetCurrentError(set.GetError());
    return set;
}

constexpr Id STRING_TYPE_ID = Id::FromLiteral("net.zelvo.parametrictype.cowreference<net.zelvo.interface.string>");

} // namespace

template <> Result<void> SetDataValue<Int64>(Data& data, Int64 value)
{
    return SetPlain(data, &GetIntegerDataType(INTEGER_TYPE::INT64), Id::FromLiteral("int64"), &value);
}

template <> Result<void> SetDataValue<Float64>(Data& data, Float64 value)
{
    return SetPlain(data, PrivateGetDeclaredDataType(g_float64TypeDeclaration), Id::FromLiteral("float64"), &value);
}

template <> Result<void> SetDataValue<BytesValue>(Data& data, BytesValue value)
{
    return SetPlain(data, PrivateGetDeclaredDataType(g_bytesValueTypeDeclaration), Id::FromLiteral("net.zelvo.datatype.bytesvalue"),
                    &value);
}

template <> Result<void> SetDataValue<CowArrayRef<Id>>(Data& data, CowArrayRef<Id> value)
{
    return SetMoved(data, &g_idArrayType, g_idArrayType._id, value);
}

Result<void> SetDataValueCopy(Data& data, const String& value)
{
    String copy(value);
    const DataType type = PrivateGetCOWRefDataType(COWREF_TYPE::STRING);
    return SetMoved(data, type.GetPointer(), STRING_TYPE_ID, copy);
}

Result<void> SetDataValueCopy(Data& data, Block<const Id> ids)
{
    Result<CowArrayRef<Id>> array = CopyIdArray(ids);
    if (!array)
        return array.GetError();
    return SetDataValue<CowArrayRef<Id>>(data, std::move(array).GetValue());
}

Result<void> SetMovedObjectRef(Data& data, LazyDataTypeRecord& type, ObjectRef& object)
{
    Result<void> made = LazyDataTypeRecord::Initialize(type, true);
    const DataTypeImpl* resolved = type._type.GetPointer();
    if (resolved == &GetInvalidTypeRecord())
        resolved = nullptr;
    if (!resolved && !made && !data.IsEmpty())
        return SetCurrentError(made.GetError());
    // The object leaves the caller only on success; what the swap hands back is the replaced one.
    ObjectRef value = std::move(object);
    Result<void> set = SetMoved(data, resolved, GetInvalidTypeRecord()._id, value);
    if (!set)
        object = std::move(value);
    return set;
}

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr)
