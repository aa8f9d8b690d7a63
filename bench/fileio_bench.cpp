// Local file IO through "file" Urls against the system calls and the C++ standard streams, side by side in one
// run, over a 256 MiB file in the build folder (written once, so that the page cache is warm): reading and writing
// in 4 KiB and 1 MiB blocks, 16-byte reads against fread on a buffered FILE*, and copies (Url::IoCopyFile against a
// copy_file_range loop and std::filesystem::copy_file; the stream copy from a block of memory against write(2)).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zelvo/ioconnection.h"
#include "zelvo/iostream.h"
#include "zelvo/objectsystem.h"
#include "zelvo/url.h"

using namespace zelvo;

namespace
{

// The cast comes before the shift, so the product 268435456 is formed in 64 bits. The write loops
// step by whole blocks and never shorten the last one, so each block size must divide this number:
// 4096 gives 65536 writes and 1 MiB gives 256. Another size would read past the end of the source
// bytes.
constexpr Int64 FILE_BYTES = Int64(256) << 20;
// The 16-byte reads take the first 16 MiB (a million reads a pass).
constexpr Int64 SMALL_READ_BYTES = Int64(16) << 20;
// Given to Iterations(), so the library does not choose the count itself; a block row moves 5 *
// 256 MiB = 1.25 GiB.
constexpr int PASSES = 5;

// The constructor works in steps and returns at the first one that fails, leaving ok false; the
// destructor still runs then and clears away what had been made.
struct Files
{
    Bool ok = false;
    std::string folder;
    std::string source;
    std::string target;
    Url sourceUrl;
    Url targetUrl;
    std::vector<char> bytes;

    Files()
    {
        // Comes before the folder is named, so a failure here leaves folder empty and the
        // destructor has nothing to remove.
        if (!StartObjectSystem())
            return;
        // The error_code overloads report failure without throwing. If the link cannot be read,
        // the path is empty and the current folder is used instead.
        std::error_code ignored;
        folder = std::filesystem::read_symlink("/proc/self/exe", ignored).parent_path().string();
        if (folder.empty())
            folder = ".";
        // The process id keeps two runs at the same time from sharing a folder.
        folder += "/zelvo_fileio_bench_" + std::to_string(getpid());
        // This returns false for a directory that already exists as well as for an error, so the
        // setup goes on only in a folder it has just made.
        if (!std::filesystem::create_directory(folder, ignored))
            return;
        source = folder + "/source.bin";
        target = folder + "/target.bin";
        bytes.resize(size_t(FILE_BYTES));
        // A cheap, non-constant pattern: the value mostly rises by one per byte and now and then
        // skips one (index 42 gives 42, index 43 gives 44). Cut to 8 bits, it repeats after 32768
        // bytes.
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = char((i * 131) >> 7);
        std::FILE* file = std::fopen(source.c_str(), "wb");
        if (!file)
            return;
        // The result is stored first so that fclose runs whether or not the write was complete.
        // fclose also flushes the buffered rest, so its failure counts as a failed write.
        const Bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
        if (std::fclose(file) != 0 || !written)
            return;
        // Written back and read once, so that every row finds the file in the page cache and none pays for the
        // write-back.
        if (!ReadWhole(source))
            return;
        // The last step; ok becomes true only when everything before it has succeeded and both
        // Urls took their paths.
        ok = MakeUrl(source, sourceUrl) && MakeUrl(target, targetUrl);
    }

    // Returns true only if the flush worked and exactly FILE_BYTES came back, so it also checks
    // the length of the file just written.
    static Bool ReadWhole(const std::string& path)
    {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        if (fsync(fd) != 0)
        {
            close(fd);
            return false;
        }
        std::vector<char> block(size_t(1) << 20);
        Int64 total = 0;
        // read gives 0 at the end and -1 on an error, and both end the loop; the comparison of the
        // total tells a full pass from a broken one.
        for (ssize_t got; (got = read(fd, block.data(), block.size())) > 0;)
            total += got;
        close(fd);
        return total == FILE_BYTES;
    }
    // The one instance is a function-local static, so this runs at normal program exit, after the
    // last row.
    ~Files()
    {
        std::error_code ignored;
        if (!folder.empty())
            std::filesystem::remove_all(folder, ignored);
    }

