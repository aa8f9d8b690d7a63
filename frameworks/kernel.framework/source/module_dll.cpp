// The binary record of this binary and the kernel's module records. Every binary that links the kernel core
// gets its own copy of this file: the same layout, its own lists. Also the binding of a module library that the
// library layer has just loaded, the list of module libraries kept until shutdown and the list of every loaded
// library record.
#include "zelvo/module.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "sys_posix/zelvo/posix_dll.h"
#include "zelvo/configinit.h"
#include "zelvo/dll.h"
#include "zelvo/errorbase.h"
#include "zelvo/formatargs.h"
#include "zelvo/output.h"
#include "zelvo/spinlock.h"
#include "zelvo/stringconversion.h"
#include "zelvo/weakrefservices.h"

#include "zelvo/apibase.h"

namespace zelvo
{

namespace
{

constexpr Id CORE_FRAMEWORK_ID = Id::FromLiteral("net.zelvo.core.framework");
constexpr Id KERNEL_MODULE_ID = Id::FromLiteral("net.zelvo.kernel");
constexpr Id KERNEL_FRAMEWORKS[] = {CORE_FRAMEWORK_ID};

// The units that own the declaration records of the headers' entities (no file of their own, so they keep
// their placeholder name).
constinit TranslationUnit g_coreHeaderUnit = MakeTranslationUnit(&g_coreFrameworkModule);
constinit TranslationUnit g_kernelHeaderUnit = MakeTranslationUnit(&g_kernelModule);

constexpr ModuleInfo KernelModule(Id id, UInt32 flags, ModuleInfo* next, TranslationUnit* unit, const Id* frameworkIds,
                                  Int frameworkIdCount)
{
    ModuleInfo module = MakeModuleInfo(id, flags, &g_zelvo, frameworkIds, frameworkIdCount);
    module._next = next;
    module._unitHead = unit;
    return module;
}

} // namespace

constinit ModuleInfo g_coreFrameworkModule = KernelModule(
    CORE_FRAMEWORK_ID, EntityBase::MODULE_PUBLIC | EntityBase::MODULE_FRAMEWORK | EntityBase::FLAG_DEFINITION,
    &g_kernelModule, &g_coreHeaderUnit, nullptr, 0);
constinit ModuleInfo g_kernelModule =
    KernelModule(KERNEL_MODULE_ID, EntityBase::MODULE_KERNEL | EntityBase::FLAG_DEFINITION, nullptr,
                 &g_kernelHeaderUnit, KERNEL_FRAMEWORKS, 1);

RegistrationOwner GetCoreRegistrationOwner()
{
    return RegistrationOwner{&g_coreHeaderUnit, &g_coreFrameworkModule};
}

RegistrationOwner GetZelvoFrameworkRegistrationOwner()
{
    return RegistrationOwner{&g_kernelHeaderUnit, &g_kernelModule};
}

const void* BinaryRecord::GetZeroBlock() const
{
    return zeroBlock.load(std::memory_order_acquire);
}

} // namespace zelvo

constinit zelvo::BinaryRecord g_zelvo{
    zelvo::ZELVO_BINARY_VERSION,
    zelvo::ZELVO_CORE_FRAMEWORK_VERSION,
    &zelvo::g_coreFrameworkModule,
    zelvo::Id{},
    nullptr,
    nullptr,
    zelvo::g_staticZeroBlock,
    &zelvo::g_configTableAccess,
};

static_assert(offsetof(zelvo::BinaryRecord, binaryVersion) == 0);
static_assert(offsetof(zelvo::BinaryRecord, coreFrameworkVersion) == 8);
static_assert(offsetof(zelvo::BinaryRecord, moduleHead) == 16);
static_assert(offsetof(zelvo::BinaryRecord, binaryName) == 24);
static_assert(offsetof(zelvo::BinaryRecord, attributeHead) == 40);
static_assert(offsetof(zelvo::BinaryRecord, initializer) == 48);
static_assert(offsetof(zelvo::BinaryRecord, zeroBlock) == 56);
static_assert(offsetof(zelvo::BinaryRecord, configTable) == 64);

