// The kernel's built-in string codings (UTF-8, which the string operations use by default, UTF-16 and 8-bit),
// the readers over streams, the stream-conversion interface of class objects with its base class, and the
// factories of the stream-conversion registries.
#include "zelvo/streamconversion.h"

#include <cstring>
#include <new>
#include <type_traits>

#include "implementation/utf8blocks_p.h"
#include "zelvo/arrayinterface.h"
#include "zelvo/errorbase.h"
#include "zelvo/module.h"
#include "zelvo/registrybase.h"
#include "zelvo/stringconversion.h"

namespace zelvo
{

namespace
{

// The two numbers are the source and destination element sizes in bytes. Code points are 4-byte
// units, so an encoder goes from 4 to 1 or 2 and a decoder the other way. Counts passed to
// ConvertImpl are in source elements, and StreamConversionReader multiplies by these sizes to get
// from elements to bytes.
constexpr StreamConversionClass UTF8_ENCODING_CLASS{"net.zelvo.stringencoding.utf8", 4, 1};
constexpr StreamConversionClass UTF8_DECODING_CLASS{"net.zelvo.stringdecoding.utf8", 1, 4};
constexpr StreamConversionClass UTF16_ENCODING_CLASS{"net.zelvo.stringencoding.utf16", 4, 2};
constexpr StreamConversionClass UTF16_DECODING_CLASS{"net.zelvo.stringdecoding.utf16", 2, 4};
constexpr StreamConversionClass BIT8_DECODING_CLASS{"net.zelvo.stringdecoding.bit8", 1, 4};

constexpr Utf32Char REPLACEMENT_CHARACTER = 0xFFFD;

// The arguments every coding checks: a destination of the coding's unit size and a source for the count.
Bool HasValidArguments(const void* source, Int count, const ArrayInterface& destination, Int unitSize)
{
    // A null source passes when count is 0. StreamConversionReader makes such a call once its
    // input has ended and nothing is pending, so that the conversion can still report that its
    // output is finished.
    return destination.GetElementSize() == unitSize && count >= 0 && (count == 0 || source);
}

// The common part of the built-in codings: static objects converting one unit at a time, with their counterpart.
class BuiltInCoding : public StreamConversionObject
{
public:
    // The counterpart is held as an id and not as a reference, so an encoder and its decoder can
    // be constructed independently of each other.
    BuiltInCoding(const StreamConversionClass& cls, Id counterpart) noexcept
        : StreamConversionObject(cls, LIFETIME::STATIC), _counterpart(counterpart)
    {
    }

    // With a batch size of 1 the reader may offer any number of whole source units. A coding that
    // needs several units for one character has to leave an incomplete tail unconsumed.
    Int GetBatchSize() const override { return 1; }
    Id GetCounterpart() const override { return _counterpart; }

private:
    Id _counterpart;
};

// Units go to the destination in blocks of CAPACITY: one call per unit would dominate the cost.
template <typename T, Int CAPACITY> class StagedOutput
{
public:
    // The destination is held by reference and must outlive this object. There is no flush on
    // destruction: units still staged when a conversion returns early with an error are dropped,
    // so a successful path has to end in Finish.
    explicit StagedOutput(ArrayInterface& destination) : _destination(destination) {}

    // Room for room more units, handing what is staged on first when there is not; false when the destination
    // cannot grow.
    Bool MakeRoom(Int room) { return _count + room <= CAPACITY || Flush(); }
    // No bounds check here: the caller must have asked MakeRoom for at least as many units as it
    // is about to put. MakeRoom in turn counts on room being no larger than CAPACITY, since a
    // flush can free no more than that.
    void Put(T unit) { _staged[_count++] = unit; }
    // For bulk copies: the free units and their number; Advance(k) takes k of them.
    T* Free() { return _staged + _count; }
    Int FreeCount() const { return CAPACITY - _count; }
    void Advance(Int k) { _count += k; }

    // The count is cleared only after the destination took the block, so after a failure the
    // staged units are still there. An empty stage succeeds without touching the destination.
    Bool Flush()
    {
        if (_count > 0 && !_destination.AppendBlock(_staged, _count))
            return false;
        _count = 0;
        return true;
    }

    // The end of a ConvertImpl call that consumed units of the source: what is staged goes on, the conversion
    // has ended when the input has and nothing is left over.
    Result<Int> Finish(Int consumed, Int count, Bool inputFinished, Bool& outputFinished)
    {
        // The flush comes before the consumed count is returned, so source units reported as
        // consumed have their output in the destination. If 5 units were offered and 4 consumed,
        // outputFinished stays false even at the end of the input, because one unit is left over.
        if (!Flush())
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        outputFinished = inputFinished && consumed == count;
        return consumed;
    }

private:
    ArrayInterface& _destination;
    T _staged[CAPACITY];
    Int _count = 0;
};

// The loop of the encoders: every code point of the source goes through encode, which puts at most ROOM units.
template <typename UNIT, Int CAPACITY, Int ROOM, typename ENCODE>
Result<Int> EncodeAll(const void* source, Int count, ArrayInterface& destination, Bool inputFinished,
                      Bool& outputFinished, ENCODE&& encode)
{
    // The check comes before the cast and the loop, since the source is then read as 4-byte code
    // points. Nothing is carried over between calls: a code point is complete in itself, so the
    // encoders consume the whole count whatever inputFinished says.
    if (!HasValidArguments(source, count, destination, Int(sizeof(UNIT))))
        return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
    const auto* chars = static_cast<const Utf32Char*>(source);
    StagedOutput<UNIT, CAPACITY> out(destination);
    for (Int i = 0; i < count; ++i)
    {
        // Room for the longest result is secured before encode runs, which lets encode put its
        // units unchecked. ROOM is 4 for UTF-8 and 2 for UTF-16; an encode that put more could run
        // past the staging array.
        if (!out.MakeRoom(ROOM))
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        encode(out, chars[i]);
    }
    return out.Finish(count, count, inputFinished, outputFinished);
}

// Turns code points into one to four bytes by range. Surrogates and values above 0x10FFFF have no
// UTF-8 form and share the last branch, so one bad code point costs three bytes of output and does
// not stop the conversion.
class Utf8Encoding final : public BuiltInCoding
{
public:
    Utf8Encoding() noexcept : BuiltInCoding(UTF8_ENCODING_CLASS, UTF8_STRING_DECODING_ID) {}

