// Lookups and walks on eight threads while one thread inserts and erases 10,000 entries: every lookup answers null
// or the live value of the entry asked for, and no value is destructed or freed while a reader may still use it.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "registry_support.h"
#include "zelvo/registrybase.h"

using namespace zelvo;
using registrytest::ErrorText;

namespace
{

// A value that knows its entry and is poisoned by its destructor.
struct Checked
{
    Int key = -1;
    Int check = 0;

    static Int CheckOf(Int key) { return key * 7919 + 13; }
    ~Checked()
    {
        key = -999;
        check = -999;
    }
};

constinit DataTypeImpl g_checkedType = MakeNativeDataType<Checked>(Id::FromLiteral("test.checked"));

constexpr int ENTRY_COUNT = 10000;
constexpr int LIVE_WINDOW = 32;
constexpr int READERS = 8;

struct EntryIds
{
    std::vector<std::string> texts;
    std::vector<Id> ids;
    EntryIds()
    {
        texts.reserve(ENTRY_COUNT);
        for (int i = 0; i < ENTRY_COUNT; ++i)
            texts.push_back("net.zelvo.test.concurrent." + std::to_string(i));
        for (const std::string& text : texts)
        {
            Id id;
            EXPECT_TRUE(Id::Init(id, text.c_str(), false));
            ids.push_back(id);
        }
    }
};

// A pause between the lookup and the use of its answer, so that the writer may erase meanwhile.
void Pause(unsigned& seed)
{
    seed = seed * 1103515245u + 12345u;
    for (unsigned spin = (seed >> 16) % 64; spin > 0; --spin)
        std::atomic_signal_fence(std::memory_order_seq_cst);
    if ((seed >> 8) % 16 == 0)
        std::this_thread::yield();
}

TEST(RegistryConcurrency, LookupsBesideAWriterSeeNullOrTheLiveValue)
{
    static EntryIds entries;
    Result<RegistryImpl*> made =
        RegistryImpl::Create(Id::FromLiteral("net.zelvo.registry.test.concurrent"), &g_checkedType);
    ASSERT_TRUE(made) << ErrorText(made.GetError());
    RegistryImpl* registry = made.GetValue();

    std::atomic<int> progress{0};
    std::atomic<bool> done{false};
    std::atomic<long> wrong{0};
    std::atomic<long> found{0};
    std::atomic<long> walked{0};

    std::vector<std::thread> readers;
    for (int r = 0; r < READERS; ++r)
    {
        readers.emplace_back(
            [&, r]
            {
                unsigned seed = 17u * unsigned(r) + 1u;
                while (!done.load(std::memory_order_acquire))
                {
                    seed = seed * 1103515245u + 12345u;
                    int at = progress.load(std::memory_order_relaxed) - int((seed >> 16) % (2 * LIVE_WINDOW));
                    if (at < 0 || at >= ENTRY_COUNT)
                        continue;
                    Id slot{};
                    auto* value = static_cast<const Checked*>(
                        RegistryImpl::FindEntryValue(registry, entries.ids[size_t(at)], &g_checkedType, &slot));
                    if (!value)
                        continue;
                    Pause(seed);
                    if (value->key != at || value->check != Checked::CheckOf(at) || !(slot == entries.ids[size_t(at)]))
                        wrong.fetch_add(1);
                    found.fetch_add(1, std::memory_order_relaxed);
                }
            });
    }
    // One walker: every entry of the map it holds is alive and consistent.
    std::thread walker(
        [&]
        {
            unsigned seed = 99;
            while (!done.load(std::memory_order_acquire))
            {
                RegistryIterator* iterator = RegistryImpl::PrivateCreateIterator(registry);
                if (!iterator)
                {
                    wrong.fetch_add(1);
                    break;
                }
                for (; iterator->HasValue(); iterator->MoveToNext())
                {
                    auto* value = static_cast<const Checked*>(iterator->GetEntry(&g_checkedType));
                    Pause(seed);
                    if (!value || value->check != Checked::CheckOf(value->key) ||
                        !(iterator->GetId() == entries.ids[size_t(value->key)]))
                        wrong.fetch_add(1);
                    walked.fetch_add(1, std::memory_order_relaxed);
                }
                iterator->Free();
            }
        });

    bool writerOk = true;
    for (int i = 0; i < ENTRY_COUNT && writerOk; ++i)
    {
        Checked value;
        value.key = i;
        value.check = Checked::CheckOf(i);
        writerOk = bool(RegistryImpl::InsertEntry(registry, entries.ids[size_t(i)],
                                                  ForwardingDataPtr::Copy(g_checkedType, value), nullptr));
        progress.store(i, std::memory_order_relaxed);
        // The first erase waits until the readers and the walker have met live entries, so what the test
        // checks does not depend on how the threads happened to be scheduled (bounded, never a hang).
        if (i == LIVE_WINDOW)
        {
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while ((found.load() == 0 || walked.load() == 0) && std::chrono::steady_clock::now() < limit)
                std::this_thread::yield();
        }
        if (i >= LIVE_WINDOW)
            writerOk = writerOk && bool(RegistryImpl::EraseEntry(registry, entries.ids[size_t(i - LIVE_WINDOW)]));
    }
    for (int i = ENTRY_COUNT - LIVE_WINDOW; i < ENTRY_COUNT && writerOk; ++i)
        writerOk = bool(RegistryImpl::EraseEntry(registry, entries.ids[size_t(i)]));
    done.store(true, std::memory_order_release);
    for (std::thread& reader : readers)
        reader.join();
    walker.join();

    EXPECT_TRUE(writerOk);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(found.load(), 0) << "the readers met live entries";
    EXPECT_GT(walked.load(), 0);
    EXPECT_EQ(RegistryImpl::GetCount(registry), 0);
    EXPECT_EQ(RegistryImpl::GetRetiredCount(registry), ENTRY_COUNT) << "every erased entry waits for the registry";
    RegistryImpl::Free(registry);
    EXPECT_EQ(RegistryImpl::Find(Id::FromLiteral("net.zelvo.registry.test.concurrent")), nullptr);
}

} // namespace
