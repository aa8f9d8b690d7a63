// Counting handles for container tests: a handle holds one reference to a counted block (count word in
// front, one reference = 16) and the counters record every block made, every reference added and released,
// and every block freed. A test can also record the order in which values are released.
#pragma once

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "zelvo/basearray.h"
#include "zelvo/refcount.h"

namespace arraytest
{

using zelvo::Bool;
using zelvo::Int;

struct HandleCounters
{
    std::atomic<Int> made{0};
    std::atomic<Int> adds{0};
    std::atomic<Int> releases{0};
    std::atomic<Int> frees{0};

    Int Live() const { return made.load() - frees.load(); }
    // Every block made was freed, and every reference added was released.
    Bool Balanced() const { return made.load() == frees.load() && made.load() + adds.load() == releases.load(); }
    void Clear()
    {
        made = 0;
        adds = 0;
        releases = 0;
        frees = 0;
    }
};

inline HandleCounters g_handles;

// While on, every release appends the released value to g_releaseOrder.
inline Bool g_recordReleases = false;
inline std::vector<Int> g_releaseOrder;
inline std::mutex g_releaseOrderLock;

class CountedHandle
{
public:
    static constexpr Bool ZERO_IS_DEFAULT = true;

    CountedHandle() = default;
    // A new block holding value, with one reference.
    static CountedHandle Make(Int value)
    {
        char* memory = static_cast<char*>(std::calloc(1, 16 + sizeof(Int)));
        CountedHandle handle;
        if (!memory)
            return handle;
        Int* block = reinterpret_cast<Int*>(memory + 16);
        *block = value;
        zelvo::SetReferenceCountWord(block, zelvo::REFERENCE_ONE);
        g_handles.made.fetch_add(1);
        handle._block = block;
        return handle;
    }

    CountedHandle(const CountedHandle& other) : _block(other._block) { AddRef(_block); }
    CountedHandle(CountedHandle&& other) noexcept : _block(other._block) { other._block = nullptr; }
    // The new reference is taken before the old one goes, so a handle assigned its own block changes nothing.
    CountedHandle& operator=(const CountedHandle& other)
    {
        if (_block != other._block)
        {
            AddRef(other._block);
            Int* old = _block;
            _block = other._block;
            Release(old);
        }
        return *this;
    }
    CountedHandle& operator=(CountedHandle&& other) noexcept
    {
        if (this != &other)
        {
            Int* old = _block;
            _block = other._block;
            other._block = nullptr;
            Release(old);
        }
        return *this;
    }
    ~CountedHandle() { Release(_block); }

    Bool IsNull() const { return _block == nullptr; }
    const void* GetPointer() const { return _block; }
    Int GetValue() const { return _block ? *_block : -1; }
    // References held on the block (0 for a null handle).
    Int GetReferences() const { return _block ? Int(zelvo::ReferenceCountWord(_block) / zelvo::REFERENCE_ONE) : 0; }

    friend Bool operator==(const CountedHandle& a, const CountedHandle& b) { return a._block == b._block; }

private:
    static void AddRef(Int* block)
    {
        if (!block)
            return;
        zelvo::AddReference(block);
        g_handles.adds.fetch_add(1);
    }
    static void Release(Int* block)
    {
        if (!block)
            return;
        if (g_recordReleases)
        {
            std::lock_guard<std::mutex> lock(g_releaseOrderLock);
            g_releaseOrder.push_back(*block);
        }
        g_handles.releases.fetch_add(1);
        if (zelvo::ReleaseReference(block))
        {
            g_handles.frees.fetch_add(1);
            std::free(reinterpret_cast<char*>(block) - 16);
        }
    }

    Int* _block = nullptr;
};

static_assert(sizeof(CountedHandle) == 8, "a handle is one pointer");

// The text of a handle: its value, "nullptr" for a null handle.
inline Bool AppendElementText(zelvo::CharArray& text, const CountedHandle& handle, const zelvo::FormatStatement* format)
{
    if (handle.IsNull())
        return zelvo::AppendText(text, "nullptr", 7);
    return zelvo::AppendElementText(text, handle.GetValue(), format);
}

} // namespace arraytest
