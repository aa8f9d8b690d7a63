// The readable names of data types: the basic and the parametric entries of the type builder, the names taken from
// a type's own record (the kernel's own types among them), the records of a naming walk, the entries in their
// registry, the entry type's operations, the lazily made key types, and the failures (unsupported shapes, allocation
// failures, keys that cannot be made).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "zelvo/allocator.h"
#include "zelvo/conditionvariable.h"
#include "zelvo/cryptography_key.h"
#include "zelvo/dataregistration.h"
#include "zelvo/datatype_builder.h"
#include "zelvo/datatypelib.h"
#include "zelvo/debug_hardwarebreakpoints.h"
#include "zelvo/errortypes.h"
#include "zelvo/internedid.h"
#include "zelvo/jobqueue.h"
#include "zelvo/language.h"
#include "zelvo/lexer.h"
#include "zelvo/machine.h"
#include "zelvo/memoryglobals.h"
#include "zelvo/module.h"
#include "zelvo/objectbase.h"
#include "zelvo/parametric_type.h"
#include "zelvo/streamconversion.h"
#include "zelvo/units.h"
#include "zelvo/url.h"
#include "zelvo/urlfile_cache.h"
#include "zelvo/uuid.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/failingallocator.h"
#include "zelvo_test/formatstatement.h"
#include "zelvo_test/objectsystemenvironment.h"
#include "zelvo_test/outputcapture.h"
#include "zelvo_test/stringtext.h"

namespace
{

using namespace zelvo;
using zelvotest::Utf8;

// A null message becomes an empty string here, because constructing a std::string from a null
// pointer is undefined behaviour.
std::string MessageOf(const Error& error)
{
    const char* message = GetErrorMessage(error);
    return message ? message : "";
}

// Looks a type up in the registry by its id text. The Id is built at run time, so its text is
// released as soon as the lookup has returned, on success and failure alike. A failed lookup is
// recorded without ending the test, and the caller gets a null DataType.
DataType Registered(const char* id)
{
    Id key;
    EXPECT_TRUE(Id::Init(key, id, true));
    Result<DataType> type = GetDataType(key);
    Id::ReleaseText(key);
    EXPECT_TRUE(type) << id;
    return type ? type.GetValue() : DataType();
}

InternedId Name(const char* text)
{
    InternedId name;
    EXPECT_TRUE(InternedId::InitFromCharPtr(name, text, false));
    return name;
}

// Instantiates a parametric type from its declaration. The two vectors are passed as blocks that
// only view their elements, so they have to live until Instantiate returns. A missing parametric
// object or a failed instantiation is recorded as a test failure and yields a null DataType, which
// lets a table of rows go on to its other rows.
DataType Made(EntityReference& declaration, const std::vector<Member>& members, const std::vector<Int>& integers = {})
{
    const ParametricType* object = GetParametricType(declaration);
    EXPECT_NE(object, nullptr) << declaration._id.GetText();
    if (!object)
        return DataType();
    Result<DataType> made = object->Instantiate(Block<const Member>(members.data(), Int(members.size())),
                                                Block<const Int>(integers.data(), Int(integers.size())));
    EXPECT_TRUE(made) << declaration._id.GetText() << ": " << (made ? "" : MessageOf(made.GetError()));
    return made ? made.GetValue() : DataType();
}

// Shorthand for one type argument without a member name; it forwards to the overload above.
DataType Made(EntityReference& declaration, const DataType& argument, const std::vector<Int>& integers = {})
{
    return Made(declaration, std::vector<Member>{Member{argument, InternedId()}}, integers);
}

// A null type reads as "null", so a failed lookup shows up as a text mismatch instead of a null
// dereference.
std::string IdOfText(const DataType& type)
{
    return type ? type->_id.GetText() : "null";
}

// Builds an error whose class the caller can recognise later, to prove that this very kind of
// error was passed through and not replaced.
Error CreateUnsupportedArgumentErrorForTest()
{
    Error error;
    CreateUnsupportedArgumentError(error, SourceLocation{"typenames_test", __LINE__, nullptr}, String());
    return error;
}

DataType Int32Type()
{
    return DataType(&GetIntegerDataType(INTEGER_TYPE::INT32));
}

// Form 1 asks for the full name and form 0 for the brief one. A failure returns "<error>", which
// keeps it apart from the empty string that a type without a name gives as a success.
std::string NameOf(const DataType& type, Int32 form)
{
    Result<String> name = DataTypeBuilder::GetDataTypeName(type, form);
    EXPECT_TRUE(name) << (name ? "" : MessageOf(name.GetError()));
    return name ? Utf8(name.GetValue()) : "<error>";
}

// Reaches the name through ToString and a format statement instead of calling the builder
// directly. For a type the builder cannot name, this path still prints a text, so it can differ
// from NameOf.
std::string Printed(const DataType& type)
{
    zelvotest::Statement full("datatype:fullname");
    return Utf8(DataType::ToString(type, full.Get()));
}

// One expectation: `full` has to match both form 1 and the "fullname" print, `brief` has to match
// form 0, and `what` only labels a failure.
struct NameRow
{
    const char* what;
    DataType type;
    const char* full;
    const char* brief;
};

void ExpectNames(const std::vector<NameRow>& rows)
{
    for (const NameRow& row : rows)
    {
        EXPECT_EQ(NameOf(row.type, 1), row.full) << row.what;
        EXPECT_EQ(NameOf(row.type, 0), row.brief) << row.what;
        EXPECT_EQ(Printed(row.type), row.full) << row.what;
    }
}

// Returns null when the registry has no entry under the key. The lookup is given the entry type,
// which is what the cast of the untyped result relies on. The tests read through the pointer and
// do not free it.
const DataTypeBuilderEntry* EntryUnder(const Id& key)
{
    return static_cast<const DataTypeBuilderEntry*>(RegistryImpl::FindEntryValue(
        RegistryImpl::Find(DATATYPE_BUILDER_REGISTRY_ID), key, &GetDataTypeBuilderEntryType()));
}

// The brief name is not always the full name without its namespace: COLOR_ALPHA is "zelvo::ColorA"
// in full but "ColorAlpha" in brief. Both spellings therefore have to be checked for each row.
TEST(TypeNames, BasicTypesHaveTheirEntriesNames)
{
    ExpectNames({
        {"int32", Int32Type(), "zelvo::Int32", "Int32"},
        {"bool", Registered("bool"), "zelvo::Bool", "Bool"},
        {"int", Registered("int"), "zelvo::Int", "Int"},
        {"int64", Registered("int64"), "zelvo::Int64", "Int64"},
        {"uint", Registered("uint"), "zelvo::UInt", "UInt"},
        {"float", Registered("float"), "zelvo::Float", "Float"},
        {"float64", Registered("float64"), "zelvo::Float64", "Float64"},
        {"id", Registered("net.zelvo.datatype.id"), "zelvo::Id", "Id"},
        {"timevalue", Registered("net.zelvo.datatype.timevalue"), "zelvo::TimeValue", "TimeValue"},
        {"datatype", DataTypeLib::GetDataTypeType(), "zelvo::DataType", "DataType"},
        {"row 38", GetBasicKeyType(BASIC_KEY_TYPE::COLOR_ALPHA), "zelvo::ColorA", "ColorAlpha"},
        {"row 39", GetBasicKeyType(BASIC_KEY_TYPE::COLOR_ALPHA32), "zelvo::ColorA32", "ColorAlpha32"},
        {"row 40", GetBasicKeyType(BASIC_KEY_TYPE::COLOR_ALPHA64), "zelvo::ColorA64", "ColorAlpha64"},
        {"matrix", GetBasicKeyType(BASIC_KEY_TYPE::MATRIX), "zelvo::Matrix", "Matrix"},
        {"square matrix", GetBasicKeyType(BASIC_KEY_TYPE::SQUARE_MATRIX64), "zelvo::SquareMatrix64", "SquareMatrix64"},
        {"string", PrivateGetCOWRefDataType(COWREF_TYPE::STRING), "zelvo::String", "String"},
        {"cstring", PrivateGetCOWRefDataType(COWREF_TYPE::CSTRING), "zelvo::CString", "CString"},
    });
    // For a basic type only form 1 gives the full name; other values, negative ones included, fall
    // back to the brief one.
    for (Int32 form : {2, -1, 7})
        EXPECT_EQ(NameOf(Int32Type(), form), "Int32") << form;
}

TEST(TypeNames, OwnRecordsInterfacesEnumsAndNull)
{
    // This type is named from its own record, and there the fallback is the other way round from
    // the basic types: form 2 gives the full name.
    const DataType entryType(&GetDataTypeBuilderEntryType());
    EXPECT_EQ(NameOf(entryType, 1), "zelvo::DataTypeBuilderEntry");
    EXPECT_EQ(NameOf(entryType, 0), "DataTypeBuilderEntry");
    EXPECT_EQ(NameOf(entryType, 2), "zelvo::DataTypeBuilderEntry") << "only form 0 strips a record's own name";
    // A copy of a static record keeps its flags but is not the registered type: it has no name of its own.
    DataTypeImpl copy = GetDataTypeBuilderEntryType();
    // The changed id keeps the copy from being taken for the original. The expected result is an
    // empty name with success; an error would make NameOf return "<error>".
    copy._id = Id::FromLiteral("test.typenames.copy");
    EXPECT_EQ(NameOf(DataType(&copy), 1), "");

    const EntityBase* interfaces[] = {GetVirtualInterfaceReference(Id::FromLiteral("net.zelvo.interface.object"))};
    Result<DataType> objectType = DataTypeLib::GetDataTypeOfInterfaces(Block<const EntityBase* const>(interfaces, 1));
    ASSERT_TRUE(objectType) << MessageOf(objectType.GetError());
    EXPECT_EQ(NameOf(objectType.GetValue(), 1), "zelvo::ObjectRef");
    EXPECT_EQ(NameOf(objectType.GetValue(), 0), "ObjectRef");
    // Compare the array rows of the parametric test: a strong reference around an array prints as
    // StrongRef<...>, while around an interface type it adds nothing to the name.
    DataType strong = Made(g_strongReferenceTypeDeclaration, objectType.GetValue());
    EXPECT_EQ(NameOf(strong, 1), "zelvo::ObjectRef") << "the strong reference is folded in";

    // An enum type shows no name of its own; it is named after the integer type it was built on.
    Result<DataType> enumType = DataTypeLib::GetEnumType(Int32Type(), {});
    ASSERT_TRUE(enumType);
    EXPECT_EQ(NameOf(enumType.GetValue(), 1), "zelvo::Int32");

    // A null type is not an error: the call succeeds with an empty string.
    Result<String> none = DataTypeBuilder::GetDataTypeName(DataType(), 1);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none.GetValue().IsEmpty());
}

