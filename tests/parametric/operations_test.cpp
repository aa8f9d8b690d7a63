// The value operations of reference, pointer, counted-reference and block instances, on instance records made by
// hand over int32 and fixture element types: text, equality, order and hashes, moves over overlapping ranges,
// counting inline (objects of the class model) and through the element type, the order of a copy that replaces the
// object owning its source, and the defaults of the unique reference.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "classes_support.h"
#include "implementation/parametric_operations_p.h"
#include "zelvo/datatype.h"
#include "zelvo/errorbase.h"
#include "zelvo/hashmap.h"
#include "zelvo/refcount.h"
#include "zelvo/uniquehash.h"
#include "zelvo_test/stringtext.h"

using namespace zelvo;
using namespace classestest;
using zelvotest::Utf8;

namespace
{

// Serves for pointers as it stands and for references with LV_REFERENCE added.
constexpr VALUEKIND POINTER_KIND = VALUEKIND::POINTER_FLAGS | VALUEKIND::ELEMENT_TYPE_AS_ARG | VALUEKIND::ORDERED;
constexpr VALUEKIND STRONG_KIND = VALUEKIND::REF_OR_POINTER | VALUEKIND::STRONG_REFERENCE |
                                  VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ZERO_INITIALIZED |
                                  VALUEKIND::TRIVIALLY_EQUATABLE | VALUEKIND::TRIVIALLY_HASHABLE |
                                  VALUEKIND::ELEMENT_TYPE_AS_ARG | VALUEKIND::ORDERED;
// Unlike STRONG_KIND this has VALUE and lacks the trivially equatable and hashable flags: such a
// reference is compared and hashed by the value it points to, not by its bits.
constexpr VALUEKIND COW_KIND = VALUEKIND::REF_OR_POINTER | VALUEKIND::COW_REFERENCE | VALUEKIND::INT_SIZE_OR_LESS |
                               VALUEKIND::ZERO_INITIALIZED | VALUEKIND::VALUE | VALUEKIND::ELEMENT_TYPE_AS_ARG |
                               VALUEKIND::ORDERED;
constexpr VALUEKIND UNIQUE_KIND = VALUEKIND::REF_OR_POINTER | VALUEKIND::UNIQUE_REFERENCE | VALUEKIND::DEEP_CONSTNESS |
                                  VALUEKIND::ZERO_INITIALIZED | VALUEKIND::ORDERED | VALUEKIND::TRIVIALLY_EQUATABLE |
                                  VALUEKIND::TRIVIALLY_HASHABLE | VALUEKIND::INT_SIZE_OR_LESS |
                                  VALUEKIND::ELEMENT_TYPE_AS_ARG;
constexpr VALUEKIND BLOCK_KIND = VALUEKIND::BLOCK | VALUEKIND::ELEMENT_TYPE_AS_ARG;
constexpr VALUEKIND STRIDED_KIND = VALUEKIND::STRIDED_BLOCK | VALUEKIND::ELEMENT_TYPE_AS_ARG;

const DataTypeImpl& Int32Type()
{
    return GetIntegerDataType(INTEGER_TYPE::INT32);
}

// An instance record as a maker leaves it: the common part over the element, then the kind's operation set.
struct Instance : DataTypeImpl
{
    // The setter runs last, on a record whose size, kind and element type are already filled in.
    // The base is value-initialized first, so fields that neither step sets are zero or null.
    Instance(const char* id, Int size, VALUEKIND kind, const DataTypeImpl& element, void (*set)(DataTypeImpl&))
        : DataTypeImpl{}
    {
        EXPECT_TRUE(Id::Init(_id, id, false));
        _size = size;
        _alignment = 8;
        _valueKind = kind;
        // The records are locals of the tests, so handles to them must not count or free them.
        _flags = FLAG_STATIC;
        _elementType = DataType(&element);
        set(*this);
    }
};

// A copy of a record with the header words of a counted block in front of it, for the handles of Data values (a
// static record is never counted, but a handle may reach the words).
StaticDataTypeStorage Held(const DataTypeImpl& record)
{
    // The record is copied, so a Data value has to use the address of the copy, held._type, as its
    // type, and the storage must outlive that value.
    return StaticDataTypeStorage{{0, 0}, record, "", nullptr};
}

// Fits the two-argument setter to the function pointer Instance takes. With false, counting goes
// through the element type's _addInstanceReference and _releaseInstance, which lets NodeType count
// the calls.
void SetElementCounted(DataTypeImpl& record)
{
    SetCountedReferenceOperations(record, false);
}

// With true, the operations change the count word of the object itself and don't call the element
// type to add a reference.
void SetInlineCounted(DataTypeImpl& record)
{
    SetCountedReferenceOperations(record, true);
}

// The operations ending in Data work on a 64-bit payload word. For a pointer-sized value that word
// is the pointer itself, so a plain slot can be passed as a payload.
UInt64* Payload(void*& slot)
{
    return reinterpret_cast<UInt64*>(&slot);
}

// A non-virtual interface type with a default value: int32's operations, the default 7.
const Int32 g_seven = 7;
const DataTypeImpl& DefaultedType()
{
    static const DataTypeImpl record = []
    {
        // Starting from a copy of int32's record keeps its text, equality and hash working; the
        // id, the kind and the default are then replaced.
        DataTypeImpl made = Int32Type();
        EXPECT_TRUE(Id::Init(made._id, "test.defaulted", false));
        // The kind together with the default makes a null reference stand for 7, in its text and
        // in deep equality.
        made._valueKind = VALUEKIND::NONVIRTUAL_INTERFACE | VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ORDERED;
        // The record keeps a pointer, so the default needs static storage.
        made._defaultValue = &g_seven;
        return made;
    }();
    return record;
}

// The counting fixture: heap instances of a node that may own a reference to another node. Its AddInstanceReference
// and ReleaseInstance count their calls; destroying a node records its value and releases the node it owns.
struct Node
{
    // An owned reference: it is released when this node is destroyed, so whoever stores a node
    // here hands over one count.
    void* next;
    Int32 value;
};
std::atomic<Int> g_nodeAdds{0};
std::atomic<Int> g_nodeReleases{0};
std::string g_destroyed; // the letters of the destroyed nodes, in order ('a' is value 1)

const DataTypeImpl& NodeType();

// Counters and letters are shared by all tests in the file, so a test has to reset them before it
// creates nodes whose counts it checks.
void ResetNodeCounts()
{
    g_nodeAdds = 0;
    g_nodeReleases = 0;
    g_destroyed.clear();
}

const DataTypeImpl& NodeType()
{
    static const DataTypeImpl record = []
    {
        DataTypeImpl made{};
        EXPECT_TRUE(Id::Init(made._id, "test.node", false));
        made._size = Int(sizeof(Node));
        made._alignment = 8;
        made._flags = DataTypeImpl::FLAG_STATIC;
        // The defaults go in first and the fixture's own functions replace some of them; the other
        // way round the defaults would overwrite the counting.
        DataTypeImpl::SetDefaultOperations(made);
        made._construct = [](const DataTypeImpl*, void* destination, Int stride, Int count)
        {
            for (Int i = 0; i < count; ++i)
                *detail::At<Node>(destination, stride, i) = Node{nullptr, 0};
        };
        made._destruct = [](const DataTypeImpl* type, void* destination, Int stride, Int count)
        {
            for (Int i = 0; i < count; ++i)
            {
                Node* node = detail::At<Node>(destination, stride, i);
                // Value 1 gives 'a', 2 gives 'b' and so on. The letter is added before the owned
                // node is released, so an owner comes before what it owned: "ab" for node 1 owning
                // node 2.
                g_destroyed += char('a' + node->value - 1);
                // The pointer is cleared before the release, so the slot no longer names the owned
                // node while that node may be going away. The release goes through the type's own
                // function and is therefore counted as well.
                if (void* next = std::exchange(node->next, nullptr))
                    type->_releaseInstance(type, next);
            }
        };
        // The call is counted and then passed to the default, so the count word in front of the
        // node changes as for an ordinary type and both can be checked.
        made._addInstanceReference = [](const DataTypeImpl* type, const void* instance)
        {
            ++g_nodeAdds;
            DataTypeImpl::DefaultAddInstanceReference(type, instance);
        };
        // When the default takes the last reference away, it runs _destruct above, which may come
        // back here for the owned node; the counter then rises once for each node.
        made._releaseInstance = [](const DataTypeImpl* type, const void* instance)
        {
            ++g_nodeReleases;
            DataTypeImpl::DefaultReleaseInstance(type, instance);
        };
        made._toString = [](const DataTypeImpl*, const void* value, const FormatStatement*) -> String
        { return String::IntToString(static_cast<const Node*>(value)->value); };
        return made;
    }();
    return record;
}

// A node with one reference, the caller's.
Node* NewNode(Int32 value, void* next = nullptr)
{
    // The new instance starts with a count of one. A node passed as next is stored without adding
    // to its count, so the caller's reference to it moves into the new node.
    Result<void*> made = NodeType()._newInstance(&NodeType());
    EXPECT_TRUE(made);
    auto* node = static_cast<Node*>(made.GetValue());
    node->value = value;
    node->next = next;
    return node;
}

// The letters of slots holding nodes ("_" for null).
std::string NodeLetters(void* const* slots, Int count)
{
    std::string letters;
    // A null slot gives '_', which marks the place a move has emptied.
    for (Int i = 0; i < count; ++i)
        letters += slots[i] ? char('a' + static_cast<const Node*>(slots[i])->value - 1) : '_';
    return letters;
}

// The letters of slots pointing at int32 values 1 to 4.
std::string ValueLetters(void* const* slots, Int count)
{
    // The slots point at plain integers here, so nothing is counted; 1 reads as 'a' and 4 as 'd',
    // the same letters the node version gives, which lets both move tests share one table.
    std::string letters;
    for (Int i = 0; i < count; ++i)
        letters += slots[i] ? char('a' + *static_cast<const Int32*>(slots[i]) - 1) : '_';
    return letters;
}

// ---------------------------------------------------------------------------------------------------------
// References and pointers
// ---------------------------------------------------------------------------------------------------------

TEST(References, ToString)
{
    Instance pointer("int32*", 8, POINTER_KIND, Int32Type(), &SetReferenceOperations);
    Instance defaulted("test.defaulted&", 8, POINTER_KIND | VALUEKIND::LV_REFERENCE, DefaultedType(),
                       &SetReferenceOperations);
    Int32 five = 5;
    struct Row
    {
        const char* name;
        const DataTypeImpl* type;
        const void* pointer;
        const char* expected;
    };
    const Row rows[] = {
        {"null pointer", &pointer, nullptr, "nullptr"},
        {"pointer to 5", &pointer, &five, "5"},
        {"null reference to a type with a default", &defaulted, nullptr, "7"},
        {"reference to 5 of that type", &defaulted, &five, "5"},
    };
    // The operations take the address of the value, and the value is itself a pointer, hence the
    // address of the row's pointer.
    for (const Row& row : rows)
        EXPECT_EQ(Utf8(row.type->_toString(row.type, &row.pointer, nullptr)), row.expected) << row.name;
}

TEST(References, EqualityAndOrder)
{
    Instance pointer("int32*", 8, POINTER_KIND, Int32Type(), &SetReferenceOperations);
    Instance defaulted("test.defaulted&", 8, POINTER_KIND | VALUEKIND::LV_REFERENCE, DefaultedType(),
                       &SetReferenceOperations);
    // Two equal values in one array have a known address order, the first below the second, so
    // LESS and GREATER can be written into the table.
    Int32 fives[2] = {5, 5};
    Int32 seven = 7;
    const void* none = nullptr;
    struct Row
    {
        const char* name;
        const DataTypeImpl* type;
        const void* a;
        const void* b;
        EQUALITY mode;
        bool equal;
        COMPARERESULT order;
    };
    // Order goes by address even where deep equality goes by value: two fives at different
    // addresses are deeply equal and still LESS or GREATER. Null comes before any other pointer,
    // also where it stands for a default that equals the other side.
    const Row rows[] = {
        {"equal values, shallow", &pointer, &fives[0], &fives[1], EQUALITY::SHALLOW, false, COMPARERESULT::LESS},
        {"equal values, deep", &pointer, &fives[0], &fives[1], EQUALITY::DEEP, true, COMPARERESULT::LESS},
        {"reversed", &pointer, &fives[1], &fives[0], EQUALITY::DEEP, true, COMPARERESULT::GREATER},
        {"the same pointer", &pointer, &fives[0], &fives[0], EQUALITY::SHALLOW, true, COMPARERESULT::EQUAL},
        {"two nulls", &pointer, none, none, EQUALITY::SHALLOW, true, COMPARERESULT::EQUAL},
        {"null against non-null, deep", &pointer, none, &fives[0], EQUALITY::DEEP, false, COMPARERESULT::LESS},
        {"null standing for the default, deep", &defaulted, none, &seven, EQUALITY::DEEP, true, COMPARERESULT::LESS},
        {"null standing for the default, shallow", &defaulted, none, &seven, EQUALITY::SHALLOW, false,
         COMPARERESULT::LESS},
    };
    for (const Row& row : rows)
    {
        EXPECT_EQ(row.type->_isEqual(row.type, &row.a, &row.b, row.mode), row.equal) << row.name;
        EXPECT_EQ(row.type->_compare(row.type, &row.a, &row.b), row.order) << row.name;
    }
}

TEST(References, HashesArePointerHashes)
{
    Instance pointer("int32*", 8, POINTER_KIND, Int32Type(), &SetReferenceOperations);
    Int32 five = 5;
    // Null takes the same path as any other pointer and is expected to give the pointer hash of
    // null. The counted references further down differ: there a null hashes to 0.
    for (const void* value : {static_cast<const void*>(&five), static_cast<const void*>(nullptr)})
    {
        EXPECT_EQ(pointer._getHashCode(&pointer, &value), PointerHash(value));
        EXPECT_EQ(pointer._getUniqueHashCode(&pointer, &value),
                  GetPointerUniqueHashCode(UInt64(reinterpret_cast<UIntPtr>(value))));
    }
}

TEST(References, DataValuesAndAbstractTypes)
{
    Instance pointer("int32*", 8, POINTER_KIND, Int32Type(), &SetReferenceOperations);
    // The same record with the ABSTRACT flag added; the flag alone makes _initData refuse, with
    // the record's id in the message.
    Instance abstract("test.abstract*", 8, POINTER_KIND | VALUEKIND::ABSTRACT, Int32Type(), &SetReferenceOperations);
    UInt64 payload = 1;
    ExpectError(abstract._initData(&abstract, &payload), CORE_ERROR::ILLEGAL_ARGUMENT,
                "Can't create a Data object for abstract type test.abstract*.");

    Int32 five = 5;
    StaticDataTypeStorage held = Held(pointer);
    Data data;
    ASSERT_TRUE(Data::Init(data, DataType(&held._type)));
    // The payload is the pointer itself, so a zero word is a null pointer.
    EXPECT_EQ(*data.GetPayload(), 0u) << "a new value is null";
    const Int32* address = &five;
    // The value has the type of the held copy, so the setter is given that record and not the
    // local one it was copied from.
    ASSERT_TRUE(data.SetValue(held._type, address));
    Data copy;
    ASSERT_TRUE(Data::CopyFrom(copy, data));
    // Copying the value copies the address and not the integer, so both values point at the same
    // five.
    EXPECT_EQ(*copy.GetPayload(), UInt64(reinterpret_cast<UIntPtr>(&five)));
    EXPECT_EQ(Utf8(Data::ToString(copy)), "5");
}

// The rows of overlapping moves over four slots that hold a, b, c and d: where the destination and the source
// start, their common stride, the count, the slots afterwards and (for counted references) what was released.
struct MoveRow
{
    const char* name;
    // Destination and source are slot indices. The stride is in bytes, so 8 is one slot forward
    // and -8 one slot back.
    Int destination;
    Int source;
    Int stride;
    Int count;
    const char* slots;
    const char* released;
};
// In the first row c must move to slot 3 before b moves to slot 2, or c would be overwritten
// unread. In general the last value goes first when the destination lies ahead of the source in
// the direction of the stride. With stride -8 from slot 3 to slot 2 this again means starting at
// the last value: b over a, then c, then d, which leaves "bcd_".
const MoveRow MOVE_ROWS[] = {
    {"three values onto the source + 8 (from the last value)", 1, 0, 8, 3, "_abc", "d"},
    {"three values onto the source - 8", 0, 1, 8, 3, "bcd_", "a"},
    {"negative strides, onto the source - 8", 2, 3, -8, 3, "bcd_", "a"},
    {"negative strides, three values onto the source + 8", 3, 2, -8, 3, "_abc", "d"},
    {"a range onto itself", 0, 0, 8, 4, "abcd", ""},
};

TEST(References, MoveFromOverlappingRanges)
{
    Instance pointer("int32*", 8, POINTER_KIND, Int32Type(), &SetReferenceOperations);
    Int32 values[4] = {1, 2, 3, 4};
    for (const MoveRow& row : MOVE_ROWS)
    {
        // Refilled for each row, since a move leaves null in the source slots it doesn't write
        // again.
        void* slots[4] = {&values[0], &values[1], &values[2], &values[3]};
        pointer._moveFrom(&pointer, &slots[row.destination], row.stride, &slots[row.source], row.stride, row.count);
        // Plain pointers own nothing, so the column of released nodes isn't used here.
        EXPECT_EQ(ValueLetters(slots, 4), row.slots) << row.name;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Counted references
// ---------------------------------------------------------------------------------------------------------

TEST(CountedReferences, InlineCountingUsesTheObjectsCountWord)
{
    DataTypeImpl objectType{};
    EXPECT_TRUE(Id::Init(objectType._id, "test.object", false));
    objectType._size = 8;
    objectType._valueKind = VALUEKIND::VIRTUAL_INTERFACE | VALUEKIND::ABSTRACT;
    objectType._flags = DataTypeImpl::FLAG_STATIC;
    // The element type gets default operations only and is abstract: no instance is made from this
    // record, the object comes from the class below.
    DataTypeImpl::SetDefaultOperations(objectType);
    Instance strong("test.object-R", 8, STRONG_KIND | VALUEKIND::OBJECT_REF, objectType, &SetInlineCounted);

    Class cls = NewClass("net.zelvo.test.parametric.counted");
    ASSERT_TRUE(AddAll(cls, {&classesfixture::g_componentA, &classesfixture::g_componentCounted}));
    Result<ObjectRef> made = ClassImpl::Create(cls.GetPointer());
    ASSERT_TRUE(made) << MessageOf(made);
    ObjectRef handle = std::move(made).GetValue();
    // The raw pointer adds no reference; the handle keeps the object alive until it is
    // disconnected below.
    void* object = handle.GetPointer();
    // The tests compare with this starting word, so they don't depend on how many references the
    // creation itself left.
    UInt64 held = ReferenceCountWord(object);

    void* slots[2] = {};
    // A source stride of 0 reads the same pointer for both elements, so one object is copied into
    // two slots and gains two references.
    ASSERT_TRUE(strong._copyFrom(&strong, slots, 8, &object, 0, 2));
    EXPECT_EQ(ReferenceCountWord(object), held + 2 * REFERENCE_ONE) << "each copy counts";
    ASSERT_TRUE(strong._copyFrom(&strong, slots, 8, &object, 0, 1));
    EXPECT_EQ(ReferenceCountWord(object), held + 2 * REFERENCE_ONE) << "the same pointer again changes nothing";
    strong._destruct(&strong, slots, 8, 2);
    EXPECT_EQ(ReferenceCountWord(object), held);
    EXPECT_EQ(slots[0], nullptr);
    EXPECT_EQ(slots[1], nullptr);

    // The handle's reference goes to a slot; the slot's release is the last one.
    Int destructs = classesfixture::g_countedDestructs;
    // Disconnecting gives the pointer up without releasing it. Nothing is added for the slot, so
    // the count stays as it was while the owner changes.
    slots[0] = handle.Disconnect();
    strong._destruct(&strong, slots, 8, 1);
    EXPECT_EQ(classesfixture::g_countedDestructs.load(), destructs + 1) << "the last release destroyed the object";
}

TEST(CountedReferences, ElementCountingGoesThroughTheElementType)
{
    Instance strong("test.node-R", 8, STRONG_KIND, NodeType(), &SetElementCounted);
    ResetNodeCounts();
    void* node = NewNode(1);
    void* slots[2] = {};
    ASSERT_TRUE(strong._copyFrom(&strong, slots, 8, &node, 0, 2));
    EXPECT_EQ(g_nodeAdds.load(), 2);
    // One reference from the creation and one for each of the two slots.
    EXPECT_EQ(ReferenceCountWord(node), 3 * REFERENCE_ONE);
    ASSERT_TRUE(strong._copyFrom(&strong, slots, 8, &node, 0, 1));
    // Checking adds and releases separately shows that no pair of calls took place; an add
    // followed by a release would leave the same count word.
    EXPECT_EQ(g_nodeAdds.load(), 2) << "the same pointer again changes nothing";
    EXPECT_EQ(g_nodeReleases.load(), 0);
    EXPECT_EQ(ReferenceCountWord(node), 3 * REFERENCE_ONE);
    strong._destruct(&strong, slots, 8, 2);
    EXPECT_EQ(g_nodeReleases.load(), 2);
    EXPECT_EQ(ReferenceCountWord(node), REFERENCE_ONE);
    // The creator's reference passes to the slot without an add, so the next release brings the
    // count from one to zero.
    slots[0] = node;
    strong._destruct(&strong, slots, 8, 1);
    EXPECT_EQ(g_destroyed, "a") << "the last release destroyed the node";
}

TEST(CountedReferences, EqualityOrderAndHashes)
{
    const DataTypeImpl& int32 = Int32Type();
    Instance strong("int32-R", 8, STRONG_KIND, int32, &SetElementCounted);
    Instance cow("int32-C", 8, COW_KIND, int32, &SetElementCounted);
    // Each integer starts with one reference, which nothing below adds to; the comparisons and
    // hashes just read it.
    auto newInt = [&](Int32 value)
    {
        void* instance = int32._newInstance(&int32).GetValue();
        *static_cast<Int32*>(instance) = value;
        return instance;
    };
    void* five = newInt(5);
    void* otherFive = newInt(5);
    void* none = nullptr;
    // Separate heap blocks have no fixed address order, so the expected order is worked out at run
    // time, unlike in the array case above.
    COMPARERESULT byAddress = UIntPtr(five) < UIntPtr(otherFive) ? COMPARERESULT::LESS : COMPARERESULT::GREATER;
    struct Row
    {
        const char* name;
        const DataTypeImpl* type;
        void* a;
        void* b;
        EQUALITY mode;
        bool equal;
        COMPARERESULT order;
    };
    // For equal values at different addresses, strong references differ in shallow mode and are
    // equal in deep mode, but keep an address order in both. Copy-on-write references are equal
    // even in shallow mode and compare as EQUAL. A null is never equal to a non-null and orders
    // before it in either kind.
    const Row rows[] = {
        {"two null strong references", &strong, none, none, EQUALITY::SHALLOW, true, COMPARERESULT::EQUAL},
        {"strong null against non-null, shallow", &strong, none, five, EQUALITY::SHALLOW, false, COMPARERESULT::LESS},
        {"strong null against non-null, deep", &strong, none, five, EQUALITY::DEEP, false, COMPARERESULT::LESS},
        {"strong, equal values, shallow", &strong, five, otherFive, EQUALITY::SHALLOW, false, byAddress},
        {"strong, equal values, deep", &strong, five, otherFive, EQUALITY::DEEP, true, byAddress},
        {"cow, equal values, shallow", &cow, five, otherFive, EQUALITY::SHALLOW, true, COMPARERESULT::EQUAL},
        {"cow null against non-null", &cow, none, five, EQUALITY::SHALLOW, false, COMPARERESULT::LESS},
        {"cow non-null against null", &cow, five, none, EQUALITY::DEEP, false, COMPARERESULT::GREATER},
    };
    for (const Row& row : rows)
    {
        EXPECT_EQ(row.type->_isEqual(row.type, &row.a, &row.b, row.mode), row.equal) << row.name;
        EXPECT_EQ(row.type->_compare(row.type, &row.a, &row.b), row.order) << row.name;
    }

    EXPECT_EQ(strong._getHashCode(&strong, &none), 0u) << "a null strong reference";
    // No value can be hashed here, so null gives a fixed 0 and the element type isn't asked.
    EXPECT_EQ(cow._getHashCode(&cow, &none), 0u) << "a null cowref";
    EXPECT_TRUE(cow._getUniqueHashCode(&cow, &none).IsZero()) << "a null cowref";
    EXPECT_EQ(strong._getHashCode(&strong, &five), PointerHash(five));
    EXPECT_EQ(cow._getHashCode(&cow, &five), int32._getHashCode(&int32, five)) << "a cowref hashes its value";
    // Equal values at two addresses must hash alike, because equality for this kind goes by value.
    EXPECT_EQ(cow._getUniqueHashCode(&cow, &five), cow._getUniqueHashCode(&cow, &otherFive));
    EXPECT_EQ(Utf8(cow._toString(&cow, &five, nullptr)), "5");
    EXPECT_EQ(Utf8(cow._toString(&cow, &none, nullptr)), "nullptr");

    // The two references from the creation move into an array, and one destruct call releases both
    // integers.
    void* slots[2] = {five, otherFive};
    strong._destruct(&strong, slots, 8, 2);
}

TEST(CountedReferences, MoveFromOverlappingRanges)
{
    Instance strong("test.node-R", 8, STRONG_KIND, NodeType(), &SetElementCounted);
    for (const MoveRow& row : MOVE_ROWS)
    {
        ResetNodeCounts();
        // The slots hold the only reference to each node, so a node that is overwritten without
        // having been moved is destroyed at once and leaves its letter.
        void* slots[4] = {NewNode(1), NewNode(2), NewNode(3), NewNode(4)};
        strong._moveFrom(&strong, &slots[row.destination], row.stride, &slots[row.source], row.stride, row.count);
        EXPECT_EQ(NodeLetters(slots, 4), row.slots) << row.name;
        // Exactly the node whose slot is overwritten and which isn't itself moved may go: d in the
        // first row, a in the second, none when the range is moved onto itself.
        EXPECT_EQ(g_destroyed, row.released) << row.name;
        // A move hands the count over: an extra add would leave two here, and a source not set to
        // null would leave two slots sharing one count.
        for (void* slot : slots)
            EXPECT_TRUE(!slot || ReferenceCountWord(slot) == REFERENCE_ONE)
                << row.name << ": every slot owns its count";
        // Destruct skips the slot that the move left null and releases the rest.
        strong._destruct(&strong, slots, 8, 4);
        // One node gone by the move and three by this call, or four by this call for the range
        // moved onto itself; a larger number would mean a node was released twice.
        EXPECT_EQ(g_destroyed.size(), 4u) << row.name << ": every node destroyed once";
    }
}

TEST(CountedReferences, CopyWhenTheOldObjectHoldsTheOnlyReferenceToTheNewOne)
{
    Instance strong("test.node-R", 8, STRONG_KIND, NodeType(), &SetElementCounted);
    struct Row
    {
        const char* name;
        // The source is passed by reference because it lies inside the object the target owns:
        // releasing that object destroys the place the new pointer is read from.
        void (*copy)(const DataTypeImpl* type, void*& target, void*& source);
    };
    const Row rows[] = {
        {"CopyFrom", [](const DataTypeImpl* type, void*& target, void*& source)
         { EXPECT_TRUE(type->_copyFrom(type, &target, 0, &source, 0, 1)); }},
        {"CopyFromData", [](const DataTypeImpl* type, void*& target, void*& source)
         { EXPECT_TRUE(type->_copyFromData(type, Payload(target), Payload(source))); }},
    };
    for (const Row& row : rows)
    {
        ResetNodeCounts();
        Node* inner = NewNode(2);
        Node* outer = NewNode(1, inner); // the only reference to inner
        void* slot = outer;              // the only reference to outer
        // The copy must read inner and add its reference before it releases outer. The count of
        // inner then goes from 1 to 2 and back to 1 as outer lets go. With the release first,
        // inner would die along with outer and the slot would hold a dead pointer.
        row.copy(&strong, slot, outer->next);
        EXPECT_EQ(slot, inner) << row.name;
        // A "b" here would mean that inner was destroyed together with its owner.
        EXPECT_EQ(g_destroyed, "a") << row.name << ": the old object went";
        EXPECT_EQ(ReferenceCountWord(inner), REFERENCE_ONE) << row.name << ": the slot owns the new one";
        strong._destruct(&strong, &slot, 8, 1);
        EXPECT_EQ(g_destroyed, "ab") << row.name;
    }
}

TEST(CountedReferences, MoveFromDataOntoItselfChangesNothing)
{
    Instance strong("test.node-R", 8, STRONG_KIND, NodeType(), &SetElementCounted);
    ResetNodeCounts();
    void* node = NewNode(5);
    void* slot = node;
    // Both arguments are the same word. A move that releases the target and clears the source
    // without comparing them would destroy the node or lose the pointer.
    strong._moveFromData(&strong, Payload(slot), Payload(slot));
    EXPECT_EQ(slot, node);
    EXPECT_EQ(ReferenceCountWord(node), REFERENCE_ONE);
    EXPECT_EQ(g_nodeReleases.load(), 0);
    EXPECT_TRUE(g_destroyed.empty());

    void* other = nullptr;
    // The target is null, so nothing is released; the pointer and its single count change place
    // and the source becomes null.
    strong._moveFromData(&strong, Payload(other), Payload(slot));
    EXPECT_EQ(other, node) << "a move to another payload takes the pointer";
    EXPECT_EQ(slot, nullptr);
    strong._destructData(&strong, Payload(other));
    EXPECT_EQ(other, nullptr);
    // Value 5 gives 'a' + 5 - 1, the letter 'e'.
    EXPECT_EQ(g_destroyed, "e");
}

// ---------------------------------------------------------------------------------------------------------
// Unique references
// ---------------------------------------------------------------------------------------------------------

Error ErrorOf(const Result<void>& result)
{
    return result ? Error() : result.GetError();
}

TEST(UniqueReferences, ValueOperationsReportNotImplemented)
{
    Instance unique("int32-U", 8, UNIQUE_KIND, Int32Type(), &SetUniqueReferenceOperations);
    using Run = Error (*)(const DataTypeImpl* t, UInt64* a, UInt64* b);
    struct Row
    {
        const char* operation;
        const char* stop;  // the operation named by the first "Stop" line, or null for none
        const char* error; // the message of the FunctionNotImplementedError answered, or null for none
        Run run;
    };
    // Shared by three rows, because both data forms of the copy end in CopyFrom and answer its
    // error.
    constexpr const char* COPY_FROM = "Function CopyFrom not implemented by int32-U.";
    // The table also shows how the operations build on each other: MoveFrom destructs its target
    // first, so the stop names Destruct, and CopyConstructData runs Construct before it fails in
    // CopyFrom, so it has both a stop and an error.
    const Row rows[] = {
        {"Construct", "Construct", nullptr,
         [](const DataTypeImpl* t, UInt64* a, UInt64*)
         {
             t->_construct(t, a, 0, 1);
             return Error();
         }},
        {"Destruct", "Destruct", nullptr,
         [](const DataTypeImpl* t, UInt64* a, UInt64*)
         {
             t->_destruct(t, a, 0, 1);
             return Error();
         }},
        {"MoveConstruct", "MoveConstruct", nullptr,
         [](const DataTypeImpl* t, UInt64* a, UInt64* b)
         {
             t->_moveConstruct(t, a, 0, b, 0, 1);
             return Error();
         }},
        {"MoveFrom", "Destruct", nullptr,
         [](const DataTypeImpl* t, UInt64* a, UInt64* b)
         {
             t->_moveFrom(t, a, 0, b, 0, 1);
             return Error();
         }},
        {"CopyFrom", nullptr, COPY_FROM,
         [](const DataTypeImpl* t, UInt64* a, UInt64* b) { return ErrorOf(t->_copyFrom(t, a, 0, b, 0, 1)); }},
        {"IsEqual", "IsEqual", nullptr,
         [](const DataTypeImpl* t, UInt64* a, UInt64* b)
         {
             // Operations that can't answer an error print the stop line and give a neutral
             // result: not equal, incomparable, or a hash of zero.
             EXPECT_FALSE(t->_isEqual(t, a, b, EQUALITY::DEEP));
             return Error();
         }},
        {"Compare", "Compare", nullptr,
         [](const DataTypeImpl* t, UInt64* a, UInt64* b)
         {
             EXPECT_EQ(t->_compare(t, a, b), COMPARERESULT::INCOMPARABLE);
             return Error();
         }},
        {"GetHashCode", "GetHashCode", nullptr,
         [](const DataTypeImpl* t, UInt64* a, UInt64*)
         {
             EXPECT_EQ(t->_getHashCode(t, a), 0u);
             return Error();
         }},
        {"GetUniqueHashCode", "GetUniqueHashCode", nullptr,
         [](const DataTypeImpl* t, UInt64* a, UInt64*)
         {
             EXPECT_TRUE(t->_getUniqueHashCode(t, a).IsZero());
             return Error();
         }},
        {"DescribeIO", nullptr, "Function DescribeIO not implemented by int32-U.",
         [](const DataTypeImpl* t, UInt64*, UInt64*) { return ErrorOf(t->_describeIO(t, nullptr)); }},
        {"NewInstance", "Construct", nullptr,
         [](const DataTypeImpl* t, UInt64*, UInt64*)
         {
             // The allocation succeeds although Construct only reports, so a block comes back that
             // this row has to free itself.
             Result<void*> made = t->_newInstance(t);
             if (!made)
                 return made.GetError();
             HookFree(made.GetValue());
             return Error();
         }},
        {"InitData", "Construct", nullptr,
         [](const DataTypeImpl* t, UInt64* a, UInt64*) { return ErrorOf(t->_initData(t, a)); }},
        {"DestructData", "Destruct", nullptr,
         [](const DataTypeImpl* t, UInt64* a, UInt64*)
         {
             t->_destructData(t, a);
             return Error();
         }},
        {"CopyFromData", nullptr, COPY_FROM,
         [](const DataTypeImpl* t, UInt64* a, UInt64* b) { return ErrorOf(t->_copyFromData(t, a, b)); }},
        {"CopyConstructData", "Construct", COPY_FROM,
         [](const DataTypeImpl* t, UInt64* a, UInt64* b) { return ErrorOf(t->_copyConstructData(t, a, b)); }},
        {"MoveFromData", "Destruct", nullptr,
         [](const DataTypeImpl* t, UInt64* a, UInt64* b)
         {
             t->_moveFromData(t, a, b);
             return Error();
         }},
        {"MoveConstructData", "MoveConstruct", nullptr,
         [](const DataTypeImpl* t, UInt64* a, UInt64* b)
         {
             t->_moveConstructData(t, a, b);
             return Error();
         }},
        {"IsEqualData", "IsEqual", nullptr,
         [](const DataTypeImpl* t, UInt64* a, UInt64* b)
         {
             EXPECT_FALSE(t->_isEqualData(t, a, b, EQUALITY::SHALLOW));
             return Error();
         }},
    };
    for (const Row& row : rows)
    {
        // Both words start as null in each row, so no row sees what an earlier one left.
        UInt64 a = 0;
        UInt64 b = 0;
        // Capturing begins before the operation and is set up anew for each row, so the lines read
        // afterwards belong to this operation alone.
        CapturedOutput output;
        Error error = row.run(&unique, &a, &b);
        std::vector<std::string> lines = CapturedOutput::Lines();
        if (row.stop)
        {
            // A fatal check, because the next lines read lines[0].
            ASSERT_FALSE(lines.empty()) << row.operation;
            std::string expected = std::string("Stop: Function ") + row.stop + " not implemented by int32-U.";
            EXPECT_NE(lines[0].find(expected), std::string::npos) << row.operation << ": " << lines[0];
        }
        else
            EXPECT_TRUE(lines.empty()) << row.operation;
        if (row.error)
            ExpectError(Result<void>(error), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, row.error);
        else
            EXPECT_FALSE(error) << row.operation;
    }

    // ToString, the counting of heap instances and GetDataPtr work.
    CapturedOutput output;
    UInt64 value = 0;
    // A search that may only match at position 0 is a test for the beginning; what follows the
    // bracket is left open.
    EXPECT_EQ(Utf8(unique._toString(&unique, &value, nullptr)).rfind("int32-U(", 0), 0u);
    EXPECT_EQ(unique._getDataPtr(&unique, &value), &value);
    void* instance = HookAlloc(8, true, nullptr);
    // The count word lies in front of the block and has to be set by hand, since the memory comes
    // straight from the allocator and not from _newInstance.
    SetReferenceCountWord(instance, REFERENCE_ONE);
    unique._addInstanceReference(&unique, instance);
    EXPECT_EQ(ReferenceCountWord(instance), 2 * REFERENCE_ONE);
    // The count goes 1, 2, 1 and never reaches zero, so the release doesn't get to Destruct, which
    // would print a stop line; the block is then freed directly.
    unique._releaseInstance(&unique, instance);
    EXPECT_EQ(ReferenceCountWord(instance), REFERENCE_ONE);
    HookFree(instance);
    EXPECT_TRUE(CapturedOutput::Lines().empty());
}

// ---------------------------------------------------------------------------------------------------------
// Blocks
// ---------------------------------------------------------------------------------------------------------

struct BlockValue
{
    const void* data;
    Int count;
};
// The same with the distance between elements in bytes as a third word, 24 bytes in all; 8 over
// int32 values visits every second one.
struct StridedValue
{
    const void* data;
    Int count;
    Int stride;
};

TEST(Blocks, ToString)
{
    Instance block("int32-B", 16, BLOCK_KIND, Int32Type(), &SetBlockOperations);
    Instance strided("int32-S", 24, STRIDED_KIND, Int32Type(), &SetBlockOperations);
    const Int32 values[] = {1, 2, 3};
    // The 99s lie between the elements; if the stride were ignored, the text would read {1,99}.
    const Int32 spaced[] = {1, 99, 2, 99};
    const BlockValue dense{values, 3};
    const BlockValue empty{nullptr, 0};
    const StridedValue everyOther{spaced, 2, 8};
    EXPECT_EQ(Utf8(block._toString(&block, &dense, nullptr)), "{1,2,3}");
    EXPECT_EQ(Utf8(block._toString(&block, &empty, nullptr)), "{}");
    EXPECT_EQ(Utf8(strided._toString(&strided, &everyOther, nullptr)), "{1,2}");
}

TEST(Blocks, EqualityAndOrder)
{
    Instance block("int32-B", 16, BLOCK_KIND, Int32Type(), &SetBlockOperations);
    Instance strided("int32-S", 24, STRIDED_KIND, Int32Type(), &SetBlockOperations);
    const Int32 spaced[] = {1, 99, 2, 99};
    const Int32 dense[] = {1, 2};
    const StridedValue everyOther{spaced, 2, 8};
    // Stride 4 is the size of an int32, so these elements lie side by side.
    const StridedValue packed{dense, 2, 4};
    // Equality goes by the elements in shallow mode too: neither the addresses nor the strides of
    // the two blocks agree.
    EXPECT_TRUE(strided._isEqual(&strided, &everyOther, &packed, EQUALITY::SHALLOW));
    EXPECT_EQ(strided._compare(&strided, &everyOther, &packed), COMPARERESULT::EQUAL);

    struct Row
    {
        std::vector<Int32> a;
        std::vector<Int32> b;
        COMPARERESULT order;
    };
    // The first differing element decides, and the length counts only when one block is the
    // beginning of the other. {1, 3} is greater than {1, 2, 9} because 3 > 2, although it is
    // shorter.
    const Row rows[] = {
        {{}, {1}, COMPARERESULT::LESS},
        {{1}, {}, COMPARERESULT::GREATER},
        {{}, {}, COMPARERESULT::EQUAL},
        {{1, 2}, {1, 2, 3}, COMPARERESULT::LESS},
        {{1, 3}, {1, 2, 9}, COMPARERESULT::GREATER},
        {{1, 2}, {1, 2}, COMPARERESULT::EQUAL},
    };
    for (const Row& row : rows)
    {
        // An empty vector may give a null pointer here; with a count of 0 there is no element to
        // read.
        const BlockValue a{row.a.data(), Int(row.a.size())};
        const BlockValue b{row.b.data(), Int(row.b.size())};
        std::string name = ::testing::PrintToString(row.a) + " against " + ::testing::PrintToString(row.b);
        EXPECT_EQ(block._compare(&block, &a, &b), row.order) << name;
        EXPECT_EQ(block._isEqual(&block, &a, &b, EQUALITY::DEEP), row.order == COMPARERESULT::EQUAL) << name;
    }
}

TEST(Blocks, CopiesKeepTheStrideAndConstructGivesZero)
{
    Instance strided("int32-S", 24, STRIDED_KIND, Int32Type(), &SetBlockOperations);
    const Int32 spaced[] = {1, 99, 2, 99};
    const StridedValue source{spaced, 2, 8};
    StridedValue copied{};
    // One value is copied, so strides of 0 do for both sides. They are the distances between block
    // values and have nothing to do with the stride of 8 stored inside the value.
    ASSERT_TRUE(strided._copyFrom(&strided, &copied, 0, &source, 0, 1));
    EXPECT_EQ(copied.data, source.data);
    EXPECT_EQ(copied.count, 2);
    EXPECT_EQ(copied.stride, 8);

    StaticDataTypeStorage held = Held(strided);
    Data data;
    ASSERT_TRUE(Data::Init(data, DataType(&held._type)));
    // The 24-byte value is larger than one payload word, so it is read and written through its
    // address.
    auto* value = static_cast<StridedValue*>(data.GetValueAddress());
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->data, nullptr);
    EXPECT_EQ(value->count, 0);
    EXPECT_EQ(value->stride, 0) << "Construct gives stride 0";
    *value = source;
    Data copy;
    ASSERT_TRUE(Data::CopyFrom(copy, data));
    // Read from the second value, so this shows that all three words were copied, not just pointer
    // and count.
    EXPECT_EQ(static_cast<StridedValue*>(copy.GetValueAddress())->stride, 8) << "a copy keeps its stride";
    EXPECT_TRUE(Data::IsEqual(copy, data));
}

TEST(Blocks, Hashes)
{
    const DataTypeImpl& int32 = Int32Type();
    Instance block("int32-B", 16, BLOCK_KIND, int32, &SetBlockOperations);
    Instance strided("int32-S", 24, STRIDED_KIND, int32, &SetBlockOperations);
    const Int32 values[] = {1, 2, 3};
    const BlockValue dense{values, 3};
    const BlockValue empty{nullptr, 0};
    EXPECT_EQ(block._getHashCode(&block, &empty), 0u);
    // Each step multiplies the hash so far and adds the element's hash plus one. The one makes an
    // element whose own hash is 0 still count, so a block holding only such an element gives 1 and
    // not the 0 of an empty block.
    UInt64 expected = 0;
    for (const Int32& value : values)
        expected = expected * 0xbf58476d1ce4e5b9ull + int32._getHashCode(&int32, &value) + 1;
    EXPECT_EQ(block._getHashCode(&block, &dense), expected);

    // Three int32 values side by side are 12 bytes, hashed in one go.
    EXPECT_EQ(block._getUniqueHashCode(&block, &dense), ComputeUniqueHash(values, Int(sizeof(values))))
        << "one hash over the bytes of a dense block";
    EXPECT_TRUE(block._getUniqueHashCode(&block, &empty).IsZero());
    const Int32 spaced[] = {1, 99, 2, 99};
    const StridedValue everyOther{spaced, 2, 8};
    // The strided block visits 1 and 2, which are also the first 8 bytes of the dense array, so
    // both must give the same hash: the 99s in the gaps may not enter it.
    EXPECT_EQ(strided._getUniqueHashCode(&strided, &everyOther), ComputeUniqueHash(values, 8))
        << "element by element, the same bytes hash alike";
}

TEST(Blocks, DescribeIOIsNotImplemented)
{
    Instance block("int32-B", 16, BLOCK_KIND, Int32Type(), &SetBlockOperations);
    Result<void> described = block._describeIO(&block, nullptr);
    ExpectError(described, CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);
    // This error has no text, unlike the unique reference's, which names the function and the
    // type; null and an empty string both pass.
    const char* message = described ? nullptr : GetErrorMessage(described.GetError());
    EXPECT_TRUE(message == nullptr || *message == 0) << "no message: " << message;
}

} // namespace
