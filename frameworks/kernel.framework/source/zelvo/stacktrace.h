// Code addresses as readable names: net.zelvo.interface.stacktrace (FindSymbol) and StackTraceImpl, its cached
// form for the leak report and the symbol search path of the loaded modules.
//
// A name block is a writable 8-bit buffer and its size in bytes; every output is cut to size - 1 characters
// and zero-terminated, and both blocks are emptied first. An address without a symbol gets "0x" and 16
// upper-case hexadecimal digits as its name, the module's file name when the module is known, and false. The
// line is always 0: the symbol query knows no line numbers.
//
// Names come from the dynamic symbols of the loaded modules: an executable's functions resolve only when it
// exports its symbols, and functions of internal linkage never do (they get the address form and their
// module's name). The search path is kept for the module loader's sake but has no effect on these queries.
#pragma once

#include <atomic>

#include "zelvo/apibase.h"
#include "zelvo/block.h"
#include "zelvo/registration.h"

namespace zelvo
{

class Url;

// The name block size the error objects and the leak report pass, and their module block size.
inline constexpr Int STACKTRACE_NAME_BYTES = 256;
inline constexpr Int STACKTRACE_MODULE_BYTES = 128;
// The capacity of the search path text in bytes, its terminating zero included.
inline constexpr Int SYMBOL_SEARCH_PATH_BYTES = 26200;

#define ZELVO_STACKTRACE_METHODS(METHOD)                                                                               \
    METHOD(FindSymbol, 0, "",                                                                                          \
           ::zelvo::Bool(::zelvo::UInt, ::zelvo::Block<::zelvo::Char>, ::zelvo::Block<::zelvo::Char>, ::zelvo::Int&))

// "net.zelvo.interface.stacktrace": bound from the start, so that it answers before the object system starts
// and after it stops (the leak report runs last).
ZELVO_STATIC_INTERFACE(StackTraceInterface, ZELVO_STACKTRACE_METHODS);

// A node of a symbol cache (C heap): a resolved address and its names (null while none was found).
struct SymbolCacheNode
{
    SymbolCacheNode* next;
    UInt64 hash;
    UInt64 address;
    Char* symbolName;
    Char* moduleName;
    Int line;
};

// The caller's cache of resolved addresses, grown here with the C heap and freed by FreeSymbolCache. Its
// block holds one pair {first node, position in the used list} per bucket, followed by the used list (the
// buckets holding a node, in the order they were first used). The table starts with 32 buckets on first use
// and doubles when it holds more than bucket count x 10 / 16 nodes; nodes are never dropped. Guarded by its
// owner.
struct SymbolCache
{
    struct Bucket
    {
        SymbolCacheNode* first;
        Int position;
    };

    Bucket* buckets = nullptr;
    // Bucket count - 1; with no buckets a value below 31 (negative at first).
    Int mask = -1;
    Bucket** usedList = nullptr;
    Int usedCount = 0;
    Int entries = 0;
    Int threshold = 0;

    Int GetBucketCount() const { return buckets ? mask + 1 : 0; }
};

// Frees the nodes, their names and the table; the cache is empty again afterwards.
void FreeSymbolCache(SymbolCache& cache);

struct StackTraceImpl
{
    // Slot 0: PrivateFindSymbol without a cache.
    static Bool FindSymbol(UInt address, Block<Char> name, Block<Char> module, Int& line);
    // True when a symbol was found (or a cached name used); cache may be null.
    static Bool PrivateFindSymbol(UInt address, Block<Char> name, Block<Char> module, Int& line, SymbolCache* cache);
    // Records the directory of a loaded module's file in the search path (only while the debug allocator's
    // back-traces are on) and ends the symbol handler, so that the next lookup starts it again.
    static void AddSymbolSearchPath(const Url& moduleFile);
    // The two queries of the symbol handler, which they start on first use: the raw (mangled) name of the
    // symbol holding the code at a return address (a text that lives as long as its module), and the file name
    // of its module cut to the block.
    static Bool PrivateGetSymbolName(UInt address, const Char*& rawName);
    static Bool PrivateGetModuleName(UInt address, Block<Char> buffer);
};

// The operating system's two symbol queries behind StackTraceImpl, replaceable by tests (readers load with
// acquire). Defaults: PosixGetSymbolName and PosixGetModuleName.
struct SymbolQueries
{
    using GetSymbolNameFn = Bool (*)(const void* address, const Char** rawName);
    using GetModuleNameFn = Bool (*)(const void* address, Char* module, Int moduleSize);

    std::atomic<GetSymbolNameFn> getSymbolName;
    std::atomic<GetModuleNameFn> getModuleName;
};
extern constinit SymbolQueries g_symbolQueries;

// For tests: whether the symbol handler is started, and a copy of the search path text (cut to size).
Bool PrivateIsSymbolHandlerActive();
void PrivateGetSymbolSearchPath(Char* buffer, Int size);
// Empties the directory set and the search path (the unit's free step does the same).
void PrivateResetSymbolSearchPath();

} // namespace zelvo
