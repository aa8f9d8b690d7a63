// The UTF text encoder and decoder (classes of the stream-conversion base class with a component of their own),
// their factories in the stream-conversion registry, the attributes of their settings and of conversion tests,
// the typed Data setters and attribute accessors, the pair and dictionary arrays, the self-test set and
// ReadUtfFile.
#include <cstring>
#include <new>
#include <utility>

#include "zelvo/componentobject.h"
#include "zelvo/arrayinterface.h"
#include "zelvo/errorbase.h"
#include "zelvo/formatargs.h"
#include "zelvo/module.h"
#include "zelvo/objectbase.h"
#include "zelvo/output.h"
#include "zelvo/registrybase.h"
#include "zelvo/streamconversion.h"

namespace zelvo
{

namespace
{

// The caller passes its own __LINE__ because that macro expanded in here would name this function
// for each failure; the file name can be filled in here since the callers are in the same file.
Error OutOfMemory(Int line)
{
    return CreateOutOfMemoryError(SourceLocation{__FILE__, line, nullptr});
}

// ---------------------------------------------------------------------------------------------------------
// Types of the array attributes
// ---------------------------------------------------------------------------------------------------------

constinit DataTypeImpl g_utf32ArrayType = MakeNativeDataType<CowArrayRef<Utf32Char>>(
    Id::FromLiteral("net.zelvo.parametrictype.cowreference<net.zelvo.parametrictype.array<utf32char>>"));
constinit DataTypeImpl g_charArrayType = MakeNativeDataType<CowArrayRef<Char>>(
    Id::FromLiteral("net.zelvo.parametrictype.cowreference<net.zelvo.parametrictype.array<char>>"));
constinit DataTypeImpl g_testSetArrayType = MakeNativeDataType<CowArrayRef<ConversionTestSet>>(Id::FromLiteral(
    "net.zelvo.parametrictype.cowreference<net.zelvo.parametrictype.array<net.zelvo.datatype.conversiontestset>>"));
constinit DataTypeImpl g_dictionaryArrayType = MakeNativeDataType<CowArrayRef<DataDictionary>>(Id::FromLiteral(
    "net.zelvo.parametrictype.cowreference<net.zelvo.parametrictype.array<net.zelvo.datatype.datadictionary>>"));
// The text form of an array of Strings: "{", the elements separated by ",", "}".
String StringArrayToString(const DataTypeImpl*, const void* value, const FormatStatement*)
{
    // The formatting arguments are ignored, so the text does not depend on a format statement.
    // Once an append fails, ok stays false, the remaining steps are skipped and the result is an
    // empty String rather than a cut-off list. An empty array gives "{}", and two elements a and b
    // give "{a,b}" without quoting, so a comma inside an element cannot be told from a separator.
    const auto& array = *static_cast<const CowArrayRef<String>*>(value);
    String text;
    Bool ok = bool(text.AppendUtf8("{"));
    const Block<const String> items = array.GetBlock();
    for (Int i = 0; ok && i < items.GetCount(); ++i)
    {
        if (i > 0)
            ok = bool(text.AppendUtf8(","));
        ok = ok && bool(text.Append(items[i]));
    }
    ok = ok && bool(text.AppendUtf8("}"));
    return ok ? text : String();
}

// Has to be constexpr because g_stringArrayType below is constinit: the whole record must be
// computable before the program runs.
constexpr DataTypeImpl MakeStringArrayType()
{
    // Starts from the common record for native types and replaces just the text function, so the
    // other operations stay those the plain array types get.
    DataTypeImpl record = MakeNativeDataType<CowArrayRef<String>>(Id::FromLiteral(
        "net.zelvo.parametrictype.cowreference<net.zelvo.parametrictype.array<net.zelvo.datatype.string>>"));
    record._toString = &StringArrayToString;
    return record;
}

constinit DataTypeImpl g_stringArrayType = MakeStringArrayType();
constinit DataTypeImpl g_urlArrayType = MakeNativeDataType<CowArrayRef<Url>>(Id::FromLiteral(
    "net.zelvo.parametrictype.cowreference<net.zelvo.parametrictype.array<net.zelvo.datatype.url>>"));
// Describes a single pair, whereas g_testSetArrayType describes the shared array of them. A Data
// holding one does not match the record of the other.
constinit DataTypeImpl g_testSetType =
    MakeNativeDataType<ConversionTestSet>(Id::FromLiteral("net.zelvo.datatype.conversiontestset"));

} // namespace

// These specialisations give other code the address of the one record per element type.
// PrivateSetPlainDataValue compares types by address and TypeOf further down names the same
// records, so a second record with the same Id would not be taken as equal there.
template <> const DataTypeImpl& GetCowArrayDataType<Utf32Char>()
{
    return g_utf32ArrayType;
}

template <> const DataTypeImpl& GetCowArrayDataType<Char>()
{
    return g_charArrayType;
}

template <> const DataTypeImpl& GetCowArrayDataType<ConversionTestSet>()
{
    return g_testSetArrayType;
}

template <> const DataTypeImpl& GetCowArrayDataType<DataDictionary>()
{
    return g_dictionaryArrayType;
}

template <> const DataTypeImpl& GetCowArrayDataType<String>()
{
    return g_stringArrayType;
}

template <> const DataTypeImpl& GetCowArrayDataType<Url>()
{
    return g_urlArrayType;
}

const DataTypeImpl& GetConversionTestSetDataType()
{
    return g_testSetType;
}

// ---------------------------------------------------------------------------------------------------------
// Pairs and pair arrays
// ---------------------------------------------------------------------------------------------------------

ConversionTestSet::ConversionTestSet(const ConversionTestSet& other)
    : conversionId(other.conversionId), settings(other.settings)
{
    // The member initialiser copies the Id without counting it, while the destructor releases a
    // text reference. This call adds the one that the new object will give up.
    static_cast<void>(Id::AddTextReference(conversionId));
}

ConversionTestSet& ConversionTestSet::operator=(const ConversionTestSet& other)
{
    if (this != &other)
    {
        // The new reference is taken before the old one is dropped. If both objects name the same
        // text and this one held the last other reference, releasing first could free the text
        // that is about to be assigned.
        static_cast<void>(Id::AddTextReference(other.conversionId));
        Id::ReleaseText(conversionId);
        conversionId = other.conversionId;
        settings = other.settings;
    }
    return *this;
}

ConversionTestSet& ConversionTestSet::operator=(ConversionTestSet&& other) noexcept
{
    if (this != &other)
    {
        // No reference is added here: the one held by other changes owner. Leaving an empty Id
        // behind keeps the destructor of other from releasing the same reference a second time.
        // The self-check matters, as without it the text would be released and then kept.
        Id::ReleaseText(conversionId);
        conversionId = std::exchange(other.conversionId, Id());
        settings = std::move(other.settings);
    }
    return *this;
}

ConversionTestSet::~ConversionTestSet()
{
    Id::ReleaseText(conversionId);
}

void ReleaseIdRefPairArray(IdRefPair* elements, Int n)
{
    // Runs from the last element to the first, the reverse of construction order. A null array or
    // a count of zero does nothing. The memory itself is not freed here.
    for (Int i = n - 1; elements && i >= 0; --i)
    {
        elements[i].settings.Reset();
        Id::ReleaseText(elements[i].conversionId);
        // Cleared after the release so that the element no longer names a reference it has given
        // up; releasing the array again would then find empty elements.
        elements[i].conversionId = Id();
    }
}

void MoveIdRefPairs(IdRefPair* source, IdRefPair* destination, Int n)
{
    // Source and destination may overlap, as when elements shift within one buffer, so this must
    // not be replaced by a plain forward copy.
    PrivateMoveOverlapping(source, destination, n);
}

void ReleaseDataDictionaryArray(DataDictionary* elements, Int n)
{
    // Resets the dictionaries in place, last one first, and leaves the storage to the caller. A
    // null array is accepted whatever n says.
    for (Int i = n - 1; elements && i >= 0; --i)
        elements[i].Reset();
}

// ---------------------------------------------------------------------------------------------------------
// Typed Data setters
// ---------------------------------------------------------------------------------------------------------

Result<void> PrivateSetPlainDataValue(Data& data, const DataTypeImpl* type, const Id& typeId, const void* value)
{
    if (!type)
    {
        // A missing type leaves the Data as it is: emptying it would lose the value without a word.
        if (data.IsEmpty())
            return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
        return CreateUnregisteredDataTypeError(ZELVO_SOURCE_LOCATION, typeId);
    }
    if (!value)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    // The Data already holds a value of this very type, so the bytes are overwritten in place and
    // no new storage is needed. Copying bytes is right just for plain types: a value that owns a
    // reference or memory would lose its old content without a release, which is why arrays go
    // through SetArrayData.
    if (data.GetType() == type)
    {
        std::memcpy(data.GetValueAddress(), value, size_t(type->_size));
        return OK;
    }
    // The value is built in a separate Data and moved over at the end. If initialisation or
    // storage fails, the caller's Data still has its former type and value.
    Data fresh;
    Result<void> made = Data::Init(fresh, DataType(type));
    if (!made)
        return made;
    void* place = fresh.GetValueAddress();
    if (!place)
        return OutOfMemory(__LINE__);
    std::memcpy(place, value, size_t(type->_size));
    data = std::move(fresh);
    return OK;
}

namespace
{

// Picks the type record from the element type, so a new array type needs a GetCowArrayDataType
// specialisation before it can be stored. The reference is moved on, not copied as bytes.
template <typename T> Result<void> SetArrayData(Data& data, CowArrayRef<T>&& value)
{
    return PrivateSetCowArrayData(data, GetCowArrayDataType<T>(), std::move(value));
}

} // namespace

template <> Result<void> SetDataValue<Int32>(Data& data, Int32 value)
{
    // The Id is used just for the error that reports a missing type. The record's address comes
    // from a reference here, so that branch is not taken from this call.
    return PrivateSetPlainDataValue(data, &GetIntegerDataType(INTEGER_TYPE::INT32), Id::FromLiteral("int32"), &value);
}

template <> Result<void> SetDataValue<Bool>(Data& data, Bool value)
{
    return PrivateSetPlainDataValue(data, &GetBoolDataType(), Id::FromLiteral("bool"), &value);
}

template <> Result<void> SetDataValue<SourceLocation>(Data& data, SourceLocation value)
{
    return PrivateSetPlainDataValue(data, &GetSourceLocationDataType(),
                                    Id::FromLiteral("net.zelvo.datatype.sourcelocation"), &value);
}

template <> Result<void> SetDataValue<CowArrayRef<Utf32Char>>(Data& data, CowArrayRef<Utf32Char> value)
{
    return SetArrayData(data, std::move(value));
}

template <> Result<void> SetDataValue<CowArrayRef<Char>>(Data& data, CowArrayRef<Char> value)
{
    return SetArrayData(data, std::move(value));
}

template <> Result<void> SetDataValue<CowArrayRef<String>>(Data& data, CowArrayRef<String> value)
{
    return SetArrayData(data, std::move(value));
}

template <> Result<void> SetDataValue<CowArrayRef<Url>>(Data& data, CowArrayRef<Url> value)
{
    return SetArrayData(data, std::move(value));
}

template <> Result<void> SetDataValue<CowArrayRef<ConversionTestSet>>(Data& data, CowArrayRef<ConversionTestSet> value)
{
    return SetArrayData(data, std::move(value));
}

Result<void> SetByteValue(Data& data, const DataTypeImpl& type, UChar value)
{
    // PrivateSetPlainDataValue copies as many bytes as the type states. With a type of four bytes
    // it would read three bytes past the single UChar, so other sizes are refused first.
    if (type._size != 1)
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "A byte value needs a type of one byte.");
    return PrivateSetPlainDataValue(data, &type, type._id, &value);
}

