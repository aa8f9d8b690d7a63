// The kernel's Unicode character tables (compiled in from the generated source) and the per-character
// lookups over them.
#include "zelvo/unicodeutils.h"

namespace zelvo
{

#include "unichar_tables_pb.inc"

namespace
{

constexpr Int TABLE_SIZE = 65536;
// A decomposition cycle can only come from a damaged table; past this depth elements are taken as they are.
constexpr Int MAX_DECOMPOSITION_DEPTH = 32;

static_assert(sizeof(g_unicodeLowerCasePB) / sizeof(g_unicodeLowerCasePB[0]) == TABLE_SIZE);
static_assert(sizeof(g_unicodeCharacterTypePB) == TABLE_SIZE);
static_assert(sizeof(g_unicodeBidiTypePB) == TABLE_SIZE);
static_assert(sizeof(g_unicodeDecompositionIndexPB) / sizeof(UInt16) == TABLE_SIZE);
static_assert(sizeof(g_unicodeHfsDecompositionIndexPB) / sizeof(UInt16) == TABLE_SIZE);

inline Utf32Char MapCase(const UInt16* table, Utf32Char c)
{
    return c < TABLE_SIZE ? Utf32Char(table[c]) : c;
}

template <typename CHAR>
Bool Decompose(const UInt16* index, const UInt16* data, CHAR c, BaseArray<CHAR>& append, Int depth)
{
    const UInt32 position = UInt32(c) < TABLE_SIZE ? index[UInt32(c)] : 0;
    if (position == 0 || depth >= MAX_DECOMPOSITION_DEPTH)
        return append.Append(c) != nullptr;
    const UInt32 count = data[position];
    for (UInt32 i = 1; i <= count; ++i)
    {
        if (!Decompose<CHAR>(index, data, CHAR(data[position + i]), append, depth + 1))
            return false;
    }
    return true;
}

} // namespace

const Char* UnicodeUtilsImpl::GetUnicodeVersion()
{
    return "8.0.0";
}

Utf32Char UnicodeUtilsImpl::UpperCase(Utf32Char c)
{
    return MapCase(g_unicodeUpperCasePB, c);
}

Utf32Char UnicodeUtilsImpl::LowerCase(Utf32Char c)
{
    return MapCase(g_unicodeLowerCasePB, c);
}

Utf32Char UnicodeUtilsImpl::TitleCase(Utf32Char c)
{
    return MapCase(g_unicodeTitleCasePB, c);
}

CHARACTERTYPE UnicodeUtilsImpl::GetCharacterType(Utf32Char c)
{
    return c < TABLE_SIZE ? g_unicodeCharacterTypePB[c] : CHARACTERTYPE::UNKNOWN;
}

CHARACTERBIDITYPE UnicodeUtilsImpl::GetCharacterBiDiType(Utf32Char c)
{
    return c < TABLE_SIZE ? g_unicodeBidiTypePB[c] : CHARACTERBIDITYPE::UNKNOWN;
}

Bool UnicodeUtilsImpl::UniCharDecomposition(Utf32Char c, BaseArray<Utf32Char>& append)
{
    return Decompose<Utf32Char>(g_unicodeDecompositionIndexPB, g_unicodeDecompositionDataPB, c, append, 0);
}

Bool UnicodeUtilsImpl::UniCharHfsDecomposition(Utf16Char c, BaseArray<Utf16Char>& append)
{
    return Decompose<Utf16Char>(g_unicodeHfsDecompositionIndexPB, g_unicodeHfsDecompositionDataPB, c, append, 0);
}

UnicodePackedDecomposition UnicodeUtilsImpl::PrivateGetPrebuiltDecomposition()
{
    return {g_unicodeDecompositionIndexPB, TABLE_SIZE, g_unicodeDecompositionDataPB,
            Int(sizeof(g_unicodeDecompositionDataPB) / sizeof(UInt16))};
}

UnicodePackedDecomposition UnicodeUtilsImpl::PrivateGetPrebuiltHfsDecomposition()
{
    return {g_unicodeHfsDecompositionIndexPB, TABLE_SIZE, g_unicodeHfsDecompositionDataPB,
            Int(sizeof(g_unicodeHfsDecompositionDataPB) / sizeof(UInt16))};
}

} // namespace zelvo
