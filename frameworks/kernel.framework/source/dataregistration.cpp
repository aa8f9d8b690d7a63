// The type-string parser (what DataTypeLib::ParseDataType, ParseMember and ParseInt answer), its work buffer, the
// typed Data setters of Id, String, CString and InternedId values, the lazily made String and CString types, the
// built-in conversions between scalars, colours and identifiers, and the default of the legacy-id hook.
#include "zelvo/dataregistration.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include "builtintypes_p.h"
#include "zelvo/basearray.h"
#include "zelvo/bitset.h"
#include "zelvo/builtinvalues.h"
#include "zelvo/configinit.h"
#include "zelvo/corehooks.h"
#include "zelvo/datadictionary.h"
#include "zelvo/datatype_builder.h"
#include "zelvo/datatypelib.h"
#include "zelvo/datetime.h"
#include "zelvo/delegate.h"
#include "zelvo/errorbase.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/formatargs.h"
#include "zelvo/hashmap.h"
#include "zelvo/internedid.h"
#include "zelvo/job.h"
#include "zelvo/madetypes.h"
#include "zelvo/module.h"
#include "zelvo/objectbase.h"
#include "zelvo/objectsystem.h"
#include "zelvo/parametric_type.h"
#include "zelvo/registrybase.h"
#include "zelvo/streamconversion.h"
#include "zelvo/string.h"
#include "zelvo/stringconversion.h"
#include "zelvo/system.h"
#include "zelvo/timevalue.h"
#include "zelvo/typedvalue.h"

