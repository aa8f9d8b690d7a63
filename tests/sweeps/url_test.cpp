// Allocation-failure sweeps of the Url on a running object system: both text forms read and written, names,
// attributes, normalization and relative Urls, and the IO and system error makers. A failed change leaves the
// Url as it was; a text form that cannot be made whole is the empty String, never a text with parts left out; an
// error maker never answers null.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "zelvo/errorbase.h"
#include "zelvo/errortypes.h"
#include "zelvo/iobrowse.h"
#include "zelvo/ioerror.h"
#include "zelvo/iohandler.h"
#include "zelvo/streamconversion.h"
#include "zelvo/systemerror.h"
#include "zelvo/url.h"
#include "zelvo_test/allocationsweep.h"
#include "zelvo_test/stringtext.h"
#include "zelvo_test/temporaryfolder.h"

using namespace zelvo;
using zelvotest::Str;
using zelvotest::SweepRow;
using zelvotest::SweepRun;
using zelvotest::Utf8;

namespace
{

class UrlSweep : public zelvotest::StartedSweepTest
{
};

// A text with every part: user information, a host, a path with characters the encoded form escapes, a query.
constexpr const char* FULL = "file://user:pw@host.example/dir one/sub/a b.txt?x=1&y=\xc3\xa4";
constexpr const char* FULL_ENCODED = "file://user:pw@host.example/dir%20one/sub/a%20b.txt?x=1&y=%C3%A4";
// A text whose user name, password and path hold escaped characters that would end them.
constexpr const char* ESCAPED = "file://us%40er%3A:p%2Fw@host/dir/a%3Fb%2525?x=1";
// Dot segments removed and the host in lower case.
constexpr NORMALIZEFLAGS NORMALIZE = NORMALIZEFLAGS::PATH_SEGMENT | NORMALIZEFLAGS::CASE;
// A Url with an embedded Url as its authority.
constexpr const char* EMBEDDED = "zip://[file:///home/user/archive.zip]/inner/dir/file.txt";

Url Parsed(const char* text)
{
    Url url;
    EXPECT_TRUE(url.SetUrl(Str(text), true)) << text;
    return url;
}

// What a maker answers: an error (never null); unless it fell back to a shared record, the Url and message.
void CheckIoError(SweepRun& run, const Error& made, const Url& url, const char* message)
{
    if (!run.Outcome(bool(made)))
        return;
    if (IsFallbackError(made) || run.Refused())
        return;
    run.Check(GetIoErrorUrl(made) == url, "the Url \"" + Utf8(GetIoErrorUrl(made).GetUrl()) + "\"");
    if (message)
    {
        const Char* text = GetErrorMessage(made);
        run.Check(text && std::string(text).find(message) != std::string::npos,
                  std::string("message \"") + (text ? text : "") + "\"");
    }
}

} // namespace

TEST_F(UrlSweep, TextForms)
{
    const Url full = Parsed(FULL);
    const Url embedded = Parsed(EMBEDDED);
    ASSERT_EQ(Utf8(full.GetUrl()), FULL);
    ASSERT_EQ(Utf8(full.GetUrlEncoded()), FULL_ENCODED);
    ASSERT_EQ(Utf8(embedded.GetUrl()), EMBEDDED);
    const Url escaped = Parsed(ESCAPED);
    ASSERT_EQ(Utf8(escaped.GetPath()), "dir/a?b%25");
    ASSERT_EQ(Utf8(escaped.GetStringAttribute(g_urlAttributeUserName)), "us@er:");
    ASSERT_EQ(Utf8(escaped.GetUrl()), ESCAPED);
    // A text form answers no failure: a text that could not be made whole is the empty String.
    auto written = [](SweepRun& run, const String& text, const char* expected)
    {
        if (run.Outcome(text.IsPopulated()))
            run.Check(Utf8(text) == expected, "the text is \"" + Utf8(text) + "\"");
    };
    Sweep({
        {"SetUrl",
         [&](SweepRun& run)
         {
             Url url = embedded;
             const String text = Str(FULL);
             run.Start();
             Result<void> set = url.SetUrl(text, true);
             if (run.Outcome(set))
                 run.Check(url.IsSameValue(full), "not the parsed Url");
             else
                 run.Check(url.IsSameValue(embedded), "a failed SetUrl changed the Url");
         }},
        {"SetUrl with escapes",
         [&](SweepRun& run)
         {
             Url url = embedded;
             const String text = Str(ESCAPED);
             run.Start();
             Result<void> set = url.SetUrl(text, true);
             if (run.Outcome(set))
                 run.Check(url.IsSameValue(escaped) &&
                               Utf8(url.GetStringAttribute(g_urlAttributeUserPassword)) == "p/w",
                           "not the parsed Url");
             else
                 run.Check(url.IsSameValue(embedded), "a failed SetUrl changed the Url");
         }},
        {"Url::FromString",
         [&](SweepRun& run)
         {
             const String text = Str(EMBEDDED);
             run.Start();
             Result<Url> url = Url::FromString(text);
             if (run.Outcome(url))
                 run.Check(url.GetValue().IsSameValue(embedded), "not the parsed Url");
         }},
        {"GetUrl",
         [&](SweepRun& run)
         {
             run.Start();
             written(run, full.GetUrl(), FULL);
         }},
        {"GetUrl with escapes",
         [&](SweepRun& run)
         {
             run.Start();
             written(run, escaped.GetUrl(), ESCAPED);
         }},
        {"GetUrl of an embedded Url",
         [&](SweepRun& run)
         {
             run.Start();
             written(run, embedded.GetUrl(), EMBEDDED);
         }},
        {"GetUrlEncoded",
         [&](SweepRun& run)
         {
             run.Start();
             written(run, full.GetUrlEncoded(), FULL_ENCODED);
         }},
    });
}

