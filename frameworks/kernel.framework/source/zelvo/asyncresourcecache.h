// Asynchronous resource caches: keys mapped to resources that a creation function makes in the background on the
// cache's own job queue, the "Async Download Queue", so that a slow resource is made once and shared by everyone
// who asks for its key.
//
// A caller asks the cache for the entry of a key (FindOrCreateImpl) and the entry for the resource (GetDataImpl):
// the first request starts the creation job, later ones find the resource, wait for the running job or register a
// ready callback on it. The cache drops single resources (InvalidateCacheImpl) or all of them (Reset), counts its
// entries and resources, can keep its resources within a maximum by dropping the least recently used one (flag
// bit 0), and loses its resources and its queue when the run loop exits, when it is an entry of the registry
// "net.zelvo.registry.asyncresourcecache".
//
// Keys and resources are SharedData values: counted, immutable Data values that carry their hash (the hash code of
// the value's data type; 0 for the empty value, which a null SharedData stands for). Keys are equal by
// Data::IsEqual.
//
// One lock per cache guards its maps and its queue. It is never held while a job is cancelled or waited for,
// while an observer or a ready callback runs, or while a resource is released: removed resources go to release
// jobs (closure jobs whose destruction drops them) after the lock was let go. Creation and observer jobs hold the
// cache only weakly while they wait in a queue. The entries of one key share its running creation (also entries
// made anew after a Reset), so a key is never made twice at once.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/datadictionary.h"
#include "zelvo/datatype.h"
#include "zelvo/datetime.h"
#include "zelvo/delegate.h"
#include "zelvo/objectbase.h"
#include "zelvo/refcount.h"
#include "zelvo/registration.h"
#include "zelvo/result.h"

namespace zelvo
{

// ---------------------------------------------------------------------------------------------------------
// Shared data values
// ---------------------------------------------------------------------------------------------------------

// The counted record of a SharedData: the value and its hash.
struct SharedDataRecord
{
    Data value;
    UInt64 hash = 0;
};
void FreeSharedDataRecord(SharedDataRecord* record);

class SharedData : public CountedRef<SharedDataRecord, FreeOnLastRelease<SharedDataRecord, &FreeSharedDataRecord>>
{
public:
    using CountedRef::CountedRef;

    // A shared value taking value over (value is left empty); an empty value gives null. OutOfMemoryError.
    [[nodiscard]] static Result<SharedData> Create(Data&& value);
    // A shared copy of value; the copy's error or OutOfMemoryError.
    [[nodiscard]] static Result<SharedData> CreateCopy(const Data& value);
    // A shared value of type holding a copy of value.
    template <typename T> [[nodiscard]] static Result<SharedData> Of(const DataTypeImpl& type, const T& value)
    {
        Data data;
        Result<void> set = data.SetValue(type, value);
        if (!set)
            return set.GetError();
        return Create(std::move(data));
    }

