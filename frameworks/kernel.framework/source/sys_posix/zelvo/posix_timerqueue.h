// The timer queue of the OS layer: one thread ("core-timers", made on first use, every signal blocked) that
// calls the ticks of all its timer items, one after another, from a min-heap of due times under a mutex and a
// CLOCK_MONOTONIC condition variable.
//
// A tick runs on the timer thread without the queue's mutex held, so it may create and delete items. A
// periodic item is rescheduled after its tick returned, to the first due time of its period grid that lies
// ahead: ticks missed meanwhile are skipped, never delivered late. Deleting an item never waits; a tick under
// way still runs. Every item carries a generation that its tick receives, so that the owner can tell a late
// tick of an earlier use of its record.
#pragma once

#include <atomic>

#include "zelvo/apibase.h"

namespace zelvo
{

using PosixTimerTick = void (*)(void* parameter, UInt64 generation);

// A delay of this many milliseconds never fires.
inline constexpr UInt32 POSIX_TIMER_INFINITE = 0xFFFFFFFFu;

// A new item id (never negative), so that the owner can record it before the item's first tick can run.
Int64 PosixNewTimerQueueId();
// Makes the item of that id: tick(parameter, generation) after delayMs, then every periodMs (0: once). False,
// with the errno value in *errorCode, when the thread or the heap could not be made.
Bool PosixCreateTimerQueueTimer(Int64 item, PosixTimerTick tick, void* parameter, UInt64 generation, UInt32 delayMs,
                                UInt32 periodMs, Int32* errorCode);
// Deletes the item (an unknown or deleted id does nothing); never waits for its tick.
void PosixDeleteTimerQueueTimer(Int64 item);
// Drops every item and ends the timer thread: joins it, unless called on it (it then ends once its tick
// returned). The next item makes a new thread.
void PosixShutdownTimerQueue();

// The timer thread's id while it runs, else 0.
UInt64 PosixTimerQueueThreadId();
// The kernel's id of the calling thread (gettid).
UInt64 PosixGetCurrentThreadId();
// The items waiting in the heap (for tests).
Int PosixTimerQueueItemCount();

// Test seams: an errno value that the next thread creations answer instead of making the thread (0: none), and
// a function that the timer thread calls after it took an item from the heap and before it runs the tick.
extern constinit std::atomic<Int32> g_posixTimerQueueThreadFailure;
extern constinit std::atomic<void (*)(void* parameter)> g_posixTimerQueuePauseHook;

} // namespace zelvo
