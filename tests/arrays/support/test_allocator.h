// An allocator for container tests with the shape of zelvo::DefaultAllocator: it counts requests, fails the
// k-th one on request, and knows its live blocks, so a pointer it did not hand out (a supplied buffer, an
// inline buffer) is reported instead of freed.
#pragma once

#include <mutex>
#include <unordered_set>
#include <vector>

#include "zelvo/basearray.h"

namespace arraytest
{

using zelvo::Bool;
using zelvo::Int;

struct TestAllocator
{
    struct State
    {
        std::mutex lock;
        std::unordered_set<void*> live;
        Int requests = 0; // Alloc and Realloc calls
        Int failAt = 0;   // the request that fails (counted from the last Arm), 0 for none
        Int armedAt = 0;
        Int failures = 0;
        Int frees = 0;
        Int foreign = 0; // frees and reallocs of pointers that are not live blocks
        Int lastLine = 0;
        const char* lastFile = nullptr;
        std::vector<Int> lines; // the location line of every request since ClearLines
    };
    static State& Get()
    {
        static State state;
        return state;
    }

    // The k-th request from now fails (k = 1: the next one); 0 fails none.
    static void FailAt(Int k)
    {
        State& s = Get();
        std::lock_guard<std::mutex> guard(s.lock);
        s.failAt = k;
        s.armedAt = s.requests;
    }
    static Int Requests() { return Get().requests; }
    static Int Failures() { return Get().failures; }
    static Int Foreign() { return Get().foreign; }
    static Int Frees() { return Get().frees; }
    static Int LiveBlocks()
    {
        State& s = Get();
        std::lock_guard<std::mutex> guard(s.lock);
        return Int(s.live.size());
    }
    static Int LastLine() { return Get().lastLine; }
    static std::vector<Int> Lines()
    {
        State& s = Get();
        std::lock_guard<std::mutex> guard(s.lock);
        return s.lines;
    }
    static void ClearLines()
    {
        State& s = Get();
        std::lock_guard<std::mutex> guard(s.lock);
        s.lines.clear();
    }
    static const char* LastFile() { return Get().lastFile; }

    [[nodiscard]] static void* Alloc(Int size, const zelvo::SourceLocation& location)
    {
        State& s = Get();
        std::lock_guard<std::mutex> guard(s.lock);
        if (Refuse(s, location))
            return nullptr;
        void* block = zelvo::DefaultAllocator::Alloc(size, location);
        if (block)
            s.live.insert(block);
        return block;
    }
    [[nodiscard]] static void* Realloc(void* block, Int size, const zelvo::SourceLocation& location)
    {
        State& s = Get();
        std::lock_guard<std::mutex> guard(s.lock);
        if (block && !s.live.count(block))
        {
            ++s.foreign;
            return nullptr;
        }
        if (Refuse(s, location))
            return nullptr;
        void* result = zelvo::DefaultAllocator::Realloc(block, size, location);
        if (result)
        {
            if (block)
                s.live.erase(block);
            s.live.insert(result);
        }
        return result;
    }
    static void Free(void* block)
    {
        if (!block)
            return;
        State& s = Get();
        std::lock_guard<std::mutex> guard(s.lock);
        if (!s.live.erase(block))
        {
            ++s.foreign;
            return;
        }
        ++s.frees;
        zelvo::DefaultAllocator::Free(block);
    }

private:
    static Bool Refuse(State& s, const zelvo::SourceLocation& location)
    {
        ++s.requests;
        s.lastLine = location.GetLine();
        s.lastFile = location.file;
        s.lines.push_back(s.lastLine);
        if (s.failAt > 0 && s.requests - s.armedAt == s.failAt)
        {
            ++s.failures;
            return true;
        }
        return false;
    }
};

} // namespace arraytest
