// The process layer's two error classes: "net.zelvo.error.systemprocessoperation" (an operation on another
// process failed) and "net.zelvo.error.systemprocesskilled" (for modules), each the error object with a component
// that only answers the class's own interface; their declarations with one prototype each, the makers, and the
// lazily made reference types.
#include "zelvo/atomicref.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/module.h"
#include "zelvo/objectsystem.h"
#include "zelvo/systemprocess.h"

namespace zelvo
{

namespace
{

// The entry pairs the interface with a null pointer and a count of 0, so this component adds no
// methods of its own. The error behaviour comes from g_errorObjectComponent, which the class lists
// beside it.
const ComponentMethods g_operationMethods[] = {{&SystemProcessOperationErrorInterface::_declaration, nullptr, 0}};
const EntityBase* const g_operationInterfaces[] = {&SystemProcessOperationErrorInterface::_declaration};
void SetupOperationError(ComponentDefinition& component)
{
    // The 1 here and the 1 in the template argument are written by hand. Both must follow the
    // array lengths when an interface or an entry is added.
    SetComponentMethods(component, g_operationInterfaces, 1, &BindComponentMethods<g_operationMethods, 1>);
}

const ComponentMethods g_killedMethods[] = {{&SystemProcessKilledErrorInterface::_declaration, nullptr, 0}};
const EntityBase* const g_killedInterfaces[] = {&SystemProcessKilledErrorInterface::_declaration};
void SetupKilledError(ComponentDefinition& component)
{
    SetComponentMethods(component, g_killedInterfaces, 1, &BindComponentMethods<g_killedMethods, 1>);
}

} // namespace

ZELVO_INTERFACE_DECLARE(SystemProcessOperationErrorInterface, "net.zelvo.interface.systemprocessoperationerror",
                        &ErrorInterface::_declaration);
ZELVO_INTERFACE_DEFINE(g_systemProcessOperationErrorInterfaceDefinition, SystemProcessOperationErrorInterface,
                       "net.zelvo.interface.systemprocessoperationerror", 0);
ZELVO_INTERFACE_DECLARE(SystemProcessKilledErrorInterface, "net.zelvo.interface.systemprocesskillederror",
                        &ErrorInterface::_declaration);
ZELVO_INTERFACE_DEFINE(g_systemProcessKilledErrorInterfaceDefinition, SystemProcessKilledErrorInterface,
                       "net.zelvo.interface.systemprocesskillederror", 0);

ZELVO_COMPONENT_REGISTER(g_systemProcessOperationComponent, "net.zelvo.error.systemprocessoperation",
                         &SetupOperationError);
ZELVO_COMPONENT_REGISTER(g_systemProcessKilledComponent, "net.zelvo.error.systemprocesskilled", &SetupKilledError);
namespace
{
// The list ends with a null pointer instead of carrying a count. g_errorObjectComponent has to
// stay in it, because InitProcessErrorPrototypes casts the created object to ErrorObject.
ComponentDefinition* const g_operationClassComponents[] = {&g_errorObjectComponent,
                                                           &g_systemProcessOperationComponent, nullptr};
ComponentDefinition* const g_killedClassComponents[] = {&g_errorObjectComponent, &g_systemProcessKilledComponent,
                                                        nullptr};
} // namespace
// The class id must equal the id of the matching entry in g_declarations, since
// InitProcessErrorPrototypes looks the class up by that id. With a differing id the lookup finds
// no class and the whole init fails.
ZELVO_CLASS_REGISTER(g_systemProcessOperationClassDefinition, "net.zelvo.error.systemprocessoperation",
                     CLASS_KIND::NORMAL, g_operationClassComponents);
ZELVO_CLASS_REGISTER(g_systemProcessKilledClassDefinition, "net.zelvo.error.systemprocesskilled", CLASS_KIND::NORMAL,
                     g_killedClassComponents);

namespace
{

// The two declarations, each holding the prototype of its class in its value word.
constinit EntityDefinition g_declarations[] = {
    MakeRecord<EntityDefinition>(EntityBase::TYPE::DECLARATION, Id::FromLiteral("net.zelvo.error.systemprocessoperation"),
                                 EntityBase::FLAG_DEFINITION),
    MakeRecord<EntityDefinition>(EntityBase::TYPE::DECLARATION, Id::FromLiteral("net.zelvo.error.systemprocesskilled"),
                                 EntityBase::FLAG_DEFINITION)};
// Sets the range of the init and free loops. The getters and makers below use the fixed indices 0
// (operation) and 1 (killed), so the order of the array matters and a new entry belongs at the
// end.
constexpr Int DECLARATION_COUNT = Int(sizeof(g_declarations) / sizeof(g_declarations[0]));

Result<DataType> MakeOperationErrorRefType()
{
    return MakeInterfaceReferenceType(PrivateGetInterfaceDataType(SystemProcessOperationErrorInterface::_declaration),
                                      SystemProcessOperationErrorInterface::_declaration._id, false);
}

Result<DataType> MakeKilledErrorRefType()
{
    return MakeInterfaceReferenceType(PrivateGetInterfaceDataType(SystemProcessKilledErrorInterface::_declaration),
                                      SystemProcessKilledErrorInterface::_declaration._id, false);
}

// Constant initialization makes both records ready before any dynamic initializer runs, so the
// static registration below can fill them whatever the order of the units.
constinit LazyDataTypeRecord g_operationErrorRefTypeRecord{};
constinit LazyDataTypeRecord g_killedErrorRefTypeRecord{};

} // namespace

// The id passed in is the one the constant initializer already stored in the entry. Only the
// declarations and the type records are set up here; the prototypes need registered classes and
// wait for InitProcessErrorPrototypes.
ZELVO_DETAIL_STATIC_INIT(
    for (EntityDefinition& declaration : g_declarations) InitEntityDefinition(declaration,
                                                                              EntityBase::TYPE::DECLARATION,
                                                                              declaration._id,
                                                                              ::zelvoFileRegistration.unit, __FILE__, 0);
    LazyDataTypeRecord::Register(g_operationErrorRefTypeRecord, &MakeOperationErrorRefType, g_kernelModule);
    LazyDataTypeRecord::Register(g_killedErrorRefTypeRecord, &MakeKilledErrorRefType, g_kernelModule))

namespace
{

// Views the declaration's value word as an Error, so the prototype needs no storage of its own.
// The index is not checked: callers pass 0, 1 or a loop index below DECLARATION_COUNT.
Error* PrototypeSlot(Int index)
{
    static_assert(sizeof(Error) == sizeof(g_declarations[0]._value), "the value word holds the prototype");
    return reinterpret_cast<Error*>(&g_declarations[index]._value);
}

void FreeProcessErrorPrototypes();

// A failed init is not recorded, so the shutdown would not free what it made: it drops the prototypes made so far.
Result<void> InitProcessErrorPrototypes()
{
    for (Int i = 0; i < DECLARATION_COUNT; ++i)
    {
        ClassImpl* cls = FindRegisteredClass(g_declarations[i]._id);
        if (!cls)
        {
            FreeProcessErrorPrototypes();
            return PrivateGetNullReturnError(0);
        }
        Result<ObjectRef> made = ClassImpl::Create(cls);
        if (!made)
        {
            // The error is taken out first, so that it can still be returned after the cleanup.
            Error error = made.GetError();
            FreeProcessErrorPrototypes();
            return error;
        }
        // Ownership moves from the created reference to the slot: Disconnect gives the object up
        // and Adopt takes it over, so the prototype outlives this loop pass.
        Error* slot = PrototypeSlot(i);
        *slot = Error::Adopt(static_cast<ErrorObject*>(made.GetValue().Disconnect()));
        // Comes after the assignment because it is handed the filled slot. The slot's address
        // stays valid for the whole run, as g_declarations has static storage.
        SetErrorPreallocation(*slot, slot);
    }
    return OK;
}

void FreeProcessErrorPrototypes()
{
    // Goes backwards through every slot, filled or not. If creation failed at index 1, slot 1 is
    // still empty and slot 0 holds the prototype to release.
    for (Int i = DECLARATION_COUNT - 1; i >= 0; --i)
        *PrototypeSlot(i) = nullptr;
}

// Shared path of the makers. A null message means that the caller gave none. Each call clones the
// prototype with its own location and message.
Error MakeFromPrototype(Int index, const SourceLocation& location, const String* message)
{
    const Error& prototype = *PrototypeSlot(index);
    // The slot is empty before the init has run, after a failed init and after the shutdown. The
    // caller then still gets an error, but a general one that is not cloned from the requested
    // class's prototype.
    if (!prototype)
        return CreateErrorWithMessage(location, "The process errors are not registered.");
    return CloneErrorObject(prototype, location, message);
}

} // namespace

const EntityBase& GetSystemProcessOperationErrorDeclaration()
{
    return g_declarations[0];
}

const EntityBase& GetSystemProcessKilledErrorDeclaration()
{
    return g_declarations[1];
}

Error CreateSystemProcessOperationError(const SourceLocation& location)
{
    return MakeFromPrototype(0, location, nullptr);
}

Error CreateSystemProcessOperationError(const SourceLocation& location, const String& message)
{
    return MakeFromPrototype(0, location, &message);
}

// Takes a pointer, unlike the operation maker's reference overload, so a caller without a message
// passes null.
Error CreateSystemProcessKilledError(const SourceLocation& location, const String* message)
{
    return MakeFromPrototype(1, location, message);
}

Result<DataType> GetSystemProcessOperationErrorRefType()
{
    // _type may be read only after Initialize has succeeded; a failure is handed to the caller
    // instead of an unfinished type.
    Result<void> made = LazyDataTypeRecord::Initialize(g_operationErrorRefTypeRecord, false);
    if (!made)
        return made.GetError();
    return g_operationErrorRefTypeRecord._type;
}

Result<DataType> GetSystemProcessKilledErrorRefType()
{
    Result<void> made = LazyDataTypeRecord::Initialize(g_killedErrorRefTypeRecord, false);
    if (!made)
        return made.GetError();
    return g_killedErrorRefTypeRecord._type;
}

} // namespace zelvo

// The two entries name what the init relies on: the class registry for FindRegisteredClass and the
// error object class on which both prototypes are built. The free function serves the shutdown as
// well as a failed init.
ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, &zelvo::InitProcessErrorPrototypes, &zelvo::FreeProcessErrorPrototypes,
                      {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"},
                      {zelvo::g_errorObjectClassDefinition, "zelvo/errortypes.h"})
