// The tables loaded from the character database: the set-up switch, the parser (chunks, line ends, bad
// fields), the source writer and its agreement with the generated prebuilt source, and the release.
#include "zelvo/unicodeutils.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zelvo_test/memorystreams.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/kernelfolder.h"
#include "zelvo_test/objectsystemenvironment.h"
#include "zelvo_test/outputcapture.h"

using namespace zelvo;
using zelvotest::SetKernelFolderPath;
using zelvotest::OutputCapture;

namespace
{

// Binary mode keeps the line ends as they are stored. A file that cannot be opened gives an empty
// string and no failure, so a test that depends on the contents has to check them.
std::string ReadFile(const char* path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The search goes on behind the inserted text. When "\n" becomes "\r\n", the newline just written
// is therefore not found again, which would never end. from must not be empty, since an empty
// string matches at every position.
std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The elements are widened to UInt32 so that they compare with plain number lists and print as
// numbers. A failed call is recorded here, and the caller still gets whatever out holds.
std::vector<UInt32> Decompose(Utf32Char c)
{
    BaseArray<Utf32Char> out;
    EXPECT_TRUE(UnicodeUtilsImpl::UniCharDecomposition(c, out));
    return std::vector<UInt32>(out.begin(), out.end());
}

// One number per element of the string, in order, for comparing converted strings with lists of
// code points.
std::vector<UInt32> Chars(const String& text)
{
    std::vector<UInt32> chars;
    for (Int i = 0; i < text.GetLength(); ++i)
        chars.push_back(UInt32(text.GetChar(i)));
    return chars;
}

// What one load left behind: its outcome and its printed output in two forms. text serves exact
// comparison and searching, lines serves checks by position.
struct Loaded
{
    // Only success or failure. A test that needs the error itself passes a result pointer to
    // LoadFrom.
    bool ok;
    std::string text;               // everything printed, line breaks kept
    std::vector<std::string> lines; // the same, one entry per line
};

// Loads the tables from text, handed out in chunks of the given size (0: all at once), and keeps them.
Loaded LoadFrom(const std::string& text, Int chunk, Result<void>* result = nullptr)
{
    Loaded loaded;
    // The capture has to exist before the load, because the loader prints the table source while
    // it runs. KEEP leaves the line breaks in, so text is the exact output.
    OutputCapture capture(OutputCapture::LINE_BREAKS::KEEP);
    zelvotest::MemoryInput stream(text.data(), Int(text.size()), chunk);
    Result<void> done = PrivateLoadUnicodeTablesFrom(stream);
    loaded.ok = bool(done);
    if (result)
        *result = done;
    loaded.text = OutputCapture::Text();
    for (const OutputCapture::Line& line : OutputCapture::Entries())
    {
        // Just one line break is taken off, so an entry that is only "\n" becomes an empty string.
        // The writer tests expect such an empty line before each table.
        std::string l = line.text;
        if (!l.empty() && l.back() == '\n')
            l.pop_back();
        loaded.lines.push_back(l);
    }
    return loaded;
}

// The loaded tables, the switch and the resource folder are shared by the whole process. TearDown
// puts them back after every test, also after one that an ASSERT ended early, so the tests do not
// depend on their order.
class UnicodeLoader : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // Also runs after tests that loaded nothing or released the tables themselves, so the
        // release has to accept being called with no tables loaded.
        PrivateFreeUnicodeTables();
        g_loadUnicodeTable = false;
        (void)SetKernelFolderPath(APPLICATION_URLTYPE::RESOURCE_DIR, nullptr);
    }
};

} // namespace

TEST_F(UnicodeLoader, SwitchedOffDoesNothing)
{
    ASSERT_FALSE(g_loadUnicodeTable);
    // The folder does not exist, so a load that ignored the switch would fail and print an error.
    // Success without output shows that the file was not looked for.
    ASSERT_TRUE(SetKernelFolderPath(APPLICATION_URLTYPE::RESOURCE_DIR, "/nonexistent/zelvo-resources"));
    OutputCapture capture;
    EXPECT_TRUE(LoadUnicodeTables());
    EXPECT_TRUE(OutputCapture::Lines().empty());
    EXPECT_FALSE(PrivateHasLoadedUnicodeTables());
}

