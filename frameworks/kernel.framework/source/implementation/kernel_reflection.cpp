// The kernel's reflection unit: the kernel's own enumerations as registered data types (built from their name
// lists and value tables when the object system registers the module), the source-level names of the entities the
// kernel declares, the kernel's registries, two lazily made types and two declarations.
#include <cstring>
#include <utility>

#include "zelvo/application.h"
#include "zelvo/asyncresourcecache.h"
#include "zelvo/atomicref.h"
#include "zelvo/backgroundentry.h"
#include "zelvo/dataregistration.h"
#include "zelvo/datatype_builder.h"
#include "zelvo/datatypelib.h"
#include "zelvo/parametric_type.h"
#include "zelvo/datawrapper_error.h"
#include "zelvo/decorator.h"
#include "zelvo/entityreference.h"
#include "zelvo/errorbase.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/errortypes.h"
#include "zelvo/genericfunction.h"
#include "zelvo/logger.h"
#include "zelvo/madetypes.h"
#include "zelvo/module.h"
#include "zelvo/apisummary.h"
#include "zelvo/moduleversioninfo.h"
#include "zelvo/objectbase.h"
#include "zelvo/objectsystem.h"
#include "zelvo/progress.h"
#include "zelvo/registrybase.h"
#include "zelvo/streamconversion.h"
#include "zelvo/systemerror.h"
#include "zelvo/machine.h"
#include "zelvo/systemprocess.h"
#include "zelvo/units.h"

