// Allocation-failure sweeps of the machine information and the URL scheme handlers on a running object system:
// the dictionary built from a fixture root (a failed build ends with the error, its dictionary holding the entries
// stored before), and a scheme registered with its desktop entry and default line written (a failed registration
// leaves the scheme unregistered).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "sys_posix/zelvo/posix_machineinfo.h"
#include "sys_posix/zelvo/posix_urlprotocol.h"
#include "zelvo/datadictionary.h"
#include "zelvo/objectsystem.h"
#include "zelvo_test/allocationsweep.h"
#include "zelvo_test/environmentvalue.h"
#include "zelvo_test/stringtext.h"
#include "zelvo_test/temporaryfolder.h"

using namespace zelvo;
using zelvotest::SweepRun;

namespace fs = std::filesystem;

namespace
{

// The sweep with a fixture folder of its own, removed with everything in it at the end.
class MachineInfoSweep : public zelvotest::StartedSweepTest
{
protected:
    void SetUp() override
    {
        zelvotest::StartedSweepTest::SetUp();
        ASSERT_TRUE(_temporary.Ok());
        _root = _temporary.Path();
    }
    void Write(const std::string& relative, const std::string& text)
    {
        const fs::path path = _root / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    std::string Read(const std::string& relative)
    {
        std::ifstream stream(_root / relative, std::ios::binary);
        std::stringstream text;
        text << stream.rdbuf();
        return text.str();
    }

    zelvotest::TemporaryFolder _temporary{"sweeps_machineinfo"};
    fs::path _root;
};

ObservableRef g_observable;

ObservableRef SweepObservable(Bool)
{
    return g_observable;
}

Result<Url> SweepExecutableUrl()
{
    String path;
    Result<void> set = path.SetCString("/opt/sweep/tollivant");
    if (!set)
        return set.GetError();
    Url url;
    set = url.SetUrl(path, true);
    if (!set)
        return set.GetError();
    return url;
}

} // namespace

TEST_F(MachineInfoSweep, BuildFromAFixtureRoot)
{
    Write("etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    Write("etc/machine-id", "0123456789abcdef\n");
    Write("proc/cpuinfo", "processor\t: 0\ncpu MHz\t\t: 2904.998\n");
    const std::string root = _root.string();
    MachineInfoSources sources;
    sources.root = root.c_str();
    sources.sysname = "Linux";
    sources.release = "6.1.0-18-amd64";
    sources.hostName = "box";
    sources.userName = "user";
    // Warm the interned keys, the data types and the language texts.
    DataDictionary warm;
    ASSERT_TRUE(PrivateBuildMachineInfo(warm, sources));
    ASSERT_EQ(warm.GetCount(), 24);
    // One refused allocation of the build is the dictionary's table doubling after an entry went in (k = 38, the
    // 21st entry): the hash map keeps its old table then, with longer chains, and stays whole, so the run answers
    // the whole dictionary. The row checks every entry of a successful run instead.
    Sweep({
        zelvotest::Recovering({"PrivateBuildMachineInfo",
         [&](SweepRun& run)
         {
             DataDictionary info;
             run.Start();
             Result<void> built = PrivateBuildMachineInfo(info, sources);
             if (!run.Outcome(built))
                 return;
             run.Check(info.GetCount() == 24, "built " + std::to_string(info.GetCount()) + " entries");
             // Every entry as the warming build made it (no text lost on the way).
             struct Compared
             {
                 const DataDictionary* built;
                 Int differing;
                 std::string names;
             } compared{&info, 0, {}};
             warm.ForEach(
                 [](const Data& key, const Data& value, void* context)
                 {
                     auto* state = static_cast<Compared*>(context);
                     const Data* other = state->built->PrivateGetData(key);
                     // The languages are arrays of their own in each build, equal only by their items.
                     const std::string name = zelvotest::Utf8(Data::ToString(key));
                     if (!other || (name != "net.zelvo.machineinfo.languages" && !Data::IsEqual(value, *other)))
                     {
                         ++state->differing;
                         state->names += " " + name;
                     }
                 },
                 &compared);
             run.Check(compared.differing == 0, std::to_string(compared.differing) + " entries differ:" + compared.names);
         }}),
    });
}

TEST_F(MachineInfoSweep, RegisterASchemeHandler)
{
    zelvotest::EnvironmentValue data("XDG_DATA_HOME", (_root / "data").c_str());
    zelvotest::EnvironmentValue config("XDG_CONFIG_HOME", (_root / "config").c_str());
    fs::create_directories(_root / "data" / "applications");
    fs::create_directories(_root / "config");
    Result<ObservableRef> made = ObservableRef::Create(ObjectRef(), Id::FromLiteral("ObservableApplicationMessage"),
                                                       OBSERVABLE_COMBINER::BOOL_UNTIL_FALSE);
    ASSERT_TRUE(made);
    g_observable = made.GetValue();
    const UrlProtocolHooks saved = g_urlProtocolHooks;
    g_urlProtocolHooks.executableUrl = &SweepExecutableUrl;
    g_urlProtocolHooks.observableApplicationMessage = &SweepObservable;
    // Warm what the first registration keeps (the observable's connection table).
    ASSERT_TRUE(RegisterSystemUrlSchemeHandler(Id::FromLiteral("x"), true, UrlSchemeHandler()));
    PrivateFreeUrlProtocol();
    Sweep({
        {"RegisterSystemUrlSchemeHandler",
         [&](SweepRun& run)
         {
             fs::remove(_root / "data" / "applications" / "zelvo-x.desktop");
             fs::remove(_root / "config" / "mimeapps.list");
             run.Start();
             Result<void> registered = RegisterSystemUrlSchemeHandler(Id::FromLiteral("x"), true, UrlSchemeHandler());
             if (run.Outcome(registered))
             {
                 run.Check(CheckSystemUrlSchemeHandlerIsCurrent(Id::FromLiteral("x")), "the entry is not current");
                 run.Check(Read("config/mimeapps.list").find("x-scheme-handler/x=zelvo-x.desktop\n") !=
                               std::string::npos,
                           "no default line");
             }
             PrivateFreeUrlProtocol();
         }},
    });
    g_urlProtocolHooks = saved;
    g_observable.Reset();
}

// The processor name cleaned: a refused allocation answers out of memory, never an empty or shortened name.
TEST_F(MachineInfoSweep, CleanProcessorName)
{
    const String brand = zelvotest::Str("Intel(R) Core(TM) i7-8700K CPU with a name long enough @ 3.70GHz");
    Sweep("CleanProcessorName", [&](SweepRun& run)
    {
        run.Start();
        const Result<String> cleaned = CleanProcessorName(brand);
        if (run.Outcome(cleaned))
            run.Check(zelvotest::Utf8(cleaned.GetValue()) == "Intel Core i7-8700K CPU with a name long enough",
                      "the name is \"" + zelvotest::Utf8(cleaned.GetValue()) + "\"");
    });
}
