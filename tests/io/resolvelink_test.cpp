// Following links: symbolic links through the final path, and shortcut files (".lnk") read by their binary
// format, built here byte by byte, including every truncation of a good one and malformed fields.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "io_support.h"
#include "sys_posix/zelvo/posix_fileio.h"
#include "zelvo/errortypes.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/startedobjectsystem.h"

using namespace zelvo;
using namespace iotest;

namespace
{

using Bytes = std::vector<unsigned char>;

// Stores the value with its lowest byte first, as the shortcut format does: 0x12345678 becomes 78
// 56 34 12. The four bytes must already exist, since the vector is not enlarged.
void Put32(Bytes& bytes, size_t at, UInt32 value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + size_t(i)] = static_cast<unsigned char>(value >> (8 * i));
}

// A shortcut to the local base path: the 76-byte header (size, class id, flags), an ID list when idList is set,
// then the link info (size, header size 28, ...) with a volume ID of 16 bytes and the path after it.
Bytes Shortcut(const std::string& path, bool idList = false)
{
    Bytes bytes(76, 0);
    bytes[0] = 0x4C;
    const unsigned char classId[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                       0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
    std::memcpy(bytes.data() + 4, classId, sizeof(classId));
    // Bit 1 says that link info is present and bit 0 that an ID list comes before it, so the flags
    // must agree with what is appended below.
    Put32(bytes, 20, idList ? 0x3 : 0x2);
    if (idList)
    {
        // The list takes 8 bytes: one item of 6, counting its own two size bytes, and two zero
        // bytes that end the list. With the two length bytes before it, the link info moves from
        // offset 76 to 86.
        const unsigned char list[] = {6, 0, 1, 2, 3, 4, 0, 0};
        bytes.push_back(sizeof(list));
        bytes.push_back(0);
        bytes.insert(bytes.end(), list, list + sizeof(list));
    }
    const size_t info = bytes.size();
    const UInt32 headerSize = 28;
    const UInt32 volumeSize = 16;
    // Growing with zeros leaves the link info fields that are not set below at 0. For "/srv/x"
    // without an ID list, the size field gets 28 + 16 + 6 + 1 = 51, the path starts at 76 + 44 =
    // 120 and the whole shortcut has 127 bytes.
    bytes.resize(info + headerSize + volumeSize, 0);
    Put32(bytes, info, UInt32(headerSize + volumeSize + path.size() + 1));
    Put32(bytes, info + 4, headerSize);
    Put32(bytes, info + headerSize, volumeSize);
    bytes.insert(bytes.end(), path.begin(), path.end());
    bytes.push_back(0);
    return bytes;
}

// The link info's offset in a shortcut made without an ID list.
constexpr size_t LINK_INFO = 76;

// Parses a copy of the bytes in a block of exactly their size, so that reading past them is a sanitizer report.
Result<String> Parse(const Bytes& bytes, size_t count)
{
    // A count of 0 still allocates one byte, but the block passed on has length 0. The copy is
    // skipped then, because memcpy must not be given a null pointer even for no bytes.
    std::unique_ptr<unsigned char[]> copy(new unsigned char[count ? count : 1]);
    if (count)
        std::memcpy(copy.get(), bytes.data(), count);
    return ParseShortcutTarget(Url(), Block<const UChar>(copy.get(), Int(count)));
}

Result<String> Parse(const Bytes& bytes)
{
    return Parse(bytes, bytes.size());
}

class ResolveLink : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can rely on
        // the object system and the folder.
        ASSERT_TRUE(_started.Ok());
        ASSERT_TRUE(_folder.Ok());
    }
    void WriteBytes(const std::string& name, const Bytes& bytes) const
    {
        // The string is built from a range, so the zero bytes of the binary format are kept; a C
        // string would end at the first one.
        _folder.Write(name, std::string(bytes.begin(), bytes.end()));
    }
    // SysResolveLink of the name: its answer, and the target's text.
    std::pair<Bool, std::string> Resolve(const std::string& name) const
    {
        // The target starts with a Url that no test expects. A false answer with the input Url as
        // target thus shows that SysResolveLink wrote it, not that it left the target alone.
        Url target = UrlOfText("demo://placeholder");
        const Bool answer = SysResolveLink(_folder.UrlOf(name), target);
        return {answer, Text(target.GetUrl())};
    }
    static Url UrlOfText(const char* text)
    {
        Url url;
        EXPECT_TRUE(url.SetUrl(StringFromCString(text), false));
        return url;
    }
    std::string UrlText(const std::string& name) const { return Text(_folder.UrlOf(name).GetUrl()); }

    // Members are destroyed in reverse order, so the folder goes before the object system is shut
    // down. Keep this order.
    zelvotest::Started _started;
    TempFolder _folder;
};

} // namespace

