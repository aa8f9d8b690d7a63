// Languages and resource strings: the set-up over temporary resource and preference folders (installed languages,
// display names, the startup language by exact match, primary subtag and preference file), the current and the
// default language, the preference file and the notification of a change, resource strings through a fake
// description database (also nested in a load), the observable, the data type of the records, and two threads
// changing and reading the current language.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "zelvo/configinit.h"
#include "zelvo/datatype.h"
#include "zelvo/datatypelib.h"
#include "zelvo/errorbase.h"
#include "zelvo/language.h"
#include "zelvo/objectsystem.h"
#include "zelvo/stringconversion.h"
#include "zelvo_test/environmentvalue.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/kernelfolder.h"
#include "zelvo_test/outputcapture.h"
#include "zelvo_test/stringtext.h"
#include "zelvo_test/temporaryfolder.h"

using namespace zelvo;
using zelvotest::SetKernelFolderPath;
using zelvotest::EnvironmentValue;
using zelvotest::Str;
using zelvotest::Utf8;

namespace
{

// A null reference gives a readable "<null>", so a failed comparison shows what was found.
// FakeDatabase also relies on this when it is asked for a description without a language.
std::string IdText(const LanguageRef& language)
{
    return language ? Utf8(language.ToString()) : "<null>";
}

// An id over a text the caller keeps alive.
Id MakeId(const char* text)
{
    // The callers pass string literals or table entries that point to literals, so the text
    // outlives the id made here.
    Id id{};
    EXPECT_TRUE(Id::Init(id, text, false));
    return id;
}

InternedId Interned(const char* text)
{
    InternedId id;
    EXPECT_TRUE(InternedId::InitFromCharPtr(id, text, true));
    return id;
}

// A file that cannot be opened gives "<missing>" while an empty file gives "", so a comparison
// tells the two apart.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "<missing>";
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// stat follows symbolic links, so this answers for the file a link leads to, and a link leading
// nowhere counts as absent.
Bool Exists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// A temporary folder with a resource folder (holding "language") and a preference folder; removed again.
class Folders
{
public:
    Folders()
    {
        EXPECT_FALSE(_root.empty());
        // The "language" folder is left to MakeLanguageFolder, so that a test can also run set-up
        // with no such folder at all.
        mkdir(Resources().c_str(), 0700);
        mkdir(Preferences().c_str(), 0700);
    }
    Folders(const Folders&) = delete;
    Folders& operator=(const Folders&) = delete;

    std::string Resources() const { return _root + "/resource"; }
    std::string Preferences() const { return _root + "/prefs"; }
    std::string LanguageFolder() const { return Resources() + "/language"; }
    std::string PreferenceFile() const { return Preferences() + "/language.prf"; }

