// Number texts and "@" formatting of the string conversion service beside std::to_chars, snprintf and {fmt}:
// decimal integers into a String and a CString (0, 42, -1, INT64_MIN, random 64-bit values) and appended to a
// String with room (beside to_chars appended to a std::string), upper-case
// hexadecimal, the shortest and the three-digit float texts, and FormatXArgs of a short message and of one with a
// 300-character format (whose text leaves the call's inline buffers). The peers write into a stack buffer; the
// service makes a string each time, as its callers get it, from the release memory model the application runs on.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_support.h"

#include "zelvo/cstring.h"
#include "zelvo/stringconversion.h"

using namespace zelvo;

namespace
{

// Must stay a power of two: the rows wrap their step with RANDOM_COUNT - 1 as a bit mask, so step
// 1025 & 1023 gives index 1. With another size some values would never be picked.
constexpr Int RANDOM_COUNT = 1024;

// Argument 0..3 selects 0, 42, -1, INT64_MIN; 4 cycles through random 64-bit values.
struct IntegerValues
{
    std::vector<Int64> random;
    IntegerValues()
    {
        // The fixed seed gives the same sequence on every run, so rows and runs convert the same
        // numbers. The conversion to a signed type makes about half of them negative.
        std::mt19937_64 generator(12345);
        for (Int i = 0; i < RANDOM_COUNT; ++i)
            random.push_back(Int64(generator()));
    }
    Int64 Get(Int64 kind, Int64 step) const
    {
        // The step matters only for the random kind; the other kinds give the same number each
        // round.
        switch (kind)
        {
        case 0:
            return 0;
        case 1:
            return 42;
        case 2:
            return -1;
        case 3:
            // The longest decimal text of the set: -9223372036854775808 has 20 characters, which
            // the buffers and margins below have to hold.
            return std::numeric_limits<Int64>::min();
        default:
            return random[size_t(step & (RANDOM_COUNT - 1))];
        }
    }
};
// Filled during static initialization, before main, so no row pays for making the numbers.
const IntegerValues g_integers;

struct FloatValues
{
    std::vector<Float64> values;
    FloatValues()
    {
        std::mt19937_64 generator(54321);
        // Values lie from -1000 up to but not including 1000, so there are at most three digits
        // before the point. The standard leaves the distribution's algorithm open, so another
        // standard library may give other values for the same seed.
        std::uniform_real_distribution<Float64> mantissa(-1000.0, 1000.0);
        for (Int i = 0; i < RANDOM_COUNT; ++i)
            values.push_back(mantissa(generator));
    }
};
const FloatValues g_floats;

// Makes one row for each kind that IntegerValues::Get knows; a kind added there needs the upper
// bound raised here.
void IntegerArguments(benchmark::internal::Benchmark* benchmark)
{
    benchmark->ArgName("value");
    for (int kind = 0; kind <= 4; ++kind)
        benchmark->Arg(kind);
}

using benchsupport::CountedRounds;

// A row over the integer values of the benchmark's argument: write(value) makes the text of each in turn.
template <typename WRITE> void OverIntegers(benchmark::State& state, WRITE write)
{
    // The step lives outside the rounds and is captured by reference, so each round moves on to
    // the next value. Picking the value happens inside the round, at the same cost in every row
    // that uses this helper.
    Int64 step = 0;
    CountedRounds(state, [&] { write(g_integers.Get(state.range(0), step++)); });
}

// A row over the random floats, each in turn.
template <typename WRITE> void OverFloats(benchmark::State& state, WRITE write)
{
    Int64 step = 0;
    // The mask wraps the step, so round 1024 takes index 0 again.
    CountedRounds(state, [&] { write(g_floats.values[size_t(step++ & (RANDOM_COUNT - 1))]); });
}

// What a peer wrote into its stack buffer stays written.
template <typename T> void KeepWritten(T written)
{
    // When the argument points into the buffer, as the end pointer of to_chars does, the compiler
    // must assume the buffer is known elsewhere. The clobber then counts as a read of it, so the
    // stores of the digits cannot be dropped.
    benchmark::DoNotOptimize(written);
    benchmark::ClobberMemory();
}

// ---- decimal integers

void BM_AppendInt_String(benchmark::State& state)
{
    OverIntegers(state,
                 [](Int64 value)
                 {
                     // A new string each round, so creating and releasing it is part of the time.
                     // The cast to void drops the call's result on purpose.
                     String text;
                     static_cast<void>(StringConversion::AppendInt(text, value, 8, nullptr));
                     benchmark::DoNotOptimize(text.GetHeldImpl());
                 });
}
BENCHMARK(BM_AppendInt_String)->Apply(IntegerArguments);

void BM_AppendInt_CString(benchmark::State& state)
{
    OverIntegers(state,
                 [](Int64 value)
                 {
                     CString text;
                     static_cast<void>(StringConversion::AppendIntC(text, value, 8, nullptr));
                     benchmark::DoNotOptimize(text.GetHeldImpl());
                 });
}
BENCHMARK(BM_AppendInt_CString)->Apply(IntegerArguments);

void BM_AppendInt_ToChars(benchmark::State& state)
{
    OverIntegers(state,
                 [](Int64 value)
                 {
                     // The longest value needs 20 characters, and to_chars writes no terminator,
                     // so 24 is enough.
                     char buffer[24];
                     KeepWritten(std::to_chars(buffer, buffer + sizeof(buffer), value).ptr);
                 });
}
BENCHMARK(BM_AppendInt_ToChars)->Apply(IntegerArguments);

void BM_AppendInt_Snprintf(benchmark::State& state)
{
    OverIntegers(state,
                 [](Int64 value)
                 {
                     char buffer[24];
                     // The cast makes the argument fit %lld whichever 64-bit type Int64 names.
                     // With the terminator the longest text takes 21 bytes. The value kept is the
                     // length that snprintf returns.
                     KeepWritten(std::snprintf(buffer, sizeof(buffer), "%lld", static_cast<long long>(value)));
                 });
}
BENCHMARK(BM_AppendInt_Snprintf)->Apply(IntegerArguments);

void BM_AppendInt_FmtFormatInt(benchmark::State& state)
{
    OverIntegers(state,
                 [](Int64 value)
                 {
                     // format_int holds the digits in a buffer inside the object, so data() is
                     // valid only until the end of the round and nothing is allocated.
                     fmt::format_int text(value);
                     KeepWritten(text.data());
                 });
}
BENCHMARK(BM_AppendInt_FmtFormatInt)->Apply(IntegerArguments);

void BM_AppendInt_FmtFormat(benchmark::State& state)
{
    OverIntegers(state,
                 [](Int64 value)
                 {
                     // This peer makes an owning string, as the service does. Short texts such as
                     // 42 fit the string's inline storage, but the 20 characters of INT64_MIN
                     // exceed the 15 that libstdc++ keeps inline, so the rows can differ by an
                     // allocation.
                     std::string text = fmt::format("{}", value);
                     benchmark::DoNotOptimize(text.data());
                 });
}
BENCHMARK(BM_AppendInt_FmtFormat)->Apply(IntegerArguments);

// The same numbers appended to one string that has room, emptied when it nears its capacity, against
// std::to_chars into a stack buffer appended to a reserved std::string.
constexpr Int ROOM_CHARACTERS = 4096;

void BM_AppendInt_StringWithRoom(benchmark::State& state)
{
    String text;
    // The string is filled to 4096 characters and then emptied before the rounds start, so getting
    // the room is not timed.
    if (!text.Init(ROOM_CHARACTERS, U' ') || !text.Erase(0, -2))
    {
        state.SkipWithError("no room for the string");
        return;
    }
    OverIntegers(state,
                 [&](Int64 value)
                 {
                     // The test lets lengths up to 4064 through, and the longest number takes that
                     // to 4084, still below 4096. The margin of 32 must stay at least as large as
                     // the longest text.
                     if (text.GetLength() > ROOM_CHARACTERS - 32)
                         static_cast<void>(text.Erase(0, -2));
                     static_cast<void>(StringConversion::AppendInt(text, value, 8, nullptr));
                     benchmark::DoNotOptimize(text.GetHeldImpl());
                 });
}
BENCHMARK(BM_AppendInt_StringWithRoom)->Apply(IntegerArguments);

void BM_AppendInt_ToCharsStdString(benchmark::State& state)
{
    std::string text;
    text.reserve(size_t(ROOM_CHARACTERS));
    OverIntegers(state,
                 [&](Int64 value)
                 {
                     // The same limit as in the String row, so both empty their text equally often
                     // for the same values. clear keeps the reserved capacity, so no later append
                     // has to allocate.
                     if (text.size() > size_t(ROOM_CHARACTERS - 32))
                         text.clear();
                     char buffer[24];
                     char* end = std::to_chars(buffer, buffer + sizeof(buffer), value).ptr;
                     // to_chars returns the end of the digits, so the difference is the length: 2
                     // for -1.
                     text.append(buffer, size_t(end - buffer));
                     benchmark::DoNotOptimize(text.data());
                 });
}
BENCHMARK(BM_AppendInt_ToCharsStdString)->Apply(IntegerArguments);

// ---- hexadecimal

void BM_HexToString(benchmark::State& state)
{
    OverIntegers(state,
                 [](Int64 value)
                 {
                     // The conversion to unsigned gives negative values their two's complement
                     // digits: -1 becomes sixteen F and INT64_MIN an 8 followed by fifteen zeros.
                     String text = StringConversion::HexToString64(UInt64(value), false, false, nullptr);
                     benchmark::DoNotOptimize(text.GetHeldImpl());
                 });
}
BENCHMARK(BM_HexToString)->Apply(IntegerArguments);

void BM_Hex_ToChars(benchmark::State& state)
{
    OverIntegers(state,
                 [](Int64 value)
                 {
                     char buffer[24];
                     // Without the conversion to UInt64, to_chars would write -1 as a minus sign
                     // and a 1 instead of sixteen digits. Its letters are lower case; the number
                     // of digits is the same as in the other hexadecimal rows.
                     KeepWritten(std::to_chars(buffer, buffer + sizeof(buffer), UInt64(value), 16).ptr);
                 });
}
BENCHMARK(BM_Hex_ToChars)->Apply(IntegerArguments);

void BM_Hex_Snprintf(benchmark::State& state)
{
    OverIntegers(state,
                 [](Int64 value)
                 {
                     char buffer[24];
                     // %llX takes an unsigned long long, hence the cast; sixteen digits and the
                     // terminator use 17 of the 24 bytes.
                     KeepWritten(std::snprintf(buffer, sizeof(buffer), "%llX", static_cast<unsigned long long>(value)));
                 });
}
BENCHMARK(BM_Hex_Snprintf)->Apply(IntegerArguments);

void BM_Hex_FmtFormat(benchmark::State& state)
{
    OverIntegers(state,
                 [](Int64 value)
                 {
                     std::string text = fmt::format("{:X}", UInt64(value));
                     benchmark::DoNotOptimize(text.data());
                 });
}
BENCHMARK(BM_Hex_FmtFormat)->Apply(IntegerArguments);

// ---- floats: the shortest form (the text stays Grisu2's; the peers are speed references only)

void BM_FloatShortest(benchmark::State& state)
{
    OverFloats(state,
               [](Float64 value)
               {
                   String text = StringConversion::FloatToString64(value, -2, 0, false, U'0', nullptr);
                   benchmark::DoNotOptimize(text.GetHeldImpl());
               });
}
BENCHMARK(BM_FloatShortest);

void BM_FloatShortest_ToChars(benchmark::State& state)
{
    OverFloats(state,
               [](Float64 value)
               {
                   char buffer[40];
                   // Without a format or precision, to_chars writes the shortest text that reads
                   // back as the same value. No double needs more than 24 characters for this, so
                   // 40 leaves room.
                   KeepWritten(std::to_chars(buffer, buffer + sizeof(buffer), value).ptr);
               });
}
BENCHMARK(BM_FloatShortest_ToChars);

void BM_FloatShortest_FmtFormat(benchmark::State& state)
{
    OverFloats(state,
               [](Float64 value)
               {
                   std::string text = fmt::format("{}", value);
                   benchmark::DoNotOptimize(text.data());
               });
}
BENCHMARK(BM_FloatShortest_FmtFormat);

void BM_FloatShortest_Snprintf(benchmark::State& state)
{
    OverFloats(state,
               [](Float64 value)
               {
                   char buffer[40];
                   // 17 significant digits are enough to read any double back exactly, but the
                   // text is not the shortest: 0.1 comes out as 0.10000000000000001.
                   KeepWritten(std::snprintf(buffer, sizeof(buffer), "%.17g", value));
               });
}
BENCHMARK(BM_FloatShortest_Snprintf);

// ---- floats: three fraction digits

void BM_FloatFixed3(benchmark::State& state)
{
    // Made once and left as constructed, so its construction is not timed. The lambda holds it by
    // reference, so it has to live until OverFloats returns.
    FormatStatement statement;
    OverFloats(state,
               [&statement](Float64 value)
               {
                   String text = ToString(value, &statement);
                   benchmark::DoNotOptimize(text.GetHeldImpl());
               });
}
BENCHMARK(BM_FloatFixed3);

void BM_FloatFixed3_ToChars(benchmark::State& state)
{
    OverFloats(state,
               [](Float64 value)
               {
                   char buffer[40];
                   // Three digits after the point, never an exponent; the longest text in this
                   // range is -1000.000, reached when a value such as -999.9996 is rounded.
                   KeepWritten(std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 3).ptr);
               });
}
BENCHMARK(BM_FloatFixed3_ToChars);

