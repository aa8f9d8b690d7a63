// The framework start (its steps in their fixed order and the start-up report), the module-init job, the ordered
// framework shutdown, the framework's configuration variables, the start-up progress message and the helpers of
// the report.
#include "general.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <mutex>
#include <string>
#include <sys/stat.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "startup_seams.h"
#include "sys_posix/zelvo/posix_path.h"
#include "zelvo/allocator.h"
#include "zelvo/application.h"
#include "zelvo/atomicref.h"
#include "zelvo/closurejob.h"
#include "zelvo/corehooks.h"
#include "zelvo/corethread.h"
#include "zelvo/cpuid.h"
#include "zelvo/datetime.h"
#include "zelvo/errortypes.h"
#include "zelvo/formatargs.h"
#include "zelvo/jobqueue.h"
#include "zelvo/kernelfolders.h"
#include "zelvo/machine.h"
#include "zelvo/memoryglobals.h"
#include "zelvo/objectbase.h"
#include "zelvo/objectsystem.h"
#include "zelvo/registration.h"
#include "zelvo/spinlock.h"
#include "zelvo/streamconversion.h"
#include "zelvo/stringconversion.h"
#include "zelvo/threadservices.h"
#include "zelvo/timer.h"
#include "zelvo/url.h"

namespace zelvo
{

// ---------------------------------------------------------------------------------------------------------
// Configuration variables (the console's nine live in zelvo/system.h, registered beside the console)
// ---------------------------------------------------------------------------------------------------------

ZELVO_CONFIG_BOOL(g_useThreadAsMain, true, 0, "consider the calling thread to be the main thread");
// The value reaches the thread layer through initCoreThreads in ZelvoStart, after the
// configuration database has been filled from the arguments. The report prints the default job
// queue's own thread count, not this setting, so 0 here does not show up as 0 there.
ZELVO_CONFIG_INT(g_threadCount, 0, 0, 2048, 0,
                 "set the number of threads used\nnote that the number can be higher than the actual number of "
                 "cores\na value of 0 will utilize the real number of available cores");
// An empty value means no log file. OpenLogFile treats a name without a directory as relative to
// the temporary folder and not to the working directory.
ZELVO_CONFIG_STRING(g_logFile, "", 0,
                    "log all output to a file\nif no path is specified the log file will be created in the "
                    "temporary directory");
ZELVO_CONFIG_STRING(g_modulePath, "%{g_startupPath}", 0,
                    "override the default module path. it can contain multiple entries. use ';' as delimiter.");
ZELVO_CONFIG_STRING(g_additionalModulePath, "", 0,
                    "additional module path(s). it can contain multiple entries. use ';' as delimiter.");
ZELVO_CONFIG_STRING(g_modulePositives, "", 0,
                    "list of modules that will exclusively be loaded (do not include path or suffix). use ';' as "
                    "delimiter.");
ZELVO_CONFIG_STRING(g_moduleNegatives, "", 0,
                    "list of modules that will not be loaded (do not include path or suffix). use ';' as "
                    "delimiter.");
ZELVO_CONFIG_BOOL(g_moduleDiagnostic, true, 0, "enable/disable diagnostic messages of module loading.");
ZELVO_CONFIG_BOOL(g_openGlDiagnostic, true, 1, "enable/disable diagnostic messages of OpenGL.");
ZELVO_CONFIG_BOOL(g_startupDiagnostic, true, 1, "enable/disable diagnostic messages of Startup process.");
// Any non-empty value makes both the start and the shutdown delete the folders "dc" and
// "description.db" below the preference folder; see HandleExternalResourceDatabase.
ZELVO_CONFIG_STRING(g_externalDbPath, "", 1,
                    "External resource installation path (absolute). Use to edit external resources.");
ZELVO_CONFIG_BOOL(g_shutdownDiagnostic, true, 0, "enable/disable diagnostic shutdown output");
ZELVO_CONFIG_BOOL(g_moduleLoadTiming, false, 0, "Output for module load and initialization timing");
// Looked at only after the object system has started, so code that runs in the earlier steps of
// ZelvoStart has already passed when the wait begins.
ZELVO_CONFIG_BOOL(g_waitForDebugger, false, 1, "wait after launch for the debugger");

ZELVO_ATTRIBUTE_ID_REGISTER(g_machineInfoProcessorArchitecture, "net.zelvo.machineinfo.processorarchitecture");

namespace
{

constexpr const Char* ALLOC_HELP =
    "Set the memory model.\n'c' uses standard malloc/free calls (memory leaks will only be shown in debug "
    "builds).\n'debug' tracks memory leaks and adds memory protection.\n'release' is a fast implementation without "
    "any checks.";

// Points to a string literal at all times, so nobody frees it. ZelvoStart sets it before the
// memory globals and the threads are brought up; until then it reads "release".
constinit const Char* g_memoryModel = "release";

// The message (when given) as a plain line, then the critical "Stop" line with the caller's place.
Bool Stop(const Char* message, Int line, const Char* file)
{
    // A null message leaves only the "Stop" line, for failures where the caller has no text of its
    // own to add.
    if (message)
        OutputText(OUTPUT::DIAGNOSTIC, message, 0, nullptr);
    OutputText(OUTPUT::CRITICAL | OUTPUT::HEADER, "Stop", line, file);
    // The constant false lets a Bool function report and fail in one return statement. Callers
    // that carry on after the report, such as LoadAndInitializeModules, drop it.
    return false;
}
// Has to be a macro: __LINE__ and __FILE__ must expand where the failure is noticed, not inside
// Stop.
#define ZELVO_START_STOP(message) Stop(message, __LINE__, __FILE__)

Bool ReportStartError(Int line, const Char* file)
{
    return Stop("Error initializing ZelvoStart().", line, file);
}
#define ZELVO_START_ERROR() ReportStartError(__LINE__, __FILE__)

// All folder questions of this unit go through here, so they share one module id and one binary
// record and differ only in the kind.
Result<Url> KernelUrl(APPLICATION_URLTYPE kind)
{
    return Application::PrivateGetUrl(kind, "net.zelvo.kernel", &g_zelvo);
}

// Reads the slot's bytes as a String, so the slot must hold a constructed String.
// FrameworkShutdown therefore makes its last read of g_externalDbPath before it frees the
// configuration database.
String TextOfString(const ConfigStringSlot& slot)
{
    return *reinterpret_cast<const String*>(&slot);
}

// Folds a failed conversion and an empty path into one empty string, so callers need a single test
// before they hand the path to the system.
std::string SystemPathOf(const Url& url)
{
    BaseArray<Char> path;
    if (!EarlySystemPath(url, path) || path.IsEmpty())
        return std::string();
    return std::string(path.GetFirst());
}

void Line(const Char* text)
{
    OutputText(OUTPUT::DIAGNOSTIC, text, 0, nullptr);
}

} // namespace

const Char* GetMemoryModelName()
{
    return g_memoryModel;
}

// ---------------------------------------------------------------------------------------------------------
// Text conversions
// ---------------------------------------------------------------------------------------------------------

std::string Utf16ToUtf8(const Utf16Char* text)
{
    // A null text gives the same empty result as an empty one. Nothing here reports bad input; it
    // is replaced while converting.
    std::string result;
    if (!text)
        return result;
    // Appends one code point in the shortest UTF-8 form. The caller passes no surrogates and
    // nothing above 0x10FFFF, which is why the last branch needs no upper limit.
    auto put = [&result](UInt32 c)
    {
        if (c < 0x80)
            result += char(c);
        else if (c < 0x800)
        {
            result += char(0xC0 | (c >> 6));
            result += char(0x80 | (c & 0x3F));
        }
        else if (c < 0x10000)
        {
            // For example 0x20AC: the top four bits give E2, the middle six give 82 and the low
            // six give AC.
            result += char(0xE0 | (c >> 12));
            result += char(0x80 | ((c >> 6) & 0x3F));
            result += char(0x80 | (c & 0x3F));
        }
        else
        {
            result += char(0xF0 | (c >> 18));
            result += char(0x80 | ((c >> 12) & 0x3F));
            result += char(0x80 | ((c >> 6) & 0x3F));
            result += char(0x80 | (c & 0x3F));
        }
    };
    for (const Utf16Char* unit = text; *unit; ++unit)
    {
        const UInt32 c = *unit;
        // The current unit is not the terminator, so unit[1] is at worst the terminator itself,
        // which fails the range test. A high surrogate at the very end thus falls through to the
        // replacement character.
        if (c >= 0xD800 && c < 0xDC00 && unit[1] >= 0xDC00 && unit[1] < 0xE000)
        {
            // Each half carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600, which put writes as F0 9F 98 80.
            put(0x10000 + ((c - 0xD800) << 10) + (UInt32(unit[1]) - 0xDC00));
            // Skips the low half of the pair; without it the loop would meet that half again and
            // add a replacement character after the right one.
            ++unit;
        }
        else if (c >= 0xD800 && c < 0xE000)
            put(0xFFFD);
        else
            put(c);
    }
    return result;
}

// Decodes strictly and never fails: a byte that does not begin a well-formed sequence becomes one
// U+FFFD, and decoding resumes at the very next byte. A broken sequence therefore costs one
// replacement per byte but cannot swallow valid text behind it.
std::u16string Utf8ToUtf16(const Char* text)
{
    std::u16string result;
    if (!text)
        return result;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t at = 0;
    const size_t length = std::strlen(text);
    while (at < length)
    {
        const unsigned char lead = bytes[at];
        UInt32 c = 0xFFFD;
        size_t count = 1;
        size_t need = 0;
        // The smallest code point that needs this many bytes. It exposes overlong forms: E0 80 80
        // decodes to 0, which is below 0x800, so it is refused and yields three replacement
        // characters.
        UInt32 minimum = 0;
        if (lead < 0x80)
            c = lead, need = 0;
        else if (lead >= 0xC2 && lead < 0xE0)
            c = lead & 0x1F, need = 1, minimum = 0x80;
        else if (lead >= 0xE0 && lead < 0xF0)
            c = lead & 0x0F, need = 2, minimum = 0x800;
        else if (lead >= 0xF0 && lead < 0xF5)
            c = lead & 0x07, need = 3, minimum = 0x10000;
        else
            need = SIZE_MAX;
        // SIZE_MAX marks a byte that cannot lead a sequence. It must be sorted out before the sum
        // below, where at + SIZE_MAX would wrap to at - 1 and pass the length test.
        if (need == SIZE_MAX)
            c = 0xFFFD;
        else
        {
            // A coarse test that lets the sequence reach one byte past the end; the loop has the
            // exact one. For the two bytes E2 82, need is 2 and 0 + 2 < 3 passes, then i = 2 meets
            // the end and the sequence is invalid.
            Bool valid = at + need < length + 1;
            for (size_t i = 1; valid && i <= need; ++i)
            {
                if (at + i >= length || (bytes[at + i] & 0xC0) != 0x80)
                    valid = false;
                else
                    c = (c << 6) | (bytes[at + i] & 0x3F);
            }
            // Besides overlong forms, this refuses encoded surrogates, which would otherwise put
            // unpaired halves into the UTF-16 result, and values that no surrogate pair can
            // express.
            if (valid && (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)))
                valid = false;
            if (valid)
                count = need + 1;
            else
                c = 0xFFFD;
        }
        if (c >= 0x10000)
        {
            // The reverse of the pairing in Utf16ToUtf8: 0x1F600 less 0x10000 is 0xF600, whose
            // upper ten bits give D83D and whose lower ten give DE00.
            result += char16_t(0xD800 + ((c - 0x10000) >> 10));
            result += char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
        }
        else
            result += char16_t(c);
        // count stays 1 unless a whole sequence was accepted, so the loop moves forward on every
        // input.
        at += count;
    }
    return result;
}

