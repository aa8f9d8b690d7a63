// LockServicesImpl's serialization and the registration of net.zelvo.interface.lockservices; the lock slot
// operations are in corearwlock.cpp.
#include "corearwlock.h"
#include "zelvo/lockservices.h"
#include "zelvo/module.h"
#include "zelvo/output.h"

namespace zelvo
{

ZELVO_STATIC_INTERFACE_DEFINE_BOUND(LockServicesInterface, "net.zelvo.interface.lockservices",
                                    ZELVO_LOCKSERVICES_METHODS, LockServicesImpl);

namespace
{

static_assert(LockRequestSlot::CLOSURE_BYTES == SERIALIZE_CLOSURE_STORAGE, "a request slot holds a whole closure");

// A request with closure storage on the caller's stack, laid out as a request slot.
struct alignas(64) StackClosureRequest
{
    CombiningQueueRequest request;
    alignas(16) UChar storage[SERIALIZE_CLOSURE_STORAGE];
};

LockRequestSlot* FirstFreeSlot(LockRequestSlot* slots)
{
    for (Int i = 0; i < LOCK_REQUEST_SLOTS; ++i)
        if (slots[i].request.link.load(std::memory_order_acquire) == CombiningQueueLock::LINK_RAN)
            return &slots[i];
    return nullptr;
}

} // namespace

void LockServicesImpl::Serialize(CombiningQueueLock* lock, void (*invoke)(void*), void* context)
{
    CombiningQueueRequest request;
    request.invoke = invoke;
    request.context = context;
    // A refused request (null lock or invoke) was reported and did not run.
    (void)CombiningQueueLock::EnqueueAndWait(lock, &request);
}

void LockServicesImpl::SerializeAsync(CombiningQueueLock* lock, SerializeMakeFunction make, void* argument)
{
    if (!make || !lock)
    {
        OutputAssertionFailed("lock != nullptr && make != nullptr", __LINE__, __FILE__);
        return;
    }
    // The slots belong to the calling thread alone, so picking one needs no atomic claim.
    if (LockRequestSlot* slot = FirstFreeSlot(GetCurrentLockRequestSlots()))
    {
        void (*invoke)(void*) = nullptr;
        void* context = make(slot->closure, argument, &invoke);
        slot->request.invoke = invoke;
        slot->request.context = context;
        slot->lock.store(lock, std::memory_order_relaxed);
        (void)CombiningQueueLock::Enqueue(lock, &slot->request);
        return;
    }
    StackClosureRequest stacked;
    void (*invoke)(void*) = nullptr;
    stacked.request.context = make(stacked.storage, argument, &invoke);
    stacked.request.invoke = invoke;
    (void)CombiningQueueLock::EnqueueAndWait(lock, &stacked.request);
}

#define ZELVO_DETAIL_FILL_LOCKSERVICES_SLOT(NAME, FLAGS, TEXT, ...) table.NAME = &LockServicesImpl::NAME;
void FillLockServicesMethodTable(LockServicesInterface::MTable& table){
    ZELVO_LOCKSERVICES_METHODS(ZELVO_DETAIL_FILL_LOCKSERVICES_SLOT)}
#undef ZELVO_DETAIL_FILL_LOCKSERVICES_SLOT

ZELVO_IMPLEMENTATION_REGISTER(g_lockServicesImplementation, LockServicesInterface, FillLockServicesMethodTable, 0);
ZELVO_DETAIL_STATIC_INIT(g_lockServicesImplementation._implementationName = "LockServicesImpl")

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr, {".configuration"})
