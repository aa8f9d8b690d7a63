// The installed namespace provider and the Linux provider. Every Linux item has a file-system path, so the computer
// folder holds no items; the network folder lists one folder per server of a mounted cifs or smb3 share (parsing
// name "file://H"), and a server its shares (parsing name "file://H/S", file-system folders).
#include <mutex>

#include "sys_posix/zelvo/posix_path.h"
#include "sys_posix/zelvo/shellnamespace.h"
#include "zelvo/basearray.h"

namespace zelvo
{

namespace
{

// Picks the provider that answers for the shell roots and walks its folders: a caller gets the
// installed provider, or the Linux one when none is set, asks it for a root folder, enumerates
// that and passes items back to the folder for names, attributes or binding. Network items are
// made afresh from the mount list at each enumeration; a folder keeps only its host. The network
// methods cast an item to NetworkItem unchecked, so an item must go back to the kind of folder
// that made it. The lock covers the g_provider pointer, not calls on the provider.
std::mutex g_providerLock;
// Holds one counted reference while set; null means that the Linux provider answers.
ShellNamespaceProvider* g_provider = nullptr;

// A list of items handed out one by one.
class ListEnumerator : public ShellEnumerator
{
public:
    BaseArray<ShellRef<ShellItem>> items;
    Int next = 0;

    // At the end the caller's item is left as it was and next stays put, so further calls keep
    // answering SHELL_S_FALSE.
    Int32 Next(ShellRef<ShellItem>& item) override
    {
        if (next >= items.GetCount())
            return SHELL_S_FALSE;
        item = items[next++];
        return SHELL_S_OK;
    }
};

// A server or a share of the network folder.
class NetworkItem : public ShellItem
{
public:
    String host;
    // Empty on a server. The folder methods tell a server from a share by this alone.
    String share;
};

// A strict order: equal texts give false both ways, so the search in EnumObjects stops on an equal
// name instead of passing it.
Bool Before(const String& a, const String& b)
{
    return a.ComparePart(b, CompareMode::BYTEWISE) == COMPARERESULT::LESS;
}

// The folder of the servers (host empty) or of one server's shares.
class NetworkFolder : public ShellFolder
{
public:
    String host;

    Int32 EnumObjects(UInt32, ShellRef<ShellEnumerator>& enumerator) override
    {
        BaseArray<MountedShare> shares;
        if (!ListMountedShares(shares))
            return SHELL_E_OUTOFMEMORY;
        // The names of this level, each once, in byte order.
        BaseArray<String> names;
        for (const MountedShare& mounted : shares)
        {
            if (!host.IsEmpty() && !mounted.host.IsEqual(host))
                continue;
            const String& name = host.IsEmpty() ? mounted.host : mounted.share;
            // Sorted insertion that drops repeats. With names {"a", "c"}, "b" stops at index 1 and
            // goes between them; another "c" also stops at 1, is found equal and is skipped. A
            // server with several mounted shares therefore appears once.
            Int at = 0;
            while (at < names.GetCount() && Before(names[at], name))
                ++at;
            if (at < names.GetCount() && names[at].IsEqual(name))
                continue;
            String* slot = names.Insert(at);
            if (!slot)
                return SHELL_E_OUTOFMEMORY;
            *slot = name;
        }
        auto* list = new (std::nothrow) ListEnumerator();
        if (!list)
            return SHELL_E_OUTOFMEMORY;
        // From here the reference owns the list, so an early return frees it together with the
        // items already added.
        ShellRef<ShellEnumerator> made = ShellRef<ShellEnumerator>::Adopt(list);
        for (const String& name : names)
        {
            auto* item = new (std::nothrow) NetworkItem();
            // Append is tried only for an existing item, so a null slot stands for either failure.
            // An item without a slot has no owner yet and must be released by hand.
            ShellRef<ShellItem>* slot = item ? list->items.Append() : nullptr;
            if (!slot)
            {
                if (item)
                    item->Release();
                return SHELL_E_OUTOFMEMORY;
            }
            *slot = ShellRef<ShellItem>::Adopt(item);
            // At the top level the name is the host. Inside the server "nas", the name "media"
            // gives host "nas" and share "media".
            item->host = host.IsEmpty() ? name : host;
            if (!host.IsEmpty())
                item->share = name;
        }
        // The caller's reference is set only when the list is complete; a failure leaves it
        // untouched.
        enumerator = std::move(made);
        return SHELL_S_OK;
    }

    Int32 GetAttributesOf(const ShellItem& item, UInt32& attributes) override
    {
        const auto& network = static_cast<const NetworkItem&>(item);
        UInt32 own = SHELL_ATTR_FOLDER | SHELL_ATTR_HASSUBFOLDER | SHELL_ATTR_FILESYSANCESTOR;
        if (!network.share.IsEmpty())
            own |= SHELL_ATTR_FILESYSTEM;
        // The caller passes in the bits it asks about, and bits the item lacks are cleared. FOLDER
        // and FILESYSTEM asked of a server come back as FOLDER alone.
        attributes &= own;
        return SHELL_S_OK;
    }

