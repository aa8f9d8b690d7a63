// The API summary: the service interface net.zelvo.apisummary and ApiSummaryImpl, the collection of the
// frameworks' entities from the object model's index, the text file of the live records, the structured summary
// and its text file, the compatibility check, and the execution job net.zelvo.execution.apisummary.
//
// Cost: every kind is collected by appending the taken entries and sorting once (the groups by framework, the
// entities by id), and the check finds its matches through sorted indexes of the current lists; the results are
// those of inserting one by one and searching linearly. Text is buffered as UTF-8 and written in blocks.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "sys_posix/zelvo/posix_folders.h"
#include "sys_posix/zelvo/posix_path.h"
#include "zelvo/apisummary.h"
#include "zelvo/arrayinterface.h"
#include "zelvo/closurejob.h"
#include "zelvo/configinit.h"
#include "zelvo/dataregistration.h"
#include "zelvo/errorbase.h"
#include "zelvo/madetypes.h"
#include "zelvo/module.h"
#include "zelvo/objectsystem.h"
#include "zelvo/output.h"
#include "zelvo/registrybase.h"
#include "zelvo/sortedids.h"
#include "zelvo/stringconversion.h"

namespace zelvo
{

// Lists the public or all frameworks of the running program with their registered entities, writes
// that list as text, and checks one summary against another. A collection pass copies matching
// records out of the object system's index and groups them by framework. WriteApiSummaries, run by
// the registered job, writes one file straight from those groups, then turns them into nested
// dictionaries and writes a second file from these. The dictionaries map framework id to entity
// kind to a list of entries with properties, and Compare reads two of them. All text goes through
// TextOut, which keeps the first error, into a buffering writer that must be closed before its
// stream.
ZELVO_CONFIG_INT(g_writeAPISummary, 0, 0, 2, Int32(CONFIGURATION_CATEGORY::DEV),
                 "Writes a summary of public API framework entities (value = 1) or all framework entities (value = 2) "
                 "to `User/Documents/apisummary_xxx.txt`. This exposes the function hashes which can be used to map "
                 "functions with ZELVO_ANNOTATION.");

// The interface is declared with the kernel framework's headers; its table starts bound to ApiSummaryImpl.
constinit ApiSummaryInterface::MTable ApiSummaryInterface::_table = []
{
    using ZelvoImplementation = ApiSummaryImpl;
    // The method list macro expands here once per method and again in FillApiSummaryTable, so a
    // method added to the list reaches both tables. As the table is constinit, it holds its
    // entries before dynamic initialization runs.
    return ApiSummaryInterface::MTable{ZELVO_APISUMMARY_METHODS(ZELVO_DETAIL_METHOD_BOUND)};
}();
constinit InterfaceDefinition ApiSummaryInterface::_record =
    MakeStaticInterfaceRecord(APISUMMARY_INTERFACE_ID, ApiSummaryInterface::_methodNames.text,
                              Int(sizeof(ApiSummaryInterface::_methodNames.text)), ApiSummaryInterface::_methodFlags,
                              &ApiSummaryInterface::_table, ApiSummaryInterface::METHOD_COUNT);
// The record itself is constant-initialized; this step enters it as an entity owned by this unit
// and module, which needs the registration owner and therefore has to run at startup.
ZELVO_DETAIL_STATIC_INIT(RegistrationOwner owner = GetZelvoFrameworkRegistrationOwner();
                         InitEntityDeclaration(ApiSummaryInterface::_record, EntityBase::TYPE::NONVIRTUAL_INTERFACE,
                                               APISUMMARY_INTERFACE_ID, *owner.unit, *owner.module))

namespace
{

// The line is handed in by the caller, so the error points at the place that failed and not at
// this helper.
Error OutOfMemory(Int line)
{
    return CreateOutOfMemoryError(SourceLocation{__FILE__, line, nullptr});
}

Error IllegalState(Int line)
{
    return CreateIllegalStateError(SourceLocation{__FILE__, line, nullptr});
}

// ---------------------------------------------------------------------------------------------------------
// Types of the summary's arrays
// ---------------------------------------------------------------------------------------------------------

constinit DataTypeImpl g_entityListType = MakeNativeDataType<CowArrayRef<SummaryEntry>>(Id::FromLiteral(
    "net.zelvo.parametrictype.cowreference<net.zelvo.parametrictype.array<net.zelvo.parametrictype.tuple<"
    "net.zelvo.datatype.id,net.zelvo.datatype.datadictionary>>>"));

// Gives null as long as the kernel's enumeration record is absent or its type id is still the
// uninitialized one. Callers test for null and answer with an illegal state error, because without
// the type a stored kind value can be neither written nor read back.
const DataTypeImpl* ValueKindType()
{
    const StaticDataTypeStorage* storage =
        GetKernelEnumerationStorage(Id::FromLiteral("net.zelvo.datatype.enum.valuekind"));
    if (!storage || storage->_type._id == UNINITIALIZED_TYPE_ID)
        return nullptr;
    return &storage->_type;
}

// ---------------------------------------------------------------------------------------------------------
// Text
// ---------------------------------------------------------------------------------------------------------

// One line at a time into the writer as code points: the pieces are appended to a buffer of code points (texts of
// ids and literals byte by byte while they are ASCII, through String GetUtf32 otherwise, as WriteSummaryText
// converts), and End hands the line to the writer's WriteData. The first error stays and stops every later write.
class TextOut
{
public:
    // The writer is kept by reference and must outlive this object. In the functions here it
    // belongs to a SummaryFile declared earlier in the same scope, so it is destroyed later.
    explicit TextOut(SummaryTextWriter& writer) : _writer(writer) {}

    TextOut& Text(const Char* text) { return Bytes(text, Int(std::strlen(text))); }
    TextOut& IdText(const Id& id) { return Bytes(id.GetText(), id.GetLength()); }
    // The longest Int64, -9223372036854775808, takes 20 characters and a terminating zero, so 24
    // leave room for any value.
    TextOut& Number(Int64 value)
    {
        Char digits[24];
        const Int length = sprintf_safe(digits, Int(sizeof(digits)), "%lld", static_cast<long long>(value));
        return Bytes(digits, length);
    }
    // Does nothing once an error is kept, which lets callers chain many pieces and look at the
    // result once at the end. The decoded code points go behind those already collected for the
    // line.
    TextOut& Str(const String& text)
    {
        if (!_ok)
            return *this;
        Utf32CharArray points;
        Result<void> got = text.GetUtf32(points);
        if (!got)
            Fail(got.GetError());
        else if (!_points.Insert(_points.GetCount(), Block<const Utf32Char>(points.GetFirst(), points.GetCount())))
            Fail(OutOfMemory(__LINE__));
        return *this;
    }
    // Writes the line collected so far.
    TextOut& End()
    {
        // After an earlier error the line is not handed on, but the buffer is still emptied below,
        // so a partly collected line can't run into the next one.
        if (_ok)
        {
            Result<void> written = _writer.WriteData(_points.GetFirst(), _points.GetCount());
            if (!written)
                Fail(written.GetError());
        }
        static_cast<void>(_points.Resize(0));
        return *this;
    }
    // Only the first error is stored. Later ones are mostly consequences of it, and replacing it
    // would hide the cause from GetResult.
    void Fail(Error error)
    {
        if (_ok)
        {
            _ok = false;
            _error = std::move(error);
        }
    }
    Bool Ok() const { return _ok; }
    Result<void> GetResult() const { return _ok ? Result<void>(OK) : Result<void>(_error); }

private:
    // Appends ASCII bytes one by one as code points. At the first byte of 0x80 or more, the whole
    // remainder is decoded in one go and the loop ends. For the bytes 61 C3 A9, 61 is appended
    // directly and C3 A9 goes through Str as one code point. Splitting at that byte is correct
    // because an ASCII byte never lies inside a multi-byte UTF-8 sequence.
    TextOut& Bytes(const Char* text, Int length)
    {
        if (!_ok || length <= 0)
            return *this;
        for (Int i = 0; i < length; ++i)
        {
            if (UChar(text[i]) >= 0x80)
            {
                // UTF-8 beyond ASCII: the String's decoding.
                String rest;
                Result<void> set = rest.SetCString(text + i, length - i);
                if (!set)
                    Fail(set.GetError());
                else
                    Str(rest);
                return *this;
            }
            if (!_points.Append(Utf32Char(UChar(text[i]))))
            {
                Fail(OutOfMemory(__LINE__));
                return *this;
            }
        }
        return *this;
    }

    SummaryTextWriter& _writer;
    // The code points of the current line. End empties it by resizing to zero rather than by
    // replacing the array.
    BaseArray<Utf32Char> _points;
    Bool _ok = true;
    Error _error;
};

// An output stream with its writer, both closed in order at the end.
struct SummaryFile
{
    // The stream is handed to the writer on construction, yet closing the writer only flushes into
    // it. The stream has to be closed separately, and after the writer, or the last buffered block
    // would come too late.
    OutputStreamRef stream;
    // Owned by this struct: raw memory from System::Alloc with the writer constructed in place. It
    // stays null until Open has succeeded, and both Close and the destructor allow for that.
    SummaryTextWriter* writer = nullptr;

