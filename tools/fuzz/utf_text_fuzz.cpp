// Fuzz target of decoding text into String and of the UTF text decoder. The input is taken as UTF-8 bytes
// (SetCString with the kernel's UTF-8 and 8-bit decodings), as native-order UTF-16 units (SetUtf16), as code points
// (SetUtf32), and as the bytes of a file read by the UTF text decoder with each default decoding (0 to 5 and one
// beyond), whole and in chunks of a few bytes. Besides the sanitizers' findings it aborts when an answer breaks what
// callers rely on:
// - well-formed UTF-8 decoded and encoded again gives the same bytes (SetCString, and the UTF text decoder with the
//   UTF-8 encoder behind it), and ill-formed input decodes to a text without surrogates that encodes again;
// - the 8-bit decoding gives one character per byte, of the byte's value;
// - UTF-16 units give back the same units (one character per unit or pair); only units that mix pairs and
//   unpaired surrogates are refused, and leave the string empty;
// - code points given to SetUtf32 are the string's characters, and come back from GetUtf32;
// - the decoder gives the same code points whether it gets the input whole or in pieces.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "zelvo/arrayinterface.h"
#include "zelvo/basearray.h"
#include "zelvo/datadictionary.h"
#include "zelvo/streamconversion.h"
#include "zelvo/string.h"

#include "fuzzsupport.h"

using namespace zelvo;

namespace
{

[[noreturn]] void Fail(const char* property, const std::string& detail = std::string())
{
    zelvofuzz::FailOnInput("utf_text", property, detail);
}

using zelvofuzz::IsWellFormedUtf8;

std::string Bytes(const BaseArray<Char>& bytes)
{
    return std::string(bytes.GetFirst() ? bytes.GetFirst() : "", size_t(bytes.GetCount()));
}

void CheckUtf8(const std::uint8_t* data, std::size_t size)
{
    String text;
    if (!text.SetCString(reinterpret_cast<const Char*>(data), Int(size)))
        Fail("UTF-8 bytes decode");
    for (Int i = 0; i < text.GetLength(); ++i)
    {
        const Utf32Char c = text.GetChar(i);
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
            Fail("decoded UTF-8 has no surrogate or value beyond U+10FFFF", std::to_string(UInt32(c)));
    }
    BaseArray<Char> encoded;
    if (!text.GetCString(encoded))
        Fail("decoded UTF-8 encodes again");
    const std::string input(reinterpret_cast<const char*>(data), size);
    if (IsWellFormedUtf8(data, size) && Bytes(encoded) != input)
        Fail("well-formed UTF-8 decoded and encoded gives the same bytes", Bytes(encoded));
    // Encoded again, the decoded text is well-formed and stable.
    String again;
    BaseArray<Char> twice;
    if (!again.SetCString(encoded.GetFirst(), encoded.GetCount()) || !again.GetCString(twice) ||
        Bytes(twice) != Bytes(encoded) || !IsWellFormedUtf8(reinterpret_cast<const unsigned char*>(twice.GetFirst()),
                                                            size_t(twice.GetCount())))
        Fail("the encoded form of decoded UTF-8 is well-formed and reads back", Bytes(twice));

    String bit8;
    if (!bit8.SetCString(reinterpret_cast<const Char*>(data), Int(size), GetBit8StringDecoding()))
        Fail("8-bit bytes decode");
    if (bit8.GetLength() != Int(size))
        Fail("the 8-bit decoding gives one character per byte", std::to_string(bit8.GetLength()));
    for (std::size_t i = 0; i < size; ++i)
        if (bit8.GetChar(Int(i)) != Utf32Char(data[i]))
            Fail("the 8-bit decoding gives the byte's value", std::to_string(i));
}

void CheckUtf16(const std::uint8_t* data, std::size_t size)
{
    std::vector<Utf16Char> units(size / 2);
    if (!units.empty())
        std::memcpy(units.data(), data, units.size() * 2);
    Int pairs = 0, lone = 0;
    for (std::size_t i = 0; i < units.size(); ++i)
    {
        const Utf16Char u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF)
        {
            ++pairs;
            ++i;
        }
        else if (u >= 0xD800 && u <= 0xDFFF)
            ++lone;
    }
    String text;
    if (!text.SetUtf16(units.data(), Int(units.size())))
    {
        // Units with pairs are read as UTF-16, where a surrogate outside a pair is an error.
        if (pairs == 0 || lone == 0)
            Fail("UTF-16 units decode unless pairs and unpaired surrogates mix");
        if (text.GetLength() != 0)
            Fail("a refused UTF-16 text leaves the string empty");
        return;
    }
    if (pairs > 0 && lone > 0)
        Fail("UTF-16 units that mix pairs and unpaired surrogates are refused");
    if (text.GetLength() != Int(units.size()) - pairs)
        Fail("UTF-16 units give one character per unit or pair", std::to_string(text.GetLength()));
    Utf16CharArray back;
    if (!text.GetUtf16(back))
        Fail("decoded UTF-16 encodes again");
    if (back.GetCount() != Int(units.size()))
        Fail("UTF-16 units come back", "count " + std::to_string(back.GetCount()));
    for (std::size_t i = 0; i < units.size(); ++i)
        if (back.GetFirst()[i] != units[i])
            Fail("UTF-16 units come back", "unit " + std::to_string(i) + ": " +
                                               std::to_string(UInt32(back.GetFirst()[i])) + " for " +
                                               std::to_string(UInt32(units[i])));
}

