// The string operations that read or change characters and build new strings from old ones: parts, case
// maps, character access, trimming, splitting, replacing, enumerator names and the layout of bracketed text.
#include <cstring>
#include <utility>

#include "zelvo/allocator.h"
#include "zelvo/basearray.h"
#include "zelvo/errorbase.h"
#include "zelvo/string.h"
#include "zelvo/unicodeutils.h"

namespace zelvo
{

namespace
{

constexpr const Char* NOT_ALLOWED = "This is not allowed, invoking call needs to be fixed.";
constexpr const Char* INVALID_INDEX = "Invalid character index.";

// Space and every control character; the only characters trimming removes.
inline Bool IsTrimmed(Utf32Char c)
{
    return c <= 0x20;
}

inline XSTRINGMODE ModeOfShift(UChar shift)
{
    return shift == 0 ? XSTRINGMODE::BIT7 : (shift == 1 ? XSTRINGMODE::BIT16 : XSTRINGMODE::BIT32);
}

// Turns a start position and an end word into a start and a count (positions counted from the end resolved).
// False when the arithmetic would overflow, which no real string reaches.
Bool ResolveRange(Int length, Int start, Int endWord, Int& resolvedStart, Int& count)
{
    if (start < 0)
        start += length + 1;
    const Int word = endWord >> 1;
    if (endWord & 1)
    {
        count = word;
    }
    else
    {
        const Int end = word < 0 ? word + length + 1 : word;
        if (__builtin_sub_overflow(end, start, &count))
            return false;
    }
    resolvedStart = start;
    return true;
}

// Exchanges the characters (mode, width and storage) of two records; inline storage moves with its bytes.
void SwapStorage(XStringImpl& a, XStringImpl& b)
{
    const Bool aInline = a._data == a._buffer;
    const Bool bInline = b._data == b._buffer;
    std::swap(a._mode, b._mode);
    std::swap(a._shift, b._shift);
    Char buffer[XStringImpl::INLINE_BYTES];
    std::memcpy(buffer, a._buffer, sizeof(buffer));
    std::memcpy(a._buffer, b._buffer, sizeof(buffer));
    std::memcpy(b._buffer, buffer, sizeof(buffer));
    std::swap(a._data, b._data);
    std::swap(a._byteLength, b._byteLength);
    std::swap(a._capacity, b._capacity);
    if (aInline)
        b._data = b._buffer;
    if (bInline)
        a._data = a._buffer;
}

// Case mapping of a run into a wider or equal width. Stops at the first mapped value above what DST holds
// and returns its index (count when all fit); bits collects the OR of the mapped values.
template <typename SRC, typename DST>
Int MapRun(const SRC* source, DST* target, Int count, Utf32Char (*map)(Utf32Char), Utf32Char limit, Utf32Char& over,
           Utf32Char& bits)
{
    Utf32Char collected = 0;
    for (Int i = 0; i < count; ++i)
    {
        const Utf32Char mapped = map(Utf32Char(source[i]));
        if (mapped > limit)
        {
            over = mapped;
            bits = collected;
            return i;
        }
        collected |= mapped;
        target[i] = DST(mapped);
    }
    bits = collected;
    return count;
}

template <typename SRC>
Int MapInto(const SRC* source, XStringImpl& target, Int count, Utf32Char (*map)(Utf32Char), Utf32Char& over,
            Utf32Char& bits)
{
    switch (target._shift)
    {
    case 0:
        return MapRun(source, reinterpret_cast<UChar*>(target._data), count, map, 0xFF, over, bits);
    case 1:
        return MapRun(source, reinterpret_cast<Utf16Char*>(target._data), count, map, 0xFFFF, over, bits);
    default:
        return MapRun(source, reinterpret_cast<Utf32Char*>(target._data), count, map, 0xFFFFFFFF, over, bits);
    }
}

// ToUpper and ToLower: a 1-byte string gets the narrowest width its mapped values need, a wider one keeps
// its width unless a mapped value needs 4 bytes. The first value that does not fit redoes the whole result.
XStringImpl* MapCase(const XStringImpl* self, Utf32Char (*map)(Utf32Char))
{
    const XStringImpl& source = *XStringImpl::OrEmpty(self);
    XStringImpl* result = XStringImpl::Alloc(ZELVO_SOURCE_LOCATION);
    if (!result)
        return nullptr;
    const Int count = source.Length();
    if (count == 0)
    {
        result->_mode = source._shift == 0 ? XSTRINGMODE::BIT7 : source._mode;
        result->_shift = XStringImpl::ShiftOf(result->_mode);
        return result;
    }
    UChar shift = source._shift;
    for (;;)
    {
        result->ResetStorage();
        result->_mode = ModeOfShift(shift);
        result->_shift = shift;
        if (!result->InsertSpace(0, count << shift))
        {
            XStringImpl::Free(result);
            return nullptr;
        }
        Utf32Char over = 0;
        Utf32Char bits = 0;
        Int mapped;
        switch (source._shift)
        {
        case 0:
            mapped = MapInto(reinterpret_cast<const UChar*>(source._data), *result, count, map, over, bits);
            break;
        case 1:
            mapped = MapInto(reinterpret_cast<const Utf16Char*>(source._data), *result, count, map, over, bits);
            break;
        default:
            mapped = MapInto(reinterpret_cast<const Utf32Char*>(source._data), *result, count, map, over, bits);
            break;
        }
        if (mapped == count)
        {
            if (shift == 0 && bits >= 0x80)
                result->_mode = XSTRINGMODE::BIT8;
            return result;
        }
        shift = (shift == 0 && over <= 0xFFFF) ? 1 : 2;
    }
}

// Replace of a needle (a string, or one character) by a string: the result is built in a new record from the
// unmatched stretches of this string and the replacement, and takes this string's place only when complete.
template <typename FIND>
Result<Int> ReplaceMatches(XStringImpl* self, Int needleLength, const XStringImpl* to, FIND find)
{
    if (!self || needleLength <= 0)
        return Int(0);
    const Int length = self->Length();
    Int match = find(0);
    if (match < 0 || match > length - needleLength)
        return Int(0);
    XStringImpl* built = XStringImpl::Alloc(ZELVO_SOURCE_LOCATION);
    if (!built)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    built->_mode = self->_mode;
    built->_shift = self->_shift;
    const XStringImpl* replacement = XStringImpl::OrEmpty(to);
    Int count = 0;
    Int copied = 0;
    Result<void> step = OK;
    while (match >= 0)
    {
        if (match > copied)
            step = built->InsertPart(built->Length(), *self, copied, match - copied);
        if (step && replacement->Length() > 0)
            step = XStringImpl::Append(built, replacement);
        if (!step)
            break;
        ++count;
        copied = match + needleLength;
        match = copied < length ? find(copied) : -1;
        // Only a match at or after the copied part counts, so the walk always moves on.
        if (match < copied || match > length - needleLength)
            match = -1;
    }
    if (step && copied < length)
        step = built->InsertPart(built->Length(), *self, copied, length - copied);
    if (!step)
    {
        XStringImpl::Free(built);
        return step.GetError();
    }
    SwapStorage(*self, *built);
    XStringImpl::Free(built);
    return count;
}

inline Bool IsOpeningBracket(Utf32Char c, Bool angleBrackets)
{
    return c == '(' || c == '[' || c == '{' || (angleBrackets && c == '<');
}

inline Utf32Char PartnerOf(Utf32Char opening)
{
    return opening == '(' ? Utf32Char(')') : opening + 2;
}

inline Bool IsArrowHead(const XStringImpl& text, Int index)
{
    return text.CharAt(index) == '>' && index > 0 && text.CharAt(index - 1) == '-';
}

// Layout of bracketed text. Every bracket group is matched in one pass before the text is laid out, with the
// open groups on a heap stack, so that neither deep nesting nor many unmatched brackets cost stack depth or
// repeated searches.
class Prettifier
{
public:
    Prettifier(const XStringImpl& text, const XStringImpl& indent, Bool angleBrackets)
        : _text(text), _indent(indent), _angleBrackets(angleBrackets)
    {
    }

