// The "mem" scheme of the IO tests (see memscheme.h).
#include "memscheme.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "zelvo/componentobject.h"
#include "zelvo/errorbase.h"
#include "zelvo/ioerror.h"
#include "zelvo/iohandler.h"
#include "zelvo/module.h"

using namespace zelvo;

namespace memtest
{

// constinit makes the compiler reject a run-time initializer, so the module info is complete
// before any static constructor runs, in whichever file. The registration at the end of the file
// can therefore refer to it regardless of initialization order.
constinit ModuleInfo g_ioTestModule = MakeModuleInfo(Id::FromLiteral("net.zelvo.test.io"), 0, &g_zelvo);

// The functions below pass these definitions to Create before the registration macros near the end
// name them, so they are declared ahead. The handler component is not used above its registration
// and needs no such line.
extern constinit ComponentDefinition g_memConnectionComponent;
extern constinit ComponentDefinition g_memInputComponent;
extern constinit ComponentDefinition g_memOutputComponent;
extern constinit ComponentDefinition g_memBrowseComponent;

// The file system outlives a single test, so a field added to it has to be reset here as well, or
// one test's plan or counter carries over into the next.
void MemFileSystem::Clear()
{
    std::lock_guard<std::mutex> guard(lock);
    nodes.clear();
    blockSize = 10;
    failReadAfterBlocks = -1;
    failDelete.clear();
    inputOpens = outputOpens = inputCloses = outputCloses = 0;
    deleted.clear();
    onOpenInput = nullptr;
    onDelete = nullptr;
}

void MemFileSystem::AddFile(const std::string& path, const std::string& content)
{
    std::lock_guard<std::mutex> guard(lock);
    // operator[] reuses a node that already has this path. Its kind and bytes are replaced, while
    // attributes and times set earlier stay until the node is deleted or Clear runs.
    Node& node = nodes[path];
    node.kind = KIND::FILE;
    node.bytes = content;
}

void MemFileSystem::AddFolder(const std::string& path)
{
    std::lock_guard<std::mutex> guard(lock);
    nodes[path].kind = KIND::DIRECTORY;
}

void MemFileSystem::AddLink(const std::string& path)
{
    std::lock_guard<std::mutex> guard(lock);
    nodes[path].kind = KIND::LINK;
}

bool MemFileSystem::Has(const std::string& path)
{
    std::lock_guard<std::mutex> guard(lock);
    return nodes.count(path) != 0;
}

std::string MemFileSystem::Bytes(const std::string& path)
{
    std::lock_guard<std::mutex> guard(lock);
    auto found = nodes.find(path);
    // The marker text tells a missing node from an empty file, which gives "". The bytes are
    // returned as a copy, so the caller can compare them after the lock is released.
    return found == nodes.end() ? std::string("<none>") : found->second.bytes;
}

MemFileSystem& Fs()
{
    // A function-local static is built on the first call, and the language makes that safe when
    // threads race for it. Every connection and stream reaches its nodes, plans and counters
    // through this one object.
    static MemFileSystem fs;
    return fs;
}

Url MemUrl(const std::string& path)
{
    Url url;
    // A failed EXPECT marks the test as failed but does not stop it, so the Url is returned even
    // when the scheme or path could not be set.
    EXPECT_TRUE(url.SetScheme(Id::FromLiteral("mem")));
    EXPECT_TRUE(url.SetPath(StringFromCString(path.c_str()), false));
    return url;
}

namespace
{

template <typename F> const void* Fn(F function)
{
    // The cast drops the function's type so that one table can hold different signatures. The
    // compiler can then no longer compare a function with its slot: parameters, constness and
    // return type have to be matched to the interface by hand.
    return reinterpret_cast<const void*>(function);
}

std::string PathOf(const Url& url)
{
    // An empty result has two causes: the Url has no path, or GetCString failed. A caller that
    // must tell them apart also looks at the Url's path, as ConnectionOpenInput does.
    BaseArray<Char> bytes;
    if (!url.GetPath().GetCString(bytes))
        return std::string();
    return std::string(bytes.GetFirst(), size_t(bytes.GetCount()));
}

// T is deduced from the caller's data pointer, so the pointer's type has to be the one given to
// SetComponentDataOperations for that component. The class id must match a ZELVO_CLASS_REGISTER
// entry below whose list contains the component. Callers fill in data while the returned reference
// still holds the object.
template <typename T> Result<ObjectRef> Create(const char* classId, ComponentDefinition& component, T*& data)
{
    Id id = {};
    if (!Id::Init(id, classId, -1, false))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    return CreateWithComponent(id, component, data);
}

// ---- Streams.

struct MemInputData
{
    void* self = nullptr;
    // The stream owns a copy of the bytes, so overwriting or deleting the node after the open does
    // not change what is read.
    std::string bytes;
    Int64 position = 0;
    int blocks = 0;
    bool closed = false;
};

Result<Int64> InputLength(void* at)
{
    return Int64(static_cast<MemInputData*>(at)->bytes.size());
}
Result<Int64> InputPosition(void* at)
{
    return static_cast<MemInputData*>(at)->position;
}
Result<void> InputClose(void* at)
{
    auto* data = static_cast<MemInputData*>(at);
    // The flag makes repeated closes count once, so a test can compare inputCloses with
    // inputOpens.
    if (!data->closed)
    {
        data->closed = true;
        std::lock_guard<std::mutex> guard(Fs().lock);
        ++Fs().inputCloses;
    }
    return OK;
}
Result<Int64> InputReadEOS(void* at, const Block<Char>& target)
{
    auto* data = static_cast<MemInputData*>(at);
    Int64 block = 0;
    int failAfter = 0;
    {
        // The plan is copied out under the lock and the lock released before the bytes are copied.
        // It is read anew on each call, so a test can change it in the middle of a stream.
        std::lock_guard<std::mutex> guard(Fs().lock);
        block = Fs().blockSize;
        failAfter = Fs().failReadAfterBlocks;
    }
    // The planned failure is checked before the end of the bytes. With 25 bytes, blockSize 10 and
    // a large enough target, the reads give 10, 10, 5 and 0. With failReadAfterBlocks at 2, the
    // third call finds blocks equal to 2 and fails. A 20-byte stream under that plan also fails on
    // its third call instead of returning 0, and a plan of 0 fails the first call.
    if (failAfter >= 0 && data->blocks >= failAfter)
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "mem read failed");
    const Int64 rest = Int64(data->bytes.size()) - data->position;
    // The smallest of target size, bytes left and block size wins. An empty target gives 0 just
    // like the end of the bytes, and such a call does not add to blocks.
    Int64 count = std::min<Int64>({Int64(target.GetCount()), rest, block});
    if (count <= 0)
        return Int64(0);
    std::memcpy(target.GetFirst(), data->bytes.data() + data->position, size_t(count));
    data->position += count;
    ++data->blocks;
    return count;
}

// A function's position in the table selects the interface method it serves, so entries must keep
// the interface's order. A nullptr marks a slot that this component does not supply.
const void* const g_inputStreamFunctions[] = {Fn(&InputLength), Fn(&InputPosition), Fn(&InputClose),
                                              nullptr,           nullptr,             nullptr};
const void* const g_inputFunctions[] = {nullptr, Fn(&InputReadEOS), nullptr};
const ComponentMethods g_inputMethods[] = {
    {&BaseStreamInterface::_declaration, g_inputStreamFunctions, BaseStreamInterface::METHOD_COUNT},
    {&InputStreamInterface::_declaration, g_inputFunctions, InputStreamInterface::METHOD_COUNT}};
const EntityBase* const g_streamInputInterfaces[] = {&BaseStreamInterface::_declaration,
                                                     &InputStreamInterface::_declaration};

void SetupMemInput(ComponentDefinition& component)
{
    SetComponentMethods(component, g_streamInputInterfaces, 2, &BindComponentMethods<g_inputMethods, 2>);
    SetComponentDataOperations<MemInputData>(component);
    // Offset 0 is the place of self, the first member of MemInputData. A member put in front of it
    // would make this value wrong; the other data structs follow the same rule.
    component._selfPtrOffset = 0;
}

struct MemOutputData
{
    void* self = nullptr;
    std::string path;
    bool closed = false;
};

Result<Int64> OutputLength(void* at)
{
    // Bytes takes Fs().lock itself and std::mutex is not recursive, so this must not be called
    // with the lock held. The length comes from the node because the stream keeps only a path and
    // no buffer.
    return Int64(Fs().Bytes(static_cast<MemOutputData*>(at)->path).size());
}
Result<void> OutputClose(void* at)
{
    auto* data = static_cast<MemOutputData*>(at);
    if (!data->closed)
    {
        data->closed = true;
        std::lock_guard<std::mutex> guard(Fs().lock);
        ++Fs().outputCloses;
    }
    return OK;
}
Bool OutputSeekSupported(const void*)
{
    return false;
}
Result<void> OutputSeek(void*, Int64)
{
    return CreateFunctionNotImplementedError(ZELVO_SOURCE_LOCATION);
}
Result<void> OutputWrite(void* at, const Block<const Char>& bytes)
{
    auto* data = static_cast<MemOutputData*>(at);
    if (data->closed)
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "closed");
    std::lock_guard<std::mutex> guard(Fs().lock);
    // Written bytes go straight into the node, so they are visible to Has, Bytes and new input
    // streams before the output is flushed or closed. That is why OutputFlush has nothing to do.
    Fs().nodes[data->path].bytes.append(bytes.GetFirst(), size_t(bytes.GetCount()));
    return OK;
}
Result<void> OutputFlush(void*)
{
    return OK;
}