TEST(TypeNames, ParametricTypesAreNamedFromTheirArguments)
{
    const DataType int32 = Int32Type();
    const DataType array = Made(g_arrayTypeDeclaration, int32);
    // Int16 is used for most vec, col and mat rows because those instances get a composed name.
    // The same vec over int32 or float is a basic key type with a fixed name, as the last two rows
    // show.
    const DataType int16(&GetIntegerDataType(INTEGER_TYPE::INT16));
    const DataType vec16 = Made(g_vecParametricTypeDeclaration, int16, {3});
    const DataType container =
        Made(g_containerParametricTypeDeclaration, std::vector<Member>{Member{int32, InternedId()}});
    // The integer argument of vec and col is not printed; it selects the template name. Over
    // int16, size 3 gives "Vec", size 2 gives "Vec2", and col with size 4 gives "Col4", each
    // followed by the same "1". Member names show only in the brief form: a tuple of a and b is
    // "Tuple<a: Int32, b: Float64>" there but carries no names in full. A copy-on-write reference
    // turns ArrayInterface into Array, while a strong reference stays visible.
    ExpectNames({
        {"cowref(array)", Made(g_cowReferenceTypeDeclaration, array), "zelvo::Array<zelvo::Int32>", "Array<Int32>"},
        {"array", array, "zelvo::ArrayInterface<zelvo::Int32>", "ArrayInterface<Int32>"},
        {"strongref(array)", Made(g_strongReferenceTypeDeclaration, array),
         "zelvo::StrongRef<zelvo::ArrayInterface<zelvo::Int32>>", "StrongRef<ArrayInterface<Int32>>"},
        {"cowref(container)", Made(g_cowReferenceTypeDeclaration, container), "zelvo::Container<zelvo::Int32>",
         "Collection<Int32>"},
        {"container", container, "zelvo::ContainerInterface<zelvo::Int32>", "ContainerInterface<Int32>"},
        {"basearray", Made(g_baseArrayTypeDeclaration, int32), "zelvo::BaseArray<zelvo::Int32>", "BaseArray<Int32>"},
        {"const", Made(g_constTypeDeclaration, int32), "const zelvo::Int32", "const <Int32>"},
        {"pointer", Made(g_pointerTypeDeclaration, int32), "zelvo::Int32*", "Int32*"},
        {"lvref", Made(g_lvReferenceTypeDeclaration, int32), "zelvo::Int32&", "Int32&"},
        {"rvref", Made(g_rvReferenceTypeDeclaration, int32), "zelvo::Int32&&", "Int32&&"},
        {"empty tuple", Made(g_tupleParametricTypeDeclaration, std::vector<Member>{}), "zelvo::Tuple<>", "Tuple<>"},
        {"named tuple",
         Made(g_tupleParametricTypeDeclaration,
              std::vector<Member>{Member{int32, Name("a")}, Member{Registered("float64"), Name("b")}}),
         "zelvo::Tuple<zelvo::Int32, zelvo::Float64>", "Tuple<a: Int32, b: Float64>"},
        {"anonymous tuple",
         Made(g_tupleParametricTypeDeclaration,
              std::vector<Member>{Member{int32, InternedId()}, Member{Registered("float64"), InternedId()}}),
         "zelvo::Tuple<zelvo::Int32, zelvo::Float64>", "Tuple<Int32, Float64>"},
        {"vec(int16, 3)", vec16, "zelvo::Vec<zelvo::Int16, 1>", "Vector<Int16, 1>"},
        {"vec(int16, 2)", Made(g_vecParametricTypeDeclaration, int16, {2}), "zelvo::Vec2<zelvo::Int16, 1>",
         "Vector2<Int16, 1>"},
        {"col(int16, 4)", Made(g_colParametricTypeDeclaration, int16, {4}), "zelvo::Col4<zelvo::Int16, 1>",
         "ColorAlpha<Int16, 1>"},
        {"mat",
         Made(g_matParametricTypeDeclaration, std::vector<Member>{{vec16, InternedId()}, {vec16, InternedId()}}, {3}),
         "zelvo::Mat<zelvo::Vec<zelvo::Int16, 1>, 1>", "Matrix<Vector<Int16, 1>, 1>"},
        {"vec(int32, 3)", Made(g_vecParametricTypeDeclaration, int32, {3}), "zelvo::IntVector32", "IntVector32"},
        {"vec(float, 3)", Made(g_vecParametricTypeDeclaration, Registered("float"), {3}), "zelvo::Vector", "Vector"},
    });
    // The key type's id is that of the vec<3,float> instance, which is why the last row above
    // finds the fixed name "zelvo::Vector".
    EXPECT_EQ(IdOfText(GetBasicKeyType(BASIC_KEY_TYPE::VECTOR)), "net.zelvo.parametrictype.vec<3,float>");
}

