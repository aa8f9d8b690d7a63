// Checks the compiled-in Unicode 8.0.0 tables: known code points, the packed form's figures, and every BMP
// line of the character database read here independently of the generator.
#include "zelvo/unicodeutils.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "unicode_support.h"

using namespace zelvo;
using unicodetest::Hex;

namespace
{

// Widens the 32-bit results to UInt32 so that they compare and print through Hex in the same form
// as the 16-bit ones from DecomposeHfs. The success check is an EXPECT because a fatal ASSERT only
// compiles in a function that returns void.
std::vector<UInt32> Decompose(Utf32Char c)
{
    BaseArray<Utf32Char> out;
    EXPECT_TRUE(UnicodeUtilsImpl::UniCharDecomposition(c, out));
    std::vector<UInt32> result;
    for (Int i = 0; i < out.GetCount(); ++i)
        result.push_back(UInt32(out[i]));
    return result;
}

// The parameter is a single 16-bit unit, so callers must test for c <= 0xFFFF before they cast. A
// cast of U+1F600 would silently ask about U+F600.
std::vector<UInt32> DecomposeHfs(Utf16Char c)
{
    BaseArray<Utf16Char> out;
    EXPECT_TRUE(UnicodeUtilsImpl::UniCharHfsDecomposition(c, out));
    std::vector<UInt32> result;
    for (Int i = 0; i < out.GetCount(); ++i)
        result.push_back(UInt32(out[i]));
    return result;
}

// The packed entry of c, or empty.
std::vector<UInt32> PackedEntry(const UnicodePackedDecomposition& table, UInt32 c)
{
    std::vector<UInt32> result;
    // The index holds the position of an entry's unit count in data, with the units right behind
    // it, and 0 stands for no entry. For U+00C0 data holds 2, 0x41, 0x300 from that position on,
    // hence the loop from 1 up to and including the count. The index has 65536 elements, so c must
    // lie in the BMP.
    const UInt32 position = table.index[c];
    if (position != 0)
    {
        for (UInt32 i = 1; i <= table.data[position]; ++i)
            result.push_back(table.data[position + i]);
    }
    return result;
}

} // namespace

// A character without a mapping must come back unchanged from all three functions, and that
// includes 0x110000, which lies past the last code point.
TEST(UnicodeTables, CaseMaps)
{
    struct Row
    {
        Utf32Char c;
        Utf32Char upper, lower, title;
    };
    // U+01C6 has a title form (U+01C5) that differs from its upper form (U+01C4), so a mix-up of
    // the two maps shows here. U+00FF maps out of the Latin-1 range to U+0178. U+10400 has a
    // lower-case partner in Unicode, but the maps end at U+FFFF, so identity is expected.
    static const Row rows[] = {
        {0x61, 0x41, 0x61, 0x41},
        {0x41, 0x41, 0x61, 0x41},
        {0x1C6, 0x1C4, 0x1C6, 0x1C5},
        {0x1C4, 0x1C4, 0x1C6, 0x1C5},
        {0xFF, 0x178, 0xFF, 0x178},
        {0x10D0, 0x10D0, 0x10D0, 0x10D0},
        {0x30, 0x30, 0x30, 0x30},
        {0x1F600, 0x1F600, 0x1F600, 0x1F600},
        {0x10400, 0x10400, 0x10400, 0x10400},
        {0x110000, 0x110000, 0x110000, 0x110000},
    };
    for (const Row& row : rows)
    {
        EXPECT_EQ(UnicodeUtilsImpl::UpperCase(row.c), row.upper) << "UpperCase U+" << std::hex << UInt32(row.c);
        EXPECT_EQ(UnicodeUtilsImpl::LowerCase(row.c), row.lower) << "LowerCase U+" << std::hex << UInt32(row.c);
        EXPECT_EQ(UnicodeUtilsImpl::TitleCase(row.c), row.title) << "TitleCase U+" << std::hex << UInt32(row.c);
    }
}

