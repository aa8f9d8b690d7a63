// Starting children with posix_spawn (their standard handles, signals and group), and running a program with
// posix_spawnp and waiting for its status.
#include "zelvo/posix_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "zelvo/basearray.h"
#include "zelvo/errorbase.h"
#include "zelvo/errortypes.h"

// Turns a SpawnRequest into posix_spawn file actions and attributes and starts the child with them
// and this process's environment. SpawnSettings builds both records and must outlive the spawn
// call, which reads them through pointers. SpawnChild returns an error number and does not wait,
// so its caller has to reap the child. RunProgram does both: it checks the arguments, spawns
// through the search path and turns the wait status into one number.
extern char** environ;

namespace zelvo
{

namespace
{

// The start-up settings of a child. Both records are destroyed with this object.
class SpawnSettings
{
public:
    SpawnSettings() = default;
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;
    ~SpawnSettings()
    {
        // Each record is destroyed only if its own init succeeded, so a partly failed Init cleans
        // up correctly.
        if (_actionsMade)
            (void)posix_spawn_file_actions_destroy(&_actions);
        if (_attributesMade)
            (void)posix_spawnattr_destroy(&_attributes);
    }

    // 0, or the error number of the step that failed.
    int Init(const SpawnRequest& request)
    {
        int error = posix_spawn_file_actions_init(&_actions);
        if (error != 0)
            return error;
        _actionsMade = true;
        // The actions run in the child in the order they were added. The standard handles come
        // first because their sources may be 3 or higher, and the close from 3 up would take those
        // away.
        error = AddStandardHandles(request);
        if (error == 0)
            error = posix_spawn_file_actions_addclosefrom_np(&_actions, 3);
        if (error != 0)
            return error;
        error = posix_spawnattr_init(&_attributes);
        if (error != 0)
            return error;
        _attributesMade = true;
        sigset_t none;
        sigset_t defaults;
        // With an empty mask the child does not start with the signals blocked that the calling
        // thread has blocked.
        sigemptyset(&none);
        sigemptyset(&defaults);
        // An ignored signal stays ignored across exec, so both are put back to their default
        // action for the child.
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGINT);
        // An attribute takes effect only when its flag is set; the flags are collected here and
        // stored last.
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (request.newProcessGroup)
        {
            flags |= POSIX_SPAWN_SETPGROUP;
            // Group 0 makes the child the leader of a new group whose id is its own process id.
            error = posix_spawnattr_setpgroup(&_attributes, 0);
        }
        if (error == 0)
            error = posix_spawnattr_setsigmask(&_attributes, &none);
        if (error == 0)
            error = posix_spawnattr_setsigdefault(&_attributes, &defaults);
        if (error == 0)
            error = posix_spawnattr_setflags(&_attributes, flags);
        return error;
    }

    const posix_spawn_file_actions_t* Actions() const { return &_actions; }
    const posix_spawnattr_t* Attributes() const { return &_attributes; }

private:
    int AddNull(int target, int mode)
    {
        return posix_spawn_file_actions_addopen(&_actions, target, "/dev/null", mode, 0);
    }

    int AddStandardHandles(const SpawnRequest& request)
    {
        const int* handles = request.standardHandles;
        // Once one handle is given, the missing ones go to /dev/null: {-1, 5, -1} gives null
        // input, 5 as output and null errors. With none given the child inherits all three, except
        // an input that inputFromNull replaces.
        const Bool anyGiven = handles[0] >= 0 || handles[1] >= 0 || handles[2] >= 0;
        for (int target = 0; target < 3; ++target)
        {
            int error = 0;
            if (target == 0 && request.inputFromNull)
                error = AddNull(0, O_RDONLY);
            else if (handles[target] >= 0)
                error = posix_spawn_file_actions_adddup2(&_actions, handles[target], target);
            else if (anyGiven)
                error = AddNull(target, target == 0 ? O_RDONLY : O_WRONLY);
            if (error != 0)
                return error;
        }
        return 0;
    }

    posix_spawn_file_actions_t _actions{};
    posix_spawnattr_t _attributes{};
    Bool _actionsMade = false;
    Bool _attributesMade = false;
};

} // namespace

int SpawnChild(const SpawnRequest& request, pid_t& child)
{
    SpawnSettings settings;
    int error = settings.Init(request);
    if (error != 0)
        return error;
    // A failed Init returns before this, leaving child as the caller set it.
    child = -1;
    // Both calls return the error number itself, so callers must not look in errno.
    if (request.searchPath)
        return posix_spawnp(&child, request.program, settings.Actions(), settings.Attributes(), request.argv, environ);
    return posix_spawn(&child, request.program, settings.Actions(), settings.Attributes(), request.argv, environ);
}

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
    // The spawn call finds the end of the arguments by this null pointer.
    if (!argv.Append(nullptr))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);

    SpawnRequest request;
    request.program = argv[0];
    // Points into argv's storage, so argv must not grow between here and the spawn.
    request.argv = argv.GetFirst();
    request.searchPath = true;
    request.inputFromNull = true;
    pid_t child = -1;
    const int error = SpawnChild(request, child);
    if (error != 0)
        return CreateErrnoError(ZELVO_SOURCE_LOCATION, Int64(error));

    int status = 0;
    // A signal handler can interrupt the wait. Giving up then would lose the status and leave the
    // child unreaped.
    while (::waitpid(child, &status, 0) < 0)
    {
        if (errno != EINTR)
            return CreateErrnoError(ZELVO_SOURCE_LOCATION, Int64(errno));
    }
    if (WIFEXITED(status))
        return Int32(WEXITSTATUS(status));
    // The shell convention: a child ended by SIGKILL (9) gives 137, the same number as a child
    // that exits with 137.
    if (WIFSIGNALED(status))
        return Int32(128 + WTERMSIG(status));
    return Int32(status);
}

} // namespace zelvo
