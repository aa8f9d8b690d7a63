// Enumeration types of the data type library: one type per underlying type and enumerator list, its id text, its
// enumerators, the text of its values, the registration of named enumerations from a value table and a name list,
// and the same type for threads that ask at once.
#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "datatype_support.h"
#include "datatypelib_support.h"
#include "zelvo/datatypelib.h"
#include "zelvo/madetypes.h"
#include "zelvo/parametric_type.h"
#include "zelvo_test/expecterror.h"

using namespace zelvo;
using namespace datatypetest;
using namespace datatypelibtest;

namespace
{

// Enumerators over int32 from {name, value} rows; the names point at the rows' texts.
class Enumerators
{
public:
    struct Row
    {
        const char* name;
        Int32 value;
    };
    Enumerators(std::initializer_list<Row> rows)
    {
        _entries.reserve(rows.size());
        for (const Row& row : rows)
        {
            IdDataPair& entry = _entries.emplace_back();
            // The false makes the entry point at the row's text, so the text has to outlive the
            // entries. The growth test below keeps its composed names in deques for that reason.
            EXPECT_TRUE(Id::Init(entry.name, row.name, false));
            EXPECT_TRUE(Data::SetFromPtr(entry.value, ConstDataPtr{&Int32Type(), &row.value}));
        }
    }
    Block<const IdDataPair> Get() const { return Block<const IdDataPair>(_entries.data(), Int(_entries.size())); }

private:
    std::vector<IdDataPair> _entries;
};

DataType MakeEnum(const Enumerators& enumerators)
{
    Result<DataType> type = DataTypeLib::GetEnumType(DataType(&Int32Type()), enumerators.Get());
    EXPECT_TRUE(type) << ErrorText(type.GetError());
    return type ? type.GetValue() : DataType();
}

// The address of an Int64 serves types of up to 8 bytes. On a little-endian machine its first four
// bytes are the int32 with the same value: 2 stays 2, and -1 is all ones in both widths.
std::string TextOf(const DataTypeImpl& type, Int64 value)
{
    return Utf8(DataType::ValueToString(type, &value, nullptr));
}

// A record that RegisterEnumType fills, emptied again when the test ends.
struct RegisteredRecord
{
    Held storage = Hold(DataTypeImpl{});
    RegisteredRecord()
    {
        // Puts the record into the state of a type that is not registered yet. The refused
        // registrations below are checked against this id.
        storage._type._id = UNINITIALIZED_TYPE_ID;
        storage._type._flags = DataTypeImpl::FLAG_STATIC;
    }
    // The underlying type set by the registration is given back here, so a RegisteredRecord has to
    // be declared after Started and go before the shut-down.
    ~RegisteredRecord() { DataTypeImpl::DestructStatic(storage._type); }
    DataTypeImpl& Get() { return storage._type; }
};

TEST(EnumTypes, EqualRequestsGiveOneTypeAndAnyDifferenceAnother)
{
    Started started;
    ASSERT_TRUE(started.Ok());
    DataType first = MakeEnum({{"a", 1}, {"b", 2}});
    DataType second = MakeEnum({{"a", 1}, {"b", 2}});
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second) << "one record per key";
    EXPECT_FALSE(first->IsStatic());
    struct Row
    {
        const char* what;
        Enumerators enumerators;
    };
    // The rows differ from a = 1, b = 2 in one respect each. The order counts as well, so the key
    // is the list as written and not a sorted set.
    const Row rows[] = {
        {"another value", {{"a", 1}, {"b", 3}}},
        {"another order", {{"b", 2}, {"a", 1}}},
        {"another name", {{"a", 1}, {"c", 2}}},
        {"fewer", {{"a", 1}}},
    };
    for (const Row& row : rows)
    {
        DataType other = MakeEnum(row.enumerators);
        ASSERT_TRUE(other) << row.what;
        EXPECT_NE(other, first) << row.what;
    }
    // Without enumerators nothing but the underlying type is left to tell the two requests apart.
    Result<DataType> overUInt = DataTypeLib::GetEnumType(DataType(&GetIntegerDataType(INTEGER_TYPE::UINT32)), {});
    Result<DataType> overInt = DataTypeLib::GetEnumType(DataType(&Int32Type()), {});
    ASSERT_TRUE(overUInt && overInt);
    EXPECT_NE(overUInt.GetValue(), overInt.GetValue()) << "another underlying type";
}

