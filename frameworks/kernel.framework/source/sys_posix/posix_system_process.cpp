// Reference slots whose bit 0 is a spin lock, and the observables made in them on first use; the process
// objects of zelvo/systemprocess.h (children by posix_spawn, pidfds, the watch list, /proc readers) after them.
#include "zelvo/atomicref.h"

#include "zelvo/datatypelib.h"
#include "zelvo/entityreference.h"
#include "zelvo/errorbase.h"
#include "zelvo/madetypes.h"
#include "zelvo/parametric_type.h"
#include "zelvo/refcount.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/spinlock.h"

namespace zelvo
{

namespace
{

// A block's address has bit 0 clear, which leaves the bit free to mark a reader at work: a block
// at 0x1000 is stored as 0x1000 and reads 0x1001 while the slot is locked.
constexpr UIntPtr SLOT_LOCK = WeakRef::LOCK_BIT;

// The word must have its lock bit clear, or the pointer would be one byte off. Replace passes the
// word its exchange succeeded on, which had passed that test.
void* BlockOf(UIntPtr word)
{
    return reinterpret_cast<void*>(word);
}

// Makes block the slot's value once no reader holds the lock bit; the old value, whose reference the caller now
// owns.
void* Replace(LockedRefSlot& slot, void* block)
{
    SpinWaitRecord wait{0, SPIN_FIRST_STEP, &slot};
    const UIntPtr value = reinterpret_cast<UIntPtr>(block);
    UIntPtr seen = slot.load(std::memory_order_relaxed);
    for (;;)
    {
        // Replacing a locked word would let the old block be released while the reader is still
        // adding its reference to it.
        if (!(seen & SLOT_LOCK))
        {
            // A failed exchange puts the slot's present word into seen, so the loop returns to the
            // lock test without another load. The weak form may also fail on an unchanged word,
            // which costs one more round.
            if (slot.compare_exchange_weak(seen, value, std::memory_order_acq_rel, std::memory_order_relaxed))
                break;
            continue;
        }
        PrivateSpinBackoff(&wait);
        seen = slot.load(std::memory_order_relaxed);
    }
    PrivateReportSpinWaitEnd(wait);
    return BlockOf(seen);
}

// An empty slot yields null, so callers can pass on whatever Replace returned without testing it.
void ReleaseIfAny(void* block, AtomicRefRelease release)
{
    if (block)
        release(block);
}

// Disconnects the observers of the observable in the slot, outside the slot's lock.
void DisconnectObservers(LockedRefSlot& slot)
{
    // The load adds a reference of its own, which Adopt takes over. It keeps the observable alive
    // during the disconnect even if another thread empties the slot meanwhile.
    ObservableRef observable = ObservableRef::Adopt(static_cast<ObservableRecord*>(PrivateLoadLockedRef(slot)));
    if (observable)
        observable.PrivateDisconnectAll();
}

} // namespace

// Gives back one reference: the local takes it over without counting and releases it at the end of
// the scope. The observable slots pass this to the untyped slot functions, which know nothing of
// the block's type.
void ReleaseObservableBlock(void* block)
{
    ObservableRef released = ObservableRef::Adopt(static_cast<ObservableRecord*>(block));
}

// Stores a block that the caller keeps its own reference to; null empties the slot.
void PrivateAtomicRefStore(LockedRefSlot& slot, void* block, AtomicRefRelease release)
{
    // The slot's reference is added before the block is published. Afterwards another thread could
    // replace the block and release a reference that was not counted yet.
    if (block)
        AddReference(block);
    ReleaseIfAny(Replace(slot, block), release);
}

void PrivateAtomicRefCopy(LockedRefSlot& destination, LockedRefSlot& source, AtomicRefRelease release)
{
    // Copying a slot onto itself changes nothing, so the load, exchange and release are spared.
    if (&destination == &source)
        return;
    // The read adds the reference that the destination takes over.
    void* block = PrivateLoadLockedRef(source);
    ReleaseIfAny(Replace(destination, block), release);
}

// Stores block only if the slot still holds expected, and tells whether it did. The slot's
// reference is added up front, since another thread may replace the block and release that
// reference as soon as it is visible; a failed attempt takes it back.
Bool PrivateAtomicRefCompareAndSwap(LockedRefSlot& slot, void* block, void* expected, AtomicRefRelease release)
{
    if (block)
        AddReference(block);
    SpinWaitRecord wait{0, SPIN_FIRST_STEP, &slot};
    const UIntPtr wanted = reinterpret_cast<UIntPtr>(expected);
    UIntPtr seen = slot.load(std::memory_order_relaxed);
    Bool swapped = false;
    for (;;)
    {
        // The lock bit is left out of the comparison, so a reader at work does not make an equal
        // value look different. A value that really differs ends the attempt without waiting for
        // the reader.
        if ((seen & ~SLOT_LOCK) != wanted)
            break;
        if (!(seen & SLOT_LOCK))
        {
            if (slot.compare_exchange_weak(seen, reinterpret_cast<UIntPtr>(block), std::memory_order_acq_rel,
                                           std::memory_order_relaxed))
            {
                swapped = true;
                break;
            }
            continue;
        }
        PrivateSpinBackoff(&wait);
        seen = slot.load(std::memory_order_relaxed);
    }
    PrivateReportSpinWaitEnd(wait);
    if (!swapped)
    {
        // The caller holds its own reference, so this one is never the last.
        if (block)
            static_cast<void>(ReleaseReference(block));
        return false;
    }
    // The slot held expected until now, so this releases the slot's reference to it. A caller who
    // goes on using expected needs a reference of its own.
    ReleaseIfAny(expected, release);
    return true;
}

void PrivateResetLazyObservable(LockedRefSlot& slot)
{
    // An observable that was not made has nothing to disconnect, so this common case costs a
    // single load.
    if (slot.load(std::memory_order_acquire) == 0)
        return;
    // Other holders may keep the observable alive after the slot lets go of it. Its observers are
    // therefore disconnected explicitly, while the slot still leads to it.
    DisconnectObservers(slot);
    ReleaseIfAny(Replace(slot, nullptr), ReleaseObservableBlock);
}

void ResetLazyObservableSlot(LockedRefSlot& slot)
{
    if (slot.load(std::memory_order_acquire) == 0)
        return;
    DisconnectObservers(slot);
    // A null block adds no reference, so the store only swaps the old observable out and releases
    // it, with the same effect as the Replace call in PrivateResetLazyObservable.
    PrivateAtomicRefStore(slot, nullptr, ReleaseObservableBlock);
}

Result<ObservableRef> CreateLazyObservable(const ObjectRef& owner, const Id& name, OBSERVABLE_COMBINER combiner)
{
    return ObservableRef::Create(owner, name, combiner);
}

// Returns the slot's observable with a reference for the caller. The result is empty when there is
// none and create is false, or when making one failed; the error itself is not passed on.
ObservableRef GetLazyObservable(LockedRefSlot& slot, const ObjectRef& owner, const Id& name, Bool create,
                                OBSERVABLE_COMBINER combiner)
{
    ObservableRef existing = ObservableRef::Adopt(static_cast<ObservableRecord*>(PrivateLoadLockedRef(slot)));
    if (existing || !create)
        return existing;
    Result<ObservableRef> made = CreateLazyObservable(owner, name, combiner);
    if (!made)
        return ObservableRef();
    ObservableRef fresh = std::move(made.GetValue());
    // The exchange adds a separate reference for the slot, so fresh keeps the one returned here.
    // Of several threads that found the slot empty, only one can succeed against the expected
    // null.
    if (PrivateAtomicRefCompareAndSwap(slot, fresh.GetRecord(), nullptr, ReleaseObservableBlock))
        return fresh;
    // Another thread stored one first: that one serves, the new one goes.
    return ObservableRef::Adopt(static_cast<ObservableRecord*>(PrivateLoadLockedRef(slot)));
}

// This slot is a plain pointer without a lock bit. Sharing straight from the loaded pointer holds
// only as long as nobody takes the owner out of the slot while other threads may call this.
ObjectRef GetOrCreateObserverOwner(std::atomic<void*>& slot)
{
    if (void* owner = slot.load(std::memory_order_acquire))
        return ObjectRef::Share(owner);
    Result<ObjectRef> made = CreateObserverObject();
    if (!made)
        return ObjectRef();
    ObjectRef owner = std::move(made.GetValue());
    void* expected = nullptr;
    if (slot.compare_exchange_strong(expected, owner.GetPointer(), std::memory_order_acq_rel))
    {
        // This is the slot's own reference. It can follow the publication because the local owner
        // keeps the object alive until then.
        ObjectReferences::AddReference(owner.GetPointer());
        return owner;
    }
    // The failed exchange left the other thread's pointer in expected. The object made here goes
    // away with its local reference.
    return ObjectRef::Share(expected);
}

void StrongRef::MoveAssign(void*& destination, void*& source, AtomicRefRelease release)
{
    // Without this test a move onto itself would set the reference to null and release its block.
    if (&destination == &source)
        return;
    void* old = destination;
    destination = source;
    source = nullptr;
    // The release comes last because it may destroy an object whose teardown reaches these same
    // references; by now both hold their final values.
    ReleaseIfAny(old, release);
}

// Makes the iterator's cached block cover iterator.index and returns the first index of that
// block. With check set, an index inside the cached range is answered from the cache, and the
// access function is not called.
Result<Int> PrivateFetchArrayBlock(ArrayIterator& iterator, Bool check)
{
    const Int index = iterator.index;
    // The range is half open: a cache with start 8 and end 16 serves the indices 8 to 15. The
    // other iterator fields, current among them, stay as they are on this path.
    if (check && iterator.start <= index && index < iterator.end)
        return iterator.start;
    if (!iterator.access)
        return IllegalArgumentErrorWithMessage(SourceLocation{__FILE__, __LINE__, nullptr},
                                               "Array has no block access.");
    ArrayBlock block;
    Result<Int> answered = iterator.access(iterator.array, index, block);
    if (!answered)
        return answered;
    Int start = answered.GetValue();
    Int end = start + block.count;
    // The answer is tested before any pointer is formed from it. An empty block fails too, since
    // its start equals its end, and a shift of 63 or more would overflow the signed segment size
    // below.
    if (index < start || index >= end || block.stride < 0 || block.segmentShift >= 63)
        return IllegalArgumentErrorWithMessage(SourceLocation{__FILE__, __LINE__, nullptr},
                                               "Array block does not hold the index.");
    // Stride counts bytes, so the address is formed on a char pointer. A stride of 0 is allowed
    // and lets every index of the block share one element.
    char* first = block.first + (index - start) * block.stride;
    if (block.segmentShift > 0)
    {
        // Only the segment of 2^shift elements that holds the index is cached.
        const Int segment = Int(1) << block.segmentShift;
        // With start 0, count 20 and shift 3, index 13 gives 13 >> 3 = 1 and so the segment 8 to
        // 16. Index 17 gives 16 to 24, which is cut to the block's end at 20.
        const Int segmentStart = start + (((index - start) >> block.segmentShift) << block.segmentShift);
        end = segmentStart + segment < end ? segmentStart + segment : end;
        start = segmentStart;
    }
    iterator.start = start;
    iterator.end = end;
    iterator.stride = block.stride;
    // Points at the element for index, not at the block's first element, so stepping goes on from
    // the iterator's own position.
    iterator.current = first;
    return start;
}

Result<DataType> PrivateGetInterfaceDataType(const EntityBase& declaration)
{
    // The lookup takes a list of interfaces, so the single declaration is wrapped in an array of
    // one.
    const EntityBase* const interfaces[] = {&declaration};
    Result<DataType> type = DataTypeLib::GetDataTypeOfInterfaces(Block<const EntityBase* const>(interfaces, 1));
    // A lookup that ran out of memory says nothing about whether the interface has a type.
    if (!type && GetErrorKind(type.GetError()) == CORE_ERROR::OUT_OF_MEMORY)
        return type;
    // A failed lookup and an empty type both end as the same error, which carries the interface's
    // id so that the message can name it.
    if (!type || !type.GetValue())
        return CreateUnregisteredDataTypeError(SourceLocation{__FILE__, __LINE__, nullptr}, declaration._id);
    return type;
}

// Builds the type of a strong reference to the interface, or to its const form. It takes a Result
// so that a lookup such as PrivateGetInterfaceDataType can be passed in directly, with its error
// handed through unchanged.
Result<DataType> MakeInterfaceReferenceType(Result<DataType> interfaceType, const Id& interfaceId, Bool constant)
{
    if (!interfaceType)
        return interfaceType;
    if (!interfaceType.GetValue())
        return CreateUnregisteredDataTypeError(SourceLocation{__FILE__, __LINE__, nullptr}, interfaceId);
    DataType target = std::move(interfaceType).GetValue();
    if (constant)
    {
        // Const is applied to the interface before the reference is wrapped around it: what is
        // referred to becomes const, not the reference.
        Member qualified{std::move(target), InternedId()};
        Result<DataType> constType =
            InstantiateParametricTypeOrUnregistered(g_constTypeDeclaration, Block<const Member>(&qualified, 1), {});
        if (!constType)
            return constType;
        target = std::move(constType).GetValue();
    }
    Member referenced{std::move(target), InternedId()};
    return InstantiateParametricTypeOrUnregistered(g_strongReferenceTypeDeclaration,
                                                   Block<const Member>(&referenced, 1), {});
}

} // namespace zelvo

