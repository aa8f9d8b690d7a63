// Fuzz target of the lexer, every symbol reader included. The first input byte chooses the lexer flags, the
// second the read flags and whether the operators "::", "->" and "<<=" are known; the rest is the text, read
// through the default decoder (byte-order marks included) on the running object system. Besides the sanitizers'
// own findings it aborts when an answer breaks what callers rely on:
// - reading ends, with ENDOFFILE or an error, within one symbol per input byte (and a few more);
// - after ENDOFFILE, reading again answers ENDOFFILE, unless the input holds a zero byte (which reads as an end
//   that reading goes on behind);
// - a symbol's position lies between 0 and the number of input bytes, and never goes back;
// - a decimal NUMBER symbol that reads as a 64-bit integer below 10^15 reads as the same value through the float
//   reader.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zelvo/lexer.h"
#include "zelvo/objectsystem.h"
#include "zelvo/string.h"
#include "zelvo_test/memorystreams.h"

#include "fuzzsupport.h"

using namespace zelvo;

namespace
{

[[noreturn]] void Fail(const char* property, const std::uint8_t* data, std::size_t size)
{
    zelvofuzz::FailProperty("lexer", property, nullptr, data, size);
}

// The lexer flags a byte stands for, one bit each (the rewinding flag needs a conversion of the caller's and
// stays out).
LexerFlags FlagsOf(std::uint8_t byte)
{
    static const LexerFlags FLAGS[8] = {
        LexerFlags::NEWLINE_SYMBOLS,       LexerFlags::DOLLAR_IN_IDENT,  LexerFlags::AT_IN_IDENT,
        LexerFlags::NONASCII_IN_IDENT,     LexerFlags::HASH_COMMENTS,    LexerFlags::ESCAPES_IN_ALL_QUOTES,
        LexerFlags::C_ESCAPES,             LexerFlags::DOUBLED_QUOTES,
    };
    LexerFlags flags = LexerFlags::NONE;
    for (int bit = 0; bit < 8; ++bit)
        if (byte & (1u << bit))
            flags = flags | FLAGS[bit];
    return flags;
}

// Digits only, after an optional minus sign.
Bool IsDecimal(const String& text)
{
    const Int n = text.GetLength();
    Int i = n > 0 && text.GetChar(0) == U'-' ? 1 : 0;
    if (i == n)
        return false;
    for (; i < n; ++i)
        if (text.GetChar(i) < U'0' || text.GetChar(i) > U'9')
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    zelvofuzz::StartObjectSystemForTheRun();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::uint8_t flagByte = size > 0 ? data[0] : 0;
    const std::uint8_t readByte = size > 1 ? data[1] : 0;
    const std::size_t skip = size < 2 ? size : 2;
    // A copy exactly as long as the text, so that a read past it is the sanitizer's to report.
    std::vector<std::uint8_t> text(data + skip, data + size);
    const Int length = Int(text.size());

    LexerFlags flags = FlagsOf(flagByte);
    if (readByte & 0x20)
        flags = flags | LexerFlags::NEWLINE_ADDS_SPACE;
    if (readByte & 0x40)
        flags = flags | LexerFlags::ESCAPE_ONLY_QUOTES;
    ReadSymbolFlags read = ReadSymbolFlags::NONE;
    if (readByte & 0x1)
        read = read | ReadSymbolFlags::NO_NUMBERS;
    if (readByte & 0x2)
        read = read | ReadSymbolFlags::STRINGS;
    if (readByte & 0x4)
        read = read | ReadSymbolFlags::NO_SIGNS_IN_NUMBERS;

    zelvotest::MemoryInput stream(text.data(), length, (readByte & 0x80) ? 3 : 0);
    if (!stream.Ref())
        return 0;
    UrlOrInputStream input(stream.Ref());
    LexerRef lexer = LexerRef::Create();
    if (!lexer)
        return 0;
    if (readByte & 0x8)
    {
        for (const Char* op : {"::", "->", "<<="})
            if (!lexer.AddOperator(StringFromCString(op)))
                return 0;
    }
    if (readByte & 0x10)
        lexer.SetStringQuoteCharacters(StringFromCString("\"'`"));
    const String escapes = (flagByte & 0x40) ? StringFromCString("\\") : String();
    if (!lexer.Init(input, flags, escapes, StreamConversionRef(), read))
        return 0;

    const Bool hasZero = !text.empty() && std::memchr(text.data(), 0, text.size()) != nullptr;
    Int previous = 0;
    for (Int symbols = 0;; ++symbols)
    {
        if (symbols > length + 8)
            Fail("reading does not end", data, size);
        const LEXERSYMBOL symbol = lexer.GetSymbol();
        Result<Int> position = lexer.GetSymbolPosition();
        if (position)
        {
            if (position.GetValue() < 0 || position.GetValue() > length)
                Fail("a symbol lies outside the input", data, size);
            if (position.GetValue() < previous)
                Fail("a symbol lies before the one read earlier", data, size);
            previous = position.GetValue();
        }
        if (symbol == LEXERSYMBOL::ENDOFFILE)
        {
            // A zero byte reads as an end, and reading goes on behind it: only the last end is final.
            Result<LEXERSYMBOL> again = lexer.ReadNextSymbol(read);
            if (!again || again.GetValue() == LEXERSYMBOL::ENDOFFILE)
                break;
            if (!hasZero)
                Fail("reading past the end gives another symbol", data, size);
            continue;
        }
        const String ident = lexer.GetIdent();
        if (symbol == LEXERSYMBOL::NUMBER)
        {
            Int64 integer = 0;
            Float64 real = 0;
            const Bool isInteger = bool(lexer.GetInt(integer));
            const Bool isReal = bool(lexer.GetFloat(real));
            UInt64 unsignedValue = 0;
            Int32 small = 0;
            static_cast<void>(lexer.GetUInt(unsignedValue));
            static_cast<void>(lexer.GetInt(small));
            Float32 single = 0;
            static_cast<void>(lexer.GetFloat(single));
            if (isInteger && isReal && IsDecimal(ident) && std::llabs(integer) < 1000000000000000LL &&
                real != Float64(integer))
                Fail("a number reads as two values", data, size);
        }
        Result<LEXERSYMBOL> next = lexer.ReadNextSymbol(read);
        if (!next)
            break;
    }
    static_cast<void>(lexer.Close());
    return 0;
}
