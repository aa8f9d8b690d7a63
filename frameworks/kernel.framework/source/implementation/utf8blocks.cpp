// Block-wise UTF-8 scanning and decoding for the string's decoding. The scan checks every byte against the bytes
// before it (a continuation byte exactly where a lead byte asks for one; no overlong forms, surrogates or values
// above U+10FFFF), 16 or 32 bytes per step; the decoding then needs no checks and writes each character at the
// position of its last byte, packing the lanes of a block together by a shuffle. The scalar loops do the first
// bytes, the last ones and the ill-formed piece that ends a scan. The vector code is compiled for its own
// target only, so the rest of the kernel keeps the baseline instruction set.
#include "implementation/utf8blocks_p.h"

#include <algorithm>
#include <cstring>

#include "zelvo/cpuid.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zelvo
{

namespace
{

Bool IsContinuation(UChar byte)
{
    return (byte & 0xC0) == 0x80;
}

// The length of the character at bytes[at] (at below count) when it is well-formed and whole before count; 0
// otherwise.
Int WellFormedLength(const UChar* bytes, Int at, Int count)
{
    const UChar lead = bytes[at];
    if (lead < 0x80)
        return 1;
    Int need;
    UChar low;
    UChar high;
    if (!GetUtf8LeadRule(lead, need, low, high))
        return 0;
    if (count - at <= need || bytes[at + 1] < low || bytes[at + 1] > high)
        return 0;
    for (Int k = 2; k <= need; ++k)
    {
        if (!IsContinuation(bytes[at + k]))
            return 0;
    }
    return need + 1;
}

constexpr UInt64 HIGH_BITS = 0x8080808080808080ull;

// Adds the whole well-formed characters from the character boundary at on to prefix while at lies below until,
// moving at past them; false when a character that is not whole and well-formed stops it (at stays before it).
Bool ScanScalar(const UChar* bytes, Int& at, Int until, Int count, Utf8Prefix& prefix)
{
    while (at < until)
    {
        UInt64 word;
        if (at + 8 <= until && (std::memcpy(&word, bytes + at, 8), !(word & HIGH_BITS)))
        {
            prefix.characters += 8;
            at += 8;
            continue;
        }
        Int length = WellFormedLength(bytes, at, count);
        if (length == 0)
            return false;
        prefix.highest = std::max(prefix.highest, bytes[at]);
        ++prefix.characters;
        at += length;
    }
    return true;
}

// Decodes the well-formed characters from the boundary at on while at lies below until.
template <typename T> T* DecodeScalar(const UChar* bytes, Int& at, Int until, T* out)
{
    while (at < until)
    {
        const UChar lead = bytes[at];
        UInt64 word;
        if (lead < 0x80)
        {
            if (at + 8 <= until && (std::memcpy(&word, bytes + at, 8), !(word & HIGH_BITS)))
            {
                for (Int k = 0; k < 8; ++k)
                    out[k] = T(bytes[at + k]);
                out += 8;
                at += 8;
                continue;
            }
            *out++ = T(lead);
            ++at;
        }
        else if (lead < 0xE0)
        {
            *out++ = T(UInt32(lead & 0x1F) << 6 | (bytes[at + 1] & 0x3F));
            at += 2;
        }
        else if (lead < 0xF0)
        {
            *out++ = T(UInt32(lead & 0x0F) << 12 | UInt32(bytes[at + 1] & 0x3F) << 6 | (bytes[at + 2] & 0x3F));
            at += 3;
        }
        else
        {
            *out++ = T(UInt32(lead & 0x07) << 18 | UInt32(bytes[at + 1] & 0x3F) << 12 |
                       UInt32(bytes[at + 2] & 0x3F) << 6 | (bytes[at + 3] & 0x3F));
            at += 4;
        }
    }
    return out;
}

// The vector paths read the three bytes before a block, so they start behind the first three.
constexpr Int LOOK_BEHIND = 3;

#if defined(__x86_64__)

// The shuffles that pack the kept lanes of a block to its front: for 8 lanes of one byte, 8 lanes of two bytes
// and 4 lanes of four bytes, by the mask of the kept lanes; the places behind them read zero.
struct PackTables
{
    UChar bytes8[256][8];
    UChar units16[256][16];
    UChar units32[16][16];
    UChar counts[256];
};

constexpr PackTables MakePackTables()
{
    PackTables t{};
    for (Int mask = 0; mask < 256; ++mask)
    {
        Int n = 0;
        for (Int k = 0; k < 16; ++k)
            t.units16[mask][k] = 0x80;
        for (Int k = 0; k < 8; ++k)
            t.bytes8[mask][k] = 0x80;
        for (Int lane = 0; lane < 8; ++lane)
        {
            if (mask & (1 << lane))
            {
                t.bytes8[mask][n] = UChar(lane);
                t.units16[mask][2 * n] = UChar(2 * lane);
                t.units16[mask][2 * n + 1] = UChar(2 * lane + 1);
                ++n;
            }
        }
        t.counts[mask] = UChar(n);
    }
    for (Int mask = 0; mask < 16; ++mask)
    {
        Int n = 0;
        for (Int k = 0; k < 16; ++k)
            t.units32[mask][k] = 0x80;
        for (Int lane = 0; lane < 4; ++lane)
        {
            if (mask & (1 << lane))
            {
                for (Int k = 0; k < 4; ++k)
                    t.units32[mask][4 * n + k] = UChar(4 * lane + k);
                ++n;
            }
        }
    }
    return t;
}

constinit const PackTables g_pack = MakePackTables();

// Error bits of a lead byte and the byte after it, looked up by nibbles: E0 before 80..9F (overlong), ED before
// A0..BF (surrogate), F0 before 80..8F (overlong), F4 before 90..BF (above U+10FFFF). A pair is ill-formed when
// the three lookups share a bit.
#define ZELVO_UTF8_LEAD_HIGH_NIBBLE 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 12
#define ZELVO_UTF8_LEAD_LOW_NIBBLE 5, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0
#define ZELVO_UTF8_NEXT_HIGH_NIBBLE 0, 0, 0, 0, 0, 0, 0, 0, 5, 9, 10, 10, 0, 0, 0, 0

// The ill-formed bytes of the 16 at q (nonzero lanes), judged with the three before them.
__attribute__((target("sse4.1"))) inline __m128i BlockErrorsSse41(const UChar* q)
{
    const __m128i c0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const __m128i c1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q - 1));
    const __m128i c2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q - 2));
    const __m128i c3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q - 3));
    const __m128i nibble = _mm_set1_epi8(0x0F);
    // A continuation byte exactly where the lead byte one, two or three places before asks for one.
    const __m128i needed = _mm_or_si128(
        _mm_subs_epu8(c1, _mm_set1_epi8(char(0xBF))),
        _mm_or_si128(_mm_subs_epu8(c2, _mm_set1_epi8(char(0xDF))), _mm_subs_epu8(c3, _mm_set1_epi8(char(0xEF)))));
    const __m128i continuation = _mm_cmplt_epi8(c0, _mm_set1_epi8(-64));
    __m128i errors = _mm_cmpeq_epi8(_mm_cmpeq_epi8(needed, _mm_setzero_si128()), continuation);
    // Bytes that are never part of a character: C0, C1, F5 to FF.
    errors = _mm_or_si128(errors, _mm_subs_epu8(c0, _mm_set1_epi8(char(0xF4))));
    errors =
        _mm_or_si128(errors, _mm_cmpeq_epi8(_mm_and_si128(c0, _mm_set1_epi8(char(0xFE))), _mm_set1_epi8(char(0xC0))));
    const __m128i leadHigh =
        _mm_shuffle_epi8(_mm_setr_epi8(ZELVO_UTF8_LEAD_HIGH_NIBBLE), _mm_and_si128(_mm_srli_epi16(c1, 4), nibble));
    const __m128i leadLow = _mm_shuffle_epi8(_mm_setr_epi8(ZELVO_UTF8_LEAD_LOW_NIBBLE), _mm_and_si128(c1, nibble));
    const __m128i nextHigh =
        _mm_shuffle_epi8(_mm_setr_epi8(ZELVO_UTF8_NEXT_HIGH_NIBBLE), _mm_and_si128(_mm_srli_epi16(c0, 4), nibble));
    return _mm_or_si128(errors, _mm_and_si128(_mm_and_si128(leadHigh, leadLow), nextHigh));
}