    Result<String> Run(Int indentCount, Int threshold)
    {
        if (indentCount < 0)
            indentCount = 0;
        _out = XStringImpl::Alloc(ZELVO_SOURCE_LOCATION);
        if (!_out)
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        Result<void> result = Lay(indentCount, threshold);
        if (!result)
        {
            XStringImpl::Free(_out);
            return result.GetError();
        }
        return String::Adopt(_out);
    }

private:
    // For every opening bracket: (the position behind its partner << 1) | 1 when the group holds a group that
    // holds a group; -1 when it has no partner. A group has a partner exactly when the bracket search from
    // behind it succeeds: an unexpected ")", "]" or "}" fails every group still open.
    Bool MatchGroups()
    {
        const Int length = _text.Length();
        if (!_groups.Resize(length, COLLECTION_RESIZE_FLAGS::ON_GROW_UNINITIALIZED))
            return false;
        // Pairs of {position of the opening bracket, deepest nesting seen inside}.
        BaseArray<Int> open;
        for (Int i = 0; i < length; ++i)
        {
            if (IsArrowHead(_text, i))
                continue;
            const Utf32Char c = _text.CharAt(i);
            const Int depth = open.GetCount();
            if (depth > 0 && c == PartnerOf(_text.CharAt(open[depth - 2])))
            {
                const Int position = open[depth - 2];
                const Int deepest = open[depth - 1];
                _groups[position] = ((i + 1) << 1) | (deepest >= 2 ? 1 : 0);
                if (!open.Resize(depth - 2))
                    return false;
                if (depth > 2 && open[depth - 3] < deepest + 1)
                    open[depth - 3] = deepest + 1;
                continue;
            }
            if (IsOpeningBracket(c, _angleBrackets))
            {
                _groups[i] = -1;
                if (!open.Append(i) || !open.Append(0))
                    return false;
                continue;
            }
            if (c == ')' || c == ']' || c == '}')
            {
                if (!open.Resize(0))
                    return false;
            }
        }
        return true;
    }

