// The constant-string caches and the string system's start and stop: one record per constant {address,
// count}, the three kinds of 8-bit constants, the 16-bucket first use and the 4096 buckets of the start, one
// record when many threads race for a new constant, the Unicode tables' set-up, and the report, emptying and
// closing at shut-down. The shut-down test closes the caches for the rest of the process, so it comes last.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zelvo/allocator.h"
#include "zelvo/cstring.h"
#include "zelvo/objectsystem.h"
#include "zelvo/refcount.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/outputcapture.h"

using namespace zelvo;

namespace
{

// The shut-down test searches for this prefix and also subtracts its length: it is 23 characters
// long, so a report line of 999 characters leaves 976 for the constant's text.
constexpr const char* REPORT = "CONSTSTRING not freed: ";
// The constant of the first use, found again after the start.
const char FIRST_USE[] = "first use";

struct NullAllocator
{
    // The refusal is bound to a scope, so it also ends when a failed assertion returns early.
    // Everything a test needs memory for has to happen before or after that scope.
    NullAllocator() { EnableNullAllocator(); }
    ~NullAllocator() { DisableNullAllocator(); }
};

// A null record reads as the empty string, because OrEmpty replaces it before Length is called.
// Each character is cut to one Char, so the result is only good for comparing texts whose code
// points fit in a byte.
std::string Read(const XStringImpl* record)
{
    std::string text;
    record = XStringImpl::OrEmpty(record);
    for (Int i = 0; i < record->Length(); ++i)
        text += Char(record->CharAt(i));
    return text;
}

std::string Read(const CStringImpl* block)
{
    // The count excludes the terminator, so a cached "hello world" with count 11 reads back as
    // exactly 11 characters. Building from pointer and count also keeps zero bytes inside the
    // text.
    Block<const Char> data = CStringImpl::GetInternalData(block);
    return std::string(data.GetFirst(), size_t(data.GetCount()));
}

// A reference of the test's own to a cached String record (the handle has no sharing front end).
struct HeldString
{
    // The caches hand out const records without adding a reference for the caller. The cast is
    // needed because taking a reference writes to the record's count.
    explicit HeldString(const XStringImpl* cached) : record(const_cast<XStringImpl*>(cached))
    {
        if (record)
            AddReference(record);
    }
    ~HeldString()
    {
        // ReleaseReference answers true for the last reference, and only then is the record freed.
        // After the shut-down has emptied the caches, that last reference can be this one.
        if (record && ReleaseReference(record))
            StringInterface::Free(record);
    }
    XStringImpl* record;
};

// Counts the frees and allocations that go through the slots while it lives.
template <typename INTERFACE, typename RECORD> struct SlotCounter
{
    // The counters and saved pointers are static because the slots hold plain function pointers,
    // which cannot carry an object. So only one counter per interface may live at a time: a nested
    // one would save CountingFree as the previous function, and that would then call itself
    // without end.
    static inline std::atomic<Int> frees{0};
    static inline std::atomic<Int> allocs{0};
    static inline void (*previousFree)(RECORD*) = nullptr;
    static inline RECORD* (*previousAlloc)(const SourceLocation&) = nullptr;

    static void CountingFree(RECORD* record)
    {
        frees.fetch_add(1);
        previousFree(record);
    }
    static RECORD* CountingAlloc(const SourceLocation& location)
    {
        allocs.fetch_add(1);
        return previousAlloc(location);
    }

    // The order matters: the previous functions are saved before the counting ones are published.
    // A thread that picks up CountingFree from the slot calls previousFree at once, which must not
    // be null by then. The atomic release stores make the saved pointers visible along with the
    // new slot.
    SlotCounter()
    {
        frees = 0;
        allocs = 0;
        previousFree = INTERFACE::_table.Free;
        previousAlloc = INTERFACE::_table.Alloc;
        __atomic_store_n(&INTERFACE::_table.Free, &CountingFree, __ATOMIC_RELEASE);
        __atomic_store_n(&INTERFACE::_table.Alloc, &CountingAlloc, __ATOMIC_RELEASE);
    }
    // Both slots get their former functions back. Race joins its threads before it returns, so no
    // racing thread is still inside a counting function at this point.
    ~SlotCounter()
    {
        __atomic_store_n(&INTERFACE::_table.Free, previousFree, __ATOMIC_RELEASE);
        __atomic_store_n(&INTERFACE::_table.Alloc, previousAlloc, __ATOMIC_RELEASE);
    }
};

// Runs call on 16 threads released together and answers what each got.
template <typename CALL> std::vector<const void*> Race(CALL call)
{
    constexpr int THREADS = 16;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<const void*> results(THREADS, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
    {
        // The index t is captured by value, since the loop changes it while threads are starting.
        // The rest is captured by reference, which is valid because all threads are joined before
        // these locals go away.
        threads.emplace_back(
            [&, t]
            {
                ready.fetch_add(1);
                while (!go.load(std::memory_order_acquire))
                {
                }
                // Each thread writes its own element of a vector that already has its full size,
                // so no lock is needed. The joins below make the writes visible to the caller.
                results[t] = call();
            });
    }
    // Waiting for all 16 threads to reach their spin loop keeps the start-up time of a thread out
    // of the race. Without it the first thread could be done before the last one exists.
    while (ready.load() < THREADS)
    {
    }
    go.store(true, std::memory_order_release);
    for (std::thread& thread : threads)
        thread.join();
    return results;
}

} // namespace

// This has to be the first use of either cache in the process: a mask of -1 means that no buckets
// exist yet. The mask is the bucket count less one, so 16 buckets show as 15 and 4096 as 4095.
// Shape 0 is the String cache, shape 1 the CString cache.
TEST(ConstStrings, FirstUseMakesSixteenBuckets)
{
    const char* text = FIRST_USE;
    ASSERT_EQ(PrivateGetConstStringCacheShape(1).mask, -1);
    ASSERT_NE(CStringImpl::GetAndCacheConstString(text, 9), nullptr);
    EXPECT_EQ(PrivateGetConstStringCacheShape(1).mask, 15);
    EXPECT_EQ(PrivateGetConstStringCacheShape(1).count, 1);
    // Caching a CString constant has not touched the String cache: each one makes its buckets at
    // its own first use.
    ASSERT_EQ(PrivateGetConstStringCacheShape(0).mask, -1);
    ASSERT_NE(StringInterface::GetAndCacheConstString8(text, 9, 0), nullptr);
    EXPECT_EQ(PrivateGetConstStringCacheShape(0).mask, 15);
}

TEST(ConstStrings, StartWritesTablesAndBuckets)
{
    const char* text = FIRST_USE;
    // If the first-use test ran, this finds its entry again, as the array at file scope keeps the
    // same address. The count of 1 checked further down holds only while no other CString constant
    // has been cached before this test.
    const CStringImpl* before = CStringImpl::GetAndCacheConstString(text, 9);
    {
        // A start without memory fails with an error and can be repeated: the same call succeeds
        // right after this scope, and the entry made before it is still found.
        NullAllocator refuse;
        ExpectError(InitStringMethodTables(), CORE_ERROR::OUT_OF_MEMORY, nullptr);
    }
    ASSERT_TRUE(InitStringMethodTables());
    EXPECT_EQ(PrivateGetConstStringCacheShape(0).mask, 4095);
    EXPECT_EQ(PrivateGetConstStringCacheShape(1).mask, 4095);
    // The entries moved with their stored hash.
    EXPECT_EQ(CStringImpl::GetAndCacheConstString(text, 9), before);
    EXPECT_EQ(PrivateGetConstStringCacheShape(1).count, 1);
    // A second start changes nothing.
    ASSERT_TRUE(InitStringMethodTables());
    EXPECT_EQ(PrivateGetConstStringCacheShape(1).mask, 4095);

    // The slots are compared with the implementation's functions by address. The two hook checks
    // at the end show that the start also registers itself and the emptying of the caches with the
    // object system.
    EXPECT_EQ(StringInterface::_table.GetLength, &XStringImpl::GetLength);
    EXPECT_EQ(StringInterface::_table.GetAndCacheConstString8, &XStringImpl::GetAndCacheConstString8);
    EXPECT_EQ(CStringInterface::_table.Free, &CStringImpl::Free);
    EXPECT_EQ(CStringInterface::_table.GetAndCacheConstString, &CStringImpl::GetAndCacheConstString);
    EXPECT_EQ(g_objectSystemHooks.initStringMethodTables.load(), &InitStringMethodTables);
    EXPECT_EQ(g_objectSystemHooks.freeConstStrings.load(), &FreeConstStrings);
}

TEST(ConstStrings, OneRecordPerAddressAndCount)
{
    // The texts are static because a cached record can point straight at the caller's bytes and
    // stays in the cache after the test has returned. A local array would leave such an entry
    // pointing at dead stack memory.
    static const char hello[] = "hello world";
    struct Row
    {
        const char* text;
        Int count;
        const char* expected;
    };
    // The same address with a shorter count is another constant (a prefix of the literal).
    const Row rows[] = {{hello, 11, "hello world"}, {hello, 5, "hello"}, {hello + 6, 5, "world"}};
    std::vector<const void*> strings;
    std::vector<const void*> cstrings;
    for (const Row& row : rows)
    {
        const XStringImpl* record = StringInterface::GetAndCacheConstString8(row.text, row.count, -1);
        const CStringImpl* block = CStringInterface::GetAndCacheConstString(row.text, row.count);
        EXPECT_EQ(Read(record), row.expected) << "String of " << row.expected;
        EXPECT_EQ(Read(block), row.expected) << "CString of " << row.expected;
        // Again: the same record, whatever the kind.
        EXPECT_EQ(StringInterface::GetAndCacheConstString8(row.text, row.count, 1), record) << row.expected;
        EXPECT_EQ(CStringInterface::GetAndCacheConstString(row.text, row.count), block) << row.expected;
        strings.push_back(record);
        cstrings.push_back(block);
    }
    // Rows 0 and 1 share the address and differ only in the count, 11 against 5, so the address
    // alone would have wrongly answered the second with the first record.
    EXPECT_NE(strings[0], strings[1]);
    EXPECT_NE(cstrings[0], cstrings[1]);
}

TEST(ConstStrings, KindsOfEightBitConstants)
{
    static const char seven[] = "plain text";
    // Five bytes, four characters: 0xC3 0xA9 is the UTF-8 form of U+00E9. Decoded with kind -1
    // this gives length 4, with U+00E9 at index 3.
    static const char utf8[] = "caf\xC3\xA9";
    // Six bytes that would decode to five characters. The length of 6 found for kind 0 below
    // therefore proves that nothing was decoded.
    static const char unchecked[] = "na\xC3\xAFve";

    // Kind 0, and a 7-bit text of kind -1: used in place.
    static const char checked[] = "checked text";
    struct Row
    {
        const char* text;
        Int count;
        Int kind;
    };
    const Row rows[] = {{seven, 10, 0}, {checked, 12, -1}};
    for (const Row& row : rows)
    {
        const XStringImpl* record = StringInterface::GetAndCacheConstString8(row.text, row.count, row.kind);
        ASSERT_NE(record, nullptr) << row.text;
        // Equal pointers, not just equal text, prove that the record uses the literal's own bytes.
        EXPECT_EQ(record->_data, row.text) << row.text;
        EXPECT_EQ(record->Length(), row.count) << row.text;
        EXPECT_EQ(record->_mode, XSTRINGMODE::BIT7) << row.text;
        EXPECT_EQ(record->_capacity, XStringImpl::CONSTANT_CAPACITY) << row.text;
        EXPECT_EQ(ReferenceCountWord(record), REFERENCE_ONE) << "the cache holds the one reference of " << row.text;
    }
    // Kind -1 with a byte of 0x80 or above: decoded as UTF-8 and copied.
    const XStringImpl* decoded = StringInterface::GetAndCacheConstString8(utf8, 5, -1);
    ASSERT_NE(decoded, nullptr);
    EXPECT_NE(decoded->_data, utf8);
    EXPECT_EQ(decoded->Length(), 4);
    EXPECT_EQ(decoded->CharAt(3), Utf32Char(0xE9));
    // Kind 0 trusts the caller: the bytes are taken as they stand.
    const XStringImpl* trusted = StringInterface::GetAndCacheConstString8(unchecked, 6, 0);
    ASSERT_NE(trusted, nullptr);
    EXPECT_EQ(trusted->_data, unchecked);
    EXPECT_EQ(trusted->Length(), 6);

    // UTF-16 constants are copied.
    static const char16_t wide[] = u"h\u00E9\u20AC";
    const XStringImpl* sixteen = StringInterface::GetAndCacheConstString16(wide, 3);
    ASSERT_NE(sixteen, nullptr);
    EXPECT_EQ(sixteen->Length(), 3);
    EXPECT_EQ(sixteen->CharAt(2), Utf32Char(0x20AC));
    EXPECT_EQ(StringInterface::GetAndCacheConstString16(wide, 3), sixteen);

    // The CString form references the text.
    const CStringImpl* block = CStringInterface::GetAndCacheConstString(utf8, 5);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->_data, utf8);
    // The count includes the terminator: 5 bytes of text plus the literal's own zero byte make 6.
    // The CString form does not decode, so 0xC3 0xA9 stays two bytes.
    EXPECT_EQ(block->_count, 6);
    EXPECT_EQ(block->_capacity, CStringImpl::CONSTANT_CAPACITY);
}

