// Fuzz target of the profile document reader. The input is read as a profile document ("net.zelvo.threadprofile")
// into a QueueProfileData, on the running object system, and repaired as a load repairs it. Besides the sanitizers'
// own findings (crashes, reads past the input, leaks), it aborts when a profile that was accepted breaks what the
// analysis relies on:
// - every thread name ends with a zero within its 64 bytes, every trace's 31st word is zero;
// - every class-9 event names a String of the scope tables (or nothing), with name kind 0;
// - after the repairs the events are in time order, and the profile writes and reads back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzzsupport.h"
#include "zelvo/earlyserialize.h"
#include "zelvo/objectsystem.h"
#include "zelvo/threadprofilingfiles.h"

using namespace zelvo;

namespace
{

[[noreturn]] void Fail(const char* property)
{
    zelvofuzz::FailProperty("profile", property, nullptr, nullptr, 0);
}

Bool NamesATableEntry(const QueueProfileData& data, const ThreadProfileEvent& event)
{
    if (event._parameterPtr == 0)
        return true;
    for (const auto& entry : data.scopes.sections)
        if (UInt64(UIntPtr(entry.GetValue().name.GetHeldImpl())) == event._parameterPtr)
            return !IsFunctionScopeEvent(event._type);
    for (const auto& entry : data.scopes.functions)
        if (UInt64(UIntPtr(entry.GetValue().name.GetHeldImpl())) == event._parameterPtr)
            return IsFunctionScopeEvent(event._type);
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    zelvofuzz::StartObjectSystemForTheRun();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const DataType type(&GetQueueProfileDataType());
    QueueProfileData profile;
    if (!ReadBinaryDocument(data, Int(size), PROFILE_DOCUMENT_ID, type, &profile))
        return 0;
    for (const ThreadProfileData& thread : profile.thread)
    {
        if (!std::memchr(thread.name, 0, ThreadProfileData::NAME_SIZE))
            Fail("a thread name without its zero");
        for (Int i = 0; i < thread.backtrace.GetCount(); ++i)
            if (thread.backtrace[i]._trace[ThreadProfileBacktrace::TRACE_WORDS - 1] != 0)
                Fail("a trace whose last word is not zero");
        for (Int i = 0; i < thread.event.GetCount(); ++i)
        {
            const ThreadProfileEvent& event = thread.event[i];
            if (ThreadProfileEventClass(event._type) != 0x09)
                continue;
            if (event._parameter16 != 0)
                Fail("a scope event whose name is no String");
            if (!NamesATableEntry(profile, event))
                Fail("a scope event naming something outside its table");
        }
    }
    FillMissingCpuInfo(profile);
    if (!FixEventOrder(profile))
        return 0;
    Result<Int64> again = FixEventOrder(profile);
    if (!again || again.GetValue() != 0)
        Fail("the events are not in order after the repair");
    BaseArray<UChar> bytes;
    if (!WriteBinaryDocument(bytes, PROFILE_DOCUMENT_ID, type, &profile))
        return 0;
    QueueProfileData back;
    if (!ReadBinaryDocument(bytes.GetFirst(), bytes.GetCount(), PROFILE_DOCUMENT_ID, type, &back))
        Fail("a profile that was read does not read back");
    if (back.thread.GetCount() != profile.thread.GetCount())
        Fail("the threads differ after writing and reading again");
    return 0;
}
