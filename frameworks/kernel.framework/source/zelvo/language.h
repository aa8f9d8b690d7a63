// Languages and resource strings: the user-interface languages installed with the kernel (one sub-folder of the
// resource folder's "language" folder per language), the current and the default one, the user's choice in the
// preference file "language.prf", and the lookup of translated strings in the data descriptions.
//
// A zelvo::LanguageRef is a counted reference to a language record (LanguageImpl, the implementation of the
// static interface net.zelvo.interface.language); the process-wide services are those of the static interface
// net.zelvo.interface.resource, implemented by ResourceImpl.
//
// Until the data description subsystem exists, descriptions come from a small database stand-in below: without
// an installed database every load fails, so every resource string is empty.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/basearray.h"
#include "zelvo/configinit.h"
#include "zelvo/datadictionary.h"
#include "zelvo/id.h"
#include "zelvo/internedid.h"
#include "zelvo/refcount.h"
#include "zelvo/registration.h"
#include "zelvo/result.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/string.h"

namespace zelvo
{

struct LanguageImpl;
struct DataTypeImpl;

// Frees a record whose last reference went (LanguageInterface::Free).
void FreeLanguageRecord(LanguageImpl* record);

// A counted reference to a language record; null holds none. The operations call through the interface.
class LanguageRef : public CountedRef<LanguageImpl, FreeOnLastRelease<LanguageImpl, &FreeLanguageRecord>>
{
public:
    using CountedRef::CountedRef;

    // A new empty record (Alloc); the null reference when memory is short.
    static LanguageRef Create(const SourceLocation& location = ZELVO_SOURCE_LOCATION);
    // Takes a record that carries no reference yet (as Alloc returns it) and gives it its first one.
    static LanguageRef Adopt(LanguageImpl* record);
    // Takes over one reference the caller holds.
    static LanguageRef AdoptReference(LanguageImpl* record)
    {
        LanguageRef result;
        result.PrivateAdopt(record);
        return result;
    }

