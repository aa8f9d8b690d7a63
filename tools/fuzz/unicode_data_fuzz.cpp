// Fuzz target of the character database reader (the UnicodeData.txt format): the input is the file, read by the
// loader from a memory stream at once, and again in pieces of 7 bytes with every line feed made a carriage return
// and line feed. Each load builds and prints seven tables of 65,536 entries, so a run is slow (a few inputs a
// second). Only code points up to U+FFFF are stored, so the tables stay small; they are
// released after every input, so nothing piles up over a run. What the loader prints (the tables as source text
// and its messages) is collected instead of written. Besides the sanitizers' findings it aborts when an answer
// breaks what callers rely on:
// - a stream that delivers its bytes is read to the end; the load fails only with the IllegalStateError of a table
//   that cannot be printed (a decomposition element beyond 16 bits);
// - the printed tables and the answer do not depend on how the stream hands out its bytes, nor on CR LF line ends;
// - lookups answer for every code point named at a line start: a decomposition is at least one code point and,
//   even over cycles, at most 1,024 expansions of entries no longer than the file;
// - after the release no loaded table is left and the prebuilt ones answer again.
#include <cstdint>
#include <string>

#include "zelvo/corehooks.h"
#include "zelvo/errorbase.h"
#include "zelvo/unicodeutils.h"
#include "zelvo_test/memorystreams.h"

#include "fuzzsupport.h"

using namespace zelvo;

namespace
{

std::string g_printed;

[[noreturn]] void Fail(const char* property, const std::string& detail = std::string())
{
    zelvofuzz::FailOnInput("unicode_data", property, detail);
}

void Collect(const Char* line, Int length, const Char*, Int, OUTPUT)
{
    if (g_printed.size() < 64 * 1024 * 1024)
        g_printed.append(line, size_t(length));
}

// The printed text of one load, and its error message ("" when it succeeded). A load fails only for a table it
// cannot print (a decomposition element beyond 16 bits, which the file's format lets through), with an
// IllegalStateError.
std::string Load(const std::string& text, Int64 chunk, std::string& failure)
{
    g_printed.clear();
    zelvotest::MemoryInput stream(text.data(), Int(text.size()), chunk);
    if (!stream.Ref())
        Fail("the memory stream is made");
    const Result<void> loaded = PrivateLoadUnicodeTablesFrom(stream);
    failure.clear();
    if (!loaded)
    {
        failure = GetErrorMessage(loaded.GetError());
        if (GetErrorKind(loaded.GetError()) != CORE_ERROR::ILLEGAL_STATE)
            Fail("a stream that delivers its bytes is read, or refused as a table that cannot be printed", failure);
    }
    return g_printed;
}

std::string WithCarriageReturns(const std::string& text)
{
    std::string out;
    for (char c : text)
    {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// The code points named at line starts: up to six hexadecimal digits before the first ";".
void ProbeLineStarts(const std::string& text)
{
    std::size_t start = 0;
    while (start < text.size())
    {
        UInt32 c = 0;
        std::size_t i = start;
        for (; i < text.size() && i - start < 6; ++i)
        {
            const char d = text[i];
            const int value = d >= '0' && d <= '9' ? d - '0' : d >= 'A' && d <= 'F' ? d - 'A' + 10 : d >= 'a' && d <= 'f' ? d - 'a' + 10 : -1;
            if (value < 0)
                break;
            c = c * 16 + UInt32(value);
        }
        UniCharDecompositionArray decomposition;
        if (!UnicodeUtilsImpl::UniCharDecomposition(Utf32Char(c), decomposition))
            Fail("a decomposition is made", std::to_string(c));
        // At most 1,024 expansions, each by an entry no longer than the file.
        if (decomposition.GetCount() < 1 || decomposition.GetCount() > 1 + 1024 * Int(text.size()))
            Fail("a decomposition has at least one code point and stays bounded",
                 std::to_string(decomposition.GetCount()));
        static_cast<void>(UnicodeUtilsImpl::UpperCase(Utf32Char(c)));
        static_cast<void>(UnicodeUtilsImpl::GetCharacterType(Utf32Char(c)));
        static_cast<void>(UnicodeUtilsImpl::UniCodeCompare(Utf32Char(c), U'A'));
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    zelvofuzz::StartObjectSystemForTheRun();
    g_coreHooks.write.store(&Collect, std::memory_order_release);
    // The tables are printed with the built-in 8-bit format engine, which writes the plain numbers and names of
    // these lines as the string conversion service does, in a fraction of its time (the service has a target of
    // its own).
    g_coreHooks.format.store(&CoreHookDefaults::Format, std::memory_order_release);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    zelvofuzz::SetInput(data, size);
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string piecesFailure, wholeFailure;
    const std::string pieces = Load(WithCarriageReturns(text), 7, piecesFailure);
    const std::string whole = Load(text, 0, wholeFailure);
    if (pieces != whole || piecesFailure != wholeFailure)
        Fail("the tables read in pieces with CR LF line ends are those read at once with LF",
             piecesFailure + " / " + wholeFailure);
    ProbeLineStarts(text);
    PrivateFreeUnicodeTables();
    if (PrivateHasLoadedUnicodeTables())
        Fail("no loaded table is left after the release");
    if (UnicodeUtilsImpl::UpperCase(U'a') != U'A' || UnicodeUtilsImpl::GetCharacterType(U'A') != CHARACTERTYPE::LU)
        Fail("the prebuilt tables answer after the release");
    return 0;
}
