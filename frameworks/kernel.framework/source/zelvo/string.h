// zelvo::String: the kernel's reference-counted Unicode string, its record XStringImpl and the static
// interface net.zelvo.interface.string through which every binary reaches the string operations.
//
// A record stores its characters in one fixed width (1, 2 or 4 bytes, little-endian code points), the
// narrowest width being chosen as characters are added; up to 16 bytes live inside the record. Records are
// counted blocks: a handle holds one reference or is null (the empty string), and a shared record is cloned
// before it is changed (String::MakeWritable).
//
// Positions and ranges: a position p below 0 stands for p + length + 1 (so -1 is the end); a character index
// i below 0 stands for i + length (-1 is the last character). An end word with bit 0 set is a count of
// (word >> 1) characters; with bit 0 clear (word >> 1) is an exclusive end position, itself counted from the
// end when negative, so -2 means "to the end" and 2n + 1 means "n characters".
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/basearray.h"
#include "zelvo/delegate.h"
#include "zelvo/output.h"
#include "zelvo/registration.h"
#include "zelvo/result.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/uniquehash.h"

namespace zelvo
{

class String;
class StringEncodingRef;
class StringDecodingRef;
class ArrayInterface;
struct XStringImpl;

// The character class a string record may hold. Their numeric order is used in comparisons.
enum class XSTRINGMODE : Char
{
    BIT7 = -2,  // every character below 0x80, one byte each
    BIT8 = -1,  // every character below 0x100, one byte each
    BIT16 = 0,  // every character below 0x10000, two bytes each (a surrogate value is one character)
    BIT32 = 1,  // any 32-bit value, four bytes each
};

// The mode of ComparePart. Any other value behaves as CHARACTERS.
enum class CompareMode : UInt32
{
    BYTEWISE = 0,           // stored units compared directly
    CHARACTERS = 1,         // decomposed code points, case-sensitive
    CHARACTERS_NUMBERS = 2, // as CHARACTERS, runs of decimal digits compared by value
    NOCASE = 3,             // as CHARACTERS, letters compared by their title case
    NOCASE_NUMBERS = 4,     // as NOCASE, runs of decimal digits compared by value
};

// The result of every three-way comparison.
enum class COMPARERESULT : Int32
{
    LESS = -1,
    EQUAL = 0,
    GREATER = 1,
    INCOMPARABLE = 2,
};

// The arrays the conversions fill: the first 256 code points (512 UTF-16 units) live inside the array.
using Utf32CharArray = BaseArray<Utf32Char, 16, BASEARRAYFLAGS::NONE, FixedBufferAllocator<Utf32Char, 256>>;
using Utf16CharArray = BaseArray<Utf16Char, 16, BASEARRAYFLAGS::NONE, FixedBufferAllocator<Utf16Char, 512>>;

// What GetVariableInternalData hands out: the stored characters as they are.
struct StringInternalData
{
    const void* data;
    Int count;          // characters
    Int bytesPerChar;   // 1, 2 or 4
};

// The receiver of the parts Split finds; an error stops the split and is returned.
using StringSplitReceiver = Delegate<Result<void>(const String& part)>;

// The operations of net.zelvo.interface.string, in slot order. A null record argument stands for the shared
// empty string. Records returned by GetPart, ToUpper, ToLower, Alloc and AllocCopy carry no reference yet.
#define ZELVO_STRING_METHODS(METHOD)                                                                                   \
    METHOD(Free, 0, "", void(XStringImpl*))                                                                            \
    METHOD(GetLength, 0, "", Int(const XStringImpl*))                                                                  \
    METHOD(Init, 0, "", Result<void>(XStringImpl*, Int, Utf32Char))                                                    \
    METHOD(Shrink, 0, "", Result<void>(XStringImpl*))                                                                  \
    METHOD(Append, 0, "", Result<void>(XStringImpl*, const XStringImpl*))                                              \
    METHOD(AppendChars, 0, "", Result<void>(XStringImpl*, const Utf32Char*, Int))                                      \
    METHOD(FindIndex, 0, "", Int(const XStringImpl*, const XStringImpl*, Int))                                         \
    METHOD(FindLastIndex, 0, "", Int(const XStringImpl*, const XStringImpl*, Int))                                     \
    METHOD(FindCharIndex, 0, "", Int(const XStringImpl*, Utf32Char, Int))                                              \
    METHOD(FindLastCharIndex, 0, "", Int(const XStringImpl*, Utf32Char, Int))                                          \
    METHOD(FindUpperIndex, 0, "", Int(const XStringImpl*, const XStringImpl*, Int))                                    \
    METHOD(FindLastUpperIndex, 0, "", Int(const XStringImpl*, const XStringImpl*, Int))                                \
    METHOD(Erase, 0, "", Result<void>(XStringImpl*, Int, Int))                                                         \
    METHOD(Insert, 0, "", Result<void>(XStringImpl*, Int, const XStringImpl*, Int, Int))                               \
    METHOD(InsertChar, 0, "", Result<void>(XStringImpl*, Int, Utf32Char))                                             \
    METHOD(GetPart, 0, "", XStringImpl*(const XStringImpl*, Int, Int))                                                 \
    METHOD(ToUpper, 0, "", XStringImpl*(const XStringImpl*))                                                           \
    METHOD(ToLower, 0, "", XStringImpl*(const XStringImpl*))                                                           \
    METHOD(ComparePart, 0, "", COMPARERESULT(const XStringImpl*, const XStringImpl*, CompareMode, Int, Int))           \
    METHOD(GetHashCode, 0, "", UInt64(const XStringImpl*))                                                             \
    METHOD(GetUniqueHashCode, 0, "", UniqueHash(const XStringImpl*))                                                   \
    METHOD(SetChar, 0, "", void(XStringImpl*, Int, Utf32Char))                                                         \
    METHOD(GetChar, 0, "", Utf32Char(const XStringImpl*, Int))                                                         \
    METHOD(GetUtf32, 0, "", Result<void>(const XStringImpl*, Utf32CharArray&))                                         \
    METHOD(TrimLeft, 0, "", Result<void>(XStringImpl*))                                                                \
    METHOD(TrimRight, 0, "", Result<void>(XStringImpl*))                                                               \
    METHOD(Split, 0, "", Result<void>(const XStringImpl*, const XStringImpl*, Bool, const StringSplitReceiver&))      \
    METHOD(Replace, 0, "", Result<Int>(XStringImpl*, Utf32Char, Utf32Char))                                            \
    METHOD(ReplaceString, 0, "", Result<Int>(XStringImpl*, const XStringImpl*, const XStringImpl*))                    \
    METHOD(ReplaceCharByString, 0, "", Result<Int>(XStringImpl*, Utf32Char, const XStringImpl*))                       \
    METHOD(Alloc, 0, "", XStringImpl*(const SourceLocation&))                                                          \
    METHOD(AllocCopy, 0, "", XStringImpl*(const SourceLocation&, const XStringImpl*))                                  \
    METHOD(GetCStringBlock, 0, "", Result<Int>(const XStringImpl*, Char*, Int, const StringEncodingRef&))              \
    METHOD(GetCStringAppendArray, 0, "", Result<void>(const XStringImpl*, ArrayInterface&, const StringEncodingRef&)) \
    METHOD(GetCString, 0, "", Result<void>(const XStringImpl*, BaseArray<Char>&, const StringEncodingRef&))           \
    METHOD(SetCString, 0, "", Result<void>(XStringImpl*, const Char*, Int, const StringDecodingRef&))                  \
    METHOD(GetSystemEncoding, 0, "", Result<void>(const XStringImpl*, BaseArray<Utf16Char>&))                          \
    METHOD(SetSystemEncoding, 0, "", Result<void>(XStringImpl*, const Utf16Char*, Int))                                \
    METHOD(SetUtf32, 0, "", Result<void>(XStringImpl*, const Utf32Char*, Int))                                        \
    METHOD(GetUtf16, 0, "", Result<void>(const XStringImpl*, Utf16CharArray&))                                         \
    METHOD(SetUtf16, 0, "", Result<void>(XStringImpl*, const Utf16Char*, Int))                                         \
    METHOD(GetAndCacheConstString16, 0, "", const XStringImpl*(const Utf16Char*, Int))                                 \
    METHOD(GetAndCacheConstString8, 0, "", const XStringImpl*(const Char*, Int, Int))                                  \
    METHOD(PrivateEnumToString, 0, "", String(const EnumInfo&, UInt64))                                                \
    METHOD(GetVariableInternalData, 0, "", StringInternalData(const XStringImpl*))                                     \
    METHOD(GetCharacterWidth, 0, "", Int(const XStringImpl*))                                                          \
    METHOD(Prettify, 0, "", Result<String>(const XStringImpl*, Int, const XStringImpl*, Int, Bool))

// "net.zelvo.interface.string"
ZELVO_STATIC_INTERFACE(StringInterface, ZELVO_STRING_METHODS);

// Writes XStringImpl's 47 functions into the slots of table, in slot order.
void FillStringMethodTable(StringInterface::MTable& table);

// The registration of the implementation: a definition for the interface's declaration with this flag word,
// this implementation name and type name, a start hook that makes the shared empty record and a stop hook that
// releases it.
inline constexpr UInt32 XSTRING_IMPLEMENTATION_FLAGS = 0x50000000;
inline constexpr const Char* XSTRING_IMPLEMENTATION_NAME = "XStringImpl";
inline constexpr const Char* XSTRING_TYPE_NAME = "zelvo::String";
extern constinit ImplementationDefinition g_xstringImplementation;

// The string record. Fields in this order; see the top of the file for widths and storage.
struct XStringImpl
{
    static constexpr Int INLINE_BYTES = 16;
    // The capacity of a record whose data is a string constant's text, which it does not own.
    static constexpr Int CONSTANT_CAPACITY = 9223372036854775807;