    // The value (an empty Data for null).
    const Data& GetData() const;
    // The hash of the value; 0 for null.
    UInt64 GetHash() const { return Get() ? Get()->hash : 0; }
    // Equal hashes and Data::IsEqual; null equals null and an empty value.
    static Bool IsEqual(const SharedData& a, const SharedData& b);
};

// ---------------------------------------------------------------------------------------------------------
// The interfaces
// ---------------------------------------------------------------------------------------------------------

struct JobQueueImpl;
class AsyncResourceCacheRef;
class AsyncResourceCacheEntryRef;

// Makes the resource of a key: the resource (null for none), or an error. An OperationCancelledError is not
// recorded; any other error is written as one diagnostic line and recorded as a null resource.
using AsyncResourceCreateFunction = Delegate<Result<SharedData>(const SharedData& key)>;
// Told that the resource of a key is ready: the key's value (empty for the empty key) and the resource's value
// (the cache's default value when the resource is null). Runs on the thread that made the resource or that
// finished its creation, never under the cache's lock.
using AsyncResourceReadyCallback = Delegate<Result<void>(const Data& key, const Data& resource)>;

// The answer of GetDataImpl: ready with the resource (null after a failed creation), or not ready.
struct CacheData
{
    Bool ready = false;
    SharedData resource;
};

// The answer of GetCacheCreationTime: whether a resource is cached, and when it was made.
struct CacheCreationTime
{
    Bool exists = false;
    UniversalDateTime time;
};

// The counts of GetStatistics.
struct AsyncResourceCacheStatistics
{
    Int64 entryCount = 0;
    Int64 resourceCount = 0;
};

// The argument of "ObservableFreeCache": the key whose resource the cache dropped to stay within its maximum.
struct CacheFreed
{
    SharedData key;
};

// Flag bit 0 of CreateImpl: keep at most the maximum number of resources.
inline constexpr UInt32 ASYNCRESOURCECACHE_FLAG_LIMIT = 0x1;

#define ZELVO_ASYNCRESOURCECACHE_METHODS(METHOD)                                                                       \
    METHOD(InvalidateCacheImpl, 0, "", ::zelvo::Result<void>(void*, const ::zelvo::SharedData&))                       \
    METHOD(FindOrCreateImpl, 0, "",                                                                                    \
           ::zelvo::Result<::zelvo::AsyncResourceCacheEntryRef>(void*, const ::zelvo::SharedData&))                    \
    METHOD(Reset, 0, "", void(void*))                                                                                  \
    METHOD(GetStatistics, 0, "", ::zelvo::Result<::zelvo::AsyncResourceCacheStatistics>(void*))

#define ZELVO_ASYNCRESOURCECACHEENTRY_METHODS(METHOD)                                                                  \
    METHOD(GetDataImpl, 0, "",                                                                                         \
           ::zelvo::Result<::zelvo::CacheData>(void*, ::zelvo::AsyncResourceReadyCallback&&, ::zelvo::Bool))           \
    METHOD(GetCacheCreationTime, 0, "", ::zelvo::CacheCreationTime(void*))                                             \
    METHOD(ObservableFreeCache, 0, "", ::zelvo::ObservableRef(void*, ::zelvo::Bool))

// "net.zelvo.interface.asyncresourcecache" and "net.zelvo.interface.asyncresourcecacheentry" (base the object
// interface).
ZELVO_INTERFACE(AsyncResourceCacheInterface, ZELVO_ASYNCRESOURCECACHE_METHODS);
ZELVO_INTERFACE(AsyncResourceCacheEntryInterface, ZELVO_ASYNCRESOURCECACHEENTRY_METHODS);

// The static part of the cache interface, implemented by "AsyncResourceCacheImpl": a new cache of the flags, the
// default value (moved in), the download queue's thread count, the maximum number of resources and the creation
// function (moved in).
#define ZELVO_ASYNCRESOURCECACHE_STATIC_METHODS(METHOD)                                                                \
    METHOD(CreateImpl, 0, "",                                                                                          \
           ::zelvo::Result<::zelvo::AsyncResourceCacheRef>(::zelvo::UInt32, ::zelvo::Data&&, ::zelvo::Int,             \
                                                           ::zelvo::Int, ::zelvo::AsyncResourceCreateFunction &&))

ZELVO_STATIC_INTERFACE(AsyncResourceCacheStaticInterface, ZELVO_ASYNCRESOURCECACHE_STATIC_METHODS);

inline constexpr Id ASYNCRESOURCECACHE_CLASS_ID = Id::FromLiteral("net.zelvo.image.asyncresourcecacheimpl");
inline constexpr Id ASYNCRESOURCECACHEENTRY_CLASS_ID = Id::FromLiteral("net.zelvo.data.asyncresourceentrycacheimpl");
inline constexpr Id ASYNCRESOURCECACHE_REGISTRY_ID = Id::FromLiteral("net.zelvo.registry.asyncresourcecache");
inline constexpr Id FREE_CACHE_OBSERVABLE_NAME = Id::FromLiteral("ObservableFreeCache");
inline constexpr const Char* ASYNCRESOURCECACHE_IMPLEMENTATION_NAME = "AsyncResourceCacheImpl";

// The implementation of the static part.
struct AsyncResourceCacheImpl
{
    // A new object of the cache class (the class model's error when it cannot be made).
    [[nodiscard]] static Result<AsyncResourceCacheRef> CreateImpl(UInt32 flags, Data&& defaultValue, Int threadCount,
                                                                  Int maximumResources,
                                                                  AsyncResourceCreateFunction&& create);
};

// ---------------------------------------------------------------------------------------------------------
// The handles
// ---------------------------------------------------------------------------------------------------------
//
// Counted references to objects implementing the interfaces, or null. Every operation on null, or on an object
// without the interface, answers a NullptrError where it has a result, and no value, null or nothing otherwise.

class AsyncResourceCacheRef
{
public:
    AsyncResourceCacheRef() noexcept = default;
    explicit AsyncResourceCacheRef(ObjectRef object) noexcept : _object(std::move(object)) {}

