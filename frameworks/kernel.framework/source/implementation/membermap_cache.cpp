// The member-map caches of generic containers: installed by compare-exchange, entries published by compare-exchange
// of their bucket head, never grown.
#include "membermap_cache_p.h"

#include <limits>
#include <new>

#include "zelvo/basearray.h"
#include "zelvo/corehooks.h"
#include "zelvo/errorbase.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/hashmap.h"
#include "zelvo/objectsystem.h"
#include "zelvo/stringconversion.h"

namespace zelvo
{

namespace
{

SourceLocation Here(Int line)
{
    return SourceLocation{__FILE__, line, nullptr};
}

Error OutOfMemory(Int line)
{
    return CreateOutOfMemoryError(Here(line));
}

constexpr const Char* MEMBER_MAP_CACHE_SIGNATURE =
    "zelvo::HashMap<zelvo::ContainerDataType<>, const zelvo::MemberMap *, zelvo::DefaultCompare, "
    "zelvo::HashMapKeyValuePair, zelvo::DefaultAllocator, zelvo::HASHMAP_MODE::SYNCHRONIZED>";

void FreeEntry(MemberMapCacheEntry* entry)
{
    entry->~MemberMapCacheEntry();
    HookFree(entry);
}

// Allocates and clears a bucket array of the given power-of-two size.
std::atomic<MemberMapCacheEntry*>* NewBuckets(Int count, Int line)
{
    SourceLocation location = Here(line);
    void* block = HookAlloc(count * Int(sizeof(std::atomic<MemberMapCacheEntry*>)), true, &location);
    if (!block)
        return nullptr;
    auto* buckets = static_cast<std::atomic<MemberMapCacheEntry*>*>(block);
    for (Int i = 0; i < count; ++i)
        new (&buckets[i]) std::atomic<MemberMapCacheEntry*>(nullptr);
    return buckets;
}

// Walks the chain up to but excluding until; a null until means the whole chain. Keys match by the
// type object's address, with the hash as a cheap first test. Reading next needs no atomics
// because a published entry is never relinked.
MemberMapCacheEntry* FindIn(MemberMapCacheEntry* from, const MemberMapCacheEntry* until, UInt64 hash,
                            const DataTypeImpl* key)
{
    for (MemberMapCacheEntry* entry = from; entry && entry != until; entry = entry->next)
    {
        if (entry->hash == hash && entry->key.GetPointer() == key)
            return entry;
    }
    return nullptr;
}

Bool SameName(const InternedId& a, const InternedId& b)
{
    // Ids are interned, so equal names share one record and comparing addresses is enough.
    return a.GetRecord() == b.GetRecord();
}

// The index of the target member a source member maps to.
Result<Int> MemberIndex(Int position, Block<const Member> sourceMembers, Block<const Member> targetMembers,
                        const DataTypeImpl* source, const DataTypeImpl* runtime)
{
    // Named members are matched by name wherever they stand: source (x, y) against target (y, x)
    // gives 1 for position 0 and 0 for position 1. A name the target lacks is an error, with no
    // fallback to the position.
    const Member& member = sourceMembers[position];
    if (!member.name.IsEmpty())
    {
        for (Int i = 0; i < targetMembers.GetCount(); ++i)
        {
            if (SameName(targetMembers[i].name, member.name))
                return i;
        }
        DataType sourceHandle(source);
        DataType runtimeHandle(runtime);
        String message = FormattedStringToString(
            FormatText("Member @ of @ not found in @.", member.name.GetId(), sourceHandle, runtimeHandle));
        return IllegalArgumentErrorWithMessage(Here(__LINE__), message);
    }
    // One unnamed target member takes every unnamed source member.
    if (targetMembers.GetCount() == 1 && targetMembers[0].name.IsEmpty())
        return Int(0);
    // Otherwise an unnamed member keeps its position, provided the target member there is unnamed
    // too; position 2 against a target of two members is refused.
    if (UInt(position) < UInt(targetMembers.GetCount()) && targetMembers[position].name.IsEmpty())
        return position;
    return IllegalArgumentCondition(Here(__LINE__), "UInt(idx) < UInt(rta.count) && rta[idx].name.IsEmpty()");
}

Result<const MemberMap*> ComputeMemberMap(Block<const Member> sourceMembers, Block<const Member> targetMembers,
                                          const DataTypeImpl* source, const DataTypeImpl* runtime)
{
    // One index per source member, in source order. The first member that cannot be mapped ends
    // the computation, so no partial map is made.
    BaseArray<Int> indices;
    for (Int position = 0; position < sourceMembers.GetCount(); ++position)
    {
        Result<Int> index = MemberIndex(position, sourceMembers, targetMembers, source, runtime);
        if (!index)
            return index.GetError();
        if (!indices.Append(index.GetValue()))
            return OutOfMemory(__LINE__);
    }
    return DataTypeLib::GetMemberMap(Block<const Int>(indices.GetFirst(), indices.GetCount()));
}

} // namespace

// Threads may race to fill the slot. Each builds its cache with buckets before offering it, so one
// found in the slot is ready for lookups.
Result<MemberMapCache*> GetOrCreateMemberMapCache(MemberMapCacheRef& slot)
{
    for (;;)
    {
        MemberMapCache* cache = slot.load(std::memory_order_acquire);
        if (cache)
            return cache;
        SourceLocation location = Here(__LINE__);
        auto* made = static_cast<MemberMapCache*>(HookAlloc(Int(sizeof(MemberMapCache)), true, &location));
        if (!made)
            return OutOfMemory(__LINE__);
        new (made) MemberMapCache{nullptr, MEMBER_MAP_CACHE_BUCKETS - 1, {0, 0}, {0}, std::numeric_limits<Int>::max()};
        made->buckets = NewBuckets(MEMBER_MAP_CACHE_BUCKETS, __LINE__);
        if (!made->buckets)
        {
            HookFree(made);
            return OutOfMemory(__LINE__);
        }
        MemberMapCache* expected = nullptr;
        if (slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel, std::memory_order_acquire))
            return made;
        // Another thread was first. This cache was never visible to others; it is dropped, and the
        // next round loads the installed one. DestroyMemberMapCache leaves the header block itself
        // to this call.
        System::PrivateFreeWithDestructor(made, &DestroyMemberMapCache);
    }
}

