// The data type builder: the readable names of run-time data types in the full form ("zelvo::BaseArray<zelvo::Int32>")
// and the short form ("BaseArray<Int32>"). Names are composed on every request from the entries of the registry
// "net.zelvo.registry.datatypebuilderregistry": a basic type's entry is keyed by the type's own Id, a parametric
// type's entry by the Id of the parametric type, so one entry names every instance and asks the builder back for
// the names of the instance's type arguments.
//
// Also here: the data type of the entries ("net.zelvo.datatype.datatypebuilderentry"), the lazily made vector,
// matrix and colour types the basic entries are keyed by (the colour conversions use them too), and the small
// routines of the entries' registration.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/basearray.h"
#include "zelvo/block.h"
#include "zelvo/datatype.h"
#include "zelvo/delegate.h"
#include "zelvo/id.h"
#include "zelvo/registration.h"
#include "zelvo/registrybase.h"
#include "zelvo/result.h"
#include "zelvo/string.h"

namespace zelvo
{

class FormatStatement;

// How many type arguments a type takes; the basic types take none.
struct TypeArgumentRange
{
    Int minimum = 0;
    Int maximum = 0;
    Bool listFlag = false;
};

// What an entry's name delegate answers: the template's name without arguments (may be empty) and the whole name.
struct DataTypeName
{
    String templateName;
    String text;
};

// What the naming of one type answers: its text (null when none was made) and whether its level folded the
// wrapper it was handed into its own name.
struct DataTypeNameText
{
    String text;
    Bool wrapperFolded = false;
};

// Names one type argument of the type an entry names: the member {type, name} and the wrapper to hand down.
using DataTypeRecursion = Delegate<Result<DataTypeNameText>(const Member& member, const ParametricType* wrapper)>;

// The name delegate of an entry: (form, type, recursion or null, wrapper or null, folded-wrapper slot or null).
// Form 1 asks for the full form, any other value for the short form.
using DataTypeNameFunction =
    Delegate<Result<DataTypeName>(Int32 form, const DataType* type, const DataTypeRecursion* recurse,
                                  const ParametricType* wrapper, const ParametricType** foldedWrapper)>;

// One entry of the builder registry: five delegates in this order. The kernel calls only the name; the others
// describe the entry to user interfaces that offer types for selection.
struct DataTypeBuilderEntry
{
    Delegate<Block<const Id>()> categories;
    DataTypeNameFunction name;
    Delegate<TypeArgumentRange()> typeArgumentRange;
    // No use in this system; it stays empty.
    Delegate<void()> reserved;
    Delegate<Block<const ParametricType* const>()> wrapperTypes;

