// The errors of the kernel core: the static fallback error of every standard class, the counted core error
// records made before (and without) the object model, the hooks that make errors, and the front ends the rest of
// the kernel calls (the thread's current error among them).
//
// Every maker answers an error, never null (null means success): a core record from the allocation hook, or
// when that fails the static fallback record of the class, which is never counted or freed. While the object
// system runs the makers answer error objects instead (zelvo/errortypes.h): clones of the class's prototype, with
// the same fallback records when no clone can be made; the accessors below read both kinds.
//
// The text of an error: the class title, then ": " and the message when there is one (the title is left out
// when the message already starts with it), then " [file(line)]" when the error has a location:
// "Illegal argument: Condition x > 0 not fulfilled.  [parser.cpp(12)]", "Out of memory [alloc.cpp(40)]".
#pragma once

#include <atomic>

#include "zelvo/apibase.h"
#include "zelvo/error.h"
#include "zelvo/id.h"
#include "zelvo/sourcelocation.h"

namespace zelvo
{

class String;

// The standard error classes the core knows. The first six values are the codes of
// PrivateSetCurrentErrorOfType.
enum class CORE_ERROR : Int32
{
    OUT_OF_MEMORY = 0,            // "net.zelvo.error.outofmemory"
    NULLPTR = 1,                  // "net.zelvo.error.nullptr"
    ILLEGAL_ARGUMENT = 2,         // "net.zelvo.error.illegalargument"
    ILLEGAL_STATE = 3,            // "net.zelvo.error.illegalstate"
    FUNCTION_NOT_IMPLEMENTED = 4, // "net.zelvo.error.functionnotimplemented"
    UNRESOLVED = 5,               // "net.zelvo.error.unresolved"
    UNKNOWN = 6,                  // "net.zelvo.error.unknown"
    UNEXPECTED = 7,               // "net.zelvo.error.unexpected"
    SHUTDOWN = 8,                 // "net.zelvo.error.shutdown"
    OPERATION_CANCELLED = 9,      // "net.zelvo.error.OperationCancelledError"
    JOB = 10,                     // "net.zelvo.error.job"
    COUNT = 11,                   // also: not a core error
};

// The record of a core error, and of a fallback error. It is a counted block (count word at -8); the message
// text, when there is one, follows the record in the same block. A fallback record names itself as its kind
// and carries the count word 1 << 62.
struct CoreErrorRecord
{
    const CoreErrorRecord* kind; // the fallback record of the class
    Int code;
    SourceLocation location;
    const Char* message; // zero-terminated UTF-8, or null
};

// The count word of a fallback record.
inline constexpr UInt64 FALLBACK_ERROR_COUNT_WORD = UInt64(1) << 62;

struct ErrorObjectFacts;

// The hooks of error making and of the current error. Constant-initialised with the defaults; readers load
// with acquire.
struct ErrorHooks
{
    // Makes an error of the class with one reference; message may be null (length -1: zero-terminated).
    // Must answer non-null.
    using MakeFn = ErrorObject* (*)(CORE_ERROR kind, Int code, const SourceLocation* location, const Char* message,
                                    Int length);
    // Drops one reference of an error object that is not a core record (a class-based error object); the
    // last release destroys it through its class.
    using ReleaseObjectFn = void (*)(ErrorObject* error);
    // What the accessors below read of an error that is not a core record: false when the error is none the
    // hook knows (the accessors then answer as for no error). Default: false.
    using InspectFn = Bool (*)(const ErrorObject* error, ErrorObjectFacts& facts);
    // A clone of an error object (a prototype) with the location and, when message is not null, that message;
    // null when it cannot be made. Default: null (there are no error objects yet).
    using CloneFn = ErrorObject* (*)(const ErrorObject* prototype, const SourceLocation* location,
                                     const String* message);
    // The preallocated error of the kind with one reference (what PrivateGetNullReturnError answers), or null
    // when there is none. Default: null (the fallback records stand in).
    using PreallocatedFn = ErrorObject* (*)(CORE_ERROR kind);

