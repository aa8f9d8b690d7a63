// Optionals and results as the real parametric types make them: layouts and value kinds, the optional's flag rules
// (also through Data payloads), the result's uncounted error word and its text on the producing thread and on
// another one, and the void result's words and its not-defined lines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "implementation/parametric_operations_p.h"
#include "parametric_support.h"
#include "zelvo/dataregistration.h"
#include "zelvo/datatypelib.h"
#include "zelvo/errorbase.h"
#include "zelvo/errortypes.h"
#include "zelvo/stringconversion.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/outputcapture.h"
#include "zelvo_test/stringtext.h"

namespace
{

using namespace zelvo;
using namespace parametrictest;
using zelvotest::OutputCapture;
using zelvotest::Utf8;

// An element that counts what is done to it.
struct Counted
{
    // The counters belong to the type, not to an instance, so a test resets them right before the
    // operation it measures; otherwise its own preparation would be counted too.
    static inline int constructed = 0;
    static inline int destructed = 0;
    static inline int copied = 0;
    static inline int moved = 0;
    static void ResetCounts() { constructed = destructed = copied = moved = 0; }

    Int64 value = 0;
    Counted() { ++constructed; }
    // A move counts as a construction as well as a move, which keeps constructed equal to
    // destructed once all elements are gone. Declaring it also removes the implicit copy
    // constructor, so a copy can only be a default construction followed by an assignment.
    Counted(Counted&& other) noexcept : value(other.value)
    {
        ++constructed;
        ++moved;
    }
    // This is the only assignment operator, so assigning from an rvalue lands here as well and
    // counts as a copy, not as a move.
    Counted& operator=(const Counted& other)
    {
        value = other.value;
        ++copied;
        return *this;
    }
    ~Counted() { ++destructed; }
};

// With 16 bytes aligned to 16, the element cannot directly follow an 8-byte error word: the word
// is padded to 16 and the result takes 32 bytes.
struct alignas(16) Wide
{
    Int64 words[2] = {0, 0};
};

DataTypeImpl g_countedType = MakeNativeDataType<Counted>(Id::FromLiteral("test.counted"));
DataTypeImpl g_wideType = MakeNativeDataType<Wide>(Id::FromLiteral("test.wide"));

class OptionalResult : public Parametric
{
protected:
    // The counters outlive a single test, so they are cleared here after the base set-up to give
    // each test of this fixture a start at zero.
    void SetUp() override
    {
        Parametric::SetUp();
        Counted::ResetCounts();
    }
};

DataType Optional(const DataTypeImpl& element)
{
    return Make(g_optionalTypeDeclaration, element);
}

DataType ResultOf(const DataTypeImpl& element)
{
    return Make(g_resultTypeDeclaration, element);
}

// Calls the type's own text function on a raw address, so value has to point at constructed
// storage of exactly this type.
std::string Text(const DataType& type, const void* value)
{
    return Utf8(type->_toString(type.GetPointer(), value, nullptr));
}

TEST_F(OptionalResult, LayoutsFollowTheElement)
{
    // Held in a local because the table below dereferences it as an element type.
    DataType reference = Make(g_lvReferenceTypeDeclaration, Int32Type());
    ASSERT_TRUE(reference);
    struct Row
    {
        const char* name;
        DataType type;
        // Null means that the id is not compared for this row; size and alignment still are.
        const char* id;
        Int size;
        Int alignment;
    };
    // An optional puts a flag byte first and the value at the next offset its alignment allows:
    // int32 lies at 4 and gives 8 bytes, int64 at 8 gives 16, char at 1 gives 2. The optional of a
    // reference stays at 8 bytes because a null pointer takes the place of the flag. A result
    // starts with an 8-byte word, so an int32 ends at 12 and is rounded up to 16.
    const Row rows[] = {
        {"optional int32", Optional(Int32Type()), "int32-O", 8, 4},
        {"optional int64", Optional(Int64Type()), "int64-O", 16, 8},
        {"optional char", Optional(GetIntegerDataType(INTEGER_TYPE::CHAR)), "char-O", 2, 1},
        // Alignment 0: the value still lies behind the flag.
        {"optional generic arithmetic", Optional(*DataTypeLib::GetGenericArithmeticType()), nullptr, 2, 1},
        {"optional int32&", Optional(*reference), "int32&-O", 8, 8},
        {"result int32", ResultOf(Int32Type()), "int32?", 16, 8},
        {"result of 16 bytes aligned to 16", ResultOf(g_wideType), "test.wide?", 32, 16},
        {"result void", ResultOf(*DataTypeLib::GetVoidType()), "void?", 8, 8},
    };
    for (const Row& row : rows)
    {
        ASSERT_TRUE(row.type) << row.name;
        if (row.id)
        {
            EXPECT_EQ(IdOf(row.type), row.id) << row.name;
        }
        EXPECT_EQ(row.type->_size, row.size) << row.name;
        EXPECT_EQ(row.type->_alignment, row.alignment) << row.name;
        EXPECT_EQ(row.type->_elementType.GetPointer() != nullptr, true) << row.name;
        // The kind must agree with the size in both directions: the 8-byte optional of int32 has
        // it, the 16-byte result of int32 must not.
        EXPECT_EQ(row.type->HasKind(VALUEKIND::INT_SIZE_OR_LESS), row.size <= 8) << row.name;
    }
    EXPECT_EQ(Optional(Int32Type()), Optional(Int32Type())) << "one instance per element";
}

TEST_F(OptionalResult, ValueKinds)
{
    // Used as a mask for the optional of a reference, which may have further kinds beside these.
    constexpr VALUEKIND SMALL = VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ZERO_INITIALIZED |
                                VALUEKIND::TRIVIALLY_DESTRUCTIBLE | VALUEKIND::TRIVIALLY_COPYABLE |
                                VALUEKIND::TRIVIALLY_EQUATABLE | VALUEKIND::TRIVIALLY_HASHABLE |
                                VALUEKIND::ELEMENT_TYPE_AS_ARG;
    DataType optional = Optional(Int32Type());
    // Compared for equality, not by mask, so an additional kind fails as well. In particular the
    // flagged optional must not claim to be trivially equatable or hashable, which the optional of
    // a reference does.
    EXPECT_EQ(optional->_valueKind, VALUEKIND::ZERO_INITIALIZED | VALUEKIND::ELEMENT_TYPE_AS_ARG |
                                        VALUEKIND::TRIVIALLY_DESTRUCTIBLE | VALUEKIND::TRIVIALLY_COPYABLE |
                                        VALUEKIND::INT_SIZE_OR_LESS);
    // Counted has a destructor of its own, so the optional has to run it when a value is present.
    EXPECT_FALSE(Optional(g_countedType)->HasKind(VALUEKIND::TRIVIALLY_DESTRUCTIBLE));
    DataType small = Optional(*Make(g_lvReferenceTypeDeclaration, Int32Type()));
    EXPECT_EQ(small->_valueKind & SMALL, SMALL);
    EXPECT_FALSE(small->HasKind(VALUEKIND::REF_OR_POINTER));
    // Also an exact comparison: even with a plain int32 element, a result is marked neither
    // trivially copyable nor trivially destructible.
    EXPECT_EQ(ResultOf(Int32Type())->_valueKind, VALUEKIND::RESULT | VALUEKIND::ELEMENT_TYPE_AS_ARG);
    EXPECT_EQ(ResultOf(*DataTypeLib::GetVoidType())->_valueKind,
              VALUEKIND::RESULT | VALUEKIND::ELEMENT_TYPE_AS_ARG | VALUEKIND::INT_SIZE_OR_LESS);
}

// The optional of a reference is the nullable pointer.
TEST_F(OptionalResult, SmallOptionalIsANullablePointer)
{
    DataType type = Optional(*Make(g_lvReferenceTypeDeclaration, Int32Type()));
    // Starts as a non-null pattern, so the null found afterwards must have been written by the
    // construct call.
    void* value = reinterpret_cast<void*>(1);
    type->_construct(type.GetPointer(), &value, 8, 1);
    EXPECT_EQ(value, nullptr);
    Int32 five = 5;
    void* other = &five;
    // The arguments are target and its stride, source and its stride, then the count. What is
    // copied is the pointer itself, so value ends up holding the address of five.
    ASSERT_TRUE(type->_copyFrom(type.GetPointer(), &value, 8, &other, 8, 1));
    EXPECT_EQ(value, &five);
}

// A compile-time picture of the optional's layout: flag at offset 0, element at 8, 16 bytes in
// all. The test below relies on it when it reaches the element through b + 8.
struct alignas(8) OptionalCounted
{
    UChar flag;
    Counted value;
};

TEST_F(OptionalResult, OptionalFlagRules)
{
    DataType type = Optional(g_countedType);
    // Ties the hand-written offsets to the real type; if the layout changed, the raw accesses
    // below would hit the wrong bytes, so the test stops here.
    ASSERT_EQ(type->_size, Int(sizeof(OptionalCounted)));
    const DataTypeImpl* t = type.GetPointer();
    alignas(8) unsigned char a[16];
    alignas(8) unsigned char b[16];
    // Filled with non-zero bytes so that a construct that forgot to write the flag would leave
    // 0xff, which reads as present.
    std::memset(a, 0xff, sizeof(a));
    std::memset(b, 0xff, sizeof(b));
    t->_construct(t, a, 16, 1);
    t->_construct(t, b, 16, 1);
    EXPECT_EQ(a[0], 0);
    EXPECT_EQ(Counted::constructed, 0) << "Construct touches only the flag";
    EXPECT_EQ(Text(type, a), "(no value)");

    // Present into absent: the element is constructed, then copied.
    b[0] = 1;
    // The flag alone does not make an element. Construct left these bytes raw, so the element is
    // created in place before anything assigns to it.
    new (b + 8) Counted();
    reinterpret_cast<Counted*>(b + 8)->value = 42;
    Counted::ResetCounts();
    ASSERT_TRUE(t->_copyFrom(t, a, 16, b, 16, 1));
    EXPECT_EQ(a[0], 1);
    EXPECT_EQ(Counted::constructed, 1);
    EXPECT_EQ(Counted::copied, 1);
    EXPECT_EQ(reinterpret_cast<Counted*>(a + 8)->value, 42);

    // Absent into present: the target's element goes and its flag is cleared.
    t->_destruct(t, b, 16, 1);
    // Destruct leaves the flag as it was, so b would still claim an element that is gone. Clearing
    // it by hand makes b a proper absent source.
    b[0] = 0;
    Counted::ResetCounts();
    ASSERT_TRUE(t->_copyFrom(t, a, 16, b, 16, 1));
    EXPECT_EQ(a[0], 0);
    EXPECT_EQ(Counted::destructed, 1);

    // Destruct of absent values does nothing; of a present one destructs once and leaves the flag.
    Counted::ResetCounts();
    // The copy above cleared a's flag, so this destruct finds an absent value and must not touch
    // the 8 bytes where the element was.
    t->_destruct(t, a, 16, 1);
    EXPECT_EQ(Counted::destructed, 0);
}

TEST_F(OptionalResult, OptionalTextsAndDefaults)
{
    DataType type = Optional(Int32Type());
    const DataTypeImpl* t = type.GetPointer();
    alignas(4) unsigned char value[8] = {};
    t->_construct(t, value, 8, 1);
    EXPECT_EQ(Text(type, value), "(no value)");
    value[0] = 1;
    Int32 five = 5;
    // The int32 lies at offset 4, behind the flag byte and three bytes of padding.
    std::memcpy(value + 4, &five, 4);
    EXPECT_EQ(Text(type, value), "5");
    OutputCapture capture;
    // Even a value compared with itself is reported as unequal here, and the call writes a line
    // naming the type, which the capture picks up.
    EXPECT_FALSE(t->_isEqual(t, value, value, EQUALITY::DEEP));
    std::vector<std::string> lines = OutputCapture::Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("Stop: Function IsEqual not implemented by int32-O."), std::string::npos) << lines[0];
}