// ---------------------------------------------------------------------------------------------------------
// Helpers of the report
// ---------------------------------------------------------------------------------------------------------

namespace
{

// The stored value of the key when it is a T (probed through a Data of T's type).
template <typename T> const T* LookUp(const DataDictionary& info, const AttributeId& attribute, Error* error)
{
    Result<Data> key = MakeAttributeKey(attribute);
    if (!key)
    {
        // error may be null here, as LookUpOrDefault passes it; all failures then look alike to
        // the caller, as a null result.
        if (error)
            *error = key.GetError();
        return nullptr;
    }
    const Data* stored = info.PrivateGetData(key.GetValue());
    if (!stored)
    {
        if (error)
            *error = IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "The dictionary has no entry for the key.");
        return nullptr;
    }
    // The probe's value is never used. It only supplies the type description of T, against which
    // the stored value is checked.
    Data probe;
    if (!SetDataValue<T>(probe, T{}))
    {
        if (error)
            *error = CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        return nullptr;
    }
    // The result points at the value held by the dictionary's entry, so it is good only while the
    // dictionary keeps that entry. LookUpResult and LookUpOrDefault copy it before they return.
    const void* value = Data::GetPtr(*stored, probe.GetType().GetPointer());
    if (!value && error)
        *error = CreateIllegalStateError(ZELVO_SOURCE_LOCATION);
    return static_cast<const T*>(value);
}

