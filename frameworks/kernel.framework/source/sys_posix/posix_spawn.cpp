// Running a program with posix_spawnp and waiting for its status.
#include "zelvo/posix_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "zelvo/basearray.h"
#include "zelvo/errorbase.h"
#include "zelvo/errortypes.h"

extern char** environ;

namespace zelvo
{

namespace
{

// The start-up settings of a child: standard input from /dev/null, no signal blocked, SIGPIPE at its default (the
// caller may ignore it). Both records are destroyed with this object.
class SpawnSettings
{
public:
    SpawnSettings() = default;
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;
    ~SpawnSettings()
    {
        if (_actionsMade)
            (void)posix_spawn_file_actions_destroy(&_actions);
        if (_attributesMade)
            (void)posix_spawnattr_destroy(&_attributes);
    }

    // 0, or the error number of the step that failed.
    int Init()
    {
        int error = posix_spawn_file_actions_init(&_actions);
        if (error != 0)
            return error;
        _actionsMade = true;
        error = posix_spawn_file_actions_addopen(&_actions, 0, "/dev/null", O_RDONLY, 0);
        if (error != 0)
            return error;
        error = posix_spawnattr_init(&_attributes);
        if (error != 0)
            return error;
        _attributesMade = true;
        sigset_t none;
        sigset_t defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        error = posix_spawnattr_setsigmask(&_attributes, &none);
        if (error == 0)
            error = posix_spawnattr_setsigdefault(&_attributes, &defaults);
        if (error == 0)
            error = posix_spawnattr_setflags(&_attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        return error;
    }

    const posix_spawn_file_actions_t* Actions() const { return &_actions; }
    const posix_spawnattr_t* Attributes() const { return &_attributes; }

private:
    posix_spawn_file_actions_t _actions{};
    posix_spawnattr_t _attributes{};
    Bool _actionsMade = false;
    Bool _attributesMade = false;
};

} // namespace

Result<Int32> RunProgram(Block<const Char* const> arguments)
{
    if (arguments.IsEmpty())
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "No program to run.");
    // posix_spawnp takes the array as char* const[]: it reads the texts and never writes them.
    BaseArray<Char*> argv;
    for (const Char* argument : arguments)
    {
        if (argument == nullptr)
            return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "A program argument is null.");
        if (!argv.Append(const_cast<Char*>(argument)))
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    }
    if (argv[0][0] == 0)
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "No program to run.");
    if (!argv.Append(nullptr))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);

    SpawnSettings settings;
    int error = settings.Init();
    pid_t child = -1;
    if (error == 0)
        error = posix_spawnp(&child, argv[0], settings.Actions(), settings.Attributes(), argv.GetFirst(), environ);
    if (error != 0)
        return CreateErrnoError(ZELVO_SOURCE_LOCATION, Int64(error));

    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
    {
        if (errno != EINTR)
            return CreateErrnoError(ZELVO_SOURCE_LOCATION, Int64(errno));
    }
    if (WIFEXITED(status))
        return Int32(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return Int32(128 + WTERMSIG(status));
    return Int32(status);
}

} // namespace zelvo