    XSTRINGMODE _mode;
    UChar _shift;
    alignas(4) Char _buffer[INLINE_BYTES];
    Char* _data;
    Int _byteLength;
    Int _capacity;

    Int Length() const { return _byteLength >> _shift; }
    Int Width() const { return Int(1) << _shift; }
    Bool IsConstant() const { return _capacity == CONSTANT_CAPACITY; }
    Utf32Char CharAt(Int index) const
    {
        switch (_shift)
        {
            case 0: return Utf32Char(reinterpret_cast<const UChar*>(_data)[index]);
            case 1: return Utf32Char(reinterpret_cast<const Utf16Char*>(_data)[index]);
            default: return reinterpret_cast<const Utf32Char*>(_data)[index];
        }
    }
    // Writes a character that fits the current width (the caller widened the record before).
    void StoreCharAt(Int index, Utf32Char c)
    {
        switch (_shift)
        {
            case 0: reinterpret_cast<UChar*>(_data)[index] = UChar(c); break;
            case 1: reinterpret_cast<Utf16Char*>(_data)[index] = Utf16Char(c); break;
            default: reinterpret_cast<Utf32Char*>(_data)[index] = c; break;
        }
    }

    // The shift that belongs to a mode: 0 for BIT7 and BIT8, 1 for BIT16, 2 for BIT32.
    static constexpr UChar ShiftOf(XSTRINGMODE mode) { return mode <= XSTRINGMODE::BIT8 ? 0 : UChar(Int(mode) + 1); }

