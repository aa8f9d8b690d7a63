// What the two configuration fuzz targets check after every input: every key is non-empty and holds no
// upper-case ASCII letter, and no value is longer than the input plus a path marker.
#pragma once

#include <cstddef>
#include <cstdint>

#include "application/configdatabase.h"
#include "fuzzsupport.h"

namespace zelvofuzz
{

// The longest path marker a value may receive.
inline constexpr std::size_t CONFIGURATION_MARKER_ROOM = 22;

inline void CheckConfigurationEntries(const char* target, const uint8_t* data, size_t size)
{
    const zelvo::ConfigurationDatabase& db = zelvo::GetConfigurationDatabase();
    for (zelvo::Int i = 0; i < db.count; ++i)
    {
        const zelvo::ConfigurationEntry* entry = db.entries[i];
        if (!entry->key || !entry->key[0])
            FailProperty(target, "every key is non-empty", nullptr, data, size);
        for (const zelvo::Utf16Char* unit = entry->key; *unit; ++unit)
            if (*unit >= u'A' && *unit <= u'Z')
                FailProperty(target, "keys hold no upper-case ASCII", nullptr, data, size);
        std::size_t length = 0;
        while (entry->value && entry->value[length])
            ++length;
        if (length > size + CONFIGURATION_MARKER_ROOM)
            FailProperty(target, "no value is longer than the input", nullptr, data, size);
    }
}

// Sorts the entries and resolves every one, as the start does.
inline void ResolveConfigurationEntries()
{
    zelvo::SortConfigurationEntries();
    for (zelvo::Int i = 0; i < zelvo::GetConfigurationDatabase().count; ++i)
        (void)zelvo::ResolveInheritance(i, 0);
}

} // namespace zelvofuzz
