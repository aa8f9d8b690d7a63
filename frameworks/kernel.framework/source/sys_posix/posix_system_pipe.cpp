// The schemes "pipe", "stdin", "stdout" and "stderr": their handlers, connections and streams. Anonymous pairs are
// pipe2 pairs, named pipes local stream sockets in the run folder, standard streams the descriptors 0, 1 and 2.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "sys_posix/zelvo/posix_error.h"
#include "zelvo/basearray.h"
#include "zelvo/componentobject.h"
#include "zelvo/errorbase.h"
#include "zelvo/formatargs.h"
#include "zelvo/ioconnection.h"
#include "zelvo/ioerror.h"
#include "zelvo/iohandler.h"
#include "zelvo/iostream_pipe.h"
#include "zelvo/module.h"
#include "zelvo/objectsystem.h"
#include "zelvo/registrybase.h"
#include "zelvo/streamconversion.h"
#include "zelvo/stringconversion.h"
#include "zelvo/systemerror.h"

namespace zelvo
{

namespace
{

// The most one read or write call moves.
constexpr Int64 MAX_TRANSFER = 0x7FFFF000;

// Stands in for the system call in ReadOnce and WriteAll when set. It is one hook for the whole
// process and may change while other threads transfer, hence the atomic.
std::atomic<PipeStreamHooks::TransferHook> g_transferHook{nullptr};

// The method tables hold plain const void* slots. The cast drops the signature, so a function must
// match the type its slot is later called with.
template <typename F> const void* Fn(F function)
{
    return reinterpret_cast<const void*>(function);
}

// Used for error texts only: a text that does not parse gives an empty Url instead of a second
// error.
Url UrlOfText(const Char* text)
{
    Result<Url> url = Url::FromString(StringFromCString(text));
    return url ? std::move(url.GetValue()) : Url();
}

// The IoError of a failed system call: the Url, the SystemError of the call's errno as its cause.
Error OsFailure(const SourceLocation& location, const Url& url, int error)
{
    // The errno is first mapped to a Windows error code, so the cause carries that code and not
    // the POSIX number.
    return CreateIoErrorWithCause(location, url, MakeSystemError(location, WindowsErrorFromErrno(error)));
}

// Reports a write that stopped without an errno, so there is no system error to attach. With 100
// bytes asked and 10 written the message ends in "(100 != 10)".
Error ShortWrite(const SourceLocation& location, const Url& url, Int64 requested, Int64 written)
{
    return IoErrorWithUrl(location, url,
                          FormattedStringToString(FormatText("Could not write the requested number of bytes (@ != @).", requested, written)));
}

// Resets the descriptor to -1, so a second call does nothing and cannot close a number that the
// system has meanwhile given to another file.
void CloseHandle(int& descriptor)
{
    if (descriptor >= 0)
        (void)::close(descriptor);
    descriptor = -1;
}

// Blocks SIGPIPE on this thread for one write; a SIGPIPE that the write raised is taken from the pending set before
// the old mask comes back, so that a reader who went gives EPIPE and never ends the process.
class SigpipeGuard
{
public:
    SigpipeGuard()
    {
        sigemptyset(&_pipe);
        sigaddset(&_pipe, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        (void)sigpending(&pending);
        // Remembers a SIGPIPE that was already waiting before the write. It belongs to someone
        // else and must stay pending.
        _wasPending = sigismember(&pending, SIGPIPE) == 1;
        _blocked = pthread_sigmask(SIG_BLOCK, &_pipe, &_old) == 0;
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;
    ~SigpipeGuard()
    {
        if (!_blocked)
            return;
        // A SIGPIPE pending before and one from this write merge into a single pending signal, so
        // it is taken away only when none was waiting at the start.
        if (_raised && !_wasPending)
        {
            // The zero timeout makes this a poll. If no signal is there, as after a send with
            // MSG_NOSIGNAL, it fails at once with EAGAIN and the loop ends.
            const struct timespec none = {0, 0};
            while (sigtimedwait(&_pipe, nullptr, &none) < 0 && errno == EINTR)
            {
            }
        }
        (void)pthread_sigmask(SIG_SETMASK, &_old, nullptr);
    }
    // To be called after EPIPE; without it the destructor only restores the mask.
    void Raised() { _raised = true; }

private:
    sigset_t _pipe;
    // Valid only when _blocked is true; the destructor returns early otherwise and leaves the mask
    // alone.
    sigset_t _old;
    Bool _wasPending = false;
    Bool _blocked = false;
    Bool _raised = false;
};

// One read of at most MAX_TRANSFER bytes: the count, or -1 with error set.
Int64 ReadOnce(int descriptor, Char* bytes, Int64 count, int& error)
{
    // A larger request is cut, not looped over: the caller gets fewer bytes than it asked for and
    // has to read again.
    const Int64 asked = count < MAX_TRANSFER ? count : MAX_TRANSFER;
    if (PipeStreamHooks::TransferHook hook = g_transferHook.load(std::memory_order_acquire))
    {
        // An answer of 0 or more is returned as the count without touching the descriptor or the
        // buffer. A negative answer lets the real read run.
        const Int64 answer = hook(false, asked);
        if (answer >= 0)
            return answer;
    }
    for (;;)
    {
        const ssize_t got = ::read(descriptor, bytes, size_t(asked));
        if (got >= 0)
            return Int64(got);
        // Only an interrupted call is repeated. Other errors are copied out at once, before a
        // later call can change errno.
        if (errno != EINTR)
        {
            error = errno;
            return -1;
        }
    }
}

// Writes all count bytes in calls of at most MAX_TRANSFER: the count written (less when a call moved nothing), or
// -1 with error set.
Int64 WriteAll(int descriptor, Bool socket, const Char* bytes, Int64 count, int& error)
{
    // One guard spans all the calls of the loop, so the mask changes once per WriteAll and not
    // once per chunk.
    SigpipeGuard guard;
    Int64 written = 0;
    while (written < count)
    {
        // Example: 2147483648 bytes go out as one call for 2147479552 bytes and a second for the
        // remaining 4096, provided that each call moves all it was asked to.
        const Int64 rest = count - written;
        const Int64 asked = rest < MAX_TRANSFER ? rest : MAX_TRANSFER;
        Int64 moved = -1;
        // The hook is loaded anew for each chunk. A negative answer falls through to the real
        // call; 0 or more counts as bytes moved.
        if (PipeStreamHooks::TransferHook hook = g_transferHook.load(std::memory_order_acquire))
            moved = hook(true, asked);
        if (moved < 0)
        {
            const ssize_t sent = socket ? ::send(descriptor, bytes + written, size_t(asked), MSG_NOSIGNAL)
                                        : ::write(descriptor, bytes + written, size_t(asked));
            if (sent < 0)
            {
                if (errno == EINTR)
                    continue;
                // Saved before the guard's destructor runs, whose own calls may overwrite errno.
                error = errno;
                if (error == EPIPE)
                    guard.Raised();
                // Bytes moved by earlier calls are not reported, so after a failure the caller
                // cannot tell how much reached the other side.
                return -1;
            }
            moved = Int64(sent);
        }
        // A call that moves nothing would repeat forever; the loop ends and the caller sees a
        // count that is too small.
        if (moved == 0)
            break;
        written += moved;
    }
    return written;
}

Result<void> WriteChecked(int descriptor, Bool socket, const Block<const Char>& bytes, const Url& url)
{
    const Int64 count = Int64(bytes.GetCount());
    int error = 0;
    // An empty block gives 0 for 0, which counts as success without a system call.
    const Int64 written = WriteAll(descriptor, socket, bytes.GetFirst(), count, error);
    if (written < 0)
        return OsFailure(ZELVO_SOURCE_LOCATION, url, error);
    if (written != count)
        return ShortWrite(ZELVO_SOURCE_LOCATION, url, count, written);
    return OK;
}

// A folder for private files of this user: made 0700 when missing, then used only when it is a folder (not a
// link) of the effective user that neither group nor others may write.
Result<void> UsePrivateFolder(const Char* path, const Url& url)
{
    // mkdir applies the umask, which can take bits away from 0700; chmod sets them exactly. It
    // runs only for a folder made here, so an existing folder keeps its mode and has to pass the
    // check as it is.
    if (::mkdir(path, 0700) == 0)
        (void)::chmod(path, 0700);
    struct stat info;
    const uid_t user = ::geteuid();
    // lstat looks at the link itself, so a link to a folder is no folder here. Mode 0755 passes,
    // 0775 fails on the group's write bit.
    if (::lstat(path, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != user ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return IoErrorWithUrl(ZELVO_SOURCE_LOCATION, url, FormattedStringToString(FormatText("Run folder @ is not private.", path)));
    return OK;
}

Bool BytesOf(const String& text, BaseArray<Char>& bytes)
{
    // The zero is counted too, so GetCount of the result is one more than the length of the text.
    return text.GetCString(bytes) && bytes.Append(Char(0)) != nullptr;
}

// ---------------------------------------------------------------------------------------------------------
// The pipe stream
// ---------------------------------------------------------------------------------------------------------

struct PipeStreamData
{
    void* self = nullptr;
    Url url;
    // The two ends of an anonymous pair; both stay -1 for a named pipe.
    int readHandle = -1;
    int writeHandle = -1;
    // The server's listening socket. It never carries data: that goes through acceptedPipe.
    int serverPipe = -1;
    // The client's connected socket. Of the pair, serverPipe and clientPipe, an open sets one at
    // most, depending on PIPE_CREATE in the Url.
    int clientPipe = -1;
    // 1: a server that has not accepted its client yet; 0: nothing to wait for; -1: accepting
    // failed, and reads and writes are refused from then on.
    Int64 state = 0;
    // The server's accepted client (DisconnectNamedPipe shuts it down and closes it).
    int acceptedPipe = -1;
    // The server's socket file, removed by its Close (empty for clients, pairs and copies).
    BaseArray<Char> socketPath;
};

PipeStreamData& PipeOf(void* at)
{
    return *static_cast<PipeStreamData*>(at);
}

// A descriptor of our own for the copy; false when the system refused one.
Bool Duplicate(int source, int& destination)
{
    // Set first, so that a missing source or a failed call leaves -1 and never a stale number.
    destination = -1;
    if (source < 0)
        return true;
    // The copy gets the close-on-exec flag as well, which a plain dup would drop.
    destination = ::fcntl(source, F_DUPFD_CLOEXEC, 0);
    return destination >= 0;
}

Result<void> CopyPipeStream(void* destination, const void* source, const ComponentDefinition&)
{
    PipeStreamData& to = *static_cast<PipeStreamData*>(destination);
    const PipeStreamData& from = *static_cast<const PipeStreamData*>(source);
    // socketPath is left out on purpose: the file belongs to the original server, and a copy that
    // is closed must not remove it.
    to.url = from.url;
    to.state = from.state;
    // The chain stops at the first refusal; members not reached keep their initial -1 and are
    // skipped by the cleanup. Original and copy refer to the same open pipe or socket, so bytes
    // read through one are gone for the other.
    const Bool copied = Duplicate(from.readHandle, to.readHandle) && Duplicate(from.writeHandle, to.writeHandle) &&
                        Duplicate(from.serverPipe, to.serverPipe) && Duplicate(from.clientPipe, to.clientPipe) &&
                        Duplicate(from.acceptedPipe, to.acceptedPipe);
    if (!copied)
    {
        // Kept before the closes below, which may change errno.
        const int error = errno;
        CloseHandle(to.readHandle);
        CloseHandle(to.writeHandle);
        CloseHandle(to.serverPipe);
        CloseHandle(to.clientPipe);
        CloseHandle(to.acceptedPipe);
        return OsFailure(ZELVO_SOURCE_LOCATION, to.url, error);
    }
    return OK;
}

Result<void> PipeClose(void* at)
{
    PipeStreamData& data = PipeOf(at);
    CloseHandle(data.readHandle);
    CloseHandle(data.writeHandle);
    CloseHandle(data.clientPipe);
    // shutdown acts on the connection and not just on this descriptor, so the client sees the end
    // even while a copy of the stream holds a duplicate.
    if (data.acceptedPipe >= 0)
        (void)::shutdown(data.acceptedPipe, SHUT_RDWR);
    CloseHandle(data.acceptedPipe);
    // The file goes before the listening socket closes. In the other order a new server could find
    // the dead file, replace it with its own and then lose that one to this unlink.
    if (data.serverPipe >= 0 && data.socketPath.GetCount() > 0)
        (void)::unlink(data.socketPath.GetFirst());
    CloseHandle(data.serverPipe);
    // Together with the -1 left by CloseHandle, this makes a second Close harmless: there is no
    // path left to unlink.
    data.socketPath.Reset();
    return OK;
}

// Waiting bytes without waiting: 1, 0, or -1 without a handle.
Result<Int64> PipeBytesAvailable(void* at)
{
    PipeStreamData& data = PipeOf(at);
    int descriptor = -1;
    // The same precedence as in ChooseHandle. A server without a client has acceptedPipe -1 and
    // reports 0 below, not -1.
    if (data.serverPipe >= 0)
        descriptor = data.acceptedPipe;
    else if (data.clientPipe >= 0)
        descriptor = data.clientPipe;
    else if (data.readHandle >= 0)
        descriptor = data.readHandle;
    else
        return Int64(-1);
    int waiting = 0;
    // A failed query also reports 0, so 0 does not prove that the pipe is still open.
    if (descriptor < 0 || ::ioctl(descriptor, FIONREAD, &waiting) != 0)
        return Int64(0);
    // The byte count is reduced to a flag: 500 waiting bytes also give 1.
    return Int64(waiting > 0 ? 1 : 0);
}

// The first read or write of a server waits for its client.
Result<void> Connect(PipeStreamData& data)
{
    if (data.state == -1)
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "Invalid pipe state.");
    // Clients, anonymous pairs and servers that already have their client pass straight through.
    if (data.state != 1)
        return OK;
    // The call blocks until a client connects. Both uses of serverPipe guard a server closed
    // before its first transfer: accept4 is not called, and an old EINTR left in errno cannot keep
    // the loop going.
    int accepted = -1;
    do
        accepted = data.serverPipe >= 0 ? ::accept4(data.serverPipe, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    while (accepted < 0 && errno == EINTR && data.serverPipe >= 0);
    if (accepted < 0)
    {
        // Any failed accept is final: later calls end at the state check above. The message is the
        // same whatever the cause.
        data.state = -1;
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "Client is already connected to the pipe.");
    }
    // The client must be stored before state becomes 0, since 0 lets ChooseHandle's answer be used
    // without another wait.
    data.acceptedPipe = accepted;
    data.state = 0;
    return OK;
}

// The descriptor of a read or write (-1: none) and whether it is a socket.
int ChooseHandle(const PipeStreamData& data, Bool write, Bool& socket)
{
    socket = true;
    // A server answers with its client even when that is -1, so the caller reports "invalid mode"
    // and never uses the listening socket.
    if (data.serverPipe >= 0)
        return data.acceptedPipe;
    if (data.clientPipe >= 0)
        return data.clientPipe;
    socket = false;
    // Only an anonymous pair gets here with real ends. An end closed by PrivateCloseHandedOverEnd
    // is -1 and makes this direction fail.
    return write ? data.writeHandle : data.readHandle;
}

Result<Int64> PipeReadEOS(void* at, const Block<Char>& bytes)
{
    PipeStreamData& data = PipeOf(at);
    Result<void> connected = Connect(data);
    if (!connected)
        return connected.GetError();
    Bool socket = false;
    const int descriptor = ChooseHandle(data, false, socket);
    if (descriptor < 0)
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "invalid mode");
    int error = 0;
    // A single read: it waits until something arrives and may return less than the block holds. 0
    // means that the other side has closed, or that the block was empty.
    const Int64 got = ReadOnce(descriptor, bytes.GetFirst(), Int64(bytes.GetCount()), error);
    if (got < 0)
        return OsFailure(ZELVO_SOURCE_LOCATION, data.url, error);
    return got;
}

Result<void> PipeWrite(void* at, const Block<const Char>& bytes)
{
    PipeStreamData& data = PipeOf(at);
    // A server that writes first also waits here until a client has connected.
    Result<void> connected = Connect(data);
    if (!connected)
        return connected;
    Bool socket = false;
    const int descriptor = ChooseHandle(data, true, socket);
    if (descriptor < 0)
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "invalid mode");
    return WriteChecked(descriptor, socket, bytes, data.url);
}

Result<void> StreamSkipNotImplemented(void*, Int64)
{
    return CreateFunctionNotImplementedError(ZELVO_SOURCE_LOCATION);
}

// Nothing is buffered in this object, since writes go straight to the descriptor; flushing has no
// work to do.
Result<void> StreamFlushNothing(void*)
{
    return OK;
}

// The descriptor is only lent: the stream still closes it. Named pipes answer -1, because their
// sockets live in other members.
Int32 PipeGetReadHandle(const void* at)
{
    return static_cast<const PipeStreamData*>(at)->readHandle;
}

Int32 PipeGetWriteHandle(const void* at)
{
    return static_cast<const PipeStreamData*>(at)->writeHandle;
}

Result<void> OpenAnonymous(PipeStreamData& data)
{
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return OsFailure(ZELVO_SOURCE_LOCATION, UrlOfText("pipe:///"), errno);
    // pipe2 gives the read end first. Both ends land in this one stream, so what is written to it
    // can be read back from it.
    data.readHandle = ends[0];
    data.writeHandle = ends[1];
    return OK;
}

Bool ReadPipeCreate(const Url& url)
{
    Data key;
    if (!SetDataValue<Int32>(key, PIPE_CREATE))
        return false;
    Result<Data> value = url.GetData(key);
    // A missing key or a value of another type reads as false, so a Url without the flag opens as
    // a client.
    const void* flag = value ? Data::GetPtr(value.GetValue(), &GetBoolDataType()) : nullptr;
    return flag && *static_cast<const Bool*>(flag);
}

// The socket address of a name: ENAMETOOLONG when the path does not fit.
int SocketAddress(const String& name, sockaddr_un& address, BaseArray<Char>& path)
{
    // A folder that is refused for any reason is reported as ENOENT; the reason itself is not
    // passed on.
    Result<String> folder = GetPipeRunFolder();
    if (!folder)
        return ENOENT;
    String full = folder.GetValue();
    if (!full.AppendUtf8("/pipe.") || !full.Append(name) || !BytesOf(full, path))
        return ENOMEM;
    // Cleared first, so the bytes behind the path are zero and not leftovers from the stack.
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    // The count includes the closing zero. sun_path has 108 bytes on Linux, so 107 remain for
    // text: below "/run/user/1000/zelvo" the 26 bytes up to "/pipe." leave 81 for the name.
    if (path.GetCount() > Int(sizeof(address.sun_path)))
        return ENAMETOOLONG;
    std::memcpy(address.sun_path, path.GetFirst(), size_t(path.GetCount()));
    return 0;
}

// 0, or the errno of the failing call.
int ConnectSocket(const sockaddr_un& address, int& descriptor)
{
    descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return errno;
    int answer = 0;
    do
        answer = ::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    while (answer != 0 && errno == EINTR);
    if (answer == 0)
        return 0;
    // Taken before the close, which may overwrite errno. CloseHandle then leaves -1, so a failure
    // hands no descriptor out.
    const int error = errno;
    CloseHandle(descriptor);
    return error;
}

// Binds a listening socket at the address; a socket file whose server died is removed and bound again, a live
// server is EADDRINUSE.
int ListenSocket(const sockaddr_un& address, int& descriptor)
{
    descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return errno;
    const sockaddr* at = reinterpret_cast<const sockaddr*>(&address);
    int error = 0;
    if (::bind(descriptor, at, sizeof(address)) != 0)
    {
        error = errno;
        if (error == EADDRINUSE)
        {
            int probe = -1;
            const int probed = ConnectSocket(address, probe);
            CloseHandle(probe);
            // A refused connection means that the file exists but no socket listens behind it.
            // Only then is it removed and bound again; with any other answer, or when the unlink
            // fails, error stays EADDRINUSE.
            if (probed == ECONNREFUSED && ::unlink(address.sun_path) == 0)
                error = ::bind(descriptor, at, sizeof(address)) == 0 ? 0 : errno;
        }
    }
    // Until listen succeeds, clients are refused; the accept itself waits for the first read or
    // write.
    if (error == 0 && ::listen(descriptor, 2) != 0)
        error = errno;
    // Covers failures of bind and listen alike, so the descriptor is open exactly when 0 is
    // returned.
    if (error != 0)
        CloseHandle(descriptor);
    return error;
}

Result<void> OpenNamed(PipeStreamData& data, const String& name)
{
    // The flag travels inside the Url, so it must be set with SetPipeCreate before the connection
    // is opened.
    const Bool create = ReadPipeCreate(data.url);
    sockaddr_un address;
    BaseArray<Char> path;
    int error = SocketAddress(name, address, path);
    // Memory failure gets its own error class; the other numbers become an IoError with the Url
    // below.
    if (error == ENOMEM)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    if (error == 0 && create)
        error = ListenSocket(address, data.serverPipe);
    else if (error == 0)
        error = ConnectSocket(address, data.clientPipe);
    if (error != 0)
        return OsFailure(ZELVO_SOURCE_LOCATION, data.url, error);
    if (create)
    {
        // Stored only after the socket is bound and listening. A failed open leaves it empty, so
        // its Close cannot unlink the file of another server.
        data.socketPath = std::move(path);
        data.state = 1;
    }
    return OK;
}

Result<void> OpenPipeStream(PipeStreamData& data, const Url& url)
{
    data.url = url;
    const String name = url.GetName();
    if (name.IsEmpty())
        return OpenAnonymous(data);
    return OpenNamed(data, name);
}

// Slots are found by position, and Close is the third. A null slot means that this component
// brings no function of its own there.
const void* const g_pipeBaseStreamFunctions[] = {nullptr, nullptr, Fn(&PipeClose), nullptr, nullptr, nullptr};
// Stops the build when the interface gains or loses a method, which would otherwise shift the
// slots unnoticed.
static_assert(std::size(g_pipeBaseStreamFunctions) == BaseStreamInterface::METHOD_COUNT);
const void* const g_pipeInputFunctions[] = {Fn(&PipeBytesAvailable), Fn(&PipeReadEOS), Fn(&StreamSkipNotImplemented)};
const void* const g_pipeOutputFunctions[] = {Fn(&PipeWrite), Fn(&StreamFlushNothing)};
const void* const g_pipeOwnFunctions[] = {Fn(&PipeGetReadHandle), Fn(&PipeGetWriteHandle)};
static_assert(std::size(g_pipeOwnFunctions) == IoPipeInOutputStreamInterface::METHOD_COUNT);

// One row per interface, in the same order as g_pipeStreamInterfaces. InOutputStreamInterface gets
// no functions here, hence null and 0. A new row also means changing the 5 given twice in
// SetupPipeStream.
const ComponentMethods g_pipeStreamMethods[] = {
    {&BaseStreamInterface::_declaration, g_pipeBaseStreamFunctions, BaseStreamInterface::METHOD_COUNT},
    {&InputStreamInterface::_declaration, g_pipeInputFunctions, InputStreamInterface::METHOD_COUNT},
    {&OutputStreamInterface::_declaration, g_pipeOutputFunctions, OutputStreamInterface::METHOD_COUNT},
    {&InOutputStreamInterface::_declaration, nullptr, 0},
    {&IoPipeInOutputStreamInterface::_declaration, g_pipeOwnFunctions, IoPipeInOutputStreamInterface::METHOD_COUNT}};
const EntityBase* const g_pipeStreamInterfaces[] = {
    &BaseStreamInterface::_declaration, &InputStreamInterface::_declaration, &OutputStreamInterface::_declaration,
    &InOutputStreamInterface::_declaration, &IoPipeInOutputStreamInterface::_declaration};

void SetupPipeStream(ComponentDefinition& component)
{
    SetComponentMethods(component, g_pipeStreamInterfaces, 5, &BindComponentMethods<g_pipeStreamMethods, 5>);
    SetComponentDataOperations<PipeStreamData>(component);
    // A plain copy of the members would put the same descriptor numbers into two objects, and the
    // first Close would pull them from under the other.
    component._copyFrom = &CopyPipeStream;
    // The offset of self, which therefore has to stay the first member of PipeStreamData.
    component._selfPtrOffset = 0;
}

// ---------------------------------------------------------------------------------------------------------
// The standard streams
// ---------------------------------------------------------------------------------------------------------

struct StandardStreamData
{
    void* self = nullptr;
    // Borrowed from the process: 0, 1 or 2 while open, -1 before the open and after Close.
    int handle = -1;
};

StandardStreamData& StandardOf(void* at)
{
    return *static_cast<StandardStreamData*>(at);
}

const Char* const STANDARD_URLS[] = {"stdin:///", "stdout:///", "stderr:///"};

Result<void> StandardClose(void* at)
{
    // The descriptor itself stays open, because the rest of the process still uses it. Only this
    // stream stops working; a new one can be opened afterwards.
    StandardOf(at).handle = -1;
    return OK;
}

Result<Int64> StdinBytesAvailable(void*)
{
    // A fixed answer: 0 says nothing about whether input is waiting.
    return Int64(0);
}

Result<Int64> StdinReadEOS(void* at, const Block<Char>& bytes)
{
    const int descriptor = StandardOf(at).handle;
    if (descriptor < 0)
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "Invalid handle.");
    int error = 0;
    // May return fewer bytes than asked, a line typed at a terminal for example, and 0 at the end
    // of the input.
    const Int64 got = ReadOnce(descriptor, bytes.GetFirst(), Int64(bytes.GetCount()), error);
    if (got < 0)
        return OsFailure(ZELVO_SOURCE_LOCATION, UrlOfText(STANDARD_URLS[0]), error);
    return got;
}

Result<void> StandardWrite(void* at, const Block<const Char>& bytes)
{
    const int descriptor = StandardOf(at).handle;
    if (descriptor < 0)
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "Invalid handle.");
    // The Url serves error texts only. Output streams hold 1 or 2, so whatever is not 2 is
    // standard output.
    return WriteChecked(descriptor, false, bytes, UrlOfText(STANDARD_URLS[descriptor == 2 ? 2 : 1]));
}

// GetStdHandle: the descriptor, or the error of one the process does not have.
Result<void> OpenStandard(StandardStreamData& data, int descriptor)
{
    // F_GETFD changes nothing and fails with EBADF when the descriptor is not open, for example in
    // a process started with its output closed.
    if (::fcntl(descriptor, F_GETFD) < 0)
    {
        if (errno != EBADF)
            return OsFailure(ZELVO_SOURCE_LOCATION, UrlOfText(STANDARD_URLS[descriptor]), errno);
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, descriptor == 1 ? "invalid handle." : "Invalid handle.");
    }
    // Set only after the check, so a stream whose open failed keeps -1.
    data.handle = descriptor;
    return OK;
}

