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
#include "sys_posix/zelvo/posix_application.h"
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
#include "sys_posix/zelvo/posix_application_identify.h"
#include "zelvo/threadservices.h"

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

Bool DefaultCorrectConfigurationPlaceholders()
{
    return CorrectConfigurationPlaceholders();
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

Result<Url> DefaultPrivateGetUrl(APPLICATION_URLTYPE kind, const Char* moduleId, const BinaryRecord* record)
{
    return PrivateGetUrl(kind, moduleId, record);
}

// The arguments go to the application object, which copies them into its record when it starts.
void DefaultSetCommandLineArguments(Int32 argc, const Utf16Char* const* argv)
{
    SetCommandLineArguments(argc, argv);
}

Int DefaultGetCommandLineArgCount()
{
    return Int(PrivateGetCommandLineArgCount());
}

String DefaultGetCommandLineArg(Int index)
{
    return PrivateGetCommandLineArg(Int64(index));
}

void DefaultSetConfiguredFolders(const Url& temp, const Url& prefs)
{
    SetConfiguredFolders(temp, prefs);
}

Result<BaseArray<Url>> DefaultGetModulePaths()
{
    return GetModulePaths();
}

Result<void> DefaultSetModulePaths(const BaseArray<Url>& paths)
{
    return SetModulePaths(paths);
}

APPLICATIONMODE DefaultGetApplicationMode()
{
    return GetApplicationMode();
}

Bool DefaultPrivateSetApplicationMode(Int32 mode)
{
    return PrivateSetApplicationMode(mode);
}

Bool DefaultPrivateGetFeature(UInt32 features)
{
    return PrivateGetFeature(features);
}

UInt32 DefaultSetFeature(UInt32 features, Bool on)
{
    return SetFeature(features, on);
}

ObservableRef DefaultObservableApplicationMessage(Bool create)
{
    return ObservableApplicationMessage(create);
}

// The application object's version (the version files of the kernel's resource folder).
Result<void> DefaultPrivateGetVersion(Int64& version, String& build)
{
    return PrivateGetVersion(version, build);
}

// The machine information of the POSIX layer (built once, shared).
Result<DataDictionary> DefaultGetMachineInfo()
{
    return GetMachineInfo();
}

// The configuration's part of the application object's start: the string variables (the database hands the
// temp and preferences folders they name to the application itself). A failure fails the application's start.
Bool CorrectPlaceholdersForApplication()
{
    return !g_startupSeams.correctConfigurationPlaceholders || g_startupSeams.correctConfigurationPlaceholders();
}

void ReleaseInstallationLockForApplication()
{
    if (g_startupSeams.releaseInstallationLock)
        g_startupSeams.releaseInstallationLock();
}

Result<void> DefaultInitApplication()
{
    // A start-up path from the command line moves the application's folders (and the kernel's with them).
    std::string configured;
    const std::u16string override =
        FindEntry("g_startuppath", configured) && !configured.empty() ? Utf8ToUtf16(configured.c_str()) : u"";
    SetStartupPathOverride(override.c_str());
    (void)SetApplicationObjectHooks({&CorrectPlaceholdersForApplication, &ReleaseInstallationLockForApplication});
    return InitApplication();
}

void DefaultFreeApplication()
{
    PrivateFreeUrlProtocol();
    // The instance's window and lock go with the application.
    FreeInstanceRecord(GetInstanceRecord());
    FreeApplication();
    (void)SetApplicationObjectHooks({});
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

Result<String> InstanceExecutablePath()
{
    Result<Url> executable = g_startupSeams.privateGetUrl(APPLICATION_URLTYPE::APPLICATION, "net.zelvo.kernel", &g_zelvo);
    if (!executable)
        return executable.GetError();
    return executable.GetValue().GetSystemPath();
}

Bool InstanceFeature(APPLICATIONFEATURE feature)
{
    return g_startupSeams.privateGetFeature(UInt32(feature));
}

ObservableRef InstanceApplicationMessages(Bool create)
{
    return g_startupSeams.observableApplicationMessage(create);
}

// The single-instance protocol of the installation, over the application layer's services.
Result<Bool> DefaultCheckSingleInstance()
{
    g_instanceServices.getFeature = &InstanceFeature;
    g_instanceServices.getExecutablePath = &InstanceExecutablePath;
    g_instanceServices.observableApplicationMessage = &InstanceApplicationMessages;
    return CheckSingleInstance(GetInstanceRecord());
}

void DefaultReleaseInstallationLock()
{
    ReleaseInstallationLock(GetInstanceRecord());
}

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

Result<void> DefaultStartModuleInitJob(JobInterfacePart* job)
{
    return ThreadServicesInterface::Start(job, 0);
}

} // namespace

void PrivateResetApplicationMode()
{
    PrivateResetApplicationState();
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
    seams.startModuleInitJob = &DefaultStartModuleInitJob;
    seams.trace = nullptr;
    seams.beforeEnterLoop = nullptr;
    seams.debuggerAttached = &IsDebuggerAttached;
    seams.debuggerPollSeconds = 1.0;
    return seams;
}

StartupSeams g_startupSeams = GetDefaultStartupSeams();

} // namespace zelvo
