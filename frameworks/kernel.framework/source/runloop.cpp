// The run-loop interface's record and table. The kernel only declares the interface: the implementations live in
// the programs that run a loop (the OBJECT library zelvo_runloop), and until one is bound every call answers the
// unresolved error.
#include "zelvo/runloop.h"

#include "zelvo/module.h"

namespace zelvo
{

ZELVO_STATIC_INTERFACE_DEFINE(RunLoopInterface, "net.zelvo.interface.runloop", ZELVO_RUNLOOP_METHODS);

Bool IsRunLoopBound()
{
    return IsStaticInterfaceBound(RunLoopInterface::_record);
}

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr)