namespace zelvo
{

namespace
{

// ---- The private-binary record of a module that carries its own copies of the static-interface tables.
// Offsets in bytes from the start of each record, every word 64 bits.
constexpr UInt PRIVATE_BINARY_FIRST_MODULE = 8;
constexpr UInt MODULE_ENTRY_FIRST_INTERFACE = 80;
constexpr UInt MODULE_ENTRY_NEXT = 144;
constexpr UInt INTERFACE_ENTRY_ID = 8;
constexpr UInt INTERFACE_ENTRY_NEXT = 48;
constexpr UInt INTERFACE_ENTRY_TABLE = 72;
// The walk never visits more entries than this (a corrupted list could loop).
constexpr Int PRIVATE_BINARY_MAX_ENTRIES = 4096;
constexpr Int SYSTEM_FREE_SLOT = 5;

// Whether [address, address + size) lies inside the library whose image base is base.
Bool InLibrary(const void* address, UInt size, const void* base)
{
    if (!address)
        return false;
    const auto* bytes = static_cast<const UChar*>(address);
    return PosixAddressInObject(bytes, base) && PosixAddressInObject(bytes + size - 1, base);
}

void* WordAt(const void* record, UInt offset)
{
    void* word;
    std::memcpy(&word, static_cast<const UChar*>(record) + offset, sizeof(word));
    return word;
}

// Whether the zero-terminated id text at text (inside the library) is exactly id.
Bool IdTextIs(const void* text, const Char* id, const void* base)
{
    const UInt length = UInt(std::strlen(id)) + 1;
    return InLibrary(text, length, base) && std::memcmp(text, id, length) == 0;
}

void WarnOutside(const Char* what)
{
    ZELVO_OUTPUT(OUTPUT::WARNING | OUTPUT::HEADER, "Private binary @ lies outside its module: skipped.", what);
}

// Points slot 5 (Free) of the module's own copy of the System table at PrivateNoOp. Slot 2 of the weak-reference
// services stays: with it gone, weak slots in the module's memory would stay registered after it is unmapped.
void PatchPrivateBinary(const void* record, const void* base)
{
    if (!InLibrary(record, PRIVATE_BINARY_FIRST_MODULE + 8, base))
        return WarnOutside("record");
    Int visited = 0;
    for (void* module = WordAt(record, PRIVATE_BINARY_FIRST_MODULE); module; module = WordAt(module, MODULE_ENTRY_NEXT))
    {
        if (!InLibrary(module, MODULE_ENTRY_NEXT + 8, base))
            return WarnOutside("module entry");
        for (void* entry = WordAt(module, MODULE_ENTRY_FIRST_INTERFACE); entry;
             entry = WordAt(entry, INTERFACE_ENTRY_NEXT))
        {
            if (++visited > PRIVATE_BINARY_MAX_ENTRIES)
                return;
            if (!InLibrary(entry, INTERFACE_ENTRY_TABLE + 8, base))
            {
                WarnOutside("interface entry");
                break;
            }
            if (!IdTextIs(WordAt(entry, INTERFACE_ENTRY_ID), "net.zelvo.interface.system", base))
                continue;
            auto** table = static_cast<void**>(WordAt(entry, INTERFACE_ENTRY_TABLE));
            if (!InLibrary(table, (SYSTEM_FREE_SLOT + 1) * sizeof(void*), base))
            {
                WarnOutside("method table");
                continue;
            }
            (void)PosixStoreWord(&table[SYSTEM_FREE_SLOT], reinterpret_cast<void*>(&PrivateNoOp));
        }
        if (++visited > PRIVATE_BINARY_MAX_ENTRIES)
            return;
    }
}

// A symbol the binding uses when the library has it: looked up without making the missing-symbol error.
void* OptionalSymbol(const DllImpl* record, const Char* name)
{
    if (record->_handle && !record->_notOwned)
        return PosixDlSym(record->_handle, name);
    Result<void*> symbol = DllInterface::FindSymbolPointer(record, name);
    return symbol ? symbol.GetValue() : nullptr;
}

// Module records passed over by the identifier rule.
Bool PassedOver(const EntityBase& record)
{
    return record._flags == 0 || (record._flags & 0x1000) != 0 || (record._flags & 0x400000) != 0;
}

Result<void> CheckIdentifier(DllImpl* record, const BinaryRecord& binary)
{
    for (const ModuleInfo* module = binary.moduleHead.load(std::memory_order_acquire); module;
         module = static_cast<const ModuleInfo*>(module->_next))
    {
        if (PassedOver(*module))
            continue;
        const Id& id = module->_id;
        if (id.GetLength() < 10 || std::memcmp(id.GetText(), "net.zelvo.", 10) != 0)
            return OK;
        Result<Url> path = DllInterface::GetPath(record);
        if (!path)
            return path.GetError();
        Url directory = path.GetValue();
        Result<void> removed = directory.RemoveName();
        std::string folder;
        if (removed)
            removed = GetUrlNameUtf8(directory, folder);
        if (!removed)
            return removed;
        if (folder == "corelibs")
            return OK;
        return IllegalArgumentErrorWithMessage(
            ZELVO_SOURCE_LOCATION, FormattedStringToString(FormatText("Illegal plugin identifier '@'", id)));
    }
    return OK;
}

// ---- ModuleDllList: a doubly linked list with a sentinel, in load order. No lock: loading fills it, shutdown
// empties it, one after the other.
struct ModuleDllNode
{
    ModuleDllNode* previous;
    ModuleDllNode* next;
    DllRef library;
};

struct ModuleDllListState
{
    ModuleDllNode sentinel{&sentinel, &sentinel, DllRef()};
    Int count = 0;

