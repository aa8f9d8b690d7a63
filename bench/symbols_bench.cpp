// Symbol names of 1,000 return addresses inside the benchmark program's own exported functions: FindSymbol (no
// cache: dladdr, the demangler and the module name) and PrivateFindSymbol with a warm symbol cache, against
// libdw's dwfl_addrmodule + dwfl_module_addrname on a warm session (its symbol table read once) and, as the
// floor, a bare dladdr + abi::__cxa_demangle per address. Every contender leaves the name and the module's name
// in blocks of the sizes the error objects pass. per_lookup is the time of one lookup.
#include <cxxabi.h>
#include <dlfcn.h>
#include <elfutils/libdwfl.h>
#include <gelf.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"

#include "sys_posix/zelvo/posix_backtrace.h"
#include "zelvo/stacktrace.h"

using namespace zelvo;

namespace
{

constexpr size_t ADDRESSES = 1000;

const Dwfl_Callbacks g_callbacks = {dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr, nullptr};

// libdw's view of this process, made once: the modules reported from /proc, symbol tables read on first use.
Dwfl* Session()
{
    static Dwfl* session = []
    {
        Dwfl* dwfl = dwfl_begin(&g_callbacks);
        if (dwfl && (dwfl_linux_proc_report(dwfl, getpid()) != 0 || dwfl_report_end(dwfl, nullptr, nullptr) != 0))
        {
            dwfl_end(dwfl);
            dwfl = nullptr;
        }
        return dwfl;
    }();
    return session;
}

// 1,000 addresses in the middle of distinct exported functions of the program (where a call inside them would
// return to), spread over its whole code; each one names its function through dladdr too, so every contender
// has a symbol to find.
const std::vector<void*>& Addresses()
{
    static const std::vector<void*> addresses = []
    {
        std::vector<void*> found;
        Dwfl* dwfl = Session();
        Dwfl_Module* program =
            dwfl ? dwfl_addrmodule(dwfl, Dwarf_Addr(reinterpret_cast<UIntPtr>(&PosixDemangle))) : nullptr;
        const int count = program ? dwfl_module_getsymtab(program) : -1;
        for (int i = 0; i < count; ++i)
        {
            GElf_Sym symbol;
            GElf_Addr start = 0;
            if (!dwfl_module_getsym_info(program, i, &symbol, &start, nullptr, nullptr, nullptr))
                continue;
            if (GELF_ST_TYPE(symbol.st_info) != STT_FUNC || GELF_ST_BIND(symbol.st_info) == STB_LOCAL ||
                symbol.st_size < 4)
                continue;
            void* inside = reinterpret_cast<void*>(UIntPtr(start + symbol.st_size / 2));
            Dl_info info = {};
            if (dladdr(inside, &info) == 0 || info.dli_saddr != reinterpret_cast<void*>(UIntPtr(start)))
                continue;
            found.push_back(inside);
        }
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());
        std::vector<void*> spread;
        for (size_t i = 0; i < ADDRESSES && found.size() >= ADDRESSES; ++i)
            spread.push_back(found[i * found.size() / ADDRESSES]);
        if (spread.size() != ADDRESSES)
            std::fprintf(stderr, "only %zu exported functions were found\n", found.size());
        return spread;
    }();
    return addresses;
}

void CopyCut(const char* text, Char* block, size_t size)
{
    const size_t length = text ? std::min(std::strlen(text), size - 1) : 0;
    std::memcpy(block, text ? text : "", length);
    block[length] = 0;
}

// Runs lookup(address) over the 1,000 addresses each round.
template <typename LOOKUP> void RunLookups(benchmark::State& state, LOOKUP lookup)
{
    const std::vector<void*>& addresses = Addresses();
    if (addresses.size() != ADDRESSES)
    {
        state.SkipWithError("the program's functions could not be listed");
        return;
    }
    // The first round warms what the contender keeps (a cache, a symbol table).
    for (void* address : addresses)
        lookup(address);
    for (auto _ : state)
        for (void* address : addresses)
            lookup(address);
    state.SetItemsProcessed(state.iterations() * Int(ADDRESSES));
    state.counters["per_lookup"] = benchmark::Counter(double(ADDRESSES), benchmark::Counter::kIsIterationInvariantRate |
                                                                             benchmark::Counter::kInvert);
}

void BM_FindSymbol(benchmark::State& state)
{
    Char name[STACKTRACE_NAME_BYTES];
    Char module[STACKTRACE_MODULE_BYTES];
    RunLookups(state,
               [&](void* address)
               {
                   Int line = 0;
                   benchmark::DoNotOptimize(StackTraceInterface::FindSymbol(
                       UInt(reinterpret_cast<UIntPtr>(address)), Block<Char>(name), Block<Char>(module), line));
               });
}
BENCHMARK(BM_FindSymbol);

void BM_PrivateFindSymbol_WarmCache(benchmark::State& state)
{
    Char name[STACKTRACE_NAME_BYTES];
    Char module[STACKTRACE_MODULE_BYTES];
    SymbolCache cache;
    RunLookups(state,
               [&](void* address)
               {
                   Int line = 0;
                   benchmark::DoNotOptimize(StackTraceImpl::PrivateFindSymbol(
                       UInt(reinterpret_cast<UIntPtr>(address)), Block<Char>(name), Block<Char>(module), line, &cache));
               });
    FreeSymbolCache(cache);
}
BENCHMARK(BM_PrivateFindSymbol_WarmCache);

// The mangled name, as libdw gives it, and the module's name.
void BM_Peer_LibdwAddrname(benchmark::State& state)
{
    Dwfl* dwfl = Session();
    if (!dwfl)
    {
        state.SkipWithError("libdw could not report the process");
        return;
    }
    Char name[STACKTRACE_NAME_BYTES];
    Char module[STACKTRACE_MODULE_BYTES];
    RunLookups(state,
               [&](void* address)
               {
                   const Dwarf_Addr at = Dwarf_Addr(reinterpret_cast<UIntPtr>(address));
                   Dwfl_Module* found = dwfl_addrmodule(dwfl, at);
                   CopyCut(found ? dwfl_module_addrname(found, at) : nullptr, name, sizeof(name));
                   CopyCut(found
                               ? dwfl_module_info(found, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)
                               : nullptr,
                           module, sizeof(module));
                   benchmark::DoNotOptimize(name);
                   benchmark::DoNotOptimize(module);
               });
}
BENCHMARK(BM_Peer_LibdwAddrname);

void BM_Peer_DladdrDemangle(benchmark::State& state)
{
    Char name[STACKTRACE_NAME_BYTES];
    Char module[STACKTRACE_MODULE_BYTES];
    RunLookups(state,
               [&](void* address)
               {
                   Dl_info info = {};
                   if (dladdr(address, &info) == 0)
                       return;
                   int status = 0;
                   char* demangled =
                       info.dli_sname ? abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status) : nullptr;
                   CopyCut(demangled ? demangled : info.dli_sname, name, sizeof(name));
                   std::free(demangled);
                   const char* file = info.dli_fname ? std::strrchr(info.dli_fname, '/') : nullptr;
                   CopyCut(file ? file + 1 : info.dli_fname, module, sizeof(module));
                   benchmark::DoNotOptimize(name);
                   benchmark::DoNotOptimize(module);
               });
}
BENCHMARK(BM_Peer_DladdrDemangle);

} // namespace

int main(int argc, char** argv)
{
    return benchsupport::RunOnReleaseMemory(argc, argv, false);
}
