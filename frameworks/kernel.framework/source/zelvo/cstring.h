// zelvo::CString: the kernel's reference-counted string of 8-bit characters, its block CStringImpl and the
// static interface net.zelvo.interface.cstring through which every binary reaches the operations.
//
// A CString carries bytes without an encoding (identifiers, keywords, UTF-8 or other encoded text, C strings
// for the operating system). Where a character meaning is needed each byte is taken as a code point 0..255.
// The block {data, count, capacity} counts one terminating zero byte in count, so a non-empty string is always
// a valid C string; an empty one has count 0 (nothing stored) or 1 (only the terminator). Blocks are counted:
// a handle holds one reference or is null (the empty string), and a shared block is cloned before it changes.
//
// Positions and ranges follow the String rules: a position p below 0 stands for p + length + 1, a character
// index i below 0 for i + length; an end word with bit 0 set counts (word >> 1) bytes, with bit 0 clear
// (word >> 1) is an exclusive end (negative: counted from the end), so -2 means "to the end".
#pragma once

#include <atomic>

#include "zelvo/apibase.h"
#include "zelvo/basearray.h"
#include "zelvo/block.h"
#include "zelvo/delegate.h"
#include "zelvo/registration.h"
#include "zelvo/result.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/string.h"
#include "zelvo/uniquehash.h"