TEST_F(UrlSweep, NamesAttributesAndRelativeUrls)
{
    const Url directory = Parsed("file:///home/user/projects/zelvo");
    const Url inside = Parsed("file:///home/user/projects/zelvo/source/main.cpp");
    const Url dotted = Parsed("relative://Host.Example/home/user/./projects/../projects/zelvo/./a.txt");
    Result<Data> key = MakeAttributeKey(g_urlAttributeUserName);
    ASSERT_TRUE(key);
    Data value;
    ASSERT_TRUE(SetDataValue<String>(value, Str("a user name long enough for a block of its own")));
    // Warm what the first normalization and the first relative Url keep.
    ASSERT_TRUE(dotted.Normalize(NORMALIZE));
    ASSERT_TRUE(inside.GetRelativeUrl(directory));
    Sweep({
        {"Append",
         [&](SweepRun& run)
         {
             Url url = directory;
             const String name = Str("a name with spaces.txt");
             run.Start();
             Result<void> appended = url.Append(name);
             if (run.Outcome(appended))
                 run.Check(Utf8(url.GetUrl()) == "file:///home/user/projects/zelvo/a name with spaces.txt",
                           "the Url is \"" + Utf8(url.GetUrl()) + "\"");
             else
                 run.Check(url.IsSameValue(directory), "a failed Append changed the Url");
             run.Check(Utf8(directory.GetPath()) == "home/user/projects/zelvo", "the shared Url changed");
         }},
        {"SetData",
         [&](SweepRun& run)
         {
             Url url = directory;
             run.Start();
             Result<void> set = url.SetData(key.GetValue(), value, true);
             if (run.Outcome(set))
                 run.Check(Utf8(url.GetStringAttribute(g_urlAttributeUserName)) ==
                               "a user name long enough for a block of its own",
                           "the attribute is \"" + Utf8(url.GetStringAttribute(g_urlAttributeUserName)) + "\"");
             else
                 run.Check(url.GetPersistentData().IsEmpty() && url.IsSameValue(directory),
                           "a failed SetData changed the Url");
             run.Check(directory.GetPersistentData().IsEmpty(), "the shared Url changed");
         }},
        {"GetData",
         [&](SweepRun& run)
         {
             Url url = directory;
             run.Check(bool(url.SetData(key.GetValue(), value, true)), "the attribute could not be set");
             run.Start();
             Result<Data> read = url.GetData(key.GetValue());
             if (run.Outcome(read))
                 run.Check(!read.GetValue().IsEmpty(), "no value");
         }},
        {"Normalize",
         [&](SweepRun& run)
         {
             run.Start();
             Result<Url> normalized = dotted.Normalize(NORMALIZE);
             if (run.Outcome(normalized))
                 run.Check(Utf8(normalized.GetValue().GetUrl()) ==
                               "relative://host.example/home/user/projects/zelvo/a.txt",
                           "the Url is \"" + Utf8(normalized.GetValue().GetUrl()) + "\"");
         }},
        {"GetRelativeUrl",
         [&](SweepRun& run)
         {
             run.Start();
             Result<Url> relative = inside.GetRelativeUrl(directory);
             if (run.Outcome(relative))
                 run.Check(Utf8(relative.GetValue().GetUrl()) == "relative:///source/main.cpp",
                           "the Url is \"" + Utf8(relative.GetValue().GetUrl()) + "\"");
         }},
    });
}

