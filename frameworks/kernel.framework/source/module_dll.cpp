// The binary record of this binary and the kernel's module records. Every binary that links the kernel core
// gets its own copy of this file: the same layout, its own lists.
#include "zelvo/module.h"

#include <cstddef>

#include "zelvo/apibase.h"

namespace zelvo
{

namespace
{

constexpr Id CORE_FRAMEWORK_ID = Id::FromLiteral("net.zelvo.core.framework");
constexpr Id KERNEL_MODULE_ID = Id::FromLiteral("net.zelvo.kernel");
constexpr Id KERNEL_FRAMEWORKS[] = {CORE_FRAMEWORK_ID};

// The units that own the declaration records of the headers' entities (no file of their own, so they keep
// their placeholder name).
constinit TranslationUnit g_coreHeaderUnit = MakeTranslationUnit(&g_coreFrameworkModule);
constinit TranslationUnit g_kernelHeaderUnit = MakeTranslationUnit(&g_kernelModule);

constexpr ModuleInfo KernelModule(Id id, UInt32 flags, ModuleInfo* next, TranslationUnit* unit, const Id* frameworkIds,
                                  Int frameworkIdCount)
{
    ModuleInfo module = MakeModuleInfo(id, flags, &g_zelvo, frameworkIds, frameworkIdCount);
    module._next = next;
    module._unitHead = unit;
    return module;
}

} // namespace

constinit ModuleInfo g_coreFrameworkModule = KernelModule(
    CORE_FRAMEWORK_ID, EntityBase::MODULE_PUBLIC | EntityBase::MODULE_FRAMEWORK | EntityBase::FLAG_DEFINITION,
    &g_kernelModule, &g_coreHeaderUnit, nullptr, 0);
constinit ModuleInfo g_kernelModule =
    KernelModule(KERNEL_MODULE_ID, EntityBase::MODULE_KERNEL | EntityBase::FLAG_DEFINITION, nullptr,
                 &g_kernelHeaderUnit, KERNEL_FRAMEWORKS, 1);

RegistrationOwner GetCoreRegistrationOwner()
{
    return RegistrationOwner{&g_coreHeaderUnit, &g_coreFrameworkModule};
}

RegistrationOwner GetZelvoFrameworkRegistrationOwner()
{
    return RegistrationOwner{&g_kernelHeaderUnit, &g_kernelModule};
}

const void* BinaryRecord::GetZeroBlock() const
{
    return zeroBlock.load(std::memory_order_acquire);
}

} // namespace zelvo

constinit zelvo::BinaryRecord g_zelvo{
    zelvo::ZELVO_BINARY_VERSION,
    zelvo::ZELVO_CORE_FRAMEWORK_VERSION,
    &zelvo::g_coreFrameworkModule,
    zelvo::Id{},
    nullptr,
    nullptr,
    zelvo::g_staticZeroBlock,
};

static_assert(offsetof(zelvo::BinaryRecord, binaryVersion) == 0);
static_assert(offsetof(zelvo::BinaryRecord, coreFrameworkVersion) == 8);
static_assert(offsetof(zelvo::BinaryRecord, moduleHead) == 16);
static_assert(offsetof(zelvo::BinaryRecord, binaryName) == 24);
static_assert(offsetof(zelvo::BinaryRecord, attributeHead) == 40);
static_assert(offsetof(zelvo::BinaryRecord, initializer) == 48);
static_assert(offsetof(zelvo::BinaryRecord, zeroBlock) == 56);
