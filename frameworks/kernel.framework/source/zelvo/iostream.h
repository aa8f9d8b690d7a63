// Streams: what an IO connection opens. Every stream implements the common stream interface and the input
// interface, the output interface or both; the abstract bases give concrete streams the defaults of what they do
// not implement, and close a stream that was not closed when its last reference goes (a stream built on the
// in/out base is closed twice then, so Close must accept a closed stream). Also here: the exact read of a given
// number of bytes, the in/out stream made of a separate input and output stream, the input stream over a block
// of memory, and the holders that let a reader or writer take either a Url or an open stream.
//
// A stream is used by one thread at a time; none of them locks.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/block.h"
#include "zelvo/factory.h"
#include "zelvo/objectbase.h"
#include "zelvo/openstreamflags.h"
#include "zelvo/result.h"
#include "zelvo/url.h"

namespace zelvo
{

class InputStreamRef;
class OutputStreamRef;

// "net.zelvo.interface.basestream".
#define ZELVO_BASESTREAM_METHODS(METHOD)                                                                               \
    METHOD(GetStreamLength, 0, "", ::zelvo::Result<::zelvo::Int64>(void*))                                             \
    METHOD(GetPosition, 0, "", ::zelvo::Result<::zelvo::Int64>(void*))                                                 \
    METHOD(Close, 0, "", ::zelvo::Result<void>(void*))                                                                 \
    METHOD(SeekSupported, 0, "", ::zelvo::Bool(const void*))                                                           \
    METHOD(Seek, 0, "", ::zelvo::Result<void>(void*, ::zelvo::Int64))                                                  \
    METHOD(DisableBuffering, 0, "", void(void*))

// "net.zelvo.interface.inputstream" (base: basestream). ReadEOS answers the count read, fewer than asked at the end.
#define ZELVO_INPUTSTREAM_METHODS(METHOD)                                                                              \
    METHOD(BytesAvailable, 0, "", ::zelvo::Result<::zelvo::Int64>(void*))                                              \
    METHOD(ReadEOS, 0, "", ::zelvo::Result<::zelvo::Int64>(void*, const ::zelvo::Block<::zelvo::Char>&))               \
    METHOD(Skip, 0, "", ::zelvo::Result<void>(void*, ::zelvo::Int64))

// "net.zelvo.interface.outputstream" (base: basestream).
#define ZELVO_OUTPUTSTREAM_METHODS(METHOD)                                                                             \
    METHOD(Write, 0, "", ::zelvo::Result<void>(void*, const ::zelvo::Block<const ::zelvo::Char>&))                     \
    METHOD(Flush, 0, "", ::zelvo::Result<void>(void*))

// "net.zelvo.interface.inoutputstream" (bases: inputstream, outputstream): no operation of its own.
#define ZELVO_INOUTPUTSTREAM_METHODS(METHOD)

// "net.zelvo.interface.iodualinoutputstream" (base: inoutputstream).
#define ZELVO_IODUALINOUTPUTSTREAM_METHODS(METHOD)                                                                     \
    METHOD(SetInputStream, 0, "", ::zelvo::Result<void>(void*, const ::zelvo::InputStreamRef&))                        \
    METHOD(SetOutputStream, 0, "", ::zelvo::Result<void>(void*, const ::zelvo::OutputStreamRef&))                      \
    METHOD(GetInputStream, 0, "", ::zelvo::InputStreamRef(const void*))                                                \
    METHOD(GetOutputStream, 0, "", ::zelvo::OutputStreamRef(const void*))

ZELVO_INTERFACE(BaseStreamInterface, ZELVO_BASESTREAM_METHODS);
ZELVO_INTERFACE(InputStreamInterface, ZELVO_INPUTSTREAM_METHODS);
ZELVO_INTERFACE(OutputStreamInterface, ZELVO_OUTPUTSTREAM_METHODS);
ZELVO_INTERFACE(InOutputStreamInterface, ZELVO_INOUTPUTSTREAM_METHODS);
ZELVO_INTERFACE(IoDualInOutputStreamInterface, ZELVO_IODUALINOUTPUTSTREAM_METHODS);

// A counted reference to a stream object; null for none. Each operation calls the object's entry of its slot; a
// null reference, or an object without the interface, answers the null-return NullptrError (SeekSupported false,
// DisableBuffering nothing).
class BaseStreamRef
{
public:
    BaseStreamRef() noexcept = default;
    explicit BaseStreamRef(ObjectRef object) noexcept : _object(std::move(object)) {}

