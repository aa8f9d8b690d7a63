// The defaults of the start-up seams: the configuration read from the command line alone, the application layer's
// folders, mode, features, version and machine information, module loading (general_modules.cpp), a
// single instance that always may run, and the run loop that the object system bound (the command-line loop
// unless the configuration names another).
#include "startup_seams.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

#include "general.h"
#include "general_modules.h"
#include "zelvo/atomicref.h"
#include "zelvo/configinit.h"
#include "zelvo/corehooks.h"
#include "zelvo/corethread.h"
#include "zelvo/cpuid.h"
#include "zelvo/cstring.h"
#include "sys_posix/zelvo/posix_path.h"
#include "zelvo/errortypes.h"
#include "zelvo/floatingpoint.h"
#include "zelvo/formatargs.h"
#include "zelvo/memoryglobals.h"
#include "zelvo/module.h"
#include "zelvo/streamconversion.h"
#include "zelvo/stringconversion.h"
#include "zelvo/jobqueue.h"
#include "zelvo/machine.h"
#include "zelvo/objectsystem.h"
#include "zelvo/runloop.h"
#include "zelvo/threadservices.h"

namespace zelvo
{

// ---------------------------------------------------------------------------------------------------------
// Configuration from the command line
// ---------------------------------------------------------------------------------------------------------

namespace
{

struct CommandLineEntry
{
    std::string key; // lower case
    std::string value;
    std::string givenKey; // as the command line wrote it
};

struct CommandLineConfiguration
{
    std::mutex lock;
    std::vector<CommandLineEntry> entries;
    Bool helpMode = false;
    Int32 helpCategory = -1;
};

CommandLineConfiguration& GetCommandLineConfiguration()
{
    static CommandLineConfiguration configuration;
    return configuration;
}

// The help words and the category each asks for (-2: every listed category).
struct HelpWord
{
    const Char* word;
    Int32 category;
};
constexpr HelpWord HELP_WORDS[] = {{"help", 0},        {"help=dev", 1},  {"help=module", 2},
                                   {"help=extension", 3}, {"help=impl", 4}, {"help=all", -2}};

std::string LowerAscii(std::string text)
{
    for (char& c : text)
    {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return text;
}

Bool EqualsIgnoringAsciiCase(const std::string& a, const Char* b)
{
    return LowerAscii(a) == LowerAscii(b);
}

// The latest value the command line gives the key.
Bool FindEntry(const Char* key, std::string& value)
{
    if (!key)
        return false;
    const std::string wanted = LowerAscii(key);
    CommandLineConfiguration& configuration = GetCommandLineConfiguration();
    std::lock_guard<std::mutex> guard(configuration.lock);
    for (auto entry = configuration.entries.rbegin(); entry != configuration.entries.rend(); ++entry)
    {
        if (entry->key == wanted)
        {
            value = entry->value;
            return true;
        }
    }
    return false;
}

// "true"/"1" and "false"/"0" (ASCII case ignored); false for any other text.
Bool ParseBool(const std::string& text, Bool& value)
{
    const std::string lower = LowerAscii(text);
    if (lower == "true" || lower == "1")
        value = true;
    else if (lower == "false" || lower == "0")
        value = false;
    else
        return false;
    return true;
}

Bool ParseInt(const std::string& text, Int64& value)
{
    if (text.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != 0)
        return false;
    // Out of range: the clamped end of the type, which the variable's range clamps further.
    value = Int64(parsed);
    return true;
}

Bool ParseFloat(const std::string& text, Float64& value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != 0)
        return false;
    value = parsed;
    return true;
}

// A value inside the variable's range (a registration without a valid range keeps the value).
template <typename T> T ClampToRange(T value, T minimum, T maximum)
{
    return minimum <= maximum ? std::clamp(value, minimum, maximum) : value;
}

// One argument as an entry: one "-" removed, the key up to the first "=" lower-cased, one pair of quotes
// removed from the value.
CommandLineEntry MakeEntry(std::string text)
{
    if (!text.empty() && text[0] == '-')
        text.erase(0, 1);
    CommandLineEntry entry;
    const size_t equals = text.find('=');
    entry.givenKey = text.substr(0, equals);
    entry.key = LowerAscii(entry.givenKey);
    if (equals != std::string::npos)
        entry.value = text.substr(equals + 1);
    if (entry.value.size() >= 2 && entry.value.front() == '"' && entry.value.back() == '"')
        entry.value = entry.value.substr(1, entry.value.size() - 2);
    return entry;
}

// The bool, integer and float variables take their command-line values (strings wait for the allocators).
void FillPlainVariables()
{
    const Int count = GetConfigInitCount();
    for (Int index = 0; index < count; ++index)
    {
        const ConfigInit* init = GetConfigInit(index);
        if (!init || !init->key || !init->value)
            continue;
        std::string text;
        if (!FindEntry(init->key, text))
            continue;
        switch (CONFIGURATION_TYPE(init->type))
        {
            case CONFIGURATION_TYPE::BOOL:
            {
                Bool value = false;
                if (ParseBool(text, value))
                    *static_cast<Bool*>(init->value) = value;
                break;
            }
            case CONFIGURATION_TYPE::INT:
            {
                Int64 value = 0;
                if (ParseInt(text, value))
                    *static_cast<Int*>(init->value) = Int(ClampToRange<Int64>(value, init->intMinimum, init->intMaximum));
                break;
            }
            case CONFIGURATION_TYPE::FLOAT:
            {
                Float64 value = 0.0;
                if (ParseFloat(text, value))
                    *static_cast<Float*>(init->value) =
                        Float(ClampToRange<Float64>(value, init->floatMinimum, init->floatMaximum));
                break;
            }
            default: break;
        }
    }
}

String& StringSlot(const ConfigInit& init)
{
    static_assert(sizeof(String) == sizeof(ConfigStringSlot), "a string variable is one handle");
    return *reinterpret_cast<String*>(init.value);
}

Bool IsStringVariable(const ConfigInit& init)
{
    return init.value && (CONFIGURATION_TYPE(init.type) == CONFIGURATION_TYPE::STRING ||
                          CONFIGURATION_TYPE(init.type) == CONFIGURATION_TYPE::STRING_UTF16);
}

Bool QueryBool(const Char* key, Bool* value, Int32, const Char*)
{
    std::string text;
    Bool parsed = false;
    if (!FindEntry(key, text) || !ParseBool(text, parsed))
        return false;
    if (value)
        *value = parsed;
    return true;
}

Bool QueryOption(const Char* key, const Char* option, Bool caseSensitive, Bool defaultResult, Int32, const Char*)
{
    std::string text;
    if (!FindEntry(key, text))
    {
        // The application's own system class serves the System interface unless the command line names another.
        if (key && LowerAscii(key) == "net.zelvo.interface.system")
            text = "MySystemImpl";
        else
            return defaultResult;
    }
    if (!option)
        return false;
    return caseSensitive ? text == option : EqualsIgnoringAsciiCase(text, option);
}

Bool QueryString(const Char* key, String& value)
{
    std::string text;
    if (!FindEntry(key, text))
        return StringConversionHookDefaults::QueryConfigurationString(key, value);
    return Bool(value.SetCString(text.c_str()));
}

Bool DefaultInitConfigurationDatabase(Int32 argc, const Utf16Char* const* argv, Bool, Bool, Bool)
{
    CommandLineConfiguration& configuration = GetCommandLineConfiguration();
    {
        std::lock_guard<std::mutex> guard(configuration.lock);
        configuration.entries.clear();
        configuration.helpMode = false;
        configuration.helpCategory = -1;
        for (Int32 index = 1; index < argc && argv; ++index)
        {
            const std::string text = Utf16ToUtf8(argv[index]);
            Bool isHelp = false;
            for (const HelpWord& word : HELP_WORDS)
            {
                if (text == word.word)
                {
                    isHelp = true;
                    if (!configuration.helpMode)
                    {
                        configuration.helpMode = true;
                        configuration.helpCategory = word.category;
                    }
                }
            }
            if (!isHelp)
                configuration.entries.push_back(MakeEntry(text));
        }
    }
    g_coreHooks.queryConfigurationBool.store(&QueryBool, std::memory_order_release);
    g_coreHooks.queryConfigurationOption.store(&QueryOption, std::memory_order_release);
    g_queryConfigurationString.store(&QueryString, std::memory_order_release);
    FillPlainVariables();
    return true;
}

void DefaultFreeConfigurationDatabase()
{
    const Int count = GetConfigInitCount();
    for (Int index = 0; index < count; ++index)
    {
        const ConfigInit* init = GetConfigInit(index);
        if (init && IsStringVariable(*init))
            StringSlot(*init).Reset();
    }
    g_coreHooks.queryConfigurationBool.store(&CoreHookDefaults::QueryConfigurationBool, std::memory_order_release);
    g_coreHooks.queryConfigurationOption.store(&CoreHookDefaults::QueryConfigurationOption,
                                               std::memory_order_release);
    g_queryConfigurationString.store(&StringConversionHookDefaults::QueryConfigurationString,
                                     std::memory_order_release);
    CommandLineConfiguration& configuration = GetCommandLineConfiguration();
    std::lock_guard<std::mutex> guard(configuration.lock);
    configuration.entries.clear();
    configuration.entries.shrink_to_fit();
    configuration.helpMode = false;
    configuration.helpCategory = -1;
}

Bool DefaultIsHelpMode()
{
    CommandLineConfiguration& configuration = GetCommandLineConfiguration();
    std::lock_guard<std::mutex> guard(configuration.lock);
    return configuration.helpMode;
}

Int32 DefaultGetHelpCategory()
{
    CommandLineConfiguration& configuration = GetCommandLineConfiguration();
    std::lock_guard<std::mutex> guard(configuration.lock);
    return configuration.helpCategory;
}

std::string StartupFolderPath();

// The string variables: the command line's value, else the default text with "%{g_startupPath}" replaced by the
// start-up folder.
void DefaultCorrectConfigurationPlaceholders()
{
    const Int count = GetConfigInitCount();
    for (Int index = 0; index < count; ++index)
    {
        const ConfigInit* init = GetConfigInit(index);
        if (!init || !init->key || !IsStringVariable(*init))
            continue;
        String& slot = StringSlot(*init);
        std::string text;
        if (FindEntry(init->key, text))
        {
            (void)slot.SetCString(text.c_str());
            continue;
        }
        if (CONFIGURATION_TYPE(init->type) == CONFIGURATION_TYPE::STRING_UTF16)
        {
            if (init->defaultTextUtf16 && slot.IsEmpty())
                (void)slot.SetUtf16(init->defaultTextUtf16);
            continue;
        }
        if (!init->defaultText || slot.IsPopulated())
            continue;
        std::string value = init->defaultText;
        const std::string marker = "%{g_startupPath}";
        for (size_t at = value.find(marker); at != std::string::npos; at = value.find(marker))
            value.replace(at, marker.size(), StartupFolderPath());
        (void)slot.SetCString(value.c_str());
    }
}

// Splits a help text at its line breaks, each line behind "// ".
void PrintHelpText(const Char* help)
{
    std::string text = help ? help : "";
    size_t start = 0;
    for (;;)
    {
        const size_t end = text.find('\n', start);
        const std::string line = "// " + text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        OutputText(OUTPUT::DIAGNOSTIC, line.c_str(), 0, nullptr);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
}

void DefaultPrintCommandLineHelp()
{
    const Int32 category = DefaultGetHelpCategory();
    OutputText(OUTPUT::DIAGNOSTIC, ":::: Help for Command Line ::::", 0, nullptr);
    const Int count = GetConfigInitCount();
    for (Int index = 0; index < count; ++index)
    {
        const ConfigInit* init = GetConfigInit(index);
        if (!init || !init->key)
            continue;
        const Bool listed = category == -2 ? (init->category != Int32(CONFIGURATION_CATEGORY::NEVER) &&
                                              init->category != Int32(CONFIGURATION_CATEGORY::LINKED))
                                           : init->category == category;
        if (!listed)
            continue;
        PrintHelpText(init->help);
        OutputText(OUTPUT::DIAGNOSTIC, init->key, 0, nullptr);
        OutputText(OUTPUT::DIAGNOSTIC, "", 0, nullptr);
    }
}

void DefaultPrintConfigurationListings()
{
    std::string listing;
    Bool wanted = false;
    if (!FindEntry("g_outputConfiguration", listing) || !ParseBool(listing, wanted) || !wanted)
        return;
    std::vector<CommandLineEntry> entries;
    {
        CommandLineConfiguration& configuration = GetCommandLineConfiguration();
        std::lock_guard<std::mutex> guard(configuration.lock);
        entries = configuration.entries;
    }
    for (const CommandLineEntry& entry : entries)
    {
        ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "@ = @ (command line argument)", entry.givenKey.c_str(),
                     entry.value.c_str());
    }
}

} // namespace

Bool GetCommandLineConfigurationValue(const Char* key, String& value)
{
    std::string text;
    if (!FindEntry(key, text))
        return false;
    return Bool(value.SetCString(text.c_str()));
}

// ---------------------------------------------------------------------------------------------------------
// Application layer
// ---------------------------------------------------------------------------------------------------------

namespace
{

struct ApplicationLayerState
{
    std::mutex lock;
    std::vector<std::string> arguments;
    Url configuredTemp;
    Url configuredPrefs;
    BaseArray<Url> modulePaths;
    DataDictionary machineInfo;
    Bool machineInfoMade = false;
    LockedRefSlot messageObservable{0};
};

ApplicationLayerState& GetApplicationLayerState()
{
    static ApplicationLayerState* state = new ApplicationLayerState; // outlives every static destructor
    return *state;
}

constinit std::atomic<Int32> g_applicationMode{Int32(APPLICATIONMODE::DONTWAIT)};
constinit std::atomic<UInt32> g_applicationFeatures{UInt32(APPLICATIONFEATURE::USERINTERFACE)};

std::string ExecutablePath()
{
    char buffer[4096];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (length <= 0)
        return std::string();
    return std::string(buffer, size_t(length));
}

std::string StartupFolderPath()
{
    std::string configured;
    if (FindEntry("g_startuppath", configured) && !configured.empty())
    {
        while (configured.size() > 1 && configured.back() == '/')
            configured.pop_back();
        return configured;
    }
    const std::string executable = ExecutablePath();
    const size_t slash = executable.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    return slash == 0 ? std::string("/") : executable.substr(0, slash);
}

Result<Url> UrlOfPath(const std::string& path)
{
    if (path.empty())
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "The folder of the application cannot be determined.");
    return EarlyUrlFromSystemPath(path.c_str());
}

const Char* UrlTypeName(APPLICATION_URLTYPE kind)
{
    static constexpr const Char* NAMES[] = {"STARTUP_DIR",
                                            "APPLICATION",
                                            "APP_EXECUTABLE",
                                            "CORELIBS_DIR",
                                            "RESOURCE_DIR",
                                            "TEMP_DIR",
                                            "PREFS_DIR",
                                            "GLOBALPREFS_DIR",
                                            "DESKTOP_DIR",
                                            "USER_HOME_DIR",
                                            "USER_DOCUMENTS_DIR",
                                            "SYSTEM_PROGRAMS_DIR",
                                            "CURRENT_WORKING_DIR",
                                            "CURRENT_MODULE_DIR",
                                            "CURRENT_MODULE_RESOURCE_DIR",
                                            "LIBRARY_DIR",
                                            "PREFS_DIR_STATIC"};
    const Int index = Int(kind);
    return index >= 0 && index < Int(sizeof(NAMES) / sizeof(NAMES[0])) ? NAMES[index] : "unknown";
}

Result<Url> KernelFolderOrConfigured(APPLICATION_URLTYPE kind)
{
    ApplicationLayerState& state = GetApplicationLayerState();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        const Url& configured = kind == APPLICATION_URLTYPE::TEMP_DIR    ? state.configuredTemp
                                : kind == APPLICATION_URLTYPE::PREFS_DIR ? state.configuredPrefs
                                                                         : Url();
        if (!configured.IsEmpty())
            return configured;
    }
    return GetKernelFolderUrl(kind);
}

