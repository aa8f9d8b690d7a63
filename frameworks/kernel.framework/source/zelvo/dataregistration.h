// The type-string parser's public pieces: its work buffer, the lazily made String and CString data types, the
// block-to-CString helper, the declarations of the parametric types that only the parser applies, and the hook for
// the legacy type ids.
//
// The parser itself answers DataTypeLib::ParseDataType, ParseMember and ParseInt (zelvo/datatypelib.h). It reads
// 8-bit zero-terminated text and stops at the first character that ends the type it reads (the end of the text, a
// blank, ")", ",", ">" or "}"), which it leaves to its caller. Constructs nest by recursion, so a per-thread depth
// counter bounds them.
#pragma once

#include <atomic>
#include <utility>

#include "zelvo/apibase.h"
#include "zelvo/block.h"
#include "zelvo/cstring.h"
#include "zelvo/datatype.h"
#include "zelvo/datatypelib.h"
#include "zelvo/entityreference.h"
#include "zelvo/errorbase.h"
#include "zelvo/id.h"
#include "zelvo/result.h"

namespace zelvo
{

// The growable text buffer of one parse step: 60 bytes in place (59 characters and the terminating zero), then a
// heap block that the buffer keeps once it has one.
struct ParserBuffer
{
    static constexpr Int INLINE_SIZE = 60;
    // Grow's flag: size the storage to exactly count + added (but at least INLINE_SIZE).
    static constexpr Int EXACT = 2;

    Char _inline[INLINE_SIZE];
    Char* _data = _inline;
    Int _count = 0;
    Int _capacity = 0;

    ParserBuffer() = default;
    ParserBuffer(const ParserBuffer&) = delete;
    ParserBuffer& operator=(const ParserBuffer&) = delete;
    ~ParserBuffer();

    // Room for added more bytes: the address where they go (data + count; the count is not changed), or null when
    // the storage cannot grow, with the buffer unchanged.
    [[nodiscard]] static Char* Grow(ParserBuffer& buffer, Int added, Int flags = 0);
    Bool IsInline() const { return _data == _inline; }
    // Replaces the content by count bytes and a terminating zero; false when memory runs out.
    [[nodiscard]] Bool Set(const Char* text, Int count);
    [[nodiscard]] Bool Append(Char c);
    // Terminates the content with a zero byte (not counted); false when memory runs out.
    [[nodiscard]] Bool Terminate();
    const Char* GetText() const { return _data; }
    Int GetCount() const { return _count; }
};

// The two copy-on-write reference types of the strings: net.zelvo.parametrictype.cowreference over the interface
// types net.zelvo.interface.string and net.zelvo.interface.cstring.
enum class COWREF_TYPE : Int32
{
    STRING = 0,
    CSTRING = 1,
};
// The data type of zelvo::String or zelvo::CString values (a handle of its own), made on first use once the
// interface type and the copy-on-write reference are there; a null handle (never an error) before that, or when it
// cannot be made. The made type is kept until the kernel module's shut-down gives it back.
DataType PrivateGetCOWRefDataType(COWREF_TYPE which);

// A CString of the block's characters; the null-return error when it cannot be made.
[[nodiscard]] Result<CString> PrivateCStringFromBlock(Block<const Char> text);

// The declarations of the parametric types that the parser applies and no other part of the kernel builds on.
extern EntityReference g_resultTypeDeclaration;               // "net.zelvo.parametrictype.result"
extern EntityReference g_optionalTypeDeclaration;             // "net.zelvo.parametrictype.optional"
extern EntityReference g_staticArrayContainerTypeDeclaration; // "net.zelvo.parametrictype.staticarraycontainer"
extern EntityReference g_arrayContainerTypeDeclaration;       // "net.zelvo.parametrictype.arraycontainer"
// The DATATYPE declaration of zelvo::Id values ("net.zelvo.datatype.id").
extern EntityReference g_idDataTypeDeclaration;
// The Id type, or null while the declaration is unbound.
const DataTypeImpl* GetIdDataTypeOrNull();
// The type a DATATYPE declaration is bound to, bound on first use while the object system is not stopped; null
// while it is unbound (the invalid type stands for that).
const DataTypeImpl* PrivateGetDeclaredDataType(EntityReference& declaration);

// Moves value into the Data of type: swapped in place when the Data holds the type already (the replaced value
// leaves with value), else into a fresh Data of the type that replaces the old one (the Data unchanged when that
// fails). T is the type's value layout.
template <typename T> [[nodiscard]] Result<void> PrivateMoveIntoData(Data& data, const DataTypeImpl& type, T& value)
{
    if (data.GetType() == &type)
    {
        auto* held = static_cast<T*>(data.GetValueAddress());
        if (held != &value)
            std::swap(*held, value);
        return OK;
    }
    Data fresh;
    Result<void> made = Data::Init(fresh, DataType(&type));
    if (!made)
        return made;
    auto* place = static_cast<T*>(fresh.GetValueAddress());
    if (!place)
        return CreateOutOfMemoryError(SourceLocation{"dataregistration", __LINE__, nullptr});
    std::swap(*place, value);
    data = std::move(fresh);
    return OK;
}
// The record of "net.zelvo.datatype.job", the counted job reference (zelvo::JobRef); complete from static
// initialization on.
const DataTypeImpl& GetJobRefDataTypeRecord();

// What the parser asks of the services that come later. Readers load with acquire.
struct DataRegistrationHooks
{
    // The built-in type of a legacy id, or null. Default: "Generic" and "GenericArithmetic" give the library's
    // generic types, any other id its entry of "net.zelvo.registry.datatype.legacyidentifiers"; no guessing from
    // prefixes.
    using LegacyIdFn = DataType (*)(const Id& id);