// A moved-out inline optional has no element left to destruct (its flag is cleared).
TEST_F(OptionalResult, InlineDataMovesClearTheSourceFlag)
{
    DataType type = Optional(Int32Type());
    // The rest of the test depends on this: the 8-byte optional lies in the payload word itself,
    // so the flag is the word's first byte and the int32 starts at byte 4.
    ASSERT_TRUE(type->IsInline());
    const DataTypeImpl* t = type.GetPointer();
    UInt64 source = 0;
    UInt64 target = 0;
    ASSERT_TRUE(t->_initData(t, &source));
    ASSERT_TRUE(t->_initData(t, &target));
    reinterpret_cast<UChar*>(&source)[0] = 1;
    Int32 seven = 7;
    std::memcpy(reinterpret_cast<Char*>(&source) + 4, &seven, 4);
    // The target comes before the source. Afterwards only target may be marked present.
    t->_moveFromData(t, &target, &source);
    EXPECT_EQ(reinterpret_cast<UChar*>(&target)[0], 1);
    EXPECT_EQ(reinterpret_cast<UChar*>(&source)[0], 0) << "move from data";
    // The roles are swapped here: source, absent since the last move, is built again from target.
    // The 7 has then travelled there and back, which the final text confirms.
    t->_moveConstructData(t, &source, &target);
    EXPECT_EQ(reinterpret_cast<UChar*>(&source)[0], 1);
    EXPECT_EQ(reinterpret_cast<UChar*>(&target)[0], 0) << "move construct data";
    EXPECT_EQ(Text(type, &source), "7");
}