    // The result of mkdir is ignored on purpose of repeated use: AddLanguage calls this for each
    // language, and from the second call on the folder is already there.
    void MakeLanguageFolder() const { mkdir(LanguageFolder().c_str(), 0700); }
    // A language folder; with a "language.txt" of that content unless content is null.
    void AddLanguage(const std::string& identifier, const char* content, size_t size = std::string::npos) const
    {
        // Called first because the language's own folder can be made just inside an existing
        // "language" folder.
        MakeLanguageFolder();
        const std::string folder = LanguageFolder() + "/" + identifier;
        mkdir(folder.c_str(), 0700);
        // An explicit size lets the content hold a zero byte. "Deu\0tsch" with size 8 is written
        // whole, while strlen would stop after 3 bytes. Without a size the content must be
        // zero-terminated.
        if (content)
            WriteFile(folder + "/language.txt",
                      std::string(content, size == std::string::npos ? std::strlen(content) : size));
    }
    static void WriteFile(const std::string& path, const std::string& bytes)
    {
        // An existing file is emptied first, and the stream closes when the function returns, so a
        // following set-up reads the complete new content.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }

private:
    // Must stay declared before _root: members are initialised in declaration order, and _root
    // takes its path from this one. As an owned member it also ties the folder's life to this
    // object.
    zelvotest::TemporaryFolder _temporary{"zelvo_languages", "/tmp"};
    std::string _root = _temporary.Root();
};

// Points the kernel's folders at the temporary ones, sets the startup language and runs set-up again.
Result<void> SetUpLanguages(const Folders& folders, const char* startup)
{
    // Languages of an earlier set-up go first, together with the observable and its observers.
    // References a test took before this call therefore belong to the old set-up and should be
    // looked up again.
    FreeLanguages();
    EXPECT_TRUE(SetKernelFolderPath(APPLICATION_URLTYPE::RESOURCE_DIR, folders.Resources().c_str()));
    EXPECT_TRUE(SetKernelFolderPath(APPLICATION_URLTYPE::PREFS_DIR, folders.Preferences().c_str()));
    // Set on each run, even when empty, because set-up stores its own choice in this variable.
    // Left alone, the choice of one run would become the request of the next. It must come before
    // InitLanguages, which reads it.
    SetStartupLanguage(Str(startup));
    return InitLanguages();
}

// The kernel starts with empty temporary folders, so that the user's own files play no part.
class ObjectSystemEnvironment : public ::testing::Environment
{
public:
    // Runs once before the first test. Both folder paths must be set before StartObjectSystem,
    // since the start already sets up the languages from them.
    void SetUp() override
    {
        _folders = new Folders();
        ASSERT_TRUE(SetKernelFolderPath(APPLICATION_URLTYPE::RESOURCE_DIR, _folders->Resources().c_str()));
        ASSERT_TRUE(SetKernelFolderPath(APPLICATION_URLTYPE::PREFS_DIR, _folders->Preferences().c_str()));
        ASSERT_TRUE(StartObjectSystem());
    }
    void TearDown() override
    {
        // The object system ends before the folders are deleted, so nothing it does while shutting
        // down meets a path that has gone.
        ShutdownObjectSystem();
        delete _folders;
        (void)SetKernelFolderPath(APPLICATION_URLTYPE::RESOURCE_DIR, nullptr);
        (void)SetKernelFolderPath(APPLICATION_URLTYPE::PREFS_DIR, nullptr);
    }

private:
    Folders* _folders = nullptr;
};

// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// environment and deletes it, so the pointer here must not be deleted.
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new ObjectSystemEnvironment);

// Every test leaves the description database uninstalled and the startup language empty.
class Languages : public ::testing::Test
{
protected:
    void TearDown() override
    {
        (void)DataDescriptionDatabaseImpl::PrivateSetLoader(nullptr);
        SetStartupLanguage(String());
    }
};

// SetCurrentLanguage and WriteLanguagePrf both refuse a null language with this text, including
// its trailing space.
const char* const NO_LANGUAGE_MESSAGE = "Illegal argument: Condition languageRef != nullptr not fulfilled. ";

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Set-up
// ---------------------------------------------------------------------------------------------------------

TEST_F(Languages, WithoutInstalledLanguagesOnlyTheBuiltInOne)
{
    // An empty "language" folder, and none at all, give the built-in language as current and default.
    for (const bool makeFolder : {true, false})
    {
        // Made anew in each pass, otherwise the "language" folder of the first pass would still be
        // there in the second, which is to run without one.
        Folders folders;
        if (makeFolder)
            folders.MakeLanguageFolder();
        // The startup language asks for German, which is not installed, so the request must not
        // keep the built-in language from being chosen.
        ASSERT_TRUE(SetUpLanguages(folders, "de-DE")) << makeFolder;
        Result<BaseArray<LanguageRef>> all = Resource::GetAllLanguages();
        ASSERT_TRUE(all);
        ASSERT_EQ(all.GetValue().GetCount(), 1) << makeFolder;
        const LanguageRef& only = all.GetValue()[0];
        EXPECT_EQ(IdText(only), "en-US");
        EXPECT_EQ(Utf8(only.GetName()), "English");
        EXPECT_TRUE(Resource::GetCurrentLanguage() == only) << makeFolder;
        EXPECT_TRUE(Resource::GetDefaultLanguage() == only) << makeFolder;
        // The default language ends the fallback chain: it has no fallback of its own.
        EXPECT_FALSE(only.GetFallbackLanguage());
    }
}

TEST_F(Languages, StartupLanguageByExactMatchOrPrimarySubtag)
{
    Folders folders;
    folders.AddLanguage("de-DE", "Deutsch\n");
    folders.AddLanguage("en-US", "English\n");
    // The literal is split because a hexadecimal escape takes in every hex digit that follows.
    // Written in one piece, the "a" of "ais" would be read as part of \xA7.
    folders.AddLanguage("fr", "Fran\xC3\xA7"
                              "ais\n");
    struct Row
    {
        const char* startup;
        const char* current;
    };
    // An exact match is tried first, then the part before the hyphen, then the default. "fr-CA"
    // has no exact match, its primary subtag "fr" finds the language "fr". "it-IT" finds nothing
    // for "it" and ends at en-US. "-de" has an empty primary subtag and also gets the default, not
    // German.
    const Row rows[] = {
        {"de-AT", "de-DE"}, // primary subtag de
        {"de-DE", "de-DE"}, {"en-US", "en-US"}, {"fr-CA", "fr"},
        {"fr", "fr"},       {"EN-us", "en-US"}, // neither the text nor the primary subtag EN matches: the default
        {"it-IT", "en-US"}, {"-de", "en-US"},
    };
    for (const Row& row : rows)
    {
        ASSERT_TRUE(SetUpLanguages(folders, row.startup)) << row.startup;
        EXPECT_EQ(IdText(Resource::GetCurrentLanguage()), row.current) << row.startup;
        EXPECT_EQ(IdText(Resource::GetDefaultLanguage()), "en-US") << row.startup;
    }

    // Looked up after the loop, because each row's set-up replaced the languages of the row
    // before.
    LanguageRef german = Resource::FindLanguage(MakeId("de-DE"));
    LanguageRef english = Resource::FindLanguage(MakeId("en-US"));
    ASSERT_TRUE(german);
    ASSERT_TRUE(english);
    // FindLanguage takes the whole identifier, case-sensitively. The primary subtag rule belongs
    // to the choice at startup alone, so "de" finds nothing here although it would select German
    // there.
    EXPECT_FALSE(Resource::FindLanguage(MakeId("EN-us")));
    EXPECT_FALSE(Resource::FindLanguage(MakeId("de")));
    EXPECT_EQ(Utf8(german.GetName()), "Deutsch");
    EXPECT_EQ(Utf8(Resource::FindLanguage(MakeId("fr")).GetName()), "Fran\xC3\xA7"
                                                                    "ais");
    // A language other than the default falls back to the default one, here German to English.
    EXPECT_TRUE(german.GetFallbackLanguage() == english);
    EXPECT_FALSE(english.GetFallbackLanguage());
    EXPECT_STREQ(german.GetIdentifier().GetText(), "de-DE");

    Result<BaseArray<LanguageRef>> all = Resource::GetAllLanguages();
    ASSERT_TRUE(all);
    std::vector<std::string> seen;
    for (const LanguageRef& language : all.GetValue())
        seen.push_back(IdText(language));
    // The test does not depend on the order in which GetAllLanguages gives the languages.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"de-DE", "en-US", "fr"}));
}

TEST_F(Languages, WithoutEnUsTheFirstLanguageIsTheDefault)
{
    Folders folders;
    folders.AddLanguage("de-DE", "Deutsch");
    folders.AddLanguage("no-name", nullptr); // no "language.txt": not a language
    // "xx" matches neither an identifier nor a primary subtag, so the current language has to come
    // from the default, and that in turn from the one valid folder.
    ASSERT_TRUE(SetUpLanguages(folders, "xx"));
    Result<BaseArray<LanguageRef>> all = Resource::GetAllLanguages();
    ASSERT_TRUE(all);
    ASSERT_EQ(all.GetValue().GetCount(), 1);
    EXPECT_EQ(IdText(all.GetValue()[0]), "de-DE");
    EXPECT_EQ(IdText(Resource::GetDefaultLanguage()), "de-DE");
    EXPECT_EQ(IdText(Resource::GetCurrentLanguage()), "de-DE");
    EXPECT_FALSE(Resource::FindLanguage(MakeId("no-name")));
}

TEST_F(Languages, DisplayNameIsTheTrimmedFirstLine)
{
    struct Row
    {
        std::string content;
        const char* name; // null: set-up fails with "Invalid language name"
    };
    // The name ends at the first carriage return, line feed or zero byte, and a leading byte order
    // mark is dropped. Blanks and tabs are trimmed at the end but kept at the front, so "  Vorne"
    // stays as it is. "\r\nDeutsch" fails because its first line is empty; the second line is not
    // tried.
    const Row rows[] = {
        {"Deutsch  \r\n", "Deutsch"},
        {"Deutsch\nzweite Zeile", "Deutsch"},
        {"Deutsch\rx", "Deutsch"},
        {std::string("Deu\0tsch", 8), "Deu"},
        {"\xEF\xBB\xBF"
         "Fran\xC3\xA7"
         "ais \t\n",
         "Fran\xC3\xA7"
         "ais"},
        {"  Vorne", "  Vorne"},
        {"", nullptr},
        {"\r\nDeutsch", nullptr},
        {"   \r\n", nullptr},
    };
    for (const Row& row : rows)
    {
        // Each row gets its own folder, so that a row's file cannot influence the next one.
        Folders folders;
        // The size is passed along with the pointer, as the row with the zero byte would otherwise
        // be cut short before set-up ever saw it.
        folders.AddLanguage("de-DE", row.content.data(), row.content.size());
        Result<void> setUp = SetUpLanguages(folders, "de-DE");
        if (!row.name)
        {
            // A file that is there but yields an empty name stops set-up with an error. That
            // differs from a folder without "language.txt", which is passed over silently.
            ExpectError(setUp, CORE_ERROR::ILLEGAL_STATE, INVALID_LANGUAGE_NAME_MESSAGE);
            continue;
        }
        ASSERT_TRUE(setUp) << row.name;
        EXPECT_EQ(Utf8(Resource::GetCurrentLanguage().GetName()), row.name);
    }
}

TEST_F(Languages, LanguagesBeforeAFailureStay)
{
    Folders folders;
    // The prefixes place the broken language between two good ones when the folders are taken in
    // name order. Set-up stops at "b-broken": "a-first" is already registered by then and
    // "c-later" is never reached.
    folders.AddLanguage("a-first", "First");
    folders.AddLanguage("b-broken", "");
    folders.AddLanguage("c-later", "Later");
    ExpectError(SetUpLanguages(folders, ""), CORE_ERROR::ILLEGAL_STATE, INVALID_LANGUAGE_NAME_MESSAGE);
    EXPECT_TRUE(Resource::FindLanguage(MakeId("a-first")));
    EXPECT_FALSE(Resource::FindLanguage(MakeId("c-later")));
}

TEST_F(Languages, TheStartupVariable)
{
    // The entry is searched by its key, so the test does not depend on its place in the table. A
    // missing entry leaves the pointer null and ends the test at the assertion below the loop.
    const ConfigInit* entry = nullptr;
    for (Int i = 0; i < GetConfigInitCount(); ++i)
    {
        if (std::strcmp(GetConfigInit(i)->key, "g_startupLanguage") == 0)
            entry = GetConfigInit(i);
    }
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->type, Int32(CONFIGURATION_TYPE::STRING));
    EXPECT_EQ(entry->category, 0);
    EXPECT_STREQ(entry->defaultText, "");
    EXPECT_STREQ(entry->help, "Selects the startup language. Default is the operating system language. Choose e.g. "
                              "en-US for English. Note that this is case-sensitive.");
    // The entry must refer to the variable itself, as a value written through the entry would
    // otherwise not reach set-up.
    EXPECT_EQ(entry->value, static_cast<void*>(&g_startupLanguage));
}

