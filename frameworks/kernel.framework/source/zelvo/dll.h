// Shared libraries: the records of loaded libraries (DllImpl, behind the static interface
// "net.zelvo.interface.dll"), handed out as zelvo::DllRef, a counted reference.
//
// A record made by LoadDll owns its library: the library is closed (dlclose) when the last reference goes, unless
// Release cleared the handle first. Unload never closes anything. A record made by GetModule (or DllRef::Create,
// the process layer's walk of a process's modules) only names a module of some process: its handle is the
// module's image base, and it never closes anything. On this system _handle of an owned record is the dlopen
// handle; _base is the image base (the link map's l_addr, or the start of the first mapping for a module wrapped
// by GetModule), which FindSymbolPointer answers for an empty name.
//
// Every record made by LoadDll and the kernel's own record (CreateKernelDllRef) are entered once into the
// process-wide list of loaded libraries (weak references under a reader-writer spin lock): GetLoadedDlls walks it.
// A library loaded as a module is bound to the kernel (BindModuleDll: the yield delegate, the private-binary
// patch, the version check, the identifier rule) and kept in the module list (ModuleDllList) until shutdown.
//
// The extra library folders (AddDllPath, RemoveDllPath) count registrations: a folder stays registered until it
// was removed as often as it was added. There is no per-process search list on this system, so LoadDll first
// loads, by absolute path, every DT_NEEDED library of a module that lies in a registered folder; the dynamic
// loader then finds it by its soname.
#pragma once

#include <string>

#include "zelvo/apibase.h"
#include "zelvo/delegate.h"
#include "zelvo/module.h"
#include "zelvo/refcount.h"
#include "zelvo/registration.h"
#include "zelvo/result.h"
#include "zelvo/string.h"
#include "zelvo/url.h"

namespace zelvo
{

class DllRef;
struct DllImpl;
struct DataTypeImpl;

// The receiver of GetLoadedDlls: false stops the walk.
using DllReceiver = Delegate<Result<Bool>(const DllRef&)>;

// Frees a record whose last reference went (the interface's Free).
void FreeDllImpl(DllImpl* record);

// A counted reference to a library record, or null.
class DllRef : public CountedRef<DllImpl, FreeOnLastRelease<DllImpl, &FreeDllImpl>>
{
public:
    using CountedRef::CountedRef;

    // A record naming a module of a process (as GetModule) that also knows its file; OutOfMemoryError when it
    // cannot be had.
    [[nodiscard]] static Result<DllRef> Create(void* module, const Url& file, UInt32 processId);
    // Takes over one reference the caller holds.
    static DllRef Adopt(DllImpl* record)
    {
        DllRef ref;
        ref.PrivateAdopt(record);
        return ref;
    }
    static DllRef Share(DllImpl* record)
    {
        DllRef ref;
        ref.PrivateShare(record);
        return ref;
    }

    // Null, the empty Url and 0 for a null reference. The module handle is the image base.
    void* GetModuleHandle() const;
    const Url& GetUrl() const;
    UInt32 GetProcessId() const;
    DllImpl* GetPointer() const { return Get(); }

