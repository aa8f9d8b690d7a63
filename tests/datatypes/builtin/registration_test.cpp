// The registration of the built-in data types: the 42 records of the table with their registry entries and static
// handles, the unit's definition records, the record types' member descriptions, the free step of the special types
// and the store of a declaration entry.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "zelvo/bitset.h"
#include "zelvo/configinit.h"
#include "zelvo/dataregistration.h"
#include "zelvo/datatypelib.h"
#include "zelvo/datetime.h"
#include "zelvo/delegate.h"
#include "zelvo/entityreference.h"
#include "zelvo/errorbase.h"
#include "zelvo/objectbase.h"
#include "zelvo/objectsystem.h"
#include "zelvo/parametric_type.h"
#include "zelvo/registrybase.h"
#include "zelvo/streamconversion.h"
#include "zelvo/typedvalue.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/failingallocator.h"
#include "zelvo_test/startedobjectsystem.h"

namespace
{

using namespace zelvo;
using zelvotest::Started;

// These three bits go together for types that can be created, copied and dropped as plain bytes.
// Rows that meet only some of them spell the bits out: LiteralId and UniqueHash are trivially
// destructible and copyable, but not trivially constructible.
constexpr VALUEKIND TRIVIAL =
    VALUEKIND::TRIVIALLY_CONSTRUCTIBLE | VALUEKIND::TRIVIALLY_DESTRUCTIBLE | VALUEKIND::TRIVIALLY_COPYABLE;
// Shared by utf16char, utf32char and bool, so a bit changed here changes the expectation for all
// three rows. SIGNED is absent, while FLOAT has it.
constexpr VALUEKIND CHARACTER = VALUEKIND::SCALAR | VALUEKIND::INTEGRAL | VALUEKIND::INT_SIZE_OR_LESS |
                                VALUEKIND::ZERO_INITIALIZED | VALUEKIND::ORDERED | TRIVIAL |
                                VALUEKIND::TRIVIALLY_EQUATABLE | VALUEKIND::TRIVIALLY_HASHABLE | VALUEKIND::VALUE;
// TRIVIALLY_EQUATABLE is left out, in contrast to CHARACTER: equality of floating-point values is
// not equality of bytes, since 0.0 == -0.0 holds with different bits and a NaN differs from itself
// even with the same bits.
constexpr VALUEKIND FLOAT = VALUEKIND::SCALAR | VALUEKIND::FLOATING_POINT | VALUEKIND::INT_SIZE_OR_LESS |
                            VALUEKIND::ZERO_INITIALIZED | VALUEKIND::ORDERED | TRIVIAL | VALUEKIND::TRIVIALLY_HASHABLE |
                            VALUEKIND::VALUE | VALUEKIND::SIGNED;
// Used by ConstDataPtr, DataPtr and MoveDataPtr. ForwardingDataPtr lacks ORDERED and
// TrivialDataPtr lacks the DATAPTR bit altogether, so those two rows have masks of their own.
constexpr VALUEKIND DATAPTR = VALUEKIND::DATAPTR | VALUEKIND::ZERO_INITIALIZED | VALUEKIND::ORDERED;
// The mask of int, uint and float. Their ABSTRACT bit goes with the null default value that
// SpecialHandlesAndDefaults expects of them.
constexpr VALUEKIND ALIAS = VALUEKIND::SOURCE_LEVEL | VALUEKIND::INT_SIZE_OR_LESS | TRIVIAL | VALUEKIND::ABSTRACT;
// The mask of the datatype and primarydatatype rows. The parametrictype row cannot share it,
// because it has ORDERED and lacks ZERO_INITIALIZED.
constexpr VALUEKIND HANDLE = VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ZERO_INITIALIZED |
                             VALUEKIND::TRIVIALLY_EQUATABLE | VALUEKIND::TRIVIALLY_HASHABLE;

using Getter = const DataType& (*)();

// One expected record. A row is reached through the registry, through a static handle or through
// both, so a row with entry false must name a handle, or the table test finds no record to check.
struct Row
{
    const char* id;
    // Null stands for a record without a declared name; the table test folds an empty stored name
    // into null before it compares.
    const char* declaredName;
    Int size;
    Int alignment;
    VALUEKIND kind;
    // Whether the id must be found in the registry. It is compared in both directions, so a type
    // that is registered although its row says false also fails.
    bool entry;
    // The function that answers the static handle, or null for a type found only through the
    // registry. It is called again at each check, because the handle behind it is emptied and
    // refilled as the object system stops and starts.
    Getter handle;
};

// The table of the built-in types, in its order.
const std::vector<Row>& Table()
{
    // Built on the first call and kept for the whole run. The rows store the getters' addresses
    // without calling them, so the table can be built and read while no object system is running.
    // The order counts as well: TheUnitsDefinitions compares the definition list with it position
    // by position.
    static const std::vector<Row> rows = {
        {"utf16char", "zelvo::Utf16Char", 2, 2, CHARACTER, true, nullptr},
        {"utf32char", "zelvo::Utf32Char", 4, 4, CHARACTER, true, nullptr},
        {"net.zelvo.ident_void", "zelvo::IDENT_VOID", 1, 1, VALUEKIND::INT_SIZE_OR_LESS | TRIVIAL, true, nullptr},
        {"byte", "zelvo::Byte", 1, 1,
         VALUEKIND::SCALAR | VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ZERO_INITIALIZED | VALUEKIND::ORDERED | TRIVIAL |
             VALUEKIND::TRIVIALLY_EQUATABLE | VALUEKIND::TRIVIALLY_HASHABLE,
         true, nullptr},
        {"net.zelvo.datatype.id", "zelvo::Id", 16, 8, VALUEKIND::ORDERED, true, nullptr},
        {"net.zelvo.datatype.literalid", "zelvo::LiteralId", 16, 8,
         VALUEKIND::ORDERED | VALUEKIND::TRIVIALLY_DESTRUCTIBLE | VALUEKIND::TRIVIALLY_COPYABLE, true, nullptr},
        {"net.zelvo.datatype.internedid", "zelvo::InternedId", 8, 8,
         VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ZERO_INITIALIZED | VALUEKIND::ORDERED |
             VALUEKIND::TRIVIALLY_EQUATABLE,
         true, nullptr},
        {"net.zelvo.datatype.data", "zelvo::Data", 16, 8, VALUEKIND::DATA | VALUEKIND::ORDERED, true, nullptr},
        {"net.zelvo.datatype.constdataptr", "zelvo::ConstDataPtr", 16, 8, DATAPTR, true, nullptr},
        {"net.zelvo.datatype.trivialdataptr", "zelvo::TrivialDataPtr", 16, 8, TRIVIAL, true, nullptr},
        {"net.zelvo.datatype.dataptr", "zelvo::DataPtr", 16, 8, DATAPTR, true, nullptr},
        {"net.zelvo.datatype.movedataptr", "zelvo::MoveDataPtr", 16, 8, DATAPTR, true, nullptr},
        {"net.zelvo.datatype.forwardingdataptr", "zelvo::ForwardingDataPtr", 24, 8,
         VALUEKIND::DATAPTR | VALUEKIND::ZERO_INITIALIZED, true, nullptr},
        {"net.zelvo.datatype.constdata", "zelvo::ConstData", 32, 8,
         VALUEKIND::DATA | VALUEKIND::DATAPTR | VALUEKIND::ZERO_INITIALIZED | VALUEKIND::ORDERED, true, nullptr},
        {"float32", "zelvo::Float32", 4, 4, FLOAT, true, nullptr},
        {"float64", "zelvo::Float64", 8, 8, FLOAT, true, nullptr},
        {"net.zelvo.datatype.timevalue", "zelvo::TimeValue", 8, 8,
         VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ZERO_INITIALIZED | VALUEKIND::ORDERED |
             VALUEKIND::TRIVIALLY_DESTRUCTIBLE | VALUEKIND::TRIVIALLY_HASHABLE,
         true, nullptr},
        {"net.zelvo.datatype.bytesvalue", "zelvo::BytesValue", 8, 8,
         VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ORDERED | VALUEKIND::TRIVIALLY_DESTRUCTIBLE, true, nullptr},
        {"bool", "zelvo::Bool", 1, 1, CHARACTER, true, nullptr},
        {"net.zelvo.datatype.delegatebase", "zelvo::DelegateBase", 64, 8, VALUEKIND::NONE, true, nullptr},
        {"net.zelvo.datatype.universaldatetime", "zelvo::UniversalDateTime", 8, 8,
         VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ORDERED | VALUEKIND::TRIVIALLY_DESTRUCTIBLE |
             VALUEKIND::TRIVIALLY_COPYABLE | VALUEKIND::TRIVIALLY_HASHABLE,
         true, nullptr},
        {"net.zelvo.datatype.localdatetime", "zelvo::LocalDateTime", 12, 4,
         VALUEKIND::TRIVIALLY_DESTRUCTIBLE | VALUEKIND::TRIVIALLY_COPYABLE, true, nullptr},
        {"net.zelvo.datatype.configinit", "zelvo::ConfigInit", 56, 8, VALUEKIND::STRUCT | TRIVIAL, true, nullptr},
        {"net.zelvo.datatype.job", "zelvo::JobRef", 8, 8,
         VALUEKIND::REF_OR_POINTER | VALUEKIND::STRONG_REFERENCE | VALUEKIND::INT_SIZE_OR_LESS |
             VALUEKIND::ZERO_INITIALIZED | VALUEKIND::ORDERED | VALUEKIND::TRIVIALLY_EQUATABLE |
             VALUEKIND::TRIVIALLY_HASHABLE,
         true, nullptr},
        {"net.zelvo.datatype.threadref", "zelvo::ThreadRef", 8, 8, VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ORDERED,
         true, nullptr},
        {"net.zelvo.datatype.bitset", "zelvo::BitSet", 24, 8, VALUEKIND::NONE, true, nullptr},
        {"int", "zelvo::Int", 8, 8, ALIAS, true, nullptr},
        {"uint", "zelvo::UInt", 8, 8, ALIAS, true, nullptr},
        {"float", "zelvo::Float", 8, 8, ALIAS, true, nullptr},
        {"net.zelvo.datatype.sourcelocation", "zelvo::SourceLocation", 24, 8,
         VALUEKIND::STRUCT | VALUEKIND::ORDERED | VALUEKIND::TRIVIALLY_DESTRUCTIBLE | VALUEKIND::TRIVIALLY_COPYABLE,
         true, nullptr},
        {"net.zelvo.datatype.member", "zelvo::Member", 16, 8, VALUEKIND::STRUCT | VALUEKIND::ORDERED, true, nullptr},
        {"net.zelvo.datatype.unittype", "zelvo::UnitType", 1, 1,
         VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ORDERED | TRIVIAL, true, nullptr},
        {"net.zelvo.datatype.hash", "zelvo::UniqueHash", 16, 8,
         VALUEKIND::ORDERED | VALUEKIND::TRIVIALLY_DESTRUCTIBLE | VALUEKIND::TRIVIALLY_COPYABLE |
             VALUEKIND::TRIVIALLY_HASHABLE,
         true, nullptr},
        {"net.zelvo.datatype.datatype", "zelvo::DataType", 8, 8, HANDLE, true, DataTypeLib::GetDataTypeType},
        {"net.zelvo.datatype.primarydatatype", nullptr, 8, 8, HANDLE, false,
         DataTypeLib::PrivateGetPrimaryDataTypeType},
        {"net.zelvo.datatype.parametrictype", nullptr, 8, 8,
         VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ORDERED | VALUEKIND::TRIVIALLY_EQUATABLE |
             VALUEKIND::TRIVIALLY_HASHABLE,
         false, DataTypeLib::GetParametricTypeType},
        // The landed component descriptor is larger than the table's 240 bytes.
        {"net.zelvo.datatype.componentdescriptor", nullptr, Int(sizeof(ComponentDescriptor)), 8, VALUEKIND::ABSTRACT,
         false, DataTypeLib::GetComponentDescriptorType},
        {"net.zelvo.datatype.generic", "zelvo::Generic", 0, 0,
         VALUEKIND::GENERIC | VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ABSTRACT, true, DataTypeLib::GetGenericType},
        {"net.zelvo.datatype.genericarithmetic", nullptr, 1, 0,
         VALUEKIND::GENERIC_ARITHMETIC | VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ABSTRACT, false,
         DataTypeLib::GetGenericArithmeticType},
        {"...", nullptr, 0, 0, VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ABSTRACT, false, DataTypeLib::GetEllipsisType},
        {"void", "void", 0, 0, VALUEKIND::VOID_TYPE | VALUEKIND::INT_SIZE_OR_LESS, true, DataTypeLib::GetVoidType},
        {"nullptr", nullptr, 8, 8, VALUEKIND::INT_SIZE_OR_LESS, false, DataTypeLib::GetNullptrType},
        {"invalid", "?", 8, 8, VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::CONTAINS_INVALID_TYPE, false,
         DataTypeLib::GetInvalidType},
    };
    return rows;
}

Id IdOf(const char* text)
{
    Id id;
    // EXPECT rather than ASSERT, since a fatal assertion returns without a value and so compiles
    // only in functions that return void. After a failure the id is returned as Init left it.
    EXPECT_TRUE(Id::Init(id, text, false));
    return id;
}

// The registered handle of an id, or null.
const DataType* Registered(const char* id)
{
    // The lookup passes the record of the DataType type as the type wanted, which is what makes
    // the cast of the untyped result valid. That record comes from a static handle which is empty
    // after shutdown, so this helper belongs inside the lifetime of a Started.
    return static_cast<const DataType*>(RegistryImpl::FindEntryValue(RegistryImpl::Find(DATATYPE_REGISTRY_ID), IdOf(id),
                                                                     DataTypeLib::GetDataTypeType().GetPointer()));
}

// Steps back from the embedded record to the storage around it: if _type lay at offset 16, a
// record at 0x1010 would give storage at 0x1000. This holds only for a record that is the _type
// member of a StaticDataTypeStorage; the local records built with MakeNativeDataType further down
// must not be passed.
const StaticDataTypeStorage& StorageOf(const DataTypeImpl& record)
{
    return *reinterpret_cast<const StaticDataTypeStorage*>(reinterpret_cast<const char*>(&record) -
                                                           offsetof(StaticDataTypeStorage, _type));
}

// Runs each test against its own started object system: GoogleTest creates a new fixture object
// per test, so _started is constructed before the body and destroyed after it.
class Registration : public ::testing::Test
{
protected:
    // A fatal failure here makes GoogleTest skip the test body, so the tests may use registry and
    // handles without checking the start themselves.
    void SetUp() override { ASSERT_TRUE(_started.Ok()); }

