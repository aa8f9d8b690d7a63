// MyApplicationImpl: the executable's implementation of net.zelvo.interface.application. Its own slots are the
// command-line arguments, the mode change (which ends the run loop on SHUTDOWN), the features, the version
// (always 2026100) and the version text; the others go to the application layer of the start-up seams.
#include <atomic>

#include "general.h"
#include "startup_seams.h"
#include "sys_posix/zelvo/posix_urlprotocol.h"
#include "zelvo/application.h"
#include "zelvo/errortypes.h"
#include "zelvo/formatargs.h"
#include "zelvo/iohandler.h"
#include "zelvo/kernelfolders.h"
#include "zelvo/language.h"
#include "zelvo/registration.h"
#include "zelvo/stringconversion.h"

namespace zelvo
{

// Routes application queries from two sides into the start-up table: callers of the Application
// interface come through the filled method table, and kernel code comes through global hooks. The
// initialiser first starts the application layer, then saves the current hooks and puts its own in
// their place; the release function puts saved hooks back around freeing that layer. Forwarding
// functions read g_startupSeams at the moment of the call, so a replaced entry takes effect
// without registering or hooking again. The process subsystem is the one answer kept here, in an
// atomic shared by the interface and its hook.
ZELVO_CONFIG_BOOL(g_runPV3Plugin, true, 5, "Launch PV3");

namespace
{
// Constant-initialised, so it can be read and set before any dynamic initialiser runs. UNDEFINED
// stands for "not set yet" and makes HookGetWindowsSubsystem ask the earlier hook.
constinit std::atomic<Int32> g_processSubsystem{Int32(SUBSYSTEM::UNDEFINED)};

// What the console asked before the application object answered, put back at its release.
constinit ApplicationHooks g_previousApplicationHooks{};
} // namespace

SUBSYSTEM GetProcessSubsystem()
{
    return SUBSYSTEM(g_processSubsystem.load(std::memory_order_acquire));
}

void SetProcessSubsystem(SUBSYSTEM subsystem)
{
    g_processSubsystem.store(Int32(subsystem), std::memory_order_release);
}

// A null pointer and an empty reference are treated alike: both fall back to the default language,
// and the result is an empty Id when there is no default either.
Id GetLanguageId(const LanguageRef* language)
{
    if (language && *language)
        return language->GetIdentifier();
    LanguageRef fallback = Resource::GetDefaultLanguage();
    return fallback ? fallback.GetIdentifier() : Id();
}

struct MyApplicationImpl
{
    // The global qualification is needed: an unqualified GetTempUrl would find this member first
    // and call itself without end.
    static Result<Url> GetTempUrl(const Url& folder) { return ::zelvo::GetTempUrl(folder); }
    static Result<BaseArray<Url>> GetModulePaths() { return g_startupSeams.getModulePaths(); }
    static Int GetCommandLineArgCount() { return g_startupSeams.getCommandLineArgCount(); }
    static String GetCommandLineArg(Int index) { return g_startupSeams.getCommandLineArg(index); }
    static Result<DataDictionary> GetMachineInfo() { return g_startupSeams.getMachineInfo(); }
    static APPLICATIONMODE GetApplicationMode() { return g_startupSeams.getApplicationMode(); }
    static Bool SetApplicationMode(APPLICATIONMODE mode)
    {
        // The mode is read before the new one is stored, because the old mode decides whether the
        // loop has to be ended. Only a change from DONTWAIT or KEEPRUNNING to SHUTDOWN calls
        // exitLoop; from another mode the request is just passed on. The answer is the seam's own
        // in either case.
        const APPLICATIONMODE current = g_startupSeams.getApplicationMode();
        if (mode == APPLICATIONMODE::SHUTDOWN &&
            (current == APPLICATIONMODE::DONTWAIT || current == APPLICATIONMODE::KEEPRUNNING))
            g_startupSeams.exitLoop();
        return g_startupSeams.privateSetApplicationMode(Int32(mode));
    }
    static Bool GetFeature(APPLICATIONFEATURE features) { return g_startupSeams.privateGetFeature(UInt32(features)); }
    static APPLICATIONFEATURE SetFeature(APPLICATIONFEATURE features, Bool on)
    {
        return APPLICATIONFEATURE(g_startupSeams.setFeature(UInt32(features), on));
    }
    static Result<void> GetVersion(Int64& version, String& build)
    {
        // The seam fills both outputs, but on success only its build text is kept and the number
        // is overwritten. On failure the error is returned and version stays as the seam left it.
        Result<void> read = g_startupSeams.privateGetVersion(version, build);
        if (read)
            version = 2026100;
        return read;
    }
    static String FormatVersionString(Int64 version)
    {
        FormattedString* text = nullptr;
        // Two number layouts are told apart by size. 2026100 gives 2026100 / 1000 = 2026, 20261 %
        // 10 = 1 and 2026100 % 100 = 0, so "2026.1.0". Values up to 26999 are thousandths: 26999
        // is formatted from 26.999 with three decimals.
        if (version > 26999)
        {
            const UInt64 value = UInt64(version);
            text = FormatText("@.@.@", value / 1000, (value / 100) % 10, value % 100);
        }
        else
        {
            const Float64 value = Float64(version) / 1000.0;
            text = FormatText("@{0.3}", value);
        }
        // A null result from FormatText becomes an empty String.
        return text ? FormattedStringToString(text) : String();
    }
    static SUBSYSTEM GetWindowsSubsystem() { return GetProcessSubsystem(); }
    static ObservableRef ObservableApplicationMessage(Bool create)
    {
        return g_startupSeams.observableApplicationMessage(create);
    }
    static Result<void> RegisterSystemUrlSchemeHandler(const Id& scheme, Bool writeRegistry,
                                                       UrlSchemeHandler&& handler)
    {
        // The handler is a named parameter and so an lvalue here; std::move is what passes it on
        // as an rvalue.
        return ::zelvo::RegisterSystemUrlSchemeHandler(scheme, writeRegistry, std::move(handler));
    }
    static Bool CheckSystemUrlSchemeHandlerIsCurrent(const String& scheme)
    {
        Id id;
        // A text that cannot be made into an Id counts as "not current". After a successful
        // conversion the Id's text has to be released, so the answer is kept in a local first and
        // ReleaseText runs before the return.
        if (!Id::InitFromString(id, scheme))
            return false;
        const Bool current = ::zelvo::CheckSystemUrlSchemeHandlerIsCurrent(id);
        Id::ReleaseText(id);
        return current;
    }
    static Result<Url> PrivateGetUrl(APPLICATION_URLTYPE kind, const Char* moduleId, const BinaryRecord* record)
    {
        return g_startupSeams.privateGetUrl(kind, moduleId, record);
    }
};

ZELVO_STATIC_INTERFACE_DEFINE(Application, "net.zelvo.interface.application", ZELVO_APPLICATION_METHODS);

// Expands to one assignment per entry of ZELVO_APPLICATION_METHODS, so a method added to that list
// stops the build until MyApplicationImpl has a member of the same name and a fitting signature.
#define ZELVO_DETAIL_FILL_APPLICATION_SLOT(NAME, FLAGS, TEXT, ...) table.NAME = &MyApplicationImpl::NAME;
void FillMyApplicationTable(Application::MTable& table)
{
    ZELVO_APPLICATION_METHODS(ZELVO_DETAIL_FILL_APPLICATION_SLOT)
}
#undef ZELVO_DETAIL_FILL_APPLICATION_SLOT

namespace
{

Bool HookGetFeature(UInt32 features)
{
    return g_startupSeams.privateGetFeature(features);
}
APPLICATIONMODE HookGetApplicationMode()
{
    return g_startupSeams.getApplicationMode();
}
SUBSYSTEM HookGetWindowsSubsystem()
{
    // The order matters: a subsystem set for this process wins, then the hook that was installed
    // before this one, and UNDEFINED remains when neither exists.
    const SUBSYSTEM subsystem = GetProcessSubsystem();
    if (subsystem != SUBSYSTEM::UNDEFINED)
        return subsystem;
    const auto previous = g_previousApplicationHooks.getWindowsSubsystem.load(std::memory_order_acquire);
    return previous ? previous() : SUBSYSTEM::UNDEFINED;
}

Result<Url> HookExecutableUrl()
{
    // Callers of this hook pass no module, so the request is made with the kernel's id and record.
    return g_startupSeams.privateGetUrl(APPLICATION_URLTYPE::APP_EXECUTABLE, "net.zelvo.kernel", &g_zelvo);
}
ObservableRef HookObservableApplicationMessage(Bool create)
{
    return g_startupSeams.observableApplicationMessage(create);
}
constinit UrlProtocolHooks g_previousUrlProtocolHooks{};

template <typename T> void Swap(std::atomic<T>& hook, std::atomic<T>& kept, T replacement)
{
    // The exchange installs the replacement and fetches the old hook in one atomic step, so a hook
    // stored by another thread cannot be lost between a read and a write. The release store pairs
    // with the acquire load in HookGetWindowsSubsystem.
    kept.store(hook.exchange(replacement, std::memory_order_acq_rel), std::memory_order_release);
}

Result<void> InitMyApplication(ImplementationDefinition&)
{
    // Must come first: the hooks below forward to the application layer, and an early return on
    // error leaves the global hooks and the saved copies untouched.
    Result<void> started = g_startupSeams.initApplication();
    if (!started)
        return started;
    Swap(g_applicationHooks.getFeature, g_previousApplicationHooks.getFeature, &HookGetFeature);
    Swap(g_applicationHooks.getApplicationMode, g_previousApplicationHooks.getApplicationMode, &HookGetApplicationMode);
    Swap(g_applicationHooks.getWindowsSubsystem, g_previousApplicationHooks.getWindowsSubsystem,
         &HookGetWindowsSubsystem);
    g_previousUrlProtocolHooks = g_urlProtocolHooks;
    g_urlProtocolHooks = UrlProtocolHooks{&HookExecutableUrl, &HookObservableApplicationMessage};
    return OK;
}

void FreeMyApplication(ImplementationDefinition&)
{
    // Taking the saved hook out with exchange(nullptr) means it is put back once; a repeated call
    // finds null and leaves the global hook alone.
    if (auto previous = g_previousApplicationHooks.getFeature.exchange(nullptr))
        g_applicationHooks.getFeature.store(previous, std::memory_order_release);
    if (auto previous = g_previousApplicationHooks.getApplicationMode.exchange(nullptr))
        g_applicationHooks.getApplicationMode.store(previous, std::memory_order_release);
    if (auto previous = g_previousApplicationHooks.getWindowsSubsystem.exchange(nullptr))
        g_applicationHooks.getWindowsSubsystem.store(previous, std::memory_order_release);
    // The three hooks above are handled before the layer is freed, while the Url protocol hooks
    // are handled after it and so still lead here during freeApplication.
    g_startupSeams.freeApplication();
    // The exchange also empties the saved copy, so a second release does not write it back again.
    if (g_previousUrlProtocolHooks.executableUrl)
        g_urlProtocolHooks = std::exchange(g_previousUrlProtocolHooks, UrlProtocolHooks{});
}

} // namespace

ZELVO_IMPLEMENTATION_REGISTER(g_myApplicationImplementation, Application, FillMyApplicationTable, 0);
// The registration above receives only the table filler; the name and the start and stop callbacks
// are assigned to the same object during static initialisation.
ZELVO_DETAIL_STATIC_INIT(g_myApplicationImplementation._implementationName = "MyApplicationImpl";
                         g_myApplicationImplementation._init = &InitMyApplication;
                         g_myApplicationImplementation._stop = &FreeMyApplication)

} // namespace zelvo

// The application object asks for file Urls and their kinds while it starts.
ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr, {".ApplicationImplDependency"},
                      {zelvo::g_fileHandlerEntry, "zelvo/iohandler.h"})
