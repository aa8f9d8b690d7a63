// The mapping between "file" Urls and POSIX paths: the branches of SetSystemPath, GetSystemPath with hosts served
// by a mount table, the refusals, the root rules of RemoveUrl and the Windows path rules.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "../url/url_support.h"
#include "sys_posix/zelvo/posix_fileio.h"
#include "sys_posix/zelvo/posix_path.h"
#include "io_support.h"
#include "zelvo/errortypes.h"
#include "zelvo/ioerror.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/startedobjectsystem.h"

using namespace zelvo;
using iotest::MessageOf;
using namespace urltest;
using zelvotest::ErrorMatches;

namespace
{

std::string SchemeOf(const Url& url)
{
    return url.GetScheme().GetText();
}

// A String that may hold U+0000.
String Bytes(const char* text, size_t count)
{
    String result;
    // The count is passed along, so a U+0000 inside the text does not end the string.
    EXPECT_TRUE(result.SetCString(text, Int(count)));
    return result;
}

class SystemPath : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(_started.Ok()); }
    void TearDown() override
    {
        // The path of the mount table is set for the whole process. It is taken back before the
        // file is removed, so no later lookup is sent to a deleted table.
        SetMountInfoPath(nullptr);
        if (!_table.empty())
            std::remove(_table.c_str());
    }
    // A mount table fixture of the lines.
    void UseMountTable(const char* lines)
    {
        // mkstemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char name[] = "/tmp/zelvo-mountinfo-XXXXXX";
        const int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        const std::string text(lines);
        ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
        close(fd);
        // Kept so that TearDown can delete the file; an empty _table means that the test made
        // none.
        _table = name;
        SetMountInfoPath(name);
    }
    zelvotest::Started _started;
    std::string _table;
};

// One row of the mapping table. Rows with the scheme "file" carry either backToSystem or error.
// "relative" rows leave both null, because the test does not map them back.
struct MappingCase
{
    const char* systemPath;
    const char* scheme;
    const char* authority;
    const char* path;
    const char* backToSystem; // null: GetSystemPath fails with the message in error
    const char* error;
};

TEST_F(SystemPath, SetAndGetFollowTheTable)
{
    // A double slash in front is no host here: "//srv/x" becomes the local path "/srv/x", and only
    // two backslashes name a server. Doubled slashes inside a path stay, those at its end go.
    // Drive letters and shares can be stored in a Url on this system, but the way back fails for
    // them.
    const MappingCase cases[] = {
        {"/home/u/a.txt", "file", "", "home/u/a.txt", "/home/u/a.txt", nullptr},
        {"/", "file", "", "", "/", nullptr},
        {"//srv/x", "file", "", "srv/x", "/srv/x", nullptr},
        {"/a//b/", "file", "", "a//b", "/a//b", nullptr},
        {"a/b", "relative", "", "a/b", nullptr, nullptr},
        {"./a/b", "relative", "", "a/b", nullptr, nullptr},
        // Every "/" at the end goes, and every "./" in front, so that the system path gives the same Url again.
        {"/a//", "file", "", "a", "/a", nullptr},
        {"a//", "relative", "", "a", nullptr, nullptr},
        {".//a/b", "relative", "", "a/b", nullptr, nullptr},
        {"././a", "relative", "", "a", nullptr, nullptr},
        {"a:b", "relative", "", "a:b", nullptr, nullptr},
        {"C:\\dir\\a.txt", "file", "", "C:/dir/a.txt", nullptr, "Drive-letter paths are not supported on this system."},
        {"c:", "file", "", "c:", nullptr, "Drive-letter paths are not supported on this system."},
        {"\\\\srv\\share\\x", "file", "srv", "share/x", nullptr,
         "Network share //srv/share is not mounted on this system."},
    };
    for (const MappingCase& c : cases)
    {
        SCOPED_TRACE(c.systemPath);
        Url url;
        ASSERT_TRUE(url.SetSystemPath(Str(c.systemPath)));
        EXPECT_EQ(SchemeOf(url), c.scheme);
        EXPECT_EQ(Text(url.GetAuthority().GetPath()), c.authority);
        EXPECT_EQ(Text(url.GetPath()), c.path);
        // Without a base folder a relative Url stands for no system path, so the rest of the loop
        // is for "file" alone.
        if (std::string(c.scheme) != "file")
            continue;
        Result<String> back = url.GetSystemPath();
        if (c.backToSystem)
        {
            ASSERT_TRUE(back);
            EXPECT_EQ(Text(back.GetValue()), c.backToSystem);
            // The system path reads back as the same Url.
            Url again;
            ASSERT_TRUE(again.SetSystemPath(back.GetValue()));
            // Shows that the mapping settles after one round: "/a//b/" gives "/a//b", and that
            // gives the same Url again.
            EXPECT_TRUE(again == url);
        }
        else
        {
            ASSERT_FALSE(back);
            EXPECT_EQ(MessageOf(back.GetError()), std::string(c.error) + " (" + Text(url.GetUrl()) + ")");
        }
    }
    EXPECT_EQ(Text(Parse("/home/u/a.txt").GetUrl()), "file:///home/u/a.txt");
    Url fromText;
    // A Url read from text and one made from a system path must be equal, not merely print alike.
    ASSERT_TRUE(fromText.SetUrl(Str("file:///home/u/a.txt"), false));
    EXPECT_TRUE(fromText == Parse("/home/u/a.txt"));
}

