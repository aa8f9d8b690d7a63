// zelvo::InternedId: a handle on the one shared record of an id text, and the process-wide table that hands
// those records out. Two interned ids of the same text hold the same record, so they compare by pointer.
//
// A handle value is the record's address with one reference (null for the empty id), or, with bit 3 set, the
// address of a static record that is never counted or freed. Heap records come 16-byte aligned from the
// allocation hook, so bit 3 of their address is always clear and the tag cannot be mistaken for an address.
#pragma once

#include <cstddef>
#include <utility>

#include "zelvo/apibase.h"
#include "zelvo/block.h"
#include "zelvo/id.h"
#include "zelvo/result.h"
#include "zelvo/uniquehash.h"

namespace zelvo
{

class String;
class CString;
class FormatStatement;

// The shared record of one text. A heap record is a counted block (count word at -8) holding its text
// right behind the record, or pointing at a literal that outlives it. A static record is a constant-initialised
// object of this type (its unique hash is filled in when it is registered); the fields after the hash belong to
// the table.
struct alignas(16) InternedIdRecord
{
    Id id;
    UniqueHash uniqueHash;
    InternedIdRecord* _next;
    UInt64 _flags;

    static constexpr UInt64 STATIC_RECORD = 1;

    // A static record of a literal id, for constant initialisation: alignas(16) constinit InternedIdRecord r =
    // InternedIdRecord::MakeStatic(Id::FromLiteral("text"));
    static constexpr InternedIdRecord MakeStatic(Id id) { return InternedIdRecord{id, {0, 0}, nullptr, STATIC_RECORD}; }
};
static_assert(sizeof(InternedIdRecord) == 48 && offsetof(InternedIdRecord, id) == 0);

class InternedId
{
public:
    // The tag of a static record in a handle value.
    static constexpr UIntPtr STATIC_TAG = 8;

    constexpr InternedId() = default;
    constexpr InternedId(std::nullptr_t) {}
    InternedId(const InternedId& other) : _handle(AddHandleReference(other._handle)) {}
    InternedId(InternedId&& other) noexcept : _handle(std::exchange(other._handle, 0)) {}
    InternedId& operator=(const InternedId& other)
    {
        UIntPtr previous = _handle;
        _handle = AddHandleReference(other._handle);
        Release(previous);
        return *this;
    }
    InternedId& operator=(InternedId&& other) noexcept
    {
        if (this != &other)
        {
            UIntPtr previous = _handle;
            _handle = std::exchange(other._handle, 0);
            Release(previous);
        }
        return *this;
    }
    ~InternedId() { Release(_handle); }

    // Interns the text of id and stores its record in target, releasing the record target held before. The
    // text is copied unless target's new record already exists. The empty id gives the null handle.
    [[nodiscard]] static Result<void> Init(InternedId& target, const Id& id);
    // The same for a block of characters that need not be zero-terminated. A block that holds a zero byte, or
    // has 2^20 bytes or more, answers an IllegalArgumentError and leaves target as it was.
    [[nodiscard]] static Result<void> InitFromBlock(InternedId& target, Block<const Char> text);
    // The same for a zero-terminated text (null or "" give the null handle). With literal the text lives
    // at least as long as any record made of it, so a new record may point at it instead of copying it.
    [[nodiscard]] static Result<void> InitFromCharPtr(InternedId& target, const Char* text, Bool literal);

    // These come with the string library.
    // Interns the UTF-8 text of a string.
    [[nodiscard]] static Result<void> InitFromString(InternedId& target, const String& string);
    // Interns a copy of the bytes of an 8-bit string.
    [[nodiscard]] static Result<void> CopyFromCString(InternedId& target, const CString& string);
    // The record's text as a string, empty for the null handle; false when memory runs out.
    [[nodiscard]] static Bool ToString(const InternedId& id, String& result, const FormatStatement* format = nullptr);

    // Enters a static record into the table, so that interning its text hands out the record (tagged, never
    // counted). The record must live until the process ends and must not be changed afterwards. False when its
    // text is empty or longer than Id::MAX_LENGTH, when it is not 16-byte aligned, or when the table holds a
    // record of that text already.
    [[nodiscard]] static Bool RegisterStaticRecord(InternedIdRecord& record);
    // A handle on a static record without entering it into the table.
    static InternedId FromStaticRecord(const InternedIdRecord& record);

    // Hands a heap record whose last reference was just dropped back to the table, which forgets and frees it.
    static void Free(const InternedIdRecord* record);
    // Drops the reference a handle value holds: nothing for null or a static record; after the last one the
    // record goes to Free.
    static void Release(UIntPtr handle);
    // Adds a reference for a handle value (nothing for null or a static record) and returns the value.
    static UIntPtr AddHandleReference(UIntPtr handle);

    // SHALLOW: the same record. DEEP: the same record, or both present with equal texts.
    static Bool IsEqual(const InternedId& a, const InternedId& b, EQUALITY equality = EQUALITY::SHALLOW);

    // Takes over the reference a handle value holds.
    static InternedId Adopt(UIntPtr handle)
    {
        InternedId result;
        result._handle = handle;
        return result;
    }
    // Gives up the reference without releasing it.
    UIntPtr Disconnect() { return std::exchange(_handle, 0); }
    void Clear() { Release(std::exchange(_handle, 0)); }

    UIntPtr GetHandle() const { return _handle; }
    Bool IsEmpty() const { return _handle == 0; }
    Bool IsStatic() const { return (_handle & STATIC_TAG) != 0; }
    // The record, with the tag removed; null for the empty id.
    const InternedIdRecord* GetRecord() const { return RecordOf(_handle); }
    // The record's id; the empty id for null.
    const Id& GetId() const;
    // Never null: "" for the empty id.
    const Char* GetText() const { return GetId().GetText(); }
    Int GetLength() const { return GetId().GetLength(); }
    // The id word without the owned-text flag, 0 for null.
    UInt64 GetHashCode() const { return GetId().GetHashCode(); }
    // The hash stored in the record; the zero hash for null.
    UniqueHash GetUniqueHashCode() const;

    static const InternedIdRecord* RecordOf(UIntPtr handle)
    {
        return reinterpret_cast<const InternedIdRecord*>(handle & ~STATIC_TAG);
    }

    explicit operator bool() const { return _handle != 0; }
    // SHALLOW equality.
    friend Bool operator==(const InternedId& a, const InternedId& b) { return a._handle == b._handle; }

private:
    UIntPtr _handle = 0;
};
static_assert(sizeof(InternedId) == sizeof(void*), "an interned id is one pointer");

// Flags of PrivateGetInternedId.
enum class INTERN : UInt32
{
    NONE = 0,
    // The text outlives every record made of it: a new record may point at it.
    LITERAL = 1,
};

// The table operations behind InternedId, in the form the system interface hands out. PrivateGetInternedId
// looks up the record of id's text and stores a handle value holding one new reference in *handle (0 for the
// empty id), adding a record when the text has none; the text must hold no zero byte among its length bytes
// (they need not be followed by one). False, with *handle untouched, when memory runs out.
// PrivateFreeInternedId is InternedId::Free.
[[nodiscard]] Bool PrivateGetInternedId(const Id& id, INTERN flags, UIntPtr* handle);
void PrivateFreeInternedId(const InternedIdRecord* record);

// The number of live records in the table (static ones included), for diagnostics and tests.
Int GetInternedIdCount();

// Hands back the bucket arrays of the table's shards that hold no record any more; a later interning in such a
// shard makes its buckets again. The memory shutdown calls it just before its leak report.
void PrivateFreeEmptyInternedIdShards();

} // namespace zelvo
