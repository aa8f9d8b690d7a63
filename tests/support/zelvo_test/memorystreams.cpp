// The memory streams of the tests (see memorystreams.h).
#include "zelvo_test/memorystreams.h"

#include <algorithm>
#include <cstring>

#include "zelvo/componentobject.h"
#include "zelvo/errorbase.h"
#include "zelvo/module.h"
#include "zelvo/objectsystem.h"

using namespace zelvo;

namespace zelvotest
{

// Builds an input and an output stream that live in memory, so that tests can drive readers and
// writers through success and chosen failures. Plain functions work on a state struct, tables list
// them in the order of the interface methods, and a setup function ties the tables and the state
// to a component. Each registered class lists its own component after the kernel's stream base.
// The MemoryInput and MemoryOutput constructors create an object of such a class and keep a
// reference to it, plus a plain pointer to its state for the test to configure and inspect.
constinit ModuleInfo g_memoryStreamsModule =
    MakeModuleInfo(Id::FromLiteral("net.zelvo.test.memorystreams"), 0, &g_zelvo);

extern constinit ComponentDefinition g_memoryInputComponent;
extern constinit ComponentDefinition g_memoryOutputComponent;

namespace
{

// Erases the signature so that functions of different types fit in one table. The compiler
// therefore no longer checks an entry against the interface method it stands for.
template <typename F> const void* Fn(F function)
{
    return reinterpret_cast<const void*>(function);
}

// Casts const away so that the query taking a const pointer can share this accessor with the
// functions that change the state.
MemoryInputState& In(const void* at)
{
    return *static_cast<MemoryInputState*>(const_cast<void*>(at));
}

Error Closed()
{
    return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "The stream is closed.");
}

// Does not look at closed, so the length can still be asked after InputClose.
Result<Int64> InputLength(void* at)
{
    if (In(at).fault == MemoryInputState::FAULT::LENGTH_FAILS)
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "The length is not known.");
    return Int64(In(at).bytes.size());
}
Result<Int64> InputPosition(void* at)
{
    if (In(at).closed)
        return Closed();
    return In(at).position;
}
// Only sets the flag: the bytes and counters stay readable through the state, and closing twice
// succeeds.
Result<void> InputClose(void* at)
{
    In(at).closed = true;
    return OK;
}
Bool InputSeekSupported(const void* at)
{
    return In(at).seekable;
}
Result<void> InputSeek(void* at, Int64 position)
{
    MemoryInputState& state = In(at);
    // Tested before closed, so an unseekable stream gives the same error whether it is open or
    // closed.
    if (!state.seekable)
        return CreateFunctionNotImplementedError(ZELVO_SOURCE_LOCATION);
    if (state.closed)
        return Closed();
    // The position just past the last byte is allowed; a read from there gives 0 bytes.
    if (position < 0 || position > Int64(state.bytes.size()))
        return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
    state.position = position;
    return OK;
}
Result<Int64> InputAvailable(void* at)
{
    MemoryInputState& state = In(at);
    // Counted before any check, so calls that fail are counted too.
    ++state.asked;
    if (state.closed)
        return Closed();
    switch (state.fault)
    {
    case MemoryInputState::FAULT::AVAILABLE_FAILS:
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "broken");
    // Promising bytes leads a caller on to InputReadEOS, where these two faults show themselves.
    case MemoryInputState::FAULT::READS_NOTHING:
    case MemoryInputState::FAULT::READ_FAILS:
        return Int64(100);
    case MemoryInputState::FAULT::NONE:
    case MemoryInputState::FAULT::LENGTH_FAILS:
        break;
    }
    const Int64 rest = Int64(state.bytes.size()) - state.position;
    // With 10 bytes and a chunk of 4, a caller reading just what is reported sees 4, 4, 2 and then
    // 0. The limit applies to this report alone; InputReadEOS hands out as much as the target
    // takes.
    return state.chunk > 0 && rest > state.chunk ? state.chunk : rest;
}
Result<Int64> InputReadEOS(void* at, const Block<Char>& target)
{
    MemoryInputState& state = In(at);
    ++state.reads;
    if (state.closed)
        return Closed();
    if (state.fault == MemoryInputState::FAULT::READ_FAILS)
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "broken");
    if (state.fault == MemoryInputState::FAULT::READS_NOTHING)
        return Int64(0);
    const Int64 rest = Int64(state.bytes.size()) - state.position;
    // With 10 bytes, position 8 and a target of 4, this gives 2.
    const Int64 count = std::min<Int64>(Int64(target.GetCount()), rest);
    if (count <= 0)
        return Int64(0);
    // A target without memory gets no copy, yet the position still advances by count, so the bytes
    // are skipped.
    if (target.GetFirst())
        std::memcpy(target.GetFirst(), state.bytes.data() + state.position, size_t(count));
    state.position += count;
    return count;
}

