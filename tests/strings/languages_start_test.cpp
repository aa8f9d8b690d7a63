// The installed languages as the object system's start finds them: with a "language" folder in the resource folder
// the start runs the languages' set-up over the "file" handler's listing and streams, which must be there already.
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "zelvo/language.h"
#include "zelvo_test/kernelfolder.h"
#include "zelvo_test/outputcapture.h"
#include "zelvo_test/startedobjectsystem.h"
#include "zelvo_test/stringtext.h"
#include "zelvo_test/temporaryfolder.h"

using namespace zelvo;
using zelvotest::OutputCapture;
using zelvotest::SetKernelFolderPath;
using zelvotest::Utf8;

namespace
{

// The kernel's resource and preference folders in a temporary folder, the resource folder with the languages given.
class InstalledLanguages
{
public:
    struct Language
    {
        const char* identifier;
        const char* name;
    };

    explicit InstalledLanguages(const std::vector<Language>& languages)
    {
        EXPECT_TRUE(_root.Ok());
        // Parents come before children in this list because mkdir makes one level at a time:
        // "resource/language" would fail if "resource" were not there yet. The checks are EXPECT
        // rather than ASSERT because a fatal assertion returns from its function, which a
        // constructor does not allow.
        for (const char* folder : {"resource", "resource/language", "prefs"})
            EXPECT_EQ(::mkdir(_root.PathOf(folder).c_str(), 0700), 0) << folder;
        for (const Language& language : languages)
        {
            const std::string folder = _root.PathOf(std::string("resource/language/") + language.identifier);
            EXPECT_EQ(::mkdir(folder.c_str(), 0700), 0) << language.identifier;
            // The unnamed stream is destroyed at the end of this statement, which flushes and
            // closes the file, so the whole name is on disk before the object system starts.
            std::ofstream(folder + "/language.txt", std::ios::binary) << language.name << "\n";
        }
        EXPECT_TRUE(SetKernelFolderPath(APPLICATION_URLTYPE::RESOURCE_DIR, _root.PathOf("resource").c_str()));
        EXPECT_TRUE(SetKernelFolderPath(APPLICATION_URLTYPE::PREFS_DIR, _root.PathOf("prefs").c_str()));
    }
    // The body runs before the member _root is destroyed, so the kernel's paths are changed while
    // the temporary folder still exists.
    ~InstalledLanguages()
    {
        (void)SetKernelFolderPath(APPLICATION_URLTYPE::RESOURCE_DIR, nullptr);
        (void)SetKernelFolderPath(APPLICATION_URLTYPE::PREFS_DIR, nullptr);
    }
    // A copy would run the destructor twice and take the folder paths away from the instance still
    // in use.
    InstalledLanguages(const InstalledLanguages&) = delete;
    InstalledLanguages& operator=(const InstalledLanguages&) = delete;

private:
    zelvotest::TemporaryFolder _root{"zelvo-languages-start"};
};

std::string Joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

TEST(LanguagesAtStart, TheStartListsEveryInstalledLanguage)
{
    // Declared before the started system, so it is destroyed after it and the folders stay in
    // place through start and shutdown.
    InstalledLanguages installed({{"en-US", "English (US)"}, {"de-DE", "Deutsch"}});
    OutputCapture capture;
    // These vectors stand outside the inner block and hold plain std::string copies, so they can
    // be checked after the object system has ended.
    std::vector<std::string> lines;
    std::vector<std::string> identifiers;
    std::vector<std::string> names;
    {
        zelvotest::Started started;
        // Taken before the assertion below, so that a failed start can show its own output.
        lines = OutputCapture::Lines();
        ASSERT_TRUE(started.Ok()) << Joined(lines);
        Result<BaseArray<LanguageRef>> all = Resource::GetAllLanguages();
        ASSERT_TRUE(all);
        for (const LanguageRef& language : all.GetValue())
        {
            identifiers.push_back(Utf8(language.ToString()));
            names.push_back(Utf8(language.GetName()));
        }
    }
    // Sorting frees the comparison from the order in which the folder listing gives the languages.
    std::sort(identifiers.begin(), identifiers.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(identifiers, (std::vector<std::string>{"de-DE", "en-US"}));
    EXPECT_EQ(names, (std::vector<std::string>{"Deutsch", "English (US)"}));
    for (const std::string& line : lines)
    {
        // A start can succeed and still report trouble, so each captured line is searched for
        // these words as well.
        for (const char* word : {"Stop", "CRITICAL", "failed", "Unresolved"})
            EXPECT_EQ(line.find(word), std::string::npos) << line;
    }
}

} // namespace
