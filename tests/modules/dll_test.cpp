// The library layer and the binding of modules: loading from Urls, symbols, the binary record check, the
// identifier rule, the missing-dependency report, paths of any module, the list of loaded libraries and the
// module list, the extra library folders and the private-binary patch.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "modules_support.h"
#include "zelvo/dll.h"
#include "zelvo/errorbase.h"
#include "zelvo/kernelfolders.h"
#include "zelvo/spinlock.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/outputcapture.h"

using namespace zelvo;
using namespace moduletest;

namespace
{

Result<DllRef> LoadModule(const std::string& path)
{
    return DllInterface::LoadDll(UrlOf(path), true, true, -1);
}

Bool IsMapped(const void* address)
{
    Dl_info info{};
    return ::dladdr(address, &info) != 0;
}

std::string FileOfAddress(const void* address)
{
    Dl_info info{};
    return ::dladdr(address, &info) != 0 && info.dli_fname ? info.dli_fname : "";
}

class DllTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        (void)ModuleDllList::UnloadAll();
        TakeRecordedEvents();
    }
    Tree tree;
};

TEST_F(DllTest, UnsupportedSchemeIsRefused)
{
    Url url;
    ASSERT_TRUE(url.SetUrl(StringFromCString("http://host/a.module.xdl64"), false));
    Result<DllRef> loaded = DllInterface::LoadDll(url, false, true, -1);
    ASSERT_FALSE(loaded);
    EXPECT_NE(MessageOf(loaded.GetError()).find("Url is neither URLSCHEME_FILESYSTEM nor URLSCHEME_RELATIVE."),
              std::string::npos)
        << MessageOf(loaded.GetError());
}

TEST_F(DllTest, LoadedModuleBindsToItsOwnRecordAndDelegate)
{
    const std::string path = tree.Copy(FIXTURE_A, "corelibs/a.module.xdl64");
    Result<DllRef> loaded = LoadModule(path);
    ASSERT_TRUE(loaded) << MessageOf(loaded.GetError());
    const DllRef& library = loaded.GetValue();
    EXPECT_EQ(PathOf(library.GetUrl()), path);
    EXPECT_EQ(ModuleDllList::GetCount(), 1);
    EXPECT_EQ(ModuleDllList::GetAt(0), library.GetPointer());

    // The image base: an empty name answers it, and it is where the loader mapped the file.
    Result<void*> base = library.FindSymbolPointer("");
    ASSERT_TRUE(base);
    Result<void*> getter = library.FindSymbolPointer("FixtureGetBinaryRecord");
    ASSERT_TRUE(getter);
    Dl_info info{};
    ASSERT_NE(::dladdr(getter.GetValue(), &info), 0);
    EXPECT_EQ(info.dli_fbase, base.GetValue());

    ExpectError(library.FindSymbolPointer("x"), CORE_ERROR::ILLEGAL_ARGUMENT, "symbol 'x' is missing.");

    // The module's code reaches its own binary record, the one GetBinary accepted.
    Result<BinaryRecord*> binary = library.GetBinary();
    ASSERT_TRUE(binary);
    EXPECT_NE(binary.GetValue(), &g_zelvo);
    auto ownRecord = reinterpret_cast<BinaryRecord* (*)()>(getter.GetValue());
    EXPECT_EQ(ownRecord(), binary.GetValue());
    EXPECT_EQ(binary.GetValue()->binaryVersion, ZELVO_BINARY_VERSION);

    Result<void*> delegate = library.FindSymbolPointer("g_CpuYieldDelegate");
    ASSERT_TRUE(delegate);
    EXPECT_NE(delegate.GetValue(), static_cast<void*>(&g_CpuYieldDelegate));
    EXPECT_EQ(static_cast<std::atomic<CpuYieldFunction>*>(delegate.GetValue())->load(), &CpuYield);
}

