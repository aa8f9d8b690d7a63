// Streams: the defaults of the stream bases (BytesAvailable from length and position, Skip by seeking, the Close
// before destruction), the exact read, the dual in/out stream, the block input stream and its factory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "memscheme.h"
#include "zelvo/errortypes.h"
#include "zelvo/ioerror.h"
#include "zelvo/iostream.h"
#include "zelvo/module.h"
#include "zelvo/system.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/startedobjectsystem.h"

using namespace zelvo;

namespace memtest
{
// A declaration alone, so that the registration at the end of the file can name the module.
extern constinit ModuleInfo g_ioTestModule;
}

namespace streamtest
{

// What the test streams report, and how often they were closed.
struct Plan
{
    // With length 100 and position 40 a stream has 60 bytes left, which is what BytesAvailable has
    // to work out.
    Int64 length = 100;
    Int64 position = 40;
    // The most that one ReadEOS call hands out, whatever the size of the buffer.
    Int64 gives = 4;
    // Makes PlanLength fail, to show that BytesAvailable passes the error on.
    bool failLength = false;
    int closes = 0;
};
// One plan serves all the test streams, since the functions below ignore the object they are
// called on. closes therefore adds up over streams: closing an input and an output gives 2.
Plan g_plan;

// Turns a function into the untyped pointer the method tables hold. The signature is lost here, so
// the compiler cannot notice a function placed in the wrong slot.
template <typename F> const void* Fn(F function)
{
    return reinterpret_cast<const void*>(function);
}

Result<Int64> PlanLength(void*)
{
    if (g_plan.failLength)
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "no length");
    return g_plan.length;
}
Result<Int64> PlanPosition(void*)
{
    return g_plan.position;
}
Result<void> PlanClose(void*)
{
    ++g_plan.closes;
    return OK;
}
Bool PlanNoSeek(const void*)
{
    return false;
}
Result<void> PlanSeek(void*, Int64)
{
    return CreateFunctionNotImplementedError(ZELVO_SOURCE_LOCATION);
}
Result<Int64> PlanReadEOS(void*, const Block<Char>& bytes)
{
    // The smaller of the two counts: with gives at 4, a buffer of 10 gets 4 bytes and a buffer of
    // 1 gets 1. The plan's position does not move, so the next call gives the same again.
    const Int64 count = std::min<Int64>(g_plan.gives, Int64(bytes.GetCount()));
    // A block without memory still reports its count, but nothing may be written through the null
    // pointer.
    if (bytes.GetFirst())
        std::memset(bytes.GetFirst(), 'x', size_t(count));
    return count;
}
Result<void> PlanWrite(void*, const Block<const Char>&)
{
    return OK;
}

// Input only: length, position, Close and ReadEOS; seeking stays the base's (none).
const void* const g_inputBase[] = {Fn(&PlanLength), Fn(&PlanPosition), Fn(&PlanClose), nullptr, nullptr, nullptr};
// The position in the array decides which method is meant. A null slot leaves the method to the
// base component listed ahead of this one in g_inputClass.
const void* const g_inputOwn[] = {nullptr, Fn(&PlanReadEOS), nullptr};
// The counts 6 and 3 are written by hand and must match the lengths of the two arrays.
const ComponentMethods g_inputMethods[] = {{&BaseStreamInterface::_declaration, g_inputBase, 6},
                                           {&InputStreamInterface::_declaration, g_inputOwn, 3}};
const EntityBase* const g_inputInterfaces[] = {&BaseStreamInterface::_declaration,
                                               &InputStreamInterface::_declaration};
void SetupInput(ComponentDefinition& component)
{
    // The interface list and the method table are parallel, two entries in each, so an interface
    // added to one needs its entry in the other and both counts raised.
    SetComponentMethods(component, g_inputInterfaces, 2, &BindComponentMethods<g_inputMethods, 2>);
}

// Output only: the four slots the output base leaves, Close and Write.
const void* const g_outputBase[] = {Fn(&PlanLength), Fn(&PlanPosition), Fn(&PlanClose),
                                    Fn(&PlanNoSeek), Fn(&PlanSeek),     nullptr};
const void* const g_outputOwn[] = {Fn(&PlanWrite), nullptr};
const ComponentMethods g_outputMethods[] = {{&BaseStreamInterface::_declaration, g_outputBase, 6},
                                            {&OutputStreamInterface::_declaration, g_outputOwn, 2}};
