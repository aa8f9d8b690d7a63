// The read-only string operations: searching for text and characters, comparing a part of a string with
// another string, and the two hashes. Every operation reads both strings in the widths they are stored in.
#include <bit>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "zelvo/string.h"
#include "zelvo/unicodeutils.h"

namespace zelvo
{

namespace
{

static_assert(std::endian::native == std::endian::little, "records store their characters little-endian");

// The std character type whose string view searches a width: char for bytes, so that memchr serves.
template <typename T> struct ViewChar
{
    using Type = T;
};
template <> struct ViewChar<UChar>
{
    using Type = Char;
};

template <typename T> std::basic_string_view<typename ViewChar<T>::Type> ViewOf(const T* chars, Int count)
{
    using V = typename ViewChar<T>::Type;
    return {reinterpret_cast<const V*>(chars), size_t(count)};
}

// Calls f with the characters at data typed by the width of shift.
template <typename F> decltype(auto) WithChars(UChar shift, const Char* data, F&& f)
{
    switch (shift)
    {
    case 0:
        return f(reinterpret_cast<const UChar*>(data));
    case 1:
        return f(reinterpret_cast<const Utf16Char*>(data));
    default:
        return f(reinterpret_cast<const Utf32Char*>(data));
    }
}

template <typename F> decltype(auto) WithChars(const XStringImpl& record, F&& f)
{
    return WithChars(record._shift, record._data, static_cast<F&&>(f));
}

// Loops over blocks of this fixed length, without an early exit inside, become vector code.
constexpr Int VECTOR_BLOCK = 32;

// The largest value a character of T can have.
template <typename T> constexpr Utf32Char MAX_OF = Utf32Char(T(~T(0)));

// The first index in [from, count) holding c, or -1. Bytes go to memchr; wider characters are tested in
// blocks of 64 bytes without an early exit, which the compiler turns into vector compares.
template <typename T> Int FindValue(const T* chars, Int from, Int count, T c)
{
    if constexpr (sizeof(T) == 1)
    {
        const void* found = from < count ? std::memchr(chars + from, c, size_t(count - from)) : nullptr;
        return found ? Int(static_cast<const T*>(found) - chars) : -1;
    }
    else
    {
        constexpr Int BLOCK = 64 / Int(sizeof(T));
        Int i = from;
        for (; i + BLOCK <= count; i += BLOCK)
        {
            UInt32 hit = 0;
            for (Int k = 0; k < BLOCK; ++k)
                hit |= UInt32(chars[i + k] == c);
            if (hit)
                break;
        }
        for (; i < count; ++i)
        {
            if (chars[i] == c)
                return i;
        }
        return -1;
    }
}

struct Unmapped
{
    Utf32Char operator()(Utf32Char c) const { return c; }
};

struct ToUpperCase
{
    Utf32Char operator()(Utf32Char c) const { return UnicodeUtilsImpl::UpperCase(c); }
};

template <typename MAP, typename H, typename N> Bool MatchesAt(const H* hay, const N* needle, Int n, MAP map)
{
    for (Int k = 0; k < n; ++k)
    {
        if (map(Utf32Char(hay[k])) != Utf32Char(needle[k]))
            return false;
    }
    return true;
}

// The first p in [first, last] where the needle matches, or -1.
template <typename MAP, typename H, typename N>
Int ScanForward(const H* hay, Int first, Int last, const N* needle, Int n, MAP map)
{
    if constexpr (std::is_same_v<MAP, Unmapped>)
    {
        if constexpr (sizeof(N) > sizeof(H))
        {
            // A needle character the haystack's width cannot hold is never found.
            for (Int k = 0; k < n; ++k)
            {
                if (Utf32Char(needle[k]) > MAX_OF<H>)
                    return -1;
            }
        }
        const H lead = H(needle[0]);
        for (Int p = FindValue(hay, first, last + 1, lead); p >= 0; p = FindValue(hay, p + 1, last + 1, lead))
        {
            if (MatchesAt(hay + p + 1, needle + 1, n - 1, MAP{}))
                return p;
        }
        return -1;
    }
    const Utf32Char lead = Utf32Char(needle[0]);
    for (Int p = first; p <= last; ++p)
    {
        if (map(Utf32Char(hay[p])) == lead && MatchesAt(hay + p + 1, needle + 1, n - 1, map))
            return p;
    }
    return -1;
}

// The last p in [0, last] where the needle matches, or -1.
template <typename MAP, typename H, typename N>
Int ScanBackward(const H* hay, Int last, const N* needle, Int n, MAP map)
{
    if constexpr (std::is_same_v<MAP, Unmapped> && std::is_same_v<H, N>)
    {
        // The view ends where a match at last ends, so rfind looks no further.
        size_t found = ViewOf(hay, last + n).rfind(ViewOf(needle, n));
        return found == std::string_view::npos ? -1 : Int(found);
    }
    const Utf32Char lead = Utf32Char(needle[0]);
    for (Int p = last; p >= 0; --p)
    {
        if (map(Utf32Char(hay[p])) == lead && MatchesAt(hay + p + 1, needle + 1, n - 1, map))
            return p;
    }
    return -1;
}

template <typename MAP> Int FindForward(const XStringImpl* self, const XStringImpl* needle, Int start)
{
    const XStringImpl& hay = *XStringImpl::OrEmpty(self);
    const XStringImpl& sought = *XStringImpl::OrEmpty(needle);
    const Int length = hay.Length();
    const Int n = sought.Length();
    if (start < 0)
        start += length + 1;
    if (n == 0 || n > length || start < 0 || start >= length || start > length - n)
        return -1;
    return WithChars(
        hay, [&](const auto* h)
        { return WithChars(sought, [&](const auto* s) { return ScanForward(h, start, length - n, s, n, MAP{}); }); });
}

template <typename MAP> Int FindBackward(const XStringImpl* self, const XStringImpl* needle, Int start)
{
    const XStringImpl& hay = *XStringImpl::OrEmpty(self);
    const XStringImpl& sought = *XStringImpl::OrEmpty(needle);
    const Int length = hay.Length();
    const Int n = sought.Length();
    if (start < 0)
        start += length + 1;
    if (n == 0 || start < 0 || start > length)
        return -1;
    const Int bound = start < length - n + 1 ? start : length - n + 1;
    if (bound <= 0)
        return -1;
    return WithChars(
        hay, [&](const auto* h)
        { return WithChars(sought, [&](const auto* s) { return ScanBackward(h, bound - 1, s, n, MAP{}); }); });
}

// ---------------------------------------------------------------------------------------------------------
// Comparison
// ---------------------------------------------------------------------------------------------------------

COMPARERESULT Order(Utf32Char a, Utf32Char b)
{
    return a < b ? COMPARERESULT::LESS : COMPARERESULT::GREATER;
}

// The first differing characters decide as their bytes would after widening both sides to the wider width:
// the lowest byte in which they differ.
template <typename A, typename B> COMPARERESULT CompareWidened(const A* a, const B* b, Int count)
{
    for (Int i = 0; i < count; ++i)
    {
        const Utf32Char x = Utf32Char(a[i]);
        const Utf32Char y = Utf32Char(b[i]);
        if (x != y)
        {
            const Int shift = std::countr_zero(UInt32(x ^ y)) & ~7;
            return Order((x >> shift) & 0xFF, (y >> shift) & 0xFF);
        }
    }
    return COMPARERESULT::EQUAL;
}

COMPARERESULT CompareBytewise(const XStringImpl& self, Int start, Int count, const XStringImpl& other)
{
    const Int otherLength = other.Length();
    if (count != otherLength)
        return count < otherLength ? COMPARERESULT::LESS : COMPARERESULT::GREATER;
    if (count == 0)
        return COMPARERESULT::EQUAL;
    const Char* part = self._data + (start << self._shift);
    if (self._shift == other._shift)
    {
        const int order = std::memcmp(part, other._data, size_t(count << self._shift));
        return order < 0 ? COMPARERESULT::LESS : order > 0 ? COMPARERESULT::GREATER : COMPARERESULT::EQUAL;
    }
    return WithChars(self._shift, part,
                     [&](const auto* a)
                     { return WithChars(other, [&](const auto* b) { return CompareWidened(a, b, count); }); });
}

// Reads a range of a string as decomposed code points, one character decomposed at a time.
class CodePointReader
{
public:
    enum class READ
    {
        CODE_POINT,
        END,
        NO_MEMORY,
    };