// ---------------------------------------------------------------------------------------------------------
// Attributes
// ---------------------------------------------------------------------------------------------------------

ZELVO_ATTRIBUTE_ID_REGISTER(g_attributeUtfTextEncoding, "net.zelvo.streamconversion.utftext.encoding");
// Read with the default false and copied into EncoderData::headerDone: setting it to true makes
// the encoder behave as if the mark had been written already.
ZELVO_ATTRIBUTE_ID_REGISTER(g_attributeUtfTextDontWriteHeader, "net.zelvo.streamconversion.utftext.dontwriteheader");
// Takes effect just when the start of the input carries none of the five marks. A mark found by
// DecoderConvert wins over this value.
ZELVO_ATTRIBUTE_ID_REGISTER(g_attributeUtfTextDefaultDecoding, "net.zelvo.streamconversion.utftext.default_decoding");
// MakeEntry sets this on the factory of the encoder alone. The decoder and test factories carry no
// such attribute, so readers have to treat its absence as false.
ZELVO_ATTRIBUTE_ID_REGISTER(g_attributeIsEncoder, "net.zelvo.streamconversion.isencoder");
ZELVO_ATTRIBUTE_ID_REGISTER(g_attributeTestSourceLocation, "net.zelvo.streamconversiontest.sourcelocation");
ZELVO_ATTRIBUTE_ID_REGISTER(g_attributeTestConversionTestSet, "net.zelvo.streamconversiontest.conversiontestset");
ZELVO_ATTRIBUTE_ID_REGISTER(g_attributeTestForbidSourceDuplication,
                            "net.zelvo.streamconversiontest.forbidsourceduplication");
// Used with more than one element type: encoder tests store code points under the source data and
// decoder tests store bytes. A reader that asks with the wrong type gets its default value from
// GetAttribute.
ZELVO_ATTRIBUTE_ID_REGISTER(g_attributeTestSrcData, "net.zelvo.streamconversiontest.srcdata");
ZELVO_ATTRIBUTE_ID_REGISTER(g_attributeTestCompareData, "net.zelvo.streamconversiontest.comparedata");

Result<Data> MakeAttributeKey(const AttributeId& attribute)
{
    InternedId id;
    if (const UIntPtr handle = attribute.GetKeyHandle())
    {
        // Adopt takes over a reference without adding one, so one is added first. Otherwise the
        // temporary key would give up the attribute's own reference when it is destroyed.
        id = InternedId::Adopt(InternedId::AddHandleReference(handle));
    }
    else
    {
        // Before the object system interned the attributes: the same text gives the same record then.
        Result<void> made = InternedId::InitFromCharPtr(id, attribute.GetText(), true);
        if (!made)
            return made.GetError();
    }
    // An attribute with an empty text is refused, since attributes without a text would otherwise
    // share one key and overwrite one another in the dictionary.
    if (id.IsEmpty())
        return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
    Data key;
    Result<void> set = key.SetValue(GetInternedIdDataType(), std::move(id));
    if (!set)
        return set.GetError();
    return key;
}