    // Destroys the delegates from the fifth to the first; an empty delegate calls no manager.
    static void Destroy(DataTypeBuilderEntry& entry);
    // Moves the entry into a new heap block (System::Alloc): inline delegate state ends up inside the new block,
    // the source's delegates are empty. OutOfMemoryError, with the source untouched, when the block cannot be had.
    [[nodiscard]] static Result<DataTypeBuilderEntry*> MoveToHeap(DataTypeBuilderEntry& entry);
};

// One record of a naming walk. Children are made before their parent, so a parent's index is higher.
struct DataTypeNameRecord
{
    Int index = -1;
    String templateName;
    // The name of the tuple or container member through which the type was reached; empty otherwise.
    String memberName;
    DataType type;
    // For a name from a parametric type's entry: that parametric type's Id (not owned: the objects outlive names).
    Id lookupId = {};
    Id parametricTypeId = {};
    const ParametricType* foldedWrapper = nullptr;
    BaseArray<DataTypeNameRecord> children;
};
using DataTypeNameRecords = BaseArray<DataTypeNameRecord>;

#define ZELVO_DATATYPEBUILDER_METHODS(METHOD)                                                                          \
    METHOD(GetDataTypeName, 0, "GetDataTypeName@1a2e71fb9981d084",                                                     \
           ::zelvo::Result<::zelvo::String>(const ::zelvo::DataType&, ::zelvo::Int32))                                 \
    METHOD(RecurseDataType, 0, "RecurseDataType@145e170b28ee700c",                                                     \
           ::zelvo::Result<::zelvo::DataTypeNameText>(::zelvo::Int32, const ::zelvo::Member&,                          \
                                                      const ::zelvo::ParametricType*, ::zelvo::Int&,                   \
                                                      ::zelvo::DataTypeNameRecords&))

// "net.zelvo.datatype.builder": GetDataTypeName (type, form) answers the name, empty when none can be composed;
// RecurseDataType (form, member, wrapper, counter, records) names the member's type and appends the records made
// on the way, numbered from the counter. Bound from the start, so names can be asked before the object system runs.
ZELVO_STATIC_INTERFACE(DataTypeBuilder, ZELVO_DATATYPEBUILDER_METHODS);

// The registry of the entries (the reflection unit makes it) and its id.
extern constinit EntityDefinition g_dataTypeBuilderRegistryDefinition;
inline constexpr Id DATATYPE_BUILDER_REGISTRY_ID = Id::FromLiteral("net.zelvo.registry.datatypebuilderregistry");

// The data type of DataTypeBuilderEntry values ("net.zelvo.datatype.datatypebuilderentry"), a static record.
const DataTypeImpl& GetDataTypeBuilderEntryType();

// The hooks of DataType::ToString: the builder's name of a type, and whether the format statement's entry
// "datatype" is "fullname".
[[nodiscard]] Result<String> GetBuilderDataTypeName(const DataType& type, Int form);
Bool WantsFullDataTypeName(const FormatStatement* format);

// ---------------------------------------------------------------------------------------------------------
// The lazily made key types of the vector, matrix and colour entries
// ---------------------------------------------------------------------------------------------------------

// In the order of their entries; INT_VECTOR32 and INT_VECTOR64 are vec(Int32, 3) and vec(Int64, 3).
enum class BASIC_KEY_TYPE : Int
{
    VECTOR,          // vec(Float, 3)
    VECTOR32,        // vec(Float32, 3)
    VECTOR64,        // vec(Float64, 3)
    INT_VECTOR,      // vec(Int, 3)
    INT_VECTOR32,    // vec(Int32, 3)
    INT_VECTOR64,    // vec(Int64, 3)
    VECTOR2D,        // vec(Float, 2)
    VECTOR2D32,      // vec(Float32, 2)
    VECTOR2D64,      // vec(Float64, 2)
    VECTOR4D,        // vec(Float, 4)
    VECTOR4D32,      // vec(Float32, 4)
    VECTOR4D64,      // vec(Float64, 4)
    MATRIX,          // mat(Vector, Vector, 3)
    MATRIX32,        // mat(Vector32, Vector32, 3)
    MATRIX64,        // mat(Vector64, Vector64, 3)
    COLOR,           // col(Float, 3)
    COLOR32,         // col(Float32, 3)
    COLOR64,         // col(Float64, 3)
    COLOR_ALPHA,     // col(Float, 4)
    COLOR_ALPHA32,   // col(Float32, 4)
    COLOR_ALPHA64,   // col(Float64, 4)
    SQUARE_MATRIX,   // sqmat(Vector, 3)
    SQUARE_MATRIX32, // sqmat(Vector32, 3)
    SQUARE_MATRIX64, // sqmat(Vector64, 3)
    COUNT,
};

// The type, made on first use (static from then on); the invalid type when it cannot be made (the failure is
// reported once as "Error while initializing data type: @"). Like every lazily made record, it keeps the instance of
// the object system's first run: after a shut-down and a new start that record is the reset one ("uninitialized"),
// and MakeBasicKeyTypeFresh gives the instance of the new run.
const DataType& GetBasicKeyType(BASIC_KEY_TYPE which);
// The lazily made record behind it.
LazyDataTypeRecord& GetBasicKeyTypeRecord(BASIC_KEY_TYPE which);
// The type getter itself, run anew: the instantiation's result, or its error.
[[nodiscard]] Result<DataType> MakeBasicKeyTypeFresh(BASIC_KEY_TYPE which);

// ---------------------------------------------------------------------------------------------------------
// The routines of the entries' registration
// ---------------------------------------------------------------------------------------------------------

// Releases the two references of a pair, the second first.
void PrivateReleaseReferencePair(String& first, String& second);
// Registers the entry (moved out of the caller's) under entryId in the builder registry; the handle erases it.
[[nodiscard]] Result<RegistrationHandle> PrivateSetTypedPtrData(const Id& entryId, DataTypeBuilderEntry& entry);
// The free step of a record holding a registration handle: runs its destroy function, if any, and clears it.
void ReleaseRegistrationHandle(RegistrationHandle& slot);
// Registers basic entry row (0 to 44, in the order of the entries) under the key type into the builder registry and
// keeps the handle in slot (a handle there before is destroyed first). A null or invalid key registers nothing,
// leaves the slot empty and answers keyError, or the unregistered-data-type error when there is none.
[[nodiscard]] Result<void> PrivateRegisterBasicEntry(Int row, const DataType& key, const Error& keyError,
                                                     RegistrationHandle& slot);
// How many of the 45 basic entries' handle slots hold a handle (45 while the unit is initialized, 0 once freed).
Int PrivateGetBasicEntryHandleCount();
// The type-argument range of every basic entry: {0, 0, false}.
TypeArgumentRange NoTypeArguments(void* storage);
// The string of zero-terminated 8-bit text read in the decoding (without one: UTF-8); the decoding's error, or the
// out-of-memory error, when it cannot be made. A null text gives the empty string.
[[nodiscard]] Result<String> PrivateStringFromEncodedCString(const Char* text, const StringDecodingRef& decoding);
[[nodiscard]] Result<String> PrivateStringFromEncodedCString(const Char* text);

} // namespace zelvo
