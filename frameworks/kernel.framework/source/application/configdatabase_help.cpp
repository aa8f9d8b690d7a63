// The command-line help and the configuration listings, printed after the modules are initialized: the usage
// text with the help records of the chosen category, the entries that nothing accepted, and the full list.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "application/configdatabase.h"
#include "zelvo/formatargs.h"
#include "zelvo/output.h"

namespace zelvo
{

namespace
{

void Line(const Char* text)
{
    OutputText(OUTPUT::DIAGNOSTIC, text, 0, nullptr);
}

// A C-heap text freed when it goes.
struct HeapText
{
    explicit HeapText(Char* text) : text(text) {}
    ~HeapText() { ConfigurationFree(text); }
    HeapText(const HeapText&) = delete;
    HeapText& operator=(const HeapText&) = delete;
    const Char* Get() const { return text ? text : ""; }
    Char* text;
};

Bool SameKey(const ConfigurationEntry* a, const ConfigurationEntry* b)
{
    return a->keyHash == b->keyHash && std::u16string_view(a->key) == std::u16string_view(b->key);
}

Bool KeyIs(const ConfigurationEntry* entry, const Char* word)
{
    Int i = 0;
    for (; word[i]; ++i)
        if (entry->key[i] != Utf16Char(UChar(word[i])))
            return false;
    return entry->key[i] == 0;
}

// The program's name for the usage text, in double quotes when it holds a blank; false without one.
Bool ProgramName(BaseArray<Char>& name)
{
    Result<Url> application = GetConfigurationApplicationHooks().getUrl(APPLICATION_URLTYPE::APPLICATION);
    if (!application)
        return false;
    BaseArray<Char> bytes;
    if (!application.GetValue().GetName().GetCString(bytes))
        bytes.Flush();
    const Bool quoted = std::memchr(bytes.GetCount() ? &bytes[0] : "", ' ', size_t(bytes.GetCount())) != nullptr;
    name.Flush();
    Bool ok = !quoted || name.Append('"');
    for (Int i = 0; ok && i < bytes.GetCount() && bytes[i]; ++i)
        ok = name.Append(bytes[i]);
    ok = ok && (!quoted || name.Append('"')) && name.Append(Char(0));
    if (!ok)
    {
        name.Flush();
        (void)name.Append(Char(0));
    }
    return true;
}

struct CategoryVisit
{
    Int32 category;
};

void PrintRecordOfCategory(const ConfigurationHelpRecord& record, void* context)
{
    if (record.category == static_cast<CategoryVisit*>(context)->category)
        PrintHelpEntry(record);
}

} // namespace

const Char* GetConfigurationOriginName(Int32 origin)
{
    static constexpr const Char* NAMES[] = {"application value", "configuration file value", "environment variable",
                                            "command line argument"};
    // Any origin but a file, the environment or the command line is the program's own.
    return origin >= 1 && origin < 4 ? NAMES[origin] : NAMES[0];
}

void PrintHelpEntry(const ConfigurationHelpRecord& record)
{
    for (const Char* piece = record.help ? record.help : ""; *piece;)
    {
        const size_t length = std::strcspn(piece, "\n");
        if (length)
        {
            const HeapText line(static_cast<Char*>(ConfigurationAlloc(length + 4)));
            if (line.text)
            {
                std::memcpy(line.text, "// ", 3);
                std::memcpy(line.text + 3, piece, length);
                line.text[length + 3] = 0;
            }
            Line(line.Get());
        }
        piece += length;
        if (*piece == '\n')
            ++piece;
    }
    Char line[sizeof(record.key) + sizeof(record.valueText) + sizeof(record.defaultText)];
    std::strcpy(line, record.key);
    std::strcat(line, record.valueText);
    std::strcat(line, record.defaultText);
    Line(line);
    Line("");
}

void PrintCommandLineHelp()
{
    BaseArray<Char> name;
    if (!ProgramName(name))
        return;
    const Char* program = &name[0];
    Line(":::: Help for Command Line ::::");
    Line("");
    Line("Command line values cannot contain spaces, otherwise quotation marks are necessary (either around the "
         "assigned value itself or the whole assignment). Command line parameters supersede values set by a "
         "configuration file or environment variable.");
    Line("");
    ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC,
                 "Example usage: @ g_threadCount=5 g_logfile=\"/Desktop/Main Drive/test.log\" g_diagnostic=true",
                 program);
    Line("");
    Line("To reroute the console output to the current console use:");
    ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "start /b /wait \"parentconsole\" @", program);
    Line("In the console window type \"chcp 65001\" and choose the \"Lucida Console\" font in the terminal windows "
         "to get correct unicode characters printed.");
    Line("");
    Line("");
    Line(":::: Description of all parameters ::::");
    Line("");
    Line("// display regular help");
    Line("help");
    Line("");
    Line("// display specific help for development, controlling modules, registries or implementations");
    Line("help=[dev|module|extension|impl|all]");
    Line("");
    const Int32 chosen = GetConfigurationHelpCategory();
    for (Int32 category = chosen < 0 ? 0 : chosen; category <= (chosen < 0 ? 4 : chosen); ++category)
    {
        CategoryVisit visit{category};
        VisitConfigurationHelpRecords(&PrintRecordOfCategory, &visit);
    }
    ClearConfigurationHelpTable();
}