TEST(EnumTypes, UnderlyingTypesWhoseValuesReferElsewhereAreRefused)
{
    Started started;
    ASSERT_TRUE(started.Ok());
    Enumerators enumerators({{"a", 1}});
    EntityReference* declarations[] = {&g_lvReferenceTypeDeclaration, &g_rvReferenceTypeDeclaration,
                                       &g_pointerTypeDeclaration, &g_blockTypeDeclaration,
                                       &g_stridedBlockTypeDeclaration};
    for (EntityReference* declaration : declarations)
    {
        Result<DataType> underlying = InstantiateLazyParametricType(*declaration, DataType(&Int32Type()));
        ASSERT_TRUE(underlying) << ErrorText(underlying.GetError());
        // The message names the instantiated type, so the expected text is built from that type's
        // id and fits all five declarations.
        const std::string expected =
            "Unsupported underlying type " + std::string(underlying.GetValue()->_id.GetText()) + " of enumeration.";
        // Whatever the enumerators hold: the values of such a type would point at storage the enumeration does not
        // own.
        ExpectError(DataTypeLib::GetEnumType(underlying.GetValue(), {}), CORE_ERROR::ILLEGAL_ARGUMENT,
                    expected.c_str());
        ExpectError(DataTypeLib::GetEnumType(underlying.GetValue(), enumerators.Get()), CORE_ERROR::ILLEGAL_ARGUMENT,
                    expected.c_str());
    }
}

TEST(EnumTypes, TheIdQuotesNamesAndWritesValues)
{
    Started started;
    ASSERT_TRUE(started.Ok());
    struct Row
    {
        Enumerators enumerators;
        const char* id;
    };
    // Names are quoted as in a string literal: a"b becomes "a\"b" and y\z becomes "y\\z". Each
    // enumerator follows after a comma, with no space; without enumerators only the underlying
    // type stands between the brackets.
    const Row rows[] = {
        {{{"a\"b", 1}}, "enum<int32,\"a\\\"b\":1>"},
        {{{"x", -5}, {"y\\z", 7}}, "enum<int32,\"x\":-5,\"y\\\\z\":7>"},
        {{}, "enum<int32>"},
    };
    for (const Row& row : rows)
    {
        DataType type = MakeEnum(row.enumerators);
        ASSERT_TRUE(type) << row.id;
        EXPECT_EQ(std::string(type->_id.GetText()), row.id);
        EXPECT_TRUE(type->HasKind(VALUEKIND::ENUM)) << row.id;
        // The kind flags of the underlying type are taken over selectively: SIGNED stays, INTEGRAL
        // goes. Code that asks for INTEGRAL therefore does not match an enumeration.
        EXPECT_FALSE(type->HasKind(VALUEKIND::INTEGRAL)) << row.id << ": INTEGRAL is not taken over";
        EXPECT_TRUE(type->HasKind(VALUEKIND::SIGNED)) << row.id;
        EXPECT_EQ(type->_size, 4);
        EXPECT_EQ(type->_underlyingType.GetPointer(), &Int32Type());
    }
}

TEST(EnumTypes, ValuesPrintTheirNameOrTheirNumber)
{
    Started started;
    ASSERT_TRUE(started.Ok());
    // The names two and also_two share the value 2. The lookup answers the first match, so
    // reordering the list would change the text.
    DataType type = MakeEnum({{"one", 1}, {"two", 2}, {"also_two", 2}});
    ASSERT_TRUE(type);
    const struct
    {
        Int64 value;
        const char* text;
    } rows[] = {{1, "one"}, {2, "two"}, {3, "3"}, {-1, "-1"}};
    for (const auto& row : rows)
        EXPECT_EQ(TextOf(*type, row.value), row.text) << row.value;
}

TEST(EnumTypes, GetEnumeratorsFollowsTheUnderlyingTypes)
{
    Started started;
    ASSERT_TRUE(started.Ok());
    RegisteredRecord record;
    static const UInt64 values[] = {3, 4};
    // The names stand in one literal with a zero after each, and the literal adds a final zero of
    // its own. Name i belongs to values[i]: THREE is 3 and FOUR is 4.
    ASSERT_TRUE(DataTypeLib::RegisterEnumType(record.Get(), Id::FromLiteral("net.zelvo.test.enum.pair"), 4, true, false,
                                              values, "THREE\0FOUR\0"));
    DataType registered(&record.Get());
    // The registered record does not own the list. It sits in the made enumeration, one step down
    // the underlying chain.
    const DataTypeImpl* made = record.Get()._underlyingType.GetPointer();
    ASSERT_NE(made, nullptr);
    Block<const IdDataPair> list = DataTypeLib::GetEnumerators(registered);
    ASSERT_EQ(list.GetCount(), 2);
    EXPECT_EQ(list.GetFirst(), EnumTypeImpl::From(made)->_enumerators) << "the made type's own list";
    EXPECT_STREQ(list[1].name.GetText(), "FOUR");
    EXPECT_EQ(DataTypeLib::GetEnumerators(DataType(&Int32Type())).GetCount(), 0);
    EXPECT_EQ(DataTypeLib::GetEnumerators(DataType()).GetCount(), 0);
}

