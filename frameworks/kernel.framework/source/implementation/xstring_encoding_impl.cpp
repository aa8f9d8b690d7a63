// The string operations that move text between a zelvo::String and other representations: UTF-32 and UTF-16
// arrays, byte text through string encodings and decodings (and the conversion loop that drives them), and
// the system encoding (UTF-16 with a terminating zero); and the data type conversions between strings, numbers and
// data types.
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "implementation/utf8blocks_p.h"
#include "zelvo/array.h"
#include "zelvo/arrayinterface.h"
#include "zelvo/dataregistration.h"
#include "zelvo/datatype.h"
#include "zelvo/datatypelib.h"
#include "zelvo/errorbase.h"
#include "zelvo/formatargs.h"
#include "zelvo/refcount.h"
#include "zelvo/streamconversion.h"
#include "zelvo/string.h"
#include "zelvo/stringconversion.h"
#include "zelvo/system.h"

namespace zelvo
{

namespace
{

// Larger than any character count whose bytes fit a signed 64-bit word at width 4.
constexpr Int MAX_CHARACTERS = Int(1) << 60;
// The conversion loop gathers a stalled remainder into a block of its own this many batches at a time.
constexpr Int GATHER_BATCHES = 4;
// Code points widened for an encoding live inside the operation up to this count.
constexpr Int LOCAL_CODE_POINTS = 256;
// UTF-16 arrays keep up to this many units in their block buffer.
constexpr Int UTF16_BUFFER_UNITS = 512;

template <typename T> Int CountToZero(const T* text)
{
    Int count = 0;
    if (text)
    {
        while (text[count] != 0)
            ++count;
    }
    return count;
}

// Unit loops run in blocks of this many elements: a block of fixed size is what the compiler turns into
// vector code at the optimization level the kernel is built with.
constexpr Int UNIT_BLOCK = 16;

// Copies count units from source to destination, converting each (widening, or keeping the low bits).
template <typename D, typename S> void ConvertUnits(D* __restrict destination, const S* __restrict source, Int count)
{
    Int i = 0;
    for (; i + UNIT_BLOCK <= count; i += UNIT_BLOCK)
    {
        for (Int k = 0; k < UNIT_BLOCK; ++k)
            destination[i + k] = D(source[i + k]);
    }
    for (; i < count; ++i)
        destination[i] = D(source[i]);
}

// The OR of all units: at or above 0x80 (0x100, 0x10000) exactly when some unit is. The lanes are reduced
// once at the end, so each block costs one vector OR.
template <typename S> UInt32 OrOfUnits(const S* units, Int count)
{
    S lanes[UNIT_BLOCK] = {};
    Int i = 0;
    for (; i + UNIT_BLOCK <= count; i += UNIT_BLOCK)
    {
        for (Int k = 0; k < UNIT_BLOCK; ++k)
            lanes[k] |= units[i + k];
    }
    S any = 0;
    for (Int k = 0; k < UNIT_BLOCK; ++k)
        any |= lanes[k];
    for (; i < count; ++i)
        any |= units[i];
    return UInt32(any);
}

// Whether any unit lies in the surrogate range 0xD800 .. 0xDFFF.
Bool HasSurrogate(const Utf16Char* units, Int count)
{
    Utf16Char lanes[UNIT_BLOCK] = {};
    Int i = 0;
    for (; i + UNIT_BLOCK <= count; i += UNIT_BLOCK)
    {
        for (Int k = 0; k < UNIT_BLOCK; ++k)
            lanes[k] |= Utf16Char((units[i + k] & 0xF800) == 0xD800);
    }
    Utf16Char hit = 0;
    for (Int k = 0; k < UNIT_BLOCK; ++k)
        hit |= lanes[k];
    for (; i < count; ++i)
        hit |= Utf16Char((units[i] & 0xF800) == 0xD800);
    return hit != 0;
}

// The formatted message of an error of the kind; the error without a message when formatting fails.
template <typename... ARGS>
Error FormattedError(CORE_ERROR kind, const SourceLocation& location, const Char* format, const ARGS&... values)
{
    FormattedString* text = FormatText(format, values...);
    if (!text)
        return CreateStandardError(kind, location);
    Error error = CreateStandardErrorWithMessage(kind, location, text->GetText());
    FreeFormattedString(text);
    return error;
}

// True when bytes of the record's storage (its block or its inline buffer) may lie in [first, first + size).
// The record's storage is freed or overwritten before such a source would be read.
Bool SourceInRecord(const XStringImpl& record, const void* first, Int size)
{
    if (!first || size <= 0)
        return false;
    const Char* begin = static_cast<const Char*>(first);
    const Char* end = begin + size;
    Int extent = record._capacity > record._byteLength && !record.IsConstant() ? record._capacity : record._byteLength;
    const Char* data = record._data;
    if (begin < data + extent && end > data)
        return true;
    const Char* buffer = record._buffer;
    return begin < buffer + XStringImpl::INLINE_BYTES && end > buffer;
}

// A heap copy of a source that lies in the record it is written to; the source itself otherwise.
template <typename T> class SafeSource
{
public:
    SafeSource(const XStringImpl& record, const T* source, Int count) : _source(source)
    {
        if (SourceInRecord(record, source, count * Int(sizeof(T))))
        {
            _copy = static_cast<T*>(System::Alloc(count * Int(sizeof(T)), ZELVO_SOURCE_LOCATION));
            if (_copy)
                std::memcpy(_copy, source, size_t(count) * sizeof(T));
            _source = _copy;
        }
    }
    SafeSource(const SafeSource&) = delete;
    SafeSource& operator=(const SafeSource&) = delete;
    ~SafeSource()
    {
        if (_copy)
            System::Free(_copy);
    }
    // Null when the copy could not be made.
    const T* Get() const { return _source; }

private:
    const T* _source;
    T* _copy = nullptr;
};

// Leaves the record empty (storage freed) in the mode; the width follows the mode.
void ResetTo(XStringImpl& record, XSTRINGMODE mode)
{
    record.ResetStorage();
    record._mode = mode;
    record._shift = XStringImpl::ShiftOf(mode);
}

// Sets the mode of a record that holds no characters.
void SetEmptyMode(XStringImpl& record, XSTRINGMODE mode)
{
    record._byteLength = 0;
    record._mode = mode;
    record._shift = XStringImpl::ShiftOf(mode);
}

// Copies the characters of the record to code points.
void WidenTo(const XStringImpl& record, Utf32Char* destination)
{
    Int count = record.Length();
    switch (record._shift)
    {
    case 0:
        ConvertUnits(destination, reinterpret_cast<const UChar*>(record._data), count);
        break;
    case 1:
        ConvertUnits(destination, reinterpret_cast<const Utf16Char*>(record._data), count);
        break;
    default:
        if (count > 0)
            std::memcpy(destination, record._data, size_t(count) * 4);
        break;
    }
}

// The UTF-16 form of code points into any array of units; extra places are reserved behind them.
template <typename ARRAY> Result<void> Utf32ToUtf16Into(const Utf32Char* chars, Int count, ARRAY& units, Int extra)
{
    if (count < 0 || (count > 0 && !chars))
        return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
    Int total = 0;
    for (Int i = 0; i < count; ++i)
    {
        Utf32Char c = chars[i];
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "Illegal 32-Bit encoding");
        total += c > 0xFFFF ? 2 : 1;
    }
    COLLECTION_RESIZE_FLAGS fit =
        total + extra <= UTF16_BUFFER_UNITS ? COLLECTION_RESIZE_FLAGS::NONE : COLLECTION_RESIZE_FLAGS::FIT_TO_SIZE;
    if (!units.SetCapacityHint(total + extra, fit) ||
        !units.Resize(total, COLLECTION_RESIZE_FLAGS::ON_GROW_UNINITIALIZED))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    Utf16Char* out = units.GetFirst();
    for (Int i = 0; i < count; ++i)
    {
        Utf32Char c = chars[i];
        if (c > 0xFFFF)
        {
            *out++ = Utf16Char(0xD7C0 + (c >> 10));
            *out++ = Utf16Char(0xDC00 | (c & 0x3FF));
        }
        else
        {
            *out++ = Utf16Char(c);
        }
    }
    return OK;
}

// GetUtf16 into any array of units, with extra places reserved behind them.
template <typename ARRAY> Result<void> GetUtf16Into(const XStringImpl* self, ARRAY& units, Int extra)
{
    self = XStringImpl::OrEmpty(self);
    Int count = self->Length();
    if (self->_mode == XSTRINGMODE::BIT32)
        return Utf32ToUtf16Into(reinterpret_cast<const Utf32Char*>(self->_data), count, units, extra);
    if (!units.SetCapacityHint(count + extra) || !units.Resize(count, COLLECTION_RESIZE_FLAGS::ON_GROW_UNINITIALIZED))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    Utf16Char* out = units.GetFirst();
    if (self->_shift == 1)
    {
        if (count > 0)
            std::memcpy(out, self->_data, size_t(count) * 2);
    }
    else
    {
        ConvertUnits(out, reinterpret_cast<const UChar*>(self->_data), count);
    }
    return OK;
}

// The error of a conversion that stops making progress before it reports that it is done.
Error NotFinishingError(const StreamConversionObject& conversion)
{
    return FormattedError(CORE_ERROR::ILLEGAL_STATE, ZELVO_SOURCE_LOCATION,
                          "conversion @ consumed and wrote nothing at the end of the input without finishing.",
                          conversion.GetClass().id);
}

// Runs a conversion over count source elements into destination until it reports that it is done.
template <typename T>
Result<void> RunConversion(StreamConversionObject& conversion, const T* source, Int count, ArrayInterface& destination)
{
    const StreamConversionClass& conversionClass = conversion.GetClass();
    if (conversionClass.sourceElementSize != Int(sizeof(T)) ||
        conversionClass.destinationElementSize != destination.GetElementSize())
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "conversion of the wrong element types");
    Int batch = conversion.GetBatchSize();
    if (batch <= 0 || count % batch != 0)
        return FormattedError(CORE_ERROR::ILLEGAL_STATE, ZELVO_SOURCE_LOCATION,
                              "source size @ must be a multiple of @.", count, batch);
    Bool done = false;
    // One step; a consumed count outside 0 .. n would make the loop read outside the source.
    auto step = [&](const T* block, Int n, Bool inputFinished) -> Result<Int>
    {
        Result<Int> consumed =
            conversion.ConvertImpl(block, n, destination, STRING_CONVERSION_OPTION, inputFinished, done);
        if (consumed && (consumed.GetValue() < 0 || consumed.GetValue() > n))
            return FormattedError(CORE_ERROR::ILLEGAL_STATE, ZELVO_SOURCE_LOCATION,
                                  "conversion @ consumed @ of @ elements.", conversionClass.id, consumed.GetValue(), n);
        return consumed;
    };
    BaseArray<T> gathered;
    Int position = 0;
    while (position < count && !done)
    {
        Result<Int> consumed = step(source + position, count - position, false);
        if (!consumed)
            return consumed.GetError();
        position += consumed.GetValue();
        Int remaining = count - position;
        if (done || remaining == 0 || (consumed.GetValue() > 0 && remaining >= batch))
            continue;
        // Stalled: hand the remainder as a block of its own, a few batches more each time, the last time as
        // the end of the input.
        gathered.Flush();
        while (true)
        {
            Int have = gathered.GetCount();
            Int add = std::min(GATHER_BATCHES * batch, remaining - have);
            if (add > 0)
            {
                T* place = gathered.AppendSpace(add);
                if (!place)
                    return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
                std::memcpy(place, source + position + have, size_t(add) * sizeof(T));
                gathered.PrivateSetCount(have + add);
            }
            Bool last = gathered.GetCount() == remaining;
            Int written = destination.GetCount();
            Result<Int> took = step(gathered.GetFirst(), gathered.GetCount(), last);
            if (!took)
                return took.GetError();
            if (took.GetValue() > 0)
            {
                position += took.GetValue();
                break;
            }
            if (done)
                break;
            if (last && destination.GetCount() == written)
                return NotFinishingError(conversion);
        }
    }
    while (!done)
    {
        Int written = destination.GetCount();
        Result<Int> took = step(count > 0 ? source + count : source, 0, true);
        if (!took)
            return took.GetError();
        if (!done && destination.GetCount() == written)
            return NotFinishingError(conversion);
    }
    return OK;
}

