// The kernel core's hook table: the services the core needs before their owners exist (allocation, the
// output sink and filter, the debugger, configuration queries, formatting, yielding, spin tracking).
// Each entry has a default that does real work and may be replaced while running; readers load with
// acquire, so a replacement published with release is seen whole.
#pragma once

#include <atomic>

#include "zelvo/apibase.h"
#include "zelvo/output.h"

namespace zelvo
{

struct SourceLocation;
struct FormatArgument;
struct FormattedString;
struct SpinWaitRecord;

struct CoreHooks
{
    // Allocation: blocks are 16-byte aligned with 16 header bytes in front (count word at -8, weak mark
    // at -16), both header words 0 on a new block. Default: the C heap.
    using AllocFn = void* (*)(Int size, Bool clear, const SourceLocation* location);
    using FreeFn = void (*)(void* block);
    using BlockSizeFn = Int (*)(const void* block);
    // Output sink: one whole, composed line (prefixes, location and line break already applied).
    // Default: the console (System::_ConsoleOutput).
    using WriteFn = void (*)(const Char* line, Int length, const Char* file, Int lineNumber, OUTPUT flags);
    // Output filter: the OUTPUT categories that pass. Default: System::GetConsoleOutputType.
    using CategoriesFn = OUTPUT (*)();
    using BreakFn = void (*)();
    using DebuggerAttachedFn = Bool (*)();
    // Configuration query: true and *value set when key is configured; default: never configured.
    using QueryConfigurationBoolFn = Bool (*)(const Char* key, Bool* value, Int32 category, const Char* help);
    // Formatting engine behind FormatWithArgs. Default: the built-in 8-bit engine.
    using FormatFn = FormattedString* (*)(const Char* format, Int argumentCount, const FormatArgument* arguments);
    // Yield to the main thread's delegate; null means the operating system's yield.
    using YieldFn = void (*)();
    // Sleep for the given milliseconds (the long-wait path of CpuYield). Default: nanosleep.
    using SleepFn = void (*)(Int milliseconds);
    // Spin tracking: code 1 after a tracked lock is taken, 3 before it is released (lock = its address,
    // record null); wait start (record count 0) and end (count 2147483647) reports carry the wait record
    // and lock = the address waited on. Default: the spin-lock tracker (spinlocktracker.cpp).
    using SpinEventFn = void (*)(UInt32 code, const void* lock, const SpinWaitRecord* record);
    // Configuration option query: whether the key's configured value is option (compared over its whole length,
    // ASCII case folded unless caseSensitive); defaultResult when the key has no entry. Default: no entries.
    using QueryConfigurationOptionFn = Bool (*)(const Char* key, const Char* option, Bool caseSensitive,
                                                Bool defaultResult, Int32 category, const Char* help);

    std::atomic<AllocFn> alloc;
    std::atomic<FreeFn> free;
    std::atomic<BlockSizeFn> blockSize;
    std::atomic<WriteFn> write;
    std::atomic<CategoriesFn> categories;
    std::atomic<BreakFn> breakIntoDebugger;
    std::atomic<DebuggerAttachedFn> debuggerAttached;
    std::atomic<QueryConfigurationBoolFn> queryConfigurationBool;
    std::atomic<FormatFn> format;
    std::atomic<YieldFn> yieldToMainThread;
    std::atomic<SleepFn> sleep;
    std::atomic<SpinEventFn> spinEvent;
    std::atomic<QueryConfigurationOptionFn> queryConfigurationOption;
};

// The one hook table of this binary. Constant-initialised with the defaults, so it is usable from the
// first static initializer on.
extern constinit CoreHooks g_coreHooks;

// The defaults, so that a test or a shutdown path can put an entry back.
namespace CoreHookDefaults
{
void* Alloc(Int size, Bool clear, const SourceLocation* location);
void Free(void* block);
Int BlockSize(const void* block);
void Write(const Char* line, Int length, const Char* file, Int lineNumber, OUTPUT flags);
OUTPUT Categories();
void BreakIntoDebugger();
Bool DebuggerAttached();
Bool QueryConfigurationBool(const Char* key, Bool* value, Int32 category, const Char* help);
FormattedString* Format(const Char* format, Int argumentCount, const FormatArgument* arguments);
void Sleep(Int milliseconds);
void SpinEvent(UInt32 code, const void* lock, const SpinWaitRecord* record);
Bool QueryConfigurationOption(const Char* key, const Char* option, Bool caseSensitive, Bool defaultResult,
                              Int32 category, const Char* help);
} // namespace CoreHookDefaults

// Shorthands that read the current entry with acquire and call it.
inline void* HookAlloc(Int size, Bool clear, const SourceLocation* location)
{
    return g_coreHooks.alloc.load(std::memory_order_acquire)(size, clear, location);
}
inline void HookFree(void* block)
{
    g_coreHooks.free.load(std::memory_order_acquire)(block);
}
inline Int HookBlockSize(const void* block)
{
    return g_coreHooks.blockSize.load(std::memory_order_acquire)(block);
}

} // namespace zelvo