    ~ModuleDllListState()
    {
        while (sentinel.previous != &sentinel)
            Unlink(sentinel.previous);
    }
    void Unlink(ModuleDllNode* node)
    {
        node->previous->next = node->next;
        node->next->previous = node->previous;
        --count;
        delete node; // releases the list's reference
    }
};

ModuleDllListState& GetModuleDllList()
{
    static ModuleDllListState list;
    return list;
}

// ---- LoadedDllList: weak references to every record made by LoadDll and the kernel's own.
struct LoadedDllListState
{
    RWSpinlock lock;
    BaseArray<WeakRef> slots;
};

LoadedDllListState& GetLoadedDllList()
{
    static LoadedDllListState list;
    return list;
}

} // namespace

Result<void> BindModuleDll(DllImpl* record, Bool addToModuleList, Bool isModule)
{
    if (void* yield = OptionalSymbol(record, "g_CpuYieldDelegate"))
        static_cast<std::atomic<CpuYieldFunction>*>(yield)->store(&CpuYield, std::memory_order_release);
    if (isModule)
    {
        if (void* privateBinary = OptionalSymbol(record, "g_privateBinary"))
            PatchPrivateBinary(privateBinary, record->_base);
        Result<BinaryRecord*> binary = DllInterface::GetBinary(record);
        if (!binary)
            return binary.GetError();
        Result<void> identifier = CheckIdentifier(record, *binary.GetValue());
        if (!identifier)
            return identifier;
        Result<void> symbols = DllInterface::UpdateSymbolData(record);
        if (!symbols)
            return symbols;
    }
    if (addToModuleList)
        return ModuleDllList::Append(record);
    return OK;
}

namespace ModuleDllList
{

Result<void> Append(DllImpl* record)
{
    ModuleDllListState& list = GetModuleDllList();
    auto* node = new (std::nothrow) ModuleDllNode{list.sentinel.previous, &list.sentinel, DllRef::Share(record)};
    if (!node)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    list.sentinel.previous->next = node;
    list.sentinel.previous = node;
    ++list.count;
    return OK;
}

void Remove(const DllRef& library)
{
    ModuleDllListState& list = GetModuleDllList();
    for (ModuleDllNode* node = list.sentinel.next; node != &list.sentinel; node = node->next)
        if (node->library.Get() == library.Get())
            return list.Unlink(node);
}

Result<void> UnloadAll()
{
    ModuleDllListState& list = GetModuleDllList();
    while (list.sentinel.previous != &list.sentinel)
    {
        ModuleDllNode* last = list.sentinel.previous;
        (void)last->library.Unload();
        list.Unlink(last);
    }
    return OK;
}

const DllRef* Find(const DllImpl* record)
{
    ModuleDllListState& list = GetModuleDllList();
    for (ModuleDllNode* node = list.sentinel.next; node != &list.sentinel; node = node->next)
        if (node->library.Get() == record)
            return &node->library;
    return nullptr;
}

Int GetCount()
{
    return GetModuleDllList().count;
}

DllImpl* GetAt(Int index)
{
    ModuleDllListState& list = GetModuleDllList();
    ModuleDllNode* node = list.sentinel.next;
    for (; index > 0 && node != &list.sentinel; --index)
        node = node->next;
    return node == &list.sentinel ? nullptr : node->library.Get();
}

} // namespace ModuleDllList

namespace LoadedDllList
{

Result<void> Append(DllImpl* record)
{
    LoadedDllListState& list = GetLoadedDllList();
    list.lock.WriteLock();
    // A slot whose record died is taken again, so the array is as long as the most records alive at once. A slot
    // turns empty at any time (its record dies) but is filled only here, under the write lock.
    WeakRef* slot = nullptr;
    for (WeakRef& existing : list.slots)
        if (existing.IsEmpty())
        {
            slot = &existing;
            break;
        }
    const Bool appended = !slot;
    if (appended)
        slot = list.slots.Append();
    Result<void> added = slot ? WeakRefServices::AddWeakReference(*slot, record)
                              : Result<void>(CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION));
    if (appended && slot && !added)
        (void)list.slots.Erase(list.slots.GetCount() - 1);
    list.lock.WriteUnlock();
    return added;
}

Int GetSlotCount()
{
    LoadedDllListState& list = GetLoadedDllList();
    list.lock.ReadLock();
    const Int count = list.slots.GetCount();
    list.lock.ReadUnlock();
    return count;
}

Result<Bool> Walk(const DllReceiver& receiver)
{
    LoadedDllListState& list = GetLoadedDllList();
    BaseArray<DllRef> alive;
    Bool copied = true;
    list.lock.ReadLock();
    for (const WeakRef& slot : list.slots)
    {
        auto* record = static_cast<DllImpl*>(PrivateLoadLockedRef(slot));
        if (!record)
            continue;
        DllRef* kept = alive.Append();
        if (!kept)
        {
            DllRef::Adopt(record).Reset();
            copied = false;
            break;
        }
        *kept = DllRef::Adopt(record);
    }
    list.lock.ReadUnlock();
    if (!copied)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    for (const DllRef& library : alive)
    {
        Result<Bool> answer = receiver(library);
        if (!answer)
            return answer.GetError();
        if (!answer.GetValue())
            return false;
    }
    return true;
}

void Free()
{
    LoadedDllListState& list = GetLoadedDllList();
    list.lock.WriteLock();
    BaseArray<WeakRef> slots = std::move(list.slots);
    list.lock.WriteUnlock();
    slots.Flush();
}

} // namespace LoadedDllList

} // namespace zelvo
