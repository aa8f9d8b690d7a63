// The core errors: the static fallback records, the counted core records, the default hooks that make errors
// and hold the current error, the reference counting of error objects and the front ends.
#include "zelvo/errorbase.h"

#include <cstddef>
#include <cstring>

#include "zelvo/corehooks.h"
#include "zelvo/output.h"
#include "zelvo/refcount.h"

namespace zelvo
{

namespace
{

constexpr Int KIND_COUNT = Int(CORE_ERROR::COUNT);

// A fallback record with the two header words of a counted block in front of it.
struct alignas(16) FallbackBlock
{
    UInt64 weakWord;
    UInt64 countWord;
    CoreErrorRecord record;
};
static_assert(offsetof(FallbackBlock, record) == 16, "the count word must sit right in front of the record");

constexpr SourceLocation NO_LOCATION{};

extern FallbackBlock g_fallbacks[KIND_COUNT];

#define ZELVO_FALLBACK(index)                                                                                          \
    FallbackBlock                                                                                                      \
    {                                                                                                                  \
        0, FALLBACK_ERROR_COUNT_WORD, CoreErrorRecord                                                                  \
        {                                                                                                              \
            &g_fallbacks[index].record, index, NO_LOCATION, nullptr                                                    \
        }                                                                                                              \
    }

constinit FallbackBlock g_fallbacks[KIND_COUNT] = {
    ZELVO_FALLBACK(0), ZELVO_FALLBACK(1), ZELVO_FALLBACK(2), ZELVO_FALLBACK(3), ZELVO_FALLBACK(4), ZELVO_FALLBACK(5),
    ZELVO_FALLBACK(6), ZELVO_FALLBACK(7), ZELVO_FALLBACK(8), ZELVO_FALLBACK(9), ZELVO_FALLBACK(10)};
#undef ZELVO_FALLBACK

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
    if (at < base)
        return -1;
    UIntPtr offset = at - base;
    if (offset % sizeof(FallbackBlock) != 0 || offset / sizeof(FallbackBlock) >= UIntPtr(KIND_COUNT))
        return -1;
    return Int(offset / sizeof(FallbackBlock));
}

CORE_ERROR ClampKind(CORE_ERROR kind)
{
    Int k = Int(kind);
    return (k < 0 || k >= KIND_COUNT) ? CORE_ERROR::UNKNOWN : kind;
}

CoreErrorRecord* FallbackRecord(CORE_ERROR kind)
{
    return &g_fallbacks[Int(ClampKind(kind))].record;
}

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
thread_local CurrentErrorHolder t_currentError;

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
        if (buffer && size > 0)
            buffer[length < size - 1 ? length : size - 1] = 0;
    }
};

} // namespace

constinit ErrorHooks g_errorHooks{{&ErrorHookDefaults::Make},
                                  {&ErrorHookDefaults::SetCurrent},
                                  {&ErrorHookDefaults::GetCurrent},
                                  {&ErrorHookDefaults::ReleaseObject}};

ErrorObject* ErrorHookDefaults::Make(CORE_ERROR kind, Int code, const SourceLocation* location, const Char* message,
                                     Int length)
{
    kind = ClampKind(kind);
    if (message && length < 0)
        length = Int(std::strlen(message));
    if (!message)
        length = 0;
    Int size = Int(sizeof(CoreErrorRecord)) + (message ? length + 1 : 0);
    auto* record = static_cast<CoreErrorRecord*>(HookAlloc(size, false, location));
    if (!record)
        return AsObject(FallbackRecord(kind));
    record->kind = FallbackRecord(kind);
    record->code = code;
    record->location = location ? *location : NO_LOCATION;
    record->message = nullptr;
    if (message)
    {
        Char* text = reinterpret_cast<Char*>(record + 1);
        std::memcpy(text, message, size_t(length));
        text[length] = 0;
        record->message = text;
    }
    SetReferenceCountWord(record, REFERENCE_ONE);
    return AsObject(record);
}

void ErrorHookDefaults::SetCurrent(ErrorObject* error)
{
    if (error)
        PrivateAddErrorReference(error);
    ErrorObject* previous = t_currentError.error;
    t_currentError.error = error;
    if (previous)
        PrivateReleaseErrorReference(previous);
}

ErrorObject* ErrorHookDefaults::GetCurrent()
{
    ErrorObject* error = t_currentError.error;
    if (error)
        PrivateAddErrorReference(error);
    return error;
}

