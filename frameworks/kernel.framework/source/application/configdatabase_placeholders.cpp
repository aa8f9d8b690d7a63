// The path defaults of the configuration database and the resolution of an entry's placeholders.
#include "application/configdatabase.h"

#include "sys_posix/zelvo/posix_path.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace zelvo
{

namespace
{

// Stores four folder settings as marker text, later swaps the markers for real folder paths, and
// expands %{name} and %{inherit} inside entry values. The order of PATH_DEFAULTS is also the order
// of ConfigurationPathFolders::paths. Expansion is recursive: ResolveInheritance guards an entry
// and pushes it on g_resolving, ResolveEntry substitutes, and ResolveReferenced goes back to
// ResolveInheritance for the entry that supplies the text. Both rewriting steps use
// ReplaceEntryValueRange, which swaps the value block, so pointers into the old value are dead
// afterwards. The resolution stack is a global, so two resolutions must not overlap.
struct PathDefault
{
    const Char* key;
    const Char* marker;
    APPLICATION_URLTYPE folder;
};

// Each marker is its word with a "%" in front of every letter; the folders replace them later.
constexpr PathDefault PATH_DEFAULTS[] = {
    {"g_startupPath", "%s%t%a%r%t%u%p%p%a%t%h", APPLICATION_URLTYPE::STARTUP_DIR},
    {"g_modulePath", "%m%o%d%u%l%e%s%p%a%t%h", APPLICATION_URLTYPE::CORELIBS_DIR},
    {"g_tempPath", "%t%e%m%p%p%a%t%h", APPLICATION_URLTYPE::TEMP_DIR},
    {"g_prefsPath", "%p%r%e%f%s%p%a%t%h", APPLICATION_URLTYPE::PREFS_DIR},
};
// The functions below walk the table and index paths with a counter, so a fifth default without a
// fifth slot would run past the array.
static_assert(sizeof(PATH_DEFAULTS) / sizeof(PATH_DEFAULTS[0]) ==
              sizeof(ConfigurationPathFolders::paths) / sizeof(ConfigurationPathFolders::paths[0]));

} // namespace

// The entries hold markers until ReplacePathMarkers runs. On false, entries added before the
// failing one stay in the database.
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

namespace
{

Int UnitLength(const Utf16Char* text)
{
    // A null text counts as length 0, which lets entries without a value pass through the code
    // below.
    Int n = 0;
    while (text && text[n])
        ++n;
    return n;
}

// The entries whose resolution is under way, innermost last (at most the depth limit).
struct ResolutionStack
{
    // Counted from depth 0, ResolveInheritance refuses CONFIGURATION_MAX_DEPTH before it pushes,
    // so nested calls stay within this array.
    const ConfigurationEntry* entries[CONFIGURATION_MAX_DEPTH + 1] = {};
    Int count = 0;

    // Compares entries by address, not by key: an entry that inherits from the next one of the
    // same key is not a cycle.
    Bool Holds(const ConfigurationEntry* entry) const
    {
        for (Int i = 0; i < count; ++i)
            if (entries[i] == entry)
                return true;
        return false;
    }
};
constinit ResolutionStack g_resolving;

Bool IsInherit(const Utf16Char* text, Int length)
{
    static constexpr Char INHERIT[] = "%{inherit}";
    // The ten units include the percent sign and both braces. ASCII capitals are folded by adding
    // 32, so %{Inherit} matches too: 'I' is 73 and becomes 105, 'i'.
    if (length != 10)
        return false;
    for (Int i = 0; i < 10; ++i)
    {
        Utf16Char c = text[i];
        if (c >= u'A' && c <= u'Z')
            c = Utf16Char(c + 32);
        if (c != Utf16Char(INHERIT[i]))
            return false;
    }
    return true;
}

// Resolves the entry at index first (it must not be under resolution), then answers its value.
Bool ResolveReferenced(Int index, Int32 depth, const Utf16Char** value)
{
    ConfigurationDatabase& db = GetConfigurationDatabase();
    // Must come before ResolveInheritance, which sets resolved at its start and would answer true
    // for an entry still under way. With a = "%{b}" and b = "%{a}", resolving a reaches b, b asks
    // for a, and the chain fails here.
    if (g_resolving.Holds(db.entries[index]))
        return false;
    if (!ResolveInheritance(index, depth))
        return false;
    *value = db.entries[index]->value ? db.entries[index]->value : u"";
    return true;
}

Bool ResolveEntry(Int index, Int32 depth)
{
    ConfigurationDatabase& db = GetConfigurationDatabase();
    ConfigurationEntry* entry = db.entries[index];
    // Each pass replaces the first placeholder and then scans the value from its start again,
    // because inserted text may bring placeholders of its own. The limit stops values that keep
    // producing new ones.
    for (Int substitutions = 0;; ++substitutions)
    {
        if (substitutions > CONFIGURATION_MAX_SUBSTITUTIONS)
            return false;
        const Utf16Char* value = entry->value;
        const Int length = UnitLength(value);
        // Tested on every pass, so text that grows by substitution is caught as well as a value
        // that was too long from the beginning.
        if (length > CONFIGURATION_MAX_VALUE_LENGTH)
            return false;
        if (length < 2)
            return true;
        Int open = 0;
        while (open + 1 < length && !(value[open] == u'%' && value[open + 1] == u'{'))
            ++open;
        if (open + 1 >= length)
            return true;
        Int close = open + 2;
        while (close < length && value[close] != u'}')
            ++close;
        // An opening "%{" without a closing brace is ordinary text, and the entry counts as
        // resolved.
        if (close >= length)
            return true;
        // Covers both ends: in "a%{b}c" open is 1 and close is 4, which gives 4 units. The name
        // alone is 3 units shorter.
        const Int placeholderLength = close + 1 - open;
        Bool changed = false;
        if (IsInherit(value + open, placeholderLength))
        {
            // Equal keys lie next to each other in the sorted array, so the value to inherit is in
            // the following entry. The terminator is compared too, so a key that merely begins
            // with this one does not match.
            const Int next = index + 1;
            if (next < db.count && std::char_traits<Utf16Char>::compare(db.entries[next]->key, entry->key,
                                                                        UnitLength(entry->key) + 1) == 0)
            {
                const Utf16Char* inherited = nullptr;
                if (!ResolveReferenced(next, depth, &inherited))
                    return false;
                changed = ReplaceEntryValueRange(entry, open, placeholderLength, inherited, -1);
            }
            else
            {
                // With nothing to inherit, the placeholder goes together with one separator, so
                // that no empty list item is left. "a;%{inherit}" becomes "a", and "%{inherit} ;b"
                // becomes "b".
                Int start = open;
                Int end = close + 1;
                if (end == length && start > 0 && value[start - 1] == u';')
                    --start;
                else
                {
                    while (end < length && (value[end] == u' ' || value[end] == u'\t'))
                        ++end;
                    if (end < length && value[end] == u';')
                        ++end;
                }
                changed = ReplaceEntryValueRange(entry, start, end - start, u"", 0);
            }
        }
        else
        {
            const Int named = FindConfigurationEntryIndex(value + open + 2, placeholderLength - 3);
            if (named < 0)
            {
                // An unknown name is not a failure: the placeholder stays in the text and the
                // state makes the bool and number queries refuse the entry. An entry that names
                // this one takes the placeholder in and becomes INVALID in its turn.
                entry->state = Int32(CONFIGURATION_STATE::INVALID);
                return true;
            }
            const Utf16Char* text = nullptr;
            if (!ResolveReferenced(named, depth, &text))
                return false;
            // The named entry's resolution may have moved nothing: the array is sorted and stays so.
            entry = db.entries[index];
            changed = ReplaceEntryValueRange(entry, open, placeholderLength, text, -1);
        }
        // Besides failed memory this catches a replacement equal to the placeholder itself, which
        // would otherwise be found again on the next pass.
        if (!changed)
            return false;
    }
}

} // namespace

// Replaces length units at start with text; a negative textLength means up to the terminator.
// False means a bad range, no memory or no change, and the entry is then untouched.
Bool ReplaceEntryValueRange(ConfigurationEntry* entry, Int start, Int length, const Utf16Char* text, Int textLength)
{
    if (!entry || start < 0 || length < 0)
        return false;
    const Int oldLength = UnitLength(entry->value);
    if (start + length > oldLength)
        return false;
    if (textLength < 0)
        textLength = UnitLength(text);
    // Replacing the 4 units of "%{a}" in "x%{a}y" with "bcd" gives 6 - 4 + 3 = 5 units, "xbcdy".
    const Int newLength = oldLength - length + textLength;
    if (newLength == oldLength && std::char_traits<Utf16Char>::compare(entry->value + start, text, length) == 0)
        return false;
    auto* value = static_cast<Utf16Char*>(ConfigurationAlloc(static_cast<size_t>(newLength + 1) * sizeof(Utf16Char)));
    if (!value)
        return false;
    // The length tests keep memcpy away from a null value or text, which it does not allow even
    // for zero bytes.
    if (start)
        std::memcpy(value, entry->value, static_cast<size_t>(start) * sizeof(Utf16Char));
    if (textLength)
        std::memcpy(value + start, text, static_cast<size_t>(textLength) * sizeof(Utf16Char));
    const Int tail = oldLength - start - length;
    if (tail)
        std::memcpy(value + start + textLength, entry->value + start + length,
                    static_cast<size_t>(tail) * sizeof(Utf16Char));
    value[newLength] = 0;
    // Freed after the copies, since the kept head and tail, and possibly text, are read from the
    // old block.
    ConfigurationFree(entry->value);
    entry->value = value;
    return true;
}

// False means that memory ran out. A folder that cannot be found for another reason stays empty,
// and its marker is later replaced by nothing.
Bool GetConfigurationPathFolders(ConfigurationPathFolders& folders)
{
    Int i = 0;
    for (const PathDefault& path : PATH_DEFAULTS)
    {
        BaseArray<Utf16Char>& units = folders.paths[i++];
        units.Flush();
        Result<Url> url = GetConfigurationApplicationHooks().getUrl(path.folder);
        if (!url)
        {
            if (IsOutOfMemory(url.GetError()))
                return false;
            continue;
        }
        Result<String> systemPath = url.GetValue().GetSystemPath();
        // Folds both steps into one result, so a missing path and a failed conversion take the
        // same way to the early form.
        Result<void> encoded =
            systemPath ? systemPath.GetValue().GetSystemEncoding(units) : Result<void>(systemPath.GetError());
        if (encoded)
            continue;
        if (IsOutOfMemory(encoded.GetError()))
            return false;
        // Before the "file" handler is registered the kernel's early form gives the path.
        units.Flush();
        BaseArray<Char> bytes;
        Result<void> early = EarlySystemPath(url.GetValue(), bytes);
        if (!early)
        {
            if (IsOutOfMemory(early.GetError()))
                return false;
            continue;
        }
        Int length = 0;
        // Indexing needs an element, so an empty array is passed on as an empty text.
        Utf16Char* text = ConfigurationUtf8ToUtf16(bytes.GetCount() ? &bytes[0] : "", &length);
        Bool stored = text != nullptr;
        for (Int i = 0; stored && i < length; ++i)
            stored = units.Append(text[i]) != nullptr;
        ConfigurationFree(text);
        if (!stored)
            return false;
    }
    return true;
}

// Runs over the values of all entries, not just the four defaults, so a marker written in another
// setting is replaced as well.
Bool ReplacePathMarkers(const ConfigurationPathFolders& folders)
{
    ConfigurationDatabase& db = GetConfigurationDatabase();
    for (Int e = 0; e < db.count; ++e)
    {
        ConfigurationEntry* entry = db.entries[e];
        Int m = 0;
        for (const PathDefault& path : PATH_DEFAULTS)
        {
            const BaseArray<Utf16Char>& folder = folders.paths[m++];
            const Int markerLength = Int(std::strlen(path.marker));
            // The search goes on behind each replacement, so a folder path that holds a marker ends the loop.
            for (Int from = 0;;)
            {
                const Utf16Char* value = entry->value;
                const Int length = UnitLength(value);
                Int at = -1;
                for (Int i = from; at < 0 && i + markerLength <= length; ++i)
                {
                    Int k = 0;
                    // The cast to UChar keeps a marker byte above 0x7F from being sign-extended
                    // before it is compared with a UTF-16 unit.
                    while (k < markerLength && value[i + k] == Utf16Char(UChar(path.marker[k])))
                        ++k;
                    if (k == markerLength)
                        at = i;
                }
                if (at < 0)
                    break;
                if (!ReplaceEntryValueRange(entry, at, markerLength, folder.GetCount() ? &folder[0] : u"",
                                            folder.GetCount()))
                    return false;
                // With "/tmp" for the 16-unit temp marker at position 0, the search continues at
                // 4, behind the inserted path.
                from = at + folder.GetCount();
            }
        }
    }
    return true;
}

// An index outside the array has nothing to resolve and answers true; reaching the depth limit is
// a failure.
Bool ResolveInheritance(Int index, Int32 depth)
{
    if (depth >= CONFIGURATION_MAX_DEPTH)
        return false;
    ConfigurationDatabase& db = GetConfigurationDatabase();
    if (index < 0 || index >= db.count)
        return true;
    ConfigurationEntry* entry = db.entries[index];
    // A depth above 0 means another entry asked for this one. The mark is set before the resolved
    // test so that finished entries get it too.
    if (depth > 0)
        entry->inherited = true;
    if (entry->resolved)
        return true;
    // Set before the work starts, so the entry has to be on g_resolving for as long as the flag
    // does not yet mean a finished value.
    entry->resolved = true;
    g_resolving.entries[g_resolving.count++] = entry;
    const Bool ok = ResolveEntry(index, depth + 1);
    --g_resolving.count;
    // A failed entry keeps its placeholder: counted as resolved, an entry naming it would take that placeholder
    // in again and again until the substitution limit. Asked again, it fails again, and so does who names it.
    if (!ok)
        db.entries[index]->resolved = false;
    return ok;
}

} // namespace zelvo
