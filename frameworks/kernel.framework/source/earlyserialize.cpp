// The kernel's own binary documents (the layout is written down in zelvo/earlyserialize.h): the description records
// that DescribeIO operations fill, the writer and the reader that walk them, their factories and the file format's
// detection.
#include "zelvo/earlyserialize.h"

#include <bit>
#include <cstring>
#include <new>

#include "zelvo/errorbase.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/formatargs.h"
#include "zelvo/module.h"
#include "zelvo/registrybase.h"
#include "zelvo/streamconversion.h"
#include "zelvo/string.h"
#include "zelvo/stringconversion.h"

namespace zelvo
{

namespace
{

SourceLocation Here(Int line)
{
    return SourceLocation{"earlyserialize", line, nullptr};
}

Error OutOfMemory(Int line)
{
    return CreateOutOfMemoryError(Here(line));
}

// Builds the error for a document or a description that cannot be used. Each @ in the format
// stands for one of the values, in order. Failed allocations go through OutOfMemory instead, so a
// caller can tell bad input from a lack of memory.
template <typename... ARGS> Error DocumentError(Int line, const Char* format, const ARGS&... values)
{
    return IllegalArgumentErrorWithMessage(Here(line), FormattedStringToString(FormatText(format, values...)));
}

// PutInteger copies a number with memcpy and keeps its first bytes, which hold the low part of the
// number on a little-endian machine alone. The byte-by-byte loop in Decoder::Integer also puts the
// low byte first.
static_assert(std::endian::native == std::endian::little, "numbers are stored as the machine holds them");

// The same byte opens the header and ends its list of tags, so no tag may have this value:
// ReadHeader would take it for the end of the header.
constexpr UChar HEADER_MARK = 0xFF;
constexpr Char HEADER_NAME[] = "ZELVO";
// The length leaves out the literal's terminating zero, which is not stored.
constexpr Int HEADER_NAME_LENGTH = 5;
// The byte after this tag is the version itself. For a tag that ReadHeader does not know, the byte
// after it is a length to skip.
constexpr UChar TAG_VERSION = 'v';
constexpr UChar TAG_CONVERSION = 'c';
// ReadHeader refuses any other value, so raising this number makes documents written before the
// change unreadable.
constexpr UChar STRUCTURE_VERSION = 2;

// The documents the kernel writes; a later document adds its id here.
constexpr Id KNOWN_DOCUMENT_IDS[] = {
    Id::FromLiteral("net.zelvo.threadprofile"),
    Id::FromLiteral("net.zelvo.threadprofilesymbols"),
};

constexpr Id STRING_TYPE_ID = Id::FromLiteral("net.zelvo.interface.string");

// ---------------------------------------------------------------------------------------------------------
// Descriptions
// ---------------------------------------------------------------------------------------------------------

// How a value of a type is stored.
enum class KIND : UChar
{
    UNSIGNED,
    SIGNED,
    FLOAT,
    STRING,
    URL,
    DESCRIBED,
};

// One member in the order in which DescribeIO named it. Neither the name nor its hash goes into
// the document, so values are matched by position alone: adding, removing or reordering members
// changes the layout, and nothing in the header shows it.
struct DescribedMember
{
    const Char* name;
    UInt64 hash;
    DataType type;
    Int offset;
    Int flags;
    ArrayAccessFn access;
    // How the member (or an array member's element) is stored, found once.
    KIND kind;
    Int size;
};

// What one type's DescribeIO reported. The Descriptions cache owns the object, and helper holds
// usable functions only when hasHelper is set.
struct Description
{
    const DataTypeImpl* type = nullptr;
    BaseArray<DescribedMember> members;
    DescribeHelperClass helper{};
    Bool hasHelper = false;
    Error error;
    // A helper left by the last value, so that a long array of the type makes one helper, not one per value. Every
    // helper member is written (or read) before the hooks use it, so what a spare holds does not matter.
    mutable void* spareHelper = nullptr;
};

// The helper for one value: the spare, else a new one; null when memory is short.
void* TakeHelper(const Description& description)
{
    // The slot is emptied while the helper is in use. A value that contains another value of its
    // own type therefore gets a second helper for the inner one instead of sharing the outer
    // one's.
    if (void* spare = description.spareHelper)
    {
        description.spareHelper = nullptr;
        return spare;
    }
    return description.helper.create();
}

// Keeps one helper at most. With two nested values of a type, the inner helper comes back first
// and becomes the spare, and the outer one then finds the slot taken and is freed.
void ReturnHelper(const Description& description, void* helper)
{
    if (!helper)
        return;
    if (!description.spareHelper)
        description.spareHelper = helper;
    else
        description.helper.free(helper);
}

// The description being filled on this thread, null outside Descriptions::Get. IsEarlyDescriber
// compares a describer with it to tell the kernel's own collection from any other describer.
thread_local Description* t_collecting = nullptr;

Bool IsHelperMember(Int flags)
{
    return (flags & DESCRIBE_HELPER) == DESCRIBE_HELPER;
}

// The kind of a type and, for numbers, the width of its values.
KIND KindOf(const DataTypeImpl* type, Int& size)
{
    // A null type gets size 0 and falls through to DESCRIBED, where Descriptions::Get turns it
    // into an error. The same happens to a type that matches no case and has no DescribeIO
    // function.
    size = type ? type->_size : 0;
    static const INTEGER_TYPE SIGNED_TYPES[] = {INTEGER_TYPE::CHAR, INTEGER_TYPE::INT16, INTEGER_TYPE::INT32,
                                                INTEGER_TYPE::INT64};
    static const INTEGER_TYPE UNSIGNED_TYPES[] = {INTEGER_TYPE::UCHAR, INTEGER_TYPE::UINT16, INTEGER_TYPE::UINT32,
                                                  INTEGER_TYPE::UINT64};
    // Integer types are recognised by the address of their type object, while strings and floats
    // further down are recognised by id.
    for (INTEGER_TYPE t : SIGNED_TYPES)
        if (type == &GetIntegerDataType(t))
            return KIND::SIGNED;
    for (INTEGER_TYPE t : UNSIGNED_TYPES)
        if (type == &GetIntegerDataType(t))
            return KIND::UNSIGNED;
    if (type == &GetBoolDataType())
        return KIND::UNSIGNED;
    // Two type objects can stand for a Url: the kernel's own and the one GetUrlDataType() answers.
    // The test of type keeps a null type from matching should that function answer null.
    if (type == &GetEarlyUrlDataType() || (type && type == GetUrlDataType()))
        return KIND::URL;
    if (type && type->_id == STRING_TYPE_ID)
        return KIND::STRING;
    if (type && type->_id == Id::FromLiteral("float64") && size == 8)
        return KIND::FLOAT;
    if (type && type->_id == Id::FromLiteral("float32") && size == 4)
        return KIND::FLOAT;
    return KIND::DESCRIBED;
}

// The descriptions of one document's types, collected once per type.
class Descriptions
{
public:
    Descriptions() = default;
    // The destructor frees the blocks behind the cached pointers, so a copy would free them a
    // second time.
    Descriptions(const Descriptions&) = delete;
    Descriptions& operator=(const Descriptions&) = delete;
    // The spare goes first, because the function that frees it is stored in the description
    // destroyed next. The blocks come from DefaultAllocator with placement new, so destruction and
    // release are two separate steps.
    ~Descriptions()
    {
        for (Description* description : _cache)
        {
            if (description->spareHelper)
                description->helper.free(description->spareHelper);
            description->~Description();
            DefaultAllocator::Free(description);
        }
    }

