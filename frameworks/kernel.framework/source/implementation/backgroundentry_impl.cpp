// Background entries (net.zelvo.class.backgroundprogress, net.zelvo.class.backgroundhistoryentry): the history-entry
// component, the registry component with its active list and history, archiving, the routines that observe an
// entry's death and progress, the asynchronous cancel job, the master, the process-wide observables, the tuple data
// type, and the operations of zelvo::BackgroundEntryRef and zelvo::BackgroundProgressRef.
#include <atomic>
#include <cfloat>
#include <new>
#include <utility>

#include "zelvo/atomicref.h"
#include "zelvo/backgroundentry.h"
#include "zelvo/basearray.h"
#include "zelvo/closurejob.h"
#include "zelvo/errorbase.h"
#include "zelvo/memorystatistics.h"
#include "zelvo/module.h"
#include "zelvo/output.h"
#include "zelvo/registrybase.h"
#include "zelvo/spinlock.h"
#include "zelvo/stringconversion.h"
#include "zelvo/threadservices.h"

namespace zelvo
{

extern constinit ComponentDefinition g_observerObjectComponent;
extern constinit ComponentDefinition g_progressComponent;
// Declared ahead because HistoryOf and RegistryOf look data up by these two definitions, while
// their registrations stand further down, after the method tables and setup functions they name.
extern constinit ComponentDefinition g_historyEntryComponent;
extern constinit ComponentDefinition g_backgroundProgressComponent;

namespace
{

SourceLocation Here(Int line)
{
    return SourceLocation{"backgroundentry_impl", line, nullptr};
}

struct BackgroundEntryState
{
    // One recorded state with its text. EntryAddState makes a record only for a non-empty text, so
    // a state set without text shows up in the entry's flags alone.
    UInt32 state = 0;
    String text;
};

// Data of the history-entry component. It is present both in a running background progress and in
// the small object left behind in a history, so Archive can move the contents from one to the
// other.
struct HistoryEntryData
{
    // The object this data belongs to. It must stay the first member, because the setup function
    // gives the component a self-pointer offset of 0.
    void* self = nullptr;
    // Mutable so that the const getters can take it. It guards the members below, and is held only
    // for short copies or moves, never while a callback or observer runs.
    mutable Spinlock lock;
    BaseArray<BackgroundEntryState> states;
    // Union of the state bits ever added, including those that came without a text and so have no
    // record in the list above.
    UInt32 stateFlags = 0;
    String name;
    // Taken when the object is constructed. For an archived entry Archive overwrites it with the
    // start time of the original, so the history shows when the work began and not when it was
    // archived.
    UniversalDateTime startTime = UniversalDateTime::GetNow();
    // Written only by Archive, from the elapsed time of the progress. On an entry that is still
    // active it therefore reads 0.0.
    Float64 duration = 0.0;
    // Set once by AddActiveEntry before the entry is listed. Archive reads it to decide whether
    // anything is kept.
    Bool keepInHistory = false;

    HistoryEntryData() = default;
    HistoryEntryData(const HistoryEntryData&) = delete;
    HistoryEntryData& operator=(const HistoryEntryData&) = delete;
};

// Data of the registry component. Each background progress has it, so the same type serves as the
// registry that lists entries and as an entry listed by another one: the two lists belong to the
// first role, the cancel job and activeIn to the second.
struct BackgroundProgressData
{
    void* self = nullptr;
    mutable Spinlock lock;
    // Weak: an entry lives as long as its users hold it; the weak-reference services clear a slot when its entry
    // dies, before the entry's observers are told.
    BaseArray<WeakRef> activeEntries;
    // Strong references: an archived entry lives until RemoveHistoryEntry or ClearHistory takes it
    // out, or the registry itself goes.
    BaseArray<ObjectRef> history;
    // The counted job block of the cancel under way (or failed), under the lock.
    void* pendingCancelJob = nullptr;
    // The registry whose active list names this entry, under that registry's lock: an entry that dies is archived
    // by that registry once, and one removed before it died not again.
    void* activeIn = nullptr;

