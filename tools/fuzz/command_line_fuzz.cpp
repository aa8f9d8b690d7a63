// Fuzz target of the command-line readers. The input is split at its 0 bytes into arguments, each read as
// UTF-8 (ill-formed bytes become U+FFFD), behind a program name; the early scan and the command-line scan fill
// a fresh database, which is sorted, every entry resolved, and freed. Besides the sanitizers' own findings
// (leaks included) it aborts when an answer breaks what the queries rely on: every key is non-empty and holds
// no upper-case ASCII letter, and no value is longer than the input plus a path marker (bounded by the
// resolution's limits once the input holds a placeholder).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "application/configdatabase.h"
#include "configfuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zelvo::FreeConfigurationDatabase();
    std::vector<zelvo::Utf16Char*> arguments;
    static zelvo::Utf16Char program[] = u"tollivant";
    arguments.push_back(program);
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    while (start <= size)
    {
        std::size_t end = bytes.find('\0', start);
        if (end == std::string::npos)
            end = size;
        const std::string argument = bytes.substr(start, end - start);
        zelvo::Int length = 0;
        zelvo::Utf16Char* units = zelvo::ConfigurationUtf8ToUtf16(argument.c_str(), &length);
        if (units)
            arguments.push_back(units);
        start = end + 1;
    }
    const zelvo::Int32 count = zelvo::Int32(arguments.size());
    zelvo::Bool filesDisabled = false;
    zelvo::Bool environmentDisabled = false;
    zelvo::ScanCommandLineEarly(count, arguments.data(), &filesDisabled, &environmentDisabled);
    (void)zelvo::ScanCommandLine(count, arguments.data());
    zelvofuzz::ResolveConfigurationEntries();
    zelvofuzz::CheckConfigurationEntries("command line", data, size);
    zelvo::FreeConfigurationDatabase();
    for (std::size_t i = 1; i < arguments.size(); ++i)
        zelvo::ConfigurationFree(arguments[i]);
    return 0;
}
