// Registration records: what every source file declares, defines and uses, written by its static
// initializers into constant-initialised lists (binary record -> modules -> units -> records) before main,
// and bound later by the object system. Also the interface method-name lists, their parser, the name -> slot
// helper, and the forwarders that stand in a static interface's method table until it is bound.
//
// None of the builders can fail and none allocates: they only fill fields and link records. A record that is
// linked already is left as it is, so running an initializer twice never makes a list cyclic.
//
// The registration macros (each at namespace scope; ZELVO_STATIC_REGISTER at global scope, once per file):
//
//   ZELVO_STATIC_REGISTER(MODULE, INIT, FREE, DEPENDENCIES...)
//       The file's unit record (placeholder name "??", owned by the module record MODULE, an lvalue of static
//       storage) with its dependencies and, when INIT or FREE is not null, its initialization record (id: the
//       file's base name). Each dependency is {entity, "header"} for an entity declared in a header, or
//       {".name"} for a named dependency such as ".configuration". The other macros of the file register into
//       this unit, wherever they stand in the file.
//   ZELVO_DECLARATION_REGISTER(NAME, KIND, "id")
//       Defines the EntityReference NAME (external linkage) and declares it in the file's module.
//   ZELVO_DATATYPE_REGISTER(NAME, "id", MAKER)
//       Defines the EntityDefinition NAME of kind DATATYPE with its value maker (or nullptr).
//   ZELVO_IMPLEMENTATION_REGISTER(NAME, INTERFACE, FILLER, FLAGS)
//       Defines the ImplementationDefinition NAME of the static interface INTERFACE (a type declared with
//       ZELVO_STATIC_INTERFACE); FILLER is void (*)(INTERFACE::MTable&) and writes the implementation's
//       functions into the slots; FLAGS are ORed in (for example a reference code in bits 28-31).
//   ZELVO_COMPONENT_REGISTER(NAME, "id", SETUP)
//       Defines the ComponentDefinition NAME; SETUP (void (*)(ComponentDefinition&), or nullptr) fills its
//       operations and sizes right after the record is initialised.
//   ZELVO_COMPONENT_REGISTER_CLASS(NAME, "id", SETUP, CLASS_NAME, "class id")
//       The component as above, and the CLASS definition CLASS_NAME whose first further link is the component.
//   ZELVO_ATTRIBUTE_ID_REGISTER(NAME, "id")
//       Defines the AttributeId NAME (external linkage) and links it into this binary's attribute list.
//
// Static interfaces (a table of functions bound to one implementation, possibly in another module):
//
//   #define ZELVO_FOO_METHODS(METHOD) METHOD(Free, 0, "Free@e8f65f7aae835745", void(void*)) METHOD(Count, 0, "", Int())
//   ZELVO_STATIC_INTERFACE(Foo, ZELVO_FOO_METHODS)                        // in the header
//   ZELVO_STATIC_INTERFACE_DEFINE(Foo, "net.zelvo.interface.foo", ZELVO_FOO_METHODS) // in one source file
//
//   Each METHOD entry is (name, flag byte, name text or "", function type). Foo::Count() calls through the
//   slot; until the interface is bound every slot holds its typed forwarder (see UnresolvedForwarder).
//
// Method-name texts: "Name@" and the signature hash in lower-case hexadecimal without leading zeros (so 1 to
// 16 digits). Where a name text is given in the entry it is used as it stands. Otherwise the hash is ours:
// FNV-1a 64 (offset basis 0xcbf29ce484222325, prime 0x100000001b3) over the bytes of the entry's function
// type as written in the declaration, white space left out: "Result<Int>(Int, Int)" hashes the bytes
// "Result<Int>(Int,Int)". The rule reads the declaration's text, so every compiler produces the same names.
#pragma once

#include <atomic>
#include <new>
#include <type_traits>
#include <utility>

#include "zelvo/apibase.h"
#include "zelvo/block.h"
#include "zelvo/errorbase.h"
#include "zelvo/id.h"
#include "zelvo/result.h"

namespace zelvo
{

struct BinaryRecord;
struct TranslationUnit;
struct ModuleInfo;
struct LazyDataTypeRecord;
struct MethodEntry;
struct NamedTupleMemberRecord;

// The header of every registration record.
struct EntityBase
{
    enum class TYPE : UInt32
    {
        INVALID_0 = 0,
        INTERFACE = 1,
        INTERFACE_NVMTABLE = 2,
        NONVIRTUAL_INTERFACE = 3,
        DECLARATION = 4,
        COMPONENT = 5,
        CLASS = 6,
        DATATYPE = 7,
        TRANSLATION_UNIT = 8,
        MODULE = 9,
        INITIALIZATION = 10,
        DEPENDENCY = 11,
        REGISTRY = 12,
        UNUSED = 13,
        GLOBAL = 14,
        COUNT = 15,
    };

    // Flags of the flags word.
    static constexpr UInt32 FLAG_DEFINITION = 0x201;     // every definition record
    static constexpr UInt32 FLAG_DEFINITION_FOR = 0x200; // a definition made for an existing declaration
    static constexpr UInt32 FLAG_GLOBAL = 0x281;         // GLOBAL records
    static constexpr UInt32 FLAG_RESOLVED = 0x4;
    static constexpr UInt32 FLAG_REGISTERED = 0x10;
    static constexpr UInt32 FLAG_SELF_TEST = 0x80;    // self-test entries
    static constexpr UInt32 FLAG_SINGLE_BASE = 0x400; // the one base interface is held in the record
    // The same bit means different things by kind: on an implementation record "main definition of its
    // interface", on an interface definition record "select the second name".
    static constexpr UInt32 FLAG_MAIN_DEFINITION = 0x40000;
    static constexpr UInt32 FLAG_SECOND_NAME = 0x40000;
    // Bits 28-31: the reference code of an interface.
    static constexpr Int REFERENCE_CODE_SHIFT = 28;
    static constexpr UInt32 REFERENCE_CODE_MASK = 0xF0000000u;
    // MODULE records.
    static constexpr UInt32 MODULE_FRAMEWORK = 0x1000;
    static constexpr UInt32 MODULE_KERNEL = 0x2000;
    static constexpr UInt32 MODULE_PUBLIC = 0x8000000;

