// The registration of net.zelvo.interface.rcu; RCUImpl::AddObserver itself lives with the stamps (corercu.cpp).
#include "corercu.h"
#include "zelvo/module.h"
#include "zelvo/rcu.h"

namespace zelvo
{

// Ties the RCU interface to RCUImpl: the list ZELVO_RCU_METHODS serves both to define the
// interface and to fill its method table, which is then registered as the implementation.
ZELVO_STATIC_INTERFACE_DEFINE_BOUND(RCUInterface, "net.zelvo.interface.rcu", ZELVO_RCU_METHODS, RCUImpl);

// Runs for each row of the list, so RCUImpl needs a member named like every slot.
#define ZELVO_DETAIL_FILL_RCU_SLOT(NAME, FLAGS, TEXT, ...) table.NAME = &RCUImpl::NAME;
void FillRCUMethodTable(RCUInterface::MTable& table){ZELVO_RCU_METHODS(ZELVO_DETAIL_FILL_RCU_SLOT)}
#undef ZELVO_DETAIL_FILL_RCU_SLOT

ZELVO_IMPLEMENTATION_REGISTER(g_rcuImplementation, RCUInterface, FillRCUMethodTable, 0);
ZELVO_DETAIL_STATIC_INIT(g_rcuImplementation._implementationName = "RCUImpl")

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr, {".configuration"})