const EntityBase* const g_outputInterfaces[] = {&BaseStreamInterface::_declaration,
                                                &OutputStreamInterface::_declaration};
void SetupOutput(ComponentDefinition& component)
{
    SetComponentMethods(component, g_outputInterfaces, 2, &BindComponentMethods<g_outputMethods, 2>);
}

// In/out: Close only; everything else the in/out base's.
const void* const g_inOutBase[] = {nullptr, nullptr, Fn(&PlanClose), nullptr, nullptr, nullptr};
// Only the shared stream interface is bound. ReadEOS, Write and Flush reach this class through the
// in/out base component, which is how the test sees that base's own answers.
const ComponentMethods g_inOutMethods[] = {{&BaseStreamInterface::_declaration, g_inOutBase, 6}};
const EntityBase* const g_inOutInterfaces[] = {&BaseStreamInterface::_declaration};
void SetupInOut(ComponentDefinition& component)
{
    SetComponentMethods(component, g_inOutInterfaces, 1, &BindComponentMethods<g_inOutMethods, 1>);
}

// Component and class are registered under the same text. Make looks for the class, so its
// argument has to match the class registrations further down.
ZELVO_COMPONENT_REGISTER(g_planInput, "net.zelvo.test.class.planinput", &SetupInput);
ZELVO_COMPONENT_REGISTER(g_planOutput, "net.zelvo.test.class.planoutput", &SetupOutput);
ZELVO_COMPONENT_REGISTER(g_planInOut, "net.zelvo.test.class.planinout", &SetupInOut);

// The component lists end with a null pointer and put the test's component last, after the base
// whose gaps it fills.
ComponentDefinition* const g_inputClass[] = {&g_dataDictionaryObjectComponent, &g_inputStreamBaseComponent,
                                             &g_planInput, nullptr};
ComponentDefinition* const g_outputClass[] = {&g_dataDictionaryObjectComponent, &g_outputStreamBaseComponent,
                                              &g_planOutput, nullptr};
// This class contains two stream bases, the input one and the in/out one, which is why its release
// closes it twice.
ComponentDefinition* const g_inOutClass[] = {&g_dataDictionaryObjectComponent, &g_inputStreamBaseComponent,
                                             &g_inOutputStreamBaseComponent, &g_planInOut, nullptr};
ZELVO_CLASS_REGISTER(g_planInputClass, "net.zelvo.test.class.planinput", CLASS_KIND::NORMAL, g_inputClass);
ZELVO_CLASS_REGISTER(g_planOutputClass, "net.zelvo.test.class.planoutput", CLASS_KIND::NORMAL, g_outputClass);
ZELVO_CLASS_REGISTER(g_planInOutClass, "net.zelvo.test.class.planinout", CLASS_KIND::NORMAL, g_inOutClass);

// Creates an instance of a registered class. A failure is recorded and gives a null reference
// rather than ending the test, because ASSERT cannot be used in a function that returns a value.
// Callers check the reference before they use it.
ObjectRef Make(const char* classId)
{
    Id id = {};
    EXPECT_TRUE(Id::Init(id, classId, -1, false));
    ClassImpl* cls = FindRegisteredClass(id);
    EXPECT_NE(cls, nullptr) << classId;
    if (!cls)
        return ObjectRef();
    Result<ObjectRef> made = ClassImpl::Create(cls);
    EXPECT_TRUE(made) << classId;
    return made ? std::move(made.GetValue()) : ObjectRef();
}

std::string MessageOf(const Error& error)
{
    BaseArray<Char> bytes;
    // A text that cannot be converted gives a placeholder, so the comparison in the test fails
    // visibly instead of reading an empty array.
    if (!GetErrorObjectMessage(error).GetCString(bytes))
        return "<no text>";
    // The length comes from the array's count, so the bytes need no terminating zero.
    return std::string(bytes.GetFirst(), size_t(bytes.GetCount()));
}

class Streams : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The plan is global, and earlier tests leave their count of closes in it.
        g_plan = Plan();
        ASSERT_TRUE(_started.Ok());
    }
    zelvotest::Started _started;
};