    // Mirrors Open: the writer's destructor is called by hand and then the block is freed, since
    // delete would not match System::Alloc. No close error can be reported from here, so the
    // functions that write call Close themselves and look at its result.
    ~SummaryFile()
    {
        if (writer)
        {
            writer->~SummaryTextWriter();
            System::Free(writer);
        }
    }
    [[nodiscard]] Result<void> Open(const Url& url)
    {
        Result<OutputStreamRef> opened = url.OpenOutputStream(OPENSTREAMFLAGS(0));
        if (!opened)
            return opened.GetError();
        stream = opened.GetValue();
        void* block = System::Alloc(Int(sizeof(SummaryTextWriter)), ZELVO_SOURCE_LOCATION);
        if (!block)
            return OutOfMemory(__LINE__);
        writer = new (block) SummaryTextWriter(stream);
        return OK;
    }
    // The writer (CloseOutput), then the stream (Close); the first error.
    [[nodiscard]] Result<void> Close()
    {
        // Both closes run even when the first one fails, so the stream does not stay open because
        // of a failed flush. With both failing, the writer's error is returned, as it came first.
        // A missing writer or stream counts as closed.
        Result<void> closed = writer ? writer->CloseOutput() : Result<void>(OK);
        Result<void> streamClosed = stream ? stream.Close() : Result<void>(OK);
        return closed ? streamClosed : closed;
    }
};

String ValueKindText(UInt64 flags)
{
    return StringInterface::PrivateEnumToString(GetValueKindEnumInfo(), flags);
}

void PrintWriting(const Url& url)
{
    ZELVO_OUTPUT(OUTPUT::DIAGNOSTIC, "Writing API summary to @", url.ToString());
}

// ---------------------------------------------------------------------------------------------------------
// The records
// ---------------------------------------------------------------------------------------------------------

Bool IsTakenFramework(const ModuleInfo* module, Bool onlyPublic)
{
    // A record whose module can't be determined is left out. The framework flag is required in
    // both modes; the public flag matters only when onlyPublic is set.
    if (!module)
        return false;
    const UInt32 flags = module->GetFlags();
    if (!(flags & EntityBase::MODULE_FRAMEWORK))
        return false;
    return !onlyPublic || (flags & EntityBase::MODULE_PUBLIC);
}

// The interface record of a definition: a static interface's index entry is its chosen implementation, whose
// first further link is the interface record.
const InterfaceDefinition* InterfaceRecordOf(const EntityBase& definition)
{
    // The casts here are valid for interface records only. The callers reach this through
    // GetInterfaceMethodIds and GetInterfaceBaseIds, which they use just for the two interface
    // kinds.
    if (definition._kind == EntityBase::TYPE::NONVIRTUAL_INTERFACE && definition._firstLink &&
        definition._firstLink->_kind == EntityBase::TYPE::NONVIRTUAL_INTERFACE)
        return static_cast<const InterfaceDefinition*>(definition._firstLink);
    return static_cast<const InterfaceDefinition*>(&definition);
}

struct DataTypeTraits
{
    UInt64 valueKind = 0;
    Int64 size = 0;
};

// Leaves kind and size at zero when the definition has no data type or the type has no record, so
// such an entity is still listed instead of failing the whole summary. The const_cast is there
// because the lookup takes a non-const record.
DataTypeTraits DataTypeTraitsOf(const EntityBase& definition)
{
    DataTypeTraits traits;
    const DataType* type = GetDefinitionDataType(const_cast<EntityBase&>(definition));
    if (const DataTypeImpl* record = type ? type->GetPointer() : nullptr)
    {
        traits.valueKind = UInt64(record->_valueKind);
        traits.size = Int64(record->_size);
    }
    return traits;
}

Bool MainDefinitionOf(const EntityBase& definition)
{
    const EntityBase* main = definition._secondLink;
    return main && (main->GetFlags() & EntityBase::FLAG_MAIN_DEFINITION);
}

// The sorted ids of a list in place, each once.
void SortUnique(BaseArray<Id>& ids)
{
    // Sorting first puts equal ids next to each other, so comparing with the last kept one finds
    // every duplicate. For b, a, b the sorted array is a, b, b; the third element equals the
    // second and is skipped, kept ends at 2 and the array is cut to a, b. The sorted result is
    // also what FindIdInSortedArray needs.
    SortIds(ids.GetFirst(), ids.GetCount());
    Int kept = 0;
    for (Int i = 0; i < ids.GetCount(); ++i)
    {
        if (kept > 0 && ids[kept - 1] == ids[i])
            continue;
        if (kept != i)
            ids[kept] = ids[i];
        ++kept;
    }
    static_cast<void>(ids.Resize(kept));
}

// ---------------------------------------------------------------------------------------------------------
// The text of one section
// ---------------------------------------------------------------------------------------------------------

void WriteIdList(TextOut& out, const Char* title, const Id* ids, Int count)
{
    // An empty list writes nothing at all, not even its title, so an interface without bases or
    // methods shows no such heading.
    if (count <= 0)
        return;
    out.Text("\t\t\t").Text(title).Text("\n").End();
    for (Int i = 0; i < count; ++i)
        out.Text("\t\t\t\t").IdText(ids[i]).Text("\n").End();
}

void WriteDataTypeLines(TextOut& out, UInt64 valueKind, Int64 size)
{
    out.Text("\t\t\tKind:").Str(ValueKindText(valueKind)).Text("\n").End();
    out.Text("\t\t\tSize:").Number(size).Text("\n").End();
}

void WriteHeader(TextOut& out, const String& version, const Id* frameworks, Int count)
{
    out.Text("API summary of version ").Str(version).Text("\n\nListed Frameworks (").Number(count).Text("):\n\n").End();
    for (Int i = 0; i < count; ++i)
        out.Text("\t").IdText(frameworks[i]).Text("\n").End();
}

void WriteSectionTitle(TextOut& out, const SummaryKind& kind, Int count)
{
    out.Text("\n").Text(kind.title).Text(" (").Number(count).Text("):\n\n").End();
}

// These totals are printed once, after the last section. Only the two interface kinds add to them,
// and they count the listed methods of each interface, not distinct names across interfaces.
void WriteCounters(TextOut& out, Int64 virtualCount, Int64 nonVirtualCount)
{
    out.Text("\n").Number(virtualCount).Text(" virtual methods, ").Number(nonVirtualCount).Text(" non-virtual methods\n").End();
}

// The title carries the number of entities, so the collection must be complete before the first
// line goes out. The two counters belong to the caller and are only added to, because they run
// across the sections of one file.
Result<void> WriteLiveSection(TextOut& out, const SummaryKind& kind, Bool onlyPublic, Int64& virtualCount,
                              Int64& nonVirtualCount)
{
    BaseArray<FrameworkEntityGroup> groups;
    Int count = 0;
    Result<void> collected = CollectFrameworkEntities(kind.kind, onlyPublic, groups, count);
    if (!collected)
        return collected;
    WriteSectionTitle(out, kind, count);
    BaseArray<Id> ids;
    for (const FrameworkEntityGroup& group : groups)
    {
        out.Text("\t").IdText(group.framework).Text("\n").End();
        for (const FrameworkEntity& entity : group.entities)
        {
            out.Text("\t\t").IdText(entity.id).Text("\n").End();
            if (kind.kind == EntityBase::TYPE::DATATYPE)
            {
                const DataTypeTraits traits = DataTypeTraitsOf(*entity.record);
                WriteDataTypeLines(out, traits.valueKind, traits.size);
            }
            else if (kind.kind == EntityBase::TYPE::INTERFACE || kind.kind == EntityBase::TYPE::NONVIRTUAL_INTERFACE)
            {
                const Bool isVirtual = kind.kind == EntityBase::TYPE::INTERFACE;
                if (isVirtual)
                {
                    // The array is reused, and the functions that fill it append.
                    // GetInterfaceBaseIds even sorts the whole array, so leftovers from the
                    // previous entity would be mixed in without this reset.
                    ids.Reset();
                    Result<void> bases = GetInterfaceBaseIds(*entity.record, ids);
                    if (!bases)
                        return bases;
                    WriteIdList(out, "Bases:", ids.GetFirst(), ids.GetCount());
                }
                ids.Reset();
                Result<void> methods = GetInterfaceMethodIds(*entity.record, ids);
                if (!methods)
                    return methods;
                // Method order is part of what CompareEntries checks for virtual interfaces, so
                // their order is shown as declared. For the other interfaces it plays no role, and
                // sorting keeps the text independent of it.
                if (!isVirtual)
                    SortIds(ids.GetFirst(), ids.GetCount());
                WriteIdList(out, "Methods:", ids.GetFirst(), ids.GetCount());
                (isVirtual ? virtualCount : nonVirtualCount) += ids.GetCount();
            }
            // Checked once per entity: the chained writes above can't return an error themselves,
            // and this stops the loops soon after a write failed.
            if (!out.Ok())
                return out.GetResult();
        }
    }
    return out.GetResult();
}

// ---------------------------------------------------------------------------------------------------------
// Summary dictionaries
// ---------------------------------------------------------------------------------------------------------

// The property keys, made once for a whole write or check.
struct PropertyKeys
{
    Data methods;
    Data bases;
    Data valueKind;
    Data size;
    Data mainDefinition;