// OutputLength fills both the length and the position slot: writes only append and seeking is
// refused, so the write position is the end of the node's bytes.
const void* const g_outputStreamFunctions[] = {Fn(&OutputLength),        Fn(&OutputLength), Fn(&OutputClose),
                                               Fn(&OutputSeekSupported), Fn(&OutputSeek),   nullptr};
const void* const g_outputFunctions[] = {Fn(&OutputWrite), Fn(&OutputFlush)};
const ComponentMethods g_outputMethods[] = {
    {&BaseStreamInterface::_declaration, g_outputStreamFunctions, BaseStreamInterface::METHOD_COUNT},
    {&OutputStreamInterface::_declaration, g_outputFunctions, OutputStreamInterface::METHOD_COUNT}};
const EntityBase* const g_streamOutputInterfaces[] = {&BaseStreamInterface::_declaration,
                                                      &OutputStreamInterface::_declaration};

void SetupMemOutput(ComponentDefinition& component)
{
    SetComponentMethods(component, g_streamOutputInterfaces, 2, &BindComponentMethods<g_outputMethods, 2>);
    SetComponentDataOperations<MemOutputData>(component);
    component._selfPtrOffset = 0;
}

// ---- The folder iterator.

struct MemBrowseData
{
    void* self = nullptr;
    Url base;
    std::vector<std::pair<std::string, IOBROWSEFLAGS>> entries;
    size_t index = 0;
};