TEST(ConstStrings, EmptyConstantsLeaveTheCacheAlone)
{
    static const char text[] = "never cached";
    // The shapes are taken first and compared later, because earlier tests have left entries in
    // both caches and no fixed count can be expected. Null is the answer for an empty constant,
    // and also for a null address with a count of 4.
    ConstStringCacheShape strings = PrivateGetConstStringCacheShape(0);
    ConstStringCacheShape cstrings = PrivateGetConstStringCacheShape(1);
    EXPECT_EQ(StringInterface::GetAndCacheConstString8(text, 0, -1), nullptr);
    EXPECT_EQ(StringInterface::GetAndCacheConstString16(u"x", 0), nullptr);
    EXPECT_EQ(CStringInterface::GetAndCacheConstString(text, 0), nullptr);
    EXPECT_EQ(CStringInterface::GetAndCacheConstString(nullptr, 4), nullptr);
    EXPECT_EQ(PrivateGetConstStringCacheShape(0).count, strings.count);
    EXPECT_EQ(PrivateGetConstStringCacheShape(1).count, cstrings.count);
    EXPECT_EQ(CString::GetAndCacheConstString(text, 0).GetHeldImpl(), nullptr);
}

TEST(ConstStrings, CachedBlocksAreCopiedBeforeTheyChange)
{
    static const char text[] = "constant";
    CString s = CString::FromLiteral(text);
    const CStringImpl* cached = CStringInterface::GetAndCacheConstString(text, 8);
    EXPECT_EQ(s.GetHeldImpl(), cached);
    // One reference belongs to the cache and one to s; the plain pointer returned by the lookup
    // adds none. Append has to clone a block with two references, after which s lets go of the
    // cached block and the count falls back to one.
    EXPECT_EQ(ReferenceCountWord(cached), 2 * REFERENCE_ONE);
    EXPECT_TRUE(s.Append('!'));
    EXPECT_NE(s.GetHeldImpl(), cached);
    EXPECT_EQ(Read(s.GetHeldImpl()), "constant!");
    EXPECT_EQ(Read(cached), "constant");
    EXPECT_EQ(ReferenceCountWord(cached), REFERENCE_ONE);
}