TEST_F(UnicodeLoader, MissingFileWritesOneLineAndFails)
{
    ASSERT_TRUE(SetKernelFolderPath(APPLICATION_URLTYPE::RESOURCE_DIR, "/nonexistent/zelvo-resources"));
    g_loadUnicodeTable = true;
    OutputCapture capture;
    Result<void> result = LoadUnicodeTables();
    // Only the start of the message is compared; what follows it is left open.
    ExpectErrorStart(result, "Couldn't open file.");
    const std::vector<std::string> lines = OutputCapture::Lines();
    // Stops here if the count differs, as lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 can match only at the beginning, so this is a prefix test. The
    // system's error text after the prefix may vary.
    EXPECT_EQ(lines[0].rfind("CRITICAL: error open: /nonexistent/zelvo-resources/UnicodeData.txt error: ", 0), 0u)
        << lines[0];
    EXPECT_FALSE(PrivateHasLoadedUnicodeTables());
}

TEST_F(UnicodeLoader, SampleLines)
{
    const Loaded loaded = LoadFrom(ReadFile(ZELVO_UNICODEDATA_SAMPLE_PATH), 0);
    ASSERT_TRUE(loaded.ok);
    ASSERT_TRUE(PrivateHasLoadedUnicodeTables());
    struct Row
    {
        Utf32Char c;
        CHARACTERTYPE type;
        CHARACTERBIDITYPE bidi;
        Utf32Char upper, lower, title;
        std::vector<UInt32> decomposition;
    };
    // 1C6 has three different case mappings, so a mix-up of upper and title case shows. 1E08 is
    // expanded in two steps: it gives C7 and 301, and C7 gives 43 and 327. In 1C6 the element 17E
    // stays whole, since the sample has no decomposition for it.
    const Row rows[] = {
        {0x41, CHARACTERTYPE::LU, CHARACTERBIDITYPE::L, 0x41, 0x61, 0x41, {0x41}},
        {0x61, CHARACTERTYPE::LL, CHARACTERBIDITYPE::L, 0x41, 0x61, 0x41, {0x61}},
        {0xBD, CHARACTERTYPE::NO, CHARACTERBIDITYPE::ON, 0xBD, 0xBD, 0xBD, {0x31, 0x2044, 0x32}},
        {0x1C6, CHARACTERTYPE::LL, CHARACTERBIDITYPE::L, 0x1C4, 0x1C6, 0x1C5, {0x64, 0x17E}},
        {0x1E08, CHARACTERTYPE::LU, CHARACTERBIDITYPE::L, 0x1E08, 0x1E09, 0x1E08, {0x43, 0x327, 0x301}},
        {0x5D0, CHARACTERTYPE::LO, CHARACTERBIDITYPE::R, 0x5D0, 0x5D0, 0x5D0, {0x5D0}},
        {0x4E00, CHARACTERTYPE::LO, CHARACTERBIDITYPE::L, 0x4E00, 0x4E00, 0x4E00, {0x4E00}},
        // Range interiors are not expanded; unlisted code points keep identities and no type.
        {0x4E01, CHARACTERTYPE::UNKNOWN, CHARACTERBIDITYPE::UNKNOWN, 0x4E01, 0x4E01, 0x4E01, {0x4E01}},
        {0x42, CHARACTERTYPE::UNKNOWN, CHARACTERBIDITYPE::UNKNOWN, 0x42, 0x42, 0x42, {0x42}},
        // The line of 1F600 stores nothing, neither under its last four digits nor under its first.
        {0xF600, CHARACTERTYPE::UNKNOWN, CHARACTERBIDITYPE::UNKNOWN, 0xF600, 0xF600, 0xF600, {0xF600}},
        {0x1F60, CHARACTERTYPE::UNKNOWN, CHARACTERBIDITYPE::UNKNOWN, 0x1F60, 0x1F60, 0x1F60, {0x1F60}},
        {0x1F600, CHARACTERTYPE::UNKNOWN, CHARACTERBIDITYPE::UNKNOWN, 0x1F600, 0x1F600, 0x1F600, {0x1F600}},
    };
    for (const Row& row : rows)
    {
        // Turned into a plain integer so that the failure messages show it as a hex number.
        const UInt32 c = UInt32(row.c);
        EXPECT_EQ(UnicodeUtilsImpl::GetCharacterType(row.c), row.type) << "type U+" << std::hex << c;
        EXPECT_EQ(UnicodeUtilsImpl::GetCharacterBiDiType(row.c), row.bidi) << "bidi U+" << std::hex << c;
        EXPECT_EQ(UnicodeUtilsImpl::UpperCase(row.c), row.upper) << "upper U+" << std::hex << c;
        EXPECT_EQ(UnicodeUtilsImpl::LowerCase(row.c), row.lower) << "lower U+" << std::hex << c;
        EXPECT_EQ(UnicodeUtilsImpl::TitleCase(row.c), row.title) << "title U+" << std::hex << c;
        EXPECT_EQ(Decompose(row.c), row.decomposition) << "decomposition U+" << std::hex << c;
    }
    // The HFS table comes from the constant list, not from the file.
    BaseArray<Utf16Char> hfs;
    // AC01 is the Hangul syllable with index 1 from AC00: first lead, first vowel, first tail.
    // That gives 1100, 1161 and 11A7 + 1 = 11A8.
    ASSERT_TRUE(UnicodeUtilsImpl::UniCharHfsDecomposition(0xAC01, hfs));
    EXPECT_EQ(std::vector<UInt32>(hfs.begin(), hfs.end()), (std::vector<UInt32>{0x1100, 0x1161, 0x11A8}));
    // The string operations answer from the loaded tables as well.
    static constexpr Utf32Char chars[] = {0xE9, 0x2126};
    String input;
    ASSERT_TRUE(input.SetUtf32(chars, 2));
    const Result<String> hfsText = UnicodeUtilsImpl::DecomposeStringHfs(input);
    ASSERT_TRUE(hfsText);
    // 2126 tells the two operations apart: the HFS form leaves it alone, the full decomposition
    // below turns it into 3A9. E9 is split into 65 and 301 by both.
    EXPECT_EQ(Chars(hfsText.GetValue()), (std::vector<UInt32>{0x65, 0x301, 0x2126}));
    const Result<String> fullText = UnicodeUtilsImpl::DecomposeString(input);
    ASSERT_TRUE(fullText);
    EXPECT_EQ(Chars(fullText.GetValue()), (std::vector<UInt32>{0x65, 0x301, 0x3A9}));
}

