// Registries on one thread: the errors of the operations, values moved and copied, lookups by the three key forms,
// stamps, observers, Register handles, iterators, retirement and reclamation through RCU, the Data values of
// definitions.
#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "corercu.h"
#include "registry_support.h"
#include "zelvo/errorbase.h"
#include "zelvo/internedid.h"
#include "zelvo/registrybase.h"

using namespace zelvo;
using registrytest::CapturedOutput;
using registrytest::ErrorText;
using registrytest::FailingAllocation;
using registrytest::g_intType;
using registrytest::g_trackedType;
using registrytest::MessageOf;
using registrytest::TextOf;
using registrytest::Tracked;

namespace
{

// A registry under id for the test's lifetime.
class ScopedRegistry
{
public:
    // A failure is recorded but doesn't end the test: _registry is then null and Get() hands that
    // null on. Create refuses an identifier that is in use, so each test here takes an identifier
    // of its own.
    explicit ScopedRegistry(const char* id, const DataTypeImpl* type = &g_intType)
    {
        Id registryId;
        EXPECT_TRUE(Id::Init(registryId, id, false));
        Result<RegistryImpl*> made = RegistryImpl::Create(registryId, type);
        // The streamed text is evaluated just when the expectation fails, so GetError isn't called
        // on a successful result.
        EXPECT_TRUE(made) << ErrorText(made.GetError());
        _registry = made ? made.GetValue() : nullptr;
    }
    // Also runs after Drop, which has set the member to null, so Free has to accept a null
    // pointer.
    ~ScopedRegistry() { RegistryImpl::Free(_registry); }
    ScopedRegistry(const ScopedRegistry&) = delete;
    ScopedRegistry& operator=(const ScopedRegistry&) = delete;

