// The interface histogram and the dependency files "depgraph.gml" (read back with a small GML reader) and
// "moduledep.txt".
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelvo/memoryglobals.h"

#include "zelvo/corehooks.h"
#include "zelvo/module.h"
#include "zelvo/objectbase.h"
#include "zelvo_test/outputcapture.h"
#include "zelvo_test/temporaryfolder.h"

using namespace zelvo;

namespace
{

using CapturedOutput = zelvotest::OutputCapture;

struct Switch
{
    Bool& variable;
    Bool saved;
    Switch(Bool& v, Bool value) : variable(v), saved(v) { variable = value; }
    ~Switch() { variable = saved; }
};

// ---------------------------------------------------------------------------------------------------------
// Histogram
// ---------------------------------------------------------------------------------------------------------

constexpr char NAMES[] = "Do@1\0";

// The histogram counts registered classes, not the components that implement an interface: without the object
// system there is no class registry, so the interfaces that two components implement count no class either. (The
// classes are counted in the class tests.)
TEST(InterfaceHistogram, ComponentsAreNoClasses)
{
    static InterfaceDeclaration none =
        MakeInterfaceDeclaration(Id::FromLiteral("net.zelvo.interface.histogram.none"), NAMES, sizeof(NAMES), nullptr);
    static InterfaceDeclaration once =
        MakeInterfaceDeclaration(Id::FromLiteral("net.zelvo.interface.histogram.once"), NAMES, sizeof(NAMES), nullptr);
    static InterfaceDeclaration twice =
        MakeInterfaceDeclaration(Id::FromLiteral("net.zelvo.interface.histogram.twice"), NAMES, sizeof(NAMES), nullptr);
    static InterfaceDeclaration twiceToo = MakeInterfaceDeclaration(
        Id::FromLiteral("net.zelvo.interface.histogram.twicetoo"), NAMES, sizeof(NAMES), nullptr);
    static const EntityBase* firstInterfaces[] = {&once, &twice, &twiceToo};
    static const EntityBase* secondInterfaces[] = {&twice, &twiceToo};
    static ModuleInfo module = MakeModuleInfo(Id::FromLiteral("net.zelvo.test.histogram"), 0, &g_zelvo);
    static TranslationUnit unit{};
    static ComponentDefinition first{};
    static ComponentDefinition second{};
    InitTranslationUnit(unit, module, "histogram.cpp", 0);
    for (InterfaceDeclaration* record : {&none, &once, &twice, &twiceToo})
        InitEntityDeclaration(*record, record->_kind, record->_id, unit, module);
    InitComponentDefinition(first, Id::FromLiteral("net.zelvo.component.histogram.first"), unit, nullptr, 0);
    InitComponentDefinition(second, Id::FromLiteral("net.zelvo.component.histogram.second"), unit, nullptr, 0);
    first._interfaces = firstInterfaces;
    first._interfaceCount = 3;
    second._interfaces = secondInterfaces;
    second._interfaceCount = 2;

    ASSERT_TRUE(ComputeInterfaceSignatures(module));
    ASSERT_TRUE(ComputeInterfaceSignatures(module)) << "a second computation lists no component twice";
    {
        Switch off(g_showInterfaceHistogram, false);
        CapturedOutput output;
        EXPECT_TRUE(ShowInterfaceHistogram());
        EXPECT_TRUE(output.Lines().empty()) << "nothing without the switch";
    }
    Switch on(g_showInterfaceHistogram, true);
    CapturedOutput output;
    EXPECT_TRUE(ShowInterfaceHistogram());
    const std::vector<std::string> expected = {"Histogram for number of classes per interface:", "0: 4"};
    EXPECT_EQ(output.Lines(), expected);
}

// ---------------------------------------------------------------------------------------------------------
// Dependency files
// ---------------------------------------------------------------------------------------------------------

// The folder of this test's files, given to the path hook.
std::string g_folder;

Bool FolderPath(const Char* name, Char* buffer, Int size)
{
    std::string path = g_folder + "/" + name;
    if (Int(path.size()) >= size)
        return false;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return true;
}

Bool NoRoom(const Char*, Char*, Int)
{
    return false;
}

struct PathHook
{
    DiagnosticFilePathFn saved;
    explicit PathHook(DiagnosticFilePathFn hook) : saved(g_diagnosticFilePath.exchange(hook)) {}
    ~PathHook() { g_diagnosticFilePath.store(saved); }
};

std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A GML reader: a list of key-value pairs, where a value is a number, a quoted string or a bracketed list.
struct GmlValue
{
    std::string scalar;
    std::vector<std::string> keys;
    std::vector<GmlValue> values;
    Bool isList = false;

