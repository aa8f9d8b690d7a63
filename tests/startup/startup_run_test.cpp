// The start-up executable as a user runs it: each case starts tollivant (or the test driver with one seam replaced)
// in a child process with HOME, XDG_CONFIG_HOME, XDG_RUNTIME_DIR and TMPDIR in a fresh temporary folder, and compares
// its standard output, standard error and exit status.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "childprocess.h"
#include "zelvo/crc32c.h"

#include "zelvo_test/temporaryfolder.h"

namespace
{

namespace fs = std::filesystem;

using startuptest::ChildRun;
using startuptest::ReadFile;

// The identifier and source of the report's line: /etc/machine-id, else the D-Bus copy, else none.
std::string MachineIdLine()
{
    // Each path is paired with the source name that the report puts in brackets. The order
    // matters: the first file that exists decides, even when both are there.
    const std::pair<const char*, const char*> files[] = {{"/etc/machine-id", "cryptographyid"},
                                                         {"/var/lib/dbus/machine-id", "cryptographyid_fallback"}};
    for (const auto& [path, source] : files)
    {
        if (!fs::exists(path))
            continue;
        std::string id = ReadFile(path);
        // Takes off the one line end the file closes with, so that the result fits on a single
        // report line, such as "abc [cryptographyid]". Without a file the identifier is empty and
        // the text starts with the blank.
        if (!id.empty() && id.back() == '\n')
            id.pop_back();
        return id + " [" + source + "]";
    }
    return " [none]";
}

// Gives each case its own folder and the ways to start a child in it. Nothing is shared between
// cases, so a file that a case expects to find was put there by the case itself or by the program
// it ran.
class StartupRun : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A failed assertion in SetUp keeps the test body from running, so no child is started
        // without a valid folder.
        ASSERT_TRUE(_temporary.Ok());
        _folder = _temporary.Path();
        // Only the folder for TMPDIR is made in advance. The configuration folder is left out, so
        // that a fresh run has to create its preferences itself; cases that need files there make
        // the folders first.
        fs::create_directories(_folder / "tmp");
    }

    // The preferences folder of the installation: "Zelvo" in the configuration folder, then the start-up folder's
    // name, "_" and the CRC-32C of its lower-cased path (each character as four little-endian bytes).
    fs::path Prefs() const
    {
        // The folder that holds the executable. Its name becomes the first part of the result,
        // while its whole path goes into the checksum, so two installations in folders of the same
        // name get separate preferences.
        const fs::path startup = fs::path(ZELVO_TOLLIVANT).parent_path();
        std::string bytes;
        for (char c : startup.string())
        {
            // Lowered by hand for A to Z only, so the result does not depend on the locale and
            // other bytes stay as they are.
            const char lower = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
            bytes += lower;
            // Widens the byte to four: "b" becomes 62 00 00 00. One byte counts as one character
            // here, which holds for an ASCII path.
            bytes.append(3, '\0');
        }
        char digits[16];
        // Eight digits with leading zeros: a checksum of 0x1A2B gives "_00001A2B", and a start-up
        // folder "bin" then leads to "bin_00001A2B". That is nine characters and the terminator,
        // within the 16 of the buffer.
        std::snprintf(digits, sizeof(digits), "_%08X",
                      static_cast<unsigned>(zelvo::Crc32c(bytes.data(), zelvo::Int(bytes.size()))));
        return _folder / "config" / "Zelvo" / (startup.filename().string() + digits);
    }

    // Runs the program with the arguments in the working folder; killed after 60 s.
    ChildRun Start(const std::string& program, const std::vector<std::string>& arguments,
              const fs::path& workingFolder = fs::path(ZELVO_SOURCE_DIR)) const
    {
        return startuptest::RunChild(_folder, program, arguments, workingFolder);
    }
    ChildRun Tollivant(const std::vector<std::string>& arguments = {}) const { return Start(ZELVO_TOLLIVANT, arguments); }
    // The name of the row goes first, as the driver's own selector, and the arguments follow it:
    // Driver("debugger", {"g_waitForDebugger=true"}) starts the driver with those two in that
    // order.
    ChildRun Driver(const std::string& row, const std::vector<std::string>& arguments = {}) const
    {
        std::vector<std::string> all = {row};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return Start(ZELVO_SPINE_DRIVER, all);
    }

    // Owns the folder on disk, so it has to live as long as the test uses paths below it. _folder
    // is only its path and stays empty until SetUp has run.
    zelvotest::TemporaryFolder _temporary{"startup_run"};
    fs::path _folder;
};

