// The scheme "handler": a listing of the roots of every other scheme, one directory-like entry per registered IO
// handler whose root can be browsed ("file" and "handler" left out), so that a user interface can offer them. Its
// handler is also the one Url::Normalize and Url::IoNormalize fall back to for a scheme without handler.
#include <atomic>
#include <iterator>

#include "zelvo/componentobject.h"
#include "zelvo/errorbase.h"
#include "zelvo/errortypes.h"
#include "zelvo/formatargs.h"
#include "zelvo/iobrowse.h"
#include "zelvo/iohandler.h"
#include "zelvo/module.h"
#include "zelvo/objectsystem.h"
#include "zelvo/registrybase.h"

namespace zelvo
{

// Declared ahead because ConnectionBrowse and HandlerOpenConnection name these components, while
// the macros that define them need the setup functions and so come last.
extern constinit ComponentDefinition g_ioConnectionHandlerComponent;
extern constinit ComponentDefinition g_ioHandlerBrowseComponent;

namespace
{

// Gives the method tables one element type. The cast drops the signature, so the compiler can't
// tell whether a function fits the slot it is put in.
template <typename F> const void* Fn(F function)
{
    return reinterpret_cast<const void*>(function);
}

// Both ids must match the names in the class registrations at the end, since CreateWithComponent
// makes the objects by them.
constexpr Id CONNECTION_CLASS_ID = Id::FromLiteral("net.zelvo.class.ioconnectionhandler");
constexpr Id BROWSE_CLASS_ID = Id::FromLiteral("net.zelvo.class.iohandlerbrowse");

// The registry the listing walks; the handler registry unless a test names another one.
std::atomic<const Id*> g_listedRegistry{nullptr};
// Storage that g_listedRegistry points to. It is static because the pointer outlives the call that
// sets it.
Id g_listedRegistryId = {};

// ---- The iterator.

struct HandlerEntry
{
    String name;
    Url root;
};

// Holds a snapshot: HandlersReset collects all entries at once, and the other methods just move
// through the list. A handler registered later shows up after the next reset.
struct HandlerBrowseData
{
    // The setup names this member with _selfPtrOffset 0, so it has to stay first.
    void* self = nullptr;
    Int flags = 0;
    BaseArray<HandlerEntry> entries;
    // The position of the current entry; the count of entries past the last.
    Int current = 0;

