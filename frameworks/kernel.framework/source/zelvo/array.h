// Arrays over memory that somebody else owns: BlockBufferAllocator serves one supplied block to the array
// that holds it while the block is free and large enough, and sends every other request to BASE.
#pragma once

#include "zelvo/basearray.h"

namespace zelvo
{

// The supplied buffer is never allocated or freed here: handing it out sets the in-use flag and giving it
// back clears it. Elements move as bytes, so only arrays of trivially copyable elements may use it; sizes
// are compared in bytes.
template <typename BASE = DefaultAllocator> class BlockBufferAllocator
{
public:
    static constexpr Bool TRIVIAL_ELEMENTS_ONLY = true;

    // Without a buffer every block comes from BASE.
    BlockBufferAllocator() noexcept : _buffer(nullptr), _bufferSize(0) {}
    BlockBufferAllocator(void* buffer, Int bufferSize) noexcept
        : _buffer(static_cast<Char*>(buffer)), _bufferSize(buffer && bufferSize > 0 ? bufferSize : 0)
    {
    }
    // The buffer goes along with the elements it may hold.
    BlockBufferAllocator(BlockBufferAllocator&& other) noexcept
        : _buffer(std::exchange(other._buffer, nullptr)), _bufferSize(std::exchange(other._bufferSize, 0)),
          _inUse(std::exchange(other._inUse, false)), _base(std::move(other._base))
    {
    }
    BlockBufferAllocator& operator=(BlockBufferAllocator&& other) noexcept
    {
        if (this != &other)
        {
            _buffer = std::exchange(other._buffer, nullptr);
            _bufferSize = std::exchange(other._bufferSize, 0);
            _inUse = std::exchange(other._inUse, false);
            _base = std::move(other._base);
        }
        return *this;
    }

    Char* GetBuffer() const { return _buffer; }
    Int GetBufferSize() const { return _bufferSize; }
    Bool IsBufferInUse() const { return _inUse; }

    // The buffer when it is free and holds size bytes (it is then in use), otherwise a block of BASE.
    [[nodiscard]] void* Alloc(Int size, const SourceLocation& location)
    {
        if (!_inUse && _bufferSize > 0 && size <= _bufferSize)
        {
            _inUse = true;
            return _buffer;
        }
        return _base.Alloc(size, location);
    }

    // Null: as Alloc. A heap block: BASE's Realloc. The buffer: itself while size fits, otherwise a heap block
    // that receives the whole buffer, which is then free (null and nothing changed when that fails).
    [[nodiscard]] void* Realloc(void* block, Int size, const SourceLocation& location)
    {
        if (!block)
            return Alloc(size, location);
        if (block != _buffer)
            return _base.Realloc(block, size, location);
        if (size <= _bufferSize)
            return _buffer;
        void* heap = _base.Alloc(size, location);
        if (!heap)
            return nullptr;
        std::memcpy(heap, _buffer, size_t(_bufferSize));
        _inUse = false;
        return heap;
    }

    void Free(void* block)
    {
        if (!block)
            return;
        if (block == _buffer && _bufferSize > 0)
            _inUse = false;
        else
            _base.Free(block);
    }

    // Growth stays within the buffer while the buffer can hold what is needed.
    Int ChooseCapacity(Int capacity, Int need, Int, BASEARRAY_GROWTH) const
    {
        return _bufferSize >= need && capacity > _bufferSize ? _bufferSize : capacity;
    }
    Int ChooseFitCapacity(Int needed, BASEARRAY_GROWTH) const { return needed; }

private:
    Char* _buffer;
    Int _bufferSize;
    Bool _inUse = false;
    [[no_unique_address]] BASE _base;
};

} // namespace zelvo