    // The translated string of the entry key in the string description of that id for this language; "" when
    // there is none (lookups never fail).
    String LoadResourceString(const Id& description, const InternedId& key) const;
    String GetName() const;
    // The identifier; its text stays valid while the language is referenced.
    Id GetIdentifier() const;
    LanguageRef GetFallbackLanguage() const;
    String ToString() const;
};

// The operations of net.zelvo.interface.language, in slot order. Every operation but Alloc takes the record as
// its first argument (null: an empty result); Alloc returns a record that carries no reference yet.
#define ZELVO_LANGUAGE_METHODS(METHOD)                                                                                 \
    METHOD(Free, 0, "", void(LanguageImpl*))                                                                           \
    METHOD(Alloc, 0, "", LanguageImpl*(const SourceLocation&))                                                         \
    METHOD(LoadResourceString, 0, "", String(const LanguageImpl*, const Id&, const InternedId&))                       \
    METHOD(GetName, 0, "", String(const LanguageImpl*))                                                                \
    METHOD(GetIdentifier, 0, "", Id(const LanguageImpl*))                                                              \
    METHOD(GetFallbackLanguage, 0, "", LanguageRef(const LanguageImpl*))                                               \
    METHOD(ToString, 0, "", String(const LanguageImpl*))

// "net.zelvo.interface.language"
ZELVO_STATIC_INTERFACE(LanguageInterface, ZELVO_LANGUAGE_METHODS);

// The operations of net.zelvo.interface.resource, in slot order.
#define ZELVO_RESOURCE_METHODS(METHOD)                                                                                 \
    METHOD(GetDefaultLanguage, 0, "", LanguageRef())                                                                   \
    METHOD(GetCurrentLanguage, 0, "", LanguageRef())                                                                   \
    METHOD(FindLanguage, 0, "", LanguageRef(const Id&))                                                                \
    METHOD(SetCurrentLanguage, 0, "", Result<void>(const LanguageRef&))                                                \
    METHOD(GetAllLanguages, 0, "", Result<BaseArray<LanguageRef>>())                                                   \
    METHOD(LoadResourceString, 0, "", String(const Id&, const InternedId&))                                            \
    METHOD(WriteLanguagePrf, 0, "", Result<void>(const LanguageRef&))                                                  \
    METHOD(ObservableLanguageChanged, 0, "", ObservableRef(Bool))

// "net.zelvo.interface.resource". Resource::GetCurrentLanguage() and the others call the slot of that name.
ZELVO_STATIC_INTERFACE(ResourceInterface, ZELVO_RESOURCE_METHODS);
using Resource = ResourceInterface;

// Writes the functions of LanguageImpl and ResourceImpl into the slots of the tables, in slot order.
void FillLanguageMethodTable(LanguageInterface::MTable& table);
void FillResourceMethodTable(ResourceInterface::MTable& table);

// The registrations of the implementations; the language's carries the data type of the records.
inline constexpr UInt32 LANGUAGE_IMPLEMENTATION_FLAGS = 0x30000000;
inline constexpr const Char* LANGUAGE_IMPLEMENTATION_NAME = "LanguageImpl";
inline constexpr const Char* RESOURCE_IMPLEMENTATION_NAME = "ResourceImpl";
inline constexpr const Char* LANGUAGE_TYPE_NAME = "zelvo::LanguageRef";
extern constinit ImplementationDefinition g_languageImplementation;
extern constinit ImplementationDefinition g_resourceImplementation;

// The data type of the language records (the value a LanguageRef points at), made when the object system
// starts; its id reads "uninitialized" before that.
const DataTypeImpl* LanguageType();

// The built-in language when no language is installed, and the one that becomes the default.
inline constexpr Id BUILTIN_LANGUAGE_ID = Id::FromLiteral("en-US");
inline constexpr const Char* BUILTIN_LANGUAGE_NAME = "English";
// The files and the key of the translated text in a string description's entry.
inline constexpr const Char* LANGUAGE_FOLDER_NAME = "language";
inline constexpr const Char* LANGUAGE_NAME_FILE = "language.txt";
inline constexpr const Char* LANGUAGE_PREFERENCE_FILE = "language.prf";
inline constexpr Id STRING_DESCRIPTION_CATEGORY = Id::FromLiteral("string");
inline constexpr Id TRANSLATED_STRING_KEY = Id::FromLiteral("net.zelvo.description.string.base.translatedstring");
inline constexpr const Char* INVALID_LANGUAGE_NAME_MESSAGE = "Invalid language name";
inline constexpr const Char* OBSERVABLE_LANGUAGE_CHANGED_NAME = "ObservableLanguageChanged";

// The language chosen at start (a string configuration variable: a string handle, null for empty). Set-up
// overwrites it with the preference file's text or the system's first language when it is empty.
extern ConfigStringSlot g_startupLanguage;
// The variable as a string, and setting it (the text is shared).
String GetStartupLanguage();
void SetStartupLanguage(const String& language);

// The unit's initialization pair, which the object system runs: set-up finds the installed languages, the
// current and the default one; release drops the observable, the languages and the owner object. Set-up run
// again first drops what an earlier one found (not the observable).
[[nodiscard]] Result<void> InitLanguages();
void FreeLanguages();
// True between a successful set-up and the release.
Bool AreLanguagesInitialized();

// ---------------------------------------------------------------------------------------------------------
// Data descriptions, as the resource lookups read them
// ---------------------------------------------------------------------------------------------------------

// One loaded description: its entries by interned key, each a dictionary of attributes. Copies share.
class DataDescription
{
public:
    // Stores the entry under the key (replacing an entry of that key). An empty key is an IllegalArgumentError.
    [[nodiscard]] Result<void> SetEntry(const InternedId& key, const DataDictionary& entry);
    // The entry of the key, or null; valid while the description is neither changed nor released.
    const DataDictionary* GetEntryFast(const InternedId& key) const;
    Int GetEntryCount() const { return _entries.GetCount(); }
    // The entry made index-th (0 .. GetEntryCount() - 1, in the order of their first SetEntry), with its key when
    // key is given; null for another index.
    const DataDictionary* GetEntryAt(Int index, InternedId* key = nullptr) const;

private:
    DataDictionary _entries;
    // Position (Int64) -> key (interned id): the order in which the keys came.
    DataDictionary _order;
};

// What answers the loads: (category id, language, description id) -> the description or the error.
using DataDescriptionLoader = Result<DataDescription> (*)(const Id& category, const LanguageRef& language,
                                                          const Id& description);

struct DataDescriptionDatabaseImpl
{
    // The description of the category and id for the language; a null language stands for the current one.
    // Without a database an IllegalStateError.
    [[nodiscard]] static Result<DataDescription> LoadDescription(const Id& category, const LanguageRef& language,
                                                                 const Id& description);
    // Installs the database the loads ask (null: none) and answers the one installed before.
    static DataDescriptionLoader PrivateSetLoader(DataDescriptionLoader loader);
};

} // namespace zelvo
