// The kernel's reflection unit: its enumerations as registered static enumeration types with every name and value,
// their texts, the registries it defines, and the records it keeps across a restart.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "datatype_support.h"
#include "datatypelib_support.h"
#include "zelvo/asyncresourcecache.h"
#include "zelvo/backgroundentry.h"
#include "zelvo/datatypelib.h"
#include "zelvo/decorator.h"
#include "zelvo/errortypes.h"
#include "zelvo/genericfunction.h"
#include "zelvo/logger.h"
#include "zelvo/madetypes.h"
#include "zelvo/module.h"
#include "zelvo/objectbase.h"
#include "zelvo/registrybase.h"
#include "zelvo/streamconversion.h"
#include "zelvo/systemerror.h"
#include "zelvo/machine.h"
#include "zelvo/systemprocess.h"
#include "zelvo/units.h"

using namespace zelvo;
using namespace datatypetest;
using namespace datatypelibtest;

namespace
{

DataType Registered(const char* id)
{
    Id key;
    EXPECT_TRUE(Id::Init(key, id, false));
    const RegistryImpl* registry = RegistryImpl::Find(DATATYPE_REGISTRY_ID);
    EXPECT_NE(registry, nullptr);
    const void* value = RegistryImpl::FindEntryValue(registry, key, GetDataTypeType().GetPointer());
    return value ? *static_cast<const DataType*>(value) : DataType();
}

std::string TextOf(const DataType& type, Int64 value)
{
    return Utf8(DataType::ValueToString(*type, &value, nullptr));
}

struct Enumerator
{
    std::string name;
    Int64 value;
};

std::vector<Enumerator> EnumeratorsOf(const DataType& type)
{
    std::vector<Enumerator> list;
    for (const IdDataPair& entry : DataTypeLib::GetEnumerators(type))
    {
        Int64 value = 0;
        const DataTypeImpl* valueType = entry.value.GetType().GetPointer();
        std::memcpy(&value, entry.value.GetValueAddress(), size_t(valueType->_size));
        if (valueType->HasKind(VALUEKIND::SIGNED) && valueType->_size == 4)
            value = Int64(Int32(value));
        list.push_back({std::string(entry.name.GetText(), size_t(entry.name.GetLength())), value});
    }
    return list;
}

TEST(KernelEnumerations, CompareResultIsAStaticEnumerationWithItsFourNames)
{
    Started started;
    ASSERT_TRUE(started.Ok());
    DataType type = Registered("net.zelvo.datatype.enum.compareresult");
    ASSERT_TRUE(type);
    EXPECT_TRUE(type->IsStatic());
    EXPECT_TRUE(type->HasKind(VALUEKIND::ENUM_LIST));
    EXPECT_FALSE(type->HasKind(VALUEKIND::ENUM | VALUEKIND::ENUM_FLAGS));
    EXPECT_EQ(type->_size, 4);
    const std::vector<Enumerator> expected = {{"LESS", -1}, {"EQUAL", 0}, {"GREATER", 1}, {"INCOMPARABLE", 2}};
    std::vector<Enumerator> actual = EnumeratorsOf(type);
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_EQ(actual[i].name, expected[i].name) << "row " << i;
        EXPECT_EQ(actual[i].value, expected[i].value) << "row " << i;
    }
    Int32 less = -1;
    EXPECT_EQ(Utf8(DataType::ValueToString(*type, &less, nullptr)), "LESS");
    // Found through the library's lookup by id as well.
    Result<DataType> looked = GetDataType(Id::FromLiteral("net.zelvo.datatype.enum.compareresult"));
    ASSERT_TRUE(looked) << ErrorText(looked.GetError());
    EXPECT_EQ(looked.GetValue(), type);
}