TEST_F(SystemPath, RefusalsBothWays)
{
    Url url;
    EXPECT_TRUE(ErrorMatches(url.SetSystemPath(Str("")), CORE_ERROR::ILLEGAL_ARGUMENT, "Url path is empty."));
    const char zero[] = "/var/a\0b";
    // The array holds 9 characters with the literal's own terminating zero. sizeof minus 1 passes
    // the 8 real ones, including the U+0000 in the middle.
    EXPECT_TRUE(ErrorMatches(url.SetSystemPath(Bytes(zero, sizeof(zero) - 1)), CORE_ERROR::ILLEGAL_ARGUMENT,
                             "Illegal character U+0000 in name."));
    EXPECT_TRUE(ErrorMatches(url.SetSystemPath(Str("/var/a\\b")), CORE_ERROR::ILLEGAL_ARGUMENT,
                             "Illegal character '\\' in name."));
    EXPECT_TRUE(ErrorMatches(url.SetSystemPath(Str("a\\b")), CORE_ERROR::ILLEGAL_ARGUMENT,
                             "Illegal character '\\' in name."));
    // A Url made by other means with such names never reaches a system call.
    Url stored = Parse("/var");
    // PrivateSetPathAsIs stores the path without the checks of SetSystemPath, so GetSystemPath has
    // to refuse the name itself. A Url path has no leading slash, hence the start at zero + 1 and
    // 7 characters instead of 8.
    ASSERT_TRUE(stored.PrivateSetPathAsIs(Bytes(zero + 1, sizeof(zero) - 2)));
    Result<String> path = stored.GetSystemPath();
    ASSERT_FALSE(path);
    // rfind with position 0 asks whether the message starts with the text; what follows is the
    // Url, which is not compared here.
    EXPECT_EQ(MessageOf(path.GetError()).rfind("Illegal character U+0000 in name.", 0), 0u);
    BaseArray<Char> bytes;
    // The conversion that fills a byte array refuses the name too. Otherwise a system call would
    // see the path end at the zero, as "/var/a".
    EXPECT_FALSE(PrivateToSystemPath(stored, bytes));
    ASSERT_TRUE(stored.PrivateSetPathAsIs(Str("var/a\\b")));
    path = stored.GetSystemPath();
    ASSERT_FALSE(path);
    EXPECT_EQ(MessageOf(path.GetError()).rfind("Illegal character '\\' in name.", 0), 0u);
    // An embedded Url as the authority.
    Url embedded = Parse("file://[demo://h/x]/a");
    // An authority that is itself a Url is no host name, so it is refused and never looked up in
    // the mount table.
    path = embedded.GetSystemPath();
    ASSERT_FALSE(path);
    EXPECT_EQ(MessageOf(path.GetError()).rfind("GetSystemPath does not support an authority for this Url.", 0), 0u);
}

