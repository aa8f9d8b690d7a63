// LoggerImpl: the logger records, their entries, the write routing with the debug line, the announcement of new
// loggers, and the registration of net.zelvo.interface.logger.
#include "zelvo/logger.h"

#include <cstring>
#include <new>

#include "zelvo/atomicref.h"
#include "zelvo/configinit.h"
#include "zelvo/corehooks.h"
#include "zelvo/corejob.h"
#include "zelvo/corethread.h"
#include "zelvo/datatype.h"
#include "zelvo/datetime.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/errortypes.h"
#include "zelvo/job.h"
#include "zelvo/module.h"
#include "zelvo/registrybase.h"
#include "zelvo/stringconversion.h"
#include "zelvo/system.h"

namespace zelvo
{

// Routes each text written to a logger to the logger types attached to it, and announces loggers
// that are added to the registry. A logger keeps its types in a copy-on-write array: a change
// builds a new array and swaps it in under the logger's lock, while a write takes a counted
// snapshot and walks it unlocked. LoggerTypeRef finds the methods of a type through its object's
// method table and calls them. New loggers go into the registry first and are then announced
// through one shared observable, by a job if the caller is not on the main thread. The Default and
// Process loggers are built here as registry entries, which needs the logger type classes to be
// registered before.
ZELVO_CONFIG_BOOL(g_debugLogger, false, Int32(CONFIGURATION_CATEGORY::DEV), "loggers record diagnostic information");
ZELVO_CONFIG_BOOL(g_debugFileLogger, false, Int32(CONFIGURATION_CATEGORY::DEV),
                  "file loggers record diagnostic information");

ZELVO_STATIC_INTERFACE_DEFINE_BOUND(LoggerInterface, "net.zelvo.interface.logger", ZELVO_LOGGER_METHODS, LoggerImpl);

namespace
{

// Peeks at the thread's record, so that writing a debug line does not create one. A thread without
// a record gives -1.
Int CoreWorkerThreadIndex()
{
    const CoreThread* record = PeekCurrentCoreThread();
    return record ? Int(record->workerIndex) : -1;
}

constexpr Id NEW_LOGGER_OBSERVABLE_NAME = Id::FromLiteral("ObservableLoggerNewD");

// The new-logger observable (made on first demand; its owner is an observer object of its own).
constinit LockedRefSlot g_newLoggerObservable{0};

// Destructor callback for PrivateFreeWithDestructor, which takes an untyped block.
void DestroyLogger(void* block)
{
    static_cast<LoggerImpl*>(block)->~LoggerImpl();
}

// The entries now, with a reference of the caller's.
CowArrayRef<LoggerEntry> SnapshotEntries(const LoggerImpl* logger)
{
    // Locking changes the logger, hence the const_cast. The reference has to be taken under the
    // lock: otherwise ChangeEntries could swap the array out and drop its last reference between
    // reading the pointer and counting it.
    auto& self = const_cast<LoggerImpl&>(*logger);
    self.lock.Lock();
    CowArrayRef<LoggerEntry> entries = self.entries;
    self.lock.Unlock();
    return entries;
}

// Replaces the entries by change(copy) when change succeeds; writers already walking the old array keep it.
template <typename CHANGE> Result<void> ChangeEntries(LoggerImpl* logger, CHANGE change)
{
    // Changes of one logger are rare; the lock is held across the copy so that two changes do not lose one.
    logger->lock.Lock();
    // A logger that never had a type has no array at all; the copy then stays empty and change
    // starts from an empty list.
    BaseArray<LoggerEntry> copy;
    Result<void> done = OK;
    if (const BaseArray<LoggerEntry>* current = logger->entries.Get())
    {
        if (!copy.Insert(0, current->GetBlock()))
            done = CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    }
    if (done)
        done = change(copy);
    if (done)
    {
        Result<CowArrayRef<LoggerEntry>> made = CowArrayRef<LoggerEntry>::Create(std::move(copy));
        // After the swap, made holds the old array. It is released when made goes out of scope,
        // which is after the unlock below, so a type whose last reference goes with it is not
        // destroyed under the logger's lock.
        if (made)
            std::swap(logger->entries, made.GetValue());
        else
            done = made.GetError();
        logger->lock.Unlock();
        return done;
    }
    // Reached when the copy or the change failed; the logger's entries are still the old ones.
    logger->lock.Unlock();
    return done;
}

// An entry without a function counts as a missing method, so callers need only one null check
// before the call.
const MethodEntry* LoggerTypeEntry(const void* object, Int index)
{
    const MethodEntry* entry = GetObjectMethodEntry(object, LoggerTypeInterface::_declaration, index);
    return entry && entry->function ? entry : nullptr;
}

// The line is passed in so that the error names the caller's line, not this helper's.
Error NotALoggerType(Int line)
{
    return IllegalArgumentErrorWithMessage(SourceLocation{__FILE__, line, nullptr},
                                           "Object doesn't implement net.zelvo.interface.loggertype.");
}

// Observers get the address of the LoggerRef, not of the logger. The direct path and the job both
// come through here, so the payload is the same for both.
Result<void> NotifyNewLogger(const ObservableRef& observable, const LoggerRef& logger)
{
    return observable.Notify(&logger);
}

// The job of a new-logger notification from another thread: it holds the observable and the logger until its
// last reference goes, whether it ran or ended unrun (a cancelled main queue).
struct NewLoggerNotificationJob
{
    JobBlockHead head{};
    ObservableRef observable;
    LoggerRef logger;