// The stored value of the key when it can be read as type.
template <typename T>
const T* LookUpTyped(const DataDictionary& info, const AttributeId& attribute, const DataTypeImpl* type, Error* error)
{
    // Unlike LookUp, this needs a non-null error. The caller names the data type itself, and T has
    // to be the C++ type behind it, since the cast at the end checks nothing.
    Result<Data> key = MakeAttributeKey(attribute);
    if (!key)
    {
        *error = key.GetError();
        return nullptr;
    }
    const Data* stored = info.PrivateGetData(key.GetValue());
    if (!stored)
    {
        *error = IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "The dictionary has no entry for the key.");
        return nullptr;
    }
    const void* value = Data::GetPtr(*stored, type);
    if (!value)
        *error = CreateIllegalStateError(ZELVO_SOURCE_LOCATION);
    return static_cast<const T*>(value);
}

template <typename T> Result<T> LookUpResult(const DataDictionary& info, const AttributeId& attribute)
{
    Error error;
    const T* value = LookUp<T>(info, attribute, &error);
    if (!value)
        return error;
    return *value;
}

// A missing entry, an entry of another type and a lack of memory all lead to the fallback. Without
// a fallback the answer is a default T: 0 for a count, an empty text for a String.
template <typename T> T LookUpOrDefault(const DataDictionary& info, const AttributeId& attribute, const T* fallback)
{
    const T* value = LookUp<T>(info, attribute, nullptr);
    if (value)
        return *value;
    return fallback ? *fallback : T{};
}

} // namespace

Result<String> GetMachineInfoOsVersion(const DataDictionary& info)
{
    return LookUpResult<String>(info, g_machineInfoOsVersion);
}
Result<String> GetMachineInfoLanguages(const DataDictionary& info)
{
    // The text form of the id array: "{en-US,de-DE}", "nullptr" when it is empty.
    Error error;
    const CowArrayRef<Id>* languages =
        LookUpTyped<CowArrayRef<Id>>(info, g_machineInfoLanguages, &GetMachineInfoLanguagesDataType(), &error);
    if (!languages)
        return error;
    if (languages->GetCount() == 0)
        return StringFromCString("nullptr");
    String text = StringFromCString("{");
    Bool first = true;
    for (const Id& language : languages->GetBlock())
    {
        // The comma goes before every element but the first, so no trailing one has to be removed.
        // A partly built list is given up as soon as one append fails.
        if ((!first && !text.AppendUtf8(",")) || !text.AppendUtf8(language.GetText(), language.GetLength()))
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        first = false;
    }
    if (!text.AppendUtf8("}"))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    return text;
}
Int32 GetMachineInfoProcessorCount(const DataDictionary& info, const Int32* defaultValue)
{
    return LookUpOrDefault<Int32>(info, g_machineInfoNumberOfProcessors, defaultValue);
}
Int32 GetMachineInfoPhysicalCoreCount(const DataDictionary& info, const Int32* defaultValue)
{
    return LookUpOrDefault<Int32>(info, g_machineInfoNumberOfPhysicalCores, defaultValue);
}
String GetMachineInfoProcessorName(const DataDictionary& info, const String* defaultValue)
{
    return LookUpOrDefault<String>(info, g_machineInfoProcessorName, defaultValue);
}
String GetMachineInfoProcessorArchitecture(const DataDictionary& info, const String* defaultValue)
{
    return LookUpOrDefault<String>(info, g_machineInfoProcessorArchitecture, defaultValue);
}
Result<String> GetMachineInfoComputerName(const DataDictionary& info)
{
    return LookUpResult<String>(info, g_machineInfoComputerName);
}
Result<String> GetMachineInfoUniqueOsId(const DataDictionary& info)
{
    return LookUpResult<String>(info, g_machineInfoUniqueOsIdentifier);
}
Result<Id> GetMachineInfoUniqueOsIdSource(const DataDictionary& info)
{
    return LookUpResult<Id>(info, g_machineInfoUniqueOsIdentifierSource);
}
// Separates "no usable clock" from a real value by an error, also when an entry exists but is zero
// or negative. The report then leaves out its CPU speed line instead of printing 0.
Result<Float64> GetMachineInfoProcessorFrequency(const DataDictionary& info)
{
    Result<DataType> type = GetDataType(Id::FromLiteral("float64"));
    if (!type)
        return type.GetError();
    Error error;
    const Float64* value =
        LookUpTyped<Float64>(info, g_machineInfoProcessorFrequency, type.GetValue().GetPointer(), &error);
    if (!value)
        return error;
    // A clock that could not be read is stored as 0.
    if (*value <= 0.0)
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "The processor clock could not be read.");
    return *value;
}

// Both a null argument and an empty reference print as "nullptr", so ToString is called on an
// existing object only.
void FormatObjectArgument(String& result, const void* value, const FormatStatement*)
{
    const ObjectRef* object = static_cast<const ObjectRef*>(value);
    if (!object || !*object)
    {
        result = StringFromCString("nullptr");
        return;
    }
    result = object->ToString();
}

// Formatters return nothing, so failed appends are dropped and the text comes out shorter.
// PrintStartupReport notices such a loss through its allocation watch. An empty list prints as
// "{}", an empty reference within the list as "nullptr".
void FormatLanguageListArgument(String& result, const void* value, const FormatStatement*)
{
    const BaseArray<LanguageRef>* languages = static_cast<const BaseArray<LanguageRef>*>(value);
    String text = StringFromCString("{");
    if (languages)
    {
        Bool first = true;
        for (const LanguageRef& language : *languages)
        {
            if (!first)
                (void)text.AppendUtf8(",");
            first = false;
            if (language)
                (void)text.Append(language.ToString());
            else
                (void)text.AppendUtf8("nullptr");
        }
    }
    (void)text.AppendUtf8("}");
    result = std::move(text);
}

void FormatFloat64Argument(String& result, const void* value, const FormatStatement*)
{
    result = String::FloatToString(value ? *static_cast<const Float64*>(value) : 0.0);
}

// Hands out the string's internal characters without copying them, so the string has to outlive
// the use of the block.
Block<const Char> GetCStringChars(const CString& string)
{
    return string.GetInternalData();
}

