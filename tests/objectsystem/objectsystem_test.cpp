// The object system's start and stop, the steps per kind of entity, components, the choice of static-interface
// implementations, the module switch, the slot functions and the edge cases of registration, on the fixture
// units of this executable.
#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "objectsystem_fixture.h"
#include "objectsystem_support.h"
#include "zelvo/errorbase.h"
#include "zelvo/internedid.h"
#include "zelvo/objectbase.h"
#include "zelvo/objectsystem.h"

using namespace zelvo;
using objectsystemtest::CapturedOutput;
using objectsystemtest::Events;
using objectsystemtest::FakeConfiguration;
using objectsystemtest::TextOf;

namespace
{

// Puts every object-system hook back when it goes.
class HookGuard
{
public:
    // The saved values are read before anything is replaced; in the other order the destructor
    // would put the recorders back as if they were the original hooks. Only the two teardown hooks
    // are swapped here. The two string hooks keep their functions until a test calls
    // InstallStringRecorders.
    HookGuard()
    {
        _saved.initStringMethodTables = g_objectSystemHooks.initStringMethodTables.load();
        _saved.initStringConversionMethodTable = g_objectSystemHooks.initStringConversionMethodTable.load();
        _saved.eraseRegistryEntry = g_objectSystemHooks.eraseRegistryEntry.load();
        _saved.destructDefinitionValue = g_objectSystemHooks.destructDefinitionValue.load();
        g_objectSystemHooks.eraseRegistryEntry.store(&RecordErase);
        g_objectSystemHooks.destructDefinitionValue.store(&RecordDestruct);
        // Tests set their failure switches after constructing the guard, because this reset would
        // wipe out any set earlier.
        g_fixtureControl = FixtureControl{};
        // The result is dropped on purpose: events left over from before the guard would otherwise
        // show up in the test's first Take.
        Events::Take();
    }
    ~HookGuard()
    {
        // The shutdown comes first, while the recorders are still installed, so the teardown of
        // whatever the test left running goes to RecordErase and RecordDestruct and not to the
        // restored hooks. It also covers tests that end early on a failed ASSERT or with a start
        // that stopped halfway.
        ShutdownObjectSystem();
        g_objectSystemHooks.initStringMethodTables.store(_saved.initStringMethodTables);
        g_objectSystemHooks.initStringConversionMethodTable.store(_saved.initStringConversionMethodTable);
        g_objectSystemHooks.eraseRegistryEntry.store(_saved.eraseRegistryEntry);
        g_objectSystemHooks.destructDefinitionValue.store(_saved.destructDefinitionValue);
        // Cleared after the shutdown, so the test's own switches still hold while its entities are
        // freed.
        g_fixtureControl = FixtureControl{};
    }
    // A copy would shut the object system down and restore the hooks a second time when it goes.
    HookGuard(const HookGuard&) = delete;
    HookGuard& operator=(const HookGuard&) = delete;

private:
    // Takes the place of the real erase: it notes both ids and reports success without touching a
    // registry. The expected texts in the tests depend on this exact form, the registry id first
    // and the entry id second.
    static Result<void> RecordErase(const Id& registry, const Id& entry)
    {
        Events::Add("erase " + TextOf(registry) + " " + TextOf(entry));
        return OK;
    }
    // Notes the id and leaves the record's value alone, so a destruct event means that the hook
    // was called, not that a value was destroyed.
    static void RecordDestruct(EntityBase& record) { Events::Add("destruct " + TextOf(record._id)); }

