// The configuration database: entries on the C heap, the order and lookup, and the sources read at start
// (the early command-line scan, the two configuration files, the environment and the command line).
#include "application/configdatabase.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "implementation/utf8blocks_p.h"
#include "sys_posix/zelvo/posix_application.h"
#include "zelvo/configinit.h"
#include "zelvo/crc32c.h"
#include "zelvo/output.h"
#include "zelvo/system.h"

// Builds the process configuration as an array of key and value entries and answers lookups in it.
// Start-up runs an early command-line scan, then reads the configuration files, the environment
// and the full command line, each adding entries rather than replacing old ones. A rising sequence
// number records the order of adding, and the sort puts the newest entry of a key first, so the
// source read last wins. Lookups sort on demand and then search by key hash. The entries, the
// early-scan results and the hooks are shared globals; initialization holds the database lock,
// while the helpers take no lock themselves.
extern char** environ;

ZELVO_CONFIG_BOOL(g_outputConfiguration, false, ::zelvo::Int32(::zelvo::CONFIGURATION_CATEGORY::DEV),
                  "show a complete list of the current configuration originating from configuration file, "
                  "environment and command line");
ZELVO_CONFIG_BOOL(g_outputUnknownConfiguration, true, ::zelvo::Int32(::zelvo::CONFIGURATION_CATEGORY::DEV),
                  "show a complete list of unknown configurations");
// The files are read before the full command line, so the text of this switch is looked for by the
// early scan and not through this variable.
ZELVO_CONFIG_BOOL(g_disableConfigFile, false, ::zelvo::Int32(::zelvo::CONFIGURATION_CATEGORY::DEV),
                  "disable any configuration file (can only be set by command line)");
ZELVO_CONFIG_BOOL(g_disableEnvironment, false, ::zelvo::Int32(::zelvo::CONFIGURATION_CATEGORY::DEV),
                  "disable any environment variables (can only be set by command line or configuration file)");
ZELVO_CONFIG_BOOL(g_disableCommandLine, false, ::zelvo::Int32(::zelvo::CONFIGURATION_CATEGORY::DEV),
                  "disable any command line parameters (can only be set by environment or configuration file)");
// The default is a marker and not a usable path. InitConfigurationDatabase leaves string variables
// unregistered for that reason.
ZELVO_CONFIG_STRING(g_tempPath, "%{g_tempPath}", ::zelvo::Int32(::zelvo::CONFIGURATION_CATEGORY::HELP),
                    "override the default temporary path");
ZELVO_CONFIG_STRING(g_prefsPath, "%{g_prefsPath}", ::zelvo::Int32(::zelvo::CONFIGURATION_CATEGORY::HELP),
                    "override the default preference path");

