// The data, reference and abstract types' operation sets: Data values and typed pointers with their counting,
// order and equality, DataType handles, jobs, delegates, bit sets with their array view, the special types, and
// allocation failures of their Data operations.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builtin_support.h"
#include "zelvo/basearray.h"
#include "zelvo/bitset.h"
#include "zelvo/builtinvalues.h"
#include "zelvo/delegate.h"
#include "zelvo/errorbase.h"
#include "zelvo/hashmap.h"
#include "zelvo/job.h"
#include "zelvo/objectbase.h"
#include "zelvo/refcount.h"
#include "zelvo/stringconversion.h"
#include "zelvo/threadservices.h"
#include "zelvo/typedvalue.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/failingallocator.h"
#include "zelvo_test/outputcapture.h"
#include "zelvo_test/startedobjectsystem.h"

using namespace zelvo;
using namespace builtintest;
using datatypetest::FreeHeapRecord;
using datatypetest::Held;
using datatypetest::Hold;
using datatypetest::NewHeapRecord;
using datatypetest::PlainRecord;

namespace
{

// The records below are made during static initialization and shared by the tests, which treat
// them as constant. The sizes given here are repeated as literal strides in the tests, so a
// changed size has to be changed there too.
Held g_data = Builtin("net.zelvo.datatype.data", 16, 8, &SetDataOperations, VALUEKIND::DATA);
Held g_constDataPtr = Builtin("net.zelvo.datatype.constdataptr", 16, 8, &SetConstDataPtrOperations);
Held g_dataPtr = Builtin("net.zelvo.datatype.dataptr", 16, 8, &SetDataPtrOperations);
Held g_trivialDataPtr = Builtin("net.zelvo.datatype.trivialdataptr", 16, 8, &SetTrivialDataPtrOperations);
Held g_forwardingDataPtr = Builtin("net.zelvo.datatype.forwardingdataptr", 24, 8, &SetForwardingDataPtrOperations);
Held g_constData = Builtin("net.zelvo.datatype.constdata", 32, 8, &SetConstDataOperations);
Held g_job = Builtin("net.zelvo.datatype.job", 8, 8, &SetJobRefOperations);
Held g_thread = Builtin("net.zelvo.datatype.threadref", 8, 8, &SetThreadRefOperations);
Held g_dataType = Builtin("net.zelvo.datatype.datatype", 8, 8, &SetDataTypeOperations);
Held g_primary = Builtin("net.zelvo.datatype.primarydatatype", 8, 8, &SetPrimaryDataTypeOperations);
Held g_parametric = Builtin("net.zelvo.datatype.parametrictype", 8, 8, &SetParametricTypeOperations);
Held g_nullptr = Builtin("nullptr", 8, 8, &SetNullptrOperations);
Held g_invalid = Builtin("invalid", 8, 8, &SetNullptrOperations);
Held g_delegate = Builtin("net.zelvo.datatype.delegatebase", 64, 8, &SetDelegateBaseOperations);
Held g_bitset = Builtin("net.zelvo.datatype.bitset", 24, 8, &SetBitSetOperations);
Held g_generic = Builtin("net.zelvo.datatype.generic", 0, 0, &SetGenericOperations, VALUEKIND::ABSTRACT);
Held g_genericArithmetic =
    Builtin("net.zelvo.datatype.genericarithmetic", 1, 0, &SetGenericOperations, VALUEKIND::ABSTRACT);
Held g_ellipsis = Builtin("...", 0, 0, &SetGenericOperations, VALUEKIND::ABSTRACT);
Held g_void = Builtin("void", 0, 0, &SetVoidOperations, VALUEKIND::VOID_TYPE);
Held g_descriptor = Builtin("net.zelvo.datatype.componentdescriptor", Int(sizeof(ComponentDescriptor)), 8,
                            &SetComponentDescriptorOperations, VALUEKIND::ABSTRACT);

const DataTypeImpl& T(const Held& held)
{
    return held._type;
}

const DataTypeImpl& Int64Type()
{
    return GetIntegerDataType(INTEGER_TYPE::INT64);
}

TEST(BuiltinReferences, SpecialTexts)
{
    Data empty;
    EXPECT_EQ(ValueText(T(g_data), &empty), "nulldata");
    // Any value other than zero will do: the text must come out as nullptr without depending on
    // the word.
    UInt64 word = 0x1234;
    EXPECT_EQ(ValueText(T(g_nullptr), &word), "nullptr");
    EXPECT_EQ(ValueText(T(g_invalid), &word), "nullptr");
    // The value pointer is null, so the text of a generic type has to be made without reading a
    // value.
    for (const Held* generic : {&g_generic, &g_genericArithmetic, &g_ellipsis})
        EXPECT_EQ(ValueText(T(*generic), nullptr), "Generic") << T(*generic)._id.GetText();
    EXPECT_EQ(ValueText(T(g_void), nullptr), "void");
    void* none = nullptr;
    EXPECT_EQ(ValueText(T(g_parametric), &none), "nullptr");
    EXPECT_EQ(ValueText(T(g_job), &none), "nullptr");
    DataType type(&Int64Type());
    EXPECT_EQ(ValueText(T(g_dataType), &type), "int64");
    Data value;
    ASSERT_TRUE(value.SetValue(Int64Type(), Int64(42)));
    EXPECT_EQ(ValueText(T(g_data), &value), "42");
    // Points into the Data above without owning anything, so value has to outlive it.
    ConstDataPtr pointer{&Int64Type(), value.GetValueAddress()};
    EXPECT_EQ(ValueText(T(g_constDataPtr), &pointer), "42");
    // A type without a value address counts as empty and gives the same text as an empty Data.
    ConstDataPtr half{&Int64Type(), nullptr};
    EXPECT_EQ(ValueText(T(g_constDataPtr), &half), "nulldata");
    TrivialDataPtr trivial{};
    // The text is the address of the pointer object itself, not of a value it refers to.
    EXPECT_EQ(ValueText(T(g_trivialDataPtr), &trivial), Text(PointerToString(&trivial)));

    // void: InitData writes nothing and the payload has no value address.
    UInt64 payload = 0x77;
    // The payload is filled with a marker beforehand, so a write by _initData would be seen even
    // if it wrote zero.
    ASSERT_TRUE(T(g_void)._initData(&T(g_void), &payload));
    EXPECT_EQ(payload, 0x77u);
    EXPECT_EQ(T(g_void)._getDataPtr(&T(g_void), &payload), nullptr);
    EXPECT_TRUE(T(g_void)._isEqual(&T(g_void), nullptr, nullptr, EQUALITY::DEEP));
}

TEST(BuiltinReferences, TypedPointerCounting)
{
    // A heap record is used because its references are counted. Static records, like the shared
    // ones above, would not show what the operations do to the count.
    DataTypeImpl* counted = NewHeapRecord(PlainRecord("test.builtin.counted", 8));
    // The tests compare the count word with this starting value. One reference adds 16 to it, not
    // 1, hence the steps of 16 and 32 below.
    UInt64 before = ReferenceCountWord(counted);
    Int64 value = 5;
    // ConstDataPtr: copies and destruction leave the type's count alone.
    const DataTypeImpl& cdp = T(g_constDataPtr);
    ConstDataPtr source{counted, &value};
    ConstDataPtr copies[2];
    // A source stride of 0 reads the same value for both targets, which makes two copies of one
    // pointer.
    ASSERT_TRUE(cdp._copyFrom(&cdp, copies, 16, &source, 0, 2));
    cdp._destruct(&cdp, copies, 16, 2);
    cdp._moveConstruct(&cdp, copies, 16, &source, 16, 1);
    // The move empties its source although no reference changes hands, so two pointers don't
    // remain after a move.
    EXPECT_EQ(source._type, nullptr);
    EXPECT_EQ(copies[0]._type, counted);
    EXPECT_EQ(ReferenceCountWord(counted), before);

    // DataPtr: a copy adds one reference, destruction drops it.
    const DataTypeImpl& dp = T(g_dataPtr);
    DataPtr counting{DataType(counted), &value};
    // The DataType inside counting holds a reference of its own, so the copy is measured from here
    // and not from before.
    UInt64 held = ReferenceCountWord(counted);
    DataPtr copy;
    ASSERT_TRUE(dp._copyFrom(&dp, &copy, 16, &counting, 16, 1));
    EXPECT_EQ(ReferenceCountWord(counted), held + 16);
    dp._destruct(&dp, &copy, 16, 1);
    EXPECT_EQ(ReferenceCountWord(counted), held);
    // The operation has already ended the object's life. A new empty one is built in its place, so
    // that the destructor at the end of the scope finds a valid object and doesn't drop the
    // reference twice.
    new (&copy) DataPtr();
    // The record is freed by hand below. The handle must let go of it first, or its destructor
    // would reach into freed memory.
    counting._type.Reset();
    EXPECT_EQ(ReferenceCountWord(counted), before);
    FreeHeapRecord(counted);
}

TEST(BuiltinReferences, TypedPointerOrderAndEquality)
{
    Held a = Hold(PlainRecord("test.builtin.a", 8));
    Held b = Hold(PlainRecord("test.builtin.b", 8));
    Held object = Hold(PlainRecord("test.builtin.object", 8, VALUEKIND::OBJECT_REF));
    // Different types of different structure: by their ids, the values are never read.
    void* bogus = reinterpret_cast<void*>(UIntPtr(0x10));
    const DataTypeImpl& dp = T(g_dataPtr);
    DataPtr x{DataType(&a._type), bogus}, y{DataType(&b._type), bogus};
    // The two records differ in nothing but their ids, and test.builtin.a sorts before
    // test.builtin.b. The reverse call makes sure that the order is symmetric.
    EXPECT_EQ(dp._compare(&dp, &x, &y), COMPARERESULT::LESS);
    EXPECT_EQ(dp._compare(&dp, &y, &x), COMPARERESULT::GREATER);
    EXPECT_FALSE(dp._isEqual(&dp, &x, &y, EQUALITY::DEEP));
    // A pointer without a type sorts before one with a type and equals another empty one. Neither
    // case may look up operations through the missing type.
    DataPtr none;
    EXPECT_EQ(dp._compare(&dp, &none, &x), COMPARERESULT::LESS);
    EXPECT_EQ(dp._compare(&dp, &x, &none), COMPARERESULT::GREATER);
    EXPECT_EQ(dp._compare(&dp, &none, &none), COMPARERESULT::EQUAL);
    EXPECT_TRUE(dp._isEqual(&dp, &none, &none, EQUALITY::DEEP));
    EXPECT_FALSE(dp._isEqual(&dp, &none, &x, EQUALITY::SHALLOW));
    // OBJECT_REF on one side: unequal under DEEP, and it sorts last.
    DataPtr o{DataType(&object._type), bogus};
    EXPECT_FALSE(dp._isEqual(&dp, &o, &x, EQUALITY::DEEP));
    EXPECT_EQ(dp._compare(&dp, &o, &y), COMPARERESULT::GREATER);
    EXPECT_EQ(dp._compare(&dp, &y, &o), COMPARERESULT::LESS);
    // The same type: its operations on the values.
    Int64 one = 1, two = 2;
    // p and q share a type but point at 1 and 2, so the result has to come from the values and not
    // from the ids.
    ConstDataPtr p{&Int64Type(), &one}, q{&Int64Type(), &two}, r{&Int64Type(), &one};
    const DataTypeImpl& cdp = T(g_constDataPtr);
    EXPECT_EQ(cdp._compare(&cdp, &p, &q), COMPARERESULT::LESS);
    EXPECT_TRUE(cdp._isEqual(&cdp, &p, &r, EQUALITY::SHALLOW));
    EXPECT_TRUE(cdp._isEqual(&cdp, &p, &r, EQUALITY::DEEP));
    // The hash is that of the value pointed at, with nothing of the type or the address mixed in.
    // An empty pointer hashes to 0.
    EXPECT_EQ(cdp._getHashCode(&cdp, &p), Int64Type()._getHashCode(&Int64Type(), &one));
    EXPECT_EQ(cdp._getHashCode(&cdp, &none), 0u);
}

TEST(BuiltinReferences, DataValues)
{
    const DataTypeImpl& d = T(g_data);
    // The third value stays empty at first, to serve as the empty side of the comparison and the
    // hash. Later it is the target of the move.
    Data values[3];
    ASSERT_TRUE(values[0].SetValue(Int64Type(), Int64(7)));
    ASSERT_TRUE(d._copyFrom(&d, &values[1], 16, &values[0], 16, 1));
    EXPECT_TRUE(d._isEqual(&d, &values[0], &values[1], EQUALITY::DEEP));
    EXPECT_EQ(d._compare(&d, &values[2], &values[0]), COMPARERESULT::LESS);
    EXPECT_EQ(d._getHashCode(&d, &values[0]), Int64Type()._getHashCode(&Int64Type(), values[0].GetValueAddress()));
    EXPECT_EQ(d._getHashCode(&d, &values[2]), 0u);
    // Self-copy and self-move keep the value.
    ASSERT_TRUE(d._copyFrom(&d, &values[0], 16, &values[0], 16, 1));
    // Moving a range onto itself must not release the target first, since that would destroy the
    // very value about to be read.
    d._moveFrom(&d, &values[0], 16, &values[0], 16, 1);
    EXPECT_EQ(ValueText(d, &values[0]), "7");
    // The old target is empty here. The value 7 goes over and leaves its source empty.
    d._moveFrom(&d, &values[2], 16, &values[1], 16, 1);
    EXPECT_TRUE(values[1].IsEmpty());
    EXPECT_EQ(ValueText(d, &values[2]), "7");
    EXPECT_TRUE(d._describeIO(&d, nullptr));
}

TEST(BuiltinReferences, ConstDataHolders)
{
    const DataTypeImpl& cd = T(g_constData);
    Int64 outside = 9;
    ConstData holders[2];
    // Setting from a typed pointer stores a copy of the value. That is why changing outside to 10
    // below leaves the holder's text at 9.
    ASSERT_TRUE(PrivateSetFromTypedPointer(holders[0], ConstDataPtr{&Int64Type(), &outside}));
    EXPECT_TRUE(holders[0].OwnsValue());
    outside = 10;
    EXPECT_EQ(ValueText(cd, &holders[0]), "9");
    // The pointer at an owned inline value follows the value when the holder moves.
    cd._moveFrom(&cd, &holders[1], 32, &holders[0], 32, 1);
    EXPECT_TRUE(holders[1].OwnsValue());
    EXPECT_EQ(holders[0]._type, nullptr);
    EXPECT_EQ(ValueText(cd, &holders[1]), "9");
    ASSERT_TRUE(cd._copyFrom(&cd, &holders[0], 32, &holders[1], 32, 1));
    EXPECT_TRUE(cd._isEqual(&cd, &holders[0], &holders[1], EQUALITY::DEEP));
    // An owning holder's _value points into its own _data. Copying the bytes alone would leave it
    // pointing into the other holder, which breaks as soon as that one changes or goes away.
    EXPECT_EQ(holders[0]._value, holders[0]._data.GetValueAddress());
    // Move construction expects storage without a live object, so raw bytes are used. No
    // destructor runs for them, which is why _destruct is called explicitly at the end.
    alignas(ConstData) unsigned char raw[sizeof(ConstData)];
    cd._moveConstruct(&cd, raw, 32, &holders[0], 32, 1);
    auto* moved = reinterpret_cast<ConstData*>(raw);
    EXPECT_EQ(ValueText(cd, moved), "9");
    cd._destruct(&cd, raw, 32, 1);
}

TEST(BuiltinReferences, DataTypeHandles)
{
    DataTypeImpl* counted = NewHeapRecord(PlainRecord("test.builtin.handle", 8));
    const DataTypeImpl& dt = T(g_dataType);
    UInt64 before = ReferenceCountWord(counted);
    DataType handle(counted);
    DataType copy;
    ASSERT_TRUE(dt._copyFrom(&dt, &copy, 8, &handle, 8, 1));
    // handle and copy hold one reference each, 2 * 16 = 32 above the start.
    EXPECT_EQ(ReferenceCountWord(counted), before + 32);
    // Self-copy, self-move and a self-move of the payload change nothing (fault 5).
    ASSERT_TRUE(dt._copyFrom(&dt, &copy, 8, &copy, 8, 1));
    dt._moveFrom(&dt, &copy, 8, &copy, 8, 1);
    // For this type the Data payload is the handle itself, so the payload operation can be run
    // directly on copy. A move that cleared the source after writing the target would leave null
    // here.
    dt._moveFromData(&dt, reinterpret_cast<UInt64*>(&copy), reinterpret_cast<UInt64*>(&copy));
    EXPECT_EQ(copy.GetPointer(), counted);
    EXPECT_EQ(ReferenceCountWord(counted), before + 32);
    // AddInstanceReference and ReleaseInstance do nothing.
    dt._addInstanceReference(&dt, &copy);
    dt._releaseInstance(&dt, &copy);
    EXPECT_EQ(ReferenceCountWord(counted), before + 32);
    EXPECT_TRUE(dt._isEqual(&dt, &copy, &handle, EQUALITY::SHALLOW));
    // Handles are hashed by the address of their record, not by its id.
    EXPECT_EQ(dt._getHashCode(&dt, &copy), PointerHash(counted));
    dt._destruct(&dt, &copy, 8, 1);
    new (&copy) DataType();
    EXPECT_EQ(ReferenceCountWord(counted), before + 16);
    // The last handle lets go before the record is freed, for the same reason as in the counting
    // test above.
    handle.Reset();
    FreeHeapRecord(counted);
}

TEST(BuiltinReferences, PrimaryDataTypeDestructDataResetsTheRecord)
{
    // Kept as the type system has it: the record a primary-data-type Data held is reset when the Data goes.
    DataTypeImpl* record = NewHeapRecord(PlainRecord("test.builtin.primary", 8));
    // Gives the record something to lose, so that the reset can be observed afterwards.
    record->_underlyingType = DataType(&Int64Type());
    // This reference belongs to the payload, and _destructData gives it up. The test keeps its
    // own, so the record can still be inspected and is then freed by hand.
    AddReference(record);
    UInt64 payload = UInt64(UIntPtr(record));
    T(g_primary)._destructData(&T(g_primary), &payload);
    EXPECT_EQ(payload, 0u);
    EXPECT_TRUE(record->_underlyingType.IsNull());
    FreeHeapRecord(record);
}

TEST(BuiltinReferences, JobReferences)
{
    // A job block under the default hooks: a counted block; the test keeps one reference of its own.
    void* block = HookAlloc(64, true, nullptr);
    // The block comes zeroed from HookAlloc, so its count is set by hand. The test's own reference
    // keeps the block alive when the copies are destructed.
    SetReferenceCountWord(block, REFERENCE_ONE);
    const DataTypeImpl& job = T(g_job);
    UInt64 before = ReferenceCountWord(block);
    void* copies[2] = {};
    ASSERT_TRUE(job._copyFrom(&job, copies, 8, &block, 0, 2));
    EXPECT_EQ(ReferenceCountWord(block), before + 32);
    // Each pointer is copied onto itself. Releasing the old value before adding the new reference
    // would be risky with a last reference, and leaving one of the two out would shift the count.
    ASSERT_TRUE(job._copyFrom(&job, copies, 8, copies, 8, 2));
    job._moveFrom(&job, copies, 8, copies, 8, 2);
    EXPECT_EQ(ReferenceCountWord(block), before + 32);
    EXPECT_EQ(job._compare(&job, &copies[0], &copies[1]), COMPARERESULT::EQUAL);
    EXPECT_EQ(job._getHashCode(&job, &copies[0]), PointerHash(block));
    job._destruct(&job, copies, 8, 2);
    EXPECT_EQ(ReferenceCountWord(block), before);
    UInt64 payload = 0;
    // The payload of a job is the pointer itself, so the address of the block variable can serve
    // as the source payload. Copying it takes one more reference.
    ASSERT_TRUE(job._copyConstructData(&job, &payload, reinterpret_cast<UInt64*>(&block)));
    EXPECT_EQ(ReferenceCountWord(block), before + 16);
    job._destructData(&job, &payload);
    EXPECT_EQ(ReferenceCountWord(block), before);
    // All references taken by the operations are back, and the test returns the block directly
    // instead of releasing its own reference.
    HookFree(block);
}

// Thread references count the job object through the thread services; their order is unsigned, their hash folds
// the pointer's high bits into its low ones.
TEST(BuiltinReferences, ThreadReferences)
{
    const DataTypeImpl& thread = T(g_thread);
    struct HashRow
    {
        UInt64 pointer;
        UInt hash;
    };
    // The hash is pinned to fixed numbers. The type's operation and the free function
    // ThreadRefHash must both give them, so a change to one alone is noticed.
    const HashRow hashes[] = {
        {0, 0},
        {0x7f0012345678ull, 0x78099452d1beull},
        {0xffffffffffffffffull, 0xf1f0ef1f0e0f10e0ull},
    };
    for (const HashRow& row : hashes)
    {
        EXPECT_EQ(thread._getHashCode(&thread, &row.pointer), row.hash) << std::hex << row.pointer;
        EXPECT_EQ(ThreadRefHash(reinterpret_cast<const void*>(row.pointer)), row.hash) << std::hex << row.pointer;
    }
    const UInt64 low = 0x1000;
    // The highest bit is set, so a signed comparison would see a negative number and sort it
    // before 0x1000.
    const UInt64 high = 0x8000000000000000ull;
    EXPECT_EQ(thread._compare(&thread, &low, &high), COMPARERESULT::LESS) << "unsigned, not signed";
    EXPECT_EQ(thread._compare(&thread, &high, &low), COMPARERESULT::GREATER);
    EXPECT_EQ(thread._compare(&thread, &low, &low), COMPARERESULT::EQUAL);
    void* none = nullptr;
    EXPECT_EQ(ValueText(thread, &none), "nullptr");

    // A thread object is a job block: a counted block with the job head (the test keeps one reference).
    void* block = HookAlloc(64, true, nullptr);
    SetReferenceCountWord(block, REFERENCE_ONE);
    char expected[96];
    // The text shows the address 8 bytes into the block, padded to 16 upper-case digits. The state
    // reads as 0 because the block was allocated cleared.
    std::snprintf(expected, sizeof(expected), "ThreadInterface 0x%016llX (CoreJobState: 0x%016llX)",
                  static_cast<unsigned long long>(UIntPtr(block) + 8), 0ull);
    EXPECT_EQ(ValueText(thread, &block), expected);
    {
        // Share adds a reference to the test's own instead of taking it over, and the copy adds
        // another: 1 + 1 + 1 = 3. Leaving the scope drops two of them.
        ThreadRef held = ThreadRef::Share(block);
        EXPECT_EQ(Text(ThreadRefToString(held)), expected);
        ThreadRef copy = held;
        EXPECT_EQ(ReferenceCountWord(block), 3 * REFERENCE_ONE);
    }
    EXPECT_EQ(ReferenceCountWord(block), REFERENCE_ONE);
    EXPECT_EQ(Text(ThreadRefToString(ThreadRef())), "nullptr");
    void* copies[2] = {};
    ASSERT_TRUE(thread._copyFrom(&thread, copies, 8, &block, 0, 2));
    EXPECT_EQ(ReferenceCountWord(block), 3 * REFERENCE_ONE);
    // Both elements refer to the same block. The target's old reference is released and the
    // source's is handed over, so the count falls from 3 to 2.
    thread._moveFrom(&thread, copies, 8, copies + 1, 8, 1);
    EXPECT_EQ(ReferenceCountWord(block), 2 * REFERENCE_ONE) << "the replaced target was released";
    EXPECT_EQ(copies[1], nullptr);
    EXPECT_TRUE(thread._isEqual(&thread, &copies[0], &block, EQUALITY::SHALLOW));
    // One of the two elements is null after the move. The range is destructed as a whole, so the
    // null must be skipped, and a single reference is dropped.
    thread._destruct(&thread, copies, 8, 2);
    EXPECT_EQ(ReferenceCountWord(block), REFERENCE_ONE);
    UInt64 payload = 0;
    ASSERT_TRUE(thread._copyConstructData(&thread, &payload, reinterpret_cast<UInt64*>(&block)));
    EXPECT_EQ(ReferenceCountWord(block), 2 * REFERENCE_ONE);
    thread._destructData(&thread, &payload);
    EXPECT_EQ(ReferenceCountWord(block), REFERENCE_ONE);
    HookFree(block);
}

struct ManagerLog
{
    int destroy = 0, copy = 0, move = 0;
    bool refuseCopy = false;
};
// Global because the manager is a plain function and gets nothing but the two delegates and the
// operation.
ManagerLog g_log;

// Stands in for the manager of a real delegate. The delegate operations call it to destroy, copy
// or move the stored object, and the counters show when they do. The object is a plain pointer to
// a local variable, so there is nothing to free on DESTROY.
Bool CountingManager(DelegateBase* target, DelegateBase* source, DELEGATE_OPERATION operation)
{
    switch (operation)
    {
    case DELEGATE_OPERATION::DESTROY:
        ++g_log.destroy;
        return true;
    case DELEGATE_OPERATION::COPY:
        // Counted before the refusal, so refused attempts can be seen too.
        ++g_log.copy;
        if (g_log.refuseCopy)
            return false;
        target->PrivateSetObject(source->GetObject());
        return true;
    case DELEGATE_OPERATION::MOVE:
        ++g_log.move;
        target->PrivateSetObject(source->GetObject());
        return true;
    }
    return false;
}

// Gives the delegates a function address; the tests here do not call through it.
void Invoke() {}

TEST(BuiltinReferences, DelegateManagerProtocol)
{
    // The log outlives a single test run, so its counters start over here.
    g_log = ManagerLog{};
    const DataTypeImpl& d = T(g_delegate);
    DelegateBase delegates[3];
    int context = 0;
    delegates[0].PrivateSet(&context, &Invoke, &CountingManager);
    ASSERT_TRUE(d._copyFrom(&d, &delegates[1], 64, &delegates[0], 64, 1));
    EXPECT_EQ(g_log.copy, 1);
    // A self-copy and a self-move leave the delegate (fault 4).
    ASSERT_TRUE(d._copyFrom(&d, &delegates[1], 64, &delegates[1], 64, 1));
    d._moveFrom(&d, &delegates[1], 64, &delegates[1], 64, 1);
    EXPECT_FALSE(delegates[1].IsEmpty());
    // Still 1: copying a delegate onto itself must be noticed before the manager is asked, and the
    // same goes for destroying the old target.
    EXPECT_EQ(g_log.copy, 1);
    EXPECT_EQ(g_log.destroy, 0);
    alignas(DelegateBase) unsigned char raw[sizeof(DelegateBase)];
    // Moving goes through the manager's MOVE and empties the source without a DESTROY. The one
    // DESTROY follows when the new object is destructed.
    d._moveConstruct(&d, raw, 64, &delegates[1], 64, 1);
    EXPECT_EQ(g_log.move, 1);
    EXPECT_TRUE(delegates[1].IsEmpty());
    d._destruct(&d, raw, 64, 1);
    EXPECT_EQ(g_log.destroy, 1);
    // A refused copy is OutOfMemoryError and ends the range.
    g_log.refuseCopy = true;
    // This element was emptied by the move and is filled again, so both sources would need the
    // manager for a copy.
    delegates[1].PrivateSet(&context, &Invoke, &CountingManager);
    DelegateBase targets[2];
    Result<void> copied = d._copyFrom(&d, targets, 64, delegates, 64, 2);
    ExpectError(copied, CORE_ERROR::OUT_OF_MEMORY, nullptr);
    // One copy from before plus one refused attempt. A count of 3 would mean that the range went
    // on to its second element after the failure.
    EXPECT_EQ(g_log.copy, 2);
    EXPECT_TRUE(targets[0].IsEmpty());
    g_log.refuseCopy = false;
}

TEST(BuiltinReferences, BitSets)
{
    const DataTypeImpl& type = T(g_bitset);
    BitSet empty, words;
    EXPECT_TRUE(empty.PointsAtItself());
    EXPECT_EQ(type._getHashCode(&type, &empty), 0u);
    // The size is in 64-bit words, so the set now has 192 bits.
    ASSERT_TRUE(words.Resize(3));
    words.GetWords()[0] = 1;
    words.GetWords()[2] = 0x8000000000000000ull;
    EXPECT_TRUE(words.Test(0));
    // Bit 191 is 2 * 64 + 63, the highest bit of the third word, which was set through GetWords
    // above.
    EXPECT_TRUE(words.Test(191));
    EXPECT_FALSE(words.Test(1));
    // The hash folds the words in order, starting from 0. The zero word in the middle takes part
    // as well, so its position counts.
    UInt expected =
        CombineHash(CombineHash(CombineHash(0, PointerHash(1)), PointerHash(0)), PointerHash(0x8000000000000000ull));
    EXPECT_EQ(type._getHashCode(&type, &words), expected);
    BitSet copy;
    ASSERT_TRUE(type._copyFrom(&type, &copy, 24, &words, 24, 1));
    EXPECT_TRUE(type._isEqual(&type, &copy, &words, EQUALITY::SHALLOW));
    EXPECT_EQ(copy.GetCapacity(), 3);
    // Copying an empty set frees the words.
    ASSERT_TRUE(type._copyFrom(&type, &copy, 24, &empty, 24, 1));
    EXPECT_TRUE(copy.PointsAtItself());
    EXPECT_EQ(copy.GetCapacity(), 0);
    // Moves re-point an empty set at itself.
    alignas(BitSet) unsigned char raw[sizeof(BitSet)];
    type._moveConstruct(&type, raw, 24, &empty, 24, 1);
    // An empty set's pointer refers to the set itself, so a move that just copied the bytes would
    // leave the new one pointing at the old.
    EXPECT_TRUE(reinterpret_cast<BitSet*>(raw)->PointsAtItself());
    type._destruct(&type, raw, 24, 1);
    type._moveFrom(&type, &copy, 24, &words, 24, 1);
    EXPECT_EQ(copy.GetCount(), 3);
    // Once the words have gone to the target, the source must be a proper empty set again, or both
    // would own the same storage.
    EXPECT_TRUE(words.PointsAtItself());
    type._moveFrom(&type, &copy, 24, &copy, 24, 1);
    EXPECT_EQ(copy.GetCount(), 3);

    // The description: "_bits" as uint64 with the array flag; the view copies from a BaseArray and compares.
    RecordingDescriber describer;
    ASSERT_TRUE(type._describeIO(&type, nullptr));
    ASSERT_EQ(RecordingDescriber::Elements().size(), 1u);
    EXPECT_EQ(RecordingDescriber::Elements()[0].name, "_bits");
    EXPECT_EQ(RecordingDescriber::Elements()[0].type, &GetIntegerDataType(INTEGER_TYPE::UINT64));
    EXPECT_EQ(RecordingDescriber::Elements()[0].flags, 2048);
    BaseArray<UInt64> array;
    ASSERT_TRUE(array.Append(UInt64(5)));
    ASSERT_TRUE(array.Append(UInt64(6)));
    // The view works on the set itself: copying two array elements through it shrinks copy from 3
    // words to 2.
    BitSetArrayView view = BitSetArrayView::Access(&copy);
    ASSERT_TRUE(view.CopyFrom(array));
    EXPECT_EQ(copy.GetCount(), 2);
    EXPECT_EQ(copy.GetWords()[1], 6u);
    ContiguousRunSource<UInt64> runs(array);
    EXPECT_TRUE(view.IsEqual(&runs));
    // runs reads the array as it is at the time of the call, so the same source compares unequal
    // after this change.
    array[1] = 7;
    EXPECT_FALSE(view.IsEqual(&runs));
    EXPECT_TRUE(view.IsEqual(view));
    // A null source stands for no elements: it differs from a view with two words and equals the
    // empty one.
    EXPECT_FALSE(view.IsEqual(static_cast<const ContiguousRunSource<UInt64>*>(nullptr)));
    BitSetArrayView emptyView(empty);
    EXPECT_TRUE(emptyView.IsEqual(static_cast<const ContiguousRunSource<UInt64>*>(nullptr)));
    ASSERT_TRUE(view.CopyFrom(emptyView));
    EXPECT_EQ(copy.GetCount(), 0);
}

TEST(BuiltinReferences, AllocationFailures)
{
    // Types of more than 8 bytes don't fit into the payload word of a Data, so _initData and
    // _copyConstructData have to allocate for them. Types that fit would have no allocation to
    // fail here.
    const Held* heapTypes[] = {
        &g_constDataPtr, &g_trivialDataPtr, &g_forwardingDataPtr, &g_constData, &g_delegate, &g_bitset, &g_data};
    for (const Held* held : heapTypes)
    {
        const DataTypeImpl& type = T(*held);
        {
            // The failure lasts as long as this object, hence the separate scopes. Outside them
            // the same operations are expected to succeed.
            zelvotest::FailingAllocation failing(1);
            Result<void*> instance = type._newInstance(&type);
            ExpectError(instance, CORE_ERROR::OUT_OF_MEMORY, nullptr) << type._id.GetText();
        }
        UInt64 payload = 0;
        {
            zelvotest::FailingAllocation failing(1);
            ExpectError(type._initData(&type, &payload), CORE_ERROR::OUT_OF_MEMORY, nullptr) << type._id.GetText();
        }
        // After a failed call the payload must still be 0, so that no later step takes it for an
        // address.
        EXPECT_EQ(payload, 0u) << type._id.GetText();
        ASSERT_TRUE(type._initData(&type, &payload)) << type._id.GetText();
        UInt64 copy = 0;
        {
            zelvotest::FailingAllocation failing(1);
            ExpectError(type._copyConstructData(&type, &copy, &payload), CORE_ERROR::OUT_OF_MEMORY, nullptr)
                << type._id.GetText();
        }
        EXPECT_EQ(copy, 0u) << type._id.GetText();
        // The source has to survive the failed copy unchanged and is destructed once. copy holds
        // nothing and needs no cleanup.
        type._destructData(&type, &payload);
    }
    // The word storage of a bit set.
    BitSet bits, source;
    ASSERT_TRUE(source.Resize(4));
    {
        zelvotest::FailingAllocation failing(1);
        ExpectError(BitSet::CopyFrom(bits, source), CORE_ERROR::OUT_OF_MEMORY, nullptr);
    }
    {
        zelvotest::FailingAllocation failing(1);
        ExpectError(bits.Resize(2), CORE_ERROR::OUT_OF_MEMORY, nullptr);
    }
    // Neither failure may leave a count behind that has no storage to go with it.
    EXPECT_EQ(bits.GetCount(), 0);
}

TEST(BuiltinReferences, AbstractTypes)
{
    zelvotest::OutputCapture capture;
    Held number = Builtin("int", 8, 8, &SetAbstractNumberOperations, VALUEKIND::ABSTRACT);
    UInt64 payload = 0;
    ExpectError(T(number)._initData(&T(number), &payload), CORE_ERROR::ILLEGAL_ARGUMENT,
                "Can't create a Data object for abstract type int.");
    alignas(8) unsigned char descriptor[sizeof(ComponentDescriptor)] = {};
    // The zeroed bytes stand in for a full descriptor. Just the id is filled in, so the text, hash
    // and equality checked below must get by with that.
    auto* entity = reinterpret_cast<EntityBase*>(descriptor);
    entity->_id = Id::FromLiteral("net.zelvo.component.test");
    const DataTypeImpl& d = T(g_descriptor);
    EXPECT_EQ(ValueText(d, descriptor), "net.zelvo.component.test");
    EXPECT_EQ(d._getHashCode(&d, descriptor), entity->_id.GetHashCode());
    EXPECT_TRUE(d._isEqual(&d, descriptor, descriptor, EQUALITY::SHALLOW));
    // Generic types have no values, so null pointers are valid arguments here. The results are
    // constants: equal, and a unique hash of zero.
    EXPECT_EQ(T(g_generic)._compare(&T(g_generic), nullptr, nullptr), COMPARERESULT::EQUAL);
    EXPECT_TRUE(T(g_generic)._getUniqueHashCode(&T(g_generic), nullptr) == (UniqueHash{0, 0}));
    ExpectError(T(g_generic)._describeIO(&T(g_generic), nullptr), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);
}

TEST(BuiltinReferences, ConstCharType)
{
    // The const type is not bound before the object system runs.
    ExpectError(MakeConstCharType(), CORE_ERROR::NULLPTR, nullptr);
    // Must come after the check above, which needs the object system not to be running yet.
    zelvotest::Started started;
    ASSERT_TRUE(started.Ok());
    Result<DataType> made = MakeConstCharType();
    ASSERT_TRUE(made);
    const DataType& type = made.GetValue();
    EXPECT_TRUE(type->HasKind(VALUEKIND::CONST_QUALIFIED));
    EXPECT_EQ(type->_underlyingType.GetPointer(), &GetIntegerDataType(INTEGER_TYPE::CHAR));
    Result<DataType> again = MakeConstCharType();
    ASSERT_TRUE(again);
    // The second call has to return the same record and not an equal new one, because types are
    // compared by address here.
    EXPECT_EQ(again.GetValue().GetPointer(), type.GetPointer());
}

} // namespace