namespace
{

// Declared without a general body, so a value type that has no specialisation fails at link time
// instead of being read as something else. Each specialisation must name the record that
// SetDataValue stores for that type, or GetAttribute would not find values that were just written.
template <typename T> const DataTypeImpl& TypeOf();
template <> const DataTypeImpl& TypeOf<Int32>()
{
    return GetIntegerDataType(INTEGER_TYPE::INT32);
}
template <> const DataTypeImpl& TypeOf<Bool>()
{
    return GetBoolDataType();
}
template <> const DataTypeImpl& TypeOf<SourceLocation>()
{
    return GetSourceLocationDataType();
}
template <> const DataTypeImpl& TypeOf<CowArrayRef<Utf32Char>>()
{
    return g_utf32ArrayType;
}
template <> const DataTypeImpl& TypeOf<CowArrayRef<Char>>()
{
    return g_charArrayType;
}
template <> const DataTypeImpl& TypeOf<CowArrayRef<ConversionTestSet>>()
{
    return g_testSetArrayType;
}
template <> const DataTypeImpl& TypeOf<CowArrayRef<String>>()
{
    return g_stringArrayType;
}
template <> const DataTypeImpl& TypeOf<CowArrayRef<Url>>()
{
    return g_urlArrayType;
}

Result<void> StoreUnder(DataDictionary& dictionary, const AttributeId* attribute, Data&& value)
{
    // A TypedAttribute carries a pointer to its attribute, which may be null; setting through such
    // a one is an error, whereas GetAttribute answers the default value.
    if (!attribute)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    Result<Data> key = MakeAttributeKey(*attribute);
    if (!key)
        return key.GetError();
    return dictionary.SetData(std::move(key.GetValue()), std::move(value));
}

} // namespace

template <typename T> Result<void> SetAttribute(DataDictionary& dictionary, TypedAttribute<T> attribute, T value)
{
    // The value is wrapped in a Data before the dictionary is touched, so a failure to store the
    // value leaves the dictionary as it was. The typed attribute ties T to the key at compile
    // time; at run time the type record inside the Data does that work.
    Data data;
    Result<void> made = SetDataValue<T>(data, std::move(value));
    if (!made)
        return made;
    return StoreUnder(dictionary, attribute.attribute, std::move(data));
}

template <typename T> T GetAttribute(const DataDictionary& dictionary, TypedAttribute<T> attribute, T defaultValue)
{
    // The default is returned in four cases: no attribute, a key that cannot be made, no entry,
    // and an entry of another type. The caller cannot tell them apart, so a setting stored as Bool
    // but read as Int32 silently acts as if it were absent.
    if (!attribute.attribute)
        return defaultValue;
    Result<Data> key = MakeAttributeKey(*attribute.attribute);
    if (!key)
        return defaultValue;
    const Data* stored = dictionary.PrivateGetData(key.GetValue());
    if (!stored)
        return defaultValue;
    // GetPtr is asked for the exact type T and a null answer means that the entry holds something
    // else. Only after this check is the cast in the next line valid.
    const void* value = Data::GetPtr(*stored, &TypeOf<T>());
    return value ? *static_cast<const T*>(value) : defaultValue;
}

// The two templates are defined in this source file, so other files can link just the types
// instantiated here. A further type needs a SetDataValue and a TypeOf specialisation as well as
// one line in each of the two groups.
template Result<void> SetAttribute<Int32>(DataDictionary&, TypedAttribute<Int32>, Int32);
template Result<void> SetAttribute<Bool>(DataDictionary&, TypedAttribute<Bool>, Bool);
template Result<void> SetAttribute<SourceLocation>(DataDictionary&, TypedAttribute<SourceLocation>, SourceLocation);
template Result<void> SetAttribute<CowArrayRef<Utf32Char>>(DataDictionary&, TypedAttribute<CowArrayRef<Utf32Char>>,
                                                           CowArrayRef<Utf32Char>);
template Result<void> SetAttribute<CowArrayRef<String>>(DataDictionary&, TypedAttribute<CowArrayRef<String>>,
                                                         CowArrayRef<String>);
template Result<void> SetAttribute<CowArrayRef<Url>>(DataDictionary&, TypedAttribute<CowArrayRef<Url>>, CowArrayRef<Url>);
template Result<void> SetAttribute<CowArrayRef<Char>>(DataDictionary&, TypedAttribute<CowArrayRef<Char>>,
                                                      CowArrayRef<Char>);
template Result<void> SetAttribute<CowArrayRef<ConversionTestSet>>(DataDictionary&,
                                                                   TypedAttribute<CowArrayRef<ConversionTestSet>>,
                                                                   CowArrayRef<ConversionTestSet>);
template Int32 GetAttribute<Int32>(const DataDictionary&, TypedAttribute<Int32>, Int32);
template Bool GetAttribute<Bool>(const DataDictionary&, TypedAttribute<Bool>, Bool);
template SourceLocation GetAttribute<SourceLocation>(const DataDictionary&, TypedAttribute<SourceLocation>,
                                                     SourceLocation);
template CowArrayRef<Utf32Char> GetAttribute<CowArrayRef<Utf32Char>>(const DataDictionary&,
                                                                     TypedAttribute<CowArrayRef<Utf32Char>>,
                                                                     CowArrayRef<Utf32Char>);
template CowArrayRef<Char> GetAttribute<CowArrayRef<Char>>(const DataDictionary&, TypedAttribute<CowArrayRef<Char>>,
                                                           CowArrayRef<Char>);
template CowArrayRef<ConversionTestSet>
GetAttribute<CowArrayRef<ConversionTestSet>>(const DataDictionary&, TypedAttribute<CowArrayRef<ConversionTestSet>>,
                                             CowArrayRef<ConversionTestSet>);
template CowArrayRef<String> GetAttribute<CowArrayRef<String>>(const DataDictionary&,
                                                               TypedAttribute<CowArrayRef<String>>, CowArrayRef<String>);
template CowArrayRef<Url> GetAttribute<CowArrayRef<Url>>(const DataDictionary&, TypedAttribute<CowArrayRef<Url>>,
                                                         CowArrayRef<Url>);

Result<void> SetAttributeArray(DataDictionary& dictionary, TypedAttribute<CowArrayRef<ConversionTestSet>> attribute,
                               BaseArray<ConversionTestSet>& array)
{
    // The elements are moved out of the caller's array into the shared array object, so the caller
    // must not count on the array's content afterwards.
    Result<CowArrayRef<ConversionTestSet>> object = CowArrayRef<ConversionTestSet>::Create(std::move(array));
    if (!object)
        return object.GetError();
    return SetAttribute(dictionary, attribute, std::move(object.GetValue()));
}

Result<void> SetAttribute(const DataDictionaryObjectRef& object, TypedAttribute<Bool> attribute, Bool value)
{
    if (!attribute.attribute)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    Data data;
    // Normalised to 0 or 1 and stored with the Bool record, so the entry reads back through
    // GetAttribute for Bool. This overload goes through the object's own SetData rather than
    // changing a dictionary directly.
    Result<void> made = SetByteValue(data, GetBoolDataType(), UChar(value ? 1 : 0));
    if (!made)
        return made;
    Result<Data> key = MakeAttributeKey(*attribute.attribute);
    if (!key)
        return key.GetError();
    return object.SetData(key.GetValue(), data);
}

Bool GetAttribute(const DataDictionaryObjectRef& object, TypedAttribute<Bool> attribute, Bool defaultValue)
{
    // Reads through the dictionary inside the object and so follows the same default rules as the
    // template.
    return GetAttribute(object.GetDictionary(), attribute, defaultValue);
}

// ---------------------------------------------------------------------------------------------------------
// The components
// ---------------------------------------------------------------------------------------------------------

