// Fuzz target of the configuration file syntax. The input bytes are parsed as a configuration file (origin 1)
// into a fresh database, which is then sorted, every entry resolved, and freed. Besides the sanitizers' own
// findings (leaks included) it aborts when an answer breaks what the queries rely on: every key is non-empty
// and holds no upper-case ASCII letter, and no value is longer than the input plus a path marker (bounded by the
// resolution's limits once the input holds a placeholder).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "application/configdatabase.h"
#include "configfuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zelvo::FreeConfigurationDatabase();
    std::string bytes(reinterpret_cast<const char*>(data), size);
    std::FILE* file = size ? fmemopen(bytes.data(), size, "rb") : std::tmpfile();
    if (!file)
        return 0;
    (void)zelvo::ParseConfigurationFile(file, 1);
    std::fclose(file);
    zelvofuzz::ResolveConfigurationEntries();
    zelvofuzz::CheckConfigurationEntries("config file", data, size);
    zelvo::FreeConfigurationDatabase();
    return 0;
}
