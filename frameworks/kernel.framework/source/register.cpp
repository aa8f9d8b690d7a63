// The kernel framework's register unit: the machine-information attribute ids and the ".cpuidinit" dependency
// that later units name to be initialized after the processor flags are known; and the interning of a
// binary's attribute ids at start.
#include "zelvo/cpuid.h"
#include "zelvo/internedid.h"
#include "zelvo/module.h"
#include "zelvo/registration.h"

namespace zelvo
{

ZELVO_ATTRIBUTE_ID_REGISTER(g_attributeSupportAvx, "net.zelvo.machineinfo.supportavx");
ZELVO_ATTRIBUTE_ID_REGISTER(g_attributeSupportFma, "net.zelvo.machineinfo.supportfma");
ZELVO_ATTRIBUTE_ID_REGISTER(g_attributeSupportAes, "net.zelvo.machineinfo.supportaes");
ZELVO_ATTRIBUTE_ID_REGISTER(g_attributeSupportPclmulqdq, "net.zelvo.machineinfo.supportpclmulqdq");
ZELVO_ATTRIBUTE_ID_REGISTER(g_attributeSupportAvx2, "net.zelvo.machineinfo.supportavx2");

namespace
{

// Reading the flags makes the one detection happen; the extension switches are applied by the framework start.
Result<void> InitCpuId(EntityDefinition&)
{
    static_cast<void>(GetCpuFeatures());
    return OK;
}

constinit EntityDefinition g_cpuIdInitDefinition{};

} // namespace

ZELVO_DETAIL_STATIC_INIT(InitEntityDefinition(g_cpuIdInitDefinition, EntityBase::TYPE::DEPENDENCY,
                                              Id::FromLiteral(".cpuidinit"), ::zelvoFileRegistration.unit, __FILE__, 0);
                         g_cpuIdInitDefinition._maker = &InitCpuId)

Result<void> InternAttributeIds(BinaryRecord& binary)
{
    Error first;
    for (AttributeId* node = binary.attributeHead.load(std::memory_order_acquire); node; node = node->_next)
    {
        if (node->GetKeyHandle() != 0)
            continue;
        // A copy of the text: the record must stay valid when the module whose literal it was goes away.
        InternedId key;
        Result<void> interned = InternedId::InitFromCharPtr(key, node->_text, false);
        if (!interned)
        {
            if (!first)
                first = interned.GetError();
            continue;
        }
        std::atomic_ref<UIntPtr>(node->_data).store(key.Disconnect(), std::memory_order_release);
    }
    if (first)
        return first;
    return OK;
}

void ReleaseAttributeIds(BinaryRecord& binary)
{
    for (AttributeId* node = binary.attributeHead.load(std::memory_order_acquire); node; node = node->_next)
        InternedId::Release(std::atomic_ref<UIntPtr>(node->_data).exchange(0, std::memory_order_acq_rel));
}

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr)