TEST_F(UnicodeLoader, BadCodePointSkipsTheLine)
{
    struct Row
    {
        const char* line;
        Int stops;
        Utf32Char probe; // a code point that must keep its identity and type 0
    };
    // Lower-case hex digits are refused, so "00e9" stops at the 'e'. The line is probed twice:
    // nothing may be stored under 0, the value of the digits before the bad one, nor under E9.
    // "0G41" is probed at 0 for the same reason. The 19 digits of the last row are all valid, so
    // no "Stop" is printed, yet nothing may land under 3456, a run from their middle.
    const Row rows[] = {
        {"00e9;LATIN SMALL LETTER E WITH ACUTE;Ll;0;L;0065 0301;;;;N;;;00C9;;00C9\n", 1, 0x0},
        {"00e9;LATIN SMALL LETTER E WITH ACUTE;Ll;0;L;0065 0301;;;;N;;;00C9;;00C9\n", 1, 0xE9},
        {"0G41;X;Lu;0;L;;;;;N;;;;0061;\n", 1, 0x0},
        {"123456789ABCDEF0123;X;Lu;0;L;0041;;;;N;;;;0061;\n", 0, 0x3456},
    };
    for (const Row& row : rows)
    {
        OutputCapture outer;
        const Loaded loaded = LoadFrom(row.line, 0);
        ASSERT_TRUE(loaded.ok) << row.line;
        // The output also holds the full table source, so the messages are counted by their prefix
        // and not by the number of lines.
        Int stops = 0;
        for (const std::string& line : loaded.lines)
            stops += line.rfind("CRITICAL: Stop", 0) == 0 ? 1 : 0;
        EXPECT_EQ(stops, row.stops) << row.line;
        EXPECT_EQ(UnicodeUtilsImpl::GetCharacterType(row.probe), CHARACTERTYPE::UNKNOWN) << row.line;
        EXPECT_EQ(UnicodeUtilsImpl::UpperCase(row.probe), row.probe) << row.line;
        EXPECT_EQ(UnicodeUtilsImpl::LowerCase(row.probe), row.probe) << row.line;
        EXPECT_EQ(Decompose(row.probe), std::vector<UInt32>{UInt32(row.probe)}) << row.line;
    }
}

