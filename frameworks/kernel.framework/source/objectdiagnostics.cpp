// The object system's diagnostics on request: the histogram of registered classes per interface, and the
// dependency files of the registered units ("depgraph.gml", a GML graph, and "moduledep.txt").
#include "zelvo/objectbase.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "zelvo/configinit.h"
#include "zelvo/hashmap.h"
#include "zelvo/memoryglobals.h"
#include "zelvo/output.h"
#include "zelvo/registrybase.h"
#include "zelvo/spinlock.h"

namespace zelvo
{

ZELVO_CONFIG_BOOL(g_showInterfaceHistogram, false, Int32(CONFIGURATION_CATEGORY::DEV),
                  "show histogram for number of classes per interface");
ZELVO_CONFIG_BOOL(g_writeDependencyGraph, false, Int32(CONFIGURATION_CATEGORY::DEV),
                  "write the registration dependencies to depgraph.gml and moduledep.txt");

constinit std::atomic<DiagnosticFilePathFn> g_diagnosticFilePath{&DefaultDiagnosticFilePath};

namespace
{

constexpr Int PATH_SIZE = 1024;

struct HistogramBar
{
    Int implementers;
    Int interfaces;
};

// The number of registered classes per interface map record.
using ClassCounts = HashMap<const InterfaceMapRecord*, Int>;

struct HistogramCollector
{
    const ClassCounts* counts = nullptr;
    BaseArray<HistogramBar> bars;
    Bool ok = true;
};

Bool CountImplementers(InterfaceMapRecord& record, void* context)
{
    auto& collector = *static_cast<HistogramCollector*>(context);
    // Only the interfaces of class tables; static interfaces have no implementing classes.
    if (record._index < 0)
        return true;
    const InterfaceMapRecord* key = &record;
    const Int* counted = collector.counts->FindValue(key);
    Int implementers = counted ? *counted : 0;
    for (HistogramBar& bar : collector.bars)
    {
        if (bar.implementers == implementers)
        {
            ++bar.interfaces;
            return true;
        }
    }
    if (!collector.bars.Append(HistogramBar{implementers, 1}))
    {
        collector.ok = false;
        return false;
    }
    return true;
}

// Counts the class once for every interface id it implements (its versions are one interface). An open class is
// held in the finalizing state meanwhile, so that no finalization changes its interface list under the count;
// a class being finalized is waited for.
Bool CountClass(ClassImpl* cls, ClassCounts& counts)
{
    std::atomic_ref<Int32> state(cls->_state);
    SpinWaitRecord wait{0, SPIN_FIRST_STEP, &cls->_state};
    Int32 seen = state.load(std::memory_order_acquire);
    while (seen != Int32(CLASS_STATE::FINALIZED))
    {
        if (seen == Int32(CLASS_STATE::OPEN) &&
            state.compare_exchange_strong(seen, Int32(CLASS_STATE::FINALIZING), std::memory_order_acq_rel))
            break;
        PrivateSpinBackoff(&wait);
        seen = state.load(std::memory_order_acquire);
    }
    Bool ok = true;
    BaseArray<const InterfaceMapRecord*> counted;
    for (const InterfaceDeclaration* interface : ClassImpl::GetImplementedInterfaces(cls))
    {
        const InterfaceFamily* family = interface->GetFamily();
        const InterfaceMapRecord* key = family ? family->_key : nullptr;
        if (!key || std::count(counted.begin(), counted.end(), key))
            continue;
        Bool created = false;
        ClassCounts::Entry* entry = counts.InsertEntry(key, created);
        if (!entry || !counted.Append(key))
        {
            ok = false;
            break;
        }
        if (created)
            entry->GetValue() = 0;
        ++entry->GetValue();
    }
    if (seen != Int32(CLASS_STATE::FINALIZED))
        state.store(Int32(CLASS_STATE::OPEN), std::memory_order_release);
    return ok;
}

// The counts of the classes in "net.zelvo.registry.classes" (none before the registry exists).
Bool CountRegisteredClasses(ClassCounts& counts)
{
    RegistryImpl* registry = RegistryImpl::Find(CLASS_REGISTRY_ID);
    if (!registry)
        return true;
    RegistryIterator* entries = RegistryImpl::PrivateCreateIterator(registry);
    if (!entries)
        return false;
    Bool ok = true;
    for (; ok && entries->HasValue(); entries->MoveToNext())
    {
        const auto* cls = static_cast<const Class*>(entries->GetEntry(&GetClassReferenceType()));
        if (cls && *cls)
            ok = CountClass(cls->GetPointer(), counts);
    }
    entries->Free();
    return ok;
}

// A text being built; false once memory ran out.
class TextBuilder
{
public:
    void Append(const Char* text, Int length)
    {
        if (_ok && length > 0)
            _ok = AppendText(_text, text, length);
    }
    void Append(const Char* text) { Append(text, Int(std::strlen(text))); }
    void Append(const Id& id) { Append(id.GetText(), id.GetLength()); }
    void AppendNumber(Int value)
    {
        Char digits[32];
        Append(digits, sprintf_safe(digits, Int(sizeof(digits)), "%lld", static_cast<long long>(value)));
    }
    // A GML string body: the quote and the ampersand are written as character entities.
    void AppendQuoted(const Id& id)
    {
        const Char* text = id.GetText();
        for (Int i = 0; i < id.GetLength(); ++i)
        {
            if (text[i] == '"')
                Append("&quot;");
            else if (text[i] == '&')
                Append("&amp;");
            else
                Append(text + i, 1);
        }
    }
    Bool IsOk() const { return _ok; }
    const Char* GetText() const { return _text.GetFirst(); }
    Int GetLength() const { return _text.GetCount(); }

private:
    BaseArray<Char> _text;
    Bool _ok = true;
};

const Id& ModuleIdOf(const TranslationUnit& unit)
{
    static constexpr Id NONE = Id::FromLiteral("?");
    const ModuleInfo* module = unit.GetModule();
    return module ? module->_id : NONE;
}

// Writes a text to the diagnostic file of that name. A path that does not fit or a file that cannot be written
// is one warning line.
Bool WriteDiagnosticFile(const Char* name, const TextBuilder& text)
{
    Char path[PATH_SIZE];
    DiagnosticFilePathFn place = g_diagnosticFilePath.load(std::memory_order_acquire);
    Char line[256];
    if (!place || !place(name, path, PATH_SIZE))
    {
        sprintf_safe(line, Int(sizeof(line)), "Could not write %s: path too long", name);
        OutputText(OUTPUT::WARNING, line, __LINE__, __FILE__);
        return false;
    }
    std::FILE* file = std::fopen(path, "wb");
    Bool ok = file != nullptr;
    if (file)
    {
        if (text.GetLength() > 0)
            ok = std::fwrite(text.GetText(), 1, size_t(text.GetLength()), file) == size_t(text.GetLength());
        ok = std::fclose(file) == 0 && ok;
    }
    if (!ok)
    {
        sprintf_safe(line, Int(sizeof(line)), "Could not write %s", name);
        OutputText(OUTPUT::WARNING, line, __LINE__, __FILE__);
    }
    return ok;
}

using NodeMap = HashMap<const TranslationUnit*, Int>;

// The node of a unit, appended when it is new; -1 when memory ran out.
Int NodeOf(const TranslationUnit* unit, NodeMap& nodes, BaseArray<const TranslationUnit*>& order)
{
    Bool created = false;
    NodeMap::Entry* entry = nodes.InsertEntry(unit, created);
    if (!entry)
        return -1;
    if (created)
    {
        if (!order.Append(unit))
        {
            nodes.Erase(unit);
            return -1;
        }
        entry->GetValue() = order.GetCount() - 1;
    }
    return entry->GetValue();
}

struct ModuleEdge
{
    const ModuleInfo* from;
    const ModuleInfo* to;
    Bool operator==(const ModuleEdge& other) const { return from == other.from && to == other.to; }
};

} // namespace

// The diagnostic files go where the leak graph goes: the bounded Documents path of the memory services.
Bool DefaultDiagnosticFilePath(const Char* name, Char* buffer, Int size)
{
    auto documents = g_memoryServices.documentsFilePath.load(std::memory_order_acquire);
    return documents && documents(name, buffer, size);
}

Bool ShowInterfaceHistogram()
{
    if (!g_showInterfaceHistogram)
        return true;
    ClassCounts counts;
    if (!CountRegisteredClasses(counts))
        return false;
    HistogramCollector collector;
    collector.counts = &counts;
    ForEachInterfaceMapRecord(&CountImplementers, &collector);
    if (!collector.ok)
        return false;
    std::sort(collector.bars.begin(), collector.bars.end(),
              [](const HistogramBar& a, const HistogramBar& b) { return a.implementers < b.implementers; });
    OutputText(OUTPUT::DIAGNOSTIC, "Histogram for number of classes per interface:", __LINE__, __FILE__);
    for (const HistogramBar& bar : collector.bars)
    {
        Char line[64];
        sprintf_safe(line, Int(sizeof(line)), "%lld: %lld", static_cast<long long>(bar.implementers),
                     static_cast<long long>(bar.interfaces));
        OutputText(OUTPUT::DIAGNOSTIC, line, __LINE__, __FILE__);
    }
    return true;
}

Bool WriteDependencyGraph(Block<const TranslationUnit* const> units, Block<const UnitDependency> edges)
{
    if (!g_writeDependencyGraph)
        return true;
    NodeMap nodes;
    BaseArray<const TranslationUnit*> order;
    BaseArray<Int> edgeNodes;
    for (const TranslationUnit* unit : units)
    {
        if (unit && NodeOf(unit, nodes, order) < 0)
            return false;
    }
    for (const UnitDependency& edge : edges)
    {
        if (!edge.from || !edge.to)
            continue;
        Int source = NodeOf(edge.from, nodes, order);
        Int target = NodeOf(edge.to, nodes, order);
        if (source < 0 || target < 0 || !edgeNodes.Append(source) || !edgeNodes.Append(target))
            return false;
    }

    TextBuilder graph;
    graph.Append("graph [\n  directed 1\n");
    for (Int i = 0; i < order.GetCount(); ++i)
    {
        graph.Append("  node [ id ");
        graph.AppendNumber(i);
        graph.Append(" label \"");
        graph.AppendQuoted(order[i]->_id);
        graph.Append(" (");
        graph.AppendQuoted(ModuleIdOf(*order[i]));
        graph.Append(")\" ]\n");
    }
    for (Int i = 0; i + 1 < edgeNodes.GetCount(); i += 2)
    {
        graph.Append("  edge [ source ");
        graph.AppendNumber(edgeNodes[i]);
        graph.Append(" target ");
        graph.AppendNumber(edgeNodes[i + 1]);
        graph.Append(" ]\n");
    }
    graph.Append("]\n");

    // Per module, in the order its units first appear, the other modules its units depend on.
    BaseArray<const ModuleInfo*> modules;
    BaseArray<ModuleEdge> moduleEdges;
    for (const TranslationUnit* unit : order)
    {
        const ModuleInfo* module = unit->GetModule();
        if (module && !std::count(modules.begin(), modules.end(), module) && !modules.Append(module))
            return false;
    }
    for (const UnitDependency& edge : edges)
    {
        if (!edge.from || !edge.to)
            continue;
        ModuleEdge pair{edge.from->GetModule(), edge.to->GetModule()};
        if (!pair.from || !pair.to || pair.from == pair.to || std::count(moduleEdges.begin(), moduleEdges.end(), pair))
            continue;
        if (!moduleEdges.Append(pair))
            return false;
    }
    TextBuilder list;
    for (const ModuleInfo* module : modules)
    {
        list.Append(module->_id);
        list.Append(":");
        Bool first = true;
        for (const ModuleEdge& pair : moduleEdges)
        {
            if (pair.from != module)
                continue;
            list.Append(first ? " " : ", ");
            list.Append(pair.to->_id);
            first = false;
        }
        list.Append("\n");
    }
    if (!graph.IsOk() || !list.IsOk())
        return false;
    Bool wroteGraph = WriteDiagnosticFile("depgraph.gml", graph);
    Bool wroteList = WriteDiagnosticFile("moduledep.txt", list);
    return wroteGraph && wroteList;
}

} // namespace zelvo
