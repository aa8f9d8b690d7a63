// The out-of-line parts of the containers: the type-erased record helpers of arrays of arrays, the sort
// statistics, the element texts under a format statement, and the shared instances of the contiguous array.
#include "zelvo/basearray.h"

#include <algorithm>
#include <atomic>

#include "zelvo/allocator.h"
#include "zelvo/array.h"
#include "zelvo/blockarray.h"
#include "zelvo/datatype.h"
#include "zelvo/string.h"
#include "zelvo/stringconversion.h"
#include "zelvo/uniquehash.h"

namespace zelvo
{

namespace
{
// The words of an array record behind its allocator state.
struct ArrayWords
{
    // Holds the record's own address while the array is empty, so this pointer alone does not tell
    // whether a heap block exists.
    void* data;
    Int count;
    // Above 0 exactly when data is a block to be freed; the code here tests this word and never
    // the pointer.
    Int capacity;
};

// Counts back from the end of the record, so records with a longer front part work too. With
// 8-byte pointers and an 8-byte Int the words take 24 bytes, and a 32-byte record has them at
// offset 8.
ArrayWords* WordsOf(void* record, Int recordSize)
{
    return reinterpret_cast<ArrayWords*>(static_cast<char*>(record) + recordSize - Int(sizeof(ArrayWords)));
}

// The stride of the destruct helpers, which get no record size from their caller; the move helper
// is told its size instead.
constexpr Int OWNER_RECORD_SIZE = 32;

// A null routine selects System::Free, so a caller needs to pass one only for blocks that came
// from elsewhere.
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

// Walks the records from last to first and leaves each one in the empty state instead of as raw
// memory. A second call on the same records then finds count 0 and capacity 0 and does nothing.
void PrivateDestructBaseArrays(void* records, Int n, void (*destructElements)(void* first, Int count),
                               void (*free)(void*))
{
    for (Int i = n - 1; i >= 0; --i)
    {
        void* record = static_cast<char*>(records) + i * OWNER_RECORD_SIZE;
        ArrayWords* words = WordsOf(record, OWNER_RECORD_SIZE);
        if (destructElements && words->count > 0)
            destructElements(words->data, words->count);
        // The elements must be gone before their block is. With capacity 0 the data pointer may
        // lie inside the record itself and must not reach the free routine.
        if (words->capacity > 0)
            FreeBlock(free, words->data);
        words->data = record;
        words->count = 0;
        words->capacity = 0;
    }
}

// Moves records bytewise without calling element code, then repairs the pointers the byte copy
// made wrong. Source and destination ranges may overlap.
void PrivateMoveBaseArrayRecords(void* source, void* destination, Int n, Int recordSize)
{
    if (n <= 0 || source == destination)
        return;
    auto moveOne = [recordSize](char* from, char* to)
    {
        std::memmove(to, from, size_t(recordSize));
        ArrayWords* words = WordsOf(to, recordSize);
        // Read from the copy, because an overlapping memmove may already have overwritten the
        // source's words. A pointer to from + 8 becomes to + 8; a pointer to a heap block stays as
        // it is and changes owner.
        char* data = static_cast<char*>(words->data);
        // Data inside the record (its empty state, an inline buffer) stays inside the moved record.
        if (data >= from && data < from + recordSize)
            words->data = to + (data - from);
        ArrayWords* left = WordsOf(from, recordSize);
        // The source is emptied only when the two records share no bytes; otherwise these writes
        // would damage the record just moved.
        if (from + recordSize <= to || to + recordSize <= from)
        {
            left->data = from;
            left->count = 0;
            left->capacity = 0;
        }
    };
    char* from = static_cast<char*>(source);
    char* to = static_cast<char*>(destination);
    // The direction keeps unmoved records from being overwritten. Shifting three records up by one
    // slot runs 2 to 3, 1 to 2, 0 to 1; going forward, record 0 would land on record 1 before that
    // was moved.
    if (to < from)
        for (Int i = 0; i < n; ++i)
            moveOne(from + i * recordSize, to + i * recordSize);
    else
        for (Int i = n - 1; i >= 0; --i)
            moveOne(from + i * recordSize, to + i * recordSize);
}

void PrivateZeroPointers(void* places, Int n)
{
    // The test also keeps a negative n from turning into a huge size_t.
    if (n > 0)
        std::memset(places, 0, size_t(n) * sizeof(void*));
}

Int GetSortHeapFallbackCount()
{
    return g_sortHeapFallbacks.load(std::memory_order_relaxed);
}

void PrivateCountSortHeapFallback()
{
    // Relaxed order is enough for a plain tally: no increment is lost, but the counter orders no
    // other memory between threads.
    g_sortHeapFallbacks.fetch_add(1, std::memory_order_relaxed);
}

template <typename T> Bool AppendFormattedNumberText(CharArray& text, T value, const FormatStatement* format)
{
    return AppendElementText(text, ToString(value, format), nullptr);
}

// The template's body is visible only in this unit, so a number type needs a line here before
// other units can link against it.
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

// ---------------------------------------------------------------------------------------------------------
// The type-erased array
// ---------------------------------------------------------------------------------------------------------

void* GenericBaseArray::At(const DataTypeImpl* element, Int index) const
{
    // Steps in bytes by the element's runtime size, with no range check. An index equal to the
    // count is valid as an address, and CopyFrom uses it as the place to construct new elements.
    return static_cast<char*>(_data) + index * element->_size;
}

// Brings the target to the source's count first, then assigns over all elements. With 2 elements
// and capacity 2, copying 5 allocates room for exactly 5, moves the 2 over, constructs 3 and
// assigns 5. A refused allocation leaves the target as it was.
Result<void> GenericBaseArray::CopyFrom(GenericBaseArray& target, const DataTypeImpl* element,
                                        const GenericBaseArray& source)
{
    if (&target == &source)
        return OK;
    Int count = source._count;
    Int size = element->_size;
    if (count > target._capacity)
    {
        Int bytes = 0;
        // Guards the byte count against overflow; the minimum size of 1 keeps the request above
        // zero bytes.
        if (__builtin_mul_overflow(count, std::max<Int>(size, 1), &bytes))
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        void* storage = DefaultAllocator::Alloc(bytes, ZELVO_SOURCE_LOCATION);
        if (!storage)
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        if (target._count > 0)
            element->_moveConstruct(element, storage, size, target._data, size, target._count);
        if (target._capacity > 0)
            DefaultAllocator::Free(target._data);
        // The count still holds the old number here, which the next step needs to tell how many
        // elements to construct.
        target._data = storage;
        target._capacity = count;
    }
    if (count > target._count)
        element->_construct(element, target.At(element, target._count), size, count - target._count);
    else if (count < target._count)
        element->_destruct(element, target.At(element, count), size, target._count - count);
    // Set before the copy that can fail, so that after an error the count still matches the
    // constructed elements and Reset destructs the right number.
    target._count = count;
    if (count == 0)
        return OK;
    return element->_copyFrom(element, target._data, size, source._data, size, count);
}

UInt64 GenericBaseArray::GetHashCode(const GenericBaseArray& array, const DataTypeImpl* element)
{
    UInt64 hash = 0;
    // The added 1 makes elements with hash 0 count, so one such element gives 1 while an empty
    // array gives 0. The multiplication makes order matter: element hashes 2 and 3 give 3 x factor
    // + 4, swapped 4 x factor + 3, wrapping at 64 bits.
    for (Int i = 0; i < array._count; ++i)
        hash = hash * 0xbf58476d1ce4e5b9 + UInt64(element->_getHashCode(element, array.At(element, i))) + 1;
    return hash;
}

UniqueHash GenericBaseArray::GetUniqueHashCode(const GenericBaseArray& array, const DataTypeImpl* element)
{
    // The element type alone picks the path, so two arrays of the same type are always hashed the
    // same way.
    if (element->HasKind(VALUEKIND::TRIVIALLY_HASHABLE))
        return ComputeUniqueHash(array._data, array._count * element->_size);
    UniqueHasherState state;
    PrivateHasherInitialize(state);
    for (Int i = 0; i < array._count; ++i)
        PrivateHasherCombine(state, element->_getUniqueHashCode(element, array.At(element, i)));
    return PrivateHasherFinalize(state);
}

Bool GenericBaseArray::IsEqual(const GenericBaseArray& a, const DataTypeImpl* element, const GenericBaseArray& b,
                               EQUALITY equality)
{
    // The same object is equal without asking its elements, even if one of them would not equal
    // itself.
    if (&a == &b)
        return true;
    if (a._count != b._count)
        return false;
    for (Int i = 0; i < a._count; ++i)
    {
        if (!element->_isEqual(element, a.At(element, i), b.At(element, i), equality))
            return false;
    }
    return true;
}

// Lexicographic order: the first differing element decides, and the length only after a common
// prefix. {1,2} is less than {1,2,3}, but {2} is greater than {1,9}.
COMPARERESULT GenericBaseArray::Compare(const GenericBaseArray& a, const DataTypeImpl* element,
                                        const GenericBaseArray& b)
{
    if (&a == &b)
        return COMPARERESULT::EQUAL;
    if (a._count == 0)
        return b._count == 0 ? COMPARERESULT::EQUAL : COMPARERESULT::LESS;
    if (b._count == 0)
        return COMPARERESULT::GREATER;
    Int common = std::min(a._count, b._count);
    for (Int i = 0; i < common; ++i)
    {
        COMPARERESULT order = element->_compare(element, a.At(element, i), b.At(element, i));
        if (order != COMPARERESULT::EQUAL)
            return order;
    }
    if (a._count == b._count)
        return COMPARERESULT::EQUAL;
    return a._count < b._count ? COMPARERESULT::LESS : COMPARERESULT::GREATER;
}

void GenericBaseArray::Reset(GenericBaseArray& array, const DataTypeImpl* element)
{
    if (array._count > 0)
        element->_destruct(element, array._data, element->_size, array._count);
    // Elements go before their storage, and a capacity of 0 means there is no block to free.
    if (array._capacity > 0)
        DefaultAllocator::Free(array._data);
    array.InitEmpty();
}

String GenericBaseArray::JoinTexts(const Char* open, const Char* close, Int count,
                                   String (*text)(const void* context, Int i), const void* context)
{
    // An element's text is the null string both when it is empty and when it ran out of memory: a refused
    // allocation on the way gives no text rather than the list without that element (or without its bracket).
    const RefusedAllocationWatch refusals;
    String joined = StringFromCString(open);
    for (Int i = 0; i < count; ++i)
    {
        if (i > 0 && !joined.AppendUtf8(","))
            return String();
        if (!joined.Append(text(context, i)))
            return String();
    }
    // The watch is asked last, after the closing text, so that it covers every allocation made
    // since the start.
    if (!joined.AppendUtf8(close) || refusals.Seen())
        return String();
    return joined;
}

String GenericBaseArray::ToString(const GenericBaseArray& array, const DataTypeImpl* element,
                                  const FormatStatement* format)
{
    // JoinTexts takes a plain function pointer, so the lambda cannot capture and gets its inputs
    // through this struct. The references stay valid because the texts are all made before
    // JoinTexts returns.
    struct Context
    {
        const GenericBaseArray& array;
        const DataTypeImpl* element;
        const FormatStatement* format;
    } context{array, element, format};
    return JoinTexts(
        "{", "}", array._count,
        [](const void* c, Int i)
        {
            const auto& at = *static_cast<const Context*>(c);
            return at.element->_toString(at.element, at.array.At(at.element, i), at.format);
        },
        &context);
}

} // namespace zelvo
