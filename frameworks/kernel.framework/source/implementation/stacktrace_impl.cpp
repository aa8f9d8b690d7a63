// StackTraceImpl: symbol names of code addresses over the OS layer's dladdr and demangler, the caller's symbol
// caches, the search path of the loaded modules' directories, and the registration of
// net.zelvo.interface.stacktrace.
#include "zelvo/stacktrace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "sys_posix/zelvo/posix_backtrace.h"
#include "sys_posix/zelvo/posix_path.h"
#include "zelvo/basearray.h"
#include "zelvo/debugallocator.h"
#include "zelvo/hashmap.h"
#include "zelvo/memorystatistics.h"
#include "zelvo/module.h"
#include "zelvo/string.h"

namespace zelvo
{

ZELVO_STATIC_INTERFACE_DEFINE_BOUND(StackTraceInterface, "net.zelvo.interface.stacktrace", ZELVO_STACKTRACE_METHODS,
                                    StackTraceImpl);

constinit SymbolQueries g_symbolQueries{{&PosixGetSymbolName}, {&PosixGetModuleName}};

namespace
{

constexpr Int FIRST_BUCKET_COUNT = 32;

// The handler state: whether it was started since the last module load, the ";"-joined directories of the
// loaded modules (zero-terminated UTF-8) and their set (32 buckets at first, growing above 20 entries). Errors
// print stack traces from any thread while the module loader adds directories, so one mutex guards all three;
// the symbol queries themselves are thread-safe and run outside it.
struct SymbolHandler
{
    std::mutex lock;
    Bool active = false;
    Char searchPath[SYMBOL_SEARCH_PATH_BYTES] = {};
    HashMap<Url, UnitType, DefaultCompare, HashMapKeyValuePair, DefaultAllocator, HASHMAP_MODE::DEFAULT,
            FIRST_BUCKET_COUNT, 10>
        directories;
};

SymbolHandler& Handler()
{
    // Never destroyed: the leak report looks symbols up after every static destructor may have run.
    static SymbolHandler* handler = new (std::malloc(sizeof(SymbolHandler))) SymbolHandler();
    return *handler;
}

// The lazy start of the handler, before either query.
void StartHandler()
{
    SymbolHandler& handler = Handler();
    std::lock_guard<std::mutex> guard(handler.lock);
    handler.active = true;
}

void CopyCut(Block<Char> block, const Char* text)
{
    Int length = Int(std::strlen(text));
    if (length > block.GetCount() - 1)
        length = block.GetCount() - 1;
    std::memcpy(block.GetFirst(), text, size_t(length));
    block.GetFirst()[length] = 0;
}

Char* CopyText(const Char* text)
{
    const size_t size = std::strlen(text) + 1;
    auto* copy = static_cast<Char*>(std::malloc(size));
    if (copy)
        std::memcpy(copy, text, size);
    return copy;
}

Bool Rehash(SymbolCache& cache, Int count)
{
    // One block: the pairs, then the used list.
    const size_t bytes = size_t(count) * (sizeof(SymbolCache::Bucket) + sizeof(SymbolCache::Bucket*));
    auto* buckets = static_cast<SymbolCache::Bucket*>(std::malloc(bytes));
    if (!buckets)
        return false;
    std::memset(buckets, 0, bytes);
    auto** used = reinterpret_cast<SymbolCache::Bucket**>(buckets + count);
    Int usedCount = 0;
    const Int mask = count - 1;
    for (Int i = 0; cache.buckets && i <= cache.mask; ++i)
    {
        SymbolCacheNode* node = cache.buckets[i].first;
        while (node)
        {
            SymbolCacheNode* next = node->next;
            SymbolCache::Bucket& bucket = buckets[Int(node->hash) & mask];
            if (!bucket.first)
            {
                bucket.position = usedCount;
                used[usedCount++] = &bucket;
            }
            node->next = bucket.first;
            bucket.first = node;
            node = next;
        }
    }
    std::free(cache.buckets);
    cache.buckets = buckets;
    cache.usedList = used;
    cache.usedCount = usedCount;
    cache.mask = mask;
    cache.threshold = count * 10 / 16;
    return true;
}

// The node of address, made when missing; null when memory ran out (the lookup then goes on uncached).
SymbolCacheNode* FindOrInsert(SymbolCache& cache, UInt64 hash, UInt64 address)
{
    if (!cache.buckets && cache.mask < FIRST_BUCKET_COUNT - 1 && !Rehash(cache, FIRST_BUCKET_COUNT))
        return nullptr;
    SymbolCache::Bucket& bucket = cache.buckets[Int(hash) & cache.mask];
    for (SymbolCacheNode* node = bucket.first; node; node = node->next)
    {
        if (node->hash == hash && node->address == address)
            return node;
    }
    auto* node = static_cast<SymbolCacheNode*>(std::malloc(sizeof(SymbolCacheNode)));
    if (!node)
        return nullptr;
    *node = SymbolCacheNode{bucket.first, hash, address, nullptr, nullptr, 0};
    if (!bucket.first)
    {
        bucket.position = cache.usedCount;
        cache.usedList[cache.usedCount++] = &bucket;
    }
    bucket.first = node;
    ++cache.entries;
    // A failed growth keeps the table as it is: only the chains get longer.
    if (cache.entries > cache.threshold)
        (void)Rehash(cache, 2 * (cache.mask + 1));
    return node;
}

// Rebuilds the search path from the directory set, under the handler's lock; false (path unchanged) after
// printing the error of a system path.
Bool RebuildSearchPath(SymbolHandler& handler)
{
    BaseArray<Char> joined;
    BaseArray<Char> path;
    for (auto& entry : handler.directories)
    {
        Result<String> systemPath = PosixGetSystemPath(entry.GetKey());
        Result<void> made = systemPath ? systemPath.GetValue().GetCString(path) : Result<void>(systemPath.GetError());
        if (!made)
        {
            PrintMemoryError(made.GetError());
            return false;
        }
        const Int length = path.GetCount();
        if (length <= 0)
            continue;
        if ((joined.GetCount() > 0 && !joined.Append(';')) ||
            !joined.Insert(joined.GetCount(), Block<const Char>(path.GetFirst(), length)))
        {
            PrintMemoryError(CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION));
            return false;
        }
    }
    Int length = joined.GetCount();
    if (length > SYMBOL_SEARCH_PATH_BYTES - 1)
        length = SYMBOL_SEARCH_PATH_BYTES - 1;
    if (length > 0)
        std::memcpy(handler.searchPath, joined.GetFirst(), size_t(length));
    handler.searchPath[length] = 0;
    return true;
}

void FreeSymbolSearchPath()
{
    PrivateResetSymbolSearchPath();
}

} // namespace

