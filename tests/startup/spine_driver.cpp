// A start-up executable for the tests: the same entry as tollivant, with one row of the start-up seams replaced
// (named by the first argument) and the steps traced. It prints "trace: S1 S2 …" after the shutdown and exits with
// the status of main. The other arguments are the command line of the start.
// The row "refuse" refuses the main thread's allocation number SPINE_REFUSE_AT (an environment variable of the
// driver's own, counted from the call of ApplicationMain to the shutdown's first step) and prints after the
// shutdown how many it counted, whether the refusal was reached and the debug allocator's live blocks.
// The row "loop_refused" refuses every allocation of the main thread from the run loop's entry to the shutdown.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <thread>
#include <vector>

#include "application/configdatabase.h"
#include "corejobqueue.h"
#include "general.h"
#include "startup_seams.h"
#include "threadlist.h"
#include "zelvo/application.h"
#include "zelvo/backgroundentry.h"
#include "zelvo/closurejob.h"
#include "zelvo/corethread.h"
#include "zelvo/dataregistration.h"
#include "zelvo/debugallocator.h"
#include "zelvo/errortypes.h"
#include "zelvo/executionjobs.h"
#include "zelvo/formatargs.h"
#include "zelvo/jobqueue.h"
#include "zelvo/machine.h"
#include "zelvo/memoryglobals.h"
#include "zelvo/module.h"
#include "zelvo/objectsystem.h"
#include "zelvo/registrybase.h"
#include "zelvo/streamconversion.h"
#include "zelvo/threadservices.h"
#include "zelvo/timer.h"

namespace
{

using namespace zelvo;

std::string g_row;
std::string g_trace;
std::atomic<int> g_debuggerPolls{0};

void Trace(const Char* step)
{
    // The module-init job traces on its worker; the text is read only after the shutdown.
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    if (!g_trace.empty())
        g_trace += ' ';
    g_trace += step;
    if (std::getenv("SPINE_TIMES"))
        g_trace += "@" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count() % 100000);
}

Result<void> Failing(const Char* message)
{
    return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, message);
}

ObservableRef NoObservable(Bool)
{
    return ObservableRef();
}

// Connects an exit-loop observer that answers the given error kind.
void ConnectExitObserver(Int kind)
{
    ObservableRef observable = g_startupSeams.observableExitLoop(true);
    Result<Int> connected = observable.Connect(ObservableRef::Observer(
        [kind](const void*) -> Result<void>
        {
            if (kind == 0)
                return OK;
            if (kind == 1)
                return CreateErrorOfClass(ERROR_CLASS::UNKNOWN, ZELVO_SOURCE_LOCATION);
            Error error = CreateErrorOfClass(ERROR_CLASS::ILLEGAL_STATE, ZELVO_SOURCE_LOCATION);
            (void)SetErrorCode(error, 7);
            return error;
        }));
    (void)connected;
}

RegistrationHandle g_executionJobEntry;

// An execution job that waits for a job of the main thread's queue.
void RegisterWaitingExecutionJob()
{
    Result<JobRef> job = MakeClosureJob(ClosureJob::Closure(
                                            []() -> Result<void>
                                            {
                                                Result<JobRef> onMain = MakeClosureJob(
                                                    ClosureJob::Closure([]() -> Result<void> { return OK; }),
                                                    ZELVO_SOURCE_LOCATION);
                                                if (!onMain)
                                                    return onMain.GetError();
                                                JobInterfacePart* part = JobInterfacePart::FromBlock(onMain.GetValue().Get());
                                                ThreadServicesInterface::Enqueue(part, JobQueueInterface::GetMainThreadQueue());
                                                (void)ThreadServicesInterface::Wait(part, 30.0, 0);
                                                return OK;
                                            }),
                                        ZELVO_SOURCE_LOCATION);
    RegistryImpl* registry = RegistryImpl::Find(EXECUTION_JOBS_REGISTRY_ID);
    if (!job || !registry)
        return;
    Result<RegistrationHandle> entry =
        RegistryImpl::Register(registry, Id::FromLiteral("net.zelvo.execution.waitsformain"),
                               ForwardingDataPtr::Copy(GetJobRefDataTypeRecord(), job.GetValue()));
    if (entry)
        g_executionJobEntry = std::move(entry.GetValue());
}

