// Fuzz target of the configuration file syntax. The input bytes are parsed as a configuration file (origin 1)
// into a fresh database, which is then sorted, every entry resolved, and freed. Besides the sanitizers' own
// findings (leaks included) it aborts when an answer breaks what the queries rely on: every key is non-empty
// and holds no upper-case ASCII letter, and no value is longer than the input plus a path marker.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "application/configdatabase.h"
#include "fuzzsupport.h"

namespace
{

// The longest path marker a value may receive.
constexpr std::size_t MARKER_ROOM = 22;

void CheckEntries(const uint8_t* data, size_t size)
{
    const zelvo::ConfigurationDatabase& db = zelvo::GetConfigurationDatabase();
    for (zelvo::Int i = 0; i < db.count; ++i)
    {
        const zelvo::ConfigurationEntry* entry = db.entries[i];
        if (!entry->key || !entry->key[0])
            zelvofuzz::FailProperty("config file", "every key is non-empty", nullptr, data, size);
        for (const zelvo::Utf16Char* unit = entry->key; *unit; ++unit)
            if (*unit >= u'A' && *unit <= u'Z')
                zelvofuzz::FailProperty("config file", "keys hold no upper-case ASCII", nullptr, data, size);
        std::size_t length = 0;
        while (entry->value && entry->value[length])
            ++length;
        if (length > size + MARKER_ROOM)
            zelvofuzz::FailProperty("config file", "no value is longer than the input", nullptr, data, size);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zelvo::FreeConfigurationDatabase();
    std::string bytes(reinterpret_cast<const char*>(data), size);
    std::FILE* file = size ? fmemopen(bytes.data(), size, "rb") : std::tmpfile();
    if (!file)
        return 0;
    (void)zelvo::ParseConfigurationFile(file, 1);
    std::fclose(file);
    zelvo::SortConfigurationEntries();
    for (zelvo::Int i = 0; i < zelvo::GetConfigurationDatabase().count; ++i)
        (void)zelvo::ResolveInheritance(i, 0);
    CheckEntries(data, size);
    zelvo::FreeConfigurationDatabase();
    return 0;
}