TEST(EnumTypes, RegisterEnumTypeChoosesTheIntegerBySizeAndSign)
{
    Started started;
    ASSERT_TRUE(started.Ok());
    struct Row
    {
        Int size;
        Bool isSigned;
        INTEGER_TYPE integer;
    };
    const Row rows[] = {
        {1, true, INTEGER_TYPE::CHAR},    {1, false, INTEGER_TYPE::UCHAR},  {2, true, INTEGER_TYPE::INT16},
        {2, false, INTEGER_TYPE::UINT16}, {4, true, INTEGER_TYPE::INT32},   {4, false, INTEGER_TYPE::UINT32},
        {8, true, INTEGER_TYPE::INT64},   {8, false, INTEGER_TYPE::UINT64},
    };
    static const UInt64 values[] = {1};
    for (const Row& row : rows)
    {
        // Made anew in each round, so its destructor takes the registration down before the same
        // id is registered with another size.
        RegisteredRecord record;
        ASSERT_TRUE(DataTypeLib::RegisterEnumType(record.Get(), Id::FromLiteral("net.zelvo.test.enum.sized"), row.size,
                                                  row.isSigned, true, values, "ONE\0"))
            << row.size << " " << row.isSigned;
        const DataTypeImpl& type = record.Get();
        EXPECT_EQ(type._size, row.size);
        EXPECT_TRUE(type.HasKind(VALUEKIND::ENUM_FLAGS));
        EXPECT_FALSE(type.HasKind(VALUEKIND::ENUM)) << "only the made type has ENUM";
        ASSERT_TRUE(type._underlyingType);
        // Two steps down: the registered record refers to the made enumeration, and that one to
        // the integer type.
        EXPECT_EQ(type._underlyingType->_underlyingType.GetPointer(), &GetIntegerDataType(row.integer));
        EXPECT_STREQ(type._id.GetText(), "net.zelvo.test.enum.sized");
    }
    RegisteredRecord odd;
    // No integer type has 3 bytes, so there is no underlying type to choose.
    ExpectError(DataTypeLib::RegisterEnumType(odd.Get(), Id::FromLiteral("net.zelvo.test.enum.odd"), 3, true, false,
                                              values, "ONE\0"),
                CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
    ExpectError(DataTypeLib::RegisterEnumType(odd.Get(), Id::FromLiteral("net.zelvo.test.enum.odd"), 4, true, false,
                                              values, nullptr),
                CORE_ERROR::ILLEGAL_ARGUMENT, "Illegal argument: Condition names not fulfilled. ");
    // A refused registration must not touch the record: neither failure above changed its id.
    EXPECT_STREQ(odd.Get()._id.GetText(), "uninitialized") << "left as it was";
}

// Names that share a value, and composite values, as the kernel's resize flags have them.
TEST(EnumTypes, FlagsWithOverlappingNames)
{
    Started started;
    ASSERT_TRUE(started.Ok());
    RegisteredRecord record;
    static const UInt64 values[] = {0, 0, 1, 2, 3, 0};
    ASSERT_TRUE(DataTypeLib::RegisterEnumType(record.Get(), Id::FromLiteral("net.zelvo.test.enum.flags"), 4, true, true,
                                              values, "NONE\0KEEP\0A\0B\0BOTH\0ALSO_NONE\0"));
    const DataTypeImpl& type = record.Get();
    Block<const IdDataPair> list = DataTypeLib::GetEnumerators(DataType(&type));
    ASSERT_EQ(list.GetCount(), 6) << "every name stays";
    const char* const names[] = {"NONE", "KEEP", "A", "B", "BOTH", "ALSO_NONE"};
    for (Int i = 0; i < 6; ++i)
        EXPECT_STREQ(list[i].name.GetText(), names[i]) << i;
    // The value 0 has three names and prints the first, NONE. 3 = 1 | 2 has a name of its own and
    // prints BOTH, not a join of A and B. 5 = 1 | 4 matches no entry and prints as a number,
    // although A is one of its bits.
    const struct
    {
        Int64 value;
        const char* text;
    } rows[] = {{0, "NONE"}, {3, "BOTH"}, {2, "B"}, {5, "5"}};
    for (const auto& row : rows)
        EXPECT_EQ(TextOf(type, row.value), row.text) << row.value;
    EXPECT_STREQ(type._underlyingType->_id.GetText(),
                 "enum<int32,\"NONE\":0,\"KEEP\":0,\"A\":1,\"B\":2,\"BOTH\":3,\"ALSO_NONE\":0>");
}

TEST(EnumTypes, OutOfMemoryLeavesNothingHalfMade)
{
    Started started;
    ASSERT_TRUE(started.Ok());
    Enumerators enumerators({{"fresh", 41}, {"names", 42}});
    // The failed requests are measured by the size of the set: a record left there half made would
    // raise it.
    Int before = GetMadeTypeSetInfo(MADE_TYPE_SET::ENUM_TYPES).count;
    for (int failing = 1; failing <= 3; ++failing)
    {
        // The failure lasts for one round. Round n refuses the n-th allocation, and the loop ends
        // early once a request needs fewer.
        FailingAllocation failure(failing);
        Result<DataType> type = DataTypeLib::GetEnumType(DataType(&Int32Type()), enumerators.Get());
        if (type)
            break;
        ExpectError(type, CORE_ERROR::OUT_OF_MEMORY, nullptr);
        EXPECT_EQ(GetMadeTypeSetInfo(MADE_TYPE_SET::ENUM_TYPES).count, before) << failing;
    }
    DataType made = MakeEnum(enumerators);
    EXPECT_TRUE(made);
}

TEST(EnumTypes, ThreadsAskingAtOnceGetOneRecord)
{
    Started started;
    ASSERT_TRUE(started.Ok());
    constexpr int THREADS = 8;
    std::vector<const DataTypeImpl*> seen(THREADS, nullptr);
    std::vector<DataType> held(THREADS);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back(
            [&, t]
            {
                Enumerators enumerators({{"race", 7}, {"run", 8}});
                ready.fetch_add(1);
                while (ready.load() < THREADS)
                    std::this_thread::yield();
                Result<DataType> type = DataTypeLib::GetEnumType(DataType(&Int32Type()), enumerators.Get());
                if (type)
                {
                    held[t] = type.GetValue();
                    seen[t] = held[t].GetPointer();
                }
            });
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < THREADS; ++t)
    {
        ASSERT_NE(seen[t], nullptr) << t;
        EXPECT_EQ(seen[t], seen[0]) << t;
    }
}