    // CreateImpl through the static interface; the default thread count is 8, the default maximum 500.
    [[nodiscard]] static Result<AsyncResourceCacheRef> Create(UInt32 flags, Data&& defaultValue, Int threadCount,
                                                              Int maximumResources,
                                                              AsyncResourceCreateFunction&& create);

    // Drops the key's resource: a running creation is cancelled and waited for; the key then has no resource.
    [[nodiscard]] Result<void> InvalidateCacheImpl(const SharedData& key) const;
    // The entry of the key: the one callers hold, or a new one.
    [[nodiscard]] Result<AsyncResourceCacheEntryRef> FindOrCreateImpl(const SharedData& key) const;
    // Forgets every entry and drops every resource; entries that callers hold go on working.
    void Reset() const;
    [[nodiscard]] Result<AsyncResourceCacheStatistics> GetStatistics() const;

    void Reset(std::nullptr_t) { _object.Reset(); }
    explicit operator bool() const { return bool(_object); }
    void* GetPointer() const { return _object.GetPointer(); }
    const ObjectRef& GetObject() const { return _object; }
    friend Bool operator==(const AsyncResourceCacheRef& a, const AsyncResourceCacheRef& b)
    {
        return a.GetPointer() == b.GetPointer();
    }

private:
    ObjectRef _object;
};

class AsyncResourceCacheEntryRef
{
public:
    AsyncResourceCacheEntryRef() noexcept = default;
    explicit AsyncResourceCacheEntryRef(ObjectRef object) noexcept : _object(std::move(object)) {}

    // The resource: ready at once when it is cached (its access time refreshed). Otherwise the creation is started
    // (ready then travels with it) or joined (ready runs as an observer after it); asynchronous answers not ready,
    // a synchronous call waits for the creation and answers ready when it recorded a resource.
    [[nodiscard]] Result<CacheData> GetDataImpl(AsyncResourceReadyCallback&& ready, Bool asynchronous) const;
    // When the cached resource was made (a failed creation: when it failed); no value without one.
    CacheCreationTime GetCacheCreationTime() const;
    // The observable told when the cache drops this key's resource to stay within its maximum (argument
    // CacheFreed); made now with create, otherwise null until it was made.
    ObservableRef ObservableFreeCache(Bool create) const;

    void Reset() { _object.Reset(); }
    explicit operator bool() const { return bool(_object); }
    void* GetPointer() const { return _object.GetPointer(); }
    const ObjectRef& GetObject() const { return _object; }

private:
    ObjectRef _object;
};

// ---------------------------------------------------------------------------------------------------------
// Clearing, the data type, tests
// ---------------------------------------------------------------------------------------------------------

// Drops every resource of the cache and stops its download queue (cancelled and waited for; a later creation makes
// a new one).
void ClearAsyncResourceCache(const AsyncResourceCacheRef& cache);
// ClearAsyncResourceCache for every cache of "net.zelvo.registry.asyncresourcecache"; done when the run loop exits
// and in the unit's free step.
void ClearAllAsyncResourceCaches();

// The data type of AsyncResourceCacheRef values ("zelvo::AsyncResourceCacheRef"), the type of the registry's
// entries.
const DataTypeImpl& GetAsyncResourceCacheRefDataType();

// For tests: the cache's download queue (not counted; null before the first creation and after a clearing).
[[nodiscard]] JobQueueImpl* PrivateGetAsyncDownloadQueue(const AsyncResourceCacheRef& cache);

} // namespace zelvo