    Result<void> Flush(Int from, Int to)
    {
        if (to <= from)
            return OK;
        return _out->InsertPart(_out->Length(), _text, from, to - from);
    }

    Result<void> NewLine(Int level)
    {
        static constexpr Utf32Char lineFeed = 0x0A;
        Result<void> result = XStringImpl::AppendChars(_out, &lineFeed, 1);
        if (!result)
            return result;
        return Indent(level);
    }

    Result<void> Indent(Int level)
    {
        const Int indentLength = _indent.Length();
        if (indentLength == 0)
            return OK;
        Int total;
        if (__builtin_mul_overflow(level, indentLength, &total))
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        for (Int i = 0; i < level; ++i)
        {
            Result<void> result = _out->InsertPart(_out->Length(), _indent, 0, indentLength);
            if (!result)
                return result;
        }
        return OK;
    }

    Result<void> Lay(Int indentCount, Int threshold)
    {
        Result<void> result = Indent(indentCount);
        if (!result)
            return result;
        if (!MatchGroups())
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        // The closing brackets of the groups being laid out on lines of their own; the walk of the whole text
        // ends at a character 0.
        BaseArray<Utf32Char> closings;
        Utf32Char closing = 0;
        Int level = indentCount;
        const Int length = _text.Length();
        Int run = 0;
        Int position = 0;
        while (position < length)
        {
            const Utf32Char c = _text.CharAt(position);
            if (c == closing && !(closing == '>' && IsArrowHead(_text, position)))
            {
                const Int open = closings.GetCount();
                if (open == 0)
                    break;
                --level;
                if (!(result = Flush(run, position)) || !(result = NewLine(level)))
                    return result;
                // The closing bracket starts the next run.
                run = position++;
                if (!closings.Resize(open - 1))
                    return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
                closing = open > 1 ? closings[open - 2] : 0;
                continue;
            }
            ++position;
            if (c == ',')
            {
                if (!(result = Flush(run, position)) || !(result = NewLine(level)))
                    return result;
                run = position;
                continue;
            }
            if (!IsOpeningBracket(c, _angleBrackets))
                continue;
            const Int group = _groups[position - 1];
            if (group < 0)
                continue;
            const Int end = group >> 1;
            if (end - position > threshold || (group & 1) != 0)
            {
                if (!(result = Flush(run, position)) || !(result = NewLine(level + 1)))
                    return result;
                closing = PartnerOf(c);
                if (!closings.Append(closing))
                    return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
                ++level;
                run = position;
            }
            else
            {
                position = end;
            }
        }
        return Flush(run, position);
    }

