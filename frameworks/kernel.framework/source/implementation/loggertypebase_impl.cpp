// The base class of logger types (net.zelvo.class.loggertypebase): its component with the notify slot, the
// logger type settings, and the building of logger type classes on it.
#include <cfloat>
#include <utility>

#include "implementation/loggertypebase_p.h"
#include "sys_posix/zelvo/posix_path.h"
#include "zelvo/atomicref.h"
#include "zelvo/corejob.h"
#include "zelvo/corethread.h"
#include "zelvo/job.h"
#include "zelvo/output.h"
#include "zelvo/threadservices.h"

#include "zelvo/errorhelpers.h"
#include "zelvo/logger.h"
#include "zelvo/module.h"
#include "zelvo/registrybase.h"
#include "zelvo/weakrefservices.h"

namespace zelvo
{

// Provides what logger types share: a base class with do-nothing methods and a notify observable,
// settings kept in the object's data dictionary, and a buffer that collects text for file output.
// MakeLoggerTypeClass builds a concrete class from the base class and one further component.
// LoggerTypeBuffer collects text in Write until a threshold is reached, then runs the flush
// callback directly or as a job on its queue. _lock guards the pending text, _flushLock the
// stream, the flush callback and the last job. ReadSettings prepares a queue that the caller then
// installs with Replace.
extern constinit ComponentDefinition g_observerObjectComponent;

ZELVO_ATTRIBUTE_ID_REGISTER(g_loggerTypeFlagMaxLineBuffer, "net.zelvo.core.loggertypeflags.maxlinebuffer");
ZELVO_ATTRIBUTE_ID_REGISTER(g_loggerTypeFlagAlwaysFlush, "net.zelvo.core.loggertypeflags.alwaysflush");
ZELVO_ATTRIBUTE_ID_REGISTER(g_loggerTypeFlagReuseStream, "net.zelvo.core.loggertypeflags.reusestream");
ZELVO_ATTRIBUTE_ID_REGISTER(g_loggerTypeFlagEnqueueWrite, "net.zelvo.core.loggertypeflags.enqueuewrite");
ZELVO_ATTRIBUTE_ID_REGISTER(g_loggerTypeFlagMaxFileBuffer, "net.zelvo.core.loggertypeflags.maxfilebuffer");
ZELVO_ATTRIBUTE_ID_REGISTER(g_loggerTypeFlagDebug, "net.zelvo.core.loggertypeflags.debug");

namespace
{

constexpr Id LOGGER_NOTIFY_OBSERVABLE_NAME = Id::FromLiteral("ObservableLoggerNotify");

// The base component's data: the owning object and the notify slot (bit 0 a spin lock).
struct LoggerTypeBaseData
{
    void* self = nullptr;
    LockedRefSlot notify{0};

