// The text forms of the containers: "{", the element texts joined by "," without blanks, and "}", for the
// contiguous array, the block array, the array over a supplied buffer and the hash map, in their byte form and as
// a string, with and without format statements; the memory size each container reports; and a text form that
// runs out of memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelvo/array.h"
#include "zelvo/blockarray.h"
#include "zelvo/hashmap.h"
#include "zelvo/string.h"
#include "zelvo/stringconversion.h"
#include "zelvo_test/failingallocator.h"
#include "zelvo_test/formatstatement.h"
#include "zelvo_test/stringtext.h"

using namespace zelvo;
using zelvotest::Statement;
using zelvotest::Str;
using zelvotest::Utf8;

namespace
{

using SuppliedArray = BaseArray<Char, 16, BASEARRAYFLAGS::NONE, BlockBufferAllocator<>>;

std::string Bytes(const CharArray& text)
{
    return std::string(text.GetFirst(), size_t(text.GetCount()));
}

// Both forms of a container's text: the bytes, appended behind text that stays, and the string.
template <typename C>
void ExpectText(const C& container, const char* statement, const std::string& expected, const std::string& row)
{
    Statement s(statement);
    CharArray text;
    ASSERT_TRUE(AppendText(text, "x=", 2));
    EXPECT_TRUE(container.ToString(text, s.Get())) << row;
    EXPECT_EQ(Bytes(text), "x=" + expected) << row;
    EXPECT_EQ(Utf8(container.ToString(s.Get())), expected) << row;
}

template <typename T> struct Row
{
    const char* name;
    std::vector<T> elements;
    const char* statement;
    std::string expected;
};

// Every row through the contiguous array and the block array, and byte rows also through an array over a
// supplied buffer (of four bytes, so that longer rows continue on the heap).
template <typename T> void CheckRows(const std::vector<Row<T>>& rows)
{
    for (const Row<T>& row : rows)
    {
        BaseArray<T> contiguous;
        BlockArray<T> blocks;
        for (const T& element : row.elements)
        {
            T* a = contiguous.Append();
            T* b = blocks.Append();
            ASSERT_TRUE(a && b) << row.name;
            *a = element;
            *b = element;
        }
        ExpectText(contiguous, row.statement, row.expected, std::string("BaseArray: ") + row.name);
        ExpectText(blocks, row.statement, row.expected, std::string("BlockArray: ") + row.name);
        if constexpr (std::is_same_v<T, Char>)
        {
            Char buffer[4];
            SuppliedArray supplied(buffer, Int(sizeof(buffer)));
            for (Char element : row.elements)
            {
                Char* place = supplied.Append();
                ASSERT_NE(place, nullptr) << row.name;
                *place = element;
            }
            ExpectText(supplied, row.statement, row.expected, std::string("supplied buffer: ") + row.name);
        }
    }
}

TEST(ContainerText, Strings)
{
    CheckRows<String>({
        {"empty", {}, nullptr, "{}"},
        {"two strings", {Str("a"), Str("b")}, nullptr, "{a,b}"},
        {"a null string is empty between its commas", {Str("a"), String(), Str("b")}, nullptr, "{a,,b}"},
        {"two null strings", {String(), String()}, nullptr, "{,}"},
        {"separators are written as they are", {Str("x,y"), Str("}")}, nullptr, "{x,y,}}"},
        {"wide characters",
         {Str("\xC3\xA9\xE2\x82\xAC"), Str("\xF0\x9F\x98\x80")},
         nullptr,
         "{\xC3\xA9\xE2\x82\xAC,\xF0\x9F\x98\x80}"},
        {"no statement applies to a string", {Str("41")}, "x", "{41}"},
    });
}

TEST(ContainerText, Ids)
{
    CheckRows<Id>({
        {"empty", {}, nullptr, "{}"},
        {"ids", {Id::FromLiteral("net.zelvo.a"), Id::FromLiteral("b")}, nullptr, "{net.zelvo.a,b}"},
        {"the empty id", {Id{}, Id::FromLiteral("c")}, nullptr, "{,c}"},
        {"with a statement", {Id::FromLiteral("d")}, "x", "{d}"},
    });
}

TEST(ContainerText, Chars)
{
    CheckRows<Char>({
        {"empty", {}, nullptr, "{}"},
        {"without a statement", {'x', 'y'}, nullptr, "{x,y}"},
        {"a statement asking for numbers", {'x', 'y', Char(-1)}, "x", "{78,79,ff}"},
        {"a statement without an integer option", {'x', 'y'}, "float:2", "{x,y}"},
        {"the integer option of several", {'A'}, "float:2|int:Y", "{41}"},
        {"longer than the buffer", {'a', 'b', 'c', 'd', 'e'}, nullptr, "{a,b,c,d,e}"},
    });
}

TEST(ContainerText, NumbersUnderAStatement)
{
    // The kernel's integer text at the element type's width and sign.
    CheckRows<Int16>({
        {"decimal", {-1, 2}, nullptr, "{-1,2}"},
        {"hexadecimal at the width", {-1, 2}, "x", "{ffff,0002}"},
        {"width and fill", {42}, "5'0'", "{00042}"},
    });
    CheckRows<UInt64>({
        {"decimal", {18446744073709551615u}, nullptr, "{18446744073709551615}"},
        {"upper-case hexadecimal", {255}, "X", "{00000000000000FF}"},
        {"memory size", {2048}, "m", "{2.00 KiB}"},
    });
    CheckRows<Int32>({
        {"a character", {72, 105}, "c", "{H,i}"},
    });
    const String kernel = ToString(Float64(1.25), Statement("float:1").Get());
    CheckRows<Float64>({
        {"shortest", {1.5, -0.25}, nullptr, "{1.5,-0.25}"},
        {"the kernel's float text", {1.25}, "float:1", "{" + Utf8(kernel) + "}"},
    });
}

TEST(ContainerText, UnicodeCharacterNumbers)
{
    CheckRows<Utf16Char>({{"the numbers", {u'A', u'\u20AC'}, nullptr, "{65,8364}"}});
    CheckRows<Utf32Char>(
        {{"the numbers", {U'\U0001F600'}, nullptr, "{128512}"}, {"under a statement", {U'A'}, "x", "{00000041}"}});
}

TEST(ContainerText, HashMaps)
{
    HashMap<UInt64, String> map;
    ExpectText(map, nullptr, "{}", "empty map");
    Bool created = false;
    HashMap<UInt64, String>::Entry* seven = map.InsertEntry(UInt64(7), created);
    ASSERT_NE(seven, nullptr);
    seven->GetValue() = Str("seven");
    ExpectText(map, nullptr, "{7->seven}", "one entry");
    // The statement reaches the key and the value alike; a string value ignores it.
    ExpectText(map, "x", "{0000000000000007->seven}", "hexadecimal key");
    HashMap<UInt64, String>::Entry* three = map.InsertEntry(UInt64(3), created);
    ASSERT_NE(three, nullptr);
    three->GetValue() = Str("a,b}");
    std::string expected;
    for (const auto& entry : map)
        expected += (expected.empty() ? "" : ",") + std::to_string(entry.GetKey()) + "->" + Utf8(entry.GetValue());
    EXPECT_TRUE(expected == "7->seven,3->a,b}" || expected == "3->a,b},7->seven") << expected;
    ExpectText(map, nullptr, "{" + expected + "}", "two entries in iteration order");

    HashMap<Id> set;
    ASSERT_NE(set.InsertEntry(Id::FromLiteral("k"), created), nullptr);
    ExpectText(set, nullptr, "{k}", "a set writes its keys");
    HashMap<Id, Int32> ids;
    HashMap<Id, Int32>::Entry* entry = ids.InsertEntry(Id::FromLiteral("k"), created);
    ASSERT_NE(entry, nullptr);
    entry->GetValue() = -2;
    ExpectText(ids, nullptr, "{k->-2}", "id keys");
    ExpectText(ids, "x", "{k->fffffffe}", "a value under the statement");
}

TEST(ContainerText, MemorySizes)
{
    // The record plus the capacity, whatever the count.
    BaseArray<Int32> contiguous;
    EXPECT_EQ(contiguous.GetMemorySize(), 24);
    ASSERT_NE(contiguous.Append(), nullptr);
    EXPECT_EQ(contiguous.GetMemorySize(), 24 + 16 * 4);
    contiguous.Flush();
    EXPECT_EQ(contiguous.GetMemorySize(), 24 + 16 * 4);
    contiguous.Reset();
    EXPECT_EQ(contiguous.GetMemorySize(), 24);
    BaseArray<String> strings;
    ASSERT_NE(strings.Append(), nullptr);
    EXPECT_EQ(strings.GetMemorySize(), 24 + 16 * 8);

    // The supplied buffer's state belongs to the record.
    static_assert(sizeof(SuppliedArray) == 48, "{buffer, size, in use} in front of the array's three words");
    Char buffer[100];
    SuppliedArray supplied(buffer, Int(sizeof(buffer)));
    EXPECT_EQ(supplied.GetMemorySize(), 48);
    ASSERT_NE(supplied.AppendSpace(10), nullptr);
    EXPECT_EQ(supplied.GetMemorySize(), 48 + 16);

    // 64 for the array, 32 a record of the block list, the storage of every block.
    BlockArray<Int32> blocks;
    EXPECT_EQ(blocks.GetMemorySize(), 64);
    ASSERT_NE(blocks.Append(), nullptr);
    EXPECT_EQ(blocks.GetMemorySize(), 64 + 32 * 16 + 1024 * 4);
    blocks.Flush();
    EXPECT_EQ(blocks.GetMemorySize(), 64 + 32 * 16 + 1024 * 4);

    // The map record, 24 bytes a bucket with its place in the used list, and the nodes.
    HashMap<UInt64, String> map;
    static_assert(sizeof(map) == 48 && sizeof(HashMap<UInt64, String>::Entry) == 32);
    EXPECT_EQ(map.GetMemorySize(), 48);
    Bool created = false;
    ASSERT_NE(map.InsertEntry(UInt64(7), created), nullptr);
    EXPECT_EQ(map.GetMemorySize(), 48 + 32 * 24 + 32);
    for (UInt64 key = 100; key < 120; ++key)
        ASSERT_NE(map.InsertEntry(key, created), nullptr);
    EXPECT_EQ(map.GetMask(), 63);
    EXPECT_EQ(map.GetMemorySize(), 48 + 64 * 24 + 21 * 32);
    map.Flush();
    EXPECT_EQ(map.GetMemorySize(), 48 + 64 * 24);
    map.Reset();
    EXPECT_EQ(map.GetMemorySize(), 48);
    // A synchronized map: one word a bucket.
    HashMap<UInt64, UInt64, DefaultCompare, HashMapKeyValuePair, DefaultAllocator, HASHMAP_MODE::SYNCHRONIZED, 16, 0>
        synchronized;
    ASSERT_NE(synchronized.InsertEntry(UInt64(1), created), nullptr);
    EXPECT_EQ(synchronized.GetMemorySize(), Int(sizeof(synchronized)) + (synchronized.GetMask() + 1) * 8 + 32);
}

// The failing allocator runs the thread's memory functions, which the containers and strings allocate from.
class ContainerTextMemory : public zelvotest::FailingAllocatorTest
{
};

TEST_F(ContainerTextMemory, AFailureKeepsTheTextAsItWas)
{
    BaseArray<Int32> numbers;
    for (Int32 i = 0; i < 20; ++i)
        *numbers.Append() = i;
    BlockArray<Int32> blocks;
    for (Int i = 0; i < 5; ++i)
        *blocks.Append() = 1000000;
    CharArray text;
    ASSERT_TRUE(AppendText(text, "x=", 2));
    _allocator.Arm(1);
    EXPECT_FALSE(numbers.ToString(text));
    EXPECT_EQ(Bytes(text), "x=");
    _allocator.Arm(1);
    EXPECT_FALSE(blocks.ToString(text));
    EXPECT_EQ(Bytes(text), "x=");
    _allocator.Arm(1);
    EXPECT_EQ(numbers.ToString().GetHeldImpl(), nullptr);
    _allocator.Arm(0);
    EXPECT_EQ(Utf8(blocks.ToString()), "{1000000,1000000,1000000,1000000,1000000}");
}

} // namespace
