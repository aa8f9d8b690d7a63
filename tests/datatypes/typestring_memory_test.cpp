// The type-string parser and its work buffer on a failing allocator: every allocation of a parse, failed in turn,
// gives OutOfMemoryError and leaks nothing; a buffer that cannot grow stays as it was.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "datatype_support.h"
#include "typestring_support.h"
#include "zelvo_test/allocationsweep.h"

using namespace zelvo;
using namespace typestringtest;

namespace
{

// The thread allocator refuses the chosen request; with the memory globals up, the allocation hook and the
// containers' blocks both come from it.
class TypeStringMemory : public zelvotest::AllocationSweepTest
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
    const std::string longId = "net.zelvo.test." + std::string(100, 'z');
    // Made types are cached until the object system stops: every run parses in an object system of its own (with
    // the fake parametric types), so that what a failed parse left in the caches is given back before the run's
    // blocks are counted.
    struct Row
    {
        const char* what;
        std::function<std::string(const std::string& stringId)> text;
    };
    const Row rows[] = {
        // The id's value texts too: a number whose text could not be made must not leave an empty place.
        {"enumeration of numbers with a name past the inline buffer", [](const std::string&)
         { return "enum<int32,\"a\":1,\"" + std::string(200, 'n') + "\":-20>"; }},
        {"enumeration of strings with a name past the inline buffer",
         [](const std::string& stringId)
         {
             return "enum<" + stringId + ",\"a\":\"x\",\"" + std::string(200, 'n') + "\":\"" + std::string(70, 'v') +
                    "\">";
         }},
        {"function type", [](const std::string&) { return "(int32 a,int64 b)->(int32 r)"; }},
        {"long id copied, tuple, pointer, base array",
         [&longId](const std::string&) { return "(" + longId + " n)*[A]"; }},
        {"static array container", [](const std::string&) { return "{int32 a,int64 b}s"; }},
        {"pointer arguments", [](const std::string&) { return "net.zelvo.parametrictype.pointer<(int32 p)>&"; }},
    };
    for (const Row& row : rows)
    {
        const zelvotest::SweepOperation parse = [&longId, &row](zelvotest::SweepRun& run)
        {
            Registered entry(DATATYPE_REGISTRY_ID, longId, DataType(&datatypetest::Int32Type()));
            const DataType stringType = PrivateGetCOWRefDataType(COWREF_TYPE::STRING);
            if (!run.Check(bool(stringType), "no String type"))
                return;
            const std::string text = row.text(IdOf(stringType));
            run.Start();
            ParsedDataType parsed = DataTypeLib::ParseDataType(text.c_str());
            run.Stop();
            if (run.Refused())
            {
                run.Check(GetErrorKind(parsed.error) == CORE_ERROR::OUT_OF_MEMORY, "error " + MessageOf(parsed.error));
                run.Check(!parsed.type, "a type after a refused allocation");
                run.Check(parsed.end == nullptr, "an end after a refused allocation");
            }
            else
                run.Check(!parsed.error && parsed.end && *parsed.end == 0, "error " + MessageOf(parsed.error));
        };
        zelvotest::WarmOwnObjectSystem<TypeStringEnvironment>(_allocator, parse);
        Sweep(row.what, zelvotest::InOwnObjectSystem<TypeStringEnvironment>(parse));
    }
}