    // The shared empty string (mode BIT7, no storage); what a null handle and a null argument stand for.
    static const XStringImpl* GetEmpty();
    // A record argument as the operations read it: null is the shared empty string.
    static const XStringImpl* OrEmpty(const XStringImpl* record) { return record ? record : GetEmpty(); }

    // Changes the mode and, when the width changes, converts the stored characters in place; hint is a
    // capacity in characters (0: the current count). Out of memory gives the out-of-memory error.
    [[nodiscard]] Result<void> Reencode(XSTRINGMODE mode, Int hint);
    // Width selection for one new character (Init, SetChar, Insert of a character, Replace).
    [[nodiscard]] Result<void> SelectWidthFor(Utf32Char c);
    // Width selection for a run of code points (Append of characters, SetUtf32).
    [[nodiscard]] Result<void> SelectWidthForRun(const Utf32Char* chars, Int count);
    // Opens room for bytes at byte position (the space-insertion rule); false when out of memory or when the
    // position lies beyond the byte length.
    [[nodiscard]] Bool InsertSpace(Int bytePosition, Int bytes);
    // Appends count ASCII characters (every byte below 0x80, none of them in this record's storage) at the
    // record's width: there is no width to choose, so they are written straight into the storage, which grows
    // by the space-insertion rule only when it has no room; false when out of memory.
    [[nodiscard]] Bool AppendAscii(const Char* text, Int count);
    // Inserts count characters of source from start at position (count above 0, range checked by the caller).
    [[nodiscard]] Result<void> InsertPart(Int position, const XStringImpl& source, Int start, Int count);
    // Releases owned storage and returns to the empty state (the mode is kept).
    void ResetStorage();

