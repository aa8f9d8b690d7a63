// The defaults of the start-up seams: the configuration database (its sources, placeholders, help and listings),
// the application layer's folders, mode, features, version and machine information, module loading
// (general_modules.cpp), a single instance that always may run, and the run loop that the object system bound (the
// command-line loop unless the configuration names another).
#include "startup_seams.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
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
#include "sys_posix/zelvo/posix_machineinfo.h"
#include "sys_posix/zelvo/posix_path.h"
#include "sys_posix/zelvo/posix_urlprotocol.h"
#include "zelvo/errortypes.h"
#include "zelvo/floatingpoint.h"
#include "zelvo/formatargs.h"
#include "zelvo/memoryglobals.h"
#include "zelvo/module.h"
#include "application/configdatabase.h"
#include "sys_posix/zelvo/posix_application.h"
#include "zelvo/streamconversion.h"
#include "zelvo/stringconversion.h"
#include "zelvo/jobqueue.h"
#include "zelvo/machine.h"
#include "zelvo/objectsystem.h"
#include "zelvo/runloop.h"
#include "zelvo/threadservices.h"
#include "zelvo/versionfile.h"

namespace zelvo
{

// ---------------------------------------------------------------------------------------------------------
// Configuration: the database of the sources, placeholders, help and listings
// ---------------------------------------------------------------------------------------------------------

namespace
{

// The application's folders of the kernel module, through the seam that Application's PrivateGetUrl serves (its
// table is not bound yet when the application's initialization completes the configuration).
Result<Url> ApplicationUrl(APPLICATION_URLTYPE kind)
{
    return g_startupSeams.privateGetUrl(kind, "net.zelvo.kernel", &g_zelvo);
}

void ConfiguredFolders(const Url& temp, const Url& prefs)
{
    if (g_startupSeams.setConfiguredFolders)
        g_startupSeams.setConfiguredFolders(temp, prefs);
}

// The database answers the folders through the application and hands it the folders it names.
Bool DefaultInitConfigurationDatabase(Int32 argc, const Utf16Char* const* argv, Bool reportUnasked, Bool helpMode,
                                      Bool reportProblems)
{
    (void)SetConfigurationApplicationHooks({nullptr, nullptr, &ApplicationUrl, &ConfiguredFolders});
    return InitConfigurationDatabase(argc, argv, reportUnasked, helpMode, reportProblems);
}

void DefaultFreeConfigurationDatabase()
{
    FreeConfigurationDatabase();
    ClearConfigurationHelpTable();
}

Bool DefaultIsHelpMode()
{
    return GetConfigurationHelpFlag();
}

Int32 DefaultGetHelpCategory()
{
    return GetConfigurationHelpCategory();
}

void DefaultCorrectConfigurationPlaceholders()
{
    if (!CorrectConfigurationPlaceholders())
        OutputText(OUTPUT::CRITICAL | OUTPUT::HEADER, "Could not correct configuration placeholders.", __LINE__,
                   __FILE__);
}

// The value the command line gives key (the entry read last, when it came from the command line), as UTF-8.
Bool FindEntry(const Char* key, std::string& value)
{
    if (!key)
        return false;
    Spinlock& lock = GetConfigurationLock();
    lock.Lock();
    const ConfigurationEntry* entry = FindConfigurationEntry(key);
    Char* text = entry && entry->origin == Int32(CONFIGURATION_ORIGIN::COMMAND_LINE)
                     ? CopyConfigurationEntryText(*entry)
                     : nullptr;
    lock.Unlock();
    if (!text)
        return false;
    value = text;
    std::free(text);
    return true;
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
    Char buffer[STARTUP_PATH_CAPACITY];
    if (!GetExecutablePath(buffer, sizeof(buffer)))
        return std::string();
    return std::string(buffer);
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

// The version files of the kernel's resource folder ("Unknown" and 0 where there are none).
Result<void> DefaultPrivateGetVersion(Int64& version, String& build)
{
    version = 0;
    Result<Url> resource = KernelFolderOrConfigured(APPLICATION_URLTYPE::RESOURCE_DIR);
    if (!resource)
        return resource.GetError();
    return GetVersionFromBuildFile(resource.GetValue(), version, build);
}

// The machine information of the POSIX layer (built once, shared).
Result<DataDictionary> DefaultGetMachineInfo()
{
    return GetMachineInfo();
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
        state.modulePaths.Flush();
        state.configuredTemp.Reset();
        state.configuredPrefs.Reset();
    }
    PrivateFreeUrlProtocol();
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
    seams.printCommandLineHelp = &PrintCommandLineHelp;
    seams.printConfigurationListings = &PrintConfigurationListings;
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
