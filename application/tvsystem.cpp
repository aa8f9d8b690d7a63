// MySystemImpl: the executable's implementation of net.zelvo.interface.system. It serves the kernel's functions in
// every slot but three of its own (the custom timer, the application's id and the stored application type) and the
// three configuration slots, which the configuration database answers.
#include <mutex>

#include "application/configdatabase.h"
#include "coretimer.h"
#include "general.h"
#include "zelvo/registration.h"
#include "zelvo/system.h"

namespace zelvo
{

namespace
{

constexpr Id TOLLIVANT_APPLICATION_ID = Id::FromLiteral("net.zelvo.application.tollivant");

std::mutex& StoredTypeLock()
{
    static std::mutex lock;
    return lock;
}
// Static texts only (the ids of this program), so the stored type never owns a text.
Id g_storedApplicationType = TOLLIVANT_APPLICATION_ID;

void ResetStoredApplicationType()
{
    std::lock_guard<std::mutex> guard(StoredTypeLock());
    g_storedApplicationType = TOLLIVANT_APPLICATION_ID;
}
AtBinaryExit g_releaseStoredApplicationType{&ResetStoredApplicationType};

} // namespace

struct MySystemImpl : SystemImpl
{
    static Float64 GetCustomTimer() { return GetHighResolutionTime(); }
    static const Id& GetApplicationId() { return TOLLIVANT_APPLICATION_ID; }
    // The variant word is not looked at: this program is always tollivant.
    static void SetApplicationType(const Char*) { ResetStoredApplicationType(); }
    static Int GetConfigurationCount() { return PrivateGetConfigurationCount(); }
    static Bool GetConfiguration(Int index, ConfigInit& entry) { return PrivateGetConfiguration(index, entry); }
    static Bool ConfigurationRegister(const ConfigInit& entry) { return PrivateConfigurationRegister(entry); }
};

Id PrivateGetStoredApplicationType()
{
    std::lock_guard<std::mutex> guard(StoredTypeLock());
    return g_storedApplicationType;
}

void PrivateSetStoredApplicationType(const Id& type)
{
    std::lock_guard<std::mutex> guard(StoredTypeLock());
    g_storedApplicationType = type;
}

#define ZELVO_DETAIL_FILL_MY_SYSTEM_SLOT(NAME, FLAGS, TEXT, ...) table.NAME = &MySystemImpl::NAME;
void FillMySystemTable(System::MTable& table)
{
    ZELVO_SYSTEM_METHODS(ZELVO_DETAIL_FILL_MY_SYSTEM_SLOT)
}
#undef ZELVO_DETAIL_FILL_MY_SYSTEM_SLOT

UInt64 FillSystemTable()
{
    FillMySystemTable(System::_table);
    SetApplicationId(TOLLIVANT_APPLICATION_ID);
    return 15;
}

namespace
{
Result<void> InitMySystem(ImplementationDefinition&)
{
    return OK;
}
} // namespace

ZELVO_IMPLEMENTATION_REGISTER(g_mySystemImplementation, System, FillMySystemTable, 0);
ZELVO_DETAIL_STATIC_INIT(g_mySystemImplementation._implementationName = "MySystemImpl";
                         g_mySystemImplementation._init = &InitMySystem)

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr)
