// Allocation-failure sweep of the language set-up on a running object system, over a fixture resource folder of
// three languages (one without its name file) and a preference folder: a failed set-up answers out of memory and
// the release that follows gives back what it made; a successful one finds every language, the current one by
// the startup language and the default one.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "zelvo/language.h"
#include "zelvo_test/allocationsweep.h"
#include "zelvo_test/kernelfolder.h"
#include "zelvo_test/stringtext.h"
#include "zelvo_test/temporaryfolder.h"

using namespace zelvo;
using zelvotest::SweepRun;
using zelvotest::Utf8;

namespace fs = std::filesystem;

namespace
{

class LanguageSweep : public zelvotest::StartedSweepTest
{
protected:
    void SetUp() override
    {
        zelvotest::StartedSweepTest::SetUp();
        ASSERT_TRUE(_temporary.Ok());
        _root = _temporary.Path();
        fs::create_directories(_root / "prefs");
        for (const char* language : {"de-DE", "en-US", "fr-FR", "xx-YY"})
            fs::create_directories(_root / "resource/language" / language);
        Write("de-DE", "Deutsch\nsecond line\n");
        Write("en-US", "English\n");
        Write("fr-FR", "Fran\xc3\xa7"
                       "ais");
        // xx-YY has no name file: it is no installed language.
        ASSERT_TRUE(zelvotest::SetKernelFolderPath(APPLICATION_URLTYPE::RESOURCE_DIR, (_root / "resource").c_str()));
        ASSERT_TRUE(zelvotest::SetKernelFolderPath(APPLICATION_URLTYPE::PREFS_DIR, (_root / "prefs").c_str()));
    }
    void TearDown() override
    {
        FreeLanguages();
        EXPECT_TRUE(zelvotest::SetKernelFolderPath(APPLICATION_URLTYPE::RESOURCE_DIR, nullptr));
        EXPECT_TRUE(zelvotest::SetKernelFolderPath(APPLICATION_URLTYPE::PREFS_DIR, nullptr));
        zelvotest::StartedSweepTest::TearDown();
    }
    void Write(const char* language, const std::string& name)
    {
        std::ofstream(_root / "resource/language" / language / "language.txt", std::ios::binary) << name;
    }

    zelvotest::TemporaryFolder _temporary{"zelvo-language-sweep"};
    fs::path _root;
};

} // namespace

TEST_F(LanguageSweep, InitLanguages)
{
    const std::set<std::string> expected = {"de-DE Deutsch", "en-US English",
                                            "fr-FR Fran\xc3\xa7"
                                            "ais"};
    auto setUp = [&](SweepRun& run)
    {
        FreeLanguages();
        SetStartupLanguage(zelvotest::Str("de-DE"));
        run.Start();
        const Result<void> initialized = InitLanguages();
        if (run.Outcome(initialized))
        {
            std::set<std::string> found;
            Result<BaseArray<LanguageRef>> all = Resource::GetAllLanguages();
            if (run.Check(bool(all), "the languages cannot be listed"))
                for (const LanguageRef& language : all.GetValue())
                    found.insert(Utf8(language.ToString()) + " " + Utf8(language.GetName()));
            run.Check(found == expected, "found " + std::to_string(found.size()) + " other languages");
            run.Check(Utf8(Resource::GetCurrentLanguage().ToString()) == "de-DE", "the current language");
            run.Check(bool(Resource::GetDefaultLanguage()), "no default language");
            run.Check(AreLanguagesInitialized(), "not initialized");
        }
        else
            run.Check(!AreLanguagesInitialized(), "initialized after a failure");
        // The release gives back what the set-up made, whole or in part.
        FreeLanguages();
        SetStartupLanguage(String());
    };
    // The folder without a name file fails to open: a refusal while that failure's error is made (k = 171 on)
    // changes nothing, since the folder is left out either way; the row checks the whole result of every success.
    SweepWarmed({zelvotest::Recovering({"InitLanguages over a fixture folder", setUp})});
}

// The choice read from "language.prf" (a link to the file that holds it, as a user may keep it): a refused
// allocation while it is read answers out of memory, never a set-up that chose the system's language instead.
TEST_F(LanguageSweep, TheChoiceOfThePreferenceFile)
{
    std::ofstream(_root / "chosen.prf", std::ios::binary) << "fr-FR";
    fs::create_symlink(_root / "chosen.prf", _root / "prefs" / LANGUAGE_PREFERENCE_FILE);
    auto setUp = [&](SweepRun& run)
    {
        FreeLanguages();
        SetStartupLanguage(String());
        run.Start();
        const Result<void> initialized = InitLanguages();
        if (run.Outcome(initialized))
            run.Check(Utf8(Resource::GetCurrentLanguage().ToString()) == "fr-FR",
                      "the current language is " + Utf8(Resource::GetCurrentLanguage().ToString()));
        FreeLanguages();
        SetStartupLanguage(String());
    };
    // As for the set-up above, a refusal while the failure to open the folder without name file is made changes
    // nothing; the row checks the whole result of every success.
    SweepWarmed({zelvotest::Recovering({"InitLanguages with the choice in language.prf", setUp})});
}