    Started _started;
};

TEST_F(Registration, TheTableOfBuiltinTypes)
{
    // The loops check only the rows that exist, so a row lost from the table would go unnoticed
    // without this fixed count. It has to change together with the table.
    ASSERT_EQ(Table().size(), 43u);
    for (const Row& row : Table())
    {
        const DataType* registered = Registered(row.id);
        EXPECT_EQ(registered != nullptr, row.entry) << row.id << ": in the registry";
        const DataTypeImpl* record = registered ? registered->GetPointer() : nullptr;
        if (row.handle)
        {
            const DataType& handle = row.handle();
            ASSERT_TRUE(handle) << row.id;
            if (record)
            {
                // Applies to the three rows with both an entry and a handle: datatype, generic and
                // void. Both paths must lead to the same object, as types are compared by record
                // address.
                EXPECT_EQ(record, handle.GetPointer()) << row.id << ": the entry is the handle's record";
            }
            // The handle's record takes over, so that rows without a registry entry, such as
            // nullptr or the ellipsis, go through the same field checks below.
            record = handle.GetPointer();
        }
        ASSERT_NE(record, nullptr) << row.id;
        EXPECT_STREQ(record->_id.GetText(), row.id);
        EXPECT_FALSE(record->_id.IsOwned()) << row.id;
        EXPECT_EQ(record->_size, row.size) << row.id;
        EXPECT_EQ(record->_alignment, row.alignment) << row.id;
        // The CONTAINS bits are masked out of both sides, so a difference in them does not fail
        // the test; every other bit must match exactly.
        EXPECT_EQ(record->_valueKind & ~VALUEKIND::CONTAINS_MASK, row.kind & ~VALUEKIND::CONTAINS_MASK) << row.id;
        EXPECT_TRUE(record->IsStatic()) << row.id;
        const Char* declared = StorageOf(*record)._sourceName;
        // Null and empty both become null here. EXPECT_STREQ accepts two null pointers as equal
        // and reports null against text as an ordinary failure, so rows without a declared name
        // need no branch.
        EXPECT_STREQ(declared && declared[0] ? declared : nullptr, row.declaredName) << row.id;
    }
}

TEST_F(Registration, SpecialHandlesAndDefaults)
{
    for (const Row& row : Table())
    {
        if (!row.handle)
            continue;
        const DataType& handle = row.handle();
        ASSERT_TRUE(handle) << row.id;
        EXPECT_TRUE(handle->GetFlags() & DataTypeImpl::FLAG_STATIC) << row.id;
        // Releases never reach a static record.
        {
            // Two further handles to the same record are made and dropped at the closing brace.
            // The original handle must still be set afterwards.
            DataType copy = handle;
            DataType another(handle.GetPointer());
        }
        EXPECT_TRUE(handle) << row.id;
    }
    // Addresses are compared, not contents: both types have to point at the one shared zero block
    // instead of a block of their own.
    EXPECT_EQ(DataTypeLib::GetNullptrType()->_defaultValue, g_staticZeroBlock);
    EXPECT_EQ(DataTypeLib::GetInvalidType()->_defaultValue, g_staticZeroBlock);
    for (const char* alias : {"int", "uint", "float"})
        EXPECT_EQ((*Registered(alias))->_defaultValue, nullptr) << alias;
    // The counterpart to the loop above: the alias float has no default value, while the concrete
    // float64 does.
    EXPECT_NE((*Registered("float64"))->_defaultValue, nullptr);

    // The entry of the handle type holds a handle whose type is that same record.
    const DataType* entry = Registered("net.zelvo.datatype.datatype");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->GetPointer(), DataTypeLib::GetDataTypeType().GetPointer());

