// The route of a module library's System table: once the library registers, its interning, configuration,
// lookups and current errors are the executable's; ids go back to the table that made them.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zelvo/errorhelpers.h"
#include "zelvo/internedid.h"
#include "zelvo/module.h"
#include "zelvo/objectsystem.h"
#include "zelvo/system.h"
#include "zelvo_test/startedobjectsystem.h"

using namespace zelvo;

namespace
{

// The same id as the one in the library's own module info.
constexpr Id ROUTE_MODULE = Id::FromLiteral("net.zelvo.test.routefixture");

// The target's type decides the cast, so one helper serves both functions and the address of a
// variable. A missing symbol leaves the target null.
template <typename T> void Find(void* handle, const char* name, T& target)
{
    target = reinterpret_cast<T>(dlsym(handle, name));
}

// The pointers stay null when the library fails to load, so a test has to check the handle before
// calling through them.
struct Fixture
{
    void* handle = nullptr;
    BinaryRecord* record = nullptr;
    InternedId* (*intern)(const char*) = nullptr;
    InternedId* (*internLiteral)() = nullptr;
    const char* (*literalText)() = nullptr;
    void (*release)(InternedId*) = nullptr;
    void* (*internSlot)() = nullptr;
    void* (*freeSlot)() = nullptr;
    Bool (*registerVariable)() = nullptr;
    EntityBase* (*findClassRegistry)() = nullptr;
    const Error* (*setError)(const Error&) = nullptr;
    const Error* (*lastError)() = nullptr;
};

Fixture& Library()
{
    // The library is loaded once, on first use, and nothing here closes it. Its functions and
    // records therefore stay valid across the tests, which is why a test that registers it must
    // also unregister it.
    static Fixture fixture = []
    {
        Fixture loaded;
        // RTLD_NOW reports unresolved symbols at loading instead of at a first call. RTLD_LOCAL
        // keeps the library's symbols out of the global lookup, so they are fetched through the
        // handle.
        loaded.handle = dlopen(ROUTE_FIXTURE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!loaded.handle)
            return loaded;
        Find(loaded.handle, "g_zelvo", loaded.record);
        Find(loaded.handle, "RouteIntern", loaded.intern);
        Find(loaded.handle, "RouteInternLiteral", loaded.internLiteral);
        Find(loaded.handle, "RouteLiteralText", loaded.literalText);
        Find(loaded.handle, "RouteRelease", loaded.release);
        Find(loaded.handle, "RouteInternSlot", loaded.internSlot);
        Find(loaded.handle, "RouteFreeSlot", loaded.freeSlot);
        Find(loaded.handle, "RouteRegisterVariable", loaded.registerVariable);
        Find(loaded.handle, "RouteFindClassRegistry", loaded.findClassRegistry);
        Find(loaded.handle, "RouteSetError", loaded.setError);
        Find(loaded.handle, "RouteLastError", loaded.lastError);
        return loaded;
    }();
    return fixture;
}

// A null id gives a null record, so a failed interning shows up as a mismatch instead of a crash.
const void* RecordOf(const InternedId* id)
{
    return id ? id->GetRecord() : nullptr;
}

Bool Listed(const char* key)
{
    for (Int i = 0; i < System::GetConfigurationCount(); ++i)
    {
        ConfigInit entry{};
        // The key is compared just for an entry that was filled in, as the initial one has no key.
        if (System::GetConfiguration(i, entry) && std::strcmp(entry.key, key) == 0)
            return true;
    }
    return false;
}

} // namespace