    Result<Int> ConvertImpl(const void* source, Int count, ArrayInterface& destination, Int, Bool inputFinished,
                            Bool& outputFinished) override
    {
        return EncodeAll<UChar, 1024, 4>(source, count, destination, inputFinished, outputFinished,
                                         [](StagedOutput<UChar, 1024>& out, Utf32Char c)
                                         {
                                             if (c < 0x80)
                                             {
                                                 out.Put(UChar(c));
                                             }
                                             else if (c < 0x800)
                                             {
                                                 // Two bytes carry 5 + 6 bits. U+00E9 gives 0xC0 | 3
                                                 // = C3 and 0x80 | 0x29 = A9.
                                                 out.Put(UChar(0xC0 | (c >> 6)));
                                                 out.Put(UChar(0x80 | (c & 0x3F)));
                                             }
                                             else if (c < 0x10000 && (c < 0xD800 || c > 0xDFFF))
                                             {
                                                 // Three bytes carry 4 + 6 + 6 bits. U+20AC gives
                                                 // 0xE0 | 2 = E2, then 0x80 | 2 = 82, then 0x80 |
                                                 // 0x2C = AC.
                                                 out.Put(UChar(0xE0 | (c >> 12)));
                                                 out.Put(UChar(0x80 | ((c >> 6) & 0x3F)));
                                                 out.Put(UChar(0x80 | (c & 0x3F)));
                                             }
                                             else if (c >= 0x10000 && c <= 0x10FFFF)
                                             {
                                                 // Four bytes carry 3 + 6 + 6 + 6 bits. U+1F600 gives
                                                 // F0, 9F, 98, 80: the top three bits are 0 and the
                                                 // following groups are 0x1F, 0x18 and 0.
                                                 out.Put(UChar(0xF0 | (c >> 18)));
                                                 out.Put(UChar(0x80 | ((c >> 12) & 0x3F)));
                                                 out.Put(UChar(0x80 | ((c >> 6) & 0x3F)));
                                                 out.Put(UChar(0x80 | (c & 0x3F)));
                                             }
                                             else
                                             {
                                                 // Not a scalar value: the replacement character, so the output
                                                 // stays well-formed.
                                                 out.Put(0xEF);
                                                 out.Put(0xBF);
                                                 out.Put(0xBD);
                                             }
                                         });
    }
};

// Decodes a well-formed run of count bytes (ScanUtf8's) into the staged units, as much as the free ones take at a
// time; false when the destination cannot grow.
template <Int CAPACITY>
Bool StageWellFormedRun(const UChar* bytes, Int count, StagedOutput<Utf32Char, CAPACITY>& out, UTF8_BLOCK_PATH path)
{
    // A smaller stage could never satisfy MakeRoom(4) below, and a part of fewer than four bytes
    // might not hold one whole character, so the loop could stop advancing.
    static_assert(CAPACITY >= 4, "room for the longest character");
    for (Int at = 0; at < count;)
    {
        // A part of free-count bytes has no more characters than that; it ends at a lead byte, and with room for
        // four units it holds one character at least.
        if (!out.MakeRoom(4))
            return false;
        // The part is cut by bytes, then moved back off continuation bytes so that no character is
        // split. With 4 units free and a run of 3-byte characters, end starts at at + 4, which is
        // the second byte of the next character, and steps back to at + 3. The test against count
        // comes first, so the byte after the run is not read.
        Int end = count - at <= out.FreeCount() ? count : at + out.FreeCount();
        while (end < count && (bytes[end] & 0xC0) == 0x80)
            --end;
        // The decoder returns the number of characters written, which is at most the number of
        // bytes given. Advance therefore stays within the free units it was offered.
        out.Advance(DecodeWellFormedUtf8(bytes + at, end - at, out.FreeCount(), out.Free(), 2, path));
        at = end;
    }
    return true;
}

// Alternates between two paths: whole well-formed runs are decoded in blocks, and a single
// sequence that stopped the scan is examined byte by byte. An ill-formed sequence yields U+FFFD
// and never an error; the errors returned come from bad arguments or a destination that cannot
// grow. No state is kept between calls.
class Utf8Decoding final : public BuiltInCoding
{
public:
    Utf8Decoding() noexcept : BuiltInCoding(UTF8_DECODING_CLASS, UTF8_STRING_ENCODING_ID) {}