namespace zelvo
{

namespace
{

// Constant initialization makes the database usable before any dynamic initializer of another
// source file has run.
constinit ConfigurationDatabase g_database;
constinit Spinlock g_databaseLock;

// What has to be known before the entries exist. Freeing the database resets it to these defaults.
struct EarlyScanResults
{
    Bool helpFlag = false;
    Int32 helpCategory = 0;
    // Points into the caller's argument array and is not owned, so that array must outlive its
    // use.
    const Utf16Char* startupPathOverride = nullptr;
    Bool reportUnasked = false;
    Bool reportProblems = false;
};
constinit EarlyScanResults g_early;

const Char* DefaultApplicationId()
{
    return "net.zelvo.application.tollivant";
}
void DefaultSetApplicationType(const Char* type)
{
    System::SetApplicationType(type);
}
// Without an application layer only the kernel's own folders can be had.
Result<Url> DefaultGetUrl(APPLICATION_URLTYPE kind)
{
    return GetKernelFolderUrl(kind);
}
void DefaultSetConfiguredFolders(const Url&, const Url&) {}

// None of these pointers is ever null: the table starts complete and
// SetConfigurationApplicationHooks fills gaps with the defaults, so callers invoke the hooks
// without a check.
constinit ConfigurationApplicationHooks g_sourceApplicationHooks{&DefaultApplicationId, &DefaultSetApplicationType,
                                                                 &DefaultGetUrl, &DefaultSetConfiguredFolders};
// Null stands for the environment of the process itself.
constinit const Char* const* g_environmentBlock = nullptr;

// One function serves as allocate, resize and free: a null block allocates, size 0 frees and
// returns null. Any replacement heap function has to follow the same contract.
void* CHeap(void* block, std::size_t size)
{
    if (size == 0)
    {
        std::free(block);
        return nullptr;
    }
    return std::realloc(block, size);
}
constinit std::atomic<ConfigurationHeapFunction> g_heap{&CHeap};

// Changes A to Z only and does not depend on the locale, so stored keys and looked-up keys fold
// alike on every system.
constexpr Utf16Char LowerAscii(Utf16Char c)
{
    return c >= u'A' && c <= u'Z' ? Utf16Char(c + (u'a' - u'A')) : c;
}

Int Utf16Length(const Utf16Char* text)
{
    Int n = 0;
    while (text[n])
        ++n;
    return n;
}

// Negative, zero or positive as a sorts before, with or after b: the key as far as both reach, a prefix first.
int CompareKeys(const Utf16Char* a, const Utf16Char* b)
{
    for (;; ++a, ++b)
    {
        // The terminator takes part in the comparison: for "ab" against "abc" the third step
        // compares 0 with 'c' and gives -1, which puts the prefix first.
        if (*a != *b)
            return *a < *b ? -1 : 1;
        if (!*a)
            return 0;
    }
}

// Sorts by hash, then key, then newest first. The array is therefore not alphabetical, but equal
// keys stay adjacent. The key comparison keeps different keys with the same hash apart, which the
// binary search relies on.
Bool EntryBefore(const ConfigurationEntry* a, const ConfigurationEntry* b)
{
    if (a->keyHash != b->keyHash)
        return a->keyHash < b->keyHash;
    const int order = CompareKeys(a->key, b->key);
    if (order)
        return order < 0;
    // A higher sequence sorts first, so a command-line entry with sequence 9 precedes a file entry
    // of the same key with sequence 2.
    return a->sequence > b->sequence;
}

// Appends an entry with a lower-cased copy of the key and no value. A negative length means the
// key ends at its terminator. Duplicates are not looked for, since the sequence decides between
// them later. Null comes back for a null or empty key and when memory runs out; the database owns
// the entry returned.
template <typename UNIT> ConfigurationEntry* AddEntry(const UNIT* key, Int length)
{
    if (!key)
        return nullptr;
    if (length < 0)
    {
        length = 0;
        while (key[length])
            ++length;
    }
    if (length == 0)
        return nullptr;
    ConfigurationDatabase& db = g_database;
    if (db.count >= db.capacity || !db.entries)
    {
        // A capacity set before the first allocation is used as the initial size, with at least 1;
        // after that the array doubles, for example 4, 8, 16.
        const Int capacity = db.entries ? db.capacity * 2 : std::max<Int>(db.capacity, 1);
        void* grown = ConfigurationRealloc(db.entries, static_cast<size_t>(capacity) * sizeof(ConfigurationEntry*));
        // The old array and its capacity are still in place here, so a failed growth loses no
        // entries.
        if (!grown)
            return nullptr;
        db.entries = static_cast<ConfigurationEntry**>(grown);
        db.capacity = capacity;
    }
    // Cleared memory matters: the value starts as null, which SetValue and FreeEntry hand to
    // ConfigurationFree.
    auto* entry = static_cast<ConfigurationEntry*>(ConfigurationAllocClear(1, sizeof(ConfigurationEntry)));
    if (!entry)
        return nullptr;
    entry->key = static_cast<Utf16Char*>(ConfigurationAlloc(static_cast<size_t>(length + 1) * sizeof(Utf16Char)));
    if (!entry->key)
    {
        ConfigurationFree(entry);
        return nullptr;
    }
    for (Int i = 0; i < length; ++i)
    {
        // Going through the unsigned type keeps a byte such as 0xE4 at 0x00E4; a signed char would
        // be extended to 0xFFE4.
        const Utf16Char unit = Utf16Char(std::make_unsigned_t<UNIT>(key[i]));
        entry->key[i] = LowerAscii(unit);
    }
    entry->key[length] = 0;
    // The hash is taken over the lower-cased key, and FindConfigurationEntryIndex does the same
    // with its probe. Both have to change together or lookups miss.
    entry->keyHash = Crc32cUtf16(entry->key, length);
    entry->sequence = db.nextSequence++;
    // The entry is published only after each allocation has succeeded, so the array never holds
    // one without a key.
    db.entries[db.count++] = entry;
    db.sorted = false;
    return entry;
}

// Replaces the value with a terminated copy. A null or empty value is stored as a null pointer and
// counts as success; false means a null entry or no memory.
template <typename UNIT> Bool SetValue(ConfigurationEntry* entry, const UNIT* value, Int length)
{
    if (!entry)
        return false;
    if (value && length < 0)
    {
        length = 0;
        while (value[length])
            ++length;
    }
    if (!value || length <= 0)
    {
        ConfigurationFree(entry->value);
        entry->value = nullptr;
        return true;
    }
    auto* copy = static_cast<Utf16Char*>(ConfigurationAlloc(static_cast<size_t>(length + 1) * sizeof(Utf16Char)));
    if (!copy)
        return false;
    for (Int i = 0; i < length; ++i)
        copy[i] = Utf16Char(std::make_unsigned_t<UNIT>(value[i]));
    copy[length] = 0;
    // The old value is freed only after the copy is complete, so a failed allocation leaves it
    // intact and the new text may even lie inside the old one.
    ConfigurationFree(entry->value);
    entry->value = copy;
    return true;
}

void FreeEntry(ConfigurationEntry* entry)
{
    ConfigurationFree(entry->key);
    ConfigurationFree(entry->value);
    ConfigurationFree(entry);
}

// Removes the entry added last (a failed source gives its half-made entry back).
void DropLastEntry()
{
    // Valid only directly after an add, before a sort moves entries, because it takes the last
    // array position for the newest entry.
    ConfigurationDatabase& db = g_database;
    if (db.count > 0)
        FreeEntry(db.entries[--db.count]);
}

void Critical(const Char* text, Int line)
{
    OutputText(OUTPUT::CRITICAL | OUTPUT::HEADER, text, line, __FILE__);
}

// Text comparison of a lower-cased copy against an ASCII word.
Bool Equals(const Utf16Char* text, Int length, const Char* word)
{
    // The length is compared first, so the text needs no terminator and a mere prefix does not
    // match. The word must be given in lower case.
    const Int n = static_cast<Int>(std::strlen(word));
    if (n != length)
        return false;
    for (Int i = 0; i < n; ++i)
        if (text[i] != Utf16Char(UChar(word[i])))
            return false;
    return true;
}
Bool StartsWith(const Utf16Char* text, Int length, const Char* word)
{
    const Int n = static_cast<Int>(std::strlen(word));
    if (n > length)
        return false;
    for (Int i = 0; i < n; ++i)
        if (text[i] != Utf16Char(UChar(word[i])))
            return false;
    return true;
}

// The application type named by a "g_dna" value (at most 31 characters), unless it is "kesp".
void PassApplicationType(const Utf16Char* value, Bool passEmpty)
{
    Char type[32];
    // The conversion cuts the text to the buffer and always terminates it; a null value gives the
    // empty string, which goes to the hook only with passEmpty.
    ConfigurationValueToLowerText(value, type, sizeof(type));
    if ((!type[0] && !passEmpty) || std::strcmp(type, "kesp") == 0)
        return;
    g_sourceApplicationHooks.setApplicationType(type);
}

// Adds the built-in run-loop entry once. Further calls succeed without adding, so two absent files
// or disabled files leave a single fallback.
Bool AddRunLoopFallback()
{
    ConfigurationDatabase& db = g_database;
    if (db.fallbackAdded)
        return true;
    ConfigurationEntry* entry = AddConfigurationEntry(CONFIGURATION_RUNLOOP_KEY, -1);
    if (!entry)
        return false;
    if (!SetConfigurationEntryValue(entry, CONFIGURATION_RUNLOOP_FALLBACK, -1))
    {
        DropLastEntry();
        return false;
    }
    // Below every other entry of the key, and outside the running count.
    --db.nextSequence;
    // Real entries count up from the database's running number, and the higher sequence sorts
    // first, so -1 makes an explicit setting of this key win whenever it is read. Two entries with
    // -1 would have no defined order, which fallbackAdded prevents.
    entry->sequence = -1;
    entry->origin = Int32(CONFIGURATION_ORIGIN::FILE);
    db.fallbackAdded = true;
    return true;
}

} // namespace

// Writes terminated UTF-8 of at most capacity bytes including the final 0; longer text is cut. A
// surrogate without its partner becomes U+FFFD.
void ConfigurationUtf16ToUtf8(const Utf16Char* text, Char* out, Int capacity)
{
    if (capacity <= 0)
        return;
    Int n = 0;
    for (Int i = 0; text[i]; ++i)
    {
        UInt32 c = text[i];
        // Reading text[i + 1] stays inside the string because the current unit is not the
        // terminator. For D83D DE00 the sum is 0x10000 + 0xF400 + 0x200 = 0x1F600, and the
        // increment consumes the second unit.
        if (c >= 0xD800 && c <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
            c = 0x10000 + ((c - 0xD800) << 10) + (UInt32(text[++i]) - 0xDC00);
        else if (c >= 0xD800 && c <= 0xDFFF)
            c = 0xFFFD;
        Char sequence[4];
        const Int length = EncodeUtf8(c, sequence);
        // The cut falls before a character that has no room left for all of its bytes: a part of one would be
        // no UTF-8 at all.
        if (n + length >= capacity)
            break;
        for (Int b = 0; b < length; ++b)
            out[n++] = sequence[b];
    }
    out[n] = 0;
}

// Decodes terminated UTF-8 into a new block that the caller releases with ConfigurationFree;
// length receives the units without the terminator. Malformed input never fails the call but turns
// into U+FFFD, so null means no memory.
Utf16Char* ConfigurationUtf8ToUtf16(const Char* text, Int* length)
{
    const auto* bytes = reinterpret_cast<const UChar*>(text);
    const Int size = static_cast<Int>(std::strlen(text));
    // Each input byte yields at most one unit, and a four-byte character only two, so this size
    // cannot be exceeded.
    auto* out = static_cast<Utf16Char*>(ConfigurationAlloc(static_cast<size_t>(size * 2 + 1) * sizeof(Utf16Char)));
    if (!out)
        return nullptr;
    Int n = 0;
    Int i = 0;
    while (i < size)
    {
        const UChar lead = bytes[i];
        Int need = 0;
        UInt32 c = 0;
        // The allowed range of the next continuation byte. Some lead bytes narrow it for the
        // second byte: E0 and F0 to refuse overlong forms, ED to refuse surrogates, F4 to stay at
        // or below U+10FFFF.
        UChar low = 0x80;
        UChar high = 0xBF;
        if (lead < 0x80)
        {
            out[n++] = lead;
            ++i;
            continue;
        }
        if (lead >= 0xC2 && lead <= 0xDF)
            need = 1, c = lead & 0x1F;
        else if (lead >= 0xE0 && lead <= 0xEF)
        {
            need = 2, c = lead & 0x0F;
            if (lead == 0xE0)
                low = 0xA0;
            if (lead == 0xED)
                high = 0x9F;
        }
        else if (lead >= 0xF0 && lead <= 0xF4)
        {
            need = 3, c = lead & 0x07;
            if (lead == 0xF0)
                low = 0x90;
            if (lead == 0xF4)
                high = 0x8F;
        }
        ++i;
        Int got = 0;
        while (got < need && i < size)
        {
            const UChar b = bytes[i];
            // The unfitting byte is not consumed and is read again as a new lead. The bytes E2 41
            // thus give U+FFFD followed by 'A', and no valid character is swallowed.
            if (b < low || b > high)
                break;
            c = c << 6 | (b & 0x3F);
            // Only the second byte has a narrowed range; later ones take the full 80 to BF.
            low = 0x80;
            high = 0xBF;
            ++i;
            ++got;
        }
        if (need == 0 || got < need)
            out[n++] = 0xFFFD;
        else if (c >= 0x10000)
        {
            // For U+1F600 the remainder is 0xF600: its upper bits 0x3D give D83D and its lower ten
            // bits 0x200 give DE00.
            out[n++] = Utf16Char(0xD800 + ((c - 0x10000) >> 10));
            out[n++] = Utf16Char(0xDC00 + ((c - 0x10000) & 0x3FF));
        }
        else
            out[n++] = Utf16Char(c);
    }
    out[n] = 0;
    *length = n;
    return out;
}

namespace
{

// The value of a "name=value" text after its "=": one pair of enclosing double quotes removed.
template <typename UNIT> void StripQuotes(const UNIT*& value, Int& length)
{
    // The minimum of 2 keeps a lone quote from matching as both the opening and the closing one.
    if (length >= 2 && value[0] == UNIT('"') && value[length - 1] == UNIT('"'))
    {
        ++value;
        length -= 2;
    }
}

Bool IsBlank(UChar c)
{
    return c == ' ' || c == '\t';
}

// One collected line of a configuration file (bytes, up to the first 0).
Bool ParseLine(const UChar* line, Int length, Int32 origin)
{
    const void* zero = std::memchr(line, 0, static_cast<size_t>(length));
    if (zero)
        length = static_cast<const UChar*>(zero) - line;
    // An empty line or one without a key is skipped as success. The check also keeps the key
    // length above 0, since AddEntry returns null for an empty key and that would look like lack
    // of memory.
    if (length == 0 || line[0] == '=')
        return true;
    Int k = 0;
    // ParseFile has dropped leading blanks, so the key starts at position 0 and ends at a blank or
    // "=".
    while (k < length && !IsBlank(line[k]) && line[k] != '=')
        ++k;
    ConfigurationEntry* entry = AddConfigurationEntry(reinterpret_cast<const Char*>(line), k);
    if (!entry)
        return false;
    entry->origin = origin;
    Int p = k;
    while (p < length && IsBlank(line[p]))
        ++p;
    // A key without "=" is kept as an entry with a null value.
    if (p >= length || line[p] != '=')
        return true;
    ++p;
    while (p < length && IsBlank(line[p]))
        ++p;
    Int start = p;
    Int end = p;
    // A quoted value runs to the next quote, or to the end of the line if there is none, and may
    // hold blanks; an unquoted one ends at the first blank. So "k = a b" stores "a", while k = "a
    // b" stores both words.
    if (p < length && line[p] == '"')
    {
        start = end = p + 1;
        while (end < length && line[end] != '"')
            ++end;
    }
    else
    {
        while (end < length && !IsBlank(line[end]))
            ++end;
    }
    return SetConfigurationEntryValue(entry, reinterpret_cast<const Char*>(line + start), end - start);
}

} // namespace

// Installs a heap function and returns the previous one; null restores the C heap. Blocks already
// allocated go to the new function when freed or resized, so it must be able to handle them.
ConfigurationHeapFunction SetConfigurationHeapFunction(ConfigurationHeapFunction function)
{
    return g_heap.exchange(function ? function : &CHeap);
}

void* ConfigurationAlloc(std::size_t size)
{
    // Size 0 is raised to 1, because the heap function takes 0 as a request to free.
    return g_heap.load(std::memory_order_relaxed)(nullptr, size ? size : 1);
}

void* ConfigurationAllocClear(std::size_t count, std::size_t size)
{
    // Dividing instead of multiplying detects an overflow of count * size before it can yield a
    // block that is too small.
    if (size && count > SIZE_MAX / size)
        return nullptr;
    const std::size_t bytes = count * size;
    void* block = ConfigurationAlloc(bytes);
    if (block)
        std::memset(block, 0, bytes);
    return block;
}

void* ConfigurationRealloc(void* block, std::size_t size)
{
    return g_heap.load(std::memory_order_relaxed)(block, size ? size : 1);
}

void ConfigurationFree(void* block)
{
    if (block)
        static_cast<void>(g_heap.load(std::memory_order_relaxed)(block, 0));
}

ConfigurationDatabase& GetConfigurationDatabase()
{
    return g_database;
}

Spinlock& GetConfigurationLock()
{
    return g_databaseLock;
}

Bool GetConfigurationHelpFlag()
{
    return g_early.helpFlag;
}

Int32 GetConfigurationHelpCategory()
{
    return g_early.helpCategory;
}

const Utf16Char* GetConfigurationStartupPathOverride()
{
    return g_early.startupPathOverride;
}

Bool GetConfigurationReportUnasked()
{
    return g_early.reportUnasked;
}

Bool GetConfigurationReportProblems()
{
    return g_early.reportProblems;
}

ConfigurationApplicationHooks SetConfigurationApplicationHooks(const ConfigurationApplicationHooks& hooks)
{
    // The copy of the old table lets a caller put it back later by passing it in again.
    const ConfigurationApplicationHooks previous = g_sourceApplicationHooks;
    g_sourceApplicationHooks.getApplicationId = hooks.getApplicationId ? hooks.getApplicationId : &DefaultApplicationId;
    g_sourceApplicationHooks.setApplicationType =
        hooks.setApplicationType ? hooks.setApplicationType : &DefaultSetApplicationType;
    g_sourceApplicationHooks.getUrl = hooks.getUrl ? hooks.getUrl : &DefaultGetUrl;
    g_sourceApplicationHooks.setConfiguredFolders =
        hooks.setConfiguredFolders ? hooks.setConfiguredFolders : &DefaultSetConfiguredFolders;
    return previous;
}

const ConfigurationApplicationHooks& GetConfigurationApplicationHooks()
{
    return g_sourceApplicationHooks;
}

const Char* const* SetConfigurationEnvironmentBlock(const Char* const* block)
{
    const Char* const* previous = g_environmentBlock;
    g_environmentBlock = block;
    return previous;
}

ConfigurationEntry* AddConfigurationEntry(const Char* key, Int length)
{
    return AddEntry(key, length);
}

ConfigurationEntry* AddConfigurationEntry(const Utf16Char* key, Int length)
{
    return AddEntry(key, length);
}

Bool SetConfigurationEntryValue(ConfigurationEntry* entry, const Utf16Char* value, Int length)
{
    return SetValue(entry, value, length);
}

Bool SetConfigurationEntryValue(ConfigurationEntry* entry, const Char* value, Int length)
{
    return SetValue(entry, value, length);
}

// Sorting moves the pointers and not the entries: indexes taken earlier become invalid, while
// entry pointers stay good.
void SortConfigurationEntries()
{
    ConfigurationDatabase& db = g_database;
    if (db.sorted)
        return;
    if (db.count > 1)
        std::sort(db.entries, db.entries + db.count, &EntryBefore);
    db.sorted = true;
}

// Returns the index of the newest entry with this key, ignoring ASCII case, or -1. It may sort the
// array first. The index holds until the next sort.
Int FindConfigurationEntryIndex(const Utf16Char* key, Int length)
{
    if (!key || length <= 0)
        return -1;
    SortConfigurationEntries();
    ConfigurationDatabase& db = g_database;
    Utf16Char local[256];
    // Keys of up to 255 units fit the local buffer with their terminator; longer ones use the heap
    // and are released below.
    Utf16Char* units =
        length < 256 ? local : static_cast<Utf16Char*>(ConfigurationAlloc(static_cast<size_t>(length + 1) * 2));
    if (!units)
        return -1;
    for (Int i = 0; i < length; ++i)
        units[i] = LowerAscii(key[i]);
    units[length] = 0;
    ConfigurationEntry probe{};
    probe.key = units;
    probe.keyHash = Crc32cUtf16(units, length);
    // The largest sequence sorts before each stored entry of the same key, so the lower bound
    // lands on the first of them, which is the newest.
    probe.sequence = INT64_MAX;
    ConfigurationEntry** end = db.entries + db.count;
    ConfigurationEntry** found = std::lower_bound(db.entries, end, &probe, &EntryBefore);
    Int result = -1;
    // The lower bound may also be the next larger key or the end, so both hash and key are
    // confirmed.
    if (found != end && (*found)->keyHash == probe.keyHash && CompareKeys((*found)->key, units) == 0)
        result = found - db.entries;
    if (units != local)
        ConfigurationFree(units);
    return result;
}

// Widens the bytes of the key one by one and lets the index search do the lower-casing. Null means
// the key is absent, null or empty, or there was no memory.
ConfigurationEntry* FindConfigurationEntry(const Char* key)
{
    if (!key || !*key)
        return nullptr;
    const Int length = static_cast<Int>(std::strlen(key));
    Utf16Char local[256];
    Utf16Char* units =
        length < 256 ? local : static_cast<Utf16Char*>(ConfigurationAlloc(static_cast<size_t>(length + 1) * 2));
    if (!units)
        return nullptr;
    for (Int i = 0; i < length; ++i)
        units[i] = Utf16Char(UChar(key[i]));
    units[length] = 0;
    const Int index = FindConfigurationEntryIndex(units, length);
    if (units != local)
        ConfigurationFree(units);
    return index >= 0 ? g_database.entries[index] : nullptr;
}

// Writes a terminated, lower-cased single-byte text and returns its length. Units above 0xFF
// become '_', and longer text is cut. The capacity must be at least 1, as the terminator is
// written in any case.
Int ConfigurationValueToLowerText(const Utf16Char* value, Char* buffer, Int capacity)
{
    Int n = 0;
    if (value)
        for (; value[n] && n + 1 < capacity; ++n)
            buffer[n] = value[n] > 0xFF ? '_' : Char(LowerAscii(value[n]));
    buffer[n] = 0;
    return n;
}

Bool IsConfigurationSwitchSet(const Char* key)
{
    if (!key)
        return false;
    ConfigurationDatabase& db = g_database;
    const Int length = static_cast<Int>(std::strlen(key));
    // Walks all entries without sorting, so the order does not matter: one entry of the key with
    // "true" or "1" is enough, and a later "false" does not undo it.
    for (Int i = 0; i < db.count; ++i)
    {
        const ConfigurationEntry* entry = db.entries[i];
        Int k = 0;
        while (k < length && entry->key[k] && entry->key[k] == LowerAscii(Utf16Char(UChar(key[k]))))
            ++k;
        // Both texts must end here; otherwise the key would match a stored key that merely begins
        // with it.
        if (k != length || entry->key[k])
            continue;
        Char text[32];
        ConfigurationValueToLowerText(entry->value, text, sizeof(text));
        if (std::strcmp(text, "true") == 0 || std::strcmp(text, "1") == 0)
            return true;
    }
    return false;
}

// Picks out the few arguments that must act before any file is read. It adds no entries;
// ScanCommandLine reads the same arguments again later. The two flags are only ever set to true,
// so the caller initializes them.
void ScanCommandLineEarly(Int32 argc, const Utf16Char* const* argv, Bool* configFilesDisabled,
                          Bool* environmentDisabled)
{
    Utf16Char copy[CONFIGURATION_EARLY_SCAN_LENGTH + 1];
    for (Int32 a = 1; a < argc; ++a)
    {
        const Utf16Char* argument = argv[a];
        if (!argument)
            continue;
        Int length = 0;
        while (length < CONFIGURATION_EARLY_SCAN_LENGTH && argument[length])
        {
            // Matching works on a lower-cased copy cut at the scan length, while values are taken
            // from the original argument. A long path therefore keeps its full length and its
            // case.
            copy[length] = LowerAscii(argument[length]);
            ++length;
        }
        copy[length] = 0;
        const Bool dash = length > 0 && copy[0] == u'-';
        const Utf16Char* rest = copy + (dash ? 1 : 0);
        const Int restLength = length - (dash ? 1 : 0);
        if (!dash)
        {
            static constexpr struct
            {
                const Char* word;
                Int32 category;
            } HELP_WORDS[] = {{"help=dev", 1},  {"help=module", 2}, {"help=extension", 3},
                              {"help=impl", 4}, {"help=all", -1},   {"help", 0}};
            for (const auto& help : HELP_WORDS)
                if (Equals(rest, restLength, help.word))
                {
                    // The first help word ends the scan, so arguments after it have no early
                    // effect.
                    g_early.helpFlag = true;
                    g_early.helpCategory = help.category;
                    return;
                }
        }
        // The 14 is the length of "g_startuppath=" and the 6 further down that of "g_dna="; the
        // dash, when present, adds one. A changed word needs its number changed too.
        if (StartsWith(rest, restLength, "g_startuppath="))
            g_early.startupPathOverride = argument + (dash ? 1 : 0) + 14;
        else if (Equals(rest, restLength, "g_disableconfigfile=true"))
            *configFilesDisabled = true;
        else if (Equals(rest, restLength, "g_disableenvironment=true"))
            *environmentDisabled = true;
        else if (StartsWith(rest, restLength, "g_dna="))
            PassApplicationType(argument + (dash ? 1 : 0) + 6, false);
    }
}

// The last part of the id, with its dot, goes into the name: an id ending in ".abc" gives
// "config.abc.txt", and one without a dot gives "config.txt".
void GetApplicationConfigurationFileName(const Char* applicationId, Char* buffer, Int capacity)
{
    const Char* dot = applicationId ? std::strrchr(applicationId, '.') : nullptr;
    if (!dot)
    {
        sprintf_safe(buffer, capacity, "config.txt");
        return;
    }
    if (std::strcmp(applicationId, "net.zelvo.application.python") == 0)
        dot = ".pv3py";
    sprintf_safe(buffer, capacity, "config%s.txt", dot);
}

namespace
{

// How reading a configuration file ended.
enum class FILE_READ
{
    OK,
    UNREADABLE,    // missing, a folder, or a read that failed
    OUT_OF_MEMORY, // what was read could not be stored
};

// Loads the whole stream and passes it on line by line, with comments and leading blanks removed.
// The stream must be seekable and stays open for the caller. Entries stored before a failure
// remain in the database.
FILE_READ ParseFile(std::FILE* file, Int32 origin)
{
    if (!file)
        return FILE_READ::UNREADABLE;
    // A folder opens on Linux but has no bytes to read (a stream in memory has no descriptor).
    struct stat status;
    const int descriptor = fileno(file);
    if (descriptor >= 0 && (fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode)))
        return FILE_READ::UNREADABLE;
    if (std::fseek(file, 0, SEEK_END) != 0)
        return FILE_READ::UNREADABLE;
    const long size = std::ftell(file);
    if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0)
        return FILE_READ::UNREADABLE;
    if (size == 0)
        return FILE_READ::OK;
    auto* bytes = static_cast<UChar*>(ConfigurationAlloc(static_cast<size_t>(size)));
    if (!bytes)
        return FILE_READ::OUT_OF_MEMORY;
    if (std::fread(bytes, 1, static_cast<size_t>(size), file) != static_cast<size_t>(size))
    {
        ConfigurationFree(bytes);
        return FILE_READ::UNREADABLE;
    }
    UChar line[CONFIGURATION_LINE_BUFFER];
    Bool ok = true;
    const Int n = size;
    Int i = 0;
    auto lineEnd = [](UChar c) { return c == '\r' || c == '\n'; };
    while (ok && i < n)
    {
        // Each line end character is skipped on its own, so CR, LF and CR LF all work and blank
        // lines vanish.
        if (lineEnd(bytes[i]))
        {
            ++i;
            continue;
        }
        Int length = 0;
        Bool quoted = false;
        while (i < n && !lineEnd(bytes[i]))
        {
            const UChar c = bytes[i];
            if (length == 0 && IsBlank(c))
            {
                ++i;
                continue;
            }
            // Inside quotes "//" is plain text. Unquoted it cuts the line, so k = a//b stores "a"
            // and k = "a//b" stores the whole value.
            if (!quoted && c == '/' && i + 1 < n && bytes[i + 1] == '/')
            {
                while (i < n && !lineEnd(bytes[i]))
                    ++i;
                break;
            }
            if (!quoted && c == '/' && i + 1 < n && bytes[i + 1] == '*')
            {
                // "/*/" is a whole comment: the search for "*/" starts at the "*".
                Int close = i + 1;
                while (close + 1 < n && !(bytes[close] == '*' && bytes[close + 1] == '/'))
                    ++close;
                // Collecting goes on in the same line after the comment, so a block comment across
                // several lines joins the text before and after it. An unclosed one consumes the
                // rest of the file.
                i = close + 1 < n ? close + 2 : n;
                continue;
            }
            // The quote itself is kept in the line, because ParseLine needs it to find the value.
            if (c == '"')
                quoted = !quoted;
            // Bytes beyond the buffer are dropped, but the position still advances, so the rest of
            // an overlong line is not taken for a new one.
            if (length < CONFIGURATION_LINE_BUFFER)
                line[length++] = c;
            ++i;
        }
        // A line fails only when its entry cannot be stored.
        ok = ParseLine(line, length, origin);
    }
    ConfigurationFree(bytes);
    return ok ? FILE_READ::OK : FILE_READ::OUT_OF_MEMORY;
}

// Reads "resource/" + name of the start-up folder; a file that cannot be opened adds the run-loop fallback.
FILE_READ ReadFile(const Char* name)
{
    Char overridePath[STARTUP_PATH_CAPACITY];
    const Char* override = nullptr;
    if (g_early.startupPathOverride)
    {
        ConfigurationUtf16ToUtf8(g_early.startupPathOverride, overridePath, sizeof(overridePath));
        override = overridePath;
    }
    std::FILE* file = OpenStartupResourceFile(name, override);
    // An absent file counts as success once the fallback is stored, whereas a file that opens but
    // cannot be read is reported as UNREADABLE.
    if (!file)
        return AddRunLoopFallback() ? FILE_READ::OK : FILE_READ::OUT_OF_MEMORY;
    const FILE_READ read = ParseFile(file, Int32(CONFIGURATION_ORIGIN::FILE));
    std::fclose(file);
    return read;
}

} // namespace

