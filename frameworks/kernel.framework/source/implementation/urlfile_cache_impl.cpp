// The Url file cache: UrlFileCacheImpl (net.zelvo.interface.urlfilecache) over one map from source Url to a
// counted node under a spin lock, UrlFileCacheEntryImpl (net.zelvo.interface.urlfilecacheentry) whose last
// reference deletes the cache file, the sweep timer on the queue "UrlFileCacheTimer", and the shutdown.
//
// Nodes are counted: the map holds one reference, and so does every thread that creates the copy or waits for
// it, so that none of them reads a freed node when FlushCache or the sweep removed it meanwhile. A node whose copy
// is under way is only marked by them; its creator removes it once the waiters are released. Removed nodes are
// unlinked under the lock and released after it, so that deleting their files never holds up the cache.
#include <cfloat>
#include <new>
#include <utility>

#include "zelvo/closurejob.h"
#include "zelvo/conditionvariable.h"
#include "zelvo/datatype.h"
#include "zelvo/errorbase.h"
#include "zelvo/errortypes.h"
#include "zelvo/formatargs.h"
#include "zelvo/hashmap.h"
#include "zelvo/ioconnection.h"
#include "zelvo/jobqueue.h"
#include "zelvo/kernelfolders.h"
#include "zelvo/module.h"
#include "zelvo/output.h"
#include "zelvo/registrybase.h"
#include "zelvo/spinlock.h"
#include "zelvo/system.h"
#include "zelvo/threadservices.h"
#include "zelvo/timer.h"
#include "zelvo/urlfile_cache.h"

