// Stream conversions: string encodings (characters to bytes) and string decodings (bytes to characters), the
// counted references that hold them, the kernel's built-in UTF-8, UTF-16 and 8-bit codings, readers that pull
// a stream through a conversion, the stream-conversion interface of class objects with its base class
// net.zelvo.class.streamconversionbase, the factories of the stream-conversion registries, and the settings,
// tests and UTF text conversions that are made through them.
//
// A conversion step (ConvertImpl) takes a block of source elements, appends what it makes to a writable
// array, and returns how many source elements it consumed; it sets the output-finished flag once the
// conversion has ended. Elements it did not consume are handed to it again together with further input.
// Source elements come in whole batches of GetBatchSize.
#pragma once

#include <atomic>
#include <utility>

#include "zelvo/apibase.h"
#include "zelvo/basearray.h"
#include "zelvo/cstring.h"
#include "zelvo/datadictionary.h"
#include "zelvo/datatype.h"
#include "zelvo/factory.h"
#include "zelvo/id.h"
#include "zelvo/iostream.h"
#include "zelvo/objectbase.h"
#include "zelvo/refcount.h"
#include "zelvo/registration.h"
#include "zelvo/result.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/system.h"

namespace zelvo
{

class ArrayInterface;
class StreamConversionReader;

// The option word the string operations hand to every conversion step.
inline constexpr Int STRING_CONVERSION_OPTION = 65536;

// The class of a conversion object. Its address is its identity (two objects convert alike when their
// classes are the same record); id names it in messages.
struct StreamConversionClass
{
    const Char* id;
    Int sourceElementSize;      // bytes per source element: 4 (code points) for encodings, 1 for decodings
    Int destinationElementSize; // bytes per destination element: 1 for encodings, 4 for decodings
};

class StreamConversionObject
{
public:
    // COUNTED objects are made with new and deleted after the last reference; STATIC ones belong to their
    // maker (a static, a stack object) and are never deleted by a release.
    enum class LIFETIME
    {
        COUNTED,
        STATIC,
    };

    // identity: what makes two objects of one class (null: the class record itself).
    explicit StreamConversionObject(const StreamConversionClass& conversionClass, LIFETIME lifetime = LIFETIME::COUNTED,
                                    const void* identity = nullptr) noexcept
        : _class(&conversionClass), _identity(identity ? identity : &conversionClass), _lifetime(lifetime)
    {
    }
    StreamConversionObject(const StreamConversionObject&) = delete;
    StreamConversionObject& operator=(const StreamConversionObject&) = delete;
    virtual ~StreamConversionObject() = default;

    const StreamConversionClass& GetClass() const { return *_class; }
    Bool IsOfSameClass(const StreamConversionObject& other) const { return _identity == other._identity; }

    // The number of source elements that make one batch (at least 1 for a sound conversion).
    virtual Int GetBatchSize() const = 0;
    // The number of source elements a whole-block conversion must be a multiple of; the batch size unless a
    // conversion says otherwise.
    virtual Int GetBlockSize() const { return GetBatchSize(); }
    // The registry id of the conversion that turns the output back into the input (the empty id: none);
    // CreateStreamConversion makes it.
    virtual Id GetCounterpart() const { return Id(); }
    // The data types of the source and destination elements (by default those of the class's element sizes:
    // Char for 1, Utf16Char for 2, Utf32Char for 4; null for others). Not counted; static.
    virtual const DataTypeImpl* GetSourceType() const;
    virtual const DataTypeImpl* GetDestinationType() const;
    // Whether the conversion may write its output over its input.
    virtual Bool SupportInplaceConversion() const { return false; }

    // One conversion step over count source elements of the class's source element size (see the top of
    // the file). Returns the number consumed (0 .. count) or an error.
    [[nodiscard]] virtual Result<Int> ConvertImpl(const void* source, Int count, ArrayInterface& destination,
                                                  Int option, Bool inputFinished, Bool& outputFinished) = 0;

    // A reader of the destination elements that this conversion makes of the stream (see
    // StreamConversionReader), which holds a reference to the stream.
    [[nodiscard]] virtual Result<StreamConversionReader> ConvertToReader(const InputStreamRef& stream);

    // The class object this conversion stands for, when it is one (see StreamConversionFromObject); else null.
    virtual void* GetObject() const { return nullptr; }