Result<Url> DefaultPrivateGetUrl(APPLICATION_URLTYPE kind, const Char*, const BinaryRecord*)
{
    switch (kind)
    {
        case APPLICATION_URLTYPE::STARTUP_DIR: return UrlOfPath(StartupFolderPath());
        case APPLICATION_URLTYPE::APPLICATION:
        case APPLICATION_URLTYPE::APP_EXECUTABLE: return UrlOfPath(ExecutablePath());
        case APPLICATION_URLTYPE::CORELIBS_DIR:
        case APPLICATION_URLTYPE::LIBRARY_DIR:
        {
            const std::string folder = StartupFolderPath();
            if (folder.empty())
                return UrlOfPath(folder);
            return UrlOfPath((folder == "/" ? std::string() : folder) +
                             (kind == APPLICATION_URLTYPE::CORELIBS_DIR ? "/corelibs" : "/library"));
        }
        case APPLICATION_URLTYPE::RESOURCE_DIR:
        case APPLICATION_URLTYPE::TEMP_DIR:
        case APPLICATION_URLTYPE::PREFS_DIR: return KernelFolderOrConfigured(kind);
        case APPLICATION_URLTYPE::GLOBALPREFS_DIR:
        {
            Result<Url> prefs = KernelFolderOrConfigured(APPLICATION_URLTYPE::PREFS_DIR);
            if (!prefs)
                return prefs;
            return prefs.GetValue().GetDirectory();
        }
        default: break;
    }
    String message;
    if (FormattedString* text = FormatText("pathType @(@) unsupported", UrlTypeName(kind), Int32(kind)))
        message = FormattedStringToString(text);
    return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, message);
}