// =========================================================================================================
// Processes
// =========================================================================================================

#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "implementation/iocall_p.h"
#include "sys_posix/zelvo/posix_error.h"
#include "sys_posix/zelvo/posix_path.h"
#include "sys_posix/zelvo/posix_procfs.h"
#include "sys_posix/zelvo/posix_spawn.h"
#include "zelvo/closurejob.h"
#include "zelvo/componentobject.h"
#include "zelvo/corethread.h"
#include "zelvo/formatargs.h"
#include "zelvo/ioerror.h"
#include "zelvo/kernelfolders.h"
#include "zelvo/module.h"
#include "zelvo/objectsystem.h"
#include "zelvo/output.h"
#include "zelvo/stringconversion.h"
#include "zelvo/system.h"
#include "zelvo/systemerror.h"
#include "zelvo/systemprocess.h"
#include "zelvo/threadservices.h"

#ifndef P_PIDFD
// Older system headers lack this name; 3 is the value Linux gives it for waitid.
#define P_PIDFD 3
#endif

namespace zelvo
{

extern constinit ComponentDefinition g_observerObjectComponent;

// ---------------------------------------------------------------------------------------------------------
// The /proc readers
// ---------------------------------------------------------------------------------------------------------

Bool ParseProcStat(const std::string& text, ProcStatEntry& entry)
{
    const size_t open = text.find('(');
    // The name stands in parentheses and may hold spaces and parentheses itself, so the last
    // closing one ends it: "42 (a) b) S 1" gives the name "a) b" and the rest " S 1".
    const size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return false;
    // The conversion stops at the blank after the digits, so the whole text can be passed.
    entry.pid = UInt32(std::strtoul(text.c_str(), nullptr, 10));
    entry.name = text.substr(open + 1, close - open - 1);
    // After the name: state (3), ppid (4), ... starttime (22).
    std::istringstream rest(text.substr(close + 1));
    std::string field;
    // Field numbers follow the proc format, where the id is 1 and the name 2, so the first word
    // after the name is 3. A text that ends before field 22 fails the parse, though entry may
    // already be partly filled.
    for (int index = 3; index <= 22 && (rest >> field); ++index)
    {
        if (index == 4)
            entry.parentPid = UInt32(std::strtoul(field.c_str(), nullptr, 10));
        else if (index == 22)
        {
            entry.startTime = std::strtoull(field.c_str(), nullptr, 10);
            return entry.pid != 0;
        }
    }
    return false;
}

// Gives one entry per mapped file. A library usually has several mappings, and the first line that
// names its path supplies the start address.
std::vector<ProcModule> ParseProcMaps(const std::string& text)
{
    std::vector<ProcModule> modules;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
    {
        // start-end perms offset dev inode [path]
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode;
        if (!(fields >> range >> perms >> offset >> device >> inode))
            continue;
        std::string path;
        // The rest of the line is read as one piece, so that a path with blanks stays whole; only
        // the padding before it is cut off.
        std::getline(fields, path);
        const size_t first = path.find_first_not_of(' ');
        path = first == std::string::npos ? std::string() : path.substr(first);
        // Skips anonymous memory and entries such as [heap] or [stack], which belong to no file.
        if (path.empty() || path[0] != '/')
            continue;
        Bool known = false;
        for (const ProcModule& module : modules)
            known = known || module.path == path;
        // The conversion stops at the dash of the range: "7f10-7f20" gives 0x7f10.
        if (!known)
            modules.push_back({std::strtoull(range.c_str(), nullptr, 16), path});
    }
    return modules;
}

// A path without a slash comes back unchanged: "/usr/bin/sh" gives "sh", and "sh" stays "sh".
std::string BaseNameOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string NameOfProcess(const std::string& image, const std::string& comm)
{
    if (!image.empty())
        return BaseNameOf(image);
    std::string name = comm;
    // The kernel ends the comm text with a newline, which must not become part of the name.
    while (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

namespace
{
// Reads to the end of the stream without asking for a size, since files in /proc report a size of
// 0. A file that cannot be opened gives an empty text, which ParseProcStat then refuses.
std::string ReadSmallFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}
} // namespace

// Returns the path of the running program, or an empty text when the link cannot be read, as with
// kernel threads or processes of other users.
std::string ReadProcessImage(UInt32 pid)
{
    Char path[64];
    std::snprintf(path, sizeof(path), "/proc/%u/exe", pid);
    Char target[4096];
    const ssize_t length = ::readlink(path, target, sizeof(target) - 1);
    // readlink writes no ending zero, so the string is built from the returned length.
    return length > 0 ? std::string(target, size_t(length)) : std::string();
}

std::vector<ProcSnapshotEntry> TakeProcessSnapshot()
{
    std::vector<ProcSnapshotEntry> entries;
    DIR* folder = ::opendir("/proc");
    if (!folder)
        return entries;
    while (const dirent* item = ::readdir(folder))
    {
        // The folders of processes are named by their number; other entries such as "self" or
        // "meminfo" are passed over.
        if (item->d_name[0] < '1' || item->d_name[0] > '9')
            continue;
        const std::string base = std::string("/proc/") + item->d_name;
        ProcSnapshotEntry entry;
        // A process may end between the listing and the read. Its text is then empty or cut short
        // and the entry is dropped, so the snapshot holds only processes that could be parsed.
        if (!ParseProcStat(ReadSmallFile(base + "/stat"), entry.stat))
            continue;
        const std::string image = ReadProcessImage(entry.stat.pid);
        // The comm file is opened only when there is no image path to take the name from.
        entry.name = NameOfProcess(image, image.empty() ? ReadSmallFile(base + "/comm") : std::string());
        entries.push_back(std::move(entry));
    }
    ::closedir(folder);
    return entries;
}

// Walks the tree breadth first: parents is both the work queue and the record of when each parent
// started. Children come after their parents in the result, and the root itself is not in it.
std::vector<ProcSnapshotEntry> FindDescendants(const std::vector<ProcSnapshotEntry>& snapshot, UInt32 root)
{
    std::vector<ProcSnapshotEntry> found;
    // The root counts as visited, so parent ids that lead back to it can neither add it to the
    // result nor keep the walk going in a circle.
    std::vector<UInt32> visited{root};
    std::vector<std::pair<UInt32, UInt64>> parents;
    for (const ProcSnapshotEntry& entry : snapshot)
        if (entry.stat.pid == root)
            parents.push_back({root, entry.stat.startTime});
    // With the root missing from the snapshot its start is unknown; 0 lets every process that
    // names it as parent pass.
    if (parents.empty())
        parents.push_back({root, 0});
    for (size_t next = 0; next < parents.size(); ++next)
    {
        // The pair is copied, not referenced, because the push_back below may move the vector's
        // storage.
        const auto [parent, parentStart] = parents[next];
        for (const ProcSnapshotEntry& entry : snapshot)
        {
            // A child cannot be older than its parent. If the parent started at 5000, an entry
            // from 4000 that names the same id got it from an earlier process with that number and
            // is left out.
            if (entry.stat.parentPid != parent || entry.stat.startTime < parentStart)
                continue;
            Bool seen = false;
            for (UInt32 id : visited)
                seen = seen || id == entry.stat.pid;
            if (seen)
                continue;
            visited.push_back(entry.stat.pid);
            parents.push_back({entry.stat.pid, entry.stat.startTime});
            found.push_back(entry);
        }
    }
    return found;
}

// ---------------------------------------------------------------------------------------------------------
// The handle record: one per process, shared by the copies of its object
// ---------------------------------------------------------------------------------------------------------

namespace
{

// Called by number, as the C library may have no wrapper for it. Returns -1 with errno set on
// failure. The kernel marks the descriptor close-on-exec, so spawned children do not inherit it.
int PidfdOpen(pid_t pid)
{
    return int(::syscall(SYS_pidfd_open, pid, 0));
}

// The signal goes to the very process the descriptor was opened for, even if its number has since
// been given to another one.
int PidfdKill(int pidfd)
{
    return int(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0));
}

// Owns the pidfd and keeps the exit status for all copies of a process object. The lock guards
// ended and status; the other fields are set in Make before the record is shared and stay fixed
// afterwards.
struct ProcessHandleRecord
{
    Spinlock lock;
    int pidfd = -1;
    pid_t pid = 0;
    // Our child (its status can be read), read without reaping (KILL_ON_EXIT).
    Bool child = false;
    Bool readOnly = false;
    Bool ended = false;
    Int32 status = -1;

    ~ProcessHandleRecord()
    {
        if (pidfd >= 0)
            (void)::close(pidfd);
    }
};

// The record was built with placement new in memory from System::Alloc, so it is destroyed and
// freed in two steps. The destructor closes the pidfd.
void FreeProcessHandleRecord(ProcessHandleRecord* record)
{
    record->~ProcessHandleRecord();
    System::Free(record);
}

class ProcessHandles
    : public CountedRef<ProcessHandleRecord, FreeOnLastRelease<ProcessHandleRecord, &FreeProcessHandleRecord>>
{
public:
    // Takes over the pidfd only on success. When no memory is left the result is empty and the
    // caller still has to close the descriptor.
    static ProcessHandles Make(int pidfd, pid_t pid, Bool child, Bool readOnly)
    {
        ProcessHandles handles;
        void* block = System::Alloc(Int(sizeof(ProcessHandleRecord)), ZELVO_SOURCE_LOCATION);
        if (!block)
            return handles;
        auto* record = new (block) ProcessHandleRecord();
        // The count starts at one, and PrivateAdopt takes over that reference without adding
        // another.
        SetReferenceCountWord(record, REFERENCE_ONE);
        record->pidfd = pidfd;
        record->pid = pid;
        record->child = child;
        record->readOnly = readOnly;
        handles.PrivateAdopt(record);
        return handles;
    }
    int Pidfd() const { return Get() ? Get()->pidfd : -1; }
};

// The exit code: the status once the child ended (read once, kept), -1 while it runs and for processes that are
// not our children.
Int32 ReadExitCode(ProcessHandleRecord* record)
{
    if (!record)
        return -1;
    // Held across waitid so that two copies cannot both try to reap: the second call would fail
    // and its caller would miss the status. WNOHANG keeps the time under the lock short.
    record->lock.Lock();
    if (!record->ended && record->child && record->pidfd >= 0)
    {
        siginfo_t info;
        // With WNOHANG, waitid also succeeds when the child is still running. Clearing si_pid
        // beforehand is what tells the two cases apart.
        std::memset(&info, 0, sizeof(info));
        // WNOWAIT leaves the ended child unreaped, so its number stays taken and cannot come to
        // mean another group before KillAllGroups signals it.
        const int flags = WEXITED | WNOHANG | (record->readOnly ? WNOWAIT : 0);
        int answer = 0;
        do
            answer = ::waitid(idtype_t(P_PIDFD), id_t(record->pidfd), &info, flags);
        while (answer != 0 && errno == EINTR);
        if (answer == 0 && info.si_pid != 0)
        {
            record->ended = true;
            // A normal exit with 3 gives 3. A child ended by a signal gives 128 plus the signal's
            // number, so SIGKILL, number 9, gives 137.
            record->status = info.si_code == CLD_EXITED ? Int32(info.si_status) : Int32(128 + info.si_status);
        }
    }
    const Int32 code = record->ended ? record->status : -1;
    record->lock.Unlock();
    return code;
}

// Waits up to milliseconds (-1: without end) for the pidfd: true when it ended.
Bool PollEnded(int pidfd, Int64 milliseconds)
{
    for (;;)
    {
        // poll takes an int, so a longer wait is cut into pieces: 3000000000 ms waits 2147483647
        // ms first and then the remaining 852516353 ms. With 0 the state is checked once without
        // waiting.
        const int piece = milliseconds < 0 ? -1 : int(milliseconds < INT_MAX ? milliseconds : INT_MAX);
        pollfd entry{pidfd, POLLIN, 0};
        const int answer = ::poll(&entry, 1, piece);
        if (answer > 0)
            return true;
        if (answer < 0 && errno != EINTR)
            return false;
        if (answer == 0)
        {
            if (milliseconds < 0)
                continue;
            milliseconds -= piece;
            if (milliseconds <= 0)
                return false;
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// The groups of KILL_ON_EXIT: a fixed table, usable from the exit path without allocating
// ---------------------------------------------------------------------------------------------------------

constexpr Int GROUP_TABLE_SIZE = 1024;
// A slot holds 0 when free, this value while it is claimed but has no child yet, and otherwise the
// group's id, which is above 0.
constexpr pid_t GROUP_RESERVED = -1;
std::atomic<pid_t> g_groups[GROUP_TABLE_SIZE];
std::atomic<Int> g_groupLimit{GROUP_TABLE_SIZE};
// Counts the claimed slots. Claimants are admitted by this count before they search the table,
// which lets a limit below the table's size take effect.
std::atomic<Int> g_groupsInUse{0};

// A reserved slot, or -1 when the table is full.
Int ClaimGroupSlot()
{
    // The count is raised first and taken back on refusal, so threads claiming at once cannot
    // exceed the limit together. With a limit of 2 and two slots in use, fetch_add returns 2 and
    // the claim fails.
    if (g_groupsInUse.fetch_add(1, std::memory_order_acq_rel) >= g_groupLimit.load(std::memory_order_acquire))
    {
        g_groupsInUse.fetch_sub(1, std::memory_order_acq_rel);
        return -1;
    }
    for (Int i = 0; i < GROUP_TABLE_SIZE; ++i)
    {
        pid_t expected = 0;
        if (g_groups[i].compare_exchange_strong(expected, GROUP_RESERVED, std::memory_order_acq_rel))
            return i;
    }
    g_groupsInUse.fetch_sub(1, std::memory_order_acq_rel);
    return -1;
}

// The slot is emptied before the count goes down, so a claimant let in by the lower count finds a
// free slot. Slots come back after a failed spawn and in KillAllGroups, not when a leader ends, so
// members that outlive their leader are still killed.
void ReleaseGroupSlot(Int slot)
{
    g_groups[slot].store(0, std::memory_order_release);
    g_groupsInUse.fetch_sub(1, std::memory_order_acq_rel);
}

// Kills every group of the table and reaps its leader.
void KillAllGroups()
{
    for (Int i = 0; i < GROUP_TABLE_SIZE; ++i)
    {
        const pid_t group = g_groups[i].load(std::memory_order_acquire);
        // Passes over free slots and those still reserved for a child that is not stored yet.
        if (group <= 0)
            continue;
        pid_t expected = group;
        // Taking the slot back to reserved makes one caller responsible for this group, so it is
        // neither killed nor reaped twice.
        if (!g_groups[i].compare_exchange_strong(expected, GROUP_RESERVED, std::memory_order_acq_rel))
            continue;
        (void)::kill(-group, SIGKILL);
        siginfo_t info;
        // Waits without WNOHANG, since SIGKILL has just been sent. Any failure other than an
        // interruption, such as a leader that was already reaped, ends the loop.
        while (::waitid(P_PID, id_t(group), &info, WEXITED) != 0 && errno == EINTR)
        {
        }
        ReleaseGroupSlot(i);
    }
}

// FreeSystemProcessUnit calls the same function. Whichever run comes second finds the slots
// already at 0 and does nothing.
[[maybe_unused]] AtBinaryExit g_killGroupsAtExit{&KillAllGroups};

// ---------------------------------------------------------------------------------------------------------
// The process component
// ---------------------------------------------------------------------------------------------------------

struct ProcessData
{
    // Must stay the first member: SetupProcessComponent gives 0 as the offset of the self pointer.
    void* self = nullptr;
    LockedRefSlot finished{0};
    // The finished observable's reference of its owner is given back: the object holds the observable.
    std::atomic<Bool> ownerUncounted{false};
    // Empty until a start or an attach has succeeded. Copies of the object share the record behind
    // it, and with it the exit status.
    ProcessHandles handles;
    pid_t processId = 0;
    Url program;
    Url logFile;
    String programPath;
    BaseArray<String> arguments;
    SYSTEMPROCESSFLAGS flags = SYSTEMPROCESSFLAGS::NONE;
    // Set by a start attempt and by AttachProcess, so ProcessStart refuses objects that stand for
    // a process already.
    Bool started = false;
    UInt64 userData = 0;
    // Our end of the log file, which also serves as the child's output and error. It stays open
    // until the process has finished, the start failed or the object is destroyed.
    int logFileHandle = -1;
    // The pipe streams whose ends the child gets (input, output, error).
    ObjectRef pipes[3];

    ProcessData() = default;
    ProcessData(const ProcessData&) = delete;
    ProcessData& operator=(const ProcessData&) = delete;
    ~ProcessData();
};

ProcessData& ProcessOf(void* at)
{
    return *static_cast<ProcessData*>(at);
}

const ProcessData& ProcessOf(const void* at)
{
    return *static_cast<const ProcessData*>(at);
}

// Setting the handle to -1 makes repeated calls harmless: the failed start, the finish and the
// destructor may each come here.
void CloseLogFileHandle(ProcessData& data)
{
    if (data.logFileHandle >= 0)
        (void)::close(data.logFileHandle);
    data.logFileHandle = -1;
}

ProcessData::~ProcessData()
{
    CloseLogFileHandle(*this);
    // Runs after the handle is closed. Copies carry KEEP_LOG_FILE, so only the object that made
    // the file deletes it, and a start without a log leaves the Url empty.
    if (!HasAny(flags, SYSTEMPROCESSFLAGS::KEEP_LOG_FILE) && !logFile.IsEmpty() && logFile.IoDetect() == IODETECT::FILE)
    {
        Result<void> deleted = logFile.IoDelete(true);
        // A destructor has no way to return an error, so a failed delete is only reported.
        if (!deleted)
            ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "SystemProcess: could not delete logfile @.\n@", logFile.ToString(),
                         ErrorToString(deleted.GetError()));
    }
    // The observable's reference to this object was already released in ProcessObservableFinished.
    // It has to let go of its owner before it is destroyed, or that reference would be counted
    // down a second time.
    if (ownerUncounted.load(std::memory_order_acquire))
    {
        ObservableRef observable = ObservableRef::Adopt(static_cast<ObservableRecord*>(PrivateLoadLockedRef(finished)));
        if (observable)
            observable.PrivateForgetOwner();
    }
    PrivateResetLazyObservable(finished);
}

// Declared early for the watch list; the body needs the component definition that is registered
// further down.
ProcessData* FindProcessData(void* object);

// ---------------------------------------------------------------------------------------------------------
// The watch list
// ---------------------------------------------------------------------------------------------------------

struct WatchList
{
    Spinlock lock;
    BaseArray<ObjectRef> objects;
    JobRef watcher;
    // An eventfd made in InitSystemProcessUnit. Writing to it ends the watcher's poll early, so
    // that it reads the list again.
    int wake = -1;
};

WatchList& GetWatchList()
{
    static WatchList list;
    return list;
}

void WakeWatcher()
{
    const int wake = GetWatchList().wake;
    if (wake >= 0)
    {
        // An eventfd takes exactly eight bytes and adds them to its counter. Several wake-ups
        // before the watcher runs simply add up.
        const UInt64 one = 1;
        (void)!::write(wake, &one, sizeof(one));
    }
}

void ProcessFinished(const ObjectRef& object);

// The body of the watcher job. Each pass copies the list under the lock, polls the copied pidfds
// outside it and hands the ended ones to ProcessFinished. The loop ends on cancellation or when
// nothing is left to watch.
Result<void> WatchLoop()
{
    WatchList& list = GetWatchList();
    for (;;)
    {
        if (ThreadServicesInterface::IsCurrentJobCancelled())
            return OK;
        BaseArray<ObjectRef> objects;
        BaseArray<pollfd> descriptors;
        Bool complete = true;
        // Only the copying is done under the lock. Polling under it would block everyone who wants
        // to add a process, and the copied references keep the objects alive until the pass is
        // over.
        list.lock.Lock();
        for (const ObjectRef& object : list.objects)
        {
            ProcessData* data = FindProcessData(object.GetPointer());
            const int pidfd = data ? data->handles.Pidfd() : -1;
            if (pidfd < 0)
                continue;
            // Both arrays grow together, so objects[i] belongs to descriptors[i]. The loop after
            // the poll relies on that.
            complete = complete && objects.Append(object) && descriptors.Append(pollfd{pidfd, POLLIN, 0});
        }
        list.lock.Unlock();
        if (objects.GetCount() == 0 || !complete)
            return OK;
        // The wake descriptor goes last, so the loop over the objects' count does not reach it.
        if (!descriptors.Append(pollfd{list.wake, POLLIN, 0}))
            return OK;
        // The limit of 100 ms bounds how late a cancellation is noticed. It also picks up new
        // entries if there is no eventfd, as poll ignores a negative descriptor.
        const int answer = ::poll(descriptors.GetFirst(), nfds_t(descriptors.GetCount()), 100);
        if (answer < 0 && errno != EINTR)
        {
            OutputText(OUTPUT::CRITICAL | OUTPUT::HEADER, "Stop", __LINE__, __FILE__);
            continue;
        }
        // Reading sets the counter back to 0; otherwise the next poll would return at once. The
        // eventfd is non-blocking, so the read does not hang when nobody wrote to it.
        UInt64 drained = 0;
        (void)!::read(list.wake, &drained, sizeof(drained));
        for (Int i = 0; i < objects.GetCount(); ++i)
        {
            if (descriptors[i].revents != 0)
                ProcessFinished(objects[i]);
        }
    }
}

// Puts a started or attached process on the list once; a new watcher starts when the list was empty.
Result<void> AddToWatchList(const ObjectRef& object)
{
    ProcessData* data = FindProcessData(object.GetPointer());
    // Without a pidfd there is nothing to poll. An observer that connects before the start ends
    // here, and ProcessStart lists the object later.
    if (!data || data->handles.Pidfd() < 0)
        return OK;
    WatchList& list = GetWatchList();
    list.lock.Lock();
    Bool listed = false;
    // The start and every connecting observer come here, so the object may be listed already. A
    // second entry would bring a second notification.
    for (const ObjectRef& entry : list.objects)
        listed = listed || entry.GetPointer() == object.GetPointer();
    const Bool wasEmpty = list.objects.GetCount() == 0;
    if (!listed && !list.objects.Append(object))
    {
        list.lock.Unlock();
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    }
    // Takes the earlier watcher's reference, so that it is released at the end of the function and
    // not under the lock.
    JobRef previous;
    Error failure;
    // The decision is made under the lock that ProcessFinished also holds when it empties the list
    // and cancels the watcher. A list that was empty has no watcher to rely on, so a new one is
    // started.
    if (!listed && wasEmpty)
    {
        Result<JobRef> job = MakeClosureJob(ClosureJob::Closure([]() -> Result<void> { return WatchLoop(); }),
                                            ZELVO_SOURCE_LOCATION);
        if (job)
        {
            Result<void> startedJob = ThreadServicesInterface::Start(JobInterfacePart::FromBlock(job.GetValue().Get()), 0);
            if (startedJob)
            {
                previous = std::move(list.watcher);
                list.watcher = std::move(job.GetValue());
            }
            else
                failure = startedJob.GetError();
        }
        else
            failure = job.GetError();
        // Without a watcher the new entry would not be looked at, and the next call would find a
        // filled list and start none. The entry just appended is the last one.
        if (failure)
            list.objects.Erase(list.objects.GetCount() - 1);
    }
    list.lock.Unlock();
    // Lets a watcher that is already polling take in the new pidfd at once instead of after its
    // time limit.
    WakeWatcher();
    if (failure)
        return failure;
    return OK;
}

// Takes the object off the list and then tells its observers. Only the caller that finds the entry
// goes on, so one listing leads to one notification.
void ProcessFinished(const ObjectRef& object)
{
    WatchList& list = GetWatchList();
    ObjectRef held;
    list.lock.Lock();
    for (Int i = 0; i < list.objects.GetCount(); ++i)
    {
        if (list.objects[i].GetPointer() == object.GetPointer())
        {
            // Moved out, not dropped, so that the object outlives the observers' calls. If this is
            // the last reference, its destructor, which may delete a file, runs outside the lock.
            held = std::move(list.objects[i]);
            list.objects.Erase(i);
            break;
        }
    }
    // The watcher of an emptied list is cancelled under the lock. A process added afterwards sees
    // the empty list and starts a fresh watcher.
    if (held && list.objects.GetCount() == 0 && list.watcher)
        ThreadServicesInterface::Cancel(JobInterfacePart::FromBlock(list.watcher.Get()));
    list.lock.Unlock();
    if (!held)
        return;
    ProcessData* data = FindProcessData(held.GetPointer());
    if (!data)
        return;
    // Reaps our child now, so that no zombie waits for a reader.
    (void)ReadExitCode(data->handles.Get());
    // By the time the observers run, the exit code has been read and our log handle is closed, so
    // they can use both the code and the file.
    CloseLogFileHandle(*data);
    ObservableRef observable =
        ObservableRef::Adopt(static_cast<ObservableRecord*>(PrivateLoadLockedRef(data->finished)));
    if (observable)
    {
        const SystemProcessObjectRef process(held);
        Result<void> told = observable.NotifyTyped(process);
        if (!told)
            ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "@", ErrorToString(told.GetError()));
    }
}

// Empties the list and ends the watcher (at the run loop's exit and in the unit's free step).
void ResetWatchList()
{
    WatchList& list = GetWatchList();
    BaseArray<ObjectRef> taken;
    list.lock.Lock();
    // The references move into a local and are released at the end of the function, after the lock
    // is given back.
    std::swap(taken, list.objects);
    JobRef watcher = std::move(list.watcher);
    if (watcher)
        ThreadServicesInterface::Cancel(JobInterfacePart::FromBlock(watcher.Get()));
    list.lock.Unlock();
    WakeWatcher();
    // The wait must come after the unlock, because the watcher takes the same lock in WatchLoop
    // and ProcessFinished and could otherwise not finish.
    if (watcher)
        (void)ThreadServicesInterface::Wait(JobInterfacePart::FromBlock(watcher.Get()), DBL_MAX,
                                           THREADSERVICES_WAIT_BLOCKING);
}

// ---------------------------------------------------------------------------------------------------------
// The object interface
// ---------------------------------------------------------------------------------------------------------

Error SystemFailure(const SourceLocation& location, int error)
{
    return MakeSystemError(location, WindowsErrorFromErrno(error));
}

// The handles of the pipes a child gets: -1 where none is given.
void PipeHandles(ProcessData& data, int handles[3])
{
    for (int i = 0; i < 3; ++i)
    {
        const IoPipeInOutputStreamRef pipe(data.pipes[i]);
        // Seen from the child: it reads its input and writes its output and errors.
        handles[i] = i == 0 ? pipe.GetReadHandle() : pipe.GetWriteHandle();
    }
}

Result<void> CreateLogFile(ProcessData& data)
{
    Result<Url> folder = GetKernelFolderUrl(APPLICATION_URLTYPE::TEMP_DIR);
    if (!folder)
        return folder.GetError();
    Result<Url> logUrl = GetTempUrl(folder.GetValue());
    if (!logUrl)
        return logUrl.GetError();
    // Stored before the file exists, so the object's destructor can find and delete the file
    // whatever happens after it was made.
    data.logFile = std::move(logUrl.GetValue());
    Result<String> path = data.logFile.GetSystemPath();
    if (!path)
        return path.GetError();
    if (folder.GetValue().IoDetect() == IODETECT::NONEXISTENT)
    {
        Result<void> made = folder.GetValue().IoCreateDirectory(true);
        if (!made)
            return made;
    }
    BaseArray<Char> bytes;
    if (!path.GetValue().GetCString(bytes) || !bytes.Append(Char(0)))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    // Close-on-exec keeps the file out of unrelated children; the intended child gets it through
    // its standard handles. Only the user may read or write it.
    data.logFileHandle = ::open(bytes.GetFirst(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (data.logFileHandle < 0)
    {
        const int error = errno;
        return IoErrorWithUrl(ZELVO_SOURCE_LOCATION, data.logFile, "Could not create temporary file.",
                              SystemFailure(ZELVO_SOURCE_LOCATION, error));
    }
    return OK;
}

// Prepares the handles and the argument texts, claims a group slot if one is needed, spawns the
// child, opens its pidfd and puts the object on the watch list. An object can be started once.
Result<void> ProcessStart(void* at)
{
    ProcessData& data = ProcessOf(at);
    if (data.started)
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "Process was already started before.");
    int handles[3] = {-1, -1, -1};
    const Bool logToFile = HasAny(data.flags, SYSTEMPROCESSFLAGS::LOG_TO_FILE);
    if (logToFile)
    {
        Result<void> created = CreateLogFile(data);
        if (!created)
            return created;
        // Output and errors share one open file and so one write position, which keeps them from
        // overwriting each other.
        handles[1] = handles[2] = data.logFileHandle;
    }
    else
        PipeHandles(data, handles);

    BaseArray<BaseArray<Char>> texts;
    BaseArray<Char*> argv;
    // Sized once, before any pointer is taken, so that the texts do not move while argv points
    // into them.
    if (!texts.Resize(data.arguments.GetCount() + 1))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    for (Int i = 0; i < texts.GetCount(); ++i)
    {
        // The program path takes place 0 and the arguments follow: two arguments give three texts
        // and, with the ending null, four entries in argv.
        const String& text = i == 0 ? data.programPath : data.arguments[i - 1];
        // The ending zero is appended before the address is taken, because the append may move the
        // buffer.
        if (!text.GetCString(texts[i]) || !texts[i].Append(Char(0)) || !argv.Append(texts[i].GetFirst()))
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    }
    if (!argv.Append(nullptr))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);

    // From here on a failed start uses up the object as well: a further call gets the error at the
    // top.
    data.started = true;
    const Bool killOnExit = HasAny(data.flags, SYSTEMPROCESSFLAGS::KILL_ON_EXIT);
    Int groupSlot = -1;
    if (killOnExit)
    {
        // Claimed before the spawn, so that no child is started for which the exit path has no
        // place.
        groupSlot = ClaimGroupSlot();
        if (groupSlot < 0)
        {
            CloseLogFileHandle(data);
            const UInt32 code = WindowsError::NOT_ENOUGH_MEMORY;
            ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "CreateJobObject failed with error: @", code);
            return MakeSystemError(ZELVO_SOURCE_LOCATION, code);
        }
    }
    SpawnRequest request;
    request.program = argv[0];
    request.argv = argv.GetFirst();
    request.standardHandles[0] = handles[0];
    request.standardHandles[1] = handles[1];
    request.standardHandles[2] = handles[2];
    request.inputFromNull = logToFile;
    // A new group takes its leader's id, which is why the child's id can be stored as the group in
    // the slot below.
    request.newProcessGroup = killOnExit;
    pid_t child = -1;
    const int spawned = SpawnChild(request, child);
    if (spawned != 0)
    {
        // Nothing of the failed start stays: no handles, no group.
        if (groupSlot >= 0)
            ReleaseGroupSlot(groupSlot);
        CloseLogFileHandle(data);
        return SystemFailure(ZELVO_SOURCE_LOCATION, spawned);
    }
    // Turns the reserved slot into a live one; until this store KillAllGroups passes over it.
    if (groupSlot >= 0)
        g_groups[groupSlot].store(child, std::memory_order_release);
    const int pidfd = PidfdOpen(child);
    if (pidfd < 0)
    {
        const int error = errno;
        (void)::kill(child, SIGKILL);
        // With a slot, reaping is left to KillAllGroups, which waits for the leader itself.
        // Without one, the killed child has to be reaped here or it would stay a zombie.
        if (groupSlot < 0)
            (void)::waitpid(child, nullptr, 0);
        CloseLogFileHandle(data);
        return SystemFailure(ZELVO_SOURCE_LOCATION, error);
    }
    // The last argument makes ReadExitCode leave a KILL_ON_EXIT child unreaped; all others are
    // reaped when their status is read.
    data.handles = ProcessHandles::Make(pidfd, child, true, killOnExit);
    if (!data.handles)
    {
        (void)::close(pidfd);
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    }
    data.processId = child;
    // The ends the child got are its own now: ours would keep a reader from ever seeing the end.
    if (!logToFile)
    {
        // Index 0 hands over the read end and the others the write end, the same ends that
        // PipeHandles chose.
        for (int i = 0; i < 3; ++i)
            PrivateCloseHandedOverEnd(data.pipes[i], i == 0);
    }
    // Every started process is watched, with or without observers, so that its status is collected
    // and its log handle closed when it ends.
    return AddToWatchList(ObjectRef::Share(data.self));
}

// The start time of a process now (0 when it is gone).
UInt64 StartTimeOf(UInt32 pid)
{
    Char path[64];
    std::snprintf(path, sizeof(path), "/proc/%u/stat", pid);
    ProcStatEntry entry;
    // A process that is gone has no stat text, so the parse fails and gives 0.
    return ParseProcStat(ReadSmallFile(path), entry) ? entry.startTime : 0;
}

// Kills one process with the name for the messages: through the object's own pidfd, else through one opened for
// the id, which must still name the process of the snapshot (startTime; 0 checks nothing).
Result<void> KillOne(UInt32 pid, const String& name, int ownPidfd, UInt64 startTime)
{
    // The object's own pidfd is only borrowed; each close below is guarded so that it touches just
    // the one opened here.
    const int pidfd = ownPidfd >= 0 ? ownPidfd : PidfdOpen(pid_t(pid));
    if (pidfd < 0)
        return CreateSystemProcessOperationError(
            ZELVO_SOURCE_LOCATION, FormattedStringToString(FormatText("Could not find process @ (@).", pid, name)));
    // The start time is compared after the pidfd is open. From then on the descriptor is tied to
    // one process, so a match means the signal reaches the process of the snapshot, not a later
    // one with the same number.
    if (pidfd != ownPidfd && startTime != 0 && StartTimeOf(pid) != startTime)
    {
        (void)::close(pidfd);
        return CreateSystemProcessOperationError(
            ZELVO_SOURCE_LOCATION, FormattedStringToString(FormatText("Could not find process(2) @ (@).", pid, name)));
    }
    const int answer = PidfdKill(pidfd);
    // Saved before close, which may change errno.
    const int error = errno;
    if (pidfd != ownPidfd)
        (void)::close(pidfd);
    if (answer != 0 && error == ESRCH)
        return CreateSystemProcessOperationError(
            ZELVO_SOURCE_LOCATION, FormattedStringToString(FormatText("Could not find process @ (@).", pid, name)));
    if (answer != 0)
        return CreateSystemProcessOperationError(
            ZELVO_SOURCE_LOCATION, FormattedStringToString(FormatText("TerminateProcess failed @ (@).", pid, name)));
    ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "Killed Process: @ @", pid, name);
    return OK;
}

Result<void> ProcessKill(void* at)
{
    ProcessData& data = ProcessOf(at);
    Result<String> name = data.program.GetSystemPath();
    if (!name)
        return name.GetError();
    // The whole tree first: once the root is gone its children belong to another parent.
    const std::vector<ProcSnapshotEntry> snapshot = TakeProcessSnapshot();
    const std::vector<ProcSnapshotEntry> descendants = FindDescendants(snapshot, UInt32(data.processId));
    // The object's own pidfd already identifies the root, so no start time is passed. If the root
    // cannot be killed, the descendants are left alone.
    Result<void> killed = KillOne(UInt32(data.processId), name.GetValue(), data.handles.Pidfd(), 0);
    if (!killed)
        return killed;
    Error first;
    // One failure does not stop the loop: every descendant gets its attempt, and the first error
    // is returned at the end.
    for (const ProcSnapshotEntry& entry : descendants)
    {
        Result<void> one = KillOne(entry.stat.pid, StringFromCString(entry.name.c_str()), -1, entry.stat.startTime);
        if (!one && !first)
            first = one.GetError();
    }
    if (first)
        return first;
    return OK;
}

Int32 ProcessGetExitCode(void* at)
{
    return ReadExitCode(ProcessOf(at).handles.Get());
}

Bool ProcessIsRunning(void* at)
{
    const int pidfd = ProcessOf(at).handles.Pidfd();
    // A pidfd becomes readable when its process ends, even before anyone reaps it, so a check
    // without waiting answers the question for attached processes too.
    return pidfd >= 0 && !PollEnded(pidfd, 0);
}

UInt32 ProcessGetId(const void* at)
{
    return UInt32(ProcessOf(at).processId);
}

Int32 ProcessGetHandle(const void* at)
{
    return ProcessOf(at).handles.Pidfd();
}

Url ProcessGetUrl(const void* at)
{
    return ProcessOf(at).program;
}

Url ProcessGetLogFile(const void* at)
{
    return ProcessOf(at).logFile;
}

UInt64 ProcessGetUserData(const void* at)
{
    return ProcessOf(at).userData;
}

ObservableRef ProcessObservableFinished(void* at, Bool create)
{
    ProcessData& data = ProcessOf(at);
    // Looks without creating first, so that the usual call does not need a reference to the
    // object.
    ObservableRef existing = GetLazyObservable(data.finished, ObjectRef(), OBSERVABLE_PROCESS_FINISHED_NAME, false);
    if (existing || !create)
        return existing;
    ObservableRef made =
        GetLazyObservable(data.finished, ObjectRef::Share(data.self), OBSERVABLE_PROCESS_FINISHED_NAME, true);
    // The object holds its observable; the observable's reference of the object would keep both alive.
    if (made && made.GetOwner().GetPointer() == data.self && !data.ownerUncounted.exchange(true))
        ObjectReferences::Release(data.self);
    return made;
}

// Carries the state of one module listing through the C callback. A set error means failure, while
// stopped means that the delegate asked to end.
struct DllWalk
{
    const LoadedDllDelegate* delegate;
    UInt32 processId;
    Error error;
    Bool stopped;
};

// One module to the delegate: false ends the walk (stopped or failed).
Bool TellModule(DllWalk& walk, void* module, const Char* path)
{
    Result<Url> file = EarlyUrlFromSystemPath(path);
    // A path that does not convert to a Url is carried on as the error of dll, so both failures
    // leave through the same test.
    Result<DllRef> dll = file ? DllRef::Create(module, file.GetValue(), walk.processId) : Result<DllRef>(file.GetError());
    if (!dll)
    {
        walk.error = dll.GetError();
        return false;
    }
    Result<Bool> answer = (*walk.delegate)(dll.GetValue());
    if (!answer)
    {
        walk.error = answer.GetError();
        return false;
    }
    // The delegate answers true to go on, so stopped is the opposite of its answer.
    walk.stopped = !answer.GetValue();
    return answer.GetValue();
}

// Callback for dl_iterate_phdr, where 0 goes on and any other value ends the walk.
int TellLoadedObject(dl_phdr_info* info, size_t, void* context)
{
    DllWalk& walk = *static_cast<DllWalk*>(context);
    // The first entry is the executable, whose name is empty.
    std::string path = info->dlpi_name ? info->dlpi_name : "";
    if (path.empty())
        path = ReadProcessImage(walk.processId);
    // Objects without a file path, such as the kernel's vdso, are passed over.
    if (path.empty() || path[0] != '/')
        return 0;
    // The module handle is the start of its first mapping: the first loaded segment, page aligned.
    UIntPtr first = ~UIntPtr(0);
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i)
        if (info->dlpi_phdr[i].p_type == PT_LOAD && info->dlpi_phdr[i].p_vaddr < first)
            first = info->dlpi_phdr[i].p_vaddr;
    const UIntPtr pageSize = UIntPtr(::sysconf(_SC_PAGESIZE));
    // With pages of 4096 bytes, a load address of 0x7f0000000000 and a first segment at 0x1234
    // give 0x7f0000001000. A fixed-address executable has load address 0 and its segment at, say,
    // 0x400000, which is then the result.
    const UIntPtr start = first == ~UIntPtr(0) ? info->dlpi_addr : (info->dlpi_addr + first) & ~(pageSize - 1);
    return TellModule(walk, reinterpret_cast<void*>(start), path.c_str()) ? 0 : 1;
}

