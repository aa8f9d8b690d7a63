// Fuzz target of the forwarded command line: the split of an exchange value (SplitExchangeValue) and the text a
// second instance forms of its arguments (FormForwardedCommandLine). The input is split as an exchange value as it
// stands; it is also cut at its 0x01 and zero bytes into arguments (each decoded as UTF-8), formed behind a program path into
// one text and split again. Besides the sanitizers' findings it aborts when an answer breaks what callers rely on:
// - a split value gives no empty argument, and nothing for a value larger than the receive buffer;
// - the formed text of arguments splits back into the same arguments, double quotes included, with the program
//   path removed and the empty ones dropped; a formed text larger than the receive buffer splits into nothing.
#include <cstdint>
#include <string>
#include <vector>

#include "sys_posix/zelvo/posix_application_identify.h"

#include "fuzzsupport.h"

using namespace zelvo;

namespace
{

[[noreturn]] void Fail(const char* property, const std::string& detail = std::string())
{
    zelvofuzz::FailOnInput("forwarded_command_line", property, detail);
}

std::vector<UChar> LittleEndian(const Utf16CharArray& units)
{
    std::vector<UChar> bytes;
    for (Utf16Char unit : units)
    {
        bytes.push_back(UChar(unit & 0xFF));
        bytes.push_back(UChar(unit >> 8));
    }
    return bytes;
}

} // namespace

ZELVO_FUZZ_INITIALIZE_WITH_OBJECT_SYSTEM()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    zelvofuzz::SetInput(data, size);
    Result<BaseArray<String>> split = SplitExchangeValue(data, Int(size));
    if (split)
    {
        if (Int(size) > INSTANCE_RECEIVE_BUFFER_BYTES && split.GetValue().GetCount() != 0)
            Fail("a value larger than the receive buffer gives nothing");
        for (const String& argument : split.GetValue())
            if (argument.GetLength() == 0)
                Fail("a split value gives no empty argument");
    }

    BaseArray<String> arguments;
    if (!arguments.Append(StringFromCString("/opt/zelvo apps/bin/tollivant")))
        return 0;
    std::vector<std::string> expected;
    std::size_t start = 0;
    while (start <= size)
    {
        std::size_t end = start;
        while (end < size && data[end] != 0x01 && data[end] != 0)
            ++end;
        String argument;
        if (!argument.SetCString(reinterpret_cast<const Char*>(data + start), Int(end - start)) ||
            !arguments.Append(argument))
            return 0;
        if (argument.GetLength() > 0)
            expected.push_back(zelvofuzz::Utf8Text(argument));
        start = end + 1;
    }
    Utf16CharArray formed;
    if (!FormForwardedCommandLine(arguments, formed))
        Fail("a command line is formed");
    const std::vector<UChar> bytes = LittleEndian(formed);
    Result<BaseArray<String>> back = SplitExchangeValue(bytes.data(), Int(bytes.size()));
    if (!back)
    {
        // Units that mix surrogate pairs with unpaired surrogates are no text; forming kept them as they were.
        return 0;
    }
    if (Int(bytes.size()) > INSTANCE_RECEIVE_BUFFER_BYTES)
    {
        if (back.GetValue().GetCount() != 0)
            Fail("a formed text larger than the receive buffer splits into nothing");
        return 0;
    }
    std::vector<std::string> got;
    for (const String& argument : back.GetValue())
        got.push_back(zelvofuzz::Utf8Text(argument));
    if (got != expected)
    {
        std::string detail = std::to_string(got.size()) + " arguments for " + std::to_string(expected.size());
        for (std::size_t i = 0; i < got.size() && i < expected.size(); ++i)
            if (got[i] != expected[i])
            {
                detail += "; argument " + std::to_string(i) + " \"" + got[i] + "\" for \"" + expected[i] + "\"";
                break;
            }
        Fail("the formed command line splits back into its arguments", detail);
    }
    return 0;
}