void DefaultSetCommandLineArguments(Int32 argc, const Utf16Char* const* argv)
{
    ApplicationLayerState& state = GetApplicationLayerState();
    std::lock_guard<std::mutex> guard(state.lock);
    state.arguments.clear();
    for (Int32 index = 1; index < argc && argv; ++index)
        state.arguments.push_back(Utf16ToUtf8(argv[index]));
}

Int DefaultGetCommandLineArgCount()
{
    ApplicationLayerState& state = GetApplicationLayerState();
    std::lock_guard<std::mutex> guard(state.lock);
    return Int(state.arguments.size());
}

String DefaultGetCommandLineArg(Int index)
{
    std::string text;
    {
        ApplicationLayerState& state = GetApplicationLayerState();
        std::lock_guard<std::mutex> guard(state.lock);
        if (index < 0 || index >= Int(state.arguments.size()))
            return String();
        text = state.arguments[size_t(index)];
    }
    String argument;
    (void)argument.SetCString(text.c_str());
    return argument;
}

void DefaultSetConfiguredFolders(const Url& temp, const Url& prefs)
{
    ApplicationLayerState& state = GetApplicationLayerState();
    std::lock_guard<std::mutex> guard(state.lock);
    if (!temp.IsEmpty())
        state.configuredTemp = temp;
    if (!prefs.IsEmpty())
        state.configuredPrefs = prefs;
}