    [[nodiscard]] Result<void*> FindSymbolPointer(const Char* name) const;
    [[nodiscard]] Result<BinaryRecord*> GetBinary() const;
    [[nodiscard]] Result<void> Unload() const;
    [[nodiscard]] Result<void> Release() const;
    [[nodiscard]] Result<void> UpdateSymbolData() const;
    [[nodiscard]] Result<Url> GetPath() const;
};

#define ZELVO_DLL_METHODS(METHOD)                                                                                      \
    METHOD(Free, 0, "", void(::zelvo::DllImpl*))                                                                       \
    METHOD(LoadDll, 0, "",                                                                                             \
           ::zelvo::Result<::zelvo::DllRef>(const ::zelvo::Url&, ::zelvo::Bool, ::zelvo::Bool, ::zelvo::Int64))        \
    METHOD(GetModule, 0, "", ::zelvo::Result<::zelvo::DllRef>(void*, ::zelvo::UInt32))                                 \
    METHOD(AddDllPath, 0, "", ::zelvo::Result<void>(const ::zelvo::Url&))                                              \
    METHOD(RemoveDllPath, 0, "", ::zelvo::Result<void>(const ::zelvo::Url&))                                           \
    METHOD(GetLoadedDlls, 0, "", ::zelvo::Result<::zelvo::Bool>(const ::zelvo::DllReceiver&))                          \
    METHOD(Unload, 0, "", ::zelvo::Result<void>(const ::zelvo::DllImpl*))                                              \
    METHOD(Release, 0, "", ::zelvo::Result<void>(::zelvo::DllImpl*))                                                   \
    METHOD(FindSymbolPointer, 0, "", ::zelvo::Result<void*>(const ::zelvo::DllImpl*, const ::zelvo::Char*))            \
    METHOD(GetBinary, 0, "", ::zelvo::Result<::zelvo::BinaryRecord*>(::zelvo::DllImpl*))                               \
    METHOD(UpdateSymbolData, 0, "", ::zelvo::Result<void>(const ::zelvo::DllImpl*))                                    \
    METHOD(GetPath, 0, "", ::zelvo::Result<::zelvo::Url>(const ::zelvo::DllImpl*))

// "net.zelvo.interface.dll": bound from the start, so that libraries load before the object system runs.
ZELVO_STATIC_INTERFACE(DllInterface, ZELVO_DLL_METHODS);

// The library record: a counted block, all zero but its count when made.
struct DllImpl
{
    Url _path;
    BinaryRecord* _binary = nullptr;
    // A node of the attribute list of _binary while _linked is set (nothing here enters it).
    AttributeId _link;
    UInt64 _linked = 0;
    void* _handle = nullptr;
    void* _base = nullptr;
    UInt32 _processId = 0;
    UChar _notOwned = 0;

    static void Free(DllImpl* record);
    // Loads file ("file" or "relative" Url) with dlopen: RTLD_NOW | RTLD_LOCAL for loadFlags -1, else the low 32
    // bits of loadFlags as the dlopen flags; then binds it (BindModuleDll).
    static Result<DllRef> LoadDll(const Url& file, Bool addToModuleList, Bool isModule, Int64 loadFlags);
    // A record naming the module at the image base handle of process processId (never closed by the record).
    static Result<DllRef> GetModule(void* handle, UInt32 processId);
    static Result<void> AddDllPath(const Url& folder);
    static Result<void> RemoveDllPath(const Url& folder);
    static Result<Bool> GetLoadedDlls(const DllReceiver& receiver);
    static Result<void> Unload(const DllImpl* record);
    static Result<void> Release(DllImpl* record);
    // An empty name answers the image base (also null, without error); no handle: IllegalStateError; a missing
    // symbol: IllegalArgumentError "symbol '<name>' is missing.".
    static Result<void*> FindSymbolPointer(const DllImpl* record, const Char* name);
    // The exported g_zelvo record, accepted when its first word is ZELVO_BINARY_VERSION.
    static Result<BinaryRecord*> GetBinary(DllImpl* record);
    static Result<void> UpdateSymbolData(const DllImpl* record);
    // _path, else the file mapped at the image base in /proc/<pid>/maps.
    static Result<Url> GetPath(const DllImpl* record);

