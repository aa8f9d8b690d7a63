// The application console logger type (net.zelvo.core.loggertype.applicationconsole): every line kept in memory,
// for a console view to list, until Reset. A line written with NONEWLINE stays open and the next write continues
// it.
#include "zelvo/datetime.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/logger.h"
#include "zelvo/module.h"
#include "zelvo/registrybase.h"
#include "zelvo/spinlock.h"

namespace zelvo
{

namespace
{

// Keeps logger output as entries in memory, guarded by one lock per console object. A write is
// walked newline by newline, and AddPiece either opens a new entry or extends the last one if that
// was left open. Iterating, counting and resetting work on the same array and take the same lock.
// The free functions at the end reach these methods through the user logger type interface's
// method table, while the tables and registrations between them tie the methods to the component.
struct ConsoleData
{
    // Stays the first member: the setup gives the component a _selfPtrOffset of 0. ConsoleWrite
    // shares it as a logger type reference to ask for the debug setting.
    void* self = nullptr;
    BaseArray<ApplicationConsoleEntry> entries;
    RWSpinlock lock;

    ConsoleData() = default;
    ConsoleData(const ConsoleData&) = delete;
    ConsoleData& operator=(const ConsoleData&) = delete;
};

ConsoleData& ConsoleOf(void* self)
{
    return *static_cast<ConsoleData*>(self);
}

// Adds one piece (its "\n" included when it had one) to the entries, under the exclusive lock.
Result<void> AddPiece(ConsoleData& data, const String& text, Int start, Int end, WRITEMETA meta, const String& time,
                      Int thread, const SourceLocation& location)
{
    String piece = text.GetPart(start, end << 1);
    // Read before the trim, which would take away the very "\n" tested here.
    const Bool ended = piece.GetLength() > 0 && piece.GetChar(piece.GetLength() - 1) == U'\n';
    if (!piece.TrimRight())
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    // A line break closes the entry even if the caller passed NONEWLINE; without one, the caller's
    // flag decides.
    const WRITEMETA pieceMeta = ended ? meta & ~WRITEMETA::NONEWLINE : meta;
    const Int count = data.entries.GetCount();
    // Only the last entry can be continued. If piece "ab" was left open, a following "cd\n" makes
    // it one entry "abcd", now closed.
    if (count > 0 && HasAny(data.entries[count - 1].meta, WRITEMETA::NONEWLINE))
    {
        ApplicationConsoleEntry& open = data.entries[count - 1];
        if (!open.text.Append(piece))
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        // The flags of the newest piece replace the old ones, so the entry stays open only if this
        // piece was open too. Time, thread and location remain those of the piece that began the
        // entry.
        open.meta = pieceMeta;
        return OK;
    }
    ApplicationConsoleEntry entry;
    entry.meta = pieceMeta;
    entry.text = piece;
    entry.time = time;
    entry.thread = thread;
    entry.location = location;
    if (!data.entries.Append(std::move(entry)))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    return OK;
}

Result<void> ConsoleWrite(void* self, const String& text, const SourceLocation& location, WRITEMETA meta)
{
    if (text.IsEmpty())
        return OK;
    ConsoleData& data = ConsoleOf(self);
    String time;
    Int thread = -1;
    // Time and thread are gathered only for debugging, otherwise they stay empty and -1. This
    // happens before the lock is taken, and all pieces of one write share the values.
    if (g_debugLogger || GetLoggerTypeSetting(LoggerTypeRef(ObjectRef::Share(data.self)), LOGGERTYPEFLAGS_DEBUG, false))
    {
        time = LocalDateTime::ToString(LocalDateTime::GetNow());
        auto index = g_loggerHooks.workerThreadIndex.load(std::memory_order_acquire);
        thread = index ? index() : -1;
    }
    data.lock.WriteLock();
    // A failure ends the loop instead of returning, so the unlock below is always reached. Pieces
    // added before the failure stay in the list.
    Result<void> done = OK;
    const Int length = text.GetLength();
    Int start = 0;
    for (Int i = 0; i < length && done; ++i)
    {
        // For "ab\ncd" AddPiece is called with 0 and 3, then 3 and 5. A text ending in "\n" meets
        // both conditions at once and gets no extra empty piece.
        if (text.GetChar(i) == U'\n' || i == length - 1)
        {
            done = AddPiece(data, text, start, i + 1, meta, time, thread, location);
            start = i + 1;
        }
    }
    data.lock.WriteUnlock();
    return done;
}

Result<void> ConsoleFlush(void*)
{
    return OK;
}

// Stops at the first visit that fails and returns its error. The visitor gets modifiable entries
// while the exclusive lock is held, so it must not write to, count or reset the same console.
Result<void> ConsoleIterate(void* self, const ApplicationConsoleVisitor& visit)
{
    ConsoleData& data = ConsoleOf(self);
    Result<void> done = OK;
    data.lock.WriteLock();
    for (Int i = 0; i < data.entries.GetCount() && done; ++i)
        done = visit(&data.entries[i]);
    data.lock.WriteUnlock();
    return done;
}

Int ConsoleGetCount(const void* self)
{
    ConsoleData& data = ConsoleOf(const_cast<void*>(self));
    data.lock.ReadLock();
    const Int count = data.entries.GetCount();
    data.lock.ReadUnlock();
    return count;
}

void ConsoleReset(void* self)
{
    ConsoleData& data = ConsoleOf(self);
    // Declared outside the locked stretch so that the old entries are destroyed after the unlock,
    // and writers don't wait for that.
    BaseArray<ApplicationConsoleEntry> dropped;
    data.lock.WriteLock();
    std::swap(dropped, data.entries);
    data.lock.WriteUnlock();
}

// Erases the signature, so the compiler can't check a table slot against the type MethodFunction
// later calls it with.
template <typename F> const void* Fn(F function)
{
    return reinterpret_cast<const void*>(function);
}

// Slots are found by position, so the order must follow the interface's method indexes.
const void* const g_consoleFunctions[] = {Fn(&ConsoleWrite), Fn(&ConsoleFlush), nullptr};
const void* const g_consoleUserFunctions[] = {Fn(&ConsoleIterate), Fn(&ConsoleGetCount), Fn(&ConsoleReset)};
// The same Reset answers the data dictionary object's: removing the type from a logger empties it.
const void* const g_consoleDictionaryFunctions[] = {nullptr, nullptr, nullptr, Fn(&ConsoleReset), nullptr, nullptr};
static_assert(sizeof(g_consoleDictionaryFunctions) / sizeof(g_consoleDictionaryFunctions[0]) ==
              DataDictionaryObjectInterface::METHOD_COUNT);
const ComponentMethods g_consoleMethods[] = {{&LoggerTypeInterface::_declaration, g_consoleFunctions, 3},
                                             {&UserLoggerTypeInterface::_declaration, g_consoleUserFunctions, 3},
                                             {&DataDictionaryObjectInterface::_declaration,
                                              g_consoleDictionaryFunctions,
                                              DataDictionaryObjectInterface::METHOD_COUNT}};
const EntityBase* const g_consoleInterfaces[] = {&LoggerTypeInterface::_declaration,
                                                 &UserLoggerTypeInterface::_declaration,
                                                 &DataDictionaryObjectInterface::_declaration};

void SetupConsoleLoggerType(ComponentDefinition& component)
{
    SetComponentMethods(component, g_consoleInterfaces, 3, &BindComponentMethods<g_consoleMethods, 3>);
    SetComponentDataOperations<ConsoleData>(component);
    component._selfPtrOffset = 0;
}

// Treats an empty slot like a missing interface, so callers have a single null test.
const MethodEntry* UserEntry(const void* object, Int index)
{
    const MethodEntry* entry = GetObjectMethodEntry(object, UserLoggerTypeInterface::_declaration, index);
    return entry && entry->function ? entry : nullptr;
}

} // namespace

ZELVO_INTERFACE_DECLARE(UserLoggerTypeInterface, "net.zelvo.interface.userloggertype", &ObjectInterface::_declaration);
ZELVO_INTERFACE_DEFINE(g_userLoggerTypeInterfaceDefinition, UserLoggerTypeInterface,
                       "net.zelvo.interface.userloggertype", 0);
ZELVO_COMPONENT_REGISTER(g_consoleLoggerTypeComponent, "net.zelvo.core.loggertype.applicationconsole",
                         &SetupConsoleLoggerType);

Result<void> IterateUserLoggerType(const LoggerTypeRef& type, const ApplicationConsoleVisitor& visit)
{
    void* object = type.GetPointer();
    const MethodEntry* entry = object ? UserEntry(object, UserLoggerTypeInterface::Iterate) : nullptr;
    if (!entry)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    // The adjustment is a byte offset from the object to the data the method expects as self.
    return MethodFunction<UserLoggerTypeInterface::IterateFn>(*entry)(static_cast<Char*>(object) + entry->adjustment,
                                                                      visit);
}

Int GetUserLoggerTypeCount(const LoggerTypeRef& type)
{
    const void* object = type.GetPointer();
    const MethodEntry* entry = object ? UserEntry(object, UserLoggerTypeInterface::GetCount) : nullptr;
    // A null reference or a type without this interface counts as empty here, whereas iterating
    // reports an error and resetting does nothing.
    if (!entry)
        return 0;
    return MethodFunction<UserLoggerTypeInterface::GetCountFn>(*entry)(static_cast<const Char*>(object) +
                                                                       entry->adjustment);
}

void ResetUserLoggerType(const LoggerTypeRef& type)
{
    void* object = type.GetPointer();
    const MethodEntry* entry = object ? UserEntry(object, UserLoggerTypeInterface::Reset) : nullptr;
    if (entry)
        MethodFunction<UserLoggerTypeInterface::ResetFn> (*entry)(static_cast<Char*>(object) + entry->adjustment);
}

namespace
{
Result<void> MakeConsoleEntry(EntityDefinition& definition)
{
    return MakeLoggerTypeEntry(definition, g_consoleLoggerTypeComponent);
}
} // namespace

ZELVO_REGISTRY_ENTRY_REGISTER(g_consoleLoggerTypeEntry, "net.zelvo.core.registry.loggertypes",
                              "net.zelvo.core.loggertype.applicationconsole", &MakeConsoleEntry);

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr, {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"},
                      {zelvo::g_loggerTypeBaseClassDefinition, "zelvo/logger.h"})