namespace zelvo
{

namespace
{

// ---------------------------------------------------------------------------------------------------------
// The enumerations: names one after another (the last one empty) and one 64-bit word per name
// ---------------------------------------------------------------------------------------------------------

// clang-format off
// zelvo::VALUEKIND
constexpr Char VALUEKIND_NAMES[] =
    "NONE\0"
    "VOID_TYPE\0"
    "GENERIC\0"
    "GENERIC_ARITHMETIC\0"
    "SCALAR\0"
    "INTEGRAL\0"
    "FLOATING_POINT\0"
    "ENUM\0"
    "ENUM_LIST\0"
    "ENUM_FLAGS\0"
    "DATA\0"
    "DATAPTR\0"
    "NONVIRTUAL_INTERFACE\0"
    "VIRTUAL_INTERFACE\0"
    "REF_OR_POINTER\0"
    "POINTER\0"
    "STRONG_REFERENCE\0"
    "COW_REFERENCE\0"
    "UNIQUE_REFERENCE\0"
    "ACOW_REFERENCE\0"
    "LV_REFERENCE\0"
    "RV_REFERENCE\0"
    "TUPLE\0"
    "STRUCT\0"
    "SIMD\0"
    "BLOCK\0"
    "STRIDED_BLOCK\0"
    "BASEARRAY\0"
    "BLOCKARRAY\0"
    "RESULT\0"
    "DELEGATE\0"
    "FUNCTION\0"
    "CONST_QUALIFIED\0"
    "SOURCE_LEVEL\0"
    "DEEP_CONSTNESS\0"
    "INT_SIZE_OR_LESS\0"
    "ZERO_INITIALIZED\0"
    "ORDERED\0"
    "TRIVIALLY_CONSTRUCTIBLE\0"
    "TRIVIALLY_DESTRUCTIBLE\0"
    "TRIVIALLY_COPYABLE\0"
    "TRIVIALLY_EQUATABLE\0"
    "TRIVIALLY_HASHABLE\0"
    "OBJECT_REF\0"
    "VALUE\0"
    "ELEMENT_TYPE_AS_ARG\0"
    "NEVER_NULLPTR\0"
    "SIGNED\0"
    "GENERIC_INSTANTIATION\0"
    "ABSTRACT\0"
    "NAMED\0"
    "CONTAINER_REF\0"
    "GENERIC_CONTAINER\0"
    "RECURSIVE_CONTAINER\0"
    "RESOLVED_RECURSIVE_CONTAINER\0"
    "CONTAINER\0"
    "EMPTY_CONTAINER\0"
    "VIRTUAL_TUPLE_CONTAINER\0"
    "STATIC_ARRAY_CONTAINER\0"
    "ARRAY_CONTAINER\0"
    "ARRAY\0"
    "CONTAINER_MASK\0"
    "NAMED_TUPLE\0"
    "CONTAINS_RECURSIVE_CONTAINER\0"
    "CONTAINS_INVALID_TYPE\0"
    "BUNDLE\0"
    "MIN_DERIVED_CONTAINER\0"
    "MIN_ARRAY_CONTAINER\0"
    "MAX_ARRAY_CONTAINER\0"
    "COW_MASK\0"
    "STRONG_MASK\0"
    "PTR_MASK\0"
    "CONTAINER_OR_REF\0"
    "REFERENCE_MASK\0"
    "ARITHMETIC_MASK\0"
    "TUPLE_MASK\0"
    "TUPLE_INHERIT_MASK\0"
    "POINTER_FLAGS\0"
    "QUALIFIER_MASK\0"
    "CONTAINS_MASK\0";
// The value at position i belongs to the i-th name above, so an entry is added or removed in both
// lists at the same position; 80 names face 80 words here. The masks near the end are unions of
// earlier entries: COW_MASK 0x50000 is COW_REFERENCE 0x10000 with ACOW_REFERENCE 0x40000, and
// STRONG_MASK 0x58000 adds STRONG_REFERENCE 0x8000. The container kinds are not single bits but
// steps of 0x80000000000000: CONTAINER is one step, EMPTY_CONTAINER two, VIRTUAL_TUPLE_CONTAINER
// three.
constexpr UInt64 VALUEKIND_VALUES[] = {
    0x0, 0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0x80, 0x100, 0x200, 0x400, 0x800, 0x1000, 0x2000, 0x4000,
    0x8000, 0x10000, 0x20000, 0x40000, 0x80000, 0x100000, 0x200000, 0x400000, 0x800000, 0x1000000,
    0x2000000, 0x4000000, 0x8000000, 0x10000000, 0x20000000, 0x40000000, 0x80000000, 0x100000000,
    0x200000000, 0x400000000, 0x800000000, 0x1000000000, 0x2000000000, 0x4000000000, 0x8000000000,
    0x10000000000, 0x20000000000, 0x40000000000, 0x80000000000, 0x100000000000, 0x200000000000,
    0x400000000000, 0x800000000000, 0x2000000000000, 0x4000000000000, 0x8000000000000, 0x10000000000000,
    0x20000000000000, 0x40000000000000, 0x80000000000000, 0x100000000000000, 0x180000000000000,
    0x200000000000000, 0x280000000000000, 0x400000000000000, 0x780000000000000, 0x800000000000000,
    0x1000000000000000, 0x2000000000000000, 0x4000000000000000, 0x100000000000000, 0x200000000000000,
    0x280000000000000, 0x50000, 0x58000, 0x7c000, 0x788000000000000, 0x180000, 0x30, 0x800000000200000,
    0xbf800000000, 0x3cc00006008, 0x80000000, 0x3000000000000000,
};

// zelvo::SUBSYSTEM
constexpr Char SUBSYSTEM_NAMES[] =
    "UNDEFINED\0"
    "CONSOLE\0"
    "WINDOWS\0";
// The values are written out although they equal the positions, because the lookup by value and
// the type registration both read this table and never derive a value from the position of its
// name.
constexpr UInt64 SUBSYSTEM_VALUES[] = {
    0, 1, 2,
};

// zelvo::APPLICATION_URLTYPE
constexpr Char APPLICATION_URLTYPE_NAMES[] =
    "STARTUP_DIR\0"
    "APPLICATION\0"
    "APP_EXECUTABLE\0"
    "CORELIBS_DIR\0"
    "RESOURCE_DIR\0"
    "TEMP_DIR\0"
    "PREFS_DIR\0"
    "GLOBALPREFS_DIR\0"
    "DESKTOP_DIR\0"
    "USER_HOME_DIR\0"
    "USER_DOCUMENTS_DIR\0"
    "SYSTEM_PROGRAMS_DIR\0"
    "CURRENT_WORKING_DIR\0"
    "CURRENT_MODULE_DIR\0"
    "CURRENT_MODULE_RESOURCE_DIR\0"
    "LIBRARY_DIR\0"
    "PREFS_DIR_STATIC\0";
// Values and positions coincide here, so inserting a name in the middle shifts the meaning of what
// follows unless the values are kept as they are and the new one is placed beside its name.
constexpr UInt64 APPLICATION_URLTYPE_VALUES[] = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
};

// zelvo::APPLICATIONMODE
constexpr Char APPLICATIONMODE_NAMES[] =
    "DONTWAIT\0"
    "KEEPRUNNING\0"
    "SHUTDOWN\0";
constexpr UInt64 APPLICATIONMODE_VALUES[] = {
    0, 1, 2,
};

// zelvo::COLLECTION_RESIZE_FLAGS
constexpr Char COLLECTION_RESIZE_FLAGS_NAMES[] =
    "NONE\0"
    "ON_SHRINK_KEEP_CAPACITY\0"
    "ON_SHRINK_FIT_TO_SIZE\0"
    "ON_GROW_RESERVE_CAPACITY\0"
    "ON_GROW_FIT_TO_SIZE\0"
    "ON_GROW_UNINITIALIZED\0"
    "ON_GROW_UNSPECIFIED\0"
    "ON_RESIZE_UNSPECIFIED\0"
    "ON_RESIZE_MAKE_WRITABLE\0"
    "FIT_TO_SIZE\0"
    "DEFAULT\0"
    "POD_UNINITIALIZED\0";
// Several names share a value: NONE, ON_SHRINK_KEEP_CAPACITY and ON_GROW_RESERVE_CAPACITY are all
// 0, and DEFAULT is 2 like ON_GROW_FIT_TO_SIZE. A lookup by value takes the first hit, so 2 yields
// ON_GROW_FIT_TO_SIZE and DEFAULT is not returned. FIT_TO_SIZE is 1 | 2 = 3 and POD_UNINITIALIZED
// is 2 | 4 = 6.
constexpr UInt64 COLLECTION_RESIZE_FLAGS_VALUES[] = {
    0, 0, 1, 0, 2, 4, 8, 0x10, 0x20, 3, 2, 6,
};

// zelvo::ASSET_UPDATE_POLICY
constexpr Char ASSET_UPDATE_POLICY_NAMES[] =
    "NEVER\0"
    "EXPLICIT\0"
    "IMPLICIT\0";
constexpr UInt64 ASSET_UPDATE_POLICY_VALUES[] = {
    0, 1, 2,
};

// zelvo::IOBROWSEFLAGS
constexpr Char IOBROWSEFLAGS_NAMES[] =
    "NONE\0"
    "IS_DIRECTORY\0"
    "IS_BUNDLE\0"
    "IS_READONLY\0"
    "IS_HIDDEN\0"
    "SUPPORT_REVISIONS\0"
    "IS_LINK\0"
    "IS_ENCRYPTED\0"
    "IS_DELETED\0"
    "IS_INVISIBLE\0";
// After NONE each value is a single bit, so entries can be combined freely. A combination such as
// 3, a directory that is also a bundle, has no name of its own here, and a lookup by value finds
// nothing for it.
constexpr UInt64 IOBROWSEFLAGS_VALUES[] = {
    0, 1, 2, 4, 8, 0x10, 0x20, 0x40, 0x80, 0x100,
};

// zelvo::IOTIMEMODE
constexpr Char IOTIMEMODE_NAMES[] =
    "CREATED\0"
    "MODIFIED\0"
    "ACCESSED\0";
constexpr UInt64 IOTIMEMODE_VALUES[] = {
    0, 1, 2,
};

// zelvo::URLCOMPARE
constexpr Char URLCOMPARE_NAMES[] =
    "DEFAULT\0"
    "NORMALIZE\0"
    "IONORMALIZE\0"
    "LEGACY\0"
    "FULL\0";
// The values begin at 1, so a zero has no name in this enumeration and the position of a name is
// one less than its value.
constexpr UInt64 URLCOMPARE_VALUES[] = {
    1, 2, 3, 4, 5,
};

// zelvo::IODETECT
constexpr Char IODETECT_NAMES[] =
    "ERRORSTATE\0"
    "NONEXISTENT\0"
    "UNKNOWN\0"
    "FILE\0"
    "LINK\0"
    "DIRECTORY\0";
constexpr UInt64 IODETECT_VALUES[] = {
    0, 1, 2, 3, 4, 5,
};

// zelvo::OPENSTREAMFLAGS
constexpr Char OPENSTREAMFLAGS_NAMES[] =
    "NONE\0"
    "WRITE_DONT_TRUNCATE\0"
    "ALLOW_SHARED_READ_WRITE_ACCESS\0"
    "SEEK_TO_END\0"
    "FULL_DUPLEX\0"
    "ASK_FOR_REMOVE_WRITE_PROTECTION\0";
// The second name has the value 1 and the third 2, so from there on the position no longer equals
// the value: position 4 is FULL_DUPLEX with 8.
constexpr UInt64 OPENSTREAMFLAGS_VALUES[] = {
    0, 1, 2, 4, 8, 0x10,
};

// zelvo::NORMALIZEFLAGS
constexpr Char NORMALIZEFLAGS_NAMES[] =
    "NONE\0"
    "SCHEME_BASED\0"
    "CASE\0"
    "PATH_SEGMENT\0"
    "UNICODE_DECOMPOSITION\0"
    "UNDERLYING\0"
    "UNDERLYING_RECURSIVE\0";
// The bits are not contiguous: 1, 4 and 0x40 have no name in this list. Keep the gaps when adding
// an entry, since closing them up would renumber the flags that follow.
constexpr UInt64 NORMALIZEFLAGS_VALUES[] = {
    0, 2, 8, 0x10, 0x20, 0x80, 0x100,
};

// zelvo::IOATTRIBUTES
constexpr Char IOATTRIBUTES_NAMES[] =
    "NONE\0"
    "READONLY\0"
    "HIDDEN\0"
    "ARCHIVE\0"
    "LOCKED\0"
    "OWNER_R\0"
    "OWNER_W\0"
    "OWNER_X\0"
    "GROUP_R\0"
    "GROUP_W\0"
    "GROUP_X\0"
    "PUBLIC_R\0"
    "PUBLIC_W\0"
    "PUBLIC_X\0"
    "RW_MASK\0"
    "RWX_MASK\0"
    "MASK_ALL\0";
// RW_MASK 0xdb00 joins the read and write bits of owner, group and public: 0x300 + 0x1800 +
// 0xc000. RWX_MASK 0x1ff00 adds the three execute bits 0x400, 0x2000 and 0x10000. MASK_ALL sets
// the low 32 bits, also those without a name, and the table row below declares this enumeration
// unsigned and 8 bytes wide, so it stays a positive number.
constexpr UInt64 IOATTRIBUTES_VALUES[] = {
    0, 1, 2, 4, 0x10, 0x100, 0x200, 0x400, 0x800, 0x1000, 0x2000, 0x4000, 0x8000, 0x10000, 0xdb00,
    0x1ff00, 0xffffffff,
};

// zelvo::IOSHOWINOSFLAGS
constexpr Char IOSHOWINOSFLAGS_NAMES[] =
    "NONE\0"
    "SHOW_IN_EXPLORER\0"
    "OPEN_IN_EXPLORER\0";
constexpr UInt64 IOSHOWINOSFLAGS_VALUES[] = {
    0, 1, 2,
};

// zelvo::COMPARERESULT
constexpr Char COMPARERESULT_NAMES[] =
    "LESS\0"
    "EQUAL\0"
    "GREATER\0"
    "INCOMPARABLE\0";
// LESS is -1, widened through Int64 before it becomes unsigned, which gives 0xffffffffffffffff.
// Whoever looks the value up has to sign-extend in the same way: 0xffffffff, the 32-bit pattern of
// -1, matches nothing.
constexpr UInt64 COMPARERESULT_VALUES[] = {
    UInt64(Int64(-1)), 0, 1, 2,
};

// zelvo::EQUALITY
constexpr Char EQUALITY_NAMES[] =
    "SHALLOW\0"
    "DEEP\0";
constexpr UInt64 EQUALITY_VALUES[] = {
    0, 1,
};

// zelvo::TARGETAUDIENCE
constexpr Char TARGETAUDIENCE_NAMES[] =
    "DEBUGGER\0"
    "DEVELOPERS\0"
    "USERS\0"
    "ALL\0";
// ALL is the union 2 | 4 | 8 = 0xe. There is no entry for 0 or for bit 1, so neither has a name.
constexpr UInt64 TARGETAUDIENCE_VALUES[] = {
    2, 4, 8, 0xe,
};

// zelvo::WRITEMETA
constexpr Char WRITEMETA_NAMES[] =
    "DEFAULT\0"
    "WARNING\0"
    "CRITICAL\0"
    "NONEWLINE\0"
    "UI_SYNC_DRAW\0";
// The first four are adjacent bits and UI_SYNC_DRAW stands apart at 0x1000. No entry has the value
// 0, so an empty set of flags has no name.
constexpr UInt64 WRITEMETA_VALUES[] = {
    1, 2, 4, 8, 0x1000,
};

// zelvo::OUTPUT
constexpr Char OUTPUT_NAMES[] =
    "NONE\0"
    "DIAGNOSTIC\0"
    "WARNING\0"
    "CRITICAL\0"
    "PRETTYPRINT\0"
    "NOLINEBREAK\0"
    "HEADER\0";
// The kinds of output take the low bits and the formatting flags start at 0x10000000, so a kind
// and a flag can be joined in one word without overlapping, for example WARNING | HEADER =
// 0x40000002.
constexpr UInt64 OUTPUT_VALUES[] = {
    0, 1, 2, 4, 0x10000000, 0x20000000, 0x40000000,
};

// clang-format on

struct KernelEnumeration
{
    // The key of a row. It is given to the entity definition at static initialization and compared
    // by the lookups by id further down.
    Id id;
    // The qualified C++ name, stored in the static storage of the type when that is built at
    // compile time.
    const Char* sourceName;
    // The generated header recorded with the definition as the place the enumeration comes from.
    const Char* header;
    // Size of the underlying type in bytes, 4 or 8 in this table. The value tables hold 64-bit
    // words regardless of it.
    Int size;
    // Tells how the 64-bit words are to be read: for a signed enumeration a negative value is
    // stored sign-extended.
    Bool isSigned;
    // True where the values are meant to be combined with bitwise or, false where exactly one
    // applies.
    Bool isFlags;
    // Has no count of its own. Its length follows from the name list, so it must hold at least one
    // word for each name, or readers that walk the names run past its end.
    const UInt64* values;
    // The names one behind the other. The zero the compiler appends to the literal, after the
    // explicit one of the last name, forms the empty name that ends the walk, so no entry in the
    // middle may be empty.
    const Char* names;
};

// The position of a row is its identity inside this unit: the same index selects the type storage
// and the entity definition. Both arrays are sized from this table, so adding a row is enough to
// give it both. Each row names its value table before its name list, and the two must come from
// the same enumeration; the compiler cannot notice values of one paired with names of another when
// both are valid pointers.
constexpr KernelEnumeration KERNEL_ENUMERATIONS[] = {
    {Id::FromLiteral("net.zelvo.datatype.enum.valuekind"), "zelvo::VALUEKIND", "_reflection_apibase.hxx", 8, false,
     true, VALUEKIND_VALUES, VALUEKIND_NAMES},
    {Id::FromLiteral("net.zelvo.datatype.enum.subsystem"), "zelvo::SUBSYSTEM", "_reflection_application.hxx", 4, true,
     false, SUBSYSTEM_VALUES, SUBSYSTEM_NAMES},
    {Id::FromLiteral("net.zelvo.datatype.enum.application_urltype"), "zelvo::APPLICATION_URLTYPE",
     "_reflection_application.hxx", 4, true, false, APPLICATION_URLTYPE_VALUES, APPLICATION_URLTYPE_NAMES},
    {Id::FromLiteral("net.zelvo.datatype.enum.applicationmode"), "zelvo::APPLICATIONMODE",
     "_reflection_application.hxx", 4, true, false, APPLICATIONMODE_VALUES, APPLICATIONMODE_NAMES},
    {Id::FromLiteral("net.zelvo.datatype.enum.collection_resize_flags"), "zelvo::COLLECTION_RESIZE_FLAGS",
     "_reflection_collection.hxx", 4, true, true, COLLECTION_RESIZE_FLAGS_VALUES, COLLECTION_RESIZE_FLAGS_NAMES},
    {Id::FromLiteral("net.zelvo.datatype.enum.asset_update_policy"), "zelvo::ASSET_UPDATE_POLICY",
     "_reflection_idandversion.hxx", 4, true, false, ASSET_UPDATE_POLICY_VALUES, ASSET_UPDATE_POLICY_NAMES},
    {Id::FromLiteral("net.zelvo.datatype.enum.iobrowseflags"), "zelvo::IOBROWSEFLAGS", "_reflection_iobrowse.hxx", 4,
     true, true, IOBROWSEFLAGS_VALUES, IOBROWSEFLAGS_NAMES},
    {Id::FromLiteral("net.zelvo.datatype.enum.iotimemode"), "zelvo::IOTIMEMODE", "_reflection_ioenums.hxx", 4, true,
     false, IOTIMEMODE_VALUES, IOTIMEMODE_NAMES},
    {Id::FromLiteral("net.zelvo.datatype.enum.urlcompare"), "zelvo::URLCOMPARE", "_reflection_ioenums.hxx", 4, true,
     false, URLCOMPARE_VALUES, URLCOMPARE_NAMES},
    {Id::FromLiteral("net.zelvo.datatype.enum.iodetect"), "zelvo::IODETECT", "_reflection_ioenums.hxx", 4, true, false,
     IODETECT_VALUES, IODETECT_NAMES},
    {Id::FromLiteral("net.zelvo.datatype.enum.openstreamflags"), "zelvo::OPENSTREAMFLAGS", "_reflection_ioenums.hxx", 4,
     true, true, OPENSTREAMFLAGS_VALUES, OPENSTREAMFLAGS_NAMES},
    {Id::FromLiteral("net.zelvo.datatype.enum.normalizeflags"), "zelvo::NORMALIZEFLAGS", "_reflection_ioenums.hxx", 4,
     true, true, NORMALIZEFLAGS_VALUES, NORMALIZEFLAGS_NAMES},
    {Id::FromLiteral("net.zelvo.datatype.enum.ioattributes"), "zelvo::IOATTRIBUTES", "_reflection_ioenums.hxx", 8,
     false, true, IOATTRIBUTES_VALUES, IOATTRIBUTES_NAMES},
    {Id::FromLiteral("net.zelvo.datatype.enum.ioshowinosflags"), "zelvo::IOSHOWINOSFLAGS", "_reflection_ioenums.hxx", 4,
     true, true, IOSHOWINOSFLAGS_VALUES, IOSHOWINOSFLAGS_NAMES},
    {Id::FromLiteral("net.zelvo.datatype.enum.compareresult"), "zelvo::COMPARERESULT", "_reflection_compare.hxx", 4,
     true, false, COMPARERESULT_VALUES, COMPARERESULT_NAMES},
    {Id::FromLiteral("net.zelvo.datatype.enum.equality"), "zelvo::EQUALITY", "_reflection_compare.hxx", 4, true, false,
     EQUALITY_VALUES, EQUALITY_NAMES},
    {Id::FromLiteral("net.zelvo.datatype.enum.targetaudience"), "zelvo::TARGETAUDIENCE",
     "_reflection_debugdiagnostics.hxx", 4, true, true, TARGETAUDIENCE_VALUES, TARGETAUDIENCE_NAMES},
    {Id::FromLiteral("net.zelvo.datatype.enum.writemeta"), "zelvo::WRITEMETA", "_reflection_debugdiagnostics.hxx", 4,
     true, true, WRITEMETA_VALUES, WRITEMETA_NAMES},
    {Id::FromLiteral("net.zelvo.datatype.enum.output"), "zelvo::OUTPUT", "_reflection_debugdiagnostics.hxx", 4, true,
     true, OUTPUT_VALUES, OUTPUT_NAMES},
};
// Taken from the table itself, so the storage, the definitions and the loops over them follow when
// a row is added.
constexpr Int KERNEL_ENUMERATION_COUNT = Int(sizeof(KERNEL_ENUMERATIONS) / sizeof(KERNEL_ENUMERATIONS[0]));

// Builds the empty shell of one type at compile time: it knows its source name and the kernel
// module, but not yet its size, values or names. Those are filled in by RegisterEnumReflection
// when the definition is made.
constexpr StaticDataTypeStorage MakeEnumerationStorage(const KernelEnumeration& enumeration)
{
    StaticDataTypeStorage storage{{0, 0}, DataTypeImpl{}, enumeration.sourceName, &g_kernelModule};
    // Marks the record as not yet registered. FreeKernelEnumerations puts back the same marker, so
    // a record looks alike before the first start and after a shut-down.
    storage._type._id = UNINITIALIZED_TYPE_ID;
    return storage;
}

// Expands the index sequence into one MakeEnumerationStorage call per table row, in table order,
// so that items[i] belongs to KERNEL_ENUMERATIONS[i]. A loop would need elements that are default
// constructed and assigned later; the pack initializes them directly.
template <Int... I> constexpr auto MakeEnumerationStorages(std::integer_sequence<Int, I...>)
{
    // A function cannot return an array, so the array travels inside a struct.
    struct Storages
    {
        StaticDataTypeStorage items[sizeof...(I)];
    };
    return Storages{{MakeEnumerationStorage(KERNEL_ENUMERATIONS[I])...}};
}

// With constinit the storage is initialized before any dynamic initializer runs, so other units
// can take the address of an element during their own static initialization. It is not const
// because registration writes into the records.
constinit auto g_enumerationStorage =
    MakeEnumerationStorages(std::make_integer_sequence<Int, KERNEL_ENUMERATION_COUNT>());
// Starts out zeroed and is filled by the static initialization block near the end of the
// namespace. The elements have to stay where they are, because IndexOf recognizes a definition by
// its address.
constinit EntityDefinition g_enumerationDefinitions[KERNEL_ENUMERATION_COUNT] = {};

// Finds the table row of a definition by comparing addresses, because a maker is handed nothing
// but the definition. A copy of a definition is not recognized and yields -1, as does a definition
// of another unit.
Int IndexOf(const EntityDefinition& definition)
{
    for (Int i = 0; i < KERNEL_ENUMERATION_COUNT; ++i)
    {
        // Equality is well defined for pointers to unrelated objects, whereas computing the index
        // by subtracting pointers would require that the definition lies in this array.
        if (&g_enumerationDefinitions[i] == &definition)
            return i;
    }
    return -1;
}

// The maker of an enumeration's definition: the type in the definition's value word, which the registration hook
// then enters into the data type registry.
Result<void> MakeKernelEnumeration(EntityDefinition& definition)
{
    // The index is recovered from the address, so this maker serves all rows and needs no maker
    // per enumeration.
    Int index = IndexOf(definition);
    if (index < 0)
        return IllegalArgumentCondition(SourceLocation{__FILE__, __LINE__, nullptr}, "index >= 0");
    // The id comes from the definition, which received it from the same table row, so the type is
    // registered under the id by which the lookups know the row.
    Result<DataType> made = RegisterEnumReflection(index, definition._id);
    if (!made)
        return made.GetError();
    // Reached only on success. After an error the value word of the definition is left as it was,
    // and the error goes back to the caller.
    DataType::MoveAssign(*GetDefinitionDataType(definition), made.GetValue());
    return OK;
}

// At shut-down the enumeration types let go of what they were made from, so that nothing the library made is
// still held by them when it shuts down, and a later start registers them afresh.
void FreeKernelEnumerations()
{
    // Goes over all the storages, including those whose type was never made; these are still in
    // their initial state and get the same treatment.
    for (StaticDataTypeStorage& storage : g_enumerationStorage.items)
    {
        // Read before the destruction, so that the bit restored below does not depend on what
        // DestructStatic leaves behind in the record.
        UInt32 flags = storage._type.GetFlags();
        DataTypeImpl::DestructStatic(storage._type);
        storage._type._id = UNINITIALIZED_TYPE_ID;
        // Only the static bit survives, and only if it was set. The other flags describe the type
        // that was just torn down and would be wrong for the blank record a new registration
        // starts from.
        storage._type._flags = flags & DataTypeImpl::FLAG_STATIC;
    }
}

// Covers the end of the process: its destructor runs with those of the other static objects and
// releases what the records hold. Unlike FreeKernelEnumerations it does not reset id and flags,
// since no registration follows. If the shut-down hook has already run, DestructStatic meets each
// record a second time, now in its reset state.
struct KernelEnumerationsAtExit
{
    ~KernelEnumerationsAtExit()
    {
        for (StaticDataTypeStorage& storage : g_enumerationStorage.items)
            DataTypeImpl::DestructStatic(storage._type);
    }
};
// Nothing refers to this object by name; it exists for its destructor, hence the attribute against
// the unused warning.
[[maybe_unused]] KernelEnumerationsAtExit g_kernelEnumerationsAtExit;

// ---------------------------------------------------------------------------------------------------------
// Reflection names
// ---------------------------------------------------------------------------------------------------------

struct ReflectionName
{
    // The name as written in C++ source. It often differs from the interface that declares the
    // entity: "zelvo::Error" belongs to ErrorInterface, for example.
    const Char* text;
    // The declaration the name belongs to; the entities without a declaration in the kernel yet get theirs with
    // their subsystems.
    EntityBase* declaration;
};

// A row with a null declaration is passed over at static initialization and registers nothing. To
// bring such a name to life, replace the null by the address of the declaration; no other place
// has to change. Most rows point to a _declaration member, a few to a _record, and either is used
// through its EntityBase.
ReflectionName g_reflectionNames[] = {
    {"zelvo::AsyncResourceCacheEntryRef", &AsyncResourceCacheEntryInterface::_declaration},
    {"zelvo::AsyncResourceCacheRef", &AsyncResourceCacheInterface::_declaration},
    {"zelvo::BackgroundEntryRef", &BackgroundEntryInterface::_declaration},
    {"zelvo::BackgroundProgressRef", &BackgroundProgressInterface::_declaration},
    {"zelvo::DataDescriptionUI", nullptr},
    {"zelvo::DataDescriptionDefinition", nullptr},
    {"zelvo::DataDescriptionDefinitionDatabaseImplRef", nullptr},
    {"zelvo::DataDescriptionObjectRef", nullptr},
    {"zelvo::DataDictionaryObjectRef", nullptr},
    {"zelvo::DataDictionaryReferenceObjectRef", nullptr},
    {"zelvo::DataFormatReaderRef", nullptr},
    {"zelvo::DataFormatWriterRef", nullptr},
    {"zelvo::DataFormatBaseReaderRef", nullptr},
    {"zelvo::DataFormatBaseWriterRef", nullptr},
    {"zelvo::DataSerializeRef", nullptr},
    {"zelvo::DataSerializeWriterRef", nullptr},
    {"zelvo::DataSerializeReaderRef", nullptr},
    {"zelvo::UnregisteredDataTypeError", &UnregisteredDataTypeErrorInterface::_declaration},
    {"zelvo::DataTypeBuilderRef", &DataTypeBuilder::_record},
    {"zelvo::DecoratorRef", &DecoratorInterface::_declaration},
    {"zelvo::EagerDecoratorRef", &EagerDecoratorInterface::_declaration},
    {"zelvo::WeakDecoratorRef", &WeakDecoratorInterface::_declaration},
    {"zelvo::DescriptionMessageCallbackRef", nullptr},
    {"zelvo::DescriptionProcessor", nullptr},
    {"zelvo::OutOfMemoryError", &OutOfMemoryErrorInterface::_declaration},
    {"zelvo::FunctionNotImplementedError", &FunctionNotImplementedErrorInterface::_declaration},
    {"zelvo::IllegalArgumentError", &IllegalArgumentErrorInterface::_declaration},
    {"zelvo::NullptrError", &NullptrErrorInterface::_declaration},
    {"zelvo::IllegalStateError", &IllegalStateErrorInterface::_declaration},
    {"zelvo::UnexpectedError", &UnexpectedErrorInterface::_declaration},
    {"zelvo::OperationCancelledError", &OperationCancelledErrorInterface::_declaration},
    {"zelvo::AggregatedError", &AggregatedErrorInterface::_declaration},
    {"zelvo::UnsupportedArgumentError", &UnsupportedArgumentErrorInterface::_declaration},
    {"zelvo::UnresolvedError", &UnresolvedErrorInterface::_declaration},
    {"zelvo::UnknownError", &UnknownErrorInterface::_declaration},
    {"zelvo::UnsupportedOperationError", &UnsupportedOperationErrorInterface::_declaration},
    {"zelvo::ShutdownError", &ShutdownErrorInterface::_declaration},
    {"zelvo::DisabledError", &DisabledErrorInterface::_declaration},
    {"zelvo::ErrnoError", &ErrnoErrorInterface::_declaration},
    {"zelvo::GenericFactory", nullptr},
    {"zelvo::FileFormat", nullptr},
    {"zelvo::FileFormatDetectionCacheRef", nullptr},
    {"zelvo::FileFormatHandler", nullptr},
    {"zelvo::GetExtraDataCallbackRef", nullptr},
    {"zelvo::HierarchyObjectRef", nullptr},
    {"zelvo::ReadArchiveRef", nullptr},
    {"zelvo::WriteArchiveRef", nullptr},
    {"zelvo::IoBrowseRef", nullptr},
    {"zelvo::IoConnectionRef", nullptr},
    {"zelvo::IoHandler", nullptr},
    {"zelvo::IoDualInOutputStreamRef", nullptr},
    {"zelvo::IoPipeInOutputStreamRef", &IoPipeInOutputStreamInterface::_declaration},
    {"zelvo::IoError", nullptr},
    {"zelvo::FileFormatError", nullptr},
    {"zelvo::UnknownFileSizeError", nullptr},
    {"zelvo::BaseStreamRef", nullptr},
    {"zelvo::InputStreamRef", nullptr},
    {"zelvo::OutputStreamRef", nullptr},
    {"zelvo::InOutputStreamRef", nullptr},
    {"zelvo::LoggerTypeRef", &LoggerTypeInterface::_declaration},
    {"zelvo::FileLoggerTypeRef", &FileLoggerTypeInterface::_declaration},
    {"zelvo::UserLoggerTypeRef", &UserLoggerTypeInterface::_declaration},
    {"zelvo::MachineRef", &MachineInterface::_declaration},
    {"zelvo::ModuleVersionInfo", &ModuleVersionInfoInterface::_record},
    {"zelvo::ObjectRef", &ObjectInterface::_declaration},
    {"zelvo::Error", &ErrorInterface::_declaration},
    {"zelvo::FunctionBaseRef", &FunctionInterface::_declaration},
    {"zelvo::CombinerRef", nullptr},
    {"zelvo::ObservableBaseRef", nullptr},
    {"zelvo::ObserverObjectRef", nullptr},
    {"zelvo::ParserRef", nullptr},
    {"zelvo::ProgressRef", &ProgressInterface::_declaration},
    {"zelvo::SettingsRef", nullptr},
    {"zelvo::StreamConversionRef", &StreamConversionInterface::_declaration},
    {"zelvo::StringEncodingRef", nullptr},
    {"zelvo::StringDecodingRef", nullptr},
    {"zelvo::SystemProcessKilledError", &SystemProcessKilledErrorInterface::_declaration},
    {"zelvo::SystemProcessOperationError", &SystemProcessOperationErrorInterface::_declaration},
    {"zelvo::SystemProcessObjectRef", &SystemProcessObjectInterface::_declaration},
    {"zelvo::SystemError", &SystemErrorInterface::_declaration},
    {"zelvo::NSSystemError", nullptr},
    {"zelvo::JobError", &JobErrorInterface::_declaration},
    {"zelvo::Dimension", &DimensionInterface::_declaration},
    {"zelvo::ValueChangedCallbackRef", nullptr},
    {"zelvo::FileNotFoundError", nullptr},
    {"zelvo::UnsupportedFileError", nullptr},
    {"zelvo::DatabaseParser", nullptr},
    {"zelvo::DataWrapperError", &DataWrapperErrorInterface::_declaration},
    {"zelvo::ExperimentalFeatureClass", nullptr},
    {"zelvo::Function", nullptr},
    {"zelvo::NumberBaseRef", nullptr},
    {"zelvo::LlvmModule", nullptr},
    {"zelvo::CryptographyStreamConversionRef", nullptr},
};
// Also the size of the definitions array below, which is indexed like the names. Rows without a
// declaration keep a zeroed definition there, so the indices of the two arrays stay equal.
constexpr Int REFLECTION_NAME_COUNT = Int(sizeof(g_reflectionNames) / sizeof(g_reflectionNames[0]));
constinit EntityDefinitionWithText g_reflectionNameDefinitions[REFLECTION_NAME_COUNT] = {};
// The thread profiler's interface is a module's; the unit names its header without using an entity of it.
constinit HeaderRecord g_threadProfilerUiHeader{};

// ---------------------------------------------------------------------------------------------------------
// Registries
// ---------------------------------------------------------------------------------------------------------

const DataTypeImpl* DataTypeEntryType()
{
    // The entry type functions are handed to the registries by address, so the type is asked for
    // when the function is called and not while static objects are still being set up.
    return GetDataTypeType().GetPointer();
}

// The execution jobs are counted job references.
const DataTypeImpl* ExecutionJobEntryType()
{
    // Here the record itself is returned by address, whereas the data type registries go through a
    // handle and its pointer.
    return &GetJobRefDataTypeRecord();
}

// The caches cleared at run-loop exit are cache references.
const DataTypeImpl* AsyncResourceCacheEntryType()
{
    return &GetAsyncResourceCacheRefDataType();
}

const DataTypeImpl* ParametricTypeEntryType()
{
    // The type of the entries is held by the data type library, so this function depends on the
    // library being able to supply it at the time of the call.
    return DataTypeLib::GetParametricTypeType().GetPointer();
}

} // namespace

