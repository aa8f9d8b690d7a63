// Module discovery beside its peers: FindModuleFiles and the sort over a tree of 1,000 files (10 folders of 100
// files, 100 of them module files) against std::filesystem::recursive_directory_iterator and nftw, each with a
// suffix filter and std::sort by strverscmp. Then LoadDll and the release of a library against a bare dlopen and
// dlclose, and the bounded reader of the dynamic section against the same walk without checks.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <ftw.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "general_modules.h"
#include "sys_posix/zelvo/posix_dll.h"
#include "zelvo/dll.h"
#include "zelvo/objectsystem.h"
#include "zelvo_test/fileurl.h"

using namespace zelvo;

namespace
{

// Holds what the benchmarks below share. The constructor does its work in order and returns early
// when the object system does not start or the url cannot be made; ok then stays false, and the
// tree benchmarks skip themselves with an error.
struct Setup
{
    Bool ok = false;
    std::string root;
    Url url;
    std::string libstdcxx;

    Setup()
    {
        if (!StartObjectSystem())
            return;
        root = (std::filesystem::temp_directory_path() / "zelvo-module-discovery-bench").string();
        // Files left by an earlier run would change the counts, so the tree is built anew. With an
        // error code passed in, remove_all reports a failure there instead of throwing; a missing
        // folder is no failure.
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
        for (int folder = 0; folder < 10; ++folder)
        {
            const std::string path = root + "/folder" + std::to_string(folder);
            std::filesystem::create_directories(path);
            for (int file = 0; file < 100; ++file)
            {
                // Files 0 to 9 of each folder become module files such as "mod3.module.xdl64",
                // files 10 to 99 become names such as "data42.txt", so a search has to reject nine
                // files for each one it keeps.
                const std::string name = file < 10 ? "mod" + std::to_string(file) + ".module.xdl64"
                                                   : "data" + std::to_string(file) + ".txt";
                std::ofstream(path + "/" + name) << "x";
            }
        }
        Result<Url> made = zelvotest::FileUrl(root.c_str());
        if (!made)
            return;
        url = made.GetValue();
        // RTLD_NOLOAD loads nothing: it yields a handle only if the library is already in the
        // process. The handle still counts as a reference, which the dlclose below gives back.
        void* handle = dlopen("libstdc++.so.6", RTLD_LAZY | RTLD_NOLOAD);
        if (handle)
        {
            struct link_map* map = nullptr;
            // The name belongs to the loader's link map, so it is copied into the string while the
            // handle is still held.
            if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map)
                libstdcxx = map->l_name;
            dlclose(handle);
        }
        ok = true;
    }
};

Setup& GetSetup()
{
    // Built on the first call and kept until the program ends, so the benchmarks share one tree
    // and building it stays outside their timed loops, as long as they call this before looping.
    static Setup setup;
    return setup;
}

bool VersionLess(const std::string& a, const std::string& b)
{
    // Digit runs compare by value, so "folder2" sorts before "folder10", where a plain string
    // comparison would put it after.
    return strverscmp(a.c_str(), b.c_str()) < 0;
}

bool IsModuleFile(const std::string& name)
{
    // The size test comes first because size() - 6 would wrap around for a shorter name. It also
    // refuses a bare ".xdl64". For "mod3.module.xdl64", 17 characters long, the comparison starts
    // at index 11.
    return name.size() > 6 && name.compare(name.size() - 6, 6, ".xdl64") == 0;
}

void BM_FindModuleFiles(benchmark::State& state)
{
    Setup& setup = GetSetup();
    if (!setup.ok)
        return state.SkipWithError("no tree");
    for (auto _ : state)
    {
        // Fresh lists in each round, so no round finds the results of the one before; building and
        // destroying them is part of the measured time.
        ModuleSearchLists lists;
        if (!FindModuleFiles(lists, setup.url))
            return state.SkipWithError("search failed");
        // The found files are the keys of a map, so they are copied into an array that can be
        // sorted.
        BaseArray<Url> files;
        for (const auto& entry : lists.foundFiles)
            (void)files.Append(entry.GetKey());
        if (!SortModuleFiles(files))
            return state.SkipWithError("sort failed");
        benchmark::DoNotOptimize(files.GetCount());
    }
}
BENCHMARK(BM_FindModuleFiles)->Unit(benchmark::kMicrosecond);