    // Finds or collects the description of a type. The cache holds pointers to separate blocks, so
    // a description stays where it is when the cache grows. Described relies on that: it walks one
    // description's members while nested values add further ones.
    Result<const Description*> Get(const DataTypeImpl* type)
    {
        for (Description* description : _cache)
            if (description->type == type)
                return static_cast<const Description*>(description);
        // Checked before anything is allocated, so a type without DescribeIO leaves no entry in
        // the cache.
        if (!type || !type->_describeIO)
            return DocumentError(__LINE__, "The type @ describes no members.", type ? type->_id : Id());
        void* block = DefaultAllocator::Alloc(Int(sizeof(Description)), Here(__LINE__));
        if (!block)
            return OutOfMemory(__LINE__);
        auto* description = new (block) Description();
        description->type = type;
        if (!_cache.Append(description))
        {
            description->~Description();
            DefaultAllocator::Free(block);
            return OutOfMemory(__LINE__);
        }
        // The previous collector is put back right after the call, before the result is looked at,
        // so a failing DescribeIO cannot leave this description marked as the one being collected.
        Description* outer = t_collecting;
        t_collecting = description;
        Result<void> described = type->_describeIO(type, description);
        t_collecting = outer;
        if (!described)
            return described.GetError();
        if (description->error)
            return description->error;
        return static_cast<const Description*>(description);
    }

private:
    BaseArray<Description*> _cache;
};

// ---------------------------------------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------------------------------------

// The width a number is stored in: the fewest of 1, 2, 4 or 8 bytes that hold it (with its sign bit when
// signed).
inline Int IntegerWidth(UInt64 bits, Bool isSigned)
{
    // The bits that carry the value: the magnitude's for a signed number (its complement when negative), and
    // one more for the sign.
    const UInt64 magnitude = isSigned ? bits ^ UInt64(Int64(bits) >> 63) : bits;
    // Unsigned 200 uses 8 bits and gets 1 byte. Signed 200 needs a ninth bit for the sign, (9 + 7)
    // >> 3 is 2, so it gets 2 bytes. 70000 uses 17 bits, which gives index 3 and 4 bytes, as there
    // is no width of 3. Zero unsigned gives index 0, which still means 1 byte.
    const Int used = (magnitude ? 64 - std::countl_zero(magnitude) : 0) + (isSigned ? 1 : 0);
    static constexpr UChar WIDTHS[] = {1, 1, 2, 4, 4, 8, 8, 8, 8};
    return WIDTHS[(used + 7) >> 3];
}

// Widens a number to 64 bits with its sign, which IntegerWidth needs to find a short width for
// negative values. An Int16 of -2 becomes 0xFFFFFFFFFFFFFFFE, its magnitude is 1, and one byte,
// 0xFE, is enough. Any size other than 1, 2 or 4 is read as 8 bytes.
inline UInt64 LoadBits(const void* value, Int size, Bool isSigned)
{
    switch (size)
    {
        case 1:
            // The cast names signed char because the signedness of plain char depends on the
            // platform.
            return isSigned ? UInt64(Int64(*static_cast<const signed char*>(value))) : *static_cast<const UChar*>(value);
        case 2:
        {
            UInt16 v;
            std::memcpy(&v, value, 2);
            return isSigned ? UInt64(Int64(Int16(v))) : v;
        }
        case 4:
        {
            UInt32 v;
            std::memcpy(&v, value, 4);
            return isSigned ? UInt64(Int64(Int32(v))) : v;
        }
        default:
        {
            UInt64 v;
            std::memcpy(&v, value, 8);
            return v;
        }
    }
}

// Stores the low size bytes of bits at value (a copy of a fixed width, not a call of memcpy).
inline void StoreBits(void* value, Int size, UInt64 bits)
{
    // Bits above the size are dropped without a check. TakeShortInteger calls this only after it
    // has seen that the stored width is no larger than the member.
    switch (size)
    {
        case 1:
            *static_cast<UChar*>(value) = UChar(bits);
            return;
        case 2:
        {
            const UInt16 v = UInt16(bits);
            std::memcpy(value, &v, 2);
            return;
        }
        case 4:
        {
            const UInt32 v = UInt32(bits);
            std::memcpy(value, &v, 4);
            return;
        }
        case 8:
            std::memcpy(value, &bits, 8);
            return;
        default:
            std::memcpy(value, &bits, size_t(size));
            return;
    }
}

// Bytes a file writer collects before it hands them to its stream.
constexpr Int STREAM_CHUNK_BYTES = Int(64) << 10;

// The document's bytes go straight into a free stretch: the array's room behind its count (grown when full), or
// the chunk of a file writer (written to its stream when full). The count of the array is set by Finish.
class Encoder
{
public:
    // The encoder writes behind what the array already holds, so WriteBinaryDocument empties the
    // array first. _place and _end start as null, which makes the first Put of any bytes call
    // Refill.
    explicit Encoder(BaseArray<UChar>& bytes) : _array(&bytes) {}
    // chunk: STREAM_CHUNK_BYTES bytes.
    Encoder(const OutputStreamRef& stream, UChar* chunk) : _stream(&stream), _chunk(chunk) {}

    // Copies the bytes, asking for room as often as needed. With 10 bytes free in a file writer's
    // chunk and 25 to store, 10 fill the chunk, Refill writes it out, and the other 15 start the
    // next one.
    Bool Put(const void* data, Int count)
    {
        if (count <= 0)
            return true;
        auto* from = static_cast<const UChar*>(data);
        // A file writer's chunk may be smaller than the bytes: they go in pieces.
        while (count > _end - _place)
        {
            const Int piece = _end - _place;
            if (_stream && piece > 0)
            {
                std::memcpy(_place, from, size_t(piece));
                _place += piece;
                from += piece;
                count -= piece;
            }
            // An array must find room for all the bytes in one stretch, while a stream needs just
            // some free room to go on with the next piece.
            if (!Refill(_stream ? 1 : count))
                return false;
        }
        std::memcpy(_place, from, size_t(count));
        _place += count;
        return true;
    }
    Bool PutByte(UChar byte)
    {
        if (_place == _end && !Refill(1))
            return false;
        *_place++ = byte;
        return true;
    }
    // Stores a width byte and then that many low bytes: unsigned 300 becomes 02 2C 01. The room is
    // checked for the longest form, so a chunk can be handed on up to eight bytes short of full.
    Bool PutInteger(UInt64 bits, Bool isSigned)
    {
        // All nine bytes are stored, the place moved by the width byte and the bytes the width keeps.
        if (_end - _place < 9 && !Refill(9))
            return false;
        const Int width = IntegerWidth(bits, isSigned);
        _place[0] = UChar(width);
        // Copies eight bytes whatever the width, which avoids a copy of variable length. The
        // surplus lies behind _place, where the next value overwrites it or Finish leaves it
        // outside the count.
        std::memcpy(_place + 1, &bits, 8);
        _place += 1 + width;
        return true;
    }