TEST(UnicodeTables, Types)
{
    struct Row
    {
        Utf32Char c;
        CHARACTERTYPE type;
        CHARACTERBIDITYPE bidi;
    };
    // The database describes the CJK ideographs by a first and a last line only, and the tables
    // keep just those two: U+4E00 and U+9FD5 have types, while U+4E01 between them and U+9FD6
    // behind them are UNKNOWN. U+1F600 is UNKNOWN because the tables hold no types above U+FFFF.
    static const Row rows[] = {
        {0x41, CHARACTERTYPE::LU, CHARACTERBIDITYPE::L},
        {0x30, CHARACTERTYPE::ND, CHARACTERBIDITYPE::EN},
        {0x5D0, CHARACTERTYPE::LO, CHARACTERBIDITYPE::R},
        {0x627, CHARACTERTYPE::LO, CHARACTERBIDITYPE::AL},
        {0xBD, CHARACTERTYPE::NO, CHARACTERBIDITYPE::ON},
        {0x4E00, CHARACTERTYPE::LO, CHARACTERBIDITYPE::L},            // first line of a range
        {0x4E01, CHARACTERTYPE::UNKNOWN, CHARACTERBIDITYPE::UNKNOWN}, // range interior is not expanded
        {0x9FD5, CHARACTERTYPE::LO, CHARACTERBIDITYPE::L},            // last line of a range
        {0x9FD6, CHARACTERTYPE::UNKNOWN, CHARACTERBIDITYPE::UNKNOWN},
        {0x20, CHARACTERTYPE::ZS, CHARACTERBIDITYPE::WS},
        {0x2029, CHARACTERTYPE::ZP, CHARACTERBIDITYPE::B},
        {0x2066, CHARACTERTYPE::CF, CHARACTERBIDITYPE::LRI},
        {0x1F600, CHARACTERTYPE::UNKNOWN, CHARACTERBIDITYPE::UNKNOWN},
    };
    for (const Row& row : rows)
    {
        EXPECT_EQ(UnicodeUtilsImpl::GetCharacterType(row.c), row.type) << "type U+" << std::hex << UInt32(row.c);
        EXPECT_EQ(UnicodeUtilsImpl::GetCharacterBiDiType(row.c), row.bidi) << "bidi U+" << std::hex << UInt32(row.c);
    }
    EXPECT_STREQ(UNICODE_VERSION_TEXT, "8.0.0");
}

// Puts the full decomposition beside the HFS one for the same character, since the two differ by
// rule and not only by table. A character without an entry decomposes to itself, as U+0041 does in
// both columns.
TEST(UnicodeTables, Decompositions)
{
    struct Row
    {
        Utf32Char c;
        const char* full;
        const char* hfs;
    };
    // Full results are expanded until nothing is left to split: U+1E08 gives 00C7 0301, and 00C7
    // gives 0043 0327, so three units come out. Hangul syllables split only in the HFS column,
    // where U+AC01, one past U+AC00, adds the first trailing consonant 11A8. U+0385 shows the
    // compatibility step: the full form breaks up 00A8, the HFS form keeps it.
    static const Row rows[] = {
        {0x1E08, "0043 0327 0301", "0043 0327 0301"},
        {0xBD, "0031 2044 0032", "00BD"},
        {0x41, "0041", "0041"},
        {0xC0, "0041 0300", "0041 0300"},
        {0xAC00, "AC00", "1100 1161"},
        {0xAC01, "AC01", "1100 1161 11A8"},
        {0x1F80, "03B1 0313 0345", "03B1 0313 0345"},
        {0x385, "0020 0308 0301", "00A8 0301"},
        {0xFB4E, "05E4 05BF", "05E4 05BF"},
        {0x2126, "03A9", "2126"},
        {0x212B, "0041 030A", "212B"},
        {0xF900, "8C48", "F900"},
        {0xFB01, "0066 0069", "FB01"},
        {0x1B06, "1B05 1B35", "1B06"},
        {0x1F600, "1F600", ""},
    };
    for (const Row& row : rows)
    {
        EXPECT_EQ(Hex(Decompose(row.c)), row.full) << "decomposition U+" << std::hex << UInt32(row.c);
        // The HFS function takes 16-bit characters, so the row above U+FFFF is left out and its
        // empty hfs text is never compared.
        if (row.c <= 0xFFFF)
        {
            EXPECT_EQ(Hex(DecomposeHfs(Utf16Char(row.c))), row.hfs) << "HFS U+" << std::hex << UInt32(row.c);
        }
    }
    // Appending keeps what the array held.
    BaseArray<Utf32Char> out;
    ASSERT_NE(out.Append(Utf32Char(0x7A)), nullptr);
    ASSERT_TRUE(UnicodeUtilsImpl::UniCharDecomposition(0xC0, out));
    // One unit was there before and U+00C0 adds two (0041 0300), which makes 3. Callers that reuse
    // an array must therefore empty it themselves.
    ASSERT_EQ(out.GetCount(), 3);
    EXPECT_EQ(out[0], Utf32Char(0x7A));
}