// The set grows (its first table holds 2048 records) while 8 threads make new types and 8 look the first ones
// up: every lookup finds its record, every made type stays unique, and no probe passes eight slots.
TEST(EnumTypes, TheSetGrowsWhileThreadsLookTypesUp)
{
    constexpr int MAKERS = 8;
    constexpr int READERS = 8;
    constexpr int PER_MAKER = 600;
    constexpr int KNOWN = 64;
    // A deque does not move its elements when it grows at the end, so the c_str pointers in the
    // enumerators stay good; a vector could move short strings together with their text. Each
    // maker has a deque of its own and the known names have the last one, so the makers need no
    // lock.
    std::deque<std::string> names[MAKERS + 1];
    Started started;
    ASSERT_TRUE(started.Ok());
    std::vector<Enumerators> known;
    known.reserve(KNOWN);
    std::vector<const DataTypeImpl*> knownTypes;
    for (int i = 0; i < KNOWN; ++i)
    {
        names[MAKERS].push_back("known" + std::to_string(i));
        known.emplace_back(Enumerators({{names[MAKERS].back().c_str(), i}}));
        // Only the address is kept; the handle goes at the end of the line. That works because a
        // made type stays in its set without references while the object system runs.
        knownTypes.push_back(MakeEnum(known.back()).GetPointer());
        ASSERT_NE(knownTypes.back(), nullptr);
    }
    Int before = GetMadeTypeSetInfo(MADE_TYPE_SET::ENUM_TYPES).count;
    std::atomic<int> makersLeft{MAKERS};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < MAKERS; ++t)
        threads.emplace_back(
            [&, t]
            {
                for (int i = 0; i < PER_MAKER; ++i)
                {
                    names[t].push_back("grown" + std::to_string(t) + "_" + std::to_string(i));
                    Enumerators enumerators({{names[t].back().c_str(), i}});
                    const DataTypeImpl* made = MakeEnum(enumerators).GetPointer();
                    // The second request has to find the record of the first, even when the table
                    // grew in between. The first handle is gone by now, so the addresses are
                    // compared.
                    if (!made || MakeEnum(enumerators).GetPointer() != made)
                        wrong.fetch_add(1);
                }
                makersLeft.fetch_sub(1);
            });
    for (int t = 0; t < READERS; ++t)
        threads.emplace_back(
            [&, t]
            {
                // The readers go on as long as a maker is at work, and for at least four rounds if
                // the makers finish early.
                for (int round = 0; makersLeft.load() > 0 || round < 4; ++round)
                {
                    // Reader t takes t, t + 8, t + 16 and so on, 8 types per round; together the
                    // readers cover the 64.
                    for (int i = t; i < KNOWN; i += READERS)
                    {
                        if (MakeEnum(known[size_t(i)]).GetPointer() != knownTypes[size_t(i)])
                            wrong.fetch_add(1);
                    }
                }
            });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    MadeTypeSetInfo info = GetMadeTypeSetInfo(MADE_TYPE_SET::ENUM_TYPES);
    // 8 * 600 = 4800 new types. One too many would be a duplicate, one too few a lost record. With
    // the 64 known ones the count is at least 4864, so the next check asks for 9728 buckets or
    // more, and the first table of 2048 has to be replaced.
    EXPECT_EQ(info.count, before + MAKERS * PER_MAKER);
    EXPECT_GE(info.buckets, 2 * info.count) << "at most half full";
    EXPECT_LE(info.longestChain, 8);
}

