// The class "net.zelvo.error.system" (the error object plus a component of its own whose message names the
// code and the system's text for it), its default instance held by the class's declaration, and the system's
// texts of errno values.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sys_posix/zelvo/posix_error.h"
#include "zelvo/atomicref.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/madetypes.h"
#include "zelvo/module.h"
#include "zelvo/objectsystem.h"
#include "zelvo/parametric_type.h"
#include "zelvo/refcount.h"
#include "zelvo/stringconversion.h"
#include "zelvo/systemerror.h"

namespace zelvo
{

namespace
{

// strerror_r comes in two forms; each overload takes the answer of one.
[[maybe_unused]] const Char* StrerrorAnswer(int answer, const Char* buffer)
{
    // This form writes the text into the buffer and returns a status, so the buffer holds a usable
    // text only when the answer is 0.
    return answer == 0 ? buffer : nullptr;
}
[[maybe_unused]] const Char* StrerrorAnswer(const Char* answer, const Char*)
{
    // This form returns the text itself, which may lie in the library's own storage, so the
    // pointer counts and the buffer may stay untouched.
    return answer;
}

// One pair of the two-way table: WindowsErrorFromErrno searches it by errnoValue,
// ErrnoFromWindowsError by code.
struct ErrnoRow
{
    int errnoValue;
    UInt32 code;
};

// The first errno of a code is the one the reverse answers.
constexpr ErrnoRow ERRNO_ROWS[] = {
    {ENOENT, WindowsError::FILE_NOT_FOUND},
    {ENOTDIR, WindowsError::PATH_NOT_FOUND},
    {EMFILE, WindowsError::TOO_MANY_OPEN_FILES},
    {ENFILE, WindowsError::TOO_MANY_OPEN_FILES},
    {EACCES, WindowsError::ACCESS_DENIED},
    {EPERM, WindowsError::ACCESS_DENIED},
    {EBADF, WindowsError::INVALID_HANDLE},
    {ENOMEM, WindowsError::NOT_ENOUGH_MEMORY},
    {EXDEV, WindowsError::NOT_SAME_DEVICE},
    {EROFS, WindowsError::WRITE_PROTECT},
    {EBUSY, WindowsError::SHARING_VIOLATION},
    {ETXTBSY, WindowsError::SHARING_VIOLATION},
    {ENOSYS, WindowsError::NOT_SUPPORTED},
    {EOPNOTSUPP, WindowsError::NOT_SUPPORTED},
    {EINVAL, WindowsError::INVALID_PARAMETER},
    {EPIPE, WindowsError::BROKEN_PIPE},
    {ENOSPC, WindowsError::DISK_FULL},
    {EDQUOT, WindowsError::DISK_FULL},
    {ENOTEMPTY, WindowsError::DIR_NOT_EMPTY},
    {EEXIST, WindowsError::ALREADY_EXISTS},
    {ENAMETOOLONG, WindowsError::FILENAME_EXCED_RANGE},
    {EISCONN, WindowsError::PIPE_CONNECTED},
    {ETIMEDOUT, WindowsError::TIMEOUT},
    {ELOOP, WindowsError::CANT_RESOLVE_FILENAME},
};

} // namespace

// Maps through the table; an errno without a row keeps its number under APPLICATION_BIT, so that
// ErrnoFromWindowsError can return it unchanged. EPROTO (71 on Linux) has no row, becomes
// APPLICATION_BIT | 71 and comes back as 71.
UInt32 WindowsErrorFromErrno(int errnoValue)
{
    if (errnoValue == 0)
        return WindowsError::SUCCESS;
    for (const ErrnoRow& row : ERRNO_ROWS)
        if (row.errnoValue == errnoValue)
            return row.code;
    return WindowsError::APPLICATION_BIT | (UInt32(errnoValue) & ~WindowsError::APPLICATION_BIT);
}

// The reverse is not exact for codes shared by several errno values, since the first row wins:
// ENFILE becomes TOO_MANY_OPEN_FILES and comes back as EMFILE. An answer of 0 means that no errno
// belongs to the code.
int ErrnoFromWindowsError(UInt32 code)
{
    if ((code & WindowsError::APPLICATION_BIT) != 0)
    {
        const UInt32 value = code & ~WindowsError::APPLICATION_BIT;
        // A number above INT32_MAX would turn negative as an int, so it counts as unknown.
        return value <= UInt32(INT32_MAX) ? int(value) : 0;
    }
    for (const ErrnoRow& row : ERRNO_ROWS)
        if (row.code == code)
            return row.errnoValue;
    return 0;
}

// Reads errno at the moment of the call, so it must run before any other library call that could
// change it.
UInt32 LastWindowsError()
{
    return WindowsErrorFromErrno(errno);
}

// Returns null for a code without a text of its own. The result may point into buffer or into the
// library's storage, so buffer must outlive its use and must not be read in its place.
const Char* PosixErrorText(Int64 code, Char* buffer, Int size)
{
    if (size <= 0)
        return nullptr;
    buffer[0] = 0;
    // strerror_r takes an int; without this check the cast below would cut a larger code down to
    // the number of some other error.
    if (code < Int64(INT32_MIN) || code > Int64(INT32_MAX))
        return nullptr;
    const Char* text = StrerrorAnswer(strerror_r(int(code), buffer, size_t(size)), buffer);
    static constexpr Char UNKNOWN[] = "Unknown error";
    // The library answers numbers it does not know with this prefix and the number; such a text
    // tells nothing, so it is treated like a missing one.
    if (!text || std::strncmp(text, UNKNOWN, sizeof(UNKNOWN) - 1) == 0)
        return nullptr;
    return text;
}

// Writes the code and, when there is one, the trimmed system text. As with snprintf, the result is
// the full length, which exceeds what buffer holds when the message was cut; a formatting failure
// gives 0.
Int FormatSystemErrorMessage(Int64 code, Char* buffer, Int size)
{
    // The system's text is that of the errno the code maps back to (the low 32 bits, as the system reads them).
    Char textBuffer[256] = {};
    // The message prints the whole 64-bit code, while the lookup uses its low half: 0x100000002 is
    // looked up as 2 but printed as 4294967298.
    const int errnoValue = ErrnoFromWindowsError(UInt32(UInt64(code) & 0xFFFFFFFFu));
    const Char* text = errnoValue != 0 ? PosixErrorText(errnoValue, textBuffer, Int(sizeof(textBuffer))) : nullptr;
    Int length = text ? Int(std::strlen(text)) : 0;
    // The system's texts may end in blanks or a line break.
    while (length > 0 && static_cast<UChar>(text[length - 1]) < 33)
        --length;
    // The text is passed with an explicit length because the trimmed blanks are still in it; with
    // nothing left after trimming, the colon is dropped as well.
    int written = length > 0
                      ? std::snprintf(buffer, size_t(size), "Windows System Error #%lld: %.*s",
                                      static_cast<long long>(code), int(length), text)
                      : std::snprintf(buffer, size_t(size), "Windows System Error #%lld", static_cast<long long>(code));
    return written < 0 ? 0 : Int(written);
}

namespace
{

template <typename F> const void* Fn(F function)
{
    return reinterpret_cast<const void*>(function);
}

ComponentDefinition* SystemErrorComponent();

// Builds the message on each call from the code that the object reports through ErrorInterface, so
// this component keeps no copy of the code.
String SystemErrorGetMessage(const void* self)
{
    const void* object = GetObjectOfComponent(self, *SystemErrorComponent());
    Int64 code = 0;
    // The method is looked up on the whole object because another component of the class may
    // supply it. Its entry carries the adjustment to add to the object's address; without an entry
    // the code stays 0.
    if (const MethodEntry* entry =
            GetObjectMethodEntry(object, ErrorInterface::_declaration, ErrorInterface::PrivateGetCode);
        entry && entry->function)
        code = MethodFunction<ErrorInterface::PrivateGetCodeFn>(*entry)(static_cast<const Char*>(object) +
                                                                        entry->adjustment);
    // The fixed part takes 22 characters, the number at most 20 and the separator 2; with a text
    // of up to 255 bytes and the final zero that makes 300, which fits.
    Char buffer[320];
    FormatSystemErrorMessage(code, buffer, Int(sizeof(buffer)));
    return StringFromCString(buffer);
}

// The position in this table selects the method, so the message function must stay at index 4. The
// assertion below checks the number of slots, not their order.
const void* const g_systemErrorFunctions[] = {nullptr, nullptr, nullptr, nullptr, Fn(&SystemErrorGetMessage),
                                              nullptr, nullptr, nullptr, nullptr, nullptr,
                                              nullptr, nullptr, nullptr, nullptr, nullptr,
                                              nullptr, nullptr, nullptr};
static_assert(sizeof(g_systemErrorFunctions) / sizeof(g_systemErrorFunctions[0]) == ErrorInterface::METHOD_COUNT);
// The two rows stand in the same order as SystemErrorInterfaces; SystemErrorInterface adds no
// methods, hence its null table.
const ComponentMethods SystemErrorMethods[] = {
    {&SystemErrorInterface::_declaration, nullptr, 0},
    {&ErrorInterface::_declaration, g_systemErrorFunctions, ErrorInterface::METHOD_COUNT}};
const EntityBase* const SystemErrorInterfaces[] = {&SystemErrorInterface::_declaration, &ErrorInterface::_declaration};
void SetupSystemError(ComponentDefinition& component)
{
    SetComponentMethods(component, SystemErrorInterfaces, 2, &BindComponentMethods<SystemErrorMethods, 2>);
}

} // namespace

ZELVO_INTERFACE_DECLARE(SystemErrorInterface, "net.zelvo.interface.systemerror", nullptr);
ZELVO_INTERFACE_DEFINE(g_systemErrorInterfaceDefinition, SystemErrorInterface, "net.zelvo.interface.systemerror", 0);
ZELVO_COMPONENT_REGISTER(g_systemErrorComponent, "net.zelvo.error.system", &SetupSystemError);
namespace
{
// The null entry ends the list. The error object's component supplies what this file's component
// leaves out.
ComponentDefinition* const g_systemErrorClassComponents[] = {&g_errorObjectComponent, &g_systemErrorComponent, nullptr};
}
ZELVO_CLASS_REGISTER(g_systemErrorClassDefinition, "net.zelvo.error.system", CLASS_KIND::NORMAL,
                     g_systemErrorClassComponents);
constinit EntityDefinition g_systemErrorDeclaration = MakeRecord<EntityDefinition>(
    EntityBase::TYPE::DECLARATION, Id::FromLiteral("net.zelvo.error.system"), EntityBase::FLAG_DEFINITION);
ZELVO_DETAIL_STATIC_INIT(InitEntityDefinition(g_systemErrorDeclaration, EntityBase::TYPE::DECLARATION,
                                              Id::FromLiteral("net.zelvo.error.system"), ::zelvoFileRegistration.unit,
                                              __FILE__, 0))

namespace
{

// Defined down here because the component is registered after SystemErrorGetMessage, which needs
// it and sees only the forward declaration.
ComponentDefinition* SystemErrorComponent()
{
    return &g_systemErrorComponent;
}

// Views the declaration's value word as an Error, so the prototype lives inside the declaration
// and needs no variable of its own; the assertion keeps the two sizes equal.
Error* PrototypeSlot()
{
    static_assert(sizeof(Error) == sizeof(g_systemErrorDeclaration._value), "the value word holds the prototype");
    return reinterpret_cast<Error*>(&g_systemErrorDeclaration._value);
}

// The default instance, made once the class is registered, and marked as preallocated under its slot so that a
// changed error is always a copy.
Result<void> InitSystemErrorPrototype()
{
    // The object is made from the registered class, so the class registry must be ready before
    // this runs; the registration at the end of the file lists it.
    ClassImpl* cls = FindRegisteredClass(g_systemErrorDeclaration._id);
    if (!cls)
        return PrivateGetNullReturnError(0);
    Result<ObjectRef> made = ClassImpl::Create(cls);
    if (!made)
        return made.GetError();
    // Disconnect gives up the new object's reference and Adopt takes it over, so the count stays
    // right without an extra increment.
    Error* slot = PrototypeSlot();
    *slot = Error::Adopt(static_cast<ErrorObject*>(made.GetValue().Disconnect()));
    // Comes after the assignment because it marks the object that the slot now holds.
    SetErrorPreallocation(*slot, slot);
    return OK;
}

// The declaration's value type, with the one reference the slot holds; a run of the object system makes it over
// that run's records.
constinit std::atomic<const DataTypeImpl*> g_systemErrorValueType{nullptr};

// The exchange empties the slot first, so two callers cannot drop the same reference; the adopted
// temporary releases it at the end of the statement.
void ReleaseSystemErrorValueType()
{
    if (const DataTypeImpl* type = g_systemErrorValueType.exchange(nullptr, std::memory_order_acq_rel))
        static_cast<void>(DataType::Adopt(type));
}

// A type cached by an earlier run refers to that run's records, so it is dropped before the
// prototype is made; GetSystemErrorValueType builds a new one on demand.
Result<void> InitSystemErrorUnit()
{
    ReleaseSystemErrorValueType();
    return InitSystemErrorPrototype();
}

// Undoes InitSystemErrorUnit and drops the cached type as well, so neither reference outlives the
// run.
void FreeSystemErrorPrototype()
{
    ReleaseSystemErrorValueType();
    *PrototypeSlot() = nullptr;
}

} // namespace

// Returns a reference to the slot itself, not a copy; after FreeSystemErrorPrototype it refers to
// a null Error.
const Error& GetSystemErrorPrototype()
{
    return *PrototypeSlot();
}

// Builds the copy-on-write reference type over SystemErrorInterface on first use and caches it
// without a lock. Threads may build it at the same time, but one result is published and the
// others are released.
Result<DataType> GetSystemErrorValueType()
{
    if (const DataTypeImpl* type = g_systemErrorValueType.load(std::memory_order_acquire))
        return DataType(type);
    Result<DataType> interfaceType = PrivateGetInterfaceDataType(SystemErrorInterface::_declaration);
    if (!interfaceType)
        return interfaceType;
    Member referenced{std::move(interfaceType).GetValue(), InternedId()};
    Result<DataType> made =
        InstantiateParametricTypeOrUnregistered(g_cowReferenceTypeDeclaration, Block<const Member>(&referenced, 1), {});
    if (!made)
        return made;
    // Success with an empty type means that the generic type is not registered yet; it becomes an
    // error here so that no empty type is cached.
    if (!made.GetValue())
        return CreateUnregisteredDataTypeError(SourceLocation{__FILE__, __LINE__, nullptr},
                                               g_cowReferenceTypeDeclaration._id);
    DataType type = std::move(made).GetValue();
    const DataTypeImpl* expected = nullptr;
    // The first thread to get here publishes its type. For a later one the exchange fails and
    // loads the published pointer into expected.
    if (g_systemErrorValueType.compare_exchange_strong(expected, type.GetPointer(), std::memory_order_acq_rel))
    {
        // The slot keeps the instantiation's reference; the caller gets one of its own.
        return DataType(type.Disconnect());
    }
    // Another thread was first: its type is returned with a reference of its own, and the local
    // one is released on leaving.
    return DataType(expected);
}

} // namespace zelvo

// The listed records are those that the start-up and the value type build on: the class registry,
// the error object's class and the copy-on-write reference type.
ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, &zelvo::InitSystemErrorUnit, &zelvo::FreeSystemErrorPrototype,
                      {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"},
                      {zelvo::g_errorObjectClassDefinition, "zelvo/errortypes.h"},
                      {zelvo::g_cowReferenceTypeDeclaration, "zelvo/parametric_type.h"})
