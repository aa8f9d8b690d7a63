// Single instance and command-line forwarding on this system. See posix_application_identify.h.
#include "sys_posix/zelvo/posix_application_identify.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "sys_posix/zelvo/posix_folders.h"
#include "sys_posix/zelvo/posix_mainthread.h"
#include "zelvo/configinit.h"
#include "zelvo/crc32c.h"
#include "zelvo/errorbase.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/errortypes.h"
#include "zelvo/formatargs.h"
#include "zelvo/iostream_pipe.h"
#include "zelvo/module.h"
#include "zelvo/output.h"
#include "zelvo/system.h"

namespace zelvo
{

ZELVO_CONFIG_BOOL(g_allowParallelInstance, false, 1, "for pipeline test");

namespace
{

constexpr SourceLocation LOCATION_IDENTIFY{"posix_application_identify", 1, nullptr};

// The watch message of the window's socket.
constexpr const Char* CONNECTION_MESSAGE_NAME = "ZelvoAppIdentifyConnection";
// How long the first instance waits for a record of a connection.
constexpr int RECORD_WAIT_MS = 500;

Bool ApplicationFeature(APPLICATIONFEATURE feature)
{
    auto query = g_applicationHooks.getFeature.load(std::memory_order_acquire);
    return query && query(UInt32(feature));
}

Result<String> ProcessExecutablePath()
{
    Char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length < 0)
        return CreateErrnoError(LOCATION_IDENTIFY, errno);
    String text;
    Result<void> set = text.SetCString(path, Int(length));
    if (!set)
        return set.GetError();
    return text;
}

ObservableRef NoObservable(Bool)
{
    return ObservableRef();
}

Result<String> TextFromUtf8(const Char* text)
{
    String value;
    Result<void> set = value.SetCString(text);
    if (!set)
        return set.GetError();
    return value;
}

// The abstract socket address "\0AppIdentify.<name>".
socklen_t WindowAddress(const Char* installationName, sockaddr_un& address)
{
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    const int length =
        std::snprintf(address.sun_path + 1, sizeof(address.sun_path) - 1, "%s.%s", INSTANCE_WINDOW_TITLE, installationName);
    const Int used = length < 0 ? 0 : length >= Int(sizeof(address.sun_path) - 1) ? Int(sizeof(address.sun_path) - 2) : length;
    return socklen_t(offsetof(sockaddr_un, sun_path) + 1 + used);
}

// Makes every folder of path (a file's path: its last part is not made).
Result<void> MakeParentFolders(const Char* path)
{
    Char folder[4096];
    const Int length = Int(std::strlen(path));
    if (length >= Int(sizeof(folder)))
        return CreateErrnoError(LOCATION_IDENTIFY, ENAMETOOLONG);
    std::memcpy(folder, path, size_t(length) + 1);
    for (Int index = 1; index < length; ++index)
    {
        if (folder[index] != '/')
            continue;
        folder[index] = 0;
        if (::mkdir(folder, 0700) != 0 && errno != EEXIST)
            return CreateErrnoError(LOCATION_IDENTIFY, errno);
        folder[index] = '/';
    }
    return OK;
}

Result<CString> PathText(const Result<String>& path)
{
    if (!path)
        return path.GetError();
    return String::ToCString(path.GetValue());
}

// Writes the forwarded command line into the exchange file.
Result<void> WriteExchangeValue(const Utf16CharArray& units)
{
    Result<CString> path = PathText(GetInstanceExchangePath());
    if (!path)
        return path.GetError();
    const Char* file = path.GetValue().GetText();
    Result<void> folders = MakeParentFolders(file);
    if (!folders)
        return folders;
    const int descriptor = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (descriptor < 0)
        return CreateErrnoError(LOCATION_IDENTIFY, errno);
    BaseArray<UChar> bytes;
    for (Utf16Char unit : units)
    {
        if (!bytes.Append(UChar(unit & 0xFF)) || !bytes.Append(UChar(unit >> 8)))
        {
            ::close(descriptor);
            return CreateOutOfMemoryError(LOCATION_IDENTIFY);
        }
    }
    Int done = 0;
    while (done < bytes.GetCount())
    {
        const ssize_t written = ::write(descriptor, bytes.GetFirst() + done, size_t(bytes.GetCount() - done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
        {
            const int code = errno;
            ::close(descriptor);
            return CreateErrnoError(LOCATION_IDENTIFY, code);
        }
        done += Int(written);
    }
    ::close(descriptor);
    return OK;
}

// Reads the exchange file: its bytes (at most one more than the receive buffer, so that a longer value shows), or
// an error.
Result<void> ReadExchangeValue(BaseArray<UChar>& bytes)
{
    Result<CString> path = PathText(GetInstanceExchangePath());
    if (!path)
        return path.GetError();
    const int descriptor = ::open(path.GetValue().GetText(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return CreateErrnoError(LOCATION_IDENTIFY, errno);
    UChar buffer[INSTANCE_RECEIVE_BUFFER_BYTES + 1];
    Int got = 0;
    while (got < Int(sizeof(buffer)))
    {
        const ssize_t read = ::read(descriptor, buffer + got, sizeof(buffer) - size_t(got));
        if (read < 0 && errno == EINTR)
            continue;
        if (read < 0)
        {
            const int code = errno;
            ::close(descriptor);
            return CreateErrnoError(LOCATION_IDENTIFY, code);
        }
        if (read == 0)
            break;
        got += Int(read);
    }
    ::close(descriptor);
    if (!bytes.Insert(0, Block<const UChar>(buffer, got)))
        return CreateOutOfMemoryError(LOCATION_IDENTIFY);
    return OK;
}

// This process's whole command line (program path first).
Result<void> ReadProcessCommandLine(BaseArray<String>& arguments)
{
    const int descriptor = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return CreateErrnoError(LOCATION_IDENTIFY, errno);
    BaseArray<Char> text;
    Char buffer[4096];
    for (;;)
    {
        const ssize_t read = ::read(descriptor, buffer, sizeof(buffer));
        if (read < 0 && errno == EINTR)
            continue;
        if (read <= 0)
            break;
        if (!text.Insert(text.GetCount(), Block<const Char>(buffer, Int(read))))
        {
            ::close(descriptor);
            return CreateOutOfMemoryError(LOCATION_IDENTIFY);
        }
    }
    ::close(descriptor);
    Int start = 0;
    for (Int index = 0; index < text.GetCount(); ++index)
    {
        if (text[index] != 0)
            continue;
        String argument;
        Result<void> set = argument.SetCString(text.GetFirst() + start, index - start);
        if (!set)
            return set;
        if (!arguments.Append(std::move(argument)))
            return CreateOutOfMemoryError(LOCATION_IDENTIFY);
        start = index + 1;
    }
    return OK;
}

// Hands this process's command line to the window connected on descriptor: the exchange file, then the record.
void ForwardCommandLine(Int descriptor)
{
    ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC,
                 "Detected another instance of the same installation running. Forwarding command line parameters...");
    BaseArray<String> arguments;
    Utf16CharArray units;
    // A value that cannot be written still lets the message go (the first instance reads an old or no value).
    if (ReadProcessCommandLine(arguments) && FormForwardedCommandLine(arguments, units))
        static_cast<void>(WriteExchangeValue(units));
    ForwardRecord record{};
    std::snprintf(record.message, sizeof(record.message), "%s", INSTANCE_OPEN_MESSAGE_NAME);
    record.wparam = 0;
    record.lparam = 1;
    ssize_t written;
    do
        written = ::send(int(descriptor), &record, sizeof(record), MSG_NOSIGNAL);
    while (written < 0 && errno == EINTR);
}

Bool IsWhiteSpace(Utf16Char unit)
{
    return unit <= 255 && std::isspace(int(unit)) != 0;
}

// Reads one record from a connection: true when it came from a peer of this user and has the exact form.
Bool ReadForwardRecord(int connection)
{
    ucred peer{};
    socklen_t size = sizeof(peer);
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid())
        return false;
    UChar bytes[sizeof(ForwardRecord) + 1];
    Int got = 0;
    while (got < Int(sizeof(bytes)))
    {
        pollfd descriptor{connection, POLLIN, 0};
        const int ready = ::poll(&descriptor, 1, RECORD_WAIT_MS);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        const ssize_t read = ::recv(connection, bytes + got, sizeof(bytes) - size_t(got), 0);
        if (read < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (read <= 0)
            break;
        got += Int(read);
    }
    if (got != Int(sizeof(ForwardRecord)))
        return false;
    ForwardRecord record;
    std::memcpy(&record, bytes, sizeof(record));
    Char expected[sizeof(record.message)] = {};
    std::snprintf(expected, sizeof(expected), "%s", INSTANCE_OPEN_MESSAGE_NAME);
    return std::memcmp(record.message, expected, sizeof(expected)) == 0 && record.wparam == 0 && record.lparam == 1;
}

// The open message: read the exchange value, split it, announce the arguments.
Result<void> HandleOpenMessage()
{
    BaseArray<UChar> bytes;
    // A value that cannot be read is an empty text.
    static_cast<void>(ReadExchangeValue(bytes));
    Result<BaseArray<String>> split = SplitExchangeValue(bytes.GetFirst(), bytes.GetCount());
    if (!split)
        return split.GetError();
    const String text = PrivateTextFormToString(split.GetValue(), nullptr);
    ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "commandline args: @", text);
    ObservableRef observable = g_instanceServices.observableApplicationMessage(false);
    if (!observable)
        return OK;
    DataDictionary data;
    Result<void> stored = SetOpenFilesArguments(data, split.GetValue());
    if (!stored)
        return stored;
    Result<Bool> sent = NotifyApplicationMessage(observable, APPMESSAGE_OPENFILES, data);
    if (!sent)
        return sent.GetError();
    return OK;
}

void CloseDescriptor(Int& descriptor)
{
    if (descriptor >= 0)
        ::close(int(descriptor));
    descriptor = -1;
}

// Makes the window's listening socket and watches it.
Result<void> MakeWindowSocket(InstanceRecord& record)
{
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return CreateErrnoError(LOCATION_IDENTIFY, errno);
    sockaddr_un address;
    const socklen_t length = WindowAddress(record.installationName, address);
    if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), length) != 0 || ::listen(descriptor, 16) != 0)
    {
        const int code = errno;
        ::close(descriptor);
        return CreateErrnoError(LOCATION_IDENTIFY, code);
    }
    record.socket = descriptor;
    Result<void> watched = plat::MainThreadMessages::WatchDescriptor(
        descriptor, record.window, plat::MainThreadMessages::RegisterWindowMessage(CONNECTION_MESSAGE_NAME));
    if (!watched)
        CloseDescriptor(record.socket);
    return watched;
}