    RegistryImpl* Get() const { return _registry; }
    // Frees the registry now.
    void Drop() { RegistryImpl::Free(std::exchange(_registry, nullptr)); }

private:
    RegistryImpl* _registry = nullptr;
};

Id IdOf(const char* text)
{
    Id id;
    EXPECT_TRUE(Id::Init(id, text, false));
    return id;
}

Result<void> InsertInt(RegistryImpl* registry, const char* id, Int value)
{
    // ForwardingDataPtr refers to the value by address, here that of the parameter, so the
    // registry must have copied the Int before this function returns.
    return RegistryImpl::InsertEntry(registry, IdOf(id), ForwardingDataPtr::Copy(g_intType, value), nullptr);
}

// Gives the address of the stored Int, not a copy. Null stands for a null registry, an absent id
// or an incompatible entry type, so callers that dereference it directly rely on the entry being
// there.
Int* FindInt(const RegistryImpl* registry, const char* id)
{
    return static_cast<Int*>(RegistryImpl::FindEntryValue(registry, IdOf(id), &g_intType));
}

// The rows share one registry that holds a.b = 1. As the calls have to fail without changing it,
// the rows don't depend on each other's order.
TEST(RegistryErrors, EveryCallAnswersItsMessage)
{
    ScopedRegistry registry("net.zelvo.registry.test.errors");
    ASSERT_TRUE(InsertInt(registry.Get(), "a.b", 1));
    struct Row
    {
        const char* call;
        // The lambdas capture nothing, so they convert to plain function pointers. Those that test
        // a null registry ignore the argument and pass nullptr themselves.
        Error (*run)(RegistryImpl* registry);
        const char* message;
    };
    const Row rows[] = {
        {"InsertEntry on a null registry", [](RegistryImpl*) { return InsertInt(nullptr, "a.b", 2).GetError(); },
         "Registry for entry a.b doesn't exist yet."},
        {"a second InsertEntry of a.b", [](RegistryImpl* r) { return InsertInt(r, "a.b", 2).GetError(); },
         "There already exists a registry entry with identifier a.b."},
        {"Register on a null registry",
         [](RegistryImpl*)
         {
             // A named variable gives Copy an address that stays valid for the whole call.
             Int value = 3;
             return RegistryImpl::Register(nullptr, IdOf("a.c"), ForwardingDataPtr::Copy(g_intType, value)).GetError();
         },
         "Illegal argument: Condition registry not fulfilled. "},
        {"EraseEntry of an absent id",
         [](RegistryImpl* r) { return RegistryImpl::EraseEntry(r, IdOf("a.absent")).GetError(); },
         "There is no registry entry with identifier a.absent."},
        {"EraseEntry on a null registry",
         [](RegistryImpl*) { return RegistryImpl::EraseEntry(nullptr, IdOf("a.b")).GetError(); },
         "Registry for entry a.b doesn't exist."},
        {"InsertEntry without a type",
         [](RegistryImpl* r)
         { return RegistryImpl::InsertEntry(r, IdOf("a.d"), ForwardingDataPtr{}, nullptr).GetError(); },
         "Illegal argument: Condition value._type not fulfilled. "},
    };
    for (const Row& row : rows)
    {
        Error error = row.run(registry.Get());
        ASSERT_TRUE(error) << row.call;
        EXPECT_EQ(MessageOf(error), row.message) << row.call;
    }
    // Row 2 is the Register call. Its lambda ignores its parameter, so nullptr can be passed here.
    // Inserting a row before it would shift this index.
    EXPECT_EQ(ErrorText(rows[2].run(nullptr)), "Illegal argument: Condition registry not fulfilled. ")
        << "the message carries the title";
    // The second insert offered the value 2 for a.b, so reading 1 shows that a duplicate insert
    // doesn't overwrite.
    EXPECT_EQ(*FindInt(registry.Get(), "a.b"), 1) << "the failed calls changed nothing";
}

// The id has to be checked before the value is moved. Otherwise a failed insert would leave the
// caller with a moved-from Tracked, whose value is -1, and nothing in the registry to show for it.
TEST(RegistryErrors, AValueMovedIntoAnIdInUseStaysWithTheCaller)
{
    ScopedRegistry registry("net.zelvo.registry.test.duplicate", &g_trackedType);
    Tracked first(1);
    ASSERT_TRUE(
        RegistryImpl::InsertEntry(registry.Get(), IdOf("a.b"), ForwardingDataPtr::Move(g_trackedType, first), nullptr));
    // Reset after the first insert, whose move is legitimate, so the counts below belong to the
    // two refused inserts alone.
    Tracked::ResetCounts();
    Tracked second(2);
    Result<void> inserted =
        RegistryImpl::InsertEntry(registry.Get(), IdOf("a.b"), ForwardingDataPtr::Move(g_trackedType, second), nullptr);
    EXPECT_FALSE(inserted);
    EXPECT_EQ(second.value, 2);
    EXPECT_EQ(Tracked::moves, 0);
    // The same promise on the other early exit: with a null registry the source still holds 2 and
    // can be used again.
    Result<void> onNull =
        RegistryImpl::InsertEntry(nullptr, IdOf("a.c"), ForwardingDataPtr::Move(g_trackedType, second), nullptr);
    EXPECT_FALSE(onNull);
    EXPECT_EQ(second.value, 2);
    EXPECT_EQ(Tracked::moves, 0);
}

TEST(RegistryErrors, AHandleWhoseEntryWasErasedByHandWritesOneLine)
{
    ScopedRegistry registry("net.zelvo.registry.test.handles");
    Int value = 5;
    Result<RegistrationHandle> handle =
        RegistryImpl::Register(registry.Get(), IdOf("h.one"), ForwardingDataPtr::Copy(g_intType, value));
    ASSERT_TRUE(handle);
    ASSERT_NE(FindInt(registry.Get(), "h.one"), nullptr);
    // Erases the entry behind the handle's back, so the handle still believes it has something to
    // erase.
    ASSERT_TRUE(RegistryImpl::EraseEntry(registry.Get(), IdOf("h.one")));
    // The erase the handle makes fails exactly as this one does, at the same place.
    std::string expected = "Error while erasing registry entry: " +
                           ErrorText(RegistryImpl::EraseEntry(registry.Get(), IdOf("h.one")).GetError(), true);
    // Capturing starts once the expected text is built and ends with the scope, so it covers the
    // Reset and nothing before it.
    CapturedOutput output;
    // Reset returns no result to the caller, so the failure of its erase shows up as a written
    // line.
    handle.GetValue().Reset();
    EXPECT_EQ(CapturedOutput::Lines(), std::vector<std::string>{expected});
}

TEST(RegistryErrors, AHandleOutlivingItsRegistryFailsVisibly)
{
    ScopedRegistry registry("net.zelvo.registry.test.gone");
    Int value = 6;
    Result<RegistrationHandle> handle =
        RegistryImpl::Register(registry.Get(), IdOf("h.two"), ForwardingDataPtr::Copy(g_intType, value));
    ASSERT_TRUE(handle);
    // The handle is still alive here and now refers to a registry that is gone.
    registry.Drop();
    // An erase on a null registry supplies the expected text: the handle must find that its
    // registry no longer exists and end in that same error, not reach into the freed object.
    std::string expected = "Error while erasing registry entry: " +
                           ErrorText(RegistryImpl::EraseEntry(nullptr, IdOf("h.two")).GetError(), true);
    CapturedOutput output;
    {
        // Moving the handle into an inner scope makes its destructor run while output is still
        // captured. The moved-from handle dies after the capture ends and has nothing left to
        // erase. One line is expected, from the new owner.
        RegistrationHandle taken = std::move(handle.GetValue());
    }
    EXPECT_EQ(CapturedOutput::Lines(), std::vector<std::string>{expected});
}

// Register makes the entry first and the handle afterwards. If the handle can't be allocated,
// nobody would own the entry, so Register has to take it out again before it returns the error.
TEST(RegistryErrors, AFailingHandleAllocationErasesTheEntryAgain)
{
    ScopedRegistry registry("net.zelvo.registry.test.handlememory");
    // Fail the first, second, ... allocation of Register until it succeeds. Only the handle's failure finds the
    // entry made: it is erased again, which retires it.
    int handleFailures = 0;
    bool succeeded = false;
    // The upper bound ends the loop if the injected failure keeps being hit; the check of
    // succeeded after the loop then reports it.
    for (int failing = 1; failing < 64 && !succeeded; ++failing)
    {
        SCOPED_TRACE(failing);
        Int retired = RegistryImpl::GetRetiredCount(registry.Get());
        UInt64 stamp = RegistryImpl::GetStamp(registry.Get());
        Int value = 7;
        // Starts as an error and lives outside the inner block, so the result can be examined
        // after the allocation hook is gone.
        Result<RegistrationHandle> handle = Error();
        {
            FailingAllocation failure(failing);
            handle =
                RegistryImpl::Register(registry.Get(), IdOf("h.memory"), ForwardingDataPtr::Copy(g_intType, value));
            // Success is read from the hook: if it didn't fire, Register needed fewer than failing
            // allocations and ran undisturbed. It's asked while the hook object still exists.
            succeeded = !FailingAllocation::Failed();
        }
        if (succeeded)
        {
            EXPECT_TRUE(handle);
            EXPECT_NE(FindInt(registry.Get(), "h.memory"), nullptr);
            // Leaving the loop body destroys the handle, which erases h.memory. The lookup after
            // the loop depends on that.
            break;
        }
        ASSERT_FALSE(handle);
        EXPECT_EQ(GetErrorKind(handle.GetError()), CORE_ERROR::OUT_OF_MEMORY);
        EXPECT_EQ(FindInt(registry.Get(), "h.memory"), nullptr);
        // The retired count tells the two kinds of failure apart. With 0 retired and stamp s
        // before the call, a failed handle allocation leaves 1 and s + 2, one step for the insert
        // and one for the erase. A failure before the insert leaves 0 and s.
        if (RegistryImpl::GetRetiredCount(registry.Get()) == retired + 1)
        {
            ++handleFailures;
            EXPECT_EQ(RegistryImpl::GetStamp(registry.Get()), stamp + 2) << "inserted and erased";
        }
        else
            EXPECT_EQ(RegistryImpl::GetStamp(registry.Get()), stamp) << "nothing was inserted";
    }
    EXPECT_TRUE(succeeded);
    // Exactly one of the allocations belongs to the handle, so exactly one round may find the
    // entry made and erased.
    EXPECT_EQ(handleFailures, 1);
    EXPECT_EQ(FindInt(registry.Get(), "h.memory"), nullptr) << "the handle erased it when it went";
}

// The mode 7 is neither MOVE nor COPY and has to behave as a copy, so an unknown mode leaves the
// caller's value intact. The source holds -1 after a move and 9 after a copy.
TEST(RegistryValues, ModeOneMovesOtherModesCopy)
{
    ScopedRegistry registry("net.zelvo.registry.test.values", &g_trackedType);
    struct Row
    {
        const char* id;
        UChar mode;
        int moves;
        int copies;
        Int sourceAfter;
    };
    const Row rows[] = {
        {"v.moved", ForwardingDataPtr::MOVE, 1, 0, -1},
        {"v.copied", ForwardingDataPtr::COPY, 0, 1, 9},
        {"v.othermode", 7, 0, 1, 9},
    };
    for (const Row& row : rows)
    {
        Tracked source(9);
        // Reset in each round, so a row's counts don't include those of the row before. Exactly
        // one move or one copy is allowed, which rules out a detour through a temporary.
        Tracked::ResetCounts();
        ASSERT_TRUE(RegistryImpl::InsertEntry(registry.Get(), IdOf(row.id),
                                              ForwardingDataPtr{&g_trackedType, &source, row.mode}, nullptr))
            << row.id;
        EXPECT_EQ(Tracked::moves, row.moves) << row.id;
        EXPECT_EQ(Tracked::copies, row.copies) << row.id;
        EXPECT_EQ(source.value, row.sourceAfter) << row.id;
        auto* stored =
            static_cast<Tracked*>(RegistryImpl::FindEntryValue(registry.Get(), IdOf(row.id), &g_trackedType));
        ASSERT_NE(stored, nullptr) << row.id;
        EXPECT_EQ(stored->value, 9) << row.id;
    }
}

// The refused copy comes first, while value still holds 8. The move that follows shows that the
// failed attempt left both the value and the registry usable.
TEST(RegistryValues, AMoveOnlyValueIsMovedInAndRefusedACopy)
{
    struct MoveOnly
    {
        Int value = 0;
        MoveOnly() = default;
        MoveOnly(MoveOnly&& other) noexcept : value(std::exchange(other.value, -1)) {}
        // The data type copies by assignment, as the copy count of Tracked in its operator= shows.
        // Deleting the assignment therefore leaves this type without a copy operation, and the
        // insert answers FUNCTION_NOT_IMPLEMENTED.
        MoveOnly& operator=(const MoveOnly&) = delete;
    };
    static constinit DataTypeImpl moveOnlyType = MakeNativeDataType<MoveOnly>(Id::FromLiteral("test.moveonly"));
    ScopedRegistry registry("net.zelvo.registry.test.moveonly", &moveOnlyType);
    MoveOnly value;
    value.value = 8;
    Result<void> copied = RegistryImpl::InsertEntry(registry.Get(), IdOf("m.copy"),
                                                    ForwardingDataPtr::Copy(moveOnlyType, value), nullptr);
    ASSERT_FALSE(copied);
    EXPECT_EQ(GetErrorKind(copied.GetError()), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED);
    // The copy fails while the entry is being made, so this checks that no entry without a value
    // was published.
    EXPECT_EQ(RegistryImpl::GetCount(registry.Get()), 0);
    ASSERT_TRUE(RegistryImpl::InsertEntry(registry.Get(), IdOf("m.move"), ForwardingDataPtr::Move(moveOnlyType, value),
                                          nullptr));
    EXPECT_EQ(value.value, -1);
    EXPECT_EQ(static_cast<MoveOnly*>(RegistryImpl::FindEntryValue(registry.Get(), "m.move", &moveOnlyType))->value, 8);
}

TEST(RegistryValues, FindEntryValueChecksTheTypeAndFillsTheIdSlot)
{
    ScopedRegistry registry("net.zelvo.registry.test.lookup");
    ASSERT_TRUE(InsertInt(registry.Get(), "k.one", 11));
    // A type is compatible when it is the same record or, among others, an integral type of the same size; a type of
    // another structure is not.
    static constinit DataTypeImpl sameIdentity = MakeNativeDataType<Int>(Id::FromLiteral("int64"));
    static constinit DataTypeImpl otherIntegral = MakeNativeDataType<UInt64>(Id::FromLiteral("uint64"));
    static constinit DataTypeImpl otherStructure = MakeNativeDataType<Float64>(Id::FromLiteral("float64"));
    struct Row
    {
        const char* what;
        const RegistryImpl* registry;
        const char* key;
        const DataTypeImpl* expected;
        bool found;
    };
    const Row rows[] = {
        {"the expected type", registry.Get(), "k.one", &g_intType, true},
        {"a record of the same identity", registry.Get(), "k.one", &sameIdentity, true},
        {"an integral type of the same size", registry.Get(), "k.one", &otherIntegral, true},
        {"a type of another structure", registry.Get(), "k.one", &otherStructure, false},
        {"no type check", registry.Get(), "k.one", nullptr, true},
        {"an absent key", registry.Get(), "k.two", &g_intType, false},
        {"a null registry", nullptr, "k.one", &g_intType, false},
    };
    for (const Row& row : rows)
    {
        // A fresh empty slot for each row: a hit must fill it with the entry's id, and a miss must
        // leave it empty, also when the key exists but its type doesn't fit.
        Id slot{};
        void* value = RegistryImpl::FindEntryValue(row.registry, IdOf(row.key), row.expected, &slot);
        EXPECT_EQ(value != nullptr, row.found) << row.what;
        if (row.found && value)
        {
            EXPECT_EQ(*static_cast<Int*>(value), 11) << row.what;
            EXPECT_EQ(TextOf(slot), "k.one") << row.what;
        }
        else
            EXPECT_TRUE(slot.IsEmpty()) << row.what;
    }
}

// Id, text and InternedId each come with their own way to the hash, and all three must arrive at
// the same entry. The lookup by Id serves as the reference for the other two.
TEST(RegistryValues, TheThreeKeyFormsFindTheSameEntries)
{
    ScopedRegistry registry("net.zelvo.registry.test.forms");
    // The bytes 0xff and 0x80 are negative where char is signed. A hash that widens them
    // differently in one of the key forms would miss the entry.
    const char* keys[] = {"f.alpha", "f.beta", "f.\xff\x80"};
    for (Int i = 0; i < 3; ++i)
        ASSERT_TRUE(InsertInt(registry.Get(), keys[i], i));
    // f.gamma was not inserted, so the forms are also compared on a miss.
    for (const char* key : {"f.alpha", "f.beta", "f.\xff\x80", "f.gamma"})
    {
        InternedId interned;
        ASSERT_TRUE(InternedId::InitFromCharPtr(interned, key, false));
        void* byId = RegistryImpl::FindEntryValue(registry.Get(), IdOf(key), &g_intType);
        EXPECT_EQ(RegistryImpl::FindEntryValue(registry.Get(), key, &g_intType), byId) << key;
        EXPECT_EQ(RegistryImpl::FindEntryValue(registry.Get(), interned, &g_intType), byId) << key;
    }
    // The cast selects the overload for text; a null text and an empty InternedId both have to
    // answer null.
    EXPECT_EQ(RegistryImpl::FindEntryValue(registry.Get(), static_cast<const Char*>(nullptr), &g_intType), nullptr);
    EXPECT_EQ(RegistryImpl::FindEntryValue(registry.Get(), InternedId(), &g_intType), nullptr);
}

TEST(RegistryValues, KeysOfEqualWordsButOtherTextsAreDistinct)
{
    Id aa = Id::FromLiteral("Aa");
    Id bb = Id::FromLiteral("BB");
    // Has to hold before anything else: if the words differed, the lookups below would pass
    // without meeting a collision.
    ASSERT_EQ(aa.GetWord(), bb.GetWord()) << "the colliding pair";
    ScopedRegistry registry("net.zelvo.registry.test.colliding");
    ASSERT_TRUE(InsertInt(registry.Get(), "Aa", 1));
    // Looked up while just Aa is stored, so a map that compared words and not texts would return
    // the value of Aa here.
    EXPECT_EQ(FindInt(registry.Get(), "BB"), nullptr);
    ASSERT_TRUE(InsertInt(registry.Get(), "BB", 2));
    EXPECT_EQ(*FindInt(registry.Get(), "Aa"), 1);
    EXPECT_EQ(*FindInt(registry.Get(), "BB"), 2);
    // Erasing has to tell the texts apart too. Removing by word alone could take Aa out in place
    // of BB.
    ASSERT_TRUE(RegistryImpl::EraseEntry(registry.Get(), bb));
    EXPECT_EQ(*FindInt(registry.Get(), "Aa"), 1);
}

struct ObserverLog
{
    std::vector<std::pair<std::string, bool>> events;
    // A static function fits the plain function pointer an observer is, and the context brings the
    // log back. The id is stored as a string of its own, so the log doesn't depend on the id after
    // the call.
    static void Record(void* context, RegistryImpl&, const Id& id, Bool inserted)
    {
        static_cast<ObserverLog*>(context)->events.emplace_back(TextOf(id), inserted);
    }
};

TEST(RegistryValues, StampsAndObserversFollowEveryChange)
{
    ScopedRegistry registry("net.zelvo.registry.test.stamps");
    ObserverLog first;
    ObserverLog second;
    ASSERT_TRUE(RegistryImpl::AddObserver(registry.Get(), &ObserverLog::Record, &first));
    ASSERT_TRUE(RegistryImpl::AddObserver(registry.Get(), &ObserverLog::Record, &second));
    struct Row
    {
        const char* step;
        bool change;
        Result<void> (*run)(RegistryImpl* registry);
    };
    // The steps run in this order on one registry: the failed erase needs s.a to be gone already.
    // That row turns its result round, giving OK when the erase fails and an error when it
    // unexpectedly succeeds.
    const Row rows[] = {
        {"insert s.a", true, [](RegistryImpl* r) { return InsertInt(r, "s.a", 1); }},
        {"insert s.b", true, [](RegistryImpl* r) { return InsertInt(r, "s.b", 2); }},
        {"lookup", false,
         [](RegistryImpl* r) -> Result<void>
         {
             EXPECT_NE(FindInt(r, "s.a"), nullptr);
             return OK;
         }},
        {"erase s.a", true, [](RegistryImpl* r) { return RegistryImpl::EraseEntry(r, IdOf("s.a")); }},
        {"failed erase", false,
         [](RegistryImpl* r) -> Result<void>
         { return RegistryImpl::EraseEntry(r, IdOf("s.a")) ? Result<void>(CreateUnexpectedError({})) : OK; }},
        {"insert s.a again", true, [](RegistryImpl* r) { return InsertInt(r, "s.a", 3); }},
    };
    // Begins with the stamp of the empty registry and collects the later ones. Set insertion
    // reports a repeated stamp, so a stamp may not come back even when s.a is erased and inserted
    // again. Otherwise a holder of an old stamp could take a changed registry for an unchanged
    // one.
    std::set<UInt64> stamps{RegistryImpl::GetStamp(registry.Get())};
    for (const Row& row : rows)
    {
        UInt64 before = RegistryImpl::GetStamp(registry.Get());
        ASSERT_TRUE(row.run(registry.Get())) << row.step;
        UInt64 after = RegistryImpl::GetStamp(registry.Get());
        if (row.change)
            EXPECT_TRUE(stamps.insert(after).second) << row.step << ": a stamp not seen before";
        else
            EXPECT_EQ(after, before) << row.step;
    }
    // Four events for six steps, as the lookup and the failed erase notify nobody. The flag is
    // true for an insert and false for an erase.
    const std::vector<std::pair<std::string, bool>> expected = {
        {"s.a", true}, {"s.b", true}, {"s.a", false}, {"s.a", true}};
    EXPECT_EQ(first.events, expected);
    EXPECT_EQ(second.events, expected);
    EXPECT_EQ(RegistryImpl::GetStamp(nullptr), 0u);
    EXPECT_FALSE(RegistryImpl::AddObserver(nullptr, &ObserverLog::Record, &first));
}

// Inserts "o.echo" from its callback, once.
void EchoObserver(void* context, RegistryImpl& registry, const Id& id, Bool inserted)
{
    auto* calls = static_cast<int*>(context);
    ++*calls;
    // The test on the id ends the recursion: the insert of o.echo calls this function again, which
    // then just counts. If the registry held its lock during the callback, the nested insert could
    // block forever.
    if (inserted && TextOf(id) == "o.first")
    {
        EXPECT_TRUE(InsertInt(&registry, "o.echo", 2)) << "the callback runs outside the locks";
    }
}

TEST(RegistryValues, AnObserverMayChangeTheRegistryItWatches)
{
    ScopedRegistry registry("net.zelvo.registry.test.echo");
    int calls = 0;
    ASSERT_TRUE(RegistryImpl::AddObserver(registry.Get(), &EchoObserver, &calls));
    ASSERT_TRUE(InsertInt(registry.Get(), "o.first", 1));
    // One call for o.first and, nested inside it, one for o.echo.
    EXPECT_EQ(calls, 2);
    EXPECT_NE(FindInt(registry.Get(), "o.echo"), nullptr);
}

TEST(RegistryValues, IdentityAndType)
{
    ScopedRegistry registry("net.zelvo.registry.test.identity");
    EXPECT_EQ(RegistryImpl::Find(IdOf("net.zelvo.registry.test.identity")), registry.Get());
    EXPECT_EQ(RegistryImpl::Find(IdOf("net.zelvo.registry.test.nothing")), nullptr);
    EXPECT_EQ(TextOf(RegistryImpl::GetId(registry.Get())), "net.zelvo.registry.test.identity");
    EXPECT_TRUE(RegistryImpl::GetId(nullptr).IsEmpty());
    EXPECT_EQ(RegistryImpl::GetDataType(registry.Get()), &g_intType);
    EXPECT_EQ(RegistryImpl::GetUniqueHashCode(registry.Get()),
              Id::GetUniqueHashCode(IdOf("net.zelvo.registry.test.identity")));
    EXPECT_TRUE(RegistryImpl::GetUniqueHashCode(nullptr).IsZero());
    // The identifier alone decides the refusal; the second Create passes a null type. The registry
    // made first stays registered and is freed by ScopedRegistry.
    Result<RegistryImpl*> twice = RegistryImpl::Create(IdOf("net.zelvo.registry.test.identity"), nullptr);
    ASSERT_FALSE(twice);
    EXPECT_EQ(MessageOf(twice.GetError()),
              "There already exists a registry with identifier net.zelvo.registry.test.identity.");
}

// Leaves the iterator at its end without freeing it. The caller still has to call Free, and until
// then the iterator keeps its map alive.
std::vector<std::string> Walk(RegistryIterator* iterator)
{
    std::vector<std::string> ids;
    for (; iterator->HasValue(); iterator->MoveToNext())
        ids.push_back(TextOf(iterator->GetId()));
    return ids;
}

// The order is that of the map and not that of the inserts, so the walk is compared after sorting.
// Each key carries its value, as w.37 holds 37, which shows that id and value come from the same
// entry.
TEST(RegistryIterators, WalkEveryEntryOnceInTheRegistrysOrder)
{
    ScopedRegistry registry("net.zelvo.registry.test.walk");
    std::vector<std::string> inserted;
    for (int i = 0; i < 100; ++i)
    {
        inserted.push_back("w." + std::to_string(i));
        ASSERT_TRUE(InsertInt(registry.Get(), inserted.back().c_str(), i));
    }
    RegistryIterator* first = RegistryImpl::PrivateCreateIterator(registry.Get());
    ASSERT_NE(first, nullptr);
    std::vector<std::string> walked;
    for (; first->HasValue(); first->MoveToNext())
    {
        walked.push_back(TextOf(first->GetId()));
        Int* value = static_cast<Int*>(first->GetEntry(&g_intType));
        ASSERT_NE(value, nullptr);
        EXPECT_EQ("w." + std::to_string(*value), walked.back());
        EXPECT_EQ(first->GetEntryType(), &g_intType);
    }
    first->Free();
    // Sorts a copy, because walked is needed in its original order for the comparison with the
    // second iterator.
    std::vector<std::string> sorted = walked;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> expected = inserted;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted, expected) << "every entry once";
    RegistryIterator* second = RegistryImpl::PrivateCreateIterator(registry.Get());
    EXPECT_EQ(Walk(second), walked) << "one order for one map";
    // Walk has moved the iterator past the last entry, where the id is empty and the entry is
    // null.
    EXPECT_TRUE(second->GetId().IsEmpty());
    EXPECT_EQ(second->GetEntry(nullptr), nullptr);
    second->Free();
}

