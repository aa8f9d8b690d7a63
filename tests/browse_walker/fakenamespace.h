// An in-memory namespace provider for the walker's tests: a tree of folders and files with bytes, attributes,
// details and failures set by the test, and counters of the calls the walker makes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "sys_posix/zelvo/posix_browse_pipl.h"
#include "sys_posix/zelvo/shellnamespace.h"
#include "zelvo/errortypes.h"
#include "zelvo/iobrowse.h"
#include "zelvo/ioerror.h"
#include "zelvo/string.h"

namespace walkertest
{

using namespace zelvo;

// Serves a tree of nodes through the shell interfaces and counts selected calls. InstalledFake
// installs a provider whose root folder hands out enumerators; these wrap child nodes in items,
// and a folder binds such an item to a subfolder or a stream. The objects share the nodes, so a
// change a test makes to a node shows in the next call that reads it. They also refer to the
// single Counters object of InstalledFake, which therefore has to outlive them. The counters are
// atomic, as walkers may run on several threads, but the nodes have no lock.
struct Counters
{
    std::atomic<int> enumObjects{0};
    std::atomic<int> reads{0};
    std::atomic<int> seeks{0};
    std::atomic<int> details{0};
};

// GetDetailsEx hands out value and returns code, so a test can make one property fail while the
// others still answer. The value is delivered even with a failing code.
struct FakeDetail
{
    Int32 code = SHELL_S_OK;
    ShellVariant value;
};

// One type serves for folders and files; the attribute bits decide. The folder bit lets an item
// bind to a folder and the stream bit to a stream, and a node may have both.
struct FakeNode
{
    std::string name;
    std::string parsingName;
    UInt32 attributes = 0;
    // Fails both forms of the name, the display name and the parsing name.
    Bool failDisplayName = false;
    std::string bytes;
    FakeDetail size;
    FakeDetail created;
    FakeDetail modified;
    FakeDetail accessed;
    // The answers of the file's stream calls (S_OK: they work).
    Int32 statCode = SHELL_S_OK;
    Int32 readCode = SHELL_S_OK;
    // EnumObjects of this folder answers this code without an enumerator (S_OK: a normal listing).
    Int32 enumCode = SHELL_S_OK;
    // The order here is the order of the listing. Enumerators read this vector by index as they go
    // instead of taking a copy.
    std::vector<std::shared_ptr<FakeNode>> children;