InstanceRecord g_instanceRecord;

// At process exit the window goes and the lock closes if they are still there.
struct InstanceRecordAtExit
{
    ~InstanceRecordAtExit() { FreeInstanceRecord(g_instanceRecord); }
} g_instanceRecordAtExit;

} // namespace

InstanceServices g_instanceServices{&ApplicationFeature, &ProcessExecutablePath, &NoObservable};

InstanceRecord& GetInstanceRecord()
{
    return g_instanceRecord;
}

// ---------------------------------------------------------------------------------------------------------
// Names and texts
// ---------------------------------------------------------------------------------------------------------

Result<void> FormInstallationName(const String& executablePath, const Id& applicationId, Char* name, Int capacity)
{
    String text = executablePath.ToLower();
    Utf32CharArray chars;
    // When appending fails the text is empty.
    if (!text.AppendUtf8(applicationId.GetText()) || !text.GetUtf32(chars))
        chars.Flush();
    BaseArray<UChar> words;
    for (Utf32Char c : chars)
    {
        const UInt32 code = UInt32(c);
        const UChar word[4] = {UChar(code), UChar(code >> 8), UChar(code >> 16), UChar(code >> 24)};
        if (!words.Insert(words.GetCount(), Block<const UChar>(word, 4)))
            return CreateOutOfMemoryError(LOCATION_IDENTIFY);
    }
    const UInt32 crc = Crc32c(words.GetFirst(), words.GetCount());
    const int length = std::snprintf(name, size_t(capacity), "ZELVO_%u", unsigned(crc));
    if (length < 0 || length >= capacity)
        return IllegalArgumentErrorWithMessage(LOCATION_IDENTIFY, "The installation name does not fit.");
    return OK;
}