void FreeSymbolCache(SymbolCache& cache)
{
    for (Int i = 0; i < cache.usedCount; ++i)
    {
        SymbolCacheNode* node = cache.usedList[i]->first;
        while (node)
        {
            SymbolCacheNode* next = node->next;
            std::free(node->symbolName);
            std::free(node->moduleName);
            std::free(node);
            node = next;
        }
    }
    std::free(cache.buckets);
    cache = SymbolCache{};
}

Bool StackTraceImpl::FindSymbol(UInt address, Block<Char> name, Block<Char> module, Int& line)
{
    return PrivateFindSymbol(address, name, module, line, nullptr);
}

Bool StackTraceImpl::PrivateFindSymbol(UInt address, Block<Char> name, Block<Char> module, Int& line,
                                       SymbolCache* cache)
{
    line = 0;
    if (!name.GetFirst() || name.GetCount() <= 0 || !module.GetFirst() || module.GetCount() <= 0)
        return false;
    name.GetFirst()[0] = 0;
    name.GetFirst()[name.GetCount() - 1] = 0;
    module.GetFirst()[0] = 0;
    module.GetFirst()[module.GetCount() - 1] = 0;
    SymbolCacheNode* node = nullptr;
    if (cache)
    {
        node = FindOrInsert(*cache, PointerHash(UInt64(address)), UInt64(address));
        if (node && node->symbolName)
        {
            CopyCut(name, node->symbolName);
            CopyCut(module, node->moduleName ? node->moduleName : "");
            line = node->line;
            return true;
        }
    }
    const Char* raw = nullptr;
    const Bool found = PrivateGetSymbolName(address, raw);
    if (found)
    {
        (void)PosixDemangle(raw, name.GetFirst(), name.GetCount());
    }
    else
    {
        Char text[24];
        sprintf_safe(text, Int(sizeof(text)), "0x%016llX", static_cast<unsigned long long>(address));
        CopyCut(name, text);
    }
    (void)PrivateGetModuleName(address, module);
    // An address without a symbol keeps no name, so it is asked again next time.
    if (node && found)
    {
        node->symbolName = CopyText(name.GetFirst());
        node->moduleName = node->symbolName ? CopyText(module.GetFirst()) : nullptr;
        if (!node->moduleName)
        {
            std::free(node->symbolName);
            node->symbolName = nullptr;
        }
        node->line = 0;
    }
    return found;
}