// Shared by the input and both output streams, since closing means the same for all three.
const void* const g_standardBaseStreamFunctions[] = {nullptr, nullptr, Fn(&StandardClose), nullptr, nullptr, nullptr};
const void* const g_stdinInputFunctions[] = {Fn(&StdinBytesAvailable), Fn(&StdinReadEOS),
                                             Fn(&StreamSkipNotImplemented)};
const void* const g_standardOutputFunctions[] = {Fn(&StandardWrite), Fn(&StreamFlushNothing)};

const ComponentMethods g_stdinMethods[] = {
    {&BaseStreamInterface::_declaration, g_standardBaseStreamFunctions, BaseStreamInterface::METHOD_COUNT},
    {&InputStreamInterface::_declaration, g_stdinInputFunctions, InputStreamInterface::METHOD_COUNT}};
const EntityBase* const g_stdinInterfaces[] = {&BaseStreamInterface::_declaration,
                                               &InputStreamInterface::_declaration};
const ComponentMethods g_standardOutputMethods[] = {
    {&BaseStreamInterface::_declaration, g_standardBaseStreamFunctions, BaseStreamInterface::METHOD_COUNT},
    {&OutputStreamInterface::_declaration, g_standardOutputFunctions, OutputStreamInterface::METHOD_COUNT}};