Bool ParseConfigurationFile(std::FILE* file, Int32 origin)
{
    return ParseFile(file, origin) == FILE_READ::OK;
}

Bool ReadConfigurationFile(const Char* name)
{
    return ReadFile(name) == FILE_READ::OK;
}

// Adds one entry for each "name=value" text of the block, which ends with a null pointer. Texts
// without "=" or with an empty name are passed over; false means no memory.
Bool ScanEnvironment()
{
    const Char* const* block = g_environmentBlock ? g_environmentBlock : environ;
    if (!block)
        return true;
    for (Int s = 0; block[s]; ++s)
    {
        const Char* text = block[s];
        if (text[0] == '=')
            continue;
        const Char* equals = std::strchr(text, '=');
        if (!equals)
            continue;
        Int length = 0;
        Utf16Char* units = ConfigurationUtf8ToUtf16(text, &length);
        if (!units)
            return false;
        Int k = 0;
        // Needs no end check: the "=" was found in the bytes above, and decoding keeps ASCII
        // characters.
        while (units[k] != u'=')
            ++k;
        ConfigurationEntry* entry = AddConfigurationEntry(units, k);
        if (!entry)
        {
            ConfigurationFree(units);
            return false;
        }
        entry->origin = Int32(CONFIGURATION_ORIGIN::ENVIRONMENT);
        const Utf16Char* value = units + k + 1;
        Int valueLength = length - k - 1;
        StripQuotes(value, valueLength);
        const Bool ok = SetConfigurationEntryValue(entry, value, valueLength);
        ConfigurationFree(units);
        if (!ok)
            return false;
    }
    return true;
}

