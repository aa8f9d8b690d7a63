// zelvo::BitSet: a growable set of bits stored in 64-bit words, and its array view over the words. An empty set
// without storage points at itself, so an empty value needs no allocation and moves re-point it.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/collection.h"
#include "zelvo/result.h"

namespace zelvo
{

class BitSet
{
public:
    BitSet() : _words(SelfWords()) {}
    BitSet(const BitSet&) = delete;
    BitSet& operator=(const BitSet&) = delete;
    BitSet(BitSet&& other) noexcept : _words(SelfWords()) { TakeOver(other); }
    BitSet& operator=(BitSet&& other) noexcept
    {
        if (this != &other)
        {
            FreeWords();
            TakeOver(other);
        }
        return *this;
    }
    ~BitSet() { FreeWords(); }

    // Makes target a copy of source's words. Storage grows to exactly the source's count; a source without words
    // frees target's storage. OutOfMemoryError when storage cannot grow (target then holds no words).
    [[nodiscard]] static Result<void> CopyFrom(BitSet& target, const BitSet& source);
    // count words, the new ones zero; OutOfMemoryError (nothing changed) when storage cannot grow.
    [[nodiscard]] Result<void> Resize(Int count);
    // Frees the storage and leaves the set empty.
    void Reset() { FreeWords(); }

    // 0 for no words, else H = combine(H, mix(w)) over the words from H = 0.
    static UInt GetHashCode(const BitSet& bits);
    // Equal word counts and equal words.
    static Bool IsEqual(const BitSet& a, const BitSet& b);

    Bool Test(Int bit) const { return bit >= 0 && (bit >> 6) < _count && ((_words[bit >> 6] >> (bit & 63)) & 1) != 0; }
    Int GetCount() const { return _count; }
    Int GetCapacity() const { return _capacity; }
    UInt64* GetWords() { return _words; }
    const UInt64* GetWords() const { return _words; }
    Bool PointsAtItself() const { return _words == SelfWords(); }

private:
    UInt64* SelfWords() const { return reinterpret_cast<UInt64*>(const_cast<BitSet*>(this)); }
    void FreeWords();
    void TakeOver(BitSet& other);

    UInt64* _words;
    Int _count = 0;
    Int _capacity = 0;
};
static_assert(sizeof(BitSet) == 24, "a bit set is words, count and capacity");

// A read-write array of uint64 elements over a set's words, which the serializer reads and fills as the member
// "_bits". It is a run source: the count and one strided block.
class BitSetArrayView
{
public:
    explicit BitSetArrayView(BitSet& bits) : _bits(&bits) {}

    Int GetCount() const { return _bits->GetCount(); }
    StridedRun<UInt64> GetStridedBlock(Int index) const
    {
        if (index < 0 || index >= _bits->GetCount())
            return StridedRun<UInt64>{nullptr, 0, Int(sizeof(UInt64)), index};
        return StridedRun<UInt64>{_bits->GetWords(), _bits->GetCount(), Int(sizeof(UInt64)), 0};
    }
    BitSet& GetBits() const { return *_bits; }
    // The access function the serializer gets with the member "_bits": the view over the set at value.
    static BitSetArrayView Access(void* value) { return BitSetArrayView(*static_cast<BitSet*>(value)); }

    // From another view: the words copied as BitSet::CopyFrom. From any other run source (or BaseArray of words):
    // the words resized to its count (new words zero) and its elements copied; OutOfMemoryError when the words
    // cannot grow.
    [[nodiscard]] Result<void> CopyFrom(const BitSetArrayView& source)
    {
        return BitSet::CopyFrom(*_bits, *source._bits);
    }
    template <typename SOURCE> [[nodiscard]] Result<void> CopyFrom(const SOURCE& source);
    // The same view is equal; otherwise equal counts and elements, compared run by run.
    Bool IsEqual(const BitSetArrayView& other) const
    {
        return other._bits == _bits || BitSet::IsEqual(*_bits, *other._bits);
    }
    template <typename SOURCE> Bool IsEqual(const SOURCE* other) const;

private:
    BitSet* _bits;
};

template <typename SOURCE> Result<void> BitSetArrayView::CopyFrom(const SOURCE& anySource)
{
    const auto& source = details::AsRunSource<UInt64>(anySource);
    Int count = Int(source.GetCount());
    Result<void> resized = _bits->Resize(count);
    if (!resized)
        return resized;
    UInt64* words = _bits->GetWords();
    for (Int index = 0; index < count;)
    {
        StridedRun<UInt64> run = source.GetStridedBlock(index);
        if (!run.pointer || run.count <= 0 || index < run.first)
            return PrivateSetCurrentErrorOfType(COLLECTION_LOCATION_COPY, 2);
        Int end = run.first + run.count < count ? run.first + run.count : count;
        const char* from = reinterpret_cast<const char*>(run.pointer);
        for (; index < end; ++index)
            words[index] = *reinterpret_cast<const UInt64*>(from + (index - run.first) * run.stride);
    }
    return OK;
}

template <typename SOURCE> Bool BitSetArrayView::IsEqual(const SOURCE* other) const
{
    static_assert(RunSourceOf<SOURCE, UInt64>, "a view compares uint64 runs");
    if (!other)
        return _bits->GetCount() == 0;
    if (static_cast<const void*>(other) == static_cast<const void*>(this))
        return true;
    Int count = _bits->GetCount();
    if (Int(other->GetCount()) != count)
        return false;
    const UInt64* words = _bits->GetWords();
    for (Int index = 0; index < count;)
    {
        StridedRun<UInt64> run = other->GetStridedBlock(index);
        if (!run.pointer || run.count <= 0 || index < run.first)
            return false;
        Int end = run.first + run.count < count ? run.first + run.count : count;
        const char* from = reinterpret_cast<const char*>(run.pointer);
        for (; index < end; ++index)
            if (words[index] != *reinterpret_cast<const UInt64*>(from + (index - run.first) * run.stride))
                return false;
    }
    return true;
}

} // namespace zelvo
