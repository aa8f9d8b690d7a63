// The languages and resource strings behind net.zelvo.interface.language and net.zelvo.interface.resource: the
// language records and their handle, the set-up that finds the installed languages in the resource folder, the
// current and the default language, the preference file, the lookups of translated strings in the string
// descriptions, the language observable, the data type of the records, the stand-in of the description database
// and the registration unit.
#include "zelvo/language.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <utility>

#include "zelvo/atomicref.h"
#include "zelvo/dataregistration.h"
#include "zelvo/datatype.h"
#include "zelvo/datatypelib.h"
#include "zelvo/iostream.h"
#include "zelvo/floatingpoint.h"
#include "zelvo/errorbase.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/hashmap.h"
#include "zelvo/iobrowse.h"
#include "zelvo/kernelfolders.h"
#include "zelvo/module.h"
#include "zelvo/objectbase.h"
#include "zelvo/refcount.h"
#include "zelvo/registrybase.h"
#include "zelvo/streamconversion.h"
#include "zelvo/stringconversion.h"
#include "zelvo/system.h"
#include "zelvo/weakrefservices.h"

namespace zelvo
{

ZELVO_CONFIG_STRING(g_startupLanguage, "", Int32(CONFIGURATION_CATEGORY::HELP),
                    "Selects the startup language. Default is the operating system language. Choose e.g. en-US for "
                    "English. Note that this is case-sensitive.");

// A language: the name of its folder and its display name. Zero-filled when allocated.
struct LanguageImpl
{
    Id _identifier;
    String _name;