namespace
{

constexpr Int BATCH_SIZE = 256;
// Size of the stack buffer of the one-byte encoding. Narrowed characters are collected here so
// that the destination gets blocks instead of one append per character.
constexpr Int BYTE_BUFFER = 1024;
// The units a byte-swapping or UTF-16 path handles at a time, so that its buffer stays small and in the cache.
constexpr Int UNIT_PIECE = 4096;

// State of one encoder over one stream. Since headerDone never goes back to false, an encoder used
// for a second text would not write a mark again. The two arrays are scratch space: they are
// emptied before use and carry no text from call to call, just their capacity.
struct EncoderData
{
    void* self = nullptr;
    // True once the byte-order mark is handled; it starts as the dontwriteheader setting.
    Bool headerDone = false;
    // 0 writes the low byte of each character, 1 UTF-8, 2 and 3 UTF-16 big- and little-endian, 4
    // and 5 UTF-32 big- and little-endian. Any other number is encoded as UTF-8 without a mark,
    // through the default branches of MarkOf and EncoderConvert.
    Int32 encoding = 0;
    BaseArray<Utf16Char> utf16;
    BaseArray<UInt32> utf32;
};

// State of one decoder over one stream. Input that was not consumed is not kept here: the convert
// functions report how many bytes they used, and the caller has to offer the rest again.
struct DecoderData
{
    void* self = nullptr;
    // Set by the first call that has enough input to judge the start. From then on, bytes that
    // look like a mark are ordinary text.
    Bool detectionDone = false;
    // The encoding in use, with the same numbers as EncoderData::encoding. Its initial value is
    // not relied on, as detection assigns it before the first decoding.
    Int32 current = 1;
    Int32 defaultDecoding = 1;
    BaseArray<UInt32> utf32;
    BaseArray<Utf16Char> utf16;
};

// The same for encoder and decoder, and independent of the object, so the argument is unused.
Int GetBatchSize(const void*)
{
    return BATCH_SIZE;
}

Id EncoderCounterpart(const void*)
{
    return UTFTEXT_DECODER_ID;
}

Id DecoderCounterpart(const void*)
{
    return UTFTEXT_ENCODER_ID;
}

// The encoder lists this as its source type and the decoder as its destination type; ByteType
// takes the opposite places. EncoderConvert and DecoderConvert check the matching element sizes of
// 1 and 4.
const DataTypeImpl* CodePointType(const void*)
{
    return &GetUtf32CharDataType();
}

const DataTypeImpl* ByteType(const void*)
{
    return &GetIntegerDataType(INTEGER_TYPE::CHAR);
}

constexpr UChar MARK_UTF8[] = {0xEF, 0xBB, 0xBF};
constexpr UChar MARK_UTF16BE[] = {0xFE, 0xFF};
constexpr UChar MARK_UTF16LE[] = {0xFF, 0xFE};
constexpr UChar MARK_UTF32BE[] = {0x00, 0x00, 0xFE, 0xFF};
constexpr UChar MARK_UTF32LE[] = {0xFF, 0xFE, 0x00, 0x00};

// For 0 and for unknown numbers the block is empty, so the encoder's loop over it writes nothing.
// StartsWith would accept an empty mark for any input, so the detection must ask just for the
// numbers 1 to 5.
Block<const UChar> MarkOf(Int32 encoding)
{
    switch (encoding)
    {
    case 1:
        return Block<const UChar>(MARK_UTF8, 3);
    case 2:
        return Block<const UChar>(MARK_UTF16BE, 2);
    case 3:
        return Block<const UChar>(MARK_UTF16LE, 2);
    case 4:
        return Block<const UChar>(MARK_UTF32BE, 4);
    case 5:
        return Block<const UChar>(MARK_UTF32LE, 4);
    default:
        return Block<const UChar>();
    }
}

// Capacity for count units, rounded up to a multiple of 16, kept between calls.
template <typename T> Bool ReserveUnits(BaseArray<T>& buffer, Int count)
{
    // Empties the buffer but is expected to keep its memory, which the capacity check relies on.
    // Callers then take space of at most count units and use the pointer without a check, so the
    // reservation must come before the first AppendSpace. A count of 100 reserves (100 + 15) / 16
    // * 16 = 112 units.
    buffer.Flush();
    if (buffer.GetCapacity() >= count)
        return true;
    const Int rounded = (count + 15) / 16 * 16;
    return buffer.SetCapacityHint(rounded, COLLECTION_RESIZE_FLAGS::ON_GROW_FIT_TO_SIZE);
}

Result<Int> EncoderConvert(void* self, const void* source, Int count, ArrayInterface& destination, Int option,
                           Bool inputFinished, Bool& outputFinished)
{
    auto& data = *static_cast<EncoderData*>(self);
    // The destination must be an array of single bytes, because the block sizes below are given in
    // bytes. A null source is allowed just with a count of zero, which is how a stream can be
    // ended without further input.
    if (destination.GetElementSize() != 1 || count < 0 || (count > 0 && !source))
        return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
    if (!data.headerDone)
    {
        // Byte by byte: the destination may be any array of bytes.
        for (UChar byte : MarkOf(data.encoding))
        {
            void* place = destination.Append();
            if (!place)
                return OutOfMemory(__LINE__);
            *static_cast<UChar*>(place) = byte;
        }
        // Set once the whole mark is out, and even if this call has no characters: an empty text
        // thus still begins with its mark.
        data.headerDone = true;
    }
    const auto* chars = static_cast<const Utf32Char*>(source);
    switch (data.encoding)
    {
    case 0:
    {
        UChar buffer[BYTE_BUFFER];
        Int n = 0;
        for (Int i = 0; i < count; ++i)
        {
            // Keeps the low eight bits, so characters above U+00FF are not preserved: 0x2008A
            // becomes 0x8A and 0x12000 becomes 0x00.
            buffer[n++] = UChar(chars[i] & 0xFF);
            if (n == BYTE_BUFFER)
            {
                if (!destination.AppendBlock(buffer, n))
                    return OutOfMemory(__LINE__);
                n = 0;
            }
        }
        // Writes what the full blocks left over. With 1500 characters the loop appends 1024 bytes
        // and this line the remaining 476.
        if (n > 0 && !destination.AppendBlock(buffer, n))
            return OutOfMemory(__LINE__);
        outputFinished = inputFinished;
        return count;
    }
    case 2:
    case 3:
    {
        // In pieces that stay in the cache; the UTF-16 encoding consumes every code point it is given.
        Int done = 0;
        // The loop body runs once even for a count of zero, so that the UTF-16 encoding is still
        // told of the end of the input and can answer the finished flag. For 10000 characters the
        // pieces are 4096, 4096 and 1808.
        do
        {
            const Int piece = count - done < UNIT_PIECE ? count - done : UNIT_PIECE;
            const Bool last = done + piece == count;
            data.utf16.Flush();
            BaseArrayInterface units(data.utf16);
            Bool finished = false;
            // The end of the input is announced just with the last piece. Passing inputFinished
            // with an earlier one would let the encoding treat the middle of the text as its end.
            Result<Int> used = GetUtf16StringEncoding()->ConvertImpl(chars + done, piece, units, option,
                                                                     inputFinished && last, finished);
            if (!used)
                return used;
            // The units are produced in the machine's little-endian order, which is encoding 3 as
            // it stands. For encoding 2 the halves are swapped: 0xD840 becomes 0x40D8, which lies
            // in memory as D8 40.
            if (data.encoding == 2)
            {
                for (Utf16Char& unit : data.utf16)
                    unit = Utf16Char((unit >> 8) | (unit << 8));
            }
            // Counted in bytes, hence twice the number of units. A character above U+FFFF takes
            // two units, so the count must come from the buffer and not from piece.
            if (!destination.AppendBlock(data.utf16.GetFirst(), data.utf16.GetCount() * 2))
                return OutOfMemory(__LINE__);
            done += used.GetValue();
            if (last || used.GetValue() < piece)
            {
                outputFinished = finished && last;
                break;
            }
        } while (done < count);
        return done;
    }
    case 4:
    {
        if (!ReserveUnits(data.utf32, count < UNIT_PIECE ? count : UNIT_PIECE))
            return OutOfMemory(__LINE__);
        for (Int done = 0; done < count;)
        {
            const Int piece = count - done < UNIT_PIECE ? count - done : UNIT_PIECE;
            data.utf32.Flush();
            UInt32* units = data.utf32.AppendSpace(piece);
            // The swapped value lies in memory with its highest byte first: 0x2008A becomes
            // 0x8A000200 and is stored as 00 02 00 8A.
            for (Int i = 0; i < piece; ++i)
                units[i] = __builtin_bswap32(UInt32(chars[done + i]));
            if (!destination.AppendBlock(units, piece * 4))
                return OutOfMemory(__LINE__);
            done += piece;
        }
        outputFinished = inputFinished;
        return count;
    }
    case 5:
        // Code points are little-endian UTF-32 already.
        if (!destination.AppendBlock(source, count * 4))
            return OutOfMemory(__LINE__);
        outputFinished = inputFinished;
        return count;
    default:
        // Handles UTF-8 and unknown numbers alike. The counts and the finished flag are those of
        // the UTF-8 encoding; the mark has been appended before.
        return GetUtf8StringEncoding()->ConvertImpl(source, count, destination, option, inputFinished, outputFinished);
    }
}

Bool StartsWith(const UChar* bytes, Int count, Block<const UChar> mark)
{
    // The length is compared first, so a final input shorter than the mark is never read past its
    // end.
    return count >= mark.GetCount() && std::memcmp(bytes, mark.GetFirst(), size_t(mark.GetCount())) == 0;
}

Error IncompleteUnit(Int line, Int width)
{
    return IllegalArgumentErrorWithMessage(SourceLocation{__FILE__, line, nullptr},
                                           width == 2 ? "Incomplete UTF-16 code unit at the end of the input."
                                                      : "Incomplete UTF-32 code unit at the end of the input.");
}

Result<Int> DecodeUtf16(DecoderData& data, const UChar* bytes, Int count, ArrayInterface& destination, Int option,
                        Bool inputFinished, Bool& outputFinished)
{
    // The conversion works on whole units and answers a number of bytes that is always even. With
    // 7 bytes at most 6 are used; the seventh is left for the caller to offer again together with
    // what follows.
    const Int units = count / 2;
    const Bool oddByte = count % 2 != 0;
    if (units == 0)
    {
        // A lone byte at the end can never become a unit: the conversion ends with an error instead of waiting.
        if (inputFinished && oddByte)
            return IncompleteUnit(__LINE__, 2);
        outputFinished = inputFinished;
        return Int(0);
    }
    // Encoding 3 needs no copy, since the bytes already have the machine's unit order. The result
    // is in units and is doubled, because callers count their input in bytes.
    if (data.current == 3)
    {
        // Little-endian units are read in place.
        Bool finished = false;
        Result<Int> used =
            GetUtf16StringDecoding()->ConvertImpl(bytes, units, destination, option, inputFinished, finished);
        if (!used)
            return used;
        // The odd byte is still to come: the output is not finished before it has been reported.
        outputFinished = finished && !oddByte;
        return used.GetValue() * 2;
    }
    if (!ReserveUnits(data.utf16, units < UNIT_PIECE ? units : UNIT_PIECE))
        return OutOfMemory(__LINE__);
    Int done = 0;
    while (done < units)
    {
        const Int piece = units - done < UNIT_PIECE ? units - done : UNIT_PIECE;
        const Bool last = done + piece == units;
        data.utf16.Flush();
        Utf16Char* swapped = data.utf16.AppendSpace(piece);
        // The source is read-only and may start at an odd address, so the units are copied into
        // the buffer before they are swapped.
        std::memcpy(swapped, bytes + 2 * done, size_t(piece) * 2);
        for (Int i = 0; i < piece; ++i)
            swapped[i] = Utf16Char((swapped[i] >> 8) | (swapped[i] << 8));
        Bool finished = false;
        Result<Int> used =
            GetUtf16StringDecoding()->ConvertImpl(swapped, piece, destination, option, inputFinished && last, finished);
        if (!used)
            return used;
        // Advances by what was used, not by the piece. If a piece of 4096 units ends in a high
        // surrogate and 4095 are used, the next piece begins with that surrogate and sees its
        // partner.
        done += used.GetValue();
        if (last)
            outputFinished = finished && !oddByte;
        // A high surrogate at the end of a piece starts the next one; at the end of the block it waits.
        if (used.GetValue() == 0 || (last && used.GetValue() < piece))
            break;
    }
    return done * 2;
}

Result<Int> DecodeUtf32(DecoderData& data, const UChar* bytes, Int count, ArrayInterface& destination,
                        Bool inputFinished, Bool& outputFinished)
{
    // Ten bytes are two whole units and a rest of two: eight bytes are answered as used and the
    // output is not finished. If the caller then ends the input with just those two bytes, the
    // branch below reports the error.
    const Int units = count / 4;
    const Int rest = count % 4;
    if (units == 0)
    {
        if (inputFinished && rest > 0)
            return IncompleteUnit(__LINE__, 4);
        outputFinished = inputFinished;
        return Int(0);
    }
    // The direct path hands the bytes to the destination as 32-bit elements, so they must lie at a
    // multiple of four. Unaligned little-endian input takes the copying path too, without the
    // swap.
    const Bool aligned = (reinterpret_cast<UIntPtr>(bytes) & 3) == 0;
    if (data.current == 5 && aligned)
    {
        // The destination counts in elements of four bytes, so this is the number of units and not
        // of bytes.
        if (!destination.AppendBlock(bytes, units))
            return OutOfMemory(__LINE__);
    }
    else
    {
        if (!ReserveUnits(data.utf32, units < UNIT_PIECE ? units : UNIT_PIECE))
            return OutOfMemory(__LINE__);
        for (Int done = 0; done < units;)
        {
            const Int piece = units - done < UNIT_PIECE ? units - done : UNIT_PIECE;
            data.utf32.Flush();
            UInt32* copy = data.utf32.AppendSpace(piece);
            std::memcpy(copy, bytes + 4 * done, size_t(piece) * 4);
            if (data.current == 4)
            {
                for (Int i = 0; i < piece; ++i)
                    copy[i] = __builtin_bswap32(copy[i]);
            }
            if (!destination.AppendBlock(copy, piece))
                return OutOfMemory(__LINE__);
            done += piece;
        }
    }
    outputFinished = inputFinished && rest == 0;
    return units * 4;
}

Result<Int> DecoderConvert(void* self, const void* source, Int count, ArrayInterface& destination, Int option,
                           Bool inputFinished, Bool& outputFinished)
{
    auto& data = *static_cast<DecoderData*>(self);
    // The destination must hold 32-bit elements, since DecodeUtf32 appends blocks counted in such
    // elements.
    if (destination.GetElementSize() != 4 || count < 0 || (count > 0 && !source))
        return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
    // Without input the encoding is not decided. The finished flag is touched just at the end of
    // the input; otherwise the caller's value stays.
    if (count == 0)
    {
        if (inputFinished)
            outputFinished = true;
        return Int(0);
    }
    const auto* bytes = static_cast<const UChar*>(source);
    Int skipped = 0;
    if (!data.detectionDone)
    {
        // The longest mark has four bytes, so a shorter start is not judged while more may come:
        // FF FE alone could begin UTF-16 or UTF-32. Nothing is consumed and detectionDone stays
        // false, so the caller has to return with the same bytes and more. At the end of the input
        // the few bytes are judged as they are.
        if (count < 4 && !inputFinished)
            return Int(0);
        data.detectionDone = true;
        // FF FE 00 00 is always UTF-32 little-endian, never UTF-16 followed by a zero character.
        if (StartsWith(bytes, count, MarkOf(4)))
        {
            data.current = 4;
            // Just the mark is consumed, no character is written and the finished flag is left
            // alone, even if this was the last input. The caller must call again with the
            // remaining bytes, which then go straight to the decoding below.
            return Int(4);
        }
        if (StartsWith(bytes, count, MarkOf(5)))
        {
            data.current = 5;
            return Int(4);
        }
        // Has to come after the test for encoding 5, whose mark begins with the same two bytes. In
        // the other order the two zero bytes of that mark would be decoded as a character.
        if (StartsWith(bytes, count, MarkOf(3)))
        {
            data.current = 3;
            return Int(2);
        }
        if (StartsWith(bytes, count, MarkOf(2)))
        {
            data.current = 2;
            return Int(2);
        }
        if (StartsWith(bytes, count, MarkOf(1)))
        {
            data.current = 1;
            // Unlike the other marks, this one is skipped within the same call and the text behind
            // it is decoded at once. The count answered must therefore include these three bytes.
            skipped = 3;
        }
        else
        {
            // No mark was found, so nothing is skipped and the first bytes belong to the text.
            data.current = data.defaultDecoding;
        }
    }
    switch (data.current)
    {
    case 1:
    {
        // If the input is just the mark, this passes a count of zero, and the finished flag comes
        // from the UTF-8 decoding.
        Result<Int> used = GetUtf8StringDecoding()->ConvertImpl(bytes + skipped, count - skipped, destination, option,
                                                                inputFinished, outputFinished);
        if (!used)
            return used;
        return used.GetValue() + skipped;
    }
    case 2:
    case 3:
        return DecodeUtf16(data, bytes, count, destination, option, inputFinished, outputFinished);
    case 4:
    case 5:
        return DecodeUtf32(data, bytes, count, destination, inputFinished, outputFinished);
    default:
        // Reached for 0 and for numbers outside 1 to 5. The original source and count can be
        // passed on because nothing is skipped in this branch.
        return GetBit8StringDecoding()->ConvertImpl(source, count, destination, option, inputFinished, outputFinished);
    }
}

template <typename F> const void* Fn(F function)
{
    return reinterpret_cast<const void*>(function);
}

// The five operations that differ; the base class supplies the others.
const void* const g_encoderFunctions[] = {Fn(&GetBatchSize), nullptr, Fn(&EncoderCounterpart), Fn(&CodePointType),
                                          Fn(&ByteType),     nullptr, Fn(&EncoderConvert),     nullptr};
// The places follow the order of the methods in StreamConversionInterface, and the function types
// are erased by Fn, so the compiler does not notice two entries in the wrong order. Compared with
// the encoder's table the two type functions change places.
const void* const g_decoderFunctions[] = {Fn(&GetBatchSize),  nullptr, Fn(&DecoderCounterpart), Fn(&ByteType),
                                          Fn(&CodePointType), nullptr, Fn(&DecoderConvert),     nullptr};
// A method added to the interface stops the build here until both tables have an entry for it;
// otherwise the binding would read past their ends.
static_assert(sizeof(g_encoderFunctions) / sizeof(g_encoderFunctions[0]) == StreamConversionInterface::METHOD_COUNT);
static_assert(sizeof(g_decoderFunctions) / sizeof(g_decoderFunctions[0]) == StreamConversionInterface::METHOD_COUNT);
const ComponentMethods g_encoderMethods[] = {
    {&StreamConversionInterface::_declaration, g_encoderFunctions, StreamConversionInterface::METHOD_COUNT}};
const ComponentMethods g_decoderMethods[] = {
    {&StreamConversionInterface::_declaration, g_decoderFunctions, StreamConversionInterface::METHOD_COUNT}};
const EntityBase* const g_conversionInterfaces[] = {&StreamConversionInterface::_declaration};

template <typename T> void SetupData(ComponentDefinition& component)
{
    SetComponentDataOperations<T>(component);
    // Assigned after the data operations so that the refusal stays in force whatever they
    // installed. A copy would duplicate a conversion in the middle of its stream.
    component._copyFrom = &RefuseComponentCopy;
}

void SetupEncoder(ComponentDefinition& component)
{
    // The 1 appears twice, for the interfaces and for the method tables, and both must agree with
    // the lengths of the arrays.
    SetComponentMethods(component, g_conversionInterfaces, 1, &BindComponentMethods<g_encoderMethods, 1>);
    SetupData<EncoderData>(component);
}

void SetupDecoder(ComponentDefinition& component)
{
    SetComponentMethods(component, g_conversionInterfaces, 1, &BindComponentMethods<g_decoderMethods, 1>);
    SetupData<DecoderData>(component);
}

} // namespace

