// The kernel's Unicode character tables and utilities: the prebuilt tables compiled in from the generated
// source, the tables loaded from the character database when g_loadUnicodeTable is set (with their printer,
// which regenerates the prebuilt source), the lookups over both and the string operations built on them.
#include "zelvo/unicodeutils.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>

#include "sys_posix/zelvo/posix_path.h"
#include "zelvo/configinit.h"
#include "zelvo/errorbase.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/formatargs.h"
#include "zelvo/iohandler.h"
#include "zelvo/iostream.h"
#include "zelvo/kernelfolders.h"
#include "zelvo/module.h"
#include "zelvo/output.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/system.h"

namespace zelvo
{

#include "unichar_tables_pb.inc"

// While this is false, LoadUnicodeTables returns OK without touching anything and the lookups use
// the compiled-in PB arrays. PrivateLoadUnicodeTablesFrom does not consult it, so tables can also
// be loaded from a given stream with the setting off.
ZELVO_CONFIG_BOOL(g_loadUnicodeTable, false, Int32(CONFIGURATION_CATEGORY::DEV),
                  "load unicode table for character decomposition. Otherwise a prebuilt table will be used");

namespace
{

// One slot for each code point from 0 to 0xFFFF. Lookups test against this size before indexing,
// and ParseLine stores nothing for a code above 0xFFFF, so no index leaves a table. Characters
// beyond it have no entry: case mapping returns them unchanged, types are UNKNOWN, and they
// decompose to themselves.
constexpr Int TABLE_SIZE = 65536;
// A decomposition cycle can only come from a damaged table; past this depth elements are taken as they are.
constexpr Int MAX_DECOMPOSITION_DEPTH = 32;
// Entries expanded for one character at most; bounds a damaged table whose cycles branch. The database
// needs fewer than 20.
constexpr Int MAX_DECOMPOSITION_EXPANSIONS = 1024;
// The largest chunk asked of the stream at once.
constexpr Int MAX_CHUNK = 2147483647;
// Characters IsRightToLeftString looks at.
constexpr Int RIGHT_TO_LEFT_PREFIX = 50;

// The prebuilt lookups only test the character against TABLE_SIZE, so generated arrays of another
// length must stop the build here instead of being read past their end.
static_assert(sizeof(g_unicodeLowerCasePB) / sizeof(g_unicodeLowerCasePB[0]) == TABLE_SIZE);
// There is no division by the element size here, so this also holds the type enum to one byte per
// value.
static_assert(sizeof(g_unicodeCharacterTypePB) == TABLE_SIZE);
static_assert(sizeof(g_unicodeBidiTypePB) == TABLE_SIZE);
static_assert(sizeof(g_unicodeDecompositionIndexPB) / sizeof(UInt16) == TABLE_SIZE);
static_assert(sizeof(g_unicodeHfsDecompositionIndexPB) / sizeof(UInt16) == TABLE_SIZE);

// ---------------------------------------------------------------------------------------------------------
// Enum reflection
// ---------------------------------------------------------------------------------------------------------

constexpr const Char* CHARACTER_TYPE_NAMES[] = {"UNKNOWN", "LU", "LL", "LT", "LM", "LO", "MN", "MC", "ME", "ND", "NL",
                                                "NO",      "PC", "PD", "PS", "PE", "PI", "PF", "PO", "SM", "SC", "SK",
                                                "SO",      "ZS", "ZL", "ZP", "CC", "CF", "CS", "CO", "CN"};
// These names serve three purposes: enum reflection, the text written by PrintTypes, and the codes
// ParseLine compares with field 4 of the database. Renaming or moving one therefore changes how
// the database is read. The character types need a separate code list because their codes are in
// mixed case.
constexpr const Char* BIDI_TYPE_NAMES[] = {"UNKNOWN", "AL",  "AN",  "B",   "BN",  "CS",  "EN", "ES",  "ET",
                                           "FSI",     "L",   "LRE", "LRI", "LRO", "NSM", "ON", "PDF", "PDI",
                                           "R",       "RLE", "RLI", "RLO", "S",   "WS",  "WW"};
// A name missing from or added to either list would shift the values behind it, because both
// MatchCode and PrintTypes treat the position in the list as the enum value.
static_assert(std::size(CHARACTER_TYPE_NAMES) == 31 && std::size(BIDI_TYPE_NAMES) == 25);

// Shared by both enums: each value equals its position, and the bidi type uses just the first 25
// of the 31 entries.
constexpr UChar ENUM_VALUES[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};

constexpr Int CHARACTER_TYPE_COUNT = Int(std::size(CHARACTER_TYPE_NAMES));
constexpr Int BIDI_TYPE_COUNT = Int(std::size(BIDI_TYPE_NAMES));
constexpr EnumInfo CHARACTER_TYPE_INFO{"CHARACTERTYPE",      1,           false,
                                       CHARACTER_TYPE_NAMES, ENUM_VALUES, CHARACTER_TYPE_COUNT};
constexpr EnumInfo BIDI_TYPE_INFO{"CHARACTERBIDITYPE", 1, false, BIDI_TYPE_NAMES, ENUM_VALUES, BIDI_TYPE_COUNT};

// The database's General_Category codes, by CHARACTERTYPE value (0 matches nothing).
constexpr const Char* CHARACTER_TYPE_CODES[] = {"",   "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl",
                                                "No", "Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po", "Sm", "Sc", "Sk",
                                                "So", "Zs", "Zl", "Zp", "Cc", "Cf", "Cs", "Co", "Cn"};

// The value whose code equals the field, else 0 (UNKNOWN).
UChar MatchCode(const Char* const* codes, Int count, const Char* field, Int length)
{
    // The search starts at 1 because slot 0 is no real code. In the character type list it is the
    // empty text, which an empty field would otherwise match, and in the bidi list it is the word
    // UNKNOWN.
    for (Int value = 1; value < count; ++value)
    {
        // The field is a piece of a line without a terminating zero, so its length is compared
        // first. That also keeps prefixes apart: the field "L" has length 1 and matches "L", not
        // "LRE", and memcmp never reads beyond the field.
        if (Int(std::strlen(codes[value])) == length && std::memcmp(codes[value], field, size_t(length)) == 0)
            return UChar(value);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------------------
// Loaded tables
// ---------------------------------------------------------------------------------------------------------

using CaseTable = BaseArray<UInt32>;
using TypeTable = BaseArray<CHARACTERTYPE>;
using BidiTable = BaseArray<CHARACTERBIDITYPE>;
using DecompositionTable = BaseArray<BaseArray<UInt32>>;
using HfsDecompositionTable = BaseArray<BaseArray<UInt16>>;

// Written only while the string system starts and stops; read by every lookup.
std::atomic<CaseTable*> g_unicodeLowerCase{nullptr};
std::atomic<CaseTable*> g_unicodeUpperCase{nullptr};
std::atomic<CaseTable*> g_unicodeTitleCase{nullptr};
std::atomic<TypeTable*> g_unicodeCharacterType{nullptr};
std::atomic<BidiTable*> g_unicodeBidiType{nullptr};
std::atomic<DecompositionTable*> g_unicodeDecomposition{nullptr};
std::atomic<HfsDecompositionTable*> g_unicodeHfsDecomposition{nullptr};

// Returns null when no loaded table exists, which is how callers choose the prebuilt data. The
// pointer is bare and keeps nothing alive: it must not be used after DestroyTable has run on the
// same table. The acquire pairs with the release in CreateTable, so a reader that sees the pointer
// also sees the constructed array.
template <typename T> T* Loaded(const std::atomic<T*>& table)
{
    return table.load(std::memory_order_acquire);
}

// Makes an empty array in a block from System::Alloc and publishes it; CreateTables sizes and
// fills it afterwards. The old pointer is overwritten without being freed, so the slot must be
// null on entry, which LoadTables ensures by freeing all tables first.
template <typename T> Bool CreateTable(std::atomic<T*>& table)
{
    void* block = System::Alloc(Int(sizeof(T)), ZELVO_SOURCE_LOCATION);
    if (!block)
        return false;
    table.store(new (block) T(), std::memory_order_release);
    return true;
}

// The pointer is exchanged for null before the table is destroyed, so new lookups already fall
// back to the prebuilt data and a second call finds nothing to do. The explicit destructor call
// and System::Free mirror the placement new and System::Alloc in CreateTable.
template <typename T> void DestroyTable(std::atomic<T*>& table)
{
    T* old = table.exchange(nullptr, std::memory_order_acq_rel);
    if (!old)
        return;
    old->~T();
    System::Free(old);
}

// The seven tables, in creation and printing order.
struct TableSet
{
    CaseTable* lower;
    CaseTable* upper;
    CaseTable* title;
    TypeTable* type;
    BidiTable* bidi;
    DecompositionTable* decomposition;
    HfsDecompositionTable* hfs;
};

// Takes a snapshot of the seven pointers without taking ownership. The initializers go by
// position, and lower, upper and title share one type, so swapping two of them would compile and
// silently exchange the tables.
TableSet LoadedTables()
{
    return TableSet{Loaded(g_unicodeLowerCase),       Loaded(g_unicodeUpperCase), Loaded(g_unicodeTitleCase),
                    Loaded(g_unicodeCharacterType),   Loaded(g_unicodeBidiType),  Loaded(g_unicodeDecomposition),
                    Loaded(g_unicodeHfsDecomposition)};
}

// ---------------------------------------------------------------------------------------------------------
// Decomposition
// ---------------------------------------------------------------------------------------------------------

// The entry of a prebuilt packed table.
struct PackedSource
{
    const UInt16* index;
    const UInt16* data;

    // The index gives a position in data, where the element count stands first and the elements
    // follow. With index[c] = 1 and data = 0, 2, 0x20, 0x308, the count is data[1] = 2 and the
    // block covers 0x20 and 0x308. Position 0 means that there is no entry, which works because
    // PrintDecomposition reserves data[0].
    Block<const UInt16> Get(UInt32 c) const
    {
        const UInt32 position = c < UInt32(TABLE_SIZE) ? index[c] : 0;
        if (position == 0)
            return {};
        return Block<const UInt16>(data + position + 1, data[position]);
    }
};

// The entry of a loaded table.
template <typename E> struct LoadedSource
{
    const BaseArray<BaseArray<E>>* table;

    // Gives the same answer as PackedSource for a character without an entry, an empty block, so
    // Decompose need not know which kind of table it walks. The block points into the table and is
    // valid only while that table exists.
    Block<const E> Get(UInt32 c) const
    {
        if (Int(c) >= table->GetCount())
            return {};
        return (*table)[Int(c)].GetBlock();
    }
};

// Expands depth first, so the results come out in reading order. With entries X = {A, B} and A =
// {C, D}, X appends C, D, B and uses two expansions. A character without an entry is appended as
// it is, hence a successful call appends at least one element. On false, append may already hold
// part of the result.
template <typename SOURCE, typename CHAR, typename ARRAY>
Bool Decompose(const SOURCE& source, CHAR c, ARRAY& append, Int depth, Int& expansions)
{
    const auto entry = source.Get(UInt32(c));
    // Both limits end in the same way as a missing entry: the element is appended unexpanded and
    // the call still succeeds. The depth limit stops a chain that leads back to itself. The
    // expansion limit is needed as well because entries with several elements could branch at each
    // level long before depth 32 is exhausted.
    if (entry.GetCount() == 0 || depth >= MAX_DECOMPOSITION_DEPTH || expansions >= MAX_DECOMPOSITION_EXPANSIONS)
        return append.Append(c) != nullptr;
    // The counter is passed by reference and shared by the whole recursion, so it bounds the total
    // work for one starting character, while depth bounds only the current branch. The callers
    // start both at 0 for each character.
    ++expansions;
    for (Int i = 0; i < entry.GetCount(); ++i)
    {
        if (!Decompose(source, CHAR(entry.GetFirst()[i]), append, depth + 1, expansions))
            return false;
    }
    return true;
}

// The source is chosen anew on each call: the loaded table when there is one, otherwise the packed
// prebuilt pair. The two are never mixed within one character, so a recursion started in one table
// also looks up its elements there.
template <typename ARRAY> Bool DecomposeCharacter(Utf32Char c, ARRAY& append)
{
    Int expansions = 0;
    if (const DecompositionTable* table = Loaded(g_unicodeDecomposition))
        return Decompose(LoadedSource<UInt32>{table}, c, append, 0, expansions);
    return Decompose(PackedSource{g_unicodeDecompositionIndexPB, g_unicodeDecompositionDataPB}, c, append, 0,
                     expansions);
}

// Takes a 16-bit character because the HFS tables cover and contain nothing wider. Callers with
// wider characters must sort out those above 0xFFFF first, as DecomposeStringHfs does; a plain
// cast would turn 0x1F600 into 0xF600 and look up another character.
template <typename ARRAY> Bool DecomposeHfsCharacter(Utf16Char c, ARRAY& append)
{
    Int expansions = 0;
    if (const HfsDecompositionTable* table = Loaded(g_unicodeHfsDecomposition))
        return Decompose(LoadedSource<UInt16>{table}, c, append, 0, expansions);
    return Decompose(PackedSource{g_unicodeHfsDecompositionIndexPB, g_unicodeHfsDecompositionDataPB}, c, append, 0,
                     expansions);
}

// T is left open because the generated arrays may have 16-bit or 32-bit elements, depending on
// what WriteUnicodeTableSource found. A character outside the table maps to itself, which agrees
// with the identities that CreateTables stores for characters without a mapping.
template <typename T> Utf32Char MapCase(const std::atomic<CaseTable*>& loaded, const T* prebuilt, Utf32Char c)
{
    if (const CaseTable* table = Loaded(loaded))
        return Int(c) < table->GetCount() ? Utf32Char((*table)[Int(c)]) : c;
    return c < Utf32Char(TABLE_SIZE) ? Utf32Char(prebuilt[c]) : c;
}

// Unlike MapCase, a character outside the table cannot answer for itself here, so it gets UNKNOWN,
// the value MatchCode also gives for a code it does not find.
template <typename E, typename T> E LookUpType(const std::atomic<BaseArray<E>*>& loaded, const T* prebuilt, Utf32Char c)
{
    if (const BaseArray<E>* table = Loaded(loaded))
        return Int(c) < table->GetCount() ? (*table)[Int(c)] : E::UNKNOWN;
    return c < Utf32Char(TABLE_SIZE) ? prebuilt[c] : E::UNKNOWN;
}

// ---------------------------------------------------------------------------------------------------------
// Parsing the character database
// ---------------------------------------------------------------------------------------------------------

Bool IsLineByte(UChar byte)
{
    // Any byte outside this range ends a line, not just the newline. With "\r\n" the second byte
    // finds nothing waiting and is harmless. A tab or a byte of 0x80 and above splits a line in
    // the same way.
    return byte >= 0x20 && byte <= 0x7F;
}

// Lower-case letters are not accepted and give -1 like any other character, so 'C' is 12 but 'c'
// is no digit.
Int CapitalHexDigit(Char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A code point field (0, 12, 13, 14): capital hexadecimal digits. Values above 0xFFFF are kept as 0x10000,
// so that a long field cannot wrap around into the plane.
struct HexField
{
    UInt32 value;
    Bool whole; // false: a byte that is no digit ended the number (the "Stop" line was written)
};

// An empty field gives value 0 and whole = true, which ParseLine takes as "no mapping" in fields
// 12 to 14. On a bad byte, value holds the digits read before it, so the caller has to look at
// whole as well.
HexField ReadHexField(const Char* field, Int length)
{
    UInt32 value = 0;
    for (Int i = 0; i < length; ++i)
    {
        const Int digit = CapitalHexDigit(field[i]);
        if (digit < 0)
        {
            OutputText(OUTPUT::CRITICAL | OUTPUT::HEADER, "Stop", __LINE__, __FILE__);
            return {value, false};
        }
        // Once the value exceeds 0xFFFF, each further digit sets it to 0x10000. "1F600" ends as
        // 0x1F600 and "1F6000" as 0x10000. Callers only test for values above 0xFFFF, so both
        // count as outside the table.
        value = value > 0xFFFF ? 0x10000 : value * 16 + UInt32(digit);
    }
    return {value, true};
}

// Field 5: a tag from "<" to ">" is skipped; numbers separated by any other byte. A number ended by a
// separator or a tag is kept when not 0, the one that ends the field when it lies in 1..0xFFFF.
[[nodiscard]] Bool ReadDecompositionField(const Char* field, Int length, BaseArray<UInt32>& entry)
{
    // For "<compat> 0020 0308" the tag is skipped, the blank after it finds value 0 and appends
    // nothing, the next blank appends 0x20, and the end of the field appends 0x308. The tag itself
    // is not recorded, so tagged and untagged decompositions are stored alike.
    UInt64 value = 0;
    Bool inTag = false;
    for (Int i = 0; i < length; ++i)
    {
        const Char c = field[i];
        if (inTag)
        {
            inTag = c != '>';
            continue;
        }
        const Int digit = CapitalHexDigit(c);
        if (digit >= 0)
        {
            // The accumulator has 64 bits so that a number can exceed 32 bits by one digit without
            // wrapping. From then on it stays put, and the append below clamps it to 0xFFFFFFFF.
            value = value > 0xFFFFFFFFu ? value : value * 16 + UInt64(digit);
            continue;
        }
        if (value != 0 && !entry.Append(UInt32(value > 0xFFFFFFFFu ? 0xFFFFFFFFu : value)))
            return false;
        value = 0;
        // A '<' both ends the number before it and opens a tag, so the number is stored first and
        // only then are the following bytes skipped.
        inTag = c == '<';
    }
    if (value >= 1 && value <= 0xFFFF && !entry.Append(UInt32(value)))
        return false;
    return true;
}

// One line of the database into the tables. A code point field with a byte that is no capital hexadecimal
// digit skips the line: storing it under the digits read so far would give another character its values.
[[nodiscard]] Result<void> ParseLine(const TableSet& tables, const Char* line, Int length)
{
    Bool hasCodePoint = false;
    UInt32 code = 0;
    // Collected during the scan and stored after the last field, where 0 stands for "no mapping
    // given". The order follows fields 12, 13 and 14, not the member order of TableSet.
    UInt32 pending[3] = {0, 0, 0}; // upper, lower, title
    Int fieldNumber = 0;
    Int start = 0;
    // The position equal to length is visited too and acts like a final ';', so the last field is
    // handled without a separator behind it. In "0041;X;Lu" the fields end at 4, 6 and 9. After
    // field 14 the loop stops and the rest of the line is ignored.
    for (Int at = 0; at <= length && fieldNumber <= 14; ++at)
    {
        if (at < length && line[at] != ';')
            continue;
        const Char* field = line + start;
        const Int fieldLength = at - start;
        start = at + 1;
        const Int number = fieldNumber++;
        if (number == 0)
        {
            const HexField read = ReadHexField(field, fieldLength);
            // Returns before anything is stored, and with OK, so one unreadable line does not stop
            // the loading of the others.
            if (!read.whole)
                return OK;
            // Codes above the tables are read but not stored. The direct indexing by code in the
            // branches below relies on this test.
            hasCodePoint = read.value <= 0xFFFF;
            code = read.value;
        }
        else if (!hasCodePoint)
        {
            // Without a code point nothing of the line is stored; the mapping fields still report bad bytes.
            if (number >= 12)
                (void)ReadHexField(field, fieldLength);
        }
        else if (number == 2)
        {
            (*tables.type)[code] = CHARACTERTYPE(
                MatchCode(CHARACTER_TYPE_CODES, Int(std::size(CHARACTER_TYPE_CODES)), field, fieldLength));
        }
        else if (number == 4)
        {
            (*tables.bidi)[code] =
                CHARACTERBIDITYPE(MatchCode(BIDI_TYPE_NAMES, Int(std::size(BIDI_TYPE_NAMES)), field, fieldLength));
        }
        else if (number == 5)
        {
            // The elements go straight into the character's own entry. They are kept as the
            // database gives them, one level deep; Decompose resolves nested entries at lookup
            // time.
            if (!ReadDecompositionField(field, fieldLength, (*tables.decomposition)[code]))
                return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        }
        else if (number >= 12)
        {
            const HexField read = ReadHexField(field, fieldLength);
            if (read.value <= 0xFFFF)
                pending[number - 12] = read.value;
        }
    }
    if (!hasCodePoint)
        return OK;
    CaseTable* const targets[3] = {tables.upper, tables.lower, tables.title};
    // A field left empty leaves the identity from CreateTables in place. For code 0061 with 0041
    // in fields 12 and 14 and nothing in field 13, upper and title become 0x41 while lower stays
    // 0x61.
    for (Int i = 0; i < 3; ++i)
    {
        if (pending[i] != 0)
            (*targets[i])[code] = pending[i];
    }
    return OK;
}

// Splits the bytes into lines. A line may run across chunks: its start waits in carry until its end comes.
class LineReader
{
public:
    explicit LineReader(const TableSet& tables) : _tables(tables) {}

    // May be called with chunks of any size. For a line split as "0041;" and "X;Lu" plus a
    // newline, the first call puts "0041;" into carry, the second appends "X;Lu", and the newline
    // then flushes the joined line. The caller must call Flush after the last chunk, since a line
    // that reaches the end of a chunk is never parsed here.
    [[nodiscard]] Result<void> Feed(const UChar* bytes, Int count)
    {
        Int at = 0;
        while (at < count)
        {
            if (!IsLineByte(bytes[at]))
            {
                // This byte is a line end, which completes whatever earlier chunks left in carry.
                // After a line that was parsed in place, carry is empty and the call does nothing.
                if (Result<void> flushed = Flush(); !flushed)
                    return flushed;
                ++at;
                continue;
            }
            Int end = at;
            while (end < count && IsLineByte(bytes[end]))
                ++end;
            const Char* run = reinterpret_cast<const Char*>(bytes + at);
            // Both conditions are needed. A run that touches the end of the chunk may continue in
            // the next one, and with carry filled this run is only the tail of a line, which would
            // be misread if parsed alone.
            if (end < count && _carry.IsEmpty())
            {
                // A whole line inside the chunk: parsed where it lies.
                if (Result<void> parsed = ParseLine(_tables, run, end - at); !parsed)
                    return parsed;
            }
            else if (!_carry.Insert(_carry.GetCount(), Block<const Char>(run, end - at)))
            {
                return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
            }
            at = end;
        }
        return OK;
    }

    // Parses the line waiting in carry, if any (at a line end, and at the end of the input).
    [[nodiscard]] Result<void> Flush()
    {
        if (_carry.IsEmpty())
            return OK;
        Result<void> parsed = ParseLine(_tables, _carry.GetFirst(), _carry.GetCount());
        // Emptied even when parsing failed, so that the same line cannot be parsed twice or become
        // the start of the next one.
        _carry.Flush();
        return parsed;
    }

private:
    // Only a reference: the TableSet must outlive the reader. ReadDatabaseChunks keeps the reader
    // local for that reason, while its caller holds the set.
    const TableSet& _tables;
    BaseArray<Char> _carry;
};

// ---------------------------------------------------------------------------------------------------------
// Source writer
// ---------------------------------------------------------------------------------------------------------

constexpr Int VALUES_PER_LINE = 16;

void PrintLine(const Char* format, Int argumentCount, const FormatArgument* arguments)
{
    OutputFormattedString(OUTPUT::DIAGNOSTIC, FormatWithArgs(format, argumentCount, arguments), __LINE__, __FILE__);
}

// The format of one line of count values, each written as unit ("@" or "@::@"), separated by ", " after a
// tab, with a final "," when comma is set.
void MakeLineFormat(Char* format, Int count, const Char* unit, Bool comma)
{
    // Writes without a bounds check, so the buffer must have LINE_FORMAT_CAPACITY characters and
    // count must not exceed VALUES_PER_LINE. Count 3, unit "@" and comma set give a tab followed
    // by "@, @, @,". The longest line, sixteen "@::@" units, takes 1 + 64 + 30 + 1 characters and
    // the final zero, 97 of the 100 available.
    Char* at = format;
    *at++ = '\t';
    for (Int i = 0; i < count; ++i)
    {
        if (i > 0)
        {
            *at++ = ',';
            *at++ = ' ';
        }
        for (const Char* u = unit; *u; ++u)
            *at++ = *u;
    }
    if (comma)
        *at++ = ',';
    *at = 0;
}

// Room for sixteen "@::@" units with their separators.
constexpr Int LINE_FORMAT_CAPACITY = 2 + VALUES_PER_LINE * 6 + 2;

// Opens one array definition; the function that prints the values closes it with "};". For
// "UInt16", "g_unicodeDecomposition", "Index" and 65536 the line reads "static const UInt16
// g_unicodeDecompositionIndexPB[65536] =". The PB suffix is part of the format, so callers pass
// the name without it.
void PrintHeader(const Char* elementType, const Char* name, const Char* suffix, Int count)
{
    PrintLine("", 0, nullptr);
    Char fullName[256];
    sprintf_safe(fullName, Int(sizeof(fullName)), "%s%s", name, suffix);
    const FormatArgument arguments[] = {MakeFormatArgument(elementType), MakeFormatArgument(fullName),
                                        MakeFormatArgument(count)};
    PrintLine("static const @ @PB[@] =", 3, arguments);
    PrintLine("{", 0, nullptr);
}

// The values sixteen per line in decimal; the last line without its final comma.
template <typename T> void PrintNumbers(const T* values, Int count)
{
    Char format[LINE_FORMAT_CAPACITY];
    FormatArgument arguments[VALUES_PER_LINE];
    for (Int start = 0; start < count; start += VALUES_PER_LINE)
    {
        // The last line may be shorter: 20 values give one line of 16 and one of 4. The same n
        // decides both the number of placeholders and the number of arguments, which have to
        // agree.
        const Int n = count - start < VALUES_PER_LINE ? count - start : VALUES_PER_LINE;
        for (Int i = 0; i < n; ++i)
            arguments[i] = MakeFormatArgument(UInt64(values[start + i]));
        MakeLineFormat(format, n, "@", start + n < count);
        PrintLine(format, n, arguments);
    }
    PrintLine("};", 0, nullptr);
}

// A type table: every value as "TYPE::NAME", every line ending with ",".
template <typename E> void PrintTypes(const BaseArray<E>& table, const EnumInfo& info, const Char* name)
{
    PrintHeader(info.typeName, name, "", table.GetCount());
    Char format[LINE_FORMAT_CAPACITY];
    FormatArgument arguments[2 * VALUES_PER_LINE];
    for (Int start = 0; start < table.GetCount(); start += VALUES_PER_LINE)
    {
        const Int n = table.GetCount() - start < VALUES_PER_LINE ? table.GetCount() - start : VALUES_PER_LINE;
        for (Int i = 0; i < n; ++i)
        {
            const Int value = Int(table[start + i]);
            arguments[2 * i] = MakeFormatArgument(info.typeName);
            // Each value fills two placeholders, type name and value name, hence the doubled
            // argument array. A value outside the name list is written as names[0], UNKNOWN,
            // rather than indexing past the list.
            arguments[2 * i + 1] = MakeFormatArgument(value < info.count ? info.names[value] : info.names[0]);
        }
        MakeLineFormat(format, n, "@::@", true);
        PrintLine(format, 2 * n, arguments);
    }
    PrintLine("};", 0, nullptr);
}

// Packs a decomposition table into Index and Data and prints both.
template <typename E>
[[nodiscard]] Result<void> PrintDecomposition(const BaseArray<BaseArray<E>>& table, const Char* name)
{
    // Builds the layout PackedSource reads. The leading 0 in data occupies position 0, so an index
    // of 0 can mean "no entry". A first entry {0x20, 0x308} goes to position 1 and makes data 0,
    // 2, 0x20, 0x308; the next entry then starts at 4.
    BaseArray<UInt16> data;
    BaseArray<UInt16> index;
    if (!data.Append(UInt16(0)) || !index.SetCapacityHint(table.GetCount()))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    for (const BaseArray<E>& entry : table)
    {
        if (entry.IsEmpty())
        {
            // Empty entries still need an index element, because the index is addressed directly
            // by the character.
            if (!index.Append(UInt16(0)))
                return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
            continue;
        }
        const Int position = data.GetCount();
        if (entry.GetCount() > 0xFFFF)
            return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "Must use UInt32 for the decomposition data");
        if (!data.Append(UInt16(entry.GetCount())))
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        for (const E element : entry)
        {
            // Count, elements and positions are all stored in 16 bits. A value that does not fit
            // is reported as an error, since cutting it would produce a table that compiles but
            // decomposes wrongly. These checks run before the first output of this table, so no
            // half-packed table is printed.
            if (UInt64(element) > 0xFFFF)
                return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "Must use UInt32 for the decomposition data");
            if (!data.Append(UInt16(element)))
                return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        }
        if (position >= 0x10000)
            return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "Must use UInt32 for the index");
        if (!index.Append(UInt16(position)))
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    }
    PrintHeader("UInt16", name, "Index", index.GetCount());
    PrintNumbers(index.GetFirst(), index.GetCount());
    // Rounds up to full lines of sixteen: 4 elements become 16, and 16 stay 16. The padding lies
    // behind the last entry, and no index points to it.
    const Int padded = (data.GetCount() + VALUES_PER_LINE - 1) / VALUES_PER_LINE * VALUES_PER_LINE;
    if (!data.Resize(padded))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    PrintHeader("UInt16", name, "Data", data.GetCount());
    PrintNumbers(data.GetFirst(), data.GetCount());
    return OK;
}

// Writes the tables as they stand after parsing, so it must run after the whole database has been
// read. Only the two decompositions can fail, because they have to be packed into 16 bits first.
[[nodiscard]] Result<void> PrintTables(const TableSet& tables)
{
    WriteUnicodeTableSource(*tables.lower, "g_unicodeLowerCase");
    WriteUnicodeTableSource(*tables.upper, "g_unicodeUpperCase");
    WriteUnicodeTableSource(*tables.title, "g_unicodeTitleCase");
    PrintTypes(*tables.type, CHARACTER_TYPE_INFO, "g_unicodeCharacterType");
    PrintTypes(*tables.bidi, BIDI_TYPE_INFO, "g_unicodeBidiType");
    if (Result<void> printed = PrintDecomposition(*tables.decomposition, "g_unicodeDecomposition"); !printed)
        return printed;
    return PrintDecomposition(*tables.hfs, "g_unicodeHfsDecomposition");
}

// ---------------------------------------------------------------------------------------------------------
// Set-up
// ---------------------------------------------------------------------------------------------------------

// Steps 3 to 6 of the set-up: the seven tables, sized and filled with identities and the HFS entries.
[[nodiscard]] Result<void> CreateTables()
{
    // The chain stops at the first table that cannot be made. LoadedTables must come after it,
    // since the code below dereferences all seven pointers without testing them.
    if (!CreateTable(g_unicodeLowerCase) || !CreateTable(g_unicodeUpperCase) || !CreateTable(g_unicodeTitleCase) ||
        !CreateTable(g_unicodeCharacterType) || !CreateTable(g_unicodeBidiType) ||
        !CreateTable(g_unicodeDecomposition) || !CreateTable(g_unicodeHfsDecomposition))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    const TableSet tables = LoadedTables();
    constexpr COLLECTION_RESIZE_FLAGS exact = COLLECTION_RESIZE_FLAGS::ON_GROW_FIT_TO_SIZE;
    if (!tables.lower->Resize(TABLE_SIZE, exact) || !tables.upper->Resize(TABLE_SIZE, exact) ||
        !tables.title->Resize(TABLE_SIZE, exact) || !tables.type->Resize(TABLE_SIZE, exact) ||
        !tables.bidi->Resize(TABLE_SIZE, exact) || !tables.decomposition->Resize(TABLE_SIZE, exact) ||
        !tables.hfs->Resize(TABLE_SIZE, exact))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    for (Int c = 0; c < TABLE_SIZE; ++c)
    {
        (*tables.lower)[c] = UInt32(c);
        (*tables.upper)[c] = UInt32(c);
        (*tables.title)[c] = UInt32(c);
    }
    // The HFS entries are the constant HFS decomposition list, which the prebuilt table holds packed.
    const PackedSource hfs{g_unicodeHfsDecompositionIndexPB, g_unicodeHfsDecompositionDataPB};
    // ParseLine never writes to the HFS table, so its content comes from here alone. Copying the
    // prebuilt entries lets the printer write out a complete set of tables, including the HFS one.
    for (Int c = 0; c < TABLE_SIZE; ++c)
    {
        const Block<const UInt16> elements = hfs.Get(UInt32(c));
        if (elements.GetCount() > 0 && !(*tables.hfs)[c].Insert(0, elements))
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    }
    return OK;
}

// Step 7: the source in chunks. available() answers how many bytes to ask for (0 or less: the end), read(buffer,
// size) how many it delivered (0 or less: the end).
template <typename AVAILABLE, typename READ>
[[nodiscard]] Result<void> ReadDatabaseChunks(const TableSet& tables, AVAILABLE&& available, READ&& read)
{
    LineReader reader(tables);
    for (;;)
    {
        Int size = available();
        if (size <= 0)
            break;
        // A source may report more than one read can take. The rest is fetched in later rounds,
        // and the LineReader joins the line that was cut between them.
        size = size < MAX_CHUNK ? size : MAX_CHUNK;
        UChar* buffer = static_cast<UChar*>(System::Alloc(size + 1, ZELVO_SOURCE_LOCATION));
        if (!buffer)
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        // A source that reports bytes but delivers none would be asked forever: reading ends.
        const Int count = read(buffer, size);
        Result<void> parsed = OK;
        // The count is limited to the size of the request, so a source that claims to have
        // delivered more cannot make the reader run past the buffer.
        if (count > 0)
            parsed = reader.Feed(buffer, count < size ? count : size);
        // Freed before the result is examined, so the error return below does not leak the buffer.
        // This is possible because LineReader copies an unfinished line into carry and keeps no
        // pointer into the chunk.
        System::Free(buffer);
        if (!parsed)
            return parsed;
        if (count <= 0)
            break;
    }
    // The last line may lack a line end and would otherwise stay unparsed in carry.
    return reader.Flush();
}

// The stream in chunks of what it says is available.
[[nodiscard]] Result<void> ReadDatabase(const TableSet& tables, const InputStreamRef& stream)
{
    return ReadDatabaseChunks(
        tables,
        [&stream]() -> Int
        {
            const Result<Int64> available = stream.BytesAvailable();
            return available ? Int(available.GetValue()) : 0;
        },
        [&stream](UChar* buffer, Int size) -> Int
        {
            const Result<Int64> read = stream.ReadEOS(buffer, size);
            return read ? Int(read.GetValue()) : 0;
        });
}

// The file of a descriptor in chunks, for the start of the application, when the "file" handler is not registered
// yet; a failing read is returned as its system's text.
[[nodiscard]] Result<void> ReadDatabaseFile(const TableSet& tables, int descriptor)
{
    int failure = 0;
    Result<void> read = ReadDatabaseChunks(
        tables, []() -> Int { return MAX_CHUNK; },
        [descriptor, &failure](UChar* buffer, Int size) -> Int
        {
            for (;;)
            {
                const ssize_t count = ::read(descriptor, buffer, size_t(size));
                if (count >= 0)
                    return Int(count);
                // An interrupted read has delivered nothing and is simply repeated. Any other
                // failure has to be remembered in failure, because the 0 returned to
                // ReadDatabaseChunks looks the same as the end of the file.
                if (errno != EINTR)
                {
                    failure = errno;
                    return 0;
                }
            }
        });
    Char reason[256];
    // An error from parsing or memory takes precedence. The read failure is reported only when the
    // chunk loop itself ended well, which it does after a failed read because it saw a normal end.
    if (read && failure != 0)
        return CreateErrorWithMessage(ZELVO_SOURCE_LOCATION, ::strerror_r(failure, reason, sizeof(reason)));
    return read;
}

// The tables from a stream or, when that is null, from an open descriptor: made, read and printed.
[[nodiscard]] Result<void> LoadTables(const InputStreamRef* stream, int descriptor)
{
    // Has to come first: CreateTable overwrites the pointers without freeing, and appending to
    // decomposition entries left from an earlier load would double them.
    PrivateFreeUnicodeTables();
    if (Result<void> created = CreateTables(); !created)
        return created;
    const TableSet tables = LoadedTables();
    if (Result<void> read = stream ? ReadDatabase(tables, *stream) : ReadDatabaseFile(tables, descriptor); !read)
        return read;
    return PrintTables(tables);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Public functions
// ---------------------------------------------------------------------------------------------------------

const EnumInfo& GetEnumInfo(CHARACTERTYPE)
{
    return CHARACTER_TYPE_INFO;
}

const EnumInfo& GetEnumInfo(CHARACTERBIDITYPE)
{
    return BIDI_TYPE_INFO;
}

// The stream stays the caller's: it is read to its end but not closed here. The descriptor -1 is
// unused because a stream is given.
Result<void> PrivateLoadUnicodeTablesFrom(const InputStreamRef& stream)
{
    return LoadTables(&stream, -1);
}

Result<void> LoadUnicodeTables()
{
    if (!g_loadUnicodeTable)
        return OK;
    Result<Url> file = GetKernelFolderUrl(APPLICATION_URLTYPE::RESOURCE_DIR);
    Result<void> opened = file ? file.GetValue().Append("UnicodeData.txt") : Result<void>(file.GetError());
    InputStreamRef stream;
    int descriptor = -1;
    // The application loads the tables while the object system starts, before the IO handlers are made: a file
    // Url is then opened directly.
    const Bool early = opened && !GetHandlerForScheme(URL_SCHEME_FILE);
    // Exactly one source is opened: the descriptor in the early case, the stream otherwise. If the
    // path or the open call fails, opened carries the error and the function returns below, so
    // LoadTables never sees the descriptor -1 without a stream.
    if (opened && early)
    {
        BaseArray<Char> path;
        opened = EarlySystemPath(file.GetValue(), path);
        if (opened)
        {
            descriptor = ::open(path.GetFirst(), O_RDONLY | O_CLOEXEC);
            // The errno error class may not be made yet: the system's text goes into a plain error.
            Char reason[256];
            if (descriptor < 0)
                opened = CreateErrorWithMessage(ZELVO_SOURCE_LOCATION, ::strerror_r(errno, reason, sizeof(reason)));
        }
    }
    else if (opened)
    {
        Result<InputStreamRef> made = file.GetValue().OpenInputStream();
        if (made)
            stream = std::move(made.GetValue());
        else
            opened = made.GetError();
    }
    if (!opened)
    {
        // When the folder itself could not be determined there is no Url to convert, and the
        // message is written with an empty path.
        Result<String> path = file ? PosixGetSystemPath(file.GetValue()) : Result<String>(String());
        Char text[1024];
        GetErrorText(opened.GetError(), text, Int(sizeof(text)));
        ZELVO_OUTPUT(OUTPUT::CRITICAL | OUTPUT::HEADER, "error open: @ error: @", path ? path.GetValue() : String(),
                     static_cast<const Char*>(text));
        return opened;
    }
    if (early)
    {
        // The result is kept in a variable so that the descriptor is closed after success and
        // failure alike. The stream below is handled in the same way.
        Result<void> loaded = LoadTables(nullptr, descriptor);
        ::close(descriptor);
        return loaded;
    }
    Result<void> loaded = LoadTables(&stream, -1);
    (void)stream.Close();
    return loaded;
}

// Can be called at any time with some or all tables missing, since DestroyTable skips null
// pointers; LoadTables uses it that way before a first load. Afterwards the lookups answer from
// the prebuilt tables again. No lookup may be running, because it could still hold a pointer to a
// table being destroyed.
void PrivateFreeUnicodeTables()
{
    DestroyTable(g_unicodeLowerCase);
    DestroyTable(g_unicodeUpperCase);
    DestroyTable(g_unicodeTitleCase);
    DestroyTable(g_unicodeCharacterType);
    DestroyTable(g_unicodeBidiType);
    DestroyTable(g_unicodeDecomposition);
    DestroyTable(g_unicodeHfsDecomposition);
}

// True as soon as one of the seven tables exists, so it also reports a set whose creation stopped
// halfway. It says nothing about whether the database was read completely.
Bool PrivateHasLoadedUnicodeTables()
{
    return Loaded(g_unicodeLowerCase) || Loaded(g_unicodeUpperCase) || Loaded(g_unicodeTitleCase) ||
           Loaded(g_unicodeCharacterType) || Loaded(g_unicodeBidiType) || Loaded(g_unicodeDecomposition) ||
           Loaded(g_unicodeHfsDecomposition);
}

// A single entry above 0xFFFF makes the whole array UInt32; otherwise it is written as UInt16. The
// element type must be known before the header is printed, hence the separate pass over the table.
// A null name is written as an empty one.
void WriteUnicodeTableSource(const BaseArray<UInt32>& table, const Char* name)
{
    Bool wide = false;
    for (const UInt32 entry : table)
        wide = wide || entry > 0xFFFF;
    PrintHeader(wide ? "UInt32" : "UInt16", name ? name : "", "", table.GetCount());
    PrintNumbers(table.GetFirst(), table.GetCount());
}

// ---------------------------------------------------------------------------------------------------------
// UnicodeUtilsImpl
// ---------------------------------------------------------------------------------------------------------

Utf32Char UnicodeUtilsImpl::UpperCase(Utf32Char c)
{
    return MapCase(g_unicodeUpperCase, g_unicodeUpperCasePB, c);
}

Utf32Char UnicodeUtilsImpl::LowerCase(Utf32Char c)
{
    return MapCase(g_unicodeLowerCase, g_unicodeLowerCasePB, c);
}

Utf32Char UnicodeUtilsImpl::TitleCase(Utf32Char c)
{
    return MapCase(g_unicodeTitleCase, g_unicodeTitleCasePB, c);
}

CHARACTERTYPE UnicodeUtilsImpl::GetCharacterType(Utf32Char c)
{
    return LookUpType(g_unicodeCharacterType, g_unicodeCharacterTypePB, c);
}

CHARACTERBIDITYPE UnicodeUtilsImpl::GetCharacterBiDiType(Utf32Char c)
{
    return LookUpType(g_unicodeBidiType, g_unicodeBidiTypePB, c);
}

Bool UnicodeUtilsImpl::UniCharDecomposition(Utf32Char c, UniCharDecompositionArray& append)
{
    return DecomposeCharacter(c, append);
}

Bool UnicodeUtilsImpl::UniCharDecomposition(Utf32Char c, BaseArray<Utf32Char>& append)
{
    return DecomposeCharacter(c, append);
}

Bool UnicodeUtilsImpl::UniCharHfsDecomposition(Utf16Char c, UniCharHfsDecompositionArray& append)
{
    return DecomposeHfsCharacter(c, append);
}

Bool UnicodeUtilsImpl::UniCharHfsDecomposition(Utf16Char c, BaseArray<Utf16Char>& append)
{
    return DecomposeHfsCharacter(c, append);
}

// Compares the full decompositions element by element, and if one is the beginning of the other,
// the shorter is LESS: {0x65} comes before {0x65, 0x301}. Two different characters with the same
// decomposition are EQUAL, so EQUAL does not mean the same code point. INCOMPARABLE is returned
// when a decomposition cannot be stored.
COMPARERESULT UnicodeUtilsImpl::UniCodeCompare(Utf32Char a, Utf32Char b)
{
    UniCharDecompositionArray left;
    UniCharDecompositionArray right;
    if (!DecomposeCharacter(a, left) || !DecomposeCharacter(b, right))
        return COMPARERESULT::INCOMPARABLE;
    const Int common = left.GetCount() < right.GetCount() ? left.GetCount() : right.GetCount();
    for (Int i = 0; i < common; ++i)
    {
        if (left[i] != right[i])
            return UInt32(left[i]) < UInt32(right[i]) ? COMPARERESULT::LESS : COMPARERESULT::GREATER;
    }
    if (left.GetCount() == right.GetCount())
        return COMPARERESULT::EQUAL;
    return left.GetCount() < right.GetCount() ? COMPARERESULT::LESS : COMPARERESULT::GREATER;
}

String UnicodeUtilsImpl::GetUnicodeVersion()
{
    static constexpr Utf32Char VERSION[] = U"8.0.0";
    // Compares only the lengths, terminators included: a text of the same length but with other
    // digits would pass, so both have to be changed together.
    static_assert(sizeof(VERSION) / sizeof(VERSION[0]) == sizeof(UNICODE_VERSION_TEXT));
    String version;
    // The array has 6 elements with its final zero, and the string gets the 5 characters before
    // it.
    if (!version.SetUtf32(VERSION, Int(std::size(VERSION)) - 1))
        return String();
    return version;
}

namespace
{

// The characters of a string as stored: 1, 2 or 4 bytes each.
struct StoredChars
{
    // Points into the string's own storage, so the String must stay alive and unchanged while this
    // is used.
    const void* data;
    Int count;
    Int width;

    // Does not check i. Width 1 is read through UChar so that a byte such as 0xE9 becomes 0xE9 and
    // not a sign-extended value. The default branch takes any other width as 4, which is why the
    // width has to be checked before a StoredChars is made from a string.
    Utf32Char At(Int i) const
    {
        switch (width)
        {
        case 1:
            return Utf32Char(static_cast<const UChar*>(data)[i]);
        case 2:
            return Utf32Char(static_cast<const Utf16Char*>(data)[i]);
        default:
            return static_cast<const Utf32Char*>(data)[i];
        }
    }
};

Result<StoredChars> ReadStoredChars(const String& text)
{
    const StringInternalData stored = text.GetInternalData();
    // Tested before the width, so an empty string is a valid result whatever width it reports.
    // Callers recognise it by count 0 and must not use data, which is null.
    if (stored.count <= 0)
        return StoredChars{nullptr, 0, 1};
    if (stored.bytesPerChar != 1 && stored.bytesPerChar != 2 && stored.bytesPerChar != 4)
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "Unknown stride");
    return StoredChars{stored.data, stored.count, stored.bytesPerChar};
}

// Appends the elements of a work array to the result; false when the result cannot grow.
template <typename RESULT, typename WORK> Bool AppendAll(RESULT& result, const WORK& work)
{
    using Element = typename RESULT::ValueType;
    // The space is reserved first, then filled, and only then is the count raised, so the result
    // keeps its old length when it cannot grow. Each element is cast because the work array can be
    // narrower than the result, as with 16-bit HFS elements going into a 32-bit string.
    Element* places = result.AppendSpace(work.GetCount());
    if (!places)
        return false;
    for (Int i = 0; i < work.GetCount(); ++i)
        places[i] = Element(work[i]);
    result.PrivateSetCount(result.GetCount() + work.GetCount());
    return true;
}

} // namespace

// Replaces each character by its full decomposition, keeping the order of the characters and of
// the elements within an entry; nothing is sorted or composed afterwards. The result is collected
// as 32-bit characters whatever the width of the source, since an element may be wider than the
// character it came from.
Result<String> UnicodeUtilsImpl::DecomposeString(const String& text)
{
    const Result<StoredChars> read = ReadStoredChars(text);
    if (!read)
        return read.GetError();
    const StoredChars chars = read.GetValue();
    if (chars.count == 0)
        return text;
    BaseArray<Utf32Char> result;
    UniCharDecompositionArray work;
    for (Int i = 0; i < chars.count; ++i)
    {
        const Utf32Char c = chars.At(i);
        // The work array is reused for each character and must be emptied first, because Decompose
        // only appends.
        work.Flush();
        Bool appended;
        if (DecomposeCharacter(c, work))
            appended = AppendAll(result, work);
        else
            appended = result.Append(c) != nullptr;
        if (!appended)
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    }
    String decomposed;
    if (Result<void> set = decomposed.SetUtf32(result.GetFirst(), result.GetCount()); !set)
        return set.GetError();
    return decomposed;
}

Result<String> UnicodeUtilsImpl::DecomposeStringHfs(const String& text)
{
    const Result<StoredChars> read = ReadStoredChars(text);
    if (!read)
        return read.GetError();
    const StoredChars chars = read.GetValue();
    if (chars.count == 0)
        return text;
    UniCharHfsDecompositionArray work;
    String decomposed;
    // Characters stored in 1 or 2 bytes fit the 16-bit HFS lookup and so do their decompositions,
    // so this path stays in 16 bits throughout. Only a 4-byte string can hold characters that need
    // the test against 0xFFFF further down.
    if (chars.width < 4)
    {
        BaseArray<Utf16Char> result;
        for (Int i = 0; i < chars.count; ++i)
        {
            const Utf16Char c = Utf16Char(chars.At(i));
            work.Flush();
            const Bool appended =
                DecomposeHfsCharacter(c, work) ? AppendAll(result, work) : result.Append(c) != nullptr;
            if (!appended)
                return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        }
        if (Result<void> set = decomposed.SetUtf16(result.GetFirst(), result.GetCount()); !set)
            return set.GetError();
        return decomposed;
    }
    BaseArray<Utf32Char> result;
    for (Int i = 0; i < chars.count; ++i)
    {
        const Utf32Char c = chars.At(i);
        Bool appended;
        // Such a character has no HFS entry and is copied unchanged. It must not reach the cast
        // below, which would drop its upper bits.
        if (c > 0xFFFF)
        {
            appended = result.Append(c) != nullptr;
        }
        else
        {
            work.Flush();
            appended =
                DecomposeHfsCharacter(Utf16Char(c), work) ? AppendAll(result, work) : result.Append(c) != nullptr;
        }
        if (!appended)
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    }
    if (Result<void> set = decomposed.SetUtf32(result.GetFirst(), result.GetCount()); !set)
        return set.GetError();
    return decomposed;
}

// Only the kinds 2 and 5 are handled; each other value returns an error and no string, even for an
// empty text.
Result<String> UnicodeUtilsImpl::NormalizeString(Int32 kind, const String& text)
{
    if (kind == 2)
        return DecomposeString(text);
    if (kind == 5)
        return DecomposeStringHfs(text);
    return UnexpectedErrorWithMessage(ZELVO_SOURCE_LOCATION, "conversion is not implemented yet");
}

// One AL, AN or R character within the first 50 is enough, whatever precedes it: at index 49 it
// still counts, at index 50 it does not. The strict limit keeps the cost constant for long texts.
// Since the function can only answer yes or no, an empty string and an unknown character width
// both give false.
Bool UnicodeUtilsImpl::IsRightToLeftString(const String& text)
{
    const StringInternalData stored = text.GetInternalData();
    if (stored.count <= 0 || (stored.bytesPerChar != 1 && stored.bytesPerChar != 2 && stored.bytesPerChar != 4))
        return false;
    const StoredChars chars{stored.data, stored.count, stored.bytesPerChar};
    const Int examined = chars.count < RIGHT_TO_LEFT_PREFIX ? chars.count : RIGHT_TO_LEFT_PREFIX;
    for (Int i = 0; i < examined; ++i)
    {
        const CHARACTERBIDITYPE bidi = GetCharacterBiDiType(chars.At(i));
        if (bidi == CHARACTERBIDITYPE::AL || bidi == CHARACTERBIDITYPE::AN || bidi == CHARACTERBIDITYPE::R)
            return true;
    }
    return false;
}

// Describes the compiled-in arrays even when loaded tables are in use. The pointers refer to
// static data, so the caller frees nothing. The data length is taken from the array itself
// because, unlike the index, it depends on the entries.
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

// ---------------------------------------------------------------------------------------------------------
// The interface and the registration
// ---------------------------------------------------------------------------------------------------------

ZELVO_STATIC_INTERFACE_DEFINE_BOUND(UnicodeUtilsInterface, "net.zelvo.interface.unicodeutils",
                                    ZELVO_UNICODEUTILS_METHODS, UnicodeUtilsImpl);

// Assigns one slot of the method table for each entry of ZELVO_UNICODEUTILS_METHODS, the list that
// also defines the interface above. A method added to that list therefore needs a matching member
// in UnicodeUtilsImpl, or this expansion no longer compiles.
#define ZELVO_DETAIL_FILL_UNICODE_SLOT(NAME, FLAGS, TEXT, ...) table.NAME = &UnicodeUtilsImpl::NAME;
void FillUnicodeUtilsMethodTable(UnicodeUtilsInterface::MTable& table)
{
    ZELVO_UNICODEUTILS_METHODS(ZELVO_DETAIL_FILL_UNICODE_SLOT)
}
#undef ZELVO_DETAIL_FILL_UNICODE_SLOT

// Constant-initialized, so the object is ready before any code runs at start-up and the
// initializer below can fill it regardless of the order in which files are initialized.
constinit ImplementationDefinition g_unicodeUtilsImplementation{};

// Ties the implementation to the interface record and stores its name and the function that fills
// the method table. Only the address of the filler is stored here; the slots themselves are set
// when that function is called.
ZELVO_DETAIL_STATIC_INIT(InitEntityDefinitionFor(g_unicodeUtilsImplementation, UnicodeUtilsInterface::_record,
                                                 ::zelvoFileRegistration.unit, __FILE__, 0);
                         g_unicodeUtilsImplementation._implementationName = "UnicodeUtilsImpl";
                         g_unicodeUtilsImplementation._filler =
                             &detail::FillMethodTable<UnicodeUtilsInterface, &FillUnicodeUtilsMethodTable>)

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr, {".configuration"})