TEST_F(SystemPath, HostsAreMountedShares)
{
    UseMountTable("22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                  "40 22 0:50 / /mnt/s rw,relatime shared:20 - cifs //SRV/Share rw,vers=3.0\n"
                  "41 22 0:51 / /mnt/s\\040deep rw - cifs //srv/share/deep rw\n"
                  "42 22 0:52 / /mnt/n rw - nfs4 srv2:/export/data rw\n"
                  "43 22 0:53 / /mnt/bad rw - nfs\n"
                  "44 22 0:54 / relative/point rw - cifs //srv3/s rw\n");
    // "srv/share/deep/y" fits two entries, and the more specific one gives the path: "/mnt/s
    // deep/y", not "/mnt/s/deep/y". "localhost", in either spelling, means this system and needs
    // no entry.
    const struct
    {
        const char* url;
        const char* systemPath;
    } cases[] = {
        {"file://srv/share/x", "/mnt/s/x"},
        {"file://srv/share", "/mnt/s"},
        {"file://srv/share/deep/y", "/mnt/s deep/y"},
        {"file://srv2/export/data/y", "/mnt/n/y"},
        {"file://localhost/etc/hosts", "/etc/hosts"},
        {"file://LocalHost/etc/hosts", "/etc/hosts"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.url);
        Result<String> path = Parse(c.url).GetSystemPath();
        ASSERT_TRUE(path);
        EXPECT_EQ(Text(path.GetValue()), c.systemPath);
    }
    Url windows;
    // The same path has no system path in SetAndGetFollowTheTable, where the share is not mounted.
    ASSERT_TRUE(windows.SetSystemPath(Str("\\\\srv\\share\\x")));
    Result<String> share = windows.GetSystemPath();
    ASSERT_TRUE(share);
    EXPECT_EQ(Text(share.GetValue()), "/mnt/s/x");
    // srv3/s: its mount point is no absolute path, so the entry is unused.
    for (const char* unmounted : {"file://srv/other/x", "file://srv2/export/datax/y", "file://srv3/s/x"})
    {
        Result<String> path = Parse(unmounted).GetSystemPath();
        ASSERT_FALSE(path);
        EXPECT_EQ(MessageOf(path.GetError()).rfind("Network share //", 0), 0u);
    }
    // The message names host and share, the first name of the path, but not the file behind them.
    EXPECT_EQ(MessageOf(Parse("file://srv/other/x").GetSystemPath().GetError()),
              "Network share //srv/other is not mounted on this system. (file://srv/other/x)");
}

// A "file" Url is not simply shortened to nothing. The first removal leads from "/home" to the
// root, still as "file"; the next one changes the scheme to "volume". Taking the share from a host
// gives "network" and keeps the host as the authority.
TEST_F(SystemPath, RemovingNamesKeepsTheRoot)
{
    Url home = Parse("file:///home");
    ASSERT_TRUE(home.RemoveName());
    EXPECT_EQ(Text(home.GetUrl()), "file:///");
    EXPECT_EQ(SchemeOf(home), "file");
    ASSERT_TRUE(home.RemoveName());
    EXPECT_EQ(SchemeOf(home), "volume");
    Url share = Parse("file://srv/share");
    ASSERT_TRUE(share.RemoveName());
    EXPECT_EQ(SchemeOf(share), "network");
    EXPECT_EQ(Text(share.GetAuthority().GetPath()), "srv");
    // GetDirectory follows the same rule and gives the root as a "file" Url.
    EXPECT_EQ(Text(Parse("file:///home").GetDirectory().GetUrl()), "file:///");
}

