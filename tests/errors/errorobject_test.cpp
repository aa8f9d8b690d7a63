// The error object: its text form under the "Error" options, class names, machines, stack frames and causes;
// equality and hash; copying; preallocated errors with their per-thread debug twins; the backtrace switch;
// message delegates; the stack trace storage; the member description; and the core's accessors and front ends on
// real error objects.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "errortest_support.h"
#include "zelvo/delegate.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/refcount.h"
#include "zelvo/system.h"
#include "zelvo_test/testmachine.h"

using namespace zelvo;
using namespace errortest;

namespace
{

// Follows error objects from making to printing, comparing, copying and freeing. The first test
// runs before the object system and meets the core's own records; the later ones get real objects,
// cloned from prototypes, and attach message, delegate, cause, machine and stack trace through
// setters before reading them back. Two text forms occur: the error object's own, which starts
// with the message, and the core's, which puts the kind in front of it. Hooks, the backtrace
// switch and failing memory are process-wide, so the tests that change them put them back.
const SourceLocation AT_A12{"src/a.cpp", 12, nullptr};

// Each call makes a new object with the same message and location, so two results are equal
// without being the same.
Error BadValue()
{
    return IllegalArgumentErrorWithMessage(AT_A12, "bad value");
}

} // namespace

// Before the object system runs there are no error objects: debug errors are not recorded, the makers answer
// core records and the preallocated (fallback) errors still print.
TEST(BeforeStart, NoDebugErrorsAndCoreRecordsStillPrint)
{
    // The debug store is keyed by address, so an object with a fixed one serves; its value does
    // not matter.
    static const int key = 0;
    System::SetDebugError(&key, CreateIllegalArgumentError(AT_A12));
    EXPECT_FALSE(System::GetDebugError(&key));
    Error made = BadValue();
    EXPECT_FALSE(IsErrorObject(made));
    EXPECT_NE(GetCoreErrorRecord(made), nullptr);
    // A core record prints its kind before the message. The same BadValue() prints without it once
    // it makes an error object.
    EXPECT_EQ(TextOf(made), "Illegal argument: bad value [a.cpp(12)]");
    EXPECT_EQ(TextOf(PrivateGetNullReturnError(0)), "Null pointer");
    EXPECT_TRUE(IsFallbackError(PrivateGetNullReturnError(0)));
    Error unsupported;
    EXPECT_EQ(CreateUnsupportedOperationError(unsupported, AT_A12).GetObject(),
              GetFallbackError(CORE_ERROR::OUT_OF_MEMORY))
        << "a class the core has no records of answers the out-of-memory fallback";
}

class ErrorObjects : public ObjectSystemSuite
{
};

// The option value is searched for words, not parsed: separators do not matter, and even
// "xxNoLocationyy" switches the location off. The words count under the key "Error" or without a
// key, so NoLocation under "int" changes nothing.
TEST_F(ErrorObjects, TextFormsFollowTheErrorOptions)
{
    struct Row
    {
        const char* name;
        const char* key; // null: the entry without a key; "-": no statement
        const char* value;
        const char* text;
    } rows[] = {
        {"no options", "-", nullptr, "bad value [a.cpp(12)]"},
        {"Class", "Error", "Class", "bad value [Class: illegalargument] [a.cpp(12)]"},
        {"NoLocation without a key", nullptr, "NoLocation", "bad value"},
        {"other key only", "int", "NoLocation", "bad value [a.cpp(12)]"},
        {"words in one value", "Error", "NoStack|NoCause|NoLocation", "bad value"},
        {"words inside other text", "Error", "xxNoLocationyy,Class", "bad value [Class: illegalargument]"},
    };
    Error error = BadValue();
    ASSERT_TRUE(IsErrorObject(error));
    for (const Row& row : rows)
    {
        if (std::string(row.key ? row.key : "") == "-")
        {
            EXPECT_EQ(TextOf(error), row.text) << row.name;
            continue;
        }
        Options options(row.key, row.value);
        EXPECT_EQ(TextOf(error, options.Get()), row.text) << row.name;
    }
    // Through the format engine: the placeholder's options without a key act like the "Error" entry.
    const void* const values[] = {&error};
    // Runs parallel to values: formatter i prints the argument whose address is values[i], and the
    // 1 below is the length of both.
    const ArgumentFormatter formatters[] = {&ErrorArgumentFormatter};
    EXPECT_EQ(
        Text(FormattedStringToString(StringConversion::FormatXArgs(Str("<@{NoLocation}>"), 1, values, formatters))),
        "<bad value>");
}