Result<BaseArray<Url>> DefaultGetModulePaths()
{
    ApplicationLayerState& state = GetApplicationLayerState();
    std::lock_guard<std::mutex> guard(state.lock);
    BaseArray<Url> copy;
    for (const Url& path : state.modulePaths)
    {
        if (!copy.Append(path))
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    }
    return copy;
}

Result<void> DefaultSetModulePaths(const BaseArray<Url>& paths)
{
    BaseArray<Url> copy;
    for (const Url& path : paths)
    {
        if (!copy.Append(path))
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    }
    ApplicationLayerState& state = GetApplicationLayerState();
    std::lock_guard<std::mutex> guard(state.lock);
    std::swap(state.modulePaths, copy);
    return OK;
}

APPLICATIONMODE DefaultGetApplicationMode()
{
    return APPLICATIONMODE(g_applicationMode.load(std::memory_order_acquire));
}

// The mode only moves forward; the request 0x40000000 releases the installation lock and is never stored.
Bool DefaultPrivateSetApplicationMode(Int32 mode)
{
    if (mode == APPLICATIONMODE_RELEASE_INSTALLATION_LOCK)
    {
        if (g_startupSeams.releaseInstallationLock)
            g_startupSeams.releaseInstallationLock();
        return false;
    }
    Int32 current = g_applicationMode.load(std::memory_order_acquire);
    for (;;)
    {
        const Bool forward =
            (mode == Int32(APPLICATIONMODE::KEEPRUNNING) && current == Int32(APPLICATIONMODE::DONTWAIT)) ||
            (mode == Int32(APPLICATIONMODE::SHUTDOWN) && (current == Int32(APPLICATIONMODE::DONTWAIT) ||
                                                          current == Int32(APPLICATIONMODE::KEEPRUNNING)));
        if (!forward)
            return false;
        if (g_applicationMode.compare_exchange_weak(current, mode, std::memory_order_acq_rel))
            return true;
    }
}