TEST_F(Languages, WithoutAChoiceTheSystemLanguage)
{
    Folders folders;
    folders.AddLanguage("de-DE", "Deutsch");
    folders.AddLanguage("en-US", "English");
    struct Row
    {
        const char* language; // LANGUAGE
        const char* current;
    };
    // Just the part before the underscore decides in these rows: "de_AT.UTF-8" leads by "de" to
    // de-DE and "en_GB" by "en" to en-US. In "fr_FR:de_DE" the first entry counts. French is not
    // installed, and German in second place is not tried, so the default en-US is taken.
    const Row rows[] = {{"de_AT.UTF-8", "de-DE"}, {"en_GB", "en-US"}, {"fr_FR:de_DE", "en-US"}};
    for (const Row& row : rows)
    {
        // Must be in place before set-up runs, which consults LANGUAGE when the startup language
        // is empty. No preference file exists in these folders; one would be followed ahead of the
        // variable.
        EnvironmentValue language("LANGUAGE", row.language);
        ASSERT_TRUE(SetUpLanguages(folders, ""));
        EXPECT_EQ(IdText(Resource::GetCurrentLanguage()), row.current) << row.language;
        // Set-up stores what it chose.
        EXPECT_EQ(Utf8(GetStartupLanguage()).substr(0, 2), std::string(row.language).substr(0, 2)) << row.language;
    }
}