Result<void> FormForwardedCommandLine(const BaseArray<String>& arguments, Utf16CharArray& units)
{
    units.Flush();
    for (const String& argument : arguments)
    {
        Utf16CharArray text;
        Result<void> got = argument.GetUtf16(text);
        if (!got)
            return got;
        // Any white space the split separates at, not only the blank, keeps the argument whole; a double quote at
        // the start would be read as the opening one.
        Bool quote = text.GetCount() == 0 || text[0] == '"';
        for (Utf16Char unit : text)
            quote = quote || IsWhiteSpace(unit);
        Bool ok = (units.GetCount() == 0 || units.Append(Utf16Char(' '))) && (!quote || units.Append(Utf16Char('"')));
        if (quote)
        {
            // Inside the quotes a double quote of the argument is written twice, so that it does not end them.
            for (Utf16Char unit : text)
                ok = ok && units.Append(unit) && (unit != '"' || units.Append(unit));
            ok = ok && units.Append(Utf16Char('"'));
        }
        else
        {
            ok = ok && units.Insert(units.GetCount(), Block<const Utf16Char>(text.GetFirst(), text.GetCount()));
        }
        if (!ok)
            return CreateOutOfMemoryError(LOCATION_IDENTIFY);
    }
    return OK;
}

Result<BaseArray<String>> SplitExchangeValue(const UChar* bytes, Int size)
{
    BaseArray<String> arguments;
    if (!bytes || size <= 0 || size > INSTANCE_RECEIVE_BUFFER_BYTES)
        return arguments;
    const Int count = size / 2;
    auto unitAt = [bytes](Int index) { return Utf16Char(bytes[index * 2] | (Utf16Char(bytes[index * 2 + 1]) << 8)); };
    Int index = 0;
    auto ended = [&](Int at) { return at >= count || unitAt(at) == 0; };
    while (!ended(index))
    {
        while (!ended(index) && IsWhiteSpace(unitAt(index)))
            ++index;
        if (ended(index))
            break;
        Utf16CharArray units;
        Bool ok = true;
        if (unitAt(index) == '"')
        {
            // Up to the closing double quote; two of them in a row stand for one of the argument.
            for (++index; !ended(index); ++index)
            {
                if (unitAt(index) == '"')
                {
                    if (ended(index + 1) || unitAt(index + 1) != '"')
                    {
                        ++index;
                        break;
                    }
                    ++index;
                }
                ok = ok && units.Append(unitAt(index));
            }
        }
        else
        {
            for (; !ended(index) && !IsWhiteSpace(unitAt(index)); ++index)
                ok = ok && units.Append(unitAt(index));
        }
        if (!ok)
            return CreateOutOfMemoryError(LOCATION_IDENTIFY);
        if (units.GetCount() == 0)
            continue;
        // The long form of a path is the path itself here.
        String argument;
        Result<void> set = argument.SetUtf16(units.GetFirst(), units.GetCount());
        if (!set)
            return set.GetError();
        if (!arguments.Append(std::move(argument)))
            return CreateOutOfMemoryError(LOCATION_IDENTIFY);
    }
    if (arguments.GetCount() > 0)
        arguments.Erase(0);
    return arguments;
}

