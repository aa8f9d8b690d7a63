// The API summary over a synthetic index of 20,000 entities in 20 frameworks (interfaces with five methods, data
// types and declarations): BuildSummary + WriteSummaryDataFile and Compare of two such summaries, beside their
// peers in the same run: the same lines formatted with {fmt} into one buffer and written once, and std::sort with a
// merge of the entity ids for the collection and the comparison.
#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "sys_posix/zelvo/posix_path.h"
#include "zelvo/apisummary.h"
#include "zelvo/module.h"
#include "zelvo/objectbase.h"
#include "zelvo/objectsystem.h"
#include "zelvo/sortedids.h"

using namespace zelvo;

namespace
{

// Builds one index of made-up frameworks, registers it with the object system and times building,
// writing, comparing and collecting its API summary against plain C++ peers. Synthetic creates and
// registers the records, then keeps one finished summary that the write and compare benchmarks
// reuse. Plain() copies that summary into standard strings and vectors, so the write and compare
// peers work on the same ids without calling the library in their loops. Both are built on first
// use and shared by the rest of the run, so the benchmarks must treat them as read-only.
constexpr int FRAMEWORKS = 20;
constexpr int ENTITIES_PER_FRAMEWORK = 1000;

// Every synthetic data type refers to this one Int64 implementation. constinit makes sure it is
// set up at compile time, before any code that runs at startup could use it.
constinit DataTypeImpl g_benchType = MakeNativeDataType<Int64>(Id::FromLiteral("net.bench.type"));

// The synthetic frameworks, registered once for the whole run (the object system stays up until the process ends).
class Synthetic
{
public:
    // The steps depend on each other: the object system starts first, then each module gets its
    // unit, each unit its entities, and the binary is registered once all records are filled in.
    // Only after that can the frameworks be listed and summarised. Each result is folded into ok,
    // so one failure anywhere leaves it false.
    Synthetic()
        : _binary{ZELVO_BINARY_VERSION, ZELVO_CORE_FRAMEWORK_VERSION, nullptr, Id{}, nullptr, nullptr,
                  g_staticZeroBlock, nullptr}
    {
        ok = StartObjectSystem();
        _binary.binaryName = Id::FromLiteral("net.bench.binary");
        for (int f = 0; f < FRAMEWORKS; ++f)
        {
            // The number is padded to two digits, so the text order of the ids (framework00 to
            // framework19) is also their numeric order. The records made below keep references to
            // this module and its unit, which is why neither may move later.
            ModuleInfo& module =
                _modules.emplace_back(MakeModuleInfo(IdOf(fmt::format("net.bench.framework{:02}", f)), 0x8001000, &_binary));
            TranslationUnit& unit = _units.emplace_back(MakeTranslationUnit(&module));
            InitTranslationUnit(unit, module, Keep(fmt::format("bench_{}.cpp", f)), 0);
            // Starts again at null for each framework, so a chain of bases never crosses from one
            // framework into another.
            const InterfaceDefinition* previous = nullptr;
            for (int e = 0; e < ENTITIES_PER_FRAMEWORK; ++e)
            {
                // Spreads the kinds evenly: in each ten, 0 to 3 are interfaces, 4 to 6 data types
                // and 7 to 9 declarations. That makes 400, 300 and 300 per framework; e = 27, for
                // example, gives kind 7 and so a declaration.
                const int kind = e % 10;
                if (kind < 4)
                {
                    InterfaceDefinition& record = _interfaces.emplace_back();
                    InitEntityDefinition(record, EntityBase::TYPE::INTERFACE,
                                         IdOf(fmt::format("net.bench.f{}.interface{:04}", f, e)), unit, nullptr, 0);
                    // The method names form one block of text: each entry ends with a null
                    // character, and one more null closes the list. For e = 0 each entry has 26
                    // characters and its null, so the block is 5 * 27 + 1 = 136 long.
                    std::string list;
                    for (int m = 0; m < 5; ++m)
                    {
                        // The number after the @ is unique within a framework, because m stays
                        // below 5: e = 13 and m = 2 give 13 * 5 + 2 + 1 = 68, written as
                        // Method2_13@0000000000000044.
                        list += fmt::format("Method{}_{}@{:016x}", m, e, unsigned(e * 5 + m + 1));
                        list.push_back('\0');
                    }
                    list.push_back('\0');
                    // The list is copied as a std::string, which keeps the embedded nulls; going
                    // through a C string would cut it after the first name. The size stored next
                    // counts all the nulls, including the closing one.
                    record._methodNames = _texts.emplace_back(list).data();
                    record._methodNamesSize = Int(list.size());
                    // Links each interface to the one made before it, with the flag and the
                    // pointer set together. The first has no base, and interface 10 has interface
                    // 3 as its base, since 4 to 9 are other kinds. The result is a single chain of
                    // 400 interfaces per framework.
                    if (previous)
                    {
                        record._flags |= EntityBase::FLAG_SINGLE_BASE;
                        record._bases = previous;
                    }
                    previous = &record;
                }
                else
                {
                    EntityDefinition& definition = _definitions.emplace_back();
                    const bool type = kind < 7;
                    InitEntityDefinition(definition, type ? EntityBase::TYPE::DATATYPE : EntityBase::TYPE::DECLARATION,
                                         IdOf(fmt::format("net.bench.f{}.{}{:04}", f, type ? "type" : "declaration", e)),
                                         unit, nullptr, 0);
                    // The definition only provides the storage for its data type, so the object is
                    // constructed in place there. Declarations have no such object and skip this.
                    if (type)
                        new (GetDefinitionDataType(definition)) DataType(&g_benchType);
                }
            }
        }
        // The && stops at the first failure, so nothing is registered if the object system did not
        // start.
        ok = ok && bool(RegisterDynamicModule(_binary, Id::FromLiteral("net.bench.binary"), nullptr, nullptr, {}, {}));
        Result<BaseArray<Id>> all = ApiSummaryImpl::GetAllFrameworks(false);
        ok = ok && bool(all);
        if (ok)
        {
            // The listing may also hold frameworks that do not belong to this index. Only ids that
            // start with the prefix are kept, as rfind with position 0 can match nowhere but at
            // the start. They go into a sorted set, the form in which BuildSummary and Compare are
            // given them.
            for (const Id& id : all.GetValue())
            {
                if (std::string(id.GetText(), size_t(id.GetLength())).rfind("net.bench.", 0) == 0)
                    ok = ok && InsertIdIntoSortedSet(frameworks, id);
            }
        }
        // This summary is built once outside any timing. The write-only benchmark, the comparison
        // and Plain() all read it.
        Result<DataDictionary> built = ApiSummaryImpl::BuildSummary(frameworks, false);
        ok = ok && bool(built);
        if (built)
            summary = built.GetValue();
        folder = std::filesystem::temp_directory_path() / "apisummary_bench";
        // An existing folder is no error here, so a repeated run uses the same one.
        std::filesystem::create_directories(folder);
    }

