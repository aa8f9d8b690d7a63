// The round trip every allocator must pass, as one table over sizes, and the sizes that must be refused
// without wrap-around. Any allocator's test calls these with its AllocatorBase.
#pragma once

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "zelvo/allocator.h"
#include "zelvo/refcount.h"

namespace zelvo::testing
{

inline constexpr Int ROUND_TRIP_SIZES[] = {
    0, 1, 8, 15, 16, 17, 255, 512, 4096, 65536, Int(1) << 20, Int(64) << 20,
};

// Sizes that no allocator may try: 2^64 - 1, 2^64 - 16 and 2^63 as unsigned values.
inline constexpr UInt64 REFUSED_SIZES[] = {~UInt64(0), ~UInt64(0) - 15, UInt64(1) << 63};

inline UChar PatternByte(Int index)
{
    return UChar((index * 131 + 7) & 0xFF);
}

inline void FillPattern(void* block, Int size)
{
    auto* bytes = static_cast<UChar*>(block);
    for (Int i = 0; i < size; ++i)
        bytes[i] = PatternByte(i);
}

// Index of the first byte that differs from the pattern, or -1.
inline Int FirstPatternMismatch(const void* block, Int size)
{
    auto* bytes = static_cast<const UChar*>(block);
    for (Int i = 0; i < size; ++i)
        if (bytes[i] != PatternByte(i))
            return i;
    return -1;
}

inline Bool AllZero(const void* block, Int size)
{
    auto* bytes = static_cast<const UChar*>(block);
    for (Int i = 0; i < size; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

inline Bool HeaderWordsZero(const void* block)
{
    const UInt64* words = static_cast<const UInt64*>(block);
    return words[-1] == 0 && words[-2] == 0;
}

// The round trip for one allocator: alignment, zero headers, usable size, clearing, realloc
// growing and shrinking with the count word carried, realloc of null, free of null, size 0.
inline void RunAllocatorRoundTrip(AllocatorBase* allocator, const char* name)
{
    ASSERT_NE(allocator, nullptr) << name;
    for (Int size : ROUND_TRIP_SIZES)
    {
        const std::string row = std::string(name) + " size " + std::to_string(size);
        void* block = allocator->Alloc(size, false, nullptr);
        ASSERT_NE(block, nullptr) << row;
        EXPECT_EQ(reinterpret_cast<UIntPtr>(block) % 16, 0u) << row;
        EXPECT_TRUE(HeaderWordsZero(block)) << row;
        EXPECT_GE(allocator->GetBlockSize(block), size) << row;
        FillPattern(block, size);

        // Growing keeps every byte and the count word.
        SetReferenceCountWord(block, 32);
        Int grown = size * 2 + 16;
        void* bigger = allocator->Realloc(block, grown, nullptr);
        ASSERT_NE(bigger, nullptr) << row << " grow";
        EXPECT_EQ(reinterpret_cast<UIntPtr>(bigger) % 16, 0u) << row << " grow";
        EXPECT_GE(allocator->GetBlockSize(bigger), grown) << row << " grow";
        EXPECT_EQ(FirstPatternMismatch(bigger, size), -1) << row << " grow";
        EXPECT_EQ(ReferenceCountWord(bigger), 32u) << row << " grow";

        // Shrinking keeps the common prefix and the count word.
        Int shrunk = size / 2;
        void* smaller = allocator->Realloc(bigger, shrunk, nullptr);
        ASSERT_NE(smaller, nullptr) << row << " shrink";
        EXPECT_GE(allocator->GetBlockSize(smaller), shrunk) << row << " shrink";
        EXPECT_EQ(FirstPatternMismatch(smaller, shrunk), -1) << row << " shrink";
        EXPECT_EQ(ReferenceCountWord(smaller), 32u) << row << " shrink";
        allocator->Free(smaller);

        void* cleared = allocator->Alloc(size, true, nullptr);
        ASSERT_NE(cleared, nullptr) << row << " clear";
        EXPECT_TRUE(HeaderWordsZero(cleared)) << row << " clear";
        EXPECT_TRUE(AllZero(cleared, size)) << row << " clear";
        allocator->Free(cleared);

        void* fresh = allocator->Realloc(nullptr, size, nullptr);
        ASSERT_NE(fresh, nullptr) << row << " realloc(null)";
        EXPECT_TRUE(HeaderWordsZero(fresh)) << row << " realloc(null)";
        EXPECT_GE(allocator->GetBlockSize(fresh), size) << row << " realloc(null)";
        allocator->Free(fresh);
    }
    allocator->Free(nullptr);
    void* empty = allocator->Alloc(0, false, nullptr);
    ASSERT_NE(empty, nullptr) << name << " size 0";
    // Realloc to 0 bytes gives a valid block too.
    void* block = allocator->Alloc(100, false, nullptr);
    ASSERT_NE(block, nullptr) << name;
    void* zero = allocator->Realloc(block, 0, nullptr);
    ASSERT_NE(zero, nullptr) << name << " realloc to 0";
    allocator->Free(zero);
    allocator->Free(empty);
}

// For one allocator: the refused sizes answer null through Alloc and Realloc, and the block
// given to a refused Realloc stays intact.
inline void RunAllocatorRefusedSizes(AllocatorBase* allocator, const char* name)
{
    void* block = allocator->Alloc(64, false, nullptr);
    ASSERT_NE(block, nullptr) << name;
    FillPattern(block, 64);
    for (UInt64 size : REFUSED_SIZES)
    {
        const std::string row = std::string(name) + " size " + std::to_string(size);
        EXPECT_EQ(allocator->Alloc(Int(size), false, nullptr), nullptr) << row;
        EXPECT_EQ(allocator->Alloc(Int(size), true, nullptr), nullptr) << row << " clear";
        EXPECT_EQ(allocator->Realloc(nullptr, Int(size), nullptr), nullptr) << row << " realloc(null)";
        EXPECT_EQ(allocator->Realloc(block, Int(size), nullptr), nullptr) << row << " realloc";
        EXPECT_EQ(FirstPatternMismatch(block, 64), -1) << row;
    }
    allocator->Free(block);
}

} // namespace zelvo::testing
