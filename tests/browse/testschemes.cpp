// The schemes of the browse tests (see testschemes.h).
#include "testschemes.h"

#include <gtest/gtest.h>

#include <iterator>

#include "sys_posix/zelvo/posix_browse_volumes.h"
#include "zelvo/componentobject.h"
#include "zelvo/datadictionary.h"
#include "zelvo/errorbase.h"
#include "zelvo/iobrowse.h"
#include "zelvo/iohandler.h"
#include "zelvo/module.h"

using namespace zelvo;

namespace browsetest
{

// Builds three IO handlers from hand-written function tables, so that browse tests can open Urls
// of their own schemes. A handler answers its scheme id and opens a connection object of the
// listing or the plain class, storing the Url in it. A listing connection answers a browse request
// with a volume iterator initialized with that same connection; a plain one leaves the slot null.
// The macros tie the setup functions and class lists to the object system, and a handler is
// registered only when a test calls one of the three public functions for it.
constinit ModuleInfo g_browseTestModule = MakeModuleInfo(Id::FromLiteral("net.zelvo.test.browse"), 0, &g_zelvo);
// Declared ahead because the handler aliases below take the two components as template arguments,
// before the macros that name them.
extern constinit ComponentDefinition g_listingConnectionComponent;
extern constinit ComponentDefinition g_plainConnectionComponent;

namespace
{

// The cast drops the signature, so the compiler can't check a table entry against its slot; a
// function has to match the interface method at its position.
template <typename F> const void* Fn(F function)
{
    return reinterpret_cast<const void*>(function);
}

constexpr Id LISTING_CONNECTION = Id::FromLiteral("net.zelvo.test.class.listingconnection");
constexpr Id PLAIN_CONNECTION = Id::FromLiteral("net.zelvo.test.class.plainconnection");

struct ConnectionData
{
    // Both setup functions give 0 as the self pointer offset, so this member has to stay first.
    // ListVolumes reads it to get from the data back to the object.
    void* self = nullptr;
    Url url;
};

const Url& ConnectionUrl(const void* at)
{
    return static_cast<const ConnectionData*>(at)->url;
}

// The volume iterator, made by its class id and initialized with this connection.
Result<IoBrowseRef> ListVolumes(void* at, Int flags)
{
    void* data = nullptr;
    Result<ObjectRef> made = PrivateCreateWithComponent(IOVOLUMEBROWSE_CLASS_ID, g_ioVolumeBrowseComponent, data);
    if (!made)
        return made.GetError();
    IoBrowseRef browse(std::move(made.GetValue()));
    const IoConnectionRef connection(ObjectRef::Share(static_cast<ConnectionData*>(at)->self));
    // On failure the local reference goes out of scope and the error is returned, so a caller
    // never receives an iterator whose Init failed.
    if (Result<void> initialized = browse.Init(connection, flags); !initialized)
        return initialized.GetError();
    return browse;
}

// The position in the table chooses the method: slot 0 is the Url, slot 1 the browse iterator, and
// 17 nulls fill the table up to 19 entries.
const void* const g_listingFunctions[] = {Fn(&ConnectionUrl), Fn(&ListVolumes), nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, nullptr, nullptr};
const void* const g_plainFunctions[] = {Fn(&ConnectionUrl), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, nullptr, nullptr};
// Stops the build when a table is too short or too long for the interface, but does not notice two
// entries in the wrong order.
static_assert(std::size(g_listingFunctions) == IoConnectionInterface::METHOD_COUNT);
static_assert(std::size(g_plainFunctions) == IoConnectionInterface::METHOD_COUNT);
const ComponentMethods g_listingMethods[] = {
    {&IoConnectionInterface::_declaration, g_listingFunctions, IoConnectionInterface::METHOD_COUNT}};
const ComponentMethods g_plainMethods[] = {
    {&IoConnectionInterface::_declaration, g_plainFunctions, IoConnectionInterface::METHOD_COUNT}};
const EntityBase* const g_connectionInterfaces[] = {&IoConnectionInterface::_declaration};

void SetupListingConnection(ComponentDefinition& component)
{
    SetComponentMethods(component, g_connectionInterfaces, 1, &BindComponentMethods<g_listingMethods, 1>);
    SetComponentDataOperations<ConnectionData>(component);
    component._selfPtrOffset = 0;
}

void SetupPlainConnection(ComponentDefinition& component)
{
    SetComponentMethods(component, g_connectionInterfaces, 1, &BindComponentMethods<g_plainMethods, 1>);
    SetComponentDataOperations<ConnectionData>(component);
    component._selfPtrOffset = 0;
}

template <const Id& CLASS, ComponentDefinition& COMPONENT>
Result<IoConnectionRef> OpenConnection(const void*, const Url& url)
{
    ConnectionData* data = nullptr;
    Result<ObjectRef> made = CreateWithComponent(CLASS, COMPONENT, data);
    if (!made)
        return made.GetError();
    // data points into the new object, so the Url is stored while made still holds that object and
    // before a caller can ask for it.
    data->url = url;
    return IoConnectionRef(std::move(made.GetValue()));
}

constexpr Id VOLUME = Id::FromLiteral("volume");
constexpr Id DEMO = Id::FromLiteral("demo");
constexpr Id NOBROWSE = Id::FromLiteral("nobrowse");

template <const Id& SCHEME> const Id& Scheme(const void*)
{
    return SCHEME;
}

template <const Id& SCHEME, const Id& CLASS, ComponentDefinition& COMPONENT> struct Handler
{
    // Function-local tables: a static member array of a class template in an unnamed namespace, used as a
    // template argument, is not emitted by every compiler.
    static Bool Bind(void* target, Int offset, void* saveArea)
    {
        // Slot 0 answers the scheme and slot 6 opens the connection. DemoHandler and VolumeHandler
        // open the same listing class, so they differ in the scheme id alone.
        static const void* const functions[] = {Fn(&Scheme<SCHEME>), nullptr, nullptr, nullptr, nullptr, nullptr,
                                                Fn(&OpenConnection<CLASS, COMPONENT>), nullptr, nullptr, nullptr};
        static_assert(std::size(functions) == IoHandlerInterface::METHOD_COUNT);
        static const ComponentMethods methods[] = {
            {&IoHandlerInterface::_declaration, functions, IoHandlerInterface::METHOD_COUNT}};
        return PrivateBindComponentMethods(target, offset, saveArea, methods, 1);
    }
    static void Setup(ComponentDefinition& component)
    {
        static const EntityBase* const interfaces[] = {&IoHandlerInterface::_declaration};
        SetComponentMethods(component, interfaces, 1, &Bind);
    }
};

using VolumeHandler = Handler<VOLUME, LISTING_CONNECTION, g_listingConnectionComponent>;
using DemoHandler = Handler<DEMO, LISTING_CONNECTION, g_listingConnectionComponent>;
using NoBrowseHandler = Handler<NOBROWSE, PLAIN_CONNECTION, g_plainConnectionComponent>;

} // namespace

ZELVO_COMPONENT_REGISTER(g_listingConnectionComponent, "net.zelvo.test.class.listingconnection",
                         &SetupListingConnection);
ZELVO_COMPONENT_REGISTER(g_plainConnectionComponent, "net.zelvo.test.class.plainconnection", &SetupPlainConnection);
ZELVO_COMPONENT_REGISTER(g_volumeHandlerComponent, "net.zelvo.test.iohandler.volume", &VolumeHandler::Setup);
ZELVO_COMPONENT_REGISTER(g_demoHandlerComponent, "net.zelvo.test.iohandler.demo", &DemoHandler::Setup);
ZELVO_COMPONENT_REGISTER(g_noBrowseHandlerComponent, "net.zelvo.test.iohandler.nobrowse", &NoBrowseHandler::Setup);

namespace
{
// The base components come first and the connection's own component last. The closing null ends
// the list, as no count is passed with it.
ComponentDefinition* const g_listingClass[] = {&g_dataDictionaryObjectComponent, &g_ioConnectionBaseComponent,
                                               &g_listingConnectionComponent, nullptr};
ComponentDefinition* const g_plainClass[] = {&g_dataDictionaryObjectComponent, &g_ioConnectionBaseComponent,
                                             &g_plainConnectionComponent, nullptr};

RegistrationHandle Register(const char* entryId, ComponentDefinition& component)
{
    Id id = {};
    EXPECT_TRUE(Id::Init(id, entryId, -1, false));
    Result<RegistrationHandle> made = RegisterIoHandler(id, component);
    EXPECT_TRUE(made) << entryId;
    // EXPECT_TRUE lets the function run on, so a failed registration is reported above and yields
    // an empty handle here.
    return made ? std::move(made.GetValue()) : RegistrationHandle();
}
} // namespace

// The id text has to equal the LISTING_CONNECTION literal, because OpenConnection creates its
// object by that id.
ZELVO_CLASS_REGISTER(g_listingConnectionClass, "net.zelvo.test.class.listingconnection", CLASS_KIND::NORMAL,
                     g_listingClass);
ZELVO_CLASS_REGISTER(g_plainConnectionClass, "net.zelvo.test.class.plainconnection", CLASS_KIND::NORMAL,
                     g_plainClass);

RegistrationHandle RegisterVolumeHandler()
{
    // The entry id is not the component's id: the entry has "iohandler.test.volume" where the
    // component has "test.iohandler.volume".
    return Register("net.zelvo.iohandler.test.volume", g_volumeHandlerComponent);
}

RegistrationHandle RegisterDemoHandler()
{
    return Register("net.zelvo.iohandler.test.demo", g_demoHandlerComponent);
}

RegistrationHandle RegisterNoBrowseHandler()
{
    return Register("net.zelvo.iohandler.test.nobrowse", g_noBrowseHandlerComponent);
}

Url SchemeUrl(const char* scheme)
{
    Id id = {};
    EXPECT_TRUE(Id::Init(id, scheme, -1, false));
    Url url;
    EXPECT_TRUE(url.SetScheme(id));
    return url;
}

} // namespace browsetest

ZELVO_STATIC_REGISTER(browsetest::g_browseTestModule, nullptr, nullptr,
                      {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"},
                      {zelvo::g_ioHandlerBaseClassDefinition, "zelvo/iohandler.h"})