TEST(KernelEnumerations, EveryTableEntryWithItsKindSizeAndNames)
{
    Started started;
    ASSERT_TRUE(started.Ok());
    struct Row
    {
        const char* id;
        Int size;
        Bool isSigned;
        Bool isFlags;
        size_t count;
        const char* firstName;
        const char* lastName;
        Int64 lastValue;
    };
    const Row rows[] = {
        {"net.zelvo.datatype.enum.valuekind", 8, false, true, 80, "NONE", "CONTAINS_MASK", 0x3000000000000000},
        {"net.zelvo.datatype.enum.subsystem", 4, true, false, 3, "UNDEFINED", "WINDOWS", 2},
        {"net.zelvo.datatype.enum.application_urltype", 4, true, false, 17, "STARTUP_DIR", "PREFS_DIR_STATIC", 16},
        {"net.zelvo.datatype.enum.applicationmode", 4, true, false, 3, "DONTWAIT", "SHUTDOWN", 2},
        {"net.zelvo.datatype.enum.collection_resize_flags", 4, true, true, 12, "NONE", "POD_UNINITIALIZED", 6},
        {"net.zelvo.datatype.enum.asset_update_policy", 4, true, false, 3, "NEVER", "IMPLICIT", 2},
        {"net.zelvo.datatype.enum.iobrowseflags", 4, true, true, 10, "NONE", "IS_INVISIBLE", 0x100},
        {"net.zelvo.datatype.enum.iotimemode", 4, true, false, 3, "CREATED", "ACCESSED", 2},
        {"net.zelvo.datatype.enum.urlcompare", 4, true, false, 5, "DEFAULT", "FULL", 5},
        {"net.zelvo.datatype.enum.iodetect", 4, true, false, 6, "ERRORSTATE", "DIRECTORY", 5},
        {"net.zelvo.datatype.enum.openstreamflags", 4, true, true, 6, "NONE", "ASK_FOR_REMOVE_WRITE_PROTECTION", 0x10},
        {"net.zelvo.datatype.enum.normalizeflags", 4, true, true, 7, "NONE", "UNDERLYING_RECURSIVE", 0x100},
        {"net.zelvo.datatype.enum.ioattributes", 8, false, true, 17, "NONE", "MASK_ALL", 0xffffffff},
        {"net.zelvo.datatype.enum.ioshowinosflags", 4, true, true, 3, "NONE", "OPEN_IN_EXPLORER", 2},
        {"net.zelvo.datatype.enum.compareresult", 4, true, false, 4, "LESS", "INCOMPARABLE", 2},
        {"net.zelvo.datatype.enum.equality", 4, true, false, 2, "SHALLOW", "DEEP", 1},
        {"net.zelvo.datatype.enum.targetaudience", 4, true, true, 4, "DEBUGGER", "ALL", 0xe},
        {"net.zelvo.datatype.enum.writemeta", 4, true, true, 5, "DEFAULT", "UI_SYNC_DRAW", 0x1000},
        {"net.zelvo.datatype.enum.output", 4, true, true, 7, "NONE", "HEADER", 0x40000000},
    };
    for (const Row& row : rows)
    {
        DataType type = Registered(row.id);
        ASSERT_TRUE(type) << row.id;
        EXPECT_STREQ(type->_id.GetText(), row.id);
        EXPECT_EQ(type->_size, row.size) << row.id;
        EXPECT_EQ(type->HasKind(VALUEKIND::SIGNED), row.isSigned) << row.id;
        EXPECT_TRUE(type->HasKind(row.isFlags ? VALUEKIND::ENUM_FLAGS : VALUEKIND::ENUM_LIST)) << row.id;
        std::vector<Enumerator> list = EnumeratorsOf(type);
        ASSERT_EQ(list.size(), row.count) << row.id;
        EXPECT_EQ(list.front().name, row.firstName) << row.id;
        EXPECT_EQ(list.back().name, row.lastName) << row.id;
        EXPECT_EQ(list.back().value, row.lastValue) << row.id;
        const StaticDataTypeStorage* storage = GetKernelEnumerationStorage(type->_id);
        ASSERT_NE(storage, nullptr) << row.id;
        EXPECT_EQ(&storage->_type, type.GetPointer()) << row.id;
        EXPECT_EQ(storage->_module, &g_kernelModule) << row.id;
    }
}

TEST(KernelEnumerations, NamesOfOneValueStayInTheirOrder)
{
    Started started;
    ASSERT_TRUE(started.Ok());
    DataType type = Registered("net.zelvo.datatype.enum.collection_resize_flags");
    ASSERT_TRUE(type);
    std::vector<Enumerator> list = EnumeratorsOf(type);
    std::vector<std::string> zero;
    for (const Enumerator& entry : list)
    {
        if (entry.value == 0)
            zero.push_back(entry.name);
    }
    EXPECT_EQ(zero, (std::vector<std::string>{"NONE", "ON_SHRINK_KEEP_CAPACITY", "ON_GROW_RESERVE_CAPACITY"}));
    ASSERT_EQ(list.size(), 12u);
    EXPECT_EQ(list[9].name, "FIT_TO_SIZE");
    EXPECT_EQ(list[9].value, 3);
    EXPECT_EQ(list[11].value, 6);
    // The first name of a value is its text.
    EXPECT_EQ(TextOf(type, 0), "NONE");
    EXPECT_EQ(TextOf(type, 2), "ON_GROW_FIT_TO_SIZE");
}