void BM_RecursiveDirectoryIterator(benchmark::State& state)
{
    Setup& setup = GetSetup();
    if (!setup.ok)
        return state.SkipWithError("no tree");
    for (auto _ : state)
    {
        std::vector<std::string> files;
        // Linked folders are followed, as nftw does below with its flags at 0.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(
                 setup.root, std::filesystem::directory_options::follow_directory_symlink))
            if (entry.is_regular_file() && IsModuleFile(entry.path().filename().string()))
                files.push_back(entry.path().string());
        std::sort(files.begin(), files.end(), &VersionLess);
        benchmark::DoNotOptimize(files.size());
    }
}
BENCHMARK(BM_RecursiveDirectoryIterator)->Unit(benchmark::kMicrosecond);

// nftw hands no user pointer to its callback, so the list to fill is passed through this global.
// It points to a local of the current round in BM_Nftw and must be set before each walk.
std::vector<std::string>* g_nftwFiles = nullptr;

int CollectModuleFile(const char* path, const struct stat*, int type, struct FTW* at)
{
    // at->base is the offset of the file name within path, so the suffix test sees the name alone.
    if (type == FTW_F && IsModuleFile(path + at->base))
        g_nftwFiles->push_back(path);
    // Any other value than 0 would end the walk early.
    return 0;
}

void BM_Nftw(benchmark::State& state)
{
    Setup& setup = GetSetup();
    if (!setup.ok)
        return state.SkipWithError("no tree");
    for (auto _ : state)
    {
        std::vector<std::string> files;
        g_nftwFiles = &files;
        // 32 limits how many directories nftw keeps open at once; a deeper tree would still be
        // walked, only more slowly.
        nftw(setup.root.c_str(), &CollectModuleFile, 32, 0);
        std::sort(files.begin(), files.end(), &VersionLess);
        benchmark::DoNotOptimize(files.size());
    }
}
BENCHMARK(BM_Nftw)->Unit(benchmark::kMicrosecond);

void BM_LoadDllAndRelease(benchmark::State& state)
{
    // Setup comes before the url is made, since its constructor starts the object system.
    Setup& setup = GetSetup();
    Result<Url> file = zelvotest::FileUrl(ZELVO_BENCH_FIXTURE_MODULE);
    if (!setup.ok || !file)
        return state.SkipWithError("no fixture");
    for (auto _ : state)
    {
        // The reference goes out of scope at the end of each round, so letting go of the library
        // is timed together with loading it.
        Result<DllRef> loaded = DllInterface::LoadDll(file.GetValue(), false, false, -1);
        if (!loaded)
            return state.SkipWithError("load failed");
        benchmark::DoNotOptimize(loaded.GetValue().GetPointer());
    }
}
BENCHMARK(BM_LoadDllAndRelease)->Unit(benchmark::kMicrosecond);

void BareDlopen(benchmark::State& state, int flags)
{
    for (auto _ : state)
    {
        void* handle = dlopen(ZELVO_BENCH_FIXTURE_MODULE, flags);
        if (!handle)
            return state.SkipWithError("load failed");
        benchmark::DoNotOptimize(handle);
        // Without this the library would stay loaded, and later rounds would only raise its
        // reference count instead of loading it.
        dlclose(handle);
    }
}
void BM_DlopenNow(benchmark::State& state)
{
    // RTLD_NOW binds all undefined symbols during dlopen; the lazy variant below leaves functions
    // until their first call, which never comes here, so the difference is the cost of binding.
    BareDlopen(state, RTLD_NOW | RTLD_LOCAL);
}
void BM_DlopenLazy(benchmark::State& state)
{
    BareDlopen(state, RTLD_LAZY | RTLD_LOCAL);
}
BENCHMARK(BM_DlopenNow)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DlopenLazy)->Unit(benchmark::kMicrosecond);