// A block without storage is replaced by an empty literal, so FromBytes gets a valid pointer. A
// failed allocation gives an empty string, which the caller cannot tell from empty input.
CString CStringFromChars(Block<const Char> chars)
{
    Result<CString> made = CString::FromBytes(chars.GetFirst() ? chars.GetFirst() : "", chars.GetCount());
    return made ? std::move(made.GetValue()) : CString();
}

// A null error still prints an empty line, so a caller can pass on an error pointer without
// testing it.
void OutputErrorText(const Error* error)
{
    if (!error)
    {
        Line("");
        return;
    }
    OutputString(OUTPUT::DIAGNOSTIC, ErrorToString(*error), 0, nullptr);
}

// ---------------------------------------------------------------------------------------------------------
// Start-up progress and machine messages
// ---------------------------------------------------------------------------------------------------------

Result<void> NotifyMachineMessage(const ObservableRef& observable, const ObjectRef& machine,
                                  const DataDictionary& message)
{
    // With no observable there is nobody to tell, which counts as success. A caller must not read
    // OK as proof that the message was received.
    if (!observable)
        return OK;
    // Holds the addresses of the caller's objects and lives on this stack frame, so observers can
    // rely on the argument only during the call.
    const MachineMessage argument{&machine, &message};
    return observable.Notify(&argument);
}

// Sends a message with two entries: the message id, set to the stage id, and the stage text.
// Progress is only for display, so any failure on the way drops the message silently and the start
// goes on.
void SetStartupProgress(const String& text)
{
    const MachineRef machine = Machines::GetLocal();
    DataDictionary message;
    Result<Data> idKey = MakeInternedIdData(Id::FromLiteral("net.zelvo.msg.id"));
    Result<Data> idValue = MakeInternedIdData(Id::FromLiteral("net.zelvo.msg.initialization.stage"));
    Result<Data> textKey = MakeInternedIdData(Id::FromLiteral("net.zelvo.msg.initialization.stage.text"));
    if (!idKey || !idValue || !textKey)
        return;
    Data textValue;
    if (!SetDataValue<String>(textValue, text) || !message.SetData(idKey.GetValue(), idValue.GetValue()) ||
        !message.SetData(textKey.GetValue(), textValue))
        return;
    (void)NotifyMachineMessage(machine.ObservablePrivateSplashMessageReceived(false), machine.GetObject(), message);
}

// ---------------------------------------------------------------------------------------------------------
// Module name texts, processor names, flush-to-zero, Url slots
// ---------------------------------------------------------------------------------------------------------

BaseArray<CString>& GetModuleNameTexts()
{
    // Allocated once and never deleted, so ids made from these texts do not lose them to static
    // destruction. RegisterExecutable adds to the list.
    static BaseArray<CString>* texts = new BaseArray<CString>; // emptied by the shutdown, kept past static exit
    return *texts;
}

void SetFlushToZero(Bool on)
{
    // This can only switch the mode on; passing false leaves the thread's present setting as it is
    // and does not clear it.
    if (!on)
        return;
#if defined(__x86_64__) || defined(__i386__)
    // Sets two bits of the SSE control register: 0x8000 turns denormal results into zero, 0x40
    // treats denormal operands as zero. The register belongs to the calling thread, so each thread
    // that wants the mode has to make its own call. Elsewhere than on x86 the function does
    // nothing.
    _mm_setcsr(_mm_getcsr() | 0x8000);
    _mm_setcsr(_mm_getcsr() | 0x40);
#endif
}

void PrivateReleaseAndClearRef(Url* slot)
{
    if (slot && !slot->IsEmpty())
        slot->Reset();
}

// ---------------------------------------------------------------------------------------------------------
// Framework start
// ---------------------------------------------------------------------------------------------------------

void WaitForDebugger()
{
    // The wait has no time limit: the start stays here until the check, either the seam's or the
    // platform's, sees a debugger.
    Line("Process is now waiting for a debugger to continue...");
    // Nothing signals the wait: each round is a pause of the poll interval.
    while (!(g_startupSeams.debuggerAttached ? g_startupSeams.debuggerAttached() : IsDebuggerAttached()))
    {
        Line("...waiting for debugger...");
        CoreThreadSleep(g_startupSeams.debuggerPollSeconds, 0.0);
    }
    Line("...debugger found");
}

// Resolves the configured name to a path, opens it and makes it the console's log. A failure costs
// a warning but never the start. An existing file is emptied by the open mode.
void OpenLogFile()
{
    const String name = TextOfString(g_logFile);
    if (name.IsEmpty())
        return;
    Result<Url> url = Url::FromString(name);
    // A bare "run.txt" ends up as run.txt in the temporary folder, while a name with a directory
    // is taken as given. If the temporary folder is not available, url turns into an error and the
    // warning below reports it.
    if (url && url.GetValue().GetDirectory().IsEmpty())
    {
        Result<Url> temp = KernelUrl(APPLICATION_URLTYPE::TEMP_DIR);
        if (temp && temp.GetValue().Append(name))
            url = temp.GetValue();
        else if (temp)
            url = CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        else
            url = temp.GetError();
    }
    // For the messages only: when no url could be made, the warning still shows the name the user
    // wrote.
    String text = url ? url.GetValue().ToString() : name;
    const std::string path = url ? SystemPathOf(url.GetValue()) : std::string();
    FILE* file = path.empty() ? nullptr : std::fopen(path.c_str(), "w+b");
    if (file)
    {
        struct stat status
        {
        };
        // The name may lead to a device or a pipe. Asking the open descriptor, not the path, makes
        // sure that the answer concerns the file that was really opened.
        if (::fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode))
        {
            std::fclose(file);
            file = nullptr;
        }
    }
    if (!file)
    {
        ZELVO_OUTPUT(OUTPUT::WARNING | OUTPUT::HEADER, "Could not create log file @", text);
        return;
    }
    // The new file is installed first and the old one closed afterwards, so the console never
    // holds a closed file. Closing is skipped if both are the same handle.
    FILE* previous = SetConsoleLogFile(file);
    if (previous && previous != file)
        std::fclose(previous);
    ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "Output logged to       : @", text);
}