// Stores each argument after the program name, with one leading dash removed. An argument without
// "=" becomes a key with a null value, and one with an empty key is skipped.
Bool ScanCommandLine(Int32 argc, const Utf16Char* const* argv)
{
    for (Int32 a = 1; a < argc; ++a)
    {
        const Utf16Char* argument = argv[a];
        if (!argument)
            continue;
        if (argument[0] == u'-')
            ++argument;
        const Int length = Utf16Length(argument);
        Int k = 0;
        while (k < length && argument[k] != u'=')
            ++k;
        if (k == 0)
            continue;
        ConfigurationEntry* entry = AddConfigurationEntry(argument, k);
        if (!entry)
            return false;
        entry->origin = Int32(CONFIGURATION_ORIGIN::COMMAND_LINE);
        if (k == length)
            continue;
        const Utf16Char* value = argument + k + 1;
        Int valueLength = length - k - 1;
        StripQuotes(value, valueLength);
        if (!SetConfigurationEntryValue(entry, value, valueLength))
            return false;
    }
    return true;
}

// Runs the sources from weakest to strongest: files, environment, command line. Each may switch
// off those after it, so the switches are checked between the steps. It returns false after
// reporting the failed step.
Bool ScanConfigurationSources(Int32 argc, const Utf16Char* const* argv)
{
    Bool configFilesDisabled = false;
    Bool environmentDisabled = false;
    Bool commandLineDisabled = false;
    if (argc >= 2 && !g_early.helpFlag)
        ScanCommandLineEarly(argc, argv, &configFilesDisabled, &environmentDisabled);
    if (!SetupPathDefaults())
    {
        Critical("Startup path setup failed", __LINE__);
        return false;
    }
    if (!configFilesDisabled)
    {
        // This has to come before the application's own file, whose entries then get higher
        // sequences and override the general ones.
        if (!ReadConfigurationFile("config.txt"))
        {
            Critical("Configuration file 'config.txt' failed or missing", __LINE__);
            return false;
        }
        Char name[256];
        GetApplicationConfigurationFileName(g_sourceApplicationHooks.getApplicationId(), name, sizeof(name));
        // The application's own file may be missing or unreadable, but what it holds is not lost to memory.
        if (ReadFile(name) == FILE_READ::OUT_OF_MEMORY)
        {
            Char message[300];
            std::snprintf(message, sizeof(message), "Configuration file '%s' failed", name);
            Critical(message, __LINE__);
            return false;
        }
        // The lookup yields the newest entry, so the application's file prevails over
        // "config.txt". Here an empty value is passed on too.
        if (const ConfigurationEntry* dna = FindConfigurationEntry("g_dna"))
            PassApplicationType(dna->value, true);
        environmentDisabled = environmentDisabled || IsConfigurationSwitchSet("g_disableenvironment");
        commandLineDisabled = IsConfigurationSwitchSet("g_disablecommandline");
    }
    else if (!AddRunLoopFallback())
    {
        Critical("Configuration file 'config.txt' failed or missing", __LINE__);
        return false;
    }
    if (!environmentDisabled)
    {
        if (!ScanEnvironment())
        {
            Critical("Environment variable scan failed", __LINE__);
            return false;
        }
        // Asked again because the environment may have added the switch since the files were read.
        commandLineDisabled = commandLineDisabled || IsConfigurationSwitchSet("g_disablecommandline");
    }
    if (!commandLineDisabled && !ScanCommandLine(argc, argv))
    {
        Critical("Command line scan failed", __LINE__);
        return false;
    }
    // ResolveInheritance works by index, so the final order must be in place before the loop.
    SortConfigurationEntries();
    for (Int i = 0; i < g_database.count; ++i)
        if (!ResolveInheritance(i, 0))
        {
            Critical("Resolve Inheritance failed", __LINE__);
            return false;
        }
    return true;
}