    Result<Int> ConvertImpl(const void* source, Int count, ArrayInterface& destination, Int, Bool inputFinished,
                            Bool& outputFinished) override
    {
        if (!HasValidArguments(source, count, destination, 4))
            return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
        const auto* bytes = static_cast<const UChar*>(source);
        const UTF8_BLOCK_PATH path = GetUtf8BlockPath();
        StagedOutput<Utf32Char, 1024> out(destination);
        Int i = 0;
        while (i < count)
        {
            // The careful path puts at most one unit per pass, so room for one is enough here.
            // StageWellFormedRun asks for its own room.
            if (!out.MakeRoom(1))
                return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
            // The well-formed run from here is found and decoded block by block; the first character after it
            // (ill-formed, or cut by the end of the input) goes the careful way below.
            if (const Int run = ScanUtf8(bytes + i, count - i, path).bytes; run > 0)
            {
                if (!StageWellFormedRun(bytes + i, run, out, path))
                    return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
                // Going back to the loop head rather than falling through tests i against count
                // again, since the run may have reached the end of the input.
                i += run;
                continue;
            }
            const UChar lead = bytes[i];
            // The number of continuation bytes and the range the first of them must lie in.
            Int need;
            UChar low;
            UChar high;
            if (!GetUtf8LeadRule(lead, need, low, high))
            {
                // A byte that cannot begin a sequence is replaced alone, and the next byte is
                // tried as a new lead.
                out.Put(REPLACEMENT_CHARACTER);
                ++i;
                continue;
            }
            // The lead's own bits: five, four or three.
            Utf32Char c = lead & (0x3F >> need);
            Int j = i + 1;
            Bool complete = true;
            for (Int k = 0; k < need; ++k, ++j)
            {
                // On an early return the count consumed is i, the position of the lead, and not j.
                // With E2 82 at the end of a block neither byte is consumed, so the caller has to
                // offer both again, followed by the bytes that come next. Once the input has
                // ended, the same two bytes become one replacement character.
                if (j >= count)
                {
                    // Without the end of the input, the rest of the sequence may come with the next block.
                    if (!inputFinished)
                        return out.Finish(i, count, inputFinished, outputFinished);
                    complete = false;
                    break;
                }
                UChar next = bytes[j];
                if (next < low || next > high)
                {
                    complete = false;
                    break;
                }
                // Each continuation byte adds six bits. For E2 82 AC, c starts as 2, becomes 0x82
                // and ends as 0x20AC.
                c = (c << 6) | (next & 0x3F);
                // The narrower range applies to the first continuation byte alone. UTF-8 restricts
                // that byte after some leads to keep out overlong forms, surrogates and values
                // above 0x10FFFF; the later ones may be anything from 80 to BF.
                low = 0x80;
                high = 0xBF;
            }
            // An ill-formed sequence: its valid prefix becomes one replacement character and decoding goes on
            // at the byte that broke it.
            out.Put(complete ? c : REPLACEMENT_CHARACTER);
            // In E2 41 the byte 41 is outside the range, so j stays on it: the output is U+FFFD
            // and then the letter A from the next pass. j is at least i + 1, so the loop always
            // moves on.
            i = j;
        }
        // Arriving here means that the whole input was used; a cut sequence that has to wait
        // leaves through the Finish inside the loop.
        return out.Finish(count, count, inputFinished, outputFinished);
    }
};

// Code points below 0x10000 take one unit and those up to 0x10FFFF a surrogate pair. Units are
// stored in the processor's byte order and no byte order mark is added.
class Utf16Encoding final : public BuiltInCoding
{
public:
    Utf16Encoding() noexcept : BuiltInCoding(UTF16_ENCODING_CLASS, UTF16_STRING_DECODING_ID) {}

    Result<Int> ConvertImpl(const void* source, Int count, ArrayInterface& destination, Int, Bool inputFinished,
                            Bool& outputFinished) override
    {
        return EncodeAll<Utf16Char, 512, 2>(
            source, count, destination, inputFinished, outputFinished,
            [](StagedOutput<Utf16Char, 512>& out, Utf32Char c)
            {
                if (c < 0x10000)
                {
                    // A surrogate value on its own is no character and would corrupt the text if
                    // it were written as a unit, so U+FFFD takes its place.
                    out.Put(c >= 0xD800 && c <= 0xDFFF ? Utf16Char(REPLACEMENT_CHARACTER) : Utf16Char(c));
                }
                else if (c <= 0x10FFFF)
                {
                    // Taking off 0x10000 leaves 20 bits, ten for each half. U+1F600 gives v =
                    // 0xF600, so the high unit is 0xD800 + 0x3D = D83D and the low unit 0xDC00 +
                    // 0x200 = DE00.
                    const Utf32Char v = c - 0x10000;
                    out.Put(Utf16Char(0xD800 | (v >> 10)));
                    out.Put(Utf16Char(0xDC00 | (v & 0x3FF)));
                }
                else
                {
                    out.Put(Utf16Char(REPLACEMENT_CHARACTER));
                }
            });
    }
};

// Joins surrogate pairs and replaces unpaired surrogates with U+FFFD. A byte order mark gets no
// special treatment: it is neither used to pick a byte order nor removed, and the unit FEFF comes
// out as the character U+FEFF.
class Utf16Decoding final : public BuiltInCoding
{
public:
    Utf16Decoding() noexcept : BuiltInCoding(UTF16_DECODING_CLASS, UTF16_STRING_ENCODING_ID) {}