    BackgroundProgressData() = default;
    BackgroundProgressData(const BackgroundProgressData&) = delete;
    BackgroundProgressData& operator=(const BackgroundProgressData&) = delete;
    ~BackgroundProgressData();
};

// The data of a component in an object, or null when its class lacks the component.
template <typename T> T* ComponentData(const void* object, const ComponentDefinition& component)
{
    // The offset comes from the object's class, so one lookup serves objects of different classes.
    // With an object at address 4096 and a component whose _offset is 64, the data is found at
    // 4160.
    if (!object)
        return nullptr;
    const ComponentInfo* entry = PrivateFindComponentEntry(GetObjectClassInfo(object), &component);
    return entry ? reinterpret_cast<T*>(const_cast<Char*>(static_cast<const Char*>(object)) + entry->_offset)
                 : nullptr;
}

HistoryEntryData* HistoryOf(const void* object)
{
    return ComponentData<HistoryEntryData>(object, g_historyEntryComponent);
}

BackgroundProgressData* RegistryOf(const void* object)
{
    return ComponentData<BackgroundProgressData>(object, g_backgroundProgressComponent);
}

// The entry of a method of an interface in an object's class (overrides included), or null.
const MethodEntry* EntryOf(const void* object, const InterfaceDeclaration& interface, Int index)
{
    // A slot whose function is null counts as absent, so callers have a single null test for a
    // null object, a class without the interface and a method nobody implements.
    if (!object)
        return nullptr;
    const MethodEntry* entry = GetObjectMethodEntry(object, interface, index);
    return entry && entry->function ? entry : nullptr;
}

// The function receives the object's address plus the entry's adjustment, which is the data of the
// component that implements it. That is why the component functions below cast self straight to
// their data and read the object from the data's own self member.
template <typename FN, typename... ARGS>
auto CallEntry(const MethodEntry& entry, const void* object, ARGS&&... arguments)
{
    return MethodFunction<FN>(entry)(const_cast<Char*>(static_cast<const Char*>(object)) + entry.adjustment,
                                     std::forward<ARGS>(arguments)...);
}

// ---- Statics of the unit.

// The master: one reference, null until made. The once-state: 0 not made, 1 being made, 2 made.
std::atomic<void*> g_master{nullptr};
// A thread that moves this from 0 to 1 alone makes the master, and the others wait in GetMaster
// until it reads 2, or 0 again after a failure.
std::atomic<Int32> g_masterState{0};
// The owners of the two observables (one reference each) and their slots.
std::atomic<void*> g_stateChangedOwner{nullptr};
std::atomic<void*> g_totalProgressOwner{nullptr};
// Shared by all registries: the observables are kept per process and not per object, so a
// connection made through one registry also hears of changes in another.
LockedRefSlot g_stateChangedSlot{0};
LockedRefSlot g_totalProgressSlot{0};
// One-shot switch set by PrivateFailNextBackgroundAppend and used up by the next AddActiveEntry
// that reaches its append.
std::atomic<Bool> g_failNextAppend{false};

ObservableRef StateChangedObservable(Bool create)
{
    // Without create no owner is made and an empty one is passed on, so merely asking whether an
    // observable exists allocates no owner.
    ObjectRef owner = create ? GetOrCreateObserverOwner(g_stateChangedOwner) : ObjectRef();
    return GetLazyObservable(g_stateChangedSlot, owner, BACKGROUND_STATE_CHANGED_NAME, create);
}

ObservableRef TotalProgressObservable(Bool create)
{
    ObjectRef owner = create ? GetOrCreateObserverOwner(g_totalProgressOwner) : ObjectRef();
    return GetLazyObservable(g_totalProgressSlot, owner, BACKGROUND_TOTAL_PROGRESS_NAME, create);
}

// Code 0 is sent when an entry is listed, 1 when one is removed or has died, 3 when the history
// shrinks and 4 when a cancel delegate is set. Callers must have released the registry's lock
// first, since observers may call back into the registry.
Result<void> NotifyStateChanged(UInt32 code, const BackgroundEntryRef& entry)
{
    ObservableRef observable = StateChangedObservable(false);
    // Nobody has asked for the observable yet, so there is nobody to tell and this counts as
    // success.
    if (!observable)
        return OK;
    // The argument points at the caller's reference and is valid only during the notification. An
    // observer that wants the entry later must take its own reference.
    const BackgroundStateChange argument{code, &entry};
    return observable.NotifyTyped(argument);
}

// The class is looked up by id at each call, so a call made before the class is registered gets an
// error and no object.
Result<ObjectRef> CreateOfClass(const Id& id)
{
    ClassImpl* cls = FindRegisteredClass(id);
    if (!cls)
        return CreateStandardErrorWithMessage(CORE_ERROR::UNRESOLVED, Here(__LINE__),
                                              "The class of background entries is not registered.");
    return ClassImpl::Create(cls);
}

// Calls visit with each item of a list copied out of its lock: an error ends the walk and is the result, a false
// flag ends it with false.
template <typename LIST, typename VISIT> Result<Bool> Walk(const LIST& items, VISIT&& visit)
{
    // The list must be the caller's own copy, because visit may add or remove entries in the list
    // it came from. An empty list gives true.
    for (const auto& item : items)
    {
        Result<Bool> more = visit(item);
        if (!more)
            return more.GetError();
        if (!more.GetValue())
            return false;
    }
    return true;
}

// A copy of a list taken under its lock, each item made into a TO; false when memory runs out.
template <typename TO, typename LIST> Bool CopyUnderLock(Spinlock& lock, const LIST& items, BaseArray<TO>& copy)
{
    // Resize and the item copies happen in one locked section, so the count and the items belong
    // together. When Resize fails the loop is skipped and the lock is still released.
    lock.Lock();
    const Bool copied = copy.Resize(items.GetCount());
    for (Int i = 0; copied && i < items.GetCount(); ++i)
        copy[i] = TO(items[i]);
    lock.Unlock();
    return copied;
}

// The size of a list read under its lock.
template <typename LIST> Int CountUnderLock(Spinlock& lock, const LIST& items)
{
    // The count may be out of date as soon as the lock is released. It is good for display, not
    // for indexing.
    lock.Lock();
    const Int count = items.GetCount();
    lock.Unlock();
    return count;
}

// ---- The history-entry component.

HistoryEntryData& EntryData(void* self)
{
    return *static_cast<HistoryEntryData*>(self);
}

const HistoryEntryData& EntryData(const void* self)
{
    return *static_cast<const HistoryEntryData*>(self);
}

String EntryGetName(const void* self)
{
    const HistoryEntryData& data = EntryData(self);
    data.lock.Lock();
    String name = data.name;
    data.lock.Unlock();
    return name;
}

void EntrySetName(HistoryEntryData& data, const String& name)
{
    data.lock.Lock();
    // The previous string is moved into a local that is destroyed at the end of the function,
    // after the unlock, so its memory is not freed under the spinlock.
    String old = std::exchange(data.name, name);
    data.lock.Unlock();
}

UniversalDateTime EntryGetStartTime(const void* self)
{
    const HistoryEntryData& data = EntryData(self);
    data.lock.Lock();
    const UniversalDateTime time = data.startTime;
    data.lock.Unlock();
    return time;
}

TimeValue EntryGetDuration(const void* self)
{
    const HistoryEntryData& data = EntryData(self);
    data.lock.Lock();
    const Float64 duration = data.duration;
    data.lock.Unlock();
    return TimeValue{duration};
}

UInt32 EntryGetState(const void* self)
{
    const HistoryEntryData& data = EntryData(self);
    data.lock.Lock();
    const UInt32 flags = data.stateFlags;
    data.lock.Unlock();
    return flags;
}

Int EntryGetStateCount(const void* self)
{
    const HistoryEntryData& data = EntryData(self);
    return CountUnderLock(data.lock, data.states);
}

// The records are copied under the lock and the callback runs outside it, so that it may call the entry.
Result<Bool> EntryGetStates(const void* self, const BackgroundStatesCallback& callback)
{
    const HistoryEntryData& data = EntryData(self);
    BaseArray<BackgroundEntryState> copy;
    if (!CopyUnderLock(data.lock, data.states, copy))
        return CreateOutOfMemoryError(Here(__LINE__));
    // The callback sees the records as they were when copied. A state added by the callback itself
    // appears only in the next call.
    return Walk(copy, [&callback](const BackgroundEntryState& record) { return callback(record.state, record.text); });
}

Result<void> EntryAddState(void* self, UInt32 state, const String& text)
{
    HistoryEntryData& data = EntryData(self);
    data.lock.Lock();
    // The flag is merged before the record is tried, so it stays set even when the append runs out
    // of memory. Adding state 1 with an empty text and then state 4 with a text leaves the flags
    // at 5 and one record in the list.
    data.stateFlags |= state;
    Bool stored = true;
    if (text.GetLength() != 0)
    {
        BackgroundEntryState* record = data.states.Append();
        if (record)
        {
            record->state = state;
            record->text = text;
        }
        stored = record != nullptr;
    }
    data.lock.Unlock();
    if (!stored)
        return CreateOutOfMemoryError(Here(__LINE__));
    return OK;
}

// Drops the function's type so that functions of different signatures fit one table. The compiler
// can no longer check them: each must match, by hand, the function type the interface declares for
// its position.
template <typename F> const void* Fn(F function)
{
    return reinterpret_cast<const void*>(function);
}

// The position is the method's index in the interface. The assertion below checks only the number
// of functions, so two swapped ones would compile and be called with the wrong signature.
const void* const g_entryFunctions[] = {Fn(&EntryGetName),  Fn(&EntryGetStartTime),  Fn(&EntryGetDuration),
                                        Fn(&EntryGetState), Fn(&EntryGetStates),     Fn(&EntryGetStateCount),
                                        Fn(&EntryAddState)};
static_assert(sizeof(g_entryFunctions) / sizeof(g_entryFunctions[0]) == BackgroundEntryInterface::METHOD_COUNT);
const ComponentMethods g_entryMethods[] = {
    {&BackgroundEntryInterface::_declaration, g_entryFunctions, BackgroundEntryInterface::METHOD_COUNT}};
const EntityBase* const g_entryInterfaces[] = {&BackgroundEntryInterface::_declaration};

void SetupHistoryEntryComponent(ComponentDefinition& component)
{
    SetComponentMethods(component, g_entryInterfaces, 1, &BindComponentMethods<g_entryMethods, 1>);
    // Not copyable: the class model refuses a copy of the object.
    SetComponentDataOperations<HistoryEntryData>(component);
    component._selfPtrOffset = 0;
}

// ---- Archiving (under the registry's lock).

// The progress's elapsed time through the entry's own table (the entry may be dying: no reference is taken).
Bool ElapsedOf(const void* entry, Float64& elapsed)
{
    // Returns false for a class without the progress interface, in which case Archive keeps the
    // duration it copied.
    const MethodEntry* method = EntryOf(entry, ProgressInterface::_declaration, ProgressInterface::GetTime);
    if (!method)
        return false;
    elapsed = CallEntry<ProgressInterface::GetTimeFn>(*method, entry).elapsed._value;
    return true;
}

// Moves the contents of an entry into a new object at the end of the history. The caller holds the
// registry's lock. An entry without history data, or one not marked to be kept, is left as it is
// and counts as success. Otherwise the original loses its name and state records, while its flags,
// start time and duration are copied.
Result<void> Archive(BackgroundProgressData& registry, const void* entry)
{
    HistoryEntryData* source = HistoryOf(entry);
    if (!source)
        return OK;
    source->lock.Lock();
    const Bool keep = source->keepInHistory;
    source->lock.Unlock();
    if (!keep)
        return OK;
    // Everything that can fail comes before the contents are moved, so a failure leaves the entry
    // unchanged. The place in the history is reserved first.
    ObjectRef* slot = registry.history.Append();
    if (!slot)
        return CreateOutOfMemoryError(Here(__LINE__));
    Result<ObjectRef> made = CreateOfClass(BACKGROUND_HISTORY_ENTRY_CLASS_ID);
    if (!made)
    {
        // Takes back the empty place just appended, so that the history has no null item. With 3
        // entries before the call the count is now 4 and index 3 is erased.
        registry.history.Erase(registry.history.GetCount() - 1);
        return made.GetError();
    }
    *slot = std::move(made.GetValue());
    HistoryEntryData* target = HistoryOf(slot->GetPointer());
    target->lock.Lock();
    // Two entry locks are nested here without risk of two threads taking them crosswise: the
    // target is new and can be reached only through the history, whose lock the caller holds.
    source->lock.Lock();
    target->states = std::move(source->states);
    // A moved-from list or string is put into a definite empty state, since users who still hold
    // the removed entry may go on reading it.
    source->states.Reset();
    target->name = std::move(source->name);
    source->name = String();
    target->stateFlags = source->stateFlags;
    target->startTime = source->startTime;
    target->duration = source->duration;
    source->lock.Unlock();
    target->lock.Unlock();
    // Asked after both entry locks are released, because GetTime is the entry's own code and may
    // need them. The registry's lock is still held, so an implementation of GetTime must not call
    // into the registry.
    Float64 elapsed = 0.0;
    if (ElapsedOf(entry, elapsed))
    {
        target->lock.Lock();
        target->duration = elapsed;
        target->lock.Unlock();
    }
    return OK;
}

// ---- The routines that observe entries.

// An entry of this registry died (its weak reference was cleared before it was told). Dead references are dropped
// and the dying entry itself archived once, when this registry still lists it.
void EntryDied(void* registryObject, void* dying)
{
    // Either lookup fails for an object whose class lacks the registry component. There is then no
    // list to clean and no activeIn to read.
    BackgroundProgressData* registry = RegistryOf(registryObject);
    BackgroundProgressData* entry = RegistryOf(dying);
    if (!registry || !entry)
        return;
    Int removed = 0;
    registry->lock.Lock();
    // Runs from the end so that erasing an item does not shift the ones still to be looked at. All
    // cleared slots go, not just the one of the dying entry.
    for (Int i = registry->activeEntries.GetCount() - 1; i >= 0; --i)
    {
        if (registry->activeEntries[i].IsEmpty())
        {
            registry->activeEntries.Erase(i);
            ++removed;
        }
    }
    // Kept apart from the slot count because deaths may overlap. If two entries die together, the
    // first call may erase both slots; the second then removes none but still finds itself listed,
    // and so archives its own entry.
    const Bool listed = entry->activeIn == registry->self;
    if (listed)
    {
        // Cleared under the registry's lock before archiving, which is what limits the archiving
        // to one attempt per entry.
        entry->activeIn = nullptr;
        Result<void> archived = Archive(*registry, dying);
        if (!archived)
        {
            registry->lock.Unlock();
            PrintMemoryError(archived.GetError());
            return;
        }
    }
    registry->lock.Unlock();
    // This is the case of an entry removed earlier by RemoveActiveEntry, or one that failed before
    // it was listed: nothing changed, so nobody is told.
    if (removed == 0 && !listed)
        return;
    // Sent with an empty reference, because the dying entry can no longer be handed out.
    Result<void> told = NotifyStateChanged(1, BackgroundEntryRef());
    if (!told)
        PrintMemoryError(told.GetError());
}

// One of this registry's entries reported progress: the mean of the live entries' overall progress.
void TotalProgress(const BackgroundProgressRef& registry)
{
    Float64 sum = 0.0;
    Int count = 0;
    // The walk holds strong references and runs with the lock free, so GetProgress may lock what
    // it needs. The callback returns true throughout, hence a failed walk means an error and not
    // an early end.
    Result<Bool> walked = registry.GetActiveEntries(BackgroundProgressCallback(
        [&sum, &count](const BackgroundProgressRef& entry) -> Result<Bool>
        {
            // An entry that cannot give its progress is left out of both sum and count, and so
            // does not pull the mean down. Progress of 0.5 and 1.0 plus one failing entry gives
            // 1.5 / 2 = 0.75.
            if (Result<Float64> progress = entry.GetProgress(-1))
            {
                sum += progress.GetValue();
                ++count;
            }
            return true;
        }));
    if (!walked)
    {
        PrintMemoryError(walked.GetError());
        return;
    }
    // Without a single usable entry the result is 0.0 instead of a division by zero.
    const Float64 overall = count > 0 ? sum / Float64(count) : 0.0;
    ObservableRef observable = TotalProgressObservable(false);
    if (!observable)
        return;
    const BackgroundTotalProgress argument{&registry, overall};
    Result<void> told = observable.NotifyTyped(argument);
    if (!told)
        PrintMemoryError(told.GetError());
}

// A weak reference to an object, made on the way into an observer or a job; false when memory runs out.
Result<WeakRef> WeakTo(const void* object)
{
    WeakRef weak;
    Result<void> added = WeakRefServices::AddWeakReference(weak, object);
    if (!added)
        return added.GetError();
    return weak;
}

// The observers of one entry, each holding the registry weakly: a registry that goes first leaves them idle.
Result<void> ObserveEntry(void* registryObject, void* entryObject)
{
    // Made before connecting and moved into the closure, so a failure to make it leaves no
    // half-connected observer behind.
    Result<WeakRef> died = WeakTo(registryObject);
    if (!died)
        return died.GetError();
    ObservableRef destroyed = GetObserverDestroyed(entryObject, true);
    if (!destroyed)
        return CreateOutOfMemoryError(Here(__LINE__));
    Result<Int> connected = destroyed.ConnectTyped<ObserverDestroyedNotification>(
        [weak = std::move(died.GetValue())](const ObserverDestroyedNotification& notification) -> Result<void>
        {
            // Turns the weak reference into a strong one, or gives null when the registry is gone.
            // The adopted reference keeps the registry alive until EntryDied has released the lock
            // inside it.
            if (void* registry = PrivateLoadLockedRef(weak))
            {
                ObjectRef held = ObjectRef::Adopt(registry);
                EntryDied(registry, notification.object);
            }
            return OK;
        });
    if (!connected)
        return connected.GetError();
    return OK;
}

Result<void> ObserveProgress(void* registryObject, const BackgroundProgressRef& entry)
{
    Result<WeakRef> held = WeakTo(registryObject);
    if (!held)
        return held.GetError();
    ObservableRef progress = entry.ObservableProgressNotification(true);
    if (!progress)
        return CreateOutOfMemoryError(Here(__LINE__));
    Result<Int> connected = progress.ConnectTyped<ProgressNotification>(
        [weak = std::move(held.GetValue())](const ProgressNotification&) -> Result<void>
        {
            // The temporary reference lasts to the end of the statement and so covers the whole of
            // TotalProgress, including the notification that points at it.
            if (void* registry = PrivateLoadLockedRef(weak))
                TotalProgress(BackgroundProgressRef(ObjectRef::Adopt(registry)));
            return OK;
        });
    if (!connected)
        return connected.GetError();
    return OK;
}

// ---- The background-progress component.

BackgroundProgressData& RegistryData(void* self)
{
    return *static_cast<BackgroundProgressData*>(self);
}

const BackgroundProgressData& RegistryData(const void* self)
{
    return *static_cast<const BackgroundProgressData*>(self);
}

Result<BackgroundProgressRef> AddActiveEntry(void* self, const String& name, Bool keepInHistory)
{
    BackgroundProgressData& registry = RegistryData(self);
    // The entry is made and prepared before the lock is taken: nobody else sees it until it is listed, and a
    // failed entry is dropped with the lock free (its death routine takes it).
    Result<ObjectRef> made = CreateOfClass(BACKGROUND_PROGRESS_CLASS_ID);
    if (!made)
        return made.GetError();
    BackgroundProgressRef entry(std::move(made.GetValue()));
    void* object = entry.GetPointer();
    // Written without the entry's lock, which is possible only here, while no other thread can
    // know the entry.
    HistoryOf(object)->keepInHistory = keepInHistory;
    // Connected early, so each failure further down ends in the entry's death being observed.
    // EntryDied then finds activeIn null and does not archive the unfinished entry.
    if (Result<void> observed = ObserveEntry(registry.self, object); !observed)
        return observed.GetError();
    SetObserverName(object, name);
    if (Result<void> init = entry.InitProgress(TimeValue{0.25}, TimeValue{0.25}); !init)
        return init.GetError();
    // Connected after InitProgress, with the entry still unlisted: a notification arriving now
    // computes the mean over the entries already in the list.
    if (Result<void> observed = ObserveProgress(registry.self, entry); !observed)
        return observed.GetError();
    Result<WeakRef> weak = WeakTo(object);
    if (!weak)
        return weak.GetError();
    // The slot and activeIn are set in one locked section, so that EntryDied and RemoveActiveEntry
    // see the entry either fully listed or not at all.
    registry.lock.Lock();
    // The exchange reads and clears the test switch in one step. When it was set, Append is not
    // called at all and the list stays as it was; the next call works normally.
    WeakRef* slot = g_failNextAppend.exchange(false, std::memory_order_acq_rel) ? nullptr
                                                                                 : registry.activeEntries.Append();
    if (slot)
    {
        *slot = std::move(weak.GetValue());
        RegistryOf(object)->activeIn = registry.self;
    }
    registry.lock.Unlock();
    if (!slot)
        return CreateOutOfMemoryError(Here(__LINE__));
    // The entry is already listed at this point. If an observer returns an error the caller gets
    // that error and no entry, and the reference held here is given up on return.
    Result<void> told = NotifyStateChanged(0, entry.GetEntry());
    if (!told)
        return told.GetError();
    return entry;
}

// Compares addresses without making strong references, so it can run under the registry's lock,
// which the caller must hold for the index to stay valid. Returns -1 when the entry is not listed.
Int FindActive(const BackgroundProgressData& registry, const void* entry)
{
    for (Int i = 0; i < registry.activeEntries.GetCount(); ++i)
    {
        if (registry.activeEntries[i].PrivateGetTarget() == entry)
            return i;
    }
    return -1;
}

Result<void> RemoveActiveEntry(void* self, const BackgroundProgressRef& entry)
{
    BackgroundProgressData& registry = RegistryData(self);
    void* object = entry.GetPointer();
    BackgroundProgressData* entryData = RegistryOf(object);
    registry.lock.Lock();
    // An empty reference, an object without the registry component and an entry of another
    // registry all end in the same error, before anything is changed.
    const Int index = object && entryData ? FindActive(registry, object) : -1;
    if (index < 0)
    {
        registry.lock.Unlock();
        return CreateStandardErrorWithMessage(CORE_ERROR::ILLEGAL_ARGUMENT, Here(__LINE__),
                                              "The entry is not an active entry.");
    }
    // Archived first: an entry that could not be archived stays active, with its name and states.
    Result<void> archived = Archive(registry, object);
    if (!archived)
    {
        registry.lock.Unlock();
        return archived;
    }
    // Slot and activeIn go together. With activeIn null, the later death of the object no longer
    // leads to a second archiving.
    registry.activeEntries.Erase(index);
    entryData->activeIn = nullptr;
    registry.lock.Unlock();
    // The removed entry is still held by the caller and can be passed to the observers. If it was
    // kept in the history, its name and state records have moved away and read as empty here.
    return NotifyStateChanged(1, entry.GetEntry());
}

Result<Bool> GetActiveEntries(void* self, const BackgroundProgressCallback& callback)
{
    BackgroundProgressData& registry = RegistryData(self);
    // Strong references taken under the lock, the callbacks called and the references dropped after it: an entry
    // whose last user lets go meanwhile reaches its death routine with the lock free.
    BaseArray<BackgroundProgressRef> live;
    // Holds the one reference that found no place when Append fails. Dropping it inside the loop
    // could destroy the entry under the lock, and its death routine would then wait for that same
    // lock.
    ObjectRef unlisted;
    registry.lock.Lock();
    for (Int i = 0; !unlisted && i < registry.activeEntries.GetCount(); ++i)
    {
        // An entry that is dying gives null and is skipped. Its slot is left for EntryDied to
        // erase.
        if (void* entry = PrivateLoadLockedRef(registry.activeEntries[i]))
        {
            BackgroundProgressRef* slot = live.Append();
            if (slot)
                *slot = BackgroundProgressRef(ObjectRef::Adopt(entry));
            else
                unlisted = ObjectRef::Adopt(entry);
        }
    }
    registry.lock.Unlock();
    if (unlisted)
        return CreateOutOfMemoryError(Here(__LINE__));
    return Walk(live, [&callback](const BackgroundProgressRef& entry) { return callback(entry); });
}

// Counts slots, including those of entries that have died but are not yet swept out. It can
// therefore be larger than the number of entries GetActiveEntries visits.
Int GetActiveCount(const void* self)
{
    const BackgroundProgressData& registry = RegistryData(self);
    return CountUnderLock(registry.lock, registry.activeEntries);
}

Result<Bool> GetHistoryEntries(void* self, const BackgroundEntryCallback& callback)
{
    BackgroundProgressData& registry = RegistryData(self);
    // The copies are strong references, so an entry taken out of the history during the walk stays
    // valid until the walk is over.
    BaseArray<BackgroundEntryRef> copy;
    if (!CopyUnderLock(registry.lock, registry.history, copy))
        return CreateOutOfMemoryError(Here(__LINE__));
    return Walk(copy, [&callback](const BackgroundEntryRef& entry) { return callback(entry); });
}

Int GetHistoryCount(const void* self)
{
    const BackgroundProgressData& registry = RegistryData(self);
    return CountUnderLock(registry.lock, registry.history);
}

Result<void> RemoveHistoryEntry(void* self, const BackgroundEntryRef& entry)
{
    BackgroundProgressData& registry = RegistryData(self);
    // Receives the reference so that the history's hold on the entry is given up after the unlock,
    // when the function returns.
    ObjectRef removed;
    registry.lock.Lock();
    for (Int i = 0; entry && i < registry.history.GetCount(); ++i)
    {
        if (registry.history[i].GetPointer() == entry.GetPointer())
        {
            removed = std::move(registry.history[i]);
            registry.history.Erase(i);
            break;
        }
    }
    registry.lock.Unlock();
    // An empty reference or an entry not in this history is no error. The list is unchanged and no
    // notification is sent.
    if (!removed)
        return OK;
    return NotifyStateChanged(3, entry);
}

Result<void> ClearHistory(void* self)
{
    BackgroundProgressData& registry = RegistryData(self);
    BaseArray<ObjectRef> taken;
    registry.lock.Lock();
    // The swap empties the history in constant time, and the lock is not held while the entries
    // are destroyed.
    std::swap(taken, registry.history);
    registry.lock.Unlock();
    if (taken.IsEmpty())
        return OK;
    // The entries go after unlocking: their destruction may run observers.
    taken.Reset();
    return NotifyStateChanged(3, BackgroundEntryRef());
}

// The object is not used, since the observable is the same for every registry.
ObservableRef ObservableStateChanged(void*, Bool create)
{
    return StateChangedObservable(create);
}

ObservableRef ObservableTotalProgressNotification(void*, Bool create)
{
    return TotalProgressObservable(create);
}

// ---- Overrides of the class's other interfaces.

String RegistryGetName(const void* self)
{
    // The name is kept in the history-entry component of the same object. The observer interface
    // and the background-entry interface thus read one string, and Archive has to move only that
    // one.
    const HistoryEntryData* entry = HistoryOf(RegistryData(self).self);
    return entry ? EntryGetName(entry) : String();
}

void RegistrySetName(void* self, const String& name)
{
    if (HistoryEntryData* entry = HistoryOf(RegistryData(self).self))
        EntrySetName(*entry, name);
}

// The progress component's own implementation of a progress method, below this component's override.
const MethodEntry* SuperProgressEntry(const void* object, Int index)
{
    // Looks for the implementation beneath the registry component. An ordinary lookup would find
    // the override again, and CancelJob or SetCancelJobDelegate would end up calling itself.
    const MethodEntry* entry =
        PrivateGetSuperEntry(object, g_backgroundProgressComponent, ProgressInterface::_declaration, index);
    return entry && entry->function ? entry : nullptr;
}

Result<void> SetCancelJobDelegate(void* self, ProgressCancelDelegate&& cancel)
{
    void* object = RegistryData(self).self;
    const MethodEntry* super = SuperProgressEntry(object, ProgressInterface::SetCancelJobDelegate);
    if (!super)
        return CreateNullptrError(Here(__LINE__));
    // The delegate is stored by the progress component. Observers are told only after that has
    // succeeded, so they already find the delegate in place.
    Result<void> set = CallEntry<ProgressInterface::SetCancelJobDelegateFn>(*super, object, std::move(cancel));
    if (!set)
        return set;
    return NotifyStateChanged(4, BackgroundEntryRef(ObjectRef::Share(object)));
}

// The work of the cancel job, with a reference to the entry: the progress component's own cancel. A failure is
// written and leaves the job pending, so that no further cancel job is made for the entry.
void RunCancel(void* object, Int job)
{
    const MethodEntry* super = SuperProgressEntry(object, ProgressInterface::CancelJob);
    Result<void> cancelled =
        super ? CallEntry<ProgressInterface::CancelJobFn>(*super, object, job) : Result<void>(CreateNullptrError(Here(__LINE__)));
    if (!cancelled)
    {
        PrintErrorLine("BackgroundProgressImpl::CancelJob: ", cancelled.GetError());
        return;
    }
    BackgroundProgressData* data = RegistryOf(object);
    data->lock.Lock();
    // Taken out under the lock but released outside it, because giving up the job may free it
    // along with its closure. From here on a new cancel job can be made.
    void* pending = std::exchange(data->pendingCancelJob, nullptr);
    data->lock.Unlock();
    if (pending)
        ThreadServicesImpl::RemoveJobReference(JobInterfacePart::FromBlock(pending));
}

// Does not cancel by itself but queues a job that calls RunCancel. It returns OK once the job is
// queued, or when one is already pending, so an OK does not mean that the work has stopped.
Result<void> CancelJob(void* self, Int job)
{
    BackgroundProgressData& data = RegistryData(self);
    void* object = data.self;
    // Only a cancel with index -1 marks the entry as cancelled; one aimed at a single job does
    // not. The flag is set before the job is queued, so GetState reports it at once, even when a
    // cancel is already pending.
    if (job == -1)
    {
        HistoryEntryData* entry = HistoryOf(object);
        entry->lock.Lock();
        entry->stateFlags |= BACKGROUND_STATE_CANCELLED;
        entry->lock.Unlock();
    }
    data.lock.Lock();
    // An early exit that saves making a job. It is not the deciding test: the lock is released in
    // between, so the pointer is checked again when the job is stored.
    const Bool pending = data.pendingCancelJob != nullptr;
    data.lock.Unlock();
    if (pending)
        return OK;
    // The job holds the entry weakly: the entry holds the job, and a failed cancel leaves it there.
    Result<WeakRef> weak = WeakTo(object);
    if (!weak)
        return weak.GetError();
    Result<JobRef> made = MakeClosureJob(ClosureJob::Closure(
                                             [weak = std::move(weak.GetValue()), job]() -> Result<void>
                                             {
                                                 // The job may run after the entry has gone, and then
                                                 // does nothing. Otherwise the adopted reference
                                                 // keeps the entry alive throughout the cancel.
                                                 if (void* entry = PrivateLoadLockedRef(weak))
                                                 {
                                                     ObjectRef held = ObjectRef::Adopt(entry);
                                                     RunCancel(entry, job);
                                                 }
                                                 return OK;
                                             }),
                                         Here(__LINE__));
    if (!made)
        return made.GetError();
    JobRef cancelJob = std::move(made.GetValue());
    // The address is read before Disconnect empties the reference, as it is needed for queueing
    // below.
    void* block = cancelJob.Get();
    data.lock.Lock();
    // Checked and stored in one locked section, so of several callers arriving together one stores
    // its job and queues it.
    const Bool stored = data.pendingCancelJob == nullptr;
    if (stored)
        data.pendingCancelJob = cancelJob.Disconnect();
    data.lock.Unlock();
    // Another caller stored one meanwhile: this one is dropped unrun.
    if (stored)
        ThreadServicesImpl::Enqueue(JobInterfacePart::FromBlock(block), JOBQUEUE_CURRENT);
    return OK;
}

// Runs when the last reference to the entry is gone, so the job's weak reference no longer yields
// the entry. What remains is to stop the job and give up the reference stored by CancelJob.
BackgroundProgressData::~BackgroundProgressData()
{
    if (void* job = std::exchange(pendingCancelJob, nullptr))
    {
        JobInterfacePart* part = JobInterfacePart::FromBlock(job);
        // Inside its own cancel job (which held the last reference) the job is not waited for.
        if (ThreadServicesImpl::GetCurrentJob() != job)
        {
            // Cancelled before waiting, so a job that has not started need not run first. The wait
            // ensures the job is over before its reference is dropped, and DBL_MAX sets
            // practically no time limit.
            ThreadServicesImpl::Cancel(part);
            (void)ThreadServicesImpl::Wait(part, DBL_MAX, WAIT_WAKE_OBSERVER);
        }
        ThreadServicesImpl::RemoveJobReference(part);
    }
}

// In the order of the interface's method indexes. The assertion covers only the length of the
// table.
const void* const g_registryFunctions[] = {
    Fn(&AddActiveEntry),     Fn(&RemoveActiveEntry), Fn(&GetActiveEntries),       Fn(&GetActiveCount),
    Fn(&GetHistoryEntries),  Fn(&GetHistoryCount),   Fn(&RemoveHistoryEntry),     Fn(&ClearHistory),
    Fn(&ObservableStateChanged), Fn(&ObservableTotalProgressNotification)};
static_assert(sizeof(g_registryFunctions) / sizeof(g_registryFunctions[0]) ==
              BackgroundProgressInterface::METHOD_COUNT);
// A null slot means that this component does not override the method: here the name is taken over
// and the other two observer methods are not.
const void* const g_registryObserverFunctions[] = {Fn(&RegistryGetName), Fn(&RegistrySetName), nullptr, nullptr};
static_assert(sizeof(g_registryObserverFunctions) / sizeof(g_registryObserverFunctions[0]) ==
              ObserverObjectInterface::METHOD_COUNT);
// Ten empty slots, 0 to 9, put the two overrides at 10 and 11, and one more follows, 13 in all. A
// method inserted earlier in the interface would shift the positions, which the assertion on 10
// and 11 catches at compile time.
const void* const g_registryProgressFunctions[] = {nullptr, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr, nullptr, nullptr, nullptr,
                                                   Fn(&SetCancelJobDelegate), Fn(&CancelJob), nullptr};
static_assert(sizeof(g_registryProgressFunctions) / sizeof(g_registryProgressFunctions[0]) ==
              ProgressInterface::METHOD_COUNT);
static_assert(ProgressInterface::SetCancelJobDelegate == 10 && ProgressInterface::CancelJob == 11);
const ComponentMethods g_registryMethods[] = {
    {&BackgroundProgressInterface::_declaration, g_registryFunctions, BackgroundProgressInterface::METHOD_COUNT},
    {&ObserverObjectInterface::_declaration, g_registryObserverFunctions, ObserverObjectInterface::METHOD_COUNT},
    {&ProgressInterface::_declaration, g_registryProgressFunctions, ProgressInterface::METHOD_COUNT}};
const EntityBase* const g_registryInterfaces[] = {&BackgroundProgressInterface::_declaration,
                                                  &ObserverObjectInterface::_declaration,
                                                  &ProgressInterface::_declaration};

void SetupBackgroundProgressComponent(ComponentDefinition& component)
{
    SetComponentMethods(component, g_registryInterfaces, 3, &BindComponentMethods<g_registryMethods, 3>);
    SetComponentDataOperations<BackgroundProgressData>(component);
    // Makes the self member, first in the data, the place where the object's address is kept.
    // SetCancelJobDelegate, CancelJob and the name functions depend on it.
    component._selfPtrOffset = 0;
}

// ---- Calls through references.

template <typename INTERFACE, Int INDEX, typename FN, typename FALLBACK, typename... ARGS>
auto Call(const void* object, FALLBACK&& fallback, ARGS&&... arguments)
{
    const MethodEntry* entry = EntryOf(object, INTERFACE::_declaration, INDEX);
    if (!entry)
        return fallback();
    return CallEntry<FN>(*entry, object, std::forward<ARGS>(arguments)...);
}

Error NotAnEntry()
{
    return CreateNullptrError(Here(__LINE__));
}

} // namespace

ZELVO_INTERFACE_DECLARE(BackgroundEntryInterface, "net.zelvo.interface.backgroundentry",
                        &ObjectInterface::_declaration);
ZELVO_INTERFACE_DEFINE(g_backgroundEntryInterfaceDefinition, BackgroundEntryInterface,
                       "net.zelvo.interface.backgroundentry", 0);
ZELVO_INTERFACE_DECLARE(BackgroundProgressInterface, "net.zelvo.interface.backgroundprogress",
                        &ProgressInterface::_declaration);
ZELVO_INTERFACE_DEFINE(g_backgroundProgressInterfaceDefinition, BackgroundProgressInterface,
                       "net.zelvo.interface.backgroundprogress", 0);
ZELVO_COMPONENT_REGISTER(g_historyEntryComponent, "net.zelvo.class.backgroundhistoryentry",
                         &SetupHistoryEntryComponent);
ZELVO_COMPONENT_REGISTER(g_backgroundProgressComponent, "net.zelvo.class.backgroundprogress",
                         &SetupBackgroundProgressComponent);

namespace
{
// A null ends the list. Having the history-entry component beside the registry component is what
// lets AddActiveEntry and CancelJob use HistoryOf on such an object without a null test.
ComponentDefinition* const g_backgroundProgressClassComponents[] = {
    &g_observerObjectComponent, &g_progressComponent, &g_historyEntryComponent, &g_backgroundProgressComponent,
    nullptr};
// A history entry has no progress and no registry data: it can be read and given states, but
// RegistryOf returns null for it.
ComponentDefinition* const g_historyEntryClassComponents[] = {&g_historyEntryComponent, nullptr};
} // namespace

ZELVO_CLASS_REGISTER(g_backgroundProgressClassDefinition, "net.zelvo.class.backgroundprogress", CLASS_KIND::NORMAL,
                     g_backgroundProgressClassComponents);
ZELVO_CLASS_REGISTER(g_historyEntryClassDefinition, "net.zelvo.class.backgroundhistoryentry", CLASS_KIND::NORMAL,
                     g_historyEntryClassComponents);

// ---------------------------------------------------------------------------------------------------------
// The master
// ---------------------------------------------------------------------------------------------------------

BackgroundProgressRef BackgroundProgressImpl::GetMaster()
{
    SpinWaitRecord wait{0, SPIN_FIRST_STEP, &g_masterState};
    for (;;)
    {
        // Acquire pairs with the release store of 2, so a thread that sees 2 also sees the pointer
        // stored in g_master before it.
        Int32 state = g_masterState.load(std::memory_order_acquire);
        if (state == 2)
            return BackgroundProgressRef(ObjectRef::Share(g_master.load(std::memory_order_acquire)));
        if (state == 0 && g_masterState.compare_exchange_strong(state, 1, std::memory_order_acq_rel))
        {
            // Both observable owners are made before the master, and the master is not published
            // unless both exist.
            Bool owners = GetOrCreateObserverOwner(g_stateChangedOwner) && GetOrCreateObserverOwner(g_totalProgressOwner);
            Result<BackgroundProgressRef> made = owners ? BackgroundProgressRef::Create()
                                                        : Result<BackgroundProgressRef>(NotAnEntry());
            if (!made)
            {
                // Back to 0, so the next caller, or a thread now spinning, tries again. The error
                // itself is dropped and the caller gets an empty reference.
                g_masterState.store(0, std::memory_order_release);
                return BackgroundProgressRef();
            }
            BackgroundProgressRef master = std::move(made.GetValue());
            // One reference belongs to g_master and is released by FreeBackgroundEntries; the
            // other is the one returned to this caller.
            ObjectReferences::AddReference(master.GetPointer());
            g_master.store(master.GetPointer(), std::memory_order_release);
            g_masterState.store(2, std::memory_order_release);
            return master;
        }
        // Reached while another thread is making the master, or after losing the exchange to it.
        PrivateSpinBackoff(&wait);
    }
}

namespace
{

// The unit's free step: the observables disconnected and released, then the master and the owners.
void FreeBackgroundEntries()
{
    if (g_masterState.load(std::memory_order_acquire) == 2)
    {
        // The state leaves 2 before the pointer is taken, because GetMaster shares whatever
        // g_master holds once it reads 2.
        g_masterState.store(0, std::memory_order_release);
        PrivateReleaseObject(g_master.exchange(nullptr, std::memory_order_acq_rel));
    }
    // The slots are reset before the owners they were made with are released below.
    PrivateResetLazyObservable(g_stateChangedSlot);
    PrivateResetLazyObservable(g_totalProgressSlot);
    // The exchange leaves null behind, so a repeated call finds nothing left to release a second
    // time.
    PrivateReleaseObject(g_stateChangedOwner.exchange(nullptr, std::memory_order_acq_rel));
    PrivateReleaseObject(g_totalProgressOwner.exchange(nullptr, std::memory_order_acq_rel));
}

// There is no work at start, because the master and its owners are made by the first GetMaster.
Result<void> StartBackgroundProgress(ImplementationDefinition&)
{
    return OK;
}

void StopBackgroundProgress(ImplementationDefinition&) {}

} // namespace

ZELVO_STATIC_INTERFACE_DEFINE_BOUND(BackgroundProgress, "net.zelvo.interface.backgroundprogress",
                                    ZELVO_BACKGROUNDPROGRESS_STATIC_METHODS, BackgroundProgressImpl);

// Expands to one assignment per method in the shared list, so a static method added to that list
// also gets its slot filled here, provided BackgroundProgressImpl has a member of that name.
#define ZELVO_DETAIL_FILL_BACKGROUND_SLOT(NAME, FLAGS, TEXT, ...) table.NAME = &BackgroundProgressImpl::NAME;
void FillBackgroundProgressMethodTable(BackgroundProgress::MTable& table)
{
    ZELVO_BACKGROUNDPROGRESS_STATIC_METHODS(ZELVO_DETAIL_FILL_BACKGROUND_SLOT)
}
#undef ZELVO_DETAIL_FILL_BACKGROUND_SLOT

constinit ImplementationDefinition g_backgroundProgressImplementation{};

ZELVO_DETAIL_STATIC_INIT(
    InitEntityDefinitionFor(g_backgroundProgressImplementation, BackgroundProgress::_record,
                            ::zelvoFileRegistration.unit, __FILE__, 0);
    g_backgroundProgressImplementation._implementationName = "BackgroundProgressImpl";
    g_backgroundProgressImplementation._filler =
        &detail::FillMethodTable<BackgroundProgress, &FillBackgroundProgressMethodTable>;
    g_backgroundProgressImplementation._init = &StartBackgroundProgress;
    g_backgroundProgressImplementation._stop = &StopBackgroundProgress)

void PrivateFailNextBackgroundAppend()
{
    // Makes the next append in AddActiveEntry behave as if memory had run out. Setting it twice
    // before that still fails just one append.
    g_failNextAppend.store(true, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------------------
// References
// ---------------------------------------------------------------------------------------------------------

String BackgroundEntryRef::GetName() const
{
    // An empty reference yields an empty string. The getters that follow likewise return a default
    // value, while operations returning a Result give a null-pointer error instead.
    return Call<BackgroundEntryInterface, BackgroundEntryInterface::GetName, BackgroundEntryInterface::GetNameFn>(
        GetPointer(), [] { return String(); });
}

UniversalDateTime BackgroundEntryRef::GetStartTime() const
{
    return Call<BackgroundEntryInterface, BackgroundEntryInterface::GetStartTime,
                BackgroundEntryInterface::GetStartTimeFn>(GetPointer(), [] { return UniversalDateTime{}; });
}

TimeValue BackgroundEntryRef::GetDuration() const
{
    return Call<BackgroundEntryInterface, BackgroundEntryInterface::GetDuration,
                BackgroundEntryInterface::GetDurationFn>(GetPointer(), [] { return TimeValue{}; });
}

UInt32 BackgroundEntryRef::GetState() const
{
    return Call<BackgroundEntryInterface, BackgroundEntryInterface::GetState, BackgroundEntryInterface::GetStateFn>(
        GetPointer(), [] { return UInt32(0); });
}

Result<Bool> BackgroundEntryRef::GetStates(const BackgroundStatesCallback& callback) const
{
    return Call<BackgroundEntryInterface, BackgroundEntryInterface::GetStates, BackgroundEntryInterface::GetStatesFn>(
        GetPointer(), [] { return Result<Bool>(NotAnEntry()); }, callback);
}

Int BackgroundEntryRef::GetStateCount() const
{
    return Call<BackgroundEntryInterface, BackgroundEntryInterface::GetStateCount,
                BackgroundEntryInterface::GetStateCountFn>(GetPointer(), [] { return Int(0); });
}

Result<void> BackgroundEntryRef::AddState(UInt32 state, const String& text) const
{
    return Call<BackgroundEntryInterface, BackgroundEntryInterface::AddState, BackgroundEntryInterface::AddStateFn>(
        GetPointer(), [] { return Result<void>(NotAnEntry()); }, state, text);
}

// Makes an object that no registry lists: it is not observed, and its death archives nothing.
// GetMaster makes the master this way, whereas listed entries come from AddActiveEntry.
Result<BackgroundProgressRef> BackgroundProgressRef::Create()
{
    Result<ObjectRef> made = CreateOfClass(BACKGROUND_PROGRESS_CLASS_ID);
    if (!made)
        return made.GetError();
    return BackgroundProgressRef(std::move(made.GetValue()));
}

Result<BackgroundProgressRef> BackgroundProgressRef::AddActiveEntry(const String& name, Bool keepInHistory) const
{
    return Call<BackgroundProgressInterface, BackgroundProgressInterface::AddActiveEntry,
                BackgroundProgressInterface::AddActiveEntryFn>(
        GetPointer(), [] { return Result<BackgroundProgressRef>(NotAnEntry()); }, name, keepInHistory);
}

Result<void> BackgroundProgressRef::RemoveActiveEntry(const BackgroundProgressRef& entry) const
{
    return Call<BackgroundProgressInterface, BackgroundProgressInterface::RemoveActiveEntry,
                BackgroundProgressInterface::RemoveActiveEntryFn>(
        GetPointer(), [] { return Result<void>(NotAnEntry()); }, entry);
}

Result<Bool> BackgroundProgressRef::GetActiveEntries(const BackgroundProgressCallback& callback) const
{
    return Call<BackgroundProgressInterface, BackgroundProgressInterface::GetActiveEntries,
                BackgroundProgressInterface::GetActiveEntriesFn>(
        GetPointer(), [] { return Result<Bool>(NotAnEntry()); }, callback);
}

// An empty reference and a registry without active entries both give 0. A caller that must tell
// them apart has to test the reference.
Int BackgroundProgressRef::GetActiveCount() const
{
    return Call<BackgroundProgressInterface, BackgroundProgressInterface::GetActiveCount,
                BackgroundProgressInterface::GetActiveCountFn>(GetPointer(), [] { return Int(0); });
}

Result<Bool> BackgroundProgressRef::GetHistoryEntries(const BackgroundEntryCallback& callback) const
{
    return Call<BackgroundProgressInterface, BackgroundProgressInterface::GetHistoryEntries,
                BackgroundProgressInterface::GetHistoryEntriesFn>(
        GetPointer(), [] { return Result<Bool>(NotAnEntry()); }, callback);
}

Int BackgroundProgressRef::GetHistoryCount() const
{
    return Call<BackgroundProgressInterface, BackgroundProgressInterface::GetHistoryCount,
                BackgroundProgressInterface::GetHistoryCountFn>(GetPointer(), [] { return Int(0); });
}

Result<void> BackgroundProgressRef::RemoveHistoryEntry(const BackgroundEntryRef& entry) const
{
    return Call<BackgroundProgressInterface, BackgroundProgressInterface::RemoveHistoryEntry,
                BackgroundProgressInterface::RemoveHistoryEntryFn>(
        GetPointer(), [] { return Result<void>(NotAnEntry()); }, entry);
}

Result<void> BackgroundProgressRef::ClearHistory() const
{
    return Call<BackgroundProgressInterface, BackgroundProgressInterface::ClearHistory,
                BackgroundProgressInterface::ClearHistoryFn>(GetPointer(),
                                                             [] { return Result<void>(NotAnEntry()); });
}

ObservableRef BackgroundProgressRef::ObservableStateChanged(Bool create) const
{
    return Call<BackgroundProgressInterface, BackgroundProgressInterface::ObservableStateChanged,
                BackgroundProgressInterface::ObservableStateChangedFn>(
        GetPointer(), [] { return ObservableRef(); }, create);
}

ObservableRef BackgroundProgressRef::ObservableTotalProgressNotification(Bool create) const
{
    return Call<BackgroundProgressInterface, BackgroundProgressInterface::ObservableTotalProgressNotification,
                BackgroundProgressInterface::ObservableTotalProgressNotificationFn>(
        GetPointer(), [] { return ObservableRef(); }, create);
}

// ---------------------------------------------------------------------------------------------------------
// The tuple data type
// ---------------------------------------------------------------------------------------------------------

Result<void> BackgroundEntryTuple::Set(const BackgroundEntryRef& target, Int64 integer)
{
    // The integer is stored first and keeps its new value even when the weak reference cannot be
    // made. The tuple does not keep the entry alive.
    value = integer;
    return WeakRefServices::AddWeakReference(entry, target.GetPointer());
}

namespace
{

const BackgroundEntryTuple& TupleAt(const void* value)
{
    return *static_cast<const BackgroundEntryTuple*>(value);
}

// Mixes the higher bits of a number into its lower ones by shifts and exclusive-or. 5 stays 5,
// because each shift yields 0, while 16 becomes 17, as 16 >> 4 is 1.
UInt64 FoldMember(UInt64 h)
{
    h ^= h >> 32;
    h ^= (h >> 12) ^ (h >> 20);
    h ^= (h >> 7) ^ (h >> 4);
    return h;
}

// Compares which object is meant, not the contents of the entries. Once an entry has died its
// target reads null, and tuples of dead entries are then told apart by their integers alone.
Bool TupleIsEqual(const DataTypeImpl*, const void* a, const void* b, EQUALITY)
{
    return TupleAt(a).entry.PrivateGetTarget() == TupleAt(b).entry.PrivateGetTarget() &&
           TupleAt(a).value == TupleAt(b).value;
}

UInt TupleHashCode(const DataTypeImpl*, const void* value)
{
    const UInt64 entry = UInt64(reinterpret_cast<UIntPtr>(TupleAt(value).entry.PrivateGetTarget()));
    // Built from the same two members that TupleIsEqual compares, so equal tuples hash alike. One
    // part is multiplied so that exchanging the two numbers normally changes the result. With no
    // entry and the value 5 it gives 5 + 0 + 1 = 6.
    return UInt(FoldMember(UInt64(TupleAt(value).value)) + FoldMember(entry) * 0xbf58476d1ce4e5b9ULL + 1);
}

COMPARERESULT TupleCompare(const DataTypeImpl*, const void* a, const void* b)
{
    ZELVO_STOP("LessThan not defined.");
    // Tuples of different entries have no order. Within one entry the integers decide, compared
    // directly and not by subtraction, which could overflow for values far apart.
    if (TupleAt(a).entry.PrivateGetTarget() != TupleAt(b).entry.PrivateGetTarget())
        return COMPARERESULT::INCOMPARABLE;
    const Int64 x = TupleAt(a).value;
    const Int64 y = TupleAt(b).value;
    return x < y ? COMPARERESULT::LESS : (y < x ? COMPARERESULT::GREATER : COMPARERESULT::EQUAL);
}

String TupleToString(const DataTypeImpl*, const void* value, const FormatStatement*)
{
    String text = IdAtAddressToString(BackgroundEntryInterface::_declaration._id, TupleAt(value).entry.PrivateGetTarget());
    (void)text.AppendUtf8("/");
    (void)text.Append(ToString(Int64(TupleAt(value).value)));
    return text;
}

Result<void> TupleCopyFrom(const DataTypeImpl*, void* destination, Int destinationStride, const void* source,
                           Int sourceStride, Int count)
{
    for (Int i = 0; i < count; ++i)
    {
        // Strides are steps between elements, so tuples embedded in larger records can be copied
        // too. With a stride of 32, element 2 is found at offset 64.
        auto* to = reinterpret_cast<BackgroundEntryTuple*>(static_cast<Char*>(destination) + i * destinationStride);
        const auto* from =
            reinterpret_cast<const BackgroundEntryTuple*>(static_cast<const Char*>(source) + i * sourceStride);
        // An element copied onto itself is left alone, so its weak reference is not rebuilt from
        // itself.
        if (to == from)
            continue;
        Result<void> copied = to->entry.CopyFrom(from->entry);
        // Stops at the first failure. The elements before it are already copied, and this one
        // still has its old integer.
        if (!copied)
            return copied;
        to->value = from->value;
    }
    return OK;
}

constexpr DataTypeImpl MakeTupleType()
{
    // Starts from the standard record for a native type and replaces five operations, because a
    // tuple holds a weak reference that must be copied through its own CopyFrom and is compared by
    // target.
    DataTypeImpl record = MakeNativeDataType<BackgroundEntryTuple>(BACKGROUND_ENTRY_TUPLE_TYPE_ID);
    record._copyFrom = &TupleCopyFrom;
    record._isEqual = &TupleIsEqual;
    record._compare = &TupleCompare;
    record._getHashCode = &TupleHashCode;
    record._toString = &TupleToString;
    return record;
}

// Built at compile time, so GetBackgroundEntryTupleType can hand out a valid reference even before
// the type has been entered into the registry.
constinit DataTypeImpl g_tupleType = MakeTupleType();

// The unit's initialization: the tuple type entered into the data-types registry.
Result<void> InitBackgroundEntries()
{
    return PrivateRegisterDataTypeOnce(g_tupleType, false);
}

} // namespace

const DataTypeImpl& GetBackgroundEntryTupleType()
{
    return g_tupleType;
}

// The registry the data type is entered into.
ZELVO_DECLARATION_REGISTER(g_backgroundTupleRegistry, REGISTRY, "net.zelvo.registry.datatypes");

} // namespace zelvo

// Ties the unit's two ends together: InitBackgroundEntries enters the tuple type, and
// FreeBackgroundEntries gives up the master, observables and owners. The two registries named are
// the ones this unit uses, for its classes and for its data type.
ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, &zelvo::InitBackgroundEntries, &zelvo::FreeBackgroundEntries,
                      {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"},
                      {zelvo::g_backgroundTupleRegistry, "zelvo/registrybase.h"})
