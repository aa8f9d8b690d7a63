// Module version information: RegisterIntern, the kernel's two records, the printout and its execution job, and
// the small helpers the data descriptions share (the description readers, the id hash set, the pair arrays).
#include <cstring>
#include <new>
#include <utility>

#include "zelvo/closurejob.h"
#include "zelvo/dataregistration.h"
#include "zelvo/errorbase.h"
#include "zelvo/language.h"
#include "zelvo/module.h"
#include "zelvo/moduleversioninfo.h"
#include "zelvo/objectsystem.h"
#include "zelvo/output.h"
#include "zelvo/parametric_type.h"
#include "zelvo/registrybase.h"
#include "zelvo/stringconversion.h"
#include "zelvo/url.h"

namespace zelvo
{

// Keeps one dictionary of attributes per id in a registry and prints these records on request.
// RegisterIntern is the way in: it merges the registering module's name into the record's
// usedinmodule list and replaces the entry, and the unit's start uses it for the compiler and dtoa
// records. The execution job made by MakeOutputJob later reads the configuration variable and
// walks the registry, taking its columns from the data descriptions. At the end of the unit every
// entry is erased, with the id hash set holding the ids meanwhile.
ZELVO_STATIC_INTERFACE_DEFINE_BOUND(ModuleVersionInfoInterface, "net.zelvo.interface.moduleversioninfo",
                                    ZELVO_MODULEVERSIONINFO_METHODS, StaticModuleVersionInfoImpl);

ZELVO_ATTRIBUTE_ID_REGISTER(g_attributeModuleVersionInfoModuleName, "net.zelvo.moduleversioninfo.modulename");
ZELVO_ATTRIBUTE_ID_REGISTER(g_attributeModuleVersionInfoDescription, "net.zelvo.moduleversioninfo.description");
ZELVO_ATTRIBUTE_ID_REGISTER(g_attributeModuleVersionInfoVersionNumber,
                            "net.zelvo.moduleversioninfo.versionnumberstring");
ZELVO_ATTRIBUTE_ID_REGISTER(g_attributeModuleVersionInfoVersionDate, "net.zelvo.moduleversioninfo.versiondate");
ZELVO_ATTRIBUTE_ID_REGISTER(g_attributeModuleVersionInfoUsedInModule, "net.zelvo.moduleversioninfo.usedinmodule");

ZELVO_CONFIG_STRING(g_printModuleVersionInfo, "", Int32(CONFIGURATION_CATEGORY::HELP),
                    "Prints the version info of external modules. \"list\" to display a list. \"table\" tab "
                    "separated table.");

namespace
{

// The caller passes its own __LINE__, since one written in here would name this helper in every
// error.
Error OutOfMemory(Int line)
{
    return CreateOutOfMemoryError(SourceLocation{__FILE__, line, nullptr});
}

// The texts of the kernel's own records: Strings under a static type of this unit. The records outlive the kernel's
// String data type (a registry's entries may be freed by the epoch service at the very end of a shutdown), so their
// values must not need that type to be destructed.
String RecordTextToString(const DataTypeImpl*, const void* value, const FormatStatement*)
{
    return *static_cast<const String*>(value);
}

// Being constexpr, the record can initialize a constinit variable, so the type exists before any
// dynamic initializer runs and needs no registration. Only the text conversion is replaced;
// CellText reaches it through Data::ToString.
constexpr DataTypeImpl MakeRecordTextType()
{
    DataTypeImpl record = MakeNativeDataType<String>(Id::FromLiteral("net.zelvo.datatype.moduleversioninfo.text"));
    record._toString = &RecordTextToString;
    return record;
}

constinit DataTypeImpl g_recordTextType = MakeRecordTextType();

// ---------------------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------------------

RegistryImpl* Registry()
{
    return RegistryImpl::Find(MODULEVERSIONINFO_REGISTRY_ID);
}

// Gives a pointer to the Data held by the record, not a copy, so the record has to outlive its
// use. A key that cannot be made looks the same to the caller as an absent attribute: both give
// nullptr.
const Data* StoredValue(const DataDictionary& record, const AttributeId& attribute)
{
    Result<Data> key = MakeAttributeKey(attribute);
    return key ? record.PrivateGetData(key.GetValue()) : nullptr;
}

// The new value is built completely in a local Data and moved over at the end, so a failure leaves
// data as it was.
Result<void> SetRecordText(Data& data, String&& value)
{
    Data fresh;
    // A static record has no count word: the handle adopts it instead of counting a reference on it.
    Result<void> made = Data::Init(fresh, DataType::Adopt(&g_recordTextType));
    if (!made)
        return made;
    *static_cast<String*>(fresh.GetValueAddress()) = std::move(value);
    data = std::move(fresh);
    return OK;
}

Result<void> SetText(DataDictionary& record, const AttributeId& attribute, const Char* text)
{
    Result<Data> key = MakeAttributeKey(attribute);
    if (!key)
        return key.GetError();
    String value = StringFromCString(text);
    // A String has no error state of its own: an empty result from a text that has characters can
    // only mean that the conversion failed. An empty text passes this test and is stored as an
    // empty value.
    if (value.IsEmpty() && text && *text)
        return OutOfMemory(__LINE__);
    Data data;
    Result<void> set = SetRecordText(data, std::move(value));
    if (!set)
        return set;
    return record.SetData(std::move(key.GetValue()), std::move(data));
}

// The record with usedinmodule set to names.
Result<void> SetUsedInModule(DataDictionary& record, CowArrayRef<String> names)
{
    Result<Data> key = MakeAttributeKey(g_attributeModuleVersionInfoUsedInModule);
    if (!key)
        return key.GetError();
    Data data;
    Result<void> set = PrivateSetCowArrayData(data, GetCowArrayDataType<String>(), std::move(names));
    if (!set)
        return set;
    return record.SetData(std::move(key.GetValue()), std::move(data));
}

// The registry receives a copy of the record, so the caller's dictionary stays usable.
// RegisterIntern depends on this when it puts the previous record back.
Result<void> Insert(RegistryImpl* registry, const Id& id, const DataDictionary& record, ModuleInfo* module)
{
    return RegistryImpl::InsertEntry(registry, id, ForwardingDataPtr::Copy(GetDataDictionaryDataType(), record),
                                     module);
}

// ---------------------------------------------------------------------------------------------------------
// The printout
// ---------------------------------------------------------------------------------------------------------

struct Column
{
    // The attribute is both the lookup key into a record and the source of the default name. The
    // name is what the reader sees: the translation if there is one, otherwise the text of the id.
    InternedId attribute;
    String name;
};

void PrintLine(const String& text)
{
    OutputString(OUTPUT::DIAGNOSTIC, text, 0, nullptr);
}

void PrintLine(const Char* text)
{
    OutputText(OUTPUT::DIAGNOSTIC, text, 0, nullptr);
}

// The key Data of an interned id.
Result<Data> InternedKey(const InternedId& id)
{
    // Records are keyed by Data, not by plain ids, so each lookup of a column has to wrap its id
    // first.
    Data key;
    Result<void> set = key.SetValue(GetInternedIdDataType(), id);
    if (!set)
        return set.GetError();
    return key;
}

// The columns of the descriptions: false when one cannot be read.
Bool ReadColumns(const DataDescription& data, const DataDescription& strings, BaseArray<Column>& columns)
{
    // Columns follow the order of the description's entries, and this order is shared by the
    // header and all records. On false the array may already hold some columns, so the caller must
    // drop it.
    const Int count = data.GetEntryCount();
    for (Int i = 0; i < count; ++i)
    {
        const DataDictionary* entry = data.GetEntryAt(i);
        if (!entry)
            return false;
        Column column;
        if (!PrivateParseCStringAsType(*entry, column.attribute))
            return false;
        // The id's own text is set first and serves as the fallback. A missing, unreadable or
        // empty translation below is therefore no error and just leaves this name in place.
        if (!InternedId::ToString(column.attribute, column.name))
            return false;
        if (const DataDictionary* text = strings.GetEntryFast(column.attribute))
        {
            String translated;
            if (PrivateParseCStringAsString(*text, translated) && translated.IsPopulated())
                column.name = std::move(translated);
        }
        if (!columns.Append(std::move(column)))
            return false;
    }
    return true;
}

// The value's text under the column's attribute; false when the record lacks it.
Bool CellText(const DataDictionary& record, const Column& column, String& text)
{
    // On false the text is left untouched. PrintRecord tells an absent attribute from one whose
    // text is empty by the returned value, not by the text.
    Result<Data> key = InternedKey(column.attribute);
    if (!key)
        return false;
    const Data* value = record.PrivateGetData(key.GetValue());
    if (!value)
        return false;
    text = Data::ToString(*value);
    return true;
}

// A table cell: line feeds and carriage returns become blanks, then double blanks single ones (one pass each).
void FlattenCell(String& text)
{
    // The order matters: a line end "\r\n" first becomes two blanks, which the last replacement
    // then joins to one, so "a\r\nb" ends as "a b". Longer runs are only halved by the single
    // pass: four blanks become two.
    static_cast<void>(text.Replace(U'\n', U' '));
    static_cast<void>(text.Replace(U'\r', U' '));
    String twoBlanks = StringFromCString("  ");
    String oneBlank = StringFromCString(" ");
    static_cast<void>(text.Replace(twoBlanks, oneBlank));
}

// A table record is collected into one line and printed at the end; a list record prints a
// separator and then one line for each attribute it has.
void PrintRecord(const DataDictionary& record, const BaseArray<Column>& columns, Bool table)
{
    String line;
    if (!table)
        PrintLine("----");
    for (const Column& column : columns)
    {
        String cell;
        const Bool present = CellText(record, column, cell);
        if (table)
        {
            if (present)
            {
                FlattenCell(cell);
                static_cast<void>(line.Append(cell));
            }
            // The tab is appended for absent attributes too, so that later cells stay under their
            // headings. With the middle one of three columns missing, the line is "a", tab, tab,
            // "c", tab.
            static_cast<void>(line.Append(U'\t'));
        }
        else if (present)
        {
            // The name is copied before the cell is appended, because the same columns serve every
            // following record.
            String text = column.name;
            if (text.AppendUtf8(": ") && text.Append(cell))
                PrintLine(text);
        }
    }
    if (table)
        PrintLine(line);
}

// ---------------------------------------------------------------------------------------------------------
// Unit start and end
// ---------------------------------------------------------------------------------------------------------

Result<void> RegisterBuiltInRecord(const Id& id, const Char* name, const Char* description, const String& version,
                                   const Char* date)
{
    // The steps are chained through one result: after the first failure the later ones are
    // skipped, and nothing is registered unless the whole record was built.
    DataDictionary record;
    Result<void> set = SetText(record, g_attributeModuleVersionInfoModuleName, name);
    if (set)
        set = SetText(record, g_attributeModuleVersionInfoDescription, description);
    if (set)
    {
        Result<Data> key = MakeAttributeKey(g_attributeModuleVersionInfoVersionNumber);
        Data data;
        // SetRecordText consumes its argument, so the constant version is copied first.
        String text = version;
        // A failed key turns into a failed result here, which is why the line after may take the
        // key's value without testing it again.
        set = key ? SetRecordText(data, std::move(text)) : Result<void>(key.GetError());
        if (set)
            set = record.SetData(std::move(key.GetValue()), std::move(data));
    }
    // Without a date the attribute is left out entirely instead of being stored empty, so a list
    // printout has no date line for the record. The compiler record is registered this way.
    if (set && date)
        set = SetText(record, g_attributeModuleVersionInfoVersionDate, date);
    if (!set)
        return set;
    // The usedinmodule list is not set here; RegisterIntern adds it, with the kernel module as the
    // registering one.
    return StaticModuleVersionInfoImpl::RegisterIntern(id, record, &g_kernelModule);
}

// Both version texts are never empty: an empty one is a lack of memory, not a record without a version.
Result<void> InitModuleVersionInfo()
{
    // The first failure ends the start, so the dtoa record is attempted only once the compiler
    // record is in the registry.
    String compilerVersion = GetCompilerVersionText();
    if (compilerVersion.IsEmpty())
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    Result<void> compiler =
        RegisterBuiltInRecord(MODULEINFO_COMPILER_ID, "compiler", "Compiler Version", compilerVersion, nullptr);
    if (!compiler)
        return compiler;
    String dtoaVersion = StringFromCString("1.0");
    if (dtoaVersion.IsEmpty())
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    return RegisterBuiltInRecord(MODULEINFO_DTOA_ID, "dtoa", "lossless double to string conversion", dtoaVersion,
                                 "2014/09/07");
}

// Works in two passes, first collecting the ids and then erasing, so that the registry is not
// changed under a live iterator. All entries are erased, including those other modules registered.
void FreeModuleVersionInfo()
{
    RegistryImpl* registry = Registry();
    RegistryIterator* iterator = RegistryImpl::PrivateCreateIterator(registry);
    if (!iterator)
        return;
    IdHashSet ids;
    for (; iterator->HasValue(); iterator->MoveToNext())
    {
        Bool created = false;
        // The set takes its own reference on the id's text. Without it, erasing an entry could
        // free the text that the set's node still points at.
        static_cast<void>(PrivateHashMapFindIdEntry(ids, iterator->GetId(), iterator->GetId().GetHashCode(), created));
    }
    // The iterator is given back before the first erase; from here on only the collected ids are
    // used.
    iterator->Free();
    for (const IdHashSetNode& node : ids)
        static_cast<void>(RegistryImpl::EraseEntry(registry, node.GetKey()));
    ReleaseIdHashSet(ids);
}

// The job's value: a closure running the printout.
Result<void> MakeOutputJob(EntityDefinition& definition)
{
    // The closure captures nothing and reads the configuration variable when the job runs, not
    // when the entry is made.
    Result<JobRef> job = MakeClosureJob(ClosureJob::Closure(
                                            []() -> Result<void>
                                            {
                                                RunModuleVersionInfoOutput();
                                                return OK;
                                            }),
                                        ZELVO_SOURCE_LOCATION);
    if (!job)
        return job.GetError();
    // The job reference is moved into the definition's value slot, so the registry entry takes
    // over the reference held here.
    return RegistryEntryDefinition::From(definition)->_valueSlot.SetValue(GetJobRefDataTypeRecord(),
                                                                          std::move(job.GetValue()));
}

} // namespace

namespace
{
#define ZELVO_DETAIL_FILL_MODULEVERSIONINFO_SLOT(NAME, FLAGS, TEXT, ...) table.NAME = &StaticModuleVersionInfoImpl::NAME;
// The method list expands to one assignment per slot. A method added to the list needs a member of
// the same name and a fitting signature in StaticModuleVersionInfoImpl, or this no longer
// compiles.
void FillModuleVersionInfoTable(ModuleVersionInfoInterface::MTable& table)
{
    ZELVO_MODULEVERSIONINFO_METHODS(ZELVO_DETAIL_FILL_MODULEVERSIONINFO_SLOT)
}
#undef ZELVO_DETAIL_FILL_MODULEVERSIONINFO_SLOT
} // namespace

// The reflection name of the interface is a second definition record of it; this one is chosen before it.
ZELVO_IMPLEMENTATION_REGISTER(g_moduleVersionInfoImplementation, ModuleVersionInfoInterface,
                              FillModuleVersionInfoTable, 0x30000000);
ZELVO_DETAIL_STATIC_INIT(g_moduleVersionInfoImplementation._implementationName = "StaticModuleVersionInfoImpl")

ZELVO_REGISTRY_ENTRY_REGISTER(g_moduleInfoOutputJobEntry, "net.zelvo.registry.executionjobs",
                              "net.zelvo.execution.moduleinfooutput", &MakeOutputJob);

// This is the type under which SetUsedInModule stores the list and GetUsedInModule looks for it; a
// list stored under another type reads as empty.
const DataTypeImpl& GetStringArrayDataType()
{
    return GetCowArrayDataType<String>();
}

String GetCompilerVersionText()
{
    // Clang has to be tested first, because it defines __GNUC__ as well and would otherwise be
    // reported as gcc. Version 17.0.6 gives "clang 17.0.6". A null result of the formatting
    // becomes an empty String, which InitModuleVersionInfo treats as lack of memory.
    FormattedString* text = nullptr;
#if defined(__clang__)
    text = FormatText("clang @.@.@", Int(__clang_major__), Int(__clang_minor__), Int(__clang_patchlevel__));
#elif defined(__GNUC__)
    text = FormatText("gcc @.@.@", Int(__GNUC__), Int(__GNUC_MINOR__), Int(__GNUC_PATCHLEVEL__));
#else
    text = FormatText("unknown");
#endif
    return text ? FormattedStringToString(text) : String();
}

// A missing attribute and a value of another type both give an empty list. The result may share
// its array with the record, so a caller has to go through MakeWritable before changing it, as
// RegisterIntern does.
CowArrayRef<String> GetUsedInModule(const DataDictionary& record)
{
    const Data* value = StoredValue(record, g_attributeModuleVersionInfoUsedInModule);
    const void* array = value ? Data::GetPtr(*value, &GetCowArrayDataType<String>()) : nullptr;
    return array ? *static_cast<const CowArrayRef<String>*>(array) : CowArrayRef<String>();
}

// An absent attribute, a value of a type that is not text and a stored empty text all give an
// empty String, so the result alone cannot tell them apart.
String GetModuleVersionInfoText(const DataDictionary& record, const AttributeId& attribute)
{
    const Data* value = StoredValue(record, attribute);
    if (!value)
        return String();
    // Texts come under two types: the built-in records use this unit's static one, while other
    // records may carry the regular String type. The static type is tried first, and the second
    // lookup is made only when that fails and the String type is available.
    const void* text = Data::GetPtr(*value, &g_recordTextType);
    const DataType stringType = PrivateGetCOWRefDataType(COWREF_TYPE::STRING);
    if (!text && stringType.GetPointer())
        text = Data::GetPtr(*value, stringType.GetPointer());
    return text ? *static_cast<const String*>(text) : String();
}

Result<String> GetRegisteringModuleName(const ModuleInfo* module)
{
    // A null module stands for the kernel, and a module without a binary falls back to g_zelvo, so
    // there is always a binary to name.
    const ModuleInfo* owner = module ? module : &g_kernelModule;
    const BinaryRecord* binary = owner->_binary ? owner->_binary : &g_zelvo;
    // A binary registered before its name was stored is named by the id it was registered under.
    Id binaryName = binary->binaryName;
    // Declared outside the block so that the list lives until ToString below has read the name.
    // Copying an Id takes no reference on its text, so an id taken from the list must not outlive
    // it.
    RegisteredModules modules;
    if (binaryName.IsEmpty())
    {
        modules = GetRegisteredModules();
        for (const RegisteredBinary& registered : modules)
        {
            // The search runs through the whole list, so with several matches the last one counts.
            if (registered.binary == binary)
                binaryName = registered.moduleId;
        }
    }
    String name;
    if (!Id::ToString(binaryName, name))
        return OutOfMemory(__LINE__);
    // The last name of the binary name taken as a Url ("core", a module id, or the file of a path).
    Url url;
    // If the name is empty, cannot be taken as a Url or has no last part, the complete name is
    // returned further down.
    if (name.IsPopulated() && url.SetUrl(name, true))
    {
        String last = url.GetName();
        if (last.IsPopulated())
            return last;
    }
    return name;
}

Result<void> StaticModuleVersionInfoImpl::RegisterIntern(const Id& id, const DataDictionary& record,
                                                          ModuleInfo* module)
{
    // Registering an id again replaces the record's content but keeps the list of users. If module
    // A registers an id and then module B does, B's attributes remain with the list A, B; a second
    // registration by B leaves the list as it is.
    RegistryImpl* registry = Registry();
    // The pointer leads into the registry's entry and dangles once that entry is erased. After the
    // erase below it is tested only for null, and the content is taken from previous.
    const auto* existing =
        static_cast<const DataDictionary*>(RegistryImpl::FindEntryValue(registry, id, &GetDataDictionaryDataType()));
    // The old record stays held until the new one is in.
    DataDictionary previous = existing ? *existing : DataDictionary();
    CowArrayRef<String> names = existing ? GetUsedInModule(previous) : CowArrayRef<String>();

    Result<String> name = GetRegisteringModuleName(module);
    if (!name)
        return name.GetError();
    // Each module name appears once in the list, however often the module registers the id.
    Bool listed = false;
    for (const String& known : names.GetBlock())
        listed = listed || known.Compare(name.GetValue()) == COMPARERESULT::EQUAL;
    if (!listed)
    {
        // The array may still be shared with previous. MakeWritable separates it first, so the old
        // record keeps its old list in case it has to be put back.
        BaseArray<String>* writable = names.MakeWritable();
        if (!writable || !writable->Append(name.GetValue()))
            return OutOfMemory(__LINE__);
    }
    // The caller's record is constant, so the list goes into a copy. It replaces any usedinmodule
    // value that the caller supplied.
    DataDictionary fresh = record;
    Result<void> made = SetUsedInModule(fresh, std::move(names));
    if (!made)
        return made;

    // The new record is complete at this point, so every earlier failure has left the registry
    // unchanged. Between this erase and the insert below, the id has no entry.
    if (existing)
    {
        Result<void> erased = RegistryImpl::EraseEntry(registry, id);
        if (!erased)
            return erased;
    }
    Result<void> inserted = Insert(registry, id, fresh, module);
    // After a failed insert the old record is put back. The outcome of that attempt is dropped,
    // and the caller gets the error of the first insert.
    if (!inserted && existing)
        static_cast<void>(Insert(registry, id, previous, module));
    return inserted;
}

// Despite its name it parses no text: it looks up the entry's identifier value and copies out the
// interned id. A missing value passes on the dictionary's error, while a value of another type is
// an illegal state. The result is written only on success.
Result<void> PrivateParseCStringAsType(const DataDictionary& dictionary, InternedId& result)
{
    Result<Data> key = MakeInternedIdData(DESCRIPTION_IDENTIFIER_KEY);
    if (!key)
        return key.GetError();
    Result<Data> value = dictionary.GetData(key.GetValue());
    if (!value)
        return value.GetError();
    const void* id = Data::GetPtr(value.GetValue(), &GetInternedIdDataType());
    if (!id)
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION);
    result = *static_cast<const InternedId*>(id);
    return OK;
}

