// zelvo::BaseArray: the contiguous growable array {data, count, capacity} every subsystem keeps its lists in,
// with the allocators it grows through (the kernel heap, an inline buffer), the element handling by kind and
// the sort of SortedBaseArray.
#pragma once

#include <bit>
#include <charconv>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "zelvo/apibase.h"
#include "zelvo/block.h"
#include "zelvo/errorbase.h"
#include "zelvo/id.h"
#include "zelvo/result.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/system.h"

namespace zelvo
{

// The kernel memory functions behind every container block: the calling thread's allocator. Blocks are
// 16-byte aligned.
struct DefaultAllocator
{
    [[nodiscard]] static void* Alloc(Int size, const SourceLocation& location) { return System::Alloc(size, location); }
    [[nodiscard]] static void* AllocClear(Int size, const SourceLocation& location)
    {
        return System::AllocClear(size, location);
    }
    [[nodiscard]] static void* Realloc(void* block, Int size, const SourceLocation& location)
    {
        return System::Realloc(block, size, location);
    }
    static void Free(void* block) { System::Free(block); }
    static Int GetAllocSize(const void* block) { return System::GetAllocSize(block); }
};

enum class COLLECTION_RESIZE_FLAGS : Int
{
    NONE = 0,
    ON_SHRINK_KEEP_CAPACITY = 0,
    ON_GROW_RESERVE_CAPACITY = 0,
    ON_SHRINK_FIT_TO_SIZE = 1,
    ON_GROW_FIT_TO_SIZE = 2,
    ON_GROW_UNINITIALIZED = 4,
    ON_GROW_UNSPECIFIED = 8,
    ON_RESIZE_UNSPECIFIED = 16,
    ON_RESIZE_MAKE_WRITABLE = 32,
    FIT_TO_SIZE = 3,
    DEFAULT = 2,
    POD_UNINITIALIZED = 6,
};

ZELVO_FLAG_ENUM_OPERATORS(COLLECTION_RESIZE_FLAGS)
constexpr Bool HasFlag(COLLECTION_RESIZE_FLAGS flags, COLLECTION_RESIZE_FLAGS flag)
{
    return HasAny(flags, flag);
}

// MOVEANDCOPYOBJECTS is accepted for compatibility; every array already moves and copies by element kind.
enum class BASEARRAYFLAGS : Int
{
    NONE = 0,
    MOVEANDCOPYOBJECTS = 1,
};

// The locations the arrays hand to the memory functions and errors.
inline constexpr SourceLocation BASEARRAY_LOCATION_MOVE_GROWTH{"basearray", 180, nullptr};
inline constexpr SourceLocation BASEARRAY_LOCATION_REALLOC_GROWTH{"basearray", 269, nullptr};
inline constexpr SourceLocation BASEARRAY_LOCATION_TRIM{"basearray", 1768, nullptr};
inline constexpr SourceLocation BASEARRAY_LOCATION_COPY{"basearray", 1457, nullptr};

// Which operation asks for a larger block; the allocators with a buffer of their own choose by it.
enum class BASEARRAY_GROWTH
{
    RESIZE,
    CAPACITY_HINT,
    APPEND,
    INSERT,
};

// ---------------------------------------------------------------------------------------------------------
// Element kinds
// ---------------------------------------------------------------------------------------------------------

// Whether all bytes zero is the type's default value, so that default construction is a zero fill. True for
// numbers, enums, pointers, ids and trivially default-constructible types (value-initialised, they are zero on
// this platform); a class says so for itself with `static constexpr Bool ZERO_IS_DEFAULT = true;`.
template <typename T> struct ZeroIsDefault : std::bool_constant<std::is_trivially_default_constructible_v<T>>
{
};
template <> struct ZeroIsDefault<Id> : std::true_type
{
};
template <typename T>
requires requires
{
    T::ZERO_IS_DEFAULT;
}
struct ZeroIsDefault<T> : std::bool_constant<T::ZERO_IS_DEFAULT>
{
};

namespace details
{
template <typename T> struct ObjectBytes
{
    unsigned char bytes[sizeof(T)];
};
template <typename T> constexpr Bool ValueInitIsZeroBytes()
{
    ObjectBytes<T> image = std::bit_cast<ObjectBytes<T>>(T{});
    for (size_t i = 0; i < sizeof(T); ++i)
        if (image.bytes[i] != 0)
            return false;
    return true;
}
// Types whose default value the compiler can take apart into bytes (no pointers, no padding).
template <typename T>
concept ZeroCheckable = std::is_trivially_copyable_v<T> && std::is_default_constructible_v<T> && requires
{
    typename std::bool_constant<ValueInitIsZeroBytes<T>()>;
};

template <typename T> constexpr Bool ZeroClaimHolds()
{
    if constexpr (ZeroCheckable<T>)
        return ValueInitIsZeroBytes<T>();
    else
        return true;
}

// A copy that can fail: `Bool CopyFrom(const T&)` or a result with a Bool conversion.
template <typename T>
concept FallibleCopy = requires(T& target, const T& source)
{
    static_cast<Bool>(target.CopyFrom(source));
};

template <typename> inline constexpr Bool DEPENDENT_FALSE = false;

// The element operations by the type's own constructors, assignments and destructor.
template <typename T> struct GenericElementOps
{
    // Trivially copyable elements move and copy as bytes, and their blocks grow by reallocation.
    static constexpr Bool TRIVIAL = std::is_trivially_copyable_v<T>;
    static constexpr Bool ZERO_FILL = ZeroIsDefault<T>::value;
    static_assert(!ZERO_FILL || details::ZeroClaimHolds<T>(), "the default value of this type is not all zero bytes");

    // Default construction of n raw places.
    static void Construct(T* places, Int n)
    {
        if (n <= 0)
            return;
        if constexpr (ZERO_FILL)
            std::memset(static_cast<void*>(places), 0, size_t(n) * sizeof(T));
        else
            for (Int i = 0; i < n; ++i)
                new (places + i) T();
    }

    // Destructs n live elements, the last one first.
    static void Destruct(T* elements, Int n)
    {
        if constexpr (!std::is_trivially_destructible_v<T>)
            for (Int i = n - 1; i >= 0; --i)
                elements[i].~T();
    }

    // Moves n live elements to raw places; the ranges may overlap. The places moved from are raw afterwards.
    static void Relocate(T* destination, T* source, Int n)
    {
        if (n <= 0 || destination == source)
            return;
        if constexpr (TRIVIAL)
        {
            std::memmove(static_cast<void*>(destination), static_cast<const void*>(source), size_t(n) * sizeof(T));
        }
        else if (destination < source)
        {
            for (Int i = 0; i < n; ++i)
            {
                new (destination + i) T(std::move(source[i]));
                source[i].~T();
            }
        }
        else
        {
            for (Int i = n - 1; i >= 0; --i)
            {
                new (destination + i) T(std::move(source[i]));
                source[i].~T();
            }
        }
    }

    // Moves n live elements to raw places of another range; each source stays live with its default value.
    static void MoveConstruct(T* destination, T* source, Int n)
    {
        if constexpr (TRIVIAL)
        {
            if (n > 0)
                std::memcpy(static_cast<void*>(destination), static_cast<const void*>(source), size_t(n) * sizeof(T));
        }
        else
        {
            for (Int i = 0; i < n; ++i)
                new (destination + i) T(std::move(source[i]));
        }
    }

    // Copies n elements into raw places, in order. False when the copy of an element fails; the copies made
    // so far are destructed again and the places are raw.
    [[nodiscard]] static Bool CopyConstruct(T* destination, const T* source, Int n)
    {
        if (n <= 0)
            return true;
        if constexpr (TRIVIAL)
        {
            std::memmove(static_cast<void*>(destination), static_cast<const void*>(source), size_t(n) * sizeof(T));
            return true;
        }
        else if constexpr (details::FallibleCopy<T>)
        {
            for (Int i = 0; i < n; ++i)
            {
                Construct(destination + i, 1);
                if (!static_cast<Bool>(destination[i].CopyFrom(source[i])))
                {
                    Destruct(destination, i + 1);
                    return false;
                }
            }
            return true;
        }
        else if constexpr (std::is_copy_constructible_v<T>)
        {
            for (Int i = 0; i < n; ++i)
                new (destination + i) T(source[i]);
            return true;
        }
        else
        {
            static_assert(details::DEPENDENT_FALSE<T>, "the element type cannot be copied");
            return false;
        }
    }

    // Copy-assigns one live element; false when the copy fails (the target then holds a valid value).
    [[nodiscard]] static Bool Assign(T& target, const T& source)
    {
        if constexpr (details::FallibleCopy<T>)
        {
            if (&target == &source)
                return true;
            return static_cast<Bool>(target.CopyFrom(source));
        }
        else
        {
            target = source;
            return true;
        }
    }

    // Move-assigns one live element; the source keeps its default value.
    static void MoveAssign(T& target, T& source)
    {
        if (&target != &source)
            target = std::move(source);
    }
};
} // namespace details

// The element operations of the containers. Live elements hold values; places that hold no live element
// (behind the count, or just moved from) are raw memory. Specialise it for types that need other handling.
template <typename T> struct ElementOps : details::GenericElementOps<T>
{
};

// An id owns a reference to its text when bit 43 is set: copies add one, destruction drops it.
template <> struct ElementOps<Id>
{
    static constexpr Bool TRIVIAL = false;
    static constexpr Bool ZERO_FILL = true;

    static void Construct(Id* places, Int n)
    {
        if (n > 0)
            std::memset(static_cast<void*>(places), 0, size_t(n) * sizeof(Id));
    }
    static void Destruct(Id* elements, Int n)
    {
        for (Int i = n - 1; i >= 0; --i)
        {
            if (elements[i].IsOwned())
                Id::ReleaseText(elements[i]);
            elements[i] = Id{};
        }
    }
    static void Relocate(Id* destination, Id* source, Int n)
    {
        if (n <= 0 || destination == source)
            return;
        std::memmove(static_cast<void*>(destination), static_cast<const void*>(source), size_t(n) * sizeof(Id));
    }
    static void MoveConstruct(Id* destination, Id* source, Int n)
    {
        for (Int i = 0; i < n; ++i)
        {
            destination[i] = source[i];
            source[i] = Id{};
        }
    }
    [[nodiscard]] static Bool CopyConstruct(Id* destination, const Id* source, Int n)
    {
        for (Int i = 0; i < n; ++i)
        {
            destination[i] = source[i];
            if (source[i].IsOwned())
                Id::AddTextReference(source[i]);
        }
        return true;
    }
    [[nodiscard]] static Bool Assign(Id& target, const Id& source)
    {
        if (&target == &source)
            return true;
        if (source.IsOwned())
            Id::AddTextReference(source);
        if (target.IsOwned())
            Id::ReleaseText(target);
        target = source;
        return true;
    }
    static void MoveAssign(Id& target, Id& source)
    {
        if (&target == &source)
            return;
        if (target.IsOwned())
            Id::ReleaseText(target);
        target = source;
        source = Id{};
    }
};

// ---------------------------------------------------------------------------------------------------------
// Checked arithmetic: a count that overflows is treated as memory that cannot be had.
// ---------------------------------------------------------------------------------------------------------

namespace details
{
inline Bool CheckedAdd(Int a, Int b, Int& result)
{
    return !__builtin_add_overflow(a, b, &result);
}
inline Bool CheckedMul(Int a, Int b, Int& result)
{
    return !__builtin_mul_overflow(a, b, &result);
}
// x itself when it is a positive multiple of chunk, otherwise x - x % chunk + chunk (so 0 gives chunk).
inline Bool RoundUpToChunk(Int x, Int chunk, Int& result)
{
    if (x > 0 && x % chunk == 0)
    {
        result = x;
        return true;
    }
    return CheckedAdd(x - x % chunk, chunk, result);
}
// x * 3 / 2, truncating.
inline Bool GrowByHalf(Int x, Int& result)
{
    Int tripled;
    if (!CheckedMul(x, 3, tripled))
        return false;
    result = tripled / 2;
    return true;
}
} // namespace details

// ---------------------------------------------------------------------------------------------------------
// The array
// ---------------------------------------------------------------------------------------------------------

template <typename T, Int MINCHUNK = 16, BASEARRAYFLAGS FLAGS = BASEARRAYFLAGS::NONE,
          typename ALLOCATOR = DefaultAllocator>
class BaseArray;

using CharArray = BaseArray<Char>;

class String;

// The text hook of the containers: appends the UTF-8 text of one element to text under the caller's format
// statement (null: none); false when memory runs out. Without a statement numbers are written by
// std::to_chars and a Char as itself; with one they take the kernel's text of their type (ToString(Int16,
// statement) and the rest), so a Char gives its number when the statement asks for one. An id writes its
// text, a Bool "true" or "false"; records write "(a, b)" through AppendRecordText. Element types add
// overloads of their own (found by argument-dependent lookup): zelvo::String in zelvo/string.h.
[[nodiscard]] inline Bool AppendText(CharArray& text, const Char* bytes, Int length);
[[nodiscard]] inline Bool AppendElementText(CharArray& text, Char value, const FormatStatement* format);
[[nodiscard]] inline Bool AppendElementText(CharArray& text, Bool value, const FormatStatement* format);
[[nodiscard]] inline Bool AppendElementText(CharArray& text, const Id& value, const FormatStatement* format);
template <typename T>
requires(std::is_arithmetic_v<T> && !std::is_same_v<T, Char> && !std::is_same_v<T, Bool>) [[nodiscard]] Bool
    AppendElementText(CharArray& text, T value, const FormatStatement* format);
template <typename A, typename B>
[[nodiscard]] Bool AppendRecordText(CharArray& text, const A& first, const B& second, const FormatStatement* format);

// The kernel's text of a number under a format statement, appended as UTF-8; false when memory runs out. It is
// the string conversion service's (ToString(T, statement)), so it is defined out of line, for Char, UChar, the
// 16-, 32- and 64-bit integers, Utf16Char, Utf32Char, Float32 and Float64.
template <typename T>
[[nodiscard]] Bool AppendFormattedNumberText(CharArray& text, T value, const FormatStatement* format);

namespace details
{
// Writes the text form the containers share: "{", the element texts separated by "," without blanks, "}".
// Texts holding "," or "}" are written as they are. When memory runs out, text is put back as it was found.
class ListTextWriter
{
public:
    explicit ListTextWriter(CharArray& text);
    // The separator (before every element but the first), then what write(text) appends.
    template <typename F> void Element(F&& write)
    {
        if (_ok)
            _ok = (_first || AppendText(_text, ",", 1)) && write(_text);
        _first = false;
    }
    template <typename T> void Value(const T& value, const FormatStatement* format)
    {
        Element([&](CharArray& text) { return AppendElementText(text, value, format); });
    }
    [[nodiscard]] Bool Finish();

private:
    CharArray& _text;
    Int _start;
    Bool _ok;
    Bool _first = true;
};

template <typename A>
concept HasChooseCapacity = requires(const A& allocator, Int value)
{
    allocator.ChooseCapacity(value, value, value, BASEARRAY_GROWTH::APPEND);
    allocator.ChooseFitCapacity(value, BASEARRAY_GROWTH::APPEND);
};
template <typename A>
concept HasInlineBuffer = requires
{
    A::HAS_INLINE_BUFFER;
}
&&A::HAS_INLINE_BUFFER;
template <typename A>
concept TrivialElementsOnly = requires
{
    A::TRIVIAL_ELEMENTS_ONLY;
}
&&A::TRIVIAL_ELEMENTS_ONLY;
} // namespace details

template <typename T, Int MINCHUNK, BASEARRAYFLAGS FLAGS, typename ALLOCATOR> class BaseArray
{
    static_assert(MINCHUNK > 0, "the minimum chunk must be positive");

public:
    using ValueType = T;
    using Ops = ElementOps<T>;
    using AllocatorType = ALLOCATOR;
    static constexpr Int MIN_CHUNK = MINCHUNK;

    BaseArray() noexcept { InitEmpty(); }
    // Makes the allocator from the arguments (the supplied buffer, for instance).
    template <typename... ARGS>
    requires(sizeof...(ARGS) > 0 &&
             std::is_constructible_v<ALLOCATOR, ARGS&&...>) explicit BaseArray(ARGS&&... arguments)
        : _allocator(std::forward<ARGS>(arguments)...)
    {
        InitEmpty();
    }
    BaseArray(const BaseArray&) = delete;
    BaseArray& operator=(const BaseArray&) = delete;
    BaseArray(BaseArray&& other) noexcept : _allocator(std::move(other._allocator)) { TakeOver(other); }
    BaseArray& operator=(BaseArray&& other) noexcept
    {
        if (this != &other)
        {
            Reset();
            _allocator = std::move(other._allocator);
            TakeOver(other);
        }
        return *this;
    }
    ~BaseArray() { Reset(); }

    // Accessors.
    Int GetCount() const { return _count; }
    Int GetCapacity() const { return _capacity; }
    Bool IsEmpty() const { return _count == 0; }
    T* GetFirst() { return _data; }
    const T* GetFirst() const { return _data; }
    T& operator[](Int index) { return _data[index]; }
    const T& operator[](Int index) const { return _data[index]; }
    T& GetLast() { return _data[_count - 1]; }
    const T& GetLast() const { return _data[_count - 1]; }
    T* begin() { return _data; }
    T* end() { return _data + _count; }
    const T* begin() const { return _data; }
    const T* end() const { return _data + _count; }
    Block<T> GetBlock() { return Block<T>(_data, _count); }
    Block<const T> GetBlock() const { return Block<const T>(_data, _count); }
    ALLOCATOR& GetAllocator() { return _allocator; }
    const ALLOCATOR& GetAllocator() const { return _allocator; }
    // The size of the array record (its allocator state included) plus the capacity in bytes.
    Int GetMemorySize() const { return Int(sizeof(*this)) + _capacity * Int(sizeof(T)); }

    // Grows (default-constructing) or shrinks (destructing) to newCount; true when the count is newCount.
    [[nodiscard]] Bool Resize(Int newCount, COLLECTION_RESIZE_FLAGS flags = COLLECTION_RESIZE_FLAGS::NONE)
    {
        if (newCount < 0)
            return false;
        if (newCount > _count)
        {
            if (newCount > _capacity && !Grow(BASEARRAY_GROWTH::RESIZE, newCount, flags))
                return false;
            // Only bytes may stay unconstructed: other kinds would release garbage later.
            if (!Ops::TRIVIAL || !HasFlag(flags, COLLECTION_RESIZE_FLAGS::ON_GROW_UNINITIALIZED))
                Ops::Construct(_data + _count, newCount - _count);
            _count = newCount;
            return true;
        }
        Ops::Destruct(_data + newCount, _count - newCount);
        _count = newCount;
        if (HasFlag(flags, COLLECTION_RESIZE_FLAGS::ON_SHRINK_FIT_TO_SIZE) && _capacity != newCount)
            (void)Trim(newCount);
        return true;
    }

    // Reserves capacity for hint elements, or with ON_SHRINK_FIT_TO_SIZE and hint = count trims to the count.
    [[nodiscard]] Bool SetCapacityHint(Int hint, COLLECTION_RESIZE_FLAGS flags = COLLECTION_RESIZE_FLAGS::NONE)
    {
        if (hint > _count)
            return hint <= _capacity || Grow(BASEARRAY_GROWTH::CAPACITY_HINT, hint, flags);
        if (!HasFlag(flags, COLLECTION_RESIZE_FLAGS::ON_SHRINK_FIT_TO_SIZE))
            return true;
        if (hint < _count)
            return false;
        return _capacity == hint || Trim(hint);
    }

    // Room for n more elements behind the count: the address of place count, null on failure. The count does
    // not change; the caller constructs the elements and raises it with PrivateSetCount.
    [[nodiscard]] T* AppendSpace(Int n, COLLECTION_RESIZE_FLAGS flags = COLLECTION_RESIZE_FLAGS::NONE)
    {
        Int needed;
        if (n < 0 || !details::CheckedAdd(_count, n, needed))
            return nullptr;
        if (needed > _capacity && !Grow(BASEARRAY_GROWTH::APPEND, needed, flags))
            return nullptr;
        return _data + _count;
    }

    // Appends one default element; its address, null on failure.
    [[nodiscard]] T* Append()
    {
        if (_count == _capacity && !AppendSpace(1))
            return nullptr;
        T* element = _data + _count;
        Ops::Construct(element, 1);
        ++_count;
        return element;
    }
    // Appends a copy of value (a copy that fails appends nothing).
    [[nodiscard]] T* Append(const T& value)
    {
        const T* source = &value;
        if (_count == _capacity)
        {
            Int index = IsInside(source) ? source - _data : -1;
            if (!AppendSpace(1))
                return nullptr;
            if (index >= 0)
                source = _data + index;
        }
        T* element = _data + _count;
        if (!Ops::CopyConstruct(element, source, 1))
            return nullptr;
        ++_count;
        return element;
    }
    // Appends value by moving it; the source keeps its default value.
    [[nodiscard]] T* Append(T&& value)
    {
        T* source = &value;
        if (_count == _capacity)
        {
            Int index = IsInside(source) ? source - _data : -1;
            if (!AppendSpace(1))
                return nullptr;
            if (index >= 0)
                source = _data + index;
        }
        T* element = _data + _count;
        Ops::MoveConstruct(element, source, 1);
        ++_count;
        return element;
    }

    // Opens a gap of n raw places at index (index = count appends) and adds them to the count; the address
    // of the gap, null when the index is past the count or memory fails. The caller constructs the places.
    [[nodiscard]] T* InsertSpace(Int index, Int n)
    {
        Int needed;
        if (UInt(index) > UInt(_count) || n < 0 || !details::CheckedAdd(_count, n, needed))
            return nullptr;
        if (needed > _capacity)
        {
            Int capacity;
            if (!ChooseCapacity(BASEARRAY_GROWTH::INSERT, needed, COLLECTION_RESIZE_FLAGS::NONE, _count, capacity))
                return nullptr;
            if constexpr (Ops::TRIVIAL)
            {
                if (!ChangeBlock(capacity))
                    return nullptr;
                Ops::Relocate(_data + index + n, _data + index, _count - index);
            }
            else
            {
                T* block = AllocBlock(capacity, BASEARRAY_LOCATION_MOVE_GROWTH);
                if (!block)
                    return nullptr;
                if (block == _data)
                {
                    Ops::Relocate(_data + index + n, _data + index, _count - index);
                }
                else
                {
                    Ops::Relocate(block, _data, index);
                    Ops::Relocate(block + index + n, _data + index, _count - index);
                    if (_capacity > 0)
                        _allocator.Free(_data);
                    _data = block;
                }
                _capacity = capacity;
            }
        }
        else
        {
            Ops::Relocate(_data + index + n, _data + index, _count - index);
        }
        _count = needed;
        return _data + index;
    }

    // Inserts one default element at index; its address, or null.
    [[nodiscard]] T* Insert(Int index)
    {
        T* element = InsertSpace(index, 1);
        if (element)
            Ops::Construct(element, 1);
        return element;
    }
    // Inserts copies of the source elements at index. False, with the array's elements unchanged, when the
    // index is past the count, memory fails or a copy fails.
    [[nodiscard]] Bool Insert(Int index, Block<const T> source)
    {
        if (source.GetCount() > 0 && Overlaps(source.GetFirst(), source.GetCount()))
        {
            BaseArray<T> copy;
            return copy.Insert(0, source) && Insert(index, copy.GetBlock(), true);
        }
        T* gap = InsertSpace(index, source.GetCount());
        if (!gap)
            return false;
        if (!Ops::CopyConstruct(gap, source.GetFirst(), source.GetCount()))
        {
            CloseGap(index, source.GetCount());
            return false;
        }
        return true;
    }
    // Inserts the source elements at index, copied, or moved when move is true (each source element of a
    // non-trivial kind then keeps its default value). A source inside this array cannot be moved.
    [[nodiscard]] Bool Insert(Int index, Block<T> source, Bool move = false)
    {
        if (!move)
            return Insert(index, Block<const T>(source.GetFirst(), source.GetCount()));
        if (source.GetCount() > 0 && Overlaps(source.GetFirst(), source.GetCount()))
            return false;
        T* gap = InsertSpace(index, source.GetCount());
        if (!gap)
            return false;
        Ops::MoveConstruct(gap, source.GetFirst(), source.GetCount());
        return true;
    }

    // Removes n elements at index keeping the order; the address of the element now at index, null when the
    // range does not lie in the array.
    T* Erase(Int index, Int n = 1)
    {
        if (UInt(index) > UInt(_count) || UInt(n) > UInt(_count - index))
            return nullptr;
        Ops::Destruct(_data + index, n);
        Ops::Relocate(_data + index, _data + index + n, _count - index - n);
        _count -= n;
        return _data + index;
    }

    // Removes n elements at index and fills the gap with the last elements, in their order.
    Bool SwapErase(Int index, Int n = 1)
    {
        if (UInt(index) > UInt(_count) || UInt(n) > UInt(_count - index))
            return false;
        Ops::Destruct(_data + index, n);
        Int start = index + n > _count - n ? index + n : _count - n;
        Ops::Relocate(_data + index, _data + start, _count - start);
        _count -= n;
        return true;
    }

    // Destructs all elements; the block stays.
    void Flush()
    {
        Ops::Destruct(_data, _count);
        _count = 0;
    }

    // Destructs all elements and gives the block back: the empty state.
    void Reset()
    {
        Ops::Destruct(_data, _count);
        if (_capacity > 0)
            _allocator.Free(_data);
        InitEmpty();
    }

    // Replaces the elements by copies of the source's. With FIT_TO_SIZE a block that has to grow holds
    // exactly the source count and an empty source gives the empty state. When memory (or an element copy)
    // fails: OutOfMemoryError, and the array keeps its elements.
    Result<void> CopyFrom(const BaseArray& source, COLLECTION_RESIZE_FLAGS flags = COLLECTION_RESIZE_FLAGS::FIT_TO_SIZE)
    {
        if (&source == this)
            return OK;
        Int n = source._count;
        if constexpr (details::FallibleCopy<T>)
        {
            // A copy may stop half way: it goes into an array of its own, which replaces this one at the end.
            BaseArray copy;
            if (n > 0)
            {
                Int capacity;
                if (!copy.ChooseCapacity(BASEARRAY_GROWTH::CAPACITY_HINT, n, flags, 0, capacity) ||
                    !copy.ChangeBlock(capacity) || !Ops::CopyConstruct(copy._data, source._data, n))
                    return CopyError();
                copy._count = n;
            }
            *this = std::move(copy);
            return OK;
        }
        else
        {
            if (n > _capacity)
            {
                Int capacity;
                if (!ChooseCapacity(BASEARRAY_GROWTH::CAPACITY_HINT, n, flags, 0, capacity))
                    return CopyError();
                if constexpr (Ops::TRIVIAL)
                {
                    if (!ChangeBlock(capacity))
                        return CopyError();
                    Flush();
                }
                else
                {
                    T* block = AllocBlock(capacity, BASEARRAY_LOCATION_MOVE_GROWTH);
                    if (!block)
                        return CopyError();
                    Flush();
                    if (block != _data && _capacity > 0)
                        _allocator.Free(_data);
                    _data = block;
                    _capacity = capacity;
                }
            }
            else
            {
                Flush();
                if (n == 0 && HasFlag(flags, COLLECTION_RESIZE_FLAGS::ON_SHRINK_FIT_TO_SIZE) && _capacity > 0)
                    (void)Trim(0);
            }
            (void)Ops::CopyConstruct(_data, source._data, n);
            _count = n;
            return OK;
        }
    }

    // Assigns source elements to existing elements: see CopyFromArray in collection.h.
    template <typename SOURCE>
    Result<void> CopyFromArray(const SOURCE& source, Int sourceIndex = 0, Int destinationIndex = 0, Int n = -1);

    // Appends "{", the element texts under the format statement separated by ",", and "}" to text; false when
    // memory runs out (text then keeps its old contents).
    [[nodiscard]] Bool ToString(CharArray& text, const FormatStatement* format = nullptr) const;
    // The same text as a string; the null string when memory runs out. Defined with zelvo::String.
    [[nodiscard]] String ToString(const FormatStatement* format = nullptr) const;

    // Destructs n elements, the last one first.
    static void DestructElements(T* first, Int n) { Ops::Destruct(first, n); }
    // Moves n elements between possibly overlapping ranges (forwards when the destination lies before the
    // source); the places moved from hold no live elements afterwards.
    static void MoveElements(T* source, T* destination, Int n) { Ops::Relocate(destination, source, n); }

    // For code that constructs elements behind the count itself (after AppendSpace, or Resize with
    // ON_GROW_UNINITIALIZED): sets the count, which must lie within the capacity.
    void PrivateSetCount(Int count) { _count = count; }
    // Moves the elements into a block of exactly capacity places (capacity >= count; 0 only when the array
    // is empty, giving the empty state). False when memory fails, nothing changed.
    [[nodiscard]] Bool PrivateChangeCapacity(Int capacity)
    {
        if (capacity < _count)
            return false;
        if (capacity == _capacity)
            return true;
        if (capacity < _capacity)
            return Trim(capacity);
        return ChangeBlock(capacity);
    }

private:
    template <typename, Int, BASEARRAYFLAGS, typename> friend class BaseArray;

    T* EmptyData() { return reinterpret_cast<T*>(this); }
    void InitEmpty()
    {
        _data = EmptyData();
        _count = 0;
        _capacity = 0;
    }
    Bool IsInside(const void* address) const
    {
        const T* p = static_cast<const T*>(address);
        return _capacity > 0 && p >= _data && p < _data + _capacity;
    }
    Bool Overlaps(const T* first, Int n) const
    {
        return _capacity > 0 && first < _data + _capacity && first + n > _data;
    }
    Bool IsInlineBlock([[maybe_unused]] const T* data) const
    {
        if constexpr (details::HasInlineBuffer<ALLOCATOR>)
            return _allocator.IsInline(data);
        else
            return false;
    }

    // Takes the elements of other, whose allocator state already moved here; other is left empty.
    void TakeOver(BaseArray& other)
    {
        if (other._capacity == 0)
        {
            InitEmpty();
        }
        else if (other.IsInlineBlock(other._data))
        {
            _data = EmptyData();
            Ops::Relocate(_data, other._data, other._count);
            _count = other._count;
            _capacity = other._capacity;
        }
        else
        {
            _data = other._data;
            _count = other._count;
            _capacity = other._capacity;
        }
        other.InitEmpty();
    }

    // The capacity for needed elements by the growth rules (capacity-based for RESIZE, CAPACITY_HINT and
    // APPEND, count-based for INSERT), with count taken as the current count.
    Bool ChooseCapacity(BASEARRAY_GROWTH growth, Int needed, COLLECTION_RESIZE_FLAGS flags, Int count,
                        Int& result) const
    {
        Bool fit = growth != BASEARRAY_GROWTH::INSERT && HasFlag(flags, COLLECTION_RESIZE_FLAGS::ON_GROW_FIT_TO_SIZE);
        Int base = growth == BASEARRAY_GROWTH::INSERT ? count : _capacity;
        Int added = needed - count;
        Int need = added;
        if (base != 0 && !details::CheckedAdd(base, added, need))
            return false;
        Int capacity = needed;
        if (!fit)
        {
            if (base == 0)
            {
                if (!details::RoundUpToChunk(added, MINCHUNK, capacity))
                    return false;
            }
            else
            {
                Int grown;
                if (!details::GrowByHalf(need, grown) || !details::RoundUpToChunk(grown, MINCHUNK, capacity))
                    return false;
            }
        }
        if constexpr (details::HasChooseCapacity<ALLOCATOR>)
            capacity = fit ? _allocator.ChooseFitCapacity(needed, growth)
                           : _allocator.ChooseCapacity(capacity, need, needed, growth);
        Int bytes;
        if (capacity < needed || !details::CheckedMul(capacity, Int(sizeof(T)), bytes))
            return false;
        result = capacity;
        return true;
    }

    Bool Grow(BASEARRAY_GROWTH growth, Int needed, COLLECTION_RESIZE_FLAGS flags)
    {
        Int capacity;
        return ChooseCapacity(growth, needed, flags, _count, capacity) && ChangeBlock(capacity);
    }

    T* AllocBlock(Int capacity, const SourceLocation& location)
    {
        static_assert(Ops::TRIVIAL || !details::TrivialElementsOnly<ALLOCATOR>,
                      "this allocator serves arrays of trivially copyable elements only");
        return static_cast<T*>(_allocator.Alloc(capacity * Int(sizeof(T)), location));
    }

    // Moves the elements into a block of capacity places (capacity >= count, > 0): reallocation for bytes,
    // a new block and element moves otherwise. False when memory fails, nothing changed.
    Bool ChangeBlock(Int capacity)
    {
        if constexpr (Ops::TRIVIAL)
        {
            void* block = _allocator.Realloc(_capacity > 0 ? static_cast<void*>(_data) : nullptr,
                                             capacity * Int(sizeof(T)), BASEARRAY_LOCATION_REALLOC_GROWTH);
            if (!block)
                return false;
            _data = static_cast<T*>(block);
        }
        else
        {
            T* block = AllocBlock(capacity, BASEARRAY_LOCATION_MOVE_GROWTH);
            if (!block)
                return false;
            if (block != _data)
            {
                if (_capacity > 0)
                {
                    Ops::Relocate(block, _data, _count);
                    _allocator.Free(_data);
                }
                _data = block;
            }
        }
        _capacity = capacity;
        return true;
    }

    // Moves the count elements into a block of exactly capacity places (0: the empty state).
    Bool Trim(Int capacity)
    {
        if (capacity == 0)
        {
            if (_capacity > 0)
                _allocator.Free(_data);
            InitEmpty();
            return true;
        }
        T* block = AllocBlock(capacity, BASEARRAY_LOCATION_TRIM);
        if (!block)
            return false;
        if (block != _data)
        {
            Ops::Relocate(block, _data, _count);
            if (_capacity > 0)
                _allocator.Free(_data);
            _data = block;
        }
        _capacity = capacity;
        return true;
    }

    // Removes n raw places at index (the undo of InsertSpace).
    void CloseGap(Int index, Int n)
    {
        Ops::Relocate(_data + index, _data + index + n, _count - index - n);
        _count -= n;
    }

    static Error CopyError() { return PrivateSetCurrentErrorOfType(BASEARRAY_LOCATION_COPY, 0); }

    [[no_unique_address]] ALLOCATOR _allocator;
    T* _data;
    Int _count;
    Int _capacity;
};

static_assert(sizeof(BaseArray<Int>) == 24, "the array record is {data, count, capacity}");

// ---------------------------------------------------------------------------------------------------------
// Allocators with state of their own
// ---------------------------------------------------------------------------------------------------------

// An inline buffer of N elements in front of the array's words. Capacities up to N stay in the buffer; beyond
// it the elements move to a block of BASE (without HEAP_FALLBACK such growth fails), and a trim to N or
// fewer brings them back. The buffer is never freed.
template <typename T, Int N, typename BASE = DefaultAllocator, Bool HEAP_FALLBACK = true> class FixedBufferAllocator
{
    static_assert(N > 0, "the inline buffer holds at least one element");

public:
    static constexpr Bool HAS_INLINE_BUFFER = true;
    static constexpr Int BUFFER_COUNT = N;

    FixedBufferAllocator() noexcept {}
    // The buffer holds elements only on behalf of an array, which relocates them itself.
    FixedBufferAllocator(FixedBufferAllocator&& other) noexcept : _base(std::move(other._base)) {}
    FixedBufferAllocator& operator=(FixedBufferAllocator&& other) noexcept
    {
        _base = std::move(other._base);
        return *this;
    }

    Bool IsInline(const void* block) const { return block == static_cast<const void*>(_buffer); }
    const void* GetBuffer() const { return _buffer; }

    [[nodiscard]] void* Alloc(Int size, const SourceLocation& location)
    {
        if (size <= Int(sizeof(_buffer)))
            return _buffer;
        if constexpr (HEAP_FALLBACK)
            return _base.Alloc(size, location);
        else
            return nullptr;
    }
    [[nodiscard]] void* Realloc(void* block, Int size, const SourceLocation& location)
    {
        if (!block)
            return Alloc(size, location);
        if (!IsInline(block))
            return _base.Realloc(block, size, location);
        if (size <= Int(sizeof(_buffer)))
            return _buffer;
        void* heap = Alloc(size, location);
        if (heap)
            std::memcpy(heap, _buffer, sizeof(_buffer));
        return heap;
    }
    void Free(void* block)
    {
        if (block && !IsInline(block))
            _base.Free(block);
    }

    // N while the need fits the buffer, otherwise the grown capacity but never below N.
    Int ChooseCapacity(Int capacity, Int need, Int, BASEARRAY_GROWTH) const
    {
        return need <= N || capacity < N ? N : capacity;
    }
    // AppendSpace takes at least the buffer; the other operations take exactly what they need.
    Int ChooseFitCapacity(Int needed, BASEARRAY_GROWTH growth) const
    {
        return growth == BASEARRAY_GROWTH::APPEND && needed < N ? N : needed;
    }

private:
    alignas(T) unsigned char _buffer[sizeof(T) * size_t(N)];
    [[no_unique_address]] BASE _base;
};

// BASE with one word in front of the array's words: the owner of the block array whose records and block
// list carry it.
template <typename BASE = DefaultAllocator> class OwnerWordAllocator
{
public:
    OwnerWordAllocator() noexcept = default;
    explicit OwnerWordAllocator(UInt64 owner) noexcept : _owner(owner) {}

    UInt64 GetOwner() const { return _owner; }
    void SetOwner(UInt64 owner) { _owner = owner; }

    [[nodiscard]] void* Alloc(Int size, const SourceLocation& location) { return _base.Alloc(size, location); }
    [[nodiscard]] void* Realloc(void* block, Int size, const SourceLocation& location)
    {
        return _base.Realloc(block, size, location);
    }
    void Free(void* block) { _base.Free(block); }

private:
    UInt64 _owner = 0;
    [[no_unique_address]] BASE _base;
};

// ---------------------------------------------------------------------------------------------------------
// Arrays as elements: the record helpers
// ---------------------------------------------------------------------------------------------------------

// For n records {owner word, data, count, capacity} from the last to the first: frees the data block
// (through free, System::Free when null) when the capacity is above 0, points data at the record itself and
// sets count and capacity to 0. No element is destructed.
void PrivateDestructTrivialBaseArrays(void* records, Int n, void (*free)(void*) = nullptr);
// The same, each record's elements destructed first by destructElements (first element, count).
void PrivateDestructBaseArrays(void* records, Int n, void (*destructElements)(void* first, Int count),
                               void (*free)(void*) = nullptr);
// Moves n array records of recordSize bytes (data, count and capacity as the last three words) between
// overlapping ranges, forwards when the destination lies before the source. A data pointer into the record
// itself (the empty state, an inline buffer) is moved along with it; each source record is left empty.
void PrivateMoveBaseArrayRecords(void* source, void* destination, Int n, Int recordSize);
// Sets n pointer-size places to zero.
void PrivateZeroPointers(void* places, Int n);

namespace details
{
template <typename A> inline constexpr Bool IS_DEFAULT_OWNER_WORD = false;
template <> inline constexpr Bool IS_DEFAULT_OWNER_WORD<OwnerWordAllocator<DefaultAllocator>> = true;
} // namespace details

template <typename T, Int C, BASEARRAYFLAGS F, typename A>
struct ElementOps<BaseArray<T, C, F, A>> : details::GenericElementOps<BaseArray<T, C, F, A>>
{
    using Record = BaseArray<T, C, F, A>;
    // Records move as words unless an inline buffer holds elements that must be moved one by one.
    static constexpr Bool RECORD_MOVE = !details::HasInlineBuffer<A> || std::is_trivially_copyable_v<T>;
    static constexpr Bool SHARED_DESTRUCT = details::IS_DEFAULT_OWNER_WORD<A> && sizeof(Record) == 32;

