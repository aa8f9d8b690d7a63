// Module discovery, start-up order and the module list in-process, and whole loadings in runs of the executable
// over per-test start-up trees.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "general.h"
#include "general_modules.h"
#include "modules_support.h"
#include "startup_seams.h"
#include "zelvo/datadictionary.h"
#include "zelvo/dll.h"
#include "zelvo/machine.h"
#include "zelvo/objectsystem.h"
#include "zelvo_test/outputcapture.h"
#include "zelvo_test/stringtext.h"

using namespace zelvo;
using namespace moduletest;

namespace
{

// ---------------------------------------------------------------------------------------------------------
// In-process: order, discovery, the module list
// ---------------------------------------------------------------------------------------------------------

TEST(ModuleOrder, StartupOrderOfNames)
{
    const struct
    {
        const char* name;
        Int64 order;
    } rows[] = {
        {"core.module.xdl64", -1},   {"zelvo.module.xdl64", -1}, {"xcore.module.xdl64", 0}, {"w.module.xdl64", 0},
        {"tollivant.xdl64", 0},      {"myconfig.xdl64", 1},      {"other.xdl64", 2},        {"noextension", 2},
        {"system.module.old", -1},   {"a.system.module.xdl64", 0},
    };
    for (const auto& row : rows)
        EXPECT_EQ(GetModuleStartupOrder(StringFromCString(row.name)), row.order) << row.name;
}

TEST(ModuleOrder, SortedArrayIsTakenFromTheEnd)
{
    // The comparison itself, and the sort that computes each file's key once.
    for (const bool byKeys : {false, true})
    {
        BaseArray<Url> files;
        for (const char* name : {"other.xdl64", "mod10.module.xdl64", "core.module.xdl64", "myconfig.xdl64",
                                 "mod2.module.xdl64", "Tollivant.xdl64", "w.module.xdl64", "xcore.module.xdl64"})
            ASSERT_TRUE(files.Append(UrlOf(std::string("/m/") + name)));
        if (byKeys)
            ASSERT_TRUE(SortModuleFiles(files));
        else
            std::sort(files.GetFirst(), files.GetFirst() + files.GetCount(), &CompareModuleFiles);
        std::vector<std::string> taken;
        for (Int index = files.GetCount() - 1; index >= 0; --index)
            taken.push_back(zelvotest::Utf8(files[index].GetName()));
        EXPECT_EQ(taken, (std::vector<std::string>{"core.module.xdl64", "mod2.module.xdl64", "mod10.module.xdl64",
                                                   "Tollivant.xdl64", "w.module.xdl64", "xcore.module.xdl64",
                                                   "myconfig.xdl64", "other.xdl64"}))
            << (byKeys ? "SortModuleFiles" : "std::sort");
    }
}

std::set<std::string> Found(const ModuleSearchLists& lists, const std::string& root)
{
    std::set<std::string> names;
    for (const auto& entry : lists.foundFiles)
        names.insert(PathOf(entry.GetKey()).substr(root.size() + 1));
    return names;
}

TEST(ModuleDiscovery, SkippedFoldersAndFiles)
{
    Tree tree;
    for (const char* file : {"Source/a.module.xdl64", "core/a.module.xdl64", "generated/a.module.xdl64",
                             "project/a.module.xdl64", "res/a.module.xdl64", "x.bundle/a.module.xdl64",
                             "x.dSYM/a.module.xdl64", "Res2/a.module.xdl64", "._a.module.xdl64", ".dot.module.xdl64",
                             ".dotfolder/in.module.xdl64", "top.module.xdl64", "notamodule.so", "Deep/er/b.xdl64"})
        tree.Write(file, "x");
    ModuleSearchLists lists;
    ASSERT_TRUE(FindModuleFiles(lists, UrlOf(tree.Root())));
    EXPECT_EQ(Found(lists, tree.Root()), (std::set<std::string>{"Res2/a.module.xdl64", ".dotfolder/in.module.xdl64",
                                                                "top.module.xdl64", "Deep/er/b.xdl64"}));
    ModuleSearchLists missing;
    EXPECT_FALSE(FindModuleFiles(missing, UrlOf(tree.Root() + "/absent")));
}

TEST(ModuleDiscovery, NameRules)
{
    Tree tree;
    for (const char* file : {"widget.xdl64", "widget.module.xdl64", "WIDGET.module.xdl64", "other.module.xdl64"})
        tree.Write(std::string(file[0] == 'W' ? "upper/" : "") + file, "x");
    struct Row
    {
        const char* name;
        Bool runPV3;
        std::vector<const char*> positives;
        std::vector<const char*> negatives;
        std::set<std::string> expected;
    };
    const Row rows[] = {
        {"all", true, {}, {}, {"widget.xdl64", "widget.module.xdl64", "upper/WIDGET.module.xdl64", "other.module.xdl64"}},
        {"no plain plug-ins", false, {}, {}, {"widget.module.xdl64", "upper/WIDGET.module.xdl64", "other.module.xdl64"}},
        {"load list", true, {"widget.module"}, {}, {"widget.module.xdl64", "upper/WIDGET.module.xdl64"}},
        {"skip list", true, {}, {"widget.module"}, {"widget.xdl64", "other.module.xdl64"}},
        {"empty first entry", true, {}, {"", "x"}, {"widget.xdl64", "widget.module.xdl64", "upper/WIDGET.module.xdl64",
                                                    "other.module.xdl64"}},
    };
    const Bool runPV3 = g_runPV3Plugin;
    for (const Row& row : rows)
    {
        g_runPV3Plugin = row.runPV3;
        ModuleSearchLists lists;
        for (const char* name : row.positives)
            ASSERT_TRUE(lists.loadList.Append(StringFromCString(name)));
        for (const char* name : row.negatives)
            ASSERT_TRUE(lists.skipList.Append(StringFromCString(name)));
        ASSERT_TRUE(FindModuleFiles(lists, UrlOf(tree.Root())));
        EXPECT_EQ(Found(lists, tree.Root()), row.expected) << row.name;
    }
    g_runPV3Plugin = runPV3;
}

TEST(ModuleDiscovery, LinkLoopsEnd)
{
    Tree tree;
    tree.Write("corelibs/a.module.xdl64", "x");
    std::filesystem::create_directory_symlink("..", tree.Folder("corelibs") + "/loop");
    tree.Write("one/b.module.xdl64", "x");
    tree.Write("two/c.module.xdl64", "x");
    std::filesystem::create_directory_symlink(tree.Root() + "/two", tree.Root() + "/one/totwo");
    std::filesystem::create_directory_symlink(tree.Root() + "/one", tree.Root() + "/two/toone");
    ModuleSearchLists lists;
    ASSERT_TRUE(FindModuleFiles(lists, UrlOf(tree.Root() + "/corelibs")));
    std::set<std::string> names;
    for (const auto& entry : lists.foundFiles)
        names.insert(zelvotest::Utf8(entry.GetKey().GetName()));
    // corelibs/loop leads back to the root and so into one and two; every file once by name.
    EXPECT_EQ(names, (std::set<std::string>{"a.module.xdl64", "b.module.xdl64", "c.module.xdl64"}));
}

TEST(ModuleList, SplitsAtSemicolons)
{
    const struct
    {
        const char* text;
        std::vector<std::string> parts;
    } rows[] = {
        {"", {}},        {" /m1 ; /m2 ", {"/m1", "/m2"}}, {";x", {"", "x"}},
        {"a;", {"a"}},   {"a;;b", {"a", "", "b"}},       {"\t a \n", {"a"}},
    };
    for (const auto& row : rows)
    {
        BaseArray<String> parts;
        ASSERT_TRUE(SplitModuleText(StringFromCString(row.text), parts));
        std::vector<std::string> texts;
        for (const String& part : parts)
            texts.push_back(zelvotest::Utf8(part));
        EXPECT_EQ(texts, row.parts) << '"' << row.text << '"';
    }
}

TEST(ModuleList, ReadsPathsAndNames)
{
    String& additional = *reinterpret_cast<String*>(&g_additionalModulePath);
    String& positives = *reinterpret_cast<String*>(&g_modulePositives);
    String& negatives = *reinterpret_cast<String*>(&g_moduleNegatives);
    const String savedAdditional = additional;
    const String savedPositives = positives;
    const String savedNegatives = negatives;
    additional = StringFromCString(" /m1 ; /m2 ");
    positives = StringFromCString("widget.module");
    negatives = StringFromCString(";x");
    ModuleSearchLists lists;
    ASSERT_TRUE(ReadModuleList(lists));
    std::vector<std::string> paths;
    for (const Url& path : lists.modulePaths)
        paths.push_back(PathOf(path));
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_EQ(paths[0].substr(paths[0].rfind('/')), "/corelibs");
    EXPECT_EQ(paths[1], "/m1");
    EXPECT_EQ(paths[2], "/m2");
    Result<BaseArray<Url>> served = g_startupSeams.getModulePaths();
    ASSERT_TRUE(served);
    ASSERT_EQ(served.GetValue().GetCount(), 3);
    for (Int index = 0; index < 3; ++index)
        EXPECT_EQ(PathOf(served.GetValue()[index]), paths[size_t(index)]);
    ASSERT_EQ(lists.loadList.GetCount(), 1);
    EXPECT_EQ(zelvotest::Utf8(lists.loadList[0]), "widget.module");
    ASSERT_EQ(lists.skipList.GetCount(), 2);
    EXPECT_EQ(zelvotest::Utf8(lists.skipList[0]), "");
    EXPECT_EQ(zelvotest::Utf8(lists.skipList[1]), "x");
    FreeModuleSearchLists(lists);
    EXPECT_EQ(lists.modulePaths.GetCount(), 0);
    additional = savedAdditional;
    positives = savedPositives;
    negatives = savedNegatives;
}

TEST(ModuleList, KespSetHas76Names)
{
    Block<const Char* const> names = GetKespModuleNames();
    ASSERT_EQ(names.GetCount(), 76);
    std::set<std::string> unique;
    for (const Char* name : names)
    {
        const std::string text = name;
        unique.insert(text);
        EXPECT_EQ(text.find('/'), std::string::npos) << text;
        EXPECT_EQ(text.find("xdl64"), std::string::npos) << text;
    }
    EXPECT_EQ(unique.size(), 76u);
}

const Id& KespApplicationId()
{
    static const Id id = Id::FromLiteral("net.zelvo.application.kesp");
    return id;
}

// The kesp variant loads its own set whatever the positives say; the negatives still take files out of it.
TEST(ModuleList, KespVariantLoadsItsOwnSet)
{
    String& positives = *reinterpret_cast<String*>(&g_modulePositives);
    String& negatives = *reinterpret_cast<String*>(&g_moduleNegatives);
    const String savedPositives = positives;
    const String savedNegatives = negatives;
    positives = StringFromCString("widget.module");
    negatives = StringFromCString("audio.module");
    const Bool runPV3 = g_runPV3Plugin;
    g_runPV3Plugin = true;
    const Id ownId = System::GetApplicationId();
    const System::MTable savedTable = System::_table;
    System::_table.GetApplicationId = &KespApplicationId;
    ModuleSearchLists lists;
    const Result<void> read = ReadModuleList(lists);
    System::_table = savedTable;
    positives = savedPositives;
    negatives = savedNegatives;
    ASSERT_TRUE(read);
    EXPECT_EQ(System::GetApplicationId(), ownId);

    Block<const Char* const> names = GetKespModuleNames();
    ASSERT_EQ(lists.loadList.GetCount(), names.GetCount());
    for (Int index = 0; index < names.GetCount(); ++index)
        EXPECT_EQ(zelvotest::Utf8(lists.loadList[index]), names[index]);
    ASSERT_EQ(lists.skipList.GetCount(), 1);
    EXPECT_EQ(zelvotest::Utf8(lists.skipList[0]), "audio.module");

    const struct
    {
        const char* file;
        bool wanted;
    } rows[] = {{"/k/corelibs/geometry.module.xdl64", true},
                {"/k/corelibs/Kelvarisrenderer.xdl64", true},
                {"/k/corelibs/audio.module.xdl64", false},
                {"/k/corelibs/widget.module.xdl64", false}};
    for (const auto& row : rows)
    {
        Url file;
        ASSERT_TRUE(file.SetSystemPath(StringFromCString(row.file)));
        Result<Bool> wanted = IsWantedModuleFile(lists, file);
        ASSERT_TRUE(wanted) << row.file;
        EXPECT_EQ(Bool(wanted.GetValue()), row.wanted) << row.file;
    }
    g_runPV3Plugin = runPV3;
    FreeModuleSearchLists(lists);
}

// The progress texts the local machine's splash observers see while it lives.
class ProgressRecorder
{
public:
    ProgressRecorder() : _splash(Machines::GetLocal().ObservablePrivateSplashMessageReceived(true))
    {
        Result<Int> connection = _splash.Connect(ObservableRef::Observer(
            [this](const void* argument) -> Result<void>
            {
                const auto* message = static_cast<const MachineMessage*>(argument);
                Result<Data> key = MakeInternedIdData(Id::FromLiteral("net.zelvo.msg.initialization.stage.text"));
                if (!key)
                    return key.GetError();
                Result<Data> text = message->message->GetData(key.GetValue());
                texts.push_back(text ? zelvotest::Utf8(Data::ToString(text.GetValue())) : "?");
                return OK;
            }));
        _connection = connection ? connection.GetValue() : 0;
    }
    ~ProgressRecorder() { (void)_splash.Disconnect(_connection); }