// The entries are found by place, so their order must follow the interface's methods.
const void* const g_inputStreamFunctions[] = {Fn(&InputLength),        Fn(&InputPosition), Fn(&InputClose),
                                              Fn(&InputSeekSupported), Fn(&InputSeek),     nullptr};
const void* const g_inputFunctions[] = {Fn(&InputAvailable), Fn(&InputReadEOS), nullptr};
const ComponentMethods g_inputMethods[] = {
    {&BaseStreamInterface::_declaration, g_inputStreamFunctions, BaseStreamInterface::METHOD_COUNT},
    {&InputStreamInterface::_declaration, g_inputFunctions, InputStreamInterface::METHOD_COUNT}};
const EntityBase* const g_inputInterfaces[] = {&BaseStreamInterface::_declaration,
                                               &InputStreamInterface::_declaration};

void SetupMemoryInput(ComponentDefinition& component)
{
    // Both counts of 2 must match the lengths of the interface and method arrays.
    SetComponentMethods(component, g_inputInterfaces, 2, &BindComponentMethods<g_inputMethods, 2>);
    SetComponentDataOperations<MemoryInputState>(component);
    // The self pointer is the first member of the state, hence offset 0.
    component._selfPtrOffset = 0;
}

MemoryOutputState& Out(const void* at)
{
    return *static_cast<MemoryOutputState*>(const_cast<void*>(at));
}

Result<Int64> OutputLength(void* at)
{
    return Int64(Out(at).text.size());
}
Result<void> OutputClose(void* at)
{
    Out(at).closed = true;
    return OK;
}
Bool OutputSeekSupported(const void*)
{
    return false;
}
Result<void> OutputSeek(void*, Int64)
{
    return CreateFunctionNotImplementedError(ZELVO_SOURCE_LOCATION);
}
Result<void> OutputWrite(void* at, const Block<const Char>& bytes)
{
    MemoryOutputState& state = Out(at);
    // attempts counts refused writes as well, while writes grows only on success. With failAfter
    // 2, the third write fails and leaves attempts at 3 and writes at 2.
    ++state.attempts;
    if (state.closed)
        return Closed();
    if (state.failAfter >= 0 && state.writes >= state.failAfter)
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "No space left on device");
    ++state.writes;
    state.text.append(bytes.GetFirst(), size_t(bytes.GetCount()));
    return OK;
}
Result<void> OutputFlush(void* at)
{
    // Both branches are converted explicitly because the conditional needs one common type.
    return Out(at).closed ? Result<void>(Closed()) : Result<void>(OK);
}

// OutputLength fills the length and the position slot: writes only append, so the position is
// always the end.
const void* const g_outputStreamFunctions[] = {Fn(&OutputLength),        Fn(&OutputLength), Fn(&OutputClose),
                                               Fn(&OutputSeekSupported), Fn(&OutputSeek),   nullptr};
