// zelvo::Block<T>: a view of contiguous elements {pointer, count}. It owns nothing.
#pragma once

#include "zelvo/apibase.h"

namespace zelvo
{

template <typename T> class Block
{
public:
    constexpr Block() = default;
    constexpr Block(T* first, Int count) : _ptr(first), _count(count) {}
    template <Int N> constexpr Block(T (&array)[N]) : _ptr(array), _count(N) {}

    constexpr T* GetFirst() const { return _ptr; }
    constexpr Int GetCount() const { return _count; }
    constexpr Bool IsEmpty() const { return _count == 0; }
    constexpr T& operator[](Int index) const { return _ptr[index]; }
    constexpr T* begin() const { return _ptr; }
    constexpr T* end() const { return _ptr + _count; }
    // Elements [start, start + count) clipped to the block.
    constexpr Block Slice(Int start, Int count) const
    {
        if (start < 0)
            start = 0;
        if (start > _count)
            start = _count;
        if (count < 0 || count > _count - start)
            count = _count - start;
        return Block(_ptr + start, count);
    }

private:
    T* _ptr = nullptr;
    Int _count = 0;
};

} // namespace zelvo
