// The shell walker over the namespace provider, the reuse cache of its bindings, the texts of result codes and
// the conversion of variant dates. The unit's init step enters the starting thread into the apartment emulation and
// its free step shuts the cache down and leaves the apartment again.
#include <cmath>
#include <cstdio>
#include <mutex>

#include "sys_posix/zelvo/posix_browse_pipl.h"
#include "sys_posix/zelvo/posix_error.h"
#include "sys_posix/zelvo/system_posix.h"
#include "zelvo/closurejob.h"
#include "zelvo/componentobject.h"
#include "zelvo/errorbase.h"
#include "zelvo/hashmap.h"
#include "zelvo/ioerror.h"
#include "zelvo/jobqueue.h"
#include "zelvo/module.h"
#include "zelvo/objectsystem.h"
#include "zelvo/registrybase.h"
#include "zelvo/spinlock.h"
#include "zelvo/system.h"
#include "zelvo/timer.h"

namespace zelvo
{

namespace
{

// ---------------------------------------------------------------------------------------------------------
// The reuse cache
// ---------------------------------------------------------------------------------------------------------

struct CacheEntry
{
    // Compared with Now(), so it is on the scale of the installed clock if there is one, and on
    // that of the system time otherwise.
    Float64 expiry = 0.0;
    PidlBindingRef binding;
};

// The map finds a Url by hash first and by Compare after, so Urls that compare equal must also
// have equal hash codes.
struct UrlKeyCompare
{
    static UInt64 GetHashCode(const Url& url) { return url.GetHashCode(); }
    static Bool IsEqual(const Url& stored, const Url& key)
    {
        return stored.Compare(key, URLCOMPARE::DEFAULT) == COMPARERESULT::EQUAL;
    }
};

using EntryMap = HashMap<Url, BaseArray<CacheEntry>, UrlKeyCompare>;

// Two locks with a fixed order: timerLock may be held while the spinlock is taken, never the
// reverse. Put and Purge therefore let go of the spinlock before they start or stop the timer.
struct CacheState
{
    // Guards entries, count and shutDown. It is a spinlock, so the sections under it stay short.
    Spinlock lock;
    EntryMap entries;
    // The sum of the lengths of the lists in entries. It changes in the same locked section as the
    // lists, because the start and the stop of the timer are decided from it alone.
    Int count = 0;
    Bool shutDown = false;
    // The timer's slot and the queue, changed only while timerLock is held: a start and a stop never cross.
    std::mutex timerLock;
    TimerRef timer;
    JobRef job;
    JobQueueRef queue;
    JobQueueToken token = nullptr;
    std::atomic<Float64 (*)()> clock{nullptr};
};

CacheState& Cache()
{
    // Made on first use and never deleted, so no static destructor can take the state away from a
    // thread or a job that still uses it.
    static CacheState* state = new CacheState();
    return *state;
}

Float64 Now()
{
    // The acquire load pairs with the release store in PrivateSetClock. A null pointer means the
    // system time.
    Float64 (*clock)() = Cache().clock.load(std::memory_order_acquire);
    return clock ? clock() : TimeValue::GetCurrent()._value;
}

// Take does not look at the expiry, so an expired binding can still be handed out until a purge
// removes it. These values decide how late that may be.
constexpr Float64 PURGE_INTERVAL = 1.0;
constexpr Float64 PURGE_DELAY = 1.0;
constexpr Float64 PURGE_TOLERANCE = 0.1;

// Starts the purge timer when entries exist and none runs; the queue is made on first use.
Result<void> EnsurePurgeTimer()
{
    CacheState& cache = Cache();
    std::lock_guard<std::mutex> guard(cache.timerLock);
    // The decision is made under the spinlock, but the allocations below run without it. timerLock
    // stays held throughout, so two callers cannot both find the timer missing and start two.
    cache.lock.Lock();
    const Bool needed = cache.count > 0 && !cache.timer && !cache.shutDown;
    cache.lock.Unlock();
    if (!needed)
        return OK;
    // The queue outlives a stopped timer: StopPurgeTimerIfEmpty leaves it in place and the next
    // start uses it again, until ShutDown takes it away.
    if (!cache.queue)
    {
        JobQueueToken token = nullptr;
        Result<JobQueueImpl*> made =
            JobQueueInterface::Alloc(JOBQUEUE_TYPE_BELOW, 1, JOBQUEUE_MODE_ONE_THREAD, "Reuse Resource Queue", &token);
        if (!made)
            return made.GetError();
        cache.queue = JobQueueRef::Adopt(made.GetValue());
        // Kept beside the queue because ShutDown must present it to CancelAndWait.
        cache.token = token;
    }
    Result<TimerRef> timer = TimerRef::Create();
    if (!timer)
        return timer.GetError();
    // The closure captures nothing and works on the global cache, so it holds no pointer that
    // could go stale between two runs.
    Result<JobRef> job = MakeClosureJob(ClosureJob::Closure(
                                            []() -> Result<void>
                                            {
                                                ReuseResourceCache::Purge();
                                                return OK;
                                            }),
                                        ZELVO_SOURCE_LOCATION);
    if (!job)
        return job.GetError();
    Result<void> started =
        Timer::Start(timer.GetValue().Get(), TimeValue{PURGE_INTERVAL}, TimeValue{PURGE_DELAY},
                     TimeValue{PURGE_TOLERANCE}, JobInterfacePart::FromBlock(job.GetValue().Get()), cache.queue.Get());
    if (!started)
        return started;
    // Stored only after the start succeeded: a set timer means a running one. After a failure the
    // slot stays null and a later Put tries again.
    cache.timer = std::move(timer.GetValue());
    cache.job = std::move(job.GetValue());
    return OK;
}

// Stops the purge timer once the cache is empty (called from the timer's own job: no wait).
void StopPurgeTimerIfEmpty()
{
    CacheState& cache = Cache();
    std::lock_guard<std::mutex> guard(cache.timerLock);
    cache.lock.Lock();
    // No entry can be stranded by a concurrent Put: it counts its entry first and then waits for
    // timerLock in EnsurePurgeTimer. Either the new count is seen here and the timer stays, or the
    // slot is null by the time Put looks and a new timer starts.
    const Bool empty = cache.count == 0;
    cache.lock.Unlock();
    if (!empty || !cache.timer)
        return;
    Timer::Cancel(cache.timer.Get());
    // The job and the queue are left alone, since this call may be running inside that very job on
    // that queue.
    cache.timer.Reset();
}

} // namespace

// Moves the binding out of the cache, so a second Take of the same Url gets another entry or null.
// With two bindings stored under one Url, the first Take returns the later one, the second the
// earlier one, and the third null.
PidlBindingRef ReuseResourceCache::Take(const Url& url)
{
    CacheState& cache = Cache();
    PidlBindingRef binding;
    cache.lock.Lock();
    if (BaseArray<CacheEntry>* list = cache.entries.FindValue(url))
    {
        // The last element is the one appended last. Removing it shifts no other entry.
        if (!list->IsEmpty())
        {
            binding = std::move((*list)[list->GetCount() - 1].binding);
            (void)list->Erase(list->GetCount() - 1);
            --cache.count;
        }
        // A Url whose list became empty leaves the map, otherwise the map would keep a key for
        // each Url ever stored.
        if (list->IsEmpty())
            (void)cache.entries.Erase(url);
    }
    cache.lock.Unlock();
    return binding;
}

// Stores the binding as a further entry, even when the Url already has one. A null binding and a
// store after ShutDown both succeed without keeping anything.
Result<void> ReuseResourceCache::Put(const Url& url, const PidlBindingRef& binding)
{
    if (!binding)
        return OK;
    CacheState& cache = Cache();
    // The clock is read before the spinlock is taken, so a replaced clock function never runs
    // under it.
    const Float64 expiry = Now() + LIFETIME;
    cache.lock.Lock();
    if (cache.shutDown)
    {
        cache.lock.Unlock();
        return OK;
    }
    // Required by InsertEntry but not looked at: whether the node is new shows later in its list
    // being empty.
    Bool created = false;
    EntryMap::Entry* node = cache.entries.InsertEntry(url, created);
    // Null when either the node or the list element could not be made. In the second case a node
    // that was just created has an empty list and is taken out again below.
    CacheEntry* entry = node ? node->GetValue().Append() : nullptr;
    if (entry)
    {
        entry->expiry = expiry;
        entry->binding = binding;
        ++cache.count;
    }
    else if (node && node->GetValue().IsEmpty())
    {
        (void)cache.entries.Erase(url);
    }
    cache.lock.Unlock();
    // The pointer is only tested here. After the unlock another thread may already have taken or
    // purged the entry, so it must not be dereferenced.
    if (!entry)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    Result<void> timer = EnsurePurgeTimer();
    if (!timer)
    {
        // Without a purge the binding would never expire: the failed store takes it out again (the newest entry of
        // the Url that holds it, unless another thread took it meanwhile).
        cache.lock.Lock();
        if (BaseArray<CacheEntry>* list = cache.entries.FindValue(url))
        {
            // Matched by object and not by position, because other threads may have added or
            // removed entries of this Url since the unlock.
            for (Int i = list->GetCount() - 1; i >= 0; --i)
                if ((*list)[i].binding.Get() == binding.Get())
                {
                    (void)list->Erase(i);
                    --cache.count;
                    break;
                }
            if (list->IsEmpty())
                (void)cache.entries.Erase(url);
        }
        cache.lock.Unlock();
    }
    return timer;
}

// Removes the entries whose expiry lies strictly before now: an entry expiring at 12.0 stays at
// 12.0 and goes at 12.1. It runs as the timer's job and ends by stopping the timer if nothing is
// left.
void ReuseResourceCache::Purge()
{
    CacheState& cache = Cache();
    // Collects the expired bindings so that their last references are dropped after the unlock.
    // Releasing folders and items can run provider code, which should not happen under a spinlock.
    BaseArray<PidlBindingRef> removed;
    const Float64 now = Now();
    cache.lock.Lock();
    for (EntryMap::Iterator it = cache.entries.Begin(); it != cache.entries.End();)
    {
        BaseArray<CacheEntry>& list = it->GetValue();
        // Runs backwards so that an erase shifts only elements that were already visited.
        for (Int i = list.GetCount() - 1; i >= 0; --i)
        {
            if (list[i].expiry < now)
            {
                // Without room to keep the binding for later, it goes with the entry (under the lock).
                if (PidlBindingRef* kept = removed.Append())
                    *kept = std::move(list[i].binding);
                (void)list.Erase(i);
                --cache.count;
            }
        }
        // Erase hands back the iterator after the removed node. Incrementing the old one would
        // step from a node that no longer exists.
        it = list.IsEmpty() ? cache.entries.Erase(it) : ++it;
    }
    cache.lock.Unlock();
    removed.Flush();
    // Needs timerLock and the spinlock, so it comes after the unlock above.
    StopPurgeTimerIfEmpty();
}

// Closes the cache first, then empties it, then waits for the purge. On return no timer runs and
// later stores are dropped until Reopen.
void ReuseResourceCache::ShutDown()
{
    CacheState& cache = Cache();
    EntryMap taken;
    cache.lock.Lock();
    // Set in the same locked section that takes the entries, so no Put can slip an entry in
    // between and leave it behind.
    cache.shutDown = true;
    taken = std::move(cache.entries);
    cache.count = 0;
    cache.lock.Unlock();
    taken.Flush();
    TimerRef timer;
    JobRef job;
    JobQueueRef queue;
    JobQueueToken token = nullptr;
    {
        // A start that saw shutDown as false before it was set still holds timerLock. Waiting for
        // the lock here lets it finish, and its timer is then picked up below. A later start sees
        // the flag and does nothing.
        std::lock_guard<std::mutex> guard(cache.timerLock);
        timer = std::move(cache.timer);
        job = std::move(cache.job);
        queue = std::move(cache.queue);
        token = cache.token;
        cache.token = nullptr;
    }
    // The waits run without timerLock, because a purge in progress takes that lock in its last
    // step and would never finish otherwise. The timer goes first so that it cannot feed the queue
    // while the queue is being drained.
    if (timer)
        Timer::CancelAndWait(timer.Get());
    if (queue)
        JobQueueInterface::CancelAndWait(queue.Get(), token);
}

// Only clears the flag. The timer and the queue come back with the first Put that stores an entry.
void ReuseResourceCache::Reopen()
{
    CacheState& cache = Cache();
    cache.lock.Lock();
    cache.shutDown = false;
    cache.lock.Unlock();
}

Int ReuseResourceCache::PrivateEntryCount()
{
    CacheState& cache = Cache();
    cache.lock.Lock();
    const Int count = cache.count;
    cache.lock.Unlock();
    return count;
}

Bool ReuseResourceCache::PrivateTimerRunning()
{
    CacheState& cache = Cache();
    std::lock_guard<std::mutex> guard(cache.timerLock);
    return bool(cache.timer);
}

// Null returns to the system time. Entries already stored keep the expiry computed with the former
// clock, so a jump forward makes the next purge remove them.
void ReuseResourceCache::PrivateSetClock(Float64 (*clock)())
{
    Cache().clock.store(clock, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------------------
// Texts of result codes and variant dates
// ---------------------------------------------------------------------------------------------------------

namespace
{

struct CodeText
{
    UInt32 code;
    const Char* text;
};

// The texts of the codes our providers answer.
constexpr CodeText CODE_TEXTS[] = {
    {0x80004001u, "Not implemented"},
    {0x80004005u, "Unspecified error"},
    {0x8007000Eu, "Not enough memory resources are available to complete this operation."},
    {0x80070057u, "The parameter is incorrect."},
};

// The system's text of the code, or null.
const Char* SystemTextOf(UInt32 code, Char* buffer, Int size)
{
    // The table is searched before the errno route below, so 0x8007000E gets its fixed text
    // although it also has the 0x8007 prefix.
    for (const CodeText& row : CODE_TEXTS)
    {
        if (row.code == code)
            return row.text;
    }
    // Codes of the form 0x8007nnnn carry a system error number in the low 16 bits: 0x80070005
    // gives 5, which is then mapped to an errno value.
    if ((code & 0xFFFF0000u) == 0x80070000u)
    {
        const int errnoValue = ErrnoFromWindowsError(code & 0xFFFFu);
        // The text may lie in the caller's buffer, so the caller must keep the buffer alive as
        // long as it uses the result. A zero errno falls through to null.
        if (errnoValue != 0)
            return PosixErrorText(Int64(errnoValue), buffer, size);
    }
    return nullptr;
}

// Days from 1970-01-01 of a Gregorian date, and back.
Int64 DaysFromCivil(Int64 year, Int64 month, Int64 day)
{
    // Counts the year from March, so the leap day is the last day of the counted year and does not
    // shift the months before it. January and February belong to the year before.
    year -= month <= 2 ? 1 : 0;
    // Division in C++ rounds towards zero, so negative years are moved down first: year -1 gives
    // -400 / 400 = -1 and not 0.
    const Int64 era = (year >= 0 ? year : year - 399) / 400;
    const Int64 yearOfEra = year - era * 400;
    // March becomes month 0 and February month 11. The term 153 * m + 2 over 5 yields the days
    // before a month in the pattern of 31 and 30: 1 March gives 0, 1 January gives 306.
    const Int64 dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const Int64 dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    // For 1970-01-01: era 4, year 369 of it, day 135080, and 584388 + 135080 - 719468 = 0.
    return era * 146097 + dayOfEra - 719468;
}

// The inverse of DaysFromCivil. Day 0 becomes 719468, which is era 4 and day 135080, then year 369
// and day 306, then mp 10, and so 1 January 1970.
void CivilFromDays(Int64 days, Int32& year, Int32& month, Int32& day)
{
    days += 719468;
    const Int64 era = (days >= 0 ? days : days - 146096) / 146097;
    const Int64 dayOfEra = days - era * 146097;
    // Takes out the leap days before dividing by 365, otherwise the last days of a long era would
    // be counted into the following year.
    const Int64 yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const Int64 dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const Int64 mp = (5 * dayOfYear + 2) / 153;
    day = Int32(dayOfYear - (153 * mp + 2) / 5 + 1);
    // Turns the month counted from March back: mp 0 to 9 are March to December, 10 and 11 are
    // January and February, which also belong to the next calendar year.
    month = Int32(mp < 10 ? mp + 3 : mp - 9);
    year = Int32(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
}

// Day 0 of a variant date (1899-12-30) counted from 1970-01-01.
constexpr Int64 VARIANT_EPOCH_DAYS = -25569;
// The first and the last day of the years 100 to 9999.
constexpr Float64 VARIANT_FIRST_DAY = -657434.0;
constexpr Float64 VARIANT_LAST_DAY = 2958465.0;

} // namespace

// Builds "Error 0x...: " followed by a text: 0x80040203 gives "Error 0x80040203: IDispatch error
// #3". An empty string comes back when the text cannot be built.
String HResultToString(Int32 code)
{
    const UInt32 value = UInt32(code);
    // text may point into this buffer or into fallback, so both live until the text has been
    // appended to the result.
    Char buffer[256];
    const Char* text = SystemTextOf(value, buffer, Int(sizeof(buffer)));
    Char fallback[32];
    if (!text)
    {
        // The numbering starts at 0x80040201 as #1. 0x80040200 is below the range and gets the
        // "Unknown error" form.
        if (value >= 0x80040201u && value <= 0x8004FFFFu)
            std::snprintf(fallback, sizeof(fallback), "IDispatch error #%d", int((value & 0xFFFFu) - 0x200u));
        else
            std::snprintf(fallback, sizeof(fallback), "Unknown error 0x%0lX", static_cast<unsigned long>(value));
        text = fallback;
    }
    Char head[24];
    std::snprintf(head, sizeof(head), "Error 0x%x: ", static_cast<unsigned>(value));
    String result;
    if (!result.SetCString(head) || !result.AppendUtf8(text))
        return String();
    return result;
}

Bool VariantTimeToSystemTime(Float64 variantTime, ShellSystemTime& time)
{
    // Written as a negated range check so that NaN, for which both comparisons are false, is
    // refused as well. The upper bound is one day further so that times during the last day are
    // accepted.
    if (!(variantTime >= VARIANT_FIRST_DAY && variantTime < VARIANT_LAST_DAY + 1.0))
        return false;
    // The whole days count towards the date, the fraction (without its sign) is the time of that day.
    const Float64 whole = std::trunc(variantTime);
    Int64 days = Int64(whole);
    // Rounded to the nearest second. In -1.25 the day is -1 and the time is 0.25 * 86400 = 21600
    // seconds, so it means 06:00 on 1899-12-29 and not 18:00 of the day before.
    Int64 seconds = Int64(std::floor(std::fabs(variantTime - whole) * 86400.0 + 0.5));
    // Rounding can reach a full day: a fraction just below 1 becomes 86400 seconds, which is
    // midnight of the next day.
    if (seconds >= 86400)
    {
        seconds -= 86400;
        days += 1;
    }
    const Int64 unixDays = days + VARIANT_EPOCH_DAYS;
    Int32 year = 0;
    Int32 month = 0;
    Int32 day = 0;
    CivilFromDays(unixDays, year, month, day);
    // The range check above is not enough, because a time in the last half second of 9999-12-31
    // rounds up into the year 10000.
    if (year < 100 || year > 9999)
        return false;
    time.year = year;
    time.month = month;
    time.day = day;
    // Sunday is 0. The 7 is added because the remainder is negative before 1970: day -1 gives (-1
    // + 11) % 7 = 3, a Wednesday.
    time.dayOfWeek = Int32(((unixDays % 7) + 7 + 4) % 7); // 1970-01-01 was a Thursday
    time.hour = Int32(seconds / 3600);
    time.minute = Int32(seconds / 60 % 60);
    time.second = Int32(seconds % 60);
    time.milliseconds = 0;
    return true;
}

Int64 SystemTimeToUnixSeconds(const ShellSystemTime& time)
{
    // Reads the fields as UTC without checking their ranges. The milliseconds are dropped.
    return DaysFromCivil(time.year, time.month, time.day) * 86400 + Int64(time.hour) * 3600 + Int64(time.minute) * 60 +
           time.second;
}

// ---------------------------------------------------------------------------------------------------------
// The walker
// ---------------------------------------------------------------------------------------------------------

namespace
{

Error ShellCallError(const SourceLocation& location, const Url& url, Int32 code)
{
    return IoErrorWithUrl(location, url, HResultToString(code));
}

// 100 ns since 1601 to seconds since 1970.
constexpr UInt64 FILETIME_TICKS_PER_SECOND = 10000000;
// The seconds from 1601-01-01 to 1970-01-01. A tick count of 116444736000000000 divides to
// 11644473600 and so gives 0.
constexpr Int64 FILETIME_EPOCH_SECONDS = 11644473600;

// One time detail: the value in seconds since 1970 or the error kept for it.
Result<Int64> TimeOfVariant(const ShellVariant& value)
{
    // Divided while still unsigned: the quotient fits into Int64 for any tick count, and the
    // subtraction may then go below zero for times before 1970.
    if (value.type == SHELL_VT_FILETIME)
        return Int64(value.ui8 / FILETIME_TICKS_PER_SECOND) - FILETIME_EPOCH_SECONDS;
    if (value.type == SHELL_VT_DATE)
    {
        ShellSystemTime time;
        if (!VariantTimeToSystemTime(value.date, time))
            return CreateStandardErrorWithMessage(CORE_ERROR::UNKNOWN, ZELVO_SOURCE_LOCATION,
                                                  "Cannot convert PROPVARIANT");
        return SystemTimeToUnixSeconds(time);
    }
    return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
}

Result<Int64> SizeOfVariant(const ShellVariant& value)
{
    switch (value.type)
    {
    case SHELL_VT_I8:
        return value.i8;
    case SHELL_VT_UI8:
        return Int64(value.ui8);
    case SHELL_VT_INT:
        return Int64(value.i4);
    case SHELL_VT_UINT:
        return Int64(value.ui4);
    default:
        return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
    }
}

// Keeps the value or the error of one detail.
void Keep(const Result<Int64>& read, Int64& value, Error& error)
{
    // Leaves exactly one side in force: a value with a cleared error, or 0 with the error set.
    // Answer decides by the error alone, so an error left over from an earlier item would hide a
    // good value.
    if (read)
    {
        value = read.GetValue();
        error = Error();
    }
    else
    {
        value = 0;
        error = read.GetError();
    }
}

Result<Int64> Answer(Int64 value, const Error& error)
{
    // The stored error is made current again each time it is asked for, although the detail itself
    // was read only once.
    if (error.IsSet())
    {
        (void)System::SetCurrentError(error);
        return error;
    }
    return value;
}

// A directory is bound with its own folder and no item, a file with its containing folder and its
// item. Open tells the two apart by the item, so this shape must be kept.
Result<PidlBindingRef> NewBinding(ShellRef<ShellFolder> folder, ShellRef<ShellItem> item)
{
    PidlBinding* made = new (std::nothrow) PidlBinding();
    if (!made)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    made->folder = std::move(folder);
    made->item = std::move(item);
    return PidlBindingRef::Adopt(made);
}

} // namespace

// The result of entering the apartment is kept and not reported. The destructor needs it to decide
// about the leave, so a walker should be destroyed on the thread that made it.
PidlBrowseState::PidlBrowseState(Int32 root, UInt32 enumerationFlags, UInt32 attributeMask, ShellAttributeTest skip,
                                 ShellAttributeTest directory)
    : _root(root), _enumerationFlags(enumerationFlags), _attributeMask(attributeMask), _skip(skip),
      _directory(directory)
{
    _oleResult = g_apartmentHooks.initialize.load(std::memory_order_acquire)(nullptr, COINIT_APARTMENTTHREADED);
}

// Releases the objects before leaving the apartment. A failure to store the binding has nobody to
// go to here and is ignored.
PidlBrowseState::~PidlBrowseState()
{
    (void)Release();
    // Every successful entry (S_FALSE too) is paired with a leave, so the thread's count comes back.
    if (!ShellFailed(_oleResult))
        g_apartmentHooks.uninitialize.load(std::memory_order_acquire)();
}

// Leaves _binding and _url alone, as HandBack needs them. The names of the last entry also stay.
void PidlBrowseState::DropObjects()
{
    _item.Reset();
    _stream.Reset();
    _folder.Reset();
    _enumerator.Reset();
    _hasEntry = false;
    _isDirectory = false;
    _detailsLoaded = false;
}

// Gives the held binding back to the cache under the Url it was held for. The walker forgets it
// even when the store fails.
Result<void> PidlBrowseState::HandBack()
{
    if (!_binding)
        return OK;
    Result<void> put = ReuseResourceCache::Put(_url, _binding);
    _binding.Reset();
    _url.Reset();
    return put;
}

Result<void> PidlBrowseState::Release()
{
    // The result is kept until the objects are dropped, so a failed store does not leave them
    // behind.
    Result<void> back = HandBack();
    DropObjects();
    return back;
}

// Hands the former binding back first. If that fails, the new one is not taken and the walker
// holds none.
Result<void> PidlBrowseState::Hold(const Url& url, PidlBindingRef binding)
{
    if (Result<void> back = HandBack(); !back)
        return back;
    _binding = std::move(binding);
    _url = url;
    return OK;
}

// Moves to the next entry that passes the skip test. The end of the folder is no error: the call
// succeeds with _hasEntry false. The flags are cleared first, so a failing call leaves no entry
// either.
Result<void> PidlBrowseState::Next()
{
    _hasEntry = false;
    _isDirectory = false;
    _detailsLoaded = false;
    if (!_folder)
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "No binding to start folder");
    if (!_enumerator)
    {
        ShellRef<ShellEnumerator> enumerator;
        const Int32 code = _folder->EnumObjects(_enumerationFlags, enumerator);
        // A folder that cannot be enumerated counts as an empty one.
        if (code == SHELL_E_NOTIMPL)
            return OK;
        // Judged by the object and not by the code: without an enumerator there is nothing to go
        // on with.
        if (!enumerator)
            return ShellCallError(ZELVO_SOURCE_LOCATION, Url(), code);
        _enumerator = std::move(enumerator);
    }
    for (;;)
    {
        // Dropped at the start of each round, so neither a skipped item nor the end of the list
        // leaves a current item for LoadDetails or MakeEntryUrl.
        _item.Reset();
        ShellRef<ShellItem> item;
        const Int32 code = _enumerator->Next(item);
        if (code == SHELL_S_FALSE)
            return OK;
        if (code != SHELL_S_OK)
            return ShellCallError(ZELVO_SOURCE_LOCATION, Url(), code);
        if (!item)
            return OK;
        _item = std::move(item);
        // The mask goes in as the set of attributes asked for, and the same variable carries the
        // answer to both tests.
        UInt32 attributes = _attributeMask;
        (void)_folder->GetAttributesOf(*_item.Get(), attributes);
        if (_skip(attributes))
            continue;
        // An item without names is skipped, unless its names could not be made for lack of memory.
        String parsingName;
        // The names are read into locals and moved to the members only when both are there, so a
        // skipped item does not overwrite them.
        String displayName;
        Int32 named = _folder->GetDisplayNameOf(*_item.Get(), SHELL_NAME_FORPARSING, parsingName);
        if (!ShellFailed(named))
            named = _folder->GetDisplayNameOf(*_item.Get(), SHELL_NAME_INFOLDER, displayName);
        if (named == SHELL_E_OUTOFMEMORY)
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        if (ShellFailed(named))
            continue;
        _parsingName = std::move(parsingName);
        _displayName = std::move(displayName);
        _isDirectory = _directory(attributes);
        _hasEntry = true;
        return OK;
    }
}

// Looks up components[index] in _folder, which must be the folder of prefixes[index], and goes on
// until the last component. index must be below the number of components.
Result<IODETECT> PidlBrowseState::Descend(const BaseArray<String>& components, const BaseArray<Url>& prefixes,
                                          Int index)
{
    const Int last = components.GetCount();
    const String& name = components[index];
    for (;;)
    {
        if (Result<void> next = Next(); !next)
            return next.GetError();
        if (!_hasEntry)
            return IoErrorWithUrl(ZELVO_SOURCE_LOCATION, Url(), "Path not found.");
        // The search compares the display name, the same name that MakeEntryUrl appends, so Urls
        // made there can be walked again.
        if (_displayName.ComparePart(name, CompareMode::CHARACTERS) == COMPARERESULT::EQUAL)
            break;
    }
    // The enumerator belongs to the folder being left. Kept, it would make the next Next list the
    // parent again instead of the child.
    _enumerator.Reset();
    _hasEntry = false;
    const Url& child = prefixes[index + 1];
    if (_isDirectory)
    {
        ShellRef<ShellFolder> folder;
        (void)_folder->BindToFolder(*_item.Get(), folder);
        if (!folder)
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        _folder = std::move(folder);
        _item.Reset();
        _isDirectory = false;
        Result<PidlBindingRef> binding = NewBinding(_folder, ShellRef<ShellItem>());
        if (!binding)
            return binding.GetError();
        // The last component is held by the walker and reaches the cache only when it is handed
        // back. Folders before it are stored at once.
        if (index + 1 == last)
        {
            if (Result<void> held = Hold(child, std::move(binding.GetValue())); !held)
                return held.GetError();
            return IODETECT::DIRECTORY;
        }
        // The folder on the way is offered to the cache under its own Url.
        if (Result<void> put = ReuseResourceCache::Put(child, binding.GetValue()); !put)
            return put.GetError();
        return Descend(components, prefixes, index + 1);
    }
    // A file in the middle of the path has nothing below it, so the walk cannot go on.
    if (index + 1 < last)
        return IoErrorWithUrl(ZELVO_SOURCE_LOCATION, Url(), "Unexpected part count.");
    ShellRef<ShellStream> stream;
    (void)_folder->BindToStream(*_item.Get(), stream);
    if (!stream)
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION);
    _stream = std::move(stream);
    // The binding keeps the folder and the item but not the stream. A later Open of this Url binds
    // a new stream from them.
    Result<PidlBindingRef> binding = NewBinding(_folder, _item);
    if (!binding)
        return binding.GetError();
    if (Result<void> held = Hold(child, std::move(binding.GetValue())); !held)
        return held.GetError();
    return IODETECT::FILE;
}

// Starts from the deepest cached point of the path, or from the root folder when there is none,
// and walks the rest with Descend.
Result<IODETECT> PidlBrowseState::Open(const Url& url)
{
    // Done before the search, so that opening the same Url again can find the binding the walker
    // has just given back.
    Result<void> back = HandBack();
    DropObjects();
    if (!back)
        return back.GetError();
    BaseArray<String> components;
    if (Result<void> split = url.GetComponents(components); !split)
        return split.GetError();
    const Int count = components.GetCount();
    // prefixes[i]: the Url of the first i components (i = 0: the root, without path and authority).
    BaseArray<Url> prefixes;
    if (!prefixes.Resize(count + 1))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    prefixes[count] = url;
    // Built from the end, each prefix from the one after it. With two components, i = 2 derives
    // prefixes[1] from the full Url and i = 1 derives the root prefix.
    for (Int i = count; i > 0; --i)
    {
        Result<Url> directory =
            prefixes[i].GetPath().IsEmpty() ? Result<Url>(prefixes[i]) : Url::DirectoryOf(prefixes[i]);
        if (!directory)
            return directory.GetError();
        Url parent = std::move(directory.GetValue());
        // The step to the root clears both authority and path, so the root has one key whatever
        // authority the Url had.
        if (prefixes[i].GetPath().IsEmpty() || i == 1)
        {
            Result<void> cleared = parent.SetAuthority(String());
            if (cleared)
                cleared = parent.PrivateSetPathAsIs(String());
            if (!cleared)
                return cleared.GetError();
        }
        prefixes[i - 1] = std::move(parent);
    }
    // The nearest cached point first: the Url itself, then its ancestors.
    for (Int i = count; i >= 0; --i)
    {
        PidlBindingRef binding = ReuseResourceCache::Take(prefixes[i]);
        if (!binding)
            continue;
        PidlBinding& bound = *binding.Get();
        // Copied before Hold takes the binding over, since bound must not be used after that.
        ShellRef<ShellFolder> folder = bound.folder;
        ShellRef<ShellItem> item = bound.item;
        if (Result<void> held = Hold(prefixes[i], std::move(binding)); !held)
            return held.GetError();
        // Only the Url itself may be opened as a file, so the item of an ancestor is not looked
        // at.
        if (i == count && item)
        {
            ShellRef<ShellStream> stream;
            const Int32 code = folder ? folder->BindToStream(*item.Get(), stream) : SHELL_E_FAIL;
            if (code != SHELL_S_OK)
                return ShellCallError(ZELVO_SOURCE_LOCATION, url, code);
            _stream = std::move(stream);
            return _stream ? IODETECT::FILE : IODETECT::NONEXISTENT;
        }
        _folder = std::move(folder);
        if (i == count)
            return _folder ? IODETECT::DIRECTORY : IODETECT::NONEXISTENT;
        return Descend(components, prefixes, i);
    }
    ShellRef<ShellNamespaceProvider> provider = GetShellNamespaceProvider();
    ShellRef<ShellFolder> root;
    const Int32 code = provider ? provider->GetRootFolder(_root, root) : SHELL_E_FAIL;
    // A provider that reports success but gives no root is turned into a general failure, so the
    // message does not carry a success code.
    if (code != SHELL_S_OK || !root)
        return ShellCallError(ZELVO_SOURCE_LOCATION, url, ShellFailed(code) ? code : SHELL_E_FAIL);
    _folder = std::move(root);
    if (count == 0)
    {
        Result<PidlBindingRef> binding = NewBinding(_folder, ShellRef<ShellItem>());
        if (!binding)
            return binding.GetError();
        if (Result<void> held = Hold(url, std::move(binding.GetValue())); !held)
            return held.GetError();
        return IODETECT::DIRECTORY;
    }
    return Descend(components, prefixes, 0);
}

// Reads the four details of the current item in one go and keeps a value or an error for each, so
// one missing detail does not spoil the others.
void PidlBrowseState::LoadDetails(const Url& url)
{
    if (_detailsLoaded)
        return;
    // Set before the reading, so a failure is remembered and not tried again for the same item.
    // Next and DropObjects clear it.
    _detailsLoaded = true;
    if (!_item || !_folder)
    {
        const Error none = CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "No current item");
        _sizeError = _createdError = _modifiedError = _accessedError = none;
        return;
    }
    struct Detail
    {
        SHELLDETAIL detail;
        Int64* value;
        Error* error;
    };
    const Detail details[] = {{SHELLDETAIL::SIZE, &_size, &_sizeError},
                              {SHELLDETAIL::CREATED, &_created, &_createdError},
                              {SHELLDETAIL::MODIFIED, &_modified, &_modifiedError},
                              {SHELLDETAIL::ACCESSED, &_accessed, &_accessedError}};
    for (const Detail& row : details)
    {
        // A fresh variant for each detail, so the type of the former answer cannot be taken for
        // this one.
        ShellVariant value;
        const Int32 code = _folder->GetDetailsEx(*_item.Get(), row.detail, value);
        if (code != SHELL_S_OK)
            Keep(ShellCallError(ZELVO_SOURCE_LOCATION, url, code), *row.value, *row.error);
        else if (row.detail == SHELLDETAIL::SIZE)
            Keep(SizeOfVariant(value), *row.value, *row.error);
        else
            Keep(TimeOfVariant(value), *row.value, *row.error);
    }
}

Result<void> PidlBrowseState::OpenFolder(const Url& url)
{
    Result<IODETECT> opened = Open(url);
    if (!opened)
        return opened.GetError();
    // A file opened this way stays held by the walker until the next Open or Release.
    if (opened.GetValue() != IODETECT::DIRECTORY)
        return IoErrorWithUrl(ZELVO_SOURCE_LOCATION, url, "Url is not a directory.");
    return OK;
}

Result<UniversalDateTime> PidlBrowseState::GetTime(IOTIMEMODE mode, const Url& url)
{
    // Checked before anything is loaded. It also makes the last branch of the choice below mean
    // MODIFIED.
    if (mode != IOTIMEMODE::CREATED && mode != IOTIMEMODE::MODIFIED && mode != IOTIMEMODE::ACCESSED)
        return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
    LoadDetails(url);
    Result<Int64> seconds = mode == IOTIMEMODE::CREATED    ? Answer(_created, _createdError)
                            : mode == IOTIMEMODE::ACCESSED ? Answer(_accessed, _accessedError)
                                                           : Answer(_modified, _modifiedError);
    if (!seconds)
        return seconds.GetError();
    return UniversalDateTime::FromUnixTimestamp(seconds.GetValue());
}

Result<Int64> PidlBrowseState::GetSize(const Url& url)
{
    LoadDetails(url);
    return Answer(_size, _sizeError);
}

// Gives -1 when the size cannot be read. The error has still been made current by Answer.
Int64 PidlBrowseState::GetSizeOrUnknown(const Url& url)
{
    Result<Int64> size = GetSize(url);
    return size ? size.GetValue() : -1;
}

// Returns the Url of the current entry below base and stores a binding for it, so that an Open of
// that Url soon after need not enumerate the folder.
Result<Url> PidlBrowseState::MakeEntryUrl(const Url& base)
{
    Url entry = base;
    if (Result<void> appended = entry.Append(_displayName); !appended)
        return appended.GetError();
    // Without an item or a name there is nothing to bind, and the Url is returned without touching
    // the cache.
    if (!_item || _displayName.IsEmpty())
        return entry;
    // A binding that is already cached is taken and put back, which gives it a new expiry and
    // avoids a duplicate.
    PidlBindingRef binding = ReuseResourceCache::Take(entry);
    if (!binding)
    {
        ShellRef<ShellFolder> folder;
        ShellRef<ShellItem> item;
        if (_isDirectory)
            (void)_folder->BindToFolder(*_item.Get(), folder);
        else
        {
            // The same shape as the file binding made in Descend: the containing folder and the
            // item.
            folder = _folder;
            item = _item;
        }
        Result<PidlBindingRef> made = NewBinding(std::move(folder), std::move(item));
        if (!made)
            return made.GetError();
        binding = std::move(made.GetValue());
    }
    if (Result<void> put = ReuseResourceCache::Put(entry, binding); !put)
        return put.GetError();
    return entry;
}

Url PidlBrowseState::GetParseNameUrl() const
{
    // A parsing name that is no valid Url gives an empty Url and no error.
    Result<Url> url = Url::FromString(_parsingName);
    return url ? url.GetValue() : Url();
}

Result<IoBrowseRef> CreateInitializedBrowse(const Id& classId, const ComponentDefinition& component,
                                            const IoConnectionRef& connection, Int flags)
{
    void* data = nullptr;
    Result<ObjectRef> made = PrivateCreateWithComponent(classId, component, data);
    if (!made)
        return made.GetError();
    IoBrowseRef browse(std::move(made.GetValue()));
    // If Init fails, browse goes out of scope and lets go of its reference to the new object.
    if (Result<void> initialized = browse.Init(connection, flags); !initialized)
        return initialized.GetError();
    return browse;
}

// ---------------------------------------------------------------------------------------------------------
// The unit's init and free steps
// ---------------------------------------------------------------------------------------------------------

namespace
{

// Whether the init step entered the starting thread into an apartment (the free step leaves it then).
Bool g_unitEnteredApartment = false;

// A thread already in the other apartment model keeps it; the walkers do without (the failure was written).
Result<void> InitShellWalkerUnit()
{
    // Needed when the unit is started again in the same process: the cache stays closed after the
    // free step.
    ReuseResourceCache::Reopen();
    // Remembered because a failed entry must not be paired with a leave. The step succeeds either
    // way.
    g_unitEnteredApartment = bool(SystemWindows::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    return OK;
}

void FreeShellWalkerUnit()
{
    // Comes before the leave, so the cached folders and items are released while the thread is
    // still in its apartment.
    ReuseResourceCache::ShutDown();
    if (g_unitEnteredApartment)
        SystemWindows::CoUninitialize();
    // Cleared so that a second free step without an init in between does not leave the apartment
    // twice.
    g_unitEnteredApartment = false;
}

} // namespace

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, &zelvo::InitShellWalkerUnit, &zelvo::FreeShellWalkerUnit,
                      {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"})