Result<void> BrowseInit(void* at, const IoConnectionRef& connection, Int)
{
    // The matching entries are copied into the iterator, sorted by path because the map is. Nodes
    // can then be deleted while the iteration goes on without disturbing it. The lock is taken
    // only after PathOf has built the prefix, and it covers just the walk over the nodes.
    auto* data = static_cast<MemBrowseData*>(at);
    data->base = connection.GetUrl();
    data->entries.clear();
    data->index = 0;
    const std::string prefix = PathOf(data->base) + "/";
    std::lock_guard<std::mutex> guard(Fs().lock);
    for (const auto& [path, node] : Fs().nodes)
    {
        // Only direct children pass. For the folder "a" the prefix is "a/": "a/b" is listed, "ab"
        // and "a" itself lack the prefix, and "a/b/c" has a further slash after it.
        if (path.compare(0, prefix.size(), prefix) != 0 || path.find('/', prefix.size()) != std::string::npos)
            continue;
        IOBROWSEFLAGS flags = node.kind == KIND::FILE ? IOBROWSEFLAGS::NONE
                              : node.kind == KIND::DIRECTORY
                                  ? IOBROWSEFLAGS::IS_DIRECTORY
                                  // A link to a folder reports both, so the deletion must look at IS_LINK.
                                  : IOBROWSEFLAGS::IS_LINK | IOBROWSEFLAGS::IS_DIRECTORY;
        data->entries.emplace_back(path, flags);
    }
    return OK;
}
const Url& BrowseBasePath(const void* at)
{
    return static_cast<const MemBrowseData*>(at)->base;
}
Result<void> BrowseReset(void* at)
{
    static_cast<MemBrowseData*>(at)->index = 0;
    return OK;
}
Result<void> BrowseNext(void* at)
{
    auto* data = static_cast<MemBrowseData*>(at);
    // The index stops at the number of entries, so further calls past the end do nothing. Since
    // Init and Reset put it on the first entry, a loop asks HasEntry before its first Next.
    if (data->index < data->entries.size())
        ++data->index;
    return OK;
}
Bool BrowseHasEntry(const void* at)
{
    const auto* data = static_cast<const MemBrowseData*>(at);
    return data->index < data->entries.size();
}
Url BrowseCurrent(const void* at)
{
    const auto* data = static_cast<const MemBrowseData*>(at);
    return data->index < data->entries.size() ? MemUrl(data->entries[data->index].first) : Url();
}
IOBROWSEFLAGS BrowseFlags(const void* at)
{
    const auto* data = static_cast<const MemBrowseData*>(at);
    return data->index < data->entries.size() ? data->entries[data->index].second : IOBROWSEFLAGS::NONE;
}

