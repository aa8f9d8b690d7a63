// The shell walker: resolves a Url to a folder or an item of the namespace provider (shellnamespace.h) by the
// display names of its path components, lists a folder's items, and reads an item's names, size and times. The
// "storage" and "network" schemes build on it. Bindings of recently used Urls are kept in a process-wide reuse
// cache for 5 seconds, so that working on neighbouring Urls does not walk the namespace from its root each time.
#pragma once

#include "sys_posix/zelvo/shellnamespace.h"
#include "zelvo/basearray.h"
#include "zelvo/datetime.h"
#include "zelvo/iobrowse.h"
#include "zelvo/ioconnection.h"
#include "zelvo/result.h"
#include "zelvo/url.h"

namespace zelvo
{

// A folder and, for a file, one of its items: what a Url was bound to. A binding with an item stands for a file
// (the folder is the item's parent), one without for a folder.
class PidlBinding : public ShellObject
{
public:
    ShellRef<ShellFolder> folder;
    ShellRef<ShellItem> item;
};
using PidlBindingRef = ShellRef<PidlBinding>;

// The process-wide cache of bindings by Url. An entry lives 5 seconds from the moment it was stored; a purge timer
// (1 s, on the job queue "Reuse Resource Queue") removes expired entries and stops once the cache is empty.
struct ReuseResourceCache
{
    static constexpr Float64 LIFETIME = 5.0;

    // Removes and answers the newest binding stored for the Url (expired or not); null for none.
    static PidlBindingRef Take(const Url& url);
    // Stores the binding for the Url with a fresh lifetime; nothing (and no error) after ShutDown.
    [[nodiscard]] static Result<void> Put(const Url& url, const PidlBindingRef& binding);
    // Removes the entries whose lifetime ended; the timer's job.
    static void Purge();
    // Removes every entry, refuses later entries, stops the timer and frees the job queue.
    static void ShutDown();
    // Accepts entries again after ShutDown (the unit's init step).
    static void Reopen();

    // For tests: the number of stored entries, whether the purge timer runs, and the clock (null: the kernel's).
    static Int PrivateEntryCount();
    static Bool PrivateTimerRunning();
    static void PrivateSetClock(Float64 (*clock)());
};

// Calendar fields of a time, as the system's conversion of a variant date gives them.
struct ShellSystemTime
{
    Int32 year = 0;
    Int32 month = 0;
    Int32 dayOfWeek = 0;
    Int32 day = 0;
    Int32 hour = 0;
    Int32 minute = 0;
    Int32 second = 0;
    Int32 milliseconds = 0;
};

// Days since 1899-12-30 (the fraction is the time of day, taken without sign for days before) to calendar fields,
// rounded to the second; false outside the years 100 to 9999.
Bool VariantTimeToSystemTime(Float64 variantTime, ShellSystemTime& time);
// Seconds since 1970-01-01 of calendar fields taken as UTC (milliseconds dropped).
Int64 SystemTimeToUnixSeconds(const ShellSystemTime& time);

// "Error 0x@{x}: @" with the code and its text: our texts for the codes our providers answer, the system's text of
// the errno behind a 0x8007xxxx code, else "IDispatch error #n" (0x80040201 to 0x8004FFFF) or
// "Unknown error 0x%0lX".
String HResultToString(Int32 code);

using ShellAttributeTest = Bool (*)(UInt32 attributes);

// The walker. Used by one thread at a time; its binding goes back to the reuse cache when it moves on or dies.
class PidlBrowseState
{
public:
    PidlBrowseState(Int32 root, UInt32 enumerationFlags, UInt32 attributeMask, ShellAttributeTest skip,
                    ShellAttributeTest directory);
    ~PidlBrowseState();
    PidlBrowseState(const PidlBrowseState&) = delete;
    PidlBrowseState& operator=(const PidlBrowseState&) = delete;

    // Binds the walker to the Url: DIRECTORY (holding the folder), FILE (holding the item's stream), NONEXISTENT,
    // or an error (the walker stays usable).
    [[nodiscard]] Result<IODETECT> Open(const Url& url);
    // The next item of the bound folder; HasEntry tells whether there is one.
    [[nodiscard]] Result<void> Next();
    Bool HasEntry() const { return _hasEntry; }
    Bool IsDirectory() const { return _isDirectory; }
    // Open of a folder for a listing: any other answer than DIRECTORY is an IoError "Url is not a directory."
    // with the Url.
    [[nodiscard]] Result<void> OpenFolder(const Url& url);
    // The current item's time (CREATED, MODIFIED, ACCESSED; another mode is an IllegalArgumentError) and size;
    // details are read once per item, failures name the Url.
    [[nodiscard]] Result<UniversalDateTime> GetTime(IOTIMEMODE mode, const Url& url);
    [[nodiscard]] Result<Int64> GetSize(const Url& url);
    // The size, or -1 when it cannot be read.
    Int64 GetSizeOrUnknown(const Url& url);
    // The base Url with the current item's display name appended; stores the item's binding in the cache.
    [[nodiscard]] Result<Url> MakeEntryUrl(const Url& base);
    // The Url of the current item's parsing name (the empty Url when the name is no Url).
    Url GetParseNameUrl() const;
    // Hands the held binding back to the cache, then drops item, stream, folder and enumerator.
    [[nodiscard]] Result<void> Release();

    const String& GetDisplayName() const { return _displayName; }
    const String& GetParsingName() const { return _parsingName; }
    // The stream Open left for a file (null otherwise).
    const ShellRef<ShellStream>& GetStream() const { return _stream; }

private:
    [[nodiscard]] Result<void> Hold(const Url& url, PidlBindingRef binding);
    [[nodiscard]] Result<void> HandBack();
    void DropObjects();
    // Resolves components[index] and the ones after it below the bound folder; prefixes[i] is the Url of the
    // first i components.
    [[nodiscard]] Result<IODETECT> Descend(const BaseArray<String>& components, const BaseArray<Url>& prefixes,
                                           Int index);
    void LoadDetails(const Url& url);

    Bool _hasEntry = false;
    Bool _isDirectory = false;
    Bool _detailsLoaded = false;
    Int64 _size = 0;
    Int64 _created = 0;
    Int64 _modified = 0;
    Int64 _accessed = 0;
    Error _createdError;
    Error _modifiedError;
    Error _accessedError;
    Error _sizeError;
    Url _url;
    PidlBindingRef _binding;
    String _displayName;
    String _parsingName;
    ShellRef<ShellFolder> _folder;
    ShellRef<ShellStream> _stream;
    ShellRef<ShellItem> _item;
    ShellRef<ShellEnumerator> _enumerator;
    Int32 _oleResult = 0;
    Int32 _root;
    UInt32 _enumerationFlags;
    UInt32 _attributeMask;
    ShellAttributeTest _skip;
    ShellAttributeTest _directory;
};

// A new object of a browse class (component: the one whose data is made) initialized with Init(connection, flags);
// the error of the creation or of Init.
[[nodiscard]] Result<IoBrowseRef> CreateInitializedBrowse(const Id& classId, const ComponentDefinition& component,
                                                          const IoConnectionRef& connection, Int flags);

} // namespace zelvo
