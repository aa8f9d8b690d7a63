// The constant-string caches of zelvo::String and zelvo::CString, and the string system's start and stop:
// writing the method tables, reporting and emptying the caches at shut-down, and the Unicode tables' set-up.
//
// A constant's text is found again by its address and its count: a shorter count at the same address (a prefix
// or a view into a literal) is another constant. The caches are synchronized insert-only maps: lookups take no
// lock, an insertion publishes its node with one compare-exchange on the bucket head, the first equal entry
// wins, and a loser releases its own record.
#include <atomic>
#include <cstring>

#include "implementation/utf8blocks_p.h"
#include "zelvo/allocator.h"
#include "zelvo/cstring.h"
#include "zelvo/errorbase.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/hashmap.h"
#include "zelvo/objectsystem.h"
#include "zelvo/output.h"
#include "zelvo/refcount.h"
#include "zelvo/streamconversion.h"
#include "zelvo/string.h"
#include "zelvo/unicodeutils.h"

namespace zelvo
{

namespace
{

constexpr SourceLocation LOCATION_RECORD{"conststring_impl", 40, nullptr};

// The number of buckets each cache has once the object system started; the map never grows after that.
constexpr Int CACHE_BUCKETS = 4096;
// The longest line a leaked constant is reported with.
constexpr Int REPORT_LINE_LIMIT = 999;
constexpr Char REPORT_PREFIX[] = "CONSTSTRING not freed: ";

struct ConstTextKey
{
    const void* address;
    Int count;

