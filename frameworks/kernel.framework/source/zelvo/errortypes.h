// Error objects: the error interface "net.zelvo.interface.error", the error object component and class
// "net.zelvo.class.errorobject" that every error class builds on, the standard error classes with their prototype
// instances, aggregated errors, the data type of zelvo::Error, and the helpers that read and change errors.
//
// A zelvo::Error points either at a core record (zelvo/errorbase.h: made before the object system runs, and the
// static fallback records) or at an object of an error class. While the object system runs the standard-error
// front ends of zelvo/errorbase.h make objects: each is a clone of its class's prototype, the one instance the
// class's declaration holds, with the caller's location (and message). The prototypes are also the preallocated
// errors: a clone never shares them, so a changed error never changes its prototype.
#pragma once

#include <atomic>

#include "zelvo/apibase.h"
#include "zelvo/block.h"
#include "zelvo/datatype.h"
#include "zelvo/delegate.h"
#include "zelvo/errorbase.h"
#include "zelvo/objectbase.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/string.h"
#include "zelvo/uniquehash.h"

namespace zelvo
{

class FormatStatement;

// The message delegate of an error: writes the message into result; the two formatting arguments are handed
// through unchanged (GetMessage passes null for both).
using ErrorMessageDelegate = Delegate<void(String& result, const void* first, const void* second)>;

// The stored stack trace of an error: 64-bit return addresses in a block of the System allocator.
struct ErrorStackTrace
{
    UInt64* _data = nullptr;
    Int _count = 0;
    Int _capacity = 0;
};

// The operations of "net.zelvo.interface.error", in slot order (this-pointer first).
#define ZELVO_ERROR_METHODS(METHOD)                                                                                    \
    METHOD(GetLocation, 0, "", const ::zelvo::SourceLocation&(const void*))                                            \
    METHOD(SetLocation, 0, "", void(void*, const ::zelvo::SourceLocation&))                                            \
    METHOD(GetStackTrace, 0, "", ::zelvo::Block<const ::zelvo::UInt64>(const void*))                                   \
    METHOD(SetStackTrace, 0, "", void(void*, ::zelvo::Block<const ::zelvo::UInt64>))                                   \
    METHOD(GetMessage, 0, "", ::zelvo::String(const void*))                                                            \
    METHOD(SetMessage, 0, "", void(void*, const ::zelvo::String&))                                                     \
    METHOD(FormatMessage, 0, "", ::zelvo::String&(const void*, ::zelvo::String&, const void*, const void*))            \
    METHOD(SetMessageDelegate, 0, "", void(void*, ::zelvo::DelegateBase&))                                             \
    METHOD(GetMessageDelegate, 0, "", const ::zelvo::DelegateBase&(const void*))                                       \
    METHOD(GetCause, 0, "", const ::zelvo::Error&(const void*))                                                        \
    METHOD(SetCause, 0, "", void(void*, const ::zelvo::Error&))                                                        \
    METHOD(GetMachine, 0, "", void(const void*, ::zelvo::ObjectRef&))                                                  \
    METHOD(SetMachine, 0, "", void(void*, const ::zelvo::ObjectRef&))                                                  \
    METHOD(PrivateGetCode, 0, "", ::zelvo::Int64(const void*))                                                         \
    METHOD(PrivateSetCode, 0, "", void(void*, ::zelvo::Int64))                                                         \
    METHOD(PrivateSetPreallocation, 0, "", void(void*, const void*))                                                   \
    METHOD(PrivateGetPreallocation, 0, "", const void*(const void*))                                                   \
    METHOD(PrivateSetDebugError, 0, "", void(const void*, const ::zelvo::Error&))

// "net.zelvo.interface.error"
ZELVO_INTERFACE(ErrorInterface, ZELVO_ERROR_METHODS);

// The own interfaces of the standard error classes carry no operations.
#define ZELVO_NO_ERROR_METHODS(METHOD)
ZELVO_INTERFACE(OutOfMemoryErrorInterface, ZELVO_NO_ERROR_METHODS);            // "net.zelvo.interface.outofmemoryerror"
ZELVO_INTERFACE(NullptrErrorInterface, ZELVO_NO_ERROR_METHODS);                // "net.zelvo.interface.nullptrerror"
ZELVO_INTERFACE(IllegalArgumentErrorInterface, ZELVO_NO_ERROR_METHODS);        // "...illegalargumenterror"
ZELVO_INTERFACE(IllegalStateErrorInterface, ZELVO_NO_ERROR_METHODS);           // "...illegalstateerror"
ZELVO_INTERFACE(UnknownErrorInterface, ZELVO_NO_ERROR_METHODS);                // "...unknownerror"
ZELVO_INTERFACE(ShutdownErrorInterface, ZELVO_NO_ERROR_METHODS);               // "...shutdownerror"
ZELVO_INTERFACE(UnexpectedErrorInterface, ZELVO_NO_ERROR_METHODS);             // "...unexpectederror"
ZELVO_INTERFACE(UnresolvedErrorInterface, ZELVO_NO_ERROR_METHODS);             // "...unresolvederror"
ZELVO_INTERFACE(FunctionNotImplementedErrorInterface, ZELVO_NO_ERROR_METHODS); // "...functionnotimplementederror"
ZELVO_INTERFACE(UnsupportedOperationErrorInterface, ZELVO_NO_ERROR_METHODS);   // "...unsupportedoperationerror"
ZELVO_INTERFACE(UnsupportedArgumentErrorInterface, ZELVO_NO_ERROR_METHODS);    // "...unsupportedargumenterror"
ZELVO_INTERFACE(UnregisteredDataTypeErrorInterface, ZELVO_NO_ERROR_METHODS);   // "...unregistereddatatypeerror"
ZELVO_INTERFACE(DisabledErrorInterface, ZELVO_NO_ERROR_METHODS);               // "...disablederror"
ZELVO_INTERFACE(ErrnoErrorInterface, ZELVO_NO_ERROR_METHODS);                  // "...errnoerror"
// "net.zelvo.interface.OperationCancelledError", of the class "net.zelvo.error.OperationCancelledError".
ZELVO_INTERFACE(OperationCancelledErrorInterface, ZELVO_NO_ERROR_METHODS);
ZELVO_INTERFACE(JobErrorInterface, ZELVO_NO_ERROR_METHODS); // "net.zelvo.interface.joberror"

// "net.zelvo.interface.aggregatederror". The two AddError forms: copy (one more reference) and move (the argument
// becomes null); both false, with nothing changed, when the list cannot grow. GetError answers a static null
// error (after a "Stop: " line) for an index outside the list.
#define ZELVO_AGGREGATED_ERROR_METHODS(METHOD)                                                                         \
    METHOD(AddError, 0, "", ::zelvo::Bool(void*, const ::zelvo::Error&))                                               \
    METHOD(AddErrorMove, 0, "", ::zelvo::Bool(void*, ::zelvo::Error&))                                                 \
    METHOD(GetCount, 0, "", ::zelvo::Int64(const void*))                                                               \
    METHOD(GetError, 0, "", const ::zelvo::Error&(const void*, ::zelvo::Int64))
ZELVO_INTERFACE(AggregatedErrorInterface, ZELVO_AGGREGATED_ERROR_METHODS);

// The standard error classes in the order they are registered.
enum class ERROR_CLASS : Int32
{
    OUT_OF_MEMORY = 0,            // "net.zelvo.error.outofmemory"
    NULLPTR = 1,                  // "net.zelvo.error.nullptr" (also an illegal-argument error)
    ILLEGAL_ARGUMENT = 2,         // "net.zelvo.error.illegalargument"
    ILLEGAL_STATE = 3,            // "net.zelvo.error.illegalstate"
    UNKNOWN = 4,                  // "net.zelvo.error.unknown"
    SHUTDOWN = 5,                 // "net.zelvo.error.shutdown"
    UNEXPECTED = 6,               // "net.zelvo.error.unexpected"
    UNRESOLVED = 7,               // "net.zelvo.error.unresolved"
    FUNCTION_NOT_IMPLEMENTED = 8, // "net.zelvo.error.functionnotimplemented"
    UNSUPPORTED_OPERATION = 9,    // "net.zelvo.error.unsupportedoperation"
    UNSUPPORTED_ARGUMENT = 10,    // "net.zelvo.error.unsupportedargument"
    UNREGISTERED_DATA_TYPE = 11,  // "net.zelvo.error.unregistereddatatype"
    DISABLED = 12,                // "net.zelvo.error.disabled"
    ERRNO = 13,                   // "net.zelvo.error.errno"
    AGGREGATED = 14,              // "net.zelvo.object.aggregatederror"
    DATA_WRAPPER = 15,            // "net.zelvo.error.datawrapper"
    OPERATION_CANCELLED = 16,     // "net.zelvo.error.OperationCancelledError"
    JOB = 17,                     // "net.zelvo.error.job"
    COUNT = 18,
};

// The class id of a standard class (the empty id for COUNT and other values).
const Id& GetErrorClassIdOf(ERROR_CLASS errorClass);
// The own interface of a standard class (for NULLPTR the null-pointer one; it also implements the
// illegal-argument one); null for COUNT and other values.
const InterfaceDeclaration* GetErrorClassInterface(ERROR_CLASS errorClass);

// The error object component ("net.zelvo.class.errorobject") and its class.
extern constinit ComponentDefinition g_errorObjectComponent;
extern constinit ClassDefinition g_errorObjectClassDefinition;

// ---------------------------------------------------------------------------------------------------------
// Prototypes and making errors
// ---------------------------------------------------------------------------------------------------------

// The prototype of a class: the slot of its declaration (a long-lived zelvo::Error), null before the error
// types are initialized and after they are freed. The slot's address is the prototype's preallocation key.
const Error& GetErrorPrototype(ERROR_CLASS errorClass);
// The slot itself (for key comparisons); null for COUNT and other values.
const Error* GetErrorPrototypeSlot(ERROR_CLASS errorClass);

// A new error of the class: a clone of its prototype with the location. Never null: without a prototype, or
// when the clone cannot be made, the static fallback record of the class, or for a class without one the
// out-of-memory fallback record.
Error CreateErrorOfClass(ERROR_CLASS errorClass, const SourceLocation& location);
// The same with a message (null or empty: none).
Error CreateErrorOfClass(ERROR_CLASS errorClass, const SourceLocation& location, const String& message);
// A clone of any error object with the location and, when given, the message; null when it cannot be made or
// prototype is no error object.
Error CloneErrorObject(const Error& prototype, const SourceLocation& location, const String* message);

// An ErrnoError: "Errno #@: @" with the number and the C library's text for it.
Error CreateErrnoError(const SourceLocation& location, Int64 errnoCode);

// ---------------------------------------------------------------------------------------------------------
// Reading and changing errors. The setters make the error writable first (a shared object is cloned); they
// fail with an IllegalStateError for a core record or a null error, and with the clone's error.
// ---------------------------------------------------------------------------------------------------------

// True for an object of an error class (false for null and for core records).
Bool IsErrorObject(const Error& error);
// The class of an error object, null for anything else.
const ClassImpl* GetErrorObjectClass(const Error& error);
// Whether the error object implements the interface (false for core records).
Bool ErrorImplements(const Error& error, const EntityBase& interfaceDeclaration);
Bool ErrorIsOfClass(const Error& error, ERROR_CLASS errorClass);

// The text form: an error object's ToString (the "Error" options of the statement apply), a core record's
// GetErrorText, "nullptr" for no error.
String ErrorToString(const Error& error, const FormatStatement* format = nullptr);
// An error object's GetMessage; a core record's message; empty otherwise.
String GetErrorObjectMessage(const Error& error);
// Equality and hash of the error objects (identity and the pointer hash for core records).
Bool ErrorsEqual(const Error& a, const Error& b);
UInt64 ErrorHashCode(const Error& error);
UniqueHash ErrorUniqueHashCode(const Error& error);

Error GetErrorCause(const Error& error);
Block<const UInt64> GetErrorStackTrace(const Error& error);
ObjectRef GetErrorMachine(const Error& error);
Int64 GetErrorObjectCode(const Error& error);
const void* GetErrorPreallocation(const Error& error);

// Makes the error the handle's own (a clone when it is shared); the object.
[[nodiscard]] Result<void*> MakeErrorWritable(Error& error);
[[nodiscard]] Result<void> SetErrorLocation(Error& error, const SourceLocation& location);
[[nodiscard]] Result<void> SetErrorMessage(Error& error, const String& message);
[[nodiscard]] Result<void> SetErrorCause(Error& error, const Error& cause);
[[nodiscard]] Result<void> SetErrorCode(Error& error, Int64 code);
[[nodiscard]] Result<void> SetErrorMachine(Error& error, const ObjectRef& machine);
[[nodiscard]] Result<void> SetErrorStackTrace(Error& error, Block<const UInt64> trace);
// Moves the delegate in (it is empty afterwards).
[[nodiscard]] Result<void> SetErrorMessageDelegate(Error& error, DelegateBase& delegate);
// Marks the object (not a clone: the prototype itself) as held by the long-lived slot key.
void SetErrorPreallocation(const Error& error, const void* key);
// Records detailed as the calling thread's debug twin of the preallocated error (PrivateSetDebugError).
void SetErrorDebugTwin(const Error& preallocated, const Error& detailed);

// ---------------------------------------------------------------------------------------------------------
// Per-thread debug errors (System::SetDebugError and GetDebugError) and machines
// ---------------------------------------------------------------------------------------------------------

// Drops the calling thread's debug error.
void PrivateClearDebugError();

// The local machine (Machines::GetLocal of zelvo/machine.h); null while the object system does not run.
ObjectRef GetLocalMachine();

// Called when the first error objects (the prototypes) are made: from then on the core's accessors read objects
// that are not core records as error objects.
void PrivateMarkErrorObjectsMade();
// Drops the UTF-8 message text an error object keeps for the core's accessors (its message changed).
void PrivateInvalidateErrorMessageText(void* object);

// Configuration: record a backtrace of up to 64 addresses for every new error object (category "dev").
extern Bool g_errorBacktrace;

// ---------------------------------------------------------------------------------------------------------
// The "@" formatters of message arguments (value: the address of the argument)
// ---------------------------------------------------------------------------------------------------------

// A const DataTypeImpl*: the text of its _id; "nullptr" for none.
void DataTypeImplArgumentFormatter(String& result, const void* value, const FormatStatement* statement);
// A zelvo::Id: its text.
void IdArgumentFormatter(String& result, const void* value, const FormatStatement* statement);
// A zelvo::InternedId: its text, empty for none.
void InternedIdArgumentFormatter(String& result, const void* value, const FormatStatement* statement);
// A zelvo::Error: ErrorToString with the placeholder's statement; "nullptr" for no error.
void ErrorArgumentFormatter(String& result, const void* value, const FormatStatement* statement);
// A UInt64 (and a pointer, as its address): hexadecimal under the placeholder's integer option, "x" by default.
void HexArgumentFormatter(String& result, const void* value, const FormatStatement* statement);
void PointerArgumentFormatter(String& result, const void* value, const FormatStatement* statement);

// ---------------------------------------------------------------------------------------------------------
// The data type of zelvo::Error: 8 bytes, a copy adds a reference, destruction releases, ToString is
// ErrorToString, IsEqual and GetHashCode through the error object.
// ---------------------------------------------------------------------------------------------------------
const DataTypeImpl& GetErrorDataType();

// ---------------------------------------------------------------------------------------------------------
// Aggregated errors
// ---------------------------------------------------------------------------------------------------------

// The list of an aggregated error: 8 references inline, then a heap block. Entries may be null.
struct ErrorList
{
    static constexpr Int INLINE_COUNT = 8;