    void AddReference() const noexcept { _references.fetch_add(1, std::memory_order_relaxed); }
    // Drops one reference; a COUNTED object is deleted after the last one.
    void ReleaseReference() const noexcept
    {
        if (_references.fetch_sub(1, std::memory_order_acq_rel) == 1 && _lifetime == LIFETIME::COUNTED)
            delete this;
    }
    Int GetReferenceCount() const noexcept { return _references.load(std::memory_order_acquire); }

private:
    const StreamConversionClass* _class;
    const void* _identity;
    mutable std::atomic<Int> _references{0};
    LIFETIME _lifetime;
};

// A counted reference to a conversion object; null holds none.
class StreamConversionRef
{
public:
    StreamConversionRef() noexcept = default;
    // Adds a reference to the object (a new COUNTED object starts without one).
    explicit StreamConversionRef(StreamConversionObject* object) noexcept : _object(object)
    {
        if (_object)
            _object->AddReference();
    }
    StreamConversionRef(const StreamConversionRef& other) noexcept : StreamConversionRef(other._object) {}
    StreamConversionRef(StreamConversionRef&& other) noexcept : _object(other._object) { other._object = nullptr; }
    StreamConversionRef& operator=(const StreamConversionRef& other) noexcept
    {
        if (other._object)
            other._object->AddReference();
        Drop();
        _object = other._object;
        return *this;
    }
    StreamConversionRef& operator=(StreamConversionRef&& other) noexcept
    {
        if (this != &other)
        {
            Drop();
            _object = other._object;
            other._object = nullptr;
        }
        return *this;
    }
    ~StreamConversionRef() { Drop(); }

    StreamConversionObject* Get() const { return _object; }
    StreamConversionObject* operator->() const { return _object; }
    explicit operator bool() const { return _object != nullptr; }

    // True when both hold objects of the same class.
    Bool IsOfSameClass(const StreamConversionRef& other) const
    {
        return _object && other._object && _object->IsOfSameClass(*other._object);
    }

    void Reset() noexcept
    {
        Drop();
        _object = nullptr;
    }

private:
    void Drop() noexcept
    {
        if (_object)
            _object->ReleaseReference();
    }

    StreamConversionObject* _object = nullptr;
};

// A counted reference to an encoding object (code points to bytes); null for "no encoding" (the low 8 bits
// of each character).
class StringEncodingRef : public StreamConversionRef
{
public:
    StringEncodingRef() noexcept = default;
    explicit StringEncodingRef(StreamConversionObject* object) noexcept : StreamConversionRef(object) {}
};

// A counted reference to a decoding object (bytes to code points); null for "no decoding" (each byte is
// one character).
class StringDecodingRef : public StreamConversionRef
{
public:
    StringDecodingRef() noexcept = default;
    explicit StringDecodingRef(StreamConversionObject* object) noexcept : StreamConversionRef(object) {}
};

// The kernel's UTF-8 encoding and decoding, built in until the registered conversions replace them. Batch
// size 1. The decoding leaves an incomplete sequence at the end of a block unconsumed unless the input is
// finished, and decodes each ill-formed sequence (its maximal valid prefix) as U+FFFD; the encoding writes a
// surrogate or a value above U+10FFFF as EF BF BD. Callers compare the class of a given coding with the
// class of these. Each names the other as its counterpart.
const StringEncodingRef& GetUtf8StringEncoding();
const StringDecodingRef& GetUtf8StringDecoding();

// The kernel's UTF-16 encoding (code points to native-order Utf16Char units: a surrogate or a value above
// U+10FFFF becomes U+FFFD) and decoding (units to code points: an unpaired surrogate becomes U+FFFD; a high
// surrogate at the end of a block waits for the next one unless the input is finished). The decoding reads its
// units from any address, aligned or not. Batch size 1; each names the other as its counterpart.
const StringEncodingRef& GetUtf16StringEncoding();
const StringDecodingRef& GetUtf16StringDecoding();
// The kernel's 8-bit decoding: every byte one code point (U+0000 to U+00FF).
const StringDecodingRef& GetBit8StringDecoding();

// The ids of the built-in codings (the names their classes carry).
inline constexpr Id UTF8_STRING_ENCODING_ID = Id::FromLiteral("net.zelvo.stringencoding.utf8");
inline constexpr Id UTF8_STRING_DECODING_ID = Id::FromLiteral("net.zelvo.stringdecoding.utf8");
inline constexpr Id UTF16_STRING_ENCODING_ID = Id::FromLiteral("net.zelvo.stringencoding.utf16");
inline constexpr Id UTF16_STRING_DECODING_ID = Id::FromLiteral("net.zelvo.stringdecoding.utf16");
inline constexpr Id BIT8_STRING_DECODING_ID = Id::FromLiteral("net.zelvo.stringdecoding.bit8");

// The data types of the code units ("utf16char", "utf32char"), of Bool values ("bool") and of source locations
// ("net.zelvo.datatype.sourcelocation"): static records of plain values, used until the built-in types of the
// data type system register theirs. Char is the registered integer type (GetIntegerDataType).
const DataTypeImpl& GetUtf16CharDataType();
const DataTypeImpl& GetUtf32CharDataType();
const DataTypeImpl& GetBoolDataType();
const DataTypeImpl& GetSourceLocationDataType();

// ---------------------------------------------------------------------------------------------------------
// Readers
// ---------------------------------------------------------------------------------------------------------

// Pulls bytes from a stream and hands out the destination elements a conversion makes of them. The
// conversion gets whole batches while the stream has more and everything that is left, with the
// input-finished flag, at the end; after that it is called with an empty source until it reports the output
// finished. A step at the end that neither consumes, produces nor finishes ends the reading with an
// IllegalStateError, so a conversion that keeps a truncated unit to itself cannot make a reader loop. Reads ask
// the stream how much it has (BytesAvailable) and read that much, at most 65536 bytes, so a stream that hands
// out its data in small pieces is read in those pieces. Move-only; not thread-safe.
class StreamConversionReader
{
public:
    StreamConversionReader() = default;
    StreamConversionReader(StreamConversionReader&&) noexcept = default;
    StreamConversionReader& operator=(StreamConversionReader&&) noexcept = default;

