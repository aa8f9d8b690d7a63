// The application main routine: the framework start, the module-init job, the main job that runs the execution
// jobs once the modules are initialized, the initialization-finished job that ends the loop, the exit-loop routine,
// and the rule that turns the loop's result into the exit code. Also the one function the executable exports for
// debuggers, ZelvoDebugDumpThreadProfile.
#include <atomic>

#include "general.h"
#include "startup_seams.h"
#include "zelvo/application.h"
#include "zelvo/closurejob.h"
#include "zelvo/errortypes.h"
#include "zelvo/executionjobs.h"
#include "zelvo/jobqueue.h"
#include "zelvo/machine.h"
#include "zelvo/runloop.h"
#include "zelvo/threadprofilerui.h"
#include "zelvo/threadservices.h"

namespace zelvo
{

ZELVO_STATIC_INTERFACE_DEFINE(ThreadProfilerUi, "net.zelvo.interface.threadprofilerui", ZELVO_THREADPROFILERUI_METHODS);

namespace
{

JobRef g_moduleInitJob;

// The module-init job still held at the binary's end.
void ReleaseModuleInitJobAtExit()
{
    g_moduleInitJob.Reset();
}
AtBinaryExit g_releaseModuleInitJob{&ReleaseModuleInitJobAtExit};

JobInterfacePart* PartOf(const JobRef& job)
{
    return JobInterfacePart::FromBlock(job.Get());
}

// What the machines answer as machine information: the application's.
Result<DataDictionary> ApplicationMachineInfo()
{
    return Application::GetMachineInfo();
}

Result<JobRef> MakeJob(ClosureJob::Closure&& closure)
{
    return MakeClosureJob(std::move(closure), ZELVO_SOURCE_LOCATION);
}

// Set when a job of the start that runs in the loop (the main job, the initialization-finished job) failed:
// ApplicationMain then answers -1 once the loop has ended.
constinit std::atomic<Bool> g_startJobFailed{false};

// Tells the local machine's splash observers that the start has finished, then ends the loop unless the
// application mode keeps it running (also when the message could not be sent: nothing else would end it).
Result<void> RunInitializationFinishedJob()
{
    const MachineRef machine = Machines::GetLocal();
    DataDictionary message;
    Result<Data> key = MakeInternedIdData(Id::FromLiteral("net.zelvo.msg.id"));
    Result<Data> value = MakeInternedIdData(MSG_INITIALIZATION_FINISHED);
    Result<void> sent = !key ? Result<void>(key.GetError()) : !value ? Result<void>(value.GetError()) : OK;
    if (sent)
        sent = message.SetData(key.GetValue(), value.GetValue());
    if (sent)
        sent = NotifyMachineMessage(machine.ObservablePrivateSplashMessageReceived(false), machine.GetObject(), message);
    if (!sent)
    {
        ZELVO_OUTPUT(OUTPUT::CRITICAL | OUTPUT::HEADER, "@", ErrorToString(sent.GetError()));
        g_startJobFailed.store(true, std::memory_order_release);
    }
    if (Application::GetApplicationMode() == APPLICATIONMODE::DONTWAIT)
        g_startupSeams.exitLoop();
    return OK;
}

Result<JobRef> MakeInitializationFinishedJob()
{
    return MakeJob(ClosureJob::Closure([]() { return RunInitializationFinishedJob(); }));
}

// Runs the execution jobs, followed by an initialization-finished job unless a host started the kernel.
Result<void> RunMainJob(BinaryRecord* host)
{
    JobRef finished;
    if (!host)
    {
        Result<JobRef> made = MakeInitializationFinishedJob();
        if (!made)
            return made.GetError();
        finished = std::move(made.GetValue());
    }
    if (!RunExecutionJobs(finished))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    return OK;
}

// The main job: when the execution jobs could not be run, no initialization-finished job follows to end the loop,
// so it ends the loop itself and the start fails.
Result<void> RunMainJobOrEndLoop(BinaryRecord* host)
{
    Result<void> ran = RunMainJob(host);
    if (!ran)
    {
        ZELVO_STOP("Could not run the execution jobs.");
        g_startJobFailed.store(true, std::memory_order_release);
        g_startupSeams.exitLoop();
    }
    return ran;
}

} // namespace

JobRef& GetModuleInitJobSlot()
{
    return g_moduleInitJob;
}

namespace
{
// Whether the exit-loop routine ran since the start (the shutdown then has nothing left to do).
constinit std::atomic<Bool> g_moduleInitFinished{false};
} // namespace

void PrivateFinishModuleInitJob()
{
    if (g_moduleInitFinished.exchange(true, std::memory_order_acq_rel))
        return;
    JobRef& slot = GetModuleInitJobSlot();
    if (slot)
    {
        while (!ThreadServicesInterface::Wait(PartOf(slot), 0.1, 0))
            JobQueueInterface::ExecuteJobs(JobQueueInterface::GetMainThreadQueue(), 0.0);
    }
    CancelExecutionJobs();
    // Polling keeps the main thread's queue served, so that an execution job waiting for it can end.
    WaitForExecutionJobs(true);
    slot.Reset();
}

Int64 ExitCodeOfLoopResult(const Result<void>& result)
{
    if (result)
        return 0;
    const Error& error = result.GetError();
    if (AggregatedError::GetList(error))
    {
        const Int64 count = AggregatedError::GetCount(error);
        for (Int64 index = 0; index < count; ++index)
        {
            const Error& entry = AggregatedError::GetError(error, index);
            if (ErrorIsOfClass(entry, ERROR_CLASS::ILLEGAL_STATE))
                return GetErrorObjectCode(entry);
        }
        return -1;
    }
    if (ErrorIsOfClass(error, ERROR_CLASS::ILLEGAL_STATE))
        return GetErrorObjectCode(error);
    return -1;
}

int ProcessExitStatus(Int64 code)
{
    return code >= 0 && code <= 255 ? int(code) : 255;
}

Int64 ApplicationMain(Bool runLoop, Int32 argc, const Utf16Char* const* argv, BinaryRecord* host)
{
    const Block<const Id> noIds;
    g_moduleInitFinished.store(false, std::memory_order_release);
    g_startJobFailed.store(false, std::memory_order_release);
    g_machineHooks.getMachineInfo.store(&ApplicationMachineInfo, std::memory_order_release);
    if (!ZelvoStart(argc, argv, &FillSystemTable, host, noIds, noIds))
        return -1;
    if (!StartModuleInitJob(&GetModuleInitJobSlot(), noIds, noIds))
        return -1;
    if (!g_startupSeams.isRunLoopBound())
        ZELVO_STOP("Please select the correct RunLoop in the config file or command line.");
    if (!runLoop)
    {
        if (!RunMainJob(host))
        {
            ZELVO_STOP("Could not run the execution jobs.");
            return -1;
        }
        return 0;
    }
    Result<JobRef> mainJob = MakeJob(ClosureJob::Closure([host]() { return RunMainJobOrEndLoop(host); }));
    Result<void> added = mainJob ? OK : Result<void>(mainJob.GetError());
    if (added)
    {
        JobRef& moduleInit = GetModuleInitJobSlot();
        added = g_startupSeams.addMainJob(PartOf(mainJob.GetValue()), moduleInit ? PartOf(moduleInit) : nullptr);
    }
    if (!added)
    {
        ZELVO_STOP("Could not enqueue job.");
        return -1;
    }
    ObservableRef exitObservable = g_startupSeams.observableExitLoop(true);
    Result<Int> connection = exitObservable ? exitObservable.Connect(ObservableRef::Observer(
                                                  [](const void*) -> Result<void>
                                                  {
                                                      PrivateFinishModuleInitJob();
                                                      return OK;
                                                  }))
                                            : Result<Int>(CreateNullptrError(ZELVO_SOURCE_LOCATION));
    if (!connection)
    {
        ZELVO_STOP("Could not add observable.");
        return -1;
    }
    if (g_startupSeams.beforeEnterLoop)
        g_startupSeams.beforeEnterLoop();
    Result<void> ended = g_startupSeams.enterLoop(true);
    exitObservable.Disconnect(connection.GetValue());
    if (g_startJobFailed.load(std::memory_order_acquire))
        return -1;
    return ExitCodeOfLoopResult(ended);
}

} // namespace zelvo

// For debuggers and modules: the thread profile through the profiler's user interface.
extern "C" __attribute__((visibility("default"))) void ZelvoDebugDumpThreadProfile()
{
    zelvo::Result<void> dumped = zelvo::ThreadProfilerUi::DebugDumpThreadProfile();
    if (!dumped)
        zelvo::OutputErrorText(dumped.GetError());
}

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr)
