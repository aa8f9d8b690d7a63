// A module library loaded with dlopen. Linked with -Bsymbolic it keeps to its own binary record, hooks and yield
// delegate; built without the flag its code binds to the executable's record instead.
#include <dlfcn.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testmodule.h"
#include "threadlist.h"
#include "zelvo/corehooks.h"
#include "zelvo/corethread.h"
#include "zelvo/entityreference.h"
#include "zelvo/memoryglobals.h"
#include "zelvo/spinlock.h"
#include "zelvo_test/outputcapture.h"

#if !TESTMODULE_SYMBOLIC
// The interposed library registers its copies of the kernel's globals at the executable's addresses, which
// AddressSanitizer takes for an ODR violation; that binding is what this build shows.
extern "C" const char* __asan_default_options()
{
    return "detect_odr_violation=0";
}
#endif

using namespace zelvo;

namespace
{

std::string TextOf(const Id& id)
{
    return std::string(id.GetText(), size_t(id.GetLength()));
}

// Every module and unit of a binary record, as text, to compare before and after the load.
std::vector<std::string> Snapshot(const BinaryRecord& binary)
{
    std::vector<std::string> lines;
    for (const EntityBase* module = binary.moduleHead.load(); module; module = module->_next)
    {
        lines.push_back("module " + TextOf(module->_id));
        auto& info = *static_cast<const ModuleInfo*>(module);
        for (const EntityBase* unit = info._unitHead; unit; unit = unit->_next)
        {
            lines.push_back("  unit " + TextOf(unit->_id));
            for (const EntityBase* record = static_cast<const TranslationUnit*>(unit)->_definitionHead; record;
                 record = record->_next)
                lines.push_back("    definition " + TextOf(record->_id));
        }
        for (const EntityBase* record = info._declarationHead; record; record = record->_next)
            lines.push_back("  declaration " + TextOf(record->_id));
    }
    for (const AttributeId* node = binary.attributeHead.load(); node; node = node->_next)
        lines.push_back(std::string("attribute ") + node->_text);
    return lines;
}

const ModuleInfo* FindModule(const BinaryRecord& binary, const char* id)
{
    for (const EntityBase* module = binary.moduleHead.load(); module; module = module->_next)
    {
        if (TextOf(module->_id) == id)
            return static_cast<const ModuleInfo*>(module);
    }
    return nullptr;
}

struct Library
{
    void* handle = nullptr;
    BinaryRecord* record = nullptr;
    BinaryRecord* (*getBinaryRecord)() = nullptr;
    ModuleInfo* (*getModule)() = nullptr;
    void* (*resolveDeclaration)(void*) = nullptr;
    int (*spinWait)(std::atomic<int>*, long) = nullptr;
    std::atomic<CpuYieldFunction>* yieldDelegate = nullptr;
    // The library's own output hooks: its diagnostics go there, not to the executable's.
    CoreHooks* coreHooks = nullptr;
    std::vector<std::string> executableBefore;
    // The diagnostic lines that loading wrote through the executable's output hook.
    std::vector<std::string> loadLines;
};

template <typename T> void Find(void* handle, const char* name, T& target)
{
    target = reinterpret_cast<T>(dlsym(handle, name));
}

Library& Load()
{
    static Library library = []
    {
        Library loaded;
        loaded.executableBefore = Snapshot(g_zelvo);
        {
            zelvotest::OutputCapture output;
            loaded.handle = dlopen(TESTMODULE_PATH, RTLD_NOW | RTLD_LOCAL);
            loaded.loadLines = zelvotest::OutputCapture::Lines();
        }
        if (!loaded.handle)
            return loaded;
        Find(loaded.handle, "g_zelvo", loaded.record);
        Find(loaded.handle, "TestModuleGetBinaryRecord", loaded.getBinaryRecord);
        Find(loaded.handle, "TestModuleGetModule", loaded.getModule);
        Find(loaded.handle, "TestModuleResolveDeclaration", loaded.resolveDeclaration);
        Find(loaded.handle, "TestModuleSpinWait", loaded.spinWait);
        Find(loaded.handle, "g_CpuYieldDelegate", loaded.yieldDelegate);
        // zelvo::g_coreHooks by its linkage name.
        Find(loaded.handle, "_ZN5zelvo11g_coreHooksE", loaded.coreHooks);
        return loaded;
    }();
    return library;
}

TEST(ModuleLibrary, ExportsItsOwnRecordAndDelegate)
{
    Library& library = Load();
    ASSERT_NE(library.handle, nullptr) << dlerror();
    ASSERT_NE(library.record, nullptr);
    ASSERT_NE(library.getBinaryRecord, nullptr);
    ASSERT_NE(library.yieldDelegate, nullptr);
    EXPECT_NE(library.record, &g_zelvo);
    EXPECT_EQ(library.record->binaryVersion, 2026000u);
    EXPECT_EQ(library.record->coreFrameworkVersion, 2026100u);
    EXPECT_NE(static_cast<void*>(library.yieldDelegate), static_cast<void*>(&g_CpuYieldDelegate));
}

#if TESTMODULE_SYMBOLIC

TEST(ModuleLibrary, CodeUsesTheLibrarysRecord)
{
    Library& library = Load();
    ASSERT_NE(library.handle, nullptr);
    EXPECT_EQ(library.getBinaryRecord(), library.record);

    const ModuleInfo* module = FindModule(*library.record, "net.zelvo.testmodule");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module, library.getModule());
    EXPECT_EQ(module->_binary, library.record);
    std::vector<std::string> units;
    for (const EntityBase* unit = module->_unitHead; unit; unit = unit->_next)
        units.push_back(TextOf(unit->_id));
    ASSERT_EQ(units.size(), 2u);
    EXPECT_NE(units[0].find("testmodule_b.cpp"), std::string::npos) << units[0];
    EXPECT_NE(units[1].find("testmodule_a.cpp"), std::string::npos) << units[1];
    // The library's own copy of the kernel's records sits in its own list.
    EXPECT_NE(FindModule(*library.record, "net.zelvo.kernel"), nullptr);

