// Delegates and factories: the delegate's layout, its manager protocol and the empty delegate, the factory
// front end with its null cases, init failures that release what was made, and the argument count text. The
// object system does not run here, so every factory is an early factory (the factory objects are tested with
// the classes).
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "zelvo/corehooks.h"
#include "zelvo/delegate.h"
#include "zelvo/errorbase.h"
#include "zelvo/factory.h"
#include "zelvo/formatargs.h"
#include "zelvo/id.h"
#include "zelvo/refcount.h"
#include "zelvo_test/numberfactory.h"

using namespace zelvo;
using zelvotest::CountingRelease;
using zelvotest::g_releases;
using zelvotest::InitNumber;
using zelvotest::MakeNumber;

namespace
{

// A callable that fills the whole inline storage.
struct FullCallable
{
    Int words[5];
    Int operator()(Int x) const { return x + words[0] + words[4]; }
};
static_assert(sizeof(FullCallable) == size_t(DelegateBase::STORAGE_SIZE));

struct TooLarge
{
    Int words[6];
    Int operator()(Int x) const { return x + words[0]; }
};

// Refused when compiled: a callable larger than the inline storage, and one that does not fit the signature.
static_assert(std::is_constructible_v<Delegate<Int(Int)>, FullCallable>);
static_assert(!std::is_constructible_v<Delegate<Int(Int)>, TooLarge>);
static_assert(!std::is_constructible_v<Delegate<Int(Int)>, void (*)(const char*)>);

// Counts the calls of the manager by operation, then does what the callable's own manager does.
struct ManagerCalls
{
    Int destroy = 0, copy = 0, move = 0;
};
ManagerCalls g_calls;
DelegateBase::ManagerFunction g_realManager = nullptr;
Bool CountingManager(DelegateBase* target, DelegateBase* source, DELEGATE_OPERATION operation)
{
    switch (operation)
    {
    case DELEGATE_OPERATION::DESTROY:
        ++g_calls.destroy;
        break;
    case DELEGATE_OPERATION::COPY:
        ++g_calls.copy;
        break;
    case DELEGATE_OPERATION::MOVE:
        ++g_calls.move;
        break;
    }
    return g_realManager(target, source, operation);
}

// A callable with a destructor, so that its delegate gets a manager.
struct Tracked
{
    Int state[4];
    std::vector<Int>* log;
    Tracked(Int seed, std::vector<Int>* into) : state{seed, seed + 1, seed + 2, seed + 3}, log(into) {}
    Tracked(Tracked&& other) noexcept : Tracked(other.state[0], other.log) {}
    Tracked(const Tracked& other) : Tracked(other.state[0], other.log) {}
    ~Tracked() { log->push_back(state[0]); }
    Int operator()() const { return state[0] + state[3]; }
};

} // namespace

TEST(Delegate, Layout)
{
    EXPECT_EQ(sizeof(DelegateBase), 64u);
    EXPECT_EQ(alignof(DelegateBase), 8u);
    EXPECT_EQ(sizeof(Delegate<void()>), 64u);
}

// An empty delegate is not called; it answers the value-initialised result, or the null-pointer error.
TEST(Delegate, EmptyIsNotCalled)
{
    Delegate<Int(Int)> number;
    Delegate<void()> nothing;
    Delegate<Result<void>()> result;
    EXPECT_TRUE(number.IsEmpty());
    EXPECT_FALSE(bool(number));
    EXPECT_EQ(number(41), 0);
    nothing();
    Result<void> answer = result();
    ASSERT_FALSE(answer.IsOk());
    EXPECT_EQ(GetErrorKind(answer.GetError()), CORE_ERROR::NULLPTR);
    Delegate<Int(Int)> moved(std::move(number));
    EXPECT_TRUE(moved.IsEmpty());
    EXPECT_TRUE(moved.CopyFrom(number).IsOk());
    EXPECT_TRUE(moved.IsEmpty());
}

