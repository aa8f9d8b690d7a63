// The error object: the component and class "net.zelvo.class.errorobject" with the error interface, its text form,
// equality and hash, copying and member description; the data type of zelvo::Error; the helpers that read and
// change errors; per-thread debug errors and the local machine check; the hooks through which the core's accessors read
// error objects and release them.
#include <atomic>
#include <cstring>
#include <new>

#include "zelvo/allocator.h"
#include "zelvo/configinit.h"
#include "zelvo/corehooks.h"
#include "zelvo/dataregistration.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/errortypes.h"
#include "zelvo/hashmap.h"
#include "zelvo/internedid.h"
#include "zelvo/machine.h"
#include "zelvo/memoryglobals.h"
#include "zelvo/module.h"
#include "zelvo/objectsystem.h"
#include "zelvo/output.h"
#include "zelvo/refcount.h"
#include "zelvo/registrybase.h"
#include "zelvo/stacktrace.h"
#include "zelvo/streamconversion.h"
#include "zelvo/stringconversion.h"
#include "zelvo/system.h"

namespace zelvo
{

// ConstructErrorObject reads this switch for each new error object. While it is off, an object
// starts with an empty stack trace and holds frames only when SetStackTrace supplies them.
ZELVO_CONFIG_BOOL(g_errorBacktrace, false, Int32(CONFIGURATION_CATEGORY::DEV),
                  "debug tool: will record a backtrace for every error");

namespace
{

constexpr UInt64 HASH_FACTOR = 0xbf58476d1ce4e5b9ull;
// Sizes two arrays on the stack of ConstructErrorObject, so raising it costs 16 bytes of stack per
// extra frame on a 64-bit platform. It is also the limit passed to the capture function.
constexpr Int MAX_BACKTRACE = 64;
// The first argument of the capture function. It depends on the depth of the calls that lead to
// the capture, which is why ConstructErrorObject is kept out of line; a call level added or
// removed there shifts which frames are recorded.
constexpr Int BACKTRACE_SKIP = 5;

// The data of the error object component; the class model writes the self pointer.
struct ErrorObjectData
{
    // The whole object this data belongs to. Interface functions receive a pointer to this data,
    // and go through _self when they need the object's class or a method that a derived class may
    // override.
    void* _self = nullptr;
    SourceLocation _location{"unknown", 1, nullptr};
    // Owns its address buffer, which FreeTrace gives back. CopyErrorObject leaves it out, so a
    // copy doesn't inherit the frames of its source.
    ErrorStackTrace _stackTrace;
    // The stored text. Equality and hash read this field directly, even when a delegate or an
    // overriding class supplies a different text through GetMessage.
    String _message;
    // When set, it takes precedence over _message in GetMessageImpl and FormatMessageImpl. It
    // isn't copied and takes no part in equality or hash.
    DelegateBase _messageDelegate;
    Error _errorCause;
    ObjectRef _machine;
    Int64 _code = 0;
    // A key that is compared and passed on but not dereferenced or freed here. Non-null marks the
    // error as preallocated and lets ErrorObjectToString look up a more detailed error stored
    // under the same key.
    const void* _preallocation = nullptr;
    // The UTF-8 text of the message, made when the core's accessors first ask for it (not copied, not described).
    std::atomic<Char*> _messageText{nullptr};
};
// SetupErrorObjectComponent reports a self pointer offset of 0 to the class model, so a member
// placed before _self would be overwritten when the model writes that pointer.
static_assert(offsetof(ErrorObjectData, _self) == 0, "the self pointer begins the data");

// Set once error objects have been made: only then may the core's accessors read objects that are not core
// records as error objects.
std::atomic<Bool> g_errorObjectsMade{false};

// Valid for the self pointer an interface function receives, which already points at the
// component's data. A pointer to a whole object has to go through FindData, because the data may
// lie at an offset inside it.
const ErrorObjectData* DataOf(const void* self)
{
    return static_cast<const ErrorObjectData*>(self);
}

ErrorObjectData* DataOf(void* self)
{
    return static_cast<ErrorObjectData*>(self);
}

// The error object data of an object, null when its class has no error object component.
const ErrorObjectData* FindData(const void* object)
{
    if (!object)
        return nullptr;
    // The offset comes from the object's own class, so this also works for classes that combine
    // the error component with others and place its data elsewhere.
    const ComponentInfo* entry = PrivateFindComponentEntry(GetObjectClassInfo(object), &g_errorObjectComponent);
    return entry ? reinterpret_cast<const ErrorObjectData*>(static_cast<const Char*>(object) + entry->_offset)
                 : nullptr;
}

ErrorObjectData* FindData(void* object)
{
    return const_cast<ErrorObjectData*>(FindData(static_cast<const void*>(object)));
}

// The error object behind an error pointer, null for none and for core records.
const void* ObjectOf(const ErrorObject* error)
{
    // The order matters: FindData reads class information out of the object, which a core record
    // doesn't have. Core records are therefore excluded first, and nothing else is read as an
    // object until the flag is set.
    if (!error || GetCoreErrorRecord(error) || !g_errorObjectsMade.load(std::memory_order_acquire))
        return nullptr;
    return FindData(static_cast<const void*>(error)) ? error : nullptr;
}

const void* ObjectOf(const Error& error)
{
    return ObjectOf(error.GetObject());
}

// Finds the function in the class of the object, so an override is honoured. On success, at
// receives the self pointer that must be passed to it, the object plus the entry's adjustment; on
// a null return, at is unchanged. FN must be the signature that belongs to index, since the cast
// isn't checked.
template <typename FN> FN ErrorMethod(const void* object, Int index, const Char*& at)
{
    const MethodEntry* entry = GetObjectMethodEntry(object, ErrorInterface::_declaration, index);
    if (!entry || !entry->function)
        return nullptr;
    at = static_cast<const Char*>(object) + entry->adjustment;
    return MethodFunction<FN>(*entry);
}

// The counterpart of ErrorMethod for the object interface: text, equality and hashes. The same
// rules hold for at and FN.
template <typename FN> FN ObjectMethod(const void* object, Int index, const Char*& at)
{
    const MethodEntry* entry = GetObjectMethodEntry(object, ObjectInterface::_declaration, index);
    if (!entry || !entry->function)
        return nullptr;
    at = static_cast<const Char*>(object) + entry->adjustment;
    return MethodFunction<FN>(*entry);
}

// The object's own GetMessage (an overriding class supplies the text).
String CallGetMessage(const void* object)
{
    const Char* at = nullptr;
    if (auto function = ErrorMethod<ErrorInterface::GetMessageFn>(object, ErrorInterface::GetMessage, at))
        return function(at);
    return String();
}

// The exchange hands the buffer to a single caller, so two threads can't free it twice. A pointer
// obtained earlier from MessageText is dead after this, so accessors' message pointers must not be
// kept across a change of the message.
void FreeMessageText(ErrorObjectData* data)
{
    // Most objects never made the text: a plain load spares them the exchange.
    if (!data->_messageText.load(std::memory_order_acquire))
        return;
    if (Char* text = data->_messageText.exchange(nullptr, std::memory_order_acq_rel))
        System::Free(text);
}

// Makes the UTF-8 text once and keeps it in the object, which owns it. An empty message or a
// refused allocation gives null and stores nothing, so the next call tries again.
const Char* MessageText(const void* object, const ErrorObjectData* data)
{
    auto& slot = const_cast<ErrorObjectData*>(data)->_messageText;
    if (Char* text = slot.load(std::memory_order_acquire))
        return text;
    String message = CallGetMessage(object);
    if (message.IsEmpty())
        return nullptr;
    BaseArray<Char> bytes;
    if (!message.GetCString(bytes))
        return nullptr;
    // The extra byte is for the terminator written below: a message of 3 bytes takes a block of 4,
    // with the zero at index 3.
    auto* text = static_cast<Char*>(System::Alloc(bytes.GetCount() + 1, ZELVO_SOURCE_LOCATION));
    if (!text)
        return nullptr;
    std::memcpy(text, bytes.GetFirst(), size_t(bytes.GetCount()));
    text[bytes.GetCount()] = 0;
    Char* expected = nullptr;
    // Two threads may both have built a text. The one that comes second frees its own and returns
    // the stored one, which the failed exchange has put into expected, so both callers get the
    // same pointer.
    if (!slot.compare_exchange_strong(expected, text, std::memory_order_acq_rel))
    {
        System::Free(text);
        return expected;
    }
    return text;
}

// ---------------------------------------------------------------------------------------------------------
// The stack trace
// ---------------------------------------------------------------------------------------------------------

void SetTrace(ErrorStackTrace& trace, Block<const UInt64> addresses)
{
    // A block that begins at the trace's own buffer is left alone, whatever its count. Otherwise
    // the reallocation below could release the memory that addresses still points into.
    if (addresses.GetFirst() && addresses.GetFirst() == trace._data)
        return;
    // Cleared before anything can fail, so a refused allocation leaves an empty trace rather than
    // the frames of an earlier one. The buffer stays for the next call.
    trace._count = 0;
    Int needed = addresses.GetCount() > 0 ? addresses.GetCount() : 0;
    if (needed == 0)
        return;
    if (trace._capacity < needed)
    {
        // The first allocation takes just what is needed, later ones grow by half of the sum, and
        // both round up to a multiple of 16. For example, 5 addresses in an empty trace give a
        // capacity of 16; needing 20 then gives (16 + 20) * 3 / 2 = 54, rounded to 64.
        Int capacity = trace._capacity > 0 ? (trace._capacity + needed) * 3 / 2 : needed;
        capacity = (capacity + 15) & ~Int(15);
        void* block = System::Realloc(trace._data, capacity * Int(sizeof(UInt64)), ZELVO_SOURCE_LOCATION);
        if (!block)
            return;
        trace._data = static_cast<UInt64*>(block);
        trace._capacity = capacity;
    }
    std::memcpy(trace._data, addresses.GetFirst(), size_t(needed) * sizeof(UInt64));
    trace._count = needed;
}

// Returns the trace to its default state, so a second call finds no buffer and frees nothing.
void FreeTrace(ErrorStackTrace& trace)
{
    if (trace._data)
        System::Free(trace._data);
    trace = ErrorStackTrace{};
}

// ---------------------------------------------------------------------------------------------------------
// The text form
// ---------------------------------------------------------------------------------------------------------

// The result text; an append that fails empties it, and the following parts still go on.
struct TextBuilder
{
    String text;