const EntityBase* const g_standardOutputInterfaces[] = {&BaseStreamInterface::_declaration,
                                                        &OutputStreamInterface::_declaration};

void SetupStdinStream(ComponentDefinition& component)
{
    SetComponentMethods(component, g_stdinInterfaces, 2, &BindComponentMethods<g_stdinMethods, 2>);
    SetComponentDataOperations<StandardStreamData>(component);
    component._selfPtrOffset = 0;
}

// Serves stdout and stderr alike: the two components differ only in the descriptor that
// OpenStandard stores.
void SetupStandardOutputStream(ComponentDefinition& component)
{
    SetComponentMethods(component, g_standardOutputInterfaces, 2, &BindComponentMethods<g_standardOutputMethods, 2>);
    SetComponentDataOperations<StandardStreamData>(component);
    component._selfPtrOffset = 0;
}

} // namespace

ZELVO_INTERFACE_DECLARE(IoPipeInOutputStreamInterface, "net.zelvo.interface.iopipeinoutputstream",
                        &InOutputStreamInterface::_declaration);
ZELVO_INTERFACE_DEFINE(g_ioPipeInOutputStreamInterfaceDefinition, IoPipeInOutputStreamInterface,
                       "net.zelvo.interface.iopipeinoutputstream", 0);

