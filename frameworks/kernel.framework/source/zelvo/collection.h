// Copying a run source into the existing elements of a container: CopyFromArray, the strided runs it reads,
// and the run sources over a BaseArray and over a zelvo::Block.
#pragma once

#include <concepts>

#include "zelvo/basearray.h"

namespace zelvo
{

inline constexpr SourceLocation COLLECTION_LOCATION_COPY{"collection", 946, nullptr};

// A run of a source's elements: the element at index first + i lies i * stride bytes behind pointer; stride 0
// means that every element of the run is the one value at pointer. An index outside the source gives a run
// with count 0 whose first is the index.
template <typename T> struct StridedRun
{
    const T* pointer = nullptr;
    Int count = 0;
    Int stride = 0;
    Int first = 0;
};

// What CopyFromArray reads: GetCount() and GetStridedBlock(index), the run that holds index. The element type
// is part of the run, so a source of another element type does not match.
template <typename SOURCE, typename T>
concept RunSourceOf = requires(const SOURCE& source, Int index)
{
    {
        source.GetCount()
        } -> std::convertible_to<Int>;
    {
        source.GetStridedBlock(index)
        } -> std::same_as<StridedRun<T>>;
};

// The run source over contiguous elements (a BaseArray, a zelvo::Block): one run.
template <typename T> class ContiguousRunSource
{
public:
    ContiguousRunSource(const T* first, Int count) : _first(first), _count(count < 0 ? 0 : count) {}
    ContiguousRunSource(Block<const T> block) : ContiguousRunSource(block.GetFirst(), block.GetCount()) {}
    ContiguousRunSource(Block<T> block) : ContiguousRunSource(block.GetFirst(), block.GetCount()) {}
    template <Int C, BASEARRAYFLAGS F, typename A>
    ContiguousRunSource(const BaseArray<T, C, F, A>& array) : ContiguousRunSource(array.GetFirst(), array.GetCount())
    {
    }

    Int GetCount() const { return _count; }
    StridedRun<T> GetStridedBlock(Int index) const
    {
        if (index < 0 || index >= _count)
            return StridedRun<T>{nullptr, 0, Int(sizeof(T)), index};
        return StridedRun<T>{_first, _count, Int(sizeof(T)), 0};
    }

private:
    const T* _first;
    Int _count;
};

template <typename T> ContiguousRunSource(Block<T>) -> ContiguousRunSource<std::remove_const_t<T>>;
template <typename T, Int C, BASEARRAYFLAGS F, typename A>
ContiguousRunSource(const BaseArray<T, C, F, A>&) -> ContiguousRunSource<T>;

namespace details
{
template <typename T, typename SOURCE> decltype(auto) AsRunSource(const SOURCE& source)
{
    if constexpr (RunSourceOf<SOURCE, T>)
        return (source);
    else
    {
        static_assert(std::is_constructible_v<ContiguousRunSource<T>, const SOURCE&>,
                      "the source is not a run source of the destination's element type");
        return ContiguousRunSource<T>(source);
    }
}
} // namespace details

// Assigns n source elements from sourceIndex on to the existing destination elements from destinationIndex
// on, in order (n < 0: to the source's end). Counted elements take the new reference before they drop the
// old one, so an element assigned its own value changes no count. When the source or the destination runs
// out first: IllegalArgumentError at "collection" 946, with the elements assigned so far kept; a failing
// element copy answers OutOfMemoryError there.
template <typename T, Int C, BASEARRAYFLAGS F, typename A, typename SOURCE>
Result<void> CopyFromArray(BaseArray<T, C, F, A>& destination, const SOURCE& anySource, Int sourceIndex = 0,
                           Int destinationIndex = 0, Int n = -1)
{
    const auto& source = details::AsRunSource<T>(anySource);
    if (n < 0)
        n = Int(source.GetCount()) - sourceIndex;
    if (sourceIndex < 0 || destinationIndex < 0 || n < 0)
        return PrivateSetCurrentErrorOfType(COLLECTION_LOCATION_COPY, 2);
    StridedRun<T> run;
    Bool haveRun = false;
    while (n > 0)
    {
        if (!haveRun || sourceIndex < run.first || sourceIndex - run.first >= run.count)
        {
            run = source.GetStridedBlock(sourceIndex);
            haveRun = true;
        }
        Int left = run.pointer && sourceIndex >= run.first ? run.first + run.count - sourceIndex : 0;
        Int room = destination.GetCount() - destinationIndex;
        Int k = left < room ? left : room;
        if (k <= 0)
            return PrivateSetCurrentErrorOfType(COLLECTION_LOCATION_COPY, 2);
        if (k > n)
            k = n;
        const char* from = reinterpret_cast<const char*>(run.pointer) + (sourceIndex - run.first) * run.stride;
        T* to = destination.GetFirst() + destinationIndex;
        if (ElementOps<T>::TRIVIAL && run.stride == Int(sizeof(T)))
        {
            std::memmove(static_cast<void*>(to), from, size_t(k) * sizeof(T));
        }
        else
        {
            for (Int i = 0; i < k; ++i)
                if (!ElementOps<T>::Assign(to[i], *reinterpret_cast<const T*>(from + i * run.stride)))
                    return PrivateSetCurrentErrorOfType(COLLECTION_LOCATION_COPY, 0);
        }
        sourceIndex += k;
        destinationIndex += k;
        n -= k;
    }
    return OK;
}

template <typename T, Int MINCHUNK, BASEARRAYFLAGS FLAGS, typename ALLOCATOR>
template <typename SOURCE>
Result<void> BaseArray<T, MINCHUNK, FLAGS, ALLOCATOR>::CopyFromArray(const SOURCE& source, Int sourceIndex,
                                                                     Int destinationIndex, Int n)
{
    return zelvo::CopyFromArray(*this, source, sourceIndex, destinationIndex, n);
}

} // namespace zelvo
