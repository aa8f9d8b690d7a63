// Ids: the word of a text, copying into an owned counted text, the refusals, the reference counting of the
// owned text and the two equality rules. A counting allocation hook sees every allocation and free.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelvo/corehooks.h"
#include "zelvo/id.h"
#include "zelvo/refcount.h"

using namespace zelvo;

namespace
{

constexpr UInt64 OWNED = UInt64(1) << 43;

Int g_allocations = 0;
Int g_frees = 0;
Bool g_failAllocations = false;

void* CountingAlloc(Int size, Bool clear, const SourceLocation* location)
{
    if (g_failAllocations)
        return nullptr;
    ++g_allocations;
    return CoreHookDefaults::Alloc(size, clear, location);
}

void CountingFree(void* block)
{
    if (block)
        ++g_frees;
    CoreHookDefaults::Free(block);
}

// An independent statement of the rule: the whole 64-bit h, masked to 43 bits only at the end.
UInt64 ReferenceWord(const std::string& text)
{
    UInt64 h = 0;
    for (unsigned char c : text)
        h = h * 31 + c;
    return (UInt64(text.size()) << 44) | (h & (OWNED - 1));
}

// Bytes 1..255 (no zero), deterministic.
std::string PseudoRandomText(size_t length, UInt32 seed)
{
    std::string text(length, '\0');
    UInt32 state = seed * 2654435761u + 1;
    for (size_t i = 0; i < length; ++i)
    {
        state = state * 1664525u + 1013904223u;
        text[i] = Char(1 + (state >> 24) % 255);
    }
    return text;
}

class IdTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_allocations = 0;
        g_frees = 0;
        g_failAllocations = false;
        g_coreHooks.alloc.store(&CountingAlloc, std::memory_order_release);
        g_coreHooks.free.store(&CountingFree, std::memory_order_release);
    }
    void TearDown() override
    {
        g_coreHooks.alloc.store(&CoreHookDefaults::Alloc, std::memory_order_release);
        g_coreHooks.free.store(&CoreHookDefaults::Free, std::memory_order_release);
    }
};

// A set id, so that a refusal visibly leaves it empty.
Id Preset()
{
    return Id{"junk", (UInt64(4) << 44) | 12345};
}

} // namespace

TEST_F(IdTest, InitTable)
{
    static const Char abc[] = "abc";
    static const Char e_acute[] = "\xC3\xA9";
    struct Row
    {
        const Char* text;
        Int length;
        Bool copy;
        Bool accepted;
        UInt64 word;
        const Char* ownedText; // the expected bytes of a copy; null when the id keeps the pointer
        Int allocations;
    };
    const Row rows[] = {
        {"", -1, false, true, 0, nullptr, 0},
        {"", -1, true, true, 0, nullptr, 0},
        {"", 0, true, true, 0, nullptr, 0},
        {nullptr, -1, false, true, 0, nullptr, 0},
        {nullptr, 0, true, true, 0, nullptr, 0},
        {"a", -1, false, true, (UInt64(1) << 44) | 97, nullptr, 0},
        {"ab", -1, true, true, (UInt64(2) << 44) | OWNED | 3105, "ab", 1},
        {abc, 3, false, true, (UInt64(3) << 44) | 96354, nullptr, 0},
        {abc, 2, true, true, (UInt64(2) << 44) | OWNED | 3105, "ab", 1},
        // Bytes above 0x7F count as unsigned: 0xC3 * 31 + 0xA9.
        {e_acute, -1, false, true, (UInt64(2) << 44) | 6214, nullptr, 0},
        // Refused: the text does not end where the length says, or the arguments cannot describe a text.
        {abc, 2, false, false, 0, nullptr, 0},
        {abc, 0, false, false, 0, nullptr, 0},
        {abc, -2, false, false, 0, nullptr, 0},
        {abc, -2, true, false, 0, nullptr, 0},
        {nullptr, 3, false, false, 0, nullptr, 0},
        {nullptr, 3, true, false, 0, nullptr, 0},
    };
    for (const Row& row : rows)
    {
        std::string name = std::string("text \"") + (row.text ? row.text : "(null)") + "\", length " +
                           std::to_string(row.length) + (row.copy ? ", copy" : ", no copy");
        g_allocations = 0;
        Id id = Preset();
        EXPECT_EQ(Id::Init(id, row.text, row.length, row.copy), row.accepted) << name;
        EXPECT_EQ(id._word, row.word) << name;
        EXPECT_EQ(g_allocations, row.allocations) << name;
        if (row.word == 0)
        {
            EXPECT_EQ(id._text, nullptr) << name;
            EXPECT_STREQ(id.GetText(), "") << name;
            EXPECT_TRUE(id.IsEmpty()) << name;
        }
        else if (row.ownedText)
        {
            EXPECT_NE(id._text, row.text) << name;
            EXPECT_STREQ(id._text, row.ownedText) << name;
            EXPECT_EQ(ReferenceCountWord(id._text), REFERENCE_ONE) << name;
        }
        else
        {
            EXPECT_EQ(id._text, row.text) << name;
        }
        EXPECT_EQ(id.IsOwned(), row.ownedText != nullptr) << name;
        EXPECT_EQ(id.GetLength(), Int(row.word >> 44)) << name;
        Id::ReleaseText(id);
    }
    EXPECT_EQ(g_frees, 2);
}

