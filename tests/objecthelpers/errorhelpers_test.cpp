// Error helpers: diagnostic output of errors and objects, the interface and kind tests through their hooks, the
// cancelled-operation test, the makers, and preallocated errors handed out without a copy.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelvo/corehooks.h"
#include "zelvo/errorbase.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/formatargs.h"
#include "zelvo/refcount.h"
#include "zelvo/registration.h"
#include "zelvo_test/outputcapture.h"

using namespace zelvo;

namespace
{

const SourceLocation PLACE{"dir/helpers.cpp", 42, nullptr};

// Lines compared whole, line break included.
using OutputCapture = zelvotest::OutputCapture;

std::string ClassOf(const Error& error)
{
    const Id& id = GetErrorClassId(error);
    return std::string(id.GetText(), size_t(id.GetLength()));
}

// An object of a later model: a counted block whose first word is its own, with a text of its own.
struct ForeignObject
{
    const void* classWord;
    const char* text;
};
const int g_someClass = 0;

FormattedString* ForeignToString(const void* object)
{
    const auto* foreign = static_cast<const ForeignObject*>(object);
    if (foreign->classWord == &g_someClass)
        return FormatText("@", foreign->text);
    return ObjectHelperHookDefaults::ToString(object);
}

Bool ForeignImplements(const void* object, Int index)
{
    return static_cast<const ForeignObject*>(object)->classWord == &g_someClass && index == 7;
}

// Aggregated errors of the test: a foreign object whose text names the errors it holds.
Error g_held[2];
Block<const Error> HeldErrors(const ErrorObject* error)
{
    const auto* foreign = reinterpret_cast<const ForeignObject*>(error);
    if (foreign && foreign->classWord == &g_someClass)
        return Block<const Error>(g_held, 2);
    return {};
}

ForeignObject* NewForeign(const char* text)
{
    auto* object = static_cast<ForeignObject*>(HookAlloc(Int(sizeof(ForeignObject)), true, nullptr));
    object->classWord = &g_someClass;
    object->text = text;
    SetReferenceCountWord(object, REFERENCE_ONE);
    return object;
}

class ErrorHelpers : public ::testing::Test
{
protected:
    void TearDown() override
    {
        g_objectHelperHooks.toString.store(&ObjectHelperHookDefaults::ToString);
        g_objectHelperHooks.implementsInterface.store(&ObjectHelperHookDefaults::ImplementsInterface);
        g_objectHelperHooks.aggregatedErrors.store(&ObjectHelperHookDefaults::AggregatedErrors);
        g_held[0] = nullptr;
        g_held[1] = nullptr;
    }
};

} // namespace

// OutputError and OutputObject write one plain DIAGNOSTIC line: the text, or "nullptr".
TEST_F(ErrorHelpers, Output)
{
    g_objectHelperHooks.toString.store(&ForeignToString);
    ForeignObject* foreign = NewForeign("x");
    Error foreignError = Error::Adopt(reinterpret_cast<ErrorObject*>(foreign));
    Error core = IllegalArgumentErrorWithMessage(PLACE, "bad");
    struct Row
    {
        const char* name;
        void (*run)(const Error& foreign, const Error& core);
        const char* line;
    } rows[] = {
        {"no error", [](const Error&, const Error&) { OutputError(Error()); }, "nullptr\n"},
        {"error with text x", [](const Error& f, const Error&) { OutputError(f); }, "x\n"},
        {"core error", [](const Error&, const Error& c) { OutputError(c); },
         "Illegal argument: bad [helpers.cpp(42)]\n"},
        {"null object", [](const Error&, const Error&) { EXPECT_EQ(OutputObject(nullptr), nullptr); }, "nullptr\n"},
        {"object", [](const Error& f, const Error&) { EXPECT_EQ(OutputObject(f.GetObject()), f.GetObject()); }, "x\n"},
    };
    for (const Row& row : rows)
    {
        std::vector<std::string> lines;
        {
            OutputCapture capture(OutputCapture::LINE_BREAKS::KEEP);
            row.run(foreignError, core);
            lines = OutputCapture::Take();
        }
        ASSERT_EQ(lines.size(), 1u) << row.name;
        EXPECT_EQ(lines[0], row.line) << row.name;
        EXPECT_EQ(OutputCapture::LastFlags(), OUTPUT::DIAGNOSTIC) << row.name;
    }
    g_objectHelperHooks.toString.store(&ObjectHelperHookDefaults::ToString);
    // The default text of an object that is no error is its address.
    std::vector<std::string> lines;
    {
        OutputCapture capture(OutputCapture::LINE_BREAKS::KEEP);
        OutputObject(static_cast<const void*>(foreign));
        lines = OutputCapture::Take();
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("0x", 0), 0u) << lines[0];
}