// compare limits the range to the text's own length, so a text shorter than the start is simply
// unequal.
bool StartsWith(const std::string& text, const std::string& start)
{
    return text.compare(0, start.size(), start) == 0;
}

// The size is compared first because the subtraction is unsigned: with a longer end it would wrap
// to a huge position, and compare would throw.
bool EndsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}


// Searches standard output only. What a run writes to standard error has to be checked through
// run.err.
bool Holds(const ChildRun& run, const std::string& text)
{
    return run.out.find(text) != std::string::npos;
}

TEST_F(StartupRun, FreshRunPrintsTheReportAndWritesTheLanguageFile)
{
    const ChildRun run = Tollivant();
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // The lines below are read by index, so this must be an ASSERT. 26 is the shortest report: 18
    // fixed lines, then seven from the processor to the command line, and the empty line after
    // them; the optional clock line makes it 27.
    ASSERT_GE(run.lines.size(), 26u) << run.out;
    const std::vector<std::string>& l = run.lines;
    EXPECT_TRUE(StartsWith(l[0], "Application start      : ") && l[0].find(" at ") != std::string::npos) << l[0];
    EXPECT_EQ(l[1], "Executable (T)         : 64 Bit");
    // The build text that the build wrote beside the executable, without its line end.
    std::string build = ReadFile(fs::path(ZELVO_TOLLIVANT).parent_path() / "resource" / "build.txt");
    // Strips each trailing line end, whichever kind, as the report prints the text in the middle
    // of its own layout. The check for a non-empty text afterwards keeps a missing file from
    // passing as an empty build.
    while (!build.empty() && (build.back() == '\n' || build.back() == '\r'))
        build.pop_back();
    EXPECT_FALSE(build.empty());
    EXPECT_EQ(l[2], "Version / Build        : 2026.1.0 / " + build);
    EXPECT_EQ(l[3], "Debugger               : not available");
    EXPECT_EQ(l[4], "Memory model           : release");
    EXPECT_TRUE(StartsWith(l[5], "Startup path           : ") && EndsWith(l[5], "bin")) << l[5];
    EXPECT_TRUE(StartsWith(l[6], "Application path       : ")) << l[6];
    EXPECT_TRUE(StartsWith(l[7], "Application executable : ") && EndsWith(l[7], "bin/tollivant")) << l[7];
    EXPECT_TRUE(StartsWith(l[8], "Resource path          : ") && EndsWith(l[8], "bin/resource")) << l[8];
    EXPECT_TRUE(StartsWith(l[9], "Library path           : ")) << l[9];
    EXPECT_TRUE(StartsWith(l[10], "Module path(s)         : ") && EndsWith(l[10], "bin/corelibs")) << l[10];
    // The program adds its own folder below TMPDIR, named after the effective user id, for example
    // "zelvo-1000" for user 1000.
    EXPECT_EQ(l[11], "Temporary path         : file://" + (_folder / "tmp").string() + "/zelvo-" +
                         std::to_string(::geteuid()));
    EXPECT_EQ(l[12], "Prefs path             : file://" + Prefs().string());
    EXPECT_EQ(l[13], "Global Prefs path      : file://" + (_folder / "config" / "Zelvo").string());
    utsname names{};
    ASSERT_EQ(::uname(&names), 0);
    EXPECT_TRUE(StartsWith(l[14], "OS version             : ") &&
                EndsWith(l[14], std::string(", 64 Bit (kernel ") + names.release + ")"))
        << l[14];
    EXPECT_TRUE(StartsWith(l[15], "OS languages           : ")) << l[15];
    EXPECT_EQ(l[16], "App languages          : {en-US}");
    EXPECT_EQ(l[17], "Startup language       : en-US");
    // From here the position is counted along, since the clock line further down may be absent and
    // would shift fixed indices.
    size_t next = 18;
    // The counts are at least 1, so the processor line is always there: "<physical>(<logical>)x <name> ".
    EXPECT_TRUE(StartsWith(l[next], "Processor              : ") && l[next].find(")x ") != std::string::npos &&
                EndsWith(l[next], " "))
        << l[next];
    ++next;
    EXPECT_EQ(l[next++], "Binary Architecture    : x86");
    // The buffer is zeroed and one byte is held back from the call, so the name ends in a
    // terminator even if it fills the rest.
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof(host) - 1), 0);
    EXPECT_EQ(l[next++], std::string("Computer name          : ") + host);
    EXPECT_EQ(l[next++], "Unique OS identifier   : " + MachineIdLine());
    EXPECT_TRUE(StartsWith(l[next++], "Thread Count           : "));
    // Depends on whether the machine reveals a clock rate, so the line is skipped when present and
    // not demanded.
    if (StartsWith(l[next], "CPU Speed (MHz)        : "))
        ++next;
    EXPECT_EQ(l[next++], "Application Type       : Modular");
    EXPECT_EQ(l[next++], "Command line arguments : none");
    // Guards the last access: with the clock line present, next is 26 here, one past what the size
    // check at the top covers.
    ASSERT_LT(next, l.size());
    EXPECT_EQ(l[next], "");
    // A fresh run stores the chosen language as bare text without a line end. The empty standard
    // error shows that the whole report went to standard output.
    EXPECT_EQ(ReadFile(Prefs() / "language.prf"), "en-US");
    EXPECT_EQ(run.err, "");
}

