// The thread profiler's data types and the expansion of compact end events (zelvo/threadprofiling.h).
#include "zelvo/threadprofiling.h"

#include <algorithm>
#include <cstring>

#include "zelvo/datatype.h"
#include "zelvo/errorbase.h"
#include "zelvo/module.h"
#include "zelvo/output.h"
#include "zelvo/registration.h"
#include "zelvo/registrybase.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/threadprofilingfiles.h"
#include "threadprofiling_p.h"

namespace zelvo
{

namespace
{

namespace EV = THREAD_PROFILE_EVENT;

// The line comes from the caller's __LINE__, so the error names the step that failed and not this
// helper.
Error OutOfMemory(Int line)
{
    return CreateOutOfMemoryError(SourceLocation{__FILE__, line, nullptr});
}

// The begin of a compact end event whose start is its _code.
ThreadProfileEvent BeginAtCode(const ThreadProfileEvent& end, UInt16 type, UInt16 parameter16, UInt64 job)
{
    // The two times change places: the begin stands at the end's _code and keeps the end's time in
    // its own _code. An end at 500 whose _code is 420 gives a begin at 420 whose _code is 500. The
    // analysis reads that _code as the scope's end time.
    return ThreadProfileEvent{end._code, type, parameter16, 0, end._parameterPtr, job, end._time, 0};
}

// Places begin in pending (ascending by time) ahead of the entries of the same time: the scan runs from the
// last event down, so an earlier end event's begin goes in front of a later one's.
Bool InsertPending(ThreadProfileEventList& pending, const ThreadProfileEvent& begin)
{
    // lower_bound answers the first entry whose time is not below the begin's. With pending times
    // 10, 20, 20, 30, a begin at 20 gets index 1, ahead of both equal entries.
    const ThreadProfileEvent* place =
        std::lower_bound(pending.begin(), pending.end(), begin._time,
                         [](const ThreadProfileEvent& entry, UInt64 time) { return entry._time < time; });
    Int index = place - pending.begin();
    // From here on only the index and the new slot are used, since place was found before the list
    // grew.
    ThreadProfileEvent* slot = pending.Insert(index);
    if (!slot)
        return false;
    *slot = begin;
    return true;
}

Bool Push(ThreadProfileEventList& list, const ThreadProfileEvent& event)
{
    return list.Append(event) != nullptr;
}

// Steps 2 and 3 for one event of the scan: the output list grows in descending time order.
Bool ExpandOne(const ThreadProfileEvent& event, ThreadProfileEventList& output, ThreadProfileEventList& pending)
{
    // A waiting begin that is later than this event has to leave first, or the output would no
    // longer descend. The comparison is strict: a begin of the same time keeps waiting and so
    // stands before this event once the output is reversed. With a begin at 420 waiting, the event
    // at 450 is written first; the event at 410 then lets the begin out ahead of itself.
    while (!pending.IsEmpty() && pending.GetLast()._time > event._time)
    {
        if (!Push(output, pending.GetLast()))
            return false;
        (void)pending.Resize(pending.GetCount() - 1);
    }
    ThreadProfileEvent copy = event;
    copy._reserved = 0;
    switch (event._type)
    {
    case EV::JOB_LIST_TO_THREAD:
    case EV::BATCH_RUN_INLINE:
    case EV::BATCH_DISTRIBUTED_EVENLY:
    case EV::BATCH_DISTRIBUTED_CYCLICALLY:
    {
        // The end goes in front of the start here, so that it follows the start directly once reversed.
        ThreadProfileEvent end{
            event._time + event._parameter16, EV::DISTRIBUTION_END, 0, 0, event._parameterPtr, 0, event._time, 0};
        // For a start at 1000 with _parameter16 40, the end is written with time 1040 and _code
        // 1000, then the start. The end stays next to its start even when another event at 1020
        // was written before it, so the expanded list is not strictly ordered by time around a
        // distribution.
        return Push(output, end) && Push(output, copy);
    }
    case EV::GROUP_REFERENCE_REMOVED:
        // The removal itself stays in the list as the end of the group. Its begin takes over only
        // the lowest bit of _parameter16 and no job.
        return Push(output, copy) &&
               InsertPending(pending, BeginAtCode(event, EV::GROUP_BEGIN, UInt16(event._parameter16 & 1), 0));
    case EV::JOB_FINISHED:
    {
        if (!Push(output, copy))
            return false;
        // The run time is split over two fields: _parameter16 holds the bits above the low 32.
        // With _parameter16 1 and _parameter32 5 it is 4294967301 ticks.
        UInt64 runTime = (UInt64(event._parameter16) << 32) + event._parameter32;
        // No begin is made for a run time of zero, nor for one that reaches back to time zero or
        // beyond, where the subtraction below would give zero or wrap around. The finish event
        // alone stays in the list then.
        if (runTime == 0 || runTime >= event._time)
            return true;
        // Unlike the begins from BeginAtCode, this one keeps all the fields of its end, the job
        // and the run time words included; just the time and the type differ.
        ThreadProfileEvent begin = copy;
        begin._time = event._time - runTime;
        begin._type = EV::JOB_BEGAN;
        return InsertPending(pending, begin);
    }
    case EV::NESTED_WAIT_LEFT:
        return Push(output, copy) && InsertPending(pending, BeginAtCode(event, EV::NESTED_WAIT_BEGIN, 0, event._job));
    case EV::LOCK_WAIT_ENDED:
        return Push(output, copy) && InsertPending(pending, BeginAtCode(event, EV::LOCK_WAIT_BEGAN, 0, 0));
    default:
        if (!Push(output, copy))
            return false;
        // The mask keeps the high byte and the two lowest bits, so the closes of all scope kinds
        // in that class match at once. The begin's type is the close's with the low bits set to 1,
        // the value ScopeDirection takes for an opening: 0x906 becomes 0x905.
        if ((event._type & 0xFF03) == EV::SCOPE_CLOSE_FIRST)
            return InsertPending(pending,
                                 BeginAtCode(event, UInt16((event._type & 0x9FC) + 1), event._parameter16, event._job));
        return true;
    }
}

// Fills output (descending) from events [first, end); the pending begins are moved over at the end.
Result<void> ExpandRange(const ThreadProfileEventArray& events, Int first, Int end, ThreadProfileEventList& output,
                         ThreadProfileEventList& pending)
{
    // Both lists are scratch space of the caller and may still hold an earlier run, so they are
    // emptied before use.
    output.Flush();
    pending.Flush();
    Int count = events.GetCount();
    // The range is cut to the events there are. An empty or inverted range leaves the index below
    // first, so the loop does not run and the output stays empty.
    end = std::min(end, count);
    first = std::max<Int>(first, 0);
    // The hint covers the events themselves but not the begins and ends added to them, so the
    // output can outgrow it and each Push is still checked.
    if (!output.SetCapacityHint(count))
        return OutOfMemory(__LINE__);
    Int index = end - 1;
    while (index >= first)
    {
        // The events lie in blocks, so the scan fetches the run that contains the index and walks
        // down inside it. It stops at the run's first event or at the range's, whichever is
        // higher: with first 100 and a run starting at 64, it stops at 100.
        BlockArrayRun<const ThreadProfileEvent> run = events.GetBlock(index);
        Int stop = std::max(first, run.first);
        for (; index >= stop; --index)
        {
            if (!ExpandOne(run.data[index - run.first], output, pending))
                return OutOfMemory(__LINE__);
        }
    }
    // These begins met no earlier event that would have let them out. Pending ascends, so going
    // from its end down continues the descending output.
    for (Int i = pending.GetCount() - 1; i >= 0; --i)
    {
        if (!Push(output, pending[i]))
            return OutOfMemory(__LINE__);
    }
    pending.Flush();
    return OK;
}

} // namespace

// Expands in place: afterwards the array holds the expanded events of [first, end) and nothing
// from outside that range. ExpandRange only reads the array, so if it fails the events are as they
// were. If an append fails later, the array holds just the part written back so far.
Result<void> ExpandThreadEvents(ThreadProfileEventArray& events, Int first, Int end, ThreadProfileEventList& output,
                                ThreadProfileEventList& pending)
{
    if (Result<void> expanded = ExpandRange(events, first, end, output, pending); !expanded)
        return expanded;
    // The source may be emptied only now, when the output holds everything taken from it.
    events.Flush();
    // The output descends, so reading it from the back restores ascending order.
    for (Int i = output.GetCount() - 1; i >= 0; --i)
    {
        if (!events.Append(output[i]))
            return OutOfMemory(__LINE__);
    }
    return OK;
}

// The variant for a source that must not change: the result goes into destination, whose earlier
// contents are dropped. Destination is touched only after the expansion succeeded; output and
// pending are scratch lists as in ExpandThreadEvents.
Result<void> ExpandThreadEventsInto(const ThreadProfileEventArray& events, Int first, Int end,
                                    ThreadProfileEventList& destination, ThreadProfileEventList& output,
                                    ThreadProfileEventList& pending)
{
    if (Result<void> expanded = ExpandRange(events, first, end, output, pending); !expanded)
        return expanded;
    destination.Flush();
    ThreadProfileEvent* places = destination.AppendSpace(output.GetCount());
    if (!places)
        return OutOfMemory(__LINE__);
    std::reverse_copy(output.begin(), output.end(), places);
    // The count is set once the places hold their events.
    destination.PrivateSetCount(output.GetCount());
    return OK;
}

// ---------------------------------------------------------------------------------------------------------
// The data types
// ---------------------------------------------------------------------------------------------------------

ThreadProfileData::ThreadProfileData(ThreadProfileData&& other) noexcept
    : drained(other.drained), context(other.context), thread(other.thread), workerThreadIndex(other.workerThreadIndex),
      lastEventIdx(other.lastEventIdx), pendingJobs(other.pendingJobs), collectionPosition(other.collectionPosition),
      event(std::move(other.event)), backtrace(std::move(other.backtrace))
{
    // The name is an array inside the object, so its bytes are copied. Only the events and
    // backtraces leave the source; its name and numbers stay.
    std::memcpy(name, other.name, sizeof(name));
}

// pendingJobs and collectionPosition travel with a move, whereas CopyFrom clears them. The check
// for the same object keeps the arrays from being moved onto themselves.
ThreadProfileData& ThreadProfileData::operator=(ThreadProfileData&& other) noexcept
{
    if (this != &other)
    {
        std::memcpy(name, other.name, sizeof(name));
        drained = other.drained;
        context = other.context;
        thread = other.thread;
        workerThreadIndex = other.workerThreadIndex;
        lastEventIdx = other.lastEventIdx;
        pendingJobs = other.pendingJobs;
        collectionPosition = other.collectionPosition;
        event = std::move(other.event);
        backtrace = std::move(other.backtrace);
    }
    return *this;
}

Result<void> ThreadProfileData::CopyFrom(const ThreadProfileData& source)
{
    if (this == &source)
        return OK;
    // Both arrays are copied into locals first, as these are the steps that can fail. Until both
    // succeed this object is unchanged, and the moves at the end swap in a complete set.
    ThreadProfileEventArray events;
    ThreadProfileBacktraceArray traces;
    if (!events.CopyFrom(source.event) || !traces.CopyFrom(source.backtrace))
        return OutOfMemory(__LINE__);
    std::memcpy(name, source.name, sizeof(name));
    drained = source.drained;
    context = source.context;
    thread = source.thread;
    workerThreadIndex = source.workerThreadIndex;
    lastEventIdx = source.lastEventIdx;
    // A copy starts with no pending jobs and at collection position 0, whatever the source holds.
    pendingJobs = 0;
    collectionPosition = 0;
    event = std::move(events);
    backtrace = std::move(traces);
    return OK;
}

// A null text gives the empty name. A longer text is cut to NAME_SIZE - 1 bytes, so the
// terminating zero always has its place.
void ThreadProfileData::SetName(const Char* text)
{
    Int length = text ? Int(std::strlen(text)) : 0;
    length = std::min<Int>(length, NAME_SIZE - 1);
    if (length > 0)
        std::memcpy(name, text, size_t(length));
    name[length] = 0;
}

Result<void> ThreadProfilingScopeSection::CopyFrom(const ThreadProfilingScopeSection& source)
{
    name = source.name;
    return OK;
}

Result<void> ThreadProfilingScopeFunction::CopyFrom(const ThreadProfilingScopeFunction& source)
{
    name = source.name;
    prettyName = source.prettyName;
    return OK;
}

Result<void> ThreadProfilingScopeData::CopyFrom(const ThreadProfilingScopeData& source)
{
    if (this == &source)
        return OK;
    // Sections and functions are replaced together or not at all, so a failed copy never leaves
    // the maps of two different sources side by side.
    HashMap<UInt64, ThreadProfilingScopeSection> newSections;
    HashMap<UInt64, ThreadProfilingScopeFunction> newFunctions;
    if (!newSections.CopyFrom(source.sections) || !newFunctions.CopyFrom(source.functions))
        return OutOfMemory(__LINE__);
    sections = std::move(newSections);
    functions = std::move(newFunctions);
    return OK;
}

// Takes nothing from the source and reports the call as critical output instead. A session's
// contents travel by CopyFrom.
QueueProfileData::QueueProfileData(QueueProfileData&&) noexcept
{
    OutputText(OUTPUT::CRITICAL | OUTPUT::HEADER, "Stop", __LINE__, __FILE__);
}

// Empties this object and reports the call; the other object is not read and keeps its contents.
// Assigning an object to itself does nothing.
QueueProfileData& QueueProfileData::operator=(QueueProfileData&& other) noexcept
{
    if (this != &other)
    {
        Reset();
        OutputText(OUTPUT::CRITICAL | OUTPUT::HEADER, "Stop", __LINE__, __FILE__);
    }
    return *this;
}

Result<void> QueueProfileData::CopyFrom(const QueueProfileData& source)
{
    if (this == &source)
        return OK;
    // The local object just carries the four parts that can fail to copy. It cannot be moved over
    // as a whole, because the move assignment transfers nothing, so its parts are moved one by one
    // below.
    QueueProfileData copy;
    if (!copy.thread.CopyFrom(source.thread) || !copy.queues.CopyFrom(source.queues) ||
        !copy.threads.CopyFrom(source.threads) || !copy.scopes.CopyFrom(source.scopes))
        return OutOfMemory(__LINE__);
    // Runs after the last step that can fail, so a failed copy leaves the old session in place.
    Reset();
    thread = std::move(copy.thread);
    queues = std::move(copy.queues);
    threads = std::move(copy.threads);
    scopes.sections = std::move(copy.scopes.sections);
    scopes.functions = std::move(copy.scopes.functions);
    timerFrequency = source.timerFrequency;
    startTime = source.startTime;
    endTime = source.endTime;
    // The processor counts and flags come along: without them a copy would be analysed as a profile without
    // cores, and expanded once more.
    cpuPerformanceCoreCount = source.cpuPerformanceCoreCount;
    cpuVirtualCoreCount = source.cpuVirtualCoreCount;
    cpuEfficiencyCoreCount = source.cpuEfficiencyCoreCount;
    cpuThreads = source.cpuThreads;
    flags = source.flags;
    return OK;
}

// Also serves CopyFrom and the move assignment. A new field has to be cleared here and carried
// over in CopyFrom, or a copy would lose it.
void QueueProfileData::Reset()
{
    thread.Reset();
    queues.Reset();
    threads.Reset();
    scopes.sections.Reset();
    scopes.functions.Reset();
    timerFrequency = 0;
    startTime = 0;
    endTime = 0;
    cpuPerformanceCoreCount = cpuVirtualCoreCount = cpuEfficiencyCoreCount = cpuThreads = 0;
    flags = 0;
}

Result<void> BacktraceAddressSymbolInfo::CopyFrom(const BacktraceAddressSymbolInfo& source)
{
    symbolName = source.symbolName;
    sourceFile = source.sourceFile;
    lineNumber = source.lineNumber;
    addr = source.addr;
    return OK;
}

Result<void> BacktraceModuleInfo::CopyFrom(const BacktraceModuleInfo& source)
{
    moduleUrl = source.moduleUrl;
    moduleStart = source.moduleStart;
    moduleSize = source.moduleSize;
    return OK;
}

Result<void> BacktraceSymbolData::CopyFrom(const BacktraceSymbolData& source)
{
    if (this == &source)
        return OK;
    // As in the other copies, both arrays are complete before either member changes.
    BaseArray<BacktraceAddressSymbolInfo> newSymbols;
    BaseArray<BacktraceModuleInfo> newModules;
    if (!newSymbols.CopyFrom(source.symbols) || !newModules.CopyFrom(source.modules))
        return OutOfMemory(__LINE__);
    symbols = std::move(newSymbols);
    modules = std::move(newModules);
    return OK;
}

namespace
{

// TRIVIAL is given to the event and backtrace records, which need no destructor call; PLAIN makes
// no such promise and is used for the other types.
constexpr VALUEKIND PLAIN = VALUEKIND::NONE;
constexpr VALUEKIND TRIVIAL = VALUEKIND::TRIVIALLY_DESTRUCTIBLE;

// constinit has the records built at compile time, so their addresses can be handed out before any
// unit has started. The address is also what identifies a type in GetThreadProfileTypeName.
constinit DataTypeImpl g_threadProfileEventType =
    MakeProfileType<ThreadProfileEvent>(Id::FromLiteral("net.zelvo.datatype.threadprofileevent"), TRIVIAL, &ProfileDescribeIO::Event);
constinit DataTypeImpl g_threadProfileBacktraceType =
    MakeProfileType<ThreadProfileBacktrace>(Id::FromLiteral("net.zelvo.datatype.threadprofilebacktrace"), TRIVIAL, &ProfileDescribeIO::Backtrace);
constinit DataTypeImpl g_threadProfileDataType =
    MakeProfileType<ThreadProfileData>(Id::FromLiteral("net.zelvo.datatype.threadprofiledata"), PLAIN, &ProfileDescribeIO::ThreadData);
constinit DataTypeImpl g_queueProfileDataType =
    MakeProfileType<QueueProfileData>(Id::FromLiteral("net.zelvo.datatype.queueprofiledata"), PLAIN, &ProfileDescribeIO::QueueData);
constinit DataTypeImpl g_backtraceAddressSymbolInfoType = MakeProfileType<BacktraceAddressSymbolInfo>(
    Id::FromLiteral("net.zelvo.datatype.backtraceaddresssymbolinfo"), PLAIN, &ProfileDescribeIO::AddressSymbolInfo);
constinit DataTypeImpl g_backtraceModuleInfoType =
    MakeProfileType<BacktraceModuleInfo>(Id::FromLiteral("net.zelvo.datatype.backtracemoduleinfo"), PLAIN, &ProfileDescribeIO::ModuleInfo);
constinit DataTypeImpl g_backtraceSymbolDataType =
    MakeProfileType<BacktraceSymbolData>(Id::FromLiteral("net.zelvo.datatype.backtracesymboldata"), PLAIN, &ProfileDescribeIO::SymbolData);
constinit DataTypeImpl g_scopeSectionType = MakeProfileType<ThreadProfilingScopeSection>(
    Id::FromLiteral("net.zelvo.datatype.threadprofilingscopesection"), PLAIN, &ProfileDescribeIO::ScopeSection);
constinit DataTypeImpl g_scopeFunctionType = MakeProfileType<ThreadProfilingScopeFunction>(
    Id::FromLiteral("net.zelvo.datatype.threadprofilingscopefunction"), PLAIN, &ProfileDescribeIO::ScopeFunction);
constinit DataTypeImpl g_scopeDataType =
    MakeProfileType<ThreadProfilingScopeData>(Id::FromLiteral("net.zelvo.datatype.threadprofilingscopedata"), PLAIN, &ProfileDescribeIO::ScopeData);

struct NamedType
{
    const DataTypeImpl* type;
    const Char* name;
};
// The one table behind both the registration and the name lookup. A new profile type needs a row
// here, or it is neither registered nor found by name.
const NamedType PROFILE_TYPES[] = {
    {&g_threadProfileEventType, "zelvo::ThreadProfileEvent"},
    {&g_threadProfileBacktraceType, "zelvo::ThreadProfileBacktrace"},
    {&g_threadProfileDataType, "zelvo::ThreadProfileData"},
    {&g_queueProfileDataType, "zelvo::QueueProfileData"},
    {&g_backtraceAddressSymbolInfoType, "zelvo::BacktraceAddressSymbolInfo"},
    {&g_backtraceModuleInfoType, "zelvo::BacktraceModuleInfo"},
    {&g_backtraceSymbolDataType, "zelvo::BacktraceSymbolData"},
    {&g_scopeSectionType, "zelvo::ThreadProfilingScopeSection"},
    {&g_scopeFunctionType, "zelvo::ThreadProfilingScopeFunction"},
    {&g_scopeDataType, "zelvo::ThreadProfilingScopeData"},
};

// The unit's initialization: the records go into the registry, which exists by then.
Result<void> InitThreadProfilingUnit()
{
    // Registers in table order and stops at the first error. The records entered before it are not
    // taken out again here.
    for (const NamedType& entry : PROFILE_TYPES)
    {
        if (Result<void> registered = PrivateRegisterDataTypeOnce(*entry.type, false); !registered)
            return registered;
    }
    return OK;
}

} // namespace

// This and the getters below answer the static record itself, so repeated calls give the same
// address, whether or not the type has been registered yet.
const DataTypeImpl& GetThreadProfileEventType()
{
    return g_threadProfileEventType;
}
const DataTypeImpl& GetThreadProfileBacktraceType()
{
    return g_threadProfileBacktraceType;
}
const DataTypeImpl& GetThreadProfileDataType()
{
    return g_threadProfileDataType;
}
const DataTypeImpl& GetQueueProfileDataType()
{
    return g_queueProfileDataType;
}
const DataTypeImpl& GetBacktraceAddressSymbolInfoType()
{
    return g_backtraceAddressSymbolInfoType;
}
const DataTypeImpl& GetBacktraceModuleInfoType()
{
    return g_backtraceModuleInfoType;
}
const DataTypeImpl& GetBacktraceSymbolDataType()
{
    return g_backtraceSymbolDataType;
}
const DataTypeImpl& GetThreadProfilingScopeSectionType()
{
    return g_scopeSectionType;
}
const DataTypeImpl& GetThreadProfilingScopeFunctionType()
{
    return g_scopeFunctionType;
}
const DataTypeImpl& GetThreadProfilingScopeDataType()
{
    return g_scopeDataType;
}

// Compares addresses, not contents, so a copy of a record is not recognised. A type outside the
// table gives null.
const Char* GetThreadProfileTypeName(const DataTypeImpl& type)
{
    for (const NamedType& entry : PROFILE_TYPES)
    {
        if (entry.type == &type)
            return entry.name;
    }
    return nullptr;
}

// The registry the records are entered into; naming it lets the registry's unit start first.
ZELVO_DECLARATION_REGISTER(g_profilingDataTypeRegistry, REGISTRY, "net.zelvo.registry.datatypes");

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, &zelvo::InitThreadProfilingUnit, nullptr,
                      {zelvo::g_profilingDataTypeRegistry, "zelvo/registrybase.h"})