// ---------------------------------------------------------------------------------------------------------
// The current language and the preference file
// ---------------------------------------------------------------------------------------------------------

TEST_F(Languages, SetCurrentLanguageWritesThePreferenceAndTellsObservers)
{
    Folders folders;
    folders.AddLanguage("de-DE", "Deutsch");
    folders.AddLanguage("en-US", "English");
    ASSERT_TRUE(SetUpLanguages(folders, "en-US"));
    // Choosing a language in set-up does not write the preference file; a change through
    // SetCurrentLanguage does.
    EXPECT_FALSE(Exists(folders.PreferenceFile()));

    // The argument true makes the observable if there is none yet. The observer has to be
    // connected before the first change, since it is not told of earlier ones.
    ObservableRef observable = Resource::ObservableLanguageChanged(true);
    ASSERT_TRUE(observable);
    std::vector<std::string> told;
    // The lambda refers to the local vector "told", so it must not stay connected beyond this
    // test. Here the FreeLanguages inside the later SetUpLanguages drops it.
    Result<Int> connected = observable.ConnectTyped<LanguageRef>(
        [&told](const LanguageRef& language) -> Result<void>
        {
            told.push_back(IdText(language));
            return OK;
        });
    ASSERT_TRUE(connected);

    LanguageRef german = Resource::FindLanguage(MakeId("de-DE"));
    ASSERT_TRUE(Resource::SetCurrentLanguage(german));
    // The file holds the bare identifier, without a line end.
    EXPECT_EQ(ReadFile(folders.PreferenceFile()), "de-DE");
    EXPECT_EQ(told, std::vector<std::string>{"de-DE"});
    EXPECT_TRUE(Resource::GetCurrentLanguage() == german);

    // The current language again: no file written, nobody told.
    ASSERT_EQ(std::remove(folders.PreferenceFile().c_str()), 0);
    ASSERT_TRUE(Resource::SetCurrentLanguage(german));
    EXPECT_FALSE(Exists(folders.PreferenceFile()));
    EXPECT_EQ(told.size(), 1u);

    // A null language is refused before anything changes: the current language is still German
    // afterwards.
    ExpectError(Resource::SetCurrentLanguage(LanguageRef()), CORE_ERROR::ILLEGAL_ARGUMENT, NO_LANGUAGE_MESSAGE);
    ExpectError(Resource::WriteLanguagePrf(LanguageRef()), CORE_ERROR::ILLEGAL_ARGUMENT, NO_LANGUAGE_MESSAGE);
    EXPECT_TRUE(Resource::GetCurrentLanguage() == german);

    // The next set-up without a startup language follows the preference file.
    ASSERT_TRUE(Resource::WriteLanguagePrf(german));
    EXPECT_EQ(ReadFile(folders.PreferenceFile()), "de-DE");
    {
        // The variable asks for English while the file says German, so a German result can come
        // from the file alone.
        EnvironmentValue language("LANGUAGE", "en_US");
        ASSERT_TRUE(SetUpLanguages(folders, ""));
        EXPECT_EQ(IdText(Resource::GetCurrentLanguage()), "de-DE");
    }
    // Release dropped the observable with its observer; set-up told nobody.
    EXPECT_EQ(told.size(), 1u);
    EXPECT_EQ(observable.GetObserverCount(), 0);
    EXPECT_FALSE(Resource::ObservableLanguageChanged(false));
    // The old observable is no longer the one Resource uses, though the local reference keeps it
    // alive. A new one must be requested and connected to hear of further changes.
    observable = Resource::ObservableLanguageChanged(true);
    connected = observable.ConnectTyped<LanguageRef>(
        [&told](const LanguageRef& language) -> Result<void>
        {
            told.push_back(IdText(language));
            return OK;
        });
    ASSERT_TRUE(connected);
    ASSERT_TRUE(Resource::SetCurrentLanguage(Resource::FindLanguage(MakeId("en-US"))));
    // The first entry was added by the observer before the second set-up, the other by the new
    // observer, so the change to English was told once.
    EXPECT_EQ(told, (std::vector<std::string>{"de-DE", "en-US"}));
    EXPECT_EQ(ReadFile(folders.PreferenceFile()), "en-US");
    // Disconnected with the handle that ConnectTyped returned, because the observer refers to a
    // local vector that is about to go.
    EXPECT_TRUE(observable.Disconnect(connected.GetValue()));
}