    static void Relocate(Record* destination, Record* source, Int n)
    {
        if constexpr (RECORD_MOVE)
        {
            if (n > 0 && destination != source)
                PrivateMoveBaseArrayRecords(source, destination, n, Int(sizeof(Record)));
        }
        else
        {
            details::GenericElementOps<Record>::Relocate(destination, source, n);
        }
    }

    static void Destruct(Record* records, Int n)
    {
        if (n <= 0)
            return;
        if constexpr (SHARED_DESTRUCT && ElementOps<T>::TRIVIAL)
            PrivateDestructTrivialBaseArrays(records, n);
        else if constexpr (SHARED_DESTRUCT)
            PrivateDestructBaseArrays(records, n, &DestructElementsOfRecord);
        else
            details::GenericElementOps<Record>::Destruct(records, n);
    }

private:
    static void DestructElementsOfRecord(void* first, Int count)
    {
        ElementOps<T>::Destruct(static_cast<T*>(first), count);
    }
};

// ---------------------------------------------------------------------------------------------------------
// Text
// ---------------------------------------------------------------------------------------------------------

inline Bool AppendText(CharArray& text, const Char* bytes, Int length)
{
    if (length <= 0)
        return true;
    Char* place = text.AppendSpace(length);
    if (!place)
        return false;
    std::memcpy(place, bytes, size_t(length));
    text.PrivateSetCount(text.GetCount() + length);
    return true;
}

inline Bool AppendElementText(CharArray& text, Char value, const FormatStatement* format)
{
    return format ? AppendFormattedNumberText(text, value, format) : AppendText(text, &value, 1);
}

inline Bool AppendElementText(CharArray& text, Bool value, const FormatStatement*)
{
    return value ? AppendText(text, "true", 4) : AppendText(text, "false", 5);
}

inline Bool AppendElementText(CharArray& text, const Id& value, const FormatStatement*)
{
    return AppendText(text, value.GetText(), value.GetLength());
}

template <typename T>
requires(std::is_arithmetic_v<T> && !std::is_same_v<T, Char> && !std::is_same_v<T, Bool>) Bool
    AppendElementText(CharArray& text, T value, const FormatStatement* format)
{
    if (format)
    {
        // The kernel's type of the same width and kind (long and long long are both 64 bits wide).
        if constexpr (std::is_floating_point_v<T>)
            return AppendFormattedNumberText(text, std::conditional_t<sizeof(T) == 4, Float32, Float64>(value), format);
        else if constexpr (std::is_same_v<T, UChar> || std::is_same_v<T, Utf16Char> || std::is_same_v<T, Utf32Char>)
            return AppendFormattedNumberText(text, value, format);
        else if constexpr (std::is_signed_v<T>)
            return AppendFormattedNumberText(
                text,
                std::conditional_t<sizeof(T) == 2, Int16, std::conditional_t<sizeof(T) == 4, Int32, Int64>>(value),
                format);
        else
            return AppendFormattedNumberText(
                text,
                std::conditional_t<sizeof(T) == 2, UInt16, std::conditional_t<sizeof(T) == 4, UInt32, UInt64>>(value),
                format);
    }
    // The Unicode character types write their numbers.
    if constexpr (std::is_same_v<T, Utf16Char> || std::is_same_v<T, Utf32Char>)
        return AppendElementText(text, UInt32(value), nullptr);
    else
    {
        Char digits[64];
        std::to_chars_result result = std::to_chars(digits, digits + sizeof(digits), value);
        if (result.ec != std::errc())
            return false;
        return AppendText(text, digits, result.ptr - digits);
    }
}

// A nested array writes its own text.
template <typename T, Int C, BASEARRAYFLAGS F, typename A>
[[nodiscard]] Bool AppendElementText(CharArray& text, const BaseArray<T, C, F, A>& value, const FormatStatement* format)
{
    return value.ToString(text, format);
}

template <typename A, typename B>
Bool AppendRecordText(CharArray& text, const A& first, const B& second, const FormatStatement* format)
{
    return AppendText(text, "(", 1) && AppendElementText(text, first, format) && AppendText(text, ", ", 2) &&
           AppendElementText(text, second, format) && AppendText(text, ")", 1);
}

namespace details
{
inline ListTextWriter::ListTextWriter(CharArray& text) : _text(text), _start(text.GetCount())
{
    _ok = AppendText(text, "{", 1);
}

inline Bool ListTextWriter::Finish()
{
    if (_ok && AppendText(_text, "}", 1))
        return true;
    (void)_text.Resize(_start);
    return false;
}
} // namespace details

template <typename T, Int MINCHUNK, BASEARRAYFLAGS FLAGS, typename ALLOCATOR>
Bool BaseArray<T, MINCHUNK, FLAGS, ALLOCATOR>::ToString(CharArray& text, const FormatStatement* format) const
{
    if (static_cast<const void*>(&text) == static_cast<const void*>(this))
    {
        CharArray own;
        return ToString(own, format) && AppendText(text, own.GetFirst(), own.GetCount());
    }
    details::ListTextWriter writer(text);
    for (Int i = 0; i < _count; ++i)
        writer.Value(_data[i], format);
    return writer.Finish();
}

// ---------------------------------------------------------------------------------------------------------
// Sort
// ---------------------------------------------------------------------------------------------------------

// The key of an element: a number is its own key, other types answer GetSortKey().
struct DefaultSortKey
{
    template <typename T> decltype(auto) operator()(const T& element) const
    {
        if constexpr (std::is_arithmetic_v<T>)
            return element;
        else
            return element.GetSortKey();
    }
};

// How many sorts ran out of partition depth and finished a range by heap sort (for tests and diagnostics).
Int GetSortHeapFallbackCount();
void PrivateCountSortHeapFallback();

namespace details
{
inline constexpr Int SORT_INSERTION_LIMIT = 32;

template <typename T> inline void SwapElements(T& a, T& b)
{
    using std::swap;
    swap(a, b);
}

// Heap sort of [first, first + m) into non-increasing key order: a heap (1-based) in which no key exceeds
// its children's, whose root goes to the end again and again.
template <typename T, typename KEY> void HeapSortDescending(T* first, Int m, const KEY& key)
{
    T* at = first - 1;
    auto sift = [&](Int k, Int size)
    {
        while (2 * k <= size)
        {
            Int child = 2 * k;
            if (child + 1 <= size && key(at[child + 1]) < key(at[child]))
                ++child;
            if (!(key(at[k]) > key(at[child])))
                break;
            SwapElements(at[k], at[child]);
            k = child;
        }
    };
    for (Int k = m / 2; k >= 1; --k)
        sift(k, m);
    for (Int last = m; last > 1; --last)
    {
        SwapElements(at[1], at[last]);
        sift(1, last - 1);
    }
}

template <typename T, typename KEY> void InsertionSortDescending(T* first, Int n, const KEY& key)
{
    for (Int i = 1; i < n; ++i)
    {
        if (!(key(first[i - 1]) < key(first[i])))
            continue;
        T moving(std::move(first[i]));
        auto movingKey = key(moving);
        Int j = i;
        while (j > 0 && key(first[j - 1]) < movingKey)
        {
            first[j] = std::move(first[j - 1]);
            --j;
        }
        first[j] = std::move(moving);
    }
}

template <typename T, typename KEY> void PartitionLoopDescending(T* a, Int lo, Int hi, Int depth, const KEY& key)
{
    while (hi - lo > SORT_INSERTION_LIMIT)
    {
        if (depth == 0)
        {
            PrivateCountSortHeapFallback();
            HeapSortDescending(a + lo, hi - lo, key);
            return;
        }
        --depth;
        Int mid = lo + (hi - lo) / 2;
        Int pivot;
        {
            auto ka = key(a[lo]);
            auto kb = key(a[mid]);
            auto kc = key(a[hi - 1]);
            if (ka <= kb)
                pivot = ka > kc ? lo : (kb > kc ? hi - 1 : mid);
            else
                pivot = kb > kc ? mid : (ka <= kc ? lo : hi - 1);
        }
        Int i = lo - 1;
        Int j = hi;
        for (;;)
        {
            auto pivotKey = key(a[pivot]);
            do
                ++i;
            while (key(a[i]) > pivotKey);
            do
                --j;
            while (key(a[j]) < pivotKey);
            if (i >= j)
                break;
            SwapElements(a[i], a[j]);
            if (pivot == i)
                pivot = j;
            else if (pivot == j)
                pivot = i;
        }
        Int cut = i;
        if (cut <= lo || cut >= hi)
        {
            // The median of three keeps both sides non-empty; should that ever fail, finish without recursion.
            PrivateCountSortHeapFallback();
            HeapSortDescending(a + lo, hi - lo, key);
            return;
        }
        PartitionLoopDescending(a, cut, hi, depth, key);
        hi = cut;
    }
}
} // namespace details

// Sorts n elements by key, larger keys first (non-increasing): partitions around the median of three until
// ranges of 32 or fewer remain (heap sort when the depth of 2 log2 n runs out), then one insertion pass.
// Elements move by their moves, so counted elements keep their counts.
template <typename T, typename KEY = DefaultSortKey> void SortDescending(T* first, Int n, const KEY& key = KEY())
{
    if (n < 2)
        return;
    Int depth = 2 * Int(std::bit_width(UInt(n)) - 1);
    details::PartitionLoopDescending(first, 0, n, depth, key);
    details::InsertionSortDescending(first, n, key);
}

// A BaseArray followed by its sorted flag: appending and inserting clear it, Sort sets it.
template <typename T, typename KEY = DefaultSortKey, Int MINCHUNK = 16, BASEARRAYFLAGS FLAGS = BASEARRAYFLAGS::NONE,
          typename ALLOCATOR = DefaultAllocator>
class SortedBaseArray : public BaseArray<T, MINCHUNK, FLAGS, ALLOCATOR>
{
    using Base = BaseArray<T, MINCHUNK, FLAGS, ALLOCATOR>;

public:
    SortedBaseArray() = default;