void CheckUtf32(const std::uint8_t* data, std::size_t size)
{
    std::vector<Utf32Char> chars(size / 4);
    if (!chars.empty())
        std::memcpy(chars.data(), data, chars.size() * 4);
    String text;
    if (!text.SetUtf32(chars.data(), Int(chars.size())))
        return; // a count beyond the string's limit is refused
    if (text.GetLength() != Int(chars.size()))
        Fail("SetUtf32 keeps every code point", std::to_string(text.GetLength()));
    for (std::size_t i = 0; i < chars.size(); ++i)
        if (text.GetChar(Int(i)) != chars[i])
            Fail("SetUtf32 keeps the code points' values", std::to_string(i));
    Utf32CharArray back;
    if (!text.GetUtf32(back) || back.GetCount() != Int(chars.size()) ||
        (!chars.empty() && std::memcmp(back.GetFirst(), chars.data(), chars.size() * 4) != 0))
        Fail("code points come back from GetUtf32");
}

Result<StreamConversionRef> MakeCoder(const Id& id, TypedAttribute<Int32> attribute, Int32 value, Bool noHeader)
{
    DataDictionary settings;
    if (!SetAttribute(settings, attribute, value))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    if (noHeader && !SetAttribute(settings, UTFTEXT_DONTWRITEHEADER, true))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    return CreateStreamConversion(id, settings);
}

// Runs the conversion over the source in pieces of at most chunk elements (the last with the finished flag),
// presenting what was not consumed again; the output, or an error (a truncated unit at the end is one).
template <typename OUT, typename IN>
Result<std::vector<OUT>> Convert(const StreamConversionRef& conversion, const std::vector<IN>& source, std::size_t chunk)
{
    std::vector<OUT> out;
    std::size_t position = 0;
    for (Int round = 0; round < Int(source.size()) * 4 + 64; ++round)
    {
        const std::size_t count = std::min(chunk, source.size() - position);
        const Bool finished = position + count == source.size();
        BaseArray<OUT> array;
        BaseArrayInterface destination(array);
        Bool done = false;
        Result<Int> used = conversion->ConvertImpl(source.data() + position, Int(count), destination,
                                                   STRING_CONVERSION_OPTION, finished, done);
        if (!used)
            return used.GetError();
        if (used.GetValue() < 0 || std::size_t(used.GetValue()) > count)
            Fail("a conversion step consumes at most what it got", std::to_string(used.GetValue()));
        out.insert(out.end(), array.begin(), array.end());
        position += std::size_t(used.GetValue());
        if (done)
        {
            if (!finished || position != source.size())
                Fail("the conversion finishes only at the end of its input");
            return out;
        }
        if (!finished && used.GetValue() == 0 && count == chunk)
            chunk *= 2; // a unit longer than the piece: give it more
    }
    Fail("the conversion finishes");
}

void CheckDecoder(const std::uint8_t* data, std::size_t size)
{
    const std::vector<UChar> bytes(data, data + size);
    for (Int32 decoding : {0, 1, 2, 3, 4, 5, 6})
    {
        Result<StreamConversionRef> whole = MakeCoder(UTFTEXT_DECODER_ID, UTFTEXT_DEFAULT_DECODING, decoding, false);
        Result<StreamConversionRef> pieces = MakeCoder(UTFTEXT_DECODER_ID, UTFTEXT_DEFAULT_DECODING, decoding, false);
        if (!whole || !pieces)
            Fail("the decoder is made", std::to_string(decoding));
        Result<std::vector<Utf32Char>> all = Convert<Utf32Char>(whole.GetValue(), bytes, bytes.size() + 1);
        Result<std::vector<Utf32Char>> parts = Convert<Utf32Char>(pieces.GetValue(), bytes, 3);
        if (Bool(all) != Bool(parts))
            Fail("the decoder fails alike whole and in pieces", std::to_string(decoding));
        if (!all)
            continue;
        if (all.GetValue() != parts.GetValue())
            Fail("the decoder gives the same code points whole and in pieces", std::to_string(decoding));
        if (decoding != 1 || !IsWellFormedUtf8(data, size))
            continue;
        // Well-formed UTF-8 read as UTF-8 (with its mark, when it starts with one) and written again.
        const Bool marked = size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF;
        Result<StreamConversionRef> encoder = MakeCoder(UTFTEXT_ENCODER_ID, UTFTEXT_ENCODING, 1, !marked);
        if (!encoder)
            Fail("the encoder is made");
        Result<std::vector<UChar>> written = Convert<UChar>(encoder.GetValue(), all.GetValue(), 4096);
        if (!written)
            Fail("decoded UTF-8 encodes again");
        if (written.GetValue() != bytes)
            Fail("well-formed UTF-8 read by the decoder and written by the encoder gives the same bytes");
    }
}

} // namespace

ZELVO_FUZZ_INITIALIZE_WITH_OBJECT_SYSTEM()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    zelvofuzz::SetInput(data, size);
    CheckUtf8(data, size);
    CheckUtf16(data, size);
    CheckUtf32(data, size);
    CheckDecoder(data, size);
    return 0;
}