Result<String> GetInstanceExchangePath()
{
    // The registry lies in the folder of the preferences ("Zelvo" in the configuration folder), so that the
    // kernel's files of a user share one folder.
    Char config[4096];
    if (!PosixGetConfigFolder(config, Int(sizeof(config))))
        return CreateIllegalStateError(LOCATION_IDENTIFY, "No configuration folder for the exchange value.");
    Char path[4096];
    const int length = std::snprintf(path, sizeof(path), "%s/Zelvo/registry/SOFTWARE/ZelvoApps/exchangeW", config);
    if (length < 0 || length >= int(sizeof(path)))
        return CreateErrnoError(LOCATION_IDENTIFY, ENAMETOOLONG);
    return TextFromUtf8(path);
}

Result<String> GetInstanceLockPath(const Char* installationName)
{
    Result<String> folder = GetPipeRunFolder();
    if (!folder)
        return folder;
    Result<CString> text = String::ToCString(folder.GetValue());
    if (!text)
        return text.GetError();
    Char path[4096];
    const int length =
        std::snprintf(path, sizeof(path), "%s/%s%s", text.GetValue().GetText(), INSTANCE_MUTEX_PREFIX, installationName);
    if (length < 0 || length >= int(sizeof(path)))
        return CreateErrnoError(LOCATION_IDENTIFY, ENAMETOOLONG);
    return TextFromUtf8(path);
}

// ---------------------------------------------------------------------------------------------------------
// The protocol
// ---------------------------------------------------------------------------------------------------------

Result<void> MakeInstallationMutexName(InstanceRecord& record)
{
    Result<String> path = g_instanceServices.getExecutablePath();
    if (!path)
        return path.GetError();
    return FormInstallationName(path.GetValue(), System::GetApplicationId(), record.installationName,
                                Int(sizeof(record.installationName)));
}

