// The Linux folder rules without the application object: the home and configuration folders, the user-dirs
// file, the Documents rule that the documents file path shares, and the long-path prefix of wide paths.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sys_posix/zelvo/posix_documents.h"
#include "sys_posix/zelvo/posix_folders.h"
#include "zelvo/application.h"
#include "zelvo_test/environmentvalue.h"
#include "zelvo_test/temporaryfolder.h"

namespace
{

using namespace zelvo;
namespace fs = std::filesystem;

// Every test starts with an empty folder of its own as HOME, so the files and settings of the
// account that runs the tests do not reach the results. The temporary folder is declared first and
// therefore outlives the environment values that point into it.
class FolderRules : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_temporary.Ok());
        _root = _temporary.Path();
        Set("HOME", _root.c_str());
        Set("XDG_CONFIG_HOME", nullptr);
        Set("XDG_DOCUMENTS_DIR", nullptr);
        Set("TMPDIR", _root.c_str());
    }
    void TearDown() override
    {
        // Takes the values away last set first. A test may set one name several times, as
        // ConfigurationFolder does with XDG_CONFIG_HOME, and nested changes of one name can only
        // be unwound in that order; clearing the vector in one go promises none.
        while (!_values.empty())
            _values.pop_back();
    }
    void Set(const char* name, const char* value)
    {
        _values.push_back(std::make_unique<zelvotest::EnvironmentValue>(name, value));
    }
    void UserDirs(const std::string& text)
    {
        fs::create_directories(_root / ".config");
        // Opening for output truncates, so each call replaces the earlier file, and the temporary
        // stream closes at the end of the statement, before a reader opens the file.
        std::ofstream(_root / ".config" / "user-dirs.dirs") << text;
    }
    std::string Root() const { return _root.string(); }

    zelvotest::TemporaryFolder _temporary{"folderrules", "/tmp"};
    fs::path _root;
    std::vector<std::unique_ptr<zelvotest::EnvironmentValue>> _values;
};

std::string Documents(POSIX_FOLDER_SOURCE* source = nullptr)
{
    char buffer[4096];
    const POSIX_FOLDER_SOURCE found = PosixGetDocumentsFolder(buffer, sizeof(buffer));
    if (source)
        *source = found;
    return found == POSIX_FOLDER_SOURCE::NONE ? "<none>" : buffer;
}

TEST_F(FolderRules, UserDirsLines)
{
    struct Row
    {
        std::string file;
        std::string expected; // of XDG_DOCUMENTS_DIR, or "<none>"
    };
    // An accepted value is closed by a quote and begins with a slash or with $HOME as a whole
    // component: $HOME/Docs becomes the root plus /Docs, while $HOMEDocs and Docs give no path. Of
    // several usable lines the last one counts, and the line of 10000 characters must not swallow
    // the key line behind it.
    const Row rows[] = {
        {"XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", Root() + "/Docs"},
        {"  XDG_DOCUMENTS_DIR=\"/abs/d\"", "/abs/d"},
        {"XDG_DOCUMENTS_DIR=\"$HOME\"\n", Root()},
        {"XDG_DOCUMENTS_DIR=\"$HOME/Docs\n", "<none>"},
        {"XDG_DOCUMENTS_DIR=\"Docs\"\n", "<none>"},
        {"XDG_DOCUMENTS_DIR=\"$HOMEDocs\"\n", "<none>"},
        {"# XDG_DOCUMENTS_DIR=\"/commented\"\n", "<none>"},
        {"XDG_DOCUMENTS_DIRX=\"/other\"\n", "<none>"},
        {"XDG_DOCUMENTS_DIR=\"/first\"\nXDG_DOCUMENTS_DIR=\"/second\"\n", "/second"},
        {std::string(10000, 'x') + "\nXDG_DOCUMENTS_DIR=\"/after/long\"\n", "/after/long"},
        // A later line of the key that gives no path leaves the earlier path the answer.
        {"XDG_DOCUMENTS_DIR=\"/first\"\nXDG_DOCUMENTS_DIR=\"relative\"\n", "/first"},
        {"XDG_DOCUMENTS_DIR=\"/first\"\nXDG_DOCUMENTS_DIR=\"/unclosed\n", "/first"},
        {"XDG_DOCUMENTS_DIR=\"$HOME/first\"\nXDG_DOCUMENTS_DIR=\"\"\n", Root() + "/first"},
    };
    for (const Row& row : rows)
    {
        UserDirs(row.file);
        char buffer[4096];
        const bool found = PosixReadUserDirsEntry("XDG_DOCUMENTS_DIR", buffer, sizeof(buffer));
        EXPECT_EQ(found ? std::string(buffer) : std::string("<none>"), row.expected) << row.file.substr(0, 60);
    }
    // A path that does not fit the buffer is none.
    UserDirs("XDG_DOCUMENTS_DIR=\"/a/long/path\"\n");
    // Six bytes hold five characters and the terminator: /abc fits with five bytes, /a/long/path
    // would need thirteen. The buffer starts uninitialized, so the zero checked after the refusal
    // must have been written by the call.
    char small[6];
    EXPECT_FALSE(PosixReadUserDirsEntry("XDG_DOCUMENTS_DIR", small, sizeof(small)));
    EXPECT_EQ(small[0], 0);
    // A later path that does not fit leaves the earlier one that does.
    UserDirs("XDG_DOCUMENTS_DIR=\"/abc\"\nXDG_DOCUMENTS_DIR=\"/a/long/path\"\n");
    ASSERT_TRUE(PosixReadUserDirsEntry("XDG_DOCUMENTS_DIR", small, sizeof(small)));
    EXPECT_STREQ(small, "/abc");
}

