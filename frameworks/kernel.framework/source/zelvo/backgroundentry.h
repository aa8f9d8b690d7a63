// Background entries: the registry of the process's long-running operations. Each active entry is a progress
// object with a name, a start time and a list of states; entries flagged to be kept go into the registry's history
// when they leave the active list (removed, or dying because their last user let go). The registry sums up the
// overall progress of its active entries and tells observers about every change.
//
// There is one registry per process, the master, reached through the static interface
// "net.zelvo.interface.backgroundprogress" (GetMaster). Objects of the class "net.zelvo.class.backgroundprogress"
// are both registries and entries (zelvo::BackgroundProgressRef); the archived form of an entry is an object of
// "net.zelvo.class.backgroundhistoryentry" (zelvo::BackgroundEntryRef). The two observables "ObservableStateChanged"
// and "ObservableTotalProgressNotification" are process-wide: every registry answers the same two.
//
// Threads: every operation may be called from any thread. Walk callbacks run outside the registry's lock; the
// notifications are sent after it was released. Cancels of a whole entry run as a job, never on the caller's thread.
#pragma once

#include <atomic>

#include "zelvo/apibase.h"
#include "zelvo/datadictionary.h"
#include "zelvo/datetime.h"
#include "zelvo/delegate.h"
#include "zelvo/objectbase.h"
#include "zelvo/progress.h"
#include "zelvo/registration.h"
#include "zelvo/result.h"
#include "zelvo/string.h"
#include "zelvo/timevalue.h"
#include "zelvo/weakrefservices.h"

namespace zelvo
{

class BackgroundEntryRef;
class BackgroundProgressRef;

// Walk callbacks: an error ends the walk and becomes its result; false ends it with the completion flag false.
using BackgroundStatesCallback = Delegate<Result<Bool>(UInt32 state, const String& text)>;
using BackgroundEntryCallback = Delegate<Result<Bool>(const BackgroundEntryRef& entry)>;
using BackgroundProgressCallback = Delegate<Result<Bool>(const BackgroundProgressRef& entry)>;

// The value the registry adds to an entry's state flags when the whole entry is cancelled.
inline constexpr UInt32 BACKGROUND_STATE_CANCELLED = 2;

// "net.zelvo.interface.backgroundentry" (base the object interface), the history-entry component.
#define ZELVO_BACKGROUNDENTRY_METHODS(METHOD)                                                                          \
    METHOD(GetName, 0, "", ::zelvo::String(const void*))                                                               \
    METHOD(GetStartTime, 0, "", ::zelvo::UniversalDateTime(const void*))                                               \
    METHOD(GetDuration, 0, "", ::zelvo::TimeValue(const void*))                                                        \
    METHOD(GetState, 0, "", ::zelvo::UInt32(const void*))                                                              \
    METHOD(GetStates, 0, "", ::zelvo::Result<::zelvo::Bool>(const void*, const ::zelvo::BackgroundStatesCallback&))    \
    METHOD(GetStateCount, 0, "", ::zelvo::Int(const void*))                                                            \
    METHOD(AddState, 0, "", ::zelvo::Result<void>(void*, ::zelvo::UInt32, const ::zelvo::String&))

ZELVO_INTERFACE(BackgroundEntryInterface, ZELVO_BACKGROUNDENTRY_METHODS);

// "net.zelvo.interface.backgroundprogress" (base the progress interface), the background-progress component.
#define ZELVO_BACKGROUNDPROGRESS_METHODS(METHOD)                                                                       \
    METHOD(AddActiveEntry, 0, "",                                                                                      \
           ::zelvo::Result<::zelvo::BackgroundProgressRef>(void*, const ::zelvo::String&, ::zelvo::Bool))              \
    METHOD(RemoveActiveEntry, 0, "", ::zelvo::Result<void>(void*, const ::zelvo::BackgroundProgressRef&))              \
    METHOD(GetActiveEntries, 0, "", ::zelvo::Result<::zelvo::Bool>(void*, const ::zelvo::BackgroundProgressCallback&)) \
    METHOD(GetActiveCount, 0, "", ::zelvo::Int(const void*))                                                           \
    METHOD(GetHistoryEntries, 0, "", ::zelvo::Result<::zelvo::Bool>(void*, const ::zelvo::BackgroundEntryCallback&))   \
    METHOD(GetHistoryCount, 0, "", ::zelvo::Int(const void*))                                                          \
    METHOD(RemoveHistoryEntry, 0, "", ::zelvo::Result<void>(void*, const ::zelvo::BackgroundEntryRef&))               \
    METHOD(ClearHistory, 0, "", ::zelvo::Result<void>(void*))                                                          \
    METHOD(ObservableStateChanged, 0, "", ::zelvo::ObservableRef(void*, ::zelvo::Bool))                                \
    METHOD(ObservableTotalProgressNotification, 0, "", ::zelvo::ObservableRef(void*, ::zelvo::Bool))

ZELVO_INTERFACE(BackgroundProgressInterface, ZELVO_BACKGROUNDPROGRESS_METHODS);

inline constexpr Id BACKGROUND_PROGRESS_CLASS_ID = Id::FromLiteral("net.zelvo.class.backgroundprogress");
inline constexpr Id BACKGROUND_HISTORY_ENTRY_CLASS_ID = Id::FromLiteral("net.zelvo.class.backgroundhistoryentry");
inline constexpr Id BACKGROUND_STATE_CHANGED_NAME = Id::FromLiteral("ObservableStateChanged");
inline constexpr Id BACKGROUND_TOTAL_PROGRESS_NAME = Id::FromLiteral("ObservableTotalProgressNotification");

// A counted reference to an object with the history-entry component (an archived entry, or an active one), or
// null. On null, or an object without the interface, the operations answer a NullptrError where they have a
// result and the empty value otherwise.
class BackgroundEntryRef
{
public:
    BackgroundEntryRef() noexcept = default;
    explicit BackgroundEntryRef(ObjectRef object) noexcept : _object(std::move(object)) {}

