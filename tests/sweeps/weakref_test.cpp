// Allocation-failure sweeps of the weak references: many slots on one block, copies of slots, observers and
// transfers. A failed registration leaves its slot null and the others as they were; the last release of the
// target clears every slot without allocating.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelvo/refcount.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/system.h"
#include "zelvo/weakrefservices.h"
#include "zelvo_test/allocationsweep.h"

using namespace zelvo;
using zelvotest::SweepRun;

namespace
{

class WeakRefSweep : public zelvotest::AllocationSweepTest
{
};

// Large enough that a refused allocation can strike while some slots are already registered and
// others are still null.
constexpr Int SLOTS = 24;

// A counted block with one reference.
void* NewCounted()
{
    // The block comes back zeroed, so the count word has to be set before the block is used.
    // REFERENCE_ONE makes the caller the sole owner, and one ReleaseCountedBlock ends it.
    void* block = System::AllocClear(64, ZELVO_SOURCE_LOCATION);
    if (block)
        SetReferenceCountWord(block, REFERENCE_ONE);
    return block;
}

MEMORY_OBSERVER_FLAGS CountingObserver(void* context, void*, MEMORY_OBSERVER_FLAGS)
{
    // The context is the Int the test registered, so that variable has to outlive the block: the
    // call comes during the block's last release.
    ++*static_cast<Int*>(context);
    return MEMORY_OBSERVER_FLAGS::DEFAULT;
}

} // namespace

TEST_F(WeakRefSweep, ManySlotsOnOneBlock)
{
    Sweep("AddWeakReference", [](SweepRun& run)
    {
        void* block = NewCounted();
        if (!run.Check(block != nullptr, "no block"))
            return;
        // The slots are built before Start, so the vector's own allocation is not part of what the
        // sweep refuses.
        std::vector<WeakRef> slots(SLOTS);
        run.Start();
        Int added = 0;
        // The loop ends at the first refusal, so added is both the number of registered slots and
        // the index of the one that failed. If the fifth call fails, added is 4: slots 0 to 3 name
        // the block, and 4 to 23 must be null.
        while (added < SLOTS && WeakRefServices::AddWeakReference(slots[size_t(added)], block))
            ++added;
        run.Outcome(added == SLOTS);
        // The failed registration must not be counted either, so the block's count equals the
        // successes exactly.
        run.Check(WeakRefServices::GetWeakReferenceCount(block) == added,
                  "count " + std::to_string(WeakRefServices::GetWeakReferenceCount(block)) + " after " +
                      std::to_string(added));
        for (Int i = 0; i < SLOTS; ++i)
            run.Check(slots[size_t(i)].PrivateGetTarget() == (i < added ? block : nullptr),
                      "slot " + std::to_string(i));
        // Weak references hold no count, so this releases the only reference and ends the block,
        // even after a partly failed run.
        ReleaseCountedBlock(block);
        for (const WeakRef& slot : slots)
            if (!run.Check(slot.IsEmpty(), "a slot outlived its target"))
                break;
    });
}

TEST_F(WeakRefSweep, CopiesObserversAndTransfers)
{
    Sweep({
        {"WeakRef::CopyFrom", [](SweepRun& run)
         {
             void* block = NewCounted();
             WeakRef source;
             // The source is registered before Start, so a refusal can only hit the copies.
             run.Check(bool(WeakRefServices::AddWeakReference(source, block)), "the source cannot be set");
             std::vector<WeakRef> copies(8);
             run.Start();
             Int copied = 0;
             while (copied < 8 && copies[size_t(copied)].CopyFrom(source))
                 ++copied;
             run.Outcome(copied == 8);
             for (Int i = 0; i < 8; ++i)
                 run.Check(copies[size_t(i)].PrivateGetTarget() == (i < copied ? block : nullptr),
                           "copy " + std::to_string(i));
             // The source is registered on the block too, hence the one extra: three good copies
             // give a count of 4.
             run.Check(WeakRefServices::GetWeakReferenceCount(block) == copied + 1, "count");
             ReleaseCountedBlock(block);
             run.Check(source.IsEmpty(), "the source outlived its target");
         }},
        {"AddObserver", [](SweepRun& run)
         {
             void* block = NewCounted();
             Int ends = 0;
             run.Start();
             Int added = 0;
             // The same function and context are added each time, and every success is a
             // registration of its own. If the third call fails, added is 2 and the release must
             // call the observer exactly twice.
             while (added < 6 && WeakRefServices::AddObserver(block, &CountingObserver, &ends))
                 ++added;
             run.Outcome(added == 6);
             ReleaseCountedBlock(block);
             run.Check(ends == added, "observers called " + std::to_string(ends) + " of " + std::to_string(added));
         }},
        {"TransferAllWeakReferences", [](SweepRun& run)
         {
             void* from = NewCounted();
             void* to = NewCounted();
             std::vector<WeakRef> slots(12);
             for (WeakRef& slot : slots)
                 run.Check(bool(WeakRefServices::AddWeakReference(slot, from)), "a slot cannot be set");
             run.Start();
             Result<void> moved = WeakRefServices::TransferAllWeakReferences(from, to);
             // The counts are checked only for a transfer that succeeded. The loop below holds for
             // both results.
             if (run.Outcome(moved))
                 run.Check(WeakRefServices::GetWeakReferenceCount(to) == 12 &&
                               !WeakRefServices::HasWeakReferences(from),
                           "not every slot moved");
             // Moved or not, every slot names one of the two blocks.
             for (const WeakRef& slot : slots)
                 run.Check(slot.PrivateGetTarget() == from || slot.PrivateGetTarget() == to, "a slot was lost");
             // After a failed transfer the slots may still name the first block, so both blocks
             // are released before the slots are expected to be empty.
             ReleaseCountedBlock(from);
             ReleaseCountedBlock(to);
             for (const WeakRef& slot : slots)
                 run.Check(slot.IsEmpty(), "a slot outlived its target");
         }},
    });
}

// The last release of a block with many slots and observers clears them all without allocating.
TEST_F(WeakRefSweep, TheLastReleaseAllocatesNothing)
{
    Sweep("last release", [](SweepRun& run)
    {
        void* block = NewCounted();
        std::vector<WeakRef> slots(SLOTS);
        for (WeakRef& slot : slots)
            run.Check(bool(WeakRefServices::AddWeakReference(slot, block)), "a slot cannot be set");
        Int ends = 0;
        run.Check(WeakRefServices::AddObserver(block, &CountingObserver, &ends), "no observer");
        // Registration is finished here, so the measured stretch up to Stop holds nothing but the
        // release.
        run.Start();
        ReleaseCountedBlock(block);
        // Stopped before the checks, so that nothing they allocate can be counted against the
        // release.
        run.Stop();
        run.Check(!run.Refused(), "the release allocated");
        // A release has no failure to report, so each run counts as a success. The allocation
        // check above is what can fail it.
        run.Outcome(true);
        run.Check(ends == 1, "the observer was not called");
        for (const WeakRef& slot : slots)
            if (!run.Check(slot.IsEmpty(), "a slot outlived its target"))
                break;
    });
}