void BM_FloatFixed3_Snprintf(benchmark::State& state)
{
    OverFloats(state,
               [](Float64 value)
               {
                   char buffer[40];
                   KeepWritten(std::snprintf(buffer, sizeof(buffer), "%.3f", value));
               });
}
BENCHMARK(BM_FloatFixed3_Snprintf);

void BM_FloatFixed3_FmtFormat(benchmark::State& state)
{
    OverFloats(state,
               [](Float64 value)
               {
                   std::string text = fmt::format("{:.3f}", value);
                   benchmark::DoNotOptimize(text.data());
               });
}
BENCHMARK(BM_FloatFixed3_FmtFormat);

// ---- "@" formatting of (String, String, Int64); argument 1 puts 300 characters in front of the message.

std::string MessageFormat(Int64 longFormat, const char* placeholder)
{
    // With "@" and 0 the result is "Error @ in @ at line @", 22 characters; with 1 it is 322. The
    // empty last part adds neither text nor placeholder, so the format always ends with a
    // placeholder, and the snprintf row depends on that.
    std::string format = longFormat ? std::string(300, '.') : std::string();
    for (const char* part : {"Error ", " in ", " at line ", ""})
    {
        format += part;
        if (*part)
            format += placeholder;
    }
    return format;
}

void FormatArguments(benchmark::internal::Benchmark* benchmark)
{
    benchmark->ArgName("long");
    benchmark->Arg(0);
    benchmark->Arg(1);
}

