// Asynchronous resource caches (net.zelvo.image.asyncresourcecacheimpl) and their entries
// (net.zelvo.data.asyncresourceentrycacheimpl): the cache component with its entry, resource and creation maps,
// the download queue, the creation, observer and release jobs, clearing at run-loop exit, the handles and the data
// type of zelvo::AsyncResourceCacheRef.
#include <cfloat>
#include <new>
#include <utility>

#include "zelvo/asyncresourcecache.h"
#include "zelvo/atomicref.h"
#include "zelvo/basearray.h"
#include "zelvo/closurejob.h"
#include "zelvo/corehooks.h"
#include "zelvo/corejob.h"
#include "zelvo/corethread.h"
#include "zelvo/errorbase.h"
#include "zelvo/errortypes.h"
#include "zelvo/formatargs.h"
#include "zelvo/hashmap.h"
#include "zelvo/jobqueue.h"
#include "zelvo/module.h"
#include "zelvo/output.h"
#include "zelvo/registrybase.h"
#include "zelvo/spinlock.h"
#include "zelvo/threadservices.h"
#include "zelvo/timevalue.h"
#include "zelvo/weakrefservices.h"

namespace zelvo
{

extern constinit ComponentDefinition g_observerObjectComponent;

// ---------------------------------------------------------------------------------------------------------
// Shared data values
// ---------------------------------------------------------------------------------------------------------

void FreeSharedDataRecord(SharedDataRecord* record)
{
    record->~SharedDataRecord();
    HookFree(record);
}

Result<SharedData> SharedData::Create(Data&& value)
{
    if (value.IsEmpty())
        return SharedData();
    SourceLocation location = ZELVO_SOURCE_LOCATION;
    void* memory = HookAlloc(Int(sizeof(SharedDataRecord)), true, &location);
    if (!memory)
        return CreateOutOfMemoryError(location);
    auto* record = new (memory) SharedDataRecord();
    Data::MoveAssign(record->value, value);
    const DataTypeImpl* type = record->value.GetType().GetPointer();
    record->hash = UInt64(type->_getHashCode(type, record->value.GetValueAddress()));
    SetReferenceCountWord(record, REFERENCE_ONE);
    SharedData shared;
    shared.PrivateAdopt(record);
    return shared;
}

Result<SharedData> SharedData::CreateCopy(const Data& value)
{
    Data copy;
    Result<void> copied = Data::CopyFrom(copy, value);
    if (!copied)
        return copied.GetError();
    return Create(std::move(copy));
}

const Data& SharedData::GetData() const
{
    static const Data empty;
    return Get() ? Get()->value : empty;
}

Bool SharedData::IsEqual(const SharedData& a, const SharedData& b)
{
    if (a.Get() == b.Get())
        return true;
    return a.GetHash() == b.GetHash() && Data::IsEqual(a.GetData(), b.GetData());
}

namespace
{

constexpr Float64 WAIT_FOR_EVER = DBL_MAX;

SourceLocation Here(Int line)
{
    return SourceLocation{__FILE__, line, nullptr};
}

Float64 Now()
{
    return TimeValue::GetCurrent()._value;
}

Bool IsCancelledError(const Error& error)
{
    return GetErrorKind(error) == CORE_ERROR::OPERATION_CANCELLED;
}

// A diagnostic line with the error's text (none for a cancellation).
void ReportError(const Error& error)
{
    if (error && !IsCancelledError(error))
        ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "@", ErrorToString(error));
}

struct KeyCompare
{
    static UInt64 GetHashCode(const SharedData& key) { return key.GetHash(); }
    static Bool IsEqual(const SharedData& stored, const SharedData& key) { return SharedData::IsEqual(stored, key); }
};

struct ResourceRecord
{
    SharedData resource;
    Float64 lastAccess = 0.0;
    UniversalDateTime creationTime;
};

// The running creation of a key, shared by every entry of the key that asked for it while it ran.
struct Creation
{
    JobRef job;
    UInt64 serial = 0;
    // The entries that started or joined it; when the last of them dies the creation is cancelled.
    Int users = 0;
};

// The entry map holds the entry objects without references.
using EntryMap = HashMap<SharedData, void*, KeyCompare>;
using ResourceMap = HashMap<SharedData, ResourceRecord, KeyCompare>;
using CreationMap = HashMap<SharedData, Creation, KeyCompare>;

struct CacheComponent
{
    void* self = nullptr;
    JobQueueToken queueToken = reinterpret_cast<JobQueueToken>(~UIntPtr(0));
    Int64 maximumResources = 500;
    Int64 threadCount = 8;
    Data defaultValue;
    AsyncResourceCreateFunction create;
    UInt32 flags = 0;
    Spinlock lock;
    EntryMap entries;
    ResourceMap resources;
    CreationMap creations;
    JobQueueRef queue;
    UInt64 nextCreation = 0;

    ~CacheComponent();
};

struct EntryComponent
{
    void* self = nullptr;
    LockedRefSlot freeCacheObservable{0};
    ObjectRef cache;
    // The cache's component, valid while the entry holds the cache.
    CacheComponent* cacheData = nullptr;
    SharedData key;
    // The serial of the creation this entry started or joined (guarded by the cache's lock); 0 for none.
    UInt64 creation = 0;