// The floor: the same walk over the mapped file, trusting every word of it.
size_t UncheckedNeededCount(const char* path)
{
    const int descriptor = open(path, O_RDONLY | O_CLOEXEC);
    struct stat status;
    fstat(descriptor, &status);
    // The whole file is mapped from offset 0, so a file offset becomes a pointer by adding it to
    // image.
    const auto* image =
        static_cast<const unsigned char*>(mmap(nullptr, size_t(status.st_size), PROT_READ, MAP_PRIVATE, descriptor, 0));
    const auto* header = reinterpret_cast<const Elf64_Ehdr*>(image);
    const auto* segments = reinterpret_cast<const Elf64_Phdr*>(image + header->e_phoff);
    const Elf64_Dyn* dynamic = nullptr;
    for (int index = 0; index < header->e_phnum; ++index)
        if (segments[index].p_type == PT_DYNAMIC)
            dynamic = reinterpret_cast<const Elf64_Dyn*>(image + segments[index].p_offset);
    // DT_STRTAB gives the string table as a virtual address, while the mapping is laid out by file
    // offset, so it has to be translated through the loadable segment that contains it.
    Elf64_Addr table = 0;
    for (const Elf64_Dyn* entry = dynamic; entry && entry->d_tag != DT_NULL; ++entry)
        if (entry->d_tag == DT_STRTAB)
            table = entry->d_un.d_ptr;
    Elf64_Off tableOffset = 0;
    // With p_vaddr 0x2000, p_offset 0x1000 and a table at 0x2300, the offset becomes 0x300 +
    // 0x1000 = 0x1300.
    for (int index = 0; index < header->e_phnum; ++index)
        if (segments[index].p_type == PT_LOAD && table >= segments[index].p_vaddr &&
            table < segments[index].p_vaddr + segments[index].p_filesz)
            tableOffset = table - segments[index].p_vaddr + segments[index].p_offset;
    // The names are copied into strings, not just counted, so that the walk also pays for building
    // a list, as the reader that fills info.needed does.
    std::vector<std::string> needed;
    for (const Elf64_Dyn* entry = dynamic; entry && entry->d_tag != DT_NULL; ++entry)
        if (entry->d_tag == DT_NEEDED)
            needed.emplace_back(reinterpret_cast<const char*>(image + tableOffset + entry->d_un.d_val));
    munmap(const_cast<unsigned char*>(image), size_t(status.st_size));
    close(descriptor);
    return needed.size();
}

void BM_BoundedElfReader(benchmark::State& state, const char* which)
{
    // Only the first letter decides: "fixture" takes the module, "libstdcxx" the path found by
    // Setup. The path is settled before the loop, so a first call of GetSetup is not timed.
    const std::string path = which[0] == 'f' ? ZELVO_BENCH_FIXTURE_MODULE : GetSetup().libstdcxx;
    for (auto _ : state)
    {
        ElfDynamicInfo info;
        if (!ReadElfDynamicInfoFromFile(path.c_str(), info))
            return state.SkipWithError("unreadable");
        benchmark::DoNotOptimize(info.needed.size());
    }
}
void BM_UncheckedElfWalk(benchmark::State& state, const char* which)
{
    const std::string path = which[0] == 'f' ? ZELVO_BENCH_FIXTURE_MODULE : GetSetup().libstdcxx;
    for (auto _ : state)
        benchmark::DoNotOptimize(UncheckedNeededCount(path.c_str()));
}
// The second argument names the case in the report, as in BM_BoundedElfReader/fixture; the third
// is passed on as which.
BENCHMARK_CAPTURE(BM_BoundedElfReader, fixture, "fixture")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_UncheckedElfWalk, fixture, "fixture")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BoundedElfReader, libstdcxx, "libstdcxx")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_UncheckedElfWalk, libstdcxx, "libstdcxx")->Unit(benchmark::kMicrosecond);

} // namespace