TEST_F(UnicodeLoader, MappingFieldsAndTags)
{
    // A bad byte in a mapping field writes "Stop" and keeps the digits before it; values above 0xFFFF are
    // ignored; a tag is skipped wherever it stands.
    const std::string text = "0041;A;Lu;0;L;<font>0042 <x>0043;;;;N;;;;00B0x;\n"
                             "0044;D;Lu;0;L;;;;;N;;;;10000;0045\n"
                             "0046;F;Zz;0;QQ;0047;;;;N;;;;;\n";
    const Loaded loaded = LoadFrom(text, 0);
    ASSERT_TRUE(loaded.ok);
    Int stops = 0;
    for (const std::string& line : loaded.lines)
        stops += line.rfind("CRITICAL: Stop", 0) == 0 ? 1 : 0;
    // Only the 'x' in "00B0x" counts. The value 10000, the unknown type Zz and the unknown
    // direction QQ print no such message.
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(UnicodeUtilsImpl::LowerCase(0x41), Utf32Char(0xB0)) << "digits before the bad byte";
    EXPECT_EQ(Decompose(0x41), (std::vector<UInt32>{0x42, 0x43}));
    EXPECT_EQ(UnicodeUtilsImpl::LowerCase(0x44), Utf32Char(0x44)) << "above 0xFFFF ignored";
    EXPECT_EQ(UnicodeUtilsImpl::TitleCase(0x44), Utf32Char(0x45));
    // Unknown names leave type and direction at UNKNOWN but do not drop the line: its
    // decomposition is stored, as the last check shows.
    EXPECT_EQ(UnicodeUtilsImpl::GetCharacterType(0x46), CHARACTERTYPE::UNKNOWN);
    EXPECT_EQ(UnicodeUtilsImpl::GetCharacterBiDiType(0x46), CHARACTERBIDITYPE::UNKNOWN);
    EXPECT_EQ(Decompose(0x46), (std::vector<UInt32>{0x47}));
}

