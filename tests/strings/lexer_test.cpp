// The lexer: spaces, line ends and comments, numbers, identifiers, strings with escapes, greedy operators,
// class symbols, the expected-symbol message, rewinding a symbol, the number getters, the life cycle over
// memory streams and files, the refill of the input buffer, conversions that stall at the end of the input,
// and the data type of the lexer objects.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "zelvo/arrayinterface.h"
#include "zelvo/datatype.h"
#include "zelvo/errorbase.h"
#include "zelvo/factory.h"
#include "zelvo/lexer.h"
#include "zelvo/module.h"
#include "zelvo/objectbase.h"
#include "zelvo/objectsystem.h"
#include "zelvo/registration.h"
#include "zelvo/registrybase.h"
#include "zelvo/streamconversion.h"
#include "zelvo/stringconversion.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/failingallocator.h"
#include "zelvo_test/fileurl.h"
#include "zelvo_test/memorystreams.h"
#include "zelvo_test/objectsystemenvironment.h"
#include "zelvo_test/outputcapture.h"
#include "zelvo_test/stringtext.h"

using namespace zelvo;
using zelvotest::Str;
using zelvotest::Utf8;

namespace
{

std::string Message(const Error& error)
{
    const Char* message = GetErrorMessage(error);
    return message ? message : "<none>";
}

// How a test lexer is set up before Init.
struct Setup
{
    LexerFlags flags = LexerFlags::NONE;
    ReadSymbolFlags read = ReadSymbolFlags::NONE;
    const char* escapes = "";
    std::vector<std::string> operators = {};
    const char* quotes = nullptr;
    StreamConversionRef conversion = {};
};

// A lexer over bytes in memory, with the operators added before Init.
class TextLexer
{
public:
    explicit TextLexer(std::string bytes, Setup setup = {})
        : _bytes(std::move(bytes)), _stream(_bytes.data(), Int(_bytes.size())), _setup(std::move(setup))
    {
        _lexer = LexerRef::Create();
        EXPECT_TRUE(_lexer);
        for (const std::string& op : _setup.operators)
            EXPECT_TRUE(_lexer.AddOperator(Str(op)));
        if (_setup.quotes)
            _lexer.SetStringQuoteCharacters(Str(_setup.quotes));
        UrlOrInputStream input(_stream.Ref());
        _init = _lexer.Init(input, _setup.flags, Str(_setup.escapes), _setup.conversion, _setup.read);
    }

    const LexerRef& operator*() const { return _lexer; }
    const LexerRef* operator->() const { return &_lexer; }
    const Result<void>& InitResult() const { return _init; }
    ReadSymbolFlags ReadFlags() const { return _setup.read; }
    zelvotest::MemoryInput& Stream() { return _stream; }

