// Registries: typed collections of values under ids (RegistryImpl), whose entries hold Data values of registered
// data types, the handle that Register answers, the iterator over a registry's entries, and the records and macros of
// the registries and registry entries that source files define, which the object system makes and undoes.
//
// Reading and writing: FindEntryValue searches the registry's current entry map under the shared side of the
// registry's pointer lock (a reader-writer spin lock). Writers are serialized by a lock of their own and change or
// swap the map under the exclusive side: in place, unless an iterator holds a counted reference to the map, which
// it then keeps to itself while the writer changes a copy and swaps the pointer. Values live in entry blocks of
// their own, which maps share, so the address a lookup answers stays valid after the lock is left: an entry that
// leaves the last map holding it is retired, not freed, and is freed (its value destructed) once every thread has
// passed a quiescent point (the epoch hook below), or, while there is no such hook, when its registry is freed.
#pragma once

#include <atomic>
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "zelvo/apibase.h"
#include "zelvo/datatype.h"
#include "zelvo/errorbase.h"
#include "zelvo/id.h"
#include "zelvo/registration.h"
#include "zelvo/result.h"
#include "zelvo/spinlock.h"
#include "zelvo/uniquehash.h"

namespace zelvo
{

class InternedId;
class RegistryImpl;
struct RegistryEntry;
struct RegistryEntryMap;
struct RegistryObserverNode;
struct RegistryAccess;

// ---------------------------------------------------------------------------------------------------------
// Hooks
// ---------------------------------------------------------------------------------------------------------

// What registries ask of the parts of the system that come later. Readers load with acquire.
struct RegistryHooks
{
    // Whether a value of type actual may be read as expected.
    using CompatibleTypeFn = Bool (*)(const DataTypeImpl* expected, const DataTypeImpl* actual);
    // Calls callback(context) once every thread has passed a quiescent point, and answers true; false when it
    // cannot, and the caller keeps what it wanted to free.
    using EpochObserverFn = Bool (*)(void (*callback)(void* context), void* context);

    std::atomic<CompatibleTypeFn> isCompatibleType;
    std::atomic<EpochObserverFn> addEpochObserver;
};

extern constinit RegistryHooks g_registryHooks;

namespace RegistryHookDefaults
{
// DataType::IsCompatibleWith.
Bool IsCompatibleType(const DataTypeImpl* expected, const DataTypeImpl* actual);
} // namespace RegistryHookDefaults

// The type test of registry lookups, through the hook (the same record needs no call).
Bool IsCompatibleRegistryValueType(const DataTypeImpl* expected, const DataTypeImpl* actual);

// ---------------------------------------------------------------------------------------------------------
// Registries
// ---------------------------------------------------------------------------------------------------------

// Called after every insert (inserted true) and erase of an entry, outside the registry's locks, on the thread
// that made the change; entryId stays readable during the call.
using RegistryObserver = void (*)(void* context, RegistryImpl& registry, const Id& entryId, Bool inserted);

// What Register answers: the registration of one entry, which erases it when the handle is reset or destroyed. It
// holds copies of the registry id and the entry id, so it may outlive the registry; the erase then fails and the
// line "Error while erasing registry entry: " and the error's text is written.
class RegistrationHandle
{
public:
    using DestroyFn = void (*)(void* record);

    RegistrationHandle() = default;
    RegistrationHandle(void* record, DestroyFn destroy) : _record(record), _destroy(destroy) {}
    RegistrationHandle(const RegistrationHandle&) = delete;
    RegistrationHandle& operator=(const RegistrationHandle&) = delete;
    RegistrationHandle(RegistrationHandle&& other) noexcept
        : _record(std::exchange(other._record, nullptr)), _destroy(std::exchange(other._destroy, nullptr))
    {
    }
    RegistrationHandle& operator=(RegistrationHandle&& other) noexcept
    {
        if (this != &other)
        {
            Reset();
            _record = std::exchange(other._record, nullptr);
            _destroy = std::exchange(other._destroy, nullptr);
        }
        return *this;
    }
    ~RegistrationHandle() { Reset(); }

