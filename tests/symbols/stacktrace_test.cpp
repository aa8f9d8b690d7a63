// The stack-trace interface: names of exported and internal functions and of unknown addresses, the cut of the
// name blocks, the symbol caches (one query per named address, growth at its threshold), the search path of the
// module directories, and the OS layer's two queries and the demangler.
#include <errno.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "sys_posix/zelvo/posix_backtrace.h"
#include "zelvo/debugallocator.h"
#include "zelvo/hashmap.h"
#include "zelvo/stacktrace.h"
#include "zelvo_test/fileurl.h"

using namespace zelvo;

namespace symbolstest
{

// Exported (the test programs export their symbols), so its address has a name.
__attribute__((noinline)) int ExportedProbe(int x)
{
    // An empty statement the compiler must assume touches memory, so calls to the function are not
    // folded away.
    asm volatile("" ::: "memory");
    return x * 3 + 1;
}

} // namespace symbolstest

namespace
{

// Internal linkage: no dynamic symbol holds it.
__attribute__((noinline)) int StaticProbe(int x)
{
    asm volatile("" ::: "memory");
    return x * 5 + 2;
}

// Gives the tests an address in the form the symbol lookup expects. AddressText of the same value
// is the name an unnamed function gets.
UInt AddressOf(int (*function)(int))
{
    // One byte in, as a return address would be.
    return UInt(reinterpret_cast<UIntPtr>(function)) + 1;
}

std::string AddressText(UInt address)
{
    // "0x", sixteen digits and the terminator take 19 bytes, so 24 leave room. The zero padding is
    // part of the expected text: 0x10 becomes 0x0000000000000010.
    Char text[24];
    std::snprintf(text, sizeof(text), "0x%016llX", static_cast<unsigned long long>(address));
    return text;
}

// Counts the symbol queries and answers "sym" for every address not ending in 0xF.
struct CountingQueries
{
    // Shared by all tests of the program, so a test sets it to zero before it relies on the count.
    static inline Int symbolCalls = 0;

    static Bool Name(const void* address, const Char** raw)
    {
        ++symbolCalls;
        // 0x1000 gets a name and 0x100F does not, which lets a test choose the result through the
        // address alone.
        if ((reinterpret_cast<UIntPtr>(address) & 0xF) == 0xF)
            return false;
        *raw = "sym";
        return true;
    }
    static Bool Module(const void*, Char* module, Int size)
    {
        std::snprintf(module, size_t(size), "mod");
        return true;
    }
};

// The tests replace global query hooks and switch global flags, so the fixture restores them after
// each test, even when an ASSERT has left the test early.
class StackTrace : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // Without this, a later lookup would still go to CountingQueries and get "sym" for real
        // addresses.
        g_symbolQueries.getSymbolName.store(&PosixGetSymbolName);
        g_symbolQueries.getModuleName.store(&PosixGetModuleName);
        g_memoryBacktrace = false;
        PrivateResetSymbolSearchPath();
    }
};

TEST_F(StackTrace, FindSymbolNamesExportedInternalAndUnknownAddresses)
{
    // The program's name without its directory, which is the form the module block is expected to
    // hold.
    const std::string program = program_invocation_short_name;
    // The internal row shows that the two answers are independent: no symbol is found and the
    // address text stands in for the name, yet the module is still filled in. The unknown address
    // has neither.
    struct Row
    {
        const char* name;
        UInt address;
        std::string symbol;
        std::string module;
        Bool found;
    } rows[] = {
        {"exported", AddressOf(&symbolstest::ExportedProbe), "symbolstest::ExportedProbe(int)", program, true},
        {"internal", AddressOf(&StaticProbe), AddressText(AddressOf(&StaticProbe)), program, false},
        {"unknown", 0x10, "0x0000000000000010", "", false},
    };
    for (const Row& row : rows)
    {
        Char name[STACKTRACE_NAME_BYTES];
        Char module[STACKTRACE_MODULE_BYTES];
        // A value other than zero, so the check below proves that the lookup writes the line even
        // when it finds no symbol.
        Int line = 77;
        EXPECT_EQ(StackTraceInterface::FindSymbol(row.address, Block<Char>(name), Block<Char>(module), line), row.found)
            << row.name;
        EXPECT_EQ(std::string(name), row.symbol) << row.name;
        EXPECT_EQ(std::string(module), row.module) << row.name;
        EXPECT_EQ(line, 0) << row.name;
    }
    // ExportedProbe(1) is 1 * 3 + 1 = 4 and StaticProbe(1) is 1 * 5 + 2 = 7, together 11.
    EXPECT_EQ(symbolstest::ExportedProbe(1) + StaticProbe(1), 11);
}