// Scans blocks of 16 from at (a boundary at or behind LOOK_BEHIND) while they lie whole before count; stops at
// the first block with an ill-formed byte. Adds the continuation bytes of the scanned blocks to continuations and
// their largest byte to highest; answers where it stopped.
__attribute__((target("sse4.1"))) Int ScanBlocksSse41(const UChar* bytes, Int at, Int count, Int& continuations,
                                                      UChar& highest)
{
    __m128i top = _mm_setzero_si128();
    __m128i sums = _mm_setzero_si128();
    while (at + 16 <= count)
    {
        // Four blocks between checks, one at a time near the end and after a failed check.
        const Int step = at + 64 <= count ? 64 : 16;
        __m128i errors = _mm_setzero_si128();
        __m128i conts = _mm_setzero_si128();
        __m128i blockTop = top;
        for (Int k = 0; k < step; k += 16)
        {
            const __m128i c0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at + k));
            errors = _mm_or_si128(errors, BlockErrorsSse41(bytes + at + k));
            conts = _mm_sub_epi8(conts, _mm_cmplt_epi8(c0, _mm_set1_epi8(-64)));
            blockTop = _mm_max_epu8(blockTop, c0);
        }
        if (!_mm_testz_si128(errors, errors))
        {
            if (step == 16)
                break;
            // Find the block within the four.
            while (at + 16 <= count)
            {
                const __m128i blockErrors = BlockErrorsSse41(bytes + at);
                if (!_mm_testz_si128(blockErrors, blockErrors))
                    break;
                const __m128i c0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
                sums = _mm_add_epi64(
                    sums, _mm_sad_epu8(_mm_sub_epi8(_mm_setzero_si128(), _mm_cmplt_epi8(c0, _mm_set1_epi8(-64))),
                                       _mm_setzero_si128()));
                top = _mm_max_epu8(top, c0);
                at += 16;
            }
            break;
        }
        sums = _mm_add_epi64(sums, _mm_sad_epu8(conts, _mm_setzero_si128()));
        top = blockTop;
        at += step;
    }
    continuations += _mm_cvtsi128_si64(sums) + _mm_extract_epi64(sums, 1);
    alignas(16) UChar lanes[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), top);
    for (UChar lane : lanes)
        highest = std::max(highest, lane);
    return at;
}

