// Hardware breakpoints through the kernel's breakpoint events: one perf event per thread of the process (the
// threads of /proc/self/task at the time of the call), each raising SIGTRAP on its thread; the data type of the
// references.
#include <dirent.h>
#include <linux/hw_breakpoint.h>
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sys_posix/zelvo/posix_error.h"
#include "zelvo/debug_hardwarebreakpoints.h"
#include "zelvo/errorbase.h"
#include "zelvo/formatargs.h"
#include "zelvo/module.h"
#include "zelvo/objectsystem.h"
#include "zelvo/output.h"
#include "zelvo/stringconversion.h"
#include "zelvo/system.h"
#include "zelvo/systemerror.h"

namespace zelvo
{

namespace
{

UInt32 BreakpointType(Int32 kind)
{
    if (kind == HARDWAREBREAKPOINT_KIND_READWRITE)
        return HW_BREAKPOINT_RW;
    if (kind == HARDWAREBREAKPOINT_KIND_WRITE)
        return HW_BREAKPOINT_W;
    return HW_BREAKPOINT_X;
}

UInt64 BreakpointLength(Int32 kind, Int32 sizeCode)
{
    if (BreakpointType(kind) == HW_BREAKPOINT_X)
        return sizeof(long);
    switch (sizeCode)
    {
    case HARDWAREBREAKPOINT_SIZE_2:
        return HW_BREAKPOINT_LEN_2;
    case HARDWAREBREAKPOINT_SIZE_4:
        return HW_BREAKPOINT_LEN_4;
    case HARDWAREBREAKPOINT_SIZE_8:
        return HW_BREAKPOINT_LEN_8;
    default:
        return HW_BREAKPOINT_LEN_1;
    }
}

// The event of one thread: its descriptor, or -1 with error set.
int OpenBreakpointEvent(const DebugHardwareBreakPointRecord& record, UInt32 threadId, int& error)
{
    perf_event_attr attributes;
    std::memset(&attributes, 0, sizeof(attributes));
    attributes.type = PERF_TYPE_BREAKPOINT;
    attributes.size = sizeof(attributes);
    attributes.bp_type = BreakpointType(record.kind);
    attributes.bp_addr = reinterpret_cast<UInt64>(record.address);
    attributes.bp_len = BreakpointLength(record.kind, record.sizeCode);
    attributes.sample_period = 1;
    attributes.exclude_kernel = 1;
    attributes.exclude_hv = 1;
    attributes.remove_on_exec = 1;
    attributes.sigtrap = 1;
    attributes.sig_data = reinterpret_cast<UInt64>(record.address);
    const long descriptor =
        ::syscall(SYS_perf_event_open, &attributes, pid_t(threadId), -1, -1, PERF_FLAG_FD_CLOEXEC);
    error = descriptor < 0 ? errno : 0;
    return int(descriptor);
}

void CloseEvents(DebugHardwareBreakPointRecord& record)
{
    for (const ThreadBreakpoint& thread : record._threadIds)
        (void)::close(thread.descriptor);
    record._threadIds.Reset();
}

void DestroyRecord(DebugHardwareBreakPointRecord* record)
{
    record->~DebugHardwareBreakPointRecord();
    System::Free(record);
}

} // namespace

void DebugHardwareBreakPointImpl::Free(DebugHardwareBreakPointRecord* record)
{
    if (!record)
        return;
    if (!record->_threadIds.IsEmpty())
    {
        OutputText(OUTPUT::CRITICAL | OUTPUT::HEADER, "Assertion failed: _threadIds.IsEmpty()", __LINE__, __FILE__);
        (void)RemoveHardwareBreakpoint(record);
    }
    DestroyRecord(record);
}

Result<DebugHardwareBreakPointRef> DebugHardwareBreakPointImpl::SetHardwareBreakpoint(Int32 kind, Int32 sizeCode,
                                                                                     void* address)
{
    void* block = System::Alloc(Int(sizeof(DebugHardwareBreakPointRecord)), ZELVO_SOURCE_LOCATION);
    if (!block)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    auto* record = new (block) DebugHardwareBreakPointRecord();
    SetReferenceCountWord(record, REFERENCE_ONE);
    record->address = address;
    record->kind = kind;
    record->sizeCode = sizeCode;
    // Until the record is handed out, a failure destroys it without the report of a set breakpoint.
    auto fail = [record](Error error)
    {
        CloseEvents(*record);
        DestroyRecord(record);
        return error;
    };
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks)
        return fail(CreateIllegalStateError(ZELVO_SOURCE_LOCATION));
    Error failure;
    while (const dirent* item = ::readdir(tasks))
    {
        if (item->d_name[0] < '0' || item->d_name[0] > '9')
            continue;
        const UInt32 threadId = UInt32(std::strtoul(item->d_name, nullptr, 10));
        int error = 0;
        const int descriptor = OpenBreakpointEvent(*record, threadId, error);
        if (descriptor < 0)
        {
            // A thread that ended since the listing has nothing to set.
            if (error == ESRCH)
                continue;
            failure = error == ENOSPC ? CreateIllegalStateError(ZELVO_SOURCE_LOCATION,
                                                                "no more free debug registers (maximum is 4).")
                                      : MakeSystemError(ZELVO_SOURCE_LOCATION, WindowsErrorFromErrno(error));
            break;
        }
        if (!record->_threadIds.Append(ThreadBreakpoint{threadId, descriptor}))
        {
            (void)::close(descriptor);
            failure = CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
            break;
        }
    }
    ::closedir(tasks);
    if (failure)
        return fail(failure);
    return DebugHardwareBreakPointRef::Adopt(record);
}