    // Starts reading stream (held until the reader is reset) through conversion. A null conversion is an
    // IllegalArgumentError.
    [[nodiscard]] Result<void> Start(const StreamConversionRef& conversion, const InputStreamRef& stream);
    // Reads up to count destination elements into buffer: the number read, fewer than count only at the end (0
    // there). An error of the stream or the conversion is answered once what was converted before it has been
    // read.
    [[nodiscard]] Result<Int> Read(void* buffer, Int count);
    // Reads everything that is left and appends it as bytes (GetElementSize per element).
    [[nodiscard]] Result<void> ReadAll(BaseArray<UChar>& elements);

    Bool IsActive() const { return bool(_stream); }
    // The size in bytes of one destination element.
    Int GetElementSize() const { return _elementSize; }
    const StreamConversionRef& GetConversion() const { return _conversion; }
    // Bytes taken from the stream that the conversion has not consumed yet.
    Int GetPendingSourceByteCount() const { return _input.GetCount() - _inputStart; }
    // Elements converted but not read yet, as bytes.
    Block<const UChar> GetPendingOutput() const
    {
        return Block<const UChar>(_output.GetFirst() + _outputStart, _output.GetCount() - _outputStart);
    }
    // Ends reading; the stream is left as it is.
    void Reset();

private:
    [[nodiscard]] Result<void> ReadInput();
    [[nodiscard]] Result<void> Step();

