// The platform side of the console: the ctrl-C handler and the immediate end of the process.
#pragma once

#include "zelvo/apibase.h"

namespace zelvo
{

// SIGINT calls ConsoleCtrlHandler(0) (through sigaction); false when the handler could not be installed.
Bool PosixInstallCtrlCHandler();
// Ends the process at once with the exit code (no at-exit handlers run).
[[noreturn]] void PosixTerminateProcess(Int32 code);

} // namespace zelvo
