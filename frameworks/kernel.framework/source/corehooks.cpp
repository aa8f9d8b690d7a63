// The core hook table and the defaults that need nothing but the C library.
#include "zelvo/corehooks.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "zelvo/allocator.h"
#include "zelvo/system.h"

namespace zelvo
{

namespace CoreHookDefaults
{

// The default hook's blocks are tagged blocks of the default-hook kind (zelvo/allocator.h): 32 bytes in front,
// so that any allocator that later frees one knows it came from the C heap.
void* Alloc(Int size, Bool clear, const SourceLocation*)
{
    if (!IsValidBlockSize(size))
        return nullptr;
    // aligned_alloc wants a multiple of the alignment.
    size_t total = (size_t(size) + TAGGED_BLOCK_PREFIX_BYTES + 15) & ~size_t(15);
    char* base = static_cast<char*>(std::aligned_alloc(16, total));
    if (!base)
        return nullptr;
    void* block = base + TAGGED_BLOCK_PREFIX_BYTES;
    std::memset(base, 0, TAGGED_BLOCK_PREFIX_BYTES);
    WriteBlockOwnerTag(block, BLOCK_OWNER_KIND::DEFAULT_HOOK, nullptr);
    if (clear)
        std::memset(block, 0, total - TAGGED_BLOCK_PREFIX_BYTES);
    return block;
}

// A block of any allocator may arrive here once memory has shut down (at-exit destructors).
void Free(void* block)
{
    FreeAnyBlock(block);
}

Int BlockSize(const void* block)
{
    return GetAnyBlockSize(block);
}

OUTPUT Categories()
{
    return System::GetConsoleOutputType();
}

Bool QueryConfigurationBool(const Char*, Bool*, Int32, const Char*)
{
    return false;
}

void Sleep(Int milliseconds)
{
    if (milliseconds <= 0)
        return;
    timespec ts{time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0)
    {
    }
}

Bool QueryConfigurationOption(const Char*, const Char*, Bool, Bool defaultResult, Int32, const Char*)
{
    return defaultResult;
}

} // namespace CoreHookDefaults

constinit CoreHooks g_coreHooks{
    &CoreHookDefaults::Alloc,
    &CoreHookDefaults::Free,
    &CoreHookDefaults::BlockSize,
    &CoreHookDefaults::Write,
    &CoreHookDefaults::Categories,
    &CoreHookDefaults::BreakIntoDebugger,
    &CoreHookDefaults::DebuggerAttached,
    &CoreHookDefaults::QueryConfigurationBool,
    &CoreHookDefaults::Format,
    nullptr,
    &CoreHookDefaults::Sleep,
    &CoreHookDefaults::SpinEvent,
    &CoreHookDefaults::QueryConfigurationOption,
};

} // namespace zelvo
