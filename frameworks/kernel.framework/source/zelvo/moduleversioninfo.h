// Module version information: the version records of the components that modules carry (a compiler, a library, a
// file format), kept in the registry net.zelvo.registry.moduleversioninfos under an entry id, the two records the
// kernel registers itself, and the execution job that prints them all when g_printModuleVersionInfo asks for it.
//
// A record (zelvo::ModuleVersionInfo) is a DataDictionary keyed by the five attribute ids below (interned-id keys):
// modulename, description, versionnumberstring and versiondate hold Strings, usedinmodule an array of Strings (the
// binary names of the modules that registered the record, in registration order, each once; RegisterIntern keeps
// it). Entries are owned by the module that registered them.
//
// The printout reads its columns from the data description net.zelvo.moduleversioninfo: the entries of its "data"
// category, in their order, name the attribute of each column (under net.zelvo.description.base.identifier), the
// "string" category gives a column its display name (under net.zelvo.description.string.base.translatedstring).
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/basearray.h"
#include "zelvo/configinit.h"
#include "zelvo/datadictionary.h"
#include "zelvo/hashmap.h"
#include "zelvo/id.h"
#include "zelvo/internedid.h"
#include "zelvo/registration.h"
#include "zelvo/result.h"
#include "zelvo/streamconversion.h"
#include "zelvo/string.h"

namespace zelvo
{

// A version record.
using ModuleVersionInfo = DataDictionary;

inline constexpr Id MODULEVERSIONINFO_REGISTRY_ID = Id::FromLiteral("net.zelvo.registry.moduleversioninfos");
inline constexpr Id MODULEVERSIONINFO_DESCRIPTION_ID = Id::FromLiteral("net.zelvo.moduleversioninfo");
inline constexpr Id MODULEINFO_COMPILER_ID = Id::FromLiteral("net.zelvo.moduleinfo.compiler");
inline constexpr Id MODULEINFO_DTOA_ID = Id::FromLiteral("net.zelvo.moduleinfo.dtoa");
inline constexpr Id MODULEINFO_OUTPUT_JOB_ID = Id::FromLiteral("net.zelvo.execution.moduleinfooutput");
// The keys of a description entry: the attribute id of a column and its translated name.
inline constexpr Id DESCRIPTION_IDENTIFIER_KEY = Id::FromLiteral("net.zelvo.description.base.identifier");

// The attribute ids of a record.
extern AttributeId g_attributeModuleVersionInfoModuleName;    // "net.zelvo.moduleversioninfo.modulename"
extern AttributeId g_attributeModuleVersionInfoDescription;   // "net.zelvo.moduleversioninfo.description"
extern AttributeId g_attributeModuleVersionInfoVersionNumber; // "net.zelvo.moduleversioninfo.versionnumberstring"
extern AttributeId g_attributeModuleVersionInfoVersionDate;   // "net.zelvo.moduleversioninfo.versiondate"
extern AttributeId g_attributeModuleVersionInfoUsedInModule;  // "net.zelvo.moduleversioninfo.usedinmodule"

// "list" prints the records as a list, "table" as a tab-separated table (exact texts); anything else nothing.
extern ConfigStringSlot g_printModuleVersionInfo;

// The registry's definition (made with the kernel's other registries).
extern EntityDefinition g_registryDefinition18;

// The static interface a module calls to register a record: bound to the executable's implementation once the
// module registers, so that every module's records reach the executable's registry.
#define ZELVO_MODULEVERSIONINFO_METHODS(METHOD)                                                                        \
    METHOD(RegisterIntern, 0, "",                                                                                      \
           ::zelvo::Result<void>(const ::zelvo::Id&, const ::zelvo::DataDictionary&, ::zelvo::ModuleInfo*))

// "net.zelvo.interface.moduleversioninfo".
ZELVO_STATIC_INTERFACE(ModuleVersionInfoInterface, ZELVO_MODULEVERSIONINFO_METHODS);

struct StaticModuleVersionInfoImpl
{
    // Registers or replaces the record under id for module (null: the kernel module). The record keeps the given
    // attributes; its usedinmodule lists every module that registered under the id, the registering one last
    // (once). The new record is made before the old one leaves the registry; when the insertion fails the old
    // record is put back and the error answered. A null registry answers the registry's error.
    [[nodiscard]] static Result<void> RegisterIntern(const Id& id, const DataDictionary& record, ModuleInfo* module);
};

// The name a module's records list: the last name of its binary record's name ("core" for the kernel).
[[nodiscard]] Result<String> GetRegisteringModuleName(const ModuleInfo* module);

// The text of the compiler that built this binary: "gcc 12.2.0", "clang 14.0.6".
String GetCompilerVersionText();

// The usedinmodule value of a record (null when it has none).
CowArrayRef<String> GetUsedInModule(const DataDictionary& record);
// The String under an attribute, or the null string.
String GetModuleVersionInfoText(const DataDictionary& record, const AttributeId& attribute);

// The printout (see the top of the file); nothing at all when a description does not load or a column cannot be
// read. table false: the list form.
void PrintModuleVersionInfo(Bool table);
// The job body: the printout that g_printModuleVersionInfo asks for.
void RunModuleVersionInfoOutput();

// The data type of arrays of Strings (usedinmodule), named by its parametric id; its text form is "{a, b}".
const DataTypeImpl& GetStringArrayDataType();
template <> const DataTypeImpl& GetCowArrayDataType<String>();

// ---------------------------------------------------------------------------------------------------------
// Helpers the data descriptions use as well
// ---------------------------------------------------------------------------------------------------------

// The interned id under net.zelvo.description.base.identifier: an IllegalStateError when the value is of another
// type, the dictionary's error when there is none.
[[nodiscard]] Result<void> PrivateParseCStringAsType(const DataDictionary& dictionary, InternedId& result);
// The String under net.zelvo.description.string.base.translatedstring, the same way.
[[nodiscard]] Result<void> PrivateParseCStringAsString(const DataDictionary& dictionary, String& result);

// The id match of the set below: hash words equal outside the owned-text bit and the texts equal (the same
// pointer, or equal bytes compared from the end; a null text matches only a node without text).
struct IdEntryCompare
{
    static UInt64 GetHashCode(const Id& id) { return id.GetHashCode(); }
    static Bool IsEqual(const Id& a, const Id& b);
};
// A hash set of ids whose nodes hold a reference to an owned id text; 32 buckets at first.
using IdHashSet = HashMap<Id, UnitType, IdEntryCompare, HashMapKeyValuePair, DefaultAllocator, HASHMAP_MODE::DEFAULT, 32>;
using IdHashSetNode = IdHashSet::Entry;
// Find-or-insert of the node of id (hashed with hash): a match answers it with created false; otherwise a new
// node taking a reference to an owned text, created true. OutOfMemoryError for the table or the node.
[[nodiscard]] Result<IdHashSetNode*> PrivateHashMapFindIdEntry(IdHashSet& map, const Id& id, UInt64 hash,
                                                               Bool& created);
// Empties the set, releasing the references of its nodes.
void ReleaseIdHashSet(IdHashSet& map);

// A pair of two words whose first word is a tagged reference: null, a static reference (bit 3 set, never counted
// or released) or a counted block (CountedRef's count word in front; released with the pair). Moves clear the
// source pair.
struct TaggedRefPair
{
    static constexpr UIntPtr STATIC_REFERENCE = 0x8;

