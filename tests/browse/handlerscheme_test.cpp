// The scheme "handler": the listing of the other schemes' roots over a registry of test handlers, the diagnostic
// line of a root that cannot be browsed, the empty listing, and its role as the fallback of normalization.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io_support.h"
#include "testschemes.h"
#include "zelvo/errortypes.h"
#include "zelvo/iobrowse.h"
#include "zelvo/iohandler.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/outputcapture.h"
#include "zelvo_test/startedobjectsystem.h"

using namespace zelvo;
using iotest::MessageOf;
using iotest::Text;

namespace
{

constexpr Id LISTED_REGISTRY = Id::FromLiteral("net.zelvo.test.registry.listedhandlers");

// Lists handlers in a registry of its own, so each test decides exactly which schemes the
// "handler" scheme gets to see.
class HandlerScheme : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_started.Ok());
        _demo = browsetest::RegisterDemoHandler();
        _noBrowse = browsetest::RegisterNoBrowseHandler();
        Result<RegistryImpl*> made = RegistryImpl::Create(LISTED_REGISTRY, &GetIoHandlerRefDataType());
        ASSERT_TRUE(made);
        _registry = made.GetValue();
        // From here until TearDown the listing reads this registry instead of its usual one.
        PrivateSetHandlerBrowseRegistry(LISTED_REGISTRY);
    }
    // The order matters: the listing is first turned away from the test registry, then the entries
    // are released, and the registry they belong to is freed last.
    void TearDown() override
    {
        PrivateSetHandlerBrowseRegistry(Id());
        _entries.clear();
        RegistryImpl::Free(_registry);
    }
    // The handler of the scheme, listed under the entry id.
    void List(const char* entryId, const char* scheme)
    {
        // Finds the handler through its scheme, so it must already be registered: "demo" and
        // "nobrowse" are by SetUp.
        IoHandlerRef handler = GetHandlerForScheme(browsetest::SchemeUrl(scheme).GetScheme());
        ASSERT_TRUE(handler) << scheme;
        Id id = {};
        ASSERT_TRUE(Id::Init(id, entryId, -1, false));
        Result<RegistrationHandle> entry =
            RegistryImpl::Register(_registry, id, ForwardingDataPtr::Copy(GetIoHandlerRefDataType(), handler));
        ASSERT_TRUE(entry);
        // The handle is kept so that the entry lasts until TearDown clears the vector.
        _entries.push_back(std::move(entry.GetValue()));
    }

    // Declared first and so destroyed last, after the handles of the two test handlers.
    zelvotest::Started _started;
    RegistrationHandle _demo;
    RegistrationHandle _noBrowse;
    RegistryImpl* _registry = nullptr;
    std::vector<RegistrationHandle> _entries;
};

