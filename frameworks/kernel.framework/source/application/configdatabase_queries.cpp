// Configuration queries: evaluation of entry values, the registration-time typed queries, the help table and
// the early option and bool queries.
#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "application/configdatabase.h"
#include "sys_posix/zelvo/posix_path.h"
#include "zelvo/cstring.h"
#include "zelvo/configinit.h"
#include "zelvo/corehooks.h"
#include "zelvo/errorbase.h"
#include "zelvo/module.h"
#include "zelvo/objectsystem.h"
#include "zelvo/output.h"
#include "zelvo/string.h"
#include "zelvo/stringconversion.h"
#include "zelvo/system.h"

namespace zelvo
{

namespace
{

// Turns the text of configuration entries into typed variables and remembers which variables
// belong to which key. RegisterConfigurationVariable queries the entry, writes the variable and
// hands the value to linked registrations waiting in g_pending. String variables of tables wait
// until CorrectConfigurationPlaceholders has put real folders into the entries; it also builds
// g_registered, through which broadcasts find their variables. The help table collects one record
// per key while the help flag is set. These globals are shared: functions that lock take
// GetConfigurationLock once, and the helpers they call rely on it being held.
struct HelpTable
{
    ConfigurationHelpRecord** buckets = nullptr;
    // Zero or a power of two from 32 upwards, because a bucket is chosen by masking the hash with
    // bucketCount - 1.
    Int bucketCount = 0;
    Int count = 0;
};
constinit HelpTable g_help;

UInt64 HelpHash(const Char* key)
{
    // Overflow wraps and does no harm to a hash. "ab" gives 97 * 31 + 98 = 3105, which is bucket 1
    // of 32.
    UInt64 h = 0;
    for (const UChar* p = reinterpret_cast<const UChar*>(key); *p; ++p)
        h = h * 31 + *p;
    return h;
}

// Doubles the table and relinks the existing records, so pointers to records stay valid. The new
// array is allocated first; if that fails, the old table remains usable.
Bool GrowHelpTable()
{
    const Int bucketCount = g_help.bucketCount ? g_help.bucketCount * 2 : 32;
    auto** buckets = static_cast<ConfigurationHelpRecord**>(
        ConfigurationAllocClear(static_cast<size_t>(bucketCount), sizeof(void*)));
    if (!buckets)
        return false;
    for (Int b = 0; b < g_help.bucketCount; ++b)
        for (ConfigurationHelpRecord* record = g_help.buckets[b]; record;)
        {
            // Read before the record is linked into its new chain, which overwrites next.
            ConfigurationHelpRecord* next = record->next;
            // The wider mask can split a chain: hash 3105 is in bucket 1 of 32 and moves to bucket
            // 33 of 64.
            ConfigurationHelpRecord*& head = buckets[HelpHash(record->key) & UInt64(bucketCount - 1)];
            record->next = head;
            head = record;
            record = next;
        }
    ConfigurationFree(g_help.buckets);
    g_help.buckets = buckets;
    g_help.bucketCount = bucketCount;
    return true;
}

// Capacity includes the terminator and must be at least 1. With capacity 4, "hello" becomes "hel";
// a null source gives an empty text.
void CopyCut(Char* destination, const Char* source, Int capacity)
{
    Int n = 0;
    for (; source && source[n] && n + 1 < capacity; ++n)
        destination[n] = source[n];
    destination[n] = 0;
}

// Capacity is that of the whole destination, not of the free rest, and the text already there must
// be terminated.
void AppendCut(Char* destination, const Char* source, Int capacity)
{
    const Int length = static_cast<Int>(std::strlen(destination));
    CopyCut(destination + length, source, capacity - length);
}

// The value cut to limit characters as 8-bit text.
void ValueText(const Utf16Char* value, Int limit, Char* buffer)
{
    // The buffer needs limit + 1 characters. A unit above 0xFF becomes '_', which belongs to no
    // number or bool word, so the parsers stop or fail there instead of reading a truncated code
    // as a digit.
    Int n = 0;
    for (; value && value[n] && n < limit; ++n)
        buffer[n] = value[n] > 0xFF ? '_' : Char(value[n]);
    buffer[n] = 0;
}

// False when the help line could not be recorded: the query then ends without evaluating the entry, and its
// registration fails (IsConfigurationHelpMissing tells it from a key without entry).
Bool RecordHelp(const Char* key, const Char* help, Int32 category, const Char* valueText)
{
    // Nothing to record counts as success, so the query goes on.
    if (!help || !GetConfigurationHelpFlag())
        return true;
    return AddConfigurationHelpRecord(key, help, category, valueText) != nullptr;
}

} // namespace

// After a query has returned false, this separates a help line that could not be stored from a key
// that simply has no entry.
Bool IsConfigurationHelpMissing(const Char* key, const Char* help)
{
    return key && help && GetConfigurationHelpFlag() && !FindConfigurationHelpRecord(key);
}

ConfigurationHelpRecord* FindConfigurationHelpRecord(const Char* key)
{
    // Without buckets the mask would be -1 and the array null, so an empty table has to be
    // answered here.
    if (!key || !g_help.bucketCount)
        return nullptr;
    for (ConfigurationHelpRecord* record = g_help.buckets[HelpHash(key) & UInt64(g_help.bucketCount - 1)]; record;
         record = record->next)
        if (std::strncmp(record->key, key, CONFIGURATION_HELP_KEY_LENGTH) == 0)
            return record;
    return nullptr;
}

ConfigurationHelpRecord* AddConfigurationHelpRecord(const Char* key, const Char* help, Int32 category,
                                                    const Char* valueText)
{
    // The first registration of a key decides its help text, category and value text; later ones
    // get that record back unchanged.
    if (ConfigurationHelpRecord* found = FindConfigurationHelpRecord(key))
        return found;
    // Keeps the table at most three quarters full and also creates it on first use. With 32
    // buckets the 24th record still fits (96 against 96), and the 25th (100 against 96) grows the
    // table to 64.
    if ((g_help.count + 1) * 4 > g_help.bucketCount * 3 && !GrowHelpTable())
        return nullptr;
    auto* record = static_cast<ConfigurationHelpRecord*>(ConfigurationAllocClear(1, sizeof(ConfigurationHelpRecord)));
    if (!record)
        return nullptr;
    CopyCut(record->key, key, sizeof(record->key));
    // The pointer is kept, not the text, so the text must outlive the record.
    // RemoveHelpRecordsOfTable also uses this pointer to find the records of a table.
    record->help = help;
    record->category = category;
    CopyCut(record->valueText, valueText, sizeof(record->valueText));
    ConfigurationHelpRecord*& head = g_help.buckets[HelpHash(record->key) & UInt64(g_help.bucketCount - 1)];
    record->next = head;
    head = record;
    ++g_help.count;
    return record;
}

Int GetConfigurationHelpRecordCount()
{
    return g_help.count;
}

// Visits in bucket order, which is not sorted by key. The callback must not add or clear records,
// since growth relinks the chains being walked.
void VisitConfigurationHelpRecords(void (*visit)(const ConfigurationHelpRecord& record, void* context), void* context)
{
    for (Int b = 0; b < g_help.bucketCount; ++b)
        for (const ConfigurationHelpRecord* record = g_help.buckets[b]; record; record = record->next)
            visit(*record, context);
}

void ClearConfigurationHelpTable()
{
    for (Int b = 0; b < g_help.bucketCount; ++b)
        for (ConfigurationHelpRecord* record = g_help.buckets[b]; record;)
        {
            ConfigurationHelpRecord* next = record->next;
            ConfigurationFree(record);
            record = next;
        }
    ConfigurationFree(g_help.buckets);
    // Back to the state without buckets, from which the next added record builds a new table.
    g_help = HelpTable{};
}

// Builds a list of choices in the record's value text: the first option gives "=[a]", the next
// turns it into "=[a|b]".
void AppendOptionHelp(ConfigurationHelpRecord& record, const Char* option)
{
    constexpr Int capacity = sizeof(record.valueText);
    Char* text = record.valueText;
    if (!text[0])
    {
        CopyCut(text, "=[", capacity);
        // One character less than the capacity, so the closing bracket still fits behind an option
        // that had to be cut.
        AppendCut(text, option, capacity - 1);
        AppendCut(text, "]", capacity);
        return;
    }
    // An option asked a second time (the implementation choice asks its first candidate twice) is listed once.
    const size_t optionLength = std::strlen(option);
    for (const Char* start = std::strchr(text, '['); start;)
    {
        ++start;
        const Char* end = start + std::strcspn(start, "|]");
        // The length is compared first so that whole items are matched: "a" is not taken as listed
        // in "=[ab|c]", and the result is "=[ab|c|a]".
        if (size_t(end - start) == optionLength && std::strncmp(start, option, optionLength) == 0)
            return;
        start = *end == '|' ? end : nullptr;
    }
    const size_t length = std::strlen(text);
    // Takes the closing bracket off to append behind the last item. In a full text the separator
    // and the option find no room, and the bracket goes back to its place.
    if (length && text[length - 1] == ']')
        text[length - 1] = 0;
    AppendCut(text, "|", capacity - 1);
    AppendCut(text, option, capacity - 1);
    AppendCut(text, "]", capacity);
}

// Accepts true, false, 1 and 0 as the whole text, in upper or lower case. Other text, such as
// "yes" or "true" with a space in front, answers false and leaves result alone.
Bool EvaluateConfigurationBool(const Utf16Char* value, Int limit, Bool* result)
{
    Char text[1024];
    // The cap of 1023 leaves room for the terminator in the 1024-character buffer, whatever limit
    // the caller passes.
    ValueText(value, std::min<Int>(limit, 1023), text);
    for (Char* p = text; *p; ++p)
        if (*p >= 'A' && *p <= 'Z')
            *p = Char(*p - 'A' + 'a');
    if (std::strcmp(text, "true") == 0 || std::strcmp(text, "1") == 0)
        *result = true;
    else if (std::strcmp(text, "false") == 0 || std::strcmp(text, "0") == 0)
        *result = false;
    else
        return false;
    return true;
}

// Decimal only. Leading white space is skipped and text behind the number is ignored, so "12abc"
// gives 12, while "abc" and an empty value fail.
Bool EvaluateConfigurationInt(const Utf16Char* value, Int limit, Int64* result)
{
    Char text[1024];
    ValueText(value, std::min<Int>(limit, 1023), text);
    Char* end = nullptr;
    errno = 0;
    const long long number = std::strtoll(text, &end, 10);
    if (end == text)
        return false;
    // strtoll answers LLONG_MAX or LLONG_MIN for a number beyond the type, the limit that is wanted.
    *result = number;
    return true;
}

Bool EvaluateConfigurationFloat(const Utf16Char* value, Int limit, Float64* result)
{
    Char text[1024];
    ValueText(value, std::min<Int>(limit, 1023), text);
    Char* end = nullptr;
    // strtod sets errno but does not clear it, so an old ERANGE would be mistaken for an overflow
    // of this number.
    errno = 0;
    Float64 number = std::strtod(text, &end);
    if (end == text)
        return false;
    // "1e999" overflows and becomes DBL_MAX. A written "inf" sets no ERANGE and stays infinite, as
    // does the sign of either.
    if (errno == ERANGE && std::isinf(number))
        number = number > 0 ? DBL_MAX : -DBL_MAX;
    *result = number;
    return true;
}

// On false the variable keeps the value it had, so the caller's default survives a missing or
// unreadable entry.
Bool QueryBoolWithHelp(const Char* key, Bool* variable, Int32 category, const Char* help)
{
    if (!key)
        return false;
    // Uses the variable before the query writes it, which is why its current value is shown as the
    // default.
    if (!RecordHelp(key, help, category,
                    *variable ? "=[true|false] (default true)" : "=[true|false] (default false)"))
        return false;
    ConfigurationEntry* entry = FindConfigurationEntry(key);
    if (!entry)
        return false;
    // The text is parsed on the first query only; the state then tells later queries whether the
    // cached value may be used.
    if (entry->state == Int32(CONFIGURATION_STATE::UNASKED))
    {
        entry->state = Int32(CONFIGURATION_STATE::USED);
        Bool result = false;
        if (!EvaluateConfigurationBool(entry->value, 31, &result))
        {
            entry->state = Int32(CONFIGURATION_STATE::INVALID);
            return false;
        }
        // Kept in intValue, the field the integer query caches in as well.
        entry->intValue = result ? 1 : 0;
    }
    else if (entry->state == Int32(CONFIGURATION_STATE::INVALID))
        return false;
    *variable = entry->intValue != 0;
    return true;
}

namespace
{

// The shared rule of the integer and float queries: evaluate once into the cache (as parsed), then clamp to
// this registration's range. A not-a-number float is stored as it is.
template <typename NUMBER>
Bool QueryNumber(const Char* key, NUMBER* variable, NUMBER minimum, NUMBER maximum, NUMBER ConfigurationEntry::*cache,
                 Bool (*evaluate)(const Utf16Char*, Int, NUMBER*))
{
    // On every false return the variable is left as it was, so the registration's default stays in
    // force.
    ConfigurationEntry* entry = FindConfigurationEntry(key);
    if (!entry)
        return false;
    if (entry->state == Int32(CONFIGURATION_STATE::UNASKED))
    {
        entry->state = Int32(CONFIGURATION_STATE::USED);
        // The cache member chosen by the caller receives the number, which lets one template serve
        // intValue and floatValue.
        if (!evaluate(entry->value, 127, &(entry->*cache)))
        {
            entry->state = Int32(CONFIGURATION_STATE::INVALID);
            return false;
        }
    }
    else if (entry->state == Int32(CONFIGURATION_STATE::INVALID))
        return false;
    // Clamping works on a copy. An entry of 500 gives 100 to a registration with the range 0 to
    // 100, and still gives 500 to a later one that allows 1000.
    NUMBER number = entry->*cache;
    if (number < minimum || number > maximum)
    {
        // OUT_OF_RANGE does not block later queries: like USED, it leads them straight to the
        // cached number.
        entry->state = Int32(CONFIGURATION_STATE::OUT_OF_RANGE);
        number = number < minimum ? minimum : maximum;
    }
    *variable = number;
    return true;
}

} // namespace

Bool QueryIntWithHelp(const Char* key, Int64* variable, Int64 minimum, Int64 maximum, Int32 category, const Char* help)
{
    if (!key)
        return false;
    // RecordHelp makes the same test, but doing it here saves the formatting when no help is
    // wanted.
    if (help && GetConfigurationHelpFlag())
    {
        Char form[128];
        sprintf_safe(form, sizeof(form), "=[%lld..%lld] (default %lld)", static_cast<long long>(minimum),
                     static_cast<long long>(maximum), static_cast<long long>(*variable));
        if (!RecordHelp(key, help, category, form))
            return false;
    }
    return QueryNumber<Int64>(key, variable, minimum, maximum, &ConfigurationEntry::intValue,
                              &EvaluateConfigurationInt);
}

Bool QueryFloatWithHelp(const Char* key, Float64* variable, Float64 minimum, Float64 maximum, Int32 category,
                        const Char* help)
{
    if (!key)
        return false;
    if (help && GetConfigurationHelpFlag())
    {
        Char form[128];
        sprintf_safe(form, sizeof(form), "=[%f..%f] (default %f)", minimum, maximum, *variable);
        if (!RecordHelp(key, help, category, form))
            return false;
    }
    return QueryNumber<Float64>(key, variable, minimum, maximum, &ConfigurationEntry::floatValue,
                                &EvaluateConfigurationFloat);
}

// Unlike the other typed queries this one does not refuse an INVALID entry, because any text is
// acceptable as a string.
Bool QueryStringWithHelp(const Char* key, String* variable, Int32 category, const Char* help)
{
    if (!key || !variable)
        return false;
    if (help && GetConfigurationHelpFlag())
    {
        // Large enough for the whole form: 9 characters for "=[string]", 11 for the opening, up to
        // 999 of text and 2 for the end make 1021, plus the terminator.
        Char form[1024] = "=[string]";
        Char text[1000];
        const Result<Int> written = variable->GetCStringBlock(text, Int(sizeof(text)));
        // An empty default or one that cannot be converted is left out, and the plain form is
        // recorded.
        if (written && text[0])
        {
            AppendCut(form, " (default \"", Int(sizeof(form)));
            AppendCut(form, text, Int(sizeof(form)));
            AppendCut(form, "\")", Int(sizeof(form)));
        }
        if (!RecordHelp(key, help, category, form))
            return false;
    }
    ConfigurationEntry* entry = FindConfigurationEntry(key);
    if (!entry)
        return false;
    if (entry->state == Int32(CONFIGURATION_STATE::UNASKED))
        entry->state = Int32(CONFIGURATION_STATE::USED);
    Int length = 0;
    // A null value is read as the empty text, both here and in the call below.
    while (entry->value && entry->value[length])
        ++length;
    return bool(variable->SetSystemEncoding(entry->value ? entry->value : u"", length));
}

namespace
{

// A list of table records (copies), in System memory; sorted by key (byte-wise) when a lookup finds it unsorted.
struct ConfigurationVariableList
{
    ConfigInit* records;
    Int count;
    Int capacity;
    // Cleared by AppendRecord and set by SortList. Sorting is put off until a lookup, so
    // registering many variables does not sort each time.
    Bool sorted;
};

constinit ConfigurationVariableList* g_registered = nullptr; // absent until the start is completed
constinit ConfigurationVariableList* g_pending = nullptr;    // linked registrations waiting for their variable

// The registered tables of module libraries (C heap, registration order).
struct ConfigurationTableList
{
    // Holds borrowed pointers, so a library has to unregister its table before that table goes
    // away.
    const ConfigTableAccess** tables;
    Int count;
    Int capacity;
};
constinit ConfigurationTableList g_libraryTables{};

// Tables are told apart by address; -1 means the table is not registered.
Int FindLibraryTable(const ConfigTableAccess* table)
{
    for (Int i = 0; i < g_libraryTables.count; ++i)
        if (g_libraryTables.tables[i] == table)
            return i;
    return -1;
}

// Calls visit for every entry of the executable's table, then of each library's table, in order; stops at the
// first false.
template <typename VISIT> Bool ForEachTableEntry(VISIT&& visit)
{
    for (Int i = 0; i < GetConfigInitCount(); ++i)
        if (!visit(*GetConfigInit(i)))
            return false;
    for (Int t = 0; t < g_libraryTables.count; ++t)
    {
        const ConfigTableAccess& table = *g_libraryTables.tables[t];
        for (Int i = 0, count = table.getCount(); i < count; ++i)
            if (!visit(*table.get(i)))
                return false;
    }
    return true;
}

// Frees the record array alone. The strings belong to the variables the records point at and have
// to be released before this runs.
void DestroyVariableList(void* block)
{
    System::Free(static_cast<ConfigurationVariableList*>(block)->records);
}

ConfigurationVariableList* CreateVariableList()
{
    auto* list = static_cast<ConfigurationVariableList*>(
        System::AllocClear(sizeof(ConfigurationVariableList), ZELVO_SOURCE_LOCATION));
    // The cleared block is already a valid empty list with null records and no capacity; only the
    // sorted flag has to be set, as an empty list is in order.
    if (list)
        list->sorted = true;
    return list;
}

// Grows from 16 by doubling. When memory fails, the list keeps its old records and its old
// capacity.
Bool AppendRecord(ConfigurationVariableList& list, const ConfigInit& entry)
{
    if (list.count == list.capacity)
    {
        const Int capacity = list.capacity ? list.capacity * 2 : 16;
        auto* records =
            static_cast<ConfigInit*>(System::Alloc(capacity * Int(sizeof(ConfigInit)), ZELVO_SOURCE_LOCATION));
        if (!records)
            return false;
        if (list.count)
            std::memcpy(records, list.records, static_cast<size_t>(list.count) * sizeof(ConfigInit));
        System::Free(list.records);
        list.records = records;
        list.capacity = capacity;
    }
    list.records[list.count++] = entry;
    list.sorted = false;
    return true;
}

// Closes the gap without disturbing the order, so a sorted list stays sorted. The index must be in
// range: removing 1 of 5 records moves the 3 behind it.
void RemoveRecord(ConfigurationVariableList& list, Int index)
{
    std::memmove(list.records + index, list.records + index + 1,
                 static_cast<size_t>(list.count - index - 1) * sizeof(ConfigInit));
    --list.count;
}

void SortList(ConfigurationVariableList& list)
{
    if (list.sorted)
        return;
    // A stable sort keeps records of the same key in the order they were registered. Indexes taken
    // before the sort no longer point at the same records.
    std::stable_sort(list.records, list.records + list.count,
                     [](const ConfigInit& a, const ConfigInit& b) { return std::strcmp(a.key, b.key) < 0; });
    list.sorted = true;
}

// The index of the first record of key, or -1.
Int FindRecord(ConfigurationVariableList* list, const Char* key)
{
    if (!list)
        return -1;
    // A lookup may reorder the list, so it is a write and needs the lock just as appending does.
    SortList(*list);
    const ConfigInit* end = list->records + list->count;
    const ConfigInit* found =
        std::lower_bound(static_cast<const ConfigInit*>(list->records), end, key,
                         [](const ConfigInit& record, const Char* k) { return std::strcmp(record.key, k) < 0; });
    return found != end && std::strcmp(found->key, key) == 0 ? found - list->records : -1;
}

Int ValueSize(Int32 type)
{
    return type == Int32(CONFIGURATION_TYPE::BOOL) ? Int(sizeof(Bool)) : 8;
}

Bool IsStringType(Int32 type)
{
    return type == Int32(CONFIGURATION_TYPE::STRING) || type == Int32(CONFIGURATION_TYPE::STRING_UTF16);
}

// A string variable's slot holds one String handle (null until the database writes it).
static_assert(sizeof(String) == sizeof(ConfigStringSlot), "a string variable is one String handle");
// Views the raw slot as a String, which the size check above makes possible.
String& StringSlot(void* slot)
{
    return *static_cast<String*>(slot);
}

// A linked registration takes the current value of its variable (a string as a counted reference).
void CopyLinkedValue(const ConfigInit& from, const ConfigInit& to)
{
    // Both string types keep the same handle in the slot, so an 8-bit and a UTF-16 registration
    // can be linked to each other.
    if (IsStringType(from.type) && IsStringType(to.type))
    {
        StringSlot(to.value) = StringSlot(from.value);
        return;
    }
    // Other types must match exactly; otherwise the linked variable keeps what it has.
    if (from.type != to.type)
        return;
    std::memcpy(to.value, from.value, static_cast<size_t>(ValueSize(from.type)));
}

// Releases the handles the database wrote into the string variables of a list's records.
void ReleaseStringVariables(const ConfigurationVariableList* list)
{
    for (Int i = 0; list && i < list->count; ++i)
        if (IsStringType(list->records[i].type) && list->records[i].value)
            StringSlot(list->records[i].value).Reset();
}

} // namespace

// Writes the variable from its entry, or leaves the default when there is none. It takes no lock
// itself; the callers hold it. False stands for a missing key or variable, or for memory that ran
// out.
Bool RegisterConfigurationVariable(const ConfigInit& entry)
{
    if (!entry.key || !entry.value)
        return false;
    // A linked registration takes its value from the variable of its key, not from the database.
    if (entry.category == Int32(CONFIGURATION_CATEGORY::LINKED))
    {
        const Int index = FindRecord(g_registered, entry.key);
        if (index < 0)
        {
            // The variable of this key is not known yet, so the registration waits; the pending
            // list is made on first need.
            if (!g_pending && !(g_pending = CreateVariableList()))
                return false;
            return AppendRecord(*g_pending, entry);
        }
        // Besides receiving the value, the linked variable gets a record of its own, so a later
        // broadcast of the key reaches it too.
        CopyLinkedValue(g_registered->records[index], entry);
        return AppendRecord(*g_registered, entry);
    }
    // Before the start is completed there is no list to append to;
    // CreateRegisteredConfigurationList picks up the table entries later.
    if (g_registered && !AppendRecord(*g_registered, entry))
        return false;
    // The results of the bool and number queries are dropped on purpose of the rule that a missing
    // or unreadable entry leaves the default in place and is no failed registration.
    switch (CONFIGURATION_TYPE(entry.type))
    {
    case CONFIGURATION_TYPE::BOOL:
        (void)QueryBoolWithHelp(entry.key, static_cast<Bool*>(entry.value), entry.category, entry.help);
        break;
    case CONFIGURATION_TYPE::INT:
        (void)QueryIntWithHelp(entry.key, static_cast<Int64*>(entry.value), entry.intMinimum, entry.intMaximum,
                               entry.category, entry.help);
        break;
    case CONFIGURATION_TYPE::FLOAT:
        (void)QueryFloatWithHelp(entry.key, static_cast<Float64*>(entry.value), entry.floatMinimum, entry.floatMaximum,
                                 entry.category, entry.help);
        break;
    case CONFIGURATION_TYPE::STRING:
    case CONFIGURATION_TYPE::STRING_UTF16:
    {
        // The default goes into the variable first, so it remains there when the database has no
        // entry for the key.
        String text;
        const Result<void> set = entry.type == Int32(CONFIGURATION_TYPE::STRING)
                                     ? text.SetCString(entry.defaultText ? entry.defaultText : "")
                                     : text.SetUtf16(entry.defaultTextUtf16 ? entry.defaultTextUtf16 : u"");
        if (!set)
            return false;
        StringSlot(entry.value) = std::move(text);
        // The query fails without an entry, or with one whose text could not be stored.
        if (!QueryStringWithHelp(entry.key, &StringSlot(entry.value), entry.category, entry.help) &&
            FindConfigurationEntry(entry.key))
            return false;
        break;
    }
    default:
        break;
    }
    if (IsConfigurationHelpMissing(entry.key, entry.help))
        return false;
    // Linked registrations that arrived before this variable receive its value now.
    for (Int index; (index = FindRecord(g_pending, entry.key)) >= 0;)
    {
        // Copied out, because RemoveRecord shifts the following records over this place.
        const ConfigInit linked = g_pending->records[index];
        RemoveRecord(*g_pending, index);
        CopyLinkedValue(entry, linked);
        if (g_registered && !AppendRecord(*g_registered, linked))
            return false;
    }
    return true;
}

// Does nothing when the list exists. The new list is published after it has been filled
// completely, so a failure leaves g_registered absent and the call can be repeated.
Bool CreateRegisteredConfigurationList()
{
    if (g_registered)
        return true;
    ConfigurationVariableList* list = CreateVariableList();
    if (!list)
        return false;
    if (!ForEachTableEntry([&](const ConfigInit& entry) { return AppendRecord(*list, entry); }))
    {
        System::PrivateFreeWithDestructor(list, &DestroyVariableList);
        return false;
    }
    g_registered = list;
    return true;
}

// The pointer leads into the list's array: appending, removing or sorting makes it stale. No lock
// is taken here.
const ConfigInit* FindRegisteredConfigurationVariable(const Char* key)
{
    const Int index = key ? FindRecord(g_registered, key) : -1;
    return index >= 0 ? &g_registered->records[index] : nullptr;
}

Bool RegisterConfigurationStringVariables()
{
    // Entries of other types count as done, so the walk stops only at a string that fails to
    // register.
    return ForEachTableEntry([](const ConfigInit& entry)
                             { return !IsStringType(entry.type) || RegisterConfigurationVariable(entry); });
}

void FreeConfigurationVariableLists()
{
    // The tables' string variables (filled before the list exists), then every record of the list.
    ForEachTableEntry(
        [](const ConfigInit& entry)
        {
            if (IsStringType(entry.type) && entry.value)
                StringSlot(entry.value).Reset();
            return true;
        });
    ReleaseStringVariables(g_registered);
    if (g_registered)
        System::PrivateFreeWithDestructor(g_registered, &DestroyVariableList);
    if (g_pending)
        System::PrivateFreeWithDestructor(g_pending, &DestroyVariableList);
    // Null pointers bring back the state before the start, in which strings of tables are deferred
    // again.
    g_registered = nullptr;
    g_pending = nullptr;
    ConfigurationFree(g_libraryTables.tables);
    g_libraryTables = ConfigurationTableList{};
}

Result<void> RegisterConfigurationTable(const ConfigTableAccess* table)
{
    // The executable's own table is always walked by ForEachTableEntry. Listing it here as well,
    // under whichever accessor address, would register its entries twice.
    if (!table || table == &g_configTableAccess || table->getCount == &GetConfigInitCount)
        return OK;
    Spinlock& lock = GetConfigurationLock();
    lock.Lock();
    // A table that is already listed answers OK without registering its entries again.
    Bool ok = FindLibraryTable(table) >= 0;
    if (!ok && g_libraryTables.count == g_libraryTables.capacity)
    {
        const Int capacity = g_libraryTables.capacity ? g_libraryTables.capacity * 2 : 8;
        auto* tables = static_cast<const ConfigTableAccess**>(
            ConfigurationRealloc(g_libraryTables.tables, static_cast<size_t>(capacity) * sizeof(void*)));
        // When the reallocation fails, the old array is still valid and stays in use; the missing
        // room is noticed by the next test.
        if (tables)
        {
            g_libraryTables.tables = tables;
            g_libraryTables.capacity = capacity;
        }
    }
    if (!ok && g_libraryTables.count < g_libraryTables.capacity)
    {
        // Listed before its entries are registered, so that UnregisterConfigurationTable can find
        // the table and undo a registration that stops halfway.
        g_libraryTables.tables[g_libraryTables.count++] = table;
        ok = true;
        // Before the start is completed string variables wait for it, as the executable's do.
        for (Int i = 0, count = table->getCount(); ok && i < count; ++i)
        {
            const ConfigInit& entry = *table->get(i);
            if (g_registered || !IsStringType(entry.type))
                ok = RegisterConfigurationVariable(entry);
        }
    }
    // Released before the undo below, which takes the same lock itself.
    lock.Unlock();
    if (!ok)
    {
        // What was registered of it goes again.
        UnregisterConfigurationTable(table);
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    }
    return OK;
}

namespace
{

// True when record is one of the table's entries (the same key text and the same variable).
Bool IsEntryOfTable(const ConfigInit& record, const ConfigTableAccess& table)
{
    for (Int i = 0, count = table.getCount(); i < count; ++i)
    {
        const ConfigInit& entry = *table.get(i);
        // Comparing the key addresses is enough, since AppendRecord copies the entry with its
        // pointers.
        if (entry.key == record.key && entry.value == record.value)
            return true;
    }
    return false;
}

void RemoveRecordsOfTable(ConfigurationVariableList* list, const ConfigTableAccess& table)
{
    // Runs backwards, so a removal shifts only records that have been checked. An absent list
    // starts at -1 and is skipped.
    for (Int i = list ? list->count - 1 : -1; i >= 0; --i)
        if (IsEntryOfTable(list->records[i], table))
            RemoveRecord(*list, i);
}

// Help records whose text lies in the table (the first registration of a key gave its text).
void RemoveHelpRecordsOfTable(const ConfigTableAccess& table)
{
    for (Int b = 0; b < g_help.bucketCount; ++b)
        for (ConfigurationHelpRecord** link = &g_help.buckets[b]; *link;)
        {
            ConfigurationHelpRecord* record = *link;
            Bool owned = false;
            for (Int i = 0, count = table.getCount(); record->help && !owned && i < count; ++i)
                owned = table.get(i)->help == record->help;
            if (!owned)
            {
                link = &record->next;
                continue;
            }
            *link = record->next;
            ConfigurationFree(record);
            --g_help.count;
        }
}

} // namespace

// Removes what points into the table: list records, help records and string handles. A table that
// is not registered is ignored, which also covers a registration that found no room.
void UnregisterConfigurationTable(const ConfigTableAccess* table)
{
    if (!table)
        return;
    Spinlock& lock = GetConfigurationLock();
    lock.Lock();
    const Int index = FindLibraryTable(table);
    if (index >= 0)
    {
        RemoveRecordsOfTable(g_registered, *table);
        RemoveRecordsOfTable(g_pending, *table);
        RemoveHelpRecordsOfTable(*table);
        // Goes through the table rather than the list, because string variables may have been
        // filled before the list existed.
        for (Int i = 0, count = table->getCount(); i < count; ++i)
        {
            const ConfigInit& entry = *table->get(i);
            if (IsStringType(entry.type) && entry.value)
                StringSlot(entry.value).Reset();
        }
        std::memmove(g_libraryTables.tables + index, g_libraryTables.tables + index + 1,
                     static_cast<size_t>(g_libraryTables.count - index - 1) * sizeof(void*));
        --g_libraryTables.count;
    }
    lock.Unlock();
}

// A binary without a table needs no test here: the null pointer is answered with OK.
Result<void> RegisterBinaryConfigurationTable(BinaryRecord& binary)
{
    return RegisterConfigurationTable(binary.configTable);
}

void UnregisterBinaryConfigurationTable(BinaryRecord& binary)
{
    UnregisterConfigurationTable(binary.configTable);
}

namespace
{

// The Url of a folder variable's text (the empty Url for an empty or unusable text). The folders are handed while
// the classes are made, before the "file" handler exists: a system path goes through the OS layer directly.
// The Url of a configured folder: empty for no text or a text that names no folder; null when memory fails.
Result<Url> ConfiguredFolderUrl(const String& text)
{
    if (text.IsEmpty())
        return Url();
    Result<Url> folder = Url();
    // A leading slash marks a system path; other text is read as a Url.
    if (text.GetChar(0) == U'/')
    {
        Result<CString> path = String::ToCString(text);
        folder = path ? EarlyUrlFromSystemPath(path.GetValue().GetText()) : Result<Url>(path.GetError());
    }
    else
    {
        Url url;
        Result<void> set = url.SetUrl(text, true);
        folder = set ? Result<Url>(std::move(url)) : Result<Url>(set.GetError());
    }
    // Text that names no usable folder becomes the empty Url, so an error that leaves this
    // function means memory ran out.
    if (!folder && !IsOutOfMemory(folder.GetError()))
        return Url();
    return folder;
}

} // namespace

Bool CorrectConfigurationPlaceholders()
{
    // The folders are fetched before the lock is taken, so the hook and the path conversions do
    // not run under the spinlock.
    ConfigurationPathFolders folders;
    if (!GetConfigurationPathFolders(folders))
        return false;
    Spinlock& lock = GetConfigurationLock();
    lock.Lock();
    // The order matters. Markers are replaced first, so that the strings are read with real paths;
    // the strings are registered while g_registered is absent, so they add no records; the list is
    // then built from the tables and holds each entry once.
    Bool ok = ReplacePathMarkers(folders) && RegisterConfigurationStringVariables() &&
              CreateRegisteredConfigurationList();
    // The two folder variables, counted references taken under the lock; the Urls are made outside it.
    const String temp = ok ? StringSlot(&g_tempPath) : String();
    const String prefs = ok ? StringSlot(&g_prefsPath) : String();
    lock.Unlock();
    if (!ok)
        return false;
    const Result<Url> tempFolder = ConfiguredFolderUrl(temp);
    // After a failure of the first folder the second is not tried; the empty Url merely fills the
    // result, and the next test returns false.
    const Result<Url> prefsFolder = tempFolder ? ConfiguredFolderUrl(prefs) : Result<Url>(Url());
    if (!tempFolder || !prefsFolder)
        return false;
    GetConfigurationApplicationHooks().setConfiguredFolders(tempFolder.GetValue(), prefsFolder.GetValue());
    return true;
}

// The locked entry to RegisterConfigurationVariable, for single registrations from outside.
Bool PrivateConfigurationRegister(const ConfigInit& entry)
{
    Spinlock& lock = GetConfigurationLock();
    lock.Lock();
    const Bool ok = RegisterConfigurationVariable(entry);
    lock.Unlock();
    return ok;
}

Int PrivateGetConfigurationCount()
{
    Spinlock& lock = GetConfigurationLock();
    lock.Lock();
    // Zero until the start is completed, as the list does not exist before that.
    const Int count = g_registered ? g_registered->count : 0;
    lock.Unlock();
    return count;
}

Bool PrivateGetConfiguration(Int index, ConfigInit& entry)
{
    Spinlock& lock = GetConfigurationLock();
    lock.Lock();
    Bool ok = false;
    if (g_registered && index >= 0 && index < g_registered->count)
    {
        // Sorting first makes the index follow the key order. The list may change between two
        // calls, so a count taken earlier can be out of date; an index beyond the end then answers
        // false.
        SortList(*g_registered);
        entry = g_registered->records[index];
        ok = true;
    }
    lock.Unlock();
    return ok;
}

namespace
{

// Offers every registered record of key to write under the lock; true when write accepted one.
template <typename WRITE>
Bool WriteRegisteredVariables(const Char* key, WRITE&& write)
{
    if (!key)
        return false;
    Spinlock& lock = GetConfigurationLock();
    lock.Lock();
    Bool written = false;
    // FindRecord gives the first record of the key and has sorted the list, so the others of the
    // same key follow directly.
    Int index = FindRecord(g_registered, key);
    for (; index >= 0 && index < g_registered->count && std::strcmp(g_registered->records[index].key, key) == 0;
         ++index)
        if (g_registered->records[index].value && write(g_registered->records[index]))
            written = true;
    lock.Unlock();
    return written;
}

} // namespace

// Writes the registered variables and leaves the database entry as it is. False means that no
// record of this key had the given type, or that value is null.
Bool BroadcastConfigurationNumber(const Char* key, Int32 type, const void* value)
{
    return value && WriteRegisteredVariables(key,
                                             [&](const ConfigInit& record)
                                             {
                                                 // A record of another type under the same key is
                                                 // passed over, since its variable may have a
                                                 // different size.
                                                 if (record.type != type)
                                                     return false;
                                                 std::memcpy(record.value, value,
                                                             static_cast<size_t>(ValueSize(type)));
                                                 return true;
                                             });
}

Bool BroadcastConfigurationString(const Char* key, const String& value)
{
    return WriteRegisteredVariables(key,
                                    [&](const ConfigInit& record)
                                    {
                                        // Both string types are accepted, as their variables hold
                                        // the same kind of handle.
                                        if (!IsStringType(record.type))
                                            return false;
                                        // A counted reference; the one it replaces is released.
                                        StringSlot(record.value) = value;
                                        return true;
                                    });
}

// Asks whether an entry's value equals one option. Without an entry the default is answered; with
// one, the comparison alone decides.
Bool PrivateQueryConfigurationOption(const Char* key, const Char* option, Bool caseSensitive, Bool defaultResult,
                                     Int32 category, const Char* help)
{
    if (!key)
        return defaultResult;
    Spinlock& lock = GetConfigurationLock();
    lock.Lock();
    Bool result = defaultResult;
    if (help && GetConfigurationHelpFlag() && option)
    {
        // As for the registration-time queries: without its help line the query ends unevaluated.
        ConfigurationHelpRecord* record = AddConfigurationHelpRecord(key, help, category, "");
        if (!record)
        {
            lock.Unlock();
            return defaultResult;
        }
        AppendOptionHelp(*record, option);
    }
    if (ConfigurationEntry* entry = FindConfigurationEntry(key))
    {
        // The value counts as invalid until an option matches it. Once a match has set USED, later
        // questions about other options do not take that back.
        if (entry->state == Int32(CONFIGURATION_STATE::UNASKED))
            entry->state = Int32(CONFIGURATION_STATE::INVALID);
        result = false;
        if (option)
        {
            const Utf16Char* value = entry->value ? entry->value : u"";
            Int i = 0;
            for (;; ++i)
            {
                Utf16Char a = value[i];
                // Widened through UChar, so a byte above 0x7F is compared as a code from 128 to
                // 255 and not as a sign-extended unit.
                Utf16Char b = Utf16Char(UChar(option[i]));
                if (!caseSensitive)
                {
                    a = a >= u'A' && a <= u'Z' ? Utf16Char(a + 32) : a;
                    b = b >= u'A' && b <= u'Z' ? Utf16Char(b + 32) : b;
                }
                if (a != b || !a)
                    break;
            }
            // The loop stops at the first difference or at a common end, and only the latter is a
            // match. "Fast" and "fast" without case end together at 4; "fast2" has '2' there and
            // does not match.
            if (value[i] == 0 && option[i] == 0)
            {
                entry->state = Int32(CONFIGURATION_STATE::USED);
                result = true;
            }
        }
    }
    lock.Unlock();
    return result;
}

// The variable keeps its value when the key has no entry or no readable bool, so the caller can
// set the default beforehand.
Bool PrivateQueryConfigurationBool(const Char* key, Bool* value, Int32 category, const Char* help)
{
    if (!key || !value)
        return false;
    Spinlock& lock = GetConfigurationLock();
    lock.Lock();
    const Bool result = QueryBoolWithHelp(key, value, category, help);
    lock.Unlock();
    return result;
}

} // namespace zelvo

