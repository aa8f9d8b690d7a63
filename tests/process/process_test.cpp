// Child processes: starting with arguments, pipes and log files, exit codes, waits, the watch list and its
// notifications, killing process trees, attaching and listing, loaded modules, KILL_ON_EXIT groups, the /proc
// readers over fixtures, and the process errors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process_support.h"
#include "sys_posix/zelvo/posix_procfs.h"
#include "zelvo/closurejob.h"
#include "zelvo/corethread.h"
#include "zelvo/errorbase.h"
#include "zelvo/errortypes.h"
#include "zelvo/kernelfolders.h"
#include "zelvo/objectsystem.h"
#include "zelvo/systemerror.h"
#include "zelvo/systemprocess.h"
#include "zelvo/threadservices.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/outputcapture.h"

using namespace zelvo;
using namespace proctest;

namespace
{

// Longest finite wait, passed to WaitForProcess when a test needs the child to have ended. The
// answer is then false; true means the process still runs when the time is up.
constexpr double NO_END = 1.7976931348623157e308;

// The watcher runs on threads of the thread layer: the layer and the object system run for the whole program; at
// its end the watcher goes with the run loop, then the layer before the object system, so that no pooled thread
// outlives them.
class ThreadLayerEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // A fatal failure here makes gtest skip the tests, so none of them runs on a half-built
        // thread layer.
        ASSERT_TRUE(InitCoreThreads(2, true));
        ASSERT_TRUE(StartObjectSystem());
    }
    void TearDown() override
    {
        // RunLoopExitEmptiesTheList calls this hook too, so within one run it has to bear being
        // called again.
        g_runLoopHooks.exitLoop.load()();
        StopCoreThreads();
        FreeCoreThreads();
        ShutdownObjectSystem();
    }
};
// The initializer registers the environment before main runs the tests. gtest owns the object and
// deletes it; the pointer only gives the call a place to run.
[[maybe_unused]] ::testing::Environment* const g_threadLayerEnvironment =
    ::testing::AddGlobalTestEnvironment(new ThreadLayerEnvironment);

class Processes : public ::testing::Test
{
protected:
    // KillOnExitEndsTheChildWithItsParent sets the limit to 0. Putting it back here also covers a
    // test that leaves early through a failed ASSERT; otherwise later KILL_ON_EXIT starts would be
    // refused.
    void TearDown() override { SystemProcessHooks::SetGroupTableLimit(-1); }
};

// Callers build a Block from the vector's pointer and count, so the vector has to stay alive until
// the call that takes the Block returns.
std::vector<String> Strings(std::initializer_list<const char*> texts)
{
    std::vector<String> strings;
    for (const char* text : texts)
        strings.push_back(StringFromCString(text));
    return strings;
}

// Makes the process object without starting it, so a test can connect observers first. A failure
// is recorded but not fatal: the caller gets an empty reference and goes on.
SystemProcessObjectRef Create(const std::string& program, const std::vector<String>& arguments,
                              SYSTEMPROCESSFLAGS flags = SYSTEMPROCESSFLAGS::NONE, const ObjectRef& output = ObjectRef())
{
    // Of the three object arguments only the middle one is ever set by these tests: the stream
    // that receives the child's output.
    Result<SystemProcessObjectRef> made = SystemProcessInterface::CreateProcess(
        UrlOf(program), Block<const String>(arguments.data(), Int(arguments.size())), flags, 0, ObjectRef(), output,
        ObjectRef());
    EXPECT_TRUE(made) << (made ? "" : GetErrorMessage(made.GetError()));
    return made ? made.GetValue() : SystemProcessObjectRef();
}

// Create followed by StartProcess. A refused start is recorded as a failure and the object still
// comes back, so tests that expect a refusal use Create and call StartProcess themselves.
SystemProcessObjectRef Started(const std::string& program, const std::vector<String>& arguments,
                               SYSTEMPROCESSFLAGS flags = SYSTEMPROCESSFLAGS::NONE)
{
    SystemProcessObjectRef process = Create(program, arguments, flags);
    Result<void> started = process.StartProcess();
    EXPECT_TRUE(started) << (started ? "" : GetErrorMessage(started.GetError()));
    return process;
}