TEST_F(DllTest, UnloadKeepsTheLibraryAndTheLastReferenceUnmapsIt)
{
    const std::string path = tree.Copy(FIXTURE_B, "mods/b.module.xdl64");
    const void* code = nullptr;
    {
        Result<DllRef> loaded = DllInterface::LoadDll(UrlOf(path), false, true, -1);
        ASSERT_TRUE(loaded) << MessageOf(loaded.GetError());
        Result<void*> symbol = loaded.GetValue().FindSymbolPointer("FixtureGetBinaryRecord");
        ASSERT_TRUE(symbol);
        code = symbol.GetValue();
        EXPECT_TRUE(loaded.GetValue().Unload());
        EXPECT_TRUE(IsMapped(code));
        EXPECT_EQ(FileOfAddress(code), path);
    }
    EXPECT_FALSE(IsMapped(code)) << "the last reference closed the library";
    EXPECT_EQ(TakeRecordedEvents(), (std::vector<std::string>{"free b"}));
}

TEST_F(DllTest, RecordWithoutHandle)
{
    Result<DllRef> wrapped = DllInterface::GetModule(nullptr, UInt32(::getpid()));
    ASSERT_TRUE(wrapped);
    Result<void*> base = wrapped.GetValue().FindSymbolPointer(nullptr);
    ASSERT_TRUE(base);
    EXPECT_EQ(base.GetValue(), nullptr);
    ExpectError(wrapped.GetValue().FindSymbolPointer("g_zelvo"), CORE_ERROR::ILLEGAL_STATE, nullptr);
    ExpectError(wrapped.GetValue().Unload(), CORE_ERROR::NULLPTR, nullptr);
}

int FindLibc(struct dl_phdr_info* info, size_t, void* data)
{
    if (std::strstr(info->dlpi_name, "/libc.so"))
    {
        *static_cast<std::string*>(data) = info->dlpi_name;
        return 1;
    }
    return 0;
}