ZELVO_COMPONENT_REGISTER(g_utfTextEncoderComponent, "net.zelvo.class.utftextencoder", &SetupEncoder);
ZELVO_COMPONENT_REGISTER(g_utfTextDecoderComponent, "net.zelvo.class.utftextdecoder", &SetupDecoder);

namespace
{
// The shared base component stands before the component that overrides some of its methods, and
// the null pointer ends the list.
ComponentDefinition* const g_encoderClassComponents[] = {&g_streamConversionBaseComponent, &g_utfTextEncoderComponent,
                                                         nullptr};
ComponentDefinition* const g_decoderClassComponents[] = {&g_streamConversionBaseComponent, &g_utfTextDecoderComponent,
                                                         nullptr};
} // namespace

ZELVO_CLASS_REGISTER(g_utfTextEncoderClassDefinition, "net.zelvo.class.utftextencoder", CLASS_KIND::NORMAL,
                     g_encoderClassComponents);
ZELVO_CLASS_REGISTER(g_utfTextDecoderClassDefinition, "net.zelvo.class.utftextdecoder", CLASS_KIND::NORMAL,
                     g_decoderClassComponents);

// ---------------------------------------------------------------------------------------------------------
// Objects and factories
// ---------------------------------------------------------------------------------------------------------

namespace
{

const DataDictionary& SettingsOf(FactoryArguments arguments)
{
    // The first argument, if given, must point to a DataDictionary; the cast cannot check that.
    // Without arguments or with a null pointer the defaults apply. The result refers to the
    // caller's dictionary, so it may be used just during the create call.
    if (arguments.GetCount() > 0 && arguments[0])
        return *static_cast<const DataDictionary*>(arguments[0]);
    return GetEmptyDataDictionary();
}

Result<void*> CreateEncoderFromFactory(void*, const FactoryRecord*, FactoryArguments arguments)
{
    Result<ObjectRef> made = CreateUtfTextEncoderObject(SettingsOf(arguments));
    if (!made)
        return made.GetError();
    // Disconnect gives the reference away as a plain pointer, so the object outlives the local
    // ObjectRef. The factory's release function has to give it up later.
    return made.GetValue().Disconnect();
}

Result<void*> CreateDecoderFromFactory(void*, const FactoryRecord*, FactoryArguments arguments)
{
    Result<ObjectRef> made = CreateUtfTextDecoderObject(SettingsOf(arguments));
    if (!made)
        return made.GetError();
    return made.GetValue().Disconnect();
}

// Ignores its arguments, as the set has no settings. The result is a shared array and no object,
// so it needs ReleaseTests as its release function.
Result<void*> CreateTestsFromFactory(void*, const FactoryRecord*, FactoryArguments)
{
    Result<CowArrayRef<DataDictionary>> made = MakeUtfTextTestSet();
    if (!made)
        return made.GetError();
    return static_cast<void*>(made.GetValue().Disconnect());
}

void ReleaseObject(void* object)
{
    PrivateReleaseObject(object);
}

void ReleaseTests(void* tests)
{
    CowArrayRef<DataDictionary>::Release(static_cast<CowArrayObject<DataDictionary>*>(tests));
}

// The value of a registry entry: the factory object of create, marked with isencoder for encoders.
Result<void> MakeEntry(EntityDefinition& definition, FactoryCreateFunction create, FactoryReleaseFunction release,
                       Bool encoder)
{
    // The create and release functions belong together: what one disconnects, the other must be
    // able to release. The type is lost in the void pointer, so a mismatch would not show at
    // compile time.
    Result<FactoryRef> factory = FactoryFactoryImpl::PrivateCreate(
        create, nullptr, SourceLocation{__FILE__, __LINE__, nullptr}, nullptr, release);
    if (!factory)
        return factory.GetError();
    // The attribute is set while the factory is still held here, before it is moved into the
    // registry value below.
    if (encoder)
    {
        Result<void> set = SetAttribute(factory.GetValue().GetAttributes(), STREAMCONVERSION_ISENCODER, true);
        if (!set)
            return set;
    }
    StreamConversionFactory value{std::move(factory.GetValue())};
    return RegistryEntryDefinition::From(definition)
        ->_valueSlot.SetValue(GetStreamConversionFactoryType(), std::move(value));
}

Result<void> MakeEncoderEntry(EntityDefinition& definition)
{
    return MakeEntry(definition, &CreateEncoderFromFactory, &ReleaseObject, true);
}

Result<void> MakeDecoderEntry(EntityDefinition& definition)
{
    return MakeEntry(definition, &CreateDecoderFromFactory, &ReleaseObject, false);
}

Result<void> MakeTestEntry(EntityDefinition& definition)
{
    // Passes false like the decoder, and pairs the test array with its own release function.
    return MakeEntry(definition, &CreateTestsFromFactory, &ReleaseTests, false);
}

} // namespace

