// Allocation-failure sweeps of the registration tables: the configuration table past its 256 static entries, and
// registries (made, filled past their first maps, erased from, walked, and registered into through a handle). A
// failed step leaves the registry with the entries it held before.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "zelvo/configinit.h"
#include "zelvo/datatype.h"
#include "zelvo/id.h"
#include "zelvo/registrybase.h"
#include "zelvo_test/allocationsweep.h"

using namespace zelvo;
using zelvotest::Recovering;
using zelvotest::SweepRun;

namespace
{

class RegistrationSweep : public zelvotest::AllocationSweepTest
{
};

constinit DataTypeImpl g_intType = MakeNativeDataType<Int>(Id::FromLiteral("int64"));

// The entry ids of the rows, made once (their texts are not the sweep's).
const std::vector<std::string>& EntryIds()
{
    static const std::vector<std::string> ids = []
    {
        std::vector<std::string> made;
        for (int i = 0; i < 200; ++i)
            made.push_back("net.zelvo.test.sweep.entry." + std::to_string(i));
        return made;
    }();
    return ids;
}

Id IdOf(const std::string& text)
{
    Id id;
    EXPECT_TRUE(Id::Init(id, text.c_str(), Int(text.size()), false));
    return id;
}

Result<void> Insert(RegistryImpl* registry, Int index)
{
    return RegistryImpl::InsertEntry(registry, IdOf(EntryIds()[size_t(index)]), ForwardingDataPtr::Copy(g_intType, index),
                                     nullptr);
}

// Whether the registry holds exactly the entries 0 .. count - 1, each with its own index.
bool HoldsEntries(const RegistryImpl* registry, Int count)
{
    if (RegistryImpl::GetCount(registry) != count)
        return false;
    for (Int i = 0; i < count; ++i)
    {
        const auto* value =
            static_cast<const Int*>(RegistryImpl::FindEntryValue(registry, IdOf(EntryIds()[size_t(i)]), &g_intType));
        if (!value || *value != i)
            return false;
    }
    return true;
}

// A registry for one run, freed with everything it holds (retired entries too) when the run ends.
class RunRegistry
{
public:
    explicit RunRegistry(SweepRun& run, Int filled = 0)
    {
        Result<RegistryImpl*> made = RegistryImpl::Create(Id::FromLiteral("net.zelvo.test.sweep.registry"), &g_intType);
        if (!run.Check(bool(made), "the registry cannot be made"))
            return;
        _registry = made.GetValue();
        for (Int i = 0; i < filled; ++i)
            if (!run.Check(bool(Insert(_registry, i)), "the registry cannot be filled"))
                return;
    }
    ~RunRegistry() { RegistryImpl::Free(_registry); }
    RunRegistry(const RunRegistry&) = delete;
    RunRegistry& operator=(const RunRegistry&) = delete;
    RegistryImpl* Get() const { return _registry; }

private:
    RegistryImpl* _registry = nullptr;
};

} // namespace

// The table takes the registrations of static initializers, before the kernel's allocators exist: its chunks past
// the 256 static entries come from the C heap, so no run refuses anything and the entries are all there.
TEST_F(RegistrationSweep, TheConfigurationTablePastItsStaticEntries)
{
    static std::vector<Int> variables(300);
    static std::vector<std::string> keys;
    for (size_t i = 0; i < variables.size(); ++i)
        keys.push_back("net.zelvo.test.sweep.config." + std::to_string(i));
    const Int before = GetConfigInitCount();
    zelvotest::SweepSummary summary = Sweep("PrivateConfigInitInt past 256 entries", [&](SweepRun& run)
    {
        run.Start();
        for (size_t i = 0; i < variables.size(); ++i)
            (void)PrivateConfigInitInt(keys[i].c_str(), &variables[i], Int(i), 0, 1000, 0, "a sweep entry");
        run.Stop();
        run.Check(GetConfigInitCount() == before + Int(variables.size()),
                  "count " + std::to_string(GetConfigInitCount() - before));
        for (size_t i = 0; i < variables.size(); ++i)
        {
            const ConfigInit* entry = GetConfigInit(before + Int(i));
            if (!run.Check(entry && std::string(entry->key) == keys[i] && entry->value == &variables[i] &&
                               variables[i] == Int(i),
                           "entry " + std::to_string(i)))
                break;
        }
    });
    EXPECT_EQ(summary.failingRuns, 0) << "the table draws on the kernel's allocators";
    ASSERT_GT(before + Int(variables.size()), 256) << "the table did not pass its static entries";
}