    // Ends the members, which drops the references to the observable and the logger, but does not
    // free the memory: the block is handed back to the caller.
    static void* Destruct(void* block)
    {
        static_cast<NewLoggerNotificationJob*>(block)->~NewLoggerNotificationJob();
        return block;
    }
    static ErrorObject* Invoke(void* block, void*)
    {
        // The caller of AddNewLogger is long gone when this runs, so a failed notification is
        // dropped and the job itself reports no error.
        auto* job = static_cast<NewLoggerNotificationJob*>(block);
        (void)NotifyNewLogger(job->observable, job->logger);
        return nullptr;
    }
    static const void* GetInfo(const void*, Int kind, Int)
    {
        return kind == 0 ? "NewLoggerNotification" : nullptr;
    }
    static constexpr JobInterface INTERFACE{&Destruct, &Invoke, &GetInfo, nullptr};
};

// Registered at the end of the file as this unit's free function; it gives up the observable that
// ObservableLoggerNew put into the slot.
void FreeLoggerUnit()
{
    PrivateResetLazyObservable(g_newLoggerObservable);
}

} // namespace

// The index function is called through a replaceable pointer. MakeLoggerDebugLine loads it
// atomically and accepts null.
constinit LoggerHooks g_loggerHooks{{&CoreWorkerThreadIndex}};

// ---------------------------------------------------------------------------------------------------------
// Logger types seen from the logger
// ---------------------------------------------------------------------------------------------------------

Bool LoggerTypeRef::IsLoggerType(const void* object)
{
    // Write alone decides: an object without Flush still passes and reports the missing method
    // when Flush is called. Null is allowed and gives false.
    return object && LoggerTypeEntry(object, LoggerTypeInterface::Write) != nullptr;
}

Result<void> LoggerTypeRef::Write(const String& text, const SourceLocation& location, WRITEMETA meta) const
{
    void* object = _object.GetPointer();
    if (!object)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    const MethodEntry* entry = LoggerTypeEntry(object, LoggerTypeInterface::Write);
    if (!entry)
        return NotALoggerType(__LINE__);
    // The adjustment moves the object pointer to the part of the object the method works on;
    // passing the bare object would hand the method the wrong data.
    return MethodFunction<LoggerTypeInterface::WriteFn>(*entry)(static_cast<Char*>(object) + entry->adjustment, text,
                                                                location, meta);
}

Result<void> LoggerTypeRef::Flush() const
{
    void* object = _object.GetPointer();
    if (!object)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    const MethodEntry* entry = LoggerTypeEntry(object, LoggerTypeInterface::Flush);
    if (!entry)
        return NotALoggerType(__LINE__);
    return MethodFunction<LoggerTypeInterface::FlushFn>(*entry)(static_cast<Char*>(object) + entry->adjustment);
}

// Unlike Write and Flush this reports no error: an empty handle or an object without the method
// gives an empty observable, which LoggerImpl::Write treats as nobody listening.
ObservableRef LoggerTypeRef::ObservableLoggerNotify(Bool create) const
{
    void* object = _object.GetPointer();
    const MethodEntry* entry = object ? LoggerTypeEntry(object, LoggerTypeInterface::ObservableLoggerNotify) : nullptr;
    if (!entry)
        return ObservableRef();
    return MethodFunction<LoggerTypeInterface::ObservableLoggerNotifyFn>(*entry)(
        static_cast<Char*>(object) + entry->adjustment, create);
}

// ---------------------------------------------------------------------------------------------------------
// The debug line
// ---------------------------------------------------------------------------------------------------------

String MakeLoggerDebugLine(const String& text, const SourceLocation& location)
{
    // A part that cannot be made for want of memory stays empty; the line goes on.
    String body = text;
    (void)body.Replace(U'\n', StringFromCString("<LF>\n"));
    (void)body.Replace(U'\r', StringFromCString("<CR>"));
    // Write passes the text with its newline already added, so "Hi" arrives as "Hi\n", becomes Hi,
    // the LF marker and a newline, and gets no second newline here. Only a text written with
    // NONEWLINE needs one. An empty body stays empty.
    if (!body.IsEmpty() && body.GetChar(body.GetLength() - 1) != U'\n')
        (void)body.Append(U'\n');
    String line;
    Url file;
    // Without a file, or with a path the Url refuses, the line simply starts with ":L".
    if (location.file && location.file[0] && file.SetSystemPath(StringFromCString(location.file)))
        (void)line.Append(file.GetName());
    (void)line.AppendUtf8(":L");
    (void)line.Append(String::IntToString(location.GetLine()));
    (void)line.AppendUtf8(":T");
    // Loaded once, so that the null test and the call use the same pointer. No hook and no worker
    // record both show as ":T-1".
    auto index = g_loggerHooks.workerThreadIndex.load(std::memory_order_acquire);
    (void)line.Append(String::IntToString(index ? index() : -1));
    (void)line.AppendUtf8(":(");
    (void)line.Append(LocalDateTime::ToString(LocalDateTime::GetNow()));
    (void)line.AppendUtf8("):   ");
    (void)line.Append(body);
    return line;
}

// ---------------------------------------------------------------------------------------------------------
// LoggerImpl
// ---------------------------------------------------------------------------------------------------------

LoggerImpl* LoggerImpl::Alloc(const SourceLocation& location)
{
    void* block = System::Alloc(Int(sizeof(LoggerImpl)), location);
    if (!block)
        return nullptr;
    // The count stays at 0 here; LoggerRef::Create sets the first reference when it takes the
    // record over.
    SetReferenceCountWord(block, 0);
    auto* logger = new (block) LoggerImpl();
    logger->name = StringFromCString("<Unnamed Logger>");
    // The literal is not empty, so an empty name means that the string could not be allocated. The
    // record is complete by now and has to go through its destructor.
    if (logger->name.IsEmpty())
    {
        System::PrivateFreeWithDestructor(block, &DestroyLogger);
        return nullptr;
    }
    return logger;
}

void LoggerImpl::Free(LoggerImpl* logger)
{
    if (!logger)
        return;
    // The entries go last to first.
    logger->lock.Lock();
    // Taking the array out under the lock makes this function the owner of the logger's reference
    // to it.
    CowArrayObject<LoggerEntry>* entries = logger->entries.Disconnect();
    logger->lock.Unlock();
    // False means that somebody else, such as a snapshot of a running Write, still holds the
    // array; the last holder then ends it. Only the last reference may take the entries apart.
    if (entries && ReleaseReference(entries))
    {
        // Resetting each handle by hand fixes the order; the array's destructor below then finds
        // empty handles.
        for (Int i = entries->array.GetCount() - 1; i >= 0; --i)
            entries->array[i].type.Reset();
        entries->~CowArrayObject<LoggerEntry>();
        System::Free(entries);
    }
    System::PrivateFreeWithDestructor(logger, &DestroyLogger);
}

// Creates, checks and initializes the object before it enters the logger, so that a concurrent
// Write never meets a half-made type. If any step fails, the local handle releases the object and
// the logger keeps its entries. A null cls, which FindLoggerTypeClass returns for an unknown id,
// is reported as a null pointer error.
Result<void> LoggerImpl::AddLoggerType(LoggerImpl* logger, TARGETAUDIENCE audience, ClassImpl* cls,
                                       const LoggerTypeInitFunction& init)
{
    if (!logger || !cls)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    Result<ObjectRef> made = ClassImpl::Create(cls);
    if (!made)
        return made.GetError();
    if (!LoggerTypeRef::IsLoggerType(made.GetValue().GetPointer()))
        return NotALoggerType(__LINE__);
    LoggerTypeRef type(std::move(made.GetValue()));
    // init runs without the logger's lock, so it may itself call the logger.
    if (init)
    {
        Result<void> initialized = init(type);
        if (!initialized)
            return initialized;
    }
    return ChangeEntries(logger,
                         [&](BaseArray<LoggerEntry>& entries) -> Result<void>
                         {
                             if (!entries.Append(LoggerEntry{type, audience}))
                                 return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
                             return OK;
                         });
}

// Takes the type out of the logger, then resets the object and empties the caller's handle. The
// second half runs even if the logger is null or does not hold the type.
Result<void> LoggerImpl::RemoveLoggerType(LoggerImpl* logger, LoggerTypeRef& type)
{
    if (logger)
    {
        (void)ChangeEntries(logger,
                            [&](BaseArray<LoggerEntry>& entries) -> Result<void>
                            {
                                for (Int i = 0; i < entries.GetCount(); ++i)
                                {
                                    if (entries[i].type == type)
                                    {
                                        (void)entries.Erase(i, 1);
                                        // One call removes one entry: a type that was added twice
                                        // stays in the logger once.
                                        break;
                                    }
                                }
                                return OK;
                            });
    }
    if (type)
    {
        void* object = type.GetPointer();
        // Resets the object through its data dictionary interface, if it has one. Releasing the
        // handle alone may not end the object, since a running Write or another holder can still
        // have a reference.
        const MethodEntry* entry = GetObjectMethodEntry(object, DataDictionaryObjectInterface::_declaration,
                                                        DataDictionaryObjectInterface::Reset);
        if (entry && entry->function)
            MethodFunction<DataDictionaryObjectInterface::ResetFn> (*entry)(static_cast<Char*>(object) +
                                                                            entry->adjustment);
        type.Reset();
    }
    return OK;
}

// Compares the exact class, so a type whose class was merely built from cls stays.
Result<void> LoggerImpl::RemoveLoggerTypes(LoggerImpl* logger, const ClassImpl* cls)
{
    if (!logger)
        return OK;
    (void)ChangeEntries(logger,
                        [&](BaseArray<LoggerEntry>& entries) -> Result<void>
                        {
                            // Backwards, because Erase moves the later entries down. With X, X, Y
                            // and class X, a forward loop would erase index 0, go on to index 1
                            // and miss the second X, now at index 0.
                            for (Int i = entries.GetCount() - 1; i >= 0; --i)
                            {
                                const void* object = entries[i].type.GetPointer();
                                if (object && GetObjectClassInfo(object)->_class == cls)
                                    (void)entries.Erase(i, 1);
                            }
                            return OK;
                        });
    return OK;
}

// Gives the text to each type whose audience matches and goes on after a failure, so that one
// broken output does not silence the others. The failures come back together as one aggregated
// error. A text that matches no entry's audience is no error and returns OK.
Result<void> LoggerImpl::Write(LoggerImpl* logger, TARGETAUDIENCE audience, const String& text,
                               const SourceLocation& location, WRITEMETA meta)
{
    if (!logger)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    // The types are called from this snapshot and without the logger's lock, so a type may write
    // to or change the same logger. A type removed meanwhile can still get this text.
    CowArrayRef<LoggerEntry> entries = SnapshotEntries(logger);
    // Tested before the enabled flag: a disabled logger without types reports the missing outputs.
    if (entries.GetCount() == 0)
        return CreateErrorWithMessage(ZELVO_SOURCE_LOCATION, "no logger outputs available added");
    if (!logger->enabled)
        return CreateErrorWithMessage(ZELVO_SOURCE_LOCATION, "logger is disabled");
    String copy = text;
    if (!HasAny(meta, WRITEMETA::NONEWLINE))
        (void)copy.Append(U'\n');
    String debugLine;
    Error failures;
    for (const LoggerEntry& entry : entries.GetBlock())
    {
        // Audiences are bit sets; one shared bit is enough.
        if (!HasAny(entry.audience, audience))
            continue;
        const Bool debug = g_debugLogger || GetLoggerTypeSetting(entry.type, LOGGERTYPEFLAGS_DEBUG, false);
        // The debug line is built for the first entry that wants it and reused for the later ones,
        // so all debug outputs show the same time. An empty string stands for "not built yet".
        if (debug && debugLine.IsEmpty())
        {
            meta = meta & ~WRITEMETA::NONEWLINE;
            debugLine = MakeLoggerDebugLine(copy, location);
        }
        const String& line = debug ? debugLine : copy;
        // Asked with create false, so that writing does not make observables nobody has asked for.
        if (ObservableRef observable = entry.type.ObservableLoggerNotify(false))
        {
            // The notification points to a string local to this call; an observer that needs the
            // text later has to copy it.
            LoggerNotification notification{&line, meta, audience};
            (void)observable.Notify(&notification);
        }
        Result<void> written = entry.type.Write(line, location, meta);
        if (!written)
        {
            // The aggregate is made at the first failure, so a write that succeeds allocates
            // nothing for errors.
            if (!failures)
                failures = AggregatedError::Create(ZELVO_SOURCE_LOCATION);
            (void)AggregatedError::AddError(failures, written.GetError());
        }
    }
    if (failures)
        return failures;
    return OK;
}

// The copy is made under the lock because SetName may swap the string at the same time.
String LoggerImpl::GetName(const LoggerImpl* logger)
{
    if (!logger)
        return String();
    auto& self = const_cast<LoggerImpl&>(*logger);
    self.lock.Lock();
    String name = self.name;
    self.lock.Unlock();
    return name;
}

void LoggerImpl::SetName(LoggerImpl* logger, const String& name)
{
    if (!logger)
        return;
    // Copied before the lock and swapped under it: kept then holds the old name, which is released
    // after the unlock.
    String kept = name;
    logger->lock.Lock();
    std::swap(logger->name, kept);
    logger->lock.Unlock();
}

void LoggerImpl::Enable(LoggerImpl* logger, Bool enable)
{
    if (logger)
        std::atomic_ref<Bool>(logger->enabled).store(enable, std::memory_order_release);
}

Bool LoggerImpl::IsEnabled(const LoggerImpl* logger)
{
    // atomic_ref needs a non-const object, hence the const_cast; the flag is only read. A null
    // logger counts as disabled.
    return logger && std::atomic_ref<Bool>(const_cast<Bool&>(logger->enabled)).load(std::memory_order_acquire);
}

// The returned array holds its own references and does not follow later changes of the logger. If
// memory runs out, the list ends at the last entry that fitted.
BaseArray<LoggerEntry> LoggerImpl::GetLoggerTypes(const LoggerImpl* logger)
{
    BaseArray<LoggerEntry> copy;
    if (!logger)
        return copy;
    CowArrayRef<LoggerEntry> entries = SnapshotEntries(logger);
    for (const LoggerEntry& entry : entries.GetBlock())
    {
        if (!copy.Append(entry))
            break;
    }
    return copy;
}

ObservableRef LoggerImpl::ObservableLoggerNew(Bool create)
{
    // Looks without creating first, so that an existing observable costs no observer object.
    ObservableRef observable = GetLazyObservable(g_newLoggerObservable, ObjectRef(), NEW_LOGGER_OBSERVABLE_NAME, false);
    if (observable || !create)
        return observable;
    // The owner is made only when the observable is.
    Result<ObjectRef> owner = CreateObserverObject();
    if (!owner)
        return ObservableRef();
    return GetLazyObservable(g_newLoggerObservable, owner.GetValue(), NEW_LOGGER_OBSERVABLE_NAME, true);
}

// Registers the logger before announcing it, so an observer can already find it by its id. A
// failed insertion is returned and nothing is announced.
Result<void> LoggerImpl::AddNewLogger(const Id& id, const LoggerRef& logger, ModuleInfo* owner)
{
    LoggerRef value = logger;
    Result<void> inserted = RegistryImpl::InsertEntry(RegistryImpl::Find(LOGGER_REGISTRY_ID), id,
                                                      ForwardingDataPtr::Copy(GetLoggerRefDataType(), value), owner);
    if (!inserted)
        return inserted;
    ObservableRef observable = ObservableLoggerNew(false);
    // No observable means that nobody has asked for one yet, so there is nobody to tell.
    if (!observable)
        return OK;
    CoreThread* caller = PeekCurrentCoreThread();
    CoreThread* main = GetMainCoreThread();
    // Notifies directly on the main thread, but also where no main thread or no record of the
    // caller exists, since a job could not be queued then.
    if (!main || !caller || caller->kind == CORETHREAD_MAIN)
        return NotifyNewLogger(observable, logger);
    // New-logger notifications run on the main thread: the job holds the logger until it ran there.
    SourceLocation location = ZELVO_SOURCE_LOCATION;
    void* block = HookAlloc(Int(sizeof(NewLoggerNotificationJob)), true, &location);
    // Without memory for the job the notification is made on the calling thread instead of being
    // dropped.
    if (!block)
        return NotifyNewLogger(observable, logger);
    auto* job = new (block) NewLoggerNotificationJob();
    job->head.part.jumpTable = &NewLoggerNotificationJob::INTERFACE;
    // All fields are set before the job is queued, since the main thread may run it at once.
    // observable is empty after the move.
    job->observable = std::move(observable);
    job->logger = logger;
    AddReference(job);
    // The queue holds a reference of its own while the job waits; the maker's goes now.
    EnqueueJobOnCoreQueue(&job->head.part, main->queue, caller);
    JobRef::Adopt(job).Reset();
    return OK;
}

Result<LoggerRef> LoggerRef::Create(const SourceLocation& location)
{
    LoggerImpl* logger = LoggerInterface::Alloc(location);
    if (!logger)
        return CreateOutOfMemoryError(location);
    // Alloc hands the record out without a reference; the handle holds the first.
    SetReferenceCountWord(logger, REFERENCE_ONE);
    return Adopt(logger);
}

// Fills the table from the same method list that declares the interface. A method added to the
// list needs a LoggerImpl member of the same name, or this does not compile.
#define ZELVO_DETAIL_FILL_LOGGER_SLOT(NAME, FLAGS, TEXT, ...) table.NAME = &LoggerImpl::NAME;
void FillLoggerMethodTable(LoggerInterface::MTable& table)
{
    ZELVO_LOGGER_METHODS(ZELVO_DETAIL_FILL_LOGGER_SLOT)
}
#undef ZELVO_DETAIL_FILL_LOGGER_SLOT

// ---------------------------------------------------------------------------------------------------------
// The data type of the logger references, "zelvo::LoggerRef"
// ---------------------------------------------------------------------------------------------------------

namespace
{
// A value type (the registry holds logger references as Data): copies add a reference, destruction drops it.
constinit DataTypeImpl g_loggerRefType = MakeNativeDataType<LoggerRef>(Id::FromLiteral("zelvo::LoggerRef"));
} // namespace

const DataTypeImpl& GetLoggerRefDataType()
{
    return g_loggerRefType;
}

// Returns a reference of the caller's own, or an empty handle if the id is not registered.
LoggerRef FindLogger(const Id& id)
{
    auto* held = static_cast<const LoggerRef*>(
        RegistryImpl::FindEntryValue(RegistryImpl::Find(LOGGER_REGISTRY_ID), id, &g_loggerRefType));
    return held ? *held : LoggerRef();
}

ZELVO_IMPLEMENTATION_REGISTER(g_loggerImplementation, LoggerInterface, FillLoggerMethodTable, 0);
ZELVO_DETAIL_STATIC_INIT(g_loggerImplementation._implementationName = "LoggerImpl")

// ---------------------------------------------------------------------------------------------------------
// The loggers "Default" and "Process"
// ---------------------------------------------------------------------------------------------------------

extern constinit RegistryEntryDefinition g_processLoggerTypeEntry;
extern constinit RegistryEntryDefinition g_consoleLoggerTypeEntry;

namespace
{

// A logger of the name with ALL entries of the type classes given, as the entry's value. A failure releases the
// half-made logger.
Result<void> MakeLoggerEntry(EntityDefinition& definition, const Char* name, std::initializer_list<Id> types)
{
    Result<LoggerRef> made = LoggerRef::Create();
    if (!made)
        return made.GetError();
    LoggerRef logger = std::move(made.GetValue());
    logger.SetName(StringFromCString(name));
    // If a class is not registered, FindLoggerTypeClass gives null, AddLoggerType turns that into
    // an error and the whole entry fails.
    for (const Id& type : types)
    {
        Result<void> added = logger.AddLoggerType(TARGETAUDIENCE::ALL, FindLoggerTypeClass(type));
        if (!added)
            return added;
    }
    return RegistryEntryDefinition::From(definition)->_valueSlot.SetValue(g_loggerRefType, std::move(logger));
}

// A text written to this logger for any audience goes to the application console type and then to
// the process type, in the order of this list.
Result<void> MakeDefaultLogger(EntityDefinition& definition)
{
    return MakeLoggerEntry(definition, "Default", {LOGGER_TYPE_APPLICATIONCONSOLE_ID, LOGGER_TYPE_PROCESS_ID});
}

Result<void> MakeProcessLogger(EntityDefinition& definition)
{
    return MakeLoggerEntry(definition, "Process", {LOGGER_TYPE_PROCESS_ID});
}

} // namespace

ZELVO_REGISTRY_ENTRY_REGISTER(g_defaultLoggerEntry, "net.zelvo.core.registry.loggers", "net.zelvo.core.logger.default",
                              &MakeDefaultLogger);
ZELVO_REGISTRY_ENTRY_REGISTER(g_processLoggerEntry, "net.zelvo.core.registry.loggers", "net.zelvo.core.logger.process",
                              &MakeProcessLogger);

} // namespace zelvo

// The two logger type entries are named as dependencies because MakeDefaultLogger and
// MakeProcessLogger look their classes up in the registry.
ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, &zelvo::FreeLoggerUnit,
                      {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"},
                      {zelvo::g_processLoggerTypeEntry, "zelvo/logger.h"},
                      {zelvo::g_consoleLoggerTypeEntry, "zelvo/logger.h"}, {".configuration"})
