// The thread profiler's event record and event codes.
//
// Every event is 48 bytes: a raw time-stamp counter value, a 16-bit code whose high byte is the event class,
// two small parameters, a pointer-sized parameter, the job concerned and a code address (or, for the compact
// end events, the time stamp at which the interval began), then one word written as 0 whenever the event
// enters an array. The rings keep the first seven fields only.
#pragma once

#include "zelvo/apibase.h"

namespace zelvo
{

struct ThreadProfileEvent
{
    UInt64 _time = 0;
    UInt16 _type = 0;
    UInt16 _parameter16 = 0;
    UInt32 _parameter32 = 0;
    UInt64 _parameterPtr = 0;
    UInt64 _job = 0;
    UInt64 _code = 0;
    UInt64 _reserved = 0;
};
static_assert(sizeof(ThreadProfileEvent) == 48);

// The class of an event: its code's high byte.
constexpr UInt16 ThreadProfileEventClass(UInt16 type)
{
    return UInt16(type >> 8);
}

// Event codes. A comment names the producer's moment; the fields each code carries are described where the
// producer writes them.
namespace THREAD_PROFILE_EVENT
{
// The collector lost events before this one (_parameter32: one more than the number dropped).
inline constexpr UInt16 EVENTS_LOST = 0x001;

// Class 1: distribution of jobs.
inline constexpr UInt16 JOB_PUT_INTO_THREAD_QUEUE = 0x102;
inline constexpr UInt16 JOB_HANDED_ON_BY_QUEUE = 0x103;
// Enqueue's hand-out (the least-loaded worker, or the preferred one), then EnqueueToThread's chosen worker.
inline constexpr UInt16 JOB_TO_LEAST_LOADED_THREAD = 0x104;
inline constexpr UInt16 JOB_TO_CHOSEN_THREAD = 0x105;
inline constexpr UInt16 JOB_TO_IDLE_THREAD = 0x109;
inline constexpr UInt16 JOB_LIST_TO_THREAD = 0x10A;
inline constexpr UInt16 BATCH_RUN_INLINE = 0x10C;
inline constexpr UInt16 BATCH_DISTRIBUTED_EVENLY = 0x10D;
inline constexpr UInt16 BATCH_DISTRIBUTED_CYCLICALLY = 0x10E;
inline constexpr UInt16 DISTRIBUTION_END = 0x10F;
inline constexpr UInt16 GROUP_BEGIN = 0x111;
inline constexpr UInt16 GROUP_REFERENCE_REMOVED = 0x112;
inline constexpr UInt16 JOB_BOUND_TO_OWN_THREAD = 0x1FF;

// Class 2: a worker took a job.
inline constexpr UInt16 JOB_TAKEN_BY_RUN_STEP = 0x202;
inline constexpr UInt16 JOB_TAKEN_AT_NEXT_JOB_START = 0x203;
inline constexpr UInt16 JOB_TAKEN_AFTER_SLEEP = 0x204;
inline constexpr UInt16 JOB_TAKEN_WHILE_BALANCING = 0x205;
inline constexpr UInt16 JOB_TAKEN_BY_THREAD_LOOP = 0x206;
inline constexpr UInt16 JOB_TAKEN_AT_THREAD_START = 0x2FF;

// Class 3 and 5: balancing, running.
inline constexpr UInt16 JOB_STOLEN = 0x301;
inline constexpr UInt16 BALANCING_RESULT = 0x501;
inline constexpr UInt16 JOB_BEGAN = 0x502;
inline constexpr UInt16 JOB_FINISHED = 0x503;

// Class 6: nested waits and parked jobs.
inline constexpr UInt16 NESTED_WAIT_BEGIN = 0x601;
inline constexpr UInt16 NESTED_WAIT_LEFT = 0x602;
inline constexpr UInt16 JOB_PARKED = 0x603;
inline constexpr UInt16 JOB_UNPARKED = 0x604;
inline constexpr UInt16 PARKED_JOBS_MOVED = 0x605;
inline constexpr UInt16 PARKED_JOB_MOVED = 0x606;

// Class 7: sleeping and handing over the operating-system thread.
inline constexpr UInt16 SLEEP_BEGINS = 0x701;
inline constexpr UInt16 SLEEP_ENDS = 0x702;
inline constexpr UInt16 THREAD_HANDED_OVER = 0x703;
inline constexpr UInt16 THREAD_LEFT_WHEN_IDLE = 0x704;

// Class 8: locks.
inline constexpr UInt16 LOCK_WAIT_BEGAN = 0x801;
inline constexpr UInt16 LOCK_WAIT_ENDED = 0x802;
inline constexpr UInt16 LOCK_ACQUIRED = 0x803;
inline constexpr UInt16 LOCK_RELEASED = 0x804;

// Class 9: profiling scopes; a close has low bits 10, its open low bits 01.
inline constexpr UInt16 SCOPE_CLOSE_FIRST = 0x902;
inline constexpr UInt16 SCOPE_CLOSE_LAST = 0x9FE;
inline constexpr UInt16 FUNCTION_SCOPE_CLOSED = 0x922;
} // namespace THREAD_PROFILE_EVENT

// Whether type closes a profiling scope (class 9, low bits 10).
constexpr Bool IsProfileScopeClose(UInt16 type)
{
    return type >= THREAD_PROFILE_EVENT::SCOPE_CLOSE_FIRST && type <= THREAD_PROFILE_EVENT::SCOPE_CLOSE_LAST &&
           (type & 3) == 2;
}

} // namespace zelvo
