// Streams in memory for the tests of readers and writers: an input stream over a copy of some bytes that can hand
// them out in chunks, refuse to seek or misbehave, and an output stream that collects what is written and can be
// told to fail after n writes. Both are objects on the kernel's stream bases, so the object system must run.
// Link memorystreams.cpp into the test.
#pragma once

#include <string>
#include <vector>

#include "zelvo/iostream.h"

namespace zelvotest
{

struct MemoryInputState
{
    enum class FAULT
    {
        NONE,
        // BytesAvailable reports 100 bytes, ReadEOS gives none.
        READS_NOTHING,
        // BytesAvailable reports 100 bytes, ReadEOS fails.
        READ_FAILS,
        // BytesAvailable fails.
        AVAILABLE_FAILS,
        // GetStreamLength fails.
        LENGTH_FAILS,
    };

    void* self = nullptr;
    std::string bytes;
    zelvo::Int64 position = 0;
    // Above 0: BytesAvailable reports at most this many bytes at a time.
    zelvo::Int64 chunk = 0;
    bool seekable = true;
    bool closed = false;
    FAULT fault = FAULT::NONE;
    int asked = 0;
    int reads = 0;
};

// An input stream over a copy of size bytes of data; the state stays reachable while the stream lives. When the
// stream cannot be made (memory short), Ref is null and GetError tells why.
class MemoryInput
{
public:
    MemoryInput(const void* data, zelvo::Int size, zelvo::Int64 chunk = 0);
    explicit MemoryInput(const std::string& bytes, zelvo::Int64 chunk = 0)
        : MemoryInput(bytes.data(), zelvo::Int(bytes.size()), chunk)
    {
    }

    const zelvo::InputStreamRef& Ref() const { return _stream; }
    operator const zelvo::InputStreamRef&() const { return _stream; }
    MemoryInputState& State() { return *_state; }
    bool IsClosed() const { return _state && _state->closed; }
    const zelvo::Error& GetError() const { return _error; }

private:
    zelvo::InputStreamRef _stream;
    MemoryInputState* _state = nullptr;
    zelvo::Error _error;
};

struct MemoryOutputState
{
    void* self = nullptr;
    std::string text;
    // A write after this many succeeded ones fails with "No space left on device" (-1: never).
    int failAfter = -1;
    int writes = 0;
    int attempts = 0;
    bool closed = false;
};

// An output stream collecting the bytes written to it (a null Ref when it cannot be made).
class MemoryOutput
{
public:
    explicit MemoryOutput(int failAfter = -1);

    const zelvo::OutputStreamRef& Ref() const { return _stream; }
    operator const zelvo::OutputStreamRef&() const { return _stream; }
    const std::string& Text() const { return _state->text; }
    // The writes that succeeded, and every write asked for.
    int Writes() const { return _state->writes; }
    int Attempts() const { return _state->attempts; }
    // The lines, without their line feeds.
    std::vector<std::string> Lines() const;

private:
    zelvo::OutputStreamRef _stream;
    MemoryOutputState* _state = nullptr;
};

} // namespace zelvotest