    // Holds the plain function pointers loaded from the hooks, one for each hook that the
    // destructor stores back.
    struct
    {
        ObjectSystemHooks::StepFn initStringMethodTables;
        ObjectSystemHooks::StepFn initStringConversionMethodTable;
        ObjectSystemHooks::EraseEntryFn eraseRegistryEntry;
        ObjectSystemHooks::EntityFreeFn destructDefinitionValue;
    } _saved;
};

Bool KernelRegistered()
{
    // The kernel module serves as a probe for registration: it is found once the modules are
    // registered and no longer after the unregistration. The string steps use it to show that they
    // run before any module is registered.
    return FindDefinition(EntityBase::TYPE::MODULE, Id::FromLiteral("net.zelvo.kernel")) != nullptr;
}

// The event is added before the failure is decided, so a failing step leaves its trace too.
// AFailingStringStepStartsNothing relies on that: with the first step failing it expects exactly
// "strings state 1 kernel unregistered".
Result<void> RecordStringStep(const char* name, Bool fail)
{
    Events::Add(std::string(name) + " state " + std::to_string(GetObjectSystemState()) + " kernel " +
                (KernelRegistered() ? "registered" : "unregistered"));
    if (fail)
        return CreateStandardErrorWithMessage(CORE_ERROR::ILLEGAL_STATE, ZELVO_SOURCE_LOCATION, "string step failed");
    return OK;
}

// The hook takes a function without arguments, so this wrapper supplies the step's name and its
// switch. The switch is read when the step runs, which lets a test set it after the recorder is
// installed.
Result<void> RecordStrings()
{
    return RecordStringStep("strings", g_fixtureControl.failStringMethodTables);
}

Result<void> RecordConversions()
{
    return RecordStringStep("conversions", g_fixtureControl.failStringConversions);
}

// Needs a live HookGuard, which puts the former steps back. The recorders replace those steps and
// do not call them.
void InstallStringRecorders()
{
    g_objectSystemHooks.initStringMethodTables.store(&RecordStrings);
    g_objectSystemHooks.initStringConversionMethodTable.store(&RecordConversions);
}

// Gives the position of the first match, or -1 when the event is missing. Callers use the -1 both
// as "did not happen" and as a value below every real position.
Int IndexOf(const std::vector<std::string>& events, const std::string& event)
{
    auto found = std::find(events.begin(), events.end(), event);
    return found == events.end() ? -1 : Int(found - events.begin());
}

// The kernel's own definitions (data types, enumerations, error classes and more) come and go with every start;
// the fixture's events, which name its ".fixture." and ".test" records, are the ones checked.
bool IsKernelDataTypeEvent(const std::string& event)
{
    // A find from the end that may start no later than position 0 can match only at the beginning,
    // so this is a prefix test.
    const bool teardown = event.rfind("erase ", 0) == 0 || event.rfind("destruct ", 0) == 0;
    // For example, "erase net.zelvo.registry.test net.zelvo.datatype.fixture.kinds" contains
    // ".fixture." and is kept for checking, while a destruct event whose id has neither marker
    // counts as the kernel's. Events that start with "free " never count as the kernel's.
    return teardown && event.find(".fixture.") == std::string::npos && event.find(".test") == std::string::npos;
}

// The fixture's free events (frees, undone registrations) in the order they came.
std::vector<std::string> FreeEvents(const std::vector<std::string>& events)
{
    std::vector<std::string> frees;
    for (const std::string& event : events)
    {
        // Without this filter the expected lists would have to name every definition the kernel
        // itself tears down.
        if (IsKernelDataTypeEvent(event))
            continue;
        if (event.rfind("free ", 0) == 0 || event.rfind("destruct ", 0) == 0 || event.rfind("erase ", 0) == 0)
            frees.push_back(event);
    }
    return frees;
}

// The object-system states the free hook saw while the shutdown ran.
std::vector<Int32> g_statesSeenByFree;
// On only around the shutdown call, so that frees made by the start or by the later checks do not
// enter the list.
std::atomic<Bool> g_recordFreeStates{false};
// Set from the result of the exchange that installs RecordingFree, which passes its blocks on to
// this function.
CoreHooks::FreeFn g_previousFree = nullptr;

// Appends the state only when it differs from the last one noted, so the list shows the changes
// and not one entry per block: many frees in state 2 followed by many in state 1 give {2, 1}. The
// block is still freed by the former hook.
void RecordingFree(void* block)
{
    if (g_recordFreeStates.load())
    {
        Int32 state = GetObjectSystemState();
        if (g_statesSeenByFree.empty() || g_statesSeenByFree.back() != state)
            g_statesSeenByFree.push_back(state);
    }
    g_previousFree(block);
}

// The fixture units write an event at each step with what they can see at that moment, and the
// test compares positions in that log. The whole cycle runs twice to show that a shutdown leaves
// nothing behind that changes the next start.
TEST(StartAndStop, RunsItsStepsInOrderAndTheStateFollows)
{
    HookGuard guard;
    InstallStringRecorders();
    std::vector<std::string> firstRun;
    for (int run = 0; run < 2; ++run)
    {
        SCOPED_TRACE("run " + std::to_string(run));
        ASSERT_TRUE(StartObjectSystem());
        EXPECT_EQ(GetObjectSystemState(), 3);
        EXPECT_EQ(g_zelvo.GetInitializer(), &ObjectSystemInitializer);
        EXPECT_EQ(TextOf(g_zelvo.binaryName), "core");
        // Taking the events empties the log, so what the shutdown adds later is not mixed with the
        // start's steps.
        std::vector<std::string> started = Events::Take();

        // Every step sees state 1; each sees what the steps before it did and nothing of those after it.
        const std::string order[] = {
            "strings state 1 kernel unregistered",
            "conversions state 1 kernel unregistered",
            "table state 1 module registered",
            "make state 1 own type net.zelvo.interface.test.single",
            "start state 1 table bound attribute empty",
            "init kinds state 1 attribute interned declaration bound",
        };
        // Starting at IndexOf's value for a missing event makes a missing first step fail too,
        // since -1 is not greater than -1.
        Int previous = -1;
        for (const std::string& step : order)
        {
            Int at = IndexOf(started, step);
            EXPECT_GT(at, previous) << "step \"" << step << "\" missing or out of order";
            // After a missing step this goes back to -1, so the remaining steps are still judged
            // among themselves.
            previous = at;
        }

        g_previousFree = g_coreHooks.free.exchange(&RecordingFree);
        // The second run would otherwise begin with the states seen in the first.
        g_statesSeenByFree.clear();
        g_recordFreeStates = true;
        ShutdownObjectSystem();
        g_recordFreeStates = false;
        // The former hook returns before the checks, whose own frees then no longer pass through
        // the recorder.
        g_coreHooks.free.store(g_previousFree);
        EXPECT_EQ(GetObjectSystemState(), 0);
        EXPECT_EQ(g_zelvo.GetInitializer(), nullptr);
        EXPECT_FALSE(KernelRegistered());

        // The frees run in state 2, in the reverse of the initialization order; the unregistration in state 1.
        std::vector<std::string> frees = FreeEvents(Events::Take());
        // The order is exact, not just the set. The failing unit initialized after the kinds unit,
        // so it is freed before it, and the same holds for their data types. Within a data type
        // the erase comes before the destruct.
        const std::vector<std::string> expectedFrees = {
            "free freeonly state 2",
            "free failing",
            "free kinds state 2",
            "erase net.zelvo.registry.test net.zelvo.datatype.fixture.failing",
            "destruct net.zelvo.datatype.fixture.failing",
            "erase net.zelvo.registry.test net.zelvo.datatype.fixture.kinds",
            "destruct net.zelvo.datatype.fixture.kinds",
            "free global.noinit state 2",
            "free single state 2",
        };
        EXPECT_EQ(frees, expectedFrees);
        ASSERT_FALSE(g_statesSeenByFree.empty());
        // As repeated states are folded, the last entry is the state in which the shutdown's final
        // free ran. The loop below adds that no free was seen in state 3 or 0.
        EXPECT_EQ(g_statesSeenByFree.back(), 1) << "the unregistration frees its records in state 1";
        for (Int32 state : g_statesSeenByFree)
            EXPECT_TRUE(state == 1 || state == 2) << state;

        if (run == 0)
            firstRun = started;
        else
            EXPECT_EQ(started, firstRun) << "a second start does what the first did";
    }
}

// A failure this early must leave the system as if it had never been started: state 0, no
// registered module, no initializer, and no event from the fixture beyond the string steps
// themselves.
TEST(StartAndStop, AFailingStringStepStartsNothing)
{
    struct Row
    {
        bool failFirst;
        bool failSecond;
        std::vector<std::string> events;
    };
    // The failing step is part of its own row's events, since the recorder logs before it fails.
    // When the first step fails, the second is not reached.
    const Row rows[] = {
        {true, false, {"strings state 1 kernel unregistered"}},
        {false, true, {"strings state 1 kernel unregistered", "conversions state 1 kernel unregistered"}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.failFirst ? "string method tables fail" : "string conversions fail");
        // One guard per row: at the end of the row its destructor shuts down the system that the
        // last start of the row brought up.
        HookGuard guard;
        InstallStringRecorders();
        g_fixtureControl.failStringMethodTables = row.failFirst;
        g_fixtureControl.failStringConversions = row.failSecond;
        CapturedOutput output;
        EXPECT_FALSE(StartObjectSystem());
        EXPECT_EQ(GetObjectSystemState(), 0);
        EXPECT_EQ(Events::Take(), row.events);
        EXPECT_FALSE(KernelRegistered());
        EXPECT_EQ(GetRegisteredModules().GetCount(), 0);
        EXPECT_FALSE(g_objectSystemFixtureModule.GetFlags() & EntityBase::FLAG_REGISTERED);
        EXPECT_EQ(g_zelvo.GetInitializer(), nullptr);
        // The error is written to the output exactly once, although StartObjectSystem returns only
        // a plain success or failure.
        EXPECT_EQ(CapturedOutput::LinesWith("string step failed").size(), 1u);

        // The next start, with the step mended, runs in full.
        g_fixtureControl = FixtureControl{};
        // No shutdown is called in between: after a failed string step the start can simply be
        // repeated. The string recorders are still installed here.
        EXPECT_TRUE(StartObjectSystem());
        EXPECT_EQ(GetObjectSystemState(), 3);
    }
}

// Unlike a failing string step, a failing unit stops a start whose modules are already registered
// and partly initialized. The test follows what the next shutdown, or the next start, does with
// those remains.
TEST(Kinds, AFailingInitializationStopsTheStartAndOnlyWhatRanIsFreed)
{
    HookGuard guard;
    g_fixtureControl.failInitialization = true;
    CapturedOutput output;
    EXPECT_FALSE(StartObjectSystem());
    // The expected line is built by formatting an equal error with an empty source location, so
    // the test does not repeat how GetErrorText wraps the message.
    Error expected = CreateStandardErrorWithMessage(CORE_ERROR::UNKNOWN, SourceLocation{}, FIXTURE_INIT_ERROR_TEXT);
    Char text[256];
    GetErrorText(expected, text, Int(sizeof(text)));
    // Comparing the whole vector asks for two things at once: the line is exactly this text, and
    // it appears once.
    EXPECT_EQ(CapturedOutput::LinesWith(text), std::vector<std::string>{text});
    std::vector<std::string> started = Events::Take();
    EXPECT_NE(IndexOf(started, "init failing"), -1);
    // The kinds unit initializes ahead of the failing one, which is why its free is expected after
    // the shutdown while that of the failing unit is not.
    EXPECT_EQ(IndexOf(started, "init kinds state 1 attribute interned declaration bound") <
                  IndexOf(started, "init failing"),
              true);

    ShutdownObjectSystem();
    EXPECT_EQ(GetObjectSystemState(), 0);
    std::vector<std::string> frees = FreeEvents(Events::Take());
    EXPECT_EQ(IndexOf(frees, "free failing"), -1) << "the failing unit's free does not run";
    EXPECT_EQ(IndexOf(frees, "free freeonly state 2"), -1) << "units after the failing one never initialized";
    EXPECT_NE(IndexOf(frees, "free kinds state 2"), -1);
    EXPECT_NE(IndexOf(frees, "free global.noinit state 2"), -1);

    // A start right after a failed one first frees what the failed one left.
    EXPECT_FALSE(StartObjectSystem());
    // Dropping the failed start's events makes the next check meaningful: a free of the kinds unit
    // found afterwards can come only from the following start.
    Events::Take();
    g_fixtureControl.failInitialization = false;
    EXPECT_TRUE(StartObjectSystem());
    std::vector<std::string> restarted = Events::Take();
    EXPECT_NE(IndexOf(restarted, "free kinds state 2"), -1) << "the failed start's remains were shut down";
    // One initialization belongs to this start; the one of the failed start was taken out of the
    // log before.
    EXPECT_EQ(std::count(restarted.begin(), restarted.end(), "init failing"), 1);
    EXPECT_EQ(GetObjectSystemState(), 3);
}

// The failing data type is undone inside the start, by one erase and one destruct. The shutdown
// must then skip it and undo only the data type whose registration succeeded.
TEST(Kinds, AFailingDataTypeRegistrationIsUndoneOnce)
{
    HookGuard guard;
    g_fixtureControl.failDataTypePublisher = true;
    EXPECT_FALSE(StartObjectSystem());
    std::vector<std::string> started = Events::Take();
    const std::string erase = "erase net.zelvo.registry.test net.zelvo.datatype.fixture.failing";
    const std::string destruct = "destruct net.zelvo.datatype.fixture.failing";
    EXPECT_EQ(std::count(started.begin(), started.end(), erase), 1);
    EXPECT_EQ(std::count(started.begin(), started.end(), destruct), 1);
    // The empty id goes with the absence of a second erase in the shutdown below, while the data
    // type that kept its id is erased there.
    EXPECT_TRUE(g_fixtureFailingDataType._entryId.IsEmpty()) << "the registration id is emptied";
    EXPECT_FALSE(g_fixtureDataType._entryId.IsEmpty()) << "the one that succeeded keeps its registration";

    ShutdownObjectSystem();
    std::vector<std::string> frees = FreeEvents(Events::Take());
    EXPECT_EQ(std::count(frees.begin(), frees.end(), erase), 0) << "undone once, not again at the free";
    EXPECT_EQ(std::count(frees.begin(), frees.end(), destruct), 0);
    EXPECT_EQ(std::count(frees.begin(), frees.end(), "erase net.zelvo.registry.test net.zelvo.datatype.fixture.kinds"),
              1);
    EXPECT_EQ(std::count(frees.begin(), frees.end(), "destruct net.zelvo.datatype.fixture.kinds"), 1);
    // After the shutdown the successful one is back to an empty id as well, as it was before the
    // start.
    EXPECT_TRUE(g_fixtureDataType._entryId.IsEmpty());
}

// Having no init function counts as a successful initialization: the record gets its flag, and its
// free still runs at the shutdown.
TEST(Kinds, ARecordWithoutInitSucceedsAndItsFreeRuns)
{
    HookGuard guard;
    ASSERT_TRUE(StartObjectSystem());
    EXPECT_TRUE(g_fixtureDataType.HasFlags(ENTITY_FLAG_INITIALIZED));
    Events::Take();
    ShutdownObjectSystem();
    std::vector<std::string> frees = FreeEvents(Events::Take());
    EXPECT_NE(IndexOf(frees, "free global.noinit state 2"), -1) << "a global record without init";
    EXPECT_NE(IndexOf(frees, "free freeonly state 2"), -1) << "an initialization record with only a free";
    // The shutdown takes the flag off again, so the record does not look initialized to a later
    // start.
    EXPECT_FALSE(g_fixtureDataType.GetFlags() & ENTITY_FLAG_INITIALIZED);
}

// The bucket rule computed here from the text: the id word is the length above bit 44 and the low 43 bits of
// the hash h = h * 31 + byte.
UInt64 ExpectedBucket(const std::string& text)
{
    // A separate calculation of the rule that lets the test notice a change in
    // ComputeComponentBucket. Traced for "ab": the hash is 97 * 31 + 98 = 3105, and the word is 2
    // shifted left by 44, with 3105 in its low bits.
    UInt64 hash = 0;
    // Read as unsigned so that bytes from 128 up add their plain value and are not sign-extended.
    for (unsigned char c : text)
        hash = hash * 31 + c;
    // The mask keeps bits 0 to 42 and the length starts at bit 44, so bit 43 stays zero here.
    UInt64 word = (UInt64(text.size()) << 44) | (hash & ((UInt64(1) << 43) - 1));
    // The product exceeds 64 bits and wraps; the unsigned type makes that well defined and part of
    // the result. The remainder gives buckets 0 to 388.
    return (word * 1737350767ull) % 389;
}

TEST(Components, GetTheirBucketAndTheAdapterMark)
{
    HookGuard guard;
    // Must exist before the start, since the message about the component that can't be adapted is
    // written while the system starts.
    CapturedOutput output;
    ASSERT_TRUE(StartObjectSystem());
    struct Row
    {
        const ComponentDefinition* component;
        const char* id;
    };
    const Row rows[] = {
        {&g_bucketComponentA, "net.zelvo.component.bucket.a"},
        {&g_bucketComponentB, "net.zelvo.component.bucket.b"},
        {&g_bucketComponentC, "net.zelvo.component.bucketwithalongername.c"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(UInt64(row.component->_bucket), ExpectedBucket(row.id));
        // This id carries its own copy of the text, so its word differs from the literal's in the
        // ownership bit. Both must land in the same bucket, or a lookup with a run-time id would
        // miss the component. The copy has to be released by hand.
        Id owned{};
        ASSERT_TRUE(Id::Init(owned, row.id, true));
        EXPECT_TRUE(owned.IsOwned());
        EXPECT_EQ(ComputeComponentBucket(owned), row.component->_bucket) << "the owned-text bit plays no part";
        Id::ReleaseText(owned);
    }

    EXPECT_EQ(CapturedOutput::LinesWith("can't be adapted"),
              std::vector<std::string>{"Component net.zelvo.component.x implements interface net.zelvo.interface.y "
                                       "which can't be adapted to the main version."});
    EXPECT_FALSE(g_componentOfOtherVersion.GetFlags() & COMPONENT_FLAG_ADAPTABLE);
    EXPECT_TRUE(g_componentOfMainVersion.GetFlags() & COMPONENT_FLAG_ADAPTABLE);
    EXPECT_TRUE(g_bucketComponentA.GetFlags() & COMPONENT_FLAG_ADAPTABLE) << "no interfaces: nothing to adapt";
    ShutdownObjectSystem();
    // The mark is worked out at each start and taken off at the shutdown.
    EXPECT_FALSE(g_componentOfMainVersion.GetFlags() & COMPONENT_FLAG_ADAPTABLE);
}

struct ChoiceRow
{
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    const ImplementationDefinition* choice;  // the implementation bound to ChoiceInterface, or null
    const ImplementationDefinition* unnamed; // the one bound to UnnamedInterface, or null
    // The -1 can't be mistaken for an answer, as the implementations checked here answer 1, 2 and
    // 5.
    Int choiceAnswer;                        // what ChoiceInterface::Which answers, -1 the unresolved error
};

Int Answer(const Result<Int>& result)
{
    return result ? result.GetValue() : -1;
}

TEST(Choice, TheConfigurationChoosesBetweenImplementations)
{
    // Two implementations without an entry leave ChoiceInterface unbound. The name is compared
    // without regard to case, so "xIMPL" selects XImpl. An entry with a name that no
    // implementation has, like "ZImpl", binds nothing and is not an error, while UnnamedInterface
    // gets QImpl only through an entry.
    const ChoiceRow rows[] = {
        {"no entry", {}, nullptr, nullptr, -1},
        {"entry YImpl", {{"net.zelvo.interface.test.choice", "YImpl"}}, &YImpl, nullptr, 2},
        {"entry xIMPL", {{"net.zelvo.interface.test.choice", "xIMPL"}}, &XImpl, nullptr, 1},
        {"entry naming none", {{"net.zelvo.interface.test.unnamed", "ZImpl"}}, nullptr, nullptr, -1},
        {"entry QImpl", {{"net.zelvo.interface.test.unnamed", "QImpl"}}, nullptr, &QImpl, -1},
    };
    for (const ChoiceRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        HookGuard guard;
        FakeConfiguration configuration;
        for (const auto& [key, value] : row.entries)
            configuration.SetOption(key, value);
        // The list of questions is shared by all configurations, so it is emptied to hold only
        // those of the coming start.
        FakeConfiguration::Questions().clear();
        ASSERT_TRUE(StartObjectSystem());

        // Looked up by the interface's id, this kind answers the bound implementation and not the
        // interface's own record.
        EXPECT_EQ(FindDefinition(EntityBase::TYPE::NONVIRTUAL_INTERFACE, ChoiceInterface::_record._id), row.choice);
        EXPECT_EQ(FindDefinition(EntityBase::TYPE::NONVIRTUAL_INTERFACE, UnnamedInterface::_record._id), row.unnamed);
        EXPECT_EQ(IsStaticInterfaceBound(ChoiceInterface::_record), row.choice != nullptr);
        EXPECT_EQ(Answer(ChoiceInterface::Which()), row.choiceAnswer) << "an unbound interface keeps its forwarders";
        // The flags follow the choice: with YImpl chosen, YImpl is resolved and XImpl is marked as
        // not chosen. When nothing was chosen, neither carries either flag.
        for (const ImplementationDefinition* implementation : {&XImpl, &YImpl})
        {
            Bool chosen = implementation == row.choice;
            EXPECT_EQ(implementation->HasFlags(EntityBase::FLAG_RESOLVED), chosen)
                << implementation->_implementationName;
            EXPECT_EQ(implementation->HasFlags(ENTITY_FLAG_NOT_CHOSEN), row.choice && !chosen)
                << implementation->_implementationName;
        }
        if (row.choice)
        {
            EXPECT_EQ(ChoiceInterface::_record._secondLink, row.choice);
        }

        // One implementation and no entry: bound.
        EXPECT_EQ(FindDefinition(EntityBase::TYPE::NONVIRTUAL_INTERFACE, SingleInterface::_record._id), &SingleImpl);
        EXPECT_EQ(Answer(SingleInterface::Which()), 5);
        // The configuration is asked in all rows, also in those without an entry for this
        // interface, so a user can see which key would decide.
        const std::string question = "net.zelvo.interface.test.choice|4|choose implementation for an interface";
        EXPECT_NE(std::find(FakeConfiguration::Questions().begin(), FakeConfiguration::Questions().end(), question),
                  FakeConfiguration::Questions().end());

        ShutdownObjectSystem();
        EXPECT_EQ(Answer(ChoiceInterface::Which()), -1) << "after the shutdown the forwarders are back";
        // Both marks must go, or the next start would begin with the result of the previous
        // choice.
        EXPECT_FALSE(XImpl.GetFlags() & (ENTITY_FLAG_NOT_CHOSEN | EntityBase::FLAG_RESOLVED));
        EXPECT_FALSE(YImpl.GetFlags() & (ENTITY_FLAG_NOT_CHOSEN | EntityBase::FLAG_RESOLVED));
    }
}

TEST(Choice, AModuleSwitchedOffIsNotRegistered)
{
    struct Row
    {
        const char* name;
        bool configured;
        bool value;
        bool registered;
    };
    // A missing entry counts as switched on; only an explicit false keeps the module out.
    const Row rows[] = {{"no entry", false, false, true}, {"on", true, true, true}, {"off", true, false, false}};
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        HookGuard guard;
        FakeConfiguration configuration;
        // Setting the value only when the row is configured keeps "no entry" apart from an entry
        // of false.
        if (row.configured)
            configuration.SetBool("net.zelvo.test.switchable", row.value);
        FakeConfiguration::Questions().clear();
        ASSERT_TRUE(StartObjectSystem());
        // The module's data type stands for its contents: switching the module off takes its
        // definitions out of the index along with it.
        EXPECT_EQ(FindDefinition(EntityBase::TYPE::DATATYPE, g_switchableDataType._id) == &g_switchableDataType,
                  row.registered);
        EXPECT_EQ(g_switchableFixtureModule.HasFlags(EntityBase::FLAG_REGISTERED), row.registered);
        EXPECT_TRUE(g_objectSystemFixtureModule.HasFlags(EntityBase::FLAG_REGISTERED));
        const std::string question = "net.zelvo.test.switchable|2|Enable/Disable Module";
        EXPECT_NE(std::find(FakeConfiguration::Questions().begin(), FakeConfiguration::Questions().end(), question),
                  FakeConfiguration::Questions().end());
    }
}

// The distinct ids of definitions of a kind in the executable's modules, as the index should count them.
Int CountDefinitions(EntityBase::TYPE kind)
{
    // Walks the linked lists of modules, units and definitions directly and not the index, so the
    // two counts are independent. It doesn't look at whether a module is registered, so the
    // comparison needs a start with no module switched off.
    std::vector<std::string> ids;
    for (const ModuleInfo* module = g_zelvo.moduleHead.load(); module;
         module = static_cast<const ModuleInfo*>(module->_next))
    {
        for (const TranslationUnit* unit = module->_unitHead; unit;
             unit = static_cast<const TranslationUnit*>(unit->_next))
        {
            for (const EntityBase* record = unit->_definitionHead; record; record = record->_next)
            {
                // Records without an id can't be looked up and are left out of the count.
                if (record->_kind == kind && !record->_id.IsEmpty())
                    ids.push_back(TextOf(record->_id));
            }
        }
    }
    // Sorting brings equal ids together, because std::unique drops only neighbouring duplicates:
    // a, b, b counts as 2, just as an id defined twice has one index entry.
    std::sort(ids.begin(), ids.end());
    return Int(std::unique(ids.begin(), ids.end()) - ids.begin());
}

TEST(Slots, FindAndCountDefinitions)
{
    HookGuard guard;
    ASSERT_TRUE(StartObjectSystem());
    struct Row
    {
        EntityBase::TYPE kind;
        Id id;
        const EntityBase* expected;
    };
    // A lookup needs both the kind and the id to match: the id of a data type answers null when
    // asked for as a declaration. An id defined twice answers its first record, and the COUNT row
    // gives null even with a registered module's id.
    const Row rows[] = {
        {EntityBase::TYPE::DATATYPE, Id::FromLiteral("net.zelvo.datatype.fixture.kinds"), &g_fixtureDataType},
        {EntityBase::TYPE::DATATYPE, Id::FromLiteral("net.zelvo.datatype.fixture.twice"), &g_fixtureTwiceFirst},
        {EntityBase::TYPE::DATATYPE, Id::FromLiteral("net.zelvo.datatype.fixture.unknown"), nullptr},
        {EntityBase::TYPE::DECLARATION, Id::FromLiteral("net.zelvo.datatype.fixture.kinds"), nullptr},
        {EntityBase::TYPE::COMPONENT, Id::FromLiteral("net.zelvo.component.x"), &g_componentOfOtherVersion},
        {EntityBase::TYPE::INTERFACE, Id::FromLiteral("net.zelvo.interface.y"), &g_interfaceYMain},
        {EntityBase::TYPE::MODULE, Id::FromLiteral("net.zelvo.test.objectsystem"), &g_objectSystemFixtureModule},
        {EntityBase::TYPE::COUNT, Id::FromLiteral("net.zelvo.test.objectsystem"), nullptr},
    };
    for (const Row& row : rows)
        EXPECT_EQ(FindDefinition(row.kind, row.id), row.expected) << TextOf(row.id);

    for (EntityBase::TYPE kind : {EntityBase::TYPE::DATATYPE, EntityBase::TYPE::COMPONENT})
        EXPECT_EQ(GetDefinitionCount(kind), CountDefinitions(kind)) << EntityTypeName(kind);
    EXPECT_EQ(GetDefinitionCount(EntityBase::TYPE::GLOBAL), 0) << "globals carry file names, they are not indexed";
    EXPECT_EQ(GetVirtualInterfaceReference(Id::FromLiteral("net.zelvo.interface.unknown")), nullptr);

    // Taken before the shutdown and read again after it, to show that the snapshot does not follow
    // later changes.
    RegisteredModules modules = GetRegisteredModules();
    // There is one entry per binary and not per module: the fixture module and the switchable
    // module both belong to this executable.
    ASSERT_EQ(modules.GetCount(), 1);
    EXPECT_EQ(modules.GetItems()[0].binary, &g_zelvo);
    EXPECT_EQ(TextOf(modules.GetItems()[0].moduleId), "core");

    // The state can be set from outside. The shutdown that follows still unregisters everything,
    // as the last lookup shows.
    SetObjectSystemState(4);
    EXPECT_EQ(GetObjectSystemState(), 4);
    ShutdownObjectSystem();
    EXPECT_EQ(modules.GetCount(), 1) << "a snapshot outlives the registration";
    EXPECT_EQ(TextOf(modules.GetItems()[0].moduleId), "core");
    EXPECT_EQ(FindDefinition(EntityBase::TYPE::DATATYPE, g_fixtureDataType._id), nullptr);
}

// The second definition is reported and then ignored. It neither replaces the first nor fails the
// start, and it stays without the registered flag.
TEST(Edges, TheSameIdDefinedTwiceKeepsTheFirst)
{
    HookGuard guard;
    CapturedOutput output;
    ASSERT_TRUE(StartObjectSystem());
    EXPECT_EQ(CapturedOutput::LinesWith("net.zelvo.datatype.fixture.twice"),
              std::vector<std::string>{"WARNING: Definition net.zelvo.datatype.fixture.twice is already registered by "
                                       "net.zelvo.test.objectsystem."});
    RegisteredEntity* entry = FindRegisteredEntity(EntityBase::TYPE::DATATYPE, g_fixtureTwiceFirst._id);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->_firstLink, &g_fixtureTwiceFirst);
    // The ignored duplicate does not raise the count of definitions behind the entry.
    EXPECT_EQ(entry->_definitionCount, 1);
    Int matching = 0;
    ForEachRegisteredEntity(EntityBase::TYPE::DATATYPE,
                            [&matching](RegisteredEntity& record)
                            {
                                // The comparison adds 1 or 0, so the sum is the number of index
                                // entries with this id over the whole walk.
                                matching += record._id == g_fixtureTwiceFirst._id;
                                return true;
                            });
    EXPECT_EQ(matching, 1) << "one index entry";
    EXPECT_TRUE(g_fixtureTwiceFirst.HasFlags(EntityBase::FLAG_REGISTERED));
    EXPECT_FALSE(g_fixtureTwiceSecond.GetFlags() & EntityBase::FLAG_REGISTERED);
}