    // The sentinel's address is read as though a DataType handle lay there, so this also depends
    // on the sentinel beginning with the handle's layout.
    EXPECT_EQ(DataTypeLib::GetInvalidType().GetPointer(),
              reinterpret_cast<const DataType*>(EntityReference::GetInvalidDataTypeSentinel())->GetPointer());
}

// Checks identity by address across three routes to a type: the getter functions, the registry,
// and the type that a stored value reports. The Bool at the end is written through its C++ type
// and read back through the record found by id, which works only if both name the same record.
TEST_F(Registration, GettersAnswerTheRegisteredRecords)
{
    EXPECT_EQ(&GetBoolDataType(), Registered("bool")->GetPointer());
    EXPECT_EQ(&GetSourceLocationDataType(), Registered("net.zelvo.datatype.sourcelocation")->GetPointer());
    EXPECT_EQ(&GetInternedIdDataType(), Registered("net.zelvo.datatype.internedid")->GetPointer());
    EXPECT_EQ(&GetUtf16CharDataType(), Registered("utf16char")->GetPointer());
    EXPECT_EQ(&GetUtf32CharDataType(), Registered("utf32char")->GetPointer());
    Data value;
    ASSERT_TRUE(SetDataValue<Bool>(value, true));
    Result<DataType> found = DataTypeLib::GetDataType(Id::FromLiteral("bool"));
    ASSERT_TRUE(found);
    EXPECT_EQ(value.GetType().GetPointer(), found.GetValue().GetPointer());
    const void* read = Data::GetPtr(value, found.GetValue().GetPointer());
    ASSERT_NE(read, nullptr);
    EXPECT_TRUE(*static_cast<const Bool*>(read));
}