    // The bytes not handed on yet: the array's count set, or the chunk written.
    Result<void> Finish()
    {
        if (_array)
        {
            // A null place means that nothing was ever put, and the array is left as it is.
            if (_place)
                _array->PrivateSetCount(_place - _array->GetFirst());
            return OK;
        }
        // Writes out the last, partly filled chunk. Without this call up to 64 KiB at the end of
        // the document would never reach the stream.
        if (!Refill(0))
            return Failure(__LINE__);
        return OK;
    }

    // Why the last Put failed: the stream's error, else memory.
    Error Failure(Int line) const { return _failure ? _failure : OutOfMemory(line); }

    // Writes the mark, the name, the id's length and text, the version tag with its number, and
    // the mark again. That is 10 bytes plus the id: 33 for the 23 characters of
    // net.zelvo.threadprofile.
    Result<void> Header(const Id& documentId)
    {
        const Int length = documentId.GetLength();
        // The length is stored in one byte, and ReadHeader refuses an empty id, so only 1 to 255
        // characters can be written.
        if (length <= 0 || length > 255)
            return DocumentError(__LINE__, "The document id @ cannot be stored.", documentId);
        if (!PutByte(HEADER_MARK) || !Put(HEADER_NAME, HEADER_NAME_LENGTH) || !PutByte(UChar(length)) ||
            !Put(documentId.GetText(), length) || !PutByte(TAG_VERSION) || !PutByte(STRUCTURE_VERSION) ||
            !PutByte(HEADER_MARK))
            return Failure(__LINE__);
        return OK;
    }

    Result<void> Value(const DataTypeImpl* type, const void* value)
    {
        Int size = 0;
        const KIND kind = KindOf(type, size);
        return Value(type, kind, size, value);
    }

    // Writes one value whose kind and size the caller has already found. Decoder::Value is its
    // counterpart, and a change to the form of any kind has to be made in both.
    Result<void> Value(const DataTypeImpl* type, KIND kind, Int size, const void* value)
    {
        switch (kind)
        {
            case KIND::UNSIGNED:
            case KIND::SIGNED:
            {
                const Bool isSigned = kind == KIND::SIGNED;
                if (!PutInteger(LoadBits(value, size, isSigned), isSigned))
                    return Failure(__LINE__);
                return OK;
            }
            // A float keeps its full size behind a width byte; it is never shortened as integers
            // are.
            case KIND::FLOAT:
                if (!PutByte(UChar(size)) || !Put(value, size))
                    return Failure(__LINE__);
                return OK;
            case KIND::STRING:
                return Text(*static_cast<const String*>(value));
            case KIND::URL:
                return Text(static_cast<const Url*>(value)->GetUrl());
            case KIND::DESCRIBED:
                break;
        }
        Result<const Description*> description = _descriptions.Get(type);
        if (!description)
            return description.GetError();
        return Described(*description.GetValue(), value);
    }

    // Writes the members one after another with nothing between them, neither names nor a count.
    // The helper is taken once and serves all helper members of this value.
    Result<void> Described(const Description& description, const void* value)
    {
        void* helper = nullptr;
        if (description.hasHelper)
        {
            helper = TakeHelper(description);
            if (!helper)
                return OutOfMemory(__LINE__);
        }
        // A failure leaves the loop with break and not with return, so that the helper is handed
        // back on every path.
        Result<void> result = OK;
        for (const DescribedMember& member : description.members)
        {
            const Char* base = static_cast<const Char*>(value);
            if (IsHelperMember(member.flags))
            {
                // The hook runs right before its member is written, so that it can put the value
                // into the helper. The hash tells it which member is wanted, and the bytes are
                // then taken from the helper instead of the object.
                result = description.helper.writeHook(value, helper, member.hash);
                if (!result)
                    break;
                base = static_cast<const Char*>(helper);
            }
            const void* address = base + member.offset;
            if (!member.access && (member.kind == KIND::UNSIGNED || member.kind == KIND::SIGNED))
            {
                // Numbers, most of what a document holds, without the general path.
                const Bool isSigned = member.kind == KIND::SIGNED;
                if (PutInteger(LoadBits(address, member.size, isSigned), isSigned))
                    continue;
                result = Failure(__LINE__);
                break;
            }
            // The access function takes a mutable pointer because the reader uses the same
            // function to fill the array, hence the const_cast.
            result = member.access ? Array(member.access(const_cast<void*>(address)), member.type.GetPointer())
                                   : Value(member.type.GetPointer(), member.kind, member.size, address);
            if (!result)
                break;
        }
        ReturnHelper(description, helper);
        return result;
    }

private:
    struct ArrayContext
    {
        Encoder* encoder;
        const DataTypeImpl* type;
        KIND kind;
        Int size;
        Bool keyed;
        Bool raw;
        const Description* description;
    };

    // Called by forEach for each element. The encoder reaches it through the context pointer,
    // since a plain function pointer carries no object.
    static Result<void> VisitElement(void* context, UInt64 key, const void* element)
    {
        auto& array = *static_cast<ArrayContext*>(context);
        // The key goes in front of its element, always unsigned; Decoder::Array reads the pair in
        // the same order.
        if (array.keyed && !array.encoder->PutInteger(key, false))
            return array.encoder->Failure(__LINE__);
        if (array.raw)
            return array.encoder->PutByte(*static_cast<const UChar*>(element)) ? Result<void>(OK)
                                                                                : Result<void>(array.encoder->Failure(__LINE__));
        if (array.description)
            return array.encoder->Described(*array.description, element);
        return array.encoder->Value(array.type, array.kind, array.size, element);
    }

    // Writes the number of elements and then the elements. A described element type is looked up
    // once here, so that the elements of a long array do not each search the cache.
    Result<void> Array(const ArrayView& view, const DataTypeImpl* elementType)
    {
        if (!view.functions)
            return DocumentError(__LINE__, "The array of @ has no view.", elementType ? elementType->_id : Id());
        Int size = 0;
        const KIND kind = KindOf(elementType, size);
        const Description* description = nullptr;
        if (kind == KIND::DESCRIBED)
        {
            Result<const Description*> found = _descriptions.Get(elementType);
            if (!found)
                return found.GetError();
            description = found.GetValue();
        }
        // Elements of one byte in an array without keys are stored raw, with no width bytes. The
        // numbers 1, 2, 3 as UChar become 01 03 01 02 03, where the first two bytes are the count.
        // Decoder::Array works out the same condition, and the two must stay equal.
        ArrayContext context{this,
                             elementType,
                             kind,
                             size,
                             view.functions->keyed,
                             !view.functions->keyed && size == 1 && (kind == KIND::SIGNED || kind == KIND::UNSIGNED),
                             description};
        // The count is written before the elements are visited, so forEach has to visit exactly as
        // many as getCount answers; otherwise the reader would take the bytes that follow for
        // something else.
        if (!PutInteger(UInt64(view.functions->getCount(view.container)), false))
            return Failure(__LINE__);
        return view.functions->forEach(view.container, &VisitElement, &context);
    }