    Result<Int> ConvertImpl(const void* source, Int count, ArrayInterface& destination, Int, Bool inputFinished,
                            Bool& outputFinished) override
    {
        if (!HasValidArguments(source, count, destination, 4))
            return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
        // Units are read as bytes: a decoder that reads a byte stream in place gets them at any address.
        const auto* bytes = static_cast<const UChar*>(source);
        // Copying with memcpy avoids a misaligned 16-bit load. The index counts units, not bytes,
        // and the bytes are taken in the processor's own order.
        auto unitAt = [bytes](Int i)
        {
            Utf16Char unit;
            std::memcpy(&unit, bytes + 2 * i, sizeof(unit));
            return unit;
        };
        StagedOutput<Utf32Char, 256> out(destination);
        Int i = 0;
        while (i < count)
        {
            if (!out.MakeRoom(1))
                return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
            const Utf16Char unit = unitAt(i);
            if (unit < 0xD800 || unit > 0xDFFF)
            {
                out.Put(unit);
                ++i;
                continue;
            }
            if (unit <= 0xDBFF)
            {
                // Leaving the loop with i on the high surrogate makes Finish report one unit fewer
                // than was offered, so the caller keeps that unit and offers it again. When the
                // input has ended, the unit falls through to the replacement below.
                if (i + 1 >= count && !inputFinished)
                    break; // the low surrogate may come with the next block
                if (i + 1 < count)
                {
                    const Utf16Char low = unitAt(i + 1);
                    // When the second unit is no low surrogate, only the first one is replaced and
                    // the second is looked at again. D83D 0041 therefore gives U+FFFD and then the
                    // letter A.
                    if (low >= 0xDC00 && low <= 0xDFFF)
                    {
                        // The reverse of the encoder's split: D83D DE00 gives 0x10000 + (0x3D <<
                        // 10) + 0x200 = 0x1F600.
                        out.Put(0x10000 + ((Utf32Char(unit) - 0xD800) << 10) + (Utf32Char(low) - 0xDC00));
                        i += 2;
                        continue;
                    }
                }
            }
            // Reached by a low surrogate without a high one before it, and by a high one whose
            // partner is missing.
            out.Put(REPLACEMENT_CHARACTER);
            ++i;
        }
        return out.Finish(i, count, inputFinished, outputFinished);
    }
};

// Widens each byte to the code point of the same value, so E9 becomes U+00E9. No input is
// ill-formed here and nothing is left waiting between calls. The empty counterpart id says that it
// names no encoder for the way back.
class Bit8Decoding final : public BuiltInCoding
{
public:
    Bit8Decoding() noexcept : BuiltInCoding(BIT8_DECODING_CLASS, Id()) {}

    Result<Int> ConvertImpl(const void* source, Int count, ArrayInterface& destination, Int, Bool inputFinished,
                            Bool& outputFinished) override
    {
        if (!HasValidArguments(source, count, destination, 4))
            return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
        const auto* bytes = static_cast<const UChar*>(source);
        StagedOutput<Utf32Char, 256> out(destination);
        for (Int i = 0; i < count;)
        {
            if (!out.MakeRoom(1))
                return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
            // MakeRoom(1) guarantees a free unit, so n is at least 1 and the loop advances. With
            // 600 bytes the passes take 256, 256 and 88, and the last 88 reach the destination in
            // Finish.
            const Int n = count - i < out.FreeCount() ? count - i : out.FreeCount();
            Utf32Char* free = out.Free();
            for (Int k = 0; k < n; ++k)
                free[k] = bytes[i + k];
            out.Advance(n);
            i += n;
        }
        return out.Finish(count, count, inputFinished, outputFinished);
    }
};

// The built-in objects and their references are never destroyed, so references that live in other statics
// stay valid until the very end of the process.
template <typename T> T& Immortal()
{
    // Plain bytes have no destructor, so nothing is registered to run at exit. The local static
    // pointer is initialised once, even when several threads make the first call together.
    alignas(T) static unsigned char storage[sizeof(T)];
    static T* object = new (storage) T();
    return *object;
}

// The reference object is itself created through Immortal, and its initialiser creates the coding
// first. The getters below can therefore be called from the initialisers of other statics,
// whatever order those run in.
template <typename OBJECT, typename REF> struct BuiltInRef
{
    REF ref{&Immortal<OBJECT>()};
};

// ---------------------------------------------------------------------------------------------------------
// Value types
// ---------------------------------------------------------------------------------------------------------

const DataTypeImpl* TypeOfElementSize(Int size)
{
    // The type is chosen by size alone: 1, 2 and 4 bytes stand for the three character types of
    // the built-in codings. Other sizes have no type and give null.
    switch (size)
    {
    case 1:
        return &GetIntegerDataType(INTEGER_TYPE::CHAR);
    case 2:
        return &GetUtf16CharDataType();
    case 4:
        return &GetUtf32CharDataType();
    default:
        return nullptr;
    }
}

} // namespace

const StringEncodingRef& GetUtf8StringEncoding()
{
    return Immortal<BuiltInRef<Utf8Encoding, StringEncodingRef>>().ref;
}

const StringDecodingRef& GetUtf8StringDecoding()
{
    return Immortal<BuiltInRef<Utf8Decoding, StringDecodingRef>>().ref;
}

const StringEncodingRef& GetUtf16StringEncoding()
{
    return Immortal<BuiltInRef<Utf16Encoding, StringEncodingRef>>().ref;
}

const StringDecodingRef& GetUtf16StringDecoding()
{
    return Immortal<BuiltInRef<Utf16Decoding, StringDecodingRef>>().ref;
}

const StringDecodingRef& GetBit8StringDecoding()
{
    return Immortal<BuiltInRef<Bit8Decoding, StringDecodingRef>>().ref;
}

// Derived from the element sizes in the class record. ObjectStreamConversion overrides both type
// queries and works the other way round, filling its record from the types.
const DataTypeImpl* StreamConversionObject::GetSourceType() const
{
    return TypeOfElementSize(_class->sourceElementSize);
}

const DataTypeImpl* StreamConversionObject::GetDestinationType() const
{
    return TypeOfElementSize(_class->destinationElementSize);
}

// The reader takes a reference to this conversion and to the stream. Nothing is read or converted
// until the reader's first Read, so stream errors appear there and not here.
Result<StreamConversionReader> StreamConversionObject::ConvertToReader(const InputStreamRef& stream)
{
    StreamConversionReader reader;
    Result<void> started = reader.Start(StreamConversionRef(this), stream);
    if (!started)
        return started.GetError();
    return reader;
}

// ---------------------------------------------------------------------------------------------------------
// StreamConversionReader
// ---------------------------------------------------------------------------------------------------------

namespace
{

// The bytes of an array seen as elements of one size.
class ElementBytes final : public ArrayInterface
{
public:
    ElementBytes(BaseArray<UChar>& bytes, Int elementSize) : _bytes(bytes), _size(elementSize) {}

