// A logger's file output beside spdlog and the C library, and its write routing beside a plain fan-out.
//
// Lines on disk: 80-character lines written from 1 and 8 threads into a fresh file; the timer stops once every
// line is in the file (its size says so). A logger with one file type at the defaults (every write flushed
// through the type's queue) runs against spdlog's basic_file_sink_mt flushed on every line and, as the floor,
// fprintf + fflush per line under a mutex; a file type with alwaysflush off and reusestream on runs against
// spdlog's async logger and a buffered fwrite loop under a mutex.
//
// Routing: one line written through a logger to one and to four outputs that only count (the entry array's
// reference, the audience test, the debug-setting read, the notify slot and the output's interface call), and a
// line kept by the application console type, against a std::mutex-guarded vector of std::function outputs and a
// std::mutex-guarded std::vector<std::string> of kept lines. The object system runs on the release memory model.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "bench_support.h"
#include "zelvo_test/fileurl.h"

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

// ---------------------------------------------------------------------------------------------------------
// Lines on disk
// ---------------------------------------------------------------------------------------------------------

// Lines per timed round, shared out among the threads (a multiple of 8 and of the file type's 32-line batch).
constexpr int ROUND_LINES = 16384;
constexpr int LINE_CHARACTERS = 80;
constexpr off_t ROUND_BYTES = off_t(ROUND_LINES) * (LINE_CHARACTERS + 1);

const std::string& LineText()
{
    static const std::string text = []
    {
        std::string line;
        for (int i = 0; i < LINE_CHARACTERS; ++i)
            line += char('a' + i % 26);
        return line;
    }();
    return text;
}

// A file of its own in a fresh folder per program run, removed with the folder at the end.
class BenchFolder
{
public:
    BenchFolder()
    {
        char pattern[] = "/tmp/zelvo_loggerbenchXXXXXX";
        if (mkdtemp(pattern))
            _path = pattern;
    }
    ~BenchFolder()
    {
        if (!_path.empty())
            (void)std::system(("rm -rf '" + _path + "'").c_str());
    }
    std::string File(const char* name) const { return _path + "/" + name; }

private:
    std::string _path;
};

BenchFolder& Folder()
{
    static BenchFolder folder;
    return folder;
}

off_t FileSize(const std::string& path)
{
    struct stat status = {};
    return stat(path.c_str(), &status) == 0 ? status.st_size : 0;
}