// No other thread may use the cache by now: entries are freed without any check for readers.
void DestroyMemberMapCache(void* block)
{
    auto* cache = static_cast<MemberMapCache*>(block);
    if (!cache)
        return;
    Int count = cache->count.load(std::memory_order_acquire);
    if (count > 0 && cache->buckets)
        ShowSynchronizedHashMapDiagnostics(count, cache->mask, MEMBER_MAP_CACHE_SIGNATURE);
    if (cache->buckets)
    {
        for (Int i = 0; i <= cache->mask; ++i)
        {
            MemberMapCacheEntry* entry = cache->buckets[i].load(std::memory_order_acquire);
            while (entry)
            {
                MemberMapCacheEntry* next = entry->next;
                // The key's reference goes with the entry.
                FreeEntry(entry);
                entry = next;
            }
        }
        HookFree(cache->buckets);
        cache->buckets = nullptr;
    }
    cache->~MemberMapCache();
}

// Looks up and inserts without a lock. The key is source alone, so a cache must serve one runtime
// type only; with a second one, a known source would get the map made for the first.
Result<const MemberMap*> FindOrAddMemberMap(MemberMapCache& cache, const DataTypeImpl* source,
                                            Block<const Member> sourceMembers, Block<const Member> targetMembers,
                                            const DataTypeImpl* runtime)
{
    // A made cache always has its buckets; this only serves a header that came without them.
    if (!cache.buckets)
    {
        cache.buckets = NewBuckets(16, __LINE__);
        if (!cache.buckets)
            return OutOfMemory(__LINE__);
        cache.mask = 15;
    }
    UInt64 hash = PointerHash(source);
    // The mask keeps the low bits: hash 43 with mask 15 lands in bucket 11.
    std::atomic<MemberMapCacheEntry*>& bucket = cache.buckets[Int(hash & UInt64(cache.mask))];
    MemberMapCacheEntry* head = bucket.load(std::memory_order_acquire);
    if (MemberMapCacheEntry* found = FindIn(head, nullptr, hash, source))
        return found->map;

    // Two threads may both compute the map for one source; the publishing loop below decides whose
    // entry stays. A failure is not cached, so the next call tries again.
    Result<const MemberMap*> map = ComputeMemberMap(sourceMembers, targetMembers, source, runtime);
    if (!map)
        return map.GetError();
    SourceLocation location = Here(__LINE__);
    void* block = HookAlloc(Int(sizeof(MemberMapCacheEntry)), false, &location);
    if (!block)
        return OutOfMemory(__LINE__);
    auto* entry = new (block) MemberMapCacheEntry{head, hash, DataType(source), map.GetValue()};
    for (;;)
    {
        // On failure head is reloaded. The weak form may also fail with head unchanged; then the
        // scan below ends at once and the loop simply retries.
        if (bucket.compare_exchange_weak(head, entry, std::memory_order_acq_rel, std::memory_order_acquire))
        {
            cache.count.fetch_add(1, std::memory_order_acq_rel);
            return entry->map;
        }
        // Entries that appeared in front of the head we linked to may hold the same key.
        if (MemberMapCacheEntry* found = FindIn(head, entry->next, hash, source))
        {
            // The entry was never published, so no reader can hold it and it is freed at once.
            FreeEntry(entry);
            return found->map;
        }
        // Relinked to the current head before the next attempt. If the entry was linked to A and C
        // appeared in front, head is now C: only C is scanned, then the entry points to C.
        entry->next = head;
    }
}

} // namespace zelvo
