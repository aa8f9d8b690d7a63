// Pipes and child processes beside their peers: 1 GiB through a "pipe:///" stream in 64 KiB blocks (a reader thread
// on the other end) against write/read on a plain pipe2 pair; and from the start of /bin/true to the notification
// that it finished, against posix_spawn with a poll on its pidfd (the floor) and, where the library is there,
// libuv's uv_spawn with its exit callback. The object system runs on the release memory model.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#if ZELVO_BENCH_WITH_LIBUV
#include <uv.h>
#endif

#include "bench_support.h"

#include "zelvo/iostream_pipe.h"
#include "zelvo/systemprocess.h"
#include "zelvo/url.h"

// The environment of this process, which posix_spawn takes as an explicit argument; POSIX leaves
// its declaration to the program.
extern char** environ;

using namespace zelvo;

namespace
{

// An exact multiple of BLOCK: 2^30 / 2^16 = 16384 blocks, so the loops that count whole blocks end
// exactly at TOTAL.
constexpr Int64 TOTAL = Int64(1) << 30;
constexpr Int64 BLOCK = Int64(64) << 10;

// A text that does not parse gives a default Url and drops the error, so callers must check the
// result of what they do with the Url next.
Url UrlOfText(const char* text)
{
    Result<Url> url = Url::FromString(StringFromCString(text));
    return url ? url.GetValue() : Url();
}

void BM_Pipe_StreamPair1GiB(benchmark::State& state)
{
    std::vector<Char> block(size_t(BLOCK), 'x');
    for (auto _ : state)
    {
        // The pipe is opened inside the timed loop, as pipe2 is in the plain version, so both pay
        // for set-up and for the reader thread.
        Result<InOutputStreamRef> opened = UrlOfText("pipe:///").OpenInOutputStream();
        if (!opened)
        {
            state.SkipWithError("pipe:/// could not be opened");
            return;
        }
        InOutputStreamRef pipe = opened.GetValue();
        // The reader borrows the pipe by reference, so it has to be joined before the variable
        // leaves its scope.
        std::thread reader(
            [&pipe]
            {
                std::vector<Char> into(static_cast<size_t>(BLOCK));
                Int64 got = 0;
                while (got < TOTAL)
                {
                    // A read may deliver less than a block, so the loop adds up what arrived. It
                    // ends by count and needs no end of stream, as the pipe is closed only after
                    // the join.
                    Result<Int64> read = pipe.ReadEOS(into.data(), BLOCK);
                    if (!read || read.GetValue() == 0)
                        break;
                    got += read.GetValue();
                }
            });
        for (Int64 sent = 0; sent < TOTAL; sent += BLOCK)
            if (!pipe.Write(block.data(), BLOCK))
                break;
        // The reader may still be draining the last blocks here, so the join comes before Close.
        reader.join();
        (void)pipe.Close();
    }
    state.SetBytesProcessed(state.iterations() * TOTAL);
}
// Three iterations move 3 GiB. The work is split over two threads, so the rate is taken from wall
// time and not from the CPU time of the main thread.
BENCHMARK(BM_Pipe_StreamPair1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Pipe_PlainPair1GiB(benchmark::State& state)
{
    std::vector<char> block(size_t(BLOCK), 'x');
    for (auto _ : state)
    {
        // Index 0 is the reading end and index 1 the writing end.
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
        {
            state.SkipWithError("pipe2 failed");
            return;
        }
        std::thread reader(
            [&ends]
            {
                std::vector<char> into(static_cast<size_t>(BLOCK));
                Int64 got = 0;
                while (got < TOTAL)
                {
                    const ssize_t read = ::read(ends[0], into.data(), size_t(BLOCK));
                    if (read <= 0)
                        break;
                    got += read;
                }
            });
        for (Int64 sent = 0; sent < TOTAL;)
        {
            // A write may be accepted in part, so the count advances by what was written and not
            // by BLOCK.
            const ssize_t written = ::write(ends[1], block.data(), size_t(BLOCK));
            if (written <= 0)
                break;
            sent += written;
        }
        // The reader uses both the array and its descriptor, so it must be done before the ends
        // are closed.
        reader.join();
        close(ends[0]);
        close(ends[1]);
    }
    state.SetBytesProcessed(state.iterations() * TOTAL);
}
BENCHMARK(BM_Pipe_PlainPair1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Process_StartToFinishedNotification(benchmark::State& state)
{
    const Url program = UrlOfText("/bin/true");
    std::mutex lock;
    std::condition_variable finished;
    for (auto _ : state)
    {
        Result<SystemProcessObjectRef> made = SystemProcessInterface::CreateProcess(
            program, {}, SYSTEMPROCESSFLAGS::NONE, 0, ObjectRef(), ObjectRef(), ObjectRef());
        if (!made)
        {
            state.SkipWithError("CreateProcess failed");
            return;
        }
        // Declared inside the loop, so each round waits for its own process and not for the flag
        // of the previous one.
        bool done = false;
        // Connected before StartProcess: /bin/true can be over almost at once, and an observer
        // added later could miss the notification.
        Result<Int> connected = made.GetValue().ObservableProcessFinished(true).ConnectTyped<SystemProcessObjectRef>(
            [&](const SystemProcessObjectRef&) -> Result<void>
            {
                // Flag and notification stay under one lock. The waiter has either not tested the
                // flag yet or is already waiting, so the wake-up cannot fall between its test and
                // its sleep.
                std::lock_guard<std::mutex> guard(lock);
                done = true;
                finished.notify_all();
                return OK;
            });
        if (!connected || !made.GetValue().StartProcess())
        {
            state.SkipWithError("the start failed");
            return;
        }
        std::unique_lock<std::mutex> guard(lock);
        // The predicate covers a child that finished before this line as well as spurious
        // wake-ups.
        finished.wait(guard, [&] { return done; });
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Process_StartToFinishedNotification)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Process_PosixSpawnAndPidfdPoll(benchmark::State& state)
{
    char program[] = "/bin/true";
    char* const argv[] = {program, nullptr};
    for (auto _ : state)
    {
        pid_t child = -1;
        // The result is the error number itself and errno is not used. Null file actions and
        // attributes leave the child with the defaults.
        if (posix_spawn(&child, program, nullptr, nullptr, argv, environ) != 0)
        {
            state.SkipWithError("posix_spawn failed");
            return;
        }
        // A pidfd becomes readable when its process ends, so the poll, with no timeout, sleeps
        // until the exit.
        const int pidfd = int(syscall(SYS_pidfd_open, child, 0));
        pollfd entry{pidfd, POLLIN, 0};
        (void)poll(&entry, 1, -1);
        // The poll only reports the exit; waitid collects the child, which would otherwise stay a
        // zombie for the rest of the run.
        siginfo_t info;
        (void)waitid(P_PID, id_t(child), &info, WEXITED);
        close(pidfd);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Process_PosixSpawnAndPidfdPoll)->Unit(benchmark::kMicrosecond)->UseRealTime();

#if ZELVO_BENCH_WITH_LIBUV
void BM_Process_LibuvSpawnExitCallback(benchmark::State& state)
{
    uv_loop_t* loop = uv_default_loop();
    char program[] = "/bin/true";
    char* argv[] = {program, nullptr};
    for (auto _ : state)
    {
        // The handle may live on the stack because uv_run returns only after the exit callback has
        // run and the close has completed.
        uv_process_t child;
        uv_process_options_t options{};
        options.file = program;
        options.args = argv;
        // libuv needs a handle closed before its memory goes away, and the closed handle also lets
        // the loop run out of work.
        options.exit_cb = [](uv_process_t* process, int64_t, int) { uv_close(reinterpret_cast<uv_handle_t*>(process), nullptr); };
        if (uv_spawn(loop, &child, &options) != 0)
        {
            state.SkipWithError("uv_spawn failed");
            return;
        }
        uv_run(loop, UV_RUN_DEFAULT);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Process_LibuvSpawnExitCallback)->Unit(benchmark::kMicrosecond)->UseRealTime();
#endif

} // namespace

int main(int argc, char** argv)
{
    return benchsupport::RunOnReleaseMemory(argc, argv, true);
}