// A change makes a new map and leaves the old one to those who still hold it. The entries erased
// here can't be retired until both iterators, which hold the old map, have been freed.
TEST(RegistryIterators, SeeTheMapTheyStartedWith)
{
    ScopedRegistry registry("net.zelvo.registry.test.snapshot");
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(InsertInt(registry.Get(), ("n." + std::to_string(i)).c_str(), i));
    RegistryIterator* before = RegistryImpl::PrivateCreateIterator(registry.Get());
    ASSERT_NE(before, nullptr);
    RegistryIterator* walker = RegistryImpl::PrivateCreateIterator(registry.Get());
    ASSERT_NE(walker, nullptr);
    // Walked to its end right away to record the order of the old map. Reaching the end doesn't
    // release the map; that takes Free.
    std::vector<std::string> expected = Walk(walker);
    ASSERT_TRUE(InsertInt(registry.Get(), "n.new", 10));
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(RegistryImpl::EraseEntry(registry.Get(), IdOf(("n." + std::to_string(i)).c_str())));
    // 10 entries, plus n.new, minus n.0 to n.4, gives 6.
    EXPECT_EQ(RegistryImpl::GetCount(registry.Get()), 6);
    EXPECT_EQ(RegistryImpl::GetRetiredCount(registry.Get()), 0) << "the old map still holds the erased entries";
    std::vector<std::string> walked;
    for (; before->HasValue(); before->MoveToNext())
    {
        walked.push_back(TextOf(before->GetId()));
        // Half of these entries are already erased from the registry, yet their values must still
        // be reachable through the old map.
        EXPECT_NE(before->GetEntry(&g_intType), nullptr);
    }
    EXPECT_EQ(walked, expected);
    before->Free();
    EXPECT_EQ(RegistryImpl::GetRetiredCount(registry.Get()), 0) << "the second walker still holds the old map";
    walker->Free();
    // With the last holder gone, the 5 erased entries are retired. n.5 to n.9 are also in the
    // current map and stay live.
    EXPECT_EQ(RegistryImpl::GetRetiredCount(registry.Get()), 5);
}