    void Add(const String& part)
    {
        if (!text.Append(part))
            text.Reset();
    }
    void Add(const Char* utf8, Int length = -1)
    {
        if (!text.AppendUtf8(utf8, length))
            text.Reset();
    }
};

// A case-sensitive substring test, not a test for separate words: "NoStackFrames" would also
// switch on "NoStack". A new option must therefore not contain the name of an existing one, nor be
// contained in it. Null options contain no word.
Bool HasWord(const Char* options, const Char* word)
{
    return options && std::strstr(options, word) != nullptr;
}

// The class name of the text form: the id without everything up to its first ".error." and without "Impl" at
// its end.
void AddClassName(TextBuilder& out, const Id& id)
{
    const Char* text = id.GetText() ? id.GetText() : "";
    Int length = id.GetText() ? id.GetLength() : 0;
    static constexpr Char MARK[] = ".error.";
    constexpr Int MARK_LENGTH = Int(sizeof(MARK)) - 1;
    // With the id "a.error.timeoutImpl", the match at index 1 leaves "timeoutImpl", and the step
    // after the loop leaves "timeout". The id "net.zelvo.class.errorobject" has no dot after
    // "error", so it doesn't match and is printed whole.
    for (Int i = 0; i + MARK_LENGTH <= length; ++i)
    {
        if (std::memcmp(text + i, MARK, size_t(MARK_LENGTH)) == 0)
        {
            text += i + MARK_LENGTH;
            length -= i + MARK_LENGTH;
            break;
        }
    }
    if (length >= 4 && std::memcmp(text + length - 4, "Impl", 4) == 0)
        length -= 4;
    out.Add(text, length);
}

// Writes one line per address, for example a tab and "kernel Run 24" for module, symbol and
// displacement. The module is left out when its name is empty, and the number when the
// displacement is 0.
void AddFrames(TextBuilder& out, const ErrorStackTrace& trace)
{
    for (Int i = 0; i < trace._count; ++i)
    {
        Char first[STACKTRACE_NAME_BYTES] = {};
        Char second[STACKTRACE_MODULE_BYTES] = {};
        Int displacement = 0;
        // A failed lookup may have left part of a name behind; emptying it sends the frame to the
        // "unknown" branch.
        if (!StackTraceInterface::FindSymbol(trace._data[i], Block<Char>(first), Block<Char>(second), displacement))
            first[0] = 0;
        // Add receives no length for these names, so a terminator is forced into the last byte in
        // case a long name filled the buffer.
        first[sizeof(first) - 1] = 0;
        second[sizeof(second) - 1] = 0;
        if (first[0] == 0)
        {
            out.Add("\n\tunknown");
        }
        else
        {
            out.Add("\n\t");
            if (second[0] != 0)
            {
                out.Add(second);
                out.Add(" ");
            }
            out.Add(first);
            out.Add(" ");
        }
        if (displacement != 0)
            out.Add(String::IntToString(displacement));
    }
}

// Joins message, class, machine, location, frames and cause, in that order. Parts before the
// frames end with a space, which serves as the separator and is trimmed at the end. The options
// are the words found under the "Error" entry of the format.
String ErrorObjectToString(const void* self, const FormatStatement* format)
{
    // The parts answer the null string when they run out of memory (the location, the cause, a symbol): a text
    // made while an allocation was refused is the null string, never the text without the part.
    const RefusedAllocationWatch refusals;
    const ErrorObjectData* data = DataOf(self);
    const void* object = data->_self;
    // A preallocated error prints the detailed error stored under its key. The comparison with
    // object is needed because a twin that is the error itself would come back here without end.
    if (data->_preallocation)
    {
        Error twin = System::GetDebugError(data->_preallocation);
        if (twin && twin.GetObject() != object)
            return ErrorToString(twin, format);
    }
    Block<const Char> found = FormatStatement::FindText(format, "Error");
    const Char* options = found.GetFirst();
    const Bool withClass = HasWord(options, "Class");
    TextBuilder out;
    String message = CallGetMessage(object);
    if (!message.IsEmpty())
    {
        out.Add(message);
        out.Add(" ");
    }
    // Without a message the class name stands in for it, so the text still says what went wrong.
    // With the "Class" option it follows the message in brackets, as in "Bad value [Class: x]".
    if (withClass || message.IsEmpty())
    {
        if (withClass)
            out.Add("[Class: ");
        AddClassName(out, GetObjectClassInfo(object)->_class->_id);
        out.Add(withClass ? "] " : " ");
    }
    // The machine is of interest when the error came from elsewhere, so it is compared by object
    // identity with the local one and left out when they are the same.
    if (data->_machine && !HasWord(options, "NoMachine"))
    {
        ObjectRef local = GetLocalMachine();
        if (data->_machine.GetPointer() != local.GetPointer())
        {
            out.Add("[Machine: ");
            out.Add(data->_machine.ToString());
            out.Add("] ");
        }
    }
    if (!HasWord(options, "NoLocation"))
    {
        String location = DataType::ValueToString(GetSourceLocationDataType(), &data->_location, nullptr);
        if (!location.IsEmpty())
        {
            out.Add("[");
            out.Add(location);
            out.Add("] ");
        }
    }
    if (!HasWord(options, "NoStack"))
        AddFrames(out, data->_stackTrace);
    // ErrorToString comes back to this function for a cause that is an error object, so a chain of
    // causes prints one "Cause:" line per level. If the options can't be stored, the cause is
    // printed with the defaults.
    if (data->_errorCause && !HasWord(options, "NoCause"))
    {
        // The cause is printed with the same options, handed over as the entry without a key (a format text built
        // from the options would read any "@", "{" or "}" in them as format syntax).
        FormatStatement causeOptions;
        Bool withOptions = options && options[0] != 0 && FormatStatement::Set(causeOptions, nullptr, options);
        out.Add("\n  Cause: ");
        out.Add(ErrorToString(data->_errorCause, withOptions ? &causeOptions : nullptr));
    }
    Int length = out.text.GetLength();
    // Removes the one separator left by the last part: with "NoLocation NoStack" and no cause,
    // "Bad value " becomes "Bad value".
    if (length > 0 && out.text.GetChar(length - 1) == Utf32Char(' '))
    {
        if (!out.text.Erase(length - 1, -2))
            out.text.Reset();
    }
    if (refusals.Seen())
        return String();
    return std::move(out.text);
}

// ---------------------------------------------------------------------------------------------------------
// Equality and hash
// ---------------------------------------------------------------------------------------------------------

// The super entry of an object-interface method of the error object component; null when only the base object
// component lies below it, whose identity and address hash would make any two errors differ: that base counts as
// neutral (equal, hash 0).
const MethodEntry* SuperEntry(const void* object, Int method)
{
    // A position of 0 or 1 means that at most the base object component lies below this one.
    // Callers then skip the super call and use the neutral result.
    const ComponentInfo* entry = PrivateFindComponentEntry(GetObjectClassInfo(object), &g_errorObjectComponent);
    if (!entry || entry->_position <= 1)
        return nullptr;
    const MethodEntry* super =
        PrivateGetSuperEntry(object, g_errorObjectComponent, ObjectInterface::_declaration, method);
    return super && super->function ? super : nullptr;
}

// Compares message, cause and code, then asks a component below, if there is one. Location, stack
// trace, machine, delegate and preallocation key don't count, so the same failure raised in two
// places is equal. Any field added here has to be weighed for ErrorObjectGetHashCode too.
Bool ErrorObjectIsEqual(const void* self, const void* other, EQUALITY equality)
{
    const ErrorObjectData* data = DataOf(self);
    // self is component data but other is a whole object, hence FindData. It gives null for a null
    // pointer and for a class without the error component, and both count as unequal.
    const ErrorObjectData* theirs = FindData(other);
    if (!theirs)
        return false;
    if (data->_message.ComparePart(theirs->_message, CompareMode::BYTEWISE, 0, -2) != COMPARERESULT::EQUAL)
        return false;
    // The first test accepts the same cause on both sides, including none at all. The second
    // compares two different causes by content; if just one side has a cause, the result is
    // unequal.
    if (!(data->_errorCause == theirs->_errorCause) &&
        !(data->_errorCause && ErrorsEqual(data->_errorCause, theirs->_errorCause)))
        return false;
    if (data->_code != theirs->_code)
        return false;
    const MethodEntry* super = SuperEntry(data->_self, ObjectInterface::IsEqual);
    if (!super)
        return true;
    return MethodFunction<ObjectInterface::IsEqualFn>(*super)(static_cast<const Char*>(data->_self) + super->adjustment,
                                                              other, equality);
}

// Built from the same fields as ErrorObjectIsEqual, so equal errors get equal hashes. The message
// is multiplied by the factor once more than the cause, which keeps their contributions apart. The
// arithmetic is unsigned and may wrap.
UInt ErrorObjectGetHashCode(const void* self)
{
    const ErrorObjectData* data = DataOf(self);
    UInt64 c = data->_errorCause ? ErrorHashCode(data->_errorCause) + 1 : 1;
    UInt64 m = data->_message.GetHashCode();
    UInt64 code = UInt64(data->_code);
    // Folds the high bits of the code into the low ones. For code 4096, x becomes 4096 ^ 1 = 4097
    // and h becomes 4097 ^ 32 ^ 256 = 4385; a code of 0 gives h = 0.
    UInt64 x = code ^ (code >> 32);
    x = x ^ (x >> 20) ^ (x >> 12);
    UInt64 h = x ^ (x >> 7) ^ (x >> 4);
    UInt64 s = 0;
    if (const MethodEntry* super = SuperEntry(data->_self, ObjectInterface::GetHashCodeImpl))
        s = MethodFunction<ObjectInterface::GetHashCodeImplFn>(*super)(static_cast<const Char*>(data->_self) +
                                                                       super->adjustment);
    return (s + m * HASH_FACTOR + c) * HASH_FACTOR + h + 2;
}

// ---------------------------------------------------------------------------------------------------------
// The error interface
// ---------------------------------------------------------------------------------------------------------

const SourceLocation& GetLocationImpl(const void* self)
{
    // A reference into the object, valid while the object lives and changed by a later
    // SetLocation.
    return DataOf(self)->_location;
}

void SetLocationImpl(void* self, const SourceLocation& location)
{
    DataOf(self)->_location = location;
}

Block<const UInt64> GetStackTraceImpl(const void* self)
{
    const ErrorStackTrace& trace = DataOf(self)->_stackTrace;
    // A view of the object's own buffer, not a copy. SetStackTrace may overwrite or move that
    // buffer, so the view must not be used after it.
    return Block<const UInt64>(trace._data, trace._count);
}

void SetStackTraceImpl(void* self, Block<const UInt64> addresses)
{
    SetTrace(DataOf(self)->_stackTrace, addresses);
}

String GetMessageImpl(const void* self)
{
    const ErrorObjectData* data = DataOf(self);
    // The delegate writes the text into result. This path has no arguments to offer and passes
    // null for both; FormatMessageImpl passes on those of its caller.
    if (!data->_messageDelegate.IsEmpty())
    {
        String result;
        reinterpret_cast<ErrorMessageDelegate::InvokeFunction>(data->_messageDelegate.GetInvoke())(
            data->_messageDelegate.GetObject(), result, nullptr, nullptr);
        return result;
    }
    return data->_message;
}

void SetMessageImpl(void* self, const String& message)
{
    ErrorObjectData* data = DataOf(self);
    // Two strings that share one implementation have the same text, so the cached UTF-8 text is
    // still right and pointers to it stay valid.
    if (data->_message.GetHeldImpl() == message.GetHeldImpl())
        return;
    data->_message = message;
    // Dropped after the new message is in place: done the other way round, a reader in between
    // could cache the old text again.
    FreeMessageText(data);
}

String& FormatMessageImpl(const void* self, String& result, const void* first, const void* second)
{
    const ErrorObjectData* data = DataOf(self);
    if (!data->_messageDelegate.IsEmpty())
    {
        reinterpret_cast<ErrorMessageDelegate::InvokeFunction>(data->_messageDelegate.GetInvoke())(
            data->_messageDelegate.GetObject(), result, first, second);
        return result;
    }
    // Goes through the object's method table rather than calling GetMessageImpl, so a class that
    // overrides GetMessage also determines the formatted message. The two arguments are not used
    // on this path.
    result = CallGetMessage(data->_self);
    return result;
}

// Takes the delegate over by move, so the caller's one is given up. The test for the object's own
// delegate avoids moving it onto itself.
void SetMessageDelegateImpl(void* self, DelegateBase& delegate)
{
    ErrorObjectData* data = DataOf(self);
    if (&delegate == &data->_messageDelegate)
        return;
    data->_messageDelegate = std::move(delegate);
    FreeMessageText(data);
}

const DelegateBase& GetMessageDelegateImpl(const void* self)
{
    return DataOf(self)->_messageDelegate;
}

const Error& GetCauseImpl(const void* self)
{
    return DataOf(self)->_errorCause;
}

void SetCauseImpl(void* self, const Error& cause)
{
    DataOf(self)->_errorCause = cause;
}

void GetMachineImpl(const void* self, ObjectRef& result)
{
    result = DataOf(self)->_machine;
}

void SetMachineImpl(void* self, const ObjectRef& machine)
{
    DataOf(self)->_machine = machine;
}

Int64 PrivateGetCodeImpl(const void* self)
{
    return DataOf(self)->_code;
}

void PrivateSetCodeImpl(void* self, Int64 code)
{
    DataOf(self)->_code = code;
}

void PrivateSetPreallocationImpl(void* self, const void* key)
{
    DataOf(self)->_preallocation = key;
}

const void* PrivateGetPreallocationImpl(const void* self)
{
    return DataOf(self)->_preallocation;
}

void PrivateSetDebugErrorImpl(const void* self, const Error& error)
{
    // Without a key there is nothing to store the detailed error under, and the call does nothing.
    // The object itself isn't changed, which is why self is const.
    if (const void* key = DataOf(self)->_preallocation)
        System::SetDebugError(key, error);
}

// Erases the signature so that functions of different types fit into one table. MethodFunction
// casts back to the type the caller names, so a function's signature must match its slot exactly.
template <typename F> const void* Fn(F function)
{
    return reinterpret_cast<const void*>(function);
}

// The position is the method's index in ErrorInterface, so the order is part of the contract. The
// assertion below checks just the number of entries; two swapped functions would compile and be
// called with the wrong arguments.
const void* const g_errorFunctions[] = {
    Fn(&GetLocationImpl),
    Fn(&SetLocationImpl),
    Fn(&GetStackTraceImpl),
    Fn(&SetStackTraceImpl),
    Fn(&GetMessageImpl),
    Fn(&SetMessageImpl),
    Fn(&FormatMessageImpl),
    Fn(&SetMessageDelegateImpl),
    Fn(&GetMessageDelegateImpl),
    Fn(&GetCauseImpl),
    Fn(&SetCauseImpl),
    Fn(&GetMachineImpl),
    Fn(&SetMachineImpl),
    Fn(&PrivateGetCodeImpl),
    Fn(&PrivateSetCodeImpl),
    Fn(&PrivateSetPreallocationImpl),
    Fn(&PrivateGetPreallocationImpl),
    Fn(&PrivateSetDebugErrorImpl),
};
static_assert(sizeof(g_errorFunctions) / sizeof(g_errorFunctions[0]) == ErrorInterface::METHOD_COUNT,
              "one function per slot");

// Indexed by the slots of ObjectInterface. Slots 0, 4 and 6 hold the text, equality and hash
// functions; the other five have no function from this component.
const void* const g_errorObjectFunctions[] = {
    Fn(&ErrorObjectToString),    nullptr, nullptr, nullptr, Fn(&ErrorObjectIsEqual), nullptr,
    Fn(&ErrorObjectGetHashCode), nullptr,
};

// Lists the same two interfaces in the same order as g_errorObjectInterfaces. The count 2 is
// repeated in SetupErrorObjectComponent, so a further interface means a change in all three
// places.
const ComponentMethods g_errorObjectMethods[] = {
    {&ErrorInterface::_declaration, g_errorFunctions, ErrorInterface::METHOD_COUNT},
    {&ObjectInterface::_declaration, g_errorObjectFunctions, ObjectInterface::METHOD_COUNT},
};
const EntityBase* const g_errorObjectInterfaces[] = {&ErrorInterface::_declaration, &ObjectInterface::_declaration};

// ---------------------------------------------------------------------------------------------------------
// Component operations
// ---------------------------------------------------------------------------------------------------------

__attribute__((noinline)) void ConstructErrorObject(void* data)
{
    auto* error = new (data) ErrorObjectData;
    if (g_errorBacktrace)
    {
        void* frames[MAX_BACKTRACE];
        // The capture function is installed at run time and may still be null. The count is then
        // 0, and SetTrace leaves the trace empty.
        auto capture = g_memoryServices.captureStackBackTrace.load(std::memory_order_acquire);
        Int count = capture ? capture(BACKTRACE_SKIP, Block<void*>(frames, MAX_BACKTRACE)) : 0;
        UInt64 addresses[MAX_BACKTRACE];
        for (Int i = 0; i < count; ++i)
            addresses[i] = UInt64(reinterpret_cast<UIntPtr>(frames[i]));
        // SetTrace copies the addresses into the object's own buffer, so the arrays on the stack
        // may end with this block.
        SetTrace(error->_stackTrace, Block<const UInt64>(addresses, count));
    }
}

// Releases what the object holds before running the destructor, which then meets empty members.
// The two Free calls are essential for the raw buffers: an atomic pointer doesn't free what it
// points to.
void DestructErrorObject(void* data)
{
    auto* error = static_cast<ErrorObjectData*>(data);
    error->_machine.Reset();
    error->_errorCause = nullptr;
    error->_messageDelegate.Destroy();
    error->_message.Reset();
    FreeTrace(error->_stackTrace);
    FreeMessageText(error);
    error->~ErrorObjectData();
}

// Copies location, message, cause and code. Delegate, machine, stack trace and preallocation key
// stay behind, so a copy of a preallocated error is an ordinary one that prints its own text
// instead of a detailed twin's.
Result<void> CopyErrorObject(void* destination, const void* source, const ComponentDefinition&)
{
    auto* to = static_cast<ErrorObjectData*>(destination);
    const auto* from = static_cast<const ErrorObjectData*>(source);
    if (to == from)
        return OK;
    to->_location = from->_location;
    to->_message = from->_message;
    to->_errorCause = from->_errorCause;
    to->_code = from->_code;
    // The destination may have cached the text of its previous message, which no longer matches
    // the one just copied.
    FreeMessageText(to);
    return OK;
}

Result<void> DescribeErrorObject(void* describer)
{
    auto describe = g_dataTypeHooks.describeElement.load(std::memory_order_acquire);
    // The strings' own type ("zelvo::String" is no registered id, and would describe the message without a type).
    const DataType stringType = PrivateGetCOWRefDataType(COWREF_TYPE::STRING);
    const DataType int64Type(&GetIntegerDataType(INTEGER_TYPE::INT64));
    const DataType errorType(&GetErrorDataType());
    // The line word is a member of the nested location, so its offset is the sum of two. The
    // location's file name isn't described. The first description that fails ends the function
    // with its error.
    Result<void> described =
        describe(describer, "_lineAndFlags", int64Type,
                 Int(offsetof(ErrorObjectData, _location) + offsetof(SourceLocation, _lineAndFlags)), 0);
    if (!described)
        return described;
    described = describe(describer, "_message", stringType,
                         Int(offsetof(ErrorObjectData, _message)), 0);
    if (!described)
        return described;
    described = describe(describer, "_errorCause", errorType, Int(offsetof(ErrorObjectData, _errorCause)), 0);
    if (!described)
        return described;
    return describe(describer, "_code", int64Type, Int(offsetof(ErrorObjectData, _code)), 0);
}

void SetupErrorObjectComponent(ComponentDefinition& component)
{
    // The 2 is the length of both tables, given once for the interfaces and once as the template
    // argument of the binder.
    SetComponentMethods(component, g_errorObjectInterfaces, 2, &BindComponentMethods<g_errorObjectMethods, 2>);
    component._construct = &ConstructErrorObject;
    component._destruct = &DestructErrorObject;
    component._copyFrom = &CopyErrorObject;
    component._describeIO = &DescribeErrorObject;
    component._size = Int(sizeof(ErrorObjectData));
    component._alignment = 8;
    component._selfPtrOffset = 0;
    ComponentDefinition::AddImplementedMethod(component, ObjectInterface::_declaration, ObjectInterface::IsEqual);
    ComponentDefinition::AddImplementedMethod(component, ObjectInterface::_declaration,
                                              ObjectInterface::GetHashCodeImpl);
}

// The null entry ends the list.
ComponentDefinition* const g_errorObjectClassComponents[] = {&g_errorObjectComponent, nullptr};

// ---------------------------------------------------------------------------------------------------------
// The hooks of the core's accessors
// ---------------------------------------------------------------------------------------------------------

// The core kinds an error class can stand for, most specific first (a null-pointer error is also an
// illegal-argument error).
struct KindInterface
{
    CORE_ERROR kind;
    const InterfaceDeclaration* interface;
};
// KindOfClass returns the first match, so a more specific kind must stay ahead of a more general
// one. ImplementsErrorKindHook looks a kind up by value and doesn't depend on the order. A kind
// without a row gives false there.
const KindInterface KIND_INTERFACES[] = {
    {CORE_ERROR::OUT_OF_MEMORY, &OutOfMemoryErrorInterface::_declaration},
    {CORE_ERROR::NULLPTR, &NullptrErrorInterface::_declaration},
    {CORE_ERROR::ILLEGAL_ARGUMENT, &IllegalArgumentErrorInterface::_declaration},
    {CORE_ERROR::ILLEGAL_STATE, &IllegalStateErrorInterface::_declaration},
    {CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, &FunctionNotImplementedErrorInterface::_declaration},
    {CORE_ERROR::UNRESOLVED, &UnresolvedErrorInterface::_declaration},
    {CORE_ERROR::UNKNOWN, &UnknownErrorInterface::_declaration},
    {CORE_ERROR::UNEXPECTED, &UnexpectedErrorInterface::_declaration},
    {CORE_ERROR::SHUTDOWN, &ShutdownErrorInterface::_declaration},
    {CORE_ERROR::OPERATION_CANCELLED, &OperationCancelledErrorInterface::_declaration},
    {CORE_ERROR::JOB, &JobErrorInterface::_declaration},
};

CORE_ERROR KindOfClass(const ClassImpl* cls)
{
    for (const KindInterface& entry : KIND_INTERFACES)
    {
        if (ClassImpl::PrivateImplements(cls, *entry.interface))
            return entry.kind;
    }
    // COUNT stands for a class that implements none of the listed interfaces, such as a plain
    // error object.
    return CORE_ERROR::COUNT;
}

Bool InspectErrorObject(const ErrorObject* error, ErrorObjectFacts& facts)
{
    // Until error objects exist, the pointer must not be read as one, so the core's own inspection
    // answers.
    if (!g_errorObjectsMade.load(std::memory_order_acquire))
        return ErrorHookDefaults::Inspect(error, facts);
    const void* object = error;
    const ErrorObjectData* data = FindData(object);
    if (!data)
        return false;
    const ClassImpl* cls = GetObjectClassInfo(object)->_class;
    facts.kind = KindOfClass(cls);
    facts.classId = &cls->_id;
    facts.location = &data->_location;
    // Making the text may call an override and allocate, so it is done just on request. The
    // pointer belongs to the error object and lives no longer than its cached text.
    facts.message = facts.withMessage ? MessageText(object, data) : nullptr;
    facts.code = Int(data->_code);
    facts.preallocated = data->_preallocation != nullptr;
    return true;
}

// Before any error object was made, an error that is no core record is none of ours: the core's release.
void ReleaseErrorObject(ErrorObject* error)
{
    if (!g_errorObjectsMade.load(std::memory_order_acquire))
        ErrorHookDefaults::ReleaseObject(error);
    else
        PrivateReleaseObject(error);
}

// Unlike KindOfClass, which settles on one kind, this can answer true for several kinds of the
// same error. Null, core records and kinds without a table row give false.
Bool ImplementsErrorKindHook(const ErrorObject* error, CORE_ERROR kind)
{
    const void* object = ObjectOf(error);
    if (!object)
        return false;
    for (const KindInterface& entry : KIND_INTERFACES)
    {
        if (entry.kind == kind)
            return ClassImpl::PrivateImplements(GetObjectClassInfo(object)->_class, *entry.interface);
    }
    return false;
}

// ---------------------------------------------------------------------------------------------------------
// The data type of zelvo::Error
// ---------------------------------------------------------------------------------------------------------

String ErrorValueToString(const DataTypeImpl*, const void* value, const FormatStatement* format)
{
    return ErrorToString(*static_cast<const Error*>(value), format);
}

// The requested equality mode is ignored; ErrorsEqual passes SHALLOW to the error's own
// comparison.
Bool ErrorValueIsEqual(const DataTypeImpl*, const void* a, const void* b, EQUALITY)
{
    return ErrorsEqual(*static_cast<const Error*>(a), *static_cast<const Error*>(b));
}

UInt ErrorValueHash(const DataTypeImpl*, const void* value)
{
    return ErrorHashCode(*static_cast<const Error*>(value));
}

UniqueHash ErrorValueUniqueHash(const DataTypeImpl*, const void* value)
{
    return ErrorUniqueHashCode(*static_cast<const Error*>(value));
}

// Starts from the generic record for a native type and replaces its text, equality and both hash
// operations, so that errors held as values behave like the public helpers. Equality and hash have
// to be replaced together to agree.
constexpr DataTypeImpl MakeErrorDataType()
{
    DataTypeImpl record = MakeNativeDataType<Error>(Id::FromLiteral("net.zelvo.datatype.error"));
    record._toString = &ErrorValueToString;
    record._isEqual = &ErrorValueIsEqual;
    record._getHashCode = &ErrorValueHash;
    record._getUniqueHashCode = &ErrorValueUniqueHash;
    return record;
}

// constinit guarantees that the record is complete before any dynamic initialiser runs, so
// registrations elsewhere may use it regardless of their order.
constinit DataTypeImpl g_errorDataType = MakeErrorDataType();

// Handed to ZELVO_STATIC_REGISTER at the end of the file, so that debug errors are dropped through
// the module's registration.
void FreeErrorObjects()
{
    PrivateClearDebugError();
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Public helpers
// ---------------------------------------------------------------------------------------------------------

const DataTypeImpl& GetErrorDataType()
{
    return g_errorDataType;
}

void PrivateMarkErrorObjectsMade()
{
    // Must happen before an error object reaches the accessors, which treat it as foreign until
    // then. The release store pairs with the acquire loads in ObjectOf and the hooks. Nothing here
    // sets the flag back.
    g_errorObjectsMade.store(true, std::memory_order_release);
}

// For a class whose GetMessage now yields a different text without SetMessage being called: the
// cached UTF-8 text can't notice that by itself. It takes the whole object, not component data,
// and ignores objects without the error component.
void PrivateInvalidateErrorMessageText(void* object)
{
    if (ErrorObjectData* data = FindData(object))
        FreeMessageText(data);
}

Bool IsErrorObject(const Error& error)
{
    return ObjectOf(error) != nullptr;
}

const ClassImpl* GetErrorObjectClass(const Error& error)
{
    const void* object = ObjectOf(error);
    return object ? GetObjectClassInfo(object)->_class : nullptr;
}

Bool ErrorImplements(const Error& error, const EntityBase& interfaceDeclaration)
{
    const ClassImpl* cls = GetErrorObjectClass(error);
    return cls && ClassImpl::PrivateImplements(cls, interfaceDeclaration);
}

// Null prints as "nullptr", an error object through its class's own ToString, and a core record
// through the core's text function. The format affects error objects only.
String ErrorToString(const Error& error, const FormatStatement* format)
{
    if (!error)
        return StringFromCString("nullptr");
    if (const void* object = ObjectOf(error))
    {
        const Char* at = nullptr;
        if (auto function = ObjectMethod<ObjectInterface::ToStringFn>(object, ObjectInterface::ToString, at))
            return function(at, format);
    }
    // The first call has no buffer and just reports the length; the second writes into a buffer
    // with one more byte for the terminator. If that buffer can't be had, the result stays empty.
    Int length = GetErrorText(error, nullptr, 0);
    BaseArray<Char> text;
    String result;
    if (text.Resize(length + 1))
    {
        GetErrorText(error, text.GetFirst(), length + 1);
        if (!result.AppendUtf8(text.GetFirst(), length))
            result.Reset();
    }
    return result;
}

String GetErrorObjectMessage(const Error& error)
{
    if (const void* object = ObjectOf(error))
        return CallGetMessage(object);
    return StringFromCString(GetErrorMessage(error));
}

// Identity comes first and also covers two null errors. Core records have no content comparison,
// so two different ones are unequal, as are a core record and an error object. For two error
// objects, the class of the left one decides.
Bool ErrorsEqual(const Error& a, const Error& b)
{
    if (a == b)
        return true;
    const void* left = ObjectOf(a);
    const void* right = ObjectOf(b);
    if (!left || !right)
        return false;
    const Char* at = nullptr;
    auto function = ObjectMethod<ObjectInterface::IsEqualFn>(left, ObjectInterface::IsEqual, at);
    return function && function(at, right, EQUALITY::SHALLOW);
}

UInt64 ErrorHashCode(const Error& error)
{
    if (const void* object = ObjectOf(error))
    {
        const Char* at = nullptr;
        if (auto function =
                ObjectMethod<ObjectInterface::GetHashCodeImplFn>(object, ObjectInterface::GetHashCodeImpl, at))
            return function(at);
    }
    // Core records are equal just by identity, so their address is a matching hash. A null error
    // hashes to 0.
    return error ? PointerHash(error.GetObject()) : 0;
}

UniqueHash ErrorUniqueHashCode(const Error& error)
{
    if (const void* object = ObjectOf(error))
    {
        const Char* at = nullptr;
        if (auto function = ObjectMethod<ObjectInterface::GetUniqueHashCodeImplFn>(
                object, ObjectInterface::GetUniqueHashCodeImpl, at))
            return function(at);
    }
    return GetPointerUniqueHashCode(UInt64(reinterpret_cast<UIntPtr>(error.GetObject())));
}

Error GetErrorCause(const Error& error)
{
    const void* object = ObjectOf(error);
    // The result of FindData needs no null test, because ObjectOf returns an object only after
    // finding its data.
    return object ? FindData(object)->_errorCause : Error();
}

Block<const UInt64> GetErrorStackTrace(const Error& error)
{
    const void* object = ObjectOf(error);
    if (!object)
        return {};
    const ErrorStackTrace& trace = FindData(object)->_stackTrace;
    // The block points into the error object, so the caller must keep the error alive and
    // unchanged while using it.
    return Block<const UInt64>(trace._data, trace._count);
}

ObjectRef GetErrorMachine(const Error& error)
{
    const void* object = ObjectOf(error);
    return object ? FindData(object)->_machine : ObjectRef();
}

Int64 GetErrorObjectCode(const Error& error)
{
    const void* object = ObjectOf(error);
    return object ? FindData(object)->_code : Int64(GetErrorCode(error));
}

const void* GetErrorPreallocation(const Error& error)
{
    const void* object = ObjectOf(error);
    return object ? FindData(object)->_preallocation : nullptr;
}

// Gives the object behind error in a form that may be changed. error may refer to a different
// object afterwards, so pointers taken from it earlier must be fetched again. Null errors and core
// records are refused with an illegal-state error.
Result<void*> MakeErrorWritable(Error& error)
{
    if (!ObjectOf(error))
        return CreateStandardErrorWithMessage(CORE_ERROR::ILLEGAL_STATE, ZELVO_SOURCE_LOCATION,
                                              "Only error objects can be changed.");
    // The reference is moved into the handle rather than copied. A second reference held by error
    // would make even an unshared object look shared.
    ObjectRef handle = ObjectRef::Adopt(error.Disconnect());
    Result<void*> writable = ObjectRef::MakeWritable(handle);
    // Runs before the result is checked, so the reference goes back to error on failure too.
    error = Error::Adopt(static_cast<ErrorObject*>(handle.Disconnect()));
    return writable;
}

namespace
{

// Calls method index of the error interface on the writable object of error.
template <typename FN, typename... A> Result<void> CallOnWritable(Error& error, Int index, A&&... arguments)
{
    Result<void*> writable = MakeErrorWritable(error);
    if (!writable)
        return writable.GetError();
    const Char* at = nullptr;
    // Looked up on the writable object rather than the one error held before, because the self
    // pointer in at must point into the object that will be changed.
    FN function = ErrorMethod<FN>(writable.GetValue(), index, at);
    if (!function)
        return CreateStandardError(CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, ZELVO_SOURCE_LOCATION);
    function(const_cast<Char*>(at), std::forward<A>(arguments)...);
    return OK;
}

} // namespace

// In this and the following setters, the function type and the method index must name the same
// method; the compiler can't detect a mismatch.
Result<void> SetErrorLocation(Error& error, const SourceLocation& location)
{
    return CallOnWritable<ErrorInterface::SetLocationFn>(error, ErrorInterface::SetLocation, location);
}

Result<void> SetErrorMessage(Error& error, const String& message)
{
    return CallOnWritable<ErrorInterface::SetMessageFn>(error, ErrorInterface::SetMessage, message);
}

Result<void> SetErrorCause(Error& error, const Error& cause)
{
    return CallOnWritable<ErrorInterface::SetCauseFn>(error, ErrorInterface::SetCause, cause);
}

Result<void> SetErrorCode(Error& error, Int64 code)
{
    return CallOnWritable<ErrorInterface::PrivateSetCodeFn>(error, ErrorInterface::PrivateSetCode, code);
}

Result<void> SetErrorMachine(Error& error, const ObjectRef& machine)
{
    return CallOnWritable<ErrorInterface::SetMachineFn>(error, ErrorInterface::SetMachine, machine);
}

Result<void> SetErrorStackTrace(Error& error, Block<const UInt64> trace)
{
    return CallOnWritable<ErrorInterface::SetStackTraceFn>(error, ErrorInterface::SetStackTrace, trace);
}

// On success the delegate is handed to the method, and the error component's version moves it out
// of the caller's variable. If the error can't be made writable, the delegate is untouched.
Result<void> SetErrorMessageDelegate(Error& error, DelegateBase& delegate)
{
    return CallOnWritable<ErrorInterface::SetMessageDelegateFn>(error, ErrorInterface::SetMessageDelegate, delegate);
}

// Writes straight into the object without making it writable, so all holders of this error see the
// key. A copy would defeat the purpose, since CopyErrorObject doesn't carry the key over.
void SetErrorPreallocation(const Error& error, const void* key)
{
    if (const void* object = ObjectOf(error))
    {
        const Char* at = nullptr;
        if (auto function = ErrorMethod<ErrorInterface::PrivateSetPreallocationFn>(
                object, ErrorInterface::PrivateSetPreallocation, at))
            function(const_cast<Char*>(at), key);
    }
}

// Works after SetErrorPreallocation has given the error a key; without one the call has no effect.
// Afterwards the text of the preallocated error is that of detailed.
void SetErrorDebugTwin(const Error& preallocated, const Error& detailed)
{
    if (const void* object = ObjectOf(preallocated))
    {
        const Char* at = nullptr;
        if (auto function =
                ErrorMethod<ErrorInterface::PrivateSetDebugErrorFn>(object, ErrorInterface::PrivateSetDebugError, at))
            function(at, detailed);
    }
}

ObjectRef GetLocalMachine()
{
    return Machines::GetLocal().GetObject();
}

// value is the address of a type pointer, not of the type. A missing address or a null type prints
// "nullptr", a type whose id has no text prints as empty.
void DataTypeImplArgumentFormatter(String& result, const void* value, const FormatStatement*)
{
    const DataTypeImpl* type = value ? *static_cast<const DataTypeImpl* const*>(value) : nullptr;
    result = type ? StringFromCString(type->_id.GetText() ? type->_id.GetText() : "") : StringFromCString("nullptr");
}

// A null value and a failed conversion both give an empty text, so a partly written one doesn't
// reach the message.
void IdArgumentFormatter(String& result, const void* value, const FormatStatement* statement)
{
    String text;
    if (value && !Id::ToString(*static_cast<const Id*>(value), text, statement))
        text.Reset();
    result = std::move(text);
}

void InternedIdArgumentFormatter(String& result, const void* value, const FormatStatement* statement)
{
    String text;
    if (value && !InternedId::ToString(*static_cast<const InternedId*>(value), text, statement))
        text.Reset();
    result = std::move(text);
}

// Passing the statement on lets the "Error" options, such as "NoStack", work inside a formatted
// message.
void ErrorArgumentFormatter(String& result, const void* value, const FormatStatement* statement)
{
    result = value ? ErrorToString(*static_cast<const Error*>(value), statement) : StringFromCString("nullptr");
}

namespace
{

// The statement's integer option, or "x" when it has none.
String HexText(UInt64 value, const FormatStatement* statement)
{
    if (statement && FormatStatement::FindText(statement, "int").GetFirst())
        return ToHexStringWithIntFormat(value, statement);
    FormatStatement hex;
    // If the default format can't be stored, the number is still printed, with the conversion's
    // own default.
    if (!FormatStatement::Set(hex, "int", "x"))
        return ToHexStringWithIntFormat(value, nullptr);
    return ToHexStringWithIntFormat(value, &hex);
}

} // namespace

void HexArgumentFormatter(String& result, const void* value, const FormatStatement* statement)
{
    result = HexText(value ? *static_cast<const UInt64*>(value) : 0, statement);
}

// value is the address of the pointer to print. A missing address is treated like a null pointer
// and prints as 0.
void PointerArgumentFormatter(String& result, const void* value, const FormatStatement* statement)
{
    const void* pointer = value ? *static_cast<const void* const*>(value) : nullptr;
    result = HexText(UInt64(reinterpret_cast<UIntPtr>(pointer)), statement);
}

ZELVO_INTERFACE_DECLARE(ErrorInterface, "net.zelvo.interface.error", nullptr);
ZELVO_INTERFACE_DEFINE(g_errorInterfaceDefinition, ErrorInterface, "net.zelvo.interface.error", 0);
ZELVO_COMPONENT_REGISTER(g_errorObjectComponent, "net.zelvo.class.errorobject", &SetupErrorObjectComponent);
ZELVO_CLASS_REGISTER(g_errorObjectClassDefinition, "net.zelvo.class.errorobject", CLASS_KIND::NORMAL,
                     g_errorObjectClassComponents);

// The core's accessors, releases and interface tests reach error objects through these.
ZELVO_DETAIL_STATIC_INIT(g_errorHooks.inspect.store(&InspectErrorObject, std::memory_order_release);
                         g_errorHooks.releaseObject.store(&ReleaseErrorObject, std::memory_order_release);
                         g_objectHelperHooks.implementsErrorKind.store(&ImplementsErrorKindHook,
                                                                       std::memory_order_release))

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, &zelvo::FreeErrorObjects,
                      {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"}, {".configuration"})