// Each line defines one registry under a fixed id, with a function that yields the type of its
// entries, or null where none is stated. The ids do not share one prefix, as some have
// "datadescription", "core", "interface" or "misc" before "registry", so they have to be copied
// exactly and cannot be composed. These definitions stand outside the unnamed namespace, so their
// names must be unique within zelvo.
ZELVO_REGISTRY_REGISTER(g_registryDefinition00, "net.zelvo.registry.asyncresourcecache", &AsyncResourceCacheEntryType);
// Uses the same entry type function as the registry of data types below: both hold data types and
// differ only in the id.
ZELVO_REGISTRY_REGISTER(g_registryDefinition01, "net.zelvo.registry.datatype.legacyidentifiers", &DataTypeEntryType);
ZELVO_REGISTRY_REGISTER(g_registryDefinition02, "net.zelvo.datadescription.registry.processenumlist", nullptr);
ZELVO_REGISTRY_REGISTER(g_registryDefinition03, "net.zelvo.datadescription.registry.enumvariableresolve", nullptr);
ZELVO_REGISTRY_REGISTER(g_registryDefinition04, "net.zelvo.registry.dataformatreaderfactories", nullptr);
ZELVO_REGISTRY_REGISTER(g_registryDefinition05, "net.zelvo.registry.dataformatwriterfactories", nullptr);
// The enumerations of this unit go to the data type registry: their definitions carry
// DATATYPE_REGISTRY_ID together with a publisher.
ZELVO_REGISTRY_REGISTER(g_dataTypeRegistryDefinition, "net.zelvo.registry.datatypes", &DataTypeEntryType);
ZELVO_REGISTRY_REGISTER(g_dataTypeBuilderRegistryDefinition, "net.zelvo.registry.datatypebuilderregistry", nullptr);
ZELVO_REGISTRY_REGISTER(g_registryDefinition08, "net.zelvo.registry.descriptionprocessors", nullptr);
ZELVO_REGISTRY_REGISTER(g_registryDefinition09, "net.zelvo.registry.executionjobs", &ExecutionJobEntryType);
ZELVO_REGISTRY_REGISTER(g_registryDefinition10, "net.zelvo.registry.fileformats", nullptr);
ZELVO_REGISTRY_REGISTER(g_registryDefinition11, "net.zelvo.registry.fileformathandlers", nullptr);
ZELVO_REGISTRY_REGISTER(g_registryDefinition12, "net.zelvo.registry.readarchiveclasses", nullptr);
ZELVO_REGISTRY_REGISTER(g_registryDefinition13, "net.zelvo.registry.writearchiveclasses", nullptr);
ZELVO_REGISTRY_REGISTER(g_registryDefinition14, "net.zelvo.registry.iohandlers", nullptr);
ZELVO_REGISTRY_REGISTER(g_registryDefinition15, "net.zelvo.core.registry.loggertypes", nullptr);
ZELVO_REGISTRY_REGISTER(g_registryDefinition16, "net.zelvo.core.registry.loggers", nullptr);
ZELVO_REGISTRY_REGISTER(g_registryDefinition17, "net.zelvo.registry.machineimplementationfactories", nullptr);
ZELVO_REGISTRY_REGISTER(g_registryDefinition18, "net.zelvo.registry.moduleversioninfos", nullptr);
ZELVO_REGISTRY_REGISTER(g_registryDefinition19, "net.zelvo.registry.replacemodule", nullptr);
// The entry type functions of this registry and the next are not defined in this unit, unlike the
// four above.
ZELVO_REGISTRY_REGISTER(g_classRegistryDefinition, "net.zelvo.registry.classes", &GetClassRegistryEntryType);
ZELVO_REGISTRY_REGISTER(g_classTransformerRegistryDefinition, "net.zelvo.registry.classtransformers",
                        &GetClassTransformerRegistryEntryType);
