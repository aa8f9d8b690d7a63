// Fuzz target of the language folder reader (InitLanguages over a resource and a preference folder). The input
// describes the folders: its part before the first 0x01 byte is the preference file "language.prf" (none when
// empty: the start-up language is then set to "zz"), and every further part is one language folder, "name" or
// "name\x02content" (with a "language.txt" of that content). Names are made fit for a folder (no "/" or zero
// byte, not "." or "..", at most 64 bytes, bytes of ill-formed UTF-8 become "x") and for a Url (no "\", which the
// listing skips with a message); a name that comes again is left out. Each input gets fresh folders of its own.
// Besides the sanitizers' findings it aborts when an answer breaks what the set-up documents:
// - the folders are taken in the order of their names' bytes; one without "language.txt" is no language; the
//   first whose name line is empty fails the set-up with "Invalid language name"; a set-up fails otherwise only
//   over a name file that is not well-formed UTF-8 (one that does not decode cannot be read);
// - after a set-up every language found has its folder's name as identifier and the first line of its
//   "language.txt" (up to CR, LF or zero, trailing characters up to U+0020 removed) as name, which is never
//   empty; without any, the built-in "en-US" named "English" is the one language;
// - the current language is the one named exactly like the start-up language, else the first whose primary
//   subtag matches its primary subtag, else the default (en-US when it is installed); a preference file of
//   well-formed UTF-8 without a byte-order mark gives its text as the start-up language.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "zelvo/errorbase.h"
#include "zelvo/language.h"
#include "zelvo_test/kernelfolder.h"

#include "fuzzsupport.h"

using namespace zelvo;

namespace
{

std::string g_root;

[[noreturn]] void Fail(const char* property, const std::string& detail = std::string())
{
    zelvofuzz::FailOnInput("language_folder", property, detail);
}

std::string FolderName(std::string name)
{
    if (name.size() > 64)
        name.resize(64);
    for (char& c : name)
        if (c == '/' || c == '\\' || c == 0)
            c = '_';
    if (!zelvofuzz::IsWellFormedUtf8(reinterpret_cast<const unsigned char*>(name.data()), name.size()))
        for (char& c : name)
            if (static_cast<unsigned char>(c) >= 0x80)
                c = 'x';
    if (name.empty() || name == "." || name == "..")
        name = "_" + name;
    return name;
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out)
        Fail("a file of the fixture is written", path);
}

std::size_t PrimaryLength(const std::string& text)
{
    const std::size_t dash = text.find('-', 1);
    return dash == std::string::npos || text.empty() ? text.size() : dash;
}

// The name line of well-formed UTF-8 content without a byte-order mark, as the set-up documents it.
bool ExpectedName(const std::string& content, std::string& name)
{
    if (!zelvofuzz::IsWellFormedUtf8(reinterpret_cast<const unsigned char*>(content.data()), content.size()) ||
        content.compare(0, 3, "\xEF\xBB\xBF") == 0)
        return false;
    name = content.substr(0, content.find_first_of(std::string("\r\n\0", 3)));
    // Trimming takes every trailing character up to U+0020, control characters included.
    while (!name.empty() && static_cast<unsigned char>(name.back()) <= 0x20)
        name.pop_back();
    return true;
}

