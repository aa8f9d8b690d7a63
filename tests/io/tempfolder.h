// A private folder for one test under $TMPDIR (else /tmp), removed with everything in it (write bits restored first,
// so read-only leftovers go too).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace iotest
{

class TempFolder
{
public:
    explicit TempFolder(const char* prefix)
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
        EXPECT_NE(mkdtemp(pattern.data()), nullptr) << pattern;
        _root = pattern;
    }
    ~TempFolder()
    {
        std::error_code ignored;
        std::filesystem::permissions(_root, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(_root, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Root() const { return _root; }
    std::string PathOf(const std::string& name) const { return _root + "/" + name; }

private:
    std::string _root;
};

} // namespace iotest
