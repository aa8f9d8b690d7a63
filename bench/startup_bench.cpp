// The executable's start and end as a user sees it: tollivant spawned with its output to /dev/null and a fresh
// home, beside spawning /bin/true (the floor of process creation). Thirty runs per case, twenty for the case of the
// start-up goal; the median counts.
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{

// The homes of the cases by name, removed when the program ends.
struct Homes
{
    std::map<std::string, std::string> folders;
    ~Homes()
    {
        std::error_code ignored;
        for (const auto& [name, folder] : folders)
        {
            if (!folder.empty())
                std::filesystem::remove_all(folder, ignored);
        }
    }
};

// A fresh home for all runs of a case, made at its first run (whose process makes the preference folder); empty
// when it could not be made.
const std::string& HomeOf(const std::string& name)
{
    static Homes homes;
    auto found = homes.folders.find(name);
    if (found != homes.folders.end())
        return found->second;
    char pattern[] = "/tmp/startup_bench_XXXXXX";
    const char* made = ::mkdtemp(pattern);
    std::string path = made ? made : "";
    std::error_code failed;
    if (!path.empty() && !std::filesystem::create_directories(path + "/tmp", failed))
        path.clear();
    return homes.folders.emplace(name, path).first->second;
}

// Runs command once an iteration with the home of the case named caseName.
void Spawn(benchmark::State& state, const std::string& caseName, const std::vector<std::string>& command)
{
    const std::string& folder = HomeOf(caseName);
    if (folder.empty())
    {
        state.SkipWithError("no home folder");
        return;
    }
    std::vector<std::string> env = {"HOME=" + folder, "XDG_CONFIG_HOME=" + folder + "/config",
                                    "XDG_RUNTIME_DIR=" + folder + "/run", "TMPDIR=" + folder + "/tmp"};
    std::vector<char*> envp;
    for (std::string& entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> copies = command;
    std::vector<char*> argv;
    for (std::string& argument : copies)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    for (auto _ : state)
    {
        pid_t child = 0;
        if (posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        {
            state.SkipWithError("spawn failed");
            break;
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        {
            state.SkipWithError("the process failed");
            break;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
}

void BM_SpawnTrue(benchmark::State& state)
{
    Spawn(state, "BM_SpawnTrue", {"/bin/true"});
}
void BM_TollivantDefault(benchmark::State& state)
{
    Spawn(state, "BM_TollivantDefault", {ZELVO_TOLLIVANT});
}
// The start-up goal's case: no arguments, twenty runs on a home of its own.
void BM_TollivantNoArguments(benchmark::State& state)
{
    Spawn(state, "BM_TollivantNoArguments", {ZELVO_TOLLIVANT});
}
void BM_TollivantWithoutReport(benchmark::State& state)
{
    Spawn(state, "BM_TollivantWithoutReport", {ZELVO_TOLLIVANT, "g_startupDiagnostic=false"});
}

BENCHMARK(BM_SpawnTrue)->Iterations(1)->Repetitions(30)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TollivantDefault)->Iterations(1)->Repetitions(30)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TollivantNoArguments)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_TollivantWithoutReport)
    ->Iterations(1)
    ->Repetitions(30)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