namespace zelvo
{

class CString;
struct CStringImpl;
class ArrayInterface;
class StringEncodingRef;
class StringDecodingRef;

// What Disconnect hands over: the buffer (null when nothing was allocated) and the count with the terminator.
// The receiver owns the buffer, a block of the kernel's allocator.
struct CStringBuffer
{
    Char* data;
    Int count;
};

// The receiver of the parts Split finds; an error stops the split and is returned.
using CStringSplitReceiver = Delegate<Result<void>(const CString& part)>;

// The operations of net.zelvo.interface.cstring, in slot order. A null block argument stands for the empty
// string. Blocks returned by GetPart, ToUpper, ToLower, Alloc and AllocCopy carry no reference yet.
#define ZELVO_CSTRING_METHODS(METHOD)                                                                                  \
    METHOD(Free, 0, "", void(CStringImpl*))                                                                            \
    METHOD(GetLength, 0, "", Int(const CStringImpl*))                                                                  \
    METHOD(Init, 0, "", Result<void>(CStringImpl*, Int, Char))                                                         \
    METHOD(Shrink, 0, "", Result<void>(CStringImpl*))                                                                  \
    METHOD(Append, 0, "", Result<void>(CStringImpl*, const CStringImpl*))                                              \
    METHOD(AppendBytes, 0, "", Result<void>(CStringImpl*, const Char*, Int))                                           \
    METHOD(FindIndex, 0, "", Int(const CStringImpl*, const CStringImpl*, Int))                                         \
    METHOD(FindLastIndex, 0, "", Int(const CStringImpl*, const CStringImpl*, Int))                                     \
    METHOD(FindCharIndex, 0, "", Int(const CStringImpl*, Char, Int))                                                   \
    METHOD(FindLastCharIndex, 0, "", Int(const CStringImpl*, Char, Int))                                               \
    METHOD(FindUpperIndex, 0, "", Int(const CStringImpl*, const CStringImpl*, Int))                                    \
    METHOD(FindLastUpperIndex, 0, "", Int(const CStringImpl*, const CStringImpl*, Int))                                \
    METHOD(Erase, 0, "", Result<void>(CStringImpl*, Int, Int))                                                         \
    METHOD(Insert, 0, "", Result<void>(CStringImpl*, Int, const CStringImpl*, Int, Int))                               \
    METHOD(InsertChar, 0, "", Result<void>(CStringImpl*, Int, Char))                                                   \
    METHOD(GetPart, 0, "", CStringImpl*(const CStringImpl*, Int, Int))                                                 \
    METHOD(ToUpper, 0, "", CStringImpl*(const CStringImpl*))                                                           \
    METHOD(ToLower, 0, "", CStringImpl*(const CStringImpl*))                                                           \
    METHOD(ComparePart, 0, "", COMPARERESULT(const CStringImpl*, const CStringImpl*, CompareMode, Int, Int))           \
    METHOD(GetHashCode, 0, "", UInt64(const CStringImpl*))                                                             \
    METHOD(GetUniqueHashCode, 0, "", UniqueHash(const CStringImpl*))                                                   \
    METHOD(SetChar, 0, "", void(CStringImpl*, Int, Char))                                                              \
    METHOD(GetChar, 0, "", Char(const CStringImpl*, Int))                                                              \
    METHOD(GetUtf32, 0, "", Result<void>(const CStringImpl*, Utf32CharArray&))                                         \
    METHOD(TrimLeft, 0, "", Result<void>(CStringImpl*))                                                                \
    METHOD(TrimRight, 0, "", Result<void>(CStringImpl*))                                                               \
    METHOD(Split, 0, "", Result<void>(const CStringImpl*, const CStringImpl*, Bool, const CStringSplitReceiver&))      \
    METHOD(Replace, 0, "", Result<Int>(CStringImpl*, Char, Char))                                                      \
    METHOD(ReplaceString, 0, "", Result<Int>(CStringImpl*, const CStringImpl*, const CStringImpl*))                    \
    METHOD(ReplaceCharByString, 0, "", Result<Int>(CStringImpl*, Char, const CStringImpl*))                            \
    METHOD(Alloc, 0, "", CStringImpl*(const SourceLocation&))                                                          \
    METHOD(AllocCopy, 0, "", CStringImpl*(const SourceLocation&, const CStringImpl*))                                  \
    METHOD(GetCStringBlock, 0, "", Result<Int>(const CStringImpl*, Char*, Int))                                        \
    METHOD(GetCStringAppendArray, 0, "", Result<void>(const CStringImpl*, ArrayInterface&))                            \
    METHOD(Disconnect, 0, "", Result<CStringBuffer>(CStringImpl*))                                                     \
    METHOD(SetCString, 0, "", Result<void>(CStringImpl*, const Char*, Int))                                            \
    METHOD(GetCString, 0, "", Result<void>(const CStringImpl*, BaseArray<Char>&))                                      \
    METHOD(GetInternalData, 0, "", Block<const Char>(const CStringImpl*))                                              \
    METHOD(GetAndCacheConstString, 0, "", const CStringImpl*(const Char*, Int))

// "net.zelvo.interface.cstring"
ZELVO_STATIC_INTERFACE(CStringInterface, ZELVO_CSTRING_METHODS);

// Writes CStringImpl's 39 functions into the slots of table, in slot order.
void FillCStringMethodTable(CStringInterface::MTable& table);

// The registration of the implementation: a definition for the interface's declaration with the flag word of
// the string implementations, this implementation name and type name, a start hook that makes the shared empty
// block and a stop hook that releases it.
inline constexpr const Char* CSTRING_IMPLEMENTATION_NAME = "CStringImpl";
inline constexpr const Char* CSTRING_TYPE_NAME = "zelvo::CString";
extern constinit ImplementationDefinition g_cstringImplementation;

// The 8-bit string block. Fields in this order.
struct CStringImpl
{
    // The capacity of a block whose data is a string constant's text, which it does not own.
    static constexpr Int CONSTANT_CAPACITY = 9223372036854775807;

    Char* _data;   // the bytes; the block itself when nothing is allocated
    Int _count;    // stored bytes with the terminator; 0 when nothing was ever stored
    Int _capacity; // bytes owned at _data (0 or less: none; CONSTANT_CAPACITY: constant text)

