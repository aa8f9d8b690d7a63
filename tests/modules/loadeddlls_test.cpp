// The list of loaded libraries under concurrency: records appended while other threads walk the list, records
// dying while they are delivered.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "zelvo/dll.h"

using namespace zelvo;

namespace
{

TEST(LoadedDllList, AppendsAndWalksRace)
{
    constexpr int WRITERS = 2;
    constexpr int READERS = 2;
    constexpr int RECORDS = 200;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::atomic<int> writersDone{0};
    std::vector<DllRef> kept[WRITERS];
    std::vector<std::thread> threads;
    for (int writer = 0; writer < WRITERS; ++writer)
        threads.emplace_back(
            [&, writer]
            {
                for (int i = 0; i < RECORDS && std::chrono::steady_clock::now() < deadline; ++i)
                {
                    Result<DllRef> record = DllInterface::GetModule(reinterpret_cast<void*>(UIntPtr(i + 1) << 12),
                                                                    UInt32(::getpid()));
                    ASSERT_TRUE(record);
                    ASSERT_TRUE(LoadedDllList::Append(record.GetValue().GetPointer()));
                    // Every other record dies at once: its slot turns null.
                    if (i % 2 == 0)
                        kept[writer].push_back(record.GetValue());
                }
                writersDone.fetch_add(1);
            });
    std::atomic<long> delivered{0};
    for (int reader = 0; reader < READERS; ++reader)
        threads.emplace_back(
            [&]
            {
                while (writersDone.load() < WRITERS && std::chrono::steady_clock::now() < deadline)
                {
                    Result<Bool> walked = DllInterface::GetLoadedDlls(DllReceiver(
                        [&](const DllRef& library) -> Result<Bool>
                        {
                            EXPECT_NE(library.GetPointer(), nullptr);
                            delivered.fetch_add(1, std::memory_order_relaxed);
                            return true;
                        }));
                    EXPECT_TRUE(walked && walked.GetValue());
                }
            });
    for (std::thread& thread : threads)
        thread.join();

    long live = 0;
    Result<Bool> walked = DllInterface::GetLoadedDlls(DllReceiver(
        [&](const DllRef&) -> Result<Bool>
        {
            ++live;
            return true;
        }));
    ASSERT_TRUE(walked);
    EXPECT_EQ(live, long(kept[0].size() + kept[1].size()));
    LoadedDllList::Free();
}

} // namespace