    // The 47 operations of the interface, in slot order; each is the function bound into its slot.
    static void Free(XStringImpl* self);
    static Int GetLength(const XStringImpl* self);
    static Result<void> Init(XStringImpl* self, Int count, Utf32Char fill);
    static Result<void> Shrink(XStringImpl* self);
    static Result<void> Append(XStringImpl* self, const XStringImpl* source);
    static Result<void> AppendChars(XStringImpl* self, const Utf32Char* chars, Int count);
    static Int FindIndex(const XStringImpl* self, const XStringImpl* needle, Int start);
    static Int FindLastIndex(const XStringImpl* self, const XStringImpl* needle, Int start);
    static Int FindCharIndex(const XStringImpl* self, Utf32Char c, Int start);
    static Int FindLastCharIndex(const XStringImpl* self, Utf32Char c, Int start);
    static Int FindUpperIndex(const XStringImpl* self, const XStringImpl* needle, Int start);
    static Int FindLastUpperIndex(const XStringImpl* self, const XStringImpl* needle, Int start);
    static Result<void> Erase(XStringImpl* self, Int start, Int end);
    static Result<void> Insert(XStringImpl* self, Int position, const XStringImpl* source, Int start, Int end);
    static Result<void> InsertChar(XStringImpl* self, Int position, Utf32Char c);
    static XStringImpl* GetPart(const XStringImpl* self, Int start, Int end);
    static XStringImpl* ToUpper(const XStringImpl* self);
    static XStringImpl* ToLower(const XStringImpl* self);
    static COMPARERESULT ComparePart(const XStringImpl* self, const XStringImpl* other, CompareMode mode, Int start,
                                     Int end);
    static UInt64 GetHashCode(const XStringImpl* self);
    static UniqueHash GetUniqueHashCode(const XStringImpl* self);
    static void SetChar(XStringImpl* self, Int index, Utf32Char c);
    static Utf32Char GetChar(const XStringImpl* self, Int index);
    static Result<void> GetUtf32(const XStringImpl* self, Utf32CharArray& result);
    static Result<void> TrimLeft(XStringImpl* self);
    static Result<void> TrimRight(XStringImpl* self);
    static Result<void> Split(const XStringImpl* self, const XStringImpl* separator, Bool trim,
                              const StringSplitReceiver& receiver);
    static Result<Int> Replace(XStringImpl* self, Utf32Char from, Utf32Char to);
    static Result<Int> ReplaceString(XStringImpl* self, const XStringImpl* from, const XStringImpl* to);
    static Result<Int> ReplaceCharByString(XStringImpl* self, Utf32Char from, const XStringImpl* to);
    static XStringImpl* Alloc(const SourceLocation& location);
    static XStringImpl* AllocCopy(const SourceLocation& location, const XStringImpl* source);
    static Result<Int> GetCStringBlock(const XStringImpl* self, Char* buffer, Int size,
                                       const StringEncodingRef& encoding);
    static Result<void> GetCStringAppendArray(const XStringImpl* self, ArrayInterface& bytes,
                                              const StringEncodingRef& encoding);
    static Result<void> GetCString(const XStringImpl* self, BaseArray<Char>& bytes, const StringEncodingRef& encoding);
    static Result<void> SetCString(XStringImpl* self, const Char* bytes, Int count, const StringDecodingRef& decoding);
    static Result<void> GetSystemEncoding(const XStringImpl* self, BaseArray<Utf16Char>& units);
    static Result<void> SetSystemEncoding(XStringImpl* self, const Utf16Char* units, Int count);
    static Result<void> SetUtf32(XStringImpl* self, const Utf32Char* chars, Int count);
    static Result<void> GetUtf16(const XStringImpl* self, Utf16CharArray& units);
    static Result<void> SetUtf16(XStringImpl* self, const Utf16Char* units, Int count);
    static const XStringImpl* GetAndCacheConstString16(const Utf16Char* text, Int count);
    static const XStringImpl* GetAndCacheConstString8(const Char* text, Int count, Int kind);
    static String PrivateEnumToString(const EnumInfo& info, UInt64 value);
    static StringInternalData GetVariableInternalData(const XStringImpl* self);
    static Int GetCharacterWidth(const XStringImpl* self);
    static Result<String> Prettify(const XStringImpl* self, Int indentCount, const XStringImpl* indent,
                                   Int threshold, Bool angleBrackets);
};

// Replaces the content of units by the UTF-16 form of the code points; "Illegal 32-Bit encoding" for a
// surrogate value or one above U+10FFFF.
[[nodiscard]] Result<void> PrivateUtf32ToUtf16(const Utf32Char* chars, Int count, Utf16CharArray& units);

// Registers the data type conversions between zelvo::String and the number types (Float32, Float64, Int32, Int64,
// UInt32, UInt64, both ways) and from zelvo::String to zelvo::DataType; a type that is not there yet (the String
// data type needs the reference types, the float types come with the built-in types) is left out. The first
// registration that fails ends it with its error. Run by the string unit's initialization.
[[nodiscard]] Result<void> RegisterStringDataTypeConversions();

// The handle: one counted reference to a record, or null for the empty string.
class String
{
public:
    String() noexcept = default;
    String(const String& other) noexcept;
    String(String&& other) noexcept : _impl(other._impl) { other._impl = nullptr; }
    String& operator=(const String& other) noexcept;
    String& operator=(String&& other) noexcept;
    ~String();

