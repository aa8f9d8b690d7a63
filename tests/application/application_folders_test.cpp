// The application object's folders: the table of kinds for one installation, the module folders, the private
// temporary folder, the preferences folder's base and name, and the kernel's folders following the record.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "application_fixture.h"
#include "zelvo/errorbase.h"
#include "zelvo/kernelfolders.h"
#include "zelvo/language.h"
#include "zelvo/objectsystem.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/failingallocator.h"
#include "zelvo_test/objectsystemenvironment.h"
#include "zelvo_test/outputcapture.h"

namespace
{

using namespace zelvo;
using namespace apptest;
using zelvotest::OutputCapture;

using ApplicationFolders = ApplicationTest;

std::string Euid()
{
    return std::to_string(::geteuid());
}

// The text must stand at the beginning of a line. The lines come from the running capture, so the
// caller must still hold its OutputCapture.
bool HoldsLine(const std::string& start)
{
    for (const std::string& line : OutputCapture::Lines())
    {
        if (line.rfind(start, 0) == 0)
            return true;
    }
    return false;
}

TEST_F(ApplicationFolders, TableOfOneInstallation)
{
    WriteUserDirs("# written by the test\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
    ASSERT_TRUE(Start());
    char executable[4096] = {};
    // readlink() writes no terminating zero; the zeroed array and the size less one provide it.
    ASSERT_GT(::readlink("/proc/self/exe", executable, sizeof(executable) - 1), 0);
    // The folder's name is the last part of the start-up folder, an underscore and the
    // installation's checksum in eight hexadecimal digits.
    const std::string prefs = FileText(Home() / ".config" / "Zelvo" / "bin_39BD3435");
    struct Row
    {
        APPLICATION_URLTYPE kind;
        std::string expected;
    };
    // USER_HOME_DIR answers the documents folder, not HOME itself. The file written above names
    // only the desktop, so both document rows fall back to "Documents" in the home.
    const Row rows[] = {
        {APPLICATION_URLTYPE::STARTUP_DIR, "file:///opt/tollivant/bin"},
        {APPLICATION_URLTYPE::APPLICATION, FileText(executable)},
        {APPLICATION_URLTYPE::APP_EXECUTABLE, FileText(executable)},
        {APPLICATION_URLTYPE::CORELIBS_DIR, "file:///opt/tollivant/bin/corelibs"},
        {APPLICATION_URLTYPE::RESOURCE_DIR, "file:///opt/tollivant/bin/resource"},
        {APPLICATION_URLTYPE::LIBRARY_DIR, "file:///opt/tollivant/bin/library"},
        {APPLICATION_URLTYPE::TEMP_DIR, FileText(Root() / "t" / ("zelvo-" + Euid()))},
        {APPLICATION_URLTYPE::PREFS_DIR, prefs},
        {APPLICATION_URLTYPE::GLOBALPREFS_DIR, FileText(Home() / ".config" / "Zelvo")},
        {APPLICATION_URLTYPE::PREFS_DIR_STATIC, prefs},
        {APPLICATION_URLTYPE::DESKTOP_DIR, FileText(Home() / "Schreibtisch")},
        {APPLICATION_URLTYPE::USER_HOME_DIR, FileText(Home() / "Documents")},
        {APPLICATION_URLTYPE::USER_DOCUMENTS_DIR, FileText(Home() / "Documents")},
        {APPLICATION_URLTYPE::SYSTEM_PROGRAMS_DIR, "file:///opt"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(UrlText(Ask(row.kind)), row.expected) << "kind " << Int32(row.kind);

    // Another letter case of the start-up folder shares the preference folder's digits.
    Stop();
    // The last part stays "bin", so the comparison turns on the digits alone.
    StartupFolder("/OPT/Tollivant/bin");
    ASSERT_TRUE(Start());
    EXPECT_EQ(UrlText(Ask(APPLICATION_URLTYPE::PREFS_DIR)), prefs);
}

TEST_F(ApplicationFolders, DesktopWithoutUserDirsAndIgnoredLines)
{
    // None of the four texts holds a usable desktop entry: an empty file, a quote that is never
    // closed, a relative path and a value without quotes. Each must end at the fallback folder.
    const std::string texts[] = {"", "XDG_DESKTOP_DIR=\"$HOME/open\n", "XDG_DESKTOP_DIR=\"relative/desk\"\n",
                                 "XDG_DESKTOP_DIR=$HOME/unquoted\n"};
    for (const std::string& text : texts)
    {
        WriteUserDirs(text);
        ASSERT_TRUE(Start());
        EXPECT_EQ(UrlText(Ask(APPLICATION_URLTYPE::DESKTOP_DIR)), FileText(Home() / "Desktop")) << text;
        Stop();
    }
    // An absolute path is taken as it stands, $HOME is replaced by the home folder, and the
    // desktop is found although another entry comes before it.
    WriteUserDirs("XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\nXDG_DESKTOP_DIR=\"/abs/desk\"\n");
    ASSERT_TRUE(Start());
    EXPECT_EQ(UrlText(Ask(APPLICATION_URLTYPE::DESKTOP_DIR)), "file:///abs/desk");
    EXPECT_EQ(UrlText(Ask(APPLICATION_URLTYPE::USER_DOCUMENTS_DIR)), FileText(Home() / "Docs"));
    EXPECT_EQ(UrlText(Ask(APPLICATION_URLTYPE::USER_HOME_DIR)), FileText(Home() / "Docs"));
}

TEST_F(ApplicationFolders, WorkingFolderAlsoFiveThousandCharactersDeep)
{
    ASSERT_TRUE(Start());
    char before[4096] = {};
    ASSERT_NE(::getcwd(before, sizeof(before)), nullptr);
    fs::path deep = Root();
    // Each part adds 201 characters with its separator. A root of 20 characters gets 25 parts and
    // ends at 20 + 25 * 201 = 5045.
    while (deep.string().size() < 5000)
        deep /= std::string(200, 'd');
    // Made and entered step by step: the whole path is longer than one system call takes.
    ASSERT_EQ(::chdir(Root().c_str()), 0);
    for (const fs::path& part : deep.lexically_relative(Root()))
    {
        ASSERT_EQ(::mkdir(part.c_str(), 0700), 0);
        ASSERT_EQ(::chdir(part.c_str()), 0);
    }
    const std::string answer = UrlText(Ask(APPLICATION_URLTYPE::CURRENT_WORKING_DIR));
    // Goes back before the answers are compared, so a wrong answer does not leave the process
    // inside a folder that TearDown() removes. The second request then shows that the working
    // folder is determined anew each time.
    ASSERT_EQ(::chdir(before), 0);
    EXPECT_EQ(answer, FileText(deep));
    EXPECT_EQ(UrlText(Ask(APPLICATION_URLTYPE::CURRENT_WORKING_DIR)), FileText(before));
}

TEST_F(ApplicationFolders, UnsupportedKindStopsAndFails)
{
    ASSERT_TRUE(Start());
    OutputCapture capture;
    Result<Url> answer = Ask(APPLICATION_URLTYPE(17));
    ASSERT_FALSE(answer);
    EXPECT_EQ(GetErrorKind(answer.GetError()), CORE_ERROR::ILLEGAL_ARGUMENT);
    const std::string message = GetErrorMessage(answer.GetError());
    // The ending "(17) unsupported" has 16 characters. The size is tested first, because size() -
    // 16 would wrap around for a shorter message; the text between the two ends is left open.
    EXPECT_TRUE(message.rfind("pathType ", 0) == 0 && message.size() > 16 &&
                message.compare(message.size() - 16, 16, "(17) unsupported") == 0)
        << message;
    EXPECT_TRUE(HoldsLine("CRITICAL: Stop")) << testing::PrintToString(OutputCapture::Lines());
}

TEST_F(ApplicationFolders, WithoutRecordStopAndEmptyUrl)
{
    // The first round asks before any start, the second after a start and its end, so freeing the
    // object must lead back to the same answers.
    for (int round = 0; round < 2; ++round)
    {
        OutputCapture capture;
        Result<Url> answer = Ask(APPLICATION_URLTYPE::RESOURCE_DIR);
        // The request itself succeeds: the missing record shows only in the critical line and the
        // empty Url, whereas GetModulePaths() reports an error.
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer.GetValue().IsEmpty());
        EXPECT_TRUE(HoldsLine("CRITICAL: Stop"));
        ExpectError(GetModulePaths(), CORE_ERROR::NULLPTR, nullptr);
        // After a start and its end the same.
        ASSERT_TRUE(Start());
        Stop();
    }
}

TEST_F(ApplicationFolders, ModuleFolders)
{
    ASSERT_TRUE(Start());
    struct Row
    {
        const char* file;
        APPLICATION_URLTYPE kind;
        std::string expected;
    };
    // A module in corelibs has its resources under the installation's resource/modules, in a
    // folder named like its file without the suffix: x.xdl64 gives "x". A module elsewhere has
    // them in "res" beside its file. Without a Url both kinds answer the empty Url.
    const Row rows[] = {
        {"/x/m/a.xdl64", APPLICATION_URLTYPE::CURRENT_MODULE_DIR, "file:///x/m"},
        {"/opt/tollivant/bin/corelibs/x.xdl64", APPLICATION_URLTYPE::CURRENT_MODULE_RESOURCE_DIR,
         "file:///opt/tollivant/bin/resource/modules/x"},
        {"/y/x.xdl64", APPLICATION_URLTYPE::CURRENT_MODULE_RESOURCE_DIR, "file:///y/res"},
        {nullptr, APPLICATION_URLTYPE::CURRENT_MODULE_DIR, ""},
        {nullptr, APPLICATION_URLTYPE::CURRENT_MODULE_RESOURCE_DIR, ""},
    };
    for (const Row& row : rows)
    {
        BinaryRecord binary{};
        Url file;
        if (row.file)
            file = zelvotest::FileUrl(row.file).GetValue();
        ASSERT_TRUE(RegisterDynamicModule(binary, Id::FromLiteral("net.zelvo.test.appmodule"),
                                          row.file ? &file : nullptr, nullptr, {}, {}));
        EXPECT_EQ(UrlText(Ask(row.kind, &binary)), row.expected) << (row.file ? row.file : "no Url");
        // binary lives for one round only, so its registration has to end with the round.
        ASSERT_TRUE(UnregisterDynamicModule(binary));
    }
    // The executable's record with its own Url: the start-up folder.
    const Url executable = Ask(APPLICATION_URLTYPE::APPLICATION).GetValue();
    const Url startup = zelvotest::FileUrl("/opt/tollivant/bin/tollivant").GetValue();
    // Registered with a file of its own, the record that Ask() uses by default answers the folder
    // of that file.
    ASSERT_TRUE(RegisterDynamicModule(g_zelvo, Id::FromLiteral("core"), &startup, nullptr, {}, {}));
    EXPECT_EQ(UrlText(Ask(APPLICATION_URLTYPE::CURRENT_MODULE_DIR)), "file:///opt/tollivant/bin");
    (void)executable;
}

TEST_F(ApplicationFolders, TemporaryFolderIsMadePrivateWithItsParents)
{
    // Neither "a" nor "b" exists yet, so the parents have to be made as well.
    const fs::path base = Root() / "a" / "b";
    Environment("TMPDIR", base.c_str());
    ASSERT_TRUE(Start());
    const fs::path folder = base / ("zelvo-" + Euid());
    EXPECT_EQ(UrlText(Ask(APPLICATION_URLTYPE::TEMP_DIR)), FileText(folder));
    struct stat info;
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // Determined once: another TMPDIR changes nothing.
    Environment("TMPDIR", (Root() / "other").c_str());
    EXPECT_EQ(UrlText(Ask(APPLICATION_URLTYPE::TEMP_DIR)), FileText(folder));
}

TEST_F(ApplicationFolders, TemporaryFolderOfTheWrongType)
{
    struct Row
    {
        bool file; // else a folder that others may write
        const char* kind;
    };
    for (const Row& row : {Row{true, " FILE"}, Row{false, " DIRECTORY"}})
    {
        const fs::path entry = Root() / "t" / ("zelvo-" + Euid());
        std::error_code ignored;
        // Clears what the fixture or the round before left under this name. An entry that does not
        // exist is no failure here.
        fs::remove_all(entry, ignored);
        if (row.file)
            std::ofstream(entry) << "x";
        else
        {
            fs::create_directory(entry);
            // The mode given at creation is cut by the umask, so the write permission for others
            // is set afterwards.
            ASSERT_EQ(::chmod(entry.c_str(), 0777), 0);
        }
        OutputCapture capture;
        // The capture is already running, since the line is written during the start. Start()
        // marks the object as started even on failure, so the Stop() below still frees it.
        Result<void> started = Start();
        const std::string wrong = "CRITICAL: Error: type of temp directory is wrong: " + FileText(entry) + row.kind;
        EXPECT_TRUE(HoldsLine(wrong)) << testing::PrintToString(OutputCapture::Lines());
        ASSERT_FALSE(started);
        EXPECT_EQ(GetErrorKind(started.GetError()), CORE_ERROR::ILLEGAL_ARGUMENT);
        // Later requests answer the empty Url without error.
        Result<Url> later = Ask(APPLICATION_URLTYPE::TEMP_DIR);
        ASSERT_TRUE(later);
        EXPECT_TRUE(later.GetValue().IsEmpty());
        Stop();
    }
}

TEST_F(ApplicationFolders, TemporaryFolderFromTheConfiguration)
{
    ASSERT_TRUE(Start());
    // Given after the start, the configured folders must take precedence over those that come from
    // TMPDIR and HOME.
    SetConfiguredFolders(zelvotest::FileUrl("/tmp/x").GetValue(), zelvotest::FileUrl("/p").GetValue());
    EXPECT_EQ(UrlText(Ask(APPLICATION_URLTYPE::TEMP_DIR)), "file:///tmp/x");
    EXPECT_EQ(UrlText(Ask(APPLICATION_URLTYPE::PREFS_DIR)), "file:///p");
    // The global preferences are the parent of the preferences folder, and the parent of "/p" is
    // the root.
    EXPECT_EQ(UrlText(Ask(APPLICATION_URLTYPE::GLOBALPREFS_DIR)), "file:///");
}

TEST_F(ApplicationFolders, PreferencesBase)
{
    struct Row
    {
        const char* home;   // null: unset
        const char* config; // null: unset
        std::string expectedBase;
    };
    const std::string home = Home().string();
    // An XDG_CONFIG_HOME that is set but empty counts as unset, and ".config" in the home is used.
    // A filled one replaces that folder entirely.
    const Row rows[] = {
        {home.c_str(), "", home + "/.config"},
        {home.c_str(), "/cfg", "/cfg"},
        {home.c_str(), nullptr, home + "/.config"},
    };
    for (const Row& row : rows)
    {
        // Every call adds a holder that lives until TearDown(), which undoes them from the latest
        // to the first.
        Environment("HOME", row.home);
        Environment("XDG_CONFIG_HOME", row.config);
        ASSERT_TRUE(Start());
        EXPECT_EQ(UrlText(GetAppDataUrl()), FileText(row.expectedBase));
        EXPECT_EQ(UrlText(Ask(APPLICATION_URLTYPE::GLOBALPREFS_DIR)), FileText(row.expectedBase + "/Zelvo"));
        Stop();
    }
    // Neither variable: the password entry's home.
    Environment("HOME", nullptr);
    Environment("XDG_CONFIG_HOME", nullptr);
    Result<Url> base = GetAppDataUrl();
    ASSERT_TRUE(base);
    // The home in the password entry depends on the account that runs the test, so only the last
    // part of the path can be compared.
    EXPECT_EQ(Utf8(base.GetValue().GetName()), ".config");
    EXPECT_FALSE(base.GetValue().IsEmpty());
}

TEST_F(ApplicationFolders, InstallationNameReplacesColons)
{
    StartupFolder("/q/a:b");
    ASSERT_TRUE(Start());
    String name;
    UInt32 checksum = 0;
    ASSERT_TRUE(GetInstallationName(name, checksum));
    EXPECT_EQ(Utf8(name), "a_b");
    char digits[16];
    // The expected digits come from the reported checksum, padded with zeros to eight places, so
    // the test needs no fixed number. With the name "a_b" the folder starts with "a_b_".
    std::snprintf(digits, sizeof(digits), "%08X", static_cast<unsigned>(checksum));
    EXPECT_EQ(UrlText(Ask(APPLICATION_URLTYPE::PREFS_DIR)),
              FileText(Home() / ".config" / "Zelvo" / (std::string("a_b_") + digits)));
}

TEST_F(ApplicationFolders, KernelFoldersFollowTheRecord)
{
    // Asked without a record: this is the answer that must return once the object has been freed.
    const Result<Url> before = GetKernelFolderUrl(APPLICATION_URLTYPE::RESOURCE_DIR);
    StartupFolder(Root().c_str());
    ASSERT_TRUE(Start());
    EXPECT_EQ(UrlText(GetKernelFolderUrl(APPLICATION_URLTYPE::RESOURCE_DIR)), FileText(Root() / "resource"));
    EXPECT_EQ(UrlText(GetKernelFolderUrl(APPLICATION_URLTYPE::TEMP_DIR)), UrlText(Ask(APPLICATION_URLTYPE::TEMP_DIR)));
    EXPECT_EQ(UrlText(GetKernelResourceUrl()), FileText(Root() / "resource"));
    EXPECT_EQ(UrlText(GetKernelLibraryUrl()), FileText(Root() / "library"));
    Stop();
    EXPECT_EQ(UrlText(GetKernelFolderUrl(APPLICATION_URLTYPE::RESOURCE_DIR)), UrlText(before));
}

// A folder name given as a literal whose text cannot be made answers out of memory, never the folder itself (the
// record's resource folder was once the start-up folder after such a refusal).
TEST_F(ApplicationFolders, LiteralNameWithoutMemoryIsAnError)
{
    Result<Url> folder = Url::FromString(StringFromCString("/opt/tollivant/bin"));
    ASSERT_TRUE(folder);
    EXPECT_EQ(UrlText(AppendToUrlCopy(folder.GetValue(), "resource")), "file:///opt/tollivant/bin/resource");
    EXPECT_EQ(UrlText(AppendToUrlResult(folder, "corelibs")), "file:///opt/tollivant/bin/corelibs");
    // Both calls run once with memory above, so a later failure can only come from the refused
    // allocation. The results are declared out here because the checks need memory again.
    Result<Url> copy = folder.GetValue();
    Result<Url> result = folder.GetValue();
    {
        zelvotest::NoMemory none;
        copy = AppendToUrlCopy(folder.GetValue(), "resource");
        result = AppendToUrlResult(folder, "corelibs");
    }
    ASSERT_FALSE(copy);
    EXPECT_EQ(GetErrorKind(copy.GetError()), CORE_ERROR::OUT_OF_MEMORY);
    ASSERT_FALSE(result);
    EXPECT_EQ(GetErrorKind(result.GetError()), CORE_ERROR::OUT_OF_MEMORY);
}

// The hook below is a lambda without captures, so the folder reaches it through this variable,
// which must be filled before Start().
std::string g_configuredPrefs;

TEST_F(ApplicationFolders, LanguagesLookAgainInTheRealFolders)
{
    g_configuredPrefs = (Root() / "p").string();
    fs::create_directories(Root() / "p");
    std::ofstream(Root() / "p" / "language.prf") << "de-DE";
    // The start-up language and the hooks are global; both are kept here and put back at the end
    // for the tests that follow.
    const String kept = GetStartupLanguage();
    const ApplicationObjectHooks previous = SetApplicationObjectHooks(
        {[]() -> Bool
         {
             // Runs as part of the start, so the preferences folder is already the test's own when
             // the languages are looked for again.
             SetConfiguredFolders(Url(), zelvotest::FileUrl(g_configuredPrefs.c_str()).GetValue());
             return true;
         },
         nullptr});
    struct Row
    {
        const char* configured; // g_startupLanguage before the start
        const char* expected;
    };
    // With no configured language the one in language.prf is found, "de-DE". A configured "fr-FR"
    // wins over the same file.
    for (const Row& row : {Row{"", "de-DE"}, Row{"fr-FR", "fr-FR"}})
    {
        SetStartupLanguage(StringFromCString(row.configured));
        ASSERT_TRUE(Start());
        EXPECT_EQ(UrlText(GetKernelFolderUrl(APPLICATION_URLTYPE::PREFS_DIR)), FileText(Root() / "p"));
        EXPECT_EQ(Utf8(GetStartupLanguage()), row.expected) << row.configured;
        Stop();
    }
    (void)SetApplicationObjectHooks(previous);
    SetStartupLanguage(kept);
    // Looks for the languages once more, now with the kept setting and without the test's hook.
    ASSERT_TRUE(InitLanguages());
}

} // namespace
