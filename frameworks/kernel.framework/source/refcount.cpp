// Counted blocks: the parts of refcount.h that are not on the hot path.
#include "zelvo/refcount.h"

#include "zelvo/corehooks.h"
#include "zelvo/slotallocator.h"

namespace zelvo
{

static_assert(std::atomic_ref<UInt64>::is_always_lock_free, "the count word must be updated without a lock");

Bool ReleaseCountedBlock(void* block)
{
    if (!block)
        return false;
    if (!ReleaseReference(block))
        return false;
    HookFree(block);
    return true;
}

void SetWeakReferenceMark(void* block, Bool marked)
{
    std::atomic_ref<UInt64> word(*WeakMarkWordAddress(block));
    if (marked)
    {
        NoteWeakMark(block);
        word.fetch_or(WEAK_REFERENCE_MARK, std::memory_order_acq_rel);
        return;
    }
    word.fetch_and(~WEAK_REFERENCE_MARK, std::memory_order_acq_rel);
}

} // namespace zelvo
