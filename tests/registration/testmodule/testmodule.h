// The test module library: its module record and the functions its test reaches through dlsym.
#pragma once

#include <atomic>

#include "zelvo/module.h"
#include "zelvo/registration.h"

extern constinit zelvo::ModuleInfo g_testModule;

extern "C"
{
    // The binary record the library's own code uses.
    zelvo::BinaryRecord* TestModuleGetBinaryRecord();
    zelvo::ModuleInfo* TestModuleGetModule();
    // ResolveValue of the library's declaration "net.zelvo.testmodule.declaration".
    void* TestModuleResolveDeclaration(void* defaultValue);
    // Spins with the back-off step until *flag is set or steps ran out; the flag's final value.
    int TestModuleSpinWait(std::atomic<int>* flag, long steps);
}