// The destination of a decoding: code points appended to a string record at the narrowest width that holds
// them. Single elements are staged and written in runs.
class StringCodePointArray final : public ArrayInterface
{
public:
    explicit StringCodePointArray(XStringImpl& record) : _record(record) {}

    Int GetElementSize() const override { return Int(sizeof(Utf32Char)); }
    Int GetCount() const override { return _record.Length() + _staged; }

    Bool Insert(Int index, const void* elements, Int count) override
    {
        if (count < 0 || (count > 0 && !elements) || !Flush())
            return false;
        Int length = _record.Length();
        if (index < 0 || index > length)
            return false;
        if (count == 0)
            return true;
        if (!AppendCodePoints(static_cast<const Utf32Char*>(elements), count))
            return false;
        if (index < length)
            RotateTail(index, length);
        return true;
    }

    void* Append() override
    {
        if (_staged == STAGE && !Flush())
            return nullptr;
        _stage[_staged] = 0;
        return &_stage[_staged++];
    }

    // Writes the staged code points; false when memory is short.
    [[nodiscard]] Bool Flush()
    {
        if (_staged == 0)
            return true;
        Int staged = _staged;
        _staged = 0;
        return AppendCodePoints(_stage, staged);
    }

private:
    static constexpr Int STAGE = 64;