// The AVX2 form of BlockErrorsSse41, 32 bytes at q.
__attribute__((target("avx2"))) inline __m256i BlockErrorsAvx2(const UChar* q)
{
    const __m256i c0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    const __m256i c1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q - 1));
    const __m256i c2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q - 2));
    const __m256i c3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q - 3));
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i needed = _mm256_or_si256(_mm256_subs_epu8(c1, _mm256_set1_epi8(char(0xBF))),
                                           _mm256_or_si256(_mm256_subs_epu8(c2, _mm256_set1_epi8(char(0xDF))),
                                                           _mm256_subs_epu8(c3, _mm256_set1_epi8(char(0xEF)))));
    const __m256i continuation = _mm256_cmpgt_epi8(_mm256_set1_epi8(-64), c0);
    __m256i errors = _mm256_cmpeq_epi8(_mm256_cmpeq_epi8(needed, _mm256_setzero_si256()), continuation);
    errors = _mm256_or_si256(errors, _mm256_subs_epu8(c0, _mm256_set1_epi8(char(0xF4))));
    errors = _mm256_or_si256(
        errors, _mm256_cmpeq_epi8(_mm256_and_si256(c0, _mm256_set1_epi8(char(0xFE))), _mm256_set1_epi8(char(0xC0))));
    const __m256i leadHigh =
        _mm256_shuffle_epi8(_mm256_setr_epi8(ZELVO_UTF8_LEAD_HIGH_NIBBLE, ZELVO_UTF8_LEAD_HIGH_NIBBLE),
                            _mm256_and_si256(_mm256_srli_epi16(c1, 4), nibble));
    const __m256i leadLow = _mm256_shuffle_epi8(
        _mm256_setr_epi8(ZELVO_UTF8_LEAD_LOW_NIBBLE, ZELVO_UTF8_LEAD_LOW_NIBBLE), _mm256_and_si256(c1, nibble));
    const __m256i nextHigh =
        _mm256_shuffle_epi8(_mm256_setr_epi8(ZELVO_UTF8_NEXT_HIGH_NIBBLE, ZELVO_UTF8_NEXT_HIGH_NIBBLE),
                            _mm256_and_si256(_mm256_srli_epi16(c0, 4), nibble));
    return _mm256_or_si256(errors, _mm256_and_si256(_mm256_and_si256(leadHigh, leadLow), nextHigh));
}

