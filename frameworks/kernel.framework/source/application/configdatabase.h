// The configuration database: every key/value pair handed to the program at start (the path defaults, the two
// configuration files, the environment and the command line), kept on the C heap because it is filled before
// the kernel's allocators exist.
//
// Keys and values are zero-terminated UTF-16 arrays. Keys are stored with ASCII letters lower-cased and carry
// a CRC-32C over their code units (two little-endian bytes each), so that sorting and lookup compare integers
// first. Sorted order is keyHash ascending, key, sequence descending: all entries of one key stand together
// and the one read last stands first, which is the one every lookup returns. Sources are read in the order
// path defaults, "config.txt", the application's own file, environment, command line, so a later source
// overrides an earlier one.
#pragma once

#include <cstddef>
#include <cstdio>

#include "zelvo/apibase.h"
#include "zelvo/basearray.h"
#include "zelvo/configinit.h"
#include "zelvo/kernelfolders.h"
#include "zelvo/result.h"
#include "zelvo/spinlock.h"
#include "zelvo/string.h"
#include "zelvo/url.h"

namespace zelvo
{

// Every block of the database (entries, their texts, the help table, the texts handed out) comes from one heap
// function, so that a test can refuse allocations: with a null block it answers a new block of size bytes, with
// a block and a size the block resized, with size 0 it frees the block and answers null; null when memory
// fails. The default is the C heap (realloc and free). The function may only be changed while the database and
// the help table are empty, since blocks go back to the function that made them. Returns the previous one.
using ConfigurationHeapFunction = void* (*)(void* block, std::size_t size);
ConfigurationHeapFunction SetConfigurationHeapFunction(ConfigurationHeapFunction function);
// malloc, calloc, realloc and free on that function (the free of a null block does nothing).
void* ConfigurationAlloc(std::size_t size);
void* ConfigurationAllocClear(std::size_t count, std::size_t size);
void* ConfigurationRealloc(void* block, std::size_t size);
void ConfigurationFree(void* block);

// Where an entry came from; the listings name them.
enum class CONFIGURATION_ORIGIN : Int32
{
    APPLICATION = 0,
    FILE = 1,
    ENVIRONMENT = 2,
    COMMAND_LINE = 3,
};

// What the queries made of an entry.
enum class CONFIGURATION_STATE : Int32
{
    UNASKED = 0,
    INVALID = 1,      // did not parse, no option matched, or a placeholder named a key without entry
    USED = 2,         // asked for and accepted
    OUT_OF_RANGE = 3, // a number outside the asked range, stored clamped
};

struct ConfigurationEntry
{
    Utf16Char* key;   // never empty
    Utf16Char* value; // null: read without a value (reads as the empty text)
    UInt32 keyHash;
    Int64 sequence;
    Int64 intValue;     // cache of the evaluated integer or bool
    Float64 floatValue; // cache of the evaluated float
    Bool resolved;
    Bool inherited;
    Int32 origin;
    Int32 state;
};

struct ConfigurationDatabase
{
    ConfigurationEntry** entries = nullptr;
    Int count = 0;
    Int capacity = 1;
    Int64 nextSequence = 0;
    Bool sorted = true;
    // The run-loop fallback entry is added once per start, whichever file was not read.
    Bool fallbackAdded = false;
};

// The run-loop fallback: added with origin 1 when a configuration file is not read (missing or disabled),
// under the run-loop interface's full key and with sequence -1, so that every configured choice wins over it.
inline constexpr const Char* CONFIGURATION_RUNLOOP_KEY = "net.zelvo.interface.runloop";
inline constexpr const Char* CONFIGURATION_RUNLOOP_FALLBACK = "CmdLineRunLoopImpl";

// The early command-line scan copies this many characters of an argument.
inline constexpr Int CONFIGURATION_EARLY_SCAN_LENGTH = 2047;
// Collected characters of one configuration file line.
inline constexpr Int CONFIGURATION_LINE_BUFFER = 4096;

// The one database and the lock that guards it (with the registration lists and the help table).
ConfigurationDatabase& GetConfigurationDatabase();
Spinlock& GetConfigurationLock();

// Results of the early command-line scan: help mode, the help category (0, 1 "dev", 2 "module",
// 3 "extension", 4 "impl", -1 all) and the start-up path override (inside the argument's own text, or null).
Bool GetConfigurationHelpFlag();
Int32 GetConfigurationHelpCategory();
const Utf16Char* GetConfigurationStartupPathOverride();
// The switches InitConfigurationDatabase stored for the listings.
Bool GetConfigurationReportUnasked();
Bool GetConfigurationReportProblems();

// What the database asks of the application layer: its id (for the application's own file name), the
// application type chosen by "g_dna", its folders (for the path markers and the help's program name) and the
// temporary and preferences folders the configuration names. Null members fall back to the defaults: the id
// "net.zelvo.application.tollivant", System's SetApplicationType, the kernel's own folders (GetKernelFolderUrl; the
// executable puts Application's PrivateGetUrl here), and no folder override. Returns the previous hooks.
struct ConfigurationApplicationHooks
{
    const Char* (*getApplicationId)();
    void (*setApplicationType)(const Char* type);
    Result<Url> (*getUrl)(APPLICATION_URLTYPE kind);
    void (*setConfiguredFolders)(const Url& temp, const Url& prefs);
};
const ConfigurationApplicationHooks& GetConfigurationApplicationHooks();
ConfigurationApplicationHooks SetConfigurationApplicationHooks(const ConfigurationApplicationHooks& hooks);

// The environment block ScanEnvironment reads: null means the process's own (environ). A block is an array of
// "name=value" UTF-8 strings ended by null. Returns the previous block.
const Char* const* SetConfigurationEnvironmentBlock(const Char* const* block);

// Appends one entry (all fields zero, no value) with the key's ASCII letters lower-cased; length -1 takes the
// whole zero-terminated key. The 8-bit form makes one code unit of every byte. Null when an allocation fails
// (then nothing was added) or the key is empty.
ConfigurationEntry* AddConfigurationEntry(const Char* key, Int length);
ConfigurationEntry* AddConfigurationEntry(const Utf16Char* key, Int length);
// Gives an entry a copy of length units (or bytes, each one unit) as its value, replacing any; an empty value
// leaves the entry without one. False when the allocation fails (the entry keeps its old value).
Bool SetConfigurationEntryValue(ConfigurationEntry* entry, const Utf16Char* value, Int length);
Bool SetConfigurationEntryValue(ConfigurationEntry* entry, const Char* value, Int length);

// Sorts the entries when they are not sorted.
void SortConfigurationEntries();
// The entry of key that was read last (ASCII letters compared without case), or null. Sorts first.
ConfigurationEntry* FindConfigurationEntry(const Char* key);
// The index in the sorted entries of the first entry of a UTF-16 key (ASCII letters without case), or -1.
Int FindConfigurationEntryIndex(const Utf16Char* key, Int length);
// True when any entry of the key, regardless of precedence, holds "true" or "1" (without case).
Bool IsConfigurationSwitchSet(const Char* key);
// An entry's value as 8-bit text: code units above 0xFF become "_", ASCII letters lower-cased, at most
// capacity - 1 characters, zero-terminated. Returns the length.
Int ConfigurationValueToLowerText(const Utf16Char* value, Char* buffer, Int capacity);

// Fills the database from every source (under the lock) and registers the table's bool, int and float
// variables; false after a critical line when a source failed. argv holds argc zero-terminated UTF-16
// strings, the program first.
Bool InitConfigurationDatabase(Int32 argc, const Utf16Char* const* argv, Bool reportUnasked, Bool helpMode,
                               Bool reportProblems);
// Frees every entry and returns the database to its empty state; takes no lock.
void FreeConfigurationDatabase();

// The steps of the start, for InitConfigurationDatabase and the tests.
Bool ScanConfigurationSources(Int32 argc, const Utf16Char* const* argv);
// The early scan: help words, "g_startuppath=", the two disabling switches and "g_dna=". Sets the results read
// above; reports through the two out-arguments whether the files and the environment were disabled.
void ScanCommandLineEarly(Int32 argc, const Utf16Char* const* argv, Bool* configFilesDisabled,
                          Bool* environmentDisabled);
Bool ReadConfigurationFile(const Char* name);
Bool ParseConfigurationFile(std::FILE* file, Int32 origin);
Bool ScanEnvironment();
Bool ScanCommandLine(Int32 argc, const Utf16Char* const* argv);
// The name of the application's own file for an application id ("config.tollivant.txt").
void GetApplicationConfigurationFileName(const Char* applicationId, Char* buffer, Int capacity);

// UTF-16 to UTF-8 in capacity bytes, always zero-terminated (an unpaired surrogate becomes U+FFFD); a text
// that does not fit is cut.
void ConfigurationUtf16ToUtf8(const Utf16Char* text, Char* out, Int capacity);
// UTF-8 to a zero-terminated UTF-16 array on the database's heap (free with ConfigurationFree); each ill-formed
// sequence (its longest valid start) becomes one U+FFFD. Null when the allocation fails.
Utf16Char* ConfigurationUtf8ToUtf16(const Char* text, Int* length);

// The path defaults (the four marker entries) and the resolution of one entry's placeholders ("%{key}" and
// "%{inherit}", up to depth 50). A placeholder that leads back to an entry whose resolution is under way fails,
// as do more than CONFIGURATION_MAX_SUBSTITUTIONS substitutions in one entry or a value above
// CONFIGURATION_MAX_VALUE_LENGTH units.
inline constexpr Int32 CONFIGURATION_MAX_DEPTH = 50;
inline constexpr Int CONFIGURATION_MAX_SUBSTITUTIONS = 4096;
inline constexpr Int CONFIGURATION_MAX_VALUE_LENGTH = 1048576;
Bool SetupPathDefaults();
Bool ResolveInheritance(Int index, Int32 depth);
// Replaces [start, start + length) of the entry's value by text (textLength -1: up to its terminator); true only
// when the value changed. False, the value unchanged, for a range beyond the value or a failed allocation.
Bool ReplaceEntryValueRange(ConfigurationEntry* entry, Int start, Int length, const Utf16Char* text, Int textLength);

// The folders that replace the four path markers, in the order of the path defaults (start-up, core libraries,
// temporary, preferences), as UTF-16 system paths; empty for a folder that cannot be had. Asked for before the
// lock is taken, since the application layer may ask the configuration while it answers. False when memory
// fails (a folder is then not taken for one that cannot be had).
struct ConfigurationPathFolders
{
    BaseArray<Utf16Char> paths[4];
};
[[nodiscard]] Bool GetConfigurationPathFolders(ConfigurationPathFolders& folders);
// Replaces every occurrence of every marker in every entry by its folder (the caller holds the lock). False at
// once when a replacement cannot be stored.
Bool ReplacePathMarkers(const ConfigurationPathFolders& folders);

} // namespace zelvo

