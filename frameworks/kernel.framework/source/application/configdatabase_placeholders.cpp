// The path defaults of the configuration database and the resolution of an entry's placeholders.
#include "application/configdatabase.h"

namespace zelvo
{

namespace
{

struct PathDefault
{
    const Char* key;
    const Char* marker;
};

// Each marker is its word with a "%" in front of every letter; the folders replace them later.
constexpr PathDefault PATH_DEFAULTS[] = {
    {"g_startupPath", "%s%t%a%r%t%u%p%p%a%t%h"},
    {"g_modulePath", "%m%o%d%u%l%e%s%p%a%t%h"},
    {"g_tempPath", "%t%e%m%p%p%a%t%h"},
    {"g_prefsPath", "%p%r%e%f%s%p%a%t%h"},
};

} // namespace

Bool SetupPathDefaults()
{
    for (const PathDefault& path : PATH_DEFAULTS)
    {
        ConfigurationEntry* entry = AddConfigurationEntry(path.key, -1);
        if (!entry)
            return false;
        if (!SetConfigurationEntryValue(entry, path.marker, -1))
            return false;
        entry->origin = Int32(CONFIGURATION_ORIGIN::APPLICATION);
        entry->state = Int32(CONFIGURATION_STATE::USED);
    }
    return true;
}

// Placeholders ("%{key}", "%{inherit}") are not substituted yet: the entry is only marked as visited.
Bool ResolveInheritance(Int index, Int32 depth)
{
    (void)depth;
    ConfigurationDatabase& db = GetConfigurationDatabase();
    if (index < 0 || index >= db.count)
        return false;
    db.entries[index]->resolved = true;
    return true;
}

} // namespace zelvo
