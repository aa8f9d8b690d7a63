// The kernel's folders: where it reads its resources, keeps its temporary files and its preferences, as "file"
// Urls. One hook answers them; by default it gives the folder set for the kind (SetKernelFolderUrl), else:
// - RESOURCE_DIR: the folder "resource" beside the running executable;
// - TEMP_DIR: $TMPDIR (an absolute path, else /tmp) + "/zelvo-" + the effective user id, made with mode 0700 when
//   missing and used only when it is a folder (not a link) of that user that neither group nor others may write,
//   else the IoError "Temporary folder @ is not private.";
// - PREFS_DIR: "$XDG_CONFIG_HOME/Zelvo" when that variable is set and not empty, else "$HOME/.config/Zelvo".
// A folder that cannot be determined is an IllegalStateError, another kind an IllegalArgumentError.
#pragma once

#include <atomic>

#include "zelvo/apibase.h"
#include "zelvo/basearray.h"
#include "zelvo/result.h"
#include "zelvo/url.h"

namespace zelvo
{

// The folders of the kernel module "net.zelvo.kernel" that its code asks for (the values of the application's
// URL kinds, "net.zelvo.datatype.enum.application_urltype").
// The kernel's hook answers RESOURCE_DIR, TEMP_DIR and PREFS_DIR; the application answers every kind.
enum class APPLICATION_URLTYPE : Int32
{
    STARTUP_DIR = 0,
    APPLICATION = 1,
    APP_EXECUTABLE = 2,
    CORELIBS_DIR = 3,
    RESOURCE_DIR = 4,
    TEMP_DIR = 5,
    PREFS_DIR = 6,
    GLOBALPREFS_DIR = 7,
    DESKTOP_DIR = 8,
    USER_HOME_DIR = 9,
    USER_DOCUMENTS_DIR = 10,
    SYSTEM_PROGRAMS_DIR = 11,
    CURRENT_WORKING_DIR = 12,
    CURRENT_MODULE_DIR = 13,
    CURRENT_MODULE_RESOURCE_DIR = 14,
    LIBRARY_DIR = 15,
    PREFS_DIR_STATIC = 16,
};

// The hook answering the kernel's folders. Readers load with acquire.
struct KernelFolderHooks
{
    using GetFolderUrlFn = Result<Url> (*)(APPLICATION_URLTYPE kind);

    std::atomic<GetFolderUrlFn> getFolderUrl;
};
extern constinit KernelFolderHooks g_kernelFolderHooks;
namespace KernelFolderHookDefaults
{
// The folder set for the kind, else the rule of the kind (see above).
Result<Url> GetFolderUrl(APPLICATION_URLTYPE kind);
} // namespace KernelFolderHookDefaults

// The folder of the kind, through the hook.
[[nodiscard]] inline Result<Url> GetKernelFolderUrl(APPLICATION_URLTYPE kind)
{
    return g_kernelFolderHooks.getFolderUrl.load(std::memory_order_acquire)(kind);
}

// Sets the folder the default hook answers for the kind (for tests and a start-up override); the empty Url goes
// back to the kind's rule. Another kind than the three is an IllegalArgumentError.
[[nodiscard]] Result<void> SetKernelFolderUrl(APPLICATION_URLTYPE kind, const Url& folder);

// The private temporary folder's path: $TMPDIR (absolute, else /tmp) + "/zelvo-" + the effective user id, its zero
// byte behind the counted bytes; false when short of memory.
[[nodiscard]] Bool GetPrivateTempFolderPath(BaseArray<Char>& path);
// True when path names a folder (not a link) of the effective user that neither group nor others may write.
Bool IsPrivateFolder(const Char* path);

// A new name in the folder: the folder with a new UUID text appended.
[[nodiscard]] Result<Url> GetTempUrl(const Url& folder);

} // namespace zelvo