// ScanBlocksSse41 with blocks of 32, two between checks.
__attribute__((target("avx2"))) Int ScanBlocksAvx2(const UChar* bytes, Int at, Int count, Int& continuations,
                                                   UChar& highest)
{
    __m256i top = _mm256_setzero_si256();
    __m256i sums = _mm256_setzero_si256();
    while (at + 64 <= count)
    {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + at));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + at + 32));
        const __m256i errors = _mm256_or_si256(BlockErrorsAvx2(bytes + at), BlockErrorsAvx2(bytes + at + 32));
        if (!_mm256_testz_si256(errors, errors))
            break;
        const __m256i conts =
            _mm256_sub_epi8(_mm256_setzero_si256(), _mm256_add_epi8(_mm256_cmpgt_epi8(_mm256_set1_epi8(-64), a),
                                                                    _mm256_cmpgt_epi8(_mm256_set1_epi8(-64), b)));
        sums = _mm256_add_epi64(sums, _mm256_sad_epu8(conts, _mm256_setzero_si256()));
        top = _mm256_max_epu8(top, _mm256_max_epu8(a, b));
        at += 64;
    }
    alignas(32) Int64 words[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(words), sums);
    continuations += words[0] + words[1] + words[2] + words[3];
    alignas(32) UChar lanes[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), top);
    for (UChar lane : lanes)
        highest = std::max(highest, lane);
    // The rest (and the block that failed) 16 bytes at a time.
    return ScanBlocksSse41(bytes, at, count, continuations, highest);
}

#undef ZELVO_UTF8_LEAD_HIGH_NIBBLE
#undef ZELVO_UTF8_LEAD_LOW_NIBBLE
#undef ZELVO_UTF8_NEXT_HIGH_NIBBLE

// The decoding blocks: each takes the 16 bytes at at and writes the characters whose last byte lies among them,
// while the bytes up to at + 16 lie before count and out has room for 16 more characters; answers where it
// stopped (a block position, which may lie inside a character).

// One byte per character: 7-bit bytes and two-byte sequences of the leads C2 and C3.
__attribute__((target("sse4.1"))) Int DecodeBlocks8(const UChar* bytes, Int at, Int count, UChar*& out,
                                                    const UChar* end)
{
    while (at + 17 <= count && end - out >= 16)
    {
        const __m128i c0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
        const Int high = _mm_movemask_epi8(c0);
        if (high == 0)
        {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), c0);
            out += 16;
            at += 16;
            continue;
        }
        const __m128i c1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at - 1));
        const __m128i continuation = _mm_cmplt_epi8(c0, _mm_set1_epi8(-64));
        // The lead bytes are dropped; a continuation byte takes the two low bits of its lead.
        const Int keep = ~(high & ~_mm_movemask_epi8(continuation)) & 0xFFFF;
        const __m128i joined = _mm_or_si128(_mm_and_si128(c0, _mm_set1_epi8(0x3F)),
                                            _mm_and_si128(_mm_slli_epi16(c1, 6), _mm_set1_epi8(char(0xC0))));
        const __m128i chars = _mm_blendv_epi8(c0, joined, continuation);
        const __m128i low = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(g_pack.bytes8[keep & 0xFF]));
        const __m128i upper =
            _mm_add_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(g_pack.bytes8[keep >> 8])), _mm_set1_epi8(8));
        const __m128i packed = _mm_shuffle_epi8(chars, _mm_unpacklo_epi64(low, upper));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), packed);
        out += g_pack.counts[keep & 0xFF];
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_srli_si128(packed, 8));
        out += g_pack.counts[keep >> 8];
        at += 16;
    }
    return at;
}

__attribute__((target("sse4.1"))) inline __m128i Widen16(const UChar* q)
{
    return _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q)));
}

