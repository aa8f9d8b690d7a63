// Fuzz target of the type-string parser. The input, cut at its first zero byte and zero-terminated, goes to
// DataTypeLib::ParseDataType on the running object system. Besides the sanitizers' own findings (crashes, reads
// past the text, leaks), it aborts when an answer breaks what callers rely on:
// - a failure carries no type and no end position;
// - a success has a type, and its end lies between the start and the terminating zero;
// - the Id text of that type parses back, to the end of the Id, into the very same record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "zelvo/datatype.h"
#include "zelvo/datatypelib.h"
#include "zelvo/objectsystem.h"

using namespace zelvo;

namespace
{

// Prints the broken property with the text (bytes outside printable ASCII as \xNN) and aborts, so that libFuzzer
// keeps the input as a crash and the replay test fails.
[[noreturn]] void Fail(const char* property, const Char* text)
{
    std::fprintf(stderr, "type-string property broken: %s\n  text: \"", property);
    for (const Char* at = text; *at; ++at)
    {
        const unsigned char c = static_cast<unsigned char>(*at);
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\')
            std::fputc(c, stderr);
        else
            std::fprintf(stderr, "\\x%02x", c);
    }
    std::fprintf(stderr, "\"\n");
    std::abort();
}

void ShutDown()
{
    ShutdownObjectSystem();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!StartObjectSystem())
    {
        std::fprintf(stderr, "the object system could not be started\n");
        std::abort();
    }
    // Registered after the start, so that it runs before the destructors of what existed before it.
    std::atexit(&ShutDown);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Exactly as long as the text, so that a read past the terminating zero is the sanitizer's to report.
    const std::size_t length = size == 0 ? 0 : strnlen(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<Char[]> copy(new Char[length + 1]);
    if (length > 0)
        std::memcpy(copy.get(), data, length);
    copy[length] = 0;
    const Char* text = copy.get();

    ParsedDataType parsed = DataTypeLib::ParseDataType(text);
    if (parsed.error)
    {
        if (parsed.type || parsed.end)
            Fail("a failure carries a type or an end position", text);
        return 0;
    }
    if (!parsed.type)
        Fail("a success without a type", text);
    if (parsed.end < text || parsed.end > text + length)
        Fail("the end lies outside the text", text);

    const Id& id = parsed.type->_id;
    ParsedDataType again = DataTypeLib::ParseDataType(id.GetText());
    if (again.error)
        Fail("the Id of the type does not parse", id.GetText());
    if (again.type != parsed.type)
        Fail("the Id of the type parses into another type", id.GetText());
    if (again.end != id.GetText() + id.GetLength())
        Fail("the Id of the type parses, but not to its end", id.GetText());
    return 0;
}