TEST(RegistryIterators, FreeReleasesTheMapAndAFailedAllocationGivesNull)
{
    ScopedRegistry registry("net.zelvo.registry.test.iteratorfree");
    ASSERT_TRUE(InsertInt(registry.Get(), "i.one", 1));
    RegistryIterator* iterator = RegistryImpl::PrivateCreateIterator(registry.Get());
    ASSERT_NE(iterator, nullptr);
    ASSERT_TRUE(RegistryImpl::EraseEntry(registry.Get(), IdOf("i.one")));
    EXPECT_EQ(RegistryImpl::GetRetiredCount(registry.Get()), 0);
    iterator->Free();
    EXPECT_EQ(RegistryImpl::GetRetiredCount(registry.Get()), 1) << "the last holder of the map let the entry go";
    {
        // The block limits the failure to this one call. PrivateCreateIterator has no error to
        // return, so it answers null.
        FailingAllocation failure(1);
        EXPECT_EQ(RegistryImpl::PrivateCreateIterator(registry.Get()), nullptr);
    }
    EXPECT_EQ(RegistryImpl::PrivateCreateIterator(nullptr), nullptr);
    // An empty registry still gives an iterator, one without a value. Null is kept for a null
    // registry and a failed allocation.
    RegistryIterator* empty = RegistryImpl::PrivateCreateIterator(registry.Get());
    ASSERT_NE(empty, nullptr);
    EXPECT_FALSE(empty->HasValue());
    empty->Free();
}

