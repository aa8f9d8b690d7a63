// IO handlers: the scheme lookup and its cache, the defaults of the handler base and the removal of dot segments,
// and lookups from many threads while handlers come and go.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "url_support.h"
#include "zelvo/errortypes.h"
#include "zelvo/ioerror.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/startedobjectsystem.h"

using namespace zelvo;
using namespace urltest;

namespace
{

constexpr Id DEMO = Id::FromLiteral("demo");

class Handlers : public ::testing::Test
{
protected:
    // A fatal failure in SetUp makes googletest skip the test body, so no test looks up handlers
    // without a started object system.
    void SetUp() override { ASSERT_TRUE(_started.Ok()); }
    // As a fixture member it outlives the handles that are locals of a test body, so entries are
    // erased while the object system still runs.
    zelvotest::Started _started;
};

TEST_F(Handlers, LookupFollowsTheRegistry)
{
    // "demo" has no handler until a test registers one; "relative" and "authority" are found
    // without any registration here.
    EXPECT_FALSE(GetHandlerForScheme(DEMO));
    EXPECT_TRUE(GetHandlerForScheme(URL_SCHEME_RELATIVE));
    EXPECT_TRUE(GetHandlerForScheme(URL_SCHEME_AUTHORITY));
    // A handler registered afterwards is found by the next lookup, and gone after its entry is.
    RegistrationHandle demo = Register(HANDLER::DEMO);
    IoHandlerRef found = GetHandlerForScheme(DEMO);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found.GetUrlScheme() == DEMO);
    // An owned copy of the scheme text finds it too.
    Id copy = {};
    ASSERT_TRUE(Id::Init(copy, "demo", -1, true));
    EXPECT_TRUE(GetHandlerForScheme(copy) == found);
    Id::ReleaseText(copy);
    // The test drops its own reference before the entry is erased, so the null answer below does
    // not depend on a handler kept alive here.
    found.Reset();
    demo.Reset();
    EXPECT_FALSE(GetHandlerForScheme(DEMO));
}

TEST_F(Handlers, OfTwoHandlersOfOneSchemeTheLastVisitedWins)
{
    // Both entries use the same component; the differing entry names keep them from sharing the id
    // that the default name "demo" would give.
    RegistrationHandle first = Register(HANDLER::DEMO, "first");
    RegistrationHandle second = Register(HANDLER::DEMO, "second");
    // The registry's order decides; find it with its own iterator.
    RegistryImpl* registry = RegistryImpl::Find(IOHANDLER_REGISTRY_ID);
    RegistryIterator* iterator = RegistryImpl::PrivateCreateIterator(registry);
    ASSERT_NE(iterator, nullptr);
    const void* last = nullptr;
    // The walk covers the whole registry and overwrites the match each time, so "last" ends as the
    // "demo" handler visited last. Entries that yield no handler reference are skipped.
    for (; iterator->HasValue(); iterator->MoveToNext())
    {
        const auto* handler = static_cast<const IoHandlerRef*>(iterator->GetEntry(&GetIoHandlerRefDataType()));
        if (handler && handler->GetUrlScheme() == DEMO)
            last = handler->GetPointer();
    }
    // Only an address was kept from the walk; it is compared below and not dereferenced.
    iterator->Free();
    EXPECT_EQ(GetHandlerForScheme(DEMO).GetPointer(), last);
}

TEST_F(Handlers, AHandlerReleasedWhileCachedReadsAsNull)
{
    RegistrationHandle count = Register(HANDLER::COUNT);
    constexpr Id COUNT = Id::FromLiteral("count");
    ASSERT_TRUE(GetHandlerForScheme(COUNT));
    // The counter is global and the first lookup may already have raised it, so the test compares
    // with this snapshot instead of with a fixed number.
    const int calls = g_schemeCalls.load();
    // The cache is not rebuilt while the stamp stays: no scheme is asked again.
    ASSERT_TRUE(GetHandlerForScheme(COUNT));
    EXPECT_EQ(g_schemeCalls.load(), calls);
    count.Reset();
    EXPECT_FALSE(GetHandlerForScheme(COUNT));
}

