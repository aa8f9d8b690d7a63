// The order of initialization: the fixture units A to D across two modules of one framework, each unit's
// entities in declaration order and the frees in exact reverse; a cycle between two units; and a chain of 10,000
// units initialized on a thread with a small stack.
#include <pthread.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "entityinit_fixture.h"
#include "objectsystem_support.h"
#include "zelvo/objectsystem.h"

using namespace zelvo;
using objectsystemtest::Events;
using objectsystemtest::SyntheticBinary;
using objectsystemtest::TextOf;

void RecordFixtureEvent(const char* event)
{
    Events::Add(event);
}

namespace
{

const std::vector<std::string> FIXTURE_EVENT_PREFIXES = {"init ", "make ", "free ", "destruct "};

// The kernel's own definitions (data types, enumerations, error classes and more) come and go with every start;
// the fixture's events, which name its ".fixture." and ".test" records, are the ones checked.
bool IsKernelDataTypeEvent(const std::string& event)
{
    const bool teardown = event.rfind("erase ", 0) == 0 || event.rfind("destruct ", 0) == 0;
    return teardown && event.find(".fixture.") == std::string::npos && event.find(".test") == std::string::npos;
}

std::vector<std::string> FixtureEvents()
{
    std::vector<std::string> events;
    for (const std::string& event : Events::Take())
    {
        if (IsKernelDataTypeEvent(event))
            continue;
        for (const std::string& prefix : FIXTURE_EVENT_PREFIXES)
        {
            if (event.rfind(prefix, 0) == 0)
            {
                events.push_back(event);
                break;
            }
        }
    }
    return events;
}

Int IndexOf(const std::vector<std::string>& events, const std::string& event)
{
    auto found = std::find(events.begin(), events.end(), event);
    return found == events.end() ? -1 : Int(found - events.begin());
}

void RecordDestruct(EntityBase& record)
{
    Events::Add("destruct " + TextOf(record._id));
}

// What an undone event is the counterpart of.
std::string InitCounterpart(const std::string& free)
{
    if (free.rfind("free ", 0) == 0)
        return "init " + free.substr(5);
    if (free == "destruct net.zelvo.datatype.fixture.a")
        return "make A";
    return "";
}

TEST(Order, FollowsDependenciesAcrossModulesAndFreesInReverse)
{
    auto previousDestruct = g_objectSystemHooks.destructDefinitionValue.exchange(&RecordDestruct);
    Events::Take();
    ASSERT_EQ(FindDefinition(EntityBase::TYPE::DEPENDENCY, Id::FromLiteral(".configuration")), nullptr);
    ASSERT_TRUE(StartObjectSystem());
    ASSERT_EQ(FindDefinition(EntityBase::TYPE::DEPENDENCY, Id::FromLiteral(".configuration")),
              &g_configurationDefinition)
        << "the fixture's definition of the name is the registered one";
    std::vector<std::string> started = FixtureEvents();

    struct Before
    {
        const char* first;
        const char* second;
    };
    const Before rows[] = {
        {"make A", "init B"},              // B uses an entity of A's header
        {"init A", "init B"},              //
        {"make .configuration", "init C"}, // C names what D defines
        {"init D", "init C"},              //
        {"make A", "init A.global"},       // declaration order inside A
        {"init A.global", "init A"},       // the unit's init after its other entities
        {"make .configuration", "init D"}, //
        {"init framework", "make A"},      // the framework before the modules that list it
        {"init framework", "make .configuration"},
    };
    for (const Before& row : rows)
    {
        Int first = IndexOf(started, row.first);
        Int second = IndexOf(started, row.second);
        EXPECT_NE(first, -1) << row.first;
        EXPECT_LT(first, second) << row.first << " before " << row.second;
    }
    for (const std::string& event : started)
        EXPECT_EQ(std::count(started.begin(), started.end(), event), 1) << event << " once";

    ShutdownObjectSystem();
    std::vector<std::string> frees = FixtureEvents();
    std::vector<std::string> undone;
    for (const std::string& free : frees)
        undone.push_back(InitCounterpart(free));
    std::vector<std::string> expected;
    for (const std::string& event : started)
    {
        if (event != "make .configuration") // a named definition has nothing to free
            expected.push_back(event);
    }
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(undone, expected) << "frees in exact reverse";
    g_objectSystemHooks.destructDefinitionValue.store(previousDestruct);
}

Result<void> RecordMaker(EntityDefinition& definition)
{
    Events::Add("make " + TextOf(definition._id));
    return OK;
}

TEST(Order, ACycleInitializesEachUnitOnceInRegistrationOrder)
{
    SyntheticBinary synthetic;
    ModuleInfo& module = synthetic.AddModule("net.zelvo.test.cycle");
    TranslationUnit& x = synthetic.AddUnit(module, "x.cpp");
    TranslationUnit& y = synthetic.AddUnit(module, "y.cpp");
    synthetic.AddNamedDefinition(x, ".cycle.x", &RecordMaker);
    synthetic.AddNamedDependency(x, ".cycle.y");
    synthetic.AddNamedDefinition(y, ".cycle.y", &RecordMaker);
    synthetic.AddNamedDependency(y, ".cycle.x");
    Events::Take();
    ASSERT_TRUE(RegisterDynamicModule(synthetic.Binary(), module._id, nullptr, nullptr, {}, {}));
    EXPECT_TRUE(ResolveAndInitialize());
    EXPECT_EQ(Events::Take(), (std::vector<std::string>{"make .cycle.x", "make .cycle.y"}));
    EXPECT_TRUE(ResolveAndInitialize());
    EXPECT_TRUE(Events::Take().empty()) << "initialized units are not initialized again";
    ASSERT_TRUE(UnregisterDynamicModule(synthetic.Binary()));
}

constexpr Int CHAIN_LENGTH = 10000;

struct ChainRun
{
    Bool resolved = false;
};

void* RunChain(void* argument)
{
    static_cast<ChainRun*>(argument)->resolved = ResolveAndInitialize();
    return nullptr;
}

TEST(Order, TenThousandChainedUnitsNeedNoDeepStack)
{
    SyntheticBinary synthetic;
    ModuleInfo& module = synthetic.AddModule("net.zelvo.test.chain");
    // Unit i waits for unit i + 1, so the order is the reverse of the registration order.
    for (Int i = 0; i < CHAIN_LENGTH; ++i)
    {
        TranslationUnit& unit = synthetic.AddUnit(module, "chain" + std::to_string(i) + ".cpp");
        synthetic.AddNamedDefinition(unit, ".chain." + std::to_string(i), &RecordMaker);
        if (i + 1 < CHAIN_LENGTH)
            synthetic.AddNamedDependency(unit, ".chain." + std::to_string(i + 1));
    }
    Events::Take();
    ASSERT_TRUE(RegisterDynamicModule(synthetic.Binary(), module._id, nullptr, nullptr, {}, {}));

    // A recursion over the chain would need far more than this stack.
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 512 * 1024);
    ChainRun run;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes, &RunChain, &run), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    EXPECT_TRUE(run.resolved);

    std::vector<std::string> events = Events::Take();
    ASSERT_EQ(Int(events.size()), CHAIN_LENGTH);
    for (Int i = 0; i < CHAIN_LENGTH; ++i)
    {
        if (events[size_t(i)] != "make .chain." + std::to_string(CHAIN_LENGTH - 1 - i))
        {
            ADD_FAILURE() << "position " << i << ": " << events[size_t(i)];
            break;
        }
    }
    ASSERT_TRUE(UnregisterDynamicModule(synthetic.Binary()));
    EXPECT_EQ(FindDefinition(EntityBase::TYPE::DEPENDENCY, Id::FromLiteral(".chain.0")), nullptr);
}

} // namespace