    // Not copyable (its members are not): the class model's copy goes through the component's copy operation.
    ~EntryComponent();
};

ComponentDefinition& CacheComponentDefinition();
ComponentDefinition& EntryComponentDefinition();

template <typename T> T* ComponentOf(const void* object, const ComponentDefinition& component)
{
    if (!object)
        return nullptr;
    const ComponentInfo* info = PrivateFindComponentEntry(GetObjectClassInfo(object), &component);
    if (!info)
        return nullptr;
    return reinterpret_cast<T*>(static_cast<Char*>(const_cast<void*>(object)) + info->_offset);
}

CacheComponent* CacheOf(const void* object)
{
    return ComponentOf<CacheComponent>(object, CacheComponentDefinition());
}

EntryComponent* EntryOf(const void* object)
{
    return ComponentOf<EntryComponent>(object, EntryComponentDefinition());
}

// ---- What a locked section leaves to do after unlocking.

// Resources released by release jobs: closure jobs whose work does nothing and whose destruction drops the
// resource, on the calling thread's default queue. Without job queues, or when the job cannot be had, the resource
// goes at once.
void ReleaseLater(SharedData&& resource)
{
    if (!resource)
        return;
    if (GetDefaultJobQueue())
    {
        Result<JobRef> job = MakeClosureJob(
            ClosureJob::Closure([held = std::move(resource)]() -> Result<void> { return OK; }), Here(__LINE__));
        if (job)
        {
            ThreadServicesInterface::Enqueue(JobInterfacePart::FromBlock(job.GetValue().Get()), JOBQUEUE_CURRENT);
            return;
        }
    }
    resource.Reset();
}

struct Deferred
{
    static constexpr Int INLINE_RELEASES = 4;
    SharedData released[INLINE_RELEASES];
    Int releasedCount = 0;
    // Whole resource maps taken out under the lock.
    ResourceMap taken;
    ObservableRef freed;
    SharedData freedKey;

