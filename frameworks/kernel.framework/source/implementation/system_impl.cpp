// The System table of the kernel: console output and the critical log, the configuration forwarders, the thread's
// ring of recent errors and its debug error, the memory observers wrapped as jobs, the lookups, interning and
// hashing forwarders, the identity of the application and the external dependencies. The memory bodies live in
// memoryglobals.cpp, the epoch observers with RCU (corercu.cpp).
#include "zelvo/system.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "coretimer.h"
#include "sys_posix/zelvo/posix_system.h"
#include "zelvo/basearray.h"
#include "zelvo/configinit.h"
#include "zelvo/corehooks.h"
#include "zelvo/corejob.h"
#include "zelvo/corethread.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/errortypes.h"
#include "zelvo/formatargs.h"
#include "zelvo/internedid.h"
#include "zelvo/job.h"
#include "zelvo/memoryglobals.h"
#include "zelvo/module.h"
#include "zelvo/objectbase.h"
#include "zelvo/objectsystem.h"
#include "zelvo/output.h"
#include "zelvo/refcount.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/spinlock.h"
#include "zelvo/string.h"

namespace zelvo
{

// ---------------------------------------------------------------------------------------------------------
// Configuration variables. Constant-initialised to their defaults, so that output from any static initializer
// sees them; the registration only lists them.
// ---------------------------------------------------------------------------------------------------------

constinit Bool g_ctrlCTerminates = false;
constinit Bool g_showSynchronizedHashMapDiagnostics = false;
constinit Int g_consoleEncoding = -1;
constinit Bool g_consoleWaitOnEnd = true;
constinit Bool g_disableConsoleOutput = false;
constinit Bool g_console = true;
constinit Bool g_consoleDebugger = false;
constinit Bool g_diagnostic = false;
constinit Bool g_warning = true;
constinit Bool g_critical = true;
constinit Bool g_checkFloatZeroDivide = false;
constinit Bool g_checkFloatInvalid = false;
constinit Bool g_checkFloatOverflow = false;

// The defaults passed here repeat the initialisers above, so a changed default has to be changed
// in both places.
ZELVO_DETAIL_STATIC_INIT(
    (void)PrivateConfigInitBool("g_ctrlCTerminates", &g_ctrlCTerminates, false, 0,
                                "Terminates the commandline application when ctrl-C is pressed");
    (void)PrivateConfigInitBool("g_showSynchronizedHashMapDiagnostics", &g_showSynchronizedHashMapDiagnostics, false, 1,
                                "Shows diagnostics for synchronized hash maps during Reset() to detect overload.");
    (void)PrivateConfigInitInt("g_consoleEncoding", &g_consoleEncoding, -1, 0, 100000, 1,
                               "start python interactive console (only if no debugger is present)");
    (void)PrivateConfigInitBool("g_consoleWaitOnEnd", &g_consoleWaitOnEnd, true, 1,
                                "Waits in the console if the program ends and no application mode was set.");
    (void)PrivateConfigInitBool("g_disableConsoleOutput", &g_disableConsoleOutput, false, 0,
                                "enable/disable all kind of console output");
    (void)PrivateConfigInitBool("g_console", &g_console, true, 0,
                                "enable/disable console (Windows only and only if no debugger is present)");
    (void)PrivateConfigInitBool("g_consoleDebugger", &g_consoleDebugger, false, 0,
                                "enable console even when debugger is present (Windows only)");
    (void)PrivateConfigInitBool("g_diagnostic", &g_diagnostic, false, 0,
                                "enable/disable diagnostic output to the console");
    (void)PrivateConfigInitBool("g_warning", &g_warning, true, 0, "enable/disable output of warnings to the console");
    (void)PrivateConfigInitBool("g_critical", &g_critical, true, 0,
                                "enable/disable output of critical warnings to the console");
    (void)PrivateConfigInitBool("g_checkFloatZeroDivide", &g_checkFloatZeroDivide, false, 1,
                                "enable/disable checks for divide by zero");
    (void)PrivateConfigInitBool("g_checkFloatInvalid", &g_checkFloatInvalid, false, 1,
                                "enable/disable checks for invalid floating point numbers");
    (void)PrivateConfigInitBool("g_checkFloatOverflow", &g_checkFloatOverflow, false, 1,
                                "enable/disable checks for floating point overflows"))

// ---------------------------------------------------------------------------------------------------------
// The table
// ---------------------------------------------------------------------------------------------------------

ZELVO_STATIC_INTERFACE_DEFINE_BOUND(System, "net.zelvo.interface.system", ZELVO_SYSTEM_METHODS, SystemImpl);

// Each entry of ZELVO_SYSTEM_METHODS expands to one assignment of the SystemImpl function with the
// same name. A method added to that list therefore needs a matching static function in SystemImpl,
// or this file no longer compiles.
#define ZELVO_DETAIL_FILL_SYSTEM_SLOT(NAME, FLAGS, TEXT, ...) table.NAME = &SystemImpl::NAME;
void FillKernelSystemTable(System::MTable& table){ZELVO_SYSTEM_METHODS(ZELVO_DETAIL_FILL_SYSTEM_SLOT)}
#undef ZELVO_DETAIL_FILL_SYSTEM_SLOT

ZELVO_IMPLEMENTATION_REGISTER(g_systemImplementation, System, FillKernelSystemTable, 0);
ZELVO_DETAIL_STATIC_INIT(g_systemImplementation._implementationName = "SystemImpl")

namespace
{

constexpr SourceLocation LOCATION_JOB{"system_impl", 1, nullptr};

// ---------------------------------------------------------------------------------------------------------
// Console state
// ---------------------------------------------------------------------------------------------------------

constinit std::atomic<FILE*> g_consoleLogFile{nullptr};
constinit std::atomic<FILE*> g_consoleStandardOutput{nullptr}; // null: stdout
constinit std::atomic<Bool> g_ownConsole{false};
constinit std::atomic<Bool> g_parentConsole{false};
constinit std::atomic<Bool> g_setUpDone{false};
// -1 until the console decision stored a subsystem for the process.
constinit std::atomic<Int32> g_subsystem{-1};

// Searched for anywhere in the text, so it is the wording of a line and not its OUTPUT flags that
// puts it into the critical log.
constexpr Char CRITICAL_MARK[] = "CRITICAL:";

// The critical log: blocks of BLOCK_ENTRIES lines from the C heap, the line count published after the line.
struct CriticalLog
{
    static constexpr Int64 LIMIT = 10000;
    static constexpr Int64 BLOCK_ENTRIES = 1024;
    // Rounded up: (10000 + 1023) / 1024 gives 10 blocks, which is room for 10240 lines, of which
    // LIMIT lets 10000 be used.
    static constexpr Int64 BLOCKS = (LIMIT + BLOCK_ENTRIES - 1) / BLOCK_ENTRIES;