    // Returns the new child, so that a test can go on to fill it. Names are not compared: adding
    // "a" twice lists two entries.
    std::shared_ptr<FakeNode> Add(const std::string& childName, UInt32 childAttributes, const std::string& content = "")
    {
        auto child = std::make_shared<FakeNode>();
        child->name = childName;
        child->parsingName = "fake:" + childName;
        child->attributes = childAttributes;
        child->bytes = content;
        // The size property is set once from the content, so "x" gives 1. A later change of bytes
        // alters what Stat reports, but not this value.
        child->size.value.type = SHELL_VT_UI8;
        child->size.value.ui8 = content.size();
        children.push_back(child);
        return child;
    }
};

inline std::string Text(const String& text)
{
    BaseArray<Char> bytes;
    // A failed conversion gives a text that a comparison with the expected name will show, instead
    // of an empty one that might pass unnoticed.
    if (!text.GetCString(bytes))
        return "<no text>";
    return std::string(bytes.GetFirst(), size_t(bytes.GetCount()));
}

inline Url U(const char* text)
{
    Result<Url> url = Url::FromString(StringFromCString(text));
    EXPECT_TRUE(url) << text;
    // EXPECT_TRUE does not end the function, so a text that can't be parsed is reported and an
    // empty Url returned.
    return url ? url.GetValue() : Url();
}

// The texts of the current Urls of a listing of the folder, in the listing's order; basePath (when given)
// receives the text of the listing's base path.
inline std::vector<std::string> List(const Url& folder, std::string* basePath = nullptr)
{
    std::vector<std::string> entries;
    Result<IoBrowseRef> browse = folder.GetBrowseIterator(0);
    EXPECT_TRUE(browse) << (browse ? "" : Text(GetErrorObjectMessage(browse.GetError())));
    // The check above only records the failure; without this return the code below would ask a
    // failed result for its value.
    if (!browse)
        return entries;
    if (basePath)
        *basePath = Text(browse.GetValue().GetBasePath().ToString());
    for (int guard = 0; browse.GetValue().HasEntry() && guard < 100; ++guard)
    {
        entries.push_back(Text(browse.GetValue().GetCurrentPath().ToString()));
        EXPECT_TRUE(browse.GetValue().GetNext());
    }
    return entries;
}

// A copy of the shared object is refused for the component that has no copy operation.
inline void ExpectNotCopied(ObjectRef shared, const char* component)
{
    const std::string message =
        std::string("Component ") + component + " has members, but CopyFrom is not implemented!";
    // shared is taken by value, so while the caller keeps its own reference the object has two,
    // and making it writable calls for a copy.
    const Result<void*> copied = ObjectRef::MakeWritable(shared);
    ASSERT_FALSE(copied) << component;
    EXPECT_EQ(GetErrorKind(copied.GetError()), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED) << component;
    EXPECT_EQ(Text(GetErrorObjectMessage(copied.GetError())), message);
}

// Whether the error is an IO error (only those take a Url).
inline bool IsIoError(const Error& error)
{
    Error copy = error;
    // Sets the Url the error already has on a copy of it. The answer lies in whether the call
    // succeeds, and the caller's error stays unchanged.
    return bool(SetIoErrorUrl(copy, GetIoErrorUrl(error)));
}

inline String Str(const std::string& text)
{
    String result;
    (void)result.SetCString(text.data(), Int(text.size()));
    return result;
}

class FakeItem : public ShellItem
{
public:
    explicit FakeItem(std::shared_ptr<FakeNode> n) : node(std::move(n)) {}
    std::shared_ptr<FakeNode> node;
};

inline const FakeNode& NodeOf(const ShellItem& item)
{
    // The cast is not checked at run time, so the item has to be a FakeItem, as those from
    // FakeEnumerator are.
    return *static_cast<const FakeItem&>(item).node;
}

// Each stream has its own position, so two streams of one node read independently of each other.
class FakeStream : public ShellStream
{
public:
    FakeStream(std::shared_ptr<FakeNode> n, Counters& c) : node(std::move(n)), counters(c) {}
    Int32 Stat(UInt64& size) override
    {
        // The size is filled in even when statCode makes the call fail.
        size = node->bytes.size();
        return node->statCode;
    }
    Int32 Read(void* buffer, UInt32 count, UInt32& read) override
    {
        // Counted before the failure check, so a refused read counts too.
        ++counters.reads;
        if (node->readCode != SHELL_S_OK)
            return node->readCode;
        // With 5 bytes, position 3 and a count of 4, left is 2, so 2 bytes are copied and the
        // position becomes 5. The next read answers SHELL_S_OK with 0 bytes, which marks the end.
        const size_t left = position < node->bytes.size() ? node->bytes.size() - position : 0;
        read = UInt32(count < left ? count : left);
        node->bytes.copy(static_cast<char*>(buffer), read, position);
        position += read;
        return SHELL_S_OK;
    }
    Int32 Seek(Int64 offset, Int32 origin, UInt64& newPosition) override
    {
        ++counters.seeks;
        // An origin that is neither SET nor CUR counts from the end: with 10 bytes and an offset
        // of -3 the new position is 7.
        const Int64 base = origin == SHELL_SEEK_SET   ? 0
                           : origin == SHELL_SEEK_CUR ? Int64(position)
                                                      : Int64(node->bytes.size());
        // Checked before the position is changed, so a refused seek leaves the stream where it
        // was.
        if (base + offset < 0)
            return SHELL_E_INVALIDARG;
        position = size_t(base + offset);
        newPosition = position;
        return SHELL_S_OK;
    }
    std::shared_ptr<FakeNode> node;
    Counters& counters;
    size_t position = 0;
};

class FakeEnumerator : public ShellEnumerator
{
public:
    explicit FakeEnumerator(std::shared_ptr<FakeNode> n) : node(std::move(n)) {}
    Int32 Next(ShellRef<ShellItem>& item) override
    {
        // SHELL_S_FALSE marks the end of the listing, not a failure, and leaves item untouched.
        if (next >= node->children.size())
            return SHELL_S_FALSE;
        item = ShellRef<ShellItem>::Adopt(new FakeItem(node->children[next++]));
        return SHELL_S_OK;
    }
    std::shared_ptr<FakeNode> node;
    size_t next = 0;
};

class FakeFolder : public ShellFolder
{
public:
    FakeFolder(std::shared_ptr<FakeNode> n, Counters& c) : node(std::move(n)), counters(c) {}
    // The flags are ignored: folders and files are listed whatever the walker asks for. A call
    // that answers enumCode is counted as well.
    Int32 EnumObjects(UInt32, ShellRef<ShellEnumerator>& enumerator) override
    {
        ++counters.enumObjects;
        if (node->enumCode != SHELL_S_OK)
            return node->enumCode;
        enumerator = ShellRef<ShellEnumerator>::Adopt(new FakeEnumerator(node));
        return SHELL_S_OK;
    }
    Int32 GetAttributesOf(const ShellItem& item, UInt32& attributes) override
    {
        // attributes works both ways: it comes in as the mask of bits asked for and goes out with
        // those the node has. Asked for folder and stream, a plain file answers stream alone.
        attributes &= NodeOf(item).attributes;
        return SHELL_S_OK;
    }
    Int32 GetDisplayNameOf(const ShellItem& item, UInt32 form, String& name) override
    {
        const FakeNode& child = NodeOf(item);
        if (child.failDisplayName)
            return SHELL_E_FAIL;
        const std::string& text = (form & SHELL_NAME_FORPARSING) ? child.parsingName : child.name;
        if (!name.SetCString(text.data(), Int(text.size())))
            return SHELL_E_OUTOFMEMORY;
        return SHELL_S_OK;
    }
    Int32 BindToFolder(const ShellItem& item, ShellRef<ShellFolder>& folder) override
    {
        if ((NodeOf(item).attributes & SHELL_ATTR_FOLDER) == 0)
            return SHELL_E_NOTIMPL;
        // The subfolder gets the same counters, so calls are summed over the whole tree.
        folder = ShellRef<ShellFolder>::Adopt(new FakeFolder(static_cast<const FakeItem&>(item).node, counters));
        return SHELL_S_OK;
    }
    Int32 BindToStream(const ShellItem& item, ShellRef<ShellStream>& stream) override
    {
        if ((NodeOf(item).attributes & SHELL_ATTR_STREAM) == 0)
            return SHELL_E_NOTIMPL;
        stream = ShellRef<ShellStream>::Adopt(new FakeStream(static_cast<const FakeItem&>(item).node, counters));
        return SHELL_S_OK;
    }
    Int32 GetDetailsEx(const ShellItem& item, SHELLDETAIL detail, ShellVariant& value) override
    {
        ++counters.details;
        const FakeNode& child = NodeOf(item);
        // A detail other than size, created or modified falls through to the access time.
        const FakeDetail& row = detail == SHELLDETAIL::SIZE       ? child.size
                                : detail == SHELLDETAIL::CREATED  ? child.created
                                : detail == SHELLDETAIL::MODIFIED ? child.modified
                                                                  : child.accessed;
        value = row.value;
        return row.code;
    }
    std::shared_ptr<FakeNode> node;
    Counters& counters;
};

class FakeProvider : public ShellNamespaceProvider
{
public:
    FakeProvider(std::shared_ptr<FakeNode> r, Counters& c) : root(std::move(r)), counters(c) {}
    // The root id is ignored: each request gets a new folder object over the same root node.
    Int32 GetRootFolder(Int32, ShellRef<ShellFolder>& folder) override
    {
        folder = ShellRef<ShellFolder>::Adopt(new FakeFolder(root, counters));
        return SHELL_S_OK;
    }
    std::shared_ptr<FakeNode> root;
    Counters& counters;
};

// The walker as the tests make it: folders, files and storage listed, file-system items skipped, a folder
// without a stream a directory.
inline Bool WalkerSkip(UInt32 attributes)
{
    return (attributes & SHELL_ATTR_FILESYSTEM) != 0;
}
inline Bool WalkerDirectory(UInt32 attributes)
{
    // Both bits are masked out and compared with the folder bit alone, so an item with folder and
    // stream is no directory.
    return (attributes & (SHELL_ATTR_FOLDER | SHELL_ATTR_STREAM)) == SHELL_ATTR_FOLDER;
}
inline PidlBrowseState MakeWalker()
{
    // The attribute mask names each bit the two predicates test; the fake clears bits that were
    // not asked for, so one missing here would read as unset.
    return PidlBrowseState(SHELL_ROOT_DRIVES, SHELL_ENUM_FOLDERS | SHELL_ENUM_NONFOLDERS | SHELL_ENUM_STORAGE,
                           SHELL_ATTR_FILESYSTEM | SHELL_ATTR_FOLDER | SHELL_ATTR_STREAM, &WalkerSkip,
                           &WalkerDirectory);
}

// Installs a fake provider over a new tree for one scope, with an empty reuse cache before and after.
class InstalledFake
{
public:
    InstalledFake() : root(std::make_shared<FakeNode>())
    {
        // ShutDown empties the cache but also makes it refuse new bindings, so Reopen has to
        // follow.
        ReuseResourceCache::ShutDown();
        ReuseResourceCache::Reopen();
        SetShellNamespaceProvider(ShellRef<ShellNamespaceProvider>::Adopt(new FakeProvider(root, counters)));
    }
    ~InstalledFake()
    {
        // The provider is taken out before the cache is emptied. Both happen while the counters
        // still exist, since members are destroyed after the destructor's body.
        SetShellNamespaceProvider(ShellRef<ShellNamespaceProvider>());
        ReuseResourceCache::ShutDown();
        ReuseResourceCache::Reopen();
    }
    // The provider refers to the counters inside this object, so a copy would have counters that
    // nothing updates.
    InstalledFake(const InstalledFake&) = delete;
    InstalledFake& operator=(const InstalledFake&) = delete;

    std::shared_ptr<FakeNode> root;
    Counters counters;
};

} // namespace walkertest