// Heap payloads: a copy constructs the element once and copies it once; destructing a copy destructs its element.
TEST_F(OptionalResult, HeapDataCopies)
{
    DataType type = Optional(g_countedType);
    const DataTypeImpl* t = type.GetPointer();
    UInt64 source = 0;
    UInt64 copy = 0;
    ASSERT_TRUE(t->_initData(t, &source));
    // This optional takes 16 bytes and does not fit the payload word, so the word holds the
    // address of a block with flag and element.
    auto* block = reinterpret_cast<unsigned char*>(source);
    block[0] = 1;
    // The new payload starts without a value; the flag is set and the element created by hand to
    // get a present source.
    new (block + 8) Counted();
    Counted::ResetCounts();
    ASSERT_TRUE(t->_copyConstructData(t, &copy, &source));
    EXPECT_EQ(Counted::constructed, 1);
    EXPECT_EQ(Counted::copied, 1);
    t->_destructData(t, &copy);
    t->_destructData(t, &source);
    // One element belongs to the copy and one to the source. The copy's payload word must also be
    // back at zero.
    EXPECT_EQ(Counted::destructed, 2);
    EXPECT_EQ(copy, 0u);
}

// Layout of a result: the error word at offset 0 and the element at 8. Unlike the optional, it has
// no flag, so the element exists whether or not an error is set.
struct ResultCounted
{
    const Error* word;
    Counted value;
};