    ~HandlerBrowseData() { ReleaseEntries(); }
    // The Urls and names go from the last entry to the first.
    void ReleaseEntries()
    {
        for (Int i = entries.GetCount(); i-- > 0;)
        {
            entries[i].root = Url();
            entries[i].name = String();
        }
        entries.Reset();
        current = 0;
    }
};

// Rebuilds the list by trying each registered handler's root. It opens a browse iterator per
// scheme, so its cost grows with the handlers and with how slowly they answer.
Result<void> HandlersReset(void* at)
{
    HandlerBrowseData& data = *static_cast<HandlerBrowseData*>(at);
    data.ReleaseEntries();
    const Id* listed = g_listedRegistry.load(std::memory_order_acquire);
    RegistryIterator* iterator = RegistryImpl::PrivateCreateIterator(RegistryImpl::Find(listed ? *listed : IOHANDLER_REGISTRY_ID));
    // No iterator gives an empty list and not an error.
    if (!iterator)
        return OK;
    for (; iterator->HasValue(); iterator->MoveToNext())
    {
        const auto* handler = static_cast<const IoHandlerRef*>(iterator->GetEntry(&GetIoHandlerRefDataType()));
        static const Id NONE = {};
        // An entry without a handler gets the empty NONE, so that no scheme is asked of a null
        // reference.
        const Id& scheme = handler && *handler ? handler->GetUrlScheme() : NONE;
        // Trying the root of "handler" could lead back through ConnectionBrowse and HandlersInit
        // into this function and recurse without end.
        if (scheme == URL_SCHEME_FILE || scheme == URL_SCHEME_HANDLER)
            continue;
        Url root;
        if (Result<void> set = root.SetScheme(scheme); !set)
        {
            // The iterator isn't released by itself; each way out after its creation has to call
            // Free.
            iterator->Free();
            return set;
        }
        // Only whether browsing works is of interest. A handler that refuses is noted in the
        // diagnostic output and left out, and the others are still listed.
        Result<IoBrowseRef> probe = root.GetBrowseIterator(0);
        if (!probe)
        {
            ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "@: @", scheme, ErrorToString(probe.GetError()));
            continue;
        }
        probe.GetValue().Reset();
        HandlerEntry* entry = data.entries.Append();
        if (!entry)
            continue;
        entry->root = std::move(root);
        // The entry is already in the list when its name is set. If that fails, it is taken out
        // again, so no entry without a name remains.
        if (Result<void> named = entry->name.SetCString(scheme.GetText(), scheme.GetLength()); !named)
            (void)data.entries.Erase(data.entries.GetCount() - 1);
    }
    iterator->Free();
    data.current = 0;
    return OK;
}

// The connection isn't used, and the flags are stored without affecting which handlers are listed.
// The list is filled here, so the iterator stands on the first entry right after Init.
Result<void> HandlersInit(void* at, const IoConnectionRef&, Int flags)
{
    static_cast<HandlerBrowseData*>(at)->flags = flags;
    return HandlersReset(at);
}

const Url& HandlersBasePath(const void*)
{
    // The method answers a reference, so the empty Url has to live longer than the call.
    static const Url EMPTY;
    return EMPTY;
}

Bool HandlersHasEntry(const void* at)
{
    const HandlerBrowseData& data = *static_cast<const HandlerBrowseData*>(at);
    return data.current < data.entries.GetCount();
}

Result<void> HandlersNext(void* at)
{
    HandlerBrowseData& data = *static_cast<HandlerBrowseData*>(at);
    // Stops at the count of entries, so further calls at the end leave the iterator there.
    if (data.current < data.entries.GetCount())
        ++data.current;
    return OK;
}

Url HandlersCurrentPath(const void* at)
{
    const HandlerBrowseData& data = *static_cast<const HandlerBrowseData*>(at);
    // Past the last entry the answer is an empty Url, which keeps the index within the list.
    return HandlersHasEntry(at) ? data.entries[data.current].root : Url();
}

IOBROWSEFLAGS HandlersFlags(const void*)
{
    return IOBROWSEFLAGS::IS_DIRECTORY;
}

Result<IOATTRIBUTES> HandlersAttributes(const void*)
{
    return CreateFunctionNotImplementedError(ZELVO_SOURCE_LOCATION);
}

Result<UniversalDateTime> HandlersTime(const void*, IOTIMEMODE)
{
    return CreateFunctionNotImplementedError(ZELVO_SOURCE_LOCATION);
}

Int64 HandlersSize(const void*)
{
    return -1;
}

String HandlersExtraData(const void* at)
{
    const HandlerBrowseData& data = *static_cast<const HandlerBrowseData*>(at);
    // The name is the text of the scheme, as HandlersReset stored it next to the root.
    return HandlersHasEntry(at) ? data.entries[data.current].name : String();
}

// The order must be that of the methods in IoBrowseInterface. The assertion below checks the
// number only: with HandlersNext and HandlersHasEntry exchanged, this would still compile and call
// the wrong function.
const void* const g_browseFunctions[] = {Fn(&HandlersInit),       Fn(&HandlersBasePath),   Fn(&HandlersReset),
                                         Fn(&HandlersNext),       Fn(&HandlersHasEntry),   Fn(&HandlersCurrentPath),
                                         Fn(&HandlersFlags),      Fn(&HandlersAttributes), Fn(&HandlersTime),
                                         Fn(&HandlersSize),       Fn(&HandlersExtraData)};
static_assert(std::size(g_browseFunctions) == IoBrowseInterface::METHOD_COUNT);
const ComponentMethods g_browseMethods[] = {
    {&IoBrowseInterface::_declaration, g_browseFunctions, IoBrowseInterface::METHOD_COUNT}};
const EntityBase* const g_browseInterfaces[] = {&IoBrowseInterface::_declaration};

void SetupHandlerBrowse(ComponentDefinition& component)
{
    SetComponentMethods(component, g_browseInterfaces, 1, &BindComponentMethods<g_browseMethods, 1>);
    SetComponentDataOperations<HandlerBrowseData>(component);
    component._copyFrom = &RefuseComponentCopy;
    component._selfPtrOffset = 0;
}

// ---- The connection.

struct HandlerConnectionData
{
    void* self = nullptr;
    Url url;
};

const Url& ConnectionUrl(const void* at)
{
    return static_cast<const HandlerConnectionData*>(at)->url;
}

// Creates the iterator object and has it filled by Init before handing it out. If Init fails, the
// reference goes out of scope and the caller gets just the error.
Result<IoBrowseRef> ConnectionBrowse(void* at, Int flags)
{
    HandlerBrowseData* data = nullptr;
    Result<ObjectRef> made = CreateWithComponent(BROWSE_CLASS_ID, g_ioHandlerBrowseComponent, data);
    if (!made)
        return made.GetError();
    IoBrowseRef browse(std::move(made.GetValue()));
    // The data knows its own object through self. Sharing it gives Init a proper reference to this
    // connection.
    const IoConnectionRef connection(ObjectRef::Share(static_cast<HandlerConnectionData*>(at)->self));
    if (Result<void> initialized = browse.Init(connection, flags); !initialized)
        return initialized.GetError();
    return browse;
}

// Two functions and 17 null slots make up the 19 methods. The nulls hold the places, so a method
// added here must replace the null at its own position.
const void* const g_connectionFunctions[] = {Fn(&ConnectionUrl), Fn(&ConnectionBrowse), nullptr, nullptr, nullptr,
                                             nullptr, nullptr, nullptr, nullptr, nullptr,
                                             nullptr, nullptr, nullptr, nullptr, nullptr,
                                             nullptr, nullptr, nullptr, nullptr};
static_assert(std::size(g_connectionFunctions) == IoConnectionInterface::METHOD_COUNT);
const ComponentMethods g_connectionMethods[] = {
    {&IoConnectionInterface::_declaration, g_connectionFunctions, IoConnectionInterface::METHOD_COUNT}};
const EntityBase* const g_connectionInterfaces[] = {&IoConnectionInterface::_declaration};

void SetupHandlerConnection(ComponentDefinition& component)
{
    SetComponentMethods(component, g_connectionInterfaces, 1, &BindComponentMethods<g_connectionMethods, 1>);
    SetComponentDataOperations<HandlerConnectionData>(component);
    component._selfPtrOffset = 0;
}

// ---- The handler.

const Id& HandlerScheme(const void*)
{
    return URL_SCHEME_HANDLER;
}

// Makes a connection that carries the Url as given, without looking at its scheme or path.
Result<IoConnectionRef> HandlerOpenConnection(const void*, const Url& url)
{
    HandlerConnectionData* data = nullptr;
    Result<ObjectRef> made = CreateWithComponent(CONNECTION_CLASS_ID, g_ioConnectionHandlerComponent, data);
    if (!made)
        return made.GetError();
    // data points into the new object, so the Url is stored while made still holds it; the move
    // afterwards passes on the reference, not the object.
    data->url = url;
    return IoConnectionRef(std::move(made.GetValue()));
}

// Scheme and open-connection sit in the first and the seventh of ten slots; their positions decide
// which interface method reaches them.
const void* const g_handlerFunctions[] = {Fn(&HandlerScheme), nullptr, nullptr, nullptr, nullptr,
                                          nullptr, Fn(&HandlerOpenConnection), nullptr, nullptr, nullptr};
static_assert(std::size(g_handlerFunctions) == IoHandlerInterface::METHOD_COUNT);
const ComponentMethods g_handlerMethods[] = {
    {&IoHandlerInterface::_declaration, g_handlerFunctions, IoHandlerInterface::METHOD_COUNT}};
const EntityBase* const g_handlerInterfaces[] = {&IoHandlerInterface::_declaration};

void SetupHandlerHandler(ComponentDefinition& component)
{
    SetComponentMethods(component, g_handlerInterfaces, 1, &BindComponentMethods<g_handlerMethods, 1>);
}

} // namespace

