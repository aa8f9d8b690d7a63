// The thread-local apartment emulation and SystemWindowsImpl, with the registration of
// net.zelvo.interface.systemwindows.
#include "sys_posix/zelvo/system_posix.h"

#include "zelvo/system.h"
#include "zelvo/module.h"
#include "zelvo/output.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/systemerror.h"

namespace zelvo
{

ZELVO_STATIC_INTERFACE_DEFINE_BOUND(SystemWindowsInterface, "net.zelvo.interface.systemwindows",
                                    ZELVO_SYSTEMWINDOWS_METHODS, SystemWindowsImpl);

namespace
{

struct Apartment
{
    Int32 type = -1; // none
    Int entries = 0;
};
thread_local Apartment t_apartment;

// The application's own answer (the System layer's application hooks).
Bool ApplicationFeatures(UInt32 features)
{
    return g_applicationHooks.getFeature.load(std::memory_order_acquire)(features);
}

} // namespace

constinit ApartmentHooks g_apartmentHooks{&PosixCoGetApartmentType, &PosixCoInitializeEx, &PosixCoUninitialize,
                                          &ApplicationFeatures};

Int32 PosixCoGetApartmentType(Int32* type)
{
    if (t_apartment.entries == 0)
        return CO_E_NOTINITIALIZED;
    if (type)
        *type = t_apartment.type;
    return HRESULT_S_OK;
}

Int32 PosixCoInitializeEx(void*, UInt32 coInit)
{
    const Int32 type = (coInit & COINIT_APARTMENTTHREADED) ? APTTYPE_STA : APTTYPE_MTA;
    if (t_apartment.entries > 0)
    {
        if (t_apartment.type != type)
            return RPC_E_CHANGED_MODE;
        ++t_apartment.entries;
        return HRESULT_S_FALSE;
    }
    t_apartment.type = type;
    t_apartment.entries = 1;
    return HRESULT_S_OK;
}

void PosixCoUninitialize()
{
    if (t_apartment.entries > 0 && --t_apartment.entries == 0)
        t_apartment.type = -1;
}

Result<void> SystemWindowsImpl::CoInitializeEx(void* reserved, UInt32 coInit)
{
    UInt32 threadModel = coInit;
    Int32 type = -1;
    if (g_apartmentHooks.getApartmentType.load(std::memory_order_acquire)(&type) == HRESULT_S_OK)
    {
        if (type == APTTYPE_STA || type == APTTYPE_MAINSTA)
            threadModel = COINIT_APARTMENTTHREADED;
        else if (type == APTTYPE_MTA)
            threadModel = COINIT_MULTITHREADED;
        else
            OutputStop("unexpected apartment type", __LINE__, __FILE__);
    }
    const UInt32 model = g_apartmentHooks.getFeature.load(std::memory_order_acquire)(2) ? threadModel : coInit;
    if (reserved)
        OutputAssertionFailed("required by win32", __LINE__, __FILE__);
    const Int32 result = g_apartmentHooks.initialize.load(std::memory_order_acquire)(reserved, model);
    if (result == HRESULT_S_OK || result == HRESULT_S_FALSE)
        return OK;
    OutputStop("CoInitializeEx failed", __LINE__, __FILE__);
    return MakeSystemError(ZELVO_SOURCE_LOCATION, Int64(result));
}

void SystemWindowsImpl::CoUninitialize()
{
    g_apartmentHooks.uninitialize.load(std::memory_order_acquire)();
}

#define ZELVO_DETAIL_FILL_SYSTEMWINDOWS_SLOT(NAME, FLAGS, TEXT, ...) table.NAME = &SystemWindowsImpl::NAME;
void FillSystemWindowsMethodTable(SystemWindowsInterface::MTable& table)
{
    ZELVO_SYSTEMWINDOWS_METHODS(ZELVO_DETAIL_FILL_SYSTEMWINDOWS_SLOT)
}
#undef ZELVO_DETAIL_FILL_SYSTEMWINDOWS_SLOT

ZELVO_IMPLEMENTATION_REGISTER(g_systemWindowsImplementation, SystemWindowsInterface, FillSystemWindowsMethodTable, 0);
ZELVO_DETAIL_STATIC_INIT(g_systemWindowsImplementation._implementationName = "SystemWindowsImpl")

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr, {".configuration"})