    const GmlValue* Find(const std::string& key) const
    {
        for (size_t i = 0; i < keys.size(); ++i)
        {
            if (keys[i] == key)
                return &values[i];
        }
        return nullptr;
    }
};

class GmlReader
{
public:
    explicit GmlReader(std::string text) : _text(std::move(text)) {}

    // The top-level list; false on a syntax error.
    Bool Read(GmlValue& top)
    {
        top.isList = true;
        return ReadList(top, false) && AtEnd();
    }

private:
    void SkipSpace()
    {
        while (_at < _text.size() && std::isspace(static_cast<unsigned char>(_text[_at])))
            ++_at;
    }
    Bool AtEnd()
    {
        SkipSpace();
        return _at == _text.size();
    }
    Bool ReadKey(std::string& key)
    {
        SkipSpace();
        size_t start = _at;
        while (_at < _text.size() && std::isalnum(static_cast<unsigned char>(_text[_at])))
            ++_at;
        key = _text.substr(start, _at - start);
        return !key.empty() && std::isalpha(static_cast<unsigned char>(key[0]));
    }
    Bool ReadValue(GmlValue& value)
    {
        SkipSpace();
        if (_at >= _text.size())
            return false;
        char c = _text[_at];
        if (c == '[')
        {
            ++_at;
            value.isList = true;
            return ReadList(value, true);
        }
        if (c == '"')
        {
            size_t end = _text.find('"', _at + 1);
            if (end == std::string::npos)
                return false;
            value.scalar = _text.substr(_at + 1, end - _at - 1);
            _at = end + 1;
            return true;
        }
        size_t start = _at;
        if (c == '-' || c == '+')
            ++_at;
        while (_at < _text.size() && (std::isdigit(static_cast<unsigned char>(_text[_at])) || _text[_at] == '.'))
            ++_at;
        value.scalar = _text.substr(start, _at - start);
        return _at > start;
    }
    Bool ReadList(GmlValue& list, Bool bracketed)
    {
        for (;;)
        {
            SkipSpace();
            if (_at >= _text.size())
                return !bracketed;
            if (_text[_at] == ']')
            {
                if (!bracketed)
                    return false;
                ++_at;
                return true;
            }
            std::string key;
            GmlValue value;
            if (!ReadKey(key) || !ReadValue(value))
                return false;
            list.keys.push_back(key);
            list.values.push_back(std::move(value));
        }
    }

    std::string _text;
    size_t _at = 0;
};

struct Units
{
    BinaryRecord binary{ZELVO_BINARY_VERSION, ZELVO_CORE_FRAMEWORK_VERSION, nullptr, Id{}, nullptr, nullptr, nullptr,
                        nullptr};
    ModuleInfo framework = MakeModuleInfo(Id::FromLiteral("net.zelvo.test.graph.framework"), 0, &binary);
    ModuleInfo module = MakeModuleInfo(Id::FromLiteral("net.zelvo.test.graph.module"), 0, &binary);
    TranslationUnit a{}, b{}, c{}, d{};

    Units()
    {
        InitTranslationUnit(a, framework, "a.cpp", 0);
        InitTranslationUnit(b, framework, "b \"quoted\".cpp", 0);
        InitTranslationUnit(c, module, "c.cpp", 0);
        InitTranslationUnit(d, module, "d.cpp", 0);
    }
};

class DependencyFiles : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_temporary.Ok());
        g_folder = _temporary.Root();
    }

    zelvotest::TemporaryFolder _temporary{"zelvo_depgraph"};
};

