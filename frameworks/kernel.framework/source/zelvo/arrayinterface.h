// zelvo::ArrayInterface: a writable array seen through the few operations that producers of elements need
// (its count, inserting a block at an index, appending one element), so that a conversion can fill arrays of
// any kind; and BaseArrayInterface, the adapter over a zelvo::BaseArray of trivially copyable elements.
#pragma once

#include <type_traits>

#include "zelvo/apibase.h"
#include "zelvo/basearray.h"
#include "zelvo/block.h"

namespace zelvo
{

class ArrayInterface
{
public:
    // The size in bytes of one element; producers check it before they write.
    virtual Int GetElementSize() const = 0;
    virtual Int GetCount() const = 0;
    // Inserts copies of count elements at index (index = count appends). False when the index lies outside
    // 0 .. count, the count is negative or memory is short; the array is unchanged then. The elements may lie
    // in the array itself.
    [[nodiscard]] virtual Bool Insert(Int index, const void* elements, Int count) = 0;
    // Appends one zero-initialized element: the address to store it at, or null when memory is short.
    [[nodiscard]] virtual void* Append() = 0;

    // Appends count elements at the end.
    [[nodiscard]] Bool AppendBlock(const void* elements, Int count) { return Insert(GetCount(), elements, count); }

protected:
    ArrayInterface() = default;
    ArrayInterface(const ArrayInterface&) = default;
    ArrayInterface& operator=(const ArrayInterface&) = default;
    ~ArrayInterface() = default;
};

// The adapter over one BaseArray; it holds a reference, so the array must outlive it.
template <typename ARRAY> class BaseArrayInterface final : public ArrayInterface
{
public:
    using ValueType = typename ARRAY::ValueType;
    static_assert(std::is_trivially_copyable_v<ValueType>, "the adapter copies elements as bytes");

    explicit BaseArrayInterface(ARRAY& array) noexcept : _array(array) {}

    Int GetElementSize() const override { return Int(sizeof(ValueType)); }
    Int GetCount() const override { return _array.GetCount(); }
    [[nodiscard]] Bool Insert(Int index, const void* elements, Int count) override
    {
        if (count < 0 || (count > 0 && !elements))
            return false;
        return _array.Insert(index, Block<const ValueType>(static_cast<const ValueType*>(elements), count));
    }
    [[nodiscard]] void* Append() override { return _array.Append(); }

    ARRAY& GetArray() const { return _array; }

private:
    ARRAY& _array;
};

template <typename ARRAY> BaseArrayInterface(ARRAY&) -> BaseArrayInterface<ARRAY>;

} // namespace zelvo