    Result<void> Text(const String& text)
    {
        // Empty text is a count of zero with no bytes behind it, written without converting
        // anything.
        if (text.IsEmpty())
            return PutInteger(0, false) ? Result<void>(OK) : Result<void>(Failure(__LINE__));
        if (Result<void> converted = text.GetCString(_scratch); !converted)
            return converted;
        // The terminating zero stands behind the count.
        const Int count = _scratch.GetCount();
        if (!PutInteger(UInt64(count), false) || !Put(_scratch.GetFirst(), count))
            return Failure(__LINE__);
        return OK;
    }

    // Room for n bytes at _place (0: only hands the collected bytes on); false on failure.
    Bool Refill(Int n)
    {
        if (_array)
        {
            // AppendSpace adds behind the array's count, so the bytes already placed have to be
            // counted first or they would be handed out again.
            if (_place)
                _array->PrivateSetCount(_place - _array->GetFirst());
            UChar* space = _array->AppendSpace(n);
            if (!space)
                return false;
            // Growing can move the array's memory, so both pointers are taken anew. The end is the
            // whole capacity and not just n bytes, so many small values fit before the next call.
            _place = space;
            _end = _array->GetFirst() + _array->GetCapacity();
            return true;
        }
        // After a failed write nothing more is sent to the stream, and the first error stays the
        // one that Failure reports.
        if (_failure)
            return false;
        if (_place > _chunk)
        {
            if (Result<void> written = _stream->Write(_chunk, _place - _chunk); !written)
            {
                _failure = written.GetError();
                return false;
            }
        }
        // The chunk is used again from its start. On the first call _place is null, the write
        // above is skipped, and this line just sets up the empty chunk.
        _place = _chunk;
        _end = _chunk + STREAM_CHUNK_BYTES;
        return n <= STREAM_CHUNK_BYTES;
    }

    BaseArray<UChar>* _array = nullptr;
    const OutputStreamRef* _stream = nullptr;
    UChar* _chunk = nullptr;
    UChar* _place = nullptr;
    UChar* _end = nullptr;
    Error _failure;
    BaseArray<Char> _scratch;
    Descriptions _descriptions;
};

// ---------------------------------------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------------------------------------

class Decoder
{
public:
    // Keeps a pointer to the bytes and does not copy them, so they must outlive the decoder.
    Decoder(const UChar* bytes, Int count) : _bytes(bytes), _count(count) {}

    Int Left() const { return _count - _position; }

    Result<void> Header(const Id& expectedId)
    {
        const Char* text = nullptr;
        Int length = 0;
        if (Result<void> read = ReadHeader(text, length); !read)
            return read;
        if (length != expectedId.GetLength() || std::memcmp(text, expectedId.GetText(), size_t(length)) != 0)
        {
            // The id in the document has no terminating zero, so it is copied for the message. Its
            // length comes from one byte, at most 255, which leaves room for the zero.
            Char found[256];
            std::memcpy(found, text, size_t(length));
            found[length] = 0;
            return DocumentError(__LINE__, "The document is @, not @.", static_cast<const Char*>(found), expectedId);
        }
        return OK;
    }

    // The header's id: its bytes in the document (not zero-terminated).
    Result<void> ReadHeader(const Char*& text, Int& length)
    {
        // Reads from byte 0, so this has to be the decoder's first call. At least seven bytes are
        // needed before any is looked at: the mark, the five of the name and the id's length.
        if (Left() < 1 + HEADER_NAME_LENGTH + 1 || _bytes[0] != HEADER_MARK ||
            std::memcmp(_bytes + 1, HEADER_NAME, HEADER_NAME_LENGTH) != 0)
            return DocumentError(__LINE__, "No binary document header.");
        _position = 1 + HEADER_NAME_LENGTH;
        length = _bytes[_position++];
        if (length == 0 || Left() < length)
            return DocumentError(__LINE__, "The document id is cut.");
        text = reinterpret_cast<const Char*>(_bytes + _position);
        _position += length;
        for (;;)
        {
            // Each byte is checked for before it is read, so a header that never reaches its
            // closing mark ends in an error and not beyond the buffer.
            if (Left() < 1)
                return DocumentError(__LINE__, "The document header is cut.");
            const UChar tag = _bytes[_position++];
            if (tag == HEADER_MARK)
                return OK;
            if (Left() < 1)
                return DocumentError(__LINE__, "The document header is cut.");
            if (tag == TAG_VERSION)
            {
                const UChar version = _bytes[_position++];
                if (version != STRUCTURE_VERSION)
                    return DocumentError(__LINE__, "The document's structure version @ is not supported.",
                                         Int(version));
                continue;
            }
            if (tag == TAG_CONVERSION)
                return DocumentError(__LINE__, "Converted documents are not supported.");
            // A tag unknown here is stepped over by its length byte. New tags can be added without
            // disturbing this reader as long as they carry such a length.
            const Int skip = _bytes[_position++];
            if (Left() < skip)
                return DocumentError(__LINE__, "The document header is cut.");
            _position += skip;
        }
    }

    // Reads a number of any stored width and extends it to 64 bits. The position moves only once
    // the width is known to be valid and all its bytes are there, so the error names the byte
    // where the number starts.
    Result<UInt64> Integer(Bool isSigned)
    {
        if (Left() < 1)
            return Cut(__LINE__);
        const Int width = _bytes[_position];
        if (width != 1 && width != 2 && width != 4 && width != 8)
            return DocumentError(__LINE__, "Bad number width @ at byte @.", width, _position);
        if (Left() < 1 + width)
            return Cut(__LINE__);
        ++_position;
        UInt64 bits = 0;
        // Loads a whole word when eight bytes are left, although it may take in bytes of the
        // following values, and masks those away. For width 2 the mask is 0xFFFF. Near the end of
        // the document the loop below picks up single bytes instead.
        if (Left() >= 8)
        {
            std::memcpy(&bits, _bytes + _position, 8);
            if (width < 8)
                bits &= (UInt64(1) << (8 * width)) - 1;
        }
        else
        {
            for (Int i = 0; i < width; ++i)
                bits |= UInt64(_bytes[_position + i]) << (8 * i);
        }
        _position += width;
        // Copies the sign bit into the upper bytes: the stored byte 0xFE with width 1 has bit 7
        // set and becomes -2. Width 8 is left out because there is nothing to fill and a shift by
        // 64 bits is undefined.
        if (isSigned && width < 8 && (bits >> (8 * width - 1)) & 1)
            bits |= ~UInt64(0) << (8 * width);
        return bits;
    }

    // A count of elements or bytes: never more than the bytes left.
    Result<Int> Count()
    {
        const Int at = _position;
        Result<UInt64> read = Integer(false);
        if (!read)
            return read.GetError();
        // Array passes the count to reset before it has read any element, so a damaged count must
        // not get that far. A count equal to the bytes left is accepted, which is the exact case
        // of raw bytes at the end of a document.
        if (read.GetValue() > UInt64(Left()))
            return DocumentError(__LINE__, "The count @ at byte @ is larger than the @ bytes left.", read.GetValue(),
                                 at, Left());
        return Int(read.GetValue());
    }