TEST_F(OptionalResult, ResultCarriesTheErrorWordUncounted)
{
    DataType type = ResultOf(g_countedType);
    const DataTypeImpl* t = type.GetPointer();
    ASSERT_EQ(type->_size, Int(sizeof(ResultCounted)));
    alignas(8) unsigned char a[16];
    alignas(8) unsigned char b[16];
    t->_construct(t, a, 16, 1);
    t->_construct(t, b, 16, 1);
    EXPECT_EQ(ResultErrorOf(a), nullptr);
    Error error = CreateIllegalStateError(ZELVO_SOURCE_LOCATION);
    // Stores a pointer in the word, not an error object inside the result.
    SetResultError(a, error);
    const Error* word = ResultErrorOf(a);
    ASSERT_NE(word, nullptr);
    // Copying takes over the address as it is, so both results refer to the same error.
    ASSERT_TRUE(t->_copyFrom(t, b, 16, a, 16, 1));
    EXPECT_EQ(ResultErrorOf(b), word);
    Counted::ResetCounts();
    t->_destruct(t, a, 16, 1);
    t->_destruct(t, b, 16, 1);
    // Both elements are destructed although both results carry an error: the error word does not
    // decide whether there is an element.
    EXPECT_EQ(Counted::destructed, 2);
    EXPECT_EQ(ResultErrorOf(a), word) << "Destruct leaves the error word";
    // The word can be dereferenced here because it was set on this same, still running thread.
    EXPECT_TRUE(*word) << "the slot keeps its error";
}