Result<void> PrivateParseCStringAsString(const DataDictionary& dictionary, String& result)
{
    Result<Data> key = MakeInternedIdData(TRANSLATED_STRING_KEY);
    if (!key)
        return key.GetError();
    Result<Data> value = dictionary.GetData(key.GetValue());
    if (!value)
        return value.GetError();
    // The handle is kept in a local for as long as its record is used in the lookup. If the String
    // type is not available, the lookup is skipped and the call ends in the same illegal state
    // error as for a value of the wrong type.
    const DataType stringType = PrivateGetCOWRefDataType(COWREF_TYPE::STRING);
    const void* text = stringType.GetPointer() ? Data::GetPtr(value.GetValue(), stringType.GetPointer()) : nullptr;
    if (!text)
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION);
    result = *static_cast<const String*>(text);
    return OK;
}

// All descriptions and columns are read before the first line is printed, so a failure there
// returns silently and produces no partial output.
void PrintModuleVersionInfo(Bool table)
{
    const LanguageRef language;
    Result<DataDescription> data = DataDescriptionDatabaseImpl::LoadDescription(Id::FromLiteral("data"), language,
                                                                                MODULEVERSIONINFO_DESCRIPTION_ID);
    if (!data)
        return;
    Result<DataDescription> gui = DataDescriptionDatabaseImpl::LoadDescription(Id::FromLiteral("gui"), language,
                                                                               MODULEVERSIONINFO_DESCRIPTION_ID);
    if (!gui)
        return;
    Result<DataDescription> strings = DataDescriptionDatabaseImpl::LoadDescription(
        STRING_DESCRIPTION_CATEGORY, language, MODULEVERSIONINFO_DESCRIPTION_ID);
    if (!strings)
        return;
    BaseArray<Column> columns;
    if (!ReadColumns(data.GetValue(), strings.GetValue(), columns))
        return;

    PrintLine("Module Information:");
    if (table)
    {
        // The header has a tab after each name, the last one included, just as PrintRecord ends
        // its cells, so both split into the same number of fields.
        String header;
        for (const Column& column : columns)
        {
            if (!header.Append(column.name) || !header.Append(U'\t'))
                return;
        }
        PrintLine(header);
    }
    // Without an iterator only the title, the header of a table and the closing line appear.
    // Entries that do not hold a data dictionary are skipped.
    RegistryIterator* iterator = RegistryImpl::PrivateCreateIterator(Registry());
    for (; iterator && iterator->HasValue(); iterator->MoveToNext())
    {
        if (const auto* record = static_cast<const DataDictionary*>(iterator->GetEntry(&GetDataDictionaryDataType())))
            PrintRecord(*record, columns, table);
    }
    if (iterator)
        iterator->Free();
    // In list mode each record prints its separator in front, so this line closes the last record.
    PrintLine("----");
}

