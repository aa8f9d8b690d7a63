// Running a program of the system and waiting for it: started by name with an argument array, never through a
// shell, so no argument is ever read as a command line.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/block.h"
#include "zelvo/result.h"

namespace zelvo
{

// Runs the program arguments[0] (a name without "/" is looked up in PATH) with the arguments, arguments[0] being
// the name the program sees as its own, and waits until it ends. Answers its exit status (0: success), or 128 + the
// number of the signal that ended it. A program that cannot be started is an ErrnoError with the reason (ENOENT for
// a missing program, EACCES for one that may not run); no arguments, or a null one, an IllegalArgumentError. The
// program reads its standard input from /dev/null, starts with no signal blocked and SIGPIPE at its default, and
// writes to the caller's standard output and error.
[[nodiscard]] Result<Int32> RunProgram(Block<const Char* const> arguments);

} // namespace zelvo