TEST(ConstStrings, SixteenThreadsMakeOneRecord)
{
    // Fresh constants each round, so that every round races for a new entry.
    static char texts[24][16];
    for (int round = 0; round < 24; ++round)
    {
        std::snprintf(texts[round], sizeof(texts[round]), "race %d", round);
        const char* text = texts[round];
        Int count = Int(std::strlen(text));
        {
            // The block ends the counter's life before the String half begins, so that each half
            // puts its slots back and counts from zero.
            SlotCounter<CStringInterface, CStringImpl> counter;
            Int before = PrivateGetConstStringCacheShape(1).count;
            std::vector<const void*> got =
                Race([&]() -> const void* { return CStringInterface::GetAndCacheConstString(text, count); });
            for (const void* result : got)
                EXPECT_EQ(result, got[0]) << "round " << round;
            EXPECT_NE(got[0], nullptr);
            EXPECT_EQ(PrivateGetConstStringCacheShape(1).count, before + 1) << "round " << round;
            // Every record but the winner's was released.
            EXPECT_EQ(counter.allocs.load() - 1, counter.frees.load()) << "round " << round;
        }
        {
            SlotCounter<StringInterface, XStringImpl> counter;
            Int before = PrivateGetConstStringCacheShape(0).count;
            std::vector<const void*> got =
                Race([&]() -> const void* { return StringInterface::GetAndCacheConstString8(text, count, -1); });
            for (const void* result : got)
                EXPECT_EQ(result, got[0]) << "round " << round;
            EXPECT_NE(got[0], nullptr);
            EXPECT_EQ(PrivateGetConstStringCacheShape(0).count, before + 1) << "round " << round;
            EXPECT_EQ(counter.allocs.load() - 1, counter.frees.load()) << "round " << round;
        }
    }
}