    Bool IsSet() const { return _record != nullptr; }
    // Runs the destroy function now (nothing for an empty handle).
    void Reset()
    {
        void* record = std::exchange(_record, nullptr);
        DestroyFn destroy = std::exchange(_destroy, nullptr);
        if (record && destroy)
            destroy(record);
    }

private:
    void* _record = nullptr;
    DestroyFn _destroy = nullptr;
};

// A walk over the entries of one registry, made by RegistryImpl::PrivateCreateIterator. It holds the entry map that
// was current when it was made and walks that one, whatever changes meanwhile. Free it before its registry.
class RegistryIterator
{
public:
    RegistryIterator(const RegistryIterator&) = delete;
    RegistryIterator& operator=(const RegistryIterator&) = delete;

    // Whether the iterator stands at an entry.
    Bool HasValue() const { return _node != nullptr; }
    // The id of the current entry (the empty id past the end).
    const Id& GetId() const;
    // The address of the current entry's value when its type is type or compatible with it (any type for null),
    // else null.
    void* GetEntry(const DataTypeImpl* type) const;
    // The type of the current entry's value, null past the end.
    const DataTypeImpl* GetEntryType() const;
    void MoveToNext();
    // Drops the map reference and frees the iterator.
    void Free();

private:
    friend class RegistryImpl;
    friend struct RegistryAccess;
    RegistryIterator() = default;
    ~RegistryIterator() = default;

    RegistryEntryMap* _map = nullptr;
    const void* _node = nullptr;
    Int _position = 0;
};

// The function a REGISTRY definition's value word holds: the type of the registry's entries (null: any type).
using RegistryTypeFunction = const DataTypeImpl* (*)();

// A registry. The record begins with its id. Registries are made by REGISTRY definitions when the object system
// initializes their unit (or with Create) and found by id; a registry lives until its definition is freed (or
// Free). The operations take the registry as an argument, which may be null.
class RegistryImpl
{
public:
    RegistryImpl(const RegistryImpl&) = delete;
    RegistryImpl& operator=(const RegistryImpl&) = delete;

    // The operations, in the order of the registry interface.

    // The registry's id; the empty id for null.
    static const Id& GetId(const RegistryImpl* registry);
    // A 64-bit word that changes with every insert and erase; 0 for null.
    static UInt64 GetStamp(const RegistryImpl* registry);
    // The type of the registry's entries, null when it has none (or for null).
    static const DataTypeImpl* GetDataType(const RegistryImpl* registry);
    // Adds an observer (see RegistryObserver); observers stay until the registry is freed and are called in the
    // order they were added. Out of memory, or a null registry or observer, answer an error.
    [[nodiscard]] static Result<void> AddObserver(RegistryImpl* registry, RegistryObserver observer, void* context);
    // The registry of the id, or null.
    static RegistryImpl* Find(const Id& registryId);
    // Stores a value made from value (moved in mode MOVE, copied otherwise) under entryId, for owner (a module
    // record, or null). A null registry gives "Registry for entry @ doesn't exist yet.", an id in use "There
    // already exists a registry entry with identifier @."; after either, and after any other failure, a value
    // handed in mode MOVE is still the caller's. A value without a type or without an address, or an empty id, is
    // an IllegalArgumentError.
    [[nodiscard]] static Result<void> InsertEntry(RegistryImpl* registry, const Id& entryId,
                                                  const ForwardingDataPtr& value, ModuleInfo* owner);
    // Removes the entry of entryId; an error when the registry is null or has no such entry. The value is retired:
    // addresses read before stay valid until it is freed.
    [[nodiscard]] static Result<void> EraseEntry(RegistryImpl* registry, const Id& entryId);
    // Inserts the value (InsertEntry without owner) and answers the handle that erases it again. A null registry
    // gives "Illegal argument: Condition registry not fulfilled. "; an insertion error is answered as it is; when
    // the handle cannot be allocated the entry is erased again and the answer is the OutOfMemoryError.
    [[nodiscard]] static Result<RegistrationHandle> Register(RegistryImpl* registry, const Id& entryId,
                                                             const ForwardingDataPtr& value);
    // The address of the value under key when its type is expected or compatible with it (any type for a null
    // expected type), else null; null for a null registry. With idSlot the entry's id is stored there (its text
    // lives as long as the entry). Never an error; safe beside writers on other threads.
    static void* FindEntryValue(const RegistryImpl* registry, const Id& key, const DataTypeImpl* expected,
                                Id* idSlot = nullptr);
    // The same keyed by a zero-terminated text (null finds nothing) and by an interned id.
    static void* FindEntryValue(const RegistryImpl* registry, const Char* key, const DataTypeImpl* expected,
                                Id* idSlot = nullptr);
    static void* FindEntryValue(const RegistryImpl* registry, const InternedId& key, const DataTypeImpl* expected,
                                Id* idSlot = nullptr);
    // An iterator over the registry's current entries, null for a null registry or when it cannot be allocated.
    static RegistryIterator* PrivateCreateIterator(const RegistryImpl* registry);
    // The unique hash of the registry id; the zero hash for null.
    static UniqueHash GetUniqueHashCode(const RegistryImpl* registry);

