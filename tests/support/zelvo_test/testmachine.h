// A machine class of the tests: its object text is "host" and its state word is its own. Tests of code that
// meets foreign machines add one with Machines::FindOrAddRPCMachine and remove it again.
#pragma once

#include "zelvo/machine.h"

namespace zelvotest
{

// A new object of the class "net.zelvo.test.class.machine" (the object system must run).
[[nodiscard]] zelvo::Result<zelvo::MachineRef> MakeTestMachine();

// The remote machine of id, made with MakeTestMachine and added with the state bit; removed when it goes.
class RemoteTestMachine
{
public:
    explicit RemoteTestMachine(const char* id, zelvo::UInt32 state = zelvo::MACHINE_STATE_REMOTE);
    ~RemoteTestMachine();
    RemoteTestMachine(const RemoteTestMachine&) = delete;
    RemoteTestMachine& operator=(const RemoteTestMachine&) = delete;

    const zelvo::MachineRef& Get() const { return _machine; }

private:
    zelvo::MachineRef _machine;
};

} // namespace zelvotest