Bool DefaultPrivateGetFeature(UInt32 features)
{
    return (g_applicationFeatures.load(std::memory_order_acquire) & features) == features;
}

UInt32 DefaultSetFeature(UInt32 features, Bool on)
{
    if (on)
        return g_applicationFeatures.fetch_or(features, std::memory_order_acq_rel) | features;
    return g_applicationFeatures.fetch_and(~features, std::memory_order_acq_rel) & ~features;
}

ObservableRef DefaultObservableApplicationMessage(Bool create)
{
    return GetLazyObservable(GetApplicationLayerState().messageObservable, ObjectRef(),
                             Id::FromLiteral("ObservableApplicationMessage"), create);
}

Result<void> DefaultPrivateGetVersion(Int64& version, String& build)
{
    version = 0;
    build = String();
    return build.SetCString("Unknown");
}

template <typename T> Result<void> StoreMachineValue(DataDictionary& dictionary, const AttributeId& attribute, T value)
{
    Data data;
    Result<void> made = SetDataValue<T>(data, std::move(value));
    if (!made)
        return made;
    Result<Data> key = MakeAttributeKey(attribute);
    if (!key)
        return key.GetError();
    return dictionary.SetData(std::move(key.GetValue()), std::move(data));
}

Result<void> StoreMachineText(DataDictionary& dictionary, const AttributeId& attribute, const std::string& text)
{
    String value;
    Result<void> set = value.SetCString(text.c_str());
    if (!set)
        return set;
    return StoreMachineValue<String>(dictionary, attribute, std::move(value));
}

