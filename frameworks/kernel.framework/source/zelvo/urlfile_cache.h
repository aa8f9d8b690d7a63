// Local copies of files behind any Url scheme, for code that needs a plain local file.
//
// UrlFileCache::FindOrCreateUrl copies a source Url once into a new file of the kernel's temporary folder (a UUID
// name with the source's suffix, mode 0600) and hands out the counted entry that names both; later requests for
// the same source (Url::IsSameValue, hashed by Url::GetHashCode) share it, and threads asking for a new source at
// once wait for the one copy. A copy that failed is remembered: every later request answers its error until
// FlushCache forgets the source. A sweep every 2 seconds (a timer on the one-thread queue "UrlFileCacheTimer",
// running only while the cache holds sources) drops the entries nobody else holds once they were unused for their
// keep time; the last reference of an entry deletes its file.
//
// The cache's map is guarded by one spin lock; copies, waits and file deletions run outside it. Its nodes are
// counted, so that a waiter or the creator still reads its node after FlushCache or the sweep took it out of the
// map; a node whose copy is under way stays in the map until the copy ends and is then removed by its creator.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/refcount.h"
#include "zelvo/registration.h"
#include "zelvo/result.h"
#include "zelvo/timevalue.h"
#include "zelvo/url.h"

namespace zelvo
{

struct UrlFileCacheEntryImpl;
class UrlFileCacheEntry;
struct DataTypeImpl;

#define ZELVO_URLFILECACHEENTRY_METHODS(METHOD)                                                                        \
    METHOD(Free, 0, "", void(::zelvo::UrlFileCacheEntryImpl*))                                                         \
    METHOD(GetSourceUrl, 0, "", ::zelvo::Url(const ::zelvo::UrlFileCacheEntryImpl*))                                   \
    METHOD(GetCacheUrl, 0, "", ::zelvo::Url(const ::zelvo::UrlFileCacheEntryImpl*))

// "net.zelvo.interface.urlfilecacheentry".
ZELVO_STATIC_INTERFACE(UrlFileCacheEntryInterface, ZELVO_URLFILECACHEENTRY_METHODS);

// One cached file: a counted block.
struct UrlFileCacheEntryImpl
{
    Url _sourceUrl;
    Url _cacheUrl;
    // Seconds of TimeValue::GetCurrent: the last sweep that saw the entry held (or its creation).
    TimeValue _lastUse;
    TimeValue _keepTime;

    // Deletes the cache file (a failure is only written as a diagnostic line), releases both Urls and frees the
    // block (the last reference calls it).
    static void Free(UrlFileCacheEntryImpl* entry);
    // The Urls (empty for a null entry).
    static Url GetSourceUrl(const UrlFileCacheEntryImpl* entry);
    static Url GetCacheUrl(const UrlFileCacheEntryImpl* entry);
};

class UrlFileCacheEntry
    : public CountedRef<UrlFileCacheEntryImpl, FreeOnLastRelease<UrlFileCacheEntryImpl, UrlFileCacheEntryInterface::Free>>
{
public:
    using CountedRef::CountedRef;

    static UrlFileCacheEntry Adopt(UrlFileCacheEntryImpl* entry)
    {
        UrlFileCacheEntry ref;
        ref.PrivateAdopt(entry);
        return ref;
    }
    static UrlFileCacheEntry Share(UrlFileCacheEntryImpl* entry)
    {
        UrlFileCacheEntry ref;
        ref.PrivateShare(entry);
        return ref;
    }

    Url GetSourceUrl() const { return UrlFileCacheEntryInterface::GetSourceUrl(Get()); }
    Url GetCacheUrl() const { return UrlFileCacheEntryInterface::GetCacheUrl(Get()); }
    UrlFileCacheEntryImpl* GetPointer() const { return Get(); }
};

#define ZELVO_URLFILECACHE_METHODS(METHOD)                                                                             \
    METHOD(IsAccessible, 0, "", ::zelvo::Bool(const ::zelvo::Url&))                                                    \
    METHOD(FindOrCreateUrl, 0, "",                                                                                     \
           ::zelvo::Result<::zelvo::UrlFileCacheEntry>(const ::zelvo::Url&, ::zelvo::TimeValue))                       \
    METHOD(FlushCache, 0, "", ::zelvo::Result<void>(const ::zelvo::Url&))

// "net.zelvo.interface.urlfilecache".
ZELVO_STATIC_INTERFACE(UrlFileCache, ZELVO_URLFILECACHE_METHODS);

struct UrlFileCacheImpl
{
    // Whether the Url's scheme is "file" or "network" (files the system reaches without a copy).
    static Bool IsAccessible(const Url& url);
    // The entry of source, copied now when the cache has none (keepTime: seconds an unused entry is kept; the keep
    // time of a later request is ignored). The copy's error, also for every later request until FlushCache; an
    // OperationCancelledError when the wait for another thread's copy was cancelled; OutOfMemoryError.
    [[nodiscard]] static Result<UrlFileCacheEntry> FindOrCreateUrl(const Url& source, TimeValue keepTime);
    // Forgets source (its file goes with the last holder of its entry); success whether or not it was cached.
    [[nodiscard]] static Result<void> FlushCache(const Url& source);
};

// The sweep period.
inline constexpr Float64 URLFILECACHE_SWEEP_SECONDS = 2.0;
inline constexpr const Char* URLFILECACHE_QUEUE_NAME = "UrlFileCacheTimer";
inline constexpr const Char* URLFILECACHE_ENTRY_TYPE_NAME = "zelvo::UrlFileCacheEntry";

// The static data type of the entries ("zelvo::UrlFileCacheEntry": a handle whose release frees the entry and whose
// text is the id and the address), made when the object system starts; its id reads "uninitialized" before that.
const DataTypeImpl* UrlFileCacheEntryType();

// For tests: runs one sweep now (as the timer does); the sources cached; whether the sweep timer exists.
void PrivateSweepUrlFileCache();
[[nodiscard]] Int PrivateUrlFileCacheCount();
[[nodiscard]] Bool PrivateUrlFileCacheHasTimer();

} // namespace zelvo