TEST_F(Languages, AFailedPreferenceWriteKeepsTheLanguageAndTellsNobody)
{
    Folders folders;
    folders.AddLanguage("de-DE", "Deutsch");
    folders.AddLanguage("en-US", "English");
    ASSERT_TRUE(SetUpLanguages(folders, "en-US"));
    Int told = 0;
    ObservableRef observable = Resource::ObservableLanguageChanged(true);
    Result<Int> connected = observable.ConnectTyped<LanguageRef>(
        [&told](const LanguageRef&) -> Result<void>
        {
            ++told;
            return OK;
        });
    ASSERT_TRUE(connected);

    // This folder is never made, so the preference file in it cannot be opened for writing.
    const std::string missing = folders.Preferences() + "/missing";
    // Changed after set-up, so that set-up itself still works with a valid preference folder.
    ASSERT_TRUE(SetKernelFolderPath(APPLICATION_URLTYPE::PREFS_DIR, missing.c_str()));
    LanguageRef german = Resource::FindLanguage(MakeId("de-DE"));
    Result<void> set = Resource::SetCurrentLanguage(german);
    // The order within SetCurrentLanguage shows here: the language has already changed when
    // writing fails, it is not changed back, and observers are told after a successful write. A
    // caller that gets an error must therefore not assume the old language is still current.
    EXPECT_FALSE(set);
    EXPECT_TRUE(Resource::GetCurrentLanguage() == german);
    EXPECT_EQ(told, 0);
    // The observer counts in a local variable, so it is taken off before the variable goes.
    EXPECT_TRUE(observable.Disconnect(connected.GetValue()));
}

