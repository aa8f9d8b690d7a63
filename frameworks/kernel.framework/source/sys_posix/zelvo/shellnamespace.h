// The namespace provider that the shell walker (posix_browse_pipl.h) talks to: a tree of folders and items for the
// places that have no file-system path of their own ("storage" and "network" Urls). Every call answers a COM-style
// result code (S_OK, S_FALSE or a failure code with bit 31 set), so that the walker's messages name the failing
// code. Folders, enumerators, streams and items are counted objects; an item handle stands for one item of one
// folder and stays valid while it is held, whatever happens to the enumerator that gave it.
//
// One provider is installed per process. Without one installed, the Linux provider answers: the computer folder
// (SHELL_ROOT_DRIVES) has no items, the network folder (SHELL_ROOT_NETWORK) lists the servers of the mounted cifs and
// smb3 shares and, in each server, its shares.
#pragma once

#include <atomic>

#include "zelvo/apibase.h"
#include "zelvo/refcount.h"
#include "zelvo/string.h"

namespace zelvo
{

// Result codes.
inline constexpr Int32 SHELL_S_OK = 0;
inline constexpr Int32 SHELL_S_FALSE = 1;
inline constexpr Int32 SHELL_E_NOTIMPL = Int32(0x80004001u);
inline constexpr Int32 SHELL_E_FAIL = Int32(0x80004005u);
inline constexpr Int32 SHELL_E_OUTOFMEMORY = Int32(0x8007000Eu);
inline constexpr Int32 SHELL_E_INVALIDARG = Int32(0x80070057u);
inline constexpr Bool ShellFailed(Int32 code)
{
    return code < 0;
}

// Root folders.
inline constexpr Int32 SHELL_ROOT_DRIVES = 0x11;
inline constexpr Int32 SHELL_ROOT_NETWORK = 0x12;

// Enumeration flags.
inline constexpr UInt32 SHELL_ENUM_FOLDERS = 0x20;
inline constexpr UInt32 SHELL_ENUM_NONFOLDERS = 0x40;
inline constexpr UInt32 SHELL_ENUM_STORAGE = 0x800;

// Item attributes.
inline constexpr UInt32 SHELL_ATTR_STORAGE = 0x00000008;
inline constexpr UInt32 SHELL_ATTR_STREAM = 0x00400000;
inline constexpr UInt32 SHELL_ATTR_STORAGEANCESTOR = 0x00800000;
inline constexpr UInt32 SHELL_ATTR_FILESYSANCESTOR = 0x10000000;
inline constexpr UInt32 SHELL_ATTR_FOLDER = 0x20000000;
inline constexpr UInt32 SHELL_ATTR_FILESYSTEM = 0x40000000;
inline constexpr UInt32 SHELL_ATTR_HASSUBFOLDER = 0x80000000;

// Name forms of GetDisplayNameOf.
inline constexpr UInt32 SHELL_NAME_INFOLDER = 0x1;
inline constexpr UInt32 SHELL_NAME_FORPARSING = 0x8000;

// Stream seek origins.
inline constexpr Int32 SHELL_SEEK_SET = 0;
inline constexpr Int32 SHELL_SEEK_CUR = 1;
inline constexpr Int32 SHELL_SEEK_END = 2;

// Variant types of the details.
inline constexpr UInt16 SHELL_VT_EMPTY = 0;
inline constexpr UInt16 SHELL_VT_DATE = 7;
inline constexpr UInt16 SHELL_VT_BSTR = 8;
inline constexpr UInt16 SHELL_VT_I8 = 20;
inline constexpr UInt16 SHELL_VT_UI8 = 21;
inline constexpr UInt16 SHELL_VT_INT = 22;
inline constexpr UInt16 SHELL_VT_UINT = 23;
inline constexpr UInt16 SHELL_VT_FILETIME = 64;

// A detail value: the type and the value of that type (FILETIME: the 100 ns count since 1601; DATE: days since
// 1899-12-30).
struct ShellVariant
{
    UInt16 type = SHELL_VT_EMPTY;
    Int64 i8 = 0;
    UInt64 ui8 = 0;
    Int32 i4 = 0;
    UInt32 ui4 = 0;
    Float64 date = 0.0;
    String text;
};

// The details the walker reads of an item.
enum class SHELLDETAIL : Int32
{
    SIZE = 0,
    CREATED = 1,
    MODIFIED = 2,
    ACCESSED = 3,
};

// The counted base of every provider object; the last Release deletes it.
class ShellObject
{
public:
    ShellObject() = default;
    ShellObject(const ShellObject&) = delete;
    ShellObject& operator=(const ShellObject&) = delete;
    virtual ~ShellObject() = default;