namespace zelvo
{

ZELVO_DECLARATION_REGISTER(g_resultTypeDeclaration, DECLARATION, "net.zelvo.parametrictype.result");
ZELVO_DECLARATION_REGISTER(g_optionalTypeDeclaration, DECLARATION, "net.zelvo.parametrictype.optional");
ZELVO_DECLARATION_REGISTER(g_staticArrayContainerTypeDeclaration, DECLARATION,
                           "net.zelvo.parametrictype.staticarraycontainer");
ZELVO_DECLARATION_REGISTER(g_arrayContainerTypeDeclaration, DECLARATION, "net.zelvo.parametrictype.arraycontainer");
ZELVO_DECLARATION_REGISTER(g_idDataTypeDeclaration, DATATYPE, "net.zelvo.datatype.id");

// The record types give back their run-time tuples and the const Char * type, which go with the parametric type
// sets at the shut-down; the next start describes them again.
void ReleaseRecordTypeMembers();

constinit DataRegistrationHooks g_dataRegistrationHooks{&DataRegistrationHookDefaults::GetBuiltinDataTypeByLegacyId};

namespace
{

SourceLocation Here(Int line)
{
    return SourceLocation{__FILE__, line, nullptr};
}

// ---------------------------------------------------------------------------------------------------------
// Character classes
// ---------------------------------------------------------------------------------------------------------

// Where every type ends; the end position of a successful parse points at one of these.
Bool IsTerminator(Char c)
{
    return c == 0 || c == ' ' || c == ')' || c == ',' || c == '>' || c == '}';
}

// The characters that end an identifier; everything else (".", "(", letters, digits, bytes above 127) belongs
// to it.
Bool EndsIdentifier(Char c)
{
    switch (c)
    {
    case 0:
    case ' ':
    case '&':
    case ')':
    case '*':
    case ',':
    case '-':
    case '<':
    case '>':
    case '?':
    case '[':
    case ']':
    case '}':
        return true;
    default:
        return false;
    }
}

// The letters that stand for a parametric type after a type; the only ones a "-" may precede (the dash that
// instance ids put between an identifier and a letter suffix).
Bool IsLetterPostfix(Char c)
{
    switch (c)
    {
    case 'c':
    case 'C':
    case 'R':
    case 'A':
    case 'U':
    case 'B':
    case 'S':
    case 'O':
        return true;
    default:
        return false;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------------------------------------

// The message with its "@" replaced by text (the text from where the failing construct started).
Error Failure(Int line, const Char* format, const Char* text)
{
    String message = FormattedStringToString(FormatText(format, text));
    return IllegalArgumentErrorWithMessage(Here(line), message);
}

Error MissingClosingAngle(Int line)
{
    return UnexpectedErrorWithMessage(Here(line), "Assertion failed: Condition *pos == '>' not fulfilled. ");
}

Error OutOfMemory(Int line)
{
    return CreateOutOfMemoryError(Here(line));
}

ParsedDataType Failed(Error error)
{
    return ParsedDataType{std::move(error), DataType(), nullptr};
}

// The depth of nested parses on this thread: each ParseDataType counts itself while it runs, which bounds every
// nesting, the one through the parametric types' ParseArguments included.
thread_local Int t_depth = 0;

class DepthScope
{
public:
    DepthScope() { ++t_depth; }
    ~DepthScope() { --t_depth; }
    DepthScope(const DepthScope&) = delete;
    DepthScope& operator=(const DepthScope&) = delete;
    Bool TooDeep() const { return t_depth > TYPE_STRING_DEPTH_LIMIT; }
};

// ---------------------------------------------------------------------------------------------------------
// Lists
// ---------------------------------------------------------------------------------------------------------

using InterfaceList = BaseArray<const EntityBase*, 8, BASEARRAYFLAGS::NONE, ObjectSystemAllocator>;

// The members of one "(" or "{" list; whatever the list still holds is released when it goes.
class MemberList
{
public:
    MemberList() = default;
    MemberList(const MemberList&) = delete;
    MemberList& operator=(const MemberList&) = delete;
    ~MemberList() { Clear(); }

    // False when memory runs out; member is then left to the caller.
    [[nodiscard]] Bool Append(Member&& member)
    {
        Member* place = MemberArray::Grow(_entries, 1, 0);
        if (!place)
            return false;
        new (place) Member(std::move(member));
        _entries.PrivateSetCount(_entries.GetCount() + 1);
        return true;
    }
    void Clear()
    {
        ReleaseMemberArray(_entries.GetFirst(), _entries.GetCount());
        _entries.Flush();
    }
    Block<const Member> GetBlock() const { return Block<const Member>(_entries.GetFirst(), _entries.GetCount()); }

private:
    MemberArray _entries;
};

// The enumerators of one "enum<" list; released like the member lists.
class EnumeratorList
{
public:
    EnumeratorList() = default;
    EnumeratorList(const EnumeratorList&) = delete;
    EnumeratorList& operator=(const EnumeratorList&) = delete;
    ~EnumeratorList()
    {
        IdDataPair::Release(_entries.GetFirst(), _entries.GetCount());
        _entries.Reset();
    }

    // A new empty entry at the end, null when memory runs out.
    [[nodiscard]] IdDataPair* Append()
    {
        IdDataPair* place = IdDataArray::Grow(_entries, 1, 0);
        if (!place)
            return nullptr;
        new (place) IdDataPair();
        _entries.PrivateSetCount(_entries.GetCount() + 1);
        return place;
    }
    Block<const IdDataPair> GetBlock() const
    {
        return Block<const IdDataPair>(_entries.GetFirst(), _entries.GetCount());
    }

private:
    IdDataArray _entries;
};

// Which of the members carry a name.
struct Naming
{
    Bool anyNamed = false;
    Bool anyUnnamed = false;
};
Naming NamingOf(const MemberList& members)
{
    Naming naming;
    for (const Member& member : members.GetBlock())
    {
        if (member.name.IsEmpty())
            naming.anyUnnamed = true;
        else
            naming.anyNamed = true;
    }
    return naming;
}

// ---------------------------------------------------------------------------------------------------------
// Identifiers
// ---------------------------------------------------------------------------------------------------------

// The id of count characters at text: in place when they end the whole text (already zero-terminated), else a
// zero-terminated copy in the buffer. False when the buffer cannot grow.
Bool MakeLookupId(Id& id, ParserBuffer& buffer, const Char* text, Int count)
{
    const Char* terminated = text;
    if (text[count] != 0)
    {
        if (!buffer.Set(text, count))
            return false;
        terminated = buffer.GetText();
    }
    return Id::Init(id, terminated, count, false);
}

// The special types of the library, compared by the id word (length and hash) before the text.
struct SpecialType
{
    Id id;
    // The library's forwarder (its static function pointer).
    const DataType& (*const* get)();
};
const SpecialType SPECIAL_TYPES[] = {
    {Id::FromLiteral("net.zelvo.datatype.generic"), &DataTypeLib::GetGenericType},
    {Id::FromLiteral("net.zelvo.datatype.genericarithmetic"), &DataTypeLib::GetGenericArithmeticType},
    {Id::FromLiteral("void"), &DataTypeLib::GetVoidType},
    {Id::FromLiteral("nullptr"), &DataTypeLib::GetNullptrType},
    {Id::FromLiteral("invalid"), &DataTypeLib::GetInvalidType},
    {Id::FromLiteral("net.zelvo.datatype.datatype"), &DataTypeLib::GetDataTypeType},
    {Id::FromLiteral("net.zelvo.datatype.primarydatatype"), &DataTypeLib::PrivateGetPrimaryDataTypeType},
    {Id::FromLiteral("net.zelvo.datatype.parametrictype"), &DataTypeLib::GetParametricTypeType},
    {Id::FromLiteral("net.zelvo.datatype.componentdescriptor"), &DataTypeLib::GetComponentDescriptorType},
    {Id::FromLiteral("..."), &DataTypeLib::GetEllipsisType},
};

const DataTypeImpl* FindSpecialType(const Id& id)
{
    const UInt64 word = id._word & ~Id::OWNED_TEXT;
    for (const SpecialType& special : SPECIAL_TYPES)
    {
        if ((special.id._word & ~Id::OWNED_TEXT) != word)
            continue;
        if (std::memcmp(special.id.GetText(), id.GetText(), size_t(id.GetLength())) != 0)
            continue;
        // A handle not filled yet matches nothing.
        return (*special.get)().GetPointer();
    }
    return nullptr;
}

Result<DataType> FindNamedType(const Id& id)
{
    if (const DataTypeImpl* special = FindSpecialType(id))
        return DataType(special);
    const auto* handle = static_cast<const DataType*>(RegistryImpl::FindEntryValue(
        RegistryImpl::Find(DATATYPE_REGISTRY_ID), id, DataTypeLib::GetDataTypeType().GetPointer()));
    if (handle && *handle)
        return *handle;
    if (DataType legacy = GetBuiltinDataTypeByLegacyId(id))
        return legacy;
    return CreateUnregisteredDataTypeError(Here(__LINE__), id);
}

// The expansions of the one-letter names of the vector and matrix types.
Id ExpandAlias(const Id& id)
{
    if (id.GetLength() != 1)
        return id;
    switch (id.GetText()[0])
    {
    case 'c':
        return Id::FromLiteral("net.zelvo.parametrictype.col");
    case 'm':
        return Id::FromLiteral("net.zelvo.parametrictype.mat");
    case 's':
        return Id::FromLiteral("net.zelvo.parametrictype.sqmat");
    case 'v':
        return Id::FromLiteral("net.zelvo.parametrictype.vec");
    default:
        return id;
    }
}

const ParametricType* FindParametricType(const Id& id)
{
    const auto* object = static_cast<const ParametricType* const*>(RegistryImpl::FindEntryValue(
        RegistryImpl::Find(PARAMETRIC_TYPE_REGISTRY_ID), id, DataTypeLib::GetParametricTypeType().GetPointer()));
    return object ? *object : nullptr;
}

// ---------------------------------------------------------------------------------------------------------
// The parser
// ---------------------------------------------------------------------------------------------------------

ParsedDataType ParseDataTypeText(const Char* text);

// Reads one member list after its opening character, up to and past the closing one. pos moves along.
Result<void> ReadMemberList(const Char* text, const Char*& pos, Char closing, MemberList& members)
{
    if (*pos == closing)
    {
        ++pos;
        return OK;
    }
    for (;;)
    {
        ParsedDataType parsed = ParseDataTypeText(pos);
        if (parsed.error)
            return parsed.error;
        Member member{std::move(parsed.type), InternedId()};
        pos = parsed.end;
        if (*pos == ' ')
        {
            const Char* name = ++pos;
            while (*pos != 0 && *pos != ')' && *pos != ',' && *pos != '}')
                ++pos;
            if (pos > name)
            {
                Result<void> interned =
                    InternedId::InitFromBlock(member.name, Block<const Char>(name, Int(pos - name)));
                if (!interned)
                    return interned;
            }
        }
        if (!members.Append(std::move(member)))
            return OutOfMemory(__LINE__);
        if (*pos == closing)
        {
            ++pos;
            return OK;
        }
        if (*pos != ',')
            return Failure(__LINE__, "Comma missing in @.", text);
        ++pos;
    }
}

Result<DataType> Instantiate(EntityReference& declaration, Block<const Member> members)
{
    return InstantiateParametricTypeFromHolder(declaration, members);
}

Result<DataType> InstantiateOne(EntityReference& declaration, const DataType& type)
{
    const Member member{type, InternedId()};
    return InstantiateParametricTypeFromHolder(declaration, Block<const Member>(&member, 1));
}

// "(" lists: a tuple, or a function type when "->(" follows.
Result<DataType> ParseParenthesized(const Char* text, const Char*& pos)
{
    MemberList members;
    ++pos;
    Result<void> read = ReadMemberList(text, pos, ')', members);
    if (!read)
        return read.GetError();
    if (!(pos[0] == '-' && pos[1] == '>' && pos[2] == '('))
    {
        Naming naming = NamingOf(members);
        if (naming.anyNamed && naming.anyUnnamed)
            return Failure(__LINE__, "A member name is missing in @.", text);
        return Instantiate(g_tupleParametricTypeDeclaration, members.GetBlock());
    }
    if (NamingOf(members).anyUnnamed)
        return Failure(__LINE__, "A parameter name is missing in @.", text);
    Result<DataType> parameters = Instantiate(g_tupleParametricTypeDeclaration, members.GetBlock());
    if (!parameters)
        return parameters;
    members.Clear();
    pos += 3;
    read = ReadMemberList(text, pos, ')', members);
    if (!read)
        return read.GetError();
    if (NamingOf(members).anyUnnamed)
        return Failure(__LINE__, "A return value name is missing in @.", text);
    Result<DataType> results = Instantiate(g_tupleParametricTypeDeclaration, members.GetBlock());
    if (!results)
        return results;
    const Member function[2] = {{std::move(results).GetValue(), InternedId()},
                                {std::move(parameters).GetValue(), InternedId()}};
    return Instantiate(g_functionParametricTypeDeclaration, Block<const Member>(function, 2));
}

// "{" lists: a container, with "s" or "a" after it the static array container or the array container of it.
Result<DataType> ParseBraced(const Char* text, const Char*& pos)
{
    MemberList members;
    ++pos;
    Result<void> read = ReadMemberList(text, pos, '}', members);
    if (!read)
        return read.GetError();
    Naming naming = NamingOf(members);
    if (naming.anyNamed && naming.anyUnnamed)
        return Failure(__LINE__, "A member name is missing in @.", text);
    Result<DataType> container = Instantiate(g_containerParametricTypeDeclaration, members.GetBlock());
    if (!container)
        return container;
    if (*pos == 's' || *pos == 'a')
    {
        EntityReference& declaration =
            *pos == 's' ? g_staticArrayContainerTypeDeclaration : g_arrayContainerTypeDeclaration;
        ++pos;
        return InstantiateOne(declaration, container.GetValue());
    }
    return container;
}

// "<" lists: the object type of the object interface and the listed interfaces.
Result<DataType> ParseInterfaceSet(const Char* text, const Char*& pos, ParserBuffer& buffer)
{
    InterfaceList interfaces;
    const EntityBase* object = GetVirtualInterfaceReference(Id::FromLiteral("net.zelvo.interface.object"));
    if (!object)
        object = &ObjectInterface::_declaration;
    if (!interfaces.Append(object))
        return OutOfMemory(__LINE__);
    ++pos;
    for (;;)
    {
        const Char* start = pos;
        const Char* at = nullptr;
        while (*pos != 0 && *pos != ',' && *pos != '>')
        {
            if (*pos == '@')
                at = pos;
            ++pos;
        }
        // A method-style suffix "@" and a hash is not part of the id.
        const Char* end = at ? at : pos;
        if (!buffer.Set(start, Int(end - start)))
            return OutOfMemory(__LINE__);
        Id id;
        if (!Id::Init(id, buffer.GetText(), buffer.GetCount(), false))
            return OutOfMemory(__LINE__);
        const EntityBase* interface = GetVirtualInterfaceReference(id);
        if (!interface)
            return Failure(__LINE__, "Virtual interface @ not found.", buffer.GetText());
        if (!interfaces.Append(interface))
            return OutOfMemory(__LINE__);
        if (*pos == ',')
        {
            ++pos;
            continue;
        }
        if (*pos == '>')
        {
            ++pos;
            break;
        }
        return Failure(__LINE__, "Comma missing in @.", text);
    }
    return DataTypeLib::GetDataTypeOfInterfaces(
        Block<const EntityBase* const>(interfaces.GetFirst(), interfaces.GetCount()));
}

// A quoted string after its opening quote, into the buffer; pos ends past the closing quote. A backslash takes
// the next character whatever it is.
Bool ReadQuoted(const Char*& pos, ParserBuffer& buffer, Bool& outOfMemory)
{
    buffer._count = 0;
    outOfMemory = false;
    for (;;)
    {
        Char c = *pos;
        if (c == 0)
            return false;
        if (c == '"')
        {
            ++pos;
            break;
        }
        if (c == '\\')
        {
            c = *++pos;
            if (c == 0)
                return false;
        }
        if (!buffer.Append(c))
        {
            outOfMemory = true;
            return false;
        }
        ++pos;
    }
    if (!buffer.Terminate())
    {
        outOfMemory = true;
        return false;
    }
    return true;
}

// Whether type is the String or CString type; asking makes neither of them.
Bool IsStringType(const DataTypeImpl* type, COWREF_TYPE which);

// The text decoded as UTF-8 into a fresh string, which cannot be made writable only when memory runs out.
Result<void> SetUtf8Text(String& string, Block<const Char> text)
{
    Result<void> set = string.SetCString(text.GetFirst(), text.GetCount());
    if (!set && GetErrorKind(set.GetError()) == CORE_ERROR::NULLPTR)
        return OutOfMemory(__LINE__);
    return set;
}

Result<void> ConvertPlainValue(Data& value, const DataType& underlying, const Char* start, Int count);

// A quoted enumerator value as a value of the underlying type: the text itself for Id, InternedId, CString and
// String; numbers are never quoted; any other type converts the text as a plain value, since the enumeration's
// id quotes the values of all of them.
Result<void> StoreQuotedValue(Data& value, const DataType& underlying, const ParserBuffer& buffer)
{
    const DataTypeImpl* type = underlying.GetPointer();
    Block<const Char> text(buffer.GetText(), buffer.GetCount());
    const DataTypeImpl* idType = GetIdDataTypeOrNull();
    if (idType && type == idType)
    {
        Id id;
        if (!Id::Init(id, text.GetFirst(), text.GetCount(), true))
            return OutOfMemory(__LINE__);
        Result<void> stored = SetDataValue<Id>(value, id);
        if (!stored)
            Id::ReleaseText(id);
        return stored;
    }
    if (type == &GetInternedIdDataType())
    {
        InternedId name;
        Result<void> interned = InternedId::InitFromBlock(name, text);
        if (!interned)
            return interned;
        return SetDataValue<InternedId>(value, std::move(name));
    }
    if (IsStringType(type, COWREF_TYPE::CSTRING))
    {
        Result<CString> string = PrivateCStringFromBlock(text);
        if (!string)
            return string.GetError();
        return SetDataValue<CString>(value, std::move(string).GetValue());
    }
    if (IsStringType(type, COWREF_TYPE::STRING))
    {
        String string;
        Result<void> set = SetUtf8Text(string, text);
        if (!set)
            return set;
        return SetDataValue<String>(value, std::move(string));
    }
    if (type->HasKind(VALUEKIND::INTEGRAL | VALUEKIND::FLOATING_POINT))
        return CreateUnsupportedEnumUnderlyingTypeError(Here(__LINE__), underlying);
    return ConvertPlainValue(value, underlying, text.GetFirst(), text.GetCount());
}

// A plain enumerator value: the characters decoded as UTF-8 and converted to the underlying type.
Result<void> ConvertPlainValue(Data& value, const DataType& underlying, const Char* start, Int count)
{
    String string;
    Result<void> set = SetUtf8Text(string, Block<const Char>(start, count));
    if (!set)
        return set;
    Data converted;
    Result<void> made = Data::Init(converted, underlying);
    if (!made)
        return made;
    const DataTypeImpl* stringType = PrivateGetCOWRefDataType(COWREF_TYPE::STRING).GetPointer();
    Result<void> done = DataTypeImpl::Convert(underlying, converted.GetValueAddress(),
                                              ConstDataPtr{stringType, stringType ? &string : nullptr});
    if (!done)
        return done;
    value = std::move(converted);
    return OK;
}

// "enum<" underlying type, enumerators and ">"; pos stands after the "<" and ends past the ">".
Result<DataType> ParseEnumeration(const Char* text, const Char*& pos, ParserBuffer& buffer)
{
    ParsedDataType parsed = ParseDataTypeText(pos);
    if (parsed.error)
        return parsed.error;
    DataType underlying = std::move(parsed.type);
    // Before any value is made: a value converted into such a type would refer to the parser's own temporaries.
    if (!IsSupportedEnumUnderlyingType(*underlying.GetPointer()))
        return CreateUnsupportedEnumUnderlyingTypeError(Here(__LINE__), underlying);
    pos = parsed.end;
    EnumeratorList enumerators;
    while (*pos == ',')
    {
        ++pos;
        if (*pos != '"')
            return Failure(__LINE__, "Expected \" around the enumerator name in @.", text);
        ++pos;
        Bool outOfMemory = false;
        if (!ReadQuoted(pos, buffer, outOfMemory))
            return outOfMemory ? OutOfMemory(__LINE__) : Failure(__LINE__, "Illegal string in enum type @.", text);
        IdDataPair* entry = enumerators.Append();
        if (!entry)
            return OutOfMemory(__LINE__);
        if (!Id::Init(entry->name, buffer.GetText(), buffer.GetCount(), true))
            return OutOfMemory(__LINE__);
        if (*pos != ':')
            return Failure(__LINE__, "Expected : behind the enumerator name in @.", text);
        ++pos;
        if (*pos == '"')
        {
            ++pos;
            if (!ReadQuoted(pos, buffer, outOfMemory))
                return outOfMemory ? OutOfMemory(__LINE__) : Failure(__LINE__, "Illegal string in enum type @.", text);
            Result<void> stored = StoreQuotedValue(entry->value, underlying, buffer);
            if (!stored)
                return stored.GetError();
        }
        else
        {
            const Char* start = pos;
            while (*pos != 0 && *pos != ',' && *pos != '>')
                ++pos;
            if (*pos == 0)
                return Failure(__LINE__, "Illegal enumerator value in enum type @.", text);
            Result<void> converted = ConvertPlainValue(entry->value, underlying, start, Int(pos - start));
            if (!converted)
                return converted.GetError();
        }
        if (*pos != ',' && *pos != '>')
            return Failure(__LINE__, "Illegal string in enum type @.", text);
    }
    Result<DataType> made = DataTypeLib::GetEnumType(underlying, enumerators.GetBlock());
    if (!made)
        return made;
    if (*pos != '>')
        return MissingClosingAngle(__LINE__);
    ++pos;
    return made;
}

// An identifier: an enumeration, an instance of a parametric type, or a named type.
Result<DataType> ParseIdentifier(const Char* text, const Char*& pos, ParserBuffer& buffer)
{
    const Char* start = pos;
    while (!EndsIdentifier(*pos))
        ++pos;
    Int count = Int(pos - start);
    if (count == 0)
        return Failure(__LINE__, "Empty datatype in @.", text);
    if (*pos == '<')
    {
        if (count == 4 && std::memcmp(start, "enum", 4) == 0)
        {
            ++pos;
            return ParseEnumeration(text, pos, buffer);
        }
        Id id;
        if (!MakeLookupId(id, buffer, start, count))
            return OutOfMemory(__LINE__);
        Id expanded = ExpandAlias(id);
        const ParametricType* parametric = FindParametricType(expanded);
        if (!parametric)
            return CreateUnregisteredParametricTypeError(Here(__LINE__), expanded);
        ParsedDataType parsed = parametric->GetInterface().parseArguments(*parametric, pos + 1, 0);
        if (parsed.error)
            return parsed.error;
        if (!parsed.end || *parsed.end != '>')
            return MissingClosingAngle(__LINE__);
        pos = parsed.end + 1;
        return std::move(parsed.type);
    }
    Id id;
    if (!MakeLookupId(id, buffer, start, count))
        return OutOfMemory(__LINE__);
    return FindNamedType(id);
}

// The postfixes after a construct, applied from left to right; ends at a terminator.
ParsedDataType ApplyPostfixes(const Char* text, const Char* pos, DataType type)
{
    Bool bracketOpen = false;
    Bool arrayCancelled = false;
    for (;;)
    {
        Char c = *pos;
        if (IsTerminator(c))
        {
            if (bracketOpen)
                return Failed(Failure(__LINE__, "Closing ] missing in @.", text));
            return ParsedDataType{Error(), std::move(type), pos};
        }
        EntityReference* declaration = nullptr;
        Int advance = 1;
        switch (c)
        {
        case '&':
            if (pos[1] == '&')
            {
                declaration = &g_rvReferenceTypeDeclaration;
                advance = 2;
            }
            else
                declaration = &g_lvReferenceTypeDeclaration;
            break;
        case '*':
            declaration = &g_pointerTypeDeclaration;
            break;
        case '?':
            declaration = &g_resultTypeDeclaration;
            break;
        case 'c':
            declaration = &g_constTypeDeclaration;
            break;
        case 'C':
            declaration = &g_cowReferenceTypeDeclaration;
            break;
        case 'R':
            declaration = &g_strongReferenceTypeDeclaration;
            break;
        case 'A':
            if (bracketOpen)
            {
                declaration = &g_baseArrayTypeDeclaration;
                arrayCancelled = true;
            }
            else
                declaration = &g_acowReferenceTypeDeclaration;
            break;
        case 'U':
            declaration = &g_uniqueReferenceTypeDeclaration;
            break;
        case 'B':
            declaration = &g_blockTypeDeclaration;
            break;
        case 'S':
            declaration = &g_stridedBlockTypeDeclaration;
            break;
        case 'O':
            declaration = &g_optionalTypeDeclaration;
            break;
        case '[':
            if (bracketOpen)
                return Failed(Failure(__LINE__, "Illegal character in datatype @.", text));
            bracketOpen = true;
            arrayCancelled = false;
            break;
        case ']':
            // A "]" that closes no bracket would otherwise be skipped and name another type.
            if (!bracketOpen)
                return Failed(Failure(__LINE__, "Illegal character in datatype @.", text));
            bracketOpen = false;
            if (!arrayCancelled)
                declaration = &g_arrayTypeDeclaration;
            break;
        case '-':
            // The dash that instance ids write before a letter suffix ("int32-c").
            if (!IsLetterPostfix(pos[1]))
                return Failed(Failure(__LINE__, "Illegal character in datatype @.", text));
            break;
        default:
            // Skipping it would read a bundle or SIMD id as another type.
            return Failed(Failure(__LINE__, "Illegal character in datatype @.", text));
        }
        pos += advance;
        if (!declaration)
            continue;
        Result<DataType> applied = InstantiateOne(*declaration, type);
        if (!applied)
            return Failed(applied.GetError());
        type = std::move(applied).GetValue();
    }
}

ParsedDataType ParseDataTypeText(const Char* text)
{
    if (!text)
        return Failed(CreateNullptrError(Here(__LINE__)));
    DepthScope depth;
    if (depth.TooDeep())
        return Failed(Failure(__LINE__, "Datatype nested deeper than 256 levels in @.", text));
    ParserBuffer buffer;
    const Char* pos = text;
    Result<DataType> construct = DataType();
    switch (*pos)
    {
    case '(':
        construct = ParseParenthesized(text, pos);
        break;
    case '{':
        construct = ParseBraced(text, pos);
        break;
    case '<':
        construct = ParseInterfaceSet(text, pos, buffer);
        break;
    default:
        construct = ParseIdentifier(text, pos, buffer);
        break;
    }
    if (!construct)
        return Failed(construct.GetError());
    return ApplyPostfixes(text, pos, std::move(construct).GetValue());
}

// ---------------------------------------------------------------------------------------------------------
// The lazily made string types
// ---------------------------------------------------------------------------------------------------------

constexpr Id STRING_INTERFACE_IDS[2] = {Id::FromLiteral("net.zelvo.interface.string"),
                                        Id::FromLiteral("net.zelvo.interface.cstring")};
// The made types, each with the one reference its slot holds (so that copies count as usual and the shut-down
// finds them unreferenced once the slot lets go).
constinit std::atomic<const DataTypeImpl*> g_cowRefTypes[2]{};

// The interface type of a string kind, null while it is not registered.
const DataTypeImpl* FindStringInterfaceType(COWREF_TYPE which)
{
    const auto* handle = static_cast<const DataType*>(
        RegistryImpl::FindEntryValue(RegistryImpl::Find(DATATYPE_REGISTRY_ID), STRING_INTERFACE_IDS[Int(which)],
                                     DataTypeLib::GetDataTypeType().GetPointer()));
    return handle ? handle->GetPointer() : nullptr;
}

Bool IsStringType(const DataTypeImpl* type, COWREF_TYPE which)
{
    // Instances are unique per argument: the copy-on-write reference to the interface type is the string type.
    const ParametricType* reference = GetParametricType(g_cowReferenceTypeDeclaration);
    return type && reference && type->_parametricType == reference &&
           type->_elementType.GetPointer() == FindStringInterfaceType(which);
}

// Gives the made types back, so that the next run makes them over its own records.
void ReleaseCowRefTypes()
{
    for (std::atomic<const DataTypeImpl*>& slot : g_cowRefTypes)
    {
        if (const DataTypeImpl* type = slot.exchange(nullptr, std::memory_order_acq_rel))
            static_cast<void>(DataType::Adopt(type));
    }
}

void RemoveColourConversions();
void ReleaseBuiltinConversions();

Result<void> InitDataRegistration()
{
    ReleaseCowRefTypes();
    return InitBuiltinConversions();
}

// The default values that static records got from a start (defined with InitDefaultValueOnce).
void FreeStaticDefaultValues();

void FreeDataRegistration()
{
    RemoveColourConversions();
    ReleaseBuiltinConversions();
    ReleaseCowRefTypes();
    ResetSpecialDataTypes();
    ReleaseRecordTypeMembers();
    FreeStaticDefaultValues();
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// The library's slots
// ---------------------------------------------------------------------------------------------------------

ParsedDataType PrivateParseDataType(const Char* text)
{
    return ParseDataTypeText(text);
}

ParsedMember PrivateParseMember(const Char* text)
{
    ParsedDataType parsed = ParseDataTypeText(text);
    if (parsed.error)
        return ParsedMember{std::move(parsed.error), Member{}, nullptr};
    ParsedMember result{Error(), Member{std::move(parsed.type), InternedId()}, parsed.end};
    if (*parsed.end != ' ')
        return result;
    const Char* name = parsed.end + 1;
    const Char* end = name;
    while (*end != 0 && *end != ',' && *end != '>')
        ++end;
    if (end == name)
        return ParsedMember{Failure(__LINE__, "Invalid member name in @.", text), Member{}, nullptr};
    Result<void> interned = InternedId::InitFromBlock(result.member.name, Block<const Char>(name, Int(end - name)));
    if (!interned)
        return ParsedMember{interned.GetError(), Member{}, nullptr};
    result.end = end;
    return result;
}

ParsedInt PrivateParseInt(const Char* text)
{
    if (!text)
        return ParsedInt{CreateNullptrError(Here(__LINE__)), 0, nullptr};
    constexpr UInt64 LIMIT = UInt64(INT64_MAX);
    UInt64 value = 0;
    const Char* pos = text;
    for (; *pos != 0 && *pos != ',' && *pos != '>'; ++pos)
    {
        UInt64 digit = UInt64(UChar(*pos) - UChar('0'));
        // A value past the largest Int64 would wrap into another number.
        if (digit > 9 || value > (LIMIT - digit) / 10)
            return ParsedInt{Failure(__LINE__, "Invalid argument @, expected number.", text), 0, nullptr};
        value = value * 10 + digit;
    }
    return ParsedInt{Error(), Int64(value), pos};
}

// ---------------------------------------------------------------------------------------------------------
// The work buffer
// ---------------------------------------------------------------------------------------------------------

ParserBuffer::~ParserBuffer()
{
    if (!IsInline())
        System::Free(_data);
}

Char* ParserBuffer::Grow(ParserBuffer& buffer, Int added, Int flags)
{
    if (added < 0 || buffer._count > Id::MAX_LENGTH * 64 - added)
        return nullptr;
    Int needed = buffer._count + added;
    if (needed <= buffer._capacity)
        return buffer._data + buffer._count;
    Int capacity;
    if (flags & EXACT)
        capacity = needed < INLINE_SIZE ? INLINE_SIZE : needed;
    else if (buffer._capacity + added <= INLINE_SIZE)
        capacity = INLINE_SIZE;
    else
    {
        Int grown = buffer._capacity + added;
        Int c = buffer._capacity == 0 ? added : grown + grown / 2;
        capacity = (c + INLINE_SIZE - 1) / INLINE_SIZE * INLINE_SIZE;
        if (capacity < INLINE_SIZE)
            capacity = INLINE_SIZE;
    }
    Char* data;
    if (!buffer.IsInline())
        data = static_cast<Char*>(System::Realloc(buffer._data, capacity, Here(__LINE__)));
    else if (capacity <= INLINE_SIZE)
        data = buffer._inline;
    else
    {
        data = static_cast<Char*>(System::Alloc(capacity, Here(__LINE__)));
        if (data && buffer._capacity > 0)
            std::memcpy(data, buffer._inline, size_t(INLINE_SIZE));
    }
    if (!data)
        return nullptr;
    buffer._data = data;
    buffer._capacity = capacity;
    return data + buffer._count;
}

Bool ParserBuffer::Set(const Char* text, Int count)
{
    _count = 0;
    Char* place = Grow(*this, count + 1);
    if (!place)
        return false;
    std::memcpy(place, text, size_t(count));
    place[count] = 0;
    _count = count;
    return true;
}

Bool ParserBuffer::Append(Char c)
{
    Char* place = Grow(*this, 1);
    if (!place)
        return false;
    *place = c;
    ++_count;
    return true;
}

Bool ParserBuffer::Terminate()
{
    Char* place = Grow(*this, 1);
    if (!place)
        return false;
    *place = 0;
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// The string types and the block helper
// ---------------------------------------------------------------------------------------------------------

DataType PrivateGetCOWRefDataType(COWREF_TYPE which)
{
    std::atomic<const DataTypeImpl*>& slot = g_cowRefTypes[Int(which) & 1];
    const ParametricType* reference = GetParametricType(g_cowReferenceTypeDeclaration);
    // Without what it is made of it is not there (yet, or any more); nothing is remembered, so a later call
    // makes it.
    if (!reference)
        return DataType();
    if (const DataTypeImpl* type = slot.load(std::memory_order_acquire))
        return type->_parametricType == reference ? DataType(type) : DataType();
    const DataTypeImpl* interface = FindStringInterfaceType(which);
    if (!interface)
        return DataType();
    Result<DataType> made = InstantiateLazyParametricType(g_cowReferenceTypeDeclaration, DataType(interface));
    if (!made)
        return DataType();
    DataType type = std::move(made).GetValue();
    const DataTypeImpl* expected = nullptr;
    if (slot.compare_exchange_strong(expected, type.GetPointer(), std::memory_order_acq_rel))
    {
        // The slot keeps the instantiation's reference; the caller gets one of its own.
        const DataTypeImpl* record = type.Disconnect();
        return DataType(record);
    }
    return DataType(expected);
}

Result<CString> PrivateCStringFromBlock(Block<const Char> text)
{
    CString string;
    Result<CStringImpl*> writable = CString::MakeWritable(string);
    if (!writable)
        return PrivateGetNullReturnError(1);
    Result<void> set = string.SetCString(text.GetFirst(), text.GetCount());
    if (!set)
        return PrivateGetNullReturnError(1);
    return string;
}

const DataTypeImpl* PrivateGetDeclaredDataType(EntityReference& declaration)
{
    void* value = declaration.LoadReference();
    if (!value && GetObjectSystemState() != Int32(OBJECT_SYSTEM_STATE::STOPPED))
        value = EntityReference::ResolveValue(declaration, nullptr);
    if (!value)
        return nullptr;
    const DataTypeImpl* type = static_cast<const DataType*>(value)->GetPointer();
    return type == &GetInvalidTypeRecord() ? nullptr : type;
}

const DataTypeImpl* GetIdDataTypeOrNull()
{
    return PrivateGetDeclaredDataType(g_idDataTypeDeclaration);
}

// ---------------------------------------------------------------------------------------------------------
// The typed setters of moved values
// ---------------------------------------------------------------------------------------------------------

namespace
{

// Stores the moved value in the Data: in place when the Data holds the type already (the old value leaves with
// value), else in a fresh Data of the type that replaces the old one. Without the type the Data stays as it is.
template <typename T> Result<void> SetMovedValue(Data& data, const DataTypeImpl* type, T& value)
{
    if (!type)
        return PrivateSetCurrentErrorOfType(Here(__LINE__), 2);
    return PrivateMoveIntoData(data, *type, value);
}

} // namespace

template <> Result<void> SetDataValue<Id>(Data& data, Id value)
{
    Result<void> set = SetMovedValue(data, GetIdDataTypeOrNull(), value);
    // What value holds now is the replaced Id (or the zero Id of a fresh value); on failure it stays the caller's.
    if (set && value.IsOwned())
        Id::ReleaseText(value);
    return set;
}

template <> Result<void> SetDataValue<String>(Data& data, String value)
{
    return SetMovedValue(data, PrivateGetCOWRefDataType(COWREF_TYPE::STRING).GetPointer(), value);
}

template <> Result<void> SetDataValue<CString>(Data& data, CString value)
{
    return SetMovedValue(data, PrivateGetCOWRefDataType(COWREF_TYPE::CSTRING).GetPointer(), value);
}

template <> Result<void> SetDataValue<InternedId>(Data& data, InternedId value)
{
    return SetMovedValue(data, &GetInternedIdDataType(), value);
}

// ---------------------------------------------------------------------------------------------------------
// The built-in data types
// ---------------------------------------------------------------------------------------------------------

static_assert(sizeof(ConfigInit) == 56 && alignof(ConfigInit) == 8, "the configuration record of the table");
static_assert(sizeof(SourceLocation) == 24 && alignof(SourceLocation) == 8, "the source location of the table");
static_assert(sizeof(Member) == 16 && alignof(Member) == 8, "the member of the table");
static_assert(sizeof(LocalDateTime) == 12 && alignof(LocalDateTime) == 4, "the local date-time of the table");
static_assert(sizeof(DelegateBase) == 64, "the delegate of the table");
static_assert(sizeof(BitSet) == 24, "the bit set of the table");
static_assert(sizeof(ConstData) == 32, "the typed value holder of the table");
static_assert(sizeof(ComponentDescriptor) == 520, "the component descriptor: its landed fields and its own super slot");

namespace
{

constexpr VALUEKIND TRIVIAL =
    VALUEKIND::TRIVIALLY_CONSTRUCTIBLE | VALUEKIND::TRIVIALLY_DESTRUCTIBLE | VALUEKIND::TRIVIALLY_COPYABLE;
constexpr VALUEKIND CHARACTER_KIND = VALUEKIND::SCALAR | VALUEKIND::INTEGRAL | VALUEKIND::INT_SIZE_OR_LESS |
                                     VALUEKIND::ZERO_INITIALIZED | VALUEKIND::ORDERED | TRIVIAL |
                                     VALUEKIND::TRIVIALLY_EQUATABLE | VALUEKIND::TRIVIALLY_HASHABLE | VALUEKIND::VALUE;
constexpr VALUEKIND BYTE_KIND = VALUEKIND::SCALAR | VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ZERO_INITIALIZED |
                                VALUEKIND::ORDERED | TRIVIAL | VALUEKIND::TRIVIALLY_EQUATABLE |
                                VALUEKIND::TRIVIALLY_HASHABLE;
constexpr VALUEKIND FLOAT_KIND = VALUEKIND::SCALAR | VALUEKIND::FLOATING_POINT | VALUEKIND::INT_SIZE_OR_LESS |
                                 VALUEKIND::ZERO_INITIALIZED | VALUEKIND::ORDERED | TRIVIAL |
                                 VALUEKIND::TRIVIALLY_HASHABLE | VALUEKIND::VALUE | VALUEKIND::SIGNED;
constexpr VALUEKIND DATAPTR_KIND = VALUEKIND::DATAPTR | VALUEKIND::ZERO_INITIALIZED | VALUEKIND::ORDERED;
constexpr VALUEKIND ALIAS_KIND = VALUEKIND::SOURCE_LEVEL | VALUEKIND::INT_SIZE_OR_LESS | TRIVIAL | VALUEKIND::ABSTRACT;
constexpr VALUEKIND HANDLE_KIND = VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ZERO_INITIALIZED |
                                  VALUEKIND::TRIVIALLY_EQUATABLE | VALUEKIND::TRIVIALLY_HASHABLE;

// A record of the table as it is at load: the fields of its row, the default operations until the unit's initializer
// puts in the type's own, and for the special types that have one the zero block as default value. The records are
// static from the start: the getters hand them out before any handle marks them.
constexpr StaticDataTypeStorage BuiltinStorage(Id id, const Char* declaredName, Int size, Int alignment, VALUEKIND kind,
                                               Bool zeroDefault = false)
{
    DataTypeImpl record{};
    record._id = id;
    record._size = size;
    record._alignment = alignment;
    record._valueKind = kind;
    record._flags = DataTypeImpl::FLAG_STATIC;
    if (zeroDefault)
        record._defaultValue = g_staticZeroBlock;
    DataTypeImpl::SetDefaultOperations(record);
    return StaticDataTypeStorage{
        {0, 0}, declaredName ? MarkedWithSourceName(record) : record, declaredName, &g_kernelModule};
}

template <StaticDataTypeStorage* STORAGE> void DestructStaticDataTypeAtExit()
{
    DataTypeImpl::DestructStatic(STORAGE->_type);
}

// The ids of an entry that owns them, then its value (the handle in a DATATYPE definition's value word, the Data of a
// registry entry record); what the object system's undo has emptied already stays empty.
void DestructEntry(EntityDefinition& definition)
{
    for (Id* id : {&definition._registryId, &definition._entryId})
    {
        if (id->IsOwned())
            Id::ReleaseText(*id);
        *id = Id{};
    }
    if (RegistryEntryDefinition* entry = RegistryEntryDefinition::From(definition))
        Data::Reset(entry->_valueSlot);
    else
        DataType::Reset(*GetDefinitionDataType(definition));
}

template <auto* DEFINITION> void DestructDataTypeEntry()
{
    DestructEntry(*DEFINITION);
}

// The ten special types' handles, in the order ResetSpecialDataTypes visits them.
constinit DataType g_specialHandles[Int(SPECIAL_DATATYPE::COUNT)] = {};

void ReleaseHeldHandle(DataType& handle)
{
    if (handle && !handle->IsStatic())
        handle.Reset();
}

template <SPECIAL_DATATYPE WHICH> void ReleaseHeldDataType()
{
    ReleaseHeldHandle(g_specialHandles[Int(WHICH)]);
}

// The type "const Char *", made on first demand by the first record type that describes a text member. It is a
// counted instance of the pointer type (not a lazily made static one), so that the shut-down gives it back to its
// set with the record types' tuples.
constinit DataType g_constCharPointerType{};

Result<DataType> MakeConstCharPointerType()
{
    Result<DataType> pointer =
        InstantiateParametricTypeFromResult(GetParametricType(g_pointerTypeDeclaration), MakeConstCharType());
    if (pointer && !pointer.GetValue())
        return CreateUnregisteredDataTypeError(Here(__LINE__), Id::FromLiteral("char-c*"));
    return pointer;
}

void ReleaseConstCharPointerType()
{
    if (g_constCharPointerType && !g_constCharPointerType->IsStatic())
        g_constCharPointerType.Reset();
}

// The member types of the record types.
Result<DataType> ConstCharPointerType()
{
    if (!g_constCharPointerType)
    {
        Result<DataType> made = MakeConstCharPointerType();
        if (!made)
            return made;
        g_constCharPointerType = std::move(made).GetValue();
    }
    return g_constCharPointerType;
}

Result<DataType> UInt32Type()
{
    return DataType(&GetIntegerDataType(INTEGER_TYPE::UINT32));
}

Result<DataType> Int64Type()
{
    return DataType(&GetIntegerDataType(INTEGER_TYPE::INT64));
}

Result<DataType> DataTypeType()
{
    const DataType& type = DataTypeLib::GetDataTypeType();
    if (!type)
        return CreateUnregisteredDataTypeError(Here(__LINE__), Id::FromLiteral("net.zelvo.datatype.datatype"));
    return type;
}

Result<DataType> InternedIdType()
{
    return DataType(&GetInternedIdDataType());
}

// One described member of a record type: its name, the maker of its type and where the record holds it.
struct RecordMember
{
    const Char* name;
    Result<DataType> (*type)();
    Int offset;
};

constexpr RecordMember CONFIG_INIT_MEMBERS[] = {
    {"key", &ConstCharPointerType, Int(offsetof(ConfigInit, key))},
    {"helpText", &ConstCharPointerType, Int(offsetof(ConfigInit, help))},
    {"category", &UInt32Type, Int(offsetof(ConfigInit, category))},
};
constexpr RecordMember SOURCE_LOCATION_MEMBERS[] = {
    {"file", &ConstCharPointerType, Int(offsetof(SourceLocation, file))},
    {"lineAndFlags", &Int64Type, Int(offsetof(SourceLocation, _lineAndFlags))},
    {"name", &ConstCharPointerType, Int(offsetof(SourceLocation, name))},
};
constexpr RecordMember MEMBER_MEMBERS[] = {
    {"type", &DataTypeType, Int(offsetof(Member, type))},
    {"name", &InternedIdType, Int(offsetof(Member, name))},
};

// Binds a record type to the run-time tuple of its members.
Result<void> DescribeRecordMembers(DataTypeImpl& record, Block<const RecordMember> described)
{
    constexpr Int MOST = 3;
    Member members[MOST];
    Int offsets[MOST];
    Int count = std::min(described.GetCount(), MOST);
    for (Int i = 0; i < count; ++i)
    {
        Result<DataType> type = described[i].type();
        if (!type)
            return type.GetError();
        members[i].type = std::move(type).GetValue();
        if (!InternedId::InitFromCharPtr(members[i].name, described[i].name, false))
            return PrivateSetCurrentErrorOfType(Here(__LINE__), 0);
        offsets[i] = described[i].offset;
    }
    const ParametricType* tuple = GetParametricType(g_tupleParametricTypeDeclaration);
    if (!tuple)
        return PrivateGetNullReturnError(0);
    Result<DataType> runtime = tuple->Instantiate(Block<const Member>(members, count));
    if (!runtime)
        return runtime.GetError();
    return DataTypeImpl::InitFromRuntimeTuple(record, runtime.GetValue(), Block<const Int>(offsets, count));
}

template <StaticDataTypeStorage* STORAGE> Result<void> ProvideStaticDataType(EntityDefinition& definition)
{
    return ProvideStaticDataTypeOf(definition, STORAGE->_type);
}

template <StaticDataTypeStorage* STORAGE, const RecordMember* MEMBERS, Int COUNT>
Result<void> ProvideRecordType(EntityDefinition& definition)
{
    DataTypeImpl& record = STORAGE->_type;
    Result<void> completed = InitDefaultValueOnce(record);
    if (!completed)
        return completed;
    Result<void> described = DescribeRecordMembers(record, Block<const RecordMember>(MEMBERS, COUNT));
    if (!described)
        return described;
    MakeStaticDataType(*GetDefinitionDataType(definition), record);
    return OK;
}

// The value of a DECLARATION entry: a new reference on the held handle (none for a static type).
template <SPECIAL_DATATYPE WHICH> Result<DataType> ProvideHeldDataType()
{
    return g_specialHandles[Int(WHICH)];
}

// The registration step of a DECLARATION entry: the entry takes the definition's id, the provided type is stored in
// the value slot and registered from there, without an owner.
template <Result<DataType> (*PROVIDER)()> Result<void> RegisterHeldDataType(EntityDefinition& definition)
{
    RegistryEntryDefinition* entry = RegistryEntryDefinition::From(definition);
    if (!entry)
        return CreateIllegalArgumentError(Here(__LINE__));
    if (definition._entryId.GetText() != definition._id.GetText())
    {
        Id::ReleaseText(definition._entryId);
        Id::AddTextReference(definition._id);
        definition._entryId = definition._id;
    }
    Result<DataType> provided = PROVIDER();
    if (!provided)
        return provided.GetError();
    Result<void> stored = PrivateStoreDataTypeInSlot(entry->_valueSlot, provided.GetValue());
    if (!stored)
        return stored;
    const auto* handle =
        static_cast<const DataType*>(Data::GetPtr(entry->_valueSlot, DataTypeLib::GetDataTypeType().GetPointer()));
    return PrivateRegisterDataTypeWithOwner(definition._entryId, handle, nullptr);
}

} // namespace

Result<void> PrivateStoreDataTypeInSlot(Data& slot, DataType& type)
{
    const DataType& handleType = DataTypeLib::GetDataTypeType();
    if (!handleType)
        return CreateStandardError(CORE_ERROR::ILLEGAL_ARGUMENT, Here(__LINE__));
    return slot.SetValue(*handleType, std::move(type));
}

const DataType& GetSpecialDataType(SPECIAL_DATATYPE which)
{
    return g_specialHandles[Int(which)];
}

namespace
{

// The static records whose default value a start made, for the stop to give back (the next start makes them
// again). A record beyond the room keeps its value for the process's life, as every one did before.
constexpr Int STATIC_DEFAULT_ROOM = 256;
constinit DataTypeImpl* g_staticDefaultOwners[STATIC_DEFAULT_ROOM]{};
constinit std::atomic<Int> g_staticDefaultCount{0};

void FreeStaticDefaultValues()
{
    Int count = std::min(g_staticDefaultCount.exchange(0, std::memory_order_acq_rel), STATIC_DEFAULT_ROOM);
    for (Int i = 0; i < count; ++i)
    {
        if (DataTypeImpl* record = std::exchange(g_staticDefaultOwners[i], nullptr))
            DataTypeImpl::FreeDefaultValue(*record);
    }
}

} // namespace

Result<void> InitDefaultValueOnce(DataTypeImpl& record)
{
    if (record._defaultValue || record.HasKind(VALUEKIND::ABSTRACT))
        return OK;
    Result<void> made = DataTypeImpl::InitDefaultValue(record);
    if (made && (record.GetFlags() & DataTypeImpl::FLAG_OWNS_DEFAULT_VALUE))
    {
        Int slot = g_staticDefaultCount.fetch_add(1, std::memory_order_acq_rel);
        if (slot < STATIC_DEFAULT_ROOM)
            g_staticDefaultOwners[slot] = &record;
    }
    return made;
}

Result<void> ProvideStaticDataTypeOf(EntityDefinition& definition, DataTypeImpl& record)
{
    Result<void> completed = InitDefaultValueOnce(record);
    if (!completed)
        return completed;
    MakeStaticDataType(*GetDefinitionDataType(definition), record);
    return OK;
}

void ResetSpecialDataTypes()
{
    for (DataType& handle : g_specialHandles)
    {
        if (handle)
            DataTypeImpl::Reset(const_cast<DataTypeImpl&>(*handle));
        DataType::Reset(handle);
    }
}

// The table, row by row in its order: each record with its at-exit destructor, the special types' handles, the
// definition and entry records with their at-exit handlers.
#define ZELVO_DETAIL_BUILTIN_RECORD(STORAGE, ID, NAME, SIZE, ALIGNMENT, KIND, SETTER, ZERO)                            \
    constinit StaticDataTypeStorage STORAGE = BuiltinStorage(Id::FromLiteral(ID), NAME, SIZE, ALIGNMENT, KIND, ZERO);  \
    ZELVO_DETAIL_STATIC_INIT(SETTER(STORAGE._type))                                                                    \
    AtBinaryExit STORAGE##AtExit{&DestructStaticDataTypeAtExit<&STORAGE>};
#define ZELVO_DETAIL_BUILTIN_ENTRY(DEFINITION, ID, MAKER)                                                              \
    constinit EntityDefinition DEFINITION =                                                                            \
        MakeRecord<EntityDefinition>(EntityBase::TYPE::DATATYPE, Id::FromLiteral(ID), EntityBase::FLAG_DEFINITION);    \
    ZELVO_DETAIL_STATIC_INIT(InitEntityDefinition(DEFINITION, EntityBase::TYPE::DATATYPE, Id::FromLiteral(ID),         \
                                                  ::zelvoFileRegistration.unit, SOURCE_NAME, 0);                       \
                             DEFINITION._maker = MAKER; DEFINITION._publisher = &RegisterDefinedDataType;              \
                             DEFINITION._registryId = DATATYPE_REGISTRY_ID)                                            \
    AtBinaryExit DEFINITION##AtExit{&DestructDataTypeEntry<&DEFINITION>};
#define ZELVO_DETAIL_BUILTIN_TYPE(STORAGE, DEFINITION, ID, NAME, SIZE, ALIGNMENT, KIND, SETTER)                        \
    ZELVO_DETAIL_BUILTIN_RECORD(STORAGE, ID, NAME, SIZE, ALIGNMENT, KIND, SETTER, false)                               \
    ZELVO_DETAIL_BUILTIN_ENTRY(DEFINITION, ID, &ProvideStaticDataType<&STORAGE>)
#define ZELVO_DETAIL_BUILTIN_HANDLE(RECORD, WHICH)                                                                     \
    ZELVO_DETAIL_STATIC_INIT(MakeStaticDataType(g_specialHandles[Int(WHICH)], RECORD))                                 \
    AtBinaryExit ZELVO_DETAIL_UNIQUE(zelvoHeldHandleAtExit_){&ReleaseHeldDataType<WHICH>};
#define ZELVO_DETAIL_BUILTIN_DECLARATION(DEFINITION, ID, WHICH)                                                        \
    constinit RegistryEntryDefinition DEFINITION = MakeRecord<RegistryEntryDefinition>(                                \
        EntityBase::TYPE::DECLARATION, Id::FromLiteral(ID), EntityBase::FLAG_DEFINITION | ENTITY_FLAG_REGISTRY_ENTRY); \
    ZELVO_DETAIL_STATIC_INIT(InitEntityDefinition(DEFINITION, EntityBase::TYPE::DECLARATION, Id::FromLiteral(ID),      \
                                                  ::zelvoFileRegistration.unit, SOURCE_NAME,                           \
                                                  ENTITY_FLAG_REGISTRY_ENTRY | EntityBase::FLAG_SELF_TEST);            \
                             DEFINITION._registryId = DATATYPE_REGISTRY_ID;                                            \
                             DEFINITION._publisher = &RegisterHeldDataType<&ProvideHeldDataType<WHICH>>)               \
    AtBinaryExit DEFINITION##AtExit{&DestructDataTypeEntry<&DEFINITION>};

namespace
{

// The source file name of the unit's definition records (the first one names the unit).
constexpr const Char* SOURCE_NAME = "dataregistration";

// Rows 33 and 42 are the type core's records, which name the handle type and the invalid type before the library
// starts; here they get the table's operations and default value.
void BringToTable(DataTypeImpl& record, void (*setter)(DataTypeImpl&))
{
    setter(record);
    record._defaultValue = g_staticZeroBlock;
}

void DestructDataTypeValueRecordAtExit()
{
    DataTypeImpl::DestructStatic(GetDataTypeValueRecord());
}

void DestructInvalidTypeRecordAtExit()
{
    DataTypeImpl::DestructStatic(GetInvalidTypeRecord());
}

} // namespace

namespace
{

ZELVO_DETAIL_BUILTIN_TYPE(g_utf16CharStorage, g_utf16CharDefinition, "utf16char", "zelvo::Utf16Char", 2, 2,
                          CHARACTER_KIND, SetUtf16CharOperations)
ZELVO_DETAIL_BUILTIN_TYPE(g_utf32CharStorage, g_utf32CharDefinition, "utf32char", "zelvo::Utf32Char", 4, 4,
                          CHARACTER_KIND, SetUtf32CharOperations)
ZELVO_DETAIL_BUILTIN_TYPE(g_identVoidStorage, g_identVoidDefinition, "net.zelvo.ident_void", "zelvo::IDENT_VOID", 1, 1,
                          VALUEKIND::INT_SIZE_OR_LESS | TRIVIAL, SetIdentVoidOperations)
ZELVO_DETAIL_BUILTIN_TYPE(g_byteStorage, g_byteDefinition, "byte", "zelvo::Byte", 1, 1, BYTE_KIND, SetByteOperations)
ZELVO_DETAIL_BUILTIN_TYPE(g_idStorage, g_idDefinition, "net.zelvo.datatype.id", "zelvo::Id", 16, 8, VALUEKIND::ORDERED,
                          SetIdOperations)
ZELVO_DETAIL_BUILTIN_TYPE(g_literalIdStorage, g_literalIdDefinition, "net.zelvo.datatype.literalid", "zelvo::LiteralId",
                          16, 8, VALUEKIND::ORDERED | VALUEKIND::TRIVIALLY_DESTRUCTIBLE | VALUEKIND::TRIVIALLY_COPYABLE,
                          SetLiteralIdOperations)
ZELVO_DETAIL_BUILTIN_TYPE(g_internedIdStorage, g_internedIdDefinition, "net.zelvo.datatype.internedid",
                          "zelvo::InternedId", 8, 8,
                          VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ZERO_INITIALIZED | VALUEKIND::ORDERED |
                              VALUEKIND::TRIVIALLY_EQUATABLE,
                          SetInternedIdOperations)
ZELVO_DETAIL_BUILTIN_TYPE(g_dataStorage, g_dataDefinition, "net.zelvo.datatype.data", "zelvo::Data", 16, 8,
                          VALUEKIND::DATA | VALUEKIND::ORDERED, SetDataOperations)
ZELVO_DETAIL_BUILTIN_TYPE(g_constDataPtrStorage, g_constDataPtrDefinition, "net.zelvo.datatype.constdataptr",
                          "zelvo::ConstDataPtr", 16, 8, DATAPTR_KIND, SetConstDataPtrOperations)
ZELVO_DETAIL_BUILTIN_TYPE(g_trivialDataPtrStorage, g_trivialDataPtrDefinition, "net.zelvo.datatype.trivialdataptr",
                          "zelvo::TrivialDataPtr", 16, 8, TRIVIAL, SetTrivialDataPtrOperations)
ZELVO_DETAIL_BUILTIN_TYPE(g_dataPtrStorage, g_dataPtrDefinition, "net.zelvo.datatype.dataptr", "zelvo::DataPtr", 16, 8,
                          DATAPTR_KIND, SetDataPtrOperations)
ZELVO_DETAIL_BUILTIN_TYPE(g_moveDataPtrStorage, g_moveDataPtrDefinition, "net.zelvo.datatype.movedataptr",
                          "zelvo::MoveDataPtr", 16, 8, DATAPTR_KIND, SetConstDataPtrOperations)
ZELVO_DETAIL_BUILTIN_TYPE(g_forwardingDataPtrStorage, g_forwardingDataPtrDefinition,
                          "net.zelvo.datatype.forwardingdataptr", "zelvo::ForwardingDataPtr", 24, 8,
                          VALUEKIND::DATAPTR | VALUEKIND::ZERO_INITIALIZED, SetForwardingDataPtrOperations)
ZELVO_DETAIL_BUILTIN_TYPE(g_constDataStorage, g_constDataDefinition, "net.zelvo.datatype.constdata", "zelvo::ConstData",
                          Int(sizeof(ConstData)), 8,
                          VALUEKIND::DATA | VALUEKIND::DATAPTR | VALUEKIND::ZERO_INITIALIZED | VALUEKIND::ORDERED,
                          SetConstDataOperations)
ZELVO_DETAIL_BUILTIN_TYPE(g_float32Storage, g_float32Definition, "float32", "zelvo::Float32", 4, 4, FLOAT_KIND,
                          SetFloat32Operations)
ZELVO_DETAIL_BUILTIN_TYPE(g_float64Storage, g_float64Definition, "float64", "zelvo::Float64", 8, 8, FLOAT_KIND,
                          SetFloat64Operations)
ZELVO_DETAIL_BUILTIN_TYPE(g_timeValueStorage, g_timeValueDefinition, "net.zelvo.datatype.timevalue", "zelvo::TimeValue",
                          8, 8,
                          VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ZERO_INITIALIZED | VALUEKIND::ORDERED |
                              VALUEKIND::TRIVIALLY_DESTRUCTIBLE | VALUEKIND::TRIVIALLY_HASHABLE,
                          SetTimeValueOperations)
ZELVO_DETAIL_BUILTIN_TYPE(g_bytesValueStorage, g_bytesValueDefinition, "net.zelvo.datatype.bytesvalue",
                          "zelvo::BytesValue", 8, 8,
                          VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ORDERED | VALUEKIND::TRIVIALLY_DESTRUCTIBLE,
                          SetBytesValueOperations)
ZELVO_DETAIL_BUILTIN_TYPE(g_boolStorage, g_boolDefinition, "bool", "zelvo::Bool", 1, 1, CHARACTER_KIND,
                          SetBoolOperations)
ZELVO_DETAIL_BUILTIN_TYPE(g_delegateBaseStorage, g_delegateBaseDefinition, "net.zelvo.datatype.delegatebase",
                          "zelvo::DelegateBase", Int(sizeof(DelegateBase)), 8, VALUEKIND::NONE,
                          SetDelegateBaseOperations)
ZELVO_DETAIL_BUILTIN_TYPE(g_universalDateTimeStorage, g_universalDateTimeDefinition,
                          "net.zelvo.datatype.universaldatetime", "zelvo::UniversalDateTime", 8, 8,
                          VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ORDERED | VALUEKIND::TRIVIALLY_DESTRUCTIBLE |
                              VALUEKIND::TRIVIALLY_COPYABLE | VALUEKIND::TRIVIALLY_HASHABLE,
                          SetUniversalDateTimeOperations)
ZELVO_DETAIL_BUILTIN_TYPE(g_localDateTimeStorage, g_localDateTimeDefinition, "net.zelvo.datatype.localdatetime",
                          "zelvo::LocalDateTime", Int(sizeof(LocalDateTime)), Int(alignof(LocalDateTime)),
                          VALUEKIND::TRIVIALLY_DESTRUCTIBLE | VALUEKIND::TRIVIALLY_COPYABLE, SetLocalDateTimeOperations)
ZELVO_DETAIL_BUILTIN_RECORD(g_configInitStorage, "net.zelvo.datatype.configinit", "zelvo::ConfigInit",
                            Int(sizeof(ConfigInit)), 8, VALUEKIND::STRUCT | TRIVIAL, SetConfigInitOperations, false)
ZELVO_DETAIL_BUILTIN_ENTRY(g_configInitDefinition, "net.zelvo.datatype.configinit",
                           (&ProvideRecordType<&g_configInitStorage, CONFIG_INIT_MEMBERS, 3>))
ZELVO_DETAIL_BUILTIN_TYPE(g_jobStorage, g_jobDefinition, "net.zelvo.datatype.job", "zelvo::JobRef", 8, 8,
                          VALUEKIND::REF_OR_POINTER | VALUEKIND::STRONG_REFERENCE | VALUEKIND::INT_SIZE_OR_LESS |
                              VALUEKIND::ZERO_INITIALIZED | VALUEKIND::ORDERED | VALUEKIND::TRIVIALLY_EQUATABLE |
                              VALUEKIND::TRIVIALLY_HASHABLE,
                          SetJobRefOperations)
ZELVO_DETAIL_BUILTIN_TYPE(g_threadRefStorage, g_threadRefDefinition, "net.zelvo.datatype.threadref", "zelvo::ThreadRef",
                          8, 8, VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ORDERED, SetThreadRefOperations)
ZELVO_DETAIL_BUILTIN_TYPE(g_bitSetStorage, g_bitSetDefinition, "net.zelvo.datatype.bitset", "zelvo::BitSet",
                          Int(sizeof(BitSet)), 8, VALUEKIND::NONE, SetBitSetOperations)
ZELVO_DETAIL_BUILTIN_TYPE(g_intStorage, g_intDefinition, "int", "zelvo::Int", 8, 8, ALIAS_KIND,
                          SetAbstractNumberOperations)
ZELVO_DETAIL_BUILTIN_TYPE(g_uintStorage, g_uintDefinition, "uint", "zelvo::UInt", 8, 8, ALIAS_KIND,
                          SetAbstractNumberOperations)
ZELVO_DETAIL_BUILTIN_TYPE(g_floatStorage, g_floatDefinition, "float", "zelvo::Float", 8, 8, ALIAS_KIND,
                          SetAbstractNumberOperations)
ZELVO_DETAIL_BUILTIN_RECORD(g_sourceLocationStorage, "net.zelvo.datatype.sourcelocation", "zelvo::SourceLocation",
                            Int(sizeof(SourceLocation)), 8,
                            VALUEKIND::STRUCT | VALUEKIND::ORDERED | VALUEKIND::TRIVIALLY_DESTRUCTIBLE |
                                VALUEKIND::TRIVIALLY_COPYABLE,
                            SetSourceLocationOperations, false)
ZELVO_DETAIL_BUILTIN_ENTRY(g_sourceLocationDefinition, "net.zelvo.datatype.sourcelocation",
                           (&ProvideRecordType<&g_sourceLocationStorage, SOURCE_LOCATION_MEMBERS, 3>))
ZELVO_DETAIL_BUILTIN_RECORD(g_memberStorage, "net.zelvo.datatype.member", "zelvo::Member", Int(sizeof(Member)), 8,
                            VALUEKIND::STRUCT | VALUEKIND::ORDERED, SetMemberOperations, false)
ZELVO_DETAIL_BUILTIN_ENTRY(g_memberDefinition, "net.zelvo.datatype.member",
                           (&ProvideRecordType<&g_memberStorage, MEMBER_MEMBERS, 2>))
ZELVO_DETAIL_BUILTIN_TYPE(g_unitTypeStorage, g_unitTypeDefinition, "net.zelvo.datatype.unittype", "zelvo::UnitType", 1,
                          1, VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ORDERED | TRIVIAL, SetUnitTypeOperations)
ZELVO_DETAIL_BUILTIN_TYPE(g_hashStorage, g_hashDefinition, "net.zelvo.datatype.hash", "zelvo::UniqueHash", 16, 8,
                          VALUEKIND::ORDERED | VALUEKIND::TRIVIALLY_DESTRUCTIBLE | VALUEKIND::TRIVIALLY_COPYABLE |
                              VALUEKIND::TRIVIALLY_HASHABLE,
                          SetUniqueHashOperations)
ZELVO_DETAIL_STATIC_INIT(BringToTable(GetDataTypeValueRecord(), &SetDataTypeOperations))
AtBinaryExit g_dataTypeValueRecordAtExit{&DestructDataTypeValueRecordAtExit};
ZELVO_DETAIL_BUILTIN_HANDLE(GetDataTypeValueRecord(), SPECIAL_DATATYPE::DATATYPE)
ZELVO_DETAIL_BUILTIN_DECLARATION(g_dataTypeDefinition, "net.zelvo.datatype.datatype", SPECIAL_DATATYPE::DATATYPE)
ZELVO_DETAIL_BUILTIN_RECORD(g_primaryDataTypeStorage, "net.zelvo.datatype.primarydatatype", nullptr, 8, 8, HANDLE_KIND,
                            SetPrimaryDataTypeOperations, true)
ZELVO_DETAIL_BUILTIN_HANDLE(g_primaryDataTypeStorage._type, SPECIAL_DATATYPE::PRIMARY_DATATYPE)
ZELVO_DETAIL_BUILTIN_RECORD(g_parametricTypeStorage, "net.zelvo.datatype.parametrictype", nullptr, 8, 8,
                            VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ORDERED | VALUEKIND::TRIVIALLY_EQUATABLE |
                                VALUEKIND::TRIVIALLY_HASHABLE,
                            SetParametricTypeOperations, true)
ZELVO_DETAIL_BUILTIN_HANDLE(g_parametricTypeStorage._type, SPECIAL_DATATYPE::PARAMETRIC_TYPE)
ZELVO_DETAIL_BUILTIN_RECORD(g_componentDescriptorStorage, "net.zelvo.datatype.componentdescriptor", nullptr,
                            Int(sizeof(ComponentDescriptor)), 8, VALUEKIND::ABSTRACT, SetComponentDescriptorOperations,
                            true)
ZELVO_DETAIL_BUILTIN_HANDLE(g_componentDescriptorStorage._type, SPECIAL_DATATYPE::COMPONENT_DESCRIPTOR)
ZELVO_DETAIL_BUILTIN_RECORD(g_genericStorage, "net.zelvo.datatype.generic", "zelvo::Generic", 0, 0,
                            VALUEKIND::GENERIC | VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ABSTRACT,
                            SetGenericOperations, false)
ZELVO_DETAIL_BUILTIN_HANDLE(g_genericStorage._type, SPECIAL_DATATYPE::GENERIC)
ZELVO_DETAIL_BUILTIN_DECLARATION(g_genericDefinition, "net.zelvo.datatype.generic", SPECIAL_DATATYPE::GENERIC)
ZELVO_DETAIL_BUILTIN_RECORD(g_genericArithmeticStorage, "net.zelvo.datatype.genericarithmetic", nullptr, 1, 0,
                            VALUEKIND::GENERIC_ARITHMETIC | VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ABSTRACT,
                            SetGenericOperations, false)
ZELVO_DETAIL_BUILTIN_HANDLE(g_genericArithmeticStorage._type, SPECIAL_DATATYPE::GENERIC_ARITHMETIC)
ZELVO_DETAIL_BUILTIN_RECORD(g_ellipsisStorage, "...", nullptr, 0, 0, VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ABSTRACT,
                            SetGenericOperations, false)
ZELVO_DETAIL_BUILTIN_HANDLE(g_ellipsisStorage._type, SPECIAL_DATATYPE::ELLIPSIS)
ZELVO_DETAIL_BUILTIN_RECORD(g_voidStorage, "void", "void", 0, 0, VALUEKIND::VOID_TYPE | VALUEKIND::INT_SIZE_OR_LESS,
                            SetVoidOperations, false)
ZELVO_DETAIL_BUILTIN_HANDLE(g_voidStorage._type, SPECIAL_DATATYPE::VOID)
ZELVO_DETAIL_BUILTIN_DECLARATION(g_voidDefinition, "void", SPECIAL_DATATYPE::VOID)
ZELVO_DETAIL_BUILTIN_RECORD(g_nullptrStorage, "nullptr", nullptr, 8, 8, VALUEKIND::INT_SIZE_OR_LESS,
                            SetNullptrOperations, true)
ZELVO_DETAIL_BUILTIN_HANDLE(g_nullptrStorage._type, SPECIAL_DATATYPE::NULLPTR)
ZELVO_DETAIL_STATIC_INIT(BringToTable(GetInvalidTypeRecord(), &SetNullptrOperations))
AtBinaryExit g_invalidTypeRecordAtExit{&DestructInvalidTypeRecordAtExit};
ZELVO_DETAIL_BUILTIN_HANDLE(GetInvalidTypeRecord(), SPECIAL_DATATYPE::INVALID)

AtBinaryExit g_constCharPointerAtExit{&ReleaseConstCharPointerType};

} // namespace

const DataTypeImpl& GetJobRefDataTypeRecord()
{
    return g_jobStorage._type;
}

#undef ZELVO_DETAIL_BUILTIN_DECLARATION
#undef ZELVO_DETAIL_BUILTIN_HANDLE
#undef ZELVO_DETAIL_BUILTIN_TYPE
#undef ZELVO_DETAIL_BUILTIN_ENTRY
#undef ZELVO_DETAIL_BUILTIN_RECORD

const DataTypeImpl& GetUtf16CharDataType()
{
    return g_utf16CharStorage._type;
}

const DataTypeImpl& GetUtf32CharDataType()
{
    return g_utf32CharStorage._type;
}

const DataTypeImpl& GetBoolDataType()
{
    return g_boolStorage._type;
}

const DataTypeImpl& GetSourceLocationDataType()
{
    return g_sourceLocationStorage._type;
}

const DataTypeImpl& GetInternedIdDataType()
{
    return g_internedIdStorage._type;
}

const DataTypeImpl& GetDataDataType()
{
    return g_dataStorage._type;
}

void ReleaseRecordTypeMembers()
{
    for (StaticDataTypeStorage* storage : {&g_configInitStorage, &g_sourceLocationStorage, &g_memberStorage})
        DataTypeImpl::Reset(storage->_type);
    ReleaseConstCharPointerType();
}

// The records behind the special handles, and whether their default value is the zero block.
void RestoreSpecialDataTypes()
{
    struct Special
    {
        SPECIAL_DATATYPE which;
        DataTypeImpl* record;
        Bool zeroDefault;
    };
    const Special specials[] = {
        {SPECIAL_DATATYPE::DATATYPE, &GetDataTypeValueRecord(), true},
        {SPECIAL_DATATYPE::PRIMARY_DATATYPE, &g_primaryDataTypeStorage._type, true},
        {SPECIAL_DATATYPE::GENERIC, &g_genericStorage._type, false},
        {SPECIAL_DATATYPE::GENERIC_ARITHMETIC, &g_genericArithmeticStorage._type, false},
        {SPECIAL_DATATYPE::VOID, &g_voidStorage._type, false},
        {SPECIAL_DATATYPE::NULLPTR, &g_nullptrStorage._type, true},
        {SPECIAL_DATATYPE::INVALID, &GetInvalidTypeRecord(), true},
        {SPECIAL_DATATYPE::PARAMETRIC_TYPE, &g_parametricTypeStorage._type, true},
        {SPECIAL_DATATYPE::COMPONENT_DESCRIPTOR, &g_componentDescriptorStorage._type, true},
        {SPECIAL_DATATYPE::ELLIPSIS, &g_ellipsisStorage._type, false},
    };
    for (const Special& special : specials)
    {
        if (special.zeroDefault && !special.record->_defaultValue)
            special.record->_defaultValue = g_staticZeroBlock;
        DataType& handle = g_specialHandles[Int(special.which)];
        if (!handle)
            MakeStaticDataType(handle, *special.record);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Numeric conversions
// ---------------------------------------------------------------------------------------------------------

// The converters compare before they convert. clang assumes by default that floating-point operations raise no
// exceptions and may convert first and select the result afterwards; here it must keep the order (up to the end of
// the unit, which converts no floats after this).
#if defined(__clang__)
#pragma clang fp exceptions(strict)
#endif

namespace
{

// The scalar types in the order their conversions are added (sources, and for each source its destinations).
enum SCALAR : Int
{
    SCALAR_BOOL,
    SCALAR_CHAR,
    SCALAR_UCHAR,
    SCALAR_INT16,
    SCALAR_INT32,
    SCALAR_INT64,
    SCALAR_UINT16,
    SCALAR_UINT32,
    SCALAR_UINT64,
    SCALAR_FLOAT32,
    SCALAR_FLOAT64,
    SCALAR_COUNT,
};

// How each value is read and written. A Bool is read as its byte (any byte may arrive through a copy) and written
// as 0 or 1; Char as signed char, which the standard range helpers accept.
using ScalarTypes =
    std::tuple<UChar, signed char, UChar, Int16, Int32, Int64, UInt16, UInt32, UInt64, Float32, Float64>;
template <Int S> using Scalar = std::tuple_element_t<size_t(S), ScalarTypes>;

// E, R and F of the matrix, by source row and destination column.
constexpr UInt32 E = UInt32(CONVERSIONKIND::EXACT_WIDENING);
constexpr UInt32 R = UInt32(CONVERSIONKIND::RANGE_LIMITED);
constexpr UInt32 F = UInt32(CONVERSIONKIND::FLOAT_ROUNDING);
constexpr UInt32 SCALAR_KINDS[SCALAR_COUNT][SCALAR_COUNT] = {
    {0, E, E, E, E, E, E, E, E, F, F}, {R, 0, R, E, E, E, R, R, R, F, F}, {R, R, 0, E, E, E, E, E, E, F, F},
    {R, R, R, 0, E, E, R, R, R, F, F}, {R, R, R, R, 0, E, R, R, R, F, F}, {R, R, R, R, R, 0, R, R, R, F, F},
    {R, R, R, R, E, E, 0, E, E, F, F}, {R, R, R, R, R, E, R, 0, E, F, F}, {R, R, R, R, R, R, R, R, 0, F, F},
    {F, F, F, F, F, F, F, F, F, 0, E}, {F, F, F, F, F, F, F, F, F, F, 0},
};

using Converter = Result<void> (*)(void*, const DataPtr&, const ConstDataPtr&);

template <typename T> T SourceValue(const ConstDataPtr& source)
{
    return *static_cast<const T*>(source._value);
}

template <typename T> void Store(const DataPtr& destination, T value)
{
    *static_cast<T*>(destination._value) = value;
}

// NaN is told by its bits: a comparison or conversion of a signalling NaN would raise the invalid exception.
Bool IsNaN(Float32 value)
{
    return (std::bit_cast<UInt32>(value) & 0x7fffffffu) > 0x7f800000u;
}

Bool IsNaN(Float64 value)
{
    return (std::bit_cast<UInt64>(value) & 0x7fffffffffffffffull) > 0x7ff0000000000000ull;
}

// The quiet NaN of the other width with the same sign and the leading payload bits.
Float64 WidenNaN(Float32 value)
{
    const UInt32 bits = std::bit_cast<UInt32>(value);
    return std::bit_cast<Float64>((UInt64(bits >> 31) << 63) | 0x7ff8000000000000ull |
                                  (UInt64(bits & 0x3fffffu) << 29));
}

Float32 NarrowNaN(Float64 value)
{
    const UInt64 bits = std::bit_cast<UInt64>(value);
    return std::bit_cast<Float32>(UInt32((bits >> 63) << 31) | 0x7fc00000u | UInt32((bits >> 29) & 0x3fffffu));
}

// "Conversion of <value> to <type> exceeds bounds.", the value as its number (a Char or UChar byte of 0x80 or more
// would not be valid text on its own).
template <typename T> Error BoundsError(T value, const DataPtr& destination)
{
    Char number[32];
    if constexpr (std::is_signed_v<T>)
        std::snprintf(number, sizeof(number), "%lld", static_cast<long long>(value));
    else
        std::snprintf(number, sizeof(number), "%llu", static_cast<unsigned long long>(value));
    const Char* type = DataTypeImpl::NameOf(destination._type.GetPointer());
    Char message[1100];
    sprintf_safe(message, Int(sizeof(message)), "Conversion of %s to %s exceeds bounds.", number, type);
    return IllegalArgumentErrorWithMessage(Here(__LINE__), message);
}

// Every source value fits the destination.
template <Int S, Int D> Result<void> Widen(void*, const DataPtr& destination, const ConstDataPtr& source)
{
    const Scalar<S> value = SourceValue<Scalar<S>>(source);
    if constexpr (S == SCALAR_FLOAT32)
        Store<Float64>(destination, IsNaN(value) ? WidenNaN(value) : Float64(value));
    else
        Store<Scalar<D>>(destination, Scalar<D>(value));
    return OK;
}

// The value cut to the destination's width (or 0 or 1 into a Bool) is written first; a value outside the
// destination's range fails. A Char of 1 .. 127 and any UChar fit a Bool byte, so only negative Chars fail there.
template <Int S, Int D> Result<void> Bound(void*, const DataPtr& destination, const ConstDataPtr& source)
{
    using T = Scalar<S>;
    const T value = SourceValue<T>(source);
    Bool fits;
    if constexpr (D == SCALAR_BOOL)
    {
        Store<UChar>(destination, UChar(value != 0));
        if constexpr (S == SCALAR_CHAR)
            fits = value >= 0;
        else if constexpr (S == SCALAR_UCHAR)
            fits = true;
        else
            fits = value == 0 || value == 1;
    }
    else
    {
        Store<Scalar<D>>(destination, static_cast<Scalar<D>>(value));
        fits = std::in_range<Scalar<D>>(value);
    }
    if (fits) [[likely]]
        return OK;
    return BoundsError(value, destination);
}

// An integer to the nearest floating value (ties to even).
template <Int S, Int D> Result<void> ToFloat(void*, const DataPtr& destination, const ConstDataPtr& source)
{
    Store<Scalar<D>>(destination, Scalar<D>(SourceValue<Scalar<S>>(source)));
    return OK;
}

// The thresholds of a saturating float-to-integer conversion: at or above the upper one the destination's largest
// value, at or below the lower one its smallest, NaN its own value.
template <typename FLOAT, typename INT> struct Saturation
{
    static constexpr FLOAT upper = FLOAT(std::numeric_limits<INT>::max());
    static constexpr FLOAT lower = FLOAT(std::numeric_limits<INT>::min());
    static constexpr INT nan = 0;
};
// 2^31 - 1 and 2^32 - 1 have no Float32: the thresholds are the powers of two above them.
template <> struct Saturation<Float32, Int32>
{
    static constexpr Float32 upper = 2147483648.0f;
    static constexpr Float32 lower = -2147483648.0f;
    static constexpr Int32 nan = std::numeric_limits<Int32>::min();
};
template <> struct Saturation<Float64, Int32>
{
    static constexpr Float64 upper = 2147483647.0;
    static constexpr Float64 lower = -2147483648.0;
    static constexpr Int32 nan = std::numeric_limits<Int32>::min();
};
template <> struct Saturation<Float32, UInt32>
{
    static constexpr Float32 upper = 4294967296.0f;
    static constexpr Float32 lower = 0.0f;
    static constexpr UInt32 nan = 0;
};
template <typename FLOAT> struct Saturation<FLOAT, Int64>
{
    static constexpr FLOAT upper = FLOAT(9223372036854775808.0);
    static constexpr FLOAT lower = FLOAT(-9223372036854775808.0);
    static constexpr Int64 nan = std::numeric_limits<Int64>::min();
};
template <typename FLOAT> struct Saturation<FLOAT, UInt64>
{
    static constexpr FLOAT upper = FLOAT(18446744073709551616.0);
    static constexpr FLOAT lower = FLOAT(0.0);
    static constexpr UInt64 nan = UInt64(1) << 63;
};

// Compared before converted, so no value raises the invalid exception or leaves the destination's range.
template <typename INT, typename FLOAT> INT Saturate(FLOAT value)
{
    using Limits = Saturation<FLOAT, INT>;
    if (IsNaN(value))
        return Limits::nan;
    if (value >= Limits::upper)
        return std::numeric_limits<INT>::max();
    if (value <= Limits::lower)
        return std::numeric_limits<INT>::min();
    return static_cast<INT>(value);
}

template <Int S, Int D> Result<void> FromFloat(void*, const DataPtr& destination, const ConstDataPtr& source)
{
    const Scalar<S> value = SourceValue<Scalar<S>>(source);
    if constexpr (D == SCALAR_BOOL)
        Store<UChar>(destination, UChar(IsNaN(value) || value > 0));
    else
        Store<Scalar<D>>(destination, Saturate<Scalar<D>>(value));
    return OK;
}

// Float64 to Float32: saturated at the largest finite Float32, otherwise rounded to nearest.
Float32 NarrowFloat(Float64 value)
{
    constexpr Float64 largest = std::numeric_limits<Float32>::max();
    if (IsNaN(value))
        return NarrowNaN(value);
    if (value >= largest)
        return Float32(largest);
    if (value <= -largest)
        return Float32(-largest);
    return Float32(value);
}

Result<void> Narrow(void*, const DataPtr& destination, const ConstDataPtr& source)
{
    Store<Float32>(destination, NarrowFloat(SourceValue<Float64>(source)));
    return OK;
}

template <Int S, Int D> constexpr Converter ScalarConverter()
{
    constexpr Bool floatingSource = S == SCALAR_FLOAT32 || S == SCALAR_FLOAT64;
    constexpr Bool floatingDestination = D == SCALAR_FLOAT32 || D == SCALAR_FLOAT64;
    if constexpr (S == D)
        return nullptr;
    else if constexpr (S == SCALAR_FLOAT64 && D == SCALAR_FLOAT32)
        return &Narrow;
    else if constexpr (floatingSource && !floatingDestination)
        return &FromFloat<S, D>;
    else if constexpr (!floatingSource && floatingDestination)
        return &ToFloat<S, D>;
    else if constexpr (SCALAR_KINDS[S][D] == E)
        return &Widen<S, D>;
    else
        return &Bound<S, D>;
}

template <Int S, Int... D> constexpr std::array<Converter, SCALAR_COUNT> ConverterRow(std::integer_sequence<Int, D...>)
{
    return {ScalarConverter<S, D>()...};
}

template <Int... S>
constexpr std::array<std::array<Converter, SCALAR_COUNT>, SCALAR_COUNT>
ConverterMatrix(std::integer_sequence<Int, S...>)
{
    return {ConverterRow<S>(std::make_integer_sequence<Int, SCALAR_COUNT>())...};
}

constexpr auto SCALAR_CONVERTERS = ConverterMatrix(std::make_integer_sequence<Int, SCALAR_COUNT>());

const DataTypeImpl* ScalarType(Int which)
{
    switch (which)
    {
    case SCALAR_BOOL:
        return &g_boolStorage._type;
    case SCALAR_CHAR:
        return &GetIntegerDataType(INTEGER_TYPE::CHAR);
    case SCALAR_UCHAR:
        return &GetIntegerDataType(INTEGER_TYPE::UCHAR);
    case SCALAR_INT16:
        return &GetIntegerDataType(INTEGER_TYPE::INT16);
    case SCALAR_INT32:
        return &GetIntegerDataType(INTEGER_TYPE::INT32);
    case SCALAR_INT64:
        return &GetIntegerDataType(INTEGER_TYPE::INT64);
    case SCALAR_UINT16:
        return &GetIntegerDataType(INTEGER_TYPE::UINT16);
    case SCALAR_UINT32:
        return &GetIntegerDataType(INTEGER_TYPE::UINT32);
    case SCALAR_UINT64:
        return &GetIntegerDataType(INTEGER_TYPE::UINT64);
    case SCALAR_FLOAT32:
        return &g_float32Storage._type;
    default:
        return &g_float64Storage._type;
    }
}

// Colours: the average of r, g and b is their sum times the Float64 nearest to one third.
constexpr Float64 ONE_THIRD = 0.3333333333333333;

Float64 Average(const Float64* components)
{
    return ((components[0] + components[1]) + components[2]) * ONE_THIRD;
}

// The average of a colour with alpha is weighted by it.
template <Bool ALPHA> Float64 Brightness(const ConstDataPtr& source)
{
    const auto* components = static_cast<const Float64*>(source._value);
    if constexpr (ALPHA)
        return Average(components) * components[3];
    else
        return Average(components);
}

template <Bool ALPHA> Result<void> ColourToInt64(void*, const DataPtr& destination, const ConstDataPtr& source)
{
    Store<Int64>(destination, Saturate<Int64>(Brightness<ALPHA>(source)));
    return OK;
}

template <Bool ALPHA> Result<void> ColourToFloat64(void*, const DataPtr& destination, const ConstDataPtr& source)
{
    Store<Float64>(destination, Brightness<ALPHA>(source));
    return OK;
}

Result<void> PremultiplyColour(void*, const DataPtr& destination, const ConstDataPtr& source)
{
    const auto* from = static_cast<const Float64*>(source._value);
    auto* to = static_cast<Float64*>(destination._value);
    for (Int i = 0; i < 3; ++i)
        to[i] = from[i] * from[3];
    return OK;
}

// Identifiers. An Id is copied with the Id type's own copy (an owned text gains a reference, the old one is let go).
Result<void> AssignId(const DataPtr& destination, const Id& id)
{
    const DataTypeImpl& type = g_idStorage._type;
    return type._copyFrom(&type, destination._value, 0, &id, 0, 1);
}

Result<void> InternedIdToId(void*, const DataPtr& destination, const ConstDataPtr& source)
{
    return AssignId(destination, SourceValue<InternedId>(source).GetId());
}

Result<void> DataTypeToId(void*, const DataPtr& destination, const ConstDataPtr& source)
{
    const DataType& type = *static_cast<const DataType*>(source._value);
    return AssignId(destination, type ? type->_id : Id{});
}

Result<void> Intern(const DataPtr& destination, const Id& id)
{
    return InternedId::Init(*static_cast<InternedId*>(destination._value), id);
}

Result<void> IdToInternedId(void*, const DataPtr& destination, const ConstDataPtr& source)
{
    return Intern(destination, SourceValue<Id>(source));
}

Result<void> LiteralIdToInternedId(void*, const DataPtr& destination, const ConstDataPtr& source)
{
    return Intern(destination, static_cast<const LiteralId*>(source._value)->AsId());
}

// Adds a conversion unless the table holds it already (a later start of the kernel module fills again).
Result<void> AddOnce(const DataTypeImpl* destination, const DataTypeImpl* source, UInt32 kinds, Converter converter)
{
    ConversionFunction function(converter, nullptr);
    for (const DataTypeConversion& entry : destination->GetConversions())
    {
        if (entry._source == source && entry._flags == kinds && entry._function.GetInvoke() == function.GetInvoke())
            return OK;
    }
    return DataTypeImpl::AddConversion(const_cast<DataTypeImpl&>(*destination), source, kinds, std::move(function));
}

// Color64 and ColorA64 of this run of the object system: their lazily made records keep the first run's instances,
// which a later start has reset.
Result<DataType> ColourType(BASIC_KEY_TYPE which)
{
    Result<DataType> type = MakeBasicKeyTypeFresh(which);
    if (type && !type.GetValue())
        return CreateUnregisteredDataTypeError(Here(__LINE__), Id::FromLiteral("net.zelvo.parametrictype.col"));
    return type;
}

// The colour types the conversions were added for, held so that their tables stay, until the shut-down takes
// their entries out of the scalar tables: the next start may make the colours anew, at addresses a different type
// could have taken meanwhile.
constinit DataType g_convertedColours[2]{};

} // namespace

Result<void> InitBuiltinConversions()
{
    for (Int s = 0; s < SCALAR_COUNT; ++s)
    {
        for (Int d = 0; d < SCALAR_COUNT; ++d)
        {
            const DataTypeImpl* source = ScalarType(s);
            const DataTypeImpl* destination = ScalarType(d);
            if (source == destination)
                continue;
            Result<void> added = AddOnce(destination, source, SCALAR_KINDS[s][d], SCALAR_CONVERTERS[s][d]);
            if (!added)
                return added;
        }
    }
    for (Int i = 0; i < 2; ++i)
    {
        Result<DataType> made = ColourType(i == 0 ? BASIC_KEY_TYPE::COLOR64 : BASIC_KEY_TYPE::COLOR_ALPHA64);
        if (!made)
            return made.GetError();
        g_convertedColours[i] = std::move(made).GetValue();
    }
    const DataTypeImpl* colour = g_convertedColours[0].GetPointer();
    const DataTypeImpl* alphaColour = g_convertedColours[1].GetPointer();
    constexpr UInt32 REDUCTION = UInt32(CONVERSIONKIND::COMPONENT_REDUCTION);
    const DataTypeImpl* int64 = ScalarType(SCALAR_INT64);
    const DataTypeImpl* float64 = ScalarType(SCALAR_FLOAT64);
    const DataTypeImpl* id = &g_idStorage._type;
    const DataTypeImpl* internedId = &g_internedIdStorage._type;
    struct Entry
    {
        const DataTypeImpl* destination;
        const DataTypeImpl* source;
        UInt32 kinds;
        Converter converter;
    };
    const Entry entries[] = {
        {int64, colour, REDUCTION | R, &ColourToInt64<false>},
        {int64, alphaColour, REDUCTION | R, &ColourToInt64<true>},
        {float64, colour, REDUCTION, &ColourToFloat64<false>},
        {float64, alphaColour, REDUCTION, &ColourToFloat64<true>},
        {colour, alphaColour, REDUCTION, &PremultiplyColour},
        {id, internedId, 0, &InternedIdToId},
        {internedId, id, 0, &IdToInternedId},
        {internedId, &g_literalIdStorage._type, 0, &LiteralIdToInternedId},
        {id, &GetDataTypeValueRecord(), E, &DataTypeToId},
    };
    for (const Entry& entry : entries)
    {
        Result<void> added = AddOnce(entry.destination, entry.source, entry.kinds, entry.converter);
        if (!added)
            return added;
    }
    return OK;
}

namespace
{

// Takes the entries from the colours out of the scalar tables (the colours' own tables go with them).
void RemoveColourConversions()
{
    for (const DataTypeImpl* destination : {ScalarType(SCALAR_INT64), ScalarType(SCALAR_FLOAT64)})
    {
        DataTypeConversions& table = const_cast<DataTypeImpl*>(destination)->_conversions;
        auto* entries = static_cast<DataTypeConversion*>(table._data);
        Int kept = 0;
        for (Int i = 0; i < table._count; ++i)
        {
            const DataTypeImpl* source = entries[i]._source;
            if (source &&
                (source == g_convertedColours[0].GetPointer() || source == g_convertedColours[1].GetPointer()))
                entries[i].~DataTypeConversion();
            else if (kept++ != i)
            {
                new (&entries[kept - 1]) DataTypeConversion(std::move(entries[i]));
                entries[i].~DataTypeConversion();
            }
        }
        table._count = kept;
    }
    for (DataType& colour : g_convertedColours)
        colour.Reset();
}

// The conversion tables of the scalar records, the id records and the data type record: the stop gives them back,
// and every start adds their entries anew (each adder adds only what a table lacks).
void ReleaseBuiltinConversions()
{
    for (Int s = 0; s < SCALAR_COUNT; ++s)
        g_dataTypeHooks.releaseConversions.load(std::memory_order_acquire)(const_cast<DataTypeImpl&>(*ScalarType(s)));
    if (const DataTypeImpl* type = GetDataTypeType().GetPointer())
        g_dataTypeHooks.releaseConversions.load(std::memory_order_acquire)(const_cast<DataTypeImpl&>(*type));
    // The id records convert into each other.
    for (DataTypeImpl* type : {&g_idStorage._type, &g_internedIdStorage._type})
        g_dataTypeHooks.releaseConversions.load(std::memory_order_acquire)(*type);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// The legacy ids
// ---------------------------------------------------------------------------------------------------------

namespace DataRegistrationHookDefaults
{

DataType GetBuiltinDataTypeByLegacyId(const Id& id)
{
    if (id == Id::FromLiteral("Generic"))
        return DataTypeLib::GetGenericType();
    if (id == Id::FromLiteral("GenericArithmetic"))
        return DataTypeLib::GetGenericArithmeticType();
    const auto* handle = static_cast<const DataType*>(RegistryImpl::FindEntryValue(
        RegistryImpl::Find(LEGACY_DATATYPE_REGISTRY_ID), id, DataTypeLib::GetDataTypeType().GetPointer()));
    return handle ? *handle : DataType();
}

} // namespace DataRegistrationHookDefaults

} // namespace zelvo

// The record types describe their members through the tuple, pointer and const parametric types, and the conversions
// reach the colours, so their units go first.
ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, &zelvo::FreeDataRegistration,
                      {zelvo::DataTypeLibInterface::_record, "zelvo/datatypelib.h"},
                      {zelvo::g_dataTypeRegistryDefinition, "zelvo/datatype.h"},
                      {zelvo::g_parametricTypeRegistryDefinition, "zelvo/registrybase.h"},
                      {zelvo::g_tupleParametricTypeDeclaration, "zelvo/parametric_type.h"},
                      {zelvo::g_pointerTypeDeclaration, "zelvo/parametric_type.h"},
                      {zelvo::g_constTypeDeclaration, "zelvo/parametric_type.h"},
                      {zelvo::g_colParametricTypeDeclaration, "zelvo/parametric_type.h"}, {".configuration"})

// The conversions are made by a global record after the file's types rather than by the unit's init, so that the
// unit's free belongs to no init: a start that fails half-way through the unit still gives back the default values
// and record types its types made, and the next start makes them afresh.
namespace zelvo
{
namespace
{
constinit GlobalRecord g_dataRegistrationRecord{};
}
ZELVO_DETAIL_STATIC_INIT(InitGlobalRecord(g_dataRegistrationRecord, "dataregistration.cpp", &InitDataRegistration,
                                          nullptr, ::zelvoFileRegistration.unit))
} // namespace zelvo