TEST_F(IdTest, WordFollowsTheRuleForEveryLength)
{
    // Every length up to 200 crosses each way the text can end relative to the hash's word steps.
    for (size_t length = 0; length <= 200; ++length)
    {
        std::string text = PseudoRandomText(length, UInt32(length));
        Id plain{};
        Id owned{};
        ASSERT_TRUE(Id::Init(plain, text.c_str(), -1, false)) << "length " << length;
        ASSERT_TRUE(Id::Init(owned, text.data(), Int(length), true)) << "length " << length;
        EXPECT_EQ(plain._word, ReferenceWord(text)) << "length " << length;
        EXPECT_EQ(owned._word, length ? ReferenceWord(text) | OWNED : 0) << "length " << length;
        EXPECT_EQ(plain._word, Id::MakeWord(text.data(), Int(length))) << "length " << length;
        Id::ReleaseText(owned);
    }
    std::string thousand = PseudoRandomText(1000, 7);
    Id id{};
    ASSERT_TRUE(Id::Init(id, thousand.c_str(), false));
    EXPECT_EQ(id._word, ReferenceWord(thousand));
}

TEST_F(IdTest, LengthLimit)
{
    struct Row
    {
        size_t length;
        Bool accepted;
    };
    const Row rows[] = {{(size_t(1) << 20) - 1, true}, {size_t(1) << 20, false}, {(size_t(1) << 20) + 5, false}};
    for (const Row& row : rows)
    {
        std::string text(row.length, 'x');
        for (Bool copy : {false, true})
        {
            for (Int length : {Int(-1), Int(row.length)})
            {
                std::string name = "length " + std::to_string(row.length) + (length < 0 ? " (-1)" : "") +
                                   (copy ? ", copy" : ", no copy");
                g_allocations = 0;
                Id id = Preset();
                EXPECT_EQ(Id::Init(id, text.c_str(), length, copy), row.accepted) << name;
                EXPECT_EQ(g_allocations, row.accepted && copy ? 1 : 0) << name;
                if (row.accepted)
                {
                    EXPECT_EQ(id.GetLength(), Int(row.length)) << name;
                    EXPECT_EQ(id._word & ~OWNED, ReferenceWord(text)) << name;
                }
                else
                {
                    EXPECT_EQ(id._word, 0u) << name;
                    EXPECT_EQ(id._text, nullptr) << name;
                }
                Id::ReleaseText(id);
            }
        }
    }
}

TEST_F(IdTest, FailedCopyLeavesTheIdEmpty)
{
    g_failAllocations = true;
    Id id = Preset();
    EXPECT_FALSE(Id::Init(id, "net.zelvo.kernel", true));
    EXPECT_EQ(id._word, 0u);
    EXPECT_EQ(id._text, nullptr);
    Bool success = true;
    Id::Init(id, success, "net.zelvo.kernel", true);
    EXPECT_FALSE(success);
}

TEST_F(IdTest, OwnedTextIsFreedOnTheLastReleaseOnly)
{
    Id id{};
    ASSERT_TRUE(Id::Init(id, "net.zelvo.class.errorobject", true));
    EXPECT_EQ(Id::AddTextReference(id), id._text);
    EXPECT_EQ(ReferenceCountWord(id._text), 2 * REFERENCE_ONE);
    Id::ReleaseText(id);
    EXPECT_EQ(g_frees, 0);
    EXPECT_EQ(id._word >> 44, 27u);
    Id::ReleaseText(id);
    EXPECT_EQ(g_frees, 1);

    // Without bit 43 the text has no count word: both leave it alone.
    static const Char text[] = "net.zelvo.kernel";
    Id plain{};
    ASSERT_TRUE(Id::Init(plain, text, false));
    EXPECT_EQ(Id::AddTextReference(plain), text);
    Id::ReleaseText(plain);
    Id::ReleaseText(plain);
    EXPECT_EQ(g_frees, 1);
    EXPECT_EQ(g_allocations, 1);
}

