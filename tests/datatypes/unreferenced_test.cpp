// What happens to types when their last reference goes and when the library shuts down: made types stay in their
// sets while the object system runs, the leaking-type list with its report and resets, records still referenced
// after the shut-down (freed by their last release), and types without a link word of their own.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "datatype_support.h"
#include "datatypelib_support.h"
#include "zelvo/datatypelib.h"
#include "zelvo/madetypes.h"
#include "zelvo/objectsystem.h"
#include "zelvo/parametric_type.h"
#include "zelvo_test/expecterror.h"

using namespace zelvo;
using namespace datatypetest;

namespace
{

void NoInvoker(const void*, void*, Block<void* const>) {}

Result<DataType> MakeDelegateType(const DataTypeImpl* returned, std::vector<const DataTypeImpl*> parameters)
{
    std::vector<DataType> handles;
    for (const DataTypeImpl* parameter : parameters)
        handles.emplace_back(parameter);
    return DataTypeLib::GetDelegateType(DataType(returned), Block<const DataType>(handles.data(), Int(handles.size())),
                                        reinterpret_cast<const void*>(&NoInvoker), 0);
}

Result<DataType> MakeEnumType(std::vector<std::pair<const char*, Int32>> names)
{
    std::vector<IdDataPair> enumerators(names.size());
    for (size_t i = 0; i < names.size(); ++i)
    {
        EXPECT_TRUE(Id::Init(enumerators[i].name, names[i].first, false));
        EXPECT_TRUE(enumerators[i].value.SetValue(Int32Type(), names[i].second));
    }
    return DataTypeLib::GetEnumType(DataType(&Int32Type()),
                                    Block<const IdDataPair>(enumerators.data(), Int(enumerators.size())));
}

// The kernel's pointer to int32, made in its parametric type's set.
Result<DataType> PointerToInt()
{
    return DataTypeLib::GetReferenceType(DataType(&Int32Type()), Int(REFERENCE_CODE::POINTER));
}

// A started object system that a test stops when it wants, with the leak switch as the test sets it; standard
// output of the shut-down is kept.
class ShutDown
{
public:
    explicit ShutDown(Bool showLeaks = true) : _savedShow(g_showDataTypeLeaks)
    {
        g_showDataTypeLeaks = showLeaks;
        _started.emplace();
        EXPECT_TRUE(_started->Ok());
    }
    ~ShutDown()
    {
        if (_started)
            Stop();
        g_showDataTypeLeaks = _savedShow;
    }
    ShutDown(const ShutDown&) = delete;
    ShutDown& operator=(const ShutDown&) = delete;

