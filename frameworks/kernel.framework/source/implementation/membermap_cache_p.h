// The member maps between two containers, cached in the target's generic container without a lock: a map from the
// source generic container (by address) to the member map that carries its members over onto the target's.
#pragma once

#include <atomic>

#include "zelvo/datatype.h"
#include "zelvo/datatypelib.h"

namespace zelvo
{

struct MemberMapCacheEntry
{
    MemberMapCacheEntry* next;
    UInt64 hash;
    // The source generic container; the entry holds one reference (none for a static record).
    DataType key;
    const MemberMap* map;
};

// Laid out as the synchronized instance maps: buckets, mask, two unused words, entry count, growth threshold. A
// made cache has 128 buckets and never grows.
struct MemberMapCache
{
    std::atomic<MemberMapCacheEntry*>* buckets;
    Int mask;
    UInt64 unused[2];
    std::atomic<Int> count;
    Int threshold;
};

// The slot of a generic container; filled once and never replaced while the record lives.
using MemberMapCacheRef = std::atomic<MemberMapCache*>;

inline constexpr Int MEMBER_MAP_CACHE_BUCKETS = 128;

// The cache of the slot, made and installed by compare-exchange on first use; OutOfMemoryError when it cannot be made.
[[nodiscard]] Result<MemberMapCache*> GetOrCreateMemberMapCache(MemberMapCacheRef& slot);

// Frees every entry (after releasing its key) and the buckets, reporting a map that still has entries. Made for
// System::PrivateFreeWithDestructor; the container set's reset takes the cache out of its slot first.
void DestroyMemberMapCache(void* cache);

// The member map that carries the members of the source generic container onto the target's, found by the source's
// address or computed (names by interned record, unnamed members by position) and published once. "runtime" names
// the target in the message of a missing member. Nothing is cached after a failure.
[[nodiscard]] Result<const MemberMap*> FindOrAddMemberMap(MemberMapCache& cache, const DataTypeImpl* source,
                                                          Block<const Member> sourceMembers,
                                                          Block<const Member> targetMembers,
                                                          const DataTypeImpl* runtime);

} // namespace zelvo
