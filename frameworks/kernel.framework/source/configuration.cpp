// The table of configuration variables. Registrations arrive from static initializers (before main and
// while module libraries load), so the table needs nothing that is set up at run time: the first 256
// entries live in static storage, further ones in chunks from the C heap (the kernel's allocators do
// not exist yet). Entries never move once appended.
#include "zelvo/configinit.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zelvo/output.h"

namespace zelvo
{

namespace
{

constexpr Int STATIC_ENTRIES = 256;
constexpr Int CHUNK_ENTRIES = 256;

// Chunks come zeroed from calloc, so a fresh one has a null next and ends the list. They are
// linked in append order and the table never frees them.
struct ConfigChunk
{
    ConfigChunk* next;
    ConfigInit entries[CHUNK_ENTRIES];
};

// Appends write entries, links and count while holding lock. Readers may load count without it; an
// index below count names a completely written entry.
struct ConfigTable
{
    ConfigInit entries[STATIC_ENTRIES];
    ConfigChunk* firstChunk;
    ConfigChunk* lastChunk;
    std::atomic<Int> count;
    std::atomic_flag lock;
};

// Constant initialization makes the table usable from static initializers of other units, whatever
// order they run in.
constinit ConfigTable g_configTable{};

// Holds the table's flag for a scope. It is not recursive: a thread that builds a second one
// inside the first waits forever.
class TableLock
{
public:
    TableLock()
    {
        // The wait returns once the flag is seen clear, but another thread may take it first,
        // hence the loop. Relaxed is enough there because the next test_and_set acquires.
        while (g_configTable.lock.test_and_set(std::memory_order_acquire))
            g_configTable.lock.wait(true, std::memory_order_relaxed);
    }
    ~TableLock()
    {
        g_configTable.lock.clear(std::memory_order_release);
        g_configTable.lock.notify_one();
    }
};

// Returns the slot for entry index, making a chunk when the index starts one; null when out of memory.
ConfigInit* SlotForAppend(Int index)
{
    if (index < STATIC_ENTRIES)
        return &g_configTable.entries[index];
    // Index 256 gives 0 and starts the first chunk, 300 gives 44 in that chunk, 512 gives 0 again
    // and starts the second.
    Int inChunk = (index - STATIC_ENTRIES) % CHUNK_ENTRIES;
    if (inChunk == 0)
    {
        auto* chunk = static_cast<ConfigChunk*>(std::calloc(1, sizeof(ConfigChunk)));
        if (!chunk)
            return nullptr;
        if (g_configTable.lastChunk)
            g_configTable.lastChunk->next = chunk;
        else
            g_configTable.firstChunk = chunk;
        g_configTable.lastChunk = chunk;
    }
    // The last chunk is the right one only because index is the current count; the caller holds
    // the table lock.
    return &g_configTable.lastChunk->entries[inChunk];
}

Bool Append(const ConfigInit& entry)
{
    TableLock guard;
    Int index = g_configTable.count.load(std::memory_order_relaxed);
    ConfigInit* slot = SlotForAppend(index);
    if (!slot)
    {
        // The count is still unchanged here and no chunk was linked, so a later append tries the
        // same index again.
        std::string text = std::string("Configuration table full: ") + entry.key;
        ZELVO_STOP(text.c_str());
        return false;
    }
    *slot = entry;
    // Stored only after the entry is written: the release pairs with the acquire in
    // GetConfigInitCount, so a reader that sees the new count sees the entry too.
    g_configTable.count.store(index + 1, std::memory_order_release);
    return true;
}

Bool CheckKey(const Char* key)
{
    ZELVO_ASSERT(key);
    return key != nullptr;
}

ConfigInit MakeEntry(const Char* key, void* variable, CONFIGURATION_TYPE type, Int32 category, const Char* help)
{
    // Value-initialized, so range fields that a type does not set stay zero. Key and help are kept
    // as pointers, so their text must live as long as the table.
    ConfigInit entry{};
    entry.key = key;
    entry.help = help;
    entry.category = category;
    entry.value = variable;
    entry.type = Int32(type);
    return entry;
}

} // namespace

Bool PrivateConfigInitAppend(const ConfigInit& entry)
{
    return CheckKey(entry.key) && Append(entry);
}

Int GetConfigInitCount()
{
    return g_configTable.count.load(std::memory_order_acquire);
}

const ConfigInit* GetConfigInit(Int index)
{
    if (index < 0 || index >= GetConfigInitCount())
        return nullptr;
    if (index < STATIC_ENTRIES)
        return &g_configTable.entries[index];
    // Index 600 becomes 344, one step to the second chunk leaves 88, and entries[88] is the
    // answer.
    index -= STATIC_ENTRIES;
    // The lock keeps an append from changing the chunk links during the walk. Static entries need
    // no links and return before it.
    TableLock guard;
    ConfigChunk* chunk = g_configTable.firstChunk;
    for (; index >= CHUNK_ENTRIES; index -= CHUNK_ENTRIES)
        chunk = chunk->next;
    return &chunk->entries[index];
}

constinit const ConfigTableAccess g_configTableAccess{&GetConfigInitCount, &GetConfigInit};

Bool PrivateConfigInitBool(const Char* key, Bool* variable, Bool defaultValue, Int32 category, const Char* help)
{
    // Set before the append, so whoever finds the entry finds the default in the variable. It is
    // also set when the key is rejected.
    if (variable)
        *variable = defaultValue;
    if (CheckKey(key))
        Append(MakeEntry(key, variable, CONFIGURATION_TYPE::BOOL, category, help));
    return defaultValue;
}

Int PrivateConfigInitInt(const Char* key, Int* variable, Int defaultValue, Int minimum, Int maximum, Int32 category,
                         const Char* help)
{
    if (variable)
        *variable = defaultValue;
    if (CheckKey(key))
    {
        ConfigInit entry = MakeEntry(key, variable, CONFIGURATION_TYPE::INT, category, help);
        // The bounds are only recorded in the entry; the default is stored as given.
        entry.intMinimum = minimum;
        entry.intMaximum = maximum;
        Append(entry);
    }
    return defaultValue;
}

Float PrivateConfigInitFloat(const Char* key, Float* variable, Float defaultValue, Float minimum, Float maximum,
                             Int32 category, const Char* help)
{
    if (variable)
        *variable = defaultValue;
    if (CheckKey(key))
    {
        ConfigInit entry = MakeEntry(key, variable, CONFIGURATION_TYPE::FLOAT, category, help);
        entry.floatMinimum = minimum;
        entry.floatMaximum = maximum;
        Append(entry);
    }
    return defaultValue;
}

namespace
{
// Both string forms: the default text goes into the second range word, the variable stays null.
ConfigStringSlot AppendString(const Char* key, ConfigStringSlot* variable, CONFIGURATION_TYPE type,
                              const void* defaultText, Int32 category, const Char* help)
{
    if (CheckKey(key))
    {
        ConfigInit entry = MakeEntry(key, variable, type, category, help);
        // Only the address is kept, so the default text must outlive the table; the entry's type
        // tells which character width it points to.
        entry.secondRangeWord = UInt64(UIntPtr(defaultText));
        Append(entry);
    }
    return nullptr;
}
} // namespace

ConfigStringSlot PrivateConfigInitString(const Char* key, ConfigStringSlot* variable, const Char* defaultText,
                                         Int32 category, const Char* help)
{
    return AppendString(key, variable, CONFIGURATION_TYPE::STRING, defaultText, category, help);
}

ConfigStringSlot PrivateConfigInitString(const Char* key, ConfigStringSlot* variable, const Utf16Char* defaultText,
                                         Int32 category, const Char* help)
{
    return AppendString(key, variable, CONFIGURATION_TYPE::STRING_UTF16, defaultText, category, help);
}

} // namespace zelvo
