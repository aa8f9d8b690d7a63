// Allocation-failure sweep of the lexer over a 4 KB configuration-like text with three sets of flags: making
// the lexer, Init and reading every symbol. A run either fails with out of memory or reads the symbols of the
// run without refusal; a symbol's text that could not be made reads as the empty text (its documented answer).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelvo_test/memorystreams.h"
#include "zelvo/lexer.h"
#include "zelvo_test/allocationsweep.h"
#include "zelvo_test/stringtext.h"

using namespace zelvo;
using zelvotest::CodePoints;
using zelvotest::Str;
using zelvotest::SweepRun;

namespace
{

class LexerSweep : public zelvotest::StartedSweepTest
{
};

// About 4 KB of sections, keys, numbers, strings, comments and lists.
std::string ConfigurationText()
{
    std::string text;
    for (int i = 0; text.size() < 4096; ++i)
    {
        const std::string n = std::to_string(i);
        text += "# section " + n + " of the file\n";
        text += "section_" + n + " {\n";
        text += "  name = \"entry " + n + " with \\\"quotes\\\"\";\n";
        text += "  size = " + std::to_string(i * 37) + "; ratio = -" + n + ".25e-3;\n";
        text += "  list = [1, 2, 0x1F, " + n + "] + (a * b) / c | d & e ~ f;\n";
        text += "  caf\xC3\xA9_" + n + " := 'x' : y;\n}\n";
    }
    return text;
}

struct Symbols
{
    std::string kinds;
    std::vector<std::u32string> texts;
};

// Makes a lexer over text with the operator ":=" and reads it to the end; the error that stopped it, if any.
Result<void> Lex(const std::string& text, LexerFlags flags, ReadSymbolFlags read, const String& op, Symbols& symbols)
{
    zelvotest::MemoryInput stream(text.data(), Int(text.size()));
    if (!stream.Ref())
        return stream.GetError();
    UrlOrInputStream input(stream.Ref());
    LexerRef lexer = LexerRef::Create();
    if (!lexer)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    Result<void> operatorAdded = lexer.AddOperator(op);
    if (!operatorAdded)
        return operatorAdded;
    Result<void> initialized = lexer.Init(input, flags, String(), StreamConversionRef(), read);
    if (!initialized)
        return initialized;
    for (int guard = 0; guard < 100000; ++guard)
    {
        const LEXERSYMBOL symbol = lexer.GetSymbol();
        symbols.kinds += LexerSymbolName(symbol);
        symbols.kinds += ' ';
        if (symbol == LEXERSYMBOL::ENDOFFILE)
            return lexer.Close();
        symbols.texts.push_back(CodePoints(lexer.GetIdent()));
        Result<LEXERSYMBOL> next = lexer.ReadNextSymbol(read);
        if (!next)
            return next.GetError();
    }
    return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "no end");
}

} // namespace

TEST_F(LexerSweep, AConfigurationText)
{
    const std::string text = ConfigurationText();
    const String op = Str(":=");
    struct Row
    {
        const char* name;
        LexerFlags flags;
        ReadSymbolFlags read;
    };
    const Row rows[] = {
        {"lexer plain", LexerFlags::NONE, ReadSymbolFlags::NONE},
        {"lexer with line ends and hash comments", LexerFlags::NEWLINE_SYMBOLS | LexerFlags::HASH_COMMENTS,
         ReadSymbolFlags::STRINGS},
        {"lexer with non-ASCII identifiers and C escapes",
         LexerFlags::NONASCII_IN_IDENT | LexerFlags::C_ESCAPES | LexerFlags::HASH_COMMENTS,
         ReadSymbolFlags::STRINGS | ReadSymbolFlags::NO_SIGNS_IN_NUMBERS},
    };
    for (const Row& row : rows)
    {
        Symbols expected;
        ASSERT_TRUE(Lex(text, row.flags, row.read, op, expected)) << row.name;
        ASSERT_GT(expected.texts.size(), 500u) << row.name;
        Sweep(row.name, [&](SweepRun& run)
        {
            run.MayRecover();
            Symbols symbols;
            run.Start();
            Result<void> lexed = Lex(text, row.flags, row.read, op, symbols);
            if (!run.Outcome(lexed))
                return;
            run.Check(symbols.kinds == expected.kinds, "other symbols: " + symbols.kinds.substr(0, 100));
            if (!run.Check(symbols.texts.size() == expected.texts.size(), "other symbol count"))
                return;
            for (size_t i = 0; i < symbols.texts.size(); ++i)
            {
                const bool same = symbols.texts[i] == expected.texts[i];
                // Only a refused allocation may leave a text empty.
                if (!run.Check(same || (run.Refused() && symbols.texts[i].empty()),
                               "symbol " + std::to_string(i) + " has another text"))
                    break;
            }
        });
    }
}