    // Appends code points, widening the record first when they need it. The width test is one OR over the
    // block, which is what keeps decoding close to the speed of the decoder itself.
    Bool AppendCodePoints(const Utf32Char* chars, Int count)
    {
        if (count > MAX_CHARACTERS - _record.Length())
            return false;
        if (SourceInRecord(_record, chars, count * 4))
        {
            // Never the case for the decodings the kernel knows; a copy keeps a strange one safe.
            SafeSource<Utf32Char> copy(_record, chars, count);
            return copy.Get() && AppendCodePoints(copy.Get(), count);
        }
        UInt32 any = OrOfUnits(chars, count);
        XSTRINGMODE needed = any > 0xFFFF   ? XSTRINGMODE::BIT32
                             : any >= 0x100 ? XSTRINGMODE::BIT16
                             : any >= 0x80  ? XSTRINGMODE::BIT8
                                            : XSTRINGMODE::BIT7;
        if (needed > _record._mode)
        {
            if (XStringImpl::ShiftOf(needed) == _record._shift)
                _record._mode = needed;
            else if (!_record.Reencode(needed, _record.Length() + count))
                return false;
        }
        Int length = _record.Length();
        if (!_record.InsertSpace(_record._byteLength, count << _record._shift))
            return false;
        switch (_record._shift)
        {
        case 0:
            ConvertUnits(reinterpret_cast<UChar*>(_record._data) + length, chars, count);
            break;
        case 1:
            ConvertUnits(reinterpret_cast<Utf16Char*>(_record._data) + length, chars, count);
            break;
        default:
            std::memcpy(_record._data + length * 4, chars, size_t(count) * 4);
            break;
        }
        return true;
    }