// "Linux 6.1.0-13-amd64": the system name, a blank and the whole release.
std::string OsVersionText()
{
    struct utsname names
    {
    };
    if (::uname(&names) != 0)
        return "Unknown";
    return std::string(names.sysname) + " " + names.release;
}

// The kernel's machine information (the computer name), extended by what the application knows of the machine.
Result<DataDictionary> MakeMachineInfo()
{
    Result<DataDictionary> base = MachineHookDefaults::GetMachineInfo();
    if (!base)
        return base.GetError();
    DataDictionary info = std::move(base.GetValue());
    Result<void> stored = StoreMachineText(info, g_machineInfoOsVersion, OsVersionText());
    if (stored)
        stored = StoreMachineText(info, g_machineInfoUniqueOsIdentifier, "");
    if (stored)
        stored = StoreMachineValue<Id>(info, g_machineInfoUniqueOsIdentifierSource, Id::FromLiteral("none"));
    if (stored)
        stored = StoreMachineValue<Int32>(info, g_machineInfoNumberOfProcessors, Int32(GetLogicalProcessorCount()));
    if (stored)
        stored = StoreMachineValue<Int32>(info, g_machineInfoNumberOfPhysicalCores, Int32(GetPhysicalCoreCount()));
    if (stored)
    {
        String memory = String::IntToString(Int64(GetPhysicalMemorySize(false)));
        stored = StoreMachineValue<String>(info, g_machineInfoPhysicalMemory, std::move(memory));
    }
    if (stored)
    {
        String brand;
        Result<void> made = brand.SetCString(GetCpuBrand());
        stored = made ? StoreMachineValue<String>(info, g_machineInfoProcessorName, CleanProcessorName(brand)) : made;
    }
    if (stored)
    {
        Result<BaseArray<Id>> languages = GetPreferredUiLanguages();
        std::string text = "{";
        if (languages)
        {
            Bool first = true;
            for (const Id& language : languages.GetValue())
            {
                if (!first)
                    text += ",";
                first = false;
                text.append(language.GetText(), size_t(language.GetLength()));
            }
        }
        text += "}";
        stored = StoreMachineText(info, g_machineInfoLanguages, languages && !languages.GetValue().IsEmpty()
                                                                    ? text
                                                                    : std::string("nullptr"));
    }
    const CpuFeatures features = GetCpuFeatures();
    const std::pair<const AttributeId*, Bool> flags[] = {
        {&g_machineInfoSupportSse2, features.sse2},   {&g_machineInfoSupportSse3, features.sse3},
        {&g_machineInfoSupportSsse3, features.ssse3}, {&g_machineInfoSupportSse41, features.sse41},
        {&g_machineInfoSupportSse42, features.sse42}, {&g_attributeSupportAvx, features.avx},
        {&g_attributeSupportFma, features.fma},       {&g_attributeSupportAes, features.aes},
        {&g_attributeSupportPclmulqdq, features.pclmulqdq}, {&g_attributeSupportAvx2, features.avx2}};
    for (const auto& flag : flags)
    {
        if (stored)
            stored = StoreMachineValue<Bool>(info, *flag.first, flag.second);
    }
    if (!stored)
        return stored.GetError();
    return info;
}