TEST_F(Handlers, Defaults)
{
    // Both handlers fill only the scheme slot, so what differs between them below comes from the
    // scheme.
    RegistrationHandle demo = Register(HANDLER::DEMO);
    RegistrationHandle ftp = Register(HANDLER::FTP);
    Url url = Parse("demo://h/a");
    // The default joins with "/" only when there is a path already: "a" and "b" give "a/b", an
    // empty path gives just "b".
    ASSERT_TRUE(url.Append(Str("b")));
    EXPECT_EQ(Text(url.GetPath()), "a/b");
    Url bare;
    ASSERT_TRUE(bare.Append(Str("b")));
    EXPECT_EQ(Text(bare.GetPath()), "b");
    EXPECT_TRUE(bare.GetScheme() == URL_SCHEME_RELATIVE);
    Url base = Parse("demo://h/a");
    for (const char* name : {"x/y", "b/"})
    {
        // Each name starts from a fresh copy, so one refused append cannot influence the next.
        Url target = base;
        ExpectError(target.Append(Str(name)), CORE_ERROR::ILLEGAL_ARGUMENT,
                    (std::string("'") + name + "' contains '/' as illegal character (adding to demo://h/a).").c_str());
    }
    Url backslash = base;
    ExpectError(backslash.Append(Str("c\\d")), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
    Url onFtp = Parse("ftp://h/a");
    // The same kind of name that "demo" refuses is accepted for "ftp", and its backslash stays in
    // the path unchanged.
    ASSERT_TRUE(onFtp.Append(Str("c\\d")));
    EXPECT_EQ(Text(onFtp.GetPath()), "a/c\\d");
    Url relative;
    ASSERT_TRUE(relative.SetScheme(URL_SCHEME_RELATIVE));
    // With false the backslash is stored as it is; AppendUrl then turns it into a separator, so
    // "a" plus "c\d" becomes "a/c/d".
    ASSERT_TRUE(relative.SetPath(Str("c\\d"), false));
    Url appended = base;
    ASSERT_TRUE(appended.AppendUrl(relative));
    EXPECT_EQ(Text(appended.GetPath()), "a/c/d");
    Url wrongScheme = base;
    // The Url to append has to be relative: even one with the base's own scheme and host is
    // refused.
    ExpectError(wrongScheme.AppendUrl(Parse("demo://h/x")), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);

    Url root;
    ASSERT_TRUE(root.SetScheme(DEMO));
    Result<UrlImpl*> writable = Url::MakeWritable(root);
    ASSERT_TRUE(writable);
    // The path is written straight into the implementation, past the treatment SetPath gives a
    // leading "/". Removing the name leaves an empty path, and a second removal has nothing to
    // take and fails.
    writable.GetValue()->_path = Str("/");
    ASSERT_TRUE(root.RemoveName());
    EXPECT_EQ(Text(root.GetPath()), "");
    ExpectError(root.RemoveName(), CORE_ERROR::ILLEGAL_STATE, "RemoveName: Nothing to remove from .");

    IoHandlerRef handler = GetHandlerForScheme(DEMO);
    Result<IoConnectionRef> connection = handler.OpenConnection(base);
    ASSERT_FALSE(connection);
    EXPECT_EQ(Text(GetErrorObjectMessage(connection.GetError())), "OpenConnection not implemented: demo://h/a.");
    Url dotted = Parse("demo://H.X/a/./b/../c");
    // In "a/./b/../c" the "." is dropped and ".." cancels "b", which leaves "a/c".
    Result<Url> segments = handler.Normalize(dotted, NORMALIZEFLAGS::PATH_SEGMENT);
    ASSERT_TRUE(segments);
    EXPECT_EQ(Text(segments.GetValue().GetPath()), "a/c");
    // CASE alone lowers the host "H.X" to "h.x" and leaves the dot segments standing.
    Result<Url> cased = handler.Normalize(dotted, NORMALIZEFLAGS::CASE);
    ASSERT_TRUE(cased);
    EXPECT_EQ(Text(cased.GetValue().GetUrl()), "demo://h.x/a/./b/../c");
    // Without a host the result still has an "authority" Url with an empty path, and the path "A"
    // keeps its upper case.
    Result<Url> noAuthority = handler.Normalize(Parse("demo:///A"), NORMALIZEFLAGS::CASE);
    ASSERT_TRUE(noAuthority);
    EXPECT_TRUE(noAuthority.GetValue().GetAuthority().GetScheme() == URL_SCHEME_AUTHORITY);
    EXPECT_EQ(Text(noAuthority.GetValue().GetAuthority().GetPath()), "");
    EXPECT_EQ(Text(noAuthority.GetValue().GetPath()), "A");
}

TEST_F(Handlers, RemoveDotSegments)
{
    // A ".." at the very start is dropped, so "../a" gives "a". In "a/../.." the first ".." uses
    // up "a" and the second finds nothing left, which is an error.
    struct Row
    {
        const char* path;
        const char* result; // null: above the root
    } rows[] = {{"a/b/../c", "a/c"}, {"./a", "a"}, {"../a", "a"}, {"a/../..", nullptr}, {"", ""}};
    for (const Row& row : rows)
    {
        Url url = Parse("demo://h");
        ASSERT_TRUE(url.SetPath(Str(row.path), false));
        Result<Url> resolved = RemoveDotSegments(url);
        if (!row.result)
        {
            ASSERT_FALSE(resolved) << row.path;
            EXPECT_TRUE(ErrorImplements(resolved.GetError(), IoErrorInterface::_declaration));
            // The error carries the Url as it was passed in, with its dot segments.
            EXPECT_TRUE(GetIoErrorUrl(resolved.GetError()) == url);
            // The expected text is that of the one failing row; a further row with a null result
            // needs its own message.
            EXPECT_EQ(Text(GetErrorObjectMessage(resolved.GetError())),
                      "can't go higher in hierarchy than root (demo://h/a/../..)");
            continue;
        }
        ASSERT_TRUE(resolved) << row.path;
        EXPECT_EQ(Text(resolved.GetValue().GetPath()), row.result) << row.path;
        EXPECT_EQ(Text(resolved.GetValue().GetAuthority().GetPath()), "h");
        EXPECT_TRUE(resolved.GetValue().GetScheme() == url.GetScheme());
    }
}

// Lookups on many threads while a handler is registered and erased again: every answer is null or a live handler
// of the scheme asked for.
TEST_F(Handlers, LookupsWhileHandlersComeAndGo)
{
    // The readers capture these locals by reference, so every thread must be joined before the
    // function returns.
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
    {
        readers.emplace_back(
            [&]
            {
                while (!stop.load())
                {
                    IoHandlerRef handler = GetHandlerForScheme(DEMO);
                    // Null is a correct answer here, because the handler may be unregistered at
                    // that moment; a handler of another scheme is not.
                    if (handler && !(handler.GetUrlScheme() == DEMO))
                        wrong.fetch_add(1);
                    // This handler stays registered throughout, so a null answer would mean that a
                    // change to the "demo" entry lost an unrelated scheme.
                    if (!GetHandlerForScheme(URL_SCHEME_RELATIVE))
                        wrong.fetch_add(1);
                }
            });
    }
    // The loop ends after 200 rounds or 60 seconds, whichever comes first, so a slow machine does
    // not stall the run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int round = 0; round < 200 && std::chrono::steady_clock::now() < deadline; ++round)
    {
        // The handle dies at the end of each round and erases the entry; the yield gives the
        // readers a chance to run while it exists.
        RegistrationHandle demo = Register(HANDLER::DEMO);
        std::this_thread::yield();
    }
    // The flag must be set before the joins, since the readers loop until they see it.
    stop.store(true);
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