TEST_F(DependencyFiles, GraphHasOneNodePerUnitAndOneEdgePerDependency)
{
    Units units;
    const TranslationUnit* list[] = {&units.a, &units.b, &units.c, &units.d};
    // b uses a, c uses a and d, d uses b.
    const UnitDependency edges[] = {
        {&units.b, &units.a}, {&units.c, &units.a}, {&units.c, &units.d}, {&units.d, &units.b}};
    PathHook hook(&FolderPath);
    {
        Switch off(g_writeDependencyGraph, false);
        EXPECT_TRUE(
            WriteDependencyGraph(Block<const TranslationUnit* const>(list, 4), Block<const UnitDependency>(edges, 4)));
        EXPECT_FALSE(std::filesystem::exists(g_folder + "/depgraph.gml")) << "nothing without the switch";
    }
    Switch on(g_writeDependencyGraph, true);
    ASSERT_TRUE(
        WriteDependencyGraph(Block<const TranslationUnit* const>(list, 4), Block<const UnitDependency>(edges, 4)));

    GmlValue top;
    ASSERT_TRUE(GmlReader(ReadFile(g_folder + "/depgraph.gml")).Read(top)) << "depgraph.gml parses as GML";
    ASSERT_EQ(top.keys.size(), 1u);
    ASSERT_EQ(top.keys[0], "graph");
    const GmlValue& graph = top.values[0];
    ASSERT_TRUE(graph.isList);
    ASSERT_NE(graph.Find("directed"), nullptr);
    EXPECT_EQ(graph.Find("directed")->scalar, "1");
    std::map<std::string, std::string> labels; // node id -> label
    std::vector<std::pair<std::string, std::string>> arcs;
    for (size_t i = 0; i < graph.keys.size(); ++i)
    {
        const std::string& key = graph.keys[i];
        const GmlValue& value = graph.values[i];
        if (key == "node")
        {
            ASSERT_NE(value.Find("id"), nullptr);
            ASSERT_NE(value.Find("label"), nullptr);
            EXPECT_TRUE(labels.emplace(value.Find("id")->scalar, value.Find("label")->scalar).second)
                << "node ids are unique";
        }
        else if (key == "edge")
        {
            ASSERT_NE(value.Find("source"), nullptr);
            ASSERT_NE(value.Find("target"), nullptr);
            arcs.emplace_back(labels[value.Find("source")->scalar], labels[value.Find("target")->scalar]);
        }
    }
    const std::map<std::string, std::string> expectedLabels = {
        {"0", "a.cpp (net.zelvo.test.graph.framework)"},
        {"1", "b &quot;quoted&quot;.cpp (net.zelvo.test.graph.framework)"},
        {"2", "c.cpp (net.zelvo.test.graph.module)"},
        {"3", "d.cpp (net.zelvo.test.graph.module)"}};
    EXPECT_EQ(labels, expectedLabels) << "one node per unit";
    const std::vector<std::pair<std::string, std::string>> expectedArcs = {
        {expectedLabels.at("1"), expectedLabels.at("0")},
        {expectedLabels.at("2"), expectedLabels.at("0")},
        {expectedLabels.at("2"), expectedLabels.at("3")},
        {expectedLabels.at("3"), expectedLabels.at("1")}};
    EXPECT_EQ(arcs, expectedArcs) << "one edge per dependency, from the user to the definer";

    EXPECT_EQ(ReadFile(g_folder + "/moduledep.txt"), "net.zelvo.test.graph.framework:\n"
                                                     "net.zelvo.test.graph.module: net.zelvo.test.graph.framework\n");
}

TEST_F(DependencyFiles, APathThatDoesNotFitIsOneWarning)
{
    Units units;
    const TranslationUnit* list[] = {&units.a};
    Switch on(g_writeDependencyGraph, true);
    PathHook hook(&NoRoom);
    CapturedOutput output;
    EXPECT_FALSE(WriteDependencyGraph(Block<const TranslationUnit* const>(list, 1), Block<const UnitDependency>()));
    const std::vector<std::string> expected = {"WARNING: Could not write depgraph.gml: path too long",
                                               "WARNING: Could not write moduledep.txt: path too long"};
    EXPECT_EQ(output.Lines(), expected);
}

TEST(DiagnosticFilePath, DefaultIsTheBoundedDocumentsPath)
{
    Char viaDefault[1024] = "";
    Char viaDocuments[1024] = "";
    ASSERT_TRUE(DefaultDiagnosticFilePath("depgraph.gml", viaDefault, Int(sizeof(viaDefault))));
    ASSERT_TRUE(g_memoryServices.documentsFilePath.load()("depgraph.gml", viaDocuments, Int(sizeof(viaDocuments))));
    EXPECT_STREQ(viaDefault, viaDocuments);
    const std::string path = viaDefault;
    EXPECT_EQ(path.substr(path.size() - 12), "depgraph.gml") << path;
    Char small[8] = "x";
    EXPECT_FALSE(DefaultDiagnosticFilePath("depgraph.gml", small, Int(sizeof(small)))) << "a path that does not fit";
    EXPECT_FALSE(DefaultDiagnosticFilePath("depgraph.gml", small, 0));
    EXPECT_EQ(g_diagnosticFilePath.load(), &DefaultDiagnosticFilePath);
}

} // namespace
