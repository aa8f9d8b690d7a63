// The type-string parser and its work buffer on a failing allocator: every allocation of a parse, failed in turn,
// gives OutOfMemoryError and leaks nothing; a buffer that cannot grow stays as it was.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "datatype_support.h"
#include "typestring_support.h"
#include "zelvo_test/failingallocator.h"

using namespace zelvo;
using namespace typestringtest;

namespace
{

// The thread allocator refuses the chosen request; with the memory globals up, the allocation hook and the
// containers' blocks both come from it.
class TypeStringMemory : public zelvotest::FailingAllocatorTest
{
};

} // namespace

TEST_F(TypeStringMemory, AFailedGrowthLeavesTheBufferAsItWas)
{
    struct Row
    {
        Int content; // bytes set before
        Int added;
    };
    // From the inline bytes to the heap (an allocation), and within the heap (a reallocation).
    const Row rows[] = {{3, 100}, {100, 200}};
    for (const Row& row : rows)
    {
        ParserBuffer buffer;
        const std::string content(size_t(row.content), 'x');
        ASSERT_TRUE(buffer.Set(content.c_str(), row.content)) << row.content;
        const Char* data = buffer._data;
        const Int count = buffer._count;
        const Int capacity = buffer._capacity;
        const Bool inlined = buffer.IsInline();
        _allocator.Arm(1);
        Char* place = ParserBuffer::Grow(buffer, row.added);
        const Bool refused = _allocator.requests >= _allocator.failAt;
        _allocator.Arm(0);
        EXPECT_TRUE(refused) << row.content;
        EXPECT_EQ(place, nullptr) << row.content;
        EXPECT_EQ(buffer._data, data) << row.content;
        EXPECT_EQ(buffer._count, count) << row.content;
        EXPECT_EQ(buffer._capacity, capacity) << row.content;
        EXPECT_EQ(buffer.IsInline(), inlined) << row.content;
        EXPECT_EQ(std::string(buffer.GetText()), content) << row.content;
    }
}

TEST_F(TypeStringMemory, EveryFailingAllocationOfAParseGivesOutOfMemory)
{
    TypeStringEnvironment environment;
    ASSERT_TRUE(environment.Ok());
    const std::string longId = "net.zelvo.test." + std::string(100, 'z');
    Registered entry(DATATYPE_REGISTRY_ID, longId, DataType(&datatypetest::Int32Type()));
    const DataType stringType = PrivateGetCOWRefDataType(COWREF_TYPE::STRING);
    ASSERT_TRUE(stringType);
    const std::string stringId = IdOf(stringType);
    // Made types are cached, so every step parses a text of its own (step in the names): each step then makes
    // what the first one made, and the step-th allocation of it fails.
    struct Row
    {
        const char* what;
        std::function<std::string(const std::string& step)> text;
    };
    const Row rows[] = {
        // The id's value texts too: a number whose text could not be made must not leave an empty place.
        {"enumeration of numbers with a name past the inline buffer", [](const std::string& step)
         { return "enum<int32,\"a" + step + "\":1,\"" + std::string(200, 'n') + step + "\":-20>"; }},
        {"enumeration of strings with a name past the inline buffer",
         [&stringId](const std::string& step)
         {
             return "enum<" + stringId + ",\"a" + step + "\":\"x\",\"" + std::string(200, 'n') + step + "\":\"" +
                    std::string(70, 'v') + "\">";
         }},
        {"function type",
         [](const std::string& step) { return "(int32 a" + step + ",int64 b)->(int32 r" + step + ")"; }},
        {"long id copied, tuple, pointer, base array",
         [&longId](const std::string& step) { return "(" + longId + " n" + step + ")*[A]"; }},
        {"static array container", [](const std::string& step) { return "{int32 a" + step + ",int64 b}s"; }},
        {"pointer arguments",
         [](const std::string& step) { return "net.zelvo.parametrictype.pointer<(int32 p" + step + ")>&"; }},
    };
    for (const Row& row : rows)
    {
        bool succeeded = false;
        for (Int failing = 1; failing < 1000 && !succeeded; ++failing)
        {
            const std::string text = row.text(std::to_string(failing));
            _allocator.Arm(failing);
            ParsedDataType parsed = DataTypeLib::ParseDataType(text.c_str());
            const bool reached = _allocator.requests >= _allocator.failAt;
            _allocator.Arm(0);
            if (!reached)
            {
                EXPECT_FALSE(parsed.error) << row.what << ": " << MessageOf(parsed.error);
                EXPECT_EQ(*parsed.end, 0) << row.what;
                succeeded = true;
                continue;
            }
            EXPECT_EQ(GetErrorKind(parsed.error), CORE_ERROR::OUT_OF_MEMORY)
                << row.what << " at " << failing << ": " << MessageOf(parsed.error);
            EXPECT_FALSE(parsed.type) << row.what << " at " << failing;
            EXPECT_EQ(parsed.end, nullptr) << row.what << " at " << failing;
        }
        EXPECT_TRUE(succeeded) << row.what;
    }
}
