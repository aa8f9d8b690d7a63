// The API summary: a plain-text listing of what the registered frameworks offer (their virtual and non-virtual
// interfaces with the method names and signature hashes, declarations, components, classes, data types with value
// kind and size, registries), the same as a structured summary, the compatibility check of two summaries, and the
// execution job that writes both files when g_writeAPISummary asks for it.
//
// Frameworks are module records flagged MODULE_FRAMEWORK (0x1000); public ones carry MODULE_PUBLIC (0x8000000) too.
// An entity belongs to the framework of the unit that owns its definition. Every sorted list orders ids by their
// texts as unsigned bytes (zelvo/sortedids.h).
//
// The structured summary is a DataDictionary: framework id (an Id key) -> framework dictionary: kind (a UInt32 key
// holding the EntityBase::TYPE value, present only when the framework has entities of it) -> the entity list, an
// array of SummaryEntry {entity id, properties}. Properties: "VALUEKIND" (the VALUEKIND enum type) and "SIZE"
// (Int64) for data types; "METHODS" (array of Id) for interfaces; "BASES" (array of Id, always) and
// "MAIN_DEFINITION" (Bool true, under a String key) for virtual interfaces. All other keys are Ids.
#pragma once

#include <atomic>

#include "zelvo/apibase.h"
#include "zelvo/basearray.h"
#include "zelvo/datadictionary.h"
#include "zelvo/id.h"
#include "zelvo/iostream.h"
#include "zelvo/registration.h"
#include "zelvo/result.h"
#include "zelvo/streamconversion.h"
#include "zelvo/string.h"
#include "zelvo/url.h"

namespace zelvo
{

inline constexpr Id APISUMMARY_INTERFACE_ID = Id::FromLiteral("net.zelvo.apisummary");
inline constexpr Id APISUMMARY_JOB_ID = Id::FromLiteral("net.zelvo.execution.apisummary");

// 0: nothing; 1: the public frameworks; 2: every framework.
extern Int g_writeAPISummary;

// One entity of a structured summary: its id (conversionId) and its properties (settings).
using SummaryEntry = IdRefPair;
using SummaryEntityList = CowArrayRef<SummaryEntry>;
using IdArrayRef = CowArrayRef<Id>;

// The data types of the summary's arrays, named by their parametric ids.
const DataTypeImpl& GetSummaryEntityListDataType();
const DataTypeImpl& GetIdArrayDataType();
template <> const DataTypeImpl& GetCowArrayDataType<Id>();

// The enum record of VALUEKIND (its flags joined with "|" by String's enum text), from the kernel's reflection unit.
const EnumInfo& GetValueKindEnumInfo();

// The property keys.
inline constexpr Id SUMMARY_VALUEKIND_KEY = Id::FromLiteral("VALUEKIND");
inline constexpr Id SUMMARY_SIZE_KEY = Id::FromLiteral("SIZE");
inline constexpr Id SUMMARY_METHODS_KEY = Id::FromLiteral("METHODS");
inline constexpr Id SUMMARY_BASES_KEY = Id::FromLiteral("BASES");
inline constexpr const Char* SUMMARY_MAIN_DEFINITION_KEY = "MAIN_DEFINITION";
// The VALUEKIND bits the compatibility check compares: trivially constructible, destructible and copyable.
inline constexpr UInt64 SUMMARY_VALUEKIND_MASK = 0xe000000000ull;

// The listed kinds, in their order, with the section titles and the singular names of the messages.
struct SummaryKind
{
    EntityBase::TYPE kind;
    const Char* title;
    const Char* singular;
};
inline constexpr SummaryKind SUMMARY_KINDS[] = {
    {EntityBase::TYPE::INTERFACE, "Virtual Interfaces", "Virtual Interface"},
    {EntityBase::TYPE::NONVIRTUAL_INTERFACE, "Nonvirtual interfaces", "Nonvirtual Interface"},
    {EntityBase::TYPE::DECLARATION, "Declarations", "Declaration"},
    {EntityBase::TYPE::COMPONENT, "Components", "Component"},
    {EntityBase::TYPE::CLASS, "Classes", "Class"},
    {EntityBase::TYPE::DATATYPE, "Data types", "Data Type"},
    {EntityBase::TYPE::REGISTRY, "Registries", "Registry"},
};

// The entities of one kind that belong to one framework, sorted by entity id without duplicates.
struct FrameworkEntity
{
    Id id;
    const EntityBase* record; // the entity's definition
};
struct FrameworkEntityGroup
{
    Id framework;
    BaseArray<FrameworkEntity> entities;
};

// The writer of code points into an output stream as UTF-8 (no byte-order mark), buffered and written in blocks:
// what the stream conversions' ConvertToWriter will give. The stream is the caller's.
class SummaryTextWriter
{
public:
    explicit SummaryTextWriter(OutputStreamRef stream) : _stream(std::move(stream)) {}
    SummaryTextWriter(const SummaryTextWriter&) = delete;
    SummaryTextWriter& operator=(const SummaryTextWriter&) = delete;

    // Encodes count code points (4-byte elements); a full buffer is written out.
    [[nodiscard]] Result<void> WriteData(const Utf32Char* codePoints, Int count);
    // Writes what is buffered; later writes fail.
    [[nodiscard]] Result<void> CloseOutput();
    const OutputStreamRef& GetStream() const { return _stream; }

private:
    [[nodiscard]] Result<void> Flush();