// Walks the raw index and data of both packed tables, without the lookup functions, so that a
// change in layout or content shows up as a changed figure.
TEST(UnicodeTables, PackedFigures)
{
    struct Row
    {
        const char* name;
        UnicodePackedDecomposition table;
        Int dataCount, entries;
        UInt32 first, last;
    };
    const Row rows[] = {
        // Seven CJK compatibility ideographs map to code points above U+FFFF, which the BMP table drops.
        {"decomposition", UnicodeUtilsImpl::PrivateGetPrebuiltDecomposition(), 10448, 3876, 0xA0, 0xFFEE},
        {"hfs", UnicodeUtilsImpl::PrivateGetPrebuiltHfsDecomposition(), 47488, 12142, 0xC0, 0xFB4E},
    };
    for (const Row& row : rows)
    {
        const UnicodePackedDecomposition& t = row.table;
        // Fatal, because the loop below reads all 65536 index elements.
        ASSERT_EQ(t.indexCount, 65536) << row.name;
        EXPECT_EQ(t.dataCount, row.dataCount) << row.name;
        // The data length is a multiple of 16 units: 10448 is 653 * 16 and 47488 is 2968 * 16. The
        // figure can therefore exceed what the entries themselves take up.
        EXPECT_EQ(t.dataCount % 16, 0) << row.name;
        // Position 0 is reserved, since an index of 0 means no entry. Its count of 0 makes it read
        // as an empty entry.
        EXPECT_EQ(t.data[0], 0) << row.name;
        Int entries = 0;
        UInt32 first = 0, last = 0;
        UInt32 longest = 0;
        for (UInt32 c = 0; c < 65536; ++c)
        {
            const UInt32 p = t.index[c];
            if (p == 0)
                continue;
            // The position p + count is that of the entry's last unit, so it must stay below
            // dataCount. A failure here ends the test before a reader could run past the data.
            ASSERT_LT(Int(p + t.data[p]), t.dataCount) << row.name << " U+" << std::hex << c;
            // The scan goes upwards, so the first hit fixes the lowest code point with an entry,
            // and the last one to be written is the highest.
            if (entries++ == 0)
                first = c;
            last = c;
            longest = std::max<UInt32>(longest, t.data[p]);
        }
        EXPECT_EQ(entries, row.entries) << row.name;
        EXPECT_EQ(first, row.first) << row.name;
        EXPECT_EQ(last, row.last) << row.name;
        // The limit of 4 units holds for the HFS table alone; the other one also stores the 18
        // units of U+FDFA.
        if (std::strcmp(row.name, "hfs") == 0)
        {
            EXPECT_LE(longest, 4u);
        }
        const UInt32 p = t.index[0xC0];
        ASSERT_NE(p, 0u) << row.name;
        EXPECT_EQ(t.data[p], 2) << row.name;
        EXPECT_EQ(t.data[p + 1], 0x41) << row.name;
        EXPECT_EQ(t.data[p + 2], 0x300) << row.name;
    }
    // Characters in these blocks must stay whole in the HFS form although the full form may split
    // them. That is why the Decompositions test expects U+2126, U+F900 and U+1B06 to come back as
    // themselves there.
    const UnicodePackedDecomposition hfs = UnicodeUtilsImpl::PrivateGetPrebuiltHfsDecomposition();
    for (UInt32 c = 0x2000; c <= 0x2FFF; ++c)
        ASSERT_EQ(hfs.index[c], 0) << "HFS entry in U+2000..U+2FFF at U+" << std::hex << c;
    for (UInt32 c = 0xF900; c <= 0xFAFF; ++c)
        ASSERT_EQ(hfs.index[c], 0) << "HFS entry in U+F900..U+FAFF at U+" << std::hex << c;
    for (UInt32 c : {0x1B06u, 0x1B08u, 0x1B0Au, 0x1B0Cu, 0x1B0Eu, 0x1B12u, 0x1B3Bu, 0x1B3Du, 0x1B40u, 0x1B41u, 0x1B43u})
        EXPECT_EQ(hfs.index[c], 0) << "HFS entry at U+" << std::hex << c;
}

