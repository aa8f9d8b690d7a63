// IO handlers: the handler interface and its reference, the lookup of a scheme's handler with its cache of weak
// references, the abstract handler base with the defaults of slots 2 to 10, and the removal of dot segments.
#include <new>

#include "zelvo/errorbase.h"
#include "zelvo/errortypes.h"
#include "zelvo/hashmap.h"
#include "zelvo/ioerror.h"
#include "zelvo/iohandler.h"
#include "zelvo/module.h"
#include "zelvo/objectsystem.h"
#include "zelvo/registrybase.h"
#include "zelvo/spinlock.h"
#include "zelvo/weakrefservices.h"

namespace zelvo
{

namespace
{

template <typename F> const void* Fn(F function)
{
    return reinterpret_cast<const void*>(function);
}

// The entry of the slot on the handler object, with the address to call it with.
template <typename FN> FN Slot(const ObjectRef& object, Int index, const Char*& at)
{
    const void* pointer = object.GetPointer();
    const MethodEntry* entry = pointer ? GetObjectMethodEntry(pointer, IoHandlerInterface::_declaration, index) : nullptr;
    if (!entry || !entry->function)
        return nullptr;
    at = static_cast<const Char*>(pointer) + entry->adjustment;
    return MethodFunction<FN>(*entry);
}

const Id g_noScheme = {};

Error SlotMissing()
{
    return CreateNullptrError(ZELVO_SOURCE_LOCATION);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// The reference
// ---------------------------------------------------------------------------------------------------------

#define ZELVO_DETAIL_CALL_SLOT(NAME, ...)                                                                              \
    const Char* at = nullptr;                                                                                          \
    auto function = Slot<IoHandlerInterface::NAME##Fn>(_object, IoHandlerInterface::NAME, at);                         \
    if (!function)                                                                                                     \
        return SlotMissing();                                                                                          \
    return function(at, __VA_ARGS__)

const Id& IoHandlerRef::GetUrlScheme() const
{
    const Char* at = nullptr;
    auto function = Slot<IoHandlerInterface::GetUrlSchemeFn>(_object, IoHandlerInterface::GetUrlScheme, at);
    return function ? function(at) : g_noScheme;
}

Result<void> IoHandlerRef::SetSystemPath(Url& url, const String& systemPath) const
{
    ZELVO_DETAIL_CALL_SLOT(SetSystemPath, url, systemPath);
}

Result<String> IoHandlerRef::GetSystemPath(const Url& url) const
{
    ZELVO_DETAIL_CALL_SLOT(GetSystemPath, url);
}

Result<void> IoHandlerRef::AppendUrl(Url& url, const String& name) const
{
    ZELVO_DETAIL_CALL_SLOT(AppendUrl, url, name);
}

Result<void> IoHandlerRef::AppendRelativeUrl(Url& url, const Url& relative) const
{
    ZELVO_DETAIL_CALL_SLOT(AppendRelativeUrl, url, relative);
}

Result<void> IoHandlerRef::RemoveUrl(Url& url) const
{
    ZELVO_DETAIL_CALL_SLOT(RemoveUrl, url);
}

Result<IoConnectionRef> IoHandlerRef::OpenConnection(const Url& url) const
{
    ZELVO_DETAIL_CALL_SLOT(OpenConnection, url);
}

Result<Url> IoHandlerRef::Normalize(const Url& url, NORMALIZEFLAGS flags) const
{
    ZELVO_DETAIL_CALL_SLOT(Normalize, url, flags);
}

Result<Url> IoHandlerRef::IoNormalize(const Url& url, NORMALIZEFLAGS flags) const
{
    ZELVO_DETAIL_CALL_SLOT(IoNormalize, url, flags);
}

Result<String> IoHandlerRef::ConvertToUiName(const Url& url, UInt32 flags, const void* context) const
{
    ZELVO_DETAIL_CALL_SLOT(ConvertToUiName, url, flags, context);
}

#undef ZELVO_DETAIL_CALL_SLOT

namespace
{
constinit DataTypeImpl g_ioHandlerRefType = MakeNativeDataType<IoHandlerRef>(Id::FromLiteral("zelvo::IoHandlerRef"));
} // namespace

const DataTypeImpl& GetIoHandlerRefDataType()
{
    return g_ioHandlerRefType;
}

// ---------------------------------------------------------------------------------------------------------
// The scheme cache
// ---------------------------------------------------------------------------------------------------------

namespace
{

// A key of the cache: the scheme Id with a reference of its own to an owned text. Keys are equal when their words
// agree outside the owned-text bit and their texts are the same pointer or hold the same bytes; a key without
// text matches only a key without text.
struct SchemeKey
{
    Id id = {};

    SchemeKey() = default;
    SchemeKey(const Id& scheme) : id(scheme) { Id::AddTextReference(id); }
    SchemeKey(const SchemeKey&) = delete;
    SchemeKey& operator=(const SchemeKey&) = delete;
    SchemeKey(SchemeKey&& other) noexcept : id(std::exchange(other.id, Id{})) {}
    SchemeKey& operator=(SchemeKey&& other) noexcept
    {
        std::swap(id, other.id);
        return *this;
    }
    ~SchemeKey() { Id::ReleaseText(id); }

    UInt64 GetHashCode() const { return id.GetHashCode(); }
    friend Bool operator==(const SchemeKey& stored, const Id& key)
    {
        if (!stored.id._text || !key._text)
            return stored.id._text == key._text && ((stored.id._word ^ key._word) & ~Id::OWNED_TEXT) == 0;
        return stored.id == key;
    }
};

struct SchemeHash
{
    static UInt64 GetHashCode(const Id& key) { return key.GetHashCode(); }
    static UInt64 GetHashCode(const SchemeKey& key) { return key.GetHashCode(); }
    template <typename A, typename B> static Bool IsEqual(const A& stored, const B& key) { return stored == key; }
};

struct SchemeCache
{
    Spinlock lock;
    UInt64 stamp = 0;
    HashMap<SchemeKey, WeakRef, SchemeHash> map;

    ~SchemeCache() { map.Reset(); }
};

SchemeCache& Cache()
{
    static SchemeCache cache;
    return cache;
}

// False when a lack of memory left handlers out: the cache is then rebuilt on the next look-up, instead of
// answering "no handler" for their schemes until the registry changes.
Bool Rebuild(SchemeCache& cache, const RegistryImpl* registry)
{
    cache.map.Flush();
    RegistryIterator* iterator = RegistryImpl::PrivateCreateIterator(registry);
    if (!iterator)
        return false;
    Bool complete = true;
    for (; iterator->HasValue(); iterator->MoveToNext())
    {
        const auto* handler = static_cast<const IoHandlerRef*>(iterator->GetEntry(&g_ioHandlerRefType));
        if (!handler || !*handler)
            continue;
        Bool created = false;
        auto* entry = cache.map.InsertEntry(handler->GetUrlScheme(), created);
        // The last handler of a scheme met in the registry's order wins.
        if (!entry || !WeakRefServices::AddWeakReference(entry->GetValue(), handler->GetPointer()))
            complete = false;
    }
    iterator->Free();
    return complete;
}

} // namespace

IoHandlerRef GetHandlerForScheme(const Id& scheme)
{
    const RegistryImpl* registry = RegistryImpl::Find(IOHANDLER_REGISTRY_ID);
    if (!registry)
        return IoHandlerRef();
    SchemeCache& cache = Cache();
    cache.lock.LockUntracked();
    const UInt64 stamp = RegistryImpl::GetStamp(registry);
    if (stamp != cache.stamp && Rebuild(cache, registry))
        cache.stamp = stamp;
    void* object = nullptr;
    if (WeakRef* weak = cache.map.FindValue(scheme))
        object = PrivateLoadLockedRef(*weak);
    cache.lock.UnlockUntracked();
    return object ? IoHandlerRef(ObjectRef::Adopt(object)) : IoHandlerRef();
}

void FreeIoHandlerSchemeCache()
{
    SchemeCache& cache = Cache();
    cache.lock.LockUntracked();
    cache.map.Reset();
    cache.stamp = 0;
    cache.lock.UnlockUntracked();
}

// ---------------------------------------------------------------------------------------------------------
// The defaults of the handler base
// ---------------------------------------------------------------------------------------------------------

namespace
{
constexpr Id SCHEME_FTP = Id::FromLiteral("ftp");
} // namespace

namespace IoHandlerDefaults
{

Result<void> SetSystemPath(Url& url, const String& systemPath)
{
    return url.SetPath(systemPath, true);
}

Result<String> GetSystemPath(const Url& url)
{
    return url.GetPath();
}

Result<void> AppendUrl(Url& url, const String& name)
{
    if (name.IsEmpty())
        return OK;
    if (name.FindIndex(U'/') >= 0)
    {
        String message = StringFromCString("'");
        (void)message.Append(name);
        (void)message.AppendUtf8("' contains '/' as illegal character (adding to ");
        (void)message.Append(url.ToString());
        (void)message.AppendUtf8(").");
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, message);
    }
    if (!(url.GetScheme() == SCHEME_FTP) && name.FindIndex(U'\\') >= 0)
        return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
    String path = url.GetPath();
    if (path.IsPopulated())
    {
        Result<void> slash = path.Append(U'/');
        if (!slash)
            return slash;
    }
    else if (url.GetScheme().IsEmpty())
    {
        Result<void> scheme = url.SetScheme(URL_SCHEME_RELATIVE);
        if (!scheme)
            return scheme;
    }
    Result<void> appended = path.Append(name);
    if (!appended)
        return appended;
    return url.SetPath(path, false);
}

Result<void> AppendRelativeUrl(Url& url, const Url& relative)
{
    if (!(relative.GetScheme() == URL_SCHEME_RELATIVE))
        return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
    if (relative.GetPath().IsEmpty())
        return OK;
    String path = url.GetPath();
    Result<void> step = path.IsPopulated() ? path.Append(U'/') : Result<void>(OK);
    if (step)
        step = path.Append(relative.GetPath());
    if (!step)
        return step;
    if (!(url.GetScheme() == SCHEME_FTP))
    {
        Result<Int> replaced = path.Replace(U'\\', U'/');
        if (!replaced)
            return replaced.GetError();
    }
    const Int length = path.GetLength();
    if (length > 0 && path.GetChar(length - 1) == U'/')
    {
        Result<void> erased = path.Erase(length - 1, -2);
        if (!erased)
            return erased;
    }
    return url.SetPath(path, false);
}

Result<void> RemoveUrl(Url& url)
{
    const String& path = url.GetPath();
    const Int length = path.GetLength();
    if (length == 0)
    {
        String message = StringFromCString("RemoveName: Nothing to remove from ");
        (void)message.Append(path);
        (void)message.AppendUtf8(".");
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, message);
    }
    Int p = path.FindLastIndex(U'/');
    if (p < 0)
        return url.SetPath(String(), false);
    if (p == 0 && length > 1)
        p = 1;
    String kept = p > 0 ? path.GetPart(0, p << 1) : String();
    if (kept.GetLength() != p)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    // The leading slash stays (SetPath would take it for a final one).
    if (p == 1 && kept.GetChar(0) == U'/')
        return url.PrivateSetPathAsIs(std::move(kept));
    return url.SetPath(kept, false);
}

Result<IoConnectionRef> OpenConnection(const Url& url)
{
    String message = StringFromCString("OpenConnection not implemented: ");
    (void)message.Append(url.ToString());
    (void)message.AppendUtf8(".");
    return CreateErrorOfClass(ERROR_CLASS::FUNCTION_NOT_IMPLEMENTED, ZELVO_SOURCE_LOCATION, message);
}

Result<Url> Normalize(const Url& url, NORMALIZEFLAGS flags)
{
    Url copy = url;
    if ((flags & NORMALIZEFLAGS::PATH_SEGMENT) != NORMALIZEFLAGS::NONE)
    {
        Result<Url> resolved = RemoveDotSegments(copy);
        if (!resolved)
            return resolved;
        copy = std::move(resolved.GetValue());
    }
    if ((flags & NORMALIZEFLAGS::CASE) != NORMALIZEFLAGS::NONE)
    {
        const String& host = copy.GetAuthority().GetPath();
        const String lower = host.ToLower();
        if (host.IsPopulated() && lower.IsEmpty())
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        Url authority;
        Result<void> step = authority.SetScheme(URL_SCHEME_AUTHORITY);
        if (step)
            step = authority.SetPath(lower, false);
        if (step)
            step = copy.SetAuthorityUrl(authority);
        if (!step)
            return step.GetError();
    }
    return copy;
}

Result<Url> IoNormalize(const Url& url, NORMALIZEFLAGS flags)
{
    return url.Normalize(flags);
}

Result<String> ConvertToUiNameBy(const Url& url, UInt32 flags, Result<String> (*text)(const Url& url))
{
    if (flags & URL_UINAME_DIRECTORY)
        return text(url.GetDirectory());
    Url copy = url;
    if (flags & URL_UINAME_DROP_SUFFIX)
        copy.ClearSuffix();
    if (flags & URL_UINAME_NAME_ONLY)
        return copy.GetName();
    return text(copy);
}

Result<String> ConvertToUiName(const Url& url, UInt32 flags, const void*)
{
    return ConvertToUiNameBy(url, flags, [](const Url& u) -> Result<String> { return u.GetUrl(); });
}

} // namespace IoHandlerDefaults

// ---------------------------------------------------------------------------------------------------------
// The abstract handler base
// ---------------------------------------------------------------------------------------------------------

namespace
{

Result<void> BaseSetSystemPath(const void*, Url& url, const String& systemPath)
{
    return IoHandlerDefaults::SetSystemPath(url, systemPath);
}
Result<String> BaseGetSystemPath(const void*, const Url& url)
{
    return IoHandlerDefaults::GetSystemPath(url);
}
Result<void> BaseAppendUrl(const void*, Url& url, const String& name)
{
    return IoHandlerDefaults::AppendUrl(url, name);
}
Result<void> BaseAppendRelativeUrl(const void*, Url& url, const Url& relative)
{
    return IoHandlerDefaults::AppendRelativeUrl(url, relative);
}
Result<void> BaseRemoveUrl(const void*, Url& url)
{
    return IoHandlerDefaults::RemoveUrl(url);
}
Result<IoConnectionRef> BaseOpenConnection(const void*, const Url& url)
{
    return IoHandlerDefaults::OpenConnection(url);
}
Result<Url> BaseNormalize(const void*, const Url& url, NORMALIZEFLAGS flags)
{
    return IoHandlerDefaults::Normalize(url, flags);
}
Result<Url> BaseIoNormalize(const void*, const Url& url, NORMALIZEFLAGS flags)
{
    return IoHandlerDefaults::IoNormalize(url, flags);
}
Result<String> BaseConvertToUiName(const void*, const Url& url, UInt32 flags, const void* context)
{
    return IoHandlerDefaults::ConvertToUiName(url, flags, context);
}

const void* const g_baseFunctions[] = {nullptr,
                                       Fn(&BaseSetSystemPath),
                                       Fn(&BaseGetSystemPath),
                                       Fn(&BaseAppendUrl),
                                       Fn(&BaseAppendRelativeUrl),
                                       Fn(&BaseRemoveUrl),
                                       Fn(&BaseOpenConnection),
                                       Fn(&BaseNormalize),
                                       Fn(&BaseIoNormalize),
                                       Fn(&BaseConvertToUiName)};
static_assert(sizeof(g_baseFunctions) / sizeof(g_baseFunctions[0]) == IoHandlerInterface::METHOD_COUNT);
const ComponentMethods g_baseMethods[] = {
    {&IoHandlerInterface::_declaration, g_baseFunctions, IoHandlerInterface::METHOD_COUNT}};
const EntityBase* const g_baseInterfaces[] = {&IoHandlerInterface::_declaration};

void SetupIoHandlerBase(ComponentDefinition& component)
{
    SetComponentMethods(component, g_baseInterfaces, 1, &BindComponentMethods<g_baseMethods, 1>);
}

} // namespace

ZELVO_INTERFACE_DECLARE(IoHandlerInterface, "net.zelvo.interface.iohandler", &ObjectInterface::_declaration);
ZELVO_INTERFACE_DEFINE(g_ioHandlerInterfaceDefinition, IoHandlerInterface, "net.zelvo.interface.iohandler", 0);
ZELVO_COMPONENT_REGISTER(g_ioHandlerBaseComponent, "net.zelvo.class.iohandlerobjectbase", &SetupIoHandlerBase);
namespace
{
ComponentDefinition* const g_ioHandlerBaseComponents[] = {&g_ioHandlerBaseComponent, nullptr};
}
ZELVO_CLASS_REGISTER(g_ioHandlerBaseClassDefinition, "net.zelvo.class.iohandlerobjectbase", CLASS_KIND::ABSTRACT,
                     g_ioHandlerBaseComponents);

Result<Class> MakeIoHandlerClass(const Id& classId, ComponentDefinition& component)
{
    return MakeClassOnBase(IOHANDLER_BASE_CLASS_ID, classId, component);
}

namespace
{
Result<IoHandlerRef> MakeHandler(const Id& classId, ComponentDefinition& component)
{
    Result<Class> cls = MakeIoHandlerClass(classId, component);
    if (!cls)
        return cls.GetError();
    Result<ObjectRef> object = ClassImpl::Create(cls.GetValue().GetPointer());
    if (!object)
        return object.GetError();
    return IoHandlerRef(std::move(object.GetValue()));
}
} // namespace

Result<RegistrationHandle> RegisterIoHandler(const Id& entryId, ComponentDefinition& component)
{
    Result<IoHandlerRef> handler = MakeHandler(component._id, component);
    if (!handler)
        return handler.GetError();
    return RegistryImpl::Register(RegistryImpl::Find(IOHANDLER_REGISTRY_ID), entryId,
                                  ForwardingDataPtr::Move(g_ioHandlerRefType, handler.GetValue()));
}

Result<void> MakeIoHandlerEntry(EntityDefinition& definition, ComponentDefinition& component)
{
    Result<IoHandlerRef> handler = MakeHandler(component._id, component);
    if (!handler)
        return handler.GetError();
    return RegistryEntryDefinition::From(definition)->_valueSlot.SetValue(g_ioHandlerRefType,
                                                                          std::move(handler.GetValue()));
}

// ---------------------------------------------------------------------------------------------------------
// The removal of dot segments
// ---------------------------------------------------------------------------------------------------------

Result<Url> RemoveDotSegments(const Url& url)
{
    const String& path = url.GetPath();
    if (path.IsEmpty())
        return url;
    BaseArray<String> kept;
    Int start = 0;
    const Int length = path.GetLength();
    const Bool rooted = path.GetChar(0) == U'/';
    if (rooted)
        start = 1;
    while (start <= length)
    {
        Int end = path.FindIndex(U'/', start);
        if (end < 0)
            end = length;
        const String segment = end > start ? path.GetPart(start, end << 1) : String();
        if (segment.GetLength() != end - start && end > start)
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        const Bool dot = segment.GetLength() == 1 && segment.GetChar(0) == U'.';
        const Bool dotDot = segment.GetLength() == 2 && segment.GetChar(0) == U'.' && segment.GetChar(1) == U'.';
        if (dotDot)
        {
            // A leading ".." has nothing to cancel and is dropped; one that climbs above the names is an error.
            if (kept.GetCount() > 0)
                kept.Erase(kept.GetCount() - 1);
            else if (start > (rooted ? 1 : 0))
                return IoErrorWithUrl(ZELVO_SOURCE_LOCATION, url, "can't go higher in hierarchy than root");
        }
        else if (!dot && (segment.IsPopulated() || end < length))
        {
            if (!kept.Append(segment))
                return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        }
        start = end + 1;
    }
    String joined = rooted ? StringFromCString("/") : String();
    if (rooted && joined.IsEmpty())
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    for (Int i = 0; i < kept.GetCount(); ++i)
    {
        if (i > 0 && !joined.Append(U'/'))
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        if (!joined.Append(kept[i]))
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    }
    Url result = url;
    Result<void> set = result.SetPath(joined, false);
    if (!set)
        return set.GetError();
    return result;
}

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, &zelvo::FreeIoHandlerSchemeCache,
                      {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"},
                      {zelvo::g_errorObjectClassDefinition, "zelvo/errortypes.h"})