TEST(RegistryRetirement, ErasedValuesStayReadableUntilTheirRegistryOrTheEpochFreesThem)
{
    Tracked::ResetCounts();
    {
        ScopedRegistry registry("net.zelvo.registry.test.retired", &g_trackedType);
        Tracked value(42);
        ASSERT_TRUE(RegistryImpl::InsertEntry(registry.Get(), IdOf("r.one"),
                                              ForwardingDataPtr::Move(g_trackedType, value), nullptr));
        auto* address =
            static_cast<Tracked*>(RegistryImpl::FindEntryValue(registry.Get(), IdOf("r.one"), &g_trackedType));
        ASSERT_NE(address, nullptr);
        // Taken just before the step it measures, as are the later readings, so each check looks
        // at a difference and isn't disturbed by earlier destructions.
        int destructs = Tracked::destructs;
        ASSERT_TRUE(RegistryImpl::EraseEntry(registry.Get(), IdOf("r.one")));
        EXPECT_EQ(address->value, 42) << "retired, not freed";
        EXPECT_EQ(Tracked::destructs, destructs);
        EXPECT_EQ(RegistryImpl::GetRetiredCount(registry.Get()), 1);

        // While RCU takes erased entries (the thread layer runs), the entry is freed once no thread can still be
        // reading it: not while this thread runs at the epoch of the erase, at the next update after it slept.
        RCUStamp* stamp = nullptr;
        // This thread has to take part in RCU itself: with a current stamp it counts as a possible
        // reader and can hold back the freeing.
        ASSERT_TRUE(AcquireRCUStamp(GetRCUStampPool(), &stamp));
        SetCurrentRCUStamp(stamp);
        SetRCUEpochObserversOpen(true);
        Tracked other(43);
        ASSERT_TRUE(RegistryImpl::InsertEntry(registry.Get(), IdOf("r.two"),
                                              ForwardingDataPtr::Move(g_trackedType, other), nullptr));
        auto* second =
            static_cast<Tracked*>(RegistryImpl::FindEntryValue(registry.Get(), IdOf("r.two"), &g_trackedType));
        ASSERT_NE(second, nullptr);
        ASSERT_TRUE(RegistryImpl::EraseEntry(registry.Get(), IdOf("r.two")));
        // Closed again after the second erase. The first entry, erased before the opening, stays
        // with the registry, and the second is in the hands of RCU, so the retired count remains
        // 1.
        SetRCUEpochObserversOpen(false);
        EXPECT_EQ(RegistryImpl::GetRetiredCount(registry.Get()), 1) << "the second went to RCU";
        destructs = Tracked::destructs;
        // Advancing the epoch isn't enough by itself: the update that follows finds this thread
        // awake since the erase and must keep the entry, so second can still be read.
        g_rcuEpoch.fetch_add(16);
        PrivateUpdateRCUSafeStamp();
        EXPECT_EQ(Tracked::destructs, destructs) << "this thread still runs at the erase's epoch";
        EXPECT_EQ(second->value, 43);
        // A sleeping thread holds no references into the registry, so it no longer holds back the
        // next update. second must not be read from here on.
        RCUMarkAsleep(stamp);
        g_rcuEpoch.fetch_add(16);
        PrivateUpdateRCUSafeStamp();
        EXPECT_EQ(Tracked::destructs, destructs + 1) << "freed through RCU";
        // The thread lets go of the stamp before it returns to the pool, so it doesn't go on using
        // one that another thread may acquire.
        SetCurrentRCUStamp(nullptr);
        ReleaseRCUStamp(stamp);

        Tracked live(44);
        ASSERT_TRUE(RegistryImpl::InsertEntry(registry.Get(), IdOf("r.three"),
                                              ForwardingDataPtr::Move(g_trackedType, live), nullptr));
        destructs = Tracked::destructs;
        registry.Drop();
        // The two are 42, retired with the registry, and 44, still live in it. 43 was already
        // freed through RCU, and the moved-from locals are destructed later, at the end of the
        // block.
        EXPECT_EQ(Tracked::destructs, destructs + 2) << "the retired entry and the live one";
    }
}