    // Must succeed before any member is used for a lookup. The first four keys are ids and the
    // last one is a string, so they are made by different functions; BuildEntityList makes its
    // keys by the same functions, which is what lets the lookups find the stored values.
    [[nodiscard]] Result<void> Make()
    {
        const Id ids[] = {SUMMARY_METHODS_KEY, SUMMARY_BASES_KEY, SUMMARY_VALUEKIND_KEY, SUMMARY_SIZE_KEY};
        // The two arrays run in parallel: the key made from ids[i] is stored in *places[i], so a
        // new key has to be inserted at the same position in both and the loop bound raised.
        Data* places[] = {&methods, &bases, &valueKind, &size};
        for (Int i = 0; i < 4; ++i)
        {
            Result<Data> key = MakeSummaryIdKey(ids[i]);
            if (!key)
                return key.GetError();
            *places[i] = std::move(key.GetValue());
        }
        Result<Data> key = MakeSummaryStringKey(SUMMARY_MAIN_DEFINITION_KEY);
        if (!key)
            return key.GetError();
        mainDefinition = std::move(key.GetValue());
        return OK;
    }
};

const Data* Property(const DataDictionary& properties, const Data& key)
{
    return properties.PrivateGetData(key);
}

// The Id array under key: null when the key is absent; false (answered through ok) when it is of another type.
const IdArrayRef* IdArrayProperty(const DataDictionary& properties, const Data& key, Bool& ok)
{
    // ok is only ever set to false here, never back to true. A caller can therefore start with
    // true, read several properties and test once. The pointer returned leads into the dictionary,
    // so it is valid only while that dictionary is alive and unchanged.
    const Data* value = Property(properties, key);
    if (!value)
        return nullptr;
    const auto* array = static_cast<const IdArrayRef*>(Data::GetPtr(*value, &GetCowArrayDataType<Id>()));
    if (!array)
        ok = false;
    return array;
}

// Takes over the ids: the array is moved into a shared array reference, that into a Data value,
// and the value into the dictionary. A failure at any step leaves the caller's array possibly
// emptied, so it is not to be used again.
Result<void> SetIdArrayProperty(DataDictionary& properties, const Id& key, BaseArray<Id>&& ids)
{
    Result<IdArrayRef> array = IdArrayRef::Create(std::move(ids));
    if (!array)
        return array.GetError();
    Result<Data> keyData = MakeSummaryIdKey(key);
    if (!keyData)
        return keyData.GetError();
    Data value;
    Result<void> set = PrivateSetCowArrayData(value, GetCowArrayDataType<Id>(), std::move(array.GetValue()));
    if (!set)
        return set;
    return properties.SetData(std::move(keyData.GetValue()), std::move(value));
}

// type and typeId must name the same type, and value must point to an object of it, since the
// pointer is untyped and can't be checked here.
Result<void> SetPlainProperty(DataDictionary& properties, Data&& key, const DataTypeImpl* type, const Id& typeId,
                              const void* value)
{
    Data data;
    Result<void> set = PrivateSetPlainDataValue(data, type, typeId, value);
    if (!set)
        return set;
    return properties.SetData(std::move(key), std::move(data));
}

// BuildEntityList stores this property only when it is true, so a missing one means false. A value
// that is not a Bool is treated the same way rather than reported.
Bool IsMainDefinitionEntry(const SummaryEntry& entry, const PropertyKeys& keys)
{
    const Data* value = entry.settings.PrivateGetData(keys.mainDefinition);
    const auto* flag = value ? static_cast<const Bool*>(Data::GetPtr(*value, &GetBoolDataType())) : nullptr;
    return flag && *flag;
}

// The framework dictionary stored under a key of the summary; null with ok false for another type.
const DataDictionary* FrameworkDictionary(const DataDictionary& summary, const Id& framework, Bool& ok)
{
    // There are three outcomes: a pointer when the framework is present, null with ok untouched
    // when it is absent, and null with ok false when the key can't be made or the value has
    // another type. Callers that know the framework to be listed treat both null cases as an
    // illegal state.
    Result<Data> key = MakeSummaryIdKey(framework);
    if (!key)
    {
        ok = false;
        return nullptr;
    }
    const Data* value = summary.PrivateGetData(key.GetValue());
    if (!value)
        return nullptr;
    const auto* dictionary = static_cast<const DataDictionary*>(Data::GetPtr(*value, &GetDataDictionaryDataType()));
    if (!dictionary)
        ok = false;
    return dictionary;
}

// BuildSummary leaves out the key of a kind without entities, so presence of the key means there
// is something to list. Callers ask this before GetSummaryEntityList, which treats a missing key
// as an error.
Bool HasKind(const DataDictionary& framework, UInt32 kind)
{
    Result<Data> key = MakeSummaryKindKey(kind);
    return key && framework.PrivateGetData(key.GetValue()) != nullptr;
}

// The text of an id before its last at sign; false for an id without one.
Bool NameBeforeHash(const Id& id, Int& length)
{
    // Scans from the end so that the last at sign decides. For net.x.foo@abc the length becomes 9
    // and the answer is true; for net.x.foo it is the full length, also 9, with false. The two
    // therefore compare as the same name in FindMatch.
    const Char* text = id.GetText();
    for (Int i = id.GetLength() - 1; i >= 0; --i)
    {
        if (text[i] == '@')
        {
            length = i;
            return true;
        }
    }
    length = id.GetLength();
    return false;
}

// A linear search is needed because the methods of a virtual interface are stored in declaration
// order and can't be searched by halving.
Bool ContainsId(const IdArrayRef& list, const Id& id)
{
    for (const Id& item : list.GetBlock())
    {
        if (item == id)
            return true;
    }
    return false;
}

// The counters of a check.
struct CompareCounts
{
    Int frameworks = 0;
    Int entities = 0;
    Int bases = 0;
    Int methods = 0;
    Int dataTypes = 0;

