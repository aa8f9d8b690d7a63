// Per-character Unicode services of the kernel (Unicode 8.0.0): case maps, general category, bidirectional
// class and decomposition, all answered from direct-indexed tables over the Basic Multilingual Plane.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/basearray.h"

namespace zelvo
{

// General category; UNKNOWN stands for any code the character database does not list.
enum class CHARACTERTYPE : UChar
{
    UNKNOWN = 0,
    LU = 1,
    LL = 2,
    LT = 3,
    LM = 4,
    LO = 5,
    MN = 6,
    MC = 7,
    ME = 8,
    ND = 9,
    NL = 10,
    NO = 11,
    PC = 12,
    PD = 13,
    PS = 14,
    PE = 15,
    PI = 16,
    PF = 17,
    PO = 18,
    SM = 19,
    SC = 20,
    SK = 21,
    SO = 22,
    ZS = 23,
    ZL = 24,
    ZP = 25,
    CC = 26,
    CF = 27,
    CS = 28,
    CO = 29,
    CN = 30,
};

// Bidirectional class; the names are the database's codes in alphabetical order.
enum class CHARACTERBIDITYPE : UChar
{
    UNKNOWN = 0,
    AL = 1,
    AN = 2,
    B = 3,
    BN = 4,
    CS = 5,
    EN = 6,
    ES = 7,
    ET = 8,
    FSI = 9,
    L = 10,
    LRE = 11,
    LRI = 12,
    LRO = 13,
    NSM = 14,
    ON = 15,
    PDF = 16,
    PDI = 17,
    R = 18,
    RLE = 19,
    RLI = 20,
    RLO = 21,
    S = 22,
    WS = 23,
    WW = 24,
};

// A prebuilt decomposition table in its packed form: index[c] is the position of c's count word in data, or 0
// when c has no decomposition; data[0] is 0 and the data length is a multiple of 16.
struct UnicodePackedDecomposition
{
    const UInt16* index = nullptr;
    Int indexCount = 0;
    const UInt16* data = nullptr;
    Int dataCount = 0;
};

// The character operations of the kernel's Unicode utilities. Plain functions without state; every lookup
// is one or two array reads. Code points above U+FFFF have no table entries: they map to themselves, have
// type UNKNOWN and no decomposition.
class UnicodeUtilsImpl
{
public:
    static const Char* GetUnicodeVersion();

    static Utf32Char UpperCase(Utf32Char c);
    static Utf32Char LowerCase(Utf32Char c);
    static Utf32Char TitleCase(Utf32Char c);
    static CHARACTERTYPE GetCharacterType(Utf32Char c);
    static CHARACTERBIDITYPE GetCharacterBiDiType(Utf32Char c);

    // Appends the full decomposition of c (canonical and compatibility mappings alike, applied recursively,
    // no reordering, no algorithmic Hangul decomposition) or c itself; false when the array cannot grow, with
    // what was appended before kept.
    [[nodiscard]] static Bool UniCharDecomposition(Utf32Char c, BaseArray<Utf32Char>& append);
    // The same over the HFS Plus decomposition table (full canonical decompositions and Hangul syllables).
    [[nodiscard]] static Bool UniCharHfsDecomposition(Utf16Char c, BaseArray<Utf16Char>& append);

    static UnicodePackedDecomposition PrivateGetPrebuiltDecomposition();
    static UnicodePackedDecomposition PrivateGetPrebuiltHfsDecomposition();
};

} // namespace zelvo
