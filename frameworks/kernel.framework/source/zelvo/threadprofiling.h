// The thread profiler's data: the events of one profiled thread as a collector keeps them, and the expansion
// that turns the compact end events (an interval logged once, at its end, with its start) into explicit begin
// and end pairs in time order.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/basearray.h"
#include "zelvo/blockarray.h"
#include "zelvo/hashmap.h"
#include "zelvo/registration.h"
#include "zelvo/result.h"
#include "zelvo/spinlock.h"
#include "zelvo/string.h"
#include "zelvo/threadprofileevents.h"
#include "zelvo/threadservices.h"
#include "zelvo/url.h"

namespace zelvo
{

struct CoreJobQueue;
struct CoreThread;
struct DataTypeImpl;

// A thread's collected events: blocks of 1024 events, appended at the end only, so that collecting never moves
// the events already stored.
using ThreadProfileEventArray = BlockArray<ThreadProfileEvent, 10, BLOCKARRAYFLAGS::NOINSERTERASE>;
// The working lists of an expansion and the per-block arrays of the sampler.
using ThreadProfileEventList = BaseArray<ThreadProfileEvent>;

// Expands the events [first, end) of events (an end beyond the count stops at it) and replaces the whole array's
// content with the result. output and pending are the caller's working lists, emptied at the start and kept
// (with their memory) for the next call. The caller holds the thread's collection lock. OutOfMemoryError on
// any allocation failure (events may then be partly rewritten).
//
// For every compact end event the matching begin is synthesized at its time (0x503 → 0x502 when its run time
// is non-zero and below its time, 0x112 → 0x111, 0x602 → 0x601, 0x802 → 0x801, a scope close → its open), and
// every distribution event of the 0x10A family gets its end 0x10F directly behind it. For input in ascending
// time order the result is in ascending order; a begin comes before a logged event of the same time, begins of
// the same time keep the order of their end events. Expanding an expanded array synthesizes the begins again.
[[nodiscard]] Result<void> ExpandThreadEvents(ThreadProfileEventArray& events, Int first, Int end,
                                              ThreadProfileEventList& output, ThreadProfileEventList& pending);
// The same into destination (emptied first); events stays as it was.
[[nodiscard]] Result<void> ExpandThreadEventsInto(const ThreadProfileEventArray& events, Int first, Int end,
                                                  ThreadProfileEventList& destination, ThreadProfileEventList& output,
                                                  ThreadProfileEventList& pending);

// ---------------------------------------------------------------------------------------------------------
// The profile data types
// ---------------------------------------------------------------------------------------------------------

// The return addresses of one lock wait: up to 30, innermost first, a zero word after fewer than 30; the 31st
// word is always zero. Copies carry the words up to the first zero only.
struct ThreadProfileBacktrace
{
    static constexpr Int TRACE_WORDS = 31;

    UInt64 _time;
    UInt64 _trace[TRACE_WORDS];

    ThreadProfileBacktrace() { _trace[TRACE_WORDS - 1] = 0; }
    ThreadProfileBacktrace(const ThreadProfileBacktrace& other) { CopyWords(other); }
    ThreadProfileBacktrace& operator=(const ThreadProfileBacktrace& other)
    {
        if (this != &other)
            CopyWords(other);
        return *this;
    }

private:
    void CopyWords(const ThreadProfileBacktrace& other)
    {
        _time = other._time;
        for (Int i = 0; i < TRACE_WORDS - 1; ++i)
        {
            _trace[i] = other._trace[i];
            if (other._trace[i] == 0)
                break;
        }
        _trace[TRACE_WORDS - 1] = 0;
    }
};
static_assert(sizeof(ThreadProfileBacktrace) == 256);

using ThreadProfileBacktraceArray = BlockArray<ThreadProfileBacktrace, 10, BLOCKARRAYFLAGS::NOINSERTERASE>;

// Container blocks on a cache line of their own, for the 64-byte aligned ThreadProfileData: the block of the
// kernel's allocator is taken 64 bytes larger and its address is kept in front of the aligned block.
struct CacheLineAllocator
{
    static constexpr Int ALIGNMENT = 64;

