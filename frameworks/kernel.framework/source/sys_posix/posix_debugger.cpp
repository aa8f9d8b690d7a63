// The debugger hooks' defaults on Linux: presence from /proc/self/status, the break by SIGTRAP.
#include "sys_posix/zelvo/posix_debugger.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "zelvo/corehooks.h"

namespace zelvo
{

Bool IsTracerPidAttached(const Char* statusText)
{
    static constexpr Char KEY[] = "TracerPid:";
    for (const Char* lineStart = statusText; lineStart && *lineStart;)
    {
        if (std::strncmp(lineStart, KEY, sizeof(KEY) - 1) == 0)
        {
            const Char* p = lineStart + sizeof(KEY) - 1;
            while (*p == ' ' || *p == '\t')
                ++p;
            Bool nonZero = false;
            for (; *p >= '0' && *p <= '9'; ++p)
                nonZero = nonZero || *p != '0';
            return nonZero;
        }
        lineStart = std::strchr(lineStart, '\n');
        if (lineStart)
            ++lineStart;
    }
    return false;
}

namespace CoreHookDefaults
{

Bool DebuggerAttached()
{
    int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The file is well under 2 KB; TracerPid sits in its first lines.
    Char text[8192];
    size_t used = 0;
    while (used < sizeof(text) - 1)
    {
        ssize_t n = ::read(fd, text + used, sizeof(text) - 1 - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        used += size_t(n);
    }
    ::close(fd);
    text[used] = 0;
    return IsTracerPidAttached(text);
}

void BreakIntoDebugger()
{
    std::raise(SIGTRAP);
}

} // namespace CoreHookDefaults

} // namespace zelvo