// Checks the layout of the printed source: first the opening lines literally, then all nine tables
// in their order by shape, then two value lines picked by position.
TEST_F(UnicodeLoader, WriterLines)
{
    const Loaded loaded = LoadFrom(ReadFile(ZELVO_UNICODEDATA_SAMPLE_PATH), 0);
    ASSERT_TRUE(loaded.ok);
    const std::vector<std::string>& lines = loaded.lines;
    ASSERT_GT(lines.size(), 4u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "static const UInt16 g_unicodeLowerCasePB[65536] =");
    EXPECT_EQ(lines[2], "{");
    // Sixteen values per line. These code points map to themselves, so the line shows the index as
    // the value.
    EXPECT_EQ(lines[3], "\t0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,");
    // Every table: header, "{", its lines, "};" with the rule of its kind for the final comma.
    struct Table
    {
        const char* header;
        Int lines;
        // Whether the last line of values ends in a comma. The two enum tables have one there, the
        // number tables do not.
        bool lastComma;
    };
    // The line counts are the sizes divided by 16: 65536 gives 4096, 32 gives 2 and 47488 gives
    // 2968. A new decomposition in the sample file can change the size of the data table, its line
    // count and the word list at the end of this test.
    const Table tables[] = {
        {"static const UInt16 g_unicodeLowerCasePB[65536] =", 4096, false},
        {"static const UInt16 g_unicodeUpperCasePB[65536] =", 4096, false},
        {"static const UInt16 g_unicodeTitleCasePB[65536] =", 4096, false},
        {"static const CHARACTERTYPE g_unicodeCharacterTypePB[65536] =", 4096, true},
        {"static const CHARACTERBIDITYPE g_unicodeBidiTypePB[65536] =", 4096, true},
        {"static const UInt16 g_unicodeDecompositionIndexPB[65536] =", 4096, false},
        {"static const UInt16 g_unicodeDecompositionDataPB[32] =", 2, false},
        {"static const UInt16 g_unicodeHfsDecompositionIndexPB[65536] =", 4096, false},
        {"static const UInt16 g_unicodeHfsDecompositionDataPB[47488] =", 2968, false},
    };
    // Runs through the whole output and is never reset, so a table with a line too many or too few
    // makes the header check of the next one fail.
    size_t at = 0;
    for (const Table& table : tables)
    {
        // The three lines read below must exist before they are indexed.
        ASSERT_LT(at + 3, lines.size()) << table.header;
        EXPECT_EQ(lines[at], "") << table.header;
        EXPECT_EQ(lines[at + 1], table.header);
        EXPECT_EQ(lines[at + 2], "{") << table.header;
        at += 3;
        for (Int i = 0; i < table.lines; ++i, ++at)
        {
            ASSERT_LT(at, lines.size()) << table.header;
            const bool last = i + 1 == table.lines;
            const bool comma = !lines[at].empty() && lines[at].back() == ',';
            // For an empty line, index 0 of a std::string is the terminating zero, so the
            // comparison fails without reading out of range.
            ASSERT_EQ(lines[at][0], '\t') << table.header << " line " << i;
            // Every line but the last needs its comma; the last one follows lastComma.
            ASSERT_EQ(comma, !last || table.lastComma) << table.header << " line " << i << ": " << lines[at];
        }
        ASSERT_LT(at, lines.size()) << table.header;
        EXPECT_EQ(lines[at++], "};") << table.header;
    }
    // Nothing may be printed after the ninth table.
    EXPECT_EQ(at, lines.size());
    // Types are named by the enum and the enumerator; 'A' (0x41) is the second value of line 4.
    const std::string typeLine = lines[4100 * 3 + 3 + 4];
    EXPECT_EQ(typeLine.rfind("\tCHARACTERTYPE::UNKNOWN, CHARACTERTYPE::LU, CHARACTERTYPE::UNKNOWN,", 0), 0u)
        << typeLine;
    // The sample's decompositions: 00BD (3 elements), 00C0, 00C7, 00E9, 01C4, 01C5, 01C6, 1E08 (2 each) and
    // 2126 (1) make 1 + 4 + 7 * 3 + 2 = 28 words, padded to 32.
    const std::string dataLine = lines[4100 * 6 + 3];
    // After a leading 0 each entry is its element count followed by the elements: 3, 49, 8260, 50
    // is 31 2044 32 for 00BD, and 2, 65, 768 is 41 300 for 00C0. The line breaks off inside the
    // entry of 01C4, whose second element opens the next line.
    EXPECT_EQ(dataLine, "\t0, 3, 49, 8260, 50, 2, 65, 768, 2, 67, 807, 2, 101, 769, 2, 68,") << dataLine;
}

TEST_F(UnicodeLoader, CaseTableWriter)
{
    struct Row
    {
        std::vector<UInt32> entries;
        std::vector<std::string> lines;
    };
    // A single entry above 65535 makes the whole table UInt32. Eighteen entries need a second
    // line, which holds the remaining two. An empty table still prints its header and braces.
    const Row rows[] = {
        {{0, 1, 2}, {"", "static const UInt16 g_testPB[3] =", "{", "\t0, 1, 2", "};"}},
        {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 65536},
         {"", "static const UInt32 g_testPB[18] =", "{", "\t0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,",
          "\t16, 65536", "};"}},
        {{}, {"", "static const UInt16 g_testPB[0] =", "{", "};"}},
    };
    for (const Row& row : rows)
    {
        BaseArray<UInt32> table;
        for (UInt32 entry : row.entries)
            ASSERT_NE(table.Append(entry), nullptr);
        OutputCapture capture;
        WriteUnicodeTableSource(table, "g_test");
        EXPECT_EQ(OutputCapture::Lines(), row.lines) << row.entries.size() << " entries";
    }
}

TEST_F(UnicodeLoader, WriterLimitEndsThePrint)
{
    // A number ended by a separator is kept whatever its size, and cannot be written as 16 bits.
    Result<void> result = OK;
    const Loaded loaded = LoadFrom("0041;A;Lu;0;L;20000 0300;;;;N;;;;;\n", 0, &result);
    // 20000 hex is 131072, more than a UInt16 can hold. The error comes from the writer, after
    // parsing is done, which is why the lookups at the end of this test find the tables filled.
    ExpectError(result, CORE_ERROR::ILLEGAL_STATE, "Must use UInt32 for the decomposition data");
    // The tables printed before the decomposition stay in the output; from the decomposition index
    // on nothing is written.
    EXPECT_NE(loaded.text.find("g_unicodeBidiTypePB[65536]"), std::string::npos);
    EXPECT_EQ(loaded.text.find("g_unicodeDecompositionIndexPB"), std::string::npos);
    EXPECT_EQ(loaded.text.find("g_unicodeHfsDecomposition"), std::string::npos);
    // The tables stay until the release and answer lookups.
    EXPECT_EQ(UnicodeUtilsImpl::GetCharacterType(0x41), CHARACTERTYPE::LU);
    EXPECT_EQ(Decompose(0x41), (std::vector<UInt32>{0x20000, 0x300}));
}