void ErrorHookDefaults::ReleaseObject(ErrorObject* error)
{
    ReleaseCountedBlock(error);
}

void PrivateAddErrorReference(ErrorObject* error)
{
    if (!error || FallbackIndex(error) >= 0)
        return;
    AddReference(error);
}

void PrivateReleaseErrorReference(ErrorObject* error)
{
    if (!error || FallbackIndex(error) >= 0)
        return;
    if (!GetCoreErrorRecord(error))
    {
        g_errorHooks.releaseObject.load(std::memory_order_acquire)(error);
        return;
    }
    if (ReleaseReference(error))
        HookFree(error);
}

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
    return FallbackIndex(record->kind) >= 0 ? record : nullptr;
}

CORE_ERROR GetErrorKind(const Error& error)
{
    const CoreErrorRecord* record = GetCoreErrorRecord(error);
    return record ? CORE_ERROR(FallbackIndex(record->kind)) : CORE_ERROR::COUNT;
}

const Id& GetErrorClassId(const Error& error)
{
    return GetCoreErrorClassId(GetErrorKind(error));
}

const SourceLocation& GetErrorLocation(const Error& error)
{
    const CoreErrorRecord* record = GetCoreErrorRecord(error);
    return record ? record->location : NO_LOCATION;
}

const Char* GetErrorMessage(const Error& error)
{
    const CoreErrorRecord* record = GetCoreErrorRecord(error);
    return record ? record->message : nullptr;
}

Int GetErrorCode(const Error& error)
{
    const CoreErrorRecord* record = GetCoreErrorRecord(error);
    return record ? record->code : 0;
}

Bool IsFallbackError(const Error& error)
{
    return error.GetObject() && FallbackIndex(error.GetObject()) >= 0;
}

Int GetErrorText(const Error& error, Char* buffer, Int size, Bool withLocation)
{
    TextSink sink{buffer, size};
    if (error)
    {
        CORE_ERROR kind = GetErrorKind(error);
        const Char* title = kind == CORE_ERROR::COUNT ? "Error" : TITLES[Int(kind)];
        const Char* message = GetErrorMessage(error);
        Int titleLength = Int(std::strlen(title));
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

Error GetCurrentError()
{
    return Error::Adopt(g_errorHooks.getCurrent.load(std::memory_order_acquire)());
}

Error SetCurrentError(Error error)
{
    g_errorHooks.setCurrent.load(std::memory_order_acquire)(error.GetObject());
    return error;
}

void ClearCurrentError()
{
    g_errorHooks.setCurrent.load(std::memory_order_acquire)(nullptr);
}

Error PrivateSetCurrentErrorOfType(const SourceLocation& location, Int code)
{
    CORE_ERROR kind = (code >= 0 && code <= Int(CORE_ERROR::UNRESOLVED)) ? CORE_ERROR(code) : CORE_ERROR::UNKNOWN;
    return SetCurrentError(Error::Adopt(Make(kind, code, location, nullptr)));
}

Error PrivateGetNullReturnError(Int reason)
{
    CORE_ERROR kind = CORE_ERROR::UNKNOWN;
    if (reason == 0 || reason == 1)
        kind = CORE_ERROR::NULLPTR;
    else if (reason == 2)
        kind = CORE_ERROR::UNRESOLVED;
    else if (reason == 3)
        kind = CORE_ERROR::FUNCTION_NOT_IMPLEMENTED;
    return Error::Adopt(GetFallbackError(kind));
}

Error CreateStandardError(CORE_ERROR kind, const SourceLocation& location)
{
    kind = ClampKind(kind);
    return Error::Adopt(Make(kind, Int(kind), location, nullptr));
}

Error CreateStandardErrorWithMessage(CORE_ERROR kind, const SourceLocation& location, const Char* message)
{
    kind = ClampKind(kind);
    return Error::Adopt(Make(kind, Int(kind), location, message));
}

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

void StopOnError(const Error& error)
{
    if (!error)
        return;
    Char local[1024];
    Char* text = local;
    Int length = GetErrorText(error, local, Int(sizeof(local)), false);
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
            length = Int(sizeof(local)) - 1;
        }
    }
    const SourceLocation& location = GetErrorLocation(error);
    OutputTextWithLength(OUTPUT::CRITICAL | OUTPUT::HEADER, text, length, location.GetLine(), location.file);
    if (text != local)
        HookFree(text);
}

} // namespace zelvo