TEST(TypeNames, TemplateNamesOfTheRecords)
{
    // A record's template name can differ from what the finished text shows. In form 0 it is
    // "R-Reference", although the composed brief name of the same type is "Int32&&".
    const DataType rvref = Made(g_rvReferenceTypeDeclaration, Int32Type());
    for (auto [form, expected] : {std::pair<Int32, const char*>{1, "&&"}, {0, "R-Reference"}})
    {
        // The counter and the records are both filled by the walk, so each form starts with fresh
        // ones; otherwise records[0] would still belong to the first pass.
        Int counter = 0;
        DataTypeNameRecords records;
        Result<DataTypeNameText> named =
            DataTypeBuilder::RecurseDataType(form, Member{rvref, InternedId()}, nullptr, counter, records);
        ASSERT_TRUE(named);
        ASSERT_EQ(records.GetCount(), 1);
        EXPECT_EQ(Utf8(records[0].templateName), expected) << form;
        // The referenced Int32 sits below the reference as its child, not beside it as a second
        // top-level record.
        EXPECT_EQ(records[0].children.GetCount(), 1);
    }
}

TEST(TypeNames, UnsupportedShapesAndTypesWithoutNames)
{
    const DataType int32 = Int32Type();
    // Both shapes can be instantiated, since Made expects success, yet they have no name: vec with
    // 5 and col with 2 fail in the builder. Printing must not fail with them, so it falls back to
    // the id text.
    for (const DataType& type :
         {Made(g_vecParametricTypeDeclaration, int32, {5}), Made(g_colParametricTypeDeclaration, int32, {2})})
    {
        Result<String> name = DataTypeBuilder::GetDataTypeName(type, 1);
        ASSERT_FALSE(name) << type->_id.GetText();
        EXPECT_TRUE(ErrorIsOfClass(name.GetError(), ERROR_CLASS::UNSUPPORTED_ARGUMENT));
        EXPECT_EQ(Printed(type), type->_id.GetText());
    }
    // Having no name is milder than an unsupported shape: the builder succeeds with an empty
    // string. Inside another type the empty name simply leaves the argument list empty, giving
    // "BaseArray<>" and no error for the whole.
    const DataType strided = Made(g_stridedBlockTypeDeclaration, int32);
    EXPECT_EQ(NameOf(strided, 1), "");
    EXPECT_EQ(Printed(strided), "int32-S");
    EXPECT_EQ(NameOf(Made(g_baseArrayTypeDeclaration, strided), 1), "zelvo::BaseArray<>");
    // A statement that shares the "datatype:" prefix but asks for something else must leave the
    // plain text in place.
    zelvotest::Statement other("datatype:short");
    EXPECT_EQ(Utf8(DataType::ToString(int32, other.Get())), "int32") << "only \"fullname\" asks for the name";
}