// 40 bytes of inline state and the object word (48 bytes in all): moved twice, destroyed once, the manager is
// called exactly so, and the state arrives whole.
TEST(Delegate, ManagerProtocol)
{
    static_assert(sizeof(Tracked) == size_t(DelegateBase::STORAGE_SIZE));
    std::vector<Int> destroyed;
    {
        // The callable's own manager, taken from a delegate of the same type.
        Delegate<Int()> model(Tracked(0, &destroyed));
        g_realManager = model.GetManager();
        ASSERT_NE(g_realManager, nullptr);

        // The same callable put in place by hand, with the counting manager in front of its own.
        Delegate<Int()> first;
        first.PrivateSet(first.GetStorage(), model.GetInvoke(), &CountingManager);
        new (first.GetStorage()) Tracked(7, &destroyed);
        destroyed.clear();
        g_calls = {};

        Delegate<Int()> second(std::move(first));
        Delegate<Int()> third;
        third = std::move(second);
        EXPECT_TRUE(first.IsEmpty());
        EXPECT_TRUE(second.IsEmpty());
        EXPECT_EQ(third.GetObject(), third.GetStorage()) << "the object pointer follows the storage";
        EXPECT_EQ(third(), 7 + 10);
        EXPECT_EQ(g_calls.move, 2);
        EXPECT_EQ(g_calls.destroy, 0);
        EXPECT_EQ(destroyed, (std::vector<Int>{7, 7})) << "each move ends the moved-from callable";
        destroyed.clear();
        third.Destroy();
        EXPECT_TRUE(third.IsEmpty());
    }
    EXPECT_EQ(g_calls.move, 2);
    EXPECT_EQ(g_calls.destroy, 1);
    EXPECT_EQ(g_calls.copy, 0);
    EXPECT_EQ(destroyed, (std::vector<Int>{7, 0})) << "the callable, then the model's";
}

// Trivially copyable callables need no manager; copies and moves carry the state and the object pointer.
TEST(Delegate, CallablesAndContexts)
{
    Delegate<Int(Int)> full(FullCallable{{1, 2, 3, 4, 5}});
    EXPECT_EQ(full.GetManager(), nullptr);
    Delegate<Int(Int)> copy;
    ASSERT_TRUE(copy.CopyFrom(full).IsOk());
    EXPECT_EQ(copy(10), 16);
    EXPECT_EQ(copy.GetObject(), copy.GetStorage());
    Delegate<Int(Int)> moved(std::move(full));
    EXPECT_EQ(moved(0), 6);

    Int context = 100;
    Delegate<Int(Int)> plain([](void* object, Int x) { return *static_cast<Int*>(object) + x; }, &context);
    Delegate<Int(Int)> movedPlain(std::move(plain));
    EXPECT_EQ(movedPlain.GetObject(), &context) << "an outside context is not the storage";
    EXPECT_EQ(movedPlain(1), 101);

    std::vector<Int> destroyed;
    Delegate<Int()> tracked(Tracked(3, &destroyed));
    Delegate<Int()> trackedCopy;
    ASSERT_TRUE(trackedCopy.CopyFrom(tracked).IsOk());
    EXPECT_EQ(trackedCopy(), 3 + 6);
}

TEST(Delegate, ArgumentCountText)
{
    struct Row
    {
        const char* name;
        Int expected, given;
        const char* text;
    } rows[] = {
        {"net.zelvo.delegate.x", 2, 3, "Delegate net.zelvo.delegate.x expects 2 arguments, but 3 arguments provided."},
        {"f", 0, 1, "Delegate f expects 0 arguments, but 1 arguments provided."},
    };
    for (const Row& row : rows)
    {
        FormattedString* text = FormatArgumentCountError("Delegate @ expects @ arguments, but @ arguments provided.",
                                                         row.name, row.expected, row.given);
        ASSERT_NE(text, nullptr) << row.name;
        EXPECT_EQ(std::string(text->GetText(), size_t(text->length)), row.text) << row.name;
        FreeFormattedString(text);
    }
    constexpr Id id = Id::FromLiteral("net.zelvo.delegate.x");
    FormattedString* text =
        FormatArgumentCountError("Delegate @ expects @ arguments, but @ arguments provided.", id, 2, 3);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text->GetText(), rows[0].text);
    FreeFormattedString(text);
}

namespace
{

} // namespace

// A null factory and one without a delegate answer the null-pointer error "Factory is nullptr.".
TEST(Factory, NullFactories)
{
    Result<FactoryRef> empty = FactoryFactoryImpl::PrivateCreate(nullptr, nullptr, ZELVO_SOURCE_LOCATION);
    ASSERT_TRUE(empty.IsOk());
    Result<FactoryRef> emptyDelegates =
        FactoryFactory::PrivateCreate(FactoryFactory::CreateDelegate(), FactoryFactory::InitDelegate());
    ASSERT_TRUE(emptyDelegates.IsOk());
    struct Row
    {
        const char* name;
        const FactoryRecord* factory;
    } rows[] = {
        {"null", nullptr},
        {"no create function", empty.GetValue().GetRecord()},
        {"empty create delegate", emptyDelegates.GetValue().GetRecord()},
    };
    for (const Row& row : rows)
    {
        Result<void*> made = Factory::Create(row.factory, {});
        ASSERT_FALSE(made.IsOk()) << row.name;
        EXPECT_EQ(GetErrorKind(made.GetError()), CORE_ERROR::NULLPTR) << row.name;
        EXPECT_STREQ(GetErrorMessage(made.GetError()), "Factory is nullptr.") << row.name;
        EXPECT_EQ(Factory::PrivateGetDelegate(row.factory), nullptr) << row.name;
    }
}

