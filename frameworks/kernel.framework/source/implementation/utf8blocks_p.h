// Block-wise UTF-8 for the string's decoding: finding the well-formed start of a text with its character count and
// its widest character class in one pass, then decoding that start straight into the string's storage at its final
// width (one byte, two or four per character). The vector paths are chosen at run time by the processor's flags.
// Also the one-character encoder that the writers of fixed buffers share.
#pragma once

#include "zelvo/apibase.h"

namespace zelvo
{

// The UTF-8 bytes of c in out (room for 4) and their count; a value above U+10FFFF is written as U+FFFD.
inline Int EncodeUtf8(Utf32Char c, Char* out)
{
    if (c < 0x80)
    {
        out[0] = Char(c);
        return 1;
    }
    if (c < 0x800)
    {
        out[0] = Char(0xC0 | (c >> 6));
        out[1] = Char(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000)
    {
        out[0] = Char(0xE0 | (c >> 12));
        out[1] = Char(0x80 | ((c >> 6) & 0x3F));
        out[2] = Char(0x80 | (c & 0x3F));
        return 3;
    }
    if (c > 0x10FFFF)
        c = 0xFFFD;
    out[0] = Char(0xF0 | (c >> 18));
    out[1] = Char(0x80 | ((c >> 12) & 0x3F));
    out[2] = Char(0x80 | ((c >> 6) & 0x3F));
    out[3] = Char(0x80 | (c & 0x3F));
    return 4;
}

// The rule of a UTF-8 lead byte of a sequence of two to four bytes: the continuation bytes that follow it and
// the range the first of them must lie in (no overlong forms, no surrogates, nothing above U+10FFFF); false for
// a byte that begins no such sequence (7-bit bytes, continuation bytes, C0, C1, F5 to FF).
inline Bool GetUtf8LeadRule(UChar lead, Int& need, UChar& low, UChar& high)
{
    low = 0x80;
    high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF)
    {
        need = 1;
    }
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        need = 2;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        need = 3;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    }
    else
    {
        return false;
    }
    return true;
}

// The instruction paths; each gives the same results as SCALAR.
enum class UTF8_BLOCK_PATH : Int32
{
    SCALAR = 0,
    SSE41 = 1, // 16 bytes per step
    AVX2 = 2,  // validation 32 bytes per step, two- and four-byte-wide decoding in wider steps
};

// The widest path the processor offers, the extension switches applied (g_disableAVX2 leaves SSE41). Read
// on every call, so a switch applied later is honoured.
UTF8_BLOCK_PATH GetUtf8BlockPath();
// Whether the processor can run the path (SCALAR always).
Bool CanRunUtf8BlockPath(UTF8_BLOCK_PATH path);

struct Utf8Prefix
{
    // The bytes of the longest start of the text made of whole well-formed characters (no overlong forms, no
    // surrogates, nothing above U+10FFFF, no sequence cut by the end).
    Int bytes;
    // The characters in those bytes.
    Int characters;
    // The largest byte among them: below 0x80 all 7-bit, below 0xC4 all below U+0100, below 0xF0 all below
    // U+10000.
    UChar highest;
};

// The well-formed start of count bytes.
Utf8Prefix ScanUtf8(const UChar* bytes, Int count, UTF8_BLOCK_PATH path);

// Decodes the well-formed text of count bytes (as ScanUtf8 found it, or a part of it that begins and ends at
// characters) into out at 1 << shift bytes per character, every character fitting; out has room for room
// characters, at least as many as the bytes hold (the character count ScanUtf8 gave, or count itself).
// Answers the characters written.
Int DecodeWellFormedUtf8(const UChar* bytes, Int count, Int room, void* out, UChar shift, UTF8_BLOCK_PATH path);

} // namespace zelvo
