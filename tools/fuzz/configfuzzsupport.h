// What the two configuration fuzz targets check after every input: every key is non-empty and holds no
// upper-case ASCII letter, and no value is longer than the input plus a path marker. A placeholder ("%{name}")
// takes the text of another entry, as often as the input repeats it, so with one in the input a value is only
// bounded by the resolution's own limits: at most CONFIGURATION_MAX_VALUE_LENGTH units before each
// substitution, along a chain of at most CONFIGURATION_MAX_DEPTH entries.
#pragma once

#include <cstddef>
#include <cstdint>

#include "application/configdatabase.h"
#include "fuzzsupport.h"

namespace zelvofuzz
{

// The longest path marker a value may receive.
inline constexpr std::size_t CONFIGURATION_MARKER_ROOM = 22;

inline bool HoldsPlaceholder(const uint8_t* data, size_t size)
{
    for (size_t i = 0; i + 1 < size; ++i)
        if (data[i] == '%' && data[i + 1] == '{')
            return true;
    return false;
}

inline void CheckConfigurationEntries(const char* target, const uint8_t* data, size_t size)
{
    const std::size_t longest =
        HoldsPlaceholder(data, size)
            ? std::size_t(zelvo::CONFIGURATION_MAX_DEPTH + 1) * std::size_t(zelvo::CONFIGURATION_MAX_VALUE_LENGTH)
            : size + CONFIGURATION_MARKER_ROOM;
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
        if (length > longest)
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
