// A child for the process tests: "fds" writes the descriptors it has (one a line); "sleep" and "sleep-kill" start
// /bin/sleep 100 (the second with KILL_ON_EXIT), write its id and end normally.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zelvo/corethread.h"
#include "zelvo/objectsystem.h"
#include "zelvo/systemprocess.h"

using namespace zelvo;

namespace
{

int ListDescriptors()
{
    DIR* folder = opendir("/proc/self/fd");
    if (!folder)
        return 2;
    const int own = dirfd(folder);
    while (const dirent* item = readdir(folder))
    {
        if (item->d_name[0] == '.')
            continue;
        if (std::atoi(item->d_name) != own)
            std::printf("%s\n", item->d_name);
    }
    closedir(folder);
    return 0;
}

int StartSleep(Bool killOnExit)
{
    if (!InitCoreThreads(1, true) || !StartObjectSystem())
        return 3;
    Result<Url> program = Url::FromString(StringFromCString("/bin/sleep"));
    const String arguments[] = {StringFromCString("100")};
    // Its output goes to a pipe of ours, so that the reader of our output sees the end when we end.
    Result<Url> pipeUrl = Url::FromString(StringFromCString("pipe:///"));
    Result<InOutputStreamRef> pipe = pipeUrl ? pipeUrl.GetValue().OpenInOutputStream()
                                             : Result<InOutputStreamRef>(pipeUrl.GetError());
    if (!pipe)
        return 5;
    Result<SystemProcessObjectRef> process =
        program ? SystemProcessInterface::CreateProcess(program.GetValue(), Block<const String>(arguments, 1),
                                                        killOnExit ? SYSTEMPROCESSFLAGS::KILL_ON_EXIT
                                                                   : SYSTEMPROCESSFLAGS::NONE,
                                                        0, ObjectRef(), pipe.GetValue().GetObject(), ObjectRef())
                : Result<SystemProcessObjectRef>(program.GetError());
    if (!process || !process.GetValue().StartProcess())
        return 4;
    std::printf("%u\n", process.GetValue().GetProcessId());
    std::fflush(stdout);
    process.GetValue().Reset();
    pipe.GetValue().Reset();
    // The watcher ends with the run loop, then the thread layer goes before the object system does.
    g_runLoopHooks.exitLoop.load()();
    StopCoreThreads();
    FreeCoreThreads();
    ShutdownObjectSystem();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "fds")
        return ListDescriptors();
    if (mode == "sleep" || mode == "sleep-kill")
        return StartSleep(mode == "sleep-kill");
    return 1;
}