    Int Length() const { return _count > 0 ? _count - 1 : 0; }
    Bool IsConstant() const { return _capacity == CONSTANT_CAPACITY; }
    Bool OwnsBuffer() const { return _capacity > 0 && _capacity != CONSTANT_CAPACITY; }

    // The empty string that null arguments stand for: the shared block of the running object system, before
    // its start and after its stop a static block that no release can free.
    static const CStringImpl* GetEmpty();
    static const CStringImpl* OrEmpty(const CStringImpl* block) { return block ? block : GetEmpty(); }

    // Releases owned storage (constant text is only forgotten) and returns to the state of nothing stored.
    void ResetStorage();

    // The 39 operations of the interface, in slot order; each is the function bound into its slot.
    static void Free(CStringImpl* self);
    static Int GetLength(const CStringImpl* self);
    static Result<void> Init(CStringImpl* self, Int count, Char fill);
    static Result<void> Shrink(CStringImpl* self);
    static Result<void> Append(CStringImpl* self, const CStringImpl* source);
    static Result<void> AppendBytes(CStringImpl* self, const Char* bytes, Int count);
    static Int FindIndex(const CStringImpl* self, const CStringImpl* needle, Int start);
    static Int FindLastIndex(const CStringImpl* self, const CStringImpl* needle, Int start);
    static Int FindCharIndex(const CStringImpl* self, Char c, Int start);
    static Int FindLastCharIndex(const CStringImpl* self, Char c, Int start);
    static Int FindUpperIndex(const CStringImpl* self, const CStringImpl* needle, Int start);
    static Int FindLastUpperIndex(const CStringImpl* self, const CStringImpl* needle, Int start);
    static Result<void> Erase(CStringImpl* self, Int position, Int end);
    static Result<void> Insert(CStringImpl* self, Int position, const CStringImpl* source, Int start, Int end);
    static Result<void> InsertChar(CStringImpl* self, Int position, Char c);
    static CStringImpl* GetPart(const CStringImpl* self, Int position, Int end);
    static CStringImpl* ToUpper(const CStringImpl* self);
    static CStringImpl* ToLower(const CStringImpl* self);
    static COMPARERESULT ComparePart(const CStringImpl* self, const CStringImpl* other, CompareMode mode, Int position,
                                     Int end);
    static UInt64 GetHashCode(const CStringImpl* self);
    static UniqueHash GetUniqueHashCode(const CStringImpl* self);
    static void SetChar(CStringImpl* self, Int index, Char c);
    static Char GetChar(const CStringImpl* self, Int index);
    static Result<void> GetUtf32(const CStringImpl* self, Utf32CharArray& result);
    static Result<void> TrimLeft(CStringImpl* self);
    static Result<void> TrimRight(CStringImpl* self);
    static Result<void> Split(const CStringImpl* self, const CStringImpl* separator, Bool trim,
                              const CStringSplitReceiver& receiver);
    static Result<Int> Replace(CStringImpl* self, Char from, Char to);
    static Result<Int> ReplaceString(CStringImpl* self, const CStringImpl* from, const CStringImpl* to);
    static Result<Int> ReplaceCharByString(CStringImpl* self, Char from, const CStringImpl* to);
    static CStringImpl* Alloc(const SourceLocation& location);
    static CStringImpl* AllocCopy(const SourceLocation& location, const CStringImpl* source);
    static Result<Int> GetCStringBlock(const CStringImpl* self, Char* buffer, Int size);
    static Result<void> GetCStringAppendArray(const CStringImpl* self, ArrayInterface& bytes);
    static Result<CStringBuffer> Disconnect(CStringImpl* self);
    static Result<void> SetCString(CStringImpl* self, const Char* bytes, Int count);
    static Result<void> GetCString(const CStringImpl* self, BaseArray<Char>& bytes);
    static Block<const Char> GetInternalData(const CStringImpl* self);
    // The cached block of a constant text that stays valid and zero-terminated at text[count] for the life of
    // the process; null (the empty string) for count 0, after the cache was closed, or when memory is short.
    static const CStringImpl* GetAndCacheConstString(const Char* text, Int count);
};

// The handle: one counted reference to a block, or null for the empty string.
class CString
{
public:
    CString() noexcept = default;
    CString(const CString& other) noexcept;
    CString(CString&& other) noexcept : _impl(other._impl) { other._impl = nullptr; }
    CString& operator=(const CString& other) noexcept;
    CString& operator=(CString&& other) noexcept;
    ~CString();