Result<void> CreatePreferenceDirectory()
{
    Result<Url> prefs = KernelUrl(APPLICATION_URLTYPE::PREFS_DIR);
    if (!prefs)
        return prefs.GetError();
    // A preference folder that is a link to a folder is the user's folder.
    Url folder;
    // Three outcomes follow: an existing folder is accepted, a missing one is created, and
    // anything else, such as a plain file of that name, is an error and stays untouched.
    const IODETECT kind = prefs.GetValue().IoDetectFollowingLinks(folder);
    if (kind == IODETECT::DIRECTORY)
        return OK;
    if (kind == IODETECT::NONEXISTENT)
        return prefs.GetValue().IoCreateDirectory(true);
    return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "Could not create preference directory");
}

// Deletes only below a non-empty absolute preference folder, so that an empty answer can never make "dc" a path
// of the working directory; plain files of either name stay.
void HandleExternalResourceDatabase()
{
    // Called near the end of the start and again during the shutdown. Both calls need the
    // configuration variable and the application's folder answers, so they must lie within the
    // lifetime of both.
    const String path = TextOfString(g_externalDbPath);
    if (path.IsEmpty())
        return;
    ZELVO_OUTPUT(OUTPUT::WARNING | OUTPUT::HEADER, "External resource database mode active (@)", path);
    Result<Url> prefs = KernelUrl(APPLICATION_URLTYPE::PREFS_DIR);
    if (!prefs)
    {
        OutputErrorText(prefs.GetError());
        return;
    }
    const std::string folder = SystemPathOf(prefs.GetValue());
    if (folder.empty() || folder[0] != '/')
    {
        const Error error = CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "The preference folder is not absolute.");
        OutputErrorText(&error);
        return;
    }
    // The two names are handled independently: a failure with the first is printed and the second
    // is still tried.
    for (const Char* name : {"dc", "description.db"})
    {
        Url entry = prefs.GetValue();
        Result<void> appended = entry.Append(name);
        if (!appended)
        {
            OutputErrorText(appended.GetError());
            continue;
        }
        // A missing folder is skipped without a message, so the second call at shutdown stays
        // quiet when nothing was created in between.
        if (entry.IoDetect() != IODETECT::DIRECTORY)
            continue;
        Result<void> deleted = entry.IoDelete(false, true);
        if (!deleted)
            OutputErrorText(deleted.GetError());
    }
}

namespace
{

// The application's machine information, or an empty dictionary (every lookup then answers its error).
DataDictionary MachineInfo()
{
    Result<DataDictionary> info = Application::GetMachineInfo();
    return info ? info.GetValue() : DataDictionary();
}

// Puts the error's text where the value would stand, so one unreadable machine property costs
// neither its line nor the rest of the report.
String TextOrError(const Result<String>& value)
{
    return value ? value.GetValue() : ErrorToString(value.GetError());
}

// The report's architecture line is one fixed text, the architecture family, whatever the build's word size.
constexpr const Char* BINARY_ARCHITECTURE = "x86";

Bool PrintUrlLine(const Char* format, APPLICATION_URLTYPE kind)
{
    Result<Url> url = KernelUrl(kind);
    if (!url)
        return false;
    ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, format, url.GetValue().ToString());
    return true;
}

// The 27 lines of the start-up report; false for a failed folder request, language list or formatting.
Bool PrintStartupReportLines()
{
    const LocalDateTime now = LocalDateTime::GetNow();
    ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "Application start      : @", LocalDateTime::Format(now, "%x at %X"));
    ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "Executable (T)         : @ Bit", Int32(64));
    Int64 version = 0;
    String build;
    Result<void> versioned = Application::GetVersion(version, build);
    if (versioned)
        ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "Version / Build        : @ / @", Application::FormatVersionString(version),
                     build);
    else
        Line("Version / Build        : not available");
    const Bool debugger = g_startupSeams.debuggerAttached ? g_startupSeams.debuggerAttached() : IsDebuggerAttached();
    ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "Debugger               : @", debugger ? "available" : "not available");
    ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "Memory model           : @", GetMemoryModelName());
    // The chain prints in the order written and stops at the first folder that cannot be found;
    // lines already printed remain, and the failed report fails the start.
    if (!PrintUrlLine("Startup path           : @", APPLICATION_URLTYPE::STARTUP_DIR) ||
        !PrintUrlLine("Application path       : @", APPLICATION_URLTYPE::APPLICATION) ||
        !PrintUrlLine("Application executable : @", APPLICATION_URLTYPE::APP_EXECUTABLE) ||
        !PrintUrlLine("Resource path          : @", APPLICATION_URLTYPE::RESOURCE_DIR) ||
        !PrintUrlLine("Library path           : @", APPLICATION_URLTYPE::LIBRARY_DIR))
        return false;
    String modules = StringFromCString("Module path(s)         : ");
    Bool first = true;
    for (const Url& path : GetModuleSearchLists().modulePaths)
    {
        if (!first && !modules.AppendUtf8("; "))
            return false;
        first = false;
        if (!modules.Append(path.ToString()))
            return false;
    }
    OutputString(OUTPUT::DIAGNOSTIC, modules, 0, nullptr);
    if (!PrintUrlLine("Temporary path         : @", APPLICATION_URLTYPE::TEMP_DIR) ||
        !PrintUrlLine("Prefs path             : @", APPLICATION_URLTYPE::PREFS_DIR) ||
        !PrintUrlLine("Global Prefs path      : @", APPLICATION_URLTYPE::GLOBALPREFS_DIR))
        return false;
    const DataDictionary info = MachineInfo();
    ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "OS version             : @", TextOrError(GetMachineInfoOsVersion(info)));
    ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "OS languages           : @", TextOrError(GetMachineInfoLanguages(info)));
    Result<BaseArray<LanguageRef>> languages = Resource::GetAllLanguages();
    if (!languages)
        return false;
    const FormatArgument languageList =
        MakeFormatArgumentWithFormatter(&languages.GetValue(), &FormatLanguageListArgument);
    OutputFormattedString(OUTPUT::DIAGNOSTIC, FormatWithArgs("App languages          : @", 1, &languageList), 0,
                          nullptr);
    const LanguageRef current = Resource::GetCurrentLanguage();
    ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "Startup language       : @", GetLanguageId(&current));
    const Int32 zero = 0;
    const Int32 logical = GetMachineInfoProcessorCount(info, &zero);
    const Int32 physical = GetMachineInfoPhysicalCoreCount(info, &zero);
    // The line is left out only if both counts are unknown. With one of them known, the other
    // prints as 0.
    if (logical != 0 || physical != 0)
    {
        const String unknown = StringFromCString("Unknown");
        const String empty;
        const String name = GetMachineInfoProcessorName(info, &unknown);
        const String architecture = GetMachineInfoProcessorArchitecture(info, &empty);
        String shown;
        if (architecture.IsPopulated())
        {
            shown = StringFromCString(" (");
            (void)shown.Append(architecture);
            (void)shown.AppendUtf8(")");
        }
        // Physical cores come first and logical processors in brackets: 8 cores with 16 logical
        // processors print as "8(16)x", followed by the name. An unknown architecture leaves the
        // last field empty, without brackets.
        ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "Processor              : @(@)x @ @", physical, logical, name, shown);
    }
    ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "Binary Architecture    : @", BINARY_ARCHITECTURE);
    ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "Computer name          : @", TextOrError(GetMachineInfoComputerName(info)));
    Result<Id> source = GetMachineInfoUniqueOsIdSource(info);
    // The id's text comes with a length, while StringFromCString wants a terminated string. The
    // temporary std::string supplies the terminator and lives until the end of the full
    // expression, long enough for the copy.
    const String sourceText = source ? StringFromCString(std::string(source.GetValue().GetText(),
                                                                     size_t(source.GetValue().GetLength()))
                                                             .c_str())
                                     : ErrorToString(source.GetError());
    ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "Unique OS identifier   : @ [@]", TextOrError(GetMachineInfoUniqueOsId(info)),
                 sourceText);
    ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "Thread Count           : @", JobQueueInterface::GetThreadCount(GetDefaultJobQueue()));
    Result<Float64> frequency = GetMachineInfoProcessorFrequency(info);
    if (frequency)
    {
        const FormatArgument speed = MakeFormatArgumentWithFormatter(&frequency.GetValue(), &FormatFloat64Argument);
        OutputFormattedString(OUTPUT::DIAGNOSTIC, FormatWithArgs("CPU Speed (MHz)        : @", 1, &speed), 0,
                              nullptr);
    }
    Line("Application Type       : Modular");
    String arguments = StringFromCString("Command line arguments : ");
    const Id& application = System::GetApplicationId();
    const Int count = Application::GetCommandLineArgCount();
    // For these three application ids a fixed text stands in for the real arguments, which are
    // then not printed at all.
    if (application == Id::FromLiteral("net.zelvo.application.brisklet_dll") ||
        application == Id::FromLiteral("net.zelvo.application.brisklet_static") ||
        application == Id::FromLiteral("net.zelvo.application.qorplayer"))
        (void)arguments.AppendUtf8("Brisklet arguments");
    else if (count == 0)
        (void)arguments.AppendUtf8("none");
    else
    {
        for (Int index = 0; index < count; ++index)
        {
            // Each argument is quoted and followed by a space, so one that contains blanks stays
            // recognizable: the arguments a and "b c" print as "a" "b c". Quotes inside an
            // argument are not escaped.
            if (!arguments.AppendUtf8("\"") || !arguments.Append(Application::GetCommandLineArg(index)) ||
                !arguments.AppendUtf8("\" "))
                return false;
        }
    }
    OutputString(OUTPUT::DIAGNOSTIC, arguments, 0, nullptr);
    Line("");
    return true;
}