// Two bytes per character: sequences of one to three bytes, 8 bytes at a time.
__attribute__((target("sse4.1"))) Int DecodeBlocks16(const UChar* bytes, Int at, Int count, Utf16Char*& out,
                                                     const Utf16Char* end)
{
    const __m128i top2 = _mm_set1_epi16(0xC0);
    const __m128i mark = _mm_set1_epi16(0x80);
    const __m128i low6 = _mm_set1_epi16(0x3F);
    while (at + 17 <= count && end - out >= 16)
    {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
        if (_mm_movemask_epi8(block) == 0)
        {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_cvtepu8_epi16(block));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_cvtepu8_epi16(_mm_srli_si128(block, 8)));
            out += 16;
            at += 16;
            continue;
        }
        for (Int half = 0; half < 16; half += 8)
        {
            const UChar* q = bytes + at + half;
            const __m128i c0 = Widen16(q);
            const __m128i c1 = Widen16(q - 1);
            const __m128i c2 = Widen16(q - 2);
            const __m128i next = Widen16(q + 1);
            const __m128i cont0 = _mm_cmpeq_epi16(_mm_and_si128(c0, top2), mark);
            const __m128i cont1 = _mm_cmpeq_epi16(_mm_and_si128(c1, top2), mark);
            const __m128i contNext = _mm_cmpeq_epi16(_mm_and_si128(next, top2), mark);
            // The lead's bits come with its six-bit shift; the 16-bit lanes drop the top of a three-byte lead.
            __m128i joined = _mm_or_si128(_mm_and_si128(c0, low6), _mm_slli_epi16(_mm_and_si128(c1, low6), 6));
            joined = _mm_or_si128(joined, _mm_and_si128(cont1, _mm_slli_epi16(c2, 12)));
            const __m128i chars = _mm_blendv_epi8(c0, joined, cont0);
            const Int keep = ~_mm_movemask_epi8(_mm_packs_epi16(contNext, contNext)) & 0xFF;
            const __m128i packed =
                _mm_shuffle_epi8(chars, _mm_loadu_si128(reinterpret_cast<const __m128i*>(g_pack.units16[keep])));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), packed);
            out += g_pack.counts[keep];
        }
        at += 16;
    }
    return at;
}

__attribute__((target("sse4.1"))) inline __m128i Widen32(const UChar* q)
{
    Int32 word;
    std::memcpy(&word, q, 4);
    return _mm_cvtepu8_epi32(_mm_cvtsi32_si128(word));
}

// Four bytes per character: sequences of one to four bytes, 4 bytes at a time.
__attribute__((target("sse4.1"))) Int DecodeBlocks32(const UChar* bytes, Int at, Int count, Utf32Char*& out,
                                                     const Utf32Char* end)
{
    const __m128i top2 = _mm_set1_epi32(0xC0);
    const __m128i mark = _mm_set1_epi32(0x80);
    const __m128i low6 = _mm_set1_epi32(0x3F);
    while (at + 17 <= count && end - out >= 16)
    {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
        if (_mm_movemask_epi8(block) == 0)
        {
            for (Int k = 0; k < 16; k += 4)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), Widen32(bytes + at + k));
            out += 16;
            at += 16;
            continue;
        }
        for (Int quarter = 0; quarter < 16; quarter += 4)
        {
            const UChar* q = bytes + at + quarter;
            const __m128i c0 = Widen32(q);
            const __m128i c1 = Widen32(q - 1);
            const __m128i c2 = Widen32(q - 2);
            const __m128i c3 = Widen32(q - 3);
            const __m128i next = Widen32(q + 1);
            const __m128i cont0 = _mm_cmpeq_epi32(_mm_and_si128(c0, top2), mark);
            const __m128i cont1 = _mm_cmpeq_epi32(_mm_and_si128(c1, top2), mark);
            const __m128i cont2 = _mm_cmpeq_epi32(_mm_and_si128(c2, top2), mark);
            const __m128i contNext = _mm_cmpeq_epi32(_mm_and_si128(next, top2), mark);
            __m128i joined = _mm_or_si128(_mm_and_si128(c0, low6), _mm_slli_epi32(_mm_and_si128(c1, low6), 6));
            // Two places back: a continuation byte (six bits) or the lead of three bytes (four).
            const __m128i bits2 = _mm_blendv_epi8(_mm_set1_epi32(0x0F), low6, cont2);
            joined = _mm_or_si128(joined, _mm_and_si128(cont1, _mm_slli_epi32(_mm_and_si128(c2, bits2), 12)));
            joined = _mm_or_si128(joined, _mm_and_si128(_mm_and_si128(cont1, cont2),
                                                        _mm_slli_epi32(_mm_and_si128(c3, _mm_set1_epi32(7)), 18)));
            const __m128i chars = _mm_blendv_epi8(c0, joined, cont0);
            const Int keep = ~_mm_movemask_ps(_mm_castsi128_ps(contNext)) & 0xF;
            const __m128i packed =
                _mm_shuffle_epi8(chars, _mm_loadu_si128(reinterpret_cast<const __m128i*>(g_pack.units32[keep])));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), packed);
            out += g_pack.counts[keep];
        }
        at += 16;
    }
    return at;
}