    Bool operator==(const ConstTextKey& other) const = default;
};

// The hash is the address's alone, so that every view into one literal meets in the same chain.
struct ConstTextCompare
{
    static UInt64 GetHashCode(const ConstTextKey& key) { return PointerHash(key.address); }
    static Bool IsEqual(const ConstTextKey& stored, const ConstTextKey& key) { return stored == key; }
};

template <typename HANDLE>
class ConstCache : public HashMap<ConstTextKey, HANDLE, ConstTextCompare, HashMapKeyValuePair, DefaultAllocator,
                                  HASHMAP_MODE::SYNCHRONIZED, 16, 0>
{
    using Base = HashMap<ConstTextKey, HANDLE, ConstTextCompare, HashMapKeyValuePair, DefaultAllocator,
                         HASHMAP_MODE::SYNCHRONIZED, 16, 0>;

public:
    constexpr explicit ConstCache(const Char* signature) : Base(signature) {}

    // Frees every node and the bucket array without the report of a map that still holds entries: at shut-down
    // the entries were dealt with one by one already.
    void Close()
    {
        std::atomic_ref<Int>(this->_count).store(0, std::memory_order_relaxed);
        Base::Reset();
        closed.store(true, std::memory_order_release);
    }
    Bool IsClosed() const { return closed.load(std::memory_order_acquire); }
    // A new run of the object system opens a cache that the previous shut-down closed.
    void Reopen() { closed.store(false, std::memory_order_release); }

    std::atomic<Bool> closed{false};
};

constinit ConstCache<String> g_stringCache{
    "zelvo::HashMap<const void*, zelvo::StrongRef<zelvo::XStringImpl>, zelvo::DefaultCompare, "
    "zelvo::HashMapKeyValuePair, zelvo::DefaultAllocator, SYNCHRONIZED, 16, 0>"};
constinit ConstCache<CString> g_cstringCache{
    "zelvo::HashMap<const void*, zelvo::StrongRef<zelvo::CStringImpl>, zelvo::DefaultCompare, "
    "zelvo::HashMapKeyValuePair, zelvo::DefaultAllocator, SYNCHRONIZED, 16, 0>"};

Bool IsSevenBit(const Char* text, Int count)
{
    for (Int i = 0; i < count; ++i)
    {
        if (static_cast<UChar>(text[i]) >= 0x80)
            return false;
    }
    return true;
}

// Whether the converted text may become the constant. A conversion that ran out of memory makes no constant (the
// cache would keep the partial text for good); any other failure leaves the record as it stands and is worth a
// stop line.
Bool AcceptConversion(const Result<void>& converted)
{
    if (converted)
        return true;
    if (GetErrorKind(converted.GetError()) == CORE_ERROR::OUT_OF_MEMORY)
        return false;
    if (!IsNullAllocatorEnabled())
        StopOnError(converted.GetError());
    return true;
}

// The record of a constant, made by fill(record) -> Bool when the cache has none for {text, count}; null when
// memory is short (fill answering false) or the cache is closed.
template <typename FILL> const XStringImpl* CacheString(const void* text, Int count, FILL&& fill)
{
    if (count <= 0 || !text || g_stringCache.IsClosed())
        return nullptr;
    Bool created;
    auto* entry = g_stringCache.InsertEntryWith(ConstTextKey{text, count}, PointerHash(text), created,
                                                [&](String& value) -> Bool
                                                {
                                                    XStringImpl* record = StringInterface::Alloc(LOCATION_RECORD);
                                                    if (!record)
                                                        return false;
                                                    // A refused fill drops the record with the node.
                                                    value = String::Adopt(record);
                                                    return fill(record);
                                                });
    return entry ? entry->GetValue().GetHeldImpl() : nullptr;
}

// Writes the leak line of a text: the prefix, then as much of the text as the line limit leaves room for.
void ReportLeak(const XStringImpl& record)
{
    Char line[REPORT_LINE_LIMIT + 1];
    Int at = Int(sizeof(REPORT_PREFIX)) - 1;
    std::memcpy(line, REPORT_PREFIX, size_t(at));
    // A one-byte record is its text; wider ones are written as UTF-8, never cutting a character.
    for (Int i = 0, length = record.Length(); i < length; ++i)
    {
        Utf32Char c = record.CharAt(i);
        Char encoded[4];
        Int n = 1;
        if (record._shift == 0)
            encoded[0] = Char(c);
        else
            n = EncodeUtf8(c, encoded);
        if (at + n > REPORT_LINE_LIMIT)
            break;
        std::memcpy(line + at, encoded, size_t(n));
        at += n;
    }
    line[at] = 0;
    OutputTextWithLength(OUTPUT::CRITICAL, line, at, __LINE__, __FILE__);
}

void ReportLeak(const CStringImpl& block)
{
    Char line[REPORT_LINE_LIMIT + 1];
    Int at = Int(sizeof(REPORT_PREFIX)) - 1;
    std::memcpy(line, REPORT_PREFIX, size_t(at));
    Int n = std::min(block.Length(), REPORT_LINE_LIMIT - at);
    std::memcpy(line + at, block._data, size_t(n));
    at += n;
    line[at] = 0;
    OutputTextWithLength(OUTPUT::CRITICAL, line, at, __LINE__, __FILE__);
}

// Reports the entries held elsewhere, empties every cached record, drops the cache's references and closes it.
template <typename HANDLE> void FreeCache(ConstCache<HANDLE>& cache)
{
    for (auto& entry : cache)
    {
        using Record = std::remove_const_t<std::remove_pointer_t<decltype(std::declval<HANDLE&>().GetHeldImpl())>>;
        HANDLE& value = entry.GetValue();
        auto* record = const_cast<Record*>(value.GetHeldImpl());
        if (!record)
            continue;
        if ((ReferenceCountWord(record) & ~REFERENCE_FLAGS) != REFERENCE_ONE)
            ReportLeak(*record);
        // Holders of a leaked reference see an empty string, and nothing keeps pointing into a module's text.
        record->ResetStorage();
        value.Reset();
    }
    cache.Close();
}

template <typename HANDLE> ConstStringCacheShape ShapeOf(const ConstCache<HANDLE>& cache)
{
    ConstStringCacheShape shape{cache.GetCount(), cache.GetMask(), 0, cache.IsClosed()};
    Int chain = 0;
    Int bucket = -1;
    for (auto it = cache.Begin(); it != cache.End(); ++it)
    {
        Int position = Int(ConstCache<HANDLE>::GetHash(*it) & UInt64(shape.mask));
        chain = position == bucket ? chain + 1 : 1;
        bucket = position;
        shape.longestChain = std::max(shape.longestChain, chain);
    }
    return shape;
}

// Publishes every slot of a table one by one, so that a caller in flight sees either function, never a torn
// word.
template <typename TABLE> void PublishTable(TABLE& target, const TABLE& source)
{
    constexpr Int SLOTS = Int(sizeof(TABLE) / sizeof(void*));
    static_assert(sizeof(TABLE) == SLOTS * sizeof(void*), "a method table is a row of function pointers");
    void* words[SLOTS];
    std::memcpy(words, &source, sizeof(TABLE));
    auto* slots = reinterpret_cast<void**>(&target);
    for (Int i = 0; i < SLOTS; ++i)
        __atomic_store_n(&slots[i], words[i], __ATOMIC_RELEASE);
}

} // namespace

constinit std::atomic<UnicodeTablesStep> g_unicodeTablesLoader{&LoadUnicodeTables};
constinit std::atomic<UnicodeTablesRelease> g_unicodeTablesRelease{&PrivateFreeUnicodeTables};

// ---------------------------------------------------------------------------------------------------------
// The cached constants
// ---------------------------------------------------------------------------------------------------------

const XStringImpl* XStringImpl::GetAndCacheConstString16(const Utf16Char* text, Int count)
{
    return CacheString(text, count,
                       [&](XStringImpl* record) { return AcceptConversion(SetUtf16(record, text, count)); });
}

const XStringImpl* XStringImpl::GetAndCacheConstString8(const Char* text, Int count, Int kind)
{
    return CacheString(text, count,
                       [&](XStringImpl* record) -> Bool
                       {
                           if (kind == 0 || (kind < 0 && IsSevenBit(text, count)))
                           {
                               // 7-bit text is used where it stands: the constant state, nothing copied.
                               record->_mode = XSTRINGMODE::BIT7;
                               record->_shift = 0;
                               record->_data = const_cast<Char*>(text);
                               record->_byteLength = count;
                               record->_capacity = CONSTANT_CAPACITY;
                               return true;
                           }
                           return AcceptConversion(SetCString(record, text, count, GetUtf8StringDecoding()));
                       });
}

const CStringImpl* CStringImpl::GetAndCacheConstString(const Char* text, Int count)
{
    if (count <= 0 || !text || g_cstringCache.IsClosed())
        return nullptr;
    Bool created;
    auto* entry = g_cstringCache.InsertEntryWith(ConstTextKey{text, count}, PointerHash(text), created,
                                                 [&](CString& value) -> Bool
                                                 {
                                                     CStringImpl* block = CStringInterface::Alloc(LOCATION_RECORD);
                                                     if (!block)
                                                         return false;
                                                     block->_data = const_cast<Char*>(text);
                                                     block->_count = count + 1;
                                                     block->_capacity = CONSTANT_CAPACITY;
                                                     value = CString::Adopt(block);
                                                     return true;
                                                 });
    return entry ? entry->GetValue().GetHeldImpl() : nullptr;
}

ConstStringCacheShape PrivateGetConstStringCacheShape(Int cache)
{
    return cache == 0 ? ShapeOf(g_stringCache) : ShapeOf(g_cstringCache);
}

// ---------------------------------------------------------------------------------------------------------
// Start and stop
// ---------------------------------------------------------------------------------------------------------

Result<void> InitStringMethodTables()
{
    StringInterface::MTable strings;
    FillStringMethodTable(strings);
    PublishTable(StringInterface::_table, strings);
    CStringInterface::MTable cstrings;
    FillCStringMethodTable(cstrings);
    PublishTable(CStringInterface::_table, cstrings);

    g_stringCache.Reopen();
    g_cstringCache.Reopen();
    if (g_stringCache.GetMask() < CACHE_BUCKETS - 1 && !g_stringCache.ResizeTable(CACHE_BUCKETS))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    if (g_cstringCache.GetMask() < CACHE_BUCKETS - 1 && !g_cstringCache.ResizeTable(CACHE_BUCKETS))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    return OK;
}

void FreeConstStrings()
{
    FreeCache(g_stringCache);
    FreeCache(g_cstringCache);
}

Result<void> InitUnicodeTables()
{
    Result<void> loaded = g_unicodeTablesLoader.load(std::memory_order_acquire)();
    if (!loaded)
        return CreateErrorWithMessage(ZELVO_SOURCE_LOCATION, "Could not initialize unicode table.");
    return OK;
}

void FreeUnicodeTables()
{
    g_unicodeTablesRelease.load(std::memory_order_acquire)();
}

namespace
{
// The object system's start and stop steps are ours.
[[maybe_unused]] const Bool g_hooksInstalled = []
{
    g_objectSystemHooks.initStringMethodTables.store(&InitStringMethodTables, std::memory_order_release);
    g_objectSystemHooks.freeConstStrings.store(&FreeConstStrings, std::memory_order_release);
    return true;
}();
} // namespace

} // namespace zelvo