TEST(TypeNames, RecordsOfTheWalk)
{
    // One parameter and one argument are enough to show the numbering and the nesting of records.
    const DataType baseArray = Made(g_baseArrayTypeDeclaration, Int32Type());
    Int counter = 0;
    DataTypeNameRecords records;
    Result<DataTypeNameText> named =
        DataTypeBuilder::RecurseDataType(1, Member{baseArray, Name("m")}, nullptr, counter, records);
    ASSERT_TRUE(named);
    EXPECT_EQ(Utf8(named.GetValue().text), "zelvo::BaseArray<zelvo::Int32>");
    EXPECT_FALSE(named.GetValue().wrapperFolded);
    // Indices are handed out from the inside out. Starting from 0, Int32 takes 0, the base array
    // then takes 1, and the counter is left at 2 for whatever the caller names next.
    EXPECT_EQ(counter, 2);
    ASSERT_EQ(records.GetCount(), 1);
    const DataTypeNameRecord& top = records[0];
    EXPECT_EQ(top.index, 1);
    EXPECT_EQ(Utf8(top.templateName), "zelvo::BaseArray");
    EXPECT_EQ(Utf8(top.memberName), "m");
    EXPECT_EQ(top.type, baseArray);
    // For a parametric type the lookup id is the id of the parametric type, not that of the
    // instance. The basic child below leaves its lookup id empty.
    EXPECT_STREQ(top.lookupId.GetText(), "net.zelvo.parametrictype.basearray");
    EXPECT_STREQ(top.parametricTypeId.GetText(), "net.zelvo.parametrictype.basearray");
    ASSERT_EQ(top.children.GetCount(), 1);
    EXPECT_EQ(top.children[0].index, 0);
    EXPECT_EQ(Utf8(top.children[0].templateName), "zelvo::Int32");
    EXPECT_TRUE(top.children[0].lookupId.IsEmpty());

    // The copy-on-write reference folds into the array's name and leaves the array's record in its place.
    DataType cow = Made(g_cowReferenceTypeDeclaration, Made(g_arrayTypeDeclaration, Int32Type()));
    DataTypeNameRecords folded;
    // The counter is updated in place and still holds 2 from the walk above, so it is set back
    // before it is used again.
    counter = 0;
    ASSERT_TRUE(DataTypeBuilder::RecurseDataType(1, Member{cow, InternedId()}, nullptr, counter, folded));
    ASSERT_EQ(folded.GetCount(), 1);
    EXPECT_EQ(Utf8(folded[0].templateName), "zelvo::Array");
    // The wrapper that disappeared from the text is still recorded. It is compared by address with
    // the object GetParametricType returns, and the registry test expects that same object among
    // the array entry's wrapper types.
    EXPECT_EQ(folded[0].foldedWrapper, GetParametricType(g_cowReferenceTypeDeclaration));
}

TEST(TypeNames, TheEntriesInTheRegistry)
{
    // Each word is the last part of a "net.zelvo.parametrictype." id. An entry added here also
    // needs its argument range and its wrapper case to fit the branches below.
    const char* parametric[] = {
        "array", "basearray", "strongreference", "cowreference",         "acowreference", "uniquereference",
        "const", "pointer",   "lvreference",     "rvreference",          "result",        "block",
        "range", "tuple",     "container",       "genericinstantiation", "mat",           "vec",
        "col"};
    const ParametricType* cow = GetParametricType(g_cowReferenceTypeDeclaration);
    for (const char* word : parametric)
    {
        const std::string id = std::string("net.zelvo.parametrictype.") + word;
        Id key;
        ASSERT_TRUE(Id::Init(key, id.c_str(), true));
        const DataTypeBuilderEntry* entry = EntryUnder(key);
        // The key's text is released before the entry is read, so nothing below may use the key;
        // messages use the std::string instead.
        Id::ReleaseText(key);
        ASSERT_NE(entry, nullptr) << id;
        Block<const Id> categories = entry->categories.Invoke();
        ASSERT_EQ(categories.GetCount(), 1) << id;
        EXPECT_STREQ(categories[0].GetText(), "#$04Structure") << id;
        TypeArgumentRange range = entry->typeArgumentRange.Invoke();
        const std::string w = word;
        // The expected range falls into three groups: tuple and genericinstantiation take a list
        // from 1, container a list from 0, and the rest exactly one. The range does not limit what
        // Instantiate accepts: the parametric test makes a tuple with no members, and a mat from
        // two members although its range here is 1 to 1.
        const TypeArgumentRange expected =
            w == "tuple" || w == "genericinstantiation"
                ? TypeArgumentRange{1, Int(0x7fffffffffffffffLL), true}
                : (w == "container" ? TypeArgumentRange{0, Int(0x7fffffffffffffffLL), true}
                                    : TypeArgumentRange{1, 1, false});
        EXPECT_EQ(range.minimum, expected.minimum) << id;
        EXPECT_EQ(range.maximum, expected.maximum) << id;
        EXPECT_EQ(range.listFlag, expected.listFlag) << id;
        EXPECT_TRUE(entry->reserved.IsEmpty()) << id;
        // Three states are told apart: a delegate that lists the copy-on-write wrapper, a delegate
        // that is set but returns an empty block, and a delegate that is not set at all. Code that
        // reads wrapperTypes has to test IsEmpty before invoking it.
        if (w == "array" || w == "container")
        {
            Block<const ParametricType* const> wrappers = entry->wrapperTypes.Invoke();
            ASSERT_EQ(wrappers.GetCount(), 1) << id;
            EXPECT_EQ(wrappers[0], cow) << id;
        }
        else if (w == "genericinstantiation")
        {
            ASSERT_FALSE(entry->wrapperTypes.IsEmpty());
            EXPECT_EQ(entry->wrapperTypes.Invoke().GetCount(), 0);
        }
        else
            EXPECT_TRUE(entry->wrapperTypes.IsEmpty()) << id;
    }

    // The basic entries: every entry of the registry that names a basic type by its own Id.
    Int basic = 0;
    Int advanced = 0;
    // The iterator is a raw pointer that has to be given back with Free after the walk.
    RegistryIterator* iterator = RegistryImpl::PrivateCreateIterator(RegistryImpl::Find(DATATYPE_BUILDER_REGISTRY_ID));
    ASSERT_NE(iterator, nullptr);
    for (; iterator->HasValue(); iterator->MoveToNext())
    {
        const auto* entry =
            static_cast<const DataTypeBuilderEntry*>(iterator->GetEntry(&GetDataTypeBuilderEntryType()));
        ASSERT_NE(entry, nullptr) << iterator->GetId().GetText();
        Block<const Id> categories = entry->categories.Invoke();
        ASSERT_EQ(categories.GetCount(), 1);
        const std::string category = categories[0].GetText();
        if (category == "#$04Structure")
            continue;
        // Each comparison adds 0 or 1. An entry in some other category would be counted in neither
        // sum, but it would still have to pass the checks below.
        basic += category == "#$01Basic";
        advanced += category == "#$02Advanced";
        TypeArgumentRange range = entry->typeArgumentRange.Invoke();
        EXPECT_EQ(range.minimum, 0);
        EXPECT_EQ(range.maximum, 0);
        EXPECT_FALSE(range.listFlag);
        // A basic name needs neither a type nor its arguments, so null is passed for everything
        // but the form.
        Result<DataTypeName> named = entry->name.Invoke(1, nullptr, nullptr, nullptr, nullptr);
        ASSERT_TRUE(named);
        // Comparing the implementation pointers shows that text and template name share one
        // string; equal characters alone would not prove that.
        EXPECT_EQ(named.GetValue().templateName.GetImpl(), named.GetValue().text.GetImpl())
            << "one String: " << iterator->GetId().GetText();
    }
    iterator->Free();
    // 11 and 34 add up to the 45 handles that the test of freeing the unit expects. Adding or
    // removing a basic entry changes one of these numbers and that total as well.
    EXPECT_EQ(basic, 11);
    EXPECT_EQ(advanced, 34);

    // An empty entry is enough, because the clash is decided by the id: "int32" is already taken
    // by the basic entry.
    DataTypeBuilderEntry duplicate;
    Result<RegistrationHandle> again = PrivateSetTypedPtrData(Id::FromLiteral("int32"), duplicate);
    EXPECT_TRUE(zelvotest::ErrorMatches(again, CORE_ERROR::ILLEGAL_ARGUMENT,
                                        "There already exists a registry entry with identifier int32."));
}

