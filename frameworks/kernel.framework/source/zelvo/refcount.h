// Counted blocks: every block of the kernel's allocation hook carries two header words in front of it. The
// word at -8 is the count word (one reference = 16, the low four bits are flags, 0 on a fresh block); bit 0 of
// the word at -16 marks a block that has weak references. The maker of a shared block sets the count word to
// one reference before handing it out.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

#include "zelvo/apibase.h"

namespace zelvo
{

// One reference in the count word.
inline constexpr UInt64 REFERENCE_ONE = 16;
// The flag bits below the count.
inline constexpr UInt64 REFERENCE_FLAGS = 15;
// A count word above this value is held by more than one owner. Flag bit 3 pushes a single reference above it,
// which is why the kernel leaves that bit unused.
inline constexpr UInt64 REFERENCE_SHARED_LIMIT = 23;
// A release that finds a count word below this value drops the last reference.
inline constexpr UInt64 REFERENCE_LAST_LIMIT = 32;
// The weak-reference mark in the word at -16.
inline constexpr UInt64 WEAK_REFERENCE_MARK = 1;

// The address of the header word at offset (a negative number of bytes) from block. The header lies in front of
// the object the compiler sees at block, outside its bounds: the empty asm makes the block's address opaque, so
// that the compiler does not check the access against that object (a static record, whose callers never count it,
// would otherwise read as a write before its first byte on the paths that do).
inline UInt64* BlockHeaderWordAddress(const void* block, Int offset)
{
    char* bytes = const_cast<char*>(static_cast<const char*>(block));
    asm("" : "+r"(bytes));
    return reinterpret_cast<UInt64*>(bytes + offset);
}

// The address of a block's count word.
inline UInt64* ReferenceCountWordAddress(const void* block)
{
    return BlockHeaderWordAddress(block, -8);
}

// The address of the header word that carries the weak-reference mark.
inline UInt64* WeakMarkWordAddress(const void* block)
{
    return BlockHeaderWordAddress(block, -16);
}

// The current count word, flags included. Acquire, so that a reader who sees itself as the only owner also sees
// what the owners that released before it wrote.
inline UInt64 ReferenceCountWord(const void* block)
{
    return std::atomic_ref<UInt64>(*ReferenceCountWordAddress(block)).load(std::memory_order_acquire);
}

// Stores a count word; meant for a block nobody else sees yet (a new block or a fresh clone, set to
// REFERENCE_ONE).
inline void SetReferenceCountWord(void* block, UInt64 word)
{
    std::atomic_ref<UInt64>(*ReferenceCountWordAddress(block)).store(word, std::memory_order_release);
}

// Adds one reference. The caller already holds one, so nothing needs ordering beyond atomicity.
inline void AddReference(const void* block)
{
    std::atomic_ref<UInt64>(*ReferenceCountWordAddress(block)).fetch_add(REFERENCE_ONE, std::memory_order_relaxed);
}

// Drops one reference; true when it was the last one (the old count word was below 32), and the caller then
// frees the block. Acquire-release, so the one who frees sees every write of the other owners.
[[nodiscard]] inline Bool ReleaseReference(const void* block)
{
    UInt64 previous =
        std::atomic_ref<UInt64>(*ReferenceCountWordAddress(block)).fetch_sub(REFERENCE_ONE, std::memory_order_acq_rel);
    return previous < REFERENCE_LAST_LIMIT;
}

// True when the block has more than one owner and must be cloned before it is changed.
inline Bool IsShared(const void* block)
{
    return ReferenceCountWord(block) > REFERENCE_SHARED_LIMIT;
}

// Drops one reference and frees the block through the allocation hook after the last one. A null block does
// nothing. True when the block was freed.
Bool ReleaseCountedBlock(void* block);

// How CountedRef counts: REFERENCES::AddReference(record) adds one reference, REFERENCES::Release(record) drops one
// and frees the record after the last. FreeOnLastRelease serves records with the count word in front that are
// handed to FREE when their last reference goes.
template <typename T, void (*FREE)(T*)> struct FreeOnLastRelease
{
    static void AddReference(T* record) { ::zelvo::AddReference(record); }
    static void Release(T* record)
    {
        if (ReleaseReference(record))
            FREE(record);
    }
};

// A counted handle on a record of T (null holds none): copies add a reference, every handle gives its own back.
// The handles of the kernel's counted records derive from it and add their operations.
template <typename T, typename REFERENCES> class CountedRef
{
public:
    constexpr CountedRef() noexcept = default;
    constexpr CountedRef(std::nullptr_t) noexcept {}
    CountedRef(const CountedRef& other) noexcept : _record(other._record)
    {
        if (_record)
            REFERENCES::AddReference(_record);
    }
    CountedRef(CountedRef&& other) noexcept : _record(std::exchange(other._record, nullptr)) {}
    CountedRef& operator=(const CountedRef& other) noexcept
    {
        // The same record: no reference changes hands (a release may have effects of its own).
        if (_record != other._record)
        {
            CountedRef copy(other);
            std::swap(_record, copy._record);
        }
        return *this;
    }
    CountedRef& operator=(CountedRef&& other) noexcept
    {
        CountedRef taken(std::move(other));
        std::swap(_record, taken._record);
        return *this;
    }
    ~CountedRef() { Reset(); }

    void Reset() noexcept
    {
        if (T* record = std::exchange(_record, nullptr))
            REFERENCES::Release(record);
    }
    // Gives up the reference without releasing it.
    T* Disconnect() noexcept { return std::exchange(_record, nullptr); }
    T* Get() const noexcept { return _record; }
    explicit operator bool() const noexcept { return _record != nullptr; }
    friend Bool operator==(const CountedRef& a, const CountedRef& b) { return a._record == b._record; }

protected:
    // Takes over one reference the caller holds (the one held before is released).
    void PrivateAdopt(T* record) noexcept
    {
        Reset();
        _record = record;
    }
    // Adds a reference of its own (the one held before is released).
    void PrivateShare(T* record) noexcept
    {
        if (record)
            REFERENCES::AddReference(record);
        PrivateAdopt(record);
    }

private:
    T* _record = nullptr;
};

// The weak-reference mark of a block (bit 0 of the word at -16). Inline: every free asks it.
inline Bool HasWeakReferenceMark(const void* block)
{
    return (std::atomic_ref<UInt64>(*WeakMarkWordAddress(block)).load(std::memory_order_acquire) &
            WEAK_REFERENCE_MARK) != 0;
}
void SetWeakReferenceMark(void* block, Bool marked);

} // namespace zelvo