    explicit operator bool() const { return bool(_object); }
    const ObjectRef& GetObject() const { return _object; }
    void* GetPointer() const { return _object.GetPointer(); }
    void Reset() { _object.Reset(); }
    friend Bool operator==(const BaseStreamRef& a, const BaseStreamRef& b) { return a._object == b._object; }

    [[nodiscard]] Result<Int64> GetStreamLength() const;
    [[nodiscard]] Result<Int64> GetPosition() const;
    [[nodiscard]] Result<void> Close() const;
    Bool SeekSupported() const;
    [[nodiscard]] Result<void> Seek(Int64 position) const;
    void DisableBuffering() const;

protected:
    ObjectRef _object;
};

class InputStreamRef : public BaseStreamRef
{
public:
    using BaseStreamRef::BaseStreamRef;

    [[nodiscard]] Result<Int64> BytesAvailable() const;
    [[nodiscard]] Result<Int64> ReadEOS(const Block<Char>& bytes) const;
    [[nodiscard]] Result<Int64> ReadEOS(void* bytes, Int64 count) const
    {
        return ReadEOS(Block<Char>(static_cast<Char*>(bytes), Int(count)));
    }
    [[nodiscard]] Result<void> Skip(Int64 count) const;
    // Reads exactly the block's count: a shorter read is an IoError "The requested number of bytes could not be
    // read (@ of @)." with the counts read and asked, and the empty Url.
    [[nodiscard]] Result<void> Read(const Block<Char>& bytes) const;
    [[nodiscard]] Result<void> Read(void* bytes, Int64 count) const
    {
        return Read(Block<Char>(static_cast<Char*>(bytes), Int(count)));
    }
};

class OutputStreamRef : public BaseStreamRef
{
public:
    using BaseStreamRef::BaseStreamRef;

    [[nodiscard]] Result<void> Write(const Block<const Char>& bytes) const;
    [[nodiscard]] Result<void> Write(const void* bytes, Int64 count) const
    {
        return Write(Block<const Char>(static_cast<const Char*>(bytes), Int(count)));
    }
    [[nodiscard]] Result<void> Flush() const;
};

// Both interfaces on one object; AsOutputStream is the same object as an output stream.
class InOutputStreamRef : public InputStreamRef
{
public:
    using InputStreamRef::InputStreamRef;

    [[nodiscard]] Result<void> Write(const Block<const Char>& bytes) const { return AsOutputStream().Write(bytes); }
    [[nodiscard]] Result<void> Write(const void* bytes, Int64 count) const
    {
        return AsOutputStream().Write(bytes, count);
    }
    [[nodiscard]] Result<void> Flush() const { return AsOutputStream().Flush(); }
    OutputStreamRef AsOutputStream() const { return OutputStreamRef(_object); }
};

class IoDualInOutputStreamRef : public InOutputStreamRef
{
public:
    using InOutputStreamRef::InOutputStreamRef;