    Bool IsSorted() const { return _sorted; }
    void MarkUnsorted() { _sorted = false; }

    void Sort()
    {
        SortDescending(Base::GetFirst(), Base::GetCount(), KEY());
        _sorted = true;
    }

    [[nodiscard]] T* AppendSpace(Int n, COLLECTION_RESIZE_FLAGS flags = COLLECTION_RESIZE_FLAGS::NONE)
    {
        _sorted = false;
        return Base::AppendSpace(n, flags);
    }
    [[nodiscard]] T* Append()
    {
        _sorted = false;
        return Base::Append();
    }
    [[nodiscard]] T* Append(const T& value)
    {
        _sorted = false;
        return Base::Append(value);
    }
    [[nodiscard]] T* Append(T&& value)
    {
        _sorted = false;
        return Base::Append(std::move(value));
    }
    [[nodiscard]] T* InsertSpace(Int index, Int n)
    {
        _sorted = false;
        return Base::InsertSpace(index, n);
    }
    [[nodiscard]] T* Insert(Int index)
    {
        _sorted = false;
        return Base::Insert(index);
    }
    [[nodiscard]] Bool Insert(Int index, Block<const T> source)
    {
        _sorted = false;
        return Base::Insert(index, source);
    }
    [[nodiscard]] Bool Insert(Int index, Block<T> source, Bool move = false)
    {
        _sorted = false;
        return Base::Insert(index, source, move);
    }
    [[nodiscard]] Bool Resize(Int newCount, COLLECTION_RESIZE_FLAGS flags = COLLECTION_RESIZE_FLAGS::NONE)
    {
        if (newCount > Base::GetCount())
            _sorted = false;
        return Base::Resize(newCount, flags);
    }

private:
    Bool _sorted = true;
};

// The shared instances, made once in basearray.cpp.
extern template class BaseArray<Char>;
extern template class BaseArray<UChar>;
extern template class BaseArray<Int16>;
extern template class BaseArray<UInt16>;
extern template class BaseArray<Int32>;
extern template class BaseArray<UInt32>;
extern template class BaseArray<Int64>;
extern template class BaseArray<UInt64>;
extern template class BaseArray<Id>;

// ---------------------------------------------------------------------------------------------------------
// The type-erased array
// ---------------------------------------------------------------------------------------------------------

struct DataTypeImpl;
struct UniqueHash;
enum class COMPARERESULT : Int32;

// The {data, count, capacity} words of a BaseArray whose element type is known only at run time, with the routines
// that work on them through the element type's operations. The storage is the one a BaseArray with the default
// allocator uses, so both may hand arrays to each other. An array without storage points at itself.
struct GenericBaseArray
{
    void* _data;
    Int _count;
    Int _capacity;