    void AddReference() const { _references.fetch_add(1, std::memory_order_relaxed); }
    void Release() const
    {
        if (_references.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }

private:
    mutable std::atomic<Int> _references{1};
};

// A counted reference to a provider object.
struct ShellReferences
{
    static void AddReference(const ShellObject* object) { object->AddReference(); }
    static void Release(const ShellObject* object) { object->Release(); }
};

template <typename T> class ShellRef : public CountedRef<T, ShellReferences>
{
public:
    using CountedRef<T, ShellReferences>::CountedRef;

    // Takes over the one reference a new object starts with.
    static ShellRef Adopt(T* object)
    {
        ShellRef ref;
        ref.PrivateAdopt(object);
        return ref;
    }
    // Adds a reference of its own.
    static ShellRef Share(T* object)
    {
        ShellRef ref;
        ref.PrivateShare(object);
        return ref;
    }
    T* operator->() const { return this->Get(); }
};

// One item of a folder, as the provider knows it.
class ShellItem : public ShellObject
{
};

class ShellStream : public ShellObject
{
public:
    // The stream's length in bytes.
    virtual Int32 Stat(UInt64& size) = 0;
    // Reads at most count bytes; read tells how many came (fewer at the end of the stream).
    virtual Int32 Read(void* buffer, UInt32 count, UInt32& read) = 0;
    // Moves to offset from the origin; position receives the new position.
    virtual Int32 Seek(Int64 offset, Int32 origin, UInt64& position) = 0;
};

class ShellEnumerator : public ShellObject
{
public:
    // The next item (S_OK), or S_FALSE at the end.
    virtual Int32 Next(ShellRef<ShellItem>& item) = 0;
};

class ShellFolder : public ShellObject
{
public:
    // The enumeration of the folder's items with the enumeration flags.
    virtual Int32 EnumObjects(UInt32 flags, ShellRef<ShellEnumerator>& enumerator) = 0;
    // The item's attributes among the asked ones; answers S_OK or a failure (attributes then stay as asked).
    virtual Int32 GetAttributesOf(const ShellItem& item, UInt32& attributes) = 0;
    // The item's name in the form of the SHELL_NAME_ flags.
    virtual Int32 GetDisplayNameOf(const ShellItem& item, UInt32 form, String& name) = 0;
    // The folder of a folder item.
    virtual Int32 BindToFolder(const ShellItem& item, ShellRef<ShellFolder>& folder) = 0;
    // The stream of a file item.
    virtual Int32 BindToStream(const ShellItem& item, ShellRef<ShellStream>& stream) = 0;
    // One detail of the item.
    virtual Int32 GetDetailsEx(const ShellItem& item, SHELLDETAIL detail, ShellVariant& value) = 0;
};

class ShellNamespaceProvider : public ShellObject
{
public:
    // The root folder of one of the SHELL_ROOT_ values.
    virtual Int32 GetRootFolder(Int32 root, ShellRef<ShellFolder>& folder) = 0;
};

// The installed provider (null: the Linux provider). Callable from any thread.
void SetShellNamespaceProvider(ShellRef<ShellNamespaceProvider> provider);
// The provider in use: the installed one, else the Linux provider.
ShellRef<ShellNamespaceProvider> GetShellNamespaceProvider();
// The Linux provider itself.
ShellRef<ShellNamespaceProvider> GetLinuxShellNamespaceProvider();

} // namespace zelvo
