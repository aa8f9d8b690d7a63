// Allocation-failure sweeps of the machines on a running object system: a remote machine found or added (its
// object made by the create delegate under the same refusals), and the list of machines. A failed add leaves no
// entry; a failed list answers out of memory, never a list with machines left out.
#include <gtest/gtest.h>

#include "zelvo/errorbase.h"
#include "zelvo/errortypes.h"
#include "zelvo/machine.h"
#include "zelvo_test/allocationsweep.h"
#include "zelvo_test/stringtext.h"
#include "zelvo_test/testmachine.h"

using namespace zelvo;
using zelvotest::Str;
using zelvotest::SweepRun;

namespace
{

class MachinesSweep : public zelvotest::StartedSweepTest
{
};

// A machine id long enough for a block of its own.
constexpr const char* REMOTE_ID = "remote-machine-of-the-allocation-sweep.example";

} // namespace

TEST_F(MachinesSweep, RemoteMachines)
{
    const String id = Str(REMOTE_ID);
    MachineCreateDelegate create([](const String&) -> Result<MachineRef> { return zelvotest::MakeTestMachine(); });
    MachineUpdateDelegate update([](const MachineRef&) -> Result<void> { return OK; });
    // Warm the list's first table and what the first machine object keeps.
    {
        Result<MachineRef> added = Machines::FindOrAddRPCMachine(id, MACHINE_STATE_REMOTE, create, update);
        ASSERT_TRUE(added);
        BaseArray<MachineRef> machines;
        ASSERT_TRUE(Machines::GetRPCMachines(machines));
        ASSERT_TRUE(Machines::RemoveRPCMachine(added.GetValue()));
    }
    Sweep({
        {"Machines::FindOrAddRPCMachine",
         [&](SweepRun& run)
         {
             run.Start();
             Result<MachineRef> added = Machines::FindOrAddRPCMachine(id, MACHINE_STATE_REMOTE, create, update);
             if (run.Outcome(added))
             {
                 run.Check(added.GetValue().GetState() == MACHINE_STATE_REMOTE, "the state bit is not set");
                 Result<MachineRef> found = Machines::FindRPCMachine(id);
                 run.Check(found && found.GetValue() == added.GetValue(), "the machine is not in the list");
                 run.Check(bool(Machines::RemoveRPCMachine(added.GetValue())), "the machine could not be removed");
             }
             else
                 run.Check(!Machines::FindRPCMachine(id), "a failed add left an entry");
             ClearCurrentError();
         }},
        {"Machines::GetRPCMachines",
         [&](SweepRun& run)
         {
             zelvotest::RemoteTestMachine remote(REMOTE_ID);
             if (!run.Check(bool(remote.Get()), "the remote machine could not be added"))
                 return;
             BaseArray<MachineRef> machines;
             run.Start();
             Result<void> listed = Machines::GetRPCMachines(machines);
             if (run.Outcome(listed))
                 run.Check(machines.GetCount() == 2 && machines[0] == Machines::GetLocal() &&
                               machines[1] == remote.Get(),
                           "not the local machine followed by the remote one");
         }},
    });
}