    static constexpr UInt32 ReferenceCodeFlags(UInt32 code)
    {
        return (code << REFERENCE_CODE_SHIFT) & REFERENCE_CODE_MASK;
    }

    TYPE _kind = TYPE::INVALID_0;
    UInt32 _flags = 0;
    Id _id = {};
    // The registering unit; for a unit its module record.
    EntityBase* _owner = nullptr;
    // Free for the record's kind; an EntityReference keeps its binding token here.
    UInt64 _reserved = 0;
    // The next record of the same list.
    EntityBase* _next = nullptr;
    // A declaration: its definition once bound. A definition made for a declaration: that declaration. A
    // CLASS definition of ZELVO_COMPONENT_REGISTER_CLASS: its component. An entity dependency: the entity.
    EntityBase* _firstLink = nullptr;
    // A static interface: the implementation bound to it. An interface definition: its main implementation.
    // A named dependency: its target.
    EntityBase* _secondLink = nullptr;
    // A data type definition: its zelvo::DataType (null when none); a dependency: its line or flags.
    UInt64 _value = 0;

    TYPE GetKind() const { return _kind; }
    const Id& GetId() const { return _id; }
    EntityBase* GetOwner() const { return _owner; }
    EntityBase* GetNext() const { return _next; }
    // The flags word may change while others read it (binding sets FLAG_RESOLVED).
    UInt32 GetFlags() const
    {
        return std::atomic_ref<UInt32>(const_cast<UInt32&>(_flags)).load(std::memory_order_acquire);
    }
    void AddFlags(UInt32 flags) { std::atomic_ref<UInt32>(_flags).fetch_or(flags, std::memory_order_acq_rel); }
    Bool HasFlags(UInt32 flags) const { return (GetFlags() & flags) == flags; }
    UInt32 GetReferenceCode() const { return GetFlags() >> REFERENCE_CODE_SHIFT; }
};
static_assert(sizeof(EntityBase) == 72, "the header is nine words");

// The reflection record of an enum type.
struct EnumInfo
{
    const Char* typeName;
    Int size; // of the underlying integer, in bytes
    Bool isSigned;
    const Char* const* names;
    const void* values; // count integers of that size
    Int count;
    // True when the values are bit flags (PrivateEnumToString then joins the names of set bits with "|").
    Bool isFlags = false;
};

// The enum record of EntityBase::TYPE (the argument only selects the overload). Every enumerator is listed,
// COUNT included.
const EnumInfo& GetEnumInfo(EntityBase::TYPE);
// The enumerator name of a kind, or null for a value that is none.
const Char* EntityTypeName(EntityBase::TYPE kind);

// The record of one source file.
struct HeaderRecord;

struct TranslationUnit : EntityBase
{
    EntityBase* _dependencyHead = nullptr;
    // Headers the unit includes for their declarations alone (no entity of theirs is used by id).
    HeaderRecord* _headerHead = nullptr;
    // Definitions in the order they were made.
    EntityBase* _definitionHead = nullptr;
    EntityBase* _definitionTail = nullptr;

    // The owning module record, or null before InitTranslationUnit.
    ModuleInfo* GetModule() const;
};

// The record of a framework or module. Its _next links the module records of the same binary record.
struct ModuleInfo : EntityBase
{
    BinaryRecord* _binary = nullptr;
    TranslationUnit* _unitHead = nullptr;
    EntityBase* _declarationHead = nullptr;
    LazyDataTypeRecord* _lazyDataTypeHead = nullptr;
    // Pushed by compare-exchange; emptied when the data type library shuts down.
    NamedTupleMemberRecord* _namedTupleMemberHead = nullptr;
    // The frameworks this module lists.
    const Id* _frameworkIds = nullptr;
    Int _frameworkIdCount = 0;

    // {pointer, count} of the ids of the frameworks the module lists; never fails.
    static void GetModuleIdList(const ModuleInfo& module, Block<const Id>& ids);
};

// A module record for constant initialisation: constinit ModuleInfo m = MakeModuleInfo(Id::FromLiteral("x"),
// 0, &g_zelvo). It joins its binary record's module list with the first unit registered into it.
constexpr ModuleInfo MakeModuleInfo(Id id, UInt32 flags, BinaryRecord* binary, const Id* frameworkIds = nullptr,
                                    Int frameworkIdCount = 0)
{
    ModuleInfo module{};
    module._kind = EntityBase::TYPE::MODULE;
    module._flags = flags;
    module._id = id;
    module._binary = binary;
    module._frameworkIds = frameworkIds;
    module._frameworkIdCount = frameworkIdCount;
    return module;
}

// A record of kind, id and flags for constant initialisation; the builders link it later and leave these as
// they are.
template <typename Record> constexpr Record MakeRecord(EntityBase::TYPE kind, Id id, UInt32 flags = 0)
{
    Record record{};
    record._kind = kind;
    record._id = id;
    record._flags = flags;
    return record;
}

// A unit record under the placeholder "??" owned by module, for constant initialisation; InitTranslationUnit
// links it.
constexpr TranslationUnit MakeTranslationUnit(ModuleInfo* module)
{
    TranslationUnit unit = MakeRecord<TranslationUnit>(EntityBase::TYPE::TRANSLATION_UNIT, Id::FromLiteral("??"),
                                                       EntityBase::FLAG_DEFINITION);
    unit._owner = module;
    return unit;
}

// The owner pair of registrations: a unit and its module.
struct RegistrationOwner
{
    TranslationUnit* unit;
    ModuleInfo* module;
};

// The core framework's unit for the declaration records of its headers' entities.
RegistrationOwner GetCoreRegistrationOwner();
// The kernel's unit for the declaration records of the kernel framework's headers.
RegistrationOwner GetZelvoFrameworkRegistrationOwner();

// A use of an entity declared in a header (first further link: the entity; id: the header path; value: the
// line or flags), or of a named definition (id: the name; second further link: the target, or null).
struct EntityDependency : EntityBase
{
};

// A definition with the operations the object system calls: the maker that makes its value and the
// publisher that registers it, and for registry entries the entry and registry ids.
struct EntityDefinition : EntityBase
{
    using Maker = Result<void> (*)(EntityDefinition& definition);

