// The connection of "file" Urls: the connection base with the file-system operations of the POSIX layer for
// detection, attributes, times, deletion, folders (with their parents), copies, moves, renames and volume space.
// Streams and folder listings keep the base's defaults until the file streams and the file iterator serve them.
#include <iterator>

#include "sys_posix/zelvo/posix_fileio.h"
#include "zelvo/errorbase.h"
#include "zelvo/ioconnectionfile.h"
#include "zelvo/ioerror.h"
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

struct FileConnectionData
{
    void* self = nullptr;
    Url url;
};

const Url& UrlOf(const void* at)
{
    return static_cast<const FileConnectionData*>(at)->url;
}

IoConnectionRef ConnectionOf(const void* at)
{
    return IoConnectionRef(ObjectRef::Share(static_cast<const FileConnectionData*>(at)->self));
}

Bool IsSameUrl(const Url& a, const Url& b)
{
    return &a == &b || a.Compare(b, URLCOMPARE::DEFAULT) == COMPARERESULT::EQUAL;
}

const Url& FileGetUrl(const void* at)
{
    return UrlOf(at);
}

Result<Int64> FileContentLength(void* at)
{
    Result<InputStreamRef> input = ConnectionOf(at).OpenInputStream(OPENSTREAMFLAGS::NONE);
    if (!input)
        return input.GetError();
    Result<Int64> length = input.GetValue().BytesAvailable();
    (void)input.GetValue().Close();
    return length;
}

IODETECT FileDetect(void* at)
{
    Result<IODETECT> detected = SysDetect(UrlOf(at));
    return detected ? detected.GetValue() : IODETECT::NONEXISTENT;
}

Result<IOATTRIBUTES> FileGetAttributes(void* at)
{
    return SysGetAttributes(UrlOf(at));
}

Result<void> FileSetAttributes(void* at, IOATTRIBUTES values, IOATTRIBUTES mask)
{
    return SysSetAttributes(UrlOf(at), values, mask);
}

Result<UniversalDateTime> FileGetTime(void* at, IOTIMEMODE mode)
{
    return SysGetTime(UrlOf(at), mode);
}

Result<void> FileSetTime(void* at, IOTIMEMODE mode, const UniversalDateTime& time)
{
    return SysSetTime(UrlOf(at), mode, time);
}

Result<void> FileDelete(void* at, Bool removeWriteProtection)
{
    return SysDelete(UrlOf(at), removeWriteProtection);
}

// A missing parent is made first through the Url layer (which reaches this operation again for it), so the whole
// chain is made and the array lists parents before their children. A parent that is a link counts as a folder:
// the system call decides whether it leads to one.
Result<void> FileCreateDirectory(void* at, Bool createParents, BaseArray<Url>* created)
{
    const Url& url = UrlOf(at);
    const Url parent = url.GetDirectory();
    if (parent.IsEmpty())
        return IoErrorWithUrl(ZELVO_SOURCE_LOCATION, url, "IoCreateDirectory empty path");
    const IODETECT kind = parent.IoDetect();
    if (kind != IODETECT::DIRECTORY && kind != IODETECT::LINK)
    {
        if (!createParents)
        {
            String message = StringFromCString("Directory ");
            (void)message.Append(parent.ToString());
            (void)message.AppendUtf8(" does not exist");
            return IoErrorWithUrl(ZELVO_SOURCE_LOCATION, parent, message);
        }
        Result<void> parents = parent.IoCreateDirectory(true, created);
        if (!parents)
            return parents;
    }
    Result<void> made = SysCreateDirectory(url);
    if (!made)
        return made;
    if (created && !created->Append(url))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    return OK;
}

// Onto itself nothing happens (an error when the file is missing); the caller goes on otherwise.
Result<Bool> HandledAsSameUrl(const Url& url, const Url& destination)
{
    if (!IsSameUrl(destination, url))
        return false;
    Result<IODETECT> detected = SysDetect(url);
    if (!detected || detected.GetValue() == IODETECT::NONEXISTENT)
        return IoErrorWithUrl(ZELVO_SOURCE_LOCATION, url, "Url does not exist.");
    return true;
}