// A user whose preference folder is a symbolic link keeps it: the start uses the folder it leads to (the language
// file is written there) instead of reporting that it cannot create the folder.
TEST_F(StartupRun, APreferenceFolderThatIsALinkIsUsed)
{
    const fs::path elsewhere = _folder / "kept elsewhere";
    fs::create_directories(elsewhere);
    // Only the parent is created, because the last part of the path has to be free for the link.
    fs::create_directories(Prefs().parent_path());
    fs::create_directory_symlink(elsewhere, Prefs());
    const ChildRun run = Tollivant();
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_FALSE(Holds(run, "Could not create preference directory")) << run.out;
    EXPECT_EQ(ReadFile(elsewhere / "language.prf"), "en-US");
    // Checks that the link itself is still there, as writing the language file must not swap it
    // for a real folder.
    EXPECT_TRUE(fs::is_symlink(Prefs()));
}

TEST_F(StartupRun, ArgumentsReachTheReport)
{
    struct Row
    {
        std::vector<std::string> arguments;
        std::string expected; // a whole line of the output
    };
    // Each row starts a process of its own. The allocator name is matched without regard to case,
    // and an unknown one such as "fast" gives the release model. In the argument line each entry
    // is quoted and followed by a blank, the last one too. The byte 0xff appears as ef bf bd, the
    // UTF-8 form of U+FFFD.
    const Row rows[] = {
        {{"g_threadCount=3", "a b"}, "Thread Count           : 3"},
        {{"g_threadCount=3", "a b"}, "Command line arguments : \"g_threadCount=3\" \"a b\" "},
        {{"g_alloc=DEBUG"}, "Memory model           : debug"},
        {{"g_alloc=c"}, "Memory model           : c"},
        {{"g_alloc=fast"}, "Memory model           : release"},
        {{"a\xff" "b"}, "Command line arguments : \"a\xef\xbf\xbd" "b\" "},
        {{"g_testUnresolved=true"}, "Unresolved interface net.zelvo.interface.threadprofilerui (1 methods)"},
        {{"g_showInterfaceHistogram=true"}, "Histogram for number of classes per interface:"},
        {{"g_outputConfiguration=true"}, "g_outputconfiguration = true (command line argument)"},
    };
    for (const Row& row : rows)
    {
        const ChildRun run = Tollivant(row.arguments);
        EXPECT_EQ(run.status, 0) << row.arguments[0];
        bool found = false;
        // The whole line has to match, so "Thread Count           : 3" is not satisfied by a count
        // of 32.
        for (const std::string& line : run.lines)
            found = found || line == row.expected;
        EXPECT_TRUE(found) << row.arguments[0] << " should print «" << row.expected << "»:\n" << run.out;
    }
}

TEST_F(StartupRun, ThreadCountTextKeepsTheDefault)
{
    const ChildRun run = Tollivant({"g_threadCount=abc"});
    // The default depends on the machine, so it is taken from a second run without the argument
    // instead of being written down here.
    const ChildRun plain = Tollivant();
    std::string count;
    std::string plainCount;
    for (const std::string& line : run.lines)
        count = StartsWith(line, "Thread Count") ? line : count;
    for (const std::string& line : plain.lines)
        plainCount = StartsWith(line, "Thread Count") ? line : plainCount;
    EXPECT_EQ(count, plainCount);
}