TEST_F(IdTest, EqualityTable)
{
    static const Char aa[] = "Aa";
    static const Char bb[] = "BB";
    static const Char abc[] = "abc";
    static const Char abcCopy[] = "abc";
    static const Char abd[] = "abd";
    Id idAa{}, idBb{}, idAbc{}, idAbcCopy{}, idAbcOwned{}, idAbd{};
    ASSERT_TRUE(Id::Init(idAa, aa, false));
    ASSERT_TRUE(Id::Init(idBb, bb, false));
    ASSERT_TRUE(Id::Init(idAbc, abc, false));
    ASSERT_TRUE(Id::Init(idAbcCopy, abcCopy, false));
    ASSERT_TRUE(Id::Init(idAbcOwned, abc, true));
    ASSERT_TRUE(Id::Init(idAbd, abd, false));
    ASSERT_EQ(idAa._word, idBb._word) << "\"Aa\" and \"BB\" collide by construction of the rule";

    struct Row
    {
        const char* name;
        Id a;
        Id b;
        Bool shallow;
        Bool deep;
    };
    const Row rows[] = {
        {"same word, different text", idAa, idBb, false, false},
        {"same text at two addresses", idAbc, idAbcCopy, true, true},
        {"owned and plain of one text", idAbc, idAbcOwned, true, true},
        {"different texts", idAbc, idAbd, false, false},
        {"both empty", Id{}, Id{}, true, true},
        {"empty and not", Id{}, idAbc, false, false},
        {"one text missing, same word", Id{nullptr, idAbc._word}, idAbc, false, false},
        // SHALLOW trusts the word; DEEP reads only the texts.
        {"same text, foreign word", Id{abcCopy, idAbd._word}, idAbc, false, true},
        {"same pointer, foreign word", Id{abc, idAbd._word}, idAbc, false, true},
    };
    for (const Row& row : rows)
    {
        EXPECT_EQ(Id::IsEqual(row.a, row.b, EQUALITY::SHALLOW), row.shallow) << row.name;
        EXPECT_EQ(Id::IsEqual(row.b, row.a, EQUALITY::SHALLOW), row.shallow) << row.name;
        EXPECT_EQ(Id::IsEqual(row.a, row.b, EQUALITY::DEEP), row.deep) << row.name;
        EXPECT_EQ(Id::IsEqual(row.b, row.a, EQUALITY::DEEP), row.deep) << row.name;
        EXPECT_EQ(row.a == row.b, row.shallow) << row.name;
    }

    EXPECT_EQ(idAbc._word ^ idAbcOwned._word, OWNED);
    EXPECT_EQ(idAbc.GetHashCode(), idAbcOwned.GetHashCode());
    EXPECT_EQ(idAbcOwned.GetHashCode(), idAbcOwned._word & ~OWNED);
    EXPECT_EQ(Id{}.GetHashCode(), 0u);
    Id::ReleaseText(idAbcOwned);
    EXPECT_EQ(g_frees, 1);
}

namespace
{
constinit const Id g_literalKernel = Id::FromLiteral("net.zelvo.kernel");
constexpr Id LITERAL_EMPTY = Id::FromLiteral("");
static_assert(Id::FromLiteral("net.zelvo.kernel")._word ==
              ((UInt64(16) << 44) | (Id::HashText("net.zelvo.kernel", 16) & Id::HASH_MASK)));
static_assert(Id::FromLiteral("ab")._word == ((UInt64(2) << 44) | 3105));
static_assert(LITERAL_EMPTY._text == nullptr && LITERAL_EMPTY._word == 0);
} // namespace

TEST_F(IdTest, LiteralIdsMatchInit)
{
    Id id{};
    ASSERT_TRUE(Id::Init(id, "net.zelvo.kernel", true));
    EXPECT_EQ(g_literalKernel._word | OWNED, id._word);
    EXPECT_TRUE(g_literalKernel == id);
    EXPECT_STREQ(g_literalKernel.GetText(), "net.zelvo.kernel");
    EXPECT_FALSE(g_literalKernel.IsOwned());
    EXPECT_TRUE(LITERAL_EMPTY.IsEmpty());
    Id::ReleaseText(id);
    EXPECT_EQ(g_allocations, 1);
    EXPECT_EQ(g_frees, 1);
}