TEST_F(StackTrace, BlocksAreCutAndBadBlocksGetNothing)
{
    Char name[16];
    Char module[4];
    // Filled with a visible character, so a missing terminator could not pass for one that was
    // already there.
    std::memset(name, 'x', sizeof(name));
    Int line = 5;
    ASSERT_TRUE(StackTraceImpl::FindSymbol(AddressOf(&symbolstest::ExportedProbe), Block<Char>(name),
                                           Block<Char>(module), line));
    // Sixteen bytes hold 15 characters and the terminator: "symbolstest::" takes 13 of them, which
    // leaves room for "Ex". A cut name still counts as found.
    EXPECT_EQ(std::string(name), "symbolstest::Ex");
    EXPECT_EQ(std::strlen(name), 15u);
    // Four bytes leave three characters of the module name.
    EXPECT_EQ(std::string(module), std::string(program_invocation_short_name).substr(0, 3));

    Char untouched[8] = "abcdefg";
    // In each row one of the blocks is null or has no size. The untouched buffer is the other
    // block, or the one passed with size 0, so any write before the rejection would show.
    struct Row
    {
        const char* name;
        Block<Char> nameBlock;
        Block<Char> moduleBlock;
    } rows[] = {
        {"null name", Block<Char>(), Block<Char>(untouched)},
        {"empty name", Block<Char>(untouched, 0), Block<Char>(module)},
        {"null module", Block<Char>(untouched), Block<Char>()},
    };
    for (const Row& row : rows)
    {
        line = 5;
        EXPECT_FALSE(StackTraceInterface::FindSymbol(AddressOf(&symbolstest::ExportedProbe), row.nameBlock,
                                                     row.moduleBlock, line))
            << row.name;
        EXPECT_STREQ(untouched, "abcdefg") << row.name;
    }
}

TEST_F(StackTrace, CacheAsksOncePerNamedAddress)
{
    g_symbolQueries.getSymbolName.store(&CountingQueries::Name);
    g_symbolQueries.getModuleName.store(&CountingQueries::Module);
    CountingQueries::symbolCalls = 0;
    SymbolCache cache;
    Char name[STACKTRACE_NAME_BYTES];
    Char module[STACKTRACE_MODULE_BYTES];
    Int line = 0;
    // The calls column is the running total of symbol queries. The repeated 0x1000 is answered
    // from the cache and leaves it at 1, while 0x100F is asked again and takes it from 2 to 3.
    struct Row
    {
        const char* name;
        UInt address;
        Bool found;
        Int calls;
    } rows[] = {
        {"named, first", 0x1000, true, 1},
        {"named, again", 0x1000, true, 1},
        {"no symbol, first", 0x100F, false, 2},
        {"no symbol, again", 0x100F, false, 3},
    };
    for (const Row& row : rows)
    {
        EXPECT_EQ(StackTraceImpl::PrivateFindSymbol(row.address, Block<Char>(name), Block<Char>(module), line, &cache),
                  row.found)
            << row.name;
        EXPECT_EQ(CountingQueries::symbolCalls, row.calls) << row.name;
        // An address without a symbol gets its own text as the name, on the first lookup and on
        // the repeated one.
        EXPECT_EQ(std::string(name), row.found ? "sym" : AddressText(row.address)) << row.name;
        EXPECT_EQ(std::string(module), "mod") << row.name;
    }
    // One entry for each distinct address. The unnamed one holds an entry too, although its symbol
    // is asked for again, and the repeated lookup adds no second entry.
    EXPECT_EQ(cache.entries, 2);
    // Freeing leaves the cache empty, with no buckets and a zero count.
    FreeSymbolCache(cache);
    EXPECT_EQ(cache.buckets, nullptr);
    EXPECT_EQ(cache.entries, 0);
}

