// The early files: sorted browsing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "zelvo/earlyio.h"
#include "zelvo_test/fileurl.h"
#include "zelvo_test/expecterror.h"

using namespace zelvo;

namespace
{

// The byte count is passed explicitly, so the result does not rely on a terminating zero. A failed
// conversion gives a visible marker that matches none of the expected names.
std::string TextOf(const String& text)
{
    BaseArray<Char> bytes;
    if (!text.GetCString(bytes))
        return "<no text>";
    return std::string(bytes.GetFirst(), size_t(bytes.GetCount()));
}

Url UrlOf(const std::string& path)
{
    Result<Url> url = zelvotest::FileUrl(path.c_str());
    EXPECT_TRUE(url);
    return url ? url.GetValue() : Url();
}

// A temporary folder, removed with what it holds.
class TemporaryFolder
{
public:
    TemporaryFolder()
    {
        // mkdtemp writes the final name into this buffer, so it must be a modifiable array. On
        // failure the path stays empty.
        char pattern[] = "/tmp/earlyfilesXXXXXX";
        _path = mkdtemp(pattern) ? pattern : "";
    }
    ~TemporaryFolder()
    {
        // With an empty path there is no folder of ours, and nothing is removed.
        if (!_path.empty())
            std::system(("rm -rf '" + _path + "'").c_str());
    }
    const std::string& Path() const { return _path; }
    std::string Write(const std::string& name, const std::string& content) const
    {
        const std::string path = _path + "/" + name;
        FILE* file = std::fopen(path.c_str(), "wb");
        EXPECT_NE(file, nullptr) << path;
        if (file)
        {
            std::fwrite(content.data(), 1, content.size(), file);
            std::fclose(file);
        }
        return path;
    }

private:
    std::string _path;
};

} // namespace

TEST(EarlyPaths, BrowseSorted)
{
    TemporaryFolder folder;
    // The file lies beside "sub" and not in it, so it must not show up in the listing.
    folder.Write("file.txt", "x");
    ASSERT_EQ(mkdir((folder.Path() + "/sub").c_str(), 0700), 0);
    // Made in an order that is not the name order.
    for (const char* name : {"en-US", "de-DE", "zz", "a b", "de-AT"})
        ASSERT_EQ(mkdir((folder.Path() + "/sub/" + name).c_str(), 0700), 0);
    Result<IoBrowseIterator> browse = EarlyBrowseSorted(UrlOf(folder.Path() + "/sub"));
    ASSERT_TRUE(browse);
    std::vector<std::string> names;
    // GetNext moves the iterator and its result is dropped; HasEntry alone ends the loop.
    for (IoBrowseIterator& it = browse.GetValue(); it.HasEntry(); static_cast<void>(it.GetNext()))
    {
        names.push_back(TextOf(it.GetCurrentName()));
        // The path inside the Url has no leading slash, so one is added before comparing.
        // names.back() is the entry pushed just above.
        EXPECT_EQ("/" + TextOf(it.GetCurrentPath().GetPath()), folder.Path() + "/sub/" + names.back());
    }
    // A blank sorts before letters, and "de-AT" comes before "de-DE" although it was made last.
    EXPECT_EQ(names, (std::vector<std::string>{"a b", "de-AT", "de-DE", "en-US", "zz"}));
    // A missing folder is an error and not an empty listing.
    ExpectError(EarlyBrowseSorted(UrlOf(folder.Path() + "/missing")), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
}