TEST(KernelEnumerations, TextsOfValuesWithAndWithoutAName)
{
    Started started;
    ASSERT_TRUE(started.Ok());
    struct Row
    {
        const char* id;
        Int64 value;
        const char* text;
    };
    const Row rows[] = {
        {"net.zelvo.datatype.enum.valuekind", 0x20000000, "DELEGATE"},
        {"net.zelvo.datatype.enum.valuekind", 0x3, "3"}, // no single name has it
        {"net.zelvo.datatype.enum.valuekind", 0x1000000000000, "281474976710656"},
        {"net.zelvo.datatype.enum.ioattributes", 0xffffffff, "MASK_ALL"},
        {"net.zelvo.datatype.enum.ioattributes", 0xdb00, "RW_MASK"},
        {"net.zelvo.datatype.enum.compareresult", 7, "7"},
        {"net.zelvo.datatype.enum.output", 0x10000000, "PRETTYPRINT"},
    };
    for (const Row& row : rows)
    {
        DataType type = Registered(row.id);
        ASSERT_TRUE(type) << row.id;
        EXPECT_EQ(TextOf(type, row.value), row.text) << row.id << " " << row.value;
    }
    // MASK_ALL is the low 32 bits only, in an 8-byte unsigned type.
    DataType attributes = Registered("net.zelvo.datatype.enum.ioattributes");
    EXPECT_FALSE(attributes->HasKind(VALUEKIND::SIGNED));
    EXPECT_EQ(EnumeratorsOf(attributes).back().value, 0xffffffff);
}

TEST(KernelEnumerations, HandlesNeverCountTheStaticTypes)
{
    Started started;
    ASSERT_TRUE(started.Ok());
    DataType type = Registered("net.zelvo.datatype.enum.equality");
    ASSERT_TRUE(type);
    UInt64 before = CountWord(type.GetPointer());
    {
        DataType copy = type;
        DataType another(type.GetPointer());
        EXPECT_EQ(CountWord(type.GetPointer()), before);
    }
    EXPECT_EQ(CountWord(type.GetPointer()), before);
    // Its underlying type is the library's enumeration type of the same names.
    const DataTypeImpl* made = type->_underlyingType.GetPointer();
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(made->HasKind(VALUEKIND::ENUM));
    EXPECT_EQ(std::string(made->_id.GetText()), "enum<int32,\"SHALLOW\":0,\"DEEP\":1>");
}

TEST(KernelEnumerations, ARestartRegistersThemAgain)
{
    for (int round = 0; round < 2; ++round)
    {
        Started started;
        ASSERT_TRUE(started.Ok());
        DataType type = Registered("net.zelvo.datatype.enum.iotimemode");
        ASSERT_TRUE(type) << "round " << round;
        EXPECT_EQ(TextOf(type, 1), "MODIFIED") << "round " << round;
    }
    // The shut-down lets the records go back to their state at load, holding nothing of the library.
    const StaticDataTypeStorage* storage =
        GetKernelEnumerationStorage(Id::FromLiteral("net.zelvo.datatype.enum.iotimemode"));
    ASSERT_NE(storage, nullptr);
    EXPECT_STREQ(storage->_type._id.GetText(), "uninitialized");
    EXPECT_FALSE(storage->_type._underlyingType);
    EXPECT_TRUE(storage->_type.IsStatic());
}

TEST(KernelRegistries, AllThirtyTwoExistAfterTheStart)
{
    Started started;
    ASSERT_TRUE(started.Ok());
    const char* const ids[] = {"net.zelvo.registry.asyncresourcecache",
                               "net.zelvo.registry.datatype.legacyidentifiers",
                               "net.zelvo.datadescription.registry.processenumlist",
                               "net.zelvo.datadescription.registry.enumvariableresolve",
                               "net.zelvo.registry.dataformatreaderfactories",
                               "net.zelvo.registry.dataformatwriterfactories",
                               "net.zelvo.registry.datatypes",
                               "net.zelvo.registry.datatypebuilderregistry",
                               "net.zelvo.registry.descriptionprocessors",
                               "net.zelvo.registry.executionjobs",
                               "net.zelvo.registry.fileformats",
                               "net.zelvo.registry.fileformathandlers",
                               "net.zelvo.registry.readarchiveclasses",
                               "net.zelvo.registry.writearchiveclasses",
                               "net.zelvo.registry.iohandlers",
                               "net.zelvo.core.registry.loggertypes",
                               "net.zelvo.core.registry.loggers",
                               "net.zelvo.registry.machineimplementationfactories",
                               "net.zelvo.registry.moduleversioninfos",
                               "net.zelvo.registry.replacemodule",
                               "net.zelvo.registry.classes",
                               "net.zelvo.registry.classtransformers",
                               "net.zelvo.registry.parametrictypes",
                               "net.zelvo.interface.registry.parserclasses",
                               "net.zelvo.registry.streamconversions",
                               "net.zelvo.registry.streamconversiontests",
                               "net.zelvo.registry.stringencodings",
                               "net.zelvo.registry.stringdecodings",
                               "net.zelvo.registry.dimensions",
                               "net.zelvo.registry.units",
                               "net.zelvo.registry.urlioshowinos",
                               "net.zelvo.misc.registry.experimentalfeatureclass"};
    for (const char* id : ids)
    {
        Id key;
        ASSERT_TRUE(Id::Init(key, id, false));
        EXPECT_NE(RegistryImpl::Find(key), nullptr) << id;
    }
    Id legacy = Id::FromLiteral("net.zelvo.registry.datatype.legacyidentifiers");
    EXPECT_EQ(RegistryImpl::GetDataType(RegistryImpl::Find(legacy)), GetDataTypeType().GetPointer());
}

} // namespace

