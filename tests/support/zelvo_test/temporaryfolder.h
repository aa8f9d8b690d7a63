// A folder of its own for the files of one test: made under $TMPDIR (else /tmp, or under the folder given) with a
// name of the prefix and six random characters, known by its real path (no link on the way), and removed with
// everything in it at the end, entries whose rights forbid it included.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <stdlib.h>

namespace zelvotest
{

class TemporaryFolder
{
public:
    explicit TemporaryFolder(const char* prefix = "zelvo-test", const char* base = nullptr)
    {
        if (!base || !*base)
            base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            return;
        char* real = ::realpath(pattern.c_str(), nullptr);
        _root = real ? real : pattern;
        std::free(real);
    }
    ~TemporaryFolder() { Remove(); }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    // Whether the folder could be made (otherwise Root is empty).
    bool Ok() const { return !_root.empty(); }
    const std::string& Root() const { return _root; }
    std::filesystem::path Path() const { return _root; }
    std::string PathOf(const std::string& name) const { return _root + "/" + name; }

    // Removes the folder now (the destructor then has nothing left to do).
    void Remove()
    {
        if (_root.empty())
            return;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(_root, ignored))
        {
            if (!entry.is_symlink())
                std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::add, ignored);
        }
        std::filesystem::permissions(_root, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ignored);
        std::filesystem::remove_all(_root, ignored);
        _root.clear();
    }

private:
    std::string _root;
};

} // namespace zelvotest
