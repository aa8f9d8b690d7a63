// The kernel's built-in UTF-8 string encoding and decoding, which the string operations use by default.
#include "zelvo/streamconversion.h"

#include <cstring>
#include <new>

#include "zelvo/arrayinterface.h"
#include "zelvo/errorbase.h"

namespace zelvo
{

namespace
{

constexpr StreamConversionClass UTF8_ENCODING_CLASS{"net.zelvo.stringencoding.utf8", 4, 1};
constexpr StreamConversionClass UTF8_DECODING_CLASS{"net.zelvo.stringdecoding.utf8", 1, 4};

constexpr Utf32Char REPLACEMENT_CHARACTER = 0xFFFD;

class Utf8Encoding final : public StreamConversionObject
{
public:
    Utf8Encoding() noexcept : StreamConversionObject(UTF8_ENCODING_CLASS, LIFETIME::STATIC) {}

    Int GetBatchSize() const override { return 1; }

    Result<Int> ConvertImpl(const void* source, Int count, ArrayInterface& destination, Int, Bool inputFinished,
                            Bool& outputFinished) override
    {
        if (destination.GetElementSize() != 1 || count < 0 || (count > 0 && !source))
            return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
        const auto* chars = static_cast<const Utf32Char*>(source);
        // Bytes go to the destination in blocks: one call per character would dominate the cost.
        UChar buffer[1024];
        Int n = 0;
        for (Int i = 0; i < count; ++i)
        {
            if (n > Int(sizeof(buffer)) - 4)
            {
                if (!destination.AppendBlock(buffer, n))
                    return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
                n = 0;
            }
            Utf32Char c = chars[i];
            if (c < 0x80)
            {
                buffer[n++] = UChar(c);
            }
            else if (c < 0x800)
            {
                buffer[n++] = UChar(0xC0 | (c >> 6));
                buffer[n++] = UChar(0x80 | (c & 0x3F));
            }
            else if (c < 0x10000 && (c < 0xD800 || c > 0xDFFF))
            {
                buffer[n++] = UChar(0xE0 | (c >> 12));
                buffer[n++] = UChar(0x80 | ((c >> 6) & 0x3F));
                buffer[n++] = UChar(0x80 | (c & 0x3F));
            }
            else if (c >= 0x10000 && c <= 0x10FFFF)
            {
                buffer[n++] = UChar(0xF0 | (c >> 18));
                buffer[n++] = UChar(0x80 | ((c >> 12) & 0x3F));
                buffer[n++] = UChar(0x80 | ((c >> 6) & 0x3F));
                buffer[n++] = UChar(0x80 | (c & 0x3F));
            }
            else
            {
                // Not a scalar value: the replacement character, so the output stays well-formed.
                buffer[n++] = 0xEF;
                buffer[n++] = 0xBF;
                buffer[n++] = 0xBD;
            }
        }
        if (n > 0 && !destination.AppendBlock(buffer, n))
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        outputFinished = inputFinished;
        return count;
    }
};

class Utf8Decoding final : public StreamConversionObject
{
public:
    Utf8Decoding() noexcept : StreamConversionObject(UTF8_DECODING_CLASS, LIFETIME::STATIC) {}

    Int GetBatchSize() const override { return 1; }

