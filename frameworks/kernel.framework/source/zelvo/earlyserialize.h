// The kernel's own binary documents, until the serialization subsystem exists: a writer and a reader driven by the
// types' DescribeIO operations, the array views through which they reach container members, the factories of both
// ("net.zelvo.dataformatwriterfactory.binary", "net.zelvo.dataformatreaderfactory.binary") and the detection of
// the file format.
//
// Describing. A type's DescribeIO receives a description record of this unit and calls, in member order, the
// describe hooks of zelvo/datatype.h (DescribeElement, DescribeArrayElement), after one PrepareHelperClass when it
// has helper members. Member flags: 0 a plain member of the value, 0xE0 a member of the describe helper, 0x800 an
// array member reached through its access function, 0x8E0 an array member of the helper. A describer counts as one of
// ours only while it is the record being collected on the calling thread; anything else keeps the hooks' default
// error.
//
// The document: the header, then the one value.
//   0xFF, "ZELVO", the document id as a one-byte length and its bytes, the tag 'v' with the structure version 2,
//   0xFF. Reading, an unknown tag is a length byte and that many bytes; 'c' (a stream conversion of the rest) is
//   refused, as is any version but 2.
// The body (ours; the serialization subsystem has its own, and documents written here need not load there):
//   - an integer: one width byte (1, 2, 4 or 8) and that many little-endian bytes, the smallest width that holds the
//     value (signed types sign-extended); read into a member too narrow for it, it is refused;
//   - a float: the width byte 4 or 8 and the IEEE bits;
//   - a String (and a Url, as its text form): its UTF-8 byte count as an integer, then the bytes;
//   - a described type: its members in described order, nothing between them;
//   - an array: the element count as an integer, then the elements; elements of one byte are stored raw. A map
//     (HashMap keyed by UInt64): the entry count, then per entry the key as an integer and the value.
// A count larger than the bytes left is refused before anything grows, so a damaged or crafted file cannot make
// the reader allocate more than the file's size suggests.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/basearray.h"
#include "zelvo/blockarray.h"
#include "zelvo/datatype.h"
#include "zelvo/factory.h"
#include "zelvo/hashmap.h"
#include "zelvo/id.h"
#include "zelvo/result.h"
#include "zelvo/string.h"
#include "zelvo/url.h"

namespace zelvo
{

// ---------------------------------------------------------------------------------------------------------
// Array views
// ---------------------------------------------------------------------------------------------------------

// The operations of a view over a concrete container. keyed: a map whose entries carry a UInt64 key.
struct ArrayViewFunctions
{
    using VisitFn = Result<void> (*)(void* context, UInt64 key, const void* element);

