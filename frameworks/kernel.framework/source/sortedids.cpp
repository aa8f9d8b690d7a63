// Sorted arrays of ids: the searches, the set insertion and the sorts.
#include "zelvo/sortedids.h"

#include <bit>
#include <utility>

#include "zelvo/registration.h"

namespace zelvo
{

namespace
{

// Ranges up to this size are left to the insertion sort.
constexpr Int INSERTION_LIMIT = 16;

// The lower-bound search shared by every array kind: key(i) gives the id of entry i.
template <typename KEY> Int SearchSorted(const Id& id, Int count, KEY key)
{
    Int low = 0;
    Int high = count;
    while (low < high)
    {
        Int middle = low + (high - low) / 2;
        if (CompareIdTexts(key(middle), id) < 0)
            low = middle + 1;
        else
            high = middle;
    }
    if (low < count && key(low) == id)
        return low;
    return ~low;
}

const Id EMPTY_ID{};

const Id& EntityId(const EntityBase* entity)
{
    return entity ? entity->GetId() : EMPTY_ID;
}

void SiftDown(Id* array, Int root, Int count)
{
    Id value = array[root];
    for (;;)
    {
        Int child = 2 * root + 1;
        if (child >= count)
            break;
        if (child + 1 < count && IdTextLess(array[child], array[child + 1]))
            ++child;
        if (!IdTextLess(value, array[child]))
            break;
        array[root] = array[child];
        root = child;
    }
    array[root] = value;
}

void HeapSortIds(Id* array, Int count)
{
    for (Int i = count / 2 - 1; i >= 0; --i)
        SiftDown(array, i, count);
    for (Int end = count - 1; end > 0; --end)
    {
        std::swap(array[0], array[end]);
        SiftDown(array, 0, end);
    }
}

// Puts the median of the first, middle and last element at the front.
void MedianToFront(Id* array, Int count)
{
    Id* a = array + 1;
    Id* b = array + count / 2;
    Id* c = array + count - 1;
    Id* median;
    if (IdTextLess(*a, *b))
        median = IdTextLess(*b, *c) ? b : (IdTextLess(*a, *c) ? c : a);
    else
        median = IdTextLess(*a, *c) ? a : (IdTextLess(*b, *c) ? c : b);
    std::swap(array[0], *median);
}

// Hoare partition around array[0]; answers the first index of the upper part (every element before it is not
// above the pivot, every element from it on is not below it). Both parts are non-empty.
Int Partition(Id* array, Int count)
{
    const Id pivot = array[0];
    Int i = 0;
    Int j = count;
    for (;;)
    {
        do
            ++i;
        while (i < count && IdTextLess(array[i], pivot));
        do
            --j;
        while (IdTextLess(pivot, array[j]));
        if (i >= j)
            break;
        std::swap(array[i], array[j]);
    }
    std::swap(array[0], array[j]);
    // The pivot sits at j; the upper part starts behind it.
    return j;
}

} // namespace

Int FindIdInSortedArray(const Id& id, const Id* array, Int count)
{
    return SearchSorted(id, count, [array](Int i) -> const Id& { return array[i]; });
}

Int FindIdInSortedPairArray(const Id& id, const IdPair* array, Int count)
{
    return SearchSorted(id, count, [array](Int i) -> const Id& { return array[i].id; });
}

Int FindEntityInSortedArray(const EntityBase* entity, const void* entries, Int count)
{
    const auto* bytes = static_cast<const unsigned char*>(entries);
    return SearchSorted(EntityId(entity), count,
                        [bytes](Int i) -> const Id&
                        {
                            const EntityBase* record;
                            std::memcpy(&record, bytes + i * 16, sizeof(record));
                            return EntityId(record);
                        });
}

Bool InsertIdIntoSortedSet(BaseArray<Id>& set, const Id& id)
{
    Int index = FindIdInSortedArray(id, set.GetFirst(), set.GetCount());
    if (index >= 0)
        return true;
    Id* place = set.InsertSpace(~index, 1);
    if (!place)
        return false;
    *place = id;
    Id::AddTextReference(id);
    return true;
}

void InsertionSortIds(Id* array, Int count)
{
    for (Int i = 1; i < count; ++i)
    {
        if (!IdTextLess(array[i], array[i - 1]))
            continue;
        Id value = array[i];
        Int j = i;
        do
        {
            array[j] = array[j - 1];
            --j;
        } while (j > 0 && IdTextLess(value, array[j - 1]));
        array[j] = value;
    }
}

void IntroSortIds(Id* array, Int count, Int depthLimit)
{
    while (count > INSERTION_LIMIT)
    {
        if (depthLimit <= 0)
        {
            HeapSortIds(array, count);
            return;
        }
        --depthLimit;
        MedianToFront(array, count);
        Int split = Partition(array, count);
        // The smaller side recursively, the larger one in this loop, so the stack stays logarithmic.
        Int lowerCount = split;
        Int upperCount = count - split - 1;
        if (lowerCount < upperCount)
        {
            IntroSortIds(array, lowerCount, depthLimit);
            array += split + 1;
            count = upperCount;
        }
        else
        {
            IntroSortIds(array + split + 1, upperCount, depthLimit);
            count = lowerCount;
        }
    }
    InsertionSortIds(array, count);
}

void SortIds(Id* array, Int count)
{
    Int depth = count > 1 ? 2 * Int(std::bit_width(UInt64(count))) : 0;
    IntroSortIds(array, count, depth);
}

} // namespace zelvo
