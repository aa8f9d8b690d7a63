// The zelvo::String handle: counted references, copy on write, and the members that call the string operations
// through the slots of net.zelvo.interface.string; the number texts, UTF-8 helpers, diagnostic output and the
// string forms of ids and errors.
#include <cstring>
#include <utility>

#include "zelvo/errorbase.h"
#include "zelvo/id.h"
#include "zelvo/internedid.h"
#include "zelvo/output.h"
#include "zelvo/refcount.h"
#include "zelvo/streamconversion.h"
#include "zelvo/string.h"
#include "zelvo/stringconversion.h"

namespace zelvo
{

namespace
{

// Accepts null, so callers can pass the record of an empty handle without a test. A record is
// freed only when ReleaseReference reports that the reference just dropped was the last one.
void ReleaseRecord(XStringImpl* record)
{
    if (record && ReleaseReference(record))
        StringInterface::Free(record);
}

// The error of an editing member whose record could not be made writable: memory ran out. The preallocated
// record, since nothing more can be had.
Error NotWritable()
{
    // The acquire load pairs with a releasing store of the hook, so that whatever was written
    // before the hook was published is visible to the call.
    if (ErrorObject* preallocated = g_errorHooks.preallocated.load(std::memory_order_acquire)(CORE_ERROR::OUT_OF_MEMORY))
        return Error::Adopt(preallocated);
    // Reached when the hook hands out no object; the fallback error takes its place, so the caller
    // still gets an error of the out-of-memory kind.
    return Error::Adopt(GetFallbackError(CORE_ERROR::OUT_OF_MEMORY));
}

// Replaces the whole text of handle through fill, which sets a record's text. A handle that holds text has a
// record of its own filled apart, which replaces the old one unless memory ran out: then the text stays as it
// was (a refused input still leaves the state the setter gives it).
template <typename FILL> Result<void> ReplaceText(String& handle, FILL&& fill)
{
    String fresh;
    // An empty handle has no text to lose, so it is filled in place. Otherwise fresh is filled and
    // the handle keeps its old record during the fill, which also keeps input that points into the
    // old text readable until the fill is done.
    String& target = handle.IsEmpty() ? handle : fresh;
    XStringImpl* record = String::MakeWritable(target, String::WRITABLE_DISCARD_CONTENT);
    if (!record)
        return NotWritable();
    Result<void> filled = fill(record);
    // The new record is moved in after success and after errors other than out of memory. A handle
    // that was filled in place already holds its record, so there is nothing to move.
    if (&target == &fresh && (filled || GetErrorKind(filled.GetError()) != CORE_ERROR::OUT_OF_MEMORY))
        handle = std::move(fresh);
    return filled;
}

// The UTF-8 text of a string: its byte count (bytes then ends with a zero after the text), -1 when the text
// could not be made. Every counted byte is text, a final zero byte (the character U+0000) too: GetCString does
// not count the terminator it writes, and the zero written here behind the count keeps it so.
Int Utf8Text(const String& string, BaseArray<Char>& bytes)
{
    // Both failures, in encoding the text and in adding the one byte for the zero, end in -1.
    // Callers test for a negative value, so that an empty text is not taken for a failure.
    if (!string.GetCString(bytes))
        return -1;
    Char* end = bytes.AppendSpace(1);
    if (!end)
        return -1;
    *end = 0;
    return bytes.GetCount();
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// References
// ---------------------------------------------------------------------------------------------------------

String::String(const String& other) noexcept : _impl(other._impl)
{
    if (_impl)
        AddReference(_impl);
}

// The new reference is taken before the old one is dropped. On self-assignment a record with one
// reference goes from 1 to 2 and back to 1; with the order reversed it would reach 0 and be freed
// while the handle still names it.
String& String::operator=(const String& other) noexcept
{
    XStringImpl* previous = _impl;
    _impl = other._impl;
    if (_impl)
        AddReference(_impl);
    ReleaseRecord(previous);
    return *this;
}

String& String::operator=(String&& other) noexcept
{
    // Without this test a move onto itself would set the handle's own pointer to null and then
    // release the record, losing the text.
    if (this != &other)
    {
        XStringImpl* previous = _impl;
        _impl = other._impl;
        other._impl = nullptr;
        // Released last, when both handles already have their final state: this one names the new
        // record and other is empty.
        ReleaseRecord(previous);
    }
    return *this;
}

String::~String()
{
    ReleaseRecord(_impl);
}

void String::Reset()
{
    // The handle is emptied before the record is released, so it never names a freed record. A
    // second Reset finds null and does nothing.
    XStringImpl* previous = _impl;
    _impl = nullptr;
    ReleaseRecord(previous);
}

// Gives a record returned by a string operation its first owner. The count is set to one, not
// raised, so a record that another handle already refers to must not be passed here; for the
// shared empty record a reference is added instead, since setting its count would wipe out the
// references of others. Null gives an empty string.
String String::Adopt(XStringImpl* record)
{
    String result;
    if (!record)
        return result;
    // The empty records already carry references of their own (the registration's, or a fixed one).
    if (record == XStringImpl::GetEmpty())
        AddReference(record);
    else
        SetReferenceCountWord(record, REFERENCE_ONE);
    result._impl = record;
    return result;
}

// Gives the handle a record that no other handle shares, and must come before every edit of a
// record. If a and b share a record with count 2, an edit through a makes a copy with count 1 for
// a, and the old record drops to 1 and stays with b. Null means that no record could be allocated;
// the handle is then unchanged.
XStringImpl* String::MakeWritable(String& handle, Int flags)
{
    XStringImpl* record = handle._impl;
    // An unshared record comes back with its text even under WRITABLE_DISCARD_CONTENT. The flag
    // only saves copying a shared text that is about to be replaced; it does not empty the record.
    if (record && !IsShared(record))
        return record;
    XStringImpl* made;
    if (!record || (flags & WRITABLE_DISCARD_CONTENT))
        made = StringInterface::Alloc(ZELVO_SOURCE_LOCATION);
    else
        made = StringInterface::AllocCopy(ZELVO_SOURCE_LOCATION, record);
    if (!made)
        return nullptr;
    SetReferenceCountWord(made, REFERENCE_ONE);
    handle._impl = made;
    // The old reference is dropped only now, because AllocCopy has to read the old record and a
    // failed allocation must leave the handle holding it.
    ReleaseRecord(record);
    return made;
}

Result<void> String::AppendString(String& target, const String& source)
{
    if (source.IsEmpty())
        return OK;
    if (target.IsEmpty())
    {
        // An empty target just shares the source's record, so no characters are copied. The first
        // edit through either handle separates them in MakeWritable.
        target = source;
        return OK;
    }
    XStringImpl* record = MakeWritable(target);
    if (!record)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    // Read after MakeWritable: a source that is the target itself now names the writable record.
    return StringInterface::Append(record, source.GetImpl());
}

// The index is optional and is written whether or not there is a match, so after a miss it holds
// the negative search result. A match at the very start gives index 0 and counts as found.
Bool String::Find(const String& string, const String& sought, Int* index, Int start)
{
    Int found = StringInterface::FindIndex(string.GetImpl(), sought.GetImpl(), start);
    if (index)
        *index = found;
    return found >= 0;
}

// ---------------------------------------------------------------------------------------------------------
// Members
// ---------------------------------------------------------------------------------------------------------

Int String::GetLength() const
{
    return StringInterface::GetLength(GetImpl());
}

Int String::GetCharacterWidth() const
{
    return StringInterface::GetCharacterWidth(GetImpl());
}

StringInternalData String::GetInternalData() const
{
    return StringInterface::GetVariableInternalData(GetImpl());
}

Result<void> String::Init(Int count, Utf32Char fill)
{
    XStringImpl* record = MakeWritable(*this);
    if (!record)
        return NotWritable();
    return StringInterface::Init(record, count, fill);
}

Result<void> String::Shrink()
{
    // Tests for a record, not for text: an empty string that has a record still goes on to the
    // shrink step. A shared record is copied first, so the other handles keep theirs as it is.
    if (!_impl)
        return OK;
    XStringImpl* record = MakeWritable(*this);
    if (!record)
        return NotWritable();
    return StringInterface::Shrink(record);
}

Result<void> String::Append(const String& source)
{
    return AppendString(*this, source);
}

Result<void> String::Append(const Utf32Char* chars, Int count)
{
    // Returning before MakeWritable means that appending nothing neither allocates nor separates a
    // shared record, and chars is not looked at. Other counts are left to AppendChars to judge.
    if (count == 0)
        return OK;
    XStringImpl* record = MakeWritable(*this);
    if (!record)
        return NotWritable();
    return StringInterface::AppendChars(record, chars, count);
}

Result<void> String::Append(Utf32Char c)
{
    // The parameter serves as an array of one character, so a single character takes the same path
    // as a block.
    return Append(&c, 1);
}

Result<void> String::AppendUtf8(const Char* text, Int count)
{
    // Decoding goes into a separate string, so bytes that are refused leave this string untouched.
    // If this string is empty, AppendString simply lets it share the decoded record.
    String decoded;
    Result<void> made = decoded.SetCString(text, count);
    if (!made)
        return made;
    return AppendString(*this, decoded);
}

Result<void> String::Insert(Int position, const String& source, Int start, Int end)
{
    XStringImpl* record = MakeWritable(*this);
    if (!record)
        return NotWritable();
    // The source's record is read after MakeWritable, so a string inserted into itself passes its
    // writable record for both. The position and range are handed on unchecked; by the time they
    // are judged, a shared record has already been replaced by a copy.
    return StringInterface::Insert(record, position, source.GetImpl(), start, end);
}

Result<void> String::Insert(Int position, Utf32Char c)
{
    XStringImpl* record = MakeWritable(*this);
    if (!record)
        return NotWritable();
    return StringInterface::InsertChar(record, position, c);
}

Result<void> String::Erase(Int start, Int end)
{
    XStringImpl* record = MakeWritable(*this);
    if (!record)
        return NotWritable();
    return StringInterface::Erase(record, start, end);
}

Result<void> String::TrimLeft()
{
    // An empty string has nothing to trim, and leaving here avoids allocating a record or copying
    // a shared one.
    if (IsEmpty())
        return OK;
    XStringImpl* record = MakeWritable(*this);
    if (!record)
        return NotWritable();
    return StringInterface::TrimLeft(record);
}

Result<void> String::TrimRight()
{
    if (IsEmpty())
        return OK;
    XStringImpl* record = MakeWritable(*this);
    if (!record)
        return NotWritable();
    return StringInterface::TrimRight(record);
}

Result<Int> String::Replace(Utf32Char from, Utf32Char to)
{
    // The record is made writable before it is known whether the character occurs, so even a
    // search without a match separates a shared record and costs a copy.
    XStringImpl* record = MakeWritable(*this);
    if (!record)
        return NotWritable();
    return StringInterface::Replace(record, from, to);
}

Result<Int> String::Replace(const String& from, const String& to)
{
    XStringImpl* record = MakeWritable(*this);
    if (!record)
        return NotWritable();
    // As with Insert, the records of from and to are read after MakeWritable, so either may be
    // this very string.
    return StringInterface::ReplaceString(record, from.GetImpl(), to.GetImpl());
}

Result<Int> String::Replace(Utf32Char from, const String& to)
{
    XStringImpl* record = MakeWritable(*this);
    if (!record)
        return NotWritable();
    return StringInterface::ReplaceCharByString(record, from, to.GetImpl());
}

// There is no result to carry an error: when no writable record can be had, the text stays as it
// was and the caller is not told.
void String::SetChar(Int index, Utf32Char c)
{
    XStringImpl* record = MakeWritable(*this);
    if (record)
        StringInterface::SetChar(record, index, c);
}

Utf32Char String::GetChar(Int index) const
{
    return StringInterface::GetChar(GetImpl(), index);
}

String String::GetPart(Int start, Int end) const
{
    // The operation returns a bare record, which Adopt turns into a handle owning one reference.
    // Since null becomes an empty string, a caller cannot tell a part that could not be made from
    // an empty one.
    return Adopt(StringInterface::GetPart(GetImpl(), start, end));
}

String String::ToUpper() const
{
    return Adopt(StringInterface::ToUpper(GetImpl()));
}

String String::ToLower() const
{
    return Adopt(StringInterface::ToLower(GetImpl()));
}

Int String::FindIndex(const String& needle, Int start) const
{
    return StringInterface::FindIndex(GetImpl(), needle.GetImpl(), start);
}

Int String::FindLastIndex(const String& needle, Int start) const
{
    return StringInterface::FindLastIndex(GetImpl(), needle.GetImpl(), start);
}

Int String::FindIndex(Utf32Char c, Int start) const
{
    return StringInterface::FindCharIndex(GetImpl(), c, start);
}

Int String::FindLastIndex(Utf32Char c, Int start) const
{
    return StringInterface::FindLastCharIndex(GetImpl(), c, start);
}

Int String::FindUpperIndex(const String& needle, Int start) const
{
    return StringInterface::FindUpperIndex(GetImpl(), needle.GetImpl(), start);
}

Int String::FindLastUpperIndex(const String& needle, Int start) const
{
    return StringInterface::FindLastUpperIndex(GetImpl(), needle.GetImpl(), start);
}

COMPARERESULT String::ComparePart(const String& other, CompareMode mode, Int start, Int end) const
{
    return StringInterface::ComparePart(GetImpl(), other.GetImpl(), mode, start, end);
}

UInt64 String::GetHashCode() const
{
    return StringInterface::GetHashCode(GetImpl());
}

UniqueHash String::GetUniqueHashCode() const
{
    return StringInterface::GetUniqueHashCode(GetImpl());
}

Result<void> String::Split(const String& separator, Bool trim, const StringSplitReceiver& receiver) const
{
    return StringInterface::Split(GetImpl(), separator.GetImpl(), trim, receiver);
}

Result<String> String::Prettify(Int indentCount, const String& indent, Int threshold, Bool angleBrackets) const
{
    return StringInterface::Prettify(GetImpl(), indentCount, indent.GetImpl(), threshold, angleBrackets);
}

// ---------------------------------------------------------------------------------------------------------
// Encodings
// ---------------------------------------------------------------------------------------------------------

Result<void> String::GetUtf32(Utf32CharArray& result) const
{
    return StringInterface::GetUtf32(GetImpl(), result);
}

Result<void> String::GetUtf16(Utf16CharArray& result) const
{
    return StringInterface::GetUtf16(GetImpl(), result);
}

Result<void> String::SetUtf32(const Utf32Char* chars, Int count)
{
    // The lambda can capture by reference because ReplaceText runs it before returning and does
    // not keep it.
    return ReplaceText(*this, [&](XStringImpl* record) { return StringInterface::SetUtf32(record, chars, count); });
}

Result<void> String::SetUtf16(const Utf16Char* units, Int count)
{
    return ReplaceText(*this, [&](XStringImpl* record) { return StringInterface::SetUtf16(record, units, count); });
}

Result<void> String::SetCString(const Char* bytes, Int count, const StringDecodingRef& decoding)
{
    // Null bytes come here whatever the count is. Bytes with a negative count, as
    // StringFromCString passes, go on to ReplaceText.
    if (!bytes || count == 0)
    {
        // No bytes empty the string in the mode it has: the fresh record that ReplaceText fills would be 7-bit.
        const XStringImpl* held = GetImpl();
        // Without a record the string is already empty and has no mode to keep, so nothing is
        // allocated.
        if (!held)
            return OK;
        // The mode has to be read before MakeWritable, which can drop this handle's reference to
        // the held record; held must not be used after that call.
        const XSTRINGMODE mode = held->_mode;
        XStringImpl* record = MakeWritable(*this, WRITABLE_DISCARD_CONTENT);
        if (!record)
            return NotWritable();
        // An empty record changes its width without storage.
        Result<void> kept = record->Reencode(mode, 0);
        // The setter runs even with no bytes, because an unshared record comes back from
        // MakeWritable with its old text still in it. If the mode could not be set, that error is
        // returned and the setter is skipped.
        return kept ? StringInterface::SetCString(record, bytes, count, decoding) : kept;
    }
    return ReplaceText(*this, [&](XStringImpl* record) { return StringInterface::SetCString(record, bytes, count, decoding); });
}

Result<void> String::SetCString(const Char* bytes, Int count)
{
    return SetCString(bytes, count, GetUtf8StringDecoding());
}

Result<void> String::GetCString(BaseArray<Char>& bytes, const StringEncodingRef& encoding) const
{
    return StringInterface::GetCString(GetImpl(), bytes, encoding);
}

Result<void> String::GetCString(BaseArray<Char>& bytes) const
{
    return GetCString(bytes, GetUtf8StringEncoding());
}

Result<Int> String::GetCStringBlock(Char* buffer, Int size, const StringEncodingRef& encoding) const
{
    return StringInterface::GetCStringBlock(GetImpl(), buffer, size, encoding);
}

Result<Int> String::GetCStringBlock(Char* buffer, Int size) const
{
    return GetCStringBlock(buffer, size, GetUtf8StringEncoding());
}

Result<void> String::GetSystemEncoding(BaseArray<Utf16Char>& units) const
{
    return StringInterface::GetSystemEncoding(GetImpl(), units);
}

Result<void> String::SetSystemEncoding(const Utf16Char* units, Int count)
{
    return ReplaceText(*this, [&](XStringImpl* record) { return StringInterface::SetSystemEncoding(record, units, count); });
}

// ---------------------------------------------------------------------------------------------------------
// Number texts
// ---------------------------------------------------------------------------------------------------------

// Short of memory, the number helpers answer no string at all, not an empty one.
String String::UIntToString(UInt64 value)
{
    String result;
    // Whatever a failed append left in result is dropped, so a caller never receives part of a
    // number.
    if (!StringConversion::AppendUInt(result, value, 8, nullptr))
        return String();
    return result;
}

String String::IntToString(Int64 value)
{
    String result;
    if (!StringConversion::AppendInt(result, value, 8, nullptr))
        return String();
    return result;
}

String String::HexToString(UInt64 value)
{
    return StringConversion::HexToString64(value, false, false, nullptr);
}

String String::HexToString(UInt32 value)
{
    return StringConversion::HexToString32(value, false, false, nullptr);
}

// ---------------------------------------------------------------------------------------------------------
// Free functions
// ---------------------------------------------------------------------------------------------------------

String StringFromCString(const Char* utf8)
{
    String result;
    // Null and a text whose first byte is zero both give a handle without a record, and no
    // decoding is started.
    if (!utf8 || !*utf8)
        return result;
    // The count of -1 stands for a length that is not known here. A refused text can still leave
    // something in result, as ReplaceText keeps the state after such errors, so a new empty string
    // is returned instead.
    if (!result.SetCString(utf8, -1))
        return String();
    return result;
}

void OutputString(OUTPUT flags, const String& text, Int line, const Char* file)
{
    BaseArray<Char> bytes;
    Int length = Utf8Text(text, bytes);
    if (length < 0)
    {
        // The replacement message is a plain literal that needs no conversion, so it can be
        // printed even when memory ran out. It carries the caller's line and file, like the normal
        // output.
        OutputText(OUTPUT::CRITICAL | OUTPUT::HEADER, "Console output failed", line, file);
        return;
    }
    // For an empty text a literal is passed, so the output call gets a readable pointer without
    // relying on the array's storage.
    OutputTextWithLength(flags, length > 0 ? bytes.GetFirst() : "", length, line, file);
}

// An empty value succeeds without adding anything. Otherwise the result is false if either the
// UTF-8 conversion or the append fails. The length is passed along because the converted bytes do
// not count a terminator. The format statement has no influence.
Bool AppendElementText(CharArray& text, const String& value, const FormatStatement*)
{
    if (value.IsEmpty())
        return true;
    BaseArray<Char> bytes;
    return value.GetCString(bytes) && AppendText(text, bytes.GetFirst(), bytes.GetCount());
}

// ---------------------------------------------------------------------------------------------------------
// Ids
// ---------------------------------------------------------------------------------------------------------

Bool Id::InitFromString(Id& id, const String& string)
{
    // Cleared first, so that a string that cannot be converted leaves an empty id and not the
    // previous one.
    id = Id{};
    BaseArray<Char> bytes;
    Int length = Utf8Text(string, bytes);
    if (length < 0)
        return false;
    return Init(id, bytes.GetFirst(), length, true);
}

Bool Id::ToString(const Id& id, String& result, const FormatStatement*)
{
    // The text is built apart and moved into result at the end, so a failure leaves the caller's
    // string as it was. An empty id skips the conversion and replaces result with an empty string.
    String text;
    if (!id.IsEmpty() && !text.SetCString(id.GetText(), id.GetLength()))
        return false;
    result = std::move(text);
    return true;
}

Result<void> InternedId::InitFromString(InternedId& target, const String& string)
{
    BaseArray<Char> bytes;
    Int length = Utf8Text(string, bytes);
    // The -1 carries no reason, so the failure is reported as out of memory. Unlike
    // Id::InitFromString, this path leaves target as it was.
    if (length < 0)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    return InitFromBlock(target, Block<const Char>(bytes.GetFirst(), length));
}

Bool InternedId::ToString(const InternedId& id, String& result, const FormatStatement*)
{
    // Same scheme as Id::ToString: result is overwritten only once the whole text has been made.
    String text;
    if (!id.IsEmpty() && !text.SetCString(id.GetText(), id.GetLength()))
        return false;
    result = std::move(text);
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Errors with a string message
// ---------------------------------------------------------------------------------------------------------

namespace
{

Error WithStringMessage(CORE_ERROR kind, const SourceLocation& location, const String& message)
{
    BaseArray<Char> bytes;
    Int length = message.IsEmpty() ? 0 : Utf8Text(message, bytes);
    // An empty message and one that could not be converted both become a null pointer. A failed
    // conversion thus costs only the message text; the error of the requested kind is still
    // created.
    return CreateStandardErrorWithMessage(kind, location, length > 0 ? bytes.GetFirst() : nullptr);
}

} // namespace

Error IllegalArgumentErrorWithMessage(const SourceLocation& location, const String& message)
{
    return WithStringMessage(CORE_ERROR::ILLEGAL_ARGUMENT, location, message);
}

Error UnexpectedErrorWithMessage(const SourceLocation& location, const String& message)
{
    return WithStringMessage(CORE_ERROR::UNEXPECTED, location, message);
}

Error CreateIllegalStateError(const SourceLocation& location, const String& message)
{
    return WithStringMessage(CORE_ERROR::ILLEGAL_STATE, location, message);
}

// ---------------------------------------------------------------------------------------------------------
// Numbers read from strings
// ---------------------------------------------------------------------------------------------------------

namespace
{

// The characters as code points, then the service's reader; value is 0 whenever no number comes back.
template <typename T, typename READER>
Result<void> ReadNumber(const String& string, T& value, Bool allowTrailing, READER reader)
{
    // Set before anything can fail. If the reader refuses "12x", a variable that held 7 is 0
    // afterwards, so callers must look at the result to tell this from a text that really says 0.
    value = T(0);
    Utf32CharArray chars;
    Result<void> widened = string.GetUtf32(chars);
    if (!widened)
        return widened;
    // The reader gets a block with an explicit length, so no terminator is needed. An empty string
    // arrives as a block of length 0, and whether that is an error is the reader's decision.
    Result<T> read = reader(Block<const Utf32Char>(chars.GetFirst(), chars.GetCount()), allowTrailing);
    if (!read)
        return read.GetError();
    value = read.GetValue();
    return OK;
}

} // namespace

Result<void> String::ToInt32(const String& string, Int32& value, Bool allowTrailing)
{
    // T is deduced from value, so the reader named here has to yield the same type. Passing it by
    // name also requires that it is not an overloaded function, since READER could not be deduced
    // then.
    return ReadNumber(string, value, allowTrailing, StringConversion::ToInt32);
}

Result<void> String::ToInt64(const String& string, Int64& value, Bool allowTrailing)
{
    return ReadNumber(string, value, allowTrailing, StringConversion::ToInt64);
}

Result<void> String::ToUInt32(const String& string, UInt32& value, Bool allowTrailing)
{
    return ReadNumber(string, value, allowTrailing, StringConversion::ToUInt32);
}

Result<void> String::ToUInt64(const String& string, UInt64& value, Bool allowTrailing)
{
    return ReadNumber(string, value, allowTrailing, StringConversion::ToUInt64);
}

Result<void> String::ToFloat32(const String& string, Float32& value, Bool allowTrailing)
{
    return ReadNumber(string, value, allowTrailing, StringConversion::ToFloat32);
}

Result<void> String::ToFloat64(const String& string, Float64& value, Bool allowTrailing)
{
    return ReadNumber(string, value, allowTrailing, StringConversion::ToFloat64);
}

} // namespace zelvo