// Has its own entry type, that of parametric types, and not the one shared by the two data type
// registries.
ZELVO_REGISTRY_REGISTER(g_parametricTypeRegistryDefinition, "net.zelvo.registry.parametrictypes", &ParametricTypeEntryType);
ZELVO_REGISTRY_REGISTER(g_registryDefinition23, "net.zelvo.interface.registry.parserclasses", nullptr);
ZELVO_REGISTRY_REGISTER(g_registryDefinition24, "net.zelvo.registry.streamconversions", nullptr);
ZELVO_REGISTRY_REGISTER(g_registryDefinition25, "net.zelvo.registry.streamconversiontests", nullptr);
ZELVO_REGISTRY_REGISTER(g_registryDefinition26, "net.zelvo.registry.stringencodings", nullptr);
ZELVO_REGISTRY_REGISTER(g_registryDefinition27, "net.zelvo.registry.stringdecodings", nullptr);
ZELVO_REGISTRY_REGISTER(g_registryDefinition28, "net.zelvo.registry.dimensions", nullptr);
ZELVO_REGISTRY_REGISTER(g_registryDefinition29, "net.zelvo.registry.units", nullptr);
ZELVO_REGISTRY_REGISTER(g_registryDefinition30, "net.zelvo.registry.urlioshowinos", nullptr);
ZELVO_REGISTRY_REGISTER(g_registryDefinition31, "net.zelvo.misc.registry.experimentalfeatureclass", nullptr);

