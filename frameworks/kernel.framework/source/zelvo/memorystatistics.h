// Memory statistics and the memory timer: the one-second tick that advances the global RCU epoch, lets the
// thread layer return idle and dead threads and refreshes the memory numbers; releasing the memory held in
// reserve; the error line of the memory services. GetMemoryStatistics itself is declared with the memory
// globals.
//
// The timer starts with InitMemoryGlobals (a timer that cannot be started fails the start-up) and ends with
// FreeMemoryGlobals: released and every timer disabled first, every timer freed as the very last step. It
// runs on the timer services of the memory-services table (timerStart ... timerFreeAll), whose defaults are the
// core timers (coretimer.h): one core timer on the "core-timers" thread, released, all core timers disabled,
// and the core timer layer freed (its thread joined) as the last step.
#pragma once

#include <atomic>

#include "zelvo/apibase.h"

namespace zelvo
{

class Error;

// Print "Memory in use: @ bytes of @ bytes" on every tick of the memory timer.
extern Bool g_showMemoryUsage;

// The memory timer's period, first delay and tolerance in seconds.
inline constexpr Float MEMORY_TIMER_SECONDS = 1.0;

// One tick, in this order: adds 16 to the global RCU epoch word (atomically), runs the RCU safe-stamp step,
// returns idle pooled threads beyond 4 times the worker count, releases dead thread records without
// waiting, then takes the memory numbers (GetMemoryStatistics with detail) and, with g_showMemoryUsage, prints
// them as one DIAGNOSTIC line. Allocates nothing of its own.
void PrintMemoryUsage();
// The numbers of the last tick: bytes in use (answered) and held (into total when given); 0 before the first.
Int GetLastMemoryUsage(Int* total);
// The ticks of this process so far.
Int GetMemoryTimerTicks();

// The main allocator's ReleaseUnused(true) (its reserve, and for the slot allocator the large-block cache);
// the large-block cache is emptied whatever the main allocator is, and its bytes are added when the main
// allocator did not give them back itself.
Int ReleaseUnusedMemory();

// Writes the prefix and the error's text (GetErrorText, with its location) as one DIAGNOSTIC line; the prefix alone
// for a null error (a prefix of 512 bytes or more writes nothing).
void PrintErrorLine(const Char* prefix, const Error& error);
// PrintErrorLine with "err: ".
void PrintMemoryError(const Error& error);

// For the memory globals: starts the memory timer (false when the timer services could not start it),
// releases it and disables every timer, and frees every timer (the last step of the shutdown).
[[nodiscard]] Bool PrivateStartMemoryTimer();
void PrivateReleaseMemoryTimer();
void PrivateFreeMemoryTimers();

} // namespace zelvo