ZELVO_COMPONENT_REGISTER(g_ioPipeInOutputStreamComponent, "net.zelvo.class.iopipeinoutputstream", &SetupPipeStream);
ZELVO_COMPONENT_REGISTER(g_ioStdinInputStreamComponent, "net.zelvo.class.iostdininputstream", &SetupStdinStream);
ZELVO_COMPONENT_REGISTER(g_ioStdoutOutputStreamComponent, "net.zelvo.class.iostdoutoutputstream",
                         &SetupStandardOutputStream);
ZELVO_COMPONENT_REGISTER(g_ioStderrOutputStreamComponent, "net.zelvo.class.iostderroutputstream",
                         &SetupStandardOutputStream);

namespace
{
// The list ends with null. The stream's own component has to be in it, because PipeOpenInOutput
// asks for that component's data in the new object.
ComponentDefinition* const g_pipeStreamClassComponents[] = {
    &g_dataDictionaryObjectComponent, &g_inputStreamBaseComponent, &g_ioPipeInOutputStreamComponent, nullptr};
ComponentDefinition* const g_stdinStreamClassComponents[] = {
    &g_dataDictionaryObjectComponent, &g_inputStreamBaseComponent, &g_ioStdinInputStreamComponent, nullptr};
ComponentDefinition* const g_stdoutStreamClassComponents[] = {
    &g_dataDictionaryObjectComponent, &g_inputStreamBaseComponent, &g_ioStdoutOutputStreamComponent, nullptr};
ComponentDefinition* const g_stderrStreamClassComponents[] = {
    &g_dataDictionaryObjectComponent, &g_inputStreamBaseComponent, &g_ioStderrOutputStreamComponent, nullptr};
} // namespace