std::string IdText(const Id& id)
{
    return std::string(id.GetText(), size_t(id.GetLength()));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char pattern[] = "/tmp/language_folder_fuzz_XXXXXX";
    if (!::mkdtemp(pattern))
        Fail("a folder for the run is made");
    g_root = pattern;
    static const std::string root = g_root;
    std::atexit(
        []
        {
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
        });
    zelvofuzz::StartObjectSystemForTheRun();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    zelvofuzz::SetInput(data, size);
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> parts;
    for (std::size_t start = 0;;)
    {
        const std::size_t end = input.find('\x01', start);
        parts.push_back(input.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }

    std::error_code ignored;
    std::filesystem::remove_all(g_root + "/resource", ignored);
    std::filesystem::remove_all(g_root + "/prefs", ignored);
    const std::string languageFolder = g_root + "/resource/language";
    std::filesystem::create_directories(languageFolder, ignored);
    std::filesystem::create_directories(g_root + "/prefs", ignored);

    // name -> content (has a name file when the part had a \x02).
    std::map<std::string, std::pair<bool, std::string>> folders;
    for (std::size_t i = 1; i < parts.size(); ++i)
    {
        const std::size_t mark = parts[i].find('\x02');
        const std::string name = FolderName(parts[i].substr(0, mark));
        if (folders.count(name))
            continue;
        const bool hasFile = mark != std::string::npos;
        const std::string content = hasFile ? parts[i].substr(mark + 1) : std::string();
        folders[name] = {hasFile, content};
        if (::mkdir((languageFolder + "/" + name).c_str(), 0700) != 0)
            Fail("a language folder of the fixture is made", name);
        if (hasFile)
            WriteFile(languageFolder + "/" + name + "/" + LANGUAGE_NAME_FILE, content);
    }
    const std::string& preference = parts[0];
    if (preference.empty())
        SetStartupLanguage(StringFromCString("zz"));
    else
    {
        WriteFile(g_root + "/prefs/" + LANGUAGE_PREFERENCE_FILE, preference);
        SetStartupLanguage(String());
    }

    FreeLanguages();
    if (!zelvotest::SetKernelFolderPath(APPLICATION_URLTYPE::RESOURCE_DIR, (g_root + "/resource").c_str()) ||
        !zelvotest::SetKernelFolderPath(APPLICATION_URLTYPE::PREFS_DIR, (g_root + "/prefs").c_str()))
        Fail("the kernel's folders are set");
    const Result<void> setUp = InitLanguages();

    // The model: the folders in the order of their bytes (std::string compares as unsigned bytes).
    std::vector<std::string> languages;
    bool fails = false;
    bool undecided = false; // a name file the model cannot decode (not well-formed UTF-8)
    for (const auto& [name, entry] : folders)
    {
        if (!entry.first)
            continue;
        std::string line;
        const bool known = ExpectedName(entry.second, line);
        undecided = undecided || !known;
        if (known && line.empty())
        {
            fails = true;
            break;
        }
        languages.push_back(name);
    }
    if (fails)
    {
        // An earlier name file the model cannot decode may fail the set-up first.
        if (!setUp && undecided)
        {
            FreeLanguages();
            return 0;
        }
        if (setUp || std::string(GetErrorMessage(setUp.GetError())) != INVALID_LANGUAGE_NAME_MESSAGE)
            Fail("a name file with an empty first line fails the set-up with \"Invalid language name\"",
                 setUp ? "succeeded" : GetErrorMessage(setUp.GetError()));
        FreeLanguages();
        return 0;
    }
    if (!setUp)
    {
        // A name file that is not well-formed UTF-8 may decode to an empty line, or not decode at all (a UTF-16 or
        // UTF-32 mark with a unit cut short): a name file that cannot be read fails the set-up.
        if (undecided)
        {
            FreeLanguages();
            return 0;
        }
        Fail("the set-up succeeds", GetErrorMessage(setUp.GetError()));
    }

    const std::string startup = zelvofuzz::Utf8Text(GetStartupLanguage());
    const bool plainPreference =
        zelvofuzz::IsWellFormedUtf8(reinterpret_cast<const unsigned char*>(preference.data()), preference.size()) &&
        preference.compare(0, 3, "\xEF\xBB\xBF") != 0;
    if (preference.empty() ? startup != "zz" : plainPreference && startup != preference)
        Fail("the preference file's text is the start-up language", startup);

    Result<BaseArray<LanguageRef>> all = Resource::GetAllLanguages();
    if (!all)
        Fail("the languages are listed");
    std::vector<std::string> found;
    for (const LanguageRef& language : all.GetValue())
    {
        const std::string identifier = IdText(language.GetIdentifier());
        const std::string name = zelvofuzz::Utf8Text(language.GetName());
        found.push_back(identifier);
        if (name.empty() || name.find_first_of(std::string("\r\n\0", 3)) != std::string::npos ||
            static_cast<unsigned char>(name.back()) <= 0x20)
            Fail("a language's name is one non-empty line without trailing blanks", identifier + ": " + name);
        const auto folder = folders.find(identifier);
        std::string line;
        if (folder != folders.end() && folder->second.first && ExpectedName(folder->second.second, line) &&
            line != name)
            Fail("a language's name is the first line of its name file", identifier + ": " + name);
    }
    std::sort(found.begin(), found.end());
    if (languages.empty())
    {
        if (found != std::vector<std::string>{"en-US"} ||
            zelvofuzz::Utf8Text(Resource::FindLanguage(BUILTIN_LANGUAGE_ID).GetName()) != BUILTIN_LANGUAGE_NAME)
            Fail("without installed languages the built-in one is the only one");
        FreeLanguages();
        return 0;
    }
    if (found != languages)
        Fail("the languages are the folders with a name file",
             std::to_string(found.size()) + " for " + std::to_string(languages.size()));

    // The current language.
    std::string current;
    for (const std::string& name : languages)
        if (name == startup)
            current = name;
    if (current.empty())
        for (const std::string& name : languages)
            if (name.compare(0, PrimaryLength(name), startup, 0, PrimaryLength(startup)) == 0 &&
                PrimaryLength(name) == PrimaryLength(startup))
            {
                current = name;
                break;
            }
    const std::string defaultLanguage = IdText(Resource::GetDefaultLanguage().GetIdentifier());
    if (folders.count("en-US") && folders["en-US"].first && defaultLanguage != "en-US")
        Fail("en-US is the default when it is installed", defaultLanguage);
    if (current.empty())
        current = defaultLanguage;
    const std::string currentFound = IdText(Resource::GetCurrentLanguage().GetIdentifier());
    if (currentFound != current)
        Fail("the current language is the exact, else the primary-subtag match, else the default",
             currentFound + " for " + current);
    FreeLanguages();
    return 0;
}
