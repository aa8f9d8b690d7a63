// Factories: the factory interface and component, the class of factory objects, early factories, making them
// from functions or delegates, their counting, Factory::Create, and the text of a delegate's argument count error.
#include "zelvo/factory.h"

#include <new>

#include "zelvo/corehooks.h"
#include "zelvo/errorbase.h"
#include "zelvo/formatargs.h"
#include "zelvo/id.h"
#include "zelvo/module.h"
#include "zelvo/refcount.h"
#include "zelvo/registration.h"

namespace zelvo
{

namespace
{

constexpr SourceLocation LOCATION_CREATE{"factory_impl", 1, nullptr};
constexpr SourceLocation LOCATION_RECORD{"factory_impl", 2, nullptr};

// The factory component's data: the self pointer the class model writes, then the factory proper.
struct FactoryData
{
    void* self = nullptr;
    FactoryFunctionRecord functions{};
    SourceLocation location{};
    // The delegates of a factory made by FactoryFactory::PrivateCreate (whose user data is this data); empty
    // otherwise.
    FactoryFactory::CreateDelegate createDelegate;
    FactoryFactory::InitDelegate initDelegate;
};

// A counted block (count word in front). Its first word is null where an object has its class info, which is
// how an early factory is told from a factory object.
struct EarlyFactory
{
    void* noClassInfo = nullptr;
    FactoryData data;
};

FactoryData& DataOf(void* self)
{
    return *static_cast<FactoryData*>(self);
}

const FactoryData& DataOf(const void* self)
{
    return *static_cast<const FactoryData*>(self);
}

Bool IsEarly(const FactoryRecord* factory)
{
    return *reinterpret_cast<void* const*>(factory) == nullptr;
}

const EarlyFactory* AsEarly(const FactoryRecord* factory)
{
    return reinterpret_cast<const EarlyFactory*>(factory);
}

void ReleaseMade(void* made)
{
    (void)ReleaseCountedBlock(made);
}

// ---------------------------------------------------------------------------------------------------------
// The factory component
// ---------------------------------------------------------------------------------------------------------

const FactoryFunctionRecord* FactoryGetDelegate(const void* self)
{
    const FactoryData& data = DataOf(self);
    return data.functions.create ? &data.functions : nullptr;
}

const SourceLocation* FactoryGetLocation(const void* self)
{
    return &DataOf(self).location;
}

// A copy calls what the source calls; a factory of delegates gets copies of them, with itself as user data.
Result<void> FactoryCopyFrom(void* destination, const void* source, const ComponentDefinition&)
{
    if (destination == source)
        return OK;
    FactoryData& to = DataOf(destination);
    const FactoryData& from = DataOf(source);
    Result<void> copied = to.createDelegate.CopyFrom(from.createDelegate);
    if (copied)
        copied = to.initDelegate.CopyFrom(from.initDelegate);
    if (!copied)
    {
        to.createDelegate.Destroy();
        to.initDelegate.Destroy();
        to.functions = FactoryFunctionRecord{};
        return copied;
    }
    to.functions = from.functions;
    if (from.functions.userData == static_cast<const void*>(&from))
        to.functions.userData = &to;
    to.location = from.location;
    return OK;
}

template <typename F> const void* Fn(F function)
{
    return reinterpret_cast<const void*>(function);
}

const void* const g_factoryFunctions[] = {Fn(&FactoryGetDelegate), Fn(&FactoryGetLocation)};
const ComponentMethods g_factoryMethods[] = {{&FactoryInterface::_declaration, g_factoryFunctions,
                                              Int(sizeof(g_factoryFunctions) / sizeof(g_factoryFunctions[0]))}};
const EntityBase* const g_factoryInterfaces[] = {&FactoryInterface::_declaration};

void SetupFactoryComponent(ComponentDefinition& component)
{
    SetComponentMethods(component, g_factoryInterfaces, 1, &BindComponentMethods<g_factoryMethods, 1>);
    SetComponentDataOperations<FactoryData>(component);
    component._copyFrom = &FactoryCopyFrom;
    component._selfPtrOffset = 0;
}

// The entry of a method of the factory interface in the object's class, or null.
const MethodEntry* FactoryEntry(const FactoryRecord* factory, Int index)
{
    const MethodEntry* entry = GetObjectMethodEntry(factory, FactoryInterface::_declaration, index);
    return entry && entry->function ? entry : nullptr;
}

// ---------------------------------------------------------------------------------------------------------
// Making factories
// ---------------------------------------------------------------------------------------------------------

// A new factory with one reference and its data, which the caller fills: an object while the factory class is
// registered, an early factory otherwise.
Result<FactoryRecord*> NewFactory(const SourceLocation& location, FactoryData*& data)
{
    if (ClassImpl* cls = FindRegisteredClass(FACTORY_CLASS_ID))
    {
        Result<ObjectRef> made = ClassImpl::Create(cls);
        if (!made)
            return made.GetError();
        void* object = made.GetValue().GetPointer();
        const ComponentInfo* entry = PrivateFindInterfaceEntry(GetObjectClassInfo(object), &g_factoryComponent);
        if (!entry)
            return CreateUnexpectedError(location);
        data = &DataOf(static_cast<Char*>(object) + entry->_offset);
        return static_cast<FactoryRecord*>(made.GetValue().Disconnect());
    }
    void* block = HookAlloc(Int(sizeof(EarlyFactory)), false, &LOCATION_RECORD);
    if (!block)
        return CreateOutOfMemoryError(location);
    auto* early = new (block) EarlyFactory{};
    SetReferenceCountWord(early, REFERENCE_ONE);
    data = &early->data;
    return reinterpret_cast<FactoryRecord*>(early);
}

void FillFactory(FactoryData& data, const FactoryFunctionRecord& functions, const SourceLocation& location)
{
    data.functions = functions;
    if (!data.functions.release)
        data.functions.release = &ReleaseMade;
    data.location = location;
}

// The functions of a factory made from delegates: the user data is the factory's data.
Result<void*> CreateThroughDelegate(void* userData, const FactoryRecord*, FactoryArguments arguments)
{
    return static_cast<const FactoryData*>(userData)->createDelegate(arguments);
}

Result<void> InitThroughDelegate(void* userData, void* made, FactoryArguments arguments)
{
    return static_cast<const FactoryData*>(userData)->initDelegate(made, arguments);
}

} // namespace

void FactoryRef::AddRecordReference(FactoryRecord* record)
{
    if (record)
        AddReference(record);
}

void FactoryRef::ReleaseRecord(FactoryRecord* record)
{
    if (!record)
        return;
    if (!IsEarly(record))
    {
        PrivateReleaseObject(record);
        return;
    }
    if (!ReleaseReference(record))
        return;
    auto* early = reinterpret_cast<EarlyFactory*>(record);
    early->~EarlyFactory();
    HookFree(early);
}

void* FactoryRef::GetObject() const
{
    return _record && !IsEarly(_record) ? static_cast<void*>(_record) : nullptr;
}

DataDictionaryObjectRef FactoryRef::GetAttributes() const
{
    return DataDictionaryObjectRef::Share(GetObject());
}

Result<void*> Factory::Create(const FactoryRecord* factory, FactoryArguments arguments)
{
    // Both refusals become the thread's current error as well.
    if (factory && !IsEarly(factory) && !FactoryEntry(factory, FactoryInterface::PrivateGetDelegate))
        return SetCurrentError(
            IllegalArgumentErrorWithMessage(LOCATION_CREATE, "Object doesn't implement net.zelvo.interface.factory."));
    const FactoryFunctionRecord* functions = PrivateGetDelegate(factory);
    if (!functions)
        return SetCurrentError(NullptrError::Create(LOCATION_CREATE, "Factory is nullptr."));
    Result<void*> made = functions->create(functions->userData, factory, arguments);
    if (!made || !functions->init)
        return made;
    Result<void> initialized = functions->init(functions->userData, made.GetValue(), arguments);
    if (initialized)
        return made;
    functions->release(made.GetValue());
    return initialized.GetError();
}

const FactoryFunctionRecord* Factory::PrivateGetDelegate(const FactoryRecord* factory)
{
    if (!factory)
        return nullptr;
    if (IsEarly(factory))
        return FactoryGetDelegate(&AsEarly(factory)->data);
    const MethodEntry* entry = FactoryEntry(factory, FactoryInterface::PrivateGetDelegate);
    if (!entry)
        return nullptr;
    return MethodFunction<FactoryInterface::PrivateGetDelegateFn>(*entry)(reinterpret_cast<const Char*>(factory) +
                                                                          entry->adjustment);
}

const SourceLocation* Factory::GetLocation(const FactoryRecord* factory)
{
    if (!factory)
        return nullptr;
    if (IsEarly(factory))
        return FactoryGetLocation(&AsEarly(factory)->data);
    const MethodEntry* entry = FactoryEntry(factory, FactoryInterface::GetLocation);
    if (!entry)
        return nullptr;
    return MethodFunction<FactoryInterface::GetLocationFn>(*entry)(reinterpret_cast<const Char*>(factory) +
                                                                   entry->adjustment);
}

Bool Factory::IsEarlyFactory(const FactoryRecord* factory)
{
    return factory && IsEarly(factory);
}

Result<FactoryRef> FactoryFactoryImpl::PrivateCreate(FactoryCreateFunction create, FactoryInitFunction init,
                                                     const SourceLocation& location, void* userData,
                                                     FactoryReleaseFunction release)
{
    FactoryData* data = nullptr;
    Result<FactoryRecord*> record = NewFactory(location, data);
    if (!record)
        return record.GetError();
    FillFactory(*data, FactoryFunctionRecord{create, init, userData, release}, location);
    return FactoryRef::Adopt(record.GetValue());
}

Result<FactoryRef> FactoryFactory::PrivateCreate(CreateDelegate&& create, InitDelegate&& init,
                                                 const SourceLocation& location, FactoryReleaseFunction release)
{
    // Taken over here, so that the caller's delegates are empty whatever the outcome.
    CreateDelegate createDelegate(std::move(create));
    InitDelegate initDelegate(std::move(init));
    FactoryData* data = nullptr;
    Result<FactoryRecord*> record = NewFactory(location, data);
    if (!record)
        return record.GetError();
    FillFactory(*data,
                FactoryFunctionRecord{createDelegate.IsEmpty() ? nullptr : &CreateThroughDelegate,
                                      initDelegate.IsEmpty() ? nullptr : &InitThroughDelegate, data, release},
                location);
    data->createDelegate = std::move(createDelegate);
    data->initDelegate = std::move(initDelegate);
    return FactoryRef::Adopt(record.GetValue());
}

FormattedString* FormatArgumentCountError(const Char* format, const Char* name, Int expected, Int given)
{
    return FormatText(format, name, expected, given);
}

FormattedString* FormatArgumentCountError(const Char* format, const Id& name, Int expected, Int given)
{
    return FormatText(format, name, expected, given);
}

ZELVO_INTERFACE_DECLARE(FactoryInterface, "net.zelvo.interface.factory", &ObjectInterface::_declaration);
ZELVO_INTERFACE_DEFINE(g_factoryInterfaceDefinition, FactoryInterface, "net.zelvo.interface.factory", 0);
ZELVO_COMPONENT_REGISTER(g_factoryComponent, "net.zelvo.component.factory", &SetupFactoryComponent);

namespace
{
// The attributes first, so that a class built on this one may override the factory's functions.
ComponentDefinition* const g_factoryClassComponents[] = {&g_dataDictionaryObjectComponent, &g_factoryComponent,
                                                         nullptr};
} // namespace

ZELVO_CLASS_REGISTER(g_factoryClassDefinition, "net.zelvo.class.factory", CLASS_KIND::NORMAL, g_factoryClassComponents);

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr, {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"})
