// The shell walker over the in-memory provider: resolving Urls to folders and files, reopening from the reuse cache,
// the failures of resolution and listing, the details and their variant types, the texts of result codes and the
// conversion of variant dates, and the apartment entry of a walker.
#include <gtest/gtest.h>

#include <thread>

#include "fakenamespace.h"
#include "sys_posix/zelvo/system_posix.h"
#include "zelvo/errortypes.h"
#include "zelvo/ioerror.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/startedobjectsystem.h"

using namespace zelvo;
using namespace walkertest;

namespace
{

// The tests drive a walker directly, below the connection and browse classes. Open binds it to a
// Url and answers whether that is a folder or a file. For a folder, Next then fetches one item at
// a time, and HasEntry turns false once the listing has ended. The nodes phone, dcim and photo are
// kept so that a test can add items or make calls fail after the tree is built.
class Walker : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_started.Ok());
        phone = fake.root->Add("Phone", SHELL_ATTR_FOLDER);
        dcim = phone->Add("DCIM", SHELL_ATTR_FOLDER);
        // The content is 8 bytes long, the size the stream's Stat is checked for below.
        photo = dcim->Add("a.jpg", SHELL_ATTR_STREAM, "JPEGDATA");
        fake.root->Add("C:", SHELL_ATTR_FOLDER | SHELL_ATTR_FILESYSTEM);
    }
    static PidlBrowseState Make() { return MakeWalker(); }

    zelvotest::Started _started;
    InstalledFake fake;
    std::shared_ptr<FakeNode> phone;
    std::shared_ptr<FakeNode> dcim;
    std::shared_ptr<FakeNode> photo;
};

TEST_F(Walker, EmptyPathIsTheRootFolder)
{
    PidlBrowseState walker = Make();
    Result<IODETECT> opened = walker.Open(U("storage:///"));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened.GetValue(), IODETECT::DIRECTORY);
    // The root lists its items without the file-system one.
    ASSERT_TRUE(walker.Next());
    ASSERT_TRUE(walker.HasEntry());
    EXPECT_EQ(Text(walker.GetDisplayName()), "Phone");
    EXPECT_EQ(Text(walker.GetParsingName()), "fake:Phone");
    EXPECT_TRUE(walker.IsDirectory());
    // Only C: is left, and it is passed over as a file system item. The call still succeeds, and
    // the end shows only in HasEntry.
    ASSERT_TRUE(walker.Next());
    EXPECT_FALSE(walker.HasEntry());
}

TEST_F(Walker, FileOpensWithItsStreamAndReopensFromTheCache)
{
    const Url url = U("storage:///Phone/DCIM/a.jpg");
    {
        // This walker lives in a block of its own. It is gone before the second one opens the same
        // Url, so the binding found then comes from the cache and not from a walker still in use.
        PidlBrowseState walker = Make();
        Result<IODETECT> opened = walker.Open(url);
        ASSERT_TRUE(opened) << Text(GetErrorObjectMessage(opened.GetError()));
        EXPECT_EQ(opened.GetValue(), IODETECT::FILE);
        ASSERT_TRUE(walker.GetStream());
        UInt64 size = 0;
        EXPECT_EQ(walker.GetStream()->Stat(size), SHELL_S_OK);
        EXPECT_EQ(size, 8u);
    }
    // Within the lifetime the binding comes back from the cache without a listing.
    fake.counters.enumObjects = 0;
    PidlBrowseState again = Make();
    Result<IODETECT> reopened = again.Open(url);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened.GetValue(), IODETECT::FILE);
    EXPECT_TRUE(again.GetStream());
    EXPECT_EQ(fake.counters.enumObjects.load(), 0);
    // A neighbour of a cached folder is resolved from that folder: one listing, not three.
    dcim->Add("b.jpg", SHELL_ATTR_STREAM, "B");
    // The same walker can be opened again for another Url. Only DCIM is listed to find the new
    // name; the root and Phone are not listed again.
    Result<IODETECT> neighbour = again.Open(U("storage:///Phone/DCIM/b.jpg"));
    ASSERT_TRUE(neighbour);
    EXPECT_EQ(neighbour.GetValue(), IODETECT::FILE);
    EXPECT_EQ(fake.counters.enumObjects.load(), 1);
}

