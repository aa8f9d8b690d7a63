// What the parametric type tests share: the running object system, the objects behind the declarations, instances
// made through them, and argument types that live as long as the process.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelvo/datatype.h"
#include "zelvo/errorbase.h"
#include "zelvo/parametric_type.h"
#include "zelvo_test/startedobjectsystem.h"

namespace parametrictest
{

inline const zelvo::DataTypeImpl& Int32Type()
{
    return zelvo::GetIntegerDataType(zelvo::INTEGER_TYPE::INT32);
}

inline const zelvo::DataTypeImpl& Int64Type()
{
    return zelvo::GetIntegerDataType(zelvo::INTEGER_TYPE::INT64);
}

inline const zelvo::ParametricType& Object(zelvo::EntityReference& declaration)
{
    const zelvo::ParametricType* object = zelvo::GetParametricType(declaration);
    EXPECT_NE(object, nullptr) << declaration._id.GetText();
    return *object;
}

inline std::string MessageOf(const zelvo::Error& error)
{
    const char* message = zelvo::GetErrorMessage(error);
    return message ? message : "";
}

inline zelvo::DataType Make(zelvo::EntityReference& declaration, const zelvo::DataType& argument)
{
    zelvo::Result<zelvo::DataType> made = zelvo::InstantiateParametricType(&Object(declaration), argument);
    EXPECT_TRUE(made) << declaration._id.GetText() << ": " << (made ? "" : MessageOf(made.GetError()));
    return made ? made.GetValue() : zelvo::DataType();
}

inline zelvo::DataType Make(zelvo::EntityReference& declaration, const zelvo::DataTypeImpl& argument)
{
    return Make(declaration, zelvo::DataType(&argument));
}

// An instance of the plain type arguments (no names) and the integer arguments, through the object's Instantiate.
inline zelvo::Result<zelvo::DataType> InstantiateWithTypes(zelvo::EntityReference& declaration,
                                                           const std::vector<zelvo::DataType>& types,
                                                           const std::vector<zelvo::Int>& integers)
{
    using namespace zelvo;
    std::vector<Member> members;
    for (const DataType& type : types)
        members.push_back(Member{type, InternedId()});
    return Object(declaration)
        .Instantiate(Block<const Member>(members.data(), Int(members.size())),
                     Block<const Int>(integers.data(), Int(integers.size())));
}

inline std::string IdOf(const zelvo::DataType& type)
{
    return type ? type->_id.GetText() : "null";
}

// The type arguments of an instance: "type[ name]", separated by ",".
inline std::string MembersOf(const zelvo::DataType& type)
{
    using namespace zelvo;
    const TypeArguments* arguments = type ? type->GetTypeArguments() : nullptr;
    std::string text;
    for (const Member& member : arguments ? arguments->GetMemberBlock() : Block<const Member>())
        text +=
            (text.empty() ? "" : ",") + IdOf(member.type) + (member.name.IsEmpty() ? "" : " ") + member.name.GetText();
    return text;
}

// An argument type that lives as long as the process: the sets key their records by the argument's address, so an
// argument must not die while its records stay cached.
inline zelvo::DataTypeImpl& Persistent(const char* id, zelvo::VALUEKIND kind = zelvo::NativeValueKind<zelvo::Int32>())
{
    using namespace zelvo;
    // Never destroyed, so that the records stay reachable until the process ends.
    static auto* kept = new std::vector<DataTypeImpl*>();
    auto* record = new DataTypeImpl(MakeNativeDataType<Int32>(Id::FromLiteral("x"), kind));
    EXPECT_TRUE(Id::Init(record->_id, id, true));
    kept->push_back(record);
    return *record;
}

// The object system runs for each test.
class Parametric : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(_started.Ok()); }

    zelvotest::Started _started;
};

} // namespace parametrictest