namespace zelvo
{

// Points the core, string conversion and object system hooks at this database. Each is stored with
// release order, so a thread that loads it with acquire order also sees what was written before.
void InstallConfigurationHooks()
{
    g_coreHooks.queryConfigurationBool.store(&PrivateQueryConfigurationBool, std::memory_order_release);
    g_coreHooks.queryConfigurationOption.store(&PrivateQueryConfigurationOption, std::memory_order_release);
    g_queryConfigurationString.store(&QueryConfigurationStringFromDatabase, std::memory_order_release);
    g_objectSystemHooks.registerBinaryConfiguration.store(&RegisterBinaryConfigurationTable, std::memory_order_release);
    g_objectSystemHooks.unregisterBinaryConfiguration.store(&UnregisterBinaryConfigurationTable,
                                                            std::memory_order_release);
}

// Puts the default functions back, so calls through the hooks no longer come to the database.
void RestoreConfigurationHooks()
{
    g_coreHooks.queryConfigurationBool.store(&CoreHookDefaults::QueryConfigurationBool, std::memory_order_release);
    g_coreHooks.queryConfigurationOption.store(&CoreHookDefaults::QueryConfigurationOption, std::memory_order_release);
    g_queryConfigurationString.store(&StringConversionHookDefaults::QueryConfigurationString,
                                     std::memory_order_release);
    g_objectSystemHooks.registerBinaryConfiguration.store(&ObjectSystemHookDefaults::RegisterBinaryConfiguration,
                                                          std::memory_order_release);
    g_objectSystemHooks.unregisterBinaryConfiguration.store(&ObjectSystemHookDefaults::UnregisterBinaryConfiguration,
                                                            std::memory_order_release);
}

// True with the text, false for a null key or a key without entry, and an error when memory fails;
// value is written in the first case only.
Result<Bool> QueryConfigurationStringFromDatabase(const Char* key, String& value)
{
    if (!key)
        return false;
    Spinlock& lock = GetConfigurationLock();
    lock.Lock();
    const ConfigurationEntry* entry = FindConfigurationEntry(key);
    // Copied while the lock is held, as the entry's value may be replaced once it is released.
    // After that the entry pointer is merely tested for null.
    Char* text = entry ? CopyConfigurationEntryText(*entry) : nullptr;
    lock.Unlock();
    if (!entry)
        return false;
    if (!text)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    // The String is made outside the lock: its allocation may ask the configuration itself.
    String made;
    Result<void> set = made.SetCString(text);
    // Freed before the result is examined, so the copy is released on the failing path as well.
    ConfigurationFree(text);
    if (!set)
        return set.GetError();
    value = std::move(made);
    return true;
}

Char* CopyConfigurationEntryText(const ConfigurationEntry& entry)
{
    return CopyConfigurationUnits(entry.value);
}

// Returns a new UTF-8 text that the caller releases with ConfigurationFree; null means no memory.
// Null units give an empty text.
Char* CopyConfigurationUnits(const Utf16Char* units)
{
    Int length = 0;
    while (units && units[length])
        ++length;
    // One UTF-16 unit takes at most 3 bytes in UTF-8, and a surrogate pair takes 4 for its two
    // units, so length * 3 plus the terminator is enough. Two units reserve 7 bytes.
    const Int capacity = length * 3 + 1;
    auto* text = static_cast<Char*>(ConfigurationAlloc(static_cast<size_t>(capacity)));
    if (!text)
        return nullptr;
    text[0] = 0;
    if (units)
        ConfigurationUtf16ToUtf8(units, text, capacity);
    return text;
}

} // namespace zelvo
