// The handler of the scheme "file": system paths by the POSIX mapping, the removal of the last name with the root
// rules, the file connection, normalization (drive letters, the case rule) and UI names as system paths. Appending
// names takes the handler base's defaults.
#include "sys_posix/zelvo/posix_fileio.h"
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

// The base's normalization (dot segments alone for SCHEME_BASED), then an upper-case drive letter.
Result<Url> FileNormalize(const void*, const Url& url, NORMALIZEFLAGS flags)
{
    const Bool schemeBased = (flags & NORMALIZEFLAGS::SCHEME_BASED) != NORMALIZEFLAGS::NONE;
    Result<Url> normalized = IoHandlerDefaults::Normalize(url, schemeBased ? NORMALIZEFLAGS::PATH_SEGMENT : flags);
    if (!normalized)
        return normalized;
    Result<void> upper = SysUpperCaseDriveLetter(normalized.GetValue());
    if (!upper)
        return upper.GetError();
    return normalized;
}

// On a volume that neither tells cases apart nor keeps them, names are upper case; a failed query changes nothing.
Result<void> ApplyCaseRule(Url& url)
{
    Bool caseSensitive = true;
    Bool casePreserving = true;
    if (!SysGetVolumeCaseFlags(url, caseSensitive, casePreserving) || caseSensitive || casePreserving)
        return OK;
    return url.SetPath(url.GetPath().ToUpper(), true);
}

// Normalize with the case rule; a link (or a shortcut file) stands for its target, normalized through the target's
// own handler and cased again.
Result<Url> FileIoNormalize(const void* self, const Url& url, NORMALIZEFLAGS flags)
{
    Result<Url> normalized = FileNormalize(self, url, flags);
    if (!normalized)
        return normalized;
    const Bool cases = (flags & (NORMALIZEFLAGS::SCHEME_BASED | NORMALIZEFLAGS::CASE)) != NORMALIZEFLAGS::NONE;
    if (cases)
    {
        Result<void> cased = ApplyCaseRule(normalized.GetValue());
        if (!cased)
            return cased.GetError();
    }
    Url target;
    if (!SysResolveLink(normalized.GetValue(), target))
        return normalized;
    Result<Url> resolved = target.Normalize(flags);
    if (!resolved || !cases)
        return resolved;
    Result<void> cased = ApplyCaseRule(resolved.GetValue());
    if (!cased)
        return cased.GetError();
    return resolved;
}

// The system path stands where the base names the Url's text.
Result<String> FileConvertToUiName(const void*, const Url& url, UInt32 flags, const void*)
{
    return IoHandlerDefaults::ConvertToUiNameBy(url, flags, [](const Url& u) { return PosixGetSystemPath(u); });
}

const void* const g_fileFunctions[] = {Fn(&FileScheme), Fn(&FileSetSystemPath), Fn(&FileGetSystemPath),
                                       nullptr,         nullptr,                 Fn(&FileRemoveUrl),
                                       Fn(&FileOpenConnection), Fn(&FileNormalize), Fn(&FileIoNormalize),
                                       Fn(&FileConvertToUiName)};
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