    const XStringImpl& _text;
    const XStringImpl& _indent;
    const Bool _angleBrackets;
    XStringImpl* _out = nullptr;
    BaseArray<Int> _groups;
};

UInt64 ReadEnumValue(const void* values, Int index, Int size)
{
    const UChar* bytes = static_cast<const UChar*>(values) + index * size;
    switch (size)
    {
    case 1:
        return *bytes;
    case 2:
    {
        UInt16 value;
        std::memcpy(&value, bytes, sizeof(value));
        return value;
    }
    case 4:
    {
        UInt32 value;
        std::memcpy(&value, bytes, sizeof(value));
        return value;
    }
    default:
    {
        UInt64 value;
        std::memcpy(&value, bytes, sizeof(value));
        return value;
    }
    }
}

} // namespace

XStringImpl* XStringImpl::GetPart(const XStringImpl* self, Int start, Int end)
{
    const XStringImpl& source = *OrEmpty(self);
    const Int length = source.Length();
    Int count;
    Int last;
    if (!ResolveRange(length, start, end, start, count) || __builtin_add_overflow(start, count, &last) || last > length)
    {
        ZELVO_STOP(NOT_ALLOWED);
        return nullptr;
    }
    if (start < 0 || start > length || count <= 0)
        return nullptr;
    XStringImpl* part = Alloc(ZELVO_SOURCE_LOCATION);
    if (!part)
        return nullptr;
    // The part keeps the width of the whole; only Shrink narrows.
    part->_mode = source._mode;
    part->_shift = source._shift;
    const Int bytes = count << source._shift;
    if (!part->InsertSpace(0, bytes))
    {
        Free(part);
        return nullptr;
    }
    std::memcpy(part->_data, source._data + (start << source._shift), size_t(bytes));
    return part;
}

XStringImpl* XStringImpl::ToUpper(const XStringImpl* self)
{
    return MapCase(self, &UnicodeUtilsImpl::UpperCase);
}

XStringImpl* XStringImpl::ToLower(const XStringImpl* self)
{
    return MapCase(self, &UnicodeUtilsImpl::LowerCase);
}

void XStringImpl::SetChar(XStringImpl* self, Int index, Utf32Char c)
{
    if (!self)
    {
        ZELVO_STOP(INVALID_INDEX);
        return;
    }
    Result<void> widened = self->SelectWidthFor(c);
    if (!widened)
    {
        if (!IsNullAllocatorEnabled())
            StopOnError(widened.GetError());
        return;
    }
    const Int length = self->Length();
    if (index < 0)
        index += length;
    if (index < 0 || index >= length)
    {
        ZELVO_STOP(INVALID_INDEX);
        return;
    }
    self->StoreCharAt(index, c);
}

Utf32Char XStringImpl::GetChar(const XStringImpl* self, Int index)
{
    const XStringImpl& source = *OrEmpty(self);
    const Int length = source.Length();
    if (index < 0)
        index += length;
    if (index < 0 || index >= length)
    {
        if (!g_disableStringAccessCheck)
            ZELVO_STOP(INVALID_INDEX);
        return 0;
    }
    return source.CharAt(index);
}

Result<void> XStringImpl::TrimLeft(XStringImpl* self)
{
    if (!self)
        return OK;
    const Int length = self->Length();
    Int count = 0;
    while (count < length && IsTrimmed(self->CharAt(count)))
        ++count;
    if (count == 0)
        return OK;
    return Erase(self, 0, (count << 1) | 1);
}

Result<void> XStringImpl::TrimRight(XStringImpl* self)
{
    if (!self)
        return OK;
    const Int length = self->Length();
    Int keep = length;
    while (keep > 0 && IsTrimmed(self->CharAt(keep - 1)))
        --keep;
    if (keep == length)
        return OK;
    return Erase(self, keep, -2);
}

Result<void> XStringImpl::Split(const XStringImpl* self, const XStringImpl* separator, Bool trim,
                                const StringSplitReceiver& receiver)
{
    const XStringImpl* source = OrEmpty(self);
    const XStringImpl* symbol = OrEmpty(separator);
    const Int symbolLength = symbol->Length();
    if (symbolLength == 0)
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "Split symbol missing.");
    if (receiver.IsEmpty())
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    const Int length = source->Length();
    Int start = 0;
    while (start < length)
    {
        Int end = FindIndex(source, symbol, start);
        // Anything but a match at or after start ends the text, so the walk always moves on.
        if (end < start || end > length)
            end = length;
        Int partStart = start;
        Int partEnd = end;
        if (trim)
        {
            while (partStart < partEnd && IsTrimmed(source->CharAt(partStart)))
                ++partStart;
            while (partEnd > partStart && IsTrimmed(source->CharAt(partEnd - 1)))
                --partEnd;
        }
        String part;
        if (partEnd > partStart)
        {
            part = String::Adopt(GetPart(source, partStart, ((partEnd - partStart) << 1) | 1));
            if (!part.GetHeldImpl())
                return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        }
        Result<void> received = receiver(part);
        if (!received)
            return received;
        start = end + symbolLength;
    }
    return OK;
}