TEST_F(UnicodeLoader, ChunksAndLineEndsGiveTheSameTables)
{
    const std::string file = ReadFile(ZELVO_UNICODEDATA_PATH);
    // Guards the comparison: with an empty text from ReadFile all loads would agree and prove
    // nothing.
    ASSERT_GT(file.size(), 1000000u);
    const Loaded reference = LoadFrom(file, 0);
    ASSERT_TRUE(reference.ok);
    // All newlines at the end go, so the last record is ended by the end of the stream alone.
    std::string noFinalNewline = file;
    while (!noFinalNewline.empty() && noFinalNewline.back() == '\n')
        noFinalNewline.pop_back();
    struct Row
    {
        const char* name;
        std::string text;
        Int chunk;
    };
    // Chunks of 1 cut every number, name and line end apart, so the parser has to carry its state
    // from chunk to chunk. With chunks of 7 a CR and its LF can fall into different chunks.
    const Row rows[] = {
        {"chunks of 1", file, 1},
        {"chunks of 7", file, 7},
        {"chunks of 4096", file, 4096},
        {"CR LF, chunks of 7", Replace(file, "\n", "\r\n"), 7},
        {"no final newline, chunks of 4096", noFinalNewline, 4096},
        {"no final newline, chunks of 1", noFinalNewline, 1},
    };
    for (const Row& row : rows)
    {
        // No release between the rows: each load has to replace the tables of the one before.
        const Loaded loaded = LoadFrom(row.text, row.chunk);
        ASSERT_TRUE(loaded.ok) << row.name;
        // The printed source holds every entry, so equal text means equal tables. EXPECT_TRUE on
        // the comparison keeps the huge texts out of a failure message.
        EXPECT_TRUE(loaded.text == reference.text) << row.name;
    }
}

namespace
{

using FAULT = zelvotest::MemoryInputState::FAULT;

} // namespace

TEST_F(UnicodeLoader, StreamWithoutProgressEndsTheRead)
{
    // Streams that report bytes they never deliver, or fail, as a broken stream might.
    for (FAULT mode : {FAULT::READS_NOTHING, FAULT::READ_FAILS, FAULT::AVAILABLE_FAILS})
    {
        zelvotest::MemoryInput stream(nullptr, 0);
        stream.State().fault = mode;
        OutputCapture capture;
        // A stream that stalls or fails counts as the end of the input, so the load still
        // succeeds, with no lines read.
        EXPECT_TRUE(PrivateLoadUnicodeTablesFrom(stream)) << int(mode);
        EXPECT_EQ(stream.State().asked, 1) << int(mode);
        // At most one, not exactly one, since no read has to follow when the query itself fails.
        EXPECT_LE(stream.State().reads, 1) << int(mode);
        // The empty loaded tables answer here: 61 stays 61, where the prebuilt ones would give 41.
        EXPECT_EQ(UnicodeUtilsImpl::UpperCase(0x61), Utf32Char(0x61)) << int(mode);
        EXPECT_EQ(UnicodeUtilsImpl::GetCharacterType(0x41), CHARACTERTYPE::UNKNOWN) << int(mode);
    }
}

