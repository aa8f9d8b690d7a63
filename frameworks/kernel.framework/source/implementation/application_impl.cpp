// The kernel's application object: the one application record of the process, the application mode and the
// feature word, the folder requests by kind, the version, the application-message observable and the two
// application messages, and the configuration variable g_openUrl. The program's application class calls
// InitApplication and FreeApplication as its initialization and release and puts the slot operations into its
// method table.
#include "zelvo/application.h"

#include <atomic>
#include <new>

#include "zelvo/atomicref.h"
#include "zelvo/buildonce.h"
#include "zelvo/cstring.h"
#include "zelvo/errorbase.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/errortypes.h"
#include "zelvo/formatargs.h"
#include "zelvo/language.h"
#include "zelvo/module.h"
#include "zelvo/objectsystem.h"
#include "zelvo/output.h"
#include "zelvo/spinlock.h"
#include "zelvo/streamconversion.h"
#include "zelvo/stringconversion.h"
#include "zelvo/versionfile.h"

namespace zelvo
{

ZELVO_CONFIG_STRING(g_openUrl, "", 0, "opens the given url. e.g. tiqlet://12345");

ZELVO_ATTRIBUTE_ID_REGISTER(g_appMessageOpenUrlsArguments, "net.zelvo.appmessage.openurls.arguments");
ZELVO_ATTRIBUTE_ID_REGISTER(g_appMessageOpenFilesArguments, "net.zelvo.appmessage.openfiles.arguments");

namespace
{

constexpr Id KERNEL_MODULE_ID = Id::FromLiteral("net.zelvo.kernel");
constexpr Id OBSERVABLE_APPLICATION_MESSAGE_NAME = Id::FromLiteral("ObservableApplicationMessage");

constinit std::atomic<ApplicationRecord*> g_applicationRecord{nullptr};
constinit std::atomic<Int32> g_applicationMode{Int32(APPLICATIONMODE::DONTWAIT)};
constinit std::atomic<UInt32> g_applicationFeatures{0};
constinit ApplicationObjectHooks g_applicationObjectHooks{};

// The version: read once (again after a failed read) under its state word.
struct VersionState
{
    std::atomic<Int32> state{0};
    Int64 version = 0;
    String build;
};
VersionState& GetVersionState()
{
    static VersionState* state = new VersionState; // outlives every static destructor
    return *state;
}

// The application-message observable (bit 0 of the slot is its lock) and the sender object that owns it (one
// reference, or null). The object classes are made after the application object starts, so the sender is made
// when the start finds its class, else with the observable.
constinit LockedRefSlot g_messageSlot{0};
constinit std::atomic<void*> g_senderSlot{nullptr};

// Whether InitApplication pointed the kernel's folder hook at the record.
constinit std::atomic<Bool> g_kernelFoldersFollowRecord{false};

void StopLine(Int line)
{
    OutputText(OUTPUT::CRITICAL | OUTPUT::HEADER, "Stop", line, __FILE__);
}

void CriticalErrorLine(const Error& error, Int line)
{
    OutputString(OUTPUT::CRITICAL | OUTPUT::HEADER, ErrorToString(error), line, __FILE__);
}

void DestroyRecord(void* block)
{
    static_cast<ApplicationRecord*>(block)->~ApplicationRecord();
}

// The kernel's folder hook while the record exists: the record's answers for the kernel.
Result<Url> KernelFolderFromRecord(APPLICATION_URLTYPE kind)
{
    return PrivateGetUrl(kind, KERNEL_MODULE_ID.GetText(), &g_zelvo);
}

// The module-file Url that the registration keeps for a binary (empty when it holds none).
Url GetModuleFileUrl(const BinaryRecord* moduleRecord)
{
    if (!moduleRecord)
        return Url();
    RegisteredModules modules = GetRegisteredModules();
    for (const RegisteredBinary& binary : modules)
    {
        if (binary.binary == moduleRecord)
            return binary.url ? *binary.url : Url();
    }
    return Url();
}

Result<Url> CurrentModuleResourceFolder(const ApplicationRecord& record, const BinaryRecord* moduleRecord)
{
    const Url file = GetModuleFileUrl(moduleRecord);
    if (file.IsEmpty())
        return Url();
    String name = file.GetName();
    const Int dot = name.FindLastIndex(U'.');
    if (dot >= 0)
        name = name.GetPart(0, dot * 2 + 1); // dot characters
    const Url folder = file.GetDirectory();
    if (folder.Compare(record.coreLibsFolder, URLCOMPARE::DEFAULT) == COMPARERESULT::EQUAL)
        return AppendToUrlResult(AppendToUrlCopy(record.resourceFolder, "modules"), name);
    return AppendToUrlCopy(folder, "res");
}

// Feature bits by application id and by argument.
struct IdFeature
{
    Id id;
    APPLICATIONFEATURE feature;
};
constexpr IdFeature FEATURES_BY_ID[] = {
    {Id::FromLiteral("net.zelvo.application.commandline"), APPLICATIONFEATURE::COMMANDLINE},
    {Id::FromLiteral("net.zelvo.application.python"), APPLICATIONFEATURE::COMMANDLINE},
    {Id::FromLiteral("net.zelvo.application.brisklet_dll"), APPLICATIONFEATURE::LIBRARY},
    {Id::FromLiteral("net.zelvo.application.brisklet_static"), APPLICATIONFEATURE::LIBRARY},
};

struct ArgumentFeature
{
    const Char* argument;
    Id ids[4]; // the empty id: every application
};
constexpr ArgumentFeature FEATURES_BY_ARGUMENT[] = {
    {"--help", {}},
    {"-help", {}},
    {"-listen", {Id::FromLiteral("net.zelvo.application.qorviewer"), Id::FromLiteral("net.zelvo.application.pv3")}},
    {"-nogui",
     {Id::FromLiteral("net.zelvo.application.qorviewer"), Id::FromLiteral("net.zelvo.application.pv3"),
      Id::FromLiteral("net.zelvo.application.tollivant"), Id::FromLiteral("net.zelvo.application.brisklet_dll")}},
};

Bool ArgumentCounts(const ArgumentFeature& rule, const Id& applicationId)
{
    if (rule.ids[0].GetLength() == 0)
        return true;
    for (const Id& id : rule.ids)
    {
        if (id.GetLength() != 0 && id == applicationId)
            return true;
    }
    return false;
}

void SetFeaturesOfApplication(const ApplicationRecord& record)
{
    const Id& applicationId = System::GetApplicationId();
    for (const IdFeature& row : FEATURES_BY_ID)
    {
        if (row.id == applicationId)
            (void)SetFeature(UInt32(row.feature), true);
    }
    for (const String& argument : record.arguments)
    {
        for (const ArgumentFeature& rule : FEATURES_BY_ARGUMENT)
        {
            if (argument.IsEqual(StringFromCString(rule.argument)) && ArgumentCounts(rule, applicationId))
                (void)SetFeature(UInt32(APPLICATIONFEATURE::COMMANDLINE), true);
        }
    }
    if (!PrivateGetFeature(UInt32(APPLICATIONFEATURE::COMMANDLINE)) &&
        !PrivateGetFeature(UInt32(APPLICATIONFEATURE::LIBRARY)))
        (void)SetFeature(UInt32(APPLICATIONFEATURE::USERINTERFACE), true);
}

// Points the kernel's folder hook at the record, once its start-up, resource and corelibs folders are set, so that
// the Unicode tables are read from the record's resource folder.
void FollowRecordWithKernelFolders()
{
    g_kernelFolderHooks.getFolderUrl.store(&KernelFolderFromRecord, std::memory_order_release);
    g_kernelFoldersFollowRecord.store(true, std::memory_order_release);
}

// Lets the languages look again in the record's folders when they already looked.
void LookForLanguagesAgain()
{
    if (AreLanguagesInitialized())
    {
        Result<void> again = InitLanguages();
        if (!again)
            CriticalErrorLine(again.GetError(), __LINE__);
    }
}

// The version and the build text as the build files in the kernel's resource folder give them ("build.txt" and
// "version.h"; 0 and "Unknown" where they are missing).
Result<void> ReadVersion(Int64& version, String& build)
{
    Result<Url> resource = PrivateGetUrl(APPLICATION_URLTYPE::RESOURCE_DIR, KERNEL_MODULE_ID.GetText(), &g_zelvo);
    if (!resource)
        return resource.GetError();
    return GetVersionFromBuildFile(resource.GetValue(), version, build);
}

} // namespace

ApplicationRecord::~ApplicationRecord()
{
    arguments.Flush();
    modulePaths.Flush();
    furtherFolder.Reset();
    desktopFolder.Reset();
    prefsFolder.Reset();
    tempFolder.Reset();
    executable.Reset();
    coreLibsFolder.Reset();
    resourceFolder.Reset();
    startupFolder.Reset();
}

ApplicationRecord* GetApplicationRecord()
{
    return g_applicationRecord.load(std::memory_order_acquire);
}

ApplicationObjectHooks SetApplicationObjectHooks(const ApplicationObjectHooks& hooks)
{
    const ApplicationObjectHooks previous = g_applicationObjectHooks;
    g_applicationObjectHooks = hooks;
    return previous;
}

namespace
{

Result<void> InitApplicationSteps()
{
    void* block = System::Alloc(Int(sizeof(ApplicationRecord)), ZELVO_SOURCE_LOCATION);
    if (!block)
    {
        Error error = CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        CriticalErrorLine(error, __LINE__);
        return error;
    }
    ApplicationRecord* record = new (block) ApplicationRecord;
    g_applicationRecord.store(record, std::memory_order_release);

    Result<void> paths = InitApplicationPaths(*record);
    if (!paths)
    {
        CriticalErrorLine(paths.GetError(), __LINE__);
        return paths;
    }
    FollowRecordWithKernelFolders();
    Result<void> tables = InitUnicodeTables();
    if (!tables)
    {
        CriticalErrorLine(tables.GetError(), __LINE__);
        return tables;
    }
    Result<Url> temp = PrivateGetUrl(APPLICATION_URLTYPE::TEMP_DIR, KERNEL_MODULE_ID.GetText(), &g_zelvo);
    if (!temp)
    {
        CriticalErrorLine(temp.GetError(), __LINE__);
        return temp.GetError();
    }
    if (temp.GetValue().IsEmpty())
    {
        StopLine(__LINE__);
        return CreateErrorWithMessage(ZELVO_SOURCE_LOCATION, "Temp path not set.");
    }
    if (g_applicationObjectHooks.correctConfigurationPlaceholders &&
        !g_applicationObjectHooks.correctConfigurationPlaceholders())
    {
        StopLine(__LINE__);
        return CreateErrorWithMessage(ZELVO_SOURCE_LOCATION, "Could not correct configuration placeholders.");
    }
    LookForLanguagesAgain();

    PrivateReleaseObject(g_senderSlot.exchange(nullptr, std::memory_order_acq_rel));
    (void)GetOrCreateObserverOwner(g_senderSlot);

    SetFeaturesOfApplication(*record);
    return OK;
}

} // namespace

// A failed start is not recorded for the shutdown, so it takes back itself what its steps made.
Result<void> InitApplication()
{
    Result<void> started = InitApplicationSteps();
    if (!started)
        FreeApplication();
    return started;
}

void FreeApplication()
{
    // The set of registered URL schemes is kept by the scheme handlers' layer; nothing is registered here yet.
    ObservableRef observable = ObservableApplicationMessage(false);
    if (observable)
        observable.PrivateDisconnectAll();
    PrivateReleaseObject(g_senderSlot.exchange(nullptr, std::memory_order_acq_rel));
    observable.Reset();
    PrivateResetLazyObservable(g_messageSlot);

    if (g_kernelFoldersFollowRecord.exchange(false, std::memory_order_acq_rel))
        g_kernelFolderHooks.getFolderUrl.store(&KernelFolderHookDefaults::GetFolderUrl, std::memory_order_release);
    FreeUnicodeTables();

    if (ApplicationRecord* record = g_applicationRecord.exchange(nullptr, std::memory_order_acq_rel))
        System::PrivateFreeWithDestructor(record, &DestroyRecord);

    VersionState& version = GetVersionState();
    version.build.Reset();
    version.version = 0;
    version.state.store(0, std::memory_order_release);
}

Result<BaseArray<Url>> GetModulePaths()
{
    const ApplicationRecord* record = GetApplicationRecord();
    if (!record)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    BaseArray<Url> copy;
    if (!copy.CopyFrom(record->modulePaths))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    return copy;
}

Result<void> SetModulePaths(const BaseArray<Url>& paths)
{
    ApplicationRecord* record = GetApplicationRecord();
    if (!record)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    BaseArray<Url> copy;
    if (!copy.CopyFrom(paths))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    std::swap(record->modulePaths, copy);
    return OK;
}

void SetConfiguredFolders(const Url& temp, const Url& prefs)
{
    ApplicationRecord* record = GetApplicationRecord();
    if (!record)
        return;
    // Written on the main thread during the start, before other threads ask.
    if (!temp.IsEmpty())
    {
        record->tempFolder = temp;
        record->tempState.store(2, std::memory_order_release);
    }
    if (!prefs.IsEmpty())
    {
        record->prefsFolder = prefs;
        record->prefsState.store(2, std::memory_order_release);
    }
}

APPLICATIONMODE GetApplicationMode()
{
    return APPLICATIONMODE(g_applicationMode.load(std::memory_order_acquire));
}

UInt32 SetFeature(UInt32 features, Bool on)
{
    if (on)
        return g_applicationFeatures.fetch_or(features, std::memory_order_acq_rel) | features;
    return g_applicationFeatures.fetch_and(~features, std::memory_order_acq_rel) & ~features;
}

Bool PrivateGetFeature(UInt32 features)
{
    return (g_applicationFeatures.load(std::memory_order_acquire) & features) == features;
}

void PrivateResetApplicationState()
{
    g_applicationMode.store(Int32(APPLICATIONMODE::DONTWAIT), std::memory_order_release);
    g_applicationFeatures.store(0, std::memory_order_release);
}

ObservableRef ObservableApplicationMessage(Bool create)
{
    ObservableRef observable = GetLazyObservable(g_messageSlot, ObjectRef(), OBSERVABLE_APPLICATION_MESSAGE_NAME, false,
                                                 OBSERVABLE_COMBINER::BOOL_UNTIL_FALSE);
    if (observable || !create)
        return observable;
    const ObjectRef sender = GetOrCreateObserverOwner(g_senderSlot);
    return GetLazyObservable(g_messageSlot, sender, OBSERVABLE_APPLICATION_MESSAGE_NAME, true,
                             OBSERVABLE_COMBINER::BOOL_UNTIL_FALSE);
}

Result<Url> PrivateGetUrl(APPLICATION_URLTYPE urlType, const Char* moduleId, const BinaryRecord* moduleRecord)
{
    const ApplicationRecord* record = GetApplicationRecord();
    if (!record)
    {
        StopLine(__LINE__);
        return Url();
    }
    if (Int32(urlType) > Int32(APPLICATION_URLTYPE::LIBRARY_DIR) || Int32(urlType) < 0)
        return GetApplicationUrl(urlType, moduleId, moduleRecord);
    switch (urlType)
    {
    case APPLICATION_URLTYPE::STARTUP_DIR:
        return record->startupFolder;
    case APPLICATION_URLTYPE::APPLICATION:
    case APPLICATION_URLTYPE::APP_EXECUTABLE:
        return record->executable;
    case APPLICATION_URLTYPE::CORELIBS_DIR:
        return record->coreLibsFolder;
    case APPLICATION_URLTYPE::RESOURCE_DIR:
        return record->resourceFolder;
    case APPLICATION_URLTYPE::GLOBALPREFS_DIR:
    {
        Result<Url> prefs = GetApplicationUrl(APPLICATION_URLTYPE::PREFS_DIR, moduleId, moduleRecord);
        if (!prefs)
            return prefs;
        return prefs.GetValue().GetDirectory();
    }
    case APPLICATION_URLTYPE::CURRENT_MODULE_DIR:
        return GetModuleFileUrl(moduleRecord).GetDirectory();
    case APPLICATION_URLTYPE::CURRENT_MODULE_RESOURCE_DIR:
        return CurrentModuleResourceFolder(*record, moduleRecord);
    case APPLICATION_URLTYPE::LIBRARY_DIR:
        return AppendToUrlCopy(record->startupFolder, "library");
    default:
        return GetApplicationUrl(urlType, moduleId, moduleRecord);
    }
}

Int64 PrivateGetCommandLineArgCount()
{
    const ApplicationRecord* record = GetApplicationRecord();
    return record ? Int64(record->arguments.GetCount()) : 0;
}

String PrivateGetCommandLineArg(Int64 index)
{
    const ApplicationRecord* record = GetApplicationRecord();
    if (!record || index < 0 || index >= Int64(record->arguments.GetCount()))
        return String();
    return record->arguments[Int(index)];
}

namespace
{

// Sends "net.zelvo.appmessage.openurls" with the Url of g_openUrl; false when building or sending failed.
Bool SendOpenUrl(const String& text)
{
    Result<Url> url = Url::InitFromString(text);
    if (!url)
        return false;
    BaseArray<Url> urls;
    if (!urls.Append(std::move(url.GetValue())))
        return false;
    Result<CowArrayRef<Url>> array = CowArrayRef<Url>::Create(std::move(urls));
    if (!array)
        return false;
    DataDictionary data;
    if (!SetAttribute(data, TypedAttribute<CowArrayRef<Url>>{&g_appMessageOpenUrlsArguments},
                      std::move(array.GetValue())))
        return false;
    Result<Bool> sent = NotifyApplicationMessage(ObservableApplicationMessage(true), APPMESSAGE_OPENURLS, data);
    return sent && sent.GetValue();
}

} // namespace

Bool PrivateSetApplicationMode(Int32 mode)
{
    if (mode == APPLICATIONMODE_RELEASE_INSTALLATION_LOCK)
    {
        if (g_applicationObjectHooks.releaseInstallationLock)
            g_applicationObjectHooks.releaseInstallationLock();
        return false;
    }
    Int32 current = g_applicationMode.load(std::memory_order_acquire);
    if (mode == Int32(APPLICATIONMODE::KEEPRUNNING))
    {
        if (current != Int32(APPLICATIONMODE::DONTWAIT) ||
            !g_applicationMode.compare_exchange_strong(current, mode, std::memory_order_acq_rel))
            return false;
        const String& openUrl = *reinterpret_cast<const String*>(&g_openUrl);
        if (openUrl.IsEmpty())
            return true;
        return SendOpenUrl(openUrl);
    }
    if (mode == Int32(APPLICATIONMODE::SHUTDOWN))
    {
        while (current == Int32(APPLICATIONMODE::DONTWAIT) || current == Int32(APPLICATIONMODE::KEEPRUNNING))
        {
            if (g_applicationMode.compare_exchange_weak(current, mode, std::memory_order_acq_rel))
                return true;
        }
    }
    return false;
}

Result<void> PrivateGetVersion(Int64& version, String& build)
{
    VersionState& state = GetVersionState();
    Result<Bool> read = BuildOnce(state.state, false,
                                  [&state]() -> Result<Bool>
                                  {
                                      Result<void> done = ReadVersion(state.version, state.build);
                                      if (!done)
                                          return done.GetError();
                                      return true;
                                  });
    if (!read)
        return read.GetError();
    version = state.version;
    build = state.build;
    return OK;
}

Url GetKernelResourceUrl()
{
    Result<Url> url = PrivateGetUrl(APPLICATION_URLTYPE::RESOURCE_DIR, KERNEL_MODULE_ID.GetText(), &g_zelvo);
    return url ? std::move(url.GetValue()) : Url();
}

Url GetKernelLibraryUrl()
{
    Result<Url> url = PrivateGetUrl(APPLICATION_URLTYPE::LIBRARY_DIR, KERNEL_MODULE_ID.GetText(), &g_zelvo);
    return url ? std::move(url.GetValue()) : Url();
}

Result<Bool> NotifyApplicationMessage(const ObservableRef& observable, const Id& messageId, const DataDictionary& data)
{
    if (!observable)
        return false;
    const ApplicationMessage message{&messageId, &data};
    return observable.NotifyBoolTyped(message);
}

Result<void> SetOpenFilesArguments(DataDictionary& data, BaseArray<String>& arguments)
{
    Result<CowArrayRef<String>> array = CowArrayRef<String>::Create(std::move(arguments));
    if (!array)
        return array.GetError();
    return SetAttribute(data, TypedAttribute<CowArrayRef<String>>{&g_appMessageOpenFilesArguments},
                        std::move(array.GetValue()));
}

namespace
{

// Moves every character above 31 down over the removed ones, in place; the number kept.
template <typename UNIT> Int CompactControlCharacters(UNIT* units, Int count)
{
    Int kept = 0;
    for (Int index = 0; index < count; ++index)
    {
        const UNIT c = units[index];
        units[kept] = c;
        kept += c > 31 ? 1 : 0;
    }
    return kept;
}

template <typename UNIT> Bool HoldsControlCharacter(const UNIT* units, Int count)
{
    for (Int index = 0; index < count; ++index)
    {
        if (units[index] <= 31)
            return true;
    }
    return false;
}

} // namespace

Result<void> RemoveControlCharacters(String& text)
{
    StringInternalData seen = text.GetInternalData();
    const Bool holds = seen.bytesPerChar == 1 ? HoldsControlCharacter(static_cast<const UChar*>(seen.data), seen.count)
                       : seen.bytesPerChar == 2
                           ? HoldsControlCharacter(static_cast<const UInt16*>(seen.data), seen.count)
                           : HoldsControlCharacter(static_cast<const UInt32*>(seen.data), seen.count);
    if (!holds)
        return OK;
    if (!text.MakeWritable())
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    // One pass over the text's own storage (removing characters never needs a wider one), then the tail goes.
    const StringInternalData own = text.GetInternalData();
    void* units = const_cast<void*>(own.data);
    const Int kept = own.bytesPerChar == 1   ? CompactControlCharacters(static_cast<UChar*>(units), own.count)
                     : own.bytesPerChar == 2 ? CompactControlCharacters(static_cast<UInt16*>(units), own.count)
                                             : CompactControlCharacters(static_cast<UInt32*>(units), own.count);
    return text.Erase(kept, -2);
}

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr, {".ApplicationImplDependency"})