    Int32 GetDisplayNameOf(const ShellItem& item, UInt32 form, String& name) override
    {
        const auto& network = static_cast<const NetworkItem&>(item);
        if ((form & SHELL_NAME_FORPARSING) == 0)
        {
            name = network.share.IsEmpty() ? network.host : network.share;
            return SHELL_S_OK;
        }
        // Built in a local text, so a failed append leaves name unchanged.
        String text = StringFromCString("file://");
        if (!text.Append(network.host))
            return SHELL_E_OUTOFMEMORY;
        if (!network.share.IsEmpty() && (!text.AppendUtf8("/") || !text.Append(network.share)))
            return SHELL_E_OUTOFMEMORY;
        name = std::move(text);
        return SHELL_S_OK;
    }

    Int32 BindToFolder(const ShellItem& item, ShellRef<ShellFolder>& folder) override
    {
        const auto& network = static_cast<const NetworkItem&>(item);
        // A share is a file-system folder: the file Urls reach it.
        if (!network.share.IsEmpty())
            return SHELL_E_NOTIMPL;
        auto* made = new (std::nothrow) NetworkFolder();
        if (!made)
            return SHELL_E_OUTOFMEMORY;
        // The non-empty host makes the new folder list this server's shares instead of the
        // servers.
        made->host = network.host;
        folder = ShellRef<ShellFolder>::Adopt(made);
        return SHELL_S_OK;
    }

    Int32 BindToStream(const ShellItem&, ShellRef<ShellStream>&) override { return SHELL_E_NOTIMPL; }
    Int32 GetDetailsEx(const ShellItem&, SHELLDETAIL, ShellVariant&) override { return SHELL_E_NOTIMPL; }
};

// A folder without items.
class EmptyFolder : public ShellFolder
{
public:
    Int32 EnumObjects(UInt32, ShellRef<ShellEnumerator>& enumerator) override
    {
        auto* list = new (std::nothrow) ListEnumerator();
        if (!list)
            return SHELL_E_OUTOFMEMORY;
        enumerator = ShellRef<ShellEnumerator>::Adopt(list);
        return SHELL_S_OK;
    }
    // This folder hands out no items, so one passed to these methods belongs elsewhere and is
    // refused.
    Int32 GetAttributesOf(const ShellItem&, UInt32&) override { return SHELL_E_INVALIDARG; }
    Int32 GetDisplayNameOf(const ShellItem&, UInt32, String&) override { return SHELL_E_INVALIDARG; }
    Int32 BindToFolder(const ShellItem&, ShellRef<ShellFolder>&) override { return SHELL_E_INVALIDARG; }
    Int32 BindToStream(const ShellItem&, ShellRef<ShellStream>&) override { return SHELL_E_INVALIDARG; }
    Int32 GetDetailsEx(const ShellItem&, SHELLDETAIL, ShellVariant&) override { return SHELL_E_INVALIDARG; }
};

class LinuxProvider : public ShellNamespaceProvider
{
public:
    Int32 GetRootFolder(Int32 root, ShellRef<ShellFolder>& folder) override
    {
        ShellFolder* made = nullptr;
        if (root == SHELL_ROOT_DRIVES)
            made = new (std::nothrow) EmptyFolder();
        else if (root == SHELL_ROOT_NETWORK)
            made = new (std::nothrow) NetworkFolder();
        else
            return SHELL_E_INVALIDARG;
        if (!made)
            return SHELL_E_OUTOFMEMORY;
        folder = ShellRef<ShellFolder>::Adopt(made);
        return SHELL_S_OK;
    }
};

} // namespace

void SetShellNamespaceProvider(ShellRef<ShellNamespaceProvider> provider)
{
    ShellNamespaceProvider* previous = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_providerLock);
        previous = g_provider;
        // Counted for g_provider before the old reference is dropped, so installing the same
        // provider again cannot bring its count to zero. A null provider brings the Linux one
        // back.
        if (provider)
            provider->AddReference();
        g_provider = provider.Get();
    }
    // Released after the lock is gone: a provider whose destructor called back into these
    // functions would otherwise deadlock on the mutex.
    if (previous)
        previous->Release();
}

ShellRef<ShellNamespaceProvider> GetShellNamespaceProvider()
{
    {
        // The caller's reference is taken under the lock, so another thread cannot replace and
        // release the provider in between.
        std::lock_guard<std::mutex> guard(g_providerLock);
        if (g_provider)
            return ShellRef<ShellNamespaceProvider>::Share(g_provider);
    }
    return GetLinuxShellNamespaceProvider();
}

ShellRef<ShellNamespaceProvider> GetLinuxShellNamespaceProvider()
{
    // Never released: the provider has no state and outlives every walker.
    static LinuxProvider* const provider = new LinuxProvider();
    return ShellRef<ShellNamespaceProvider>::Share(provider);
}

} // namespace zelvo
