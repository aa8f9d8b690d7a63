// Profiling scopes: the close event, the name pin, the interning of both name kinds into the two tables, and the
// naming of scopes for reports.
#include <gtest/gtest.h>

#include <string>

#include "../jobs/jobtest_support.h"
#include "zelvo/refcount.h"
#include "zelvo/threadprofilingsession.h"
#include "zelvo_test/stringtext.h"

namespace
{

using namespace zelvo;
using zelvotest::DrainRing;

// Runs the scope functions on the test's own thread and reads the events they leave in that
// thread's ring. The ring is emptied in SetUp, so a test can count exactly the events it caused.
class ScopesTest : public zelvotest::ThreadLayerTest
{
protected:
    void SetUp() override
    {
        ThreadLayerTest::SetUp();
        _record = GetCurrentCoreThread();
        (void)DrainRing(_record);
    }
    CoreThread* _record = nullptr;
};

// The raw word of the string's reference count, flag bits included; the tests mask it with
// SCOPE_NAME_PIN to see whether an enter has pinned the name.
UInt64 CountWord(const String& name)
{
    return ReferenceCountWord(name.GetHeldImpl());
}

std::string Text(const String& string)
{
    return zelvotest::Utf8(string);
}

TEST_F(ScopesTest, ExitWritesOneCloseEventAndInactiveRecordsNothing)
{
    // A record that was never entered marks a scope that is not being profiled, so its exit must
    // leave the ring empty.
    ThreadProfilingScopeRecord inactive;
    ThreadProfilingWithScopesImpl::ScopeExit(inactive);
    EXPECT_TRUE(DrainRing(_record).empty());

    ThreadProfilingScopeRecord record;
    // The record and the event hold the address of the text and not a copy, so the text has to
    // outlive both; static storage sees to that.
    static const Char name[] = "section";
    ThreadProfilingWithScopesImpl::ScopeEnterUtf8(name, 77, 0x902, record);
    EXPECT_EQ(record.name, name);
    EXPECT_EQ(record.value, 77u);
    EXPECT_EQ(record.type, 0x902);
    // Kind 1 marks the name as a plain text address. The exit copies it to _parameter16, and
    // interning later changes it to 0.
    EXPECT_EQ(record.nameKind, 1);
    ThreadProfilingWithScopesImpl::ScopeExit(record);
    std::vector<ThreadProfileEvent> events = DrainRing(_record);
    // The enter wrote nothing of its own. The single close event describes the whole scope, with
    // the end in _time and the start in _code.
    ASSERT_EQ(events.size(), 1u);
    const ThreadProfileEvent& event = events[0];
    EXPECT_GE(event._time, record.enterTime);
    EXPECT_EQ(event._type, 0x902);
    EXPECT_EQ(event._parameter16, 1);
    EXPECT_EQ(event._parameter32, 0u);
    EXPECT_EQ(event._parameterPtr, UInt64(UIntPtr(name)));
    EXPECT_EQ(event._job, 77u);
    EXPECT_EQ(event._code, record.enterTime);
}

// Collects the calling thread's ring into a session's data, as the collector does.
void Collect(CoreThread* record, QueueProfileData& data)
{
    ThreadProfileData* thread = data.thread.Append();
    ASSERT_NE(thread, nullptr);
    thread->thread = record;
    // Draining takes the events out of the ring, so a second call would find just what was logged
    // since. A failed assertion here returns from this helper and not from the calling test.
    for (const ThreadProfileEvent& event : DrainRing(record))
        ASSERT_NE(thread->event.Append(event), nullptr);
}

TEST_F(ScopesTest, NamesOfBothKindsEndAsOneInternedEntry)
{
    String name = StringFromCString("Shared name");
    static const Char text[] = "Shared name";
    // Two records of the section type 0x902, one named by a String and one by a text, and a third
    // of the function type 0x922. All three names have the same characters.
    ThreadProfilingScopeRecord a, b, c;
    ThreadProfilingWithScopesImpl::ScopeEnter(name, 1, 0x902, a);
    EXPECT_NE(CountWord(name) & SCOPE_NAME_PIN, 0u) << "pinned by the enter";
    ThreadProfilingWithScopesImpl::ScopeEnterUtf8(text, 2, 0x902, b);
    ThreadProfilingWithScopesImpl::ScopeEnterUtf8(text, 3, 0x922, c);
    ThreadProfilingWithScopesImpl::ScopeExit(a);
    ThreadProfilingWithScopesImpl::ScopeExit(b);
    ThreadProfilingWithScopesImpl::ScopeExit(c);

    QueueProfileData data;
    Collect(_record, data);
    InternScopeNames(data);
    // Three events give two entries: the two section names fall together although their kinds
    // differ, and the function has its own table.
    EXPECT_EQ(data.scopes.sections.GetCount(), 1);
    EXPECT_EQ(data.scopes.functions.GetCount(), 1);
    // The tables are keyed by the hash of the name, so the String finds the entry that the plain
    // text shares.
    const ThreadProfilingScopeSection* section = data.scopes.sections.FindValue(name.GetHashCode());
    ASSERT_NE(section, nullptr);
    const ThreadProfilingScopeFunction* function = data.scopes.functions.FindValue(name.GetHashCode());
    ASSERT_NE(function, nullptr);
    EXPECT_TRUE(function->prettyName.IsEmpty());
    const ThreadProfileEventArray& events = data.thread[0].event;
    ASSERT_EQ(events.GetCount(), 3);
    // Both section events name the interned record, as a String.
    EXPECT_EQ(events[0]._parameterPtr, UInt64(UIntPtr(section->name.GetHeldImpl())));
    // This event held a text address before; interning has rewritten it to the same String as the
    // first event's.
    EXPECT_EQ(events[1]._parameterPtr, UInt64(UIntPtr(section->name.GetHeldImpl())));
    EXPECT_EQ(events[2]._parameterPtr, UInt64(UIntPtr(function->name.GetHeldImpl())));
    for (Int i = 0; i < 3; ++i)
        EXPECT_EQ(events[i]._parameter16, 0) << "event " << i;
    EXPECT_EQ(Text(function->name), "Shared name");
    // The interned record is the caller's string, its pin cleared.
    EXPECT_EQ(section->name.GetHeldImpl(), name.GetHeldImpl());
    // The table now holds the name, so the pin has done its work and is taken away again.
    EXPECT_EQ(CountWord(name) & SCOPE_NAME_PIN, 0u);
}

TEST_F(ScopesTest, APinnedNameOutlivesItsOwner)
{
    ThreadProfilingScopeRecord record;
    {
        // The only String for this name dies at the end of the block, before the scope is left.
        // Until interning, the pin alone keeps the characters that the record points to.
        String name = StringFromCString("Dropped by its owner");
        ThreadProfilingWithScopesImpl::ScopeEnter(name, 0, 0x906, record);
    }
    ThreadProfilingWithScopesImpl::ScopeExit(record);
    QueueProfileData data;
    Collect(_record, data);
    InternScopeNames(data);
    ASSERT_EQ(data.scopes.sections.GetCount(), 1);
    EXPECT_EQ(Text(GetScopeName(data.thread[0], 0)), "Dropped by its owner");
    // Once the table keeps it unpinned, the data's release frees it (the sanitizer build sees a leak otherwise).
}

TEST_F(ScopesTest, ScopeNamesForReports)
{
    static const Char function[] = "void __cdecl ns::Foo::Bar_(int)";
    static const Char section[] = "A section";
    QueueProfileData data;
    ThreadProfileData* thread = data.thread.Append();
    ASSERT_NE(thread, nullptr);
    // Function type 0x921 with name kind 1, so the pointer is read as characters; the section
    // below has type 0x901.
    ASSERT_NE(thread->event.Append(ThreadProfileEvent{1, 0x921, 1, 0, UInt64(UIntPtr(function)), 0, 2, 0}), nullptr);
    ASSERT_NE(thread->event.Append(ThreadProfileEvent{1, 0x901, 1, 0, UInt64(UIntPtr(section)), 0, 2, 0}), nullptr);
    // An event index of -1 gives an empty name instead of reading the array.
    EXPECT_TRUE(GetScopeName(*thread, -1).IsEmpty());
    // Text names are read as texts, by the name kind.
    EXPECT_EQ(Text(GetScopeName(*thread, 0)), "Bar");
    EXPECT_EQ(Text(GetScopeName(*thread, 1)), "A section");
    // After this the pointers refer to Strings and the kind is 0, and the same names have to come
    // out as before. The function's name is shortened both times, the section's is not.
    InternScopeNames(data);
    EXPECT_EQ(thread->event[0]._parameter16, 0);
    EXPECT_EQ(Text(GetScopeName(*thread, 0)), "Bar");
    EXPECT_EQ(Text(GetScopeName(*thread, 1)), "A section");
}

TEST(ShortenSymbolName, Table)
{
    struct Row
    {
        const Char* name;
        const Char* expected;
    };
    // Return type, qualifiers, arguments and trailing underscores go, all underscores at the end
    // and not just one. The call operator is different: it is cut at the first parenthesis but
    // keeps its qualifiers.
    const Row rows[] = {
        {"void __cdecl ns::Foo::Bar_(int)", "Bar"},
        {"int ns::Foo::Run(int)", "Run"},
        {"ns::Foo::operator()(int)", "ns::Foo::operator"},
        {"Bar__", "Bar"},
        {"plain_", "plain"},
        {"plain", "plain"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Text(ShortenSymbolName(StringFromCString(row.name))), row.expected) << row.name;
}

} // namespace