Int FindInstanceWindowProc(const Char* installationName)
{
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return -1;
    sockaddr_un address;
    const socklen_t length = WindowAddress(installationName, address);
    int connected;
    do
        connected = ::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), length);
    while (connected != 0 && errno == EINTR);
    if (connected != 0)
    {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

Result<Bool> CheckSingleInstance(InstanceRecord& record)
{
    if (g_instanceServices.getFeature(APPLICATIONFEATURE::COMMANDLINE) || g_allowParallelInstance)
        return true;
    record.openMessage = plat::MainThreadMessages::RegisterWindowMessage(INSTANCE_OPEN_MESSAGE_NAME);
    Result<void> named = MakeInstallationMutexName(record);
    if (!named)
        return named.GetError();
    Int mutex = -1;
    Bool exists = false;
    Result<String> lockPath = GetInstanceLockPath(record.installationName);
    Result<CString> lockText = PathText(lockPath);
    Result<void> locked = lockText ? Result<void>(OK) : Result<void>(lockText.GetError());
    if (lockText)
    {
        mutex = ::open(lockText.GetValue().GetText(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (mutex < 0)
            locked = CreateErrnoError(LOCATION_IDENTIFY, errno);
        else if (::flock(mutex, LOCK_EX | LOCK_NB) != 0)
            exists = errno == EWOULDBLOCK;
    }
    if (!locked && IsOutOfMemory(locked.GetError()))
        return locked.GetError();
    // Without a place for the lock this instance still starts, but nothing keeps a second one from starting beside
    // it: say so.
    if (!locked)
        ZELVO_OUTPUT(OUTPUT::WARNING | OUTPUT::HEADER, "No installation lock, a second instance may run: @",
                     ErrorToString(locked.GetError()));
    if (mutex >= 0 && exists)
    {
        // The lock stays open until the process ends.
        record.mutex = mutex;
        const Int window = FindInstanceWindowProc(record.installationName);
        if (window >= 0)
        {
            ForwardCommandLine(window);
            ::close(int(window));
        }
        return false;
    }
    // No other instance, or no lock could be had.
    record.mutex = mutex;
    Result<UInt64> window = plat::MainThreadMessages::CreateWindow(&PrivateAppWindowProc, &record);
    Bool made = Bool(window);
    if (made)
    {
        record.window = window.GetValue();
        // Only a loop that serves windows answers on the socket.
        if (plat::MainThreadMessages::AreWindowsServed())
            made = Bool(MakeWindowSocket(record));
    }
    if (!made)
    {
        if (record.window != 0)
            static_cast<void>(plat::MainThreadMessages::DestroyWindow(record.window));
        record.window = 0;
        return SetCurrentError(IllegalStateCondition(LOCATION_IDENTIFY, "_appWindow != nullptr"));
    }
    return true;
}

Int64 PrivateAppWindowProc(void* context, UInt64 window, UInt32 message, UInt64 wparam, Int64)
{
    InstanceRecord& record = *static_cast<InstanceRecord*>(context);
    if (message == plat::MainThreadMessages::RegisterWindowMessage(CONNECTION_MESSAGE_NAME) &&
        Int(wparam) == record.socket)
    {
        for (;;)
        {
            const int connection = ::accept4(int(record.socket), nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
            {
                if (errno == EINTR)
                    continue;
                break;
            }
            const Bool accepted = ReadForwardRecord(connection);
            ::close(connection);
            if (accepted)
                static_cast<void>(plat::MainThreadMessages::PostMessage(window, record.openMessage, 0, 1));
        }
        return 0;
    }
    if (record.openMessage == 0 || message != record.openMessage)
        return 0;
    ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "Received appFileOpenMessage");
    Result<void> handled = HandleOpenMessage();
    if (!handled)
    {
        ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "Error handling AppwindowMessage: @", ErrorToString(handled.GetError()));
        return 0;
    }
    return 0;
}

void ReleaseInstallationLock(InstanceRecord& record)
{
    CloseDescriptor(record.mutex);
}

void FreeInstanceRecord(InstanceRecord& record)
{
    if (record.socket >= 0)
        plat::MainThreadMessages::UnwatchDescriptor(record.socket);
    CloseDescriptor(record.socket);
    if (record.window != 0)
        static_cast<void>(plat::MainThreadMessages::DestroyWindow(record.window));
    record.window = 0;
    CloseDescriptor(record.mutex);
    record.openMessage = 0;
    // The record's window and message names were the layer's last ones (unless something else made its own).
    plat::MainThreadMessages::ReleaseEmptyTables();
}

} // namespace zelvo