    // Under the lock: a resource to release after unlocking (at once when the inline places are used up).
    void Release(SharedData&& resource)
    {
        if (!resource)
            return;
        if (releasedCount < INLINE_RELEASES)
            released[releasedCount++] = std::move(resource);
        else
            resource.Reset();
    }
    // After unlocking: the free-cache notification, then the releases. The notification's error.
    Result<void> Run()
    {
        Result<void> notified = OK;
        if (freed)
        {
            const CacheFreed argument{std::move(freedKey)};
            notified = freed.NotifyTyped(argument);
            freed.Reset();
        }
        for (Int i = 0; i < releasedCount; ++i)
            ReleaseLater(std::move(released[i]));
        releasedCount = 0;
        for (ResourceMap::Entry& node : taken)
            ReleaseLater(std::move(node.GetValue().resource));
        taken.Reset();
        return notified;
    }
};

// ---- The operations on the cache component (all with the lock held).

ResourceRecord* FindResource(CacheComponent& cache, const SharedData& key)
{
    ResourceMap::Entry* node = cache.resources.FindHashed(key, key.GetHash());
    return node ? &node->GetValue() : nullptr;
}

// The key's cached resource (a new reference) with its access time refreshed; false when none is cached.
Bool UseResource(CacheComponent& cache, const SharedData& key, SharedData& resource)
{
    ResourceRecord* record = FindResource(cache, key);
    if (!record)
        return false;
    record->lastAccess = Now();
    resource = record->resource;
    return true;
}

Bool RemoveResource(CacheComponent& cache, const SharedData& key, Deferred& deferred)
{
    ResourceMap::Entry* node = cache.resources.FindHashed(key, key.GetHash());
    if (!node)
        return false;
    deferred.Release(std::move(node->GetValue().resource));
    cache.resources.Erase(cache.resources.GetIterator(node));
    return true;
}

// Drops the least recently used resource when the limit is reached; the key's entry's free-cache observable (when
// it was made) is notified after unlocking.
void EvictIfFull(CacheComponent& cache, Deferred& deferred)
{
    if (!(cache.flags & ASYNCRESOURCECACHE_FLAG_LIMIT) || cache.resources.GetCount() < cache.maximumResources)
        return;
    ResourceMap::Entry* oldest = nullptr;
    for (ResourceMap::Entry& node : cache.resources)
    {
        if (!oldest || node.GetValue().lastAccess < oldest->GetValue().lastAccess)
            oldest = &node;
    }
    if (!oldest)
        return;
    SharedData key = oldest->GetKey();
    RemoveResource(cache, key, deferred);
    // An entry on its way out still has its data: its destruction takes this lock first.
    if (void** entry = cache.entries.FindValue(key))
    {
        if (EntryComponent* data = *entry ? EntryOf(*entry) : nullptr)
        {
            if (void* block = PrivateLoadLockedRef(data->freeCacheObservable))
            {
                deferred.freed = ObservableRef::Adopt(static_cast<ObservableRecord*>(block));
                deferred.freedKey = std::move(key);
            }
        }
    }
}

Result<void> InsertResource(CacheComponent& cache, const SharedData& key, SharedData&& resource, Float64 accessTime,
                            UniversalDateTime creationTime, Deferred& deferred)
{
    Bool created = false;
    ResourceMap::Entry* node = cache.resources.InsertEntry(key, key.GetHash(), created);
    if (!node)
        return CreateOutOfMemoryError(Here(__LINE__));
    ResourceRecord& record = node->GetValue();
    deferred.Release(std::move(record.resource));
    record.resource = std::move(resource);
    record.lastAccess = accessTime;
    record.creationTime = creationTime;
    return OK;
}

// Removes the key's node only when it holds this entry: after a Reset a newer entry of the key owns the node.
Bool RemoveEntryNode(CacheComponent& cache, const SharedData& key, const void* entry)
{
    EntryMap::Entry* node = cache.entries.FindHashed(key, key.GetHash());
    if (!node || node->GetValue() != entry)
        return false;
    cache.entries.Erase(cache.entries.GetIterator(node));
    return true;
}

Bool IsCancelledState(const CoreJobState* state)
{
    return state && state->runState.load(std::memory_order_acquire) < 0;
}

// The key's creation while its job has not finished; a finished job left in the map (a creation cancelled before
// it ran) counts as none and goes.
Creation* RunningCreation(CacheComponent& cache, const SharedData& key)
{
    CreationMap::Entry* node = cache.creations.FindHashed(key, key.GetHash());
    if (!node)
        return nullptr;
    CoreJobState* state = static_cast<CoreJobState*>(node->GetValue().job.GetState());
    if (state && IsJobFinished(state))
    {
        cache.creations.Erase(cache.creations.GetIterator(node));
        return nullptr;
    }
    return &node->GetValue();
}

// The end of a creation: its node goes unless a newer creation owns it.
void EndCreation(CacheComponent& cache, const SharedData& key, UInt64 serial)
{
    CreationMap::Entry* node = cache.creations.FindHashed(key, key.GetHash());
    if (node && node->GetValue().serial == serial)
        cache.creations.Erase(cache.creations.GetIterator(node));
}

// ---- The jobs.

// What a creation or observer job carries: the cache (weakly: it lives as long as an entry holds it), the key,
// the ready callback and, for a creation, its serial.
struct JobWork
{
    WeakRef cache;
    SharedData key;
    AsyncResourceReadyCallback ready;
    UInt64 serial = 0;
};

// Owns a JobWork from the kernel allocator inside a closure.
struct OwnedWork
{
    JobWork* work;
    explicit OwnedWork(JobWork* w) : work(w) {}
    OwnedWork(OwnedWork&& other) noexcept : work(std::exchange(other.work, nullptr)) {}
    OwnedWork& operator=(OwnedWork&&) = delete;
    ~OwnedWork()
    {
        if (work)
        {
            work->~JobWork();
            HookFree(work);
        }
    }
};

// The calling job's work needs the cache: a new reference, or null when it is gone.
ObjectRef HoldCache(const JobWork& work)
{
    return ObjectRef::Adopt(PrivateLoadLockedRef(work.cache));
}

const Data& ResourceValue(const CacheComponent& cache, const SharedData& resource)
{
    return resource ? resource.GetData() : cache.defaultValue;
}

Result<void> RunCreation(JobWork& work)
{
    ObjectRef held = HoldCache(work);
    CacheComponent* cache = CacheOf(held.GetPointer());
    if (!cache)
        return OK;
    Result<SharedData> made = cache->create.Invoke(work.key);
    if (made && ThreadServicesInterface::IsCurrentJobCancelled())
        made = Result<SharedData>(CreateStandardError(CORE_ERROR::OPERATION_CANCELLED, Here(__LINE__)));
    Deferred deferred;
    if (!made)
    {
        // A cancellation records nothing; any other failure is reported and recorded as a null resource.
        const Error error = made.GetError();
        const Bool cancelled = IsCancelledError(error);
        ReportError(error);
        Result<void> inserted = OK;
        cache->lock.Lock();
        if (!cancelled)
        {
            EvictIfFull(*cache, deferred);
            inserted = InsertResource(*cache, work.key, SharedData(), Now(), UniversalDateTime::GetNow(), deferred);
        }
        EndCreation(*cache, work.key, work.serial);
        cache->lock.Unlock();
        ReportError(deferred.Run().GetError());
        ReportError(inserted.GetError());
        return OK;
    }
    SharedData resource;
    resource = std::move(made.GetValue());
    SharedData kept = resource;
    cache->lock.Lock();
    EvictIfFull(*cache, deferred);
    Result<void> inserted =
        InsertResource(*cache, work.key, std::move(kept), Now(), UniversalDateTime::GetNow(), deferred);
    EndCreation(*cache, work.key, work.serial);
    cache->lock.Unlock();
    ReportError(deferred.Run().GetError());
    if (!inserted)
    {
        ReportError(inserted.GetError());
        return OK;
    }
    if (!work.ready.IsEmpty())
        ReportError(work.ready.Invoke(work.key.GetData(), ResourceValue(*cache, resource)).GetError());
    return OK;
}

Result<void> RunObserver(JobWork& work)
{
    ObjectRef held = HoldCache(work);
    CacheComponent* cache = CacheOf(held.GetPointer());
    if (!cache || work.ready.IsEmpty())
        return OK;
    SharedData resource;
    cache->lock.Lock();
    (void)UseResource(*cache, work.key, resource);
    cache->lock.Unlock();
    (void)work.ready.Invoke(work.key.GetData(), ResourceValue(*cache, resource));
    return OK;
}

// A creation (RunCreation) or observer job with a state of its own, so that it can be waited for and observed
// before it was enqueued.
Result<JobRef> MakeCacheJob(void* cacheObject, const SharedData& key, AsyncResourceReadyCallback&& ready, UInt64 serial,
                            Bool creation)
{
    SourceLocation location = Here(__LINE__);
    void* memory = HookAlloc(Int(sizeof(JobWork)), true, &location);
    if (!memory)
        return CreateOutOfMemoryError(location);
    OwnedWork owned(new (memory) JobWork());
    JobWork& work = *owned.work;
    Result<void> weak = WeakRefServices::AddWeakReference(work.cache, cacheObject);
    if (!weak)
        return weak.GetError();
    work.key = key;
    work.ready = std::move(ready);
    work.serial = serial;
    Result<JobRef> job =
        creation
            ? MakeClosureJob(ClosureJob::Closure([w = std::move(owned)]() mutable { return RunCreation(*w.work); }),
                             location)
            : MakeClosureJob(ClosureJob::Closure([w = std::move(owned)]() mutable { return RunObserver(*w.work); }),
                             location);
    if (!job)
        return job;
    if (!EnsureJobState(JobInterfacePart::FromBlock(job.GetValue().Get())))
        return CreateOutOfMemoryError(location);
    return job;
}

JobInterfacePart* PartOf(const JobRef& job)
{
    return JobInterfacePart::FromBlock(job.Get());
}

// Waits for a job through a wake-up observer: a worker that did not enqueue the job may wait too.
void WaitForCacheJob(const JobRef& job)
{
    // A creation that invalidates or asks for its own key is not waited for by itself.
    if (ThreadServicesInterface::GetCurrentJob() == job.Get())
        return;
    (void)ThreadServicesInterface::Wait(PartOf(job), WAIT_FOR_EVER, THREADSERVICES_WAIT_ANY_THREAD);
}

// ---- The slots of the cache interface.

Result<void> InvalidateCacheImpl(void* self, const SharedData& key)
{
    CacheComponent& cache = *static_cast<CacheComponent*>(self);
    Deferred deferred;
    cache.lock.Lock();
    Creation* running = RunningCreation(cache, key);
    JobRef job = running ? running->job : JobRef();
    RemoveResource(cache, key, deferred);
    cache.lock.Unlock();
    (void)deferred.Run();
    if (!job)
        return OK;
    // The creation stays listed until it ended, so that nobody starts the key anew meanwhile; then whatever it
    // stored goes.
    ThreadServicesInterface::Cancel(PartOf(job));
    WaitForCacheJob(job);
    cache.lock.Lock();
    CreationMap::Entry* node = cache.creations.FindHashed(key, key.GetHash());
    if (node && node->GetValue().job == job)
        cache.creations.Erase(cache.creations.GetIterator(node));
    RemoveResource(cache, key, deferred);
    cache.lock.Unlock();
    (void)deferred.Run();
    return OK;
}

ClassImpl* FindClass(const Id& id, const Char* message, Error& error)
{
    ClassImpl* cls = FindRegisteredClass(id);
    if (!cls)
        error = CreateStandardErrorWithMessage(CORE_ERROR::UNRESOLVED, Here(__LINE__), message);
    return cls;
}

Result<AsyncResourceCacheEntryRef> FindOrCreateImpl(void* self, const SharedData& key)
{
    CacheComponent& cache = *static_cast<CacheComponent*>(self);
    cache.lock.Lock();
    Bool created = false;
    EntryMap::Entry* node = cache.entries.InsertEntry(key, key.GetHash(), created);
    if (!node)
    {
        cache.lock.Unlock();
        return CreateOutOfMemoryError(Here(__LINE__));
    }
    // An entry whose last release is under way is not handed out: its destruction waits for this lock and then
    // leaves the node to the new entry.
    void* entry = node->GetValue();
    if (entry && PrivateAddReferenceIfAlive(entry))
    {
        cache.lock.Unlock();
        return AsyncResourceCacheEntryRef(ObjectRef::Adopt(entry));
    }
    Error error;
    ClassImpl* cls =
        FindClass(ASYNCRESOURCECACHEENTRY_CLASS_ID, "The class of cache entries is not registered.", error);
    // A node made here for an entry that cannot be made goes again: the cache stays as it was.
    auto drop = [&cache, node, created]()
    {
        if (created)
            cache.entries.Erase(cache.entries.GetIterator(node));
        else
            node->GetValue() = nullptr;
        cache.lock.Unlock();
    };
    if (!cls)
    {
        drop();
        return error;
    }
    Result<ObjectRef> made = ClassImpl::Create(cls);
    if (!made)
    {
        drop();
        return made.GetError();
    }
    EntryComponent* data = EntryOf(made.GetValue().GetPointer());
    data->cache = ObjectRef::Share(cache.self);
    data->cacheData = &cache;
    data->key = key;
    node->GetValue() = made.GetValue().GetPointer();
    cache.lock.Unlock();
    return AsyncResourceCacheEntryRef(std::move(made.GetValue()));
}

void ResetCache(void* self)
{
    CacheComponent& cache = *static_cast<CacheComponent*>(self);
    Deferred deferred;
    cache.lock.Lock();
    EntryMap entries(std::move(cache.entries));
    deferred.taken = std::move(cache.resources);
    cache.lock.Unlock();
    entries.Reset();
    (void)deferred.Run();
}

Result<AsyncResourceCacheStatistics> GetStatistics(void* self)
{
    CacheComponent& cache = *static_cast<CacheComponent*>(self);
    cache.lock.Lock();
    AsyncResourceCacheStatistics statistics{Int64(cache.entries.GetCount()), Int64(cache.resources.GetCount())};
    cache.lock.Unlock();
    return statistics;
}

CacheComponent::~CacheComponent()
{
    queue.Reset();
    ResourceMap taken(std::move(resources));
    for (ResourceMap::Entry& node : taken)
        ReleaseLater(std::move(node.GetValue().resource));
    taken.Reset();
    entries.Reset();
    creations.Reset();
}

// ---- The slots of the entry interface.

// The download queue, made on first need outside the lock; null with the error when it cannot be made.
JobQueueRef DownloadQueue(CacheComponent& cache, Error& error)
{
    cache.lock.Lock();
    JobQueueRef queue = cache.queue;
    Int threads = Int(cache.threadCount);
    cache.lock.Unlock();
    if (queue)
        return queue;
    JobQueueToken token = nullptr;
    Result<JobQueueImpl*> made =
        JobQueueInterface::Alloc(JOBQUEUE_TYPE_NORMAL_IDLE, threads, 0, "Async Download Queue", &token);
    if (!made)
    {
        error = made.GetError();
        return JobQueueRef();
    }
    JobQueueRef fresh = JobQueueRef::Adopt(made.GetValue());
    cache.lock.Lock();
    if (!cache.queue)
    {
        cache.queue = fresh;
        cache.queueToken = token;
    }
    queue = cache.queue;
    cache.lock.Unlock();
    // Another thread's queue won: this one goes.
    return queue;
}

Result<CacheData> GetDataImpl(void* self, AsyncResourceReadyCallback&& ready, Bool asynchronous)
{
    EntryComponent& entry = *static_cast<EntryComponent*>(self);
    CacheComponent* found = entry.cacheData;
    if (!found)
        return CreateNullptrError(Here(__LINE__));
    CacheComponent& cache = *found;
    JobRef job;
    JobQueueRef queue;
    Bool joined = false;
    for (;;)
    {
        cache.lock.Lock();
        CacheData answer;
        if (UseResource(cache, entry.key, answer.resource))
        {
            cache.lock.Unlock();
            answer.ready = true;
            return answer;
        }
        if (Creation* running = RunningCreation(cache, entry.key))
        {
            job = running->job;
            CoreJobState* state = static_cast<CoreJobState*>(job.GetState());
            if (IsCancelledState(state))
            {
                // A cancelled creation may still run: the key is made anew only after it ended.
                cache.lock.Unlock();
                WaitForCacheJob(job);
                job.Reset();
                continue;
            }
            if (entry.creation != running->serial)
            {
                entry.creation = running->serial;
                ++running->users;
            }
            joined = true;
            cache.lock.Unlock();
            break;
        }
        if (!queue || cache.queue.Get() != queue.Get())
        {
            cache.lock.Unlock();
            Error error;
            queue = DownloadQueue(cache, error);
            if (!queue)
                return error;
            continue;
        }
        const UInt64 serial = ++cache.nextCreation;
        Result<JobRef> made = MakeCacheJob(cache.self, entry.key, std::move(ready), serial, true);
        if (!made)
        {
            cache.lock.Unlock();
            return made.GetError();
        }
        Bool created = false;
        CreationMap::Entry* node = cache.creations.InsertEntry(entry.key, entry.key.GetHash(), created);
        if (!node)
        {
            cache.lock.Unlock();
            return CreateOutOfMemoryError(Here(__LINE__));
        }
        job = std::move(made.GetValue());
        node->GetValue() = Creation{job, serial, 1};
        entry.creation = serial;
        cache.lock.Unlock();
        // Enqueued after unlocking: a queue that runs the job at once on this thread must find the lock free.
        ThreadServicesInterface::Enqueue(PartOf(job), queue.Get());
        break;
    }
    if (!asynchronous)
    {
        WaitForCacheJob(job);
        CacheData answer;
        cache.lock.Lock();
        answer.ready = UseResource(cache, entry.key, answer.resource);
        cache.lock.Unlock();
        if (answer.ready)
            return answer;
    }
    if (joined && !ready.IsEmpty())
    {
        // Runs on the thread that finishes the creation, at once when it has finished already; it reads what
        // the creation recorded.
        Result<JobRef> observer = MakeCacheJob(cache.self, entry.key, std::move(ready), 0, false);
        if (!observer)
            return observer.GetError();
        Result<void> added =
            ThreadServicesInterface::AddFinishedObserver(PartOf(job), PartOf(observer.GetValue()), JOBQUEUE_NONE);
        if (!added)
            return added.GetError();
    }
    return CacheData{};
}

CacheCreationTime GetCacheCreationTime(void* self)
{
    EntryComponent& entry = *static_cast<EntryComponent*>(self);
    CacheComponent* cache = entry.cacheData;
    if (!cache)
        return CacheCreationTime{};
    cache->lock.Lock();
    CacheCreationTime answer;
    if (ResourceRecord* record = FindResource(*cache, entry.key))
        answer = CacheCreationTime{true, record->creationTime};
    cache->lock.Unlock();
    return answer;
}

ObservableRef ObservableFreeCache(void* self, Bool create)
{
    // No owner: the stand-in observable holds its owner counted, and the entry would keep itself alive.
    return GetLazyObservable(static_cast<EntryComponent*>(self)->freeCacheObservable, ObjectRef(),
                             FREE_CACHE_OBSERVABLE_NAME, create);
}

EntryComponent::~EntryComponent()
{
    CacheComponent* owner = cacheData;
    if (owner)
    {
        Deferred deferred;
        JobRef cancel;
        owner->lock.Lock();
        const Bool ownNode = RemoveEntryNode(*owner, key, self);
        if (owner->flags & ASYNCRESOURCECACHE_FLAG_LIMIT)
            EvictIfFull(*owner, deferred);
        else if (ownNode || !owner->entries.FindHashed(key, key.GetHash()))
            // Without a limit a resource lives as long as the key's entry.
            RemoveResource(*owner, key, deferred);
        CreationMap::Entry* node = creation ? owner->creations.FindHashed(key, key.GetHash()) : nullptr;
        if (node && node->GetValue().serial == creation && --node->GetValue().users == 0)
            cancel = node->GetValue().job;
        owner->lock.Unlock();
        ReportError(deferred.Run().GetError());
        if (cancel)
        {
            ThreadServicesInterface::Cancel(PartOf(cancel));
            // A creation cancelled before it started never runs: its node goes now. One that runs keeps it until it
            // ended, so that the key is not made twice at once.
            auto* state = static_cast<CoreJobState*>(cancel.GetState());
            if (state && state->runState.load(std::memory_order_acquire) == JOB_CANCELLED_BEFORE_RUN)
            {
                owner->lock.Lock();
                EndCreation(*owner, key, creation);
                owner->lock.Unlock();
            }
        }
    }
    PrivateResetLazyObservable(freeCacheObservable);
}

// The entry's copy: the same cache, key and observable, sharing the running creation.
Result<void> CopyEntry(void* destination, const void* source, const ComponentDefinition&)
{
    auto& to = *static_cast<EntryComponent*>(destination);
    const auto& from = *static_cast<const EntryComponent*>(source);
    PrivateAtomicRefCopy(to.freeCacheObservable, const_cast<LockedRefSlot&>(from.freeCacheObservable),
                         ReleaseObservableBlock);
    to.cache = from.cache;
    to.key = from.key;
    to.cacheData = from.cacheData;
    if (CacheComponent* cache = from.cacheData)
    {
        cache->lock.Lock();
        CreationMap::Entry* node = from.creation ? cache->creations.FindHashed(from.key, from.key.GetHash()) : nullptr;
        if (node && node->GetValue().serial == from.creation)
        {
            ++node->GetValue().users;
            to.creation = from.creation;
        }
        cache->lock.Unlock();
    }
    return OK;
}

// ---- Components and classes.

template <typename F> const void* Fn(F function)
{
    return reinterpret_cast<const void*>(function);
}

const void* const g_cacheFunctions[] = {Fn(&InvalidateCacheImpl), Fn(&FindOrCreateImpl), Fn(&ResetCache),
                                        Fn(&GetStatistics)};
static_assert(sizeof(g_cacheFunctions) / sizeof(g_cacheFunctions[0]) == AsyncResourceCacheInterface::METHOD_COUNT);
const ComponentMethods g_cacheMethods[] = {{&AsyncResourceCacheInterface::_declaration, g_cacheFunctions,
                                            Int(sizeof(g_cacheFunctions) / sizeof(g_cacheFunctions[0]))}};
const EntityBase* const g_cacheInterfaces[] = {&AsyncResourceCacheInterface::_declaration};

const void* const g_entryFunctions[] = {Fn(&GetDataImpl), Fn(&GetCacheCreationTime), Fn(&ObservableFreeCache)};
static_assert(sizeof(g_entryFunctions) / sizeof(g_entryFunctions[0]) == AsyncResourceCacheEntryInterface::METHOD_COUNT);
const ComponentMethods g_entryMethods[] = {{&AsyncResourceCacheEntryInterface::_declaration, g_entryFunctions,
                                            Int(sizeof(g_entryFunctions) / sizeof(g_entryFunctions[0]))}};
const EntityBase* const g_entryInterfaces[] = {&AsyncResourceCacheEntryInterface::_declaration};

void SetupCacheComponent(ComponentDefinition& component)
{
    SetComponentMethods(component, g_cacheInterfaces, 1, &BindComponentMethods<g_cacheMethods, 1>);
    // Not copyable: the class model refuses a copy of the cache.
    SetComponentDataOperations<CacheComponent>(component);
    component._selfPtrOffset = 0;
}

void SetupEntryComponent(ComponentDefinition& component)
{
    SetComponentMethods(component, g_entryInterfaces, 1, &BindComponentMethods<g_entryMethods, 1>);
    SetComponentDataOperations<EntryComponent>(component);
    component._copyFrom = &CopyEntry;
    component._selfPtrOffset = 0;
}

const MethodEntry* SlotEntry(const void* object, const InterfaceDeclaration& interface, Int index)
{
    if (!object)
        return nullptr;
    const MethodEntry* entry = GetObjectMethodEntry(object, interface, index);
    return entry && entry->function ? entry : nullptr;
}

// Calls slot INDEX of the object's INTERFACE, or answers fallback() without one.
template <typename INTERFACE, Int INDEX, typename FN, typename FALLBACK, typename... ARGS>
auto Call(void* object, FALLBACK&& fallback, ARGS&&... arguments)
{
    const MethodEntry* entry = SlotEntry(object, INTERFACE::_declaration, INDEX);
    if (!entry)
        return fallback();
    return MethodFunction<FN>(*entry)(static_cast<Char*>(object) + entry->adjustment, std::forward<ARGS>(arguments)...);
}

Error NoObject()
{
    return CreateNullptrError(Here(__LINE__));
}

} // namespace

