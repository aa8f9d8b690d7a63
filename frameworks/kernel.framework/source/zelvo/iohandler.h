// IO handlers: the objects that do for a Url what depends on its scheme (building paths, system paths,
// normalizing, display names, opening connections), the registry they are registered in, the one lookup of the
// handler of a scheme, the handler base class whose defaults every concrete handler inherits, and the resolver's
// removal of dot segments.
//
// Handlers are objects of classes built as ["net.zelvo.class.iohandlerobjectbase", own component]; the own
// component implements GetUrlScheme and overrides what it needs of slots 2 to 10. They are entries of
// "net.zelvo.registry.iohandlers" (values of the IoHandlerRef type); a handler is found by the scheme its
// GetUrlScheme answers, not by its entry id.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/ioconnection.h"
#include "zelvo/objectbase.h"
#include "zelvo/registrybase.h"
#include "zelvo/result.h"
#include "zelvo/url.h"

namespace zelvo
{

#define ZELVO_IOHANDLER_METHODS(METHOD)                                                                                \
    METHOD(GetUrlScheme, 0, "", const ::zelvo::Id&(const void*))                                                       \
    METHOD(SetSystemPath, 0, "", ::zelvo::Result<void>(const void*, ::zelvo::Url&, const ::zelvo::String&))           \
    METHOD(GetSystemPath, 0, "", ::zelvo::Result<::zelvo::String>(const void*, const ::zelvo::Url&))                  \
    METHOD(AppendUrl, 0, "", ::zelvo::Result<void>(const void*, ::zelvo::Url&, const ::zelvo::String&))               \
    METHOD(AppendRelativeUrl, 0, "", ::zelvo::Result<void>(const void*, ::zelvo::Url&, const ::zelvo::Url&))          \
    METHOD(RemoveUrl, 0, "", ::zelvo::Result<void>(const void*, ::zelvo::Url&))                                       \
    METHOD(OpenConnection, 0, "", ::zelvo::Result<::zelvo::IoConnectionRef>(const void*, const ::zelvo::Url&))        \
    METHOD(Normalize, 0, "",                                                                                           \
           ::zelvo::Result<::zelvo::Url>(const void*, const ::zelvo::Url&, ::zelvo::NORMALIZEFLAGS))                   \
    METHOD(IoNormalize, 0, "",                                                                                         \
           ::zelvo::Result<::zelvo::Url>(const void*, const ::zelvo::Url&, ::zelvo::NORMALIZEFLAGS))                   \
    METHOD(ConvertToUiName, 0, "",                                                                                     \
           ::zelvo::Result<::zelvo::String>(const void*, const ::zelvo::Url&, ::zelvo::UInt32, const void*))

// "net.zelvo.interface.iohandler".
ZELVO_INTERFACE(IoHandlerInterface, ZELVO_IOHANDLER_METHODS);

// A counted reference to a handler object; null for none. Each operation calls the object's entry of the slot.
class IoHandlerRef
{
public:
    IoHandlerRef() noexcept = default;
    explicit IoHandlerRef(ObjectRef object) noexcept : _object(std::move(object)) {}

    explicit operator bool() const { return bool(_object); }
    const ObjectRef& GetObject() const { return _object; }
    void* GetPointer() const { return _object.GetPointer(); }
    void Reset() { _object.Reset(); }
    friend Bool operator==(const IoHandlerRef& a, const IoHandlerRef& b) { return a._object == b._object; }