    Result<Int> ConvertImpl(const void* source, Int count, ArrayInterface& destination, Int, Bool inputFinished,
                            Bool& outputFinished) override
    {
        if (destination.GetElementSize() != 4 || count < 0 || (count > 0 && !source))
            return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
        const auto* bytes = static_cast<const UChar*>(source);
        constexpr Int CAPACITY = 256;
        Utf32Char buffer[CAPACITY];
        Int n = 0;
        Int i = 0;
        while (i < count)
        {
            if (n == CAPACITY)
            {
                if (!destination.AppendBlock(buffer, n))
                    return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
                n = 0;
            }
            UChar lead = bytes[i];
            if (lead < 0x80)
            {
                // Runs of 7-bit text, eight bytes at a time where they can be.
                while (i + 8 <= count && n + 8 <= CAPACITY)
                {
                    UInt64 word;
                    std::memcpy(&word, bytes + i, 8);
                    if (word & 0x8080808080808080ull)
                        break;
                    for (Int k = 0; k < 8; ++k)
                        buffer[n + k] = bytes[i + k];
                    n += 8;
                    i += 8;
                }
                while (i < count && n < CAPACITY && bytes[i] < 0x80)
                    buffer[n++] = bytes[i++];
                continue;
            }
            // Well-formed 2- and 3-byte sequences that lie whole in the block, the common case, go straight.
            if (lead >= 0xC2 && lead <= 0xDF && i + 1 < count && (bytes[i + 1] & 0xC0) == 0x80)
            {
                buffer[n++] = Utf32Char(lead & 0x1F) << 6 | (bytes[i + 1] & 0x3F);
                i += 2;
                continue;
            }
            if (lead >= 0xE1 && lead <= 0xEF && lead != 0xED && i + 2 < count && (bytes[i + 1] & 0xC0) == 0x80 &&
                (bytes[i + 2] & 0xC0) == 0x80)
            {
                buffer[n++] =
                    Utf32Char(lead & 0x0F) << 12 | Utf32Char(bytes[i + 1] & 0x3F) << 6 | (bytes[i + 2] & 0x3F);
                i += 3;
                continue;
            }
            if (lead >= 0xF0 && lead <= 0xF4 && i + 3 < count)
            {
                UChar b1 = bytes[i + 1];
                Bool inRange = lead == 0xF0   ? b1 >= 0x90 && b1 <= 0xBF
                               : lead == 0xF4 ? b1 >= 0x80 && b1 <= 0x8F
                                              : (b1 & 0xC0) == 0x80;
                if (inRange && (bytes[i + 2] & 0xC0) == 0x80 && (bytes[i + 3] & 0xC0) == 0x80)
                {
                    buffer[n++] = Utf32Char(lead & 0x07) << 18 | Utf32Char(b1 & 0x3F) << 12 |
                                  Utf32Char(bytes[i + 2] & 0x3F) << 6 | (bytes[i + 3] & 0x3F);
                    i += 4;
                    continue;
                }
            }
            // The number of continuation bytes and the range the first of them must lie in.
            Int need;
            UChar low = 0x80;
            UChar high = 0xBF;
            Utf32Char c;
            if (lead >= 0xC2 && lead <= 0xDF)
            {
                need = 1;
                c = lead & 0x1F;
            }
            else if (lead >= 0xE0 && lead <= 0xEF)
            {
                need = 2;
                c = lead & 0x0F;
                if (lead == 0xE0)
                    low = 0xA0; // no overlong forms
                else if (lead == 0xED)
                    high = 0x9F; // no surrogates
            }
            else if (lead >= 0xF0 && lead <= 0xF4)
            {
                need = 3;
                c = lead & 0x07;
                if (lead == 0xF0)
                    low = 0x90;
                else if (lead == 0xF4)
                    high = 0x8F; // nothing above U+10FFFF
            }
            else
            {
                buffer[n++] = REPLACEMENT_CHARACTER;
                ++i;
                continue;
            }
            Int j = i + 1;
            Bool complete = true;
            for (Int k = 0; k < need; ++k, ++j)
            {
                if (j >= count)
                {
                    if (!inputFinished)
                    {
                        // The rest of the sequence may come with the next block.
                        if (n > 0 && !destination.AppendBlock(buffer, n))
                            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
                        return i;
                    }
                    complete = false;
                    break;
                }
                UChar next = bytes[j];
                if (next < low || next > high)
                {
                    complete = false;
                    break;
                }
                c = (c << 6) | (next & 0x3F);
                low = 0x80;
                high = 0xBF;
            }
            // An ill-formed sequence: its valid prefix becomes one replacement character and decoding goes on
            // at the byte that broke it.
            buffer[n++] = complete ? c : REPLACEMENT_CHARACTER;
            i = j;
        }
        if (n > 0 && !destination.AppendBlock(buffer, n))
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        outputFinished = inputFinished;
        return count;
    }
};

// The built-in objects and their references are never destroyed, so references that live in other statics
// stay valid until the very end of the process.
template <typename T> T& Immortal()
{
    alignas(T) static unsigned char storage[sizeof(T)];
    static T* object = new (storage) T();
    return *object;
}

struct Utf8EncodingRef
{
    StringEncodingRef ref{&Immortal<Utf8Encoding>()};
};
struct Utf8DecodingRef
{
    StringDecodingRef ref{&Immortal<Utf8Decoding>()};
};

} // namespace

const StringEncodingRef& GetUtf8StringEncoding()
{
    return Immortal<Utf8EncodingRef>().ref;
}

const StringDecodingRef& GetUtf8StringDecoding()
{
    return Immortal<Utf8DecodingRef>().ref;
}

} // namespace zelvo
