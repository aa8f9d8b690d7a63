// The core errors: the static fallback records, the counted core records, the default hooks that make errors
// and hold the current error, the reference counting of error objects and the front ends.
#include "zelvo/errorbase.h"

#include <cstddef>
#include <cstring>

#include "zelvo/corehooks.h"
#include "zelvo/entityreference.h"
#include "zelvo/module.h"
#include "zelvo/output.h"
#include "zelvo/refcount.h"
#include "zelvo/registration.h"
#include "zelvo/string.h"
#include "zelvo/objectsystem.h"
#include "zelvo/system.h"

namespace zelvo
{

namespace
{

// COUNT is both the number of kinds and the answer for an error that has no core kind. The tables
// below are indexed by the kind's number, so their order has to follow the enumeration.
constexpr Int KIND_COUNT = Int(CORE_ERROR::COUNT);

// A fallback record with the two header words of a counted block in front of it.
struct alignas(16) FallbackBlock
{
    // The two words stand where a counted block keeps its header, so a fallback record has the
    // same layout in memory as an allocated one and its address can be used as an ErrorObject.
    UInt64 weakWord;
    UInt64 countWord;
    CoreErrorRecord record;
};
static_assert(offsetof(FallbackBlock, record) == 16, "the count word must sit right in front of the record");

constexpr SourceLocation NO_LOCATION{};

// Declared ahead of its definition because each record stores its own address, so the initialiser
// has to name the array.
extern FallbackBlock g_fallbacks[KIND_COUNT];

// A fallback record names itself as its kind, uses its index as code and has no location or
// message. Entry 3 points at g_fallbacks[3].record and has code 3, so FallbackIndex of its first
// word gives 3 again.
#define ZELVO_FALLBACK(index)                                                                                          \
    FallbackBlock                                                                                                      \
    {                                                                                                                  \
        0, FALLBACK_ERROR_COUNT_WORD, CoreErrorRecord                                                                  \
        {                                                                                                              \
            &g_fallbacks[index].record, index, NO_LOCATION, nullptr                                                    \
        }                                                                                                              \
    }

// Initialised at compile time, so an error can be handed out before dynamic initialisers have run
// and when no memory is left. Each kind needs its entry here: a block left out of the list would
// not get its own address as kind, and GetCoreErrorRecord would not recognise it.
constinit FallbackBlock g_fallbacks[KIND_COUNT] = {
    ZELVO_FALLBACK(0), ZELVO_FALLBACK(1), ZELVO_FALLBACK(2), ZELVO_FALLBACK(3), ZELVO_FALLBACK(4), ZELVO_FALLBACK(5),
    ZELVO_FALLBACK(6), ZELVO_FALLBACK(7), ZELVO_FALLBACK(8), ZELVO_FALLBACK(9), ZELVO_FALLBACK(10)};
#undef ZELVO_FALLBACK

// One entry more than there are kinds: the empty id at the end is returned for COUNT and for
// numbers out of range, so a lookup can return a reference in every case.
constexpr Id CLASS_IDS[KIND_COUNT + 1] = {
    Id::FromLiteral("net.zelvo.error.outofmemory"),
    Id::FromLiteral("net.zelvo.error.nullptr"),
    Id::FromLiteral("net.zelvo.error.illegalargument"),
    Id::FromLiteral("net.zelvo.error.illegalstate"),
    Id::FromLiteral("net.zelvo.error.functionnotimplemented"),
    Id::FromLiteral("net.zelvo.error.unresolved"),
    Id::FromLiteral("net.zelvo.error.unknown"),
    Id::FromLiteral("net.zelvo.error.unexpected"),
    Id::FromLiteral("net.zelvo.error.shutdown"),
    Id::FromLiteral("net.zelvo.error.OperationCancelledError"),
    Id::FromLiteral("net.zelvo.error.job"),
    Id{nullptr, 0},
};

// There is no title for COUNT; a caller has to sort that value out before it indexes, as
// GetErrorText does.
constexpr const Char* TITLES[KIND_COUNT] = {
    "Out of memory",     "Null pointer",  "Illegal argument", "Illegal state", "Function not implemented",
    "Unresolved entity", "Unknown error", "Unexpected error", "Shutdown",      "Operation cancelled",
    "Job error",
};

// The index of a fallback record, or -1 when p is none of them.
Int FallbackIndex(const void* p)
{
    UIntPtr base = reinterpret_cast<UIntPtr>(&g_fallbacks[0].record);
    UIntPtr at = reinterpret_cast<UIntPtr>(p);
    // Without this test an address below the table would wrap in the unsigned subtraction into a
    // huge offset.
    if (at < base)
        return -1;
    UIntPtr offset = at - base;
    // Only the exact start of a record counts. With S as the block size, an offset of 2 * S gives
    // 2, while 2 * S + 8 points into a record and KIND_COUNT * S lies behind the last one; both
    // give -1.
    if (offset % sizeof(FallbackBlock) != 0 || offset / sizeof(FallbackBlock) >= UIntPtr(KIND_COUNT))
        return -1;
    return Int(offset / sizeof(FallbackBlock));
}

// Every number outside the table, COUNT included, becomes UNKNOWN, so the result can index the
// fallback records without a further check.
CORE_ERROR ClampKind(CORE_ERROR kind)
{
    Int k = Int(kind);
    return (k < 0 || k >= KIND_COUNT) ? CORE_ERROR::UNKNOWN : kind;
}

CoreErrorRecord* FallbackRecord(CORE_ERROR kind)
{
    return &g_fallbacks[Int(ClampKind(kind))].record;
}

// Core records and class-based error objects travel under the same pointer type.
// GetCoreErrorRecord tells them apart again by the first word, so a record's kind must be set
// before it is passed on.
ErrorObject* AsObject(const CoreErrorRecord* record)
{
    return reinterpret_cast<ErrorObject*>(const_cast<CoreErrorRecord*>(record));
}

// Holds one reference of the thread's current error and drops it when the thread ends.
struct CurrentErrorHolder
{
    ErrorObject* error = nullptr;
    ~CurrentErrorHolder()
    {
        if (error)
            PrivateReleaseErrorReference(ClearPointer(error));
    }
};
// Each thread has its own holder, so the current error is read and exchanged without a lock.
thread_local CurrentErrorHolder t_currentError;

// Calls the installed maker; the length -1 asks it to measure the message itself. The location
// goes in by address and lives only as long as the caller's, so a maker has to copy it. The result
// carries one reference, which the callers adopt.
ErrorObject* Make(CORE_ERROR kind, Int code, const SourceLocation& location, const Char* message)
{
    return g_errorHooks.make.load(std::memory_order_acquire)(kind, code, &location, message, -1);
}

// Appends text to a bounded buffer and counts the whole length.
struct TextSink
{
    Char* buffer;
    Int size;
    Int length = 0;

