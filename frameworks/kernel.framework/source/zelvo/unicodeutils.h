// Unicode services of the kernel (Unicode 8.0.0): case maps, general category, bidirectional class and
// decomposition, answered from direct-indexed tables over the Basic Multilingual Plane (prebuilt, or loaded
// from the character database), and the string operations built on them.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/basearray.h"
#include "zelvo/registration.h"
#include "zelvo/result.h"
#include "zelvo/string.h"

namespace zelvo
{

class InputStreamRef;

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

// The reflection records of the two enums ({type name, size 1, unsigned, names, values, 31 or 25 entries});
// the argument only selects the overload.
const EnumInfo& GetEnumInfo(CHARACTERTYPE);
const EnumInfo& GetEnumInfo(CHARACTERBIDITYPE);

// The Unicode version the tables describe.
inline constexpr Char UNICODE_VERSION_TEXT[] = "8.0.0";

// The per-character work arrays: 8 elements live inside the array itself, so that decomposing a character
// into up to 8 code points (nearly every character; U+FDFA decomposes into 18) needs no heap block.
using UniCharDecompositionArray = BaseArray<Utf32Char, 8, BASEARRAYFLAGS::NONE, FixedBufferAllocator<Utf32Char, 8>>;
using UniCharHfsDecompositionArray = BaseArray<Utf16Char, 8, BASEARRAYFLAGS::NONE, FixedBufferAllocator<Utf16Char, 8>>;

// A prebuilt decomposition table in its packed form: index[c] is the position of c's count word in data, or 0
// when c has no decomposition; data[0] is 0 and the data length is a multiple of 16.
struct UnicodePackedDecomposition
{
    const UInt16* index = nullptr;
    Int indexCount = 0;
    const UInt16* data = nullptr;
    Int dataCount = 0;
};

// The Unicode services of the kernel, the implementation of net.zelvo.interface.unicodeutils. Plain functions
// without state; every lookup is one or two array reads. While a table loaded from the character database
// exists (g_loadUnicodeTable) it answers instead of its prebuilt twin. Code points beyond a table (above
// U+FFFF for the prebuilt ones) map to themselves, have type UNKNOWN and no decomposition.
class UnicodeUtilsImpl
{
public:
    // The whole string HFS-decomposed; without a loaded HFS table the prebuilt one applies, so the result
    // agrees with UniCharHfsDecomposition. Code points above U+FFFF are kept as they are.
    [[nodiscard]] static Result<String> DecomposeStringHfs(const String& text);
    // Every character replaced by its full decomposition (UniCharDecomposition).
    [[nodiscard]] static Result<String> DecomposeString(const String& text);
    // "8.0.0".
    static String GetUnicodeVersion();
    // Kind 2: DecomposeString; kind 5: DecomposeStringHfs; any other kind fails with the UnexpectedError
    // "conversion is not implemented yet".
    [[nodiscard]] static Result<String> NormalizeString(Int32 kind, const String& text);

    // Appends the full decomposition of c (canonical and compatibility mappings alike, applied recursively
    // up to depth 32, no reordering, no algorithmic Hangul decomposition) or c itself; false when the array
    // cannot grow, with what was appended before kept.
    [[nodiscard]] static Bool UniCharDecomposition(Utf32Char c, UniCharDecompositionArray& append);
    [[nodiscard]] static Bool UniCharDecomposition(Utf32Char c, BaseArray<Utf32Char>& append);
    // The same over the HFS Plus decomposition table (full canonical decompositions and Hangul syllables).
    [[nodiscard]] static Bool UniCharHfsDecomposition(Utf16Char c, UniCharHfsDecompositionArray& append);
    [[nodiscard]] static Bool UniCharHfsDecomposition(Utf16Char c, BaseArray<Utf16Char>& append);
    // a and b by their decompositions, element by element, a prefix being LESS; INCOMPARABLE when a work
    // array cannot grow.
    static COMPARERESULT UniCodeCompare(Utf32Char a, Utf32Char b);

    static CHARACTERTYPE GetCharacterType(Utf32Char c);
    static Utf32Char UpperCase(Utf32Char c);
    static Utf32Char TitleCase(Utf32Char c);
    static Utf32Char LowerCase(Utf32Char c);
    static CHARACTERBIDITYPE GetCharacterBiDiType(Utf32Char c);
    // Whether one of the first 50 characters has the bidirectional class AL, AN or R.
    static Bool IsRightToLeftString(const String& text);

    static UnicodePackedDecomposition PrivateGetPrebuiltDecomposition();
    static UnicodePackedDecomposition PrivateGetPrebuiltHfsDecomposition();
};

// The operations of net.zelvo.interface.unicodeutils, in slot order.
#define ZELVO_UNICODEUTILS_METHODS(METHOD)                                                                             \
    METHOD(DecomposeStringHfs, 0, "", Result<String>(const String&))                                                   \
    METHOD(DecomposeString, 0, "", Result<String>(const String&))                                                      \
    METHOD(GetUnicodeVersion, 0, "", String())                                                                         \
    METHOD(NormalizeString, 0, "", Result<String>(Int32, const String&))                                               \
    METHOD(UniCharDecomposition, 0, "", Bool(Utf32Char, UniCharDecompositionArray&))                                   \
    METHOD(UniCharHfsDecomposition, 0, "", Bool(Utf16Char, UniCharHfsDecompositionArray&))                             \
    METHOD(UniCodeCompare, 0, "", COMPARERESULT(Utf32Char, Utf32Char))                                                 \
    METHOD(GetCharacterType, 0, "", CHARACTERTYPE(Utf32Char))                                                          \
    METHOD(UpperCase, 0, "", Utf32Char(Utf32Char))                                                                     \
    METHOD(TitleCase, 0, "", Utf32Char(Utf32Char))                                                                     \
    METHOD(LowerCase, 0, "", Utf32Char(Utf32Char))                                                                     \
    METHOD(GetCharacterBiDiType, 0, "", CHARACTERBIDITYPE(Utf32Char))                                                  \
    METHOD(IsRightToLeftString, 0, "", Bool(const String&))

// "net.zelvo.interface.unicodeutils"
ZELVO_STATIC_INTERFACE(UnicodeUtilsInterface, ZELVO_UNICODEUTILS_METHODS);

// Loaded tables.

// Whether the character tables are built from "UnicodeData.txt" in the kernel's resource folder at start
// (and printed as source text) instead of using the prebuilt ones.
extern Bool g_loadUnicodeTable;

// Builds the loaded tables from the resource folder's "UnicodeData.txt" and prints them, when
// g_loadUnicodeTable is set; otherwise succeeds at once. A file that cannot be opened writes "error open: @
// error: @" (path, error) and returns the error. Tables made before a failure stay until the release.
[[nodiscard]] Result<void> LoadUnicodeTables();
// The same from an input stream, whatever g_loadUnicodeTable says; tables loaded before are released first.
[[nodiscard]] Result<void> PrivateLoadUnicodeTablesFrom(const InputStreamRef& stream);
// Releases the loaded tables; lookups answer from the prebuilt tables again.
void PrivateFreeUnicodeTables();
// Whether any loaded table exists.
Bool PrivateHasLoadedUnicodeTables();
// Prints one case table as source text "static const UInt16 <name>PB[<count>] = { ... };" (UInt32 when an
// entry exceeds 0xFFFF) on the diagnostic output.
void WriteUnicodeTableSource(const BaseArray<UInt32>& table, const Char* name);

} // namespace zelvo