TEST_F(StackTrace, CacheDoublesAboveItsThreshold)
{
    g_symbolQueries.getSymbolName.store(&CountingQueries::Name);
    g_symbolQueries.getModuleName.store(&CountingQueries::Module);
    SymbolCache cache;
    // A new cache owns no buckets; the first lookup creates them.
    EXPECT_EQ(cache.GetBucketCount(), 0);
    Char name[STACKTRACE_NAME_BYTES];
    Char module[STACKTRACE_MODULE_BYTES];
    Int line = 0;
    // In each row the threshold is five eighths of the buckets: 32 * 5 / 8 = 20 and 64 * 5 / 8 =
    // 40. Growth comes only above it, so 20 addresses still fit in 32 buckets and the 21st doubles
    // them to 64.
    struct Row
    {
        Int addresses;
        Int buckets;
        Int threshold;
    } rows[] = {{1, 32, 20}, {20, 32, 20}, {21, 64, 40}, {40, 64, 40}, {41, 128, 80}};
    Int added = 0;
    std::set<UInt64> hashes;
    for (const Row& row : rows)
    {
        // The counter carries on from the previous row, so each row adds only the addresses still
        // missing: 1, then 19, then a single one that crosses the threshold.
        for (; added < row.addresses; ++added)
        {
            // The step of 0x40 keeps the last hex digit at 0, so CountingQueries names each of
            // these addresses.
            const UInt address = 0x10000 + UInt(added) * 0x40;
            hashes.insert(PointerHash(UInt64(address)));
            ASSERT_TRUE(
                StackTraceImpl::PrivateFindSymbol(address, Block<Char>(name), Block<Char>(module), line, &cache));
        }
        // Confirms that the inputs have distinct hashes, so the sizes checked below do not depend
        // on addresses that share one.
        EXPECT_EQ(Int(hashes.size()), row.addresses) << "distinct hashes at " << row.addresses;
        EXPECT_EQ(cache.GetBucketCount(), row.buckets) << row.addresses << " addresses";
        EXPECT_EQ(cache.threshold, row.threshold) << row.addresses << " addresses";
        EXPECT_EQ(cache.entries, row.addresses);
    }
    // Every node is still found after the moves.
    CountingQueries::symbolCalls = 0;
    // Repeats each address added above, after the table has doubled twice.
    for (Int i = 0; i < added; ++i)
        ASSERT_TRUE(StackTraceImpl::PrivateFindSymbol(0x10000 + UInt(i) * 0x40, Block<Char>(name), Block<Char>(module),
                                                      line, &cache));
    // The counter was reset before the loop, so zero means that the cache answered each lookup. A
    // node lost in a move would have caused a new query.
    EXPECT_EQ(CountingQueries::symbolCalls, 0);
    FreeSymbolCache(cache);
}

TEST_F(StackTrace, SearchPathHoldsTheModuleDirectories)
{
    auto url = [](const char* text) { return zelvotest::FileUrl(text).GetValue(); };
    auto path = []
    {
        Char text[SYMBOL_SEARCH_PATH_BYTES];
        PrivateGetSymbolSearchPath(text, Int(sizeof(text)));
        return std::string(text);
    };
    // A lookup starts the symbol handler as a side effect. The address is one without a symbol,
    // because the answer itself does not matter here.
    auto startHandler = []
    {
        Char name[STACKTRACE_NAME_BYTES];
        Char module[STACKTRACE_MODULE_BYTES];
        Int line = 0;
        (void)StackTraceInterface::FindSymbol(0x10, Block<Char>(name), Block<Char>(module), line);
    };

    // Off: only the handler ends.
    startHandler();
    EXPECT_TRUE(PrivateIsSymbolHandlerActive());
    // With backtraces off the directory is not recorded, but the running handler is still ended.
    StackTraceImpl::AddSymbolSearchPath(url("/opt/app/lib/liba.so"));
    EXPECT_FALSE(PrivateIsSymbolHandlerActive());
    EXPECT_EQ(path(), "");

    g_memoryBacktrace = true;
    StackTraceImpl::AddSymbolSearchPath(url("/opt/app/lib/liba.so"));
    // Only the directory of the module is kept, without the file name.
    EXPECT_EQ(path(), "/opt/app/lib");
    // The same folder again: the path stays, the handler still ends.
    startHandler();
    StackTraceImpl::AddSymbolSearchPath(url("/opt/app/lib/libb.so"));
    // Both modules lie in /opt/app/lib, which is held once however many modules it contains.
    EXPECT_EQ(path(), "/opt/app/lib");
    EXPECT_FALSE(PrivateIsSymbolHandlerActive());
    // A second folder joins with ";", in the set's order.
    StackTraceImpl::AddSymbolSearchPath(url("/usr/local/lib/libc.so"));
    const std::string joined = path();
    // The order comes from the set and not from the order of the calls, so either one is accepted.
    EXPECT_TRUE(joined == "/opt/app/lib;/usr/local/lib" || joined == "/usr/local/lib;/opt/app/lib") << joined;
}

