// The contiguous and block arrays next to their standard peers: Int64 appended one by one, appended after a
// reserve and summed, 8-byte counted handles appended by moves (BaseArray against std::vector), and the
// same appends and sums for the block array against std::deque. Arguments: the element count.
#include <cstdlib>
#include <deque>
#include <vector>

#include <benchmark/benchmark.h>

#include "zelvo/basearray.h"
#include "zelvo/blockarray.h"
#include "zelvo/refcount.h"

using namespace zelvo;

namespace
{

// A handle on a counted block; moves change no count.
class Handle
{
public:
    // This holds because a default handle is a single null pointer; a member with a non-zero
    // default would make the flag false.
    static constexpr Bool ZERO_IS_DEFAULT = true;

    Handle() = default;
    // The block is 32 bytes: the handle points 16 bytes in, and the count word is set through that
    // same pointer, so the destructor must step back 16 to reach the address calloc returned. The
    // count starts at one reference, which the returned handle owns.
    static Handle Make()
    {
        char* memory = static_cast<char*>(std::calloc(1, 32));
        SetReferenceCountWord(memory + 16, REFERENCE_ONE);
        Handle h;
        h._block = memory + 16;
        return h;
    }
    // A copy shares the block and adds one reference; an empty handle has no count to touch.
    Handle(const Handle& other) : _block(other._block)
    {
        if (_block)
            AddReference(_block);
    }
    // Clearing the source keeps the count right, since its destructor then releases nothing. The
    // noexcept matters to std::vector: without it, growth would copy the handles and change the
    // counts, and the benchmark would no longer measure moves.
    Handle(Handle&& other) noexcept : _block(other._block) { other._block = nullptr; }
    Handle& operator=(Handle&& other) noexcept
    {
        // Swapping hands the old block to the source, whose destructor releases it later.
        // Assigning a handle to itself changes nothing.
        std::swap(_block, other._block);
        return *this;
    }
    // Copy assignment is deleted, so a copy into an existing handle is spelled out as a temporary
    // that is then moved in, as the pools below do.
    Handle& operator=(const Handle&) = delete;
    ~Handle()
    {
        // ReleaseReference answers true when the block is to be freed; a handle that was moved
        // from is null and skips both steps.
        if (_block && ReleaseReference(_block))
            std::free(static_cast<char*>(_block) - 16);
    }

private:
    void* _block = nullptr;
};

void Sizes(benchmark::internal::Benchmark* b)
{
    for (Int n : {1000, 10000, 100000, 1000000})
        b->Arg(n);
}

// The array is built and destroyed inside the round, so growing from empty and freeing the storage
// are part of the measured time.
void BM_BaseArray_AppendInt64(benchmark::State& state)
{
    Int n = state.range(0);
    for (auto _ : state)
    {
        BaseArray<Int64> array;
        for (Int i = 0; i < n; ++i)
            *array.Append() = i;
        benchmark::DoNotOptimize(array.GetFirst());
    }
    // An item is one append: 50 rounds at n = 10000 report 500000 items, which makes the rates of
    // different sizes comparable.
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_Vector_AppendInt64(benchmark::State& state)
{
    Int n = state.range(0);
    for (auto _ : state)
    {
        std::vector<Int64> array;
        for (Int i = 0; i < n; ++i)
            array.push_back(i);
        benchmark::DoNotOptimize(array.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_BaseArray_AppendReservedInt64(benchmark::State& state)
{
    Int n = state.range(0);
    for (auto _ : state)
    {
        // The reserve sits inside the round, so its single allocation is timed together with the
        // appends, as in the vector peer.
        BaseArray<Int64> array;
        if (!array.SetCapacityHint(n))
            state.SkipWithError("out of memory");
        for (Int i = 0; i < n; ++i)
            *array.Append() = i;
        benchmark::DoNotOptimize(array.GetFirst());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_Vector_AppendReservedInt64(benchmark::State& state)
{
    Int n = state.range(0);
    for (auto _ : state)
    {
        std::vector<Int64> array;
        array.reserve(size_t(n));
        for (Int i = 0; i < n; ++i)
            array.push_back(i);
        benchmark::DoNotOptimize(array.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// Filling happens before the timed loop, so only reading is measured.
void BM_BaseArray_SumInt64(benchmark::State& state)
{
    Int n = state.range(0);
    BaseArray<Int64> array;
    for (Int i = 0; i < n; ++i)
        *array.Append() = i;
    for (auto _ : state)
    {
        // The sum needs 64 bits: for n = 1000000 it is 499999500000. Passing it to DoNotOptimize
        // keeps the loop from being removed.
        Int64 sum = 0;
        for (Int64 v : array)
            sum += v;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_Vector_SumInt64(benchmark::State& state)
{
    Int n = state.range(0);
    std::vector<Int64> array;
    for (Int i = 0; i < n; ++i)
        array.push_back(i);
    for (auto _ : state)
    {
        Int64 sum = 0;
        for (Int64 v : array)
            sum += v;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// The handles are moved in from a pool and, outside the timing, moved back.
void BM_BaseArray_AppendHandles(benchmark::State& state)
{
    Int n = state.range(0);
    // The pool starts as n empty handles. Each then receives a copy of the one shared block, so
    // with n = 1000 the count stands at 1001 and no block is allocated per handle.
    std::vector<Handle> pool(static_cast<size_t>(n));
    Handle shared = Handle::Make();
    for (Handle& h : pool)
        h = Handle(shared);
    for (auto _ : state)
    {
        BaseArray<Handle> array;
        // Each move leaves an empty handle in the pool, so the pool must be refilled before the
        // next round.
        for (Int i = 0; i < n; ++i)
            (void)array.Append(std::move(pool[size_t(i)]));
        benchmark::DoNotOptimize(array.GetFirst());
        state.PauseTiming();
        // Swapping the handles back leaves the array full of empty ones. Its destructor, which
        // runs after timing resumes, therefore walks n handles but releases no reference.
        for (Int i = 0; i < n; ++i)
            pool[size_t(i)] = std::move(array[i]);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_Vector_AppendHandles(benchmark::State& state)
{
    Int n = state.range(0);
    std::vector<Handle> pool(static_cast<size_t>(n));
    Handle shared = Handle::Make();
    for (Handle& h : pool)
        h = Handle(shared);
    for (auto _ : state)
    {
        // The steps match the BaseArray version, including the untimed return to the pool, so that
        // the two rates differ by the container alone.
        std::vector<Handle> array;
        for (Int i = 0; i < n; ++i)
            array.push_back(std::move(pool[size_t(i)]));
        benchmark::DoNotOptimize(array.data());
        state.PauseTiming();
        for (Int i = 0; i < n; ++i)
            pool[size_t(i)] = std::move(array[size_t(i)]);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_BlockArray_AppendInt64(benchmark::State& state)
{
    Int n = state.range(0);
    for (auto _ : state)
    {
        BlockArray<Int64> array;
        for (Int i = 0; i < n; ++i)
            *array.Append() = i;
        benchmark::DoNotOptimize(array.GetElement(0));
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_Deque_AppendInt64(benchmark::State& state)
{
    Int n = state.range(0);
    for (auto _ : state)
    {
        std::deque<Int64> array;
        for (Int i = 0; i < n; ++i)
            array.push_back(i);
        benchmark::DoNotOptimize(&array.front());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// Block by block, as the block array's readers walk it.
void BM_BlockArray_SumInt64(benchmark::State& state)
{
    Int n = state.range(0);
    BlockArray<Int64> array;
    for (Int i = 0; i < n; ++i)
        *array.Append() = i;
    for (auto _ : state)
    {
        Int64 sum = 0;
        // The index advances by whole runs: a run with first 0 and count 256 would move it to 256.
        // It has to land on the start of a run, because the inner loop adds a run from its first
        // element.
        for (Int i = 0; i < n;)
        {
            BlockArrayRun<Int64> run = array.GetBlock(i);
            for (Int k = 0; k < run.count; ++k)
                sum += run.data[k];
            i = run.first + run.count;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_Deque_SumInt64(benchmark::State& state)
{
    Int n = state.range(0);
    std::deque<Int64> array;
    for (Int i = 0; i < n; ++i)
        array.push_back(i);
    for (auto _ : state)
    {
        Int64 sum = 0;
        // The deque's iterator checks for the end of a block at each step, whereas the run loop
        // above does so once per block.
        for (Int64 v : array)
            sum += v;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

} // namespace

BENCHMARK(BM_BaseArray_AppendInt64)->Apply(Sizes);
BENCHMARK(BM_Vector_AppendInt64)->Apply(Sizes);
BENCHMARK(BM_BaseArray_AppendReservedInt64)->Apply(Sizes);
BENCHMARK(BM_Vector_AppendReservedInt64)->Apply(Sizes);
BENCHMARK(BM_BaseArray_SumInt64)->Apply(Sizes);
BENCHMARK(BM_Vector_SumInt64)->Apply(Sizes);
BENCHMARK(BM_BaseArray_AppendHandles)->Apply(Sizes);
BENCHMARK(BM_Vector_AppendHandles)->Apply(Sizes);
BENCHMARK(BM_BlockArray_AppendInt64)->Apply(Sizes);
BENCHMARK(BM_Deque_AppendInt64)->Apply(Sizes);
BENCHMARK(BM_BlockArray_SumInt64)->Apply(Sizes);
BENCHMARK(BM_Deque_SumInt64)->Apply(Sizes);
