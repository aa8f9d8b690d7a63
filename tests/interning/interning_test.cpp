// Interned ids: one shared record per text under concurrent interning, counting and freeing, literal and copied
// texts, static records behind the bit-3 tag, the block checks, equality, unique hashes, and lookups racing the
// last release of a record.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <xxhash.h>

#include "zelvo/corehooks.h"
#include "zelvo/errorbase.h"
#include "zelvo/internedid.h"
#include "zelvo/refcount.h"

using namespace zelvo;

namespace
{

// Counts the blocks handed back through CountingFree since SetUp. The tests compare differences of
// this count, never its absolute value. Relaxed order is enough because it is read after the
// worker threads are joined or on the thread that did the freeing.
std::atomic<Int> g_frees{0};
std::atomic<Int> g_allocs{0};
// Only compared with an address taken while the record was alive. The block behind it is gone, so
// it must never be dereferenced.
std::atomic<const void*> g_lastFreed{nullptr};
std::atomic<Bool> g_failAlloc{false};

// Passes every block on to the default Free, so a block allocated before the hook went in can be
// released through it just as well. The address is noted before the block is given up.
void CountingFree(void* block)
{
    g_frees.fetch_add(1, std::memory_order_relaxed);
    g_lastFreed.store(block, std::memory_order_relaxed);
    CoreHookDefaults::Free(block);
}

// While g_failAlloc is set every request through the hook answers null. Only blocks really handed
// out are counted, so g_allocs minus g_frees is the number of blocks still held, which
// EmptyShardsGiveTheirBucketsBack depends on.
void* MaybeFailingAlloc(Int size, Bool clear, const SourceLocation* location)
{
    if (g_failAlloc.load(std::memory_order_relaxed))
        return nullptr;
    void* block = CoreHookDefaults::Alloc(size, clear, location);
    if (block)
        g_allocs.fetch_add(1, std::memory_order_relaxed);
    return block;
}

class Interning : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The counters are zeroed before the hooks go in, so no call the hooks count can be wiped
        // out afterwards.
        g_frees = 0;
        g_allocs = 0;
        g_lastFreed = nullptr;
        g_failAlloc = false;
        g_coreHooks.free.store(&CountingFree, std::memory_order_release);
        g_coreHooks.alloc.store(&MaybeFailingAlloc, std::memory_order_release);
    }
    void TearDown() override
    {
        // Records that outlive a test can still be freed after this, since both hooks only forward
        // to the defaults restored here.
        g_coreHooks.free.store(&CoreHookDefaults::Free, std::memory_order_release);
        g_coreHooks.alloc.store(&CoreHookDefaults::Alloc, std::memory_order_release);
    }
};

// One holder adds 16 to this word, so n holders read as 16 * n: one gives 16, three give 48. The
// id comes in by reference, as a copy would add a holder of its own.
UInt64 CountWord(const InternedId& id)
{
    return ReferenceCountWord(id.GetRecord());
}

// The text is copied (false), so callers may pass the c_str() of a temporary. A failure is
// recorded but does not stop the test, and the caller then gets an empty id.
InternedId Intern(const Char* text)
{
    InternedId id;
    EXPECT_TRUE(InternedId::InitFromCharPtr(id, text, false).IsOk()) << text;
    return id;
}

} // namespace

