// Profile files: the serialized forms of the profile types (their member lists and describe helpers), saving a
// session as a profile document, the reports and a symbol document, loading a profile document into a new session
// with its repairs, and the crash handler's module list that the symbol document is made of.
#include "zelvo/threadprofilingfiles.h"
#include "zelvo/ioerror.h"
#include "zelvo/threadprofilinganalysis.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>

#include "zelvo/corehooks.h"
#include "zelvo/crashhandler.h"
#include "zelvo/earlyserialize.h"
#include "zelvo/errorbase.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/formatargs.h"
#include "zelvo/module.h"
#include "zelvo/output.h"
#include "zelvo/registrybase.h"
#include "zelvo/string.h"
#include "zelvo/stringconversion.h"
#include "zelvo/threadprofilingsession.h"

#include "threadprofiling_p.h"

namespace zelvo
{

// WriteProfileSymbols asks this interface for the module list of the running process; nothing else
// here uses it.
ZELVO_STATIC_INTERFACE_DEFINE(CrashHandlerInterface, "net.zelvo.interface.crashhandler", ZELVO_CRASHHANDLER_METHODS);

namespace
{

// Builds the source location that errors and allocations of this file carry; callers pass
// __LINE__, so the line is that of the call.
SourceLocation Here(Int line)
{
    return SourceLocation{"threadprofiling_files", line, nullptr};
}

// The hash of a member name at compile time, without the literal's closing zero (N counts it). The
// hooks below compare it with the key they are given, so each literal must match the name used in
// the member lists letter for letter; a mismatch would silently skip that member.
template <Int N> constexpr UInt64 Key(const Char (&name)[N])
{
    return Id::HashText(name, N - 1);
}

DataType Integer(INTEGER_TYPE type)
{
    return DataType(&GetIntegerDataType(type));
}

// Repairs counted by the read hooks while a document is loaded. The hooks can only return an
// error, so the counts travel through this variable. LoadProfilingData clears it before reading
// and reports it afterwards; being per thread, it keeps loads on different threads apart.
thread_local ProfileLoadRepairs t_repairs;

// ---------------------------------------------------------------------------------------------------------
// Describe helpers
// ---------------------------------------------------------------------------------------------------------

template <typename H> void* CreateHelper()
{
    // The helper is built by placement new in allocator memory, and null is handed back when the
    // allocation fails. FreeHelper is the counterpart and has to be used with the same H.
    void* block = DefaultAllocator::Alloc(Int(sizeof(H)), Here(__LINE__));
    return block ? new (block) H() : nullptr;
}

// Runs the destructor by hand, because the block came from DefaultAllocator and not from new;
// without it a helper that owns an array would leak its elements.
template <typename H> void FreeHelper(void* helper)
{
    static_cast<H*>(helper)->~H();
    DefaultAllocator::Free(helper);
}

// The helper record of value type V with helper H, its hooks typed thunks over READ and WRITE.
template <typename H, typename V, Result<void> (*READ)(V&, H&, UInt64), Result<void> (*WRITE)(const V&, H&, UInt64)>
DescribeHelperClass HelperClass(Int option)
{
    // The describe system knows values and helpers only as void pointers. The lambdas capture
    // nothing, so they convert to plain function pointers, with READ and WRITE fixed as template
    // arguments. V and H must be the types whose offsets the member list uses.
    return DescribeHelperClass{
        &CreateHelper<H>, &FreeHelper<H>,
        [](void* value, void* helper, UInt64 key) { return READ(*static_cast<V*>(value), *static_cast<H*>(helper), key); },
        [](const void* value, void* helper, UInt64 key)
        { return WRITE(*static_cast<const V*>(value), *static_cast<H*>(helper), key); },
        option};
}

// Describes the members in order; the first error stops.
struct Describer
{
    void* describer;
    Result<void> result = OK;