Result<ObjectRef> CreateUtfTextEncoderObject(const DataDictionary& settings)
{
    EncoderData* data = nullptr;
    Result<ObjectRef> made = CreateWithComponent(UTFTEXT_ENCODER_CLASS_ID, g_utfTextEncoderComponent, data);
    if (!made)
        return made;
    // The pointer goes into the object just made and stays valid while that object lives. Without
    // settings the encoder writes single low bytes, whereas the decoder below defaults to 1,
    // UTF-8: the two defaults do not form a round trip.
    data->encoding = GetAttribute(settings, UTFTEXT_ENCODING, Int32(0));
    data->headerDone = GetAttribute(settings, UTFTEXT_DONTWRITEHEADER, false);
    return made;
}

Result<ObjectRef> CreateUtfTextDecoderObject(const DataDictionary& settings)
{
    DecoderData* data = nullptr;
    Result<ObjectRef> made = CreateWithComponent(UTFTEXT_DECODER_CLASS_ID, g_utfTextDecoderComponent, data);
    if (!made)
        return made;
    // Just the fallback is set. Which encoding is used is decided by the first input, in
    // DecoderConvert.
    data->defaultDecoding = GetAttribute(settings, UTFTEXT_DEFAULT_DECODING, Int32(1));
    return made;
}

