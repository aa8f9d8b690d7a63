// A strong read through a weak reference: PrivateLoadLockedRef of a WeakRef (lock the slot, take a reference
// while the target lives, unlock) and the release of that reference, against std::weak_ptr::lock and the
// release of its shared_ptr, on 1 and 8 threads reading one slot.
#include <memory>

#include <benchmark/benchmark.h>

#include "zelvo/refcount.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/spinlock.h"
#include "zelvo/system.h"
#include "zelvo/weakrefservices.h"

using namespace zelvo;

namespace
{

// As in the running program: long waits go to the kernel's CpuYield.
const bool g_delegateSet = []
{
    g_CpuYieldDelegate.store(&CpuYield);
    return true;
}();

struct Target
{
    void* block = nullptr;
    WeakRef slot;
    Target()
    {
        block = System::Alloc(64, ZELVO_SOURCE_LOCATION);
        if (!block)
            return;
        SetReferenceCountWord(block, REFERENCE_ONE);
        if (!WeakRefServices::AddWeakReference(slot, block).IsOk())
            block = nullptr;
    }
};

Target& SharedTarget()
{
    static Target target;
    return target;
}

struct PeerTarget
{
    std::shared_ptr<long> owner = std::make_shared<long>(42);
    std::weak_ptr<long> weak = owner;
};

PeerTarget& SharedPeer()
{
    static PeerTarget target;
    return target;
}

void WeakRef_StrongRead(benchmark::State& state)
{
    Target& target = SharedTarget();
    if (!target.block)
    {
        state.SkipWithError("no target");
        return;
    }
    for (auto _ : state)
    {
        void* strong = PrivateLoadLockedRef(target.slot);
        benchmark::DoNotOptimize(strong);
        // The owner keeps its reference, so this is never the last one.
        (void)ReleaseReference(strong);
    }
    benchmark::DoNotOptimize(g_delegateSet);
}

void WeakPtr_Lock(benchmark::State& state)
{
    PeerTarget& target = SharedPeer();
    for (auto _ : state)
    {
        std::shared_ptr<long> strong = target.weak.lock();
        benchmark::DoNotOptimize(strong.get());
    }
}

} // namespace

BENCHMARK(WeakRef_StrongRead)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(WeakPtr_Lock)->Threads(1)->Threads(8)->UseRealTime();
