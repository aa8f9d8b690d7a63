// Classes and their components: the record of a new class, adding, placing and removing components, the bucket
// table, the interface list, the refusals of AddComponent; finalization with its method tables, super calls,
// checks, info text, text form and single implementations.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "classes_support.h"
#include "zelvo/registrybase.h"
#include "zelvo/stringconversion.h"

using namespace zelvo;
using namespace classesfixture;
using namespace classestest;

namespace
{

// A descriptor of the test's own with a chosen bucket (not registered; only its entry is made).
ComponentDefinition LocalDescriptor(const char* id, Int bucket)
{
    // The class model stores the address of a descriptor, not a copy: the tests find their own
    // variable again through _descriptor. Whoever calls this must therefore keep the returned
    // object in place for as long as a class holds an entry for it.
    ComponentDefinition descriptor{};
    descriptor._kind = EntityBase::TYPE::COMPONENT;
    // NewClass passes true here and pairs it with ReleaseText; this call passes false and no
    // release follows. The callers hand in string literals, so the text lives for the whole run.
    static_cast<void>(Id::Init(descriptor._id, id, false));
    descriptor._bucket = bucket;
    return descriptor;
}

// Turns a bucket head into an index of the entry array by pointer subtraction, which is defined
// because the heads point into that array. An index equal to the number of real entries means the
// closing entry.
Int HeadIndex(const ClassImpl* cls, Int bucket)
{
    return cls->_classInfo->_bucketHeads[bucket] - cls->_componentEntries.GetFirst();
}

// ---------------------------------------------------------------------------------------------------------
// The class record
// ---------------------------------------------------------------------------------------------------------

TEST(ClassRecord, ANewClassStartsOpenWithTheComponentPointerWords)
{
    struct Row
    {
        Int pointers;
        Int size;
    };
    // The size of an empty class is one word of 8 bytes plus 8 bytes for each component pointer: 8
    // + 0 * 8 = 8 and 8 + 10 * 8 = 88.
    const Row rows[] = {{0, 8}, {10, 88}};
    Int saved = g_numComponentPointers;
    for (const Row& row : rows)
    {
        // The count is read while the class is allocated, so the global is changed around NewClass
        // alone. It is put back before the first ASSERT, which could otherwise leave the test with
        // the changed value still set for later tests.
        g_numComponentPointers = row.pointers;
        Class cls = NewClass("net.zelvo.test.class.new");
        g_numComponentPointers = saved;
        ASSERT_TRUE(cls);
        EXPECT_EQ(ClassImpl::GetSize(cls.GetPointer()), row.size) << row.pointers << " pointers";
        EXPECT_EQ(cls->_alignment, 8) << row.pointers;
        EXPECT_EQ(cls->_state, 0) << row.pointers;
        Block<ComponentInfo* const> components = ClassImpl::GetComponents(cls.GetPointer());
        // Not even the object component is there yet; it comes with the first component or, for a
        // class that stays empty, with finalization.
        EXPECT_EQ(components.GetFirst(), nullptr) << row.pointers;
        EXPECT_EQ(components.GetCount(), 0) << row.pointers;
        const ClassInfo* info = ClassImpl::GetInfo(cls.GetPointer());
        EXPECT_EQ(info->_class, cls.GetPointer());
        EXPECT_STREQ(info->_idText, "net.zelvo.test.class.new");
        EXPECT_EQ(info->_tableSize, GetInterfaceTableSize());
        EXPECT_EQ(info->_infoText, nullptr);
        EXPECT_TRUE(ClassImpl::IsSubclassOf(cls.GetPointer(), nullptr)) << "a null class";
    }
}

TEST(ClassRecord, TheFirstComponentBringsTheObjectComponent)
{
    Class cls = NewClass("net.zelvo.test.class.first");
    ASSERT_TRUE(AddAll(cls, {&g_componentA}));
    Block<ComponentInfo* const> components = ClassImpl::GetComponents(cls.GetPointer());
    // One call to add A yields two entries: the object component at position 0 and A at position
    // 1.
    ASSERT_EQ(components.GetCount(), 2);
    EXPECT_EQ(components[0]->_descriptor, &g_objectComponent);
    EXPECT_EQ(components[1]->_descriptor, &g_componentA);
    EXPECT_EQ(components[1]->_position, 1);

    // The same component again: success, nothing changes.
    Int size = ClassImpl::GetSize(cls.GetPointer());
    EXPECT_TRUE(ClassImpl::AddComponent(cls.GetPointer(), &g_componentA));
    EXPECT_EQ(ClassImpl::GetComponents(cls.GetPointer()).GetCount(), 2);
    EXPECT_EQ(ClassImpl::GetSize(cls.GetPointer()), size);
    // The value of a successful result is the position of the new entry. For a component the class
    // already holds, the call still succeeds, and -1 says that nothing was inserted, so a caller
    // must test for it before using the value as an index.
    Result<Int> again = ClassImpl::AddProxyComponent(cls.GetPointer(), &g_componentA, false);
    ASSERT_TRUE(again);
    EXPECT_EQ(again.GetValue(), -1);
}

TEST(ClassRecord, OffsetsFollowAlignmentAndComponentsWithoutDataWait)
{
    Class cls = NewClass("net.zelvo.test.class.offsets");
    ASSERT_TRUE(AddAll(cls, {&g_componentPlain}));
    // The data of Plain counts with its self pointer: 8 bytes for the pointer and 8 for the value
    // make 16, placed after the 8 bytes of the empty class. The object component adds nothing.
    ASSERT_EQ(ClassImpl::GetSize(cls.GetPointer()), 24) << "8 + the plain component's 16 bytes";
    ASSERT_TRUE(AddAll(cls, {&g_componentWide}));
    const ComponentInfo* wide = ClassImpl::GetComponents(cls.GetPointer())[2];
    // The size before was 24, which is not a multiple of 16, so the offset goes up to 32 and 8
    // bytes stay unused as padding. WideData takes 32 bytes, so the class ends at 64.
    EXPECT_EQ(wide->_offset, 32) << "raised to the alignment of 16";
    EXPECT_EQ(ClassImpl::GetSize(cls.GetPointer()), 32 + Int(sizeof(WideData)));
    EXPECT_EQ(cls->_alignment, 16);

    Int size = ClassImpl::GetSize(cls.GetPointer());
    ASSERT_TRUE(AddAll(cls, {&g_componentNoData}));
    EXPECT_EQ(ClassImpl::GetComponents(cls.GetPointer())[3]->_offset, size) << "the current size, provisionally";
    EXPECT_EQ(ClassImpl::GetSize(cls.GetPointer()), size) << "no data, no growth";

    // The two calls take NoData and then Wide, from the last position backwards. The object
    // component and Plain remain, while the size stays at 64.
    ClassImpl::RemoveLastComponent(cls.GetPointer());
    ClassImpl::RemoveLastComponent(cls.GetPointer());
    EXPECT_EQ(ClassImpl::GetComponents(cls.GetPointer()).GetCount(), 2);
    EXPECT_EQ(ClassImpl::GetSize(cls.GetPointer()), size) << "removing keeps the size";
    ASSERT_TRUE(AddAll(cls, {&g_componentWide}));
    // 64 is already a multiple of 16, so Wide lands exactly there the second time. Offsets grow
    // from the current size, and the place at 32 that the removal left is not given out again.
    EXPECT_EQ(ClassImpl::GetComponents(cls.GetPointer())[2]->_offset, size) << "the next offset, not the old one";
}

TEST(ClassRecord, BucketHeadsPointAtTheFirstEntryOfTheirOrTheNextBucket)
{
    Class cls = NewClass("net.zelvo.test.class.buckets");
    ComponentDefinition ten = LocalDescriptor("net.zelvo.test.local.ten", 10);
    ComponentDefinition three = LocalDescriptor("net.zelvo.test.local.three", 3);
    // Inserting directly goes past AddComponent, so no object component is brought along and the
    // class holds just the two local entries. That keeps the expected indices below small and
    // exact.
    ASSERT_NE(ClassImpl::PrivateInsertComponentInfo(cls.GetPointer(), &ten, 8, 0, false), nullptr);
    ASSERT_NE(ClassImpl::PrivateInsertComponentInfo(cls.GetPointer(), &three, 8, 0, false), nullptr);
    ASSERT_EQ(cls->_componentEntries.GetCount(), 3) << "two entries and the closing one";
    EXPECT_EQ(cls->_componentEntries[2]._descriptor, nullptr);
    for (Int b = 0; b < ClassInfo::BUCKET_COUNT; ++b)
    {
        // The array is ordered by bucket, not by insertion: three lies at 0, ten at 1 and the
        // closing entry at 2. An empty bucket borrows the head of the next filled one, so bucket 5
        // points at ten (1) and bucket 11 at the closing entry (2).
        Int expected = b <= 3 ? 0 : (b <= 10 ? 1 : 2);
        EXPECT_EQ(HeadIndex(cls.GetPointer(), b), expected) << "bucket " << b;
    }
    EXPECT_EQ(PrivateFindComponentEntry(ClassImpl::GetInfo(cls.GetPointer()), &three)->_descriptor, &three);
    EXPECT_EQ(PrivateFindComponentEntry(ClassImpl::GetInfo(cls.GetPointer()), &ten)->_descriptor, &ten);
    // The component list is separate from the bucket array: it keeps the order of insertion, so
    // ten is first here although it is second in the array.
    EXPECT_EQ(ClassImpl::GetComponents(cls.GetPointer())[0]->_descriptor, &ten) << "position order";
    // The last component by position is three, which sits first in the bucket array. Taking it out
    // moves ten down to index 0 and the closing entry to 1, and the heads must follow that shift.
    ClassImpl::RemoveLastComponent(cls.GetPointer());
    for (Int b = 0; b < ClassInfo::BUCKET_COUNT; ++b)
        EXPECT_EQ(HeadIndex(cls.GetPointer(), b), b <= 10 ? 0 : 1) << "after the removal, bucket " << b;
    // The local descriptors are declared after the class and so are destroyed before it. Emptying
    // the class first leaves no entry that points at a dead descriptor when the handle goes.
    ClassImpl::RemoveLastComponent(cls.GetPointer());
}

TEST(ClassRecord, ManyComponentsShareOneBucket)
{
    Class cls = NewClass("net.zelvo.test.class.onebucket");
    std::vector<ComponentDefinition> descriptors;
    const char* ids[] = {"net.zelvo.test.local.b0", "net.zelvo.test.local.b1", "net.zelvo.test.local.b2",
                         "net.zelvo.test.local.b3", "net.zelvo.test.local.b4", "net.zelvo.test.local.b5"};
    // Seven descriptors are pushed in all. The class stores their addresses from the insertion
    // loop on, so the vector must not grow after that point; a reallocation would move the
    // descriptors away from their entries.
    descriptors.reserve(7);
    for (const char* id : ids)
        descriptors.push_back(LocalDescriptor(id, 42));
    // The neighbour in bucket 43 gives the scan of bucket 42 a real entry to stop at, instead of
    // the closing one.
    descriptors.push_back(LocalDescriptor("net.zelvo.test.local.other", 43));
    for (ComponentDefinition& descriptor : descriptors)
        ASSERT_NE(ClassImpl::PrivateInsertComponentInfo(cls.GetPointer(), &descriptor, 8, 0, false), nullptr);
    const ClassInfo* info = ClassImpl::GetInfo(cls.GetPointer());
    for (ComponentDefinition& descriptor : descriptors)
    {
        const ComponentInfo* entry = PrivateFindComponentEntry(info, &descriptor);
        ASSERT_NE(entry, nullptr) << descriptor._id.GetText();
        EXPECT_EQ(entry->_descriptor, &descriptor);
    }
    // This descriptor shares bucket 42 but was not inserted. The lookup passes the six entries of
    // the bucket, compares each by address and ends with null at the entry of bucket 43.
    ComponentDefinition absent = LocalDescriptor("net.zelvo.test.local.absent", 42);
    EXPECT_EQ(PrivateFindComponentEntry(info, &absent), nullptr) << "the scan ends at the next bucket";
    EXPECT_EQ(info->_bucketHeads[42]->_descriptor, &descriptors[5]) << "the newest entry comes first";
    // The vector is destroyed before the class, so the entries are removed while their descriptors
    // still exist.
    while (!ClassImpl::GetComponents(cls.GetPointer()).IsEmpty())
        ClassImpl::RemoveLastComponent(cls.GetPointer());
}

TEST(ClassRecord, ClassProxiesTakePseudoOffsetsAndSpreadOverBuckets)
{
    Class cls = NewClass("net.zelvo.test.class.proxies");
    ASSERT_TRUE(AddAll(cls, {&g_componentProxied}));
    ComponentDefinition* proxy = g_componentProxied._classProxy;
    ASSERT_NE(proxy, nullptr) << "made when the component was initialized";
    EXPECT_STREQ(proxy->_id.GetText(), "net.zelvo.test.component.proxied.ClassProxy");
    std::vector<Int> offsets;
    std::vector<Int> buckets;
    for (int i = 0; i < 15; ++i)
    {
        // Adding the same proxy descriptor again makes a new entry, unlike an ordinary component,
        // for which a repeat changes nothing. Fourteen succeed, and the fifteenth attempt (i = 14)
        // is refused.
        Result<Int> added = ClassImpl::AddProxyComponent(cls.GetPointer(), proxy, false);
        if (i < 14)
        {
            ASSERT_TRUE(added) << i << ": " << MessageOf(added);
            const ComponentInfo* entry = ClassImpl::GetComponents(cls.GetPointer())[added.GetValue()];
            offsets.push_back(entry->_offset);
            // All entries of a proxy share one descriptor and thus one _bucket. The pseudo offset
            // is added to spread them: with offsets 9 and 15 the buckets are _bucket + 9 and
            // _bucket + 15, modulo the number of buckets.
            buckets.push_back((entry->_offset + proxy->_bucket) % ClassInfo::BUCKET_COUNT);
            EXPECT_NE(entry->_proxyHandler, nullptr) << i;
        }
        else
        {
            ExpectError(added, CORE_ERROR::ILLEGAL_STATE, "You can't add more than 14 class proxies to a class.");
        }
    }
    // Index 7 gives 9 and index 13 gives 15, index plus two in both cases. These numbers tell the
    // proxies apart and are not places in the object's data.
    EXPECT_EQ(offsets[7], 9) << "the eighth proxy";
    EXPECT_EQ(offsets[13], 15) << "the fourteenth proxy";
    // Compares every pair once, 14 * 13 / 2 = 91 pairs, so a single clash among the fourteen
    // buckets is reported with both indices.
    for (size_t i = 0; i < buckets.size(); ++i)
    {
        for (size_t k = i + 1; k < buckets.size(); ++k)
            EXPECT_NE(buckets[i], buckets[k]) << i << " and " << k;
    }
    // A shared proxy follows a proxy and takes its offset and handler.
    Class second = NewClass("net.zelvo.test.class.sharedproxy");
    // A fresh class is needed, since the first one already holds its fourteen proxies.
    ASSERT_TRUE(AddAll(second, {&g_componentProxied}));
    Result<Int> first = ClassImpl::AddProxyComponent(second.GetPointer(), proxy, false);
    Result<Int> shared = ClassImpl::AddProxyComponent(second.GetPointer(), proxy, true);
    ASSERT_TRUE(first);
    ASSERT_TRUE(shared) << MessageOf(shared);
    const ComponentInfo* a = ClassImpl::GetComponents(second.GetPointer())[first.GetValue()];
    const ComponentInfo* b = ClassImpl::GetComponents(second.GetPointer())[shared.GetValue()];
    EXPECT_EQ(a->_offset, b->_offset);
    EXPECT_EQ(a->_proxyHandler, b->_proxyHandler);
    EXPECT_TRUE(b->_shared);
}

TEST(ClassRecord, TheInterfaceListIsSortedByDepthThenId)
{
    Class cls = NewClass("net.zelvo.test.class.interfaces");
    ASSERT_TRUE(AddAll(cls, {&g_componentWithJ, &g_componentA}));
    const BaseArray<const InterfaceDeclaration*>& list = ClassImpl::GetImplementedInterfaces(cls.GetPointer());
    ASSERT_EQ(list.GetCount(), 3);
    EXPECT_EQ(list[0], &ObjectInterface::_declaration);
    EXPECT_EQ(list[1], &TestI::_declaration) << "the base of J, added with it";
    EXPECT_EQ(list[2], &TestJ::_declaration) << "depth 1 after depth 0";
    EXPECT_EQ(TestJ::_declaration.GetDepth(), 1);
    ASSERT_TRUE(AddAll(cls, {&g_componentC}));
    EXPECT_EQ(ClassImpl::GetImplementedInterfaces(cls.GetPointer()).GetCount(), 3) << "the same declaration again";
}

TEST(ClassRecord, RefusalsOfAddComponent)
{
    {
        Class cls = NewClass("net.zelvo.test.class.final");
        ASSERT_TRUE(AddAll(cls, {&g_componentFinal}));
        ExpectError(ClassImpl::AddComponent(cls.GetPointer(), &g_componentA), CORE_ERROR::ILLEGAL_STATE,
                    "Can't add component net.zelvo.test.component.a after final component "
                    "net.zelvo.test.component.final.");
        // Finalizing with a final component is allowed; it only closes the class to further
        // components. The refusal after that shows the order of the checks: both reasons hold now,
        // and the message names the finalization.
        ASSERT_TRUE(ClassImpl::Finalize(cls.GetPointer()));
        ExpectError(ClassImpl::AddComponent(cls.GetPointer(), &g_componentA), CORE_ERROR::ILLEGAL_STATE,
                    "Class has already been finalized.");
    }
    {
        Class cls = NewClass("net.zelvo.test.class.uninitialized");
        // A value-initialized definition has neither id nor kind, which is how the class model
        // sees a component that was never set up.
        ComponentDefinition nameless{};
        ExpectError(ClassImpl::AddComponent(cls.GetPointer(), &nameless), CORE_ERROR::ILLEGAL_ARGUMENT,
                    "Uninitialized component used as argument.");
    }
    {
        // Adding B before A: nothing serves its super call; the class is left as it was.
        Class cls = NewClass("net.zelvo.test.class.bfirst");
        ExpectError(ClassImpl::AddComponent(cls.GetPointer(), &g_componentB), CORE_ERROR::ILLEGAL_ARGUMENT,
                    "Component net.zelvo.test.component.b does a super call to net.zelvo.test.interface.i.m, but "
                    "there is no super component which implements this method.");
        // The refusal undoes more than B's own entry: the object component, which the first
        // successful addition brings, is not left behind either, and the size is back at the 8
        // bytes of an empty class.
        EXPECT_EQ(ClassImpl::GetComponents(cls.GetPointer()).GetCount(), 0);
        EXPECT_EQ(ClassImpl::GetSize(cls.GetPointer()), 8);
    }
    {
        // An interface without definition: the entry was inserted, and goes again with the size.
        Class cls = NewClass("net.zelvo.test.class.nodefinition");
        ASSERT_TRUE(AddAll(cls, {&g_componentA}));
        Int size = ClassImpl::GetSize(cls.GetPointer());
        ExpectError(ClassImpl::AddComponent(cls.GetPointer(), &g_componentZ), CORE_ERROR::ILLEGAL_ARGUMENT,
                    "Definition for interfaces net.zelvo.test.interface.z not found.");
        EXPECT_EQ(ClassImpl::GetComponents(cls.GetPointer()).GetCount(), 2);
        EXPECT_EQ(ClassImpl::GetSize(cls.GetPointer()), size);
        EXPECT_EQ(PrivateFindComponentEntry(ClassImpl::GetInfo(cls.GetPointer()), &g_componentZ), nullptr);
        EXPECT_EQ(ClassImpl::GetImplementedInterfaces(cls.GetPointer()).GetCount(), 2);
    }
    {
        // The capture must exist before the call, because a null superclass is reported twice: as
        // an error result and as one diagnostic line marked CRITICAL.
        CapturedOutput output;
        Class cls = NewClass("net.zelvo.test.class.nullbase");
        ExpectError(ClassImpl::AddComponents(cls.GetPointer(), nullptr), CORE_ERROR::ILLEGAL_ARGUMENT,
                    "Superclass is null. The Id used to get the ClassInterface might have been wrong.");
        EXPECT_EQ(CapturedOutput::LinesWith("CRITICAL: ").size(), 1u);
        EXPECT_EQ(CapturedOutput::LinesWith("Superclass is null.").size(), 1u);
    }
}

TEST(ClassRecord, AddComponentsCopiesAnotherClassAndIsSubclassOfCompares)
{
    Class base = NewClass("net.zelvo.test.class.base");
    ASSERT_TRUE(AddAll(base, {&g_componentA}));
    Class derived = NewClass("net.zelvo.test.class.derived");
    // Copying brings the object component and A, in that order. B can be added after it because
    // the copied A serves its super call to m; with B's own entry the count is three.
    ASSERT_TRUE(ClassImpl::AddComponents(derived.GetPointer(), base.GetPointer()));
    ASSERT_TRUE(AddAll(derived, {&g_componentB}));
    EXPECT_EQ(ClassImpl::GetComponents(derived.GetPointer()).GetCount(), 3);
    EXPECT_TRUE(ClassImpl::IsSubclassOf(derived.GetPointer(), base.GetPointer()));
    // The relation has a direction: the derived class holds everything the base holds, but the
    // base has no entry for B.
    EXPECT_FALSE(ClassImpl::IsSubclassOf(base.GetPointer(), derived.GetPointer()));
}

TEST(ClassRecord, MetaDataIsTakenAndReleased)
{
    Class cls = NewClass("net.zelvo.test.class.meta");
    void* block = HookAlloc(16, true, nullptr);
    // The block starts with one reference, owned by the test. InitMetaData takes that reference
    // over and clears the slot, so the test must neither release the block nor use the slot
    // afterwards.
    SetReferenceCountWord(block, REFERENCE_ONE);
    void* slot = block;
    ClassImpl::InitMetaData(cls.GetPointer(), slot);
    EXPECT_EQ(slot, nullptr) << "moved";
    EXPECT_EQ(ClassImpl::GetMetaData(cls.GetPointer()), block);
    // Here source and target are the same field. A plain move would release or clear the value it
    // is about to store, so the call has to recognise its own field and leave it alone.
    ClassImpl::InitMetaData(cls.GetPointer(), cls->_metaData);
    EXPECT_EQ(ClassImpl::GetMetaData(cls.GetPointer()), block) << "the class's own field changes nothing";
}

// ---------------------------------------------------------------------------------------------------------
// Finalization and calls
// ---------------------------------------------------------------------------------------------------------

TEST(Finalization, ALaterComponentOverridesAndReachesTheEarlierOneThroughItsSuperTable)
{
    Class cls = NewClass("net.zelvo.test.class.ab");
    ASSERT_TRUE(AddAll(cls, {&g_componentA, &g_componentB}));
    // The class is still open at this point. Create finalizes it first, and the class info, the
    // tables and the super tables read below are filled by that step.
    Result<ObjectRef> object = ClassImpl::Create(cls.GetPointer());
    ASSERT_TRUE(object) << MessageOf(object);
    const void* pointer = object.GetValue().GetPointer();
    EXPECT_EQ(CallM(pointer, 5), 1006) << "B (+1) over A (1000 + 5)";
    const ClassInfo* info = ClassImpl::GetInfo(cls.GetPointer());
    EXPECT_EQ(GetObjectClassInfo(pointer), info);
    const MethodEntry* entry = GetObjectMethodEntry(pointer, TestI::_declaration, TestI::m);
    const ComponentInfo* b = PrivateFindComponentEntry(info, &g_componentB);
    const ComponentInfo* a = PrivateFindComponentEntry(info, &g_componentA);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The area of an interface begins at its offset with one presence byte, and the method entries
    // follow directly at offset + 1. No index is added here because m is the first method of I.
    EXPECT_EQ(entry, reinterpret_cast<const MethodEntry*>(info->GetBytes() + TestI::_declaration.GetOffset() + 1));
    EXPECT_EQ(entry->function, reinterpret_cast<const void*>(&BM));
    // CallM adds this adjustment to the object pointer before the call, so the method function
    // receives the address of B's data as self, not that of the object.
    EXPECT_EQ(entry->adjustment, b->_offset);
    // B's binding overwrites the entry of m in the class table. What stood there before is kept in
    // B's super table, with A's function and A's offset, and that copy is the way from B down to
    // A.
    EXPECT_EQ(b->_superTable[TestI::m].function, reinterpret_cast<const void*>(&AM)) << "B saved A's entry";
    EXPECT_EQ(b->_superTable[TestI::m].adjustment, a->_offset);
    EXPECT_EQ(info->GetBytes()[TestI::_declaration.GetOffset()], 1) << "the presence byte";
    // The opposite direction of the adjustment: from the address of B's data the object is found
    // again with the help of B's descriptor.
    EXPECT_EQ(GetObjectOfComponent(static_cast<const char*>(pointer) + b->_offset, g_componentB), pointer);
}

// Reversed implements I through its second version (n, m), whose entries lie in the one table of the id in its
// own order. B's super call to m of the main version is filled from Reversed's entry of m, which the filling copies
// into the slot of m in the version B asks for, before B binds over it.
TEST(Finalization, ASuperCallIntoAnotherVersionCopiesTheEntryIntoTheRequestedVersion)
{
    // These four checks are the conditions under which the test means anything: two families with
    // one key share one table at one offset, yet m has a different index in each. With equal
    // indices a copy into the wrong slot would go unnoticed.
    ASSERT_NE(TestIReversed::_declaration.GetFamily(), TestI::_declaration.GetFamily());
    ASSERT_EQ(TestIReversed::_declaration.GetFamily()->_key, TestI::_declaration.GetFamily()->_key);
    ASSERT_EQ(TestIReversed::_declaration.GetOffset(), TestI::_declaration.GetOffset());
    ASSERT_NE(Int(TestIReversed::m), Int(TestI::m));

    Class cls = NewClass("net.zelvo.test.class.versions");
    ASSERT_TRUE(AddAll(cls, {&g_componentReversed, &g_componentB}));
    Result<ObjectRef> object = ClassImpl::Create(cls.GetPointer());
    ASSERT_TRUE(object) << MessageOf(object);
    const void* pointer = object.GetValue().GetPointer();
    const ClassInfo* info = ClassImpl::GetInfo(cls.GetPointer());
    const ComponentInfo* reversed = PrivateFindComponentEntry(info, &g_componentReversed);
    const ComponentInfo* b = PrivateFindComponentEntry(info, &g_componentB);
    ASSERT_NE(reversed, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->_superTable[TestI::m].function, reinterpret_cast<const void*>(&ReversedM))
        << "the entry of m in the reversed version, copied to m's slot in the main one";
    EXPECT_EQ(b->_superTable[TestI::m].adjustment, reversed->_offset);
    // The call goes through the main version's index of m to BM, which asks its super table and
    // gets ReversedM: 2000 + 5, then + 1.
    EXPECT_EQ(CallM(pointer, 5), 2006) << "B (+1) over Reversed (2000 + 5)";
}

// Finalization gives components with a super table the super slots in front of the class info; a super call
// answered from a slot reaches what the search reaches, also for the components that found no free slot, for
// other interfaces they list and for indices beyond the slot's copied entries. A failed finalization leaves the
// slots empty.
TEST(Finalization, SuperSlotsAnswerAsTheSearch)
{
    struct Row
    {
        const char* id;
        std::initializer_list<ComponentDefinition*> components;
    };
    const Row rows[] = {
        {"net.zelvo.test.class.slots.ab", {&g_componentA, &g_componentB}},
        {"net.zelvo.test.class.slots.reversed", {&g_componentReversed, &g_componentB}},
        {"net.zelvo.test.class.slots.crowded",
         {&g_componentA, &g_componentC, &g_componentWithJ, &g_componentKBase, &g_adapterK, &g_componentNBase,
          &g_adapterNFull, &g_componentSingle, &g_componentCounted, &g_componentB, &g_componentFailingInit}},
    };
    // Compares what the entries say, not just where they are, since a slot may answer from a
    // copied entry at another address. Two nulls count as equal; one null against an entry does
    // not.
    auto sameEntry = [](const MethodEntry* a, const MethodEntry* b)
    { return a == b || (a && b && a->function == b->function && a->adjustment == b->adjustment); };
    for (const Row& row : rows)
    {
        Class cls = NewClass(row.id);
        ASSERT_TRUE(AddAll(cls, row.components));
        Result<ObjectRef> object = ClassImpl::Create(cls.GetPointer());
        ASSERT_TRUE(object) << row.id << ": " << MessageOf(object);
        const void* pointer = object.GetValue().GetPointer();
        const SuperSlot* slots = GetSuperSlots(ClassImpl::GetInfo(cls.GetPointer()));
        Int held = 0;
        Int withTables = 0;
        for (const ComponentInfo* entry : ClassImpl::GetComponents(cls.GetPointer()))
        {
            const ComponentDefinition& component = *entry->_descriptor;
            // Counts the components that want a slot. The crowded row lists enough of them to
            // compete for the fixed number of slots, so the later checks compare held with this
            // number.
            withTables += entry->_superTable ? 1 : 0;
            for (Int s = 0; s < SUPER_SLOT_COUNT; ++s)
            {
                if (slots[s].component != &component)
                    continue;
                ++held;
                EXPECT_EQ(slots[s].table, entry->_superTable) << row.id << " " << component._id.GetText();
                // A slot stands for the first interface the component lists. Questions about its
                // other interfaces have to be answered by the search, which the loop below covers
                // by asking for every listed interface.
                EXPECT_EQ(slots[s].interface, component._interfaces[0]) << row.id << " " << component._id.GetText();
            }
            for (Int i = 0; i < component._interfaceCount; ++i)
            {
                const EntityBase& interface = *component._interfaces[i];
                for (Int index = 0; index < 8; ++index)
                {
                    EXPECT_TRUE(sameEntry(PrivateGetSuperEntry(pointer, component, interface, index),
                                          PrivateFindSuperEntry(pointer, component, interface, index)))
                        << row.id << " " << component._id.GetText() << " interface " << i << " index " << index;
                }
            }
        }
        EXPECT_GE(held, 1) << row.id;
        EXPECT_LE(held, SUPER_SLOT_COUNT) << row.id;
        // The number of super tables differs from row to row, so this check applies only where
        // there are more of them than slots; in a small class every one may hold a slot.
        if (withTables > SUPER_SLOT_COUNT)
        {
            EXPECT_LT(held, withTables) << row.id << ": some components are answered by the search";
        }
    }
    const ComponentInfo* b = nullptr;
    Class ab = NewClass("net.zelvo.test.class.slots.ab");
    ASSERT_TRUE(AddAll(ab, {&g_componentA, &g_componentB}));
    // Finalizing before Create shows that the slots are filled by finalization itself. Create then
    // finds the class finished and just makes the object.
    ASSERT_TRUE(ClassImpl::Finalize(ab.GetPointer()));
    b = PrivateFindComponentEntry(ClassImpl::GetInfo(ab.GetPointer()), &g_componentB);
    ASSERT_NE(b, nullptr);
    Result<ObjectRef> object = ClassImpl::Create(ab.GetPointer());
    ASSERT_TRUE(object);
    const MethodEntry* super =
        PrivateGetSuperEntry(object.GetValue().GetPointer(), g_componentB, TestI::_declaration, TestI::m);
    ASSERT_NE(super, nullptr);
    EXPECT_EQ(super->function, reinterpret_cast<const void*>(&AM)) << "B, overriding A, holds a slot";
    EXPECT_EQ(CallM(object.GetValue().GetPointer(), 5), 1006);

    // The singleton's InitObject makes a super call from the slot during finalization; when it fails, the class
    // goes back to open with no slot held.
    g_failInitObject = true;
    Class failing = NewClass("net.zelvo.test.class.slots.failing", CLASS_KIND::SINGLETON);
    ASSERT_TRUE(AddAll(failing, {&g_componentFailingInit}));
    ExpectError(ClassImpl::Create(failing.GetPointer()), CORE_ERROR::ILLEGAL_ARGUMENT, "InitObject refused.");
    // The flag is global and read by every InitObject of this component, so it has to be cleared
    // before the second run below and before other tests use the component.
    g_failInitObject = false;
    const SuperSlot* slots = GetSuperSlots(ClassImpl::GetInfo(failing.GetPointer()));
    for (Int s = 0; s < SUPER_SLOT_COUNT; ++s)
        EXPECT_EQ(slots[s].component, nullptr) << s;
    // The same class is finalized again with no component added anew. The failed run must
    // therefore have kept the entries the test added and undone just its own work.
    ASSERT_TRUE(ClassImpl::Finalize(failing.GetPointer())) << "a second run succeeds";
    Int held = 0;
    for (Int s = 0; s < SUPER_SLOT_COUNT; ++s)
        held += slots[s].component == &g_componentFailingInit ? 1 : 0;
    EXPECT_EQ(held, 1);
}

// The class a component's own super slot names, or null.
const void* OwnSlotClassOf(const ComponentDefinition& component)
{
    // The field is read through its loader because classes on other threads may take or give back
    // the slot at the same moment. The result is a class info pointer that the tests compare but
    // do not follow, since that class may be gone by then.
    return ComponentDefinition::LoadSuperField(component._superOwner);
}

TEST(Finalization, TheFirstClassOfAComponentAnswersItsSuperCallsFromTheComponent)
{
    // A component has a single slot of its own, and the first class finalized with it takes it. If
    // another class of B were still alive, the class made below would not become the owner and the
    // checks that follow would fail.
    ASSERT_EQ(OwnSlotClassOf(g_componentB), nullptr) << "no class of B is left from an earlier test";
    // Holds the class handle and an instance together, so that assigning an empty Made drops both
    // references. The tests below count on the class being gone after that.
    struct Made
    {
        Class cls;
        ObjectRef object;
    };
    auto make = [](const char* id, std::initializer_list<ComponentDefinition*> components) -> Made
    {
        Made made{NewClass(id), ObjectRef()};
        // The lambda returns a value, and the fatal ASSERT macros need a function returning void,
        // so failures are recorded with EXPECT. The callers then test the object pointer before
        // they use it.
        EXPECT_TRUE(AddAll(made.cls, components)) << id;
        Result<ObjectRef> object = ClassImpl::Create(made.cls.GetPointer());
        EXPECT_TRUE(object) << id << ": " << MessageOf(object);
        if (object)
            made.object = object.GetValue();
        return made;
    };
    // The first class takes B's own slot: the answer is the search's own entry, the one B's super table holds.
    Made first = make("net.zelvo.test.class.ownslot.first", {&g_componentA, &g_componentB});
    ASSERT_NE(first.object.GetPointer(), nullptr);
    const ClassInfo* firstInfo = ClassImpl::GetInfo(first.cls.GetPointer());
    const ComponentInfo* entry = PrivateFindComponentEntry(firstInfo, &g_componentB);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(OwnSlotClassOf(g_componentB), firstInfo);
    EXPECT_EQ(ComponentDefinition::LoadSuperField(g_componentB._superInterface), &TestI::_declaration);
    // The component's slot refers to the very table the entry holds and not to a copy. That is why
    // the loop below can compare entry addresses, where the test of the slots in front of the
    // class info compares contents.
    EXPECT_EQ(ComponentDefinition::LoadSuperField(g_componentB._superTable), entry->_superTable);
    const void* pointer = first.object.GetPointer();
    for (Int index = 0; index < 4; ++index)
        EXPECT_EQ(PrivateGetSuperEntry(pointer, g_componentB, TestI::_declaration, index),
                  PrivateFindSuperEntry(pointer, g_componentB, TestI::_declaration, index))
            << index;
    EXPECT_EQ(CallM(pointer, 5), 1006);
    // A second class of B keeps to its own super slot; the first keeps B's.
    Made second = make("net.zelvo.test.class.ownslot.second", {&g_componentReversed, &g_componentB});
    ASSERT_NE(second.object.GetPointer(), nullptr);
    // The slot is not handed to the newest class. B's slot still names the first class, so a call
    // on an object of the second must notice that the owner differs and take its answer elsewhere;
    // otherwise it would reach AM instead of ReversedM.
    EXPECT_EQ(OwnSlotClassOf(g_componentB), firstInfo);
    const MethodEntry* super =
        PrivateGetSuperEntry(second.object.GetPointer(), g_componentB, TestI::_declaration, TestI::m);
    ASSERT_NE(super, nullptr);
    EXPECT_EQ(super->function, reinterpret_cast<const void*>(&ReversedM));
    EXPECT_EQ(CallM(second.object.GetPointer(), 5), 2006);
    EXPECT_EQ(CallM(pointer, 5), 1006);
    // The first class gone, B's slot is free; the second class does not take it afterwards, the next new one does.
    first = Made();
    EXPECT_EQ(OwnSlotClassOf(g_componentB), nullptr);
    // The second class was finalized without B's slot and goes on with what it was given then:
    // 2000 + 7 + 1 = 2008, although the slot is free now.
    EXPECT_EQ(CallM(second.object.GetPointer(), 7), 2008);
    Made third = make("net.zelvo.test.class.ownslot.third", {&g_componentA, &g_componentB});
    ASSERT_NE(third.object.GetPointer(), nullptr);
    EXPECT_EQ(OwnSlotClassOf(g_componentB), ClassImpl::GetInfo(third.cls.GetPointer()));
    EXPECT_EQ(CallM(third.object.GetPointer(), 1), 1002);
    // The third class owns the slot, so dropping it frees the slot. Dropping the second afterwards
    // must leave it free, as a class that is not the owner has nothing to give back.
    third = Made();
    second = Made();
    EXPECT_EQ(OwnSlotClassOf(g_componentB), nullptr);

    // A failed finalization gives the slot back; the second run takes it.
    ASSERT_EQ(OwnSlotClassOf(g_componentFailingInit), nullptr);
    g_failInitObject = true;
    Class failing = NewClass("net.zelvo.test.class.ownslot.failing", CLASS_KIND::SINGLETON);
    ASSERT_TRUE(AddAll(failing, {&g_componentFailingInit}));
    ExpectError(ClassImpl::Create(failing.GetPointer()), CORE_ERROR::ILLEGAL_ARGUMENT, "InitObject refused.");
    g_failInitObject = false;
    EXPECT_EQ(OwnSlotClassOf(g_componentFailingInit), nullptr);
    ASSERT_TRUE(ClassImpl::Finalize(failing.GetPointer()));
    EXPECT_EQ(OwnSlotClassOf(g_componentFailingInit), ClassImpl::GetInfo(failing.GetPointer()));
    // Dropping the handle ends the finalized singleton class and with it the ownership of the
    // component's slot.
    failing = Class();
    EXPECT_EQ(OwnSlotClassOf(g_componentFailingInit), nullptr);
}

// Threads make, call and drop classes of B (so that B's own slot goes from class to class) while one thread calls
// through a class made before them: every call reaches the super implementation of its own class.
TEST(Finalization, SuperCallsStayRightWhileClassesTakeAndGiveBackAComponentsSlot)
{
    // Bounds the run on a slow machine: the makers check it before each round, and the last check
    // of the test fails if it has passed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The kept class is made while another holds B's slot: it answers from the slot in front of its class info.
    Class holder = NewClass("net.zelvo.test.class.ownslot.holder");
    ASSERT_TRUE(AddAll(holder, {&g_componentA, &g_componentB}));
    // Finalizing is enough to take B's slot; no instance is needed. It has to come before the kept
    // class is created, or that class would become the owner itself.
    ASSERT_TRUE(ClassImpl::Finalize(holder.GetPointer()));
    Class kept = NewClass("net.zelvo.test.class.ownslot.kept");
    ASSERT_TRUE(AddAll(kept, {&g_componentReversed, &g_componentB}));
    Result<ObjectRef> keptObject = ClassImpl::Create(kept.GetPointer());
    ASSERT_TRUE(keptObject) << MessageOf(keptObject);
    EXPECT_NE(OwnSlotClassOf(g_componentB), ClassImpl::GetInfo(kept.GetPointer()));
    // Frees B's slot for the makers. The kept class does not pick it up, so from here on the slot
    // passes between short-lived classes while the caller keeps using the kept one.
    holder = Class();
    std::atomic<bool> stop{false};
    std::atomic<Int> wrong{0};
    std::thread caller(
        [&]
        {
            const void* pointer = keptObject.GetValue().GetPointer();
            // Relaxed order is enough, since the flag just ends the loop and guards no other data.
            // The mask keeps the argument within 0 to 255, so the expected sum is 2000 + argument
            // + 1 for the whole run.
            for (Int i = 0; !stop.load(std::memory_order_relaxed); ++i)
            {
                if (CallM(pointer, i & 255) != 2001 + (i & 255))
                    wrong.fetch_add(1);
            }
        });
    constexpr int THREADS = 3;
    constexpr int ROUNDS = 200;
    std::vector<std::thread> makers;
    for (int t = 0; t < THREADS; ++t)
        makers.emplace_back(
            [&, t]
            {
                for (int round = 0; round < ROUNDS && std::chrono::steady_clock::now() < deadline; ++round)
                {
                    // Round and thread number together decide the base, so thread 0 starts with A
                    // while thread 1 starts with Reversed. A super entry taken from another
                    // thread's class would then often be off by 1000 and show in the sum.
                    const Bool reversed = ((round + t) & 1) != 0;
                    Class cls = NewClass("net.zelvo.test.class.ownslot.churn");
                    if (!AddAll(cls, {reversed ? &g_componentReversed : &g_componentA, &g_componentB}))
                    {
                        // Failures on the worker threads go into the atomic counter, and the main
                        // thread checks it once after the joins. The round is given up here
                        // because there is no complete class to call.
                        wrong.fetch_add(1);
                        continue;
                    }
                    Result<ObjectRef> object = ClassImpl::Create(cls.GetPointer());
                    if (!object)
                    {
                        wrong.fetch_add(1);
                        continue;
                    }
                    const void* pointer = object.GetValue().GetPointer();
                    for (Int k = 0; k < 16; ++k)
                    {
                        // Two checks in one: the result of the call, 1001 + k over A or 2001 + k
                        // over Reversed, and the function found by the fast way against the one
                        // found by the search. The second still tells the ways apart if the sums
                        // happen to agree.
                        if (CallM(pointer, k) != (reversed ? 2001 : 1001) + k ||
                            PrivateGetSuperEntry(pointer, g_componentB, TestI::_declaration, TestI::m)->function !=
                                PrivateFindSuperEntry(pointer, g_componentB, TestI::_declaration, TestI::m)->function)
                            wrong.fetch_add(1);
                    }
                }
            });
    // The makers are joined before stop is set, so the caller runs until the last class has come
    // and gone. The caller is joined before the kept object leaves its scope.
    for (std::thread& maker : makers)
        maker.join();
    stop = true;
    caller.join();
    EXPECT_EQ(wrong.load(), 0);
    // Without this check a run cut short by the deadline would pass with fewer rounds than
    // intended.
    EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "the rounds ran into the guard";
}

TEST(Finalization, AClassWithoutDataGetsTheSelfPointerComponent)
{
    struct Row
    {
        CLASS_KIND kind;
        size_t lines;
    };
    const Row rows[] = {{CLASS_KIND::NORMAL, 1}, {CLASS_KIND::SINGLETON, 0}};
    Bool saved = g_listSingletonCandidates;
    g_listSingletonCandidates = true;
    for (const Row& row : rows)
    {
        Class cls = NewClass("net.zelvo.test.class.nodata", row.kind);
        CapturedOutput output;
        ASSERT_TRUE(ClassImpl::Finalize(cls.GetPointer()));
        Block<ComponentInfo* const> components = ClassImpl::GetComponents(cls.GetPointer());
        // Nothing was added by hand: finalization brings both the object component and the self
        // pointer component, the latter because no other component has data to give the object its
        // self pointer.
        ASSERT_EQ(components.GetCount(), 2) << int(row.kind);
        EXPECT_EQ(components[0]->_descriptor, &g_objectComponent);
        EXPECT_EQ(components[1]->_descriptor, &g_selfPtrComponent);
        EXPECT_EQ(components[0]->_offset, components[1]->_offset) << "the object component's this is the self pointer";
        // The hint about a singleton makes sense for a normal class alone, so one line is expected
        // there and none for a class that already is a singleton.
        EXPECT_EQ(CapturedOutput::LinesWith(
                      "Class net.zelvo.test.class.nodata has no member data, this could be made a singleton class.")
                      .size(),
                  row.lines)
            << int(row.kind);
    }
    g_listSingletonCandidates = saved;
}

TEST(Finalization, AnAbstractClassHasOnlyTheObjectComponentAndNoInstances)
{
    Class cls = NewClass("net.zelvo.test.class.abstract", CLASS_KIND::ABSTRACT);
    ASSERT_TRUE(ClassImpl::Finalize(cls.GetPointer()));
    EXPECT_TRUE(ClassImpl::IsFinalized(cls.GetPointer()));
    // An abstract class has no instances and thus needs no self pointer, so the self pointer
    // component that a normal class without data receives is left out.
    ASSERT_EQ(ClassImpl::GetComponents(cls.GetPointer()).GetCount(), 1);
    ExpectError(ClassImpl::Create(cls.GetPointer()), CORE_ERROR::ILLEGAL_STATE,
                "Can't create an instance of abstract class net.zelvo.test.class.abstract");
    EXPECT_EQ(TextOf(ClassImpl::ToString(cls.GetPointer(), nullptr)),
              "abstract class net.zelvo.test.class.abstract implements net.zelvo.interface.object");
    FormatStatement statement;
    FormatStatement::Create(statement);
    // With this setting the text form stops after the id; the list of implemented interfaces is
    // left out.
    ASSERT_TRUE(FormatStatement::Set(statement, "short", "1"));
    EXPECT_EQ(TextOf(ClassImpl::ToString(cls.GetPointer(), &statement)),
              "abstract class net.zelvo.test.class.abstract");
}

TEST(Finalization, RequiredSuperCalls)
{
    struct Row
    {
        const char* id;
        std::initializer_list<ComponentDefinition*> components;
        const char* message; // null: success
    };
    const Row rows[] = {
        {"net.zelvo.test.class.nosuperlate",
         {&g_componentA, &g_componentNoSuper},
         "Component net.zelvo.test.component.nosuper doesn't make a super call to method "
         "net.zelvo.test.interface.i.m."},
        {"net.zelvo.test.class.nosuperfirst", {&g_componentNoSuper, &g_componentC}, nullptr},
        {"net.zelvo.test.class.withsuper", {&g_componentA, &g_componentB}, nullptr},
    };
    for (const Row& row : rows)
    {
        Class cls = NewClass(row.id);
        // Each addition succeeds, even in the row that fails: the duty to make a super call is
        // checked during finalization, not when the component is added.
        for (ComponentDefinition* component : row.components)
            ASSERT_TRUE(ClassImpl::AddComponent(cls.GetPointer(), component)) << row.id;
        Result<void> finalized = ClassImpl::Finalize(cls.GetPointer());
        if (row.message)
            ExpectError(finalized, CORE_ERROR::ILLEGAL_ARGUMENT, row.message);
        else
            EXPECT_TRUE(finalized) << row.id << ": " << MessageOf(finalized);
    }
}

TEST(Finalization, MissingMethodsOfAPlainClassAreListedTogether)
{
    // Both settings must end in the same error: for a class of plain interfaces the global switch
    // does not let unimplemented methods through. The check of _plainInterfaces below makes sure
    // that this case is the one being tested.
    for (Bool allow : {false, true})
    {
        Bool saved = g_allowMissingMethods;
        g_allowMissingMethods = allow;
        Class cls = NewClass("net.zelvo.test.class.missing");
        ASSERT_TRUE(AddAll(cls, {&g_componentEmpty}));
        EXPECT_TRUE(cls->_plainInterfaces);
        ExpectError(ClassImpl::Finalize(cls.GetPointer()), CORE_ERROR::ILLEGAL_ARGUMENT,
                    "Class net.zelvo.test.class.missing doesn't implement net.zelvo.test.interface.i.m, "
                    "net.zelvo.test.interface.i.n, but is not declared abstract.");
        g_allowMissingMethods = saved;
    }
}

TEST(Finalization, InfoTextAndTheTablesSurviveLongTexts)
{
    Class cls = NewClass("net.zelvo.test.class.X");
    ASSERT_TRUE(AddAll(cls, {&g_componentC, &g_componentA}));
    Result<ObjectRef> object = ClassImpl::Create(cls.GetPointer());
    ASSERT_TRUE(object) << MessageOf(object);
    const ClassInfo* info = ClassImpl::GetInfo(cls.GetPointer());
    ASSERT_NE(info->_infoText, nullptr);
    // The text is the class id followed by the component ids in position order, with the object
    // component in front although the test did not add it.
    EXPECT_STREQ(info->_infoText, "net.zelvo.test.class.X(net.zelvo.class.object,net.zelvo.test.component.c,"
                                  "net.zelvo.test.component.a)");
    EXPECT_EQ(info->_infoText, cls->_infoText) << "word 395 points at the class's own copy";
    EXPECT_EQ(CallM(object.GetValue().GetPointer(), 1), 1001);
    // The object interface's table is intact and the first data component is reachable by offset.
    const MethodEntry* toString =
        GetObjectMethodEntry(object.GetValue().GetPointer(), ObjectInterface::_declaration, ObjectInterface::ToString);
    ASSERT_NE(toString, nullptr);
    EXPECT_NE(toString->function, nullptr);
    const ComponentInfo* c = PrivateFindComponentEntry(info, &g_componentC);
    ComponentInfo* mapped = nullptr;
    // The map is addressed by the component's offset in the object. The pointer is copied out with
    // memcpy, so the read does not depend on how the bytes at that place are typed or aligned.
    std::memcpy(&mapped, info->_offsetMap + c->_offset, sizeof(mapped));
    EXPECT_EQ(mapped, c) << "the offset map";
}

TEST(Finalization, AClassAllocatedBeforeItsInterfaceCannotBindIt)
{
    // A declaration whose offset lies beyond the class's table area stands for one registered later.
    static InterfaceDefinition definition{};
    // These objects refer to each other by address and are static so that they outlast the class
    // that uses them. The declaration borrows the method names of J and so describes one method.
    static InterfaceDeclaration late =
        MakeInterfaceDeclaration(Id::FromLiteral("net.zelvo.test.interface.late"), TestJ::_methodNames.text,
                                 Int(sizeof(TestJ::_methodNames.text)), nullptr);
    definition._kind = EntityBase::TYPE::INTERFACE;
    definition.AddFlags(INTERFACE_FLAG_PLAIN);
    // The link gives the declaration a definition, which AddComponent asks for. The component is
    // therefore accepted, and the test gets as far as finalization.
    late._firstLink = &definition;
    // The class made below gets a table area of the present size, and this offset is 64 bytes past
    // its end. Binding there would write outside the class's memory, so finalization has to notice
    // it from the offset beforehand and give up.
    late._offset = GetInterfaceTableSize() + 64;
    static const void* const functions[] = {nullptr};
    static const ComponentMethods methods[] = {{&late, functions, 1}};
    static const EntityBase* const interfaces[] = {&late};
    static ComponentDefinition component = LocalDescriptor("net.zelvo.test.local.late", 7);
    component._flags = EntityBase::FLAG_DEFINITION;
    SetComponentMethods(component, interfaces, 1, &BindComponentMethods<methods, 1>);

    Class cls = NewClass("net.zelvo.test.class.late");
    ASSERT_TRUE(AddAll(cls, {&component}));
    ExpectError(ClassImpl::Finalize(cls.GetPointer()), CORE_ERROR::OUT_OF_MEMORY, nullptr);
    EXPECT_FALSE(ClassImpl::IsFinalized(cls.GetPointer()));
}

TEST(Finalization, AFailedFinalizationLeavesTheClassAsItWasAndRunsAgain)
{
    // A transformer that adds Plain to this class only: it runs on every attempt, and its component goes with a
    // failed attempt.
    static std::atomic<int> runs{0};
    // The lambda captures nothing, which lets it be stored in the transformer as a plain function.
    // It can still reach the counter because that is a static variable.
    ClassTransformer transformer{[](ClassImpl& cls, void*) -> Result<void>
                                 {
                                     // The registry serves all classes, so the transformer sees
                                     // every class finalized while it is registered. Others pass
                                     // through with success and unchanged; the id is the one thing
                                     // that selects the classes of this test.
                                     if (!(cls._id == Id::FromLiteral("net.zelvo.test.class.transformed")))
                                         return OK;
                                     ++runs;
                                     return ClassImpl::AddComponent(&cls, &g_componentPlain);
                                 },
                                 nullptr};
    RegistryImpl* transformers = RegistryImpl::Find(CLASS_TRANSFORMER_REGISTRY_ID);
    ASSERT_NE(transformers, nullptr);
    Result<RegistrationHandle> handle =
        RegistryImpl::Register(transformers, Id::FromLiteral("net.zelvo.test.transformer"),
                               ForwardingDataPtr::Copy(GetClassTransformerType(), transformer));
    ASSERT_TRUE(handle) << MessageOf(handle);

    Class cls = NewClass("net.zelvo.test.class.transformed");
    ASSERT_TRUE(AddAll(cls, {&g_componentEmpty}));
    Int size = ClassImpl::GetSize(cls.GetPointer());
    // The class fails because Empty implements no method of I. Without an undo, the second attempt
    // would start with Plain already inside; the count of two, the object component and Empty,
    // shows that each attempt starts from the same state.
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        Result<ObjectRef> object = ClassImpl::Create(cls.GetPointer());
        ExpectError(object, CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
        EXPECT_EQ(ClassImpl::GetComponents(cls.GetPointer()).GetCount(), 2) << "attempt " << attempt;
        EXPECT_EQ(ClassImpl::GetSize(cls.GetPointer()), size) << "attempt " << attempt;
        EXPECT_EQ(cls->_state, 0) << "open again";
        EXPECT_EQ(cls->_classInfo->_infoText, nullptr);
    }
    // One run per attempt. The count is read before the next class, which has the same id and
    // would raise it to three.
    EXPECT_EQ(runs.load(), 2);

    // A class the transformer completes.
    Class complete = NewClass("net.zelvo.test.class.transformed");
    ASSERT_TRUE(AddAll(complete, {&g_componentA}));
    ASSERT_TRUE(ClassImpl::Finalize(complete.GetPointer()));
    EXPECT_NE(PrivateFindComponentEntry(ClassImpl::GetInfo(complete.GetPointer()), &g_componentPlain), nullptr);
    // Ends the registration so that classes finalized by later tests no longer pass through this
    // transformer.
    handle.GetValue().Reset();
}

TEST(Finalization, AnEmptyEntryToFillFailsTheFinalization)
{
    // Hollow's method map names I.m, its bind writes nothing: B's super call cannot be filled.
    Class cls = NewClass("net.zelvo.test.class.hollow");
    // Both additions succeed because the method map promises m, and AddComponent goes by that
    // promise. The gap shows when finalization wants to copy the entry into B's super table and
    // finds it empty.
    ASSERT_TRUE(AddAll(cls, {&g_componentHollow, &g_componentB}));
    CapturedOutput output;
    ExpectError(ClassImpl::Finalize(cls.GetPointer()), CORE_ERROR::UNEXPECTED, "Assertion failed: srcEntry.ptr");
    EXPECT_EQ(CapturedOutput::LinesWith("Assertion failed: srcEntry.ptr").size(), 1u);
    EXPECT_FALSE(ClassImpl::IsFinalized(cls.GetPointer()));
}

TEST(Finalization, SingleImplementations)
{
    Class first = NewClass("net.zelvo.test.class.single1");
    Class second = NewClass("net.zelvo.test.class.single2");
    ASSERT_TRUE(AddAll(first, {&g_componentSingle}));
    ASSERT_TRUE(AddAll(second, {&g_componentSingle}));
    ASSERT_TRUE(ClassImpl::Finalize(first.GetPointer()));
    // The message quotes the text form of the first class, which itself begins with the word
    // class; that is why the word stands there twice.
    ExpectError(ClassImpl::Finalize(second.GetPointer()), CORE_ERROR::ILLEGAL_STATE,
                "There already exists class class net.zelvo.test.class.single1 implements net.zelvo.test.interface.s "
                "which implements interface net.zelvo.test.interface.s.");
    // The registration does not keep the class alive: dropping the one handle ends both. The
    // second class, whose finalization failed before, can then be finalized without adding its
    // component again.
    first.Reset();
    EXPECT_TRUE(ClassImpl::Finalize(second.GetPointer())) << "the first went, and with it its registration";

    // An interface the interface map does not know.
    static InterfaceDefinition definition{};
    // The declaration is built by hand with no method names, so the class has nothing to implement
    // here and finalization can get as far as the check of single implementations.
    static InterfaceDeclaration unknown =
        MakeInterfaceDeclaration(Id::FromLiteral("net.zelvo.test.interface.unknown"), nullptr, -1, nullptr);
    definition._kind = EntityBase::TYPE::INTERFACE;
    definition.AddFlags(INTERFACE_FLAG_PLAIN | INTERFACE_FLAG_SINGLE_IMPLEMENTATION);
    unknown._firstLink = &definition;
    static const EntityBase* const interfaces[] = {&unknown};
    static ComponentDefinition component = LocalDescriptor("net.zelvo.test.local.unknown", 9);
    component._flags = EntityBase::FLAG_DEFINITION;
    // The interface list is set directly, without a bind function, as there are no methods to
    // bind. The declaration, its definition and the array are static because the component keeps
    // pointers to them.
    component._interfaces = interfaces;
    component._interfaceCount = 1;
    Class third = NewClass("net.zelvo.test.class.single3");
    ASSERT_TRUE(AddAll(third, {&component}));
    ExpectError(ClassImpl::Finalize(third.GetPointer()), CORE_ERROR::ILLEGAL_STATE,
                "No component registered for interface net.zelvo.test.interface.unknown with single implementation.");
}

TEST(Finalization, TwoThreadsFinalizingOneSingleImplementationRegisterOneClass)
{
    for (int round = 0; round < 20; ++round)
    {
        Class a = NewClass("net.zelvo.test.class.racea");
        Class b = NewClass("net.zelvo.test.class.raceb");
        ASSERT_TRUE(AddAll(a, {&g_componentSingle}));
        ASSERT_TRUE(AddAll(b, {&g_componentSingle}));
        Bool okA = false;
        Bool okB = false;
        // Each thread writes its own flag, and the flags are read after both joins, so they need
        // no lock. Which class wins is open; the test demands just that one does.
        std::thread ta([&] { okA = Bool(ClassImpl::Finalize(a.GetPointer())); });
        std::thread tb([&] { okB = Bool(ClassImpl::Finalize(b.GetPointer())); });
        ta.join();
        tb.join();
        // Two successes would mean two registered classes for one interface, two failures that
        // neither got in. Both classes go at the end of the round, which frees the interface for
        // the next one.
        EXPECT_NE(okA, okB) << "round " << round << ": exactly one registers";
    }
}

TEST(Finalization, TwoThreadsCreatingOnAnOpenClassBothGetInstances)
{
    for (int round = 0; round < 20; ++round)
    {
        Class cls = NewClass("net.zelvo.test.class.twothreads");
        ASSERT_TRUE(AddAll(cls, {&g_componentA, &g_componentB}));
        // Both results start as errors, so a value found after the joins can only come from the
        // thread that assigned it.
        Result<ObjectRef> first = Error();
        Result<ObjectRef> second = Error();
        // Nobody finalizes the class beforehand, so either thread may meet it open or in the
        // middle of the other's finalization. Neither may fail for that reason or get an object
        // with half-filled tables, which the two calls below would show.
        std::thread t1([&] { first = ClassImpl::Create(cls.GetPointer()); });
        std::thread t2([&] { second = ClassImpl::Create(cls.GetPointer()); });
        t1.join();
        t2.join();
        ASSERT_TRUE(first) << MessageOf(first);
        ASSERT_TRUE(second) << MessageOf(second);
        EXPECT_NE(first.GetValue().GetPointer(), second.GetValue().GetPointer());
        EXPECT_EQ(CallM(first.GetValue().GetPointer(), 1), 1002);
        EXPECT_EQ(CallM(second.GetValue().GetPointer(), 2), 1003);
    }
}

TEST(Registration, AClassDefinitionIsBuiltAndRegistered)
{
    ClassImpl* cls = FindRegisteredClass(Id::FromLiteral("net.zelvo.test.class.registered"));
    ASSERT_NE(cls, nullptr);
    ASSERT_EQ(ClassImpl::GetComponents(cls).GetCount(), 2);
    EXPECT_EQ(ClassImpl::GetComponents(cls)[1]->_descriptor, &g_componentA);
    Result<ObjectRef> object = ClassImpl::Create(cls);
    ASSERT_TRUE(object) << MessageOf(object);
    // This class has A without B on top, so m gives 1000 + 0 with no super call involved.
    EXPECT_EQ(CallM(object.GetValue().GetPointer(), 0), 1000);
    // The static interface reaches the same operations.
    EXPECT_EQ(ClassInterface::GetSize(cls), ClassImpl::GetSize(cls));
    EXPECT_TRUE(ClassInterface::IsFinalized(cls));
}

// ---------------------------------------------------------------------------------------------------------
// The interface histogram
// ---------------------------------------------------------------------------------------------------------

// The histogram's bars: number of classes -> number of interfaces.
std::map<Int, Int> HistogramBars()
{
    // The output is made only while this flag is set, and the flag goes back to its former value
    // right after the call, before the parsing.
    Bool saved = g_showInterfaceHistogram;
    g_showInterfaceHistogram = true;
    CapturedOutput output;
    EXPECT_TRUE(ShowInterfaceHistogram());
    g_showInterfaceHistogram = saved;
    std::map<Int, Int> bars;
    std::vector<std::string> lines = output.Lines();
    EXPECT_FALSE(lines.empty());
    // The guard in the expression matters because EXPECT does not stop the function: with no
    // output, lines[0] would read past the end.
    EXPECT_EQ(lines.empty() ? "" : lines[0], "Histogram for number of classes per interface:");
    for (size_t i = 1; i < lines.size(); ++i)
    {
        long long classes = 0, interfaces = 0;
        // A line has the form "classes: interfaces", so "3: 2" says that two interfaces are
        // implemented by three classes each. The numbers are read as long long, which fits the
        // format whatever type Int is.
        EXPECT_EQ(std::sscanf(lines[i].c_str(), "%lld: %lld", &classes, &interfaces), 2) << lines[i];
        bars[Int(classes)] = Int(interfaces);
    }
    return bars;
}

void MoveInterface(std::map<Int, Int>& bars, Int from, Int to)
{
    // A bar that falls to zero is erased, since a map with a zero entry would not equal one parsed
    // from an output without that line. The bar at from must exist with a positive count: the
    // index operator would create it as 0 and the decrement make it -1.
    if (--bars[from] == 0)
        bars.erase(from);
    ++bars[to];
}

// Registering one more class [object, KBase, the K adapter] moves K from no class to one (its two components
// count once) and the object interface, which every registered class implements, up by one.
TEST(Histogram, CountsTheRegisteredClassesPerInterface)
{
    RegistryImpl* registry = RegistryImpl::Find(CLASS_REGISTRY_ID);
    ASSERT_NE(registry, nullptr);
    const Int registered = RegistryImpl::GetCount(registry);
    std::map<Int, Int> expected = HistogramBars();
    // The object interface belongs to all registered classes, so it stands in the bar whose key is
    // the number of registered classes. The strict check also makes sure that this bar can be
    // moved below.
    ASSERT_GT(expected[registered], 0) << "the object interface";

    Class cls = NewClass("net.zelvo.test.class.histogram");
    ASSERT_TRUE(AddAll(cls, {&g_componentKBase, &g_adapterK}));
    // Finalizing or keeping a class does not make it count; the histogram goes by the class
    // registry, so the class is entered there under its id.
    Result<RegistrationHandle> handle =
        RegistryImpl::Register(registry, Id::FromLiteral("net.zelvo.test.class.histogram"),
                               ForwardingDataPtr::Copy(GetClassReferenceType(), cls));
    ASSERT_TRUE(handle) << MessageOf(handle);
    // Both additions to the class count for K just once: it moves from bar 0 to bar 1 and not to
    // 2. With 5 registered classes, the second move would take the object interface from bar 5 to
    // bar 6.
    MoveInterface(expected, 0, 1);
    MoveInterface(expected, registered, registered + 1);
    EXPECT_EQ(HistogramBars(), expected);
    // Takes the class out of the registry again, so that other tests find the same number of
    // registered classes as before.
    handle.GetValue().Reset();
}

} // namespace
