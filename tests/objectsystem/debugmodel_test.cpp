// The object system's start and stop under the debug allocator: what a start makes of the class model (the
// components' method maps) and of the data types (lazily made types, default values, conversion tables) goes with
// the stop, and start-stop cycles leave no more live blocks than the first.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "zelvo/datatype.h"
#include "zelvo/datatype_builder.h"
#include "zelvo/memoryglobals.h"
#include "zelvo_test/allocationsweep.h"
#include "zelvo_test/startedobjectsystem.h"

namespace
{

class DebugModelStop : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(zelvo::InitMemoryGlobals(true, false, true)); }
    void TearDown() override { zelvo::FreeMemoryGlobals(nullptr); }
};

// The places of the live blocks that are not in before, one line each.
std::string NewBlocks(const std::map<const void*, std::string>& before, const std::map<const void*, std::string>& after)
{
    std::string text;
    for (const auto& [block, where] : after)
    {
        if (!before.count(block))
            text += where + "\n";
    }
    return text;
}

TEST_F(DebugModelStop, CyclesKeepNoMoreBlocks)
{
    {
        zelvotest::Started first;
        ASSERT_TRUE(first.Ok());
    }
    const std::map<const void*, std::string> before = zelvotest::DebugAllocatorBlocks();
    for (int cycle = 0; cycle < 3; ++cycle)
    {
        zelvotest::Started again;
        ASSERT_TRUE(again.Ok());
    }
    const std::map<const void*, std::string> after = zelvotest::DebugAllocatorBlocks();
    EXPECT_LE(after.size(), before.size()) << NewBlocks(before, after);
}

TEST_F(DebugModelStop, ClassModelGoesWithTheStop)
{
    const zelvo::Int before = zelvotest::DebugAllocatorLiveBlocks();
    {
        zelvotest::Started started;
        ASSERT_TRUE(started.Ok());
        EXPECT_GT(zelvotest::DebugAllocatorLiveBlocks(), before);
    }
    std::string kept;
    for (const auto& [block, where] : zelvotest::DebugAllocatorBlocks())
    {
        if (where.find("class_impl.cpp") != std::string::npos)
            kept += where + "\n";
    }
    EXPECT_EQ(kept, "");
}

// The conversion tables of the built-in records go with the stop, and the next start fills them again.
TEST_F(DebugModelStop, ConversionTablesComeBackWithTheStart)
{
    const zelvo::DataTypeImpl& int32 = zelvo::GetIntegerDataType(zelvo::INTEGER_TYPE::INT32);
    const zelvo::DataTypeImpl& int64 = zelvo::GetIntegerDataType(zelvo::INTEGER_TYPE::INT64);
    zelvo::Int count = 0;
    {
        zelvotest::Started started;
        ASSERT_TRUE(started.Ok());
        count = int32.GetConversions().GetCount();
        EXPECT_GT(count, 0);
    }
    EXPECT_EQ(int32.GetConversions().GetCount(), 0);
    for (int cycle = 0; cycle < 2; ++cycle)
    {
        zelvotest::Started started;
        ASSERT_TRUE(started.Ok());
        EXPECT_EQ(int32.GetConversions().GetCount(), count);
        const zelvo::Int64 wide = 1234;
        zelvo::Int32 narrow = 0;
        EXPECT_TRUE(zelvo::DataTypeImpl::Convert(zelvo::DataType(&int32), &narrow, zelvo::ConstDataPtr{&int64, &wide}));
        EXPECT_EQ(narrow, 1234);
    }
}

// The kernel's lazily made types (vectors, colours, matrices and their tuples) and the default values of the
// built-in records are given back by the stop; the next start makes them again.
TEST_F(DebugModelStop, MadeTypesGoWithTheStop)
{
    const std::map<const void*, std::string> before = zelvotest::DebugAllocatorBlocks();
    const zelvo::DataTypeImpl* first = nullptr;
    {
        zelvotest::Started started;
        ASSERT_TRUE(started.Ok());
        first = zelvo::GetBasicKeyType(zelvo::BASIC_KEY_TYPE::VECTOR).GetPointer();
        ASSERT_NE(first, nullptr);
    }
    std::string kept;
    for (const auto& [block, where] : zelvotest::DebugAllocatorBlocks())
    {
        if (before.count(block))
            continue;
        for (const char* file : {"parametric_type_impl.cpp", "builtintypes.cpp", "datatype.cpp"})
        {
            if (where.find(file) != std::string::npos)
                kept += where + "\n";
        }
    }
    EXPECT_EQ(kept, "");
    zelvotest::Started again;
    ASSERT_TRUE(again.Ok());
    const zelvo::DataType& vector = zelvo::GetBasicKeyType(zelvo::BASIC_KEY_TYPE::VECTOR);
    ASSERT_TRUE(vector);
    EXPECT_STREQ(vector->_id.GetText(), "net.zelvo.parametrictype.vec<3,float>");
    EXPECT_TRUE(vector->IsStatic());
    EXPECT_EQ(vector, zelvo::GetBasicKeyType(zelvo::BASIC_KEY_TYPE::VECTOR)) << "made once per start";
}

} // namespace