TEST_F(UnicodeLoader, DecompositionCyclesTerminate)
{
    struct Row
    {
        const char* text;
        Utf32Char c;
        size_t maxCount;
    };
    // In the first row 41 leads to 42 and back to 41; the expansion has to stop there and return
    // the single element 41. In the last row every step turns one element into two, so without a
    // limit the output would double again and again.
    const Row rows[] = {
        {"0041;A;Lu;0;L;0042;;;;N;;;;;\n0042;B;Lu;0;L;0041;;;;N;;;;;\n", 0x41, 1},
        {"0041;A;Lu;0;L;0041;;;;N;;;;;\n", 0x41, 1},
        // A cycle that branches: bounded as well.
        {"0041;A;Lu;0;L;0041 0041;;;;N;;;;;\n", 0x41, 4096},
    };
    for (const Row& row : rows)
    {
        const Loaded loaded = LoadFrom(row.text, 0);
        ASSERT_TRUE(loaded.ok) << row.text;
        const std::vector<UInt32> out = Decompose(row.c);
        EXPECT_GE(out.size(), 1u) << row.text;
        EXPECT_LE(out.size(), row.maxCount) << row.text;
        for (UInt32 element : out)
            EXPECT_EQ(element, 0x41u) << row.text;
        // Comparing must come to an end on such tables too, and still give an order.
        EXPECT_NE(UnicodeUtilsImpl::UniCodeCompare(0x41, 0x42), COMPARERESULT::INCOMPARABLE) << row.text;
    }
}

// The loader run on the real file through the resource folder prints exactly the committed prebuilt source
// (after its three comment lines), and after the release the prebuilt tables answer again.
TEST_F(UnicodeLoader, RealFilePrintsThePrebuiltSource)
{
    std::string folder = ZELVO_UNICODEDATA_PATH;
    // Cuts off the file name, as the loader appends it to the folder itself. The path must contain
    // a '/', otherwise resize gets npos and throws.
    folder.resize(folder.rfind('/'));
    ASSERT_TRUE(SetKernelFolderPath(APPLICATION_URLTYPE::RESOURCE_DIR, folder.c_str()));
    g_loadUnicodeTable = true;
    std::string printed;
    {
        // The texts are compared byte for byte, so the line breaks must be kept. The block ends
        // this capture once the text is taken.
        OutputCapture capture(OutputCapture::LINE_BREAKS::KEEP);
        ASSERT_TRUE(LoadUnicodeTables());
        printed = OutputCapture::Text();
    }
    std::string source = ReadFile(ZELVO_UNICHAR_TABLES_PATH);
    for (int comment = 0; comment < 3; ++comment)
    {
        // Each round checks that a comment line is in front before removing it, so a changed
        // header is reported and no table text is cut away.
        ASSERT_EQ(source.rfind("//", 0), 0u);
        source.erase(0, source.find('\n') + 1);
    }
    // Gives two short numbers on failure, a first hint to whether text is missing or merely
    // different.
    EXPECT_EQ(printed.size(), source.size());
    EXPECT_TRUE(printed == source) << "the loader's text differs from the generated source";

    // The loaded tables answer like the prebuilt ones.
    ASSERT_TRUE(PrivateHasLoadedUnicodeTables());
    EXPECT_EQ(UnicodeUtilsImpl::TitleCase(0x1C6), Utf32Char(0x1C5));
    EXPECT_EQ(Decompose(0x1E08), (std::vector<UInt32>{0x43, 0x327, 0x301}));

    // Released: the prebuilt tables again, also for what the loaded ones would answer differently.
    PrivateFreeUnicodeTables();
    EXPECT_FALSE(PrivateHasLoadedUnicodeTables());
    {
        // Contradicts the real data for 'a' on purpose, with direction R and upper case 63, so
        // each answer below shows which tables it came from.
        const Loaded loaded = LoadFrom("0061;a;Lu;0;R;0062;;;;N;;;0063;;\n", 0);
        ASSERT_TRUE(loaded.ok);
    }
    EXPECT_EQ(UnicodeUtilsImpl::UpperCase(0x61), Utf32Char(0x63));
    EXPECT_EQ(UnicodeUtilsImpl::GetCharacterBiDiType(0x61), CHARACTERBIDITYPE::R);
    PrivateFreeUnicodeTables();
    // All three answers changed by the made-up line, upper case, type and direction, are back to
    // the real ones, and 61 no longer decomposes into 62.
    EXPECT_EQ(UnicodeUtilsImpl::UpperCase(0x61), Utf32Char(0x41));
    EXPECT_EQ(UnicodeUtilsImpl::GetCharacterType(0x61), CHARACTERTYPE::LL);
    EXPECT_EQ(UnicodeUtilsImpl::GetCharacterBiDiType(0x61), CHARACTERBIDITYPE::L);
    EXPECT_EQ(Decompose(0x61), std::vector<UInt32>{0x61});
    EXPECT_EQ(Decompose(0xC0), (std::vector<UInt32>{0x41, 0x300}));
}