// Waits until the file holds every line of the round. flush() is asked at once and again every millisecond or
// so while the file is short (a flush through a queue may find the last lines still on their way, and a
// buffered stream may keep them until the next flush). False after 10 s.
template <typename FLUSH> bool WaitForFile(const std::string& path, FLUSH flush)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int poll = 0;; ++poll)
    {
        if (poll % 50 == 0)
            flush();
        if (FileSize(path) >= ROUND_BYTES)
            return true;
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

// One contender: open(path) before the round, write(line) from every thread, flush() until the file is complete,
// close() after the round (outside the timer).
struct FileContender
{
    std::function<void(const std::string&)> open;
    std::function<void(const std::string&)> write;
    std::function<void()> flush;
    std::function<void()> close;
};

// Argument: the thread count. Real time: the round ends when the file is complete, not when the threads are done.
void RunLinesOnDisk(benchmark::State& state, FileContender contender)
{
    const int threads = int(state.range(0));
    const std::string path = Folder().File("lines.log");
    const std::string& line = LineText();
    for (auto _ : state)
    {
        state.PauseTiming();
        (void)unlink(path.c_str());
        contender.open(path);
        state.ResumeTiming();
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; ++t)
            writers.emplace_back(
                [&]
                {
                    for (int i = 0; i < ROUND_LINES / threads; ++i)
                        contender.write(line);
                });
        for (std::thread& writer : writers)
            writer.join();
        const bool complete = WaitForFile(path, contender.flush);
        state.PauseTiming();
        contender.close();
        if (!complete || FileSize(path) != ROUND_BYTES)
        {
            state.SkipWithError("the file does not hold every line");
            break;
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * ROUND_LINES);
}

// A logger with one file type on path; the settings are stored before Init.
FileContender ZelvoFile(bool alwaysFlush, bool reuseStream)
{
    struct Held
    {
        LoggerRef logger;
        LoggerTypeRef type;
        String line;
    };
    auto held = std::make_shared<Held>();
    FileContender contender;
    contender.open = [held, alwaysFlush, reuseStream](const std::string& path)
    {
        held->logger = LoggerRef::Create().GetValue();
        Url url = zelvotest::FileUrl(path.c_str()).GetValue();
        LoggerTypeInitFunction init(
            [&](const LoggerTypeRef& type) -> Result<void>
            {
                if (!alwaysFlush)
                {
                    Result<void> set = SetLoggerTypeSetting(type, LOGGERTYPEFLAGS_ALWAYSFLUSH, false);
                    if (!set)
                        return set;
                }
                if (reuseStream)
                {
                    Result<void> set = SetLoggerTypeSetting(type, LOGGERTYPEFLAGS_REUSESTREAM, true);
                    if (!set)
                        return set;
                }
                return InitFileLoggerType(type, url);
            });
        if (!held->logger.AddLoggerType(TARGETAUDIENCE::ALL, FindLoggerTypeClass(LOGGER_TYPE_FILE_ID), init))
            std::fprintf(stderr, "the file type could not be made\n");
        held->type = held->logger.GetLoggerTypes()[0].type;
        held->line = StringFromCString(LineText().c_str());
    };
    contender.write = [held](const std::string&)
    { benchmark::DoNotOptimize(held->logger.Write(TARGETAUDIENCE::ALL, held->line, PLACE, WRITEMETA::DEFAULT)); };
    contender.flush = [held] { (void)held->type.Flush(); };
    contender.close = [held]
    {
        held->type = LoggerTypeRef();
        held->logger = LoggerRef();
    };
    return contender;
}

// spdlog with the line alone ("%v") and spdlog's own line break; every line flushed, or through the async logger.
FileContender SpdlogFile(bool async)
{
    auto held = std::make_shared<std::shared_ptr<spdlog::logger>>();
    FileContender contender;
    contender.open = [held, async](const std::string& path)
    {
        if (async)
        {
            spdlog::init_thread_pool(8192, 1);
            *held = spdlog::basic_logger_mt<spdlog::async_factory>("bench_async", path, true);
        }
        else
        {
            *held = spdlog::basic_logger_mt("bench_sync", path, true);
            (*held)->flush_on(spdlog::level::trace);
        }
        (*held)->set_pattern("%v");
    };
    contender.write = [held](const std::string& line) { (*held)->info(line); };
    contender.flush = [held] { (*held)->flush(); };
    contender.close = [held]
    {
        held->reset();
        spdlog::drop_all();
        spdlog::shutdown();
    };
    return contender;
}

// The C library's stream under one mutex: fprintf + fflush per line, or a buffered fwrite of each line.
FileContender StdioFile(bool flushEveryLine)
{
    struct Held
    {
        std::mutex mutex;
        std::FILE* file = nullptr;
    };
    auto held = std::make_shared<Held>();
    FileContender contender;
    contender.open = [held](const std::string& path) { held->file = std::fopen(path.c_str(), "w"); };
    if (flushEveryLine)
        contender.write = [held](const std::string& line)
        {
            std::lock_guard<std::mutex> guard(held->mutex);
            std::fprintf(held->file, "%s\n", line.c_str());
            std::fflush(held->file);
        };
    else
        contender.write = [held](const std::string& line)
        {
            std::lock_guard<std::mutex> guard(held->mutex);
            std::fwrite(line.data(), 1, line.size(), held->file);
            std::fputc('\n', held->file);
        };
    contender.flush = [held]
    {
        std::lock_guard<std::mutex> guard(held->mutex);
        std::fflush(held->file);
    };
    contender.close = [held]
    {
        std::fclose(held->file);
        held->file = nullptr;
    };
    return contender;
}

// The rows in the order they print: each configuration of ours, then its peers.
struct FileRow
{
    const char* name;
    FileContender (*make)();
};

const FileRow g_fileRows[] = {
    {"BM_File_Defaults", [] { return ZelvoFile(true, false); }},
    {"BM_Peer_SpdlogSinkFlushEveryLine", [] { return SpdlogFile(false); }},
    {"BM_Peer_FprintfFflush", [] { return StdioFile(true); }},
    {"BM_File_BufferedReuseStream", [] { return ZelvoFile(false, true); }},
    {"BM_Peer_SpdlogAsync", [] { return SpdlogFile(true); }},
    {"BM_Peer_BufferedFwrite", [] { return StdioFile(false); }},
};

const bool g_fileRowsRegistered = []
{
    for (const FileRow& row : g_fileRows)
        benchmark::RegisterBenchmark(row.name,
                                     [make = row.make](benchmark::State& state) { RunLinesOnDisk(state, make()); })
            ->Arg(1)
            ->Arg(8)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    return true;
}();

} // namespace

int main(int argc, char** argv)
{
    return benchsupport::RunOnReleaseMemory(argc, argv, true);
}