    Result<void> Value(const DataTypeImpl* type, void* value)
    {
        Int size = 0;
        const KIND kind = KindOf(type, size);
        return Value(type, kind, size, value);
    }

    Result<void> Value(const DataTypeImpl* type, KIND kind, Int size, void* value)
    {
        switch (kind)
        {
            case KIND::UNSIGNED:
            case KIND::SIGNED:
                return StoreInteger(value, size, kind == KIND::SIGNED);
            case KIND::FLOAT:
            {
                // The width byte must equal the member's size, so a document with a float32 cannot
                // be read into a float64 member or the other way round. Integers do allow such a
                // change.
                if (Left() < 1 + size || _bytes[_position] != size)
                    return DocumentError(__LINE__, "Bad float at byte @.", _position);
                std::memcpy(value, _bytes + _position + 1, size_t(size));
                _position += 1 + size;
                return OK;
            }
            case KIND::STRING:
                return Text(*static_cast<String*>(value));
            case KIND::URL:
            {
                String text;
                if (Result<void> read = Text(text); !read)
                    return read;
                // An empty Url is written as empty text. It is answered here without asking
                // Url::FromString to parse it.
                if (text.IsEmpty())
                {
                    *static_cast<Url*>(value) = Url();
                    return OK;
                }
                Result<Url> url = Url::FromString(text);
                if (!url)
                    return url.GetError();
                *static_cast<Url*>(value) = url.GetValue();
                return OK;
            }
            case KIND::DESCRIBED:
                break;
        }
        Result<const Description*> description = _descriptions.Get(type);
        if (!description)
            return description.GetError();
        return Described(*description.GetValue(), value);
    }

private:
    Error Cut(Int line) const { return DocumentError(line, "The document is cut at byte @.", _position); }

    // The common case of a number: a whole word to read, and a width no larger than the member, which always
    // fits. False (nothing read) otherwise.
    Bool TakeShortInteger(void* value, Int size, Bool isSigned)
    {
        // Nine bytes are the width byte and the full word loaded below. A number closer to the end
        // of the document takes the slower way through Integer.
        if (Left() < 9)
            return false;
        const Int width = _bytes[_position];
        // Width 4 holding the number 5 for a one-byte member is turned down here, although it
        // would fit. StoreInteger then reads it again and checks the number itself instead of its
        // width.
        if (!((width == 1 || width == 2 || width == 4 || width == 8) && width <= size))
            return false;
        UInt64 bits;
        std::memcpy(&bits, _bytes + _position + 1, 8);
        if (width < 8)
        {
            const UInt64 mask = (UInt64(1) << (8 * width)) - 1;
            bits &= mask;
            // The sign is filled up to 64 bits first, so that StoreBits can cut the result to any
            // member size: a stored 0xFE gives 0xFFFE in an Int16.
            if (isSigned && (bits >> (8 * width - 1)) & 1)
                bits |= ~mask;
        }
        StoreBits(value, size, bits);
        _position += 1 + width;
        return true;
    }

    Result<void> StoreInteger(void* value, Int size, Bool isSigned)
    {
        // A false answer leaves the position untouched, so the general path starts again at the
        // same width byte.
        if (TakeShortInteger(value, size, isSigned))
            return OK;
        const Int at = _position;
        Result<UInt64> read = Integer(isSigned);
        if (!read)
            return read.GetError();
        const UInt64 bits = read.GetValue();
        // Checks the range against the member, not against the stored width: one byte takes -128
        // to 127 when signed and 0 to 255 when not. A member may therefore be widened later, say
        // from Int32 to Int64, and old documents still read. A member of 8 bytes holds any number,
        // and the shifts would be undefined for it.
        if (size < 8)
        {
            const Int shift = Int(8 * size);
            const Bool fits = isSigned ? (Int64(bits) >= -(Int64(1) << (shift - 1)) && Int64(bits) < (Int64(1) << (shift - 1)))
                                       : (bits >> shift) == 0;
            if (!fits)
                return DocumentError(__LINE__, "The number at byte @ does not fit in @ bytes.", at, size);
        }
        std::memcpy(value, &bits, size_t(size));
        return OK;
    }

    Result<void> Text(String& text)
    {
        Result<Int> count = Count();
        if (!count)
            return count.GetError();
        // Count has made sure that n bytes are left. They carry no terminating zero, so the length
        // is passed along.
        const Int n = count.GetValue();
        if (Result<void> set = text.SetCString(reinterpret_cast<const Char*>(_bytes + _position), n); !set)
            return set;
        _position += n;
        return OK;
    }

    // Hands the helper back on each way out of Described, including the early returns on errors. A
    // null block is ignored by ReturnHelper.
    struct HelperGuard
    {
        const Description& description;
        void* block;
        ~HelperGuard() { ReturnHelper(description, block); }
    };

    // Fills the members in the order in which Encoder::Described wrote them. When one fails, those
    // before it keep the values already read.
    Result<void> Described(const Description& description, void* value)
    {
        HelperGuard guard{description, nullptr};
        if (description.hasHelper)
        {
            guard.block = TakeHelper(description);
            if (!guard.block)
                return OutOfMemory(__LINE__);
        }
        for (const DescribedMember& member : description.members)
        {
            const Bool helperMember = IsHelperMember(member.flags);
            Char* address = static_cast<Char*>(helperMember ? guard.block : value) + member.offset;
            if (!member.access && (member.kind == KIND::UNSIGNED || member.kind == KIND::SIGNED) &&
                TakeShortInteger(address, member.size, member.kind == KIND::SIGNED))
            {
                // Read without the general path; anything unusual goes the general way below.
            }
            else if (Result<void> read = member.access
                                             ? Array(member.access(address), member.type.GetPointer())
                                             : Value(member.type.GetPointer(), member.kind, member.size, address);
                     !read)
                return read;
            // The order is the reverse of writing: the value is first read into the helper, and
            // the hook then carries it over to the object. Hooks run in member order, so one may
            // use what earlier members have set.
            if (helperMember)
            {
                if (Result<void> hooked = description.helper.readHook(value, guard.block, member.hash); !hooked)
                    return hooked;
            }
        }
        // A helper class can ask for one more call after the last member, for work that needs all
        // of them. The special key sets this call apart from those for members.
        if (description.hasHelper && (description.helper.option & DESCRIBE_OPTION_FINAL_READ))
            return description.helper.readHook(value, guard.block, DESCRIBE_FINAL_KEY);
        return OK;
    }