Result<void> DebugHardwareBreakPointImpl::RemoveHardwareBreakpoint(DebugHardwareBreakPointRecord* record)
{
    if (!record || record->_threadIds.IsEmpty())
        return OK;
    CloseEvents(*record);
    return OK;
}

// ---------------------------------------------------------------------------------------------------------
// The data type of the references
// ---------------------------------------------------------------------------------------------------------

namespace
{

constexpr VALUEKIND BREAKPOINT_VALUEKIND =
    VALUEKIND::NONVIRTUAL_INTERFACE | VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ABSTRACT;

constexpr DataTypeImpl UninitializedRecord()
{
    DataTypeImpl record{};
    record._id = Id::FromLiteral("uninitialized");
    return record;
}

constinit StaticDataTypeStorage g_breakpointType{
    {0, 0}, MarkedWithSourceName(UninitializedRecord()), "zelvo::DebugHardwareBreakPointRef", &g_kernelModule};

void ReleaseBreakpointInstance(const DataTypeImpl*, const void* instance)
{
    if (instance)
        DebugHardwareBreakPointInterface::Free(
            static_cast<DebugHardwareBreakPointRecord*>(const_cast<void*>(instance)));
}

String BreakpointToString(const DataTypeImpl*, const void* value, const FormatStatement*)
{
    // "@" is the format's placeholder: the text is put together here.
    Char text[96];
    std::snprintf(text, sizeof(text), "net.zelvo.interface.debughardwarebreakpoint@%llx",
                  static_cast<unsigned long long>(reinterpret_cast<UIntPtr>(value)));
    return StringFromCString(text);
}

Result<void*> NewBreakpointInstance(const DataTypeImpl*)
{
    return CreateFunctionNotImplementedError(ZELVO_SOURCE_LOCATION);
}

constexpr HandleTypeOperations BREAKPOINT_TYPE_OPERATIONS{
    &ReleaseBreakpointInstance, &BreakpointToString,           &UndefinedHandleIsEqual,    &UndefinedHandleCompare,
    &UndefinedHandleHashCode,   &UndefinedHandleUniqueHashCode, &UndefinedHandleDescribeIO, &NewBreakpointInstance};

Result<void> MakeBreakpointType(void* staticDataType, const EntityBase& declaration, UInt64 first, UInt64 second)
{
    return MakeHandleDataType(*static_cast<DataTypeImpl*>(staticDataType), declaration, first, second,
                              BREAKPOINT_VALUEKIND, BREAKPOINT_TYPE_OPERATIONS);
}

void DestructBreakpointType()
{
    DataTypeImpl::DestructStatic(g_breakpointType.Get());
}

Result<void> InitBreakpointUnit()
{
    if (g_breakpointType.Get()._valueKind != BREAKPOINT_VALUEKIND)
        return OK;
    return PrivateRegisterDataTypeOnce(g_breakpointType.Get(), false);
}

} // namespace

const DataTypeImpl* DebugHardwareBreakPointType()
{
    return &g_breakpointType.Get();
}

ZELVO_STATIC_INTERFACE_DEFINE_BOUND(DebugHardwareBreakPointInterface, "net.zelvo.interface.debughardwarebreakpoint",
                                    ZELVO_DEBUGHARDWAREBREAKPOINT_METHODS, DebugHardwareBreakPointImpl);

#define ZELVO_DETAIL_FILL_BREAKPOINT_SLOT(NAME, FLAGS, TEXT, ...) table.NAME = &DebugHardwareBreakPointImpl::NAME;
void FillBreakpointMethodTable(DebugHardwareBreakPointInterface::MTable& table)
{
    ZELVO_DEBUGHARDWAREBREAKPOINT_METHODS(ZELVO_DETAIL_FILL_BREAKPOINT_SLOT)
}
#undef ZELVO_DETAIL_FILL_BREAKPOINT_SLOT

constinit ImplementationDefinition g_breakpointImplementation{};

ZELVO_DECLARATION_REGISTER(g_breakpointDataTypeRegistry, REGISTRY, "net.zelvo.registry.datatypes");

ZELVO_DETAIL_STATIC_INIT(
    InitEntityDefinitionFor(g_breakpointImplementation, DebugHardwareBreakPointInterface::_record,
                            ::zelvoFileRegistration.unit, __FILE__, 0);
    g_breakpointImplementation._implementationName = "DebugHardwareBreakPointImpl";
    g_breakpointImplementation._filler =
        &detail::FillMethodTable<DebugHardwareBreakPointInterface, &FillBreakpointMethodTable>;
    g_breakpointImplementation._makeDataType = &MakeBreakpointType;
    g_breakpointImplementation._staticDataType = &g_breakpointType.Get())

static AtBinaryExit g_destructBreakpointType{&DestructBreakpointType};

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, &zelvo::InitBreakpointUnit, nullptr,
                      {zelvo::g_breakpointDataTypeRegistry, "zelvo/registrybase.h"})
