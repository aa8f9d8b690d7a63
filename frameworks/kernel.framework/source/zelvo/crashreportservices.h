// Crash report properties: facts a thread registers while it works (what file or task it is busy with), kept
// as a stack per framework thread in its core thread record, for the crash handler (a module outside the
// system) to read when it writes its report.
//
// A property is two pointer-sized values, stored and handed back unchanged; nothing here owns or reads what
// they point to. A property's handle is its position counted from 1 right after it was added; 0xFFFFFFFF
// means that nothing was added. The list keeps blocks of 256 properties, so that appending never moves the
// properties the crash handler may be reading.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/blockarray.h"
#include "zelvo/registration.h"

namespace zelvo
{

struct CrashReportProperty
{
    void* first;
    void* second;
};

// One thread's properties, in the order they were added.
using CrashReportPropertyList = BlockArray<CrashReportProperty, 8>;

// The handle of a property that was not added.
inline constexpr UInt32 CRASH_REPORT_NO_PROPERTY = 0xFFFFFFFF;

#define ZELVO_CRASHREPORTSERVICES_METHODS(METHOD)                                                                      \
    METHOD(CreateCrashReportProperty, 0, "", ::zelvo::UInt32(void*, void*))                                            \
    METHOD(FreeCrashReportProperty, 0, "", void(::zelvo::Int32))                                                       \
    METHOD(GetCrashReportProperties, 0, "", const ::zelvo::CrashReportPropertyList*(::zelvo::UInt32))

// "net.zelvo.interface.crashreportservices": bound from the start (a crash can come at any time).
ZELVO_STATIC_INTERFACE(CrashReportServicesInterface, ZELVO_CRASHREPORTSERVICES_METHODS);

struct CrashReportServicesImpl
{
    // Appends {first, second} to the calling thread's list; its handle, or 0xFFFFFFFF on a thread without a
    // framework record, an alien or dummy record, or when memory runs out.
    static UInt32 CreateCrashReportProperty(void* first, void* second);
    // Removes the property of handle and every later one. A handle of 0 or less, or above the count, changes
    // nothing.
    static void FreeCrashReportProperty(Int32 handle);
    // The list of the thread whose system thread id is threadId, read in place; null when no record has that
    // id. Meant for the crash handler, which reads while the other threads are stopped.
    static const CrashReportPropertyList* GetCrashReportProperties(UInt32 threadId);
};

} // namespace zelvo