    // Moves the characters appended behind length to index.
    void RotateTail(Int index, Int length)
    {
        Int total = _record.Length();
        switch (_record._shift)
        {
        case 0:
        {
            auto* chars = reinterpret_cast<UChar*>(_record._data);
            std::rotate(chars + index, chars + length, chars + total);
            break;
        }
        case 1:
        {
            auto* chars = reinterpret_cast<Utf16Char*>(_record._data);
            std::rotate(chars + index, chars + length, chars + total);
            break;
        }
        default:
        {
            auto* chars = reinterpret_cast<Utf32Char*>(_record._data);
            std::rotate(chars + index, chars + length, chars + total);
            break;
        }
        }
    }

    XStringImpl& _record;
    Utf32Char _stage[STAGE];
    Int _staged = 0;
};

Bool IsUtf8Encoding(const StringEncodingRef& encoding)
{
    return encoding.IsOfSameClass(GetUtf8StringEncoding());
}

Bool IsUtf8Decoding(const StringDecodingRef& decoding)
{
    return decoding.IsOfSameClass(GetUtf8StringDecoding());
}

} // namespace

Result<void> PrivateUtf32ToUtf16(const Utf32Char* chars, Int count, Utf16CharArray& units)
{
    return Utf32ToUtf16Into(chars, count, units, 0);
}

Result<void> XStringImpl::GetUtf32(const XStringImpl* self, Utf32CharArray& result)
{
    self = OrEmpty(self);
    if (!result.Resize(self->Length(), COLLECTION_RESIZE_FLAGS::ON_GROW_UNINITIALIZED))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    WidenTo(*self, result.GetFirst());
    return OK;
}

Result<void> XStringImpl::GetUtf16(const XStringImpl* self, Utf16CharArray& units)
{
    return GetUtf16Into(self, units, 0);
}

Result<void> XStringImpl::GetSystemEncoding(const XStringImpl* self, BaseArray<Utf16Char>& units)
{
    Result<void> converted = GetUtf16Into(self, units, 1);
    if (!converted)
        return converted;
    Utf16Char* end = units.AppendSpace(1);
    if (!end)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    *end = 0;
    return OK;
}

Result<void> XStringImpl::SetSystemEncoding(XStringImpl* self, const Utf16Char* units, Int count)
{
    return SetUtf16(self, units, count);
}