    std::atomic<MakeFn> make;
    std::atomic<ReleaseObjectFn> releaseObject;
    std::atomic<InspectFn> inspect;
    std::atomic<CloneFn> clone;
    std::atomic<PreallocatedFn> preallocated;
};

// The facts of an error object that the accessors answer. The pointers stay valid while the error lives.
struct ErrorObjectFacts
{
    Bool withMessage = false;            // asked by the caller: the message is only made when it is wanted
    CORE_ERROR kind = CORE_ERROR::COUNT; // the core kind its class implements, COUNT for none
    const Id* classId = nullptr;
    const SourceLocation* location = nullptr;
    const Char* message = nullptr; // UTF-8, null for an empty message
    Int code = 0;
    Bool preallocated = false; // a preallocated error (a class's prototype), handed out without a copy
};

extern constinit ErrorHooks g_errorHooks;

namespace ErrorHookDefaults
{
// A core record through the allocation hook; the fallback record of the class when that fails.
ErrorObject* Make(CORE_ERROR kind, Int code, const SourceLocation* location, const Char* message, Int length);
// Objects other than core records do not exist before the object model: counted release, freed through the
// allocation hook.
void ReleaseObject(ErrorObject* error);
Bool Inspect(const ErrorObject* error, ErrorObjectFacts& facts);
ErrorObject* Clone(const ErrorObject* prototype, const SourceLocation* location, const String* message);
ErrorObject* Preallocated(CORE_ERROR kind);
} // namespace ErrorHookDefaults

// The static fallback record of a class (COUNT and out-of-range values give the one of UNKNOWN).
ErrorObject* GetFallbackError(CORE_ERROR kind);
// The class id of a kind ("net.zelvo.error.…"); the empty id for COUNT and out-of-range values.
const Id& GetCoreErrorClassId(CORE_ERROR kind);

// The core record behind an error, or null when the error is null or not a core error.
const CoreErrorRecord* GetCoreErrorRecord(const ErrorObject* error);
inline const CoreErrorRecord* GetCoreErrorRecord(const Error& error)
{
    return GetCoreErrorRecord(error.GetObject());
}

// Accessors; for a null or non-core error they answer COUNT, the empty id, the "unknown" location, null and 0.
CORE_ERROR GetErrorKind(const Error& error);
// Whether the error is of kind out of memory (for callers that answer other failures differently).
inline Bool IsOutOfMemory(const Error& error)
{
    return GetErrorKind(error) == CORE_ERROR::OUT_OF_MEMORY;
}
const Id& GetErrorClassId(const Error& error);
const SourceLocation& GetErrorLocation(const Error& error);
const Char* GetErrorMessage(const Error& error);
Int GetErrorCode(const Error& error);
// True for the static fallback records, and for the preallocated error objects that stand in their place while
// the object system runs (the prototypes PrivateGetNullReturnError answers).
Bool IsFallbackError(const Error& error);

// The text of an error (see the top of this file; the empty text for a null error). Writes at most size - 1
// bytes and a terminating zero (nothing when size is 0) and returns the length of the whole text.
Int GetErrorText(const Error& error, Char* buffer, Int size, Bool withLocation = true);

// The current error of the calling thread: while the object system runs, a copy of the last error of the thread's
// ring (System::GetLastError); before and after, a thread-local holder of one reference (nothing is printed).
Error GetCurrentError();
// Makes error the calling thread's current error (System::SetCurrentError while the object system runs) and
// returns it.
Error SetCurrentError(Error error);
// SetCurrentError for an operation whose plain answer stands for a failure, so that the caller reads the error
// back with GetCurrentError: a shared record (a fallback or a preallocated prototype, which the ring does not
// keep) is made again as a new error of its kind at location.
Error SetCurrentErrorReadable(const SourceLocation& location, const Error& error);
// Leaves the calling thread without a current error: its whole ring and the holder are emptied.
void ClearCurrentError();

// Makes the standard error of code (0 out of memory, 1 null pointer, 2 illegal argument, 3 illegal state,
// 4 function not implemented, 5 unresolved, any other unknown) with the location, makes it the thread's
// current error and returns it.
Error PrivateSetCurrentErrorOfType(const SourceLocation& location, Int code);
// The preallocated error of a null return (0 and 1 null pointer, 2 unresolved, 3 function not implemented, any
// other unknown): the class's prototype while the error objects exist, its fallback record otherwise. Allocates
// nothing.
Error PrivateGetNullReturnError(Int reason);

// A new error of the class with the location and no message; not made current.
Error CreateStandardError(CORE_ERROR kind, const SourceLocation& location);
Error CreateOutOfMemoryError(const SourceLocation& location);
Error CreateNullptrError(const SourceLocation& location);
Error CreateIllegalArgumentError(const SourceLocation& location);
Error CreateFunctionNotImplementedError(const SourceLocation& location);
Error CreateUnexpectedError(const SourceLocation& location);
// The same with a zero-terminated UTF-8 message, kept byte for byte (null: no message); not made current.
Error CreateStandardErrorWithMessage(CORE_ERROR kind, const SourceLocation& location, const Char* message);
Error IllegalArgumentErrorWithMessage(const SourceLocation& location, const Char* message);
Error UnexpectedErrorWithMessage(const SourceLocation& location, const Char* message);
// An illegal-state error with the location and the message (null: none); not made current.
Error CreateIllegalStateError(const SourceLocation& location, const Char* message = nullptr);
// The forms with a string message, kept as its UTF-8 text (an empty string: no message). When the text
// cannot be made the error carries no message.
Error IllegalArgumentErrorWithMessage(const SourceLocation& location, const String& message);
Error UnexpectedErrorWithMessage(const SourceLocation& location, const String& message);
Error CreateIllegalStateError(const SourceLocation& location, const String& message);

// The makers of the data type sources: the error of the class cloned from its prototype (the value of the class's
// declaration record, resolved on first use) with the location and the message. The handle never stays null: when
// nothing can be cloned it gets a core record of the class while the object system does not run, else the static
// fallback record of the class, or the out-of-memory fallback record for a class without one (the unsupported
// argument and unsupported operation errors). Not made current.
void CreateIllegalStateError(Error& error, const SourceLocation& location, const String& message);
void CreateUnsupportedArgumentError(Error& error, const SourceLocation& location, const String& message);
void CreateFunctionNotImplementedError(Error& error, const SourceLocation& location, const String& message);
// The same with the location only; answers the handle's error.
Error CreateUnsupportedOperationError(Error& error, const SourceLocation& location);

// The declaration records the makers read (kind DECLARATION, owned by the core's header unit): their values are
// the prototypes' slots once the object system has bound them. A unit that uses one of these classes records the
// use as a dependency on the declaration with the header name ERROR_TYPES_DEPENDENCY_HEADER.
struct EntityReference;
EntityReference& GetIllegalStateErrorDeclaration();
EntityReference& GetUnsupportedArgumentErrorDeclaration();
EntityReference& GetFunctionNotImplementedErrorDeclaration();
EntityReference& GetUnsupportedOperationErrorDeclaration();
inline constexpr const Char* ERROR_TYPES_DEPENDENCY_HEADER = "errortypes1.hxx";

class NullptrError
{
public:
    // A null-pointer error with the location and the message; the caller makes it current.
    static Error Create(const SourceLocation& location, const Char* message);
};

// Writes the error's text (without location) as one CRITICAL | HEADER line at the error's location, which
// breaks into an attached debugger under the usual policy; the program continues. Nothing for a null error.
void StopOnError(const Error& error);

} // namespace zelvo
