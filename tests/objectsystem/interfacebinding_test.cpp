// Interface signatures (offsets, indices, families, depths), the binding of static interfaces by method name in
// this executable and in module libraries, the first binding staying, unbinding, and the unresolved stubs.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zelvo/corehooks.h"
#include "zelvo/errorbase.h"
#include "zelvo/module.h"
#include "zelvo/objectbase.h"
#include "zelvo/objectsystem.h"
#include "zelvo_test/outputcapture.h"

using namespace zelvo;

// The executable's interface and its implementation: A answers 1, B 2, C 3.
#define FIXTURE_METHODS(METHOD)                                                                                        \
    METHOD(A, 0, "A@0000000000000001", ::zelvo::Result<::zelvo::Int>())                                                \
    METHOD(B, 0, "B@0000000000000002", ::zelvo::Result<::zelvo::Int>())                                                \
    METHOD(C, 0, "C@0000000000000003", ::zelvo::Result<::zelvo::Int>())
ZELVO_STATIC_INTERFACE(Fixture, FIXTURE_METHODS);
ZELVO_STATIC_INTERFACE_DEFINE(Fixture, "net.zelvo.interface.fixture", FIXTURE_METHODS)

// Records of the same interface as a caller with another method list sees it.
#define FIXTURE_BA_METHODS(METHOD)                                                                                     \
    METHOD(First, 0, "B@0000000000000002", ::zelvo::Result<::zelvo::Int>())                                            \
    METHOD(Second, 0, "A@0000000000000001", ::zelvo::Result<::zelvo::Int>())
ZELVO_STATIC_INTERFACE(FixtureBA, FIXTURE_BA_METHODS);
ZELVO_STATIC_INTERFACE_DEFINE(FixtureBA, "net.zelvo.interface.fixture", FIXTURE_BA_METHODS)

#define FIXTURE_AD_METHODS(METHOD)                                                                                     \
    METHOD(First, 0, "A@0000000000000001", ::zelvo::Result<::zelvo::Int>())                                            \
    METHOD(Second, 0, "D@0000000000000009", ::zelvo::Result<::zelvo::Int>())
ZELVO_STATIC_INTERFACE(FixtureAD, FIXTURE_AD_METHODS);
ZELVO_STATIC_INTERFACE_DEFINE(FixtureAD, "net.zelvo.interface.fixture", FIXTURE_AD_METHODS)

#define FIXTURE_A7_METHODS(METHOD) METHOD(First, 0, "A@0000000000000007", ::zelvo::Result<::zelvo::Int>())
ZELVO_STATIC_INTERFACE(FixtureA7, FIXTURE_A7_METHODS);
ZELVO_STATIC_INTERFACE_DEFINE(FixtureA7, "net.zelvo.interface.fixture", FIXTURE_A7_METHODS)

// A name with a 15-digit hash: it binds by its whole text, and the 16-digit text with a leading zero is another
// name.
#define MARKER_METHODS(METHOD)                                                                                         \
    METHOD(Free, 0, "Free@e8f65f7aae835745", ::zelvo::Result<::zelvo::Int>())                                          \
    METHOD(GetBlockStartMarker, 0, "GetBlockStartMarker@a80f03952c91a00", ::zelvo::Result<::zelvo::Int>())
ZELVO_STATIC_INTERFACE(Marker, MARKER_METHODS);
ZELVO_STATIC_INTERFACE_DEFINE(Marker, "net.zelvo.interface.fixture.marker", MARKER_METHODS)

#define MARKER_CALLER_METHODS(METHOD)                                                                                  \
    METHOD(Short, 0, "GetBlockStartMarker@a80f03952c91a00", ::zelvo::Result<::zelvo::Int>())                           \
    METHOD(Padded, 0, "GetBlockStartMarker@0a80f03952c91a00", ::zelvo::Result<::zelvo::Int>())
ZELVO_STATIC_INTERFACE(MarkerCaller, MARKER_CALLER_METHODS);
ZELVO_STATIC_INTERFACE_DEFINE(MarkerCaller, "net.zelvo.interface.fixture.marker", MARKER_CALLER_METHODS)

// Implemented only by a binary that goes away again.
#define SOLO_METHODS(METHOD) METHOD(Value, 0, "Value@5", ::zelvo::Result<::zelvo::Int>())
ZELVO_STATIC_INTERFACE(Solo, SOLO_METHODS);
ZELVO_STATIC_INTERFACE_DEFINE(Solo, "net.zelvo.interface.fixture.solo", SOLO_METHODS)