TEST_F(ResolveLink, SymbolicLinksResolveToTheirFinalPath)
{
    _folder.Write("a.txt", "x");
    ASSERT_EQ(mkdir(_folder.PathOf("d").c_str(), 0755), 0);
    _folder.Write("d/b.txt", "y");
    ASSERT_EQ(symlink(_folder.PathOf("a.txt").c_str(), _folder.PathOf("to-a").c_str()), 0);
    // The relative targets count from the folder that holds the link. "to-to-d/b.txt" needs two
    // links followed in the middle of the path, while its last part is a plain file.
    ASSERT_EQ(symlink("d", _folder.PathOf("to-d").c_str()), 0);
    ASSERT_EQ(symlink("to-d", _folder.PathOf("to-to-d").c_str()), 0);
    ASSERT_EQ(symlink("loop-b", _folder.PathOf("loop-a").c_str()), 0);
    ASSERT_EQ(symlink("loop-a", _folder.PathOf("loop-b").c_str()), 0);
    ASSERT_EQ(symlink("missing", _folder.PathOf("broken").c_str()), 0);

    EXPECT_EQ(Resolve("to-a"), std::make_pair(Bool(true), UrlText("a.txt")));
    EXPECT_EQ(Resolve("to-d"), std::make_pair(Bool(true), UrlText("d")));
    EXPECT_EQ(Resolve("to-to-d/b.txt"), std::make_pair(Bool(true), UrlText("d/b.txt")));
    // Not links: false, and the target is the Url itself.
    EXPECT_EQ(Resolve("a.txt"), std::make_pair(Bool(false), UrlText("a.txt")));
    EXPECT_EQ(Resolve("d"), std::make_pair(Bool(false), UrlText("d")));
    EXPECT_EQ(Resolve("loop-a"), std::make_pair(Bool(false), UrlText("loop-a")));
    EXPECT_EQ(Resolve("broken"), std::make_pair(Bool(false), UrlText("broken")));
    EXPECT_EQ(Resolve("missing"), std::make_pair(Bool(false), UrlText("missing")));
}

TEST_F(ResolveLink, AFinalPathThatIsNotUtf8IsNotFollowed)
{
    // The byte 0xFF never occurs in UTF-8. The file is really written, so the link is not a broken
    // one and only the name of its target can be the reason for the refusal.
    const std::string name = "bad\xff";
    _folder.Write(name, "x");
    ASSERT_EQ(symlink(name.c_str(), _folder.PathOf("to-bad").c_str()), 0);
    EXPECT_EQ(Resolve("to-bad"), std::make_pair(Bool(false), UrlText("to-bad")));
}

