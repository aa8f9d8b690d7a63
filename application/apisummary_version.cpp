// The application's version for the API summary's file names and headers: the kernel's writer asks through its
// hooks, which the application points at its own GetVersion and FormatVersionString.
#include "zelvo/apisummary.h"
#include "zelvo/application.h"

namespace
{

zelvo::Result<void> GetApplicationVersion(zelvo::Int64& version, zelvo::String& build)
{
    return zelvo::Application::GetVersion(version, build);
}

zelvo::String FormatApplicationVersion(zelvo::Int64 version)
{
    return zelvo::Application::FormatVersionString(version);
}

[[maybe_unused]] const bool g_versionHooksSet = []
{
    zelvo::g_apiSummaryHooks.getVersion.store(&GetApplicationVersion, std::memory_order_release);
    zelvo::g_apiSummaryHooks.formatVersionString.store(&FormatApplicationVersion, std::memory_order_release);
    return true;
}();

} // namespace
