// A weak reference that a module library keeps in its own memory, pointed at a block the host made: closing the
// library takes the slot out of the target's list (the slot's static destructor), so the target's later death
// writes nothing into the unmapped library; a target that dies first leaves the library's slot null.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <string>

#include "general_modules.h"
#include "modules_support.h"
#include "zelvo/dll.h"
#include "zelvo/memoryglobals.h"
#include "zelvo/objectsystem.h"
#include "zelvo/refcount.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/system.h"
#include "zelvo/weakrefservices.h"

using namespace zelvo;
using namespace moduletest;

namespace
{

const SourceLocation HERE = ZELVO_SOURCE_LOCATION;

// The memory layer's free path is what clears a dying block's weak references: it is up, as in a program, until
// the process ends.
class MemoryEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { ASSERT_TRUE(InitMemoryGlobals(false, false, true)); }
};
const auto* g_memoryEnvironment = ::testing::AddGlobalTestEnvironment(new MemoryEnvironment);

// A counted block of the host with one reference.
void* NewTarget()
{
    void* block = System::Alloc(64, HERE);
    if (block)
        SetReferenceCountWord(block, REFERENCE_ONE);
    return block;
}

// The weakref fixture loaded by the module loading from <tree>/corelibs and registered under its file Url.
class LoadedHolder
{
public:
    LoadedHolder() : _path(_tree.Copy(FIXTURE_WEAKREF, "corelibs/weakref.module.xdl64")) {}
    ~LoadedHolder()
    {
        if (_binary)
            Unload();
        FreeModuleSearchLists(_lists);
    }

    // Loads the library and resolves its three functions.
    void Load()
    {
        ASSERT_TRUE(_lists.modulePaths.Append(UrlOf(_tree.Root() + "/corelibs")));
        ASSERT_TRUE(LoadModules(_lists, {}, {}));
        ASSERT_TRUE(ResolveAndInitialize());
        const RegisteredModules modules = GetRegisteredModules();
        for (const RegisteredBinary& registered : modules)
            if (registered.library && registered.url && PathOf(*registered.url) == _path)
            {
                _binary = registered.binary;
                _library = registered.library;
            }
        ASSERT_NE(_binary, nullptr) << "the fixture is not registered";
        slot = reinterpret_cast<const WeakRef* (*)()>(Symbol("FixtureWeakSlot"));
        hold = reinterpret_cast<bool (*)(const void*)>(Symbol("FixtureHoldWeak"));
        load = reinterpret_cast<void* (*)()>(Symbol("FixtureLoadWeak"));
        ASSERT_TRUE(slot && hold && load);
    }

    // Unregisters the library and lets the module list's reference go: the library is closed and unmapped.
    void Unload()
    {
        ASSERT_TRUE(UnregisterDynamicModule(*_binary));
        _binary = nullptr;
        ModuleDllList::Remove(*_library);
        _library = nullptr;
        slot = nullptr;
        hold = nullptr;
        load = nullptr;
    }

    // Whether the loader still has the library mapped.
    bool Mapped() const
    {
        void* handle = ::dlopen(_path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (handle)
            ::dlclose(handle);
        return handle != nullptr;
    }

    const WeakRef* (*slot)() = nullptr;
    bool (*hold)(const void*) = nullptr;
    void* (*load)() = nullptr;

private:
    void* Symbol(const char* name) const
    {
        Result<void*> symbol = _library->FindSymbolPointer(name);
        return symbol ? symbol.GetValue() : nullptr;
    }

    Tree _tree;
    std::string _path;
    ModuleSearchLists _lists;
    BinaryRecord* _binary = nullptr;
    const DllRef* _library = nullptr;
};

TEST(ModuleWeakReference, UnloadWhileTheTargetLivesThenTheTargetDies)
{
    void* target = NewTarget();
    ASSERT_NE(target, nullptr);
    // The host's own slot keeps the target's record, so it outlives the library's slot.
    WeakRef hostSlot;
    ASSERT_TRUE(WeakRefServices::AddWeakReference(hostSlot, target));
    {
        LoadedHolder holder;
        ASSERT_NO_FATAL_FAILURE(holder.Load());
        ASSERT_TRUE(holder.hold(target));
        EXPECT_EQ(holder.slot()->PrivateGetTarget(), target);
        EXPECT_EQ(WeakRefServices::GetWeakReferenceCount(target), 2);
        void* strong = holder.load();
        EXPECT_EQ(strong, target) << "the library reads its weak reference";
        (void)ReleaseCountedBlock(strong);

        ASSERT_NO_FATAL_FAILURE(holder.Unload());
        EXPECT_FALSE(holder.Mapped()) << "the library stays mapped: the test shows nothing";
    }
    EXPECT_EQ(WeakRefServices::GetWeakReferenceCount(target), 1) << "the library's slot is still listed";
    EXPECT_EQ(hostSlot.PrivateGetTarget(), target);
    // Clears every listed slot: with the library's still listed this writes into unmapped memory.
    EXPECT_TRUE(ReleaseCountedBlock(target));
    EXPECT_TRUE(hostSlot.IsEmpty());
}

TEST(ModuleWeakReference, TargetDiesWhileTheLibraryIsLoaded)
{
    LoadedHolder holder;
    ASSERT_NO_FATAL_FAILURE(holder.Load());
    void* target = NewTarget();
    ASSERT_NE(target, nullptr);
    ASSERT_TRUE(holder.hold(target));
    EXPECT_TRUE(WeakRefServices::HasWeakReferences(target));
    EXPECT_TRUE(ReleaseCountedBlock(target));
    EXPECT_TRUE(holder.slot()->IsEmpty()) << "the host's free cleared the library's slot";
    EXPECT_EQ(holder.load(), nullptr);
    ASSERT_NO_FATAL_FAILURE(holder.Unload());
    EXPECT_FALSE(holder.Mapped());
}

} // namespace