    // Any finding, of whatever sort, makes the check fail. Missing declarations, components and
    // classes never reach these counters, because CompareKind writes them to the secondary report
    // only.
    Bool Any() const { return frameworks + entities + bases + methods + dataTypes > 0; }
};

const SummaryKind& KindInfo(EntityBase::TYPE kind)
{
    for (const SummaryKind& info : SUMMARY_KINDS)
    {
        if (info.kind == kind)
            return info;
    }
    return SUMMARY_KINDS[0];
}

// The match of e in curList: the same id through the sorted index; for virtual interfaces the same name before the
// last at sign (the main definition first, else the last such entry).
const SummaryEntry* FindMatch(const SummaryEntry& e, Block<const SummaryEntry> curList, const BaseArray<Id>& sortedIds,
                              const BaseArray<Int>& order, EntityBase::TYPE kind, const PropertyKeys& keys)
{
    // sortedIds and order are parallel: sortedIds[i] is the id of curList[order[i]]. For a list b,
    // a, b the order is 1, 0, 2 and the sorted ids are a, b, b. A search for b may land on either
    // of the last two, and the scans in both directions then settle on position 0.
    const Int found = FindIdInSortedArray(e.conversionId, sortedIds.GetFirst(), sortedIds.GetCount());
    if (found >= 0)
    {
        // The first entry of the list with that id: the lowest position among equal ids.
        Int first = order[found];
        for (Int i = found - 1; i >= 0 && sortedIds[i] == e.conversionId; --i)
            first = std::min(first, order[i]);
        for (Int i = found + 1; i < sortedIds.GetCount() && sortedIds[i] == e.conversionId; ++i)
            first = std::min(first, order[i]);
        return &curList[first];
    }
    // Only virtual interfaces get a second chance by name. For every other kind a changed id means
    // that the entity is missing.
    if (kind != EntityBase::TYPE::INTERFACE)
        return nullptr;
    Int nameLength = 0;
    if (!NameBeforeHash(e.conversionId, nameLength))
        return nullptr;
    const SummaryEntry* match = nullptr;
    for (const SummaryEntry& c : curList)
    {
        Int length = 0;
        // The answer is ignored on purpose of the comparison: a candidate without an at sign takes
        // part with its whole id as its name. The lengths are compared before memcmp, so no more
        // bytes are read than both names have.
        NameBeforeHash(c.conversionId, length);
        if (length != nameLength || std::memcmp(c.conversionId.GetText(), e.conversionId.GetText(), size_t(length)))
            continue;
        // The match is overwritten by each further entry of that name until a main definition ends
        // the loop, which yields the last entry when none of them is one.
        match = &c;
        if (IsMainDefinitionEntry(c, keys))
            break;
    }
    return match;
}

// Compares one matched pair in one direction: what the reference entry e has must still be in c.
// Additions in c are not findings, except where they shift the methods of a virtual interface.
// Findings are written and counted but are not errors; an error result means unreadable data or a
// failed write.
Result<void> CompareEntries(TextOut& report, const SummaryEntry& e, const SummaryEntry& c, EntityBase::TYPE kind,
                            const Id& f, CompareCounts& counts, const PropertyKeys& keys)
{
    Bool ok = true;
    if (kind == EntityBase::TYPE::INTERFACE)
    {
        const IdArrayRef* eBases = IdArrayProperty(e.settings, keys.bases, ok);
        const IdArrayRef* cBases = IdArrayProperty(c.settings, keys.bases, ok);
        if (!ok)
            return IllegalState(__LINE__);
        // With both arrays present, each lost base is named. With none in c, one line covers them
        // all, yet the counter still rises by their number. If e has no bases there is nothing
        // that could be missing.
        if (eBases && cBases)
        {
            for (const Id& base : eBases->GetBlock())
            {
                if (ContainsId(*cBases, base))
                    continue;
                report.Text("Missing base interface ").IdText(base).Text(" for ").IdText(e.conversionId)
                    .Text(" in framework ").IdText(f).Text("\n").End();
                ++counts.bases;
            }
        }
        else if (eBases)
        {
            report.Text("Missing base interfaces for ").IdText(e.conversionId).Text(" in framework ").IdText(f)
                .Text("\n").End();
            counts.bases += eBases->GetCount();
        }
    }
    if (kind == EntityBase::TYPE::INTERFACE || kind == EntityBase::TYPE::NONVIRTUAL_INTERFACE)
    {
        const IdArrayRef* eMethods = IdArrayProperty(e.settings, keys.methods, ok);
        const IdArrayRef* cMethods = IdArrayProperty(c.settings, keys.methods, ok);
        if (!ok)
            return IllegalState(__LINE__);
        if (eMethods && cMethods)
        {
            Bool missing = false;
            for (const Id& method : eMethods->GetBlock())
            {
                if (ContainsId(*cMethods, method))
                    continue;
                report.Text("Missing method ").IdText(method).Text(" for interface ").IdText(e.conversionId)
                    .Text(" in framework ").IdText(f).Text("\n").End();
                ++counts.methods;
                missing = true;
            }
            // The order is examined only when nothing is missing, since a missing method would
            // shift all later ones and repeat the same cause on many lines. With A, B in e and X,
            // A, B in c, no method is missing, but A and B are both reported, at index 0 and 1.
            // With A, B, X in c there is no finding.
            if (kind == EntityBase::TYPE::INTERFACE && !missing)
            {
                const Block<const Id> eList = eMethods->GetBlock();
                const Block<const Id> cList = cMethods->GetBlock();
                for (Int j = 0; j < eList.GetCount(); ++j)
                {
                    // A position beyond c's list (e holds a method twice) is a finding, read from e alone.
                    if (j < cList.GetCount() && eList[j] == cList[j])
                        continue;
                    report.Text("Wrong method order for ").IdText(eList[j]).Text(" (index ").Number(j)
                        .Text(") of interface ").IdText(e.conversionId).Text(" in framework ").IdText(f).Text("\n")
                        .End();
                    ++counts.methods;
                }
            }
        }
        else if (eMethods)
        {
            report.Text("Missing methods in interface ").IdText(e.conversionId).Text(" in framework ").IdText(f)
                .Text("\n").End();
            counts.methods += eMethods->GetCount();
        }
    }
    if (kind == EntityBase::TYPE::DATATYPE)
    {
        const DataTypeImpl* valueKindType = ValueKindType();
        const Data* eKind = Property(e.settings, keys.valueKind);
        const Data* cKind = Property(c.settings, keys.valueKind);
        // GetPtr gives null when the stored value is not of the type asked for. A null type
        // record, a missing property and a wrong type thus all end in the illegal state below; a
        // data type entry must have both a kind and a size.
        const auto* eFlags = eKind && valueKindType ? static_cast<const UInt64*>(Data::GetPtr(*eKind, valueKindType)) : nullptr;
        const auto* cFlags = cKind && valueKindType ? static_cast<const UInt64*>(Data::GetPtr(*cKind, valueKindType)) : nullptr;
        if (!eFlags || !cFlags)
            return IllegalState(__LINE__);
        // Only the bits in the mask take part, so a change in the others is not a finding. The
        // report also prints the masked values, so the two texts show what was really compared.
        const UInt64 eMasked = *eFlags & SUMMARY_VALUEKIND_MASK;
        const UInt64 cMasked = *cFlags & SUMMARY_VALUEKIND_MASK;
        if (eMasked != cMasked)
        {
            report.Text("VALUEKIND of data type ").IdText(e.conversionId).Text(" has changed from ")
                .Str(ValueKindText(eMasked)).Text(" to ").Str(ValueKindText(cMasked)).Text(" in framework ")
                .IdText(f).Text("\n").End();
            ++counts.dataTypes;
        }
        const DataTypeImpl& int64Type = GetIntegerDataType(INTEGER_TYPE::INT64);
        const Data* eSize = Property(e.settings, keys.size);
        const Data* cSize = Property(c.settings, keys.size);
        const auto* eValue = eSize ? static_cast<const Int64*>(Data::GetPtr(*eSize, &int64Type)) : nullptr;
        const auto* cValue = cSize ? static_cast<const Int64*>(Data::GetPtr(*cSize, &int64Type)) : nullptr;
        if (!eValue || !cValue)
            return IllegalState(__LINE__);
        if (*eValue != *cValue)
        {
            report.Text("Size of data type ").IdText(e.conversionId).Text(" has changed from ").Number(*eValue)
                .Text(" to ").Number(*cValue).Text(" in framework ").IdText(f).Text("\n").End();
            ++counts.dataTypes;
        }
    }
    return report.GetResult();
}

Result<void> CompareKind(TextOut& report, TextOut& secondary, const DataDictionary& refFramework,
                         const DataDictionary& curFramework, EntityBase::TYPE kind, const Id& f, CompareCounts& counts,
                         const PropertyKeys& keys)
{
    // A kind the reference does not have can't have lost anything, so it is skipped even if the
    // current side has it. If the whole kind is gone, one finding stands for all of its entities.
    const UInt32 kindValue = UInt32(kind);
    if (!HasKind(refFramework, kindValue))
        return OK;
    if (!HasKind(curFramework, kindValue))
    {
        report.Text("Missing entity type ").Text(EntityTypeName(kind)).Text(" in framework: ").IdText(f).Text("\n").End();
        ++counts.entities;
        return report.GetResult();
    }
    Result<SummaryEntityList> refList = GetSummaryEntityList(refFramework, kindValue);
    if (!refList)
        return refList.GetError();
    Result<SummaryEntityList> curList = GetSummaryEntityList(curFramework, kindValue);
    if (!curList)
        return curList.GetError();
    const Block<const SummaryEntry> current = curList.GetValue().GetBlock();
    // The sorted index of the current ids with their positions.
    BaseArray<Int> positions;
    if (!positions.Resize(current.GetCount()))
        return OutOfMemory(__LINE__);
    for (Int i = 0; i < current.GetCount(); ++i)
        positions[i] = i;
    // The positions are sorted instead of the entries, because the list is shared and FindMatch
    // has to return an element of it. Building this index once per kind turns the search for each
    // reference entry by id into a binary one.
    std::stable_sort(positions.GetFirst(), positions.GetFirst() + positions.GetCount(),
                     [&](Int a, Int b) { return IdTextLess(current[a].conversionId, current[b].conversionId); });
    BaseArray<Id> sortedIds;
    if (!sortedIds.Resize(current.GetCount()))
        return OutOfMemory(__LINE__);
    // The ids are rebuilt from their raw parts without the owned flag, so they are plain views of
    // texts that curList keeps alive. curList must therefore stay in scope for as long as
    // sortedIds is used.
    for (Int i = 0; i < current.GetCount(); ++i)
        sortedIds[i] = Id{current[positions[i]].conversionId._text, current[positions[i]].conversionId._word & ~Id::OWNED_TEXT};

    Result<void> result = OK;
    for (const SummaryEntry& e : refList.GetValue().GetBlock())
    {
        const SummaryEntry* c = FindMatch(e, current, sortedIds, positions, kind, keys);
        if (!c)
        {
            // For these three kinds a missing entity goes to the secondary report and leaves the
            // counter alone, so it does not make Compare answer false.
            const Bool uncounted = kind == EntityBase::TYPE::DECLARATION || kind == EntityBase::TYPE::COMPONENT ||
                                   kind == EntityBase::TYPE::CLASS;
            TextOut& target = uncounted ? secondary : report;
            target.Text("Missing ").Text(KindInfo(kind).singular).Text(" with id ").IdText(e.conversionId)
                .Text(" in framework ").IdText(f).Text("\n").End();
            if (!uncounted)
                ++counts.entities;
            result = target.GetResult();
        }
        else
            result = CompareEntries(report, e, *c, kind, f, counts, keys);
        if (!result)
            break;
    }
    // The index holds no references of its own.
    for (Id& id : sortedIds)
        id = Id{};
    return result;
}

Result<void> CompareSummaries(TextOut& report, TextOut& secondary, const DataDictionary& reference,
                              const DataDictionary& current, const BaseArray<Id>& frameworks, CompareCounts& counts)
{
    // The keys are made once here and passed down, as they are needed again for each pair of
    // entries.
    PropertyKeys keys;
    Result<void> made = keys.Make();
    if (!made)
        return made;
    Result<BaseArray<Id>> refIds = GetSummaryFrameworkIds(reference);
    if (!refIds)
        return refIds.GetError();
    Result<BaseArray<Id>> curIds = GetSummaryFrameworkIds(current);
    if (!curIds)
        return curIds.GetError();
    for (const Id& f : refIds.GetValue())
    {
        // Only frameworks named by the caller are checked, and frameworks must be sorted for this
        // search to work; GetAllFrameworks returns it that way. Since the loop runs over the
        // reference, a framework that exists only in current is never mentioned.
        if (FindIdInSortedArray(f, frameworks.GetFirst(), frameworks.GetCount()) < 0)
            continue;
        if (FindIdInSortedArray(f, curIds.GetValue().GetFirst(), curIds.GetValue().GetCount()) < 0)
        {
            report.Text("Missing framework: ").IdText(f).Text("\n").End();
            ++counts.frameworks;
            if (!report.Ok())
                return report.GetResult();
            // A missing framework is one finding, and none of its entities are reported on top of
            // it.
            continue;
        }
        Bool ok = true;
        const DataDictionary* refFramework = FrameworkDictionary(reference, f, ok);
        const DataDictionary* curFramework = FrameworkDictionary(current, f, ok);
        if (!ok || !refFramework || !curFramework)
            return IllegalState(__LINE__);
        for (const SummaryKind& kind : SUMMARY_KINDS)
        {
            Result<void> compared = CompareKind(report, secondary, *refFramework, *curFramework, kind.kind, f, counts, keys);
            if (!compared)
                return compared;
        }
    }
    return OK;
}

// ---------------------------------------------------------------------------------------------------------
// The summary's text file
// ---------------------------------------------------------------------------------------------------------

struct SummaryKindCount
{
    Int count = 0;
    Bool ok = true;
};

Result<void> WriteDataSection(TextOut& out, const DataDictionary& summary, const BaseArray<Id>& frameworks,
                              const SummaryKind& kind, Int64& virtualCount, Int64& nonVirtualCount,
                              const PropertyKeys& keys)
{
    // The frameworks are walked twice: first to add up the entities for the title, then to write
    // them. A framework without this kind is skipped in both passes and gets no heading in the
    // section.
    const UInt32 kindValue = UInt32(kind.kind);
    Int count = 0;
    for (const Id& f : frameworks)
    {
        Bool ok = true;
        const DataDictionary* framework = FrameworkDictionary(summary, f, ok);
        if (!ok || !framework)
            return IllegalState(__LINE__);
        if (!HasKind(*framework, kindValue))
            continue;
        Result<SummaryEntityList> list = GetSummaryEntityList(*framework, kindValue);
        if (!list)
            return list.GetError();
        count += list.GetValue().GetCount();
    }
    WriteSectionTitle(out, kind, count);
    for (const Id& f : frameworks)
    {
        Bool ok = true;
        const DataDictionary* framework = FrameworkDictionary(summary, f, ok);
        if (!HasKind(*framework, kindValue))
            continue;
        Result<SummaryEntityList> list = GetSummaryEntityList(*framework, kindValue);
        if (!list)
            return list.GetError();
        out.Text("\t").IdText(f).Text("\n").End();
        for (const SummaryEntry& entry : list.GetValue().GetBlock())
        {
            out.Text("\t\t").IdText(entry.conversionId).Text("\n").End();
            if (kind.kind == EntityBase::TYPE::DATATYPE)
            {
                const DataTypeImpl* valueKindType = ValueKindType();
                const Data* kindData = Property(entry.settings, keys.valueKind);
                const Data* sizeData = Property(entry.settings, keys.size);
                const auto* flags = kindData && valueKindType
                                        ? static_cast<const UInt64*>(Data::GetPtr(*kindData, valueKindType))
                                        : nullptr;
                const auto* size = sizeData ? static_cast<const Int64*>(Data::GetPtr(
                                                  *sizeData, &GetIntegerDataType(INTEGER_TYPE::INT64)))
                                            : nullptr;
                if (!flags || !size)
                    return IllegalState(__LINE__);
                WriteDataTypeLines(out, *flags, *size);
            }
            else if (kind.kind == EntityBase::TYPE::INTERFACE || kind.kind == EntityBase::TYPE::NONVIRTUAL_INTERFACE)
            {
                const Bool isVirtual = kind.kind == EntityBase::TYPE::INTERFACE;
                if (isVirtual)
                {
                    const IdArrayRef* bases = IdArrayProperty(entry.settings, keys.bases, ok);
                    if (!ok)
                        return IllegalState(__LINE__);
                    if (bases)
                        WriteIdList(out, "Bases:", bases->GetBlock().GetFirst(), bases->GetCount());
                }
                const IdArrayRef* methods = IdArrayProperty(entry.settings, keys.methods, ok);
                if (!ok)
                    return IllegalState(__LINE__);
                // BuildEntityList stores no method property for an interface without methods, so
                // null with ok still true is a normal case that writes nothing and adds nothing.
                if (methods)
                {
                    WriteIdList(out, "Methods:", methods->GetBlock().GetFirst(), methods->GetCount());
                    (isVirtual ? virtualCount : nonVirtualCount) += methods->GetCount();
                }
            }
            if (!out.Ok())
                return out.GetResult();
        }
    }
    return out.GetResult();
}

// ---------------------------------------------------------------------------------------------------------
// The execution job
// ---------------------------------------------------------------------------------------------------------

Result<Url> SummaryUrl(const Char* ending)
{
    // The folder comes from a replaceable hook, loaded with acquire so that whatever was written
    // before the hook was installed is visible to the call.
    Result<Url> folder = g_apiSummaryHooks.getOutputFolder.load(std::memory_order_acquire)();
    if (!folder)
        return folder;
    // With the ending .txt and an unknown version the name becomes apisummary_unknown.txt. The
    // endings must differ between the two files of a run, because everything else in the name is
    // the same.
    String name = StringFromCString("apisummary_");
    if (!name.Append(GetApiSummaryVersionText()) || !name.AppendUtf8(ending))
        return OutOfMemory(__LINE__);
    Url url = folder.GetValue();
    Result<void> appended = url.Append(name);
    if (!appended)
        return appended.GetError();
    return url;
}

// The registry entry's callback: it wraps WriteApiSummaries in a job and puts the job into the
// entry's value slot. Nothing is written at this point, only when the job is executed.
Result<void> MakeSummaryJob(EntityDefinition& definition)
{
    Result<JobRef> job = MakeClosureJob(ClosureJob::Closure([]() -> Result<void> { return WriteApiSummaries(); }),
                                        ZELVO_SOURCE_LOCATION);
    if (!job)
        return job.GetError();
    return RegistryEntryDefinition::From(definition)->_valueSlot.SetValue(GetJobRefDataTypeRecord(),
                                                                          std::move(job.GetValue()));
}

// Expands to one assignment per method in the list, so a method of the list that ApiSummaryImpl
// does not have fails to compile.
#define ZELVO_DETAIL_FILL_APISUMMARY_SLOT(NAME, FLAGS, TEXT, ...) table.NAME = &ApiSummaryImpl::NAME;
void FillApiSummaryTable(ApiSummaryInterface::MTable& table)
{
    ZELVO_APISUMMARY_METHODS(ZELVO_DETAIL_FILL_APISUMMARY_SLOT)
}
#undef ZELVO_DETAIL_FILL_APISUMMARY_SLOT

} // namespace

ZELVO_IMPLEMENTATION_REGISTER(g_apiSummaryImplementation, ApiSummaryInterface, FillApiSummaryTable, 0);
ZELVO_DETAIL_STATIC_INIT(g_apiSummaryImplementation._implementationName = "ApiSummaryImpl")

// The registry the job's entry goes into: using it lets its unit start first.
ZELVO_DECLARATION_REGISTER(g_apiSummaryJobRegistry, REGISTRY, "net.zelvo.registry.executionjobs");
ZELVO_REGISTRY_ENTRY_REGISTER(g_apiSummaryJobEntry, "net.zelvo.registry.executionjobs", "net.zelvo.execution.apisummary",
                              &MakeSummaryJob);

// ---------------------------------------------------------------------------------------------------------
// Types, keys, hooks
// ---------------------------------------------------------------------------------------------------------

const DataTypeImpl& GetSummaryEntityListDataType()
{
    return g_entityListType;
}

const DataTypeImpl& GetIdArrayDataType()
{
    return GetCowArrayDataType<Id>();
}

Result<Data> MakeSummaryIdKey(const Id& id)
{
    // The key holds a reference of its own to an owned text.
    Data key;
    // Id is a trivial type, so this copy shares the text without counting it. The reference is
    // added by hand before the key takes the id, and given back if storing fails, or an owned text
    // would lose its balance of references.
    Id held = id;
    if (held.IsOwned())
        static_cast<void>(Id::AddTextReference(held));
    Result<void> set = SetDataValue<Id>(key, held);
    if (!set)
    {
        if (held.IsOwned())
            Id::ReleaseText(held);
        return set.GetError();
    }
    return key;
}

// The number is stored with the UINT32 type. Writers and readers both go through this function, so
// a lookup always presents the type the entry was stored with.
Result<Data> MakeSummaryKindKey(UInt32 kind)
{
    Data key;
    Result<void> set =
        PrivateSetPlainDataValue(key, &GetIntegerDataType(INTEGER_TYPE::UINT32), Id::FromLiteral("uint32"), &kind);
    if (!set)
        return set.GetError();
    return key;
}

Result<Data> MakeSummaryStringKey(const Char* text)
{
    // An empty string is taken as a failed allocation, so text must not be empty.
    String value = StringFromCString(text);
    if (value.IsEmpty())
        return OutOfMemory(__LINE__);
    Data key;
    Result<void> set = SetDataValue<String>(key, std::move(value));
    if (!set)
        return set.GetError();
    return key;
}

namespace ApiSummaryHookDefaults
{
// The default leaves both outputs untouched and returns an error, which GetApiSummaryVersionText
// turns into the text unknown.
Result<void> GetVersion(Int64&, String&)
{
    return CreateFunctionNotImplementedError(ZELVO_SOURCE_LOCATION);
}

String FormatVersionString(Int64 version)
{
    return String::IntToString(version);
}

// The user's documents folder, by the rule of the application's USER_HOME_DIR (user-dirs, the environment,
// $HOME/Documents), which also serves kernel programs without the application object.
Result<Url> GetOutputFolder()
{
    Char documents[4096];
    if (PosixGetDocumentsFolder(documents, Int(sizeof(documents))) == POSIX_FOLDER_SOURCE::NONE)
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "The user's home folder is not known.");
    return EarlyUrlFromSystemPath(documents);
}
} // namespace ApiSummaryHookDefaults