// Never implemented.
#define STUB_METHODS(METHOD)                                                                                           \
    METHOD(One, 0, "One@1", ::zelvo::Result<::zelvo::Int>())                                                           \
    METHOD(Two, 0, "Two@2", ::zelvo::Int())
ZELVO_STATIC_INTERFACE(Stub, STUB_METHODS);
ZELVO_STATIC_INTERFACE_DEFINE(Stub, "net.zelvo.interface.fixture.stub", STUB_METHODS)

namespace
{

constinit ModuleInfo g_bindingModule = MakeModuleInfo(Id::FromLiteral("net.zelvo.test.interfacebinding"), 0, &g_zelvo);

void FillFixture(Fixture::MTable& table)
{
    table.A = []() -> Result<Int> { return Int(1); };
    table.B = []() -> Result<Int> { return Int(2); };
    table.C = []() -> Result<Int> { return Int(3); };
}

void FillMarker(Marker::MTable& table)
{
    table.Free = []() -> Result<Int> { return Int(10); };
    table.GetBlockStartMarker = []() -> Result<Int> { return Int(20); };
}

void FillFixtureLater(Fixture::MTable& table)
{
    table.A = []() -> Result<Int> { return Int(100); };
    table.B = []() -> Result<Int> { return Int(200); };
    table.C = []() -> Result<Int> { return Int(300); };
}

void FillSolo(Solo::MTable& table)
{
    table.Value = []() -> Result<Int> { return Int(5); };
}

} // namespace

ZELVO_IMPLEMENTATION_REGISTER(g_fixtureImplementation, Fixture, FillFixture, 0);
ZELVO_IMPLEMENTATION_REGISTER(g_markerImplementation, Marker, FillMarker, 0);
ZELVO_STATIC_REGISTER(g_bindingModule, nullptr, nullptr)

namespace
{

using CapturedOutput = zelvotest::OutputCapture;

BinaryRecord MakeBinary()
{
    return BinaryRecord{
        ZELVO_BINARY_VERSION, ZELVO_CORE_FRAMEWORK_VERSION, nullptr, Id{}, nullptr, nullptr, nullptr, nullptr};
}

// The binary record of the hand-made modules, so that starting the object system does not register them.
BinaryRecord g_localBinary = MakeBinary();

// A module of its own for hand-made records.
struct LocalModule
{
    ModuleInfo module;
    TranslationUnit unit{};

    explicit LocalModule(const Id& id, BinaryRecord* binary = &g_localBinary) : module(MakeModuleInfo(id, 0, binary))
    {
        InitTranslationUnit(unit, module, "local.cpp", 0);
    }