// A user whose preference file, or whole preference folder, is a symbolic link keeps the choice: the file it
// leads to is read, and written again through the link.
TEST_F(Languages, APreferenceFileOrFolderThatIsALinkIsFollowed)
{
    Folders folders;
    folders.AddLanguage("de-DE", "Deutsch");
    folders.AddLanguage("en-US", "English");
    // The target lies outside the preference folder, so its content shows whether a write went
    // through the link. It also lies beside the "language" folder, not in it, and so plays no part
    // in the search for languages.
    const std::string elsewhere = folders.Resources() + "/chosen.prf";
    Folders::WriteFile(elsewhere, "de-DE");
    ASSERT_EQ(symlink(elsewhere.c_str(), folders.PreferenceFile().c_str()), 0);
    // With English as the system language, the German result below can come from the linked file
    // alone.
    EnvironmentValue language("LANGUAGE", "en_US");
    ASSERT_TRUE(SetUpLanguages(folders, ""));
    EXPECT_EQ(IdText(Resource::GetCurrentLanguage()), "de-DE");
    ASSERT_TRUE(Resource::SetCurrentLanguage(Resource::FindLanguage(MakeId("en-US"))));
    EXPECT_EQ(ReadFile(elsewhere), "en-US");
    struct stat info;
    // lstat describes the link itself. With stat the check would look at the target, a regular
    // file, and could not recognise the link.
    ASSERT_EQ(lstat(folders.PreferenceFile().c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link was replaced by a file";

    // The preference folder itself a link.
    const std::string linkedFolder = folders.Resources() + "/linked prefs";
    ASSERT_EQ(symlink(folders.Preferences().c_str(), linkedFolder.c_str()), 0);
    // remove takes away the link, not the file it leads to. Without this step the next write would
    // go through the link into "chosen.prf", and no plain file would stand in the preference
    // folder.
    ASSERT_EQ(std::remove(folders.PreferenceFile().c_str()), 0);
    Folders::WriteFile(folders.PreferenceFile(), "de-DE");
    // The steps of SetUpLanguages are repeated by hand because it would point the preference path
    // at the real folder instead of the link.
    FreeLanguages();
    ASSERT_TRUE(SetKernelFolderPath(APPLICATION_URLTYPE::RESOURCE_DIR, folders.Resources().c_str()));
    ASSERT_TRUE(SetKernelFolderPath(APPLICATION_URLTYPE::PREFS_DIR, linkedFolder.c_str()));
    // The earlier set-up stored its choice in the startup language. It must be emptied again for
    // set-up to turn to the preference file.
    SetStartupLanguage(Str(""));
    ASSERT_TRUE(InitLanguages());
    EXPECT_EQ(IdText(Resource::GetCurrentLanguage()), "de-DE");
    // A later SetUpLanguages frees once more without a set-up in between, so FreeLanguages has to
    // bear two calls in a row.
    FreeLanguages();
    ASSERT_TRUE(SetKernelFolderPath(APPLICATION_URLTYPE::PREFS_DIR, folders.Preferences().c_str()));
}

TEST_F(Languages, TheObservableIsMadeOnceAndDroppedByRelease)
{
    Folders folders;
    ASSERT_TRUE(SetUpLanguages(folders, ""));
    // Release drops an observable earlier tests made.
    FreeLanguages();
    ASSERT_TRUE(InitLanguages());
    // With false nothing is made: the call merely reports whether an observable exists.
    EXPECT_FALSE(Resource::ObservableLanguageChanged(false));
    ObservableRef made = Resource::ObservableLanguageChanged(true);
    ASSERT_TRUE(made);
    EXPECT_STREQ(made.GetName().GetText(), "ObservableLanguageChanged");
    EXPECT_TRUE(made.GetOwner());
    // The records are compared, not the references, to show that both calls lead to the same
    // object and not to an equal one.
    EXPECT_EQ(Resource::ObservableLanguageChanged(false).GetRecord(), made.GetRecord());
    EXPECT_EQ(Resource::ObservableLanguageChanged(true).GetRecord(), made.GetRecord());
    Result<Int> connected = made.ConnectTyped<LanguageRef>([](const LanguageRef&) -> Result<void> { return OK; });
    ASSERT_TRUE(connected);
    FreeLanguages();
    EXPECT_FALSE(Resource::ObservableLanguageChanged(false));
    // The local reference keeps the observable alive after release, so its observers can still be
    // counted. They are gone although the object is not.
    EXPECT_EQ(made.GetObserverCount(), 0);
    // After release there is no language at all, not even the built-in one. Code running at that
    // point gets null references and an empty list rather than errors.
    EXPECT_FALSE(Resource::GetCurrentLanguage());
    EXPECT_FALSE(Resource::GetDefaultLanguage());
    EXPECT_FALSE(Resource::FindLanguage(BUILTIN_LANGUAGE_ID));
    Result<BaseArray<LanguageRef>> all = Resource::GetAllLanguages();
    ASSERT_TRUE(all);
    EXPECT_EQ(all.GetValue().GetCount(), 0);
    // Sets the languages up again, so that the test does not end in the released state.
    ASSERT_TRUE(InitLanguages());
}

// ---------------------------------------------------------------------------------------------------------
// Resource strings
// ---------------------------------------------------------------------------------------------------------

namespace
{

const char* const GREETINGS = "net.zelvo.test.greetings";
const char* const NESTING = "net.zelvo.test.nesting";

// Loads answered by the fake database, and the text its nested lookup got.
std::atomic<Int> g_loads{0};
// One per thread, as the concurrent lookups run the loader on several threads at once and would
// otherwise write to the same string.
thread_local std::string t_nested;

// The string the fake database last put in a translation on this thread: a lookup hands out that very string.
thread_local const XStringImpl* t_translation = nullptr;

// A translation of the String data type (the copy-on-write reference to the string interface).
Data TextData(const char* text)
{
    // EXPECT does not leave the function, so each failed step is also tested and returns this
    // empty value instead of using a failed result.
    Data data;
    Result<DataType> interfaceType = GetDataType(Id::FromLiteral("net.zelvo.interface.string"));
    EXPECT_TRUE(interfaceType);
    if (!interfaceType)
        return data;
    // The type stored in the translation must be the reference type that belongs to String, not
    // the interface type it is built from.
    Result<DataType> stringType = DataTypeLib::GetReferenceType(interfaceType.GetValue(), Int(REFERENCE_CODE::COW));
    EXPECT_TRUE(stringType);
    if (!stringType)
        return data;
    const String value = Str(text);
    // Kept as an address for comparison; nothing reads through it, so it does not have to keep the
    // string alive.
    t_translation = value.GetHeldImpl();
    EXPECT_TRUE(data.SetValue(*stringType.GetValue(), value));
    return data;
}

// A translation of another type, which a lookup gives in its text form.
Data IdData(const char* text)
{
    Id id{};
    EXPECT_TRUE(Id::Init(id, text, false));
    Result<Data> data = MakeInternedIdData(id);
    EXPECT_TRUE(data);
    // A failed conversion has been reported by the check above and gives empty data here.
    return data ? std::move(data.GetValue()) : Data();
}

// One string description, "net.zelvo.test.greetings": "hello" translated per language, "named" translated by an
// id, "untranslated" without a translation. "net.zelvo.test.nesting" looks a greeting up in the same language while
// it loads.
Result<DataDescription> FakeDatabase(const Id& category, const LanguageRef& language, const Id& description)
{
    g_loads.fetch_add(1);
    // Errors returned from here do not reach the caller of a string lookup, which gets an empty
    // string instead.
    if (!(category == STRING_DESCRIPTION_CATEGORY))
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "no such category");
    const std::string id = description.GetText();
    // The nested lookup enters this function again on the same thread, before the outer load has
    // finished. It asks for GREETINGS, which nests nothing, so the depth ends at two. Afterwards
    // the outer call goes on and builds the same entries as for GREETINGS.
    if (id == NESTING)
        t_nested = Utf8(language.LoadResourceString(MakeId(GREETINGS), Interned("hello")));
    else if (id != GREETINGS)
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "no such description");
    const std::string identifier = IdText(language);
    DataDictionary translated;
    Result<Data> key = MakeInternedIdData(TRANSLATED_STRING_KEY);
    if (!key)
        return key.GetError();
    // Just "de-DE" gets the German text. For en-US, or without a language, the result is "Hello".
    Result<void> set = translated.SetData(key.GetValue(), TextData(identifier == "de-DE" ? "Hallo" : "Hello"));
    if (!set)
        return set.GetError();
    DataDescription made;
    set = made.SetEntry(Interned("hello"), translated);
    if (!set)
        return set.GetError();
    // Uses the same key as the translation above but holds an id instead of a String, so a lookup
    // has to convert it.
    DataDictionary named;
    set = named.SetData(key.GetValue(), IdData("net.zelvo.test.name"));
    if (!set)
        return set.GetError();
    set = made.SetEntry(Interned("named"), named);
    if (!set)
        return set.GetError();
    // The entry exists but holds no translation. That takes another path than a key that is
    // absent, and both must end in an empty string.
    set = made.SetEntry(Interned("untranslated"), DataDictionary());
    if (!set)
        return set.GetError();
    return made;
}

} // namespace