TEST_F(Interning, SixteenThreadsShareOneRecordPerText)
{
    constexpr int THREADS = 16;
    constexpr int PER_THREAD = 10000;
    constexpr int TEXTS = 40000; // thread t takes texts t * 2500 ... + 9999: every text has four holders
    std::vector<std::string> texts;
    for (int i = 0; i < TEXTS; ++i)
        texts.push_back("net.zelvo.test.shared." + std::to_string(i));
    // Other records may already live in the process, so the test checks the growth of the table
    // and not its size.
    Int before = GetInternedIdCount();

    // The outer vector has its full size before any thread starts and is not resized again. Each
    // thread then touches only its own held[t], so no lock is needed.
    std::vector<std::vector<InternedId>> held(THREADS);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
    {
        threads.emplace_back(
            [&, t]
            {
                held[t].resize(PER_THREAD);
                for (int k = 0; k < PER_THREAD; ++k)
                {
                    // The modulo wraps the last threads round: thread 15 starts at text 37500,
                    // reaches 39999 after 2500 steps and goes on with texts 0 to 7499.
                    const std::string& text = texts[(t * 2500 + k) % TEXTS];
                    // Failures are counted and checked after the join, because an ASSERT in here
                    // would leave only the lambda and not the test.
                    if (!InternedId::InitFromCharPtr(held[t][k], text.c_str(), false).IsOk())
                        failures.fetch_add(1);
                }
            });
    }
    for (auto& thread : threads)
        thread.join();
    ASSERT_EQ(failures.load(), 0);
    // 160000 internings of 40000 texts must leave exactly one record for each text.
    EXPECT_EQ(GetInternedIdCount(), before + TEXTS);

    // Zero means that no holder of this text has been seen yet. The first handle found becomes the
    // one that the other holders must match.
    std::vector<UIntPtr> handleOf(TEXTS, 0);
    std::vector<int> holders(TEXTS, 0);
    for (int t = 0; t < THREADS; ++t)
    {
        for (int k = 0; k < PER_THREAD; ++k)
        {
            int index = (t * 2500 + k) % TEXTS;
            const InternedId& id = held[t][k];
            ASSERT_FALSE(id.IsStatic());
            // Heap records lie on 16-byte boundaries, which leaves the low four bits of the handle
            // zero. Bit 3 among them is the static tag, so a set bit would make a counted record
            // look static.
            ASSERT_EQ(id.GetHandle() & 15, 0u) << "heap record with a tag bit, text " << index;
            if (handleOf[index] == 0)
                handleOf[index] = id.GetHandle();
            ASSERT_EQ(id.GetHandle(), handleOf[index]) << "two records for text " << index;
            ++holders[index];
        }
    }
    for (int i = 0; i < TEXTS; ++i)
    {
        // AddHandleReference takes one counted reference for the raw handle and Adopt takes it
        // over without counting again. With four holders the word is then 16 * (4 + 1) = 80, and
        // the probe gives its share back at the end of the round.
        InternedId probe = InternedId::Adopt(InternedId::AddHandleReference(handleOf[i]));
        ASSERT_EQ(CountWord(probe), UInt64(16 * (holders[i] + 1))) << "text " << i;
        ASSERT_STREQ(probe.GetText(), texts[i].c_str());
    }
    Int freesBefore = g_frees.load();
    held.clear();
    // The probes are gone by now, so held has the last references. The difference must be exact:
    // one block for each record and nothing besides.
    EXPECT_EQ(g_frees.load() - freesBefore, TEXTS);
    EXPECT_EQ(GetInternedIdCount(), before);
}

TEST_F(Interning, FreedWithTheLastHolder)
{
    InternedId first = Intern("net.zelvo.test.lastholder");
    const void* record = first.GetRecord();
    InternedId second = first;
    InternedId third = Intern("net.zelvo.test.lastholder");
    EXPECT_EQ(third, first);
    // Three holders at 16 each: the interned one, its copy and the second interning of the same
    // text. The table's own entry adds nothing, or the record could never reach its last release.
    EXPECT_EQ(CountWord(first), 48u);

    struct Step
    {
        InternedId* holder;
        Int freesAfter;
    };
    // The release order differs from the order of creation, so that it is the count that decides
    // and not who made the record. The word goes 48, 32, 16, and only the third Clear frees.
    Step steps[] = {{&second, 0}, {&first, 0}, {&third, 1}};
    Int start = g_frees.load();
    for (size_t i = 0; i < std::size(steps); ++i)
    {
        steps[i].holder->Clear();
        EXPECT_EQ(g_frees.load() - start, steps[i].freesAfter) << "release " << i;
    }
    EXPECT_EQ(g_lastFreed.load(), record);
}

