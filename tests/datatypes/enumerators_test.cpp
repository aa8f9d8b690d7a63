// Enumerator lists: the quoting of names in enumeration ids, the release, copy, move and growth of enumerator
// entries, and the text of enumeration values through a type that reaches its enumeration by its underlying chain.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "datatype_support.h"
#include "zelvo/cstring.h"
#include "zelvo/datatypelib.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/madetypes.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/failingallocator.h"
#include "zelvo_test/startedobjectsystem.h"

using namespace zelvo;
using namespace datatypetest;
using zelvotest::NoMemory;
using zelvotest::Started;

namespace
{

std::string TextOf(const CString& text)
{
    Block<const Char> bytes = text.GetInternalData();
    return std::string(bytes.GetFirst(), size_t(bytes.GetCount()));
}

// Runs the calling thread on a failing allocator: the arrays' blocks and the strings come from it.
class Enumerators : public zelvotest::FailingAllocatorTest
{
protected:
    // An entry with an owned copy of name and an int32 value.
    static void Fill(IdDataPair& entry, const char* name, Int32 value)
    {
        ASSERT_TRUE(Id::Init(entry.name, name, true)) << name;
        ASSERT_TRUE(Data::SetFromPtr(entry.value, ConstDataPtr{&Int32Type(), &value})) << name;
    }
    // The result -1 stands for an entry without a value or with a value of another type, so the
    // entries of these tests hold no negative numbers.
    static Int32 ValueOf(const IdDataPair& entry)
    {
        const void* address = entry.value.GetValueAddress();
        return address && entry.value.GetType() == &Int32Type() ? *static_cast<const Int32*>(address) : -1;
    }
};

// ---- Quoting

TEST_F(Enumerators, AppendQuotedTextEscapesQuotesAndBackslashes)
{
    struct Row
    {
        const char* before;
        const char* text;
        const char* after;
    };
    // A quote and a backslash get a backslash in front: a"b becomes "a\"b", six characters. Other
    // bytes pass unchanged, even control characters and bytes above 127, and a null text counts as
    // an empty one.
    const Row rows[] = {
        {"", "a\"b", "\"a\\\"b\""},
        {"", "", "\"\""},
        {"", "\\", "\"\\\\\""},
        {"", nullptr, "\"\""},
        {"enum<", "plain", "enum<\"plain\""},
        {"", "\"\"\\x\\", "\"\\\"\\\"\\\\x\\\\\""},
        {"", "\xc3\xa4\x7f\x01", "\"\xc3\xa4\x7f\x01\""},
    };
    for (const Row& row : rows)
    {
        CString target;
        ASSERT_TRUE(target.Append(row.before));
        // A second holder of the block: the routine writes into a copy of its own.
        CString shared = target;
        ASSERT_TRUE(AppendQuotedText(target, row.text)) << row.after;
        EXPECT_EQ(TextOf(target), row.after);
        EXPECT_EQ(TextOf(shared), row.before) << row.after << ": the other holder keeps its text";
    }
    CString six;
    ASSERT_TRUE(AppendQuotedText(six, "a\"b"));
    EXPECT_EQ(six.GetLength(), 6);
}

TEST_F(Enumerators, AppendQuotedTextReportsMemoryFailures)
{
    // Long enough that the block grows while the runs go in.
    std::string text(300, 'x');
    // The two escapes split the text into runs of 100, 99 and 99 characters. The whole result has
    // 300 characters, 2 backslashes and 2 outer quotes, 304 in all.
    text[100] = '"';
    text[200] = '\\';
    const std::string full =
        "\"" + text.substr(0, 100) + "\\\"" + text.substr(101, 99) + "\\\\" + text.substr(201) + "\"";
    Bool partial = false;
    Bool succeeded = false;
    // Each round lets one more allocation succeed before the failure. The loop ends with the first
    // round that gets through, so it adapts to how often the block grows, up to 12 rounds.
    for (Int failing = 1; failing <= 12 && !succeeded; ++failing)
    {
        CString target;
        _allocator.Arm(failing);
        Result<void> quoted = AppendQuotedText(target, text.c_str());
        _allocator.Arm(0);
        std::string appended = TextOf(target);
        if (quoted)
        {
            EXPECT_EQ(appended, full) << failing;
            succeeded = true;
            continue;
        }
        // The very first allocation is the one for a writable block, and its failure comes back as
        // NULLPTR; later ones, while the text grows, come back as OUT_OF_MEMORY.
        if (failing == 1)
        {
            ExpectError(quoted, CORE_ERROR::NULLPTR, nullptr);
            EXPECT_TRUE(appended.empty()) << "nothing appended without a writable block";
            continue;
        }
        ExpectError(quoted, CORE_ERROR::OUT_OF_MEMORY, nullptr);
        // What is there has to be a beginning of the full text. A failed call does not roll back,
        // so a caller must expect a partly filled target.
        EXPECT_EQ(full.substr(0, appended.size()), appended) << failing << ": what was appended stays";
        partial = partial || !appended.empty();
    }
    EXPECT_TRUE(succeeded);
    EXPECT_TRUE(partial) << "some failure came after a part was appended";
}

// ---- Entries

// Values of this type record the order in which they are destroyed.
std::vector<Int64> g_destroyed;

DataTypeImpl RecordingType()
{
    DataTypeImpl record = PlainRecord("net.zelvo.test.recording", 8);
    record._destructData = [](const DataTypeImpl* type, UInt64* payload)
    { g_destroyed.push_back(*static_cast<const Int64*>(type->_getDataPtr(type, payload))); };
    return record;
}

TEST_F(Enumerators, ReleaseEmptiesTheEntriesFromTheLast)
{
    // Declared before the entries and so destroyed after them: their values refer to this record
    // and its destroy hook.
    Held recording = Hold(RecordingType());
    IdDataPair entries[3];
    const char* const names[] = {"first", "second", "third"};
    for (Int64 i = 0; i < 3; ++i)
    {
        ASSERT_TRUE(Id::Init(entries[i].name, names[i], true));
        ASSERT_TRUE(Data::SetFromPtr(entries[i].value, ConstDataPtr{&recording._type, &i}));
    }
    // Cleared after the filling, so that only the release is recorded. The values equal the
    // indices, hence 2, 1, 0 means last to first.
    g_destroyed.clear();
    IdDataPair::Release(entries, 3);
    EXPECT_EQ(g_destroyed, (std::vector<Int64>{2, 1, 0}));
    for (const IdDataPair& entry : entries)
    {
        EXPECT_TRUE(entry.name.IsEmpty());
        EXPECT_EQ(entry.name._text, nullptr);
        EXPECT_TRUE(entry.value.IsEmpty());
    }
    // Released entries may be released again (their destructors do).
    IdDataPair::Release(entries, 3);
    EXPECT_EQ(g_destroyed.size(), 3u);
}

TEST_F(Enumerators, CopyFromSharesTheOwnedNameText)
{
    IdDataPair source;
    Fill(source, "shared name", 7);
    const Char* text = source.name._text;
    // The count word is compared in steps of REFERENCE_ONE, not as a plain number of references.
    // The address of the text tells sharing from copying.
    UInt64 word = ReferenceCountWord(text);
    {
        // The target gets other content first, so the copy also has to give that up. It is
        // destroyed at the end of this scope, after its release, and the destructor must not take
        // the count down a second time.
        IdDataPair target;
        Fill(target, "replaced", 1);
        ASSERT_TRUE(IdDataPair::CopyFrom(target, source));
        EXPECT_EQ(target.name._text, text) << "the text is shared, not copied";
        EXPECT_EQ(ReferenceCountWord(text), word + REFERENCE_ONE);
        EXPECT_EQ(ValueOf(target), 7);
        IdDataPair::Release(&target, 1);
        EXPECT_EQ(ReferenceCountWord(text), word);
    }
    EXPECT_EQ(ReferenceCountWord(text), word);
    // A copy that first emptied its target would lose the source here.
    EXPECT_TRUE(IdDataPair::CopyFrom(source, source)) << "a copy onto itself changes nothing";
    EXPECT_EQ(ReferenceCountWord(text), word);
    EXPECT_EQ(ValueOf(source), 7);
}

TEST_F(Enumerators, AFailedValueCopyLeavesTheTargetEmpty)
{
    Held failing = Hold(PlainRecord("net.zelvo.test.uncopyable", 8));
    IdDataPair source;
    ASSERT_TRUE(Id::Init(source.name, "name", true));
    Int64 value = 5;
    ASSERT_TRUE(Data::SetFromPtr(source.value, ConstDataPtr{&failing._type, &value}));
    UInt64 word = ReferenceCountWord(source.name._text);
    // From now on no value of the type can be copied.
    auto refuse = [](const DataTypeImpl*, UInt64*, const UInt64*) -> Result<void> {
        return CreateStandardErrorWithMessage(CORE_ERROR::ILLEGAL_STATE, SourceLocation{"test", 0, nullptr},
                                              "no copies");
    };
    // The three copy hooks are replaced together, so the test does not depend on which one
    // CopyFrom uses.
    failing._type._copyConstructData = refuse;
    failing._type._copyFromData = refuse;
    failing._type._copyFrom = [](const DataTypeImpl*, void*, Int, const void*, Int, Int) -> Result<void> {
        return CreateStandardErrorWithMessage(CORE_ERROR::ILLEGAL_STATE, SourceLocation{"test", 0, nullptr},
                                              "no copies");
    };

    IdDataPair target;
    // The target starts filled, so finding it empty proves that the old content went and that no
    // new name was left without its value.
    Fill(target, "old", 3);
    Result<void> copied = IdDataPair::CopyFrom(target, source);
    ExpectError(copied, CORE_ERROR::ILLEGAL_STATE, "no copies");
    EXPECT_TRUE(target.name.IsEmpty());
    EXPECT_TRUE(target.value.IsEmpty());
    EXPECT_EQ(ReferenceCountWord(source.name._text), word) << "the reference the copy took went again";
    EXPECT_FALSE(source.value.IsEmpty()) << "the source is untouched";
}

// ---- Arrays

// An array of count entries "e0", "e1", ... with the values 0, 1, ...
void FillArray(BaseArray<IdDataPair>& array, Int count)
{
    // The 2 asks for exactly count places. Grow returns the first free one, raw and not yet
    // counted, so the entries are built there with placement new and added to the count one by
    // one.
    IdDataPair* places = IdDataArray::Grow(array, count, 2);
    ASSERT_NE(places, nullptr);
    for (Int32 i = 0; i < Int32(count); ++i)
    {
        IdDataPair* entry = new (places + i) IdDataPair();
        std::string name = "e" + std::to_string(i);
        ASSERT_TRUE(Id::Init(entry->name, name.c_str(), true));
        ASSERT_TRUE(Data::SetFromPtr(entry->value, ConstDataPtr{&Int32Type(), &i}));
        // Raised only after the entry is complete, because the array's destructor releases as many
        // entries as the count says.
        array.PrivateSetCount(array.GetCount() + 1);
    }
}

TEST_F(Enumerators, RelocateKeepsEveryEntryWhereverTheTargetLies)
{
    struct Row
    {
        const char* what;
        Int from;
        Int to;
    };
    // With 4 entries the first row moves places 0..3 to 2..5, so going upwards would overwrite 2
    // and 3 before they were moved; the second moves 3..6 to 1..4 and needs the other direction.
    // The third ends at place 9, the last of the 10.
    const Row rows[] = {
        {"overlapping from above", 0, 2}, {"overlapping from below", 3, 1}, {"separate", 0, 6}, {"in place", 1, 1}};
    constexpr Int COUNT = 4;
    for (const Row& row : rows)
    {
        BaseArray<IdDataPair> array;
        FillArray(array, 10);
        // Entries 0..9 live; empty the places the moved entries come from and go to, then put COUNT entries at from.
        IdDataPair::Release(array.GetFirst(), array.GetCount());
        // Releasing empties the entries but leaves the count at 10, so the places remain live
        // objects that can be filled here and released by the destructor later.
        IdDataPair* storage = array.GetFirst();
        for (Int32 i = 0; i < Int32(COUNT); ++i)
        {
            std::string name = "m" + std::to_string(i);
            ASSERT_TRUE(Id::Init(storage[row.from + i].name, name.c_str(), true));
            ASSERT_TRUE(Data::SetFromPtr(storage[row.from + i].value, ConstDataPtr{&Int32Type(), &i}));
        }
        IdDataArray::Relocate(storage + row.from, storage + row.to, COUNT);
        for (Int32 i = 0; i < Int32(COUNT); ++i)
        {
            std::string name = "m" + std::to_string(i);
            EXPECT_STREQ(storage[row.to + i].name.GetText(), name.c_str()) << row.what << " " << i;
            EXPECT_TRUE(storage[row.to + i].name.IsOwned()) << row.what << " " << i;
            EXPECT_EQ(ValueOf(storage[row.to + i]), i) << row.what << " " << i;
        }
        for (Int i = row.from; i < row.from + COUNT; ++i)
        {
            // Places that are also targets hold moved entries. For 0 to 2 that skips 2 and 3 and
            // checks 0 and 1; in place there is nothing to check.
            if (i >= row.to && i < row.to + COUNT)
                continue;
            EXPECT_TRUE(storage[i].name.IsEmpty()) << row.what << ": place " << i << " is left empty";
            EXPECT_TRUE(storage[i].value.IsEmpty()) << row.what << ": place " << i << " is left empty";
        }
        // The array's destructor releases what was moved (and, under the sanitizer, shows that nothing leaks).
    }
}

TEST_F(Enumerators, GrowFollowsTheArrayRuleOrTheExactSize)
{
    BaseArray<IdDataPair> exact;
    ASSERT_NE(IdDataArray::Grow(exact, 5, 2), nullptr);
    EXPECT_EQ(exact.GetCapacity(), 5);
    EXPECT_EQ(exact.GetCount(), 0) << "the count is the caller's";
    BaseArray<IdDataPair> ruled;
    ASSERT_NE(IdDataArray::Grow(ruled, 5, 0), nullptr);
    EXPECT_EQ(ruled.GetCapacity(), 16);

    BaseArray<IdDataPair> array;
    FillArray(array, 3);
    EXPECT_EQ(array.GetCapacity(), 3);
    IdDataPair* first = array.GetFirst();
    // No new place is asked for and the array is full, so the address just past the last entry
    // comes back without an allocation. It must not be written to.
    EXPECT_EQ(IdDataArray::Grow(array, 0, 0), first + 3) << "room enough: the free place directly";
    // 3 entries and 2 new places make 5, more than the capacity of 3, so the entries have to move
    // to a new block.
    IdDataPair* free = IdDataArray::Grow(array, 2, 2);
    ASSERT_NE(free, nullptr);
    EXPECT_EQ(array.GetCapacity(), 5);
    EXPECT_EQ(free, array.GetFirst() + 3);
    EXPECT_NE(array.GetFirst(), first) << "moved to a new block";
    for (Int32 i = 0; i < 3; ++i)
    {
        EXPECT_STREQ(array[i].name.GetText(), ("e" + std::to_string(i)).c_str());
        EXPECT_EQ(ValueOf(array[i]), i);
    }
}

TEST_F(Enumerators, AFailedGrowLeavesTheArrayUnchanged)
{
    BaseArray<IdDataPair> array;
    FillArray(array, 3);
    IdDataPair* first = array.GetFirst();
    // The address of the text shows more than its content would: the entry was not rebuilt from a
    // copy.
    const Char* name = array[1].name._text;
    for (Int flags : {0, 2})
    {
        // The array is full, so one more place needs a new block, and that allocation is refused.
        _allocator.Arm(1);
        EXPECT_EQ(IdDataArray::Grow(array, 1, flags), nullptr) << flags;
        _allocator.Arm(0);
        EXPECT_EQ(array.GetFirst(), first) << flags;
        EXPECT_EQ(array.GetCount(), 3) << flags;
        EXPECT_EQ(array.GetCapacity(), 3) << flags;
        EXPECT_EQ(array[1].name._text, name) << flags;
        EXPECT_EQ(ValueOf(array[2]), 2) << flags;
    }
    // The allocator works again at this point, so it is the count itself that is refused.
    EXPECT_EQ(IdDataArray::Grow(array, -1, 0), nullptr) << "a negative count";
}

// ---- The text of values

TEST(EnumeratorText, ATypeWithoutEnumReachesTheListThroughItsUnderlyingChain)
{
    Started started;
    ASSERT_TRUE(started.Ok());
    IdDataPair entries[3];
    // Two names share the value 4. The first one in the list wins, so 4 prints as first; 6 has no
    // name and prints as its number.
    const struct
    {
        const char* name;
        Int32 value;
    } rows[] = {{"first", 4}, {"second", 5}, {"again", 4}};
    for (Int i = 0; i < 3; ++i)
    {
        ASSERT_TRUE(Id::Init(entries[i].name, rows[i].name, true));
        ASSERT_TRUE(Data::SetFromPtr(entries[i].value, ConstDataPtr{&Int32Type(), &rows[i].value}));
    }
    Result<DataType> made = DataTypeLib::GetEnumType(DataType(&Int32Type()), Block<const IdDataPair>(entries, 3));
    ASSERT_TRUE(made) << ErrorText(made.GetError());
    const DataTypeImpl& enumeration = *made.GetValue();
    EXPECT_STREQ(enumeration._id.GetText(), "enum<int32,\"first\":4,\"second\":5,\"again\":4>");

    // A type derived from the enumeration without ENUM, as the registered enumerations are.
    Held derived = Hold(DataTypeImpl{});
    // The record's memory belongs to derived and not to the library, which is why it is marked
    // static and torn down with DestructStatic at the end.
    derived._type._flags = DataTypeImpl::FLAG_STATIC;
    InitDataTypeFromUnderlying(derived._type, enumeration, Id::FromLiteral("net.zelvo.test.derived"),
                               VALUEKIND::ENUM_LIST, VALUEKIND::ENUM);
    ASSERT_FALSE(derived._type.HasKind(VALUEKIND::ENUM));
    for (const DataTypeImpl* type : {&enumeration, static_cast<const DataTypeImpl*>(&derived._type)})
    {
        const struct
        {
            Int32 value;
            const char* text;
        } values[] = {{4, "first"}, {5, "second"}, {6, "6"}, {-2, "-2"}};
        for (const auto& row : values)
            EXPECT_EQ(Utf8(DataType::ValueToString(*type, &row.value, nullptr)), row.text)
                << type->_id.GetText() << " " << row.value;
    }
    // Gives back what the initialisation put into the record, with its reference to the
    // enumeration, while the object system still runs.
    DataTypeImpl::DestructStatic(derived._type);
}

} // namespace