    Maker _maker = nullptr;
    Maker _publisher = nullptr;
    Id _entryId = {};
    Id _registryId = {};
};

// A definition that carries a text (value word 0x8000000000000000).
struct EntityDefinitionWithText : EntityBase
{
    static constexpr UInt64 TEXT_VALUE = UInt64(1) << 63;
    const Char* _text = nullptr;
};

// A source file's init and free pair.
using InitFunction = Result<void> (*)();
using FreeFunction = void (*)();

struct InitializationRecord : EntityBase
{
    InitFunction _init = nullptr;
    FreeFunction _free = nullptr;
};

struct GlobalRecord : EntityBase
{
    InitFunction _init = nullptr;
    FreeFunction _free = nullptr;
};

// The node of a message attribute id {data, text, next}. data holds the handle value of the interned record
// of the text (zelvo::InternedId), 0 until InternAttributeIds gives the record its reference.
struct AttributeId
{
    UIntPtr _data = 0;
    const Char* _text = nullptr;
    AttributeId* _next = nullptr;

    UIntPtr GetKeyHandle() const
    {
        return std::atomic_ref<UIntPtr>(const_cast<UIntPtr&>(_data)).load(std::memory_order_acquire);
    }
    const Char* GetText() const { return _text; }
};

// The method-table filler of a static interface implementation: writes methodCount slots into table (the
// interface's MTable); false when the counts do not fit.
using MethodTableFiller = Bool (*)(void* table, Int methodCount);

// The implementation of a static interface (kind and id copied from the interface record; first further
// link: the interface record).
struct ImplementationDefinition : EntityBase
{
    using InitFn = Result<void> (*)(ImplementationDefinition& implementation);
    // Fills the implementation's static data type from the declaration; the two further words are passed on
    // unchanged (0 from the object system's start).
    using MakeDataTypeFn = Result<void> (*)(void* staticDataType, const EntityBase& declaration, UInt64 first,
                                            UInt64 second);
    using StopFn = void (*)(ImplementationDefinition& implementation);

    const Char* _implementationName = nullptr;
    MethodTableFiller _filler = nullptr;
    InitFn _init = nullptr;
    // Optional: the data type maker with the static data type it fills, called before _init.
    MakeDataTypeFn _makeDataType = nullptr;
    void* _staticDataType = nullptr;
    // Optional: undoes _init at shutdown, in the reverse of the start order.
    StopFn _stop = nullptr;
};

// One super call of a component: a method of an interface that the component's override calls on the
// components before it.
struct SuperCall
{
    const EntityBase* interface;
    Int methodIndex;
};

// The registration record of a component; the class model reads its operations and fields.
struct ComponentDefinition : EntityBase
{
    using ConstructFn = void (*)(void* data);
    using DestructFn = void (*)(void* data);
    using InitFn = Result<void> (*)(void* data);
    using FreeFn = void (*)(void* data); // undoes init; called before destruct
    using CopyFromFn = Result<void> (*)(void* destination, const void* source, const ComponentDefinition& component);
    using BindFn = Bool (*)(void* target, Int offset, void* saveArea);
    using ComponentInitFn = Result<void> (*)(ComponentDefinition& component);
    using DescribeIOFn = Result<void> (*)(void* describer);
    using ReleaseFn = void (*)(ComponentDefinition& component);

    static constexpr Int MAX_SUPER_CALLS = 16;

    // The nine operations, in this order.
    ConstructFn _construct = nullptr;
    DestructFn _destruct = nullptr;
    InitFn _init = nullptr;
    FreeFn _free = nullptr;
    CopyFromFn _copyFrom = nullptr;
    BindFn _bind = nullptr;
    ComponentInitFn _componentInit = nullptr;
    DescribeIOFn _describeIO = nullptr;
    ReleaseFn _release = nullptr;
    // The interface declaration records the component implements.
    const EntityBase* const* _interfaces = nullptr;
    Int _interfaceCount = 0;
    Int _size = 0;
    Int _alignment = 0;
    Int _tableBytes = 0;
    Int _bucket = 0; // set by the object system
    Int _selfPtrOffset = 0;
    Id _secondId = {};
    ComponentDefinition* _classProxy = nullptr;
    void* _methodMap = nullptr;
    SuperCall _superCalls[MAX_SUPER_CALLS] = {};
    Int _superCallCount = 0;
    // The component's own super slot: the class info of the one class that holds it (null when none does), the
    // interface declaration and the super table of that class's slot of the component. The first class that gives
    // the component a super slot takes it at its finalization and gives it back when its slots are cleared; a
    // super call of an object of that class reads its entry here, without the class info's slots (see
    // PrivateGetSuperEntry). Read and written through std::atomic_ref.
    const void* _superOwner = nullptr;
    const EntityBase* _superInterface = nullptr;
    const MethodEntry* _superTable = nullptr;