void ValidateCommandLineArguments()
{
    SortConfigurationEntries();
    const ConfigurationDatabase& db = GetConfigurationDatabase();
    Bool reached = false;
    Bool reported = false;
    for (Int i = 0; i < db.count; ++i)
    {
        const ConfigurationEntry* entry = db.entries[i];
        if (i > 0 && SameKey(db.entries[i - 1], entry))
            continue;
        const Bool repeated = i + 1 < db.count && SameKey(db.entries[i + 1], entry);
        if (entry->state == Int32(CONFIGURATION_STATE::USED) || entry->inherited ||
            (entry->origin == Int32(CONFIGURATION_ORIGIN::ENVIRONMENT) && !repeated))
            continue;
        if (KeyIs(entry, "createdistribution") || KeyIs(entry, "nogui"))
            continue;
        if (!GetConfigurationReportProblems())
            continue;
        const HeapText key(CopyConfigurationUnits(entry->key));
        // A key that names an existing file or folder (an argument given as a path) is never reported; a key
        // that cannot be read as a Url, or whose Url cannot be probed (a relative one), names nothing.
        Url url;
        if (url.SetUrl(StringFromCString(key.Get()), true))
        {
            const IODETECT detected = url.IoDetect();
            if (detected != IODETECT::NONEXISTENT && detected != IODETECT::ERRORSTATE)
                continue;
        }
        reached = true;
        const HeapText value(CopyConfigurationEntryText(*entry));
        const Char* origin = GetConfigurationOriginName(entry->origin);
        const Bool unasked = entry->state == Int32(CONFIGURATION_STATE::UNASKED);
        if (unasked && !GetConfigurationReportUnasked())
            continue;
        if (!reported)
            Line("");
        reported = true;
        if (entry->state == Int32(CONFIGURATION_STATE::OUT_OF_RANGE))
            ZELVO_OUTPUT(OUTPUT::WARNING | OUTPUT::HEADER, "Parameter \"@\" for @ \"@\" out of range", value.Get(),
                         origin, key.Get());
        else if (entry->state == Int32(CONFIGURATION_STATE::INVALID))
            ZELVO_OUTPUT(OUTPUT::WARNING | OUTPUT::HEADER, "Unknown parameter \"@\" for @ \"@\"", value.Get(), origin,
                         key.Get());
        else
            ZELVO_OUTPUT(OUTPUT::WARNING | OUTPUT::HEADER, "Unknown @ \"@\"", origin, key.Get());
    }
    if (reached)
        Line("");
}

void ListConfiguration()
{
    SortConfigurationEntries();
    const ConfigurationDatabase& db = GetConfigurationDatabase();
    if (!db.count)
        return;
    Line("");
    Line("Full list of all configuration database entries:");
    Line("");
    for (Int i = 0; i < db.count; ++i)
    {
        const ConfigurationEntry* entry = db.entries[i];
        if (i > 0 && SameKey(db.entries[i - 1], entry))
            continue;
        const HeapText key(CopyConfigurationUnits(entry->key));
        const HeapText value(CopyConfigurationEntryText(*entry));
        ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "@ = @ (@)", key.Get(), value.Get(), GetConfigurationOriginName(entry->origin));
    }
    Line("");
}

void PrintConfigurationListings()
{
    if (::g_outputUnknownConfiguration)
        ValidateCommandLineArguments();
    if (::g_outputConfiguration)
        ListConfiguration();
}

} // namespace zelvo
