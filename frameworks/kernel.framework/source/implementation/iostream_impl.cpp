// Streams: the five stream interfaces and their references, the abstract input, output and in/out bases with their
// defaults and the Close before destruction, the exact read, the dual in/out stream, the block input stream with
// its factory, and the Url-or-stream holders.
#include <cstring>
#include <iterator>
#include <new>
#include <type_traits>

#include "implementation/iocall_p.h"
#include "zelvo/componentobject.h"
#include "zelvo/datadictionary.h"
#include "zelvo/errorbase.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/ioerror.h"
#include "zelvo/iostream.h"
#include "zelvo/module.h"
#include "zelvo/objectsystem.h"
#include "zelvo/registrybase.h"
#include "zelvo/system.h"

namespace zelvo
{

using iocall::Fn;
using iocall::NotImplemented;
using iocall::NullReturn;
using iocall::SelfOf;

namespace
{

// ---- The operations on a raw object (no reference added), for the references and for the bases' own calls.

Result<Int64> CallGetStreamLength(void* object)
{
    ZELVO_IO_CALL(BaseStreamInterface, GetStreamLength, object, NullReturn());
}
Result<Int64> CallGetPosition(void* object)
{
    ZELVO_IO_CALL(BaseStreamInterface, GetPosition, object, NullReturn());
}
Result<void> CallClose(void* object)
{
    ZELVO_IO_CALL(BaseStreamInterface, Close, object, NullReturn());
}
Bool CallSeekSupported(void* object)
{
    ZELVO_IO_CALL(BaseStreamInterface, SeekSupported, object, false);
}
Result<void> CallSeek(void* object, Int64 position)
{
    ZELVO_IO_CALL(BaseStreamInterface, Seek, object, NullReturn(), position);
}
void CallDisableBuffering(void* object)
{
    ZELVO_IO_CALL(BaseStreamInterface, DisableBuffering, object, void());
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// The references
// ---------------------------------------------------------------------------------------------------------

Result<Int64> BaseStreamRef::GetStreamLength() const
{
    return CallGetStreamLength(GetPointer());
}
Result<Int64> BaseStreamRef::GetPosition() const
{
    return CallGetPosition(GetPointer());
}
Result<void> BaseStreamRef::Close() const
{
    return CallClose(GetPointer());
}
Bool BaseStreamRef::SeekSupported() const
{
    return CallSeekSupported(GetPointer());
}
Result<void> BaseStreamRef::Seek(Int64 position) const
{
    return CallSeek(GetPointer(), position);
}
void BaseStreamRef::DisableBuffering() const
{
    CallDisableBuffering(GetPointer());
}

Result<Int64> InputStreamRef::BytesAvailable() const
{
    ZELVO_IO_CALL(InputStreamInterface, BytesAvailable, GetPointer(), NullReturn());
}
Result<Int64> InputStreamRef::ReadEOS(const Block<Char>& bytes) const
{
    ZELVO_IO_CALL(InputStreamInterface, ReadEOS, GetPointer(), NullReturn(), bytes);
}
Result<void> InputStreamRef::Skip(Int64 count) const
{
    ZELVO_IO_CALL(InputStreamInterface, Skip, GetPointer(), NullReturn(), count);
}

Result<void> InputStreamRef::Read(const Block<Char>& bytes) const
{
    Result<Int64> read = ReadEOS(bytes);
    if (!read)
        return read.GetError();
    const Int64 wanted = Int64(bytes.GetCount());
    if (read.GetValue() == wanted)
        return OK;
    String message = StringFromCString("The requested number of bytes could not be read (");
    (void)message.Append(String::IntToString(read.GetValue()));
    (void)message.AppendUtf8(" of ");
    (void)message.Append(String::IntToString(wanted));
    (void)message.AppendUtf8(").");
    return IoErrorWithUrl(ZELVO_SOURCE_LOCATION, Url(), message);
}

Result<void> OutputStreamRef::Write(const Block<const Char>& bytes) const
{
    ZELVO_IO_CALL(OutputStreamInterface, Write, GetPointer(), NullReturn(), bytes);
}
Result<void> OutputStreamRef::Flush() const
{
    ZELVO_IO_CALL(OutputStreamInterface, Flush, GetPointer(), NullReturn());
}

Result<void> IoDualInOutputStreamRef::SetInputStream(const InputStreamRef& input) const
{
    ZELVO_IO_CALL(IoDualInOutputStreamInterface, SetInputStream, GetPointer(), NullReturn(), input);
}
Result<void> IoDualInOutputStreamRef::SetOutputStream(const OutputStreamRef& output) const
{
    ZELVO_IO_CALL(IoDualInOutputStreamInterface, SetOutputStream, GetPointer(), NullReturn(), output);
}
InputStreamRef IoDualInOutputStreamRef::GetInputStream() const
{
    ZELVO_IO_CALL(IoDualInOutputStreamInterface, GetInputStream, GetPointer(), InputStreamRef());
}
OutputStreamRef IoDualInOutputStreamRef::GetOutputStream() const
{
    ZELVO_IO_CALL(IoDualInOutputStreamInterface, GetOutputStream, GetPointer(), OutputStreamRef());
}

// ---------------------------------------------------------------------------------------------------------
// The abstract bases (components without data: their this-pointer addresses the object's self pointer)
// ---------------------------------------------------------------------------------------------------------

namespace
{

Result<Int64> BaseNotImplementedLength(void*)
{
    return NotImplemented();
}
Result<void> BaseNotImplemented(void*)
{
    return NotImplemented();
}
Bool BaseSeekSupported(const void*)
{
    return false;
}
Result<void> BaseSeek(void*, Int64)
{
    return NotImplemented();
}
void BaseDisableBuffering(void*)
{
}

Result<Int64> BaseBytesAvailable(void* at)
{
    void* object = SelfOf(at);
    Result<Int64> length = CallGetStreamLength(object);
    if (!length)
        return length;
    Result<Int64> position = CallGetPosition(object);
    if (!position)
        return position;
    return length.GetValue() - position.GetValue();
}
Result<Int64> BaseReadEOS(void*, const Block<Char>&)
{
    return NotImplemented();
}
Result<void> BaseSkip(void* at, Int64 count)
{
    void* object = SelfOf(at);
    if (!CallSeekSupported(object))
        return NotImplemented();
    Result<Int64> position = CallGetPosition(object);
    if (!position)
        return position.GetError();
    return CallSeek(object, position.GetValue() + count);
}
Result<void> BaseWrite(void*, const Block<const Char>&)
{
    return NotImplemented();
}
Result<void> InOutputFlush(void*)
{
    return OK;
}

// The hook before destruction: Close through the object's own table, its result ignored.
void CloseBeforeDestruction(void* at)
{
    (void)CallClose(SelfOf(at));
}

const void* const g_inputBaseStreamFunctions[] = {Fn(&BaseNotImplementedLength), Fn(&BaseNotImplementedLength),
                                                  Fn(&BaseNotImplemented),       Fn(&BaseSeekSupported),
                                                  Fn(&BaseSeek),                 Fn(&BaseDisableBuffering)};
static_assert(std::size(g_inputBaseStreamFunctions) == BaseStreamInterface::METHOD_COUNT);
const void* const g_inputFunctions[] = {Fn(&BaseBytesAvailable), Fn(&BaseReadEOS), Fn(&BaseSkip)};
static_assert(std::size(g_inputFunctions) == InputStreamInterface::METHOD_COUNT);
// The output base leaves length, position and seeking to the concrete class.
const void* const g_outputBaseStreamFunctions[] = {nullptr, nullptr, Fn(&BaseNotImplemented),
                                                   nullptr, nullptr, Fn(&BaseDisableBuffering)};
const void* const g_outputFunctions[] = {Fn(&BaseWrite), Fn(&BaseNotImplemented)};
static_assert(std::size(g_outputFunctions) == OutputStreamInterface::METHOD_COUNT);
const void* const g_inOutputFunctions[] = {Fn(&BaseWrite), Fn(&InOutputFlush)};

const ComponentMethods g_inputBaseMethods[] = {
    {&BaseStreamInterface::_declaration, g_inputBaseStreamFunctions, BaseStreamInterface::METHOD_COUNT},
    {&InputStreamInterface::_declaration, g_inputFunctions, InputStreamInterface::METHOD_COUNT}};
const EntityBase* const g_inputBaseInterfaces[] = {&BaseStreamInterface::_declaration,
                                                   &InputStreamInterface::_declaration};
const ComponentMethods g_outputBaseMethods[] = {
    {&BaseStreamInterface::_declaration, g_outputBaseStreamFunctions, BaseStreamInterface::METHOD_COUNT},
    {&OutputStreamInterface::_declaration, g_outputFunctions, OutputStreamInterface::METHOD_COUNT}};
const EntityBase* const g_outputBaseInterfaces[] = {&BaseStreamInterface::_declaration,
                                                    &OutputStreamInterface::_declaration};
const ComponentMethods g_inOutputBaseMethods[] = {
    {&BaseStreamInterface::_declaration, g_inputBaseStreamFunctions, BaseStreamInterface::METHOD_COUNT},
    {&InputStreamInterface::_declaration, g_inputFunctions, InputStreamInterface::METHOD_COUNT},
    {&OutputStreamInterface::_declaration, g_inOutputFunctions, OutputStreamInterface::METHOD_COUNT},
    {&InOutputStreamInterface::_declaration, nullptr, 0}};
const EntityBase* const g_inOutputBaseInterfaces[] = {
    &BaseStreamInterface::_declaration, &InputStreamInterface::_declaration, &OutputStreamInterface::_declaration,
    &InOutputStreamInterface::_declaration};

void SetupInputStreamBase(ComponentDefinition& component)
{
    SetComponentMethods(component, g_inputBaseInterfaces, 2, &BindComponentMethods<g_inputBaseMethods, 2>);
    component._free = &CloseBeforeDestruction;
}
void SetupOutputStreamBase(ComponentDefinition& component)
{
    SetComponentMethods(component, g_outputBaseInterfaces, 2, &BindComponentMethods<g_outputBaseMethods, 2>);
    component._free = &CloseBeforeDestruction;
}
void SetupInOutputStreamBase(ComponentDefinition& component)
{
    SetComponentMethods(component, g_inOutputBaseInterfaces, 4, &BindComponentMethods<g_inOutputBaseMethods, 4>);
    component._free = &CloseBeforeDestruction;
}

// ---------------------------------------------------------------------------------------------------------
// The dual in/out stream
// ---------------------------------------------------------------------------------------------------------

struct DualStreamData
{
    void* self = nullptr;
    InputStreamRef input;
    OutputStreamRef output;
};

DualStreamData& DualOf(void* at)
{
    return *static_cast<DualStreamData*>(at);
}
const DualStreamData& DualOf(const void* at)
{
    return *static_cast<const DualStreamData*>(at);
}

Result<Int64> DualLength(void*)
{
    return UnknownFileSizeErrorWithUrl(ZELVO_SOURCE_LOCATION, Url());
}
Result<void> DualClose(void* at)
{
    DualStreamData& data = DualOf(at);
    Result<void> input = data.input.Close();
    Result<void> output = data.output.Close();
    return input ? output : input;
}
void DualDisableBuffering(void* at)
{
    DualStreamData& data = DualOf(at);
    if (data.input)
        data.input.DisableBuffering();
    if (data.output)
        data.output.DisableBuffering();
}
Result<Int64> DualBytesAvailable(void* at)
{
    return DualOf(at).input.BytesAvailable();
}
Result<Int64> DualReadEOS(void* at, const Block<Char>& bytes)
{
    return DualOf(at).input.ReadEOS(bytes);
}
Result<void> DualSkip(void* at, Int64 count)
{
    return DualOf(at).input.Skip(count);
}
Result<void> DualWrite(void* at, const Block<const Char>& bytes)
{
    return DualOf(at).output.Write(bytes);
}
Result<void> DualFlush(void* at)
{
    return DualOf(at).output.Flush();
}
Result<void> DualSetInput(void* at, const InputStreamRef& input)
{
    DualOf(at).input = input;
    return OK;
}
Result<void> DualSetOutput(void* at, const OutputStreamRef& output)
{
    DualOf(at).output = output;
    return OK;
}
InputStreamRef DualGetInput(const void* at)
{
    return DualOf(at).input;
}
OutputStreamRef DualGetOutput(const void* at)
{
    return DualOf(at).output;
}

const void* const g_dualStreamFunctions[] = {Fn(&DualLength), Fn(&BaseNotImplementedLength), Fn(&DualClose),
                                             Fn(&BaseSeekSupported), Fn(&BaseSeek), Fn(&DualDisableBuffering)};
const void* const g_dualInputFunctions[] = {Fn(&DualBytesAvailable), Fn(&DualReadEOS), Fn(&DualSkip)};
const void* const g_dualOutputFunctions[] = {Fn(&DualWrite), Fn(&DualFlush)};
const void* const g_dualOwnFunctions[] = {Fn(&DualSetInput), Fn(&DualSetOutput), Fn(&DualGetInput),
                                          Fn(&DualGetOutput)};
static_assert(std::size(g_dualOwnFunctions) == IoDualInOutputStreamInterface::METHOD_COUNT);
const ComponentMethods g_dualMethods[] = {
    {&BaseStreamInterface::_declaration, g_dualStreamFunctions, BaseStreamInterface::METHOD_COUNT},
    {&InputStreamInterface::_declaration, g_dualInputFunctions, InputStreamInterface::METHOD_COUNT},
    {&OutputStreamInterface::_declaration, g_dualOutputFunctions, OutputStreamInterface::METHOD_COUNT},
    {&InOutputStreamInterface::_declaration, nullptr, 0},
    {&IoDualInOutputStreamInterface::_declaration, g_dualOwnFunctions, IoDualInOutputStreamInterface::METHOD_COUNT}};
const EntityBase* const g_dualInterfaces[] = {
    &BaseStreamInterface::_declaration, &InputStreamInterface::_declaration, &OutputStreamInterface::_declaration,
    &InOutputStreamInterface::_declaration, &IoDualInOutputStreamInterface::_declaration};

void SetupDualStream(ComponentDefinition& component)
{
    SetComponentMethods(component, g_dualInterfaces, 5, &BindComponentMethods<g_dualMethods, 5>);
    SetComponentDataOperations<DualStreamData>(component);
    component._selfPtrOffset = 0;
}

// ---------------------------------------------------------------------------------------------------------
// The block input stream
// ---------------------------------------------------------------------------------------------------------

struct BlockStreamData
{
    void* self = nullptr;
    const Char* bytes = nullptr;
    Int64 size = 0;
    Int64 position = 0;
    Bool owned = false;

    BlockStreamData() = default;
    BlockStreamData(const BlockStreamData&) = delete;
    // A copy reads the same bytes but never owns them: the original frees them once.
    BlockStreamData& operator=(const BlockStreamData& other)
    {
        if (this != &other)
        {
            Clear();
            bytes = other.bytes;
            size = other.size;
            position = other.position;
        }
        return *this;
    }
    ~BlockStreamData() { Clear(); }

    void Clear()
    {
        if (owned)
            System::Free(const_cast<Char*>(bytes));
        bytes = nullptr;
        size = 0;
        position = 0;
        owned = false;
    }
};

BlockStreamData& BlockOf(void* at)
{
    return *static_cast<BlockStreamData*>(at);
}

Result<Int64> BlockLength(void* at)
{
    return BlockOf(at).size;
}
Result<Int64> BlockPosition(void* at)
{
    return BlockOf(at).position;
}
Result<void> BlockClose(void* at)
{
    BlockOf(at).Clear();
    return OK;
}
Bool BlockSeekSupported(const void*)
{
    return true;
}
Result<void> BlockSeek(void* at, Int64 position)
{
    BlockOf(at).position = position;
    return OK;
}
Result<Int64> BlockBytesAvailable(void* at)
{
    const BlockStreamData& data = BlockOf(at);
    const Int64 rest = data.size - data.position;
    return rest > 0 ? rest : 0;
}
// Past the end (after a seek or skip beyond it) nothing is read and 0 is answered.
Result<Int64> BlockReadEOS(void* at, const Block<Char>& target)
{
    BlockStreamData& data = BlockOf(at);
    const Int64 rest = data.size - data.position;
    const Int64 wanted = Int64(target.GetCount());
    const Int64 count = wanted < rest ? wanted : rest;
    if (count <= 0)
        return Int64(0);
    if (data.bytes && target.GetFirst())
        std::memcpy(target.GetFirst(), data.bytes + data.position, size_t(count));
    data.position += count;
    return count;
}
Result<void> BlockSkip(void* at, Int64 count)
{
    BlockOf(at).position += count;
    return OK;
}

const void* const g_blockStreamFunctions[] = {Fn(&BlockLength),        Fn(&BlockPosition), Fn(&BlockClose),
                                              Fn(&BlockSeekSupported), Fn(&BlockSeek),     Fn(&BaseDisableBuffering)};
const void* const g_blockInputFunctions[] = {Fn(&BlockBytesAvailable), Fn(&BlockReadEOS), Fn(&BlockSkip)};
const ComponentMethods g_blockMethods[] = {
    {&BaseStreamInterface::_declaration, g_blockStreamFunctions, BaseStreamInterface::METHOD_COUNT},
    {&InputStreamInterface::_declaration, g_blockInputFunctions, InputStreamInterface::METHOD_COUNT}};
const EntityBase* const g_blockInterfaces[] = {&BaseStreamInterface::_declaration,
                                               &InputStreamInterface::_declaration};

void SetupBlockStream(ComponentDefinition& component)
{
    SetComponentMethods(component, g_blockInterfaces, 2, &BindComponentMethods<g_blockMethods, 2>);
    SetComponentDataOperations<BlockStreamData>(component);
    component._selfPtrOffset = 0;
}

const EntityBase* const g_inOutputBases[] = {&InputStreamInterface::_declaration,
                                             &OutputStreamInterface::_declaration, nullptr};

} // namespace

ZELVO_INTERFACE_DECLARE(BaseStreamInterface, "net.zelvo.interface.basestream", &ObjectInterface::_declaration);
ZELVO_INTERFACE_DEFINE(g_baseStreamInterfaceDefinition, BaseStreamInterface, "net.zelvo.interface.basestream", 0);
ZELVO_INTERFACE_DECLARE(InputStreamInterface, "net.zelvo.interface.inputstream", &BaseStreamInterface::_declaration);
ZELVO_INTERFACE_DEFINE(g_inputStreamInterfaceDefinition, InputStreamInterface, "net.zelvo.interface.inputstream", 0);
ZELVO_INTERFACE_DECLARE(OutputStreamInterface, "net.zelvo.interface.outputstream", &BaseStreamInterface::_declaration);
ZELVO_INTERFACE_DEFINE(g_outputStreamInterfaceDefinition, OutputStreamInterface, "net.zelvo.interface.outputstream",
                       0);
// Two bases: the declaration is written out (the declaring macro takes one).
constinit InterfaceDeclaration InOutputStreamInterface::_declaration = MakeInterfaceDeclaration(
    Id::FromLiteral("net.zelvo.interface.inoutputstream"), InOutputStreamInterface::_methodNames.text,
    Int(sizeof(InOutputStreamInterface::_methodNames.text)), InOutputStreamInterface::_methodFlags, g_inOutputBases,
    false);
ZELVO_DETAIL_STATIC_INIT(InitEntityDeclaration(InOutputStreamInterface::_declaration, EntityBase::TYPE::INTERFACE,
                                               Id::FromLiteral("net.zelvo.interface.inoutputstream"),
                                               zelvoFileRegistration.unit, *zelvoFileRegistration.module));
ZELVO_INTERFACE_DEFINE(g_inOutputStreamInterfaceDefinition, InOutputStreamInterface,
                       "net.zelvo.interface.inoutputstream", 0);
ZELVO_INTERFACE_DECLARE(IoDualInOutputStreamInterface, "net.zelvo.interface.iodualinoutputstream",
                        &InOutputStreamInterface::_declaration);
ZELVO_INTERFACE_DEFINE(g_ioDualInOutputStreamInterfaceDefinition, IoDualInOutputStreamInterface,
                       "net.zelvo.interface.iodualinoutputstream", 0);

ZELVO_COMPONENT_REGISTER(g_inputStreamBaseComponent, "net.zelvo.class.inputstreambase", &SetupInputStreamBase);
ZELVO_COMPONENT_REGISTER(g_outputStreamBaseComponent, "net.zelvo.class.outputstreambase", &SetupOutputStreamBase);
ZELVO_COMPONENT_REGISTER(g_inOutputStreamBaseComponent, "net.zelvo.class.inoutputstreambase",
                         &SetupInOutputStreamBase);
ZELVO_COMPONENT_REGISTER(g_inOutputStreamDualComponent, "net.zelvo.class.inoutputstreamdual", &SetupDualStream);
ZELVO_COMPONENT_REGISTER(g_blockInputStreamComponent, "net.zelvo.class.blockinputstream", &SetupBlockStream);

namespace
{
ComponentDefinition* const g_inputBaseClassComponents[] = {&g_dataDictionaryObjectComponent,
                                                           &g_inputStreamBaseComponent, nullptr};
ComponentDefinition* const g_outputBaseClassComponents[] = {&g_dataDictionaryObjectComponent,
                                                            &g_outputStreamBaseComponent, nullptr};
ComponentDefinition* const g_inOutputBaseClassComponents[] = {
    &g_dataDictionaryObjectComponent, &g_inputStreamBaseComponent, &g_inOutputStreamBaseComponent, nullptr};
ComponentDefinition* const g_dualClassComponents[] = {&g_dataDictionaryObjectComponent,
                                                      &g_inOutputStreamDualComponent, nullptr};
ComponentDefinition* const g_blockClassComponents[] = {&g_dataDictionaryObjectComponent,
                                                       &g_blockInputStreamComponent, nullptr};
} // namespace

ZELVO_CLASS_REGISTER(g_inputStreamBaseClassDefinition, "net.zelvo.class.inputstreambase", CLASS_KIND::ABSTRACT,
                     g_inputBaseClassComponents);
ZELVO_CLASS_REGISTER(g_outputStreamBaseClassDefinition, "net.zelvo.class.outputstreambase", CLASS_KIND::ABSTRACT,
                     g_outputBaseClassComponents);
ZELVO_CLASS_REGISTER(g_inOutputStreamBaseClassDefinition, "net.zelvo.class.inoutputstreambase", CLASS_KIND::ABSTRACT,
                     g_inOutputBaseClassComponents);
ZELVO_CLASS_REGISTER(g_inOutputStreamDualClassDefinition, "net.zelvo.class.inoutputstreamdual", CLASS_KIND::NORMAL,
                     g_dualClassComponents);
ZELVO_CLASS_REGISTER(g_blockInputStreamClassDefinition, "net.zelvo.class.blockinputstream", CLASS_KIND::NORMAL,
                     g_blockClassComponents);

// ---------------------------------------------------------------------------------------------------------
// Making classes and streams
// ---------------------------------------------------------------------------------------------------------

Result<Class> MakeClassOnBase(const Id& baseClassId, const Id& classId, ComponentDefinition& component)
{
    ClassImpl* base = FindRegisteredClass(baseClassId);
    if (!base)
        return ClassNotRegisteredError(ZELVO_SOURCE_LOCATION, baseClassId);
    ClassImpl* made = ClassImpl::Alloc(classId, Int32(CLASS_KIND::NORMAL));
    if (!made)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    Class cls = Class::Adopt(made);
    Result<void> step = ClassImpl::AddComponents(made, base);
    if (step)
        step = ClassImpl::AddComponent(made, &component);
    if (step)
        step = ClassImpl::Finalize(made);
    if (!step)
        return step.GetError();
    return cls;
}

Result<IoDualInOutputStreamRef> CreateDualInOutputStream()
{
    DualStreamData* data = nullptr;
    Result<ObjectRef> made = CreateWithComponent(INOUTPUTSTREAMDUAL_CLASS_ID, g_inOutputStreamDualComponent, data);
    if (!made)
        return made.GetError();
    return IoDualInOutputStreamRef(std::move(made.GetValue()));
}

Result<InputStreamRef> CreateBlockInputStream(const Block<const Char>& bytes, Bool owned)
{
    BlockStreamData* data = nullptr;
    Result<ObjectRef> made = CreateWithComponent(BLOCKINPUTSTREAM_CLASS_ID, g_blockInputStreamComponent, data);
    if (!made)
        return made.GetError();
    data->bytes = bytes.GetFirst();
    data->size = Int64(bytes.GetCount());
    data->position = 0;
    data->owned = owned;
    return InputStreamRef(std::move(made.GetValue()));
}

namespace
{

Result<void*> CreateFromBlock(void*, const FactoryRecord*, FactoryArguments arguments)
{
    if (arguments.GetCount() < 2 || !arguments[0] || !arguments[1])
        return IllegalArgumentCondition(ZELVO_SOURCE_LOCATION, "arguments.GetCount() == 2");
    const auto& bytes = *static_cast<const Block<const Char>*>(arguments[0]);
    const Bool owned = *static_cast<const Bool*>(arguments[1]);
    Result<InputStreamRef> made = CreateBlockInputStream(bytes, owned);
    if (!made)
        return made.GetError();
    ObjectRef object = made.GetValue().GetObject();
    made.GetValue().Reset();
    return object.Disconnect();
}

void ReleaseMadeObject(void* object)
{
    PrivateReleaseObject(object);
}

} // namespace

Result<FactoryRef> CreateInputStreamFromBlockFactory()
{
    return FactoryFactoryImpl::PrivateCreate(&CreateFromBlock, nullptr, ZELVO_SOURCE_LOCATION, nullptr,
                                             &ReleaseMadeObject);
}

// ---------------------------------------------------------------------------------------------------------
// The holders
// ---------------------------------------------------------------------------------------------------------

template <typename STREAM> Result<STREAM*> UrlOrStream<STREAM>::GetStream()
{
    if (_error.IsSet())
        return _error;
    if (!_url.IsEmpty() && !_stream)
    {
        Result<STREAM> opened = [&]
        {
            if constexpr (std::is_same_v<STREAM, InputStreamRef>)
                return _url.OpenInputStream(_flags);
            else
                return _url.OpenOutputStream(_flags);
        }();
        if (!opened)
            return opened.GetError();
        _stream = std::move(opened.GetValue());
    }
    if (!_stream)
        return IllegalStateCondition(ZELVO_SOURCE_LOCATION, "_stream");
    return &_stream;
}

template <typename STREAM> Result<void> UrlOrStream<STREAM>::Close()
{
    if (!_url.IsEmpty() && _stream)
        return _stream.Close();
    return OK;
}

template class UrlOrStream<InputStreamRef>;
template class UrlOrStream<OutputStreamRef>;

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr, {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"})
