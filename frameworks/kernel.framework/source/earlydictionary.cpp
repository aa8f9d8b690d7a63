// The early dictionary and observable services: copy-on-write data dictionaries over the kernel's HashMap,
// dictionaries held by counted objects, the interned-id data type of attribute keys, observables with their
// owner class, and the bit-0-locked reference slots.
#include "zelvo/datadictionary.h"

#include "zelvo/atomicref.h"

#include <new>
#include <utility>

#include "zelvo/errorbase.h"
#include "zelvo/errortypes.h"
#include "zelvo/hashmap.h"
#include "zelvo/memorystatistics.h"
#include "zelvo/module.h"
#include "zelvo/objectbase.h"
#include "zelvo/refcount.h"
#include "zelvo/registration.h"
#include "zelvo/spinlock.h"
#include "zelvo/system.h"

namespace zelvo
{

namespace
{

// Both allocation labels are shared by kind: dictionary records are allocated under the first,
// observables and their observer nodes alike under the second.
constexpr SourceLocation LOCATION_RECORD{"earlydictionary", 1, nullptr};
constexpr SourceLocation LOCATION_OBSERVABLE{"earlydictionary", 2, nullptr};

// The line comes from the caller's __LINE__, so the error names the step that ran out of memory
// and not this helper. MissingKeyError and NotADictionaryObject below work the same way.
Error OutOfMemory(Int line)
{
    return CreateOutOfMemoryError(SourceLocation{__FILE__, line, nullptr});
}

// A counted block holding one T, constructed in place with one reference.
template <typename T, typename... ARGS> T* NewCounted(const SourceLocation& location, ARGS&&... arguments)
{
    // The block has exactly the size of T and T has no count member; the count is reached through
    // the record's address with the refcount functions. Such a record must therefore be made here
    // and given up through ReleaseCounted, never with new and delete.
    void* block = System::Alloc(Int(sizeof(T)), location);
    if (!block)
        return nullptr;
    T* record = new (block) T(std::forward<ARGS>(arguments)...);
    // The creator owns this first reference and must hand it to a handle or a list, or give it
    // back with ReleaseCounted.
    SetReferenceCountWord(record, REFERENCE_ONE);
    return record;
}

// Drops one reference and destroys the record with the last one. Null is accepted, so handles
// without a record need no test of their own. The destructor is called by hand because the record
// was built with placement new in a block from System::Alloc.
template <typename T> void ReleaseCounted(T* record)
{
    if (record && ReleaseReference(record))
    {
        record->~T();
        System::Free(record);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Dictionary records
// ---------------------------------------------------------------------------------------------------------

UInt64 HashOfData(const Data& key)
{
    // Data without a type hashes to 0. The dictionary turns empty keys away before it looks
    // anything up, so this mainly keeps the function defined for all input.
    const DataTypeImpl* type = key.GetType().GetPointer();
    if (!type)
        return 0;
    const void* value = key.GetValueAddress();
    // A type without a hash of its own still works as a key: its keys share one chain, equality decides.
    if (!value || type->_getHashCode == &DataTypeImpl::UnimplementedGetHashCode)
        return PointerHash(type);
    // The type takes part in the hash, so values of unrelated types with the same own hash, say 5
    // and 5, still tend to land in different chains. It is the root type that is mixed in here,
    // not the type itself.
    return CombineHash(PointerHash(DataTypeImpl::GetRoot(type)), UInt64(type->_getHashCode(type, value)));
}

// The rules by which DataMap finds keys. GetHashCode must give the same number as the hashes
// passed to FindHashed and InsertEntry, because Erase is called with the key alone and relies on
// the map working out the hash itself.
struct DataKeyCompare
{
    static UInt64 GetHashCode(const Data& key) { return HashOfData(key); }
    static Bool IsEqual(const Data& stored, const Data& key) { return Data::IsEqual(stored, key); }
};

using DataMap = HashMap<Data, Data, DataKeyCompare>;

} // namespace

// What a DataDictionary handle points to. Several handles may hold one record, and a record with
// more than one holder is treated as read-only; MakeWritable gives a handle its own before a
// change.
struct DataDictionaryRecord
{
    DataMap map;
};

namespace
{

DataDictionaryRecord* NewRecord()
{
    return NewCounted<DataDictionaryRecord>(LOCATION_RECORD);
}

// A copy of every entry of source in a new record with one reference; null when memory or a copy fails.
DataDictionaryRecord* CloneRecord(const DataDictionaryRecord& source)
{
    DataDictionaryRecord* clone = NewRecord();
    if (!clone)
        return nullptr;
    for (const auto& entry : source.map)
    {
        // Key and value are copied into locals first, so that a failed copy leaves no half-filled
        // entry in the clone; the locals clean up after themselves.
        Data key;
        Data value;
        Bool created = false;
        if (!Data::CopyFrom(key, entry.GetKey()) || !Data::CopyFrom(value, entry.GetValue()))
        {
            // The clone has this one reference, so releasing it destroys the entries copied so far
            // as well. The source is untouched, and the caller can go on with it.
            ReleaseCounted(clone);
            return nullptr;
        }
        // The stored hash is reused, which spares hashing each key again. The keys of the source
        // are already distinct, so created carries no news and is not looked at.
        auto* node = clone->map.InsertEntry(std::move(key), entry.GetHash(), created);
        if (!node)
        {
            ReleaseCounted(clone);
            return nullptr;
        }
        node->GetValue() = std::move(value);
    }
    return clone;
}

Error MissingKeyError(Int line)
{
    return IllegalArgumentErrorWithMessage(SourceLocation{__FILE__, line, nullptr},
                                           "The dictionary has no entry for the key.");
}

} // namespace

DataDictionary::DataDictionary(const DataDictionary& other) noexcept : _record(other._record)
{
    if (_record)
        AddReference(_record);
}

DataDictionary& DataDictionary::operator=(const DataDictionary& other) noexcept
{
    if (other._record)
        AddReference(other._record);
    Reset();
    _record = other._record;
    return *this;
}

DataDictionary& DataDictionary::operator=(DataDictionary&& other) noexcept
{
    if (this != &other)
    {
        Reset();
        _record = other._record;
        other._record = nullptr;
    }
    return *this;
}

// The member is cleared before the release, so the handle already reads as empty if destroying the
// last reference runs destructors of stored data that reach back to it.
void DataDictionary::Reset()
{
    ReleaseCounted(std::exchange(_record, nullptr));
}

// True when another handle holds the same record, meaning the next real change through this handle
// has to copy all entries first. A handle without a record is not shared.
Bool DataDictionary::IsShared() const
{
    return _record && zelvo::IsShared(_record);
}

// Makes sure the dictionary has a record of its own. There are three cases: no record gets a new
// empty one, a record with one holder is used as it is, and a shared one is cloned. With two
// holders, the clone starts at one reference and the old record falls from two to one. On failure
// the dictionary keeps what it had. Pointers from PrivateGetData may refer to the old record
// afterwards, so look entries up again.
Result<void> DataDictionary::MakeWritable(DataDictionary& dictionary)
{
    if (!dictionary._record)
    {
        dictionary._record = NewRecord();
        return dictionary._record ? Result<void>(OK) : Result<void>(OutOfMemory(__LINE__));
    }
    if (!zelvo::IsShared(dictionary._record))
        return OK;
    DataDictionaryRecord* clone = CloneRecord(*dictionary._record);
    if (!clone)
        return OutOfMemory(__LINE__);
    // The other holders may have let go since the sharing test, in which case this is the last
    // reference and frees the old record. That is why the clone has to be complete before this
    // line.
    ReleaseCounted(dictionary._record);
    dictionary._record = clone;
    return OK;
}

// Leaves the caller's key and value alone by copying both and passing the copies to the moving
// overload. Both copies are made before the dictionary is touched, so a failed copy changes
// nothing.
Result<void> DataDictionary::SetData(const Data& key, const Data& value)
{
    Data keyCopy;
    Data valueCopy;
    Result<void> copied = Data::CopyFrom(keyCopy, key);
    if (!copied)
        return copied;
    copied = Data::CopyFrom(valueCopy, value);
    if (!copied)
        return copied;
    return SetData(std::move(keyCopy), std::move(valueCopy));
}

Result<void> DataDictionary::SetData(Data&& key, Data&& value)
{
    // An empty key could never be found again, as PrivateGetData answers null for it.
    if (key.IsEmpty())
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "A dictionary key must not be empty.");
    // A value equal to the stored one changes nothing, so a shared record need not be copied for it.
    if (const Data* stored = PrivateGetData(key);
        stored && Data::IsEqual(*stored, value) && stored->GetType() == value.GetType())
    {
        // The arguments are emptied here too, so a successful call consumes key and value whether
        // or not it had to store them.
        Data::Reset(key);
        Data::Reset(value);
        return OK;
    }
    // From here on the record belongs to this handle alone. The entry has to be searched for anew,
    // since the one found above may live in the record just given up.
    Result<void> writable = MakeWritable(*this);
    if (!writable)
        return writable;
    const UInt64 hash = HashOfData(key);
    // An existing entry keeps its stored key and gets the new value; the key passed in is dropped.
    // The same hash then serves the insertion below, so the key is hashed once for both steps.
    if (auto* found = _record->map.FindHashed(key, hash))
    {
        found->GetValue() = std::move(value);
        Data::Reset(key);
        return OK;
    }
    Bool created = false;
    auto* node = _record->map.InsertEntry(std::move(key), hash, created);
    if (!node)
        return OutOfMemory(__LINE__);
    node->GetValue() = std::move(value);
    return OK;
}

// Returns a copy that stays valid whatever happens to the dictionary later. An absent key is an
// error here, and so is an empty one or a dictionary without a record; use PrivateGetData where
// absence is normal.
Result<Data> DataDictionary::GetData(const Data& key) const
{
    const Data* stored = PrivateGetData(key);
    if (!stored)
        return MissingKeyError(__LINE__);
    Data copy;
    Result<void> copied = Data::CopyFrom(copy, *stored);
    if (!copied)
        return copied.GetError();
    return copy;
}

// Returns a pointer into the record, without a copy. It holds only until the entry is changed or
// erased or this handle gives up the record, so it must not be kept beyond the immediate use.
const Data* DataDictionary::PrivateGetData(const Data& key) const
{
    if (!_record || key.IsEmpty())
        return nullptr;
    const auto* entry = _record->map.FindHashed(key, HashOfData(key));
    return entry ? &entry->GetValue() : nullptr;
}

Result<Bool> DataDictionary::Erase(const Data& key)
{
    // Looking first means that erasing an absent key neither clones a shared record nor creates
    // one for an empty handle. The answer is then false, which is a successful result and not an
    // error.
    if (!PrivateGetData(key))
        return false;
    Result<void> writable = MakeWritable(*this);
    if (!writable)
        return writable.GetError();
    return _record->map.Erase(key);
}

Int DataDictionary::GetCount() const
{
    return _record ? _record->map.GetCount() : 0;
}

// Visits the entries in the map's own order, which callers should not rely on. The visitor must
// not change this same dictionary: with a single holder the record is edited in place, under the
// running loop.
void DataDictionary::ForEach(void (*visit)(const Data& key, const Data& value, void* context), void* context) const
{
    if (!_record || !visit)
        return;
    for (const auto& entry : _record->map)
        visit(entry.GetKey(), entry.GetValue(), context);
}

const DataDictionary& GetEmptyDataDictionary()
{
    // A handle without a record reads as empty and is never changed, so one constant serves every thread.
    static const DataDictionary empty;
    return empty;
}

namespace
{

constexpr DataTypeImpl MakeDictionaryType()
{
    DataTypeImpl record = MakeNativeDataType<DataDictionary>(Id::FromLiteral("net.zelvo.datatype.datadictionary"));
    // Dictionaries compare by record: equal handles share one.
    record._isEqual = [](const DataTypeImpl*, const void* a, const void* b, EQUALITY) -> Bool
    { return static_cast<const DataDictionary*>(a)->IsSameRecord(*static_cast<const DataDictionary*>(b)); };
    return record;
}

// constinit has the value computed at compile time, so the type can be used from the initialisers
// of other static objects, whatever their order.
constinit DataTypeImpl g_dictionaryType = MakeDictionaryType();

} // namespace

const DataTypeImpl& GetDataDictionaryDataType()
{
    return g_dictionaryType;
}

// ---------------------------------------------------------------------------------------------------------
// Dictionary objects
// ---------------------------------------------------------------------------------------------------------

namespace
{

// The component's data: the self pointer the class model writes, then the dictionary. Readers only wait for the
// handle swap; the writers' lock keeps two changes from losing one another, and every change is made on a copy
// outside the readers' lock.
struct DictionaryObjectData
{
    // Must stay the first member, because SetupDictionaryObject declares the self pointer at
    // offset 0.
    void* self = nullptr;
    // Guards the handle below for the few instructions of a copy or a swap. It is mutable because
    // readers take it on a const object.
    mutable Spinlock lock;
    // Held by a writer for its whole change and taken before lock, never the other way round; a
    // reversed order could leave two writers waiting for each other.
    Spinlock writeLock;
    DataDictionary dictionary;
};

DictionaryObjectData& DictionaryOf(void* self)
{
    return *static_cast<DictionaryObjectData*>(self);
}

const DictionaryObjectData& DictionaryOf(const void* self)
{
    return *static_cast<const DictionaryObjectData*>(self);
}

// Copying the handle only adds a reference to the record, so the lock is held briefly however many
// entries there are. The caller then reads its copy without any lock, and sees one consistent
// state even while writers publish new ones.
DataDictionary SnapshotOf(const DictionaryObjectData& data)
{
    data.lock.Lock();
    DataDictionary copy = data.dictionary;
    data.lock.Unlock();
    return copy;
}

// Runs change on a copy of the dictionary and publishes the copy when change succeeded.
template <typename CHANGE> auto ChangeDictionary(DictionaryObjectData& data, CHANGE&& change)
{
    data.writeLock.Lock();
    // The snapshot and the object's own handle share one record, so a change that really alters
    // something clones it in MakeWritable. Readers keep seeing the old entries meanwhile. The
    // price is that each such change copies the whole dictionary: adding one entry to 1000 copies
    // those 1000 first.
    DataDictionary changed = SnapshotOf(data);
    auto result = change(changed);
    // This tests whether the change succeeded, not what it answered. An Erase that found nothing
    // gives a successful false, and the unaltered record is swapped in again without effect.
    if (result)
    {
        data.lock.Lock();
        // After the swap, changed holds the old dictionary. It is released when the function
        // returns, outside both locks, so destroying many entries does not hold up readers or
        // writers.
        std::swap(data.dictionary, changed);
        data.lock.Unlock();
    }
    data.writeLock.Unlock();
    return result;
}

Result<void> DictionarySetData(void* self, const Data& key, const Data& value)
{
    return ChangeDictionary(DictionaryOf(self),
                            [&](DataDictionary& dictionary) { return dictionary.SetData(key, value); });
}

Result<Data> DictionaryGetData(const void* self, const Data& key)
{
    return SnapshotOf(DictionaryOf(self)).GetData(key);
}

// Drops the Bool of Erase: through the object, erasing a key that is not there is a plain success.
Result<void> DictionaryEraseData(void* self, const Data& key)
{
    Result<Bool> erased =
        ChangeDictionary(DictionaryOf(self), [&](DataDictionary& dictionary) { return dictionary.Erase(key); });
    if (!erased)
        return erased.GetError();
    return OK;
}

void DictionaryReset(void* self)
{
    DictionaryObjectData& data = DictionaryOf(self);
    DataDictionary empty;
    // Takes the writers' lock as well, although nothing is cloned. Without it, a change already
    // running on an older snapshot could publish its copy after the reset and bring the erased
    // entries back.
    data.writeLock.Lock();
    data.lock.Lock();
    std::swap(data.dictionary, empty);
    data.lock.Unlock();
    data.writeLock.Unlock();
}

Bool DictionaryIsEmpty(const void* self)
{
    return SnapshotOf(DictionaryOf(self)).IsEmpty();
}

DataDictionary DictionaryGetDictionary(const void* self)
{
    return SnapshotOf(DictionaryOf(self));
}

// A copy shares the source's entries (copy on write).
Result<void> DictionaryCopyFrom(void* destination, const void* source, const ComponentDefinition&)
{
    if (destination == source)
        return OK;
    // The source's lock is released before the target's locks are taken. Two objects being copied
    // to each other on two threads therefore never wait for one another.
    DataDictionary copy = SnapshotOf(DictionaryOf(source));
    DictionaryObjectData& target = DictionaryOf(destination);
    target.writeLock.Lock();
    target.lock.Lock();
    std::swap(target.dictionary, copy);
    target.lock.Unlock();
    target.writeLock.Unlock();
    return OK;
}

// Erases the function's type so that functions of different signatures fit in one table. The
// callers put the type back with MethodFunction, so table and interface have to agree on both
// order and signature.
template <typename F> const void* Fn(F function)
{
    return reinterpret_cast<const void*>(function);
}

// The position in this table is the method index that callers ask for, such as
// DataDictionaryObjectInterface::GetData. A new method must be added at the place its index names,
// or calls reach a function with another signature.
const void* const g_dictionaryObjectFunctions[] = {Fn(&DictionarySetData),   Fn(&DictionaryGetData),
                                                   Fn(&DictionaryEraseData), Fn(&DictionaryReset),
                                                   Fn(&DictionaryIsEmpty),   Fn(&DictionaryGetDictionary)};
const ComponentMethods g_dictionaryObjectMethods[] = {
    {&DataDictionaryObjectInterface::_declaration, g_dictionaryObjectFunctions,
     Int(sizeof(g_dictionaryObjectFunctions) / sizeof(g_dictionaryObjectFunctions[0]))}};
// The bases come with the interface.
const EntityBase* const g_dictionaryObjectInterfaces[] = {&DataDictionaryObjectInterface::_declaration};

void SetupDictionaryObject(ComponentDefinition& component)
{
    SetComponentMethods(component, g_dictionaryObjectInterfaces, 1,
                        &BindComponentMethods<g_dictionaryObjectMethods, 1>);
    SetComponentDataOperations<DictionaryObjectData>(component);
    component._copyFrom = &DictionaryCopyFrom;
    // Matches the place of self at the start of DictionaryObjectData.
    component._selfPtrOffset = 0;
}

// The entry of a method of the dictionary object interface in the object's class, or null.
const MethodEntry* DictionaryEntry(const void* object, Int index)
{
    // The entry may exist with no function behind it, so both are tested. The object itself must
    // not be null; the callers check that first.
    const MethodEntry* entry = GetObjectMethodEntry(object, DataDictionaryObjectInterface::_declaration, index);
    return entry && entry->function ? entry : nullptr;
}

Error NotADictionaryObject(Int line)
{
    return IllegalArgumentErrorWithMessage(SourceLocation{__FILE__, line, nullptr},
                                           "Object doesn't implement net.zelvo.interface.datadictionaryobject.");
}

} // namespace

// Fails with an unresolved error while the class is not registered, so it cannot be used before
// the registrations further down have run.
Result<DataDictionaryObjectRef> DataDictionaryObjectRef::Create()
{
    ClassImpl* cls = FindRegisteredClass(DATA_DICTIONARY_OBJECT_CLASS_ID);
    if (!cls)
        return CreateStandardErrorWithMessage(CORE_ERROR::UNRESOLVED, ZELVO_SOURCE_LOCATION,
                                              "The class net.zelvo.class.datadictionaryobject is not registered.");
    Result<ObjectRef> made = ClassImpl::Create(cls);
    if (!made)
        return made.GetError();
    DataDictionaryObjectRef object;
    object._object = std::move(made.GetValue());
    return object;
}

DataDictionaryObjectRef DataDictionaryObjectRef::Share(void* object)
{
    DataDictionaryObjectRef reference;
    reference._object = ObjectRef::Share(object);
    return reference;
}

Result<void> DataDictionaryObjectRef::SetData(const Data& key, const Data& value) const
{
    void* object = _object.GetPointer();
    if (!object)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    const MethodEntry* entry = DictionaryEntry(object, DataDictionaryObjectInterface::SetData);
    if (!entry)
        return NotADictionaryObject(__LINE__);
    // The adjustment leads from the start of the object to the data of the component that
    // implements the method, which is the self that DictionarySetData casts to
    // DictionaryObjectData. Passing the unadjusted object would make it read the wrong memory.
    return MethodFunction<DataDictionaryObjectInterface::SetDataFn>(*entry)(
        static_cast<Char*>(object) + entry->adjustment, key, value);
}

Result<Data> DataDictionaryObjectRef::GetData(const Data& key) const
{
    const void* object = _object.GetPointer();
    if (!object)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    const MethodEntry* entry = DictionaryEntry(object, DataDictionaryObjectInterface::GetData);
    if (!entry)
        return NotADictionaryObject(__LINE__);
    return MethodFunction<DataDictionaryObjectInterface::GetDataFn>(*entry)(
        static_cast<const Char*>(object) + entry->adjustment, key);
}

// Has no way to report an error: a null reference and an object of another class both give an
// empty dictionary, just as an object without entries does. The result shares the object's record,
// and later changes on either side do not show on the other.
DataDictionary DataDictionaryObjectRef::GetDictionary() const
{
    const void* object = _object.GetPointer();
    const MethodEntry* entry = object ? DictionaryEntry(object, DataDictionaryObjectInterface::GetDictionary) : nullptr;
    if (!entry)
        return DataDictionary();
    return MethodFunction<DataDictionaryObjectInterface::GetDictionaryFn>(*entry)(static_cast<const Char*>(object) +
                                                                                  entry->adjustment);
}

ZELVO_INTERFACE_DECLARE(DataDictionaryObjectInterface, "net.zelvo.interface.datadictionaryobject",
                        &ObjectInterface::_declaration);
ZELVO_INTERFACE_DEFINE(g_dataDictionaryObjectInterfaceDefinition, DataDictionaryObjectInterface,
                       "net.zelvo.interface.datadictionaryobject", 0);
ZELVO_COMPONENT_REGISTER(g_dataDictionaryObjectComponent, "net.zelvo.class.datadictionaryobject",
                         &SetupDictionaryObject);

namespace
{
ComponentDefinition* const g_dataDictionaryObjectComponents[] = {&g_dataDictionaryObjectComponent, nullptr};
}

ZELVO_CLASS_REGISTER(g_dataDictionaryObjectClassDefinition, "net.zelvo.class.datadictionaryobject", CLASS_KIND::NORMAL,
                     g_dataDictionaryObjectComponents);

// ---------------------------------------------------------------------------------------------------------
// Interned ids as values
// ---------------------------------------------------------------------------------------------------------

Result<Data> MakeInternedIdData(const Id& text)
{
    // Refused before interning, so an attribute key made here always stands for some text.
    if (text.IsEmpty())
        return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
    InternedId interned;
    Result<void> made = InternedId::Init(interned, text);
    if (!made)
        return made.GetError();
    Data key;
    Result<void> set = key.SetValue(GetInternedIdDataType(), std::move(interned));
    if (!set)
        return set.GetError();
    return key;
}

// ---------------------------------------------------------------------------------------------------------
// Observables
// ---------------------------------------------------------------------------------------------------------

namespace
{

// One connection. Counted apart from the observable so that a notification can hold it outside the lock while
// another thread disconnects it. calls counts the notifications that call it or are about to: a notification
// raises it before it reads connected, a disconnection clears connected before it reads calls (all in one
// sequentially consistent order), so either the notification sees the observer disconnected and does not
// call it, or the disconnection sees the call and waits for it to end.
struct ObserverNode
{
    // One of the two is set.
    ObservableRef::Observer observer;
    ObservableRef::BoolObserver boolObserver;
    // Stays 0 until ConnectNode gives out a number; real numbers start at 1.
    Int connection = 0;
    std::atomic<Bool> connected{true};
    std::atomic<Int> calls{0};
};

// The observer calls running on this thread, innermost first: a disconnection from inside an observer's call
// (directly or through a notification that call started) does not wait for the calls of its own thread.
struct RunningCall
{
    // These records live on the stack of CallObserver and are linked from there, so tracking a
    // call allocates nothing. A record must be unlinked before that frame ends.
    const ObserverNode* node;
    const RunningCall* outer;
};
// One list per thread, so it needs no lock. Null means that this thread is not inside any observer
// call.
thread_local const RunningCall* t_runningCalls = nullptr;

// Counts how often the node is being called on this thread. An observer that raises the same
// observable again from its own call appears twice, and both calls have to be left out of the
// waiting.
Int CallsOnThisThread(const ObserverNode* node)
{
    Int count = 0;
    for (const RunningCall* call = t_runningCalls; call; call = call->outer)
        count += call->node == node ? 1 : 0;
    return count;
}

// Waits with the kernel's back-off until no other thread calls the node, which is disconnected already.
void WaitForOtherCalls(const ObserverNode* node)
{
    // Read once, because this thread's own calls cannot end while it stands here. With three calls
    // running, one of them on this thread, the loop waits until calls falls from 3 to 1. Waiting
    // for 0 would never end, as the own call can finish only after this function returns.
    const Int own = CallsOnThisThread(node);
    SpinWaitRecord wait{0, SPIN_FIRST_STEP, node};
    while (node->calls.load(std::memory_order_seq_cst) > own)
        PrivateSpinBackoff(&wait);
}

// What one observer's call gave: its error, and its Bool (answered false for an observer without one).
struct ObserverAnswer
{
    Error error;
    // False when the node was found disconnected, which sets a skipped observer apart from one
    // that ran and succeeded.
    Bool called = false;
    Bool answered = false;
    Bool value = false;
};

// Calls the observer unless it is disconnected by now.
ObserverAnswer CallObserver(ObserverNode* node, const void* argument)
{
    // This must come before connected is read. In the reverse order a disconnection could see no
    // calls, release the node's list reference and return while the observer is about to start.
    node->calls.fetch_add(1, std::memory_order_seq_cst);
    ObserverAnswer answer;
    if (node->connected.load(std::memory_order_seq_cst))
    {
        // Pushed before the observer runs, so that a Disconnect from inside it can recognise the
        // call as its own.
        const RunningCall running{node, t_runningCalls};
        t_runningCalls = &running;
        answer.called = true;
        if (node->boolObserver)
        {
            Result<Bool> told = node->boolObserver(argument);
            answer.answered = bool(told);
            if (told)
                answer.value = told.GetValue();
            else
                answer.error = told.GetError();
        }
        else if (Result<void> told = node->observer(argument); !told)
            answer.error = told.GetError();
        t_runningCalls = running.outer;
    }
    // Comes last, after the call is unlinked. The release order makes everything the observer
    // wrote visible to a thread that sees the lowered count in WaitForOtherCalls and then goes on
    // to tear things down.
    node->calls.fetch_sub(1, std::memory_order_release);
    return answer;
}

// The observers a notification calls, each with a reference of its own. The first five stay in place, so the
// common notification allocates nothing; more take a block of exactly their number.
constexpr Int SNAPSHOT_IN_PLACE = 5;
using ObserverSnapshot = BaseArray<ObserverNode*, SNAPSHOT_IN_PLACE, BASEARRAYFLAGS::NONE,
                                   FixedBufferAllocator<ObserverNode*, SNAPSHOT_IN_PLACE>>;

} // namespace

struct ObservableRecord
{
    // Guards observers and nextConnection. It is never held while an observer runs or while a
    // disconnection waits.
    mutable Spinlock lock;
    Id name = {};
    ObjectRef owner;
    OBSERVABLE_COMBINER combiner = OBSERVABLE_COMBINER::RUN_ALL;
    // Atomic because it may be switched at any time and is read without the lock.
    std::atomic<Bool> inverse{false};
    // The list owns one reference to each node; whoever takes a node out takes over that
    // reference.
    BaseArray<ObserverNode*> observers;
    Int nextConnection = 1;