    // A block is allocated when its first line arrives and stays at its address until the log is
    // freed, so readers can index it without the lock.
    std::atomic<Char**> blocks[BLOCKS];
    // Entries below count are complete and may be read. An appender raises it only after the entry
    // has been written.
    std::atomic<Int64> count;
    std::atomic<Bool> closed;
    // Serialises the appenders with each other and with PrivateFreeConsoleBuffers; GetCriticalLog
    // does not take it.
    Spinlock lock;
};
constinit CriticalLog g_criticalLog{};

// Takes no lock itself: PrivateFreeConsoleBuffers holds it around the call, and the exit handler
// calls it directly. Pointers handed out by GetCriticalLog are dead afterwards.
void FreeCriticalLines()
{
    CriticalLog& log = g_criticalLog;
    // The count drops to zero before any block goes, so a reader that starts later finds an empty
    // log.
    Int64 count = log.count.exchange(0, std::memory_order_acq_rel);
    for (Int64 b = 0; b < CriticalLog::BLOCKS; ++b)
    {
        Char** block = log.blocks[b].exchange(nullptr, std::memory_order_acq_rel);
        if (!block)
            continue;
        // With 1500 lines, block 0 frees 1024 entries and block 1 frees the other 476. For a block
        // wholly beyond the count the result is zero or negative and the inner loop does not run.
        Int64 used = std::min<Int64>(CriticalLog::BLOCK_ENTRIES, count - b * CriticalLog::BLOCK_ENTRIES);
        for (Int64 i = 0; i < used; ++i)
            std::free(block[i]);
        std::free(block);
    }
}

// Frees the lines still there when the binary goes.
constinit AtBinaryExit g_criticalLogAtExit{&FreeCriticalLines};

// Appends one time-stamped copy of text. The line is dropped without notice when the log is
// closed, busy or full, or when no block can be allocated, because output must not fail or wait on
// account of the log.
void LogCriticalLine(const Char* text)
{
    CriticalLog& log = g_criticalLog;
    if (log.closed.load(std::memory_order_acquire))
        return;
    // One try: a busy log drops the line rather than waiting.
    if (!log.lock.TryLock())
        return;
    Int64 count = log.count.load(std::memory_order_relaxed);
    // closed is tested again under the lock, since the log may have been closed between the first
    // test and TryLock. Without this an append could allocate a block after the log was freed.
    if (count < CriticalLog::LIMIT && !log.closed.load(std::memory_order_acquire))
    {
        Int64 b = count / CriticalLog::BLOCK_ENTRIES;
        Char** block = log.blocks[b].load(std::memory_order_relaxed);
        if (!block)
        {
            // If this fails, null is stored again, the line is lost and the next critical line
            // retries the allocation.
            block = static_cast<Char**>(std::calloc(size_t(CriticalLog::BLOCK_ENTRIES), sizeof(Char*)));
            log.blocks[b].store(block, std::memory_order_release);
        }
        if (block)
        {
            Char stamp[31];
            time_t now = std::time(nullptr);
            tm local{};
            // The stamp takes 11 characters plus the terminator, well inside the buffer. When the
            // local time cannot be had, the length is 0 and the line is stored without a stamp.
            size_t stampLength = localtime_r(&now, &local) ? std::strftime(stamp, sizeof(stamp), "[%H:%M:%S] ", &local)
                                                           : 0;
            size_t textLength = std::strlen(text);
            auto* line = static_cast<Char*>(std::malloc(stampLength + textLength + 1));
            if (line)
            {
                std::memcpy(line, stamp, stampLength);
                // The extra byte copies the terminator of text; the stamp is copied without its
                // own.
                std::memcpy(line + stampLength, text, textLength + 1);
            }
            // A line that could not be allocated is stored as null and still counted, so readers
            // must expect null for an index below the count.
            block[count % CriticalLog::BLOCK_ENTRIES] = line;
            // The release pairs with the acquire load in GetCriticalLog: whoever sees the new
            // count also sees the entry and the block pointer.
            log.count.store(count + 1, std::memory_order_release);
        }
    }
    log.lock.Unlock();
}

// The one console set-up: Linux makes no console of its own, so the attempt only records that it ran.
void ConsoleSetUp()
{
    if (g_setUpDone.exchange(true, std::memory_order_acq_rel))
        return;
}

// A subsystem stored by ConsoleDecision wins; until then the application hook is asked on each
// call. The hook is called without a null test, so it must always hold a function.
SUBSYSTEM CurrentSubsystem()
{
    Int32 stored = g_subsystem.load(std::memory_order_acquire);
    if (stored >= 0)
        return SUBSYSTEM(stored);
    return g_applicationHooks.getWindowsSubsystem.load(std::memory_order_acquire)();
}

// Runs before each enabled output. Only an undefined subsystem leads to a stored decision, after
// which CurrentSubsystem answers from g_subsystem.
void ConsoleDecision()
{
    SUBSYSTEM subsystem = CurrentSubsystem();
    if (subsystem == SUBSYSTEM::UNDEFINED)
    {
        // Without the feature nothing is stored, so the question is asked again at the next
        // output.
        if (!g_applicationHooks.getFeature.load(std::memory_order_acquire)(4))
            return;
        subsystem = SUBSYSTEM::WINDOWS;
        g_subsystem.store(Int32(SUBSYSTEM::WINDOWS), std::memory_order_release);
    }
    if (subsystem != SUBSYSTEM::WINDOWS)
        return;
    // No scripting-interpreter edition exists here, so its id never opens the console.
    if (g_consoleDebugger || !GetDebuggerAttachedRecord())
        ConsoleSetUp();
}

// The text as UTF-16 pieces of at most DEBUGGER_PIECE units for the debugger hook.
constexpr Int DEBUGGER_PIECE = 3900;

// Failures end the function quietly: the text has already gone to the other outputs, and reporting
// an error from here would lead back into console output.
void WriteToDebugger(const Char* text)
{
    auto output = g_debuggerOutputHook.load(std::memory_order_acquire);
    // Tested before any conversion, so that without a hook or an attached debugger the output
    // costs no allocation.
    if (!output || !g_coreHooks.debuggerAttached.load(std::memory_order_acquire)())
        return;
    String string;
    if (!string.SetCString(text, -1))
        return;
    BaseArray<Utf16Char> units;
    if (!string.GetSystemEncoding(units) || !units.Append(Utf16Char(0)))
        return;
    Utf16Char* first = units.GetFirst();
    // The appended zero is left out of the total but gives the last piece a unit to overwrite at
    // first[total]. A text of 8000 units goes out as 3900, 3900 and 200.
    Int total = units.GetCount() - 1;
    for (Int at = 0; at < total; at += DEBUGGER_PIECE)
    {
        Int length = std::min(DEBUGGER_PIECE, total - at);
        // Each piece is zero-terminated for the call; the unit behind it is put back afterwards.
        Utf16Char kept = first[at + length];
        first[at + length] = 0;
        output(first + at, length);
        // That unit is the first one of the next piece, so it has to be back before the loop goes
        // on.
        first[at + length] = kept;
    }
}

// The pretty-printed form of text (malloc'd), or null when it is the same or cannot be made.
Char* Prettified(const Char* text)
{
    String string;
    if (!string.SetCString(text, -1))
        return nullptr;
    String indent;
    if (!indent.SetCString("\t", -1))
        return nullptr;
    Result<String> laid = string.Prettify(0, indent, 100, true);
    if (!laid || laid.GetValue().IsEmpty())
        return nullptr;
    BaseArray<Char> bytes;
    if (!laid.GetValue().GetCString(bytes) || bytes.GetCount() == 0)
        return nullptr;
    // The byte array is copied by its count, so the terminator is added by hand. The caller
    // releases the copy with std::free.
    auto* copy = static_cast<Char*>(std::malloc(size_t(bytes.GetCount()) + 1));
    if (!copy)
        return nullptr;
    std::memcpy(copy, bytes.GetFirst(), size_t(bytes.GetCount()));
    copy[bytes.GetCount()] = 0;
    return copy;
}

// Resolved on each call, so a stream set by SetConsoleStandardOutput takes effect with the next
// output.
FILE* StandardOutput()
{
    FILE* stream = g_consoleStandardOutput.load(std::memory_order_acquire);
    return stream ? stream : stdout;
}

} // namespace

// One text passes through up to four places in a fixed order: the critical log, the log file, the
// standard output and the debugger. A null text writes nothing but still flushes the standard
// output.
void SystemImpl::_ConsoleOutput(const Char* text, const SourceLocation&, OUTPUT flags)
{
    Char* pretty = nullptr;
    if (text && HasAny(flags, OUTPUT::PRETTYPRINT))
    {
        // When the text cannot be laid out, the original is printed unchanged.
        pretty = Prettified(text);
        if (pretty)
            text = pretty;
    }
    // Done ahead of the g_disableConsoleOutput test, so critical lines are recorded even while the
    // console is silenced.
    if (text && std::strstr(text, CRITICAL_MARK))
        LogCriticalLine(text);
    if (!g_disableConsoleOutput)
    {
        ConsoleDecision();
        if (FILE* log = g_consoleLogFile.load(std::memory_order_acquire); log && text)
        {
            std::fputs(text, log);
            // Flushed after each text, so that what was written so far is in the file if the
            // process dies.
            std::fflush(log);
        }
        FILE* out = StandardOutput();
        if (text)
            std::fputs(text, out);
        std::fflush(out);
        if (text)
            WriteToDebugger(text);
    }
    // pretty is null unless a copy was made, and freeing null does nothing. text may point into
    // this copy, so it must not go earlier.
    std::free(pretty);
}

// Built afresh from the three switches on each call. With the defaults (diagnostic off, the others
// on) the result is WARNING and CRITICAL.
OUTPUT SystemImpl::GetConsoleOutputType()
{
    OUTPUT type = OUTPUT::NONE;
    if (g_diagnostic)
        type = type | OUTPUT::DIAGNOSTIC;
    if (g_warning)
        type = type | OUTPUT::WARNING;
    if (g_critical)
        type = type | OUTPUT::CRITICAL;
    return type;
}

// Reads without the lock. The returned line still belongs to the log and lives until the log is
// freed, so a caller that needs it longer has to copy it.
const Char* SystemImpl::GetCriticalLog(Int64 index, Int64* count)
{
    CriticalLog& log = g_criticalLog;
    Int64 stored = log.count.load(std::memory_order_acquire);
    // Written before the index is checked, so a call with index -1 can be used to ask for the
    // count alone.
    if (count)
        *count = stored;
    if (index < 0 || index >= stored)
        return nullptr;
    Char** block = log.blocks[index / CriticalLog::BLOCK_ENTRIES].load(std::memory_order_acquire);
    return block ? block[index % CriticalLog::BLOCK_ENTRIES] : nullptr;
}

// For a count of 17 and a mask of 15 it prints "******** OVERLOAD 17/15", then the signature, if
// there is one, on a line of its own indented by eight spaces. Silent unless the configuration
// switch is on.
void SystemImpl::PrivateShowSynchronizedHashMapDiagnostics(Int count, Int mask, const Char* signature)
{
    if (!g_showSynchronizedHashMapDiagnostics)
        return;
    constexpr SourceLocation here{"system_impl", __LINE__, nullptr};
    if (count > mask)
        System::_ConsoleOutput("******** OVERLOAD ", here, OUTPUT::NONE);
    Char numbers[50];
    // Two 64-bit numbers take at most 20 characters each; with the slash, the newline and the
    // terminator that makes 43, which fits the buffer.
    std::snprintf(numbers, sizeof(numbers), "%lld/%lld\n", static_cast<long long>(count), static_cast<long long>(mask));
    System::_ConsoleOutput(numbers, here, OUTPUT::NONE);
    if (signature)
    {
        size_t length = std::strlen(signature);
        // Ten more than the signature: eight spaces, the newline and the terminator.
        auto* line = static_cast<Char*>(std::malloc(length + 10));
        if (!line)
            return;
        std::memcpy(line, "        ", 8);
        std::memcpy(line + 8, signature, length);
        line[8 + length] = '\n';
        line[9 + length] = 0;
        System::_ConsoleOutput(line, here, OUTPUT::NONE);
        std::free(line);
    }
}

const Char* SystemImpl::GetPreferencesPathSuffix()
{
    return "";
}

// Returns 1 for the two events it deals with and 0 for others. With g_ctrlCTerminates off, ctrl-C
// is taken and has no effect.
Int32 ConsoleCtrlHandler(Int32 event)
{
    switch (event)
    {
    case CONSOLE_CTRL_CLOSE:
        return 1;
    case CONSOLE_CTRL_C:
        if (g_ctrlCTerminates)
            PosixTerminateProcess(3);
        return 1;
    default:
        return 0;
    }
}

void PrivateInstallCtrlHandler()
{
    if (g_ownConsole.load(std::memory_order_acquire))
        (void)PosixInstallCtrlCHandler();
}

// The order matters: closing first turns new appends away, and the lock then waits for the one
// that may be running. The log stays closed until PrivateReopenCriticalLog.
void PrivateFreeConsoleBuffers()
{
    CriticalLog& log = g_criticalLog;
    log.closed.store(true, std::memory_order_release);
    // Waits for an append under way.
    log.lock.Lock();
    FreeCriticalLines();
    log.lock.Unlock();
}

// Takes the state as arguments instead of reading the globals, so the rule can be evaluated for
// any combination. All four conditions must hold.
Bool PrivateConsoleEndWaits(Bool waitOnEnd, Bool parentConsole, Bool ownConsole, APPLICATIONMODE mode)
{
    return waitOnEnd && !parentConsole && ownConsole && mode == APPLICATIONMODE::DONTWAIT;
}

void PrivateConsoleEnd()
{
    // The exchange takes the file out of use before it is closed, so later output does not pick it
    // up and a second call does not close it twice. The prompt below therefore never reaches the
    // log file.
    if (FILE* log = g_consoleLogFile.exchange(nullptr, std::memory_order_acq_rel))
        std::fclose(log);
    if (PrivateConsoleEndWaits(g_consoleWaitOnEnd, g_parentConsole.load(std::memory_order_acquire),
                               g_ownConsole.load(std::memory_order_acquire),
                               g_applicationHooks.getApplicationMode.load(std::memory_order_acquire)()))
    {
        constexpr SourceLocation here{"system_impl", __LINE__, nullptr};
        System::_ConsoleOutput("\n", here, OUTPUT::NONE);
        System::_ConsoleOutput("...press return to exit...\n", here, OUTPUT::NONE);
        (void)std::fgetc(stdin);
    }
}

// Returns the previous file without closing it, which leaves that one to the caller. The file
// still set when PrivateConsoleEnd runs is closed there.
FILE* SetConsoleLogFile(FILE* file)
{
    return g_consoleLogFile.exchange(file, std::memory_order_acq_rel);
}

// Null brings back stdout. Unlike the log file, this stream is not closed by PrivateConsoleEnd, so
// it stays with whoever set it.
FILE* SetConsoleStandardOutput(FILE* stream)
{
    return g_consoleStandardOutput.exchange(stream, std::memory_order_acq_rel);
}

// Goes through the full release first, so the log starts empty again with count 0.
void PrivateReopenCriticalLog()
{
    PrivateFreeConsoleBuffers();
    g_criticalLog.closed.store(false, std::memory_order_release);
}

// Both values go back to their initial state, so the next output decides about the console again.
void PrivateResetConsoleDecision()
{
    g_subsystem.store(-1, std::memory_order_release);
    g_setUpDone.store(false, std::memory_order_release);
}

SUBSYSTEM PrivateGetConsoleSubsystem()
{
    return CurrentSubsystem();
}

Bool PrivateConsoleSetUpRan()
{
    return g_setUpDone.load(std::memory_order_acquire);
}

// ---------------------------------------------------------------------------------------------------------
// Configuration (over the static table until the configuration database takes over)
// ---------------------------------------------------------------------------------------------------------

Int SystemImpl::GetConfigurationCount()
{
    return GetConfigInitCount();
}

// index counts in key order, not in order of registration: for the keys "b", "a", "c", index 0
// gives "a". The pointers are collected anew on each call, so an entry registered between two
// calls can shift the positions.
Bool SystemImpl::GetConfiguration(Int index, ConfigInit& entry)
{
    Int count = GetConfigInitCount();
    if (index < 0 || index >= count)
        return false;
    std::vector<const ConfigInit*> sorted;
    sorted.reserve(size_t(count));
    for (Int i = 0; i < count; ++i)
    {
        if (const ConfigInit* item = GetConfigInit(i))
            sorted.push_back(item);
    }
    // Null entries were left out above, so the list can be shorter than count and the index has to
    // be checked again.
    if (index >= Int(sorted.size()))
        return false;
    auto nth = sorted.begin() + index;
    // Only the requested position must be right, so selecting it is enough and a full sort is
    // spared.
    std::nth_element(sorted.begin(), nth, sorted.end(),
                     [](const ConfigInit* a, const ConfigInit* b) { return std::strcmp(a->key, b->key) < 0; });
    entry = **nth;
    return true;
}

Bool SystemImpl::ConfigurationRegister(const ConfigInit& entry)
{
    return PrivateConfigInitAppend(entry);
}

// ---------------------------------------------------------------------------------------------------------
// Lookups, interning, hashing, application
// ---------------------------------------------------------------------------------------------------------

Int SystemImpl::GetDefinitionCount(EntityBase::TYPE kind)
{
    return ::zelvo::GetDefinitionCount(kind);
}

EntityBase* SystemImpl::GetVirtualInterfaceReference(const Id& id)
{
    return ::zelvo::GetVirtualInterfaceReference(id);
}

EntityBase* SystemImpl::FindDefinition(EntityBase::TYPE kind, const Id& id)
{
    return ::zelvo::FindDefinition(kind, id);
}

Bool SystemImpl::PrivateGetInternedId(const Id& id, INTERN flags, UIntPtr* handle)
{
    return ::zelvo::PrivateGetInternedId(id, flags, handle);
}

void SystemImpl::PrivateFreeInternedId(const InternedIdRecord* record)
{
    ::zelvo::PrivateFreeInternedId(record);
}

UniqueHash SystemImpl::PrivateGetUniqueHashCode(const void* data, Int length)
{
    return DefaultUniqueHash(data, length);
}

void SystemImpl::PrivateHasherInitialize(UniqueHasherState& state)
{
    g_defaultUniqueHasher.initialize(state);
}

void SystemImpl::PrivateHasherCombine(UniqueHasherState& state, const void* data, Int length)
{
    // An empty piece leaves the state unchanged, and data is then not looked at.
    if (length > 0)
        g_defaultUniqueHasher.combine(state, data, length);
}

void SystemImpl::PrivateHasherCombineHash(UniqueHasherState& state, const UniqueHash& hash)
{
    // The hash is fed in as its two words, low before high. Swapping them would change the
    // combined hashes.
    const UInt64 words[2] = {hash.low, hash.high};
    g_defaultUniqueHasher.combine(state, words, Int(sizeof(words)));
}

UniqueHash SystemImpl::PrivateHasherFinalize(UniqueHasherState& state)
{
    return g_defaultUniqueHasher.finalize(state);
}

// The free functions from here on go through the System table, while the SystemImpl functions
// above do the work behind it.
UniqueHash ComputeUniqueHash(const void* data, Int length)
{
    return System::PrivateGetUniqueHashCode(data, length);
}

void PrivateHasherInitialize(UniqueHasherState& state)
{
    System::PrivateHasherInitialize(state);
}

void PrivateHasherCombine(UniqueHasherState& state, const void* data, Int length)
{
    // The same test as behind the table; here it spares the call for empty data.
    if (length > 0)
        System::PrivateHasherCombine(state, data, length);
}

void PrivateHasherCombine(UniqueHasherState& state, const UniqueHash& hash)
{
    System::PrivateHasherCombineHash(state, hash);
}

UniqueHash PrivateHasherFinalize(UniqueHasherState& state)
{
    return System::PrivateHasherFinalize(state);
}

Float64 SystemImpl::GetCustomTimer()
{
    return GetHighResolutionTime();
}

namespace
{
constinit Id g_applicationId{};
// The variant text last handed to SetApplicationType, cut to the length the configuration passes.
constinit Spinlock g_applicationTypeLock;
constinit ApplicationTypeText g_applicationType{};
} // namespace

// Hands out a reference to the global itself, so a caller sees a later SetApplicationId through
// it.
const Id& SystemImpl::GetApplicationId()
{
    return g_applicationId;
}

void SetApplicationId(const Id& id)
{
    // Written without a lock, so the id has to be set while no other thread reads it.
    g_applicationId = id;
}

void SystemImpl::SetApplicationType(const Char* type)
{
    // Cleared first, and the copy stops one short of the buffer, so the text is terminated even
    // when type is too long. A null type yields an empty text.
    ApplicationTypeText text{};
    if (type)
        std::strncpy(text.text, type, sizeof(text.text) - 1);
    // The text is prepared outside the lock, which then covers just one structure copy.
    g_applicationTypeLock.Lock();
    g_applicationType = text;
    g_applicationTypeLock.Unlock();
}

// Returns a copy, so the caller's text cannot change under a later SetApplicationType.
ApplicationTypeText GetApplicationType()
{
    g_applicationTypeLock.Lock();
    const ApplicationTypeText text = g_applicationType;
    g_applicationTypeLock.Unlock();
    return text;
}

// ---------------------------------------------------------------------------------------------------------
// External dependencies
// ---------------------------------------------------------------------------------------------------------

Bool SystemImpl::PrivateInitExternalDependency(ExternalDependencyFunction function, BinaryRecord* binary)
{
    // Runs before the registration and the initialisation below, so whatever it sets up is in
    // place for them.
    if (function)
        function();
    if (binary)
    {
        if (!RegisterDynamicModule(*binary, binary->binaryName, nullptr, nullptr, {}, {}))
        {
            OutputText(OUTPUT::CRITICAL | OUTPUT::HEADER, "Stop", __LINE__, __FILE__);
            return false;
        }
    }
    // Also runs when no binary was given. A false result from here or from the registration means
    // that the dependency must not be used.
    if (!ResolveAndInitialize(0))
    {
        OutputText(OUTPUT::CRITICAL | OUTPUT::HEADER, "Stop", __LINE__, __FILE__);
        return false;
    }
    return true;
}

Bool SystemImpl::PrivateResetExternalDependency(void*, BinaryRecord* binary)
{
    if (binary)
    {
        // The entities go while the module is still registered; the unregistration comes last.
        FreeModuleEntities(*binary);
        (void)UnregisterDynamicModule(*binary);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Memory observers: the delegate wrapped as a job
// ---------------------------------------------------------------------------------------------------------

namespace
{

// The job functions receive the bare block address and cast it to this type, so a block using
// DELEGATE_JOB_INTERFACE must be exactly this structure.
struct DelegateJob
{
    JobBlockHead head;
    DelegateBase delegate;
};

// Ends the delegate only and returns the block; the memory is not released here.
void* DelegateJobDestruct(void* block)
{
    static_cast<DelegateJob*>(block)->delegate.~DelegateBase();
    return block;
}

// The stored invoke pointer is cast back to the signature it is called with, so only delegates
// without arguments or result may be wrapped. Null means that no error occurred.
ErrorObject* DelegateJobInvoke(void* block, void*)
{
    DelegateBase& delegate = static_cast<DelegateJob*>(block)->delegate;
    if (!delegate.IsEmpty())
        reinterpret_cast<void (*)(void*)>(delegate.GetInvoke())(delegate.GetObject());
    return nullptr;
}

const void* DelegateJobGetInfo(const void*, Int kind, Int)
{
    return kind == JOB_INFO_NAME ? static_cast<const void*>("WrapDelegateAsJob") : nullptr;
}

constexpr JobInterface DELEGATE_JOB_INTERFACE{&DelegateJobDestruct, &DelegateJobInvoke, &DelegateJobGetInfo, nullptr};

} // namespace

// On success the delegate is moved into the job and the caller's one must be taken as used up;
// when the allocation fails it is left untouched.
void* PrivateWrapDelegateAsJob(DelegateBase& delegate)
{
    void* memory = System::AllocClear(Int(sizeof(DelegateJob)), LOCATION_JOB);
    if (!memory)
        return nullptr;
    auto* job = new (memory) DelegateJob{};
    job->head.part.jumpTable = &DELEGATE_JOB_INTERFACE;
    job->delegate = std::move(delegate);
    // The job starts with one reference, which belongs to the caller. MemoryAddObserver hands it
    // to a JobRef.
    SetReferenceCountWord(job, REFERENCE_ONE);
    return job;
}

Bool SystemImpl::MemoryAddObserver(Int kind, DelegateBase& delegate)
{
    // Valid kinds run from 0 to MEMORY_OBSERVER_KINDS - 1. An empty delegate is refused before
    // anything is allocated.
    if (kind < 0 || kind >= MEMORY_OBSERVER_KINDS || delegate.IsEmpty())
        return false;
    void* job = PrivateWrapDelegateAsJob(delegate);
    if (!job)
        return false;
    // Gives this function's reference back on return, whether or not the observer was added.
    JobRef held = JobRef::Adopt(job);
    return AddMemoryObserverJob(kind, held.Get(), nullptr);
}

// ---------------------------------------------------------------------------------------------------------
// The thread's recent errors and debug error
// ---------------------------------------------------------------------------------------------------------

namespace
{

// The ring and debug pair of a thread that has no record of its own (it could not be made, or the thread runs on
// a shared dummy record); released when the thread ends.
struct FallbackErrors
{
    RecentErrors ring;
    const void* debugKey = nullptr;
    Error debugError;
    // Only the ring needs an explicit clear; debugError releases its error through its own
    // destructor.
    ~FallbackErrors() { ClearRecentErrors(ring); }
};
thread_local FallbackErrors t_fallbackErrors;

// The two dummy records serve several threads, so errors kept in them would be mixed up between
// threads.
Bool IsOwnRecord(const CoreThread* record)
{
    return record && record != GetDummyCoreThread(0) && record != GetDummyCoreThread(1);
}

// Points into the core record or the thread's fallback and owns nothing. It is meant for use
// within one call on the same thread.
struct ErrorPlace
{
    RecentErrors* ring;
    const void** debugKey;
    Error* debugError;
};

ErrorPlace PlaceOf(CoreThread* record)
{
    if (IsOwnRecord(record))
        return {&record->recentErrors, &record->debugErrorKey, &record->debugError};
    FallbackErrors& fallback = t_fallbackErrors;
    return {&fallback.ring, &fallback.debugKey, &fallback.debugError};
}

// The debug-error observer: invoked with every error set as current. Made in place on first use and never
// destroyed as an object (its callable is destroyed by the reset), so it serves until the binary's last moment.
DelegateBase& DebugErrorObserver()
{
    alignas(DelegateBase) static unsigned char storage[sizeof(DelegateBase)];
    static DelegateBase* observer = new (storage) DelegateBase();
    return *observer;
}

void ResetObserverAtExit()
{
    SystemImpl::ResetDebugErrorObserver();
}
constinit AtBinaryExit g_debugErrorObserverAtExit{&ResetObserverAtExit};

// An empty error is passed on too, so the observer has to test what it receives.
void NotifyObserver(const Error& error)
{
    DelegateBase& observer = DebugErrorObserver();
    if (observer.IsEmpty())
        return;
    reinterpret_cast<void (*)(void*, const Error&)>(observer.GetInvoke())(observer.GetObject(), error);
}

// Gives GetLastError something to point at when there is no error, so its callers never get null.
const Error EMPTY_ERROR{};

// The stand-ins before the object system runs: the static fallback records of the classes.
const Error& FallbackHolder(CORE_ERROR kind)
{
    static const Error nullptrHolder = Error::Adopt(GetFallbackError(CORE_ERROR::NULLPTR));
    static const Error notImplementedHolder = Error::Adopt(GetFallbackError(CORE_ERROR::FUNCTION_NOT_IMPLEMENTED));
    static const Error shutdownHolder = Error::Adopt(GetFallbackError(CORE_ERROR::SHUTDOWN));
    switch (kind)
    {
    case CORE_ERROR::NULLPTR:
        return nullptrHolder;
    case CORE_ERROR::FUNCTION_NOT_IMPLEMENTED:
        return notImplementedHolder;
    default:
        return shutdownHolder;
    }
}

// The declaration's reference that holds a preallocated error (an error object's own mark, or a core record's
// entry), null for an ordinary error.
const Error* PreallocationOf(const Error& error)
{
    // Core records are asked first because they keep the reference in another place than error
    // objects do.
    if (GetCoreErrorRecord(error))
        return PrivateGetPreallocation(error);
    return static_cast<const Error*>(GetErrorPreallocation(error));
}

// The reference of the preallocated error of kind (its declaration's), else its fallback holder.
const Error* PreallocationOfKind(CORE_ERROR kind)
{
    // The prototype is released on return. That is no problem for the result, which points to the
    // declaration's reference and not to this local.
    Error prototype = Error::Adopt(g_errorHooks.preallocated.load(std::memory_order_acquire)(kind));
    if (const Error* key = PreallocationOf(prototype))
        return key;
    return &FallbackHolder(kind);
}

// Step 4: the object system does not run.
const Error* SetWhileNotRunning(const Error& error)
{
    // Null pointer and not implemented errors keep their identity, either as a fallback record or
    // as a preallocated error. Everything else is reported and replaced by the shutdown error.
    for (CORE_ERROR kind : {CORE_ERROR::NULLPTR, CORE_ERROR::FUNCTION_NOT_IMPLEMENTED})
    {
        if (error.GetObject() == GetFallbackError(kind))
            return &FallbackHolder(kind);
        const Error* key = PreallocationOf(error);
        if (key && GetErrorKind(error) == kind)
            return key;
    }
    Char text[1024];
    (void)GetErrorText(error, text, Int(sizeof(text)));
    // The ring is not used in this state, so the error is not kept and its text is printed
    // instead.
    OutputFormattedString(OUTPUT::DIAGNOSTIC, FormatText("@", static_cast<const Char*>(text)), __LINE__, __FILE__);
    return PreallocationOfKind(CORE_ERROR::SHUTDOWN);
}

// Shared by the copying and the moving setter, which differ only in store. The result points to a
// preallocated reference or to a slot of the thread's ring, and is null for an empty error.
template <typename STORE> const Error* SetCurrent(const Error& error, STORE store)
{
    NotifyObserver(error);
    if (!error)
        return nullptr;
    if (GetObjectSystemState() <= Int32(OBJECT_SYSTEM_STATE::STARTING))
        return SetWhileNotRunning(error);
    CoreThread* record = GetCurrentCoreThread();
    // Only the main thread calls its epoch observer from here.
    if (record && record == GetMainCoreThread())
        PrivateCallEpochObserver(record, nullptr);
    // A preallocated error already has a lasting reference, so it takes no slot and does not push
    // an older error out.
    if (const Error* key = PreallocationOf(error))
        return key;
    RecentErrors& ring = *PlaceOf(record).ring;
    // Declared outside the locked part so that the displaced error is released after Unlock. Its
    // release can run code that must not meet a held lock.
    Error previous;
    ring.lock.Lock();
    if (ring.count < RecentErrors::SLOTS)
        ++ring.count;
    // The counter runs on and its remainder picks the slot, while count stops at SLOTS. If SLOTS
    // were 4, the sixth error (counter 5) would replace the one in slot 1.
    Error* slot = &ring.entries[ring.counter % UInt64(RecentErrors::SLOTS)];
    ++ring.counter;
    previous = std::move(*slot);
    store(*slot);
    ring.lock.Unlock();
    // The slot is reused after SLOTS further errors on this thread, so the pointer is for prompt
    // use; whoever needs the error longer must copy it.
    return slot;
}

} // namespace

const Error* SystemImpl::SetCurrentError(const Error& error)
{
    return SetCurrent(error, [&error](Error& slot) { slot = error; });
}

const Error* SystemImpl::SetCurrentErrorMove(Error&& error)
{
    // The error is moved only if it reaches the ring. On the earlier returns of SetCurrent the
    // caller's object still holds it.
    return SetCurrent(error, [&error](Error& slot) { slot = std::move(error); });
}

const Error* SystemImpl::GetLastError()
{
    RecentErrors& ring = *PlaceOf(PeekCurrentCoreThread()).ring;
    ring.lock.Lock();
    // The counter names the next slot, so the last error lies one before it. Testing count first
    // keeps counter - 1 from wrapping around at zero. Preallocated errors and those set before the
    // start never enter the ring and are not found here.
    const Error* last = ring.count > 0 ? &ring.entries[(ring.counter - 1) % UInt64(RecentErrors::SLOTS)] : &EMPTY_ERROR;
    ring.lock.Unlock();
    return last;
}

void SystemImpl::SetDebugError(const void* key, const Error& error)
{
    // Ignored until the object system has started, so neither the key nor the error changes before
    // then.
    if (GetObjectSystemState() < Int32(OBJECT_SYSTEM_STATE::STARTED))
        return;
    ErrorPlace place = PlaceOf(GetCurrentCoreThread());
    *place.debugKey = key;
    // The key has been replaced already, so the same error set under a new key is found under that
    // one.
    if (*place.debugError == error)
        return;
    // The old error is released on return, when the new one is in place; code run by that release
    // reads the new state.
    Error previous = std::exchange(*place.debugError, error);
}

// Only the key of the last SetDebugError gets the error; another key or null yields an empty one.
// The result is a copy with its own reference.
Error SystemImpl::GetDebugError(const void* key)
{
    ErrorPlace place = PlaceOf(PeekCurrentCoreThread());
    if (!key || *place.debugKey != key)
        return Error();
    return *place.debugError;
}

void PrivateClearDebugError()
{
    ErrorPlace place = PlaceOf(PeekCurrentCoreThread());
    *place.debugKey = nullptr;
    // Moved out first, so the place is already empty when the error is released.
    Error previous = std::move(*place.debugError);
}

void PrivateClearRecentErrorsOfThread()
{
    CoreThread* record = PeekCurrentCoreThread();
    if (IsOwnRecord(record))
        ClearRecentErrors(record->recentErrors);
    // Cleared even when the thread has its own record, because errors may have gone to the
    // fallback ring before the record existed.
    ClearRecentErrors(t_fallbackErrors.ring);
}

DelegateBase* SystemImpl::SetDebugErrorObserver(DelegateBase& delegate)
{
    DelegateBase& observer = DebugErrorObserver();
    // The pointer returned here may be passed back in, and moving the observer onto itself is
    // avoided. For any other delegate the callable is taken over from the caller.
    if (&delegate != &observer)
        observer = std::move(delegate);
    return &observer;
}

void SystemImpl::ResetDebugErrorObserver()
{
    // Destroys the callable but not the delegate object, so DebugErrorObserver can still be used
    // afterwards.
    DebugErrorObserver().Destroy();
}

} // namespace zelvo

// The same reset is also run by g_debugErrorObserverAtExit, so ResetDebugErrorObserver has to bear
// being called more than once.
ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, &zelvo::SystemImpl::ResetDebugErrorObserver,
                      {".configuration"}, {".ApplicationImplDependency"})