ZELVO_CLASS_REGISTER(g_ioPipeInOutputStreamClassDefinition, "net.zelvo.class.iopipeinoutputstream", CLASS_KIND::NORMAL,
                     g_pipeStreamClassComponents);
ZELVO_CLASS_REGISTER(g_ioStdinInputStreamClassDefinition, "net.zelvo.class.iostdininputstream", CLASS_KIND::NORMAL,
                     g_stdinStreamClassComponents);
ZELVO_CLASS_REGISTER(g_ioStdoutOutputStreamClassDefinition, "net.zelvo.class.iostdoutoutputstream", CLASS_KIND::NORMAL,
                     g_stdoutStreamClassComponents);
ZELVO_CLASS_REGISTER(g_ioStderrOutputStreamClassDefinition, "net.zelvo.class.iostderroutputstream", CLASS_KIND::NORMAL,
                     g_stderrStreamClassComponents);

// ---------------------------------------------------------------------------------------------------------
// The connections: each keeps its Url and opens its one kind of stream
// ---------------------------------------------------------------------------------------------------------

namespace
{

struct SchemeConnectionData
{
    void* self = nullptr;
    // Handed to the connection by SchemeHandler::OpenConnection. The pipe open reads its name and
    // its create flag from here; the standard streams ignore it.
    Url url;
};

const Url& SchemeGetUrl(const void* at)
{
    return static_cast<const SchemeConnectionData*>(at)->url;
}

Result<InOutputStreamRef> PipeOpenInOutput(void* at, OPENSTREAMFLAGS)
{
    PipeStreamData* data = nullptr;
    Result<ObjectRef> stream =
        CreateWithComponent(IOPIPEINOUTPUTSTREAM_CLASS_ID, g_ioPipeInOutputStreamComponent, data);
    if (!stream)
        return stream.GetError();
    // A failed open releases the new stream, whose Close frees whatever the open made.
    Result<void> opened = OpenPipeStream(*data, SchemeGetUrl(at));
    if (!opened)
        return opened.GetError();
    return InOutputStreamRef(std::move(stream.GetValue()));
}

template <typename REF>
Result<REF> OpenStandardStream(const Id& classId, ComponentDefinition& component, int descriptor)
{
    // Points into the object that stream owns, so it may be used only while stream is alive and
    // not yet moved away.
    StandardStreamData* data = nullptr;
    Result<ObjectRef> stream = CreateWithComponent(classId, component, data);
    if (!stream)
        return stream.GetError();
    // On failure the new object is released on return; its handle is still -1, and Close leaves
    // the descriptor of the process alone.
    Result<void> opened = OpenStandard(*data, descriptor);
    if (!opened)
        return opened.GetError();
    return REF(std::move(stream.GetValue()));
}

Result<InputStreamRef> StdinOpenInput(void*, OPENSTREAMFLAGS)
{
    // The id must equal the one the class is registered under, and the component must be part of
    // that class. The 0 is the descriptor to check and use.
    return OpenStandardStream<InputStreamRef>(Id::FromLiteral("net.zelvo.class.iostdininputstream"),
                                              g_ioStdinInputStreamComponent, 0);
}

Result<OutputStreamRef> StdoutOpenOutput(void*, OPENSTREAMFLAGS)
{
    return OpenStandardStream<OutputStreamRef>(Id::FromLiteral("net.zelvo.class.iostdoutoutputstream"),
                                               g_ioStdoutOutputStreamComponent, 1);
}

Result<OutputStreamRef> StderrOpenOutput(void*, OPENSTREAMFLAGS)
{
    return OpenStandardStream<OutputStreamRef>(Id::FromLiteral("net.zelvo.class.iostderroutputstream"),
                                               g_ioStderrOutputStreamComponent, 2);
}

// The connection tables: GetUrl and the one open operation; the rest is the connection base's.
constexpr Int CONNECTION_SLOTS = IoConnectionInterface::METHOD_COUNT;
// The array is wrapped in a struct because a function cannot return a bare array by value.
struct ConnectionTable
{
    const void* functions[CONNECTION_SLOTS];
};
ConnectionTable MakeConnectionTable(Int openSlot, const void* open)
{
    // The braces set all slots to null; just two are filled afterwards.
    ConnectionTable table{};
    table.functions[IoConnectionInterface::GetUrl] = Fn(&SchemeGetUrl);
    table.functions[openSlot] = open;
    return table;
}
// Pipes offer only the combined open. A caller that wants one direction still gets a stream with
// both.
const ConnectionTable g_pipeConnectionTable =
    MakeConnectionTable(IoConnectionInterface::OpenInOutputStream, Fn(&PipeOpenInOutput));
const ConnectionTable g_stdinConnectionTable =
    MakeConnectionTable(IoConnectionInterface::OpenInputStream, Fn(&StdinOpenInput));
const ConnectionTable g_stdoutConnectionTable =
    MakeConnectionTable(IoConnectionInterface::OpenOutputStream, Fn(&StdoutOpenOutput));
const ConnectionTable g_stderrConnectionTable =
    MakeConnectionTable(IoConnectionInterface::OpenOutputStream, Fn(&StderrOpenOutput));

const ComponentMethods g_pipeConnectionMethods[] = {
    {&IoConnectionInterface::_declaration, g_pipeConnectionTable.functions, CONNECTION_SLOTS}};
const ComponentMethods g_stdinConnectionMethods[] = {
    {&IoConnectionInterface::_declaration, g_stdinConnectionTable.functions, CONNECTION_SLOTS}};
const ComponentMethods g_stdoutConnectionMethods[] = {
    {&IoConnectionInterface::_declaration, g_stdoutConnectionTable.functions, CONNECTION_SLOTS}};
const ComponentMethods g_stderrConnectionMethods[] = {
    {&IoConnectionInterface::_declaration, g_stderrConnectionTable.functions, CONNECTION_SLOTS}};
const EntityBase* const g_connectionInterfaces[] = {&IoConnectionInterface::_declaration};

// The rows come in as a template argument because BindComponentMethods needs them at compile time.
// That gives each scheme its own setup function while the data type stays shared.
template <const ComponentMethods* METHODS> void SetupSchemeConnection(ComponentDefinition& component)
{
    SetComponentMethods(component, g_connectionInterfaces, 1, &BindComponentMethods<METHODS, 1>);
    SetComponentDataOperations<SchemeConnectionData>(component);
    component._selfPtrOffset = 0;
}

} // namespace