TEST_F(Walker, ResolutionFailures)
{
    // Gives the file itself a child. A path that goes on past a file is still refused, with the
    // message about the part count and not with "Path not found."
    photo->Add("never", 0);
    struct Row
    {
        const char* url;
        const char* message;
    };
    // The first row differs from the tree only in the case of "phone", so names are compared with
    // case. In the last row C: exists, but as a file system item it cannot be reached through this
    // scheme.
    const Row rows[] = {
        {"storage:///phone/DCIM", "Path not found."},
        {"storage:///Phone/DCIM/a.jpg/more", "Unexpected part count."},
        {"storage:///C:", "Path not found."},
    };
    for (const Row& row : rows)
    {
        PidlBrowseState walker = Make();
        Result<IODETECT> opened = walker.Open(U(row.url));
        ASSERT_FALSE(opened) << row.url;
        EXPECT_TRUE(IsIoError(opened.GetError())) << row.url;
        EXPECT_EQ(Text(GetErrorObjectMessage(opened.GetError())), row.message) << row.url;
        // The walker stays usable.
        Result<IODETECT> root = walker.Open(U("storage:///"));
        ASSERT_TRUE(root);
        EXPECT_EQ(root.GetValue(), IODETECT::DIRECTORY);
    }
    PidlBrowseState unbound = Make();
    // Next needs a successful Open before it; a new walker has no folder to list.
    ExpectError(unbound.Next(), CORE_ERROR::ILLEGAL_STATE, "No binding to start folder");
}

