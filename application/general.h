// The executable's start-up unit: the application main routine and its jobs, the framework start with its
// start-up report, the module-init job, the ordered shutdown, the framework's configuration variables and the
// small helpers of the report (machine-information lookups, argument formatters, text conversions).
#pragma once

#include <cstdio>
#include <string>

#include "sys_posix/zelvo/posix_machineinfo.h"
#include "zelvo/apibase.h"
#include "zelvo/application.h"
#include "zelvo/basearray.h"
#include "zelvo/block.h"
#include "zelvo/configinit.h"
#include "zelvo/cstring.h"
#include "zelvo/datadictionary.h"
#include "zelvo/error.h"
#include "zelvo/id.h"
#include "zelvo/job.h"
#include "zelvo/language.h"
#include "zelvo/module.h"
#include "zelvo/result.h"
#include "zelvo/string.h"
#include "zelvo/system.h"
#include "zelvo/url.h"

namespace zelvo
{

// ---- Configuration variables of the start-up unit (the console's and the floating-point checks' live with the
// console, zelvo/system.h).
extern Bool g_useThreadAsMain;
extern Int g_threadCount;
extern ConfigStringSlot g_logFile;
extern ConfigStringSlot g_modulePath;
extern ConfigStringSlot g_additionalModulePath;
extern ConfigStringSlot g_modulePositives;
extern ConfigStringSlot g_moduleNegatives;
extern Bool g_moduleDiagnostic;
extern Bool g_openGlDiagnostic;
extern Bool g_startupDiagnostic;
extern ConfigStringSlot g_externalDbPath;
extern Bool g_shutdownDiagnostic;
extern Bool g_moduleLoadTiming;
extern Bool g_waitForDebugger;
extern Bool g_runPV3Plugin;

// ---- Machine-information keys (the others are the POSIX layer's, sys_posix/zelvo/posix_machineinfo.h).
extern constinit AttributeId g_machineInfoProcessorArchitecture; // "net.zelvo.machineinfo.processorarchitecture"

// ---- The application main routine.
using SystemTableInitializer = UInt64 (*)();
// Starts the framework, the module-init job and the run loop; the exit code (-1 when the start failed).
Int64 ApplicationMain(Bool runLoop, Int32 argc, const Utf16Char* const* argv, BinaryRecord* host);
// The exit code of the run loop's result: 0 without error, the code of the first illegal-state error of an
// aggregated error (or of the error itself), -1 for every other error.
Int64 ExitCodeOfLoopResult(const Result<void>& result);
// The process exit status of an exit code: the code when it lies in 0..255, else 255.
int ProcessExitStatus(Int64 code);
// The module-init job slot (main thread only).
JobRef& GetModuleInitJobSlot();
// The exit-loop routine's work, also the first step of the shutdown: waits for the module-init job (serving the
// main thread's queue between waits of 0.1 s), cancels and waits for the execution jobs, releases the slot. Only
// the first call after a start acts.
void PrivateFinishModuleInitJob();

// ---- The system class: its table filler (the start-up flags 15) and the stored application type.
UInt64 FillSystemTable();
void FillMySystemTable(System::MTable& table);
// The application class's table filler.
void FillMyApplicationTable(Application::MTable& table);
Id PrivateGetStoredApplicationType();
void PrivateSetStoredApplicationType(const Id& type);

// ---- Framework start and shutdown.
[[nodiscard]] Bool ZelvoStart(Int32 argc, const Utf16Char* const* argv, SystemTableInitializer initializer,
                              BinaryRecord* host, Block<const Id> firstIds, Block<const Id> secondIds);
// The memory model chosen at start: "debug", "c" or "release".
const Char* GetMemoryModelName();
void WaitForDebugger();
void OpenLogFile();
[[nodiscard]] Result<void> CreatePreferenceDirectory();
void HandleExternalResourceDatabase();
[[nodiscard]] Bool StartModuleInitJob(JobRef* slot, Block<const Id> firstIds, Block<const Id> secondIds);
[[nodiscard]] Result<void> LoadAndInitializeModules(Block<const Id> firstIds, Block<const Id> secondIds);
Bool FrameworkShutdown(Block<const UChar> unused = {});
void SetFlushToZero(Bool on);
// Releases the slot's reference to its Url and clears it; null or an empty slot stays as it is.
void PrivateReleaseAndClearRef(Url* slot);
// The id texts of the dynamically registered modules ("core" for the executable).
BaseArray<CString>& GetModuleNameTexts();

// ---- Start-up progress and machine messages.
// The argument of a machine message's notification.
struct MachineMessage
{
    const ObjectRef* machine;
    const DataDictionary* message;
};
void SetStartupProgress(const String& text);
[[nodiscard]] Result<void> NotifyMachineMessage(const ObservableRef& observable, const ObjectRef& machine,
                                                const DataDictionary& message);

// ---- Machine-information lookups.
[[nodiscard]] Result<String> GetMachineInfoOsVersion(const DataDictionary& info);
[[nodiscard]] Result<String> GetMachineInfoLanguages(const DataDictionary& info);
Int32 GetMachineInfoProcessorCount(const DataDictionary& info, const Int32* defaultValue);
Int32 GetMachineInfoPhysicalCoreCount(const DataDictionary& info, const Int32* defaultValue);
String GetMachineInfoProcessorName(const DataDictionary& info, const String* defaultValue);
String GetMachineInfoProcessorArchitecture(const DataDictionary& info, const String* defaultValue);
[[nodiscard]] Result<String> GetMachineInfoComputerName(const DataDictionary& info);
[[nodiscard]] Result<String> GetMachineInfoUniqueOsId(const DataDictionary& info);
[[nodiscard]] Result<Id> GetMachineInfoUniqueOsIdSource(const DataDictionary& info);
// The clock in MHz; an error when the entry is missing or 0 (the clock could not be read).
[[nodiscard]] Result<Float64> GetMachineInfoProcessorFrequency(const DataDictionary& info);

// ---- Argument formatters and helpers.
void FormatObjectArgument(String& result, const void* value, const FormatStatement* statement);
void FormatLanguageListArgument(String& result, const void* value, const FormatStatement* statement);
void FormatFloat64Argument(String& result, const void* value, const FormatStatement* statement);
Block<const Char> GetCStringChars(const CString& string);
CString CStringFromChars(Block<const Char> chars);
void OutputErrorText(const Error* error);
inline void OutputErrorText(const Error& error)
{
    OutputErrorText(&error);
}

// UTF-16 to UTF-8 and back; an ill-formed unit or byte becomes U+FFFD.
std::string Utf16ToUtf8(const Utf16Char* text);
std::u16string Utf8ToUtf16(const Char* text);

} // namespace zelvo