    // Takes a block that carries no reference yet (as GetPart, ToUpper and Alloc return them) and gives it its
    // first one. A null block gives the null string.
    static CString Adopt(CStringImpl* block);
    // A new reference to a block that is held elsewhere (a cached constant); null gives the null string.
    static CString Share(const CStringImpl* block);
    // A string of count bytes of text (-1: up to the zero byte).
    [[nodiscard]] static Result<CString> FromBytes(const Char* text, Int count = -1);
    // The cached string of a constant text (see CStringImpl::GetAndCacheConstString).
    static CString GetAndCacheConstString(const Char* text, Int count);
    template <Int N> static CString FromLiteral(const Char (&text)[N]) { return GetAndCacheConstString(text, N - 1); }

    // The block, the empty string for a null handle.
    const CStringImpl* GetImpl() const { return CStringImpl::OrEmpty(_impl); }
    // The block as held: null for a null handle.
    const CStringImpl* GetHeldImpl() const { return _impl; }

    // Makes the block the handle's own: clones a shared block (count word above 23), makes a new empty one for
    // a null handle. OutOfMemoryError, with the handle unchanged, when memory is short.
    [[nodiscard]] static Result<CStringImpl*> MakeWritable(CString& handle, Int flags = 0);
    [[nodiscard]] Result<CStringImpl*> MakeWritable() { return MakeWritable(*this); }
    // Appends source: an empty source changes nothing, an empty target takes a reference to it; the null-return
    // error when the target cannot be made writable.
    [[nodiscard]] static Result<void> AppendOrShare(CString& target, const CString& source);
    // Whether sought occurs at or after start. The flags are reserved (0).
    static Bool Find(const CString& string, const CString& sought, Int start = 0, Int flags = 0);
    // The bytes decoded as UTF-8, or through the given decoding.
    [[nodiscard]] static Result<String> ToString(const CString& string);
    [[nodiscard]] static Result<String> ToStringWithDecoding(const CString& string, const StringDecodingRef& decoding);

    void Reset();
    Int GetLength() const { return GetImpl()->Length(); }
    Bool IsEmpty() const { return GetLength() == 0; }
    Bool IsPopulated() const { return GetLength() != 0; }
    // Pointer and length without copying; the pointer is always a valid zero-terminated C string.
    Block<const Char> GetInternalData() const;
    const Char* GetText() const { return GetInternalData().GetFirst(); }

    // Editing; each makes the block writable first.
    [[nodiscard]] Result<void> Init(Int count, Char fill);
    [[nodiscard]] Result<void> Shrink();
    [[nodiscard]] Result<void> Append(const CString& source);
    // Appends count bytes (-1: up to the zero byte).
    [[nodiscard]] Result<void> Append(const Char* bytes, Int count = -1);
    [[nodiscard]] Result<void> Append(Block<const Char> bytes) { return Append(bytes.GetFirst(), bytes.GetCount()); }
    [[nodiscard]] Result<void> Append(Char c);
    [[nodiscard]] Result<void> Insert(Int position, const CString& source, Int start = 0, Int end = -2);
    [[nodiscard]] Result<void> Insert(Int position, Char c);
    [[nodiscard]] Result<void> Erase(Int position, Int end);
    // Replaces the text by count bytes (-1: up to the zero byte).
    [[nodiscard]] Result<void> SetCString(const Char* bytes, Int count = -1);
    [[nodiscard]] Result<void> TrimLeft();
    [[nodiscard]] Result<void> TrimRight();
    [[nodiscard]] Result<Int> Replace(Char from, Char to);
    [[nodiscard]] Result<Int> Replace(const CString& from, const CString& to);
    [[nodiscard]] Result<Int> Replace(Char from, const CString& to);
    void SetChar(Int index, Char c);
    // Hands the buffer over (see CStringBuffer); the string is empty afterwards.
    [[nodiscard]] Result<CStringBuffer> Disconnect();