    // The handler's scheme (the empty Id for null).
    const Id& GetUrlScheme() const;
    [[nodiscard]] Result<void> SetSystemPath(Url& url, const String& systemPath) const;
    [[nodiscard]] Result<String> GetSystemPath(const Url& url) const;
    [[nodiscard]] Result<void> AppendUrl(Url& url, const String& name) const;
    [[nodiscard]] Result<void> AppendRelativeUrl(Url& url, const Url& relative) const;
    [[nodiscard]] Result<void> RemoveUrl(Url& url) const;
    [[nodiscard]] Result<IoConnectionRef> OpenConnection(const Url& url) const;
    [[nodiscard]] Result<Url> Normalize(const Url& url, NORMALIZEFLAGS flags) const;
    [[nodiscard]] Result<Url> IoNormalize(const Url& url, NORMALIZEFLAGS flags) const;
    [[nodiscard]] Result<String> ConvertToUiName(const Url& url, UInt32 flags, const void* context) const;

private:
    ObjectRef _object;
};

// The data type of the registry's values ("zelvo::IoHandlerRef").
const DataTypeImpl& GetIoHandlerRefDataType();

inline constexpr Id IOHANDLER_REGISTRY_ID = Id::FromLiteral("net.zelvo.registry.iohandlers");
inline constexpr Id IOHANDLER_BASE_CLASS_ID = Id::FromLiteral("net.zelvo.class.iohandlerobjectbase");
// The component of the abstract base (the defaults of slots 2 to 10) and its class.
extern constinit ComponentDefinition g_ioHandlerBaseComponent;
extern constinit ClassDefinition g_ioHandlerBaseClassDefinition;
// The registry entry of the "file" handler (units that ask for file Urls while the classes are made name it).
extern constinit RegistryEntryDefinition g_fileHandlerEntry;

// The handler whose GetUrlScheme is scheme, or null (never an error). The scheme cache is rebuilt whenever the
// registry's stamp changed; among handlers of one scheme the one visited last wins; a handler that is being
// destroyed reads as null. Callable from any thread.
IoHandlerRef GetHandlerForScheme(const Id& scheme);
// Empties the scheme cache (the handler base's release and the end of the process do it).
void FreeIoHandlerSchemeCache();

// The defaults of the handler base, for handlers that override a slot and still want the base's rule, and for
// the Url before any handler is registered.
namespace IoHandlerDefaults
{
[[nodiscard]] Result<void> SetSystemPath(Url& url, const String& systemPath);
[[nodiscard]] Result<String> GetSystemPath(const Url& url);
[[nodiscard]] Result<void> AppendUrl(Url& url, const String& name);
[[nodiscard]] Result<void> AppendRelativeUrl(Url& url, const Url& relative);
[[nodiscard]] Result<void> RemoveUrl(Url& url);
[[nodiscard]] Result<IoConnectionRef> OpenConnection(const Url& url);
[[nodiscard]] Result<Url> Normalize(const Url& url, NORMALIZEFLAGS flags);
[[nodiscard]] Result<Url> IoNormalize(const Url& url, NORMALIZEFLAGS flags);
[[nodiscard]] Result<String> ConvertToUiName(const Url& url, UInt32 flags, const void* context);
// The rule of ConvertToUiName with the handler's text of a Url (the base: GetUrl): flag 2 the text of the directory;
// otherwise, on a copy, flag 8 drops the suffix, then flag 1 gives the name, else the text.
[[nodiscard]] Result<String> ConvertToUiNameBy(const Url& url, UInt32 flags, Result<String> (*text)(const Url& url));
} // namespace IoHandlerDefaults

// Makes a handler object of a class built as [the handler base, component] and registers it under entryId in
// the handler registry; the handle erases it again.
[[nodiscard]] Result<RegistrationHandle> RegisterIoHandler(const Id& entryId, ComponentDefinition& component);
// The maker of a handler registry entry definition: a handler object of the class [the handler base, component]
// in the definition's value slot.
[[nodiscard]] Result<void> MakeIoHandlerEntry(EntityDefinition& definition, ComponentDefinition& component);
// The class [the handler base, component] under classId.
[[nodiscard]] Result<Class> MakeIoHandlerClass(const Id& classId, ComponentDefinition& component);

// The registry whose handlers the "handler" scheme lists (the empty id: the handler registry), for tests; the id's
// text must outlive its use.
void PrivateSetHandlerBrowseRegistry(const Id& registryId);

// The resolver's removal of "." and ".." segments from the path: the result keeps scheme and authority; a ".."
// above the root is an IoError "can't go higher in hierarchy than root" carrying the Url.
[[nodiscard]] Result<Url> RemoveDotSegments(const Url& url);

} // namespace zelvo