// Traces, and from step 21 on prints every splash message of the local machine as "splash: <id> machine=yes".
void TraceAndPrintSplashMessages(const Char* step)
{
    Trace(step);
    if (std::strcmp(step, "S21") != 0)
        return;
    Result<Int> connected = Machines::GetLocal().ObservablePrivateSplashMessageReceived(true).Connect(ObservableRef::Observer(
        [](const void* argument) -> Result<void>
        {
            const auto* message = static_cast<const MachineMessage*>(argument);
            Result<Data> key = MakeInternedIdData(Id::FromLiteral("net.zelvo.msg.id"));
            if (!key)
                return key.GetError();
            Result<Data> id = message->message->GetData(key.GetValue());
            String text = id ? Data::ToString(id.GetValue()) : StringFromCString("?");
            ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "splash: @ machine=@", text,
                         message->machine && *message->machine ? "yes" : "no");
            return OK;
        }));
    (void)connected;
}

// The record of an embedding host: a binary without module records of its own, registered under its name.
BinaryRecord g_hostRecord{ZELVO_BINARY_VERSION, ZELVO_CORE_FRAMEWORK_VERSION, nullptr, Id::FromLiteral("net.zelvo.test.host"),
                          nullptr, nullptr, nullptr};

// ---- The row "refuse": one count over the main thread's requests to the configuration database's heap (from
// the start on) and to its allocator (from the memory globals on); the request number failAt is refused.
struct MainThreadRefusal
{
    std::thread::id mainThread;
    Int64 failAt = 0;
    Int64 requests = 0;
    Bool armed = false;
    Bool refuseAll = false;
    Bool refused = false;
    // Where the refusal was: the main thread's last step and the place of the request.
    std::string step;
    std::string place;

    // Whether the calling thread's request is the one to refuse (other threads' requests are not counted).
    Bool Refuse(const Char* heap, const SourceLocation* location)
    {
        // The thread first: the other fields are the main thread's own.
        if (std::this_thread::get_id() != mainThread || !armed)
            return false;
        if (++requests != failAt && !refuseAll)
            return false;
        if (refused)
            return true;
        refused = true;
        step = lastStep;
        if (heap)
            place = heap;
        else if (location && location->file)
            place = std::string(location->file) + "(" + std::to_string(location->GetLine()) + ")";
        else
            place = "a place not named";
        // At once, for a run that then does not end (the first refusal only).
        std::fprintf(stderr, "refusing request %lld after %s at %s\n", static_cast<long long>(requests), step.c_str(),
                     place.c_str());
        return true;
    }

    std::string lastStep;
};

MainThreadRefusal g_refusal;

void* RefusingConfigurationHeap(void* block, std::size_t size)
{
    if (size == 0)
    {
        std::free(block);
        return nullptr;
    }
    return g_refusal.Refuse("the configuration database's heap", nullptr) ? nullptr : std::realloc(block, size);
}

// The main thread's allocator once the memory globals exist: the model's shared allocator behind the count.
class RefusingAllocator final : public AllocatorBase
{
public:
    AllocatorBase* backing = nullptr;

    void Destroy() override {}
    void* Alloc(Int size, Bool clear, const SourceLocation* location) override
    {
        return g_refusal.Refuse(nullptr, location) ? nullptr : backing->Alloc(size, clear, location);
    }
    void* Realloc(void* block, Int size, const SourceLocation* location) override
    {
        return g_refusal.Refuse(nullptr, location) ? nullptr : ReallocAnyBlock(backing, block, size, location);
    }
    void Free(void* block) override { FreeAnyBlock(block); }
    Int GetBlockSize(const void* block) override { return GetAnyBlockSize(block); }
    Int ReleaseUnused(Bool) override { return 0; }
    void GetStatistics(AllocatorStatistics*) override {}
    Bool MergeInto(AllocatorBase*) override { return true; }
    Bool EnumerateBlocks(AllocatorBlockCallback, void*) override { return false; }
};

RefusingAllocator g_refusingAllocator;

