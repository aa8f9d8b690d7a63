// The binary record g_zelvo that every binary (the executable and each module library) exports under the same
// name and layout, the kernel's module records, and the interning of the attribute ids at start.
#pragma once

#include <atomic>

#include "zelvo/apibase.h"
#include "zelvo/id.h"
#include "zelvo/registration.h"
#include "zelvo/result.h"

namespace zelvo
{

// The hook the object system puts into a binary record to bind and initialize an entity (a declaration by its
// id, a component for the class given as argument, a static interface).
using InitializerHook = Result<void> (*)(EntityBase& entity, void* argument);

struct ConfigTableAccess; // zelvo/configinit.h

inline constexpr UInt64 ZELVO_BINARY_VERSION = 2026000;
inline constexpr UInt64 ZELVO_CORE_FRAMEWORK_VERSION = 2026100;

// The record of one binary. Words 0-5 are read by other binaries and keep their places; the initializer hook,
// the zero block and the binary's table of configuration variables follow.
struct BinaryRecord
{
    UInt64 binaryVersion;
    UInt64 coreFrameworkVersion;
    std::atomic<ModuleInfo*> moduleHead;
    // "core" for the kernel, set when the object system starts.
    Id binaryName;
    std::atomic<AttributeId*> attributeHead;
    std::atomic<InitializerHook> initializer;
    // This binary's static block of zero bytes (ZERO_BLOCK_SIZE bytes), the default value of every type.
    std::atomic<const void*> zeroBlock;
    // This binary's own table of configuration variables (every module library carries its own copy of it), so
    // that the executable's database can register a library's variables and take them out again.
    const ConfigTableAccess* configTable = nullptr;

    InitializerHook GetInitializer() const { return initializer.load(std::memory_order_acquire); }
    void SetInitializer(InitializerHook hook) { initializer.store(hook, std::memory_order_release); }
    // Never null.
    const void* GetZeroBlock() const;
};

} // namespace zelvo

// A binary's own record, exported under this plain name so that the loader finds it with dlsym (a module library
// linked with -Bsymbolic keeps its code to its own record).
extern "C" __attribute__((visibility("default"))) zelvo::BinaryRecord g_zelvo;

namespace zelvo
{

// The kernel's module records: "net.zelvo.core.framework" (public framework) and "net.zelvo.kernel" (kernel
// module, listing the core framework), both in g_zelvo's module list from the start.
extern constinit ModuleInfo g_coreFrameworkModule;
extern constinit ModuleInfo g_kernelModule;

// The attribute ids of the machine information, declared by the kernel framework's register unit.
extern constinit AttributeId g_attributeSupportAvx;       // "net.zelvo.machineinfo.supportavx"
extern constinit AttributeId g_attributeSupportFma;       // "net.zelvo.machineinfo.supportfma"
extern constinit AttributeId g_attributeSupportAes;       // "net.zelvo.machineinfo.supportaes"
extern constinit AttributeId g_attributeSupportPclmulqdq; // "net.zelvo.machineinfo.supportpclmulqdq"
extern constinit AttributeId g_attributeSupportAvx2;      // "net.zelvo.machineinfo.supportavx2"

// Gives every attribute record of the binary that has none yet a counted reference to the interned record of
// its text (a copy of the text is interned, so the key outlives the module that declared it). Called when the
// object system starts; the first failure is answered after the other records were tried.
Result<void> InternAttributeIds(BinaryRecord& binary);
// Drops the references InternAttributeIds gave (when the binary's modules unregister).
void ReleaseAttributeIds(BinaryRecord& binary);

} // namespace zelvo