// Once every record a shard held is gone, the memory shutdown's step takes its buckets too, so that the interning
// keeps no block of its own; a later interning makes them again.
TEST_F(Interning, EmptyShardsGiveTheirBucketsBack)
{
    // Gives back buckets that earlier tests left in empty shards. Otherwise the later call would
    // free blocks allocated before allocsBefore was taken, and allocations and frees would not
    // balance.
    PrivateFreeEmptyInternedIdShards();
    const Int count = GetInternedIdCount();
    const Int allocsBefore = g_allocs.load();
    const Int freesBefore = g_frees.load();
    constexpr Int TEXTS = 2000;
    {
        std::vector<InternedId> held;
        for (Int i = 0; i < TEXTS; ++i)
            held.push_back(Intern(("net.zelvo.test.shard." + std::to_string(i)).c_str()));
        EXPECT_EQ(GetInternedIdCount(), count + TEXTS);
    }
    EXPECT_EQ(GetInternedIdCount(), count);
    // The records are freed, the buckets of the shards they filled are still there.
    EXPECT_GT(g_allocs.load() - allocsBefore, g_frees.load() - freesBefore);
    PrivateFreeEmptyInternedIdShards();
    EXPECT_EQ(g_allocs.load() - allocsBefore, g_frees.load() - freesBefore);
    // A second call finds nothing more to give back.
    const Int frees = g_frees.load();
    PrivateFreeEmptyInternedIdShards();
    EXPECT_EQ(g_frees.load(), frees);
    // The shard for this text may have just lost its buckets, so this lookup has to cope with a
    // shard that has none and build them anew.
    InternedId again = Intern("net.zelvo.test.shard.again");
    EXPECT_STREQ(again.GetText(), "net.zelvo.test.shard.again");
    EXPECT_EQ(GetInternedIdCount(), count + 1);
}

TEST_F(Interning, InitReleasesThePreviousRecord)
{
    InternedId id = Intern("net.zelvo.test.previous");
    const void* previous = id.GetRecord();
    Int start = g_frees.load();
    ASSERT_TRUE(InternedId::Init(id, Id::FromLiteral("net.zelvo.test.next")).IsOk());
    // id was the only holder, so replacing its record takes the old count from 16 to 0 and frees
    // exactly one block.
    EXPECT_EQ(g_frees.load() - start, 1);
    EXPECT_EQ(g_lastFreed.load(), previous);
    EXPECT_STREQ(id.GetText(), "net.zelvo.test.next");
    // Interning the text the target already holds keeps its one reference.
    ASSERT_TRUE(InternedId::Init(id, Id::FromLiteral("net.zelvo.test.next")).IsOk());
    // A second Init that took a new reference without giving up the old one would leave 32 here,
    // and the record would never be freed.
    EXPECT_EQ(CountWord(id), 16u);
}

TEST_F(Interning, LiteralTextsAreKeptCopiedOnesCopied)
{
    // Static storage, because with true the record keeps this very pointer and the text must live
    // as long as the record does.
    static const Char literal[] = "net.zelvo.test.literal";
    Char buffer[] = "net.zelvo.test.copied";
    InternedId kept;
    InternedId copied;
    ASSERT_TRUE(InternedId::InitFromCharPtr(kept, literal, true).IsOk());
    ASSERT_TRUE(InternedId::InitFromCharPtr(copied, buffer, false).IsOk());
    // These two checks compare addresses and not characters: the kept text is the literal itself,
    // the copied one lies elsewhere.
    EXPECT_EQ(kept.GetText(), literal);
    EXPECT_NE(copied.GetText(), buffer);
    buffer[0] = 'X';
    EXPECT_STREQ(copied.GetText(), "net.zelvo.test.copied");
    // An id over a text the caller owns is copied too.
    Id owned;
    ASSERT_TRUE(Id::Init(owned, "net.zelvo.test.owned", true));
    InternedId fromId;
    ASSERT_TRUE(InternedId::Init(fromId, owned).IsOk());
    EXPECT_NE(fromId.GetText(), owned.GetText());
    EXPECT_FALSE(fromId.GetId().IsOwned());
    EXPECT_EQ(fromId.GetId(), owned);
    // The interned record has a copy of its own, so the text of the plain id is released
    // separately.
    Id::ReleaseText(owned);
}