ZELVO_COMPONENT_REGISTER(g_ioHandlerBrowseComponent, "net.zelvo.class.iohandlerbrowse", &SetupHandlerBrowse);
ZELVO_COMPONENT_REGISTER(g_ioConnectionHandlerComponent, "net.zelvo.class.ioconnectionhandler",
                         &SetupHandlerConnection);
ZELVO_COMPONENT_REGISTER(g_handlerHandlerComponent, "net.zelvo.iohandler.handler", &SetupHandlerHandler);

namespace
{
// A null pointer ends each component list. The base component stands before the one of this
// listing.
ComponentDefinition* const g_browseClassComponents[] = {&g_ioBrowseBaseComponent, &g_ioHandlerBrowseComponent,
                                                       nullptr};
ComponentDefinition* const g_connectionClassComponents[] = {
    &g_dataDictionaryObjectComponent, &g_ioConnectionBaseComponent, &g_ioConnectionHandlerComponent, nullptr};

Result<void> MakeHandlerEntry(EntityDefinition& definition)
{
    return MakeIoHandlerEntry(definition, g_handlerHandlerComponent);
}
} // namespace

ZELVO_CLASS_REGISTER(g_ioHandlerBrowseClassDefinition, "net.zelvo.class.iohandlerbrowse", CLASS_KIND::NORMAL,
                     g_browseClassComponents);
ZELVO_CLASS_REGISTER(g_ioConnectionHandlerClassDefinition, "net.zelvo.class.ioconnectionhandler", CLASS_KIND::NORMAL,
                     g_connectionClassComponents);
ZELVO_REGISTRY_ENTRY_REGISTER(g_handlerHandlerEntry, "net.zelvo.registry.iohandlers", "net.zelvo.iohandler.handler",
                              &MakeHandlerEntry);

// An empty id switches back to the handler registry. A new registry affects an existing iterator
// at its next reset.
void PrivateSetHandlerBrowseRegistry(const Id& registryId)
{
    if (registryId.IsEmpty())
    {
        g_listedRegistry.store(nullptr, std::memory_order_release);
        return;
    }
    // The id is written before the pointer is published with release, so a HandlersReset that
    // loads the pointer sees the complete id.
    g_listedRegistryId = registryId;
    g_listedRegistry.store(&g_listedRegistryId, std::memory_order_release);
}

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr, {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"},
                      {zelvo::g_ioHandlerBaseClassDefinition, "zelvo/iohandler.h"})