// Two cuts make the short name: a trailing Impl goes, and so does everything up to the first error
// segment. Since it is the first, "net.zelvo.error.first.error.second" keeps its second one, and
// since a whole segment is needed, "net.zelvo.class.errorobject" stays as it is.
TEST_F(ErrorObjects, ClassNamesAreShortened)
{
    struct Row
    {
        const char* classId;
        const char* text;
    } rows[] = {
        {"net.zelvo.class.errorobject", "net.zelvo.class.errorobject [a.cpp(12)]"},
        {"net.zelvo.test.widgetImpl", "net.zelvo.test.widget [a.cpp(12)]"},
        {"net.zelvo.error.first.error.second", "first.error.second [a.cpp(12)]"},
        {"net.zelvo.error.thingImpl", "thing [a.cpp(12)]"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(TextOf(ErrorOfNewClass(row.classId, AT_A12)), row.text) << row.classId;
    Result<ObjectRef> plain = ClassImpl::Create(FindRegisteredClass(Id::FromLiteral("net.zelvo.class.errorobject")));
    ASSERT_TRUE(plain);
    // Disconnect gives up the reference without releasing it and Adopt takes it without adding
    // one, so the object goes from one handle to the other with its count unchanged.
    Error error = Error::Adopt(static_cast<ErrorObject*>(plain.GetValue().Disconnect()));
    EXPECT_EQ(TextOf(error), "net.zelvo.class.errorobject") << "the initial location prints nothing";
    EXPECT_EQ(GetErrorLocation(error).GetLine(), 1);
    EXPECT_STREQ(GetErrorLocation(error).file, "unknown");
}

TEST_F(ErrorObjects, OnlyForeignMachinesPrint)
{
    zelvotest::RemoteTestMachine remote("host");
    Result<ObjectRef> host = remote.Get().GetObject();
    ASSERT_TRUE(host.GetValue());
    ObjectRef local = GetLocalMachine();
    ASSERT_TRUE(local);
    EXPECT_EQ(local.GetPointer(), GetLocalMachine().GetPointer()) << "one local machine";
    struct Row
    {
        const char* name;
        ObjectRef machine;
        const char* options;
        const char* text;
    } rows[] = {
        {"foreign", host.GetValue(), nullptr, "bad value [Machine: host] [a.cpp(12)]"},
        {"foreign, NoMachine", host.GetValue(), "NoMachine", "bad value [a.cpp(12)]"},
        {"local", local, nullptr, "bad value [a.cpp(12)]"},
        {"local, NoMachine", local, "NoMachine", "bad value [a.cpp(12)]"},
    };
    for (const Row& row : rows)
    {
        Error error = BadValue();
        // The local machine is stored like a foreign one; whether it is shown is decided when the
        // text is made.
        ASSERT_TRUE(SetErrorMachine(error, row.machine)) << row.name;
        EXPECT_EQ(GetErrorMachine(error).GetPointer(), row.machine.GetPointer()) << row.name;
        Options options("Error", row.options ? row.options : "");
        EXPECT_EQ(TextOf(error, options.Get()), row.text) << row.name;
    }
}

TEST_F(ErrorObjects, FramesPrintWhatTheResolverFinds)
{
    FakeResolver resolver;
    // Address, then name, module and displacement. 0x10 is left out so that one row meets an
    // address that cannot be resolved. An empty module and a displacement of 0 are dropped from
    // the printed frame along with their spaces.
    FakeFrames() = {{0x20, {"Foo", "libx.so", 16}}, {0x30, {"Foo", "", 16}}, {0x40, {"Foo", "libx.so", 0}}};
    struct Row
    {
        const char* name;
        UInt64 address;
        const char* text;
    } rows[] = {
        {"unresolved", 0x10, "bad value \n\tunknown"},
        {"module and displacement", 0x20, "bad value \n\tlibx.so Foo 16"},
        {"no module", 0x30, "bad value \n\tFoo 16"},
        {"displacement 0", 0x40, "bad value \n\tlibx.so Foo"},
    };
    Options noLocation("Error", "NoLocation");
    for (const Row& row : rows)
    {
        Error error = BadValue();
        // Lives only for this pass of the loop; the error keeps the addresses in storage of its
        // own.
        const UInt64 trace[] = {row.address};
        ASSERT_TRUE(SetErrorStackTrace(error, Block<const UInt64>(trace, 1))) << row.name;
        EXPECT_EQ(TextOf(error, noLocation.Get()), row.text) << row.name;
        Options noStack("Error", "NoLocation NoStack");
        EXPECT_EQ(TextOf(error, noStack.Get()), "bad value") << row.name;
    }
    Error two = BadValue();
    const UInt64 trace[] = {0x20, 0x10};
    ASSERT_TRUE(SetErrorStackTrace(two, Block<const UInt64>(trace, 2)));
    // The order is message, location, then the frames in trace order, each on a line of its own.
    EXPECT_EQ(TextOf(two), "bad value [a.cpp(12)] \n\tlibx.so Foo 16\n\tunknown");
    // The frames outlive this test, so a later one would otherwise still resolve these addresses.
    FakeFrames().clear();
}

// Deeper causes get no deeper indent: each level starts with the same line break and two spaces.
TEST_F(ErrorObjects, CauseChainsPrintFlatWithTheSameOptions)
{
    Error innermost =
        CreateErrorOfClass(ERROR_CLASS::ILLEGAL_STATE, SourceLocation{"c.cpp", 3, nullptr}, Str("innermost"));
    Error inner = CreateErrorOfClass(ERROR_CLASS::ILLEGAL_STATE, SourceLocation{"b.cpp", 2, nullptr}, Str("inner"));
    Error outer = CreateErrorOfClass(ERROR_CLASS::ILLEGAL_STATE, SourceLocation{"a.cpp", 1, nullptr}, Str("outer"));
    // The chain is tied from the inside out, so inner gets its cause while it still has a single
    // owner.
    ASSERT_TRUE(SetErrorCause(inner, innermost));
    ASSERT_TRUE(SetErrorCause(outer, inner));
    struct Row
    {
        const char* name;
        const char* options; // the "Error" value; null: no statement
        const char* text;
    } rows[] = {
        {"no options", nullptr, "outer [a.cpp(1)] \n  Cause: inner [b.cpp(2)] \n  Cause: innermost [c.cpp(3)]"},
        {"NoLocation at every depth", "NoLocation", "outer \n  Cause: inner \n  Cause: innermost"},
        {"Class at every depth", "Class NoLocation",
         "outer [Class: illegalstate] \n  Cause: inner [Class: illegalstate] \n  Cause: innermost [Class: "
         "illegalstate]"},
        {"NoCause", "NoCause", "outer [a.cpp(1)]"},
        // Format syntax in the options stays text: the cause is still printed and obeys the words.
        {"at sign", "NoLocation@", "outer \n  Cause: inner \n  Cause: innermost"},
        {"braces", "{NoLocation}", "outer \n  Cause: inner \n  Cause: innermost"},
        {"placeholders", "@@ @{x} NoLocation", "outer \n  Cause: inner \n  Cause: innermost"},
    };
    for (const Row& row : rows)
    {
        if (!row.options)
        {
            EXPECT_EQ(TextOf(outer), row.text) << row.name;
            continue;
        }
        Options options("Error", row.options);
        EXPECT_EQ(TextOf(outer, options.Get()), row.text) << row.name;
    }
    // The cause is held by reference, not copied.
    EXPECT_EQ(GetErrorCause(outer).GetObject(), inner.GetObject());
}

// Message, cause and code decide; location, trace and machine do not. Errors raised at different
// places thus compare equal if they say the same.
TEST_F(ErrorObjects, EqualityAndHashIgnoreWhereAndHow)
{
    zelvotest::RemoteTestMachine remote("host");
    Result<ObjectRef> host = remote.Get().GetObject();
    ASSERT_TRUE(host.GetValue());
    Error base = BadValue();
    Error elsewhere = IllegalArgumentErrorWithMessage(SourceLocation{"z.cpp", 99, nullptr}, "bad value");
    const UInt64 trace[] = {1, 2, 3};
    ASSERT_TRUE(SetErrorStackTrace(elsewhere, Block<const UInt64>(trace, 3)));
    ASSERT_TRUE(SetErrorMachine(elsewhere, host.GetValue()));
    Error withCause = BadValue();
    ASSERT_TRUE(SetErrorCause(withCause, CreateIllegalArgumentError(AT_A12)));
    Error withCode = BadValue();
    ASSERT_TRUE(SetErrorCode(withCode, 5));
    Error nullMessage = CreateIllegalArgumentError(AT_A12);
    Error emptyMessage = CreateIllegalArgumentError(AT_A12);
    ASSERT_TRUE(SetErrorMessage(emptyMessage, String()));
    ASSERT_TRUE(SetErrorMessage(emptyMessage, Str("")));
    struct Row
    {
        const char* name;
        const Error* a;
        const Error* b;
        Bool equal;
    } rows[] = {
        {"location, trace and machine differ", &base, &elsewhere, true},
        {"null and empty message", &nullMessage, &emptyMessage, true},
        {"with and without a cause", &withCause, &base, false},
        {"without and with a cause", &base, &withCause, false},
        {"another code", &withCode, &base, false},
        {"another message", &base, &nullMessage, false},
    };
    // A cause on one side alone has to make the two differ, whichever side it is, so both orders
    // are in the table.
    for (const Row& row : rows)
    {
        EXPECT_EQ(ErrorsEqual(*row.a, *row.b), row.equal) << row.name;
        // Unequal errors may share a hash, so only equal ones are held to it.
        if (row.equal)
        {
            EXPECT_EQ(ErrorHashCode(*row.a), ErrorHashCode(*row.b)) << row.name;
        }
    }
    // The hash: (s + m K + c) K + h + 2, s being neutral for the object component below.
    const UInt64 K = 0xbf58476d1ce4e5b9ull;
    const UInt64 m = Str("bad value").GetHashCode();
    // With no cause and code 0 the cause term is 1 and the code term 0. The arithmetic wraps
    // modulo 2^64, as unsigned numbers do.
    EXPECT_EQ(ErrorHashCode(base), (m * K + 1) * K + 0 + 2);
    // The mixing of the code, done by hand. For 5 every shift gives 0, since 5 needs only three
    // bits, so x stays 5 and the code term is 5.
    UInt64 x = 5;
    x = x ^ (x >> 20) ^ (x >> 12);
    EXPECT_EQ(ErrorHashCode(withCode), (m * K + 1) * K + (x ^ (x >> 7) ^ (x >> 4)) + 2);
    const UInt64 cause = ErrorHashCode(GetErrorCause(withCause));
    // The cause's own hash is added to the 1, so a whole chain of causes feeds into the hash of
    // the outermost error.
    EXPECT_EQ(ErrorHashCode(withCause), (m * K + cause + 1) * K + 2);
}

TEST_F(ErrorObjects, ACopyKeepsWhatAndWhereButNotHow)
{
    zelvotest::RemoteTestMachine remote("host");
    Result<ObjectRef> host = remote.Get().GetObject();
    ASSERT_TRUE(host.GetValue());
    Error original = BadValue();
    const UInt64 trace[] = {7, 8};
    ASSERT_TRUE(SetErrorStackTrace(original, Block<const UInt64>(trace, 2)));
    ASSERT_TRUE(SetErrorMachine(original, host.GetValue()));
    ASSERT_TRUE(SetErrorCause(original, CreateIllegalArgumentError(AT_A12)));
    ASSERT_TRUE(SetErrorCode(original, 9));
    ErrorMessageDelegate delegate([](String& result, const void*, const void*) { result = Str("from delegate"); });
    ASSERT_TRUE(SetErrorMessageDelegate(original, delegate));
    // Stored although the delegate now speaks for the error. The clone below loses the delegate
    // and falls back to this text.
    ASSERT_TRUE(SetErrorMessage(original, Str("bad value")));

    Error copy = original;
    Result<void*> writable = MakeErrorWritable(copy);
    ASSERT_TRUE(writable);
    EXPECT_NE(copy.GetObject(), original.GetObject()) << "a shared error is cloned";
    EXPECT_EQ(GetErrorLocation(copy).GetLine(), 12);
    EXPECT_EQ(Text(GetErrorObjectMessage(copy)), "bad value") << "the message, not the delegate";
    EXPECT_EQ(Text(GetErrorObjectMessage(original)), "from delegate");
    // The clone points to the same cause object; a cause is shared, not cloned with its error.
    EXPECT_EQ(GetErrorCause(copy).GetObject(), GetErrorCause(original).GetObject());
    EXPECT_EQ(GetErrorObjectCode(copy), 9);
    // Trace and machine tell how this one error came about and do not go with the copy, while the
    // original keeps its two addresses.
    EXPECT_EQ(GetErrorStackTrace(copy).GetCount(), 0);
    EXPECT_FALSE(GetErrorMachine(copy));
    EXPECT_EQ(GetErrorStackTrace(original).GetCount(), 2);
    // A writable error is not cloned again.
    void* object = copy.GetObject();
    ASSERT_TRUE(MakeErrorWritable(copy));
    EXPECT_EQ(copy.GetObject(), object);
}

TEST_F(ErrorObjects, PreallocatedErrorsPrintTheirTwinOnTheRecordingThread)
{
    Error prototype = GetErrorPrototype(ERROR_CLASS::ILLEGAL_ARGUMENT);
    ASSERT_TRUE(IsErrorObject(prototype));
    EXPECT_EQ(GetErrorPreallocation(prototype), GetErrorPrototypeSlot(ERROR_CLASS::ILLEGAL_ARGUMENT));
    EXPECT_EQ(TextOf(prototype), "illegalargument");
    Error twin = BadValue();
    // The twin is kept per thread, keyed by the preallocated error, so the shared object itself is
    // left as it was.
    SetErrorDebugTwin(prototype, twin);
    EXPECT_EQ(TextOf(prototype), "bad value [a.cpp(12)]");
    std::string other;
    std::thread thread([&] { other = TextOf(prototype); });
    thread.join();
    EXPECT_EQ(other, "illegalargument") << "another thread sees the preallocated error's own text";
    // Another key recorded on this thread replaces the first.
    SetErrorDebugTwin(GetErrorPrototype(ERROR_CLASS::ILLEGAL_STATE), CreateIllegalArgumentError(AT_A12));
    EXPECT_EQ(TextOf(prototype), "illegalargument");
    // Drops the twin still recorded for ILLEGAL_STATE, which would otherwise print in place of
    // that prototype in a later test on this thread.
    PrivateClearDebugError();
    // A clone carries no preallocation.
    EXPECT_EQ(GetErrorPreallocation(BadValue()), nullptr);
    // With the object system running, a null return is answered with the prototype, no longer with
    // the core's fallback record.
    EXPECT_EQ(PrivateGetNullReturnError(1).GetObject(), GetErrorPrototype(ERROR_CLASS::NULLPTR).GetObject());
}

TEST_F(ErrorObjects, TheBacktraceSwitch)
{
    // The switch is global: its old value is put back right after the last error is made, before
    // that error is checked.
    const Bool saved = g_errorBacktrace;
    g_errorBacktrace = false;
    EXPECT_EQ(GetErrorStackTrace(BadValue()).GetCount(), 0);
    g_errorBacktrace = true;
    Error traced = CreateErrorOfClass(ERROR_CLASS::UNKNOWN, AT_A12);
    g_errorBacktrace = saved;
    Int count = GetErrorStackTrace(traced).GetCount();
    // How deep the trace goes depends on build and platform, so only the limits are checked: at
    // least one address, at most 64.
    EXPECT_GE(count, 1);
    EXPECT_LE(count, 64);
}

namespace
{
std::atomic<int> g_destroyed{0};
std::atomic<int> g_calls{0};
// Counts how often a live callable is destroyed. A move leaves the word "moved" behind, and the
// destructor passes over such shells, so the temporaries on the way into a delegate do not count.
struct CountedCallable
{
    std::string text;
    CountedCallable(const char* value) : text(value) {}
    // The marker is set by hand because the standard leaves a moved-from string in an unspecified
    // state.
    CountedCallable(CountedCallable&& other) noexcept : text(std::move(other.text)) { other.text = "moved"; }
    ~CountedCallable()
    {
        if (text != "moved")
            g_destroyed.fetch_add(1);
    }
    void operator()(String& result, const void* first, const void* second)
    {
        g_calls.fetch_add(1);
        EXPECT_EQ(first, nullptr);
        EXPECT_EQ(second, nullptr);
        result = Str(text.c_str());
    }
};
} // namespace

TEST_F(ErrorObjects, MessageDelegatesSpeakForTheError)
{
    g_destroyed = 0;
    g_calls = 0;
    {
        Error error = BadValue();
        ErrorMessageDelegate first(CountedCallable("first"));
        ASSERT_TRUE(SetErrorMessageDelegate(error, first));
        EXPECT_TRUE(first.IsEmpty()) << "the argument is moved in";
        EXPECT_EQ(Text(GetErrorObjectMessage(error)), "first");
        EXPECT_EQ(g_calls.load(), 1) << "GetMessage asks the delegate with both arguments null";
        EXPECT_STREQ(GetErrorMessage(error), "first");
        EXPECT_EQ(TextOf(error), "first [a.cpp(12)]");
        ErrorMessageDelegate second(CountedCallable("second"));
        ASSERT_TRUE(SetErrorMessageDelegate(error, second));
        EXPECT_EQ(g_destroyed.load(), 1) << "the replaced delegate is destroyed once";
        EXPECT_STREQ(GetErrorMessage(error), "second");
        Error copy = error;
        // The clone has no delegate to destroy later, and the count of 1 two lines down shows that
        // cloning destroyed none either.
        ASSERT_TRUE(MakeErrorWritable(copy));
        EXPECT_EQ(Text(GetErrorObjectMessage(copy)), "bad value") << "a copy has no delegate";
        EXPECT_EQ(g_destroyed.load(), 1);
    }
    // At the end of the scope error is freed with "second" inside, which makes 2. The locals first
    // and second were emptied by the moves and add nothing.
    EXPECT_EQ(g_destroyed.load(), 2) << "the error's delegate goes with the error";
}

// A new error's data starts empty also on a block that held other bytes before (it is built member by member,
// not zeroed as a whole first).
TEST_F(ErrorObjects, NewErrorsStartEmptyOnReusedMemory)
{
    // Takes the real block size, so that the dirty block can be the one the next error gets.
    const Int size = System::GetAllocSize(CreateIllegalArgumentError(AT_A12).GetObject());
    ASSERT_GT(size, 0);
    // The allocator need not hand the same block back, so several rounds raise the chance of
    // meeting a dirtied one.
    for (Int round = 0; round < 4; ++round)
    {
        void* dirty = System::Alloc(size, ZELVO_SOURCE_LOCATION);
        ASSERT_NE(dirty, nullptr);
        std::memset(dirty, 0xA5, size_t(size));
        System::Free(dirty);
        Error error = CreateIllegalArgumentError(AT_A12);
        ASSERT_TRUE(IsErrorObject(error)) << round;
        EXPECT_EQ(GetErrorMessage(error), nullptr) << round;
        EXPECT_EQ(Text(GetErrorObjectMessage(error)), "") << round;
        EXPECT_EQ(GetErrorCode(error), 0) << round;
        EXPECT_FALSE(GetErrorCause(error)) << round;
        EXPECT_EQ(GetErrorStackTrace(error).GetCount(), 0) << round;
        EXPECT_EQ(GetErrorLocation(error).GetLine(), 12) << round;
        // Setting a delegate has to deal with the one already there. If its fields still held old
        // bytes, they would be taken for a delegate to be destroyed.
        ErrorMessageDelegate speaker(CountedCallable("spoken"));
        ASSERT_TRUE(SetErrorMessageDelegate(error, speaker)) << round;
        EXPECT_STREQ(GetErrorMessage(error), "spoken") << round;
    }
}

TEST_F(ErrorObjects, StackTraceStorage)
{
    Error error = BadValue();
    std::vector<UInt64> addresses(20);
    for (size_t i = 0; i < addresses.size(); ++i)
        addresses[i] = 100 + i;
    ASSERT_TRUE(SetErrorStackTrace(error, Block<const UInt64>(addresses.data(), 20)));
    // A view into the error's own storage, not a copy, which is what makes the self-assignment
    // below possible.
    Block<const UInt64> stored = GetErrorStackTrace(error);
    ASSERT_EQ(stored.GetCount(), 20);
    EXPECT_EQ(stored[19], 119u);
    EXPECT_GE(System::GetAllocSize(stored.GetFirst()), Int(32 * sizeof(UInt64))) << "20 rounded up to 32";
    // Setting it from its own storage does nothing.
    ASSERT_TRUE(SetErrorStackTrace(error, stored));
    EXPECT_EQ(GetErrorStackTrace(error).GetFirst(), stored.GetFirst());
    EXPECT_EQ(GetErrorStackTrace(error).GetCount(), 20);
    // A reallocation that fails leaves an empty trace.
    std::vector<UInt64> more(100, 5);
    // The 100 addresses exceed the room made for 20, so storing them needs a larger block, and
    // from here on allocation fails.
    ASSERT_EQ(System::MemoryDiagnostics(3, nullptr, nullptr), 1);
    Result<void> set = SetErrorStackTrace(error, Block<const UInt64>(more.data(), 100));
    System::MemoryDiagnostics(4, nullptr, nullptr);
    // Losing the trace is no failure: the call succeeds and the error stays usable.
    EXPECT_TRUE(set);
    EXPECT_EQ(GetErrorStackTrace(error).GetCount(), 0);
}

namespace
{
struct DescribedMember
{
    std::string name;
    std::string type;
    Int offset;
    Int flags;
};
std::vector<DescribedMember> g_described;
// A value of -1 matches no count, so nothing fails. With 1 the first element is recorded and the
// second one is refused.
Int g_failAfter = -1;
// Takes the place of the describeElement hook and keeps what it is told. The check comes before
// the push, so a refused element is not in the list.
Result<void> RecordingDescriber(void*, const Char* name, const DataType& type, Int offset, Int flags)
{
    if (g_failAfter == Int(g_described.size()))
        return CreateStandardErrorWithMessage(CORE_ERROR::ILLEGAL_STATE, ZELVO_SOURCE_LOCATION, "describer full");
    // A member may come without a data type; "null" marks it, since there is no id to read then.
    g_described.push_back({name, type ? std::string(type->_id.GetText()) : "null", offset, flags});
    return OK;
}
} // namespace

TEST_F(ErrorObjects, TheMemberDescription)
{
    auto previous = g_dataTypeHooks.describeElement.exchange(&RecordingDescriber);
    g_described.clear();
    g_failAfter = -1;
    ASSERT_TRUE(g_errorObjectComponent._describeIO(nullptr));
    std::vector<std::string> names;
    for (const DescribedMember& member : g_described)
        names.push_back(member.name);
    // Trace, machine and delegate are not described, nor is the file name of the location; only
    // its line word is. The order is that of the calls.
    EXPECT_EQ(names, (std::vector<std::string>{"_lineAndFlags", "_message", "_errorCause", "_code"}));
    ASSERT_EQ(g_described.size(), 4u);
    EXPECT_EQ(g_described[2].type, "net.zelvo.datatype.error");
    EXPECT_NE(g_described[1].type, "null") << "the message is described with the strings' type";
    // The 8 bytes of the message and the 64 of the delegate lie between the message's offset and
    // the cause's. A new member in that gap breaks this sum.
    EXPECT_EQ(g_described[1].offset + 8 + 64, g_described[2].offset) << "the message, the delegate, then the cause";
    EXPECT_EQ(g_described[0].offset, 16) << "the line word of the location after the self pointer and the file";
    // The first failing element ends the description with its error.
    g_described.clear();
    g_failAfter = 1;
    ExpectError(g_errorObjectComponent._describeIO(nullptr), CORE_ERROR::ILLEGAL_STATE, "describer full");
    EXPECT_EQ(g_described.size(), 1u);
    g_dataTypeHooks.describeElement.store(previous);
}

TEST_F(ErrorObjects, TheFrontEndsMakeObjectsTheAccessorsRead)
{
    struct Row
    {
        Int code;
        CORE_ERROR kind;
        const char* classId;
    } rows[] = {
        {0, CORE_ERROR::OUT_OF_MEMORY, "net.zelvo.error.outofmemory"},
        {1, CORE_ERROR::NULLPTR, "net.zelvo.error.nullptr"},
        {2, CORE_ERROR::ILLEGAL_ARGUMENT, "net.zelvo.error.illegalargument"},
        {3, CORE_ERROR::ILLEGAL_STATE, "net.zelvo.error.illegalstate"},
        {4, CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, "net.zelvo.error.functionnotimplemented"},
        {5, CORE_ERROR::UNRESOLVED, "net.zelvo.error.unresolved"},
        {42, CORE_ERROR::UNKNOWN, "net.zelvo.error.unknown"},
    };
    for (const Row& row : rows)
    {
        SourceLocation at{"dir/place.cpp", 100 + Int32(row.code), nullptr};
        Error error = PrivateSetCurrentErrorOfType(at, row.code);
        EXPECT_TRUE(IsErrorObject(error)) << row.code;
        EXPECT_EQ(GetErrorKind(error), row.kind) << row.code;
        EXPECT_STREQ(GetErrorClassId(error).GetText(), row.classId) << row.code;
        EXPECT_EQ(GetErrorLocation(error).GetLine(), 100 + row.code) << row.code;
        EXPECT_EQ(GetCurrentError().GetObject(), error.GetObject()) << row.code;
        // Only the unknown kind keeps the code it was asked for: 42 reads back as 42, while 3
        // reads back as 0 because the class already says it.
        EXPECT_EQ(GetErrorCode(error), row.kind == CORE_ERROR::UNKNOWN ? row.code : 0) << row.code;
        ExpectError(Result<void>(error), row.kind, nullptr);
    }
    // A clone of the prototype: the prototype's count stays as it was, and each clone has its own message.
    const Error& prototype = GetErrorPrototype(ERROR_CLASS::ILLEGAL_ARGUMENT);
    ASSERT_TRUE(IsErrorObject(prototype));
    // Taken before the clones are made and compared while they live and after they are gone, so a
    // clone that held on to its prototype would show.
    const UInt64 prototypeCount = ReferenceCountWord(prototype.GetObject());
    {
        Error first = IllegalArgumentErrorWithMessage(AT_A12, "first");
        Error second = IllegalArgumentErrorWithMessage(AT_A12, "a second message, longer than sixteen bytes");
        EXPECT_NE(first.GetObject(), prototype.GetObject());
        EXPECT_NE(first.GetObject(), second.GetObject());
        EXPECT_EQ(ReferenceCountWord(first.GetObject()), REFERENCE_ONE);
        EXPECT_STREQ(GetErrorMessage(first), "first");
        EXPECT_STREQ(GetErrorMessage(second), "a second message, longer than sixteen bytes");
        EXPECT_EQ(GetErrorMessage(CreateIllegalArgumentError(AT_A12)), nullptr) << "the prototype has no message";
        EXPECT_EQ(ReferenceCountWord(prototype.GetObject()), prototypeCount);
    }
    EXPECT_EQ(ReferenceCountWord(prototype.GetObject()), prototypeCount);
    Error message = IllegalArgumentErrorWithMessage(AT_A12, "Illegal argument: Condition x > 0 not fulfilled. ");
    ExpectError(Result<void>(message), CORE_ERROR::ILLEGAL_ARGUMENT,
                "Illegal argument: Condition x > 0 not fulfilled. ");
    EXPECT_EQ(GetErrorMessage(CreateIllegalArgumentError(AT_A12)), nullptr);
    EXPECT_STREQ(GetErrorMessage(NullptrError::Create(AT_A12, "parent is nullptr.")), "parent is nullptr.");
    // A null message is allowed, and the result still counts as an illegal argument error.
    EXPECT_TRUE(ImplementsErrorInterface(NullptrError::Create(AT_A12, nullptr), CORE_ERROR::ILLEGAL_ARGUMENT));
    EXPECT_TRUE(ImplementsErrorInterface(CreateErrorWithMessage(AT_A12, "u"), CORE_ERROR::UNKNOWN));
    EXPECT_STREQ(GetErrorMessage(CreateErrorWithMessage(AT_A12, "u")), "u");
    // The core's text form stays as it was for error objects.
    Char text[128];
    // GetErrorText keeps the kind in front of the message, unlike the object's own text form, so
    // core records and error objects print alike there.
    GetErrorText(message, text, Int(sizeof(text)));
    EXPECT_STREQ(text, "Illegal argument: Condition x > 0 not fulfilled.  [a.cpp(12)]");
    // StopOnError writes the core text as one critical line.
    std::vector<std::string> lines;
    {
        zelvotest::OutputCapture capture;
        StopOnError(BadValue());
        lines = zelvotest::OutputCapture::Take();
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Illegal argument: bad value"), std::string::npos) << lines[0];
    // Cancelled errors and job errors are objects of their classes too.
    EXPECT_TRUE(IsErrorObject(CreateErrorAtLocation(AT_A12)));
    EXPECT_TRUE(IsOperationCancelledError(CreateErrorAtLocation(AT_A12)));
    EXPECT_TRUE(IsErrorObject(CreateJobError(AT_A12, "Job not finished yet")));
}

TEST_F(ErrorObjects, MakersAnswerFallbacksWhenNothingCanBeMade)
{
    // From here to the matching call below allocation fails, so the makers in between have to fall
    // back. The checks come after memory works again.
    ASSERT_EQ(System::MemoryDiagnostics(3, nullptr, nullptr), 1);
    Error illegal = IllegalArgumentErrorWithMessage(AT_A12, "m");
    Error state;
    CreateIllegalStateError(state, AT_A12, Str("m"));
    Error argument;
    CreateUnsupportedArgumentError(argument, AT_A12, Str("m"));
    Error errnoError = CreateErrnoError(AT_A12, 2);
    Error current = PrivateSetCurrentErrorOfType(AT_A12, 2);
    Error aggregated = AggregatedError::Create(AT_A12);
    System::MemoryDiagnostics(4, nullptr, nullptr);
    EXPECT_EQ(illegal.GetObject(), GetFallbackError(CORE_ERROR::ILLEGAL_ARGUMENT));
    EXPECT_EQ(state.GetObject(), GetFallbackError(CORE_ERROR::ILLEGAL_STATE));
    // The core has no records for unsupported arguments, errno or aggregated errors, so these
    // three answer out of memory; illegal argument and illegal state answer with their own kind.
    EXPECT_EQ(argument.GetObject(), GetFallbackError(CORE_ERROR::OUT_OF_MEMORY));
    EXPECT_EQ(errnoError.GetObject(), GetFallbackError(CORE_ERROR::OUT_OF_MEMORY));
    EXPECT_EQ(current.GetObject(), GetFallbackError(CORE_ERROR::ILLEGAL_ARGUMENT));
    EXPECT_EQ(aggregated.GetObject(), GetFallbackError(CORE_ERROR::OUT_OF_MEMORY));
    EXPECT_STREQ(GetErrorClassId(illegal).GetText(), "net.zelvo.error.illegalargument")
        << "the fallback record carries its class";
    EXPECT_TRUE(ImplementsErrorInterface(illegal, CORE_ERROR::ILLEGAL_ARGUMENT));
}

TEST_F(ErrorObjects, TheErrorDataType)
{
    const DataTypeImpl& type = GetErrorDataType();
    EXPECT_EQ(type._size, 8);
    Error a = BadValue();
    Error b = IllegalArgumentErrorWithMessage(SourceLocation{"q.cpp", 1, nullptr}, "bad value");
    Error copy;
    ASSERT_TRUE(type._copyFrom(&type, &copy, 8, &a, 8, 1));
    EXPECT_EQ(copy.GetObject(), a.GetObject());
    EXPECT_EQ(ReferenceCountWord(a.GetObject()), 32u) << "a copy adds a reference";
    // Destroys copy behind the compiler's back. The next line builds an empty error in its place,
    // because the destructor at the end of the scope would otherwise release the same reference a
    // second time.
    type._destruct(&type, &copy, 8, 1);
    new (&copy) Error();
    EXPECT_EQ(ReferenceCountWord(a.GetObject()), 16u) << "destruction releases";
    // The locations differ, a.cpp and q.cpp, yet the two count as equal, and equal values then
    // need equal hashes.
    EXPECT_TRUE(type._isEqual(&type, &a, &b, EQUALITY::SHALLOW));
    EXPECT_EQ(type._getHashCode(&type, &a), type._getHashCode(&type, &b));
    EXPECT_EQ(Text(type._toString(&type, &a, nullptr)), "bad value [a.cpp(12)]");
    Error none;
    EXPECT_EQ(Text(type._toString(&type, &none, nullptr)), "nullptr");
}

// Error objects are not locked: a shared error is read from many threads at once (its message text is made once),
// and every thread clones the same prototype for errors of its own.
TEST_F(ErrorObjects, SharedErrorsAreReadAndClonedFromManyThreads)
{
    Error shared = BadValue();
    const std::string expected = "bad value [a.cpp(12)]";
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back(
            [&]
            {
                for (int i = 0; i < 200; ++i)
                {
                    const char* message = GetErrorMessage(shared);
                    // The null test has to come first, as strcmp may not be given null.
                    if (!message || std::strcmp(message, "bad value") != 0 || TextOf(shared) != expected)
                        mismatches.fetch_add(1);
                    Error own = IllegalArgumentErrorWithMessage(AT_A12, "own");
                    if (!IsErrorObject(own) || own.GetObject() == shared.GetObject() ||
                        std::strcmp(GetErrorMessage(own), "own") != 0)
                        mismatches.fetch_add(1);
                }
                ClearCurrentError();
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches.load(), 0);
    // After 800 clones, 200 in each of the four threads, the prototype must still have no message.
    EXPECT_EQ(GetErrorMessage(GetErrorPrototype(ERROR_CLASS::ILLEGAL_ARGUMENT)), nullptr);
}