Result<StreamConversionRef> CreateUtfTextEncoder(const DataDictionary& settings)
{
    Result<ObjectRef> made = CreateUtfTextEncoderObject(settings);
    if (!made)
        return made.GetError();
    return StreamConversionFromObject(made.GetValue());
}

Result<StreamConversionRef> CreateUtfTextDecoder(const DataDictionary& settings)
{
    Result<ObjectRef> made = CreateUtfTextDecoderObject(settings);
    if (!made)
        return made.GetError();
    return StreamConversionFromObject(made.GetValue());
}

ZELVO_REGISTRY_ENTRY_REGISTER(g_utfTextEncoderEntry, "net.zelvo.registry.streamconversions",
                              "net.zelvo.streamconversion.utftext.encoder", &MakeEncoderEntry);
ZELVO_REGISTRY_ENTRY_REGISTER(g_utfTextDecoderEntry, "net.zelvo.registry.streamconversions",
                              "net.zelvo.streamconversion.utftext.decoder", &MakeDecoderEntry);
ZELVO_REGISTRY_ENTRY_REGISTER(g_utfTextTestEntry, "net.zelvo.registry.streamconversiontests",
                              "net.zelvo.streamconversiontest.utftext", &MakeTestEntry);
ZELVO_DETAIL_STATIC_INIT(g_utfTextTestEntry.AddFlags(UTFTEXT_TEST_ENTRY_FLAGS))

// ---------------------------------------------------------------------------------------------------------
// The self-test set
// ---------------------------------------------------------------------------------------------------------