    // This must be the conversion's destination element size, since the codings reject a
    // destination whose unit size differs from their own.
    Int GetElementSize() const override { return _size; }
    Int GetCount() const override { return _bytes.GetCount() / _size; }
    [[nodiscard]] Bool Insert(Int index, const void* elements, Int count) override
    {
        // Index and count are in elements and are scaled to bytes below: inserting 3 elements of
        // size 4 at index 2 puts 12 bytes at offset 8. An index equal to the count appends.
        if (count < 0 || (count > 0 && !elements) || index < 0 || index > GetCount())
            return false;
        return _bytes.Insert(index * _size, Block<const UChar>(static_cast<const UChar*>(elements), count * _size));
    }
    [[nodiscard]] void* Append() override
    {
        // The space does not belong to the array until PrivateSetCount raises the count. It is
        // zeroed first, so the caller gets an element with defined contents even if it writes only
        // part of it.
        UChar* space = _bytes.AppendSpace(_size);
        if (!space)
            return nullptr;
        std::memset(space, 0, size_t(_size));
        _bytes.PrivateSetCount(_bytes.GetCount() + _size);
        return space;
    }

private:
    BaseArray<UChar>& _bytes;
    Int _size;
};

constexpr Int READ_LIMIT = 65536;
constexpr Int READ_PROBE = 4096;

} // namespace

// Both checks come before any member is set, so a failed Start leaves the reader reset and Read
// then reports that it was not started. Step and Read divide by the element sizes, which is why
// zero is refused here.
Result<void> StreamConversionReader::Start(const StreamConversionRef& conversion, const InputStreamRef& stream)
{
    Reset();
    if (!conversion)
        return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
    const StreamConversionClass& cls = conversion->GetClass();
    if (cls.sourceElementSize <= 0 || cls.destinationElementSize <= 0)
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "The conversion has no element sizes.");
    _conversion = conversion;
    _stream = stream;
    _elementSize = cls.destinationElementSize;
    _sourceElementSize = cls.sourceElementSize;
    return OK;
}

void StreamConversionReader::Reset()
{
    _conversion.Reset();
    _stream.Reset();
    _input.Reset();
    _inputStart = 0;
    _output.Reset();
    _outputStart = 0;
    _inputEnded = false;
    _outputFinished = false;
    // Clearing the stored error keeps a failure of an earlier stream from being handed out by the
    // next one.
    _error = Error();
}

// Appends one block of the stream to _input and notes when the stream has ended. Converted bytes
// are dropped first, while unconverted ones stay in front of the new block, so a sequence cut by
// the previous block is offered whole the next time.
Result<void> StreamConversionReader::ReadInput()
{
    Result<Int64> available = _stream.BytesAvailable();
    if (!available)
        return available.GetError();
    const Int rest = available.GetValue();
    // With 100000 bytes available it asks for 65536, and with 10 for 10. A stream that reports
    // nothing available may still deliver, or be at its end, so a read of 4096 finds out.
    const Int ask = rest > 0 ? (rest < READ_LIMIT ? rest : READ_LIMIT) : READ_PROBE;
    // What was consumed goes before the buffer grows.
    if (_inputStart > 0)
    {
        // Erasing moves the remaining bytes to the front, so it has to happen before AppendSpace
        // returns the address to read into.
        _input.Erase(0, _inputStart);
        _inputStart = 0;
    }
    const Int held = _input.GetCount();
    UChar* space = _input.AppendSpace(ask);
    if (!space)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    Result<Int64> read = _stream.ReadEOS(space, ask);
    if (!read)
        return read.GetError();
    const Int got = read.GetValue() < 0 ? 0 : (read.GetValue() > ask ? ask : read.GetValue());
    // The count is raised only after a successful read and only by what arrived, so a failed or
    // short read leaves no undefined bytes in the buffer.
    _input.PrivateSetCount(held + got);
    // A read shorter than asked is taken as the end of the stream. If exactly the available bytes
    // arrive, the end is noticed by the next call, whose probe comes back short.
    if (got < ask)
        _inputEnded = true;
    return OK;
}

