// The operation sets of the built-in data types (builtintypes_p.h). Most operations are one of a few shared
// patterns (zero fill, byte copy, inline Data payloads, the "not defined" stops); the Data-level slots that only
// put a value into a heap block keep the type core's defaults, which work through the value operations set here.
#include "builtintypes_p.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include "zelvo/bitset.h"
#include "zelvo/builtinvalues.h"
#include "zelvo/configinit.h"
#include "zelvo/corehooks.h"
#include "zelvo/datetime.h"
#include "zelvo/delegate.h"
#include "zelvo/errorbase.h"
#include "zelvo/hashmap.h"
#include "zelvo/internedid.h"
#include "zelvo/job.h"
#include "zelvo/objectbase.h"
#include "zelvo/output.h"
#include "zelvo/parametric_type.h"
#include "zelvo/refcount.h"
#include "zelvo/string.h"
#include "zelvo/stringconversion.h"
#include "zelvo/threadservices.h"
#include "zelvo/timevalue.h"
#include "zelvo/typedvalue.h"
#include "zelvo/uniquehash.h"

namespace zelvo
{

static_assert(sizeof(ConfigInit) == 56, "a configuration record is 56 bytes");
// Three words here are the file pointer, the line-and-flags word and the name; the equality and
// order below use the first two.
static_assert(sizeof(SourceLocation) == 24, "a source location is three words");
static_assert(sizeof(Member) == 16, "a member is two words");
static_assert(sizeof(DelegateBase) == 64, "a delegate is its storage, two words and its manager");
// The three words are the pointer, the count and the capacity that bitset.cpp keeps in step.
static_assert(sizeof(BitSet) == 24, "a bit set is three words");
static_assert(sizeof(ConstData) == 32, "a typed value holder is four words");
// CountedWordOps reads and writes job and thread references as bare UIntPtr slots, so a second
// field in either type would be left behind by moves and copies.
static_assert(sizeof(JobRef) == 8, "a job reference is one pointer");
static_assert(sizeof(ThreadRef) == 8, "a thread reference is one pointer");

namespace
{

using Self = DataTypeImpl;

SourceLocation Here(Int line)
{
    return SourceLocation{__FILE__, line, nullptr};
}

// Records the error under the caller's line and hands it back, so that a failing function can
// return it in one step. Callers pass __LINE__ themselves, since expanding it here would give this
// line.
Error OutOfMemoryAt(Int line)
{
    return PrivateSetCurrentErrorOfType(Here(line), 0);
}

// ---------------------------------------------------------------------------------------------------------
// Walks over values
// ---------------------------------------------------------------------------------------------------------

template <typename T = char> T* At(void* base, Int stride, Int index)
{
    return detail::At<T>(base, stride, index);
}
template <typename T = char> const T* At(const void* base, Int stride, Int index)
{
    return detail::At<T>(base, stride, index);
}

using detail::ForEachPair;

// C++ operations of T applied to ranges of values: the records whose values are C++ objects with their own
// constructors, moves and copies.
template <typename T> struct NativeRanges
{
    // Value-initializes raw storage by placement new. Nothing is destroyed first, so the slots
    // must not hold live values.
    static void Construct(const Self*, void* destination, Int stride, Int count)
    {
        for (Int i = 0; i < count; ++i)
            new (At<T>(destination, stride, i)) T();
    }
    static void Destruct(const Self*, void* destination, Int stride, Int count)
    {
        for (Int i = 0; i < count; ++i)
            At<T>(destination, stride, i)->~T();
    }
    // The destination is raw storage, while the moved-from sources stay live objects that still
    // need their destructor.
    static void MoveConstruct(const Self*, void* destination, Int destinationStride, void* source, Int sourceStride,
                              Int count)
    {
        for (Int i = 0; i < count; ++i)
            new (At<T>(destination, destinationStride, i)) T(std::move(*At<T>(source, sourceStride, i)));
    }
    // Move assignment leaves a value moved onto itself as it is.
    static void MoveFrom(const Self*, void* destination, Int destinationStride, void* source, Int sourceStride,
                         Int count)
    {
        // An empty or negative count leaves before the pair walk is entered.
        if (count <= 0)
            return;
        ForEachPair(destination, destinationStride, source, count,
                    [&](Int i)
                    {
                        T* target = At<T>(destination, destinationStride, i);
                        T* from = At<T>(source, sourceStride, i);
                        if (target != from)
                            *target = std::move(*from);
                    });
    }

    // The library's defaults with T's construction, destruction and moves.
    static void Set(DataTypeImpl& record)
    {
        // The defaults go in first so that the assignments after them have the last word.
        // _copyFrom is not set here: a copy may fail and has to report it, so the setters that
        // call this one put in their own.
        DataTypeImpl::SetDefaultOperations(record);
        record._construct = &Construct;
        record._destruct = &Destruct;
        record._moveConstruct = &MoveConstruct;
        record._moveFrom = &MoveFrom;
    }
};

// ---------------------------------------------------------------------------------------------------------
// Shared patterns
// ---------------------------------------------------------------------------------------------------------

void ZeroFill(const Self* type, void* destination, Int stride, Int count)
{
    // The stride is the distance between elements and _size the number of bytes cleared in each,
    // so bytes between strided elements are not part of the fill.
    detail::ZeroStridedBytes(destination, stride, count, type->_size);
}

void ByteMoveConstruct(const Self* type, void* destination, Int destinationStride, void* source, Int sourceStride,
                       Int count)
{
    // A range moved onto itself already holds the right bytes. The source is not cleared, which
    // suits values that own nothing.
    if (destination != source)
        detail::MoveStridedBytes(destination, destinationStride, source, sourceStride, count, type->_size);
}

// Overlap-safe: one block move for packed ranges, otherwise element by element in the reading order.
void ByteMoveFrom(const Self* type, void* destination, Int destinationStride, void* source, Int sourceStride, Int count)
{
    if (destination != source)
        detail::MoveStridedBytes(destination, destinationStride, source, sourceStride, count, type->_size);
}

// For plain bytes a copy and a move are the same work. The const_cast only fits the shared
// signature, as the source is read and not changed, and the result is OK in every case.
Result<void> ByteCopyFrom(const Self* type, void* destination, Int destinationStride, const void* source,
                          Int sourceStride, Int count)
{
    ByteMoveFrom(type, destination, destinationStride, const_cast<void*>(source), sourceStride, count);
    return OK;
}

// The heap block of an instance or a Data value with zero bytes; the default operations leave it unwritten for
// types whose Construct writes nothing.
Result<void*> NewZeroedInstance(const Self* type)
{
    SourceLocation location = Here(__LINE__);
    // A type of size 0 still gets a block of one byte, so that the instance has an address of its
    // own.
    void* block = HookAlloc(type->_size > 0 ? type->_size : 1, true, &location);
    if (!block)
        return OutOfMemoryAt(__LINE__);
    // The new instance starts with one reference, which belongs to the caller. The
    // _releaseInstance operations of job and thread references free the block once
    // ReleaseReference reports that the last one is gone.
    SetReferenceCountWord(block, REFERENCE_ONE);
    return block;
}

// On failure the payload becomes 0 instead of keeping whatever the word held before. Unlike
// NewZeroedInstance, no reference count is set: the block belongs to the one Data value that holds
// the payload.
Result<void> ZeroedHeapInitData(const Self* type, UInt64* payload)
{
    SourceLocation location = Here(__LINE__);
    void* block = HookAlloc(type->_size, true, &location);
    if (!block)
    {
        *payload = 0;
        return OutOfMemoryAt(__LINE__);
    }
    *payload = UInt64(reinterpret_cast<UIntPtr>(block));
    return OK;
}

// Both payloads are block addresses, and the source's must not be null. The bytes are duplicated
// without telling the value, so a type that counts references needs another slot function, as
// SetIdOperations arranges for owned texts.
Result<void> ZeroedHeapCopyConstructData(const Self* type, UInt64* destination, const UInt64* source)
{
    Result<void> made = ZeroedHeapInitData(type, destination);
    if (!made)
        return made;
    // The copy overwrites the full _size bytes, so the zeroes written by the allocation do not
    // show in the result.
    std::memcpy(reinterpret_cast<void*>(UIntPtr(*destination)), reinterpret_cast<const void*>(UIntPtr(*source)),
                size_t(type->_size));
    return OK;
}

// Inline data: the value is the payload word.
Result<void> InlineInitData(const Self*, UInt64* payload)
{
    *payload = 0;
    return OK;
}
// The payload word is the value itself, so there is no block to give back.
void InlineDestructData(const Self*, UInt64*) {}
Result<void> InlineCopyData(const Self*, UInt64* destination, const UInt64* source)
{
    *destination = *source;
    return OK;
}
// The source word keeps its value. Types whose word is a counted reference must not use this, or
// two payloads would own one reference; CountedWordOps puts in its own moves.
void InlineMoveData(const Self*, UInt64* destination, UInt64* source)
{
    *destination = *source;
}
// Lets the value operations work on a Data value without knowing how it is stored: for inline
// types the address of the payload word is the address of the value.
void* PayloadAddress(const Self*, const UInt64* payload)
{
    return const_cast<UInt64*>(payload);
}
// The payload addresses are passed straight on as value addresses, so whatever _isEqual a setter
// installs later also decides for Data values. The slot is looked up at each call, not when the
// record is filled.
Bool InlineIsEqualData(const Self* type, const UInt64* a, const UInt64* b, EQUALITY equality)
{
    return type->_isEqual(type, a, b, equality);
}

// Heap data compared with SHALLOW whatever the caller asks.
Bool HeapIsEqualDataShallow(const Self* type, const UInt64* a, const UInt64* b, EQUALITY)
{
    return DataTypeImpl::DefaultIsEqualData(type, a, b, EQUALITY::SHALLOW);
}

// Not defined: the stops of values without equality, order or hashes.
Bool IsEqualNotDefined(const Self*, const void*, const void*, EQUALITY)
{
    OutputStop("IsEqual not defined.", 243, "compare");
    return false;
}
// INCOMPARABLE keeps a caller that goes on after the stop from taking the two values as ordered or
// equal.
COMPARERESULT CompareNotDefined(const Self*, const void*, const void*)
{
    OutputStop("Compare not defined.", 195, "compare");
    return COMPARERESULT::INCOMPARABLE;
}
UInt GetHashCodeNotDefined(const Self*, const void*)
{
    OutputStop("GetHashCode not defined.", 311, "compare");
    return 0;
}
UniqueHash GetUniqueHashCodeNotDefined(const Self*, const void*)
{
    OutputStop("GetUniqueHashCode not defined.", 329, "compare");
    return UniqueHash{0, 0};
}
Bool IsEqualDataNotDefined(const Self* type, const UInt64* a, const UInt64* b, EQUALITY equality)
{
    return IsEqualNotDefined(type, a, b, equality);
}

// Reports success without touching the describer, so the type adds no members. NotDescribed
// differs in returning an error.
Result<void> NoDescription(const Self*, void*)
{
    return OK;
}
Result<void> NotDescribed(const Self*, void*)
{
    // The error carries a fixed location, so it does not tell which type was asked; that has to
    // come from the caller.
    return CreateFunctionNotImplementedError(SourceLocation{"datatypefunctions", 23, nullptr});
}

// Always equal.
Bool AlwaysEqual(const Self*, const void*, const void*, EQUALITY)
{
    return true;
}
Bool AlwaysEqualData(const Self*, const UInt64*, const UInt64*, EQUALITY)
{
    return true;
}
COMPARERESULT CompareZero(const Self*, const void*, const void*)
{
    return COMPARERESULT::EQUAL;
}
// A constant hash agrees with any notion of equality, since equal values still hash alike. The
// price is that hashes no longer tell values apart, and equality has to do so.
UInt HashZero(const Self*, const void*)
{
    return 0;
}
UniqueHash ZeroUniqueHash(const Self*, const void*)
{
    return UniqueHash{0, 0};
}

UInt Mix(UInt64 x)
{
    return PointerHash(x);
}

// Hashes the raw _size bytes. This is right where equal values have equal bytes; a type with
// padding, an ignored field or two forms of zero has to replace the slot.
UniqueHash UniqueHashOfBytes(const Self* type, const void* value)
{
    return ComputeUniqueHash(value, type->_size);
}

// The copy through memcpy puts no demand on the alignment or declared type of the storage, so one
// payload word can be read as any of the scalar types.
template <typename T> T Read(const void* value)
{
    T v;
    std::memcpy(&v, value, sizeof(T));
    return v;
}

// Uses nothing but the less-than operator. A NaN would come out EQUAL to every number here, which
// is why floating-point values go through CompareFloats.
template <typename T> COMPARERESULT CompareNumbers(T x, T y)
{
    return x < y ? COMPARERESULT::LESS : (y < x ? COMPARERESULT::GREATER : COMPARERESULT::EQUAL);
}

// A constant text from the string cache, with a reference of the caller's own.
template <Int N> String CachedText(const Char (&text)[N])
{
    // N counts the closing zero of the literal, so "void" arrives with N = 5 and is passed with
    // length 4. If the cache gives no record, the result is an empty String.
    const XStringImpl* record = StringInterface::GetAndCacheConstString8(text, N - 1, -1);
    if (!record)
        return String();
    // A String is the one pointer to its record; copying the borrowed handle adds the caller's reference.
    static_assert(sizeof(String) == sizeof(record), "a String is one pointer");
    // Reads the local pointer as if it were a String and returns a copy of it; no String object is
    // ever built on the borrowed pointer, so no destructor drops the cache's reference.
    return *reinterpret_cast<const String*>(&record);
}

// A handle that borrows a record for a call, adding and dropping no reference.
class BorrowedType
{
public:
    // Adopt takes the record over without adding a reference, and the destructor disconnects the
    // handle before it could drop one. The record must outlive this object, and copying is
    // forbidden so that the pairing stays one to one.
    explicit BorrowedType(const Self* record) : _handle(DataType::Adopt(record)) {}
    BorrowedType(const BorrowedType&) = delete;
    BorrowedType& operator=(const BorrowedType&) = delete;
    ~BorrowedType() { _handle.Disconnect(); }
    const DataType& Get() const { return _handle; }

private:
    DataType _handle;
};

// Puts the shared value patterns of plain bytes into a record: zero fill, no-op destruction, byte copies and
// inline Data payloads.
void SetPlainInlineOperations(Self& record)
{
    // Text, equality, order and the plain hash keep the library's defaults here, so a setter adds
    // what its type needs afterwards. Calling this after such additions would wipe them out.
    DataTypeImpl::SetDefaultOperations(record);
    record._construct = &ZeroFill;
    record._destruct = &NoOperations::Range;
    record._moveConstruct = &ByteMoveConstruct;
    record._moveFrom = &ByteMoveFrom;
    record._copyFrom = &ByteCopyFrom;
    record._getUniqueHashCode = &UniqueHashOfBytes;
    record._describeIO = &NoDescription;
    record._newInstance = &NewZeroedInstance;
    record._initData = &InlineInitData;
    record._destructData = &InlineDestructData;
    record._copyFromData = &InlineCopyData;
    record._copyConstructData = &InlineCopyData;
    record._moveFromData = &InlineMoveData;
    record._moveConstructData = &InlineMoveData;
    record._getDataPtr = &PayloadAddress;
    record._isEqualData = &InlineIsEqualData;
}

// The same for plain values above 8 bytes: their Data payload is a zeroed heap block.
void SetPlainHeapOperations(Self& record)
{
    // Starts from the inline set and then swaps its Data slots for heap ones. The value
    // operations, such as zero fill and byte copies, are the same for both.
    SetPlainInlineOperations(record);
    record._initData = &ZeroedHeapInitData;
    // The payload now holds a block address, so the inline versions would leak the block or
    // compare addresses as if they were values. These slots have to be switched together.
    record._destructData = &DataTypeImpl::DefaultDestructData;
    record._copyFromData = &DataTypeImpl::DefaultCopyFromData;
    record._copyConstructData = &ZeroedHeapCopyConstructData;
    record._moveFromData = &DataTypeImpl::DefaultMoveFromData;
    record._moveConstructData = &DataTypeImpl::DefaultMoveConstructData;
    record._getDataPtr = &DataTypeImpl::DefaultGetDataPtr;
    record._isEqualData = &DataTypeImpl::DefaultIsEqualData;
}

// ---------------------------------------------------------------------------------------------------------
// Scalars
// ---------------------------------------------------------------------------------------------------------

// A NaN sorts after every number and two NaNs are equal in order, so that the order is a strict weak one.
template <typename F> COMPARERESULT CompareFloats(F x, F y)
{
    Bool xNaN = std::isnan(x);
    Bool yNaN = std::isnan(y);
    // With a NaN and 5 the result is GREATER, with 5 and a NaN it is LESS, and with two NaNs
    // EQUAL. Both flags are settled before CompareNumbers, which cannot place a NaN.
    if (xNaN || yNaN)
        return xNaN == yNaN ? COMPARERESULT::EQUAL : (xNaN ? COMPARERESULT::GREATER : COMPARERESULT::LESS);
    return CompareNumbers(x, y);
}

// The bits of a float with -0.0 taken as +0.0, since the two are equal.
template <typename F> UInt64 HashBitsOf(F value)
{
    // The assignment looks idle but changes the sign bit: a 32-bit -0.0 has the bits 0x80000000
    // and would otherwise hash apart from +0.0, whose bits are 0.
    if (value == F(0))
        value = F(0);
    if constexpr (sizeof(F) == 4)
        return UInt64(std::bit_cast<UInt32>(value));
    else
        return std::bit_cast<UInt64>(value);
}

// The value operations of one scalar type, chosen at compile time by T. The setters for time
// values also start from the Float64 version and replace part of it.
template <typename T> struct ScalarOps
{
    // A Byte is written as hexadecimal digits, while the remaining types go to the general number
    // and character formatting.
    static String ToString(const Self*, const void* value, const FormatStatement* format)
    {
        // A bool's byte is read as a byte: any value but 1 is false.
        if constexpr (std::is_same_v<T, Bool>)
            return *static_cast<const UChar*>(value) == 1 ? CachedText("true") : CachedText("false");
        else if constexpr (std::is_same_v<T, Byte>)
            return StringConversion::HexToString32(UInt32(Read<T>(value)), false, false, format);
        else
            return zelvo::ToString(Read<T>(value), format);
    }
    // Bool is compared through its byte because reading a Bool object that holds anything but 0 or
    // 1 is undefined in C++. Floats follow ==, so a NaN is unequal to itself here although Compare
    // puts two NaNs in the same place.
    static Bool IsEqual(const Self*, const void* a, const void* b, EQUALITY)
    {
        if constexpr (std::is_same_v<T, Bool>)
            return *static_cast<const UChar*>(a) == *static_cast<const UChar*>(b);
        else
            return Read<T>(a) == Read<T>(b);
    }
    static COMPARERESULT Compare(const Self*, const void* a, const void* b)
    {
        if constexpr (std::is_floating_point_v<T>)
            return CompareFloats(Read<T>(a), Read<T>(b));
        else
        {
            using U = std::conditional_t<sizeof(T) == 1, UChar, std::conditional_t<sizeof(T) == 2, UInt16, UInt32>>;
            // Non-float values are ordered as unsigned integers of their own width, so a byte of
            // 200 sorts after one of 100 instead of being taken as negative. A Bool compares as
            // its byte, false before true.
            return CompareNumbers(Read<U>(a), Read<U>(b));
        }
    }
    // Must agree with IsEqual: floats lose the sign of zero first, and the others are widened to
    // 64 bits and mixed. A Bool's hash is simply its byte.
    static UInt GetHashCode(const Self*, const void* value)
    {
        if constexpr (std::is_floating_point_v<T>)
            return Mix(HashBitsOf(Read<T>(value)));
        else if constexpr (std::is_same_v<T, Bool>)
            return UInt(*static_cast<const UChar*>(value));
        else
            return Mix(UInt64(Read<T>(value)));
    }
    static UniqueHash GetUniqueHashCode(const Self*, const void* value)
    {
        if constexpr (std::is_floating_point_v<T>)
        {
            T v = Read<T>(value);
            // The same zero rule as in HashBitsOf, applied to a local copy because the hash runs
            // over raw bytes. Hashing the stored value directly would give -0.0 and +0.0 different
            // unique hashes.
            if (v == T(0))
                v = T(0);
            return ComputeUniqueHash(&v, Int(sizeof(T)));
        }
        else
            return ComputeUniqueHash(value, Int(sizeof(T)));
    }

    static void Set(Self& record)
    {
        SetPlainInlineOperations(record);
        record._toString = &ToString;
        record._isEqual = &IsEqual;
        record._compare = &Compare;
        record._getHashCode = &GetHashCode;
        record._getUniqueHashCode = &GetUniqueHashCode;
        // The two wide character types report an error when a description is asked for; the other
        // scalars keep NoDescription from the plain set.
        if constexpr (std::is_same_v<T, Utf16Char> || std::is_same_v<T, Utf32Char>)
            record._describeIO = &NotDescribed;
    }
};

// ---------------------------------------------------------------------------------------------------------
// Markers
// ---------------------------------------------------------------------------------------------------------

// Bytes are copied only for packed single bytes: a marker's byte means nothing.
void MarkerMoveConstruct(const Self*, void* destination, Int destinationStride, void* source, Int sourceStride,
                         Int count)
{
    // With any other stride the element may lie inside a larger value, and nothing is written.
    // memmove allows the ranges to overlap.
    if (count > 0 && destinationStride == 1 && sourceStride == 1 && destination != source)
        std::memmove(destination, source, size_t(count));
}
Result<void> MarkerCopyFrom(const Self* type, void* destination, Int destinationStride, const void* source,
                            Int sourceStride, Int count)
{
    MarkerMoveConstruct(type, destination, destinationStride, const_cast<void*>(source), sourceStride, count);
    return OK;
}

String IdentVoidToString(const Self*, const void*, const FormatStatement*)
{
    return CachedText("IDENT_VOID");
}
String EmptyText(const Self*, const void*, const FormatStatement*)
{
    return String();
}

// Shared by the marker types, whose values are equal to one another and hash to 0. Order and
// unique hash are left to the two callers, which answer them differently.
void SetMarkerOperations(Self& record)
{
    DataTypeImpl::SetDefaultOperations(record);
    record._construct = &NoOperations::Range;
    record._destruct = &NoOperations::Range;
    record._moveConstruct = &MarkerMoveConstruct;
    record._moveFrom = &MarkerMoveConstruct;
    record._copyFrom = &MarkerCopyFrom;
    record._isEqual = &AlwaysEqual;
    record._getHashCode = &HashZero;
    NoOperations::SetDataOperations(record);
    // Set after NoOperations::SetDataOperations so that these two choices stand: a Data value of a
    // marker still yields an address, namely that of its payload word, and compares equal without
    // looking at it.
    record._getDataPtr = &PayloadAddress;
    record._isEqualData = &AlwaysEqualData;
}

// ---------------------------------------------------------------------------------------------------------
// Identifiers
// ---------------------------------------------------------------------------------------------------------

const Id& IdAt(const void* value)
{
    // Relies on the value being an Id in place; callers get a reference into the slot, which lasts
    // no longer than the slot's content.
    return *static_cast<const Id*>(value);
}

// Orders texts by bytes, with a missing text before any present one, even an empty one. The
// address test up front also covers two null pointers, so strcmp is reached with two real texts.
COMPARERESULT CompareTexts(const Char* x, const Char* y)
{
    if (x == y)
        return COMPARERESULT::EQUAL;
    if (!x)
        return COMPARERESULT::LESS;
    if (!y)
        return COMPARERESULT::GREATER;
    int order = std::strcmp(x, y);
    return order < 0 ? COMPARERESULT::LESS : (order > 0 ? COMPARERESULT::GREATER : COMPARERESULT::EQUAL);
}

// A conversion that fails gives an empty String, since the slot has no way to return an error.
String IdToString(const Self*, const void* value, const FormatStatement* format)
{
    String text;
    if (!Id::ToString(IdAt(value), text, format))
        return String();
    return text;
}
Bool IdIsEqual(const Self*, const void* a, const void* b, EQUALITY equality)
{
    return Id::IsEqual(IdAt(a), IdAt(b), equality);
}
// Goes by the text, not by the address, so two ids with separate copies of the same text compare
// EQUAL.
COMPARERESULT IdCompare(const Self*, const void* a, const void* b)
{
    return CompareTexts(IdAt(a)._text, IdAt(b)._text);
}
UInt IdHashCode(const Self*, const void* value)
{
    return IdAt(value).GetHashCode();
}
UniqueHash IdUniqueHashCode(const Self*, const void* value)
{
    return Id::GetUniqueHashCode(IdAt(value));
}

// Drops a reference just for ids that own their text, then resets the slot to Id{}, so that the
// released pointer does not stay behind.
void IdDestruct(const Self*, void* destination, Int stride, Int count)
{
    for (Int i = 0; i < count; ++i)
    {
        Id* id = At<Id>(destination, stride, i);
        if (id->IsOwned())
            Id::ReleaseText(*id);
        *id = Id{};
    }
}
void IdMoveConstruct(const Self*, void* destination, Int destinationStride, void* source, Int sourceStride, Int count)
{
    for (Int i = 0; i < count; ++i)
    {
        Id* from = At<Id>(source, sourceStride, i);
        Id* target = At<Id>(destination, destinationStride, i);
        // Without this test an element moved onto itself would be cleared by the reset of its
        // source.
        if (target == from)
            continue;
        *target = *from;
        *from = Id{};
    }
}
// The destination holds live ids, so unlike IdMoveConstruct this one has an old text to release.
// The reference of the moved text changes hands without touching its count.
void IdMoveFrom(const Self*, void* destination, Int destinationStride, void* source, Int sourceStride, Int count)
{
    if (count <= 0)
        return;
    ForEachPair(destination, destinationStride, source, count,
                [&](Int i)
                {
                    Id* target = At<Id>(destination, destinationStride, i);
                    Id* from = At<Id>(source, sourceStride, i);
                    if (target == from)
                        return;
                    // The old id is kept aside and released last, when both slots already hold
                    // their final values.
                    Id old = *target;
                    *target = *from;
                    *from = Id{};
                    if (old.IsOwned())
                        Id::ReleaseText(old);
                });
}
Result<void> IdCopyFrom(const Self*, void* destination, Int destinationStride, const void* source, Int sourceStride,
                        Int count)
{
    if (count <= 0)
        return OK;
    ForEachPair(destination, destinationStride, source, count,
                [&](Int i)
                {
                    Id* target = At<Id>(destination, destinationStride, i);
                    const Id* from = At<Id>(source, sourceStride, i);
                    if (target == from)
                        return;
                    // The new text gains its reference before the old one loses its own: both may be one text.
                    if (from->IsOwned())
                        Id::AddTextReference(*from);
                    // From here the order matches IdMoveFrom: the slot is overwritten first, then
                    // the previous text is given up if it was owned.
                    Id old = *target;
                    *target = *from;
                    if (old.IsOwned())
                        Id::ReleaseText(old);
                });
    return OK;
}

// Common ground of owned and literal ids: text, equality, order and hashes. Moves, copies and
// destruction stay plain byte operations, which is enough only for ids that own no text.
void SetIdLikeOperations(Self& record)
{
    SetPlainHeapOperations(record);
    record._toString = &IdToString;
    record._isEqual = &IdIsEqual;
    record._compare = &IdCompare;
    record._getHashCode = &IdHashCode;
    record._getUniqueHashCode = &IdUniqueHashCode;
    record._isEqualData = &HeapIsEqualDataShallow;
}

// Interned ids: a handle word, counted unless null or tagged static.
UIntPtr HandleAt(const void* value)
{
    return *static_cast<const UIntPtr*>(value);
}
// A handle without a record maps to a static empty id, so callers can read the text or hash
// without a null test. Otherwise the reference points into the record and is good while the record
// lives.
const Id& InternedIdOf(UIntPtr handle)
{
    static constexpr Id EMPTY = {};
    const InternedIdRecord* record = InternedId::RecordOf(handle);
    return record ? record->id : EMPTY;
}

// The operations of values that are one counted pointer: ADD adds a reference, RELEASE drops one (both skip what
// they need not count).
template <UIntPtr (*ADD)(UIntPtr), void (*RELEASE)(UIntPtr)> struct CountedWordOps
{
    // The released word stays in the slot, so the storage counts as raw afterwards and must be
    // constructed again before use.
    static void Destruct(const Self*, void* destination, Int stride, Int count)
    {
        for (Int i = 0; i < count; ++i)
            RELEASE(*At<UIntPtr>(destination, stride, i));
    }
    static void MoveConstruct(const Self*, void* destination, Int destinationStride, void* source, Int sourceStride,
                              Int count)
    {
        for (Int i = 0; i < count; ++i)
        {
            UIntPtr* from = At<UIntPtr>(source, sourceStride, i);
            UIntPtr* target = At<UIntPtr>(destination, destinationStride, i);
            // The source is left 0 and the reference moves with the word, so no count changes.
            // Whatever the target held is not released, because it is raw storage.
            if (target != from)
                *target = std::exchange(*from, 0);
        }
    }
    // Each slot is written before the value it held is released: the release may reach the ranges being moved.
    static void MoveFrom(const Self*, void* destination, Int destinationStride, void* source, Int sourceStride,
                         Int count)
    {
        if (count <= 0)
            return;
        ForEachPair(destination, destinationStride, source, count,
                    [&](Int i)
                    {
                        UIntPtr* target = At<UIntPtr>(destination, destinationStride, i);
                        UIntPtr* from = At<UIntPtr>(source, sourceStride, i);
                        // With A in the target and B in the source, the inner exchange sets the
                        // source to 0 and yields B, the outer one stores B and yields A, and A is
                        // released last.
                        if (target != from)
                            RELEASE(std::exchange(*target, std::exchange(*from, 0)));
                    });
    }
    static Result<void> CopyFrom(const Self*, void* destination, Int destinationStride, const void* source,
                                 Int sourceStride, Int count)
    {
        if (count <= 0)
            return OK;
        ForEachPair(destination, destinationStride, source, count,
                    [&](Int i)
                    {
                        UIntPtr* target = At<UIntPtr>(destination, destinationStride, i);
                        UIntPtr value = *At<UIntPtr>(source, sourceStride, i);
                        // Equal words need no work, which also covers an element copied onto
                        // itself. Otherwise the new reference is taken before the old one is
                        // dropped, so a value kept alive through the old one survives the switch.
                        if (*target != value)
                            RELEASE(std::exchange(*target, ADD(value)));
                    });
        return OK;
    }
    // The payload becomes 0 before the release, so code reached from the release, or a second
    // call, finds an empty payload.
    static void DestructData(const Self*, UInt64* payload) { RELEASE(UIntPtr(std::exchange(*payload, 0))); }
    static Result<void> CopyFromData(const Self*, UInt64* destination, const UInt64* source)
    {
        // The same order as in CopyFrom: take the new reference, store it, release the old word.
        // Equal payloads are left alone.
        if (*destination != *source)
            RELEASE(UIntPtr(std::exchange(*destination, UInt64(ADD(UIntPtr(*source))))));
        return OK;
    }
    // The destination's former content is ignored, since it is an uninitialized payload; reading
    // it as a handle would release garbage.
    static Result<void> CopyConstructData(const Self*, UInt64* destination, const UInt64* source)
    {
        *destination = UInt64(ADD(UIntPtr(*source)));
        return OK;
    }
    // A payload moved onto itself keeps its value.
    static void MoveFromData(const Self*, UInt64* destination, UInt64* source)
    {
        if (destination != source)
            RELEASE(UIntPtr(std::exchange(*destination, std::exchange(*source, 0))));
    }
    static void MoveConstructData(const Self*, UInt64* destination, UInt64* source)
    {
        // A payload constructed from itself would otherwise end up 0, because the exchange clears
        // the source.
        if (destination != source)
            *destination = std::exchange(*source, 0);
    }

    // Replaces each slot of the plain inline set that would duplicate or forget a reference. Zero
    // fill stays, as 0 is the empty value, and text, equality and hashes are up to the setter of
    // the type.
    static void Set(Self& record)
    {
        SetPlainInlineOperations(record);
        record._destruct = &Destruct;
        record._moveConstruct = &MoveConstruct;
        record._moveFrom = &MoveFrom;
        record._copyFrom = &CopyFrom;
        record._destructData = &DestructData;
        record._copyFromData = &CopyFromData;
        record._copyConstructData = &CopyConstructData;
        record._moveFromData = &MoveFromData;
        record._moveConstructData = &MoveConstructData;
    }
};

// Gives the static member the plain function form that the template parameter of CountedWordOps
// takes.
UIntPtr AddInternedReference(UIntPtr handle)
{
    return InternedId::AddHandleReference(handle);
}
void ReleaseInterned(UIntPtr handle)
{
    InternedId::Release(handle);
}
using InternedIdOps = CountedWordOps<&AddInternedReference, &ReleaseInterned>;

String InternedIdToString(const Self*, const void* value, const FormatStatement* format)
{
    String text;
    // Adopt borrows the handle for the length of the conversion. Disconnect must come before the
    // return, or the local object would drop a reference that the value still owns.
    InternedId borrowed = InternedId::Adopt(HandleAt(value));
    Bool made = InternedId::ToString(borrowed, text, format);
    borrowed.Disconnect();
    return made ? text : String();
}
// One handle means equality at once. SHALLOW ends there, while DEEP also accepts two handles with
// the same text. A null handle equals nothing but another null handle, whatever the mode.
Bool InternedIdIsEqual(const Self*, const void* a, const void* b, EQUALITY equality)
{
    UIntPtr x = HandleAt(a);
    UIntPtr y = HandleAt(b);
    if (x == y)
        return true;
    if (equality != EQUALITY::DEEP || !x || !y)
        return false;
    return std::strcmp(InternedIdOf(x).GetText(), InternedIdOf(y).GetText()) == 0;
}
// Ignores the requested mode, so Data values holding interned ids are equal just when their
// handles are.
Bool InternedIdIsEqualData(const Self* type, const UInt64* a, const UInt64* b, EQUALITY)
{
    return InternedIdIsEqual(type, a, b, EQUALITY::SHALLOW);
}
// Compares texts, with a null handle counting as the empty id. Two distinct handles of one text
// are therefore EQUAL here but unequal under a SHALLOW IsEqual.
COMPARERESULT InternedIdCompare(const Self*, const void* a, const void* b)
{
    return CompareTexts(InternedIdOf(HandleAt(a))._text, InternedIdOf(HandleAt(b))._text);
}
UInt InternedIdHashCode(const Self*, const void* value)
{
    return InternedIdOf(HandleAt(value)).GetHashCode();
}
UniqueHash InternedIdUniqueHashCode(const Self*, const void* value)
{
    // The record already carries its unique hash, so nothing is computed; a null handle has no
    // record and yields two zero words.
    const InternedIdRecord* record = InternedId::RecordOf(HandleAt(value));
    return record ? record->uniqueHash : UniqueHash{0, 0};
}

// Unique hashes.
const UniqueHash& HashAt(const void* value)
{
    return *static_cast<const UniqueHash*>(value);
}
String UniqueHashToString(const Self*, const void* value, const FormatStatement* format)
{
    const UniqueHash& hash = HashAt(value);
    // The text is the low word in hexadecimal, a colon, then the high word. If an append fails,
    // the result is empty rather than half a hash.
    String text = StringConversion::HexToString64(hash.low, false, false, format);
    if (!text.Append(Utf32Char(':')) || !text.Append(StringConversion::HexToString64(hash.high, false, false, format)))
        return String();
    return text;
}
Bool UniqueHashIsEqual(const Self*, const void* a, const void* b, EQUALITY)
{
    return HashAt(a).low == HashAt(b).low && HashAt(a).high == HashAt(b).high;
}
// The high word decides and the low word breaks ties: high 1 with low 9 sorts before high 2 with
// low 0. This is the reverse of the order in which the text shows them.
COMPARERESULT UniqueHashCompare(const Self*, const void* a, const void* b)
{
    COMPARERESULT high = CompareNumbers(HashAt(a).high, HashAt(b).high);
    return high != COMPARERESULT::EQUAL ? high : CompareNumbers(HashAt(a).low, HashAt(b).low);
}
UInt UniqueHashHashCode(const Self*, const void* value)
{
    return CombineHash(HashAt(value).low, HashAt(value).high);
}
// A unique hash serves as its own unique hash, without being hashed again.
UniqueHash UniqueHashUniqueHashCode(const Self*, const void* value)
{
    return HashAt(value);
}

// ---------------------------------------------------------------------------------------------------------
// Times
// ---------------------------------------------------------------------------------------------------------

String TimeValueToString(const Self*, const void* value, const FormatStatement* format)
{
    return TimeValue::ToString(*static_cast<const TimeValue*>(value), format);
}
// The address test makes a NaN time equal to itself in place, while two separate NaN times stay
// unequal because of ==.
Bool TimeValueIsEqual(const Self*, const void* a, const void* b, EQUALITY)
{
    return a == b || Read<Float64>(a) == Read<Float64>(b);
}
COMPARERESULT TimeValueCompare(const Self*, const void* a, const void* b)
{
    return CompareFloats(Read<Float64>(a), Read<Float64>(b));
}
Result<void> TimeValueDescribeIO(const Self*, void* describer)
{
    return TimeValue::DescribeIO(describer);
}

String BytesValueToString(const Self*, const void* value, const FormatStatement* format)
{
    // The word is read as signed, in line with SignedWordCompare, which SetBytesValueOperations
    // installs beside it.
    return PrivateFormatMemorySize(Read<Int64>(value), format);
}
Bool WordIsEqual(const Self*, const void* a, const void* b, EQUALITY)
{
    return Read<UInt64>(a) == Read<UInt64>(b);
}
// Signedness matters for the top bit: a word with every bit set is -1 here and sorts before 1,
// whereas UnsignedWordCompare takes it as the largest value.
COMPARERESULT SignedWordCompare(const Self*, const void* a, const void* b)
{
    return CompareNumbers(Read<Int64>(a), Read<Int64>(b));
}
COMPARERESULT UnsignedWordCompare(const Self*, const void* a, const void* b)
{
    return CompareNumbers(Read<UInt64>(a), Read<UInt64>(b));
}
UInt WordHashCode(const Self*, const void* value)
{
    return Mix(Read<UInt64>(value));
}
Result<void> BytesValueDescribeIO(const Self*, void* describer)
{
    return PrivateDescribeValueMember(describer);
}

String UniversalDateTimeToString(const Self*, const void* value, const FormatStatement* format)
{
    return UniversalDateTime::ToString(*static_cast<const UniversalDateTime*>(value), format);
}
Bool SameAddressOrWordIsEqual(const Self* type, const void* a, const void* b, EQUALITY equality)
{
    return a == b || WordIsEqual(type, a, b, equality);
}
Result<void> UniversalDateTimeDescribeIO(const Self*, void* describer)
{
    return UniversalDateTime::DescribeIO(describer);
}

const LocalDateTime& LocalAt(const void* value)
{
    return *static_cast<const LocalDateTime*>(value);
}
// Runs the constructor instead of a zero fill, because a new local time is not all zero bytes.
void LocalDateTimeConstruct(const Self*, void* destination, Int stride, Int count)
{
    for (Int i = 0; i < count; ++i)
        new (At<LocalDateTime>(destination, stride, i)) LocalDateTime();
}
String LocalDateTimeToString(const Self*, const void* value, const FormatStatement* format)
{
    return LocalDateTime::ToString(LocalAt(value), format);
}
// Field by field rather than by bytes, so that the daylight-saving flag is left out. Any field
// added to this comparison has to go into LocalDateTimeHashCode as well, or the other way round.
Bool LocalDateTimeIsEqual(const Self*, const void* a, const void* b, EQUALITY)
{
    const LocalDateTime& x = LocalAt(a);
    const LocalDateTime& y = LocalAt(b);
    return x.year == y.year && x.month == y.month && x.day == y.day && x.hour == y.hour && x.minute == y.minute &&
           x.second == y.second;
}
// The daylight-saving flag takes no part: values equal without it must hash alike.
UInt LocalDateTimeHashCode(const Self*, const void* value)
{
    const LocalDateTime& v = LocalAt(value);
    // The year passes through UInt32 first, so a negative year does not spread its sign into the
    // upper half: -1 is mixed as 0xFFFFFFFF.
    UInt h = Mix(UInt64(UInt32(v.year)));
    for (UChar field : {v.month, v.day, v.hour, v.minute, v.second})
        h = CombineHash(h, Mix(UInt64(field)));
    return h;
}
// Allocates a counted instance and then constructs over its zeroes. A stride of 0 is fine because
// the one element has index 0. On failure the error is passed on and nothing is constructed.
Result<void*> ConstructedInstance(const Self* type)
{
    Result<void*> block = NewZeroedInstance(type);
    if (block)
        type->_construct(type, block.GetValue(), 0, 1);
    return block;
}

// ---------------------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------------------

String AddressToString(const Self*, const void* value, const FormatStatement*)
{
    // The text is where the value lies, not what it holds, so two equal values print differently.
    return PointerToString(value);
}

const SourceLocation& LocationAt(const void* value)
{
    return *static_cast<const SourceLocation*>(value);
}
String SourceLocationToString(const Self*, const void* value, const FormatStatement*)
{
    // Common locations fit the stack buffer and need no extra allocation.
    Char text[512];
    Int length = SourceLocationText(LocationAt(value), text, Int(sizeof(text)));
    if (length <= 0)
        return String();
    // A length of 511 still fits with its closing zero. At 512 the zero no longer has room, so the
    // longer path is taken.
    if (length < Int(sizeof(text)))
        return StringFromCString(text);
    // A longer text than the buffer: measured, then written whole.
    Char* whole = static_cast<Char*>(HookAlloc(length + 1, false, nullptr));
    if (!whole)
        return String();
    // One byte more than the measured length leaves room for the closing zero. The block is freed
    // after the String has been made from it.
    SourceLocationText(LocationAt(value), whole, length + 1);
    String result = StringFromCString(whole);
    HookFree(whole);
    return result;
}
Bool SourceLocationIsEqual(const Self*, const void* a, const void* b, EQUALITY)
{
    // The file names are compared as pointers, so the same name stored at two addresses makes two
    // different locations. The name field is not looked at.
    return LocationAt(a).file == LocationAt(b).file && LocationAt(a)._lineAndFlags == LocationAt(b)._lineAndFlags;
}
// The file pointer first, then the line-and-flags word: a strict weak order (the name takes no part).
COMPARERESULT SourceLocationCompare(const Self*, const void* a, const void* b)
{
    COMPARERESULT file = CompareNumbers(UIntPtr(LocationAt(a).file), UIntPtr(LocationAt(b).file));
    if (file != COMPARERESULT::EQUAL)
        return file;
    // Both parts compared here are the ones SourceLocationIsEqual uses, so EQUAL means the same
    // thing in both functions.
    return CompareNumbers(LocationAt(a)._lineAndFlags, LocationAt(b)._lineAndFlags);
}

const Member& MemberAt(const void* value)
{
    return *static_cast<const Member*>(value);
}
Result<void> MemberCopyFrom(const Self*, void* destination, Int destinationStride, const void* source, Int sourceStride,
                            Int count)
{
    if (count <= 0)
        return OK;
    // Copy assignment takes the new references before it drops the old ones.
    ForEachPair(destination, destinationStride, source, count,
                [&](Int i)
                {
                    Member* target = At<Member>(destination, destinationStride, i);
                    const Member* from = At<Member>(source, sourceStride, i);
                    if (target != from)
                        *target = *from;
                });
    return OK;
}
String MemberToString(const Self*, const void* value, const FormatStatement* format)
{
    return Member::ToString(MemberAt(value), format);
}
// Identity of the type record and of the name handle; the texts behind them are not read.
Bool MemberIsEqual(const Self*, const void* a, const void* b, EQUALITY)
{
    return a == b ||
           (MemberAt(a).type == MemberAt(b).type && MemberAt(a).name.GetHandle() == MemberAt(b).name.GetHandle());
}
COMPARERESULT MemberCompare(const Self*, const void* a, const void* b)
{
    const Member& x = MemberAt(a);
    const Member& y = MemberAt(b);
    // Names are ordered first and types break the tie. One shared record skips the text
    // comparison, and an empty name sorts before a non-empty one.
    if (x.name.GetRecord() != y.name.GetRecord())
    {
        if (x.name.IsEmpty())
            return COMPARERESULT::LESS;
        if (y.name.IsEmpty())
            return COMPARERESULT::GREATER;
        COMPARERESULT names = CompareTexts(x.name.GetText(), y.name.GetText());
        if (names != COMPARERESULT::EQUAL)
            return names;
    }
    // A member without a type passes a null text and sorts first. Two type records with the same
    // id text come out EQUAL here, while MemberIsEqual tells them apart by address.
    return CompareTexts(x.type ? x.type->_id._text : nullptr, y.type ? y.type->_id._text : nullptr);
}
UInt MemberHashCode(const Self*, const void* value)
{
    const Member& member = MemberAt(value);
    // Built from the type's address and the name, the two parts that MemberIsEqual checks. The
    // result therefore depends on where the type record lies and is not a value to store.
    return CombineHash(Mix(UInt64(UIntPtr(member.type.GetPointer()))), member.name.GetHashCode());
}
UniqueHash MemberUniqueHashCode(const Self*, const void* value)
{
    const Member& member = MemberAt(value);
    // The type enters by its address here too, so this hash holds for the running process. The
    // part hashes are fed in a fixed order, type before name; changing that order changes the
    // result.
    UniqueHash typeHash = GetPointerUniqueHashCode(UInt64(UIntPtr(member.type.GetPointer())));
    UniqueHash nameHash = member.name.GetUniqueHashCode();
    UniqueHasherState state;
    PrivateHasherInitialize(state);
    PrivateHasherCombine(state, &typeHash, Int(sizeof(typeHash)));
    PrivateHasherCombine(state, &nameHash, Int(sizeof(nameHash)));
    return PrivateHasherFinalize(state);
}
Result<void> MemberDescribeIO(const Self*, void* describer)
{
    return Member::DescribeIO(describer);
}

// ---------------------------------------------------------------------------------------------------------
// Data and typed pointers
// ---------------------------------------------------------------------------------------------------------

Data& DataAt(void* value)
{
    return *static_cast<Data*>(value);
}
const Data& DataAt(const void* value)
{
    return *static_cast<const Data*>(value);
}
// Stops at the first copy that fails. With an error at index 2 the elements 0 and 1 already hold
// their new values, and nothing is rolled back.
Result<void> DataCopyFrom(const Self*, void* destination, Int destinationStride, const void* source, Int sourceStride,
                          Int count)
{
    for (Int i = 0; i < count; ++i)
    {
        Data& target = DataAt(At(destination, destinationStride, i));
        const Data& from = DataAt(At(source, sourceStride, i));
        if (&target == &from)
            continue;
        Result<void> copied = Data::CopyFrom(target, from);
        if (!copied)
            return copied;
    }
    return OK;
}
String DataToString(const Self*, const void* value, const FormatStatement* format)
{
    return Data::ToString(DataAt(value), format);
}
Bool DataIsEqual(const Self*, const void* a, const void* b, EQUALITY equality)
{
    return Data::IsEqual(DataAt(a), DataAt(b), equality);
}
COMPARERESULT DataCompare(const Self*, const void* a, const void* b)
{
    return Data::Compare(DataAt(a), DataAt(b));
}
// Hashes the contained value with its own type's operation, so a value hashes the same inside and
// outside a Data. _getDataPtr hides whether the payload is the value or the address of a block.
// The empty test must come first, as there is no type to ask.
UInt DataHashCode(const Self*, const void* value)
{
    const Data& data = DataAt(value);
    if (data.IsEmpty())
        return 0;
    const Self* type = data.GetType().GetPointer();
    return type->_getHashCode(type, type->_getDataPtr(type, data.GetPayload()));
}
UniqueHash DataUniqueHashCode(const Self*, const void* value)
{
    const Data& data = DataAt(value);
    if (data.IsEmpty())
        return UniqueHash{0, 0};
    const Self* type = data.GetType().GetPointer();
    // The same detour as in DataHashCode: the held type finds its value from the payload and
    // hashes it.
    return type->_getUniqueHashCode(type, type->_getDataPtr(type, data.GetPayload()));
}

// The typed pointers share one layout for reading: the type word, then the value pointer.
struct TypedWords
{
    const Self* type;
    const void* value;
};
const TypedWords& TypedAt(const void* value)
{
    return *static_cast<const TypedWords*>(value);
}

Bool Has(const Self* type, VALUEKIND kind)
{
    return type->HasKind(kind);
}
// IsSameStructure wants handles, so both records are borrowed for the call and their reference
// counts stay as they were.
Bool SameStructure(const Self* a, const Self* b)
{
    BorrowedType x(a);
    BorrowedType y(b);
    return DataType::IsSameStructure(x.Get(), y.Get());
}

// A missing type sorts first. Values are compared directly if the types are one record, are both
// object references or share a structure. For other pairs an object reference sorts last, and the
// type ids decide between the rest.
COMPARERESULT TypedPointerCompare(const Self*, const void* a, const void* b)
{
    const TypedWords& x = TypedAt(a);
    const TypedWords& y = TypedAt(b);
    if (!x.type)
        return y.type ? COMPARERESULT::LESS : COMPARERESULT::EQUAL;
    if (!y.type)
        return COMPARERESULT::GREATER;
    if (x.type != y.type && !(Has(x.type, VALUEKIND::OBJECT_REF) && Has(y.type, VALUEKIND::OBJECT_REF)) &&
        !SameStructure(x.type, y.type))
    {
        if (Has(x.type, VALUEKIND::OBJECT_REF))
            return COMPARERESULT::GREATER;
        if (Has(y.type, VALUEKIND::OBJECT_REF))
            return COMPARERESULT::LESS;
        // The number is turned into the enumeration as it is, so the results of CompareTypeIds
        // have to match the enumerators.
        return COMPARERESULT(CompareTypeIds(x.type, y.type));
    }
    // With comparable types a null value sorts before a real one and two null values are EQUAL, so
    // the type's own operation gets two real addresses.
    if (!x.value || !y.value)
        return x.value == y.value ? COMPARERESULT::EQUAL : (x.value ? COMPARERESULT::GREATER : COMPARERESULT::LESS);
    return x.type->_compare(x.type, x.value, y.value);
}
// DEEP follows the rules of TypedPointerCompare and needs an EQUAL from it. The other mode demands
// matching types and asks the value type's equality with SHALLOW.
Bool TypedPointerIsEqual(const Self* type, const void* a, const void* b, EQUALITY equality)
{
    const TypedWords& x = TypedAt(a);
    const TypedWords& y = TypedAt(b);
    if (equality == EQUALITY::DEEP)
    {
        if (!x.type || !y.type)
            return x.type == y.type;
        if (x.type != y.type && !(Has(x.type, VALUEKIND::OBJECT_REF) && Has(y.type, VALUEKIND::OBJECT_REF)) &&
            !SameStructure(x.type, y.type))
        {
            if (Has(x.type, VALUEKIND::OBJECT_REF) || Has(y.type, VALUEKIND::OBJECT_REF))
                return false;
            return CompareTypeIds(x.type, y.type) == 0;
        }
        return TypedPointerCompare(type, a, b) == COMPARERESULT::EQUAL;
    }
    if (!x.type)
        return !y.type;
    // y.type may still be null at this point, so it is tested before HasKind and SameStructure
    // could read through it. A null type against a real one falls through to false.
    if (x.type != y.type && (!y.type || !(Has(x.type, VALUEKIND::OBJECT_REF) && Has(y.type, VALUEKIND::OBJECT_REF))) &&
        (!y.type || !SameStructure(x.type, y.type)))
        return false;
    if (!x.value || !y.value)
        return x.value == y.value;
    return x.type->_isEqual(x.type, x.value, y.value, EQUALITY::SHALLOW);
}
String TypedPointerToString(const Self*, const void* value, const FormatStatement* format)
{
    // Builds a temporary ConstDataPtr from the two words, so one conversion serves each pointer
    // class that shares the layout.
    return ConstDataPtr::ToString(ConstDataPtr{TypedAt(value).type, TypedAt(value).value}, format);
}
// Hashes the value pointed to, not the address, so two pointers to equal values hash alike. A
// missing type or value gives 0.
UInt TypedPointerHashCode(const Self*, const void* value)
{
    const TypedWords& words = TypedAt(value);
    if (!words.type || !words.value)
        return 0;
    return words.type->_getHashCode(words.type, words.value);
}
UniqueHash TypedPointerUniqueHashCode(const Self*, const void* value)
{
    const TypedWords& words = TypedAt(value);
    if (!words.type || !words.value)
        return UniqueHash{0, 0};
    return words.type->_getUniqueHashCode(words.type, words.value);
}

// Covers what reads or compares the value and leaves construction, moves and copies to the setter,
// since counted and uncounted pointers differ there.
void SetTypedPointerValueOperations(Self& record)
{
    record._toString = &TypedPointerToString;
    record._isEqual = &TypedPointerIsEqual;
    record._compare = &TypedPointerCompare;
    record._getHashCode = &TypedPointerHashCode;
    record._getUniqueHashCode = &TypedPointerUniqueHashCode;
    record._describeIO = &NotDescribed;
    record._isEqualData = &HeapIsEqualDataShallow;
}

// Uncounted typed pointers (ConstDataPtr, MoveDataPtr, ForwardingDataPtr): the type word is copied and never
// released; a move clears the source's type.
void UncountedTypedMoveConstruct(const Self* type, void* destination, Int destinationStride, void* source,
                                 Int sourceStride, Int count)
{
    for (Int i = 0; i < count; ++i)
    {
        void* target = At(destination, destinationStride, i);
        void* from = At(source, sourceStride, i);
        if (target == from)
            continue;
        // Copies the full _size, including anything after the first two words, and then clears
        // only the first word of the source. A type pointer of null is what the functions above
        // read as empty, so the stale value pointer does no harm to them.
        std::memmove(target, from, size_t(type->_size));
        *static_cast<const Self**>(from) = nullptr;
    }
}
// The work per element equals that of UncountedTypedMoveConstruct, because an uncounted target has
// nothing to release. The pair walk is what differs, as live ranges may overlap.
void UncountedTypedMoveFrom(const Self* type, void* destination, Int destinationStride, void* source, Int sourceStride,
                            Int count)
{
    if (count <= 0)
        return;
    ForEachPair(destination, destinationStride, source, count,
                [&](Int i)
                {
                    void* target = At(destination, destinationStride, i);
                    void* from = At(source, sourceStride, i);
                    if (target == from)
                        return;
                    std::memmove(target, from, size_t(type->_size));
                    *static_cast<const Self**>(from) = nullptr;
                });
}

// ConstData holders.
ConstData& HolderAt(void* value)
{
    return *static_cast<ConstData*>(value);
}
void ConstDataMoveConstruct(const Self*, void* destination, Int destinationStride, void* source, Int sourceStride,
                            Int count)
{
    for (Int i = 0; i < count; ++i)
    {
        void* target = At(destination, destinationStride, i);
        void* from = At(source, sourceStride, i);
        // Construction into raw memory: the target is passed as a pointer, while ConstDataMoveFrom
        // passes a reference to a live holder.
        if (target != from)
            PrivateMoveConstructTypedValue(static_cast<ConstData*>(target), HolderAt(from));
    }
}
void ConstDataMoveFrom(const Self*, void* destination, Int destinationStride, void* source, Int sourceStride, Int count)
{
    if (count <= 0)
        return;
    ForEachPair(destination, destinationStride, source, count,
                [&](Int i)
                {
                    PrivateMoveAssignTypedValue(HolderAt(At(destination, destinationStride, i)),
                                                HolderAt(At(source, sourceStride, i)));
                });
}
Result<void> ConstDataCopyFrom(const Self*, void* destination, Int destinationStride, const void* source,
                               Int sourceStride, Int count)
{
    for (Int i = 0; i < count; ++i)
    {
        ConstData& target = HolderAt(At(destination, destinationStride, i));
        const ConstData& from = *At<ConstData>(source, sourceStride, i);
        if (&target == &from)
            continue;
        // Goes through the typed pointer of the source instead of copying the four words, which
        // would make two holders share one content. The first failure ends the loop and leaves
        // earlier elements copied.
        Result<void> copied = PrivateSetFromTypedPointer(target, from.AsPtr());
        if (!copied)
            return copied;
    }
    return OK;
}

// ---------------------------------------------------------------------------------------------------------
// References
// ---------------------------------------------------------------------------------------------------------

UIntPtr AddJobReference(UIntPtr block)
{
    // Empty references are filtered out here because CountedWordOps hands over 0 as well. The
    // block is returned unchanged, as it is the word to store.
    if (block)
        JobReferences::AddReference(reinterpret_cast<void*>(block));
    return block;
}
void ReleaseJob(UIntPtr block)
{
    if (block)
        JobReferences::Release(reinterpret_cast<void*>(block));
}
using JobRefOps = CountedWordOps<&AddJobReference, &ReleaseJob>;

String JobRefToString(const Self*, const void* value, const FormatStatement*)
{
    // An empty reference prints as "nullptr", so JobToString is asked just for a real job.
    if (!HandleAt(value))
        return CachedText("nullptr");
    return JobToString(*static_cast<const JobRef*>(value));
}
// Thread objects are job objects counted through the thread services.
UIntPtr AddThreadReference(UIntPtr block)
{
    // The same contract as AddJobReference, with the count kept by the thread services.
    if (block)
        ThreadReferences::AddReference(reinterpret_cast<void*>(block));
    return block;
}
void ReleaseThread(UIntPtr block)
{
    if (block)
        ThreadReferences::Release(reinterpret_cast<void*>(block));
}
using ThreadRefOps = CountedWordOps<&AddThreadReference, &ReleaseThread>;

String ThreadRefToStringOf(const Self*, const void* value, const FormatStatement*)
{
    if (!HandleAt(value))
        return CachedText("nullptr");
    return ThreadRefToString(*static_cast<const ThreadRef*>(value));
}
UInt ThreadRefHashCode(const Self*, const void* value)
{
    return ThreadRefHash(reinterpret_cast<const void*>(HandleAt(value)));
}
// Two references are equal when they hold the same address; the objects behind them are not
// compared, whatever the mode.
Bool PointerIsEqual(const Self*, const void* a, const void* b, EQUALITY)
{
    return HandleAt(a) == HandleAt(b);
}
Bool PointerIsEqualData(const Self* type, const UInt64* a, const UInt64* b, EQUALITY equality)
{
    return PointerIsEqual(type, a, b, equality);
}
UniqueHash PointerUniqueHashCode(const Self*, const void* value)
{
    return GetPointerUniqueHashCode(Read<UInt64>(value));
}

UIntPtr AddTypeReference(UIntPtr record)
{
    // The handle's constructor adds a reference and Disconnect gives up the pointer without
    // dropping it, so the count ends one higher and the caller's word owns that reference.
    DataType handle(reinterpret_cast<const Self*>(record));
    return UIntPtr(handle.Disconnect());
}
void ReleaseType(UIntPtr record)
{
    // The adopted handle goes out of scope at once, and its destructor drops the reference. The
    // variable has no other use but must not be removed.
    DataType released = DataType::Adopt(reinterpret_cast<const Self*>(record));
}
using DataTypeOps = CountedWordOps<&AddTypeReference, &ReleaseType>;

String DataTypeToString(const Self*, const void* value, const FormatStatement* format)
{
    return DataType::ToString(*static_cast<const DataType*>(value), format);
}

// A primary data type's record is reset when its Data goes, then its reference is given back.
void PrimaryDataTypeDestructData(const Self*, UInt64* payload)
{
    auto* record = reinterpret_cast<Self*>(UIntPtr(*payload));
    // Reset works on the record itself, so an empty payload has to leave first.
    if (!record)
        return;
    // The reset comes while the payload's reference still keeps the record alive. The payload is
    // cleared before that reference is dropped.
    DataTypeImpl::Reset(*record);
    ReleaseType(UIntPtr(std::exchange(*payload, 0)));
}

String ParametricTypeToString(const Self*, const void* value, const FormatStatement*)
{
    const void* pointer = *static_cast<const void* const*>(value);
    return pointer ? PointerToString(pointer) : CachedText("nullptr");
}
String NullptrToString(const Self*, const void*, const FormatStatement*)
{
    return CachedText("nullptr");
}

// Delegates.
Result<void> DelegateCopyFrom(const Self*, void* destination, Int destinationStride, const void* source,
                              Int sourceStride, Int count)
{
    // Front to back, ending at the first copy that fails; delegates before that index keep their
    // new content.
    for (Int i = 0; i < count; ++i)
    {
        Result<void> copied =
            At<DelegateBase>(destination, destinationStride, i)->CopyFrom(*At<DelegateBase>(source, sourceStride, i));
        if (!copied)
            return copied;
    }
    return OK;
}

// Bit sets.
const BitSet& BitsAt(const void* value)
{
    return *static_cast<const BitSet*>(value);
}
Result<void> BitSetCopyFrom(const Self*, void* destination, Int destinationStride, const void* source, Int sourceStride,
                            Int count)
{
    for (Int i = 0; i < count; ++i)
    {
        // No test for one address is needed here, because BitSet::CopyFrom returns at once when
        // target and source are the same object.
        Result<void> copied =
            BitSet::CopyFrom(*At<BitSet>(destination, destinationStride, i), *At<BitSet>(source, sourceStride, i));
        if (!copied)
            return copied;
    }
    return OK;
}
Bool BitSetIsEqual(const Self*, const void* a, const void* b, EQUALITY)
{
    return a == b || BitSet::IsEqual(BitsAt(a), BitsAt(b));
}
UInt BitSetHashCode(const Self*, const void* value)
{
    return BitSet::GetHashCode(BitsAt(value));
}
// The words go to the serializer as the array member "_bits"; it reaches them through BitSetArrayView.
constexpr Int DESCRIBE_AS_ARRAY = 2048;
Result<void> BitSetDescribeIO(const Self*, void* describer)
{
    // The element type is lent to the describer for the length of the call, without a change to
    // its count.
    BorrowedType words(&GetIntegerDataType(INTEGER_TYPE::UINT64));
    // The hook is loaded with acquire order, so what was written before a release store of it is
    // visible here. The pointer is called without a test and therefore has to be installed before
    // a bit set is described.
    return g_dataTypeHooks.describeElement.load(std::memory_order_acquire)(describer, "_bits", words.Get(), 0,
                                                                           DESCRIBE_AS_ARRAY);
}

// ---------------------------------------------------------------------------------------------------------
// Abstract and special types
// ---------------------------------------------------------------------------------------------------------

const Id& DescriptorIdAt(const void* value)
{
    // The value is treated as an EntityBase, so types using these operations must have that base
    // at the start of the object.
    return static_cast<const EntityBase*>(value)->_id;
}
String DescriptorToString(const Self*, const void* value, const FormatStatement* format)
{
    String text;
    return Id::ToString(DescriptorIdAt(value), text, format) ? text : String();
}
// A descriptor equals only itself. Two descriptors with the same id are unequal although they hash
// alike, which equality and hashing allow.
Bool SameAddress(const Self*, const void* a, const void* b, EQUALITY)
{
    return a == b;
}
UInt DescriptorHashCode(const Self*, const void* value)
{
    return DescriptorIdAt(value).GetHashCode();
}
UniqueHash DescriptorUniqueHashCode(const Self*, const void* value)
{
    return Id::GetUniqueHashCode(DescriptorIdAt(value));
}

String GenericToString(const Self*, const void*, const FormatStatement*)
{
    return CachedText("Generic");
}
String VoidToString(const Self*, const void*, const FormatStatement*)
{
    return CachedText("void");
}
// Void has no value, so callers of _getDataPtr must expect null for this type.
void* NoDataPtr(const Self*, const UInt64*)
{
    return nullptr;
}

// Values without equality, order, hashes or a description; their text is their address.
void SetUndefinedValueOperations(Self& record)
{
    // Replaces the reading and comparing slots together. IsEqualData is among them, so that a Data
    // value stops in the same way as the value itself.
    record._toString = &AddressToString;
    record._isEqual = &IsEqualNotDefined;
    record._compare = &CompareNotDefined;
    record._getHashCode = &GetHashCodeNotDefined;
    record._getUniqueHashCode = &GetUniqueHashCodeNotDefined;
    record._describeIO = &NotDescribed;
    record._isEqualData = &IsEqualDataNotDefined;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// The setters
// ---------------------------------------------------------------------------------------------------------

void SetUtf16CharOperations(DataTypeImpl& record)
{
    ScalarOps<Utf16Char>::Set(record);
}
void SetUtf32CharOperations(DataTypeImpl& record)
{
    ScalarOps<Utf32Char>::Set(record);
}
void SetByteOperations(DataTypeImpl& record)
{
    ScalarOps<Byte>::Set(record);
}
void SetBoolOperations(DataTypeImpl& record)
{
    ScalarOps<Bool>::Set(record);
}
void SetFloat32Operations(DataTypeImpl& record)
{
    ScalarOps<Float32>::Set(record);
}
void SetFloat64Operations(DataTypeImpl& record)
{
    ScalarOps<Float64>::Set(record);
}

// The marker's values are equal, but asking for an order or a unique hash stops; describing it
// succeeds without members.
void SetIdentVoidOperations(DataTypeImpl& record)
{
    SetMarkerOperations(record);
    record._toString = &IdentVoidToString;
    record._compare = &CompareNotDefined;
    record._getUniqueHashCode = &GetUniqueHashCodeNotDefined;
    record._describeIO = &NoDescription;
}

void SetUnitTypeOperations(DataTypeImpl& record)
{
    SetMarkerOperations(record);
    // A unit member of a tuple may sit at the end of the tuple's value: its operations read and write nothing.
    record._moveConstruct = &NoOperations::Move;
    // Even the single-byte copy of the marker set is too much for this type, so the three range
    // operations are replaced together. Leaving one behind could write past the tuple.
    record._moveFrom = &NoOperations::Move;
    record._copyFrom = &NoOperations::Copy;
    record._toString = &EmptyText;
    record._compare = &CompareZero;
    record._getUniqueHashCode = &ZeroUniqueHash;
    record._describeIO = &NotDescribed;
}

void SetIdOperations(DataTypeImpl& record)
{
    SetIdLikeOperations(record);
    // The shared set copies bytes, which would duplicate an owned text without counting it and
    // never release it. These four replace that, while zero fill stays as construction.
    record._destruct = &IdDestruct;
    record._moveConstruct = &IdMoveConstruct;
    record._moveFrom = &IdMoveFrom;
    record._copyFrom = &IdCopyFrom;
    // A copy adds a reference to an owned text.
    record._copyConstructData = &DataTypeImpl::DefaultCopyConstructData;
}

// Keeps byte copies and empty destruction, so a literal id must not own its text. Describing one
// reports an error, in contrast to SetIdOperations.
void SetLiteralIdOperations(DataTypeImpl& record)
{
    SetIdLikeOperations(record);
    record._describeIO = &NotDescribed;
}

void SetInternedIdOperations(DataTypeImpl& record)
{
    // The counted-word operations are set first, because Set rewrites the record from the defaults
    // and would undo the lines below.
    InternedIdOps::Set(record);
    record._toString = &InternedIdToString;
    record._isEqual = &InternedIdIsEqual;
    record._compare = &InternedIdCompare;
    record._getHashCode = &InternedIdHashCode;
    record._getUniqueHashCode = &InternedIdUniqueHashCode;
    record._isEqualData = &InternedIdIsEqualData;
}

void SetUniqueHashOperations(DataTypeImpl& record)
{
    // Two 64-bit words do not fit a payload, hence the heap variant. Copies, moves and destruction
    // remain plain.
    SetPlainHeapOperations(record);
    record._toString = &UniqueHashToString;
    record._isEqual = &UniqueHashIsEqual;
    record._compare = &UniqueHashCompare;
    record._getHashCode = &UniqueHashHashCode;
    record._getUniqueHashCode = &UniqueHashUniqueHashCode;
    record._describeIO = &NotDescribed;
}

void SetTimeValueOperations(DataTypeImpl& record)
{
    // Takes over both hashes of Float64, which drop the sign of zero and so agree with the == used
    // by TimeValueIsEqual.
    ScalarOps<Float64>::Set(record);
    record._toString = &TimeValueToString;
    record._isEqual = &TimeValueIsEqual;
    record._compare = &TimeValueCompare;
    record._describeIO = &TimeValueDescribeIO;
}

void SetBytesValueOperations(DataTypeImpl& record)
{
    SetPlainInlineOperations(record);
    record._toString = &BytesValueToString;
    record._isEqual = &WordIsEqual;
    record._compare = &SignedWordCompare;
    record._getHashCode = &WordHashCode;
    // The byte hash of the plain set is withdrawn on purpose here: asking for a unique hash of
    // this type stops.
    record._getUniqueHashCode = &GetUniqueHashCodeNotDefined;
    record._describeIO = &BytesValueDescribeIO;
}

void SetUniversalDateTimeOperations(DataTypeImpl& record)
{
    SetPlainInlineOperations(record);
    record._toString = &UniversalDateTimeToString;
    record._isEqual = &SameAddressOrWordIsEqual;
    // Ordered as unsigned words, unlike byte sizes. The unique hash over the raw bytes stays in
    // place, since equality is equality of the same word.
    record._compare = &UnsignedWordCompare;
    record._getHashCode = &WordHashCode;
    record._describeIO = &UniversalDateTimeDescribeIO;
}

void SetLocalDateTimeOperations(DataTypeImpl& record)
{
    SetPlainHeapOperations(record);
    record._construct = &LocalDateTimeConstruct;
    record._toString = &LocalDateTimeToString;
    record._isEqual = &LocalDateTimeIsEqual;
    // Local times have equality and a hash but no order and no unique hash. A hash of the raw
    // bytes would also take in the daylight-saving flag, which equality ignores.
    record._compare = &CompareNotDefined;
    record._getHashCode = &LocalDateTimeHashCode;
    record._getUniqueHashCode = &GetUniqueHashCodeNotDefined;
    record._describeIO = &NotDescribed;
    // NewZeroedInstance, put in by the plain set, would leave the flag 0, so instances are
    // constructed as well.
    record._newInstance = &ConstructedInstance;
    // Through Construct, so that a new value's daylight-saving flag is -1.
    record._initData = &DataTypeImpl::DefaultInitData;
    record._copyConstructData = &DataTypeImpl::DefaultCopyConstructData;
}

void SetConfigInitOperations(DataTypeImpl& record)
{
    SetPlainHeapOperations(record);
    // Constructing a range writes nothing, so its slots keep their former bytes. New instances and
    // Data values still start as zeroes, through the allocating operations of the heap set.
    record._construct = &NoOperations::Range;
    SetUndefinedValueOperations(record);
}

void SetSourceLocationOperations(DataTypeImpl& record)
{
    SetPlainHeapOperations(record);
    record._toString = &SourceLocationToString;
    record._isEqual = &SourceLocationIsEqual;
    record._compare = &SourceLocationCompare;
    // Locations can be keys in a hash table, but they all share one hash, so lookups rest on
    // SourceLocationIsEqual.
    record._getHashCode = &HashZero;
    record._getUniqueHashCode = &GetUniqueHashCodeNotDefined;
    record._describeIO = &NotDescribed;
}

void SetMemberOperations(DataTypeImpl& record)
{
    // A member holds counted references to a type and a name, so its C++ operations are used in
    // place of byte copies. The Data slots keep the defaults, which go through these value
    // operations.
    NativeRanges<Member>::Set(record);
    record._copyFrom = &MemberCopyFrom;
    record._toString = &MemberToString;
    record._isEqual = &MemberIsEqual;
    record._compare = &MemberCompare;
    record._getHashCode = &MemberHashCode;
    record._getUniqueHashCode = &MemberUniqueHashCode;
    record._describeIO = &MemberDescribeIO;
}

void SetDataOperations(DataTypeImpl& record)
{
    // A Data may own a heap block, so construction, moves and destruction run through the class,
    // and copying goes through Data::CopyFrom to report failure.
    NativeRanges<Data>::Set(record);
    record._copyFrom = &DataCopyFrom;
    record._toString = &DataToString;
    record._isEqual = &DataIsEqual;
    record._compare = &DataCompare;
    record._getHashCode = &DataHashCode;
    record._getUniqueHashCode = &DataUniqueHashCode;
    record._describeIO = &NoDescription;
    record._isEqualData = &HeapIsEqualDataShallow;
}

void SetConstDataPtrOperations(DataTypeImpl& record)
{
    SetPlainHeapOperations(record);
    // Copies stay plain bytes and leave the source as it was, so two pointers may refer to one
    // value; a move empties the source's type word.
    record._moveConstruct = &UncountedTypedMoveConstruct;
    record._moveFrom = &UncountedTypedMoveFrom;
    SetTypedPointerValueOperations(record);
}

void SetDataPtrOperations(DataTypeImpl& record)
{
    NativeRanges<DataPtr>::Set(record);
    // Uses copy assignment, which has no error to return, so the result is OK in every case.
    record._copyFrom = [](const Self*, void* destination, Int destinationStride, const void* source, Int sourceStride,
                          Int count) -> Result<void>
    {
        for (Int i = 0; i < count; ++i)
            *At<DataPtr>(destination, destinationStride, i) = *At<DataPtr>(source, sourceStride, i);
        return OK;
    };
    SetTypedPointerValueOperations(record);
}

// Plain bytes without construction. The text is the address of the pointer object, and equality,
// order and hashes stop.
void SetTrivialDataPtrOperations(DataTypeImpl& record)
{
    SetPlainHeapOperations(record);
    record._construct = &NoOperations::Range;
    SetUndefinedValueOperations(record);
}

void SetForwardingDataPtrOperations(DataTypeImpl& record)
{
    SetTrivialDataPtrOperations(record);
    // Starts from the trivial set and puts construction back, so new ranges hold a defined value.
    // Destruction stays empty, as these pointers count nothing.
    record._construct = &NativeRanges<ForwardingDataPtr>::Construct;
    record._moveConstruct = &UncountedTypedMoveConstruct;
    record._moveFrom = &UncountedTypedMoveFrom;
}

void SetConstDataOperations(DataTypeImpl& record)
{
    DataTypeImpl::SetDefaultOperations(record);
    // Construction and destruction come from the C++ class, but moves and copies need the
    // typed-value helpers, so the slots are set one by one instead of through NativeRanges::Set.
    record._construct = &NativeRanges<ConstData>::Construct;
    record._destruct = &NativeRanges<ConstData>::Destruct;
    record._moveConstruct = &ConstDataMoveConstruct;
    record._moveFrom = &ConstDataMoveFrom;
    record._copyFrom = &ConstDataCopyFrom;
    SetTypedPointerValueOperations(record);
}

void SetThreadRefOperations(DataTypeImpl& record)
{
    ThreadRefOps::Set(record);
    record._toString = &ThreadRefToStringOf;
    record._isEqual = &PointerIsEqual;
    record._compare = &UnsignedWordCompare;
    record._getHashCode = &ThreadRefHashCode;
    record._getUniqueHashCode = &PointerUniqueHashCode;
    record._describeIO = &NotDescribed;
    // Frees an instance only when ReleaseReference reports the last reference gone; a null
    // instance is ignored.
    record._releaseInstance = [](const Self*, const void* instance)
    {
        if (!instance || !ReleaseReference(instance))
            return;
        // The thread reference lies inside the instance block, so it has to be read and released
        // before the block is freed.
        ReleaseThread(HandleAt(instance));
        HookFree(const_cast<void*>(instance));
    };
    record._isEqualData = &PointerIsEqualData;
}

void SetJobRefOperations(DataTypeImpl& record)
{
    JobRefOps::Set(record);
    record._toString = &JobRefToString;
    record._isEqual = &PointerIsEqual;
    record._compare = &UnsignedWordCompare;
    record._getHashCode = &WordHashCode;
    record._describeIO = &NotDescribed;
    // An instance has two counts: its own, dropped by ReleaseReference, and that of the job it
    // refers to. The job's reference is given back once, when the instance's last one goes.
    record._releaseInstance = [](const Self*, const void* instance)
    {
        if (!instance || !ReleaseReference(instance))
            return;
        ReleaseJob(HandleAt(instance));
        HookFree(const_cast<void*>(instance));
    };
    record._isEqualData = &PointerIsEqualData;
}

void SetDataTypeOperations(DataTypeImpl& record)
{
    DataTypeOps::Set(record);
    // A type record is not counted as an instance, so these slots do nothing. References to it are
    // kept by the DataType handles through AddTypeReference and ReleaseType.
    record._addInstanceReference = &NoOperations::Instance;
    record._releaseInstance = &NoOperations::Instance;
    record._toString = &DataTypeToString;
    record._isEqual = &PointerIsEqual;
    record._compare = &CompareNotDefined;
    record._getHashCode = &WordHashCode;
    record._getUniqueHashCode = &PointerUniqueHashCode;
    record._isEqualData = &PointerIsEqualData;
}

void SetPrimaryDataTypeOperations(DataTypeImpl& record)
{
    SetDataTypeOperations(record);
    // Differs from ordinary data types in this one slot: the Data value that holds a primary type
    // also resets its record when it goes.
    record._destructData = &PrimaryDataTypeDestructData;
}

void SetParametricTypeOperations(DataTypeImpl& record)
{
    // The pointer is kept as a plain word: copying adds no reference and destruction drops none.
    SetPlainInlineOperations(record);
    record._toString = &ParametricTypeToString;
    record._isEqual = &PointerIsEqual;
    record._compare = &UnsignedWordCompare;
    record._getHashCode = &WordHashCode;
    record._describeIO = &NotDescribed;
}

void SetNullptrOperations(DataTypeImpl& record)
{
    SetPlainInlineOperations(record);
    record._toString = &NullptrToString;
    // Equality and order work on the stored word, which the zero fill sets to 0.
    record._isEqual = &WordIsEqual;
    record._compare = &UnsignedWordCompare;
    record._getHashCode = &WordHashCode;
}

void SetDelegateBaseOperations(DataTypeImpl& record)
{
    NativeRanges<DelegateBase>::Set(record);
    // Copying a delegate can fail, so it goes through DelegateBase::CopyFrom and not through copy
    // assignment.
    record._copyFrom = &DelegateCopyFrom;
    SetUndefinedValueOperations(record);
}

void SetBitSetOperations(DataTypeImpl& record)
{
    // Construction, destruction and moves run BitSet's own members, which know whether the words
    // are on the heap. Copying bytes instead would leave two sets freeing one block.
    NativeRanges<BitSet>::Set(record);
    record._copyFrom = &BitSetCopyFrom;
    record._toString = &AddressToString;
    record._isEqual = &BitSetIsEqual;
    record._compare = &CompareNotDefined;
    record._getHashCode = &BitSetHashCode;
    record._getUniqueHashCode = &GetUniqueHashCodeNotDefined;
    record._describeIO = &BitSetDescribeIO;
}

void SetAbstractNumberOperations(DataTypeImpl& record)
{
    // The type gets no operations of its own, so the defaults decide what each slot does.
    DataTypeImpl::SetDefaultOperations(record);
}

void SetComponentDescriptorOperations(DataTypeImpl& record)
{
    DataTypeImpl::SetDefaultOperations(record);
    record._toString = &DescriptorToString;
    // Equality by address goes with a hash by id: one object has one id, so equal descriptors hash
    // alike.
    record._isEqual = &SameAddress;
    record._getHashCode = &DescriptorHashCode;
    record._getUniqueHashCode = &DescriptorUniqueHashCode;
}

void SetGenericOperations(DataTypeImpl& record)
{
    DataTypeImpl::SetDefaultOperations(record);
    record._toString = &GenericToString;
    // With each pair of values equal, order, hash and unique hash have to be constant too, and
    // these four slots agree on that.
    record._isEqual = &AlwaysEqual;
    record._compare = &CompareZero;
    record._getHashCode = &HashZero;
    record._getUniqueHashCode = &ZeroUniqueHash;
}

void SetVoidOperations(DataTypeImpl& record)
{
    DataTypeImpl::SetDefaultOperations(record);
    record._construct = &NoOperations::Range;
    record._destruct = &NoOperations::Range;
    record._moveFrom = &NoOperations::Move;
    record._copyFrom = &NoOperations::Copy;
    record._toString = &VoidToString;
    record._isEqual = &AlwaysEqual;
    record._compare = &CompareZero;
    record._getHashCode = &HashZero;
    record._getUniqueHashCode = &ZeroUniqueHash;
    record._describeIO = &NoDescription;
    // The Data slots are emptied as well, since there is no value to store, and the data pointer
    // is null.
    record._initData = &NoOperations::InitData;
    record._destructData = &NoOperations::DestructData;
    record._moveConstructData = &NoOperations::MoveData;
    record._getDataPtr = &NoDataPtr;
}

Result<DataType> MakeConstCharType()
{
    // Looks up the parametric type for const first; without it the caller gets an error instead of
    // a type.
    const ParametricType* constType = GetParametricType(g_constTypeDeclaration);
    if (!constType)
        return PrivateGetNullReturnError(0);
    // The handle takes a reference of its own on the shared CHAR record and drops it when the
    // function returns.
    DataType charType(&GetIntegerDataType(INTEGER_TYPE::CHAR));
    return InstantiateParametricType(constType, charType);
}

} // namespace zelvo
