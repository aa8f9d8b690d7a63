// Job groups as callers see them: the creation flags and the group's job list.
//
// A group keeps the jobs added before its enqueue in a list of entries. Entry 0 lives in the group record and
// describes the static job buffer that follows the record; further entries live in counted storage, so that an
// enqueue reading a snapshot keeps the old storage alive while another thread grows the list.
#pragma once

#include <atomic>

#include "zelvo/apibase.h"
#include "zelvo/spinlock.h"

namespace zelvo
{

struct CoreJobGroup;
struct JobInterfacePart;

// Creation flags (the low six bits of the flag word of CreateGroup and CreateGroupForQueue).
// Goes into the group's reference event.
inline constexpr UInt JOBGROUP_REFERENCE_EVENT_MARK = 0x01;
// The enqueuing thread will wait: the batch distribution may keep one job for it.
inline constexpr UInt JOBGROUP_ENQUEUER_WAITS = 0x02;
// Partition 0 stays open for the enqueuing thread until it waits; its later AddJobs go there.
inline constexpr UInt JOBGROUP_OPEN_FIRST_PARTITION = 0x04;
// Every partition of the group stays on the thread it was handed to.
inline constexpr UInt JOBGROUP_THREAD_AFFINITY = 0x08;
// The group never destructs its jobs (a list of at most one entry is not even walked).
inline constexpr UInt JOBGROUP_NO_JOB_DESTRUCTION = 0x10;
// The group's end leaves its jobs to the group's destruction.
inline constexpr UInt JOBGROUP_DESTRUCT_JOBS_LAST = 0x20;
// The bits kept in the group; a flag word of 64 and more asks for that much extra room (its low six bits
// cleared) after the record and the static buffer, the latter rounded up to a multiple of 64.
inline constexpr UInt JOBGROUP_FLAG_BITS = 0x3f;

// One run of jobs of a group.
struct JobListEntry
{
    // The first element, or (negative count) the array of job block pointers.
    void* elements = nullptr;
    // Number of jobs; negative: elements is an array of that many job block pointers.
    Int64 count = 0;
    // Distance between elements of a contiguous run.
    Int64 stride = 0;
    // Distance from an element's start to its job interface part.
    Int64 offset = 0;
    // 1 for entries that AddJob, AddJobs and GroupBatchAdd made (the group frees their elements); 0 for the
    // static buffer.
    UChar owned = 0;
    UChar _reserved[31]{};

    // The job at index (below the absolute count).
    [[nodiscard]] JobInterfacePart* JobAt(Int64 index) const
    {
        if (count < 0)
            return reinterpret_cast<JobInterfacePart*>(static_cast<void**>(static_cast<void**>(elements)[index]) + 1);
        return reinterpret_cast<JobInterfacePart*>(static_cast<char*>(elements) + offset + index * stride);
    }
    [[nodiscard]] Int64 JobCount() const { return count < 0 ? -count : count; }
};
static_assert(sizeof(JobListEntry) == 64, "a job list entry is one cache line");

// The counted storage of the entries after the first: a counted block (count word in front) of entries.
struct JobListStorage
{
    Int32 capacity = 0;
    Int32 _reserved = 0;
    UChar _pad[56]{};

    JobListEntry* Entries() { return reinterpret_cast<JobListEntry*>(this + 1); }
};
static_assert(sizeof(JobListStorage) == 64, "entries follow the storage header on a cache line");

// A group's job list. Appends and snapshots take the list's lock; entries never move inside one storage.
struct JobList
{
    JobListEntry first;
    JobListStorage* storage = nullptr; // counted; entries 1 .. length - 1
    std::atomic<Int32> length{1};
    Spinlock lock;

    // A view of the entries taken under the lock, holding a reference to the storage so that a concurrent
    // growth cannot free it while the snapshot is read.
    struct Snapshot
    {
        JobListEntry first;
        JobListStorage* storage = nullptr;
        Int32 length = 0;

        [[nodiscard]] const JobListEntry& At(Int32 index) const
        {
            return index == 0 ? first : storage->Entries()[index - 1];
        }
        // Sum of the entries' absolute counts.
        [[nodiscard]] Int64 TotalJobs() const;
        // Releases the storage reference.
        void Release();
    };

    // Appends an entry (growing the storage by 1.5, to a multiple of 16 entries); the index of the entry, or -1
    // when the storage cannot grow.
    [[nodiscard]] Int32 Append(const JobListEntry& entry);
    // Sets the count of entry index to 0 (a refused addition: the group's end must not touch its jobs).
    void Empty(Int32 index);
    [[nodiscard]] Snapshot Take();
    // Waits until no snapshot holds the storage, then frees it.
    void Free();
};

} // namespace zelvo
