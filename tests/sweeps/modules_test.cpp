// Allocation-failure sweeps of the module libraries on a running object system: a plain library loaded and its
// file asked for, the report of a library's missing dependencies, the discovery of module files in a folder tree,
// and the ";" split of the module texts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "general_modules.h"
#include "zelvo/dll.h"
#include "zelvo/errorbase.h"
#include "zelvo_test/allocationsweep.h"
#include "zelvo_test/fileurl.h"
#include "zelvo_test/stringtext.h"
#include "zelvo_test/temporaryfolder.h"

using namespace zelvo;
using zelvotest::Str;
using zelvotest::SweepRun;
using zelvotest::Utf8;

namespace
{

class ModulesSweep : public zelvotest::StartedSweepTest
{
};

// A fresh folder below the temporary folder, removed with everything in it at the end.
class Folder
{
public:
    const std::string& Root() const { return _root; }
    void Write(const std::string& relative, const std::string& text) const
    {
        const std::filesystem::path path = std::filesystem::path(_root) / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

private:
    zelvotest::TemporaryFolder _temporary{"zelvo-sweep"};
    std::string _root = _temporary.Root();
};

Url UrlOf(const std::string& path)
{
    Result<Url> url = zelvotest::FileUrl(path.c_str());
    EXPECT_TRUE(url) << path;
    return url ? url.GetValue() : Url();
}

} // namespace

// Loading checks every step it makes (the extra folder, the optional symbols of the binding, the path texts), and
// the dependency report every text it makes.
TEST_F(ModulesSweep, Libraries)
{
    const Url library = UrlOf(FIXTURE_NEEDSDEP_DEP);
    const String needsdep = Str(FIXTURE_NEEDSDEP);
    // Warm what the first load keeps (the search set-up, the kernel's own record, the loaded-library list).
    {
        Result<DllRef> warm = DllInterface::LoadDll(library, false, false, -1);
        ASSERT_TRUE(warm) << zelvotest::SweepErrorText(warm.GetError());
        ASSERT_TRUE(warm.GetValue().GetPath());
    }
    Sweep({
        {"LoadDll and GetPath of a plain library",
         [&](SweepRun& run)
         {
             run.Start();
             Result<DllRef> loaded = DllInterface::LoadDll(library, false, false, -1);
             if (!run.Outcome(loaded))
                 return;
             run.Start();
             Result<Url> path = loaded.GetValue().GetPath();
             if (run.Outcome(path))
                 run.Check(path.GetValue().Compare(library) == COMPARERESULT::EQUAL,
                           "the path is " + Utf8(path.GetValue().GetUrl()));
         }},
        {"FindMissingDependencies of a library whose dependency is not found",
         [&](SweepRun& run)
         {
             BaseArray<String> visited;
             BaseArray<String> texts;
             run.Start();
             Result<void> found = FindMissingDependencies(needsdep, needsdep, visited, texts, Url());
             if (run.Outcome(found))
                 run.Check(texts.GetCount() == 1 &&
                               Utf8(texts[0]).rfind("Could not load libfixturedep.so due to ", 0) == 0,
                           "the texts are not the one missing library");
         }},
    });
}

// Discovery fails when it cannot examine an entry, rather than passing over it (files missing) or searching a
// skipped folder.
TEST_F(ModulesSweep, Discovery)
{
    Folder tree;
    for (const char* file : {"a.module.xdl64", "deep/er/b.module.xdl64", "res/skipped.module.xdl64", "plain.so"})
        tree.Write(file, "x");
    const Url root = UrlOf(tree.Root());
    // Warm the classes the browse makes on first use.
    {
        ModuleSearchLists lists;
        ASSERT_TRUE(FindModuleFiles(lists, root));
        FreeModuleSearchLists(lists);
    }
    Sweep({
        {"FindModuleFiles",
         [&](SweepRun& run)
         {
             ModuleSearchLists lists;
             run.Start();
             Result<void> found = FindModuleFiles(lists, root);
             if (run.Outcome(found))
                 run.Check(lists.foundFiles.GetCount() == 2,
                           "found " + std::to_string(lists.foundFiles.GetCount()) + " files");
             FreeModuleSearchLists(lists);
         }},
    });
}

TEST_F(ModulesSweep, TheModuleTextSplit)
{
    const String text = Str(" /m1 ; /m2 ;;x;");
    Sweep({
        {"SplitModuleText",
         [&](SweepRun& run)
         {
             BaseArray<String> parts;
             run.Start();
             Result<void> split = SplitModuleText(text, parts);
             if (run.Outcome(split))
                 run.Check(parts.GetCount() == 4 && Utf8(parts[0]) == "/m1" && Utf8(parts[1]) == "/m2" &&
                               Utf8(parts[2]).empty() && Utf8(parts[3]) == "x",
                           "not the four parts");
         }},
    });
}