    [[nodiscard]] Result<void> SetInputStream(const InputStreamRef& input) const;
    [[nodiscard]] Result<void> SetOutputStream(const OutputStreamRef& output) const;
    InputStreamRef GetInputStream() const;
    OutputStreamRef GetOutputStream() const;
};

// The classes of the stream bases and the two concrete streams of this unit.
inline constexpr Id INPUTSTREAMBASE_CLASS_ID = Id::FromLiteral("net.zelvo.class.inputstreambase");
inline constexpr Id OUTPUTSTREAMBASE_CLASS_ID = Id::FromLiteral("net.zelvo.class.outputstreambase");
inline constexpr Id INOUTPUTSTREAMBASE_CLASS_ID = Id::FromLiteral("net.zelvo.class.inoutputstreambase");
inline constexpr Id INOUTPUTSTREAMDUAL_CLASS_ID = Id::FromLiteral("net.zelvo.class.inoutputstreamdual");
inline constexpr Id BLOCKINPUTSTREAM_CLASS_ID = Id::FromLiteral("net.zelvo.class.blockinputstream");
inline constexpr Id INPUTSTREAM_FROMBLOCK_ID = Id::FromLiteral("net.zelvo.inputstreaminterface.fromblock");

extern constinit ComponentDefinition g_inputStreamBaseComponent;
extern constinit ComponentDefinition g_outputStreamBaseComponent;
extern constinit ComponentDefinition g_inOutputStreamBaseComponent;
extern constinit ClassDefinition g_inputStreamBaseClassDefinition;
extern constinit ClassDefinition g_outputStreamBaseClassDefinition;
extern constinit ClassDefinition g_inOutputStreamBaseClassDefinition;
extern constinit ClassDefinition g_inOutputStreamDualClassDefinition;
extern constinit ClassDefinition g_blockInputStreamClassDefinition;

// The class [the registered class baseClassId, component] under classId: how a concrete stream (or connection)
// class is made on its base. UnresolvedError when the base is not registered.
[[nodiscard]] Result<Class> MakeClassOnBase(const Id& baseClassId, const Id& classId, ComponentDefinition& component);

// A new dual in/out stream without streams.
[[nodiscard]] Result<IoDualInOutputStreamRef> CreateDualInOutputStream();
// A new block input stream over bytes (position 0); with owned its Close and destruction free the bytes with
// System::Free. A copy of the object does not own them.
[[nodiscard]] Result<InputStreamRef> CreateBlockInputStream(const Block<const Char>& bytes, Bool owned);
// The factory "net.zelvo.inputstreaminterface.fromblock": its arguments are the block (a Block<const Char>) and
// the ownership (a Bool); it makes a block input stream object (one reference).
[[nodiscard]] Result<FactoryRef> CreateInputStreamFromBlockFactory();

// ---------------------------------------------------------------------------------------------------------
// A Url or a stream
// ---------------------------------------------------------------------------------------------------------

// What a reader (UrlOrInputStream) or a writer (UrlOrOutputStream) takes: a Url, opened with the open flags on the
// first request for the stream; an open stream, which the holder never closes; or an error answered to every
// request. Used by one thread at a time.
template <typename STREAM> class UrlOrStream
{
public:
    UrlOrStream() = default;
    UrlOrStream(const Url& url, OPENSTREAMFLAGS flags = OPENSTREAMFLAGS::NONE) : _url(url), _flags(flags) {}
    UrlOrStream(STREAM stream) : _stream(std::move(stream)) {}

    static UrlOrStream FromError(Error error)
    {
        UrlOrStream holder;
        holder._error = std::move(error);
        return holder;
    }

    const Url& GetUrl() const { return _url; }
    OPENSTREAMFLAGS GetFlags() const { return _flags; }
    Bool HasStream() const { return bool(_stream); }

    // Closes the stream when it was opened from the Url; a stream handed in is left open. The stream stays held.
    [[nodiscard]] Result<void> Close();

protected:
    // The stored error; else the stream held, opened from the Url when there is none yet (whatever the open gives
    // is held; a later call tries again while none is held); "Illegal state: Condition _stream not fulfilled. "
    // when there is still none.
    [[nodiscard]] Result<STREAM*> GetStream();

    Url _url;
    STREAM _stream;
    Error _error;
    OPENSTREAMFLAGS _flags = OPENSTREAMFLAGS::NONE;
};

class UrlOrInputStream : public UrlOrStream<InputStreamRef>
{
public:
    using UrlOrStream::UrlOrStream;
    UrlOrInputStream(UrlOrStream<InputStreamRef>&& other) : UrlOrStream(std::move(other)) {}

    [[nodiscard]] Result<InputStreamRef*> GetInputStream() { return GetStream(); }
};

class UrlOrOutputStream : public UrlOrStream<OutputStreamRef>
{
public:
    using UrlOrStream::UrlOrStream;
    UrlOrOutputStream(UrlOrStream<OutputStreamRef>&& other) : UrlOrStream(std::move(other)) {}

    [[nodiscard]] Result<OutputStreamRef*> GetOutputStream() { return GetStream(); }
};

extern template class UrlOrStream<InputStreamRef>;
extern template class UrlOrStream<OutputStreamRef>;

} // namespace zelvo