    ~ObservableRecord()
    {
        // Gives up the list's references without waiting for anything. A node that a running
        // notification still holds lives on until that notification releases it.
        for (ObserverNode* node : observers)
            ReleaseCounted(node);
        Id::ReleaseText(name);
    }
};

// Translates a combiner's component id by a search through the small table. For an unknown id the
// answer is false and combiner keeps the value the caller gave it.
Bool GetObservableCombiner(const Id& componentId, OBSERVABLE_COMBINER& combiner)
{
    static constexpr struct
    {
        Id id;
        OBSERVABLE_COMBINER combiner;
    } COMBINERS[] = {
        {Id::FromLiteral("net.zelvo.component.observablecombinerrunall"), OBSERVABLE_COMBINER::RUN_ALL},
        {Id::FromLiteral("net.zelvo.component.observablecombinerrunallaggregateerrors"),
         OBSERVABLE_COMBINER::AGGREGATE_ERRORS},
        {Id::FromLiteral("net.zelvo.component.observablecombinerrunallbooluntiltrue"),
         OBSERVABLE_COMBINER::BOOL_UNTIL_TRUE},
        {Id::FromLiteral("net.zelvo.component.observablecombinerrunallbooluntilfalse"),
         OBSERVABLE_COMBINER::BOOL_UNTIL_FALSE},
    };
    for (const auto& row : COMBINERS)
    {
        if (row.id == componentId)
        {
            combiner = row.combiner;
            return true;
        }
    }
    return false;
}

Result<ObservableRef> ObservableRef::Create(const ObjectRef& owner, const Id& name, OBSERVABLE_COMBINER combiner)
{
    ObservableRecord* record = NewCounted<ObservableRecord>(LOCATION_OBSERVABLE);
    if (!record)
        return OutOfMemory(__LINE__);
    // The handle takes over the first reference at once, so the early return below frees the
    // record. Owner and combiner are filled in before the handle is given out, and the combiner is
    // read without the lock from then on.
    ObservableRef observable = Adopt(record);
    if (!name.IsEmpty() && !Id::Init(record->name, name.GetText(), name.GetLength(), true))
        return OutOfMemory(__LINE__);
    record->owner = owner;
    record->combiner = combiner;
    return observable;
}

ObservableRef::ObservableRef(const ObservableRef& other) noexcept : _record(other._record)
{
    if (_record)
        AddReference(_record);
}

ObservableRef& ObservableRef::operator=(const ObservableRef& other) noexcept
{
    if (other._record)
        AddReference(other._record);
    Reset();
    _record = other._record;
    return *this;
}

ObservableRef& ObservableRef::operator=(ObservableRef&& other) noexcept
{
    if (this != &other)
    {
        Reset();
        _record = std::exchange(other._record, nullptr);
    }
    return *this;
}

void ObservableRef::Reset()
{
    ReleaseCounted(std::exchange(_record, nullptr));
}

namespace
{

// Connects a node made for one of the two observer kinds.
template <typename OBSERVER>
Result<Int> ConnectNode(ObservableRecord* record, OBSERVER&& observer, OBSERVER ObserverNode::* field,
                        const ObserverNode** made)
{
    if (!record)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    // An observer without a target is refused here, so CallObserver can take an unset boolObserver
    // to mean that the other one is set.
    if (observer.IsEmpty())
        return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
    // The node is made and filled before the lock is taken, which keeps its allocation and the
    // move of the observer out of the locked part.
    ObserverNode* node = NewCounted<ObserverNode>(LOCATION_OBSERVABLE);
    if (!node)
        return OutOfMemory(__LINE__);
    node->*field = std::move(observer);
    record->lock.Lock();
    node->connection = record->nextConnection;
    const Bool appended = record->observers.Append(node) != nullptr;
    // The number is used up only when the node is really in the list. Numbers are not given out
    // again: after connecting 1 and 2 and disconnecting 1, the next observer gets 3, so a stale
    // number cannot hit a newer observer.
    if (appended)
        ++record->nextConnection;
    record->lock.Unlock();
    if (!appended)
    {
        // The node never reached the list, so its first reference is still held here and must be
        // returned.
        ReleaseCounted(node);
        return OutOfMemory(__LINE__);
    }
    if (made)
        *made = node;
    return node->connection;
}

} // namespace

// Tells the owner's "ObserverConnectNotify" observable of a new observer (null for a Bool observer); its error
// undoes the connection and is the answer.
Result<Int> ObservableRef::PrivateTellConnected(Result<Int> connected, const ObservableRef::Observer* observer) const
{
    // A failed connection passes through unchanged, and the owner hears nothing of it.
    if (!connected)
        return connected;
    const Int connection = connected.GetValue();
    // Observables without an owner end here. The owner's own notification observable is made
    // without one, so connecting to it does not set off another round of notifications.
    if (void* owner = _record->owner.GetPointer())
    {
        // Asks without creating: if nobody has requested the observable yet, nobody can be
        // listening, and the owner is spared making one for each connection.
        ObservableRef notify = GetObserverConnectNotify(owner, false);
        if (notify)
        {
            const ObserverConnectNotification told{owner, &_record->name, observer};
            Result<void> answered = notify.NotifyTyped(told);
            if (!answered)
            {
                (void)Disconnect(connection);
                return answered.GetError();
            }
        }
    }
    return connection;
}

Result<Int> ObservableRef::Connect(Observer&& observer) const
{
    const ObserverNode* made = nullptr;
    Result<Int> connected = ConnectNode(_record, std::move(observer), &ObserverNode::observer, &made);
    return PrivateTellConnected(std::move(connected), made ? &made->observer : nullptr);
}

Result<Int> ObservableRef::ConnectBool(BoolObserver&& observer) const
{
    Result<Int> connected = ConnectNode(_record, std::move(observer), &ObserverNode::boolObserver, nullptr);
    return PrivateTellConnected(std::move(connected), nullptr);
}

// Answers false for a null reference and for a number that is unknown or already disconnected.
// After a true answer no other thread is running the observer or will start it, so what it refers
// to can be torn down, unless the call came from inside the observer itself.
Bool ObservableRef::Disconnect(Int connection) const
{
    if (!_record)
        return false;
    ObserverNode* found = nullptr;
    _record->lock.Lock();
    for (Int i = 0; i < _record->observers.GetCount(); ++i)
    {
        if (_record->observers[i]->connection == connection)
        {
            found = _record->observers[i];
            _record->observers.Erase(i);
            break;
        }
    }
    _record->lock.Unlock();
    if (!found)
        return false;
    // Done after unlocking, since an observer still running may itself connect, disconnect or
    // notify on this observable and would need the lock that the waiting thread held.
    found->connected.store(false, std::memory_order_seq_cst);
    WaitForOtherCalls(found);
    ReleaseCounted(found);
    return true;
}

namespace
{

// One notification: the observers of this moment in the observable's order, combined by its combiner. answer
// receives the combined Bool.
Result<void> NotifyObservers(ObservableRecord* record, const void* argument, Bool& answer)
{
    if (!record)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    // The observers of this moment are called outside the lock: one that connects or disconnects observers
    // would deadlock under it.
    ObserverSnapshot snapshot;
    record->lock.Lock();
    const Int count = record->observers.GetCount();
    // The array is sized under the lock, so count and contents belong to the same moment. Up to
    // five observers fit in place; a sixth makes it allocate a block for exactly six.
    const Bool copied = snapshot.Resize(count, COLLECTION_RESIZE_FLAGS::ON_GROW_FIT_TO_SIZE);
    if (copied)
    {
        for (Int i = 0; i < count; ++i)
        {
            snapshot[i] = record->observers[i];
            // The reference keeps the node alive once the lock is gone, even if another thread
            // disconnects it before its turn comes.
            AddReference(snapshot[i]);
        }
    }
    record->lock.Unlock();
    if (!copied)
        return OutOfMemory(__LINE__);
    const OBSERVABLE_COMBINER combiner = record->combiner;
    const Bool untilTrue = combiner == OBSERVABLE_COMBINER::BOOL_UNTIL_TRUE;
    const Bool boolCombiner = untilTrue || combiner == OBSERVABLE_COMBINER::BOOL_UNTIL_FALSE;
    // Read once for the whole run. If it were read anew for each observer, a switch halfway would
    // call some observers twice and leave out others.
    const Bool inverse = record->inverse.load(std::memory_order_acquire);
    // The answer when no observer decides: false for until-true, true for until-false. The
    // combiners that do not deal in Bools also leave it true, so NotifyBool on such an observable
    // answers true unless an error occurs.
    answer = !untilTrue;
    Error combined;
    Bool stopped = false;
    for (Int i = 0; i < count; ++i)
    {
        // With three observers the order is 0, 1, 2, or 2, 1, 0 when inverse is set.
        ObserverNode* node = snapshot[inverse ? count - 1 - i : i];
        if (!stopped)
        {
            ObserverAnswer told = CallObserver(node, argument);
            if (!told.called)
            {
                // Disconnected meanwhile: it takes no part.
            }
            else if (boolCombiner)
            {
                if (told.error.IsSet())
                    combined = std::move(told.error);
                else if (!told.answered)
                    combined = CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "An observer answered no Bool.");
                else
                    answer = told.value;
                // Ends on an error or on the value looked for. With until-false and the answers
                // true, false, true, the second sets answer to false, which equals untilTrue, so
                // the third observer is not called.
                stopped = combined.IsSet() || answer == untilTrue;
            }
            else if (told.error.IsSet())
            {
                // Neither of these combiners stops at an error. Aggregating collects the errors in
                // one, created at the first failure; otherwise the first error is kept and later
                // ones are dropped, with the remaining observers still called.
                if (combiner == OBSERVABLE_COMBINER::AGGREGATE_ERRORS)
                {
                    if (!combined.IsSet())
                        combined = CreateAggregatedError(ZELVO_SOURCE_LOCATION);
                    if (!AggregatedError::AddError(combined, std::move(told.error)))
                        combined = OutOfMemory(__LINE__);
                }
                else if (!combined.IsSet())
                    combined = std::move(told.error);
            }
        }
        // Runs for every node in the snapshot, also after stopping. That is why stopped is a flag
        // and the loop has no break: leaving early would leak the references of the observers not
        // called.
        ReleaseCounted(node);
    }
    if (combined.IsSet())
        return combined;
    return OK;
}

} // namespace

void ObservableRef::PrivateForgetOwner() const
{
    if (_record)
        (void)_record->owner.Disconnect();
}

// Throws the combined Bool away. A Bool combiner still stops early here, and an observer without a
// Bool still counts as an error for it.
Result<void> ObservableRef::Notify(const void* argument) const
{
    Bool answer = false;
    return NotifyObservers(_record, argument, answer);
}

Result<Bool> ObservableRef::NotifyBool(const void* argument) const
{
    Bool answer = false;
    if (Result<void> told = NotifyObservers(_record, argument, answer); !told)
        return told.GetError();
    return answer;
}

// Takes effect with the next notification; one already running has read its direction.
void ObservableRef::SetInverseNotification(Bool inverse) const
{
    if (_record)
        _record->inverse.store(inverse, std::memory_order_release);
}

OBSERVABLE_COMBINER ObservableRef::GetCombiner() const
{
    return _record ? _record->combiner : OBSERVABLE_COMBINER::RUN_ALL;
}

void ObservableRef::PrivateDisconnectAll() const
{
    if (!_record)
        return;
    BaseArray<ObserverNode*> taken;
    _record->lock.Lock();
    // The whole list changes hands at once together with its references, so the waiting below
    // needs no lock. A Disconnect that comes later no longer finds its number and answers false.
    std::swap(taken, _record->observers);
    _record->lock.Unlock();
    // All are disconnected before the first wait, so that the calls running meanwhile end together.
    for (ObserverNode* node : taken)
        node->connected.store(false, std::memory_order_seq_cst);
    for (ObserverNode* node : taken)
    {
        WaitForOtherCalls(node);
        ReleaseCounted(node);
    }
}

// The number at this moment only; other threads may have connected or disconnected by the time the
// caller looks at it.
Int ObservableRef::GetObserverCount() const
{
    if (!_record)
        return 0;
    _record->lock.Lock();
    const Int count = _record->observers.GetCount();
    _record->lock.Unlock();
    return count;
}

// The reference points into the record, so it is valid only while some handle keeps the observable
// alive. A null handle gives the empty id.
const Id& ObservableRef::GetName() const
{
    static constexpr Id EMPTY = {};
    return _record ? _record->name : EMPTY;
}

const ObjectRef& ObservableRef::GetOwner() const
{
    static const ObjectRef none;
    return _record ? _record->owner : none;
}

// ---------------------------------------------------------------------------------------------------------
// The owner class
// ---------------------------------------------------------------------------------------------------------

Result<ObjectRef> CreateObserverObject()
{
    ClassImpl* cls = FindRegisteredClass(OBSERVER_OBJECT_CLASS_ID);
    if (!cls)
        return CreateStandardErrorWithMessage(CORE_ERROR::UNRESOLVED, ZELVO_SOURCE_LOCATION,
                                              "The class net.zelvo.class.observerobject is not registered.");
    return ClassImpl::Create(cls);
}

namespace
{

// The observer-object component's data: the self pointer the class model writes, the name under the lock, and the
// slot of the "ObserverDestroyed" observable (bit 0 its lock).
struct ObserverObjectData
{
    // Has to be the first member, as the component declares its self pointer at offset 0. The free
    // step passes it to the observers as the object being destroyed.
    void* self = nullptr;
    mutable Spinlock lock;
    String name;
    LockedRefSlot destroyed{0};
    // "ObserverConnectNotify", made on demand.
    LockedRefSlot connectNotify{0};