TEST_F(ErrorHelpers, Makers)
{
    struct Row
    {
        const char* name;
        Error error;
        const char* kind;
        const char* message;
        Bool cancelled;
    } rows[] = {
        {"at location", CreateErrorAtLocation(PLACE), "net.zelvo.error.OperationCancelledError", nullptr, true},
        {"with message", CreateErrorWithMessage(PLACE, "m"), "net.zelvo.error.unknown", "m", false},
        {"job", CreateJobError(PLACE, "j"), "net.zelvo.error.job", "j", false},
        {"illegal argument", CreateIllegalArgumentError(PLACE), "net.zelvo.error.illegalargument", nullptr, false},
        {"fallback", Error::Adopt(GetFallbackError(CORE_ERROR::OPERATION_CANCELLED)),
         "net.zelvo.error.OperationCancelledError", nullptr, true},
        {"none", Error(), "", nullptr, false},
    };
    for (const Row& row : rows)
    {
        EXPECT_EQ(ClassOf(row.error), row.kind) << row.name;
        if (row.message)
            EXPECT_STREQ(GetErrorMessage(row.error), row.message) << row.name;
        else
            EXPECT_EQ(GetErrorMessage(row.error), nullptr) << row.name;
        EXPECT_EQ(IsOperationCancelledError(row.error), row.cancelled) << row.name;
        if (row.error && !IsFallbackError(row.error))
        {
            EXPECT_EQ(GetErrorLocation(row.error).GetLine(), 42) << row.name;
        }
    }
}

// Kind tests on core records; the hooks answer for other objects; aggregated errors are looked into.
TEST_F(ErrorHelpers, InterfaceTests)
{
    Error cancelled = CreateErrorAtLocation(PLACE);
    Error other = CreateIllegalArgumentError(PLACE);
    EXPECT_TRUE(ImplementsErrorInterface(cancelled, CORE_ERROR::OPERATION_CANCELLED));
    EXPECT_FALSE(ImplementsErrorInterface(cancelled, CORE_ERROR::ILLEGAL_ARGUMENT));
    EXPECT_TRUE(ImplementsErrorInterface(other, CORE_ERROR::ILLEGAL_ARGUMENT));
    EXPECT_FALSE(ImplementsErrorInterface(Error(), CORE_ERROR::ILLEGAL_ARGUMENT));

    ForeignObject* foreign = NewForeign("aggregate");
    Error aggregate = Error::Adopt(reinterpret_cast<ErrorObject*>(foreign));
    EntityBase declaration;
    declaration._value = 7;
    EXPECT_FALSE(ImplementsInterface(foreign, declaration)) << "no class exists yet";
    EXPECT_FALSE(ImplementsErrorInterface(aggregate, CORE_ERROR::OPERATION_CANCELLED));
    g_objectHelperHooks.implementsInterface.store(&ForeignImplements);
    EXPECT_TRUE(ImplementsInterface(foreign, declaration));
    EXPECT_FALSE(ImplementsInterface(foreign, 6));
    EXPECT_FALSE(ImplementsInterface(nullptr, 7));

    g_objectHelperHooks.aggregatedErrors.store(&HeldErrors);
    struct Row
    {
        const char* name;
        Error first, second;
        Bool cancelled;
    } rows[] = {
        {"empty", Error(), Error(), false},
        {"other errors", other, CreateErrorWithMessage(PLACE, "m"), false},
        {"one cancelled", other, cancelled, true},
    };
    for (const Row& row : rows)
    {
        g_held[0] = row.first;
        g_held[1] = row.second;
        EXPECT_EQ(IsOperationCancelledError(aggregate), row.cancelled) << row.name;
    }
}

// A preallocated error is handed out as itself; an ordinary one is copied.
TEST_F(ErrorHelpers, Preallocation)
{
    static Error slot;
    slot = CreateErrorWithMessage(PLACE, "shared");
    Error ordinary = CreateErrorWithMessage(PLACE, "own");
    EXPECT_EQ(PrivateGetPreallocation(slot), nullptr);
    ASSERT_TRUE(PrivateSetPreallocation(slot, &slot));
    EXPECT_FALSE(PrivateSetPreallocation(Error(), &slot));
    EXPECT_EQ(PrivateGetPreallocation(slot), &slot);
    EXPECT_EQ(PrivateGetPreallocation(ordinary), nullptr);

    const SourceLocation elsewhere{"other.cpp", 7, nullptr};
    Error first = CreateErrorFromPrototype(slot, elsewhere);
    Error second = CreateErrorFromPrototype(slot, elsewhere);
    EXPECT_EQ(first.GetObject(), slot.GetObject()) << "handed out without a copy";
    EXPECT_EQ(second.GetObject(), slot.GetObject());

    Error copyOne = CreateErrorFromPrototype(ordinary, elsewhere);
    Error copyTwo = CreateErrorFromPrototype(ordinary, elsewhere);
    EXPECT_NE(copyOne.GetObject(), ordinary.GetObject());
    EXPECT_NE(copyOne.GetObject(), copyTwo.GetObject());
    EXPECT_STREQ(GetErrorMessage(copyOne), "own");
    EXPECT_EQ(GetErrorLocation(copyOne).GetLine(), 7);
    EXPECT_EQ(GetErrorKind(copyOne), CORE_ERROR::UNKNOWN);

    // Once the slot lets go of it, the error is an ordinary one again.
    Error kept = slot;
    slot = nullptr;
    EXPECT_EQ(PrivateGetPreallocation(kept), nullptr);
}