// Create runs the create and the init; a failing init releases what was made (once) and answers its error.
TEST(Factory, CreateAndInit)
{
    Int base = 1000;
    Result<FactoryRef> factory =
        FactoryFactoryImpl::PrivateCreate(&MakeNumber, &InitNumber, ZELVO_SOURCE_LOCATION, &base, &CountingRelease);
    ASSERT_TRUE(factory.IsOk());
    const FactoryFunctionRecord* delegate = Factory::PrivateGetDelegate(factory.GetValue().GetRecord());
    ASSERT_NE(delegate, nullptr);
    EXPECT_EQ(delegate->create, &MakeNumber);
    EXPECT_EQ(delegate->init, &InitNumber);
    EXPECT_EQ(delegate->userData, &base);
    EXPECT_EQ(delegate->release, &CountingRelease);
    // Without the object system there is no factory class: an early factory, without attributes.
    EXPECT_TRUE(Factory::IsEarlyFactory(factory.GetValue().GetRecord()));
    EXPECT_EQ(factory.GetValue().GetObject(), nullptr);
    EXPECT_FALSE(factory.GetValue().GetAttributes());

    zelvotest::ExpectCreateAndInit(factory.GetValue());
}

// A factory of delegates owns them: it calls them, and its last release destroys them.
TEST(Factory, DelegatesAreOwned)
{
    std::vector<Int> destroyed;
    struct Maker
    {
        Tracked tracked;
        Result<void*> operator()(FactoryArguments arguments) const { return MakeNumber(nullptr, nullptr, arguments); }
    };
    Int initCalls = 0;
    {
        FactoryFactory::CreateDelegate create(Maker{Tracked(9, &destroyed)});
        FactoryFactory::InitDelegate init(
            [&initCalls](void* made, FactoryArguments arguments) -> Result<void>
            {
                ++initCalls;
                return InitNumber(nullptr, made, arguments);
            });
        destroyed.clear();
        Result<FactoryRef> factory = FactoryFactory::PrivateCreate(std::move(create), std::move(init));
        ASSERT_TRUE(factory.IsOk());
        EXPECT_TRUE(create.IsEmpty()) << "moved in";
        FactoryRef copy = factory.GetValue();
        EXPECT_EQ(Factory::GetLocation(copy.GetRecord())->GetLine(), __LINE__ - 4) << "the caller's place";

        Int two = 2;
        const void* const arguments[] = {&two};
        Result<void*> made = Factory::Create(copy, FactoryArguments(arguments));
        ASSERT_TRUE(made.IsOk());
        EXPECT_EQ(*static_cast<Int*>(made.GetValue()), 3);
        EXPECT_EQ(initCalls, 1);
        EXPECT_TRUE(ReleaseCountedBlock(made.GetValue()));
        destroyed.clear();
    }
    EXPECT_EQ(destroyed, (std::vector<Int>{9})) << "the factory's end destroys its delegate";
}

namespace
{

// Counts the frees of the allocation hook while it is installed.
Int g_frees = 0;
void CountingFree(void* block)
{
    ++g_frees;
    CoreHookDefaults::Free(block);
}

} // namespace

// A factory of delegates whose init fails: what was made is freed once and the init's error is the answer.
TEST(Factory, FailingInitOfDelegatesReleasesWhatWasMade)
{
    Result<FactoryRef> factory = FactoryFactory::PrivateCreate(
        FactoryFactory::CreateDelegate([](FactoryArguments arguments)
                                       { return MakeNumber(nullptr, nullptr, arguments); }),
        FactoryFactory::InitDelegate([](void*, FactoryArguments) -> Result<void>
                                     { return IllegalArgumentErrorWithMessage(SourceLocation{}, "no"); }));
    ASSERT_TRUE(factory.IsOk());
    ASSERT_EQ(g_coreHooks.free.load(), &CoreHookDefaults::Free) << "the test counts the default hook's frees";
    g_frees = 0;
    g_coreHooks.free.store(&CountingFree);
    Result<void*> made = Factory::Create(factory.GetValue(), {});
    g_coreHooks.free.store(&CoreHookDefaults::Free);
    ASSERT_FALSE(made.IsOk());
    EXPECT_EQ(GetErrorKind(made.GetError()), CORE_ERROR::ILLEGAL_ARGUMENT);
    EXPECT_STREQ(GetErrorMessage(made.GetError()), "no");
    EXPECT_EQ(g_frees, 1);
}