TEST(Route, ARegisteredLibraryUsesTheExecutablesTable)
{
    Fixture& library = Library();
    ASSERT_NE(library.handle, nullptr) << dlerror();
    ASSERT_NE(library.record, nullptr);
    ASSERT_NE(library.intern, nullptr);
    zelvotest::Started started;
    ASSERT_TRUE(started.Ok());

    EXPECT_NE(library.internSlot(), reinterpret_cast<void*>(&SystemImpl::PrivateGetInternedId))
        << "before registering, the library's own copy";
    InternedId x;
    ASSERT_TRUE(InternedId::InitFromCharPtr(x, "x", false));
    // Made by the library's own table and kept on purpose, to be released later while the slots
    // already point at the executable.
    InternedId* early = library.intern("net.zelvo.test.route.early");
    ASSERT_NE(early, nullptr);
    InternedId* ownX = library.intern("x");
    EXPECT_NE(RecordOf(ownX), x.GetRecord()) << "two tables, two records";
    // Released while the library's own slots are still in force, so making and freeing use the
    // same table.
    library.release(ownX);

    ASSERT_TRUE(RegisterDynamicModule(*library.record, ROUTE_MODULE, nullptr, nullptr, {}, {}));
    EXPECT_EQ(library.internSlot(), reinterpret_cast<void*>(&SystemImpl::PrivateGetInternedId));
    EXPECT_EQ(library.freeSlot(), reinterpret_cast<void*>(&SystemImpl::PrivateFreeInternedId));

    // Interning: the executable's record for the same text.
    InternedId* routedX = library.intern("x");
    ASSERT_NE(routedX, nullptr);
    EXPECT_EQ(RecordOf(routedX), x.GetRecord());
    // A literal of the library is copied: the executable's record must not point into the library.
    InternedId* literal = library.internLiteral();
    ASSERT_NE(literal, nullptr);
    // A different address with the same characters proves the copy. A record pointing at the
    // library's text would dangle once the library was unloaded.
    EXPECT_NE(literal->GetText(), library.literalText());
    EXPECT_STREQ(literal->GetText(), library.literalText());
    InternedId mine;
    ASSERT_TRUE(InternedId::InitFromCharPtr(mine, library.literalText(), false));
    // The executable interns the text itself and must meet the same record.
    EXPECT_EQ(mine.GetRecord(), RecordOf(literal));

    // Configuration and lookups.
    EXPECT_TRUE(library.registerVariable());
    EXPECT_TRUE(Listed("g_routeFixtureVariable"));
    EntityBase* registry = FindDefinition(EntityBase::TYPE::REGISTRY, Id::FromLiteral("net.zelvo.registry.classes"));
    ASSERT_NE(registry, nullptr);
    EXPECT_EQ(library.findClassRegistry(), registry);

    // Current errors: the library's slot fills this thread's ring of the executable.
    Error error = CreateErrorWithMessage(SourceLocation{"route", 1, nullptr}, "routed");
    const Error* place = library.setError(error);
    // The setter ran in the library, yet its answer is the executable's last-error place for this
    // thread.
    EXPECT_EQ(place, System::GetLastError());
    EXPECT_EQ(library.lastError(), place);
    ClearCurrentError();

    // An id made before the route goes back to the library's own table.
    library.release(early);
    // One made while routed goes back to the executable's table, also after the route is undone.
    InternedId* late = library.intern("net.zelvo.test.route.late");
    ASSERT_NE(late, nullptr);
    const void* lateRecord = RecordOf(late);
    // These two go back before the route is undone, leaving the late id as the case that outlives
    // it.
    library.release(routedX);
    library.release(literal);

    ASSERT_TRUE(UnregisterDynamicModule(*library.record));
    EXPECT_NE(library.internSlot(), reinterpret_cast<void*>(&SystemImpl::PrivateGetInternedId)) << "the route is undone";
    // The count is taken after unregistering and directly before the release. The late text is
    // held by no other id, so dropping it must remove exactly one record from the executable's
    // table.
    Int before = GetInternedIdCount();
    library.release(late);
    EXPECT_EQ(GetInternedIdCount(), before - 1) << "the executable's record was freed in the executable's table";
    (void)lateRecord;
}

// Threads of the library intern at once while it is registered: they meet in the executable's table.
TEST(Route, ThreadsInternThroughTheRouteAtOnce)
{
    Fixture& library = Library();
    ASSERT_NE(library.handle, nullptr) << dlerror();
    zelvotest::Started started;
    ASSERT_TRUE(started.Ok());
    ASSERT_TRUE(RegisterDynamicModule(*library.record, ROUTE_MODULE, nullptr, nullptr, {}, {}));
    // This id holds the record throughout. Without it, the record could be freed whenever no
    // thread held the text and be made again elsewhere, and the comparison would fail for no fault
    // of the route.
    InternedId shared;
    ASSERT_TRUE(InternedId::InitFromCharPtr(shared, "net.zelvo.test.route.shared", false));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back(
            [&]
            {
                // Four threads of 500 rounds make 2000 pairs of interning and release on a single
                // record.
                for (int i = 0; i < 500; ++i)
                {
                    InternedId* id = library.intern("net.zelvo.test.route.shared");
                    if (RecordOf(id) != shared.GetRecord())
                        wrong.fetch_add(1);
                    // A null id from a failed interning was already counted as wrong, and deleting
                    // null does nothing.
                    library.release(id);
                }
            });
    }
    // Joining comes before unregistering, so no thread is still calling through the slots while
    // the route is undone.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    ASSERT_TRUE(UnregisterDynamicModule(*library.record));
}