TEST_F(Streams, BaseDefaultsAvailableSkipAndRead)
{
    InputStreamRef input(Make("net.zelvo.test.class.planinput"));
    ASSERT_TRUE(input);
    Result<Int64> available = input.BytesAvailable();
    ASSERT_TRUE(available);
    EXPECT_EQ(available.GetValue(), 60);
    g_plan.failLength = true;
    ExpectError(input.BytesAvailable(), CORE_ERROR::ILLEGAL_STATE, "no length");
    g_plan.failLength = false;

    EXPECT_FALSE(input.SeekSupported());
    // Skip works by seeking, so a stream without Seek gives Seek's own error.
    ExpectError(input.Skip(5), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);
    EXPECT_EQ(input.GetPosition().GetValue(), 40);
    ExpectError(input.Seek(3), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);
    input.DisableBuffering();

    Char buffer[10];
    Result<void> shortRead = input.Read(buffer, 10);
    ASSERT_FALSE(shortRead);
    // Read asks ReadEOS once and does not go on collecting. The plan would give 4 bytes on every
    // call, so a loop would have filled the 10 with 4, 4 and 2 and succeeded.
    EXPECT_EQ(MessageOf(shortRead.GetError()), "The requested number of bytes could not be read (4 of 10).");
    EXPECT_TRUE(GetIoErrorUrl(shortRead.GetError()).IsEmpty());
    // Exactly the 4 bytes the plan gives, so the read is complete; asking for 0 bytes succeeds as
    // well.
    EXPECT_TRUE(input.Read(buffer, 4));
    EXPECT_TRUE(input.Read(buffer, 0));

    // The output base's own defaults.
    OutputStreamRef output(Make("net.zelvo.test.class.planoutput"));
    ASSERT_TRUE(output);
    EXPECT_TRUE(output.Write("ab", 2));
    // Here the two bases differ: the output base leaves Flush unimplemented, while the in/out base
    // below answers with success.
    ExpectError(output.Flush(), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);

    // The in/out base: ReadEOS and Write not implemented, Flush does nothing.
    InOutputStreamRef both(Make("net.zelvo.test.class.planinout"));
    ASSERT_TRUE(both);
    ExpectError(both.ReadEOS(buffer, 1), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);
    ExpectError(both.Write("a", 1), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);
    EXPECT_TRUE(both.Flush());
    ExpectError(both.GetStreamLength(), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);

    // A null reference.
    ExpectError(InputStreamRef().ReadEOS(buffer, 1), CORE_ERROR::NULLPTR, nullptr);
}

// A stream base calls Close before the object is destroyed. Input and output classes contain one
// such base and count 1; the in/out class contains two and counts 2, so a Close method must bear
// being called again.
TEST_F(Streams, ReleaseClosesOnceOrTwice)
{
    struct Row
    {
        const char* classId;
        int closes;
    } rows[] = {
        {"net.zelvo.test.class.planinput", 1},
        {"net.zelvo.test.class.planoutput", 1},
        {"net.zelvo.test.class.planinout", 2},
    };
    for (const Row& row : rows)
    {
        g_plan.closes = 0;
        {
            // The inner block ends the life of the only reference, so the release has happened by
            // the time closes is compared.
            ObjectRef stream = Make(row.classId);
            ASSERT_TRUE(stream) << row.classId;
        }
        EXPECT_EQ(g_plan.closes, row.closes) << row.classId;
    }
}

TEST_F(Streams, DualStreamWithOnlyAnOutput)
{
    Result<IoDualInOutputStreamRef> made = CreateDualInOutputStream();
    ASSERT_TRUE(made);
    const IoDualInOutputStreamRef& dual = made.GetValue();
    OutputStreamRef output(Make("net.zelvo.test.class.planoutput"));
    ASSERT_TRUE(dual.SetOutputStream(output));
    EXPECT_EQ(dual.GetOutputStream(), output);
    EXPECT_FALSE(dual.GetInputStream());
    EXPECT_TRUE(dual.Write("abc", 3));
    Char buffer[4];
    // Reading without an input gives the same error as calling a null reference.
    ExpectError(dual.ReadEOS(buffer, 4), CORE_ERROR::NULLPTR, nullptr);
    EXPECT_FALSE(dual.SeekSupported());
    ExpectError(dual.GetPosition(), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);
    Result<Int64> length = dual.GetStreamLength();
    ASSERT_FALSE(length);
    // The check is for the kind of error and not its code: a caller can tell an unknown length
    // from a failed query.
    EXPECT_TRUE(ErrorImplements(length.GetError(), UnknownFileSizeErrorInterface::_declaration));
    g_plan.closes = 0;
    ExpectError(dual.Close(), CORE_ERROR::NULLPTR, nullptr);
    // Close reports the missing input but does not stop there: the output has still been closed.
    // The variable output keeps its stream alive, so the 1 cannot come from a release.
    EXPECT_EQ(g_plan.closes, 1);

    // With both streams the input's error comes first; the output is still closed.
    InputStreamRef input(Make("net.zelvo.test.class.planinput"));
    ASSERT_TRUE(dual.SetInputStream(input));
    Result<Int64> read = dual.ReadEOS(buffer, 4);
    ASSERT_TRUE(read);
    EXPECT_EQ(read.GetValue(), 4);
    g_plan.closes = 0;
    EXPECT_TRUE(dual.Close());
    // One close from the input and one from the output, added up in the shared plan.
    EXPECT_EQ(g_plan.closes, 2);
}

