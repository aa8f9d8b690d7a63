// What cutting text into symbols costs: the lexer over 1 MB of configuration-like text with 20 operators
// (MB/s, symbols/s and kernel allocations per symbol), once with the symbol text taken as a string for every
// identifier, beside a plain std::string_view tokenizer of the same rules as the floor.
#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"

#include "zelvo/allocator.h"
#include "zelvo/iostream.h"
#include "zelvo/objectsystem.h"
#include "zelvo/lexer.h"
#include "zelvo/memoryglobals.h"
#include "zelvo/systemallocator.h"

using namespace zelvo;

namespace
{

// LexOnce and ViewTokenizer both take their operators from this table, so the two contenders
// always cut with the same set. Its order does not matter to the tokenizer, which sorts its own
// copy.
const char* const OPERATORS[] = {"==", "!=", "<=", ">=", "&&", "||", "<<", ">>", "+=",  "-=",
                                 "*=", "/=", "->", "::", "++", "--", "=>", "<>", "...", "**"};

// About 1 MB of sections with assignments, numbers, strings, operators and comments.
const std::string& ConfigText()
{
    // Built once on first use from a fixed seed, so every pass and both benchmarks of a run read
    // the same bytes.
    static const std::string text = []
    {
        std::string out;
        UInt32 x = 2463534242u;
        auto next = [&x]
        {
            // A xorshift generator: the seed must not be zero, because shifting and xoring zero
            // gives zero for ever. The unsigned type makes the left shifts wrap without undefined
            // behaviour.
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            return x;
        };
        // The size is tested only between sections, so the text ends on a closed section and runs
        // a little past 1048576 bytes.
        for (int section = 0; out.size() < 1024 * 1024; ++section)
        {
            out += "section_" + std::to_string(section) + " {\n";
            for (int line = 0; line < 12; ++line)
            {
                out += "    key_" + std::to_string(line) + " = ";
                switch (next() % 6)
                {
                case 0:
                    out += std::to_string(next() % 100000);
                    break;
                case 1:
                    out += std::to_string(next() % 1000) + "." + std::to_string(next() % 1000);
                    break;
                case 2:
                    out += "\"text with \\\"quotes\\\" " + std::to_string(next() % 100) + "\"";
                    break;
                case 3:
                    out += "a_" + std::to_string(next() % 10) + " && b || !c";
                    break;
                case 4:
                    out += "(x <= y) == (z >= w) :: name => value";
                    break;
                default:
                    // This case writes its own semicolon before the line comment, because the one
                    // appended after the switch falls inside the comment and is skipped with it.
                    out += "0x" + std::to_string(next() % 9999) + "; // note " + std::to_string(line);
                    break;
                }
                out += ";\n";
            }
            // The ** inside the comment is also an operator, so a tokenizer that looked for
            // operators before comments would count too many symbols.
            out += "    /* block ** comment */\n}\n";
        }
        return out;
    }();
    return text;
}

struct LexResult
{
    Int symbols = 0;
    Int identLength = 0;
};

// One pass of the lexer over the text; with takeIdent the text of every identifier becomes a string.
LexResult LexOnce(const std::string& text, Bool takeIdent)
{
    // Every early return below hands back zero counts, which is how a failed setup shows itself to
    // the caller. Lexer, operators and stream are made anew in each pass, so their cost is part of
    // the timed figure.
    LexResult result;
    LexerRef lexer = LexerRef::Create();
    for (const char* op : OPERATORS)
    {
        String s;
        if (!s.SetCString(op) || !lexer.AddOperator(s))
            return result;
    }
    // The input stream is an object: the object system runs from the first pass on.
    static const Bool started = StartObjectSystem();
    if (!started)
        return result;
    Result<InputStreamRef> stream = CreateBlockInputStream(Block<const Char>(text.data(), Int(text.size())), false);
    if (!stream)
        return result;
    UrlOrInputStream input(stream.GetValue());
    String escapes;
    if (!escapes.SetCString("\\"))
        return result;
    // The loop below takes a symbol before it asks for the next one, so it relies on Init having
    // read the first.
    if (!lexer.Init(input, LexerFlags::NONE, escapes, GetUtf8StringDecoding(), ReadSymbolFlags::STRINGS))
        return result;
    for (;;)
    {
        const LEXERSYMBOL symbol = lexer.GetSymbol();
        if (symbol == LEXERSYMBOL::ENDOFFILE)
            break;
        // Counted after the end test, so the end-of-file symbol is not part of the figure.
        ++result.symbols;
        if (takeIdent && symbol == LEXERSYMBOL::IDENTIFIER)
            result.identLength += lexer.GetIdent().GetLength();
        if (!lexer.ReadNextSymbol(ReadSymbolFlags::STRINGS))
            break;
    }
    (void)lexer.Close();
    return result;
}

// The same rules on bytes: blanks, line and block comments, numbers, identifiers, strings with a backslash
// escape, greedy operators by binary search, one character otherwise.
class ViewTokenizer
{
public:
    ViewTokenizer()
    {
        for (const char* op : OPERATORS)
            _operators.emplace_back(op);
        // lower_bound in Count needs this order. It also puts operators with a common beginning
        // side by side, so the first entry not less than a prefix starts with that prefix if any
        // operator does.
        std::sort(_operators.begin(), _operators.end());
    }

