// CrashReportServicesImpl: the crash report properties of the framework's threads, kept in their core thread
// records, and the registration of net.zelvo.interface.crashreportservices.
#include "zelvo/crashreportservices.h"

#include "threadlist.h"
#include "zelvo/corethread.h"
#include "zelvo/module.h"

namespace zelvo
{

ZELVO_STATIC_INTERFACE_DEFINE_BOUND(CrashReportServicesInterface, "net.zelvo.interface.crashreportservices",
                                    ZELVO_CRASHREPORTSERVICES_METHODS, CrashReportServicesImpl);

namespace
{

// The calling thread's list, or null when its record refuses properties: no record (the dummy record stands
// for it), or one of an alien thread.
CrashReportPropertyList* OwnList()
{
    CoreThread* record = PeekCurrentCoreThread();
    if (!record || record->kind == CORETHREAD_ALIEN)
        return nullptr;
    return &record->crashReportProperties;
}

} // namespace

UInt32 CrashReportServicesImpl::CreateCrashReportProperty(void* first, void* second)
{
    CrashReportPropertyList* list = OwnList();
    if (!list || !list->Append(CrashReportProperty{first, second}))
        return CRASH_REPORT_NO_PROPERTY;
    return UInt32(list->GetCount());
}

void CrashReportServicesImpl::FreeCrashReportProperty(Int32 handle)
{
    CrashReportPropertyList* list = OwnList();
    // A handle beyond the list would pad it with zeroed properties: a garbage handle could ask for gigabytes.
    if (!list || handle <= 0 || Int(handle) > list->GetCount())
        return;
    (void)list->Resize(Int(handle) - 1, COLLECTION_RESIZE_FLAGS::ON_GROW_FIT_TO_SIZE);
}

const CrashReportPropertyList* CrashReportServicesImpl::GetCrashReportProperties(UInt32 threadId)
{
    struct Search
    {
        UInt32 id;
        CoreThread* found;
    } search{threadId, nullptr};
    IterateCoreThreadRecords(
        [](void* data, CoreThread* record) -> Bool
        {
            auto* search = static_cast<Search*>(data);
            if (UInt32(GetCoreThreadId(record)) != search->id)
                return true;
            search->found = record;
            return false;
        },
        &search);
    return search.found ? &search.found->crashReportProperties : nullptr;
}

#define ZELVO_DETAIL_FILL_CRASHREPORT_SLOT(NAME, FLAGS, TEXT, ...) table.NAME = &CrashReportServicesImpl::NAME;
void FillCrashReportServicesMethodTable(CrashReportServicesInterface::MTable& table){
    ZELVO_CRASHREPORTSERVICES_METHODS(ZELVO_DETAIL_FILL_CRASHREPORT_SLOT)}
#undef ZELVO_DETAIL_FILL_CRASHREPORT_SLOT

ZELVO_IMPLEMENTATION_REGISTER(g_crashReportServicesImplementation, CrashReportServicesInterface,
                              FillCrashReportServicesMethodTable, 0);
ZELVO_DETAIL_STATIC_INIT(g_crashReportServicesImplementation._implementationName = "CrashReportServicesImpl")

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr, {".configuration"})
