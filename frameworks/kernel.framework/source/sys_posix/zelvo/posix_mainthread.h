// The main thread's message layer (plat::MainThreadMessages): what a windowed process's main thread waits on and
// dispatches. It keeps
// - one queue of posted messages {window, message, wparam, lparam}, posted from any thread (PostMessage to a
//   window, PostThreadMessage without one, PostQuitMessage), taken in order by PeekMessage on the main thread;
// - a table of "windows": ids with a procedure and its context, registered names of the messages between
//   processes (RegisterWindowMessage) and DispatchMessage, which hands a message to its window's procedure;
// - descriptors to watch: a readable descriptor posts its message to its window once, and is watched again when
//   that message is taken from the queue;
// - timers: ids with a period in milliseconds on a min-heap of due times. A due timer gives the message
//   MESSAGE_TIMER {0, MESSAGE_TIMER, id, 0} when the queue holds nothing else, and is due again one period after it
//   was taken; dispatching that message calls the timer's routine with the id. Setting an id again re-arms it.
//   The clock is injectable (milliseconds), so that tests drive the timers.
//
// Wait sleeps in poll() on an event descriptor of the caller, the layer's own input descriptor (written by every
// post) and the watched descriptors, for at most the given time and never past the next due timer.
//
// The queue and the tables are guarded by one mutex, never held while a procedure or a routine runs. Windows
// are served only by a loop that dispatches them (the main-thread message loop says so with SetWindowsServed).
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/result.h"

namespace zelvo::plat
{

// The message values of the layer.
inline constexpr UInt32 MESSAGE_QUIT = 0x0012;
inline constexpr UInt32 MESSAGE_TIMER = 0x0113;
// Registered message ids lie from here to 0xFFFF.
inline constexpr UInt32 MESSAGE_REGISTERED_FIRST = 0xC000;

struct Message
{
    UInt64 window = 0;
    UInt32 message = 0;
    UInt64 wparam = 0;
    Int64 lparam = 0;
};

using WindowProcedure = Int64 (*)(void* context, UInt64 window, UInt32 message, UInt64 wparam, Int64 lparam);
using TimerRoutine = void (*)(UInt64 id);
// Milliseconds of some monotonic clock.
using ClockFn = Int64 (*)();

enum class WAIT_RESULT : Int32
{
    EVENT = 0,   // the caller's event descriptor was readable (and has been read: it resets itself)
    INPUT = 1,   // a message is waiting (posted, from a watched descriptor, or a due timer)
    TIMEOUT = 2, // nothing within the time
    FAILED = 3,  // poll failed (errno kept)
};

struct MainThreadMessages
{
    // ---- Posting (any thread). False when the queue cannot grow or the window is unknown.
    static Bool PostMessage(UInt64 window, UInt32 message, UInt64 wparam, Int64 lparam);
    static Bool PostThreadMessage(UInt32 message, UInt64 wparam, Int64 lparam);
    static Bool PostQuitMessage(Int64 code);

    // ---- Taking and dispatching (main thread).
    // Takes the first message (a due timer's when no posted one waits): false when there is none.
    static Bool PeekMessage(Message& message);
    // Hands the message to its window's procedure (a timer message to its routine); 0 for a message without one.
    static Int64 DispatchMessage(const Message& message);
    // Waits as described above; timeoutMs < 0 waits without limit (until a timer is due).
    static WAIT_RESULT Wait(Int eventDescriptor, Int64 timeoutMs);

    // ---- Windows. A window id is never 0; its procedure gets every message posted to it.
    [[nodiscard]] static Result<UInt64> CreateWindow(WindowProcedure procedure, void* context);
    static Bool DestroyWindow(UInt64 window);
    // The id of a message name, the same for the same name (0 for an empty or null name, or when the table is
    // full).
    static UInt32 RegisterWindowMessage(const Char* name);
    // Gives back the blocks of the queue, the timer, window and watch tables once they hold nothing, and, when no
    // window is left, those of the registered message names (a name registered afterwards is numbered anew).
    static void ReleaseEmptyTables();
    // Whether a loop dispatches the windows' messages.
    static void SetWindowsServed(Bool served);
    [[nodiscard]] static Bool AreWindowsServed();

    // ---- Watched descriptors: readable -> PostMessage(window, message, descriptor, 0).
    [[nodiscard]] static Result<void> WatchDescriptor(Int descriptor, UInt64 window, UInt32 message);
    static void UnwatchDescriptor(Int descriptor);

    // ---- Timers (main thread). id 0 makes a new id; the id, 0 when the table cannot grow.
    static UInt64 SetTimer(UInt64 id, Int64 periodMs, TimerRoutine routine);
    // False for an unknown id.
    static Bool KillTimer(UInt64 id);

    // ---- The clock of the timers (null: the monotonic clock).
    static void SetClock(ClockFn clock);
    [[nodiscard]] static Int64 Now();

    // ---- For tests.
    [[nodiscard]] static Int GetTimerCount();
    [[nodiscard]] static Int GetQueuedCount();
    [[nodiscard]] static Int GetWindowCount();
    // Whether a message waits (posted, or a due timer).
    [[nodiscard]] static Bool HasInput();
    // Drops every message, window, watch and timer, and puts the clock back.
    static void Reset();
};

} // namespace zelvo::plat
