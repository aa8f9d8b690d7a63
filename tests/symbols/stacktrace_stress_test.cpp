// Symbol lookups on eight threads while another thread adds module directories to the search path: the
// handler state and the directory set are shared, the names stay right.
#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "zelvo/debugallocator.h"
#include "zelvo/stacktrace.h"
#include "zelvo_test/fileurl.h"
#include "zelvo_test/racingthreads.h"

using namespace zelvo;

namespace symbolsstress
{

// Kept out of line so that the function has a body of its own, with an address the lookups can
// resolve.
__attribute__((noinline)) int ResolvedProbe(int x)
{
    // The empty statement with a memory clobber keeps the compiler from treating the function as a
    // pure computation and folding its calls away.
    asm volatile("" ::: "memory");
    return x + 1;
}

} // namespace symbolsstress

namespace
{

TEST(SymbolStress, ResolveWhileAddingSearchPaths)
{
    constexpr int RESOLVERS = 8;
    constexpr int LOOKUPS = 300;
    constexpr int FOLDERS = 200;
    // With backtraces off, AddSymbolSearchPath records no directory, and the path checks at the
    // end would find nothing.
    g_memoryBacktrace = true;
    std::atomic<int> wrong{0};
    // One byte past the start, so the address lies inside the function as a return address would.
    const UInt address = UInt(reinterpret_cast<UIntPtr>(&symbolsstress::ResolvedProbe)) + 1;
    zelvotest::RunTogether(RESOLVERS + 1,
                           [&](int t)
                           {
                               // Indices 0 to 7 resolve names, and index 8, the ninth thread, is
                               // the one that adds directories.
                               if (t == RESOLVERS)
                               {
                                   for (int i = 0; i < FOLDERS; ++i)
                                   {
                                       std::string path = "/stress/folder" + std::to_string(i) + "/lib.so";
                                       StackTraceImpl::AddSymbolSearchPath(zelvotest::FileUrl(path.c_str()).GetValue());
                                   }
                                   return;
                               }
                               // Each resolver has its own cache, so the threads contend only for
                               // the shared handler and directory state.
                               SymbolCache cache;
                               for (int i = 0; i < LOOKUPS; ++i)
                               {
                                   Char name[STACKTRACE_NAME_BYTES];
                                   Char module[STACKTRACE_MODULE_BYTES];
                                   Int line = 0;
                                   // Odd rounds go through the cache and even rounds take the
                                   // public call without one, 150 each per thread, so uncached
                                   // lookups continue while the directories change.
                                   const Bool found =
                                       (i & 1) ? StackTraceImpl::PrivateFindSymbol(address, Block<Char>(name),
                                                                                   Block<Char>(module), line, &cache)
                                               : StackTraceInterface::FindSymbol(address, Block<Char>(name),
                                                                                 Block<Char>(module), line);
                                   // Wrong answers are only counted here and judged once all
                                   // threads are done. The counter is atomic because eight threads
                                   // may raise it.
                                   if (!found || std::string(name) != "symbolsstress::ResolvedProbe(int)")
                                       ++wrong;
                               }
                               FreeSymbolCache(cache);
                           });
    EXPECT_EQ(wrong.load(), 0);
    Char path[SYMBOL_SEARCH_PATH_BYTES];
    PrivateGetSymbolSearchPath(path, Int(sizeof(path)));
    const std::string joined = path;
    // The first and the last folder stand for all 200. Folder numbers have no leading zeros, so
    // "folder0" cannot match inside another name such as "folder10".
    EXPECT_NE(joined.find("/stress/folder0"), std::string::npos);
    EXPECT_NE(joined.find("/stress/folder199"), std::string::npos);
    // There is no fixture here to undo the global state, so the test switches backtraces off and
    // empties the path itself.
    g_memoryBacktrace = false;
    PrivateResetSymbolSearchPath();
    EXPECT_EQ(symbolsstress::ResolvedProbe(1), 2);
}

} // namespace