    String GetName() const;
    UniversalDateTime GetStartTime() const;
    // 0 until the entry was archived, then the elapsed time of its progress.
    TimeValue GetDuration() const;
    // The bitwise OR of every state ever added.
    UInt32 GetState() const;
    // Calls the callback with each state record in the order added (under the entry's lock).
    [[nodiscard]] Result<Bool> GetStates(const BackgroundStatesCallback& callback) const;
    Int GetStateCount() const;
    // Adds the state to the flags and, for a text that is not empty, appends a record (OutOfMemoryError).
    [[nodiscard]] Result<void> AddState(UInt32 state, const String& text) const;

    void Reset() { _object.Reset(); }
    explicit operator bool() const { return bool(_object); }
    void* GetPointer() const { return _object.GetPointer(); }
    const ObjectRef& GetObject() const { return _object; }

private:
    ObjectRef _object;
};

// A counted reference to an object of net.zelvo.class.backgroundprogress: a registry, an active entry, or both;
// the progress operations are the base's (CancelJob and SetCancelJobDelegate are the class's own, see below).
class BackgroundProgressRef : public ProgressRef
{
public:
    BackgroundProgressRef() noexcept = default;
    explicit BackgroundProgressRef(ObjectRef object) noexcept : ProgressRef(std::move(object)) {}

    // A new registry of its own (lists of its own, the process-wide observables); the class's error.
    [[nodiscard]] static Result<BackgroundProgressRef> Create();

    // The entry's history-entry operations.
    BackgroundEntryRef GetEntry() const { return BackgroundEntryRef(GetObject()); }

    // A new entry named name, with its progress (start delay and notify interval 0.25 s) and observers of its
    // death and of its progress; state change 0 is sent. With keepInHistory it is archived when it leaves.
    [[nodiscard]] Result<BackgroundProgressRef> AddActiveEntry(const String& name, Bool keepInHistory) const;
    // IllegalArgumentError for an entry that is not active here; otherwise archived (when flagged) and state
    // change 1 sent.
    [[nodiscard]] Result<void> RemoveActiveEntry(const BackgroundProgressRef& entry) const;
    // Calls the callback with each live active entry in order (a dying one is skipped).
    [[nodiscard]] Result<Bool> GetActiveEntries(const BackgroundProgressCallback& callback) const;
    Int GetActiveCount() const;
    [[nodiscard]] Result<Bool> GetHistoryEntries(const BackgroundEntryCallback& callback) const;
    Int GetHistoryCount() const;
    // Removes the history entry when it is there (state change 3); nothing otherwise.
    [[nodiscard]] Result<void> RemoveHistoryEntry(const BackgroundEntryRef& entry) const;
    // Empties a history that is not empty (state change 3 with a null entry).
    [[nodiscard]] Result<void> ClearHistory() const;
    // The process-wide observables; with create false null until made.
    ObservableRef ObservableStateChanged(Bool create) const;
    ObservableRef ObservableTotalProgressNotification(Bool create) const;
};

// What observers of "ObservableStateChanged" receive: the code (0 added, 1 left the active list, 3 the history
// changed, 4 a cancel delegate was set) and the entry (null when it left because it died, or the history was
// cleared).
struct BackgroundStateChange
{
    UInt32 code;
    const BackgroundEntryRef* entry;
};

// What observers of "ObservableTotalProgressNotification" receive: the registry and its overall progress.
struct BackgroundTotalProgress
{
    const BackgroundProgressRef* registry;
    Float64 overall;
};

// "net.zelvo.interface.backgroundprogress" as a static interface: the master, made on the first call by one of the
// racing threads (the others wait); null when it cannot be made.
#define ZELVO_BACKGROUNDPROGRESS_STATIC_METHODS(METHOD) METHOD(GetMaster, 0, "", ::zelvo::BackgroundProgressRef())

ZELVO_STATIC_INTERFACE(BackgroundProgress, ZELVO_BACKGROUNDPROGRESS_STATIC_METHODS);

struct BackgroundProgressImpl
{
    static BackgroundProgressRef GetMaster();
};

void FillBackgroundProgressMethodTable(BackgroundProgress::MTable& table);
extern constinit ImplementationDefinition g_backgroundProgressImplementation;

// A weak reference to a background entry with an integer: the data type "net.zelvo.datatyoe.backgroundentrytuple".
// Equal when both name the same entry (or none) with equal integers; no order ("Stop: LessThan not defined." when
// compared; tuples of one entry are ordered by their integers).
struct BackgroundEntryTuple
{
    WeakRef entry;
    Int64 value = 0;

    // Points the tuple at the entry (null: none) and sets the integer; OutOfMemoryError (the tuple is then empty).
    [[nodiscard]] Result<void> Set(const BackgroundEntryRef& target, Int64 integer);
};
inline constexpr Id BACKGROUND_ENTRY_TUPLE_TYPE_ID = Id::FromLiteral("net.zelvo.datatyoe.backgroundentrytuple");
const DataTypeImpl& GetBackgroundEntryTupleType();

// For tests: the next append to an active list (the last step of AddActiveEntry) fails as if memory ran out.
void PrivateFailNextBackgroundAppend();

} // namespace zelvo