// The report; false also when the calling thread's allocator refused a block while it was written: a text that
// could not be made prints empty or as the console's failure line, so the report would lack its value.
Bool PrintStartupReport()
{
    // Has to exist before the first line is written, and is asked after the last, so that it
    // covers every text of the report.
    const RefusedAllocationWatch watch;
    const Bool printed = PrintStartupReportLines();
    return printed && !watch.Seen();
}

// Creates the stubs for the frameworks that the kernel module lists, then for the kernel module
// itself. An id that this binary does not contain is passed over and is no failure. ZelvoStart
// runs this before any other step.
Bool FrameworkStubs()
{
    Block<const Id> ids;
    ModuleInfo::GetModuleIdList(g_kernelModule, ids);
    for (const Id& id : ids)
    {
        if (ModuleInfo* framework = FindEntityById(g_zelvo, id))
        {
            if (!CreateUnresolvedStubs(*framework))
                return false;
        }
    }
    return CreateUnresolvedStubs(g_kernelModule);
}

// An unavailable preference folder is tolerated, with a message, and the start goes on without
// preferences. Once the folder exists, failing to write the language file is an error that ends
// the start.
Bool HandlePreferences()
{
    Result<void> created = CreatePreferenceDirectory();
    if (!created)
    {
        ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "Could not create preference directory: @", ErrorToString(created.GetError()));
        return true;
    }
    Result<Url> prefs = KernelUrl(APPLICATION_URLTYPE::PREFS_DIR);
    if (!prefs)
        return false;
    Url language = prefs.GetValue();
    if (!language.Append(LANGUAGE_PREFERENCE_FILE))
        return false;
    Url file;
    // The file is written only when there is none, also looking through links, so an existing
    // language choice is never overwritten.
    if (language.IoDetectFollowingLinks(file) != IODETECT::FILE)
    {
        if (!Resource::WriteLanguagePrf(Resource::GetCurrentLanguage()))
            return false;
    }
    const Id type = PrivateGetStoredApplicationType();
    // Only these two stored types may be replaced, and only if kesp.txt lies in the preference
    // folder; any other stored type is kept.
    if (type == Id::FromLiteral("net.zelvo.application.unknown") || type == Id::FromLiteral("net.zelvo.application.pv3"))
    {
        Url variant = prefs.GetValue();
        Url file;
        if (variant.Append("kesp.txt") && variant.IoDetectFollowingLinks(file) == IODETECT::FILE)
            PrivateSetStoredApplicationType(Id::FromLiteral("net.zelvo.application.kesp"));
    }
    return true;
}

// Initializes the host's core framework first, if it has one, and then registers the host binary
// as a module. It answers true in every case: failures are at most reported, and ZelvoStart goes
// on without looking at the result.
Bool RegisterHost(BinaryRecord* host, Block<const Id> firstIds, Block<const Id> secondIds)
{
    if (ModuleInfo* framework = FindEntityById(*host, Id::FromLiteral("net.zelvo.core.framework")))
    {
        if (ComputeInterfaceSignatures(*framework) && RegisterModule(*framework))
        {
            if (!ResolveAndInitialize())
                ZELVO_START_STOP(nullptr);
        }
    }
    // A host without a name has nothing to be registered under, so it takes part only through its
    // framework above.
    if (!host->binaryName.IsEmpty())
        (void)RegisterDynamicModule(*host, host->binaryName, nullptr, nullptr, firstIds, secondIds);
    return true;
}

