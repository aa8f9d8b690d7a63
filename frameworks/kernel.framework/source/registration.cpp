// The registration builders and lookups, the method-name parser and slot helper, static interface binding and
// the unresolved forwarders' helpers, and the binding of entity references.
#include "zelvo/registration.h"

#include <algorithm>
#include <cstring>

#include "zelvo/entityreference.h"
#include "zelvo/module.h"
#include "zelvo/output.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/spinlock.h"

namespace zelvo
{

namespace
{

// Both placeholder tests compare the whole text with this spelling, but only the beginning with
// the prefix below it.
constexpr Char PLACEHOLDER_NAME[] = "??";
constexpr Char UNITY_PREFIX[] = "unity_";
constexpr Char PARAMETRIC_TYPE_PREFIX[] = "net.zelvo.parametrictype.";

Bool StartsWith(const Id& id, const Char* prefix, Int prefixLength)
{
    // The length test comes first so that memcmp stays inside the id's text; an id shorter than
    // the prefix does not match.
    return id.GetLength() >= prefixLength && std::memcmp(id.GetText(), prefix, size_t(prefixLength)) == 0;
}

// A unit under a placeholder takes the file name of its first definition that passes one.
Bool HasPlaceholderName(const Id& id)
{
    // An empty id counts as a placeholder, so a unit that no one has named yet can still take a
    // file name.
    if (id.IsEmpty())
        return true;
    if (id.GetLength() == 2 && std::memcmp(id.GetText(), PLACEHOLDER_NAME, 2) == 0)
        return true;
    // The sizeof minus one drops the terminating zero, so six characters are compared:
    // "unity_3.cpp" matches, "unity" is too short.
    return StartsWith(id, UNITY_PREFIX, Int(sizeof(UNITY_PREFIX) - 1));
}

Bool IsPlaceholderText(const Char* text)
{
    if (!text || text[0] == 0)
        return true;
    return std::strcmp(text, PLACEHOLDER_NAME) == 0 || std::strncmp(text, UNITY_PREFIX, sizeof(UNITY_PREFIX) - 1) == 0;
}

// An id pointing at the text (not owned, nothing allocated); the empty id when the text does not make one.
Id IdOfText(const Char* text)
{
    Id id{};
    // The id only refers to the text, so each name, header or file text that the builders below
    // pass here must live as long as the record that keeps the id.
    if (text && !Id::Init(id, text, -1, false))
        id = Id{};
    return id;
}

// The text after the last "/" or "\".
const Char* BaseName(const Char* path)
{
    if (!path)
        return nullptr;
    // The result points into the path itself. "src/a.cpp" gives "a.cpp", a path without a
    // separator comes back whole, and one ending in a separator gives the empty text.
    const Char* base = path;
    for (const Char* at = path; *at; ++at)
    {
        if (*at == '/' || *at == '\\')
            base = at + 1;
    }
    return base;
}

// Copies an id into a record; an owned text gets a reference of its own (nothing is allocated).
Id CopyId(const Id& id)
{
    if (id.IsOwned())
        Id::AddTextReference(id);
    return id;
}

// Prepends without a lock. A failed exchange reloads the head into first, so the link is written
// again on each pass. The release order publishes the record's fields, which therefore have to be
// filled before the call. There is no test for duplicates: pushing the head record again would
// link it to itself, so callers first check the owner or ListContains.
template <typename T> void PushFront(T*& head, T& record)
{
    std::atomic_ref<T*> slot(head);
    T* first = slot.load(std::memory_order_relaxed);
    do
    {
        record._next = first;
    } while (!slot.compare_exchange_weak(first, &record, std::memory_order_release, std::memory_order_relaxed));
}

// Compares addresses, not ids, so two records with equal ids count as different.
template <typename T> Bool ListContains(T* head, const EntityBase& record)
{
    for (const EntityBase* at = head; at; at = at->_next)
    {
        if (at == &record)
            return true;
    }
    return false;
}

// Falls back to g_zelvo without storing it, while LinkModule writes the same default into the
// module.
BinaryRecord& BinaryOfModule(ModuleInfo& module)
{
    return module._binary ? *module._binary : g_zelvo;
}

// A module record joins its binary record's list once.
void LinkModule(ModuleInfo& module)
{
    if (!module._binary)
        module._binary = &g_zelvo;
    // The kind is set before the module is linked, because GetModule and GetBinaryRecordOf
    // recognize a module by it before they cast.
    if (module._kind == EntityBase::TYPE::INVALID_0)
        module._kind = EntityBase::TYPE::MODULE;
    BinaryRecord& binary = *module._binary;
    ModuleInfo* first = binary.moduleHead.load(std::memory_order_acquire);
    if (ListContains(first, module))
        return;
    do
    {
        module._next = first;
    } while (
        !binary.moduleHead.compare_exchange_weak(first, &module, std::memory_order_release, std::memory_order_acquire));
}

// Appends a definition to its unit and lets the unit take the file name while it has a placeholder. False when
// the record belongs to a unit already.
Bool AppendDefinition(TranslationUnit& unit, EntityBase& record, const Char* file)
{
    // The owner doubles as the mark of a registered record. Appending at the tail keeps
    // definitions in the order they were registered. The links are written plainly, so only one
    // thread at a time may append to a unit.
    if (record._owner)
        return false;
    record._owner = &unit;
    record._next = nullptr;
    if (unit._definitionTail)
        unit._definitionTail->_next = &record;
    else
        unit._definitionHead = &record;
    unit._definitionTail = &record;
    if (file && file[0] != 0 && HasPlaceholderName(unit._id))
        unit._id = IdOfText(file);
    return true;
}

// Looks at every byte of the object, padding included; a size of zero counts as all zero.
Bool IsAllZero(const void* data, size_t size)
{
    const UChar* bytes = static_cast<const UChar*>(data);
    for (size_t i = 0; i < size; ++i)
    {
        if (bytes[i] != 0)
            return false;
    }
    return true;
}

// The order has to follow the enum's numbers, since EntityTypeName uses the value directly as the
// index.
constexpr const Char* ENTITY_TYPE_NAMES[] = {
    "INVALID_0",
    "INTERFACE",
    "INTERFACE_NVMTABLE",
    "NONVIRTUAL_INTERFACE",
    "DECLARATION",
    "COMPONENT",
    "CLASS",
    "DATATYPE",
    "TRANSLATION_UNIT",
    "MODULE",
    "INITIALIZATION",
    "DEPENDENCY",
    "REGISTRY",
    "UNUSED",
    "GLOBAL",
    "COUNT",
};
constexpr UInt32 ENTITY_TYPE_VALUES[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
static_assert(std::size(ENTITY_TYPE_NAMES) == std::size(ENTITY_TYPE_VALUES));
// COUNT has a name too, hence the plus one: sixteen names for a COUNT of 15. A new kind without a
// name stops the build here.
static_assert(std::size(ENTITY_TYPE_NAMES) == size_t(EntityBase::TYPE::COUNT) + 1);

constexpr EnumInfo ENTITY_TYPE_INFO{
    "EntityBase::TYPE",
    Int(sizeof(EntityBase::TYPE)),
    std::is_signed_v<std::underlying_type_t<EntityBase::TYPE>>,
    ENTITY_TYPE_NAMES,
    ENTITY_TYPE_VALUES,
    Int(std::size(ENTITY_TYPE_NAMES)),
};

Bool IsHexDigit(Char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

constexpr Int MAX_HASH_DIGITS = 16;

// The entry is the zero-based number of the entry that failed. Cutting the id at 400 characters
// keeps the message within its buffer: 40 characters before the id, 10 after it and at most 20 for
// the number make 470 of 512.
Error MalformedMethodNames(const Id& interfaceId, Int entry)
{
    Char message[512];
    Int length = interfaceId.GetLength();
    sprintf_safe(message, Int(sizeof(message)), "Malformed method name list of interface %.*s at entry %lld",
                 int(std::min<Int>(length, 400)), interfaceId.GetText(), static_cast<long long>(entry));
    return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, message);
}

// Byte order of whole texts, then length.
Bool SlotLess(const MethodSlot& a, const Char* text, Int length)
{
    // Compares the common part first, so "ab" sorts before "abc". With an empty side memcmp is
    // skipped and the length alone decides. Sorting and searching must both use this order, or the
    // binary search misses entries.
    Int common = std::min(a.length, length);
    int order = common > 0 ? std::memcmp(a.text, text, size_t(common)) : 0;
    return order < 0 || (order == 0 && a.length < length);
}

// The binding token of the calling thread (its address), kept in an EntityReference's reserved word while the
// thread binds it.
thread_local char t_bindingToken;

// Only the addresses of these two variables matter. They are distinct and not null, so a caller
// can tell the two unbound answers from each other and from a bound value.
constinit void* g_invalidDataType = nullptr;
constinit void* g_noParametricType = nullptr;

void* UnboundValue(const EntityReference& declaration, void* defaultValue)
{
    // For a data type, and for a declaration whose id starts with the parametric type prefix, the
    // caller's default is ignored in favour of the sentinel; other references get the default
    // back.
    if (declaration._kind == EntityBase::TYPE::DATATYPE)
        return &g_invalidDataType;
    if (declaration._kind == EntityBase::TYPE::DECLARATION &&
        StartsWith(declaration._id, PARAMETRIC_TYPE_PREFIX, Int(sizeof(PARAMETRIC_TYPE_PREFIX) - 1)))
        return &g_noParametricType;
    return defaultValue;
}

} // namespace

const EnumInfo& GetEnumInfo(EntityBase::TYPE)
{
    return ENTITY_TYPE_INFO;
}

const Char* EntityTypeName(EntityBase::TYPE kind)
{
    // The unsigned conversion turns a negative kind into a large number, so the one comparison
    // rejects values on both sides of the range.
    UInt32 value = UInt32(kind);
    return value < std::size(ENTITY_TYPE_NAMES) ? ENTITY_TYPE_NAMES[value] : nullptr;
}

ModuleInfo* TranslationUnit::GetModule() const
{
    // Null until InitTranslationUnit has set the owner.
    if (_owner && _owner->_kind == TYPE::MODULE)
        return static_cast<ModuleInfo*>(_owner);
    return nullptr;
}

void ModuleInfo::GetModuleIdList(const ModuleInfo& module, Block<const Id>& ids)
{
    if (module._frameworkIds && module._frameworkIdCount > 0)
        ids = Block<const Id>(module._frameworkIds, module._frameworkIdCount);
    else
        ids = Block<const Id>();
}

Block<const EntityBase* const> GetBaseInterfaces(const InterfaceDefinition& record)
{
    // With a single base the field holds the base pointer itself, not a pointer to a list. Its own
    // address then serves as an array of one, so the block depends on the record staying in place.
    // Without the flag the field is a null-terminated array, or null for no bases.
    if (record.GetFlags() & EntityBase::FLAG_SINGLE_BASE)
        return Block<const EntityBase* const>(reinterpret_cast<const EntityBase* const*>(&record._bases), 1);
    auto bases = static_cast<const EntityBase* const*>(record._bases);
    if (!bases)
        return Block<const EntityBase* const>();
    Int count = 0;
    while (bases[count])
        ++count;
    return Block<const EntityBase* const>(bases, count);
}

void InitTranslationUnit(TranslationUnit& unit, ModuleInfo& module, const Char* name, UInt32 flags)
{
    unit._kind = EntityBase::TYPE::TRANSLATION_UNIT;
    // Flags are added to the ones already there. This builder has no early return for a known
    // owner, so it may run again for a unit, for example after a definition has named it.
    unit._flags |= flags | EntityBase::FLAG_DEFINITION;
    // A definition that ran first may have named the unit already; a placeholder does not undo that.
    if (!IsPlaceholderText(name) || unit._id.IsEmpty())
    {
        Id id = IdOfText(name);
        unit._id = id.IsEmpty() ? Id::FromLiteral(PLACEHOLDER_NAME) : id;
    }
    unit._owner = &module;
    LinkModule(module);
    // The unit is pushed last, once its kind, id and owner are set, because other threads may walk
    // the module's list as soon as it is linked.
    if (!ListContains(std::atomic_ref<TranslationUnit*>(module._unitHead).load(std::memory_order_acquire), unit))
        PushFront(module._unitHead, unit);
}

void AddEntityDependency(EntityDependency& dependency, const EntityBase& entity, TranslationUnit& unit,
                         const Char* header, Int lineOrFlags)
{
    // A record that already has an owner is left untouched, so running the same registration twice
    // does not link it twice.
    if (dependency._owner)
        return;
    dependency._kind = EntityBase::TYPE::DEPENDENCY;
    dependency._id = IdOfText(header);
    dependency._owner = &unit;
    dependency._firstLink = const_cast<EntityBase*>(&entity);
    dependency._value = UInt64(lineOrFlags);
    PushFront(unit._dependencyHead, static_cast<EntityBase&>(dependency));
}

void AddHeaderRecord(HeaderRecord& record, const Char* header, TranslationUnit& unit)
{
    if (record._owner)
        return;
    record._header = header;
    record._owner = &unit;
    // New records go in front, so the list runs from the newest header to the oldest.
    record._next = unit._headerHead;
    unit._headerHead = &record;
}

void AddNamedDependency(EntityDependency& dependency, const Char* name, TranslationUnit& unit, const EntityBase* target,
                        Int flags)
{
    if (dependency._owner)
        return;
    dependency._kind = EntityBase::TYPE::DEPENDENCY;
    dependency._id = IdOfText(name);
    dependency._owner = &unit;
    // The target goes into the second link, whereas AddEntityDependency uses the first. It may be
    // null, as it is when PrivateRegisterFile adds a dependency known by name only.
    dependency._secondLink = const_cast<EntityBase*>(target);
    dependency._value = UInt64(flags);
    PushFront(unit._dependencyHead, static_cast<EntityBase&>(dependency));
}

void InitEntityDeclaration(EntityBase& record, EntityBase::TYPE kind, const Id& id, TranslationUnit& unit,
                           ModuleInfo& module)
{
    // This test also guards the id: CopyId takes a reference to an owned text, and a second run
    // would take another.
    if (record._owner)
        return;
    record._kind = kind;
    record._id = CopyId(id);
    record._owner = &unit;
    record._value = 0;
    LinkModule(module);
    // Declarations go on the module's list, not the unit's, though the unit is the owner;
    // GetBinaryRecordOf still reaches the module through it.
    PushFront(module._declarationHead, record);
}

void InitEntityDefinition(EntityBase& record, EntityBase::TYPE kind, const Id& id, TranslationUnit& unit,
                          const Char* file, UInt32 flags)
{
    if (record._owner)
        return;
    record._kind = kind;
    record._flags |= flags | EntityBase::FLAG_DEFINITION;
    record._id = CopyId(id);
    // AppendDefinition sets the owner and refuses a record that has one. Setting the owner earlier
    // in a builder would leave the record out of the unit's list.
    AppendDefinition(unit, record, file);
}

void InitEntityDefinitionFor(EntityBase& record, EntityBase& declaration, TranslationUnit& unit, const Char* file,
                             UInt32 flags)
{
    if (record._owner)
        return;
    // Kind and id come from the declaration, so it must be initialized before its definitions.
    record._kind = declaration._kind;
    record._flags |= flags | EntityBase::FLAG_DEFINITION_FOR;
    record._id = CopyId(declaration._id);
    record._firstLink = &declaration;
    AppendDefinition(unit, record, file);
}

void InitEntityDefinitionWithText(EntityDefinitionWithText& record, EntityBase& declaration, TranslationUnit& unit,
                                  UInt32 flags, const Char* text)
{
    if (record._owner)
        return;
    record._kind = declaration._kind;
    record._flags |= flags | EntityBase::FLAG_DEFINITION;
    record._id = CopyId(declaration._id);
    record._firstLink = &declaration;
    record._value = EntityDefinitionWithText::TEXT_VALUE;
    record._text = text;
    // No file is passed, so this definition does not name its unit.
    AppendDefinition(unit, record, nullptr);
}

void InitComponentDefinition(ComponentDefinition& component, const Id& id, TranslationUnit& unit, const Char* file,
                             UInt32 flags)
{
    if (component._owner)
        return;
    // The base part is saved across the reset, so flags and other base fields set earlier survive,
    // while the component's own fields return to their defaults.
    EntityBase header = component;
    component = ComponentDefinition{};
    static_cast<EntityBase&>(component) = header;
    component._kind = EntityBase::TYPE::COMPONENT;
    component._flags |= flags | EntityBase::FLAG_DEFINITION;
    component._id = CopyId(id);
    AppendDefinition(unit, component, file);
}

void InitInitializationRecord(InitializationRecord& record, const Char* file, InitFunction init, FreeFunction free,
                              TranslationUnit& unit)
{
    if (record._owner)
        return;
    record._kind = EntityBase::TYPE::INITIALIZATION;
    record._flags |= EntityBase::FLAG_DEFINITION;
    // For "src/a.cpp" the record is called "a.cpp", while the unit may take the full path through
    // AppendDefinition.
    record._id = IdOfText(BaseName(file));
    record._init = init;
    record._free = free;
    AppendDefinition(unit, record, file);
}

void InitGlobalRecord(GlobalRecord& record, const Char* path, InitFunction init, FreeFunction free,
                      TranslationUnit& unit)
{
    // Stricter than the owner test of the other builders: any byte already set is reported, so a
    // second call for the same record ends here too.
    if (!IsAllZero(&record, sizeof(record)))
    {
        OutputAssertionFailed("InitGlobalRecord: the record is all zero", __LINE__, __FILE__);
        return;
    }
    record._kind = EntityBase::TYPE::GLOBAL;
    record._flags |= EntityBase::FLAG_GLOBAL;
    record._id = IdOfText(BaseName(path));
    record._init = init;
    record._free = free;
    AppendDefinition(unit, record, path);
}

void InitAttributeId(AttributeId& record, const Char* text)
{
    // The text serves as the mark of a registered attribute, because this record has no owner to
    // test.
    if (record._text || !text)
        return;
    record._text = text;
    record._data = 0;
    AttributeId* first = g_zelvo.attributeHead.load(std::memory_order_acquire);
    do
    {
        record._next = first;
    } while (!g_zelvo.attributeHead.compare_exchange_weak(first, &record, std::memory_order_release,
                                                          std::memory_order_acquire));
}

void PrivateRegisterFile(FileRegistration& file, const Char* fileName, const DependencyUse* uses,
                         EntityDependency* dependencies, InitializationRecord& initialization, InitFunction init,
                         FreeFunction free)
{
    InitTranslationUnit(file.unit, *file.module, PLACEHOLDER_NAME, 0);
    // The list ends at the first entry with neither entity nor text. Each use fills the dependency
    // at the same index, so that array needs at least as many elements as there are uses before
    // the end.
    for (Int i = 0; uses[i].entity || uses[i].text; ++i)
    {
        if (uses[i].entity)
            AddEntityDependency(dependencies[i], *uses[i].entity, file.unit, uses[i].text, 0);
        else
            AddNamedDependency(dependencies[i], uses[i].text, file.unit, nullptr, 0);
    }
    // Without handlers no record is made, and the file name goes unused.
    if (init || free)
        InitInitializationRecord(initialization, fileName, init, free, file.unit);
}

void ComponentDefinition::AddImplementedMethod(ComponentDefinition& component, const EntityBase& interfaceDeclaration,
                                               Int methodNumber)
{
    // Looks for the same declaration and method number before testing the limit, so a repeated
    // entry stays silent even when the table is full.
    for (Int i = 0; i < component._superCallCount; ++i)
    {
        const SuperCall& call = component._superCalls[i];
        if (call.interface == &interfaceDeclaration && call.methodIndex == methodNumber)
            return;
    }
    // A full table reports the problem and drops the new entry; the ones already stored stay.
    if (component._superCallCount >= MAX_SUPER_CALLS)
    {
        OutputAssertionFailed("component._superCallCount < ComponentDefinition::MAX_SUPER_CALLS", __LINE__, __FILE__);
        return;
    }
    component._superCalls[component._superCallCount++] = SuperCall{&interfaceDeclaration, methodNumber};
}

void ComponentDefinition::ReleaseId(ComponentDefinition& component)
{
    if (component._secondId.IsOwned())
        Id::ReleaseText(component._secondId);
    // The empty id owns nothing, so a second call has no text to release again.
    component._secondId = Id{};
}

EntityBase* FindEntityById(EntityBase* head, const Id& id)
{
    for (EntityBase* at = head; at; at = at->_next)
    {
        // Being linked is not enough: a record without the registered flag is passed over. Among
        // equal ids the first in the list wins.
        if ((at->GetFlags() & EntityBase::FLAG_REGISTERED) && at->_id == id)
            return at;
    }
    return nullptr;
}

ModuleInfo* FindEntityById(const BinaryRecord& binary, const Id& id)
{
    return static_cast<ModuleInfo*>(FindEntityById(binary.moduleHead.load(std::memory_order_acquire), id));
}

BinaryRecord& GetBinaryRecordOf(const EntityBase& entity)
{
    const EntityBase* at = &entity;
    // A record's owner is its unit, a unit's owner its module.
    for (Int depth = 0; at && depth < 4; ++depth)
    {
        // A definition reaches its module at depth 2, after itself and its unit. The limit of four
        // steps also ends a chain of owners that never meets a module, and g_zelvo is the answer
        // then.
        if (at->_kind == EntityBase::TYPE::MODULE)
            return BinaryOfModule(*const_cast<ModuleInfo*>(static_cast<const ModuleInfo*>(at)));
        at = at->_owner;
    }
    return g_zelvo;
}

// Reads entries of the form name@hash, each ended by a zero, with one more zero after the last.
// "Run@1f" and "Stop@2" take 7 bytes each, so with the final zero the size is 15. A negative size
// means the list is trusted to end itself. The result is the number of all entries, even beyond
// the capacity or with null names, so a first call can measure and a second one fill.
Result<Int> ParseMethodNames(const Id& interfaceId, const Char* list, Int size, MethodName* names, Int capacity)
{
    if (!list)
        return Int(0);
    Bool bounded = size >= 0;
    Int at = 0;
    Int count = 0;
    for (;;)
    {
        // Only a size of zero may end without the closing zero. In the example above, a size of 14
        // stops here and is reported as malformed at entry 2.
        if (bounded && at >= size)
            return count == 0 && at == 0 ? Result<Int>(Int(0)) : Result<Int>(MalformedMethodNames(interfaceId, count));
        if (list[at] == 0)
            return count;
        Int start = at;
        Int separator = -1;
        Bool hexOnly = true;
        for (;;)
        {
            if (bounded && at >= size)
                return MalformedMethodNames(interfaceId, count);
            Char c = list[at];
            if (c == 0)
                break;
            // The first "@" separates name and hash. A second one falls through to the digit test
            // and makes the entry malformed.
            if (separator < 0 && c == '@')
                separator = at;
            else if (separator >= 0 && !IsHexDigit(c))
                hexOnly = false;
            ++at;
        }
        Int length = at - start;
        ++at;
        Int nameLength = separator - start;
        // For "Run@1f" the length is 6 and the separator is at 3, which leaves 6 - 3 - 1 = 2
        // digits. Without a separator both numbers are meaningless, so the next test checks for
        // that first.
        Int hashLength = length - nameLength - 1;
        if (separator < 0 || nameLength <= 0 || hashLength <= 0 || hashLength > MAX_HASH_DIGITS || !hexOnly)
            return MalformedMethodNames(interfaceId, count);
        // The stored entries point into the list, which must outlive them.
        if (names && count < capacity)
            names[count] = MethodName{list + start, length, nameLength, list + separator + 1, hashLength};
        ++count;
    }
}

Result<Int> ParseMethodNames(const InterfaceDefinition& record, MethodName* names, Int capacity)
{
    return ParseMethodNames(record._id, record._methodNames, record._methodNamesSize, names, capacity);
}

void SortMethodSlots(const MethodName* names, Int count, MethodSlot* sorted)
{
    // Each slot keeps its original index, because sorting loses the position that says which table
    // entry the method has. The text is the whole entry, hash included.
    for (Int i = 0; i < count; ++i)
        sorted[i] = MethodSlot{names[i].text, names[i].length, i};
    std::sort(sorted, sorted + count,
              [](const MethodSlot& a, const MethodSlot& b) { return SlotLess(a, b.text, b.length); });
}

Int FindMethodSlot(const MethodSlot* sorted, Int count, const Char* text, Int length)
{
    if (!sorted || !text || length < 0)
        return -1;
    const MethodSlot* end = sorted + count;
    // The zero is a dummy: the comparison ignores its second argument and uses the captured text
    // and length.
    const MethodSlot* found = std::lower_bound(
        sorted, end, 0, [text, length](const MethodSlot& slot, int) { return SlotLess(slot, text, length); });
    // lower_bound yields the first entry not less than the text, which may be a different one, so
    // equality is checked as well. With "Stop@2" and "Run@1f" registered in that order, looking up
    // "Run@1f" gives 1, and "Run" alone gives -1.
    if (found != end && found->length == length && (length == 0 || std::memcmp(found->text, text, size_t(length)) == 0))
        return found->slot;
    return -1;
}

Bool BindStaticInterface(InterfaceDefinition& record, ImplementationDefinition& implementation)
{
    constexpr Int MAX_SLOTS = 256;
    Int count = record._methodCount;
    // The upper limit is what the buffer on the stack can hold. An interface with no methods
    // passes.
    if (!record._methodTable || !implementation._filler || count < 0 || count > MAX_SLOTS)
        return false;
    // An implementation fits when it links to this very record or when the ids are equal.
    if (implementation._firstLink != &record && !(implementation._id == record._id))
        return false;
    // The filler writes a private copy; the slots are then published one by one, so a caller in flight sees
    // either the forwarder or the implementation, never a torn word.
    alignas(16) unsigned char scratch[MAX_SLOTS * sizeof(void*)];
    // Starting from the current table means that slots the filler leaves alone keep their present
    // function. If the filler fails, the real table has not been touched.
    std::memcpy(scratch, record._methodTable, size_t(count) * sizeof(void*));
    if (!implementation._filler(scratch, count))
        return false;
    auto slots = static_cast<void**>(record._methodTable);
    for (Int i = 0; i < count; ++i)
    {
        void* function;
        // Copies the pointer out of the byte buffer instead of reading the bytes through a pointer
        // of another type.
        std::memcpy(&function, scratch + i * Int(sizeof(void*)), sizeof(void*));
        __atomic_store_n(&slots[i], function, __ATOMIC_RELEASE);
    }
    // The link is stored before the flags, and the record's flag goes last: IsStaticInterfaceBound
    // tests that flag first and then relies on the link and the implementation's flag.
    std::atomic_ref<EntityBase*>(record._secondLink).store(&implementation, std::memory_order_release);
    implementation.AddFlags(EntityBase::FLAG_RESOLVED);
    record.AddFlags(EntityBase::FLAG_RESOLVED);
    return true;
}

Bool IsStaticInterfaceBound(const InterfaceDefinition& record)
{
    if (!(record.GetFlags() & EntityBase::FLAG_RESOLVED))
        return false;
    const EntityBase* implementation =
        std::atomic_ref<EntityBase*>(const_cast<EntityBase*&>(record._secondLink)).load(std::memory_order_acquire);
    // Both records have to carry the flag, so clearing it on the implementation alone already
    // makes the interface unbound.
    return implementation && (implementation->GetFlags() & EntityBase::FLAG_RESOLVED);
}

void PrivateRetryInterfaceBinding(InterfaceDefinition& record)
{
    // Without an initializer nothing happens and nothing is reported, unlike in CallInitializer;
    // the hook's result is dropped.
    if (InitializerHook hook = GetBinaryRecordOf(record).GetInitializer())
        static_cast<void>(hook(record, nullptr));
}

void PrivateReportUnresolvedInvocation(const InterfaceDefinition& record)
{
    Char line[1024];
    Int length = record._id.GetLength();
    // The id is cut at 1024 - 64 = 960 characters; with the 44 characters before it the line still
    // fits.
    sprintf_safe(line, Int(sizeof(line)), "Method invocation of unresolvable interface %.*s",
                 int(std::min<Int>(length, Int(sizeof(line)) - 64)), record._id.GetText());
    OutputText(OUTPUT::CRITICAL, line, __LINE__, __FILE__);
}

const void* PrivateGetZeroValue()
{
    return g_zelvo.GetZeroBlock();
}

Result<void> CallInitializer(EntityBase& entity, void* argument)
{
    InitializerHook hook = GetBinaryRecordOf(entity).GetInitializer();
    if (!hook)
    {
        OutputAssertionFailed("g_zelvo.GetInitializer()", __LINE__, __FILE__);
        return PrivateGetNullReturnError(2);
    }
    return hook(entity, argument);
}

void* EntityReference::ResolveValue(EntityReference& declaration, void* defaultValue)
{
    // A bound reference is answered here without touching the binder word.
    if (void* value = declaration.LoadReference())
        return value;
    // The address is never zero and differs between threads alive at the same time, so zero can
    // stand for "no one is binding".
    const UInt64 token = UInt64(reinterpret_cast<UIntPtr>(&t_bindingToken));
    std::atomic_ref<UInt64> binder(declaration._reserved);
    UInt64 current = 0;
    // The strong exchange matters: a weak one could fail with the word still zero, and this thread
    // would then take the waiting path without anyone binding.
    if (binder.compare_exchange_strong(current, token, std::memory_order_acq_rel, std::memory_order_acquire))
    {
        // Another thread may have finished binding between the first load and the exchange, so the
        // hook is called only if the value is still missing.
        void* value = declaration.LoadReference();
        if (!value)
        {
            // Success is judged by loading the reference again, not by the hook's result. A
            // failure is not remembered, so a later call tries again.
            static_cast<void>(CallInitializer(declaration, nullptr));
            value = declaration.LoadReference();
        }
        // Cleared whether or not the binding worked, because waiting threads spin until the word
        // is zero.
        binder.store(0, std::memory_order_release);
        return value ? value : UnboundValue(declaration, defaultValue);
    }
    // The hook, while binding this declaration, asked for it again: answer as unbound instead of waiting on
    // ourselves.
    if (current == token)
        return UnboundValue(declaration, defaultValue);
    // A waiting thread does not call the hook afterwards: it takes what the other thread bound, or
    // the unbound answer.
    SpinWaitRecord wait{0, SPIN_FIRST_STEP, &declaration};
    while (binder.load(std::memory_order_acquire) != 0)
        PrivateSpinBackoff(&wait);
    void* value = declaration.LoadReference();
    return value ? value : UnboundValue(declaration, defaultValue);
}

// Lets callers recognize the unbound answer of ResolveValue by comparing addresses.
void** EntityReference::GetInvalidDataTypeSentinel()
{
    return &g_invalidDataType;
}

void** EntityReference::GetNoParametricTypeSentinel()
{
    return &g_noParametricType;
}

} // namespace zelvo