    StreamConversionRef _conversion;
    InputStreamRef _stream;
    BaseArray<UChar> _input;
    Int _inputStart = 0;
    BaseArray<UChar> _output;
    Int _outputStart = 0;
    Int _elementSize = 1;
    Int _sourceElementSize = 1;
    Bool _inputEnded = false;
    Bool _outputFinished = false;
    Error _error;
};

// ---------------------------------------------------------------------------------------------------------
// Conversions as class objects
// ---------------------------------------------------------------------------------------------------------

// The interface "net.zelvo.interface.streamconversion" of class objects that are stream conversions, with the
// operations of StreamConversionObject (the this-pointer first). The class net.zelvo.class.streamconversionbase
// (component of the same id) supplies every operation: GetBatchSize 1, GetBlockSize the object's own batch size,
// no counterpart, no element types, no in-place conversion, a ConvertImpl that answers a
// FunctionNotImplementedError and a ConvertToReader over the object's own operations; a conversion's component
// added after it overrides what differs.
#define ZELVO_STREAMCONVERSION_METHODS(METHOD)                                                                         \
    METHOD(GetBatchSize, 0, "", ::zelvo::Int(const void*))                                                             \
    METHOD(GetBlockSize, 0, "", ::zelvo::Int(const void*))                                                             \
    METHOD(GetCounterpart, 0, "", ::zelvo::Id(const void*))                                                            \
    METHOD(GetSourceType, 0, "", const ::zelvo::DataTypeImpl*(const void*))                                            \
    METHOD(GetDestinationType, 0, "", const ::zelvo::DataTypeImpl*(const void*))                                       \
    METHOD(SupportInplaceConversion, 0, "", ::zelvo::Bool(const void*))                                                \
    METHOD(ConvertImpl, 0, "",                                                                                         \
           ::zelvo::Result<::zelvo::Int>(void*, const void*, ::zelvo::Int, ::zelvo::ArrayInterface&, ::zelvo::Int,     \
                                         ::zelvo::Bool, ::zelvo::Bool&))                                               \
    METHOD(ConvertToReader, 0, "", ::zelvo::Result<::zelvo::StreamConversionReader>(void*, const ::zelvo::InputStreamRef&))

ZELVO_INTERFACE(StreamConversionInterface, ZELVO_STREAMCONVERSION_METHODS);

inline constexpr Id STREAM_CONVERSION_BASE_CLASS_ID = Id::FromLiteral("net.zelvo.class.streamconversionbase");
extern constinit ComponentDefinition g_streamConversionBaseComponent; // "net.zelvo.class.streamconversionbase"

// A conversion reference for a class object that implements the stream-conversion interface: its operations
// call the object's (GetObject answers it; the reference holds one of the object's references). Two such
// references are of the same class when their objects' classes are the same. A null object is a NullptrError,
// one whose class lacks the interface an IllegalArgumentError; OutOfMemoryError when short.
[[nodiscard]] Result<StreamConversionRef> StreamConversionFromObject(const ObjectRef& object);

// ---------------------------------------------------------------------------------------------------------
// Factories of the registries
// ---------------------------------------------------------------------------------------------------------

inline constexpr Id STREAM_CONVERSION_REGISTRY_ID = Id::FromLiteral("net.zelvo.registry.streamconversions");
inline constexpr Id STREAM_CONVERSION_TEST_REGISTRY_ID = Id::FromLiteral("net.zelvo.registry.streamconversiontests");

// What the entries of both registries hold: the factory object, which also carries the attributes (such as
// net.zelvo.streamconversion.isencoder). A conversion factory is created with one argument, the address of the
// DataDictionary of settings, and makes a class object; a test factory is created without arguments and makes a
// CowArrayObject<DataDictionary> of test dictionaries.
struct StreamConversionFactory
{
    FactoryRef factory;