    Bool keyed;
    Int (*getCount)(const void* container);
    // Calls visit for every element in order (arrays) or every entry (maps); the first error stops.
    Result<void> (*forEach)(const void* container, VisitFn visit, void* context);
    // Empties the container and makes room for count elements (a hint); false when memory is short.
    Bool (*reset)(void* container, Int count);
    // A new default element at the end (maps: the entry of key, made when missing); null when memory is short.
    void* (*append)(void* container, UInt64 key);
};

struct ArrayView
{
    const ArrayViewFunctions* functions = nullptr;
    void* container = nullptr;
};

// A member's access function: the view over the container at the member's address.
using ArrayAccessFn = ArrayView (*)(void* container);

// The views: ArrayImpl<C>::Access is the access function of a C member (BaseArray, BlockArray, HashMap<UInt64, V>).
template <typename C> struct ArrayImpl;

template <typename T, Int C, BASEARRAYFLAGS F, typename A> struct ArrayImpl<BaseArray<T, C, F, A>>
{
    using Container = BaseArray<T, C, F, A>;
    static Int GetCount(const void* c) { return static_cast<const Container*>(c)->GetCount(); }
    static Result<void> ForEach(const void* c, ArrayViewFunctions::VisitFn visit, void* context)
    {
        for (const T& element : *static_cast<const Container*>(c))
            if (Result<void> done = visit(context, 0, &element); !done)
                return done;
        return OK;
    }
    static Bool Reset(void* c, Int count)
    {
        auto* array = static_cast<Container*>(c);
        array->Flush();
        return array->SetCapacityHint(count);
    }
    static void* Append(void* c, UInt64) { return static_cast<Container*>(c)->Append(); }
    static constexpr ArrayViewFunctions FUNCTIONS{false, &GetCount, &ForEach, &Reset, &Append};
    static ArrayView Access(void* c) { return ArrayView{&FUNCTIONS, c}; }
};

template <typename T, Int N, BLOCKARRAYFLAGS F> struct ArrayImpl<BlockArray<T, N, F>>
{
    using Container = BlockArray<T, N, F>;
    static Int GetCount(const void* c) { return static_cast<const Container*>(c)->GetCount(); }
    static Result<void> ForEach(const void* c, ArrayViewFunctions::VisitFn visit, void* context)
    {
        const auto& array = *static_cast<const Container*>(c);
        const Int count = array.GetCount();
        for (Int i = 0; i < count;)
        {
            BlockArrayRun<const T> run = array.GetBlock(i);
            if (!run.data || run.count <= 0)
                break;
            for (Int k = i - run.first; k < run.count; ++k)
                if (Result<void> done = visit(context, 0, &run.data[k]); !done)
                    return done;
            i = run.first + run.count;
        }
        return OK;
    }
    static Bool Reset(void* c, Int)
    {
        static_cast<Container*>(c)->Flush();
        return true;
    }
    static void* Append(void* c, UInt64) { return static_cast<Container*>(c)->Append(); }
    static constexpr ArrayViewFunctions FUNCTIONS{false, &GetCount, &ForEach, &Reset, &Append};
    static ArrayView Access(void* c) { return ArrayView{&FUNCTIONS, c}; }
};

template <typename V> struct ArrayImpl<HashMap<UInt64, V>>
{
    using Container = HashMap<UInt64, V>;
    static Int GetCount(const void* c) { return static_cast<const Container*>(c)->GetCount(); }
    static Result<void> ForEach(const void* c, ArrayViewFunctions::VisitFn visit, void* context)
    {
        for (const auto& entry : *static_cast<const Container*>(c))
            if (Result<void> done = visit(context, entry.GetKey(), &entry.GetValue()); !done)
                return done;
        return OK;
    }
    static Bool Reset(void* c, Int)
    {
        static_cast<Container*>(c)->Reset();
        return true;
    }
    static void* Append(void* c, UInt64 key)
    {
        Bool created = false;
        auto* entry = static_cast<Container*>(c)->InsertEntry(key, created);
        return entry ? &entry->GetValue() : nullptr;
    }
    static constexpr ArrayViewFunctions FUNCTIONS{true, &GetCount, &ForEach, &Reset, &Append};
    static ArrayView Access(void* c) { return ArrayView{&FUNCTIONS, c}; }
};

// ---------------------------------------------------------------------------------------------------------
// Describing
// ---------------------------------------------------------------------------------------------------------

inline constexpr Int DESCRIBE_MEMBER = 0;
inline constexpr Int DESCRIBE_HELPER = 0xE0;
inline constexpr Int DESCRIBE_ARRAY = 0x800;
inline constexpr Int DESCRIBE_HELPER_ARRAY = 0x8E0;
// Option bit of PrepareHelperClass: after the whole value is read, the read hook is called once more with
// DESCRIBE_FINAL_KEY.
inline constexpr Int DESCRIBE_OPTION_FINAL_READ = 4;
inline constexpr UInt64 DESCRIBE_FINAL_KEY = 0x66696E61;

// The helper of a described value: made per value, filled by the write hook before each helper member is written
// (value → helper) and read back by the read hook after each is read (helper → value); both get the hash of the
// member's name (Id::HashText).
struct DescribeHelperClass
{
    void* (*create)();
    void (*free)(void* helper);
    Result<void> (*readHook)(void* value, void* helper, UInt64 key);
    Result<void> (*writeHook)(const void* value, void* helper, UInt64 key);
    Int option;
};

// The forwarders of the describe hooks (zelvo/datatype.h), for DescribeIO operations.
[[nodiscard]] Result<void> DescribeElement(void* describer, const Char* name, const DataType& type, Int offset,
                                           Int flags);
[[nodiscard]] Result<void> DescribeArrayElement(void* describer, const Char* name, const DataType& elementType,
                                                Int offset, Int flags, ArrayAccessFn access);
[[nodiscard]] Result<void> PrepareHelperClass(void* describer, const DescribeHelperClass& helper);

// What the hooks' defaults do with one of our describers; the defaults' error for any other.
[[nodiscard]] Result<void> EarlyDescribeElement(void* describer, const Char* name, const DataType& type, Int offset,
                                                Int flags, ArrayAccessFn access);
[[nodiscard]] Result<void> EarlyPrepareHelperClass(void* describer, const DescribeHelperClass& helper);
// Whether describer is the description record being collected on this thread.
Bool IsEarlyDescriber(const void* describer);

// The data type of Url members ("net.zelvo.datatype.url", a Url written as its text form).
const DataTypeImpl& GetEarlyUrlDataType();

// ---------------------------------------------------------------------------------------------------------
// Writing and reading documents
// ---------------------------------------------------------------------------------------------------------

inline constexpr Id BINARY_WRITER_FACTORY_ID = Id::FromLiteral("net.zelvo.dataformatwriterfactory.binary");
inline constexpr Id BINARY_READER_FACTORY_ID = Id::FromLiteral("net.zelvo.dataformatreaderfactory.binary");
inline constexpr Id DATAFORMAT_WRITER_FACTORIES_ID = Id::FromLiteral("net.zelvo.registry.dataformatwriterfactories");
inline constexpr Id DATAFORMAT_READER_FACTORIES_ID = Id::FromLiteral("net.zelvo.registry.dataformatreaderfactories");
inline constexpr Id FILE_FORMATS_ID = Id::FromLiteral("net.zelvo.registry.fileformats");
inline constexpr Id BINARY_FILE_FORMAT_ID = Id::FromLiteral("net.zelvo.fileformat.binary");

// What the factory registries hold: the factory object.
struct DataFormatFactory
{
    FactoryRef factory;
};
const DataTypeImpl& GetDataFormatFactoryType();

class EarlyBinaryWriter;
class EarlyBinaryReader;

// The owner of a writer or reader made by a factory: it releases what it holds (a writer closes its output
// first) when it goes. Move-only.
template <typename T> class EarlyDocumentHandle
{
public:
    EarlyDocumentHandle() = default;
    explicit EarlyDocumentHandle(T* object) : _object(object) {}
    EarlyDocumentHandle(EarlyDocumentHandle&& other) noexcept : _object(other._object) { other._object = nullptr; }
    EarlyDocumentHandle& operator=(EarlyDocumentHandle&& other) noexcept
    {
        if (this != &other)
        {
            Release(_object);
            _object = other._object;
            other._object = nullptr;
        }
        return *this;
    }
    EarlyDocumentHandle(const EarlyDocumentHandle&) = delete;
    EarlyDocumentHandle& operator=(const EarlyDocumentHandle&) = delete;
    ~EarlyDocumentHandle() { Release(_object); }

    explicit operator bool() const { return _object != nullptr; }

protected:
    static void Release(T* object);
    T* _object = nullptr;
};

template <> void EarlyDocumentHandle<EarlyBinaryWriter>::Release(EarlyBinaryWriter* writer);
template <> void EarlyDocumentHandle<EarlyBinaryReader>::Release(EarlyBinaryReader* reader);

class DataFormatWriterRef : public EarlyDocumentHandle<EarlyBinaryWriter>
{
public:
    using EarlyDocumentHandle::EarlyDocumentHandle;