void InstallRefusal()
{
    const char* at = std::getenv("SPINE_REFUSE_AT");
    g_refusal.failAt = at ? std::atoll(at) : 0;
    g_refusal.mainThread = std::this_thread::get_id();
    (void)SetConfigurationHeapFunction(&RefusingConfigurationHeap);
    g_startupSeams.initMemoryGlobals = [](Bool debug, Bool c, Bool useThreadAsMain) -> Bool
    {
        if (!GetDefaultStartupSeams().initMemoryGlobals(debug, c, useThreadAsMain))
            return false;
        g_refusingAllocator.backing = GetSharedAllocator();
        UseAllocatorForThread(&g_refusingAllocator);
        return true;
    };
    // The shutdown is not swept: it frees what the start made, refusals in it would only hide that.
    g_startupSeams.trace = [](const Char* step)
    {
        if (std::strcmp(step, "D0") == 0)
            g_refusal.armed = false;
        if (std::this_thread::get_id() == g_refusal.mainThread)
            g_refusal.lastStep = step;
        Trace(step);
    };
}

void PrintRefusal()
{
    AllocatorStatistics statistics{};
    GetDebugAllocator()->GetStatistics(&statistics);
    if (g_refusal.refused)
        std::printf("refusal: %lld requests, refused after %s at %s\n", static_cast<long long>(g_refusal.requests),
                    g_refusal.step.c_str(), g_refusal.place.c_str());
    else
        std::printf("refusal: %lld requests, none refused\n", static_cast<long long>(g_refusal.requests));
    std::printf("live blocks: %lld\n", static_cast<long long>(statistics.blocksInUse));
}