    // The factory object as a dictionary object (null for a null or an early factory).
    DataDictionaryObjectRef GetAttributes() const { return factory.GetAttributes(); }
};
// Its data type ("net.zelvo.datatype.streamconversionfactory").
const DataTypeImpl& GetStreamConversionFactoryType();

// The entry of id in the registry, or null (also before the registry exists).
const StreamConversionFactory* FindStreamConversionFactory(const Id& registryId, const Id& id);

// The conversion of id made with the settings: a built-in coding by its id (the settings do not matter), else
// the factory of net.zelvo.registry.streamconversions under id. "No stream conversion registered for id @." (an
// IllegalArgumentError) when there is none; the factory's error otherwise.
[[nodiscard]] Result<StreamConversionRef> CreateStreamConversion(const Id& id,
                                                                 const DataDictionary& settings = DataDictionary());

// ---------------------------------------------------------------------------------------------------------
// Arrays of attribute values
// ---------------------------------------------------------------------------------------------------------

// A counted array object (count word in front, one reference when made).
template <typename T> struct CowArrayObject
{
    BaseArray<T> array;
};

// A copy-on-write reference to an array object, or null: what array-valued attributes hold. Copies share the
// object; MakeWritable gives the handle its own.
template <typename T> class CowArrayRef
{
public:
    CowArrayRef() noexcept = default;
    CowArrayRef(const CowArrayRef& other) noexcept : _object(other._object)
    {
        if (_object)
            AddReference(_object);
    }
    CowArrayRef(CowArrayRef&& other) noexcept : _object(std::exchange(other._object, nullptr)) {}
    CowArrayRef& operator=(const CowArrayRef& other) noexcept
    {
        CowArrayRef copy(other);
        std::swap(_object, copy._object);
        return *this;
    }
    CowArrayRef& operator=(CowArrayRef&& other) noexcept
    {
        CowArrayRef old(std::move(*this));
        _object = std::exchange(other._object, nullptr);
        return *this;
    }
    ~CowArrayRef() { Release(std::exchange(_object, nullptr)); }

    // A new object holding array's elements (moved; array is empty afterwards). OutOfMemoryError when short,
    // array unchanged then.
    [[nodiscard]] static Result<CowArrayRef> Create(BaseArray<T>&& array = BaseArray<T>())
    {
        void* block = System::Alloc(Int(sizeof(CowArrayObject<T>)), SourceLocation{__FILE__, __LINE__, nullptr});
        if (!block)
            return CreateOutOfMemoryError(SourceLocation{__FILE__, __LINE__, nullptr});
        auto* object = new (block) CowArrayObject<T>{std::move(array)};
        SetReferenceCountWord(object, REFERENCE_ONE);
        return Adopt(object);
    }
    // Takes over one reference the caller holds.
    static CowArrayRef Adopt(CowArrayObject<T>* object)
    {
        CowArrayRef handle;
        handle._object = object;
        return handle;
    }
    CowArrayObject<T>* Disconnect() { return std::exchange(_object, nullptr); }
    // Drops one reference; the last one destroys the elements and frees the object.
    static void Release(CowArrayObject<T>* object)
    {
        if (object && ReleaseReference(object))
        {
            object->~CowArrayObject<T>();
            System::Free(object);
        }
    }

    // The array, or null.
    const BaseArray<T>* Get() const { return _object ? &_object->array : nullptr; }
    const BaseArray<T>* operator->() const { return Get(); }
    Int GetCount() const { return _object ? _object->array.GetCount() : 0; }
    Block<const T> GetBlock() const
    {
        return _object ? static_cast<const BaseArray<T>&>(_object->array).GetBlock() : Block<const T>();
    }
    explicit operator bool() const { return _object != nullptr; }
    Bool IsShared() const { return _object && zelvo::IsShared(_object); }
    friend Bool operator==(const CowArrayRef& a, const CowArrayRef& b) { return a._object == b._object; }

    // The array as the handle's own (a shared object is copied, a missing one made); null when short.
    BaseArray<T>* MakeWritable()
    {
        if (_object && !zelvo::IsShared(_object))
            return &_object->array;
        BaseArray<T> copy;
        if (_object && !copy.CopyFrom(_object->array))
            return nullptr;
        Result<CowArrayRef> made = Create(std::move(copy));
        if (!made)
            return nullptr;
        *this = std::move(made).GetValue();
        return &_object->array;
    }

private:
    CowArrayObject<T>* _object = nullptr;
};

// Moves the array reference into data as a value of type (the array type of T): a Data of the type swaps it in (the
// replaced reference leaves with value), any other Data is replaced by a new Data of the type. A memory failure
// gives the error with data unchanged.
template <typename T>
[[nodiscard]] Result<void> PrivateSetCowArrayData(Data& data, const DataTypeImpl& type, CowArrayRef<T>&& value)
{
    if (data.GetType() == &type)
    {
        std::swap(*static_cast<CowArrayRef<T>*>(data.GetValueAddress()), value);
        return OK;
    }
    Data fresh;
    Result<void> made = Data::Init(fresh, DataType(&type));
    if (!made)
        return made;
    *static_cast<CowArrayRef<T>*>(fresh.GetValueAddress()) = std::move(value);
    data = std::move(fresh);
    return OK;
}

// ---------------------------------------------------------------------------------------------------------
// Settings and tests of stream conversions
// ---------------------------------------------------------------------------------------------------------

// One step of a test's conversion chain: the registry id of a stream conversion and the settings it is made
// with. An owned id text (bit 43 of the id word) is released with the element.
struct ConversionTestSet
{
    Id conversionId = {};
    DataDictionary settings;

