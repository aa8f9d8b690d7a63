// Loggers: named, counted objects (zelvo::LoggerRef) that forward every line written to them to an ordered list
// of outputs, the logger types. Each output is added with a target audience; a write names the audiences it is
// meant for, and only the outputs whose audience shares a bit with it receive the line.
//
// A write appends "\n" to its copy of the text unless the meta has NONEWLINE. When g_debugLogger is on or an
// output's "debug" setting is set, that output gets the debug line instead: "<file>:L<line>:T<worker>:(<local
// time>):   " and the text with every "\n" shown as "<LF>\n" and every "\r" as "<CR>" (one debug line serves
// all debug outputs of a write, and NONEWLINE is cleared from then on). Failing outputs do not stop a write:
// their errors come back together in one aggregated error, in entry order.
//
// The entries are a counted array replaced copy-on-write under the logger's spin lock: a write walks the array
// it took a reference to, so outputs may be added and removed while other threads write.
#pragma once

#include <atomic>

#include "zelvo/apibase.h"
#include "zelvo/basearray.h"
#include "zelvo/datadictionary.h"
#include "zelvo/delegate.h"
#include "zelvo/objectbase.h"
#include "zelvo/refcount.h"
#include "zelvo/registration.h"
#include "zelvo/result.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/spinlock.h"
#include "zelvo/streamconversion.h"
#include "zelvo/string.h"
#include "zelvo/url.h"

namespace zelvo
{

// Who a line is meant for (a flag set).
enum class TARGETAUDIENCE : Int32
{
    DEBUGGER = 2,
    DEVELOPERS = 4,
    USERS = 8,
    ALL = 14,
};
ZELVO_FLAG_ENUM_OPERATORS(TARGETAUDIENCE)

// How a line is written (a flag set); only NONEWLINE changes what the logger does.
enum class WRITEMETA : Int32
{
    DEFAULT = 1,
    WARNING = 2,
    CRITICAL = 4,
    NONEWLINE = 8,
    UI_SYNC_DRAW = 0x1000,
};
ZELVO_FLAG_ENUM_OPERATORS(WRITEMETA)

// ---------------------------------------------------------------------------------------------------------
// Logger types
// ---------------------------------------------------------------------------------------------------------

// "net.zelvo.interface.loggertype" (base the object interface): one output of loggers.
#define ZELVO_LOGGERTYPE_METHODS(METHOD)                                                                               \
    METHOD(Write, 0, "",                                                                                               \
           ::zelvo::Result<void>(void*, const ::zelvo::String&, const ::zelvo::SourceLocation&, ::zelvo::WRITEMETA))   \
    METHOD(Flush, 0, "", ::zelvo::Result<void>(void*))                                                                 \
    METHOD(ObservableLoggerNotify, 0, "", ::zelvo::ObservableRef(void*, ::zelvo::Bool))

ZELVO_INTERFACE(LoggerTypeInterface, ZELVO_LOGGERTYPE_METHODS);

// What observers of a type's notify observable receive: the line written to the type, the write's meta and
// its audience.
struct LoggerNotification
{
    const String* text;
    WRITEMETA meta;
    TARGETAUDIENCE audience;
};

// A counted reference to a logger type object, or null.
class LoggerTypeRef
{
public:
    LoggerTypeRef() noexcept = default;
    explicit LoggerTypeRef(ObjectRef object) noexcept : _object(std::move(object)) {}

    // Through the object's logger type interface: a NullptrError for null, an IllegalArgumentError "Object doesn't
    // implement net.zelvo.interface.loggertype." for an object without it.
    [[nodiscard]] Result<void> Write(const String& text, const SourceLocation& location, WRITEMETA meta) const;
    [[nodiscard]] Result<void> Flush() const;
    // The type's observable of written lines, made on first demand only when create is set; null otherwise.
    ObservableRef ObservableLoggerNotify(Bool create) const;
    // The type's settings dictionary (the data-dictionary-object interface).
    DataDictionaryObjectRef GetSettings() const { return DataDictionaryObjectRef::Share(_object.GetPointer()); }

    // Whether the object's class implements the logger type interface.
    static Bool IsLoggerType(const void* object);

