// net.zelvo.interface.application: what the kernel and the modules ask of the application that carries them:
// its folders, the command-line arguments, the machine information, the application mode and features, the
// version, the application-message observable and the subsystem. The executable's application class fills the
// sixteen slots; in a binary without one the interface stays unbound and its stubs answer.
//
// The mode only moves forward (DONTWAIT -> KEEPRUNNING -> SHUTDOWN); the feature word is set once at start.
#pragma once

#include <atomic>

#include "zelvo/apibase.h"
#include "zelvo/basearray.h"
#include "zelvo/configinit.h"
#include "zelvo/datadictionary.h"
#include "zelvo/delegate.h"
#include "zelvo/kernelfolders.h"
#include "zelvo/registration.h"
#include "zelvo/result.h"
#include "zelvo/string.h"
#include "zelvo/system.h"
#include "zelvo/url.h"

namespace zelvo
{

struct BinaryRecord;
class LanguageRef;

// The feature bits of the application.
enum class APPLICATIONFEATURE : UInt32
{
    NONE = 0,
    COMMANDLINE = 1,   // the process runs without a user interface
    LIBRARY = 2,       // the process is the exchange library
    USERINTERFACE = 4, // the process has a user interface (neither of the other two)
};
ZELVO_FLAG_ENUM_OPERATORS(APPLICATIONFEATURE)

// The request of PrivateSetApplicationMode to release the installation lock (never stored as a mode).
inline constexpr Int32 APPLICATIONMODE_RELEASE_INSTALLATION_LOCK = 0x40000000;

// The handler of a URL scheme: called on the main thread with each URL of the scheme.
using UrlSchemeHandler = Delegate<void(const Url&)>;

// clang-format off
#define ZELVO_APPLICATION_METHODS(METHOD)                                                                              \
    METHOD(GetTempUrl, 0, "", ::zelvo::Result<::zelvo::Url>(const ::zelvo::Url&))                                      \
    METHOD(GetModulePaths, 0, "", ::zelvo::Result<::zelvo::BaseArray<::zelvo::Url>>())                                 \
    METHOD(GetCommandLineArgCount, 0, "", ::zelvo::Int())                                                              \
    METHOD(GetCommandLineArg, 0, "", ::zelvo::String(::zelvo::Int))                                                    \
    METHOD(GetMachineInfo, 0, "", ::zelvo::Result<::zelvo::DataDictionary>())                                          \
    METHOD(GetApplicationMode, 0, "", ::zelvo::APPLICATIONMODE())                                                      \
    METHOD(SetApplicationMode, 0, "", ::zelvo::Bool(::zelvo::APPLICATIONMODE))                                         \
    METHOD(GetFeature, 0, "", ::zelvo::Bool(::zelvo::APPLICATIONFEATURE))                                              \
    METHOD(SetFeature, 0, "", ::zelvo::APPLICATIONFEATURE(::zelvo::APPLICATIONFEATURE, ::zelvo::Bool))                 \
    METHOD(GetVersion, 0, "", ::zelvo::Result<void>(::zelvo::Int64&, ::zelvo::String&))                                \
    METHOD(FormatVersionString, 0, "", ::zelvo::String(::zelvo::Int64))                                                \
    METHOD(GetWindowsSubsystem, 0, "", ::zelvo::SUBSYSTEM())                                                           \
    METHOD(ObservableApplicationMessage, 0, "", ::zelvo::ObservableRef(::zelvo::Bool))                                 \
    METHOD(RegisterSystemUrlSchemeHandler, 0, "",                                                                      \
           ::zelvo::Result<void>(const ::zelvo::Id&, ::zelvo::Bool, ::zelvo::UrlSchemeHandler&&))                       \
    METHOD(CheckSystemUrlSchemeHandlerIsCurrent, 0, "", ::zelvo::Bool(const ::zelvo::String&))                         \
    METHOD(PrivateGetUrl, 0, "", ::zelvo::Result<::zelvo::Url>(::zelvo::APPLICATION_URLTYPE, const ::zelvo::Char*,      \
                                                               const ::zelvo::BinaryRecord*))
// clang-format on

// "net.zelvo.interface.application"; its record is defined by the executable's application class.
ZELVO_STATIC_INTERFACE(Application, ZELVO_APPLICATION_METHODS);

// The process's subsystem, set once by the entry function (UNDEFINED until then).
SUBSYSTEM GetProcessSubsystem();
void SetProcessSubsystem(SUBSYSTEM subsystem);

// The id of a language: its identifier; null gives the default language's (Resource GetDefaultLanguage), and
// the empty id when there is no language at all.
Id GetLanguageId(const LanguageRef* language);

// ---------------------------------------------------------------------------------------------------------
// The application object: the one record of the process and the operations behind the application slots
// ---------------------------------------------------------------------------------------------------------

// The application record: the folders of the installation, the cached folders, the module paths and the
// command-line arguments without the program name. InitApplication makes it (System memory), FreeApplication
// frees it; the destructor releases the arguments, the module paths, folder slots 8 down to 2, then slot 1.
//
// Fields 1-4 and 10 are written once while the record is made. The cached fields 5-7 are each determined under a
// state word (0 not determined, 1 being determined, 2 determined): the thread that moves it from 0 to 1 fills the
// field and stores 2 (0 after a failure, so that a later request tries again); the others back off until it is 2
// or they can claim it. A field set by the configuration (temp and preferences folders) is stored as determined.
struct ApplicationRecord
{
    Url startupFolder;     // 1: STARTUP_DIR
    Url resourceFolder;    // 2: RESOURCE_DIR
    Url coreLibsFolder;    // 3: CORELIBS_DIR
    Url executable;        // 4: APPLICATION, APP_EXECUTABLE
    Url tempFolder;        // 5: cached TEMP_DIR
    Url prefsFolder;       // 6: cached PREFS_DIR
    Url desktopFolder;     // 7: cached DESKTOP_DIR
    Url furtherFolder;     // 8: filled by no operation
    BaseArray<Url> modulePaths;
    BaseArray<String> arguments;
    std::atomic<Int32> tempState{0};
    std::atomic<Int32> prefsState{0};
    std::atomic<Int32> desktopState{0};