TEST_F(Interning, EmptyTextsGiveNull)
{
    InternedId id = Intern("net.zelvo.test.cleared");
    struct Row
    {
        const char* name;
        Result<void> (*init)(InternedId&);
    };
    Row rows[] = {
        {"\"\"", [](InternedId& t) { return InternedId::InitFromCharPtr(t, "", false); }},
        {"null text", [](InternedId& t) { return InternedId::InitFromCharPtr(t, nullptr, true); }},
        {"empty id", [](InternedId& t) { return InternedId::Init(t, Id{}); }},
        {"empty block", [](InternedId& t) { return InternedId::InitFromBlock(t, Block<const Char>()); }},
    };
    for (const Row& row : rows)
    {
        // The target is filled again before each row. Left empty by the row before, it would pass
        // the checks even if the call did nothing.
        id = Intern("net.zelvo.test.cleared");
        ASSERT_TRUE(row.init(id).IsOk()) << row.name;
        EXPECT_TRUE(id.IsEmpty()) << row.name;
        EXPECT_STREQ(id.GetText(), "") << row.name;
        EXPECT_EQ(id.GetHashCode(), 0u) << row.name;
        EXPECT_TRUE(id.GetUniqueHashCode().IsZero()) << row.name;
    }
}

TEST_F(Interning, BlocksWithZerosOrTooLongAreRefused)
{
    // The length limit is checked on both sides: 1048576 bytes are refused and 1048575 are
    // accepted.
    std::string big(size_t(1) << 20, 'a');
    const Char withZero[] = {'a', 'b', 0, 'c'};
    const Char plain[] = {'n', 'e', 't', '.', 'x', 'y'}; // not zero-terminated
    // A null text in an accepted row marks the long block, whose expected text is built from big
    // below. Refused rows do not use the field.
    struct Row
    {
        const char* name;
        Block<const Char> block;
        Bool ok;
        const char* text;
    };
    Row rows[] = {
        {"zero byte", Block<const Char>(withZero, 4), false, nullptr},
        {"2^20 bytes", Block<const Char>(big.data(), Int(big.size())), false, nullptr},
        {"negative count", Block<const Char>(plain, -1), false, nullptr},
        {"plain", Block<const Char>(plain, 6), true, "net.xy"},
        {"prefix", Block<const Char>(plain, 3), true, "net"},
        {"2^20 - 1 bytes", Block<const Char>(big.data(), Int(big.size()) - 1), true, nullptr},
    };
    for (const Row& row : rows)
    {
        InternedId target = Intern("net.zelvo.test.unchanged");
        UIntPtr before = target.GetHandle();
        Result<void> result = InternedId::InitFromBlock(target, row.block);
        ASSERT_EQ(result.IsOk(), row.ok) << row.name;
        if (!row.ok)
        {
            // A refused block must leave the target as it was: the same record, with its single
            // reference neither dropped nor doubled.
            EXPECT_EQ(target.GetHandle(), before) << row.name;
            EXPECT_EQ(CountWord(target), 16u) << row.name;
            EXPECT_EQ(GetErrorKind(result.GetError()), CORE_ERROR::ILLEGAL_ARGUMENT) << row.name;
            continue;
        }
        EXPECT_EQ(target.GetLength(), row.block.GetCount()) << row.name;
        if (row.text)
        {
            EXPECT_STREQ(target.GetText(), row.text) << row.name;
            // The same text interned through a char pointer must lead to the same record, though
            // the block carried a count and no terminating zero.
            EXPECT_EQ(target, Intern(row.text)) << row.name;
        }
        else
        {
            std::string text = big.substr(0, big.size() - 1);
            EXPECT_EQ(std::string(target.GetText()), text) << row.name;
            EXPECT_EQ(target, Intern(text.c_str())) << row.name << ": the serial and the fast hash agree";
        }
    }
}