void RunModuleVersionInfoOutput()
{
    // The variable is read in place as a String, which relies on the configuration variable's
    // storage beginning with one. Any change to that type's layout has to be matched here.
    const String& mode = *reinterpret_cast<const String*>(&g_printModuleVersionInfo);
    // Values other than the two modes print nothing.
    if (mode.Compare(StringFromCString("list")) == COMPARERESULT::EQUAL)
        PrintModuleVersionInfo(false);
    else if (mode.Compare(StringFromCString("table")) == COMPARERESULT::EQUAL)
        PrintModuleVersionInfo(true);
}

// ---------------------------------------------------------------------------------------------------------
// The id hash set
// ---------------------------------------------------------------------------------------------------------

Bool IdEntryCompare::IsEqual(const Id& a, const Id& b)
{
    // The id's own shallow match: the words outside the owned-text bit, then the texts from the end.
    return Id::IsEqual(a, b, EQUALITY::SHALLOW);
}

// The returned node belongs to the map. The flag is true only if this call added the node; a
// repeated id gives the node that is already there.
Result<IdHashSetNode*> PrivateHashMapFindIdEntry(IdHashSet& map, const Id& id, UInt64 hash, Bool& created)
{
    created = false;
    if (IdHashSetNode* found = map.FindHashed(id, hash))
        return found;
    IdHashSetNode* node = map.InsertEntry(id, hash, created);
    if (!node)
        return OutOfMemory(__LINE__);
    // The reference is taken on the node's own key, and only for a new node. An id added twice
    // thus has one node and one reference, matching the single release per node in
    // ReleaseIdHashSet.
    if (created)
        static_cast<void>(Id::AddTextReference(node->GetKey()));
    return node;
}

