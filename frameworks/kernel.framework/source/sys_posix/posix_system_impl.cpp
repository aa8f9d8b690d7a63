// The POSIX side of the System console: SIGINT through sigaction, the immediate end of the process, the
// application hook defaults and the debugger output hook (no channel on Linux).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "sys_posix/zelvo/posix_system.h"
#include "zelvo/system.h"

namespace zelvo
{

namespace
{

// Runs in the signal handler: ConsoleCtrlHandler only reads a variable and may call _exit.
void OnInterrupt(int)
{
    (void)ConsoleCtrlHandler(CONSOLE_CTRL_C);
}

Bool NoFeature(UInt32)
{
    return false;
}

APPLICATIONMODE DontWait()
{
    return APPLICATIONMODE::DONTWAIT;
}

// Asked on every console line: the descriptor is looked at once.
SUBSYSTEM SubsystemOfStandardOutput()
{
    static const SUBSYSTEM subsystem = fcntl(1, F_GETFD) != -1 ? SUBSYSTEM::CONSOLE : SUBSYSTEM::UNDEFINED;
    return subsystem;
}

} // namespace

constinit ApplicationHooks g_applicationHooks{{&NoFeature}, {&DontWait}, {&SubsystemOfStandardOutput}};
constinit std::atomic<DebuggerOutputFn> g_debuggerOutputHook{nullptr};

Bool PosixInstallCtrlCHandler()
{
    struct sigaction action{};
    action.sa_handler = &OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(SIGINT, &action, nullptr) == 0;
}

void PosixTerminateProcess(Int32 code)
{
    _exit(int(code));
}

} // namespace zelvo