TEST_F(Interning, StaticRecordIsNeverCountedOrFreed)
{
    // The alignment keeps the low four address bits free for the tag. Static storage is needed
    // because the table still hands out this address after the test has returned.
    alignas(16) static constinit InternedIdRecord record =
        InternedIdRecord::MakeStatic(Id::FromLiteral("net.zelvo.test.static"));
    ASSERT_TRUE(InternedId::RegisterStaticRecord(record));
    EXPECT_FALSE(InternedId::RegisterStaticRecord(record)) << "the text has a record already";
    // Taken after the registration, so that the comparison below shows only what interning,
    // copying and releasing would have written.
    const InternedIdRecord copy = record;
    Int freesBefore = g_frees.load();
    std::vector<InternedId> held;
    for (int i = 0; i < 1000; ++i)
    {
        InternedId id = Intern("net.zelvo.test.static");
        ASSERT_TRUE(id.IsStatic());
        ASSERT_EQ(id.GetHandle(), reinterpret_cast<UIntPtr>(&record) | InternedId::STATIC_TAG);
        ASSERT_EQ(id.GetRecord(), &record);
        // One copy and one move in each round, so both ways of passing on a handle are tried on a
        // record that must not be counted.
        held.push_back(id);
        held.push_back(std::move(id));
    }
    held.clear();
    EXPECT_EQ(g_frees.load(), freesBefore);
    EXPECT_EQ(std::memcmp(&copy, &record, sizeof(record)), 0);
    EXPECT_EQ(Intern("net.zelvo.test.static").GetRecord(), &record);
    EXPECT_EQ(record.uniqueHash, Id::GetUniqueHashCode(record.id));

    // A static record that the table does not know still hands out tagged handles.
    alignas(16) static constinit InternedIdRecord loose =
        InternedIdRecord::MakeStatic(Id::FromLiteral("net.zelvo.test.loose"));
    // This handle is made from the record directly, without the table. Interning the same text
    // therefore makes a heap record, and one text now has two handles: unequal when compared
    // shallow, equal when compared deep.
    InternedId tagged = InternedId::FromStaticRecord(loose);
    InternedId heap = Intern("net.zelvo.test.loose");
    EXPECT_TRUE(tagged.IsStatic());
    EXPECT_FALSE(heap.IsStatic());
    EXPECT_FALSE(InternedId::IsEqual(tagged, heap, EQUALITY::SHALLOW));
    EXPECT_TRUE(InternedId::IsEqual(tagged, heap, EQUALITY::DEEP));
}

TEST_F(Interning, Equality)
{
    InternedId a = Intern("net.zelvo.test.equal.a");
    InternedId a2 = Intern("net.zelvo.test.equal.a");
    InternedId b = Intern("net.zelvo.test.equal.b");
    InternedId none;
    InternedId none2;
    struct Row
    {
        const char* name;
        const InternedId* left;
        const InternedId* right;
        Bool shallow;
        Bool deep;
    };
    Row rows[] = {
        {"same text", &a, &a2, true, true},           {"other text", &a, &b, false, false},
        {"null and null", &none, &none2, true, true}, {"null and text", &none, &a, false, false},
        {"text and null", &a, &none, false, false},
    };
    for (const Row& row : rows)
    {
        EXPECT_EQ(InternedId::IsEqual(*row.left, *row.right, EQUALITY::SHALLOW), row.shallow) << row.name;
        EXPECT_EQ(InternedId::IsEqual(*row.left, *row.right, EQUALITY::DEEP), row.deep) << row.name;
        // The operator must agree with the shallow comparison.
        EXPECT_EQ(*row.left == *row.right, row.shallow) << row.name;
    }
}