TEST(UrlDirectory, GetDirectoryCompareAndHash)
{
    // The edge cases are the root, which stays "/", a bare name, which has no directory, a doubled
    // slash, which is dropped whole ("a//b" gives "a"), and a trailing slash, which does not count
    // as a level ("/opt/app/" gives "/opt").
    struct Row
    {
        const char* path;
        const char* directory;
    } rows[] = {
        {"/opt/app/lib/liba.so", "/opt/app/lib"},
        {"/liba.so", "/"},
        {"liba.so", ""},
        {"a//b", "a"},
        {"/opt/app/", "/opt"},
        {"", ""},
    };
    for (const Row& row : rows)
    {
        Url url = zelvotest::FileUrl(row.path).GetValue();
        Url expected = zelvotest::FileUrl(row.directory).GetValue();
        // The directory keeps the Url's scheme; its path is that of the directory's Url.
        EXPECT_TRUE(url.GetDirectory().GetPath() == expected.GetPath()) << row.path;
        // A Url with an empty path is exempt from the scheme check.
        EXPECT_TRUE(url.GetDirectory().GetScheme() == url.GetScheme() || url.GetPath().IsEmpty()) << row.path;
    }
    Url a = zelvotest::FileUrl("/x/a").GetValue();
    Url b = zelvotest::FileUrl("/x/b").GetValue();
    Url a2 = zelvotest::FileUrl("/x/a").GetValue();
    EXPECT_EQ(a.Compare(b), COMPARERESULT::LESS);
    EXPECT_EQ(b.Compare(a, URLCOMPARE::DEFAULT), COMPARERESULT::GREATER);
    // a2 is built separately from the same text, so equality and the equal hash below rest on the
    // content and not on the object.
    EXPECT_EQ(a.Compare(a2), COMPARERESULT::EQUAL);
    EXPECT_EQ(a.GetHashCode(), a2.GetHashCode());
}

TEST(PosixBacktrace, SymbolAndModuleQueries)
{
    // One byte into the function, as a return address would be.
    const void* inside = reinterpret_cast<const char*>(&PosixGetModuleName) + 1;
    const Char* raw = nullptr;
    // The raw name is the mangled one from the symbol table; PosixDemangle turns it into the
    // readable signature.
    ASSERT_TRUE(PosixGetSymbolName(inside, &raw));
    ASSERT_NE(raw, nullptr);
    Char name[STACKTRACE_NAME_BYTES];
    EXPECT_TRUE(PosixDemangle(raw, name, Int(sizeof(name))));
    // The demangled text names the underlying types, so Char appears as char and Int as long.
    EXPECT_EQ(std::string(name), "zelvo::PosixGetModuleName(void const*, char*, long)");
    Char module[STACKTRACE_MODULE_BYTES];
    ASSERT_TRUE(PosixGetModuleName(inside, module, Int(sizeof(module))));
    EXPECT_EQ(std::string(module), program_invocation_short_name);
    // Cut to the blocks' sizes; a name the demangler does not take is copied.
    Char small[8];
    Char tiny[4];
    EXPECT_TRUE(PosixDemangle(raw, small, Int(sizeof(small))));
    // Eight bytes hold the seven characters of "zelvo::" and the terminator. Cutting the name does
    // not turn the result into a failure.
    EXPECT_EQ(std::string(small), "zelvo::");
    ASSERT_TRUE(PosixGetModuleName(inside, tiny, Int(sizeof(tiny))));
    EXPECT_EQ(std::string(tiny), std::string(program_invocation_short_name).substr(0, 3));
    // False means only that the text was not demangled. The block still receives the text as
    // given, so the caller has a name to show.
    EXPECT_FALSE(PosixDemangle("plain", name, Int(sizeof(name))));
    EXPECT_EQ(std::string(name), "plain");
    // Nothing at null, at an unmapped address, or into no room.
    EXPECT_FALSE(PosixGetSymbolName(nullptr, &raw));
    // The pointer held the earlier name, so this shows that a failed query resets it.
    EXPECT_EQ(raw, nullptr);
    EXPECT_FALSE(PosixGetSymbolName(reinterpret_cast<const void*>(UIntPtr(0x10)), &raw));
    EXPECT_FALSE(PosixGetModuleName(reinterpret_cast<const void*>(UIntPtr(0x10)), module, Int(sizeof(module))));
    // The block still held the program's name from the earlier query, so the failed one must have
    // emptied it.
    EXPECT_EQ(std::string(module), "");
    EXPECT_FALSE(PosixGetModuleName(inside, module, 0));
    EXPECT_FALSE(PosixDemangle(raw, name, 0));
}

} // namespace
