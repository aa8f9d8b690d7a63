// Running a program of the system and waiting for it: started by name with an argument array, never through a
// shell, so no argument is ever read as a command line.
#pragma once

#include <sys/types.h>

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

// How SpawnChild starts a child. standardHandles: the descriptors that become the child's 0, 1 and 2 (-1: none
// given). When none is given the child shares the caller's three, else a missing one reads from or writes to
// /dev/null; inputFromNull puts /dev/null on 0 whatever was given. newProcessGroup makes the child the leader of a
// group of its own.
struct SpawnRequest
{
    const Char* program = nullptr;
    // Null-terminated; argv[0] is the name the program sees as its own.
    Char* const* argv = nullptr;
    // A program name without "/" is looked up in PATH.
    Bool searchPath = false;
    int standardHandles[3] = {-1, -1, -1};
    Bool inputFromNull = false;
    Bool newProcessGroup = false;
};

// Starts the child: it inherits the environment and the current folder, no descriptor of the caller beyond 0, 1
// and 2, starts with no signal blocked and SIGPIPE and SIGINT at their defaults. 0 with child set, or the error
// number of the failing step (ENOENT, EACCES, ... from the program's start).
[[nodiscard]] int SpawnChild(const SpawnRequest& request, pid_t& child);

} // namespace zelvo