// A made type whose last reference goes while the object system runs stays in its set and is handed out again.
TEST(EnumTypes, TheLastReferenceGoingKeepsTheTypeInItsSet)
{
    Started started;
    ASSERT_TRUE(started.Ok());
    Enumerators enumerators({{"kept", 1}});
    // The handle from MakeEnum is a temporary, so the last reference goes at the end of this line.
    const DataTypeImpl* first = MakeEnum(enumerators).GetPointer();
    ASSERT_NE(first, nullptr);
    // Compared with REFERENCE_ONE and not with zero, so whatever the word holds below one
    // reference does not matter.
    EXPECT_LT(CountWord(first), REFERENCE_ONE) << "no reference left";
    EXPECT_STREQ(first->_id.GetText(), "enum<int32,\"kept\":1>") << "not reset";
    DataType again = MakeEnum(enumerators);
    EXPECT_EQ(again.GetPointer(), first);
    EXPECT_EQ(DataTypeLib::GetEnumerators(again).GetCount(), 1);
}

// Shut-down with made types still held: they are emptied to "uninitialized" keeping their kind, and the last
// release after the shut-down frees them (the sanitizer build checks that nothing leaks or is freed twice).
TEST(EnumTypes, TypesHeldOverTheShutDownAreEmptiedAndFreedByTheirLastRelease)
{
    // Declared outside the scope of started, so this handle lives through the shut-down, while
    // dropped, declared after started, is released before it.
    DataType held;
    {
        Started started;
        ASSERT_TRUE(started.Ok());
        held = MakeEnum({{"held", 3}, {"over", 4}});
        ASSERT_TRUE(held);
        DataType dropped = MakeEnum({{"dropped", 5}});
        ASSERT_TRUE(dropped);
    }
    ASSERT_TRUE(held);
    EXPECT_STREQ(held->_id.GetText(), "uninitialized");
    EXPECT_TRUE(held->HasKind(VALUEKIND::ENUM));
    // The record still counts as an enumeration, so the getter has to answer an empty list once
    // the enumerators are gone.
    EXPECT_EQ(GetEnumeratorsImpl(held).GetCount(), 0);
    EXPECT_EQ(GetMadeTypeSetInfo(MADE_TYPE_SET::ENUM_TYPES).count, 0) << "the set is empty after the shut-down";
    // The record has left the set, so this release frees it. The later request for the same list
    // then builds a new record instead of finding the emptied one.
    held.Reset();
    // A new start makes the type afresh.
    Started started;
    ASSERT_TRUE(started.Ok());
    DataType made = MakeEnum({{"held", 3}, {"over", 4}});
    EXPECT_STREQ(made->_id.GetText(), "enum<int32,\"held\":3,\"over\":4>");
}

} // namespace