ZELVO_INTERFACE_DECLARE(AsyncResourceCacheInterface, "net.zelvo.interface.asyncresourcecache",
                        &ObjectInterface::_declaration);
ZELVO_INTERFACE_DEFINE(g_asyncResourceCacheInterfaceDefinition, AsyncResourceCacheInterface,
                       "net.zelvo.interface.asyncresourcecache", 0);
ZELVO_INTERFACE_DECLARE(AsyncResourceCacheEntryInterface, "net.zelvo.interface.asyncresourcecacheentry",
                        &ObjectInterface::_declaration);
ZELVO_INTERFACE_DEFINE(g_asyncResourceCacheEntryInterfaceDefinition, AsyncResourceCacheEntryInterface,
                       "net.zelvo.interface.asyncresourcecacheentry", 0);
ZELVO_COMPONENT_REGISTER(g_asyncResourceCacheComponent, "net.zelvo.image.asyncresourcecacheimpl", &SetupCacheComponent);
ZELVO_COMPONENT_REGISTER(g_asyncResourceCacheEntryComponent, "net.zelvo.data.asyncresourceentrycacheimpl",
                         &SetupEntryComponent);

namespace
{
ComponentDefinition& CacheComponentDefinition()
{
    return g_asyncResourceCacheComponent;
}
ComponentDefinition& EntryComponentDefinition()
{
    return g_asyncResourceCacheEntryComponent;
}
ComponentDefinition* const g_cacheClassComponents[] = {&g_observerObjectComponent, &g_asyncResourceCacheComponent,
                                                       nullptr};
ComponentDefinition* const g_entryClassComponents[] = {&g_observerObjectComponent, &g_asyncResourceCacheEntryComponent,
                                                       nullptr};
} // namespace

