// Error objects beside the C++ library's error carriers: making and releasing an IllegalArgumentError with a
// message (a clone of the class's prototype, with the backtrace switch off and on) against std::error_code (the
// no-allocation floor) and std::make_shared<std::runtime_error>; and the text of a three-level cause chain against
// the same text appended from std::string pieces. The object system runs on the release memory model.
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include <benchmark/benchmark.h>

#include "bench_support.h"

#include "zelvo/errortypes.h"

using namespace zelvo;

namespace
{

const SourceLocation PLACE{"source/parser.cpp", 120, nullptr};

// Argument 0: backtrace off, 1: on.
void BM_Error_IllegalArgumentWithMessage(benchmark::State& state)
{
    const Bool saved = g_errorBacktrace;
    g_errorBacktrace = state.range(0) != 0;
    for (auto _ : state)
    {
        Error error = IllegalArgumentErrorWithMessage(PLACE, "bad value");
        benchmark::DoNotOptimize(error.GetObject());
    }
    g_errorBacktrace = saved;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Error_IllegalArgumentWithMessage)->Arg(0)->Arg(1);

void BM_Peer_ErrorCode(benchmark::State& state)
{
    for (auto _ : state)
    {
        std::error_code code(EINVAL, std::generic_category());
        benchmark::DoNotOptimize(code);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Peer_ErrorCode);

void BM_Peer_SharedRuntimeError(benchmark::State& state)
{
    for (auto _ : state)
    {
        auto error = std::make_shared<std::runtime_error>("bad value");
        benchmark::DoNotOptimize(error.get());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Peer_SharedRuntimeError);

void BM_Error_CauseChainToString(benchmark::State& state)
{
    Error innermost = CreateErrorOfClass(ERROR_CLASS::ILLEGAL_STATE, SourceLocation{"c.cpp", 3, nullptr},
                                         StringFromCString("innermost"));
    Error inner =
        CreateErrorOfClass(ERROR_CLASS::ILLEGAL_STATE, SourceLocation{"b.cpp", 2, nullptr}, StringFromCString("inner"));
    Error outer =
        CreateErrorOfClass(ERROR_CLASS::ILLEGAL_STATE, SourceLocation{"a.cpp", 1, nullptr}, StringFromCString("outer"));
    if (!SetErrorCause(inner, innermost) || !SetErrorCause(outer, inner))
    {
        state.SkipWithError("the chain could not be made");
        return;
    }
    for (auto _ : state)
    {
        String text = ErrorToString(outer);
        benchmark::DoNotOptimize(text.GetHeldImpl());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Error_CauseChainToString);

void BM_Peer_CauseChainStdString(benchmark::State& state)
{
    struct Level
    {
        std::string message;
        std::string file;
        int line;
    };
    const Level levels[] = {{"outer", "a.cpp", 1}, {"inner", "b.cpp", 2}, {"innermost", "c.cpp", 3}};
    for (auto _ : state)
    {
        std::string text;
        for (int i = 0; i < 3; ++i)
        {
            if (i > 0)
                text += "\n  Cause: ";
            text += levels[i].message;
            text += " [";
            text += levels[i].file;
            text += "(";
            text += std::to_string(levels[i].line);
            text += ")] ";
        }
        text.pop_back();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Peer_CauseChainStdString);

} // namespace

int main(int argc, char** argv)
{
    return benchsupport::RunOnReleaseMemory(argc, argv, true);
}