// Constant-initialized, so the hooks can be called even during static initialization. Each pointer
// is loaded on its own, so a reader may see one hook replaced and another still at its default.
constinit ApiSummaryHooks g_apiSummaryHooks{{&ApiSummaryHookDefaults::GetVersion},
                                            {&ApiSummaryHookDefaults::FormatVersionString},
                                            {&ApiSummaryHookDefaults::GetOutputFolder}};

String GetApiSummaryVersionText()
{
    Int64 version = 0;
    String build;
    Result<void> read = g_apiSummaryHooks.getVersion.load(std::memory_order_acquire)(version, build);
    String text;
    if (read)
        text = g_apiSummaryHooks.formatVersionString.load(std::memory_order_acquire)(version);
    // Has no way to fail towards the caller: an unreadable version and an empty formatted text
    // both give unknown, so the file names and headers always have something to show.
    if (!read || text.IsEmpty())
        text = StringFromCString("unknown");
    return text;
}

// ---------------------------------------------------------------------------------------------------------
// The writer
// ---------------------------------------------------------------------------------------------------------

namespace
{
// A threshold, not a limit. The buffer is flushed after the line that reaches it, so a written
// block can be longer than this by up to nearly one line.
constexpr Int WRITER_BLOCK_SIZE = 65536;
} // namespace