// Under the debug allocator every block the run took is given back before the memory shutdown's leak report,
// whichever way the executable runs. (The message loop's single-instance window and socket are the instance tests'.)
TEST_F(StartupRun, DebugModelShowsNoLeaks)
{
    // Each row takes another way through the program: the normal run, a chosen run loop, no user
    // interface, the two help forms, no report, a log file and the configuration listing. Each can
    // leave different blocks behind, so a new way of running belongs in this list.
    const std::vector<std::string> rows[] = {
        {},
        {"net.zelvo.interface.runloop=DefaultRunLoopImpl", "g_allowParallelInstance=true"},
        {"-nogui"},
        {"help"},
        {"help=all"},
        {"g_startupDiagnostic=false"},
        {"g_logFile=out.log"},
        {"g_outputConfiguration=true"},
    };
    for (const std::vector<std::string>& row : rows)
    {
        // The allocator is selected by the first argument and the row is added behind it, so all
        // rows run under the leak report.
        std::vector<std::string> arguments = {"g_alloc=debug"};
        arguments.insert(arguments.end(), row.begin(), row.end());
        // The first row is empty and has no element 0 to name it by.
        const std::string name = row.empty() ? "no further argument" : row[0];
        const ChildRun run = Tollivant(arguments);
        EXPECT_EQ(run.status, 0) << name << "\n" << run.out;
        EXPECT_FALSE(Holds(run, "Memory leaks:")) << name << "\n" << run.out;
        EXPECT_FALSE(Holds(run, "CRITICAL")) << name << "\n" << run.out;
    }
}

TEST_F(StartupRun, WithoutDiagnosticNoReport)
{
    const ChildRun run = Tollivant({"g_startupDiagnostic=false"});
    EXPECT_EQ(run.status, 0);
    // The comparison is with the empty text, so any line printed without the report, even a
    // warning, fails the case.
    EXPECT_EQ(run.out, "");
}

TEST_F(StartupRun, LogFileTakesTheLaterLines)
{
    const ChildRun run = Tollivant({"g_logFile=out.log"});
    EXPECT_EQ(run.status, 0);
    // A bare file name for the log is placed in the program's own temporary folder, not in the
    // working folder.
    const fs::path log = _folder / "tmp" / ("zelvo-" + std::to_string(::geteuid())) / "out.log";
    EXPECT_TRUE(Holds(run, "Output logged to       : file://" + log.string())) << run.out;
    const std::string logged = ReadFile(log);
    // The argument line is searched in the file, while the line that announces the log was
    // searched in standard output: the switch happens between the two.
    EXPECT_NE(logged.find("Command line arguments : \"g_logFile=out.log\" "), std::string::npos) << logged;
}

TEST_F(StartupRun, LogFileOnAFolderWarns)
{
    // A folder cannot be opened for writing as a file. The failure is only a warning: the run
    // still ends with 0 and the remaining report lines stay on standard output.
    const ChildRun run = Tollivant({"g_logFile=" + (_folder / "tmp").string()});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(Holds(run, "WARNING: Could not create log file file://" + (_folder / "tmp").string())) << run.out;
    EXPECT_TRUE(Holds(run, "Command line arguments : ")) << run.out;
}

TEST_F(StartupRun, MissingRunLoopStops)
{
    // The value "none" leaves the interface without an implementation. Two stop messages are
    // expected, the first for the missing loop and the second for the observer that could not be
    // added. Both texts end at the opening bracket, so what is printed inside it is not compared.
    const ChildRun run = Tollivant({"net.zelvo.interface.runloop=none"});
    EXPECT_EQ(run.status, 255);
    EXPECT_TRUE(Holds(run, "CRITICAL: Stop: Please select the correct RunLoop in the config file or command line. ["))
        << run.out;
    EXPECT_TRUE(Holds(run, "CRITICAL: Stop: Could not add observable. [")) << run.out;
}

TEST_F(StartupRun, TemporaryFolderOfTheWrongTypeEndsTheStart)
{
    // Puts a plain file where the program wants its own folder. The unnamed stream closes at the
    // end of the statement, so the file is complete before the child starts.
    std::ofstream(_folder / "tmp" / ("zelvo-" + std::to_string(::geteuid()))) << "x";
    const ChildRun run = Tollivant();
    EXPECT_EQ(run.status, 255);
    EXPECT_TRUE(Holds(run, "CRITICAL: Error: type of temp directory is wrong: file://" + (_folder / "tmp").string() +
                               "/zelvo-" + std::to_string(::geteuid()) + " FILE"))
        << run.out;
    EXPECT_TRUE(Holds(run, "Error initializing object model")) << run.out;
}

TEST_F(StartupRun, ConfiguredTemporaryFolderReachesTheReport)
{
    // The folder does not exist before the run. It has to appear in the report exactly as given,
    // without the "zelvo-" part that is added below TMPDIR.
    const std::string folder = (_folder / "x").string();
    const ChildRun run = Tollivant({"g_tempPath=" + folder});
    ASSERT_EQ(run.status, 0) << run.out;
    ASSERT_GE(run.lines.size(), 12u) << run.out;
    EXPECT_EQ(run.lines[11], "Temporary path         : file://" + folder);
}

