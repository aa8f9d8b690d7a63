// A logger's write beside a plain fan-out: one line written through a logger to one and to four outputs that
// only count (the routing: the entry array's reference, the audience test, the debug-setting read, the notify
// slot and the output's interface call), and a line kept by the application console type, against a
// std::mutex-guarded vector of std::function outputs and a std::mutex-guarded std::vector<std::string> of kept
// lines. The object system runs on the release memory model.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"

#include "zelvo/logger.h"
#include "zelvo/module.h"
#include "zelvo/string.h"

using namespace zelvo;

namespace loggerbench
{

constinit ModuleInfo g_loggerBenchModule = MakeModuleInfo(Id::FromLiteral("net.zelvo.bench.logger"), 0, &g_zelvo);

struct CounterData
{
    void* self = nullptr;
};

std::atomic<Int> g_lines{0};

Result<void> CounterWrite(void*, const String&, const SourceLocation&, WRITEMETA)
{
    g_lines.fetch_add(1, std::memory_order_relaxed);
    return OK;
}

const void* const g_counterFunctions[] = {reinterpret_cast<const void*>(&CounterWrite), nullptr, nullptr};
const ComponentMethods g_counterMethods[] = {{&LoggerTypeInterface::_declaration, g_counterFunctions, 3}};
const EntityBase* const g_counterInterfaces[] = {&LoggerTypeInterface::_declaration};

void SetupCounter(ComponentDefinition& component)
{
    SetComponentMethods(component, g_counterInterfaces, 1, &BindComponentMethods<g_counterMethods, 1>);
    SetComponentDataOperations<CounterData>(component);
    component._selfPtrOffset = 0;
}

ZELVO_COMPONENT_REGISTER(g_benchCounterComponent, "net.zelvo.bench.loggertype.counter", &SetupCounter);
ComponentDefinition* const g_benchCounterComponents[] = {&g_dataDictionaryObjectComponent, &g_loggerTypeBaseComponent,
                                                         &g_benchCounterComponent, nullptr};
ZELVO_CLASS_REGISTER(g_benchCounterClass, "net.zelvo.bench.loggertype.counter", CLASS_KIND::NORMAL,
                     g_benchCounterComponents);

} // namespace loggerbench

ZELVO_STATIC_REGISTER(loggerbench::g_loggerBenchModule, nullptr, nullptr,
                      {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"})

namespace
{

const SourceLocation PLACE{"source/app.cpp", 40, nullptr};

LoggerRef MakeLogger(Int outputs, ClassImpl* cls)
{
    LoggerRef logger = LoggerRef::Create().GetValue();
    for (Int i = 0; i < outputs; ++i)
        (void)logger.AddLoggerType(TARGETAUDIENCE::ALL, cls);
    return logger;
}

// Argument: the number of outputs.
void BM_Logger_Write(benchmark::State& state)
{
    LoggerRef logger =
        MakeLogger(state.range(0), FindRegisteredClass(Id::FromLiteral("net.zelvo.bench.loggertype.counter")));
    String line = StringFromCString("a line of the application's log");
    for (auto _ : state)
        benchmark::DoNotOptimize(logger.Write(TARGETAUDIENCE::ALL, line, PLACE, WRITEMETA::NONEWLINE));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Logger_Write)->Arg(1)->Arg(4);

void BM_Peer_FunctionFanOut(benchmark::State& state)
{
    std::mutex mutex;
    std::vector<std::function<void(const std::string&)>> outputs;
    std::atomic<Int> lines{0};
    for (Int i = 0; i < state.range(0); ++i)
        outputs.emplace_back([&](const std::string&) { lines.fetch_add(1, std::memory_order_relaxed); });
    std::string line = "a line of the application's log";
    for (auto _ : state)
    {
        std::lock_guard<std::mutex> guard(mutex);
        for (auto& output : outputs)
            output(line);
    }
    benchmark::DoNotOptimize(lines.load());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Peer_FunctionFanOut)->Arg(1)->Arg(4);

void BM_Console_KeepLine(benchmark::State& state)
{
    LoggerRef logger = MakeLogger(1, FindLoggerTypeClass(LOGGER_TYPE_APPLICATIONCONSOLE_ID));
    LoggerTypeRef console = logger.GetLoggerTypes()[0].type;
    String line = StringFromCString("a line of the application's log\n");
    Int written = 0;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(console.Write(line, PLACE, WRITEMETA::DEFAULT));
        // The console keeps every line: emptied now and then so that the run measures the append.
        if (++written == 4096)
        {
            state.PauseTiming();
            ResetUserLoggerType(console);
            written = 0;
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Console_KeepLine);

void BM_Peer_KeptStrings(benchmark::State& state)
{
    std::mutex mutex;
    std::vector<std::string> kept;
    std::string line = "a line of the application's log\n";
    Int written = 0;
    for (auto _ : state)
    {
        {
            std::lock_guard<std::mutex> guard(mutex);
            std::string piece = line;
            while (!piece.empty() && static_cast<unsigned char>(piece.back()) <= 32)
                piece.pop_back();
            kept.push_back(std::move(piece));
        }
        if (++written == 4096)
        {
            state.PauseTiming();
            kept.clear();
            written = 0;
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Peer_KeptStrings);

} // namespace

int main(int argc, char** argv)
{
    return benchsupport::RunOnReleaseMemory(argc, argv, true);
}