// Fills the database under its lock and then registers the bool, int and float variables. On
// failure the hooks are not installed and the entries read so far stay until
// FreeConfigurationDatabase.
Bool InitConfigurationDatabase(Int32 argc, const Utf16Char* const* argv, Bool reportUnasked, Bool helpMode,
                               Bool reportProblems)
{
    g_databaseLock.Lock();
    g_early.reportUnasked = reportUnasked && g_outputUnknownConfiguration;
    // Must be set before the sources are scanned: with help mode already on, the early scan is
    // skipped.
    g_early.helpFlag = helpMode;
    g_early.reportProblems = reportProblems;
    const Bool ok = ScanConfigurationSources(argc, argv);
    if (ok)
    {
        InstallConfigurationHooks();
        // String variables wait for the path markers to be replaced.
        for (Int i = 0; i < GetConfigInitCount(); ++i)
        {
            const ConfigInit* entry = GetConfigInit(i);
            const CONFIGURATION_TYPE type = CONFIGURATION_TYPE(entry->type);
            if (type == CONFIGURATION_TYPE::BOOL || type == CONFIGURATION_TYPE::INT ||
                type == CONFIGURATION_TYPE::FLOAT)
                (void)RegisterConfigurationVariable(*entry);
        }
    }
    g_databaseLock.Unlock();
    return ok;
}

// Undoes the hooks and variable lists before the entries go. Pointers to entries, keys and values
// are invalid afterwards.
void FreeConfigurationDatabase()
{
    RestoreConfigurationHooks();
    FreeConfigurationVariableLists();
    ConfigurationDatabase& db = g_database;
    for (Int i = 0; i < db.count; ++i)
        FreeEntry(db.entries[i]);
    ConfigurationFree(db.entries);
    // Resetting to the initial state clears the array pointer, the sequence counter and the
    // fallback mark, so a new initialization starts afresh.
    db = ConfigurationDatabase{};
    g_early = EarlyScanResults{};
}

} // namespace zelvo
