// Profiling scopes: ThreadProfilingWithScopesImpl (entering fills the caller's record, leaving writes one close
// event into the thread's ring), the interning of scope names at collection time, and the naming of scopes for
// reports.
#include <atomic>
#include <cstring>

#include "coretimer.h"
#include "zelvo/corethread.h"
#include "zelvo/errorbase.h"
#include "zelvo/module.h"
#include "zelvo/refcount.h"
#include "zelvo/threadprofilingsession.h"

namespace zelvo
{

ZELVO_STATIC_INTERFACE_DEFINE_BOUND(ThreadProfilingWithScopesInterface, "net.zelvo.interface.threadprofilingwithscopes",
                                    ZELVO_THREADPROFILINGWITHSCOPES_METHODS, ThreadProfilingWithScopesImpl);

namespace
{

// The pin and the reference count share one word, and other threads may be counting on it, so the
// pin is read and changed through an atomic view of that word.
std::atomic_ref<UInt64> CountWordOf(const XStringImpl* record)
{
    return std::atomic_ref<UInt64>(*ReferenceCountWordAddress(record));
}

// Sets the pin once; the loop leaves concurrent reference counting of the record undisturbed.
void PinName(const XStringImpl* record)
{
    std::atomic_ref<UInt64> word = CountWordOf(record);
    UInt64 seen = word.load(std::memory_order_relaxed);
    // A failed exchange reloads the word into seen. A count changed in between is therefore kept,
    // and a pin set by another thread ends the loop without a write.
    while (!(seen & SCOPE_NAME_PIN) &&
           !word.compare_exchange_weak(seen, seen | SCOPE_NAME_PIN, std::memory_order_relaxed))
    {
    }
}

// A counted String on a record that the caller knows alive (an event's pinned or interned name).
String ShareRecord(const XStringImpl* record)
{
    static_assert(sizeof(String) == sizeof(const XStringImpl*), "a String is its record's address");
    AddReference(record);
    String result;
    // The counted record's address is copied into an empty String, so nothing held before is lost.
    // The reference added above becomes the one the result gives back when it is destroyed.
    std::memcpy(static_cast<void*>(&result), static_cast<const void*>(&record), sizeof(record));
    return result;
}

} // namespace

String GetEventName(const ThreadProfileEvent& event)
{
    const void* name = reinterpret_cast<const void*>(UIntPtr(event._parameterPtr));
    if (!name)
        return String();
    // Bit 0 tells how the pointer is to be read: set, it is a C string from ScopeEnterUtf8 and a
    // new String is made from it; clear, it is a String record and is shared.
    if (event._parameter16 & 1)
        return StringFromCString(static_cast<const Char*>(name));
    return ShareRecord(static_cast<const XStringImpl*>(name));
}

namespace
{

// Returns the address of the name stored under key, or null when the table cannot take a new
// entry. The first name stored under a key stays, so later events with that key are given the same
// record.
template <typename MAP> const String* InternIn(MAP& table, UInt64 key, const String& name)
{
    Bool created = false;
    auto* entry = table.InsertEntry(key, created);
    if (!entry)
        return nullptr;
    if (created)
        entry->GetValue().name = name;
    return &entry->GetValue().name;
}

void FillRecord(ThreadProfilingScopeRecord& record, const void* name, UInt64 value, UInt16 type, UInt16 nameKind)
{
    (void)GetCurrentCoreThread();
    record.enterTime = ReadTimestampCounter();
    record.name = name;
    record.value = value;
    record.type = type;
    record.nameKind = nameKind;
}

} // namespace

// The caller's record takes the bare pointer without a reference, so the name's record is pinned
// before the pointer is stored. A name that holds no record stores null, which GetEventName later
// turns into an empty String.
void ThreadProfilingWithScopesImpl::ScopeEnter(const String& name, UInt64 value, UInt16 type,
                                               ThreadProfilingScopeRecord& record)
{
    const XStringImpl* held = name.GetHeldImpl();
    if (held)
        PinName(held);
    FillRecord(record, held, value, type, 0);
}

// The text is not copied. Its pointer travels through the record into the event, so the characters
// must stay valid until the event's name has been read or interned.
void ThreadProfilingWithScopesImpl::ScopeEnterUtf8(const Char* name, UInt64 value, UInt16 type,
                                                   ThreadProfilingScopeRecord& record)
{
    FillRecord(record, name, value, type, 1);
}

void ThreadProfilingWithScopesImpl::ScopeExit(ThreadProfilingScopeRecord& record)
{
    // Type 0 marks a record with no scope to close, and nothing is written for it.
    if (record.type == 0)
        return;
    CoreThread* thread = GetCurrentCoreThread();
    ThreadProfileEvent event;
    event._time = ReadTimestampCounter();
    event._type = record.type;
    event._parameter16 = record.nameKind;
    event._parameterPtr = UInt64(UIntPtr(record.name));
    event._job = record.value;
    // One event describes the whole scope: _time is when it was left and _code when it was
    // entered. Entered at 1000 and left at 1500, it lasted 500 ticks.
    event._code = record.enterTime;
    // A pending event goes first (the ring's push does that).
    (void)thread->context.ring.Push(event);
}

// Gives the scope events of a collected profile names that the profile itself owns. Equal names
// end up on one record, held by the tables in data.scopes, so the event pointers are good for as
// long as those tables are.
void InternScopeNames(QueueProfileData& data)
{
    for (ThreadProfileData& thread : data.thread)
    {
        for (Int b = 0; b < thread.event.GetCount();)
        {
            BlockArrayRun<ThreadProfileEvent> run = thread.event.GetBlock(b);
            for (Int i = 0; i < run.count; ++i)
            {
                ThreadProfileEvent& event = run.data[i];
                // In other events the pointer parameter need not be a name, so they must not reach
                // GetEventName.
                if (!IsProfileScopeEvent(event._type))
                    continue;
                String name = GetEventName(event);
                const XStringImpl* record = name.GetHeldImpl();
                if (!record)
                    continue;
                UInt64 key = name.GetHashCode();
                const String* interned = IsFunctionScopeEvent(event._type) ? InternIn(data.scopes.functions, key, name)
                                                                           : InternIn(data.scopes.sections, key, name);
                // A table that cannot grow leaves the event naming what it named before.
                if (!interned || !interned->GetHeldImpl())
                    continue;
                const XStringImpl* kept = interned->GetHeldImpl();
                if (UInt64(UIntPtr(kept)) != event._parameterPtr)
                {
                    event._parameterPtr = UInt64(UIntPtr(kept));
                    // The pointer now leads to a String record, even if it led to a C string
                    // before. With bit 0 left set, GetEventName would read the record as
                    // characters.
                    event._parameter16 = 0;
                }
                if (CountWordOf(kept).load(std::memory_order_relaxed) & SCOPE_NAME_PIN)
                    CountWordOf(kept).fetch_and(~SCOPE_NAME_PIN, std::memory_order_relaxed);
            }
            b = run.first + run.count;
        }
    }
}

// An index outside the thread's events gives an empty String rather than an error.
String GetScopeName(const ThreadProfileData& thread, Int index)
{
    if (index < 0 || index >= thread.event.GetCount())
        return String();
    const ThreadProfileEvent& event = thread.event[index];
    String name = GetEventName(event);
    if (event._type == 0x921)
        return ShortenSymbolName(name);
    return name;
}

namespace
{

// The last part of text split at separator; false when the split fails or yields no part.
Bool LastPart(const String& text, const Char* separator, String& last, String* first = nullptr)
{
    Int parts = 0;
    Result<void> split = text.Split(StringFromCString(separator), false,
                                    [&](const String& part) -> Result<void>
                                    {
                                        // The first part is stored on the first call alone, while
                                        // last is overwritten on each call and so ends as the
                                        // final part. With a single part both are the same text.
                                        if (parts++ == 0 && first)
                                            *first = part;
                                        last = part;
                                        return OK;
                                    });
    return split && parts > 0;
}

// count characters from start (GetPart's end word with bit 0 set is a count).
String Part(const String& text, Int start, Int count)
{
    // A count of 8 is passed as 17, which is 8 shifted left once with bit 0 set.
    return count > 0 ? text.GetPart(start, (count << 1) | 1) : String();
}

} // namespace

// Reduces a function signature to its bare name. "void Foo::Bar_(int)" is cut at "(" to "void
// Foo::Bar_", at the last space to "Foo::Bar_", at the last colon to "Bar_", and loses its
// trailing underscore to give "Bar". If a split fails, the full name is returned.
String ShortenSymbolName(const String& name)
{
    String head, ignored;
    if (!LastPart(name, "(", ignored, &head))
        return name;
    String piece;
    if (!LastPart(head, " ", piece))
        return name;
    static constexpr Char OPERATOR[] = "operator";
    constexpr Int OPERATOR_LENGTH = Int(sizeof(OPERATOR) - 1);
    Int length = piece.GetLength();
    // For "X& X::operator()(int)" the cut at "(" leaves the piece "X::operator". It is returned
    // with its class, since "operator" alone would say too little.
    if (length >= OPERATOR_LENGTH &&
        Part(piece, length - OPERATOR_LENGTH, OPERATOR_LENGTH).IsEqual(StringFromCString(OPERATOR)))
        return piece;
    String last;
    if (!LastPart(piece, ":", last))
        return name;
    Int end = last.GetLength();
    while (end > 0 && last[end - 1] == '_')
        --end;
    return end == last.GetLength() ? last : Part(last, 0, end);
}

// Expanded once for each entry of the method list, so a method added to that list needs a member
// of the same name in ThreadProfilingWithScopesImpl or this will not compile.
#define ZELVO_DETAIL_FILL_SCOPES_SLOT(NAME, FLAGS, TEXT, ...) table.NAME = &ThreadProfilingWithScopesImpl::NAME;
void FillThreadProfilingWithScopesMethodTable(ThreadProfilingWithScopesInterface::MTable& table){
    ZELVO_THREADPROFILINGWITHSCOPES_METHODS(ZELVO_DETAIL_FILL_SCOPES_SLOT)}
#undef ZELVO_DETAIL_FILL_SCOPES_SLOT

ZELVO_IMPLEMENTATION_REGISTER(g_threadProfilingWithScopesImplementation, ThreadProfilingWithScopesInterface,
                              FillThreadProfilingWithScopesMethodTable, 0);
ZELVO_DETAIL_STATIC_INIT(
    g_threadProfilingWithScopesImplementation._implementationName = "ThreadProfilingWithScopesImpl")

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr, {".configuration"})