namespace zelvo
{

struct ConfigInit;

// The help line of one key, recorded by the first query that brings a help text in help mode.
inline constexpr Int CONFIGURATION_HELP_KEY_LENGTH = 1024;
inline constexpr Int CONFIGURATION_HELP_TEXT_LENGTH = 1023;
struct ConfigurationHelpRecord
{
    Char key[CONFIGURATION_HELP_KEY_LENGTH + 1];
    const Char* help; // the registrant's text, not copied
    Char valueText[CONFIGURATION_HELP_TEXT_LENGTH + 1];
    Char defaultText[CONFIGURATION_HELP_TEXT_LENGTH + 1];
    Int32 category;
    ConfigurationHelpRecord* next; // chain of its bucket
};

// The help table (C heap; chained, h = h * 31 + byte over the key, 32 buckets at first, doubling as it fills).
ConfigurationHelpRecord* FindConfigurationHelpRecord(const Char* key);
// Finds or adds the record of key; a new one takes help, category and valueText. Null when memory fails.
ConfigurationHelpRecord* AddConfigurationHelpRecord(const Char* key, const Char* help, Int32 category,
                                                    const Char* valueText);
Int GetConfigurationHelpRecordCount();
// Calls visit for every record (in no particular order).
void VisitConfigurationHelpRecords(void (*visit)(const ConfigurationHelpRecord& record, void* context), void* context);
void ClearConfigurationHelpTable();
// Whether a query of key with the help text has left no help record in help mode (memory failed).
Bool IsConfigurationHelpMissing(const Char* key, const Char* help);
// Appends an option to a record's value form: "=[A]", then "=[A|B]"; an option already listed is left out.
void AppendOptionHelp(ConfigurationHelpRecord& record, const Char* option);

// Evaluation of an entry's value (none reads as empty), cut to limit characters, code units above 0xFF as "_".
// Bools: "true"/"1", "false"/"0" without case. Numbers: blanks, sign, digits (the rest ignored), with the
// C runtime's range rules: a number beyond the type gives its limit. False when the text is no value.
Bool EvaluateConfigurationBool(const Utf16Char* value, Int limit, Bool* result);
Bool EvaluateConfigurationInt(const Utf16Char* value, Int limit, Int64* result);
Bool EvaluateConfigurationFloat(const Utf16Char* value, Int limit, Float64* result);

// The registration-time queries (the caller holds the lock). Each records help in help mode, then fills the
// variable from the key's entry: false and the variable unchanged without an entry or for an invalid value, or
// when the help record cannot be made (the entry is then not evaluated).
// The evaluated number is cached as parsed; every registration clamps it to its own range (state 3 outside).
Bool QueryBoolWithHelp(const Char* key, Bool* variable, Int32 category, const Char* help);
Bool QueryIntWithHelp(const Char* key, Int64* variable, Int64 minimum, Int64 maximum, Int32 category, const Char* help);
Bool QueryFloatWithHelp(const Char* key, Float64* variable, Float64 minimum, Float64 maximum, Int32 category,
                        const Char* help);

// The string query: the variable becomes the entry's text (empty without value), a state of 0 becomes 2;
// false and the variable unchanged without an entry. The caller holds the lock.
Bool QueryStringWithHelp(const Char* key, String* variable, Int32 category, const Char* help);

// One table entry (the caller holds the lock): its variable is filled from the database. A string variable
// first receives a String of its default text (the slot's previous handle released).
Bool RegisterConfigurationVariable(const ConfigInit& entry);
// Registers every string variable of the table, in table order (the caller holds the lock); false when
// memory fails. FreeConfigurationDatabase releases the handles written into string variables.
Bool RegisterConfigurationStringVariables();
// The first record of key in the registered-variable list, or null (also while the list is absent). The
// caller holds the lock.
const ConfigInit* FindRegisteredConfigurationVariable(const Char* key);

// The registered-variable list (copies of table records, sorted by key when asked) is created from the whole
// table when the start is completed; until then registrations only fill their variables. Linked
// registrations (category 6) whose variable is not registered yet wait in the pending list. Both live in
// System memory; FreeConfigurationDatabase frees them. The caller holds the lock.
Bool CreateRegisteredConfigurationList();
void FreeConfigurationVariableLists();
// The tables of module libraries (each library carries its own copy of the table, zelvo/module.h's configTable),
// under the lock. Registering one registers each of its entries as the executable's table is registered (its
// string variables wait for the start's completion when it is not done yet); null, the executable's own table
// and a table registered already are passed over. Unregistering takes the table's records out of both lists and
// out of the help table and releases the handles written into its string variables; a table not registered
// is passed over. FreeConfigurationDatabase forgets every table (their string handles released).
Result<void> RegisterConfigurationTable(const ConfigTableAccess* table);
void UnregisterConfigurationTable(const ConfigTableAccess* table);
// The object-system hooks over the two, for a module library's binary record.
struct BinaryRecord;
Result<void> RegisterBinaryConfigurationTable(BinaryRecord& binary);
void UnregisterBinaryConfigurationTable(BinaryRecord& binary);

// The System backends, each under the lock: a module's table entry; the count of records (0 while the list is
// absent); the record at an index of the key-sorted list (false outside 0 .. count - 1).
Bool PrivateConfigurationRegister(const ConfigInit& entry);
Int PrivateGetConfigurationCount();
Bool PrivateGetConfiguration(Int index, ConfigInit& entry);
// Writes a bool, integer or float into every registered variable of key whose type matches; false when none
// did (the key unregistered or of another type). The database entries stay as they are.
Bool BroadcastConfigurationNumber(const Char* key, Int32 type, const void* value);
// Writes a counted reference of value into every registered string variable of key (the handle it replaces
// released); false when none did.
Bool BroadcastConfigurationString(const Char* key, const String& value);

// The start completion, under the lock (the folders are asked for before): the path markers replaced, the
// string variables registered, the registered-variable list created, and the temporary and preferences
// folders handed to the application layer (outside the lock). False when memory fails.
Bool CorrectConfigurationPlaceholders();

// The early queries, each under the lock (the core hooks point at them while the database runs).
Bool PrivateQueryConfigurationOption(const Char* key, const Char* option, Bool caseSensitive, Bool defaultResult,
                                     Int32 category, const Char* help);
Bool PrivateQueryConfigurationBool(const Char* key, Bool* value, Int32 category, const Char* help);

// While the database runs (from a successful start to its free), the core's bool and option queries and the
// scanner's text lookup ask it; the restore puts the defaults back.
void InstallConfigurationHooks();
void RestoreConfigurationHooks();
// The text lookup: true and the entry's text (empty without value) when the key (without case) has an entry;
// false, the value unchanged, without one; the out-of-memory error, the value unchanged, when the text cannot be
// copied.
[[nodiscard]] Result<Bool> QueryConfigurationStringFromDatabase(const Char* key, String& value);
// The entry's text as UTF-8 on the database's heap ("" without value; the caller frees it with
// ConfigurationFree), or null when memory fails.
Char* CopyConfigurationEntryText(const ConfigurationEntry& entry);
// The same for any zero-terminated UTF-16 text (null gives "").
Char* CopyConfigurationUnits(const Utf16Char* units);

// The help and the listings, printed once the modules are initialized; they take no lock.
// The usage text and every help record of the chosen category (-1: 0 to 4 in turn), then the help table is
// emptied. Nothing at all when the application's Url cannot be had.
void PrintCommandLineHelp();
// One record: its help lines behind "// ", the key with its value form and default, an empty line.
void PrintHelpEntry(const ConfigurationHelpRecord& record);
// The unknown-entry listing when g_outputUnknownConfiguration is set, then the full list when
// g_outputConfiguration is set.
void PrintConfigurationListings();
// The keys that nothing accepted (unknown, invalid, out of range), as warnings with their location.
void ValidateCommandLineArguments();
// Every key with the value read last and its origin.
void ListConfiguration();
// The listings' name of an origin ("application value" ... "command line argument"); an origin other than 1 to 3
// is an "application value".
const Char* GetConfigurationOriginName(Int32 origin);

} // namespace zelvo

// Variables of the database's own unit that the printers read.
extern ::zelvo::Bool g_outputConfiguration;
extern ::zelvo::Bool g_outputUnknownConfiguration;
extern ::zelvo::ConfigStringSlot g_tempPath;
extern ::zelvo::ConfigStringSlot g_prefsPath;