    EXPECT_EQ(Snapshot(g_zelvo), library.executableBefore);
    EXPECT_EQ(FindModule(g_zelvo, "net.zelvo.testmodule"), nullptr);
}

std::atomic<int> g_executableHookCalls{0};
std::atomic<int> g_libraryHookCalls{0};
std::string g_libraryHookEntity;
int g_bound = 0;

Result<void> ExecutableHook(EntityBase&, void*)
{
    g_executableHookCalls.fetch_add(1);
    return OK;
}

Result<void> LibraryHook(EntityBase& entity, void*)
{
    g_libraryHookCalls.fetch_add(1);
    g_libraryHookEntity = TextOf(entity._id);
    EntityReference::Bind(static_cast<EntityReference&>(entity), &g_bound);
    return OK;
}

TEST(ModuleLibrary, ResolveValueAsksTheLibrarysHook)
{
    Library& library = Load();
    ASSERT_NE(library.handle, nullptr);
    g_zelvo.SetInitializer(&ExecutableHook);

    // No hook in the library's record yet: the library's record is asked (it asserts, through the library's
    // own output), never the executable's.
    ASSERT_NE(library.coreHooks, nullptr);
    int fallback = 0;
    {
        zelvotest::OutputCapture capture;
        const auto libraryWrite = library.coreHooks->write.exchange(g_coreHooks.write.load());
        EXPECT_EQ(library.resolveDeclaration(&fallback), &fallback);
        library.coreHooks->write.store(libraryWrite);
        EXPECT_EQ(zelvotest::OutputCapture::LinesWith("Assertion failed: g_zelvo.GetInitializer()").size(), 1u);
    }
    EXPECT_EQ(g_executableHookCalls.load(), 0);

    library.record->SetInitializer(&LibraryHook);
    EXPECT_EQ(library.resolveDeclaration(&fallback), &g_bound);
    EXPECT_EQ(g_libraryHookCalls.load(), 1);
    EXPECT_EQ(g_libraryHookEntity, "net.zelvo.testmodule.declaration");
    EXPECT_EQ(library.resolveDeclaration(&fallback), &g_bound);
    EXPECT_EQ(g_libraryHookCalls.load(), 1) << "the bound word is read without the hook";
    EXPECT_EQ(g_executableHookCalls.load(), 0);

    library.record->SetInitializer(nullptr);
    g_zelvo.SetInitializer(nullptr);
}

std::atomic<int> g_spinFlag{0};

void SetFlagOnYield()
{
    g_spinFlag.store(1);
}

TEST(ModuleLibrary, SpinWaitReachesTheDelegateStoredIntoTheLibrary)
{
    Library& library = Load();
    ASSERT_NE(library.handle, nullptr);
    g_coreHooks.yieldToMainThread.store(&SetFlagOnYield);
    // Enough steps to pass the yield threshold (about 520), few enough to end soon without a delegate.
    constexpr long STEPS = 3000;

    g_spinFlag = 0;
    EXPECT_EQ(library.spinWait(&g_spinFlag, STEPS), 0) << "without a delegate the wait yields to the system";

    library.yieldDelegate->store(&CpuYield);
    EXPECT_EQ(g_CpuYieldDelegate.load(), nullptr) << "the executable's delegate is another word";
    g_spinFlag = 0;
    EXPECT_EQ(library.spinWait(&g_spinFlag, STEPS), 0) << "the hook serves the job system's main thread only";
    // This thread becomes the main thread (the layer stores its own delegate, which the library's does not see).
    ASSERT_TRUE(InitMemoryGlobals(false, true, true));
    ASSERT_TRUE(InitCoreThreads(1, true));
    g_spinFlag = 0;
    EXPECT_EQ(library.spinWait(&g_spinFlag, STEPS), 1) << "the long wait went through the stored CpuYield";

    library.yieldDelegate->store(nullptr);
    g_coreHooks.yieldToMainThread.store(nullptr);
    StopCoreThreads();
    FreeCoreThreads();
    ReleaseDeadCoreThreads(true);
    FreeMemoryGlobals(nullptr);
}

#else

TEST(ModuleLibrary, WithoutSymbolicBindingTheCodeUsesTheExecutablesRecord)
{
    Library& library = Load();
    ASSERT_NE(library.handle, nullptr);
    // dlsym finds the library's own definition, but the library's code was bound to the executable's.
    EXPECT_EQ(library.getBinaryRecord(), &g_zelvo);
    EXPECT_NE(library.getBinaryRecord(), library.record);

    // Its module record joined the executable's list, and the library's own record never got it.
    const ModuleInfo* module = FindModule(g_zelvo, "net.zelvo.testmodule");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->_binary, &g_zelvo);
    EXPECT_EQ(FindModule(*library.record, "net.zelvo.testmodule"), nullptr);
    EXPECT_NE(Snapshot(g_zelvo), library.executableBefore);
    // The library's registration met the kernel's global records already made by the executable: one line each.
    ASSERT_FALSE(library.loadLines.empty());
    for (const std::string& line : library.loadLines)
        EXPECT_NE(line.find("Assertion failed: InitGlobalRecord: the record is all zero"), std::string::npos) << line;
}

#endif

} // namespace
