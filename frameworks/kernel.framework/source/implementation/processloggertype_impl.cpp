// The process logger type (net.zelvo.core.loggertype.process): every line, as UTF-8, to the process's console
// output.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zelvo/corehooks.h"
#include "zelvo/logger.h"
#include "zelvo/module.h"
#include "zelvo/registrybase.h"
#include "zelvo/system.h"

namespace zelvo
{

// Writes log lines to the process's console and offers that writer as a logger type component. A
// write turns the String into bytes, makes a zero-terminated copy of them and passes it to
// System::_ConsoleOutput; a flush flushes stdout. The two functions sit in a method table that is
// bound to the component at setup, and a registry entry made from the same component enters it
// among the logger types.
void ProcessLoggerTypeOutput(const Char* text, Int length, const SourceLocation& location)
{
    if (!text || length <= 0)
        return;
    // The console takes zero-terminated text.
    Char local[512];
    // The closing zero needs one byte more than the text, so a length of 511 still fits the local
    // buffer, while 512 allocates 513 bytes.
    Char* copy = length < Int(sizeof(local)) ? local : static_cast<Char*>(std::malloc(size_t(length) + 1));
    if (!copy)
        return;
    std::memcpy(copy, text, size_t(length));
    copy[length] = 0;
    System::_ConsoleOutput(copy, location, OUTPUT::NONE);
    if (copy != local)
        std::free(copy);
}

namespace
{

Result<void> ProcessWrite(void*, const String& text, const SourceLocation& location, WRITEMETA)
{
    if (text.IsEmpty())
        return OK;
    BaseArray<Char> bytes;
    Result<void> converted = text.GetCString(bytes);
    if (!converted)
        return converted;
    ProcessLoggerTypeOutput(bytes.GetFirst(), bytes.GetCount(), location);
    return OK;
}

Result<void> ProcessFlush(void*)
{
    std::fflush(stdout);
    return OK;
}

template <typename F> const void* Fn(F function)
{
    return reinterpret_cast<const void*>(function);
}

// Fn strips the function types, so the compiler cannot check order and signatures against the
// interface. The count 3 in g_processMethods includes the closing null.
const void* const g_processFunctions[] = {Fn(&ProcessWrite), Fn(&ProcessFlush), nullptr};
const ComponentMethods g_processMethods[] = {{&LoggerTypeInterface::_declaration, g_processFunctions, 3}};
const EntityBase* const g_processInterfaces[] = {&LoggerTypeInterface::_declaration};

void SetupProcessLoggerType(ComponentDefinition& component)
{
    SetComponentMethods(component, g_processInterfaces, 1, &BindComponentMethods<g_processMethods, 1>);
}

} // namespace

ZELVO_COMPONENT_REGISTER(g_processLoggerTypeComponent, "net.zelvo.core.loggertype.process", &SetupProcessLoggerType);

namespace
{
Result<void> MakeProcessEntry(EntityDefinition& definition)
{
    return MakeLoggerTypeEntry(definition, g_processLoggerTypeComponent);
}
} // namespace

ZELVO_REGISTRY_ENTRY_REGISTER(g_processLoggerTypeEntry, "net.zelvo.core.registry.loggertypes",
                              "net.zelvo.core.loggertype.process", &MakeProcessEntry);

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr, {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"},
                      {zelvo::g_loggerTypeBaseClassDefinition, "zelvo/logger.h"})
