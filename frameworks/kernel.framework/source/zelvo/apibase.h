// Basic types of the kernel and the few helpers every file needs before anything else exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace zelvo
{

using Char = char;
using UChar = unsigned char;
using Int16 = std::int16_t;
using UInt16 = std::uint16_t;
using Int32 = std::int32_t;
using UInt32 = std::uint32_t;
using Int64 = std::int64_t;
using UInt64 = std::uint64_t;
using Int = Int64;
using UInt = UInt64;
using Bool = bool;
using Float32 = float;
using Float64 = double;
using Float = Float64;
using Utf16Char = char16_t;
using Utf32Char = char32_t;
using UIntPtr = std::uintptr_t;

// The bitwise operators of a scoped flag enumeration, and HasAny(flags, mask): true when any flag of mask is set.
#define ZELVO_FLAG_ENUM_OPERATORS(E)                                                                                 \
    constexpr E operator|(E a, E b)                                                                                  \
    {                                                                                                                \
        return E(std::underlying_type_t<E>(a) | std::underlying_type_t<E>(b));                                      \
    }                                                                                                                \
    constexpr E operator&(E a, E b)                                                                                  \
    {                                                                                                                \
        return E(std::underlying_type_t<E>(a) & std::underlying_type_t<E>(b));                                      \
    }                                                                                                                \
    constexpr E operator~(E a)                                                                                       \
    {                                                                                                                \
        return E(~std::underlying_type_t<E>(a));                                                                     \
    }                                                                                                                \
    constexpr ::zelvo::Bool HasAny(E flags, E mask)                                                                  \
    {                                                                                                                \
        return (std::underlying_type_t<E>(flags) & std::underlying_type_t<E>(mask)) != 0;                           \
    }

// Does nothing; stands in wherever an operation slot must hold a callable that has no work to do.
void PrivateNoOp();

// Stores null in *slot and returns the pointer it held.
template <typename T> inline T* ClearPointer(T*& slot)
{
    T* previous = slot;
    slot = nullptr;
    return previous;
}

// Three pointer-sized words, all null: the empty state of {data, count, capacity} style records.
// Runs a function when the binary holding this object is unloaded or the program ends: a static object's destructor
// belongs to its binary, while functions handed to atexit are not tied to a module by every runtime (sanitizers
// intercept atexit), so an unloaded module's function could run after the module is gone.
struct AtBinaryExit
{
    void (*function)();
    ~AtBinaryExit()
    {
        if (function)
            function();
    }
};

struct Triple
{
    void* first;
    void* second;
    void* third;
};
void InitEmptyTriple(void* triple);

// A zero word in read-only data; any string handle may point here, and reads it as the empty string.
extern const UInt64 g_staticNullValue;

// Size of the static block of zero bytes that serves as the default value of zero-initialised types.
inline constexpr Int ZERO_BLOCK_SIZE = 4096;
// The static block of zero bytes (64-byte aligned, at least 1024 bytes). Its address is a constant, so records
// that point at it can be constant-initialised.
extern const unsigned char g_staticZeroBlock[ZERO_BLOCK_SIZE];
inline const void* GetStaticZeroBlock()
{
    return g_staticZeroBlock;
}

} // namespace zelvo
