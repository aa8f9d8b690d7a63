// The file logger type (net.zelvo.core.loggertype.file): lines appended to one file, buffered and written in
// batches (every write with alwaysflush, else at 32 line breaks or 4096 characters), by a job queue of its own
// with enqueuewrite. The file holds UTF-8, whatever width the strings store their characters in.
#include <cfloat>
#include <mutex>

#include "zelvo/corejob.h"
#include "zelvo/corethread.h"
#include "zelvo/earlyio.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/job.h"
#include "zelvo/jobqueue.h"
#include "zelvo/logger.h"
#include "zelvo/module.h"
#include "zelvo/output.h"
#include "zelvo/registrybase.h"
#include "zelvo/spinlock.h"
#include "zelvo/threadservices.h"

namespace zelvo
{

namespace
{

constexpr Int FLUSH_LINE_BREAKS = 32;
constexpr Int FLUSH_CHARACTERS = 4096;

struct FileData
{
    void* self = nullptr;
    RWSpinlock lock;
    BaseArray<String> pending;
    std::atomic<Int> pendingCharacters{0};
    std::atomic<Int> pendingLineBreaks{0};
    Bool alwaysFlush = true;
    Bool reuseStream = false;
    Bool enqueueWrite = true;
    Url url;
    FileOutputStream stream;
    JobQueueRef queue;
    // Flushes on the writing threads (enqueuewrite off) share the stream: one at a time.
    std::mutex flushLock;
    // The last flush job handed to the queue (one reference): the destruction waits for it, and with it for the
    // queue, whose one thread runs the flushes in order.
    void* lastJob = nullptr;