namespace
{

// Four characters above U+FFFF and one below it, so that UTF-16 needs surrogate pairs as well as a
// single unit, and UTF-8 needs sequences of four and of three bytes.
constexpr Utf32Char TEXT_P[] = {0x2008A, 0x10437, 0x12000, 0x1D49E, 0x7EDF};
constexpr UChar BYTES_E0[] = {0x8A, 0x37, 0x00, 0x9E, 0xDF};
// The one-byte encoding loses the upper bits, so decoding its bytes cannot give TEXT_P back; the
// decoder test compares with this text instead.
constexpr Utf32Char TEXT_E0[] = {0x8A, 0x37, 0x00, 0x9E, 0xDF};
constexpr UChar BYTES_E1[] = {0xEF, 0xBB, 0xBF, 0xF0, 0xA0, 0x82, 0x8A, 0xF0, 0x90, 0x90, 0xB7,
                              0xF0, 0x92, 0x80, 0x80, 0xF0, 0x9D, 0x92, 0x9E, 0xE7, 0xBB, 0x9F};
// Mark first, then the units with the low byte leading. U+10437 less 0x10000 is 0x437: its upper
// ten bits give 0xD801 and the lower ten 0xDC37, here 01 D8 37 DC.
constexpr UChar BYTES_E3[] = {0xFF, 0xFE, 0x40, 0xD8, 0x8A, 0xDC, 0x01, 0xD8, 0x37, 0xDC,
                              0x08, 0xD8, 0x00, 0xDC, 0x35, 0xD8, 0x9E, 0xDC, 0xDF, 0x7E};
constexpr UChar BYTES_E2[] = {0xFE, 0xFF, 0xD8, 0x40, 0xDC, 0x8A, 0xD8, 0x01, 0xDC, 0x37,
                              0xD8, 0x08, 0xDC, 0x00, 0xD8, 0x35, 0xDC, 0x9E, 0x7E, 0xDF};
constexpr UChar BYTES_E5[] = {0xFF, 0xFE, 0x00, 0x00, 0x8A, 0x00, 0x02, 0x00, 0x37, 0x04, 0x01, 0x00,
                              0x00, 0x20, 0x01, 0x00, 0x9E, 0xD4, 0x01, 0x00, 0xDF, 0x7E, 0x00, 0x00};
constexpr UChar BYTES_E4[] = {0x00, 0x00, 0xFE, 0xFF, 0x00, 0x02, 0x00, 0x8A, 0x00, 0x01, 0x04, 0x37,
                              0x00, 0x01, 0x20, 0x00, 0x00, 0x01, 0xD4, 0x9E, 0x00, 0x00, 0x7E, 0xDF};

template <typename T> Result<CowArrayRef<T>> ArrayOf(Block<const T> elements)
{
    BaseArray<T> copy;
    if (!copy.Insert(0, elements))
        return OutOfMemory(__LINE__);
    return CowArrayRef<T>::Create(std::move(copy));
}

Block<const Char> AsChars(Block<const UChar> bytes)
{
    // A view of the same bytes under another element type. Nothing is copied, so the bytes must
    // live longer than the block, which the constants above do.
    return Block<const Char>(reinterpret_cast<const Char*>(bytes.GetFirst()), bytes.GetCount());
}

// One test: a chain of one conversion with one Int32 setting, its input and its expected output.
template <typename SOURCE, typename COMPARE>
Result<void> AddTest(BaseArray<DataDictionary>& tests, Int line, const Id& conversion, TypedAttribute<Int32> setting,
                     Int32 value, Block<const SOURCE> source, Block<const COMPARE> compare,
                     TypedAttribute<CowArrayRef<SOURCE>> sourceAttribute,
                     TypedAttribute<CowArrayRef<COMPARE>> compareAttribute)
{
    ConversionTestSet step;
    step.conversionId = conversion;
    Result<void> set = SetAttribute(step.settings, setting, value);
    if (!set)
        return set;
    BaseArray<ConversionTestSet> chain;
    if (!chain.Append(std::move(step)))
        return OutOfMemory(__LINE__);
    DataDictionary test;
    // The line comes from the caller, so each test carries the place in MakeUtfTextTestSet where
    // it was added and not this function.
    set = SetAttribute(test, CONVERSIONTEST_SOURCELOCATION, SourceLocation{__FILE__, line, nullptr});
    // Each step runs just if the one before succeeded, and set keeps the first error for the
    // return below.
    if (set)
        set = SetAttributeArray(test, CONVERSIONTEST_CONVERSIONTESTSET, chain);
    if (set)
        set = SetAttribute(test, CONVERSIONTEST_FORBIDSOURCEDUPLICATION, true);
    if (!set)
        return set;
    Result<CowArrayRef<SOURCE>> input = ArrayOf(source);
    if (!input)
        return input.GetError();
    set = SetAttribute(test, sourceAttribute, std::move(input.GetValue()));
    if (!set)
        return set;
    Result<CowArrayRef<COMPARE>> expected = ArrayOf(compare);
    if (!expected)
        return expected.GetError();
    set = SetAttribute(test, compareAttribute, std::move(expected.GetValue()));
    if (!set)
        return set;
    if (!tests.Append(test))
        return OutOfMemory(__LINE__);
    return OK;
}

Result<void> AddEncoderTest(BaseArray<DataDictionary>& tests, Int line, Int32 encoding, Block<const UChar> bytes)
{
    // The header setting is not given, so the encoder writes its mark and the expected bytes must
    // begin with it. Encoding 0 has no mark.
    return AddTest(tests, line, UTFTEXT_ENCODER_ID, UTFTEXT_ENCODING, encoding, Block<const Utf32Char>(TEXT_P, 5),
                   AsChars(bytes), CONVERSIONTEST_SRCDATA_UTF32, CONVERSIONTEST_COMPAREDATA_CHAR);
}

Result<void> AddDecoderTest(BaseArray<DataDictionary>& tests, Int line, Block<const UChar> bytes,
                            Block<const Utf32Char> text)
{
    // The fallback is 0 in every decoder test, even for UTF-8, UTF-16 and UTF-32 input. Those
    // tests pass just if the mark is recognised; the bytes without one must come out one character
    // per byte.
    return AddTest(tests, line, UTFTEXT_DECODER_ID, UTFTEXT_DEFAULT_DECODING, 0, AsChars(bytes), text,
                   CONVERSIONTEST_SRCDATA_CHAR, CONVERSIONTEST_COMPAREDATA_UTF32);
}

template <typename T, Int N> Block<const T> BlockOf(const T (&elements)[N])
{
    return Block<const T>(elements, N);
}

} // namespace

Result<CowArrayRef<DataDictionary>> MakeUtfTextTestSet()
{
    BaseArray<DataDictionary> tests;
    const Block<const Utf32Char> text = BlockOf(TEXT_P);
    // Each encoding gets an encoder test and a decoder test over the same bytes, twelve tests in
    // all. After a failure the remaining calls are skipped and the first error is returned instead
    // of a partial set.
    Result<void> added = AddEncoderTest(tests, __LINE__, 0, BlockOf(BYTES_E0));
    if (added)
        added = AddDecoderTest(tests, __LINE__, BlockOf(BYTES_E0), BlockOf(TEXT_E0));
    if (added)
        added = AddEncoderTest(tests, __LINE__, 1, BlockOf(BYTES_E1));
    if (added)
        added = AddDecoderTest(tests, __LINE__, BlockOf(BYTES_E1), text);
    if (added)
        added = AddEncoderTest(tests, __LINE__, 3, BlockOf(BYTES_E3));
    if (added)
        added = AddDecoderTest(tests, __LINE__, BlockOf(BYTES_E3), text);
    if (added)
        added = AddEncoderTest(tests, __LINE__, 2, BlockOf(BYTES_E2));
    if (added)
        added = AddDecoderTest(tests, __LINE__, BlockOf(BYTES_E2), text);
    if (added)
        added = AddEncoderTest(tests, __LINE__, 5, BlockOf(BYTES_E5));
    if (added)
        added = AddDecoderTest(tests, __LINE__, BlockOf(BYTES_E5), text);
    if (added)
        added = AddEncoderTest(tests, __LINE__, 4, BlockOf(BYTES_E4));
    if (added)
        added = AddDecoderTest(tests, __LINE__, BlockOf(BYTES_E4), text);
    if (!added)
        return added.GetError();
    return CowArrayRef<DataDictionary>::Create(std::move(tests));
}

// ---------------------------------------------------------------------------------------------------------
// Reading whole files
// ---------------------------------------------------------------------------------------------------------

Result<void> ReadUtfFile(UrlOrInputStream& input, BaseArray<Utf32Char>& text, Int mode)
{
    Result<InputStreamRef*> stream = input.GetInputStream();
    if (!stream)
        return stream.GetError();
    DataDictionary settings;
    // The mode is the encoding assumed for a file without a mark; a mark in the file overrides it.
    Result<void> set = SetAttribute(settings, UTFTEXT_DEFAULT_DECODING, Int32(mode));
    if (!set)
        return set;
    Result<StreamConversionRef> decoder = CreateUtfTextDecoder(settings);
    if (!decoder)
        return decoder.GetError();
    Result<StreamConversionReader> reader = decoder.GetValue()->ConvertToReader(*stream.GetValue());
    // From here on an error is remembered instead of returned, so that the input is closed on this
    // path as well. With a failed reader the loop is not entered.
    Error failure = reader ? Error() : reader.GetError();
    constexpr Int CHUNK = 4096;
    while (!failure.IsSet())
    {
        // The file's text is added behind whatever the array already holds; the array is not
        // emptied first.
        const Int held = text.GetCount();
        Utf32Char* space = text.AppendSpace(CHUNK);
        if (!space)
        {
            failure = OutOfMemory(__LINE__);
            break;
        }
        Result<Int> read = reader.GetValue().Read(space, CHUNK);
        if (!read)
        {
            failure = read.GetError();
            break;
        }
        // A full chunk was appended before reading, so the count is cut back to what arrived. With
        // an empty array and 1000 characters read it goes from 4096 to 1000. At the end of the
        // stream zero characters are read, the count returns to held and the loop ends.
        text.PrivateSetCount(held + read.GetValue());
        if (read.GetValue() == 0)
            break;
    }
    // Closed after a read error too. That error takes precedence, and a failure to close is
    // reported just when the reading itself succeeded.
    Result<void> closed = input.Close();
    if (failure.IsSet())
        return failure;
    return closed;
}

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr, {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"},
                      {zelvo::g_factoryClassDefinition, "zelvo/factory.h"})
