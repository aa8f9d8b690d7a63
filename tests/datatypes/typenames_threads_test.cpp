// Names of the same types asked on eight threads at once: every thread gets the same texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelvo/datatype_builder.h"
#include "zelvo/parametric_type.h"
#include "zelvo_test/objectsystemenvironment.h"
#include "zelvo_test/racingthreads.h"
#include "zelvo_test/stringtext.h"

namespace
{

using namespace zelvo;

// Wraps the argument in one Member with a default InternedId and instantiates the declaration's
// parametric type with it. A failed instantiation is recorded as a non-fatal failure and yields an
// empty DataType, so the caller's list still keeps its length and order.
DataType Made(EntityReference& declaration, const DataType& argument, std::vector<Int> integers = {})
{
    Member member{argument, InternedId()};
    Result<DataType> made =
        GetParametricType(declaration)
            ->Instantiate(Block<const Member>(&member, 1), Block<const Int>(integers.data(), Int(integers.size())));
    EXPECT_TRUE(made);
    return made ? made.GetValue() : DataType();
}

TEST(TypeNamesThreads, EightThreadsGetEqualTexts)
{
    const DataType int32(&GetIntegerDataType(INTEGER_TYPE::INT32));
    const std::vector<DataType> types = {
        int32,
        Made(g_strongReferenceTypeDeclaration, Made(g_arrayTypeDeclaration, int32)),
        Made(g_cowReferenceTypeDeclaration, Made(g_arrayTypeDeclaration, int32)),
        Made(g_vecParametricTypeDeclaration, DataType(&GetIntegerDataType(INTEGER_TYPE::INT16)), {3}),
        Made(g_constTypeDeclaration, int32),
        GetBasicKeyType(BASIC_KEY_TYPE::COLOR_ALPHA64),
    };
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 200;
    // The outer vector gets its full size before the threads start and each thread touches only
    // its own element, so the recording needs no lock.
    std::vector<std::vector<std::string>> texts(THREADS);
    zelvotest::RunTogether(THREADS,
                           [&](int t)
                           {
                               for (int round = 0; round < ROUNDS; ++round)
                               {
                                   for (const DataType& type : types)
                                   {
                                       for (Int32 form : {0, 1})
                                       {
                                           Result<String> name = DataTypeBuilder::GetDataTypeName(type, form);
                                           std::string text = name ? zelvotest::Utf8(name.GetValue()) : "<error>";
                                           // Round 0 records in the order type, then form, so type
                                           // 2 with form 1 lands in slot 2 * 2 + 1 = 5. Later
                                           // rounds compare with that slot; a difference is
                                           // appended, which makes the list longer than expected.
                                           // The index needs type to be a reference into types.
                                           if (round == 0)
                                               texts[size_t(t)].push_back(text);
                                           else if (texts[size_t(t)][size_t(&type - types.data()) * 2 + size_t(form)] !=
                                                    text)
                                               texts[size_t(t)].push_back("<changed>");
                                       }
                                   }
                               }
                           });
    // Six types in two forms give 12 texts, and a "<changed>" entry in thread 0 would make 13.
    // Stopping here also protects the fixed indexes below.
    ASSERT_EQ(texts[0].size(), types.size() * 2);
    EXPECT_EQ(texts[0][3], "zelvo::StrongRef<zelvo::ArrayInterface<zelvo::Int32>>");
    EXPECT_EQ(texts[0][5], "zelvo::Array<zelvo::Int32>");
    EXPECT_EQ(texts[0][11], "zelvo::ColorA64");
    // Whole lists are compared, so an extra entry in another thread shows up as well.
    for (int t = 1; t < THREADS; ++t)
        EXPECT_EQ(texts[size_t(t)], texts[0]) << "thread " << t;
}

} // namespace
