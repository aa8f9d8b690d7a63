// The language set-up on the file iterator: its results do not depend on the order in which the file system hands
// out the entries of the language folder (here, a hook hands them out in reverse byte order).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "io_support.h"
#include "sys_posix/zelvo/posix_browse_files.h"
#include "zelvo/errorbase.h"
#include "zelvo/language.h"
#include "zelvo/objectsystem.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/kernelfolder.h"
#include "zelvo_test/stringtext.h"

using namespace zelvo;
using zelvotest::SetKernelFolderPath;
using zelvotest::Str;
using zelvotest::Utf8;

namespace
{

// The entries of each open folder, read whole on the first call and handed out in reverse byte order.
std::map<DIR*, std::vector<std::string>> g_pending;
dirent g_entry;

dirent* ReverseEntries(DIR* folder)
{
    auto found = g_pending.find(folder);
    if (found == g_pending.end())
    {
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(folder))
            names.push_back(entry->d_name);
        std::sort(names.begin(), names.end(), std::greater<>());
        found = g_pending.emplace(folder, std::move(names)).first;
    }
    if (found->second.empty())
    {
        g_pending.erase(found);
        return nullptr;
    }
    std::memset(&g_entry, 0, sizeof g_entry);
    std::strncpy(g_entry.d_name, found->second.front().c_str(), sizeof g_entry.d_name - 1);
    found->second.erase(found->second.begin());
    return &g_entry;
}

// The kernel starts once, with empty temporary folders, so that the user's own files play no part.
class ObjectSystemEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        ASSERT_TRUE(_empty.Ok());
        ASSERT_TRUE(SetKernelFolderPath(APPLICATION_URLTYPE::RESOURCE_DIR, _empty.Root().c_str()));
        ASSERT_TRUE(SetKernelFolderPath(APPLICATION_URLTYPE::PREFS_DIR, _empty.Root().c_str()));
        ASSERT_TRUE(StartObjectSystem());
    }
    void TearDown() override
    {
        ShutdownObjectSystem();
        (void)SetKernelFolderPath(APPLICATION_URLTYPE::RESOURCE_DIR, nullptr);
        (void)SetKernelFolderPath(APPLICATION_URLTYPE::PREFS_DIR, nullptr);
    }

private:
    iotest::TempFolder _empty{"zelvo-languages-empty"};
};

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new ObjectSystemEnvironment);

class LanguagesInAnyOrder : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_root.Ok());
        ASSERT_EQ(::mkdir(_root.PathOf("resource").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(_root.PathOf("prefs").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(_root.PathOf("resource/language").c_str(), 0700), 0);
        ASSERT_TRUE(SetKernelFolderPath(APPLICATION_URLTYPE::RESOURCE_DIR, _root.PathOf("resource").c_str()));
        ASSERT_TRUE(SetKernelFolderPath(APPLICATION_URLTYPE::PREFS_DIR, _root.PathOf("prefs").c_str()));
        PosixFileBrowseHooks::SetReadEntry(&ReverseEntries);
    }
    void TearDown() override
    {
        PosixFileBrowseHooks::SetReadEntry(nullptr);
        g_pending.clear();
        SetStartupLanguage(String());
    }
    void AddLanguage(const std::string& identifier, const char* content)
    {
        ASSERT_EQ(::mkdir(_root.PathOf("resource/language/" + identifier).c_str(), 0700), 0);
        _root.Write("resource/language/" + identifier + "/language.txt", content);
    }
    Result<void> SetUpLanguages(const char* startup)
    {
        FreeLanguages();
        SetStartupLanguage(Str(startup));
        return InitLanguages();
    }
    static std::string Current() { return Utf8(Resource::GetCurrentLanguage().ToString()); }
    static std::string Default() { return Utf8(Resource::GetDefaultLanguage().ToString()); }

    iotest::TempFolder _root{"zelvo-languages"};
};

Id MakeId(const char* text)
{
    Id id{};
    EXPECT_TRUE(Id::Init(id, text, false));
    return id;
}

TEST_F(LanguagesInAnyOrder, LanguagesBeforeAFailureStay)
{
    AddLanguage("a-first", "First");
    AddLanguage("b-broken", "");
    AddLanguage("c-later", "Later");
    EXPECT_FALSE(SetUpLanguages(""));
    EXPECT_TRUE(Resource::FindLanguage(MakeId("a-first")));
    EXPECT_FALSE(Resource::FindLanguage(MakeId("c-later")));
}

TEST_F(LanguagesInAnyOrder, TheFirstPrimaryMatchAndTheFirstDefault)
{
    AddLanguage("de-AT", "Österreich");
    AddLanguage("de-DE", "Deutsch");
    AddLanguage("fr", "Français");
    // The first name by bytes with the primary subtag wins; without "en-US" the first language is the default.
    ASSERT_TRUE(SetUpLanguages("de-CH"));
    EXPECT_EQ(Current(), "de-AT");
    EXPECT_EQ(Default(), "de-AT");
}

} // namespace