ZELVO_CLASS_REGISTER(g_asyncResourceCacheClassDefinition, "net.zelvo.image.asyncresourcecacheimpl", CLASS_KIND::NORMAL,
                     g_cacheClassComponents);
ZELVO_CLASS_REGISTER(g_asyncResourceCacheEntryClassDefinition, "net.zelvo.data.asyncresourceentrycacheimpl",
                     CLASS_KIND::NORMAL, g_entryClassComponents);

// ---------------------------------------------------------------------------------------------------------
// The static part and the handles
// ---------------------------------------------------------------------------------------------------------

Result<AsyncResourceCacheRef> AsyncResourceCacheImpl::CreateImpl(UInt32 flags, Data&& defaultValue, Int threadCount,
                                                                 Int maximumResources,
                                                                 AsyncResourceCreateFunction&& create)
{
    Error error;
    ClassImpl* cls =
        FindClass(ASYNCRESOURCECACHE_CLASS_ID, "The class of asynchronous resource caches is not registered.", error);
    if (!cls)
        return error;
    Result<ObjectRef> made = ClassImpl::Create(cls);
    if (!made)
        return made.GetError();
    CacheComponent* cache = CacheOf(made.GetValue().GetPointer());
    if (!cache)
        return NoObject();
    cache->flags = flags;
    Data::MoveAssign(cache->defaultValue, defaultValue);
    cache->threadCount = Int64(threadCount);
    cache->maximumResources = Int64(maximumResources);
    cache->create = std::move(create);
    return AsyncResourceCacheRef(std::move(made.GetValue()));
}

