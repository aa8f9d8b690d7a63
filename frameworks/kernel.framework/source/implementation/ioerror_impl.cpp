// IO errors: the class "net.zelvo.class.ioerrorobject" (the error object and a component holding the Url), the
// two marking subclasses, their declarations with one prototype each, and the makers.
#include <cstddef>

#include "zelvo/errorhelpers.h"
#include "zelvo/ioerror.h"
#include "zelvo/module.h"
#include "zelvo/objectsystem.h"
#include "zelvo/streamconversion.h"
#include "zelvo/systemerror.h"

namespace zelvo
{

namespace
{

// Builds error objects that carry a Url beside the usual message, location and cause. At startup
// one prototype for each kind is created from its registered class and kept in the value word of
// that kind's declaration; the makers start from a reference to it and fill in the details. The
// Url lives in a component that all three classes contain, so one lookup serves every kind. That
// component also overrides message, equality and hash, each time combining the Url with the result
// of the implementation beneath it. Before the prototypes exist, the makers return a plain error
// with a text.
constexpr UInt64 HASH_FACTOR = 0xBF58476D1CE4E5B9ull;

template <typename F> const void* Fn(F function)
{
    return reinterpret_cast<const void*>(function);
}

// The component's part of an error object. _self leads back to the whole object, which Super needs
// to reach the overridden implementations.
struct IoErrorData
{
    void* _self = nullptr;
    Url _url;
};

// A function instead of the variable, because the component is registered further down while the
// code above that point already needs its address.
ComponentDefinition* IoErrorComponent();

// Finds the component's data inside an arbitrary object by adding the component's offset to the
// object's start; with an offset of 64 the data begins 64 bytes in. Null comes back for a null
// object and for a class without this component, which is how other errors are told apart.
const IoErrorData* FindIoError(const void* object)
{
    if (!object)
        return nullptr;
    const ComponentInfo* entry = PrivateFindComponentEntry(GetObjectClassInfo(object), IoErrorComponent());
    return entry ? reinterpret_cast<const IoErrorData*>(static_cast<const Char*>(object) + entry->_offset) : nullptr;
}

void IoErrorSetUrl(void* self, const Url& url)
{
    // A copy without attributes of either kind, so that the caller's Url keeps its own.
    Url copy = url;
    // A Url without attributes needs no clearing, which saves making the key and the flags.
    if (!copy.GetPersistentData().IsEmpty() || !copy.GetTransientData().IsEmpty())
    {
        // Clearing works by storing a Bool of true under a special attribute key, once with each
        // value of the last argument, so that both kinds of attributes are covered.
        Result<Data> key = MakeAttributeKey(g_urlAttributeClearData);
        Data flag;
        if (key && SetDataValue<Bool>(flag, true))
        {
            // The first flag has been moved away by the call below, so the second store needs a
            // Data of its own.
            Data second;
            (void)copy.SetDataMove(key.GetValue(), std::move(flag), true);
            if (SetDataValue<Bool>(second, true))
                (void)copy.SetDataMove(key.GetValue(), std::move(second), false);
        }
    }
    static_cast<IoErrorData*>(self)->_url = std::move(copy);
}

const Url& IoErrorGetUrl(const void* self)
{
    return static_cast<const IoErrorData*>(self)->_url;
}

// Looks up the implementation that this component overrides. An entry without a function counts as
// none, so the callers have a single pointer to test.
const MethodEntry* Super(const void* object, const EntityBase& interface, Int method)
{
    const MethodEntry* super = PrivateGetSuperEntry(object, *IoErrorComponent(), interface, method);
    return super && super->function ? super : nullptr;
}

// Joins the overridden message and the Url's text. A message M and a Url text U give "M (U)"; if
// either is empty, the other is returned alone, without brackets.
String IoErrorGetMessage(const void* self)
{
    const auto* data = static_cast<const IoErrorData*>(self);
    String base;
    // The overridden function expects a pointer to its own component's data, which is the object's
    // start plus the entry's adjustment, and not this component's data.
    if (const MethodEntry* super = Super(data->_self, ErrorInterface::_declaration, ErrorInterface::GetMessage))
        base = MethodFunction<ErrorInterface::GetMessageFn>(*super)(static_cast<const Char*>(data->_self) +
                                                                    super->adjustment);
    const String url = data->_url.ToString();
    if (url.IsEmpty())
        return base;
    if (base.IsEmpty())
        return url;
    // "@ (@)": the message, then the Url's text.
    String message = base;
    (void)message.AppendUtf8(" (");
    (void)message.Append(url);
    (void)message.AppendUtf8(")");
    return message;
}

Bool IoErrorIsEqual(const void* self, const void* other, EQUALITY equality)
{
    const auto* data = static_cast<const IoErrorData*>(self);
    // An object without this component cannot be equal, even if its message and cause agree.
    const IoErrorData* theirs = FindIoError(other);
    if (!theirs)
        return false;
    // The equality of hashed values: equal errors always hash alike.
    if (theirs != data && !data->_url.IsSameValue(theirs->_url))
        return false;
    // The Urls agree at this point; message, location and the like are left to the overridden
    // comparison.
    const MethodEntry* super = Super(data->_self, ObjectInterface::_declaration, ObjectInterface::IsEqual);
    // With nothing to override, the Url alone decides.
    if (!super)
        return true;
    return MethodFunction<ObjectInterface::IsEqualFn>(*super)(static_cast<const Char*>(data->_self) + super->adjustment,
                                                              other, equality);
}

// Combines the overridden hash with the Url's. It has to use the same Url value as IoErrorIsEqual,
// or equal errors could land in different places of a hash table.
UInt IoErrorGetHashCode(const void* self)
{
    const auto* data = static_cast<const IoErrorData*>(self);
    UInt64 h = 0;
    if (const MethodEntry* super = Super(data->_self, ObjectInterface::_declaration, ObjectInterface::GetHashCodeImpl))
        h = MethodFunction<ObjectInterface::GetHashCodeImplFn>(*super)(static_cast<const Char*>(data->_self) +
                                                                       super->adjustment);
    // Unsigned arithmetic wraps on overflow, which is intended for a hash. With no overridden hash
    // h stays 0, so a Url hash of 5 gives 0 * HASH_FACTOR + 6 = 6.
    return h * HASH_FACTOR + (data->_url.GetHashCode() + 1);
}

const void* const g_ioErrorFunctions[] = {Fn(&IoErrorSetUrl), Fn(&IoErrorGetUrl)};
// Entries are found by position: IsEqual has index 4 and GetHashCodeImpl index 6. The nullptr
// entries are methods this component does not override.
const void* const g_ioErrorObjectFunctions[] = {
    nullptr, nullptr, nullptr, nullptr, Fn(&IoErrorIsEqual), nullptr, Fn(&IoErrorGetHashCode), nullptr};
const void* const g_ioErrorErrorFunctions[] = {nullptr, nullptr, nullptr, nullptr, Fn(&IoErrorGetMessage),
                                               nullptr, nullptr, nullptr, nullptr, nullptr,
                                               nullptr, nullptr, nullptr, nullptr, nullptr,
                                               nullptr, nullptr, nullptr};
// Guards the long row of nullptr entries against a change in the number of methods; a change in
// their order would go unnoticed.
static_assert(sizeof(g_ioErrorErrorFunctions) / sizeof(g_ioErrorErrorFunctions[0]) == ErrorInterface::METHOD_COUNT);
const ComponentMethods g_ioErrorMethods[] = {
    {&IoErrorInterface::_declaration, g_ioErrorFunctions, IoErrorInterface::METHOD_COUNT},
    {&ObjectInterface::_declaration, g_ioErrorObjectFunctions, ObjectInterface::METHOD_COUNT},
    {&ErrorInterface::_declaration, g_ioErrorErrorFunctions, ErrorInterface::METHOD_COUNT}};
const EntityBase* const g_ioErrorInterfaces[] = {&IoErrorInterface::_declaration, &ObjectInterface::_declaration,
                                                 &ErrorInterface::_declaration};

// Copies the Url only. _self must remain that of the destination, because otherwise Super would
// run on the source object.
Result<void> CopyIoError(void* destination, const void* source, const ComponentDefinition&)
{
    static_cast<IoErrorData*>(destination)->_url = static_cast<const IoErrorData*>(source)->_url;
    return OK;
}

Result<void> DescribeIoError(void* describer)
{
    // Only the Url is described, by name, type and offset. _self is an address inside the running
    // process and is left out.
    auto describe = g_dataTypeHooks.describeElement.load(std::memory_order_acquire);
    return describe(describer, "_url", DataType(GetUrlDataType()), Int(offsetof(IoErrorData, _url)), 0);
}

void SetupIoError(ComponentDefinition& component)
{
    // The 3 is the length of both arrays above.
    SetComponentMethods(component, g_ioErrorInterfaces, 3, &BindComponentMethods<g_ioErrorMethods, 3>);
    // The object system supplies raw memory, so the data is built in place and later destroyed
    // without being freed. Without the constructor call the Url would be assigned to while
    // uninitialised.
    component._construct = [](void* data) { new (data) IoErrorData(); };
    component._destruct = [](void* data) { static_cast<IoErrorData*>(data)->~IoErrorData(); };
    component._copyFrom = &CopyIoError;
    component._describeIO = &DescribeIoError;
    component._size = Int(sizeof(IoErrorData));
    component._alignment = Int(alignof(IoErrorData));
    // The three overrides are also announced one by one; an override added to the tables above
    // belongs in this list too.
    ComponentDefinition::AddImplementedMethod(component, ObjectInterface::_declaration, ObjectInterface::IsEqual);
    ComponentDefinition::AddImplementedMethod(component, ObjectInterface::_declaration,
                                              ObjectInterface::GetHashCodeImpl);
    ComponentDefinition::AddImplementedMethod(component, ErrorInterface::_declaration, ErrorInterface::GetMessage);
}

// A marking component has no data and no methods. What sets the class apart is that its objects
// answer to this interface.
const ComponentMethods g_unknownFileSizeMethods[] = {{&UnknownFileSizeErrorInterface::_declaration, nullptr, 0}};
const EntityBase* const g_unknownFileSizeInterfaces[] = {&UnknownFileSizeErrorInterface::_declaration};
void SetupUnknownFileSize(ComponentDefinition& component)
{
    SetComponentMethods(component, g_unknownFileSizeInterfaces, 1,
                        &BindComponentMethods<g_unknownFileSizeMethods, 1>);
}

// Built the same way as the marker for unknown file sizes.
const ComponentMethods g_fileFormatMethods[] = {{&FileFormatErrorInterface::_declaration, nullptr, 0}};
const EntityBase* const g_fileFormatInterfaces[] = {&FileFormatErrorInterface::_declaration};
void SetupFileFormat(ComponentDefinition& component)
{
    SetComponentMethods(component, g_fileFormatInterfaces, 1, &BindComponentMethods<g_fileFormatMethods, 1>);
}

} // namespace

ZELVO_INTERFACE_DECLARE(IoErrorInterface, "net.zelvo.interface.ioerror", nullptr);
ZELVO_INTERFACE_DEFINE(g_ioErrorInterfaceDefinition, IoErrorInterface, "net.zelvo.interface.ioerror", 0);
ZELVO_INTERFACE_DECLARE(UnknownFileSizeErrorInterface, "net.zelvo.interface.unknownfilesizeerror", nullptr);
ZELVO_INTERFACE_DEFINE(g_unknownFileSizeErrorInterfaceDefinition, UnknownFileSizeErrorInterface,
                       "net.zelvo.interface.unknownfilesizeerror", 0);
ZELVO_INTERFACE_DECLARE(FileFormatErrorInterface, "net.zelvo.interface.fileformaterror", nullptr);
ZELVO_INTERFACE_DEFINE(g_fileFormatErrorInterfaceDefinition, FileFormatErrorInterface,
                       "net.zelvo.interface.fileformaterror", 0);

ZELVO_COMPONENT_REGISTER(g_ioErrorComponent, "net.zelvo.class.ioerrorobject", &SetupIoError);
ZELVO_COMPONENT_REGISTER(g_unknownFileSizeComponent, "net.zelvo.error.unknownfilesize", &SetupUnknownFileSize);
ZELVO_COMPONENT_REGISTER(g_fileFormatComponent, "net.zelvo.error.fileformat", &SetupFileFormat);
namespace
{
ComponentDefinition* const g_ioErrorClassComponents[] = {&g_errorObjectComponent, &g_ioErrorComponent, nullptr};
// Contains the IO error component as well as the marker, so that the Url can be stored and read
// exactly as in a plain IO error.
ComponentDefinition* const g_unknownFileSizeClassComponents[] = {&g_errorObjectComponent, &g_ioErrorComponent,
                                                                 &g_unknownFileSizeComponent, nullptr};
ComponentDefinition* const g_fileFormatClassComponents[] = {&g_errorObjectComponent, &g_ioErrorComponent,
                                                            &g_fileFormatComponent, nullptr};
ComponentDefinition* IoErrorComponent()
{
    return &g_ioErrorComponent;
}
} // namespace
ZELVO_CLASS_REGISTER(g_ioErrorClassDefinition, "net.zelvo.class.ioerrorobject", CLASS_KIND::NORMAL,
                     g_ioErrorClassComponents);
ZELVO_CLASS_REGISTER(g_unknownFileSizeClassDefinition, "net.zelvo.error.unknownfilesize", CLASS_KIND::NORMAL,
                     g_unknownFileSizeClassComponents);
ZELVO_CLASS_REGISTER(g_fileFormatClassDefinition, "net.zelvo.error.fileformat", CLASS_KIND::NORMAL,
                     g_fileFormatClassComponents);

namespace
{

// The three declarations, each holding the prototype of its class in its value word.
enum class IOERROR_KIND
{
    // The values are used as indices into g_declarations and CLASS_IDS, so all three have to keep
    // the same order.
    IO,
    UNKNOWN_FILE_SIZE,
    FILE_FORMAT,
    // Bounds the loops over the prototypes and has to stay last.
    COUNT,
};

// constinit has the records built at compile time, so they are in place before any dynamic
// initialiser runs.
constinit EntityDefinition g_declarations[] = {
    MakeRecord<EntityDefinition>(EntityBase::TYPE::DECLARATION, Id::FromLiteral("net.zelvo.error.io"),
                                 EntityBase::FLAG_DEFINITION),
    MakeRecord<EntityDefinition>(EntityBase::TYPE::DECLARATION, Id::FromLiteral("net.zelvo.error.unknownfilesize"),
                                 EntityBase::FLAG_DEFINITION),
    MakeRecord<EntityDefinition>(EntityBase::TYPE::DECLARATION, Id::FromLiteral("net.zelvo.error.fileformat"),
                                 EntityBase::FLAG_DEFINITION)};
// For the first kind the class id differs from the id of its declaration; for the other two they
// are the same.
constexpr Id CLASS_IDS[] = {Id::FromLiteral("net.zelvo.class.ioerrorobject"),
                            Id::FromLiteral("net.zelvo.error.unknownfilesize"),
                            Id::FromLiteral("net.zelvo.error.fileformat")};

} // namespace

// Completes each record during static initialisation with the unit and source file it belongs to.
ZELVO_DETAIL_STATIC_INIT(for (EntityDefinition& declaration
                              : g_declarations) InitEntityDefinition(declaration, EntityBase::TYPE::DECLARATION,
                                                                     declaration._id, ::zelvoFileRegistration.unit,
                                                                     __FILE__, 0))

namespace
{

Error* PrototypeSlot(IOERROR_KIND kind)
{
    // The value word is used directly as an Error, so the two must have the same size; a larger
    // Error would write into the neighbouring field.
    static_assert(sizeof(Error) == sizeof(g_declarations[0]._value), "the value word holds the prototype");
    return reinterpret_cast<Error*>(&g_declarations[Int(kind)]._value);
}

void FreeIoErrorPrototypes();

// A failed init is not recorded, so the shutdown would not free what it made: it drops the prototypes made so far.
Result<void> InitIoErrorPrototypes()
{
    for (Int i = 0; i < Int(IOERROR_KIND::COUNT); ++i)
    {
        // The classes are looked up by id in the registry, so they have to be registered before
        // this runs.
        ClassImpl* cls = FindRegisteredClass(CLASS_IDS[i]);
        if (!cls)
        {
            FreeIoErrorPrototypes();
            return PrivateGetNullReturnError(0);
        }
        Result<ObjectRef> made = ClassImpl::Create(cls);
        if (!made)
        {
            // Held in a variable of its own, so the reason survives while the prototypes are
            // released.
            Error error = made.GetError();
            FreeIoErrorPrototypes();
            return error;
        }
        // Disconnect gives up the reference and Adopt takes it over, so the count neither rises
        // nor falls. The slot then owns the prototype until FreeIoErrorPrototypes.
        Error* slot = PrototypeSlot(IOERROR_KIND(i));
        *slot = Error::Adopt(static_cast<ErrorObject*>(made.GetValue().Disconnect()));
        // Hands over the address of the slot as well, which works because the slot lies in a
        // static array and does not move.
        SetErrorPreallocation(*slot, slot);
    }
    return OK;
}

// Assigning null releases the prototype. Slots that are already empty are unaffected, so the
// function serves a half-finished start as well as the shutdown.
void FreeIoErrorPrototypes()
{
    for (Int i = 0; i < Int(IOERROR_KIND::COUNT); ++i)
        *PrototypeSlot(IOERROR_KIND(i)) = nullptr;
}

const IoErrorData* IoErrorDataOf(const Error& error)
{
    // An Error is asked first whether it holds an error object, because only then may its pointer
    // be searched for components.
    return IsErrorObject(error) ? FindIoError(error.GetObject()) : nullptr;
}

Error MakeIoError(IOERROR_KIND kind, const SourceLocation& location, const Url& url, const String& message,
                  const Error& cause)
{
    // This copies a reference and not the object, so at first the new error shares the prototype.
    // Changes have to go through a writable copy, or they would show up in later errors of the
    // same kind.
    Error error = *PrototypeSlot(kind);
    if (!error)
    {
        // Before the object system runs: an UnknownError that still tells the message and the cause.
        Result<CString> text = String::ToCString(message.IsPopulated() ? message : url.ToString());
        // An empty message is replaced by the Url's text, and a failed conversion to a C string by
        // an empty one, so that an error is returned in each case.
        return CreateErrorWithMessage(location, text && text.GetValue().GetText() ? text.GetValue().GetText() : "");
    }
    // If the location cannot be set, the error is returned as it stands: it has the right kind but
    // neither Url, message nor cause.
    if (!SetErrorLocation(error, location))
        return error;
    (void)SetIoErrorUrl(error, url);
    // An empty message is skipped, so GetMessage then has only the text from beneath to join with
    // the Url.
    if (message.IsPopulated())
        (void)SetErrorMessage(error, message);
    if (cause)
        (void)SetErrorCause(error, cause);
    return error;
}

} // namespace

const Url& GetIoErrorUrl(const Error& error)
{
    const IoErrorData* data = IoErrorDataOf(error);
    // Returns a reference, so it is valid only while the error's object lives and is not changed.
    // Errors without a Url give the shared empty Url, so callers need no null test.
    return data ? data->_url : GetEmptyUrl();
}

Result<void> SetIoErrorUrl(Error& error, const Url& url)
{
    // Checked before the error is made writable, so an error of another kind is left untouched.
    if (!IoErrorDataOf(error))
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION);
    // The object may be shared with the prototype or with copies of the error, so it has to be
    // made writable before the Url changes.
    Result<void*> writable = MakeErrorWritable(error);
    if (!writable)
        return writable.GetError();
    // Looked up on the writable object, since that one may differ from the object the error held
    // before.
    const MethodEntry* entry = GetObjectMethodEntry(writable.GetValue(), IoErrorInterface::_declaration,
                                                    IoErrorInterface::SetUrl);
    if (!entry || !entry->function)
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION);
    MethodFunction<IoErrorInterface::SetUrlFn>(*entry)(static_cast<Char*>(writable.GetValue()) + entry->adjustment,
                                                       url);
    return OK;
}