    LoggerTypeBaseData() = default;
    // The slot holds a counted reference together with a lock bit, so a plain member copy would
    // share the reference without counting it. BaseCopyFrom does the copying instead.
    LoggerTypeBaseData(const LoggerTypeBaseData&) = delete;
    LoggerTypeBaseData& operator=(const LoggerTypeBaseData&) = delete;
    ~LoggerTypeBaseData() { PrivateResetLazyObservable(notify); }
};

LoggerTypeBaseData& BaseOf(void* self)
{
    return *static_cast<LoggerTypeBaseData*>(self);
}

// Accepts the text and drops it, so that a type without a Write of its own causes no error in the
// logger.
Result<void> BaseWrite(void*, const String&, const SourceLocation&, WRITEMETA)
{
    return OK;
}

Result<void> BaseFlush(void*)
{
    return OK;
}

ObservableRef BaseObservableLoggerNotify(void* self, Bool create)
{
    // No owner: the observable lives in the type, and an owner reference back to the type would keep both alive.
    return GetLazyObservable(BaseOf(self).notify, ObjectRef(), LOGGER_NOTIFY_OBSERVABLE_NAME, create);
}

// A copy shares the source's notify observable.
Result<void> BaseCopyFrom(void* destination, const void* source, const ComponentDefinition&)
{
    // Copying the slot onto itself would need the same lock as source and destination.
    if (destination == source)
        return OK;
    LockedRefSlot& from = const_cast<LoggerTypeBaseData*>(static_cast<const LoggerTypeBaseData*>(source))->notify;
    PrivateAtomicRefCopy(BaseOf(destination).notify, from, ReleaseObservableBlock);
    return OK;
}

// The table is untyped, so the compiler does not check signatures. LoggerTypeRef casts the
// pointers back through WriteFn, FlushFn and ObservableLoggerNotifyFn; a changed signature has to
// change on both sides.
template <typename F> const void* Fn(F function)
{
    return reinterpret_cast<const void*>(function);
}

const void* const g_loggerTypeBaseFunctions[] = {Fn(&BaseWrite), Fn(&BaseFlush), Fn(&BaseObservableLoggerNotify)};
const ComponentMethods g_loggerTypeBaseMethods[] = {
    {&LoggerTypeInterface::_declaration, g_loggerTypeBaseFunctions,
     Int(sizeof(g_loggerTypeBaseFunctions) / sizeof(g_loggerTypeBaseFunctions[0]))}};
const EntityBase* const g_loggerTypeBaseInterfaces[] = {&LoggerTypeInterface::_declaration};

void SetupLoggerTypeBase(ComponentDefinition& component)
{
    SetComponentMethods(component, g_loggerTypeBaseInterfaces, 1, &BindComponentMethods<g_loggerTypeBaseMethods, 1>);
    SetComponentDataOperations<LoggerTypeBaseData>(component);
    component._copyFrom = &BaseCopyFrom;
    // Offset 0 is the self member of LoggerTypeBaseData, which therefore has to stay its first
    // member.
    component._selfPtrOffset = 0;
}

// Falls back to the default if the handle is empty, the object has no dictionary or the setting is
// absent, so callers never have to handle an error.
template <typename T> T ReadSetting(const LoggerTypeRef& type, TypedAttribute<T> setting, T defaultValue)
{
    // Read on every write of a logger: the dictionary is asked for directly, the caller's reference keeps the
    // object alive.
    const void* object = type.GetPointer();
    const MethodEntry* entry = object ? GetObjectMethodEntry(object, DataDictionaryObjectInterface::_declaration,
                                                             DataDictionaryObjectInterface::GetDictionary)
                                      : nullptr;
    if (!entry || !entry->function)
        return defaultValue;
    return GetAttribute(MethodFunction<DataDictionaryObjectInterface::GetDictionaryFn>(*entry)(
                            static_cast<const Char*>(object) + entry->adjustment),
                        setting, defaultValue);
}

// Unlike reading, writing reports an empty handle, and a key or value that cannot be made, before
// the dictionary is touched.
template <typename T> Result<void> WriteSetting(const LoggerTypeRef& type, TypedAttribute<T> setting, T value)
{
    if (!type)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    Result<Data> key = MakeAttributeKey(*setting.attribute);
    if (!key)
        return key.GetError();
    Data data;
    Result<void> set = SetDataValue<T>(data, value);
    if (!set)
        return set;
    return type.GetSettings().SetData(key.GetValue(), data);
}

} // namespace

ZELVO_INTERFACE_DECLARE(LoggerTypeInterface, "net.zelvo.interface.loggertype", &ObjectInterface::_declaration);
ZELVO_INTERFACE_DEFINE(g_loggerTypeInterfaceDefinition, LoggerTypeInterface, "net.zelvo.interface.loggertype", 0);
ZELVO_COMPONENT_REGISTER(g_loggerTypeBaseComponent, "net.zelvo.class.loggertypebase", &SetupLoggerTypeBase);

namespace
{
// The dictionary component carries the settings, which ReadSetting and RemoveLoggerType reach
// through its interface. The list ends with nullptr.
ComponentDefinition* const g_loggerTypeBaseComponents[] = {&g_dataDictionaryObjectComponent, &g_observerObjectComponent,
                                                           &g_loggerTypeBaseComponent, nullptr};
}

ZELVO_CLASS_REGISTER(g_loggerTypeBaseClassDefinition, "net.zelvo.class.loggertypebase", CLASS_KIND::NORMAL,
                     g_loggerTypeBaseComponents);

Int32 GetLoggerTypeSetting(const LoggerTypeRef& type, TypedAttribute<Int32> setting, Int32 defaultValue)
{
    return ReadSetting(type, setting, defaultValue);
}

Bool GetLoggerTypeSetting(const LoggerTypeRef& type, TypedAttribute<Bool> setting, Bool defaultValue)
{
    return ReadSetting(type, setting, defaultValue);
}

Result<void> SetLoggerTypeSetting(const LoggerTypeRef& type, TypedAttribute<Int32> setting, Int32 value)
{
    return WriteSetting(type, setting, value);
}

Result<void> SetLoggerTypeSetting(const LoggerTypeRef& type, TypedAttribute<Bool> setting, Bool value)
{
    return WriteSetting(type, setting, value);
}

// Adds the base's components first, then the type's own, and finalizes last. component may be
// null, which gives a class with just the base's behavior.
Result<Class> MakeLoggerTypeClass(const Id& id, ComponentDefinition* component)
{
    ClassImpl* base = FindRegisteredClass(LOGGER_TYPE_BASE_CLASS_ID);
    if (!base)
        return CreateStandardErrorWithMessage(CORE_ERROR::UNRESOLVED, ZELVO_SOURCE_LOCATION,
                                              "The class net.zelvo.class.loggertypebase is not registered.");
    ClassImpl* made = ClassImpl::Alloc(id, Int32(CLASS_KIND::NORMAL));
    if (!made)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    // From here the handle owns the class, so each failed step below releases the half-made class
    // on return.
    Class cls = Class::Adopt(made);
    Result<void> step = ClassImpl::AddComponents(made, base);
    if (step && component)
        step = ClassImpl::AddComponent(made, component);
    if (step)
        step = ClassImpl::Finalize(made);
    if (!step)
        return step.GetError();
    return cls;
}

// The pointer is borrowed from the handle in the registry entry and carries no reference for the
// caller. An unknown id gives null.
ClassImpl* FindLoggerTypeClass(const Id& id)
{
    auto* handle = static_cast<const Class*>(
        RegistryImpl::FindEntryValue(RegistryImpl::Find(LOGGER_TYPE_REGISTRY_ID), id, &GetClassReferenceType()));
    return handle ? handle->GetPointer() : nullptr;
}

// The id of the registry entry also becomes the id of the class.
Result<void> MakeLoggerTypeEntry(EntityDefinition& definition, ComponentDefinition& component)
{
    Result<Class> cls = MakeLoggerTypeClass(definition._id, &component);
    if (!cls)
        return cls.GetError();
    return RegistryEntryDefinition::From(definition)
        ->_valueSlot.SetValue(GetClassReferenceType(), std::move(cls.GetValue()));
}

namespace
{
// Either limit triggers a flush when _alwaysFlush is off: after 31 short lines the 32nd flushes,
// and so does a single text of 4096 characters without a line break.
constexpr Int FLUSH_LINE_BREAKS = 32;
constexpr Int FLUSH_CHARACTERS = 4096;

struct FlushJobData
{
    // A plain pointer that does not keep the buffer alive; the buffer's destructor waits for its
    // last job for this reason.
    LoggerTypeBuffer* buffer;
    Bool close;
};
} // namespace

void PrintLoggerStreamLine(const char* text, const Url& url)
{
    // The file's system path where there is one, else the Url's text.
    BaseArray<Char> path;
    String line = StringFromCString(text);
    Result<String> systemPath = PosixGetSystemPath(url);
    (void)line.Append(systemPath ? systemPath.GetValue() : url.GetUrl());
    if (line.GetCString(path))
        OutputTextWithLength(OUTPUT::DIAGNOSTIC, path.GetFirst(), path.GetCount(), __LINE__, __FILE__);
}

Result<void> LoggerFileStream::Open(const Url& url, OPENSTREAMFLAGS flags)
{
    // The old stream is closed first, and if that fails nothing is opened. Close has dropped the
    // stream even so, so a second Open starts fresh.
    Result<void> closed = Close();
    if (!closed)
        return closed;
    Result<OutputStreamRef> opened = url.OpenOutputStream(flags);
    if (!opened)
        return opened.GetError();
    _stream = std::move(opened.GetValue());
    return OK;
}

Result<void> LoggerFileStream::Close()
{
    if (!_stream)
        return OK;
    Result<void> closed = _stream.Close();
    // Dropped even if closing failed: the error is reported once, and a repeated Close returns OK.
    _stream.Reset();
    return closed;
}

// Writes out the remaining text, then closes a stream that was kept open for reuse. The flush
// still calls _flush with _context, so whatever _context points to has to outlive the buffer.
LoggerTypeBuffer::~LoggerTypeBuffer()
{
    if (_enqueueWrite && _queue)
    {
        (void)EnqueueFlush(true);
        WaitForLastJob();
    }
    else
    {
        (void)FlushNow(true);
    }
    if (_reuseStream && stream.IsOpen())
    {
        if (g_debugFileLogger)
            _closing(_context);
        (void)stream.Close();
    }
}

// The queue is made first, so if that fails the old settings and the stream are untouched. The new
// queue is returned and not installed; an empty one means that flushes run on the writing thread.
Result<JobQueueRef> LoggerTypeBuffer::ReadSettings(const LoggerTypeRef& type, const char* name)
{
    JobQueueRef queue;
    if (GetLoggerTypeSetting(type, LOGGERTYPEFLAGS_ENQUEUEWRITE, true))
    {
        Result<JobQueueImpl*> made = JobQueueInterface::Alloc(JOBQUEUE_TYPE_NORMAL, 1, 0, name, nullptr);
        if (!made)
            return made.GetError();
        queue = JobQueueRef::Adopt(made.GetValue());
    }
    {
        std::lock_guard<std::mutex> guard(_flushLock);
        if (stream.IsOpen())
            (void)stream.Close();
    }
    // The flushes of the previous queue are done before it goes.
    WaitForLastJob();
    _alwaysFlush = GetLoggerTypeSetting(type, LOGGERTYPEFLAGS_ALWAYSFLUSH, true);
    _reuseStream = GetLoggerTypeSetting(type, LOGGERTYPEFLAGS_REUSESTREAM, false);
    // Until Replace is called, _queue is still the previous one. FlushSomehow tests both fields,
    // so a flag without a queue leads to a direct flush.
    _enqueueWrite = bool(queue);
    return queue;
}

void LoggerTypeBuffer::Replace(JobQueueRef queue)
{
    _queue = std::move(queue);
}

void LoggerTypeBuffer::WaitForLastJob()
{
    void* job = nullptr;
    {
        // The lock covers just the exchange. Waiting with it held would deadlock, since the flush
        // job needs _flushLock in FlushNow. The exchange also gives the job to one caller alone; a
        // second caller finds null and returns at once.
        std::lock_guard<std::mutex> guard(_flushLock);
        job = std::exchange(_lastJob, nullptr);
    }
    if (!job)
        return;
    (void)ThreadServicesInterface::Wait(&static_cast<JobBlockHead*>(job)->part, DBL_MAX, THREADSERVICES_WAIT_BLOCKING);
    JobRef::Adopt(job).Reset();
}

// The callback runs with _flushLock held, so flushes do not overlap. The mutex is not recursive:
// the callback must not call FlushNow, Flush or WaitForLastJob.
Result<void> LoggerTypeBuffer::FlushNow(Bool close)
{
    std::lock_guard<std::mutex> guard(_flushLock);
    return _flush(_context, close);
}

void LoggerTypeBuffer::RunFlushJob(void* context, void*)
{
    auto* job = static_cast<FlushJobData*>(context);
    // An error of an enqueued flush has nobody to go to.
    (void)job->buffer->FlushNow(job->close);
    // The job owns the context once it was made; EnqueueFlush frees it only if making the job
    // failed.
    System::Free(job);
}

// The flush as a job on the type's queue; the buffer keeps a reference to the last one.
Result<void> LoggerTypeBuffer::EnqueueFlush(Bool close)
{
    auto* context = static_cast<FlushJobData*>(System::Alloc(Int(sizeof(FlushJobData)), ZELVO_SOURCE_LOCATION));
    if (!context)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    *context = FlushJobData{this, close};
    void* job = WrapFunctionAsJob(&RunFlushJob, context, false);
    if (!job)
    {
        System::Free(context);
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    }
    ThreadServicesInterface::Enqueue(&static_cast<JobBlockHead*>(job)->part, _queue.Get());
    std::lock_guard<std::mutex> guard(_flushLock);
    // The reference to the replaced job is dropped without waiting for it; the queue still has to
    // run it.
    if (void* previous = std::exchange(_lastJob, job))
        JobRef::Adopt(previous).Reset();
    return OK;
}

// With a queue, OK means that the job was queued, not that the text was written. Errors of the
// write itself come back only from a direct flush.
Result<void> LoggerTypeBuffer::FlushSomehow(Bool close)
{
    if (_enqueueWrite && _queue)
        return EnqueueFlush(close);
    return FlushNow(close);
}

// Adds the text to the pending list and flushes when _alwaysFlush is set or a limit is reached.
// The closing argument is the reverse of _reuseStream: without reuse, each flush is asked to close
// the stream again.
Result<void> LoggerTypeBuffer::Write(const String& text)
{
    _lock.WriteLock();
    const Bool appended = _pending.Append(text) != nullptr;
    _lock.WriteUnlock();
    if (!appended)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    Int breaks = 0;
    const Int length = text.GetLength();
    for (Int i = 0; i < length; ++i)
        breaks += text.GetChar(i) == U'\n' ? 1 : 0;
    // Counted after the lock: concurrent writes may miss or double-count, which only moves the flush point.
    const Int characters = _pendingCharacters.fetch_add(length, std::memory_order_relaxed) + length;
    const Int lineBreaks = _pendingLineBreaks.fetch_add(breaks, std::memory_order_relaxed) + breaks;
    if (!_alwaysFlush && lineBreaks < FLUSH_LINE_BREAKS && characters < FLUSH_CHARACTERS)
        return OK;
    // Reset before the flush, so that text arriving while it runs counts towards the next one.
    _pendingCharacters.store(0, std::memory_order_relaxed);
    _pendingLineBreaks.store(0, std::memory_order_relaxed);
    return FlushSomehow(!_reuseStream);
}

Result<void> LoggerTypeBuffer::Flush()
{
    Result<void> flushed = FlushSomehow(!_reuseStream);
    _pendingCharacters.store(0, std::memory_order_relaxed);
    _pendingLineBreaks.store(0, std::memory_order_relaxed);
    if (!flushed)
        return flushed;
    // A closed stream has nothing left to flush: the flush above has written and closed it, or a queued one has.
    std::lock_guard<std::mutex> guard(_flushLock);
    if (!stream.IsOpen())
        return OK;
    // A stream kept open for reuse may still hold data of its own, which this passes on.
    return stream.Flush();
}

// The swap keeps the lock short: writers go on with an empty list while the caller writes the
// taken texts without blocking them.
BaseArray<String> LoggerTypeBuffer::Take()
{
    BaseArray<String> taken;
    _lock.WriteLock();
    std::swap(taken, _pending);
    _lock.WriteUnlock();
    return taken;
}

// Puts back what a flush could not write; first is the number of texts already written. With A, B,
// C taken, first 1 and D pending since, the list becomes B, C, D, so the order of writing is kept.
void LoggerTypeBuffer::ReturnToFront(BaseArray<String>& taken, Int first)
{
    (void)taken.Erase(0, first);
    _lock.WriteLock();
    if (taken.Insert(taken.GetCount(), _pending.GetBlock(), true))
        std::swap(taken, _pending);
    _lock.WriteUnlock();
}

// Takes no lock itself, so the flush callback can call it while FlushNow holds _flushLock.
Result<void> LoggerTypeBuffer::CloseStream()
{
    if (g_debugFileLogger)
        _closing(_context);
    return stream.Close();
}

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr, {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"},
                      {".configuration"})
