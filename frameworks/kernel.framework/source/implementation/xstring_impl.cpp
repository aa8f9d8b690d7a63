// The storage of zelvo::String records: allocation, widths and re-encoding, the space-insertion rule, the
// operations that fill, grow, insert, erase and free, the shared empty record; the interface data types of
// net.zelvo.interface.string and net.zelvo.interface.cstring; and the registration unit of both string
// implementations.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "zelvo/configinit.h"
#include "zelvo/datatype.h"
#include "zelvo/datatypelib.h"
#include "zelvo/errorbase.h"
#include "zelvo/module.h"
#include "zelvo/objectbase.h"
#include "zelvo/parametric_type.h"
#include "zelvo/refcount.h"
#include "zelvo/registrybase.h"
#include "zelvo/string.h"
#include "zelvo/stringconversion.h"
#include "zelvo/system.h"
#include "zelvo/unicodeutils.h"

namespace zelvo
{

namespace
{

// Larger than any character count whose bytes fit a signed 64-bit word at width 4.
constexpr Int MAX_CHARACTERS = Int(1) << 60;

// The empty record that serves before the start hook made the shared one and after the stop hook freed it. It
// carries a counted-block header whose count word is so high that no release ever reaches the last reference.
struct alignas(16) FallbackEmpty
{
    UInt64 header[2];
    XStringImpl record;
};
constexpr UInt64 FALLBACK_COUNT_WORD = UInt64(1) << 62;
constinit FallbackEmpty g_fallbackEmpty{{0, FALLBACK_COUNT_WORD},
                                        {XSTRINGMODE::BIT7, 0, {}, g_fallbackEmpty.record._buffer, 0, 0}};
static_assert(offsetof(FallbackEmpty, record) == 16, "the count word sits right in front of the record");

// The shared empty record of the running object system (one reference held by the registration).
std::atomic<XStringImpl*> g_sharedEmpty{nullptr};

Bool IsInline(const XStringImpl& record)
{
    return record._data == record._buffer;
}

// Owned heap storage (neither the inline buffer nor a constant's text).
Bool OwnsBlock(const XStringImpl& record)
{
    return !IsInline(record) && !record.IsConstant() && record._capacity > 0;
}

void InitEmptyRecord(XStringImpl& record)
{
    record._mode = XSTRINGMODE::BIT7;
    record._shift = 0;
    std::memset(record._buffer, 0, sizeof(record._buffer));
    record._data = record._buffer;
    record._byteLength = 0;
    record._capacity = 0;
}

template <typename D, typename S> void ConvertForward(D* destination, const S* source, Int count)
{
    for (Int i = 0; i < count; ++i)
        destination[i] = D(source[i]);
}

template <typename D, typename S> void ConvertBackward(D* destination, const S* source, Int count)
{
    for (Int i = count - 1; i >= 0; --i)
        destination[i] = D(source[i]);
}

template <typename S> void ConvertFrom(void* destination, UChar destinationShift, const S* source, Int count)
{
    switch (destinationShift)
    {
    case 0:
        ConvertForward(static_cast<UChar*>(destination), source, count);
        break;
    case 1:
        ConvertForward(static_cast<Utf16Char*>(destination), source, count);
        break;
    default:
        ConvertForward(static_cast<Utf32Char*>(destination), source, count);
        break;
    }
}

// Copies count characters between widths. The same width moves bytes (the ranges may overlap). A widening copy
// runs from the last character to the first and a narrowing one from the first, so both may also work in place
// when the two ranges start at the same address. Narrowing keeps the low bits.
void CopyCharacters(void* destination, UChar destinationShift, const void* source, UChar sourceShift, Int count)
{
    if (count <= 0)
        return;
    if (destinationShift == sourceShift)
    {
        std::memmove(destination, source, size_t(count) << destinationShift);
        return;
    }
    if (destinationShift > sourceShift)
    {
        if (sourceShift == 0)
        {
            auto* s = static_cast<const UChar*>(source);
            if (destinationShift == 1)
                ConvertBackward(static_cast<Utf16Char*>(destination), s, count);
            else
                ConvertBackward(static_cast<Utf32Char*>(destination), s, count);
        }
        else
        {
            ConvertBackward(static_cast<Utf32Char*>(destination), static_cast<const Utf16Char*>(source), count);
        }
        return;
    }
    if (sourceShift == 2)
        ConvertFrom(destination, destinationShift, static_cast<const Utf32Char*>(source), count);
    else
        ConvertFrom(destination, destinationShift, static_cast<const Utf16Char*>(source), count);
}

// Moves the storage to exactly capacity bytes (the inline buffer for 16 or fewer), keeping the first keep bytes.
// The old block is freed. False when the block cannot be had; nothing changed then.
Bool MoveStorage(XStringImpl& record, Int capacity, Int keep)
{
    if (capacity <= XStringImpl::INLINE_BYTES)
    {
        if (IsInline(record))
        {
            record._capacity = XStringImpl::INLINE_BYTES;
            return true;
        }
        Char* old = record._data;
        Bool owned = OwnsBlock(record);
        std::memmove(record._buffer, old, size_t(keep));
        record._data = record._buffer;
        record._capacity = XStringImpl::INLINE_BYTES;
        if (owned)
            System::Free(old);
        return true;
    }
    Char* block;
    if (OwnsBlock(record))
    {
        block = static_cast<Char*>(System::Realloc(record._data, capacity, ZELVO_SOURCE_LOCATION));
        if (!block)
            return false;
    }
    else
    {
        block = static_cast<Char*>(System::Alloc(capacity, ZELVO_SOURCE_LOCATION));
        if (!block)
            return false;
        if (keep > 0)
            std::memcpy(block, record._data, size_t(keep));
    }
    record._data = block;
    record._capacity = capacity;
    return true;
}

// Resolves a position (negative: counted from the end); false when it lies outside 0 .. length.
Bool ResolvePosition(Int& position, Int length)
{
    if (position < 0)
        position += length + 1;
    return position >= 0 && position <= length;
}

// The character count of an end word for a range that starts at start.
Int CountOfEndWord(Int endWord, Int start, Int length)
{
    if (endWord & 1)
        return endWord >> 1;
    Int end = endWord >> 1;
    if (end < 0)
        end += length + 1;
    return end - start;
}

Result<void> StartStrings(ImplementationDefinition&)
{
    if (g_sharedEmpty.load(std::memory_order_acquire))
        return OK;
    XStringImpl* record = XStringImpl::Alloc(ZELVO_SOURCE_LOCATION);
    if (!record)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    SetReferenceCountWord(record, REFERENCE_ONE);
    XStringImpl* expected = nullptr;
    if (!g_sharedEmpty.compare_exchange_strong(expected, record, std::memory_order_acq_rel))
        XStringImpl::Free(record);
    return OK;
}

void StopStrings(ImplementationDefinition&)
{
    XStringImpl* record = g_sharedEmpty.exchange(nullptr, std::memory_order_acq_rel);
    if (!record)
        return;
    record->ResetStorage();
    // A holder that still has the record keeps it alive; it is freed with the last reference.
    if (ReleaseReference(record))
        XStringImpl::Free(record);
}

void DestructRecord(void* block)
{
    static_cast<XStringImpl*>(block)->ResetStorage();
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Record helpers
// ---------------------------------------------------------------------------------------------------------

const XStringImpl* XStringImpl::GetEmpty()
{
    XStringImpl* shared = g_sharedEmpty.load(std::memory_order_acquire);
    return shared ? shared : &g_fallbackEmpty.record;
}

void XStringImpl::ResetStorage()
{
    if (OwnsBlock(*this))
        System::Free(_data);
    _data = _buffer;
    _byteLength = 0;
    _capacity = 0;
}

Result<void> XStringImpl::Reencode(XSTRINGMODE mode, Int hint)
{
    UChar shift = ShiftOf(mode);
    if (shift == _shift)
    {
        _mode = mode;
        return OK;
    }
    if (IsConstant())
    {
        // A constant's text is never changed: take storage of our own first.
        Int bytes = _byteLength;
        if (!MoveStorage(*this, bytes > INLINE_BYTES ? bytes : INLINE_BYTES, bytes))
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    }
    Int count = Length();
    Int characters = hint > count ? hint : count;
    if (characters > MAX_CHARACTERS)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    Int needed = characters << shift;
    if (shift > _shift && needed > _capacity)
    {
        if (needed <= INLINE_BYTES)
        {
            // Still inline: widen in place below.
            if (!MoveStorage(*this, INLINE_BYTES, _byteLength))
                return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        }
        else
        {
            // Widen straight from the old storage into the new block.
            auto* block = static_cast<Char*>(System::Alloc(needed, ZELVO_SOURCE_LOCATION));
            if (!block)
                return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
            CopyCharacters(block, shift, _data, _shift, count);
            if (OwnsBlock(*this))
                System::Free(_data);
            _data = block;
            _capacity = needed;
            _mode = mode;
            _shift = shift;
            _byteLength = count << shift;
            return OK;
        }
    }
    CopyCharacters(_data, shift, _data, _shift, count);
    _mode = mode;
    _shift = shift;
    _byteLength = count << shift;
    return OK;
}

Result<void> XStringImpl::SelectWidthFor(Utf32Char c)
{
    if (c >= 0x10000)
    {
        if (_mode != XSTRINGMODE::BIT32)
            return Reencode(XSTRINGMODE::BIT32, 0);
    }
    else if (c >= 0x100)
    {
        if (_mode <= XSTRINGMODE::BIT8)
            return Reencode(XSTRINGMODE::BIT16, 0);
    }
    else if (c >= 0x80)
    {
        if (_mode == XSTRINGMODE::BIT7)
            _mode = XSTRINGMODE::BIT8;
    }
    return OK;
}

Result<void> XStringImpl::SelectWidthForRun(const Utf32Char* chars, Int count)
{
    if (_mode == XSTRINGMODE::BIT32 || count <= 0 || !chars)
        return OK;
    // The width thresholds are powers of two, so the bitwise or of the run tells the widest character class
    // in one branch-free pass.
    Utf32Char high = 0;
    for (Int i = 0; i < count; ++i)
        high |= chars[i];
    if (high > 0xFFFF)
        return Reencode(XSTRINGMODE::BIT32, 0);
    if (high >= 0x100)
        return _mode < XSTRINGMODE::BIT16 ? Reencode(XSTRINGMODE::BIT16, 0) : Result<void>(OK);
    if (high >= 0x80 && _mode == XSTRINGMODE::BIT7)
        _mode = XSTRINGMODE::BIT8;
    return OK;
}

Bool XStringImpl::InsertSpace(Int bytePosition, Int bytes)
{
    Int length = _byteLength;
    if (bytePosition < 0 || bytePosition > length || bytes < 0)
        return false;
    Int total;
    if (__builtin_add_overflow(length, bytes, &total) || total > (Int(1) << 62))
        return false;
    if (total > _capacity || IsConstant())
    {
        Int capacity;
        if (total <= INLINE_BYTES)
        {
            capacity = INLINE_BYTES;
        }
        else
        {
            Int grown = length != 0 ? total + (total + 1) / 2 : total;
            capacity = (grown + 15) & ~Int(15);
        }
        if (!MoveStorage(*this, capacity, length))
            return false;
    }
    std::memmove(_data + bytePosition + bytes, _data + bytePosition, size_t(length - bytePosition));
    _byteLength = total;
    return true;
}

Bool XStringImpl::AppendAscii(const Char* text, Int count)
{
    Int at = _byteLength & ~(Width() - 1);
    Int bytes = count << _shift;
    if (IsConstant() || bytes > _capacity - at)
    {
        _byteLength = at;
        if (!InsertSpace(at, bytes))
            return false;
    }
    else
    {
        _byteLength = at + bytes;
    }
    Char* out = _data + at;
    switch (_shift)
    {
    case 0:
        std::memcpy(out, text, size_t(count));
        break;
    case 1:
        ConvertForward(reinterpret_cast<Utf16Char*>(out), reinterpret_cast<const UChar*>(text), count);
        break;
    default:
        ConvertForward(reinterpret_cast<Utf32Char*>(out), reinterpret_cast<const UChar*>(text), count);
        break;
    }
    return true;
}

Result<void> XStringImpl::InsertPart(Int position, const XStringImpl& source, Int start, Int count)
{
    if (count <= 0)
        return OK;
    Bool self = &source == this;
    if (source._mode > _mode)
    {
        if (source._mode == XSTRINGMODE::BIT8)
        {
            _mode = XSTRINGMODE::BIT8;
        }
        else
        {
            Result<void> widened = Reencode(source._mode, Length() + count);
            if (!widened)
                return widened;
        }
    }
    if (!InsertSpace(position << _shift, count << _shift))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    Char* destination = _data + (position << _shift);
    if (!self)
    {
        CopyCharacters(destination, _shift, source._data + (start << source._shift), source._shift, count);
        return OK;
    }
    // The source is this record: the characters from position on moved up by count.
    Int before = start < position ? (start + count < position ? count : position - start) : 0;
    if (before > 0)
        std::memcpy(destination, _data + (start << _shift), size_t(before) << _shift);
    if (count > before)
    {
        Int from = (start > position ? start : position) + count;
        std::memcpy(destination + (before << _shift), _data + (from << _shift), size_t(count - before) << _shift);
    }
    return OK;
}

// ---------------------------------------------------------------------------------------------------------
// The operations
// ---------------------------------------------------------------------------------------------------------

void XStringImpl::Free(XStringImpl* self)
{
    if (!self || self == &g_fallbackEmpty.record)
        return;
    System::PrivateFreeWithDestructor(self, &DestructRecord);
}

Int XStringImpl::GetLength(const XStringImpl* self)
{
    return OrEmpty(self)->Length();
}

Result<void> XStringImpl::Init(XStringImpl* self, Int count, Utf32Char fill)
{
    if (!self)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    if (self->IsConstant())
        self->ResetStorage();
    self->_byteLength = 0;
    Result<void> selected = self->SelectWidthFor(fill);
    if (!selected)
        return selected;
    Int needed = count >= 0 && count <= MAX_CHARACTERS ? count << self->_shift : -1;
    if (needed < 0 || (needed > self->_capacity && !MoveStorage(*self, needed, 0)))
    {
        self->ResetStorage();
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    }
    self->_byteLength = needed;
    switch (self->_shift)
    {
    case 0:
        std::memset(self->_data, int(UChar(fill)), size_t(count));
        break;
    case 1:
    {
        auto* units = reinterpret_cast<Utf16Char*>(self->_data);
        for (Int i = 0; i < count; ++i)
            units[i] = Utf16Char(fill);
        break;
    }
    default:
    {
        auto* units = reinterpret_cast<Utf32Char*>(self->_data);
        for (Int i = 0; i < count; ++i)
            units[i] = fill;
        break;
    }
    }
    return OK;
}

Result<void> XStringImpl::Shrink(XStringImpl* self)
{
    if (!self)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    if (self->IsConstant())
        return OK;
    if (self->_mode >= XSTRINGMODE::BIT16)
    {
        Utf32Char highest = 0;
        Int count = self->Length();
        for (Int i = 0; i < count; ++i)
        {
            Utf32Char c = self->CharAt(i);
            if (c > highest)
                highest = c;
        }
        XSTRINGMODE narrowest = highest < 0x100     ? XSTRINGMODE::BIT8
                                : highest < 0x10000 ? XSTRINGMODE::BIT16
                                                    : XSTRINGMODE::BIT32;
        if (narrowest < self->_mode)
        {
            Result<void> narrowed = self->Reencode(narrowest, 0);
            if (!narrowed)
                return narrowed;
        }
    }
    if (!OwnsBlock(*self) || self->_capacity == self->_byteLength)
        return OK;
    if (self->_byteLength <= INLINE_BYTES)
    {
        Char* old = self->_data;
        std::memcpy(self->_buffer, old, size_t(self->_byteLength));
        self->_data = self->_buffer;
        self->_capacity = self->_byteLength > 0 ? INLINE_BYTES : 0;
        System::Free(old);
        return OK;
    }
    auto* block = static_cast<Char*>(System::Alloc(self->_byteLength, ZELVO_SOURCE_LOCATION));
    if (!block)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    std::memcpy(block, self->_data, size_t(self->_byteLength));
    System::Free(self->_data);
    self->_data = block;
    self->_capacity = self->_byteLength;
    return OK;
}

Result<void> XStringImpl::Append(XStringImpl* self, const XStringImpl* source)
{
    if (!self)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    source = OrEmpty(source);
    return self->InsertPart(self->Length(), *source, 0, source->Length());
}

Result<void> XStringImpl::AppendChars(XStringImpl* self, const Utf32Char* chars, Int count)
{
    if (!self)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    if (count == -1)
    {
        count = 0;
        if (chars)
        {
            while (chars[count] != 0)
                ++count;
        }
    }
    if (count < 0 || count > MAX_CHARACTERS || (count > 0 && !chars))
        return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
    if (count == 0)
        return OK;
    // Characters that lie in this record's own storage would move while it grows: append a copy of them.
    const Char* first = reinterpret_cast<const Char*>(chars);
    if (!self->IsConstant() && first < self->_data + self->_capacity && first + count * 4 > self->_data)
    {
        auto* copy = static_cast<Utf32Char*>(System::Alloc(count * 4, ZELVO_SOURCE_LOCATION));
        if (!copy)
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        std::memcpy(copy, chars, size_t(count) * 4);
        Result<void> appended = AppendChars(self, copy, count);
        System::Free(copy);
        return appended;
    }
    Result<void> selected = self->SelectWidthForRun(chars, count);
    if (!selected)
        return selected;
    Int width = self->Width();
    Int at = self->_byteLength & ~(width - 1);
    self->_byteLength = at;
    if (!self->InsertSpace(at, count << self->_shift))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    CopyCharacters(self->_data + at, self->_shift, chars, 2, count);
    return OK;
}

Result<void> XStringImpl::Erase(XStringImpl* self, Int start, Int end)
{
    if (!self)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    Int length = self->Length();
    if (!ResolvePosition(start, length))
        return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
    Int count = CountOfEndWord(end, start, length);
    if (count < 0 || count > length - start)
        return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
    if (count == 0)
        return OK;
    if (self->IsConstant())
    {
        // Never changed in place: take storage of our own first.
        Int bytes = self->_byteLength;
        if (!MoveStorage(*self, bytes > INLINE_BYTES ? bytes : INLINE_BYTES, bytes))
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    }
    UChar shift = self->_shift;
    Int from = (start + count) << shift;
    std::memmove(self->_data + (start << shift), self->_data + from, size_t(self->_byteLength - from));
    self->_byteLength -= count << shift;
    return OK;
}

Result<void> XStringImpl::Insert(XStringImpl* self, Int position, const XStringImpl* source, Int start, Int end)
{
    if (!self)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    source = OrEmpty(source);
    if (!ResolvePosition(position, self->Length()))
        return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
    Int sourceLength = source->Length();
    if (!ResolvePosition(start, sourceLength))
        return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
    Int count = CountOfEndWord(end, start, sourceLength);
    if (count < 0 || count > sourceLength - start)
        return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
    return self->InsertPart(position, *source, start, count);
}

Result<void> XStringImpl::InsertChar(XStringImpl* self, Int position, Utf32Char c)
{
    if (!self)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    Result<void> selected = self->SelectWidthFor(c);
    if (!selected)
        return selected;
    Int length = self->Length();
    if (position < 0)
        position += length + 1;
    if (position < 0 || position > length || !self->InsertSpace(position << self->_shift, self->Width()))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    self->StoreCharAt(position, c);
    return OK;
}

XStringImpl* XStringImpl::Alloc(const SourceLocation& location)
{
    void* block = System::Alloc(Int(sizeof(XStringImpl)), location);
    if (!block)
        return nullptr;
    auto* record = static_cast<XStringImpl*>(block);
    InitEmptyRecord(*record);
    return record;
}

XStringImpl* XStringImpl::AllocCopy(const SourceLocation& location, const XStringImpl* source)
{
    source = OrEmpty(source);
    XStringImpl* record = Alloc(location);
    if (!record)
        return nullptr;
    Int bytes = source->_byteLength;
    if (bytes > INLINE_BYTES)
    {
        auto* block = static_cast<Char*>(System::Alloc(bytes, location));
        if (!block)
        {
            // A record without the text would turn the copy into the empty string.
            Free(record);
            return nullptr;
        }
        record->_data = block;
    }
    std::memcpy(record->_data, source->_data, size_t(bytes));
    record->_mode = source->_mode;
    record->_shift = source->_shift;
    record->_byteLength = bytes;
    record->_capacity = bytes > INLINE_BYTES ? bytes : INLINE_BYTES;
    return record;
}

StringInternalData XStringImpl::GetVariableInternalData(const XStringImpl* self)
{
    self = OrEmpty(self);
    return StringInternalData{self->_data, self->Length(), self->Width()};
}

Int XStringImpl::GetCharacterWidth(const XStringImpl* self)
{
    return OrEmpty(self)->Width();
}

// ---------------------------------------------------------------------------------------------------------
// The interface data types
// ---------------------------------------------------------------------------------------------------------

namespace
{

// What the interface data types of the two string implementations have in common: a value is one
// implementation block (a record or a CString block), so a pointer to the value is the block's address.
constexpr VALUEKIND STRING_INTERFACE_VALUEKIND =
    VALUEKIND::NONVIRTUAL_INTERFACE | VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ORDERED | VALUEKIND::ABSTRACT;
static_assert(UInt64(STRING_INTERFACE_VALUEKIND) == 0x2001400000800, "the kind bits of the string interface types");

// A record that is not filled yet: it reads "uninitialized" and is zero otherwise, so that its maker can tell.
constexpr DataTypeImpl UninitializedRecord()
{
    DataTypeImpl record{};
    record._id = Id::FromLiteral("uninitialized");
    return record;
}

constinit StaticDataTypeStorage g_stringInterfaceType{
    {0, 0}, MarkedWithSourceName(UninitializedRecord()), XSTRING_TYPE_NAME, &g_kernelModule};
constinit StaticDataTypeStorage g_cstringInterfaceType{
    {0, 0}, MarkedWithSourceName(UninitializedRecord()), CSTRING_TYPE_NAME, &g_kernelModule};

const XStringImpl* StringOf(const void* value)
{
    return static_cast<const XStringImpl*>(value);
}

const CStringImpl* CStringOf(const void* value)
{
    return static_cast<const CStringImpl*>(value);
}

// A handle on a record without touching its count, for the copy that adds the reference.
String ShareRecord(const XStringImpl* record)
{
    static_assert(sizeof(String) == sizeof(XStringImpl*), "a handle is one record pointer");
    if (!record)
        return String();
    XStringImpl* word = const_cast<XStringImpl*>(record);
    return *std::launder(reinterpret_cast<const String*>(&word));
}

// Code point by code point, then the shorter first: the order that tells apart what the natural order calls
// equal, and calls equal exactly what the byte-wise comparison does.
COMPARERESULT CompareByCodePoints(const XStringImpl* a, const XStringImpl* b)
{
    const XStringImpl& x = *XStringImpl::OrEmpty(a);
    const XStringImpl& y = *XStringImpl::OrEmpty(b);
    const Int xLength = x.Length();
    const Int yLength = y.Length();
    const Int common = xLength < yLength ? xLength : yLength;
    for (Int i = 0; i < common; ++i)
    {
        const Utf32Char c = x.CharAt(i);
        const Utf32Char d = y.CharAt(i);
        if (c != d)
            return c < d ? COMPARERESULT::LESS : COMPARERESULT::GREATER;
    }
    if (xLength == yLength)
        return COMPARERESULT::EQUAL;
    return xLength < yLength ? COMPARERESULT::LESS : COMPARERESULT::GREATER;
}

void ReleaseStringInstance(const DataTypeImpl*, const void* instance)
{
    if (instance && ReleaseReference(instance))
        StringInterface::Free(const_cast<XStringImpl*>(StringOf(instance)));
}

String StringToString(const DataTypeImpl*, const void* value, const FormatStatement*)
{
    return ShareRecord(StringOf(value));
}

Bool StringIsEqual(const DataTypeImpl*, const void* a, const void* b, EQUALITY)
{
    return StringInterface::ComparePart(StringOf(a), StringOf(b), CompareMode::BYTEWISE, 0, -2) == COMPARERESULT::EQUAL;
}

// The natural order alone calls «a007» and «a7», or a precomposed and a decomposed «é», equal although they
// differ; an ordered container would merge them. Code-point order decides such ties, so that Compare is EQUAL
// exactly when IsEqual holds.
COMPARERESULT StringCompare(const DataTypeImpl*, const void* a, const void* b)
{
    const COMPARERESULT natural =
        StringInterface::ComparePart(StringOf(a), StringOf(b), CompareMode::CHARACTERS_NUMBERS, 0, -2);
    if (natural != COMPARERESULT::EQUAL)
        return natural;
    return CompareByCodePoints(StringOf(a), StringOf(b));
}

UInt StringHashCode(const DataTypeImpl*, const void* value)
{
    return StringInterface::GetHashCode(StringOf(value));
}

UniqueHash StringUniqueHashCode(const DataTypeImpl*, const void* value)
{
    return StringInterface::GetUniqueHashCode(StringOf(value));
}

Result<void*> NewStringInstance(const DataTypeImpl*)
{
    XStringImpl* record = StringInterface::Alloc(ZELVO_SOURCE_LOCATION);
    if (!record)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    // An instance carries one reference, its maker's.
    SetReferenceCountWord(record, REFERENCE_ONE);
    return static_cast<void*>(record);
}

void ReleaseCStringInstance(const DataTypeImpl*, const void* instance)
{
    if (instance && ReleaseReference(instance))
        CStringInterface::Free(const_cast<CStringImpl*>(CStringOf(instance)));
}

// The bytes decoded as UTF-8; the empty string when they cannot be decoded or memory is short.
String CStringToString(const DataTypeImpl*, const void* value, const FormatStatement*)
{
    Block<const Char> bytes = CStringInterface::GetInternalData(CStringOf(value));
    String result;
    if (bytes.GetCount() > 0 && !result.SetCString(bytes.GetFirst(), bytes.GetCount()))
        return String();
    return result;
}

Bool CStringIsEqual(const DataTypeImpl*, const void* a, const void* b, EQUALITY)
{
    return CStringInterface::ComparePart(CStringOf(a), CStringOf(b), CompareMode::BYTEWISE, 0, -2) ==
           COMPARERESULT::EQUAL;
}

COMPARERESULT CStringCompare(const DataTypeImpl*, const void* a, const void* b)
{
    return CStringInterface::ComparePart(CStringOf(a), CStringOf(b), CompareMode::CHARACTERS_NUMBERS, 0, -2);
}

UInt CStringHashCode(const DataTypeImpl*, const void* value)
{
    return CStringInterface::GetHashCode(CStringOf(value));
}

UniqueHash CStringUniqueHashCode(const DataTypeImpl*, const void* value)
{
    return CStringInterface::GetUniqueHashCode(CStringOf(value));
}

Result<void*> NewCStringInstance(const DataTypeImpl*)
{
    CStringImpl* block = CStringInterface::Alloc(ZELVO_SOURCE_LOCATION);
    if (!block)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    SetReferenceCountWord(block, REFERENCE_ONE);
    return static_cast<void*>(block);
}

Result<void> DescribeNothing(const DataTypeImpl*, void*)
{
    return OK;
}

constexpr HandleTypeOperations STRING_OPERATIONS{&ReleaseStringInstance, &StringToString,   &StringIsEqual,
                                                 &StringCompare,         &StringHashCode,   &StringUniqueHashCode,
                                                 &DescribeNothing,       &NewStringInstance};
constexpr HandleTypeOperations CSTRING_OPERATIONS{&ReleaseCStringInstance, &CStringToString,   &CStringIsEqual,
                                                  &CStringCompare,         &CStringHashCode,   &CStringUniqueHashCode,
                                                  &DescribeNothing,        &NewCStringInstance};

Bool IsFilled(const DataTypeImpl& record)
{
    return record._valueKind == STRING_INTERFACE_VALUEKIND;
}

Result<void> MakeStringType(void* staticDataType, const EntityBase& declaration, UInt64 first, UInt64 second)
{
    return MakeHandleDataType(*static_cast<DataTypeImpl*>(staticDataType), declaration, first, second,
                              STRING_INTERFACE_VALUEKIND, STRING_OPERATIONS);
}

Result<void> MakeCStringType(void* staticDataType, const EntityBase& declaration, UInt64 first, UInt64 second)
{
    return MakeHandleDataType(*static_cast<DataTypeImpl*>(staticDataType), declaration, first, second,
                              STRING_INTERFACE_VALUEKIND, CSTRING_OPERATIONS);
}

void DestructStringInterfaceType()
{
    DataTypeImpl::DestructStatic(g_stringInterfaceType.Get());
}

void DestructCStringInterfaceType()
{
    DataTypeImpl::DestructStatic(g_cstringInterfaceType.Get());
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// The interface and the registration
// ---------------------------------------------------------------------------------------------------------

ZELVO_STATIC_INTERFACE_DEFINE_BOUND(StringInterface, "net.zelvo.interface.string", ZELVO_STRING_METHODS, XStringImpl);

#define ZELVO_DETAIL_FILL_STRING_SLOT(NAME, FLAGS, TEXT, ...) table.NAME = &XStringImpl::NAME;
void FillStringMethodTable(StringInterface::MTable& table)
{
    ZELVO_STRING_METHODS(ZELVO_DETAIL_FILL_STRING_SLOT)
}
#undef ZELVO_DETAIL_FILL_STRING_SLOT

constinit ImplementationDefinition g_xstringImplementation{};

// The registry the interface types are entered into and the float types the unit's init gives String conversions;
// the uses of them let their units start first.
ZELVO_DECLARATION_REGISTER(g_xstringDataTypeRegistry, REGISTRY, "net.zelvo.registry.datatypes");
ZELVO_DECLARATION_REGISTER(g_xstringFloat32Type, DATATYPE, "float32");
ZELVO_DECLARATION_REGISTER(g_xstringFloat64Type, DATATYPE, "float64");

} // namespace zelvo

// The unit's registration, step by step in this order: the unit record and the entities it uses, the
// configuration variable, the String implementation, the CString implementation's data type, the removal of
// the one use that the unit must not keep, and the initialization record.
namespace
{
constinit ::zelvo::FileRegistration zelvoFileRegistration{::zelvo::MakeTranslationUnit(&::zelvo::g_kernelModule),
                                                          &::zelvo::g_kernelModule};
constinit ::zelvo::InitializationRecord zelvoInitializationRecord{};
} // namespace

namespace zelvo
{
namespace
{

// The uses of entities declared in headers, and the one named dependency.
struct UnitUse
{
    const EntityBase* entity;
    const Char* text;
};
constexpr UnitUse UNIT_USES[] = {
    {&StringInterface::_record, "zelvo/string.h"},
    {&CStringInterface::_record, "zelvo/string.h"},
    {&DataTypeLibInterface::_record, "zelvo/datatypelib.h"},
    {&g_xstringDataTypeRegistry, "zelvo/registrybase.h"},
    {&g_objectComponent, "zelvo/objectbase.h"},
    {&ClassInterface::_record, "zelvo/objectbase.h"},
    {&ObjectInterface::_declaration, "zelvo/objectbase.h"},
    {nullptr, ".configuration"},
    {&UnicodeUtilsInterface::_record, "zelvo/unicodeutils.h"},
    {&StringConversionInterface::_record, "zelvo/stringconversion.h"},
    // The String data type is the copy-on-write reference to the string interface: its conversions go in once the
    // reference types are made.
    {&g_cowReferenceTypeDeclaration, "zelvo/parametric_type.h"},
    // The float types get their String conversions here too.
    {&g_xstringFloat32Type, "zelvo/datatype.h"},
    {&g_xstringFloat64Type, "zelvo/datatype.h"},
};
constexpr Int UNIT_USE_COUNT = Int(sizeof(UNIT_USES) / sizeof(UNIT_USES[0]));
constinit EntityDependency g_unitUses[UNIT_USE_COUNT]{};

// Unlinks the use of entity from the unit's list. The record keeps its owner, so that it is never linked again.
void RemoveUseOf(TranslationUnit& unit, const EntityBase& entity)
{
    EntityBase** link = &unit._dependencyHead;
    while (*link && (*link)->_firstLink != &entity)
        link = &(*link)->_next;
    if (EntityBase* use = *link)
    {
        *link = use->_next;
        use->_next = nullptr;
    }
}

// The unit's initialization: the interface types that their makers could not enter yet, then the conversions
// between numbers, data types and String values.
Result<void> InitXStringUnit()
{
    for (const DataTypeImpl* record : {&g_stringInterfaceType.Get(), &g_cstringInterfaceType.Get()})
    {
        if (!IsFilled(*record))
            continue;
        Result<void> entered = PrivateRegisterDataTypeOnce(*record, false);
        if (!entered)
            return entered;
    }
    return RegisterStringDataTypeConversions();
}

[[maybe_unused]] const bool g_unitRecorded = []
{
    TranslationUnit& unit = ::zelvoFileRegistration.unit;
    InitTranslationUnit(unit, g_kernelModule, "??", 0);
    for (Int i = 0; i < UNIT_USE_COUNT; ++i)
    {
        if (UNIT_USES[i].entity)
            AddEntityDependency(g_unitUses[i], *UNIT_USES[i].entity, unit, UNIT_USES[i].text, 0);
        else
            AddNamedDependency(g_unitUses[i], UNIT_USES[i].text, unit, nullptr, 0);
    }
    return true;
}();

} // namespace

ZELVO_CONFIG_BOOL(g_disableStringAccessCheck, false, Int32(CONFIGURATION_CATEGORY::NEVER), "");

ZELVO_DETAIL_STATIC_INIT(
    InitEntityDefinitionFor(g_xstringImplementation, StringInterface::_record, ::zelvoFileRegistration.unit, __FILE__,
                            XSTRING_IMPLEMENTATION_FLAGS);
    g_xstringImplementation._implementationName = XSTRING_IMPLEMENTATION_NAME;
    g_xstringImplementation._filler = &detail::FillMethodTable<StringInterface, &FillStringMethodTable>;
    g_xstringImplementation._init = &StartStrings; g_xstringImplementation._stop = &StopStrings;
    g_xstringImplementation._makeDataType = &MakeStringType;
    g_xstringImplementation._staticDataType = &g_stringInterfaceType.Get())
static AtBinaryExit g_destructStringInterfaceType{&DestructStringInterfaceType};

// The rest of the CString implementation's record is filled where its operations are.
ZELVO_DETAIL_STATIC_INIT(g_cstringImplementation._makeDataType = &MakeCStringType;
                         g_cstringImplementation._staticDataType = &g_cstringInterfaceType.Get())
static AtBinaryExit g_destructCStringInterfaceType{&DestructCStringInterfaceType};

ZELVO_DETAIL_STATIC_INIT(RemoveUseOf(::zelvoFileRegistration.unit, UnicodeUtilsInterface::_record);
                         InitInitializationRecord(::zelvoInitializationRecord, "xstring_impl", &InitXStringUnit,
                                                  nullptr, ::zelvoFileRegistration.unit))

} // namespace zelvo