    // direct: the prebuilt decomposition index when no loaded table answers instead, so that characters
    // without a decomposition skip the lookup; null otherwise.
    CodePointReader(const XStringImpl& record, Int start, Int count, const UnicodePackedDecomposition* direct)
        : _record(record), _next(start), _end(start + count), _direct(direct)
    {
    }

    READ Next(Utf32Char& c)
    {
        if (_queued < _queue.GetCount())
        {
            c = _queue[_queued++];
            return READ::CODE_POINT;
        }
        if (_next >= _end)
            return READ::END;
        const Utf32Char original = _record.CharAt(_next++);
        if (original > 0xFFFF || (_direct && Int(original) < _direct->indexCount && _direct->index[original] == 0))
        {
            c = original;
            return READ::CODE_POINT;
        }
        _queue.Flush();
        _queued = 0;
        if (!UnicodeUtilsImpl::UniCharDecomposition(original, _queue))
            return READ::NO_MEMORY;
        if (_queue.IsEmpty())
        {
            c = original;
            return READ::CODE_POINT;
        }
        c = _queue[0];
        _queued = 1;
        return READ::CODE_POINT;
    }

    Bool AtEnd() const { return _queued >= _queue.GetCount() && _next >= _end; }

private:
    const XStringImpl& _record;
    Int _next;
    Int _end;
    const UnicodePackedDecomposition* _direct;
    UniCharDecompositionArray _queue;
    Int _queued = 0;
};

// One side of a comparison: its reader and current code point; past its end the code point is 0.
struct Side
{
    CodePointReader reader;
    Utf32Char c = 0;
    Bool ended = false;