    void Reset() { _object.Reset(); }
    explicit operator bool() const { return bool(_object); }
    void* GetPointer() const { return _object.GetPointer(); }
    const ObjectRef& GetObject() const { return _object; }
    friend Bool operator==(const LoggerTypeRef& a, const LoggerTypeRef& b) { return a.GetPointer() == b.GetPointer(); }

private:
    ObjectRef _object;
};

// The base class "net.zelvo.class.loggertypebase": the components of net.zelvo.class.datadictionaryobject and
// net.zelvo.class.observerobject plus its own, whose Write and Flush do nothing and succeed and whose notify
// slot holds the ObservableLoggerNotify observable. Every logger type class adds these three components first,
// then its own (MakeLoggerTypeClass).
inline constexpr Id LOGGER_TYPE_BASE_CLASS_ID = Id::FromLiteral("net.zelvo.class.loggertypebase");
extern constinit ComponentDefinition g_loggerTypeBaseComponent;
// A finalized class of id: the base class's components, then component (null: none). The class, with its
// reference, or the class model's error.
[[nodiscard]] Result<Class> MakeLoggerTypeClass(const Id& id, ComponentDefinition* component);

// The base class's definition (units that build logger type classes name it as a dependency).
struct ClassDefinition;
extern constinit ClassDefinition g_loggerTypeBaseClassDefinition;

// The built-in logger types, classes of net.zelvo.core.registry.loggertypes under these ids, and the registry.
inline constexpr Id LOGGER_TYPE_REGISTRY_ID = Id::FromLiteral("net.zelvo.core.registry.loggertypes");
inline constexpr Id LOGGER_TYPE_FILE_ID = Id::FromLiteral("net.zelvo.core.loggertype.file");
inline constexpr Id LOGGER_TYPE_MULTIFILE_ID = Id::FromLiteral("net.zelvo.core.loggertype.multifile");
inline constexpr Id LOGGER_TYPE_APPLICATIONCONSOLE_ID = Id::FromLiteral("net.zelvo.core.loggertype.applicationconsole");
inline constexpr Id LOGGER_TYPE_PROCESS_ID = Id::FromLiteral("net.zelvo.core.loggertype.process");
// The class registered under a logger type id, or null.
ClassImpl* FindLoggerTypeClass(const Id& id);
// The maker of a logger type's registry entry: the class of the entry's id built from the base class and
// component, stored as the entry's value.
[[nodiscard]] Result<void> MakeLoggerTypeEntry(EntityDefinition& definition, ComponentDefinition& component);

// The settings of logger types, entries of their own data dictionaries. A missing entry, or one of another data
// type, gives the default.
extern AttributeId g_loggerTypeFlagMaxLineBuffer; // "net.zelvo.core.loggertypeflags.maxlinebuffer", Int32 1000
extern AttributeId g_loggerTypeFlagAlwaysFlush;   // "net.zelvo.core.loggertypeflags.alwaysflush", Bool true
extern AttributeId g_loggerTypeFlagReuseStream;   // "net.zelvo.core.loggertypeflags.reusestream", Bool false
extern AttributeId g_loggerTypeFlagEnqueueWrite;  // "net.zelvo.core.loggertypeflags.enqueuewrite", Bool true
extern AttributeId g_loggerTypeFlagMaxFileBuffer; // "net.zelvo.core.loggertypeflags.maxfilebuffer", Int32 4
extern AttributeId g_loggerTypeFlagDebug;         // "net.zelvo.core.loggertypeflags.debug", Bool false
inline constexpr TypedAttribute<Int32> LOGGERTYPEFLAGS_MAXLINEBUFFER{&g_loggerTypeFlagMaxLineBuffer};
inline constexpr TypedAttribute<Bool> LOGGERTYPEFLAGS_ALWAYSFLUSH{&g_loggerTypeFlagAlwaysFlush};
inline constexpr TypedAttribute<Bool> LOGGERTYPEFLAGS_REUSESTREAM{&g_loggerTypeFlagReuseStream};
inline constexpr TypedAttribute<Bool> LOGGERTYPEFLAGS_ENQUEUEWRITE{&g_loggerTypeFlagEnqueueWrite};
inline constexpr TypedAttribute<Int32> LOGGERTYPEFLAGS_MAXFILEBUFFER{&g_loggerTypeFlagMaxFileBuffer};
inline constexpr TypedAttribute<Bool> LOGGERTYPEFLAGS_DEBUG{&g_loggerTypeFlagDebug};

// The settings as a logger type reads them.
Int32 GetLoggerTypeSetting(const LoggerTypeRef& type, TypedAttribute<Int32> setting, Int32 defaultValue);
Bool GetLoggerTypeSetting(const LoggerTypeRef& type, TypedAttribute<Bool> setting, Bool defaultValue);
// Stores a setting in the type's dictionary; the dictionary's error is answered.
[[nodiscard]] Result<void> SetLoggerTypeSetting(const LoggerTypeRef& type, TypedAttribute<Int32> setting, Int32 value);
[[nodiscard]] Result<void> SetLoggerTypeSetting(const LoggerTypeRef& type, TypedAttribute<Bool> setting, Bool value);

// ---------------------------------------------------------------------------------------------------------
// Loggers
// ---------------------------------------------------------------------------------------------------------

// One output of a logger: the type (a counted reference) and the audience it receives.
struct LoggerEntry
{
    LoggerTypeRef type;
    TARGETAUDIENCE audience = TARGETAUDIENCE::ALL;
};

struct LoggerImpl;
class LoggerRef;

// The caller's configuration of a new type inside AddLoggerType (for a file type: settings, then Init).
using LoggerTypeInitFunction = Delegate<Result<void>(const LoggerTypeRef& type)>;

// "net.zelvo.interface.logger": bound from the start.
#define ZELVO_LOGGER_METHODS(METHOD)                                                                                   \
    METHOD(Free, 0, "", void(::zelvo::LoggerImpl*))                                                                    \
    METHOD(Alloc, 0, "", ::zelvo::LoggerImpl*(const ::zelvo::SourceLocation&))                                         \
    METHOD(AddLoggerType, 0, "",                                                                                       \
           ::zelvo::Result<void>(::zelvo::LoggerImpl*, ::zelvo::TARGETAUDIENCE, ::zelvo::ClassImpl*,                   \
                                 const ::zelvo::LoggerTypeInitFunction&))                                              \
    METHOD(RemoveLoggerType, 0, "", ::zelvo::Result<void>(::zelvo::LoggerImpl*, ::zelvo::LoggerTypeRef&))              \
    METHOD(RemoveLoggerTypes, 0, "", ::zelvo::Result<void>(::zelvo::LoggerImpl*, const ::zelvo::ClassImpl*))           \
    METHOD(Write, 0, "",                                                                                               \
           ::zelvo::Result<void>(::zelvo::LoggerImpl*, ::zelvo::TARGETAUDIENCE, const ::zelvo::String&,                \
                                 const ::zelvo::SourceLocation&, ::zelvo::WRITEMETA))                                  \
    METHOD(GetName, 0, "", ::zelvo::String(const ::zelvo::LoggerImpl*))                                                \
    METHOD(SetName, 0, "", void(::zelvo::LoggerImpl*, const ::zelvo::String&))                                         \
    METHOD(Enable, 0, "", void(::zelvo::LoggerImpl*, ::zelvo::Bool))                                                   \
    METHOD(IsEnabled, 0, "", ::zelvo::Bool(const ::zelvo::LoggerImpl*))                                                \
    METHOD(GetLoggerTypes, 0, "", ::zelvo::BaseArray<::zelvo::LoggerEntry>(const ::zelvo::LoggerImpl*))                \
    METHOD(ObservableLoggerNew, 0, "", ::zelvo::ObservableRef(::zelvo::Bool))                                          \
    METHOD(AddNewLogger, 0, "",                                                                                        \
           ::zelvo::Result<void>(const ::zelvo::Id&, const ::zelvo::LoggerRef&, ::zelvo::ModuleInfo*))

ZELVO_STATIC_INTERFACE(LoggerInterface, ZELVO_LOGGER_METHODS);

// The logger record (one System allocation, count word in front): enabled, name, and the entries (a counted
// array replaced copy-on-write under the lock).
struct LoggerImpl
{
    Bool enabled = true;
    String name;
    Spinlock lock;
    CowArrayRef<LoggerEntry> entries;