const void* const g_browseFunctions[] = {Fn(&BrowseInit),    Fn(&BrowseBasePath), Fn(&BrowseReset), Fn(&BrowseNext),
                                         Fn(&BrowseHasEntry), Fn(&BrowseCurrent), Fn(&BrowseFlags), nullptr,
                                         nullptr,            nullptr,             nullptr};
// The assertion catches a table that is too short or too long after the interface changes. It does
// not notice two entries that were swapped.
static_assert(std::size(g_browseFunctions) == IoBrowseInterface::METHOD_COUNT);
const ComponentMethods g_browseMethods[] = {
    {&IoBrowseInterface::_declaration, g_browseFunctions, IoBrowseInterface::METHOD_COUNT}};
const EntityBase* const g_browseInterfaces[] = {&IoBrowseInterface::_declaration};

void SetupMemBrowse(ComponentDefinition& component)
{
    SetComponentMethods(component, g_browseInterfaces, 1, &BindComponentMethods<g_browseMethods, 1>);
    SetComponentDataOperations<MemBrowseData>(component);
    component._selfPtrOffset = 0;
}

// ---- The connection.

struct MemConnectionData
{
    void* self = nullptr;
    Url url;
};

const Url& UrlOf(const void* at)
{
    return static_cast<const MemConnectionData*>(at)->url;
}

const Url& ConnectionUrl(const void* at)
{
    return UrlOf(at);
}

Result<IoBrowseRef> ConnectionBrowse(void* at, Int flags)
{
    MemBrowseData* data = nullptr;
    Result<ObjectRef> made = Create("net.zelvo.test.class.membrowse", g_memBrowseComponent, data);
    if (!made)
        return made.GetError();
    IoBrowseRef browse(std::move(made.GetValue()));
    // The iterator receives a reference made from self, the connection's own object pointer, and
    // BrowseInit takes the base Url from it. A failed Init drops the new iterator when this
    // function returns.
    Result<void> initialized =
        browse.Init(IoConnectionRef(ObjectRef::Share(static_cast<MemConnectionData*>(at)->self)), flags);
    if (!initialized)
        return initialized.GetError();
    return browse;
}