TEST(ConstStrings, UnicodeTables)
{
    // This is static because the release step below is a lambda without captures, as the hook
    // takes a plain function.
    static std::atomic<int> released{0};
    // The hooks are process-wide, so the current ones are kept and put back. Up to that point the
    // checks do not end the test early, so a failed one cannot leave a test hook installed.
    UnicodeTablesStep loader = g_unicodeTablesLoader.load();
    UnicodeTablesRelease release = g_unicodeTablesRelease.load();
    g_unicodeTablesLoader.store([]() -> Result<void> { return CreateIllegalStateError(ZELVO_SOURCE_LOCATION); });
    Result<void> failed = InitUnicodeTables();
    // The loader's own illegal-state error does not come through: the caller sees an unknown error
    // with a fixed message instead.
    ExpectError(failed, CORE_ERROR::UNKNOWN, "Could not initialize unicode table.");
    EXPECT_EQ(std::string(GetErrorClassId(failed.GetError()).GetText()), "net.zelvo.error.unknown");
    g_unicodeTablesLoader.store([]() -> Result<void> { return OK; });
    EXPECT_TRUE(InitUnicodeTables());
    g_unicodeTablesRelease.store([] { released.fetch_add(1); });
    FreeUnicodeTables();
    EXPECT_EQ(released.load(), 1);
    g_unicodeTablesLoader.store(loader);
    g_unicodeTablesRelease.store(release);
    // The tables' own set-up succeeds when nothing is to be loaded.
    EXPECT_TRUE(InitUnicodeTables());
    FreeUnicodeTables();
}