Result<void> SummaryTextWriter::WriteData(const Utf32Char* codePoints, Int count)
{
    // A closed writer refuses data instead of buffering it, since after CloseOutput nobody would
    // flush it any more.
    if (_closed)
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "The writer is closed.");
    if (count <= 0)
        return OK;
    BaseArrayInterface destination(_buffer);
    Bool finished = false;
    Result<Int> converted =
        GetUtf8StringEncoding()->ConvertImpl(codePoints, count, destination, STRING_CONVERSION_OPTION, false, finished);
    if (!converted)
        return converted.GetError();
    if (_buffer.GetCount() >= WRITER_BLOCK_SIZE)
        return Flush();
    return OK;
}

Result<void> SummaryTextWriter::Flush()
{
    if (_buffer.GetCount() == 0)
        return OK;
    Result<void> written = _stream.Write(_buffer.GetFirst(), _buffer.GetCount());
    // The buffer is emptied even if the write failed. The lost bytes are not tried again, so the
    // error returned has to be kept, as TextOut does.
    static_cast<void>(_buffer.Resize(0));
    return written;
}

Result<void> SummaryTextWriter::CloseOutput()
{
    if (_closed)
        return OK;
    // Set before the flush, so a second call returns OK without writing, even when the first flush
    // failed. The error is thus seen by the first caller only. The stream itself stays open for
    // SummaryFile to close.
    _closed = true;
    return Flush();
}

Result<void> WriteSummaryText(SummaryTextWriter& writer, const String& text)
{
    Utf32CharArray codePoints;
    Result<void> got = text.GetUtf32(codePoints);
    if (!got)
        return got;
    return writer.WriteData(codePoints.GetFirst(), codePoints.GetCount());
}

// ---------------------------------------------------------------------------------------------------------
// Records of interfaces
// ---------------------------------------------------------------------------------------------------------

Result<void> GetInterfaceMethodIds(const EntityBase& definition, BaseArray<Id>& methods)
{
    const InterfaceDefinition* record = InterfaceRecordOf(definition);
    // The first call, without a destination, only counts the names; the second fills an array of
    // exactly that size. A record without methods returns early and leaves the output as it was.
    Result<Int> counted = ParseMethodNames(*record, nullptr, 0);
    if (!counted)
        return counted.GetError();
    const Int count = counted.GetValue();
    if (count == 0)
        return OK;
    BaseArray<MethodName> names;
    if (!names.Resize(count))
        return OutOfMemory(__LINE__);
    Result<Int> parsed = ParseMethodNames(*record, names.GetFirst(), count);
    if (!parsed)
        return parsed.GetError();
    for (const MethodName& name : names)
    {
        Id id;
        // With copying turned off the id points into the record's own name text, and Init insists
        // on a zero right behind each name. The ids are therefore valid only as long as the
        // record. New ids are appended and keep the order in the record.
        if (!Id::Init(id, name.text, name.length, false) || !methods.Append(id))
            return OutOfMemory(__LINE__);
    }
    return OK;
}

Result<void> GetInterfaceBaseIds(const EntityBase& definition, BaseArray<Id>& bases)
{
    const InterfaceDefinition* record = InterfaceRecordOf(definition);
    for (const EntityBase* base : GetBaseInterfaces(*record))
    {
        if (base && !bases.Append(base->_id))
            return OutOfMemory(__LINE__);
    }
    // The result is sorted and has each base once, so the order in which the bases are found can't
    // show up in the text or the stored array. The sort covers the whole array, including ids that
    // were already in it.
    SortUnique(bases);
    return OK;
}

// ---------------------------------------------------------------------------------------------------------
// Collection
// ---------------------------------------------------------------------------------------------------------

Result<BaseArray<Id>> ApiSummaryImpl::GetAllFrameworks(Bool onlyPublic)
{
    RegisteredModules modules = GetRegisteredModules();
    BaseArray<Id> ids;
    for (const RegisteredBinary& binary : modules)
    {
        // The modules of a binary form a linked list whose head is loaded with acquire, so a
        // module that is visible here is seen with its contents. A framework found in several
        // binaries is appended several times and reduced to one by SortUnique.
        for (const ModuleInfo* module = binary.binary->moduleHead.load(std::memory_order_acquire); module;
             module = static_cast<const ModuleInfo*>(module->_next))
        {
            if (IsTakenFramework(module, onlyPublic) && !ids.Append(module->_id))
                return OutOfMemory(__LINE__);
        }
    }
    SortUnique(ids);
    return ids;
}

namespace
{

void PrintUnreferenced(EntityBase::TYPE kind, const BaseArray<Id>& ids)
{
    for (const Id& id : ids)
        OutputFormattedString(OUTPUT::WARNING | OUTPUT::HEADER,
                              FormatText("Unreferenced @ @", EntityTypeName(kind), id), 95, "api_summary");
}

// One collection pass; the interfaces without definition are handed back in id order instead of printed.
Result<void> CollectKind(EntityBase::TYPE kind, Bool onlyPublic, BaseArray<FrameworkEntityGroup>& groups, Int& count,
                         BaseArray<Id>& unreferenced);

} // namespace

Result<void> CollectFrameworkEntities(EntityBase::TYPE kind, Bool onlyPublic, BaseArray<FrameworkEntityGroup>& groups,
                                      Int& count)
{
    BaseArray<Id> unreferenced;
    Result<void> collected = CollectKind(kind, onlyPublic, groups, count, unreferenced);
    // Runs before the result is looked at, so if the pass fails after the list was handed over,
    // the warnings still appear.
    PrintUnreferenced(kind, unreferenced);
    return collected;
}