    // Takes a record that carries no reference yet (as GetPart, ToUpper and Alloc return them) and gives it
    // its first one. A null record gives the null string.
    static String Adopt(XStringImpl* record);

    // The record, the shared empty string for a null handle.
    const XStringImpl* GetImpl() const { return XStringImpl::OrEmpty(_impl); }
    // The record as held: null for a null handle.
    const XStringImpl* GetHeldImpl() const { return _impl; }

    // A flag of MakeWritable: the caller replaces the whole content, so a shared record is not copied but
    // replaced by a new empty one.
    static constexpr Int WRITABLE_DISCARD_CONTENT = 1;

    // Makes the record the handle's own: clones a shared record (count word above 23), makes a new empty one
    // for a null handle. Null when memory is short (the handle is unchanged then).
    static XStringImpl* MakeWritable(String& handle, Int flags = 0);
    XStringImpl* MakeWritable() { return MakeWritable(*this); }
    // Appends source: an empty source changes nothing, an empty target takes a reference to it.
    [[nodiscard]] static Result<void> AppendString(String& target, const String& source);
    // Whether sought occurs at or after start; the index of the first occurrence in index.
    static Bool Find(const String& string, const String& sought, Int* index, Int start = 0);

    void Reset();
    Bool IsEmpty() const { return GetLength() == 0; }
    Bool IsPopulated() const { return GetLength() != 0; }
    Int GetLength() const;
    Int GetCharacterWidth() const;
    XSTRINGMODE GetMode() const { return GetImpl()->_mode; }
    StringInternalData GetInternalData() const;