    void Declare(InterfaceDeclaration& record)
    {
        InitEntityDeclaration(record, record._kind, record._id, unit, module);
    }
};

// What a call answers: its value, or -1 for the unresolved error (any other error: -2).
Int Outcome(const Result<Int>& result)
{
    if (result)
        return result.GetValue();
    return GetErrorKind(result.GetError()) == CORE_ERROR::UNRESOLVED ? -1 : -2;
}
constexpr Int UNRESOLVED = -1;

// A list of "Name@hash" texts as a method-name list (each zero-terminated, an empty text at the end).
struct NameList
{
    std::string text;
    explicit NameList(std::initializer_list<const char*> names)
    {
        for (const char* name : names)
        {
            text += name;
            text.push_back('\0');
        }
        text.push_back('\0');
    }
    const Char* Data() const { return text.data(); }
    Int Size() const { return Int(text.size()); }
};

// ---------------------------------------------------------------------------------------------------------
// Offsets. These run first: nothing in this executable has asked for an offset before.
// ---------------------------------------------------------------------------------------------------------

TEST(InterfaceOffsets, RuleTable)
{
    struct Row
    {
        Int methods;
        Int offset;
        Int sizeAfter;
    };
    // From 3168: {3, 0, 1, 5} methods.
    const Row rows[] = {{3, 3175, 3224}, {0, 3224, 3225}, {1, 3231, 3248}, {5, 3255, 3336}};
    Int size = INTERFACE_TABLE_START;
    for (const Row& row : rows)
    {
        Int offset = AssignInterfaceOffset(size, row.methods);
        EXPECT_EQ(offset, row.offset) << row.methods << " methods";
        EXPECT_EQ(size, row.sizeAfter) << row.methods << " methods";
        if (row.methods > 0)
        {
            EXPECT_EQ((offset + 1) % 8, 0) << "the first entry of a table is 8-byte aligned";
        }
    }
    Int low = 100;
    EXPECT_EQ(AssignInterfaceOffset(low, 2), 3175) << "a size below 3168 starts at 3168";
    EXPECT_EQ(low, 3175 + 1 + 32);
}

TEST(InterfaceOffsets, SignaturesGiveOffsetsIndicesAndFamilies)
{
    ASSERT_EQ(GetInterfaceTableSize(), INTERFACE_TABLE_START) << "no offset was given before this test";
    static const NameList names3({"Get@1", "Set@2", "Clear@3"});
    static const NameList names1({"Run@4"});
    static const NameList names5({"M1@1", "M2@2", "M3@3", "M4@4", "M5@5"});
    static const NameList names3Later({"Get@1", "Set@2", "Clear@3", "Reset@9"});
    static InterfaceDeclaration first = MakeInterfaceDeclaration(Id::FromLiteral("net.zelvo.interface.offsets.first"),
                                                                 names3.Data(), names3.Size(), nullptr);
    static InterfaceDeclaration empty =
        MakeInterfaceDeclaration(Id::FromLiteral("net.zelvo.interface.offsets.empty"), nullptr, -1, nullptr);
    static InterfaceDeclaration one = MakeInterfaceDeclaration(Id::FromLiteral("net.zelvo.interface.offsets.one"),
                                                               names1.Data(), names1.Size(), nullptr);
    static InterfaceDeclaration five = MakeInterfaceDeclaration(Id::FromLiteral("net.zelvo.interface.offsets.five"),
                                                                names5.Data(), names5.Size(), nullptr);
    static InterfaceDeclaration laterVersion = MakeInterfaceDeclaration(
        Id::FromLiteral("net.zelvo.interface.offsets.first"), names3Later.Data(), names3Later.Size(), nullptr);
    static InterfaceDeclaration sameVersion = MakeInterfaceDeclaration(
        Id::FromLiteral("net.zelvo.interface.offsets.first"), names3.Data(), names3.Size(), nullptr);
    static LocalModule module(Id::FromLiteral("net.zelvo.test.offsets"));
    static LocalModule other(Id::FromLiteral("net.zelvo.test.offsets.other"));
    // Declarations are pushed in front: the last declared is computed first.
    module.Declare(five);
    module.Declare(one);
    module.Declare(empty);
    module.Declare(first);
    other.Declare(sameVersion);
    other.Declare(laterVersion);

    ASSERT_TRUE(ComputeInterfaceSignatures(module.module));
    struct Row
    {
        const char* name;
        InterfaceDeclaration* record;
        Int offset;
        Int index;
    };
    const Row rows[] = {
        {"first", &first, 3175, 0}, {"empty", &empty, 3224, 1}, {"one", &one, 3231, 2}, {"five", &five, 3255, 3}};
    for (const Row& row : rows)
    {
        EXPECT_EQ(row.record->GetOffset(), row.offset) << row.name;
        EXPECT_EQ(row.record->GetIndex(), row.index) << row.name;
        EXPECT_EQ(row.record->GetDepth(), 0) << row.name;
        ASSERT_NE(row.record->GetFamily(), nullptr) << row.name;
        EXPECT_EQ(row.record->GetFamily()->_declaration, row.record) << row.name;
        EXPECT_EQ(row.record->GetFamily()->_offsetDeclaration, row.record) << row.name;
    }
    EXPECT_EQ(GetInterfaceTableSize(), 3336);

    ASSERT_TRUE(ComputeInterfaceSignatures(other.module));
    EXPECT_EQ(laterVersion.GetOffset(), 3175) << "another version takes the offset of the main one";
    EXPECT_EQ(laterVersion.GetIndex(), 0);
    EXPECT_EQ(GetInterfaceTableSize(), 3336) << "another version takes no room";
    ASSERT_NE(laterVersion.GetFamily(), nullptr);
    EXPECT_EQ(laterVersion.GetFamily()->_key, first.GetFamily()->_key) << "one family key per id";
    EXPECT_EQ(laterVersion.GetFamily()->_offsetDeclaration, &first);

    EXPECT_TRUE(ComputeInterfaceSignatures(module.module)) << "a second computation";
    EXPECT_EQ(first.GetOffset(), 3175);
    EXPECT_EQ(GetInterfaceTableSize(), 3336) << "a second computation changes nothing";

    EXPECT_TRUE(IsMainInterfaceVersion(first));
    EXPECT_TRUE(IsMainInterfaceVersion(sameVersion)) << "the same method names are the main version";
    EXPECT_FALSE(IsMainInterfaceVersion(laterVersion));
    EXPECT_EQ(GetVirtualInterfaceReference(Id::FromLiteral("net.zelvo.interface.offsets.first")), &first);
    EXPECT_EQ(GetVirtualInterfaceReference(Id::FromLiteral("net.zelvo.interface.offsets.unknown")), nullptr);
    EXPECT_EQ(GetVirtualInterfaceReference(Id::FromLiteral("net.zelvo.interface.fixture")), nullptr)
        << "a static interface is no virtual one";

    // The family's names: in declaration order, and found by whole text.
    const InterfaceFamily& family = *laterVersion.GetFamily();
    ASSERT_EQ(family._methodIds.GetCount(), 4);
    const char* expected[] = {"Get@1", "Set@2", "Clear@3", "Reset@9"};
    for (Int i = 0; i < 4; ++i)
    {
        EXPECT_EQ(std::string(family._methodIds[i].GetText()), expected[i]) << i;
        EXPECT_EQ(family.FindMethod(expected[i], Int(std::strlen(expected[i]))), i) << expected[i];
    }
    EXPECT_EQ(family.FindMethod("Reset@", 6), -1);
}

// ---------------------------------------------------------------------------------------------------------
// Depths
// ---------------------------------------------------------------------------------------------------------

TEST(InterfaceDepth, ChainAndCycle)
{
    static const NameList names({"Do@1"});
    static InterfaceDeclaration root = MakeInterfaceDeclaration(Id::FromLiteral("net.zelvo.interface.depth.root"),
                                                                names.Data(), names.Size(), nullptr);
    static InterfaceDeclaration middle = MakeInterfaceDeclaration(Id::FromLiteral("net.zelvo.interface.depth.middle"),
                                                                  names.Data(), names.Size(), nullptr, &root, true);
    static const EntityBase* middleBases[] = {&middle, &root, nullptr};
    static InterfaceDeclaration leaf = MakeInterfaceDeclaration(Id::FromLiteral("net.zelvo.interface.depth.leaf"),
                                                                names.Data(), names.Size(), nullptr, middleBases);
    static InterfaceDeclaration cycleA;
    static InterfaceDeclaration cycleB;
    cycleA = MakeInterfaceDeclaration(Id::FromLiteral("net.zelvo.interface.depth.cyclea"), names.Data(), names.Size(),
                                      nullptr, &cycleB, true);
    cycleB = MakeInterfaceDeclaration(Id::FromLiteral("net.zelvo.interface.depth.cycleb"), names.Data(), names.Size(),
                                      nullptr, &cycleA, true);
    static InterfaceDeclaration aboveCycle = MakeInterfaceDeclaration(
        Id::FromLiteral("net.zelvo.interface.depth.abovecycle"), names.Data(), names.Size(), nullptr, &cycleA, true);
    static LocalModule chain(Id::FromLiteral("net.zelvo.test.depth.chain"));
    static LocalModule cycle(Id::FromLiteral("net.zelvo.test.depth.cycle"));
    chain.Declare(root);
    chain.Declare(middle);
    chain.Declare(leaf);
    cycle.Declare(aboveCycle);
    cycle.Declare(cycleB);
    cycle.Declare(cycleA);

    {
        CapturedOutput output;
        ASSERT_TRUE(ComputeInterfaceSignatures(chain.module));
        EXPECT_TRUE(output.Lines().empty());
    }
    EXPECT_EQ(root.GetDepth(), 0);
    EXPECT_EQ(middle.GetDepth(), 1);
    EXPECT_EQ(leaf.GetDepth(), 2);

    CapturedOutput output;
    ASSERT_TRUE(ComputeInterfaceSignatures(cycle.module));
    std::vector<std::string> lines = output.Lines();
    ASSERT_EQ(lines.size(), 1u) << "one line per cycle";
    EXPECT_EQ(lines[0].rfind("CRITICAL: Stop: Cycle in interface hierarchy.", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("interfacebinding.cpp("), std::string::npos) << "with location: " << lines[0];
    EXPECT_EQ(cycleA.GetDepth(), 1);
    EXPECT_EQ(cycleB.GetDepth(), 1);
    EXPECT_EQ(aboveCycle.GetDepth(), 2);
}

TEST(InterfaceDepth, MalformedNamesAreReported)
{
    static const char badNames[] = "NoHash\0";
    static InterfaceDeclaration bad = MakeInterfaceDeclaration(Id::FromLiteral("net.zelvo.interface.malformed"),
                                                               badNames, Int(sizeof(badNames)), nullptr);
    static LocalModule module(Id::FromLiteral("net.zelvo.test.malformed"));
    module.Declare(bad);
    CapturedOutput output;
    EXPECT_FALSE(ComputeInterfaceSignatures(module.module));
    EXPECT_EQ(bad.GetFamily(), nullptr);
    EXPECT_EQ(bad.GetOffset(), -1);
    std::vector<std::string> lines = output.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("net.zelvo.interface.malformed"), std::string::npos) << lines[0];
}

// ---------------------------------------------------------------------------------------------------------
// Static interfaces in this executable
// ---------------------------------------------------------------------------------------------------------

struct CallRow
{
    const char* name;
    std::function<Result<Int>()> call;
    Int expected;
};

void ExpectCalls(const std::vector<CallRow>& rows, const char* when)
{
    for (const CallRow& row : rows)
        EXPECT_EQ(Outcome(row.call()), row.expected) << row.name << " " << when;
}

TEST(StaticBinding, ByMethodNameInThisExecutable)
{
    ASSERT_TRUE(CreateUnresolvedStubs(g_bindingModule));
    const std::vector<CallRow> before = {
        {"Fixture.A", Fixture::A, UNRESOLVED},
        {"[B,A] slot 0", FixtureBA::First, UNRESOLVED},
        {"[A,D] slot 1", FixtureAD::Second, UNRESOLVED},
        {"Marker.Free", Marker::Free, UNRESOLVED},
    };
    ExpectCalls(before, "before the binding");

    ASSERT_TRUE(BindStaticImplementation(g_fixtureImplementation));
    ASSERT_TRUE(BindStaticImplementation(g_markerImplementation));
    const std::vector<CallRow> after = {
        {"Fixture.A", Fixture::A, 1},
        {"Fixture.B", Fixture::B, 2},
        {"Fixture.C", Fixture::C, 3},
        {"[B,A] slot 0", FixtureBA::First, 2},
        {"[B,A] slot 1", FixtureBA::Second, 1},
        {"[A,D] slot 0", FixtureAD::First, 1},
        {"[A,D] slot 1 (D)", FixtureAD::Second, UNRESOLVED},
        {"[A@7] slot 0", FixtureA7::First, UNRESOLVED},
        {"Marker.Free", Marker::Free, 10},
        {"Marker 15 digits", Marker::GetBlockStartMarker, 20},
        {"caller, 15 digits", MarkerCaller::Short, 20},
        {"caller, 16 digits with a leading zero", MarkerCaller::Padded, UNRESOLVED},
    };
    ExpectCalls(after, "after the binding");

    struct FlagRow
    {
        const char* name;
        const InterfaceDefinition* record;
        Bool bound;
    };
    const FlagRow flags[] = {{"Fixture", &Fixture::_record, true},     {"[B,A]", &FixtureBA::_record, true},
                             {"[A,D]", &FixtureAD::_record, true},     {"[A@7]", &FixtureA7::_record, false},
                             {"caller", &MarkerCaller::_record, true}, {"stub", &Stub::_record, false}};
    for (const FlagRow& row : flags)
    {
        EXPECT_EQ(Bool(row.record->GetFlags() & EntityBase::FLAG_RESOLVED), row.bound) << row.name;
        EXPECT_EQ(IsStaticInterfaceBound(*row.record), row.bound) << row.name;
    }
    EXPECT_TRUE(g_fixtureImplementation.GetFlags() & EntityBase::FLAG_RESOLVED);
    EXPECT_EQ(FixtureBA::_record._secondLink, &g_fixtureImplementation) << "the record names the implementation";
    EXPECT_EQ(FixtureA7::_record._secondLink, nullptr);

    // A record seen only now binds through the forwarder path's function, and is bound already.
    EXPECT_TRUE(BindStaticInterfaceRecord(FixtureBA::_record));
    EXPECT_FALSE(BindStaticInterfaceRecord(FixtureA7::_record)) << "none of its names is implemented";
    EXPECT_EQ(BindStaticInterfaceRecords(g_bindingModule), 5) << "Fixture, [B,A], [A,D], Marker, caller";
}

TEST(StaticBinding, FirstBindingStays)
{
    ASSERT_TRUE(CreateUnresolvedStubs(g_bindingModule));
    ASSERT_TRUE(BindStaticImplementation(g_fixtureImplementation));
    BinaryRecord binary = MakeBinary();
    LocalModule later(Id::FromLiteral("net.zelvo.test.later"), &binary);
    ImplementationDefinition implementation{};
    InitEntityDefinitionFor(implementation, Fixture::_record, later.unit, "later.cpp", 0);
    implementation._implementationName = "LaterImpl";
    implementation._filler = &detail::FillMethodTable<Fixture, &FillFixtureLater>;

    EXPECT_FALSE(BindStaticImplementation(implementation));
    EXPECT_FALSE(BindStaticInterfaceTo(FixtureBA::_record, implementation));
    EXPECT_FALSE(implementation.GetFlags() & EntityBase::FLAG_RESOLVED);
    EXPECT_EQ(Fixture::_record._secondLink, &g_fixtureImplementation);
    ExpectCalls({{"Fixture.A", Fixture::A, 1}, {"[B,A] slot 0", FixtureBA::First, 2}}, "after a later implementation");

    // Its binary leaving changes nothing either.
    RemoveInterfaceRecords(binary);
    ExpectCalls({{"Fixture.A", Fixture::A, 1}, {"[B,A] slot 0", FixtureBA::First, 2}}, "after it left");
}

TEST(StaticBinding, UnbindingWhenTheImplementingBinaryLeaves)
{
    ASSERT_TRUE(CreateUnresolvedStubs(g_bindingModule));
    BinaryRecord binary = MakeBinary();
    LocalModule library(Id::FromLiteral("net.zelvo.test.solo"), &binary);
    ImplementationDefinition implementation{};
    InitEntityDefinitionFor(implementation, Solo::_record, library.unit, "solo.cpp", 0);
    implementation._implementationName = "SoloImpl";
    implementation._filler = &detail::FillMethodTable<Solo, &FillSolo>;

    EXPECT_EQ(Outcome(Solo::Value()), UNRESOLVED);
    ASSERT_TRUE(BindStaticImplementation(implementation));
    EXPECT_EQ(Outcome(Solo::Value()), 5);
    EXPECT_TRUE(IsStaticInterfaceBound(Solo::_record));

    RemoveInterfaceRecords(binary);
    EXPECT_EQ(Outcome(Solo::Value()), UNRESOLVED) << "back to the forwarder";
    EXPECT_FALSE(Solo::_record.GetFlags() & EntityBase::FLAG_RESOLVED);
    EXPECT_EQ(Solo::_record._secondLink, nullptr);
    EXPECT_FALSE(implementation.GetFlags() & EntityBase::FLAG_RESOLVED);

    // The same through the per-record pair.
    ASSERT_TRUE(BindStaticInterfaceTo(Solo::_record, implementation));
    EXPECT_EQ(Outcome(Solo::Value()), 5);
    UnbindStaticInterfaceRecord(Solo::_record);
    EXPECT_EQ(Outcome(Solo::Value()), UNRESOLVED);
    EXPECT_FALSE(IsStaticInterfaceBound(Solo::_record));
    RemoveInterfaceRecords(binary);
}

TEST(StaticBinding, CallsWhileBindingAndUnbindingSeeOneOrTheOther)
{
    ASSERT_TRUE(CreateUnresolvedStubs(g_bindingModule));
    BinaryRecord binary = MakeBinary();
    LocalModule library(Id::FromLiteral("net.zelvo.test.solo.race"), &binary);
    ImplementationDefinition implementation{};
    InitEntityDefinitionFor(implementation, Solo::_record, library.unit, "solo.cpp", 0);
    implementation._filler = &detail::FillMethodTable<Solo, &FillSolo>;

    std::atomic<bool> stop{false};
    std::atomic<Int> odd{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i)
    {
        callers.emplace_back(
            [&]
            {
                while (!stop.load(std::memory_order_acquire))
                {
                    Int outcome = Outcome(Solo::Value());
                    if (outcome != 5 && outcome != UNRESOLVED)
                        odd.fetch_add(1);
                }
            });
    }
    for (int round = 0; round < 200; ++round)
    {
        ASSERT_TRUE(BindStaticImplementation(implementation));
        RemoveInterfaceRecords(binary);
    }
    stop.store(true, std::memory_order_release);
    for (std::thread& caller : callers)
        caller.join();
    EXPECT_EQ(odd.load(), 0);
    EXPECT_EQ(Outcome(Solo::Value()), UNRESOLVED);
}

// ---------------------------------------------------------------------------------------------------------
// Unresolved stubs
// ---------------------------------------------------------------------------------------------------------

TEST(UnresolvedStubs, EmptySlotsAreFoundAndRefilled)
{
    ASSERT_TRUE(CreateUnresolvedStubs(g_bindingModule));
    {
        CapturedOutput output;
        g_testUnresolved = false;
        EXPECT_TRUE(TestUnresolvedStubs());
        EXPECT_TRUE(output.Lines().empty()) << "nothing without the switch";
    }
    g_testUnresolved = true;
    {
        CapturedOutput output;
        EXPECT_TRUE(TestUnresolvedStubs());
        std::vector<std::string> lines = output.Lines();
        EXPECT_NE(
            std::find(lines.begin(), lines.end(), "Unresolved interface net.zelvo.interface.fixture.stub (2 methods)"),
            lines.end());
        EXPECT_EQ(std::find(lines.begin(), lines.end(), "Unresolved interface net.zelvo.interface.fixture (3 methods)"),
                  lines.end())
            << "a bound interface is not listed";
    }
    // A slot that lost its forwarder.
    Stub::MTable saved = Stub::_table;
    Stub::_table.Two = nullptr;
    {
        CapturedOutput output;
        EXPECT_FALSE(TestUnresolvedStubs()) << "an empty slot";
    }
    EXPECT_TRUE(CreateUnresolvedStubs(g_bindingModule));
    EXPECT_EQ(Stub::_table.Two, saved.Two) << "the forwarder is back";
    {
        CapturedOutput output;
        EXPECT_TRUE(TestUnresolvedStubs());
    }
    g_testUnresolved = false;
    CapturedOutput output;
    EXPECT_EQ(Stub::Two(), 0) << "the forwarder answers a zero value";
}

TEST(UnresolvedStubs, ASlotWithoutForwarderCannotBeStubbed)
{
    static void* slots[1] = {nullptr};
    static const NameList names({"Only@1"});
    static InterfaceDefinition record = MakeStaticInterfaceRecord(
        Id::FromLiteral("net.zelvo.interface.fixture.noforwarder"), names.Data(), names.Size(), nullptr, slots, 1);
    static LocalModule module(Id::FromLiteral("net.zelvo.test.noforwarder"));
    InitEntityDeclaration(record, EntityBase::TYPE::NONVIRTUAL_INTERFACE, record._id, module.unit, module.module);
    EXPECT_FALSE(CreateUnresolvedStubs(module.module));
}

// ---------------------------------------------------------------------------------------------------------
// Module libraries: each carries its own record of "net.zelvo.interface.fixture"
// ---------------------------------------------------------------------------------------------------------

struct FixtureLibrary
{
    void* handle = nullptr;
    BinaryRecord* binary = nullptr;
    ModuleInfo* (*module)() = nullptr;
    InterfaceDefinition* (*record)(int) = nullptr;
    int (*call)(int, int, long long*) = nullptr;