// Does one unit of work for Read: it either fetches input or makes one ConvertImpl call. Read
// repeats it until output appears, the output is finished or an error comes back, so a successful
// step that produced nothing is normal.
Result<void> StreamConversionReader::Step()
{
    const Int pendingBytes = _input.GetCount() - _inputStart;
    const Int pending = pendingBytes / _sourceElementSize;
    const Int batch = _conversion->GetBatchSize() > 0 ? _conversion->GetBatchSize() : 1;
    // While more input may come, only whole batches are offered: with a batch of 4 and 10 elements
    // pending, 8 go now. At the end of the input all 10 go, since the batch can no longer be
    // filled.
    const Int offer = _inputEnded ? pending : pending / batch * batch;
    if (offer == 0 && !_inputEnded)
        return ReadInput();
    // Output that was handed out completely is dropped before new output is added, which keeps the
    // buffer from growing with the length of the stream.
    if (_outputStart > 0 && _outputStart == _output.GetCount())
    {
        _output.Flush();
        _outputStart = 0;
    }
    const Int before = _output.GetCount();
    ElementBytes destination(_output, _elementSize);
    Bool finished = false;
    // At the end of the input this call is made even with an offer of 0, to let a conversion put
    // out what it still holds and set finished.
    Result<Int> used = _conversion->ConvertImpl(_input.GetFirst() + _inputStart, offer, destination,
                                                STRING_CONVERSION_OPTION, _inputEnded, finished);
    if (!used)
        return used.GetError();
    // The count is held within the offer, so _inputStart cannot pass the end of the buffered
    // input.
    const Int consumed = used.GetValue() < 0 ? 0 : (used.GetValue() > offer ? offer : used.GetValue());
    _inputStart += consumed * _sourceElementSize;
    const Bool produced = _output.GetCount() != before;
    const Int left = _input.GetCount() - _inputStart;
    // The second condition ends a conversion that never sets finished: with the input used up and
    // a call that neither consumed nor produced, nothing more can come. Bytes left over are an
    // error. A UTF-16 stream of 5 bytes offers 2 units, finishes and leaves 1 byte.
    if (finished || (_inputEnded && left == 0 && consumed == 0 && !produced))
    {
        _outputFinished = true;
        if (left > 0)
            return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION,
                                                   "The input ends inside a source element of the conversion.");
        return OK;
    }
    // No progress before the end means that the conversion needs a longer piece, as when the UTF-8
    // decoder is offered only E2 82. At the end no more can be supplied, and without the error
    // Read would call Step for ever.
    if (consumed == 0 && !produced)
    {
        if (!_inputEnded)
            return ReadInput();
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION,
                                       "The conversion makes no progress at the end of the input.");
    }
    return OK;
}

// Count and result are in destination elements, while the arithmetic inside is in bytes. It keeps
// stepping until the request is filled, so fewer elements than asked mean that the output ended or
// that an error is waiting for the next call. For a positive count, 0 means the end.
Result<Int> StreamConversionReader::Read(void* buffer, Int count)
{
    if (!_stream)
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "The reader has not been started.");
    if (count <= 0)
        return Int(0);
    if (!buffer)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    auto* target = static_cast<UChar*>(buffer);
    const Int wanted = count * _elementSize;
    Int done = 0;
    while (done < wanted)
    {
        const Int held = _output.GetCount() - _outputStart;
        if (held >= _elementSize)
        {
            // Only whole elements are handed out. With 10 bytes held and elements of 4, take is 8,
            // or less if the buffer needs less.
            Int take = (held / _elementSize) * _elementSize;
            if (take > wanted - done)
                take = wanted - done;
            std::memcpy(target + done, _output.GetFirst() + _outputStart, size_t(take));
            _outputStart += take;
            done += take;
            continue;
        }
        if (_outputFinished)
            break;
        if (_error.IsSet())
        {
            // What came before the error has been handed out; the error goes now, and once.
            _outputFinished = true;
            if (done > 0)
                break;
            Error error = std::move(_error);
            _error = Error();
            return error;
        }
        // An error is stored rather than returned at once, because the failing step may have added
        // output. The next pass hands that output out before the error is considered.
        Result<void> stepped = Step();
        if (!stepped)
            _error = stepped.GetError();
    }
    // Needed for errors that arrive together with _outputFinished, such as leftover bytes at the
    // end of the input, and for those held back by a call that still returned elements. The loop
    // then leaves through its _outputFinished test, and the error is delivered here.
    if (done == 0 && _error.IsSet())
    {
        Error error = std::move(_error);
        _error = Error();
        return error;
    }
    return done / _elementSize;
}