    // Editing; each makes the record writable first (the out-of-memory error when it cannot).
    [[nodiscard]] Result<void> Init(Int count, Utf32Char fill);
    [[nodiscard]] Result<void> Shrink();
    [[nodiscard]] Result<void> Append(const String& source);
    [[nodiscard]] Result<void> Append(const Utf32Char* chars, Int count = -1);
    [[nodiscard]] Result<void> Append(Utf32Char c);
    // Appends UTF-8 text (count -1: up to the zero byte).
    [[nodiscard]] Result<void> AppendUtf8(const Char* text, Int count = -1);
    [[nodiscard]] Result<void> Insert(Int position, const String& source, Int start = 0, Int end = -2);
    [[nodiscard]] Result<void> Insert(Int position, Utf32Char c);
    [[nodiscard]] Result<void> Erase(Int start, Int end);
    [[nodiscard]] Result<void> TrimLeft();
    [[nodiscard]] Result<void> TrimRight();
    [[nodiscard]] Result<Int> Replace(Utf32Char from, Utf32Char to);
    [[nodiscard]] Result<Int> Replace(const String& from, const String& to);
    [[nodiscard]] Result<Int> Replace(Utf32Char from, const String& to);
    void SetChar(Int index, Utf32Char c);

    // Reading.
    Utf32Char GetChar(Int index) const;
    Utf32Char operator[](Int index) const { return GetChar(index); }
    String GetPart(Int start, Int end) const;
    String ToUpper() const;
    String ToLower() const;
    Int FindIndex(const String& needle, Int start = 0) const;
    Int FindLastIndex(const String& needle, Int start = -1) const;
    Int FindIndex(Utf32Char c, Int start = 0) const;
    Int FindLastIndex(Utf32Char c, Int start = -1) const;
    Int FindUpperIndex(const String& needle, Int start = 0) const;
    Int FindLastUpperIndex(const String& needle, Int start = -1) const;
    COMPARERESULT ComparePart(const String& other, CompareMode mode, Int start = 0, Int end = -2) const;
    COMPARERESULT Compare(const String& other, CompareMode mode = CompareMode::BYTEWISE) const
    {
        return ComparePart(other, mode);
    }
    // Equal characters, whatever the widths they are stored in.
    Bool IsEqual(const String& other) const { return Compare(other) == COMPARERESULT::EQUAL; }
    UInt64 GetHashCode() const;
    UniqueHash GetUniqueHashCode() const;
    [[nodiscard]] Result<void> Split(const String& separator, Bool trim, const StringSplitReceiver& receiver) const;
    [[nodiscard]] Result<String> Prettify(Int indentCount, const String& indent, Int threshold,
                                          Bool angleBrackets) const;

    // Encodings. The forms without a coding use the kernel's UTF-8 encoding and decoding. The setters replace the
    // whole text; when memory runs out, a string that held text keeps it.
    [[nodiscard]] Result<void> GetUtf32(Utf32CharArray& result) const;
    [[nodiscard]] Result<void> GetUtf16(Utf16CharArray& result) const;
    [[nodiscard]] Result<void> SetUtf32(const Utf32Char* chars, Int count = -1);
    [[nodiscard]] Result<void> SetUtf16(const Utf16Char* units, Int count = -1);
    [[nodiscard]] Result<void> SetCString(const Char* bytes, Int count, const StringDecodingRef& decoding);
    [[nodiscard]] Result<void> SetCString(const Char* bytes, Int count = -1);
    [[nodiscard]] Result<void> GetCString(BaseArray<Char>& bytes, const StringEncodingRef& encoding) const;
    [[nodiscard]] Result<void> GetCString(BaseArray<Char>& bytes) const;
    [[nodiscard]] Result<Int> GetCStringBlock(Char* buffer, Int size, const StringEncodingRef& encoding) const;
    [[nodiscard]] Result<Int> GetCStringBlock(Char* buffer, Int size) const;
    [[nodiscard]] Result<void> GetSystemEncoding(BaseArray<Utf16Char>& units) const;
    [[nodiscard]] Result<void> SetSystemEncoding(const Utf16Char* units, Int count);