// One slot is reused throughout, so each SetValue also has to replace what was there before: an
// inline Int, then a block, then a Tracked.
TEST(RegistryDefinitionValues, HoldValuesInlineOrInABlock)
{
    struct alignas(16) Wide
    {
        // Nine words are too large for the inline payload, and the alignment of 16 has to be kept
        // by the block allocated for them. The last word is the one checked, so a copy that stops
        // short is noticed.
        Int words[9] = {};
    };
    static constinit DataTypeImpl wideType = MakeNativeDataType<Wide>(Id::FromLiteral("test.wide"));
    Data slot;
    EXPECT_EQ(slot.GetValueAddress(), nullptr);
    Int small = 5;
    ASSERT_TRUE(slot.SetValue(g_intType, small));
    EXPECT_EQ(slot.GetValueAddress(), static_cast<void*>(slot.GetPayload()));
    EXPECT_EQ(*static_cast<Int*>(slot.GetValueAddress()), 5);
    Wide wide;
    wide.words[8] = 77;
    ASSERT_TRUE(slot.SetValue(wideType, wide));
    EXPECT_EQ(reinterpret_cast<UIntPtr>(slot.GetValueAddress()) % 16, 0u);
    EXPECT_EQ(static_cast<Wide*>(slot.GetValueAddress())->words[8], 77);
    Tracked::ResetCounts();
    ASSERT_TRUE(slot.SetValue(g_trackedType, Tracked(3)));
    EXPECT_EQ(Tracked::moves, 1);
    EXPECT_EQ(static_cast<Tracked*>(slot.GetValueAddress())->value, 3);
    // Read after the statement above has ended and its temporary is destructed, so the one further
    // destruction is that of the stored value.
    int destructs = Tracked::destructs;
    Data::Reset(slot);
    EXPECT_EQ(Tracked::destructs, destructs + 1);
    EXPECT_TRUE(slot.IsEmpty());
    {
        // A Wide needs a block, so failing the first allocation makes SetValue fail. The slot has
        // to come out empty, without a type that points at no value.
        FailingAllocation failure(1);
        EXPECT_FALSE(slot.SetValue(wideType, wide));
    }
    EXPECT_TRUE(slot.IsEmpty());
}

} // namespace