    std::vector<std::string> texts;

private:
    ObservableRef _splash;
    Int _connection = 0;
};

TEST(ModuleLoading, NoModuleFilesAnywhere)
{
    Tree tree;
    tree.Folder("corelibs");
    const std::string file = tree.Write("plain.txt", "x");
    ModuleSearchLists lists;
    ASSERT_TRUE(lists.modulePaths.Append(UrlOf(tree.Root() + "/corelibs")));
    ASSERT_TRUE(lists.modulePaths.Append(UrlOf(file)));
    ProgressRecorder progress;
    zelvotest::OutputCapture capture;
    ASSERT_TRUE(LoadModules(lists, {}, {}));
    EXPECT_EQ(lists.progressStep, 1.0);
    EXPECT_EQ(lists.loadedCount, 0);
    EXPECT_TRUE(progress.texts.empty());
    EXPECT_EQ(capture.LinesWith("Module path file://" + file + " couldn't be found").size(), 1u)
        << "a module path that is a file";
    EXPECT_EQ(ModuleDllList::GetCount(), 0);
    FreeModuleSearchLists(lists);
}

TEST(ModuleRegistration, KeptLibraryIsRegisteredUnderItsFileUrl)
{
    Tree tree;
    const std::string path = tree.Copy(FIXTURE_A, "corelibs/a.module.xdl64");
    tree.Copy(FIXTURE_B, "corelibs/b.module.xdl64");
    ModuleSearchLists lists;
    ASSERT_TRUE(lists.modulePaths.Append(UrlOf(tree.Root() + "/corelibs")));
    {
        ProgressRecorder progress;
        ASSERT_TRUE(LoadModules(lists, {}, {}));
        EXPECT_EQ(progress.texts, (std::vector<std::string>{"Loading Modules 50%", "Loading Modules 100%"}));
    }
    ASSERT_TRUE(ResolveAndInitialize());
    EXPECT_NE(std::find(RecordedEvents().begin(), RecordedEvents().end(), "init a"), RecordedEvents().end());
    const std::string id = "file://" + path;
    BinaryRecord* binary = nullptr;
    {
        const RegisteredModules modules = GetRegisteredModules();
        for (const RegisteredBinary& registered : modules)
        {
            if (std::string(registered.moduleId.GetText(), size_t(registered.moduleId.GetLength())) != id)
                continue;
            binary = registered.binary;
            ASSERT_NE(registered.url, nullptr);
            EXPECT_EQ(PathOf(*registered.url), path);
            ASSERT_NE(registered.library, nullptr);
            EXPECT_EQ(&registered.library->GetPointer()->_path, registered.url);
        }
    }
    ASSERT_NE(binary, nullptr) << "no binary registered as " << id;
    EXPECT_EQ(std::string(binary->binaryName.GetText(), size_t(binary->binaryName.GetLength())), id);
    std::vector<BinaryRecord*> loaded;
    {
        const RegisteredModules modules = GetRegisteredModules();
        for (const RegisteredBinary& registered : modules)
            if (registered.library)
                loaded.push_back(registered.binary);
    }
    for (BinaryRecord* record : loaded)
        ASSERT_TRUE(UnregisterDynamicModule(*record));
    UnloadAllModules();
    const std::vector<std::string> events = TakeRecordedEvents();
    EXPECT_NE(std::find(events.begin(), events.end(), "free a"), events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), "free b"), events.end());
    FreeModuleSearchLists(lists);
}