TEST_F(Streams, BlockInputStream)
{
    const Char bytes[] = "0123456789";
    // The count 10 leaves out the literal's terminating zero. With false the stream does not own
    // the memory, so bytes has to outlive it.
    Result<InputStreamRef> made = CreateBlockInputStream(Block<const Char>(bytes, 10), false);
    ASSERT_TRUE(made);
    const InputStreamRef& block = made.GetValue();
    Char buffer[16] = {};
    EXPECT_EQ(block.ReadEOS(buffer, 4).GetValue(), 4);
    EXPECT_EQ(std::string(buffer, 4), "0123");
    EXPECT_EQ(block.GetPosition().GetValue(), 4);
    EXPECT_EQ(block.BytesAvailable().GetValue(), 6);
    // From position 4 the skip leads to 7. Of the 10 bytes asked for next, 3 are left; after that
    // ReadEOS answers 0, which means the end and is no error.
    EXPECT_TRUE(block.Skip(3));
    EXPECT_EQ(block.ReadEOS(buffer, 10).GetValue(), 3);
    EXPECT_EQ(std::string(buffer, 3), "789");
    EXPECT_EQ(block.ReadEOS(buffer, 10).GetValue(), 0);
    EXPECT_EQ(block.GetStreamLength().GetValue(), 10);
    EXPECT_TRUE(block.SeekSupported());

    // A null destination advances by the count it reports.
    ASSERT_TRUE(block.Seek(2));
    // 5 bytes counted from position 2 lead to 7, although nothing is copied.
    EXPECT_EQ(block.ReadEOS(nullptr, 5).GetValue(), 5);
    EXPECT_EQ(block.GetPosition().GetValue(), 7);
    // Past the end nothing is read.
    ASSERT_TRUE(block.Seek(20));
    EXPECT_EQ(block.ReadEOS(buffer, 4).GetValue(), 0);
    // Position 20 lies behind the length 10, yet the answer is 0 and not -10.
    EXPECT_EQ(block.BytesAvailable().GetValue(), 0);

    // Close empties it, twice is fine.
    EXPECT_TRUE(block.Close());
    EXPECT_TRUE(block.Close());
    EXPECT_EQ(block.GetStreamLength().GetValue(), 0);

    // Owned memory is freed by Close (or the release); the factory makes the same stream.
    Char* owned = static_cast<Char*>(System::Alloc(3, ZELVO_SOURCE_LOCATION));
    // The memory comes from System::Alloc because the stream takes it over and frees it; an array
    // on the stack could not be handed over like this.
    ASSERT_NE(owned, nullptr);
    std::memcpy(owned, "abc", 3);
    Result<FactoryRef> factory = CreateInputStreamFromBlockFactory();
    ASSERT_TRUE(factory);
    const Block<const Char> ownedBlock(owned, 3);
    // The factory gets the addresses of its arguments, block first and ownership second, so both
    // need to be named variables that live until Create returns.
    const Bool ownership = true;
    const void* const arguments[] = {&ownedBlock, &ownership};
    Result<void*> fromFactory = Factory::Create(factory.GetValue(), FactoryArguments(arguments, 2));
    ASSERT_TRUE(fromFactory);
    // The factory returns an untyped pointer, which Adopt turns into a reference. Releasing that
    // reference at the end of the test closes the stream and frees the three bytes, so the test
    // must not free them itself.
    InputStreamRef fromBlock(ObjectRef::Adopt(fromFactory.GetValue()));
    Char three[3];
    EXPECT_TRUE(fromBlock.Read(three, 3));
    EXPECT_EQ(std::string(three, 3), "abc");
}

} // namespace streamtest

ZELVO_STATIC_REGISTER(memtest::g_ioTestModule, nullptr, nullptr,
                      {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"})