__attribute__((target("avx2"))) inline __m256i Widen16Avx2(const UChar* q)
{
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)));
}

// The characters below U+10000 whose last byte lies among the 16 bytes at q (block), in 16-bit lanes: those of
// the first eight bytes packed into the low half, g_pack.counts[low] of them, those of the last eight into the
// high half, g_pack.counts[high] of them.
__attribute__((target("avx2"))) inline __m256i DecodeBlock16Avx2(const UChar* q, __m128i block, UInt32& low,
                                                                 UInt32& high)
{
    const __m256i top2 = _mm256_set1_epi16(0xC0);
    const __m256i mark = _mm256_set1_epi16(0x80);
    const __m256i low6 = _mm256_set1_epi16(0x3F);
    const __m256i c0 = _mm256_cvtepu8_epi16(block);
    const __m256i c1 = Widen16Avx2(q - 1);
    const __m256i c2 = Widen16Avx2(q - 2);
    const __m256i next = Widen16Avx2(q + 1);
    const __m256i cont0 = _mm256_cmpeq_epi16(_mm256_and_si256(c0, top2), mark);
    const __m256i cont1 = _mm256_cmpeq_epi16(_mm256_and_si256(c1, top2), mark);
    const __m256i contNext = _mm256_cmpeq_epi16(_mm256_and_si256(next, top2), mark);
    __m256i joined = _mm256_or_si256(_mm256_and_si256(c0, low6), _mm256_slli_epi16(_mm256_and_si256(c1, low6), 6));
    joined = _mm256_or_si256(joined, _mm256_and_si256(cont1, _mm256_slli_epi16(c2, 12)));
    const __m256i chars = _mm256_blendv_epi8(c0, joined, cont0);
    // The packing keeps the two halves apart: lanes 0-7 give bits 0-7 of the mask, lanes 8-15 bits 16-23.
    const UInt32 ends = ~UInt32(_mm256_movemask_epi8(_mm256_packs_epi16(contNext, _mm256_setzero_si256())));
    low = ends & 0xFF;
    high = (ends >> 16) & 0xFF;
    const __m256i shuffle = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g_pack.units16[low]))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(g_pack.units16[high])), 1);
    return _mm256_shuffle_epi8(chars, shuffle);
}

// DecodeBlocks16 with the 16 bytes of a block in one step, each half of the lanes packed by its own shuffle.
__attribute__((target("avx2"))) Int DecodeBlocks16Avx2(const UChar* bytes, Int at, Int count, Utf16Char*& out,
                                                       const Utf16Char* end)
{
    while (at + 17 <= count && end - out >= 16)
    {
        const UChar* q = bytes + at;
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        if (_mm_movemask_epi8(block) == 0)
        {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_cvtepu8_epi16(block));
            out += 16;
            at += 16;
            continue;
        }
        UInt32 low;
        UInt32 high;
        const __m256i packed = DecodeBlock16Avx2(q, block, low, high);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
        out += g_pack.counts[low];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_extracti128_si256(packed, 1));
        out += g_pack.counts[high];
        at += 16;
    }
    return at;
}

__attribute__((target("avx2"))) inline __m256i Widen32Avx2(const UChar* q)
{
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q)));
}