    alignas(Error) unsigned char _inline[INLINE_COUNT * sizeof(Error)];
    Error* _data;
    Int64 _count;
    Int64 _capacity;

    ErrorList() : _data(reinterpret_cast<Error*>(_inline)), _count(0), _capacity(0) {}
    ErrorList(const ErrorList&) = delete;
    ErrorList& operator=(const ErrorList&) = delete;
    ~ErrorList() { Flush(); }

    Block<const Error> GetBlock() const { return Block<const Error>(_data, _count); }
    Bool UsesInlineBuffer() const { return _data == reinterpret_cast<const Error*>(_inline); }

    // The storage rule: room for count + added entries (exactly that many when exact); false, with nothing
    // changed, when the heap block cannot be had.
    [[nodiscard]] Bool Reserve(Int added, Bool exact = false);
    [[nodiscard]] Bool Append(const Error& error);
    // Takes over the reference; the argument becomes null. False (the argument keeps it) when the list is full.
    [[nodiscard]] Bool AppendMove(Error& error);
    // Releases the entries from the last to the first and returns to the empty inline list.
    void Flush();
    // Copies the references of source (after an exact reservation); the out-of-memory error when the list
    // cannot take them all (it then holds fewer entries).
    [[nodiscard]] Result<void> CopyFrom(const ErrorList& source);

