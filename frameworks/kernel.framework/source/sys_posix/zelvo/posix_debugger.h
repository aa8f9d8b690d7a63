// Debugger presence on Linux: a tracer shows as a non-zero TracerPid in /proc/self/status.
#pragma once

#include "zelvo/apibase.h"

namespace zelvo
{

// True when the status text has a "TracerPid:" line whose pid is not 0; false without such a line.
Bool IsTracerPidAttached(const Char* statusText);

} // namespace zelvo