    std::atomic<LegacyIdFn> getBuiltinDataTypeByLegacyId;
};
extern constinit DataRegistrationHooks g_dataRegistrationHooks;

namespace DataRegistrationHookDefaults
{
DataType GetBuiltinDataTypeByLegacyId(const Id& id);
} // namespace DataRegistrationHookDefaults

inline DataType GetBuiltinDataTypeByLegacyId(const Id& id)
{
    return g_dataRegistrationHooks.getBuiltinDataTypeByLegacyId.load(std::memory_order_acquire)(id);
}

// The registry of the legacy ids (its values are data types).
inline constexpr Id LEGACY_DATATYPE_REGISTRY_ID = Id::FromLiteral("net.zelvo.registry.datatype.legacyidentifiers");

// The parser behind the library's slots 24 to 26 (DataTypeLib::ParseDataType, ParseMember and ParseInt).
ParsedDataType PrivateParseDataType(const Char* text);
ParsedMember PrivateParseMember(const Char* text);
ParsedInt PrivateParseInt(const Char* text);

// The parser's limit of nested constructs per thread.
inline constexpr Int TYPE_STRING_DEPTH_LIMIT = 256;

// The ten special built-in types that the data type library's getters answer through static handles, in the order
// in which ResetSpecialDataTypes visits them.
enum class SPECIAL_DATATYPE : Int
{
    DATATYPE,             // "net.zelvo.datatype.datatype"
    PRIMARY_DATATYPE,     // "net.zelvo.datatype.primarydatatype"
    GENERIC,              // "net.zelvo.datatype.generic"
    GENERIC_ARITHMETIC,   // "net.zelvo.datatype.genericarithmetic"
    VOID,                 // "void"
    NULLPTR,              // "nullptr"
    INVALID,              // "invalid"
    PARAMETRIC_TYPE,      // "net.zelvo.datatype.parametrictype"
    COMPONENT_DESCRIPTOR, // "net.zelvo.datatype.componentdescriptor"
    ELLIPSIS,             // "..."
    COUNT,
};
// The static handle of a special type; empty after ResetSpecialDataTypes until the unit's next initialization.
const DataType& GetSpecialDataType(SPECIAL_DATATYPE which);
// The free step of the built-in types' unit: each special type's record is reset (default value, type references,
// type arguments, conversions) and its handle cleared.
void ResetSpecialDataTypes();

// What a conversion of the built-in set loses, stored with each entry; a conversion request names the kinds it
// refuses (DataTypeImpl::Convert's mask).
enum class CONVERSIONKIND : UInt32
{
    NONE = 0,
    RANGE_LIMITED = 0x1,       // the destination cannot hold every source value
    FLOAT_ROUNDING = 0x2,      // exactly one side is floating, or a Float64 narrows to a Float32
    EXACT_WIDENING = 0x4,      // every source value is kept exactly
    COMPONENT_REDUCTION = 0x8, // a colour to fewer components
};

// The init step of the built-in types' unit: conversions between every two scalar types (Bool, the integers,
// Float32 and Float64), from the colours Color64 and ColorA64 to Int64, Float64 and (with alpha) Color64, and between
// Id, LiteralId, InternedId and DataType. An entry the tables hold already is not added again. The first error of
// adding an entry ends the fill; the entries added before stay.
[[nodiscard]] Result<void> InitBuiltinConversions();

// Moves the handle into the slot as a value of the DataType type (DataTypeLib::GetDataTypeType). Without that type
// the answer is the standard error of code 2 and the slot and the handle stay as they were.
[[nodiscard]] Result<void> PrivateStoreDataTypeInSlot(Data& slot, DataType& type);

// The built-in type of zelvo::Data values ("net.zelvo.datatype.data").
const DataTypeImpl& GetDataDataType();

// A start after a shut-down (the data type library's start): the special types get back the handles and zero
// default values that ResetSpecialDataTypes took.
void RestoreSpecialDataTypes();

// The maker of a statically defined type's DATATYPE definition: the record's default value unless it has one or is
// abstract (that step's error is the answer), then a static handle on the record in the definition's value word.
[[nodiscard]] Result<void> ProvideStaticDataTypeOf(EntityDefinition& definition, DataTypeImpl& record);
// The default value of a record that has none yet and is not abstract.
[[nodiscard]] Result<void> InitDefaultValueOnce(DataTypeImpl& record);

} // namespace zelvo