// DecodeBlocks32 with 8 bytes at a time, the lanes packed by a permutation. A block without a four-byte sequence
// that ends in it (no lead of F0 or above from three bytes before it on) is decoded as DecodeBlocks16Avx2 decodes,
// all 16 bytes in one step, and its two halves widened to four bytes.
__attribute__((target("avx2"))) Int DecodeBlocks32Avx2(const UChar* bytes, Int at, Int count, Utf32Char*& out,
                                                       const Utf32Char* end)
{
    const __m256i top2 = _mm256_set1_epi32(0xC0);
    const __m256i mark = _mm256_set1_epi32(0x80);
    const __m256i low6 = _mm256_set1_epi32(0x3F);
    const __m128i belowFour = _mm_set1_epi8(char(0xEF));
    while (at + 17 <= count && end - out >= 16)
    {
        const UChar* first = bytes + at;
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first));
        if (_mm_movemask_epi8(block) == 0)
        {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_cvtepu8_epi32(block));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8), _mm256_cvtepu8_epi32(_mm_srli_si128(block, 8)));
            out += 16;
            at += 16;
            continue;
        }
        const __m128i behind = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first - 3));
        const __m128i fourByteLeads =
            _mm_or_si128(_mm_subs_epu8(block, belowFour), _mm_subs_epu8(behind, belowFour));
        if (_mm_testz_si128(fourByteLeads, fourByteLeads))
        {
            UInt32 low;
            UInt32 high;
            const __m256i packed = DecodeBlock16Avx2(first, block, low, high);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_cvtepu16_epi32(_mm256_castsi256_si128(packed)));
            out += g_pack.counts[low];
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                                _mm256_cvtepu16_epi32(_mm256_extracti128_si256(packed, 1)));
            out += g_pack.counts[high];
            at += 16;
            continue;
        }
        for (Int half = 0; half < 16; half += 8)
        {
            const UChar* q = bytes + at + half;
            const __m256i c0 = Widen32Avx2(q);
            const __m256i c1 = Widen32Avx2(q - 1);
            const __m256i c2 = Widen32Avx2(q - 2);
            const __m256i c3 = Widen32Avx2(q - 3);
            const __m256i next = Widen32Avx2(q + 1);
            const __m256i cont0 = _mm256_cmpeq_epi32(_mm256_and_si256(c0, top2), mark);
            const __m256i cont1 = _mm256_cmpeq_epi32(_mm256_and_si256(c1, top2), mark);
            const __m256i cont2 = _mm256_cmpeq_epi32(_mm256_and_si256(c2, top2), mark);
            const __m256i contNext = _mm256_cmpeq_epi32(_mm256_and_si256(next, top2), mark);
            __m256i joined =
                _mm256_or_si256(_mm256_and_si256(c0, low6), _mm256_slli_epi32(_mm256_and_si256(c1, low6), 6));
            const __m256i bits2 = _mm256_blendv_epi8(_mm256_set1_epi32(0x0F), low6, cont2);
            joined =
                _mm256_or_si256(joined, _mm256_and_si256(cont1, _mm256_slli_epi32(_mm256_and_si256(c2, bits2), 12)));
            joined = _mm256_or_si256(
                joined, _mm256_and_si256(_mm256_and_si256(cont1, cont2),
                                         _mm256_slli_epi32(_mm256_and_si256(c3, _mm256_set1_epi32(7)), 18)));
            const __m256i chars = _mm256_blendv_epi8(c0, joined, cont0);
            const Int keep = ~_mm256_movemask_ps(_mm256_castsi256_ps(contNext)) & 0xFF;
            // The table's places behind the kept lanes read lane 0 here (the permutation takes the low three
            // bits); they are written over by what follows or lie behind the characters.
            const __m256i lanes =
                _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(g_pack.bytes8[keep])));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permutevar8x32_epi32(chars, lanes));
            out += g_pack.counts[keep];
        }
        at += 16;
    }
    return at;
}

Int DecodeBlocks(const UChar* bytes, Int at, Int count, UChar*& out, const UChar* end, UTF8_BLOCK_PATH)
{
    return DecodeBlocks8(bytes, at, count, out, end);
}

Int DecodeBlocks(const UChar* bytes, Int at, Int count, Utf16Char*& out, const Utf16Char* end, UTF8_BLOCK_PATH path)
{
    return path == UTF8_BLOCK_PATH::AVX2 ? DecodeBlocks16Avx2(bytes, at, count, out, end)
                                         : DecodeBlocks16(bytes, at, count, out, end);
}

Int DecodeBlocks(const UChar* bytes, Int at, Int count, Utf32Char*& out, const Utf32Char* end, UTF8_BLOCK_PATH path)
{
    return path == UTF8_BLOCK_PATH::AVX2 ? DecodeBlocks32Avx2(bytes, at, count, out, end)
                                         : DecodeBlocks32(bytes, at, count, out, end);
}