// ---- The row "live_at_exit": what is still live when the loop ends and the shutdown begins: two armed timers
// (a periodic one on the worker pool whose job holds an active background entry, and a one-shot on the main thread
// queue far in the future), and threads idle in the pool after a job of their own.
void StartWhatLivesAtExit()
{
    Result<BackgroundProgressRef> entry =
        BackgroundProgress::GetMaster().AddActiveEntry(StringFromCString("live at exit"), true);
    Result<JobRef> tick =
        MakeClosureJob(ClosureJob::Closure([held = entry ? entry.GetValue() : BackgroundProgressRef()]() -> Result<void>
                                           { return OK; }),
                       ZELVO_SOURCE_LOCATION);
    Result<JobRef> later =
        MakeClosureJob(ClosureJob::Closure([]() -> Result<void> { return OK; }), ZELVO_SOURCE_LOCATION);
    Result<TimerRef> periodic = TimerRef::Create();
    Result<TimerRef> oneShot = TimerRef::Create();
    if (!entry || !tick || !later || !periodic || !oneShot)
    {
        std::printf("live_at_exit: could not make its objects\n");
        return;
    }
    // Armed timers hold themselves: the references here go, the timers stay.
    Result<void> started = Timer::Start(periodic.GetValue().Get(), TimeValue{0.005}, TimeValue{0.005}, TimeValue{0.0},
                                        JobInterfacePart::FromBlock(tick.GetValue().Get()), GetDefaultJobQueue());
    Result<void> startedLater =
        Timer::Start(oneShot.GetValue().Get(), TimeValue{0.0}, TimeValue{600.0}, TimeValue{0.0},
                     JobInterfacePart::FromBlock(later.GetValue().Get()), JobQueueInterface::GetMainThreadQueue());
    std::atomic<int> ran{0};
    constexpr int POOLED = 3;
    for (int i = 0; i < POOLED; ++i)
    {
        CoreThread* record =
            ThreadList::CreateRecord(GetStandaloneCoreQueue(), GetDefaultCoreQueue(), 0, CORETHREAD_STANDALONE, 0, 0);
        Result<JobRef> own = MakeClosureJob(ClosureJob::Closure(
                                                [&ran]() -> Result<void>
                                                {
                                                    ran.fetch_add(1);
                                                    return OK;
                                                }),
                                            ZELVO_SOURCE_LOCATION);
        if (record && own)
            (void)StartJobOnOwnThread(record, GetMainCoreThread(), JobInterfacePart::FromBlock(own.GetValue().Get()),
                                      0);
        ReleaseCoreThreadRef(&record);
    }
    for (int waited = 0; waited < 1000 && (ran.load() < POOLED || IdlePool::Count() == 0); ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::printf("live_at_exit: timers %d %d, pooled %d\n", int(Bool(started)), int(Bool(startedLater)),
                int(IdlePool::Count() > 0));
}

void InstallRow()
{
    g_startupSeams.trace = &Trace;
    if (g_row == "refuse" || g_row == "loop_refused")
        InstallRefusal();
    if (g_row == "loop_refused")
        g_startupSeams.beforeEnterLoop = []() { g_refusal.refuseAll = true; };
    if (g_row == "config_false")
        g_startupSeams.initConfigurationDatabase = [](Int32, const Utf16Char* const*, Bool, Bool, Bool) { return false; };
    else if (g_row == "memory_false")
        g_startupSeams.initMemoryGlobals = [](Bool, Bool, Bool) -> Bool { return false; };
    else if (g_row == "threads_false")
        g_startupSeams.initCoreThreads = [](Int, Bool) -> Bool { return false; };
    else if (g_row == "objectsystem_false")
        g_startupSeams.startObjectSystem = []() -> Bool { return false; };
    else if (g_row == "mainjob_refused")
        g_startupSeams.addMainJob = [](JobInterfacePart*, JobInterfacePart*) -> Result<void>
        { return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION); };
    else if (g_row == "modulelist_error")
        g_startupSeams.readModuleList = [](ModuleSearchLists&) { return Failing("no module list here"); };
    else if (g_row == "report_fail")
        g_startupSeams.privateGetUrl = [](APPLICATION_URLTYPE kind, const Char* module, const BinaryRecord* record)
        {
            if (kind == APPLICATION_URLTYPE::LIBRARY_DIR)
                return Result<Url>(CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "no library folder"));
            return GetDefaultStartupSeams().privateGetUrl(kind, module, record);
        };
    else if (g_row == "single_false")
        g_startupSeams.checkSingleInstance = []() { return Result<Bool>(false); };
    else if (g_row == "slow_loader_observer_fails")
    {
        g_startupSeams.loadModules = [](ModuleSearchLists&, Block<const Id>, Block<const Id>) -> Result<void>
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            return OK;
        };
        g_startupSeams.observableExitLoop = &NoObservable;
    }
    else if (g_row == "shutdown_while_loading")
    {
        g_startupSeams.loadModules = [](ModuleSearchLists&, Block<const Id>, Block<const Id>) -> Result<void>
        {
            (void)Application::SetApplicationMode(APPLICATIONMODE::SHUTDOWN);
            return OK;
        };
        g_startupSeams.beforeEnterLoop = []() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
    }
    else if (g_row == "execution_waits_for_main")
    {
        g_startupSeams.trace = [](const Char* step)
        {
            Trace(step);
            if (std::strcmp(step, "S21") == 0)
                RegisterWaitingExecutionJob();
            if (std::strcmp(step, "D4") == 0)
                g_executionJobEntry = RegistrationHandle();
        };
        g_startupSeams.loadModules = [](ModuleSearchLists&, Block<const Id>, Block<const Id>) -> Result<void>
        {
            (void)Application::SetApplicationMode(APPLICATIONMODE::KEEPRUNNING);
            return OK;
        };
        // The loop ends once the execution job's main-thread job ran.
        g_startupSeams.beforeEnterLoop = []()
        {
            std::thread([]() {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                (void)Application::SetApplicationMode(APPLICATIONMODE::SHUTDOWN);
            }).detach();
        };
    }
    else if (g_row == "live_at_exit")
        g_startupSeams.beforeEnterLoop = &StartWhatLivesAtExit;
    else if (g_row == "moduleinit_fails")
        g_startupSeams.loadModules = [](ModuleSearchLists&, Block<const Id>, Block<const Id>) -> Result<void>
        { return Failing("no module loads here"); };
    else if (g_row == "observer_ok")
        g_startupSeams.beforeEnterLoop = []() { ConnectExitObserver(0); };
    else if (g_row == "observer_unknown")
        g_startupSeams.beforeEnterLoop = []() { ConnectExitObserver(1); };
    else if (g_row == "observer_illegalstate")
        g_startupSeams.beforeEnterLoop = []() { ConnectExitObserver(2); };
    else if (g_row == "enterloop_oom")
        g_startupSeams.enterLoop = [](Bool) -> Result<void> { return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION); };
    else if (g_row == "debugger")
    {
        g_startupSeams.debuggerAttached = []() -> Bool { return g_debuggerPolls.fetch_add(1) >= 2; };
        g_startupSeams.debuggerPollSeconds = 0.01;
    }
    else if (g_row == "splash")
        g_startupSeams.trace = &TraceAndPrintSplashMessages;
    else if (g_row == "moduleinit_start_fails")
        g_startupSeams.startModuleInitJob = [](JobInterfacePart*) -> Result<void>
        { return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION); };
    else if (g_row == "host_record" || g_row == "no_loop")
        g_startupSeams.trace = &TraceAndPrintSplashMessages;
    else if (g_row == "machineinfo")
        g_startupSeams.beforeEnterLoop = []()
        {
            // Asked through the local machine: while the application runs the machines answer its information.
            Result<DataDictionary> info = Machines::GetLocal().GetMachineInfo();
            const DataDictionary empty;
            const DataDictionary& dictionary = info ? info.GetValue() : empty;
            const Bool avx = GetAttribute<Bool>(dictionary, TypedAttribute<Bool>{&g_attributeSupportAvx}, true);
            const Bool avx2 = GetAttribute<Bool>(dictionary, TypedAttribute<Bool>{&g_attributeSupportAvx2}, true);
            const Bool os = Bool(GetMachineInfoOsVersion(dictionary));
            Result<String> name = GetMachineInfoComputerName(dictionary);
            std::printf("avx=%d avx2=%d os=%d name=%d\n", int(avx), int(avx2), int(os),
                        int(name && !name.GetValue().IsEmpty()));
        };
    else if (g_row == "dump")
        g_startupSeams.beforeEnterLoop = []()
        {
            auto dump = reinterpret_cast<void (*)()>(::dlsym(RTLD_DEFAULT, "ZelvoDebugDumpThreadProfile"));
            if (dump)
                dump();
            else
                std::printf("ZelvoDebugDumpThreadProfile not found\n");
        };
}

} // namespace