// The Windows rules are called directly, because SetSystemPath does not apply them in full here:
// it refuses "a\b", while ".\a\b" is a valid relative path in this table.
TEST_F(SystemPath, WindowsRules)
{
    // The long-path prefix leaves no trace: "\\?\C:\dir" equals "C:\dir", and the UNC form equals
    // the plain share. A server name with a backslash after it gives "network", without one it
    // gives "file"; the host is the authority in both.
    const struct
    {
        const char* windowsPath;
        const char* scheme;
        const char* authority;
        const char* path;
    } cases[] = {
        {"C:\\dir\\a.txt", "file", "", "C:/dir/a.txt"},
        {"\\\\?\\C:\\dir", "file", "", "C:/dir"},
        {"\\\\?\\UNC\\srv\\share\\x", "file", "srv", "share/x"},
        {"\\\\srv\\share\\x", "file", "srv", "share/x"},
        {"\\\\srv\\", "network", "srv", ""},
        {"\\\\srv", "file", "srv", ""},
        {".\\a\\b", "relative", "", "a/b"},
        {".\\\\.\\a\\", "relative", "", "a"},
        {"C:\\dir\\\\", "file", "", "C:/dir"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.windowsPath);
        Url url;
        ASSERT_TRUE(WindowsPathToUrl(url, Str(c.windowsPath)));
        EXPECT_EQ(SchemeOf(url), c.scheme);
        EXPECT_EQ(Text(url.GetAuthority().GetPath()), c.authority);
        EXPECT_EQ(Text(url.GetPath()), c.path);
    }
    Url url;
    // A single leading backslash names neither a drive nor a server, so there is nothing to build
    // the Url from.
    EXPECT_TRUE(ErrorMatches(WindowsPathToUrl(url, Str("\\a\\b")), CORE_ERROR::ILLEGAL_ARGUMENT,
                             "Path does not contain valid address."));
    EXPECT_TRUE(ErrorMatches(WindowsPathToUrl(url, Str("")), CORE_ERROR::ILLEGAL_ARGUMENT, "Url path is empty."));
    // Two backslashes name a server; without one, or with the "?" of the long-path prefix, they name nothing.
    for (const char* noServer : {"\\\\", "\\\\\\x", "\\\\?"})
        EXPECT_TRUE(ErrorMatches(WindowsPathToUrl(url, Str(noServer)), CORE_ERROR::ILLEGAL_ARGUMENT,
                                 "Path does not contain valid address."))
            << noServer;
    const char zero[] = "C:\\a\0b";
    EXPECT_TRUE(ErrorMatches(WindowsPathToUrl(url, Bytes(zero, sizeof(zero) - 1)), CORE_ERROR::ILLEGAL_ARGUMENT,
                             "Illegal character U+0000 in name."));
    ASSERT_TRUE(WindowsPathToUrl(url, Str("C:\\a\\b")));
    // The way back restores the backslashes and gives the original text, for a drive here and for
    // a share below.
    Result<String> back = UrlToWindowsPath(url);
    ASSERT_TRUE(back);
    EXPECT_EQ(Text(back.GetValue()), "C:\\a\\b");
    ASSERT_TRUE(WindowsPathToUrl(url, Str("\\\\srv\\share\\a")));
    back = UrlToWindowsPath(url);
    ASSERT_TRUE(back);
    EXPECT_EQ(Text(back.GetValue()), "\\\\srv\\share\\a");
    // A colon is legal in a Url path and in a POSIX name, but in a Windows path it may follow only
    // the drive letter. The one in "a:b" is therefore refused at this conversion and not when the
    // Url is made.
    Url colon = Parse("file:///C:/a:b");
    EXPECT_EQ(MessageOf(UrlToWindowsPath(colon).GetError()).rfind("Illegal character ':' in name.", 0), 0u);
    // The stored path holds backslashes besides the zero, and the U+0000 is what gets reported.
    ASSERT_TRUE(colon.PrivateSetPathAsIs(Bytes(zero, sizeof(zero) - 1)));
    EXPECT_EQ(MessageOf(UrlToWindowsPath(colon).GetError()).rfind("Illegal character U+0000 in name.", 0), 0u);
}

// Only a letter directly followed by a colon counts as a drive: "1:/x" lacks the letter and "c"
// lacks the colon, so both stay as they are. The call changes the Url in place and also succeeds
// when there is nothing to change.
TEST_F(SystemPath, DriveLettersAreUpperCased)
{
    const struct
    {
        const char* before;
        const char* after;
    } cases[] = {{"c:/x", "C:/x"}, {"1:/x", "1:/x"}, {"C:/x", "C:/x"}, {"c", "c"}};
    for (const auto& c : cases)
    {
        Url url = Parse("file:///");
        ASSERT_TRUE(url.SetPath(Str(c.before), false));
        ASSERT_TRUE(SysUpperCaseDriveLetter(url));
        EXPECT_EQ(Text(url.GetPath()), c.after);
    }
}

} // namespace