Result<InputStreamRef> ConnectionOpenInput(void* at, OPENSTREAMFLAGS)
{
    const std::string path = PathOf(UrlOf(at));
    // An empty text for a populated path means that the conversion failed. Without this check it
    // would be reported as a file that cannot be opened.
    if (path.empty() && UrlOf(at).GetPath().IsPopulated())
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    // The hook runs before the lookup, so it can add, change or remove the node and this open sees
    // the result. It may call Has or AddFile, which would deadlock if the lock were held here.
    if (Fs().onOpenInput)
        Fs().onOpenInput(path);
    std::string bytes;
    {
        // The inner scope ends the lock before CreateMemInputStream, which takes it again to count
        // the open. Folders and links fail here like missing nodes and are not counted.
        std::lock_guard<std::mutex> guard(Fs().lock);
        auto found = Fs().nodes.find(path);
        if (found == Fs().nodes.end() || found->second.kind != KIND::FILE)
            return IoErrorWithUrl(ZELVO_SOURCE_LOCATION, UrlOf(at), "Couldn't open file.");
        bytes = found->second.bytes;
    }
    return CreateMemInputStream(bytes);
}

Result<OutputStreamRef> ConnectionOpenOutput(void* at, OPENSTREAMFLAGS)
{
    MemOutputData* data = nullptr;
    // The stream is created before the node is touched, so a failure here leaves the old content
    // as it was. Once it succeeds, the node is emptied at the open, not at the first write.
    Result<ObjectRef> made = Create("net.zelvo.test.class.memoutput", g_memOutputComponent, data);
    if (!made)
        return made.GetError();
    data->path = PathOf(UrlOf(at));
    std::lock_guard<std::mutex> guard(Fs().lock);
    Node& node = Fs().nodes[data->path];
    node.kind = KIND::FILE;
    node.bytes.clear();
    ++Fs().outputOpens;
    return OutputStreamRef(std::move(made.GetValue()));
}

IODETECT ConnectionDetect(void* at)
{
    const std::string path = PathOf(UrlOf(at));
    std::lock_guard<std::mutex> guard(Fs().lock);
    auto found = Fs().nodes.find(path);
    // Only nodes entered by their own path count. If "a/b" exists but "a" was never added, "a" is
    // reported as nonexistent.
    if (found == Fs().nodes.end())
        return IODETECT::NONEXISTENT;
    return found->second.kind == KIND::FILE        ? IODETECT::FILE
           : found->second.kind == KIND::DIRECTORY ? IODETECT::DIRECTORY
                                                   : IODETECT::LINK;
}

Result<IOATTRIBUTES> ConnectionGetAttributes(void* at)
{
    std::lock_guard<std::mutex> guard(Fs().lock);
    auto found = Fs().nodes.find(PathOf(UrlOf(at)));
    if (found == Fs().nodes.end() || found->second.attributes == IOATTRIBUTES::NONE)
        return CreateFunctionNotImplementedError(ZELVO_SOURCE_LOCATION);
    return found->second.attributes;
}

Result<void> ConnectionSetAttributes(void* at, IOATTRIBUTES values, IOATTRIBUTES mask)
{
    std::lock_guard<std::mutex> guard(Fs().lock);
    Node& node = Fs().nodes[PathOf(UrlOf(at))];
    // Bits outside the mask keep their value. With attributes 0101, mask 0011 and values 0010, the
    // first part leaves 0100 and the result is 0110. Setting a path without a node creates an
    // empty file there.
    node.attributes = (node.attributes & ~mask) | (values & mask);
    return OK;
}

Result<UniversalDateTime> ConnectionGetTime(void* at, IOTIMEMODE mode)
{
    std::lock_guard<std::mutex> guard(Fs().lock);
    auto found = Fs().nodes.find(PathOf(UrlOf(at)));
    // One flag covers all three times. After a single ConnectionSetTime the other modes answer
    // with timestamp 0 instead of the error.
    if (found == Fs().nodes.end() || !found->second.hasTimes)
        return CreateFunctionNotImplementedError(ZELVO_SOURCE_LOCATION);
    return UniversalDateTime::FromUnixTimestamp(found->second.times[int(mode)]);
}