    // Life.

    // A registry under registryId (the text is copied) whose entries are of valueType (null: any; the registry holds
    // a reference). "There already exists a registry with identifier @." when the id is taken; an empty id is an
    // IllegalArgumentError.
    [[nodiscard]] static Result<RegistryImpl*> Create(const Id& registryId, const DataTypeImpl* valueType);
    // Takes the registry out of the lookup and frees it with every entry, retired ones included (their values are
    // destructed). Nobody may use it meanwhile; null does nothing.
    static void Free(RegistryImpl* registry);
    // The number of entries in the current map (0 for null).
    static Int GetCount(const RegistryImpl* registry);
    // The number of retired entries that wait for the registry to be freed (0 for null).
    static Int GetRetiredCount(const RegistryImpl* registry);

    // The object system's steps.

    // A REGISTRY definition: makes its registry, whose entry type the definition's value word gives.
    [[nodiscard]] static Result<void> PrivateCreateDefinedRegistry(EntityBase& definition);
    // Frees the registry a REGISTRY definition made (nothing when it made none).
    static void PrivateFreeDefinedRegistry(EntityBase& definition);
    // A registry entry definition: inserts the value of its slot, moved, under its entry id (the record's id when
    // the entry id is empty) into the registry of its registry id, for the record's module; on success the entry
    // id is set, on failure it is left empty. A record without a value slot is an IllegalArgumentError.
    [[nodiscard]] static Result<void> PrivateRegisterDefinedEntry(EntityDefinition& definition);
    // The undo: erases the entry from the registry found by its id.
    [[nodiscard]] static Result<void> PrivateEraseDefinedEntry(const Id& registryId, const Id& entryId);
    // The undo of a registry entry definition's value: its slot is reset. Nothing for other records.
    static void PrivateDestructDefinedValue(EntityBase& definition);

private:
    friend class RegistryIterator;
    friend struct RegistryAccess;
    RegistryImpl() = default;
    ~RegistryImpl() = default;

    Id _id = {};
    DataType _valueType;
    // The REGISTRY definition that made it, or null.
    const EntityBase* _definition = nullptr;
    std::atomic<UInt64> _stamp{1};
    // Guards the map pointer and the map: lookups and iterators taking their reference share it, a writer that
    // swaps the pointer or changes the map in place holds it alone.
    RWSpinlock _pointerLock;
    // Serializes the writers and the adding of observers.
    Spinlock _writeLock;
    RegistryEntryMap* _map = nullptr;
    std::atomic<RegistryObserverNode*> _observerHead{nullptr};
    RegistryObserverNode* _observerTail = nullptr;
    std::atomic<RegistryEntry*> _retiredHead{nullptr};
    std::atomic<Int> _retiredCount{0};
};

// ---------------------------------------------------------------------------------------------------------
// Definitions
// ---------------------------------------------------------------------------------------------------------

// Marks a DECLARATION definition as a RegistryEntryDefinition (the record carries a value slot).
inline constexpr UInt32 ENTITY_FLAG_REGISTRY_ENTRY = 0x1000000;

// A registry entry defined in a source file: a DECLARATION definition under the entry id with the registry id and a
// value slot. Its maker fills the slot; the object system then inserts the value (moved) into the registry, and
// when the definition is undone or freed it erases the entry and resets the slot.
struct RegistryEntryDefinition : EntityDefinition
{
    Data _valueSlot;