Result<void> XStringImpl::SetUtf16(XStringImpl* self, const Utf16Char* units, Int count)
{
    if (!self)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    if (count < 0)
        count = CountToZero(units);
    if (count > 0 && !units)
        return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
    if (count > MAX_CHARACTERS)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    SafeSource<Utf16Char> safe(*self, units, count);
    const Utf16Char* source = safe.Get();
    ResetTo(*self, XSTRINGMODE::BIT7);
    if (count == 0)
        return OK;
    if (!source)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);

    Int pairs = 0;
    Int lone = 0;
    Bool wide = false;
    Bool eight = false;
    if (!HasSurrogate(source, count))
    {
        UInt32 any = OrOfUnits(source, count);
        wide = any >= 0x100;
        eight = any >= 0x80;
    }
    else
    {
        for (Int i = 0; i < count; ++i)
        {
            Utf16Char u = source[i];
            if (u >= 0xD800 && u <= 0xDFFF)
            {
                if (u <= 0xDBFF && i + 1 < count && source[i + 1] >= 0xDC00 && source[i + 1] <= 0xDFFF)
                {
                    ++pairs;
                    ++i;
                }
                else
                {
                    ++lone;
                }
                wide = true;
            }
            else if (u >= 0x100)
            {
                wide = true;
            }
            else if (u >= 0x80)
            {
                eight = true;
            }
        }
    }

    if (pairs > 0)
    {
        // A text with pairs is read as UTF-16, where a surrogate outside a pair has no meaning.
        if (lone > 0)
            return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "Illegal UTF-16 encoding");
        Int characters = count - pairs;
        SetEmptyMode(*self, XSTRINGMODE::BIT32);
        if (!self->InsertSpace(0, characters * 4))
        {
            ResetTo(*self, XSTRINGMODE::BIT7);
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        }
        auto* out = reinterpret_cast<Utf32Char*>(self->_data);
        for (Int i = 0; i < count; ++i)
        {
            Utf32Char u = source[i];
            if (u >= 0xD800 && u <= 0xDBFF)
            {
                *out++ = u * 1024 + Utf32Char(source[i + 1]) - 56613888;
                ++i;
            }
            else
            {
                *out++ = u;
            }
        }
        return OK;
    }

    XSTRINGMODE mode = wide ? XSTRINGMODE::BIT16 : eight ? XSTRINGMODE::BIT8 : XSTRINGMODE::BIT7;
    SetEmptyMode(*self, mode);
    if (!self->InsertSpace(0, count << self->_shift))
    {
        ResetTo(*self, XSTRINGMODE::BIT7);
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    }
    if (wide)
    {
        std::memcpy(self->_data, source, size_t(count) * 2);
    }
    else
    {
        ConvertUnits(reinterpret_cast<UChar*>(self->_data), source, count);
    }
    return OK;
}

Result<void> XStringImpl::SetUtf32(XStringImpl* self, const Utf32Char* chars, Int count)
{
    if (!self)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    if (count < 0)
        count = CountToZero(chars);
    if (count > 0 && !chars)
        return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
    if (count > MAX_CHARACTERS)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    SafeSource<Utf32Char> safe(*self, chars, count);
    const Utf32Char* source = safe.Get();
    ResetTo(*self, XSTRINGMODE::BIT7);
    if (count == 0)
        return OK;
    if (!source)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    // Width selection, room and the narrowing copy are those of appending code points to the empty record.
    Result<void> appended = AppendChars(self, source, count);
    if (!appended)
        ResetTo(*self, XSTRINGMODE::BIT7);
    return appended;
}