namespace zelvo
{

namespace
{

SourceLocation Here(Int line)
{
    return SourceLocation{__FILE__, line, nullptr};
}

struct CacheNode
{
    std::atomic<Int> references{1};
    Url key;
    UrlFileCacheEntry entry;
    // Present while the copy is under way.
    ConditionVariableRef condition;
    Error error;
    Bool failed = false;
    // FlushCache or the sweep met the node while its copy was under way: its creator removes it.
    Bool removed = false;
};

CacheNode* NewNode(const Url& key)
{
    void* block = System::AllocClear(Int(sizeof(CacheNode)), Here(__LINE__));
    if (!block)
        return nullptr;
    CacheNode* node = new (block) CacheNode();
    node->key = key;
    return node;
}

void AddNodeReference(CacheNode* node)
{
    node->references.fetch_add(1, std::memory_order_relaxed);
}

void ReleaseNode(CacheNode* node)
{
    if (!node || node->references.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    node->~CacheNode();
    System::Free(node);
}

using CacheMap = HashMap<Url, CacheNode*>;

Spinlock g_cacheLock;
CacheMap g_cache;

// The queue and the sweep timer with its job, guarded by their own lock.
Spinlock g_slotLock;
JobQueueRef g_queue;
JobQueueToken g_queueToken = nullptr;
TimerRef g_timer;
JobRef g_sweepJob;
// The job and timer of the last stop: a sweep stops its own timer from inside its job, so they are released at the
// next stop (or the shutdown), long after that run ended.
TimerRef g_retiredTimer;
JobRef g_retiredJob;

constexpr TimeValue SWEEP_PERIOD{URLFILECACHE_SWEEP_SECONDS};

// The nodes taken out of the map under the lock, released after it.
using NodeList = BaseArray<CacheNode*>;

void ReleaseNodes(NodeList& nodes)
{
    for (CacheNode* node : nodes)
        ReleaseNode(node);
    nodes.Flush();
}

// Under the cache lock: unlinks the map's node of key (which must be node).
void Unlink(CacheNode* node)
{
    (void)g_cache.Erase(node->key);
}

void Sweep();

// The queue and the timer exist after it (made when missing).
Result<void> EnsureSweepTimer()
{
    g_slotLock.Lock();
    if (!g_queue)
    {
        Result<JobQueueImpl*> queue = JobQueueImpl::Alloc(3, 1, 3, URLFILECACHE_QUEUE_NAME, &g_queueToken);
        if (!queue)
        {
            g_slotLock.Unlock();
            return queue.GetError();
        }
        g_queue = JobQueueRef::Adopt(queue.GetValue());
    }
    if (g_timer)
    {
        g_slotLock.Unlock();
        return OK;
    }
    Result<TimerRef> timer = TimerRef::Create();
    if (!timer)
    {
        g_slotLock.Unlock();
        return timer.GetError();
    }
    Result<JobRef> job = MakeClosureJob(ClosureJob::Closure(
                                            []() -> Result<void>
                                            {
                                                Sweep();
                                                return OK;
                                            }),
                                        Here(__LINE__));
    if (!job)
    {
        g_slotLock.Unlock();
        return job.GetError();
    }
    const TimeValue tolerance{SWEEP_PERIOD._value * 0.1 > 0.01 ? SWEEP_PERIOD._value * 0.1 : 0.01};
    Result<void> started = Timer::Start(timer.GetValue().Get(), SWEEP_PERIOD, SWEEP_PERIOD, tolerance,
                                        JobInterfacePart::FromBlock(job.GetValue().Get()), g_queue.Get());
    if (!started)
    {
        g_slotLock.Unlock();
        return started;
    }
    g_timer = std::move(timer.GetValue());
    g_sweepJob = std::move(job.GetValue());
    g_slotLock.Unlock();
    return OK;
}

// Makes the copy of source and its entry (runs without the cache lock).
Result<UrlFileCacheEntry> CreateEntry(const Url& source, TimeValue keepTime)
{
    void* block = System::AllocClear(Int(sizeof(UrlFileCacheEntryImpl)), Here(__LINE__));
    if (!block)
        return CreateOutOfMemoryError(Here(__LINE__));
    auto* fresh = new (block) UrlFileCacheEntryImpl();
    SetReferenceCountWord(fresh, REFERENCE_ONE);
    UrlFileCacheEntry entry = UrlFileCacheEntry::Adopt(fresh);
    Result<Url> folder = GetKernelFolderUrl(APPLICATION_URLTYPE::TEMP_DIR);
    if (!folder)
        return folder.GetError();
    Result<Url> name = GetTempUrl(folder.GetValue());
    if (!name)
        return name.GetError();
    Url cacheUrl = std::move(name.GetValue());
    // The copy keeps the source's suffix; an empty answer for a path with one is a lack of memory.
    const String& path = source.GetPath();
    const Int dot = path.FindLastIndex(U'.');
    const Bool hasSuffix = dot >= 0 && dot + 1 < path.GetLength() && path.FindIndex(U'/', dot) < 0;
    if (String suffix = source.GetSuffix(); !suffix.IsEmpty())
    {
        if (Result<void> suffixed = cacheUrl.SetSuffix(suffix); !suffixed)
            return suffixed.GetError();
    }
    else if (hasSuffix)
        return CreateOutOfMemoryError(Here(__LINE__));
    ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "Creating File Cache: @ -> @.", source.ToString(), cacheUrl.ToString());
    if (Result<void> copied = source.IoCopyFile(cacheUrl, true, true); !copied)
        return copied.GetError();
    // The copy is private to the user, like the folder it lies in.
    (void)cacheUrl.IoSetAttributes(IOATTRIBUTES::OWNER_R | IOATTRIBUTES::OWNER_W, IOATTRIBUTES::RWX_MASK);
    UrlFileCacheEntryImpl* record = entry.Get();
    record->_sourceUrl = source;
    record->_cacheUrl = std::move(cacheUrl);
    record->_keepTime = keepTime;
    record->_lastUse = TimeValue::GetCurrent();
    if (Result<void> timer = EnsureSweepTimer(); !timer)
        return timer.GetError();
    return entry;
}

Result<UrlFileCacheEntry> AnswerOf(const CacheNode* node)
{
    if (node->failed)
        return node->error;
    if (!node->entry)
        return CreateNullptrError(Here(__LINE__));
    return node->entry;
}

// Stops the timer when the map is empty (called without the cache lock, after a sweep or a removal). The timer is
// taken while the cache lock is held: a creation under way keeps its node in the map, so it never loses the timer
// it made sure of.
void StopTimerWhenEmpty()
{
    TimerRef timer;
    TimerRef oldTimer;
    JobRef oldJob;
    g_cacheLock.Lock();
    if (g_cache.IsEmpty())
    {
        g_slotLock.Lock();
        if (g_timer)
        {
            timer = g_timer;
            oldTimer = std::exchange(g_retiredTimer, std::move(g_timer));
            oldJob = std::exchange(g_retiredJob, std::move(g_sweepJob));
        }
        g_slotLock.Unlock();
    }
    g_cacheLock.Unlock();
    // Without waiting: this may run inside the timer's own job.
    if (timer)
        Timer::Cancel(timer.Get());
}

void Sweep()
{
    const TimeValue now = TimeValue::GetCurrent();
    NodeList removed;
    Bool empty = false;
    g_cacheLock.Lock();
    for (auto& slot : g_cache)
    {
        CacheNode* node = slot.GetValue();
        UrlFileCacheEntryImpl* entry = node->entry.Get();
        if (node->condition || !entry)
            continue;
        if (IsShared(entry))
            entry->_lastUse = now;
        else if (!(now._value - entry->_lastUse._value < entry->_keepTime._value))
        {
            if (!removed.Append(node))
                break;
        }
    }
    for (CacheNode* node : removed)
        Unlink(node);
    empty = g_cache.IsEmpty();
    g_cacheLock.Unlock();
    ReleaseNodes(removed);
    if (empty)
        StopTimerWhenEmpty();
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// UrlFileCacheEntryImpl
// ---------------------------------------------------------------------------------------------------------

namespace
{

// The copy deleted (a failure only reported), then the Urls released.
void DestroyEntry(void* block)
{
    auto* entry = static_cast<UrlFileCacheEntryImpl*>(block);
    if (!entry->_cacheUrl.IsEmpty())
    {
        if (Result<void> deleted = entry->_cacheUrl.IoDelete(true, false); !deleted)
            ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "Error deleting file: @ (cache file from: @), error: @.",
                         entry->_cacheUrl.ToString(), entry->_sourceUrl.ToString(), ErrorToString(deleted.GetError()));
    }
    entry->~UrlFileCacheEntryImpl();
}

} // namespace

void UrlFileCacheEntryImpl::Free(UrlFileCacheEntryImpl* entry)
{
    if (entry)
        System::PrivateFreeWithDestructor(entry, &DestroyEntry);
}

Url UrlFileCacheEntryImpl::GetSourceUrl(const UrlFileCacheEntryImpl* entry)
{
    return entry ? entry->_sourceUrl : Url();
}

Url UrlFileCacheEntryImpl::GetCacheUrl(const UrlFileCacheEntryImpl* entry)
{
    return entry ? entry->_cacheUrl : Url();
}

// ---------------------------------------------------------------------------------------------------------
// UrlFileCacheImpl
// ---------------------------------------------------------------------------------------------------------

Bool UrlFileCacheImpl::IsAccessible(const Url& url)
{
    const Id& scheme = url.GetScheme();
    return scheme == URL_SCHEME_FILE || scheme == Id::FromLiteral("network");
}

Result<UrlFileCacheEntry> UrlFileCacheImpl::FindOrCreateUrl(const Url& source, TimeValue keepTime)
{
    g_cacheLock.Lock();
    Bool created = false;
    auto* slot = g_cache.InsertEntry(source, created);
    if (!slot)
    {
        g_cacheLock.Unlock();
        return CreateOutOfMemoryError(Here(__LINE__));
    }
    if (!created)
    {
        CacheNode* node = slot->GetValue();
        if (!node->condition)
        {
            Result<UrlFileCacheEntry> answer = AnswerOf(node);
            g_cacheLock.Unlock();
            return answer;
        }
        // Another thread copies: wait for it, holding the node and the condition.
        AddNodeReference(node);
        ConditionVariableRef condition = node->condition;
        g_cacheLock.Unlock();
        const Bool woken = ConditionVariable::Wait(condition.Get(), TimeValue{DBL_MAX}, 0);
        condition.Reset();
        if (!woken)
        {
            ReleaseNode(node);
            return CreateStandardError(CORE_ERROR::OPERATION_CANCELLED, Here(__LINE__));
        }
        g_cacheLock.Lock();
        Result<UrlFileCacheEntry> answer = AnswerOf(node);
        g_cacheLock.Unlock();
        ReleaseNode(node);
        return answer;
    }
    CacheNode* node = NewNode(source);
    ConditionVariableImpl* condition = node ? ConditionVariable::Alloc(Here(__LINE__)) : nullptr;
    if (!condition)
    {
        (void)g_cache.Erase(source);
        g_cacheLock.Unlock();
        ReleaseNode(node);
        return CreateOutOfMemoryError(Here(__LINE__));
    }
    node->condition = ConditionVariableRef::Adopt(condition);
    slot->GetValue() = node;
    // The creator's reference beside the map's.
    AddNodeReference(node);
    g_cacheLock.Unlock();

    Result<UrlFileCacheEntry> made = CreateEntry(source, keepTime);

    g_cacheLock.Lock();
    if (made)
        node->entry = made.GetValue();
    else
    {
        node->error = made.GetError();
        node->failed = true;
    }
    ConditionVariableRef done = std::move(node->condition);
    const Bool flushed = node->removed;
    // A lack of memory is not the source's failure: the waiters get it, the next request copies anew (the timer
    // stays, as after a flush).
    const Bool remove = flushed || (!made && GetErrorKind(made.GetError()) == CORE_ERROR::OUT_OF_MEMORY);
    if (remove)
        Unlink(node);
    g_cacheLock.Unlock();
    ConditionVariable::Set(done.Get());
    done.Reset();
    if (remove)
    {
        ReleaseNode(node);
        if (flushed)
            StopTimerWhenEmpty();
    }
    ReleaseNode(node);
    return made;
}

Result<void> UrlFileCacheImpl::FlushCache(const Url& source)
{
    CacheNode* removed = nullptr;
    g_cacheLock.Lock();
    if (CacheNode** found = g_cache.FindValue(source))
    {
        CacheNode* node = *found;
        if (node->condition)
            node->removed = true;
        else
        {
            removed = node;
            Unlink(node);
        }
    }
    g_cacheLock.Unlock();
    ReleaseNode(removed);
    return OK;
}

// ---------------------------------------------------------------------------------------------------------
// Tests' access
// ---------------------------------------------------------------------------------------------------------

void PrivateSweepUrlFileCache()
{
    Sweep();
}

Int PrivateUrlFileCacheCount()
{
    g_cacheLock.Lock();
    const Int count = g_cache.GetCount();
    g_cacheLock.Unlock();
    return count;
}

Bool PrivateUrlFileCacheHasTimer()
{
    g_slotLock.Lock();
    const Bool has = bool(g_timer);
    g_slotLock.Unlock();
    return has;
}

// ---------------------------------------------------------------------------------------------------------
// The data type of the entries
// ---------------------------------------------------------------------------------------------------------

namespace
{

constexpr VALUEKIND ENTRY_VALUEKIND = VALUEKIND::NONVIRTUAL_INTERFACE | VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ABSTRACT;

constexpr DataTypeImpl UninitializedRecord()
{
    DataTypeImpl record{};
    record._id = Id::FromLiteral("uninitialized");
    return record;
}

constinit StaticDataTypeStorage g_entryType{
    {0, 0}, MarkedWithSourceName(UninitializedRecord()), URLFILECACHE_ENTRY_TYPE_NAME, &g_kernelModule};

void ReleaseEntryInstance(const DataTypeImpl*, const void* instance)
{
    UrlFileCacheEntryInterface::Free(static_cast<UrlFileCacheEntryImpl*>(const_cast<void*>(instance)));
}

Result<void*> NewEntryInstance(const DataTypeImpl*)
{
    return CreateFunctionNotImplementedError(Here(__LINE__));
}

constexpr HandleTypeOperations ENTRY_TYPE_OPERATIONS{
    &ReleaseEntryInstance,    &DataTypeImpl::DefaultToString, &UndefinedHandleIsEqual,    &UndefinedHandleCompare,
    &UndefinedHandleHashCode, &UndefinedHandleUniqueHashCode,  &UndefinedHandleDescribeIO, &NewEntryInstance};

Result<void> MakeEntryType(void* staticDataType, const EntityBase& declaration, UInt64 first, UInt64 second)
{
    return MakeHandleDataType(*static_cast<DataTypeImpl*>(staticDataType), declaration, first, second,
                              ENTRY_VALUEKIND, ENTRY_TYPE_OPERATIONS);
}

void DestructEntryType()
{
    DataTypeImpl::DestructStatic(g_entryType.Get());
}

// The unit's initialization: the data type, when its maker could not enter it yet.
Result<void> InitUrlFileCacheUnit()
{
    if (g_entryType.Get()._valueKind != ENTRY_VALUEKIND)
        return OK;
    return PrivateRegisterDataTypeOnce(g_entryType.Get(), false);
}

} // namespace

const DataTypeImpl* UrlFileCacheEntryType()
{
    return &g_entryType.Get();
}

// ---------------------------------------------------------------------------------------------------------
// Registration and shutdown
// ---------------------------------------------------------------------------------------------------------

ZELVO_STATIC_INTERFACE_DEFINE_BOUND(UrlFileCacheEntryInterface, "net.zelvo.interface.urlfilecacheentry",
                                    ZELVO_URLFILECACHEENTRY_METHODS, UrlFileCacheEntryImpl);
ZELVO_STATIC_INTERFACE_DEFINE_BOUND(UrlFileCache, "net.zelvo.interface.urlfilecache", ZELVO_URLFILECACHE_METHODS,
                                    UrlFileCacheImpl);

#define ZELVO_DETAIL_FILL_CACHEENTRY_SLOT(NAME, FLAGS, TEXT, ...) table.NAME = &UrlFileCacheEntryImpl::NAME;
void FillUrlFileCacheEntryMethodTable(UrlFileCacheEntryInterface::MTable& table)
{
    ZELVO_URLFILECACHEENTRY_METHODS(ZELVO_DETAIL_FILL_CACHEENTRY_SLOT)
}
#undef ZELVO_DETAIL_FILL_CACHEENTRY_SLOT

#define ZELVO_DETAIL_FILL_CACHE_SLOT(NAME, FLAGS, TEXT, ...) table.NAME = &UrlFileCacheImpl::NAME;
void FillUrlFileCacheMethodTable(UrlFileCache::MTable& table)
{
    ZELVO_URLFILECACHE_METHODS(ZELVO_DETAIL_FILL_CACHE_SLOT)
}
#undef ZELVO_DETAIL_FILL_CACHE_SLOT

constinit ImplementationDefinition g_urlFileCacheEntryImplementation{};
constinit ImplementationDefinition g_urlFileCacheImplementation{};

ZELVO_DETAIL_STATIC_INIT(
    InitEntityDefinitionFor(g_urlFileCacheEntryImplementation, UrlFileCacheEntryInterface::_record,
                            ::zelvoFileRegistration.unit, __FILE__, 0);
    g_urlFileCacheEntryImplementation._implementationName = "UrlFileCacheEntryImpl";
    g_urlFileCacheEntryImplementation._filler =
        &detail::FillMethodTable<UrlFileCacheEntryInterface, &FillUrlFileCacheEntryMethodTable>;
    g_urlFileCacheEntryImplementation._makeDataType = &MakeEntryType;
    g_urlFileCacheEntryImplementation._staticDataType = &g_entryType.Get();
    InitEntityDefinitionFor(g_urlFileCacheImplementation, UrlFileCache::_record, ::zelvoFileRegistration.unit,
                            __FILE__, 0);
    g_urlFileCacheImplementation._implementationName = "UrlFileCacheImpl";
    g_urlFileCacheImplementation._filler = &detail::FillMethodTable<UrlFileCache, &FillUrlFileCacheMethodTable>)

static AtBinaryExit g_destructEntryType{&DestructEntryType};

// The registry the data type is entered into.
ZELVO_DECLARATION_REGISTER(g_urlFileCacheDataTypeRegistry, REGISTRY, "net.zelvo.registry.datatypes");

namespace
{

// At the object system's shutdown: the timer stopped and waited for, every node released (entries nobody holds
// delete their files), the table freed, the queue released.
void FreeUrlFileCache()
{
    g_slotLock.Lock();
    TimerRef timer = std::move(g_timer);
    JobRef job = std::move(g_sweepJob);
    TimerRef retiredTimer = std::move(g_retiredTimer);
    JobRef retiredJob = std::move(g_retiredJob);
    JobQueueRef queue = std::move(g_queue);
    const JobQueueToken token = std::exchange(g_queueToken, nullptr);
    g_slotLock.Unlock();
    if (timer)
        Timer::CancelAndWait(timer.Get());
    if (retiredTimer)
        Timer::CancelAndWait(retiredTimer.Get());
    NodeList removed;
    g_cacheLock.Lock();
    for (auto& slot : g_cache)
        if (!removed.Append(slot.GetValue()))
            break;
    for (CacheNode* node : removed)
        Unlink(node);
    g_cacheLock.Unlock();
    ReleaseNodes(removed);
    g_cacheLock.Lock();
    g_cache.Reset();
    g_cacheLock.Unlock();
    timer.Reset();
    job.Reset();
    retiredTimer.Reset();
    retiredJob.Reset();
    // The queue's thread ends before the queue goes.
    if (queue)
        JobQueueImpl::CancelAndWait(queue.Get(), token);
    queue.Reset();
}

} // namespace

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, &zelvo::InitUrlFileCacheUnit, &zelvo::FreeUrlFileCache,
                      {zelvo::g_urlFileCacheDataTypeRegistry, "zelvo/registrybase.h"})