// The constants fall into groups: held by a handle, held in both caches, and held by nothing but a
// cache. Only those with a reference besides the cache's may be reported. The test relies on
// running after all others that use the caches, since it empties them.
TEST(ConstStringsShutdown, ReportsEmptiesAndCloses)
{
    static const char heldText[] = "held string constant";
    static const char heldCText[] = "held cstring constant";
    static const char cachedOnly[] = "cached only";
    static const char both[] = "in both caches";
    static char longText[1500];
    // Fills 1499 characters with a to z over and over, taking the index from the element's
    // address, and then ends them with a zero. The text is longer than a report line, so the
    // report has to cut it.
    for (char& c : longText)
        c = char('a' + (&c - longText) % 26);
    longText[sizeof(longText) - 1] = 0;

    HeldString held(StringInterface::GetAndCacheConstString8(heldText, Int(sizeof(heldText)) - 1, -1));
    HeldString heldLong(StringInterface::GetAndCacheConstString8(longText, Int(sizeof(longText)) - 1, 0));
    HeldString heldBoth(StringInterface::GetAndCacheConstString8(both, Int(sizeof(both)) - 1, -1));
    CString heldC = CString::FromLiteral(heldCText);
    CString heldBothC = CString::FromLiteral(both);
    ASSERT_NE(StringInterface::GetAndCacheConstString8(cachedOnly, Int(sizeof(cachedOnly)) - 1, -1), nullptr);
    ASSERT_NE(CStringInterface::GetAndCacheConstString(cachedOnly, Int(sizeof(cachedOnly)) - 1), nullptr);

    std::vector<zelvotest::OutputCapture::Line> lines;
    {
        zelvotest::OutputCapture capture;
        FreeConstStrings();
        // The entries are fetched while the capture is still alive, and the checks run after it
        // has ended, so their own messages do not mix with the captured output.
        lines = zelvotest::OutputCapture::Entries();
    }
    std::vector<std::string> reported;
    for (const zelvotest::OutputCapture::Line& line : lines)
    {
        std::string::size_type at = line.text.find(REPORT);
        if (at == std::string::npos)
            continue;
        EXPECT_EQ(line.flags, OUTPUT::CRITICAL) << line.text;
        // The prefix may stand anywhere in the line, so anything in front of it is dropped first.
        // The limit of 999 characters is measured from the prefix on.
        std::string body = line.text.substr(at);
        EXPECT_LE(body.size(), 999u) << body.substr(0, 40);
        reported.push_back(body.substr(std::strlen(REPORT)));
    }
    // Exactly one line per constant held elsewhere (the literal in both caches has two entries), none for one
    // held only by its cache; the long text is cut to fill the line.
    struct Expected
    {
        std::string text;
        long lines;
    };
    const Expected rows[] = {{heldText, 1},
                             {heldCText, 1},
                             {both, 2},
                             {std::string(longText, 999 - std::strlen(REPORT)), 1},
                             {cachedOnly, 0}};
    // Whole texts are compared, not parts, so a constant cut at the wrong place counts as zero
    // lines. The long one must come out as its first 976 characters, which is 999 less the 23 of
    // the prefix.
    for (const Expected& row : rows)
        EXPECT_EQ(std::count(reported.begin(), reported.end(), row.text), row.lines) << row.text.substr(0, 40);

    // Holders see empty strings; the caches are closed and hand out the empty string.
    EXPECT_EQ(held.record->Length(), 0);
    EXPECT_EQ(heldLong.record->Length(), 0);
    EXPECT_EQ(heldC.GetLength(), 0);
    EXPECT_STREQ(heldC.GetText(), "");
    EXPECT_EQ(heldBothC.GetLength(), 0);
    // While closed, a cache answers null both for a constant it used to know and for a new one,
    // and the lookups add nothing: the counts below are still 0.
    EXPECT_EQ(StringInterface::GetAndCacheConstString8(heldText, Int(sizeof(heldText)) - 1, -1), nullptr);
    EXPECT_EQ(StringInterface::GetAndCacheConstString8("new", 3, 0), nullptr);
    EXPECT_EQ(CStringInterface::GetAndCacheConstString(heldCText, Int(sizeof(heldCText)) - 1), nullptr);
    ConstStringCacheShape strings = PrivateGetConstStringCacheShape(0);
    ConstStringCacheShape cstrings = PrivateGetConstStringCacheShape(1);
    EXPECT_TRUE(strings.closed);
    EXPECT_TRUE(cstrings.closed);
    EXPECT_EQ(strings.count, 0);
    // The mask is back at -1, as before the first use. Only the closed flag tells the two states
    // apart, and so keeps a late lookup from making new buckets.
    EXPECT_EQ(strings.mask, -1);
    EXPECT_EQ(cstrings.count, 0);
    // The held references still work as strings of their own.
    EXPECT_TRUE(heldC.Append("again", 5));
    EXPECT_EQ(std::string(heldC.GetText()), "again");

    // The next start of the object system opens the caches again.
    ASSERT_TRUE(InitStringMethodTables());
    EXPECT_FALSE(PrivateGetConstStringCacheShape(0).closed);
    EXPECT_EQ(PrivateGetConstStringCacheShape(1).mask, 4095);
    // Emptying cleared the held block, not the literal, so caching the same address again gives
    // the full text.
    const CStringImpl* again = CStringInterface::GetAndCacheConstString(heldCText, Int(sizeof(heldCText)) - 1);
    EXPECT_EQ(Read(again), heldCText);
    // Closes the caches once more, so that the process ends in the shut-down state. The handles
    // above are released after this and have to manage without the caches.
    FreeConstStrings();
}