// Each step adds a stronger source while the weaker ones stay in place: the home default, then the
// environment value, then the user-dirs file, which wins although XDG_DOCUMENTS_DIR is still
// /env/docs.
TEST_F(FolderRules, DocumentsAndDesktopSources)
{
    POSIX_FOLDER_SOURCE source;
    EXPECT_EQ(Documents(&source), Root() + "/Documents");
    EXPECT_EQ(source, POSIX_FOLDER_SOURCE::HOME);
    Set("XDG_DOCUMENTS_DIR", "/env/docs");
    EXPECT_EQ(Documents(&source), "/env/docs");
    EXPECT_EQ(source, POSIX_FOLDER_SOURCE::ENVIRONMENT);
    UserDirs("XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
    EXPECT_EQ(Documents(&source), Root() + "/Docs");
    EXPECT_EQ(source, POSIX_FOLDER_SOURCE::USER_DIRS);
    char buffer[4096];
    EXPECT_EQ(PosixGetDesktopFolder(buffer, sizeof(buffer)), POSIX_FOLDER_SOURCE::USER_DIRS);
    EXPECT_EQ(std::string(buffer), Root() + "/Schreibtisch");
    // The documents file path takes the same folder (and the home default only when it exists).
    char path[4096];
    ASSERT_TRUE(PosixGetDocumentsFilePath("depgraph.gml", path, sizeof(path)));
    EXPECT_EQ(std::string(path), Root() + "/Docs/depgraph.gml");
    // XDG_CONFIG_HOME moves the user-dirs file with it.
    Set("XDG_CONFIG_HOME", (Root() + "/elsewhere").c_str());
    // No user-dirs file exists under the new configuration folder, so the entry for Schreibtisch
    // is no longer seen and the desktop falls back to the home default.
    EXPECT_EQ(PosixGetDesktopFolder(buffer, sizeof(buffer)), POSIX_FOLDER_SOURCE::HOME);
    EXPECT_EQ(std::string(buffer), Root() + "/Desktop");
}

TEST_F(FolderRules, ConfigurationFolder)
{
    char buffer[4096];
    ASSERT_TRUE(PosixGetConfigFolder(buffer, sizeof(buffer)));
    EXPECT_EQ(std::string(buffer), Root() + "/.config");
    Set("XDG_CONFIG_HOME", "");
    ASSERT_TRUE(PosixGetConfigFolder(buffer, sizeof(buffer)));
    EXPECT_EQ(std::string(buffer), Root() + "/.config");
    Set("XDG_CONFIG_HOME", "/cfg");
    ASSERT_TRUE(PosixGetConfigFolder(buffer, sizeof(buffer)));
    EXPECT_EQ(std::string(buffer), "/cfg");
    Set("XDG_CONFIG_HOME", nullptr);
    Set("HOME", nullptr);
    ASSERT_TRUE(PosixGetConfigFolder(buffer, sizeof(buffer)));
    // With HOME gone the rest of the path depends on the account, so only the last component can
    // be checked.
    EXPECT_EQ(fs::path(buffer).filename(), ".config");
    EXPECT_FALSE(PosixGetConfigFolder(buffer, 3));
}

std::u16string Widened(const std::string& text)
{
    return std::u16string(text.begin(), text.end());
}

TEST(LongPathPrefix, Table)
{
    // Three characters of drive prefix plus 236 make 239, one short of the length at which setting
    // 1 adds the prefix; the other path has 3 + 237 = 240.
    const std::string drive239 = "C:\\" + std::string(236, 'a');
    const std::string drive240 = "c:\\" + std::string(237, 'a');
    struct Row
    {
        // 0 leaves its paths alone, 1 prefixes the long drive path, 2 also prefixes short drive
        // paths and turns \\server into \\?\UNC\server. Relative paths, /x and 1:\x stay, as they
        // begin with neither a drive letter nor two backslashes.
        Int setting;
        std::string path;
        std::string expected;
    };
    const Row rows[] = {
        {1, drive239, drive239},
        {1, drive240, "\\\\?\\" + drive240},
        {1, "\\\\server\\share\\f", "\\\\server\\share\\f"},
        {2, "C:\\x", "\\\\?\\C:\\x"},
        {2, "z:", "\\\\?\\z:"},
        {2, "\\\\server\\share\\f", "\\\\?\\UNC\\server\\share\\f"},
        {2, "a\\b", "a\\b"},
        {2, "/x", "/x"},
        {2, "1:\\x", "1:\\x"},
        {0, drive240, drive240},
        {0, "\\\\server\\share\\f", "\\\\server\\share\\f"},
    };
    ASSERT_EQ(drive239.size(), 239u);
    ASSERT_EQ(drive240.size(), 240u);
    for (const Row& row : rows)
    {
        const std::u16string units = Widened(row.path);
        BaseArray<Utf16Char> path;
        ASSERT_TRUE(path.Insert(0, Block<const Utf16Char>(units.data(), Int(units.size()))));
        // The prefix is applied to a buffer that is already terminated and must leave it so: the
        // terminator lies one place behind the count and is not part of it.
        ASSERT_TRUE(PrivateTerminateWideBuffer(path));
        ASSERT_TRUE(ApplyLongPathPrefix(path, row.setting));
        const std::u16string result(path.GetFirst(), size_t(path.GetCount()));
        EXPECT_EQ(result, Widened(row.expected)) << row.setting << " " << row.path.substr(0, 20);
        EXPECT_EQ(path.GetFirst()[path.GetCount()], 0) << "terminated";
    }
    EXPECT_EQ(g_windowsSupportLongPathNames, 1);
}

TEST(WideBuffer, TerminatorBehindTheCount)
{
    BaseArray<Utf16Char> buffer;
    ASSERT_TRUE(PrivateTerminateWideBuffer(buffer));
    EXPECT_EQ(buffer.GetCount(), 0);
    EXPECT_EQ(buffer.GetFirst()[0], 0);
    // Forty appends run through counts at which the block is full, where the terminator itself
    // needs a larger block; the count must not show that extra place.
    for (int i = 0; i < 40; ++i)
    {
        ASSERT_TRUE(buffer.Append(Utf16Char(u'a' + i % 26)));
        ASSERT_TRUE(PrivateTerminateWideBuffer(buffer));
        ASSERT_EQ(buffer.GetCount(), i + 1);
        ASSERT_EQ(buffer.GetFirst()[i + 1], 0);
    }
}

} // namespace