TEST(TypeNames, AKeyThatCannotBeMadeRegistersNothing)
{
    // The count is taken first so that both failed attempts can be shown to leave the registry as
    // it was.
    const Int before = RegistryImpl::GetCount(RegistryImpl::Find(DATATYPE_BUILDER_REGISTRY_ID));
    RegistrationHandle slot;
    // Here the type itself is the reason to refuse, and the error handed in is empty, so the
    // registration has to come up with its own error.
    Result<void> invalid = PrivateRegisterBasicEntry(19, GetInvalidType(), Error(), slot);
    ASSERT_FALSE(invalid);
    EXPECT_TRUE(IsUnregisteredDataTypeError(invalid.GetError()));
    EXPECT_FALSE(slot.IsSet());
    // With a null type there is nothing to inspect. The error passed beside it is the one that
    // must come back, so the cause of a failed getter is not lost.
    Result<void> null = PrivateRegisterBasicEntry(19, DataType(), CreateUnsupportedArgumentErrorForTest(), slot);
    ASSERT_FALSE(null);
    EXPECT_TRUE(ErrorIsOfClass(null.GetError(), ERROR_CLASS::UNSUPPORTED_ARGUMENT)) << "the getter's own error";
    EXPECT_FALSE(slot.IsSet());
    EXPECT_EQ(RegistryImpl::GetCount(RegistryImpl::Find(DATATYPE_BUILDER_REGISTRY_ID)), before);
    EXPECT_EQ(EntryUnder(GetInvalidType()->_id), nullptr);

    // A key of its own registers, and the slot's handle erases it again.
    DataTypeImpl probe = MakeNativeDataType<Int32>(Id::FromLiteral("test.typenames.probe"));
    // The two inputs play separate parts: the type supplies the key, and the row number supplies
    // the names. Row 4 gives "zelvo::Int32" although the probe has an id of its own.
    ASSERT_TRUE(PrivateRegisterBasicEntry(4, DataType(&probe), Error(), slot));
    ASSERT_TRUE(slot.IsSet());
    EXPECT_EQ(NameOf(DataType(&probe), 1), "zelvo::Int32");
    // The probe is a local record, so its entry has to go before the function returns. Left in
    // place it would also upset the entry counts that other tests make.
    ReleaseRegistrationHandle(slot);
    EXPECT_FALSE(slot.IsSet());
    EXPECT_EQ(EntryUnder(probe._id), nullptr);
}

// A callable that counts its destructions and copies, and notes the order in which entries destroy them.
struct Counted
{
    // May be null, in which case destruction records nothing.
    std::vector<int>* order;
    int tag;
    Counted(std::vector<int>* o, int t) : order(o), tag(t) {}
    // A copy keeps the pointer, so both the copy and the original record their tag when they are
    // destroyed.
    Counted(const Counted& other) = default;
    // A move takes the pointer away from the source. However often a delegate moves its callable
    // around, one live object records its tag once.
    Counted(Counted&& other) noexcept : order(other.order), tag(other.tag) { other.order = nullptr; }
    ~Counted()
    {
        if (order)
            order->push_back(tag);
    }
    Block<const Id> operator()() const { return {}; }
};

