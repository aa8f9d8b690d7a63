// Small helpers around errors and objects: diagnostic output of errors and objects, interface and kind tests,
// the cancelled-operation test and makers, and the record of preallocated errors.
#include "zelvo/errorhelpers.h"
#include "zelvo/errortypes.h"
#include "zelvo/string.h"

#include "zelvo/formatargs.h"
#include "zelvo/output.h"
#include "zelvo/registration.h"
#include "zelvo/spinlock.h"

namespace zelvo
{

namespace
{

// Preallocated errors are few (about one per error class) and live as long as their slots; an entry whose slot
// no longer holds its error is free again.
constexpr Int PREALLOCATION_CAPACITY = 512;

struct PreallocationEntry
{
    const ErrorObject* error;
    const Error* key;
};

struct PreallocationTable
{
    Spinlock lock;
    Int count;
    PreallocationEntry entries[PREALLOCATION_CAPACITY];
};

constinit PreallocationTable g_preallocations{};

Bool IsLive(const PreallocationEntry& entry)
{
    return entry.key && entry.key->GetObject() == entry.error;
}

// An aggregated error is looked into this deep at most (its errors may be aggregated errors again).
constexpr Int AGGREGATION_DEPTH = 8;

Bool IsCancelled(const Error& error, Int depth)
{
    if (ImplementsErrorInterface(error, CORE_ERROR::OPERATION_CANCELLED))
        return true;
    if (depth >= AGGREGATION_DEPTH)
        return false;
    Block<const Error> errors = g_objectHelperHooks.aggregatedErrors.load(std::memory_order_acquire)(error.GetObject());
    for (const Error& inner : errors)
    {
        if (inner && IsCancelled(inner, depth + 1))
            return true;
    }
    return false;
}

} // namespace

namespace ObjectHelperHookDefaults
{

Bool ImplementsInterface(const void*, Int)
{
    return false;
}

Bool ImplementsErrorKind(const ErrorObject*, CORE_ERROR)
{
    return false;
}

FormattedString* ToString(const void* object)
{
    const ErrorObject* error = static_cast<const ErrorObject*>(object);
    if (!object || !GetCoreErrorRecord(error))
        return FormatText("@", object);
    Error shared = Error::Share(const_cast<ErrorObject*>(error));
    Int length = GetErrorText(shared, nullptr, 0);
    FormattedString* text = AllocFormattedString(length);
    if (text)
        GetErrorText(shared, text->GetText(), length + 1);
    return text;
}

Block<const Error> AggregatedErrors(const ErrorObject*)
{
    return {};
}

} // namespace ObjectHelperHookDefaults

constinit ObjectHelperHooks g_objectHelperHooks{
    {&ObjectHelperHookDefaults::ImplementsInterface},
    {&ObjectHelperHookDefaults::ImplementsErrorKind},
    {&ObjectHelperHookDefaults::ToString},
    {&ObjectHelperHookDefaults::AggregatedErrors},
};

void OutputError(const Error& error)
{
    OutputObject(static_cast<const void*>(error.GetObject()));
}

const void* OutputObject(const void* object)
{
    if (!object)
    {
        OutputText(OUTPUT::DIAGNOSTIC, "nullptr", 0, nullptr);
        return object;
    }
    OutputFormattedString(OUTPUT::DIAGNOSTIC, g_objectHelperHooks.toString.load(std::memory_order_acquire)(object), 0,
                          nullptr);
    return object;
}

Bool ImplementsInterface(const void* object, Int interfaceIndex)
{
    if (!object || interfaceIndex < 0)
        return false;
    return g_objectHelperHooks.implementsInterface.load(std::memory_order_acquire)(object, interfaceIndex);
}

Bool ImplementsInterface(const void* object, const EntityBase& interfaceDeclaration)
{
    return ImplementsInterface(object, Int(interfaceDeclaration._value));
}

Bool ImplementsErrorInterface(const Error& error, CORE_ERROR kind)
{
    if (!error)
        return false;
    if (GetCoreErrorRecord(error))
        return GetErrorKind(error) == kind;
    return g_objectHelperHooks.implementsErrorKind.load(std::memory_order_acquire)(error.GetObject(), kind);
}

Bool IsOperationCancelledError(const Error& error)
{
    return error && IsCancelled(error, 0);
}

Error CreateErrorAtLocation(const SourceLocation& location)
{
    return CreateStandardError(CORE_ERROR::OPERATION_CANCELLED, location);
}

Error CreateErrorWithMessage(const SourceLocation& location, const Char* message)
{
    return CreateStandardErrorWithMessage(CORE_ERROR::UNKNOWN, location, message);
}

Error CreateErrorWithMessage(const SourceLocation& location, const String& message)
{
    if (GetErrorPrototype(ERROR_CLASS::UNKNOWN))
        return CreateErrorOfClass(ERROR_CLASS::UNKNOWN, location, message);
    Result<CString> text = String::ToCString(message);
    return CreateErrorWithMessage(location, text && text.GetValue().GetText() ? text.GetValue().GetText() : "");
}

Error CreateJobError(const SourceLocation& location, const Char* message)
{
    return CreateStandardErrorWithMessage(CORE_ERROR::JOB, location, message);
}

Bool PrivateSetPreallocation(const Error& error, const Error* key)
{
    if (!error)
        return false;
    const ErrorObject* object = error.GetObject();
    PreallocationTable& table = g_preallocations;
    table.lock.LockUntracked();
    PreallocationEntry* place = nullptr;
    for (Int i = 0; i < table.count; ++i)
    {
        PreallocationEntry& entry = table.entries[i];
        if (entry.error == object)
        {
            place = &entry;
            break;
        }
        if (!place && !IsLive(entry))
            place = &entry;
    }
    if (!place && table.count < PREALLOCATION_CAPACITY)
        place = &table.entries[table.count++];
    if (place)
        *place = PreallocationEntry{object, key};
    table.lock.UnlockUntracked();
    return place != nullptr;
}

const Error* PrivateGetPreallocation(const Error& error)
{
    if (!error)
        return nullptr;
    const ErrorObject* object = error.GetObject();
    PreallocationTable& table = g_preallocations;
    const Error* key = nullptr;
    table.lock.LockUntracked();
    for (Int i = 0; i < table.count; ++i)
    {
        const PreallocationEntry& entry = table.entries[i];
        if (entry.error == object && IsLive(entry))
        {
            key = entry.key;
            break;
        }
    }
    table.lock.UnlockUntracked();
    return key;
}

Error CreateErrorFromPrototype(const Error& prototype, const SourceLocation& location)
{
    const CoreErrorRecord* record = GetCoreErrorRecord(prototype);
    // Only core records can be copied before the class model; other prototypes are handed out themselves.
    if (!record || PrivateGetPreallocation(prototype))
        return prototype;
    CORE_ERROR kind = GetErrorKind(prototype);
    return Error::Adopt(
        g_errorHooks.make.load(std::memory_order_acquire)(kind, record->code, &location, record->message, -1));
}

Error IllegalArgumentCondition(const SourceLocation& location, const Char* condition)
{
    Char text[512];
    sprintf_safe(text, Int(sizeof(text)), "Illegal argument: Condition %s not fulfilled. ", condition);
    return IllegalArgumentErrorWithMessage(location, text);
}

Error IllegalStateCondition(const SourceLocation& location, const Char* condition)
{
    Char text[512];
    sprintf_safe(text, Int(sizeof(text)), "Illegal state: Condition %s not fulfilled. ", condition);
    return CreateIllegalStateError(location, text);
}

} // namespace zelvo
