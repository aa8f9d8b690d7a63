// zelvo::Id: making ids from text, the owned-text references and equality.
#include "zelvo/id.h"

#include <bit>
#include <cstddef>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "zelvo/corehooks.h"
#include "zelvo/refcount.h"

namespace zelvo
{

static_assert(offsetof(Id, _text) == 0 && offsetof(Id, _word) == 8, "other records rely on the id layout");
static_assert(std::is_standard_layout_v<Id> && std::is_trivially_copyable_v<Id> && std::is_trivial_v<Id>);
static_assert(std::endian::native == std::endian::little, "the hash folds little-endian words");

namespace
{

constexpr UInt64 Power31(Int n)
{
    UInt64 result = 1;
    for (Int i = 0; i < n; ++i)
        result *= 31;
    return result;
}

constexpr UInt64 POWERS_OF_31[17] = {Power31(0),  Power31(1),  Power31(2),  Power31(3),  Power31(4),  Power31(5),
                                     Power31(6),  Power31(7),  Power31(8),  Power31(9),  Power31(10), Power31(11),
                                     Power31(12), Power31(13), Power31(14), Power31(15), Power31(16)};

inline UInt64 Load64(const Char* p)
{
    UInt64 word;
    std::memcpy(&word, p, sizeof(word));
    return word;
}

// The hash rule is serial (h = h * 31 + byte), but modulo 2^64 it regroups: h * 31^n + (the next n bytes weighted
// by descending powers of 31) is the same number. The folds below compute such weighted sums by combining
// neighbours pairwise (pairs stay below 2^16, quads below 2^32, so no lane carries into the next).

// Sum of byte[i] * 31^(7 - i) over 8 bytes, byte 0 first in memory.
inline UInt64 Fold8(UInt64 x)
{
    constexpr UInt64 BYTES = 0x00FF00FF00FF00FFull;
    constexpr UInt64 PAIRS = 0x0000FFFF0000FFFFull;
    UInt64 pairs = (x & BYTES) * 31 + ((x >> 8) & BYTES);
    UInt64 quads = (pairs & PAIRS) * 961 + ((pairs >> 16) & PAIRS);
    return (quads & 0xFFFFFFFFull) * 923521 + (quads >> 32);
}

UInt64 HashBytesWords(const Char* text, Int length)
{
    UInt64 h = 0;
    if (length < 8)
    {
        for (Int i = 0; i < length; ++i)
            h = h * 31 + UInt64(static_cast<UChar>(text[i]));
        return h;
    }
    const Char* p = text;
    Int left = length;
    while (left >= 8)
    {
        h = h * POWERS_OF_31[8] + Fold8(Load64(p));
        p += 8;
        left -= 8;
    }
    if (left > 0)
    {
        // The last 8 bytes of the text, with the ones already hashed cleared: leading zeros add nothing.
        UInt64 tail = Load64(p + left - 8) & (~UInt64(0) << (8 * (8 - left)));
        h = h * POWERS_OF_31[left] + Fold8(tail);
    }
    return h;
}

#if defined(__SSE2__)

// Sum of byte[i] * 31^(15 - i) over 16 bytes.
inline UInt64 Fold16(__m128i bytes)
{
    const __m128i zero = _mm_setzero_si128();
    // Each 32-bit lane of the multipliers is {31, 1} as 16-bit halves: earlier byte * 31 + later byte.
    __m128i pairsLow = _mm_madd_epi16(_mm_unpacklo_epi8(bytes, zero), _mm_set1_epi32(0x0001001F));
    __m128i pairsHigh = _mm_madd_epi16(_mm_unpackhi_epi8(bytes, zero), _mm_set1_epi32(0x0001001F));
    // Pairs are at most 8160 and survive the signed 16-bit pack; then {961, 1}.
    __m128i quads = _mm_madd_epi16(_mm_packs_epi32(pairsLow, pairsHigh), _mm_set1_epi32(0x000103C1));
    __m128i eights = _mm_add_epi64(_mm_mul_epu32(quads, _mm_set1_epi64x(923521)), _mm_srli_epi64(quads, 32));
    UInt64 first = UInt64(_mm_cvtsi128_si64(eights));
    UInt64 second = UInt64(_mm_cvtsi128_si64(_mm_unpackhi_epi64(eights, eights)));
    return first * POWERS_OF_31[8] + second;
}

// 16 zero bytes, then 16 bytes of ones: loading at offset n keeps the last n bytes of 16.
struct TailMask
{
    alignas(16) UChar bytes[32];
};
constexpr TailMask MakeTailMask()
{
    TailMask mask{};
    for (int i = 16; i < 32; ++i)
        mask.bytes[i] = 0xFF;
    return mask;
}
constexpr TailMask TAIL_MASK = MakeTailMask();

UInt64 HashBytes(const Char* text, Int length)
{
    if (length < 16)
        return HashBytesWords(text, length);
    UInt64 h = 0;
    const Char* p = text;
    Int left = length;
    while (left >= 16)
    {
        h = h * POWERS_OF_31[16] + Fold16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        p += 16;
        left -= 16;
    }
    if (left > 0)
    {
        // The last 16 bytes of the text, with the ones already hashed cleared.
        __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + left - 16));
        tail = _mm_and_si128(tail, _mm_loadu_si128(reinterpret_cast<const __m128i*>(TAIL_MASK.bytes + left)));
        h = h * POWERS_OF_31[left] + Fold16(tail);
    }
    return h;
}