Bool StackTraceImpl::PrivateGetSymbolName(UInt address, const Char*& rawName)
{
    rawName = nullptr;
    StartHandler();
    auto query = g_symbolQueries.getSymbolName.load(std::memory_order_acquire);
    return query && query(reinterpret_cast<const void*>(UIntPtr(address)), &rawName) && rawName;
}

Bool StackTraceImpl::PrivateGetModuleName(UInt address, Block<Char> buffer)
{
    if (!buffer.GetFirst() || buffer.GetCount() <= 0)
        return false;
    buffer.GetFirst()[0] = 0;
    StartHandler();
    auto query = g_symbolQueries.getModuleName.load(std::memory_order_acquire);
    if (!query || !query(reinterpret_cast<const void*>(UIntPtr(address)), buffer.GetFirst(), buffer.GetCount()))
    {
        buffer.GetFirst()[0] = 0;
        return false;
    }
    buffer.GetFirst()[buffer.GetCount() - 1] = 0;
    return true;
}

void StackTraceImpl::AddSymbolSearchPath(const Url& moduleFile)
{
    SymbolHandler& handler = Handler();
    std::lock_guard<std::mutex> guard(handler.lock);
    if (g_memoryBacktrace)
    {
        Bool created = false;
        if (!handler.directories.InsertEntry(moduleFile.GetDirectory(), created))
        {
            PrintMemoryError(CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION));
            return;
        }
        if (created && !RebuildSearchPath(handler))
            return;
    }
    // The next lookup starts the handler again with the current search path. The dynamic symbol queries read
    // the loaded modules themselves, so the path has no effect on them.
    handler.active = false;
}

Bool PrivateIsSymbolHandlerActive()
{
    SymbolHandler& handler = Handler();
    std::lock_guard<std::mutex> guard(handler.lock);
    return handler.active;
}

void PrivateGetSymbolSearchPath(Char* buffer, Int size)
{
    if (!buffer || size <= 0)
        return;
    SymbolHandler& handler = Handler();
    std::lock_guard<std::mutex> guard(handler.lock);
    CopyCut(Block<Char>(buffer, size), handler.searchPath);
}

void PrivateResetSymbolSearchPath()
{
    SymbolHandler& handler = Handler();
    std::lock_guard<std::mutex> guard(handler.lock);
    handler.directories.Reset();
    handler.searchPath[0] = 0;
}

#define ZELVO_DETAIL_FILL_STACKTRACE_SLOT(NAME, FLAGS, TEXT, ...) table.NAME = &StackTraceImpl::NAME;
void FillStackTraceMethodTable(StackTraceInterface::MTable& table){
    ZELVO_STACKTRACE_METHODS(ZELVO_DETAIL_FILL_STACKTRACE_SLOT)}
#undef ZELVO_DETAIL_FILL_STACKTRACE_SLOT

ZELVO_IMPLEMENTATION_REGISTER(g_stackTraceImplementation, StackTraceInterface, FillStackTraceMethodTable, 0);
ZELVO_DETAIL_STATIC_INIT(g_stackTraceImplementation._implementationName = "StackTraceImpl")

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, &zelvo::FreeSymbolSearchPath, {".configuration"})