    // A field of the component's own super slot, read while another class may be taking or giving it back.
    template <typename T> static T LoadSuperField(const T& field)
    {
        return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
    }

    // Records that the component's implementation of method methodNumber of the interface calls the
    // implementation of the components before it. More than MAX_SUPER_CALLS entries are reported with an
    // "Assertion failed: " line and dropped; an entry already recorded is not recorded twice.
    static void AddImplementedMethod(ComponentDefinition& component, const EntityBase& interfaceDeclaration,
                                     Int methodNumber);
    // At-exit release of the second id's text when it is a counted block; the id is cleared.
    static void ReleaseId(ComponentDefinition& component);
};

// Fills construct, destruct, CopyFrom, _size and alignment of a component whose data is one T.
template <typename T> void SetComponentDataOperations(ComponentDefinition& component)
{
    component._construct = [](void* data) { new (data) T(); };
    // A type without a destructor of its own leaves _destruct null: the instance walk then has nothing to call.
    if constexpr (!std::is_trivially_destructible_v<T>)
        component._destruct = [](void* data) { static_cast<T*>(data)->~T(); };
    if constexpr (std::is_copy_assignable_v<T>)
        component._copyFrom = [](void* destination, const void* source, const ComponentDefinition&) -> Result<void>
        {
            *static_cast<T*>(destination) = *static_cast<const T*>(source);
            return OK;
        };
    component._size = Int(sizeof(T));
    component._alignment = Int(alignof(T));
}

// The record of an interface: a definition (INTERFACE) or a static interface (NONVIRTUAL_INTERFACE).
struct InterfaceDefinition : EntityBase
{
    // "Name@hash" texts one after another, ended by an empty text; null means no methods.
    const Char* _methodNames = nullptr;
    // Bytes readable at _methodNames (the final empty text included); -1 when unknown.
    Int _methodNamesSize = -1;
    // One byte per method; bit 0: an overriding component must make a super call.
    const UChar* _methodFlags = nullptr;
    // With FLAG_SINGLE_BASE the one base interface record; otherwise a null-terminated array of base
    // interface records, or null.
    const void* _bases = nullptr;
    Id _secondName = {};
    // A static interface: its method table of _methodCount function slots.
    void* _methodTable = nullptr;
    Int _methodCount = 0;
};

// Method flag bits.
inline constexpr UChar METHOD_FLAG_SUPER_CALL = 1;

// The direct base interfaces {address, count}: the one base held in the record with FLAG_SINGLE_BASE (count
// 1), otherwise the array up to its null (count 0 without an array).
Block<const EntityBase* const> GetBaseInterfaces(const InterfaceDefinition& record);
// The same function under the name the object system uses.
inline constexpr auto& PrivateGetRecordText = GetBaseInterfaces;

// Builders.

// Makes unit the TRANSLATION_UNIT record of a source file under the given name (normally the placeholder
// "??"), flags | 0x201, owned by module, and pushes it on the module's unit list; the module record joins its
// binary record's list (this binary's g_zelvo when it names none). A unit still under a placeholder ("??" or a
// name beginning with "unity_") takes the file name of its first definition that passes one; a unit that took
// one already keeps it when a placeholder is given here afterwards.
void InitTranslationUnit(TranslationUnit& unit, ModuleInfo& module, const Char* name, UInt32 flags);
// Pushes a use of entity, declared in header, on the unit's dependency list.
void AddEntityDependency(EntityDependency& dependency, const EntityBase& entity, TranslationUnit& unit,
                         const Char* header, Int lineOrFlags);
// Pushes a use of the named definition (".configuration") on the unit's dependency list.
void AddNamedDependency(EntityDependency& dependency, const Char* name, TranslationUnit& unit, const EntityBase* target,
                        Int flags = 0);
// A header the unit includes, pushed on its header list (once).
struct HeaderRecord
{
    HeaderRecord* _next = nullptr;
    const Char* _header = nullptr;
    TranslationUnit* _owner = nullptr;
};
void AddHeaderRecord(HeaderRecord& record, const Char* header, TranslationUnit& unit);
// A declaration record owned by unit with an empty value word, pushed on the module's declaration list.
void InitEntityDeclaration(EntityBase& record, EntityBase::TYPE kind, const Id& id, TranslationUnit& unit,
                           ModuleInfo& module);
// A definition of the kind under id, flags | 0x201, appended to the unit's definitions; file (or null) may
// name the unit.
void InitEntityDefinition(EntityBase& record, EntityBase::TYPE kind, const Id& id, TranslationUnit& unit,
                          const Char* file, UInt32 flags);
// A definition for an existing declaration: its kind and id, flags | 0x200, first further link the
// declaration; appended.
void InitEntityDefinitionFor(EntityBase& record, EntityBase& declaration, TranslationUnit& unit, const Char* file,
                             UInt32 flags);
// The same with flags | 0x201, value word 0x8000000000000000 and the text.
void InitEntityDefinitionWithText(EntityDefinitionWithText& record, EntityBase& declaration, TranslationUnit& unit,
                                  UInt32 flags, const Char* text);
// A COMPONENT definition, flags | 0x201, its operations and fields cleared; appended.
void InitComponentDefinition(ComponentDefinition& component, const Id& id, TranslationUnit& unit, const Char* file,
                             UInt32 flags);
// The unit's INITIALIZATION record (flags 0x201) whose id is the text after the last "/" or "\" of file.
void InitInitializationRecord(InitializationRecord& record, const Char* file, InitFunction init, FreeFunction free,
                              TranslationUnit& unit);
// A GLOBAL record (flags | 0x281), id as above, appended. The record must be all zero; otherwise one
// "Assertion failed: " line and the record is left as it was.
void InitGlobalRecord(GlobalRecord& record, const Char* path, InitFunction init, FreeFunction free,
                      TranslationUnit& unit);
// A message attribute id with an empty key, pushed on this binary's attribute list. The text must outlive
// the record.
void InitAttributeId(AttributeId& record, const Char* text);

// The first record of the list from head with FLAG_REGISTERED and an id equal to id (the owned-text bit
// ignored), or null.
EntityBase* FindEntityById(EntityBase* head, const Id& id);
// The same over the module list of a binary record.
ModuleInfo* FindEntityById(const BinaryRecord& binary, const Id& id);

// The binary record an entity belongs to: its unit's module's, else this binary's g_zelvo.
BinaryRecord& GetBinaryRecordOf(const EntityBase& entity);

// The record of the file's registrations, made by ZELVO_STATIC_REGISTER.
struct FileRegistration
{
    TranslationUnit unit;
    ModuleInfo* module;
};

// One entry of ZELVO_STATIC_REGISTER's dependency list.
struct DependencyUse
{
    const EntityBase* entity = nullptr;
    const Char* text = nullptr; // the header of an entity, or the name of a named dependency