    static Bool MakeUrl(const std::string& path, Url& url)
    {
        String text;
        return text.SetCString(path.c_str()) && url.SetSystemPath(text);
    }
};

// The instance is built on the first call, which Ready makes from inside a row. A run whose filter
// selects no row therefore writes no file.
Files& GetFiles()
{
    static Files files;
    return files;
}

// Each row calls this before its timed loop, so the first one to run pays for the setup outside
// its timing. On false the row is already marked as failed and must return without touching the
// files.
Bool Ready(benchmark::State& state)
{
    if (GetFiles().ok)
        return true;
    state.SkipWithError("the object system or the 256 MiB file could not be made");
    return false;
}

// Takes the bytes of one pass and multiplies by the passes made. Rows call it after the loop, so
// one that left early with an error reports no throughput.
void Count(benchmark::State& state, Int64 bytes)
{
    state.SetBytesProcessed(Int64(state.iterations()) * bytes);
}

// ---- Reading in blocks.

void BM_Read_Zelvo(benchmark::State& state)
{
    if (!Ready(state))
        return;
    std::vector<char> buffer(size_t(state.range(0)));
    for (auto _ : state)
    {
        // Opening and closing belong to the timed pass here and in the peer rows, so the figures
        // stay comparable.
        Result<InputStreamRef> stream = GetFiles().sourceUrl.OpenInputStream();
        if (!stream)
            return state.SkipWithError("open failed");
        Int64 total = 0;
        for (;;)
        {
            // A failed read and a count of 0 both leave the loop; the total below decides which it
            // was. Adding the returned count instead of the buffer size allows for short reads.
            Result<Int64> read = stream.GetValue().ReadEOS(buffer.data(), Int64(buffer.size()));
            if (!read || read.GetValue() == 0)
                break;
            total += read.GetValue();
        }
        // Close stands first in the condition so that it is called even when the total is wrong.
        if (!stream.GetValue().Close() || total != FILE_BYTES)
            return state.SkipWithError("read failed");
    }
    Count(state, FILE_BYTES);
}

void BM_Read_Posix(benchmark::State& state)
{
    if (!Ready(state))
        return;
    std::vector<char> buffer(size_t(state.range(0)));
    for (auto _ : state)
    {
        const int fd = open(GetFiles().source.c_str(), O_RDONLY | O_CLOEXEC);
        Int64 total = 0;
        // The test of fd inside the condition skips the loop after a failed open, and the check
        // below then reports it before close could be given a negative descriptor.
        for (ssize_t got; fd >= 0 && (got = read(fd, buffer.data(), buffer.size())) > 0;)
            total += got;
        if (fd < 0 || close(fd) != 0 || total != FILE_BYTES)
            return state.SkipWithError("read failed");
    }
    Count(state, FILE_BYTES);
}

void BM_Read_Ifstream(benchmark::State& state)
{
    if (!Ready(state))
        return;
    std::vector<char> buffer(size_t(state.range(0)));
    for (auto _ : state)
    {
        std::ifstream in(GetFiles().source, std::ios::binary);
        Int64 total = 0;
        // A read that gets fewer bytes than asked for sets the fail state but still leaves its
        // count in gcount, so the second test keeps a partial last block. The next read on the
        // failed stream sets gcount to 0 and ends the loop.
        while (in.read(buffer.data(), std::streamsize(buffer.size())) || in.gcount() > 0)
            total += in.gcount();
        if (total != FILE_BYTES)
            return state.SkipWithError("read failed");
    }
    Count(state, FILE_BYTES);
}

// ---- Writing in blocks (the file made anew each pass).

void BM_Write_Zelvo(benchmark::State& state)
{
    if (!Ready(state))
        return;
    const Int64 block = state.range(0);
    const char* bytes = GetFiles().bytes.data();
    for (auto _ : state)
    {
        Result<OutputStreamRef> stream = GetFiles().targetUrl.OpenOutputStream();
        if (!stream)
            return state.SkipWithError("open failed");
        for (Int64 at = 0; at < FILE_BYTES; at += block)
        {
            if (!stream.GetValue().Write(bytes + at, block))
                return state.SkipWithError("write failed");
        }
        if (!stream.GetValue().Close())
            return state.SkipWithError("close failed");
    }
    Count(state, FILE_BYTES);
}

void BM_Write_Posix(benchmark::State& state)
{
    if (!Ready(state))
        return;
    const Int64 block = state.range(0);
    const char* bytes = GetFiles().bytes.data();
    for (auto _ : state)
    {
        // O_TRUNC empties what an earlier pass or row left, so each pass writes the whole file
        // again.
        const int fd = open(GetFiles().target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0)
            return state.SkipWithError("open failed");
        for (Int64 at = 0; at < FILE_BYTES; at += block)
        {
            // A short write counts as a failure and is not continued, so a good pass is exactly
            // FILE_BYTES / block system calls.
            if (write(fd, bytes + at, size_t(block)) != ssize_t(block))
                return state.SkipWithError("write failed");
        }
        if (close(fd) != 0)
            return state.SkipWithError("close failed");
    }
    Count(state, FILE_BYTES);
}

void BM_Write_Ofstream(benchmark::State& state)
{
    if (!Ready(state))
        return;
    const Int64 block = state.range(0);
    const char* bytes = GetFiles().bytes.data();
    for (auto _ : state)
    {
        std::ofstream out(GetFiles().target, std::ios::binary | std::ios::trunc);
        for (Int64 at = 0; at < FILE_BYTES; at += block)
            out.write(bytes + at, std::streamsize(block));
        out.close();
        // Stream errors stay set, so one test after close covers every write in the loop and the
        // final flush.
        if (!out)
            return state.SkipWithError("write failed");
    }
    Count(state, FILE_BYTES);
}

// ---- 16-byte reads.

void BM_SmallRead_Zelvo(benchmark::State& state)
{
    if (!Ready(state))
        return;
    char buffer[16];
    for (auto _ : state)
    {
        Result<InputStreamRef> stream = GetFiles().sourceUrl.OpenInputStream();
        if (!stream)
            return state.SkipWithError("open failed");
        const InputStreamRef& in = stream.GetValue();
        // 16 MiB in steps of 16 makes 1048576 calls. The range lies well inside the file, so
        // anything but a full 16 bytes is an error and not the end.
        for (Int64 at = 0; at < SMALL_READ_BYTES; at += 16)
        {
            Result<Int64> read = in.ReadEOS(buffer, 16);
            if (!read || read.GetValue() != 16)
                return state.SkipWithError("read failed");
            benchmark::DoNotOptimize(buffer);
        }
        if (!in.Close())
            return state.SkipWithError("close failed");
    }
    Count(state, SMALL_READ_BYTES);
}

void BM_SmallRead_Fread(benchmark::State& state)
{
    if (!Ready(state))
        return;
    char buffer[16];
    for (auto _ : state)
    {
        std::FILE* file = std::fopen(GetFiles().source.c_str(), "rb");
        if (!file)
            return state.SkipWithError("open failed");
        for (Int64 at = 0; at < SMALL_READ_BYTES; at += 16)
        {
            // The FILE* keeps its default buffer, so most of these calls only copy from memory and
            // few reach the system.
            if (std::fread(buffer, 1, 16, file) != 16)
                return state.SkipWithError("read failed");
            benchmark::DoNotOptimize(buffer);
        }
        std::fclose(file);
    }
    Count(state, SMALL_READ_BYTES);
}

// ---- Copies.

void BM_Copy_Zelvo(benchmark::State& state)
{
    if (!Ready(state))
        return;
    for (auto _ : state)
    {
        // The target stays in place between passes, so from the second pass on the copy meets an
        // existing file.
        if (!GetFiles().sourceUrl.IoCopyFile(GetFiles().targetUrl, true))
            return state.SkipWithError("copy failed");
    }
    Count(state, FILE_BYTES);
}

void BM_Copy_CopyFileRange(benchmark::State& state)
{
    if (!Ready(state))
        return;
    for (auto _ : state)
    {
        const int in = open(GetFiles().source.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = open(GetFiles().target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        Int64 total = 0;
        // With null offsets the call uses and advances the positions of both descriptors, so the
        // loop needs no bookkeeping. Each call asks for at most 16 MiB, which makes at least 16
        // calls that copy; 0 at the end or -1 on an error stops it.
        for (ssize_t done; in >= 0 && out >= 0 && (done = copy_file_range(in, nullptr, out, nullptr, 16 << 20, 0)) > 0;)
            total += done;
        if (in >= 0)
            close(in);
        if (out < 0 || close(out) != 0 || total != FILE_BYTES)
            return state.SkipWithError("copy failed");
    }
    Count(state, FILE_BYTES);
}

void BM_Copy_Filesystem(benchmark::State& state)
{
    if (!Ready(state))
        return;
    for (auto _ : state)
    {
        std::error_code error;
        // overwrite_existing is needed because the target exists from the second pass on; without
        // it copy_file would report an error.
        std::filesystem::copy_file(GetFiles().source, GetFiles().target,
                                   std::filesystem::copy_options::overwrite_existing, error);
        if (error)
            return state.SkipWithError("copy failed");
    }
    Count(state, FILE_BYTES);
}

// The stream copy from memory: a block input stream over the bytes into the file's output stream.
void BM_CopyFromMemory_Zelvo(benchmark::State& state)
{
    if (!Ready(state))
        return;
    // 268435456 still fits a signed 32-bit integer; a file of 2 GiB or more would not.
    const Block<const Char> bytes(GetFiles().bytes.data(), Int(FILE_BYTES));
    for (auto _ : state)
    {
        // A new input stream is made each pass so that the copy starts again at the first byte.
        Result<InputStreamRef> input = CreateBlockInputStream(bytes, false);
        Result<OutputStreamRef> output = GetFiles().targetUrl.OpenOutputStream();
        if (!input || !output)
            return state.SkipWithError("open failed");
        if (!CopyStreamProgress(input.GetValue(), output.GetValue(), CopyProgressDelegate()) ||
            !output.GetValue().Close())
            return state.SkipWithError("copy failed");
    }
    Count(state, FILE_BYTES);
}

void BM_CopyFromMemory_Posix(benchmark::State& state)
{
    // The label is fixed text while the block size comes from the argument, so the registration
    // must keep passing 1 << 20 for it to be true.
    state.SetLabel("write(2) in 1 MiB blocks");
    BM_Write_Posix(state);
}

} // namespace

// The argument is the block size in bytes. Rows run in the order registered here, which puts each
// Zelvo row next to its peers.
BENCHMARK(BM_Read_Zelvo)->Arg(4096)->Arg(1 << 20)->Iterations(PASSES)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read_Posix)->Arg(4096)->Arg(1 << 20)->Iterations(PASSES)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read_Ifstream)->Arg(4096)->Arg(1 << 20)->Iterations(PASSES)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_Zelvo)->Arg(4096)->Arg(1 << 20)->Iterations(PASSES)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_Posix)->Arg(4096)->Arg(1 << 20)->Iterations(PASSES)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_Ofstream)->Arg(4096)->Arg(1 << 20)->Iterations(PASSES)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallRead_Zelvo)->Iterations(PASSES)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallRead_Fread)->Iterations(PASSES)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Copy_Zelvo)->Iterations(PASSES)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Copy_CopyFileRange)->Iterations(PASSES)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Copy_Filesystem)->Iterations(PASSES)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyFromMemory_Zelvo)->Iterations(PASSES)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyFromMemory_Posix)->Arg(1 << 20)->Iterations(PASSES)->Unit(benchmark::kMillisecond);