    // Works on views alone and allocates nothing, which is why its benchmark reports 0
    // allocations. Every branch moves i forward by at least one, so the loop ends on any input.
    Int Count(std::string_view text) const
    {
        Int symbols = 0;
        size_t i = 0;
        const size_t n = text.size();
        auto isIdent = [](char c)
        { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; };
        auto isNumberChar = [](char c)
        {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == '-' ||
                   c == '+';
        };
        while (i < n)
        {
            const char c = text[i];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
            {
                ++i;
                continue;
            }
            if (c == '/' && i + 1 < n && text[i + 1] == '/')
            {
                while (i < n && text[i] != '\n')
                    ++i;
                continue;
            }
            if (c == '/' && i + 1 < n && text[i + 1] == '*')
            {
                i += 2;
                while (i + 1 < n && !(text[i] == '*' && text[i + 1] == '/'))
                    ++i;
                i += 2;
                continue;
            }
            // Blanks and comments have gone back to the loop head by now, so whatever starts here
            // is exactly one symbol.
            ++symbols;
            // Numbers must be tested before identifiers, because isIdent accepts digits too.
            if ((c >= '0' && c <= '9') || c == '.' || c == '-')
            {
                size_t j = i + 1;
                if (c == '.' && (j >= n || text[j] < '0' || text[j] > '9'))
                {
                    ++i;
                    continue;
                }
                // An x is accepted only straight after a leading 0. For "0x1f;" j passes the x,
                // takes 1 and f and stops at the semicolon, giving one symbol.
                if (j < n && (isNumberChar(text[j]) || (c == '0' && (text[j] == 'x' || text[j] == 'X'))))
                {
                    ++j;
                    while (j < n && isNumberChar(text[j]))
                        ++j;
                }
                i = j;
                continue;
            }
            if (isIdent(c))
            {
                while (i < n && isIdent(text[i]))
                    ++i;
                continue;
            }
            if (c == '"' || c == '\'')
            {
                ++i;
                // A backslash skips the character after it in double quotes only, so \" does not
                // end the string; in single quotes it is an ordinary character.
                while (i < n && text[i] != c)
                    i += text[i] == '\\' && c == '"' ? 2 : 1;
                ++i;
                continue;
            }
            size_t best = 0;
            // Grows the candidate while some operator still starts with it and remembers the
            // longest full match. For "<= y", "<" is only a prefix, "<=" sets best to 2, and "<= "
            // starts nothing, so i moves by 2. For "!c" best stays 0 and one character is taken.
            for (size_t length = 1; i + length <= n; ++length)
            {
                const std::string_view candidate = text.substr(i, length);
                const auto at = std::lower_bound(_operators.begin(), _operators.end(), candidate);
                if (at == _operators.end() || at->substr(0, length) != candidate)
                    break;
                if (*at == candidate)
                    best = length;
            }
            i += best > 0 ? best : 1;
        }
        return symbols;
    }

private:
    std::vector<std::string_view> _operators;
};

// The allocations of one pass, counted outside the timed loop.
Int CountAllocations(Bool takeIdent)
{
    // A failed setup returns -1, which Report takes as no figure and leaves the counter out.
    static const Bool initialized = IsMemoryInitialized() || InitMemoryGlobals(false, false, true);
    if (!initialized)
        return -1;
    static benchsupport::CountingAllocator counter;
    counter.count.store(0);
    // The counting allocator serves this thread only for the one pass. The system allocator must
    // be put back afterwards, or later timed runs would pay for the counting.
    UseAllocatorForThread(&counter);
    benchmark::DoNotOptimize(LexOnce(ConfigText(), takeIdent));
    const Int allocations = counter.count.load();
    UseSystemAllocatorForThread();
    return allocations;
}

void Report(benchmark::State& state, Int symbolsPerPass, Int allocationsPerPass)
{
    const Int passes = Int(state.iterations());
    state.SetBytesProcessed(passes * Int(ConfigText().size()));
    state.counters["symbols/s"] = benchmark::Counter(double(passes * symbolsPerPass), benchmark::Counter::kIsRate);
    state.counters["symbols"] = double(symbolsPerPass);
    // A failed pass has zero symbols, so the divisor falls back to 1.
    if (allocationsPerPass >= 0)
        state.counters["allocs/symbol"] = double(allocationsPerPass) / double(symbolsPerPass > 0 ? symbolsPerPass : 1);
}

void BM_Lexer(benchmark::State& state)
{
    const Bool takeIdent = state.range(0) != 0;
    LexResult result;
    for (auto _ : state)
    {
        // Every pass reads the same text, so the last result stands for all of them when Report
        // multiplies by the iteration count.
        result = LexOnce(ConfigText(), takeIdent);
        benchmark::DoNotOptimize(result);
    }
    Report(state, result.symbols, CountAllocations(takeIdent));
}
BENCHMARK(BM_Lexer)->Arg(0)->Arg(1)->ArgName("ident")->Unit(benchmark::kMillisecond);

void BM_StringViewTokenizer(benchmark::State& state)
{
    // Made outside the loop, so the sorting of the operators is not timed.
    const ViewTokenizer tokenizer;
    Int symbols = 0;
    for (auto _ : state)
    {
        symbols = tokenizer.Count(ConfigText());
        benchmark::DoNotOptimize(symbols);
    }
    Report(state, symbols, 0);
}
BENCHMARK(BM_StringViewTokenizer)->Unit(benchmark::kMillisecond);

} // namespace