// ---------------------------------------------------------------------------------------------------------
// Runs of the executable
// ---------------------------------------------------------------------------------------------------------

struct ExecutableRun
{
    int status = -1;
    std::vector<std::string> lines;

    // The index of the first line that contains text, -1 when none does.
    long Find(const std::string& text) const
    {
        for (size_t index = 0; index < lines.size(); ++index)
            if (lines[index].find(text) != std::string::npos)
                return long(index);
        return -1;
    }
    bool Has(const std::string& text) const { return Find(text) >= 0; }
    std::string All() const
    {
        std::string all;
        for (const std::string& line : lines)
            all += line + "\n";
        return all;
    }
};

ExecutableRun RunTollivant(const Tree& tree, const std::vector<std::string>& arguments)
{
    // A run folder of the tree's own: the installation's instance lock and socket live there, so a run here
    // never meets an instance of the same executable that another test started at the same time.
    const std::string runFolder = tree.Folder("run");
    ::chmod(runFolder.c_str(), 0700);
    std::string command = "XDG_RUNTIME_DIR='" + runFolder + "' '" + std::string(ZELVO_TOLLIVANT) +
                          "' 'g_startuppath=" + tree.Root() + "'";
    for (const std::string& argument : arguments)
        command += " '" + argument + "'";
    command += " 2>&1";
    ExecutableRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return run;
    char buffer[4096];
    std::string text;
    size_t read;
    while ((read = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        text.append(buffer, read);
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    size_t start = 0;
    while (start < text.size())
    {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        run.lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return run;
}

TEST(ModuleLoading, LoadsTheModulesOfCorelibs)
{
    Tree tree;
    tree.Copy(FIXTURE_A, "corelibs/a.module.xdl64");
    tree.Copy(FIXTURE_B, "corelibs/b.module.xdl64");
    const ExecutableRun run = RunTollivant(tree, {});
    EXPECT_EQ(run.status, 0) << run.All();
    const long a = run.Find("  a.module.xdl64 with module net.test.a");
    const long b = run.Find("  b.module.xdl64 with module net.test.b");
    ASSERT_GE(a, 0) << run.All();
    EXPECT_EQ(run.lines[size_t(a)], "  a.module.xdl64 with module net.test.a");
    EXPECT_GT(b, a) << run.All();
    EXPECT_TRUE(run.Has("init a")) << run.All();
    EXPECT_TRUE(run.Has("init b")) << run.All();
    EXPECT_EQ(run.Find("Module path(s)         : file://" + tree.Root() + "/corelibs"), 10) << run.All();
}

TEST(ModuleLoading, TimingAndTwoModules)
{
    Tree tree;
    tree.Copy(FIXTURE_A, "corelibs/a.module.xdl64");
    tree.Copy(FIXTURE_TWO, "corelibs/two.module.xdl64");
    const ExecutableRun run = RunTollivant(tree, {"g_moduleLoadTiming=true"});
    EXPECT_EQ(run.status, 0) << run.All();
    const long a = run.Find("  a.module.xdl64 with module net.test.a (");
    ASSERT_GE(a, 0) << run.All();
    EXPECT_EQ(run.lines[size_t(a)].back(), ')');
    const long two = run.Find("  two.module.xdl64 with modules ");
    ASSERT_GE(two, 0) << run.All();
    const std::string& line = run.lines[size_t(two)];
    EXPECT_TRUE(line.find("net.test.x net.test.y") != std::string::npos ||
                line.find("net.test.y net.test.x") != std::string::npos)
        << line;
    const long rule = run.Find("\tLoading Modules: ");
    ASSERT_GT(rule, two) << run.All();
    EXPECT_EQ(run.lines[size_t(rule) - 1], std::string(62, '-'));
    EXPECT_EQ(run.lines[size_t(rule) + 1], std::string(62, '-'));
}

TEST(ModuleLoading, PassesLoadInOrder)
{
    Tree tree;
    for (const char* name : {"other.xdl64", "myconfig.xdl64", "w.module.xdl64", "tollivant.xdl64",
                             "xcore.module.xdl64", "core.module.xdl64", "mod10.module.xdl64", "mod2.module.xdl64"})
        tree.Copy(FIXTURE_C, std::string("corelibs/") + name);
    const ExecutableRun run = RunTollivant(tree, {});
    EXPECT_EQ(run.status, 0) << run.All();
    std::vector<std::string> order;
    for (const std::string& line : run.lines)
        if (line.rfind("  ", 0) == 0 && line.find(" with module ") != std::string::npos)
            order.push_back(line.substr(2, line.find(' ', 2) - 2));
    EXPECT_EQ(order, (std::vector<std::string>{"core.module.xdl64", "mod2.module.xdl64", "mod10.module.xdl64",
                                               "tollivant.xdl64", "w.module.xdl64", "xcore.module.xdl64",
                                               "myconfig.xdl64", "other.xdl64"}))
        << run.All();
}

TEST(ModuleLoading, VersionChoice)
{
    struct Row
    {
        std::vector<std::pair<const char*, const char*>> files;
        std::vector<std::string> expected;
        std::string kept;
    };
    const Row rows[] = {
        {{{FIXTURE_D1, "d1.module.xdl64"}, {FIXTURE_D2, "d2.module.xdl64"}},
         {"Skipping module file://@/corelibs/d1.module.xdl64 for better matching version file://@/corelibs/d2.module.xdl64"},
         "d2"},
        {{{FIXTURE_D2, "d2.module.xdl64"}, {FIXTURE_D3, "d3.module.xdl64"}},
         {"Skipping module file://@/corelibs/d3.module.xdl64 because its core framework is newer than supported 2026200",
          "Skipping module file://@/corelibs/d3.module.xdl64 for better matching version file://@/corelibs/d2.module.xdl64"},
         "d2"},
        {{{FIXTURE_D1, "d1.module.xdl64"}, {FIXTURE_D1, "e1.module.xdl64"}},
         {"Skipping module file://@/corelibs/e1.module.xdl64 for better matching version file://@/corelibs/d1.module.xdl64"},
         "d1"},
        {{{FIXTURE_D3, "d3.module.xdl64"}}, {}, "d3"},
    };
    for (const Row& row : rows)
    {
        Tree tree;
        for (const auto& [fixture, name] : row.files)
            tree.Copy(fixture, std::string("corelibs/") + name);
        const ExecutableRun run = RunTollivant(tree, {"g_moduleDiagnostic=true"});
        EXPECT_EQ(run.status, 0) << run.All();
        std::vector<std::string> skipped;
        for (const std::string& line : run.lines)
            if (line.rfind("Skipping module ", 0) == 0)
                skipped.push_back(line);
        std::vector<std::string> expected;
        for (std::string line : row.expected)
        {
            for (size_t at = line.find('@'); at != std::string::npos; at = line.find('@'))
                line.replace(at, 1, tree.Root());
            expected.push_back(line);
        }
        EXPECT_EQ(skipped, expected) << run.All();
        // Only the kept copy is initialized.
        Int inits = 0;
        for (const std::string& line : run.lines)
            inits += line.rfind("init ", 0) == 0;
        EXPECT_EQ(inits, 1) << run.All();
        EXPECT_TRUE(run.Has("init " + row.kept)) << run.All();
    }
}

TEST(ModuleLoading, FailuresAreWarningsAndLoadingGoesOn)
{
    Tree tree;
    tree.Copy(FIXTURE_A, "corelibs/a.module.xdl64");
    const std::string bad = tree.Copy(FIXTURE_BADVERSION, "corelibs/badversion.module.xdl64");
    tree.Copy(FIXTURE_NOEXPORT, "corelibs/noexport.module.xdl64");
    tree.Copy(FIXTURE_NEEDSDEP, "corelibs/needsdep.module.xdl64");
    tree.Copy(FIXTURE_ZELVOX, "other/zelvox.module.xdl64");
    const ExecutableRun run = RunTollivant(tree, {"g_additionalModulePath=" + tree.Root() + "/other;/nope"});
    EXPECT_EQ(run.status, 0) << run.All();
    EXPECT_TRUE(run.Has("init a")) << run.All();
    const std::string prefix = "WARNING: Error loading file://" + tree.Root();
    const struct
    {
        const char* file;
        std::string text;
    } rows[] = {
        {"/corelibs/badversion.module.xdl64", "file://" + bad + " has wrong binary version 1, expected 2026000."},
        {"/corelibs/noexport.module.xdl64", "symbol 'g_zelvo' is missing."},
        {"/other/zelvox.module.xdl64", "Illegal plugin identifier 'net.zelvo.x'"},
        {"/corelibs/needsdep.module.xdl64",
         "Could not load dll because of \n  Could not load libfixturedep.so due to libfixturedep.so"},
    };
    const std::string all = run.All();
    for (const auto& row : rows)
    {
        const size_t at = all.find(prefix + row.file + ": ");
        ASSERT_NE(at, std::string::npos) << row.file << "\n" << all;
        EXPECT_NE(all.find(row.text, at), std::string::npos) << row.file << "\n" << all;
    }
    EXPECT_NE(all.find("No such file or directory.."), std::string::npos) << all;
    EXPECT_TRUE(run.Has("Module path file:///nope couldn't be found")) << all;
}

TEST(ModuleLoading, StartupOrderFunctionTakesAFileOut)
{
    Tree tree;
    tree.Copy(FIXTURE_ORDER, "corelibs/order.module.xdl64");
    tree.Copy(FIXTURE_B, "corelibs/late.xdl64");
    tree.Copy(FIXTURE_C, "corelibs/zlate.xdl64");
    const ExecutableRun run = RunTollivant(tree, {});
    EXPECT_EQ(run.status, 0) << run.All();
    const long order = run.Find("order order");
    const long init = run.Find("init order");
    ASSERT_GE(order, 0) << run.All();
    EXPECT_GT(order, init) << "the functions run after the initialization";
    EXPECT_FALSE(run.Has("  late.xdl64 with module")) << run.All();
    EXPECT_TRUE(run.Has("  zlate.xdl64 with module net.test.c")) << run.All();
}

TEST(ModuleLoading, RendererFallbackFolder)
{
    Tree tree;
    tree.Copy(FIXTURE_A, "corelibs/a.module.xdl64");
    tree.Copy(FIXTURE_C, "kelvaris/c.module.xdl64");
    const ExecutableRun run = RunTollivant(tree, {});
    EXPECT_EQ(run.status, 0) << run.All();
    const long a = run.Find("  a.module.xdl64 with module net.test.a");
    const long c = run.Find("  c.module.xdl64 with module net.test.c");
    ASSERT_GE(a, 0) << run.All();
    EXPECT_GT(c, a) << run.All();
}

TEST(ModuleLoading, SwitchesOfModulesAndExtensions)
{
    Tree tree;
    tree.Copy(FIXTURE_A, "corelibs/a.module.xdl64");
    tree.Copy(FIXTURE_B, "corelibs/b.module.xdl64");
    tree.Copy(FIXTURE_C, "corelibs/c.module.xdl64");
    const ExecutableRun run = RunTollivant(tree, {"-net.test.b=false", "file://" + tree.Root() + "/corelibs/c.module.xdl64=false",
                                        "g_fixtureValue=7"});
    EXPECT_EQ(run.status, 0) << run.All();
    EXPECT_TRUE(run.Has("  b.module.xdl64 with module net.test.b")) << run.All();
    EXPECT_TRUE(run.Has("init a")) << run.All();
    EXPECT_FALSE(run.Has("init b")) << run.All();
    EXPECT_FALSE(run.Has("init c")) << run.All();
}

// A module's own configuration variables reach the database when the module registers: the value given on the
// command line is there when its unit initializes, and the module help lists the variable with the module's switch.
TEST(ModuleLoading, AModulesOwnVariablesAreConfigured)
{
    Tree tree;
    tree.Copy(FIXTURE_A, "corelibs/a.module.xdl64");
    const ExecutableRun run = RunTollivant(tree, {"-g_fixtureValue=7"});
    EXPECT_EQ(run.status, 0) << run.All();
    EXPECT_TRUE(run.Has("value=7 a")) << run.All();
    EXPECT_TRUE(run.Has("init a")) << run.All();

    const ExecutableRun help = RunTollivant(tree, {"help=module"});
    EXPECT_TRUE(help.Has("// fixture value of a")) << help.All();
    EXPECT_TRUE(help.Has("g_fixtureValue=[0..1000000] (default 0)")) << help.All();
    EXPECT_TRUE(help.Has("net.test.a=[true|false] (default true)")) << help.All();
}

// ---------------------------------------------------------------------------------------------------------
// The user's module folders of "plugins.json"
// ---------------------------------------------------------------------------------------------------------

TEST(PluginSearchPaths, ParsedFromTheDocument)
{
    const struct
    {
        const char* text;
        std::vector<std::pair<std::string, bool>> expected;
    } rows[] = {
        {R"({"searchPaths": [["file:///a", true], ["file:///b", false], ["file:///c", true]]})",
         {{"/a", true}, {"/b", false}, {"/c", true}}},
        {R"({"searchPaths": [["file:///a", 1], ["file:///b"], [true, "file:///c"], "file:///d", ["", true],)"
         R"( ["file:///e", true, 3], ["://y", true], ["file:///f", false]], "other": 1})",
         {{"/f", false}}},
        {R"({"searchPaths": {"a": true}})", {}},
        {R"([["file:///a", true]])", {}},
        {R"({"searchPaths": [["file:///a", true]])", {}},
        {R"({"searchPaths": [["file:///a", true]]} trailing)", {}},
        {"", {}},
    };
    for (const auto& row : rows)
    {
        BaseArray<PluginSearchPath> paths;
        ParsePluginSearchPaths(row.text, paths);
        std::vector<std::pair<std::string, bool>> got;
        for (const PluginSearchPath& path : paths)
            got.emplace_back(PathOf(path.folder), bool(path.enabled));
        EXPECT_EQ(got, row.expected) << row.text;
    }
}

// Three folders, the second switched off: the first and the third follow the configured module paths; a file
// that is no such document, or no file, adds nothing and prints nothing.
TEST(PluginSearchPaths, EnabledFoldersFollowTheConfiguredOnes)
{
    Tree tree;
    const std::string prefs = tree.Folder("prefs");
    g_startupSeams.setConfiguredFolders(Url(), UrlOf(prefs));
    Result<Url> used = Application::PrivateGetUrl(APPLICATION_URLTYPE::PREFS_DIR, "net.zelvo.kernel", &g_zelvo);
    ASSERT_TRUE(used);
    ASSERT_EQ(PathOf(used.GetValue()), prefs);
    String& additional = *reinterpret_cast<String*>(&g_additionalModulePath);
    const String savedAdditional = additional;
    additional = StringFromCString("/m1");
    const auto read = [](size_t& printed)
    {
        ModuleSearchLists lists;
        zelvotest::OutputCapture capture;
        EXPECT_TRUE(ReadModuleList(lists));
        printed = zelvotest::OutputCapture::Lines().size();
        std::vector<std::string> paths;
        for (const Url& path : lists.modulePaths)
            paths.push_back(PathOf(path));
        FreeModuleSearchLists(lists);
        return paths;
    };
    size_t printed = 0;
    tree.Write("prefs/plugins.json",
               R"({"searchPaths": [["file:///p1", true], ["file:///p2", false], ["file:///p3", true]]})");
    std::vector<std::string> paths = read(printed);
    ASSERT_EQ(paths.size(), 4u);
    EXPECT_EQ(paths[1], "/m1");
    EXPECT_EQ(paths[2], "/p1");
    EXPECT_EQ(paths[3], "/p3");
    for (const char* text : {"{\"searchPaths\": [[", "not json at all"})
    {
        tree.Write("prefs/plugins.json", text);
        paths = read(printed);
        EXPECT_EQ(paths.size(), 2u) << text;
        EXPECT_EQ(printed, 0u) << text;
    }
    std::filesystem::remove(prefs + "/plugins.json");
    paths = read(printed);
    EXPECT_EQ(paths.size(), 2u);
    EXPECT_EQ(printed, 0u);
    additional = savedAdditional;
}

} // namespace