    FileData() = default;
    FileData(const FileData&) = delete;
    FileData& operator=(const FileData&) = delete;
    ~FileData();
};

FileData& FileOf(void* self)
{
    return *static_cast<FileData*>(self);
}

void PrintClosing(const Url& url)
{
    BaseArray<Char> path;
    String line = StringFromCString("FileLogger closes stream to ");
    (void)line.Append(url.GetPath());
    if (line.GetCString(path))
        OutputTextWithLength(OUTPUT::DIAGNOSTIC, path.GetFirst(), path.GetCount(), __LINE__, __FILE__);
}

// A failed write keeps what it has not written: the texts from first on go back before those written since.
void ReturnToFront(FileData& data, BaseArray<String>& taken, Int first)
{
    taken.Erase(0, first);
    data.lock.WriteLock();
    if (taken.Insert(taken.GetCount(), data.pending.GetBlock(), true))
        std::swap(taken, data.pending);
    data.lock.WriteUnlock();
}

Result<void> FlushNow(FileData& data, Bool close)
{
    std::lock_guard<std::mutex> guard(data.flushLock);
    if (!data.stream.IsOpen())
    {
        // A failed open leaves the texts pending.
        Result<void> opened =
            data.stream.Open(data.url, OPENSTREAMFLAGS::WRITE_DONT_TRUNCATE | OPENSTREAMFLAGS::SEEK_TO_END);
        if (!opened)
            return opened;
    }
    BaseArray<String> taken;
    data.lock.WriteLock();
    std::swap(taken, data.pending);
    data.lock.WriteUnlock();
    BaseArray<Char> bytes;
    for (Int i = 0; i < taken.GetCount(); ++i)
    {
        Result<void> written = taken[i].GetCString(bytes);
        if (written)
            written = data.stream.Write(bytes.GetFirst(), bytes.GetCount());
        if (!written)
        {
            ReturnToFront(data, taken, i);
            return written;
        }
    }
    if (close)
    {
        if (g_debugFileLogger)
            PrintClosing(data.url);
        Result<void> closed = data.stream.Close();
        if (!closed)
            return closed;
    }
    return OK;
}

struct FlushJobData
{
    FileData* data;
    Bool close;
};

void RunFlushJob(void* context, void*)
{
    auto* job = static_cast<FlushJobData*>(context);
    // An error of an enqueued flush has nobody to go to.
    (void)FlushNow(*job->data, job->close);
    System::Free(job);
}

// The flush as a job on the type's queue; the type keeps a reference to the last one.
Result<void> EnqueueFlush(FileData& data, Bool close)
{
    auto* context = static_cast<FlushJobData*>(System::Alloc(Int(sizeof(FlushJobData)), ZELVO_SOURCE_LOCATION));
    if (!context)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    *context = FlushJobData{&data, close};
    void* job = WrapFunctionAsJob(&RunFlushJob, context, false);
    if (!job)
    {
        System::Free(context);
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    }
    ThreadServicesInterface::Enqueue(&static_cast<JobBlockHead*>(job)->part, data.queue.Get());
    std::lock_guard<std::mutex> guard(data.flushLock);
    if (void* previous = std::exchange(data.lastJob, job))
        JobRef::Adopt(previous).Reset();
    return OK;
}

Result<void> Flush(FileData& data, Bool close)
{
    if (data.enqueueWrite && data.queue)
        return EnqueueFlush(data, close);
    return FlushNow(data, close);
}

FileData::~FileData()
{
    if (enqueueWrite && queue)
    {
        (void)EnqueueFlush(*this, true);
        if (void* job = std::exchange(lastJob, nullptr))
        {
            (void)ThreadServicesInterface::Wait(&static_cast<JobBlockHead*>(job)->part, DBL_MAX,
                                                THREADSERVICES_WAIT_BLOCKING);
            JobRef::Adopt(job).Reset();
        }
    }
    else
    {
        (void)FlushNow(*this, true);
    }
    if (reuseStream && stream.IsOpen())
    {
        if (g_debugFileLogger)
            PrintClosing(url);
        (void)stream.Close();
    }
}

Result<void> FileWrite(void* self, const String& text, const SourceLocation&, WRITEMETA)
{
    FileData& data = FileOf(self);
    data.lock.WriteLock();
    const Bool appended = data.pending.Append(text) != nullptr;
    data.lock.WriteUnlock();
    if (!appended)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    Int breaks = 0;
    const Int length = text.GetLength();
    for (Int i = 0; i < length; ++i)
        breaks += text.GetChar(i) == U'\n' ? 1 : 0;
    // Counted after the lock: concurrent writes may miss or double-count, which only moves the flush point.
    const Int characters = data.pendingCharacters.fetch_add(length, std::memory_order_relaxed) + length;
    const Int lineBreaks = data.pendingLineBreaks.fetch_add(breaks, std::memory_order_relaxed) + breaks;
    if (!data.alwaysFlush && lineBreaks < FLUSH_LINE_BREAKS && characters < FLUSH_CHARACTERS)
        return OK;
    data.pendingCharacters.store(0, std::memory_order_relaxed);
    data.pendingLineBreaks.store(0, std::memory_order_relaxed);
    return Flush(data, !data.reuseStream);
}

Result<void> FileFlush(void* self)
{
    FileData& data = FileOf(self);
    Result<void> flushed = Flush(data, !data.reuseStream);
    data.pendingCharacters.store(0, std::memory_order_relaxed);
    data.pendingLineBreaks.store(0, std::memory_order_relaxed);
    if (!flushed)
        return flushed;
    // A closed stream has nothing left to flush: the flush above has written and closed it, or a queued one has.
    std::lock_guard<std::mutex> guard(data.flushLock);
    if (!data.stream.IsOpen())
        return OK;
    return data.stream.Flush();
}

Result<void> FileInit(void* self, const Url& url)
{
    FileData& data = FileOf(self);
    if (url.IsEmpty())
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "The Url is empty.");
    LoggerTypeRef type(ObjectRef::Share(data.self));
    const Bool enqueueWrite = GetLoggerTypeSetting(type, LOGGERTYPEFLAGS_ENQUEUEWRITE, true);
    JobQueueRef queue;
    if (enqueueWrite)
    {
        Result<JobQueueImpl*> made = JobQueueInterface::Alloc(JOBQUEUE_TYPE_NORMAL, 1, 0, "FileLoggerType", nullptr);
        if (!made)
            return made.GetError();
        queue = JobQueueRef::Adopt(made.GetValue());
    }
    {
        std::lock_guard<std::mutex> guard(data.flushLock);
        if (data.stream.IsOpen())
            (void)data.stream.Close();
    }
    // The flushes of the previous queue are done before it goes.
    if (void* job = std::exchange(data.lastJob, nullptr))
    {
        (void)ThreadServicesInterface::Wait(&static_cast<JobBlockHead*>(job)->part, DBL_MAX,
                                            THREADSERVICES_WAIT_BLOCKING);
        JobRef::Adopt(job).Reset();
    }
    data.alwaysFlush = GetLoggerTypeSetting(type, LOGGERTYPEFLAGS_ALWAYSFLUSH, true);
    data.reuseStream = GetLoggerTypeSetting(type, LOGGERTYPEFLAGS_REUSESTREAM, false);
    data.enqueueWrite = enqueueWrite;
    data.url = url;
    data.queue = std::move(queue);
    // Every run of the program starts the log file empty.
    if (url.IoDetect() == IODETECT::FILE)
        return url.IoDelete();
    return OK;
}

Url FileGetUrl(const void* self)
{
    return FileOf(const_cast<void*>(self)).url;
}

template <typename F> const void* Fn(F function)
{
    return reinterpret_cast<const void*>(function);
}

const void* const g_fileFunctions[] = {Fn(&FileWrite), Fn(&FileFlush), nullptr};
const void* const g_fileInitFunctions[] = {Fn(&FileInit), Fn(&FileGetUrl)};
const ComponentMethods g_fileMethods[] = {{&LoggerTypeInterface::_declaration, g_fileFunctions, 3},
                                          {&FileLoggerTypeInterface::_declaration, g_fileInitFunctions, 2}};
const EntityBase* const g_fileInterfaces[] = {&LoggerTypeInterface::_declaration,
                                              &FileLoggerTypeInterface::_declaration};

void SetupFileLoggerType(ComponentDefinition& component)
{
    SetComponentMethods(component, g_fileInterfaces, 2, &BindComponentMethods<g_fileMethods, 2>);
    SetComponentDataOperations<FileData>(component);
    component._selfPtrOffset = 0;
}

const MethodEntry* FileEntry(const void* object, Int index)
{
    const MethodEntry* entry = GetObjectMethodEntry(object, FileLoggerTypeInterface::_declaration, index);
    return entry && entry->function ? entry : nullptr;
}

} // namespace

