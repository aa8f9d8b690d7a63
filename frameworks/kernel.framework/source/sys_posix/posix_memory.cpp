// The memory calls of the OS layer: mmap and friends, the C heap, sysconf, /proc/meminfo and getrlimit.
#include "sys_posix/zelvo/posix_memory.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace zelvo
{

namespace
{

// Wraps the Linux calls behind page mapping, the C heap and the memory figures, turning their
// failures into null or false. Byte counts given to the page calls are rounded up to whole pages
// with one cached page size, so a mapping may be released with the byte count it was requested
// with. Address space can be reserved first, then committed, discarded or decommitted in place,
// and finally unmapped. The three figure queries go through one replaceable table of functions and
// fall back to the real system readers.
constinit std::atomic<Int> g_pageSize{0};

Int RoundToPages(Int bytes)
{
    // The mask works only because a page size is a power of two. With 4096-byte pages, 5000
    // becomes 9095 and is masked to 8192, while 8192 stays 8192.
    Int page = PosixPageSize();
    return (bytes + page - 1) & ~(page - 1);
}

// Null means the real system is asked. Only the pointer is kept, so the table must outlive its use
// here.
constinit std::atomic<const PosixMemoryInfoSource*> g_infoSource{nullptr};

} // namespace

Int PosixPageSize()
{
    // Relaxed order is enough: threads that race here each store the same number, and no other
    // data depends on it. Zero means not asked yet.
    Int page = g_pageSize.load(std::memory_order_relaxed);
    if (page == 0)
    {
        long value = sysconf(_SC_PAGESIZE);
        page = value > 0 ? Int(value) : 4096;
        g_pageSize.store(page, std::memory_order_relaxed);
    }
    return page;
}

void* PosixMapPages(Int bytes)
{
    if (bytes <= 0)
        return nullptr;
    // The pages arrive zero-filled. The size is not recorded anywhere, so the caller has to keep
    // it for PosixUnmapPages.
    void* memory =
        mmap(nullptr, size_t(RoundToPages(bytes)), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return nullptr;
    // A mapping of 2 MiB and more asks for transparent huge pages (where the system gives them only on request):
    // a large table read at random places (a hash table's buckets) then misses the TLB far less often. Only
    // a hint; a refusal changes nothing.
    constexpr Int HUGE_PAGE_BYTES = Int(1) << 21;
    if (bytes >= HUGE_PAGE_BYTES)
        (void)madvise(memory, size_t(RoundToPages(bytes)), MADV_HUGEPAGE);
    return memory;
}

void PosixUnmapPages(void* memory, Int bytes)
{
    if (memory && bytes > 0)
        munmap(memory, size_t(RoundToPages(bytes)));
}

void* PosixRemapPages(void* memory, Int oldBytes, Int newBytes)
{
    if (!memory || oldBytes <= 0 || newBytes <= 0)
        return nullptr;
    // The block may move, so only the returned address is valid after success. On failure the old
    // mapping stays as it was and still belongs to the caller.
    void* moved = mremap(memory, size_t(RoundToPages(oldBytes)), size_t(RoundToPages(newBytes)), MREMAP_MAYMOVE);
    return moved == MAP_FAILED ? nullptr : moved;
}

void* PosixReserveAddressSpace(Int bytes, Int alignment)
{
    if (bytes <= 0)
        return nullptr;
    Int page = PosixPageSize();
    if (alignment < page)
        alignment = page;
    // A power of two shares no bit with itself minus one; 0x3000 & 0x2FFF leaves 0x2000 and is
    // refused. Zero and negative alignments were already raised to a page.
    if (alignment & (alignment - 1))
        return nullptr;
    bytes = RoundToPages(bytes);
    // mmap returns a page-aligned start, so at most alignment - page bytes are skipped to reach an
    // aligned one. For 8192 bytes aligned to 65536 with 4096-byte pages, the span is 69632.
    Int span = bytes + alignment - page;
    if (span < bytes)
        return nullptr;
    // PROT_NONE takes addresses only; touching them faults until PosixCommitPages grants access.
    void* memory = mmap(nullptr, size_t(span), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED)
        return nullptr;
    UIntPtr begin = reinterpret_cast<UIntPtr>(memory);
    // A start of 0x11000 aligned to 0x10000 gives 0x20000. The pages before and after the aligned
    // block are returned, so a later unmap of the block alone releases everything.
    UIntPtr aligned = (begin + UIntPtr(alignment) - 1) & ~UIntPtr(alignment - 1);
    if (aligned > begin)
        munmap(memory, aligned - begin);
    UIntPtr end = begin + UIntPtr(span);
    UIntPtr alignedEnd = aligned + UIntPtr(bytes);
    if (end > alignedEnd)
        munmap(reinterpret_cast<void*>(alignedEnd), end - alignedEnd);
    return reinterpret_cast<void*>(aligned);
}

Bool PosixCommitPages(void* memory, Int bytes)
{
    if (!memory || bytes <= 0)
        return false;
    // mprotect demands a page-aligned start and fails otherwise, which comes back as false.
    return mprotect(memory, size_t(RoundToPages(bytes)), PROT_READ | PROT_WRITE) == 0;
}

void PosixDiscardPages(void* memory, Int bytes)
{
    // The range stays accessible, but its contents are lost: private anonymous pages read as zero
    // afterwards.
    if (memory && bytes > 0)
        madvise(memory, size_t(RoundToPages(bytes)), MADV_DONTNEED);
}

void PosixDecommitPages(void* memory, Int bytes)
{
    // MAP_FIXED replaces the pages in place, so the range stays reserved and PosixCommitPages can
    // open it again, zero-filled.
    if (!memory || bytes <= 0)
        return;
    // Mapping fresh inaccessible pages over the range drops its memory and its access in one call.
    mmap(memory, size_t(RoundToPages(bytes)), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1,
         0);
}

void* PosixHeapAlloc(Int bytes)
{
    return bytes < 0 ? nullptr : std::malloc(size_t(bytes));
}

void* PosixHeapRealloc(void* memory, Int bytes)
{
    // A negative size leaves the old block alone. So does a failed growth, which means the caller
    // must keep the old pointer until the result is known to be non-null.
    return bytes < 0 ? nullptr : std::realloc(memory, size_t(bytes));
}

void PosixHeapFree(void* memory)
{
    std::free(memory);
}

Int PosixHeapUsableSize(void* memory)
{
    return memory ? Int(malloc_usable_size(memory)) : 0;
}

static Bool RealPhysicalMemory(Int* bytes)
{
    long pages = sysconf(_SC_PHYS_PAGES);
    long page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0)
        return false;
    *bytes = Int(pages) * Int(page);
    return true;
}

static Bool RealAvailableMemory(Int* bytes)
{
    // Read without the C heap: this may run while memory is short.
    int fd = open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[4096];
    Int length = 0;
    for (;;)
    {
        ssize_t got = read(fd, text + length, sizeof(text) - 1 - size_t(length));
        // An interrupted read must be retried before the general test below, which would end the
        // loop on it.
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        length += got;
        if (length >= Int(sizeof(text)) - 1)
            break;
    }
    close(fd);
    text[length] = 0;
    const char* found = std::strstr(text, "MemAvailable:");
    if (!found)
        return false;
    found += std::strlen("MemAvailable:");
    char* end = nullptr;
    unsigned long long kib = std::strtoull(found, &end, 10);
    // No digits were consumed, so there is no figure to report. Otherwise the value is in KiB:
    // 2048 becomes 2097152 bytes.
    if (end == found)
        return false;
    *bytes = Int(kib) * 1024;
    return true;
}

static Bool RealAddressSpaceLimit(Int* bytes)
{
    rlimit limit{};
    // On failure the output is untouched. An unlimited address space is reported as -1, so callers
    // must test for that before comparing sizes.
    if (getrlimit(RLIMIT_AS, &limit) != 0)
        return false;
    *bytes = limit.rlim_cur == RLIM_INFINITY ? -1 : Int(limit.rlim_cur);
    return true;
}

Bool PosixPhysicalMemory(Int* bytes)
{
    const PosixMemoryInfoSource* source = g_infoSource.load(std::memory_order_acquire);
    // Each entry of the table is optional: a null one falls back to the real reader while the
    // others stay replaced.
    return (source && source->physicalMemory ? source->physicalMemory : &RealPhysicalMemory)(bytes);
}

Bool PosixAvailableMemory(Int* bytes)
{
    const PosixMemoryInfoSource* source = g_infoSource.load(std::memory_order_acquire);
    return (source && source->availableMemory ? source->availableMemory : &RealAvailableMemory)(bytes);
}

Bool PosixAddressSpaceLimit(Int* bytes)
{
    const PosixMemoryInfoSource* source = g_infoSource.load(std::memory_order_acquire);
    return (source && source->addressSpaceLimit ? source->addressSpaceLimit : &RealAddressSpaceLimit)(bytes);
}

const PosixMemoryInfoSource* PosixSetMemoryInfoSource(const PosixMemoryInfoSource* source)
{
    // Returns the previous table so that a caller can put it back later. The exchange publishes
    // the table's contents to the acquire loads in the queries.
    return g_infoSource.exchange(source, std::memory_order_acq_rel);
}

const PosixMemoryInfoSource* PosixGetMemoryInfoSource()
{
    return g_infoSource.load(std::memory_order_acquire);
}

} // namespace zelvo