const void* const g_outputFunctions[] = {Fn(&OutputWrite), Fn(&OutputFlush)};
const ComponentMethods g_outputMethods[] = {
    {&BaseStreamInterface::_declaration, g_outputStreamFunctions, BaseStreamInterface::METHOD_COUNT},
    {&OutputStreamInterface::_declaration, g_outputFunctions, OutputStreamInterface::METHOD_COUNT}};
const EntityBase* const g_outputInterfaces[] = {&BaseStreamInterface::_declaration,
                                                &OutputStreamInterface::_declaration};

void SetupMemoryOutput(ComponentDefinition& component)
{
    SetComponentMethods(component, g_outputInterfaces, 2, &BindComponentMethods<g_outputMethods, 2>);
    SetComponentDataOperations<MemoryOutputState>(component);
    component._selfPtrOffset = 0;
}

// The text must equal the one given to ZELVO_CLASS_REGISTER below, as the constructors create the
// objects by this id.
constexpr Id MEMORY_INPUT_CLASS_ID = Id::FromLiteral("net.zelvo.test.class.memoryinput");
constexpr Id MEMORY_OUTPUT_CLASS_ID = Id::FromLiteral("net.zelvo.test.class.memoryoutput");

} // namespace

ZELVO_COMPONENT_REGISTER(g_memoryInputComponent, "net.zelvo.test.class.memoryinput", &SetupMemoryInput);
ZELVO_COMPONENT_REGISTER(g_memoryOutputComponent, "net.zelvo.test.class.memoryoutput", &SetupMemoryOutput);

namespace
{
ComponentDefinition* const g_inputClass[] = {&g_dataDictionaryObjectComponent, &g_inputStreamBaseComponent,
                                             &g_memoryInputComponent, nullptr};
ComponentDefinition* const g_outputClass[] = {&g_dataDictionaryObjectComponent, &g_outputStreamBaseComponent,
                                              &g_memoryOutputComponent, nullptr};
} // namespace

ZELVO_CLASS_REGISTER(g_memoryInputClass, "net.zelvo.test.class.memoryinput", CLASS_KIND::NORMAL, g_inputClass);
ZELVO_CLASS_REGISTER(g_memoryOutputClass, "net.zelvo.test.class.memoryoutput", CLASS_KIND::NORMAL, g_outputClass);

MemoryInput::MemoryInput(const void* data, Int size, Int64 chunk)
{
    Result<ObjectRef> made = CreateWithComponent(MEMORY_INPUT_CLASS_ID, g_memoryInputComponent, _state);
    if (!made)
    {
        // A null state makes IsClosed answer false; State must not be called in this case.
        _state = nullptr;
        _error = made.GetError();
        return;
    }
    // Null data or a size of 0 or less leaves an empty stream.
    if (data && size > 0)
        _state->bytes.assign(static_cast<const char*>(data), size_t(size));
    _state->chunk = chunk;
    // Only the reference moves, so _state still points into the same object, which lives as long
    // as something holds a reference to it.
    _stream = InputStreamRef(std::move(made.GetValue()));
}

MemoryOutput::MemoryOutput(int failAfter)
{
    Result<ObjectRef> made = CreateWithComponent(MEMORY_OUTPUT_CLASS_ID, g_memoryOutputComponent, _state);
    if (!made)
    {
        // A null stream: every write through it fails, and the counts stay 0.
        static MemoryOutputState none;
        // Text, Writes, Attempts and Lines read through _state without a null check, so it needs a
        // target even here.
        _state = &none;
        return;
    }
    _state->failAfter = failAfter;
    _stream = OutputStreamRef(std::move(made.GetValue()));
}

// Only text ended by a line feed counts as a line: "a\n\nb" gives "a" and an empty line, and
// leaves out "b".
std::vector<std::string> MemoryOutput::Lines() const
{
    std::vector<std::string> lines;
    const std::string& text = _state->text;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start))
    {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

} // namespace zelvotest

ZELVO_STATIC_REGISTER(zelvotest::g_memoryStreamsModule, nullptr, nullptr,
                      {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"})
