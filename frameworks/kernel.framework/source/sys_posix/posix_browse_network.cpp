// The scheme "network": the root lists the servers, a server lists its shares, both through the shell walker over
// the network folder; a Url with two or more components (a share or something in it) is worked on as the "file" Url
// of the same path, while the Urls a listing reports stay "network" Urls. The handler, the connection and the browse
// are built on the file handler, the file connection and the file browse.
#include <iterator>
#include <type_traits>

#include "sys_posix/zelvo/posix_browse_files.h"
#include "sys_posix/zelvo/posix_browse_pipl.h"
#include "zelvo/componentobject.h"
#include "zelvo/datadictionary.h"
#include "zelvo/errorbase.h"
#include "zelvo/iobrowse.h"
#include "zelvo/ioconnectionfile.h"
#include "zelvo/ioerror.h"
#include "zelvo/iohandler.h"
#include "zelvo/module.h"
#include "zelvo/objectsystem.h"
#include "zelvo/registrybase.h"

namespace zelvo
{

extern constinit ComponentDefinition g_networkHandlerComponent;
extern constinit ComponentDefinition g_ioConnectionNetworkComponent;
extern constinit ComponentDefinition g_ioNetworkBrowseComponent;

namespace
{

constexpr Id NETWORK_SCHEME = Id::FromLiteral("network");
constexpr Id IOCONNECTIONNETWORK_CLASS_ID = Id::FromLiteral("net.zelvo.class.ioconnectionnetwork");
constexpr Id IONETWORKBROWSE_CLASS_ID = Id::FromLiteral("net.zelvo.class.ionetworkbrowse");
constexpr Id NETWORK_HANDLER_CLASS_ID = Id::FromLiteral("net.zelvo.iohandler.network");

constexpr UInt32 NETWORK_ENUMERATION = SHELL_ENUM_FOLDERS | SHELL_ENUM_NONFOLDERS;
constexpr UInt32 NETWORK_ATTRIBUTES =
    SHELL_ATTR_FILESYSTEM | SHELL_ATTR_FOLDER | SHELL_ATTR_FILESYSANCESTOR | SHELL_ATTR_STREAM;
constexpr UInt32 NETWORK_LISTED =
    SHELL_ATTR_HASSUBFOLDER | SHELL_ATTR_FILESYSTEM | SHELL_ATTR_FILESYSANCESTOR | SHELL_ATTR_STREAM;
constexpr UInt32 NETWORK_FOLDERS = SHELL_ATTR_HASSUBFOLDER | SHELL_ATTR_FILESYSTEM | SHELL_ATTR_FILESYSANCESTOR;

Bool NetworkSkip(UInt32 attributes)
{
    return (attributes & NETWORK_LISTED) == 0;
}

Bool NetworkDirectory(UInt32 attributes)
{
    return (attributes & NETWORK_FOLDERS) != 0 && (attributes & SHELL_ATTR_STREAM) == 0;
}

template <typename F> const void* Fn(F function)
{
    return reinterpret_cast<const void*>(function);
}

// The entry of the components before component for one method of the interface (null when none implements it).
const MethodEntry* SuperOf(const void* object, const ComponentDefinition& component, const EntityBase& interface,
                           Int method)
{
    const MethodEntry* super = PrivateGetSuperEntry(object, component, interface, method);
    return super && super->function ? super : nullptr;
}

template <typename FN, typename... ARGS>
auto CallSuper(const void* object, const ComponentDefinition& component, const EntityBase& interface, Int method,
               ARGS&&... arguments)
{
    const MethodEntry* super = SuperOf(object, component, interface, method);
    using R = decltype(MethodFunction<FN>(*super)(nullptr, std::forward<ARGS>(arguments)...));
    // Without an operation before this component: the answers of a null reference.
    if (!super)
    {
        if constexpr (std::is_constructible_v<R, Error>)
            return R(CreateFunctionNotImplementedError(ZELVO_SOURCE_LOCATION));
        else if constexpr (std::is_same_v<R, IODETECT>)
            return IODETECT::ERRORSTATE;
        else if constexpr (std::is_same_v<R, Int64>)
            return R(-1);
        else
            return R{};
    }
    return MethodFunction<FN>(*super)(const_cast<Char*>(static_cast<const Char*>(object)) + super->adjustment,
                                      std::forward<ARGS>(arguments)...);
}

// ---------------------------------------------------------------------------------------------------------
// The handler
// ---------------------------------------------------------------------------------------------------------

const Id& NetworkScheme(const void*)
{
    return NETWORK_SCHEME;
}

// A name appended to a "network" Url names a share or something in it: a "file" Url.
Result<void> ToFileWhenNamed(Result<void> appended, Url& url)
{
    if (!appended || url.GetPath().IsEmpty())
        return appended;
    return url.SetScheme(URL_SCHEME_FILE);
}

Result<void> NetworkAppendUrl(const void* at, Url& url, const String& name)
{
    const void* object = GetObjectOfComponent(at, g_networkHandlerComponent);
    return ToFileWhenNamed(CallSuper<IoHandlerInterface::AppendUrlFn>(object, g_networkHandlerComponent,
                                                                      IoHandlerInterface::_declaration,
                                                                      IoHandlerInterface::AppendUrl, url, name),
                           url);
}

Result<void> NetworkAppendRelativeUrl(const void* at, Url& url, const Url& relative)
{
    const void* object = GetObjectOfComponent(at, g_networkHandlerComponent);
    return ToFileWhenNamed(CallSuper<IoHandlerInterface::AppendRelativeUrlFn>(
                               object, g_networkHandlerComponent, IoHandlerInterface::_declaration,
                               IoHandlerInterface::AppendRelativeUrl, url, relative),
                           url);
}

Result<IoConnectionRef> OpenNetworkConnection(const Url& url);

Result<IoConnectionRef> NetworkOpenConnection(const void*, const Url& url)
{
    return OpenNetworkConnection(url);
}

const void* const g_networkHandlerFunctions[] = {Fn(&NetworkScheme),
                                                 nullptr,
                                                 nullptr,
                                                 Fn(&NetworkAppendUrl),
                                                 Fn(&NetworkAppendRelativeUrl),
                                                 nullptr,
                                                 Fn(&NetworkOpenConnection),
                                                 nullptr,
                                                 nullptr,
                                                 nullptr};
static_assert(std::size(g_networkHandlerFunctions) == IoHandlerInterface::METHOD_COUNT);
const ComponentMethods g_networkHandlerMethods[] = {
    {&IoHandlerInterface::_declaration, g_networkHandlerFunctions, IoHandlerInterface::METHOD_COUNT}};
const EntityBase* const g_networkHandlerInterfaces[] = {&IoHandlerInterface::_declaration};

void SetupNetworkHandler(ComponentDefinition& component)
{
    SetComponentMethods(component, g_networkHandlerInterfaces, 1, &BindComponentMethods<g_networkHandlerMethods, 1>);
    ComponentDefinition::AddImplementedMethod(component, IoHandlerInterface::_declaration,
                                              IoHandlerInterface::AppendUrl);
    ComponentDefinition::AddImplementedMethod(component, IoHandlerInterface::_declaration,
                                              IoHandlerInterface::AppendRelativeUrl);
}

// ---------------------------------------------------------------------------------------------------------
// The connection
// ---------------------------------------------------------------------------------------------------------

struct NetworkConnectionData
{
    void* self = nullptr;
    Url url;
};

const NetworkConnectionData& ConnectionDataOf(const void* at)
{
    return *static_cast<const NetworkConnectionData*>(at);
}

Bool IsNetworkUrl(const void* at)
{
    return ConnectionDataOf(at).url.GetScheme() == NETWORK_SCHEME;
}

const Url& NetworkConnectionUrl(const void* at)
{
    return ConnectionDataOf(at).url;
}

Result<IoBrowseRef> CreateNetworkBrowse(const IoConnectionRef& connection, Int flags);

Result<IoBrowseRef> NetworkConnectionBrowse(void* at, Int flags)
{
    return CreateNetworkBrowse(IoConnectionRef(ObjectRef::Share(ConnectionDataOf(at).self)), flags);
}

IODETECT NetworkConnectionDetect(void* at)
{
    if (IsNetworkUrl(at))
        return IODETECT::ERRORSTATE;
    return CallSuper<IoConnectionInterface::IoDetectFn>(ConnectionDataOf(at).self, g_ioConnectionNetworkComponent,
                                                        IoConnectionInterface::_declaration,
                                                        IoConnectionInterface::IoDetect);
}

Result<IOATTRIBUTES> NetworkConnectionAttributes(void* at)
{
    if (IsNetworkUrl(at))
        return IOATTRIBUTES(0);
    return CallSuper<IoConnectionInterface::IoGetAttributesFn>(
        ConnectionDataOf(at).self, g_ioConnectionNetworkComponent, IoConnectionInterface::_declaration,
        IoConnectionInterface::IoGetAttributes);
}

// Streams, times, deletion, folders, copies, moves, renames, free space and showing in the desktop are the file
// connection's, on the stored Url.
const void* const g_networkConnectionFunctions[] = {Fn(&NetworkConnectionUrl),
                                                    Fn(&NetworkConnectionBrowse),
                                                    nullptr,
                                                    nullptr,
                                                    nullptr,
                                                    nullptr,
                                                    Fn(&NetworkConnectionDetect),
                                                    Fn(&NetworkConnectionAttributes),
                                                    nullptr,
                                                    nullptr,
                                                    nullptr,
                                                    nullptr,
                                                    nullptr,
                                                    nullptr,
                                                    nullptr,
                                                    nullptr,
                                                    nullptr,
                                                    nullptr,
                                                    nullptr};
static_assert(std::size(g_networkConnectionFunctions) == IoConnectionInterface::METHOD_COUNT);
const ComponentMethods g_networkConnectionMethods[] = {
    {&IoConnectionInterface::_declaration, g_networkConnectionFunctions, IoConnectionInterface::METHOD_COUNT}};
const EntityBase* const g_networkConnectionInterfaces[] = {&IoConnectionInterface::_declaration};

void SetupNetworkConnection(ComponentDefinition& component)
{
    SetComponentMethods(component, g_networkConnectionInterfaces, 1,
                        &BindComponentMethods<g_networkConnectionMethods, 1>);
    SetComponentDataOperations<NetworkConnectionData>(component);
    component._copyFrom = nullptr;
    component._selfPtrOffset = 0;
    ComponentDefinition::AddImplementedMethod(component, IoConnectionInterface::_declaration,
                                              IoConnectionInterface::IoDetect);
    ComponentDefinition::AddImplementedMethod(component, IoConnectionInterface::_declaration,
                                              IoConnectionInterface::IoGetAttributes);
}

// ---------------------------------------------------------------------------------------------------------
// The browse
// ---------------------------------------------------------------------------------------------------------

struct NetworkWalker : PidlBrowseState
{
    NetworkWalker()
        : PidlBrowseState(SHELL_ROOT_NETWORK, NETWORK_ENUMERATION, NETWORK_ATTRIBUTES, &NetworkSkip, &NetworkDirectory)
    {
    }
};

struct NetworkBrowseData
{
    void* self = nullptr;
    NetworkWalker walker;
    Url basePath;
    Url currentPath;
    IoConnectionRef connection;
    Bool delegating = false;
    Int flags = 0;
};

NetworkBrowseData& BrowseOf(const void* at)
{
    return *static_cast<NetworkBrowseData*>(const_cast<void*>(at));
}

// The file browse's operation of the slot, on this object.
template <typename FN, typename... ARGS> auto FileBrowseCall(const void* at, Int method, ARGS&&... arguments)
{
    return CallSuper<FN>(BrowseOf(at).self, g_ioNetworkBrowseComponent, IoBrowseInterface::_declaration, method,
                         std::forward<ARGS>(arguments)...);
}

Result<void> NetworkBrowseNext(void* at)
{
    NetworkBrowseData& data = BrowseOf(at);
    if (data.delegating)
        return FileBrowseCall<IoBrowseInterface::GetNextFn>(at, IoBrowseInterface::GetNext);
    if (Result<void> next = data.walker.Next(); !next)
        return next;
    if (!data.walker.HasEntry())
        return OK;
    Url parsed = data.walker.GetParseNameUrl();
    if (data.basePath.IsEmpty())
    {
        // The network root: the server's own Url in this scheme.
        data.currentPath = std::move(parsed);
        return data.currentPath.SetScheme(NETWORK_SCHEME);
    }
    data.currentPath = data.basePath;
    Result<void> appended = data.currentPath.Append(parsed.GetName());
    if (!appended)
        data.currentPath.Reset();
    return appended;
}

Result<void> NetworkBrowseReset(void* at)
{
    NetworkBrowseData& data = BrowseOf(at);
    if (data.delegating)
        return FileBrowseCall<IoBrowseInterface::ResetFn>(at, IoBrowseInterface::Reset);
    data.currentPath.Reset();
    if (Result<void> opened = data.walker.OpenFolder(data.basePath); !opened)
        return opened;
    return NetworkBrowseNext(at);
}

Result<void> NetworkBrowseInit(void* at, const IoConnectionRef& connection, Int flags)
{
    NetworkBrowseData& data = BrowseOf(at);
    data.connection = connection;
    data.flags = flags;
    data.basePath = connection.GetUrl();
    if (data.basePath.GetScheme() == URL_SCHEME_FILE)
    {
        if (Result<void> renamed = data.basePath.SetScheme(NETWORK_SCHEME); !renamed)
            return renamed;
        data.delegating = true;
        return FileBrowseCall<IoBrowseInterface::InitFn>(at, IoBrowseInterface::Init, connection, flags);
    }
    return NetworkBrowseReset(at);
}

const Url& NetworkBrowseBasePath(const void* at)
{
    return BrowseOf(at).basePath;
}

Bool NetworkBrowseHasEntry(const void* at)
{
    const NetworkBrowseData& data = BrowseOf(at);
    if (data.delegating)
        return FileBrowseCall<IoBrowseInterface::HasEntryFn>(at, IoBrowseInterface::HasEntry);
    return data.walker.HasEntry();
}

Url NetworkBrowseCurrentPath(const void* at)
{
    NetworkBrowseData& data = BrowseOf(at);
    if (data.delegating)
    {
        Url current = FileBrowseCall<IoBrowseInterface::GetCurrentPathFn>(at, IoBrowseInterface::GetCurrentPath);
        if (!current.IsEmpty() && !current.SetScheme(NETWORK_SCHEME))
            current.Reset();
        data.currentPath = current;
        return current;
    }
    return data.currentPath;
}

IOBROWSEFLAGS NetworkBrowseFlags(const void* at)
{
    const NetworkBrowseData& data = BrowseOf(at);
    if (data.delegating)
        return FileBrowseCall<IoBrowseInterface::IoGetFlagsFn>(at, IoBrowseInterface::IoGetFlags);
    return data.walker.IsDirectory() ? IOBROWSEFLAGS::IS_DIRECTORY : IOBROWSEFLAGS::NONE;
}

Result<IOATTRIBUTES> NetworkBrowseAttributes(const void* at)
{
    const NetworkBrowseData& data = BrowseOf(at);
    if (data.delegating)
        return FileBrowseCall<IoBrowseInterface::IoGetAttributesFn>(at, IoBrowseInterface::IoGetAttributes);
    return data.basePath.IoGetAttributes();
}

Result<UniversalDateTime> NetworkBrowseTime(const void* at, IOTIMEMODE mode)
{
    NetworkBrowseData& data = BrowseOf(at);
    if (data.delegating)
        return FileBrowseCall<IoBrowseInterface::IoGetTimeFn>(at, IoBrowseInterface::IoGetTime, mode);
    return data.walker.GetTime(mode, data.currentPath);
}

Int64 NetworkBrowseSize(const void* at)
{
    NetworkBrowseData& data = BrowseOf(at);
    if (data.delegating)
        return FileBrowseCall<IoBrowseInterface::GetSizeFn>(at, IoBrowseInterface::GetSize);
    return data.walker.GetSizeOrUnknown(data.currentPath);
}

String NetworkBrowseExtraData(const void* at)
{
    if (BrowseOf(at).delegating)
        return FileBrowseCall<IoBrowseInterface::GetExtraDataFn>(at, IoBrowseInterface::GetExtraData);
    return String();
}

const void* const g_networkBrowseFunctions[] = {
    Fn(&NetworkBrowseInit),     Fn(&NetworkBrowseBasePath),    Fn(&NetworkBrowseReset),    Fn(&NetworkBrowseNext),
    Fn(&NetworkBrowseHasEntry), Fn(&NetworkBrowseCurrentPath), Fn(&NetworkBrowseFlags),    Fn(&NetworkBrowseAttributes),
    Fn(&NetworkBrowseTime),     Fn(&NetworkBrowseSize),        Fn(&NetworkBrowseExtraData)};
static_assert(std::size(g_networkBrowseFunctions) == IoBrowseInterface::METHOD_COUNT);
const ComponentMethods g_networkBrowseMethods[] = {
    {&IoBrowseInterface::_declaration, g_networkBrowseFunctions, IoBrowseInterface::METHOD_COUNT}};
const EntityBase* const g_networkBrowseInterfaces[] = {&IoBrowseInterface::_declaration};

void SetupNetworkBrowse(ComponentDefinition& component)
{
    SetComponentMethods(component, g_networkBrowseInterfaces, 1, &BindComponentMethods<g_networkBrowseMethods, 1>);
    SetComponentDataOperations<NetworkBrowseData>(component);
    component._selfPtrOffset = 0;
    // Every operation but the two paths hands over to the file browse in delegating mode.
    for (Int method = 0; method < IoBrowseInterface::METHOD_COUNT; ++method)
    {
        if (method != IoBrowseInterface::GetBasePath)
            ComponentDefinition::AddImplementedMethod(component, IoBrowseInterface::_declaration, method);
    }
}

} // namespace

ZELVO_COMPONENT_REGISTER(g_networkHandlerComponent, "net.zelvo.iohandler.network", &SetupNetworkHandler);
ZELVO_COMPONENT_REGISTER(g_ioConnectionNetworkComponent, "net.zelvo.class.ioconnectionnetwork",
                         &SetupNetworkConnection);
ZELVO_COMPONENT_REGISTER(g_ioNetworkBrowseComponent, "net.zelvo.class.ionetworkbrowse", &SetupNetworkBrowse);

namespace
{
ComponentDefinition* const g_networkConnectionClassComponents[] = {
    &g_dataDictionaryObjectComponent, &g_ioConnectionBaseComponent, &g_ioConnectionFileComponent,
    &g_ioConnectionNetworkComponent, nullptr};
ComponentDefinition* const g_networkBrowseClassComponents[] = {&g_ioBrowseBaseComponent, &g_ioFileBrowseComponent,
                                                               &g_ioNetworkBrowseComponent, nullptr};
} // namespace

ZELVO_CLASS_REGISTER(g_ioConnectionNetworkClassDefinition, "net.zelvo.class.ioconnectionnetwork", CLASS_KIND::NORMAL,
                     g_networkConnectionClassComponents);
ZELVO_CLASS_REGISTER(g_ioNetworkBrowseClassDefinition, "net.zelvo.class.ionetworkbrowse", CLASS_KIND::NORMAL,
                     g_networkBrowseClassComponents);

namespace
{

// The connection rule: two or more components stand on a share, worked on as the "file" Url of the same path.
Result<IoConnectionRef> OpenNetworkConnection(const Url& url)
{
    BaseArray<String> components;
    if (Result<void> split = url.GetComponents(components); !split)
        return split.GetError();
    Url stored = url;
    if (components.GetCount() >= 2)
    {
        if (Result<void> renamed = stored.SetScheme(URL_SCHEME_FILE); !renamed)
            return renamed.GetError();
    }
    Result<IoConnectionRef> made = PrivateOpenFileConnectionOfClass(IOCONNECTIONNETWORK_CLASS_ID, stored);
    if (!made)
        return made;
    void* object = made.GetValue().GetPointer();
    const ComponentInfo* entry = PrivateFindInterfaceEntry(GetObjectClassInfo(object), &g_ioConnectionNetworkComponent);
    if (!entry)
        return CreateUnexpectedError(ZELVO_SOURCE_LOCATION);
    static_cast<NetworkConnectionData*>(static_cast<void*>(static_cast<Char*>(object) + entry->_offset))->url =
        std::move(stored);
    return made;
}

Result<IoBrowseRef> CreateNetworkBrowse(const IoConnectionRef& connection, Int flags)
{
    return CreateInitializedBrowse(IONETWORKBROWSE_CLASS_ID, g_ioNetworkBrowseComponent, connection, flags);
}

// The handler object: the handler base, the file handler and this scheme's component.
Result<void> MakeNetworkEntry(EntityDefinition& definition)
{
    ClassImpl* base = FindRegisteredClass(IOHANDLER_BASE_CLASS_ID);
    if (!base)
        return ClassNotRegisteredError(ZELVO_SOURCE_LOCATION, IOHANDLER_BASE_CLASS_ID);
    ClassImpl* made = ClassImpl::Alloc(NETWORK_HANDLER_CLASS_ID, Int32(CLASS_KIND::NORMAL));
    if (!made)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    Class cls = Class::Adopt(made);
    Result<void> step = ClassImpl::AddComponents(made, base);
    if (step)
        step = ClassImpl::AddComponent(made, &g_fileHandlerComponent);
    if (step)
        step = ClassImpl::AddComponent(made, &g_networkHandlerComponent);
    if (step)
        step = ClassImpl::Finalize(made);
    if (!step)
        return step;
    Result<ObjectRef> object = ClassImpl::Create(made);
    if (!object)
        return object.GetError();
    return RegistryEntryDefinition::From(definition)
        ->_valueSlot.SetValue(GetIoHandlerRefDataType(), IoHandlerRef(std::move(object.GetValue())));
}

} // namespace

ZELVO_REGISTRY_ENTRY_REGISTER(g_networkHandlerEntry, "net.zelvo.registry.iohandlers", "net.zelvo.iohandler.network",
                              &MakeNetworkEntry);

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr, {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"},
                      {zelvo::g_ioHandlerBaseClassDefinition, "zelvo/iohandler.h"})