    void InitEmpty()
    {
        _data = this;
        _count = 0;
        _capacity = 0;
    }
    void* At(const DataTypeImpl* element, Int index) const;

    // Gives target the count of source (growing to exactly that size) and copy-assigns every element through the
    // element type's CopyFrom. OutOfMemoryError when the storage cannot grow (target is then as it was); an element
    // error is returned as it is.
    [[nodiscard]] static Result<void> CopyFrom(GenericBaseArray& target, const DataTypeImpl* element,
                                               const GenericBaseArray& source);
    // 0 when empty; otherwise h = h * 0xbf58476d1ce4e5b9 + element hash + 1 from h = 0.
    static UInt64 GetHashCode(const GenericBaseArray& array, const DataTypeImpl* element);
    // One hash over the bytes for a TRIVIALLY_HASHABLE element type, else the element hashes streamed.
    static UniqueHash GetUniqueHashCode(const GenericBaseArray& array, const DataTypeImpl* element);
    static Bool IsEqual(const GenericBaseArray& a, const DataTypeImpl* element, const GenericBaseArray& b,
                        EQUALITY equality);
    // Empty before non-empty, then the first element pair that differs, then the shorter array first.
    static COMPARERESULT Compare(const GenericBaseArray& a, const DataTypeImpl* element, const GenericBaseArray& b);
    // Destructs the elements, frees the storage and leaves the empty state.
    static void Reset(GenericBaseArray& array, const DataTypeImpl* element);
    // "{" + the element texts separated by "," + "}"; an empty string when memory runs out.
    static String ToString(const GenericBaseArray& array, const DataTypeImpl* element, const FormatStatement* format);
    // The text form the element lists share: open, the texts of count elements (text(context, i)) separated by ","
    // without blanks, close; an empty string when memory runs out (also when an element's text did).
    static String JoinTexts(const Char* open, const Char* close, Int count, String (*text)(const void* context, Int i),
                            const void* context);
};
static_assert(sizeof(GenericBaseArray) == sizeof(BaseArray<Int>), "the same words as a BaseArray");

} // namespace zelvo

#include "zelvo/collection.h"
