// The main-thread message loop "DefaultRunLoopImpl" of net.zelvo.interface.runloop (zelvo/runloop.h): the loop of a
// process with windows. The main thread sleeps in the message layer's wait (plat::MainThreadMessages,
// sys_posix/zelvo/posix_mainthread.h) on the trigger's event descriptor, the posted messages, the watched
// descriptors and the timers; a set event runs a batch of main-thread jobs, each message is offered to the
// run-loop-message observers (a pointer to the plat::Message; true claims it) before it is dispatched and a batch
// runs, and the quit message ends Invoke with false. The loop shares the observables, the wait interval, the
// execution delegate and the display with the command-line loop (cmdlinerunloop_impl.h); it is bound when the
// configuration entry "net.zelvo.interface.runloop" names it.
//
// Timers (slots 4 and 5): a record per timer, its handle the record's address. On the main thread a timer is made
// at once; elsewhere a start job on the main thread queue makes it (once: its started word goes 0 -> 1 -> 2, or
// 0 -> 3 when RemoveTimer comes first, and then it is never made). The table from timer id to record is guarded by
// the timer lock, which is never held while a callback runs: the routine copies what it needs, calls, and takes
// the lock again to re-arm; a record removed during its call is freed after the call. A repeat interval of 0 is
// always a one-shot timer; -1 (already at its period) only for a positive repeat interval equal to the delay.
//
// Off the main thread ExitLoop posts the quit message and cancels the execution jobs only; the loop end runs on
// the main thread.
#pragma once

#include <atomic>

#include "zelvo/apibase.h"
#include "zelvo/application.h"
#include "zelvo/result.h"
#include "zelvo/runloop.h"

namespace zelvo
{

inline constexpr const Char* DEFAULT_RUNLOOP_IMPLEMENTATION_NAME = "DefaultRunLoopImpl";

// The trigger record (what PrivateGetMainThreadQueueTrigger answers): the event descriptor (an eventfd, -1 when
// none), the wake routine called after the event was set (its result is TriggerMainThreadQueue's), the loop thread.
struct MainThreadTrigger
{
    using WakeRoutine = Int (*)();
    std::atomic<Int> event{-1};
    std::atomic<WakeRoutine> wake{nullptr};
    std::atomic<UInt64> loopThread{0};
};

struct DefaultRunLoopImpl
{
    static Result<void> EnterLoopRun();
    static Result<void> EnterLoop(Bool run);
    static void ExitLoop();
    static void TriggerMainThreadQueue();
    // The same with the wake routine's result (0 without one).
    static Int TriggerMainThreadQueueWithResult();
    static Result<UInt64> AddTimer(Float64 interval, Float64 delay, Float64 tolerance, RunLoopTimerCallback callback,
                                   void* data);
    static void RemoveTimer(UInt64 timer);
    static void* PrivateGetMainThreadQueueTrigger();
    static Bool Invoke(Float64 seconds);
};

// Writes DefaultRunLoopImpl's functions (and the shared ones of the command-line loop) into the table.
void FillDefaultRunLoopTable(RunLoopInterface::MTable& table);

// The coalescing tolerance in milliseconds: negative -> 0 (the default coalescing), exactly 0 -> -1 (none),
// 1.7976931348623156e305 s or more -> 0, else seconds x 1000 truncated when below 2147483637, else 0. Kept for the
// platforms that coalesce; the message layer's timers do not.
[[nodiscard]] Int32 TimerToleranceMilliseconds(Float64 seconds);
// A delay or wait in milliseconds (seconds x 1000, truncated; negative -> 0); -1 for 1.7976931348623156e305 s or
// more (no limit).
[[nodiscard]] Int64 RunLoopMilliseconds(Float64 seconds);

// The feature query that ExitLoop asks for LIBRARY; null puts back the default, the kernel's application hook
// (g_applicationHooks getFeature, which the executable's application class answers).
using RunLoopFeatureQuery = Bool (*)(APPLICATIONFEATURE feature);
void SetRunLoopFeatureQuery(RunLoopFeatureQuery query);

// For tests.
namespace DefaultRunLoopTesting
{
// Timer records alive, table entries.
[[nodiscard]] Int GetLiveTimerRecords();
[[nodiscard]] Int GetTimerTableCount();
// The unit's free handler: empties the timer table (freeing its records) under the timer lock.
void FreeTimerTable();
} // namespace DefaultRunLoopTesting

} // namespace zelvo
