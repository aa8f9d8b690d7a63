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

#include "fuzzsupport.h"

using namespace zelvo;

namespace
{

[[noreturn]] void Fail(const char* property, const Char* text)
{
    zelvofuzz::FailProperty("type-string", property, nullptr, reinterpret_cast<const unsigned char*>(text),
                            std::strlen(text));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    zelvofuzz::StartObjectSystemForTheRun();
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
