// Single instance and command-line forwarding: only one instance of an installation runs with a user interface.
// The first instance holds the installation lock and a hidden window; a second one finds both, hands its whole
// command line over and does not start. The first splits the text into arguments and announces them as the
// application message "net.zelvo.appmessage.openfiles".
//
// The forms on this system, with the names and the order of the forwarding kept:
// - the mutex "ZelvoAppMutex_<installation name>": an flock on the file of that name in the run folder
//   ($XDG_RUNTIME_DIR/zelvo, else /tmp/zelvo-run-<euid>); a lock held by another process is the existing mutex;
// - the hidden window (class <installation name>, title "AppIdentify"): a window of the main thread's message
//   layer (plat::MainThreadMessages) with a listening socket in the abstract namespace named
//   "AppIdentify.<installation name>", made only while a loop serves the windows (the main-thread message loop);
//   finding the window is connecting to that socket;
// - the registry value "exchangeW" under "SOFTWARE\ZelvoApps": the file
//   <config>/Zelvo/registry/SOFTWARE/ZelvoApps/exchangeW (<config>: $XDG_CONFIG_HOME, else $HOME/.config) with the
//   UTF-16LE units of the second instance's command line;
// - posting "ZelvoAppOpenMessage" with wParam 0 and lParam 1: one ForwardRecord written to the socket. The first
//   instance takes a record only from a peer of its own effective user id and only of the exact form (an abstract
//   socket has no file permissions); anything else is dropped without reading the file.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/application.h"
#include "zelvo/basearray.h"
#include "zelvo/datadictionary.h"
#include "zelvo/result.h"
#include "zelvo/string.h"

namespace zelvo
{

// The process's record (one, static).
struct InstanceRecord
{
    // "ZELVO_" + the decimal CRC-32C, zero-terminated.
    Char installationName[256] = {};
    UInt32 openMessage = 0;
    UInt64 window = 0;
    // The lock file's descriptor, -1 when none.
    Int mutex = -1;
    // The window's listening socket, -1 when none.
    Int socket = -1;
};
InstanceRecord& GetInstanceRecord();

// What the forwarding writes to the first instance's socket.
struct ForwardRecord
{
    Char message[32];
    UInt64 wparam;
    Int64 lparam;
};
static_assert(sizeof(ForwardRecord) == 48);

inline constexpr const Char* INSTANCE_OPEN_MESSAGE_NAME = "ZelvoAppOpenMessage";
inline constexpr const Char* INSTANCE_WINDOW_TITLE = "AppIdentify";
inline constexpr const Char* INSTANCE_MUTEX_PREFIX = "ZelvoAppMutex_";
inline constexpr Int INSTANCE_RECEIVE_BUFFER_BYTES = 4096;

// What the protocol asks of the application layer. Defaults: the kernel's application hook for the features,
// /proc/self/exe for the executable, no application-message observable.
struct InstanceServices
{
    Bool (*getFeature)(APPLICATIONFEATURE feature);
    Result<String> (*getExecutablePath)();
    ObservableRef (*observableApplicationMessage)(Bool create);
};
extern InstanceServices g_instanceServices;

// The configuration variable "g_allowParallelInstance" (bool, false, category 1, "for pipeline test").
extern Bool g_allowParallelInstance;

// True: this process goes on starting; false: another instance of the installation runs (the command line was
// forwarded when its window was found); an error ends the start.
[[nodiscard]] Result<Bool> CheckSingleInstance(InstanceRecord& record);
// Writes the installation name of the executable and the application id into the record.
[[nodiscard]] Result<void> MakeInstallationMutexName(InstanceRecord& record);
// The hidden window's procedure: a connection on its socket (the layer's watch message) is read into one posted
// open message; the open message reads the exchange value and announces the arguments.
Int64 PrivateAppWindowProc(void* context, UInt64 window, UInt32 message, UInt64 wparam, Int64 lparam);
// Looks for the window of the installation: a socket connected to it, or -1.
Int FindInstanceWindowProc(const Char* installationName);
// Closes the lock early (PrivateSetApplicationMode with 0x40000000), so that a new instance may start.
void ReleaseInstallationLock(InstanceRecord& record);
// The record's release: the window, its socket and the lock closed, the message id cleared.
void FreeInstanceRecord(InstanceRecord& record);

// ---- The pure parts.
// "ZELVO_" + CRC-32C of (path lowered + application id) fed as UTF-32LE words, in decimal.
[[nodiscard]] Result<void> FormInstallationName(const String& executablePath, const Id& applicationId, Char* name,
                                                Int capacity);
// The command line as one text: the arguments joined by blanks, one with white space (a blank, a tab, a line break:
// what the split separates at), an empty one or one that starts with a double quote in double quotes, its own
// double quotes written twice there.
[[nodiscard]] Result<void> FormForwardedCommandLine(const BaseArray<String>& arguments, Utf16CharArray& units);
// The arguments of an exchange value of size bytes: empty above the receive buffer; the UTF-16LE text split at
// white space (isspace, codes up to 255) with double quotes around an argument, inside which two double quotes
// stand for one (outside them a double quote is an ordinary character), a 0 unit ending it; empty arguments
// dropped; the first (the program path) removed.
[[nodiscard]] Result<BaseArray<String>> SplitExchangeValue(const UChar* bytes, Int size);

// ---- Places.
// The exchange file's path.
[[nodiscard]] Result<String> GetInstanceExchangePath();
// The lock file's path for the installation name.
[[nodiscard]] Result<String> GetInstanceLockPath(const Char* installationName);

} // namespace zelvo