    ObserverObjectData() = default;
    ObserverObjectData(const ObserverObjectData&) = delete;
    ObserverObjectData& operator=(const ObserverObjectData&) = delete;
    ~ObserverObjectData()
    {
        // Covers the observables that are still in their slots. ObserverObjectFree has already
        // taken "ObserverDestroyed" out of its slot if it was ever made.
        PrivateResetLazyObservable(connectNotify);
        PrivateResetLazyObservable(destroyed);
    }
};

ObserverObjectData& ObserverOf(void* self)
{
    return *static_cast<ObserverObjectData*>(self);
}

String ObserverGetName(const void* self)
{
    const auto& data = *static_cast<const ObserverObjectData*>(self);
    data.lock.Lock();
    // Copied under the lock, so that a SetName on another thread cannot replace the string in the
    // middle of the copy.
    String name = data.name;
    data.lock.Unlock();
    return name;
}

void ObserverSetName(void* self, const String& name)
{
    ObserverObjectData& data = ObserverOf(self);
    data.lock.Lock();
    // The old name goes after unlocking: its last release may run an allocator's hooks.
    String old = std::exchange(data.name, name);
    data.lock.Unlock();
}

ObservableRef ObserverDestroyedObservable(void* self, Bool create)
{
    // No owner: the stand-in observable counts its owner, and the object would keep itself alive through it.
    return GetLazyObservable(ObserverOf(self).destroyed, ObjectRef(), OBSERVER_DESTROYED_OBSERVABLE_NAME, create);
}

ObservableRef ObserverConnectNotifyObservable(void* self, Bool create)
{
    // No owner, as for "ObserverDestroyed"; its own connections tell nobody.
    return GetLazyObservable(ObserverOf(self).connectNotify, ObjectRef(), OBSERVER_CONNECT_NOTIFY_OBSERVABLE_NAME,
                             create);
}

// The free step, the first of the object's destruction to come to this component: every later component has run
// its own free step, none its destructor, so observers still find the object's data whole.
void ObserverObjectFree(void* self)
{
    ObserverObjectData& data = ObserverOf(self);
    ObservableRef observable =
        ObservableRef::Adopt(static_cast<ObservableRecord*>(PrivateLoadLockedRef(data.destroyed)));
    // Nobody ever asked for the observable, so nobody can be connected to it and there is nothing
    // to tell.
    if (!observable)
        return;
    // The slot's reference goes; the one read above serves the notification.
    static_cast<void>(PrivateAtomicRefCompareAndSwap(data.destroyed, nullptr, observable.GetRecord(),
                                                     ReleaseObservableBlock));
    // The observers get the object's pointer while it is being destroyed. They may use it during
    // the call but must not keep it.
    const ObserverDestroyedNotification argument{data.self};
    Result<void> told = observable.NotifyTyped(argument);
    // The function returns nothing and the destruction goes on regardless, so an observer's error
    // can only be printed.
    if (!told)
        PrintMemoryError(told.GetError());
    // After the notification, not before, or nobody would hear it. Someone may still hold a handle
    // to the observable; this drops its observers and waits for calls on other threads to end
    // before the object goes.
    observable.PrivateDisconnectAll();
}

Result<void> CopyObserverObject(void* destination, const void* source, const ComponentDefinition&)
{
    // The name is read under the source's lock and written under the destination's, one after the
    // other, so the two locks are never held together.
    ObserverSetName(destination, ObserverGetName(source));
    return OK;
}

template <typename F> const void* ObserverFn(F function)
{
    return reinterpret_cast<const void*>(function);
}

const void* const g_observerObjectFunctions[] = {ObserverFn(&ObserverGetName), ObserverFn(&ObserverSetName),
                                                 ObserverFn(&ObserverDestroyedObservable),
                                                 ObserverFn(&ObserverConnectNotifyObservable)};
// Fails the build when a method is added to the interface without a function here, or the reverse.
// It checks the number only; the order must still be kept by hand.
static_assert(sizeof(g_observerObjectFunctions) / sizeof(g_observerObjectFunctions[0]) ==
              ObserverObjectInterface::METHOD_COUNT);
const ComponentMethods g_observerObjectMethods[] = {
    {&ObserverObjectInterface::_declaration, g_observerObjectFunctions, ObserverObjectInterface::METHOD_COUNT}};
const EntityBase* const g_observerObjectInterfaces[] = {&ObserverObjectInterface::_declaration};

void SetupObserverObjectComponent(ComponentDefinition& component)
{
    SetComponentMethods(component, g_observerObjectInterfaces, 1, &BindComponentMethods<g_observerObjectMethods, 1>);
    SetComponentDataOperations<ObserverObjectData>(component);
    // A copy takes the name; the copy's observers are its own.
    component._copyFrom = &CopyObserverObject;
    // The destruction notice is sent from the free step and not from the destructor, because by
    // then other components' data could already be gone.
    component._free = &ObserverObjectFree;
    component._selfPtrOffset = 0;
}

const MethodEntry* ObserverEntry(const void* object, Int index)
{
    // Accepts a null object, unlike DictionaryEntry, so the accessors below need a single test for
    // null objects and for objects without the interface.
    if (!object)
        return nullptr;
    const MethodEntry* entry = GetObjectMethodEntry(object, ObserverObjectInterface::_declaration, index);
    return entry && entry->function ? entry : nullptr;
}

} // namespace

// Gives an empty string for a null object or one without the interface, which looks the same as an
// object that has no name.
String GetObserverName(const void* object)
{
    const MethodEntry* entry = ObserverEntry(object, ObserverObjectInterface::GetName);
    if (!entry)
        return String();
    return MethodFunction<ObserverObjectInterface::GetNameFn>(*entry)(static_cast<const Char*>(object) +
                                                                      entry->adjustment);
}

// Does nothing, and reports nothing, when the object is null or does not implement the interface.
void SetObserverName(void* object, const String& name)
{
    if (const MethodEntry* entry = ObserverEntry(object, ObserverObjectInterface::SetName))
        MethodFunction<ObserverObjectInterface::SetNameFn>(*entry)(static_cast<Char*>(object) + entry->adjustment,
                                                                   name);
}

// With create false the result is null if the observable was not made yet, so callers must test
// it. It is null as well for an object without the interface, whatever create says.
ObservableRef GetObserverDestroyed(void* object, Bool create)
{
    const MethodEntry* entry = ObserverEntry(object, ObserverObjectInterface::ObserverDestroyed);
    if (!entry)
        return ObservableRef();
    return MethodFunction<ObserverObjectInterface::ObserverDestroyedFn>(*entry)(static_cast<Char*>(object) +
                                                                                entry->adjustment,
                                                                                create);
}

ObservableRef GetObserverConnectNotify(void* object, Bool create)
{
    const MethodEntry* entry = ObserverEntry(object, ObserverObjectInterface::ObserverConnectNotify);
    if (!entry)
        return ObservableRef();
    return MethodFunction<ObserverObjectInterface::ObserverConnectNotifyFn>(*entry)(static_cast<Char*>(object) +
                                                                                    entry->adjustment,
                                                                                    create);
}

ZELVO_INTERFACE_DECLARE(ObserverObjectInterface, "net.zelvo.interface.observerobject", &ObjectInterface::_declaration);
ZELVO_INTERFACE_DEFINE(g_observerObjectInterfaceDefinition, ObserverObjectInterface,
                       "net.zelvo.interface.observerobject", 0);
ZELVO_COMPONENT_REGISTER(g_observerObjectComponent, "net.zelvo.class.observerobject", &SetupObserverObjectComponent);

namespace
{
ComponentDefinition* const g_observerObjectComponents[] = {&g_observerObjectComponent, nullptr};
}

ZELVO_CLASS_REGISTER(g_observerObjectClassDefinition, "net.zelvo.class.observerobject", CLASS_KIND::NORMAL,
                     g_observerObjectComponents);

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr, {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"})