TEST_F(Languages, ResourceStringsWithoutADatabaseAreEmpty)
{
    Folders folders;
    folders.AddLanguage("de-DE", "Deutsch");
    ASSERT_TRUE(SetUpLanguages(folders, "de-DE"));
    // Asked directly, the database reports an error. The two string lookups below face the same
    // situation and give an empty string, so a caller cannot tell from the text why nothing was
    // found.
    ExpectError(
        DataDescriptionDatabaseImpl::LoadDescription(STRING_DESCRIPTION_CATEGORY, LanguageRef(), MakeId(GREETINGS)),
        CORE_ERROR::ILLEGAL_STATE, nullptr);
    EXPECT_EQ(Utf8(Resource::LoadResourceString(MakeId(GREETINGS), Interned("hello"))), "");
    EXPECT_EQ(Utf8(Resource::GetCurrentLanguage().LoadResourceString(MakeId(GREETINGS), Interned("hello"))), "");
}

TEST_F(Languages, ResourceStringsFromTheDescriptions)
{
    Folders folders;
    folders.AddLanguage("de-DE", "Deutsch");
    folders.AddLanguage("en-US", "English");
    // English is current, so the static lookups give "Hello" and cannot be mistaken for those on
    // the German reference.
    ASSERT_TRUE(SetUpLanguages(folders, "en-US"));
    (void)DataDescriptionDatabaseImpl::PrivateSetLoader(&FakeDatabase);
    const LanguageRef german = Resource::FindLanguage(MakeId("de-DE"));
    // Stays null on purpose: a lookup on an empty reference must give an empty string.
    const LanguageRef none;
    struct Row
    {
        const LanguageRef* language; // null: the static lookup in the current language (en-US)
        const char* description;
        const char* key;
        const char* expected;
    };
    // The first two rows differ in the language alone: German gives "Hallo", the current language
    // "Hello". The "named" row shows an id translation coming back as its text.
    const Row rows[] = {
        {&german, GREETINGS, "hello", "Hallo"},
        {nullptr, GREETINGS, "hello", "Hello"},
        {&german, GREETINGS, "missing", ""},
        {nullptr, GREETINGS, "missing", ""},
        {&german, "net.zelvo.test.missing", "hello", ""},
        {nullptr, "net.zelvo.test.missing", "hello", ""},
        {&german, GREETINGS, "untranslated", ""},
        {&german, GREETINGS, "named", "net.zelvo.test.name"},
        {&none, GREETINGS, "hello", ""},
    };
    for (const Row& row : rows)
    {
        const String text = row.language ? row.language->LoadResourceString(MakeId(row.description), Interned(row.key))
                                         : Resource::LoadResourceString(MakeId(row.description), Interned(row.key));
        EXPECT_EQ(Utf8(text), row.expected)
            << (row.language ? IdText(*row.language) : "static") << " " << row.description << " " << row.key;
    }

    // A String translation comes back as the very string the description holds.
    t_translation = nullptr;
    // The pointer was cleared just before, so a value in it afterwards comes from this lookup. The
    // table above already asked for this text, so the test also relies on the loader being called
    // again for a repeated lookup.
    const String hello = german.LoadResourceString(MakeId(GREETINGS), Interned("hello"));
    ASSERT_NE(t_translation, nullptr);
    EXPECT_EQ(hello.GetHeldImpl(), t_translation) << "the String itself, not a text made of it";

    // A lookup nested in a load, on the same language, completes.
    t_nested.clear();
    // The outer result and the text stored by the inner lookup are checked separately, as either
    // could go wrong alone. A lock held across the load and not re-entrant would hang here.
    EXPECT_EQ(Utf8(german.LoadResourceString(MakeId(NESTING), Interned("hello"))), "Hallo");
    EXPECT_EQ(t_nested, "Hallo");
}

