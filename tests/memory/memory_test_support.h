// Test helpers of the memory tests: a system-allocator backend that fails on purpose, and a capture of the
// diagnostic lines.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "sys_posix/zelvo/posix_memory.h"
#include "zelvo/corehooks.h"
#include "zelvo/systemallocator.h"
#include "zelvo_test/outputcapture.h"

namespace zelvo::testing
{

// The operating system's memory, except that the next `failures` tries fail (a try is one heap or mapping
// request; frees always work). failures < 0 fails every try.
struct FailingBackend
{
    static inline std::atomic<Int> failures{0};
    static inline std::atomic<Int> tries{0};

    static Bool Fails()
    {
        tries.fetch_add(1);
        Int left = failures.load();
        while (left != 0)
        {
            if (left < 0)
                return true;
            if (failures.compare_exchange_weak(left, left - 1))
                return true;
        }
        return false;
    }
    static void* HeapAlloc(Int bytes) { return Fails() ? nullptr : PosixHeapAlloc(bytes); }
    static void* HeapRealloc(void* memory, Int bytes) { return Fails() ? nullptr : PosixHeapRealloc(memory, bytes); }
    static void* MapPages(Int bytes) { return Fails() ? nullptr : PosixMapPages(bytes); }
    static void* RemapPages(void* memory, Int oldBytes, Int newBytes)
    {
        return Fails() ? nullptr : PosixRemapPages(memory, oldBytes, newBytes);
    }
    static void Reset(Int failing = 0)
    {
        failures = failing;
        tries = 0;
    }

    static const SystemMemoryBackend* Get()
    {
        static const SystemMemoryBackend backend{&HeapAlloc, &HeapRealloc,     &PosixHeapFree,
                                                 &MapPages,  &PosixUnmapPages, &RemapPages};
        return &backend;
    }
};

// Collects every diagnostic line, line break included, while it lives.
class OutputCapture : public zelvotest::OutputCapture
{
public:
    OutputCapture() : zelvotest::OutputCapture(LINE_BREAKS::KEEP) {}
};

} // namespace zelvo::testing