Error IoErrorWithUrl(const SourceLocation& location, const Url& url, const String& message, const Error& cause)
{
    return MakeIoError(IOERROR_KIND::IO, location, url, message, cause);
}

Error IoErrorWithUrl(const SourceLocation& location, const Url& url, const Char* message, const Error& cause)
{
    return MakeIoError(IOERROR_KIND::IO, location, url, StringFromCString(message), cause);
}

Error CreateIoErrorWithCause(const SourceLocation& location, const Url& url, const Error& cause)
{
    // The empty message makes MakeIoError leave the message unset, so the error tells its Url and
    // its cause.
    return MakeIoError(IOERROR_KIND::IO, location, url, String(), cause);
}

Error UnknownFileSizeErrorWithUrl(const SourceLocation& location, const Url& url, const String& message)
{
    // The empty Error stands for no cause.
    return MakeIoError(IOERROR_KIND::UNKNOWN_FILE_SIZE, location, url, message, Error());
}

Error FileFormatErrorWithUrl(const SourceLocation& location, const Url& url, const String& message)
{
    return MakeIoError(IOERROR_KIND::FILE_FORMAT, location, url, message, Error());
}

} // namespace zelvo

// The registry and the error object class are named as dependencies because the prototypes are
// created from registered classes that contain the error object component.
ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, &zelvo::InitIoErrorPrototypes, &zelvo::FreeIoErrorPrototypes,
                      {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"},
                      {zelvo::g_errorObjectClassDefinition, "zelvo/errortypes.h"})
