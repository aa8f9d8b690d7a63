// The file iterator over a folder of 10,000 files beside std::filesystem::directory_iterator, a bare
// opendir/readdir loop (the floor of a names-only walk) and fts_open/fts_read with FTS_PHYSICAL (one stat per
// entry): a walk reading names only, and one reading name, kind and size.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <fts.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "zelvo/iobrowse.h"
#include "zelvo/objectsystem.h"
#include "zelvo/url.h"
#include "zelvo_test/fileurl.h"

using namespace zelvo;

namespace
{

// The number of files the folder is filled with, and also the item count each benchmark reports
// per round. Entries are not counted for the rate, so it is right only while the folder holds
// exactly these files.
constexpr int FILES = 10000;

// The folder is made once beside the benchmark and kept for later runs.
struct Setup
{
    // Becomes true only at the end of the constructor, so any early return leaves it false and the
    // benchmarks skip themselves.
    Bool ok = false;
    std::string folder = ZELVO_BROWSE_BENCH_FOLDER;
    Url url;

    Setup()
    {
        // The object system has to run before the Url is made and browsed below.
        if (!StartObjectSystem())
            return;
        // The error is not looked at here; a folder that could not be made shows up when the first
        // file fails to open.
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
        for (int i = 0; i < FILES; ++i)
        {
            const std::string path = folder + "/file" + std::to_string(i) + ".txt";
            // Files that exist are left alone, so a later run creates only what is missing, and an
            // interrupted first run is completed by the next one.
            if (::access(path.c_str(), F_OK) == 0)
                continue;
            const int file = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
            if (file < 0)
                return;
            (void)!::write(file, "x", size_t(i % 7));
            ::close(file);
        }
        Result<Url> made = zelvotest::FileUrl(folder.c_str());
        if (!made)
            return;
        url = made.GetValue();
        ok = true;
    }
};

Setup& Folder()
{
    // Built on the first call and shared by all the benchmarks. Each one calls this ahead of its
    // loop, so making the files is never timed.
    static Setup setup;
    return setup;
}

void BM_NamesOnly_Zelvo(benchmark::State& state)
{
    Setup& setup = Folder();
    if (!setup.ok)
        return state.SkipWithError("no folder");
    for (auto _ : state)
    {
        // The iterator is made anew in each round, so opening the folder is part of the measured
        // walk.
        Result<IoBrowseRef> browse = setup.url.GetBrowseIterator(0);
        Int count = 0;
        // HasEntry is asked before the first entry is read and ends the walk, which is why the
        // result of GetNext can be dropped. The reference stays valid because browse lives until
        // the end of the round.
        for (const IoBrowseRef& it = browse.GetValue(); it.HasEntry(); (void)it.GetNext())
        {
            // A whole Url is obtained for each entry just to read its name, so that cost belongs
            // to this rate.
            const Url path = it.GetCurrentPath();
            benchmark::DoNotOptimize(path.GetName());
            ++count;
        }
        benchmark::DoNotOptimize(count);
    }
    state.SetItemsProcessed(state.iterations() * FILES);
}
BENCHMARK(BM_NamesOnly_Zelvo)->Unit(benchmark::kMillisecond);

void BM_NamesOnly_StdFilesystem(benchmark::State& state)
{
    Setup& setup = Folder();
    if (!setup.ok)
        return state.SkipWithError("no folder");
    for (auto _ : state)
    {
        size_t count = 0;
        // The standard iterator leaves out "." and ".." by itself, so no filter is needed here.
        for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(setup.folder))
        {
            benchmark::DoNotOptimize(entry.path().filename());
            ++count;
        }
        benchmark::DoNotOptimize(count);
    }
    state.SetItemsProcessed(state.iterations() * FILES);
}
BENCHMARK(BM_NamesOnly_StdFilesystem)->Unit(benchmark::kMillisecond);

void BM_NamesOnly_Readdir(benchmark::State& state)
{
    Setup& setup = Folder();
    if (!setup.ok)
        return state.SkipWithError("no folder");
    for (auto _ : state)
    {
        DIR* folder = ::opendir(setup.folder.c_str());
        size_t bytes = 0;
        while (const dirent* entry = ::readdir(folder))
        {
            // readdir does return "." and "..", so they are dropped to match the other walks.
            // Adding up the lengths makes the loop read each name.
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                bytes += std::strlen(entry->d_name);
        }
        ::closedir(folder);
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * FILES);
}
BENCHMARK(BM_NamesOnly_Readdir)->Unit(benchmark::kMillisecond);

void BM_KindAndSize_Zelvo(benchmark::State& state)
{
    Setup& setup = Folder();
    if (!setup.ok)
        return state.SkipWithError("no folder");
    for (auto _ : state)
    {
        Result<IoBrowseRef> browse = setup.url.GetBrowseIterator(0);
        Int64 total = 0;
        for (const IoBrowseRef& it = browse.GetValue(); it.HasEntry(); (void)it.GetNext())
        {
            benchmark::DoNotOptimize(it.GetCurrentPath().GetName());
            // Only entries without the directory flag add their size.
            if ((it.IoGetFlags() & IOBROWSEFLAGS::IS_DIRECTORY) == IOBROWSEFLAGS::NONE)
                total += it.GetSize();
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * FILES);
}
BENCHMARK(BM_KindAndSize_Zelvo)->Unit(benchmark::kMillisecond);

void BM_KindAndSize_StdFilesystem(benchmark::State& state)
{
    Setup& setup = Folder();
    if (!setup.ok)
        return state.SkipWithError("no folder");
    for (auto _ : state)
    {
        std::uintmax_t total = 0;
        for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(setup.folder))
        {
            benchmark::DoNotOptimize(entry.path().filename());
            // symlink_status describes the entry itself, while is_directory and file_size below
            // follow a link to its target.
            benchmark::DoNotOptimize(entry.symlink_status());
            if (!entry.is_directory())
                total += entry.file_size();
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * FILES);
}
BENCHMARK(BM_KindAndSize_StdFilesystem)->Unit(benchmark::kMillisecond);

void BM_KindAndSize_Fts(benchmark::State& state)
{
    Setup& setup = Folder();
    if (!setup.ok)
        return state.SkipWithError("no folder");
    for (auto _ : state)
    {
        // fts_open expects a null-terminated list of mutable paths, hence the array and the
        // non-const data().
        char* roots[] = {setup.folder.data(), nullptr};
        // FTS_NOCHDIR keeps the walk from changing the working directory of the process.
        FTS* walk = ::fts_open(roots, FTS_PHYSICAL | FTS_NOCHDIR, nullptr);
        off_t total = 0;
        while (FTSENT* entry = ::fts_read(walk))
        {
            // Level 0 is the folder itself, which fts reports both before and after its contents;
            // neither visit is an entry.
            if (entry->fts_level == 0)
                continue;
            benchmark::DoNotOptimize(entry->fts_name);
            // Skipping a directory keeps the walk on one level, as the other walkers do.
            if (entry->fts_info == FTS_D)
                ::fts_set(walk, entry, FTS_SKIP);
            else if (entry->fts_statp)
                total += entry->fts_statp->st_size;
        }
        ::fts_close(walk);
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * FILES);
}
BENCHMARK(BM_KindAndSize_Fts)->Unit(benchmark::kMillisecond);

} // namespace