Result<Bool> ProcessGetLoadedDlls(void* at, const LoadedDllDelegate& delegate)
{
    ProcessData& data = ProcessOf(at);
    DllWalk walk{&delegate, UInt32(data.processId), Error(), false};
    // The own process asks the loader, any other is read from its maps file. Both use the start of
    // the first mapping as the handle, so the values are comparable.
    if (data.processId == ::getpid())
        (void)::dl_iterate_phdr(&TellLoadedObject, &walk);
    else
    {
        Char path[64];
        std::snprintf(path, sizeof(path), "/proc/%u/maps", UInt32(data.processId));
        std::ifstream file(path);
        if (!file)
            return SystemFailure(ZELVO_SOURCE_LOCATION, errno != 0 ? errno : ENOENT);
        std::ostringstream text;
        text << file.rdbuf();
        for (const ProcModule& module : ParseProcMaps(text.str()))
            if (!TellModule(walk, reinterpret_cast<void*>(uintptr_t(module.start)), module.path.c_str()))
                break;
    }
    if (walk.error)
        return walk.error;
    // True means that all modules were told, false that the delegate ended the walk early.
    return !walk.stopped;
}

// The entries are untyped, so their position alone ties them to the interface's methods. The check
// below notices a wrong count, but not two entries that are swapped.
const void* const g_processFunctions[] = {
    iocall::Fn(&ProcessStart),      iocall::Fn(&ProcessKill),       iocall::Fn(&ProcessGetExitCode),
    iocall::Fn(&ProcessIsRunning),  iocall::Fn(&ProcessGetId),      iocall::Fn(&ProcessGetHandle),
    iocall::Fn(&ProcessGetUrl),     iocall::Fn(&ProcessGetLogFile), iocall::Fn(&ProcessGetUserData),
    iocall::Fn(&ProcessObservableFinished), iocall::Fn(&ProcessGetLoadedDlls)};