// Finds the unit by way of one known definition, bool, and its owner, then walks the unit's linked
// list once and sorts the ids by kind. The vectors are compared in order, so a definition that
// moves within the list fails just like a missing one.
TEST_F(Registration, TheUnitsDefinitions)
{
    EntityBase* bool_ = FindDefinition(EntityBase::TYPE::DATATYPE, Id::FromLiteral("bool"));
    ASSERT_NE(bool_, nullptr);
    // The cast is not checked at run time; the comparison of the unit's id below confirms that the
    // expected owner was reached.
    auto* unit = static_cast<TranslationUnit*>(bool_->_owner);
    ASSERT_NE(unit, nullptr);
    EXPECT_STREQ(unit->_id.GetText(), "dataregistration");
    std::vector<std::string> datatypes;
    std::vector<std::string> declarations;
    for (EntityBase* record = unit->_definitionHead; record; record = record->_next)
    {
        if (record->_kind == EntityBase::TYPE::DATATYPE)
            datatypes.push_back(record->_id.GetText());
        else if (record->_kind == EntityBase::TYPE::DECLARATION)
        {
            declarations.push_back(record->_id.GetText());
            EXPECT_TRUE(record->GetFlags() & EntityBase::FLAG_SELF_TEST) << record->_id.GetText();
        }
    }
    std::vector<std::string> expected;
    for (const Row& row : Table())
    {
        // Types with an entry but no static handle are full definitions, which makes 33 ids. The
        // three with both, datatype, generic and void, must appear as declarations instead.
        if (row.entry && !row.handle)
            expected.push_back(row.id);
    }
    EXPECT_EQ(datatypes, expected);
    EXPECT_EQ(declarations,
              (std::vector<std::string>{"net.zelvo.datatype.datatype", "net.zelvo.datatype.generic", "void"}));
}