Result<DataDictionary> DefaultGetMachineInfo()
{
    ApplicationLayerState& state = GetApplicationLayerState();
    std::lock_guard<std::mutex> guard(state.lock);
    if (!state.machineInfoMade)
    {
        Result<DataDictionary> made = MakeMachineInfo();
        if (!made)
            return made.GetError();
        state.machineInfo = std::move(made.GetValue());
        state.machineInfoMade = true;
    }
    return state.machineInfo;
}

Result<void> DefaultInitApplication()
{
    // A start-up path from the command line also moves the kernel's resources below it.
    std::string configured;
    if (FindEntry("g_startuppath", configured) && !configured.empty())
    {
        Result<Url> resource = UrlOfPath(StartupFolderPath() + "/resource");
        if (resource)
            (void)SetKernelFolderUrl(APPLICATION_URLTYPE::RESOURCE_DIR, resource.GetValue());
    }
    Result<void> tables = InitUnicodeTables();
    if (!tables)
        return tables;
    if (g_startupSeams.correctConfigurationPlaceholders)
        g_startupSeams.correctConfigurationPlaceholders();
    return OK;
}

void DefaultFreeApplication()
{
    ApplicationLayerState& state = GetApplicationLayerState();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        state.machineInfo.Reset();
        state.machineInfoMade = false;
        state.modulePaths.Reset();
        state.configuredTemp.Reset();
        state.configuredPrefs.Reset();
    }
    ResetLazyObservableSlot(state.messageObservable);
    FreeUnicodeTables();
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Modules
// ---------------------------------------------------------------------------------------------------------

ModuleSearchLists& GetModuleSearchLists()
{
    static ModuleSearchLists* lists = new ModuleSearchLists; // outlives every static destructor
    return *lists;
}