    // Empties and refills the container behind the view. The count comes first, then for each
    // element its key, if there are keys, and its value.
    Result<void> Array(const ArrayView& view, const DataTypeImpl* elementType)
    {
        if (!view.functions)
            return DocumentError(__LINE__, "The array of @ has no view.", elementType ? elementType->_id : Id());
        Int size = 0;
        const KIND kind = KindOf(elementType, size);
        const Bool keyed = view.functions->keyed;
        const Bool raw = !keyed && size == 1 && (kind == KIND::SIGNED || kind == KIND::UNSIGNED);
        const Description* description = nullptr;
        if (kind == KIND::DESCRIBED)
        {
            Result<const Description*> found = _descriptions.Get(elementType);
            if (!found)
                return found.GetError();
            description = found.GetValue();
        }
        Result<Int> count = Count();
        if (!count)
            return count.GetError();
        const Int n = count.GetValue();
        // The count is handed over before the first append, so that the container can prepare for
        // n elements. A false answer is taken as a lack of memory.
        if (!view.functions->reset(view.container, n))
            return OutOfMemory(__LINE__);
        for (Int i = 0; i < n; ++i)
        {
            UInt64 key = 0;
            if (keyed)
            {
                Result<UInt64> read = Integer(false);
                if (!read)
                    return read.GetError();
                key = read.GetValue();
            }
            if (raw && Left() < 1)
                return Cut(__LINE__);
            // The element is created in the container and then filled in place. If reading it
            // fails, it stays there, only partly filled.
            void* element = view.functions->append(view.container, key);
            if (!element)
                return OutOfMemory(__LINE__);
            if (raw)
            {
                *static_cast<UChar*>(element) = _bytes[_position++];
                continue;
            }
            if (Result<void> read = description ? Described(*description, element) : Value(elementType, kind, size, element);
                !read)
                return read;
        }
        return OK;
    }

