// The handler of the scheme "file": system paths by the POSIX mapping, and the removal of the last name with the
// root rules, and the file connection. Everything else takes the handler base's defaults.
#include "sys_posix/zelvo/posix_path.h"
#include "zelvo/ioconnectionfile.h"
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

const Id& FileScheme(const void*)
{
    return URL_SCHEME_FILE;
}

Result<void> FileSetSystemPath(const void*, Url& url, const String& systemPath)
{
    return PosixSetSystemPath(url, systemPath);
}

Result<String> FileGetSystemPath(const void*, const Url& url)
{
    return PosixGetSystemPath(url);
}

Result<void> FileRemoveUrl(const void*, Url& url)
{
    return PosixRemoveUrl(url);
}

Result<IoConnectionRef> FileOpenConnection(const void*, const Url& url)
{
    return OpenFileConnection(url);
}

const void* const g_fileFunctions[] = {Fn(&FileScheme), Fn(&FileSetSystemPath), Fn(&FileGetSystemPath),
                                       nullptr,         nullptr,                 Fn(&FileRemoveUrl),
                                       Fn(&FileOpenConnection), nullptr,         nullptr,
                                       nullptr};
static_assert(sizeof(g_fileFunctions) / sizeof(g_fileFunctions[0]) == IoHandlerInterface::METHOD_COUNT);
const ComponentMethods g_fileMethods[] = {
    {&IoHandlerInterface::_declaration, g_fileFunctions, IoHandlerInterface::METHOD_COUNT}};
const EntityBase* const g_fileHandlerInterfaces[] = {&IoHandlerInterface::_declaration};

void SetupFileHandler(ComponentDefinition& component)
{
    SetComponentMethods(component, g_fileHandlerInterfaces, 1, &BindComponentMethods<g_fileMethods, 1>);
}

} // namespace

ZELVO_COMPONENT_REGISTER(g_fileHandlerComponent, "net.zelvo.class.iohandlerobjectfile", &SetupFileHandler);

namespace
{
Result<void> MakeFileEntry(EntityDefinition& definition)
{
    return MakeIoHandlerEntry(definition, g_fileHandlerComponent);
}
} // namespace

ZELVO_REGISTRY_ENTRY_REGISTER(g_fileHandlerEntry, "net.zelvo.registry.iohandlers", "net.zelvo.iohandler.file",
                              &MakeFileEntry);

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr, {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"},
                      {zelvo::g_ioHandlerBaseClassDefinition, "zelvo/iohandler.h"})