ZELVO_COMPONENT_REGISTER(g_ioConnectionPipeComponent, "net.zelvo.class.ioconnectionpipe",
                         &SetupSchemeConnection<g_pipeConnectionMethods>);
ZELVO_COMPONENT_REGISTER(g_ioConnectionStdinComponent, "net.zelvo.class.ioconnectionstdin",
                         &SetupSchemeConnection<g_stdinConnectionMethods>);
ZELVO_COMPONENT_REGISTER(g_ioConnectionStdoutComponent, "net.zelvo.class.ioconnectionstdout",
                         &SetupSchemeConnection<g_stdoutConnectionMethods>);
ZELVO_COMPONENT_REGISTER(g_ioConnectionStderrComponent, "net.zelvo.class.ioconnectionstderr",
                         &SetupSchemeConnection<g_stderrConnectionMethods>);

namespace
{
// Same pattern for the four schemes: the shared connection base, then the scheme's own component,
// then null as the end mark.
ComponentDefinition* const g_pipeConnectionClassComponents[] = {
    &g_dataDictionaryObjectComponent, &g_ioConnectionBaseComponent, &g_ioConnectionPipeComponent, nullptr};
ComponentDefinition* const g_stdinConnectionClassComponents[] = {
    &g_dataDictionaryObjectComponent, &g_ioConnectionBaseComponent, &g_ioConnectionStdinComponent, nullptr};
ComponentDefinition* const g_stdoutConnectionClassComponents[] = {
    &g_dataDictionaryObjectComponent, &g_ioConnectionBaseComponent, &g_ioConnectionStdoutComponent, nullptr};
ComponentDefinition* const g_stderrConnectionClassComponents[] = {
    &g_dataDictionaryObjectComponent, &g_ioConnectionBaseComponent, &g_ioConnectionStderrComponent, nullptr};
} // namespace