Result<AsyncResourceCacheRef> AsyncResourceCacheRef::Create(UInt32 flags, Data&& defaultValue, Int threadCount,
                                                            Int maximumResources, AsyncResourceCreateFunction&& create)
{
    return AsyncResourceCacheStaticInterface::CreateImpl(flags, std::move(defaultValue), threadCount, maximumResources,
                                                         std::move(create));
}

Result<void> AsyncResourceCacheRef::InvalidateCacheImpl(const SharedData& key) const
{
    return Call<AsyncResourceCacheInterface, AsyncResourceCacheInterface::InvalidateCacheImpl,
                AsyncResourceCacheInterface::InvalidateCacheImplFn>(
        GetPointer(), [] { return Result<void>(NoObject()); }, key);
}

Result<AsyncResourceCacheEntryRef> AsyncResourceCacheRef::FindOrCreateImpl(const SharedData& key) const
{
    return Call<AsyncResourceCacheInterface, AsyncResourceCacheInterface::FindOrCreateImpl,
                AsyncResourceCacheInterface::FindOrCreateImplFn>(
        GetPointer(), [] { return Result<AsyncResourceCacheEntryRef>(NoObject()); }, key);
}

void AsyncResourceCacheRef::Reset() const
{
    Call<AsyncResourceCacheInterface, AsyncResourceCacheInterface::Reset, AsyncResourceCacheInterface::ResetFn>(
        GetPointer(), [] {});
}

