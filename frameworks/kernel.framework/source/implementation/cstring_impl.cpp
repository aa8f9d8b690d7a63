// CStringImpl, the block behind zelvo::CString: its 39 operations, its registration as the implementation of
// net.zelvo.interface.cstring, the handle, and the CString forms of strings and ids.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "zelvo/arrayinterface.h"
#include "zelvo/cstring.h"
#include "zelvo/errorbase.h"
#include "zelvo/internedid.h"
#include "zelvo/module.h"
#include "zelvo/output.h"
#include "zelvo/refcount.h"
#include "zelvo/streamconversion.h"
#include "zelvo/system.h"
#include "zelvo/unicodeutils.h"

namespace zelvo
{

// Implements a byte string as a counted block with copy-on-write handles. A block stores nothing,
// refers to constant text it does not own, or owns a buffer; _count includes the closing zero
// byte. CString holds a block or null: its editing methods go through MakeWritable, which clones a
// shared block, and then call the interface slot bound to CStringImpl, while reading methods pass
// the held block straight on. New blocks come without a reference, so Adopt, MakeWritable or the
// start hook sets the count word before a block is shared. The start hook makes a shared empty
// block and the stop hook drops it.
ZELVO_STATIC_INTERFACE_DEFINE_BOUND(CStringInterface, "net.zelvo.interface.cstring", ZELVO_CSTRING_METHODS,
                                    CStringImpl);

namespace
{

constexpr SourceLocation LOCATION_BLOCK{"cstring_impl", 30, nullptr};
constexpr SourceLocation LOCATION_BUFFER{"cstring_impl", 31, nullptr};

// Callers pass __LINE__, so the error carries the line of the failing call and not that of this
// helper.
Error OutOfMemory(Int line)
{
    return CreateOutOfMemoryError(SourceLocation{"cstring_impl", line, nullptr});
}

Error IllegalArgument(Int line)
{
    return CreateIllegalArgumentError(SourceLocation{"cstring_impl", line, nullptr});
}

Error NullBlock(Int line)
{
    return CreateNullptrError(SourceLocation{"cstring_impl", line, nullptr});
}

// The text every empty string hands out.
constexpr Char EMPTY_TEXT[1] = {0};

// The empty block that serves before the start hook made the shared one and after the stop hook freed it. It
// carries a counted-block header whose count word is so high that no release ever reaches the last reference.
struct alignas(16) FallbackEmpty
{
    // The second word ends right where the block begins and stands for the count word that an
    // allocated block has in front of it; the first word stays zero.
    UInt64 header[2];
    CStringImpl block;
    // The block's _data points at these zero bytes, so a read through it finds a terminator
    // although _count is 0.
    Char text[8];
};
constexpr UInt64 FALLBACK_COUNT_WORD = UInt64(1) << 62;
// The initializer refers to the object's own text member. That address is a constant, so constinit
// holds and the block is usable before dynamic initialization runs.
constinit FallbackEmpty g_fallbackEmpty{{0, FALLBACK_COUNT_WORD}, {g_fallbackEmpty.text, 0, 0}, {}};
static_assert(offsetof(FallbackEmpty, block) == 16, "the count word sits right in front of the block");

// The shared empty block of the running object system (one reference held by the registration).
std::atomic<CStringImpl*> g_sharedEmpty{nullptr};

// The block's own address stands for "nothing stored": _data is then non-null with no buffer
// behind it. What lies there are the block's fields and not text, so readers have to look at
// _count first.
Char* BlockAsData(CStringImpl* self)
{
    return reinterpret_cast<Char*>(self);
}

// Plain char may be signed. Comparisons, case maps and the hash need byte values from 0 to 255 and
// therefore read the text through this view.
const UChar* Bytes(const CStringImpl* self)
{
    return reinterpret_cast<const UChar*>(self->_data);
}

// Back to nothing stored; owned storage is freed, constant text only forgotten.
void ResetBlock(CStringImpl* self)
{
    // This has to come before the fields are overwritten, since the buffer's address would be lost
    // afterwards.
    if (self->OwnsBuffer())
        System::Free(self->_data);
    self->_data = BlockAsData(self);
    self->_count = 0;
    self->_capacity = 0;
}

void DestroyBlock(void* block)
{
    ResetBlock(static_cast<CStringImpl*>(block));
}

// An insertion position (negative: + length + 1).
Int NormalizePosition(Int position, Int length)
{
    // With length 5, -1 becomes 5 (behind the last byte) and -6 becomes 0. -7 becomes -1 and stays
    // negative, which is how callers notice a position before the text.
    return position < 0 ? position + length + 1 : position;
}

// The byte count of an end word for a range that starts at position; saturates instead of wrapping, so a
// nonsensical range stays out of range.
Int RangeCount(Int position, Int end, Int length)
{
    // An end word carries its kind in the lowest bit. Odd means a byte count: 7 is 3 bytes. Even
    // means a stop position: 14 is stop 7, which from position 2 makes 5 bytes.
    if (end & 1)
        return end >> 1;
    Int stop = end >> 1;
    // Negative stops follow the rule of NormalizePosition: the word -2 is stop -1, the end of the
    // text. With length 10 and position 2 that gives stop 10 and count 8.
    if (stop < 0)
        stop += length + 1;
    Int count;
    // The subtraction can overflow when stop and position differ in sign. The saturated value
    // keeps the true sign, so callers see a negative or a far too large count.
    if (__builtin_sub_overflow(stop, position, &count))
        return stop < position ? INT64_MIN : INT64_MAX;
    return count;
}

// The array growth rule for a block that needs needed bytes: needed * 3 / 2 rounded up to 16; 0 on overflow.
Int GrowthCapacity(Int needed)
{
    // Keeps needed * 3 from overflowing before the division. Example: needed 23 gives 34 and is
    // rounded up to 48; needed 11 gives 16 and stays there.
    if (needed > INT64_MAX / 3)
        return 0;
    Int capacity = needed * 3 / 2;
    if (capacity > INT64_MAX - 15)
        return 0;
    capacity = (capacity + 15) & ~Int(15);
    return capacity == 0 ? 16 : capacity;
}

// Moves constant text into an exact buffer of the block's own, so that it may be changed. False when out of
// memory (nothing changed).
Bool OwnConstantText(CStringImpl* self)
{
    if (!self->IsConstant())
        return true;
    // Exactly _count bytes, terminator included and nothing to spare: a later insertion has to
    // grow this buffer again.
    Char* buffer = static_cast<Char*>(System::Alloc(self->_count, LOCATION_BUFFER));
    if (!buffer)
        return false;
    std::memcpy(buffer, self->_data, size_t(self->_count));
    self->_data = buffer;
    self->_capacity = self->_count;
    return true;
}

// Opens a gap of n > 0 bytes at position (0 .. length) and answers its address; null when out of memory, with
// the text unchanged. A string that never stored a byte gets its terminator first (a 16-byte first buffer).
Char* InsertSpace(CStringImpl* self, Int position, Int n)
{
    // A count of 0 means that not even a terminator is stored, so room for one is added: 5 bytes
    // inserted into a fresh block need 6.
    Int count = self->_count == 0 ? 1 : self->_count;
    Int needed;
    if (__builtin_add_overflow(count, n, &needed))
        return nullptr;
    if (self->IsConstant())
    {
        // Constant text goes straight into a buffer of the grown size. Calling OwnConstantText
        // first would allocate an exact buffer just to outgrow it. The constant text itself is not
        // freed.
        Int capacity = GrowthCapacity(needed);
        Char* buffer = capacity ? static_cast<Char*>(System::Alloc(capacity, LOCATION_BUFFER)) : nullptr;
        if (!buffer)
            return nullptr;
        std::memcpy(buffer, self->_data, size_t(self->_count));
        self->_data = buffer;
        self->_capacity = capacity;
    }
    else if (needed > self->_capacity)
    {
        // The first buffer is 16 bytes whenever that is enough. The growth rule alone would turn
        // needed 12 into 18 and then 32.
        Int capacity = self->_capacity <= 0 && needed <= 16 ? 16 : GrowthCapacity(needed);
        if (capacity == 0)
            return nullptr;
        // Realloc may see a buffer of the block's own and nothing else: with nothing stored, _data
        // is the address of the block itself.
        void* buffer = self->OwnsBuffer() ? System::Realloc(self->_data, capacity, LOCATION_BUFFER)
                                          : System::Alloc(capacity, LOCATION_BUFFER);
        if (!buffer)
            return nullptr;
        self->_data = static_cast<Char*>(buffer);
        self->_capacity = capacity;
    }
    // Must run before the move below, which expects a terminator to carry along, and after the
    // allocation, so that a failure leaves the block untouched.
    if (self->_count == 0)
    {
        self->_data[0] = 0;
        self->_count = 1;
    }
    // The tail moves with its terminator. Example: "abcd" has count 5; a gap of 2 at position 1
    // moves the 4 bytes from index 1 to index 3, and the count becomes 7. The gap keeps old bytes
    // until the caller fills it.
    std::memmove(self->_data + position + n, self->_data + position, size_t(self->_count - position));
    self->_count += n;
    return self->_data + position;
}

// Inserts n bytes at position (0 .. length). The bytes may lie in the block's own buffer: they are found again
// after the gap was opened.
Bool InsertBytes(CStringImpl* self, Int position, const Char* bytes, Int n)
{
    if (n <= 0)
        return true;
    const Char* old = self->_data;
    // The addresses are compared as integers because ordering pointers into unrelated objects has
    // no defined result. Constant text needs no such care: InsertSpace copies it and leaves the
    // original where it is.
    Bool inside = self->OwnsBuffer() && UIntPtr(bytes) >= UIntPtr(old) && UIntPtr(bytes) < UIntPtr(old + self->_count);
    // An offset survives the reallocation in InsertSpace, whereas the pointer would then refer to
    // freed memory.
    Int offset = inside ? Int(bytes - old) : 0;
    Char* gap = InsertSpace(self, position, n);
    if (!gap)
        return false;
    if (!inside)
    {
        std::memcpy(gap, bytes, size_t(n));
        return true;
    }
    // Read _data again, as the buffer may have moved. Source bytes that end before the gap kept
    // their offset; those that began at or behind it now lie n bytes further on.
    const Char* data = self->_data;
    if (offset + n <= position)
        std::memcpy(gap, data + offset, size_t(n));
    else if (offset >= position)
        std::memcpy(gap, data + offset + n, size_t(n));
    else
    {
        // The source straddles the gap and is copied in two pieces. Example: in "abcdef" the 4
        // bytes from offset 1 go in at position 3: "bc" comes from offset 1, "de" from offset 3 +
        // 4, and the text becomes "abcbcdedef".
        Int before = position - offset;
        std::memcpy(gap, data + offset, size_t(before));
        std::memcpy(gap + before, data + position + n, size_t(n - before));
    }
    return true;
}

// Removes n bytes at position (the range lies within the text); the terminator stays.
Bool EraseBytes(CStringImpl* self, Int position, Int n)
{
    // Leaving here first spares constant text a copy when nothing is removed.
    if (n <= 0)
        return true;
    if (!OwnConstantText(self))
        return false;
    // The count takes in the terminator. Example: removing 3 bytes at position 1 of "hello" moves
    // "o" and its zero, 2 bytes, and leaves count 3. The capacity stays as it was.
    std::memmove(self->_data + position, self->_data + position + n, size_t(self->_count - position - n));
    self->_count -= n;
    return true;
}

// A new block without a reference holding n bytes (growth rule); null when out of memory.
CStringImpl* NewBlockWith(const Char* bytes, Int n, const SourceLocation& location)
{
    // For n of 0 the block is returned with nothing stored, so null means a failed allocation and
    // not an empty text.
    CStringImpl* block = CStringImpl::Alloc(location);
    if (!block || n <= 0)
        return block;
    if (!InsertBytes(block, 0, bytes, n))
    {
        CStringImpl::Free(block);
        return nullptr;
    }
    return block;
}

// The byte as the case maps see it; a mapping beyond one byte keeps the byte.
template <Utf32Char (*MAP)(Utf32Char)> UChar MapByte(UChar byte)
{
    // Each byte is mapped as one code point, so a mapped text keeps its length. Unicode's upper
    // case of 0xFF is U+0178, which does not fit a byte, so 0xFF stays.
    Utf32Char mapped = MAP(Utf32Char(byte));
    return mapped <= 0xFF ? UChar(mapped) : byte;
}

UChar UpperByte(UChar byte)
{
    return MapByte<&UnicodeUtilsImpl::UpperCase>(byte);
}

// Forward search of m bytes over a text of length bytes; the text bytes may be mapped to upper case.
Int SearchForward(const UChar* text, Int length, const UChar* needle, Int m, Int start, Bool upper)
{
    // An empty needle is found nowhere, not at the start position.
    if (m <= 0)
        return -1;
    start = NormalizePosition(start, length);
    // The start has to lie on a byte of the text. A start of -1 becomes length and finds nothing,
    // unlike in the backward search.
    if (start < 0 || start >= length || m > length || length - start < m)
        return -1;
    for (Int candidate = start; candidate <= length - m; ++candidate)
    {
        Int i = 0;
        // With upper set just the text is mapped, so the needle has to be in upper case already:
        // in "Abc" the needle "BC" is found at 1 and "bc" is not found.
        while (i < m && (upper ? UpperByte(text[candidate + i]) : text[candidate + i]) == needle[i])
            ++i;
        if (i == m)
            return candidate;
    }
    return -1;
}

// Backward search: the last match that begins before start.
Int SearchBackward(const UChar* text, Int length, const UChar* needle, Int m, Int start, Bool upper)
{
    if (m <= 0)
        return -1;
    start = NormalizePosition(start, length);
    // Here start may equal length, which means searching the whole text from its end.
    if (start < 0 || start > length || m > length)
        return -1;
    // A match must begin before start but may reach past it, and it must fit into the text. In
    // "abab" a two-byte needle with start 4 begins at min(4, 3) - 1 = 2; with start 2 it begins at
    // 1.
    for (Int candidate = std::min(start, length + 1 - m) - 1; candidate >= 0; --candidate)
    {
        Int i = 0;
        while (i < m && (upper ? UpperByte(text[candidate + i]) : text[candidate + i]) == needle[i])
            ++i;
        if (i == m)
            return candidate;
    }
    return -1;
}

// Compares instead of subtracting, since the difference of two Int values could overflow.
COMPARERESULT Order(Int a, Int b)
{
    return a < b ? COMPARERESULT::LESS : (a > b ? COMPARERESULT::GREATER : COMPARERESULT::EQUAL);
}

// Two different code points by the character rule of the Unicode utilities; a comparison that cannot be made
// (work arrays that cannot grow) falls back to the code points' order, so the result stays -1, 0 or 1.
COMPARERESULT CompareCharacters(Utf32Char a, Utf32Char b)
{
    COMPARERESULT order = UnicodeUtilsImpl::UniCodeCompare(a, b);
    return order == COMPARERESULT::INCOMPARABLE ? Order(Int(a), Int(b)) : order;
}

Bool IsDigit(UChar c)
{
    return c >= '0' && c <= '9';
}

Bool IsBlank(UChar c)
{
    // Takes in the zero byte and the control characters besides the space. The parameter is
    // unsigned, so bytes from 128 on are not blank.
    return c <= 32;
}

// Replaces every occurrence of m > 0 bytes by r bytes; the new text is built beside the old one and swapped
// in on success, so that a failure leaves the string as it was.
Result<Int> ReplaceBytes(CStringImpl* self, const Char* find, Int m, const Char* with, Int r)
{
    const UChar* text = Bytes(self);
    Int length = self->Length();
    const UChar* needle = reinterpret_cast<const UChar*>(find);
    Int occurrences = 0;
    // This first pass counts, so that one allocation of the exact size is enough. The search
    // resumes behind a match, so matches do not overlap: "aa" occurs once in "aaa".
    for (Int at = SearchForward(text, length, needle, m, 0, false); at >= 0;
         at = at + m < length ? SearchForward(text, length, needle, m, at + m, false) : -1)
        ++occurrences;
    // Without a match the block is not touched, and constant text stays constant.
    if (occurrences == 0)
        return Int(0);
    Int grown;
    Int newLength;
    // r - m is negative when the text shrinks. Example: "a-b-c" with "-" replaced by "--" grows by
    // 2 * 1 from 5 to 7 bytes. The last test leaves room for the terminator added below.
    if (__builtin_mul_overflow(occurrences, r - m, &grown) || __builtin_add_overflow(length, grown, &newLength) ||
        newLength > INT64_MAX - 1)
        return OutOfMemory(__LINE__);
    Char* buffer = static_cast<Char*>(System::Alloc(newLength + 1, LOCATION_BUFFER));
    if (!buffer)
        return OutOfMemory(__LINE__);
    Char* out = buffer;
    Int from = 0;
    // Must walk the matches exactly as the counting loop does, since the buffer size rests on that
    // count. Each round copies the text up to the match and then the replacement.
    for (Int at = SearchForward(text, length, needle, m, 0, false); at >= 0;
         at = at + m < length ? SearchForward(text, length, needle, m, at + m, false) : -1)
    {
        std::memcpy(out, self->_data + from, size_t(at - from));
        out += at - from;
        if (r > 0)
            std::memcpy(out, with, size_t(r));
        out += r;
        from = at + m;
    }
    std::memcpy(out, self->_data + from, size_t(length - from));
    buffer[newLength] = 0;
    // The old buffer is freed after the last copy, because find and with may point into it when
    // the string is replaced by or within itself.
    if (self->OwnsBuffer())
        System::Free(self->_data);
    self->_data = buffer;
    self->_count = newLength + 1;
    self->_capacity = newLength + 1;
    return occurrences;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// The operations
// ---------------------------------------------------------------------------------------------------------

void CStringImpl::ResetStorage()
{
    ResetBlock(this);
}

const CStringImpl* CStringImpl::GetEmpty()
{
    // The acquire load pairs with the exchange in StartCStrings, so a thread that sees the pointer
    // also sees the block's fields. The answer can change between calls when a hook runs.
    CStringImpl* shared = g_sharedEmpty.load(std::memory_order_acquire);
    return shared ? shared : &g_fallbackEmpty.block;
}

void CStringImpl::Free(CStringImpl* self)
{
    // The fallback block is static storage and must not reach the allocator.
    if (!self || self == &g_fallbackEmpty.block)
        return;
    // DestroyBlock goes along so that an owned text buffer is freed together with the block.
    System::PrivateFreeWithDestructor(self, &DestroyBlock);
}

Int CStringImpl::GetLength(const CStringImpl* self)
{
    return OrEmpty(self)->Length();
}

Result<void> CStringImpl::Init(CStringImpl* self, Int count, Char fill)
{
    if (!self)
        return NullBlock(__LINE__);
    // INT64_MAX is refused because count + 1, the size with the terminator, would overflow. The
    // old text is dropped in this case too.
    if (count < 0 || count == INT64_MAX)
    {
        ResetBlock(self);
        return OutOfMemory(__LINE__);
    }
    if (!self->OwnsBuffer() || self->_capacity < count + 1)
    {
        // An empty result needs no buffer when the block has none that could be kept: going back
        // to "nothing stored" cannot fail.
        if (count == 0)
        {
            ResetBlock(self);
            return OK;
        }
        // Allocates exactly count + 1 bytes, not by the growth rule. Constant text is just left
        // behind, as its bytes are not wanted any more.
        void* buffer = self->OwnsBuffer() ? System::Realloc(self->_data, count + 1, LOCATION_BUFFER)
                                          : System::Alloc(count + 1, LOCATION_BUFFER);
        if (!buffer)
        {
            // The text is given up either way; what is kept is the buffer.
            if (self->OwnsBuffer())
            {
                self->_data[0] = 0;
                self->_count = 1;
            }
            else
                ResetBlock(self);
            return OutOfMemory(__LINE__);
        }
        self->_data = static_cast<Char*>(buffer);
        self->_capacity = count + 1;
    }
    // For count 0 with an owned buffer this writes nothing; the terminator alone makes the text
    // empty, and the capacity is kept for later use.
    std::memset(self->_data, fill, size_t(count));
    self->_data[count] = 0;
    self->_count = count + 1;
    return OK;
}

Result<void> CStringImpl::Shrink(CStringImpl* self)
{
    if (!self)
        return NullBlock(__LINE__);
    Int count = self->_count == 0 ? 1 : self->_count;
    // An exact buffer is left alone. A block with nothing stored goes on and gets a buffer of one
    // byte that holds the terminator.
    if (self->_count != 0 && self->_capacity == count)
        return OK;
    // The text is copied to a new buffer before the old one is freed, so a failure leaves the
    // string unchanged. Example: "abc" in a 16-byte buffer ends up in one of 4 bytes.
    Char* buffer = static_cast<Char*>(System::Alloc(count, LOCATION_BUFFER));
    if (!buffer)
        return OutOfMemory(__LINE__);
    if (self->_count == 0)
        buffer[0] = 0;
    else
        std::memcpy(buffer, self->_data, size_t(count));
    if (self->OwnsBuffer())
        System::Free(self->_data);
    self->_data = buffer;
    self->_count = count;
    self->_capacity = count;
    return OK;
}

Result<void> CStringImpl::Append(CStringImpl* self, const CStringImpl* source)
{
    // A null source is nothing to append, and this is tested before self is.
    if (!source)
        return OK;
    // Position -1 is the end of this text. End word -2 is the even form of stop -1, the end of the
    // source, so the whole source goes in.
    return Insert(self, -1, source, 0, -2);
}

Result<void> CStringImpl::AppendBytes(CStringImpl* self, const Char* bytes, Int count)
{
    if (!self)
        return NullBlock(__LINE__);
    // Null bytes are accepted together with count 0.
    if (count < 0 || (!bytes && count > 0))
        return IllegalArgument(__LINE__);
    if (!InsertBytes(self, self->Length(), bytes, count))
        return OutOfMemory(__LINE__);
    return OK;
}

Int CStringImpl::FindIndex(const CStringImpl* self, const CStringImpl* needle, Int start)
{
    self = OrEmpty(self);
    needle = OrEmpty(needle);
    return SearchForward(Bytes(self), self->Length(), Bytes(needle), needle->Length(), start, false);
}

Int CStringImpl::FindLastIndex(const CStringImpl* self, const CStringImpl* needle, Int start)
{
    self = OrEmpty(self);
    needle = OrEmpty(needle);
    return SearchBackward(Bytes(self), self->Length(), Bytes(needle), needle->Length(), start, false);
}

Int CStringImpl::FindCharIndex(const CStringImpl* self, Char c, Int start)
{
    self = OrEmpty(self);
    // The one-byte needle is made unsigned to match the text view; otherwise characters from 128
    // on might never compare equal.
    UChar byte = UChar(c);
    return SearchForward(Bytes(self), self->Length(), &byte, 1, start, false);
}

Int CStringImpl::FindLastCharIndex(const CStringImpl* self, Char c, Int start)
{
    self = OrEmpty(self);
    UChar byte = UChar(c);
    return SearchBackward(Bytes(self), self->Length(), &byte, 1, start, false);
}

Int CStringImpl::FindUpperIndex(const CStringImpl* self, const CStringImpl* needle, Int start)
{
    self = OrEmpty(self);
    needle = OrEmpty(needle);
    return SearchForward(Bytes(self), self->Length(), Bytes(needle), needle->Length(), start, true);
}

Int CStringImpl::FindLastUpperIndex(const CStringImpl* self, const CStringImpl* needle, Int start)
{
    self = OrEmpty(self);
    needle = OrEmpty(needle);
    return SearchBackward(Bytes(self), self->Length(), Bytes(needle), needle->Length(), start, true);
}

Result<void> CStringImpl::Erase(CStringImpl* self, Int position, Int end)
{
    if (!self)
        return NullBlock(__LINE__);
    Int length = self->Length();
    position = NormalizePosition(position, length);
    if (position < 0 || position > length)
        return IllegalArgument(__LINE__);
    Int n = RangeCount(position, end, length);
    // A range past the end is an error here and is not cut to the text, and nothing has changed
    // yet. Example: Erase(1, 5) on "hello" means 2 bytes from position 1 and leaves "hlo".
    if (n < 0 || n > length - position)
        return IllegalArgument(__LINE__);
    if (!EraseBytes(self, position, n))
        return OutOfMemory(__LINE__);
    return OK;
}

Result<void> CStringImpl::Insert(CStringImpl* self, Int position, const CStringImpl* source, Int start, Int end)
{
    if (!self)
        return NullBlock(__LINE__);
    source = OrEmpty(source);
    Int length = self->Length();
    position = NormalizePosition(position, length);
    if (position < 0 || position > length)
        return IllegalArgument(__LINE__);
    Int sourceLength = source->Length();
    start = NormalizePosition(start, sourceLength);
    Int stop;
    if (end & 1)
    {
        // The same end word as in RangeCount, turned into a stop position. In "hello" with start
        // 1, the word 7 (3 bytes) and the word 8 (stop 4) both select "ell".
        if (__builtin_add_overflow(start, end >> 1, &stop))
            return IllegalArgument(__LINE__);
    }
    else
        stop = NormalizePosition(end >> 1, sourceLength);
    // One test covers a negative start, a reversed range and a stop behind the source, so the
    // length handed to InsertBytes is between 0 and sourceLength.
    if (start < 0 || start > stop || stop > sourceLength)
        return IllegalArgument(__LINE__);
    // The source may be this very block; InsertBytes finds the bytes again after the buffer has
    // moved.
    if (!InsertBytes(self, position, source->_data + start, stop - start))
        return OutOfMemory(__LINE__);
    return OK;
}

Result<void> CStringImpl::InsertChar(CStringImpl* self, Int position, Char c)
{
    if (!self)
        return NullBlock(__LINE__);
    Int length = self->Length();
    position = NormalizePosition(position, length);
    if (position < 0 || position > length)
        return OutOfMemory(__LINE__);
    // The byte comes by value and cannot lie in the buffer, so the gap is opened directly without
    // the checks of InsertBytes.
    Char* gap = InsertSpace(self, position, 1);
    if (!gap)
        return OutOfMemory(__LINE__);
    *gap = c;
    return OK;
}

CStringImpl* CStringImpl::GetPart(const CStringImpl* self, Int position, Int end)
{
    self = OrEmpty(self);
    Int length = self->Length();
    position = NormalizePosition(position, length);
    Int n = RangeCount(position, end, length);
    Int stop;
    // The checked addition also catches the saturated counts from RangeCount. With length 5 and
    // position 2, a count of 3 is accepted and a count of 4 ends here.
    if (__builtin_add_overflow(position, n, &stop) || stop > length)
    {
        OutputText(OUTPUT::CRITICAL | OUTPUT::HEADER, "Stop: This is not allowed, invoking call needs to be fixed.",
                   __LINE__, __FILE__);
        return nullptr;
    }
    // An empty range gives null as well, so a caller cannot tell it from a failed allocation; the
    // handle's Adopt turns either into an empty string.
    if (position < 0 || n <= 0)
        return nullptr;
    return NewBlockWith(self->_data + position, n, LOCATION_BLOCK);
}

namespace
{
template <Utf32Char (*MAP)(Utf32Char)> CStringImpl* MapCopy(const CStringImpl* self)
{
    self = CStringImpl::OrEmpty(self);
    CStringImpl* block = CStringImpl::Alloc(LOCATION_BLOCK);
    if (!block)
        return nullptr;
    // At least the terminator is stored: mapping an empty text gives a block with a one-byte
    // buffer.
    Int count = self->_count == 0 ? 1 : self->_count;
    Char* buffer = static_cast<Char*>(System::Alloc(count, LOCATION_BUFFER));
    if (!buffer)
    {
        CStringImpl::Free(block);
        return nullptr;
    }
    const UChar* from = Bytes(self);
    // Stops before the last byte, which is the terminator and is written on its own below. That
    // also keeps the loop from reading a block with nothing stored.
    for (Int i = 0; i < count - 1; ++i)
        buffer[i] = Char(MapByte<MAP>(from[i]));
    buffer[count - 1] = 0;
    // The block takes the buffer over once it is completely filled. It still has no reference; the
    // caller sets the count word.
    block->_data = buffer;
    block->_count = count;
    block->_capacity = count;
    return block;
}
} // namespace

CStringImpl* CStringImpl::ToUpper(const CStringImpl* self)
{
    return MapCopy<&UnicodeUtilsImpl::UpperCase>(self);
}

CStringImpl* CStringImpl::ToLower(const CStringImpl* self)
{
    return MapCopy<&UnicodeUtilsImpl::LowerCase>(self);
}

COMPARERESULT CStringImpl::ComparePart(const CStringImpl* self, const CStringImpl* other, CompareMode mode,
                                       Int position, Int end)
{
    self = OrEmpty(self);
    other = OrEmpty(other);
    Int length = self->Length();
    position = NormalizePosition(position, length);
    // A position before the text makes this side the lesser one, whatever the other text holds.
    if (position < 0)
        return COMPARERESULT::LESS;
    Int n = RangeCount(position, end, length);
    // Unlike Erase and GetPart, a comparison cuts the range to the text: with length 5, position 3
    // and a count of 10, p is 2. A negative count becomes 0.
    Int p = std::min(std::max(length - position, Int(0)), n);
    if (p < 0)
        p = 0;
    Int o = other->Length();
    // The offset is added just for a part with bytes in it, since a position behind the text would
    // give an address outside the buffer.
    const UChar* a = Bytes(self) + (p > 0 ? position : 0);
    const UChar* b = Bytes(other);
    if (mode == CompareMode::BYTEWISE)
    {
        // Length decides before content in this mode, so "b" comes before "aa". It is a total
        // order, but not an alphabetical one.
        if (p != o)
            return Order(p, o);
        int order = p > 0 ? std::memcmp(a, b, size_t(p)) : 0;
        return order < 0 ? COMPARERESULT::LESS : (order > 0 ? COMPARERESULT::GREATER : COMPARERESULT::EQUAL);
    }
    // The unsigned cast sends negative values past the limit as well, so an unknown mode compares
    // by characters.
    if (UInt32(mode) > UInt32(CompareMode::NOCASE_NUMBERS))
        mode = CompareMode::CHARACTERS;
    if (p <= 0 || o <= 0)
        return Order(p, o);
    Bool numbers = mode == CompareMode::CHARACTERS_NUMBERS || mode == CompareMode::NOCASE_NUMBERS;
    Bool nocase = mode == CompareMode::NOCASE || mode == CompareMode::NOCASE_NUMBERS;
    Int i = 0;
    Int j = 0;
    while (i < p && j < o)
    {
        // Both sides must be at a digit. Otherwise a digit is compared with the other character by
        // the rule further down.
        if (numbers && IsDigit(a[i]) && IsDigit(b[j]))
        {
            // Digit runs by value: leading zeros skipped, then the longer run is the larger number, then the
            // digits decide. Runs of any length compare correctly.
            Int aEnd = i;
            while (aEnd < p && IsDigit(a[aEnd]))
                ++aEnd;
            Int bEnd = j;
            while (bEnd < o && IsDigit(b[bEnd]))
                ++bEnd;
            Int aFirst = i;
            // Stops one short of the end of the run, so a run of zeros keeps its last one and
            // "000" counts as the single digit 0.
            while (aFirst < aEnd - 1 && a[aFirst] == '0')
                ++aFirst;
            Int bFirst = j;
            while (bFirst < bEnd - 1 && b[bFirst] == '0')
                ++bFirst;
            Int aDigits = aEnd - aFirst;
            Int bDigits = bEnd - bFirst;
            // Example: "file10" against "file9" has 2 digits against 1 and is greater, although
            // '1' comes before '9'.
            if (aDigits != bDigits)
                return Order(aDigits, bDigits);
            int order = std::memcmp(a + aFirst, b + bFirst, size_t(aDigits));
            if (order != 0)
                return order < 0 ? COMPARERESULT::LESS : COMPARERESULT::GREATER;
            // Equal values skip both runs whole, even when their lengths differ. "a007" and "a7"
            // agree up to here, and the remaining length test at the end makes the longer one
            // greater.
            i = aEnd;
            j = bEnd;
            continue;
        }
        if (a[i] != b[j])
        {
            Utf32Char x = a[i];
            Utf32Char y = b[j];
            if (nocase)
            {
                // Both sides are mapped for this comparison alone. Characters that become equal
                // are passed over, so texts that differ in case can compare as equal.
                x = UnicodeUtilsImpl::TitleCase(x);
                y = UnicodeUtilsImpl::TitleCase(y);
            }
            if (x != y)
            {
                // Different characters may still rank as equal; then the walk goes on and a later
                // position decides.
                COMPARERESULT order = CompareCharacters(x, y);
                if (order != COMPARERESULT::EQUAL)
                    return order;
            }
        }
        ++i;
        ++j;
    }
    // Reached when one text ran out without a difference: the shorter one is less, and equal
    // lengths mean equal.
    return Order(p, o);
}

UInt64 CStringImpl::GetHashCode(const CStringImpl* self)
{
    self = OrEmpty(self);
    UInt64 h = 0;
    const UChar* bytes = Bytes(self);
    // Overflow wraps, which is defined for unsigned values. "ab" gives 97 * 31 + 98 = 3105, and an
    // empty text gives 0. Unsigned bytes make the result independent of the sign of char.
    for (Int i = 0, length = self->Length(); i < length; ++i)
        h = h * 31 + bytes[i];
    return h;
}

UniqueHash CStringImpl::GetUniqueHashCode(const CStringImpl* self)
{
    self = OrEmpty(self);
    return ComputeUniqueHash(self->_data, self->Length());
}

void CStringImpl::SetChar(CStringImpl* self, Int index, Char c)
{
    if (!self)
        return;
    Int length = self->Length();
    // An index counts bytes and not gaps, so -1 is the last byte here, whereas as an insertion
    // position it lies behind the last byte.
    if (index < 0)
        index += length;
    // The range is tested first, so a bad index does not cause a copy of constant text. A failed
    // copy is passed over silently, as there is no result to report it in.
    if (index < 0 || index >= length || !OwnConstantText(self))
        return;
    self->_data[index] = c;
}

Char CStringImpl::GetChar(const CStringImpl* self, Int index)
{
    self = OrEmpty(self);
    Int length = self->Length();
    if (index < 0)
        index += length;
    // The same 0 is returned for a stored zero byte, so callers that must tell the two apart have
    // to compare the index with the length.
    if (index < 0 || index >= length)
        return 0;
    return self->_data[index];
}

Result<void> CStringImpl::GetUtf32(const CStringImpl* self, Utf32CharArray& result)
{
    self = OrEmpty(self);
    Int length = self->Length();
    if (!result.Resize(length, COLLECTION_RESIZE_FLAGS::ON_GROW_UNINITIALIZED))
        return OutOfMemory(__LINE__);
    const UChar* bytes = Bytes(self);
    Utf32Char* out = result.GetFirst();
    // One byte becomes one code point, with no decoding. Going through the unsigned view keeps
    // 0xE9 at 0xE9 instead of extending its sign.
    for (Int i = 0; i < length; ++i)
        out[i] = Utf32Char(bytes[i]);
    return OK;
}

Result<void> CStringImpl::TrimLeft(CStringImpl* self)
{
    if (!self)
        return NullBlock(__LINE__);
    Int length = self->Length();
    const UChar* bytes = Bytes(self);
    Int n = 0;
    while (n < length && IsBlank(bytes[n]))
        ++n;
    // The blanks are counted first and removed in a single move. An all-blank text becomes empty
    // but keeps its buffer.
    if (!EraseBytes(self, 0, n))
        return OutOfMemory(__LINE__);
    return OK;
}

Result<void> CStringImpl::TrimRight(CStringImpl* self)
{
    if (!self)
        return NullBlock(__LINE__);
    Int length = self->Length();
    const UChar* bytes = Bytes(self);
    Int first = length;
    while (first > 0 && IsBlank(bytes[first - 1]))
        --first;
    // Erasing at the tail just brings the terminator forward to first.
    if (!EraseBytes(self, first, length - first))
        return OutOfMemory(__LINE__);
    return OK;
}

Result<void> CStringImpl::Split(const CStringImpl* self, const CStringImpl* separator, Bool trim,
                                const CStringSplitReceiver& receiver)
{
    self = OrEmpty(self);
    separator = OrEmpty(separator);
    Int m = separator->Length();
    // With an empty separator the search would find nothing and the text would pass as a single
    // part, so it is refused.
    if (m == 0)
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "Split symbol missing.");
    Int length = self->Length();
    const UChar* bytes = Bytes(self);
    // A text ending in a separator gives no last empty part: "a,b," yields "a" and "b". Empty
    // parts elsewhere are delivered: "a,,b" yields three. An empty text makes no call to the
    // receiver.
    for (Int i = 0; i < length;)
    {
        Int found = SearchForward(bytes, length, Bytes(separator), m, i, false);
        Int stop = found < 0 ? length : found;
        Int first = i;
        Int last = stop;
        if (trim)
        {
            // Trimming works on the part's bounds alone, so the search for the next separator is
            // not affected. A part of blanks shrinks to an empty one.
            while (first < last && IsBlank(bytes[first]))
                ++first;
            while (last > first && IsBlank(bytes[last - 1]))
                --last;
        }
        CString part;
        if (last > first)
        {
            part = CString::Adopt(NewBlockWith(self->_data + first, last - first, LOCATION_BLOCK));
            // Adopt turns null into an empty handle, so the held block is tested to report a
            // failed allocation instead of delivering an empty part.
            if (!part.GetHeldImpl())
                return OutOfMemory(__LINE__);
        }
        // bytes and length were read before the loop, so the receiver must not change the block
        // being split. Its first error ends the split and is passed on.
        Result<void> received = receiver(part);
        if (!received)
            return received;
        if (found < 0)
            break;
        i = found + m;
    }
    return OK;
}

Result<Int> CStringImpl::Replace(CStringImpl* self, Char from, Char to)
{
    if (!self)
        return NullBlock(__LINE__);
    Int length = self->Length();
    Int count = 0;
    for (Int i = 0; i < length; ++i)
        count += self->_data[i] == from ? 1 : 0;
    // Counting first means that constant text is copied just when a byte will really change.
    // Replacing a character by itself still reports the matches.
    if (count == 0 || from == to)
        return count;
    if (!OwnConstantText(self))
        return OutOfMemory(__LINE__);
    for (Int i = 0; i < length; ++i)
    {
        if (self->_data[i] == from)
            self->_data[i] = to;
    }
    return count;
}

Result<Int> CStringImpl::ReplaceString(CStringImpl* self, const CStringImpl* from, const CStringImpl* to)
{
    if (!self)
        return NullBlock(__LINE__);
    from = OrEmpty(from);
    to = OrEmpty(to);
    // ReplaceBytes requires a needle of at least one byte, so nothing to look for counts as no
    // replacement.
    if (from->Length() == 0)
        return Int(0);
    return ReplaceBytes(self, from->_data, from->Length(), to->_data, to->Length());
}

Result<Int> CStringImpl::ReplaceCharByString(CStringImpl* self, Char from, const CStringImpl* to)
{
    if (!self)
        return NullBlock(__LINE__);
    to = OrEmpty(to);
    // The parameter itself serves as a one-byte needle; it lives until the call returns.
    return ReplaceBytes(self, &from, 1, to->_data, to->Length());
}

// The count word is not set here. Whoever turns the block into a shared object has to do so before
// a reference is added or released.
CStringImpl* CStringImpl::Alloc(const SourceLocation& location)
{
    auto* block = static_cast<CStringImpl*>(System::Alloc(Int(sizeof(CStringImpl)), location));
    if (!block)
        return nullptr;
    block->_data = BlockAsData(block);
    block->_count = 0;
    block->_capacity = 0;
    return block;
}

CStringImpl* CStringImpl::AllocCopy(const SourceLocation& location, const CStringImpl* source)
{
    source = OrEmpty(source);
    // The copy owns its bytes even when the source refers to constant text, and its capacity
    // follows the growth rule, which suits the edit it is usually made for.
    return NewBlockWith(source->_data, source->Length(), location);
}

Result<Int> CStringImpl::GetCStringBlock(const CStringImpl* self, Char* buffer, Int size)
{
    self = OrEmpty(self);
    if (!buffer || size <= 0)
        return Int(0);
    // One byte is kept for the terminator and longer text is cut: "hello" into a buffer of 4 gives
    // "hel" and the result 3.
    Int n = std::min(self->Length(), size - 1);
    if (n > 0)
        std::memcpy(buffer, self->_data, size_t(n));
    buffer[n] = 0;
    return n;
}

Result<void> CStringImpl::GetCStringAppendArray(const CStringImpl* self, ArrayInterface& bytes)
{
    self = OrEmpty(self);
    if (bytes.GetElementSize() != 1)
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "conversion of the wrong element types");
    Int length = self->Length();
    // The text goes in without its terminator, behind what the array already holds.
    if (length > 0 && !bytes.Insert(bytes.GetCount(), self->_data, length))
        return OutOfMemory(__LINE__);
    return OK;
}

Result<CStringBuffer> CStringImpl::Disconnect(CStringImpl* self)
{
    if (!self)
        return NullBlock(__LINE__);
    // Constant text is not the block's to give away: the receiver gets a copy it may free.
    if (!OwnConstantText(self))
        return OutOfMemory(__LINE__);
    // The count handed over includes the terminator. A block with nothing stored hands over null
    // and 0.
    CStringBuffer handed{self->OwnsBuffer() ? self->_data : nullptr, self->OwnsBuffer() ? self->_count : 0};
    // The fields are set by hand because ResetBlock would free the buffer that now belongs to the
    // receiver.
    self->_data = BlockAsData(self);
    self->_count = 0;
    self->_capacity = 0;
    return handed;
}

Result<void> CStringImpl::SetCString(CStringImpl* self, const Char* bytes, Int count)
{
    if (!self)
        return NullBlock(__LINE__);
    if (count < 0)
        count = bytes ? Int(std::strlen(bytes)) : 0;
    // The old text is given up from here on, so a failed allocation below leaves an empty string
    // and not the previous one. The bytes themselves stay in place, as the source may be among
    // them.
    self->_count = 0;
    if (!bytes || count == 0)
    {
        // Constant text is forgotten, while an owned buffer is kept with its capacity for the next
        // text.
        if (self->IsConstant())
            ResetBlock(self);
        return OK;
    }
    // Capacity must exceed count, not just equal it, to leave a byte for the terminator.
    if (self->OwnsBuffer() && self->_capacity > count)
    {
        // The bytes may be the string's own (a part of its internal data).
        std::memmove(self->_data, bytes, size_t(count));
    }
    else
    {
        // A new buffer first: the bytes may lie in the old one.
        Char* buffer = count < INT64_MAX ? static_cast<Char*>(System::Alloc(count + 1, LOCATION_BUFFER)) : nullptr;
        if (!buffer)
            return OutOfMemory(__LINE__);
        std::memcpy(buffer, bytes, size_t(count));
        if (self->OwnsBuffer())
            System::Free(self->_data);
        self->_data = buffer;
        self->_capacity = count + 1;
    }
    self->_data[count] = 0;
    self->_count = count + 1;
    return OK;
}

Result<void> CStringImpl::GetCString(const CStringImpl* self, BaseArray<Char>& bytes)
{
    self = OrEmpty(self);
    Int length = self->Length();
    // Room is reserved for one byte more than will be counted. Emptying the array first drops its
    // old contents.
    if (!bytes.Resize(0) || !bytes.SetCapacityHint(length + 1))
        return OutOfMemory(__LINE__);
    if (length > 0)
        std::memcpy(bytes.GetFirst(), self->_data, size_t(length));
    // The terminator lies behind the counted elements: "abc" gives a count of 3 with the zero at
    // index 3, so the array also works as a C string until it is changed.
    bytes.GetFirst()[length] = 0;
    bytes.PrivateSetCount(length);
    return OK;
}

Block<const Char> CStringImpl::GetInternalData(const CStringImpl* self)
{
    self = OrEmpty(self);
    // An empty block's _data may be the address of the block itself, so a real terminated text is
    // handed out instead.
    if (self->_count <= 1)
        return Block<const Char>(EMPTY_TEXT, 0);
    return Block<const Char>(self->_data, self->_count - 1);
}

// ---------------------------------------------------------------------------------------------------------
// The interface and the registration
// ---------------------------------------------------------------------------------------------------------

void FillCStringMethodTable(CStringInterface::MTable& table)
{
// Expands once for each entry of the method list, the same list that defines the interface; an
// entry without a CStringImpl method of its name does not compile.
#define ZELVO_DETAIL_CSTRING_FILL(NAME, FLAGS, TEXT, ...) table.NAME = &CStringImpl::NAME;
    ZELVO_CSTRING_METHODS(ZELVO_DETAIL_CSTRING_FILL)
#undef ZELVO_DETAIL_CSTRING_FILL
}

namespace
{

Result<void> StartCStrings(ImplementationDefinition&)
{
    if (g_sharedEmpty.load(std::memory_order_acquire))
        return OK;
    CStringImpl* block = CStringImpl::Alloc(LOCATION_BLOCK);
    if (!block)
        return OutOfMemory(__LINE__);
    // This one reference belongs to the registration and is what StopCStrings gives back. It is
    // set before the block is published.
    SetReferenceCountWord(block, REFERENCE_ONE);
    CStringImpl* expected = nullptr;
    // If another thread published its block first, that one stays and this one is freed, so there
    // is a single shared block.
    if (!g_sharedEmpty.compare_exchange_strong(expected, block, std::memory_order_acq_rel))
        CStringImpl::Free(block);
    return OK;
}

void StopCStrings(ImplementationDefinition&)
{
    // The pointer is taken out first, so that GetEmpty answers with the fallback block before the
    // shared one can go away. A second call finds null and does nothing.
    CStringImpl* block = g_sharedEmpty.exchange(nullptr, std::memory_order_acq_rel);
    if (!block)
        return;
    ResetBlock(block);
    // A holder that still has the block keeps it alive; it is freed with the last reference.
    if (ReleaseReference(block))
        CStringImpl::Free(block);
}

} // namespace

constinit ImplementationDefinition g_cstringImplementation{};

// Ties the parts together: the filler supplies the method table, and the two hooks make and drop
// the shared empty block.
ZELVO_DETAIL_STATIC_INIT(
    InitEntityDefinitionFor(g_cstringImplementation, CStringInterface::_record, ::zelvoFileRegistration.unit, __FILE__,
                            XSTRING_IMPLEMENTATION_FLAGS);
    g_cstringImplementation._implementationName = CSTRING_IMPLEMENTATION_NAME;
    g_cstringImplementation._filler = &detail::FillMethodTable<CStringInterface, &FillCStringMethodTable>;
    g_cstringImplementation._init = &StartCStrings; g_cstringImplementation._stop = &StopCStrings)

// ---------------------------------------------------------------------------------------------------------
// The handle
// ---------------------------------------------------------------------------------------------------------

namespace
{
// The holder that gives up the last reference frees the block, through the interface and so
// through CStringImpl::Free.
void ReleaseBlock(CStringImpl* block)
{
    if (block && ReleaseReference(block))
        CStringInterface::Free(block);
}

constexpr SourceLocation LOCATION_HANDLE{"cstring", 1, nullptr};
} // namespace

CString::CString(const CString& other) noexcept : _impl(other._impl)
{
    if (_impl)
        AddReference(_impl);
}

CString& CString::operator=(const CString& other) noexcept
{
    // The new reference is added before the old one is released. When a string is assigned to
    // itself, the count therefore goes up and down again instead of touching zero.
    CStringImpl* previous = _impl;
    _impl = other._impl;
    if (_impl)
        AddReference(_impl);
    ReleaseBlock(previous);
    return *this;
}

CString& CString::operator=(CString&& other) noexcept
{
    // Without this test, moving a string to itself would clear its own pointer and lose the text.
    if (this != &other)
    {
        CStringImpl* previous = _impl;
        _impl = other._impl;
        other._impl = nullptr;
        ReleaseBlock(previous);
    }
    return *this;
}

CString::~CString()
{
    ReleaseBlock(_impl);
}

// For new blocks that nobody refers to yet: it overwrites the count word, so a block already held
// elsewhere must go through Share. Null gives an empty string, which hides a failed allocation
// unless the caller looks at the held block.
CString CString::Adopt(CStringImpl* block)
{
    CString result;
    if (block)
    {
        SetReferenceCountWord(block, REFERENCE_ONE);
        result._impl = block;
    }
    return result;
}

CString CString::Share(const CStringImpl* block)
{
    CString result;
    // The shared empty block is not held; an empty handle keeps null instead and costs no count
    // traffic.
    if (block && block != CStringImpl::GetEmpty())
    {
        AddReference(block);
        result._impl = const_cast<CStringImpl*>(block);
    }
    return result;
}

Result<CString> CString::FromBytes(const Char* text, Int count)
{
    CString result;
    Result<void> set = result.SetCString(text, count);
    if (!set)
        return set.GetError();
    return result;
}

CString CString::GetAndCacheConstString(const Char* text, Int count)
{
    // Share and not Adopt: the handle adds a reference of its own and leaves those already counted
    // intact.
    return Share(CStringInterface::GetAndCacheConstString(text, count));
}

Result<CStringImpl*> CString::MakeWritable(CString& handle, Int)
{
    CStringImpl* held = handle._impl;
    // A sole owner edits in place. From here on, a block held by two handles is cloned so that the
    // other one keeps its text.
    if (held && !IsShared(held))
        return held;
    CStringImpl* made =
        held ? CStringInterface::AllocCopy(LOCATION_HANDLE, held) : CStringInterface::Alloc(LOCATION_HANDLE);
    // On failure the handle still holds its old block, so the string is unchanged.
    if (!made)
        return OutOfMemory(__LINE__);
    SetReferenceCountWord(made, REFERENCE_ONE);
    handle._impl = made;
    // The other owners may have let go in the meantime, in which case this release frees the old
    // block. Pointers into it must not be used afterwards unless a separate reference was kept.
    ReleaseBlock(held);
    return made;
}

Result<void> CString::AppendOrShare(CString& target, const CString& source)
{
    if (source.IsEmpty())
        return OK;
    // An empty target takes a reference to the source's block, so no bytes are copied until one of
    // the two is edited.
    if (target.IsEmpty())
    {
        target = source;
        return OK;
    }
    Result<CStringImpl*> writable = MakeWritable(target);
    if (!writable)
        return PrivateGetNullReturnError(1);
    return CStringInterface::Append(writable.GetValue(), source._impl);
}

Bool CString::Find(const CString& string, const CString& sought, Int start, Int)
{
    return string.FindIndex(sought, start) >= 0;
}

Result<String> CString::ToString(const CString& string)
{
    return ToStringWithDecoding(string, GetUtf8StringDecoding());
}

Result<String> CString::ToStringWithDecoding(const CString& string, const StringDecodingRef& decoding)
{
    String result;
    Block<const Char> bytes = string.GetInternalData();
    // An empty text gives an empty string without involving the decoder.
    if (bytes.GetCount() == 0)
        return result;
    Result<void> set = result.SetCString(bytes.GetFirst(), bytes.GetCount(), decoding);
    if (!set)
        return set.GetError();
    return result;
}

Result<CString> String::ToCString(const String& string, const StringEncodingRef& encoding)
{
    BaseArray<Char> bytes;
    Result<void> encoded = string.GetCString(bytes, encoding);
    if (!encoded)
        return encoded.GetError();
    // The count is passed along, so zero bytes within the encoded text are kept; a negative count
    // would measure up to the first zero byte.
    return CString::FromBytes(bytes.GetFirst(), bytes.GetCount());
}

Result<CString> String::ToCString(const String& string)
{
    return ToCString(string, GetUtf8StringEncoding());
}

void CString::Reset()
{
    ReleaseBlock(ClearPointer(_impl));
}

Block<const Char> CString::GetInternalData() const
{
    return CStringInterface::GetInternalData(_impl);
}

// Each editing front end makes the block writable and calls the slot.
#define ZELVO_DETAIL_WRITABLE_CALL(CALL)                                                                               \
    Result<CStringImpl*> writable = MakeWritable(*this);                                                               \
    if (!writable)                                                                                                     \
        return writable.GetError();                                                                                    \
    return CStringInterface::CALL

// The macro declares writable, returns its error and ends in a return itself, so it has to be the
// last statement of a method.
Result<void> CString::Init(Int count, Char fill)
{
    ZELVO_DETAIL_WRITABLE_CALL(Init(writable.GetValue(), count, fill));
}

Result<void> CString::Shrink()
{
    ZELVO_DETAIL_WRITABLE_CALL(Shrink(writable.GetValue()));
}

Result<void> CString::Append(const CString& source)
{
    if (source.IsEmpty())
        return OK;
    // A reference of our own keeps the source alive when it is this very string and the clone drops it.
    CString keep = source;
    ZELVO_DETAIL_WRITABLE_CALL(Append(writable.GetValue(), keep._impl));
}

Result<void> CString::Append(const Char* bytes, Int count)
{
    // A negative count asks for the length up to the terminating zero; null then counts as empty.
    // Leaving on 0 avoids cloning or allocating a block for nothing.
    if (count < 0)
        count = bytes ? Int(std::strlen(bytes)) : 0;
    if (count == 0)
        return OK;
    ZELVO_DETAIL_WRITABLE_CALL(AppendBytes(writable.GetValue(), bytes, count));
}

Result<void> CString::Append(Char c)
{
    // Position -1 is the end of the text, so this appends.
    ZELVO_DETAIL_WRITABLE_CALL(InsertChar(writable.GetValue(), -1, c));
}

Result<void> CString::Insert(Int position, const CString& source, Int start, Int end)
{
    // When a string is inserted into itself, this copy raises the count to two. MakeWritable then
    // clones, and the bytes are read from the old block, which the edit does not touch.
    CString keep = source;
    ZELVO_DETAIL_WRITABLE_CALL(Insert(writable.GetValue(), position, keep._impl, start, end));
}

Result<void> CString::Insert(Int position, Char c)
{
    ZELVO_DETAIL_WRITABLE_CALL(InsertChar(writable.GetValue(), position, c));
}

Result<void> CString::Erase(Int position, Int end)
{
    ZELVO_DETAIL_WRITABLE_CALL(Erase(writable.GetValue(), position, end));
}

Result<void> CString::SetCString(const Char* bytes, Int count)
{
    if (count < 0)
        count = bytes ? Int(std::strlen(bytes)) : 0;
    if (count == 0)
    {
        // An empty text lets go of the block altogether and so needs no allocation, even when the
        // block was shared.
        Reset();
        return OK;
    }
    // Bytes of a shared block stay valid: the other owners keep it.
    ZELVO_DETAIL_WRITABLE_CALL(SetCString(writable.GetValue(), bytes, count));
}

Result<void> CString::TrimLeft()
{
    ZELVO_DETAIL_WRITABLE_CALL(TrimLeft(writable.GetValue()));
}

Result<void> CString::TrimRight()
{
    ZELVO_DETAIL_WRITABLE_CALL(TrimRight(writable.GetValue()));
}

Result<Int> CString::Replace(Char from, Char to)
{
    ZELVO_DETAIL_WRITABLE_CALL(Replace(writable.GetValue(), from, to));
}

Result<Int> CString::Replace(const CString& from, const CString& to)
{
    // Either argument may be this string or share its block; the two references keep their bytes
    // in place while the handle moves to a clone.
    CString keepFrom = from;
    CString keepTo = to;
    ZELVO_DETAIL_WRITABLE_CALL(ReplaceString(writable.GetValue(), keepFrom._impl, keepTo._impl));
}

Result<Int> CString::Replace(Char from, const CString& to)
{
    CString keep = to;
    ZELVO_DETAIL_WRITABLE_CALL(ReplaceCharByString(writable.GetValue(), from, keep._impl));
}

Result<CStringBuffer> CString::Disconnect()
{
    // A shared block is cloned first, so the receiver gets a buffer that no other string reads.
    // The handle goes on holding its emptied block.
    ZELVO_DETAIL_WRITABLE_CALL(Disconnect(writable.GetValue()));
}

#undef ZELVO_DETAIL_WRITABLE_CALL

void CString::SetChar(Int index, Char c)
{
    Int length = GetLength();
    // Tested before MakeWritable, so that an index out of range does not clone a shared block.
    if (index < -length || index >= length)
        return;
    Result<CStringImpl*> writable = MakeWritable(*this);
    if (writable)
        CStringInterface::SetChar(writable.GetValue(), index, c);
}

Char CString::GetChar(Int index) const
{
    return CStringInterface::GetChar(_impl, index);
}

CString CString::GetPart(Int position, Int end) const
{
    // The part comes back without a reference, hence Adopt. An empty or invalid range arrives as
    // null and becomes an empty string.
    return Adopt(CStringInterface::GetPart(_impl, position, end));
}

CString CString::ToUpper() const
{
    return Adopt(CStringInterface::ToUpper(_impl));
}

CString CString::ToLower() const
{
    return Adopt(CStringInterface::ToLower(_impl));
}

// The searches and the other reading calls hand over the held block as it is, null for an empty
// handle, and need no clone.
Int CString::FindIndex(const CString& needle, Int start) const
{
    return CStringInterface::FindIndex(_impl, needle._impl, start);
}

Int CString::FindLastIndex(const CString& needle, Int start) const
{
    return CStringInterface::FindLastIndex(_impl, needle._impl, start);
}

Int CString::FindIndex(Char c, Int start) const
{
    return CStringInterface::FindCharIndex(_impl, c, start);
}

Int CString::FindLastIndex(Char c, Int start) const
{
    return CStringInterface::FindLastCharIndex(_impl, c, start);
}

Int CString::FindUpperIndex(const CString& needle, Int start) const
{
    return CStringInterface::FindUpperIndex(_impl, needle._impl, start);
}

Int CString::FindLastUpperIndex(const CString& needle, Int start) const
{
    return CStringInterface::FindLastUpperIndex(_impl, needle._impl, start);
}

COMPARERESULT CString::ComparePart(const CString& other, CompareMode mode, Int position, Int end) const
{
    return CStringInterface::ComparePart(_impl, other._impl, mode, position, end);
}

UInt64 CString::GetHashCode() const
{
    return CStringInterface::GetHashCode(_impl);
}

UniqueHash CString::GetUniqueHashCode() const
{
    return CStringInterface::GetUniqueHashCode(_impl);
}

Result<void> CString::Split(const CString& separator, Bool trim, const CStringSplitReceiver& receiver) const
{
    return CStringInterface::Split(_impl, separator._impl, trim, receiver);
}

Result<void> CString::GetUtf32(Utf32CharArray& result) const
{
    return CStringInterface::GetUtf32(_impl, result);
}

Result<Int> CString::GetCStringBlock(Char* buffer, Int size) const
{
    return CStringInterface::GetCStringBlock(_impl, buffer, size);
}

Result<void> CString::GetCString(BaseArray<Char>& bytes) const
{
    return CStringInterface::GetCString(_impl, bytes);
}

Result<void> CString::GetCStringAppendArray(ArrayInterface& bytes) const
{
    return CStringInterface::GetCStringAppendArray(_impl, bytes);
}

// ---------------------------------------------------------------------------------------------------------
// The CString forms of the ids
// ---------------------------------------------------------------------------------------------------------

Bool Id::InitFromCString(Id& id, const CString& string)
{
    Int length = string.GetLength();
    if (length == 0)
    {
        id = Id{};
        return true;
    }
    // Tested before the buffer is taken, so a refused string keeps its text.
    if (length > MAX_LENGTH)
        return false;
    // The id takes the buffer over: the caller's handle gives it up (a shared block is cloned first, so the
    // other owners keep their text).
    CString& source = const_cast<CString&>(string);
    // Although the parameter is const, success leaves the caller's string empty; callers that
    // still need the text use CopyFromCString.
    Result<CStringImpl*> writable = CString::MakeWritable(source);
    if (!writable)
        return false;
    Result<CStringBuffer> taken = CStringInterface::Disconnect(writable.GetValue());
    if (!taken || !taken.GetValue().data)
        return false;
    Char* text = taken.GetValue().data;
    // The text buffer becomes a counted object of its own, with the id as its first holder. The
    // count word has to be set before the id can be copied or released.
    SetReferenceCountWord(text, REFERENCE_ONE);
    id._text = text;
    id._word = MakeWord(text, length) | OWNED_TEXT;
    // The block was emptied by Disconnect; this lets go of it without touching the buffer, which
    // now belongs to the id.
    source.Reset();
    return true;
}

Bool Id::CopyFromCString(Id& id, const CString& string)
{
    // Reads the bytes through the handle, so the caller's string keeps its block and its text,
    // unlike with InitFromCString.
    Block<const Char> text = string.GetInternalData();
    return Init(id, text.GetFirst(), text.GetCount(), true);
}

Bool Id::ToCString(const Id& id, CString& result)
{
    // The length is given, so the text is not measured again. A failed allocation comes back as
    // false.
    return bool(result.SetCString(id.GetText(), id.GetLength()));
}

Result<void> InternedId::CopyFromCString(InternedId& target, const CString& string)
{
    return InitFromBlock(target, string.GetInternalData());
}

} // namespace zelvo

// No unit function is passed, since the start and stop hooks in the implementation definition do
// that work.
ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr)