Result<void> XStringImpl::SetCString(XStringImpl* self, const Char* bytes, Int count, const StringDecodingRef& decoding)
{
    if (!self)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    if (count < 0)
        count = bytes ? Int(std::strlen(bytes)) : 0;
    if (!bytes || count == 0)
    {
        self->_byteLength = 0;
        return OK;
    }
    SafeSource<Char> safe(*self, bytes, count);
    const Char* source = safe.Get();
    self->_byteLength = 0;
    if (!source)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);

    Bool high = OrOfUnits(reinterpret_cast<const UChar*>(source), count) >= 0x80;

    if (!decoding || (!high && IsUtf8Decoding(decoding)))
    {
        // The bytes are the characters.
        SetEmptyMode(*self, high ? XSTRINGMODE::BIT8 : XSTRINGMODE::BIT7);
        if (!self->InsertSpace(0, count))
        {
            ResetTo(*self, XSTRINGMODE::BIT7);
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        }
        std::memcpy(self->_data, source, size_t(count));
        return OK;
    }

    SetEmptyMode(*self, XSTRINGMODE::BIT7);
    Int decodedBytes = 0;
    if (IsUtf8Decoding(decoding))
    {
        // The well-formed start of the text goes straight into storage of its final width; the decoding
        // object takes the rest from the first ill-formed character on, as it would have taken all of it.
        const UTF8_BLOCK_PATH path = GetUtf8BlockPath();
        const auto* units = reinterpret_cast<const UChar*>(source);
        const Utf8Prefix prefix = ScanUtf8(units, count, path);
        SetEmptyMode(*self, prefix.highest >= 0xF0   ? XSTRINGMODE::BIT32
                            : prefix.highest >= 0xC4 ? XSTRINGMODE::BIT16
                                                     : XSTRINGMODE::BIT8);
        if (!self->InsertSpace(0, prefix.characters << self->_shift))
        {
            ResetTo(*self, XSTRINGMODE::BIT7);
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        }
        DecodeWellFormedUtf8(units, prefix.bytes, prefix.characters, self->_data, self->_shift, path);
        decodedBytes = prefix.bytes;
    }
    if (decodedBytes < count)
    {
        StringCodePointArray characters(*self);
        Result<void> decoded = RunConversion(*decoding.Get(), source + decodedBytes, count - decodedBytes, characters);
        if (decoded && !characters.Flush())
            decoded = CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        if (!decoded)
        {
            ResetTo(*self, XSTRINGMODE::BIT7);
            return decoded;
        }
    }
    // Decoded text is at least 8-bit text, even when every character came out below 0x80.
    if (self->_mode == XSTRINGMODE::BIT7)
        self->_mode = XSTRINGMODE::BIT8;
    return OK;
}

Result<void> XStringImpl::GetCStringAppendArray(const XStringImpl* self, ArrayInterface& bytes,
                                                const StringEncodingRef& encoding)
{
    self = OrEmpty(self);
    Int length = self->Length();
    if (!encoding || (self->_mode == XSTRINGMODE::BIT7 && IsUtf8Encoding(encoding)))
    {
        if (bytes.GetElementSize() != 1)
            return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "conversion of the wrong element types");
        // One-byte characters are their own low 8 bits (and 7-bit text is its own UTF-8).
        if (self->_shift == 0)
        {
            if (length > 0 && !bytes.AppendBlock(self->_data, length))
                return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
            return OK;
        }
        UChar low[1024];
        for (Int i = 0; i < length;)
        {
            Int n = std::min(length - i, Int(sizeof(low)));
            for (Int k = 0; k < n; ++k)
                low[k] = UChar(self->CharAt(i + k));
            if (!bytes.AppendBlock(low, n))
                return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
            i += n;
        }
        return OK;
    }
    if (self->_mode == XSTRINGMODE::BIT32)
        return RunConversion(*encoding.Get(), reinterpret_cast<const Utf32Char*>(self->_data), length, bytes);

    Utf32Char local[LOCAL_CODE_POINTS];
    Utf32Char* chars = local;
    if (length > LOCAL_CODE_POINTS)
    {
        Int rounded = (length + LOCAL_CODE_POINTS - 1) / LOCAL_CODE_POINTS * LOCAL_CODE_POINTS;
        chars = static_cast<Utf32Char*>(System::Alloc(rounded * 4, ZELVO_SOURCE_LOCATION));
        if (!chars)
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    }
    WidenTo(*self, chars);
    Result<void> converted = RunConversion(*encoding.Get(), static_cast<const Utf32Char*>(chars), length, bytes);
    if (chars != local)
        System::Free(chars);
    return converted;
}

Result<void> XStringImpl::GetCString(const XStringImpl* self, BaseArray<Char>& bytes, const StringEncodingRef& encoding)
{
    bytes.Flush();
    BaseArrayInterface<BaseArray<Char>> destination(bytes);
    Result<void> converted = GetCStringAppendArray(self, destination, encoding);
    if (!converted)
    {
        bytes.Reset();
        return converted;
    }
    Char* end = bytes.AppendSpace(1);
    if (!end)
    {
        bytes.Reset();
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    }
    *end = 0;
    return OK;
}

