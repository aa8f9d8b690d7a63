// The start-up tests' child processes: a program run with HOME, XDG_CONFIG_HOME, XDG_RUNTIME_DIR (made when missing)
// and TMPDIR in one temporary folder, its standard output and error caught in files there, and its exit status.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace startuptest
{

namespace fs = std::filesystem;

struct ChildRun
{
    int status = -1;        // the exit status, 128 + the signal for a child ended by a signal
    bool signaled = false;  // ended by a signal (a crash, or killed at the time limit)
    std::string out;
    std::string err;
    std::vector<std::string> lines; // of out
};

inline std::string ReadFile(const fs::path& path)
{
    std::ifstream stream(path, std::ios::binary);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

// Runs program with the arguments in workingFolder, the four folders of the environment in folder (which holds
// "tmp") and the entries of environment added; killed after seconds.
inline ChildRun RunChild(const fs::path& folder, const std::string& program, const std::vector<std::string>& arguments,
                         const fs::path& workingFolder, const std::vector<std::string>& environment = {},
                         int seconds = 60)
{
    const fs::path out = folder / "stdout.txt";
    const fs::path err = folder / "stderr.txt";
    // The runtime folder exists in a session; it keeps the child's installation lock away from other tests' runs.
    std::error_code ignored;
    fs::create_directories(folder / "run", ignored);
    fs::permissions(folder / "run", fs::perms::owner_all, ignored);
    const pid_t child = ::fork();
    if (child == 0)
    {
        std::vector<std::string> env = {"HOME=" + folder.string(), "XDG_CONFIG_HOME=" + (folder / "config").string(),
                                        "XDG_RUNTIME_DIR=" + (folder / "run").string(),
                                        "TMPDIR=" + (folder / "tmp").string(), "PATH=/usr/bin:/bin"};
        env.insert(env.end(), environment.begin(), environment.end());
        std::vector<char*> envp;
        for (std::string& entry : env)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::vector<std::string> argumentCopies = {program};
        argumentCopies.insert(argumentCopies.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& argument : argumentCopies)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (!freopen(out.c_str(), "wb", stdout) || !freopen(err.c_str(), "wb", stderr) ||
            ::chdir(workingFolder.c_str()) != 0)
            ::_exit(126);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ChildRun run;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (::waitpid(child, &status, WNOHANG) == 0)
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            ADD_FAILURE() << program << " did not end within " << seconds << " s";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    run.signaled = WIFSIGNALED(status);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = ReadFile(out);
    run.err = ReadFile(err);
    std::stringstream lines(run.out);
    for (std::string line; std::getline(lines, line);)
        run.lines.push_back(line);
    return run;
}

} // namespace startuptest
