// The storage of bit sets: words from the allocation hook, exactly as many as a copy needs.
#include "zelvo/bitset.h"

#include <cstring>

#include "zelvo/corehooks.h"
#include "zelvo/errorbase.h"
#include "zelvo/hashmap.h"

namespace zelvo
{

namespace
{

SourceLocation Here(Int line)
{
    return SourceLocation{__FILE__, line, nullptr};
}

} // namespace

// A positive _capacity is the mark of a heap block. At 0, _words holds SelfWords(), which must not
// reach HookFree.
void BitSet::FreeWords()
{
    if (_capacity > 0)
        HookFree(_words);
    _words = SelfWords();
    _count = 0;
    _capacity = 0;
}

// Overwrites this object's words without freeing them, so they must be released or not yet set
// beforehand.
void BitSet::TakeOver(BitSet& other)
{
    if (other._capacity > 0)
    {
        _words = other._words;
        _count = other._count;
        _capacity = other._capacity;
    }
    else
    {
        _words = SelfWords();
        _count = 0;
        _capacity = 0;
    }
    other._words = other.SelfWords();
    other._count = 0;
    other._capacity = 0;
}

// Storage for exactly count words, the old ones kept; false (nothing changed) when it cannot be had.
static Bool Reserve(UInt64*& words, Int& capacity, Int count, Int keep)
{
    SourceLocation location = Here(__LINE__);
    auto* grown = static_cast<UInt64*>(HookAlloc(count * Int(sizeof(UInt64)), false, &location));
    if (!grown)
        return false;
    if (keep > 0)
        std::memcpy(grown, words, size_t(keep) * sizeof(UInt64));
    if (capacity > 0)
        HookFree(words);
    words = grown;
    capacity = count;
    return true;
}

// The count drops to 0 first, so a failed allocation leaves the target empty with its old block
// still owned. Passing 0 as keep spares Reserve from copying words that are about to be
// overwritten.
Result<void> BitSet::CopyFrom(BitSet& target, const BitSet& source)
{
    if (&target == &source)
        return OK;
    target._count = 0;
    if (source._count == 0)
    {
        target.FreeWords();
        return OK;
    }
    if (target._capacity < source._count && !Reserve(target._words, target._capacity, source._count, 0))
        return PrivateSetCurrentErrorOfType(Here(__LINE__), 0);
    std::memcpy(target._words, source._words, size_t(source._count) * sizeof(UInt64));
    target._count = source._count;
    return OK;
}

Result<void> BitSet::Resize(Int count)
{
    if (count < 0)
        count = 0;
    if (count == 0)
    {
        FreeWords();
        return OK;
    }
    if (count > _capacity && !Reserve(_words, _capacity, count, _count))
        return PrivateSetCurrentErrorOfType(Here(__LINE__), 0);
    // Covers growth inside the old block too: shrinking from 4 words to 2 keeps capacity 4, and
    // growing back to 3 must clear the stale third word.
    if (count > _count)
        std::memset(_words + _count, 0, size_t(count - _count) * sizeof(UInt64));
    _count = count;
    return OK;
}

UInt BitSet::GetHashCode(const BitSet& bits)
{
    UInt hash = 0;
    for (Int i = 0; i < bits._count; ++i)
        hash = CombineHash(hash, PointerHash(bits._words[i]));
    return hash;
}

// Lengths count, not just set bits: the words {1} and {1, 0} are unequal, and GetHashCode likewise
// folds in trailing zero words.
Bool BitSet::IsEqual(const BitSet& a, const BitSet& b)
{
    if (&a == &b)
        return true;
    if (a._count != b._count)
        return false;
    return a._count == 0 || std::memcmp(a._words, b._words, size_t(a._count) * sizeof(UInt64)) == 0;
}

} // namespace zelvo