    Describer& Member(const Char* name, const DataType& type, Int offset, Int flags = DESCRIBE_MEMBER)
    {
        // The same test guards each step, so after a failure the rest of a chain does nothing and
        // the first error is what .result holds at its end.
        if (result)
            result = DescribeElement(describer, name, type, offset, flags);
        return *this;
    }
    Describer& Array(const Char* name, const DataType& type, Int offset, Int flags, ArrayAccessFn access)
    {
        if (result)
            result = DescribeArrayElement(describer, name, type, offset, flags, access);
        return *this;
    }
    Describer& Helper(const DescribeHelperClass& helper)
    {
        if (result)
            result = PrepareHelperClass(describer, helper);
        return *this;
    }
};

// The registered type of String members; without it (the object system not running) no type, which our
// describers refuse and anything else never sees.
DataType StringType()
{
    Result<DataType> type = GetDataType(Id::FromLiteral("net.zelvo.interface.string"));
    return type ? type.GetValue() : DataType();
}

// The event: the name pointer of a scope event goes through the helper as its name's hash.
struct EventHelper
{
    UInt64 parameterPtr = 0;
};

// The hash under which the scope tables keep an event's name: a String's hash; a text's through a String made of
// it; 0 for no name, a failed conversion and class-9 events that name no scope.
// A text name whose String could not be made sets outOfMemory.
UInt64 ScopeNameHash(const ThreadProfileEvent& event, Bool& outOfMemory)
{
    // Only scope events with a name reach the conversion; everything else is stored as hash 0.
    if (!IsProfileScopeEvent(event._type) || event._parameterPtr == 0)
        return 0;
    const String name = GetEventName(event);
    // A held String gives the hash directly, whether the event named it itself or it was just made
    // from a text.
    if (name.GetHeldImpl())
        return name.GetHashCode();
    // The pointer is followed only when bit 0 of _parameter16 marks it as a text. An empty text
    // properly yields an empty String, so only a text with at least one character counts as out of
    // memory.
    const Char* text = reinterpret_cast<const Char*>(UIntPtr(event._parameterPtr));
    outOfMemory = (event._parameter16 & 1) != 0 && text[0] != 0;
    return 0;
}

// Fills the helper before the member is stored. A class-9 event stores its name's hash, since the
// address of a name means nothing to a later load; other events keep _parameterPtr as it is. All
// other members are written straight from the event, so their keys need no work here.
Result<void> WriteEvent(const ThreadProfileEvent& event, EventHelper& helper, UInt64 key)
{
    if (key == Key("_parameterPtr"))
    {
        Bool outOfMemory = false;
        helper.parameterPtr =
            ThreadProfileEventClass(event._type) == 0x09 ? ScopeNameHash(event, outOfMemory) : event._parameterPtr;
        if (outOfMemory)
            return CreateOutOfMemoryError(Here(__LINE__));
    }
    return OK;
}

// Puts the stored number back unchanged. For class-9 events it is still a hash and not a pointer
// at this point; nothing may follow it until RelinkScopeNames has replaced it at the end of the
// load.
Result<void> ReadEvent(ThreadProfileEvent& event, EventHelper& helper, UInt64 key)
{
    if (key == Key("_parameterPtr"))
        event._parameterPtr = helper.parameterPtr;
    return OK;
}

using TraceWords = BaseArray<UInt64>;
// The last word of a trace is reserved for the closing zero, so one word fewer can hold addresses.
constexpr Int TRACE_ADDRESSES = ThreadProfileBacktrace::TRACE_WORDS - 1;

// Copies the addresses up to the first zero into the helper array, so a trace with 3 addresses is
// stored as 3 words, without its terminator or the unused rest.
Result<void> WriteTrace(const ThreadProfileBacktrace& trace, TraceWords& words, UInt64 key)
{
    if (key != Key("_trace"))
        return OK;
    // Drops words left by a trace that went through the same helper before; otherwise they would
    // be stored in front of this one's.
    words.Flush();
    for (Int i = 0; i < TRACE_ADDRESSES && trace._trace[i] != 0; ++i)
        if (!words.Append(trace._trace[i]))
            return CreateOutOfMemoryError(Here(__LINE__));
    return OK;
}

// At most 30 words and a zero after fewer; a longer stored trace is cut (and counted).
Result<void> ReadTrace(ThreadProfileBacktrace& trace, TraceWords& words, UInt64 key)
{
    if (key != Key("_trace"))
        return OK;
    Int n = words.GetCount();
    if (n > TRACE_ADDRESSES)
    {
        // A stored array of 42 words, for example, counts as one cut trace and keeps its first 30
        // words. Without this limit the loop below would write past the fixed array.
        ++t_repairs.traces;
        n = TRACE_ADDRESSES;
    }
    for (Int i = 0; i < n; ++i)
        trace._trace[i] = words[i];
    // A short trace ends right after its last address: with 3 words, _trace[3] becomes zero. The
    // words between that and the last one are left alone, as readers stop at the first zero.
    if (n < TRACE_ADDRESSES)
        trace._trace[n] = 0;
    trace._trace[TRACE_ADDRESSES] = 0;
    return OK;
}

struct ThreadHelper
{
    BaseArray<Char> name;
    UInt64 context = 0;
    UInt64 thread = 0;
};

Result<void> WriteThread(const ThreadProfileData& thread, ThreadHelper& helper, UInt64 key)
{
    if (key == Key("name"))
    {
        helper.name.Flush();
        // The search for the end stops at 63 characters, so a buffer without a zero is not read
        // past its end. The zero is stored too: "main" becomes five characters.
        const Int length = Int(strnlen(thread.name, ThreadProfileData::NAME_SIZE - 1));
        if (!helper.name.Insert(0, Block<const Char>(thread.name, length)) || !helper.name.Append(Char(0)))
            return CreateOutOfMemoryError(Here(__LINE__));
    }
    else if (key == Key("context"))
        helper.context = UInt64(UIntPtr(thread.context));
    else if (key == Key("thread"))
        helper.thread = UInt64(UIntPtr(thread.thread));
    return OK;
}

// At most 63 bytes and a zero; a longer stored name is cut (and counted).
Result<void> ReadThread(ThreadProfileData& thread, ThreadHelper& helper, UInt64 key)
{
    if (key == Key("name"))
    {
        const Int count = helper.name.GetCount();
        // An empty array may have no first element to read, so the thread keeps the name it was
        // constructed with.
        if (count == 0)
            return OK;
        const Char* bytes = helper.name.GetFirst();
        // The stored bytes need not contain a zero; the search is bounded by the array's count.
        // With a zero inside, only the part before it is taken.
        const Int length = Int(strnlen(bytes, size_t(count)));
        Int kept = length;
        if (kept > ThreadProfileData::NAME_SIZE - 1)
        {
            // A stored name of 80 characters is counted once and cut to 63, which leaves room for
            // the zero written below.
            ++t_repairs.names;
            kept = ThreadProfileData::NAME_SIZE - 1;
        }
        std::memcpy(thread.name, bytes, size_t(kept));
        thread.name[kept] = 0;
    }
    else if (key == Key("context"))
        thread.context = reinterpret_cast<CoreJobQueue*>(UIntPtr(helper.context));
    else if (key == Key("thread"))
        thread.thread = reinterpret_cast<CoreThread*>(UIntPtr(helper.thread));
    return OK;
}

struct QueueHelper
{
    Int64 timerFrequency = 0;
};

// Only the timer frequency takes the way through the helper; the remaining members of the queue
// data are described in place.
Result<void> WriteQueue(const QueueProfileData& data, QueueHelper& helper, UInt64 key)
{
    if (key == Key("timerFrequency"))
        helper.timerFrequency = data.timerFrequency;
    return OK;
}

// The loaded class-9 events point at the loaded names: the functions table for 0x921/0x922, the sections table
// otherwise, 0 for a hash in neither; each names a String afterwards (name kind 0).
void RelinkScopeNames(QueueProfileData& data)
{
    for (ThreadProfileData& thread : data.thread)
    {
        for (Int b = 0; b < thread.event.GetCount();)
        {
            // GetBlock gives the run that holds index b; the next b is the first index after that
            // run. An empty run ends the loop, since b would otherwise stand still.
            BlockArrayRun<ThreadProfileEvent> run = thread.event.GetBlock(b);
            if (!run.data || run.count <= 0)
                break;
            for (Int i = 0; i < run.count; ++i)
            {
                ThreadProfileEvent& event = run.data[i];
                // Until now _parameterPtr of these events holds the name hash that ReadEvent put
                // there. Other classes keep their own value, which must not be taken for a hash.
                if (ThreadProfileEventClass(event._type) != 0x09)
                    continue;
                const String* name = nullptr;
                if (IsFunctionScopeEvent(event._type))
                {
                    if (const ThreadProfilingScopeFunction* entry = data.scopes.functions.FindValue(event._parameterPtr))
                        name = &entry->name;
                }
                else if (const ThreadProfilingScopeSection* entry = data.scopes.sections.FindValue(event._parameterPtr))
                    name = &entry->name;
                // The event stores only the address of the table entry's String and holds no
                // reference to it. The entries in data.scopes must therefore stay alive and
                // unchanged for as long as events point at them.
                event._parameterPtr = name ? UInt64(UIntPtr(name->GetHeldImpl())) : 0;
                // Clears the mark for text names as well: left set, bit 0 would make GetEventName
                // take the String for a character pointer.
                event._parameter16 = 0;
            }
            b = run.first + run.count;
        }
    }
}

// DESCRIBE_FINAL_KEY comes after the members have been read. Relinking has to wait for it, because
// it needs both the events and the scope tables, and "scopes" is the last entry in the member
// list.
Result<void> ReadQueue(QueueProfileData& data, QueueHelper& helper, UInt64 key)
{
    if (key == Key("timerFrequency"))
        data.timerFrequency = helper.timerFrequency;
    else if (key == DESCRIBE_FINAL_KEY)
        RelinkScopeNames(data);
    return OK;
}

using ThreadArray = decltype(QueueProfileData::thread);

// ---------------------------------------------------------------------------------------------------------
// The crash handler's module entries
// ---------------------------------------------------------------------------------------------------------

String ModuleArrayToString(const DataTypeImpl*, const void* value, const FormatStatement*)
{
    // Builds one text of path, start and size per module, with commas between modules and braces
    // around the whole; an empty list gives "{}". As soon as one step fails, the remaining ones
    // are skipped and an empty String is returned instead of half a list.
    const auto& entries = *static_cast<const CrashModuleEntryArray*>(value);
    String text;
    Bool ok = Bool(text.SetCString("{"));
    for (Int i = 0; ok && i < entries.GetCount(); ++i)
    {
        const CrashModuleEntry& entry = entries[i];
        String line = FormattedStringToString(
            FormatText(i == 0 ? "@ @ @" : ", @ @ @", entry.GetPath(), entry.start, entry.size));
        ok = Bool(text.Append(line));
    }
    if (ok)
        ok = Bool(text.Append(U'}'));
    return ok ? text : String();
}

// The type is described by UndefinedHandleDescribeIO, so it gets no member list here; what it adds
// to the common record is the conversion to text.
constexpr DataTypeImpl MakeModuleArrayType()
{
    DataTypeImpl record = MakeProfileType<CrashModuleEntryArray>(
        Id::FromLiteral("net.zelvo.datatype.crashmoduleentryarray"), VALUEKIND::NONE, &UndefinedHandleDescribeIO);
    record._toString = &ModuleArrayToString;
    return record;
}

// Initialized at compile time, so GetCrashModuleEntryArrayType can be called before dynamic
// initialization has reached this file. Entering it into the registry is a separate step, done by
// InitProfileFilesUnit.
constinit DataTypeImpl g_moduleArrayType = MakeModuleArrayType();

Result<void> WriteReportsBeside(QueueProfileData& data, const Url& url)
{
    return WriteProfileReports(data, url);
}

// Holds a valid function at all times: it starts with the default, and SetProfileReportWriter
// turns null into the default again. SaveProfilingData can therefore call what it loads without a
// test.
std::atomic<ProfileReportWriter> g_reportWriter{&WriteReportsBeside};

// Writes one value as a complete binary document to url. The profile and the symbol document both
// go through here and differ in the id and the type.
Result<void> WriteDocument(const Url& url, const Id& documentId, const DataTypeImpl& type, const void* value)
{
    Result<DataFormatWriterRef> writer = CreateDataFormatWriterFromFactory(BINARY_WRITER_FACTORY_ID, url);
    if (!writer)
        return writer.GetError();
    if (Result<void> written = writer.GetValue().WriteDocument(documentId, DataType(&type), value); !written)
        return written;
    // The result of closing is passed on, because buffered output may fail only at this point; a
    // document counts as written only when closing succeeded.
    return writer.GetValue().CloseOutput();
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// The member lists
// ---------------------------------------------------------------------------------------------------------

// The profile types hold arrays and locks, so they are not standard-layout; their member offsets are still fixed
// (every compiler used here supports offsetof on them).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace ProfileDescribeIO
{

// Each member is stored from the event in place except _parameterPtr, whose offset is counted
// within EventHelper. DESCRIBE_HELPER and the offset belong together: with only one of them
// changed, the wrong memory would be read or written.
Result<void> Event(const DataTypeImpl*, void* describer)
{
    using E = ThreadProfileEvent;
    const DataType u64 = Integer(INTEGER_TYPE::UINT64);
    const DataType u16 = Integer(INTEGER_TYPE::UINT16);
    return Describer{describer}
        .Helper(HelperClass<EventHelper, E, &ReadEvent, &WriteEvent>(0))
        .Member("_time", u64, offsetof(E, _time))
        .Member("_type", u16, offsetof(E, _type))
        .Member("_parameter16", u16, offsetof(E, _parameter16))
        .Member("_parameter32", Integer(INTEGER_TYPE::UINT32), offsetof(E, _parameter32))
        .Member("_parameterPtr", u64, offsetof(EventHelper, parameterPtr), DESCRIBE_HELPER)
        .Member("_job", u64, offsetof(E, _job))
        .Member("_code", u64, offsetof(E, _code))
        .result;
}

// The offset of "_trace" is 0 because the helper is itself the word array, not a structure that
// contains one.
Result<void> Backtrace(const DataTypeImpl*, void* describer)
{
    const DataType u64 = Integer(INTEGER_TYPE::UINT64);
    return Describer{describer}
        .Helper(HelperClass<TraceWords, ThreadProfileBacktrace, &ReadTrace, &WriteTrace>(0))
        .Member("_time", u64, offsetof(ThreadProfileBacktrace, _time))
        .Array("_trace", u64, 0, DESCRIBE_HELPER_ARRAY, &ArrayImpl<TraceWords>::Access)
        .result;
}

// The name and the two pointers pass through ThreadHelper; the numbers and the event and backtrace
// arrays are described directly in the thread. The arrays name their element types, whose own
// member lists then take over.
Result<void> ThreadData(const DataTypeImpl*, void* describer)
{
    using T = ThreadProfileData;
    const DataType u64 = Integer(INTEGER_TYPE::UINT64);
    const DataType i64 = Integer(INTEGER_TYPE::INT64);
    return Describer{describer}
        .Helper(HelperClass<ThreadHelper, T, &ReadThread, &WriteThread>(0))
        .Array("name", Integer(INTEGER_TYPE::CHAR), offsetof(ThreadHelper, name), DESCRIBE_HELPER_ARRAY,
               &ArrayImpl<BaseArray<Char>>::Access)
        .Member("context", u64, offsetof(ThreadHelper, context), DESCRIBE_HELPER)
        .Member("thread", u64, offsetof(ThreadHelper, thread), DESCRIBE_HELPER)
        .Member("workerThreadIndex", i64, offsetof(T, workerThreadIndex))
        .Member("lastEventIdx", i64, offsetof(T, lastEventIdx))
        .Member("pendingJobs", i64, offsetof(T, pendingJobs))
        .Array("event", DataType(&GetThreadProfileEventType()), offsetof(T, event), DESCRIBE_ARRAY,
               &ArrayImpl<ThreadProfileEventArray>::Access)
        .Array("backtrace", DataType(&GetThreadProfileBacktraceType()), offsetof(T, backtrace), DESCRIBE_ARRAY,
               &ArrayImpl<ThreadProfileBacktraceArray>::Access)
        .result;
}

// The final read option is what makes ReadQueue receive DESCRIBE_FINAL_KEY. Without it, loaded
// scope events would keep hashes where their name pointers belong.
Result<void> QueueData(const DataTypeImpl*, void* describer)
{
    using Q = QueueProfileData;
    const DataType u64 = Integer(INTEGER_TYPE::UINT64);
    const DataType i16 = Integer(INTEGER_TYPE::INT16);
    return Describer{describer}
        .Helper(HelperClass<QueueHelper, Q, &ReadQueue, &WriteQueue>(1 | DESCRIBE_OPTION_FINAL_READ))
        .Array("thread", DataType(&GetThreadProfileDataType()), offsetof(Q, thread), DESCRIBE_ARRAY,
               &ArrayImpl<ThreadArray>::Access)
        .Member("timerFrequency", Integer(INTEGER_TYPE::INT64), offsetof(QueueHelper, timerFrequency), DESCRIBE_HELPER)
        .Member("startTime", u64, offsetof(Q, startTime))
        .Member("endTime", u64, offsetof(Q, endTime))
        .Member("cpuPerformanceCoreCount", i16, offsetof(Q, cpuPerformanceCoreCount))
        .Member("cpuVirtualCoreCount", i16, offsetof(Q, cpuVirtualCoreCount))
        .Member("cpuEfficiencyCoreCount", i16, offsetof(Q, cpuEfficiencyCoreCount))
        .Member("cpuThreads", i16, offsetof(Q, cpuThreads))
        .Member("flags", u64, offsetof(Q, flags))
        .Member("scopes", DataType(&GetThreadProfilingScopeDataType()), offsetof(Q, scopes))
        .result;
}

// Needs the registered String type; when StringType finds none, the description ends in an error
// at the first member and the later ones are skipped.
Result<void> AddressSymbolInfo(const DataTypeImpl*, void* describer)
{
    using A = BacktraceAddressSymbolInfo;
    const DataType text = StringType();
    return Describer{describer}
        .Member("symbolName", text, offsetof(A, symbolName))
        .Member("sourceFile", text, offsetof(A, sourceFile))
        .Member("lineNumber", Integer(INTEGER_TYPE::INT64), offsetof(A, lineNumber))
        .Member("addr", Integer(INTEGER_TYPE::UINT64), offsetof(A, addr))
        .result;
}

// One loaded module with its address range. WriteProfileSymbols fills these entries from the crash
// handler's list.
Result<void> ModuleInfo(const DataTypeImpl*, void* describer)
{
    using M = BacktraceModuleInfo;
    return Describer{describer}
        .Member("moduleUrl", DataType(&GetEarlyUrlDataType()), offsetof(M, moduleUrl))
        .Member("moduleStart", Integer(INTEGER_TYPE::UINT64), offsetof(M, moduleStart))
        .Member("moduleSize", Integer(INTEGER_TYPE::INT64), offsetof(M, moduleSize))
        .result;
}

// The root of the symbol document. WriteProfileSymbols fills only the modules, so the symbols
// array it stores is empty.
Result<void> SymbolData(const DataTypeImpl*, void* describer)
{
    using S = BacktraceSymbolData;
    return Describer{describer}
        .Array("symbols", DataType(&GetBacktraceAddressSymbolInfoType()), offsetof(S, symbols), DESCRIBE_ARRAY,
               &ArrayImpl<BaseArray<BacktraceAddressSymbolInfo>>::Access)
        .Array("modules", DataType(&GetBacktraceModuleInfoType()), offsetof(S, modules), DESCRIBE_ARRAY,
               &ArrayImpl<BaseArray<BacktraceModuleInfo>>::Access)
        .result;
}

Result<void> ScopeSection(const DataTypeImpl*, void* describer)
{
    const DataType text = StringType();
    return Describer{describer}.Member("name", text, offsetof(ThreadProfilingScopeSection, name)).result;
}

Result<void> ScopeFunction(const DataTypeImpl*, void* describer)
{
    const DataType text = StringType();
    return Describer{describer}
        .Member("name", text, offsetof(ThreadProfilingScopeFunction, name))
        .Member("prettyName", text, offsetof(ThreadProfilingScopeFunction, prettyName))
        .result;
}

// The two tables in which RelinkScopeNames looks up names by their hash after a load: functions
// for function scopes, sections for the other scope events.
Result<void> ScopeData(const DataTypeImpl*, void* describer)
{
    using S = ThreadProfilingScopeData;
    return Describer{describer}
        .Array("sections", DataType(&GetThreadProfilingScopeSectionType()), offsetof(S, sections), DESCRIBE_ARRAY,
               &ArrayImpl<decltype(S::sections)>::Access)
        .Array("functions", DataType(&GetThreadProfilingScopeFunctionType()), offsetof(S, functions),
               DESCRIBE_ARRAY, &ArrayImpl<decltype(S::functions)>::Access)
        .result;
}

} // namespace ProfileDescribeIO

#pragma GCC diagnostic pop

// ---------------------------------------------------------------------------------------------------------
// Module entries
// ---------------------------------------------------------------------------------------------------------

Bool CrashModuleEntry::SetPath(const Char* text)
{
    // Null is treated as an empty path. The closing zero is always appended, so after success the
    // path has at least one character, and an empty path is recognized by its first character
    // being zero. Returns false when memory runs out.
    path.Flush();
    const Char* bytes = text ? text : "";
    return path.Insert(0, Block<const Char>(bytes, Int(std::strlen(bytes)))) && path.Append(Char(0));
}

Result<void> CrashModuleEntry::CopyFrom(const CrashModuleEntry& source)
{
    // Copying an entry onto itself has nothing to do and must not touch the array it reads from.
    if (this == &source)
        return OK;
    // The only step that can fail comes first, so start and size still have their old values when
    // an error is returned.
    if (!path.CopyFrom(source.path))
        return CreateOutOfMemoryError(Here(__LINE__));
    start = source.start;
    size = source.size;
    return OK;
}

const DataTypeImpl& GetCrashModuleEntryArrayType()
{
    return g_moduleArrayType;
}

// ---------------------------------------------------------------------------------------------------------
// Repairs
// ---------------------------------------------------------------------------------------------------------

Result<Url> MakeProfileFileUrl(const Url& url, const Char* suffix)
{
    // Works on a copy, so the caller's url stays usable for the other files of the same save.
    Url copy = url;
    if (Result<void> set = copy.SetSuffix(StringFromCString(suffix)); !set)
        return set.GetError();
    return copy;
}

void RemoveThreadsWithoutEvents(QueueProfileData& data)
{
    // Goes from the back, so erasing a thread moves only those already visited; going forward
    // would skip the one that slides into the gap.
    for (Int i = data.thread.GetCount() - 1; i >= 0; --i)
        if (data.thread[i].event.IsEmpty())
            data.thread.Erase(i);
}

// Completes processor data that a document lacks. The counts must not be negative here, which
// LoadProfilingData sees to: a negative thread count would be taken as known and kept.
void FillMissingCpuInfo(QueueProfileData& data)
{
    // Filled in before anything else, because the choice of the core layout below compares this
    // frequency. A profile without one thus counts as 1000000000 and takes the last layout.
    if (data.timerFrequency == 0)
        data.timerFrequency = 1000000000;
    if (data.cpuThreads > 0 && data.cpuPerformanceCoreCount == 0)
    {
        // With 16 threads and 8 virtual cores this gives 8 performance cores; with no virtual
        // cores it gives 16.
        data.cpuPerformanceCoreCount = data.cpuVirtualCoreCount > 0 ? data.cpuVirtualCoreCount : data.cpuThreads;
        return;
    }
    if (data.cpuThreads != 0)
        return;
    Int64 n = 1;
    if (data.thread.GetCount() > 0)
    {
        // Without a recorded thread count, the highest worker index is the best hint. It starts at
        // 0, so negative indices have no effect.
        Int64 m = 0;
        for (const ThreadProfileData& thread : data.thread)
            m = std::max(m, thread.workerThreadIndex);
        // Ours: the count must fit the Int16 fields.
        m = std::min<Int64>(m, 32765);
        // Gives 1 for a highest index of 0, otherwise the number of workers rounded up to even:
        // index 7 gives 8, index 8 gives 10. The cap of 32765 gives 32766, which still fits.
        n = m < 1 ? m + 1 : (m + 2) & ~Int64(1);
    }
    data.cpuThreads = Int16(n);
    // Up to this frequency no virtual cores are assumed. All threads count as performance cores,
    // except that 9 to 10 threads split into 8 and the rest, and 17 or more into 16 and the rest:
    // 10 becomes 8 + 2, 18 becomes 16 + 2, while 12 stays 12.
    if (data.timerFrequency <= 48000000)
    {
        data.cpuPerformanceCoreCount = Int16(n);
        data.cpuVirtualCoreCount = 0;
        data.cpuEfficiencyCoreCount = 0;
        if (n >= 9 && n <= 10)
        {
            data.cpuPerformanceCoreCount = 8;
            data.cpuEfficiencyCoreCount = Int16(n - 8);
        }
        else if (n >= 17)
        {
            data.cpuPerformanceCoreCount = 16;
            data.cpuEfficiencyCoreCount = Int16(n - 16);
        }
        return;
    }
    // Otherwise half of the threads count as virtual cores: 8 threads give 4 and 4. A single
    // thread gives no virtual and one performance core, since the division rounds down.
    data.cpuEfficiencyCoreCount = 0;
    data.cpuVirtualCoreCount = Int16(n / 2);
    data.cpuPerformanceCoreCount = Int16(n - n / 2);
}

namespace
{

// Calls visit(event, index) for the events of a block array in order, block by block.
template <typename VISIT> void ForEachEvent(ThreadProfileEventArray& events, VISIT&& visit)
{
    for (Int b = 0; b < events.GetCount();)
    {
        BlockArrayRun<ThreadProfileEvent> run = events.GetBlock(b);
        if (!run.data || run.count <= 0)
            break;
        // A run may begin before b, so the loop starts at b's place within it. The index passed to
        // visit counts over the whole array, not within the block.
        for (Int i = b - run.first; i < run.count; ++i)
            visit(run.data[i], run.first + i);
        b = run.first + run.count;
    }
}

// A sort key: the time, then the position, so that an unstable sort of the keys gives the stable order.
struct OrderKey
{
    UInt64 time;
    Int position;
};

// Orders keys by time, stably: a least-significant-digit radix sort over the span of the times (11 bits a pass)
// when it needs at most four passes, else a comparison sort that breaks ties by position.
Bool SortKeys(BaseArray<OrderKey>& keys, BaseArray<OrderKey>& scratch, UInt64 first, UInt64 last)
{
    constexpr Int DIGIT_BITS = 11;
    constexpr Int DIGITS = Int(1) << DIGIT_BITS;
    // Sorting uses the distance from the earliest time, so large absolute times cost no extra
    // passes. first and last must be the true minimum and maximum of the keys; a time below first
    // would wrap around.
    const UInt64 span = last - first;
    const Int bits = span == 0 ? 0 : 64 - __builtin_clzll(span);
    // A span of 5000000 needs 23 bits and so 3 passes. Four passes cover 44 bits; a span of 50
    // bits would need 5 and goes to the comparison sort, which needs no scratch memory.
    const Int passes = (bits + DIGIT_BITS - 1) / DIGIT_BITS;
    if (passes > 4)
    {
        std::sort(keys.begin(), keys.end(), [](const OrderKey& a, const OrderKey& b)
                  { return a.time < b.time || (a.time == b.time && a.position < b.position); });
        return true;
    }
    const Int count = keys.GetCount();
    if (!scratch.Resize(count))
        return false;
    OrderKey* from = keys.GetFirst();
    OrderKey* to = scratch.GetFirst();
    for (Int pass = 0; pass < passes; ++pass)
    {
        const Int shift = pass * DIGIT_BITS;
        Int slots[DIGITS] = {};
        // Counts how many keys have each value of the current 11-bit digit.
        for (Int i = 0; i < count; ++i)
            ++slots[((from[i].time - first) >> shift) & (DIGITS - 1)];
        Int sum = 0;
        // Turns the counts into start positions: counts of 2, 0, 3 become 0, 2, 2.
        for (Int& slot : slots)
        {
            const Int n = slot;
            slot = sum;
            sum += n;
        }
        // Keys are taken front to back and each slot moves on by one, so keys with equal digits
        // keep their order. Later passes depend on this: it preserves the order that the lower
        // digits have already established.
        for (Int i = 0; i < count; ++i)
            to[slots[((from[i].time - first) >> shift) & (DIGITS - 1)]++] = from[i];
        std::swap(from, to);
    }
    // After an odd number of passes the result lies in scratch and has to be copied back, as the
    // caller reads keys.
    if (from != keys.GetFirst())
        std::copy(from, from + count, keys.GetFirst());
    return true;
}

} // namespace

// Sorts each thread's events by time, keeping the order of equal times, and returns how many were
// out of place. If memory runs out, threads handled before stay sorted and the current one is
// still unchanged.
Result<Int64> FixEventOrder(QueueProfileData& data)
{
    Int64 moved = 0;
    // The three buffers are shared by all threads, so a later thread can reuse their memory.
    BaseArray<OrderKey> keys;
    BaseArray<OrderKey> scratch;
    ThreadProfileEventList sorted;
    for (ThreadProfileData& thread : data.thread)
    {
        ThreadProfileEventArray& events = thread.event;
        const Int count = events.GetCount();
        // The insertion sort moves exactly the events earlier than the latest time before them.
        Int64 late = 0;
        // Counts events earlier than their direct predecessor. Times 10, 30, 20, 25 give late = 2
        // (20 and 25) but falling = 1; times 30, 20, 10 give 2 for both, which equals count - 1
        // and means a strictly falling sequence.
        Int64 falling = 0;
        UInt64 latest = 0;
        UInt64 previous = 0;
        UInt64 earliest = ~UInt64(0);
        ForEachEvent(events,
                     [&](const ThreadProfileEvent& event, Int index)
                     {
                         if (index > 0)
                         {
                             late += event._time < latest;
                             falling += event._time < previous;
                         }
                         latest = std::max(latest, event._time);
                         earliest = std::min(earliest, event._time);
                         previous = event._time;
                     });
        // Threads already in order, including empty ones, cost one pass and no memory.
        if (late == 0)
            continue;
        moved += late;
        if (falling == count - 1)
        {
            // Recorded backwards, all times distinct: reversing is the stable order.
            for (Int i = 0, j = count - 1; i < j; ++i, --j)
                std::swap(events[i], events[j]);
            continue;
        }
        if (!keys.Resize(count) || !sorted.Resize(count))
            return CreateOutOfMemoryError(Here(__LINE__));
        // Only time and position are sorted, not the events themselves; each event is then moved
        // just twice, whatever the number of passes.
        ForEachEvent(events, [&](const ThreadProfileEvent& event, Int index) { keys[index] = {event._time, index}; });
        if (!SortKeys(keys, scratch, earliest, latest))
            return CreateOutOfMemoryError(Here(__LINE__));
        // The events are gathered in a second list and copied back afterwards, since writing in
        // place would overwrite events that are still to be read.
        for (Int i = 0; i < count; ++i)
            sorted[i] = events[keys[i].position];
        ForEachEvent(events, [&](ThreadProfileEvent& event, Int index) { event = sorted[index]; });
    }
    return moved;
}

// Looks only at the first and last event of each thread, so the events must be in time order;
// loading calls FixEventOrder first. With no events at all the start stays at the largest value
// and the end at 0, which the caller has to recognize.
ProfileTimeRange GetEventTimeRange(const QueueProfileData& data)
{
    ProfileTimeRange range{~UInt64(0), 0};
    for (const ThreadProfileData& thread : data.thread)
    {
        if (thread.event.IsEmpty())
            continue;
        range.start = std::min(range.start, thread.event[0]._time);
        range.end = std::max(range.end, thread.event[thread.event.GetCount() - 1]._time);
    }
    return range;
}

// Replaces the function that writes the reports and returns the previous one, so that a caller can
// put it back later. Null selects the default.
ProfileReportWriter SetProfileReportWriter(ProfileReportWriter writer)
{
    return g_reportWriter.exchange(writer ? writer : &WriteReportsBeside, std::memory_order_acq_rel);
}

// The counts of the last load on the calling thread that got as far as reading its document; a
// load that failed earlier leaves the older counts in place.
ProfileLoadRepairs PrivateGetLastProfileLoadRepairs()
{
    return t_repairs;
}

// ---------------------------------------------------------------------------------------------------------
// Saving and loading
// ---------------------------------------------------------------------------------------------------------

Result<void> WriteProfileSymbols(const Url& url)
{
    // The list is taken from the process that is running now, not from a session. Its addresses
    // fit a profile only if that was recorded in this same process.
    CrashModuleEntryArray entries;
    if (Result<void> listed = CrashHandlerInterface::GetProcessModules(entries); !listed)
        return listed;
    BacktraceSymbolData symbols;
    for (const CrashModuleEntry& entry : entries)
    {
        // A module listed without a path keeps the empty Url (SetSystemPath refuses an empty path).
        Url path;
        if (entry.GetPath()[0])
        {
            String text;
            Result<void> set = text.SetCString(entry.GetPath());
            if (set)
                set = path.SetSystemPath(text);
            if (!set)
                return set;
        }
        BacktraceModuleInfo* module = symbols.modules.Append();
        if (!module)
            return CreateOutOfMemoryError(Here(__LINE__));
        module->moduleUrl = path;
        module->moduleStart = entry.start;
        module->moduleSize = entry.size;
    }
    return WriteDocument(url, PROFILE_SYMBOLS_DOCUMENT_ID, GetBacktraceSymbolDataType(), &symbols);
}

// The flags choose the parts independently, and they are written in the order document, reports,
// symbols. The first failure ends the save; files already written remain.
Result<void> ThreadProfilingWithScopesImpl::SaveProfilingData(ThreadProfilingSessionImpl* session, const Url& url,
                                                              UInt64 flags)
{
    if (!session)
        return PrivateGetNullReturnError(0);
    QueueProfileData* data = ThreadProfilingSessionInterface::GetData(session);
    if (!data)
        return CreateNullptrError(Here(__LINE__));
    if (flags & PROFILE_SAVE_DOCUMENT)
    {
        // The document and the symbols are told apart by suffix alone, "dump" and "symboldump",
        // while the report writer gets the url as passed in.
        Result<Url> file = MakeProfileFileUrl(url, "dump");
        if (!file)
            return file.GetError();
        if (Result<void> written = WriteDocument(file.GetValue(), PROFILE_DOCUMENT_ID, GetQueueProfileDataType(), data);
            !written)
            return written;
    }
    if (flags & PROFILE_SAVE_REPORTS)
    {
        // This changes the session's own data, not a copy. Because it happens after the document
        // is written, a save with both flags still stores the threads without events in the
        // document.
        RemoveThreadsWithoutEvents(*data);
        if (Result<void> written = g_reportWriter.load(std::memory_order_acquire)(*data, url); !written)
            return written;
    }
    if (flags & PROFILE_SAVE_SYMBOLS)
    {
        Result<Url> file = MakeProfileFileUrl(url, "symboldump");
        if (!file)
            return file.GetError();
        return WriteProfileSymbols(file.GetValue());
    }
    return OK;
}

Result<ThreadProfilingSessionRef> ThreadProfilingWithScopesImpl::LoadProfilingData(const Url& url)
{
    ThreadProfilingSessionRef session = ThreadProfilingSessionRef::Create(Here(__LINE__));
    if (!session)
        return CreateOutOfMemoryError(Here(__LINE__));
    void* block = HookAlloc(Int(sizeof(QueueProfileData)), false, nullptr);
    if (!block)
        return CreateOutOfMemoryError(Here(__LINE__));
    auto* data = new (block) QueueProfileData();
    // The session gets the data before the first step that can return early; everything below
    // fills and repairs it through the same pointer.
    ThreadProfilingSessionInterface::SetData(session.Get(), data, true);

    Result<FileFormatHandler> handler = DetectFileFormatHandler(url);
    if (!handler)
        return handler.GetError();
    // Detection can succeed without finding a format; an empty format id stands for that and is
    // reported as an error naming the file.
    if (handler.GetValue().formatId.GetLength() == 0)
        return IoErrorWithUrl(Here(__LINE__), url, "File could not be recognized");
    Result<DataFormatReaderRef> reader = CreateDataFormatReader(handler.GetValue(), url);
    if (!reader)
        return reader.GetError();
    // Has to come right before reading, or the counts of an earlier load on this thread would be
    // added to this one's.
    t_repairs = ProfileLoadRepairs{};
    if (Result<void> read = reader.GetValue().ReadDocument(PROFILE_DOCUMENT_ID, DataType(&GetQueueProfileDataType()),
                                                           data);
        !read)
        return read.GetError();
    if (Result<void> closed = reader.GetValue().CloseInput(); !closed)
        return closed.GetError();
    // Cut names and traces do not make the load fail; the profile stays usable and the losses are
    // only reported.
    if (t_repairs.names > 0 || t_repairs.traces > 0)
        ZELVO_OUTPUT(OUTPUT::WARNING, "Profile @: @ thread names cut to 63 bytes, @ backtraces cut to 30 addresses",
                     url.GetUrl(), t_repairs.names, t_repairs.traces);

    // Ours: negative counts and frequencies count as missing.
    if (data->timerFrequency < 0)
        data->timerFrequency = 0;
    for (Int16* count : {&data->cpuPerformanceCoreCount, &data->cpuVirtualCoreCount, &data->cpuEfficiencyCoreCount,
                         &data->cpuThreads})
        if (*count < 0)
            *count = 0;
    // The repairs depend on their order: negative values become 0 first so that they count as
    // missing here, and the events are sorted before their time range is taken.
    FillMissingCpuInfo(*data);
    Result<Int64> moved = FixEventOrder(*data);
    if (!moved)
        return moved.GetError();
    if (moved.GetValue() > 0)
        ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "Fixed @ events with wrong order", moved.GetValue());
    ProfileTimeRange range = GetEventTimeRange(*data);
    // The untouched range of a profile without events would otherwise set the start to the largest
    // possible time; it becomes 0 instead.
    if (range.end == 0 && range.start == ~UInt64(0))
        range.start = 0;
    // The stored range is only ever widened to cover the events. Stored 100 to 200 with events
    // from 90 to 250 becomes 90 to 250, while a stored start of 50 is kept. A start of 0 counts as
    // missing and takes the first event's time.
    if (data->startTime == 0 || data->startTime > range.start)
        data->startTime = range.start;
    if (data->endTime < range.end)
        data->endTime = range.end;
    return session;
}

namespace
{

// The unit's initialization: the module entry arrays' type goes into the registry, which exists by then.
Result<void> InitProfileFilesUnit()
{
    return PrivateRegisterDataTypeOnce(g_moduleArrayType, false);
}

} // namespace

// The registry the type is entered into; naming it lets the registry's unit start first.
ZELVO_DECLARATION_REGISTER(g_profileFilesDataTypeRegistry, REGISTRY, "net.zelvo.registry.datatypes");

} // namespace zelvo

// Makes InitProfileFilesUnit part of the kernel module's start and names the data type registry as
// what it depends on, since registering the type needs that registry.
ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, &zelvo::InitProfileFilesUnit, nullptr,
                      {zelvo::g_profileFilesDataTypeRegistry, "zelvo/registrybase.h"})