// A small module made at run time declares a data type's id under another kind. The resolution
// must report the mismatch, and must work again once that module is gone.
TEST(Edges, ADefinitionOfAnotherKindFailsTheResolution)
{
    HookGuard guard;
    ASSERT_TRUE(StartObjectSystem());
    objectsystemtest::SyntheticBinary synthetic;
    ModuleInfo& module = synthetic.AddModule("net.zelvo.test.mismatch");
    TranslationUnit& unit = synthetic.AddUnit(module, "mismatch.cpp");
    // A declaration of kind DECLARATION under the id of a data type.
    static constinit EntityReference declaration{};
    // The record is static, so it is put back to its initial state in case the test runs more than
    // once in the same process.
    declaration = EntityReference{};
    InitEntityDeclaration(declaration, EntityBase::TYPE::DECLARATION, g_fixtureDataType._id, unit, module);
    ASSERT_TRUE(RegisterDynamicModule(synthetic.Binary(), module._id, nullptr, nullptr, {}, {}));
    CapturedOutput output;
    EXPECT_FALSE(ResolveAndInitialize());
    EXPECT_EQ(CapturedOutput::LinesWith("Declaration net.zelvo.datatype.fixture.kinds of kind DECLARATION").size(), 1u);
    // The reference stays empty, so nothing can use the data type through a declaration of the
    // wrong kind.
    EXPECT_EQ(declaration.LoadReference(), nullptr);
    // Has to come before the next resolution, which would otherwise meet the same declaration
    // again, and before the synthetic binary goes out of scope.
    ASSERT_TRUE(UnregisterDynamicModule(synthetic.Binary()));
    EXPECT_TRUE(ResolveAndInitialize()) << "a declaration without a definition is no failure";
}