    // The destructor's step: closes an owned library ("Unload Dll failed: @" on failure) and releases _path.
    static void Destruct(DllImpl* record);
    // Closes the library when unload is set: takes _link out of its list, dlclose; "Error closing dll." while
    // the framework runs when that fails. A record without handle: NullptrError while the framework runs.
    static Result<void> FreeHandle(DllImpl* record, Bool unload);
};

inline void* DllRef::GetModuleHandle() const
{
    return Get() ? Get()->_base : nullptr;
}
inline const Url& DllRef::GetUrl() const
{
    return Get() ? Get()->_path : GetEmptyUrl();
}
inline UInt32 DllRef::GetProcessId() const
{
    return Get() ? Get()->_processId : 0;
}
inline Result<void*> DllRef::FindSymbolPointer(const Char* name) const
{
    return DllInterface::FindSymbolPointer(Get(), name);
}
inline Result<BinaryRecord*> DllRef::GetBinary() const
{
    return DllInterface::GetBinary(Get());
}
inline Result<void> DllRef::Unload() const
{
    return DllInterface::Unload(Get());
}
inline Result<void> DllRef::Release() const
{
    return DllInterface::Release(Get());
}
inline Result<void> DllRef::UpdateSymbolData() const
{
    return DllInterface::UpdateSymbolData(Get());
}
inline Result<Url> DllRef::GetPath() const
{
    return DllInterface::GetPath(Get());
}

inline constexpr const Char* DLLREF_TYPE_NAME = "zelvo::DllRef";
// The data type of DllRef (an object-reference type without equality, ordering or hashing); its id reads
// "uninitialized" until the object system made it.
const DataTypeImpl* DllRefType();

// The kernel's own file as a library record (made at the unit's start; the empty reference before that and
// after its free step).
[[nodiscard]] Result<void> CreateKernelDllRef();
DllRef GetKernelDllRef();

// ---- Binding and the two lists (module_dll.cpp).

// Binds a library that LoadDll has just opened: the yield delegate; for a module the private-binary patch,
// GetBinary, the identifier rule and UpdateSymbolData; then, with addToModuleList, the module list entry.
[[nodiscard]] Result<void> BindModuleDll(DllImpl* record, Bool addToModuleList, Bool isModule);

// The module libraries that stay loaded until shutdown, in load order.
namespace ModuleDllList
{
// Appends a node holding a new reference; OutOfMemoryError when the node cannot be had.
[[nodiscard]] Result<void> Append(DllImpl* record);
// Unlinks the first node holding that very record; nothing when there is none.
void Remove(const DllRef& library);
// Lets every library go, the last loaded first (Unload, then the list's reference). Always succeeds.
Result<void> UnloadAll();
// The list's own reference to the record (it lives until the node goes), null when no node holds it.
const DllRef* Find(const DllImpl* record);
// The records of the list in load order (the list's own references; valid until the next change).
Int GetCount();
DllImpl* GetAt(Int index);
} // namespace ModuleDllList

// The process-wide list of loaded libraries.
namespace LoadedDllList
{
// Enters a weak reference to the record under the write lock, into a slot emptied by a record's death when there
// is one, else appended; OutOfMemoryError when the array cannot grow.
[[nodiscard]] Result<void> Append(DllImpl* record);
// The slots of the array, emptied ones included.
Int GetSlotCount();
// Under the read lock: a copy of the array's targets, each with a strong reference (dead ones left out).
[[nodiscard]] Result<Bool> Walk(const DllReceiver& receiver);
// Releases every weak reference and the storage (the free step).
void Free();
} // namespace LoadedDllList

// ---- Search folders and dependencies (sys_posix/posix_dllpath.cpp).

// The registration count of the folder in the table (0: not registered).
Int GetDllPathCount(const Url& folder);
// Loads, by absolute path, every library that the file needs (DT_NEEDED) and that lies in a registered folder,
// each with RTLD_NOW | RTLD_GLOBAL; the handles are appended to handles (the caller closes them after its load).
// The out-of-memory error when the folders or the handles cannot be listed.
[[nodiscard]] Result<void> PreloadDllPathDependencies(const std::string& file, BaseArray<void*>& handles);
// Closes what PreloadDllPathDependencies opened.
void ClosePreloadedDependencies(BaseArray<void*>& handles);
// Names every needed library of the ELF file at path that does not load ("Could not load @ due to @."), walking
// into the needed libraries whose files it finds; visited stops cycles. A malformed file gives no texts.
[[nodiscard]] Result<void> FindMissingDependencies(const String& name, const String& path, BaseArray<String>& visited,
                                                   BaseArray<String>& texts, const Url& baseFolder);
// Removes every folder left in the table (the free step at shutdown).
void FreeDllPathTable();

} // namespace zelvo
