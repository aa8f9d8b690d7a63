// Hardware breakpoints for modules: a data or code breakpoint that the processor raises, set for every thread the
// process has at the time of the call. On this system each thread gets a breakpoint event of the kernel's
// (perf_event_open, PERF_TYPE_BREAKPOINT, user space only) that raises SIGTRAP on the thread that hit it; the kernel
// picks the debug register, and answers ENOSPC when a thread has none left (x86-64 has four). Threads started after
// the call never get the breakpoint. A breakpoint is a counted record handed out as
// zelvo::DebugHardwareBreakPointRef; releasing the last reference of one still set reports it and removes it.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/basearray.h"
#include "zelvo/datatype.h"
#include "zelvo/refcount.h"
#include "zelvo/registration.h"
#include "zelvo/result.h"

namespace zelvo
{

// What triggers a breakpoint (other values: executing the address).
inline constexpr Int32 HARDWAREBREAKPOINT_KIND_READWRITE = 1;
inline constexpr Int32 HARDWAREBREAKPOINT_KIND_WRITE = 2;
inline constexpr Int32 HARDWAREBREAKPOINT_KIND_EXECUTE = 0;
// How many bytes are watched: 1 → 2, 2 → 4, 3 → 8, other values 1.
inline constexpr Int32 HARDWAREBREAKPOINT_SIZE_1 = 0;
inline constexpr Int32 HARDWAREBREAKPOINT_SIZE_2 = 1;
inline constexpr Int32 HARDWAREBREAKPOINT_SIZE_4 = 2;
inline constexpr Int32 HARDWAREBREAKPOINT_SIZE_8 = 3;

// One breakpoint event of a thread.
struct ThreadBreakpoint
{
    UInt32 threadId;
    int descriptor;
};

// The record: the address, kind and size code, the last error, and every thread that got the breakpoint with its
// event.
struct DebugHardwareBreakPointRecord
{
    void* address = nullptr;
    Int32 kind = 0;
    Int32 sizeCode = 0;
    Error error;
    BaseArray<ThreadBreakpoint> _threadIds;
};

class DebugHardwareBreakPointRef;

#define ZELVO_DEBUGHARDWAREBREAKPOINT_METHODS(METHOD)                                                                  \
    METHOD(Free, 0, "", void(::zelvo::DebugHardwareBreakPointRecord*))                                                 \
    METHOD(SetHardwareBreakpoint, 0, "",                                                                               \
           ::zelvo::Result<::zelvo::DebugHardwareBreakPointRef>(::zelvo::Int32, ::zelvo::Int32, void*))                \
    METHOD(RemoveHardwareBreakpoint, 0, "", ::zelvo::Result<void>(::zelvo::DebugHardwareBreakPointRecord*))

// "net.zelvo.interface.debughardwarebreakpoint"
ZELVO_STATIC_INTERFACE(DebugHardwareBreakPointInterface, ZELVO_DEBUGHARDWAREBREAKPOINT_METHODS);

class DebugHardwareBreakPointRef
    : public CountedRef<DebugHardwareBreakPointRecord,
                        FreeOnLastRelease<DebugHardwareBreakPointRecord, DebugHardwareBreakPointInterface::Free>>
{
public:
    using CountedRef::CountedRef;
    // Takes a record that carries one reference.
    static DebugHardwareBreakPointRef Adopt(DebugHardwareBreakPointRecord* record)
    {
        DebugHardwareBreakPointRef ref;
        ref.PrivateAdopt(record);
        return ref;
    }
};

struct DebugHardwareBreakPointImpl
{
    // Destroys a record: one still set is reported ("Assertion failed: _threadIds.IsEmpty()") and removed first.
    static void Free(DebugHardwareBreakPointRecord* record);
    // Sets the breakpoint for every thread of the process; nothing stays set when it fails. A thread that ended
    // meanwhile is passed over. A thread without a free debug register: IllegalStateError "no more free debug
    // registers (maximum is 4)."; a refused event: the SystemError of its errno.
    [[nodiscard]] static Result<DebugHardwareBreakPointRef> SetHardwareBreakpoint(Int32 kind, Int32 sizeCode,
                                                                                  void* address);
    // Removes the breakpoint from the threads that got it; a second removal does nothing.
    [[nodiscard]] static Result<void> RemoveHardwareBreakpoint(DebugHardwareBreakPointRecord* record);
};

// The data type of the references ("zelvo::DebugHardwareBreakPointRef"): no equality, order or hash.
const DataTypeImpl* DebugHardwareBreakPointType();

} // namespace zelvo
