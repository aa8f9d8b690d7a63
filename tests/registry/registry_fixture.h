// The fixture units of the definition tests: a module whose first unit registers two entries into the registry its
// second unit defines, and the data type of those entries, which records the values it destructs.
#pragma once

#include <mutex>
#include <vector>

#include "zelvo/datatype.h"
#include "zelvo/module.h"
#include "zelvo/registrybase.h"

namespace registryfixture
{

// A value of -1 is empty: default-made and moved-from values are not recorded.
struct FixtureValue
{
    zelvo::Int value = -1;

    FixtureValue() = default;
    explicit FixtureValue(zelvo::Int v) : value(v) {}
    FixtureValue(FixtureValue&& other) noexcept : value(other.value) { other.value = -1; }
    FixtureValue& operator=(const FixtureValue&) = default;
    ~FixtureValue()
    {
        if (value >= 0)
            Destructed(value);
    }

    // Records a destructed value.
    static void Destructed(zelvo::Int value)
    {
        std::lock_guard<std::mutex> lock(Mutex());
        Store().push_back(value);
    }
    static std::vector<zelvo::Int> TakeDestructed()
    {
        std::lock_guard<std::mutex> lock(Mutex());
        std::vector<zelvo::Int> taken;
        taken.swap(Store());
        return taken;
    }

private:
    static std::mutex& Mutex()
    {
        static std::mutex mutex;
        return mutex;
    }
    static std::vector<zelvo::Int>& Store()
    {
        static std::vector<zelvo::Int> values;
        return values;
    }
};

extern zelvo::DataTypeImpl g_fixtureValueType;
extern zelvo::ModuleInfo g_registryFixtureModule;
// "net.zelvo.test.registry.entry" (value 21) and "net.zelvo.test.registry.failing" (value 22; its maker fails after
// filling the slot while failMaker is set).
extern zelvo::RegistryEntryDefinition g_fixtureEntry;
extern zelvo::RegistryEntryDefinition g_fixtureFailingEntry;
extern bool g_failMaker;

inline constexpr const char* FIXTURE_REGISTRY_ID = "net.zelvo.registry.test.fixture";

} // namespace registryfixture