    ApplicationRecord() = default;
    ApplicationRecord(const ApplicationRecord&) = delete;
    ApplicationRecord& operator=(const ApplicationRecord&) = delete;
    ~ApplicationRecord();
};

// The record of the process, or null before InitApplication and after FreeApplication.
ApplicationRecord* GetApplicationRecord();

// What the application object asks of the program that carries it: the correction of the configuration
// placeholders (false on failure) and the release of the installation lock. Null members do nothing.
struct ApplicationObjectHooks
{
    Bool (*correctConfigurationPlaceholders)();
    void (*releaseInstallationLock)();
};
// Sets the hooks; the previous ones are returned.
ApplicationObjectHooks SetApplicationObjectHooks(const ApplicationObjectHooks& hooks);

// The start and the end of the application object (the application class's initialization and release).
[[nodiscard]] Result<void> InitApplication();
void FreeApplication();

// Slot operations.
[[nodiscard]] Result<BaseArray<Url>> GetModulePaths();
APPLICATIONMODE GetApplicationMode();
UInt32 SetFeature(UInt32 features, Bool on);
ObservableRef ObservableApplicationMessage(Bool create);
[[nodiscard]] Result<Url> PrivateGetUrl(APPLICATION_URLTYPE urlType, const Char* moduleId,
                                        const BinaryRecord* moduleRecord);

// Kernel operations behind slots.
Int64 PrivateGetCommandLineArgCount();
String PrivateGetCommandLineArg(Int64 index);
Bool PrivateSetApplicationMode(Int32 mode);
Bool PrivateGetFeature(UInt32 features);
[[nodiscard]] Result<void> PrivateGetVersion(Int64& version, String& build);

// The module paths of the record (the module list reader); NullptrError without a record.
[[nodiscard]] Result<void> SetModulePaths(const BaseArray<Url>& paths);
// The temp and preferences folders that the configuration names (an empty Url changes nothing); they answer
// TEMP_DIR and PREFS_DIR from then on. Nothing without a record.
void SetConfiguredFolders(const Url& temp, const Url& prefs);
// Puts the mode and the feature word back to their start values (tests run several starts in one process).
void PrivateResetApplicationState();

// PrivateGetUrl with RESOURCE_DIR and LIBRARY_DIR for the kernel; an error gives the empty Url.
Url GetKernelResourceUrl();
Url GetKernelLibraryUrl();

// The application messages and the entries their data carry.
inline constexpr Id APPMESSAGE_OPENURLS = Id::FromLiteral("net.zelvo.appmessage.openurls");
inline constexpr Id APPMESSAGE_OPENFILES = Id::FromLiteral("net.zelvo.appmessage.openfiles");
extern constinit AttributeId g_appMessageOpenUrlsArguments;  // "net.zelvo.appmessage.openurls.arguments"
extern constinit AttributeId g_appMessageOpenFilesArguments; // "net.zelvo.appmessage.openfiles.arguments"
// The argument of an application message's notification.
struct ApplicationMessage
{
    const Id* messageId;
    const DataDictionary* data;
};
// Notifies observable with the message; the combined Bool (false for a null observable), an answer that is no
// Bool an IllegalStateError.
[[nodiscard]] Result<Bool> NotifyApplicationMessage(const ObservableRef& observable, const Id& messageId,
                                                    const DataDictionary& data);
// Moves the arguments into an array value stored in data under "net.zelvo.appmessage.openfiles.arguments"; the
// caller's array is left empty.
[[nodiscard]] Result<void> SetOpenFilesArguments(DataDictionary& data, BaseArray<String>& arguments);
// Removes every character whose code is 31 or below, in place.
[[nodiscard]] Result<void> RemoveControlCharacters(String& text);

// "opens the given url. e.g. tiqlet://12345".
extern ConfigStringSlot g_openUrl;

// The name of a value of one of the kernel's enumeration records ("net.zelvo.datatype.enum.iodetect"), or null.
const Char* GetKernelEnumerationName(const Id& enumeration, UInt64 value);

// ---------------------------------------------------------------------------------------------------------
// The folders of the platform (sys_posix/posix_application_impl.cpp)
// ---------------------------------------------------------------------------------------------------------

// Fills fields 1 to 4 and 10 of the record from the executable's path, the start-up path override and the
// stored arguments.
[[nodiscard]] Result<void> InitApplicationPaths(ApplicationRecord& record);
// The kinds that depend on the platform: TEMP_DIR, PREFS_DIR, DESKTOP_DIR, USER_HOME_DIR, USER_DOCUMENTS_DIR,
// SYSTEM_PROGRAMS_DIR, CURRENT_WORKING_DIR and PREFS_DIR_STATIC; any other a "Stop" line and an
// IllegalArgumentError "pathType @(@) unsupported".
[[nodiscard]] Result<Url> GetApplicationUrl(APPLICATION_URLTYPE kind, const Char* moduleId,
                                            const BinaryRecord* moduleRecord);
// The user's configuration folder: $XDG_CONFIG_HOME when set and not empty, else $HOME/.config, else the password
// entry's home + "/.config"; the empty Url when there is none.
[[nodiscard]] Result<Url> GetAppDataUrl();
// The two parts of the preferences folder's name: the start-up folder's last part (":" made "_") and the CRC-32C
// of the lower-cased system path of the start-up folder (of the executable for the exchange library).
[[nodiscard]] Result<void> GetInstallationName(String& name, UInt32& checksum);

// "Support long path names > 260 characters on Windows. 0: off, 1: only path > 260, 2: always".
extern Int g_windowsSupportLongPathNames;
// The long-path prefix rule over a zero-terminated wide path buffer (the 0 unit behind the count): with setting 2,
// or 1 and 240 units or more, a drive path gets "\\?\" in front and "\\" becomes "\\?\UNC\"; 0 never.
[[nodiscard]] Result<void> ApplyLongPathPrefix(BaseArray<Utf16Char>& path, Int setting);
// Puts a 0 unit behind the counted units, the count unchanged.
[[nodiscard]] Result<void> PrivateTerminateWideBuffer(BaseArray<Utf16Char>& buffer);
// A copy of url with name appended; the same over a result, whose error is passed on.
[[nodiscard]] Result<Url> AppendToUrlCopy(const Url& url, const String& name);
[[nodiscard]] Result<Url> AppendToUrlResult(Result<Url> url, const String& name);
// The same with the name as UTF-8 text (a literal): out of memory when its String cannot be made, rather than the
// folder itself as if the name were empty.
[[nodiscard]] Result<Url> AppendToUrlCopy(const Url& url, const Char* name);
[[nodiscard]] Result<Url> AppendToUrlResult(Result<Url> url, const Char* name);

} // namespace zelvo