    [[nodiscard]] static void* Alloc(Int size, const SourceLocation& location)
    {
        return Align(DefaultAllocator::Alloc(size + ALIGNMENT, location));
    }
    [[nodiscard]] static void* AllocClear(Int size, const SourceLocation& location)
    {
        return Align(DefaultAllocator::AllocClear(size + ALIGNMENT, location));
    }
    static void Free(void* block)
    {
        if (block)
            DefaultAllocator::Free(static_cast<void**>(block)[-1]);
    }
    static Int GetAllocSize(const void* block)
    {
        const void* base = static_cast<void* const*>(block)[-1];
        return DefaultAllocator::GetAllocSize(base) -
               (static_cast<const char*>(block) - static_cast<const char*>(base));
    }

private:
    static void* Align(void* base)
    {
        if (!base)
            return nullptr;
        // The base is 16-byte aligned, so at least 16 bytes lie in front of the aligned block.
        auto* block = reinterpret_cast<void**>((reinterpret_cast<UIntPtr>(base) + ALIGNMENT) & ~UIntPtr(ALIGNMENT - 1));
        block[-1] = base;
        return block;
    }
};

// One profiled thread: its name, where its events come from and the events collected so far.
struct alignas(64) ThreadProfileData
{
    static constexpr Int NAME_SIZE = 64;

    Char name[NAME_SIZE]{};
    // Held while the thread's ring is drained into the arrays and while the events are expanded.
    Spinlock collectionLock;
    // Ours: set with the first event drained, so that a first event at ring position 0 (lastEventIdx 0, the
    // value before the first) still has the events lost after it counted.
    Bool drained = false;
    // The core job queue the thread belongs to, and the record whose ring is drained (null: the process's
    // placeholder record).
    CoreJobQueue* context = nullptr;
    CoreThread* thread = nullptr;
    Int64 workerThreadIndex = -1;
    // Ring position of the last event drained (0 before the first).
    Int64 lastEventIdx = 0;
    Int64 pendingJobs = 0;
    // The first event not handed to a block callback yet.
    Int64 collectionPosition = 0;
    ThreadProfileEventArray event;
    ThreadProfileBacktraceArray backtrace;

    ThreadProfileData() = default;
    ThreadProfileData(const ThreadProfileData&) = delete;
    ThreadProfileData& operator=(const ThreadProfileData&) = delete;
    // Moves carry everything but the lock, which starts free.
    ThreadProfileData(ThreadProfileData&& other) noexcept;
    ThreadProfileData& operator=(ThreadProfileData&& other) noexcept;

    // Copies the name, context, thread, worker index, last event position and both arrays; pendingJobs and the
    // collection position start at 0 (they describe the source's collection, not the copy's). OutOfMemoryError
    // with this value left as it was.
    [[nodiscard]] Result<void> CopyFrom(const ThreadProfileData& source);
    // Writes the name, cut to 63 characters.
    void SetName(const Char* text);
};
static_assert(sizeof(ThreadProfileData) == 256 && alignof(ThreadProfileData) == 64);

// The name tables of the profiling scopes: one entry per distinct name hash.
struct ThreadProfilingScopeSection
{
    String name;

    [[nodiscard]] Result<void> CopyFrom(const ThreadProfilingScopeSection& source);
};

struct ThreadProfilingScopeFunction
{
    String name;
    String prettyName;

    [[nodiscard]] Result<void> CopyFrom(const ThreadProfilingScopeFunction& source);
};

struct ThreadProfilingScopeData
{
    HashMap<UInt64, ThreadProfilingScopeSection> sections;
    HashMap<UInt64, ThreadProfilingScopeFunction> functions;

    [[nodiscard]] Result<void> CopyFrom(const ThreadProfilingScopeData& source);
};

// One profiling session's data.
struct QueueProfileData
{
    // Bit 0 of flags: the events have been expanded into begin and end pairs.
    static constexpr UInt64 FLAG_EXPANDED = 1;

    BaseArray<ThreadProfileData, 16, BASEARRAYFLAGS::NONE, CacheLineAllocator> thread;
    Int64 timerFrequency = 0;
    UInt64 startTime = 0;
    UInt64 endTime = 0;
    Int16 cpuPerformanceCoreCount = 0;
    Int16 cpuVirtualCoreCount = 0;
    Int16 cpuEfficiencyCoreCount = 0;
    Int16 cpuThreads = 0;
    UInt64 flags = 0;
    // The core job queues the session profiles, and the non-worker threads it keeps alive (with a job
    // reference each). Not written to profiles.
    BaseArray<CoreJobQueue*> queues;
    BaseArray<ThreadRef> threads;
    ThreadProfilingScopeData scopes;

    QueueProfileData() = default;
    QueueProfileData(const QueueProfileData&) = delete;
    QueueProfileData& operator=(const QueueProfileData&) = delete;
    // Moving is not supported: the target is left empty and a "Stop" line is written.
    QueueProfileData(QueueProfileData&& other) noexcept;
    QueueProfileData& operator=(QueueProfileData&& other) noexcept;