void ReleaseIdHashSet(IdHashSet& map)
{
    // The texts have to be released while the nodes still exist; after Reset nothing would name
    // them any more. A filled set must end here, not just in a plain Reset.
    for (const IdHashSetNode& node : map)
        Id::ReleaseText(node.GetKey());
    map.Reset();
}

// ---------------------------------------------------------------------------------------------------------
// Pairs of a tagged reference and a word
// ---------------------------------------------------------------------------------------------------------

void TaggedRefPair::Release()
{
    // Both members are cleared before anything is released, so a second call finds an empty pair
    // and does nothing.
    const UIntPtr tagged = std::exchange(reference, 0);
    value = 0;
    // An empty pair owns nothing, and a static reference is not counted, so neither reaches the
    // release below.
    if (!tagged || (tagged & STATIC_REFERENCE))
        return;
    // The low four bits carry the tag, so blocks must be aligned to 16 bytes. A word of 0x1004
    // with the static bit clear belongs to the block at 0x1000.
    void* block = reinterpret_cast<void*>(tagged & ~UIntPtr(0xF));
    // The memory is freed only when ReleaseReference reports true; otherwise other holders still
    // use the block.
    if (ReleaseReference(block))
        System::Free(block);
}

// The source comes first here, the reverse of memmove's argument order.
void MoveTaggedRefPairs(TaggedRefPair* source, TaggedRefPair* destination, Int n)
{
    PrivateMoveOverlapping(source, destination, n);
}