namespace reflectionnames
{

using namespace zelvo;

// The text of the kernel's reflection-name definition for a declaration, and whether some kernel unit names the
// header; both read the units' lists as the static initializers left them.
std::string ReflectionNameOf(const EntityBase& declaration)
{
    for (TranslationUnit* unit = g_kernelModule._unitHead; unit; unit = static_cast<TranslationUnit*>(unit->_next))
    {
        for (EntityBase* record = unit->_definitionHead; record; record = record->_next)
        {
            if (record->_firstLink == &declaration && record->_value == EntityDefinitionWithText::TEXT_VALUE)
                return static_cast<const EntityDefinitionWithText*>(record)->_text;
        }
    }
    return {};
}

Bool SomeUnitNamesHeader(const char* header)
{
    for (TranslationUnit* unit = g_kernelModule._unitHead; unit; unit = static_cast<TranslationUnit*>(unit->_next))
    {
        for (HeaderRecord* record = unit->_headerHead; record; record = record->_next)
        {
            if (std::string(record->_header) == header)
                return true;
        }
    }
    return false;
}

TEST(ReflectionNames, KernelDeclarationsCarryTheirSourceNames)
{
    struct Row
    {
        const EntityBase* declaration;
        const char* name;
    };
    const Row rows[] = {
        {&ObjectInterface::_declaration, "zelvo::ObjectRef"},
        {&ErrorInterface::_declaration, "zelvo::Error"},
        {&OutOfMemoryErrorInterface::_declaration, "zelvo::OutOfMemoryError"},
        {&ErrnoErrorInterface::_declaration, "zelvo::ErrnoError"},
        {&SystemErrorInterface::_declaration, "zelvo::SystemError"},
        {&UnregisteredDataTypeErrorInterface::_declaration, "zelvo::UnregisteredDataTypeError"},
        {&WeakDecoratorInterface::_declaration, "zelvo::WeakDecoratorRef"},
        {&StreamConversionInterface::_declaration, "zelvo::StreamConversionRef"},
        {&FunctionInterface::_declaration, "zelvo::FunctionBaseRef"},
        {&AsyncResourceCacheInterface::_declaration, "zelvo::AsyncResourceCacheRef"},
        {&AsyncResourceCacheEntryInterface::_declaration, "zelvo::AsyncResourceCacheEntryRef"},
        {&LoggerTypeInterface::_declaration, "zelvo::LoggerTypeRef"},
        {&UserLoggerTypeInterface::_declaration, "zelvo::UserLoggerTypeRef"},
        {&FileLoggerTypeInterface::_declaration, "zelvo::FileLoggerTypeRef"},
        {&BackgroundEntryInterface::_declaration, "zelvo::BackgroundEntryRef"},
        {&BackgroundProgressInterface::_declaration, "zelvo::BackgroundProgressRef"},
        {&DimensionInterface::_declaration, "zelvo::Dimension"},
        {&SystemProcessOperationErrorInterface::_declaration, "zelvo::SystemProcessOperationError"},
        {&SystemProcessKilledErrorInterface::_declaration, "zelvo::SystemProcessKilledError"},
        {&SystemProcessObjectInterface::_declaration, "zelvo::SystemProcessObjectRef"},
        {&IoPipeInOutputStreamInterface::_declaration, "zelvo::IoPipeInOutputStreamRef"},
        {&MachineInterface::_declaration, "zelvo::MachineRef"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(ReflectionNameOf(*row.declaration), row.name) << row.name;
    EXPECT_TRUE(SomeUnitNamesHeader("zelvo/threadprofilerui.h"));
}

} // namespace reflectionnames
