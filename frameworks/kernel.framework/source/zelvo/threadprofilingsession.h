// Thread profiling sessions and the thread profiling services.
//
// A session owns a QueueProfileData with one ThreadProfileData per profiled thread. While it runs, a sampling
// thread drains every profiled thread's event ring into that data at its interval; with a block callback it also
// cuts the events at the caller's markers (SetBlockEndMarker) into blocks of expanded events, whose per-thread
// arrays the caller may hand back (ReuseMemory) so that the sampler need not allocate per block. Stopping restores
// the threads' profiling counters, stamps the end and calls the stop callback once; the first GetData after the
// stop expands the compact events of every thread in place.
#pragma once

#include <atomic>

#include "zelvo/apibase.h"
#include "zelvo/block.h"
#include "zelvo/delegate.h"
#include "zelvo/refcount.h"
#include "zelvo/registration.h"
#include "zelvo/result.h"
#include "zelvo/threadprofiling.h"

namespace zelvo
{

struct CoreJobQueue;
struct CoreThread;
struct JobInterfacePart;
struct ThreadProfilingSessionImpl;

// A finished time block handed to the block callback: the marker's value and time stamp, the data's timer
// frequency, and per profiled thread (in the order of the data's threads) its events of the block, expanded.
struct ThreadProfileBlock
{
    UInt64 value = 0;
    UInt64 endTime = 0;
    Int64 timerFrequency = 0;
    BaseArray<ThreadProfileEventList> events;
};

using ThreadProfileBlockCallback = Delegate<void(ThreadProfileBlock& block)>;
using ThreadProfileStopCallback = Delegate<void(UInt64 endTime)>;

// Start flags: bit 0 records the job system's events of the profiled threads while the session runs; bits 31, 30
// and 29 choose the sampling interval (1 ms, 4 ms, 50 ms; 16 ms without any of them).
inline constexpr UInt32 THREADPROFILING_FLAG_COUNTING = 0x1;
inline constexpr UInt32 THREADPROFILING_FLAG_INTERVAL_1MS = 0x80000000;
inline constexpr UInt32 THREADPROFILING_FLAG_INTERVAL_4MS = 0x40000000;
inline constexpr UInt32 THREADPROFILING_FLAG_INTERVAL_50MS = 0x20000000;
// The sampling interval of the start flags, in seconds.
[[nodiscard]] Float64 GetThreadProfilingInterval(UInt32 flags);

// Marker values and time stamps waiting for the sampler, and the array sets handed back by ReuseMemory.
inline constexpr Int THREADPROFILING_MARKER_SLOTS = 128;
inline constexpr Int THREADPROFILING_REUSE_SLOTS = 8;

#define ZELVO_THREADPROFILINGSESSION_METHODS(METHOD)                                                                   \
    METHOD(Free, 0, "Free@e8f65f7aae835745", void(::zelvo::ThreadProfilingSessionImpl*))                               \
    METHOD(Alloc, 0, "Alloc@5919f426e45d59c6", ::zelvo::ThreadProfilingSessionImpl*(const ::zelvo::SourceLocation&))   \
    METHOD(GetData, 0, "GetData@2abb662cef3c6ea2", ::zelvo::QueueProfileData*(::zelvo::ThreadProfilingSessionImpl*))   \
    METHOD(SetData, 0, "SetData@afbd11f0ea28bf56",                                                                     \
           void(::zelvo::ThreadProfilingSessionImpl*, ::zelvo::QueueProfileData*, ::zelvo::Bool))                      \
    METHOD(GetBlockStartMarker, 0, "GetBlockStartMarker@a80f03952c91a00",                                              \
           ::zelvo::UInt64(::zelvo::ThreadProfilingSessionImpl*))                                                      \
    METHOD(SetBlockEndMarker, 0, "SetBlockEndMarker@ac7136f0f517be70",                                                 \
           void(::zelvo::ThreadProfilingSessionImpl*, ::zelvo::UInt64))                                                \
    METHOD(ReuseMemory, 0, "ReuseMemory@c7187a56f31a5b47",                                                             \
           void(::zelvo::ThreadProfilingSessionImpl*, ::zelvo::ThreadProfileBlock&))

// "net.zelvo.interface.threadprofilingsession"
ZELVO_STATIC_INTERFACE(ThreadProfilingSessionInterface, ZELVO_THREADPROFILINGSESSION_METHODS);

// A counted reference to a session; the last release frees it (stopping it first).
class ThreadProfilingSessionRef
    : public CountedRef<ThreadProfilingSessionImpl,
                        FreeOnLastRelease<ThreadProfilingSessionImpl, ThreadProfilingSessionInterface::Free>>
{
public:
    using CountedRef::CountedRef;

    // A new empty session; the null reference when memory is short.
    static ThreadProfilingSessionRef Create(const SourceLocation& location = ZELVO_SOURCE_LOCATION);
    // Takes a session that carries no reference yet (as Alloc returns it) and gives it its first one.
    static ThreadProfilingSessionRef Adopt(ThreadProfilingSessionImpl* session);
    // Another reference to a session the caller holds.
    static ThreadProfilingSessionRef Share(ThreadProfilingSessionImpl* session);

    QueueProfileData* GetData() const { return ThreadProfilingSessionInterface::GetData(Get()); }
    UInt64 GetBlockStartMarker() const { return ThreadProfilingSessionInterface::GetBlockStartMarker(Get()); }
    void SetBlockEndMarker(UInt64 value) const { ThreadProfilingSessionInterface::SetBlockEndMarker(Get(), value); }
    void ReuseMemory(ThreadProfileBlock& block) const { ThreadProfilingSessionInterface::ReuseMemory(Get(), block); }
};

// The data type of the session references ("net.zelvo.interface.threadprofilingsession"), made when the object
// system starts.
const DataTypeImpl* ThreadProfilingSessionType();

#define ZELVO_THREADPROFILINGSERVICES_METHODS(METHOD)                                                                  \
    METHOD(StartProfiling, 0, "StartProfiling@78e5975af17bf76b",                                                       \
           ::zelvo::Result<::zelvo::ThreadProfilingSessionRef>(                                                        \
               ::zelvo::Block<void* const>, ::zelvo::Block<::zelvo::CoreJobQueue* const>, ::zelvo::UInt32,             \
               ::zelvo::ThreadProfileBlockCallback&&, ::zelvo::ThreadProfileStopCallback &&))                          \
    METHOD(StopProfiling, 0, "StopProfiling@a6dc894d68d917e0",                                                         \
           ::zelvo::Result<void>(::zelvo::ThreadProfilingSessionImpl*))                                                \
    METHOD(StopAndSave, 0, "StopAndSave@de80e744f18c67cd",                                                             \
           ::zelvo::Result<void>(::zelvo::ThreadProfilingSessionImpl*, const ::zelvo::Url&, ::zelvo::UInt32))          \
    METHOD(CollectAll, 0, "CollectAll@45ec452c330730cd", ::zelvo::Result<::zelvo::ThreadProfilingSessionRef>())        \
    METHOD(LogEvent, 0, "LogEvent@4399b2673f9fb459",                                                                   \
           ::zelvo::UInt64(::zelvo::UInt16, ::zelvo::UInt16, ::zelvo::UInt32, ::zelvo::UInt64))                        \
    METHOD(GetOrCreateCurrentCoreThread, 0, "GetOrCreateCurrentCoreThread@542dc3d8ad1a476e", ::zelvo::CoreThread*())   \
    METHOD(EnableJobSystemProfiling, 0, "EnableJobSystemProfiling@a0cff72f181cfa62", ::zelvo::Result<void>())

// "net.zelvo.interface.threadprofilingservices"
ZELVO_STATIC_INTERFACE(ThreadProfilingServicesInterface, ZELVO_THREADPROFILINGSERVICES_METHODS);

// The implementation behind the services (implementation/threadprofilingservices_impl.cpp).
struct ThreadProfilingServicesImpl
{
    // Profiles the threads (thread objects: job blocks; a null entry is the caller) and the queues' workers (a
    // null entry is the "Default Queue" when the caller is checked against the list, -1 the caller's default
    // queue); both lists empty profile every thread of the process. A list with a null pointer and a positive
    // count, or a negative count, is refused with an illegal-argument error and starts nothing.
    [[nodiscard]] static Result<ThreadProfilingSessionRef>
    StartProfiling(Block<void* const> threads, Block<CoreJobQueue* const> queues, UInt32 flags,
                   ThreadProfileBlockCallback&& blockCallback, ThreadProfileStopCallback&& stopCallback);
    // Stops the session (once; a stopped session stays as it is). NullptrError for null.
    [[nodiscard]] static Result<void> StopProfiling(ThreadProfilingSessionImpl* session);
    // Stops, then writes the profile with the scopes interface's SaveProfilingData.
    [[nodiscard]] static Result<void> StopAndSave(ThreadProfilingSessionImpl* session, const Url& url, UInt32 flags);
    // A stopped session holding what every thread's ring holds now.
    [[nodiscard]] static Result<ThreadProfilingSessionRef> CollectAll();
    // Pushes the event into the calling thread's ring whatever its profiling counter; answers parameterPtr.
    static UInt64 LogEvent(UInt16 code, UInt16 parameter16, UInt32 parameter32, UInt64 parameterPtr);
    static CoreThread* GetOrCreateCurrentCoreThread();
    // Switches the job system's events on for every thread (g_logCoreJobs, every counter raised by 1).
    [[nodiscard]] static Result<void> EnableJobSystemProfiling();
};

// Test seams: the active session count, a session's marker and reuse queue lengths, its sampler's interval and
// the number of sampling passes so far.
[[nodiscard]] Int64 PrivateGetActiveProfilingSessionCount();
[[nodiscard]] Int PrivateGetWaitingMarkerCount(const ThreadProfilingSessionImpl* session);
[[nodiscard]] Int PrivateGetWaitingReuseCount(const ThreadProfilingSessionImpl* session);
[[nodiscard]] Float64 PrivateGetSamplerInterval(const ThreadProfilingSessionImpl* session);
[[nodiscard]] Int64 PrivateGetSamplerPasses(const ThreadProfilingSessionImpl* session);
// One drain of a thread's ring into its arrays, as a sampling pass does it (for benchmarks); the events lost.
Int64 PrivateDrainProfiledThread(ThreadProfileData& thread);

// ---------------------------------------------------------------------------------------------------------
// Profiling scopes and profile files
// ---------------------------------------------------------------------------------------------------------

#define ZELVO_THREADPROFILINGWITHSCOPES_METHODS(METHOD)                                                                \
    METHOD(LoadProfilingData, 0, "",                                                                                   \
           ::zelvo::Result<::zelvo::ThreadProfilingSessionRef>(const ::zelvo::Url&))                                   \
    METHOD(SaveProfilingData, 0, "",                                                                                   \
           ::zelvo::Result<void>(::zelvo::ThreadProfilingSessionImpl*, const ::zelvo::Url&, ::zelvo::UInt64))          \
    METHOD(ScopeEnter, 0, "",                                                                                          \
           void(const ::zelvo::String&, ::zelvo::UInt64, ::zelvo::UInt16, ::zelvo::ThreadProfilingScopeRecord&))       \
    METHOD(ScopeEnterUtf8, 0, "",                                                                                      \
           void(const ::zelvo::Char*, ::zelvo::UInt64, ::zelvo::UInt16, ::zelvo::ThreadProfilingScopeRecord&))         \
    METHOD(ScopeExit, 0, "", void(::zelvo::ThreadProfilingScopeRecord&))

// "net.zelvo.interface.threadprofilingwithscopes"
ZELVO_STATIC_INTERFACE(ThreadProfilingWithScopesInterface, ZELVO_THREADPROFILINGWITHSCOPES_METHODS);

// The save flags: the profile document (suffix "dump"), the three reports, the symbol document (suffix
// "symboldump"); made in this order. Other bits are ignored.
inline constexpr UInt64 PROFILE_SAVE_DOCUMENT = 1;
inline constexpr UInt64 PROFILE_SAVE_REPORTS = 4;
inline constexpr UInt64 PROFILE_SAVE_SYMBOLS = 8;

// The implementation behind the interface (implementation/threadprofilingscope_impl.cpp; the files in
// threadprofiling_files.cpp).
struct ThreadProfilingWithScopesImpl
{
    // A new session owning the profile of the document at url, repaired (FillMissingCpuInfo, FixEventOrder, the
    // time range). A file that no format recognizes: "File could not be recognized"; a damaged one the reader's
    // error. On any error the session is released.
    [[nodiscard]] static Result<ThreadProfilingSessionRef> LoadProfilingData(const Url& url);
    // Writes what flags ask for, from copies of url. A null session: the null-pointer error; one without data a
    // NullptrError; nothing written then. The first error is returned (files written before it stay).
    [[nodiscard]] static Result<void> SaveProfilingData(ThreadProfilingSessionImpl* session, const Url& url,
                                                        UInt64 flags);
    // Fill the record: the enter time, the name, value, type and name kind. The String form pins the name's
    // record (bit 62 of its count word) without adding a reference. Neither allocates nor locks.
    static void ScopeEnter(const String& name, UInt64 value, UInt16 type, ThreadProfilingScopeRecord& record);
    static void ScopeEnterUtf8(const Char* name, UInt64 value, UInt16 type, ThreadProfilingScopeRecord& record);
    // Writes the close event {now, type, name kind, 0, name, value, enter time} into the calling thread's ring;
    // nothing for an inactive record.
    static void ScopeExit(ThreadProfilingScopeRecord& record);
};

} // namespace zelvo
