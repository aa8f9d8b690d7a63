// The cached folders under many threads: one determination, equal answers, nothing leaked or released twice.
#include <mutex>
#include <set>

#include "application_fixture.h"
#include "zelvo_test/objectsystemenvironment.h"
#include "zelvo_test/racingthreads.h"

namespace
{

using namespace zelvo;
using namespace apptest;

using ApplicationConcurrency = ApplicationTest;

TEST_F(ApplicationConcurrency, SixteenThreadsAskTheCachedFolders)
{
    // Start() resets the application state, so the threads of each round meet folders that have
    // not been asked for yet.
    for (int round = 0; round < 20; ++round)
    {
        ASSERT_TRUE(Start());
        std::mutex lock;
        std::set<std::string> prefs;
        std::set<std::string> desktop;
        std::set<const void*> prefsBlocks;
        zelvotest::RunTogether(16,
                               [&](int t)
                               {
                                   // Odd threads ask for the preferences first and even threads
                                   // for the desktop, eight each, so both folders are raced for at
                                   // once and in opposite orders.
                                   const APPLICATION_URLTYPE first =
                                       t % 2 ? APPLICATION_URLTYPE::PREFS_DIR : APPLICATION_URLTYPE::DESKTOP_DIR;
                                   const APPLICATION_URLTYPE second =
                                       t % 2 ? APPLICATION_URLTYPE::DESKTOP_DIR : APPLICATION_URLTYPE::PREFS_DIR;
                                   Result<Url> a = Ask(first);
                                   Result<Url> b = Ask(second);
                                   const Result<Url>& p = first == APPLICATION_URLTYPE::PREFS_DIR ? a : b;
                                   const Result<Url>& d = first == APPLICATION_URLTYPE::PREFS_DIR ? b : a;
                                   // Taken only after both requests: a lock around them would put
                                   // the threads in a queue and there would be no race. It guards
                                   // the three sets.
                                   std::lock_guard<std::mutex> guard(lock);
                                   prefs.insert(UrlText(p));
                                   desktop.insert(UrlText(d));
                                   // The address tells the one cached Url from equal Urls made by
                                   // separate determinations, which the text alone could not.
                                   if (p)
                                       prefsBlocks.insert(p.GetValue().GetImpl());
                               });
        ASSERT_EQ(prefs.size(), 1u);
        ASSERT_EQ(desktop.size(), 1u);
        // One determination: every thread got the one cached Url.
        ASSERT_EQ(prefsBlocks.size(), 1u);
        EXPECT_EQ(*prefs.begin(), FileText(Home() / ".config" / "Zelvo" / "bin_39BD3435"));
        EXPECT_EQ(*desktop.begin(), FileText(Home() / "Desktop"));
        Stop();
    }
}

} // namespace