// Appends to what elements already holds and keeps the chunks read so far if a later one fails. It
// stops only on a count of 0: a short chunk may have an error waiting behind it, which the next
// Read returns.
Result<void> StreamConversionReader::ReadAll(BaseArray<UChar>& elements)
{
    constexpr Int CHUNK = 4096;
    for (;;)
    {
        const Int held = elements.GetCount();
        UChar* space = elements.AppendSpace(CHUNK * _elementSize);
        if (!space)
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        Result<Int> read = Read(space, CHUNK);
        if (!read)
            return read.GetError();
        // Only the elements read are counted in; the rest of the reserved chunk stays outside the
        // array.
        elements.PrivateSetCount(held + read.GetValue() * _elementSize);
        if (read.GetValue() == 0)
            return OK;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Conversions as class objects
// ---------------------------------------------------------------------------------------------------------

namespace
{

// A conversion reference for a class object: every operation calls the object's entry of the stream-conversion
// interface.
class ObjectStreamConversion final : public StreamConversionObject
{
public:
    ObjectStreamConversion(void* object, const MethodEntry* const* entries)
        : StreamConversionObject(_record, LIFETIME::COUNTED, GetObjectClassInfo(object)->_class),
          _object(ObjectRef::Share(object))
    {
        // The entries must be in place before the type queries below, because those go through
        // Call and _entries. The base was given the address of _record before that member was
        // initialised, so the sizes it points to hold only from the end of this body.
        for (Int i = 0; i < StreamConversionInterface::METHOD_COUNT; ++i)
            _entries[i] = entries[i];
        const ClassImpl* cls = GetObjectClassInfo(object)->_class;
        _record.id = ClassImpl::GetId(cls).GetText();
        const DataTypeImpl* source = GetSourceType();
        const DataTypeImpl* destination = GetDestinationType();
        // A class that names no type, as the base class does by default, is treated as working on
        // single bytes. That also keeps both sizes above zero for the reader.
        _record.sourceElementSize = source ? source->_size : 1;
        _record.destinationElementSize = destination ? destination->_size : 1;
    }

    template <typename FN, typename... ARGS>
    std::invoke_result_t<FN, void*, ARGS...> Call(Int index, ARGS&&... arguments) const
    {
        // The method may belong to a component inside the object, so the object pointer is moved
        // by the entry's adjustment before the call. FN has to be the function type that belongs
        // to index, since the stored function is untyped.
        const MethodEntry& entry = *_entries[index];
        return MethodFunction<FN>(entry)(static_cast<Char*>(_object.GetPointer()) + entry.adjustment,
                                         std::forward<ARGS>(arguments)...);
    }

    Int GetBatchSize() const override
    {
        return Call<StreamConversionInterface::GetBatchSizeFn>(StreamConversionInterface::GetBatchSize);
    }
    Int GetBlockSize() const override
    {
        return Call<StreamConversionInterface::GetBlockSizeFn>(StreamConversionInterface::GetBlockSize);
    }
    Id GetCounterpart() const override
    {
        return Call<StreamConversionInterface::GetCounterpartFn>(StreamConversionInterface::GetCounterpart);
    }
    const DataTypeImpl* GetSourceType() const override
    {
        return Call<StreamConversionInterface::GetSourceTypeFn>(StreamConversionInterface::GetSourceType);
    }
    const DataTypeImpl* GetDestinationType() const override
    {
        return Call<StreamConversionInterface::GetDestinationTypeFn>(StreamConversionInterface::GetDestinationType);
    }
    Bool SupportInplaceConversion() const override
    {
        return Call<StreamConversionInterface::SupportInplaceConversionFn>(
            StreamConversionInterface::SupportInplaceConversion);
    }
    Result<Int> ConvertImpl(const void* source, Int count, ArrayInterface& destination, Int option, Bool inputFinished,
                            Bool& outputFinished) override
    {
        return Call<StreamConversionInterface::ConvertImplFn>(StreamConversionInterface::ConvertImpl, source, count,
                                                              destination, option, inputFinished, outputFinished);
    }
    Result<StreamConversionReader> ConvertToReader(const InputStreamRef& stream) override
    {
        return Call<StreamConversionInterface::ConvertToReaderFn>(StreamConversionInterface::ConvertToReader, stream);
    }
    void* GetObject() const override { return _object.GetPointer(); }

private:
    StreamConversionClass _record{nullptr, 1, 1};
    // This share keeps the class object alive as long as the conversion is referenced, for
    // instance by a reader.
    ObjectRef _object;
    const MethodEntry* _entries[StreamConversionInterface::METHOD_COUNT] = {};
};

} // namespace

Result<StreamConversionRef> StreamConversionFromObject(const ObjectRef& object)
{
    void* pointer = object.GetPointer();
    if (!pointer)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    const MethodEntry* entries[StreamConversionInterface::METHOD_COUNT];
    for (Int i = 0; i < StreamConversionInterface::METHOD_COUNT; ++i)
    {
        // Every entry is checked once here, which is why Call can use them without testing for
        // null. An object that lacks even one operation is refused as a whole.
        entries[i] = GetObjectMethodEntry(pointer, StreamConversionInterface::_declaration, i);
        if (!entries[i] || !entries[i]->function)
            return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "The object is no stream conversion.");
    }
    auto* conversion = new (std::nothrow) ObjectStreamConversion(pointer, entries);
    if (!conversion)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    return StreamConversionRef(conversion);
}

// ---------------------------------------------------------------------------------------------------------
// The base class
// ---------------------------------------------------------------------------------------------------------

namespace
{

void* ObjectOfBase(const void* self)
{
    return GetObjectOfComponent(self, g_streamConversionBaseComponent);
}

Int BaseGetBatchSize(const void*)
{
    return 1;
}

// The object's own batch size, whichever component supplies it.
Int BaseGetBlockSize(const void* self)
{
    // The lookup goes through the whole object and not straight to BaseGetBatchSize. A class that
    // supplies a batch size of 16 and no block size of its own therefore gets 16 for both.
    void* object = ObjectOfBase(self);
    const MethodEntry* entry =
        GetObjectMethodEntry(object, StreamConversionInterface::_declaration, StreamConversionInterface::GetBatchSize);
    if (!entry || !entry->function)
        return 1;
    return MethodFunction<StreamConversionInterface::GetBatchSizeFn>(*entry)(static_cast<Char*>(object) +
                                                                             entry->adjustment);
}

Id BaseGetCounterpart(const void*)
{
    return Id();
}

const DataTypeImpl* BaseGetType(const void*)
{
    return nullptr;
}

Bool BaseSupportInplaceConversion(const void*)
{
    return false;
}

Result<Int> BaseConvertImpl(void*, const void*, Int, ArrayInterface&, Int, Bool, Bool&)
{
    // A derived class has to supply this operation; without it, a reader gets this error from its
    // first conversion step.
    return CreateFunctionNotImplementedError(ZELVO_SOURCE_LOCATION);
}

Result<StreamConversionReader> BaseConvertToReader(void* self, const InputStreamRef& stream)
{
    // Wrapping the whole object, not just this component, makes the reader call the derived
    // class's own ConvertImpl. The reader holds the new conversion, which in turn shares the
    // object.
    Result<StreamConversionRef> conversion = StreamConversionFromObject(ObjectRef::Share(ObjectOfBase(self)));
    if (!conversion)
        return conversion.GetError();
    StreamConversionReader reader;
    Result<void> started = reader.Start(conversion.GetValue(), stream);
    if (!started)
        return started.GetError();
    return reader;
}

template <typename F> const void* Fn(F function)
{
    return reinterpret_cast<const void*>(function);
}

// The position in this table is the method's index in the interface, so the order matters.
// BaseGetType stands twice, for the source and the destination type. The assertion below catches a
// missing entry but not two that were swapped.
const void* const g_baseFunctions[] = {Fn(&BaseGetBatchSize),   Fn(&BaseGetBlockSize),
                                       Fn(&BaseGetCounterpart), Fn(&BaseGetType),
                                       Fn(&BaseGetType),        Fn(&BaseSupportInplaceConversion),
                                       Fn(&BaseConvertImpl),    Fn(&BaseConvertToReader)};
static_assert(sizeof(g_baseFunctions) / sizeof(g_baseFunctions[0]) == StreamConversionInterface::METHOD_COUNT,
              "the base class supplies every operation");
const ComponentMethods g_baseMethods[] = {
    {&StreamConversionInterface::_declaration, g_baseFunctions, StreamConversionInterface::METHOD_COUNT}};
const EntityBase* const g_baseInterfaces[] = {&StreamConversionInterface::_declaration};

void SetupBaseComponent(ComponentDefinition& component)
{
    SetComponentMethods(component, g_baseInterfaces, 1, &BindComponentMethods<g_baseMethods, 1>);
}

} // namespace

ZELVO_INTERFACE_DECLARE(StreamConversionInterface, "net.zelvo.interface.streamconversion", nullptr);
ZELVO_INTERFACE_DEFINE(g_streamConversionInterfaceDefinition, StreamConversionInterface,
                       "net.zelvo.interface.streamconversion", 0);
ZELVO_COMPONENT_REGISTER(g_streamConversionBaseComponent, "net.zelvo.class.streamconversionbase", &SetupBaseComponent);

namespace
{
ComponentDefinition* const g_baseClassComponents[] = {&g_streamConversionBaseComponent, nullptr};
}

ZELVO_CLASS_REGISTER(g_streamConversionBaseClassDefinition, "net.zelvo.class.streamconversionbase",
                     CLASS_KIND::ABSTRACT, g_baseClassComponents);

// ---------------------------------------------------------------------------------------------------------
// Factories
// ---------------------------------------------------------------------------------------------------------

namespace
{

// Constant initialisation makes the type usable from static initialisers that run before this
// unit's own.
constinit DataTypeImpl g_factoryType =
    MakeNativeDataType<StreamConversionFactory>(Id::FromLiteral("net.zelvo.datatype.streamconversionfactory"));

} // namespace

const DataTypeImpl& GetStreamConversionFactoryType()
{
    return g_factoryType;
}

const StreamConversionFactory* FindStreamConversionFactory(const Id& registryId, const Id& id)
{
    // The type goes along with the lookup because the entry's value is untyped, and the cast
    // relies on it being a StreamConversionFactory. The caller has to expect null.
    return static_cast<const StreamConversionFactory*>(
        RegistryImpl::FindEntryValue(RegistryImpl::Find(registryId), id, &g_factoryType));
}

// The five built-in ids are compared first, so they need no registry entry, ignore settings and
// return the shared static objects. Any other id goes through its factory, which makes a class
// object that is then wrapped as a conversion.
Result<StreamConversionRef> CreateStreamConversion(const Id& id, const DataDictionary& settings)
{
    if (id == UTF8_STRING_ENCODING_ID)
        return StreamConversionRef(GetUtf8StringEncoding());
    if (id == UTF8_STRING_DECODING_ID)
        return StreamConversionRef(GetUtf8StringDecoding());
    if (id == UTF16_STRING_ENCODING_ID)
        return StreamConversionRef(GetUtf16StringEncoding());
    if (id == UTF16_STRING_DECODING_ID)
        return StreamConversionRef(GetUtf16StringDecoding());
    if (id == BIT8_STRING_DECODING_ID)
        return StreamConversionRef(GetBit8StringDecoding());
    const StreamConversionFactory* factory = FindStreamConversionFactory(STREAM_CONVERSION_REGISTRY_ID, id);
    if (!factory)
        return IllegalArgumentErrorWithMessage(
            ZELVO_SOURCE_LOCATION,
            FormattedStringToString(FormatText("No stream conversion registered for id @.", id)));
    // The factory receives an array of pointers to its arguments, here one. Both the array and
    // settings need to last only for the call.
    const void* const arguments[] = {&settings};
    Result<void*> made = Factory::Create(factory->factory, FactoryArguments(arguments, 1));
    if (!made)
        return made.GetError();
    // Adopt is used here, and not Share as elsewhere, because the factory's result already comes
    // with a reference that this code has to take over.
    return StreamConversionFromObject(ObjectRef::Adopt(made.GetValue()));
}

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr, {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"})
