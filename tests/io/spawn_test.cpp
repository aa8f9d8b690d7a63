// Running programs: RunProgram's statuses and arguments (no shell reads them), and the desktop operations with
// their programs pointed at small scripts that record what they were given.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "io_support.h"
#include "sys_posix/zelvo/posix_fileio.h"
#include "sys_posix/zelvo/posix_spawn.h"
#include "zelvo/errortypes.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/startedobjectsystem.h"

using namespace zelvo;
using namespace iotest;

namespace
{

// Fixture for the tests that start real programs. Scripts made by Recorder leave a file beside
// themselves, which Recorded and Ran then look at. The desktop programs are set through a static
// call and would outlive the fixture, so TearDown clears both, or a later test would meet the
// scripts of an earlier one.
class Spawn : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_started.Ok());
        ASSERT_TRUE(_folder.Ok());
    }
    void TearDown() override { PosixFileIoHooks::SetDesktopPrograms(nullptr, nullptr); }

    // An executable script in the folder: it writes its arguments, one a line, to "<name>.args" and exits with
    // status.
    std::string Recorder(const std::string& name, int status = 0) const
    {
        const std::string path = _folder.PathOf(name);
        // $0 is the script's own path, so the record lands beside it. ": >" creates or empties the
        // file before the loop, so a run without arguments still leaves a record and a second run
        // does not add to the first. printf is used because echo could take an argument such as
        // "-n" as an option.
        _folder.Write(name, "#!/bin/sh\n: > \"$0.args\"\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$0.args\"; done\n"
                            "exit " + std::to_string(status) + "\n");
        EXPECT_EQ(chmod(path.c_str(), 0755), 0);
        return path;
    }
    // One line stands for one argument, so an argument holding a line break could not be told from
    // two.
    std::vector<std::string> Recorded(const std::string& name) const { return _folder.Lines(name + ".args"); }
    // The script creates its record before it looks at its arguments, so the file's existence is
    // enough to show that it was started.
    bool Ran(const std::string& name) const { return access(_folder.PathOf(name + ".args").c_str(), F_OK) == 0; }

    zelvotest::Started _started;
    TempFolder _folder;
};

} // namespace

// A normal exit gives the status itself, up to 255. A program ended by a signal gives 128 plus the
// signal number, as shells do: SIGTERM is 15, so the last row expects 143. Names without a slash
// are found through the search path, "/bin/sh" is taken as it stands.
TEST_F(Spawn, AnswersTheExitStatus)
{
    struct Row
    {
        std::vector<const char*> arguments;
        Int32 status;
    };
    const Row rows[] = {
        {{"true"}, 0},
        {{"false"}, 1},
        {{"sh", "-c", "exit 7"}, 7},
        {{"/bin/sh", "-c", "exit 255"}, 255},
        {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
    };
    for (const Row& row : rows)
    {
        Result<Int32> ran = RunProgram(Block<const Char* const>(row.arguments.data(), Int(row.arguments.size())));
        ASSERT_TRUE(ran) << row.arguments.back();
        EXPECT_EQ(ran.GetValue(), row.status) << row.arguments.back();
    }
}

TEST_F(Spawn, PassesEachArgumentAsItIs)
{
    const std::string recorder = Recorder("record");
    const std::string marker = _folder.PathOf("made");
    const std::string command = "$(touch " + marker + ")";
    // Texts that a shell would change: it would split the first, strip the quotes of the second,
    // run touch in the next two and expand "*" to file names. The marker file exists afterwards
    // only if one of the touch commands ran.
    const std::vector<std::string> expected = {"two words", "'quoted' \"twice\"", "; touch " + marker, command, "*",
                                               "", "-n"};
    // The vector holds bare pointers into recorder and expected, so both must stay unchanged until
    // RunProgram has returned. The program itself is the first entry and is not part of what the
    // script records.
    std::vector<const char*> arguments = {recorder.c_str()};
    for (const std::string& argument : expected)
        arguments.push_back(argument.c_str());
    Result<Int32> ran = RunProgram(Block<const Char* const>(arguments.data(), Int(arguments.size())));
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran.GetValue(), 0);
    EXPECT_EQ(Recorded("record"), expected);
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "an argument was run as a command";
}

TEST_F(Spawn, ProgramsStartCleanly)
{
    // Standard input is /dev/null, and no signal the caller blocks stays blocked in the program.
    sigset_t blocked;
    sigset_t before;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    // A signal mask is inherited through fork and exec, so SIGUSR1 would stay blocked in the
    // program unless RunProgram resets the mask.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
    const Char* const input[] = {"sh", "-c", "[ \"$(readlink /proc/self/fd/0)\" = /dev/null ]"};
    // /proc/self is the grep process here, which inherits the mask of the shell that started it.
    // The pattern accepts nothing but zeros, so one blocked signal makes grep, and with it the
    // shell, exit with 1.
    const Char* const mask[] = {"sh", "-c", "grep -q '^SigBlk:[[:space:]]*0*$' /proc/self/status"};
    Result<Int32> readsNull = RunProgram(input);
    Result<Int32> nothingBlocked = RunProgram(mask);
    // The mask is restored before the results are asserted: a failed ASSERT leaves the function at
    // once and would keep SIGUSR1 blocked for the tests that follow.
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
    ASSERT_TRUE(readsNull && nothingBlocked);
    EXPECT_EQ(readsNull.GetValue(), 0);
    EXPECT_EQ(nothingBlocked.GetValue(), 0);
}