// ---------------------------------------------------------------------------------------------------------
// Lazily made types and declarations
// ---------------------------------------------------------------------------------------------------------

namespace
{

// Both records are empty until the static initialization block gives them their maker and the
// kernel module. The types themselves are not made at that point.
constinit LazyDataTypeRecord g_primaryDataTypeTypeRecord{};
constinit LazyDataTypeRecord g_cryptoKeyReferenceTypeRecord{};
// "net.zelvo.parametrictype.container" is declared by the data type library, which builds named tuples of it.
constinit EntityReference g_int32Declaration =
    MakeRecord<EntityReference>(EntityBase::TYPE::DATATYPE, Id::FromLiteral("int32"));

// Hands out the type that the data type library already holds and does not build one. If the
// library has none yet, the caller gets an unregistered data type error that carries the id, and
// not an empty type that would fail later and further away.
Result<DataType> MakePrimaryDataTypeType()
{
    const DataType& type = DataTypeLib::PrivateGetPrimaryDataTypeType();
    if (!type)
        return CreateUnregisteredDataTypeError(SourceLocation{__FILE__, __LINE__, nullptr},
                                               Id::FromLiteral("net.zelvo.datatype.primarydatatype"));
    // The reference names the library's own handle, so what is returned is a new handle copied
    // from it, and the library keeps its own.
    return type;
}

// A strong reference to the const-qualified data type of the cryptographic key interface.
Result<DataType> MakeCryptoKeyReferenceType()
{
    // Used twice, to find the interface and again for the reference type, so both steps are
    // certain to mean the same entity.
    constexpr Id interfaceId = Id::FromLiteral("net.zelvo.interface.cryptokey");
    // The cast relies on definitions of kind NONVIRTUAL_INTERFACE being ImplementationDefinition
    // objects. The kind passed to the search is therefore tied to the cast, and changing one
    // requires changing the other.
    const auto* implementation = static_cast<const ImplementationDefinition*>(
        FindDefinition(EntityBase::TYPE::NONVIRTUAL_INTERFACE, interfaceId));
    const auto* interfaceType =
        implementation ? static_cast<const DataTypeImpl*>(implementation->_staticDataType) : nullptr;
    // Three things can be absent: the definition, its static data type, or the id in that type,
    // which stays empty until the type is registered. In each case the flag is false and an empty
    // type is passed on.
    const Bool registered = interfaceType && !interfaceType->_id.IsEmpty();
    // The interface id goes along in both cases, so the called function knows which interface is
    // meant even when the type argument is empty.
    return MakeInterfaceReferenceType(registered ? DataType(interfaceType) : DataType(), interfaceId, true);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// The enumeration maker
// ---------------------------------------------------------------------------------------------------------

Result<DataType> RegisterEnumReflection(Int index, const Id& id)
{
    // Callers outside this unit can reach this function with any index, so the range is checked
    // here again although MakeKernelEnumeration has already ruled out -1.
    if (index < 0 || index >= KERNEL_ENUMERATION_COUNT)
        return IllegalArgumentCondition(SourceLocation{__FILE__, __LINE__, nullptr}, "index < count");
    // One index picks both the description and the storage. Index 14, for instance, is
    // COMPARERESULT: 4 bytes, signed, no flags, and its record is items[14].
    const KernelEnumeration& enumeration = KERNEL_ENUMERATIONS[index];
    DataTypeImpl& record = g_enumerationStorage.items[index]._type;
    // Fills the static record in place from the description. The value table is passed without a
    // count, so the names decide how many entries are read. The id is taken from the caller and is
    // not compared with the one in the table.
    Result<void> registered = RegisterEnumTypeImpl(record, id, enumeration.size, enumeration.isSigned,
                                                   enumeration.isFlags, enumeration.values, enumeration.names);
    if (!registered)
        return registered.GetError();
    // The handle refers to the record in static storage and not to a copy, so the type has the
    // same address for as long as the program runs, also after a shut-down and a new start.
    DataType handle;
    MakeStaticDataType(handle, record);
    return handle;
}

// Describes VALUEKIND without going through the registration, so it does not depend on the type
// having been made. The result refers to static objects and stays valid until the program ends;
// the caller must not release it.
const EnumInfo& GetValueKindEnumInfo()
{
    // Counted from the values, 80 of them. The loop below takes just as many names, so a name list
    // that is shorter than the value table would make it read beyond the literal.
    constexpr Int COUNT = Int(sizeof(VALUEKIND_VALUES) / sizeof(VALUEKIND_VALUES[0]));
    // The zero-separated names as an array, made once.
    static const Char* const* names = []
    {
        // Static, because the pointer to it outlives the lambda. The initializer of a local static
        // runs once even if several threads arrive together, so the array is filled before anyone
        // sees it.
        static const Char* list[COUNT] = {};
        const Char* name = VALUEKIND_NAMES;
        for (Int i = 0; i < COUNT; ++i)
        {
            // The entries point into the literal and nothing is copied: "NONE" starts at offset 0,
            // "VOID_TYPE" at 5 and "GENERIC" at 15, each start being the previous one plus the
            // length plus 1 for the zero.
            list[i] = name;
            name += std::strlen(name) + 1;
        }
        return list;
    }();
    // Source name, size and signedness repeat the first row of KERNEL_ENUMERATIONS by hand. A
    // change to that row has to be made here as well.
    static const EnumInfo info{"zelvo::VALUEKIND", 8, false, names, VALUEKIND_VALUES, COUNT, true};
    return info;
}

// Gives the address of a type's storage whether or not the type has been registered, so a caller
// can refer to an enumeration early. Until registration the record behind it still carries the
// uninitialized id. An id that is not in the table yields null.
const StaticDataTypeStorage* GetKernelEnumerationStorage(const Id& id)
{
    for (Int i = 0; i < KERNEL_ENUMERATION_COUNT; ++i)
    {
        if (KERNEL_ENUMERATIONS[i].id == id)
            return &g_enumerationStorage.items[i];
    }
    return nullptr;
}

// Fills the tables of this unit and links them to the object system, but builds no type: the
// enumerations get a maker to be called later, and the two lazy types likewise. The int32
// declaration is entered under the core registration owner and not under the unit of this source,
// unlike the definitions. The whole block is a macro argument, so a comma outside parentheses
// would split it.
ZELVO_DETAIL_STATIC_INIT(
    for (Int i = 0; i < KERNEL_ENUMERATION_COUNT; ++i) {
        // Taken by reference, as the element itself must be initialized; its address is what
        // IndexOf looks for later.
        EntityDefinition& definition = g_enumerationDefinitions[i];
        // Comes before the three assignments below, so that the general initialization cannot
        // overwrite the maker, publisher and registry set for this definition.
        InitEntityDefinition(definition, EntityBase::TYPE::DATATYPE, KERNEL_ENUMERATIONS[i].id,
                             ::zelvoFileRegistration.unit, KERNEL_ENUMERATIONS[i].header, 0);
        // Maker and publisher work as a pair: the maker puts the type into the value word of the
        // definition, and the publisher enters it in the registry named by the id that follows.
        definition._maker = &MakeKernelEnumeration;
        definition._publisher = &RegisterDefinedDataType;
        definition._registryId = DATATYPE_REGISTRY_ID;
    } for (Int i = 0; i < REFLECTION_NAME_COUNT; ++i) {
        // Skips the names that have no declaration yet. The others are registered as a second name
        // for an entity that has its own declaration, which the flag states.
        if (EntityBase* declaration = g_reflectionNames[i].declaration)
            InitEntityDefinitionWithText(g_reflectionNameDefinitions[i], *declaration, ::zelvoFileRegistration.unit,
                                         EntityBase::FLAG_SECOND_NAME, g_reflectionNames[i].text);
    } LazyDataTypeRecord::Register(g_primaryDataTypeTypeRecord, &MakePrimaryDataTypeType, g_kernelModule);
    LazyDataTypeRecord::Register(g_cryptoKeyReferenceTypeRecord, &MakeCryptoKeyReferenceType, g_kernelModule);
    RegistrationOwner owner = GetCoreRegistrationOwner();
    InitEntityDeclaration(g_int32Declaration, EntityBase::TYPE::DATATYPE, Id::FromLiteral("int32"), *owner.unit,
                          *owner.module);
    AddHeaderRecord(g_threadProfilerUiHeader, "zelvo/threadprofilerui.h", ::zelvoFileRegistration.unit))

const Char* GetKernelEnumerationName(const Id& enumeration, UInt64 value)
{
    // The first row with the id decides; the function returns from within the loop body and does
    // not look at later rows.
    for (const KernelEnumeration& record : KERNEL_ENUMERATIONS)
    {
        if (!(record.id == enumeration))
            continue;
        // The names stand one behind the other, each ended by its zero; an empty one ends the list.
        Int index = 0;
        // The name pointer and the index advance together, which keeps each name beside its value.
        for (const Char* name = record.names; *name; name += std::strlen(name) + 1, ++index)
        {
            // Only an exact match counts, and flags are not taken apart: for TARGETAUDIENCE 0xe
            // gives "ALL", but 6 gives null although it is 2 | 4. Where names share a value the
            // first one wins. The pointer returned leads into the static name list, so it needs no
            // release.
            if (record.values[index] == value)
                return name;
        }
        // The enumeration is known but has no such value. The result is the same null as for an
        // unknown enumeration, so a caller cannot tell the two apart.
        return nullptr;
    }
    return nullptr;
}

} // namespace zelvo

// Stands outside the namespace, hence the full qualification. It hands FreeKernelEnumerations to
// the module as its shut-down hook, without which the records would keep their old id and contents
// when the module is started again.
ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, &zelvo::FreeKernelEnumerations)