ZELVO_CLASS_REGISTER(g_ioConnectionPipeClassDefinition, "net.zelvo.class.ioconnectionpipe", CLASS_KIND::NORMAL,
                     g_pipeConnectionClassComponents);
ZELVO_CLASS_REGISTER(g_ioConnectionStdinClassDefinition, "net.zelvo.class.ioconnectionstdin", CLASS_KIND::NORMAL,
                     g_stdinConnectionClassComponents);
ZELVO_CLASS_REGISTER(g_ioConnectionStdoutClassDefinition, "net.zelvo.class.ioconnectionstdout", CLASS_KIND::NORMAL,
                     g_stdoutConnectionClassComponents);
ZELVO_CLASS_REGISTER(g_ioConnectionStderrClassDefinition, "net.zelvo.class.ioconnectionstderr", CLASS_KIND::NORMAL,
                     g_stderrConnectionClassComponents);

// ---------------------------------------------------------------------------------------------------------
// The handlers: the scheme id and a connection that keeps the Url
// ---------------------------------------------------------------------------------------------------------

namespace
{

// Stamps out one handler per scheme. It has no data of its own, and its parameters are addresses
// of objects, so those must have static storage.
template <const Id* SCHEME, const Id* CONNECTION_CLASS, ComponentDefinition* COMPONENT> struct SchemeHandler
{
    static const Id& Scheme(const void*) { return *SCHEME; }
    static Result<IoConnectionRef> OpenConnection(const void*, const Url& url)
    {
        SchemeConnectionData* data = nullptr;
        Result<ObjectRef> made = CreateWithComponent(*CONNECTION_CLASS, *COMPONENT, data);
        if (!made)
            return made.GetError();
        // The Url is stored before the connection is handed out, because the opens later read it
        // from there. Nothing is opened yet, so a pipe that does not exist is reported only by the
        // stream's open.
        data->url = url;
        return IoConnectionRef(std::move(made.GetValue()));
    }
    // The tables are function-local statics: a static member array of a class template in an unnamed namespace,
    // used as a template argument, is not emitted by every compiler.
    static Bool Bind(void* target, Int offset, void* saveArea)
    {
        // Scheme sits in the first slot and OpenConnection in the seventh. The array size comes
        // from METHOD_COUNT, so too many entries fail to compile, while missing ones silently
        // become null.
        static const void* const functions[IoHandlerInterface::METHOD_COUNT] = {
            Fn(&Scheme), nullptr, nullptr, nullptr, nullptr, nullptr, Fn(&OpenConnection), nullptr, nullptr, nullptr};
        static const ComponentMethods methods[] = {
            {&IoHandlerInterface::_declaration, functions, IoHandlerInterface::METHOD_COUNT}};
        return PrivateBindComponentMethods(target, offset, saveArea, methods, 1);
    }
    static void Setup(ComponentDefinition& component)
    {
        static const EntityBase* const interfaces[] = {&IoHandlerInterface::_declaration};
        SetComponentMethods(component, interfaces, 1, &Bind);
    }
};

// Objects with static storage, not inline literals, because the handler template takes their
// addresses as arguments.
constexpr Id PIPE_CONNECTION_CLASS = Id::FromLiteral("net.zelvo.class.ioconnectionpipe");
constexpr Id STDIN_CONNECTION_CLASS = Id::FromLiteral("net.zelvo.class.ioconnectionstdin");
constexpr Id STDOUT_CONNECTION_CLASS = Id::FromLiteral("net.zelvo.class.ioconnectionstdout");
constexpr Id STDERR_CONNECTION_CLASS = Id::FromLiteral("net.zelvo.class.ioconnectionstderr");
using PipeHandler = SchemeHandler<&URL_SCHEME_PIPE, &PIPE_CONNECTION_CLASS, &g_ioConnectionPipeComponent>;
using StdinHandler = SchemeHandler<&URL_SCHEME_STDIN, &STDIN_CONNECTION_CLASS, &g_ioConnectionStdinComponent>;
using StdoutHandler = SchemeHandler<&URL_SCHEME_STDOUT, &STDOUT_CONNECTION_CLASS, &g_ioConnectionStdoutComponent>;
using StderrHandler = SchemeHandler<&URL_SCHEME_STDERR, &STDERR_CONNECTION_CLASS, &g_ioConnectionStderrComponent>;

} // namespace