TaggedRefPair* AppendTaggedRefPairSpace(BaseArray<TaggedRefPair>& array, Int n, COLLECTION_RESIZE_FLAGS flags)
{
    TaggedRefPair* first = array.AppendSpace(n, flags);
    // The new places are empty pairs, so that a move into them releases nothing.
    if (!first)
        return nullptr;
    // The space is raw memory, so the pairs are constructed in place rather than assigned; an
    // assignment would treat the old bytes as a reference to release.
    for (Int i = 0; i < n; ++i)
        new (first + i) TaggedRefPair();
    // The count is raised only after the construction, so the array never covers unconstructed
    // pairs. When no space could be had, the function has returned before this and leaves the
    // count alone.
    array.PrivateSetCount(array.GetCount() + n);
    return first;
}

} // namespace zelvo

// The listed records cover what the start function works with: the registry it inserts into,
// Strings for names and versions, and the copy-on-write type behind the usedinmodule array. New
// uses of another unit in the start or end function belong in this list too.
ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, &zelvo::InitModuleVersionInfo, &zelvo::FreeModuleVersionInfo,
                      {".configuration"}, {zelvo::g_registryDefinition18, "zelvo/registrybase.h"},
                      {zelvo::StringInterface::_record, "zelvo/string.h"},
                      {zelvo::g_cowReferenceTypeDeclaration, "zelvo/parametric_type.h"})
