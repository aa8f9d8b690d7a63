// The scheme "storage": the items of the computer folder that have no file-system path, reached through the shell
// walker by the display names of the path components. Folders are listed, files are read through the provider's
// stream; nothing can be written, deleted or timed through a connection.
#include <iterator>

#include "sys_posix/zelvo/posix_browse_pipl.h"
#include "zelvo/componentobject.h"
#include "zelvo/datadictionary.h"
#include "zelvo/errorbase.h"
#include "zelvo/errortypes.h"
#include "zelvo/iobrowse.h"
#include "zelvo/ioerror.h"
#include "zelvo/iohandler.h"
#include "zelvo/iostream.h"
#include "zelvo/module.h"
#include "zelvo/objectsystem.h"
#include "zelvo/output.h"
#include "zelvo/registrybase.h"

namespace zelvo
{

namespace
{

// Serves Urls of the storage scheme through four components: a handler, a connection, a browse and
// an input stream. The handler makes a connection that holds nothing but the Url; the connection
// in turn creates the browse and the stream, and both keep a reference to it. Detecting, listing
// and reading each use a StorageWalker of their own, so no walk state is shared between objects.
// The functions reach the object system as tables of untyped pointers, where the position in the
// table decides which interface method a function serves. A browse must be initialized before it
// is used, and a stream is handed out only after its item was opened and measured.
constexpr Id STORAGE_SCHEME = Id::FromLiteral("storage");
constexpr Id IOCONNECTIONSTORAGE_CLASS_ID = Id::FromLiteral("net.zelvo.class.ioconnectionstorage");
constexpr Id IOSTORAGEBROWSE_CLASS_ID = Id::FromLiteral("net.zelvo.class.iostoragebrowse");
constexpr Id IOSTORAGEINPUTSTREAM_CLASS_ID = Id::FromLiteral("net.zelvo.class.iostorageinputstream");

// Folders, plain items and storage items are all asked for; StorageSkip then drops those that
// belong to the file system.
constexpr UInt32 STORAGE_ENUMERATION = SHELL_ENUM_FOLDERS | SHELL_ENUM_NONFOLDERS | SHELL_ENUM_STORAGE;
// StorageSkip and StorageDirectory test the FILESYSTEM, FOLDER and STREAM bits, so those three
// must stay in this mask for the tests to mean anything.
constexpr UInt32 STORAGE_ATTRIBUTES =
    SHELL_ATTR_FILESYSTEM | SHELL_ATTR_FOLDER | SHELL_ATTR_STORAGEANCESTOR | SHELL_ATTR_STREAM | SHELL_ATTR_STORAGE;
// The largest count one provider read is given.
constexpr Int64 STORAGE_READ_LIMIT = 0x7FFFF000;

// Drives and file-system folders are never listed or matched.
Bool StorageSkip(UInt32 attributes)
{
    return (attributes & SHELL_ATTR_FILESYSTEM) != 0;
}

// An item counts as a directory only when FOLDER is set and STREAM is not. One that carries both
// bits, a container that can also be read as bytes, is therefore treated as a file; masking with
// both bits and comparing with FOLDER alone tests the two conditions at once.
Bool StorageDirectory(UInt32 attributes)
{
    return (attributes & (SHELL_ATTR_FOLDER | SHELL_ATTR_STREAM)) == SHELL_ATTR_FOLDER;
}

// Fixes the root, the enumeration flags, the attribute mask and the two filters for this scheme,
// so that detecting, listing and reading all see the same set of items.
struct StorageWalker : PidlBrowseState
{
    StorageWalker()
        : PidlBrowseState(SHELL_ROOT_DRIVES, STORAGE_ENUMERATION, STORAGE_ATTRIBUTES, &StorageSkip, &StorageDirectory)
    {
    }
};

// Erases the signature of a function so that it fits a method table. The compiler can no longer
// check it afterwards: each function must have exactly the parameters and result that its slot is
// called with.
template <typename F> const void* Fn(F function)
{
    return reinterpret_cast<const void*>(function);
}

// Declared ahead because the connection's slots call them, while their bodies need the component
// definitions that are registered further down.
Result<IoBrowseRef> CreateStorageBrowse(const IoConnectionRef& connection, Int flags);
Result<InputStreamRef> OpenStorageInputStream(const IoConnectionRef& connection);

// ---------------------------------------------------------------------------------------------------------
// The connection
// ---------------------------------------------------------------------------------------------------------

struct StorageConnectionData
{
    // Must stay the first member, since SetupStorageConnection gives its offset as 0.
    // StorageConnectionOf turns it back into a reference.
    void* self = nullptr;
    Url url;
};

const Url& StorageConnectionUrl(const void* at)
{
    return static_cast<const StorageConnectionData*>(at)->url;
}

// The slots receive only the component data, but a browse or a stream needs a reference to the
// whole connection object. It is regained here from the self pointer.
IoConnectionRef StorageConnectionOf(const void* at)
{
    return IoConnectionRef(ObjectRef::Share(static_cast<const StorageConnectionData*>(at)->self));
}

Result<IoBrowseRef> StorageConnectionBrowse(void* at, Int flags)
{
    return CreateStorageBrowse(StorageConnectionOf(at), flags);
}

// The open flags are ignored: a storage stream is opened in the same way whatever the caller
// passes.
Result<InputStreamRef> StorageConnectionInput(void* at, OPENSTREAMFLAGS)
{
    return OpenStorageInputStream(StorageConnectionOf(at));
}

// Walks the path anew on each call with a local walker, so nothing is cached and the answer
// reflects the folder at that moment. The slot has no way to return an error, so a failed walk is
// written to the diagnostic output and reported as ERRORSTATE.
IODETECT StorageConnectionDetect(void* at)
{
    StorageWalker walker;
    Result<IODETECT> opened = walker.Open(StorageConnectionUrl(at));
    if (!opened)
    {
        ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "@", ErrorToString(opened.GetError()));
        return IODETECT::ERRORSTATE;
    }
    return opened.GetValue();
}

// Reports an empty attribute set as a success, without looking at the item, so callers get a value
// here and not an error.
Result<IOATTRIBUTES> StorageConnectionAttributes(void*)
{
    return IOATTRIBUTES(0);
}

Result<UniversalDateTime> StorageConnectionTime(void*, IOTIMEMODE)
{
    return CreateFunctionNotImplementedError(ZELVO_SOURCE_LOCATION);
}

Result<void> StorageConnectionDelete(void*, Bool)
{
    return CreateFunctionNotImplementedError(ZELVO_SOURCE_LOCATION);
}

// The order is the order of the methods in IoConnectionInterface. Counted from 0, the filled slots
// are 0 to 2 for Url, browse and input, 6 for detect, 7 for attributes, 9 for time and 11 for
// delete; the other slots have no function from this component. Moving an entry would route calls
// to a function with another signature.
const void* const g_storageConnectionFunctions[] = {Fn(&StorageConnectionUrl),
                                                    Fn(&StorageConnectionBrowse),
                                                    Fn(&StorageConnectionInput),
                                                    nullptr,
                                                    nullptr,
                                                    nullptr,
                                                    Fn(&StorageConnectionDetect),
                                                    Fn(&StorageConnectionAttributes),
                                                    nullptr,
                                                    Fn(&StorageConnectionTime),
                                                    nullptr,
                                                    Fn(&StorageConnectionDelete),
                                                    nullptr,
                                                    nullptr,
                                                    nullptr,
                                                    nullptr,
                                                    nullptr,
                                                    nullptr,
                                                    nullptr};
// Guards the length of the table only. Two entries that change places still pass, so the order has
// to be checked by hand.
static_assert(std::size(g_storageConnectionFunctions) == IoConnectionInterface::METHOD_COUNT);
const ComponentMethods g_storageConnectionMethods[] = {
    {&IoConnectionInterface::_declaration, g_storageConnectionFunctions, IoConnectionInterface::METHOD_COUNT}};
const EntityBase* const g_storageConnectionInterfaces[] = {&IoConnectionInterface::_declaration};

void SetupStorageConnection(ComponentDefinition& component)
{
    // The literal 1 is given twice, as the count of interfaces and as the template argument of the
    // binder; both have to match the arrays when an interface is added.
    SetComponentMethods(component, g_storageConnectionInterfaces, 1,
                        &BindComponentMethods<g_storageConnectionMethods, 1>);
    // The data operations are set first and the copy entry is cleared after them, so that the
    // clearing has the last word.
    SetComponentDataOperations<StorageConnectionData>(component);
    // A connection stands for its Url only: it is not copied.
    component._copyFrom = nullptr;
    component._selfPtrOffset = 0;
}

// ---------------------------------------------------------------------------------------------------------
// The browse
// ---------------------------------------------------------------------------------------------------------

struct StorageBrowseData
{
    // First member, because SetupStorageBrowse states the offset 0 for it.
    void* self = nullptr;
    // Holds the place in the enumeration. HasEntry and IsDirectory are answered from it, not from
    // currentPath.
    StorageWalker walker;
    Url basePath;
    // The Url of the item the walker stands on, built once by TakeEntry; empty before the first
    // item and after the last one.
    Url currentPath;
    IoConnectionRef connection;
    Int flags = 0;
};

StorageBrowseData& BrowseOf(void* at)
{
    return *static_cast<StorageBrowseData*>(at);
}

const StorageBrowseData& BrowseOf(const void* at)
{
    return *static_cast<const StorageBrowseData*>(at);
}

// The walker's current item becomes the current Url (and its binding goes into the cache).
Result<void> TakeEntry(StorageBrowseData& data)
{
    // Cleared before anything can fail, so that the Url of the previous item does not survive the
    // end of the folder or an error.
    data.currentPath.Reset();
    if (!data.walker.HasEntry())
        return OK;
    Result<Url> entry = data.walker.MakeEntryUrl(data.basePath);
    if (!entry)
        return entry.GetError();
    data.currentPath = std::move(entry.GetValue());
    return OK;
}

// Advances the walker first and then builds the Url for the new item. Reaching the end is no
// error: TakeEntry finds no entry, leaves the Url empty and returns OK.
Result<void> StorageBrowseNext(void* at)
{
    StorageBrowseData& data = BrowseOf(at);
    if (Result<void> next = data.walker.Next(); !next)
        return next;
    return TakeEntry(data);
}

// Reopens the base folder and steps straight to its first item, so after a reset the browse
// already stands on an entry if there is one. A caller therefore reads the current item before
// calling Next; calling Next first would pass over the first item.
Result<void> StorageBrowseReset(void* at)
{
    StorageBrowseData& data = BrowseOf(at);
    data.currentPath.Reset();
    // On failure the error goes back with the current Url already cleared.
    if (Result<void> opened = data.walker.OpenFolder(data.basePath); !opened)
        return opened;
    return StorageBrowseNext(at);
}

// Stores the connection and its Url before the reset, because StorageBrowseReset opens the folder
// from basePath. An error from the reset is the result of the whole initialization.
Result<void> StorageBrowseInit(void* at, const IoConnectionRef& connection, Int flags)
{
    StorageBrowseData& data = BrowseOf(at);
    data.flags = flags;
    data.connection = connection;
    data.basePath = connection.GetUrl();
    return StorageBrowseReset(at);
}

const Url& StorageBrowseBasePath(const void* at)
{
    return BrowseOf(at).basePath;
}

Bool StorageBrowseHasEntry(const void* at)
{
    return BrowseOf(at).walker.HasEntry();
}

Url StorageBrowseCurrentPath(const void* at)
{
    return BrowseOf(at).currentPath;
}

// The walker's own classification decides, which rests on StorageDirectory: an item with both the
// folder and the stream bit is not flagged as a directory.
IOBROWSEFLAGS StorageBrowseFlags(const void* at)
{
    return BrowseOf(at).walker.IsDirectory() ? IOBROWSEFLAGS::IS_DIRECTORY : IOBROWSEFLAGS::NONE;
}

Result<IOATTRIBUTES> StorageBrowseAttributes(const void* at)
{
    return BrowseOf(at).basePath.IoGetAttributes();
}

// The walker reads details on first use, so the const slots reach it through the object's own data.
Result<UniversalDateTime> StorageBrowseTime(const void* at, IOTIMEMODE mode)
{
    StorageBrowseData& data = BrowseOf(const_cast<void*>(at));
    return data.walker.GetTime(mode, data.currentPath);
}

// The result is a plain number, so a caller learns of an unavailable size from the value and not
// from an error.
Int64 StorageBrowseSize(const void* at)
{
    StorageBrowseData& data = BrowseOf(const_cast<void*>(at));
    return data.walker.GetSizeOrUnknown(data.currentPath);
}

String StorageBrowseExtraData(const void*)
{
    return String();
}

// Slots follow the method order of IoBrowseInterface, beginning with the initializer; all of them
// are filled.
const void* const g_storageBrowseFunctions[] = {
    Fn(&StorageBrowseInit),     Fn(&StorageBrowseBasePath),    Fn(&StorageBrowseReset),    Fn(&StorageBrowseNext),
    Fn(&StorageBrowseHasEntry), Fn(&StorageBrowseCurrentPath), Fn(&StorageBrowseFlags),    Fn(&StorageBrowseAttributes),
    Fn(&StorageBrowseTime),     Fn(&StorageBrowseSize),        Fn(&StorageBrowseExtraData)};
static_assert(std::size(g_storageBrowseFunctions) == IoBrowseInterface::METHOD_COUNT);
const ComponentMethods g_storageBrowseMethods[] = {
    {&IoBrowseInterface::_declaration, g_storageBrowseFunctions, IoBrowseInterface::METHOD_COUNT}};
const EntityBase* const g_storageBrowseInterfaces[] = {&IoBrowseInterface::_declaration};

void SetupStorageBrowse(ComponentDefinition& component)
{
    SetComponentMethods(component, g_storageBrowseInterfaces, 1, &BindComponentMethods<g_storageBrowseMethods, 1>);
    SetComponentDataOperations<StorageBrowseData>(component);
    component._selfPtrOffset = 0;
}

// ---------------------------------------------------------------------------------------------------------
// The input stream
// ---------------------------------------------------------------------------------------------------------

struct StorageStreamData
{
    // Has to remain at offset 0, as SetupStorageStream declares.
    void* self = nullptr;
    IoConnectionRef connection;
    // Measured once by OpenStorageInputStream and not refreshed afterwards, so a later change of
    // the item's size does not show here.
    Int64 length = 0;
    // Mirrors the place of the provider's stream. MoveStream and StorageStreamRead both keep it in
    // step; StorageStreamSeek relies on that when it skips a move.
    Int64 position = 0;
    Url url;
    // Owns the provider's stream. The functions fetch it from here at each use and keep no copy of
    // their own.
    StorageWalker walker;
};

StorageStreamData& StreamOf(void* at)
{
    return *static_cast<StorageStreamData*>(at);
}

// Ties a provider's status code to the Url being read; the caller passes its own source location
// so that the error points to the failing call and not to this helper.
Error StreamFailure(const StorageStreamData& data, Int32 code, const SourceLocation& location)
{
    return IoErrorWithUrl(location, data.url, HResultToString(code));
}

Result<Int64> StorageStreamLength(void* at)
{
    return StreamOf(at).length;
}

Result<Int64> StorageStreamPosition(void* at)
{
    return StreamOf(at).position;
}

// Releases the walker only. Length and position are separate fields and keep their last values.
Result<void> StorageStreamClose(void* at)
{
    return StreamOf(at).walker.Release();
}

Bool StorageStreamSeekSupported(const void*)
{
    return true;
}

// Moves the provider's stream; the position is the one the stream reports.
Result<void> MoveStream(StorageStreamData& data, Int64 offset, Int32 origin)
{
    const ShellRef<ShellStream>& stream = data.walker.GetStream();
    if (!stream)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    UInt64 position = 0;
    const Int32 code = stream->Seek(offset, origin, position);
    if (code != SHELL_S_OK)
        return StreamFailure(data, code, ZELVO_SOURCE_LOCATION);
    // Taken over only after the provider reported success; a failed move leaves the old position.
    data.position = Int64(position);
    return OK;
}

Result<void> StorageStreamSeek(void* at, Int64 position)
{
    StorageStreamData& data = StreamOf(at);
    // A seek to the present place returns without calling the provider.
    if (position == data.position)
        return OK;
    return MoveStream(data, position, SHELL_SEEK_SET);
}

// Computed from the two stored numbers without asking the provider: with a length of 1000 and a
// position of 300 it gives 700.
Result<Int64> StorageStreamBytesAvailable(void* at)
{
    StorageStreamData& data = StreamOf(at);
    return data.length - data.position;
}

// One provider read takes at most STORAGE_READ_LIMIT bytes; larger blocks take several, until one comes back short.
Result<Int64> StorageStreamRead(void* at, const Block<Char>& bytes)
{
    StorageStreamData& data = StreamOf(at);
    const ShellRef<ShellStream>& stream = data.walker.GetStream();
    if (!stream)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    Int64 total = 0;
    const Int64 count = Int64(bytes.GetCount());
    while (total < count)
    {
        // The limit keeps each request within the UInt32 the provider takes. A block of 5000000000
        // bytes is asked for as 2147479552, 2147479552 and 705040896.
        const Int64 ask = count - total < STORAGE_READ_LIMIT ? count - total : STORAGE_READ_LIMIT;
        UInt32 read = 0;
        const Int32 code = stream->Read(bytes.GetFirst() + total, UInt32(ask), read);
        // S_FALSE is accepted too, since a stream may use it to report that fewer bytes came back
        // than were asked for.
        if (code != SHELL_S_OK && code != SHELL_S_FALSE)
        {
            // The chunks finished before the failure have moved the provider's stream, so they are
            // counted even though the caller receives an error and no byte count.
            data.position += total;
            return StreamFailure(data, code, ZELVO_SOURCE_LOCATION);
        }
        total += Int64(read);
        // A short chunk is taken as the end of the data; without this test a read that delivers 0
        // bytes would repeat forever.
        if (Int64(read) < ask)
            break;
    }
    data.position += total;
    return total;
}

// The count goes to the provider as an offset from the current place, and the position is then
// taken from its answer, not added up here.
Result<void> StorageStreamSkip(void* at, Int64 count)
{
    return MoveStream(StreamOf(at), count, SHELL_SEEK_CUR);
}

// The sixth slot of BaseStreamInterface gets no function from this component.
const void* const g_storageBaseStreamFunctions[] = {Fn(&StorageStreamLength), Fn(&StorageStreamPosition),
                                                    Fn(&StorageStreamClose),  Fn(&StorageStreamSeekSupported),
                                                    Fn(&StorageStreamSeek),   nullptr};
static_assert(std::size(g_storageBaseStreamFunctions) == BaseStreamInterface::METHOD_COUNT);
const void* const g_storageInputFunctions[] = {Fn(&StorageStreamBytesAvailable), Fn(&StorageStreamRead),
                                               Fn(&StorageStreamSkip)};
static_assert(std::size(g_storageInputFunctions) == InputStreamInterface::METHOD_COUNT);
// One row per interface; the rows stand in the same order as g_storageStreamInterfaces, and both
// arrays have to grow together with the two literal counts in SetupStorageStream.
const ComponentMethods g_storageStreamMethods[] = {
    {&BaseStreamInterface::_declaration, g_storageBaseStreamFunctions, BaseStreamInterface::METHOD_COUNT},
    {&InputStreamInterface::_declaration, g_storageInputFunctions, InputStreamInterface::METHOD_COUNT}};
const EntityBase* const g_storageStreamInterfaces[] = {&BaseStreamInterface::_declaration,
                                                       &InputStreamInterface::_declaration};

void SetupStorageStream(ComponentDefinition& component)
{
    SetComponentMethods(component, g_storageStreamInterfaces, 2, &BindComponentMethods<g_storageStreamMethods, 2>);
    SetComponentDataOperations<StorageStreamData>(component);
    component._selfPtrOffset = 0;
}

// ---------------------------------------------------------------------------------------------------------
// The handler
// ---------------------------------------------------------------------------------------------------------

Result<IoConnectionRef> OpenStorageConnection(const Url& url);

const Id& StorageScheme(const void*)
{
    return STORAGE_SCHEME;
}

// Only creates the connection. The path is not looked up here, so a Url that leads nowhere still
// opens and shows itself on detect, browse or read.
Result<IoConnectionRef> StorageOpenConnection(const void*, const Url& url)
{
    return OpenStorageConnection(url);
}

// Of the ten slots only 0, the scheme, and 6, opening a connection, are filled.
const void* const g_storageHandlerFunctions[] = {
    Fn(&StorageScheme),         nullptr, nullptr, nullptr, nullptr, nullptr,
    Fn(&StorageOpenConnection), nullptr, nullptr, nullptr};
static_assert(std::size(g_storageHandlerFunctions) == IoHandlerInterface::METHOD_COUNT);
const ComponentMethods g_storageHandlerMethods[] = {
    {&IoHandlerInterface::_declaration, g_storageHandlerFunctions, IoHandlerInterface::METHOD_COUNT}};
const EntityBase* const g_storageHandlerInterfaces[] = {&IoHandlerInterface::_declaration};

// Sets neither data operations nor a self offset, because the handler has no state: its functions
// ignore the object pointer.
void SetupStorageHandler(ComponentDefinition& component)
{
    SetComponentMethods(component, g_storageHandlerInterfaces, 1, &BindComponentMethods<g_storageHandlerMethods, 1>);
}

} // namespace