    void Put(const Char* text, Int count)
    {
        // One byte is kept back for the terminator. With size 8 and the text "Shutdown", room is
        // 7: "Shutdow" is copied while length becomes 8. Later calls copy nothing more but go on
        // counting, and a null buffer only counts.
        if (buffer && length < size - 1)
        {
            Int room = size - 1 - length;
            std::memcpy(buffer + length, text, size_t(count < room ? count : room));
        }
        length += count;
    }
    void Put(const Char* text) { Put(text, Int(std::strlen(text))); }
    void Finish()
    {
        // A size of 0 must not get here, since the terminator would then go to index -1. For a
        // text that was cut it goes to the last byte, size - 1.
        if (buffer && size > 0)
            buffer[length < size - 1 ? length : size - 1] = 0;
    }
};

} // namespace

// The defaults are in place from compile time, so errors can be made and released during static
// initialisation, before anything has installed other hooks.
constinit ErrorHooks g_errorHooks{{&ErrorHookDefaults::Make},    {&ErrorHookDefaults::ReleaseObject},
                                  {&ErrorHookDefaults::Inspect}, {&ErrorHookDefaults::Clone},
                                  {&ErrorHookDefaults::Preallocated}};

ErrorObject* ErrorHookDefaults::Make(CORE_ERROR kind, Int code, const SourceLocation* location, const Char* message,
                                     Int length)
{
    kind = ClampKind(kind);
    // A negative length means that the message ends with a zero; a length of 0 or more is taken as
    // given, and the message then needs no terminator.
    if (message && length < 0)
        length = Int(std::strlen(message));
    if (!message)
        length = 0;
    // Record and text share one block, so a single free releases both. An empty message still
    // takes its terminator byte and is stored as "", which keeps it distinct from no message.
    Int size = Int(sizeof(CoreErrorRecord)) + (message ? length + 1 : 0);
    auto* record = static_cast<CoreErrorRecord*>(HookAlloc(size, false, location));
    // Out of memory the caller still gets an error of the right kind, but its code is then the
    // kind's index, and location and message are lost. It may be adopted and released like any
    // other, because reference counting skips fallback records.
    if (!record)
        return AsObject(FallbackRecord(kind));
    // The kind is stored as the address of its fallback record. This is the mark by which
    // GetCoreErrorRecord knows a core record, and GetErrorKind turns it back into a number.
    record->kind = FallbackRecord(kind);
    record->code = code;
    record->location = location ? *location : NO_LOCATION;
    record->message = nullptr;
    if (message)
    {
        // The text begins directly behind the record; message points into the same block and is
        // valid only as long as the error is.
        Char* text = reinterpret_cast<Char*>(record + 1);
        std::memcpy(text, message, size_t(length));
        text[length] = 0;
        record->message = text;
    }
    // The one reference belongs to the caller, who adopts it without adding another.
    SetReferenceCountWord(record, REFERENCE_ONE);
    return AsObject(record);
}

// Reached through the hook for objects that are not core records; PrivateReleaseErrorReference
// handles those itself.
void ErrorHookDefaults::ReleaseObject(ErrorObject* error)
{
    ReleaseCountedBlock(error);
}

// With this default an object that is no core record has no known facts, so the queries below
// answer with COUNT, the empty id, no location, no message and code 0.
Bool ErrorHookDefaults::Inspect(const ErrorObject*, ErrorObjectFacts&)
{
    return false;
}

// Null tells MakeFromDeclaration that no copy could be made, and it then returns a fallback
// record.
ErrorObject* ErrorHookDefaults::Clone(const ErrorObject*, const SourceLocation*, const String*)
{
    return nullptr;
}

ErrorObject* ErrorHookDefaults::Preallocated(CORE_ERROR)
{
    return nullptr;
}

void PrivateAddErrorReference(ErrorObject* error)
{
    // Fallback records are static and shared by all threads, so they are never counted. Everything
    // else is counted through AddReference without a hook, class-based objects too.
    if (!error || FallbackIndex(error) >= 0)
        return;
    AddReference(error);
}

void PrivateReleaseErrorReference(ErrorObject* error)
{
    // The fallback test has to come first: a fallback record also passes GetCoreErrorRecord, and
    // without it static memory could end up in HookFree.
    if (!error || FallbackIndex(error) >= 0)
        return;
    if (!GetCoreErrorRecord(error))
    {
        g_errorHooks.releaseObject.load(std::memory_order_acquire)(error);
        return;
    }
    // The last reference frees the block, and the message text goes with it.
    if (ReleaseReference(error))
        HookFree(error);
}

// Allocates nothing and gives out no reference that has to be returned; a kind out of range gives
// the UNKNOWN record.
ErrorObject* GetFallbackError(CORE_ERROR kind)
{
    return AsObject(FallbackRecord(kind));
}

const Id& GetCoreErrorClassId(CORE_ERROR kind)
{
    Int k = Int(kind);
    return CLASS_IDS[(k < 0 || k >= KIND_COUNT) ? KIND_COUNT : k];
}

const CoreErrorRecord* GetCoreErrorRecord(const ErrorObject* error)
{
    if (!error)
        return nullptr;
    // Every core record names a fallback record in its first word; a class-based error object starts with
    // something else.
    auto* record = reinterpret_cast<const CoreErrorRecord*>(error);
    // The first word is only compared as an address and never followed, so it does no harm when an
    // object of another class keeps something else there.
    return FallbackIndex(record->kind) >= 0 ? record : nullptr;
}

namespace
{

// The facts of an error object through the hook; false for null, core records and unknown objects.
Bool InspectObject(const Error& error, ErrorObjectFacts& facts)
{
    if (!error || GetCoreErrorRecord(error))
        return false;
    return g_errorHooks.inspect.load(std::memory_order_acquire)(error.GetObject(), facts);
}

} // namespace

CORE_ERROR GetErrorKind(const Error& error)
{
    if (const CoreErrorRecord* record = GetCoreErrorRecord(error))
        return CORE_ERROR(FallbackIndex(record->kind));
    ErrorObjectFacts facts;
    // COUNT stands for a null error as well as for an object the hook does not know or whose class
    // has no core kind.
    return InspectObject(error, facts) ? facts.kind : CORE_ERROR::COUNT;
}

const Id& GetErrorClassId(const Error& error)
{
    if (GetCoreErrorRecord(error))
        return GetCoreErrorClassId(GetErrorKind(error));
    ErrorObjectFacts facts;
    if (InspectObject(error, facts) && facts.classId)
        return *facts.classId;
    return GetCoreErrorClassId(CORE_ERROR::COUNT);
}

// The reference may point into the error itself, so it must not be used after the last reference
// to the error is gone.
const SourceLocation& GetErrorLocation(const Error& error)
{
    if (const CoreErrorRecord* record = GetCoreErrorRecord(error))
        return record->location;
    ErrorObjectFacts facts;
    if (InspectObject(error, facts) && facts.location)
        return *facts.location;
    return NO_LOCATION;
}

const Char* GetErrorMessage(const Error& error)
{
    if (const CoreErrorRecord* record = GetCoreErrorRecord(error))
        return record->message;
    ErrorObjectFacts facts;
    // The message is requested explicitly; the other queries leave this flag alone.
    facts.withMessage = true;
    return InspectObject(error, facts) ? facts.message : nullptr;
}

// The code need not equal the kind: PrivateSetCurrentErrorOfType keeps a foreign number under
// UNKNOWN. A result of 0 does not mean "no error" either, since out-of-memory errors normally have
// code 0.
Int GetErrorCode(const Error& error)
{
    if (const CoreErrorRecord* record = GetCoreErrorRecord(error))
        return record->code;
    ErrorObjectFacts facts;
    return InspectObject(error, facts) ? facts.code : 0;
}

Bool IsFallbackError(const Error& error)
{
    if (error.GetObject() && FallbackIndex(error.GetObject()) >= 0)
        return true;
    ErrorObjectFacts facts;
    return InspectObject(error, facts) && facts.preallocated;
}

// Returns the length of the whole text without terminator, even when the buffer was too small; a
// result of size or more means it was cut. A null buffer with size 0 only measures. A null error
// gives an empty text and 0.
Int GetErrorText(const Error& error, Char* buffer, Int size, Bool withLocation)
{
    TextSink sink{buffer, size};
    // The same form for error objects: the title of the core kind their class implements ("Error" for
    // others), their message and location.
    if (error)
    {
        CORE_ERROR kind = GetErrorKind(error);
        const Char* title = kind == CORE_ERROR::COUNT ? "Error" : TITLES[Int(kind)];
        const Char* message = GetErrorMessage(error);
        Int titleLength = Int(std::strlen(title));
        // A message that already starts with its title is not given it twice: "size" becomes
        // "Illegal argument: size", while "Illegal argument: size" stays as it is. Index
        // titleLength is read only after that many characters matched, so it is at worst the
        // terminator.
        Bool messageHasTitle =
            message && std::strncmp(message, title, size_t(titleLength)) == 0 && message[titleLength] == ':';
        if (!messageHasTitle)
            sink.Put(title, titleLength);
        if (message && *message)
        {
            if (!messageHasTitle)
                sink.Put(": ", 2);
            sink.Put(message);
        }
        if (withLocation)
        {
            const SourceLocation& location = GetErrorLocation(error);
            // The first call only measures. A location that does not fit the local buffer with its
            // terminator, 512 characters or more, is left out entirely instead of being cut.
            Int locationLength = SourceLocationText(location, nullptr, 0);
            if (locationLength > 0)
            {
                Char text[512];
                if (locationLength < Int(sizeof(text)))
                {
                    SourceLocationText(location, text, Int(sizeof(text)));
                    sink.Put(" [", 2);
                    sink.Put(text, locationLength);
                    sink.Put("]", 1);
                }
            }
        }
    }
    sink.Finish();
    return sink.length;
}

namespace
{

// Whether the thread's ring holds the current error: once the object system runs. Before (and after) that the
// thread-local holder does, and nothing is printed.
Bool RingHoldsCurrentError()
{
    return GetObjectSystemState() > Int32(OBJECT_SYSTEM_STATE::STARTING);
}

void HoldCurrentError(ErrorObject* error)
{
    // The new reference is taken before the old one is dropped. If the same error is set again and
    // the holder has its last reference, the other order would free it in between.
    if (error)
        PrivateAddErrorReference(error);
    ErrorObject* previous = std::exchange(t_currentError.error, error);
    if (previous)
        PrivateReleaseErrorReference(previous);
}

} // namespace

Error GetCurrentError()
{
    // Copying the ring's entry gives the caller a reference of its own, so later errors of the
    // thread cannot take it away.
    if (RingHoldsCurrentError())
        return *System::GetLastError();
    ErrorObject* error = t_currentError.error;
    // Adopt takes over a reference without adding one, so it is added here; otherwise the holder
    // and the result would share one and release it twice.
    if (error)
        PrivateAddErrorReference(error);
    return Error::Adopt(error);
}

// Returns the error it was given, so that a caller can set and return it in one statement. With
// the ring in charge the thread-local holder is not touched and keeps what it held before.
Error SetCurrentError(Error error)
{
    if (RingHoldsCurrentError())
        (void)System::SetCurrentError(error);
    else
        HoldCurrentError(error.GetObject());
    return error;
}

Error SetCurrentErrorReadable(const SourceLocation& location, const Error& error)
{
    // A fallback error says nothing about where it arose, so it is replaced by a new one of its
    // kind with the caller's location. If memory is short, the maker may return the fallback
    // record again. Null and ordinary errors are set unchanged.
    if (!error || !IsFallbackError(error))
        return SetCurrentError(error);
    return SetCurrentError(CreateStandardError(GetErrorKind(error), location));
}

// Clears both places whatever the state of the object system, because an error set before the ring
// took over may still be in the holder.
void ClearCurrentError()
{
    HoldCurrentError(nullptr);
    PrivateClearRecentErrorsOfThread();
}

Error PrivateSetCurrentErrorOfType(const SourceLocation& location, Int code)
{
    // Only the numbers up to UNRESOLVED are read as kinds; the code is kept either way. Code 2
    // gives an illegal argument error with code 2, code 9 an UNKNOWN error with code 9.
    CORE_ERROR kind = (code >= 0 && code <= Int(CORE_ERROR::UNRESOLVED)) ? CORE_ERROR(code) : CORE_ERROR::UNKNOWN;
    return SetCurrentError(Error::Adopt(Make(kind, code, location, nullptr)));
}

Error PrivateGetNullReturnError(Int reason)
{
    // Reasons 0 and 1 give NULLPTR, 2 UNRESOLVED and 3 FUNCTION_NOT_IMPLEMENTED; any other number
    // stays UNKNOWN.
    CORE_ERROR kind = CORE_ERROR::UNKNOWN;
    if (reason == 0 || reason == 1)
        kind = CORE_ERROR::NULLPTR;
    else if (reason == 2)
        kind = CORE_ERROR::UNRESOLVED;
    else if (reason == 3)
        kind = CORE_ERROR::FUNCTION_NOT_IMPLEMENTED;
    // The maker is not called here: the result is an object the hook has ready or else the static
    // record, and neither carries the place of the call.
    if (ErrorObject* preallocated = g_errorHooks.preallocated.load(std::memory_order_acquire)(kind))
        return Error::Adopt(preallocated);
    return Error::Adopt(GetFallbackError(kind));
}

Error CreateStandardError(CORE_ERROR kind, const SourceLocation& location)
{
    // Clamped before the call so that kind and code agree: a number out of range gives UNKNOWN
    // with UNKNOWN's own number as code.
    kind = ClampKind(kind);
    return Error::Adopt(Make(kind, Int(kind), location, nullptr));
}

Error CreateStandardErrorWithMessage(CORE_ERROR kind, const SourceLocation& location, const Char* message)
{
    kind = ClampKind(kind);
    return Error::Adopt(Make(kind, Int(kind), location, message));
}

// This allocates too. When that fails, the default maker returns the static out-of-memory record,
// so the caller gets an error in either case.
Error CreateOutOfMemoryError(const SourceLocation& location)
{
    return CreateStandardError(CORE_ERROR::OUT_OF_MEMORY, location);
}

Error CreateNullptrError(const SourceLocation& location)
{
    return CreateStandardError(CORE_ERROR::NULLPTR, location);
}

Error CreateIllegalArgumentError(const SourceLocation& location)
{
    return CreateStandardError(CORE_ERROR::ILLEGAL_ARGUMENT, location);
}

Error CreateFunctionNotImplementedError(const SourceLocation& location)
{
    return CreateStandardError(CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, location);
}

Error CreateUnexpectedError(const SourceLocation& location)
{
    return CreateStandardError(CORE_ERROR::UNEXPECTED, location);
}

// The default maker copies the message, so the caller's buffer need not outlive the call.
Error IllegalArgumentErrorWithMessage(const SourceLocation& location, const Char* message)
{
    return CreateStandardErrorWithMessage(CORE_ERROR::ILLEGAL_ARGUMENT, location, message);
}

Error UnexpectedErrorWithMessage(const SourceLocation& location, const Char* message)
{
    return CreateStandardErrorWithMessage(CORE_ERROR::UNEXPECTED, location, message);
}

Error CreateIllegalStateError(const SourceLocation& location, const Char* message)
{
    return CreateStandardErrorWithMessage(CORE_ERROR::ILLEGAL_STATE, location, message);
}

Error NullptrError::Create(const SourceLocation& location, const Char* message)
{
    return CreateStandardErrorWithMessage(CORE_ERROR::NULLPTR, location, message);
}

// ---------------------------------------------------------------------------------------------------------
// The makers of the data type sources
// ---------------------------------------------------------------------------------------------------------

namespace
{

// The four declarations are constant data with their ids already in them; the static initialiser
// further down adds them to the core's unit and module.
constinit EntityReference g_illegalStateDeclaration =
    MakeRecord<EntityReference>(EntityBase::TYPE::DECLARATION, Id::FromLiteral("net.zelvo.error.illegalstate"));
constinit EntityReference g_unsupportedArgumentDeclaration =
    MakeRecord<EntityReference>(EntityBase::TYPE::DECLARATION, Id::FromLiteral("net.zelvo.error.unsupportedargument"));
constinit EntityReference g_functionNotImplementedDeclaration = MakeRecord<EntityReference>(
    EntityBase::TYPE::DECLARATION, Id::FromLiteral("net.zelvo.error.functionnotimplemented"));
constinit EntityReference g_unsupportedOperationDeclaration =
    MakeRecord<EntityReference>(EntityBase::TYPE::DECLARATION, Id::FromLiteral("net.zelvo.error.unsupportedoperation"));

// The prototype slot of a declaration: bound on first use, but only once the object system has put its
// initializer hook in place (before that nothing can be bound, and asking would report the missing hook).
const Error* PrototypeSlot(EntityReference& declaration)
{
    // Once bound, the reference is used directly and the initializer check is skipped.
    if (void* value = declaration.LoadReference())
        return static_cast<const Error*>(value);
    if (!GetBinaryRecordOf(declaration).GetInitializer())
        return nullptr;
    return static_cast<const Error*>(declaration.GetValue(nullptr));
}

// An error of the kind through the maker hook with the UTF-8 text of message (none when it is empty or its text
// cannot be made).
Error MakeWithStringMessage(CORE_ERROR kind, const SourceLocation& location, const String& message)
{
    BaseArray<Char> bytes;
    const Char* text = nullptr;
    // The maker measures the text with strlen, so a zero has to be appended; a zero inside the
    // string would end the message there. bytes must live until Make returns, because text points
    // into it.
    if (!message.IsEmpty() && message.GetCString(bytes) && bytes.Append(Char(0)))
        text = bytes.GetFirst();
    return Error::Adopt(Make(kind, Int(kind), location, text));
}

// kind: the core kind of the class, COUNT for a class the core has no records of.
Error MakeFromDeclaration(EntityReference& declaration, CORE_ERROR kind, const SourceLocation& location,
                          const String* message)
{
    const Error* slot = PrototypeSlot(declaration);
    // The slot can exist and still hold a null error, so both are tested before cloning.
    if (slot && *slot)
    {
        if (ErrorObject* made =
                g_errorHooks.clone.load(std::memory_order_acquire)(slot->GetObject(), &location, message))
            return Error::Adopt(made);
        // The clone failed, so location and message are lost and only the kind remains. COUNT has
        // no record of its own, so out of memory stands in for it.
        return Error::Adopt(GetFallbackError(kind == CORE_ERROR::COUNT ? CORE_ERROR::OUT_OF_MEMORY : kind));
    }
    // Has to be decided before the maker is called, which would turn COUNT into UNKNOWN. An
    // unsupported argument error without a prototype therefore reads "Out of memory".
    if (kind == CORE_ERROR::COUNT)
        return Error::Adopt(GetFallbackError(CORE_ERROR::OUT_OF_MEMORY));
    // No prototype to clone: the maker of the kind (a core record, or the error objects' own maker).
    return message ? MakeWithStringMessage(kind, location, *message)
                   : Error::Adopt(Make(kind, Int(kind), location, nullptr));
}

} // namespace

ZELVO_DETAIL_STATIC_INIT(RegistrationOwner owner = GetCoreRegistrationOwner();
                         InitEntityDeclaration(g_illegalStateDeclaration, EntityBase::TYPE::DECLARATION,
                                               g_illegalStateDeclaration._id, *owner.unit, *owner.module);
                         InitEntityDeclaration(g_unsupportedArgumentDeclaration, EntityBase::TYPE::DECLARATION,
                                               g_unsupportedArgumentDeclaration._id, *owner.unit, *owner.module);
                         InitEntityDeclaration(g_functionNotImplementedDeclaration, EntityBase::TYPE::DECLARATION,
                                               g_functionNotImplementedDeclaration._id, *owner.unit, *owner.module);
                         InitEntityDeclaration(g_unsupportedOperationDeclaration, EntityBase::TYPE::DECLARATION,
                                               g_unsupportedOperationDeclaration._id, *owner.unit, *owner.module))

EntityReference& GetIllegalStateErrorDeclaration()
{
    return g_illegalStateDeclaration;
}

EntityReference& GetUnsupportedArgumentErrorDeclaration()
{
    return g_unsupportedArgumentDeclaration;
}

EntityReference& GetFunctionNotImplementedErrorDeclaration()
{
    return g_functionNotImplementedDeclaration;
}

EntityReference& GetUnsupportedOperationErrorDeclaration()
{
    return g_unsupportedOperationDeclaration;
}

void CreateIllegalStateError(Error& error, const SourceLocation& location, const String& message)
{
    error = MakeFromDeclaration(g_illegalStateDeclaration, CORE_ERROR::ILLEGAL_STATE, location, &message);
}

void CreateUnsupportedArgumentError(Error& error, const SourceLocation& location, const String& message)
{
    // COUNT because this class has no core record: only a clone of its prototype can carry the
    // message.
    error = MakeFromDeclaration(g_unsupportedArgumentDeclaration, CORE_ERROR::COUNT, location, &message);
}

void CreateFunctionNotImplementedError(Error& error, const SourceLocation& location, const String& message)
{
    error = MakeFromDeclaration(g_functionNotImplementedDeclaration, CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, location,
                                &message);
}

Error CreateUnsupportedOperationError(Error& error, const SourceLocation& location)
{
    error = MakeFromDeclaration(g_unsupportedOperationDeclaration, CORE_ERROR::COUNT, location, nullptr);
    // The caller gets the same error twice, in its own variable and as the result, each with its
    // own reference.
    return error;
}

// Writes the error as critical output with a header; a null error writes nothing. The text is made
// without location because line and file are passed to the output separately.
void StopOnError(const Error& error)
{
    if (!error)
        return;
    Char local[1024];
    Char* text = local;
    Int length = GetErrorText(error, local, Int(sizeof(local)), false);
    // GetErrorText reports the full length, so 1023 characters still fit with their terminator and
    // 1024 do not. A text of 1500 gets a block of 1501 bytes and is written again from the start.
    if (length >= Int(sizeof(local)))
    {
        // A long message: the whole text when memory allows, the cut one otherwise.
        if (auto* block = static_cast<Char*>(HookAlloc(length + 1, false, nullptr)))
        {
            GetErrorText(error, block, length + 1, false);
            text = block;
        }
        else
        {
            // The output is given an explicit length, so it must be reduced to the 1023 characters
            // that local really holds; the full length would make it read past the buffer.
            length = Int(sizeof(local)) - 1;
        }
    }
    const SourceLocation& location = GetErrorLocation(error);
    OutputTextWithLength(OUTPUT::CRITICAL | OUTPUT::HEADER, text, length, location.GetLine(), location.file);
    // text differs from local only when the block was allocated, so the stack buffer never reaches
    // HookFree.
    if (text != local)
        HookFree(text);
}

} // namespace zelvo
