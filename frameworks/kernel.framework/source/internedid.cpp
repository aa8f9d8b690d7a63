// The interning table and zelvo::InternedId, plus the unique hash of texts and its streaming form.
//
// The table is split into shards by the text hash, each a chained hash table under its own reader-writer spin
// lock, so that lookups of different texts rarely meet. A lookup takes its reference while it holds the shard's
// read lock and refuses a record whose count already reached zero; the record's last release then takes the
// write lock to unlink it before freeing it. A record that reached zero is thus never handed out again, and no
// lookup can still be looking at it when it is freed.
#include "zelvo/internedid.h"
#include "zelvo/system.h"

#include <atomic>
#include <cstring>

// The state type of the streaming hash is only visible with this.
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include "zelvo/corehooks.h"
#include "zelvo/errorbase.h"
#include "zelvo/output.h"
#include "zelvo/refcount.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/spinlock.h"

namespace zelvo
{

namespace
{

constexpr Int SHARD_BITS = 6;
constexpr Int SHARD_COUNT = Int(1) << SHARD_BITS;
constexpr Int FIRST_BUCKET_COUNT = 16;
// Longer texts are hashed in place with the serial rule instead of through a zero-terminated copy.
constexpr Int STACK_COPY_LIMIT = 256;

struct alignas(64) Shard
{
    RWSpinlock lock;
    Int recordCount;
    Int bucketMask; // bucket count - 1; meaningless while buckets is null
    InternedIdRecord** buckets;
};

constinit Shard g_shards[SHARD_COUNT] = {};

struct Place
{
    Shard* shard;
    UInt64 mixed;
};

// The id word without the owned-text flag, spread so that shard and bucket bits both depend on every byte.
Place PlaceOf(UInt64 word)
{
    UInt64 x = word & ~Id::OWNED_TEXT;
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 29;
    return Place{&g_shards[x >> (64 - SHARD_BITS)], x};
}

InternedIdRecord** BucketOf(Shard& shard, UInt64 mixed)
{
    return &shard.buckets[Int(mixed) & shard.bucketMask];
}

Bool IsStaticRecord(const InternedIdRecord* record)
{
    return (record->_flags & InternedIdRecord::STATIC_RECORD) != 0;
}

// One more reference, unless the count already reached zero (the record is on its way out).
Bool TryAddReference(const InternedIdRecord* record)
{
    std::atomic_ref<UInt64> count(*ReferenceCountWordAddress(record));
    UInt64 word = count.load(std::memory_order_relaxed);
    do
    {
        if (word < REFERENCE_ONE)
            return false;
    } while (!count.compare_exchange_weak(word, word + REFERENCE_ONE, std::memory_order_relaxed));
    return true;
}

// The handle of a live record of the text in the shard, with a new reference; 0 when there is none.
// The caller holds the shard's lock.
UIntPtr FindLocked(Shard& shard, UInt64 mixed, UInt64 word, const Char* text, Int length)
{
    if (!shard.buckets)
        return 0;
    for (InternedIdRecord* record = *BucketOf(shard, mixed); record; record = record->_next)
    {
        if (record->id._word != word || std::memcmp(record->id._text, text, size_t(length)) != 0)
            continue;
        if (IsStaticRecord(record))
            return reinterpret_cast<UIntPtr>(record) | InternedId::STATIC_TAG;
        if (TryAddReference(record))
            return reinterpret_cast<UIntPtr>(record);
    }
    return 0;
}

// Doubles the buckets once the chains grow longer than one record on average; keeps the old ones when memory
// is short. Returns false only when the shard has no buckets at all. The caller holds the write lock.
Bool GrowLocked(Shard& shard)
{
    Int count = shard.buckets ? shard.bucketMask + 1 : 0;
    if (count > 0 && shard.recordCount < count)
        return true;
    Int newCount = count > 0 ? count * 2 : FIRST_BUCKET_COUNT;
    auto* buckets =
        static_cast<InternedIdRecord**>(HookAlloc(newCount * Int(sizeof(InternedIdRecord*)), true, nullptr));
    if (!buckets)
        return count > 0;
    Int newMask = newCount - 1;
    for (Int i = 0; i < count; ++i)
    {
        InternedIdRecord* record = shard.buckets[i];
        while (record)
        {
            InternedIdRecord* next = record->_next;
            InternedIdRecord** bucket = &buckets[Int(PlaceOf(record->id._word).mixed) & newMask];
            record->_next = *bucket;
            *bucket = record;
            record = next;
        }
    }
    InternedIdRecord** old = shard.buckets;
    shard.buckets = buckets;
    shard.bucketMask = newMask;
    if (old)
        HookFree(old);
    return true;
}

// A new heap record of the text with one reference, or null when memory is short.
InternedIdRecord* MakeRecord(const Id& id, INTERN flags)
{
    Int length = id.GetLength();
    Bool literal = (UInt32(flags) & UInt32(INTERN::LITERAL)) != 0;
    Int size = Int(sizeof(InternedIdRecord)) + (literal ? 0 : length + 1);
    auto* record = static_cast<InternedIdRecord*>(HookAlloc(size, false, nullptr));
    if (!record)
        return nullptr;
    // The tag bit of a handle must never be part of a record's address.
    ZELVO_ASSERT((reinterpret_cast<UIntPtr>(record) & 15) == 0);
    if (reinterpret_cast<UIntPtr>(record) & InternedId::STATIC_TAG)
    {
        HookFree(record);
        return nullptr;
    }
    const Char* text = id._text;
    if (!literal)
    {
        Char* copy = reinterpret_cast<Char*>(record + 1);
        std::memcpy(copy, id._text, size_t(length));
        copy[length] = 0;
        text = copy;
    }
    record->id = Id{text, id._word & ~Id::OWNED_TEXT};
    record->uniqueHash = ComputeUniqueHash(text, length);
    record->_next = nullptr;
    record->_flags = 0;
    SetReferenceCountWord(record, REFERENCE_ONE);
    return record;
}

Error OutOfMemory(const SourceLocation& location)
{
    return PrivateSetCurrentErrorOfType(location, Int(CORE_ERROR::OUT_OF_MEMORY));
}

Error IllegalArgument(const SourceLocation& location, const Char* message)
{
    return SetCurrentError(IllegalArgumentErrorWithMessage(location, message));
}

// The free function of the table this binary's interning was last routed to (a module library's System table
// bound to the executable's), kept for the records it made there after the route is undone.
constinit std::atomic<void (*)(const InternedIdRecord*)> g_routedFree{nullptr};

// Stores the handle of id's text in target and releases what target held. Interning goes through the System
// table; while it is routed to another binary's table a literal is copied, since that table's record may outlive
// this binary.
Result<void> Intern(InternedId& target, const Id& id, INTERN flags, const SourceLocation& location)
{
    auto intern = detail::LoadSlot(System::_table.PrivateGetInternedId);
    if (intern != &SystemImpl::PrivateGetInternedId)
    {
        flags = INTERN(UInt32(flags) & ~UInt32(INTERN::LITERAL));
        g_routedFree.store(detail::LoadSlot(System::_table.PrivateFreeInternedId), std::memory_order_release);
    }
    UIntPtr handle = 0;
    if (!intern(id, flags, &handle))
        return OutOfMemory(location);
    target = InternedId::Adopt(handle);
    return OK;
}

constexpr Id EMPTY_ID{nullptr, 0};

// The XOR with the hash of no bytes makes empty input hash to zero.
// The halves go by value, word by word: a hash passed through memory and read back as one 16-byte vector stalls
// the store forwarding, which cost more than the hashing of a scalar.
inline UniqueHash FromXxh(XXH128_hash_t hash)
{
    static const XXH128_hash_t empty = XXH3_128bits(nullptr, 0);
    UInt64 low = hash.low64 ^ empty.low64;
    UInt64 high = hash.high64 ^ empty.high64;
    return UniqueHash{low, high};
}

XXH3_state_t& XxhState(UniqueHasherState& state)
{
    static_assert(sizeof(XXH3_state_t) <= sizeof(state.storage) && alignof(XXH3_state_t) <= 64,
                  "the hasher state holds the XXH3 state");
    return *reinterpret_cast<XXH3_state_t*>(state.storage);
}

void DefaultHasherInitialize(UniqueHasherState& state)
{
    XXH3_state_t& xxh = XxhState(state);
    XXH3_INITSTATE(&xxh);
    XXH3_128bits_reset(&xxh);
}

void DefaultHasherCombine(UniqueHasherState& state, const void* data, Int length)
{
    XXH3_128bits_update(&XxhState(state), data, size_t(length));
}

UniqueHash DefaultHasherFinalize(UniqueHasherState& state)
{
    return FromXxh(XXH3_128bits_digest(&XxhState(state)));
}

} // namespace

UniqueHash DefaultUniqueHash(const void* data, Int length)
{
    if (length <= 0)
        return UniqueHash{0, 0};
    return FromXxh(XXH3_128bits(data, size_t(length)));
}

constinit const UniqueHasher g_defaultUniqueHasher{&DefaultHasherInitialize, &DefaultHasherCombine,
                                                   &DefaultHasherFinalize};

UniqueHash Id::GetUniqueHashCode(const Id& id)
{
    return ComputeUniqueHash(id._text, id._text ? id.GetLength() : 0);
}

Bool PrivateGetInternedId(const Id& id, INTERN flags, UIntPtr* handle)
{
    Int length = id.GetLength();
    if (length == 0 || !id._text)
    {
        *handle = 0;
        return true;
    }
    UInt64 word = id._word & ~Id::OWNED_TEXT;
    Place place = PlaceOf(word);
    Shard& shard = *place.shard;

    shard.lock.ReadLock();
    UIntPtr found = FindLocked(shard, place.mixed, word, id._text, length);
    shard.lock.ReadUnlock();
    if (found)
    {
        *handle = found;
        return true;
    }

    // Made outside the lock; another thread may add the same text meanwhile, and then its record wins.
    InternedIdRecord* record = MakeRecord(id, flags);
    if (!record)
        return false;
    shard.lock.WriteLock();
    found = FindLocked(shard, place.mixed, word, id._text, length);
    if (!found && GrowLocked(shard))
    {
        InternedIdRecord** bucket = BucketOf(shard, place.mixed);
        record->_next = *bucket;
        *bucket = record;
        ++shard.recordCount;
        found = reinterpret_cast<UIntPtr>(record);
        record = nullptr;
    }
    shard.lock.WriteUnlock();
    if (record)
        HookFree(record);
    if (!found)
        return false;
    *handle = found;
    return true;
}

namespace
{

// Unlinks and frees a record of this binary's table; false when the table does not hold it.
Bool FreeOwnRecord(const InternedIdRecord* record)
{
    ZELVO_ASSERT(ReferenceCountWord(record) < REFERENCE_ONE);
    Place place = PlaceOf(record->id._word);
    Shard& shard = *place.shard;
    Bool unlinked = false;
    shard.lock.WriteLock();
    if (shard.buckets)
    {
        for (InternedIdRecord** link = BucketOf(shard, place.mixed); *link; link = &(*link)->_next)
        {
            if (*link == record)
            {
                *link = record->_next;
                --shard.recordCount;
                unlinked = true;
                break;
            }
        }
    }
    shard.lock.WriteUnlock();
    if (unlinked)
        HookFree(const_cast<InternedIdRecord*>(record));
    return unlinked;
}

} // namespace

void PrivateFreeInternedId(const InternedIdRecord* record)
{
    if (!record)
        return;
    if (IsStaticRecord(record) || (reinterpret_cast<UIntPtr>(record) & InternedId::STATIC_TAG))
        return;
    Bool freed = FreeOwnRecord(record);
    ZELVO_ASSERT(freed);
}

Int GetInternedIdCount()
{
    Int count = 0;
    for (Shard& shard : g_shards)
    {
        shard.lock.ReadLock();
        count += shard.recordCount;
        shard.lock.ReadUnlock();
    }
    return count;
}

void PrivateFreeEmptyInternedIdShards()
{
    for (Shard& shard : g_shards)
    {
        InternedIdRecord** buckets = nullptr;
        shard.lock.WriteLock();
        if (shard.recordCount == 0)
        {
            buckets = shard.buckets;
            shard.buckets = nullptr;
            shard.bucketMask = 0;
        }
        shard.lock.WriteUnlock();
        if (buckets)
            HookFree(buckets);
    }
}

Result<void> InternedId::Init(InternedId& target, const Id& id)
{
    return Intern(target, id, INTERN::NONE, ZELVO_SOURCE_LOCATION);
}

Result<void> InternedId::InitFromBlock(InternedId& target, Block<const Char> text)
{
    const Char* bytes = text.GetFirst();
    Int length = text.GetCount();
    if (length < 0 || (length > 0 && !bytes))
        return IllegalArgument(ZELVO_SOURCE_LOCATION,
                               "Illegal argument: Condition a block of length bytes at its pointer not fulfilled. ");
    if (length > Id::MAX_LENGTH)
        return IllegalArgument(ZELVO_SOURCE_LOCATION,
                               "Illegal argument: Condition length <= Id::MAX_LENGTH not fulfilled. ");
    if (length > 0 && std::memchr(bytes, 0, size_t(length)))
        return IllegalArgument(ZELVO_SOURCE_LOCATION,
                               "Illegal argument: Condition memchr(text, 0, length) == nullptr not fulfilled. ");
    if (length == 0)
    {
        target.Clear();
        return OK;
    }
    if (length <= STACK_COPY_LIMIT)
    {
        // A terminated copy lets the id take the fast hash.
        Char copy[STACK_COPY_LIMIT + 1];
        std::memcpy(copy, bytes, size_t(length));
        copy[length] = 0;
        Id id;
        if (!Id::Init(id, copy, length, false))
            return OutOfMemory(ZELVO_SOURCE_LOCATION);
        return Intern(target, id, INTERN::NONE, ZELVO_SOURCE_LOCATION);
    }
    return Intern(target, Id{bytes, Id::MakeWord(bytes, length)}, INTERN::NONE, ZELVO_SOURCE_LOCATION);
}

Result<void> InternedId::InitFromCharPtr(InternedId& target, const Char* text, Bool literal)
{
    Id id;
    if (!Id::Init(id, text, -1, false))
        return IllegalArgument(ZELVO_SOURCE_LOCATION,
                               "Illegal argument: Condition strlen(text) <= Id::MAX_LENGTH not fulfilled. ");
    return Intern(target, id, literal ? INTERN::LITERAL : INTERN::NONE, ZELVO_SOURCE_LOCATION);
}

Bool InternedId::RegisterStaticRecord(InternedIdRecord& record)
{
    // A handle carries the tag in bit 3, so the record's own address must have it clear.
    ZELVO_ASSERT((reinterpret_cast<UIntPtr>(&record) & 15) == 0);
    if ((reinterpret_cast<UIntPtr>(&record) & 15) != 0)
        return false;
    Int length = record.id.GetLength();
    if (length == 0 || !record.id._text || length > Id::MAX_LENGTH)
        return false;
    UInt64 word = record.id._word & ~Id::OWNED_TEXT;
    record.id._word = word;
    record.uniqueHash = ComputeUniqueHash(record.id._text, length);
    record._flags |= InternedIdRecord::STATIC_RECORD;
    record._next = nullptr;

    Place place = PlaceOf(word);
    Shard& shard = *place.shard;
    Bool added = false;
    shard.lock.WriteLock();
    UIntPtr found = FindLocked(shard, place.mixed, word, record.id._text, length);
    if (!found && GrowLocked(shard))
    {
        InternedIdRecord** bucket = BucketOf(shard, place.mixed);
        record._next = *bucket;
        *bucket = &record;
        ++shard.recordCount;
        added = true;
    }
    shard.lock.WriteUnlock();
    Release(found);
    return added;
}

InternedId InternedId::FromStaticRecord(const InternedIdRecord& record)
{
    ZELVO_ASSERT((reinterpret_cast<UIntPtr>(&record) & 15) == 0);
    return Adopt(reinterpret_cast<UIntPtr>(&record) | STATIC_TAG);
}

// A record goes back to the table that made it: this binary's own, else the table interning is routed to (or was,
// when the route has been undone since).
void InternedId::Free(const InternedIdRecord* record)
{
    if (!record || IsStaticRecord(record) || (reinterpret_cast<UIntPtr>(record) & InternedId::STATIC_TAG))
        return;
    if (FreeOwnRecord(record))
        return;
    auto free = detail::LoadSlot(System::_table.PrivateFreeInternedId);
    if (free == &SystemImpl::PrivateFreeInternedId)
        free = g_routedFree.load(std::memory_order_acquire);
    ZELVO_ASSERT(free);
    if (free)
        free(record);
}

void InternedId::Release(UIntPtr handle)
{
    if (handle == 0 || (handle & STATIC_TAG))
        return;
    const InternedIdRecord* record = RecordOf(handle);
    if (ReleaseReference(record))
        Free(record);
}

UIntPtr InternedId::AddHandleReference(UIntPtr handle)
{
    if (handle != 0 && !(handle & STATIC_TAG))
        AddReference(RecordOf(handle));
    return handle;
}

Bool InternedId::IsEqual(const InternedId& a, const InternedId& b, EQUALITY equality)
{
    if (a._handle == b._handle)
        return true;
    if (equality == EQUALITY::SHALLOW || !a._handle || !b._handle)
        return false;
    return std::strcmp(a.GetRecord()->id.GetText(), b.GetRecord()->id.GetText()) == 0;
}

const Id& InternedId::GetId() const
{
    const InternedIdRecord* record = GetRecord();
    return record ? record->id : EMPTY_ID;
}

UniqueHash InternedId::GetUniqueHashCode() const
{
    const InternedIdRecord* record = GetRecord();
    return record ? record->uniqueHash : UniqueHash{0, 0};
}

} // namespace zelvo
