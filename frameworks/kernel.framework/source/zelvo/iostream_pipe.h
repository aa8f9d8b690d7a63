// Pipes and the standard streams as Url schemes: "pipe" opens an in/out stream on an anonymous pipe pair ("pipe:///",
// an empty name), on a named pipe this process creates (PIPE_CREATE true) or on an existing one; "stdin", "stdout"
// and "stderr" open streams on the process's standard descriptors.
//
// Handles are descriptors, -1 standing for none. An anonymous pair is made close-on-exec: a child gets an end only
// through the spawn's dup2 (zelvo/systemprocess.h). A named pipe is a local stream socket at
// "<run folder>/pipe.<name>", the run folder being "$XDG_RUNTIME_DIR/zelvo" or, when that variable is unset or names
// no folder, "/tmp/zelvo-run-<euid>" (mode 0700, owned by the effective user, no group or other write). The server
// accepts its client on the first read or write; a socket file left by a server that died is taken over, a live
// server makes a second one fail at open; the server's Close removes its socket file.
//
// Every call moves at most 0x7FFFF000 bytes; writes repeat until all bytes went, so that no size is cut to 32 bits.
// Pipe and standard writes never end the process through SIGPIPE: a reader that went is an IoError whose cause is
// the SystemError 109 (broken pipe).
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/iostream.h"
#include "zelvo/objectbase.h"
#include "zelvo/result.h"

namespace zelvo
{

// "net.zelvo.interface.iopipeinoutputstream" (base the in/out stream interface): the two ends of an anonymous pair,
// -1 when the stream holds none. Both only read the stream's fields.
#define ZELVO_IOPIPEINOUTPUTSTREAM_METHODS(METHOD)                                                                     \
    METHOD(GetReadHandle, 0, "", ::zelvo::Int32(const void*))                                                          \
    METHOD(GetWriteHandle, 0, "", ::zelvo::Int32(const void*))

ZELVO_INTERFACE(IoPipeInOutputStreamInterface, ZELVO_IOPIPEINOUTPUTSTREAM_METHODS);

// A pipe stream; a null reference, or an object without the interface, answers -1.
class IoPipeInOutputStreamRef : public InOutputStreamRef
{
public:
    using InOutputStreamRef::InOutputStreamRef;

    Int32 GetReadHandle() const;
    Int32 GetWriteHandle() const;
};

// The Url attribute choosing the server end of a named pipe: key the 32-bit integer 'c','p','i','p' (lowest byte
// first), value a Bool; absent, or not viewable as a Bool, it counts as false.
inline constexpr Int32 PIPE_CREATE = 0x70697063;

inline constexpr Id IOPIPEINOUTPUTSTREAM_CLASS_ID = Id::FromLiteral("net.zelvo.class.iopipeinoutputstream");
inline constexpr Id URL_SCHEME_PIPE = Id::FromLiteral("pipe");
inline constexpr Id URL_SCHEME_STDIN = Id::FromLiteral("stdin");
inline constexpr Id URL_SCHEME_STDOUT = Id::FromLiteral("stdout");
inline constexpr Id URL_SCHEME_STDERR = Id::FromLiteral("stderr");

// Sets PIPE_CREATE of the Url (a transient attribute).
[[nodiscard]] Result<void> SetPipeCreate(Url& url, Bool create);

// After a child got one end of the stream's anonymous pair: our copy of that end (the read end when readEnd) is
// closed, so that reading sees the end once the child closes its copy; a later Write without write end fails with
// "invalid mode". An object that is no pipe stream is left alone.
void PrivateCloseHandedOverEnd(const ObjectRef& stream, Bool readEnd);

// The folder holding the named pipes' sockets, made when missing; the IoError of a folder that is not private.
[[nodiscard]] Result<String> GetPipeRunFolder();

// Test hooks of pipe and standard transfers: called before each read or write call with the bytes it asks for; an
// answer of -1 goes on with the system call, any other moves no byte and reports the answer as the count moved.
namespace PipeStreamHooks
{
using TransferHook = Int64 (*)(Bool write, Int64 count);
void SetHook(TransferHook hook);
} // namespace PipeStreamHooks

} // namespace zelvo