namespace
{

// Works in two phases: the callback only copies what it needs while the index is being walked, and
// sorting, grouping and handing back the warnings follow afterwards. On an error groups may be
// partly filled, so callers drop it.
Result<void> CollectKind(EntityBase::TYPE kind, Bool onlyPublic, BaseArray<FrameworkEntityGroup>& groups, Int& count,
                         BaseArray<Id>& unreferenced)
{
    // framework and id are the sort key, record the payload. The id is that of the index entry,
    // while the framework comes from the module that owns the definition, which need not be the
    // one that declared the entity.
    struct Taken
    {
        Id framework;
        Id id;
        const EntityBase* record;
    };
    struct Pass
    {
        BaseArray<Taken> taken;
        BaseArray<Id> unreferenced;
        Bool ok = true;
    } pass;
    groups.Reset();
    count = 0;
    const Bool isInterface = kind == EntityBase::TYPE::INTERFACE || kind == EntityBase::TYPE::NONVIRTUAL_INTERFACE;
    ForEachRegisteredEntity(kind,
                            [&](RegisteredEntity& entry) -> Bool
                            {
                                const EntityBase* definition = entry._firstLink;
                                if (!definition)
                                {
                                    // Only interfaces without a definition are remembered; other
                                    // kinds are passed over silently. No module filter is applied
                                    // here, as there is no definition to take a module from.
                                    // Returning false ends the walk, which happens only when
                                    // memory runs out.
                                    if (isInterface && !pass.unreferenced.Append(entry._id))
                                        pass.ok = false;
                                    return pass.ok;
                                }
                                const ModuleInfo* module = GetModuleOfRecord(definition->_owner);
                                if (!IsTakenFramework(module, onlyPublic))
                                    return true;
                                if (!pass.taken.Append(Taken{module->_id, entry._id, definition}))
                                    pass.ok = false;
                                return pass.ok;
                            });
    if (!pass.ok)
        return OutOfMemory(__LINE__);
    // The lines go out outside the object system's lock, in id order.
    SortIds(pass.unreferenced.GetFirst(), pass.unreferenced.GetCount());
    unreferenced = std::move(pass.unreferenced);

    // Sorting by framework and then by id makes the grouping below a single pass. It has to be
    // stable: records with equal framework and id keep the order of the walk, so the later one is
    // the one that stays.
    std::stable_sort(pass.taken.GetFirst(), pass.taken.GetFirst() + pass.taken.GetCount(),
                     [](const Taken& a, const Taken& b)
                     {
                         const Int order = CompareIdTexts(a.framework, b.framework);
                         return order != 0 ? order < 0 : IdTextLess(a.id, b.id);
                     });
    // Each record either extends the last group or opens a new one, which suffices because of the
    // sort. The records (F2, a), (F1, b), (F1, a) are sorted to (F1, a), (F1, b), (F2, a) and give
    // group F1 with a and b, group F2 with a, and a count of 3.
    for (const Taken& taken : pass.taken)
    {
        ++count;
        if (groups.IsEmpty() || !(groups[groups.GetCount() - 1].framework == taken.framework))
        {
            FrameworkEntityGroup* group = groups.Append();
            if (!group)
                return OutOfMemory(__LINE__);
            group->framework = taken.framework;
        }
        BaseArray<FrameworkEntity>& entities = groups[groups.GetCount() - 1].entities;
        // An id that is there already takes the later record.
        if (!entities.IsEmpty() && entities[entities.GetCount() - 1].id == taken.id)
            entities[entities.GetCount() - 1].record = taken.record;
        else if (!entities.Append(FrameworkEntity{taken.id, taken.record}))
            return OutOfMemory(__LINE__);
    }
    return OK;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// The text file of the live records
// ---------------------------------------------------------------------------------------------------------

Result<void> WriteSummaryFile(const Url& url, const BaseArray<Id>& frameworks, Bool onlyPublic)
{
    PrintWriting(url);
    SummaryFile file;
    Result<void> opened = file.Open(url);
    if (!opened)
        return opened;
    TextOut out(*file.writer);
    WriteHeader(out, GetApiSummaryVersionText(), frameworks.GetFirst(), frameworks.GetCount());
    Int64 virtualCount = 0;
    Int64 nonVirtualCount = 0;
    Result<void> written = out.GetResult();
    // The sections follow the order of SUMMARY_KINDS. After a failure the remaining ones are
    // skipped, but control still reaches the Close below.
    for (const SummaryKind& kind : SUMMARY_KINDS)
    {
        if (!written)
            break;
        written = WriteLiveSection(out, kind, onlyPublic, virtualCount, nonVirtualCount);
    }
    if (written)
    {
        WriteCounters(out, virtualCount, nonVirtualCount);
        written = out.GetResult();
    }
    Result<void> closed = file.Close();
    // A write error wins over a close error, since the latter is usually its consequence. A close
    // error alone must still be returned, because the last buffered block is written only at that
    // point.
    return written ? closed : written;
}

Result<void> WriteApiSummaries()
{
    // With 0 the job does nothing and succeeds, 1 takes only public frameworks and 2 takes all.
    const Int mode = g_writeAPISummary;
    if (mode <= 0)
        return OK;
    const Bool onlyPublic = mode == 1;
    Result<BaseArray<Id>> frameworks = ApiSummaryImpl::GetAllFrameworks(onlyPublic);
    if (!frameworks)
        return frameworks.GetError();
    Result<Url> first = SummaryUrl(".txt");
    if (!first)
        return first.GetError();
    // A failure in the first file ends the run before the second is begun. The first file is
    // written from the live records, the second only from the dictionaries, so the two cover both
    // ways of reading the same entities.
    Result<void> written = WriteSummaryFile(first.GetValue(), frameworks.GetValue(), onlyPublic);
    if (!written)
        return written;
    Result<Url> second = SummaryUrl("_X.txt");
    if (!second)
        return second.GetError();
    Result<DataDictionary> summary = ApiSummaryImpl::BuildSummary(frameworks.GetValue(), onlyPublic);
    if (!summary)
        return summary.GetError();
    return WriteSummaryDataFile(summary.GetValue(), second.GetValue());
}

// ---------------------------------------------------------------------------------------------------------
// Summary data
// ---------------------------------------------------------------------------------------------------------

Result<SummaryEntityList> BuildEntityList(const FrameworkEntityGroup& group, EntityBase::TYPE kind)
{
    BaseArray<SummaryEntry> list;
    for (const FrameworkEntity& entity : group.entities)
    {
        SummaryEntry entry;
        // Init copies the text here, unlike for method names, so the entry owns its id and the
        // summary does not depend on the record it was made from.
        if (!Id::Init(entry.conversionId, entity.id.GetText(), entity.id.GetLength(), true))
            return OutOfMemory(__LINE__);
        DataDictionary& properties = entry.settings;
        // Each kind gets its own properties: data types a kind and a size, virtual interfaces
        // bases and perhaps a main definition mark, both interface kinds their methods. Entities
        // of any other kind are stored with an empty dictionary, so only their id is compared
        // later.
        if (kind == EntityBase::TYPE::DATATYPE)
        {
            const DataTypeTraits traits = DataTypeTraitsOf(*entity.record);
            const DataTypeImpl* valueKindType = ValueKindType();
            if (!valueKindType)
                return IllegalState(__LINE__);
            Result<Data> key = MakeSummaryIdKey(SUMMARY_VALUEKIND_KEY);
            Result<void> set = key ? SetPlainProperty(properties, std::move(key.GetValue()), valueKindType,
                                                      valueKindType->_id, &traits.valueKind)
                                   : Result<void>(key.GetError());
            if (!set)
                return set.GetError();
            key = MakeSummaryIdKey(SUMMARY_SIZE_KEY);
            set = key ? SetPlainProperty(properties, std::move(key.GetValue()),
                                         &GetIntegerDataType(INTEGER_TYPE::INT64), Id::FromLiteral("int64"),
                                         &traits.size)
                      : Result<void>(key.GetError());
            if (!set)
                return set.GetError();
        }
        else if (kind == EntityBase::TYPE::INTERFACE || kind == EntityBase::TYPE::NONVIRTUAL_INTERFACE)
        {
            const Bool isVirtual = kind == EntityBase::TYPE::INTERFACE;
            if (isVirtual)
            {
                if (MainDefinitionOf(*entity.record))
                {
                    Result<Data> key = MakeSummaryStringKey(SUMMARY_MAIN_DEFINITION_KEY);
                    const Bool yes = true;
                    Result<void> set = key ? SetPlainProperty(properties, std::move(key.GetValue()),
                                                              &GetBoolDataType(), Id::FromLiteral("bool"), &yes)
                                           : Result<void>(key.GetError());
                    if (!set)
                        return set.GetError();
                }
                BaseArray<Id> bases;
                Result<void> read = GetInterfaceBaseIds(*entity.record, bases);
                if (read)
                    read = SetIdArrayProperty(properties, SUMMARY_BASES_KEY, std::move(bases));
                if (!read)
                    return read.GetError();
            }
            BaseArray<Id> methods;
            Result<void> read = GetInterfaceMethodIds(*entity.record, methods);
            if (!read)
                return read.GetError();
            // An empty method list is left out, whereas the bases of a virtual interface are
            // stored even when empty. The readers accept a missing property in both cases.
            if (!methods.IsEmpty())
            {
                // Must match WriteLiveSection: declaration order for virtual interfaces, sorted
                // for the rest, so both files list the methods alike.
                if (!isVirtual)
                    SortIds(methods.GetFirst(), methods.GetCount());
                read = SetIdArrayProperty(properties, SUMMARY_METHODS_KEY, std::move(methods));
                if (!read)
                    return read.GetError();
            }
        }
        if (!list.Append(std::move(entry)))
            return OutOfMemory(__LINE__);
    }
    return SummaryEntityList::Create(std::move(list));
}

Result<DataDictionary> ApiSummaryImpl::BuildSummary(const BaseArray<Id>& frameworks, Bool onlyPublic)
{
    // Each kind is collected once; an interface without definition is still reported once for every framework of
    // the argument, at the place where a collection per framework and kind would report it.
    constexpr Int KINDS = Int(std::size(SUMMARY_KINDS));
    // Collecting before the loop over the frameworks means that each kind walks the index once, no
    // matter how many frameworks there are; the loop then only looks up its group.
    BaseArray<FrameworkEntityGroup> groups[KINDS];
    BaseArray<Id> unreferenced[KINDS];
    for (Int k = 0; k < KINDS; ++k)
    {
        Int count = 0;
        Result<void> collected = CollectKind(SUMMARY_KINDS[k].kind, onlyPublic, groups[k], count, unreferenced[k]);
        if (!collected)
            return collected.GetError();
    }
    DataDictionary summary;
    for (const Id& f : frameworks)
    {
        DataDictionary framework;
        for (Int k = 0; k < KINDS; ++k)
        {
            const SummaryKind& kind = SUMMARY_KINDS[k];
            PrintUnreferenced(kind.kind, unreferenced[k]);
            // The groups are sorted by framework id.
            const FrameworkEntityGroup* group = nullptr;
            const FrameworkEntityGroup* first = groups[k].GetFirst();
            const FrameworkEntityGroup* last = first + groups[k].GetCount();
            // lower_bound gives the first group not below f, which may belong to another framework
            // or be the end, so both are tested before it is used. The search relies on
            // CollectKind having sorted the groups in the same id order.
            const FrameworkEntityGroup* found = std::lower_bound(
                first, last, f, [](const FrameworkEntityGroup& g, const Id& id) { return IdTextLess(g.framework, id); });
            if (found != last && found->framework == f)
                group = found;
            if (!group)
                continue;
            Result<SummaryEntityList> list = BuildEntityList(*group, kind.kind);
            if (!list)
                return list.GetError();
            if (list.GetValue().GetCount() == 0)
                continue;
            Result<Data> key = MakeSummaryKindKey(UInt32(kind.kind));
            if (!key)
                return key.GetError();
            Data value;
            Result<void> set = PrivateSetCowArrayData(value, g_entityListType, std::move(list.GetValue()));
            if (set)
                set = framework.SetData(std::move(key.GetValue()), std::move(value));
            if (!set)
                return set.GetError();
        }
        // The framework is entered even when no kind had entities for it. Compare then finds an
        // empty dictionary instead of reporting the whole framework as missing.
        Result<Data> key = MakeSummaryIdKey(f);
        if (!key)
            return key.GetError();
        Data value;
        Result<void> set = value.SetValue(GetDataDictionaryDataType(), std::move(framework));
        if (set)
            set = summary.SetData(std::move(key.GetValue()), std::move(value));
        if (!set)
            return set.GetError();
    }
    return summary;
}

Result<BaseArray<Id>> GetSummaryFrameworkIds(const DataDictionary& summary)
{
    struct Visit
    {
        BaseArray<Id> ids;
        Bool notId = false;
        Bool noMemory = false;
    } visit;
    const DataTypeImpl* idType = GetIdDataTypeOrNull();
    if (!idType)
        return IllegalState(__LINE__);
    // The callback is a lambda without captures with a void pointer beside it, so everything it
    // needs is passed through this struct, which lives until ForEach has returned.
    struct Context
    {
        Visit* visit;
        const DataTypeImpl* idType;
    } context{&visit, idType};
    summary.ForEach(
        [](const Data& key, const Data&, void* argument)
        {
            auto& c = *static_cast<Context*>(argument);
            const auto* id = static_cast<const Id*>(Data::GetPtr(key, c.idType));
            if (!id)
                c.visit->notId = true;
            else if (!c.visit->ids.Append(*id))
                c.visit->noMemory = true;
        },
        &context);
    // The callback can't stop the walk, so it only sets flags that are examined afterwards. A key
    // that is not an id means the dictionary is no summary, and this is reported in preference to
    // a lack of memory.
    if (visit.notId)
        return IllegalState(__LINE__);
    if (visit.noMemory)
        return OutOfMemory(__LINE__);
    // The sort is what allows CompareSummaries to search the result by halving, and it makes the
    // frameworks appear in a fixed order in the second file.
    SortUnique(visit.ids);
    return std::move(visit.ids);
}

Result<SummaryEntityList> GetSummaryEntityList(const DataDictionary& framework, UInt32 kind)
{
    Result<Data> key = MakeSummaryKindKey(kind);
    if (!key)
        return key.GetError();
    const Data* value = framework.PrivateGetData(key.GetValue());
    const auto* list = value ? static_cast<const SummaryEntityList*>(Data::GetPtr(*value, &g_entityListType)) : nullptr;
    // A missing kind and a value of another type give the same error, so HasKind has to be asked
    // first where absence is a normal case.
    if (!list)
        return IllegalState(__LINE__);
    return *list;
}

Result<void> WriteSummaryDataFile(const DataDictionary& summary, const Url& url)
{
    PrintWriting(url);
    SummaryFile file;
    Result<void> opened = file.Open(url);
    if (!opened)
        return opened;
    TextOut out(*file.writer);
    Result<BaseArray<Id>> frameworks = GetSummaryFrameworkIds(summary);
    // From here on errors are collected in written instead of being returned, because the file is
    // open and has to pass through Close at the end. The value of frameworks is touched only while
    // written is still good.
    Result<void> written = frameworks ? Result<void>(OK) : Result<void>(frameworks.GetError());
    PropertyKeys keys;
    if (written)
        written = keys.Make();
    Int64 virtualCount = 0;
    Int64 nonVirtualCount = 0;
    if (written)
    {
        WriteHeader(out, GetApiSummaryVersionText(), frameworks.GetValue().GetFirst(), frameworks.GetValue().GetCount());
        written = out.GetResult();
    }
    for (const SummaryKind& kind : SUMMARY_KINDS)
    {
        if (!written)
            break;
        written = WriteDataSection(out, summary, frameworks.GetValue(), kind, virtualCount, nonVirtualCount, keys);
    }
    if (written)
    {
        WriteCounters(out, virtualCount, nonVirtualCount);
        written = out.GetResult();
    }
    Result<void> closed = file.Close();
    return written ? closed : written;
}

// ---------------------------------------------------------------------------------------------------------
// The compatibility check
// ---------------------------------------------------------------------------------------------------------

Result<Bool> ApiSummaryImpl::Compare(const DataDictionary& reference, const DataDictionary& current,
                                     const BaseArray<Id>& frameworks, const Url& reportUrl,
                                     const Url& secondaryReportUrl)
{
    SummaryFile reportFile;
    Result<void> opened = reportFile.Open(reportUrl);
    if (!opened)
        return opened.GetError();
    SummaryFile secondaryFile;
    opened = secondaryFile.Open(secondaryReportUrl);
    if (!opened)
    {
        // The result is dropped because the error of the second file is the one to report. The
        // explicit call is needed, as the struct's destructor releases the writer without calling
        // Close.
        static_cast<void>(reportFile.Close());
        return opened.GetError();
    }
    TextOut report(*reportFile.writer);
    TextOut secondary(*secondaryFile.writer);
    CompareCounts counts;
    Result<void> compared = CompareSummaries(report, secondary, reference, current, frameworks, counts);
    // The closing line is added only after a complete comparison with findings, so a report
    // without it either has none or belongs to a run that ended in an error.
    if (compared && counts.Any())
    {
        report.Text("Trouble!!\n").End();
        compared = report.GetResult();
    }
    // The secondary writer and stream first, then the report's.
    Result<void> closedSecondary = secondaryFile.Close();
    Result<void> closedReport = reportFile.Close();
    // Both files are closed before any error is returned. The comparison's error comes first, then
    // the close errors in the order of closing.
    if (!compared)
        return compared.GetError();
    if (!closedSecondary)
        return closedSecondary.GetError();
    if (!closedReport)
        return closedReport.GetError();
    // True means that nothing counted was found. Differences are an ordinary answer of false,
    // while an error says that the check could not be carried out.
    return !counts.Any();
}

} // namespace zelvo

// The registry named here is the one that receives the job's entry, so it has to be ready before
// this unit starts.
ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr, {".configuration"},
                      {zelvo::g_apiSummaryJobRegistry, "zelvo/registrybase.h"})
