// net.zelvo.interface.threadprofilerui: the thread profiler's user interface, which a module implements. The
// executable calls DebugDumpThreadProfile from its exported ZelvoDebugDumpThreadProfile (for debuggers); without
// a module the unresolved stub answers with the unresolved error.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/registration.h"
#include "zelvo/result.h"

namespace zelvo
{

#define ZELVO_THREADPROFILERUI_METHODS(METHOD) METHOD(DebugDumpThreadProfile, 0, "", ::zelvo::Result<void>())

ZELVO_STATIC_INTERFACE(ThreadProfilerUi, ZELVO_THREADPROFILERUI_METHODS);

} // namespace zelvo