static_assert(std::size(g_processFunctions) == SystemProcessObjectInterface::METHOD_COUNT);
const ComponentMethods g_processMethods[] = {
    {&SystemProcessObjectInterface::_declaration, g_processFunctions, SystemProcessObjectInterface::METHOD_COUNT}};
const EntityBase* const g_processInterfaces[] = {&SystemProcessObjectInterface::_declaration};

// A copy shares the handle record and the texts; the observable and the log file handle stay the source's.
Result<void> CopyProcess(void* destination, const void* source, const ComponentDefinition&)
{
    ProcessData& to = *static_cast<ProcessData*>(destination);
    const ProcessData& from = *static_cast<const ProcessData*>(source);
    // Sharing the record means that an exit code read through one copy is known to all of them,
    // and the pidfd is closed with the last.
    to.handles = from.handles;
    to.processId = from.processId;
    to.program = from.program;
    to.logFile = from.logFile;
    to.programPath = from.programPath;
    // The destination may hold arguments already; they would otherwise be passed in front of the
    // copied ones.
    to.arguments.Reset();
    for (const String& argument : from.arguments)
        if (!to.arguments.Append(argument))
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    // The copy never deletes the source's log file.
    to.flags = from.flags | SYSTEMPROCESSFLAGS::KEEP_LOG_FILE;
    to.started = from.started;
    to.userData = from.userData;
    for (int i = 0; i < 3; ++i)
        to.pipes[i] = from.pipes[i];
    return OK;
}

