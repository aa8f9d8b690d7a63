// Module libraries: registration, resolution through the library's own record, frees, unregistration and what
// it takes back, a snapshot that outlives an unregistration on another thread, a registration that runs out of
// memory, the first binding of an interface staying, and the pending list.
#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dynamicmodule_fixture.h"
#include "objectsystem_support.h"
#include "zelvo/objectsystem.h"

using namespace zelvo;
using objectsystemtest::CapturedOutput;
using objectsystemtest::Events;
using objectsystemtest::FakeConfiguration;
using objectsystemtest::SyntheticBinary;
using objectsystemtest::TextOf;

extern constinit ImplementationDefinition HostImpl;
extern constinit EntityDefinition g_hostDataType;

namespace
{

constexpr Id MODULE_ONE = Id::FromLiteral("net.zelvo.test.fixturemodule.one");
constexpr Id MODULE_TWO = Id::FromLiteral("net.zelvo.test.fixturemodule.two");

template <typename T> void Find(void* handle, const char* name, T& target)
{
    target = reinterpret_cast<T>(dlsym(handle, name));
}

struct LibraryOne
{
    void* handle = nullptr;
    BinaryRecord* record = nullptr;
    void (*setRecorder)(FixtureRecorder) = nullptr;
    void* (*resolveHost)(void*) = nullptr;
    EntityReference* (*ownDeclaration)() = nullptr;
    AttributeId* (*attribute)() = nullptr;
    Int (*where)() = nullptr;
};

struct LibraryTwo
{
    void* handle = nullptr;
    BinaryRecord* record = nullptr;
    Int (*where)() = nullptr;
    AttributeId* (*attribute)() = nullptr;
};

void RecordEvent(const char* event)
{
    Events::Add(event);
}

LibraryOne& One()
{
    static LibraryOne library = []
    {
        LibraryOne loaded;
        loaded.handle = dlopen(FIXTUREMODULE_ONE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!loaded.handle)
            return loaded;
        Find(loaded.handle, "g_zelvo", loaded.record);
        Find(loaded.handle, "FixtureOneSetRecorder", loaded.setRecorder);
        Find(loaded.handle, "FixtureOneResolveHost", loaded.resolveHost);
        Find(loaded.handle, "FixtureOneOwnDeclaration", loaded.ownDeclaration);
        Find(loaded.handle, "FixtureOneAttribute", loaded.attribute);
        Find(loaded.handle, "FixtureOneWhere", loaded.where);
        if (loaded.setRecorder)
            loaded.setRecorder(&RecordEvent);
        return loaded;
    }();
    return library;
}

LibraryTwo& Two()
{
    static LibraryTwo library = []
    {
        LibraryTwo loaded;
        loaded.handle = dlopen(FIXTUREMODULE_TWO_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!loaded.handle)
            return loaded;
        Find(loaded.handle, "g_zelvo", loaded.record);
        Find(loaded.handle, "FixtureTwoWhere", loaded.where);
        Find(loaded.handle, "FixtureTwoAttribute", loaded.attribute);
        return loaded;
    }();
    return library;
}

// Starts the object system for one test and stops it at the end.
struct Started
{
    Started()
    {
        Events::Take();
        started = StartObjectSystem();
    }
    ~Started() { ShutdownObjectSystem(); }
    Bool started;
};

Int Answer(const Result<Int>& result)
{
    return result ? result.GetValue() : -1;
}

Bool BelongsTo(const EntityBase* record, const BinaryRecord* binary)
{
    const ModuleInfo* module = GetModuleOfRecord(record);
    return module && module->_binary == binary;
}

// Index entries whose definition lives in the binary, over every kind.
Int EntriesOf(const BinaryRecord* binary)
{
    Int found = 0;
    for (Int kind = 0; kind < Int(EntityBase::TYPE::COUNT); ++kind)
    {
        ForEachRegisteredEntity(EntityBase::TYPE(kind),
                                [&](RegisteredEntity& entry)
                                {
                                    found += BelongsTo(entry._firstLink, binary);
                                    return true;
                                });
    }
    return found;
}

std::vector<std::string> LibraryEvents(const std::vector<std::string>& events)
{
    return Events::Filter(events, "one ");
}

TEST(DynamicModules, RegisterResolveFreeAndUnregister)
{
    LibraryOne& one = One();
    ASSERT_NE(one.handle, nullptr) << dlerror();
    ASSERT_NE(one.record, nullptr);
    Started started;
    ASSERT_TRUE(started.started);
    EXPECT_EQ(Answer(DynamicOnlyInterface::Where()), -1) << "no implementation before the library";

    ASSERT_TRUE(RegisterDynamicModule(*one.record, MODULE_ONE, nullptr, nullptr, {}, {}));
    EXPECT_EQ(one.record->GetInitializer(), &ObjectSystemInitializer);
    // Before any resolution the library's own record's hook binds its declaration.
    int fallback = 0;
    EXPECT_EQ(one.resolveHost(&fallback), &g_hostDataType._value);
    EXPECT_EQ(Answer(DynamicOnlyInterface::Where()), DYNAMIC_ONLY_ANSWER) << "bound by name to the library";
    EXPECT_EQ(one.where(), DYNAMIC_ONLY_ANSWER);
    EXPECT_NE(one.attribute()->GetKeyHandle(), 0u);

    ASSERT_TRUE(ResolveAndInitialize());
    EntityBase* own =
        FindDefinition(EntityBase::TYPE::DATATYPE, Id::FromLiteral("net.zelvo.datatype.fixturemodule.one"));
    ASSERT_NE(own, nullptr);
    EXPECT_TRUE(BelongsTo(own, one.record));
    EXPECT_EQ(one.ownDeclaration()->LoadReference(), &own->_value);
    const std::vector<std::string> inits = {"one init first", "one make datatype", "one init second"};
    EXPECT_EQ(LibraryEvents(Events::Take()), inits);
    EXPECT_GT(EntriesOf(one.record), 0);

    FreeModuleEntities(*one.record);
    const std::vector<std::string> frees = {"one free second", "one free first"};
    EXPECT_EQ(LibraryEvents(Events::Take()), frees) << "frees in reverse";
    ASSERT_TRUE(UnregisterDynamicModule(*one.record));
    EXPECT_TRUE(LibraryEvents(Events::Take()).empty()) << "nothing is freed twice";

    EXPECT_EQ(EntriesOf(one.record), 0);
    EXPECT_EQ(FindDefinition(EntityBase::TYPE::DATATYPE, own->_id), nullptr);
    EXPECT_EQ(FindDefinition(EntityBase::TYPE::MODULE, MODULE_ONE), nullptr);
    EXPECT_EQ(one.attribute()->GetKeyHandle(), 0u) << "the attribute id's reference was released";
    EXPECT_EQ(one.ownDeclaration()->LoadReference(), nullptr);
    EXPECT_EQ(one.record->GetInitializer(), nullptr);
    EXPECT_FALSE(IsStaticInterfaceBound(DynamicOnlyInterface::_record));
    EXPECT_EQ(Answer(DynamicOnlyInterface::Where()), -1) << "back to the forwarders";
    EXPECT_EQ(GetRegisteredModules().GetCount(), 1);
    EXPECT_FALSE(UnregisterDynamicModule(*one.record)) << "not registered any more";
}

TEST(DynamicModules, ASnapshotStaysValidWhileAnotherThreadUnregisters)
{
    LibraryOne& one = One();
    ASSERT_NE(one.handle, nullptr);
    Started started;
    ASSERT_TRUE(started.started);
    ASSERT_TRUE(RegisterDynamicModule(*one.record, MODULE_ONE, nullptr, nullptr, {}, {}));
    ASSERT_TRUE(ResolveAndInitialize());

    RegisteredModules snapshot = GetRegisteredModules();
    ASSERT_EQ(snapshot.GetCount(), 2);
    std::atomic<Bool> done{false};
    std::thread unregister(
        [&]
        {
            FreeModuleEntities(*one.record);
            EXPECT_TRUE(UnregisterDynamicModule(*one.record));
            done = true;
        });
    Int walks = 0;
    Bool sawLibrary = false;
    do
    {
        for (const RegisteredBinary& item : snapshot)
        {
            for (const ModuleInfo* module = item.binary->moduleHead.load(); module;
                 module = static_cast<const ModuleInfo*>(module->_next))
            {
                static_cast<void>(module->GetFlags());
                if (item.binary == one.record && TextOf(module->_id) == TextOf(MODULE_ONE))
                    sawLibrary = true;
            }
        }
        ++walks;
    } while (!done.load());
    unregister.join();
    EXPECT_TRUE(sawLibrary);
    EXPECT_GT(walks, 0);
    ASSERT_EQ(snapshot.GetCount(), 2) << "the snapshot keeps what it was taken with";
    EXPECT_EQ(snapshot.GetItems()[1].binary, one.record);
    EXPECT_EQ(TextOf(snapshot.GetItems()[1].moduleId), TextOf(MODULE_ONE));
    EXPECT_EQ(GetRegisteredModules().GetCount(), 1);
    Events::Take();
}

// The allocation hook, failing every allocation after the first `allowed` ones once armed.
std::atomic<Int> g_allowedAllocations{0};
CoreHooks::AllocFn g_realAlloc = nullptr;

void* CountdownAlloc(Int size, Bool clear, const SourceLocation* location)
{
    if (g_allowedAllocations.fetch_sub(1) <= 0)
        return nullptr;
    return g_realAlloc(size, clear, location);
}

TEST(DynamicModules, ARegistrationThatRunsOutOfMemoryIsReportedAndUndone)
{
    LibraryTwo& two = Two();
    ASSERT_NE(two.handle, nullptr) << dlerror();
    Started started;
    ASSERT_TRUE(started.started);
    const std::string report = "Registration of module net.zelvo.test.fixturemodule.two failed: ";
    Int failures = 0;
    Bool registered = false;
    for (Int allowed = 0; allowed < 400 && !registered; ++allowed)
    {
        SCOPED_TRACE("allocations allowed: " + std::to_string(allowed));
        CapturedOutput output;
        g_realAlloc = g_coreHooks.alloc.load();
        g_allowedAllocations = allowed;
        g_coreHooks.alloc.store(&CountdownAlloc);
        Result<void> result = RegisterDynamicModule(*two.record, MODULE_TWO, nullptr, nullptr, {}, {});
        g_coreHooks.alloc.store(g_realAlloc);
        if (result)
        {
            registered = true;
            break;
        }
        ++failures;
        std::vector<std::string> lines = CapturedOutput::LinesWith(report);
        ASSERT_EQ(lines.size(), 1u) << "one line per failed registration";
        EXPECT_EQ(lines[0].rfind("CRITICAL: ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(" [object.cpp("), std::string::npos) << "with its location: " << lines[0];
        // Nothing of the library stays.
        EXPECT_EQ(EntriesOf(two.record), 0);
        EXPECT_EQ(FindDefinition(EntityBase::TYPE::MODULE, MODULE_TWO), nullptr);
        EXPECT_EQ(GetRegisteredModules().GetCount(), 1);
        EXPECT_EQ(two.record->GetInitializer(), nullptr);
        EXPECT_EQ(two.attribute()->GetKeyHandle(), 0u);
        EXPECT_EQ(FindDefinition(EntityBase::TYPE::NONVIRTUAL_INTERFACE, HostedInterface::_record._id), &HostImpl);
        EXPECT_EQ(Answer(HostedInterface::Where()), HOST_ANSWER);
    }
    EXPECT_GT(failures, 0);
    ASSERT_TRUE(registered) << "the registration succeeds once memory suffices";

    // The first binding of the hosted interface stays; the library's record reaches it by name.
    EXPECT_EQ(FindDefinition(EntityBase::TYPE::NONVIRTUAL_INTERFACE, HostedInterface::_record._id), &HostImpl);
    EXPECT_EQ(Answer(HostedInterface::Where()), HOST_ANSWER);
    EXPECT_EQ(two.where(), HOST_ANSWER);
    EXPECT_NE(two.attribute()->GetKeyHandle(), 0u);

    ASSERT_TRUE(UnregisterDynamicModule(*two.record));
    EXPECT_EQ(two.attribute()->GetKeyHandle(), 0u);
}

TEST(DynamicModules, TheExecutableIsRegisteredAgainUnderItsNames)
{
    Started started;
    ASSERT_TRUE(started.started);
    // What the framework does after the start: the executable's record under "core" with its names.
    static constexpr Id IDS[] = {Id::FromLiteral("core")};
    int url = 0;
    int library = 0;
    CapturedOutput output;
    ASSERT_TRUE(RegisterDynamicModule(g_zelvo, Id::FromLiteral("core"), reinterpret_cast<const Url*>(&url),
                                      reinterpret_cast<const DllRef*>(&library), Block<const Id>(IDS), {}));
    EXPECT_TRUE(CapturedOutput::LinesWith("Registration of module").empty());
    RegisteredModules modules = GetRegisteredModules();
    ASSERT_EQ(modules.GetCount(), 1);
    EXPECT_EQ(modules.GetItems()[0].binary, &g_zelvo);
    EXPECT_EQ(modules.GetItems()[0].url, reinterpret_cast<const Url*>(&url));
    EXPECT_EQ(modules.GetItems()[0].library, reinterpret_cast<const DllRef*>(&library));
    EXPECT_EQ(TextOf(modules.GetItems()[0].moduleId), "core");
    EXPECT_TRUE(ResolveAndInitialize());
}

TEST(DynamicModules, AnExtensionSwitchedOffIsNotRegistered)
{
    LibraryTwo& two = Two();
    ASSERT_NE(two.handle, nullptr);
    Started started;
    ASSERT_TRUE(started.started);
    FakeConfiguration configuration;
    configuration.SetBool("net.zelvo.test.fixturemodule.two", false);
    FakeConfiguration::Questions().clear();
    EXPECT_TRUE(RegisterDynamicModule(*two.record, MODULE_TWO, nullptr, nullptr, {}, {}));
    EXPECT_EQ(GetRegisteredModules().GetCount(), 1);
    EXPECT_EQ(FindDefinition(EntityBase::TYPE::MODULE, MODULE_TWO), nullptr);
    EXPECT_EQ(FakeConfiguration::Questions(),
              std::vector<std::string>{"net.zelvo.test.fixturemodule.two|3|Enable/Disable Extension"});
}

Result<void> NoMaker(EntityDefinition&)
{
    return OK;
}

TEST(DynamicModules, PendingModulesStopAtTheFirstFailureAndTheListEmpties)
{
    Started started;
    ASSERT_TRUE(started.started);
    SyntheticBinary synthetic;
    ModuleInfo& base = synthetic.AddModule("net.zelvo.test.pending.base");
    synthetic.AddUnit(base, "base.cpp");
    ASSERT_TRUE(RegisterDynamicModule(synthetic.Binary(), base._id, nullptr, nullptr, {}, {}));

    // Made after the binary registered: only the pending list brings them in.
    ModuleInfo& first = synthetic.AddModule("net.zelvo.test.pending.first");
    synthetic.AddNamedDefinition(synthetic.AddUnit(first, "first.cpp"), ".pending.first", &NoMaker);
    SyntheticBinary elsewhere; // never registered
    ModuleInfo& second = elsewhere.AddModule("net.zelvo.test.pending.second");
    elsewhere.AddNamedDefinition(elsewhere.AddUnit(second, "second.cpp"), ".pending.second", &NoMaker);
    ModuleInfo& third = synthetic.AddModule("net.zelvo.test.pending.third");
    synthetic.AddNamedDefinition(synthetic.AddUnit(third, "third.cpp"), ".pending.third", &NoMaker);

    ASSERT_TRUE(AddPendingModule(first));
    ASSERT_TRUE(AddPendingModule(second));
    ASSERT_TRUE(AddPendingModule(third));
    ASSERT_TRUE(AddPendingModule(first)) << "listed once";
    {
        CapturedOutput output;
        EXPECT_FALSE(RegisterPendingModules());
        EXPECT_EQ(CapturedOutput::LinesWith("not registered").size(), 1u);
    }
    EXPECT_TRUE(first.HasFlags(EntityBase::FLAG_REGISTERED));
    EXPECT_NE(FindDefinition(EntityBase::TYPE::DEPENDENCY, Id::FromLiteral(".pending.first")), nullptr);
    EXPECT_FALSE(second.GetFlags() & EntityBase::FLAG_REGISTERED);
    EXPECT_FALSE(third.GetFlags() & EntityBase::FLAG_REGISTERED) << "the registration stops at the failure";
    EXPECT_TRUE(RegisterPendingModules()) << "the list was emptied";
    EXPECT_FALSE(third.GetFlags() & EntityBase::FLAG_REGISTERED);

    ASSERT_TRUE(UnregisterDynamicModule(synthetic.Binary()));
    EXPECT_FALSE(first.GetFlags() & EntityBase::FLAG_REGISTERED);
    EXPECT_EQ(FindDefinition(EntityBase::TYPE::DEPENDENCY, Id::FromLiteral(".pending.first")), nullptr);
}

} // namespace
