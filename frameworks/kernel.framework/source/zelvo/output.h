// Diagnostic output: the OUTPUT flags, OutputText, the output filter, the debugger record and break policy,
// the helpers for "Stop: " and "Assertion failed: " lines, and sprintf_safe.
#pragma once

#include "zelvo/apibase.h"

namespace zelvo
{

enum class OUTPUT : UInt32
{
    NONE = 0,
    DIAGNOSTIC = 1,
    WARNING = 2,
    CRITICAL = 4,
    PRETTYPRINT = 0x10000000,
    NOLINEBREAK = 0x20000000,
    HEADER = 0x40000000,
};

ZELVO_FLAG_ENUM_OPERATORS(OUTPUT)

// Writes one diagnostic line: WARNING puts "WARNING: " and CRITICAL "CRITICAL: " in front of the text;
// HEADER adds the location ("file(line): " in front when a debugger is attached, " [name(line)]" behind
// otherwise; nothing for a null or "unknown" file; the line's bits 0-23); a line break ends the line unless
// NOLINEBREAK. A null text writes an empty line. The line goes to the sink hook whole, with the flags as
// given. After a CRITICAL line the program breaks into the debugger only when one is attached and
// g_enableDebugBreak is on; it always returns.
void OutputText(OUTPUT flags, const Char* text, Int line, const Char* file);
// The same for a text of known length, which need not be zero-terminated.
void OutputTextWithLength(OUTPUT flags, const Char* text, Int length, Int line, const Char* file);

// "Stop: " + text and "Assertion failed: " + condition, as CRITICAL | HEADER lines with the caller's place.
void OutputStop(const Char* text, Int line, const Char* file);
void OutputAssertionFailed(const Char* condition, Int line, const Char* file);

// The filter rule: WARNING and CRITICAL lines pass when their category is in the mask; a DIAGNOSTIC line
// (or one of no category) is dropped only when it carries HEADER and DIAGNOSTIC is not in the mask, so
// that plain report, help and listing lines stay visible.
constexpr Bool OutputPassesFilter(OUTPUT flags, OUTPUT mask)
{
    constexpr OUTPUT severe = OUTPUT::WARNING | OUTPUT::CRITICAL;
    if (HasAny(flags, severe))
        return HasAny(flags & severe, mask);
    return !HasAny(flags, OUTPUT::HEADER) || HasAny(mask, OUTPUT::DIAGNOSTIC);
}

// The current filter mask (the categories hook) as a byte: bit 0 DIAGNOSTIC, bit 1 WARNING, bit 2 CRITICAL.
UChar GetOutputFilter();

// Whether a debugger is attached at the time of the call (asks the debugger hook each time).
Bool IsDebuggerAttached();
// The record, taken once when diagnostic output starts (at its first line, or here when no line came yet),
// of whether a debugger is attached. The location layout and the break policy follow it.
Bool GetDebuggerAttachedRecord();
// Forgets the record so that the next line takes it afresh (tests, or after the debugger hook was replaced).
void PrivateResetDebuggerAttachedRecord();

// With a debugger attached, CRITICAL lines ("Stop: ", "Assertion failed: ") break into it only when this is on.
extern Bool g_enableDebugBreak;

// snprintf that never overruns: writes at most size - 1 bytes and always a terminating zero when size > 0,
// nothing when size <= 0 or buffer is null. Returns the number of bytes written, without the zero.
[[gnu::format(printf, 3, 4)]] Int sprintf_safe(Char* buffer, Int size, const Char* format, ...);

} // namespace zelvo

#define ZELVO_STOP(text) ::zelvo::OutputStop(text, __LINE__, __FILE__)
#define ZELVO_ASSERT(condition)                                                                                        \
    do                                                                                                                 \
    {                                                                                                                  \
        if (!(condition))                                                                                              \
            ::zelvo::OutputAssertionFailed(#condition, __LINE__, __FILE__);                                            \
    } while (false)