Bool RegisterExecutable(Block<const Id> firstIds, Block<const Id> secondIds)
{
    Result<Url> executable = KernelUrl(APPLICATION_URLTYPE::APP_EXECUTABLE);
    if (!executable)
        return false;
    // The binary's own name becomes the module id; a binary without a name is registered as
    // "core".
    Result<CString> text = g_zelvo.binaryName.IsEmpty()
                               ? CString::FromBytes("core")
                               : CString::FromBytes(g_zelvo.binaryName.GetText(), g_zelvo.binaryName.GetLength());
    if (!text)
        return false;
    BaseArray<CString>& texts = GetModuleNameTexts();
    if (!texts.Append(text.GetValue()))
        return false;
    // The id is made from the list's element and not from the local text, because the element
    // outlives this function. FrameworkShutdown empties the list only after the modules are
    // unloaded.
    const CString& kept = texts[texts.GetCount() - 1];
    Id moduleId;
    if (!Id::Init(moduleId, kept.GetText(), kept.GetLength(), false))
        return false;
    // The registration reports its own failures and the start goes on without the module, but not without the
    // memory to register it: the executable's modules would be missing from a start that answers success.
    Result<void> registered = RegisterDynamicModule(g_zelvo, moduleId, &executable.GetValue(), nullptr, firstIds, secondIds);
    return registered || GetErrorKind(registered.GetError()) != CORE_ERROR::OUT_OF_MEMORY;
}

} // namespace

