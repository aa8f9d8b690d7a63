// The crash handler's interface "net.zelvo.interface.crashhandler", as far as the kernel asks it: the modules loaded in
// the process. The crash handler is a module outside the kernel; no kernel code implements the interface, so without
// that module every call answers the unresolved error.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/basearray.h"
#include "zelvo/registration.h"
#include "zelvo/result.h"

namespace zelvo
{

struct DataTypeImpl;

// One loaded module: its system path as UTF-8 text, its load address and its size in bytes.
struct CrashModuleEntry
{
    BaseArray<Char> path;
    UInt64 start = 0;
    Int64 size = 0;

    // The path's text, zero-terminated ("" when empty).
    const Char* GetPath() const { return path.GetCount() > 0 ? path.GetFirst() : ""; }
    // Stores a copy of text (null counts as ""); false when memory is short.
    [[nodiscard]] Bool SetPath(const Char* text);
    [[nodiscard]] Result<void> CopyFrom(const CrashModuleEntry& source);
};

using CrashModuleEntryArray = BaseArray<CrashModuleEntry>;

#define ZELVO_CRASHHANDLER_METHODS(METHOD)                                                                             \
    METHOD(GetProcessModules, 0, "", ::zelvo::Result<void>(::zelvo::BaseArray<::zelvo::CrashModuleEntry>&))

// "net.zelvo.interface.crashhandler"
ZELVO_STATIC_INTERFACE(CrashHandlerInterface, ZELVO_CRASHHANDLER_METHODS);

// The data type of CrashModuleEntry arrays ("net.zelvo.datatype.crashmoduleentryarray"): construction, copies
// (element by element; out of memory reported), a text form "{path start size, ...}"; comparing and hashing are
// not defined ("Stop: IsEqual not defined." and its siblings).
const DataTypeImpl& GetCrashModuleEntryArrayType();

} // namespace zelvo