    const UChar* _bytes;
    Int _count;
    Int _position = 0;
    Descriptions _descriptions;
};

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Describing
// ---------------------------------------------------------------------------------------------------------

Bool IsEarlyDescriber(const void* describer)
{
    // The test for null matters because t_collecting is null outside a collection, and a null
    // describer would otherwise match it.
    return describer && describer == t_collecting;
}

// Records one member in the description being collected. A describer that is not the kernel's goes
// to the default hook, which gets no access function.
Result<void> EarlyDescribeElement(void* describer, const Char* name, const DataType& type, Int offset, Int flags,
                                  ArrayAccessFn access)
{
    if (!IsEarlyDescriber(describer))
        return DataTypeHookDefaults::DescribeElement(describer, name, type, offset, flags);
    auto* description = static_cast<Description*>(describer);
    // PrepareHelperClass has to come before the first helper member. Described calls the hooks for
    // such members without testing for them again.
    if (IsHelperMember(flags) && !description->hasHelper)
        return IllegalArgumentErrorWithMessage(Here(__LINE__), "DescribeIO uses DescribeHelper, but no helper exists.");
    if ((flags & DESCRIBE_ARRAY) && !access)
        return DocumentError(__LINE__, "The array member @ has no access function.", name ? name : "");
    if (!type.GetPointer())
        return DocumentError(__LINE__, "The member @ has no type.", name ? name : "");
    const Char* text = name ? name : "";
    Int size = 0;
    const KIND kind = KindOf(type.GetPointer(), size);
    // The hash is worked out once here, since it is what the hooks receive for each value. An
    // access function given without DESCRIBE_ARRAY is dropped, because Described tells an array by
    // a non-null access.
    DescribedMember member{text, Id::HashText(text, Int(std::strlen(text))), type, offset, flags,
                           (flags & DESCRIBE_ARRAY) ? access : nullptr, kind, size};
    if (!description->members.Append(std::move(member)))
        return OutOfMemory(__LINE__);
    return OK;
}

Result<void> EarlyPrepareHelperClass(void* describer, const DescribeHelperClass& helper)
{
    if (!IsEarlyDescriber(describer))
        return DataTypeHookDefaults::PrepareHelperClass(describer, helper);
    // All four functions are demanded up front, since TakeHelper, ReturnHelper and both Described
    // methods call them unchecked.
    if (!helper.create || !helper.free || !helper.readHook || !helper.writeHook)
        return IllegalArgumentErrorWithMessage(Here(__LINE__), "A describe helper needs all four functions.");
    auto* description = static_cast<Description*>(describer);
    description->helper = helper;
    description->hasHelper = true;
    return OK;
}

Result<void> DescribeElement(void* describer, const Char* name, const DataType& type, Int offset, Int flags)
{
    // The hook is loaded anew for each call, so a call reaches whatever function is installed at
    // that moment.
    return g_dataTypeHooks.describeElement.load(std::memory_order_acquire)(describer, name, type, offset, flags);
}

Result<void> DescribeArrayElement(void* describer, const Char* name, const DataType& elementType, Int offset,
                                  Int flags, ArrayAccessFn access)
{
    return g_dataTypeHooks.describeArrayElement.load(std::memory_order_acquire)(describer, name, elementType, offset,
                                                                              flags, access);
}

Result<void> PrepareHelperClass(void* describer, const DescribeHelperClass& helper)
{
    return g_dataTypeHooks.prepareHelperClass.load(std::memory_order_acquire)(describer, helper);
}

namespace
{

// constinit makes the compiler prove that these objects need no run-time initialisation, so they
// can be used while other static objects are still being set up.
constinit DataTypeImpl g_urlType = MakeNativeDataType<Url>(Id::FromLiteral("net.zelvo.datatype.url"));
constinit DataTypeImpl g_dataFormatFactoryType =
    MakeNativeDataType<DataFormatFactory>(Id::FromLiteral("net.zelvo.datatype.dataformatfactory"));
constinit DataTypeImpl g_fileFormatEntryType =
    MakeNativeDataType<FileFormatEntry>(Id::FromLiteral("net.zelvo.datatype.fileformatentry"));

} // namespace

const DataTypeImpl& GetEarlyUrlDataType()
{
    return g_urlType;
}

const DataTypeImpl& GetDataFormatFactoryType()
{
    return g_dataFormatFactoryType;
}

const DataTypeImpl& GetFileFormatEntryType()
{
    return g_fileFormatEntryType;
}

// ---------------------------------------------------------------------------------------------------------
// Documents in memory
// ---------------------------------------------------------------------------------------------------------

namespace
{

// The steps shared by documents in memory and in files. Finish runs only when the header and the
// value succeeded; it is what makes the last bytes count or reach the stream.
Result<void> EncodeDocument(Encoder& encoder, const Id& documentId, const DataType& type, const void* value)
{
    if (Result<void> header = encoder.Header(documentId); !header)
        return header;
    if (Result<void> encoded = encoder.Value(type.GetPointer(), value); !encoded)
        return encoded;
    return encoder.Finish();
}

} // namespace

// Replaces what the array held. After an error its content is an unfinished document and must not
// be used.
Result<void> WriteBinaryDocument(BaseArray<UChar>& bytes, const Id& documentId, const DataType& type,
                                 const void* value)
{
    bytes.Flush();
    Encoder encoder(bytes);
    return EncodeDocument(encoder, documentId, type, value);
}

// Reads into an existing object. On an error the object may already be partly overwritten, and
// with bytes left over at the end it has even been filled completely.
Result<void> ReadBinaryDocument(const UChar* bytes, Int count, const Id& expectedId, const DataType& type,
                                void* value)
{
    Decoder decoder(bytes, count);
    if (Result<void> header = decoder.Header(expectedId); !header)
        return header;
    if (Result<void> read = decoder.Value(type.GetPointer(), value); !read)
        return read;
    // Leftover bytes mean that the document and the described type do not match, for example when
    // the type has lost its last member since the document was written.
    if (decoder.Left() != 0)
        return DocumentError(__LINE__, "@ bytes follow the document's value.", decoder.Left());
    return OK;
}

// Looks at the header alone, so the start of a file is enough as long as it holds the whole
// header. ReadBinaryDocument does not consult the list of ids: a document missing from it can be
// read but is not detected.
Bool IsKnownBinaryDocument(const UChar* bytes, Int count)
{
    Decoder decoder(bytes, count);
    const Char* text = nullptr;
    Int length = 0;
    // The error is dropped, as bytes of some other format are a normal answer here. A document
    // with an unsupported structure version also counts as unknown.
    if (!decoder.ReadHeader(text, length))
        return false;
    for (const Id& known : KNOWN_DOCUMENT_IDS)
        if (known.GetLength() == length && std::memcmp(known.GetText(), text, size_t(length)) == 0)
            return true;
    return false;
}

// ---------------------------------------------------------------------------------------------------------
// The file writer and reader
// ---------------------------------------------------------------------------------------------------------

// The writer keeps the document in memory and writes it with CloseOutput.
class EarlyBinaryWriter
{
public:
    Result<void> Open(const Url& url)
    {
        Result<OutputStreamRef> opened = url.OpenOutputStream();
        if (!opened)
            return opened.GetError();
        _file = std::move(opened.GetValue());
        return OK;
    }
    // Sends the document to the stream while encoding it. If a value fails after a chunk has gone
    // out, that part stays written. One writer should write one document, because
    // ReadBinaryDocument refuses bytes behind the first value.
    Result<void> WriteDocument(const Id& documentId, const DataType& type, const void* value)
    {
        if (!_file)
            return CreateIllegalStateError(Here(__LINE__), "The writer is closed.");
        // The document goes to the file chunk by chunk as it is encoded.
        auto* chunk = static_cast<UChar*>(DefaultAllocator::Alloc(STREAM_CHUNK_BYTES, Here(__LINE__)));
        if (!chunk)
            return OutOfMemory(__LINE__);
        Result<void> written = OK;
        {
            // The encoder holds a bare pointer to the chunk, so its scope ends before the chunk is
            // freed.
            Encoder encoder(_file, chunk);
            written = EncodeDocument(encoder, documentId, type, value);
        }
        DefaultAllocator::Free(chunk);
        return written;
    }
    // Closes the stream and gives its error to the caller. The reference is dropped even when
    // closing fails, so a second call answers OK and a later WriteDocument reports a closed
    // writer.
    Result<void> CloseOutput()
    {
        if (!_file)
            return OK;
        Result<void> closed = _file.Close();
        _file.Reset();
        return closed;
    }

private:
    OutputStreamRef _file;
};

// Loads the whole file on opening and closes it again, so ReadDocument works on memory alone. Each
// ReadDocument starts a new decoder at the first byte and can be repeated.
class EarlyBinaryReader
{
public:
    Result<void> Open(const Url& url)
    {
        Result<InputStreamRef> opened = url.OpenInputStream();
        if (!opened)
            return opened.GetError();
        const InputStreamRef& file = opened.GetValue();
        Result<Int64> size = file.BytesAvailable();
        if (!size)
            return size.GetError();
        if (!_bytes.Resize(size.GetValue()))
            return OutOfMemory(__LINE__);
        Result<Int64> read = file.ReadEOS(_bytes.GetFirst(), _bytes.GetCount());
        if (!read)
            return read.GetError();
        // BytesAvailable set the size of the buffer, but the stream may deliver less. Cutting the
        // buffer to the bytes really read keeps the decoder from taking the rest for part of the
        // document.
        if (!_bytes.Resize(read.GetValue()))
            return OutOfMemory(__LINE__);
        return file.Close();
    }
    Result<void> ReadDocument(const Id& expectedId, const DataType& type, void* value)
    {
        return ReadBinaryDocument(_bytes.GetFirst(), _bytes.GetCount(), expectedId, type, value);
    }
    Result<void> CloseInput()
    {
        _bytes.Reset();
        return OK;
    }

private:
    BaseArray<UChar> _bytes;
};

namespace
{

// The counterpart of the placement new in CreateOpened: the destructor runs first, then the block
// returns to DefaultAllocator.
template <typename T> void Destroy(T* object)
{
    if (!object)
        return;
    object->~T();
    DefaultAllocator::Free(object);
}

// Creates a writer or a reader and opens it at once, so a factory never hands out an unopened one.
// The first argument must point to a Url, as in the arrays that CreateDataFormatWriterFromFactory
// and CreateDataFormatReader pass.
template <typename T> Result<void*> CreateOpened(FactoryArguments arguments)
{
    if (arguments.GetCount() < 1 || !arguments.GetFirst()[0])
        return IllegalArgumentErrorWithMessage(Here(__LINE__), "The factory needs the document's Url.");
    const Url& url = *static_cast<const Url*>(arguments.GetFirst()[0]);
    void* block = DefaultAllocator::Alloc(Int(sizeof(T)), Here(__LINE__));
    if (!block)
        return OutOfMemory(__LINE__);
    T* object = new (block) T();
    if (Result<void> opened = object->Open(url); !opened)
    {
        // Nobody else has the object yet, so it is destroyed here before the error goes out.
        Destroy(object);
        return opened.GetError();
    }
    return static_cast<void*>(object);
}

Result<void*> CreateWriter(void*, const FactoryRecord*, FactoryArguments arguments)
{
    return CreateOpened<EarlyBinaryWriter>(arguments);
}

Result<void*> CreateReader(void*, const FactoryRecord*, FactoryArguments arguments)
{
    return CreateOpened<EarlyBinaryReader>(arguments);
}

void ReleaseWriter(void* writer)
{
    Destroy(static_cast<EarlyBinaryWriter*>(writer));
}

void ReleaseReader(void* reader)
{
    Destroy(static_cast<EarlyBinaryReader*>(reader));
}

// Wraps the two functions in a factory and stores it as the value of the registry entry. create
// and release must belong to the same class, because both see the object only as a void pointer.
Result<void> MakeFactoryEntry(EntityDefinition& definition, FactoryCreateFunction create,
                              FactoryReleaseFunction release)
{
    Result<FactoryRef> factory =
        FactoryFactoryImpl::PrivateCreate(create, nullptr, Here(__LINE__), nullptr, release);
    if (!factory)
        return factory.GetError();
    DataFormatFactory value{std::move(factory.GetValue())};
    return RegistryEntryDefinition::From(definition)->_valueSlot.SetValue(g_dataFormatFactoryType, std::move(value));
}

Result<void> MakeWriterFactoryEntry(EntityDefinition& definition)
{
    return MakeFactoryEntry(definition, &CreateWriter, &ReleaseWriter);
}

Result<void> MakeReaderFactoryEntry(EntityDefinition& definition)
{
    return MakeFactoryEntry(definition, &CreateReader, &ReleaseReader);
}

Result<void> MakeFileFormatEntry(EntityDefinition& definition)
{
    // Ties the detection function to the factory that can read what it recognises;
    // DetectFileFormatHandler copies this id into its answer.
    FileFormatEntry value{&IsKnownBinaryDocument, BINARY_READER_FACTORY_ID};
    return RegistryEntryDefinition::From(definition)->_valueSlot.SetValue(g_fileFormatEntryType, std::move(value));
}

// Looks an entry up by id and expects a value of g_dataFormatFactoryType, which is what makes the
// cast valid. An unknown id gives a null record, and that is what Factory::Create then receives.
const FactoryRecord* FindFactory(const Id& registryId, const Id& factoryId)
{
    const auto* entry = static_cast<const DataFormatFactory*>(
        RegistryImpl::FindEntryValue(RegistryImpl::Find(registryId), factoryId, &g_dataFormatFactoryType));
    return entry ? entry->factory.GetRecord() : nullptr;
}

} // namespace

template <> void EarlyDocumentHandle<EarlyBinaryWriter>::Release(EarlyBinaryWriter* writer)
{
    ReleaseWriter(writer);
}

template <> void EarlyDocumentHandle<EarlyBinaryReader>::Release(EarlyBinaryReader* reader)
{
    ReleaseReader(reader);
}

namespace
{

// Calls call with the held object; a handle that holds none answers the null-pointer error.
template <typename T, typename F> Result<void> WithObject(T* object, Int line, F&& call)
{
    if (!object)
        return CreateNullptrError(Here(line));
    return call(*object);
}

} // namespace

Result<void> DataFormatWriterRef::WriteDocument(const Id& documentId, const DataType& type, const void* value)
{
    return WithObject(_object, __LINE__, [&](EarlyBinaryWriter& w) { return w.WriteDocument(documentId, type, value); });
}

Result<void> DataFormatWriterRef::CloseOutput()
{
    return WithObject(_object, __LINE__, [](EarlyBinaryWriter& w) { return w.CloseOutput(); });
}

Result<void> DataFormatReaderRef::ReadDocument(const Id& expectedId, const DataType& type, void* value)
{
    return WithObject(_object, __LINE__, [&](EarlyBinaryReader& r) { return r.ReadDocument(expectedId, type, value); });
}

Result<void> DataFormatReaderRef::CloseInput()
{
    return WithObject(_object, __LINE__, [](EarlyBinaryReader& r) { return r.CloseInput(); });
}

Result<DataFormatWriterRef> CreateDataFormatWriterFromFactory(const Id& factoryId, const Url& url)
{
    const void* const arguments[] = {&url};
    Result<void*> made = Factory::Create(FindFactory(DATAFORMAT_WRITER_FACTORIES_ID, factoryId),
                                         FactoryArguments(arguments, 1));
    if (!made)
        return made.GetError();
    // The returned handle takes over the object. The cast needs the factories in this registry to
    // create an EarlyBinaryWriter, since a void pointer carries no type to check.
    return DataFormatWriterRef(static_cast<EarlyBinaryWriter*>(made.GetValue()));
}

// Reads the start of the file and asks the registered formats in turn; the first one that
// recognises it wins. When none does, the result is still a success, with a handler left in its
// default state.
Result<FileFormatHandler> DetectFileFormatHandler(const Url& url)
{
    Result<InputStreamRef> opened = url.OpenInputStream();
    if (!opened)
        return opened.GetError();
    const InputStreamRef& file = opened.GetValue();
    UChar probe[FILE_FORMAT_PROBE_SIZE];
    Result<Int64> read = file.ReadEOS(probe, FILE_FORMAT_PROBE_SIZE);
    if (!read)
        return read.GetError();
    (void)file.Close();
    FileFormatHandler handler{};
    RegistryIterator* iterator = RegistryImpl::PrivateCreateIterator(RegistryImpl::Find(FILE_FORMATS_ID));
    if (!iterator)
        return handler;
    for (; iterator->HasValue(); iterator->MoveToNext())
    {
        const auto* entry = static_cast<const FileFormatEntry*>(iterator->GetEntry(&g_fileFormatEntryType));
        // The detector gets the number of bytes really read, which is smaller than the probe for a
        // short file.
        if (entry && entry->detect && entry->detect(probe, read.GetValue()))
        {
            handler.formatId = iterator->GetId();
            handler.readerFactoryId = entry->readerFactoryId;
            break;
        }
    }
    // The iterator has to be released by hand. That is why the loop ends with break on a match and
    // does not return from inside.
    iterator->Free();
    return handler;
}

Result<DataFormatReaderRef> CreateDataFormatReader(const FileFormatHandler& handler, const Url& url)
{
    const void* const arguments[] = {&url};
    Result<void*> made = Factory::Create(FindFactory(DATAFORMAT_READER_FACTORIES_ID, handler.readerFactoryId),
                                         FactoryArguments(arguments, 1));
    if (!made)
        return made.GetError();
    // As with the writer, the cast needs the factories of this registry to create an
    // EarlyBinaryReader, and the handle takes the object over.
    return DataFormatReaderRef(static_cast<EarlyBinaryReader*>(made.GetValue()));
}

// The registries the entries go into and the class of the factories they hold; naming them lets their units start
// first.
ZELVO_DECLARATION_REGISTER(g_earlyFactoryClass, CLASS, "net.zelvo.class.factory");
ZELVO_DECLARATION_REGISTER(g_earlyWriterFactoryRegistry, REGISTRY, "net.zelvo.registry.dataformatwriterfactories");
ZELVO_DECLARATION_REGISTER(g_earlyReaderFactoryRegistry, REGISTRY, "net.zelvo.registry.dataformatreaderfactories");
ZELVO_DECLARATION_REGISTER(g_earlyFileFormatRegistry, REGISTRY, "net.zelvo.registry.fileformats");

ZELVO_REGISTRY_ENTRY_REGISTER(g_binaryWriterFactoryEntry, "net.zelvo.registry.dataformatwriterfactories",
                              "net.zelvo.dataformatwriterfactory.binary", &MakeWriterFactoryEntry);
// MakeFileFormatEntry names this factory through BINARY_READER_FACTORY_ID, so that constant and
// the id given here must agree. Otherwise a file would be detected and then have no reader.
ZELVO_REGISTRY_ENTRY_REGISTER(g_binaryReaderFactoryEntry, "net.zelvo.registry.dataformatreaderfactories",
                              "net.zelvo.dataformatreaderfactory.binary", &MakeReaderFactoryEntry);
ZELVO_REGISTRY_ENTRY_REGISTER(g_binaryFileFormatEntry, "net.zelvo.registry.fileformats", "net.zelvo.fileformat.binary",
                              &MakeFileFormatEntry);

} // namespace zelvo

// The kernel module names the three registries and the factory class that the entries above depend
// on, each with the header that declares it.
ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr,
                      {zelvo::g_earlyWriterFactoryRegistry, "zelvo/registrybase.h"},
                      {zelvo::g_earlyReaderFactoryRegistry, "zelvo/registrybase.h"},
                      {zelvo::g_earlyFileFormatRegistry, "zelvo/registrybase.h"},
                      {zelvo::g_earlyFactoryClass, "zelvo/factory.h"})