TEST(TypeNames, EntryOperations)
{
    // Destroying empty delegates calls no manager; counted ones go from the fifth to the first.
    DataTypeBuilderEntry empty;
    DataTypeBuilderEntry::Destroy(empty);
    EXPECT_TRUE(empty.name.IsEmpty());

    std::vector<int> order;
    {
        DataTypeBuilderEntry entry;
        // The tags are the positions of the delegates in the entry: 1, 3 and 5. The second and
        // fourth stay empty, so the expected order also shows that empty ones are passed over.
        entry.categories = Delegate<Block<const Id>()>(Counted(&order, 1));
        entry.typeArgumentRange =
            Delegate<TypeArgumentRange()>([c = Counted(&order, 3)] { return TypeArgumentRange{}; });
        entry.wrapperTypes = Delegate<Block<const ParametricType* const>()>(
            [c = Counted(&order, 5)] { return Block<const ParametricType* const>(); });
        // Temporaries destroyed while the delegates were being filled may have left tags behind;
        // clearing leaves only what Destroy does.
        order.clear();
        DataTypeBuilderEntry::Destroy(entry);
        EXPECT_EQ(order, (std::vector<int>{5, 3, 1}));
        // Destroy leaves the delegates empty, so the entry's destructor at the end of this block
        // has no callable left to destroy a second time.
        EXPECT_TRUE(entry.categories.IsEmpty() && entry.wrapperTypes.IsEmpty());
    }

    // A heap move: the inline state lies in the new block, the source is empty.
    DataTypeBuilderEntry source;
    int calls = 0;
    // The lambda captures a single reference, small enough to be stored inside the delegate
    // itself. That is the case in which a plain copy of the pointer would go on pointing into the
    // old entry.
    source.name = DataTypeNameFunction(
        [&calls](Int32, const DataType*, const DataTypeRecursion*, const ParametricType*,
                 const ParametricType**) -> Result<DataTypeName>
        {
            ++calls;
            return DataTypeName{};
        });
    Result<DataTypeBuilderEntry*> moved = DataTypeBuilderEntry::MoveToHeap(source);
    ASSERT_TRUE(moved);
    DataTypeBuilderEntry* heap = moved.GetValue();
    const char* begin = reinterpret_cast<const char*>(heap);
    const char* object = static_cast<const char*>(heap->name.GetObject());
    // The callable's address has to lie within the bytes of the new heap block, which shows that
    // the move rebuilt the inline state there.
    EXPECT_TRUE(object >= begin && object < begin + sizeof(DataTypeBuilderEntry));
    EXPECT_TRUE(source.name.IsEmpty());
    EXPECT_EQ(source.name.GetObject(), nullptr);
    // Invoking through the moved delegate reaches the local counter, so the captured reference
    // survived the move.
    ASSERT_TRUE(heap->name.Invoke(1, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(calls, 1);
    // The block is taken apart by hand and in this order: the delegates first, then the object's
    // destructor, and the memory last, since the first two still read the entry.
    DataTypeBuilderEntry::Destroy(*heap);
    heap->~DataTypeBuilderEntry();
    System::Free(heap);

    // The value operations of the entry type.
    const DataTypeImpl& type = GetDataTypeBuilderEntryType();
    EXPECT_EQ(type._size, Int(sizeof(DataTypeBuilderEntry)));
    EXPECT_EQ(type._alignment, 8);
    EXPECT_EQ(type._valueKind, VALUEKIND::NONE);
    EXPECT_STREQ(type._id.GetText(), "net.zelvo.datatype.datatypebuilderentry");
    EXPECT_EQ(Registered("net.zelvo.datatype.datatypebuilderentry").GetPointer(), &type);
    DataTypeBuilderEntry a;
    DataTypeBuilderEntry b;
    // The null order pointer makes this callable silent, so the copies made below need no vector
    // that outlives them.
    a.categories = Delegate<Block<const Id>()>(Counted(nullptr, 0));
    // The destination comes before the source in this call: b is filled from a, and a single
    // element is copied.
    ASSERT_TRUE(type._copyFrom(&type, &b, 0, &a, 0, 1));
    EXPECT_FALSE(b.categories.IsEmpty());
    {
        // Equality, comparison and hashing are not defined for entries. Each returns a neutral
        // value, and the messages it writes are captured here so that they can be checked. Lines
        // come in call order, so the first belongs to IsEqual and the second to Compare.
        zelvotest::OutputCapture capture;
        EXPECT_FALSE(type._isEqual(&type, &a, &b, EQUALITY::SHALLOW));
        EXPECT_EQ(type._compare(&type, &a, &b), COMPARERESULT::INCOMPARABLE);
        EXPECT_EQ(type._getHashCode(&type, &a), 0u);
        std::vector<std::string> lines = zelvotest::OutputCapture::Lines();
        ASSERT_GE(lines.size(), 3u);
        EXPECT_NE(lines[0].find("Stop: IsEqual not defined."), std::string::npos) << lines[0];
        EXPECT_NE(lines[1].find("Stop: Compare not defined."), std::string::npos) << lines[1];
    }
    EXPECT_FALSE(type._describeIO(&type, nullptr));
    // Entries have no text of their own; they print as the address of the value.
    EXPECT_EQ(Utf8(type._toString(&type, &a, nullptr)), Utf8(PointerToString(&a)));

    // A Data of the entry type holds its own copy in a block.
    Data data;
    ASSERT_TRUE(Data::Init(data, DataType(&type)));
    ASSERT_TRUE(data.SetValue(type, a));
    auto* held = static_cast<DataTypeBuilderEntry*>(Data::GetPtr(data, &type));
    ASSERT_NE(held, nullptr);
    // A different address, together with the filled delegate below, shows that the Data copied the
    // entry and does not refer to `a`.
    EXPECT_NE(held, &a);
    EXPECT_FALSE(held->categories.IsEmpty());
    // `held` points to the value inside `data`, so it must not be used after this reset.
    Data::Reset(data);
}

TEST(TypeNames, KeyTypesAreTheInstances)
{
    struct Row
    {
        BASIC_KEY_TYPE which;
        const char* id;
    };
    for (const Row& row : {Row{BASIC_KEY_TYPE::INT_VECTOR32, "net.zelvo.parametrictype.vec<3,int32>"},
                           Row{BASIC_KEY_TYPE::INT_VECTOR64, "net.zelvo.parametrictype.vec<3,int64>"},
                           Row{BASIC_KEY_TYPE::COLOR64, "net.zelvo.parametrictype.col<3,float64>"},
                           Row{BASIC_KEY_TYPE::COLOR_ALPHA64, "net.zelvo.parametrictype.col<4,float64>"},
                           Row{BASIC_KEY_TYPE::VECTOR2D32, "net.zelvo.parametrictype.vec<2,float32>"},
                           Row{BASIC_KEY_TYPE::SQUARE_MATRIX,
                               "net.zelvo.parametrictype.sqmat<3,net.zelvo.parametrictype.vec<3,float>>"}})
    {
        const DataType& type = GetBasicKeyType(row.which);
        EXPECT_EQ(IdOfText(type), row.id) << row.id;
        EXPECT_TRUE(type && type->IsStatic()) << row.id;
        // Making the type a second time has to arrive at the instance the getter already returned.
        // Types are compared by identity here, so a second instance would break lookups by type.
        Result<DataType> fresh = MakeBasicKeyTypeFresh(row.which);
        ASSERT_TRUE(fresh) << row.id;
        EXPECT_EQ(fresh.GetValue(), type) << "the same cached instance: " << row.id;
    }
    // A matrix instance carries its row type twice, and both members have to be the very VECTOR64
    // instance. The mat row of the parametric test passes its vec twice for the same reason.
    const DataType& matrix = GetBasicKeyType(BASIC_KEY_TYPE::MATRIX64);
    const DataType& row = GetBasicKeyType(BASIC_KEY_TYPE::VECTOR64);
    ASSERT_TRUE(matrix && matrix->GetTypeArguments());
    ASSERT_EQ(matrix->GetTypeArguments()->_count, 2);
    EXPECT_EQ(matrix->GetTypeArguments()->GetMembers()[0].type, row);
    EXPECT_EQ(matrix->GetTypeArguments()->GetMembers()[1].type, row);
    // COUNT names no key type, so the maker has to report failure for it.
    EXPECT_FALSE(MakeBasicKeyTypeFresh(BASIC_KEY_TYPE::COUNT));
}

TEST(TypeNames, AllocationFailuresLeaveTheCallersRecords)
{
    // The type is made before any request is refused, so only the allocations of the naming walk
    // can fail.
    const DataType type = Made(g_strongReferenceTypeDeclaration, Made(g_arrayTypeDeclaration, Int32Type()));
    const std::string expected = "StrongRef<ArrayInterface<Int32>>";
    // Custom thread allocators need the memory globals, which the running object system leaves to its host.
    const Bool ownGlobals = InitMemoryGlobals(false, true, false);
    Int failures = 0;
    // Each pass refuses a later request. If a walk made 7 requests, passes 1 to 7 would each have
    // one refused, and pass 8 would run through and end the loop. The bound of 200 only stops a
    // loop that would not end by itself.
    for (int failing = 1; failing < 200; ++failing)
    {
        DataTypeNameRecords records;
        // This record stands for what the caller had before the call. After a failure the count
        // must be back at 1, so the walk has to remove whatever it had appended.
        ASSERT_NE(records.Append(), nullptr);
        Int counter = 5;
        // On a thread of its own, whose allocator refuses the chosen request (the string and array blocks come
        // from the thread's allocator, the records' too).
        zelvotest::FailingAllocator allocator;
        Result<DataTypeNameText> named = DataTypeNameText{};
        Bool refused = false;
        std::thread thread(
            [&]
            {
                UseAllocatorForThread(&allocator);
                allocator.Arm(failing);
                named = DataTypeBuilder::RecurseDataType(0, Member{type, InternedId()}, nullptr, counter, records);
                // This has to be read before failAt is set to 0; after that the comparison would
                // hold for any number of requests, and the loop would never see a pass without a
                // refusal.
                refused = allocator.requests >= allocator.failAt;
                allocator.failAt = 0;
            });
        thread.join();
        // Success does not mean that nothing was refused, since a walk may get by without one of
        // its requests. Only a success without a refusal shows that all requests have been tried.
        if (named)
        {
            EXPECT_EQ(Utf8(named.GetValue().text), expected) << failing;
            if (!refused)
                break;
            continue;
        }
        ++failures;
        EXPECT_TRUE(zelvotest::ErrorMatches(named.GetError(), CORE_ERROR::OUT_OF_MEMORY, nullptr)) << failing;
        EXPECT_EQ(records.GetCount(), 1) << failing;
    }
    // Without this the test would also pass if the walk never used the thread's allocator.
    EXPECT_GT(failures, 0);
    // The globals are freed only if this test set them up; otherwise they belong to the host.
    if (ownGlobals)
        FreeMemoryGlobals(nullptr);
}

TEST(TypeNames, TheSmallRoutines)
{
    TypeArgumentRange none = NoTypeArguments(nullptr);
    EXPECT_EQ(none.minimum, 0);
    EXPECT_EQ(none.maximum, 0);
    EXPECT_FALSE(none.listFlag);
    // The literal is split because a hex escape runs on over following hex digits, so the "e"
    // would be read as part of \x9f. It holds seven bytes, two pairs of which are one UTF-8
    // character each, which gives the length of 5.
    Result<String> text = PrivateStringFromEncodedCString("Gr\xc3\xbc\xc3\x9f"
                                                          "e");
    ASSERT_TRUE(text);
    EXPECT_EQ(text.GetValue().GetLength(), 5);
    Result<String> decoded = PrivateStringFromEncodedCString("zelvo", GetUtf8StringDecoding());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(Utf8(decoded.GetValue()), "zelvo");
    // A null pointer is accepted and gives an empty string, not an error.
    Result<String> empty = PrivateStringFromEncodedCString(nullptr);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty.GetValue().IsEmpty());
    String first = zelvotest::Str("one");
    String second = zelvotest::Str("two");
    PrivateReleaseReferencePair(first, second);
    EXPECT_TRUE(first.IsEmpty() && second.IsEmpty());
    RegistrationHandle slot;
    // Releasing a slot that was never set has to be harmless.
    ReleaseRegistrationHandle(slot);
    EXPECT_FALSE(slot.IsSet());
    EXPECT_TRUE(WantsFullDataTypeName(zelvotest::Statement("datatype:fullname").Get()));
    // The whole word has to match: a longer word that starts with "fullname" does not count, and
    // neither does a missing statement.
    EXPECT_FALSE(WantsFullDataTypeName(zelvotest::Statement("datatype:fullnames").Get()));
    EXPECT_FALSE(WantsFullDataTypeName(nullptr));
}

TEST(TypeNames, TheBuilderInterfaceAndItsImplementation)
{
    const InterfaceDefinition& record = DataTypeBuilder::_record;
    EXPECT_STREQ(record._id.GetText(), "net.zelvo.datatype.builder");
    ASSERT_GT(record._methodNamesSize, 0);
    const std::string names(record._methodNames, size_t(record._methodNamesSize));
    // The length is given because the text contains null characters. Each method takes 15
    // characters of name, the "@", 16 hex digits and a null, so 33; two of them and the closing
    // null make 67.
    EXPECT_EQ(names, std::string("GetDataTypeName@1a2e71fb9981d084\0RecurseDataType@145e170b28ee700c\0\0", 67));
    // The implementation record and the reflection name of the interface's reference class, among the kernel's
    // definitions.
    const ImplementationDefinition* implementation = nullptr;
    std::string reflectionName;
    // Visits the definitions of each unit in the kernel module and keeps those whose first link is
    // this interface's record, compared by address.
    for (TranslationUnit* unit = g_kernelModule._unitHead; unit; unit = static_cast<TranslationUnit*>(unit->_next))
    {
        for (EntityBase* entity = unit->_definitionHead; entity; entity = entity->_next)
        {
            if (entity->_firstLink != &record)
                continue;
            // The value tells which derived class an entity is, so it has to be tested before the
            // cast. The text definition is sorted out first, and only then is the kind consulted
            // for the implementation.
            if (entity->_value == EntityDefinitionWithText::TEXT_VALUE)
                reflectionName = static_cast<const EntityDefinitionWithText*>(entity)->_text;
            else if (entity->_kind == EntityBase::TYPE::NONVIRTUAL_INTERFACE)
                implementation = static_cast<const ImplementationDefinition*>(entity);
        }
    }
    ASSERT_NE(implementation, nullptr);
    EXPECT_STREQ(implementation->_implementationName, "DataTypeBuilderImpl");
    // Only the top four bits of the flags are compared, so the lower ones may change without
    // breaking this test.
    EXPECT_EQ(implementation->GetFlags() & 0xF0000000u, 0x30000000u);
    EXPECT_EQ(reflectionName, "zelvo::DataTypeBuilderRef");
}

// Last, since it stops and starts the object system: freeing the unit empties the slots and the registry, and the
// next start registers everything again under the instances of the new run.
TEST(TypeNames, FreeingTheUnitRemovesTheEntries)
{
    // The basic entries alone are counted here, 11 basic and 34 advanced; the parametric ones are
    // not held in these slots.
    EXPECT_EQ(PrivateGetBasicEntryHandleCount(), 45);
    ShutdownObjectSystem();
    EXPECT_EQ(PrivateGetBasicEntryHandleCount(), 0);
    // The registry count covers the parametric entries too, so zero means that they have gone as
    // well.
    EXPECT_EQ(RegistryImpl::GetCount(RegistryImpl::Find(DATATYPE_BUILDER_REGISTRY_ID)), 0);
    // The start has to succeed for the checks below, and the test after this one also needs a
    // running object system to look up its types.
    ASSERT_TRUE(StartObjectSystem());
    EXPECT_EQ(PrivateGetBasicEntryHandleCount(), 45);
    // Both types are made anew after the restart. Their fixed names show that the basic entries
    // were registered under the ids of these instances, since a composed name would read
    // "Col<...>" or "Vector<...>".
    EXPECT_EQ(NameOf(Made(g_colParametricTypeDeclaration, Registered("float64"), {3}), 1), "zelvo::Color64");
    EXPECT_EQ(NameOf(Made(g_vecParametricTypeDeclaration, Int32Type(), {3}), 0), "IntVector32");
}

} // namespace