#else

UInt64 HashBytes(const Char* text, Int length)
{
    return HashBytesWords(text, length);
}

#endif

} // namespace

void Id::IdLiteralMustEndWithZero() {}

Bool Id::Init(Id& id, const Char* text, Int length, Bool copy)
{
    id._text = nullptr;
    id._word = 0;
    if (length < 0)
    {
        if (length != -1)
            return false;
        if (!text)
            return true;
        length = Int(std::strlen(text));
    }
    else if (!text)
    {
        return length == 0;
    }
    if (length > MAX_LENGTH)
        return false;
    if (!copy && text[length] != 0)
        return false;
    if (length == 0)
        return true;

    UInt64 word = (UInt64(length) << LENGTH_SHIFT) | (HashBytes(text, length) & HASH_MASK);
    if (!copy)
    {
        id._text = text;
        id._word = word;
        return true;
    }
    Char* block = static_cast<Char*>(HookAlloc(length + 1, false, nullptr));
    if (!block)
        return false;
    std::memcpy(block, text, size_t(length));
    block[length] = 0;
    SetReferenceCountWord(block, REFERENCE_ONE);
    id._text = block;
    id._word = word | OWNED_TEXT;
    return true;
}

const Char* Id::AddTextReference(const Id& id)
{
    if ((id._word & OWNED_TEXT) && id._text)
        AddReference(id._text);
    return id._text;
}

void Id::ReleaseText(const Id& id)
{
    if ((id._word & OWNED_TEXT) && id._text)
        ReleaseCountedBlock(const_cast<Char*>(id._text));
}

Bool Id::IsEqual(const Id& a, const Id& b, EQUALITY equality)
{
    if (equality == EQUALITY::DEEP)
    {
        if (a._text == b._text)
            return true;
        if (!a._text || !b._text)
            return false;
        return std::strcmp(a._text, b._text) == 0;
    }
    if ((a._word ^ b._word) & ~OWNED_TEXT)
        return false;
    if (a._text == b._text)
        return true;
    if (!a._text || !b._text)
        return false;
    // Ids that differ usually do so near the end (common prefixes such as "net.zelvo."), so compare backwards.
    for (Int i = a.GetLength() - 1; i >= 0; --i)
    {
        if (a._text[i] != b._text[i])
            return false;
    }
    return true;
}

} // namespace zelvo