    // Reading.
    Char GetChar(Int index) const;
    Char operator[](Int index) const { return GetChar(index); }
    CString GetPart(Int position, Int end) const;
    CString ToUpper() const;
    CString ToLower() const;
    Int FindIndex(const CString& needle, Int start = 0) const;
    Int FindLastIndex(const CString& needle, Int start = -1) const;
    Int FindIndex(Char c, Int start = 0) const;
    Int FindLastIndex(Char c, Int start = -1) const;
    Int FindUpperIndex(const CString& needle, Int start = 0) const;
    Int FindLastUpperIndex(const CString& needle, Int start = -1) const;
    COMPARERESULT ComparePart(const CString& other, CompareMode mode, Int position = 0, Int end = -2) const;
    COMPARERESULT Compare(const CString& other, CompareMode mode = CompareMode::BYTEWISE) const
    {
        return ComparePart(other, mode);
    }
    Bool IsEqual(const CString& other) const { return Compare(other) == COMPARERESULT::EQUAL; }
    Bool operator==(const CString& other) const { return IsEqual(other); }
    UInt64 GetHashCode() const;
    UniqueHash GetUniqueHashCode() const;
    [[nodiscard]] Result<void> Split(const CString& separator, Bool trim, const CStringSplitReceiver& receiver) const;
    [[nodiscard]] Result<void> GetUtf32(Utf32CharArray& result) const;
    [[nodiscard]] Result<Int> GetCStringBlock(Char* buffer, Int size) const;
    [[nodiscard]] Result<void> GetCString(BaseArray<Char>& bytes) const;
    [[nodiscard]] Result<void> GetCStringAppendArray(ArrayInterface& bytes) const;

private:
    CStringImpl* _impl = nullptr;
};

// The string system's start and stop.

// The first step of the object system's start: writes the 47 String and the 39 CString operations into their
// tables and gives both constant-string caches their 4096 buckets; OutOfMemoryError when a bucket array cannot
// be had (the object system then does not start).
[[nodiscard]] Result<void> InitStringMethodTables();
// A step of the object system's shut-down: every cached constant still referenced elsewhere is reported as
// "CONSTSTRING not freed: " and its text (one CRITICAL line of at most 999 characters), every cached block is
// emptied (never freed under its holders), and both caches close: from then on they hand out the empty string.
void FreeConstStrings();
// The application's start: sets up the Unicode tables; an UnknownError "Could not initialize unicode table."
// when that fails.
[[nodiscard]] Result<void> InitUnicodeTables();
// The application's end: frees the tables InitUnicodeTables set up.
void FreeUnicodeTables();

// The set-up and release InitUnicodeTables and FreeUnicodeTables call (default: the Unicode tables' own).
using UnicodeTablesStep = Result<void> (*)();
using UnicodeTablesRelease = void (*)();
extern constinit std::atomic<UnicodeTablesStep> g_unicodeTablesLoader;
extern constinit std::atomic<UnicodeTablesRelease> g_unicodeTablesRelease;

// The shape of a constant-string cache (0 the String cache, 1 the CString cache), for diagnostics: entries,
// mask (-1 without buckets), the longest bucket chain and whether the cache is closed.
struct ConstStringCacheShape
{
    Int count;
    Int mask;
    Int longestChain;
    Bool closed;
};
ConstStringCacheShape PrivateGetConstStringCacheShape(Int cache);

} // namespace zelvo