TEST_F(StartupRun, HelpPrintsOnlyTheHelp)
{
    const ChildRun run = Tollivant({"help=dev"});
    EXPECT_EQ(run.status, 0);
    // Checks the very start of the output, so nothing, the report included, may come before the
    // help.
    EXPECT_TRUE(StartsWith(run.out, ":::: Help for Command Line ::::\n")) << run.out;
    EXPECT_TRUE(Holds(run, "\nExample usage: tollivant g_threadCount=5 g_logfile=\"/Desktop/Main Drive/test.log\" "
                           "g_diagnostic=true\n"))
        << run.out;
    EXPECT_TRUE(Holds(run, "\n// wait after launch for the debugger\ng_waitForDebugger=[true|false] (default false)\n\n"))
        << run.out;
    EXPECT_TRUE(Holds(run, "\n// disable any configuration file (can only be set by command line)\n"
                           "g_disableConfigFile=[true|false] (default false)\n\n"))
        << run.out;
    EXPECT_TRUE(Holds(run, "\ng_alloc=[debug|release|c]\n")) << run.out;
    EXPECT_TRUE(Holds(run, "\n// Do not use the processor's AVX and AVX2 instructions\n"
                           "g_disableAVX2=[true|false] (default false)\n\n"))
        << run.out;
    // Categories do not add up: "dev" shows g_waitForDebugger but not g_threadCount, and plain
    // "help" below shows them the other way round.
    EXPECT_FALSE(Holds(run, "g_threadCount=[")) << "help=dev lists category 1 only";
    const ChildRun plain = Tollivant({"help"});
    EXPECT_EQ(plain.status, 0);
    EXPECT_TRUE(Holds(plain, "\ng_threadCount=[0..2048] (default 0)\n")) << plain.out;
    EXPECT_FALSE(Holds(plain, "g_waitForDebugger=")) << plain.out;
    // Help is asked for without a dash. With one, the word is an ordinary argument that turns up
    // in the report, and the program runs as usual.
    const ChildRun dashed = Tollivant({"-help"});
    EXPECT_EQ(dashed.status, 0);
    EXPECT_FALSE(Holds(dashed, ":::: Help for Command Line ::::"));
    EXPECT_TRUE(Holds(dashed, "Command line arguments : \"-help\" "));
}