Result<AsyncResourceCacheStatistics> AsyncResourceCacheRef::GetStatistics() const
{
    return Call<AsyncResourceCacheInterface, AsyncResourceCacheInterface::GetStatistics,
                AsyncResourceCacheInterface::GetStatisticsFn>(
        GetPointer(), [] { return Result<AsyncResourceCacheStatistics>(NoObject()); });
}

Result<CacheData> AsyncResourceCacheEntryRef::GetDataImpl(AsyncResourceReadyCallback&& ready, Bool asynchronous) const
{
    return Call<AsyncResourceCacheEntryInterface, AsyncResourceCacheEntryInterface::GetDataImpl,
                AsyncResourceCacheEntryInterface::GetDataImplFn>(
        GetPointer(), [] { return Result<CacheData>(NoObject()); }, std::move(ready), asynchronous);
}

CacheCreationTime AsyncResourceCacheEntryRef::GetCacheCreationTime() const
{
    return Call<AsyncResourceCacheEntryInterface, AsyncResourceCacheEntryInterface::GetCacheCreationTime,
                AsyncResourceCacheEntryInterface::GetCacheCreationTimeFn>(GetPointer(),
                                                                          [] { return CacheCreationTime{}; });
}

ObservableRef AsyncResourceCacheEntryRef::ObservableFreeCache(Bool create) const
{
    return Call<AsyncResourceCacheEntryInterface, AsyncResourceCacheEntryInterface::ObservableFreeCache,
                AsyncResourceCacheEntryInterface::ObservableFreeCacheFn>(
        GetPointer(), [] { return ObservableRef(); }, create);
}

// ---------------------------------------------------------------------------------------------------------
// Clearing
// ---------------------------------------------------------------------------------------------------------