    OutputStreamRef _stream;
    BaseArray<Char> _buffer;
    Utf32CharArray _codePoints;
    Bool _closed = false;
};

// Converts the text to code points (String GetUtf32) and hands them to the writer.
[[nodiscard]] Result<void> WriteSummaryText(SummaryTextWriter& writer, const String& text);

// What the writer asks of the application, replaceable (the defaults answer no version and the folder below).
// Readers load with acquire.
struct ApiSummaryHooks
{
    using GetVersionFn = Result<void> (*)(Int64& version, String& build);
    using FormatVersionFn = String (*)(Int64 version);
    using GetFolderFn = Result<Url> (*)();

    std::atomic<GetVersionFn> getVersion;
    std::atomic<FormatVersionFn> formatVersionString;
    std::atomic<GetFolderFn> getOutputFolder;
};
extern constinit ApiSummaryHooks g_apiSummaryHooks;
namespace ApiSummaryHookDefaults
{
// A FunctionNotImplementedError: no application tells a version.
Result<void> GetVersion(Int64& version, String& build);
// The decimal number.
String FormatVersionString(Int64 version);
// The user's documents folder: $XDG_DOCUMENTS_DIR when set and not empty, else $HOME/Documents.
Result<Url> GetOutputFolder();
} // namespace ApiSummaryHookDefaults

// The version text of the file names and headers: GetVersion formatted, "unknown" when GetVersion fails.
String GetApiSummaryVersionText();

// The service interface "net.zelvo.apisummary" (non-virtual), declared with the kernel framework's headers.
// clang-format off
#define ZELVO_APISUMMARY_METHODS(METHOD)                                                                               \
    METHOD(GetAllFrameworks, 0, "GetAllFrameworks@a3b622cd8e54361a",                                                   \
           ::zelvo::Result<::zelvo::BaseArray<::zelvo::Id>>(::zelvo::Bool))                                            \
    METHOD(BuildSummary, 0, "BuildSummary@bd2d0c73527a4bb7",                                                           \
           ::zelvo::Result<::zelvo::DataDictionary>(const ::zelvo::BaseArray<::zelvo::Id>&, ::zelvo::Bool))            \
    METHOD(Compare, 0, "Compare@56e853ef67dfbde3",                                                                     \
           ::zelvo::Result<::zelvo::Bool>(const ::zelvo::DataDictionary&, const ::zelvo::DataDictionary&,              \
                                          const ::zelvo::BaseArray<::zelvo::Id>&, const ::zelvo::Url&,                 \
                                          const ::zelvo::Url&))
// clang-format on

ZELVO_STATIC_INTERFACE(ApiSummaryInterface, ZELVO_APISUMMARY_METHODS);

// The implementation (no state).
struct ApiSummaryImpl
{
    // The framework ids of every registered binary's module records (public ones only with onlyPublic), sorted,
    // each once. OutOfMemoryError with nothing else.
    [[nodiscard]] static Result<BaseArray<Id>> GetAllFrameworks(Bool onlyPublic);
    // The structured summary of the frameworks (see the top of the file). No partial summary with an error.
    [[nodiscard]] static Result<DataDictionary> BuildSummary(const BaseArray<Id>& frameworks, Bool onlyPublic);
    // Checks that current still offers what reference offers in the given frameworks; the findings go to the
    // report, missing declarations, components and classes to the secondary report (uncounted). True when
    // nothing counted was found.
    [[nodiscard]] static Result<Bool> Compare(const DataDictionary& reference, const DataDictionary& current,
                                              const BaseArray<Id>& frameworks, const Url& reportUrl,
                                              const Url& secondaryReportUrl);
};

// The groups of one kind's entities by framework, sorted by framework id; count gets the number of entities
// taken. Interfaces without definition are reported ("Unreferenced @ @") and left out.
[[nodiscard]] Result<void> CollectFrameworkEntities(EntityBase::TYPE kind, Bool onlyPublic,
                                                    BaseArray<FrameworkEntityGroup>& groups, Int& count);
// The text file of the live records.
[[nodiscard]] Result<void> WriteSummaryFile(const Url& url, const BaseArray<Id>& frameworks, Bool onlyPublic);
// The job body: both files into the output folder, as g_writeAPISummary asks.
[[nodiscard]] Result<void> WriteApiSummaries();

// The summary data.
[[nodiscard]] Result<SummaryEntityList> BuildEntityList(const FrameworkEntityGroup& group, EntityBase::TYPE kind);
[[nodiscard]] Result<BaseArray<Id>> GetSummaryFrameworkIds(const DataDictionary& summary);
[[nodiscard]] Result<SummaryEntityList> GetSummaryEntityList(const DataDictionary& framework, UInt32 kind);
[[nodiscard]] Result<void> WriteSummaryDataFile(const DataDictionary& summary, const Url& url);

// The method-name texts of an interface record (INTERFACE or NONVIRTUAL_INTERFACE definition) as ids, in
// declaration order; and the sorted set of its base interface ids.
[[nodiscard]] Result<void> GetInterfaceMethodIds(const EntityBase& definition, BaseArray<Id>& methods);
[[nodiscard]] Result<void> GetInterfaceBaseIds(const EntityBase& definition, BaseArray<Id>& bases);

// The key Data of the summary: an Id, a kind (UInt32) and a String key.
[[nodiscard]] Result<Data> MakeSummaryIdKey(const Id& id);
[[nodiscard]] Result<Data> MakeSummaryKindKey(UInt32 kind);
[[nodiscard]] Result<Data> MakeSummaryStringKey(const Char* text);

} // namespace zelvo