    // The lines the shut-down printed.
    std::string Stop()
    {
        ::testing::internal::CaptureStdout();
        _started.reset();
        return ::testing::internal::GetCapturedStdout();
    }

private:
    Bool _savedShow;
    std::optional<datatypelibtest::Started> _started;
};

// ---- While the object system runs

TEST(Unreferenced, MadeTypesStayInTheirSets)
{
    ShutDown running;
    Result<DataType> first = MakeEnumType({{"a", 1}, {"b", 2}});
    ASSERT_TRUE(first) << ErrorText(first.GetError());
    const DataTypeImpl* record = first.GetValue().GetPointer();
    std::string id = record->_id.GetText();
    UInt64 before = CountWord(record);
    first = Error();
    EXPECT_EQ(CountWord(record), before - REFERENCE_ONE) << "the last reference went";
    Result<DataType> again = MakeEnumType({{"a", 1}, {"b", 2}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again.GetValue().GetPointer(), record) << "the same record";
    EXPECT_EQ(again.GetValue()->_id.GetText(), id) << "with its content";

    const DataTypeImpl* instance = nullptr;
    {
        Result<DataType> made = PointerToInt();
        ASSERT_TRUE(made) << ErrorText(made.GetError());
        instance = made.GetValue().GetPointer();
        before = CountWord(instance);
    }
    EXPECT_EQ(CountWord(instance), before - REFERENCE_ONE) << "the set holds no reference of its own";
    EXPECT_EQ(PointerToInt().GetValue().GetPointer(), instance) << "kept in the set";
    EXPECT_STREQ(instance->_id.GetText(), "int32*");

    // Any other type is reset; its record belongs to its maker.
    Held pattern = Hold(PlainRecord("test.plain", 4));
    DataTypeImpl* plain = NewHeapRecord(pattern._type);
    plain->_elementType = DataType(&Int32Type());
    DataType::Adopt(plain).Reset();
    EXPECT_FALSE(plain->_elementType) << "reset by its last release";
    HookFree(plain);
}

TEST(Unreferenced, AfterTheShutDownNothingHappens)
{
    Held pattern = Hold(PlainRecord("test.late", 4));
    DataTypeImpl* late = NewHeapRecord(pattern._type);
    late->_elementType = DataType(&Int32Type());
    {
        ShutDown running;
    }
    ASSERT_EQ(GetObjectSystemState(), Int32(OBJECT_SYSTEM_STATE::STOPPED));
    DataType::Adopt(late).Reset();
    EXPECT_TRUE(late->_elementType) << "left alone in run state 0";
    FreeHeapRecord(late);
}

// ---- The leak report

TEST(LeakReport, PrintsReferencedMadeTypesAndResetsThem)
{
    std::optional<ShutDown> running;
    running.emplace();
    const ParametricType* pointers = GetParametricType(g_pointerTypeDeclaration);
    ASSERT_NE(pointers, nullptr);
    Result<DataType> delegate = MakeDelegateType(&Int32Type(), {&Int32Type()});
    ASSERT_TRUE(delegate) << ErrorText(delegate.GetError());
    Result<DataType> enumeration = MakeEnumType({{"x", 7}});
    ASSERT_TRUE(enumeration);
    Result<DataType> instance = PointerToInt();
    ASSERT_TRUE(instance) << ErrorText(instance.GetError());
    // The handles a program keeps beyond the shut-down.
    DataType heldDelegate = delegate.GetValue();
    DataType heldEnum = enumeration.GetValue();
    DataType heldInstance = instance.GetValue();
    std::string delegateId = heldDelegate->_id.GetText();
    std::string enumId = heldEnum->_id.GetText();
    delegate = Error();
    enumeration = Error();
    instance = Error();

    std::string printed = running->Stop();
    running.reset();
    for (const std::string& id : {delegateId, enumId, std::string("int32*")})
        EXPECT_NE(printed.find("Leaking type " + id + "\n"), std::string::npos) << id << " in:\n" << printed;
    // Reset to the empty state, but not freed while referenced: the handles still count on live words.
    for (const DataType* handle : {&heldDelegate, &heldEnum, &heldInstance})
    {
        EXPECT_STREQ((*handle)->_id.GetText(), "uninitialized");
        EXPECT_GE(CountWord(handle->GetPointer()), REFERENCE_ONE);
    }
    EXPECT_TRUE(heldDelegate->HasKind(VALUEKIND::DELEGATE)) << "the kind stays";
    EXPECT_EQ(heldInstance->_parametricType, pointers) << "the parametric type stays";
    // Their last releases free them (the sanitizers see to it).
    heldDelegate.Reset();
    heldEnum.Reset();
    heldInstance.Reset();
}

TEST(LeakReport, QuietWithoutTheSwitchAndForUninitializedTypes)
{
    DataType held;
    DataType uninitialized;
    std::string printed;
    {
        ShutDown running(false);
        held = MakeEnumType({{"quiet", 1}}).GetValue();
        ASSERT_TRUE(held);
        printed = running.Stop();
    }
    EXPECT_EQ(printed.find("Leaking type"), std::string::npos) << printed;
    EXPECT_STREQ(held->_id.GetText(), "uninitialized") << "reset all the same";
    held.Reset();

    {
        ShutDown running(true);
        uninitialized = PointerToInt().GetValue();
        ASSERT_TRUE(uninitialized);
        // A made type whose content is gone already.
        DataTypeImpl& record = const_cast<DataTypeImpl&>(*uninitialized);
        DataTypeImpl::DestructStatic(record);
        record._id = UNINITIALIZED_TYPE_ID;
        printed = running.Stop();
    }
    // The kernel's own lazily made types are given back before the report: nothing is named.
    EXPECT_EQ(printed.find("Leaking type"), std::string::npos) << printed;
    uninitialized.Reset();
}

TEST(LeakReport, TypesWithoutALinkWordEachGetANode)
{
    Held pattern = Hold(PlainRecord("test.unlinked", 4));
    std::vector<DataTypeImpl*> records;
    std::vector<std::string> ids = {"test.first", "test.second", "test.third"};
    std::string printed;
    DataType kept;
    {
        ShutDown running;
        for (const std::string& id : ids)
        {
            DataTypeImpl* record = NewHeapRecord(pattern._type);
            ASSERT_TRUE(Id::Init(record->_id, id.c_str(), false));
            record->_elementType = DataType(&Int32Type());
            records.push_back(record);
            DataTypeLib::AddLeakingInstantiatedType(record);
        }
        // Listing one twice changes nothing.
        DataTypeLib::AddLeakingInstantiatedType(records[0]);
        kept = DataType::Adopt(records[1]);
        // The others have no references left (their maker's goes without a release).
        for (DataTypeImpl* record : {records[0], records[2]})
            SetReferenceCountWord(record, CountWord(record) - REFERENCE_ONE);
        printed = running.Stop();
    }
    for (const std::string& id : ids)
    {
        size_t at = printed.find("Leaking type " + id + "\n");
        EXPECT_NE(at, std::string::npos) << id;
        EXPECT_EQ(printed.find("Leaking type " + id + "\n", at + 1), std::string::npos) << id << " once";
    }
    // The ones without references were freed; the kept one was reset and goes with its handle.
    EXPECT_FALSE(kept->_elementType);
    kept.Reset();
}

// Handles in static storage, released by the at-exit handlers after the shut-down.
DataType g_staticDelegate;
DataType g_staticEnum;
DataType g_staticInstance;
DataType g_staticUnlinked;

TEST(LeakReport, StaticHandlesOutliveTheShutDown)
{
    {
        ShutDown running;
        g_staticDelegate = MakeDelegateType(DataTypeLib::GetVoidType().GetPointer(), {}).GetValue();
        g_staticEnum = MakeEnumType({{"s", 3}}).GetValue();
        g_staticInstance = PointerToInt().GetValue();
        Held pattern = Hold(PlainRecord("test.staticunlinked", 4));
        DataTypeImpl* unlinked = NewHeapRecord(pattern._type);
        g_staticUnlinked = DataType::Adopt(unlinked);
        DataTypeLib::AddLeakingInstantiatedType(unlinked);
        ASSERT_TRUE(g_staticDelegate && g_staticEnum && g_staticInstance);
        EXPECT_NE(std::string(g_staticDelegate->_id.GetText()).find("()"), std::string::npos);
        std::string printed = running.Stop();
        EXPECT_NE(printed.find("Leaking type " + std::string("int32*\n")), std::string::npos) << printed;
    }
    for (const DataType* handle : {&g_staticDelegate, &g_staticEnum, &g_staticInstance})
        EXPECT_STREQ((*handle)->_id.GetText(), "uninitialized");
    EXPECT_GE(CountWord(g_staticUnlinked.GetPointer()), REFERENCE_ONE) << "reset, kept for its handle";
}

} // namespace