TEST_F(OptionalResult, ResultTexts)
{
    DataType type = ResultOf(Int32Type());
    const DataTypeImpl* t = type.GetPointer();
    alignas(8) unsigned char value[16];
    t->_construct(t, value, 16, 1);
    Int32 seven = 7;
    // The value follows the 8-byte error word. With that word null, the text is the value's.
    std::memcpy(value + 8, &seven, 4);
    EXPECT_EQ(Text(type, value), "7");

    Error error = CreateIllegalStateError(ZELVO_SOURCE_LOCATION);
    SetResultError(value, error);
    EXPECT_EQ(Text(type, value), Utf8(ErrorToString(error)));
    EXPECT_FALSE(Text(type, value).empty());

    // Another thread's view of the word: only the address, whether or not the producer still runs.
    std::string elsewhere;
    // Joined at once, so elsewhere is complete before it is read and the objects captured by
    // reference outlive the thread.
    std::thread([&] { elsewhere = Text(type, value); }).join();
    EXPECT_EQ(elsewhere, Utf8(PointerToString(ResultErrorOf(value))));
}

// The word a thread that has ended wrote points at its freed slot: printing it reads nothing there.
TEST_F(OptionalResult, ResultOfAnEndedThreadPrintsItsAddress)
{
    DataType type = ResultOf(Int32Type());
    const DataTypeImpl* t = type.GetPointer();
    alignas(8) unsigned char value[16];
    t->_construct(t, value, 16, 1);
    std::thread(
        [&]
        {
            SetResultError(value, CreateIllegalStateError(ZELVO_SOURCE_LOCATION));
            ResetResultError();
        })
        .join();
    // The word stays non-null after its thread has ended, but it must no longer be dereferenced.
    // The test therefore compares and prints only the address.
    ASSERT_NE(ResultErrorOf(value), nullptr);
    EXPECT_EQ(Text(type, value), Utf8(PointerToString(ResultErrorOf(value))));
}

TEST_F(OptionalResult, VoidResult)
{
    DataType type = ResultOf(*DataTypeLib::GetVoidType());
    const DataTypeImpl* t = type.GetPointer();
    // All three words start non-null, so the nulls checked next come from the construct call.
    void* words[3] = {&words, &words, &words};
    t->_construct(t, words, 8, 3);
    EXPECT_EQ(words[0], nullptr);
    EXPECT_EQ(words[2], nullptr);
    words[0] = &type;
    // Moves words 0 and 1 onto words 1 and 2. From {&type, null, null} the result must be {&type,
    // &type, null}; a plain forward loop would read word 1 after overwriting it and put &type into
    // word 2 too.
    t->_moveFrom(t, words + 1, 8, words, 8, 2);
    EXPECT_EQ(words[0], &type) << "the source is not cleared";
    EXPECT_EQ(words[1], &type);
    EXPECT_EQ(words[2], nullptr) << "overlapping words move as by memmove";
    // Starts at 1 so that the zero after the initialization is a real effect.
    UInt64 payload = 1;
    ASSERT_TRUE(t->_initData(t, &payload));
    EXPECT_EQ(payload, 0u);
    // The void result is a single word, so the payload is the value and its data address is the
    // payload's own address.
    EXPECT_EQ(t->_getDataPtr(t, &payload), &payload);

    struct Row
    {
        const char* line;
        // A plain function pointer is enough because the lambdas capture nothing; type and value
        // are passed in.
        void (*call)(const DataTypeImpl* t, const void* value);
    };
    const Row rows[] = {
        {"Stop: IsEqual not defined.", [](const DataTypeImpl* t, const void* v) { (void)t->_isEqual(t, v, v, {}); }},
        {"Stop: Compare not defined.",
         [](const DataTypeImpl* t, const void* v) { EXPECT_EQ(t->_compare(t, v, v), COMPARERESULT::INCOMPARABLE); }},
        {"Stop: GetHashCode not defined.", [](const DataTypeImpl* t, const void* v) { (void)t->_getHashCode(t, v); }},
        {"Stop: GetUniqueHashCode not defined.",
         [](const DataTypeImpl* t, const void* v) { (void)t->_getUniqueHashCode(t, v); }},
    };
    for (const Row& row : rows)
    {
        OutputCapture capture;
        row.call(t, words);
        std::vector<std::string> lines = OutputCapture::Lines();
        ASSERT_FALSE(lines.empty()) << row.line;
        EXPECT_NE(lines[0].find(row.line), std::string::npos) << row.line << ": " << lines[0];
    }
    EXPECT_FALSE(t->_describeIO(t, nullptr));
}

// Every value operation over counts 0, 1 and 3, with strides equal to and larger than the size and negative ones.
TEST_F(OptionalResult, StridedWalks)
{
    // Only the result of Counted creates elements in these walks, since the optionals stay absent.
    // The other types leave both counters at zero and check just the address arithmetic.
    const DataType types[] = {Optional(g_countedType), ResultOf(g_countedType), Optional(Int32Type()),
                              ResultOf(*DataTypeLib::GetVoidType())};
    for (const DataType& type : types)
    {
        const DataTypeImpl* t = type.GetPointer();
        for (Int count : {0, 1, 3})
        {
            for (Int factor : {1, 2, -1, -2})
            {
                Int stride = t->_size * factor;
                // Room for three values at twice the size, plus 32 bytes of slack for the
                // alignment: a 16-byte type gets 96 + 32 = 128 bytes.
                std::vector<unsigned char> a(size_t(t->_size * 2 * 3 + 32));
                std::vector<unsigned char> b(a.size());
                // Rounds the address up to a multiple of 16, for example 0x1009 to 0x1010,
                // skipping at most 15 bytes of the slack.
                auto* pa = reinterpret_cast<unsigned char*>((UIntPtr(a.data()) + 15) & ~UIntPtr(15));
                auto* pb = reinterpret_cast<unsigned char*>((UIntPtr(b.data()) + 15) & ~UIntPtr(15));
                if (stride < 0)
                {
                    // With a negative stride the walk starts at its highest element and goes down.
                    // A stride of -32 starts at offset 64 and visits 64, 32 and 0, so it stays
                    // inside the buffer.
                    pa += -stride * 2;
                    pb += -stride * 2;
                }
                Counted::ResetCounts();
                t->_construct(t, pa, stride, count);
                t->_construct(t, pb, stride, count);
                ASSERT_TRUE(t->_copyFrom(t, pa, stride, pb, stride, count)) << IdOf(type);
                t->_moveFrom(t, pa, stride, pb, stride, count);
                // A moved-from value still has to be destructed. This also turns pb into raw
                // storage, which the move construction next requires.
                t->_destruct(t, pb, stride, count);
                t->_moveConstruct(t, pb, stride, pa, stride, count);
                t->_destruct(t, pa, stride, count);
                t->_destruct(t, pb, stride, count);
                // Three passes construct and three destruct, so a walk that visits one element too
                // many or too few on either side shows up as a difference.
                EXPECT_EQ(Counted::constructed, Counted::destructed)
                    << IdOf(type) << " count " << count << " stride " << stride;
            }
        }
    }
}

// Results written by the library's Data moves, which take a tuple of the error and the value.
TEST_F(OptionalResult, ResultsWrittenByDataMoves)
{
    DataType type = ResultOf(Int32Type());
    const DataTypeImpl* t = type.GetPointer();
    // The order matters: the error comes first and the value second, and the offsets used below
    // follow it.
    const Member members[] = {{DataType(&GetErrorDataType()), InternedId()}, {DataType(&Int32Type()), InternedId()}};
    Result<DataType> pair = Object(g_tupleParametricTypeDeclaration).Instantiate(Block<const Member>(members, 2));
    ASSERT_TRUE(pair);
    // The offsets are asked from the tuple type, so the test does not assume where the members
    // lie.
    Block<const Int> offsets = GetTupleMemberOffsets(*pair.GetValue());
    ASSERT_EQ(offsets.GetCount(), 2);
    struct Row
    {
        const char* name;
        Bool failed;
    };
    for (const Row& row : {Row{"value", false}, Row{"error", true}})
    {
        Data source;
        ASSERT_TRUE(Data::Init(source, pair.GetValue())) << row.name;
        auto* tuple = static_cast<Char*>(source.GetValueAddress());
        // Created for both rows but stored only in the failing one; in the other the tuple keeps
        // the error it was initialized with.
        Error failure = IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "failed");
        if (row.failed)
            *reinterpret_cast<Error*>(tuple + offsets[0]) = failure;
        Int32 seven = 7;
        std::memcpy(tuple + offsets[1], &seven, sizeof(seven));
        alignas(8) unsigned char place[16];
        t->_construct(t, place, 16, 1);
        BaseArray<Data> temporaries;
        ASSERT_TRUE(DataTypeLib::MoveFromData(type, place, 0, source, temporaries)) << row.name;
        // The value 7 is written in both rows, so the failing row also shows that the error takes
        // precedence over a value that is present.
        EXPECT_EQ(Text(type, place), row.failed ? Utf8(ErrorToString(failure)) : std::string("7")) << row.name;
        t->_destruct(t, place, 16, 1);
    }
    ClearCurrentError();
}

TEST_F(OptionalResult, TheDataOfAVoidResultIsAnError)
{
    Result<DataType> data = DataTypeLib::GetDataTypeForData(ResultOf(*DataTypeLib::GetVoidType()));
    ASSERT_TRUE(data);
    // Compares addresses: it has to be the one error type object, not merely a type that looks
    // like it. A void result has nothing but its error to put into a Data.
    EXPECT_EQ(data.GetValue().GetPointer(), &GetErrorDataType());
}