// Every BMP line of the database against the tables, parsed here with the standard library alone.
TEST(UnicodeTables, MatchesCharacterDatabase)
{
    // Without the database the test is skipped, not failed. Binary mode leaves a carriage return
    // in the line, so the field loop stops at either line end character.
    std::FILE* file = std::fopen(ZELVO_UNICODEDATA_PATH, "rb");
    if (file == nullptr)
        GTEST_SKIP() << "no character database at " << ZELVO_UNICODEDATA_PATH;
    // Both lists are indexed with the numeric value of the enumerator, so their order must follow
    // CHARACTERTYPE and CHARACTERBIDITYPE exactly. A new or moved enumerator needs the same change
    // here.
    static const char* const typeCodes[] = {"",   "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl",
                                            "No", "Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po", "Sm", "Sc", "Sk",
                                            "So", "Zs", "Zl", "Zp", "Cc", "Cf", "Cs", "Co", "Cn"};
    static const char* const bidiCodes[] = {"",    "AL",  "AN",  "B",   "BN",  "CS",  "EN", "ES",  "ET",
                                            "FSI", "L",   "LRE", "LRI", "LRO", "NSM", "ON", "PDF", "PDI",
                                            "R",   "RLE", "RLI", "RLO", "S",   "WS",  "WW"};
    const UnicodePackedDecomposition decomposition = UnicodeUtilsImpl::PrivateGetPrebuiltDecomposition();
    std::set<UInt32> listed;
    char line[512];
    Int lines = 0;
    while (std::fgets(line, sizeof(line), file) != nullptr)
    {
        // Starts with one empty field and opens another at each semicolon, so empty fields keep
        // their place. The 14 separators of a line give 15 fields, and index 14 is the highest one
        // read below.
        std::vector<std::string> fields(1);
        for (const char* s = line; *s != 0 && *s != '\n' && *s != '\r'; ++s)
        {
            if (*s == ';')
                fields.emplace_back();
            else
                fields.back() += *s;
        }
        ASSERT_GE(fields.size(), 15u) << line;
        const UInt32 c = UInt32(std::strtoul(fields[0].c_str(), nullptr, 16));
        if (c > 0xFFFF)
            continue;
        ++lines;
        listed.insert(c);
        const char* type = typeCodes[Int(UnicodeUtilsImpl::GetCharacterType(c))];
        const char* bidi = bidiCodes[Int(UnicodeUtilsImpl::GetCharacterBiDiType(c))];
        EXPECT_EQ(fields[2], type) << "type of " << fields[0];
        EXPECT_EQ(fields[4], bidi) << "bidi of " << fields[0];
        // An empty case field means that the character maps to itself. For U+0041 the upper field
        // is empty and yields 0x41, while the lower field yields 0x61.
        const auto mapping = [&](const std::string& field)
        { return field.empty() ? c : UInt32(std::strtoul(field.c_str(), nullptr, 16)); };
        EXPECT_EQ(UInt32(UnicodeUtilsImpl::UpperCase(c)), mapping(fields[12])) << "upper of " << fields[0];
        EXPECT_EQ(UInt32(UnicodeUtilsImpl::LowerCase(c)), mapping(fields[13])) << "lower of " << fields[0];
        EXPECT_EQ(UInt32(UnicodeUtilsImpl::TitleCase(c)), mapping(fields[14])) << "title of " << fields[0];
        // Compatibility mappings begin with a tag in angle brackets, as in "<fraction> 0031 2044
        // 0032" for U+00BD. Only the code points after it are compared, because the packed table
        // does not record the kind.
        std::string text = fields[5];
        if (!text.empty() && text[0] == '<')
            text = text.substr(text.find('>') + 1);
        // This is a single mapping step, just as the table stores it: U+1E08 is 00C7 0301 here,
        // and the further split of 00C7 happens only in UniCharDecomposition.
        std::vector<UInt32> expected;
        for (const char* s = text.c_str(); *s != 0;)
        {
            char* end = nullptr;
            // strtoul skips the blanks before a number and leaves end behind its digits. If it
            // finds no digits, end stays at s, and without the break the loop would never advance.
            const unsigned long v = std::strtoul(s, &end, 16);
            if (end == s)
                break;
            // Targets above U+FFFF are dropped as in the table. If nothing is left, the expected
            // list is empty and matches an index of 0.
            if (v <= 0xFFFF)
                expected.push_back(UInt32(v));
            s = end;
        }
        EXPECT_EQ(Hex(PackedEntry(decomposition, c)), Hex(expected)) << "decomposition of " << fields[0];
    }
    std::fclose(file);
    // Keeps a truncated or empty database from passing because there was little to compare.
    EXPECT_GT(lines, 16000);
    // Code points the database does not list keep the identity maps and no types.
    for (UInt32 c = 0; c < 65536; ++c)
    {
        // The inner code points of ranges, such as U+4E01, also count as unlisted, since only the
        // first and last lines were inserted.
        if (listed.count(c) != 0)
            continue;
        ASSERT_EQ(UnicodeUtilsImpl::GetCharacterType(c), CHARACTERTYPE::UNKNOWN) << std::hex << c;
        ASSERT_EQ(UnicodeUtilsImpl::GetCharacterBiDiType(c), CHARACTERBIDITYPE::UNKNOWN) << std::hex << c;
        ASSERT_EQ(UInt32(UnicodeUtilsImpl::UpperCase(c)), c) << std::hex << c;
        ASSERT_EQ(decomposition.index[c], 0) << std::hex << c;
    }
}
