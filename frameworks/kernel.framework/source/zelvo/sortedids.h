// Sorted arrays of ids: the order (texts compared byte by byte as unsigned bytes, a text that begins a longer one
// first, so the empty id comes first), binary searches over arrays of ids, of {id, value} pairs and of entries
// that point at registration records, insertion into a sorted set, and the sorts that make the order.
//
// Two ids are the same when their words agree outside the owned-text bit and their texts agree; ids with equal
// words but other texts ("Aa" and "BB") are different ids and sort by their texts.
#pragma once

#include <cstring>

#include "zelvo/apibase.h"
#include "zelvo/basearray.h"
#include "zelvo/id.h"

namespace zelvo
{

struct EntityBase;

// <0, 0 or >0 as a's text sorts before, with or after b's.
inline Int CompareIdTexts(const Id& a, const Id& b)
{
    Int lengthA = a.GetLength();
    Int lengthB = b.GetLength();
    Int common = lengthA < lengthB ? lengthA : lengthB;
    if (common > 0 && a._text != b._text)
    {
        // memcmp compares as unsigned bytes.
        int order = std::memcmp(a._text, b._text, size_t(common));
        if (order != 0)
            return order;
    }
    return lengthA < lengthB ? -1 : (lengthA > lengthB ? 1 : 0);
}

inline Bool IdTextLess(const Id& a, const Id& b)
{
    return CompareIdTexts(a, b) < 0;
}

// An entry of a sorted {id, value} array. The id is not owned by the entry.
struct IdPair
{
    Id id;
    void* value;
};
static_assert(sizeof(IdPair) == 24);

// Binary searches: the index of the entry with the same id, or the complement (~) of the index at which it
// would be inserted. A count of 0 answers ~0.
Int FindIdInSortedArray(const Id& id, const Id* array, Int count);
Int FindIdInSortedPairArray(const Id& id, const IdPair* array, Int count);
// Over an array of 16-byte entries whose first word points at a registration record: found when the entry's
// record carries the same id as entity (a null entity or entry record stands for the empty id).
Int FindEntityInSortedArray(const EntityBase* entity, const void* entries, Int count);

// Inserts id into a sorted array used as a set, sharing its owned text; an id already present is skipped. False
// when memory runs out (nothing inserted).
[[nodiscard]] Bool InsertIdIntoSortedSet(BaseArray<Id>& set, const Id& id);

// Sorts ids into the order above. IntroSortIds partitions around medians of three, switches to a heap sort once
// depthLimit partitioning levels are used up (0: at once) and finishes small ranges by insertion.
void IntroSortIds(Id* array, Int count, Int depthLimit);
void InsertionSortIds(Id* array, Int count);
// IntroSortIds with the depth limit 2 log2(count).
void SortIds(Id* array, Int count);

} // namespace zelvo