// The names, types and offsets of a record type's members.
std::string MembersOf(const char* id)
{
    const DataType* type = Registered(id);
    if (!type)
        return "unregistered";
    // Three outcomes stay apart in the text: "unregistered" for an unknown id, "none" for a type
    // without arguments, and an empty string for arguments with no members.
    const TypeArguments* arguments = (*type)->GetTypeArguments();
    if (!arguments)
        return "none";
    std::string text;
    // The separator is chosen while text still lacks this member, so the first one gets no comma:
    // "key:char-c*" is followed by ",helpText:char-c*".
    for (const Member& member : arguments->GetMemberBlock())
        text += std::string(text.empty() ? "" : ",") + member.name.GetText() + ":" + member.type->_id.GetText();
    return text;
}

TEST_F(Registration, RecordTypesDescribeTheirMembers)
{
    EXPECT_EQ(MembersOf("net.zelvo.datatype.configinit"), "key:char-c*,helpText:char-c*,category:uint32");
    EXPECT_EQ(MembersOf("net.zelvo.datatype.sourcelocation"), "file:char-c*,lineAndFlags:int64,name:char-c*");
    EXPECT_EQ(MembersOf("net.zelvo.datatype.member"),
              "type:net.zelvo.datatype.datatype,name:net.zelvo.datatype.internedid");
    const TypeArguments* config = (*Registered("net.zelvo.datatype.configinit"))->GetTypeArguments();
    const TypeArguments* location = (*Registered("net.zelvo.datatype.sourcelocation"))->GetTypeArguments();
    ASSERT_NE(config, nullptr);
    ASSERT_NE(location, nullptr);
    // The strings above show only that the type ids read alike. Comparing addresses proves that
    // key, helpText, file and name share a single record; index 1 of the location is skipped
    // because lineAndFlags is an int64.
    const DataTypeImpl* text = config->GetMembers()[0].type.GetPointer();
    EXPECT_EQ(config->GetMembers()[1].type.GetPointer(), text) << "one const Char * type";
    EXPECT_EQ(location->GetMembers()[0].type.GetPointer(), text);
    EXPECT_EQ(location->GetMembers()[2].type.GetPointer(), text);
    EXPECT_TRUE((*Registered("net.zelvo.datatype.member"))->_underlyingType) << "bound to its run-time tuple";
}

