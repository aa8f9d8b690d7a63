// Retiring blocks through RCU: RCUImpl::AddObserver against liburcu's call_rcu (membarrier flavour) on 1 and 8
// threads, nanoseconds per queued block; then the reclamation of a batch of 10,000 blocks once it is due (ours
// runs it at the memory tick, which this measures without the wait for the tick; liburcu's rcu_barrier).
#include <atomic>
#include <chrono>

#include <benchmark/benchmark.h>
#include <urcu/urcu-memb.h>

#include "corercu.h"
#include "zelvo/rcu.h"

using namespace zelvo;

namespace
{

struct OurBlock
{
    UInt64 payload[4];
};
struct UrcuBlock
{
    rcu_head head;
    UInt64 payload[4];
};

void FreeOurBlock(void* object)
{
    delete static_cast<OurBlock*>(object);
}
void FreeUrcuBlock(rcu_head* head)
{
    delete caa_container_of(head, UrcuBlock, head);
}

// A stamp from the pool, null when none can be made.
RCUStamp* TakeStamp()
{
    RCUStamp* stamp = nullptr;
    (void)AcquireRCUStamp(GetRCUStampPool(), &stamp);
    return stamp;
}

void Tick()
{
    g_rcuEpoch.fetch_add(16);
    PrivateUpdateRCUSafeStamp();
}

void Ours_QueueBlock(benchmark::State& state)
{
    RCUStamp* stamp = TakeStamp();
    SetCurrentRCUStamp(stamp);
    for (auto _ : state)
        RCUInterface::AddObserver(new OurBlock{}, &FreeOurBlock);
    RCUMarkAsleep(stamp);
    SetCurrentRCUStamp(nullptr);
    ReleaseRCUStamp(stamp);
    Tick();
}

void Urcu_QueueBlock(benchmark::State& state)
{
    urcu_memb_register_thread();
    for (auto _ : state)
        urcu_memb_call_rcu(&(new UrcuBlock{})->head, &FreeUrcuBlock);
    urcu_memb_unregister_thread();
    if (state.thread_index() == 0)
        urcu_memb_barrier();
}

BENCHMARK(Ours_QueueBlock)->Threads(1)->Threads(8)->UseRealTime()->Iterations(1000000 / 8);
BENCHMARK(Urcu_QueueBlock)->Threads(1)->Threads(8)->UseRealTime()->Iterations(1000000 / 8);

constexpr int BATCH = 10000;

void Ours_ReclaimBatch(benchmark::State& state)
{
    RCUStamp* stamp = TakeStamp();
    SetCurrentRCUStamp(stamp);
    for (auto _ : state)
    {
        RCUMarkRunning(stamp);
        for (int i = 0; i < BATCH; ++i)
            RCUInterface::AddObserver(new OurBlock{}, &FreeOurBlock);
        const auto start = std::chrono::steady_clock::now();
        RCUMarkAsleep(stamp);
        Tick();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    SetCurrentRCUStamp(nullptr);
    ReleaseRCUStamp(stamp);
}

void Urcu_ReclaimBatch(benchmark::State& state)
{
    urcu_memb_register_thread();
    for (auto _ : state)
    {
        for (int i = 0; i < BATCH; ++i)
            urcu_memb_call_rcu(&(new UrcuBlock{})->head, &FreeUrcuBlock);
        const auto start = std::chrono::steady_clock::now();
        urcu_memb_barrier();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    urcu_memb_unregister_thread();
}

BENCHMARK(Ours_ReclaimBatch)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(Urcu_ReclaimBatch)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace
