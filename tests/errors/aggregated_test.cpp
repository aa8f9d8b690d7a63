// Aggregated errors: the list's storage rule, adding by copy and by move, the message of all entries, equality
// and hash, the bound test of GetError, copying, the member description, and the element operations of the
// list's array view.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "errortest_support.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/refcount.h"

using namespace zelvo;
using namespace errortest;

namespace
{

// The texts show only the last part of the path, so this location appears as a.cpp(12) in the
// expected messages.
const SourceLocation AT_A12{"src/a.cpp", 12, nullptr};
// The factor of the hash folds that the tests below work out by hand. It must match the one used
// by the error code.
constexpr UInt64 K = 0xbf58476d1ce4e5b9ull;

class Aggregated : public ObjectSystemSuite
{
};

// Each call makes a new object, so two entries with the same message are equal without being the
// same object. Tests that count references rely on this.
Error Entry(const char* message)
{
    return IllegalArgumentErrorWithMessage(AT_A12, message);
}

} // namespace

// Shows that capacity grows in steps: 0 while empty, 8 within the inline buffer, then doubling to
// 16 and 32 on the heap.
TEST_F(Aggregated, TheListStartsInlineAndMovesToTheHeapAtTheNinth)
{
    Error aggregated = AggregatedError::Create(AT_A12);
    ASSERT_TRUE(ErrorIsOfClass(aggregated, ERROR_CLASS::AGGREGATED));
    const ErrorList* list = AggregatedError::GetList(aggregated);
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(list->UsesInlineBuffer());
    EXPECT_EQ(list->_capacity, 0);
    // The rows give running totals, each at an edge: 8 still fits inline, 9 moves to the heap, 16
    // fills that block and 17 doubles it.
    struct Row
    {
        Int added;
        Bool inlineBuffer;
        Int64 capacity;
    } rows[] = {{1, true, 8}, {8, true, 8}, {9, false, 16}, {16, false, 16}, {17, false, 32}};
    // Declared outside the loop because one list grows through all rows. The third row, for
    // instance, adds a single entry to the eight already there.
    Int added = 0;
    for (const Row& row : rows)
    {
        while (added < row.added)
        {
            ASSERT_TRUE(AggregatedError::AddError(aggregated, Entry("e")));
            ++added;
        }
        list = AggregatedError::GetList(aggregated);
        EXPECT_EQ(list->UsesInlineBuffer(), row.inlineBuffer) << row.added;
        EXPECT_EQ(list->_capacity, row.capacity) << row.added;
        EXPECT_EQ(AggregatedError::GetCount(aggregated), row.added);
    }
}

TEST_F(Aggregated, CopyAddsAReferenceMoveTakesIt)
{
    Error aggregated = AggregatedError::Create(AT_A12);
    Error copied = Entry("copied");
    Error moved = Entry("moved");
    // The address is taken before the move, since the handle is null afterwards and could no
    // longer lead to the object.
    ErrorObject* movedObject = moved.GetObject();
    ASSERT_TRUE(AggregatedError::AddError(aggregated, copied));
    // One reference counts as 16 in this word, so 32 means the local handle and the list entry.
    // After the move below it stays 16, because the reference changed hands.
    EXPECT_EQ(ReferenceCountWord(copied.GetObject()), 32u);
    ASSERT_TRUE(AggregatedError::AddError(aggregated, std::move(moved)));
    EXPECT_FALSE(moved) << "a moved-in argument ends null";
    EXPECT_EQ(ReferenceCountWord(movedObject), 16u);
    EXPECT_EQ(AggregatedError::GetError(aggregated, 1).GetObject(), movedObject);
    EXPECT_EQ(AggregatedError::GetError(aggregated, 0).GetObject(), copied.GetObject());
    // Only aggregated errors take entries.
    Error plain = Entry("plain");
    EXPECT_FALSE(AggregatedError::AddError(plain, copied));
    EXPECT_EQ(AggregatedError::GetCount(plain), 0);
}

TEST_F(Aggregated, GetErrorOutsideTheListAnswersANullError)
{
    Error aggregated = AggregatedError::Create(AT_A12);
    ASSERT_TRUE(AggregatedError::AddError(aggregated, Entry("a")));
    // Index 1 is the first past the single entry, 5 lies further out and -1 lies below. Each must
    // report exactly one line and return a null error.
    for (Int64 index : {Int64(1), Int64(5), Int64(-1)})
    {
        std::vector<std::string> lines;
        {
            zelvotest::OutputCapture capture;
            EXPECT_FALSE(AggregatedError::GetError(aggregated, index)) << index;
            lines = zelvotest::OutputCapture::Take();
        }
        ASSERT_EQ(lines.size(), 1u) << index;
        EXPECT_NE(lines[0].find("Stop: "), std::string::npos) << lines[0];
    }
    // A valid index still works after the reports, so a bad index does no harm to the list.
    EXPECT_TRUE(AggregatedError::GetError(aggregated, 0));
}

// The text is built from the entries on demand: it changes as they are added, and the class name
// serves only while there are none.
TEST_F(Aggregated, TheMessageHasOneLinePerEntry)
{
    Error a = Entry("A");
    Error b = Entry("B");
    Error aggregated = AggregatedError::Create(AT_A12);
    EXPECT_EQ(TextOf(aggregated), "net.zelvo.object.aggregatederror [a.cpp(12)]")
        << "no entries: the class name (its id holds no \".error.\")";
    ASSERT_TRUE(AggregatedError::AddError(aggregated, a));
    ASSERT_TRUE(AggregatedError::AddError(aggregated, Error()));
    ASSERT_TRUE(AggregatedError::AddError(aggregated, b));
    // The null entry in the middle keeps its line, which stays empty, so two line breaks stand
    // between the texts of a and b.
    const std::string expected = TextOf(a) + "\n" + "" + "\n" + TextOf(b);
    EXPECT_EQ(Text(GetErrorObjectMessage(aggregated)), expected);
    EXPECT_STREQ(GetErrorMessage(aggregated), expected.c_str());
    // This form adds the aggregated error's own location once at the end, after the last entry.
    // The two message functions above leave it out.
    EXPECT_EQ(TextOf(aggregated), expected + " [a.cpp(12)]");
}

TEST_F(Aggregated, EqualityAndHashTakeTheEntriesInOrder)
{
    Error a = Entry("A");
    Error b = Entry("B");
    auto make = [](std::vector<Error> entries)
    {
        Error aggregated = AggregatedError::Create(AT_A12);
        for (const Error& entry : entries)
            EXPECT_TRUE(AggregatedError::AddError(aggregated, entry));
        return aggregated;
    };
    Error ab = make({a, b});
    // Built from new objects, so equality has to compare the entries' contents and not their
    // addresses.
    Error abAgain = make({Entry("A"), Entry("B")});
    Error ba = make({b, a});
    Error aNull = make({a, Error()});
    Error aNullAgain = make({a, Error()});
    Error nullA = make({Error(), a});
    Error empty = make({});
    struct Row
    {
        const char* name;
        const Error* x;
        const Error* y;
        Bool equal;
    } rows[] = {
        {"equal entries", &ab, &abAgain, true},
        {"another order", &ab, &ba, false},
        {"null entries in the same places", &aNull, &aNullAgain, true},
        {"a null entry first", &nullA, &aNull, false},
        {"fewer entries", &empty, &ab, false},
        {"an aggregated and a plain error", &empty, &a, false},
    };
    for (const Row& row : rows)
    {
        EXPECT_EQ(ErrorsEqual(*row.x, *row.y), row.equal) << row.name;
        // Hashes are compared only for equal pairs, because unequal errors are allowed to collide.
        if (row.equal)
        {
            EXPECT_EQ(ErrorHashCode(*row.x), ErrorHashCode(*row.y)) << row.name;
        }
    }
    // An empty list hashes to s K + 1, s being the error object's hash of the aggregated error.
    const UInt64 s = (String().GetHashCode() * K + 1) * K + 2;
    EXPECT_EQ(ErrorHashCode(empty), s * K + 1);
    // Each entry multiplies the running value by K and adds its hash plus 1. A null entry counts
    // as hash 0 but still takes its step, so {a, null} differs from {a}. The last + 1 is the same
    // one an empty list adds to s * K.
    const UInt64 entries = ((0 * K + ErrorHashCode(a) + 1) * K + 0 + 1) + 1;
    EXPECT_EQ(ErrorHashCode(aNull), s * K + entries) << "s reads the stored message, not the entries' text";
}

TEST_F(Aggregated, ACloneCopiesTheEntries)
{
    Error a = Entry("A");
    Error aggregated = AggregatedError::Create(AT_A12);
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(AggregatedError::AddError(aggregated, a));
    // Only the handle is copied here. The list is duplicated when AddError finds the object
    // shared, so the new entry does not reach the first error.
    Error copy = aggregated;
    ASSERT_TRUE(AggregatedError::AddError(copy, Entry("B"))) << "the shared error is cloned first";
    EXPECT_NE(copy.GetObject(), aggregated.GetObject());
    EXPECT_EQ(AggregatedError::GetCount(aggregated), 10);
    EXPECT_EQ(AggregatedError::GetCount(copy), 11);
    EXPECT_EQ(AggregatedError::GetList(copy)->_capacity, 16) << "the exact count, then the storage rule";
    // The 21 references are the local a, ten entries in the original and ten in the clone, which
    // makes 336. Dropping the clone leaves 11, or 176. Entry("B") is another object and does not
    // count.
    EXPECT_EQ(ReferenceCountWord(a.GetObject()), UInt64(16 * 21));
    copy = nullptr;
    EXPECT_EQ(ReferenceCountWord(a.GetObject()), UInt64(16 * 11));
}

// One matching entry is enough, even behind an entry that does not match.
TEST_F(Aggregated, TheOperationCancelledTestLooksIntoTheEntries)
{
    Error aggregated = AggregatedError::Create(AT_A12);
    ASSERT_TRUE(AggregatedError::AddError(aggregated, Entry("A")));
    EXPECT_FALSE(IsOperationCancelledError(aggregated));
    ASSERT_TRUE(AggregatedError::AddError(aggregated, CreateErrorAtLocation(AT_A12)));
    EXPECT_TRUE(IsOperationCancelledError(aggregated));
}

namespace
{
// Global because the hook is a plain function pointer, which cannot carry a local variable along.
std::vector<std::string> g_described;
Result<void> RecordingDescriber(void*, const Char* name, const DataType& type, Int, Int flags)
{
    // The type may be null, so it is tested before its id is read. Name, type and flags are joined
    // into one string for a simple comparison.
    g_described.push_back(std::string(name) + " " + (type ? type->_id.GetText() : "null") + " " +
                          std::to_string(flags));
    return OK;
}
} // namespace

TEST_F(Aggregated, TheListIsDescribedAsAnArrayMember)
{
    // The exchange installs the recorder and returns the hook that was there, which is put back
    // after the checks.
    auto previous = g_dataTypeHooks.describeElement.exchange(&RecordingDescriber);
    g_described.clear();
    const ComponentInfo* entry = nullptr;
    Error aggregated = AggregatedError::Create(AT_A12);
    const ClassInfo* info = GetObjectClassInfo(aggregated.GetObject());
    // The class has several components to look through, so the one that describes the list is
    // picked by its id and not by position.
    for (const ComponentInfo* component : ClassImpl::GetComponents(info->_class))
    {
        if (component->_descriptor->_id == Id::FromLiteral("net.zelvo.object.aggregatederror"))
            entry = component;
    }
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(entry->_descriptor->_describeIO(nullptr));
    EXPECT_EQ(g_described, std::vector<std::string>{"_errors net.zelvo.datatype.error 2048"});
    g_dataTypeHooks.describeElement.store(previous);
}

TEST_F(Aggregated, TheElementOperationsOfTheArrayView)
{
    Error a = Entry("A");
    Error b = Entry("B");
    // The array has a null between two errors, so each operation below has to cope with a missing
    // entry.
    const Error entries[] = {a, Error(), b};
    const Error sameEntries[] = {Entry("A"), Error(), Entry("B")};
    Block<const Error> list(entries, 3);
    Block<const Error> same(sameEntries, 3);
    Block<const Error> none;
    EXPECT_EQ(Text(ErrorList::ToString(none)), "{}");
    // Here a null entry is written as nullptr, unlike in the aggregated message, where it is an
    // empty line.
    EXPECT_EQ(Text(ErrorList::ToString(list)), "{" + TextOf(a) + ",nullptr," + TextOf(b) + "}");
    EXPECT_EQ(ErrorList::GetHashCode(none), 0u);
    UInt64 h = 0;
    // The same step as in the aggregated error's hash, but starting at 0 and without the final +
    // 1. An empty list therefore gives 0.
    for (const Error& entry : entries)
        h = (entry ? ErrorHashCode(entry) : 0) + h * K + 1;
    EXPECT_EQ(ErrorList::GetHashCode(list), h);
    EXPECT_EQ(ErrorList::GetHashCode(same), h);
    EXPECT_EQ(ErrorList::GetUniqueHashCode(list), ErrorList::GetUniqueHashCode(list));
    EXPECT_TRUE(ErrorList::IsEqual(list, &list));
    EXPECT_TRUE(ErrorList::IsEqual(list, &same));
    EXPECT_TRUE(ErrorList::IsEqual(none, nullptr)) << "a missing array equals an empty list";
    EXPECT_FALSE(ErrorList::IsEqual(list, nullptr));
    // A prefix of the same entries, so only the length can tell the two apart.
    Block<const Error> shorter(entries, 2);
    EXPECT_FALSE(ErrorList::IsEqual(list, &shorter));

    // Copying a list: exact reservation, every reference counted.
    ErrorList source;
    for (const Error& entry : entries)
        ASSERT_TRUE(source.Append(entry));
    ErrorList target;
    // The target starts with an entry of its own, so a count of 3 after the copy shows that
    // CopyFrom replaces and does not append.
    ASSERT_TRUE(target.Append(b));
    ASSERT_TRUE(target.CopyFrom(source));
    EXPECT_EQ(target._count, 3);
    EXPECT_EQ(target._capacity, 8);
    EXPECT_EQ(target._data[0].GetObject(), a.GetObject());
    EXPECT_FALSE(target._data[1]);
    // Copying from an empty list clears the target, which is still on its inline buffer
    // afterwards.
    ErrorList emptySource;
    ASSERT_TRUE(target.CopyFrom(emptySource));
    EXPECT_EQ(target._count, 0);
    EXPECT_TRUE(target.UsesInlineBuffer());
}