TEST_F(UrlSweep, IoAndSystemErrors)
{
    const Url url = Parsed("file:///home/user/projects/zelvo/a file.txt");
    const String message = Str("the file could not be read to its end");
    const Error cause = MakeSystemError(ZELVO_SOURCE_LOCATION, 2);
    ASSERT_TRUE(cause);
    Sweep({
        zelvotest::Recovering({"IoErrorWithUrl",
                               [&](SweepRun& run)
                               {
                                   run.Start();
                                   CheckIoError(run, IoErrorWithUrl(ZELVO_SOURCE_LOCATION, url, message, cause), url,
                                                "the file could not be read to its end");
                               }}),
        zelvotest::Recovering({"IoErrorWithUrl of a C text",
                               [&](SweepRun& run)
                               {
                                   run.Start();
                                   CheckIoError(run, IoErrorWithUrl(ZELVO_SOURCE_LOCATION, url, "short read"), url,
                                                "short read");
                               }}),
        zelvotest::Recovering({"CreateIoErrorWithCause",
                               [&](SweepRun& run)
                               {
                                   run.Start();
                                   const Error made = CreateIoErrorWithCause(ZELVO_SOURCE_LOCATION, url, cause);
                                   CheckIoError(run, made, url, nullptr);
                               }}),
        zelvotest::Recovering({"UnknownFileSizeErrorWithUrl",
                               [&](SweepRun& run)
                               {
                                   run.Start();
                                   CheckIoError(run, UnknownFileSizeErrorWithUrl(ZELVO_SOURCE_LOCATION, url, message),
                                                url, "the file could not be read to its end");
                               }}),
        zelvotest::Recovering({"FileFormatErrorWithUrl",
                               [&](SweepRun& run)
                               {
                                   run.Start();
                                   CheckIoError(run, FileFormatErrorWithUrl(ZELVO_SOURCE_LOCATION, url, message), url,
                                                "the file could not be read to its end");
                               }}),
        zelvotest::Recovering({"MakeSystemError",
                               [&](SweepRun& run)
                               {
                                   run.Start();
                                   const Error made = MakeSystemError(ZELVO_SOURCE_LOCATION, 13);
                                   if (run.Outcome(bool(made)) && !run.Refused())
                                       run.Check(GetErrorObjectCode(made) == 13,
                                                 "code " + std::to_string(GetErrorObjectCode(made)));
                               }}),
    });
}