    static void Free(LoggerImpl* logger);
    static LoggerImpl* Alloc(const SourceLocation& location);
    // Creates an instance of cls, calls init with it and on success appends {instance, audience}. A null class
    // is the null-pointer error; a class whose instances are no logger types an IllegalArgumentError; the
    // class's, init's or an out-of-memory error adds nothing.
    static Result<void> AddLoggerType(LoggerImpl* logger, TARGETAUDIENCE audience, ClassImpl* cls,
                                      const LoggerTypeInitFunction& init);
    // Removes the first entry of the same object, then resets a non-null type (its data-dictionary Reset) and
    // leaves the caller's reference null. Always success.
    static Result<void> RemoveLoggerType(LoggerImpl* logger, LoggerTypeRef& type);
    // Removes every entry whose type is an instance of exactly cls, keeping the order. Always success.
    static Result<void> RemoveLoggerTypes(LoggerImpl* logger, const ClassImpl* cls);
    static Result<void> Write(LoggerImpl* logger, TARGETAUDIENCE audience, const String& text,
                              const SourceLocation& location, WRITEMETA meta);
    static String GetName(const LoggerImpl* logger);
    static void SetName(LoggerImpl* logger, const String& name);
    static void Enable(LoggerImpl* logger, Bool enable);
    static Bool IsEnabled(const LoggerImpl* logger);
    // Copies of the entries (types with a reference of their own) in order; shorter when memory runs out.
    static BaseArray<LoggerEntry> GetLoggerTypes(const LoggerImpl* logger);
    // The process-wide observable told of loggers announced with AddNewLogger (argument: the LoggerRef); null
    // with create false while nobody asked for it.
    static ObservableRef ObservableLoggerNew(Bool create);
    // Inserts logger into net.zelvo.core.registry.loggers under id (owner: the registry's pass-through) and then
    // tells the new-logger observers, at once on the main thread (their result is answered), otherwise through a
    // job on the main thread queue (success at once). A registry error is answered and nobody is told.
    static Result<void> AddNewLogger(const Id& id, const LoggerRef& logger, ModuleInfo* owner);
};

// A counted reference to a logger.
class LoggerRef : public CountedRef<LoggerImpl, FreeOnLastRelease<LoggerImpl, LoggerInterface::Free>>
{
public:
    using CountedRef::CountedRef;