// A static type whose default value cannot be made: the error is the maker's answer and the definition stays empty.
TEST_F(Registration, AProviderWithoutADefaultValueFails)
{
    DataTypeImpl record = MakeNativeDataType<Int64>(Id::FromLiteral("test.nodefault"), VALUEKIND::INT_SIZE_OR_LESS);
    EntityDefinition definition{};
    {
        // The failing allocator is confined to this block, so the checks after it and the second
        // provide call run with normal allocation.
        zelvotest::FailingAllocation failing(1);
        Result<void> provided = ProvideStaticDataTypeOf(definition, record);
        EXPECT_FALSE(provided);
    }
    // The definition still answers a handle slot after the failure, but the handle in it is empty.
    // That lets the same definition be used again for the abstract type below.
    EXPECT_FALSE(*GetDefinitionDataType(definition));
    EXPECT_EQ(record._defaultValue, nullptr);

    // An abstract type gets no default value and is still provided.
    DataTypeImpl abstract = MakeNativeDataType<Int64>(Id::FromLiteral("test.abstract"), VALUEKIND::ABSTRACT);
    ASSERT_TRUE(ProvideStaticDataTypeOf(definition, abstract));
    EXPECT_EQ(GetDefinitionDataType(definition)->GetPointer(), &abstract);
    EXPECT_EQ(abstract._defaultValue, nullptr);
    // The definition was declared before the abstract record and therefore outlives it. Emptying
    // the handle here keeps the definition from pointing at a destroyed local.
    GetDefinitionDataType(definition)->Reset();
}