Result<void> ConnectionSetTime(void* at, IOTIMEMODE mode, const UniversalDateTime& time)
{
    std::lock_guard<std::mutex> guard(Fs().lock);
    Node& node = Fs().nodes[PathOf(UrlOf(at))];
    node.hasTimes = true;
    node.times[int(mode)] = Int64(time._timestamp);
    return OK;
}

Result<void> ConnectionDelete(void* at, Bool)
{
    const std::string path = PathOf(UrlOf(at));
    // The hook runs outside the lock and before the checks, so it is also called for a delete that
    // then fails.
    if (Fs().onDelete)
        Fs().onDelete(path);
    std::lock_guard<std::mutex> guard(Fs().lock);
    auto found = Fs().nodes.find(path);
    if (found == Fs().nodes.end() || path == Fs().failDelete)
        return IoErrorWithUrl(ZELVO_SOURCE_LOCATION, UrlOf(at), "mem delete failed");
    if (found->second.kind == KIND::DIRECTORY)
    {
        // A folder is deleted only when nothing lies below it, at any depth: "a/b/c" alone keeps
        // "a" from being deleted, "ab" does not. A recursive delete therefore has to remove the
        // contents first.
        const std::string prefix = path + "/";
        for (const auto& entry : Fs().nodes)
            if (entry.first.compare(0, prefix.size(), prefix) == 0)
                return IoErrorWithUrl(ZELVO_SOURCE_LOCATION, UrlOf(at), "mem folder not empty");
    }
    // Failed deletes return before this point, so the deleted list holds successful ones only, in
    // the order they happened.
    Fs().nodes.erase(found);
    Fs().deleted.push_back(path);
    return OK;
}

const void* const g_connectionFunctions[] = {
    Fn(&ConnectionUrl),  Fn(&ConnectionBrowse),  Fn(&ConnectionOpenInput), Fn(&ConnectionOpenOutput),
    nullptr,             nullptr,                Fn(&ConnectionDetect),    Fn(&ConnectionGetAttributes),
    Fn(&ConnectionSetAttributes), Fn(&ConnectionGetTime), Fn(&ConnectionSetTime), Fn(&ConnectionDelete),
    nullptr,             nullptr,                nullptr,                  nullptr,
    nullptr,             nullptr,                nullptr};
static_assert(std::size(g_connectionFunctions) == IoConnectionInterface::METHOD_COUNT);
const ComponentMethods g_connectionMethods[] = {
    {&IoConnectionInterface::_declaration, g_connectionFunctions, IoConnectionInterface::METHOD_COUNT}};
const EntityBase* const g_connectionInterfaces[] = {&IoConnectionInterface::_declaration};

void SetupMemConnection(ComponentDefinition& component)
{
    SetComponentMethods(component, g_connectionInterfaces, 1, &BindComponentMethods<g_connectionMethods, 1>);
    SetComponentDataOperations<MemConnectionData>(component);
    component._selfPtrOffset = 0;
}

// ---- The handler.

constexpr Id MEM = Id::FromLiteral("mem");

const Id& MemScheme(const void*)
{
    // The result is a reference, so the id has to be an object that outlives the call, which the
    // namespace constant does.
    return MEM;
}

Result<IoConnectionRef> MemOpenConnection(const void*, const Url& url)
{
    // Whether the path names a node is not checked here. A connection to a missing path is needed
    // to create a file there, and each operation looks the node up for itself.
    MemConnectionData* data = nullptr;
    Result<ObjectRef> made = Create("net.zelvo.test.class.memconnection", g_memConnectionComponent, data);
    if (!made)
        return made.GetError();
    data->url = url;
    return IoConnectionRef(std::move(made.GetValue()));
}

const void* const g_handlerFunctions[] = {Fn(&MemScheme), nullptr, nullptr, nullptr, nullptr,
                                          nullptr,        Fn(&MemOpenConnection), nullptr, nullptr, nullptr};
static_assert(std::size(g_handlerFunctions) == IoHandlerInterface::METHOD_COUNT);
const ComponentMethods g_handlerMethods[] = {
    {&IoHandlerInterface::_declaration, g_handlerFunctions, IoHandlerInterface::METHOD_COUNT}};