void SetupProcessComponent(ComponentDefinition& component)
{
    SetComponentMethods(component, g_processInterfaces, 1, &BindComponentMethods<g_processMethods, 1>);
    SetComponentDataOperations<ProcessData>(component);
    component._copyFrom = &CopyProcess;
    // Matches the place of self as the first member of ProcessData, which the code uses to make
    // references to its own object.
    component._selfPtrOffset = 0;
}

} // namespace

ZELVO_INTERFACE_DECLARE(SystemProcessObjectInterface, "net.zelvo.interface.systemprocessobject",
                        &ObserverObjectInterface::_declaration);
ZELVO_INTERFACE_DEFINE(g_systemProcessObjectInterfaceDefinition, SystemProcessObjectInterface,
                       "net.zelvo.interface.systemprocessobject", 0);
ZELVO_COMPONENT_REGISTER(g_systemProcessObjectComponent, "net.zelvo.class.systemprocessobject",
                         &SetupProcessComponent);
namespace
{
ComponentDefinition* const g_systemProcessClassComponents[] = {&g_observerObjectComponent,
                                                               &g_systemProcessObjectComponent, nullptr};

// Looks the component up in the object's class and adds its offset to the object's address. Null
// objects and objects of other classes give null, which callers use as the test for a process
// object.
ProcessData* FindProcessData(void* object)
{
    if (!object)
        return nullptr;
    const ComponentInfo* entry =
        PrivateFindComponentEntry(GetObjectClassInfo(object), &g_systemProcessObjectComponent);
    return entry ? reinterpret_cast<ProcessData*>(static_cast<Char*>(object) + entry->_offset) : nullptr;
}
} // namespace
ZELVO_CLASS_REGISTER(g_systemProcessObjectClassDefinition, "net.zelvo.class.systemprocessobject", CLASS_KIND::NORMAL,
                     g_systemProcessClassComponents);