    constexpr DependencyUse() = default;
    constexpr DependencyUse(const EntityBase& usedEntity, const Char* header) : entity(&usedEntity), text(header) {}
    constexpr DependencyUse(const EntityBase* usedEntity, const Char* header) : entity(usedEntity), text(header) {}
    constexpr DependencyUse(const Char* name) : text(name) {}
};

// The body of ZELVO_STATIC_REGISTER: unit, dependencies (the uses end with an empty entry) and the initialization
// record when init or free is set.
void PrivateRegisterFile(FileRegistration& file, const Char* fileName, const DependencyUse* uses,
                         EntityDependency* dependencies, InitializationRecord& initialization, InitFunction init,
                         FreeFunction free);

// Method names.

// One method of an interface declaration, for the compile-time name list.
struct MethodDescriptor
{
    const Char* name = nullptr;      // null ends the list
    const Char* literal = nullptr;   // the whole name text, or "" to derive it
    const Char* signature = nullptr; // the function type as written
    UChar flags = 0;
};

namespace detail
{
constexpr Int TextLength(const Char* text)
{
    Int length = 0;
    while (text[length] != 0)
        ++length;
    return length;
}
constexpr Bool IsBlank(Char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
constexpr Int HexDigitCount(UInt64 value)
{
    Int digits = 1;
    while (value >>= 4)
        ++digits;
    return digits;
}
constexpr Bool HasLiteral(const MethodDescriptor& method)
{
    return method.literal != nullptr && method.literal[0] != 0;
}
} // namespace detail

// Our signature hash: FNV-1a 64 over the text without its white space.
constexpr UInt64 MethodSignatureHash(const Char* signature)
{
    UInt64 hash = 0xcbf29ce484222325ull;
    for (Int i = 0; signature[i] != 0; ++i)
    {
        if (detail::IsBlank(signature[i]))
            continue;
        hash ^= UInt64(static_cast<UChar>(signature[i]));
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// Bytes of the name list of methods, the final empty text included.
constexpr Int MethodNameListSize(const MethodDescriptor* methods)
{
    Int size = 1;
    for (; methods->name != nullptr; ++methods)
    {
        if (detail::HasLiteral(*methods))
            size += detail::TextLength(methods->literal) + 1;
        else
            size += detail::TextLength(methods->name) + 1 +
                    detail::HexDigitCount(MethodSignatureHash(methods->signature)) + 1;
    }
    return size;
}

template <Int N> struct MethodNameList
{
    Char text[N];
};

template <Int N> constexpr MethodNameList<N> MakeMethodNameList(const MethodDescriptor* methods)
{
    MethodNameList<N> list{};
    Int at = 0;
    for (; methods->name != nullptr; ++methods)
    {
        if (detail::HasLiteral(*methods))
        {
            for (Int i = 0; methods->literal[i] != 0; ++i)
                list.text[at++] = methods->literal[i];
        }
        else
        {
            for (Int i = 0; methods->name[i] != 0; ++i)
                list.text[at++] = methods->name[i];
            list.text[at++] = '@';
            UInt64 hash = MethodSignatureHash(methods->signature);
            for (Int digit = detail::HexDigitCount(hash) - 1; digit >= 0; --digit)
                list.text[at++] = "0123456789abcdef"[(hash >> (4 * digit)) & 15];
        }
        list.text[at++] = 0;
    }
    list.text[at] = 0;
    return list;
}

// One entry of a parsed name list: the whole text "Name@hash", and its two parts.
struct MethodName
{
    const Char* text;
    Int length;
    Int nameLength; // the part before "@"
    const Char* hash;
    Int hashLength; // 1 to 16 hexadecimal digits
};

// Splits a method-name list: stores up to capacity entries in names (which may be null) and answers the
// number of methods. A null list or an empty first text has no methods. size is the number of bytes readable
// at list (the parse reads no further), or -1 when the list is trusted to end with its empty text. An entry
// without "@", with an empty name, with no or more than 16 hash digits or a character that is no
// hexadecimal digit, or a list that does not end within size, answers an IllegalArgumentError whose message
// names the interface.
Result<Int> ParseMethodNames(const Id& interfaceId, const Char* list, Int size, MethodName* names, Int capacity);
Result<Int> ParseMethodNames(const InterfaceDefinition& record, MethodName* names, Int capacity);

// A method name with its slot, for binding by name.
struct MethodSlot
{
    const Char* text;
    Int length;
    Int slot;
};

// Fills sorted (count entries) with the names and their indices, sorted by whole text.
void SortMethodSlots(const MethodName* names, Int count, MethodSlot* sorted);
// The slot of a whole method-name text in sorted names, or -1.
Int FindMethodSlot(const MethodSlot* sorted, Int count, const Char* text, Int length);

// Static interfaces.

// A static interface record for constant initialisation.
constexpr InterfaceDefinition MakeStaticInterfaceRecord(Id id, const Char* methodNames, Int methodNamesSize,
                                                        const UChar* methodFlags, void* methodTable, Int methodCount)
{
    InterfaceDefinition record{};
    record._kind = EntityBase::TYPE::NONVIRTUAL_INTERFACE;
    record._id = id;
    record._methodNames = methodNames;
    record._methodNamesSize = methodNamesSize;
    record._methodFlags = methodFlags;
    record._methodTable = methodTable;
    record._methodCount = methodCount;
    return record;
}

// Binds a static interface to an implementation: lets the filler write a table, publishes every slot, links
// the implementation as the interface's second further link and marks both records resolved. False, with
// nothing changed, when the record has no table, the filler refuses or the implementation is of another
// interface.
Bool BindStaticInterface(InterfaceDefinition& record, ImplementationDefinition& implementation);
// True when the record and the implementation named by its second further link both carry FLAG_RESOLVED.
Bool IsStaticInterfaceBound(const InterfaceDefinition& record);

// Called by every forwarder: asks the initializer hook of the interface's binary record to bind it (nothing
// when no hook is set).
void PrivateRetryInterfaceBinding(InterfaceDefinition& record);
// Writes "Method invocation of unresolvable interface " + the interface id as a CRITICAL line.
void PrivateReportUnresolvedInvocation(const InterfaceDefinition& record);
// The zero block of this binary, the value behind unresolved reference results.
const void* PrivateGetZeroValue();

namespace detail
{
template <typename T> struct IsResultType : std::false_type
{
};
template <typename T> struct IsResultType<Result<T>> : std::true_type
{
};

template <typename Fn> Fn LoadSlot(Fn& slot)
{
    return std::atomic_ref<Fn>(slot).load(std::memory_order_acquire);
}

template <typename R> R UnresolvedAnswer(const InterfaceDefinition& record)
{
    if constexpr (std::is_same_v<R, Error>)
    {
        return PrivateGetNullReturnError(2);
    }
    else if constexpr (IsResultType<R>::value)
    {
        return R(PrivateGetNullReturnError(2));
    }
    else
    {
        PrivateReportUnresolvedInvocation(record);
        if constexpr (std::is_void_v<R>)
            return;
        else if constexpr (std::is_reference_v<R>)
        {
            using Value = std::remove_reference_t<R>;
            static_assert(std::is_const_v<Value>,
                          "an unresolved method can only answer a zero value by const reference");
            return *static_cast<Value*>(PrivateGetZeroValue());
        }
        else
            return R{};
    }
}
} // namespace detail

namespace detail
{
// The type-erased filler of ZELVO_IMPLEMENTATION_REGISTER around a typed one.
template <typename Interface, void (*Fill)(typename Interface::MTable&)>
Bool FillMethodTable(void* table, Int methodCount)
{
    if (methodCount != Interface::METHOD_COUNT)
        return false;
    Fill(*static_cast<typename Interface::MTable*>(table));
    return true;
}
} // namespace detail

// The call of a static interface method through its slot.
template <typename Interface, auto Member, typename Signature> struct StaticInterfaceCall;
template <typename Interface, auto Member, typename R, typename... A>
struct StaticInterfaceCall<Interface, Member, R(A...)>
{
    static R Call(A... arguments)
    {
        return detail::LoadSlot(Interface::_table.*Member)(static_cast<A&&>(arguments)...);
    }
};

// The forwarder that stands in a slot until the interface is bound: it asks the initializer hook to bind the
// interface, and calls the slot when that replaced it. Otherwise a method answering a Result or an Error
// answers the unresolved error; any other writes "Method invocation of unresolvable interface " + the id as a
// CRITICAL line and returns a zero value.
template <typename Interface, auto Member, typename Signature> struct UnresolvedForwarder;
template <typename Interface, auto Member, typename R, typename... A>
struct UnresolvedForwarder<Interface, Member, R(A...)>
{
    static R Call(A... arguments)
    {
        PrivateRetryInterfaceBinding(Interface::_record);
        R (*slot)(A...) = detail::LoadSlot(Interface::_table.*Member);
        if (slot != &Call)
            return slot(static_cast<A&&>(arguments)...);
        return detail::UnresolvedAnswer<R>(Interface::_record);
    }
};

} // namespace zelvo

// The file's registration record, defined by ZELVO_STATIC_REGISTER.
namespace
{
[[maybe_unused]] extern ::zelvo::FileRegistration zelvoFileRegistration;
}

#define ZELVO_DETAIL_CONCAT2(a, b) a##b
#define ZELVO_DETAIL_CONCAT(a, b) ZELVO_DETAIL_CONCAT2(a, b)
#define ZELVO_DETAIL_UNIQUE(prefix) ZELVO_DETAIL_CONCAT(prefix, __COUNTER__)

// Runs the statements once at static initialization (namespace scope).
#define ZELVO_DETAIL_STATIC_INIT(...) ZELVO_DETAIL_STATIC_INIT2(ZELVO_DETAIL_UNIQUE(zelvoRegistration_), __VA_ARGS__)
#define ZELVO_DETAIL_STATIC_INIT2(NAME, ...)                                                                           \
    namespace                                                                                                          \
    {                                                                                                                  \
    [[maybe_unused]] const bool NAME = []                                                                              \
    {                                                                                                                  \
        __VA_ARGS__;                                                                                                   \
        return true;                                                                                                   \
    }();                                                                                                               \
    }

#define ZELVO_STATIC_REGISTER(MODULE, INIT, FREE, ...)                                                                 \
    namespace                                                                                                          \
    {                                                                                                                  \
    constinit ::zelvo::FileRegistration zelvoFileRegistration{::zelvo::MakeTranslationUnit(&(MODULE)), &(MODULE)};     \
    constexpr ::zelvo::DependencyUse zelvoDependencyUses[] = {__VA_ARGS__ __VA_OPT__(, )::zelvo::DependencyUse{}};     \
    constinit ::zelvo::EntityDependency                                                                                \
        zelvoDependencies[sizeof(zelvoDependencyUses) / sizeof(zelvoDependencyUses[0])]{};                             \
    constinit ::zelvo::InitializationRecord zelvoInitializationRecord{};                                               \
    [[maybe_unused]] const bool zelvoFileRegistered = []                                                               \
    {                                                                                                                  \
        ::zelvo::PrivateRegisterFile(zelvoFileRegistration, __FILE__, zelvoDependencyUses, zelvoDependencies,          \
                                     zelvoInitializationRecord, INIT, FREE);                                           \
        return true;                                                                                                   \
    }();                                                                                                               \
    }

#define ZELVO_DECLARATION_REGISTER(NAME, KIND, ID)                                                                     \
    constinit ::zelvo::EntityReference NAME =                                                                          \
        ::zelvo::MakeRecord<::zelvo::EntityReference>(::zelvo::EntityBase::TYPE::KIND, ::zelvo::Id::FromLiteral(ID));  \
    ZELVO_DETAIL_STATIC_INIT(                                                                                          \
        ::zelvo::InitEntityDeclaration(NAME, ::zelvo::EntityBase::TYPE::KIND, ::zelvo::Id::FromLiteral(ID),            \
                                       ::zelvoFileRegistration.unit, *::zelvoFileRegistration.module))

#define ZELVO_DATATYPE_REGISTER(NAME, ID, MAKER)                                                                       \
    constinit ::zelvo::EntityDefinition NAME = ::zelvo::MakeRecord<::zelvo::EntityDefinition>(                         \
        ::zelvo::EntityBase::TYPE::DATATYPE, ::zelvo::Id::FromLiteral(ID), ::zelvo::EntityBase::FLAG_DEFINITION);      \
    ZELVO_DETAIL_STATIC_INIT(::zelvo::InitEntityDefinition(NAME, ::zelvo::EntityBase::TYPE::DATATYPE,                  \
                                                           ::zelvo::Id::FromLiteral(ID), ::zelvoFileRegistration.unit, \
                                                           __FILE__, 0);                                               \
                             NAME._maker = MAKER)

#define ZELVO_IMPLEMENTATION_REGISTER(NAME, INTERFACE, FILLER, FLAGS)                                                  \
    constinit ::zelvo::ImplementationDefinition NAME{};                                                                \
    ZELVO_DETAIL_STATIC_INIT(                                                                                          \
        ::zelvo::InitEntityDefinitionFor(NAME, INTERFACE::_record, ::zelvoFileRegistration.unit, __FILE__, FLAGS);     \
        NAME._implementationName = #NAME; NAME._filler = &::zelvo::detail::FillMethodTable<INTERFACE, FILLER>)

#define ZELVO_COMPONENT_REGISTER(NAME, ID, SETUP)                                                                      \
    constinit ::zelvo::ComponentDefinition NAME = ::zelvo::MakeRecord<::zelvo::ComponentDefinition>(                   \
        ::zelvo::EntityBase::TYPE::COMPONENT, ::zelvo::Id::FromLiteral(ID), ::zelvo::EntityBase::FLAG_DEFINITION);     \
    ZELVO_DETAIL_STATIC_INIT(::zelvo::InitComponentDefinition(NAME, ::zelvo::Id::FromLiteral(ID),                      \
                                                              ::zelvoFileRegistration.unit, __FILE__, 0);              \
                             if (void (*setup)(::zelvo::ComponentDefinition&) = SETUP) setup(NAME))

#define ZELVO_COMPONENT_REGISTER_CLASS(NAME, ID, SETUP, CLASS_NAME, CLASS_ID)                                          \
    ZELVO_COMPONENT_REGISTER(NAME, ID, SETUP)                                                                          \
    constinit ::zelvo::EntityDefinition CLASS_NAME = ::zelvo::MakeRecord<::zelvo::EntityDefinition>(                   \
        ::zelvo::EntityBase::TYPE::CLASS, ::zelvo::Id::FromLiteral(CLASS_ID), ::zelvo::EntityBase::FLAG_DEFINITION);   \
    ZELVO_DETAIL_STATIC_INIT(::zelvo::InitEntityDefinition(CLASS_NAME, ::zelvo::EntityBase::TYPE::CLASS,               \
                                                           ::zelvo::Id::FromLiteral(CLASS_ID),                         \
                                                           ::zelvoFileRegistration.unit, __FILE__, 0);                 \
                             CLASS_NAME._firstLink = &NAME)

#define ZELVO_ATTRIBUTE_ID_REGISTER(NAME, ID)                                                                          \
    constinit ::zelvo::AttributeId NAME{};                                                                             \
    ZELVO_DETAIL_STATIC_INIT(::zelvo::InitAttributeId(NAME, ID))

// Static interface declaration (header) and definition (one source file); see the top of this file.
#define ZELVO_DETAIL_MTABLE_SLOT(NAME, FLAGS, TEXT, ...) std::add_pointer_t<__VA_ARGS__> NAME;
#define ZELVO_DETAIL_METHOD_DESCRIPTOR(NAME, FLAGS, TEXT, ...)                                                         \
    ::zelvo::MethodDescriptor{#NAME, TEXT, #__VA_ARGS__, ::zelvo::UChar(FLAGS)},
#define ZELVO_DETAIL_METHOD_FLAG(NAME, FLAGS, TEXT, ...) ::zelvo::UChar(FLAGS),
#define ZELVO_DETAIL_METHOD_CALL(NAME, FLAGS, TEXT, ...)                                                               \
    static constexpr auto NAME = &::zelvo::StaticInterfaceCall<ZelvoInterface, &MTable::NAME, __VA_ARGS__>::Call;
#define ZELVO_DETAIL_METHOD_FORWARDER(NAME, FLAGS, TEXT, ...)                                                          \
    &::zelvo::UnresolvedForwarder<ZelvoInterface, &ZelvoInterface::MTable::NAME, __VA_ARGS__>::Call,

#define ZELVO_STATIC_INTERFACE(INTERFACE, METHODS)                                                                     \
    struct INTERFACE                                                                                                   \
    {                                                                                                                  \
        using ZelvoInterface = INTERFACE;                                                                              \
        struct MTable                                                                                                  \
        {                                                                                                              \
            METHODS(ZELVO_DETAIL_MTABLE_SLOT)                                                                          \
        };                                                                                                             \
        static MTable _table;                                                                                          \
        static ::zelvo::InterfaceDefinition _record;                                                                   \
        static constexpr ::zelvo::MethodDescriptor _methodDescriptors[] = {                                            \
            METHODS(ZELVO_DETAIL_METHOD_DESCRIPTOR)::zelvo::MethodDescriptor{}};                                       \
        static constexpr ::zelvo::Int METHOD_COUNT =                                                                   \
            ::zelvo::Int(sizeof(_methodDescriptors) / sizeof(_methodDescriptors[0])) - 1;                              \
        static constexpr auto _methodNames =                                                                           \
            ::zelvo::MakeMethodNameList<::zelvo::MethodNameListSize(_methodDescriptors)>(_methodDescriptors);          \
        static constexpr ::zelvo::UChar _methodFlags[] = {METHODS(ZELVO_DETAIL_METHOD_FLAG) 0};                        \
        /* The entry points: INTERFACE::Name is a constant function pointer of the method's exact type. */             \
        METHODS(ZELVO_DETAIL_METHOD_CALL)                                                                              \
    }

// The interface record of a static interface and its declaration in the defining unit.
#define ZELVO_DETAIL_STATIC_INTERFACE_RECORD(INTERFACE, ID)                                                            \
    constinit ::zelvo::InterfaceDefinition INTERFACE::_record =                                                        \
        ::zelvo::MakeStaticInterfaceRecord(::zelvo::Id::FromLiteral(ID), INTERFACE::_methodNames.text,                 \
                                           ::zelvo::Int(sizeof(INTERFACE::_methodNames.text)),                         \
                                           INTERFACE::_methodFlags, &INTERFACE::_table, INTERFACE::METHOD_COUNT);      \
    ZELVO_DETAIL_STATIC_INIT(::zelvo::InitEntityDeclaration(                                                           \
        INTERFACE::_record, ::zelvo::EntityBase::TYPE::NONVIRTUAL_INTERFACE, ::zelvo::Id::FromLiteral(ID),             \
        ::zelvoFileRegistration.unit, *::zelvoFileRegistration.module))

#define ZELVO_STATIC_INTERFACE_DEFINE(INTERFACE, ID, METHODS)                                                          \
    constinit INTERFACE::MTable INTERFACE::_table = []                                                                 \
    {                                                                                                                  \
        using ZelvoInterface = INTERFACE;                                                                              \
        return INTERFACE::MTable{METHODS(ZELVO_DETAIL_METHOD_FORWARDER)};                                              \
    }();                                                                                                               \
    ZELVO_DETAIL_STATIC_INTERFACE_RECORD(INTERFACE, ID)

// The same for an interface whose implementation lives in every binary that defines it (the kernel's own
// static interfaces such as the string): the table starts bound to IMPLEMENTATION's functions of the same
// names, so the interface works before the object system starts; binding writes the same functions again.
#define ZELVO_DETAIL_METHOD_BOUND(NAME, FLAGS, TEXT, ...) &ZelvoImplementation::NAME,
#define ZELVO_STATIC_INTERFACE_DEFINE_BOUND(INTERFACE, ID, METHODS, IMPLEMENTATION)                                    \
    constinit INTERFACE::MTable INTERFACE::_table = []                                                                 \
    {                                                                                                                  \
        using ZelvoImplementation = IMPLEMENTATION;                                                                    \
        return INTERFACE::MTable{METHODS(ZELVO_DETAIL_METHOD_BOUND)};                                                  \
    }();                                                                                                               \
    ZELVO_DETAIL_STATIC_INTERFACE_RECORD(INTERFACE, ID)

#include "zelvo/entityreference.h"
