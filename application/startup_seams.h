// The start-up's seams: one table of the services that the start, the run and the shutdown of the executable
// reach and that later layers provide (the configuration database, the application object's folders and version,
// module loading, the single-instance protocol, the run loop), each with a default that does the work in a small
// way until its layer replaces it. ApplicationMain installs the table's configuration entries into the kernel's
// hooks before the framework starts; tests replace single entries to inject failures and trace the steps.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/application.h"
#include "zelvo/basearray.h"
#include "zelvo/block.h"
#include "zelvo/datadictionary.h"
#include "zelvo/hashmap.h"
#include "zelvo/id.h"
#include "zelvo/corejob.h"
#include "zelvo/result.h"
#include "zelvo/string.h"
#include "zelvo/url.h"

namespace zelvo
{

// The process-wide module search lists: the folders searched for module libraries, the names to load
// exclusively and never (compared ignoring case), the module files found, and the progress of one loading.
struct ModuleSearchLists
{
    BaseArray<Url> modulePaths;
    BaseArray<String> loadList;
    BaseArray<String> skipList;
    HashMap<Url> foundFiles;
    Int64 loadedCount = 0;
    Float64 progressStep = 1.0;
};
ModuleSearchLists& GetModuleSearchLists();

struct StartupSeams
{
    // ---- Configuration.
    // Reads the sources (argument 0 is the program; argv must live until the free) into the database and fills
    // the bool, integer and float variables of the configuration table; false when the database cannot be made.
    Bool (*initConfigurationDatabase)(Int32 argc, const Utf16Char* const* argv, Bool reportUnasked, Bool helpMode,
                                      Bool reportProblems);
    void (*freeConfigurationDatabase)();
    // Whether the command line asked for help, and the help category asked for (0 to 4; -1: all).
    Bool (*isHelpMode)();
    Int32 (*getHelpCategory)();
    // Replaces the path markers and gives the string variables their values (once the allocators exist); false
    // when that failed (the application object's start then fails with "Could not correct configuration
    // placeholders.").
    Bool (*correctConfigurationPlaceholders)();
    void (*printCommandLineHelp)();
    void (*printConfigurationListings)();

    // ---- Application layer.
    Result<void> (*initApplication)();
    void (*freeApplication)();
    void (*setCommandLineArguments)(Int32 argc, const Utf16Char* const* argv);
    Int (*getCommandLineArgCount)();
    String (*getCommandLineArg)(Int index);
    Result<Url> (*privateGetUrl)(APPLICATION_URLTYPE kind, const Char* moduleId, const BinaryRecord* record);
    // The folders the configuration names (an empty Url keeps the kind's rule).
    void (*setConfiguredFolders)(const Url& temp, const Url& prefs);
    Result<BaseArray<Url>> (*getModulePaths)();
    Result<void> (*setModulePaths)(const BaseArray<Url>& paths);
    APPLICATIONMODE (*getApplicationMode)();
    Bool (*privateSetApplicationMode)(Int32 mode);
    Bool (*privateGetFeature)(UInt32 features);
    UInt32 (*setFeature)(UInt32 features, Bool on);
    ObservableRef (*observableApplicationMessage)(Bool create);
    Result<void> (*privateGetVersion)(Int64& version, String& build);
    Result<DataDictionary> (*getMachineInfo)();

    // ---- Modules.
    Result<void> (*readModuleList)(ModuleSearchLists& lists);
    Result<void> (*loadModules)(ModuleSearchLists& lists, Block<const Id> firstIds, Block<const Id> secondIds);
    void (*freeModuleSearchLists)(ModuleSearchLists& lists);
    void (*unloadAllModules)();

    // ---- Single instance: false when another instance runs (the command line was handed to it).
    Result<Bool> (*checkSingleInstance)();
    void (*releaseInstallationLock)();

    // ---- Run loop. Defaults: the bound run-loop interface (RunLoop, zelvo/runloop.h).
    // Whether the object system bound a run loop (the configuration entry "net.zelvo.interface.runloop" selects it).
    Bool (*isRunLoopBound)();
    // Runs the main thread's queue until ExitLoop; the exit-loop observers' error.
    Result<void> (*enterLoop)(Bool wait);
    void (*exitLoop)();
    ObservableRef (*observableExitLoop)(Bool create);

    // ---- Kernel layers the start brings up (defaults: the kernel's own functions).
    Bool (*initMemoryGlobals)(Bool debug, Bool c, Bool useThreadAsMain);
    Bool (*initCoreThreads)(Int threadCount, Bool useCallingThreadAsMain);
    Bool (*startObjectSystem)();
    // Hands the main job to the main thread's queue (as a finished-observer of the module-init job when there is
    // one). Default: ThreadServices AddFinishedObserver or Enqueue.
    Result<void> (*addMainJob)(JobInterfacePart* mainJob, JobInterfacePart* moduleInitJob);
    // Starts the module-init job on the default worker queue. Default: ThreadServices Start.
    Result<void> (*startModuleInitJob)(JobInterfacePart* job);

    // ---- Steps: called with "S1" … "S21", "M" (the module-init job), "D0" … "D14". Default: nothing.
    void (*trace)(const Char* step);
    // Called on the main thread right before the run loop is entered. Default: nothing.
    void (*beforeEnterLoop)();
    // Whether a debugger is attached (WaitForDebugger's probe). Default: IsDebuggerAttached.
    Bool (*debuggerAttached)();
    // The pause between two debugger probes, in seconds. Default: 1.0.
    Float64 debuggerPollSeconds;
};

// The table in use, and its defaults (tests put the defaults back between cases).
extern StartupSeams g_startupSeams;
StartupSeams GetDefaultStartupSeams();

// Short forms.
inline void StartupTrace(const Char* step)
{
    if (g_startupSeams.trace)
        g_startupSeams.trace(step);
}

// Puts the application mode back to its start value (tests run several loops in one process).
void PrivateResetApplicationMode();

// The configuration seam's own parts that tests read: the value the command line gives key (ASCII case
// ignored), false when it gives none.
Bool GetCommandLineConfigurationValue(const Char* key, String& value);

} // namespace zelvo
