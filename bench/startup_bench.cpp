// The executable's start and end as a user sees it: tollivant spawned with its output to /dev/null and a fresh
// home, beside spawning /bin/true (the floor of process creation). Thirty runs per case; the median counts.
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{

// A fresh home for all runs of the process (the preference folder is made by the first run).
const std::string& BenchFolder()
{
    static const std::string folder = []
    {
        char pattern[] = "/tmp/startup_bench_XXXXXX";
        const char* made = ::mkdtemp(pattern);
        std::string path = made ? made : "/tmp";
        std::filesystem::create_directories(path + "/tmp");
        return path;
    }();
    return folder;
}

void Spawn(benchmark::State& state, const std::vector<std::string>& command)
{
    const std::string& folder = BenchFolder();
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
    Spawn(state, {"/bin/true"});
}
void BM_TollivantDefault(benchmark::State& state)
{
    Spawn(state, {ZELVO_TOLLIVANT});
}
void BM_TollivantWithoutReport(benchmark::State& state)
{
    Spawn(state, {ZELVO_TOLLIVANT, "g_startupDiagnostic=false"});
}

BENCHMARK(BM_SpawnTrue)->Iterations(1)->Repetitions(30)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TollivantDefault)->Iterations(1)->Repetitions(30)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TollivantWithoutReport)
    ->Iterations(1)
    ->Repetitions(30)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