    // The current symbol and all that follow, up to ENDOFFILE or an error: «NAME[text]» each, and «/n» with the
    // leading space or «@n» with the symbol's position when asked.
    std::string Symbols(Bool withSpace = false, Bool withPosition = false)
    {
        if (!_init)
            return "init failed: " + Message(_init.GetError());
        std::string out;
        for (int guard = 0; guard < 1000; ++guard)
        {
            const LEXERSYMBOL symbol = _lexer.GetSymbol();
            if (!out.empty())
                out += " ";
            out += LexerSymbolName(symbol);
            if (symbol == LEXERSYMBOL::ENDOFFILE)
                return out;
            out += "[" + Utf8(_lexer.GetIdent()) + "]";
            if (withSpace)
                out += "/" + std::to_string(_lexer.GetLeadingSpace());
            if (withPosition)
            {
                Result<Int> position = _lexer.GetSymbolPosition();
                out += "@" + (position ? std::to_string(position.GetValue()) : std::string("?"));
            }
            Result<LEXERSYMBOL> next = _lexer.ReadNextSymbol(_setup.read);
            if (!next)
                return out + " error: " + Message(next.GetError());
        }
        return out + " ...";
    }

private:
    std::string _bytes;
    zelvotest::MemoryInput _stream;
    Setup _setup;
    LexerRef _lexer;
    Result<void> _init;
};

constexpr LexerFlags NEWLINES = LexerFlags::NEWLINE_SYMBOLS;
constexpr LexerFlags HASH = LexerFlags::HASH_COMMENTS;
constexpr ReadSymbolFlags STRINGS = ReadSymbolFlags::STRINGS;

struct Row
{
    std::string input;
    Setup setup;
    std::string expected;
};

void CheckRows(const std::vector<Row>& rows, Bool withSpace = false)
{
    for (const Row& row : rows)
    {
        TextLexer lexer(row.input, row.setup);
        EXPECT_EQ(lexer.Symbols(withSpace), row.expected) << "input «" << row.input << "»";
    }
}

// A decoder of two-byte little-endian units that, like a careless one, keeps an odd trailing byte to itself and
// never reports the end while it holds one.
const StreamConversionClass STALLING_CLASS{"zelvotest.stalling", 1, 4};
class StallingDecoder final : public StreamConversionObject
{
public:
    StallingDecoder() : StreamConversionObject(STALLING_CLASS) {}
    Int GetBatchSize() const override { return 2; }
    Result<Int> ConvertImpl(const void* source, Int count, ArrayInterface& destination, Int, Bool inputFinished,
                            Bool& outputFinished) override
    {
        const auto* bytes = static_cast<const UChar*>(source);
        const Int whole = count / 2 * 2;
        for (Int i = 0; i < whole; i += 2)
        {
            const Utf32Char c = Utf32Char(bytes[i]) | (Utf32Char(bytes[i + 1]) << 8);
            if (!destination.AppendBlock(&c, 1))
                return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        }
        outputFinished = inputFinished && whole == count;
        return whole;
    }
};

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Spaces, line ends and comments
// ---------------------------------------------------------------------------------------------------------

TEST(Lexer, LeadingSpace)
{
    CheckRows(
        {
            {"a  b", {}, "IDENTIFIER[a]/0 IDENTIFIER[b]/2 ENDOFFILE"},
            {"\tx",
             {},
             "IDENTIFIER[x]/8"
             " ENDOFFILE"},
            {"ab\tx", {}, "IDENTIFIER[ab]/0 IDENTIFIER[x]/8 ENDOFFILE"},
            {"a   \tx", {}, "IDENTIFIER[a]/0 IDENTIFIER[x]/8 ENDOFFILE"},
            {"a \t x", {}, "IDENTIFIER[a]/0 IDENTIFIER[x]/9 ENDOFFILE"},
            // A line end counts 1, inside comments too; what else the comment holds counts nothing.
            {"a\nb", {}, "IDENTIFIER[a]/0 IDENTIFIER[b]/1 ENDOFFILE"},
            {"a /* x\ny */b", {}, "IDENTIFIER[a]/0 IDENTIFIER[b]/2 ENDOFFILE"},
            // Init starts a line, so the first symbol gets the extra space too.
            {"a\nb",
             {.flags = NEWLINES | LexerFlags::NEWLINE_ADDS_SPACE},
             "IDENTIFIER[a]/1 NEWLINE[\n]/1 IDENTIFIER[b]/1 ENDOFFILE"},
            {"a\n b", {.flags = NEWLINES}, "IDENTIFIER[a]/0 NEWLINE[\n]/1 IDENTIFIER[b]/1 ENDOFFILE"},
        },
        true);
}

TEST(Lexer, NewlineSymbolsAndLines)
{
    TextLexer lexer("a\nb", {.flags = NEWLINES});
    ASSERT_TRUE(lexer.InitResult());
    EXPECT_EQ(lexer->GetSymbol(), LEXERSYMBOL::IDENTIFIER);
    ASSERT_TRUE(lexer->ReadNextSymbol());
    EXPECT_EQ(lexer->GetSymbol(), LEXERSYMBOL::NEWLINE);
    ASSERT_TRUE(lexer->ReadNextSymbol());
    EXPECT_EQ(lexer->GetSymbol(), LEXERSYMBOL::IDENTIFIER);
    EXPECT_TRUE(lexer->CheckIdent("b"));
    EXPECT_EQ(lexer->GetLine(), 2);

    // CR alone, LF CR and CR LF are one line end each; CR CR two.
    const std::pair<std::string, Int> ends[] = {{"a\rb", 2},   {"a\n\rb", 2}, {"a\r\nb", 2},
                                                {"a\n\nb", 3}, {"a\r\rb", 3}, {"a\r\n\r\nb", 3}};
    for (const auto& [input, line] : ends)
    {
        TextLexer plain(input);
        ASSERT_TRUE(plain->ReadNextSymbol());
        EXPECT_TRUE(plain->CheckIdent("b")) << "«" << input << "»";
        EXPECT_EQ(plain->GetLine(), line) << "«" << input << "»";
        // As symbols: one NEWLINE per line end, reported as its first character.
        TextLexer symbols(input, {.flags = NEWLINES});
        std::string expected = "IDENTIFIER[a]";
        for (Int i = 1; i < line; ++i)
            expected += " NEWLINE[" + input.substr(1, 1) + "]";
        if (input == "a\r\n\r\nb")
            expected = "IDENTIFIER[a] NEWLINE[\r] NEWLINE[\r]";
        EXPECT_EQ(symbols.Symbols(), expected + " IDENTIFIER[b] ENDOFFILE") << "«" << input << "»";
    }
}

TEST(Lexer, Comments)
{
    CheckRows({
        {"x // note\ny", {}, "IDENTIFIER[x] IDENTIFIER[y] ENDOFFILE"},
        {"x /* note */ y", {}, "IDENTIFIER[x] IDENTIFIER[y] ENDOFFILE"},
        {"x # note\ny", {.flags = HASH}, "IDENTIFIER[x] IDENTIFIER[y] ENDOFFILE"},
        {"a/b", {.flags = HASH}, "IDENTIFIER[a] SLASH[/] IDENTIFIER[b] ENDOFFILE"},
        {"a//b", {.flags = HASH}, "IDENTIFIER[a] SLASH[/] SLASH[/] IDENTIFIER[b] ENDOFFILE"},
        {"a/b", {}, "IDENTIFIER[a] SLASH[/] IDENTIFIER[b] ENDOFFILE"},
        {"# x", {}, "PREPROCESSOR[#] IDENTIFIER[x] ENDOFFILE"},
        {"x //", {}, "IDENTIFIER[x] ENDOFFILE"},
        {"x /* open", {}, "IDENTIFIER[x] ENDOFFILE"},
        {"x /", {}, "IDENTIFIER[x] ENDOFFILE"},
        // A block comment ends at the first «*/», also when more stars come before it.
        {"/* a **/ b", {}, "IDENTIFIER[b] ENDOFFILE"},
        {"/** doc **/ x", {}, "IDENTIFIER[x] ENDOFFILE"},
        {"/*/ x */ y", {}, "IDENTIFIER[y] ENDOFFILE"},
        {"/* * / */ y", {}, "IDENTIFIER[y] ENDOFFILE"},
        {"/***/y", {}, "IDENTIFIER[y] ENDOFFILE"},
        // With line-end symbols a line end also ends a block comment; a '/' right before the end is dropped.
        {"/* a\nb */", {.flags = NEWLINES}, "NEWLINE[\n] IDENTIFIER[b] MULTIPLY[*] ENDOFFILE"},
        {"/* a\nb */ c", {.flags = NEWLINES}, "NEWLINE[\n] IDENTIFIER[b] MULTIPLY[*] SLASH[/] IDENTIFIER[c] ENDOFFILE"},
    });
}

// The code point 0 ends the input wherever it stands.
TEST(Lexer, ZeroEndsTheInput)
{
    using namespace std::string_literals;
    CheckRows({
        {"a\0b"s, {}, "IDENTIFIER[a] ENDOFFILE"},
        {"a /* \0 */ b"s, {}, "IDENTIFIER[a] ENDOFFILE"},
        {"a // \0\nb"s, {}, "IDENTIFIER[a] ENDOFFILE"},
        {"a /* *\0/ b"s, {}, "IDENTIFIER[a] ENDOFFILE"},
        {"a /\0b"s, {}, "IDENTIFIER[a] ENDOFFILE"},
        {"\"ab\0cd\" x"s, {.read = STRINGS}, "ENDOFFILE"},
        {"\"ab\\\0\""s, {.read = STRINGS, .escapes = "\\"}, "ENDOFFILE"},
        {"12\0"s, {}, "NUMBER[12] ENDOFFILE"},
    });
}

// ---------------------------------------------------------------------------------------------------------
// Numbers, identifiers and class symbols
// ---------------------------------------------------------------------------------------------------------

TEST(Lexer, Numbers)
{
    constexpr ReadSymbolFlags NO_SIGNS = ReadSymbolFlags::NO_SIGNS_IN_NUMBERS;
    CheckRows({
        {"12.5e-3", {}, "NUMBER[12.5e-3] ENDOFFILE"},
        {"0x1F", {}, "NUMBER[0x1F] ENDOFFILE"},
        {"-7", {}, "NUMBER[-7] ENDOFFILE"},
        {"-7", {.read = NO_SIGNS}, "ILLEGAL[-] NUMBER[7] ENDOFFILE"},
        {".5", {}, "NUMBER[.5] ENDOFFILE"},
        {". x", {}, "ILLEGAL[.] IDENTIFIER[x] ENDOFFILE"},
        {"+5", {}, "PLUS[+] NUMBER[5] ENDOFFILE"},
        // The text is not validated.
        {"1-2 12abc 1.2.3 -", {}, "NUMBER[1-2] NUMBER[12abc] NUMBER[1.2.3] NUMBER[-] ENDOFFILE"},
        {"1+2", {.read = NO_SIGNS}, "NUMBER[1] PLUS[+] NUMBER[2] ENDOFFILE"},
        {"0X1g", {}, "NUMBER[0X1] IDENTIFIER[g] ENDOFFILE"},
        {"1x", {}, "NUMBER[1] IDENTIFIER[x] ENDOFFILE"},
        {"12,3", {}, "NUMBER[12] COMMA[,] NUMBER[3] ENDOFFILE"},
        {"12 x9", {.read = ReadSymbolFlags::NO_NUMBERS}, "IDENTIFIER[12] IDENTIFIER[x9] ENDOFFILE"},
        {"-1", {.read = ReadSymbolFlags::NO_NUMBERS}, "ILLEGAL[-] IDENTIFIER[1] ENDOFFILE"},
    });
}

TEST(Lexer, IdentifiersAndClassSymbols)
{
    CheckRows({
        {"a_1 _b", {}, "IDENTIFIER[a_1] IDENTIFIER[_b] ENDOFFILE"},
        {"a$b", {}, "IDENTIFIER[a] ILLEGAL[$] IDENTIFIER[b] ENDOFFILE"},
        {"a$b $", {.flags = LexerFlags::DOLLAR_IN_IDENT}, "IDENTIFIER[a$b] IDENTIFIER[$] ENDOFFILE"},
        {"a@b @c", {.flags = LexerFlags::AT_IN_IDENT}, "IDENTIFIER[a@b] ILLEGAL[@] IDENTIFIER[c] ENDOFFILE"},
        {"a@b", {}, "IDENTIFIER[a] ILLEGAL[@] IDENTIFIER[b] ENDOFFILE"},
        {"\xC3\xA4x", {}, "NONE[\xC3\xA4] IDENTIFIER[x] ENDOFFILE"},
        {"x\xC3\xA4 \xE2\x82\xAC",
         {.flags = LexerFlags::NONASCII_IN_IDENT},
         "IDENTIFIER[x\xC3\xA4] IDENTIFIER[\xE2\x82\xAC] ENDOFFILE"},
        {"{}()[]/=,;:+~#*|&",
         {},
         "CURLYBRACKET_OPEN[{] CURLYBRACKET_CLOSE[}] PARENTHESE_OPEN[(] PARENTHESE_CLOSE[)] SQUAREBRACKET_OPEN[[] "
         "SQUAREBRACKET_CLOSE[]] SLASH[/] EQUAL[=] COMMA[,] SEMICOLON[;] COLON[:] PLUS[+] TILDE[~] PREPROCESSOR[#] "
         "MULTIPLY[*] PIPE[|] AMPERSAND[&] ENDOFFILE"},
        {"! ? < \x01", {}, "ILLEGAL[!] ILLEGAL[?] ILLEGAL[<] ILLEGAL[\x01] ENDOFFILE"},
    });
}

// The text of every identifier, taken and let go, is written into one string again: no allocation per symbol. A
// text still held keeps its characters while the lexer goes on, and each text has the width its characters need.
// The lexer on a counting allocator (the memory globals without the object system).
using LexerAllocations = zelvotest::FailingAllocatorTest;

TEST_F(LexerAllocations, IdentifierTextsReuseOneString)
{
    std::string input;
    for (int i = 0; i < 200; ++i)
        input += "an_identifier_longer_than_the_inline_buffer_" + std::to_string(i) + " ";
    input += "x\xC3\xA4 y \xE2\x82\xAC z 12.5";
    TextLexer lexer(input, {.flags = LexerFlags::NONASCII_IN_IDENT});
    ASSERT_TRUE(lexer.InitResult());
    const String held = lexer->GetIdent();
    ASSERT_EQ(Utf8(held), "an_identifier_longer_than_the_inline_buffer_0");

    // The texts are compared by their code points, which reading makes no allocation for.
    auto expectedText = [](int i)
    {
        const std::string ascii = "an_identifier_longer_than_the_inline_buffer_" + std::to_string(i);
        return std::u32string(ascii.begin(), ascii.end());
    };
    Int same = 0;
    const Int before = _allocator.requests;
    {
        for (int i = 1; i < 200; ++i)
        {
            if (!lexer->ReadNextSymbol(ReadSymbolFlags::NONE) || lexer->GetSymbol() != LEXERSYMBOL::IDENTIFIER)
                break;
            const String text = lexer->GetIdent();
            same += zelvotest::CodePoints(text) == expectedText(i);
            // Asked again for the same symbol: the same text.
            same += zelvotest::CodePoints(lexer->GetIdent()) == expectedText(i);
        }
    }
    const Int made = _allocator.requests - before;
    EXPECT_EQ(same, 2 * 199);
    // The record taken while the first text was held and its storage, and what reading the input needs.
    EXPECT_LE(made, 8);
    EXPECT_EQ(Utf8(held), "an_identifier_longer_than_the_inline_buffer_0");

    struct Expected
    {
        LEXERSYMBOL symbol;
        const char* text;
        XSTRINGMODE mode;
    } expected[] = {{LEXERSYMBOL::IDENTIFIER, "x\xC3\xA4", XSTRINGMODE::BIT8},
                    {LEXERSYMBOL::IDENTIFIER, "y", XSTRINGMODE::BIT7},
                    {LEXERSYMBOL::IDENTIFIER, "\xE2\x82\xAC", XSTRINGMODE::BIT16},
                    {LEXERSYMBOL::IDENTIFIER, "z", XSTRINGMODE::BIT7},
                    {LEXERSYMBOL::NUMBER, "12.5", XSTRINGMODE::BIT7}};
    for (const Expected& e : expected)
    {
        SCOPED_TRACE(e.text);
        ASSERT_TRUE(lexer->ReadNextSymbol(ReadSymbolFlags::NONE));
        EXPECT_EQ(lexer->GetSymbol(), e.symbol);
        const String text = lexer->GetIdent();
        EXPECT_EQ(Utf8(text), e.text);
        EXPECT_EQ(Int(text.GetMode()), Int(e.mode));
    }
    Float64 number = 0;
    EXPECT_TRUE(lexer->GetFloat(number));
    EXPECT_EQ(number, 12.5);
    ASSERT_TRUE(lexer->ReadNextSymbol(ReadSymbolFlags::NONE));
    EXPECT_EQ(lexer->GetSymbol(), LEXERSYMBOL::ENDOFFILE);
    EXPECT_EQ(Utf8(lexer->GetIdent()), "");
}

// ---------------------------------------------------------------------------------------------------------
// Strings
// ---------------------------------------------------------------------------------------------------------

TEST(Lexer, Strings)
{
    constexpr LexerFlags C = LexerFlags::C_ESCAPES;
    constexpr LexerFlags ONLY = LexerFlags::ESCAPE_ONLY_QUOTES;
    CheckRows({
        {R"("a\"b")", {.read = STRINGS, .escapes = "\\"}, R"(STRING[a"b] ENDOFFILE)"},
        {"'x'", {.read = STRINGS, .escapes = "\\"}, "STRINGCHR[x] ENDOFFILE"},
        {R"("open)", {.read = STRINGS, .escapes = "\\"}, "ENDOFFILE"},
        {R"("a""b")", {.flags = LexerFlags::DOUBLED_QUOTES, .read = STRINGS}, R"(STRING[a"b] ENDOFFILE)"},
        {R"("a" "b")", {.flags = LexerFlags::DOUBLED_QUOTES, .read = STRINGS}, "STRING[a] STRING[b] ENDOFFILE"},
        {R"("a""b")", {.read = STRINGS}, "STRING[a] STRING[b] ENDOFFILE"},
        // Without STRINGS quotes are plain characters.
        {R"("a")", {}, R"(ILLEGAL["] IDENTIFIER[a] ILLEGAL["] ENDOFFILE)"},
        // Escapes: the quote and the escape itself stand alone, anything else keeps the escape.
        {R"("\\ \q")", {.read = STRINGS, .escapes = "\\"}, R"(STRING[\ \q] ENDOFFILE)"},
        {R"("\n\t")", {.read = STRINGS, .escapes = "\\"}, R"(STRING[\n\t] ENDOFFILE)"},
        {R"("\n\r\t\x")", {.flags = C, .read = STRINGS, .escapes = "\\"}, "STRING[\n\r\t\\x] ENDOFFILE"},
        {R"("\"\\\n")", {.flags = ONLY, .read = STRINGS, .escapes = "\\"}, R"(STRING["\\\n] ENDOFFILE)"},
        // Escapes work in apostrophe strings only when asked.
        {R"('a\'b')", {.read = STRINGS, .escapes = "\\"}, R"(STRINGCHR[a\] IDENTIFIER[b] ENDOFFILE)"},
        {R"('a\'b')",
         {.flags = LexerFlags::ESCAPES_IN_ALL_QUOTES, .read = STRINGS, .escapes = "\\"},
         "STRINGCHR[a'b] ENDOFFILE"},
        {"\"a^\"b\"", {.read = STRINGS, .escapes = "^"}, "STRING[a\"b] ENDOFFILE"},
        // Only the apostrophe quotes: the double quote is an ordinary character.
        {"\"x\" 'y'", {.read = STRINGS, .quotes = "'"}, "ILLEGAL[\"] IDENTIFIER[x] ILLEGAL[\"] STRINGCHR[y] ENDOFFILE"},
        {"'y'", {.read = STRINGS, .quotes = ""}, "ILLEGAL['] IDENTIFIER[y] ILLEGAL['] ENDOFFILE"},
        {"\"a\nb\"", {.read = STRINGS}, "STRING[a\nb] ENDOFFILE"},
    });
}

// ---------------------------------------------------------------------------------------------------------
// Operators
// ---------------------------------------------------------------------------------------------------------

TEST(Lexer, GreedyOperators)
{
    const std::vector<std::string> three = {"<", "<=", "<<="};
    CheckRows({
        {"<<= <x", {.operators = three}, "OPERATOR[<<=] OPERATOR[<] IDENTIFIER[x] ENDOFFILE"},
        {"<<<=", {.operators = three}, "OPERATOR[<] OPERATOR[<<=] ENDOFFILE"},
        {"<<", {.operators = three}, "OPERATOR[<] OPERATOR[<] ENDOFFILE"},
        {"<x", {.operators = {"<="}}, "ILLEGAL[<] IDENTIFIER[x] ENDOFFILE"},
        {"<=<", {.operators = {"<="}}, "OPERATOR[<=] ILLEGAL[<] ENDOFFILE"},
        // A one-character operator wins over the class symbol.
        {"= ==", {.operators = {"=", "=="}}, "OPERATOR[=] OPERATOR[==] ENDOFFILE"},
        {"= ==", {.operators = {"=="}}, "EQUAL[=] OPERATOR[==] ENDOFFILE"},
        {"a=>b", {.operators = {"=>"}}, "IDENTIFIER[a] OPERATOR[=>] IDENTIFIER[b] ENDOFFILE"},
        // A '-' starts a number before operators are matched, unless signs are off.
        {"a->b", {.operators = {"->"}}, "IDENTIFIER[a] NUMBER[-] ILLEGAL[>] IDENTIFIER[b] ENDOFFILE"},
        {"a->b",
         {.read = ReadSymbolFlags::NO_SIGNS_IN_NUMBERS, .operators = {"->"}},
         "IDENTIFIER[a] OPERATOR[->] IDENTIFIER[b] ENDOFFILE"},
        // The read-ahead of a failed match is read again, also when it spans a line end.
        {"-\n>", {.operators = {"->"}}, "NUMBER[-] ILLEGAL[>] ENDOFFILE"},
        {"<\n=", {.operators = {"<="}}, "ILLEGAL[<] EQUAL[=] ENDOFFILE"},
        {"..5", {.operators = {"..."}}, "ILLEGAL[.] NUMBER[.5] ENDOFFILE"},
        {"...x", {.operators = {"..."}}, "OPERATOR[...] IDENTIFIER[x] ENDOFFILE"},
        // Characters beyond 7 bits in the first two places of an operator and after them.
        {"=\xC2\xBB =x =\xC2\xAB",
         {.operators = {"=\xC2\xBB", "="}},
         "OPERATOR[=\xC2\xBB] OPERATOR[=] IDENTIFIER[x] OPERATOR[=] NONE[\xC2\xAB] ENDOFFILE"},
        {"\xC2\xAB= \xC2\xAB\xC2\xAB=",
         {.operators = {"\xC2\xAB=", "\xC2\xAB\xC2\xAB=="}},
         "OPERATOR[\xC2\xAB=] NONE[\xC2\xAB] OPERATOR[\xC2\xAB=] ENDOFFILE"},
        {"<<=<=", {.operators = {"<<==", "<="}}, "ILLEGAL[<] OPERATOR[<=] OPERATOR[<=] ENDOFFILE"},
    });

    // Each operator once, in order.
    LexerRef lexer = LexerRef::Create();
    for (const char* op : {"<=", "<", "<<=", "<", ">", "<=", "a10", "a9"})
        ASSERT_TRUE(lexer.AddOperator(Str(op)));
    std::string list;
    for (const String& op : PrivateGetLexerOperators(lexer.Get()))
        list += Utf8(op) + " ";
    EXPECT_EQ(list, "< <<= <= > a9 a10 ");
}

// The code point 0 that stands for the end of the input is no character of an operator, wherever an operator
// holds U+0000: the read-ahead of a failed match holds no more than was read, so positions never go below the
// symbol's start, and a text gives the same symbols whether the input ends behind it or goes on.
TEST(Lexer, TheEndNeverMatchesAnOperator)
{
    using namespace std::string_literals;
    struct ZeroRow
    {
        std::string input;
        std::vector<std::string> operators;
        std::string expected;
    };
    const std::string tail = "<<\0\0x"s;
    const ZeroRow rows[] = {
        {"<<", {tail}, "ILLEGAL[<]@0 ILLEGAL[<]@1 ENDOFFILE"},
        {"<", {"<\0\0"s}, "ILLEGAL[<]@0 ENDOFFILE"},
        {"a<", {"<\0\0"s}, "IDENTIFIER[a]@0 ILLEGAL[<]@1 ENDOFFILE"},
        {"<", {"\0<"s}, "ILLEGAL[<]@0 ENDOFFILE"},
        {"<<", {"<\0<"s}, "ILLEGAL[<]@0 ILLEGAL[<]@1 ENDOFFILE"},
        {"<<", {"<<\0"s}, "ILLEGAL[<]@0 ILLEGAL[<]@1 ENDOFFILE"},
        {"<<", {"<<"s, "<<\0"s}, "OPERATOR[<<]@0 ENDOFFILE"},
        {"<<<", {"<<"s, "<<\0x"s}, "OPERATOR[<<]@0 ILLEGAL[<]@2 ENDOFFILE"},
        {"<=<", {"<="s, "<=<\0"s}, "OPERATOR[<=]@0 ILLEGAL[<]@2 ENDOFFILE"},
        // A zero inside the input ends it as well.
        {"<<\0x"s, {tail}, "ILLEGAL[<]@0 ILLEGAL[<]@1 ENDOFFILE"},
        {"<\0\0"s, {"<\0\0"s}, "ILLEGAL[<]@0 ENDOFFILE"},
    };
    for (const ZeroRow& row : rows)
    {
        TextLexer ended(row.input, {.operators = row.operators});
        EXPECT_EQ(ended.Symbols(false, true), row.expected) << "input " << zelvotest::Show(row.input);
        // The same text followed by more input: the same symbols, then the rest.
        const size_t zero = row.input.find('\0');
        if (zero != std::string::npos)
            continue;
        TextLexer continued(row.input + " y", {.operators = row.operators});
        const std::string before = row.expected.substr(0, row.expected.size() - std::string("ENDOFFILE").size());
        EXPECT_EQ(continued.Symbols(false, true),
                  before + "IDENTIFIER[y]@" + std::to_string(row.input.size() + 1) + " ENDOFFILE")
            << "input " << zelvotest::Show(row.input) << " y";
    }
}

// ---------------------------------------------------------------------------------------------------------
// Expected symbols, rewinding, identifiers and numbers
// ---------------------------------------------------------------------------------------------------------

TEST(Lexer, ExpectedSymbol)
{
    TextLexer lexer("42");
    lexer->RewindSymbol();
    ExpectError(lexer->ReadNextSymbolExpected(LEXERSYMBOL::IDENTIFIER), CORE_ERROR::ILLEGAL_STATE,
                "nullptr(1): symbol #IDENTIFIER required, but NUMBER found.");

    TextLexer second("x\n\n;");
    EXPECT_TRUE(second->ReadNextSymbolExpected(LEXERSYMBOL::SEMICOLON));
    ExpectError(second->ReadNextSymbolExpected(LEXERSYMBOL::COMMA), CORE_ERROR::ILLEGAL_STATE,
                "nullptr(3): symbol #COMMA required, but ENDOFFILE found.");
}

TEST(Lexer, RewindSymbol)
{
    TextLexer lexer("alpha 7 beta");
    ASSERT_TRUE(lexer->ReadNextSymbol());
    EXPECT_EQ(lexer->GetSymbol(), LEXERSYMBOL::NUMBER);
    lexer->RewindSymbol();
    Result<LEXERSYMBOL> again = lexer->ReadNextSymbol();
    ASSERT_TRUE(again);
    EXPECT_EQ(again.GetValue(), LEXERSYMBOL::NUMBER);
    EXPECT_EQ(Utf8(lexer->GetIdent()), "7");
    Result<LEXERSYMBOL> next = lexer->ReadNextSymbol();
    ASSERT_TRUE(next);
    EXPECT_EQ(next.GetValue(), LEXERSYMBOL::IDENTIFIER);
    EXPECT_EQ(Utf8(lexer->GetIdent()), "beta");
}

TEST(Lexer, NumberGetters)
{
    struct NumberRow
    {
        const char* input;
        std::string expected; // the value, or "error: message"
    };
    const NumberRow rows[] = {
        {"42", "42"},
        {"-7", "-7"},
        {"0x1F", "31"},
        {"12abc", std::string("error: ") + ADDITIONAL_CHARACTERS_MESSAGE},
        {"x", std::string("error: ") + LEXER_INVALID_SYMBOL_MESSAGE},
        {";", std::string("error: ") + LEXER_INVALID_SYMBOL_MESSAGE},
    };
    for (const NumberRow& row : rows)
    {
        TextLexer lexer(row.input);
        Int32 value = 99;
        Result<void> read = lexer->GetInt(value);
        const std::string outcome = read ? std::to_string(value) : "error: " + Message(read.GetError());
        EXPECT_EQ(outcome, row.expected) << "«" << row.input << "»";
        if (!read)
        {
            EXPECT_EQ(value, 0) << "«" << row.input << "»";
        }
    }

    TextLexer numbers("12.5e-3 4000000000 -2 3.5 x");
    Float64 f64 = 0;
    ASSERT_TRUE(numbers->GetFloat(f64));
    EXPECT_DOUBLE_EQ(f64, 12.5e-3);
    ASSERT_TRUE(numbers->ReadNextSymbol());
    UInt32 u32 = 0;
    Int32 i32 = 5;
    UInt64 u64 = 0;
    Int64 i64 = 0;
    ASSERT_TRUE(numbers->GetUInt(u32));
    EXPECT_EQ(u32, 4000000000u);
    EXPECT_FALSE(numbers->GetInt(i32));
    EXPECT_EQ(i32, 0);
    ASSERT_TRUE(numbers->GetUInt(u64));
    ASSERT_TRUE(numbers->GetInt(i64));
    EXPECT_EQ(i64, 4000000000);
    ASSERT_TRUE(numbers->ReadNextSymbol());
    u64 = 5;
    EXPECT_FALSE(numbers->GetUInt(u64));
    EXPECT_EQ(u64, 0u);
    ASSERT_TRUE(numbers->ReadNextSymbol());
    Float32 f32 = 0;
    ASSERT_TRUE(numbers->GetFloat(f32));
    EXPECT_FLOAT_EQ(f32, 3.5f);
    ASSERT_TRUE(numbers->ReadNextSymbol());
    f32 = 1;
    ExpectError(numbers->GetFloat(f32), CORE_ERROR::ILLEGAL_STATE, LEXER_INVALID_SYMBOL_MESSAGE);
    EXPECT_EQ(f32, 0.0f);
}

TEST(Lexer, CheckIdent)
{
    TextLexer lexer("abc \xC3\xA4 ;");
    EXPECT_TRUE(lexer->CheckIdent("abc"));
    EXPECT_TRUE(lexer->CheckIdent(Str("abc")));
    for (const char* other : {"ab", "abcd", "", "ABC"})
    {
        EXPECT_FALSE(lexer->CheckIdent(other)) << other;
        EXPECT_FALSE(lexer->CheckIdent(Str(other))) << other;
    }
    ASSERT_TRUE(lexer->ReadNextSymbol());
    // Only ASCII matches the byte form: the UTF-8 bytes of «ä» are two negative values.
    EXPECT_FALSE(lexer->CheckIdent("\xC3\xA4"));
    EXPECT_TRUE(lexer->CheckIdent(Str("\xC3\xA4")));
    ASSERT_TRUE(lexer->ReadNextSymbol());
    ASSERT_TRUE(lexer->ReadNextSymbol());
    EXPECT_EQ(lexer->GetSymbol(), LEXERSYMBOL::ENDOFFILE);
    EXPECT_TRUE(lexer->CheckIdent(""));
    EXPECT_TRUE(lexer->CheckIdent(static_cast<const Char*>(nullptr)));
    EXPECT_TRUE(lexer->CheckIdent(String()));
}

TEST(Lexer, SkipLineToEnd)
{
    {
        TextLexer lexer("key rest of line\n\n   next");
        Result<Bool> skipped = lexer->SkipLineToEnd(true);
        ASSERT_TRUE(skipped);
        EXPECT_TRUE(skipped.GetValue());
        EXPECT_EQ(lexer->GetSymbol(), LEXERSYMBOL::NONE);
        EXPECT_EQ(Utf8(lexer->GetIdent()), " rest of line");
        ASSERT_TRUE(lexer->ReadNextSymbol());
        EXPECT_TRUE(lexer->CheckIdent("next"));
        EXPECT_EQ(lexer->GetLine(), 3);
    }
    {
        TextLexer lexer("key rest\nnext", {.flags = NEWLINES});
        Result<Bool> skipped = lexer->SkipLineToEnd(true);
        ASSERT_TRUE(skipped);
        EXPECT_TRUE(skipped.GetValue());
        EXPECT_EQ(lexer->GetSymbol(), LEXERSYMBOL::NEWLINE);
        EXPECT_EQ(Utf8(lexer->GetIdent()), " rest");
        EXPECT_EQ(lexer.Symbols(), "NEWLINE[ rest] NEWLINE[\n] IDENTIFIER[next] ENDOFFILE");
    }
    {
        TextLexer lexer("key rest");
        Result<Bool> skipped = lexer->SkipLineToEnd(false);
        ASSERT_TRUE(skipped);
        EXPECT_FALSE(skipped.GetValue());
        EXPECT_TRUE(lexer->CheckIdent("key"));
    }
}

TEST(Lexer, Positions)
{
    TextLexer lexer("ab  cd");
    EXPECT_EQ(lexer->GetSymbolPosition().GetValue(), 0);
    ASSERT_TRUE(lexer->ReadNextSymbol());
    EXPECT_EQ(lexer->GetSymbolPosition().GetValue(), 4);
    EXPECT_EQ(lexer->GetCurrentReadPosition().GetValue(), 6);
    TextLexer slash("a /b");
    ASSERT_TRUE(slash->ReadNextSymbol());
    EXPECT_EQ(slash->GetSymbol(), LEXERSYMBOL::SLASH);
    EXPECT_EQ(slash->GetSymbolPosition().GetValue(), 2);
}

// ---------------------------------------------------------------------------------------------------------
// Life cycle
// ---------------------------------------------------------------------------------------------------------

TEST(Lexer, NewLexer)
{
    LexerRef lexer = LexerRef::Create();
    ASSERT_TRUE(lexer);
    EXPECT_EQ(lexer.GetSymbol(), LEXERSYMBOL::ILLEGAL);
    EXPECT_EQ(lexer.GetLine(), 1);
    EXPECT_EQ(lexer.GetLeadingSpace(), 0);
    EXPECT_EQ(lexer.GetCurrentReadPosition().GetValue(), 0);
    // Without an input there is nothing to read.
    EXPECT_FALSE(lexer.ReadNextChar());
    EXPECT_FALSE(lexer.ReadNextSymbol());
    EXPECT_TRUE(lexer.Close());

    UrlOrInputStream none;
    ExpectError(lexer.Init(none), CORE_ERROR::ILLEGAL_STATE, "Illegal state: Condition _stream not fulfilled. ");

    // A null reference answers neutral values.
    LexerRef null;
    EXPECT_EQ(null.GetSymbol(), LEXERSYMBOL::NONE);
    EXPECT_FALSE(null.ReadNextSymbol());
    EXPECT_FALSE(null.CheckIdent("x"));
}

TEST(Lexer, InitTakesTheInputOver)
{
    const std::string text = "x";
    zelvotest::MemoryInput stream(text.data(), Int(text.size()));
    LexerRef lexer = LexerRef::Create();
    UrlOrInputStream input(stream.Ref());
    ASSERT_TRUE(lexer.Init(input));
    EXPECT_FALSE(input.HasStream());
    // The stream is the caller's: Close leaves it open.
    EXPECT_TRUE(lexer.Close());
    EXPECT_FALSE(stream.IsClosed());
    lexer.RewindSymbol();
    ExpectError(lexer.ReadNextSymbolExpected(LEXERSYMBOL::NUMBER), CORE_ERROR::ILLEGAL_STATE,
                "nullptr(1): symbol #NUMBER required, but IDENTIFIER found.");
}

TEST(Lexer, ReadsAFileByPath)
{
    char path[] = "/tmp/zelvo_lexer_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = "first\nsecond 2";
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);

    LexerRef lexer = LexerRef::Create();
    UrlOrInputStream input(zelvotest::FileUrl(path).GetValue());
    ASSERT_TRUE(lexer.Init(input));
    EXPECT_TRUE(lexer.CheckIdent("first"));
    ASSERT_TRUE(lexer.ReadNextSymbol());
    ExpectError(lexer.ReadNextSymbolExpected(LEXERSYMBOL::STRING), CORE_ERROR::ILLEGAL_STATE,
                ("file://" + std::string(path) + "(2): symbol #STRING required, but NUMBER found.").c_str());
    EXPECT_TRUE(lexer.Close());
    std::remove(path);

    UrlOrInputStream missing(zelvotest::FileUrl(path).GetValue());
    ExpectErrorStart(lexer.Init(missing), "Couldn't open file.");
}

// Init after Close continues line and positions; operators and quote characters stay.
TEST(Lexer, InitAgainAfterClose)
{
    const std::string first = "a\nb <=";
    const std::string second = "'q' <= \"x\"";
    zelvotest::MemoryInput one(first.data(), Int(first.size()));
    zelvotest::MemoryInput two(second.data(), Int(second.size()));
    LexerRef lexer = LexerRef::Create();
    ASSERT_TRUE(lexer.AddOperator(Str("<=")));
    lexer.SetStringQuoteCharacters(Str("'"));
    UrlOrInputStream input(one.Ref());
    ASSERT_TRUE(lexer.Init(input));
    ASSERT_TRUE(lexer.ReadNextSymbol());
    ASSERT_TRUE(lexer.ReadNextSymbol());
    EXPECT_EQ(lexer.GetSymbol(), LEXERSYMBOL::OPERATOR);
    EXPECT_EQ(lexer.GetLine(), 2);
    EXPECT_EQ(lexer.GetCurrentReadPosition().GetValue(), 6);
    ASSERT_TRUE(lexer.Close());

    UrlOrInputStream next(two.Ref());
    ASSERT_TRUE(lexer.Init(next, LexerFlags::NONE, String(), StreamConversionRef(), STRINGS));
    EXPECT_EQ(lexer.GetSymbol(), LEXERSYMBOL::STRINGCHR);
    EXPECT_EQ(lexer.GetSymbolPosition().GetValue(), 6);
    EXPECT_EQ(lexer.GetLine(), 2);
    ASSERT_TRUE(lexer.ReadNextSymbol(STRINGS));
    EXPECT_EQ(lexer.GetSymbol(), LEXERSYMBOL::OPERATOR);
    ASSERT_TRUE(lexer.ReadNextSymbol(STRINGS));
    EXPECT_EQ(lexer.GetSymbol(), LEXERSYMBOL::ILLEGAL);
}

TEST(Lexer, RewindNeedsASeekableStream)
{
    const std::string text = "abc def";
    zelvotest::MemoryInput stream(text.data(), Int(text.size()));
    stream.State().seekable = false;
    LexerRef lexer = LexerRef::Create();
    UrlOrInputStream input(stream.Ref());
    ExpectError(lexer.Init(input, LexerFlags::REWIND_WHEN_DONE, String(), GetUtf8StringDecoding()),
                CORE_ERROR::ILLEGAL_STATE, LEXER_REWIND_NEEDS_SEEK_MESSAGE);
    EXPECT_TRUE(lexer.Close());

    // Without a supplied conversion the flag has no effect: Close leaves the stream where buffering left it.
    zelvotest::MemoryInput memory(text.data(), Int(text.size()));
    UrlOrInputStream plain(memory.Ref());
    ASSERT_TRUE(lexer.Init(plain, LexerFlags::REWIND_WHEN_DONE));
    EXPECT_TRUE(lexer.Close());
    EXPECT_EQ(memory.Ref().GetPosition().GetValue(), Int(text.size()));
}

// With a supplied decoder Close moves the stream back to right after the last character the lexer consumed,
// though it buffered more: the character that ended the symbol counts as not consumed.
TEST(Lexer, RewindWhenDone)
{
    struct RewindRow
    {
        std::string text;
        Int symbols; // read after the first
        Int position;
    };
    const RewindRow rows[] = {
        {"abc def", 0, 3},
        {"abc def", 1, 7},
        {"\xC3\xA4"
         "b \xE2\x82\xAC",
         0, 2},
        {"\xC3\xA4"
         "b \xE2\x82\xAC",
         1, 3},
        {"\xC3\xA4"
         "b \xE2\x82\xAC",
         2, 7},
        {"ab  // c\n  d e", 1, 12},
        {"x\r\ny", 0, 1},
        {"x\n\ry", 0, 1},
        {"x\r\ny", 1, 4},
        {"", 0, 0},
    };
    for (const RewindRow& row : rows)
    {
        zelvotest::MemoryInput stream(row.text.data(), Int(row.text.size()));
        LexerRef lexer = LexerRef::Create();
        UrlOrInputStream input(stream.Ref());
        ASSERT_TRUE(lexer.Init(input, LexerFlags::REWIND_WHEN_DONE, String(), GetUtf8StringDecoding()));
        for (Int i = 0; i < row.symbols; ++i)
            ASSERT_TRUE(lexer.ReadNextSymbol());
        ASSERT_TRUE(lexer.Close()) << "«" << row.text << "»";
        EXPECT_EQ(stream.Ref().GetPosition().GetValue(), row.position) << "«" << row.text << "»";
    }

    // Past the first refill of the buffer, from a file the lexer opened itself.
    char path[] = "/tmp/zelvo_lexer_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = std::string(3000, ' ') + "key value rest";
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
    Result<InputStreamRef> file = zelvotest::FileUrl(path).GetValue().OpenInputStream();
    ASSERT_TRUE(file);
    LexerRef lexer = LexerRef::Create();
    UrlOrInputStream input(file.GetValue());
    ASSERT_TRUE(lexer.Init(input, LexerFlags::REWIND_WHEN_DONE, String(), GetUtf8StringDecoding()));
    ASSERT_TRUE(lexer.ReadNextSymbol());
    EXPECT_TRUE(lexer.CheckIdent("value"));
    ASSERT_TRUE(lexer.Close());
    EXPECT_EQ(file.GetValue().GetPosition().GetValue(), 3009);
    std::remove(path);
}

// ---------------------------------------------------------------------------------------------------------
// The input buffer and conversions
// ---------------------------------------------------------------------------------------------------------

// Symbols, an operator and a CR LF pair that straddle the refill of the 2000-code-point buffer.
TEST(Lexer, AcrossTheBufferRefill)
{
    for (Int at = LEXER_INPUT_BUFFER_SIZE - 3; at <= LEXER_INPUT_BUFFER_SIZE + 1; ++at)
    {
        SCOPED_TRACE(at);
        const std::string pad(size_t(at), ' ');
        CheckRows({
            {pad + "abcdef x", {}, "IDENTIFIER[abcdef] IDENTIFIER[x] ENDOFFILE"},
            {pad + "<<=<", {.operators = {"<", "<=", "<<="}}, "OPERATOR[<<=] OPERATOR[<] ENDOFFILE"},
            {pad + "\"a b\"", {.read = STRINGS}, "STRING[a b] ENDOFFILE"},
            {pad + "0x1F 12.5e-3 -7 x", {}, "NUMBER[0x1F] NUMBER[12.5e-3] NUMBER[-7] IDENTIFIER[x] ENDOFFILE"},
            {pad + "123456 1-2", {.read = ReadSymbolFlags::NO_SIGNS_IN_NUMBERS}, "NUMBER[123456] NUMBER[1] ILLEGAL[-] NUMBER[2] ENDOFFILE"},
        });
        // A number taken as a run from the buffer keeps the positions of one read character by character.
        TextLexer number(pad + "12345;");
        EXPECT_EQ(number->GetSymbol(), LEXERSYMBOL::NUMBER);
        EXPECT_EQ(number->GetSymbolPosition().GetValue(), at);
        EXPECT_EQ(number->GetCurrentReadPosition().GetValue(), at + 6);
        ASSERT_TRUE(number->ReadNextSymbol());
        EXPECT_EQ(number->GetSymbolPosition().GetValue(), at + 5);
        TextLexer pair(pad + "a\r\nb");
        ASSERT_TRUE(pair->ReadNextSymbol());
        EXPECT_EQ(pair->GetLine(), 2);
        EXPECT_TRUE(pair->CheckIdent("b"));
        EXPECT_EQ(pair->GetCurrentReadPosition().GetValue(), at + 4);
        // An identifier taken as a run from the buffer keeps the positions of one read character by character.
        TextLexer ident(pad + "abcdef=1");
        EXPECT_TRUE(ident->CheckIdent("abcdef"));
        EXPECT_EQ(ident->GetSymbolPosition().GetValue(), at);
        EXPECT_EQ(ident->GetCurrentReadPosition().GetValue(), at + 7);
        ASSERT_TRUE(ident->ReadNextSymbol());
        EXPECT_EQ(ident->GetSymbolPosition().GetValue(), at + 6);
    }
    // Multi-byte characters across the boundary of what one read takes from the stream.
    std::string wide;
    for (int i = 0; i < 1500; ++i)
        wide += "\xC3\xA4";
    TextLexer lexer("x" + wide, {.flags = LexerFlags::NONASCII_IN_IDENT});
    EXPECT_EQ(lexer->GetIdent().GetLength(), 1501);
}

// A conversion that keeps a truncated unit to itself at the end of the input ends the reading with an error,
// and what came before is read.
// ---------------------------------------------------------------------------------------------------------
// A registered conversion that never moves: the counterpart of a decoder whose rewind it is asked for
// ---------------------------------------------------------------------------------------------------------

namespace lexerfixture
{

constinit ModuleInfo g_lexerTestModule = MakeModuleInfo(Id::FromLiteral("net.zelvo.test.lexer"), 0, &g_zelvo);
constexpr Id STUCK_ENCODER_ID = Id::FromLiteral("zelvotest.streamconversion.stuckencoder");
constexpr Id STUCK_ENCODER_CLASS_ID = Id::FromLiteral("zelvotest.class.stuckencoder");

Int StuckBatchSize(const void*)
{
    return 1;
}

// Consumes nothing, writes nothing and never reports the end, even with the whole input given.
Result<Int> StuckConvert(void*, const void*, Int, ArrayInterface&, Int, Bool, Bool& outputFinished)
{
    outputFinished = false;
    return Int(0);
}

template <typename F> const void* Fn(F function)
{
    return reinterpret_cast<const void*>(function);
}

const void* const g_stuckFunctions[] = {Fn(&StuckBatchSize), nullptr, nullptr, nullptr, nullptr, nullptr,
                                        Fn(&StuckConvert),   nullptr};
static_assert(sizeof(g_stuckFunctions) / sizeof(g_stuckFunctions[0]) == StreamConversionInterface::METHOD_COUNT);
const ComponentMethods g_stuckMethods[] = {
    {&StreamConversionInterface::_declaration, g_stuckFunctions, StreamConversionInterface::METHOD_COUNT}};
const EntityBase* const g_stuckInterfaces[] = {&StreamConversionInterface::_declaration};

void SetupStuck(ComponentDefinition& component)
{
    SetComponentMethods(component, g_stuckInterfaces, 1, &BindComponentMethods<g_stuckMethods, 1>);
}

ZELVO_COMPONENT_REGISTER(g_stuckEncoderComponent, "zelvotest.class.stuckencoder", &SetupStuck);
ComponentDefinition* const g_stuckClassComponents[] = {&g_streamConversionBaseComponent, &g_stuckEncoderComponent,
                                                       nullptr};
ZELVO_CLASS_REGISTER(g_stuckEncoderClass, "zelvotest.class.stuckencoder", CLASS_KIND::NORMAL, g_stuckClassComponents);

Result<void*> CreateStuck(void*, const FactoryRecord*, FactoryArguments)
{
    ClassImpl* cls = FindRegisteredClass(STUCK_ENCODER_CLASS_ID);
    if (!cls)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    Result<ObjectRef> made = ClassImpl::Create(cls);
    if (!made)
        return made.GetError();
    return made.GetValue().Disconnect();
}

void ReleaseStuck(void* object)
{
    PrivateReleaseObject(object);
}

Result<void> MakeStuckEntry(EntityDefinition& definition)
{
    Result<FactoryRef> factory =
        FactoryFactoryImpl::PrivateCreate(&CreateStuck, nullptr, ZELVO_SOURCE_LOCATION, nullptr, &ReleaseStuck);
    if (!factory)
        return factory.GetError();
    StreamConversionFactory value{std::move(factory.GetValue())};
    return RegistryEntryDefinition::From(definition)
        ->_valueSlot.SetValue(GetStreamConversionFactoryType(), std::move(value));
}

ZELVO_REGISTRY_ENTRY_REGISTER(g_stuckEncoderEntry, "net.zelvo.registry.streamconversions",
                              "zelvotest.streamconversion.stuckencoder", &MakeStuckEntry);

// A UTF-8 decoder whose counterpart is the stuck encoder.
const StreamConversionClass STUCK_COUNTERPART_CLASS{"zelvotest.stuckcounterpart", 1, 4};
class DecoderWithStuckCounterpart final : public StreamConversionObject
{
public:
    DecoderWithStuckCounterpart() : StreamConversionObject(STUCK_COUNTERPART_CLASS) {}
    Int GetBatchSize() const override { return 1; }
    Id GetCounterpart() const override { return STUCK_ENCODER_ID; }
    Result<Int> ConvertImpl(const void* source, Int count, ArrayInterface& destination, Int option, Bool inputFinished,
                            Bool& outputFinished) override
    {
        return GetUtf8StringDecoding()->ConvertImpl(source, count, destination, option, inputFinished, outputFinished);
    }
};

} // namespace lexerfixture

ZELVO_STATIC_REGISTER(lexerfixture::g_lexerTestModule, nullptr, nullptr,
                      {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"},
                      {zelvo::g_factoryClassDefinition, "zelvo/factory.h"})

TEST(Lexer, ARewindThroughAConversionThatMakesNoProgressEndsWithAnError)
{
    // After the plus sign the lexer holds the characters it looked at.
    const std::string text = "a+-b";
    zelvotest::MemoryInput stream(text.data(), Int(text.size()));
    UrlOrInputStream input(stream.Ref());
    LexerRef lexer = LexerRef::Create();
    StreamConversionRef decoder(new lexerfixture::DecoderWithStuckCounterpart());
    ASSERT_TRUE(lexer.Init(input, LexerFlags::REWIND_WHEN_DONE, String(), decoder));
    EXPECT_TRUE(lexer.CheckIdent("a"));
    Result<LEXERSYMBOL> symbol = lexer.ReadNextSymbol();
    ASSERT_TRUE(symbol);
    EXPECT_EQ(symbol.GetValue(), LEXERSYMBOL::PLUS);
    // What the lexer holds goes back through the stuck encoder: Close ends instead of looping.
    ExpectError(lexer.Close(), CORE_ERROR::ILLEGAL_STATE, "The conversion makes no progress.");
}

TEST(Lexer, StallingConversionEndsWithAnError)
{
    StallingDecoder* decoder = new StallingDecoder();
    StreamConversionRef conversion(decoder);
    const std::string odd("a\0 \0b\0 \0c", 9);
    TextLexer lexer(odd, {.conversion = conversion});
    ASSERT_TRUE(lexer.InitResult());
    EXPECT_TRUE(lexer->CheckIdent("a"));
    Result<LEXERSYMBOL> next = lexer->ReadNextSymbol();
    ASSERT_TRUE(next);
    EXPECT_TRUE(lexer->CheckIdent("b"));
    Result<LEXERSYMBOL> stalled = lexer->ReadNextSymbol();
    ExpectError(stalled, CORE_ERROR::ILLEGAL_STATE, nullptr);
    // Once ended, reading gives the end.
    Result<LEXERSYMBOL> after = lexer->ReadNextSymbol();
    ASSERT_TRUE(after);
    EXPECT_EQ(after.GetValue(), LEXERSYMBOL::ENDOFFILE);

    // The error met while looking behind a line end for its pair comes with the next read.
    const std::string lineEnd("a\0\r\0X", 5);
    TextLexer pair(lineEnd, {.conversion = conversion});
    ASSERT_TRUE(pair.InitResult());
    EXPECT_TRUE(pair->CheckIdent("a"));
    ExpectError(pair->ReadNextSymbol(), CORE_ERROR::ILLEGAL_STATE, nullptr);
    EXPECT_EQ(pair->GetLine(), 2);

    const std::string even("x\0", 2);
    TextLexer whole(even, {.conversion = conversion});
    EXPECT_EQ(whole.Symbols(), "IDENTIFIER[x] ENDOFFILE");
}

// The default decoder reads the byte-order marks (the registered UTF text decoder, so the object system runs).
TEST(Lexer, DefaultDecoderReadsByteOrderMarks)
{
    using namespace std::string_literals;
    CheckRows({
        {"\xFF\xFE"
         "a\0b\0 \0"
         "7\0"s,
         {},
         "IDENTIFIER[ab] NUMBER[7] ENDOFFILE"},
        {"\xFE\xFF\0a\0b"s, {}, "IDENTIFIER[ab] ENDOFFILE"},
        {"\xFF\xFE\0\0"
         "a\0\0\0"s,
         {},
         "IDENTIFIER[a] ENDOFFILE"},
        {"\xEF\xBB\xBF"
         "x \xC3\xA4"s,
         {.flags = LexerFlags::NONASCII_IN_IDENT},
         "IDENTIFIER[x] IDENTIFIER[\xC3\xA4] ENDOFFILE"},
        {"plain"s, {}, "IDENTIFIER[plain] ENDOFFILE"},
        // The UTF-16 little-endian form of a D834 DD1E surrogate pair.
        {"\xFF\xFE\x34\xD8\x1E\xDD"s,
         {.flags = LexerFlags::NONASCII_IN_IDENT},
         "IDENTIFIER[\xF0\x9D\x84\x9E] ENDOFFILE"},
    });

    // A truncated last unit ends the reading with the decoder's error once the text before it was read.
    struct TruncatedRow
    {
        std::string bytes;
        const char* message;
    };
    const char* const UTF16 = "Incomplete UTF-16 code unit at the end of the input.";
    const char* const UTF32 = "Incomplete UTF-32 code unit at the end of the input.";
    const TruncatedRow rows[] = {
        {"\xFF\xFE"
         "a\0 \0"
         "b"s,
         UTF16},
        {"\xFE\xFF\0a\0 \0"s, UTF16},
        {"\xFF\xFE\0\0"
         "a\0\0\0 \0\0\0"
         "b"s,
         UTF32},
        {"\xFF\xFE\0\0"
         "a\0\0\0 \0\0\0"
         "b\0"s,
         UTF32},
        {"\xFF\xFE\0\0"
         "a\0\0\0 \0\0\0"
         "b\0\0"s,
         UTF32},
    };
    for (const TruncatedRow& row : rows)
    {
        TextLexer lexer(row.bytes);
        ASSERT_TRUE(lexer.InitResult());
        EXPECT_TRUE(lexer->CheckIdent("a"));
        ExpectError(lexer->ReadNextSymbol(), CORE_ERROR::ILLEGAL_ARGUMENT, row.message);
        Result<LEXERSYMBOL> after = lexer->ReadNextSymbol();
        ASSERT_TRUE(after);
        EXPECT_EQ(after.GetValue(), LEXERSYMBOL::ENDOFFILE);
    }

    // A supplied conversion whose counterpart is not registered cannot rewind.
    const std::string text = "abc";
    zelvotest::MemoryInput stream(text.data(), Int(text.size()));
    UrlOrInputStream input(stream.Ref());
    LexerRef lexer = LexerRef::Create();
    StreamConversionRef stalling(new StallingDecoder());
    ExpectError(lexer.Init(input, LexerFlags::REWIND_WHEN_DONE, String(), stalling), CORE_ERROR::ILLEGAL_ARGUMENT,
                nullptr);
    EXPECT_TRUE(lexer.Close());
}

// ---------------------------------------------------------------------------------------------------------
// Reflection and the data type
// ---------------------------------------------------------------------------------------------------------

TEST(Lexer, SymbolNames)
{
    const EnumInfo& info = GetEnumInfo(LEXERSYMBOL::NONE);
    EXPECT_STREQ(info.typeName, "LEXERSYMBOL");
    EXPECT_EQ(info.size, 1);
    EXPECT_FALSE(info.isSigned);
    ASSERT_EQ(info.count, 26);
    EXPECT_STREQ(info.names[0], "NONE");
    EXPECT_STREQ(info.names[3], "IDENTIFIER");
    EXPECT_STREQ(info.names[25], "OPERATOR");
    EXPECT_EQ(static_cast<const UChar*>(info.values)[25], 25);
    EXPECT_EQ(Utf8(StringInterface::PrivateEnumToString(info, 6)), "NUMBER");
    EXPECT_EQ(LexerSymbolName(LEXERSYMBOL(26)), nullptr);

    EXPECT_EQ(Int32(LexerFlags::NEWLINE_ADDS_SPACE), 0x20000000);
    EXPECT_EQ(Int32(LexerFlags::ESCAPE_ONLY_QUOTES), 0x40000000);
    EXPECT_EQ(Int32(LexerFlags::DOUBLED_QUOTES), 0x100);
    EXPECT_EQ(Int32(ReadSymbolFlags::NO_SIGNS_IN_NUMBERS), 4);
    EXPECT_EQ(LexerInterface::METHOD_COUNT, 26);
}

TEST(Lexer, Registration)
{
    EXPECT_EQ(g_lexerImplementation.GetFlags() & LEXER_IMPLEMENTATION_FLAGS, LEXER_IMPLEMENTATION_FLAGS);
    EXPECT_STREQ(g_lexerImplementation._implementationName, "LexerObjectImpl");
    ASSERT_NE(g_lexerImplementation._makeDataType, nullptr);
    EXPECT_EQ(g_lexerImplementation._staticDataType, LexerType());
}

TEST(Lexer, DataType)
{
    const DataTypeImpl& type = *LexerType();
    EXPECT_STREQ(type._id.GetText(), "net.zelvo.interface.lexer");
    EXPECT_EQ(type._size, 1);
    EXPECT_EQ(type._alignment, 1);
    EXPECT_EQ(UInt64(type._valueKind), 0x2000400000800u);
    EXPECT_TRUE(type.IsStatic());

    Id id;
    ASSERT_TRUE(Id::Init(id, "net.zelvo.interface.lexer", false));
    Result<DataType> found = GetDataType(id);
    ASSERT_TRUE(found);
    EXPECT_EQ(found.GetValue().GetPointer(), &type);

    Result<void*> made = type._newInstance(&type);
    ASSERT_TRUE(made);
    void* object = made.GetValue();
    Char expected[128];
    std::snprintf(expected, sizeof(expected), "net.zelvo.interface.lexer@0x%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<UIntPtr>(object)));
    EXPECT_EQ(Utf8(type._toString(&type, object, nullptr)), expected);

    zelvotest::OutputCapture capture;
    EXPECT_FALSE(type._isEqual(&type, object, object, EQUALITY::SHALLOW));
    EXPECT_EQ(type._compare(&type, object, object), COMPARERESULT::INCOMPARABLE);
    EXPECT_EQ(type._getHashCode(&type, object), 0u);
    const UniqueHash hash = type._getUniqueHashCode(&type, object);
    EXPECT_TRUE(hash == (UniqueHash{0, 0}));
    const std::vector<std::string> lines = zelvotest::OutputCapture::Lines();
    const char* stops[] = {"Stop: IsEqual not defined.", "Stop: Compare not defined.", "Stop: GetHashCode not defined.",
                           "Stop: GetUniqueHashCode not defined."};
    for (const char* stop : stops)
    {
        Int seen = 0;
        for (const std::string& line : lines)
            seen += line.find(stop) != std::string::npos ? 1 : 0;
        EXPECT_EQ(seen, 1) << stop;
    }
    ExpectError(type._describeIO(&type, nullptr), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);

    // The instance carries its maker's reference; its release frees the object.
    type._releaseInstance(&type, object);
    EXPECT_FALSE(LexerRef::Adopt(nullptr));
}