TEST_F(ResolveLink, ShortcutFilesLeadToTheirAbsolutePath)
{
    // Nothing is created at the targets, so the shortcuts are expected to resolve without their
    // target being there. "b.LNK" also covers the extension in capitals, an ID list and a path
    // that is not ASCII.
    WriteBytes("a.lnk", Shortcut("/srv/x"));
    WriteBytes("b.LNK", Shortcut("/srv/with space/\xc3\xa4", true));
    WriteBytes("drive.lnk", Shortcut("C:\\x"));
    WriteBytes("relative.lnk", Shortcut("x/y"));
    // The content is a good shortcut, so only the missing ".lnk" extension can make this one fail.
    WriteBytes("a.txt", Shortcut("/srv/x"));
    _folder.Write("text.lnk", "not a shortcut at all");
    // Opening a FIFO for reading normally waits for a writer. As this one has none, a resolver
    // that simply opened it would hang the test.
    ASSERT_EQ(mkfifo(_folder.PathOf("fifo.lnk").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(_folder.PathOf("folder.lnk").c_str(), 0755), 0);
    ASSERT_EQ(symlink("a.lnk", _folder.PathOf("link.lnk").c_str()), 0);

    EXPECT_EQ(Resolve("a.lnk"), std::make_pair(Bool(true), std::string("file:///srv/x")));
    EXPECT_EQ(Resolve("b.LNK"), std::make_pair(Bool(true), std::string("file:///srv/with space/\xc3\xa4")));
    // A symbolic link named ".lnk" is followed as a link first.
    EXPECT_EQ(Resolve("link.lnk"), std::make_pair(Bool(true), UrlText("a.lnk")));
    for (const char* name : {"drive.lnk", "relative.lnk", "a.txt", "text.lnk", "fifo.lnk", "folder.lnk", "none.lnk"})
        EXPECT_EQ(Resolve(name), std::make_pair(Bool(false), UrlText(name))) << name;
}

TEST_F(ResolveLink, TheParserNamesWhatIsWrong)
{
    const Bytes good = Shortcut("/srv/x");
    Result<String> parsed = Parse(good);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(Text(parsed.GetValue()), "/srv/x");
    parsed = Parse(Shortcut("/srv/x", true));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(Text(parsed.GetValue()), "/srv/x");

    struct Row
    {
        const char* what;
        Bytes bytes;
        const char* message;
    };
    // Each row starts from a fresh copy of the good shortcut with one field changed, so the
    // message can be traced to that field.
    const auto changed = [&](size_t at, unsigned char value)
    {
        Bytes bytes = good;
        bytes[at] = value;
        return bytes;
    };
    const auto changed32 = [&](size_t at, UInt32 value)
    {
        Bytes bytes = good;
        Put32(bytes, at, value);
        return bytes;
    };
    Bytes hugeIdList = Shortcut("/srv/x", true);
    // The two length bytes of the ID list now say 65535, while the shortcut has 137 bytes in all.
    hugeIdList[76] = 0xFF;
    hugeIdList[77] = 0xFF;
    // The 32-bit sizes are tried on both sides of the valid range: 0xFFFFFFF0 is -16 when read as
    // signed, and 0x7FFFFFFF is the largest positive value, where adding an offset in 32 bits
    // would overflow. The 20-byte row ends just before the flags, and the last byte of the class
    // id is at offset 19.
    const Row rows[] = {
        {"20 bytes", Bytes(good.begin(), good.begin() + 20), "file is too short to contain a link"},
        {"first byte 0x4B", changed(0, 0x4B), "invalid magic byte"},
        {"wrong class id", changed(19, 0x47), "unsupported version of the shortcut file format"},
        {"flag bit 1 clear", changed32(20, 0x1), "shortcut does not link to a file or directory"},
        {"ID list past the end", hugeIdList, "file is too short to contain a link"},
        {"negative header size", changed32(LINK_INFO + 4, 0xFFFFFFF0u), "invalid link information in the shortcut"},
        {"header size past the end", changed32(LINK_INFO + 4, 0x7FFFFFFFu), "file is too short to contain a link"},
        {"negative volume size", changed32(LINK_INFO + 28, 0x80000000u), "invalid link information in the shortcut"},
        {"volume size past the end", changed32(LINK_INFO + 28, 0x7FFFFFFFu), "file is too short to contain a link"},
        {"no terminator", Bytes(good.begin(), good.end() - 1), "file is too short to contain a link"},
        {"empty path", Shortcut(""), "no valid path is set in the shortcut"},
        {"path not UTF-8", Shortcut("/srv/\xff"), "The system name is not valid UTF-8."},
    };
    for (const Row& row : rows)
    {
        Result<String> result = Parse(row.bytes);
        // The assertion has to come before GetError, since a successful result has no error to
        // compare.
        ASSERT_FALSE(result) << row.what;
        EXPECT_EQ(BaseMessageOf(result.GetError()), row.message) << row.what;
    }
    EXPECT_EQ(GetErrorKind(Parse(Shortcut("")).GetError()), CORE_ERROR::UNKNOWN);
}

TEST_F(ResolveLink, EveryTruncationOfAGoodShortcutFails)
{
    for (const Bytes& good : {Shortcut("/srv/x"), Shortcut("/srv/x", true)})
    {
        ASSERT_TRUE(Parse(good));
        // The loop stops one short of the full size. Its last round lacks only the byte that ends
        // the path, which shows that the parser does not accept a path running to the end of the
        // data.
        for (size_t count = 0; count < good.size(); ++count)
            EXPECT_FALSE(Parse(good, count)) << count << " bytes";
    }
    // Through the file as well, for a few lengths.
    const Bytes good = Shortcut("/srv/x");
    // The lengths are an empty file, a cut just before the flags, one inside them, one a single
    // byte into the link info, and one without the final zero byte.
    for (size_t count : {size_t(0), size_t(20), size_t(21), size_t(77), good.size() - 1})
    {
        WriteBytes("cut.lnk", Bytes(good.begin(), good.begin() + long(count)));
        EXPECT_EQ(Resolve("cut.lnk"), std::make_pair(Bool(false), UrlText("cut.lnk"))) << count;
    }
}