    // False when out of memory.
    Bool Advance()
    {
        switch (reader.Next(c))
        {
        case CodePointReader::READ::CODE_POINT:
            return true;
        case CodePointReader::READ::END:
            c = 0;
            ended = true;
            return true;
        default:
            return false;
        }
    }
};

Bool IsDigit(Utf32Char c)
{
    return c >= 0x30 && c <= 0x39;
}

Bool SkipZeros(Side& side)
{
    while (side.c == 0x30)
    {
        if (!side.Advance())
            return false;
    }
    return true;
}

// Both sides stand on a digit. Compares the two runs by value without bounds on their length: leading zeros
// do not count, a longer significant run is greater, runs of equal length compare by their first different
// digit. Leaves each side on the code point that ended its run.
COMPARERESULT CompareDigitRuns(Side& left, Side& right)
{
    if (!SkipZeros(left) || !SkipZeros(right))
        return COMPARERESULT::INCOMPARABLE;
    COMPARERESULT first = COMPARERESULT::EQUAL;
    for (;;)
    {
        const Bool leftDigit = IsDigit(left.c);
        const Bool rightDigit = IsDigit(right.c);
        if (!leftDigit || !rightDigit)
        {
            if (leftDigit)
                return COMPARERESULT::GREATER;
            if (rightDigit)
                return COMPARERESULT::LESS;
            return first;
        }
        if (first == COMPARERESULT::EQUAL && left.c != right.c)
            first = Order(left.c, right.c);
        if (!left.Advance() || !right.Advance())
            return COMPARERESULT::INCOMPARABLE;
    }
}

// The index of the first byte in which a and b differ, or bytes.
Int FirstDifferentByte(const UChar* a, const UChar* b, Int bytes)
{
    Int i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= bytes; i += 16)
    {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        const UInt32 equal = UInt32(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
        if (equal != 0xFFFF)
            return i + std::countr_zero(~equal);
    }
#endif
    while (i < bytes && a[i] == b[i])
        ++i;
    return i;
}

// The number of leading characters two ranges share, compared by value.
template <typename A, typename B> Int CommonPrefix(const A* a, const B* b, Int count)
{
    Int i = 0;
    if constexpr (std::is_same_v<A, B>)
    {
        i = FirstDifferentByte(reinterpret_cast<const UChar*>(a), reinterpret_cast<const UChar*>(b),
                               count * Int(sizeof(A))) /
            Int(sizeof(A));
    }
    while (i < count && Utf32Char(a[i]) == Utf32Char(b[i]))
        ++i;
    return i;
}

// Whether the code points of c may end in a decimal digit, so that a digit run may reach back into it.
Bool MayEndInDigit(Utf32Char c, const UnicodePackedDecomposition& direct)
{
    return IsDigit(c) || (Int(c) < direct.indexCount && direct.index[c] != 0);
}

COMPARERESULT CompareCodePoints(const XStringImpl& self, Int start, Int count, const XStringImpl& other,
                                CompareMode mode)
{
    const Bool numbers = mode == CompareMode::CHARACTERS_NUMBERS || mode == CompareMode::NOCASE_NUMBERS;
    const Bool nocase = mode == CompareMode::NOCASE || mode == CompareMode::NOCASE_NUMBERS;
    const UnicodePackedDecomposition prebuilt = UnicodeUtilsImpl::PrivateGetPrebuiltDecomposition();
    const UnicodePackedDecomposition* direct = PrivateHasLoadedUnicodeTables() ? nullptr : &prebuilt;

    // Equal characters give equal code points in every mode, since each character decomposes by itself, so
    // a shared beginning is passed over at once; in the number modes only up to the digit run it may end in.
    const Int otherLength = other.Length();
    Int shared = 0;
    if (!numbers || direct)
    {
        const Int common = count < otherLength ? count : otherLength;
        shared = WithChars(self._shift, self._data + (start << self._shift),
                           [&](const auto* a)
                           { return WithChars(other, [&](const auto* b) { return CommonPrefix(a, b, common); }); });
        while (numbers && shared > 0 && MayEndInDigit(self.CharAt(start + shared - 1), *direct))
            --shared;
    }
    if (shared == count || shared == otherLength)
    {
        if (count == otherLength)
            return COMPARERESULT::EQUAL;
        return shared == count ? COMPARERESULT::LESS : COMPARERESULT::GREATER;
    }
    Side left{CodePointReader(self, start + shared, count - shared, direct)};
    Side right{CodePointReader(other, shared, otherLength - shared, direct)};
    if (!left.Advance() || !right.Advance())
        return COMPARERESULT::INCOMPARABLE;
    for (;;)
    {
        if (numbers && IsDigit(left.c) && IsDigit(right.c))
        {
            const COMPARERESULT runs = CompareDigitRuns(left, right);
            if (runs != COMPARERESULT::EQUAL)
                return runs;
            // A side that ended with its run stands on the code point 0, below whatever the other holds.
            if (left.ended || right.ended)
            {
                if (left.ended && right.ended)
                    return COMPARERESULT::EQUAL;
                return left.ended ? COMPARERESULT::LESS : COMPARERESULT::GREATER;
            }
        }
        if (left.c != right.c)
        {
            if (!nocase)
                return Order(left.c, right.c);
            const Utf32Char a = UnicodeUtilsImpl::TitleCase(left.c);
            const Utf32Char b = UnicodeUtilsImpl::TitleCase(right.c);
            if (a != b)
                return Order(a, b);
        }
        const Bool leftDone = left.reader.AtEnd();
        const Bool rightDone = right.reader.AtEnd();
        if (leftDone || rightDone)
        {
            if (leftDone && rightDone)
                return COMPARERESULT::EQUAL;
            return leftDone ? COMPARERESULT::LESS : COMPARERESULT::GREATER;
        }
        if (!left.Advance() || !right.Advance())
            return COMPARERESULT::INCOMPARABLE;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Hashing
// ---------------------------------------------------------------------------------------------------------

// The buffer never overlaps the string, which lets the copy become vector code.
template <typename T, typename S> void Narrow(T* __restrict target, const S* __restrict chars, Int count)
{
    Int i = 0;
    for (; i + VECTOR_BLOCK <= count; i += VECTOR_BLOCK)
    {
        for (Int k = 0; k < VECTOR_BLOCK; ++k)
            target[i + k] = T(chars[i + k]);
    }
    for (; i < count; ++i)
        target[i] = T(chars[i]);
}

// The unique hash of the characters stored as T, through a stack buffer: at once when they fit, else
// streamed in buffer-sized pieces.
template <typename T, typename S> UniqueHash HashNarrowed(const S* chars, Int count)
{
    constexpr Int CHUNK = 1024 / Int(sizeof(T));
    T buffer[CHUNK];
    if (count <= CHUNK)
    {
        Narrow(buffer, chars, count);
        return ComputeUniqueHash(buffer, count * Int(sizeof(T)));
    }
    UniqueHasherState state;
    PrivateHasherInitialize(state);
    while (count > 0)
    {
        const Int n = count < CHUNK ? count : CHUNK;
        Narrow(buffer, chars, n);
        PrivateHasherCombine(state, buffer, n * Int(sizeof(T)));
        chars += n;
        count -= n;
    }
    return PrivateHasherFinalize(state);
}

// The bits set in any character.
template <typename T> UInt32 UnionOfBits(const T* chars, Int count)
{
    UInt32 bits = 0;
    Int i = 0;
    for (; i + VECTOR_BLOCK <= count; i += VECTOR_BLOCK)
    {
        UInt32 block = 0;
        for (Int k = 0; k < VECTOR_BLOCK; ++k)
            block |= UInt32(chars[i + k]);
        bits |= block;
    }
    for (; i < count; ++i)
        bits |= UInt32(chars[i]);
    return bits;
}

} // namespace

Int XStringImpl::FindIndex(const XStringImpl* self, const XStringImpl* needle, Int start)
{
    return FindForward<Unmapped>(self, needle, start);
}

Int XStringImpl::FindLastIndex(const XStringImpl* self, const XStringImpl* needle, Int start)
{
    return FindBackward<Unmapped>(self, needle, start);
}

Int XStringImpl::FindCharIndex(const XStringImpl* self, Utf32Char c, Int start)
{
    const XStringImpl& hay = *OrEmpty(self);
    const Int length = hay.Length();
    if (start < 0)
        start += length + 1;
    if (start < 0 || start >= length)
        return -1;
    return WithChars(hay,
                     [&](const auto* h) -> Int
                     {
                         using T = std::remove_cv_t<std::remove_pointer_t<decltype(h)>>;
                         return c > MAX_OF<T> ? -1 : FindValue(h, start, length, T(c));
                     });
}

Int XStringImpl::FindLastCharIndex(const XStringImpl* self, Utf32Char c, Int start)
{
    const XStringImpl& hay = *OrEmpty(self);
    const Int length = hay.Length();
    if (start < 0)
        start += length + 1;
    if (start <= 0 || start > length)
        return -1;
    return WithChars(hay,
                     [&](const auto* h) -> Int
                     {
                         using T = std::remove_cv_t<std::remove_pointer_t<decltype(h)>>;
                         if (c > MAX_OF<T>)
                             return -1;
                         const size_t found =
                             ViewOf(h, length).rfind(typename ViewChar<T>::Type(T(c)), size_t(start - 1));
                         return found == std::string_view::npos ? -1 : Int(found);
                     });
}

Int XStringImpl::FindUpperIndex(const XStringImpl* self, const XStringImpl* needle, Int start)
{
    return FindForward<ToUpperCase>(self, needle, start);
}

Int XStringImpl::FindLastUpperIndex(const XStringImpl* self, const XStringImpl* needle, Int start)
{
    return FindBackward<ToUpperCase>(self, needle, start);
}

COMPARERESULT XStringImpl::ComparePart(const XStringImpl* self, const XStringImpl* other, CompareMode mode, Int start,
                                       Int end)
{
    const XStringImpl& part = *OrEmpty(self);
    const XStringImpl& whole = *OrEmpty(other);
    const Int length = part.Length();
    if (start < 0)
        start += length + 1;
    if (start < 0)
        return COMPARERESULT::LESS;
    Int count = 0;
    if (end & 1)
    {
        count = end >> 1;
    }
    else
    {
        Int stop = end >> 1;
        if (stop < 0)
            stop += length + 1;
        count = stop - start;
    }
    const Int available = length > start ? length - start : 0;
    count = count < 0 ? 0 : count < available ? count : available;
    if (&part == &whole && start == 0 && count == length)
        return COMPARERESULT::EQUAL;
    if (count == 0)
        start = 0; // a start beyond the end must not address past the characters
    if (mode == CompareMode::BYTEWISE)
        return CompareBytewise(part, start, count, whole);
    return CompareCodePoints(part, start, count, whole, mode);
}

UInt64 XStringImpl::GetHashCode(const XStringImpl* self)
{
    const XStringImpl& record = *OrEmpty(self);
    const Int length = record.Length();
    return WithChars(record,
                     [&](const auto* chars)
                     {
                         // h * 31 + c for each character, eight characters per step: h * 31^8 + the sum of c_k *
                         // 31^(7-k), the same value in the same wrapping arithmetic, with a shorter chain of
                         // multiplications.
                         constexpr UInt64 P1 = 31, P2 = P1 * 31, P3 = P2 * 31, P4 = P3 * 31, P5 = P4 * 31, P6 = P5 * 31,
                                          P7 = P6 * 31, P8 = P7 * 31;
                         UInt64 hash = 0;
                         Int i = 0;
                         for (; i + 8 <= length; i += 8)
                         {
                             const auto* c = chars + i;
                             hash = hash * P8 + UInt64(c[0]) * P7 + UInt64(c[1]) * P6 + UInt64(c[2]) * P5 +
                                    UInt64(c[3]) * P4 + UInt64(c[4]) * P3 + UInt64(c[5]) * P2 + UInt64(c[6]) * P1 +
                                    UInt64(c[7]);
                         }
                         for (; i < length; ++i)
                             hash = hash * 31 + UInt64(chars[i]);
                         return hash;
                     });
}

UniqueHash XStringImpl::GetUniqueHashCode(const XStringImpl* self)
{
    const XStringImpl& record = *OrEmpty(self);
    const Int length = record.Length();
    // Equal texts hash alike whatever their width: each is hashed at the narrowest width that holds it.
    if (record._shift == 1)
    {
        const Utf16Char* chars = reinterpret_cast<const Utf16Char*>(record._data);
        if ((UnionOfBits(chars, length) & 0xFF00) == 0)
            return HashNarrowed<UChar>(chars, length);
    }
    else if (record._shift == 2)
    {
        const Utf32Char* chars = reinterpret_cast<const Utf32Char*>(record._data);
        const UInt32 bits = UnionOfBits(chars, length);
        if ((bits & 0xFFFFFF00) == 0)
            return HashNarrowed<UChar>(chars, length);
        if ((bits & 0xFFFF0000) == 0)
            return HashNarrowed<Utf16Char>(chars, length);
    }
    return ComputeUniqueHash(record._data, record._byteLength);
}

} // namespace zelvo