    ConversionTestSet() = default;
    // Shares the id text (a reference more when it is owned) and the settings.
    ConversionTestSet(const ConversionTestSet& other);
    ConversionTestSet(ConversionTestSet&& other) noexcept
        : conversionId(std::exchange(other.conversionId, Id())), settings(std::move(other.settings))
    {
    }
    ConversionTestSet& operator=(const ConversionTestSet& other);
    ConversionTestSet& operator=(ConversionTestSet&& other) noexcept;
    ~ConversionTestSet();
};
// The pair element of the pair-array operations.
using IdRefPair = ConversionTestSet;

// The pair and dictionary arrays. BaseArray<IdRefPair>::AppendSpace is the base array's own: capacity for
// count + n when the array holds enough, otherwise exactly count + n with ON_GROW_FIT_TO_SIZE, else (n +
// capacity) × 3 / 2 (n alone while it has no storage) rounded up to a multiple of 16.
// Releases the dictionaries and owned id texts of n pairs, from the last to the first; the ids are cleared.
void ReleaseIdRefPairArray(IdRefPair* elements, Int n);
// Moves n pairs between ranges that may overlap (forwards when the destination lies below the source, else
// backwards); every source pair is cleared after its move. The destination places must be empty pairs.
void MoveIdRefPairs(IdRefPair* source, IdRefPair* destination, Int n);
// The move of n elements between ranges that may overlap, by move assignment in the direction that reads every
// source element before it is overwritten (what the pair moves share). Nothing for null, equal or empty ranges.
template <typename T> void PrivateMoveOverlapping(T* source, T* destination, Int n)
{
    if (!source || !destination || source == destination || n <= 0)
        return;
    if (destination < source)
    {
        for (Int i = 0; i < n; ++i)
            destination[i] = std::move(source[i]);
    }
    else
    {
        for (Int i = n - 1; i >= 0; --i)
            destination[i] = std::move(source[i]);
    }
}
// Releases n dictionary references, from the last to the first (each dictionary is freed with its last).
void ReleaseDataDictionaryArray(DataDictionary* elements, Int n);

// The data types of the array references that conversion tests hold ("Utf32Char", "Char" and
// "ConversionTestSet" arrays), and of ConversionTestSet values ("net.zelvo.datatype.conversiontestset").
class Url;
template <typename T> const DataTypeImpl& GetCowArrayDataType();
template <> const DataTypeImpl& GetCowArrayDataType<Utf32Char>();
template <> const DataTypeImpl& GetCowArrayDataType<Char>();
template <> const DataTypeImpl& GetCowArrayDataType<ConversionTestSet>();
template <> const DataTypeImpl& GetCowArrayDataType<DataDictionary>();
// Arrays of ids (zelvo/applicationdata.h): an array object of ids owns the texts of its owned ids, so its last
// reference releases them and the copy that MakeWritable makes of a shared object adds a reference to each. The
// type's id is "net.zelvo.parametrictype.cowreference<net.zelvo.parametrictype.array<net.zelvo.datatype.id>>" and
// its text form the array text "{a,b}".
template <> void CowArrayRef<Id>::Release(CowArrayObject<Id>* object);
template <> BaseArray<Id>* CowArrayRef<Id>::MakeWritable();
template <> const DataTypeImpl& GetCowArrayDataType<Id>();
template <> const DataTypeImpl& GetCowArrayDataType<String>();
template <> const DataTypeImpl& GetCowArrayDataType<Url>();
const DataTypeImpl& GetConversionTestSetDataType();

// The message attribute ids (registered by the UTF text unit; their keys are interned at start).
extern AttributeId g_attributeUtfTextEncoding;             // "net.zelvo.streamconversion.utftext.encoding"
extern AttributeId g_attributeUtfTextDontWriteHeader;      // "net.zelvo.streamconversion.utftext.dontwriteheader"
extern AttributeId g_attributeUtfTextDefaultDecoding;      // "net.zelvo.streamconversion.utftext.default_decoding"
extern AttributeId g_attributeIsEncoder;                   // "net.zelvo.streamconversion.isencoder"
extern AttributeId g_attributeTestSourceLocation;          // "net.zelvo.streamconversiontest.sourcelocation"
extern AttributeId g_attributeTestConversionTestSet;       // "net.zelvo.streamconversiontest.conversiontestset"
extern AttributeId g_attributeTestForbidSourceDuplication; // "net.zelvo.streamconversiontest.forbidsourceduplication"
extern AttributeId g_attributeTestSrcData;                 // "net.zelvo.streamconversiontest.srcdata"
extern AttributeId g_attributeTestCompareData;             // "net.zelvo.streamconversiontest.comparedata"

// An attribute with its value type: each typed set and get below is bound to one.
template <typename T> struct TypedAttribute
{
    const AttributeId* attribute;
};
inline constexpr TypedAttribute<Int32> UTFTEXT_ENCODING{&g_attributeUtfTextEncoding};
inline constexpr TypedAttribute<Bool> UTFTEXT_DONTWRITEHEADER{&g_attributeUtfTextDontWriteHeader};
inline constexpr TypedAttribute<Int32> UTFTEXT_DEFAULT_DECODING{&g_attributeUtfTextDefaultDecoding};
inline constexpr TypedAttribute<Bool> STREAMCONVERSION_ISENCODER{&g_attributeIsEncoder};
inline constexpr TypedAttribute<SourceLocation> CONVERSIONTEST_SOURCELOCATION{&g_attributeTestSourceLocation};
inline constexpr TypedAttribute<CowArrayRef<ConversionTestSet>> CONVERSIONTEST_CONVERSIONTESTSET{
    &g_attributeTestConversionTestSet};
inline constexpr TypedAttribute<Bool> CONVERSIONTEST_FORBIDSOURCEDUPLICATION{&g_attributeTestForbidSourceDuplication};
// srcdata and comparedata hold arrays of the first conversion's source type and the last one's destination type.
inline constexpr TypedAttribute<CowArrayRef<Utf32Char>> CONVERSIONTEST_SRCDATA_UTF32{&g_attributeTestSrcData};
inline constexpr TypedAttribute<CowArrayRef<Char>> CONVERSIONTEST_SRCDATA_CHAR{&g_attributeTestSrcData};
inline constexpr TypedAttribute<CowArrayRef<Utf32Char>> CONVERSIONTEST_COMPAREDATA_UTF32{&g_attributeTestCompareData};
inline constexpr TypedAttribute<CowArrayRef<Char>> CONVERSIONTEST_COMPAREDATA_CHAR{&g_attributeTestCompareData};

// The key Data of an attribute: the interned-id Data of its record (interned here when the object system has
// not done it yet). Memory errors are answered.
[[nodiscard]] Result<Data> MakeAttributeKey(const AttributeId& attribute);

// The typed Data setters (T: Int32, Bool, SourceLocation, CowArrayRef of Utf32Char, Char or ConversionTestSet).
// A Data of T's type has its value overwritten in place (the type reference kept); any other Data has its value
// destructed and takes T's type and the value. Values above 8 bytes live in a heap block of the Data. An array
// reference is moved in (value is null afterwards; a replaced one is released). A memory failure gives
// OutOfMemoryError with the Data unchanged.
template <typename T> [[nodiscard]] Result<void> SetDataValue(Data& data, T value);
template <> [[nodiscard]] Result<void> SetDataValue<Int32>(Data& data, Int32 value);
template <> [[nodiscard]] Result<void> SetDataValue<Bool>(Data& data, Bool value);
template <> [[nodiscard]] Result<void> SetDataValue<SourceLocation>(Data& data, SourceLocation value);
template <> [[nodiscard]] Result<void> SetDataValue<CowArrayRef<Utf32Char>>(Data& data, CowArrayRef<Utf32Char> value);
template <> [[nodiscard]] Result<void> SetDataValue<CowArrayRef<Char>>(Data& data, CowArrayRef<Char> value);
template <> [[nodiscard]] Result<void> SetDataValue<CowArrayRef<String>>(Data& data, CowArrayRef<String> value);
template <> [[nodiscard]] Result<void> SetDataValue<CowArrayRef<Url>>(Data& data, CowArrayRef<Url> value);
template <>
[[nodiscard]] Result<void> SetDataValue<CowArrayRef<ConversionTestSet>>(Data& data,
                                                                        CowArrayRef<ConversionTestSet> value);
// The moved-in setters of the type-string parser's values. The Id type is the one declared as
// "net.zelvo.datatype.id", String and CString the copy-on-write references of PrivateGetCOWRefDataType, InternedId
// the interned-id type. A Data of the type swaps the value in (the replaced one is released: an Id's owned text, a
// string's block, an interned record); any other Data is replaced by a new Data of the type. While the type is not
// available the answer is an IllegalArgumentError and the Data is unchanged; so is it when memory runs out. On
// success an Id's owned text belongs to the Data; on failure it stays the caller's.
template <> [[nodiscard]] Result<void> SetDataValue<Id>(Data& data, Id value);
template <> [[nodiscard]] Result<void> SetDataValue<String>(Data& data, String value);
template <> [[nodiscard]] Result<void> SetDataValue<CString>(Data& data, CString value);
template <> [[nodiscard]] Result<void> SetDataValue<InternedId>(Data& data, InternedId value);
// The setter over a given type record (what the typed setters use): a null type is an IllegalArgumentError for
// an empty Data and the unregistered-data-type error of typeId for any other, which is left unchanged. value
// points at a T of the type's size, copied as bytes (so only for plain types).
[[nodiscard]] Result<void> PrivateSetPlainDataValue(Data& data, const DataTypeImpl* type, const Id& typeId,
                                                    const void* value);
// A one-byte value of type (a Bool type) in the Data.
[[nodiscard]] Result<void> SetByteValue(Data& data, const DataTypeImpl& type, UChar value);
// Destructs the Data's value and releases its type (nothing for an empty Data): Data::Reset.
inline void DestructData(Data& data)
{
    Data::Reset(data);
}

// The typed attribute setters: the value as a Data (SetDataValue), stored under the attribute's key with
// SetData; errors of either are answered.
template <typename T>
[[nodiscard]] Result<void> SetAttribute(DataDictionary& dictionary, TypedAttribute<T> attribute, T value);
// Moves the array into a new array object (the caller's array is left empty) and stores its reference.
[[nodiscard]] Result<void> SetAttributeArray(DataDictionary& dictionary,
                                             TypedAttribute<CowArrayRef<ConversionTestSet>> attribute,
                                             BaseArray<ConversionTestSet>& array);
// The same on a dictionary object (DataDictionaryObject::Set): a one-byte Bool Data (SetByteValue).
[[nodiscard]] Result<void> SetAttribute(const DataDictionaryObjectRef& object, TypedAttribute<Bool> attribute,
                                        Bool value);
// The typed getters: the value under the attribute when it is a T or can be viewed as one (Data::GetPtr), else
// defaultValue. Never fail.
template <typename T> T GetAttribute(const DataDictionary& dictionary, TypedAttribute<T> attribute, T defaultValue);
Bool GetAttribute(const DataDictionaryObjectRef& object, TypedAttribute<Bool> attribute, Bool defaultValue);

// ---------------------------------------------------------------------------------------------------------
// The UTF text conversions
// ---------------------------------------------------------------------------------------------------------
//
// The encoder (code points to bytes) and decoder (bytes to code points), classes of the stream-conversion base
// class and a component of their own, made by the factories of these registry entries from their settings:
// the encoder by net.zelvo.streamconversion.utftext.encoding (default 0) and .dontwriteheader (default false),
// the decoder by .default_decoding (default 1). Encoding numbers: 0 the low 8 bits of every code point, 1
// UTF-8, 2 UTF-16 big-endian, 3 UTF-16 little-endian, 4 UTF-32 big-endian, 5 UTF-32 little-endian; the encoder
// writes the byte-order mark of 1 to 5 first (EF BB BF, FE FF, FF FE, 00 00 FE FF, FF FE 00 00) unless told
// not to, the decoder detects one at the start and otherwise uses its default. Any other number: the encoder
// writes UTF-8 without a mark, the decoder reads 8-bit code points. One object serves one stream (the mark is
// handled once per object). With the input finished, bytes left of an incomplete UTF-16 or UTF-32 unit give an
// IllegalArgumentError.

inline constexpr Id UTFTEXT_ENCODER_ID = Id::FromLiteral("net.zelvo.streamconversion.utftext.encoder");
inline constexpr Id UTFTEXT_DECODER_ID = Id::FromLiteral("net.zelvo.streamconversion.utftext.decoder");
inline constexpr Id UTFTEXT_TEST_ID = Id::FromLiteral("net.zelvo.streamconversiontest.utftext");
inline constexpr Id UTFTEXT_ENCODER_CLASS_ID = Id::FromLiteral("net.zelvo.class.utftextencoder");
inline constexpr Id UTFTEXT_DECODER_CLASS_ID = Id::FromLiteral("net.zelvo.class.utftextdecoder");
extern constinit ComponentDefinition g_utfTextEncoderComponent; // "net.zelvo.class.utftextencoder"
extern constinit ComponentDefinition g_utfTextDecoderComponent; // "net.zelvo.class.utftextdecoder"
// The flag word of the test entry's record.
inline constexpr UInt32 UTFTEXT_TEST_ENTRY_FLAGS = 128;

// A new encoder or decoder object with the settings, without the registry (what the factories do).
[[nodiscard]] Result<ObjectRef> CreateUtfTextEncoderObject(const DataDictionary& settings);
[[nodiscard]] Result<ObjectRef> CreateUtfTextDecoderObject(const DataDictionary& settings);
// The same as conversion references.
[[nodiscard]] Result<StreamConversionRef> CreateUtfTextEncoder(const DataDictionary& settings = DataDictionary());
[[nodiscard]] Result<StreamConversionRef> CreateUtfTextDecoder(const DataDictionary& settings = DataDictionary());

// The self-test set: the twelve test dictionaries, in order (what the test entry's factory makes).
[[nodiscard]] Result<CowArrayRef<DataDictionary>> MakeUtfTextTestSet();

// Reads the whole stream of input through a UTF text decoder (mode 1: default decoding UTF-8, a byte-order
// mark honoured) and appends the code points to text; a stream opened from the input's path is closed again.
// Errors of the input, the stream and the decoder are answered (text keeps what was appended).
[[nodiscard]] Result<void> ReadUtfFile(UrlOrInputStream& input, BaseArray<Utf32Char>& text, Int mode = 1);

} // namespace zelvo