// The id text is the same as in the class registration below and in the constant used for
// creation; all three must be changed together.
ZELVO_COMPONENT_REGISTER(g_ioConnectionStorageComponent, "net.zelvo.class.ioconnectionstorage",
                         &SetupStorageConnection);
ZELVO_COMPONENT_REGISTER(g_ioStorageBrowseComponent, "net.zelvo.class.iostoragebrowse", &SetupStorageBrowse);
ZELVO_COMPONENT_REGISTER(g_ioStorageInputStreamComponent, "net.zelvo.class.iostorageinputstream", &SetupStorageStream);
ZELVO_COMPONENT_REGISTER(g_storageHandlerComponent, "net.zelvo.iohandler.storage", &SetupStorageHandler);

namespace
{
// The list carries no count, so the closing null marks its end.
ComponentDefinition* const g_storageConnectionClassComponents[] = {
    &g_dataDictionaryObjectComponent, &g_ioConnectionBaseComponent, &g_ioConnectionStorageComponent, nullptr};
ComponentDefinition* const g_storageBrowseClassComponents[] = {&g_ioBrowseBaseComponent, &g_ioStorageBrowseComponent,
                                                               nullptr};
ComponentDefinition* const g_storageStreamClassComponents[] = {
    &g_dataDictionaryObjectComponent, &g_inputStreamBaseComponent, &g_ioStorageInputStreamComponent, nullptr};
} // namespace