    // Copies the threads (element by element), the header, the processor counts, flags, the queue and thread
    // lists (new references) and the scope tables. OutOfMemoryError with this value left as it was.
    [[nodiscard]] Result<void> CopyFrom(const QueueProfileData& source);
    // Empties every member.
    void Reset();
};
static_assert(sizeof(QueueProfileData) == 208);

struct BacktraceAddressSymbolInfo
{
    String symbolName;
    String sourceFile;
    Int64 lineNumber = 0;
    UInt64 addr = 0;

    [[nodiscard]] Result<void> CopyFrom(const BacktraceAddressSymbolInfo& source);
};
static_assert(sizeof(BacktraceAddressSymbolInfo) == 32);

struct BacktraceModuleInfo
{
    Url moduleUrl;
    UInt64 moduleStart = 0;
    Int64 moduleSize = 0;

    [[nodiscard]] Result<void> CopyFrom(const BacktraceModuleInfo& source);
};
static_assert(sizeof(BacktraceModuleInfo) == 24);

struct BacktraceSymbolData
{
    BaseArray<BacktraceAddressSymbolInfo> symbols;
    BaseArray<BacktraceModuleInfo> modules;

    [[nodiscard]] Result<void> CopyFrom(const BacktraceSymbolData& source);
};
static_assert(sizeof(BacktraceSymbolData) == 48);

// The records of the profile data types (registered in "net.zelvo.registry.datatypes" under their ids), and
// the C++ type names they stand for.
const DataTypeImpl& GetThreadProfileEventType();
const DataTypeImpl& GetThreadProfileBacktraceType();
const DataTypeImpl& GetThreadProfileDataType();
const DataTypeImpl& GetQueueProfileDataType();
const DataTypeImpl& GetBacktraceAddressSymbolInfoType();
const DataTypeImpl& GetBacktraceModuleInfoType();
const DataTypeImpl& GetBacktraceSymbolDataType();
const DataTypeImpl& GetThreadProfilingScopeSectionType();
const DataTypeImpl& GetThreadProfilingScopeFunctionType();
const DataTypeImpl& GetThreadProfilingScopeDataType();
// The type name of one of the records above ("zelvo::ThreadProfileEvent" ...); null for any other record.
const Char* GetThreadProfileTypeName(const DataTypeImpl& type);

// ---------------------------------------------------------------------------------------------------------
// Profiling scopes
// ---------------------------------------------------------------------------------------------------------

// The caller's record of one open scope, filled by ScopeEnter and read by ScopeExit. Type 0 marks an inactive
// record. The name is an XStringImpl record (name kind 0) or a zero-terminated UTF-8 text (name kind 1); the
// record does not own it.
struct ThreadProfilingScopeRecord
{
    UInt64 enterTime = 0;
    const void* name = nullptr;
    UInt64 value = 0;
    UInt16 type = 0;
    UInt16 nameKind = 0;
};

// A scope's event codes: class 9, the open with low bits 01, the close with 10; categories 0x92x are function
// scopes (compiler-made signatures, shortened for reports).
constexpr Bool IsProfileScopeEvent(UInt16 type)
{
    return ThreadProfileEventClass(type) == 0x09 && ((type & 3) == 1 || (type & 3) == 2);
}
constexpr Bool IsFunctionScopeEvent(UInt16 type)
{
    return type == 0x921 || type == 0x922;
}

// Bit 62 of a String record's count word: the pin that keeps a scope's name alive until a session's name table
// holds it.
inline constexpr UInt64 SCOPE_NAME_PIN = UInt64(1) << 62;

// The scopes interface (ScopeEnter, ScopeExit and the profile files) is declared in zelvo/threadprofilingsession.h,
// beside the sessions its file operations take and return.

// Gathers the scope names of every event into data's scope tables (functions for 0x921/0x922, sections for the
// rest of class 9), keyed by the name's hash code; every event then points at the interned String record with
// name kind 0, and the interned record's pin is cleared. An event whose name cannot be interned (memory) stays
// as it was.
void InternScopeNames(QueueProfileData& data);
// The name an event carries as a counted String (a UTF-8 text, name kind 1, converted); null for no name or a failed
// conversion.
String GetEventName(const ThreadProfileEvent& event);
// The name of the scope opened by the event at index of thread (empty for -1): the event's name (a UTF-8 text
// converted, decided by its name kind), shortened for an open of type 0x921.
String GetScopeName(const ThreadProfileData& thread, Int index);
// "void __cdecl ns::Foo::Bar_(int)" → "Bar": the qualified name's last part without trailing "_"; a name
// ending in "operator" keeps its qualification; a name that cannot be split comes back unchanged.
String ShortenSymbolName(const String& name);

} // namespace zelvo
