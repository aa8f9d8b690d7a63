// The out-of-line parts of the containers: the type-erased record helpers of arrays of arrays, the sort
// statistics, the element texts under a format statement, and the shared instances of the contiguous array.
#include "zelvo/basearray.h"

#include <atomic>

#include "zelvo/array.h"
#include "zelvo/blockarray.h"
#include "zelvo/string.h"
#include "zelvo/stringconversion.h"

namespace zelvo
{

namespace
{
// The words of an array record behind its allocator state.
struct ArrayWords
{
    void* data;
    Int count;
    Int capacity;
};

ArrayWords* WordsOf(void* record, Int recordSize)
{
    return reinterpret_cast<ArrayWords*>(static_cast<char*>(record) + recordSize - Int(sizeof(ArrayWords)));
}

constexpr Int OWNER_RECORD_SIZE = 32;

void FreeBlock(void (*free)(void*), void* block)
{
    if (free)
        free(block);
    else
        System::Free(block);
}

std::atomic<Int> g_sortHeapFallbacks{0};
} // namespace

void PrivateDestructTrivialBaseArrays(void* records, Int n, void (*free)(void*))
{
    PrivateDestructBaseArrays(records, n, nullptr, free);
}

void PrivateDestructBaseArrays(void* records, Int n, void (*destructElements)(void* first, Int count),
                               void (*free)(void*))
{
    for (Int i = n - 1; i >= 0; --i)
    {
        void* record = static_cast<char*>(records) + i * OWNER_RECORD_SIZE;
        ArrayWords* words = WordsOf(record, OWNER_RECORD_SIZE);
        if (destructElements && words->count > 0)
            destructElements(words->data, words->count);
        if (words->capacity > 0)
            FreeBlock(free, words->data);
        words->data = record;
        words->count = 0;
        words->capacity = 0;
    }
}

void PrivateMoveBaseArrayRecords(void* source, void* destination, Int n, Int recordSize)
{
    if (n <= 0 || source == destination)
        return;
    auto moveOne = [recordSize](char* from, char* to)
    {
        std::memmove(to, from, size_t(recordSize));
        ArrayWords* words = WordsOf(to, recordSize);
        char* data = static_cast<char*>(words->data);
        // Data inside the record (its empty state, an inline buffer) stays inside the moved record.
        if (data >= from && data < from + recordSize)
            words->data = to + (data - from);
        ArrayWords* left = WordsOf(from, recordSize);
        if (from + recordSize <= to || to + recordSize <= from)
        {
            left->data = from;
            left->count = 0;
            left->capacity = 0;
        }
    };
    char* from = static_cast<char*>(source);
    char* to = static_cast<char*>(destination);
    if (to < from)
        for (Int i = 0; i < n; ++i)
            moveOne(from + i * recordSize, to + i * recordSize);
    else
        for (Int i = n - 1; i >= 0; --i)
            moveOne(from + i * recordSize, to + i * recordSize);
}

void PrivateZeroPointers(void* places, Int n)
{
    if (n > 0)
        std::memset(places, 0, size_t(n) * sizeof(void*));
}

Int GetSortHeapFallbackCount()
{
    return g_sortHeapFallbacks.load(std::memory_order_relaxed);
}

void PrivateCountSortHeapFallback()
{
    g_sortHeapFallbacks.fetch_add(1, std::memory_order_relaxed);
}

template <typename T> Bool AppendFormattedNumberText(CharArray& text, T value, const FormatStatement* format)
{
    return AppendElementText(text, ToString(value, format), nullptr);
}

template Bool AppendFormattedNumberText(CharArray&, Char, const FormatStatement*);
template Bool AppendFormattedNumberText(CharArray&, UChar, const FormatStatement*);
template Bool AppendFormattedNumberText(CharArray&, Int16, const FormatStatement*);
template Bool AppendFormattedNumberText(CharArray&, UInt16, const FormatStatement*);
template Bool AppendFormattedNumberText(CharArray&, Int32, const FormatStatement*);
template Bool AppendFormattedNumberText(CharArray&, UInt32, const FormatStatement*);
template Bool AppendFormattedNumberText(CharArray&, Int64, const FormatStatement*);
template Bool AppendFormattedNumberText(CharArray&, UInt64, const FormatStatement*);
template Bool AppendFormattedNumberText(CharArray&, Utf16Char, const FormatStatement*);
template Bool AppendFormattedNumberText(CharArray&, Utf32Char, const FormatStatement*);
template Bool AppendFormattedNumberText(CharArray&, Float32, const FormatStatement*);
template Bool AppendFormattedNumberText(CharArray&, Float64, const FormatStatement*);

template class BaseArray<Char>;
template class BaseArray<UChar>;
template class BaseArray<Int16>;
template class BaseArray<UInt16>;
template class BaseArray<Int32>;
template class BaseArray<UInt32>;
template class BaseArray<Int64>;
template class BaseArray<UInt64>;
template class BaseArray<Id>;

} // namespace zelvo