TEST_F(Interning, UniqueHashIsXxh3XorEmpty)
{
    // XXH3 of no bytes is not zero. Combining each hash with it by xor makes the hash of the empty
    // text zero, which the last two checks rely on.
    XXH128_hash_t empty = XXH3_128bits(nullptr, 0);
    const char* rows[] = {"a", "net.zelvo.test.hash", "0123456789abcdef0123456789abcdef0123"};
    for (const char* text : rows)
    {
        XXH128_hash_t h = XXH3_128bits(text, std::strlen(text));
        UniqueHash expected{h.low64 ^ empty.low64, h.high64 ^ empty.high64};
        InternedId id = Intern(text);
        EXPECT_EQ(id.GetUniqueHashCode(), expected) << text;
        Id plain;
        ASSERT_TRUE(Id::Init(plain, text, false));
        EXPECT_EQ(Id::GetUniqueHashCode(plain), expected) << text;
        EXPECT_EQ(id.GetHashCode(), plain.GetHashCode()) << text;
    }
    EXPECT_TRUE(Id::GetUniqueHashCode(Id{}).IsZero());
    EXPECT_TRUE(DefaultUniqueHash("x", 0).IsZero());
}

TEST_F(Interning, OutOfMemoryLeavesTheTargetAlone)
{
    InternedId existing = Intern("net.zelvo.test.existing");
    InternedId target = Intern("net.zelvo.test.target");
    UIntPtr before = target.GetHandle();
    // The switch is on for these two calls alone. Their results are examined after it is off
    // again, so the checks themselves can allocate.
    g_failAlloc = true;
    Result<void> fresh = InternedId::InitFromCharPtr(target, "net.zelvo.test.neverseen", false);
    InternedId again;
    Result<void> known = InternedId::InitFromCharPtr(again, "net.zelvo.test.existing", false);
    g_failAlloc = false;
    ASSERT_FALSE(fresh.IsOk());
    EXPECT_EQ(GetErrorKind(fresh.GetError()), CORE_ERROR::OUT_OF_MEMORY);
    EXPECT_EQ(target.GetHandle(), before);
    ASSERT_TRUE(known.IsOk()) << "a text that has a record needs no memory";
    EXPECT_EQ(again, existing);
}

// Lookups and last releases of the same few texts meet all the time: every handle must be a live record of the
// right text, and the table must end as it began. The sanitizer builds see any use of a freed record.
TEST_F(Interning, LookupsRaceLastReleases)
{
    const char* texts[] = {"net.zelvo.test.race.0", "net.zelvo.test.race.1", "net.zelvo.test.race.2"};
    Int before = GetInternedIdCount();
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 20000;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
    {
        threads.emplace_back(
            [&, t]
            {
                for (int i = 0; i < ROUNDS; ++i)
                {
                    // Eight threads walk three texts from shifted starting points, so the same
                    // record is looked up on one thread while another drops it.
                    const char* text = texts[(t + i) % 3];
                    InternedId id;
                    // Odd rounds keep the literal and even rounds copy it, so both kinds of record
                    // come and go. The id holds a reference while it is checked, so a word below
                    // 16 means that the record was already dying.
                    if (!InternedId::InitFromCharPtr(id, text, (i & 1) != 0).IsOk() ||
                        std::strcmp(id.GetText(), text) != 0 || ReferenceCountWord(id.GetRecord()) < 16)
                        wrong.fetch_add(1);
                    // The copy outlives the Clear, so the last reference of a round goes in a
                    // destructor.
                    InternedId copy = id;
                    id.Clear();
                }
            });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    // Without a single free no lookup could have met a last release, and the test would have shown
    // nothing.
    EXPECT_GT(g_frees.load(), 0) << "records reached their last release";
    EXPECT_EQ(GetInternedIdCount(), before);
}