// The operations that answer a plain value: a refused allocation gives the value that stands for a failure (the
// empty name or Url, the Url unchanged, ERRORSTATE) with the out-of-memory error made the thread's current error,
// never a shorter name, a cleared path or NONEXISTENT.
TEST_F(UrlSweep, PlainAnswersMakeTheirErrorCurrent)
{
    const zelvotest::TemporaryFolder temporary("zelvo-sweep", "/tmp");
    ASSERT_TRUE(temporary.Ok());
    const std::string path = temporary.PathOf("a file.txt");
    FILE* created = std::fopen(path.c_str(), "w");
    ASSERT_NE(created, nullptr) << path;
    std::fclose(created);
    ASSERT_EQ(::symlink(path.c_str(), temporary.PathOf("a link").c_str()), 0);
    const Url file = Parsed(("file://" + path).c_str());
    const Url link = Parsed(("file://" + temporary.PathOf("a link")).c_str());
    const Url named = Parsed("file:///home/user/projects/a name long enough for a block of its own.tar.gz");
    const std::string directoryPath = "home/user/projects";
    auto currentIsOutOfMemory = [](SweepRun& run)
    {
        const Error current = GetCurrentError();
        run.Check(GetErrorKind(current) == CORE_ERROR::OUT_OF_MEMORY,
                  "the current error is \"" + zelvotest::SweepErrorText(current) + "\"");
    };
    SweepWarmed({
        {"GetName",
         [&](SweepRun& run)
         {
             run.Start();
             const String name = named.GetName();
             if (run.Outcome(name.IsPopulated()))
                 run.Check(Utf8(name) == "a name long enough for a block of its own.tar.gz",
                           "the name is \"" + Utf8(name) + "\"");
             else
                 currentIsOutOfMemory(run);
         }},
        {"GetDirectory",
         [&](SweepRun& run)
         {
             run.Start();
             const Url directory = named.GetDirectory();
             if (run.Outcome(!directory.IsEmpty()))
                 run.Check(Utf8(directory.GetPath()) == directoryPath,
                           "the directory is \"" + Utf8(directory.GetPath()) + "\"");
             else
                 currentIsOutOfMemory(run);
         }},
        {"ClearSuffix",
         [&](SweepRun& run)
         {
             Url url = named;
             run.Start();
             url.ClearSuffix();
             run.Stop();
             const std::string changed = Utf8(url.GetPath());
             if (run.Outcome(changed != Utf8(named.GetPath())))
                 run.Check(changed == "home/user/projects/a name long enough for a block of its own.tar",
                           "the path is \"" + changed + "\"");
             else
                 currentIsOutOfMemory(run);
         }},
        {"IoDetect",
         [&](SweepRun& run)
         {
             run.Start();
             const IODETECT detected = file.IoDetect();
             if (run.Outcome(detected != IODETECT::ERRORSTATE))
                 run.Check(detected == IODETECT::FILE, "detected " + std::to_string(Int32(detected)));
             else
                 currentIsOutOfMemory(run);
         }},
        {"IoDetectFollowingLinks",
         [&](SweepRun& run)
         {
             Url target;
             run.Start();
             const IODETECT detected = link.IoDetectFollowingLinks(target);
             if (run.Outcome(detected != IODETECT::ERRORSTATE))
                 run.Check(detected == IODETECT::FILE && target == file,
                           "detected " + std::to_string(Int32(detected)) + " at \"" + Utf8(target.GetUrl()) + "\"");
             else
                 currentIsOutOfMemory(run);
         }},
    });
}

// A folder listed to its end: the iterator made, then every entry; a refused allocation ends the listing with out
// of memory, never with entries left out.
TEST_F(UrlSweep, FolderListing)
{
    const zelvotest::TemporaryFolder temporary("zelvo-sweep", "/tmp");
    ASSERT_TRUE(temporary.Ok());
    const char* const base = temporary.Root().c_str();
    const std::set<std::string> names = {"first.txt", "second entry.txt", "third"};
    for (const std::string& name : names)
    {
        const std::string path = std::string(base) + "/" + name;
        FILE* file = std::fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr) << path;
        std::fclose(file);
    }
    const Url folder = Parsed((std::string("file://") + base).c_str());
    auto list = [&](SweepRun& run)
    {
        std::set<std::string> listed;
        run.Start();
        Result<IoBrowseRef> browse = folder.GetBrowseIterator(0);
        if (!browse)
        {
            run.Outcome(browse);
            return;
        }
        const IoBrowseRef& it = browse.GetValue();
        Result<void> walked = OK;
        for (int guard = 0; it.HasEntry() && guard < 100 && walked; ++guard)
        {
            // The name read for the check is not part of the listing.
            const Url current = it.GetCurrentPath();
            run.Stop();
            listed.insert(Utf8(current.GetName()));
            run.Start();
            walked = it.GetNext();
        }
        if (run.Outcome(walked))
            run.Check(listed == names, "not every entry listed");
    };
    {
        SweepRun warm(_allocator, 0);
        list(warm);
        for (const std::string& problem : warm.Problems())
            ADD_FAILURE() << "warming: " << problem;
    }
    Sweep("Url::GetBrowseIterator of a file folder, walked to its end", list);
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
}

// The scheme cache rebuilt after it was emptied: a refused allocation may leave a scheme out of this look-up, but
// never out of the next one, which rebuilds the cache and finds the "file" handler again.
TEST_F(UrlSweep, TheSchemeCacheIsRebuiltAfterARefusal)
{
    auto lookUp = [](SweepRun& run)
    {
        FreeIoHandlerSchemeCache();
        run.Start();
        const IoHandlerRef handler = GetHandlerForScheme(URL_SCHEME_FILE);
        run.Outcome(bool(handler));
        run.Check(bool(GetHandlerForScheme(URL_SCHEME_FILE)), "the next look-up finds no \"file\" handler");
    };
    SweepWarmed({zelvotest::Recovering({"GetHandlerForScheme after the cache was emptied", lookUp})});
}