void BM_FormatXArgs(benchmark::State& state)
{
    String format;
    String error;
    String file;
    std::string formatText = MessageFormat(state.range(0), "@");
    // The format is passed with its length, the two arguments as plain C strings. All three are
    // made before the loop, so only the formatting is timed.
    if (!format.SetCString(formatText.data(), Int(formatText.size())) || !error.SetCString("file not found") ||
        !file.SetCString("/home/user/project/source/main.cpp"))
        state.SkipWithError("strings");
    Int64 line = 1234;
    // Holds addresses, not values, so the three variables must outlive the loop. The types are
    // lost here: the formatter at the same index has to match what the pointer points to, and the
    // count of 3 in the call has to match both arrays.
    const void* values[] = {&error, &file, &line};
    const ArgumentFormatter formatters[] = {&FormatStringArgument, &FormatStringArgument, &ToStringFormatter<Int64>};
    for (auto _ : state)
    {
        FormattedString* formatted = StringConversion::FormatXArgs(format, 3, values, formatters);
        benchmark::DoNotOptimize(formatted);
        // Each round releases the result it was given, so the time covers making and freeing it.
        FreeFormattedString(formatted);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatXArgs)->Apply(FormatArguments);

void BM_Format_Fmt(benchmark::State& state)
{
    std::string format = MessageFormat(state.range(0), "{}");
    std::string error = "file not found";
    std::string file = "/home/user/project/source/main.cpp";
    Int64 line = 1234;
    for (auto _ : state)
    {
        // The format is put together at run time, so fmt::runtime is needed to pass it without a
        // compile-time check. It is parsed anew in each round, as in the other rows.
        std::string text = fmt::format(fmt::runtime(format), error, file, line);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Format_Fmt)->Apply(FormatArguments);

void BM_Format_Snprintf(benchmark::State& state)
{
    std::string format = MessageFormat(state.range(0), "%s");
    // The format ends in "%s" for the line number. Its last letter becomes d and ll goes in before
    // it, which turns "%s" into "%lld" and the whole into "Error %s in %s at line %lld".
    format.back() = 'd';
    format.insert(format.size() - 1, "ll");
    const char* error = "file not found";
    const char* file = "/home/user/project/source/main.cpp";
    long long line = 1234;
    for (auto _ : state)
    {
        // The long message has 300 + 71 = 371 characters, so it fits with its terminator and is
        // not cut short.
        char buffer[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        // With the warning turned off, the arguments must be kept in step with the format by hand:
        // two C strings, then a long long.
        int length = std::snprintf(buffer, sizeof(buffer), format.c_str(), error, file, line);
#pragma GCC diagnostic pop
        benchmark::DoNotOptimize(length);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Format_Snprintf)->Apply(FormatArguments);

} // namespace

int main(int argc, char** argv)
{
    // The BENCHMARK objects above are static, so the rows are already registered when main starts.
    // The result becomes the exit status of the process.
    return benchsupport::RunOnReleaseMemory(argc, argv);
}