Result<Int> XStringImpl::GetCStringBlock(const XStringImpl* self, Char* buffer, Int size,
                                         const StringEncodingRef& encoding)
{
    if (size == 0)
        return Int(0);
    if (size < 0 || !buffer)
        return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
    // The bytes are made in the caller's buffer; only text longer than the buffer spills into a heap block.
    using BufferArray = BaseArray<Char, 16, BASEARRAYFLAGS::NONE, BlockBufferAllocator<>>;
    BufferArray text(static_cast<void*>(buffer), size);
    BaseArrayInterface<BufferArray> destination(text);
    Result<void> converted = GetCStringAppendArray(self, destination, encoding);
    if (!converted)
    {
        buffer[0] = 0;
        return converted.GetError();
    }
    Int made = text.GetCount();
    Int written = std::min(made, size - 1);
    if (written < made && IsUtf8Encoding(encoding))
    {
        // A cut inside a UTF-8 sequence would leave invalid text: keep whole sequences only.
        while (written > 0 && (UChar(text[written]) & 0xC0) == 0x80)
            --written;
    }
    if (written > 0 && text.GetFirst() != buffer)
        std::memcpy(buffer, text.GetFirst(), size_t(written));
    buffer[written] = 0;
    return written;
}

// ---------------------------------------------------------------------------------------------------------
// Data type conversions
// ---------------------------------------------------------------------------------------------------------

namespace
{

const String& StringAt(const void* value)
{
    return *static_cast<const String*>(value);
}

template <typename T> T& ValueAt(const DataPtr& destination)
{
    return *static_cast<T*>(destination._value);
}

template <typename T> const T& ValueAt(const ConstDataPtr& source)
{
    return *static_cast<const T*>(source._value);
}

// The validating reader of T (no trailing text allowed); it stores the value also when it fails, and its error is
// the answer.
template <typename T> Result<void> StringToNumber(const DataPtr& destination, const ConstDataPtr& source)
{
    const String& text = StringAt(source._value);
    T& value = ValueAt<T>(destination);
    if constexpr (std::is_same_v<T, Float32>)
        return String::ToFloat32(text, value);
    else if constexpr (std::is_same_v<T, Float64>)
        return String::ToFloat64(text, value);
    else if constexpr (std::is_same_v<T, Int32>)
        return String::ToInt32(text, value);
    else if constexpr (std::is_same_v<T, Int64>)
        return String::ToInt64(text, value);
    else if constexpr (std::is_same_v<T, UInt32>)
        return String::ToUInt32(text, value);
    else
        return String::ToUInt64(text, value);
}

template <typename T> String NumberText(T value)
{
    if constexpr (std::is_floating_point_v<T>)
        return String::FloatToString(value, -2, -3, false, Utf32Char(0x20));
    else if constexpr (std::is_signed_v<T>)
        return String::IntToString(Int64(value));
    else
        return String::UIntToString(UInt64(value));
}

// The integer text written over the String of the destination itself, when only the destination holds its
// record and the record's storage has room for the text at the narrowest width: the record and its block are
// reused, and nothing can run out of memory, so the destination cannot be left changed by a failure. False
// when the destination does not qualify (a new String is made then).
template <typename T> Bool IntegerTextInPlace(String& target, T value, Result<void>& written)
{
    auto* record = const_cast<XStringImpl*>(target.GetHeldImpl());
    if (!record || IsShared(record) || record->IsConstant())
        return false;
    // The longest integer text is 20 characters; one of at most 15 digits and a sign fits the inline buffer.
    const Bool held = record->_data == record->_buffer;
    const Int room = held ? XStringImpl::INLINE_BYTES : record->_capacity;
    if (room < 20)
    {
        UInt64 magnitude = UInt64(value);
        if constexpr (std::is_signed_v<T>)
            magnitude = value < 0 ? UInt64(0) - UInt64(Int64(value)) : UInt64(value);
        if (!held || magnitude >= 1000000000000000ull)
            return false;
    }
    record->_mode = XSTRINGMODE::BIT7;
    record->_shift = 0;
    record->_byteLength = 0;
    if constexpr (std::is_signed_v<T>)
        written = StringConversion::AppendInt(target, Int64(value), 8, nullptr);
    else
        written = StringConversion::AppendUInt(target, UInt64(value), 8, nullptr);
    return true;
}

template <typename T> Result<void> NumberToString(const DataPtr& destination, const ConstDataPtr& source)
{
    if constexpr (std::is_integral_v<T>)
    {
        Result<void> written = OK;
        if (IntegerTextInPlace(ValueAt<String>(destination), ValueAt<T>(source), written))
            return written;
    }
    String text = NumberText(ValueAt<T>(source));
    if (!text.GetHeldImpl())
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    ValueAt<String>(destination) = std::move(text);
    return OK;
}

// The type named by the text (through its UTF-8 form) replaces the target's type; the lookup's error is the answer.
Result<void> StringToDataType(const DataPtr& destination, const ConstDataPtr& source)
{
    Id id;
    if (!Id::InitFromString(id, StringAt(source._value)))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    Result<DataType> found = GetDataType(id);
    Id::ReleaseText(id);
    DataType& target = ValueAt<DataType>(destination);
    if (!found)
    {
        target.Reset();
        return found.GetError();
    }
    target = std::move(found).GetValue();
    return OK;
}

// A conversion from source into destination through function; one that the table already holds (the kernel
// module initialized once more) is not added twice.
Result<void> AddOnce(const DataTypeImpl* destination, const DataTypeImpl* source, UInt32 flags,
                     Result<void> (*function)(const DataPtr&, const ConstDataPtr&))
{
    ConversionFunction delegate([function](const DataPtr& target, const ConstDataPtr& value)
                                { return function(target, value); });
    for (const DataTypeConversion& entry : destination->GetConversions())
    {
        if (entry._source == source && entry._flags == flags && entry._function.GetInvoke() == delegate.GetInvoke() &&
            std::memcmp(entry._function.GetStorage(), delegate.GetStorage(), sizeof(function)) == 0)
            return OK;
    }
    return DataTypeImpl::AddConversion(const_cast<DataTypeImpl&>(*destination), source, flags, std::move(delegate));
}

constexpr UInt32 TO_STRING_FLAGS = 4;
constexpr UInt32 FROM_STRING_FLAGS = 1;

// A type that is not registered yet is skipped (the float types come with the built-in types); any other
// failure of the lookup ends the registration.
Result<const DataTypeImpl*> FindRegisteredType(const Id& id)
{
    Result<DataType> found = GetDataType(id);
    if (!found)
    {
        if (IsUnregisteredDataTypeError(found.GetError()))
            return static_cast<const DataTypeImpl*>(nullptr);
        return found.GetError();
    }
    // Registered types live in the registry, which keeps them beyond this handle.
    return found.GetValue().GetPointer();
}

template <typename T> Result<void> AddNumberConversions(const DataTypeImpl* stringType, const DataTypeImpl* type)
{
    if (!type)
        return OK;
    Result<void> added = AddOnce(stringType, type, TO_STRING_FLAGS, &NumberToString<T>);
    if (!added)
        return added;
    return AddOnce(type, stringType, FROM_STRING_FLAGS, &StringToNumber<T>);
}

// The data type of String values: the copy-on-write reference to the string interface. Null, without an error,
// while the interface type or the reference types are not there yet.
Result<const DataTypeImpl*> FindStringType()
{
    // The made type stays in its parametric type's set and in the lazily made slot beyond this handle.
    return PrivateGetCOWRefDataType(COWREF_TYPE::STRING).GetPointer();
}

} // namespace

