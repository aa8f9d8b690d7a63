// Time texts and UUID texts beside their peers: TimeValue::ToString(2.5) beside fmt::format("{:.1f} ms") and
// snprintf("%.1f ms"), and a new UUID's text (CreateUuidString) beside libuuid's uuid_generate_random with
// uuid_unparse_upper and beside 16 getrandom bytes through a hand-made hex loop. Each round makes one text; ours
// make a String, as their callers get it; fmt::format makes a std::string, the other peers write into a stack
// buffer. Rates: texts per second.
#include <cstdio>
#include <string>
#include <sys/random.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <uuid/uuid.h>

#include "bench_support.h"

#include "zelvo/string.h"
#include "zelvo/timevalue.h"
#include "zelvo/uuid.h"

using namespace zelvo;

namespace
{

// The String is built and destroyed inside the lambda, so a round pays for its whole lifetime as
// well as for the formatting.
void BM_TimeText_Ours(benchmark::State& state)
{
    benchsupport::CountedRounds(state,
                                []
                                {
                                    String text = TimeValue::ToString(TimeValue{2.5});
                                    benchmark::DoNotOptimize(text);
                                });
}
BENCHMARK(BM_TimeText_Ours);

void BM_TimeText_Fmt(benchmark::State& state)
{
    benchsupport::CountedRounds(state,
                                []
                                {
                                    // The volatile read makes the compiler load the value in each
                                    // round; with a plain constant it could work out the
                                    // multiplication ahead of time. 2.5 * 1000.0 formats as
                                    // "2500.0 ms".
                                    volatile double value = 2.5;
                                    std::string text = fmt::format("{:.1f} ms", value * 1000.0);
                                    benchmark::DoNotOptimize(text);
                                });
}
BENCHMARK(BM_TimeText_Fmt);

void BM_TimeText_Snprintf(benchmark::State& state)
{
    benchsupport::CountedRounds(state,
                                []
                                {
                                    char buffer[32];
                                    volatile double value = 2.5;
                                    // "2500.0 ms" gives a length of 9, so the text and its
                                    // terminator fit easily in the 32 bytes.
                                    int length = std::snprintf(buffer, sizeof(buffer), "%.1f ms", value * 1000.0);
                                    // Both the length and the buffer are handed to DoNotOptimize,
                                    // so neither the call nor the characters it writes can be
                                    // dropped as unused.
                                    benchmark::DoNotOptimize(length);
                                    benchmark::DoNotOptimize(buffer);
                                });
}
BENCHMARK(BM_TimeText_Snprintf);

void BM_UuidText_Ours(benchmark::State& state)
{
    benchsupport::CountedRounds(state,
                                []
                                {
                                    // The Result is passed on whole and its state is not looked
                                    // at, so a failed creation would go unnoticed here.
                                    Result<String> text = Uuid::CreateUuidString();
                                    benchmark::DoNotOptimize(text);
                                });
}
BENCHMARK(BM_UuidText_Ours);

void BM_UuidText_Libuuid(benchmark::State& state)
{
    benchsupport::CountedRounds(state,
                                []
                                {
                                    uuid_t value;
                                    // 32 hex digits, 4 dashes and the terminator make 37 chars,
                                    // the size uuid_unparse_upper writes.
                                    char text[37];
                                    uuid_generate_random(value);
                                    uuid_unparse_upper(value, text);
                                    benchmark::DoNotOptimize(text);
                                });
}
BENCHMARK(BM_UuidText_Libuuid);

// The 16 bytes are written out as drawn, with no version or variant bits set, so the round
// measures just the system call and the hex loop.
void BM_UuidText_GetrandomHex(benchmark::State& state)
{
    benchsupport::CountedRounds(state,
                                []
                                {
                                    static constexpr char DIGITS[] = "0123456789ABCDEF";
                                    unsigned char bytes[16];
                                    char text[37];
                                    // An error (-1) or a short count leaves before bytes that were
                                    // never filled are read; no text is made in that round.
                                    if (getrandom(bytes, sizeof(bytes), 0) != ssize_t(sizeof(bytes)))
                                        return;
                                    int at = 0;
                                    for (int i = 0; i < 16; ++i)
                                    {
                                        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12
                                        // grouping.
                                        if (i == 4 || i == 6 || i == 8 || i == 10)
                                            text[at++] = '-';
                                        // High half first: a byte of 0xA7 becomes 'A' then '7'.
                                        // The bytes are unsigned, so the shift stays within 0 to
                                        // 15 and inside the table.
                                        text[at++] = DIGITS[bytes[i] >> 4];
                                        text[at++] = DIGITS[bytes[i] & 15];
                                    }
                                    // The index is 36 here, 32 digits plus 4 dashes, which is the
                                    // last slot of the array.
                                    text[at] = 0;
                                    benchmark::DoNotOptimize(text);
                                });
}
BENCHMARK(BM_UuidText_GetrandomHex);

} // namespace

int main(int argc, char** argv)
{
    return benchsupport::RunWithRates(
        argc, argv,
        [](std::map<std::string, double>& rates)
        {
            auto ratio = [&](const char* ours, const char* peer)
            {
                // Looking up a name that has no entry inserts a rate of 0, so a benchmark that did
                // not run gets no ratio line and nothing is divided by zero.
                const double a = rates[ours];
                const double b = rates[peer];
                if (a > 0 && b > 0)
                    std::printf("%s / %s (rate): %.2f\n", ours, peer, a / b);
            };
            // The strings must match the registered function names exactly, or the line silently
            // disappears. A ratio above 1 means ours is faster: 3 million texts per second against
            // 2 million prints 1.50.
            ratio("BM_TimeText_Ours", "BM_TimeText_Fmt");
            ratio("BM_TimeText_Ours", "BM_TimeText_Snprintf");
            ratio("BM_UuidText_Ours", "BM_UuidText_Libuuid");
            ratio("BM_UuidText_Ours", "BM_UuidText_GetrandomHex");
        });
}