    // Writes the header with documentId and the value of type at value.
    [[nodiscard]] Result<void> WriteDocument(const Id& documentId, const DataType& type, const void* value);
    // Writes the document to the file and closes it; the first write error.
    [[nodiscard]] Result<void> CloseOutput();
};

class DataFormatReaderRef : public EarlyDocumentHandle<EarlyBinaryReader>
{
public:
    using EarlyDocumentHandle::EarlyDocumentHandle;

    // Reads the document into the value of type at value (constructed by the caller). Another document id is an
    // error naming both ids; so is a damaged document.
    [[nodiscard]] Result<void> ReadDocument(const Id& expectedId, const DataType& type, void* value);
    [[nodiscard]] Result<void> CloseInput();
};

// The writer of the factory registered under factoryId in "net.zelvo.registry.dataformatwriterfactories", made for
// url (the file is opened now). A missing factory or one without a create function: NullptrError "Factory is
// nullptr."; the factory's error (a Url that cannot be opened) as it is.
[[nodiscard]] Result<DataFormatWriterRef> CreateDataFormatWriterFromFactory(const Id& factoryId, const Url& url);

// A file-format handler found by the detection: the format's id and the reader factory it names.
struct FileFormatHandler
{
    Id formatId{};
    Id readerFactoryId{};
};
// What "net.zelvo.registry.fileformats" holds: the detection of one format over the first bytes of a file (true
// when they are the format's).
struct FileFormatEntry
{
    Bool (*detect)(const UChar* bytes, Int count);
    Id readerFactoryId{};
};
const DataTypeImpl& GetFileFormatEntryType();
// The bytes the detection reads from the front of a file.
inline constexpr Int FILE_FORMAT_PROBE_SIZE = 256 + 16;

// The handler of the first registered format that accepts the file; none (an empty formatId) when no format does.
// A file that cannot be opened or read is that error.
[[nodiscard]] Result<FileFormatHandler> DetectFileFormatHandler(const Url& url);
// The reader of the handler's factory for url (the file is read now). A handler whose factory is missing or makes
// no reader: NullptrError "Factory is nullptr.".
[[nodiscard]] Result<DataFormatReaderRef> CreateDataFormatReader(const FileFormatHandler& handler, const Url& url);

// Whether bytes begin with a binary document header whose id is one the kernel knows.
Bool IsKnownBinaryDocument(const UChar* bytes, Int count);

// The same over memory, for tests and fuzzing: reads the document in bytes into the value.
[[nodiscard]] Result<void> ReadBinaryDocument(const UChar* bytes, Int count, const Id& expectedId,
                                              const DataType& type, void* value);
// Writes the document into bytes (emptied first).
[[nodiscard]] Result<void> WriteBinaryDocument(BaseArray<UChar>& bytes, const Id& documentId, const DataType& type,
                                               const void* value);

} // namespace zelvo