TEST_F(Walker, ItemsWithoutNamesAreSkippedAndListingsEnd)
{
    auto nameless = dcim->Add("hidden", SHELL_ATTR_STREAM);
    // The item is in the listing but cannot tell its name. One such item must neither end the
    // listing nor make it fail, so z.jpg behind it is still found.
    nameless->failDisplayName = true;
    dcim->Add("z.jpg", SHELL_ATTR_STREAM);
    PidlBrowseState walker = Make();
    ASSERT_TRUE(walker.Open(U("storage:///Phone/DCIM")));
    std::vector<std::string> names;
    for (int guard = 0; guard < 10; ++guard)
    {
        ASSERT_TRUE(walker.Next());
        if (!walker.HasEntry())
            break;
        names.push_back(Text(walker.GetDisplayName()));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a.jpg", "z.jpg"}));
    // A folder that cannot be listed (E_NOTIMPL) is an empty listing; another failure is an error with its text.
    phone->enumCode = SHELL_E_NOTIMPL;
    // Drops the bindings made above, so that Phone is resolved anew with the changed code.
    ReuseResourceCache::ShutDown();
    ReuseResourceCache::Reopen();
    ASSERT_TRUE(walker.Open(U("storage:///Phone")));
    ASSERT_TRUE(walker.Next());
    EXPECT_FALSE(walker.HasEntry());
    phone->enumCode = SHELL_E_FAIL;
    // Open succeeds even though Phone cannot be listed, because resolving it lists only its
    // parent. The failure comes with Next. The cache is not emptied this time and the new code is
    // still met, so the listing itself is not kept.
    ASSERT_TRUE(walker.Open(U("storage:///Phone")));
    Result<void> failed = walker.Next();
    ASSERT_FALSE(failed);
    EXPECT_EQ(Text(GetErrorObjectMessage(failed.GetError())), "Error 0x80004005: Unspecified error");
}

TEST_F(Walker, DetailsByVariantTypeAreKeptPerProperty)
{
    // The four details cover the ways a value can turn out. The FILETIME and the DATE 25569.0 both
    // mean the start of 1970 and give 0. The DATE 3e6 lies beyond 2958465, the last day of the
    // year 9999, and cannot be converted. A string is no type for a size.
    photo->created.value.type = SHELL_VT_FILETIME;
    photo->created.value.ui8 = 116444736000000000ull;
    photo->modified.value.type = SHELL_VT_DATE;
    photo->modified.value.date = 25569.0;
    photo->accessed.value.type = SHELL_VT_DATE;
    photo->accessed.value.date = 3e6;
    photo->size.value.type = SHELL_VT_BSTR;
    PidlBrowseState walker = Make();
    const Url folder = U("storage:///Phone/DCIM");
    ASSERT_TRUE(walker.Open(folder));
    ASSERT_TRUE(walker.Next());
    ASSERT_TRUE(walker.HasEntry());
    fake.counters.details = 0;
    Result<UniversalDateTime> created = walker.GetTime(IOTIMEMODE::CREATED, folder);
    ASSERT_TRUE(created);
    EXPECT_EQ(Int64(created.GetValue()._timestamp), 0);
    Result<UniversalDateTime> modified = walker.GetTime(IOTIMEMODE::MODIFIED, folder);
    ASSERT_TRUE(modified);
    EXPECT_EQ(Int64(modified.GetValue()._timestamp), 0);
    ExpectError(walker.GetTime(IOTIMEMODE::ACCESSED, folder), CORE_ERROR::UNKNOWN, "Cannot convert PROPVARIANT");
    ExpectError(walker.GetSize(folder), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
    // Read once per item.
    EXPECT_EQ(fake.counters.details.load(), 4);

    // A failing detail is an IO error with the caller's Url and the code's text; the others stay readable.
    auto other = dcim->Add("b.jpg", SHELL_ATTR_STREAM, "12345");
    other->modified.code = SHELL_E_FAIL;
    other->created.value.type = SHELL_VT_FILETIME;
    // 86400 seconds after the start of 1970, which is one day.
    other->created.value.ui8 = 116444736000000000ull + 10000000ull * 86400;
    // Moving on must drop what was kept for a.jpg. Its size was refused as a string, while b.jpg
    // answers the length of "12345", which is 5.
    ASSERT_TRUE(walker.Next());
    ASSERT_TRUE(walker.HasEntry());
    Result<UniversalDateTime> failed = walker.GetTime(IOTIMEMODE::MODIFIED, folder);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(IsIoError(failed.GetError()));
    EXPECT_EQ(Text(GetErrorObjectMessage(failed.GetError())),
              "Error 0x80004005: Unspecified error (" + Text(folder.ToString()) + ")");
    Result<Int64> size = walker.GetSize(folder);
    ASSERT_TRUE(size);
    EXPECT_EQ(size.GetValue(), 5);
    Result<UniversalDateTime> day = walker.GetTime(IOTIMEMODE::CREATED, folder);
    ASSERT_TRUE(day);
    EXPECT_EQ(Int64(day.GetValue()._timestamp), 86400);
}

TEST(WalkerTexts, ResultCodes)
{
    // The second text counts from 0x80040200, so 0x80040205 gives #5. Codes without a known text
    // repeat the number in hexadecimal.
    const std::pair<UInt32, const char*> rows[] = {
        {0x80004001u, "Error 0x80004001: Not implemented"},
        {0x80040205u, "Error 0x80040205: IDispatch error #5"},
        {0x80070999u, "Error 0x80070999: Unknown error 0x80070999"},
        {0x80001234u, "Error 0x80001234: Unknown error 0x80001234"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(Text(HResultToString(Int32(row.first))), row.second);
    // A Windows code with an errno behind it gets the system's text of that errno.
    const std::string missing = Text(HResultToString(Int32(0x80070002u)));
    EXPECT_EQ(missing.rfind("Error 0x80070002: ", 0), 0u) << missing;
    EXPECT_GT(missing.size(), std::string("Error 0x80070002: ").size());
    EXPECT_EQ(missing.find("Unknown error"), std::string::npos) << missing;
}

TEST(WalkerTexts, VariantDates)
{
    struct Row
    {
        Float64 date;
        Bool ok;
        Int64 seconds;
    };
    // A variant date counts days from 30 December 1899, and 25569 of them lead to 1970: 0.0 gives
    // -25569 * 86400 = -2209161600. In a negative date the fraction still runs forward within its
    // day, so -1.25 is one day back and then 6 hours on: -86400 + 21600. The range runs from the
    // year 100 to the end of 9999, and one day beyond either end is refused.
    const Row rows[] = {
        {25569.0, true, 0},
        {25569.5, true, 43200},
        {0.0, true, -2209161600},
        {-1.25, true, -2209161600 - 86400 + 21600},
        {-657434.0, true, -59011459200},
        {2958465.0, true, 253402214400},
        {-657435.0, false, 0},
        {2958466.0, false, 0},
        {3e6, false, 0},
    };
    for (const Row& row : rows)
    {
        ShellSystemTime time;
        ASSERT_EQ(VariantTimeToSystemTime(row.date, time), row.ok) << row.date;
        if (row.ok)
        {
            EXPECT_EQ(SystemTimeToUnixSeconds(time), row.seconds) << row.date;
        }
    }
    ShellSystemTime time;
    ASSERT_TRUE(VariantTimeToSystemTime(25569.75, time));
    EXPECT_EQ(time.year, 1970);
    EXPECT_EQ(time.month, 1);
    EXPECT_EQ(time.day, 1);
    // Three quarters of a day are 18 hours. The weekday counts from Sunday as 0, so 4 is a
    // Thursday.
    EXPECT_EQ(time.hour, 18);
    EXPECT_EQ(time.dayOfWeek, 4);
}

// A walker enters its thread into the apartment and leaves it again, so a thread ends where it started.
TEST(WalkerApartment, EntryIsUndoneAtDestruction)
{
    zelvotest::Started started;
    ASSERT_TRUE(started.Ok());
    Int32 during = 0;
    Int32 after = 0;
    // An apartment belongs to a thread, so the test uses a new one that has not entered any.
    std::thread thread(
        [&]
        {
            {
                PidlBrowseState walker = MakeWalker();
                during = PosixCoGetApartmentType(nullptr);
                // A second walker on the same thread enters once more. Both are destroyed at the
                // end of the block, and the thread counts as not initialized only if both entries
                // have been undone.
                PidlBrowseState nested = MakeWalker();
            }
            after = PosixCoGetApartmentType(nullptr);
        });
    thread.join();
    EXPECT_EQ(during, HRESULT_S_OK);
    EXPECT_EQ(after, CO_E_NOTINITIALIZED);
}

} // namespace