TEST_F(Languages, ConcurrentLookupsOnOneLanguage)
{
    Folders folders;
    folders.AddLanguage("de-DE", "Deutsch");
    ASSERT_TRUE(SetUpLanguages(folders, "de-DE"));
    (void)DataDescriptionDatabaseImpl::PrivateSetLoader(&FakeDatabase);
    const LanguageRef german = Resource::GetCurrentLanguage();
    std::atomic<Int> wrong{0};
    std::vector<std::thread> threads;
    // Four threads with 200 rounds make 800 outer lookups. Each one nests another, so the loader
    // is entered 1600 times, often while another thread is inside it.
    for (int t = 0; t < 4; ++t)
    {
        // The lambda refers to locals of the test, so the threads must be joined before the
        // function ends. Mismatches are counted in an atomic and checked afterwards on the main
        // thread.
        threads.emplace_back(
            [&]
            {
                for (int i = 0; i < 200; ++i)
                {
                    if (Utf8(german.LoadResourceString(MakeId(NESTING), Interned("hello"))) != "Hallo")
                        wrong.fetch_add(1);
                }
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// ---------------------------------------------------------------------------------------------------------
// Two threads changing and reading the current language
// ---------------------------------------------------------------------------------------------------------

TEST_F(Languages, TwoThreadsSetAndGetTheCurrentLanguage)
{
    Folders folders;
    folders.AddLanguage("de-DE", "Deutsch");
    folders.AddLanguage("en-US", "English");
    ASSERT_TRUE(SetUpLanguages(folders, "en-US"));
    const LanguageRef languages[] = {Resource::FindLanguage(MakeId("de-DE")), Resource::FindLanguage(MakeId("en-US"))};
    // Both must be found before the threads start, since setting a null language fails and each
    // such round would count as a failure.
    ASSERT_TRUE(languages[0] && languages[1]);
    constexpr int ROUNDS = 1000;
    std::atomic<Int> failures{0};
    auto loop = [&](int first)
    {
        for (int i = 0; i < ROUNDS; ++i)
        {
            // The threads start at different entries: one goes 0, 1, 0, 1, the other 1, 0, 1, 0,
            // so they keep pulling the language apart. A real change also writes the preference
            // file, so writes from both threads must succeed too.
            if (!Resource::SetCurrentLanguage(languages[(first + i) % 2]))
                failures.fetch_add(1);
            // The other thread may have changed the language since the call above, so either name
            // is right here. What must not appear is a null reference or another text.
            LanguageRef current = Resource::GetCurrentLanguage();
            const std::string name = current ? Utf8(current.GetName()) : "";
            if (name != "Deutsch" && name != "English")
                failures.fetch_add(1);
        }
    };
    std::thread a(loop, 0);
    std::thread b(loop, 1);
    // Both threads must be done before the count is read and before the locals that the loop
    // refers to go away.
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    // The last one wins.
    LanguageRef current = Resource::GetCurrentLanguage();
    EXPECT_TRUE(current == languages[0] || current == languages[1]);
}

// ---------------------------------------------------------------------------------------------------------
// Interfaces, registration and the data type
// ---------------------------------------------------------------------------------------------------------

TEST_F(Languages, InterfaceTablesInSlotOrder)
{
    const char* const languageMethods[] = {
        "Free", "Alloc", "LoadResourceString", "GetName", "GetIdentifier", "GetFallbackLanguage", "ToString"};
    // An assertion that ends the test, because the loop below reads exactly seven descriptors and
    // seven names. A method added to the interface needs its name added here, at its own slot.
    ASSERT_EQ(LanguageInterface::METHOD_COUNT, 7);
    for (Int i = 0; i < 7; ++i)
        EXPECT_STREQ(LanguageInterface::_methodDescriptors[i].name, languageMethods[i]) << i;
    const char* const resourceMethods[] = {"GetDefaultLanguage", "GetCurrentLanguage",       "FindLanguage",
                                           "SetCurrentLanguage", "GetAllLanguages",          "LoadResourceString",
                                           "WriteLanguagePrf",   "ObservableLanguageChanged"};
    // As above, the count is settled before eight entries of both tables are read.
    ASSERT_EQ(ResourceInterface::METHOD_COUNT, 8);
    for (Int i = 0; i < 8; ++i)
        EXPECT_STREQ(ResourceInterface::_methodDescriptors[i].name, resourceMethods[i]) << i;
    EXPECT_STREQ(g_languageImplementation._implementationName, "LanguageImpl");
    EXPECT_STREQ(g_resourceImplementation._implementationName, "ResourceImpl");
    // The mask limits the check to the required flags; further flags may be set without failing
    // it.
    EXPECT_EQ(g_languageImplementation.GetFlags() & LANGUAGE_IMPLEMENTATION_FLAGS, LANGUAGE_IMPLEMENTATION_FLAGS);
    EXPECT_EQ(g_languageImplementation._staticDataType, LanguageType());
}

TEST_F(Languages, TheDataTypeOfTheRecords)
{
    const DataTypeImpl& type = *LanguageType();
    EXPECT_STREQ(type._id.GetText(), "net.zelvo.interface.language");
    EXPECT_EQ(UInt64(type._valueKind), 0x2000400000800u);
    Result<DataType> found = GetDataType(Id::FromLiteral("net.zelvo.interface.language"));
    ASSERT_TRUE(found);
    // Compared by address: the registry must hand out this very type object, not one with equal
    // content.
    EXPECT_EQ(found.GetValue().GetPointer(), &type);

    // A new instance is an empty record with its maker's reference.
    Result<void*> made = type._newInstance(&type);
    ASSERT_TRUE(made);
    EXPECT_EQ(Utf8(type._toString(&type, made.GetValue(), nullptr)), "");
    // AdoptReference takes over the reference that came with the new record without adding one.
    // The record is thus released with "empty", and the raw pointer must not be released
    // separately.
    LanguageRef empty = LanguageRef::AdoptReference(static_cast<LanguageImpl*>(made.GetValue()));
    EXPECT_EQ(Utf8(empty.GetName()), "");
    EXPECT_TRUE(empty.GetIdentifier().IsEmpty());

    Folders folders;
    folders.AddLanguage("de-DE", "Deutsch");
    ASSERT_TRUE(SetUpLanguages(folders, "de-DE"));
    // The calls below use the raw pointer from Get, so this reference must stay in scope to keep
    // the record alive.
    LanguageRef german = Resource::GetCurrentLanguage();
    EXPECT_EQ(Utf8(type._toString(&type, german.Get(), nullptr)), "de-DE");

    zelvotest::OutputCapture capture;
    // Even a record compared with itself is not equal and has no order, so values of this type
    // cannot be matched or sorted through these two functions. Comparing LanguageRef objects with
    // == is a separate path.
    EXPECT_FALSE(type._isEqual(&type, german.Get(), german.Get(), EQUALITY::SHALLOW));
    EXPECT_EQ(type._compare(&type, german.Get(), german.Get()), COMPARERESULT::INCOMPARABLE);
    ExpectError(type._describeIO(&type, nullptr), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);
}