Result<void> RegisterStringDataTypeConversions()
{
    Result<const DataTypeImpl*> stringType = FindStringType();
    if (!stringType)
        return stringType.GetError();
    const DataTypeImpl* string = stringType.GetValue();
    if (!string)
        return OK;
    Result<const DataTypeImpl*> float32 = FindRegisteredType(Id::FromLiteral("float32"));
    if (!float32)
        return float32.GetError();
    Result<const DataTypeImpl*> float64 = FindRegisteredType(Id::FromLiteral("float64"));
    if (!float64)
        return float64.GetError();

    Result<void> added = AddNumberConversions<Float32>(string, float32.GetValue());
    if (added)
        added = AddNumberConversions<Float64>(string, float64.GetValue());
    if (added)
        added = AddNumberConversions<Int32>(string, &GetIntegerDataType(INTEGER_TYPE::INT32));
    if (added)
        added = AddNumberConversions<Int64>(string, &GetIntegerDataType(INTEGER_TYPE::INT64));
    if (added)
        added = AddNumberConversions<UInt32>(string, &GetIntegerDataType(INTEGER_TYPE::UINT32));
    if (added)
        added = AddNumberConversions<UInt64>(string, &GetIntegerDataType(INTEGER_TYPE::UINT64));
    if (added)
        added = AddOnce(GetDataTypeType().GetPointer(), string, FROM_STRING_FLAGS, &StringToDataType);
    return added;
}

} // namespace zelvo