ZELVO_INTERFACE_DECLARE(FileLoggerTypeInterface, "net.zelvo.interface.fileloggertype", &ObjectInterface::_declaration);
ZELVO_INTERFACE_DEFINE(g_fileLoggerTypeInterfaceDefinition, FileLoggerTypeInterface,
                       "net.zelvo.interface.fileloggertype", 0);
ZELVO_COMPONENT_REGISTER(g_fileLoggerTypeComponent, "net.zelvo.core.loggertype.file", &SetupFileLoggerType);

Result<void> InitFileLoggerType(const LoggerTypeRef& type, const Url& url)
{
    void* object = type.GetPointer();
    const MethodEntry* entry = object ? FileEntry(object, FileLoggerTypeInterface::Init) : nullptr;
    if (!entry)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    return MethodFunction<FileLoggerTypeInterface::InitFn>(*entry)(static_cast<Char*>(object) + entry->adjustment, url);
}

Url GetFileLoggerTypeUrl(const LoggerTypeRef& type)
{
    const void* object = type.GetPointer();
    const MethodEntry* entry = object ? FileEntry(object, FileLoggerTypeInterface::GetUrl) : nullptr;
    if (!entry)
        return Url();
    return MethodFunction<FileLoggerTypeInterface::GetUrlFn>(*entry)(static_cast<const Char*>(object) +
                                                                     entry->adjustment);
}

namespace
{
Result<void> MakeFileEntry(EntityDefinition& definition)
{
    return MakeLoggerTypeEntry(definition, g_fileLoggerTypeComponent);
}
} // namespace

ZELVO_REGISTRY_ENTRY_REGISTER(g_fileLoggerTypeEntry, "net.zelvo.core.registry.loggertypes",
                              "net.zelvo.core.loggertype.file", &MakeFileEntry);

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr, {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"},
                      {zelvo::g_loggerTypeBaseClassDefinition, "zelvo/logger.h"})