Result<void> FileCopyFileProgress(void* at, const Url& destination, Bool overwrite, Bool removeWriteProtection,
                                  const CopyProgressDelegate& progress)
{
    const Url& url = UrlOf(at);
    Result<Bool> same = HandledAsSameUrl(url, destination);
    if (!same || same.GetValue())
        return same ? Result<void>(OK) : Result<void>(same.GetError());
    if (destination.GetScheme() == URL_SCHEME_FILE)
        return SysCopyFile(url, destination, overwrite, removeWriteProtection, progress);
    return IoConnectionDefaults::IoCopyFileProgress(ConnectionOf(at), destination, overwrite, removeWriteProtection,
                                                    progress);
}

Result<void> FileMove(void* at, const Url& destination)
{
    const Url& url = UrlOf(at);
    Result<Bool> same = HandledAsSameUrl(url, destination);
    if (!same || same.GetValue())
        return same ? Result<void>(OK) : Result<void>(same.GetError());
    if (destination.GetScheme() == URL_SCHEME_FILE)
        return SysMoveFile(url, destination);
    return IoConnectionDefaults::IoMove(ConnectionOf(at), destination);
}

Result<void> FileRename(void* at, const Url& destination)
{
    if (destination.GetScheme() == URL_SCHEME_FILE)
        return SysRename(UrlOf(at), destination);
    return CreateFunctionNotImplementedError(ZELVO_SOURCE_LOCATION);
}

Result<void> FileFreeVolumeSpace(void* at, Int64& available, Int64& total)
{
    return SysGetFreeVolumeSpace(UrlOf(at), available, total);
}

const void* const g_fileConnectionFunctions[] = {Fn(&FileGetUrl),
                                                 nullptr,
                                                 nullptr,
                                                 nullptr,
                                                 nullptr,
                                                 Fn(&FileContentLength),
                                                 Fn(&FileDetect),
                                                 Fn(&FileGetAttributes),
                                                 Fn(&FileSetAttributes),
                                                 Fn(&FileGetTime),
                                                 Fn(&FileSetTime),
                                                 Fn(&FileDelete),
                                                 Fn(&FileCreateDirectory),
                                                 nullptr,
                                                 Fn(&FileCopyFileProgress),
                                                 Fn(&FileMove),
                                                 Fn(&FileRename),
                                                 Fn(&FileFreeVolumeSpace),
                                                 nullptr};
static_assert(std::size(g_fileConnectionFunctions) == IoConnectionInterface::METHOD_COUNT);
const ComponentMethods g_fileConnectionMethods[] = {
    {&IoConnectionInterface::_declaration, g_fileConnectionFunctions, IoConnectionInterface::METHOD_COUNT}};
const EntityBase* const g_fileConnectionInterfaces[] = {&IoConnectionInterface::_declaration};

void SetupFileConnection(ComponentDefinition& component)
{
    SetComponentMethods(component, g_fileConnectionInterfaces, 1, &BindComponentMethods<g_fileConnectionMethods, 1>);
    SetComponentDataOperations<FileConnectionData>(component);
    component._selfPtrOffset = 0;
}

} // namespace

ZELVO_COMPONENT_REGISTER(g_ioConnectionFileComponent, "net.zelvo.class.ioconnectionfile", &SetupFileConnection);

namespace
{
ComponentDefinition* const g_fileConnectionClassComponents[] = {
    &g_dataDictionaryObjectComponent, &g_ioConnectionBaseComponent, &g_ioConnectionFileComponent, nullptr};
} // namespace

ZELVO_CLASS_REGISTER(g_ioConnectionFileClassDefinition, "net.zelvo.class.ioconnectionfile", CLASS_KIND::NORMAL,
                     g_fileConnectionClassComponents);

Result<IoConnectionRef> OpenFileConnection(const Url& url)
{
    ClassImpl* cls = FindRegisteredClass(IOCONNECTIONFILE_CLASS_ID);
    if (!cls)
        return CreateStandardErrorWithMessage(CORE_ERROR::UNRESOLVED, ZELVO_SOURCE_LOCATION,
                                              "The class net.zelvo.class.ioconnectionfile is not registered.");
    Result<ObjectRef> made = ClassImpl::Create(cls);
    if (!made)
        return made.GetError();
    void* object = made.GetValue().GetPointer();
    const ComponentInfo* entry = PrivateFindInterfaceEntry(GetObjectClassInfo(object), &g_ioConnectionFileComponent);
    if (!entry)
        return CreateUnexpectedError(ZELVO_SOURCE_LOCATION);
    reinterpret_cast<FileConnectionData*>(static_cast<Char*>(object) + entry->_offset)->url = url;
    return IoConnectionRef(std::move(made.GetValue()));
}

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr, {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"})