TEST_F(RegistrationSweep, Registries)
{
    // The lookup of the registries by id keeps its table once made.
    {
        Result<RegistryImpl*> warm = RegistryImpl::Create(Id::FromLiteral("net.zelvo.test.sweep.warm"), &g_intType);
        ASSERT_TRUE(warm);
        ASSERT_TRUE(Insert(warm.GetValue(), 0));
        RegistryImpl::Free(warm.GetValue());
    }
    Sweep({
        {"RegistryImpl::Create",
         [](SweepRun& run)
         {
             run.Start();
             Result<RegistryImpl*> made =
                 RegistryImpl::Create(Id::FromLiteral("net.zelvo.test.sweep.registry"), &g_intType);
             if (run.Outcome(made))
             {
                 run.Check(RegistryImpl::Find(Id::FromLiteral("net.zelvo.test.sweep.registry")) == made.GetValue(),
                           "the registry is not found by its id");
                 RegistryImpl::Free(made.GetValue());
             }
             run.Check(!RegistryImpl::Find(Id::FromLiteral("net.zelvo.test.sweep.registry")),
                       "a registry is left under the id");
         }},
        // A map grown in place keeps its table when the doubling is refused (the hash map's documented recovery):
        // the insertion succeeds then, and the whole registry is checked.
        Recovering({"InsertEntry past the first maps",
                    [](SweepRun& run)
                    {
                        RunRegistry registry(run);
                        run.Start();
                        Int inserted = 0;
                        while (inserted < Int(EntryIds().size()) && Insert(registry.Get(), inserted))
                            ++inserted;
                        run.Outcome(inserted == Int(EntryIds().size()));
                        run.Check(HoldsEntries(registry.Get(), inserted),
                                  "the registry does not hold the " + std::to_string(inserted) + " entries inserted");
                    }}),
        {"EraseEntry",
         [](SweepRun& run)
         {
             RunRegistry registry(run, 100);
             run.Start();
             Int erased = 0;
             while (erased < 50)
             {
                 Result<void> done = RegistryImpl::EraseEntry(registry.Get(), IdOf(EntryIds()[size_t(99 - erased)]));
                 if (!done)
                 {
                     run.Outcome(done);
                     break;
                 }
                 ++erased;
             }
             if (erased == 50)
                 run.Outcome(true);
             run.Check(HoldsEntries(registry.Get(), 100 - erased),
                       "the registry does not hold what was left after " + std::to_string(erased) + " erasures");
         }},
        // While a walk holds the map, an erasure works on a copy.
        {"EraseEntry beside a walk",
         [](SweepRun& run)
         {
             RunRegistry registry(run, 100);
             RegistryIterator* iterator = RegistryImpl::PrivateCreateIterator(registry.Get());
             if (!run.Check(iterator != nullptr, "no iterator"))
                 return;
             run.Start();
             Result<void> erased = RegistryImpl::EraseEntry(registry.Get(), IdOf(EntryIds()[99]));
             run.Outcome(erased);
             Int walked = 0;
             for (; iterator->HasValue(); iterator->MoveToNext())
                 ++walked;
             iterator->Free();
             run.Check(walked == 100, "the walk saw " + std::to_string(walked) + " entries");
             run.Check(HoldsEntries(registry.Get(), erased ? 99 : 100), "the registry lost or kept an entry");
         }},
        {"PrivateCreateIterator and the walk",
         [](SweepRun& run)
         {
             RunRegistry registry(run, 100);
             run.Start();
             RegistryIterator* iterator = RegistryImpl::PrivateCreateIterator(registry.Get());
             if (!run.Outcome(iterator))
                 return;
             std::set<Int> seen;
             for (; iterator->HasValue(); iterator->MoveToNext())
                 if (const auto* value = static_cast<const Int*>(iterator->GetEntry(&g_intType)))
                     seen.insert(*value);
             iterator->Free();
             run.Check(seen.size() == 100 && *seen.begin() == 0 && *seen.rbegin() == 99,
                       "the walk saw " + std::to_string(seen.size()) + " entries");
         }},
        {"Register and the handle's erasure",
         [](SweepRun& run)
         {
             RunRegistry registry(run, 10);
             run.Start();
             Result<RegistrationHandle> handle = RegistryImpl::Register(
                 registry.Get(), IdOf(EntryIds()[10]), ForwardingDataPtr::Copy(g_intType, Int(10)));
             if (run.Outcome(handle))
             {
                 run.Check(HoldsEntries(registry.Get(), 11), "the entry is not there");
                 handle.GetValue().Reset();
             }
             run.Check(HoldsEntries(registry.Get(), 10), "the registry does not hold its 10 entries");
         }},
    });
}