// Of the four listed handlers only "demo" appears: "file" and "handler" are left out, and
// "nobrowse" yields a diagnostic line instead of an entry.
TEST_F(HandlerScheme, ListsTheBrowsableRootsOfTheOtherSchemes)
{
    List("test.file", "file");
    List("test.demo", "demo");
    List("test.nobrowse", "nobrowse");
    List("test.handler", "handler");
    zelvotest::OutputCapture capture;
    const Url root = browsetest::SchemeUrl("handler");
    Result<IoBrowseRef> browse = root.GetBrowseIterator(0);
    ASSERT_TRUE(browse) << MessageOf(browse.GetError());
    const IoBrowseRef& it = browse.GetValue();
    EXPECT_TRUE(it.GetBasePath().IsEmpty());
    EXPECT_TRUE(it.GetBasePath().GetScheme().IsEmpty());
    ASSERT_TRUE(it.HasEntry());
    EXPECT_EQ(Int(it.IoGetFlags()), Int(IOBROWSEFLAGS::IS_DIRECTORY));
    EXPECT_EQ(Text(it.GetExtraData()), "demo");
    EXPECT_TRUE(it.GetCurrentPath() == browsetest::SchemeUrl("demo"));
    EXPECT_TRUE(it.GetCurrentPath().GetPath().IsEmpty());
    EXPECT_EQ(it.GetSize(), -1);
    ExpectError(it.IoGetAttributes(), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);
    ExpectError(it.IoGetTime(IOTIMEMODE::MODIFIED), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);
    ASSERT_TRUE(it.GetNext());
    EXPECT_FALSE(it.HasEntry());
    EXPECT_TRUE(it.GetCurrentPath().IsEmpty());
    EXPECT_TRUE(it.GetExtraData().IsEmpty());
    // Another step past the end succeeds here, unlike in the file iterator, which answers
    // ILLEGAL_STATE.
    ASSERT_TRUE(it.GetNext());

    int named = 0;
    for (const zelvotest::OutputCapture::Line& line : zelvotest::OutputCapture::Entries())
    {
        if (line.text.find("nobrowse: ") != std::string::npos)
        {
            ++named;
            EXPECT_TRUE((line.flags & OUTPUT::DIAGNOSTIC) != OUTPUT::NONE);
        }
    }
    // Counted before the reset below, which builds the list anew. Exactly one line also means that
    // "file" and "handler" are not reported in this way.
    EXPECT_EQ(named, 1);

    // Reset builds the list again.
    ASSERT_TRUE(it.ResetIterator());
    EXPECT_TRUE(it.HasEntry());

    // A copy of the iterator is refused.
    ObjectRef shared = it.GetObject();
    // With two references to the object, making one writable needs a copy, and this iterator does
    // not provide one.
    ExpectError(ObjectRef::MakeWritable(shared), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);
}

// SetUp has registered the handlers of "demo" and "nobrowse", but they are not in the test
// registry. The empty result therefore also shows that the listing reads only the registry it was
// given.
TEST_F(HandlerScheme, WithOnlyFileAndHandlerTheListingIsEmpty)
{
    List("test.file", "file");
    List("test.handler", "handler");
    Result<IoBrowseRef> browse = browsetest::SchemeUrl("handler").GetBrowseIterator(0);
    ASSERT_TRUE(browse);
    EXPECT_FALSE(browse.GetValue().HasEntry());
    EXPECT_TRUE(browse.GetValue().GetCurrentPath().IsEmpty());
}

TEST_F(HandlerScheme, ConnectionDefaultsAndTheNormalizationFallback)
{
    Url url = browsetest::SchemeUrl("handler");
    ASSERT_TRUE(url.SetPath(StringFromCString("x/y"), false));
    EXPECT_EQ(int(url.IoDetect()), int(IODETECT::ERRORSTATE));
    Result<IoConnectionRef> connection = url.OpenConnection();
    // Opening a connection succeeds although the scheme has no content to read; the failure comes
    // only with the input stream.
    ASSERT_TRUE(connection && connection.GetValue());
    EXPECT_TRUE(connection.GetValue().GetUrl() == url);
    EXPECT_FALSE(connection.GetValue().OpenInputStream(OPENSTREAMFLAGS::NONE));

    // A scheme without a handler is normalized by the "handler" handler, whose Normalize is the base's.
    Url orphan = browsetest::SchemeUrl("noschemehandler");
    ASSERT_TRUE(orphan.SetPath(StringFromCString("a/./b/../c"), false));
    Result<Url> normalized = orphan.Normalize(NORMALIZEFLAGS::PATH_SEGMENT);
    Result<Url> byBase = IoHandlerDefaults::Normalize(orphan, NORMALIZEFLAGS::PATH_SEGMENT);
    ASSERT_TRUE(normalized && byBase);
    EXPECT_TRUE(normalized.GetValue() == byBase.GetValue());
    // Guards the comparison above: if both calls merely returned their input, they would agree and
    // prove nothing.
    EXPECT_FALSE(normalized.GetValue() == orphan);
    Result<Url> ioNormalized = orphan.IoNormalize(NORMALIZEFLAGS::PATH_SEGMENT);
    ASSERT_TRUE(ioNormalized);
    EXPECT_TRUE(ioNormalized.GetValue() == byBase.GetValue());
    EXPECT_TRUE(GetHandlerForScheme(URL_SCHEME_HANDLER));
}

} // namespace
