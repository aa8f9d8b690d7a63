// The handlers of the schemes "relative" (paths relative to another Url; UI names are its path) and "authority"
// (the host part of a Url, every default of the handler base).
#include "zelvo/iohandler.h"
#include "zelvo/module.h"
#include "zelvo/objectsystem.h"
#include "zelvo/registrybase.h"

namespace zelvo
{

namespace
{

template <typename F> const void* Fn(F function)
{
    return reinterpret_cast<const void*>(function);
}

const Id& RelativeScheme(const void*)
{
    return URL_SCHEME_RELATIVE;
}

const Id& AuthorityScheme(const void*)
{
    return URL_SCHEME_AUTHORITY;
}

// The Url's path stands where the base names the Url's text.
Result<String> RelativeConvertToUiName(const void*, const Url& url, UInt32 flags, const void*)
{
    return IoHandlerDefaults::ConvertToUiNameBy(url, flags, [](const Url& u) -> Result<String> { return u.GetPath(); });
}

const void* const g_relativeFunctions[] = {Fn(&RelativeScheme), nullptr, nullptr, nullptr, nullptr,
                                           nullptr,              nullptr, nullptr, nullptr, Fn(&RelativeConvertToUiName)};
const void* const g_authorityFunctions[] = {Fn(&AuthorityScheme), nullptr, nullptr, nullptr, nullptr,
                                            nullptr,               nullptr, nullptr, nullptr, nullptr};
static_assert(sizeof(g_relativeFunctions) / sizeof(g_relativeFunctions[0]) == IoHandlerInterface::METHOD_COUNT);
const ComponentMethods g_relativeMethods[] = {
    {&IoHandlerInterface::_declaration, g_relativeFunctions, IoHandlerInterface::METHOD_COUNT}};
const ComponentMethods g_authorityMethods[] = {
    {&IoHandlerInterface::_declaration, g_authorityFunctions, IoHandlerInterface::METHOD_COUNT}};
const EntityBase* const g_handlerInterfaces[] = {&IoHandlerInterface::_declaration};

void SetupRelativeHandler(ComponentDefinition& component)
{
    SetComponentMethods(component, g_handlerInterfaces, 1, &BindComponentMethods<g_relativeMethods, 1>);
}

void SetupAuthorityHandler(ComponentDefinition& component)
{
    SetComponentMethods(component, g_handlerInterfaces, 1, &BindComponentMethods<g_authorityMethods, 1>);
}

} // namespace

ZELVO_COMPONENT_REGISTER(g_relativeHandlerComponent, "net.zelvo.class.iohandlerrelative", &SetupRelativeHandler);
ZELVO_COMPONENT_REGISTER(g_authorityHandlerComponent, "net.zelvo.class.iohandlerauthority", &SetupAuthorityHandler);

namespace
{
Result<void> MakeRelativeEntry(EntityDefinition& definition)
{
    return MakeIoHandlerEntry(definition, g_relativeHandlerComponent);
}
Result<void> MakeAuthorityEntry(EntityDefinition& definition)
{
    return MakeIoHandlerEntry(definition, g_authorityHandlerComponent);
}
} // namespace

ZELVO_REGISTRY_ENTRY_REGISTER(g_relativeHandlerEntry, "net.zelvo.registry.iohandlers", "net.zelvo.iohandler.relative",
                              &MakeRelativeEntry);
ZELVO_REGISTRY_ENTRY_REGISTER(g_authorityHandlerEntry, "net.zelvo.registry.iohandlers",
                              "net.zelvo.iohandler.authority", &MakeAuthorityEntry);

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr, {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"},
                      {zelvo::g_ioHandlerBaseClassDefinition, "zelvo/iohandler.h"})