void ClearAsyncResourceCache(const AsyncResourceCacheRef& handle)
{
    CacheComponent* cache = CacheOf(handle.GetPointer());
    if (!cache)
        return;
    Deferred deferred;
    cache->lock.Lock();
    deferred.taken = std::move(cache->resources);
    JobQueueRef queue = std::move(cache->queue);
    JobQueueToken token = cache->queueToken;
    cache->queueToken = reinterpret_cast<JobQueueToken>(~UIntPtr(0));
    cache->lock.Unlock();
    (void)deferred.Run();
    if (!queue)
        return;
    JobQueueInterface::CancelAndWait(queue.Get(), token);
    // The creations the stopped queue ended unrun are over.
    cache->lock.Lock();
    for (auto it = cache->creations.Begin(); it != cache->creations.End();)
    {
        auto* state = static_cast<CoreJobState*>(it->GetValue().job.GetState());
        if (state && IsJobFinished(state))
            it = cache->creations.Erase(it);
        else
            ++it;
    }
    cache->lock.Unlock();
}

void ClearAllAsyncResourceCaches()
{
    RegistryImpl* registry = RegistryImpl::Find(ASYNCRESOURCECACHE_REGISTRY_ID);
    RegistryIterator* iterator = registry ? RegistryImpl::PrivateCreateIterator(registry) : nullptr;
    if (!iterator)
        return;
    // Collected first: clearing waits for the download queues, which is no business of the registry's.
    BaseArray<AsyncResourceCacheRef> caches;
    for (; iterator->HasValue(); iterator->MoveToNext())
    {
        if (auto* cache =
                static_cast<const AsyncResourceCacheRef*>(iterator->GetEntry(&GetAsyncResourceCacheRefDataType())))
        {
            if (!caches.Append(*cache))
                ClearAsyncResourceCache(*cache);
        }
    }
    iterator->Free();
    for (const AsyncResourceCacheRef& cache : caches)
        ClearAsyncResourceCache(cache);
}

JobQueueImpl* PrivateGetAsyncDownloadQueue(const AsyncResourceCacheRef& handle)
{
    CacheComponent* cache = CacheOf(handle.GetPointer());
    if (!cache)
        return nullptr;
    cache->lock.Lock();
    JobQueueImpl* queue = cache->queue.Get();
    cache->lock.Unlock();
    return queue;
}

namespace
{
// A value type: copies add a reference to the cache object, destruction drops it.
constinit DataTypeImpl g_asyncResourceCacheRefType =
    MakeNativeDataType<AsyncResourceCacheRef>(Id::FromLiteral("zelvo::AsyncResourceCacheRef"));
} // namespace

const DataTypeImpl& GetAsyncResourceCacheRefDataType()
{
    return g_asyncResourceCacheRefType;
}

// ---------------------------------------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------------------------------------

ZELVO_STATIC_INTERFACE_DEFINE_BOUND(AsyncResourceCacheStaticInterface, "net.zelvo.interface.asyncresourcecache",
                                    ZELVO_ASYNCRESOURCECACHE_STATIC_METHODS, AsyncResourceCacheImpl);

#define ZELVO_DETAIL_FILL_ASYNCRESOURCECACHE_SLOT(NAME, FLAGS, TEXT, ...) table.NAME = &AsyncResourceCacheImpl::NAME;
void FillAsyncResourceCacheMethodTable(AsyncResourceCacheStaticInterface::MTable& table){
    ZELVO_ASYNCRESOURCECACHE_STATIC_METHODS(ZELVO_DETAIL_FILL_ASYNCRESOURCECACHE_SLOT)}
#undef ZELVO_DETAIL_FILL_ASYNCRESOURCECACHE_SLOT

ZELVO_IMPLEMENTATION_REGISTER(g_asyncResourceCacheImplementation, AsyncResourceCacheStaticInterface,
                              FillAsyncResourceCacheMethodTable, 0);
ZELVO_DETAIL_STATIC_INIT(
    g_asyncResourceCacheImplementation._implementationName = ASYNCRESOURCECACHE_IMPLEMENTATION_NAME)

namespace
{

// The observer of the run loop's exit: its connection, 0 while none.
constinit Int g_exitLoopConnection = 0;

Result<void> InitAsyncResourceCacheUnit()
{
    ObservableRef exitLoop = g_runLoopHooks.observableExitLoop.load(std::memory_order_acquire)(true);
    if (!exitLoop)
        return OK;
    Result<Int> connected = exitLoop.Connect(ObservableRef::Observer(
        [](const void*) -> Result<void>
        {
            ClearAllAsyncResourceCaches();
            return OK;
        }));
    if (!connected)
        return connected.GetError();
    g_exitLoopConnection = connected.GetValue();
    return OK;
}

void FreeAsyncResourceCacheUnit()
{
    ClearAllAsyncResourceCaches();
    if (Int connection = std::exchange(g_exitLoopConnection, 0))
    {
        if (ObservableRef exitLoop = g_runLoopHooks.observableExitLoop.load(std::memory_order_acquire)(false))
            (void)exitLoop.Disconnect(connection);
    }
}

} // namespace

// The run loop's end observable, which the unit's init connects to, is owned by an observer object.
ZELVO_DECLARATION_REGISTER(g_asyncCacheObserverClass, CLASS, "net.zelvo.class.observerobject");

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, &zelvo::InitAsyncResourceCacheUnit, &zelvo::FreeAsyncResourceCacheUnit,
                      {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"},
                      {zelvo::g_asyncCacheObserverClass, "zelvo/datadictionary.h"})