// A program that cannot be started is an error and not an exit status, and its code is the errno
// value of the failed start. Argument lists that make no sense are refused with ILLEGAL_ARGUMENT
// instead.
TEST_F(Spawn, ProgramsThatCannotStart)
{
    const std::string plain = _folder.PathOf("not-executable");
    _folder.Write("not-executable", "#!/bin/sh\nexit 0\n");
    // Without an execute bit the start fails with EACCES even for root, so the row holds whoever
    // runs the tests.
    ASSERT_EQ(chmod(plain.c_str(), 0644), 0);
    struct Row
    {
        const char* program;
        Int64 error;
    };
    const Row rows[] = {
        {"zelvo-no-such-program", ENOENT},
        {"/nonexistent/folder/program", ENOENT},
        {plain.c_str(), EACCES},
    };
    for (const Row& row : rows)
    {
        const Char* const arguments[] = {row.program};
        Result<Int32> ran = RunProgram(arguments);
        ASSERT_FALSE(ran) << row.program;
        EXPECT_EQ(GetErrorObjectCode(ran.GetError()), row.error) << row.program;
    }
    ExpectError(RunProgram(Block<const Char* const>()), CORE_ERROR::ILLEGAL_ARGUMENT, "No program to run.");
    const Char* const empty[] = {""};
    ExpectError(RunProgram(empty), CORE_ERROR::ILLEGAL_ARGUMENT, "No program to run.");
    // exec takes a null pointer as the end of the arguments, so a null inside the list would
    // silently cut it short. It is refused instead.
    const Char* const nullArgument[] = {"true", nullptr};
    ExpectError(RunProgram(nullArgument), CORE_ERROR::ILLEGAL_ARGUMENT, "A program argument is null.");
}

TEST_F(Spawn, OpenFileRunsTheOpenProgramWithThePath)
{
    const std::string open = Recorder("open");
    PosixFileIoHooks::SetDesktopPrograms(open.c_str(), "false");
    _folder.Write("a b.txt", "x");
    ASSERT_TRUE(SysOpenFileInFinder(_folder.UrlOf("a b.txt")));
    // The space in the name does not split the path: the program gets exactly one argument, the
    // plain system path and not a Url.
    EXPECT_EQ(Recorded("open"), std::vector<std::string>{_folder.PathOf("a b.txt")});

    struct Row
    {
        std::string program;
        const char* message;
    };
    // Codes 1 and 3 are exit statuses. The last program never starts, and its errno, ENOENT with
    // the value 2, takes the place of the status in the same message.
    const Row rows[] = {
        {"false", "SysOpenFileInFinder returned with error code 1."},
        {Recorder("fail3", 3), "SysOpenFileInFinder returned with error code 3."},
        {"zelvo-no-such-program", "SysOpenFileInFinder returned with error code 2."},
    };
    for (const Row& row : rows)
    {
        PosixFileIoHooks::SetDesktopPrograms(row.program.c_str(), nullptr);
        Result<void> opened = SysOpenFileInFinder(_folder.UrlOf("a b.txt"));
        ASSERT_FALSE(opened) << row.program;
        EXPECT_EQ(BaseMessageOf(opened.GetError()), row.message);
        EXPECT_TRUE(GetIoErrorUrl(opened.GetError()) == _folder.UrlOf("a b.txt"));
        // The error carries the Url but no cause, even where the program could not be started.
        EXPECT_FALSE(GetErrorCause(opened.GetError()));
    }
}

TEST_F(Spawn, ShowAsksTheFileManagerElseOpensTheFolder)
{
    const std::string show = Recorder("show");
    const std::string open = Recorder("open");
    // The apostrophe matters most: the Url is passed inside single quotes, and a bare one would
    // end the text early. It has to arrive as %27, next to %20 for the space and %25 for the
    // percent sign.
    _folder.Write("it's 100%.txt", "x");
    const Url file = _folder.UrlOf("it's 100%.txt");

    PosixFileIoHooks::SetDesktopPrograms(open.c_str(), show.c_str());
    ASSERT_TRUE(SysShowInFinder(file));
    const std::vector<std::string> call = {"call",
                                           "--session",
                                           "--dest",
                                           "org.freedesktop.FileManager1",
                                           "--object-path",
                                           "/org/freedesktop/FileManager1",
                                           "--method",
                                           "org.freedesktop.FileManager1.ShowItems",
                                           "['file://" + _folder.Root() + "/it%27s%20100%25.txt']",
                                           ""};
    EXPECT_EQ(Recorded("show"), call);
    // This has to be checked before the fallback below, which runs the same script and leaves its
    // record.
    EXPECT_FALSE(Ran("open"));

    // No file manager answers: the folder is opened.
    PosixFileIoHooks::SetDesktopPrograms(open.c_str(), "false");
    ASSERT_TRUE(SysShowInFinder(file));
    // The fallback passes the folder that holds the file, not the file itself.
    EXPECT_EQ(Recorded("open"), std::vector<std::string>{_folder.Root()});

    // Neither works: the status of the last one.
    PosixFileIoHooks::SetDesktopPrograms(Recorder("fail4", 4).c_str(), "zelvo-no-such-program");
    Result<void> shown = SysShowInFinder(file);
    ASSERT_FALSE(shown);
    // The 4 is the opener's exit status. The file manager's failure to start would have shown as 2
    // (ENOENT).
    EXPECT_EQ(BaseMessageOf(shown.GetError()), "SysShowInFinder returned with error code 4.");
    EXPECT_TRUE(GetIoErrorUrl(shown.GetError()) == file);
}