// Runs the start in a fixed order in which later steps use earlier ones: the configuration before
// the memory model and the threads that it selects, these before the object system, and that
// before anything that asks the Application interface. The first fatal failure returns false, and
// nothing already started is undone here.
Bool ZelvoStart(Int32 argc, const Utf16Char* const* argv, SystemTableInitializer initializer, BinaryRecord* host,
                Block<const Id> firstIds, Block<const Id> secondIds)
{
    StartupTrace("S1");
    if (!FrameworkStubs())
        return false;
    StartupTrace("S2");
    // Without an initializer all four bits are set.
    const UInt64 flags = initializer ? initializer() : 15;
    StartupTrace("S3");
    // Bits 2, 1 and 4 are handed over inverted, so a set bit passes false. With 15 all three
    // arguments are false; with 11 only the last one is true. Bit 8 is not used here but decides
    // about HandlePreferences further down.
    if (!g_startupSeams.initConfigurationDatabase(argc, argv, (flags & 2) == 0, (flags & 1) == 0, (flags & 4) == 0))
        return ZELVO_START_STOP("Error initializing configuration database");
    StartupTrace("S4");
    const Bool helpMode = g_startupSeams.isHelpMode();
    // Keeps the start's ordinary output out of the help text. LoadAndInitializeModules switches
    // the console on again just before it prints the help.
    if (helpMode)
        g_disableConsoleOutput = true;
    StartupTrace("S5");
    ApplyCpuExtensionSwitches();
    StartupTrace("S6");
    const auto option = g_coreHooks.queryConfigurationOption.load(std::memory_order_acquire);
    Bool debug = false;
    Bool c = false;
    // The first value that matches wins, and without a match the model is "release". The decision
    // has to fall before initMemoryGlobals, which receives it as the two flags.
    if (option("g_alloc", "debug", false, false, 1, ALLOC_HELP))
        debug = true;
    else if (option("g_alloc", "release", false, false, 1, ALLOC_HELP))
        ;
    else if (option("g_alloc", "c", false, false, 1, ALLOC_HELP))
        c = true;
    g_memoryModel = debug ? "debug" : c ? "c" : "release";
    if (!g_startupSeams.initMemoryGlobals(debug, c, g_useThreadAsMain))
        return ZELVO_START_STOP(nullptr);
    StartupTrace("S7");
    if (!g_startupSeams.initCoreThreads(g_threadCount, g_useThreadAsMain))
        return ZELVO_START_STOP(nullptr);
    StartupTrace("S8");
    g_startupSeams.setCommandLineArguments(argc, argv);
    StartupTrace("S9");
    if (!g_startupSeams.startObjectSystem())
        return ZELVO_START_STOP("Error initializing object model");
    StartupTrace("S10");
    // The steps from here on call Application for folders, version and arguments, so a missing
    // implementation must end the start now.
    if (!IsStaticInterfaceBound(Application::_record))
        return ZELVO_START_STOP("Application couldn't be initialized!");
    StartupTrace("S11");
    (void)TestUnresolvedStubs();
    StartupTrace("S12");
    if (g_waitForDebugger)
        WaitForDebugger();
    StartupTrace("S13");
    OpenLogFile();
    StartupTrace("S14");
    if ((flags & 8) != 0 && !HandlePreferences())
        return ZELVO_START_ERROR();
    StartupTrace("S15");
    Result<void> modules = g_startupSeams.readModuleList(GetModuleSearchLists());
    if (!modules)
    {
        ZELVO_OUTPUT(OUTPUT::CRITICAL | OUTPUT::HEADER, "@", ErrorToString(modules.GetError()));
        return false;
    }
    StartupTrace("S16");
    HandleExternalResourceDatabase();
    StartupTrace("S17");
    // Done before the executable's own registration. The ignored result means that a host that
    // cannot be registered does not stop the start.
    if (host)
        (void)RegisterHost(host, firstIds, secondIds);
    StartupTrace("S18");
    if (!RegisterExecutable(firstIds, secondIds))
        return ZELVO_START_ERROR();
    StartupTrace("S19");
    // Three outcomes: a failed check ends the start with a report, the answer false ends it with
    // no message from here, and true lets it continue.
    Result<Bool> single = g_startupSeams.checkSingleInstance();
    if (!single)
        return ZELVO_START_ERROR();
    if (!single.GetValue())
        return false;
    StartupTrace("S20");
    // When the report is wanted, it is not optional: a folder, language list or text that cannot
    // be produced makes the whole start fail.
    if (!helpMode && g_startupDiagnostic && !PrintStartupReport())
        return ZELVO_START_ERROR();
    StartupTrace("S21");
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Module-init job
// ---------------------------------------------------------------------------------------------------------

Result<void> LoadAndInitializeModules(Block<const Id> firstIds, Block<const Id> secondIds)
{
    StartupTrace("M");
    Result<void> loaded = g_startupSeams.loadModules(GetModuleSearchLists(), firstIds, secondIds);
    // A load failure is printed but does not end the function: the modules that were registered
    // are still initialized below.
    if (!loaded)
        ZELVO_OUTPUT(OUTPUT::CRITICAL | OUTPUT::HEADER, "@", ErrorToString(loaded.GetError()));
    SetStartupProgress(StringFromCString("Initializing Modules..."));
    if (!ResolveAndInitialize())
        ZELVO_START_STOP(nullptr);
    if (!ShowInterfaceHistogram())
        ZELVO_START_STOP(nullptr);
    // Set only after the initialization pass, and even if that pass reported a problem, so the
    // state says that the pass is over and not that every module succeeded.
    SetObjectSystemState(Int32(OBJECT_SYSTEM_STATE::MODULES_INITIALIZED));
    PrivateInstallCtrlHandler();
    if (g_startupSeams.isHelpMode())
    {
        g_disableConsoleOutput = false;
        g_startupSeams.printCommandLineHelp();
        // Help mode ends in an error although nothing went wrong, so the result does not look like
        // an ordinary finished start. The configuration listings are skipped as well.
        return CreateErrorOfClass(ERROR_CLASS::ILLEGAL_STATE, ZELVO_SOURCE_LOCATION);
    }
    g_startupSeams.printConfigurationListings();
    return OK;
}

namespace
{
// The id blocks a module-init job copies.
struct IdBlockCopy
{
    // Own copies are needed because the blocks only refer to the caller's ids, and the job may run
    // after the caller has returned.
    BaseArray<Id> first;
    BaseArray<Id> second;
};

Bool CopyIds(BaseArray<Id>& copy, Block<const Id> ids)
{
    for (const Id& id : ids)
    {
        if (!copy.Append(id))
            return false;
    }
    return true;
}
} // namespace

// With a slot the modules are loaded by a job, and true means only that the job was started.
// Without one the work is done right here, and true is returned even if loading failed.
Bool StartModuleInitJob(JobRef* slot, Block<const Id> firstIds, Block<const Id> secondIds)
{
    if (!slot)
    {
        (void)LoadAndInitializeModules(firstIds, secondIds);
        return true;
    }
    // Shared with the closure, which keeps the ids alive until the job itself is gone. The
    // non-throwing new turns a lack of memory into a null pointer that the next line tests.
    std::shared_ptr<IdBlockCopy> ids(new (std::nothrow) IdBlockCopy);
    if (!ids || !CopyIds(ids->first, firstIds) || !CopyIds(ids->second, secondIds))
    {
        // Every failure path empties the slot, so a job from an earlier start cannot stay there
        // and be waited for by PrivateFinishModuleInitJob.
        slot->Reset();
        return false;
    }
    Result<JobRef> job = MakeClosureJob(
        ClosureJob::Closure([held = std::move(ids)]() -> Result<void>
                            {
                                const BaseArray<Id>& first = held->first;
                                const BaseArray<Id>& second = held->second;
                                return LoadAndInitializeModules(Block<const Id>(first.GetFirst(), first.GetCount()),
                                                                Block<const Id>(second.GetFirst(), second.GetCount()));
                            }),
        ZELVO_SOURCE_LOCATION);
    if (!job)
    {
        slot->Reset();
        return false;
    }
    // The local reference holds the job while it is handed over, and the slot receives it only
    // after a successful start. The job can therefore already be running while the slot is still
    // without it, so the job must not look for itself there.
    Result<void> started = g_startupSeams.startModuleInitJob(JobInterfacePart::FromBlock(job.GetValue().Get()));
    if (!started)
    {
        slot->Reset();
        return false;
    }
    *slot = std::move(job.GetValue());
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Shutdown
// ---------------------------------------------------------------------------------------------------------

Bool FrameworkShutdown(Block<const UChar> unused)
{
    // The order below is the contract: first the running work ends, then the threads, the objects
    // and the modules' code, and last the configuration, the memory globals and the console that
    // the steps before still use. The StartupTrace marks name the step reached.
    StartupTrace("D0");
    // Comes first because the module-init job reads the search lists that are freed next. If the
    // exit-loop routine has already run since the start, this returns at once.
    PrivateFinishModuleInitJob();
    StartupTrace("D1");
    g_startupSeams.freeModuleSearchLists(GetModuleSearchLists());
    StartupTrace("D2");
    // Read by the lock code on every thread with relaxed atomic loads.
    __atomic_store_n(&g_trackSpinlocks, false, __ATOMIC_RELAXED);
    __atomic_store_n(&g_trackCpuYield, false, __ATOMIC_RELAXED);
    StartupTrace("D3");
    // The timers first, the last the program started: an armed timer holds itself, and would go on firing into
    // the queues the thread layer's stop ends, holding what its job holds past the object model.
    if (AreCoreThreadsRunning())
        Timer::PrivateDisableAllTimers();
    // This only stops the threads; their remaining data is freed by FreeCoreThreads, after the
    // objects and modules are gone.
    StopCoreThreads();
    StartupTrace("D4");
    // The last point at which this can work: it needs the Application interface, which ends with
    // the object system, and the variable, which ends with the configuration database.
    HandleExternalResourceDatabase();
    StartupTrace("D5");
    ShutdownObjectSystem(unused);
    StartupTrace("D6");
    ClearMemoryObservers();
    StartupTrace("D7");
    // The objects have to be shut down before their modules' code is unloaded, or their clean-up
    // would run in code that is no longer there.
    g_startupSeams.unloadAllModules();
    StartupTrace("D8");
    g_startupSeams.freeConfigurationDatabase();
    StartupTrace("D9");
    FreeCoreThreads();
    StartupTrace("D10");
    PrivateFreeConsoleBuffers();
    StartupTrace("D11");
    // By now no module is left that goes by a name kept here. The texts are released from last to
    // first, then the array itself, whose heap object stays for a possible next start.
    BaseArray<CString>& texts = GetModuleNameTexts();
    for (Int index = texts.GetCount(); index > 0; --index)
        texts[index - 1].Reset();
    texts.Reset();
    StartupTrace("D12");
    FreeMemoryGlobals(nullptr);
    StartupTrace("D13");
    PrivateConsoleEnd();
    // Takes back the hook that ApplicationMain set, since that function asks the Application
    // interface, which is shut down by now.
    g_machineHooks.getMachineInfo.store(&MachineHookDefaults::GetMachineInfo, std::memory_order_release);
    StartupTrace("D14");
    return true;
}

} // namespace zelvo

// Naming ".configuration", which configurationorder.cpp defines, orders this unit behind the
// configuration interface, which the variables at the top of the unit depend on.
ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr, {".cpuidinit"}, {".ApplicationImplDependency"},
                      {".configuration"})