    // The element operations of the list's array view: "{a,b}" (null entries "nullptr"), the hash (0 for none;
    // a = h + a K + 1 per element), the unique hash through the System hasher, and equality with another
    // list of errors (a missing one equals an empty list).
    static String ToString(Block<const Error> list);
    static UInt64 GetHashCode(Block<const Error> list);
    static UniqueHash GetUniqueHashCode(Block<const Error> list);
    static Bool IsEqual(Block<const Error> list, const Block<const Error>* other);
};

class AggregatedError
{
public:
    // A new aggregated error with the location and an empty list. Never null: the out-of-memory fallback
    // record when nothing can be made.
    static Error Create(const SourceLocation& location);
    // Adds to the aggregated error (made writable first); false when it is none or the list cannot grow.
    static Bool AddError(Error& aggregated, const Error& error);
    static Bool AddError(Error& aggregated, Error&& error);
    static Int64 GetCount(const Error& aggregated);
    // The entry at index; a static null error for an index outside the list (with a "Stop: " line).
    static const Error& GetError(const Error& aggregated, Int64 index);
    // The list of an aggregated error (null for any other error).
    static const ErrorList* GetList(const Error& aggregated);
};
// The same as AggregatedError::Create.
Error CreateAggregatedError(const SourceLocation& location);

} // namespace zelvo
