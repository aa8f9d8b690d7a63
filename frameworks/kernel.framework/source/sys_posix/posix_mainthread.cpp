// The main thread's message layer: the posted-message queue, the windows, the watched descriptors and the timer
// heap. See posix_mainthread.h.
#include "sys_posix/zelvo/posix_mainthread.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

#include "zelvo/basearray.h"
#include "zelvo/errorbase.h"
#include "zelvo/hashmap.h"

namespace zelvo::plat
{

namespace
{

// A target for messages: DispatchMessage finds it by id and calls procedure with context, which is
// passed through untouched. Ids are not reused, so a message for a destroyed window finds nothing
// instead of a newer window.
struct Window
{
    UInt64 id = 0;
    WindowProcedure procedure = nullptr;
    void* context = nullptr;
};

struct Watch
{
    Int descriptor = -1;
    UInt64 window = 0;
    UInt32 message = 0;
    // False from the moment Wait queues the watch's message until PeekMessage takes it. Otherwise
    // a descriptor that stays readable would add another message at every Wait.
    Bool armed = true;
};

// The timer's true state; the heap only holds copies of its due time. Generation 0 means not
// armed, which no heap entry matches because the generations handed out start at 1.
struct Timer
{
    UInt64 id = 0;
    Int64 periodMs = 0;
    Int64 dueMs = 0;
    // Which heap entries are current: a re-armed or killed timer leaves stale entries behind.
    UInt64 generation = 0;
    TimerRoutine routine = nullptr;
};

struct HeapEntry
{
    Int64 dueMs = 0;
    UInt64 id = 0;
    UInt64 generation = 0;
};

// The lock guards every field except the two atomics. Those can be read while the lock is held,
// which matters for clock: Now is called inside locked sections, and a std::mutex must not be
// taken twice by one thread.
struct Layer
{
    std::mutex lock;
    BaseArray<Message> queue;
    // The first message not yet taken. Those before it are used up and wait to be erased in bulk.
    Int head = 0;
    BaseArray<Window> windows;
    UInt64 nextWindow = 1;
    BaseArray<Watch> watches;
    HashMap<UInt64, Timer> timers;
    BaseArray<HeapEntry> heap;
    UInt64 nextTimer = 1;
    UInt64 nextGeneration = 1;
    // A name's position is its message number less MESSAGE_REGISTERED_FIRST, so entries must keep
    // their places.
    BaseArray<BaseArray<Char>> messageNames;
    Int input = -1;
    // Whether a Wait sleeps (or is about to): only then a post or a new timer writes the input descriptor.
    Bool waiting = false;
    std::atomic<Bool> served{false};
    std::atomic<ClockFn> clock{nullptr};
};

// The layer is never destroyed: the instance record's exit step hands its empty tables back after the statics'
// destructors may have run, and a destroyed layer would free them a second time.
alignas(Layer) unsigned char g_layerStorage[sizeof(Layer)];

Layer& GetLayer()
{
    // The static's initialization runs once even with several threads, so the layer is built in
    // place exactly once.
    static Layer* const layer = new (g_layerStorage) Layer;
    return *layer;
}

// A steady clock, so that setting the system time does not move the timers.
Int64 MonotonicMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The layer's input descriptor, made on first use (under the lock).
Int InputDescriptorLocked(Layer& layer)
{
    // Non-blocking, so that draining an empty counter returns at once. If it cannot be made, input
    // stays negative and the next call tries again; poll skips negative descriptors.
    if (layer.input < 0)
        layer.input = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return layer.input;
}

void SignalInputLocked(Layer& layer)
{
    if (!layer.waiting)
        return;
    const Int descriptor = InputDescriptorLocked(layer);
    if (descriptor < 0)
        return;
    // An eventfd takes writes of 8 bytes and adds them to its counter. Several posts before the
    // next read therefore end in a single wake.
    const UInt64 one = 1;
    ssize_t written;
    do
        written = ::write(int(descriptor), &one, sizeof(one));
    while (written < 0 && errno == EINTR);
}

void DrainDescriptor(Int descriptor)
{
    // One read takes the whole counter of an eventfd and sets it to 0, so no loop until empty is
    // needed.
    UInt64 value;
    ssize_t got;
    do
        got = ::read(int(descriptor), &value, sizeof(value));
    while (got < 0 && errno == EINTR);
}

// The pointer is good only while the lock is held and windows is unchanged, so DispatchMessage
// copies the fields out before it unlocks.
Window* FindWindowLocked(Layer& layer, UInt64 id)
{
    for (Window& window : layer.windows)
        if (window.id == id)
            return &window;
    return nullptr;
}

Timer* FindTimerLocked(Layer& layer, UInt64 id)
{
    return layer.timers.FindValue(id);
}

// For equal due times the smaller generation goes first, so timers armed earlier fire earlier.
Bool HeapLess(const HeapEntry& a, const HeapEntry& b)
{
    return a.dueMs < b.dueMs || (a.dueMs == b.dueMs && a.generation < b.generation);
}

// Appends at the end and swaps the entry upward while it is less than its parent. When Append
// fails, the heap is as before.
Bool HeapPushLocked(Layer& layer, const HeapEntry& entry)
{
    if (!layer.heap.Append(entry))
        return false;
    Int at = layer.heap.GetCount() - 1;
    while (at > 0)
    {
        const Int parent = (at - 1) / 2;
        if (!HeapLess(layer.heap[at], layer.heap[parent]))
            break;
        std::swap(layer.heap[at], layer.heap[parent]);
        at = parent;
    }
    return true;
}

// The heap must not be empty. The last entry takes the root's place and sinks below its smaller
// children; with a single entry it is copied onto itself and then erased.
void HeapPopLocked(Layer& layer)
{
    const Int last = layer.heap.GetCount() - 1;
    layer.heap[0] = layer.heap[last];
    layer.heap.Erase(last);
    const Int count = layer.heap.GetCount();
    Int at = 0;
    for (;;)
    {
        const Int left = at * 2 + 1;
        const Int right = left + 1;
        Int least = at;
        if (left < count && HeapLess(layer.heap[left], layer.heap[least]))
            least = left;
        if (right < count && HeapLess(layer.heap[right], layer.heap[least]))
            least = right;
        if (least == at)
            break;
        std::swap(layer.heap[at], layer.heap[least]);
        at = least;
    }
}

// The first current heap entry (stale ones are dropped), or null.
const HeapEntry* HeapTopLocked(Layer& layer)
{
    while (layer.heap.GetCount() > 0)
    {
        const HeapEntry& top = layer.heap[0];
        const Timer* timer = FindTimerLocked(layer, top.id);
        // The entry counts only while its timer exists and still has the generation it was pushed
        // with. The returned pointer leads into the heap and ends with the next push or pop.
        if (timer && timer->generation == top.generation)
            return &top;
        HeapPopLocked(layer);
    }
    return nullptr;
}

// Drops the stale entries (of killed and re-armed timers) once they outnumber the current ones.
Bool CompactHeapLocked(Layer& layer)
{
    // Nothing is rebuilt below 64 entries. With 10 timers the heap is rebuilt from 64 entries on,
    // with 40 timers from 80 on.
    if (layer.heap.GetCount() < 64 || layer.heap.GetCount() < 2 * layer.timers.GetCount())
        return true;
    layer.heap.Flush();
    for (auto& entry : layer.timers)
    {
        const Timer& timer = entry._value;
        // Skips timers that are not armed, such as one that SetTimer has just inserted and not yet
        // given a generation.
        if (timer.generation != 0 && !HeapPushLocked(layer, HeapEntry{timer.dueMs, timer.id, timer.generation}))
            return false;
    }
    return true;
}

// Arms timer for one period from now.
Bool ArmTimerLocked(Layer& layer, Timer& timer, Int64 now)
{
    if (!CompactHeapLocked(layer))
        return false;
    // The new generation makes every older heap entry of this timer stale, so re-arming needs no
    // search through the heap.
    timer.generation = layer.nextGeneration++;
    timer.dueMs = now + timer.periodMs;
    if (timer.dueMs < now)
        timer.dueMs = INT64_MAX;
    return HeapPushLocked(layer, HeapEntry{timer.dueMs, timer.id, timer.generation});
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Posting
// ---------------------------------------------------------------------------------------------------------

Bool MainThreadMessages::PostMessage(UInt64 window, UInt32 message, UInt64 wparam, Int64 lparam)
{
    Layer& layer = GetLayer();
    std::lock_guard<std::mutex> guard(layer.lock);
    // Window 0 addresses the thread itself and needs no lookup. A post to an unknown window is
    // refused at once.
    if (window != 0 && !FindWindowLocked(layer, window))
        return false;
    if (!layer.queue.Append(Message{window, message, wparam, lparam}))
        return false;
    // Done under the same lock in which Wait checks the queue and sets waiting. A message is thus
    // either seen by that check or signalled here, and none slips in between.
    SignalInputLocked(layer);
    return true;
}

Bool MainThreadMessages::PostThreadMessage(UInt32 message, UInt64 wparam, Int64 lparam)
{
    return PostMessage(0, message, wparam, lparam);
}

Bool MainThreadMessages::PostQuitMessage(Int64 code)
{
    // The code travels as an unsigned number: -1 arrives as 0xFFFFFFFFFFFFFFFF and must be cast
    // back by the reader.
    return PostMessage(0, MESSAGE_QUIT, UInt64(code), 0);
}

// ---------------------------------------------------------------------------------------------------------
// Taking and dispatching
// ---------------------------------------------------------------------------------------------------------

Bool MainThreadMessages::PeekMessage(Message& message)
{
    Layer& layer = GetLayer();
    std::lock_guard<std::mutex> guard(layer.lock);
    // Queued messages go before timers: a due timer is reported only once the queue is empty.
    if (layer.head < layer.queue.GetCount())
    {
        message = layer.queue[layer.head++];
        if (layer.head == layer.queue.GetCount())
        {
            layer.queue.Flush();
            layer.head = 0;
        }
        else if (layer.head > 64 && layer.head * 2 > layer.queue.GetCount())
        {
            // Erasing waits until more than 64 messages, and more than half of the array, are used
            // up: of 200 messages the first 101 go together. Each message is thus not paid for
            // with a move of all the others.
            layer.queue.Erase(0, layer.head);
            layer.head = 0;
        }
        // A watched descriptor is watched again once its message was taken.
        if (message.window != 0)
        {
            for (Watch& watch : layer.watches)
                if (!watch.armed && watch.window == message.window && watch.message == message.message &&
                    UInt64(watch.descriptor) == message.wparam)
                    watch.armed = true;
        }
        return true;
    }
    const Int64 now = MainThreadMessages::Now();
    const HeapEntry* top = HeapTopLocked(layer);
    if (!top || top->dueMs > now)
        return false;
    // Copied first, because top points into the heap that the pop rearranges.
    const UInt64 id = top->id;
    HeapPopLocked(layer);
    Timer* timer = FindTimerLocked(layer, id);
    // The next period counts from now, not from the missed due time: a timer of 100 ms due at 1000
    // and taken at 1350 is next due at 1450, with no burst to catch up. If it cannot be armed, it
    // stays in the table but is marked as not armed.
    if (!ArmTimerLocked(layer, *timer, now))
        timer->generation = 0;
    message = Message{0, MESSAGE_TIMER, id, 0};
    return true;
}

Int64 MainThreadMessages::DispatchMessage(const Message& message)
{
    Layer& layer = GetLayer();
    if (message.window == 0)
    {
        // Other messages to the thread have no receiver here; the loop that took them must handle
        // them, the quit message included.
        if (message.message != MESSAGE_TIMER)
            return 0;
        TimerRoutine routine = nullptr;
        {
            std::lock_guard<std::mutex> guard(layer.lock);
            if (Timer* timer = FindTimerLocked(layer, message.wparam))
                routine = timer->routine;
        }
        // Called without the lock, so the routine may set or kill timers and post messages. A
        // timer killed after its message was taken leaves routine null, and nothing runs.
        if (routine)
            routine(message.wparam);
        return 0;
    }
    WindowProcedure procedure = nullptr;
    void* context = nullptr;
    {
        std::lock_guard<std::mutex> guard(layer.lock);
        if (Window* window = FindWindowLocked(layer, message.window))
        {
            procedure = window->procedure;
            context = window->context;
        }
    }
    // Also outside the lock, for the same reason. A window destroyed since the post gives 0.
    return procedure ? procedure(context, message.window, message.message, message.wparam, message.lparam) : 0;
}

// Sleeps until the event, a message, a watched descriptor, a due timer or the timeout. It only
// reports what happened; the messages are taken with PeekMessage afterwards. A negative timeout
// sets no limit.
WAIT_RESULT MainThreadMessages::Wait(Int eventDescriptor, Int64 timeoutMs)
{
    Layer& layer = GetLayer();
    // The descriptors: the event, the input, then the armed watches.
    BaseArray<struct pollfd> descriptors;
    Int64 timeout = timeoutMs;
    {
        std::lock_guard<std::mutex> guard(layer.lock);
        const Int input = InputDescriptorLocked(layer);
        // The event must stay at position 0 and the input at 1, because both are read by position
        // after the poll.
        if (!descriptors.Append(pollfd{int(eventDescriptor), POLLIN, 0}) || !descriptors.Append(pollfd{int(input), POLLIN, 0}))
            return WAIT_RESULT::FAILED;
        for (const Watch& watch : layer.watches)
            if (watch.armed && !descriptors.Append(pollfd{int(watch.descriptor), POLLIN, 0}))
                return WAIT_RESULT::FAILED;
        // A waiting message does not skip the poll but makes it return at once, so the event and
        // the watches are still looked at.
        if (layer.head < layer.queue.GetCount())
            timeout = 0;
        else if (const HeapEntry* top = HeapTopLocked(layer))
        {
            // The nearest timer shortens the sleep: with a timeout of 500 and a timer due in 120
            // ms the poll lasts 120. The same 120 applies when there is no limit.
            const Int64 left = top->dueMs - MainThreadMessages::Now();
            if (left <= 0)
                timeout = 0;
            else if (timeout < 0 || left < timeout)
                timeout = left;
        }
        // From here on what is posted wakes the poll below.
        layer.waiting = timeout != 0;
    }
    // poll takes an int, so a longer sleep is limited to its largest value.
    const int milliseconds = timeout < 0 ? -1 : timeout > 0x7FFFFFFF ? 0x7FFFFFFF : int(timeout);
    int ready;
    do
        ready = ::poll(descriptors.GetFirst(), nfds_t(descriptors.GetCount()), milliseconds);
    while (ready < 0 && errno == EINTR);
    if (ready < 0)
    {
        std::lock_guard<std::mutex> guard(layer.lock);
        layer.waiting = false;
        return WAIT_RESULT::FAILED;
    }
    // The event goes before everything else. Input and watches that were ready too are not
    // drained, so the next Wait finds them still readable.
    if (eventDescriptor >= 0 && (descriptors[0].revents & POLLIN) != 0)
    {
        std::lock_guard<std::mutex> guard(layer.lock);
        layer.waiting = false;
        DrainDescriptor(eventDescriptor);
        return WAIT_RESULT::EVENT;
    }
    std::lock_guard<std::mutex> guard(layer.lock);
    layer.waiting = false;
    if ((descriptors[1].revents & POLLIN) != 0)
        DrainDescriptor(descriptors[1].fd);
    for (Int index = 2; index < descriptors.GetCount(); ++index)
    {
        // poll reports a hangup or an error without being asked. Both count as readable here, so
        // that the window learns of them.
        if ((descriptors[index].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            continue;
        // Looked up by descriptor, not by position, since watches may have been added or removed
        // while the poll slept. Several watches on one descriptor each get a message.
        for (Watch& watch : layer.watches)
        {
            if (watch.descriptor != descriptors[index].fd || !watch.armed)
                continue;
            // Disarmed only when the message was queued. Otherwise the watch stays armed and the
            // next Wait tries again.
            if (layer.queue.Append(Message{watch.window, watch.message, UInt64(watch.descriptor), 0}))
                watch.armed = false;
        }
    }
    if (layer.head < layer.queue.GetCount())
        return WAIT_RESULT::INPUT;
    const HeapEntry* top = HeapTopLocked(layer);
    // A sleep cut short by a timer ends here as INPUT, because that timer is now due and
    // PeekMessage will report it.
    return top && top->dueMs <= MainThreadMessages::Now() ? WAIT_RESULT::INPUT : WAIT_RESULT::TIMEOUT;
}

// ---------------------------------------------------------------------------------------------------------
// Windows
// ---------------------------------------------------------------------------------------------------------

Result<UInt64> MainThreadMessages::CreateWindow(WindowProcedure procedure, void* context)
{
    if (!procedure)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    Layer& layer = GetLayer();
    std::lock_guard<std::mutex> guard(layer.lock);
    // The number is used up even if the append fails, and 0 is not given out, since it stands for
    // the thread.
    const UInt64 id = layer.nextWindow++;
    if (!layer.windows.Append(Window{id, procedure, context}))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    return id;
}

Bool MainThreadMessages::DestroyWindow(UInt64 window)
{
    Layer& layer = GetLayer();
    std::lock_guard<std::mutex> guard(layer.lock);
    for (Int index = 0; index < layer.windows.GetCount(); ++index)
    {
        if (layer.windows[index].id != window)
            continue;
        layer.windows.Erase(index);
        // Runs from the back, so that an erase does not move entries still to be checked. Messages
        // already queued for the window stay and are dispatched to nothing.
        for (Int at = layer.watches.GetCount(); at-- > 0;)
            if (layer.watches[at].window == window)
                layer.watches.Erase(at);
        return true;
    }
    return false;
}

// The same name gets the same number as long as the table lasts; a new name gets the next one. 0
// reports a missing name, a full range or a failed allocation.
UInt32 MainThreadMessages::RegisterWindowMessage(const Char* name)
{
    if (!name || !name[0])
        return 0;
    Layer& layer = GetLayer();
    std::lock_guard<std::mutex> guard(layer.lock);
    const Int count = layer.messageNames.GetCount();
    for (Int index = 0; index < count; ++index)
        if (std::strcmp(layer.messageNames[index].GetFirst(), name) == 0)
            return MESSAGE_REGISTERED_FIRST + UInt32(index);
    // The last number given out is 0xFFFF.
    if (count > 0xFFFF - Int(MESSAGE_REGISTERED_FIRST))
        return 0;
    BaseArray<Char> text;
    // The zero is copied along, since the comparison above reads the stored name as a C string.
    if (!text.Insert(0, Block<const Char>(name, Int(std::strlen(name)) + 1)) || !layer.messageNames.Append(std::move(text)))
        return 0;
    return MESSAGE_REGISTERED_FIRST + UInt32(count);
}

void MainThreadMessages::ReleaseEmptyTables()
{
    Layer& layer = GetLayer();
    std::lock_guard<std::mutex> guard(layer.lock);
    // Taking the last message only empties the queue, so that posting does not allocate anew each time: its block
    // is given back here, once nothing waits in it.
    if (layer.head == layer.queue.GetCount())
    {
        layer.queue.Reset();
        layer.head = 0;
    }
    if (layer.timers.GetCount() == 0)
    {
        layer.timers.Reset();
        // Without timers every entry left in the heap is stale, so it can go whole.
        layer.heap.Reset();
    }
    if (layer.watches.GetCount() == 0)
        layer.watches.Reset();
    if (layer.windows.GetCount() == 0)
    {
        layer.windows.Reset();
        // The names go with the last window. Numbers are given out anew afterwards, so one
        // registered before must not be kept.
        layer.messageNames.Reset();
    }
}

// Only keeps the flag for AreWindowsServed; posting, waiting and dispatching do not look at it.
void MainThreadMessages::SetWindowsServed(Bool served)
{
    GetLayer().served.store(served, std::memory_order_release);
}

Bool MainThreadMessages::AreWindowsServed()
{
    return GetLayer().served.load(std::memory_order_acquire);
}

Result<void> MainThreadMessages::WatchDescriptor(Int descriptor, UInt64 window, UInt32 message)
{
    Layer& layer = GetLayer();
    std::lock_guard<std::mutex> guard(layer.lock);
    if (descriptor < 0 || !FindWindowLocked(layer, window))
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "No window or descriptor to watch.");
    if (!layer.watches.Append(Watch{descriptor, window, message, true}))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    // A sleeping Wait built its list of descriptors without this one. Waking it lets the next Wait
    // include it.
    SignalInputLocked(layer);
    return OK;
}

// Removes every watch on the descriptor, whichever window it belongs to. A message it has already
// queued remains.
void MainThreadMessages::UnwatchDescriptor(Int descriptor)
{
    Layer& layer = GetLayer();
    std::lock_guard<std::mutex> guard(layer.lock);
    for (Int at = layer.watches.GetCount(); at-- > 0;)
        if (layer.watches[at].descriptor == descriptor)
            layer.watches.Erase(at);
}

// ---------------------------------------------------------------------------------------------------------
// Timers
// ---------------------------------------------------------------------------------------------------------

UInt64 MainThreadMessages::SetTimer(UInt64 id, Int64 periodMs, TimerRoutine routine)
{
    Layer& layer = GetLayer();
    const Int64 now = Now();
    std::lock_guard<std::mutex> guard(layer.lock);
    // An id of 0 asks for a new timer, a known id changes and re-arms that timer, and an unknown
    // one creates a timer under the given id.
    Timer* timer = id != 0 ? FindTimerLocked(layer, id) : nullptr;
    if (!timer)
    {
        if (id == 0)
            id = layer.nextTimer++;
        Bool created = false;
        auto* entry = layer.timers.InsertEntry(id, created);
        if (!entry)
            return 0;
        // Generation 0 until ArmTimerLocked succeeds, so that a compaction on the way does not
        // push the unfinished timer.
        entry->_value = Timer{id, 0, 0, 0, nullptr};
        timer = &entry->_value;
    }
    timer->periodMs = periodMs < 0 ? 0 : periodMs;
    timer->routine = routine;
    if (!ArmTimerLocked(layer, *timer, now))
    {
        // Also removes a timer that existed before this call, so a returned 0 means that no timer
        // with this id is left.
        static_cast<void>(layer.timers.Erase(id));
        return 0;
    }
    // A sleeping Wait counted on the earlier due times and must return so that the new one is
    // considered.
    SignalInputLocked(layer);
    return id;
}

Bool MainThreadMessages::KillTimer(UInt64 id)
{
    Layer& layer = GetLayer();
    std::lock_guard<std::mutex> guard(layer.lock);
    // Its heap entries are stale from now on; they go when they reach the top or the heap is compacted.
    return layer.timers.Erase(id);
}

// Null brings back the steady clock. Due times already set are not converted, so the clock should
// be changed before timers are armed.
void MainThreadMessages::SetClock(ClockFn clock)
{
    GetLayer().clock.store(clock, std::memory_order_release);
}

Int64 MainThreadMessages::Now()
{
    // Often runs with the layer's lock held, so a clock function must not call methods that take
    // it.
    ClockFn clock = GetLayer().clock.load(std::memory_order_acquire);
    return clock ? clock() : MonotonicMilliseconds();
}

// ---------------------------------------------------------------------------------------------------------
// For tests
// ---------------------------------------------------------------------------------------------------------

namespace
{
// A count of the layer, read under its lock.
template <typename F> Int CountLocked(F&& count)
{
    Layer& layer = GetLayer();
    std::lock_guard<std::mutex> guard(layer.lock);
    return count(layer);
}
} // namespace

Int MainThreadMessages::GetTimerCount()
{
    return CountLocked([](Layer& layer) { return layer.timers.GetCount(); });
}

Int MainThreadMessages::GetQueuedCount()
{
    return CountLocked([](Layer& layer) { return layer.queue.GetCount() - layer.head; });
}

Int MainThreadMessages::GetWindowCount()
{
    return CountLocked([](Layer& layer) { return layer.windows.GetCount(); });
}

Bool MainThreadMessages::HasInput()
{
    return CountLocked(
               [](Layer& layer)
               {
                   if (layer.head < layer.queue.GetCount())
                       return Int(1);
                   // Looking at the top may drop stale entries, so even this question changes the
                   // heap and needs the lock.
                   const HeapEntry* top = HeapTopLocked(layer);
                   return Int(top && top->dueMs <= MainThreadMessages::Now());
               }) != 0;
}

// Empties the queue, the windows, the watches and the timers but keeps the id counters, the
// registered names and the input descriptor. Ids from before therefore do not match windows or
// timers numbered later.
void MainThreadMessages::Reset()
{
    Layer& layer = GetLayer();
    {
        std::lock_guard<std::mutex> guard(layer.lock);
        layer.queue.Flush();
        layer.head = 0;
        layer.windows.Flush();
        layer.watches.Flush();
        layer.timers.Reset();
        layer.heap.Flush();
    }
    SetClock(nullptr);
}

} // namespace zelvo::plat
