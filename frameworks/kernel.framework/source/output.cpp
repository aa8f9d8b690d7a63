// Diagnostic output: composing a line, the filter, the debugger record and break policy, and the default
// sink. A line is composed in one buffer and handed to the sink in one call, so concurrent writers never
// interleave inside a line.
#include "zelvo/output.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "zelvo/configinit.h"
#include "zelvo/corehooks.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/system.h"

namespace zelvo
{

ZELVO_CONFIG_BOOL(g_enableDebugBreak, false, Int32(CONFIGURATION_CATEGORY::DEV),
                  "break into an attached debugger on Stop and assertion lines");

namespace
{

// -1 until taken, then 0 or 1.
constinit std::atomic<Int32> g_debuggerRecord{-1};

constexpr Char STOP_LEAD[] = "Stop: ";
constexpr Char ASSERTION_LEAD[] = "Assertion failed: ";

class LineBuffer
{
public:
    explicit LineBuffer(Int size)
    {
        if (size > Int(sizeof(_local)))
            _data = static_cast<Char*>(std::malloc(size_t(size)));
    }
    ~LineBuffer()
    {
        if (_data != _local)
            std::free(_data);
    }
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;
    Char* Get() const { return _data; }

private:
    Char _local[1024];
    Char* _data = _local;
};

// Composes and writes one line: severity prefix, lead, text, location and line break as the flags say.
void WriteLine(OUTPUT flags, const Char* lead, Int leadLength, const Char* text, Int textLength, Int line,
               const Char* file)
{
    Bool attached = GetDebuggerAttachedRecord();
    OUTPUT mask = g_coreHooks.categories.load(std::memory_order_acquire)();
    if (OutputPassesFilter(flags, mask))
    {
        if (!text || textLength < 0)
            textLength = 0;
        const Char* prefix = HasAny(flags, OUTPUT::CRITICAL)  ? "CRITICAL: "
                             : HasAny(flags, OUTPUT::WARNING) ? "WARNING: "
                                                              : "";
        Int prefixLength = Int(std::strlen(prefix));

        SourceLocation location{file, line, nullptr};
        Int locationLength = HasAny(flags, OUTPUT::HEADER) ? SourceLocationText(location, nullptr, 0) : 0;
        // Attached: the full path in front, "path(line): " = directories + location text + ": ".
        Int directoriesLength = 0;
        Int frontLength = 0;
        Int backLength = 0;
        if (locationLength > 0)
        {
            if (attached)
            {
                directoriesLength = Int(FileNameWithoutDirectories(file) - file);
                frontLength = directoriesLength + locationLength + 2;
            }
            else
            {
                backLength = locationLength + 3;
            }
        }
        Int breakLength = HasAny(flags, OUTPUT::NOLINEBREAK) ? 0 : 1;
        Int total = frontLength + prefixLength + leadLength + textLength + backLength + breakLength;

        // One byte more: SourceLocationText writes a terminating zero.
        LineBuffer buffer(total + 1);
        Char* out = buffer.Get();
        auto sink = g_coreHooks.write.load(std::memory_order_acquire);
        if (!out)
        {
            // No memory for the decorations: the text alone, still whole.
            sink(text ? text : "", textLength, file, line, flags);
        }
        else
        {
            Char* at = out;
            auto put = [&at](const Char* bytes, Int length)
            {
                if (length > 0)
                    std::memcpy(at, bytes, size_t(length));
                at += length;
            };
            if (frontLength > 0)
            {
                put(file, directoriesLength);
                at += SourceLocationText(location, at, locationLength + 1);
                put(": ", 2);
            }
            put(prefix, prefixLength);
            put(lead, leadLength);
            put(text, textLength);
            if (backLength > 0)
            {
                put(" [", 2);
                at += SourceLocationText(location, at, locationLength + 1);
                put("]", 1);
            }
            if (breakLength > 0)
                put("\n", 1);
            *at = 0;
            sink(out, total, file, line, flags);
        }
    }
    // The break follows the condition, not the text: a filtered-out CRITICAL line still breaks.
    if (HasAny(flags, OUTPUT::CRITICAL) && attached && g_enableDebugBreak)
        g_coreHooks.breakIntoDebugger.load(std::memory_order_acquire)();
}

} // namespace

void OutputText(OUTPUT flags, const Char* text, Int line, const Char* file)
{
    WriteLine(flags, nullptr, 0, text, text ? Int(std::strlen(text)) : 0, line, file);
}

void OutputTextWithLength(OUTPUT flags, const Char* text, Int length, Int line, const Char* file)
{
    WriteLine(flags, nullptr, 0, text, length, line, file);
}

void OutputStop(const Char* text, Int line, const Char* file)
{
    WriteLine(OUTPUT::CRITICAL | OUTPUT::HEADER, STOP_LEAD, Int(sizeof(STOP_LEAD) - 1), text,
              text ? Int(std::strlen(text)) : 0, line, file);
}

void OutputAssertionFailed(const Char* condition, Int line, const Char* file)
{
    WriteLine(OUTPUT::CRITICAL | OUTPUT::HEADER, ASSERTION_LEAD, Int(sizeof(ASSERTION_LEAD) - 1), condition,
              condition ? Int(std::strlen(condition)) : 0, line, file);
}

UChar GetOutputFilter()
{
    return UChar(UInt32(g_coreHooks.categories.load(std::memory_order_acquire)()) & 0xFF);
}

Bool IsDebuggerAttached()
{
    return g_coreHooks.debuggerAttached.load(std::memory_order_acquire)();
}

Bool GetDebuggerAttachedRecord()
{
    Int32 record = g_debuggerRecord.load(std::memory_order_acquire);
    if (record >= 0)
        return record != 0;
    Int32 taken = IsDebuggerAttached() ? 1 : 0;
    // The first writer wins, so every line sees one and the same record.
    if (!g_debuggerRecord.compare_exchange_strong(record, taken, std::memory_order_acq_rel))
        return record != 0;
    return taken != 0;
}

void PrivateResetDebuggerAttachedRecord()
{
    g_debuggerRecord.store(-1, std::memory_order_release);
}

Int sprintf_safe(Char* buffer, Int size, const Char* format, ...)
{
    if (!buffer || size <= 0)
        return 0;
    if (!format)
    {
        buffer[0] = 0;
        return 0;
    }
    va_list args;
    va_start(args, format);
    int written = std::vsnprintf(buffer, size_t(size), format, args);
    va_end(args);
    if (written < 0)
    {
        buffer[0] = 0;
        return 0;
    }
    return written < size ? Int(written) : size - 1;
}

namespace CoreHookDefaults
{

// The line goes to the console (System::_ConsoleOutput) as a zero-terminated copy.
void Write(const Char* line, Int length, const Char* file, Int lineNumber, OUTPUT flags)
{
    if (!line || length <= 0)
        return;
    SourceLocation location{file, lineNumber, nullptr};
    LineBuffer copy(length + 1);
    if (!copy.Get())
        return;
    std::memcpy(copy.Get(), line, size_t(length));
    copy.Get()[length] = 0;
    System::_ConsoleOutput(copy.Get(), location, flags);
}

} // namespace CoreHookDefaults

} // namespace zelvo