// The class steps fail visibly when what they need is missing: a class needs the class registry (which a binary
// of its own does not bring), a class proxy needs room for its self pointer and proxy handler.
TEST(ClassSteps, FailVisiblyWithoutTheirPrerequisites)
{
    struct Row
    {
        EntityBase::TYPE kind;
        const char* id;
        const char* message;
    };
    const Row rows[] = {
        {EntityBase::TYPE::CLASS, "net.zelvo.class.test.later",
         "Illegal state: Registry for entry net.zelvo.class.test.later doesn't exist yet."},
        {EntityBase::TYPE::COMPONENT, "net.zelvo.component.test.proxy",
         "Unexpected error: Assertion failed: Condition d->_size == d->_selfPtrOffset + (zelvo::Int(sizeof(void*))) + "
         "(zelvo::Int(sizeof(reflection::ProxyHandler))) not fulfilled."},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.id);
        objectsystemtest::SyntheticBinary synthetic;
        ModuleInfo& module = synthetic.AddModule("net.zelvo.test.later");
        TranslationUnit& unit = synthetic.AddUnit(module, "later.cpp");
        // A pointer to the common base, because the two helpers below return different record
        // types.
        EntityBase* record;
        if (row.kind == EntityBase::TYPE::COMPONENT)
            record = &synthetic.AddComponent(unit, row.id, COMPONENT_FLAG_CLASS_PROXY);
        else
            record = &synthetic.AddDefinition(unit, row.kind, row.id);
        ASSERT_TRUE(RegisterDynamicModule(synthetic.Binary(), module._id, nullptr, nullptr, {}, {}));
        CapturedOutput output;
        EXPECT_FALSE(ResolveAndInitialize());
        std::vector<std::string> lines = CapturedOutput::LinesWith(row.message);
        ASSERT_EQ(lines.size(), 1u);
        // LinesWith accepts the text anywhere in a line; this asks that the line begin with it, so
        // text may follow the message but not precede it.
        EXPECT_EQ(lines[0].rfind(row.message, 0), 0u) << lines[0];
        EXPECT_FALSE(record->GetFlags() & ENTITY_FLAG_INITIALIZED);
        // The entities are freed while the module is still registered, and the module is
        // unregistered afterwards, before the synthetic binary is destroyed.
        FreeModuleEntities(synthetic.Binary());
        ASSERT_TRUE(UnregisterDynamicModule(synthetic.Binary()));
    }
}

// Interned at run time, released by the at-exit destructor after the shutdown freed the table's own references.
InternedId g_heldPastShutdown;

TEST(Edges, AnInternedIdHeldByAStaticOutlivesTheShutdown)
{
    HookGuard guard;
    ASSERT_TRUE(StartObjectSystem());
    ASSERT_NE(g_fixtureAttribute.GetKeyHandle(), 0u);
    // Interning the same text again leads to the record the attribute already holds, so there are
    // now at least two holders: the attribute and this static.
    ASSERT_TRUE(InternedId::InitFromCharPtr(g_heldPastShutdown, "net.zelvo.test.objectsystem.attribute", false));
    EXPECT_EQ(g_heldPastShutdown.GetHandle(), g_fixtureAttribute.GetKeyHandle()) << "one shared record";
    ShutdownObjectSystem();
    EXPECT_EQ(g_fixtureAttribute.GetKeyHandle(), 0u) << "the attribute's reference was dropped";
    // Reads the text through the static's own reference, after the attribute has let go of the
    // record.
    EXPECT_STREQ(g_heldPastShutdown.GetText(), "net.zelvo.test.objectsystem.attribute")
        << "the record lives while held";
}

} // namespace