int main(int argc, char** argv)
{
    g_row = argc > 1 ? argv[1] : "trace";
    InstallRow();
    std::vector<std::u16string> texts;
    texts.push_back(Utf8ToUtf16(argv[0]));
    for (int index = 2; index < argc; ++index)
        texts.push_back(Utf8ToUtf16(argv[index]));
    std::vector<const Utf16Char*> arguments;
    for (const std::u16string& text : texts)
        arguments.push_back(text.c_str());
    arguments.push_back(nullptr);
    const Bool runLoop = g_row != "host" && g_row != "no_loop" && g_row != "host_record";
    BinaryRecord* const host = g_row == "host_record" ? &g_hostRecord : nullptr;
    g_refusal.armed = g_row == "refuse" || g_row == "loop_refused";
    const Int64 result = ApplicationMain(runLoop, Int32(texts.size()), arguments.data(), host);
    if (g_row == "host_record" || g_row == "no_loop")
    {
        // The execution jobs end before the shutdown cancels what has not started yet.
        WaitForExecutionJobs(true);
        for (const RegisteredBinary& registered : GetRegisteredModules())
        {
            if (registered.binary == &g_hostRecord)
                std::printf("host registered as %.*s\n", int(registered.moduleId.GetLength()), registered.moduleId.GetText());
        }
    }
    FrameworkShutdown();
    if (g_row == "refuse" || g_row == "loop_refused")
        PrintRefusal();
    if (g_row == "machineinfo")
        std::printf("default hook=%d\n", int(g_machineHooks.getMachineInfo.load(std::memory_order_acquire) ==
                                              &MachineHookDefaults::GetMachineInfo));
    std::printf("result: %lld\ntrace: %s\n", static_cast<long long>(result), g_trace.c_str());
    std::fflush(stdout);
    return ProcessExitStatus(result);
}