// ---------------------------------------------------------------------------------------------------------
// The reference's calls
// ---------------------------------------------------------------------------------------------------------

Result<void> SystemProcessObjectRef::StartProcess() const
{
    ZELVO_IO_CALL(SystemProcessObjectInterface, StartProcess, GetPointer(), CreateNullptrError(ZELVO_SOURCE_LOCATION));
}
Result<void> SystemProcessObjectRef::KillProcess() const
{
    ZELVO_IO_CALL(SystemProcessObjectInterface, KillProcess, GetPointer(), CreateNullptrError(ZELVO_SOURCE_LOCATION));
}
// The -1 given here is also what ReadExitCode answers for a process without a record, so callers
// meet one value for "no code".
Int32 SystemProcessObjectRef::GetExitCode() const
{
    ZELVO_IO_CALL(SystemProcessObjectInterface, GetExitCode, GetPointer(), -1);
}
Bool SystemProcessObjectRef::IsRunning() const
{
    ZELVO_IO_CALL(SystemProcessObjectInterface, IsRunning, GetPointer(), false);
}
UInt32 SystemProcessObjectRef::GetProcessId() const
{
    ZELVO_IO_CALL(SystemProcessObjectInterface, GetProcessId, GetPointer(), 0);
}
Int32 SystemProcessObjectRef::GetProcessHandle() const
{
    ZELVO_IO_CALL(SystemProcessObjectInterface, GetProcessHandle, GetPointer(), -1);
}
Url SystemProcessObjectRef::GetProcessUrl() const
{
    ZELVO_IO_CALL(SystemProcessObjectInterface, GetProcessUrl, GetPointer(), Url());
}
Url SystemProcessObjectRef::GetLogFile() const
{
    ZELVO_IO_CALL(SystemProcessObjectInterface, GetLogFile, GetPointer(), Url());
}
UInt64 SystemProcessObjectRef::GetUserData() const
{
    ZELVO_IO_CALL(SystemProcessObjectInterface, GetUserData, GetPointer(), 0);
}
ObservableRef SystemProcessObjectRef::ObservableProcessFinished(Bool create) const
{
    ZELVO_IO_CALL(SystemProcessObjectInterface, ObservableProcessFinished, GetPointer(), ObservableRef(), create);
}
Result<Bool> SystemProcessObjectRef::GetLoadedDlls(const LoadedDllDelegate& delegate) const
{
    ZELVO_IO_CALL(SystemProcessObjectInterface, GetLoadedDlls, GetPointer(), CreateNullptrError(ZELVO_SOURCE_LOCATION),
                  delegate);
}

