// The ".configuration" dependency of the executable. Kernel units that read configuration variables when they
// initialize name it; defined here, after the configuration interface's unit, it orders them behind that unit.
// Kernel test executables do not link this unit: there the name stays undefined and orders nothing.
#include "zelvo/configuration.h"
#include "zelvo/module.h"
#include "zelvo/registration.h"

namespace zelvo
{

namespace
{

constinit EntityDefinition g_configurationDependency{};

} // namespace

ZELVO_DETAIL_STATIC_INIT(InitEntityDefinition(g_configurationDependency, EntityBase::TYPE::DEPENDENCY,
                                              Id::FromLiteral(".configuration"), ::zelvoFileRegistration.unit,
                                              __FILE__, 0))

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr,
                      {&zelvo::ConfigurationInterface::_record, "zelvo/configuration.h"})