// The Data and instance operations of every kind: payloads made, copied, moved both ways and destroyed leave every
// element destructed once and no block behind (under the sanitizers).
TEST_F(OptionalResult, DataAndInstanceOperations)
{
    // Mixes types of 8 bytes with larger ones, up to the result of Wide with 32 bytes aligned to
    // 16, so that both small and large payloads are exercised.
    const DataType types[] = {Optional(g_countedType), ResultOf(g_countedType),
                              Optional(Int32Type()),   ResultOf(*DataTypeLib::GetVoidType()),
                              ResultOf(g_wideType),    Optional(*Make(g_lvReferenceTypeDeclaration, Int32Type()))};
    for (const DataType& type : types)
    {
        const DataTypeImpl* t = type.GetPointer();
        Counted::ResetCounts();
        UInt64 a = 0;
        UInt64 b = 0;
        UInt64 c = 0;
        ASSERT_TRUE(t->_initData(t, &a)) << IdOf(type);
        // Builds b from a zero word, while the next call assigns to the b that now exists; the two
        // paths must not leak or double an element.
        ASSERT_TRUE(t->_copyConstructData(t, &b, &a)) << IdOf(type);
        ASSERT_TRUE(t->_copyFromData(t, &b, &a)) << IdOf(type);
        t->_moveConstructData(t, &c, &b);
        t->_moveFromData(t, &a, &c);
        // Moving a payload onto itself must leave it usable, as the following address check and
        // the destruction of a require.
        t->_moveFromData(t, &a, &a);
        EXPECT_NE(t->_getDataPtr(t, &a), nullptr) << IdOf(type);
        // Includes b and c, which have been moved from: a move has to leave its source in a state
        // that can still be destructed.
        for (UInt64* payload : {&a, &b, &c})
            t->_destructData(t, payload);
        Result<void*> instance = t->_newInstance(t);
        ASSERT_TRUE(instance) << IdOf(type);
        // The new instance starts with one reference and this adds a second, so two releases
        // follow. The last one must destroy the element, or the counters below would differ.
        t->_addInstanceReference(t, instance.GetValue());
        t->_releaseInstance(t, instance.GetValue());
        t->_releaseInstance(t, instance.GetValue());
        EXPECT_EQ(Counted::constructed, Counted::destructed) << IdOf(type);
    }
}

} // namespace

// Results of elements that cannot be constructed (arrays, interface references, containers) are made from their
// type strings with a default that holds no element: nothing is constructed or destructed through the element, so
// neither the instantiation nor the end of the object system writes a "Stop" line. Too large such an element gives a
// clear error.
TEST(ResultsOfUnconstructibleElements, InstantiateWithoutStopLines)
{
    // Each text serves as input and as expected id, so parsing has to reproduce it exactly.
    const char* const texts[] = {"int64[]?", "int32[]?", "net.zelvo.interface.string?", "{int32 a}?"};
    // Stands outside the block below so that it is still active when the object system shuts down
    // at the block's end.
    OutputCapture capture;
    {
        zelvotest::Started started;
        ASSERT_TRUE(started.Ok());
        for (const char* text : texts)
        {
            ParsedDataType parsed = DataTypeLib::ParseDataType(text);
            ASSERT_FALSE(parsed.error) << text << ": " << MessageOf(parsed.error);
            ASSERT_TRUE(parsed.type) << text;
            EXPECT_EQ(IdOf(parsed.type), text) << text;
            EXPECT_TRUE(parsed.type->HasKind(VALUEKIND::RESULT)) << text;
            // The default is read as 8-byte words: the first is the error word, the rest the place
            // of the element. All zero means neither an error nor an element.
            const auto* words = static_cast<const UInt64*>(parsed.type->_defaultValue);
            ASSERT_NE(words, nullptr) << text;
            for (Int i = 0; i < parsed.type->_size / 8; ++i)
                EXPECT_EQ(words[i], 0u) << text << ": word " << i;
        }

        // This element has only the default operations and is 2048 bytes large, so the
        // instantiation has to fail instead of producing a default without an element.
        DataTypeImpl& large = Persistent("test.largeunconstructible");
        DataTypeImpl::SetDefaultOperations(large);
        large._size = 2048;
        large._alignment = 8;
        Result<DataType> made = InstantiateParametricType(&Object(g_resultTypeDeclaration), DataType(&large));
        ASSERT_FALSE(made);
        // The failure must arrive as a returned error that names the element type; written as a
        // "Stop" line it would break the check below.
        EXPECT_EQ(MessageOf(made.GetError()), "Function Construct not implemented by test.largeunconstructible.");
    }
    // Runs after the inner block, so the lines written while the object system ended are examined
    // too.
    for (const std::string& line : OutputCapture::Lines())
        EXPECT_EQ(line.find("Stop"), std::string::npos) << line;
}