    FixtureLibrary()
    {
        handle = dlopen(BINDING_FIXTURE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            return;
        binary = reinterpret_cast<BinaryRecord*>(dlsym(handle, "g_zelvo"));
        module = reinterpret_cast<ModuleInfo* (*)()>(dlsym(handle, "BindingFixtureModule"));
        record = reinterpret_cast<InterfaceDefinition* (*)(int)>(dlsym(handle, "BindingFixtureRecord"));
        call = reinterpret_cast<int (*)(int, int, long long*)>(dlsym(handle, "BindingFixtureCall"));
    }
    Bool IsLoaded() const { return handle && binary && module && record && call; }

    // The value of a slot of a record, or -1 for an error.
    Int Call(int which, int slot) const
    {
        long long value = 0;
        return call(which, slot, &value) == 1 ? Int(value) : -1;
    }
};

TEST(StaticBinding, ModuleLibraryRecordsAreBoundByName)
{
    ASSERT_TRUE(CreateUnresolvedStubs(g_bindingModule));
    ASSERT_TRUE(BindStaticImplementation(g_fixtureImplementation));
    FixtureLibrary library;
    ASSERT_TRUE(library.IsLoaded()) << dlerror();
    ASSERT_NE(library.binary, &g_zelvo);

    struct Row
    {
        const char* name;
        int record;
        int slot;
        Int expected; // -1: the unresolved error
    };
    const Row rows[] = {
        {"[B,A] slot 0 reaches B", 0, 0, 2}, {"[B,A] slot 1 reaches A", 0, 1, 1},
        {"[A,D] slot 0 reaches A", 1, 0, 1}, {"[A,D] slot 1 (D) stays unresolved", 1, 1, -1},
        {"[A@7] is not bound", 2, 0, -1},
    };
    for (const Row& row : rows)
        EXPECT_EQ(library.Call(row.record, row.slot), -1) << row.name << ", before the registration";

    // What registering the library does for its interfaces: stubs, signatures, the binding by name.
    ModuleInfo& module = *library.module();
    ASSERT_TRUE(CreateUnresolvedStubs(module));
    ASSERT_TRUE(ComputeInterfaceSignatures(module));
    EXPECT_EQ(BindStaticInterfaceRecords(module), 2);
    for (const Row& row : rows)
        EXPECT_EQ(library.Call(row.record, row.slot), row.expected) << row.name;

    struct BoundRow
    {
        const char* name;
        int record;
        Bool bound;
    };
    const BoundRow bound[] = {{"[B,A]", 0, true}, {"[A,D]", 1, true}, {"[A@7]", 2, false}};
    for (const BoundRow& row : bound)
    {
        const InterfaceDefinition& record = *library.record(row.record);
        EXPECT_EQ(Bool(record.GetFlags() & EntityBase::FLAG_RESOLVED), row.bound) << row.name;
        EXPECT_EQ(record._secondLink, row.bound ? &g_fixtureImplementation : nullptr)
            << row.name << ": the library's record names the implementation record";
    }
    EXPECT_TRUE(Fixture::_record.GetFlags() & EntityBase::FLAG_RESOLVED);
    EXPECT_TRUE(g_fixtureImplementation.GetFlags() & EntityBase::FLAG_RESOLVED);

    // Unregistered: the library's records get their forwarders back; the executable's binding stays.
    RemoveInterfaceRecords(*library.binary);
    for (const Row& row : rows)
        EXPECT_EQ(library.Call(row.record, row.slot), -1) << row.name << ", after the unregistration";
    for (const BoundRow& row : bound)
        EXPECT_FALSE(library.record(row.record)->GetFlags() & EntityBase::FLAG_RESOLVED) << row.name;
    EXPECT_EQ(Outcome(Fixture::A()), 1);
    EXPECT_EQ(Outcome(FixtureBA::First()), 2);

    // Registered again, it binds again.
    ASSERT_TRUE(CreateUnresolvedStubs(module));
    EXPECT_EQ(BindStaticInterfaceRecords(module), 2);
    EXPECT_EQ(library.Call(0, 0), 2);
    RemoveInterfaceRecords(*library.binary);
    dlclose(library.handle);
}

// The same through the object system's registration of a module library (last: it starts the object system).
TEST(DynamicModule, RegisterDynamicModuleBindsByName)
{
    ASSERT_TRUE(StartObjectSystem());
    EXPECT_EQ(Outcome(Fixture::A()), 1) << "the start binds the executable's only implementation";
    FixtureLibrary library;
    ASSERT_TRUE(library.IsLoaded()) << dlerror();
    for (int record = 0; record < 3; ++record)
        ASSERT_FALSE(library.record(record)->GetFlags() & EntityBase::FLAG_RESOLVED) << record;

    Result<void> registered = RegisterDynamicModule(*library.binary, Id::FromLiteral("net.zelvo.test.bindingfixture"),
                                                    nullptr, nullptr, Block<const Id>(), Block<const Id>());
    ASSERT_TRUE(registered);
    struct Row
    {
        const char* name;
        int record;
        int slot;
        Int expected;
    };
    const Row rows[] = {
        {"[B,A] slot 0 reaches B", 0, 0, 2}, {"[B,A] slot 1 reaches A", 0, 1, 1},
        {"[A,D] slot 0 reaches A", 1, 0, 1}, {"[A,D] slot 1 (D) stays unresolved", 1, 1, -1},
        {"[A@7] is not bound", 2, 0, -1},
    };
    for (const Row& row : rows)
        EXPECT_EQ(library.Call(row.record, row.slot), row.expected) << row.name;
    const Bool bound[] = {true, true, false};
    for (int record = 0; record < 3; ++record)
    {
        EXPECT_EQ(Bool(library.record(record)->GetFlags() & EntityBase::FLAG_RESOLVED), bound[record]) << record;
        EXPECT_EQ(library.record(record)->_secondLink, bound[record] ? &g_fixtureImplementation : nullptr) << record;
    }
    EXPECT_TRUE(g_fixtureImplementation.GetFlags() & EntityBase::FLAG_RESOLVED);

    ASSERT_TRUE(UnregisterDynamicModule(*library.binary));
    for (const Row& row : rows)
        EXPECT_EQ(library.Call(row.record, row.slot), -1) << row.name << ", after the unregistration";
    EXPECT_EQ(Outcome(Fixture::A()), 1);
    ShutdownObjectSystem();
    dlclose(library.handle);
}

} // namespace