// Waits up to seconds for the condition.
template <typename F> bool Eventually(F condition, double seconds = 10)
{
    // The steady clock keeps the limit right when the wall clock is set during a test.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The condition is tested before the limit, so it runs at least once, even with 0 seconds. The
    // last test can come slightly after the limit, because of the 5 ms pause.
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A file that is missing or cannot be opened gives an empty text, which Gone takes as the sign of
// an ended process. Reading to the end of the stream matters for /proc, whose files report a size
// of 0.
std::string FileText(const std::string& path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// A Url without a system path gives an empty string, so a comparison with a known path fails
// instead of ending the test.
std::string PathOf(const Url& url)
{
    Result<String> path = url.GetSystemPath();
    return path ? Text(path.GetValue()) : std::string();
}

// Whether the process is gone (or only a zombie that nobody reaps here).
bool Gone(UInt32 pid)
{
    const std::string stat = FileText("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may itself hold blanks and parentheses, so the last ')' is the one
    // that closes it. In "812 (sleep) Z 1" it is at index 10 and the state letter at 12, which is
    // close + 2.
    const size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z');
}

bool Exists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// What RecordProgress gathers over one StartProcessAndWait. The two flags start true and stay
// false after the first mismatch, so one check at the end covers all calls.
struct ProgressRecord
{
    std::vector<UInt32> states;
    bool sameObject = true;
    bool sameData = true;
    Url logFile;
    // Holds a reference, so the process object lives at least until the record is replaced.
    SystemProcessObjectRef first;
};
// Global because RecordProgress is a plain function and can capture nothing.
ProgressRecord g_progress;

// The first call sets the object that the later ones are compared with. 42 is the user data that
// StartAndWaitWritesTheLogFile passes in.
void RecordProgress(const SystemProcessObjectRef& process, UInt32 state, UInt64 userData, const Url& logFile)
{
    if (!g_progress.first)
        g_progress.first = process;
    g_progress.sameObject = g_progress.sameObject && process == g_progress.first;
    g_progress.sameData = g_progress.sameData && userData == 42;
    g_progress.logFile = logFile;
    g_progress.states.push_back(state);
}

} // namespace

// Runs once without and once with KEEP_LOG_FILE. Both rounds must give the same log and reports;
// they differ in whether the file outlives the process object.
TEST_F(Processes, StartAndWaitWritesTheLogFile)
{
    for (const bool keep : {false, true})
    {
        g_progress = ProgressRecord();
        // The pause leaves time for reports between the first and the last one, and 7 cannot be
        // mistaken for success or for the -1 of an unread exit code.
        const std::vector<String> arguments = Strings({"-c", "echo hi; sleep 1.2; exit 7"});
        const SYSTEMPROCESSFLAGS flags =
            SYSTEMPROCESSFLAGS::LOG_TO_FILE | (keep ? SYSTEMPROCESSFLAGS::KEEP_LOG_FILE : SYSTEMPROCESSFLAGS::NONE);
        Result<SystemProcessObjectRef> done = SystemProcessInterface::StartProcessAndWait(
            UrlOf("/bin/sh"), Block<const String>(arguments.data(), Int(arguments.size())), flags, &RecordProgress, 42);
        ASSERT_TRUE(done) << GetErrorMessage(done.GetError());
        SystemProcessObjectRef process = done.GetValue();
        EXPECT_EQ(process.GetExitCode(), 7);
        const std::string log = PathOf(process.GetLogFile());
        EXPECT_EQ(FileText(log), "hi\n");
        Result<Url> temp = GetKernelFolderUrl(APPLICATION_URLTYPE::TEMP_DIR);
        ASSERT_TRUE(temp);
        // rfind with position 0 looks at the start only, so a result of 0 means "begins with". The
        // same idiom serves the other prefix checks below.
        EXPECT_EQ(log.rfind(PathOf(temp.GetValue()) + "/", 0), 0u) << log;
        ASSERT_GE(g_progress.states.size(), 3u);
        EXPECT_EQ(g_progress.states.front(), 0u);
        EXPECT_EQ(g_progress.states.back(), 2u);
        // A normal run gives states such as 0, 1, 1, 2: started, some running reports, ended.
        // Writing the bound as i + 1 < size leaves out the last one without an unsigned
        // subtraction.
        for (size_t i = 1; i + 1 < g_progress.states.size(); ++i)
            EXPECT_EQ(g_progress.states[i], 1u);
        EXPECT_TRUE(g_progress.sameObject && g_progress.sameData);
        EXPECT_TRUE(g_progress.first == process);
        EXPECT_EQ(PathOf(g_progress.logFile), log);
        // The watcher reaps too: both readers see the one status.
        ASSERT_TRUE(Eventually([] { return SystemProcessHooks::GetWatchListCount() == 0; }));
        EXPECT_EQ(process.GetExitCode(), 7);
        // The test holds three references to the process: in the record, in the local and in the
        // result. All must go before the check, because without KEEP_LOG_FILE the log is removed
        // with the object.
        g_progress = ProgressRecord();
        process.Reset();
        done = Result<SystemProcessObjectRef>(SystemProcessObjectRef());
        EXPECT_EQ(Exists(log), keep) << log;
        // A kept log belongs to nobody now, so the test removes it.
        if (keep)
            unlink(log.c_str());
    }
}

// A job waits for a child that runs 30 seconds and is cancelled after the first report. The wait
// has to end soon and hand back the process object, with the child left running.
TEST_F(Processes, StartAndWaitInACancelledJobReturnsEarly)
{
    // Shared by the job's thread and the test's thread. The atomics are read while the job may
    // still run; pid is plain and is read only after Wait has returned.
    struct Outcome
    {
        std::atomic<bool> done{false};
        UInt32 pid = 0;
        std::atomic<int> states{0};
    };
    // The progress callback captures nothing, and a static local can be used without a capture, so
    // both lambdas reach the outcome through this pointer.
    static Outcome* current = nullptr;
    Outcome outcome;
    current = &outcome;
    Result<JobRef> job = MakeClosureJob(ClosureJob::Closure(
                                            []() -> Result<void>
                                            {
                                                // Thirty seconds lie well beyond the 5 second bound
                                                // checked below, so a return in time must come from
                                                // the cancellation and not from the child's end.
                                                const std::vector<String> arguments = Strings({"30"});
                                                Result<SystemProcessObjectRef> done =
                                                    SystemProcessInterface::StartProcessAndWait(
                                                        UrlOf("/bin/sleep"),
                                                        Block<const String>(arguments.data(), Int(arguments.size())),
                                                        SYSTEMPROCESSFLAGS::NONE,
                                                        [](const SystemProcessObjectRef& process, UInt32, UInt64,
                                                           const Url&)
                                                        {
                                                            current->pid = process.GetProcessId();
                                                            current->states.fetch_add(1);
                                                        },
                                                        0);
                                                // The job itself returns OK in either case, so the
                                                // result of the wait has to be carried out through
                                                // the outcome.
                                                current->done = bool(done);
                                                return OK;
                                            }),
                                        ZELVO_SOURCE_LOCATION);
    ASSERT_TRUE(job);
    JobInterfacePart* part = JobInterfacePart::FromBlock(job.GetValue().Get());
    ASSERT_TRUE(ThreadServicesInterface::Start(part, 0));
    // Cancelling waits for the first report: by then the child exists and its id is stored, since
    // the callback writes pid before it counts the state.
    ASSERT_TRUE(Eventually([&] { return outcome.states.load() >= 1; }));
    ThreadServicesInterface::Cancel(part);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(ThreadServicesInterface::Wait(part, 10, 0));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_TRUE(outcome.done.load()) << "the process object comes back";
    ASSERT_NE(outcome.pid, 0u);
    EXPECT_FALSE(Gone(outcome.pid)) << "the child keeps running";
    // Ending the wait does not end the child, so the test has to do it, or the sleep would outlive
    // the test.
    kill(pid_t(outcome.pid), SIGKILL);
    // The outcome is on this function's stack and the static pointer would dangle after the
    // return.
    current = nullptr;
}

// The log file has to be created before the child is started: when that fails, no child may have
// run. The child would leave a marker file, whose absence is the proof.
TEST_F(Processes, UnwritableTemporaryFolderStartsNothing)
{
    // Nobody, root included, creates files in /proc.
    ASSERT_TRUE(SetKernelFolderUrl(APPLICATION_URLTYPE::TEMP_DIR, UrlOf("/proc")));
    char marker[] = "/tmp/zelvo-proctest-XXXXXX";
    // mkstemp finds a name that is not in use. The file is removed at once, so that only the
    // child's touch could bring it back.
    const int made = mkstemp(marker);
    ASSERT_GE(made, 0);
    close(made);
    unlink(marker);
    const std::vector<String> arguments = Strings({"-c", (std::string("touch ") + marker).c_str()});
    Result<SystemProcessObjectRef> done = SystemProcessInterface::StartProcessAndWait(
        UrlOf("/bin/sh"), Block<const String>(arguments.data(), Int(arguments.size())),
        SYSTEMPROCESSFLAGS::LOG_TO_FILE, nullptr, 0);
    // The folder is put back before the result is checked: a fatal assertion would return from
    // here and leave /proc as the temporary folder for the tests that follow.
    ASSERT_TRUE(SetKernelFolderUrl(APPLICATION_URLTYPE::TEMP_DIR, Url()));
    ASSERT_FALSE(done);
    EXPECT_TRUE(ErrorImplements(done.GetError(), IoErrorInterface::_declaration));
    EXPECT_EQ(std::string(GetErrorMessage(done.GetError())).rfind("Could not create temporary file.", 0), 0u)
        << GetErrorMessage(done.GetError());
    // The error carries the Url of the file that could not be made, which lies inside the chosen
    // folder.
    EXPECT_EQ(PathOf(GetIoErrorUrl(done.GetError())).rfind("/proc/", 0), 0u);
    // A child started by mistake needs a moment to reach its touch; without the pause the check
    // could pass too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(Exists(marker));
}

// The program printf repeats its format for each further argument, so every argument comes back as
// one line. Splitting at blanks, dropping the empty argument or passing the text through a shell
// would each change the output.
TEST_F(Processes, ArgumentsReachTheChildUnchanged)
{
    Result<InOutputStreamRef> pipe = UrlOf("pipe:///").OpenInOutputStream();
    ASSERT_TRUE(pipe);
    SystemProcessObjectRef process =
        Create("/usr/bin/printf", Strings({"%s\n", "a b", "c d", "", "$HOME;x"}), SYSTEMPROCESSFLAGS::NONE,
               pipe.GetValue().GetObject());
    ASSERT_TRUE(process.StartProcess());
    // Our copy of the write end went to the child: the pipe ends when the child ends.
    EXPECT_EQ(IoPipeInOutputStreamRef(pipe.GetValue().GetObject()).GetWriteHandle(), -1);
    // ReadAll returns at the end of the stream, so it would block if this process still held the
    // write end.
    EXPECT_EQ(ReadAll(pipe.GetValue()), "a b\nc d\n\n$HOME;x\n");
    ExpectError(pipe.GetValue().Write("x", 1), CORE_ERROR::ILLEGAL_STATE, "invalid mode");
    // The end of the output does not mean that the exit code can be read yet, so the wait comes
    // first.
    EXPECT_FALSE(SystemProcessInterface::WaitForProcess(process, TimeValue{NO_END}).GetValue());
    EXPECT_EQ(process.GetExitCode(), 0);
}

// Three concerns share this test: a program path with a blank, programs that cannot be started,
// and which descriptors a child gets.
TEST_F(Processes, ProgramWithABlankAndNoInheritedDescriptors)
{
    char folder[] = "/tmp/zelvo-proctest-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string tools = std::string(folder) + "/my tools";
    ASSERT_EQ(mkdir(tools.c_str(), 0700), 0);
    const std::string program = tools + "/run";
    {
        // The scope closes the file before the start. Linux refuses to execute a file that is
        // still open for writing, and the text could still sit in the stream's buffer.
        std::ofstream script(program);
        script << "#!/bin/sh\nexit 3\n";
    }
    // A file made by ofstream has no execute permission.
    ASSERT_EQ(chmod(program.c_str(), 0700), 0);
    SystemProcessObjectRef process = Started(program, {});
    EXPECT_FALSE(SystemProcessInterface::WaitForProcess(process, TimeValue{NO_END}).GetValue());
    EXPECT_EQ(process.GetExitCode(), 3);

    // A folder is no program: SystemError 5, and the object counts as started.
    SystemProcessObjectRef folderProcess = Create(tools, {});
    Result<void> refused = folderProcess.StartProcess();
    ASSERT_FALSE(refused);
    EXPECT_EQ(GetErrorObjectCode(refused.GetError()), 5);
    ExpectError(folderProcess.StartProcess(), CORE_ERROR::ILLEGAL_ARGUMENT, "Process was already started before.");

    // A descriptor of ours that is not close-on-exec still stays ours.
    const int leaked = open("/dev/null", O_RDONLY);
    Result<InOutputStreamRef> pipe = UrlOf("pipe:///").OpenInOutputStream();
    ASSERT_TRUE(pipe);
    SystemProcessObjectRef lister =
        Create(PROCESS_HELPER, Strings({"fds"}), SYSTEMPROCESSFLAGS::NONE, pipe.GetValue().GetObject());
    ASSERT_TRUE(lister.StartProcess());
    // The helper leaves out the descriptor it lists with, so the three standard ones remain. The
    // leaked one was opened without O_CLOEXEC, so a plain exec would pass it on and a fourth line
    // would appear.
    EXPECT_EQ(ReadAll(pipe.GetValue()), "0\n1\n2\n");
    close(leaked);
    // rmdir removes empty folders only, so the order goes from the script outwards.
    unlink(program.c_str());
    rmdir(tools.c_str());
    rmdir(folder);

    // An empty program: the error of its system path, nothing made.
    Result<SystemProcessObjectRef> empty = SystemProcessInterface::CreateProcess(
        Url(), {}, SYSTEMPROCESSFLAGS::NONE, 0, ObjectRef(), ObjectRef(), ObjectRef());
    ASSERT_FALSE(empty);
    EXPECT_EQ(MessageOf(empty.GetError()), "GetSystemPath: No scheme handler found.");
}

TEST_F(Processes, StartsOnceAndWaits)
{
    // Creating the object does not look for the program: a missing one is reported by
    // StartProcess, and the failed attempt still uses the object up.
    SystemProcessObjectRef missing = Create("/nonexistent", {});
    Result<void> failed = missing.StartProcess();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(ErrorImplements(failed.GetError(), SystemErrorInterface::_declaration));
    EXPECT_EQ(GetErrorObjectCode(failed.GetError()), 2);
    ExpectError(missing.StartProcess(), CORE_ERROR::ILLEGAL_ARGUMENT, "Process was already started before.");
    {
        // A copy of the failed object shares nothing that could be closed twice.
        ObjectRef copy = missing.GetObject();
        ASSERT_TRUE(ObjectRef::MakeWritable(copy));
        EXPECT_EQ(SystemProcessObjectRef(copy).GetProcessHandle(), -1);
    }

    SystemProcessObjectRef sleeping = Started("/bin/sleep", Strings({"5"}));
    ExpectError(sleeping.StartProcess(), CORE_ERROR::ILLEGAL_ARGUMENT, "Process was already started before.");
    // While the child runs, -1 stands for "no exit code yet".
    EXPECT_EQ(sleeping.GetExitCode(), -1);
    EXPECT_TRUE(sleeping.IsRunning());
    EXPECT_TRUE(SystemProcessInterface::WaitForProcess(sleeping, TimeValue{0}).GetValue());
    // A negative time acts like 0, a look without waiting, and not like a wait without end.
    EXPECT_TRUE(SystemProcessInterface::WaitForProcess(sleeping, TimeValue{-5}).GetValue());
    {
        ObjectRef copy = sleeping.GetObject();
        // Making a shared reference writable gives a copy of the object. For a running process the
        // copy reports the same handle, unlike the copy of the failed one above, which has none.
        ASSERT_TRUE(ObjectRef::MakeWritable(copy));
        EXPECT_EQ(SystemProcessObjectRef(copy).GetProcessHandle(), sleeping.GetProcessHandle());
    }
    ASSERT_TRUE(sleeping.KillProcess());
    EXPECT_FALSE(SystemProcessInterface::WaitForProcess(sleeping, TimeValue{NO_END}).GetValue());
    // 137 is 128 + 9: a child ended by a signal reports 128 plus the signal's number, and SIGKILL
    // is 9.
    EXPECT_EQ(sleeping.GetExitCode(), 137);
    EXPECT_FALSE(sleeping.IsRunning());

    // A long wait does not wrap to a short one.
    SystemProcessObjectRef brief = Started("/bin/sleep", Strings({"0.3"}));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(SystemProcessInterface::WaitForProcess(brief, TimeValue{1e12}).GetValue());
    // The clock is read only after the start, when part of the 300 ms has already passed, so the
    // bound is 250 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(250));

    ExpectError(SystemProcessInterface::WaitForProcess(SystemProcessObjectRef(), TimeValue{0}),
                CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
    SystemProcessObjectRef unstarted = Create("/bin/true", {});
    // An object that was not started has no handle to wait on. This is an operation error without
    // a message, while an empty reference is an illegal argument.
    Result<Bool> noHandle = SystemProcessInterface::WaitForProcess(unstarted, TimeValue{0});
    ASSERT_FALSE(noHandle);
    EXPECT_TRUE(ErrorImplements(noHandle.GetError(), SystemProcessOperationErrorInterface::_declaration));
    EXPECT_EQ(MessageOf(noHandle.GetError()), "");
}

namespace
{
// Counts the notifications per process object, by its address. Observers run on the watcher's
// threads, so the map is changed under the lock.
struct Counter
{
    std::mutex lock;
    std::map<void*, int> seen;
    // Takes the lock itself, so it must not be called with the lock held: std::mutex is not
    // recursive.
    int Total()
    {
        std::lock_guard<std::mutex> guard(lock);
        int total = 0;
        for (auto& [object, count] : seen)
            total += count;
        return total;
    }
};

// Connects an observer that counts each notification. It keeps a reference to the counter and is
// not disconnected, so the counter has to outlive the last notification.
Result<Int> CountFinished(const SystemProcessObjectRef& process, Counter& counter)
{
    return process.ObservableProcessFinished(true).ConnectTyped<SystemProcessObjectRef>(
        [&counter](const SystemProcessObjectRef& finished) -> Result<void>
        {
            std::lock_guard<std::mutex> guard(counter.lock);
            ++counter.seen[finished.GetPointer()];
            return OK;
        });
}
} // namespace

TEST_F(Processes, FinishedProcessesAreNotifiedOnce)
{
    Counter counter;
    // Ended before it was listed, or soon after.
    SystemProcessObjectRef quick = Create("/bin/true", {});
    // Connected before the start, as /bin/true may end before the next line runs.
    ASSERT_TRUE(CountFinished(quick, counter));
    ASSERT_TRUE(quick.StartProcess());
    ASSERT_TRUE(Eventually([&] { return counter.Total() == 1; }));
    // Reaching 1 shows that the notification came; the extra time would let a wrong second one
    // show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(counter.Total(), 1);
    EXPECT_EQ(counter.seen[quick.GetPointer()], 1);

    // Keeps all 70 objects alive. If one were freed, a later one could get its address and their
    // counts would fall together in the map.
    std::vector<SystemProcessObjectRef> many;
    for (int i = 0; i < 70; ++i)
    {
        many.push_back(Create("/bin/sleep", Strings({"0.2"})));
        ASSERT_TRUE(CountFinished(many.back(), counter));
        ASSERT_TRUE(many.back().StartProcess());
    }
    // The one from quick and the 70 here make 71. The longer limit allows for starting that many
    // children.
    ASSERT_TRUE(Eventually([&] { return counter.Total() == 71; }, 30));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(counter.Total(), 71);
    for (const SystemProcessObjectRef& process : many)
        EXPECT_EQ(counter.seen[process.GetPointer()], 1);
    EXPECT_TRUE(Eventually([] { return SystemProcessHooks::GetWatchListCount() == 0; }));
}

TEST_F(Processes, AttachedProcessJoinsTheListThroughItsObservers)
{
    SystemProcessObjectRef child = Started("/bin/sleep", Strings({"0.5"}));
    // The child was listed by its start, so the checks below compare with this count instead of 0.
    // They have to finish within its 0.5 seconds, after which its entry leaves the list.
    const Int listed = SystemProcessHooks::GetWatchListCount();
    Result<SystemProcessObjectRef> attached = SystemProcessInterface::GetProcess(child.GetProcessId());
    ASSERT_TRUE(attached);
    EXPECT_EQ(SystemProcessHooks::GetWatchListCount(), listed);
    // An observable of the object under another name tells the trigger nothing.
    Result<ObservableRef> other = ObservableRef::Create(attached.GetValue().GetObject(), Id::FromLiteral("Other"));
    ASSERT_TRUE(other);
    ASSERT_TRUE(other.GetValue().Connect(ObservableRef::Observer([](const void*) -> Result<void> { return OK; })));
    EXPECT_EQ(SystemProcessHooks::GetWatchListCount(), listed);
    Counter counter;
    ASSERT_TRUE(CountFinished(attached.GetValue(), counter));
    ASSERT_TRUE(CountFinished(attached.GetValue(), counter));
    // Attaching alone adds nothing. The first finish observer puts the object on the list and the
    // second finds it there, so the count grows by one.
    EXPECT_EQ(SystemProcessHooks::GetWatchListCount(), listed + 1);
    ASSERT_TRUE(Eventually([&] { return counter.Total() == 2; }));
    EXPECT_EQ(counter.seen[attached.GetValue().GetPointer()], 2) << "two observers, one notification";
    // Not our child: its code cannot be read; the wait works.
    EXPECT_FALSE(SystemProcessInterface::WaitForProcess(attached.GetValue(), TimeValue{NO_END}).GetValue());
    EXPECT_EQ(child.GetExitCode(), 0);
    // The attached object reports -1 even after the end, while the object that started the child
    // reads 0.
    EXPECT_EQ(attached.GetValue().GetExitCode(), -1);
}

// Leaving the run loop drops the entries without touching the processes: the sleep still runs and
// can be killed and waited for without the watcher.
TEST_F(Processes, RunLoopExitEmptiesTheList)
{
    SystemProcessObjectRef sleeping = Started("/bin/sleep", Strings({"5"}));
    EXPECT_GE(SystemProcessHooks::GetWatchListCount(), 1);
    g_runLoopHooks.exitLoop.load()();
    EXPECT_EQ(SystemProcessHooks::GetWatchListCount(), 0);
    ASSERT_TRUE(sleeping.KillProcess());
    EXPECT_FALSE(SystemProcessInterface::WaitForProcess(sleeping, TimeValue{NO_END}).GetValue());
}

TEST_F(Processes, KillEndsTheWholeTree)
{
    // The shell's own wait keeps it alive as the parent of both sleeps, so there is a tree of
    // three processes to kill.
    SystemProcessObjectRef shell = Started("/bin/sh", Strings({"-c", "sleep 100 & sleep 100 & wait"}));
    const UInt32 root = shell.GetProcessId();
    std::vector<ProcSnapshotEntry> children;
    ASSERT_TRUE(Eventually(
        [&]
        {
            // A forked child carries the shell's name until its exec, so the names are checked as
            // well as the count.
            children = FindDescendants(TakeProcessSnapshot(), root);
            return children.size() == 2 && children[0].name == "sleep" && children[1].name == "sleep";
        }));
    // Capturing starts just before the kill, whose report lines are compared below.
    zelvotest::OutputCapture output;
    ASSERT_TRUE(shell.KillProcess());
    std::vector<std::string> killed;
    // Only the part from the marker on is kept, so anything printed before it on the line does not
    // matter.
    for (const std::string& line : output.Lines())
        if (line.find("Killed Process: ") != std::string::npos)
            killed.push_back(line.substr(line.find("Killed Process: ")));
    ASSERT_EQ(killed.size(), 3u);
    // The root comes first and is shown with its program path; the descendants follow by process
    // name, in the order FindDescendants gave them.
    EXPECT_EQ(killed[0], "Killed Process: " + std::to_string(root) + " /bin/sh");
    for (int i = 1; i < 3; ++i)
        EXPECT_EQ(killed[i], "Killed Process: " + std::to_string(children[i - 1].stat.pid) + " sleep");
    EXPECT_FALSE(SystemProcessInterface::WaitForProcess(shell, TimeValue{NO_END}).GetValue());
    // The sleeps are children of the shell and not of this process, so they cannot be waited for
    // here and are polled in /proc.
    EXPECT_TRUE(Eventually([&] { return Gone(children[0].stat.pid) && Gone(children[1].stat.pid); }));

    // An attached process that is gone by now.
    SystemProcessObjectRef brief = Started("/bin/sleep", Strings({"5"}));
    // Attached while the process runs, because an id that is no longer in use cannot be attached
    // to.
    Result<SystemProcessObjectRef> attached = SystemProcessInterface::GetProcess(brief.GetProcessId());
    ASSERT_TRUE(attached);
    ASSERT_TRUE(brief.KillProcess());
    // This wait also reaps the child. Until then a zombie would keep the id in /proc.
    EXPECT_FALSE(SystemProcessInterface::WaitForProcess(brief, TimeValue{NO_END}).GetValue());
    EXPECT_EQ(brief.GetExitCode(), 137);
    Result<void> again = attached.GetValue().KillProcess();
    ASSERT_FALSE(again);
    EXPECT_TRUE(ErrorImplements(again.GetError(), SystemProcessOperationErrorInterface::_declaration));
    // The object still knows the id and path from the time it was attached and puts both in the
    // message.
    EXPECT_EQ(MessageOf(again.GetError()),
              "Could not find process " + std::to_string(brief.GetProcessId()) + " (" +
                  PathOf(attached.GetValue().GetProcessUrl()) + ").");
}

TEST_F(Processes, ProcessesOfTheMachine)
{
    const std::string self = ReadProcessImage(UInt32(getpid()));
    ASSERT_FALSE(self.empty());
    EXPECT_EQ(SystemProcessInterface::GetCurrentProcessId(), UInt32(getpid()));
    bool foundSelf = false;
    Result<void> listed = SystemProcessInterface::GetSystemProcesses(ProcessEnumListDelegate(
        [&](const SystemProcessObjectRef& process) -> Result<void>
        {
            // Only this process's entry is compared; the paths of others may be unreadable without
            // the rights to see them.
            if (process.GetProcessId() == UInt32(getpid()))
                foundSelf = PathOf(process.GetProcessUrl()) == self;
            return OK;
        }));
    ASSERT_TRUE(listed);
    EXPECT_TRUE(foundSelf);

    Result<SystemProcessObjectRef> own = SystemProcessInterface::GetProcess(UInt32(getpid()));
    ASSERT_TRUE(own);
    EXPECT_EQ(PathOf(own.GetValue().GetProcessUrl()), self);

    SystemProcessObjectRef ended = Started("/bin/true", {});
    EXPECT_FALSE(SystemProcessInterface::WaitForProcess(ended, TimeValue{NO_END}).GetValue());
    EXPECT_EQ(ended.GetExitCode(), 0);
    // The wait above has freed the id, so there is nothing to attach to.
    Result<SystemProcessObjectRef> free = SystemProcessInterface::GetProcess(ended.GetProcessId());
    ASSERT_FALSE(free);
    EXPECT_TRUE(ErrorImplements(free.GetError(), SystemErrorInterface::_declaration));

    std::vector<std::string> modules;
    std::vector<void*> handles;
    Result<Bool> walked = own.GetValue().GetLoadedDlls(LoadedDllDelegate(
        [&](const DllRef& dll) -> Result<Bool>
        {
            modules.push_back(PathOf(dll.GetUrl()));
            handles.push_back(dll.GetModuleHandle());
            EXPECT_EQ(dll.GetProcessId(), UInt32(getpid()));
            EXPECT_NE(dll.GetModuleHandle(), nullptr);
            // True asks for the next module. When the delegate does so throughout, GetLoadedDlls
            // itself returns true.
            return true;
        }));
    ASSERT_TRUE(walked);
    EXPECT_TRUE(walked.GetValue());
    ASSERT_FALSE(modules.empty());
    // The executable comes before its libraries.
    EXPECT_EQ(modules[0], self);
    // The handle is the start of the file's first mapping.
    for (const ProcModule& mapped : ParseProcMaps(FileText("/proc/self/maps")))
        if (mapped.path == self)
        {
            EXPECT_EQ(handles[0], reinterpret_cast<void*>(uintptr_t(mapped.start)));
            break;
        }
    bool libc = false;
    // Matches on the file name's beginning, so the folder and the version suffix may differ
    // between systems.
    for (const std::string& module : modules)
        libc = libc || module.find("/libc.so") != std::string::npos;
    EXPECT_TRUE(libc);
    int calls = 0;
    Result<Bool> stopped = own.GetValue().GetLoadedDlls(LoadedDllDelegate(
        [&](const DllRef&) -> Result<Bool>
        {
            ++calls;
            return false;
        }));
    ASSERT_TRUE(stopped);
    // A false from the delegate ends the walk after that module and is handed on as the result,
    // which is no error.
    EXPECT_FALSE(stopped.GetValue());
    EXPECT_EQ(calls, 1);

    // Another process's modules come from its maps.
    SystemProcessObjectRef sleeping = Started("/bin/sleep", Strings({"5"}));
    std::vector<std::string> theirs;
    // The image link changes at the exec before the new image is mapped: wait for its maps.
    const std::string theirMaps = "/proc/" + std::to_string(sleeping.GetProcessId()) + "/maps";
    ASSERT_TRUE(Eventually(
        [&]
        {
            const std::vector<ProcModule> mapped = ParseProcMaps(FileText(theirMaps));
            // Started as /bin/sleep, but the image link in /proc holds the resolved path, so this
            // expects /bin to lead to /usr/bin. Before the exec the link still names the parent's
            // program.
            return ReadProcessImage(sleeping.GetProcessId()) == "/usr/bin/sleep" && !mapped.empty() &&
                   mapped[0].path == "/usr/bin/sleep";
        }));
    Result<Bool> foreign = sleeping.GetLoadedDlls(LoadedDllDelegate(
        [&](const DllRef& dll) -> Result<Bool>
        {
            theirs.push_back(PathOf(dll.GetUrl()));
            return true;
        }));
    ASSERT_TRUE(foreign);
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(theirs[0], "/usr/bin/sleep");
    ASSERT_TRUE(sleeping.KillProcess());
}

// Works on fixed texts and made-up entries, so the odd cases do not depend on what runs on the
// machine.
TEST(ProcFiles, ReadersOverFixtures)
{
    ProcStatEntry entry;
    ASSERT_TRUE(ParseProcStat(FileText(std::string(PROCESS_FIXTURES) + "/stat_odd_name.txt"), entry));
    EXPECT_EQ(entry.pid, 4242u);
    // The name holds a ')' of its own: a reader that stopped at the first one would give "a" and
    // misread the fields after it.
    EXPECT_EQ(entry.name, "a) (b c");
    EXPECT_EQ(entry.parentPid, 17u);
    EXPECT_EQ(entry.startTime, 987654u);
    EXPECT_FALSE(ParseProcStat("12 no name here", entry));

    const std::vector<ProcModule> modules = ParseProcMaps(FileText(std::string(PROCESS_FIXTURES) + "/maps_mixed.txt"));
    ASSERT_EQ(modules.size(), 3u);
    EXPECT_EQ(modules[0].path, "/usr/bin/tool");
    EXPECT_EQ(modules[0].start, 0x55d0c0a00000u);
    EXPECT_EQ(modules[1].path, "/usr/lib/x86_64-linux-gnu/libc.so.6");
    EXPECT_EQ(modules[1].start, 0x7f1a2d000000u);
    // The path runs to the end of the line, blanks included.
    EXPECT_EQ(modules[2].path, "/tmp/my tools/lib x.so");

    // A kernel thread has no image path, so its name comes from the comm text without the newline.
    // With a path, as in the next check, its last part wins and the comm text is ignored.
    EXPECT_EQ(NameOfProcess("", FileText(std::string(PROCESS_FIXTURES) + "/comm_kernel_thread.txt")), "kworker/0:1");
    EXPECT_EQ(NameOfProcess("/usr/bin/sleep", "ignored\n"), "sleep");

    // A parent id equal to its own id, and a child older than its parent, are no descendants.
    std::vector<ProcSnapshotEntry> snapshot(4);
    snapshot[0].stat = {10, 1, 100, "root"};
    snapshot[1].stat = {11, 10, 150, "child"};
    snapshot[2].stat = {12, 12, 160, "loop"};
    snapshot[3].stat = {13, 10, 50, "reused"};
    // Replaces the parent id 12 that the entry was given above, so 12 is now a child of 11 and a
    // grandchild of 10.
    snapshot[2].stat.parentPid = 11;
    // From 10 the search takes 11 (started at 150, after 100) and through it 12 (160, after 150).
    // Entry 13 names 10 as its parent but started at 50, before it, so the parent's id must have
    // been reused.
    const std::vector<ProcSnapshotEntry> found = FindDescendants(snapshot, 10);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].stat.pid, 11u);
    EXPECT_EQ(found[1].stat.pid, 12u);
    // Now 11 is its own parent. The search from 11 has to end and return 12 alone, without 11
    // itself.
    snapshot[1].stat.parentPid = 11;
    EXPECT_TRUE(FindDescendants(snapshot, 11).size() == 1u);
}

namespace
{
// Runs the helper in the mode: the id of the sleep it started.
UInt32 HelperSleep(const char* mode)
{
    Result<InOutputStreamRef> pipe = UrlOf("pipe:///").OpenInOutputStream();
    EXPECT_TRUE(pipe);
    SystemProcessObjectRef helper =
        Create(PROCESS_HELPER, Strings({mode}), SYSTEMPROCESSFLAGS::NONE, pipe.GetValue().GetObject());
    EXPECT_TRUE(helper.StartProcess());
    // Returns when the helper ends, since the helper gives its sleep another pipe for output. If
    // the sleep held this one, the read would last its 100 seconds.
    const std::string text = ReadAll(pipe.GetValue());
    EXPECT_FALSE(SystemProcessInterface::WaitForProcess(helper, TimeValue{NO_END}).GetValue());
    EXPECT_EQ(helper.GetExitCode(), 0);
    // Text without a number gives 0, which the callers check for, so that no kill is sent to id 0.
    return UInt32(std::strtoul(text.c_str(), nullptr, 10));
}
} // namespace

TEST_F(Processes, KillOnExitEndsTheChildWithItsParent)
{
    const UInt32 bound = HelperSleep("sleep-kill");
    ASSERT_NE(bound, 0u);
    // The sleep would last 100 seconds, far beyond the 10 that Eventually allows, so its end comes
    // from the parent's.
    EXPECT_TRUE(Eventually([&] { return Gone(bound); }));
    const UInt32 free = HelperSleep("sleep");
    ASSERT_NE(free, 0u);
    // Gives a wrong kill time to happen before the check that the child still runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(Gone(free));
    kill(pid_t(free), SIGKILL);

    // With no room for a group, a KILL_ON_EXIT start has to fail as a whole: no child, so the id
    // stays 0, and a line in the output that says why.
    SystemProcessHooks::SetGroupTableLimit(0);
    zelvotest::OutputCapture output;
    SystemProcessObjectRef refused = Create("/bin/sleep", Strings({"100"}), SYSTEMPROCESSFLAGS::KILL_ON_EXIT);
    Result<void> started = refused.StartProcess();
    ASSERT_FALSE(started);
    EXPECT_TRUE(ErrorImplements(started.GetError(), SystemErrorInterface::_declaration));
    EXPECT_EQ(GetErrorObjectCode(started.GetError()), 8);
    EXPECT_EQ(refused.GetProcessId(), 0u);
    bool told = false;
    for (const std::string& line : output.Lines())
        told = told || line.find("CreateJobObject failed with error: 8") != std::string::npos;
    EXPECT_TRUE(told);

    // With room, the child runs in a group of its own.
    SystemProcessHooks::SetGroupTableLimit(-1);
    SystemProcessObjectRef grouped = Started("/bin/sleep", Strings({"100"}), SYSTEMPROCESSFLAGS::KILL_ON_EXIT);
    // A group id equal to the process id means that the child leads its own group, apart from the
    // one of the tests.
    EXPECT_EQ(getpgid(pid_t(grouped.GetProcessId())), pid_t(grouped.GetProcessId()));
    ASSERT_TRUE(grouped.KillProcess());
    EXPECT_FALSE(SystemProcessInterface::WaitForProcess(grouped, TimeValue{NO_END}).GetValue());
    EXPECT_EQ(grouped.GetExitCode(), 137);
}

TEST_F(Processes, ProcessErrors)
{
    const Error first = CreateSystemProcessOperationError(ZELVO_SOURCE_LOCATION, StringFromCString("it failed"));
    const Error second = CreateSystemProcessOperationError(ZELVO_SOURCE_LOCATION);
    EXPECT_TRUE(ErrorImplements(first, SystemProcessOperationErrorInterface::_declaration));
    EXPECT_TRUE(ErrorImplements(first, ErrorInterface::_declaration));
    EXPECT_FALSE(ErrorImplements(first, SystemProcessKilledErrorInterface::_declaration));
    // Each call makes a new error object, not a shared one.
    EXPECT_NE(first.GetObject(), second.GetObject());
    const std::string text = Text(ErrorToString(first));
    EXPECT_NE(text.find("it failed"), std::string::npos) << text;
    const std::string bare = Text(ErrorToString(second));
    // Without a message the text begins with the error's short name.
    EXPECT_EQ(bare.rfind("systemprocessoperation [", 0), 0u) << bare;
    const Error killed = CreateSystemProcessKilledError(ZELVO_SOURCE_LOCATION);
    EXPECT_TRUE(ErrorImplements(killed, SystemProcessKilledErrorInterface::_declaration));
    EXPECT_EQ(GetSystemProcessOperationErrorDeclaration()._id, Id::FromLiteral("net.zelvo.error.systemprocessoperation"));
    EXPECT_EQ(GetSystemProcessKilledErrorDeclaration()._id, Id::FromLiteral("net.zelvo.error.systemprocesskilled"));
    // The interfaces have no data type of their own yet: their reference types cannot be made.
    Result<DataType> referenceType = GetSystemProcessOperationErrorRefType();
    // Both outcomes are accepted; only a failure has to be of the expected kind.
    if (!referenceType)
    {
        EXPECT_TRUE(ErrorImplements(referenceType.GetError(), UnregisteredDataTypeErrorInterface::_declaration))
            << GetErrorMessage(referenceType.GetError());
    }
}

TEST_F(Processes, TheEnumerationDelegateHasItsDataType)
{
    Result<DataType> type = GetDataType(PROCESS_ENUM_LIST_DELEGATE_TYPE_ID);
    ASSERT_TRUE(type);
    // Compares addresses: the lookup by id has to give the very same data type object, not an
    // equal one.
    EXPECT_EQ(type.GetValue().GetPointer(), &GetProcessEnumListDelegateDataType());
    EXPECT_EQ(type.GetValue().GetPointer()->_size, Int(sizeof(ProcessEnumListDelegate)));
}
