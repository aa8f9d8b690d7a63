// Diagnostic output: the OUTPUT flags, OutputText and the helpers for "Stop: " and "Assertion failed: " lines.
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

constexpr OUTPUT operator|(OUTPUT a, OUTPUT b)
{
    return OUTPUT(UInt32(a) | UInt32(b));
}
constexpr OUTPUT operator&(OUTPUT a, OUTPUT b)
{
    return OUTPUT(UInt32(a) & UInt32(b));
}
constexpr OUTPUT operator~(OUTPUT a)
{
    return OUTPUT(~UInt32(a));
}
// True when any of the flags in mask is set in flags.
constexpr Bool HasAny(OUTPUT flags, OUTPUT mask)
{
    return (UInt32(flags) & UInt32(mask)) != 0;
}

// Writes one diagnostic line: WARNING puts "WARNING: " and CRITICAL "CRITICAL: " in front of the text;
// HEADER adds the location ("file(line): " in front when a debugger is attached, " [name(line)]" behind
// otherwise); a line break ends the line unless NOLINEBREAK. A null text writes an empty line. After a
// CRITICAL line the program breaks into the debugger only when one is attached and g_enableDebugBreak is
// on; it always returns.
void OutputText(OUTPUT flags, const Char* text, Int line, const Char* file);

// "Stop: " + text and "Assertion failed: " + condition, as CRITICAL | HEADER lines with the caller's place.
void OutputStop(const Char* text, Int line, const Char* file);
void OutputAssertionFailed(const Char* condition, Int line, const Char* file);

} // namespace zelvo

#define ZELVO_STOP(text) ::zelvo::OutputStop(text, __LINE__, __FILE__)
#define ZELVO_ASSERT(condition)                                                                                      \
    do                                                                                                               \
    {                                                                                                                \
        if (!(condition))                                                                                            \
            ::zelvo::OutputAssertionFailed(#condition, __LINE__, __FILE__);                                          \
    } while (false)

namespace zelvo
{

} // namespace zelvo
