// The core hook table and the defaults that need nothing but the C library.
#include "zelvo/corehooks.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <malloc.h>

namespace zelvo
{

namespace CoreHookDefaults
{

static constexpr Int HEADER_BYTES = 16;

void* Alloc(Int size, Bool clear, const SourceLocation*)
{
    if (size < 0 || size > Int(1) << 46)
        return nullptr;
    // aligned_alloc wants a multiple of the alignment.
    size_t total = (size_t(size) + HEADER_BYTES + 15) & ~size_t(15);
    char* base = static_cast<char*>(std::aligned_alloc(16, total));
    if (!base)
        return nullptr;
    std::memset(base, 0, HEADER_BYTES);
    if (clear)
        std::memset(base + HEADER_BYTES, 0, total - HEADER_BYTES);
    return base + HEADER_BYTES;
}

void Free(void* block)
{
    if (block)
        std::free(static_cast<char*>(block) - HEADER_BYTES);
}

Int BlockSize(const void* block)
{
    if (!block)
        return 0;
    return Int(malloc_usable_size(const_cast<char*>(static_cast<const char*>(block)) - HEADER_BYTES)) - HEADER_BYTES;
}

OUTPUT Categories()
{
    return OUTPUT::DIAGNOSTIC | OUTPUT::WARNING | OUTPUT::CRITICAL;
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

void SpinEvent(UInt32, const void*, const SpinWaitRecord*)
{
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
};

} // namespace zelvo