Result<Int> XStringImpl::Replace(XStringImpl* self, Utf32Char from, Utf32Char to)
{
    if (!self)
        return Int(0);
    // A character wider than the storage cannot be in it.
    if ((self->_shift == 0 && from > 0xFF) || (self->_shift <= 1 && from > 0xFFFF))
        return Int(0);
    Result<void> widened = self->SelectWidthFor(to);
    if (!widened)
        return widened.GetError();
    const Int length = self->Length();
    Int count = 0;
    for (Int i = 0; i < length; ++i)
    {
        if (self->CharAt(i) == from)
        {
            self->StoreCharAt(i, to);
            ++count;
        }
    }
    return count;
}

Result<Int> XStringImpl::ReplaceString(XStringImpl* self, const XStringImpl* from, const XStringImpl* to)
{
    const XStringImpl* needle = OrEmpty(from);
    return ReplaceMatches(self, needle->Length(), to,
                          [self, needle](Int start) { return FindIndex(self, needle, start); });
}

Result<Int> XStringImpl::ReplaceCharByString(XStringImpl* self, Utf32Char from, const XStringImpl* to)
{
    return ReplaceMatches(self, 1, to, [self, from](Int start) { return FindCharIndex(self, from, start); });
}

String XStringImpl::PrivateEnumToString(const EnumInfo& info, UInt64 value)
{
    if (!info.typeName)
        return String::UIntToString(value);
    const Int size = info.size;
    const Bool readable = info.names && info.values && (size == 1 || size == 2 || size == 4 || size == 8);
    // Entries are integers of the enum's size: only that many bits of the value take part.
    const UInt64 mask = size >= 8 || size <= 0 ? ~UInt64(0) : (UInt64(1) << (size * 8)) - 1;
    const UInt64 sought = value & mask;
    String joined;
    UInt64 unclaimed = sought;
    for (Int i = 0; readable && i < info.count; ++i)
    {
        const Char* name = info.names[i];
        if (!name)
            continue;
        const UInt64 entry = ReadEnumValue(info.values, i, size) & mask;
        if (entry == sought)
        {
            String exact;
            if (!exact.AppendUtf8(name))
                return {};
            return exact;
        }
        const Bool singleBit = entry != 0 && (entry & (entry - 1)) == 0;
        if (info.isFlags && singleBit && (unclaimed & entry) != 0)
        {
            if ((joined.IsPopulated() && !joined.Append(Utf32Char('|'))) || !joined.AppendUtf8(name))
                return {};
            unclaimed &= ~entry;
        }
    }
    if (info.isFlags && joined.IsPopulated() && unclaimed == 0)
        return joined;
    const String hex = size == 8 ? String::HexToString(UInt64(value)) : String::HexToString(UInt32(value));
    String text;
    if (!text.AppendUtf8(info.typeName) || !text.Append(Utf32Char('(')) || !text.Append(hex) ||
        !text.Append(Utf32Char(')')))
        return {};
    return text;
}

Result<String> XStringImpl::Prettify(const XStringImpl* self, Int indentCount, const XStringImpl* indent, Int threshold,
                                     Bool angleBrackets)
{
    Prettifier prettifier(*OrEmpty(self), *OrEmpty(indent), angleBrackets);
    return prettifier.Run(indentCount, threshold);
}

} // namespace zelvo