    // A new logger (Alloc), or the out-of-memory error.
    [[nodiscard]] static Result<LoggerRef> Create(const SourceLocation& location = ZELVO_SOURCE_LOCATION);
    // Takes over one reference the caller holds.
    static LoggerRef Adopt(LoggerImpl* logger)
    {
        LoggerRef ref;
        ref.PrivateAdopt(logger);
        return ref;
    }
    // Adds a reference of its own.
    static LoggerRef Share(LoggerImpl* logger)
    {
        LoggerRef ref;
        ref.PrivateShare(logger);
        return ref;
    }

    [[nodiscard]] Result<void> AddLoggerType(TARGETAUDIENCE audience, ClassImpl* cls,
                                             const LoggerTypeInitFunction& init = LoggerTypeInitFunction()) const
    {
        return LoggerInterface::AddLoggerType(Get(), audience, cls, init);
    }
    [[nodiscard]] Result<void> RemoveLoggerType(LoggerTypeRef& type) const
    {
        return LoggerInterface::RemoveLoggerType(Get(), type);
    }
    [[nodiscard]] Result<void> RemoveLoggerTypes(const ClassImpl* cls) const
    {
        return LoggerInterface::RemoveLoggerTypes(Get(), cls);
    }
    [[nodiscard]] Result<void> Write(TARGETAUDIENCE audience, const String& text,
                                     const SourceLocation& location = ZELVO_SOURCE_LOCATION,
                                     WRITEMETA meta = WRITEMETA::DEFAULT) const
    {
        return LoggerInterface::Write(Get(), audience, text, location, meta);
    }
    String GetName() const { return LoggerInterface::GetName(Get()); }
    void SetName(const String& name) const { LoggerInterface::SetName(Get(), name); }
    void Enable(Bool enable) const { LoggerInterface::Enable(Get(), enable); }
    Bool IsEnabled() const { return LoggerInterface::IsEnabled(Get()); }
    BaseArray<LoggerEntry> GetLoggerTypes() const { return LoggerInterface::GetLoggerTypes(Get()); }

