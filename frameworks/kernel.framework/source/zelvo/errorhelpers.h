// Small helpers around errors and objects: writing an error or an object as a diagnostic line, the interface and
// kind tests, the cancelled-operation test, the makers of cancelled and unknown errors, and preallocated errors.
//
// Until the class model exists these work on the core error records: a kind test stands in for an interface
// test. What only classes can answer (an object's interface table, its text, the errors an aggregated error
// holds, the kind of an error that is not a core record) comes through the hooks below, which the class model
// replaces.
#pragma once

#include <atomic>

#include "zelvo/apibase.h"
#include "zelvo/block.h"
#include "zelvo/errorbase.h"
#include "zelvo/result.h"
#include "zelvo/sourcelocation.h"

namespace zelvo
{

struct EntityBase;
struct FormattedString;
class String;

struct ObjectHelperHooks
{
    // Whether the object's class has a non-zero entry at the interface's index in its table of implemented
    // interfaces. Default: false (no class exists yet).
    using ImplementsInterfaceFn = Bool (*)(const void* object, Int interfaceIndex);
    // Whether an error object that is not a core record implements the error interface of the kind's class.
    // Default: false.
    using ImplementsErrorKindFn = Bool (*)(const ErrorObject* error, CORE_ERROR kind);
    // The ToString text of an object (null when memory runs out). Default: the error text for a core error
    // record, the object's address otherwise.
    using ToStringFn = FormattedString* (*)(const void* object);
    // The errors an aggregated error holds, in order; empty for any other error. Default: empty (there are no
    // aggregated errors yet).
    using AggregatedErrorsFn = Block<const Error> (*)(const ErrorObject* error);

    std::atomic<ImplementsInterfaceFn> implementsInterface;
    std::atomic<ImplementsErrorKindFn> implementsErrorKind;
    std::atomic<ToStringFn> toString;
    std::atomic<AggregatedErrorsFn> aggregatedErrors;
};

extern constinit ObjectHelperHooks g_objectHelperHooks;

namespace ObjectHelperHookDefaults
{
Bool ImplementsInterface(const void* object, Int interfaceIndex);
Bool ImplementsErrorKind(const ErrorObject* error, CORE_ERROR kind);
FormattedString* ToString(const void* object);
Block<const Error> AggregatedErrors(const ErrorObject* error);
} // namespace ObjectHelperHookDefaults

// The illegal-argument error of a failed argument check: "Illegal argument: Condition <condition> not fulfilled. ".
Error IllegalArgumentCondition(const SourceLocation& location, const Char* condition);
// The illegal-state error of a failed state check: "Illegal state: Condition <condition> not fulfilled. ".
Error IllegalStateCondition(const SourceLocation& location, const Char* condition);

// Writes the error's text as a plain DIAGNOSTIC line ("@"; "nullptr" for no error).
void OutputError(const Error& error);
// Writes the object's ToString text as a plain DIAGNOSTIC line ("nullptr" for null) and answers the object.
const void* OutputObject(const void* object);
template <typename T> T* OutputObject(T* object)
{
    OutputObject(static_cast<const void*>(object));
    return object;
}

// Whether the object implements the interface: a non-zero entry of its class's interface table at the index.
// False for a null object.
Bool ImplementsInterface(const void* object, Int interfaceIndex);
// The same for an interface declaration record, whose value word is the interface's index.
Bool ImplementsInterface(const void* object, const EntityBase& interfaceDeclaration);
// Whether the error implements the error interface of the kind: a core record of that kind, or an error
// object whose class says so. False for no error.
Bool ImplementsErrorInterface(const Error& error, CORE_ERROR kind);

// True for an OperationCancelledError, and for an aggregated error one of whose errors is one.
Bool IsOperationCancelledError(const Error& error);

// An OperationCancelledError ("net.zelvo.error.OperationCancelledError") with only the location.
Error CreateErrorAtLocation(const SourceLocation& location);
// An UnknownError ("net.zelvo.error.unknown") with the location and the message (kept byte for byte).
Error CreateErrorWithMessage(const SourceLocation& location, const Char* message);
// The same with a String message: a copy of the UnknownError prototype with the location and the message (before
// the object system runs, the core record with the message's UTF-8 text).
Error CreateErrorWithMessage(const SourceLocation& location, const String& message);
// A JobError ("net.zelvo.error.job") with the location and the message (null: none).
Error CreateJobError(const SourceLocation& location, const Char* message);

// Marks error as preallocated: it is made once, kept in the long-lived slot key (which holds it) and handed out
// many times without a copy. False when the mark cannot be recorded (memory) or error is null.
[[nodiscard]] Bool PrivateSetPreallocation(const Error& error, const Error* key);
// The slot given to PrivateSetPreallocation while it still holds error; null for an ordinary error.
const Error* PrivateGetPreallocation(const Error& error);
// An error made from a prototype: a preallocated prototype itself (another reference, no copy); otherwise a new
// error of the prototype's kind, code and message at location.
Error CreateErrorFromPrototype(const Error& prototype, const SourceLocation& location);

} // namespace zelvo