ZELVO_CLASS_REGISTER(g_ioConnectionStorageClassDefinition, "net.zelvo.class.ioconnectionstorage", CLASS_KIND::NORMAL,
                     g_storageConnectionClassComponents);
ZELVO_CLASS_REGISTER(g_ioStorageBrowseClassDefinition, "net.zelvo.class.iostoragebrowse", CLASS_KIND::NORMAL,
                     g_storageBrowseClassComponents);
ZELVO_CLASS_REGISTER(g_ioStorageInputStreamClassDefinition, "net.zelvo.class.iostorageinputstream", CLASS_KIND::NORMAL,
                     g_storageStreamClassComponents);

namespace
{

Result<IoConnectionRef> OpenStorageConnection(const Url& url)
{
    StorageConnectionData* data = nullptr;
    // On success data points into the new object, which the reference in made owns; it must not be
    // used after that reference is gone.
    Result<ObjectRef> made = CreateWithComponent(IOCONNECTIONSTORAGE_CLASS_ID, g_ioConnectionStorageComponent, data);
    if (!made)
        return made.GetError();
    data->url = url;
    return IoConnectionRef(std::move(made.GetValue()));
}

Result<IoBrowseRef> CreateStorageBrowse(const IoConnectionRef& connection, Int flags)
{
    return CreateInitializedBrowse(IOSTORAGEBROWSE_CLASS_ID, g_ioStorageBrowseComponent, connection, flags);
}

Result<InputStreamRef> OpenStorageInputStream(const IoConnectionRef& connection)
{
    StorageStreamData* data = nullptr;
    Result<ObjectRef> made = CreateWithComponent(IOSTORAGEINPUTSTREAM_CLASS_ID, g_ioStorageInputStreamComponent, data);
    if (!made)
        return made.GetError();
    // Moving the reference does not move the object, so data stays valid. From here on an early
    // return drops stream and with it the half-prepared object.
    InputStreamRef stream(std::move(made.GetValue()));
    if (!connection)
        return CreateStandardErrorWithMessage(CORE_ERROR::NULLPTR, ZELVO_SOURCE_LOCATION, "invalid handle.");
    data->connection = connection;
    data->url = connection.GetUrl();
    data->position = 0;
    // Open both walks the path and tells what stands at its end. The walker belongs to the stream,
    // so the item found here is the one the later reads use.
    Result<IODETECT> opened = data->walker.Open(data->url);
    if (!opened)
        return opened.GetError();
    // A folder, or a path at which nothing was found, is refused before a provider stream is
    // requested.
    if (opened.GetValue() != IODETECT::FILE)
        return IoErrorWithUrl(ZELVO_SOURCE_LOCATION, data->url, "Url is not a file.");
    const ShellRef<ShellStream>& shellStream = data->walker.GetStream();
    if (!shellStream)
        return IoErrorWithUrl(ZELVO_SOURCE_LOCATION, data->url, "Cannot open stream.");
    UInt64 size = 0;
    // The size is required: if the provider cannot tell it, opening fails, because length and
    // available bytes are answered from this one value.
    const Int32 code = shellStream->Stat(size);
    if (code != SHELL_S_OK)
        return StreamFailure(*data, code, ZELVO_SOURCE_LOCATION);
    data->length = Int64(size);
    return stream;
}

Result<void> MakeStorageEntry(EntityDefinition& definition)
{
    return MakeIoHandlerEntry(definition, g_storageHandlerComponent);
}

} // namespace

// Enters the handler among the I/O handlers, with its scheme answered by StorageScheme.
ZELVO_REGISTRY_ENTRY_REGISTER(g_storageHandlerEntry, "net.zelvo.registry.iohandlers", "net.zelvo.iohandler.storage",
                              &MakeStorageEntry);

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr, {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"},
                      {zelvo::g_ioHandlerBaseClassDefinition, "zelvo/iohandler.h"})
