// Data type records and their defaults: where a value sits, the default value, handle counting, the name of a type,
// the default operations and their lines, the release of what a record owns, and the overlap-safe default move.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "datatype_support.h"
#include "zelvo/datatype.h"
#include "zelvo/module.h"
#include "zelvo_test/expecterror.h"

using namespace zelvo;
using namespace datatypetest;

namespace
{

struct Bytes8
{
    char b[8];
};
struct Bytes9
{
    char b[9];
};

TEST(Records, EightBytesSitInThePayloadNineInABlock)
{
    Held eightHeld = Hold(PlainRecord("test.bytes8", 8));
    DataTypeImpl& eight = eightHeld._type;
    Held nineHeld = Hold(PlainRecord("test.bytes9", 9));
    DataTypeImpl& nine = nineHeld._type;
    struct Row
    {
        const char* what;
        DataTypeImpl* type;
        bool inlined;
    };
    const Row rows[] = {{"8 bytes", &eight, true}, {"9 bytes", &nine, false}};
    for (const Row& row : rows)
    {
        Data data;
        ASSERT_TRUE(Data::Init(data, DataType(row.type))) << row.what;
        void* address = row.type->_getDataPtr(row.type, data.GetPayload());
        if (row.inlined)
            EXPECT_EQ(address, static_cast<void*>(data.GetPayload())) << row.what;
        else
        {
            EXPECT_NE(address, static_cast<void*>(data.GetPayload())) << row.what;
            EXPECT_EQ(address, reinterpret_cast<void*>(static_cast<UIntPtr>(*data.GetPayload()))) << row.what;
        }
    }
}

TEST(Records, TheDefaultValue)
{
    const char* refused =
        "Illegal state: Condition !_defaultValue && !(_valueKind & VALUEKIND::ABSTRACT) not fulfilled. ";
    Held withDefaultHeld = Hold(PlainRecord("test.withdefault", 4));
    DataTypeImpl& withDefault = withDefaultHeld._type;
    UInt32 existing = 7;
    withDefault._defaultValue = &existing;
    ExpectError(DataTypeImpl::InitDefaultValue(withDefault), CORE_ERROR::ILLEGAL_STATE, refused);
    EXPECT_EQ(withDefault._defaultValue, &existing) << "the default is kept";

    Held abstractHeld = Hold(PlainRecord("test.abstract", 4, VALUEKIND::ABSTRACT));

    DataTypeImpl& abstract = abstractHeld._type;
    ExpectError(DataTypeImpl::InitDefaultValue(abstract), CORE_ERROR::ILLEGAL_STATE, refused);
    EXPECT_EQ(abstract._defaultValue, nullptr);

    Held sharedHeld = Hold(PlainRecord("test.zero1024", 1024, VALUEKIND::ZERO_INITIALIZED));

    DataTypeImpl& shared = sharedHeld._type;
    ASSERT_TRUE(DataTypeImpl::InitDefaultValue(shared));
    EXPECT_EQ(shared._defaultValue, g_zelvo.GetZeroBlock());
    EXPECT_EQ(shared._flags & DataTypeImpl::FLAG_OWNS_DEFAULT_VALUE, 0u);

    Held ownHeld = Hold(PlainRecord("test.zero1025", 1025, VALUEKIND::ZERO_INITIALIZED));

    DataTypeImpl& own = ownHeld._type;
    ASSERT_TRUE(DataTypeImpl::InitDefaultValue(own));
    ASSERT_NE(own._defaultValue, nullptr);
    EXPECT_NE(own._defaultValue, g_zelvo.GetZeroBlock());
    EXPECT_NE(own._flags & DataTypeImpl::FLAG_OWNS_DEFAULT_VALUE, 0u);
    DataTypeImpl::FreeDefaultValue(own);
    EXPECT_EQ(own._defaultValue, nullptr);
    EXPECT_EQ(own._flags & DataTypeImpl::FLAG_OWNS_DEFAULT_VALUE, 0u);
}

struct Unreferenced
{
    static inline std::atomic<int> calls{0};
    static inline std::thread::id thread;
    static void Record(DataTypeImpl*)
    {
        ++calls;
        thread = std::this_thread::get_id();
    }
};

TEST(Handles, TheLastReleaseReachesTheLibraryOnceOnTheReleasingThread)
{
    TypeHooksGuard guard;
    g_dataTypeHooks.handleUnreferencedType.store(&Unreferenced::Record);
    Unreferenced::calls = 0;
    Held patternHeld = Hold(PlainRecord("test.counted", 4));
    DataTypeImpl& pattern = patternHeld._type;
    DataTypeImpl* record = NewHeapRecord(pattern);
    {
        DataType first = DataType::Adopt(record);
        DataType second = first;
        EXPECT_EQ(CountWord(record), 2 * REFERENCE_ONE);
        DataType::Assign(second, second);
        DataType::Assign(first, second);
        EXPECT_EQ(CountWord(record), 2 * REFERENCE_ONE) << "assigning a handle of the same record counts nothing";
        DataType::Reset(first);
        EXPECT_EQ(Unreferenced::calls, 0);
        std::thread releaser([&second] { DataType::Reset(second); });
        std::thread::id releasing = releaser.get_id();
        releaser.join();
        EXPECT_EQ(Unreferenced::calls, 1);
        EXPECT_EQ(Unreferenced::thread, releasing);
    }
    EXPECT_EQ(Unreferenced::calls, 1);
    FreeHeapRecord(record);
}

TEST(Handles, StaticRecordsAreNeverCounted)
{
    TypeHooksGuard guard;
    g_dataTypeHooks.handleUnreferencedType.store(&Unreferenced::Record);
    Unreferenced::calls = 0;
    Held patternHeld = Hold(PlainRecord("test.madestatic", 4));
    DataTypeImpl& pattern = patternHeld._type;
    DataTypeImpl* record = NewHeapRecord(pattern);
    DataType handle;
    MakeStaticDataType(handle, *record);
    EXPECT_TRUE(record->IsStatic());
    EXPECT_EQ(CountWord(record), 2 * REFERENCE_ONE) << "the first time adds one reference";
    MakeStaticDataType(handle, *record);
    EXPECT_EQ(CountWord(record), 2 * REFERENCE_ONE) << "a static record gains nothing";
    {
        DataType copies[4] = {handle, handle, handle, handle};
        EXPECT_EQ(CountWord(record), 2 * REFERENCE_ONE);
    }
    DataType::Reset(handle);
    EXPECT_EQ(CountWord(record), 2 * REFERENCE_ONE);
    EXPECT_EQ(Unreferenced::calls, 0);
    FreeHeapRecord(record);
}

struct FullName
{
    static inline const char* answer = "";
    static Bool Wants(const FormatStatement*) { return true; }
    static Result<String> Name(const DataType&, Int flags)
    {
        EXPECT_EQ(flags, 1);
        return StringFromCString(answer);
    }
};

TEST(Text, TheNameOfAType)
{
    TypeHooksGuard guard;
    Held typeHeld = Hold(PlainRecord("test.named", 4));
    DataTypeImpl& type = typeHeld._type;
    // Any non-null statement; the hook decides what it asks for.
    const auto* statement = reinterpret_cast<const FormatStatement*>(&type);
    EXPECT_EQ(Utf8(DataType::ToString(DataType())), "nullptr");
    EXPECT_EQ(Utf8(DataType::ToString(DataType(&type))), "test.named");
    g_dataTypeHooks.wantsFullName.store(&FullName::Wants);
    g_dataTypeHooks.getDataTypeName.store(&FullName::Name);
    FullName::answer = "";
    EXPECT_EQ(Utf8(DataType::ToString(DataType(&type), statement)), "test.named") << "an empty full name";
    FullName::answer = "test.named<int32>";
    EXPECT_EQ(Utf8(DataType::ToString(DataType(&type), statement)), "test.named<int32>");
    EXPECT_EQ(Utf8(DataType::ToString(DataType(&type))), "test.named") << "no statement, no full name";
}

TEST(Defaults, UnimplementedOperationsWriteTheirStopLine)
{
    Held held{};
    DataTypeImpl& type = held._type;
    type._id = Id::FromLiteral("T");
    type._size = 4;
    type._flags = DataTypeImpl::FLAG_STATIC;
    DataTypeImpl::FillDefaultOperations(type);
    UInt32 a = 1;
    UInt32 b = 2;
    struct Row
    {
        const char* operation;
        void (*run)(const DataTypeImpl* type, void* a, void* b);
    };
    const Row rows[] = {
        {"Construct", [](const DataTypeImpl* t, void* x, void*) { t->_construct(t, x, 0, 1); }},
        {"Destruct", [](const DataTypeImpl* t, void* x, void*) { t->_destruct(t, x, 0, 1); }},
        {"MoveConstruct", [](const DataTypeImpl* t, void* x, void* y) { t->_moveConstruct(t, x, 0, y, 0, 1); }},
        {"IsEqual",
         [](const DataTypeImpl* t, void* x, void* y) { EXPECT_FALSE(t->_isEqual(t, x, y, EQUALITY::DEEP)); }},
        {"Compare",
         [](const DataTypeImpl* t, void* x, void* y) { EXPECT_EQ(t->_compare(t, x, y), COMPARERESULT::INCOMPARABLE); }},
        {"GetHashCode", [](const DataTypeImpl* t, void* x, void*) { EXPECT_EQ(t->_getHashCode(t, x), 0u); }},
        {"GetUniqueHashCode",
         [](const DataTypeImpl* t, void* x, void*) { EXPECT_TRUE(t->_getUniqueHashCode(t, x).IsZero()); }},
    };
    for (const Row& row : rows)
    {
        OutputCapture output;
        row.run(&type, &a, &b);
        std::vector<OutputCapture::Line> lines = OutputCapture::Entries();
        ASSERT_EQ(lines.size(), 1u) << row.operation;
        std::string expected = std::string("CRITICAL: Stop: Function ") + row.operation + " not implemented by T.";
        EXPECT_EQ(lines[0].text.rfind(expected, 0), 0u) << row.operation << ": " << lines[0].text;
        EXPECT_TRUE(HasAny(lines[0].flags, OUTPUT::CRITICAL)) << row.operation;
    }
    OutputCapture output;
    ExpectError(type._copyFrom(&type, &a, 0, &b, 0, 1), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED,
                "Function CopyFrom not implemented by T.");
    ExpectError(type._describeIO(&type, nullptr), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED,
                "Function DescribeIO not implemented by T.");
    EXPECT_TRUE(OutputCapture::Lines().empty()) << "the failing copy and description write nothing";
    char address[32];
    std::snprintf(address, sizeof(address), "%llx", static_cast<unsigned long long>(reinterpret_cast<UIntPtr>(&a)));
    EXPECT_EQ(Utf8(type._toString(&type, &a, nullptr)), std::string("T(") + address + ")");
}

TEST(Defaults, ResetReleasesWhatTheRecordOwns)
{
    TypeHooksGuard guard;
    g_dataTypeHooks.handleUnreferencedType.store(&Unreferenced::Record);
    Held patternHeld = Hold(PlainRecord("test.owned", 4));
    DataTypeImpl& pattern = patternHeld._type;
    DataTypeImpl* underlying = NewHeapRecord(pattern);
    DataTypeImpl* element = NewHeapRecord(pattern);
    Held ownerHeld = Hold(PlainRecord("test.owner", 4));
    DataTypeImpl& owner = ownerHeld._type;
    owner._underlyingType = DataType(underlying);
    owner._elementType = DataType(element);
    EXPECT_EQ(CountWord(underlying), 2 * REFERENCE_ONE);
    DataTypeImpl::Reset(owner);
    EXPECT_TRUE(owner._underlyingType.IsNull());
    EXPECT_TRUE(owner._elementType.IsNull());
    EXPECT_EQ(CountWord(underlying), REFERENCE_ONE);
    EXPECT_EQ(CountWord(element), REFERENCE_ONE);

    // The back link of a resolved recursive container is cleared, not released.
    Held recursiveHeld = Hold(PlainRecord("test.recursive", 4, VALUEKIND::RESOLVED_RECURSIVE_CONTAINER));
    DataTypeImpl& recursive = recursiveHeld._type;
    recursive._underlyingType = DataType::Adopt(underlying);
    DataTypeImpl::Reset(recursive);
    EXPECT_TRUE(recursive._underlyingType.IsNull());
    EXPECT_EQ(CountWord(underlying), REFERENCE_ONE);
    FreeHeapRecord(underlying);
    FreeHeapRecord(element);
}

// Fault: the default move over a range must read every source before it overwrites it.
TEST(Defaults, TheDefaultMoveFromIsOverlapSafe)
{
    Held typeHeld = Hold(MakeNativeDataType<Owned>(Id::FromLiteral("test.ownedvalue")));
    DataTypeImpl& type = typeHeld._type;
    type._moveFrom = &DataTypeImpl::DefaultMoveFrom;
    struct Row
    {
        const char* what;
        Int destinationStart;
        Int sourceStart;
        Int stride;
    };
    const Row rows[] = {
        {"destination one above", 1, 0, 1},
        {"destination one below", 0, 1, 1},
        {"descending strides, destination above", 4, 3, -1},
        {"same addresses", 0, 0, 1},
    };
    for (const Row& row : rows)
    {
        Owned::live = 0;
        {
            Owned values[6];
            for (int i = 0; i < 6; ++i)
                values[i] = Owned(10 + i);
            Int size = Int(sizeof(Owned));
            type._moveFrom(&type, &values[row.destinationStart], row.stride * size, &values[row.sourceStart],
                           row.stride * size, 3);
            for (Int i = 0; i < 3; ++i)
            {
                Int source = row.sourceStart + row.stride * i;
                Int destination = row.destinationStart + row.stride * i;
                EXPECT_EQ(values[destination].Value(), 10 + source) << row.what << " value " << i;
            }
        }
        EXPECT_EQ(Owned::live, 0) << row.what << ": nothing leaked or freed twice";
    }
}

TEST(Defaults, DestructStaticEmptiesTheRecord)
{
    Held typeHeld = Hold(PlainRecord("test.static", 2048, VALUEKIND::ZERO_INITIALIZED));
    DataTypeImpl& type = typeHeld._type;
    ASSERT_TRUE(Id::Init(type._id, "test.static.owned", true));
    ASSERT_TRUE(type._id.IsOwned());
    ASSERT_TRUE(DataTypeImpl::InitDefaultValue(type));
    DataTypeImpl::DestructStatic(type);
    EXPECT_TRUE(type._id.IsEmpty());
    EXPECT_EQ(type._defaultValue, nullptr);
}

TEST(Text, UniqueHashOfAPointerValue)
{
    UInt64 value = 0x1234;
    EXPECT_EQ(GetPointerUniqueHashCode(value), ComputeUniqueHash(&value, 8));
}

} // namespace