    static void Free(LanguageImpl* self);
    static LanguageImpl* Alloc(const SourceLocation& location);
    static String LoadResourceString(const LanguageImpl* self, const Id& description, const InternedId& key);
    static String GetName(const LanguageImpl* self);
    static Id GetIdentifier(const LanguageImpl* self);
    static LanguageRef GetFallbackLanguage(const LanguageImpl* self);
    static String ToString(const LanguageImpl* self);
};

// The process-wide services.
struct ResourceImpl
{
    static LanguageRef GetDefaultLanguage();
    static LanguageRef GetCurrentLanguage();
    static LanguageRef FindLanguage(const Id& identifier);
    static Result<void> SetCurrentLanguage(const LanguageRef& language);
    static Result<BaseArray<LanguageRef>> GetAllLanguages();
    static String LoadResourceString(const Id& description, const InternedId& key);
    static Result<void> WriteLanguagePrf(const LanguageRef& language);
    static ObservableRef ObservableLanguageChanged(Bool create);
};

namespace
{

Error OutOfMemory(Int line)
{
    return CreateOutOfMemoryError(SourceLocation{__FILE__, line, nullptr});
}

// A detection's answer, unless it is ERRORSTATE for a lack of memory: then that error, which the detection made
// current. The set-up skips what is not there, and must not take a name it could not look at for one of them.
Result<IODETECT> UnlessOutOfMemory(IODETECT detected)
{
    if (detected == IODETECT::ERRORSTATE && IsOutOfMemory(GetCurrentError()))
        return GetCurrentError();
    return detected;
}

// ---------------------------------------------------------------------------------------------------------
// Module state
// ---------------------------------------------------------------------------------------------------------

using LanguageMap = HashMap<Id, LanguageRef>;

// Written by set-up and release only, which run on the thread that initializes the object system.
constinit LanguageMap g_languages;
constinit ObjectRef g_observerOwner;

// Bit 0 of each slot is its lock, so that a reader taking a reference never meets a record whose last reference
// SetCurrentLanguage is dropping on another thread.
constinit LockedRefSlot g_currentLanguage{0};
constinit LockedRefSlot g_defaultLanguage{0};
constinit LockedRefSlot g_observableSlot{0};

constinit std::atomic<DataDescriptionLoader> g_descriptionLoader{nullptr};

LanguageRef LoadSlot(LockedRefSlot& slot)
{
    return LanguageRef::AdoptReference(static_cast<LanguageImpl*>(PrivateLoadLockedRef(slot)));
}

// The release function of the language slots.
void ReleaseLanguageBlock(void* block)
{
    LanguageRef released = LanguageRef::AdoptReference(static_cast<LanguageImpl*>(block));
}

// The slot takes a reference of its own; the one it held before is released after the store, when no reader can
// be adding to it any more.
void StoreSlot(LockedRefSlot& slot, const LanguageRef& language)
{
    PrivateAtomicRefStore(slot, language.Get(), ReleaseLanguageBlock);
}

Bool SlotHolds(const LockedRefSlot& slot, const LanguageImpl* record)
{
    return reinterpret_cast<const LanguageImpl*>(slot.load(std::memory_order_acquire) & ~WeakRef::LOCK_BIT) == record;
}

// The configuration variable holds a string handle (one pointer, null for the empty string).
static_assert(sizeof(String) == sizeof(ConfigStringSlot), "a string variable is one handle");
String& StartupLanguageHandle()
{
    return *reinterpret_cast<String*>(&g_startupLanguage);
}

void ReleaseStartupLanguage()
{
    StartupLanguageHandle().Reset();
}

// The record's reference taken by a new handle.
LanguageRef Referenced(const LanguageImpl* record)
{
    LanguageImpl* target = const_cast<LanguageImpl*>(record);
    if (target)
        AddReference(target);
    return LanguageRef::AdoptReference(target);
}

// ---------------------------------------------------------------------------------------------------------
// Texts
// ---------------------------------------------------------------------------------------------------------

// The primary subtag: the text before the first "-" when that stands at position 1 or later, else the whole.
Int PrimaryLength(const Char* text, Int length)
{
    for (Int i = 1; i < length; ++i)
    {
        if (text[i] == '-')
            return i;
    }
    return length;
}

Bool SameBytes(const Char* a, Int aLength, const Char* b, Int bLength)
{
    return aLength == bLength && (aLength == 0 || std::memcmp(a, b, size_t(aLength)) == 0);
}

// The whole file as UTF text.
Result<void> ReadTextFile(const Url& url, BaseArray<Utf32Char>& text)
{
    UrlOrInputStream input(url);
    return ReadUtfFile(input, text);
}

// The display name: the first line, up to a CR, LF or NUL, without trailing blanks.
Result<String> FirstLine(const BaseArray<Utf32Char>& text)
{
    Int end = 0;
    while (end < text.GetCount() && text[end] != U'\r' && text[end] != U'\n' && text[end] != 0)
        ++end;
    String line;
    Result<void> set = line.SetUtf32(text.GetFirst(), end);
    if (!set)
        return set.GetError();
    set = line.TrimRight();
    if (!set)
        return set.GetError();
    return line;
}

Result<Url> PreferenceFileUrl()
{
    Result<Url> folder = GetKernelFolderUrl(APPLICATION_URLTYPE::PREFS_DIR);
    if (!folder)
        return folder;
    Result<void> appended = folder.GetValue().Append(LANGUAGE_PREFERENCE_FILE);
    if (!appended)
        return appended.GetError();
    return folder;
}

// Step 3 of set-up: the preference file's text, else the system's first language, when nothing was given.
Result<void> ChooseStartupLanguage()
{
    String& startup = StartupLanguageHandle();
    if (startup.IsPopulated())
        return OK;
    // A file that is missing or cannot be read leaves the choice to the system; a lack of memory ends set-up, so
    // that the user's choice is not replaced for it. A preference folder or file that is a link is followed.
    Result<Url> preference = PreferenceFileUrl();
    if (!preference && IsOutOfMemory(preference.GetError()))
        return preference.GetError();
    Url file;
    const Result<IODETECT> detected = preference ? UnlessOutOfMemory(preference.GetValue().IoDetectFollowingLinks(file))
                                                 : Result<IODETECT>(IODETECT::ERRORSTATE);
    if (!detected)
        return detected.GetError();
    if (detected.GetValue() == IODETECT::FILE)
    {
        BaseArray<Utf32Char> text;
        Result<void> read = ReadTextFile(file, text);
        if (!read && IsOutOfMemory(read.GetError()))
            return read.GetError();
        String chosen;
        if (read && !chosen.SetUtf32(text.GetFirst(), text.GetCount()))
            return OutOfMemory(__LINE__);
        if (read)
            startup = std::move(chosen);
    }
    if (startup.IsPopulated())
        return OK;
    Result<BaseArray<Id>> preferred = GetPreferredUiLanguages();
    if (!preferred)
        return preferred.GetError();
    BaseArray<Id>& ids = preferred.GetValue();
    String first;
    const Bool made = ids.GetCount() == 0 || Id::ToString(ids[0], first);
    ReleaseLanguageIds(ids);
    if (!made)
        return OutOfMemory(__LINE__);
    startup = std::move(first);
    return OK;
}

// Drops what a set-up found; the observable stays.
void ResetLanguages()
{
    g_languages.Reset();
    StoreSlot(g_currentLanguage, nullptr);
    StoreSlot(g_defaultLanguage, nullptr);
}

// ---------------------------------------------------------------------------------------------------------
// Resource strings
// ---------------------------------------------------------------------------------------------------------

// The string a value holds when it is of the String data type (the copy-on-write reference to the string
// interface, once the reference types exist), else null.
const String* StringOf(const Data& value)
{
    DataType stringType = PrivateGetCOWRefDataType(COWREF_TYPE::STRING);
    if (!stringType)
        return nullptr;
    return static_cast<const String*>(Data::GetPtr(value, stringType.GetPointer()));
}

// Nothing of the language is changed here, so no lock is taken: a description load may do file IO, and a
// lookup nested in it on the same language must not wait for itself.
String LookUpString(const LanguageRef& language, const Id& description, const InternedId& key)
{
    Result<DataDescription> loaded =
        DataDescriptionDatabaseImpl::LoadDescription(STRING_DESCRIPTION_CATEGORY, language, description);
    if (!loaded)
        return String();
    const DataDictionary* entry = loaded.GetValue().GetEntryFast(key);
    if (!entry)
        return String();
    Result<Data> translatedKey = MakeInternedIdData(TRANSLATED_STRING_KEY);
    if (!translatedKey)
        return String();
    const Data* value = entry->PrivateGetData(translatedKey.GetValue());
    if (!value || value->IsEmpty())
        return String();
    if (const String* text = StringOf(*value))
        return *text;
    // A value of another type gives its text.
    return Data::ToString(*value);
}

void DestroyLanguage(void* block)
{
    auto* self = static_cast<LanguageImpl*>(block);
    Id::ReleaseText(self->_identifier);
    self->~LanguageImpl();
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// LanguageImpl
// ---------------------------------------------------------------------------------------------------------

void LanguageImpl::Free(LanguageImpl* self)
{
    if (self)
        System::PrivateFreeWithDestructor(self, &DestroyLanguage);
}

LanguageImpl* LanguageImpl::Alloc(const SourceLocation& location)
{
    void* block = System::AllocClear(Int(sizeof(LanguageImpl)), location);
    if (!block)
        return nullptr;
    SetReferenceCountWord(block, 0);
    return new (block) LanguageImpl();
}

String LanguageImpl::LoadResourceString(const LanguageImpl* self, const Id& description, const InternedId& key)
{
    if (!self)
        return String();
    return LookUpString(Referenced(self), description, key);
}

String LanguageImpl::GetName(const LanguageImpl* self)
{
    return self ? self->_name : String();
}

Id LanguageImpl::GetIdentifier(const LanguageImpl* self)
{
    return self ? self->_identifier : Id{};
}

LanguageRef LanguageImpl::GetFallbackLanguage(const LanguageImpl* self)
{
    if (!self)
        return LanguageRef();
    LanguageRef fallback = LoadSlot(g_defaultLanguage);
    if (fallback.Get() == self)
        return LanguageRef();
    return fallback;
}

String LanguageImpl::ToString(const LanguageImpl* self)
{
    String text;
    if (self && !Id::ToString(self->_identifier, text))
        return String();
    return text;
}

// ---------------------------------------------------------------------------------------------------------
// ResourceImpl
// ---------------------------------------------------------------------------------------------------------

LanguageRef ResourceImpl::GetDefaultLanguage()
{
    return LoadSlot(g_defaultLanguage);
}

LanguageRef ResourceImpl::GetCurrentLanguage()
{
    return LoadSlot(g_currentLanguage);
}

LanguageRef ResourceImpl::FindLanguage(const Id& identifier)
{
    if (g_languages.IsEmpty())
        return LanguageRef();
    const LanguageRef* found = g_languages.FindValue(identifier);
    return found ? *found : LanguageRef();
}

Result<void> ResourceImpl::SetCurrentLanguage(const LanguageRef& language)
{
    if (!language)
        return IllegalArgumentCondition(ZELVO_SOURCE_LOCATION, "languageRef != nullptr");
    if (SlotHolds(g_currentLanguage, language.Get()))
        return OK;
    StoreSlot(g_currentLanguage, language);
    Result<void> written = WriteLanguagePrf(language);
    if (!written)
        return written;
    ObservableRef observable = ObservableLanguageChanged(false);
    if (!observable)
        return OK;
    return observable.NotifyTyped<LanguageRef>(language);
}

Result<BaseArray<LanguageRef>> ResourceImpl::GetAllLanguages()
{
    BaseArray<LanguageRef> all;
    for (const auto& entry : g_languages)
    {
        if (!all.Append(entry.GetValue()))
            return OutOfMemory(__LINE__);
    }
    return all;
}

String ResourceImpl::LoadResourceString(const Id& description, const InternedId& key)
{
    return LookUpString(LanguageRef(), description, key);
}

Result<void> ResourceImpl::WriteLanguagePrf(const LanguageRef& language)
{
    if (!language)
        return IllegalArgumentCondition(ZELVO_SOURCE_LOCATION, "languageRef != nullptr");
    Result<Url> url = PreferenceFileUrl();
    if (!url)
        return url.GetError();
    Result<OutputStreamRef> stream = url.GetValue().OpenOutputStream(OPENSTREAMFLAGS::NONE);
    if (!stream)
        return stream.GetError();
    const Id identifier = language.GetIdentifier();
    // After a failed write the stream's release closes it.
    Result<void> step = stream.GetValue().Write(identifier.GetText(), identifier.GetLength());
    if (!step)
        return step;
    return stream.GetValue().Close();
}

ObservableRef ResourceImpl::ObservableLanguageChanged(Bool create)
{
    return GetLazyObservable(g_observableSlot, g_observerOwner, Id::FromLiteral("ObservableLanguageChanged"), create);
}

// ---------------------------------------------------------------------------------------------------------
// Set-up and release
// ---------------------------------------------------------------------------------------------------------

namespace
{

// Code-point order, a prefix first: for UTF-8 names the order of their bytes.
Bool IsBeforeByBytes(const String& a, const String& b)
{
    const Int common = a.GetLength() < b.GetLength() ? a.GetLength() : b.GetLength();
    for (Int i = 0; i < common; ++i)
    {
        const Utf32Char x = a.GetChar(i);
        const Utf32Char y = b.GetChar(i);
        if (x != y)
            return x < y;
    }
    return a.GetLength() < b.GetLength();
}

} // namespace

namespace
{
constinit std::atomic<Bool> g_languagesInitialized{false};
} // namespace

Result<void> InitLanguages()
{
    g_languagesInitialized.store(false, std::memory_order_release);
    ResetLanguages();

    Result<ObjectRef> owner = CreateObserverObject();
    if (!owner)
        return owner.GetError();
    g_observerOwner = std::move(owner.GetValue());

    Result<Url> resources = GetKernelFolderUrl(APPLICATION_URLTYPE::RESOURCE_DIR);
    if (!resources)
        return resources.GetError();
    Result<Url> folder = std::move(resources);
    if (Result<void> appended = folder.GetValue().Append(LANGUAGE_FOLDER_NAME); !appended)
        return appended.GetError();

    Result<void> chosen = ChooseStartupLanguage();
    if (!chosen)
        return chosen;
    Result<CString> startupText = String::ToCString(StartupLanguageHandle());
    if (!startupText)
        return startupText.GetError();
    const Char* startup = startupText.GetValue().GetText() ? startupText.GetValue().GetText() : "";
    const Int startupLength = startupText.GetValue().GetLength();
    const Int startupPrimary = PrimaryLength(startup, startupLength);

    LanguageRef primaryMatch;
    // A kernel without a "language" folder has no installed languages (the built-in one serves). The listing is
    // tried first: the detection cannot tell a lack of memory from a missing folder.
    Result<IoBrowseRef> browse = folder.GetValue().GetBrowseIterator(0);
    if (!browse && IsOutOfMemory(browse.GetError()))
        return browse.GetError();
    if (!browse)
    {
        const Result<IODETECT> detected = UnlessOutOfMemory(folder.GetValue().IoDetect());
        if (!detected)
            return detected.GetError();
        if (detected.GetValue() != IODETECT::NONEXISTENT)
            return browse.GetError();
    }
    if (browse)
    {
        // The results depend on the order (the first primary-subtag match wins, a failure keeps the ones before),
        // so the names are taken in the order of their bytes, not in the order the file system keeps.
        BaseArray<String> names;
        {
            for (const IoBrowseRef& entries = browse.GetValue(); entries.HasEntry();)
            {
                // An entry of a listing always has a name: an empty one was not made for lack of memory.
                String entryName = entries.GetCurrentPath().GetName();
                if (entryName.IsEmpty() || !names.Append(std::move(entryName)))
                    return OutOfMemory(__LINE__);
                Result<void> next = entries.GetNext();
                if (!next)
                    return next;
            }
        }
        std::sort(names.begin(), names.end(), &IsBeforeByBytes);
        for (const String& entryName : names)
        {
            LanguageRef language = LanguageRef::Create();
            if (!language)
                return OutOfMemory(__LINE__);
            LanguageImpl& record = *language.Get();
            if (!Id::InitFromString(record._identifier, entryName))
                return OutOfMemory(__LINE__);
            Result<Url> nameFile = folder.GetValue();
            if (Result<void> appended = nameFile.GetValue().Append(entryName); !appended)
                return appended.GetError();
            if (Result<void> appended = nameFile.GetValue().Append(LANGUAGE_NAME_FILE); !appended)
                return appended.GetError();
            // A folder without a name file is no installed language; one whose name file cannot be read fails the
            // set-up.
            BaseArray<Utf32Char> text;
            Result<void> read = ReadTextFile(nameFile.GetValue(), text);
            if (!read && IsOutOfMemory(read.GetError()))
                return read;
            if (!read)
            {
                const Result<IODETECT> detected = UnlessOutOfMemory(nameFile.GetValue().IoDetect());
                if (!detected)
                    return detected.GetError();
                if (detected.GetValue() == IODETECT::FILE)
                    return read;
            }
            if (read)
            {
                Result<String> name = FirstLine(text);
                if (!name)
                    return name.GetError();
                if (name.GetValue().IsEmpty())
                    return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, INVALID_LANGUAGE_NAME_MESSAGE);
                record._name = std::move(name.GetValue());

                Bool created = false;
                auto* slot = g_languages.InsertEntry(record._identifier, created);
                if (!slot)
                    return OutOfMemory(__LINE__);
                slot->GetValue() = language;

                const Char* identifier = record._identifier.GetText();
                const Int length = record._identifier.GetLength();
                if (SameBytes(identifier, length, startup, startupLength))
                    StoreSlot(g_currentLanguage, language);
                if (!primaryMatch && SameBytes(identifier, PrimaryLength(identifier, length), startup, startupPrimary))
                    primaryMatch = language;
                if (record._identifier == BUILTIN_LANGUAGE_ID)
                    StoreSlot(g_defaultLanguage, language);
            }
        }
    }

    if (g_languages.IsEmpty())
    {
        LanguageRef builtIn = LanguageRef::Create();
        if (!builtIn || !Id::Init(builtIn.Get()->_identifier, BUILTIN_LANGUAGE_ID.GetText(), true))
            return OutOfMemory(__LINE__);
        Result<void> named = builtIn.Get()->_name.SetCString(BUILTIN_LANGUAGE_NAME);
        if (!named)
            return OutOfMemory(__LINE__);
        Bool created = false;
        auto* slot = g_languages.InsertEntry(builtIn.Get()->_identifier, created);
        if (!slot)
            return OutOfMemory(__LINE__);
        slot->GetValue() = builtIn;
    }
    if (!g_defaultLanguage.load(std::memory_order_acquire))
        StoreSlot(g_defaultLanguage, g_languages.Begin()->GetValue());
    if (!g_currentLanguage.load(std::memory_order_acquire))
        StoreSlot(g_currentLanguage, primaryMatch ? primaryMatch : LoadSlot(g_defaultLanguage));
    g_languagesInitialized.store(true, std::memory_order_release);
    return OK;
}

Bool AreLanguagesInitialized()
{
    return g_languagesInitialized.load(std::memory_order_acquire);
}

void FreeLanguages()
{
    g_languagesInitialized.store(false, std::memory_order_release);
    PrivateResetLazyObservable(g_observableSlot);
    ResetLanguages();
    g_observerOwner = nullptr;
}

String GetStartupLanguage()
{
    return StartupLanguageHandle();
}

void SetStartupLanguage(const String& language)
{
    StartupLanguageHandle() = language;
}

// ---------------------------------------------------------------------------------------------------------
// The description database
// ---------------------------------------------------------------------------------------------------------

Result<void> DataDescription::SetEntry(const InternedId& key, const DataDictionary& entry)
{
    if (key.IsEmpty())
        return IllegalArgumentCondition(ZELVO_SOURCE_LOCATION, "key != nullptr");
    Data keyData;
    Result<void> set = keyData.SetValue(GetInternedIdDataType(), key);
    if (!set)
        return set;
    Data value;
    set = value.SetValue(GetDataDictionaryDataType(), entry);
    if (!set)
        return set;
    const Bool isNew = _entries.PrivateGetData(keyData) == nullptr;
    Data position;
    Data orderKey;
    if (isNew)
    {
        const Int64 index = Int64(_entries.GetCount());
        set = PrivateSetPlainDataValue(position, &GetIntegerDataType(INTEGER_TYPE::INT64), Id::FromLiteral("int64"),
                                       &index);
        if (!set)
            return set;
        set = orderKey.SetValue(GetInternedIdDataType(), key);
        if (!set)
            return set;
        // The order first: a failure there leaves the entries as they were.
        set = _order.SetData(position, orderKey);
        if (!set)
            return set;
    }
    set = _entries.SetData(std::move(keyData), std::move(value));
    if (!set && isNew)
        static_cast<void>(_order.Erase(position));
    return set;
}

const DataDictionary* DataDescription::GetEntryAt(Int index, InternedId* key) const
{
    if (index < 0 || index >= _entries.GetCount())
        return nullptr;
    const Int64 position = Int64(index);
    Data positionData;
    if (!PrivateSetPlainDataValue(positionData, &GetIntegerDataType(INTEGER_TYPE::INT64), Id::FromLiteral("int64"),
                                  &position))
        return nullptr;
    const Data* stored = _order.PrivateGetData(positionData);
    const auto* interned =
        stored ? static_cast<const InternedId*>(Data::GetPtr(*stored, &GetInternedIdDataType())) : nullptr;
    if (!interned)
        return nullptr;
    if (key)
        *key = *interned;
    return GetEntryFast(*interned);
}

const DataDictionary* DataDescription::GetEntryFast(const InternedId& key) const
{
    if (key.IsEmpty())
        return nullptr;
    Data keyData;
    if (!keyData.SetValue(GetInternedIdDataType(), key))
        return nullptr;
    const Data* value = _entries.PrivateGetData(keyData);
    if (!value)
        return nullptr;
    return static_cast<const DataDictionary*>(Data::GetPtr(*value, &GetDataDictionaryDataType()));
}

Result<DataDescription> DataDescriptionDatabaseImpl::LoadDescription(const Id& category, const LanguageRef& language,
                                                                     const Id& description)
{
    const DataDescriptionLoader loader = g_descriptionLoader.load(std::memory_order_acquire);
    if (!loader)
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "No data description database is available.");
    if (language)
        return loader(category, language, description);
    return loader(category, ResourceImpl::GetCurrentLanguage(), description);
}

DataDescriptionLoader DataDescriptionDatabaseImpl::PrivateSetLoader(DataDescriptionLoader loader)
{
    return g_descriptionLoader.exchange(loader, std::memory_order_acq_rel);
}

// ---------------------------------------------------------------------------------------------------------
// The handle
// ---------------------------------------------------------------------------------------------------------

void FreeLanguageRecord(LanguageImpl* record)
{
    LanguageInterface::Free(record);
}

LanguageRef LanguageRef::Create(const SourceLocation& location)
{
    return Adopt(LanguageInterface::Alloc(location));
}

LanguageRef LanguageRef::Adopt(LanguageImpl* record)
{
    if (record)
        SetReferenceCountWord(record, REFERENCE_ONE);
    return AdoptReference(record);
}

String LanguageRef::LoadResourceString(const Id& description, const InternedId& key) const
{
    return LanguageInterface::LoadResourceString(Get(), description, key);
}

String LanguageRef::GetName() const
{
    return LanguageInterface::GetName(Get());
}

Id LanguageRef::GetIdentifier() const
{
    return LanguageInterface::GetIdentifier(Get());
}

LanguageRef LanguageRef::GetFallbackLanguage() const
{
    return LanguageInterface::GetFallbackLanguage(Get());
}

String LanguageRef::ToString() const
{
    return LanguageInterface::ToString(Get());
}

// ---------------------------------------------------------------------------------------------------------
// The interfaces
// ---------------------------------------------------------------------------------------------------------

ZELVO_STATIC_INTERFACE_DEFINE_BOUND(LanguageInterface, "net.zelvo.interface.language", ZELVO_LANGUAGE_METHODS,
                                    LanguageImpl);
ZELVO_STATIC_INTERFACE_DEFINE_BOUND(ResourceInterface, "net.zelvo.interface.resource", ZELVO_RESOURCE_METHODS,
                                    ResourceImpl);

#define ZELVO_DETAIL_FILL_LANGUAGE_SLOT(NAME, FLAGS, TEXT, ...) table.NAME = &LanguageImpl::NAME;
void FillLanguageMethodTable(LanguageInterface::MTable& table)
{
    ZELVO_LANGUAGE_METHODS(ZELVO_DETAIL_FILL_LANGUAGE_SLOT)
}
#undef ZELVO_DETAIL_FILL_LANGUAGE_SLOT

#define ZELVO_DETAIL_FILL_RESOURCE_SLOT(NAME, FLAGS, TEXT, ...) table.NAME = &ResourceImpl::NAME;
void FillResourceMethodTable(ResourceInterface::MTable& table)
{
    ZELVO_RESOURCE_METHODS(ZELVO_DETAIL_FILL_RESOURCE_SLOT)
}
#undef ZELVO_DETAIL_FILL_RESOURCE_SLOT

// ---------------------------------------------------------------------------------------------------------
// The data type of the language records
// ---------------------------------------------------------------------------------------------------------

namespace
{

constexpr VALUEKIND LANGUAGE_VALUEKIND =
    VALUEKIND::NONVIRTUAL_INTERFACE | VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ABSTRACT;

constexpr DataTypeImpl UninitializedRecord()
{
    DataTypeImpl record{};
    record._id = Id::FromLiteral("uninitialized");
    return record;
}

constinit StaticDataTypeStorage g_languageType{
    {0, 0}, MarkedWithSourceName(UninitializedRecord()), LANGUAGE_TYPE_NAME, &g_kernelModule};

LanguageImpl* LanguageOf(const void* value)
{
    return static_cast<LanguageImpl*>(const_cast<void*>(value));
}

void ReleaseLanguageInstance(const DataTypeImpl*, const void* instance)
{
    if (instance && ReleaseReference(instance))
        LanguageInterface::Free(LanguageOf(instance));
}

String LanguageValueToString(const DataTypeImpl*, const void* value, const FormatStatement*)
{
    return LanguageInterface::ToString(LanguageOf(value));
}

Result<void*> NewLanguageInstance(const DataTypeImpl*)
{
    LanguageImpl* record = LanguageInterface::Alloc(ZELVO_SOURCE_LOCATION);
    if (!record)
        return OutOfMemory(__LINE__);
    // An instance carries one reference, its maker's.
    SetReferenceCountWord(record, REFERENCE_ONE);
    return static_cast<void*>(record);
}

Bool IsFilled(const DataTypeImpl& record)
{
    return record._valueKind == LANGUAGE_VALUEKIND;
}

constexpr HandleTypeOperations LANGUAGE_TYPE_OPERATIONS{
    &ReleaseLanguageInstance, &LanguageValueToString,         &UndefinedHandleIsEqual,    &UndefinedHandleCompare,
    &UndefinedHandleHashCode, &UndefinedHandleUniqueHashCode, &UndefinedHandleDescribeIO, &NewLanguageInstance};

Result<void> MakeLanguageType(void* staticDataType, const EntityBase& declaration, UInt64 first, UInt64 second)
{
    return MakeHandleDataType(*static_cast<DataTypeImpl*>(staticDataType), declaration, first, second,
                              LANGUAGE_VALUEKIND, LANGUAGE_TYPE_OPERATIONS);
}

void DestructLanguageType()
{
    DataTypeImpl::DestructStatic(g_languageType.Get());
}

Result<void> StartLanguages(ImplementationDefinition&)
{
    return OK;
}

void StopLanguages(ImplementationDefinition&) {}

// The unit's initialization: the data type, when its maker could not enter it yet, then the set-up. A failed
// set-up is not recorded, so the shutdown would not free it: what it made goes at once.
Result<void> InitLanguageUnit()
{
    if (IsFilled(g_languageType.Get()))
    {
        Result<void> entered = PrivateRegisterDataTypeOnce(g_languageType.Get(), false);
        if (!entered)
            return entered;
    }
    Result<void> initialized = InitLanguages();
    if (!initialized)
        FreeLanguages();
    return initialized;
}

} // namespace

const DataTypeImpl* LanguageType()
{
    return &g_languageType.Get();
}

constinit ImplementationDefinition g_languageImplementation{};
constinit ImplementationDefinition g_resourceImplementation{};

// The registry the data type is entered into, and the handler and classes set-up makes objects of (the
// observable's owner, the "file" handler's connection, its input stream and its folder listing for the language
// folder and the files in it, the decoder of the language files); using them lets their units start first.
ZELVO_DECLARATION_REGISTER(g_languageDataTypeRegistry, REGISTRY, "net.zelvo.registry.datatypes");
ZELVO_DECLARATION_REGISTER(g_languageObserverClass, CLASS, "net.zelvo.class.observerobject");
ZELVO_DECLARATION_REGISTER(g_languageFileHandler, DECLARATION, "net.zelvo.iohandler.file");
ZELVO_DECLARATION_REGISTER(g_languageFileConnectionClass, CLASS, "net.zelvo.class.ioconnectionfile");
ZELVO_DECLARATION_REGISTER(g_languageFileStreamClass, CLASS, "net.zelvo.class.iofileinputstream");
ZELVO_DECLARATION_REGISTER(g_languageFolderBrowseClass, CLASS, "net.zelvo.class.iofilebrowse");
ZELVO_DECLARATION_REGISTER(g_languageDecoderClass, CLASS, "net.zelvo.class.utftextdecoder");

ZELVO_DETAIL_STATIC_INIT(
    InitEntityDefinitionFor(g_languageImplementation, LanguageInterface::_record, ::zelvoFileRegistration.unit,
                            __FILE__, LANGUAGE_IMPLEMENTATION_FLAGS);
    g_languageImplementation._implementationName = LANGUAGE_IMPLEMENTATION_NAME;
    g_languageImplementation._filler = &detail::FillMethodTable<LanguageInterface, &FillLanguageMethodTable>;
    g_languageImplementation._init = &StartLanguages; g_languageImplementation._stop = &StopLanguages;
    g_languageImplementation._makeDataType = &MakeLanguageType;
    g_languageImplementation._staticDataType = &g_languageType.Get();
    InitEntityDefinitionFor(g_resourceImplementation, ResourceInterface::_record, ::zelvoFileRegistration.unit,
                            __FILE__, 0);
    g_resourceImplementation._implementationName = RESOURCE_IMPLEMENTATION_NAME;
    g_resourceImplementation._filler = &detail::FillMethodTable<ResourceInterface, &FillResourceMethodTable>)

// The startup language is released at the end; the data type record last of all.
static AtBinaryExit g_destructLanguageType{&DestructLanguageType};
static AtBinaryExit g_releaseStartupLanguage{&ReleaseStartupLanguage};

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, &zelvo::InitLanguageUnit, &zelvo::FreeLanguages,
                      {zelvo::StringInterface::_record, "zelvo/string.h"},
                      {zelvo::DataTypeLibInterface::_record, "zelvo/datatypelib.h"},
                      {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"},
                      {zelvo::g_languageDataTypeRegistry, "zelvo/registrybase.h"},
                      {zelvo::g_languageObserverClass, "zelvo/datadictionary.h"},
                      {zelvo::g_languageFileHandler, "zelvo/iohandler.h"},
                      {zelvo::g_languageFileConnectionClass, "zelvo/ioconnectionfile.h"},
                      {zelvo::g_languageFileStreamClass, "zelvo/ioconnectionfile.h"},
                      {zelvo::g_languageFolderBrowseClass, "zelvo/iobrowse.h"},
                      {zelvo::g_languageDecoderClass, "zelvo/streamconversion.h"})