ZELVO_COMPONENT_REGISTER(g_pipeHandlerComponent, "net.zelvo.iohandler.pipe", &PipeHandler::Setup);
ZELVO_COMPONENT_REGISTER(g_stdinHandlerComponent, "net.zelvo.iohandler.stdin", &StdinHandler::Setup);
ZELVO_COMPONENT_REGISTER(g_stdoutHandlerComponent, "net.zelvo.iohandler.stdout", &StdoutHandler::Setup);
ZELVO_COMPONENT_REGISTER(g_stderrHandlerComponent, "net.zelvo.iohandler.stderr", &StderrHandler::Setup);

namespace
{
// The entry function receives only a definition, so the component it registers has to be fixed
// through the template argument.
template <ComponentDefinition* COMPONENT> Result<void> MakeSchemeEntry(EntityDefinition& definition)
{
    return MakeIoHandlerEntry(definition, *COMPONENT);
}
} // namespace

ZELVO_REGISTRY_ENTRY_REGISTER(g_pipeHandlerEntry, "net.zelvo.registry.iohandlers", "net.zelvo.iohandler.pipe",
                              &MakeSchemeEntry<&g_pipeHandlerComponent>);
ZELVO_REGISTRY_ENTRY_REGISTER(g_stdinHandlerEntry, "net.zelvo.registry.iohandlers", "net.zelvo.iohandler.stdin",
                              &MakeSchemeEntry<&g_stdinHandlerComponent>);
ZELVO_REGISTRY_ENTRY_REGISTER(g_stdoutHandlerEntry, "net.zelvo.registry.iohandlers", "net.zelvo.iohandler.stdout",
                              &MakeSchemeEntry<&g_stdoutHandlerComponent>);
ZELVO_REGISTRY_ENTRY_REGISTER(g_stderrHandlerEntry, "net.zelvo.registry.iohandlers", "net.zelvo.iohandler.stderr",
                              &MakeSchemeEntry<&g_stderrHandlerComponent>);

// ---------------------------------------------------------------------------------------------------------
// The public functions
// ---------------------------------------------------------------------------------------------------------

Int32 IoPipeInOutputStreamRef::GetReadHandle() const
{
    const MethodEntry* entry =
        _object ? GetObjectMethodEntry(GetPointer(), IoPipeInOutputStreamInterface::_declaration,
                                       IoPipeInOutputStreamInterface::GetReadHandle)
                : nullptr;
    // An empty reference and an object without this method both end here, with the same -1 that
    // stands for a missing handle.
    if (!entry || !entry->function)
        return -1;
    // The function expects the address of the component's data and not of the object; adjustment
    // is the distance between the two.
    return MethodFunction<IoPipeInOutputStreamInterface::GetReadHandleFn>(*entry)(
        static_cast<const Char*>(GetPointer()) + entry->adjustment);
}

// Works like GetReadHandle, including the -1 for an empty reference, a named pipe and an end
// already closed.
Int32 IoPipeInOutputStreamRef::GetWriteHandle() const
{
    const MethodEntry* entry =
        _object ? GetObjectMethodEntry(GetPointer(), IoPipeInOutputStreamInterface::_declaration,
                                       IoPipeInOutputStreamInterface::GetWriteHandle)
                : nullptr;
    if (!entry || !entry->function)
        return -1;
    return MethodFunction<IoPipeInOutputStreamInterface::GetWriteHandleFn>(*entry)(
        static_cast<const Char*>(GetPointer()) + entry->adjustment);
}

// Must run before the connection is opened from this Url. True makes the stream the server of the
// name; false, like a missing entry, makes it a client.
Result<void> SetPipeCreate(Url& url, Bool create)
{
    Data key;
    Data value;
    if (!SetDataValue<Int32>(key, PIPE_CREATE) || !SetDataValue<Bool>(value, create))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    return url.SetData(key, value, false);
}

// Closes one end of an anonymous pair in this process and leaves the other usable. This matters
// once another process holds that end: a reader sees the end of the data only when no write end is
// open any more.
void PrivateCloseHandedOverEnd(const ObjectRef& stream, Bool readEnd)
{
    void* object = stream.GetPointer();
    if (!object)
        return;
    // Checks that the object really contains the pipe component before its memory is read as
    // PipeStreamData. Streams of other classes are left alone.
    const ComponentInfo* entry = PrivateFindComponentEntry(GetObjectClassInfo(object), &g_ioPipeInOutputStreamComponent);
    if (!entry)
        return;
    PipeStreamData& data = *reinterpret_cast<PipeStreamData*>(static_cast<Char*>(object) + entry->_offset);
    // Leaves -1 behind, so the later Close does not close it twice. On a named pipe both members
    // are -1 and nothing happens.
    CloseHandle(readEnd ? data.readHandle : data.writeHandle);
}

Result<String> GetPipeRunFolder()
{
    const Char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A variable that names no folder (one left from an ended session, say) counts as unset: the folder beneath
    // it could not be made, and the installation lock and the named pipes would have no place at all.
    struct stat runtimeInfo;
    if (runtime && (::stat(runtime, &runtimeInfo) != 0 || !S_ISDIR(runtimeInfo.st_mode)))
        runtime = nullptr;
    Char path[4096];
    // Only an absolute path is used. Otherwise the effective user id keeps users apart beneath
    // /tmp: id 1000 gives "/tmp/zelvo-run-1000".
    if (runtime && runtime[0] == '/')
        std::snprintf(path, sizeof(path), "%s/zelvo", runtime);
    else
        std::snprintf(path, sizeof(path), "/tmp/zelvo-run-%llu", static_cast<unsigned long long>(::geteuid()));
    String text = StringFromCString(path);
    // The path is never empty here, so an empty text can only mean that the conversion failed.
    if (text.IsEmpty())
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    Result<Url> url = Url::FromString(text);
    // Runs on every call, so the folder is made again if it has gone and its owner and mode are
    // checked each time. The Url only labels the error and may be empty.
    Result<void> used = UsePrivateFolder(path, url ? url.GetValue() : Url());
    if (!used)
        return used.GetError();
    return text;
}

namespace PipeStreamHooks
{
void SetHook(TransferHook hook)
{
    // Pairs with the acquire loads in ReadOnce and WriteAll, so what the caller prepared for the
    // hook is visible to the thread that runs it. Null switches back to the real calls.
    g_transferHook.store(hook, std::memory_order_release);
}
} // namespace PipeStreamHooks

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr, {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"},
                      {zelvo::g_ioHandlerBaseClassDefinition, "zelvo/iohandler.h"})