// ---------------------------------------------------------------------------------------------------------
// The static interface
// ---------------------------------------------------------------------------------------------------------

namespace
{

// A new object with its watch trigger: an observer connecting to its "ObservableProcessFinished" puts it on the
// watch list.
Result<ObjectRef> MakeProcessObject(ProcessData*& data)
{
    // data points into the new object and is valid only as long as a reference to the object is
    // held.
    Result<ObjectRef> object = CreateWithComponent(SYSTEMPROCESSOBJECT_CLASS_ID, g_systemProcessObjectComponent, data);
    if (!object)
        return object;
    ObservableRef notify = GetObserverConnectNotify(object.GetValue().GetPointer(), true);
    if (!notify)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    // The lambda captures nothing and takes the object from the notification. A captured reference
    // would make the object keep itself alive through its own connection.
    Result<Int> connected = notify.ConnectTyped<ObserverConnectNotification>(
        [](const ObserverConnectNotification& told) -> Result<void>
        {
            // The notification comes for any observable of the object; only the one for the
            // finished process matters here.
            if (!told.observableId || *told.observableId != OBSERVABLE_PROCESS_FINISHED_NAME ||
                !FindProcessData(told.owner))
                return OK;
            // An object that has not been started is not listed yet; its start does that. One that
            // has ended is listed again, and as its pidfd stays readable, an observer that
            // connects late is still told.
            return AddToWatchList(ObjectRef::Share(told.owner));
        });
    if (!connected)
        return connected.GetError();
    return object;
}

Result<SystemProcessObjectRef> AttachProcess(UInt32 processId, const std::string* name)
{
    ProcessData* data = nullptr;
    Result<ObjectRef> object = MakeProcessObject(data);
    if (!object)
        return object.GetError();
    // The name serves as the program until the image path is known, and remains for processes
    // whose image cannot be read.
    if (name && !name->empty())
    {
        // A name that does not read as a Url leaves the program empty; a lack of memory is the answer.
        Result<void> named = data->program.SetUrl(StringFromCString(name->c_str()), true);
        if (!named && GetErrorKind(named.GetError()) == CORE_ERROR::OUT_OF_MEMORY)
            return named.GetError();
    }
    data->started = true;
    data->processId = pid_t(processId);
    const int pidfd = PidfdOpen(pid_t(processId));
    if (pidfd < 0)
        return SystemFailure(ZELVO_SOURCE_LOCATION, errno);
    // Not marked as a child, so no status is read: the exit code stays -1 even after the process
    // has ended.
    data->handles = ProcessHandles::Make(pidfd, pid_t(processId), false, false);
    if (!data->handles)
    {
        (void)::close(pidfd);
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    }
    const std::string image = ReadProcessImage(processId);
    if (!image.empty())
    {
        Result<Url> url = EarlyUrlFromSystemPath(image.c_str());
        if (url)
            data->program = std::move(url.GetValue());
        else if (GetErrorKind(url.GetError()) == CORE_ERROR::OUT_OF_MEMORY)
            return url.GetError();
    }
    return SystemProcessObjectRef(std::move(object.GetValue()));
}

ObservableRef g_exitLoopObservable;
Int g_exitLoopConnection = 0;

constinit DataTypeImpl g_processEnumListDelegateType =
    MakeNativeDataType<ProcessEnumListDelegate>(PROCESS_ENUM_LIST_DELEGATE_TYPE_ID);

// Sets up what the watch list needs: the wake descriptor and, if the run loop offers its exit
// observable, a connection that empties the list when the loop ends.
Result<void> InitSystemProcessUnit()
{
    if (Result<void> registered = PrivateRegisterDataTypeOnce(g_processEnumListDelegateType, true); !registered)
        return registered;
    WatchList& list = GetWatchList();
    // Non-blocking, because the watcher reads it on every pass, also when nobody has written.
    if (list.wake < 0)
        list.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (auto exitLoop = g_runLoopHooks.observableExitLoop.load(std::memory_order_acquire))
    {
        g_exitLoopObservable = exitLoop(true);
        if (g_exitLoopObservable)
        {
            Result<Int> connected = g_exitLoopObservable.Connect(ObservableRef::Observer(
                [](const void*) -> Result<void>
                {
                    ResetWatchList();
                    return OK;
                }));
            if (connected)
                g_exitLoopConnection = connected.GetValue();
        }
    }
    return OK;
}

// The connection goes first, so the run loop can no longer call into the unit. The watcher ends
// before the groups are killed, so these deaths do not notify observers.
void FreeSystemProcessUnit()
{
    // A connection of 0 stands for none, as when the hook was missing or connecting failed.
    if (g_exitLoopObservable && g_exitLoopConnection != 0)
        (void)g_exitLoopObservable.Disconnect(g_exitLoopConnection);
    g_exitLoopConnection = 0;
    g_exitLoopObservable.Reset();
    ResetWatchList();
    KillAllGroups();
}

} // namespace

