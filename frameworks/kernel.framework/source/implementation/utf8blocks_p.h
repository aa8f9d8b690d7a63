// Block-wise UTF-8 for the string's decoding: finding the well-formed start of a text with its character count and
// its widest character class in one pass, then decoding that start straight into the string's storage at its final
// width (one byte, two or four per character). The vector paths are chosen at run time by the processor's flags.
#pragma once

#include "zelvo/apibase.h"

namespace zelvo
{

// The instruction paths; each gives the same results as SCALAR.
enum class UTF8_BLOCK_PATH : Int32
{
    SCALAR = 0,
    SSE41 = 1, // 16 bytes per step
    AVX2 = 2,  // validation 32 bytes per step, four-byte characters 8 bytes per step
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

// Decodes the well-formed text of count bytes and characters characters (as ScanUtf8 found them) into out at
// 1 << shift bytes per character; out has room for exactly characters of them and every character fits.
void DecodeWellFormedUtf8(const UChar* bytes, Int count, Int characters, void* out, UChar shift, UTF8_BLOCK_PATH path);

} // namespace zelvo