// Gives the reference type of a single interface. The array of pointers lives only for the
// duration of the call, and a failure is recorded and returned as a null type.
DataType ObjectReferenceType(const EntityBase& interface)
{
    const EntityBase* interfaces[] = {&interface};
    Result<DataType> type = DataTypeLib::GetDataTypeOfInterfaces(Block<const EntityBase* const>(interfaces, 1));
    EXPECT_TRUE(type) << interface._id.GetText();
    return type ? type.GetValue() : DataType();
}

// The kernel's own data types keep the type names their records carry: the reference types of the static
// interfaces, the registry value types and the object reference types.
TEST(TypeNames, TheKernelsOwnTypesAreNamed)
{
    // In these rows the brief name is the full one without "zelvo::", and an ending such as "Ref"
    // stays. Two different types may share a name: the dimension value type and the reference type
    // of the dimension interface are both "zelvo::Dimension", so a name does not identify a type.
    ExpectNames({
        {"uuid", DataType(UuidType()), "zelvo::Uuid", "Uuid"},
        {"url", DataType(GetUrlDataType()), "zelvo::Url", "Url"},
        {"crypto key", DataType(CryptoKeyType()), "zelvo::CryptoKey", "CryptoKey"},
        {"url file cache entry", DataType(UrlFileCacheEntryType()), "zelvo::UrlFileCacheEntry", "UrlFileCacheEntry"},
        {"hardware breakpoint", DataType(DebugHardwareBreakPointType()), "zelvo::DebugHardwareBreakPointRef",
         "DebugHardwareBreakPointRef"},
        {"unit", DataType(&GetUnitDataType()), "zelvo::Unit", "Unit"},
        {"dimension value", DataType(&GetDimensionDataType()), "zelvo::Dimension", "Dimension"},
        {"dimension", ObjectReferenceType(DimensionInterface::_declaration), "zelvo::Dimension", "Dimension"},
        {"machine", ObjectReferenceType(MachineInterface::_declaration), "zelvo::MachineRef", "MachineRef"},
        {"language", DataType(LanguageType()), "zelvo::LanguageRef", "LanguageRef"},
        {"job queue", Registered(JobQueueInterface::_record._id.GetText()), "zelvo::JobQueueRef", "JobQueueRef"},
        {"condition variable", Registered(ConditionVariableInterface::_record._id.GetText()),
         "zelvo::ConditionVariableRef", "ConditionVariableRef"},
        {"lexer", Registered(LexerInterface::_record._id.GetText()), "zelvo::LexerRef", "LexerRef"},
    });
}