// The sources in their order: the start-up folder's config.txt, the environment, the command line; the full list
// names each key once with the value read last, and the program's own flags report no unknown argument.
TEST_F(StartupRun, ConfigurationSourcesAndTheirListing)
{
    // A start-up folder of the test's own, so that its config.txt is read and not the one beside
    // the executable.
    const fs::path startup = _folder / "startup";
    fs::create_directories(startup / "resource");
    std::ofstream(startup / "resource" / "config.txt") << "g_threadCount=4\n";
    const ChildRun run = Tollivant({"g_startuppath=" + startup.string(), "-g_threadCount=8",
                                    "g_outputConfiguration=true", "-foo=1"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(Holds(run, "\nThread Count           : 8\n")) << run.out;
    // The counts below begin at this heading, so that matching lines printed earlier in the run do
    // not raise them.
    const auto full = std::find(run.lines.begin(), run.lines.end(), "Full list of all configuration database entries:");
    ASSERT_NE(full, run.lines.end()) << run.out;
    EXPECT_EQ(std::count(full, run.lines.end(), "g_threadcount = 8 (command line argument)"), 1) << run.out;
    // Counted by the key alone as well: the line for 8 could be there once and the file's 4 still
    // be listed beside it. Keys appear in lower case, however they were written.
    EXPECT_EQ(std::count_if(full, run.lines.end(), [](const std::string& line) { return StartsWith(line, "g_threadcount"); }),
              1);
    // The module path was not given by any source. It is derived from the start-up path and
    // therefore marked as an application value.
    EXPECT_EQ(std::count(full, run.lines.end(), "g_modulepath = " + startup.string() + "/corelibs (application value)"), 1)
        << run.out;
    // The names are searched in lower case too, and each must be listed exactly once with the
    // environment as its source.
    for (const char* variable : {"home", "xdg_config_home", "xdg_runtime_dir", "tmpdir", "path"})
    {
        const std::string prefix = std::string(variable) + " = ";
        EXPECT_EQ(std::count_if(full, run.lines.end(),
                                [&](const std::string& line)
                                { return StartsWith(line, prefix) && EndsWith(line, " (environment variable)"); }),
                  1)
            << variable;
    }
    // The "-foo=1" from above is an argument that nothing declares, and it must pass without a
    // warning.
    EXPECT_FALSE(Holds(run, "WARNING: Unknown")) << run.out;
}

TEST_F(StartupRun, ExternalDatabaseDeletesOnlyFolders)
{
    // Three things to tell apart: a filled "dc" folder in the preferences, which has to go with
    // its contents, a plain file "description.db" beside it, which has to stay, and a "dc" in the
    // working folder, which must not be mistaken for the first.
    fs::create_directories(Prefs() / "dc" / "inner");
    std::ofstream(Prefs() / "dc" / "inner" / "x.txt") << "x";
    std::ofstream(Prefs() / "description.db") << "kept";
    const fs::path work = _folder / "work";
    fs::create_directories(work / "dc");
    // Started through Start and not Tollivant, because only Start lets the case choose the working
    // folder.
    const ChildRun run = Start(ZELVO_TOLLIVANT, {"g_externalDbPath=/x"}, work);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(Holds(run, "WARNING: External resource database mode active (/x)")) << run.out;
    EXPECT_FALSE(fs::exists(Prefs() / "dc"));
    EXPECT_TRUE(fs::is_regular_file(Prefs() / "description.db"));
    EXPECT_TRUE(fs::is_directory(work / "dc"));
}

// The driver's trace of a whole run: the 21 start steps, the module-init job when it ran, the 15 shutdown steps.
std::string AllSteps(bool moduleInit)
{
    // Start steps count from 1 and shutdown steps from 0, so without the job the text runs "trace:
    // S1" to " S21", directly followed by " D0" to " D14".
    std::string expected = "trace:";
    for (int step = 1; step <= 21; ++step)
        expected += " S" + std::to_string(step);
    if (moduleInit)
        expected += " M";
    for (int step = 0; step <= 14; ++step)
        expected += " D" + std::to_string(step);
    return expected;
}

TEST_F(StartupRun, DriverTraceFollowsTheStepOrder)
{
    const ChildRun run = Driver("trace");
    EXPECT_EQ(run.status, 0) << run.out;
    // The line end belongs to the search text: it makes sure that no further step follows D14.
    EXPECT_TRUE(Holds(run, AllSteps(true) + "\n")) << run.out;
}

// A module-init job that cannot be started ends the start with -1 and nothing printed for it; the loop is not
// entered and the shutdown still runs all its steps.
TEST_F(StartupRun, ModuleInitJobThatCannotStartEndsTheStart)
{
    const ChildRun run = Driver("moduleinit_start_fails");
    EXPECT_EQ(run.status, 255) << run.out;
    // Result and trace are searched as one text, so nothing may be printed between them.
    EXPECT_TRUE(Holds(run, "result: -1\n" + AllSteps(false) + "\n")) << run.out;
    EXPECT_FALSE(Holds(run, "CRITICAL")) << run.out;
}

// Without a run loop the execution jobs run at once; a host record is registered under its name and no
// initialization-finished job follows them, while without a host one does.
TEST_F(StartupRun, HostRecordRunsTheExecutionJobsWithoutTheFinishedJob)
{
    const std::string finished = "splash: net.zelvo.msg.initialization.finished machine=yes\n";
    const std::string registered = "host registered as net.zelvo.test.host\n";
    struct Row
    {
        const char* row;
        bool host;
    };
    // The two rows differ only in the host, and the flag turns both expectations round: with a
    // host its registration is printed and the finished message is not, without one it is the
    // reverse.
    for (const Row& row : {Row{"host_record", true}, Row{"no_loop", false}})
    {
        const ChildRun run = Driver(row.row);
        EXPECT_EQ(run.status, 0) << row.row << "\n" << run.out;
        EXPECT_TRUE(Holds(run, "result: 0\n")) << row.row << "\n" << run.out;
        EXPECT_EQ(Holds(run, registered), row.host) << row.row << "\n" << run.out;
        EXPECT_EQ(Holds(run, finished), !row.host) << row.row << "\n" << run.out;
        // The blanks on both sides make M a step of its own in the trace. The " D14" below has to
        // end its line, so the shutdown ran through.
        EXPECT_TRUE(Holds(run, " M ")) << row.row << "\n" << run.out;
        EXPECT_TRUE(Holds(run, " D14\n")) << row.row << "\n" << run.out;
    }
}

TEST_F(StartupRun, InjectedFailuresEndTheStart)
{
    // One row names what the driver runs, the arguments that follow it, the exit status and the
    // texts that must appear in its output. A row without texts is checked for its status and the
    // finished shutdown alone.
    struct Row
    {
        const char* row;
        std::vector<std::string> arguments;
        int status;
        std::vector<std::string> texts;
    };
    // Status 255 is how the code -1 reaches the parent, as an exit status holds eight bits; 7 in
    // the illegal-state row is a code that comes through unchanged. The first texts join two lines
    // with a line end, so the stop message has to follow its cause directly. The debugger row
    // wants the waiting line twice before the debugger is found, so the wait is a loop and not a
    // single check.
    const Row rows[] = {
        {"config_false", {}, 255, {"Error initializing configuration database\nCRITICAL: Stop ["}},
        {"trace", {"net.zelvo.interface.application=none"}, 255, {"Application couldn't be initialized!\nCRITICAL: Stop ["}},
        {"memory_false", {}, 255, {"CRITICAL: Stop ["}},
        {"threads_false", {}, 255, {"CRITICAL: Stop ["}},
        {"objectsystem_false", {}, 255, {"Error initializing object model\nCRITICAL: Stop ["}},
        {"mainjob_refused", {}, 255, {"CRITICAL: Stop: Could not enqueue job. ["}},
        {"modulelist_error", {}, 255, {"CRITICAL: ", "no module list here"}},
        {"report_fail", {}, 255, {"Error initializing ZelvoStart().\nCRITICAL: Stop ["}},
        {"single_false", {}, 255, {}},
        {"slow_loader_observer_fails", {}, 255, {"CRITICAL: Stop: Could not add observable. ["}},
        {"shutdown_while_loading", {}, 0, {}},
        {"execution_waits_for_main", {}, 0, {}},
        {"observer_ok", {}, 0, {}},
        {"observer_unknown", {}, 255, {}},
        {"observer_illegalstate", {}, 7, {}},
        {"enterloop_oom", {}, 255, {}},
        // The main job cannot run the execution jobs: it ends the loop itself, which nothing else would end.
        {"loop_refused", {"g_alloc=debug"}, 255, {"CRITICAL: Stop: Could not run the execution jobs. [", "\nlive blocks: 0\n"}},
        {"host", {}, 0, {}},
        {"splash",
         {},
         0,
         {"splash: net.zelvo.msg.initialization.stage machine=yes",
          "splash: net.zelvo.msg.initialization.finished machine=yes"}},
        {"dump", {}, 0, {"\nunresolved\n"}},
        {"machineinfo", {"g_disableAVX2=true"}, 0, {"avx=0 avx2=0 os=1 name=1\n", "default hook=1\n"}},
        {"debugger",
         {"g_waitForDebugger=true"},
         0,
         {"Process is now waiting for a debugger to continue...\n...waiting for debugger...\n...waiting for "
          "debugger...\n...debugger found\n"}},
    };
    for (const Row& row : rows)
    {
        const ChildRun run = Driver(row.row, row.arguments);
        EXPECT_EQ(run.status, row.status) << row.row << "\n" << run.out;
        for (const std::string& text : row.texts)
            EXPECT_TRUE(Holds(run, text)) << row.row << " should print «" << text << "»:\n" << run.out;
        // The shutdown ran to its end.
        EXPECT_TRUE(Holds(run, " D14\n")) << row.row << "\n" << run.out;
    }
}

// The lines a clean shutdown never prints.
const char* const SHUTDOWN_FAULTS[] = {"CRITICAL", "Stop [", "Stop:", "Object model already shut down",
                                       "Assertion failed"};

// Exits that leave things live: armed timers (one whose job holds a background entry), threads idle in the pool;
// and an exit after the module loading failed, whose one line is the failure's own. Nothing else is printed by
// the shutdown.
TEST_F(StartupRun, ShutdownWithLiveThreadsTimersAndEntriesPrintsNoFault)
{
    // The number of fault lines is given per row, so a row that fails on purpose can allow its own
    // line and still catch any further one.
    struct Row
    {
        const char* row;
        std::vector<std::string> texts;
        // The fault lines the row prints on purpose.
        int expectedCritical;
    };
    // The module row prints one fault line and still ends with 0, so a failed module loading alone
    // does not change the exit status. The trace row is the ordinary run to compare with.
    const Row rows[] = {
        {"live_at_exit", {"live_at_exit: timers 1 1, pooled 1\n"}, 0},
        {"moduleinit_fails", {"CRITICAL: ", "no module loads here"}, 1},
        {"trace", {}, 0},
    };
    for (const Row& row : rows)
    {
        // Run with the debug allocator, so a leak report at the end would also be in the output
        // that a failed check prints.
        const ChildRun run = Driver(row.row, {"g_alloc=debug"});
        EXPECT_EQ(run.status, 0) << row.row << "\n" << run.out;
        for (const std::string& text : row.texts)
            EXPECT_TRUE(Holds(run, text)) << row.row << " should print «" << text << "»:\n" << run.out;
        EXPECT_TRUE(Holds(run, " D14\n")) << row.row << "\n" << run.out;
        int critical = 0;
        std::istringstream lines(run.out);
        for (std::string line; std::getline(lines, line);)
        {
            // Counts lines, not matches: "CRITICAL: Stop [" holds two of the texts but is one
            // fault.
            bool fault = false;
            for (const char* text : SHUTDOWN_FAULTS)
                fault = fault || line.find(text) != std::string::npos;
            critical += fault ? 1 : 0;
        }
        EXPECT_EQ(critical, row.expectedCritical) << row.row << "\n" << run.out;
    }
    // The shipped program itself, without the debug allocator or a replaced seam, must print none
    // of these lines either.
    const ChildRun plain = Tollivant();
    EXPECT_EQ(plain.status, 0) << plain.out;
    for (const char* text : SHUTDOWN_FAULTS)
        EXPECT_FALSE(Holds(plain, text)) << text << "\n" << plain.out;
}

} // namespace

// The character database is read from the resource folder of the start-up path given on the command line, while the
// object system starts (before the IO handlers are made); the loaded tables are printed as source.
TEST_F(StartupRun, UnicodeTableLoadsFromTheStartupPathsResourceFolder)
{
    const fs::path startup = _folder / "s";
    fs::create_directories(startup / "resource");
    {
        // The inner braces close both streams before the child starts, so that the copy is written
        // out completely.
        std::ifstream database(fs::path(ZELVO_SOURCE_DIR) / "data" / "unicode" / "8.0.0" / "UnicodeData.txt");
        std::ofstream copy(startup / "resource" / "UnicodeData.txt");
        std::string line;
        // U+0000 to U+0045: 'A' to 'E' get their lower-case letters, 'F' keeps its own code.
        for (int count = 0; count < 70 && std::getline(database, line); ++count)
            copy << line << '\n';
    }
    const ChildRun loaded = Tollivant({"g_startuppath=" + startup.string(), "g_loadUnicodeTable=true"});
    // The output is cut in the messages because the printed tables have 65536 entries each.
    ASSERT_EQ(loaded.status, 0) << loaded.out.substr(0, 2000);
    EXPECT_TRUE(Holds(loaded, "static const UInt16 g_unicodeLowerCasePB[65536] =")) << loaded.out.substr(0, 2000);
    // A stretch of the table from code 64 on: "@" stays 64, the codes 65 to 69 map to 97 to 101,
    // and 70 and 71 map to themselves as they are not in the copied part.
    EXPECT_TRUE(Holds(loaded, "\t64, 97, 98, 99, 100, 101, 70, 71,")) << loaded.out.substr(0, 2000);

    // The folder is never created, so opening the database fails. Here this is fatal: the object
    // system does not start, and the error names the full path that was tried.
    const fs::path missing = _folder / "none";
    const ChildRun failed = Tollivant({"g_startuppath=" + missing.string(), "g_loadUnicodeTable=true"});
    EXPECT_EQ(failed.status, 255);
    EXPECT_TRUE(Holds(failed, "CRITICAL: error open: " + (missing / "resource" / "UnicodeData.txt").string() +
                                  " error: Unknown error: No such file or directory"))
        << failed.out;
    EXPECT_TRUE(Holds(failed, "Could not initialize unicode table.")) << failed.out;
    EXPECT_TRUE(Holds(failed, "Error initializing object model")) << failed.out;
}

// The dependency graph goes into the documents folder that user-dirs.dirs names.
TEST_F(StartupRun, DependencyGraphGoesIntoTheDocumentsFolder)
{
    // Opening a file for writing does not create its folder, so the configuration folder is made
    // before user-dirs.dirs is written.
    fs::create_directories(_folder / "config");
    fs::create_directories(_folder / "Docs");
    // "$HOME" is written out literally and has to be replaced by the program. HOME of the child is
    // the case's folder, so the target is the "Docs" folder made above.
    std::ofstream(_folder / "config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n";
    const ChildRun run = Tollivant({"g_writeDependencyGraph=true"});
    ASSERT_EQ(run.status, 0) << run.out;
    // An ASSERT, so that the content is only read when the file is there.
    ASSERT_TRUE(fs::exists(_folder / "Docs" / "depgraph.gml"));
    EXPECT_TRUE(StartsWith(ReadFile(_folder / "Docs" / "depgraph.gml"), "graph [")) << ReadFile(_folder / "Docs" / "depgraph.gml");
    EXPECT_TRUE(fs::exists(_folder / "Docs" / "moduledep.txt"));
    // The home folder itself must stay without the graph, which tells the configured folder from a
    // fallback to home.
    EXPECT_FALSE(fs::exists(_folder / "depgraph.gml"));
}