    UIntPtr reference = 0;
    UInt64 value = 0;

    TaggedRefPair() = default;
    TaggedRefPair(UIntPtr tagged, UInt64 second) : reference(tagged), value(second) {}
    TaggedRefPair(const TaggedRefPair&) = delete;
    TaggedRefPair& operator=(const TaggedRefPair&) = delete;
    TaggedRefPair(TaggedRefPair&& other) noexcept
        : reference(std::exchange(other.reference, 0)), value(std::exchange(other.value, 0))
    {
    }
    TaggedRefPair& operator=(TaggedRefPair&& other) noexcept
    {
        if (this != &other)
        {
            Release();
            reference = std::exchange(other.reference, 0);
            value = std::exchange(other.value, 0);
        }
        return *this;
    }
    ~TaggedRefPair() { Release(); }
    // Drops a counted reference (nothing for null or a static one); the pair is empty afterwards.
    void Release();
};
static_assert(sizeof(TaggedRefPair) == 16, "a pair is two words");

// The array operations over pairs: n more (empty) pairs at the end under the base array's growth rule (the old
// pairs moved with MoveTaggedRefPairs), the first new pair or null when memory runs out; and the move of n pairs
// between blocks that may overlap (forwards when the destination lies below the source, backwards otherwise),
// each source pair cleared, a counted reference left in a destination place released first.
[[nodiscard]] TaggedRefPair* AppendTaggedRefPairSpace(BaseArray<TaggedRefPair>& array, Int n,
                                                      COLLECTION_RESIZE_FLAGS flags = COLLECTION_RESIZE_FLAGS::NONE);
void MoveTaggedRefPairs(TaggedRefPair* source, TaggedRefPair* destination, Int n);

} // namespace zelvo