    // The number helpers (decimal, upper-case hexadecimal without prefix); the string conversion service
    // takes these over. The null string when memory is short (as for FloatToString).
    static String UIntToString(UInt64 value);
    static String IntToString(Int64 value);
    static String HexToString(UInt64 value);
    static String HexToString(UInt32 value);
    // Float text (characters before the point, fraction digits, exponent form, fill), as the string conversion
    // service writes it; defined with that service.
    static String FloatToString(Float64 value, Int charsBefore = -1, Int charsAfter = -3, Bool exponent = false,
                                Utf32Char fill = U'0');
    static String FloatToString(Float32 value, Int charsBefore = -1, Int charsAfter = -3, Bool exponent = false,
                                Utf32Char fill = U'0');

    // Numbers read from the string's characters by the string conversion service's validating readers
    // (leading blanks and tabs skipped, "0x" hexadecimal accepted by the integer readers, "," read as the
    // decimal point); characters after the number are an error unless allowTrailing. value is written also on
    // failure, with 0.
    [[nodiscard]] static Result<void> ToInt32(const String& string, Int32& value, Bool allowTrailing = false);
    [[nodiscard]] static Result<void> ToInt64(const String& string, Int64& value, Bool allowTrailing = false);
    [[nodiscard]] static Result<void> ToUInt32(const String& string, UInt32& value, Bool allowTrailing = false);
    [[nodiscard]] static Result<void> ToUInt64(const String& string, UInt64& value, Bool allowTrailing = false);
    [[nodiscard]] static Result<void> ToFloat32(const String& string, Float32& value, Bool allowTrailing = false);
    [[nodiscard]] static Result<void> ToFloat64(const String& string, Float64& value, Bool allowTrailing = false);

    // The 8-bit text of the string in the encoding (without one: UTF-8).
    [[nodiscard]] static Result<CString> ToCString(const String& string, const StringEncodingRef& encoding);
    [[nodiscard]] static Result<CString> ToCString(const String& string);

    Bool operator==(const String& other) const { return IsEqual(other); }

private:
    XStringImpl* _impl = nullptr;
};

// The string of zero-terminated UTF-8 text (null: the empty string); the null string when memory is short.
String StringFromCString(const Char* utf8);

// Writes the string's UTF-8 text as one diagnostic line (as OutputText).
void OutputString(OUTPUT flags, const String& text, Int line, const Char* file);

// Silences the "Stop: Invalid character index." line of GetChar.
extern Bool g_disableStringAccessCheck;

// A string element of a container writes its own UTF-8 text (a null string: nothing); no format statement
// applies to it. False when memory runs out.
[[nodiscard]] Bool AppendElementText(CharArray& text, const String& value, const FormatStatement* format);

// The string of a container's text form: the UTF-8 bytes that its ToString(CharArray&, format) appends. The
// null string when memory runs out.
template <typename CONTAINER> String PrivateTextFormToString(const CONTAINER& container, const FormatStatement* format)
{
    CharArray text;
    String result;
    if (!container.ToString(text, format) || !result.SetCString(text.GetFirst(), text.GetCount()))
        return String();
    return result;
}

template <typename T, Int MINCHUNK, BASEARRAYFLAGS FLAGS, typename ALLOCATOR>
String BaseArray<T, MINCHUNK, FLAGS, ALLOCATOR>::ToString(const FormatStatement* format) const
{
    return PrivateTextFormToString(*this, format);
}

} // namespace zelvo

#include "zelvo/cstring.h"