const EntityBase* const g_handlerInterfaces[] = {&IoHandlerInterface::_declaration};

void SetupMemHandler(ComponentDefinition& component)
{
    // The handler functions ignore their object pointer, so no data type and no self offset are
    // set up.
    SetComponentMethods(component, g_handlerInterfaces, 1, &BindComponentMethods<g_handlerMethods, 1>);
}

} // namespace

// Each of the first four ids is repeated as a class id in the class registrations below, and the
// Create calls use the same text. The handler has no class; its component goes directly to
// RegisterIoHandler.
ZELVO_COMPONENT_REGISTER(g_memConnectionComponent, "net.zelvo.test.class.memconnection", &SetupMemConnection);
ZELVO_COMPONENT_REGISTER(g_memInputComponent, "net.zelvo.test.class.meminput", &SetupMemInput);
ZELVO_COMPONENT_REGISTER(g_memOutputComponent, "net.zelvo.test.class.memoutput", &SetupMemOutput);
ZELVO_COMPONENT_REGISTER(g_memBrowseComponent, "net.zelvo.test.class.membrowse", &SetupMemBrowse);
ZELVO_COMPONENT_REGISTER(g_memHandlerComponent, "net.zelvo.test.iohandler.mem", &SetupMemHandler);

namespace
{
// Each list puts the library's base components ahead of the mem component and ends with nullptr,
// which has to stay last.
ComponentDefinition* const g_connectionClass[] = {&g_dataDictionaryObjectComponent, &g_ioConnectionBaseComponent,
                                                  &g_memConnectionComponent, nullptr};
ComponentDefinition* const g_inputClass[] = {&g_dataDictionaryObjectComponent, &g_inputStreamBaseComponent,
                                             &g_memInputComponent, nullptr};
ComponentDefinition* const g_outputClass[] = {&g_dataDictionaryObjectComponent, &g_outputStreamBaseComponent,
                                              &g_memOutputComponent, nullptr};
ComponentDefinition* const g_browseClass[] = {&g_ioBrowseBaseComponent, &g_memBrowseComponent, nullptr};
} // namespace

ZELVO_CLASS_REGISTER(g_memConnectionClass, "net.zelvo.test.class.memconnection", CLASS_KIND::NORMAL,
                     g_connectionClass);
ZELVO_CLASS_REGISTER(g_memInputClass, "net.zelvo.test.class.meminput", CLASS_KIND::NORMAL, g_inputClass);
ZELVO_CLASS_REGISTER(g_memOutputClass, "net.zelvo.test.class.memoutput", CLASS_KIND::NORMAL, g_outputClass);
ZELVO_CLASS_REGISTER(g_memBrowseClass, "net.zelvo.test.class.membrowse", CLASS_KIND::NORMAL, g_browseClass);

Result<InputStreamRef> CreateMemInputStream(const std::string& bytes)
{
    MemInputData* data = nullptr;
    Result<ObjectRef> made = Create("net.zelvo.test.class.meminput", g_memInputComponent, data);
    if (!made)
        return made.GetError();
    data->bytes = bytes;
    // The open is counted only after the object exists, so a failed creation leaves inputOpens
    // alone. A caller must not hold the lock.
    std::lock_guard<std::mutex> guard(Fs().lock);
    ++Fs().inputOpens;
    return InputStreamRef(std::move(made.GetValue()));
}

RegistrationHandle RegisterMemHandler()
{
    Result<RegistrationHandle> made =
        RegisterIoHandler(Id::FromLiteral("net.zelvo.iohandler.test.mem"), g_memHandlerComponent);
    EXPECT_TRUE(made);
    // On failure the test is marked as failed and goes on with an empty handle. The caller has to
    // keep the returned handle for as long as it uses mem Urls.
    return made ? std::move(made.GetValue()) : RegistrationHandle();
}

} // namespace memtest

ZELVO_STATIC_REGISTER(memtest::g_ioTestModule, nullptr, nullptr, {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"},
                      {zelvo::g_ioHandlerBaseClassDefinition, "zelvo/iohandler.h"})