// The free step empties the special types; the next start gives them back.
TEST(RegistrationShutDown, TheSpecialTypesAreResetAndRestored)
{
    {
        // Starts and stops the system within this block; what follows looks at what the stop left
        // behind.
        Started started;
        ASSERT_TRUE(started.Ok());
    }
    for (const Row& row : Table())
    {
        // GetInvalidType is left out because it still answers a record after shutdown, as checked
        // below. The other nine handles must be empty.
        if (!row.handle || row.handle == Getter(DataTypeLib::GetInvalidType))
            continue;
        EXPECT_FALSE(row.handle()) << row.id << ": cleared";
    }
    // The INVALID entry of the special types is cleared although GetInvalidType keeps answering.
    // The record itself stays in place and only its contents, the default value, conversions and
    // type arguments, are emptied.
    EXPECT_EQ(GetSpecialDataType(SPECIAL_DATATYPE::INVALID).GetPointer(), nullptr);
    const DataTypeImpl& nullType = GetInvalidTypeRecord();
    EXPECT_EQ(nullType._defaultValue, nullptr);
    EXPECT_EQ(nullType._conversions._count, 0);
    EXPECT_EQ(nullType._typeArgs, nullptr);
    EXPECT_EQ(DataTypeLib::GetInvalidType().GetPointer(), &GetInvalidTypeRecord()) << "still the sentinel's type";

    // Without the DataType type a declaration entry stores nothing.
    Data slot;
    // The bool record is static, so its address can be put into a handle even while no object
    // system is running.
    DataType type(&GetBoolDataType());
    ExpectError(PrivateStoreDataTypeInSlot(slot, type), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
    EXPECT_TRUE(slot.IsEmpty());
    EXPECT_TRUE(type) << "the handle stays with the caller";

    // Unlike the first one, this instance lives to the end of the test, so the restored handles
    // can be used by the checks below.
    Started again;
    ASSERT_TRUE(again.Ok());
    for (const Row& row : Table())
    {
        // No exception for GetInvalidType this time: all ten handles have to be set again.
        if (row.handle)
        {
            EXPECT_TRUE(row.handle()) << row.id << ": restored";
        }
    }
    EXPECT_EQ(DataTypeLib::GetNullptrType()->_defaultValue, g_staticZeroBlock);
    // The call that failed before is repeated with the same slot and handle. On success the handle
    // moves into the slot and leaves type empty; on failure both were left as they were. The slot
    // then holds a DataType value, whose own record pointer is the bool record.
    ASSERT_TRUE(PrivateStoreDataTypeInSlot(slot, type));
    EXPECT_FALSE(type);
    EXPECT_EQ(
        static_cast<const DataType*>(Data::GetPtr(slot, DataTypeLib::GetDataTypeType().GetPointer()))->GetPointer(),
        &GetBoolDataType());
}

} // namespace