// Only collects the settings in a new object; nothing runs until StartProcess is called. On an
// early return the local reference goes, and the object with it.
Result<SystemProcessObjectRef> SystemProcessImpl::CreateProcess(const Url& program, Block<const String> arguments,
                                                                SYSTEMPROCESSFLAGS flags, UInt64 userData,
                                                                const ObjectRef& inputPipe, const ObjectRef& outputPipe,
                                                                const ObjectRef& errorPipe)
{
    ProcessData* data = nullptr;
    Result<ObjectRef> object = MakeProcessObject(data);
    if (!object)
        return object.GetError();
    data->program = program;
    Result<String> path = program.GetSystemPath();
    if (!path)
        return path.GetError();
    if (path.GetValue().IsEmpty())
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "No program to run.");
    data->programPath = std::move(path.GetValue());
    data->flags = flags;
    data->userData = userData;
    // With a log file the child's output goes there and its input comes from the null device, so
    // given pipes are not kept.
    if (!HasAny(flags, SYSTEMPROCESSFLAGS::LOG_TO_FILE))
    {
        const ObjectRef* pipes[] = {&inputPipe, &outputPipe, &errorPipe};
        for (int i = 0; i < 3; ++i)
            data->pipes[i] = *pipes[i];
    }
    for (const String& argument : arguments)
        if (!data->arguments.Append(argument))
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    return SystemProcessObjectRef(std::move(object.GetValue()));
}

// Starts the process and reports through the callback: 0 after the start, 1 after each wait of up
// to a second, 2 at the end. A run of 2.5 seconds gives 0, then 1 three times, then 2.
Result<SystemProcessObjectRef> SystemProcessImpl::StartProcessAndWait(const Url& program, Block<const String> arguments,
                                                                      SYSTEMPROCESSFLAGS flags,
                                                                      ProcessProgressCallback callback, UInt64 userData)
{
    Result<SystemProcessObjectRef> made =
        CreateProcess(program, arguments, flags, userData, ObjectRef(), ObjectRef(), ObjectRef());
    if (!made)
        return made;
    const SystemProcessObjectRef& process = made.GetValue();
    Result<void> started = process.StartProcess();
    if (!started)
        return started.GetError();
    // Asked for after the start, since the file's name is only made there.
    const Url logFile = process.GetLogFile();
    if (callback)
        callback(process, 0, userData, logFile);
    const int pidfd = process.GetProcessHandle();
    for (;;)
    {
        // A cancelled job stops waiting but does not kill the process; the callback still gets its
        // final 2.
        if (ThreadServicesInterface::IsCurrentJobCancelled())
            break;
        const Bool ended = PollEnded(pidfd, 1000);
        if (callback)
            callback(process, 1, userData, logFile);
        if (ended)
            break;
    }
    (void)process.GetExitCode();
    if (callback)
        callback(process, 2, userData, logFile);
    return made;
}

Result<void> SystemProcessImpl::GetSystemProcesses(const ProcessEnumListDelegate& delegate)
{
    for (const ProcSnapshotEntry& entry : TakeProcessSnapshot())
    {
        // A process that ended since the snapshot is passed over.
        Result<SystemProcessObjectRef> attached = AttachProcess(entry.stat.pid, &entry.name);
        if (!attached)
            continue;
        // An error from the delegate ends the listing and becomes its result.
        Result<void> told = delegate(attached.GetValue());
        if (!told)
            return told;
    }
    return OK;
}

UInt32 SystemProcessImpl::GetCurrentProcessId()
{
    return UInt32(::getpid());
}

Result<SystemProcessObjectRef> SystemProcessImpl::GetProcess(UInt32 processId)
{
    return AttachProcess(processId, nullptr);
}

// Returns true when the time ran out with the process still running, and false when it ended in
// time.
Result<Bool> SystemProcessImpl::WaitForProcess(const SystemProcessObjectRef& process, const TimeValue& timeout)
{
    if (!process)
        return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
    const Float64 seconds = timeout._value;
    Int64 milliseconds = 0;
    // The largest double stands for waiting without end, and 0 or less for a single check. Other
    // values are cut to whole milliseconds, 0.25 giving 250, and capped at 9e18, as converting a
    // double beyond the range of Int64 is undefined.
    if (seconds >= DBL_MAX)
        milliseconds = -1;
    else if (seconds > 0)
        milliseconds = seconds * 1000.0 >= 9.0e18 ? Int64(9000000000000000000LL) : Int64(seconds * 1000.0);
    const int pidfd = process.GetProcessHandle();
    if (pidfd < 0)
        return CreateSystemProcessOperationError(ZELVO_SOURCE_LOCATION);
    return !PollEnded(pidfd, milliseconds);
}

namespace SystemProcessHooks
{
void SetGroupTableLimit(Int limit)
{
    // Values outside the table's range restore the full size. A limit of 0 makes each claim fail,
    // as the count before the first one, 0, already reaches it; slots already in use are kept.
    g_groupLimit.store(limit < 0 || limit > GROUP_TABLE_SIZE ? GROUP_TABLE_SIZE : limit, std::memory_order_release);
}

Int GetWatchListCount()
{
    WatchList& list = GetWatchList();
    list.lock.Lock();
    const Int count = list.objects.GetCount();
    list.lock.Unlock();
    return count;
}
} // namespace SystemProcessHooks

const DataTypeImpl& GetProcessEnumListDelegateDataType()
{
    return g_processEnumListDelegateType;
}

ZELVO_STATIC_INTERFACE_DEFINE_BOUND(SystemProcessInterface, "net.zelvo.interface.systemprocess",
                                    ZELVO_SYSTEMPROCESS_METHODS, SystemProcessImpl);

// The run loop's end observable, which the unit's init connects to, is owned by an observer object.
ZELVO_DECLARATION_REGISTER(g_systemProcessObserverClass, CLASS, "net.zelvo.class.observerobject");

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, &zelvo::InitSystemProcessUnit, &zelvo::FreeSystemProcessUnit,
                      {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"},
                      {zelvo::g_systemProcessObserverClass, "zelvo/datadictionary.h"})