TEST_F(DllTest, ModuleOfTheProcessNamesItsFileAndIsNeverClosed)
{
    std::string libc;
    ::dl_iterate_phdr(&FindLibc, &libc);
    ASSERT_FALSE(libc.empty());
    void* handle = ::dlopen(libc.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    void* printfAddress = ::dlsym(handle, "printf");
    Dl_info info{};
    ASSERT_NE(::dladdr(printfAddress, &info), 0);
    ::dlclose(handle);
    {
        Result<DllRef> wrapped = DllInterface::GetModule(info.dli_fbase, UInt32(::getpid()));
        ASSERT_TRUE(wrapped);
        EXPECT_TRUE(wrapped.GetValue().GetUrl().IsEmpty());
        Result<Url> path = wrapped.GetValue().GetPath();
        ASSERT_TRUE(path) << MessageOf(path.GetError());
        char resolved[4096];
        ASSERT_NE(::realpath(libc.c_str(), resolved), nullptr);
        char named[4096];
        ASSERT_NE(::realpath(PathOf(path.GetValue()).c_str(), named), nullptr);
        EXPECT_STREQ(named, resolved);
        Result<void*> symbol = wrapped.GetValue().FindSymbolPointer("printf");
        ASSERT_TRUE(symbol);
        EXPECT_EQ(symbol.GetValue(), printfAddress);
    }
    EXPECT_TRUE(IsMapped(printfAddress));
}

TEST_F(DllTest, KernelRecordNamesTheExecutable)
{
    ASSERT_TRUE(CreateKernelDllRef());
    DllRef kernel = GetKernelDllRef();
    ASSERT_TRUE(kernel);
    char executable[4096];
    const ssize_t length = ::readlink("/proc/self/exe", executable, sizeof(executable) - 1);
    ASSERT_GT(length, 0);
    executable[length] = 0;
    EXPECT_EQ(PathOf(kernel.GetUrl()), executable);
    Result<BinaryRecord*> binary = kernel.GetBinary();
    ASSERT_TRUE(binary);
    EXPECT_EQ(binary.GetValue(), &g_zelvo);
    Result<void*> symbol = kernel.FindSymbolPointer("g_zelvo");
    ASSERT_TRUE(symbol);
    EXPECT_EQ(symbol.GetValue(), static_cast<void*>(&g_zelvo));
}

TEST_F(DllTest, LoadedDllsDeliversEveryLiveRecordOnceAndStops)
{
    const std::string a = tree.Copy(FIXTURE_A, "x/a.module.xdl64");
    const std::string c = tree.Copy(FIXTURE_C, "x/c.module.xdl64");
    Result<DllRef> first = LoadModule(a);
    Result<DllRef> second = LoadModule(c);
    ASSERT_TRUE(first && second);
    {
        // A record that died leaves a null slot that the walk passes over.
        const std::string b = tree.Copy(FIXTURE_B, "x/b.module.xdl64");
        Result<DllRef> gone = DllInterface::LoadDll(UrlOf(b), false, true, -1);
        ASSERT_TRUE(gone);
    }
    std::vector<DllImpl*> seen;
    Result<Bool> all = DllInterface::GetLoadedDlls(DllReceiver(
        [&](const DllRef& library) -> Result<Bool>
        {
            seen.push_back(library.GetPointer());
            return true;
        }));
    ASSERT_TRUE(all);
    EXPECT_TRUE(all.GetValue());
    Int firstCount = 0;
    Int secondCount = 0;
    for (DllImpl* record : seen)
    {
        firstCount += record == first.GetValue().GetPointer();
        secondCount += record == second.GetValue().GetPointer();
        EXPECT_NE(PathOf(record->_path), tree.Root() + "/x/b.module.xdl64");
    }
    EXPECT_EQ(firstCount, 1);
    EXPECT_EQ(secondCount, 1);

    Int calls = 0;
    Result<Bool> stopped = DllInterface::GetLoadedDlls(DllReceiver(
        [&](const DllRef&) -> Result<Bool>
        {
            ++calls;
            return false;
        }));
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(stopped.GetValue());
    EXPECT_EQ(calls, 1);

    // The slot of a record that died is taken again: loading and letting go does not grow the list.
    const Int slots = LoadedDllList::GetSlotCount();
    const std::string d = tree.Copy(FIXTURE_B, "x/d.module.xdl64");
    for (int round = 0; round < 20; ++round)
    {
        Result<DllRef> again = DllInterface::LoadDll(UrlOf(d), false, false, -1);
        ASSERT_TRUE(again);
        EXPECT_EQ(LoadedDllList::GetSlotCount(), slots) << "round " << round;
    }
}

TEST_F(DllTest, BindingFailures)
{
    struct Row
    {
        const char* fixture;
        const char* relative;
        std::string expected;
    };
    const Row rows[] = {
        {FIXTURE_BADVERSION, "p/badversion.module.xdl64",
         "file://" + tree.Root() + "/p/badversion.module.xdl64 has wrong binary version 1, expected 2026000."},
        {FIXTURE_NOEXPORT, "p/noexport.module.xdl64", "symbol 'g_zelvo' is missing."},
        {FIXTURE_ZELVOX, "p/zelvox.module.xdl64", "Illegal plugin identifier 'net.zelvo.x'"},
        {FIXTURE_ZELVOX, "corelibs2/zelvox.module.xdl64", "Illegal plugin identifier 'net.zelvo.x'"},
    };
    for (const Row& row : rows)
    {
        Result<DllRef> loaded = LoadModule(tree.Copy(row.fixture, row.relative));
        ASSERT_FALSE(loaded) << row.relative;
        EXPECT_EQ(MessageOf(loaded.GetError()), row.expected) << row.relative;
    }
    EXPECT_EQ(ModuleDllList::GetCount(), 0) << "a failed binding enters nothing";

    Result<DllRef> inCorelibs = LoadModule(tree.Copy(FIXTURE_ZELVOX, "corelibs/zelvox.module.xdl64"));
    EXPECT_TRUE(inCorelibs) << MessageOf(inCorelibs.GetError());
    // Not loaded as a module: no version check, no identifier rule, only the yield delegate.
    Result<DllRef> plain = DllInterface::LoadDll(UrlOf(tree.Copy(FIXTURE_NOEXPORT, "q/noexport.so")), false, false, -1);
    ASSERT_TRUE(plain);
    Result<void*> delegate = plain.GetValue().FindSymbolPointer("g_CpuYieldDelegate");
    ASSERT_TRUE(delegate);
    EXPECT_EQ(static_cast<std::atomic<CpuYieldFunction>*>(delegate.GetValue())->load(), &CpuYield);
}

TEST_F(DllTest, MissingDependencyIsNamed)
{
    const std::string path = tree.Copy(FIXTURE_NEEDSDEP, "p/needsdep.module.xdl64");
    Result<DllRef> loaded = LoadModule(path);
    ASSERT_FALSE(loaded);
    const std::string message = MessageOf(loaded.GetError());
    const std::string start = "Could not load dll because of \n  Could not load libfixturedep.so due to ";
    EXPECT_EQ(message.rfind(start, 0), 0u) << message;
    EXPECT_NE(message.find("libfixturedep.so: cannot open shared object file"), std::string::npos) << message;
    const std::string url = " (file://" + path + ")";
    ASSERT_GT(message.size(), url.size());
    EXPECT_EQ(message.substr(message.size() - url.size() - 2), ".." + url) << message;
    EXPECT_EQ(message.find("\n  ", start.size()), std::string::npos) << "one missing library";

    // A folder that is not there: "Could not load dll." without texts.
    Result<DllRef> absent = LoadModule(tree.Root() + "/nothing/absent.module.xdl64");
    ASSERT_FALSE(absent);
    EXPECT_EQ(MessageOf(absent.GetError()), "Could not load dll. (file://" + tree.Root() + "/nothing/absent.module.xdl64)");
}

TEST_F(DllTest, ModuleFolderLibsServeTheLoadOnlyOutsideCorelibs)
{
    // <module folder>/res/libs/linux64 holds the dependency: it is loaded by path first.
    const std::string path = tree.Copy(FIXTURE_NEEDSDEP, "p/needsdep.module.xdl64");
    tree.Copy(FIXTURE_MODULES_FIXTUREDEP, "p/res/libs/linux64/libfixturedep.so");
    {
        Result<DllRef> loaded = DllInterface::LoadDll(UrlOf(path), false, false, -1);
        EXPECT_FALSE(loaded) << "only a module gets its own folder";
    }
    {
        Result<DllRef> loaded = LoadModule(path);
        // No g_zelvo: the load itself worked, the binding refused it.
        ASSERT_FALSE(loaded);
        EXPECT_EQ(MessageOf(loaded.GetError()), "symbol 'g_zelvo' is missing.");
    }
    EXPECT_EQ(GetDllPathCount(UrlOf(tree.Root() + "/p/res/libs/linux64")), 0) << "the folder served the load only";

    // In a folder named "corelibs" there is no such folder.
    const std::string core = tree.Copy(FIXTURE_NEEDSDEP, "corelibs/needsdep.module.xdl64");
    tree.Copy(FIXTURE_MODULES_FIXTUREDEP, "corelibs/res/libs/linux64/libfixturedep.so");
    Result<DllRef> inCorelibs = LoadModule(core);
    ASSERT_FALSE(inCorelibs);
    EXPECT_NE(MessageOf(inCorelibs.GetError()).find("Could not load libfixturedep.so"), std::string::npos);
}

TEST_F(DllTest, ResourceFolderLibsServeEveryLoad)
{
    // <resources>/modules/<file name without its last suffix>/libs/linux64, for modules and plain libraries alike.
    const std::string path = tree.Copy(FIXTURE_NEEDSDEP, "p/needsdep.module.xdl64");
    const std::string folder = tree.Root() + "/resource/modules/needsdep.module/libs/linux64";
    tree.Copy(FIXTURE_MODULES_FIXTUREDEP, "resource/modules/needsdep.module/libs/linux64/libfixturedep.so");
    {
        Result<DllRef> loaded = DllInterface::LoadDll(UrlOf(path), false, false, -1);
        EXPECT_FALSE(loaded) << "no resource folder set yet";
    }
    ASSERT_TRUE(SetKernelFolderUrl(APPLICATION_URLTYPE::RESOURCE_DIR, UrlOf(tree.Root() + "/resource")));
    {
        Result<DllRef> loaded = DllInterface::LoadDll(UrlOf(path), false, false, -1);
        EXPECT_TRUE(loaded) << MessageOf(loaded.GetError());
        Result<DllRef> module = LoadModule(path);
        ASSERT_FALSE(module);
        EXPECT_EQ(MessageOf(module.GetError()), "symbol 'g_zelvo' is missing.") << "the load worked";
    }
    EXPECT_EQ(GetDllPathCount(UrlOf(folder)), 0) << "the folder served the loads only";
    ASSERT_TRUE(SetKernelFolderUrl(APPLICATION_URLTYPE::RESOURCE_DIR, Url()));
}

TEST_F(DllTest, DllPathsCountRegistrations)
{
    const Url folder = UrlOf(tree.Folder("libs"));
    ASSERT_TRUE(DllInterface::AddDllPath(folder));
    ASSERT_TRUE(DllInterface::AddDllPath(folder));
    EXPECT_EQ(GetDllPathCount(folder), 2);
    EXPECT_TRUE(DllInterface::RemoveDllPath(folder));
    EXPECT_EQ(GetDllPathCount(folder), 1) << "still registered for the first caller";
    EXPECT_TRUE(DllInterface::RemoveDllPath(folder));
    EXPECT_EQ(GetDllPathCount(folder), 0);
    ExpectError(DllInterface::RemoveDllPath(folder), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);

    Url web;
    ASSERT_TRUE(web.SetUrl(StringFromCString("http://host/libs"), false));
    Result<void> refused = DllInterface::AddDllPath(web);
    ASSERT_FALSE(refused);
    EXPECT_NE(MessageOf(refused.GetError()).find("Url is not URLSCHEME_FILESYSTEM."), std::string::npos);
}

TEST_F(DllTest, UnloadAllLetsGoLastLoadedFirst)
{
    for (const char* letter : {"a", "b", "c"})
    {
        const char* fixture = letter[0] == 'a' ? FIXTURE_A : letter[0] == 'b' ? FIXTURE_B : FIXTURE_C;
        ASSERT_TRUE(LoadModule(tree.Copy(fixture, std::string("corelibs/") + letter + ".module.xdl64")));
    }
    EXPECT_EQ(ModuleDllList::GetCount(), 3);
    Result<DllRef> other = DllInterface::GetModule(nullptr, 0);
    ASSERT_TRUE(other);
    ModuleDllList::Remove(other.GetValue());
    EXPECT_EQ(ModuleDllList::GetCount(), 3) << "a record not in the list changes nothing";
    EXPECT_TRUE(RecordedEvents().empty());
    EXPECT_TRUE(ModuleDllList::UnloadAll());
    EXPECT_EQ(TakeRecordedEvents(), (std::vector<std::string>{"free c", "free b", "free a"}));
    EXPECT_EQ(ModuleDllList::GetCount(), 0);
}

TEST_F(DllTest, RemoveTakesOneLibraryOut)
{
    Result<DllRef> a = LoadModule(tree.Copy(FIXTURE_A, "corelibs/a.module.xdl64"));
    Result<DllRef> b = LoadModule(tree.Copy(FIXTURE_B, "corelibs/b.module.xdl64"));
    ASSERT_TRUE(a && b);
    ModuleDllList::Remove(a.GetValue());
    EXPECT_EQ(ModuleDllList::GetCount(), 1);
    EXPECT_EQ(ModuleDllList::GetAt(0), b.GetValue().GetPointer());
    a.GetValue().Reset();
    EXPECT_EQ(TakeRecordedEvents(), (std::vector<std::string>{"free a"}));
}

TEST_F(DllTest, PrivateBinaryPatchesOnlyTheSystemFreeSlot)
{
    zelvotest::OutputCapture capture;
    Result<DllRef> loaded = LoadModule(tree.Copy(FIXTURE_PRIVBIN, "corelibs/privbin.module.xdl64"));
    ASSERT_TRUE(loaded) << MessageOf(loaded.GetError());
    auto systemSlot = reinterpret_cast<void* (*)(int, int)>(loaded.GetValue().FindSymbolPointer("PlainSystemSlot").GetValue());
    auto weakSlot = reinterpret_cast<void* (*)(int)>(loaded.GetValue().FindSymbolPointer("PlainWeakSlot").GetValue());
    auto original = reinterpret_cast<void* (*)()>(loaded.GetValue().FindSymbolPointer("PlainOriginal").GetValue());
    ASSERT_TRUE(systemSlot && weakSlot && original);
    for (int table : {0, 1})
        for (int slot = 0; slot < 8; ++slot)
            EXPECT_EQ(systemSlot(table, slot),
                      slot == 5 ? reinterpret_cast<void*>(&PrivateNoOp) : original())
                << "table " << table << " slot " << slot;
    for (int slot = 0; slot < 8; ++slot)
        EXPECT_EQ(weakSlot(slot), original()) << "weak-reference services slot " << slot << " stays";
    EXPECT_EQ(capture.LinesWith("lies outside its module").size(), 1u);
}

} // namespace