#endif

// The characters written.
template <typename T> Int Decode(const UChar* bytes, Int count, Int room, T* out, UTF8_BLOCK_PATH path)
{
    T* const first = out;
    Int at = 0;
#if defined(__x86_64__)
    if (path != UTF8_BLOCK_PATH::SCALAR && count > 32)
    {
        const T* end = out + room;
        out = DecodeScalar(bytes, at, LOOK_BEHIND, out);
        const Int start = at;
        at = DecodeBlocks(bytes, at, count, out, end, path);
        // The character that holds the block position is not written yet: go on from its lead.
        if (at > start)
        {
            while (IsContinuation(bytes[at]))
                --at;
        }
    }
#else
    static_cast<void>(path);
    static_cast<void>(room);
#endif
    return Int(DecodeScalar(bytes, at, count, out) - first);
}

} // namespace

Bool CanRunUtf8BlockPath(UTF8_BLOCK_PATH path)
{
#if defined(__x86_64__)
    const CpuFeatures features = GetCpuFeatures();
    switch (path)
    {
    case UTF8_BLOCK_PATH::SCALAR:
        return true;
    case UTF8_BLOCK_PATH::SSE41:
        return features.ssse3 && features.sse41;
    case UTF8_BLOCK_PATH::AVX2:
        return features.ssse3 && features.sse41 && features.avx2;
    }
    return false;
#else
    return path == UTF8_BLOCK_PATH::SCALAR;
#endif
}

UTF8_BLOCK_PATH GetUtf8BlockPath()
{
    if (CanRunUtf8BlockPath(UTF8_BLOCK_PATH::AVX2))
        return UTF8_BLOCK_PATH::AVX2;
    if (CanRunUtf8BlockPath(UTF8_BLOCK_PATH::SSE41))
        return UTF8_BLOCK_PATH::SSE41;
    return UTF8_BLOCK_PATH::SCALAR;
}

Utf8Prefix ScanUtf8(const UChar* bytes, Int count, UTF8_BLOCK_PATH path)
{
    Utf8Prefix prefix{0, 0, 0};
    Int at = 0;
    if (count <= 0)
        return prefix;
#if defined(__x86_64__)
    if (path != UTF8_BLOCK_PATH::SCALAR && count > 32)
    {
        if (!ScanScalar(bytes, at, LOOK_BEHIND, count, prefix))
        {
            prefix.bytes = at;
            return prefix;
        }
        const Int start = at;
        Int continuations = 0;
        UChar highest = prefix.highest;
        const Int stop = path == UTF8_BLOCK_PATH::AVX2 ? ScanBlocksAvx2(bytes, at, count, continuations, highest)
                                                       : ScanBlocksSse41(bytes, at, count, continuations, highest);
        if (stop > start)
        {
            // Every byte before stop is checked, the lead of the character that holds stop - 1 with them; the
            // scalar loop goes on from that lead, which the blocks counted.
            at = stop - 1;
            while (IsContinuation(bytes[at]))
                --at;
            prefix.characters += (stop - start) - continuations - 1;
            prefix.highest = highest;
        }
        if (!ScanScalar(bytes, at, count, count, prefix) && at < stop)
        {
            // The text breaks inside the bytes the blocks took the largest of: take it again over the start.
            prefix.highest = 0;
            for (Int k = 0; k < at; ++k)
                prefix.highest = std::max(prefix.highest, bytes[k]);
        }
        prefix.bytes = at;
        return prefix;
    }
#else
    static_cast<void>(path);
#endif
    ScanScalar(bytes, at, count, count, prefix);
    prefix.bytes = at;
    return prefix;
}

Int DecodeWellFormedUtf8(const UChar* bytes, Int count, Int room, void* out, UChar shift, UTF8_BLOCK_PATH path)
{
    switch (shift)
    {
    case 0:
        return Decode(bytes, count, room, static_cast<UChar*>(out), path);
    case 1:
        return Decode(bytes, count, room, static_cast<Utf16Char*>(out), path);
    default:
        return Decode(bytes, count, room, static_cast<Utf32Char*>(out), path);
    }
}

} // namespace zelvo
