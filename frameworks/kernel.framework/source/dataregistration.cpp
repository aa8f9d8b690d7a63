// The type-string parser (what DataTypeLib::ParseDataType, ParseMember and ParseInt answer), its work buffer, the
// typed Data setters of Id, String, CString and InternedId values, the lazily made String and CString types, and
// the default of the legacy-id hook.
#include "zelvo/dataregistration.h"

#include <cstring>
#include <new>
#include <utility>

#include "zelvo/basearray.h"
#include "zelvo/corehooks.h"
#include "zelvo/datadictionary.h"
#include "zelvo/datatypelib.h"
#include "zelvo/errorbase.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/formatargs.h"
#include "zelvo/internedid.h"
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

namespace zelvo
{

ZELVO_DECLARATION_REGISTER(g_resultTypeDeclaration, DECLARATION, "net.zelvo.parametrictype.result");
ZELVO_DECLARATION_REGISTER(g_optionalTypeDeclaration, DECLARATION, "net.zelvo.parametrictype.optional");
ZELVO_DECLARATION_REGISTER(g_staticArrayContainerTypeDeclaration, DECLARATION,
                           "net.zelvo.parametrictype.staticarraycontainer");
ZELVO_DECLARATION_REGISTER(g_arrayContainerTypeDeclaration, DECLARATION, "net.zelvo.parametrictype.arraycontainer");
ZELVO_DECLARATION_REGISTER(g_idDataTypeDeclaration, DATATYPE, "net.zelvo.datatype.id");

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

Result<void> InitDataRegistration()
{
    ReleaseCowRefTypes();
    return OK;
}

void FreeDataRegistration()
{
    ReleaseCowRefTypes();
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

const DataTypeImpl* GetIdDataTypeOrNull()
{
    void* value = g_idDataTypeDeclaration.LoadReference();
    if (!value && GetObjectSystemState() != Int32(OBJECT_SYSTEM_STATE::STOPPED))
        value = EntityReference::ResolveValue(g_idDataTypeDeclaration, nullptr);
    if (!value)
        return nullptr;
    const DataTypeImpl* type = static_cast<const DataType*>(value)->GetPointer();
    return type == &GetInvalidTypeRecord() ? nullptr : type;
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
    if (data.GetType() == type)
    {
        auto* held = static_cast<T*>(data.GetValueAddress());
        if (held != &value)
            std::swap(*held, value);
        return OK;
    }
    Data fresh;
    Result<void> made = Data::Init(fresh, DataType(type));
    if (!made)
        return made;
    auto* place = static_cast<T*>(fresh.GetValueAddress());
    if (!place)
        return OutOfMemory(__LINE__);
    std::swap(*place, value);
    data = std::move(fresh);
    return OK;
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

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, &zelvo::InitDataRegistration, &zelvo::FreeDataRegistration,
                      {zelvo::g_dataTypeRegistryDefinition, "zelvo/datatype.h"},
                      {zelvo::g_parametricTypeRegistryDefinition, "zelvo/registrybase.h"},
                      {zelvo::DataTypeLibInterface::_record, "zelvo/datatypelib.h"})