    // The record of a definition made by ZELVO_REGISTRY_ENTRY_REGISTER, or null for any other.
    static RegistryEntryDefinition* From(EntityBase& record)
    {
        if (record._kind != EntityBase::TYPE::DECLARATION || !(record.GetFlags() & ENTITY_FLAG_REGISTRY_ENTRY))
            return nullptr;
        return static_cast<RegistryEntryDefinition*>(&record);
    }
};

// The value word of a REGISTRY definition.
inline UInt64 RegistryTypeFunctionWord(RegistryTypeFunction function)
{
    return UInt64(reinterpret_cast<UIntPtr>(function));
}
inline RegistryTypeFunction GetRegistryTypeFunction(const EntityBase& definition)
{
    return reinterpret_cast<RegistryTypeFunction>(static_cast<UIntPtr>(definition._value));
}

} // namespace zelvo

// ZELVO_REGISTRY_REGISTER(NAME, "net.zelvo.registry.x", TYPE_FUNCTION)
//     Defines the REGISTRY definition NAME, whose registry is made when the object system initializes the file's
//     unit; TYPE_FUNCTION (a RegistryTypeFunction, or nullptr) gives the type of its entries.
// ZELVO_REGISTRY_ENTRY_REGISTER(NAME, "registry id", "entry id", MAKER)
//     Defines the RegistryEntryDefinition NAME; MAKER (Result<void> (*)(EntityDefinition&), or nullptr) fills its
//     value slot (RegistryEntryDefinition::From(definition)->_valueSlot) before the value is inserted.
#define ZELVO_REGISTRY_REGISTER(NAME, ID, TYPE_FUNCTION)                                                               \
    constinit ::zelvo::EntityDefinition NAME = ::zelvo::MakeRecord<::zelvo::EntityDefinition>(                         \
        ::zelvo::EntityBase::TYPE::REGISTRY, ::zelvo::Id::FromLiteral(ID), ::zelvo::EntityBase::FLAG_DEFINITION);      \
    ZELVO_DETAIL_STATIC_INIT(::zelvo::InitEntityDefinition(NAME, ::zelvo::EntityBase::TYPE::REGISTRY,                  \
                                                           ::zelvo::Id::FromLiteral(ID), ::zelvoFileRegistration.unit, \
                                                           __FILE__, 0);                                               \
                             NAME._value = ::zelvo::RegistryTypeFunctionWord(TYPE_FUNCTION))

#define ZELVO_REGISTRY_ENTRY_REGISTER(NAME, REGISTRY_ID, ENTRY_ID, MAKER)                                              \
    constinit ::zelvo::RegistryEntryDefinition NAME = ::zelvo::MakeRecord<::zelvo::RegistryEntryDefinition>(           \
        ::zelvo::EntityBase::TYPE::DECLARATION, ::zelvo::Id::FromLiteral(ENTRY_ID),                                    \
        ::zelvo::EntityBase::FLAG_DEFINITION | ::zelvo::ENTITY_FLAG_REGISTRY_ENTRY);                                   \
    ZELVO_DETAIL_STATIC_INIT(::zelvo::InitEntityDefinition(                                                            \
                                 NAME, ::zelvo::EntityBase::TYPE::DECLARATION, ::zelvo::Id::FromLiteral(ENTRY_ID),     \
                                 ::zelvoFileRegistration.unit, __FILE__, ::zelvo::ENTITY_FLAG_REGISTRY_ENTRY);         \
                             NAME._registryId = ::zelvo::Id::FromLiteral(REGISTRY_ID); NAME._maker = MAKER)