    // Gives the library's form of a path inside the folder. A path that can't be converted yields
    // a default Url. The temporary path lives until the end of the call, so its c_str() is valid
    // there.
    Url UrlOf(const char* name) const
    {
        Result<Url> url = EarlyUrlFromSystemPath((folder / name).c_str());
        return url ? url.GetValue() : Url();
    }

    // True only when startup, registration, listing and the summary build all succeeded. It starts
    // as false.
    bool ok = false;
    BaseArray<Id> frameworks;
    DataDictionary summary;
    std::filesystem::path folder;

private:
    // Stores a copy for the life of the index and returns a pointer to it, for records that hold
    // bare text pointers.
    const char* Keep(const std::string& text) { return _texts.emplace_back(text).c_str(); }
    // The text goes through Keep first, because the argument is usually a temporary that ends with
    // the calling statement, while the id is used for the whole run.
    Id IdOf(const std::string& text)
    {
        Id id{};
        static_cast<void>(Id::Init(id, Keep(text), false));
        return id;
    }

    BinaryRecord _binary;
    // These are deques because adding at the end of a deque never moves the elements already
    // there. The records point to each other and into these strings, and a vector would break
    // those pointers when it grew. For short strings even the characters would move, as they can
    // lie inside the string object.
    std::deque<std::string> _texts;
    std::deque<ModuleInfo> _modules;
    std::deque<TranslationUnit> _units;
    std::deque<InterfaceDefinition> _interfaces;
    std::deque<EntityDefinition> _definitions;
};

// The first call pays for the whole construction, so the benchmarks that use the index fetch it
// before their timed loop.
Synthetic& Index()
{
    static Synthetic synthetic;
    return synthetic;
}

// Copies by explicit length, so the result owns its characters and does not depend on the id.
std::string Text(const Id& id)
{
    return std::string(id.GetText(), size_t(id.GetLength()));
}

// The summary as plain C++ data, for the peers.
struct PlainEntity
{
    std::string id;
    std::vector<std::string> bases;
    std::vector<std::string> methods;
    // Selects the extra Kind and Size lines in FmtPeerWrite.
    bool isType = false;
};
struct PlainSummary
{
    std::vector<std::string> frameworks;
    // kind index -> framework -> entities
    std::array<std::vector<std::pair<std::string, std::vector<PlainEntity>>>, std::size(SUMMARY_KINDS)> sections;
};

// Reads an id list from the settings of an entry, such as its bases or methods. A key that can't
// be made, a missing value or a null array pointer all give an empty vector, which the peers treat
// as nothing to print or check.
std::vector<std::string> IdsUnder(const SummaryEntry& entry, const Id& key)
{
    std::vector<std::string> ids;
    Result<Data> keyData = MakeSummaryIdKey(key);
    const Data* value = keyData ? entry.settings.PrivateGetData(keyData.GetValue()) : nullptr;
    const auto* array = value ? static_cast<const IdArrayRef*>(Data::GetPtr(*value, &GetIdArrayDataType())) : nullptr;
    if (array)
    {
        for (const Id& id : array->GetBlock())
            ids.push_back(Text(id));
    }
    return ids;
}

// Walks the summary by kind first and framework second, while the dictionary is nested the other
// way round, so each framework is looked up once per kind. The lambda runs only on the first call.
const PlainSummary& Plain()
{
    static const PlainSummary plain = []
    {
        PlainSummary made;
        const Synthetic& index = Index();
        for (const Id& f : index.frameworks)
            made.frameworks.push_back(Text(f));
        for (size_t k = 0; k < std::size(SUMMARY_KINDS); ++k)
        {
            for (const Id& f : index.frameworks)
            {
                Result<Data> key = MakeSummaryIdKey(f);
                const Data* value = key ? index.summary.PrivateGetData(key.GetValue()) : nullptr;
                const auto* framework =
                    value ? static_cast<const DataDictionary*>(Data::GetPtr(*value, &GetDataDictionaryDataType())) : nullptr;
                Result<Data> kindKey = MakeSummaryKindKey(UInt32(SUMMARY_KINDS[k].kind));
                // A framework without entries of this kind adds no group, so the sections hold
                // only pairs that exist in the summary.
                if (!framework || !kindKey || !framework->PrivateGetData(kindKey.GetValue()))
                    continue;
                Result<SummaryEntityList> list = GetSummaryEntityList(*framework, UInt32(SUMMARY_KINDS[k].kind));
                std::vector<PlainEntity> entities;
                for (const SummaryEntry& entry : list.GetValue().GetBlock())
                    entities.push_back(PlainEntity{Text(entry.conversionId), IdsUnder(entry, SUMMARY_BASES_KEY),
                                                   IdsUnder(entry, SUMMARY_METHODS_KEY),
                                                   SUMMARY_KINDS[k].kind == EntityBase::TYPE::DATATYPE});
                made.sections[k].emplace_back(Text(f), std::move(entities));
            }
        }
        return made;
    }();
    return plain;
}

void BuildSummaryAndWrite(benchmark::State& state)
{
    Synthetic& index = Index();
    if (!index.ok)
    {
        // Leaves before the loop, so no round is timed on an incomplete index.
        state.SkipWithError("the synthetic index could not be made");
        return;
    }
    const Url url = index.UrlOf("summary_X.txt");
    for (auto _ : state)
    {
        Result<DataDictionary> summary = ApiSummaryImpl::BuildSummary(index.frameworks, false);
        if (!summary || !WriteSummaryDataFile(summary.GetValue(), url))
            state.SkipWithError("the summary failed");
    }
    // Read once after the loop, so it adds nothing to the time. The file name must stay the same
    // as the one given to UrlOf above.
    state.counters["bytes"] = double(std::filesystem::file_size(index.folder / "summary_X.txt"));
}
BENCHMARK(BuildSummaryAndWrite)->Unit(benchmark::kMillisecond);

void WriteSummaryDataFileOnly(benchmark::State& state)
{
    Synthetic& index = Index();
    const Url url = index.UrlOf("summary_only_X.txt");
    for (auto _ : state)
    {
        if (!WriteSummaryDataFile(index.summary, url))
            state.SkipWithError("the write failed");
    }
    // The rate is bytes of finished file per second. FmtPeerWrite computes its rate the same way
    // from its own file, which makes the two comparable.
    state.SetBytesProcessed(Int64(state.iterations()) *
                            Int64(std::filesystem::file_size(index.folder / "summary_only_X.txt")));
}
BENCHMARK(WriteSummaryDataFileOnly)->Unit(benchmark::kMillisecond);

// The peer of the writer: the same lines with {fmt} into one buffer, written once.
void FmtPeerWrite(benchmark::State& state)
{
    const PlainSummary& plain = Plain();
    const std::string path = (Index().folder / "summary_fmt.txt").string();
    for (auto _ : state)
    {
        // A new buffer each round, so its growth is part of the measured cost.
        fmt::memory_buffer out;
        auto it = std::back_inserter(out);
        fmt::format_to(it, "API summary of version {}\n\nListed Frameworks ({}):\n\n", "unknown", plain.frameworks.size());
        for (const std::string& f : plain.frameworks)
            fmt::format_to(it, "\t{}\n", f);
        size_t virtualCount = 0;
        size_t nonVirtualCount = 0;
        for (size_t k = 0; k < std::size(SUMMARY_KINDS); ++k)
        {
            // The title line carries the total of its section, so the entities of all groups are
            // counted before any is printed.
            size_t count = 0;
            for (const auto& group : plain.sections[k])
                count += group.second.size();
            fmt::format_to(it, "\n{} ({}):\n\n", SUMMARY_KINDS[k].title, count);
            for (const auto& [framework, entities] : plain.sections[k])
            {
                fmt::format_to(it, "\t{}\n", framework);
                for (const PlainEntity& entity : entities)
                {
                    fmt::format_to(it, "\t\t{}\n", entity.id);
                    // Kind and size are constants here: the peer pays for formatting these lines
                    // but not for working out the values.
                    if (entity.isType)
                        fmt::format_to(it, "\t\t\tKind:{}\n\t\t\tSize:{}\n", "SCALAR|INTEGRAL", 8);
                    if (!entity.bases.empty())
                    {
                        fmt::format_to(it, "\t\t\tBases:\n");
                        for (const std::string& base : entity.bases)
                            fmt::format_to(it, "\t\t\t\t{}\n", base);
                    }
                    // Methods of the first kind count as virtual and those of the other kinds as
                    // non-virtual; the totals go into the closing line.
                    if (!entity.methods.empty())
                    {
                        fmt::format_to(it, "\t\t\tMethods:\n");
                        for (const std::string& method : entity.methods)
                            fmt::format_to(it, "\t\t\t\t{}\n", method);
                        (k == 0 ? virtualCount : nonVirtualCount) += entity.methods.size();
                    }
                }
            }
        }
        fmt::format_to(it, "\n{} virtual methods, {} non-virtual methods\n", virtualCount, nonVirtualCount);
        // Opening, writing and closing are all timed. fclose hands over what stdio still has
        // buffered, so it belongs inside the round.
        std::FILE* file = std::fopen(path.c_str(), "wb");
        if (!file)
        {
            state.SkipWithError("no file");
            break;
        }
        std::fwrite(out.data(), 1, out.size(), file);
        std::fclose(file);
    }
    state.SetBytesProcessed(Int64(state.iterations()) * Int64(std::filesystem::file_size(path)));
}
BENCHMARK(FmtPeerWrite)->Unit(benchmark::kMillisecond);

void CompareSummaries(benchmark::State& state)
{
    Synthetic& index = Index();
    const Url report = index.UrlOf("report.txt");
    const Url secondary = index.UrlOf("secondary.txt");
    for (auto _ : state)
    {
        // The same summary stands on both sides, so each entity has a match and the comparison
        // can't end early on a difference. A result of false therefore counts as an error.
        Result<Bool> result = ApiSummaryImpl::Compare(index.summary, index.summary, index.frameworks, report, secondary);
        if (!result || !result.GetValue())
            state.SkipWithError("the comparison failed");
    }
}
BENCHMARK(CompareSummaries)->Unit(benchmark::kMillisecond);

// The peer of the comparison's matching: both id lists sorted with std::sort and merged, and each method list of
// an interface found in its match by a linear search, as the check does.
void SortMergePeerCompare(benchmark::State& state)
{
    const PlainSummary& plain = Plain();
    for (auto _ : state)
    {
        size_t missing = 0;
        for (const auto& section : plain.sections)
        {
            for (const auto& [framework, entities] : section)
            {
                // Pointers are sorted instead of the entities, so no strings or vectors are moved.
                std::vector<const PlainEntity*> reference;
                std::vector<const PlainEntity*> current;
                for (const PlainEntity& entity : entities)
                {
                    reference.push_back(&entity);
                    current.push_back(&entity);
                }
                auto less = [](const PlainEntity* a, const PlainEntity* b) { return a->id < b->id; };
                std::sort(reference.begin(), reference.end(), less);
                std::sort(current.begin(), current.end(), less);
                auto c = current.begin();
                for (const PlainEntity* e : reference)
                {
                    // Both lists are in the same order, so c only moves forward. It stays on a
                    // match and is passed over in the next step. Entries found only in current are
                    // skipped without being counted: reference {a, c} against {a, b} gives one
                    // missing, for c.
                    while (c != current.end() && (*c)->id < e->id)
                        ++c;
                    // The end test must come first, as c can't be dereferenced there.
                    if (c == current.end() || (*c)->id != e->id)
                    {
                        ++missing;
                        continue;
                    }
                    // With five methods in the same order on both sides, the searches take 1 + 2 +
                    // 3 + 4 + 5 = 15 string comparisons per interface.
                    for (const std::string& method : e->methods)
                        missing += std::find((*c)->methods.begin(), (*c)->methods.end(), method) == (*c)->methods.end();
                }
            }
        }
        // Keeps the result in use; otherwise the compiler could drop the work that leads to it.
        benchmark::DoNotOptimize(missing);
    }
}
BENCHMARK(SortMergePeerCompare)->Unit(benchmark::kMillisecond);

void CollectAllKinds(benchmark::State& state)
{
    Synthetic& index = Index();
    if (!index.ok)
    {
        state.SkipWithError("the synthetic index could not be made");
        return;
    }
    for (auto _ : state)
    {
        for (const SummaryKind& kind : SUMMARY_KINDS)
        {
            // Declared inside the loop, so each kind starts with an empty list and a zero count,
            // and the allocation is part of the time.
            BaseArray<FrameworkEntityGroup> groups;
            Int count = 0;
            if (!CollectFrameworkEntities(kind.kind, false, groups, count))
                state.SkipWithError("the collection failed");
            benchmark::DoNotOptimize(count);
        }
    }
}
BENCHMARK(CollectAllKinds)->Unit(benchmark::kMillisecond);

// The peer of the collection: the index read the same way, the {framework, id} pairs sorted with std::sort.
void SortPeerCollect(benchmark::State& state)
{
    // Holds views of text that belongs to the registered records, so nothing is copied. The views
    // are valid only while those records stay registered.
    struct Taken
    {
        std::string_view framework;
        std::string_view id;
        const EntityBase* record;
    };
    for (auto _ : state)
    {
        for (const SummaryKind& kind : SUMMARY_KINDS)
        {
            std::vector<Taken> taken;
            ForEachRegisteredEntity(kind.kind,
                                    [&](RegisteredEntity& entry) -> Bool
                                    {
                                        const EntityBase* definition = entry._firstLink;
                                        const ModuleInfo* module =
                                            definition ? GetModuleOfRecord(definition->_owner) : nullptr;
                                        // Entries without a definition or a module are passed
                                        // over, as are modules that don't carry the framework
                                        // flag.
                                        if (module && (module->GetFlags() & EntityBase::MODULE_FRAMEWORK))
                                            taken.push_back({std::string_view(module->_id.GetText(),
                                                                              size_t(module->_id.GetLength())),
                                                             std::string_view(entry._id.GetText(),
                                                                              size_t(entry._id.GetLength())),
                                                             definition});
                                        return true;
                                    });
            // Compares the framework first and the id only when the frameworks are equal, so the
            // entities of one framework end up next to each other in id order.
            std::sort(taken.begin(), taken.end(), [](const Taken& a, const Taken& b)
                      { return a.framework != b.framework ? a.framework < b.framework : a.id < b.id; });
            benchmark::DoNotOptimize(taken.data());
        }
    }
}
BENCHMARK(SortPeerCollect)->Unit(benchmark::kMillisecond);

} // namespace