namespace
{

Result<Bool> DefaultCheckSingleInstance()
{
    return true;
}

void DefaultReleaseInstallationLock() {}

// ---------------------------------------------------------------------------------------------------------
// The run loop: the bound run-loop interface
// ---------------------------------------------------------------------------------------------------------

Bool DefaultIsRunLoopBound()
{
    return IsRunLoopBound();
}

Result<void> DefaultEnterLoop(Bool wait)
{
    return RunLoop::EnterLoop(wait);
}

void DefaultExitLoop()
{
    RunLoop::ExitLoop();
}

ObservableRef DefaultObservableExitLoop(Bool create)
{
    return RunLoop::ObservableExitLoop(create);
}

Result<void> DefaultAddMainJob(JobInterfacePart* mainJob, JobInterfacePart* moduleInitJob)
{
    if (moduleInitJob)
        return ThreadServicesInterface::AddFinishedObserver(moduleInitJob, mainJob,
                                                            JobQueueInterface::GetMainThreadQueue());
    ThreadServicesInterface::Enqueue(mainJob, JobQueueInterface::GetMainThreadQueue());
    return OK;
}

} // namespace

void PrivateResetApplicationMode()
{
    g_applicationMode.store(Int32(APPLICATIONMODE::DONTWAIT), std::memory_order_release);
}

StartupSeams GetDefaultStartupSeams()
{
    StartupSeams seams{};
    seams.initConfigurationDatabase = &DefaultInitConfigurationDatabase;
    seams.freeConfigurationDatabase = &DefaultFreeConfigurationDatabase;
    seams.isHelpMode = &DefaultIsHelpMode;
    seams.getHelpCategory = &DefaultGetHelpCategory;
    seams.correctConfigurationPlaceholders = &DefaultCorrectConfigurationPlaceholders;
    seams.printCommandLineHelp = &DefaultPrintCommandLineHelp;
    seams.printConfigurationListings = &DefaultPrintConfigurationListings;
    seams.initApplication = &DefaultInitApplication;
    seams.freeApplication = &DefaultFreeApplication;
    seams.setCommandLineArguments = &DefaultSetCommandLineArguments;
    seams.getCommandLineArgCount = &DefaultGetCommandLineArgCount;
    seams.getCommandLineArg = &DefaultGetCommandLineArg;
    seams.privateGetUrl = &DefaultPrivateGetUrl;
    seams.setConfiguredFolders = &DefaultSetConfiguredFolders;
    seams.getModulePaths = &DefaultGetModulePaths;
    seams.setModulePaths = &DefaultSetModulePaths;
    seams.getApplicationMode = &DefaultGetApplicationMode;
    seams.privateSetApplicationMode = &DefaultPrivateSetApplicationMode;
    seams.privateGetFeature = &DefaultPrivateGetFeature;
    seams.setFeature = &DefaultSetFeature;
    seams.observableApplicationMessage = &DefaultObservableApplicationMessage;
    seams.privateGetVersion = &DefaultPrivateGetVersion;
    seams.getMachineInfo = &DefaultGetMachineInfo;
    seams.readModuleList = &ReadModuleList;
    seams.loadModules = &LoadModules;
    seams.freeModuleSearchLists = &FreeModuleSearchLists;
    seams.unloadAllModules = &UnloadAllModules;
    seams.checkSingleInstance = &DefaultCheckSingleInstance;
    seams.releaseInstallationLock = &DefaultReleaseInstallationLock;
    seams.isRunLoopBound = &DefaultIsRunLoopBound;
    seams.enterLoop = &DefaultEnterLoop;
    seams.exitLoop = &DefaultExitLoop;
    seams.observableExitLoop = &DefaultObservableExitLoop;
    seams.initMemoryGlobals = &InitMemoryGlobals;
    seams.initCoreThreads = &InitCoreThreads;
    seams.startObjectSystem = &StartObjectSystem;
    seams.addMainJob = &DefaultAddMainJob;
    seams.trace = nullptr;
    seams.beforeEnterLoop = nullptr;
    seams.debuggerAttached = &IsDebuggerAttached;
    seams.debuggerPollSeconds = 1.0;
    return seams;
}

StartupSeams g_startupSeams = GetDefaultStartupSeams();

} // namespace zelvo