    LoggerImpl* GetPointer() const { return Get(); }
};

// The two loggers that exist from the start, entries of net.zelvo.core.registry.loggers: "Default" (application
// console and process types, both ALL) and "Process" (the process type).
inline constexpr Id LOGGER_REGISTRY_ID = Id::FromLiteral("net.zelvo.core.registry.loggers");
inline constexpr Id LOGGER_DEFAULT_ID = Id::FromLiteral("net.zelvo.core.logger.default");
inline constexpr Id LOGGER_PROCESS_ID = Id::FromLiteral("net.zelvo.core.logger.process");
// The logger registered under id (a reference of its own), or null.
LoggerRef FindLogger(const Id& id);

// ---------------------------------------------------------------------------------------------------------
// The application console type (net.zelvo.interface.userloggertype)
// ---------------------------------------------------------------------------------------------------------

// One line kept by the application console type.
struct ApplicationConsoleEntry
{
    // The write's meta; NONEWLINE cleared when the line was ended by "\n".
    WRITEMETA meta = WRITEMETA::DEFAULT;
    // The line without trailing characters of codes up to 32.
    String text;
    // "%Y-%m-%d %H:%M:%S" and the writer's worker index while debugging (g_debugLogger or the debug setting);
    // empty and -1 otherwise.
    String time;
    Int thread = -1;
    SourceLocation location;
    DataDictionary extra;
};

using ApplicationConsoleVisitor = Delegate<Result<void>(ApplicationConsoleEntry* entry)>;

#define ZELVO_USERLOGGERTYPE_METHODS(METHOD)                                                                           \
    METHOD(Iterate, 0, "", ::zelvo::Result<void>(void*, const ::zelvo::ApplicationConsoleVisitor&))                    \
    METHOD(GetCount, 0, "", ::zelvo::Int(const void*))                                                                 \
    METHOD(Reset, 0, "", void(void*))

ZELVO_INTERFACE(UserLoggerTypeInterface, ZELVO_USERLOGGERTYPE_METHODS);

// Through the user logger type interface of a type (nothing, 0 or a NullptrError for a type without it).
[[nodiscard]] Result<void> IterateUserLoggerType(const LoggerTypeRef& type, const ApplicationConsoleVisitor& visit);
Int GetUserLoggerTypeCount(const LoggerTypeRef& type);
void ResetUserLoggerType(const LoggerTypeRef& type);

// ---------------------------------------------------------------------------------------------------------
// The file type (net.zelvo.interface.fileloggertype)
// ---------------------------------------------------------------------------------------------------------

#define ZELVO_FILELOGGERTYPE_METHODS(METHOD)                                                                           \
    METHOD(Init, 0, "", ::zelvo::Result<void>(void*, const ::zelvo::Url&))                                             \
    METHOD(GetUrl, 0, "", ::zelvo::Url(const void*))

ZELVO_INTERFACE(FileLoggerTypeInterface, ZELVO_FILELOGGERTYPE_METHODS);

// Init reads the settings alwaysflush, reusestream and enqueuewrite, closes an open stream, takes the file (and
// with enqueuewrite a queue "FileLoggerType" of one thread), and deletes a file that exists there. The multi-file
// type also reads maxfilebuffer and maxlinebuffer (each at least 1), names its queue "MultiFileLoggerType" and
// deletes its first file, name_0.suffix. An empty Url is an IllegalArgumentError with nothing changed. A type
// without the interface: a NullptrError (an empty Url). GetUrl: the file; for the multi-file type the file of
// the current index.
[[nodiscard]] Result<void> InitFileLoggerType(const LoggerTypeRef& type, const Url& url);
Url GetFileLoggerTypeUrl(const LoggerTypeRef& type);

// The process type's one output step: the UTF-8 text to the core's output sink (no flags).
void ProcessLoggerTypeOutput(const Char* text, Int length, const SourceLocation& location);

// The data type of logger references ("zelvo::LoggerRef": copies add a reference, a new instance is a fresh
// logger).
inline constexpr const Char* LOGGER_TYPE_NAME = "zelvo::LoggerRef";
const DataTypeImpl& GetLoggerRefDataType();

// The logger seams the tests set (readers load with acquire). workerThreadIndex: the calling thread's worker index
// in the debug line (default: the core thread record's, -1 without one).
struct LoggerHooks
{
    using WorkerThreadIndexFn = Int (*)();
    std::atomic<WorkerThreadIndexFn> workerThreadIndex;
};
extern constinit LoggerHooks g_loggerHooks;

// The debug line of a write (the text after the logger's "\n"), as Write makes it.
String MakeLoggerDebugLine(const String& text, const SourceLocation& location);

// Configuration (category "dev").
extern Bool g_debugLogger;     // "loggers record diagnostic information"
extern Bool g_debugFileLogger; // "file loggers record diagnostic information"

} // namespace zelvo
