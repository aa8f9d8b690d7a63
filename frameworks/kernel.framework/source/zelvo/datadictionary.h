// Data dictionaries and observables as the kernel's early services use them: zelvo::DataDictionary, a
// copy-on-write map from Data keys to Data values; the dictionary object interface, its component and
// DataDictionaryObjectRef, the reference of an object that holds a dictionary (the attributes a factory
// carries); the data type of interned ids, which the attribute keys use; observables that call connected
// observers in order, with the owner objects of the class net.zelvo.class.observerobject; and reference slots
// whose bit 0 is a spin lock.
//
// The dictionary service and the observables proper take these over once they exist; the operations here are
// the ones their callers rely on.
#pragma once

#include <atomic>

#include "zelvo/apibase.h"
#include "zelvo/basearray.h"
#include "zelvo/datatype.h"
#include "zelvo/delegate.h"
#include "zelvo/id.h"
#include "zelvo/internedid.h"
#include "zelvo/objectbase.h"
#include "zelvo/result.h"
#include "zelvo/string.h"
#include "zelvo/weakrefservices.h"

namespace zelvo
{

// ---------------------------------------------------------------------------------------------------------
// Dictionaries
// ---------------------------------------------------------------------------------------------------------

struct DataDictionaryRecord;

// A copy-on-write map from Data keys to Data values. Copies of a handle share one counted record until one of
// them is changed, which first makes its own copy (MakeWritable); the record is freed with its last handle.
// A handle without a record is the empty dictionary. Keys are compared by Data::IsEqual and hashed by their
// type's GetHashCode, so key types must implement both (the interned-id type does).
//
// Threads: a handle is not synchronized; handles that share a record may be read on many threads at once.
class DataDictionary
{
public:
    DataDictionary() noexcept = default;
    DataDictionary(const DataDictionary& other) noexcept;
    DataDictionary(DataDictionary&& other) noexcept : _record(other._record) { other._record = nullptr; }
    DataDictionary& operator=(const DataDictionary& other) noexcept;
    DataDictionary& operator=(DataDictionary&& other) noexcept;
    ~DataDictionary() { Reset(); }

    // Stores a copy of value under a copy of key, replacing the value of an equal key. An empty key is an
    // IllegalArgumentError; copy and memory errors are answered with the dictionary unchanged.
    [[nodiscard]] Result<void> SetData(const Data& key, const Data& value);
    // The same taking both over (they are left empty on success and unchanged on failure).
    [[nodiscard]] Result<void> SetData(Data&& key, Data&& value);
    // A copy of the value of key; an IllegalArgumentError "The dictionary has no entry for the key." when
    // there is none.
    [[nodiscard]] Result<Data> GetData(const Data& key) const;
    // The stored value of key, or null; valid until the dictionary is changed.
    const Data* PrivateGetData(const Data& key) const;
    // Removes the entry of key; false when there was none. Memory errors of the copy on write are answered.
    [[nodiscard]] Result<Bool> Erase(const Data& key);

    Int GetCount() const;
    Bool IsEmpty() const { return GetCount() == 0; }
    // Calls visit(key, value, context) for every entry, in no particular order.
    void ForEach(void (*visit)(const Data& key, const Data& value, void* context), void* context) const;

    // Makes the record the handle's own: a shared record is cloned (entry by entry), a missing one made.
    [[nodiscard]] static Result<void> MakeWritable(DataDictionary& dictionary);
    // Drops the record (the dictionary is empty afterwards); the last handle frees it with its entries.
    void Reset();
    // Whether the record is shared with other handles.
    Bool IsShared() const;
    // Whether both handles share one record (or both have none).
    Bool IsSameRecord(const DataDictionary& other) const { return _record == other._record; }

private:
    DataDictionaryRecord* _record = nullptr;
};

// The kernel's shared empty dictionary, read where something is made without settings.
const DataDictionary& GetEmptyDataDictionary();

// The data type of DataDictionary values ("net.zelvo.datatype.datadictionary": copies share, moves take over).
const DataTypeImpl& GetDataDictionaryDataType();

// ---------------------------------------------------------------------------------------------------------
// Dictionary objects
// ---------------------------------------------------------------------------------------------------------

// The interface of objects that hold a dictionary, "net.zelvo.interface.datadictionaryobject" (base the object
// interface). GetDictionary gives a snapshot (a shared handle) of the whole dictionary; it stands where an
// iterator over the entries will be.
#define ZELVO_DATADICTIONARYOBJECT_METHODS(METHOD)                                                                     \
    METHOD(SetData, 0, "", ::zelvo::Result<void>(void*, const ::zelvo::Data&, const ::zelvo::Data&))                   \
    METHOD(GetData, 0, "", ::zelvo::Result<::zelvo::Data>(const void*, const ::zelvo::Data&))                          \
    METHOD(EraseData, 0, "", ::zelvo::Result<void>(void*, const ::zelvo::Data&))                                       \
    METHOD(Reset, 0, "", void(void*))                                                                                  \
    METHOD(IsEmpty, 0, "", ::zelvo::Bool(const void*))                                                                 \
    METHOD(GetDictionary, 0, "", ::zelvo::DataDictionary(const void*))

ZELVO_INTERFACE(DataDictionaryObjectInterface, ZELVO_DATADICTIONARYOBJECT_METHODS);

// The component "net.zelvo.class.datadictionaryobject": one dictionary as its data, the interface above. Its
// operations are synchronized, so that attributes set while an object is made may be read on other threads
// afterwards. Classes that carry attributes (factories among them) include it; the class of the same id is made
// of the object component and this one.
extern constinit ComponentDefinition g_dataDictionaryObjectComponent;
inline constexpr Id DATA_DICTIONARY_OBJECT_CLASS_ID = Id::FromLiteral("net.zelvo.class.datadictionaryobject");

// A counted reference to an object that implements net.zelvo.interface.datadictionaryobject, or null.
class DataDictionaryObjectRef
{
public:
    DataDictionaryObjectRef() noexcept = default;
    DataDictionaryObjectRef(const DataDictionaryObjectRef& other) = default;
    DataDictionaryObjectRef(DataDictionaryObjectRef&& other) noexcept = default;
    DataDictionaryObjectRef& operator=(const DataDictionaryObjectRef& other) = default;
    DataDictionaryObjectRef& operator=(DataDictionaryObjectRef&& other) noexcept = default;
    ~DataDictionaryObjectRef() = default;

    // A new object of net.zelvo.class.datadictionaryobject with an empty dictionary: the class's error
    // (UnresolvedError while the object system does not run), or OutOfMemoryError.
    [[nodiscard]] static Result<DataDictionaryObjectRef> Create();
    // A reference of its own to the object (which should implement the interface); null for null.
    static DataDictionaryObjectRef Share(void* object);

    // Through the object's interface. A null reference answers a NullptrError (GetDictionary the empty
    // dictionary), an object whose class lacks the interface an IllegalArgumentError "Object doesn't implement
    // net.zelvo.interface.datadictionaryobject." (GetDictionary again the empty one).
    [[nodiscard]] Result<void> SetData(const Data& key, const Data& value) const;
    [[nodiscard]] Result<Data> GetData(const Data& key) const;
    // A copy of the whole dictionary (a shared handle).
    DataDictionary GetDictionary() const;

    void Reset() { _object.Reset(); }
    explicit operator bool() const { return bool(_object); }
    void* GetPointer() const { return _object.GetPointer(); }
    const ObjectRef& GetObject() const { return _object; }

private:
    ObjectRef _object;
};

// ---------------------------------------------------------------------------------------------------------
// Interned ids as values
// ---------------------------------------------------------------------------------------------------------

// The data type of zelvo::InternedId values ("net.zelvo.datatype.internedid": equality by record, hash of the
// text, the text as ToString).
const DataTypeImpl& GetInternedIdDataType();

// A Data of the interned-id type holding the interned record of the text: the key form of message attribute
// ids. An empty text is an IllegalArgumentError; memory errors are answered.
[[nodiscard]] Result<Data> MakeInternedIdData(const Id& text);

// ---------------------------------------------------------------------------------------------------------
// Observables
// ---------------------------------------------------------------------------------------------------------

struct ObservableRecord;

// How a notification combines what its observers answer (the combiner components of the observables proper).
enum class OBSERVABLE_COMBINER : Int
{
    // "net.zelvo.component.observablecombinerrunall": every observer runs; the first error.
    RUN_ALL = 0,
    // "net.zelvo.component.observablecombinerrunallaggregateerrors": every observer runs; their errors, in call
    // order, in one aggregated error; none: success.
    AGGREGATE_ERRORS = 1,
    // "net.zelvo.component.observablecombinerrunallbooluntiltrue": observers answer Bool and run in turn until one
    // answers true; the combined answer is the last one (false with none).
    BOOL_UNTIL_TRUE = 2,
    // "net.zelvo.component.observablecombinerrunallbooluntilfalse": the same until one answers false (true with
    // none).
    BOOL_UNTIL_FALSE = 3,
};

// The combiner of a combiner component's id; false for an id that names none.
[[nodiscard]] Bool GetObservableCombiner(const Id& componentId, OBSERVABLE_COMBINER& combiner);

// A counted list of observers, called in the order they were connected (or in reverse order once
// SetInverseNotification asked for it). An observer gets the address of the notification's argument (a value of
// the type the observable was made for); Notify calls the observers and combines their answers as the observable's
// combiner says. Connect, Disconnect and Notify may run on many threads at once; observers run outside the
// observable's lock, so they may connect and disconnect themselves.
//
// Observers connected with Connect answer only success or an error; those of ConnectBool answer a Bool. A Bool
// combiner treats an observer that answers no Bool as a fault: the notification stops with an IllegalStateError.
//
// Once Disconnect (or PrivateDisconnectAll) returns, no call of the observer runs on another thread and none
// starts, so the caller may free what the observer uses. It waits for the calls running on other threads, but
// not for those of its own thread: an observer may disconnect itself from its own call. An observer that
// waits for the thread that disconnects it therefore deadlocks.
class ObservableRef
{
public:
    using Observer = Delegate<Result<void>(const void* argument)>;
    using BoolObserver = Delegate<Result<Bool>(const void* argument)>;

    ObservableRef() noexcept = default;
    ObservableRef(const ObservableRef& other) noexcept;
    ObservableRef(ObservableRef&& other) noexcept : _record(other._record) { other._record = nullptr; }
    ObservableRef& operator=(const ObservableRef& other) noexcept;
    ObservableRef& operator=(ObservableRef&& other) noexcept;
    ~ObservableRef() { Reset(); }

    // A new observable with its owner (an object of net.zelvo.class.observerobject, or null), its name (the
    // text is copied) and its combiner; OutOfMemoryError when it cannot be made.
    [[nodiscard]] static Result<ObservableRef> Create(const ObjectRef& owner, const Id& name,
                                                      OBSERVABLE_COMBINER combiner = OBSERVABLE_COMBINER::RUN_ALL);

    // Connects an observer; its connection number (from 1), or OutOfMemoryError. An empty observer is an
    // IllegalArgumentError. A null reference answers a NullptrError.
    [[nodiscard]] Result<Int> Connect(Observer&& observer) const;
    // Connects f(const T&) -> Result<void> for notifications whose argument is a T.
    template <typename T, typename F> [[nodiscard]] Result<Int> ConnectTyped(F&& f) const
    {
        return Connect(Observer([g = std::forward<F>(f)](const void* argument) mutable -> Result<void>
                                { return g(*static_cast<const T*>(argument)); }));
    }
    // Connects an observer that answers a Bool (for the Bool combiners); as Connect otherwise.
    [[nodiscard]] Result<Int> ConnectBool(BoolObserver&& observer) const;
    // Connects f(const T&) -> Result<Bool>.
    template <typename T, typename F> [[nodiscard]] Result<Int> ConnectBoolTyped(F&& f) const
    {
        return ConnectBool(BoolObserver([g = std::forward<F>(f)](const void* argument) mutable -> Result<Bool>
                                        { return g(*static_cast<const T*>(argument)); }));
    }
    // Disconnects the observer of a connection number; false when none is connected under it.
    Bool Disconnect(Int connection) const;
    // Calls the connected observers with the argument's address and combines their answers: the first error
    // (RUN_ALL, after all were called), the aggregated error of all (AGGREGATE_ERRORS), or the error of a Bool
    // notification (the Bool itself is dropped). Up to five observers are called without allocating; for more,
    // OutOfMemoryError with nobody called when the list of them cannot be made.
    [[nodiscard]] Result<void> Notify(const void* argument) const;
    template <typename T> [[nodiscard]] Result<void> NotifyTyped(const T& argument) const { return Notify(&argument); }
    // The same answering the combined Bool: for the Bool combiners the last answer (false, respectively true,
    // with no observer); for the others true. An observer's error ends a Bool notification and is answered.
    [[nodiscard]] Result<Bool> NotifyBool(const void* argument) const;
    template <typename T> [[nodiscard]] Result<Bool> NotifyBoolTyped(const T& argument) const
    {
        return NotifyBool(&argument);
    }
    // With true, later notifications call the observers in reverse order of connection (the newest first).
    void SetInverseNotification(Bool inverse) const;
    // The combiner given at Create (RUN_ALL for null).
    OBSERVABLE_COMBINER GetCombiner() const;
    // Disconnects every observer connected when it takes the list; one that a running observer connects
    // meanwhile stays connected.
    void PrivateDisconnectAll() const;
    // Gives up the owner's reference without releasing it: for an observable whose owner holds it in a slot of its
    // own and does not count it (the owner's destruction calls this before the slot goes).
    void PrivateForgetOwner() const;
    // Tells the owner's connect-notify observable of a new connection; its error undoes the connection.
    [[nodiscard]] Result<Int> PrivateTellConnected(Result<Int> connected, const Observer* observer) const;

    Int GetObserverCount() const;
    // The name given at Create (the empty id for null).
    const Id& GetName() const;
    // The owner given at Create (null for null).
    const ObjectRef& GetOwner() const;

    void Reset();
    explicit operator bool() const { return _record != nullptr; }
    // The counted record (for reference slots) and the handle of one the caller holds a reference of.
    ObservableRecord* GetRecord() const { return _record; }
    static ObservableRef Adopt(ObservableRecord* record)
    {
        ObservableRef handle;
        handle._record = record;
        return handle;
    }
    ObservableRecord* Disconnect()
    {
        ObservableRecord* record = _record;
        _record = nullptr;
        return record;
    }

private:
    ObservableRecord* _record = nullptr;
};

// The class of owner objects of observables, "net.zelvo.class.observerobject", and a new instance of it. The class
// is registered when the object system starts; before that, or when memory runs out, the error is answered.
inline constexpr Id OBSERVER_OBJECT_CLASS_ID = Id::FromLiteral("net.zelvo.class.observerobject");
[[nodiscard]] Result<ObjectRef> CreateObserverObject();

// What observers of an observer object's "ObserverDestroyed" receive: the dying object. Its data are still intact,
// but its last reference is gone: an observer may read it through its interfaces' raw entries and must neither
// add a reference nor keep the address.
struct ObserverDestroyedNotification
{
    void* object;
};

// "net.zelvo.interface.observerobject" (base the object interface), the interface of the observer-object
// component: its name (under the component's lock), and the lazily made observable notified once with the object
// when it dies (null with create false until it was made).
#define ZELVO_OBSERVEROBJECT_METHODS(METHOD)                                                                           \
    METHOD(GetName, 0, "", ::zelvo::String(const void*))                                                               \
    METHOD(SetName, 0, "", void(void*, const ::zelvo::String&))                                                        \
    METHOD(ObserverDestroyed, 0, "", ::zelvo::ObservableRef(void*, ::zelvo::Bool))                                     \
    METHOD(ObserverConnectNotify, 0, "", ::zelvo::ObservableRef(void*, ::zelvo::Bool))

ZELVO_INTERFACE(ObserverObjectInterface, ZELVO_OBSERVEROBJECT_METHODS);

inline constexpr Id OBSERVER_DESTROYED_OBSERVABLE_NAME = Id::FromLiteral("ObserverDestroyed");

// What observers of an observer object's "ObserverConnectNotify" receive: Connect of an observable owned by the
// object tells it after the observer was added (the observer, or null when none is at hand). An error an observer
// answers disconnects the new observer again and becomes the answer of Connect.
struct ObserverConnectNotification
{
    void* owner;
    const Id* observableId;
    const ObservableRef::Observer* observer;
};
inline constexpr Id OBSERVER_CONNECT_NOTIFY_OBSERVABLE_NAME = Id::FromLiteral("ObserverConnectNotify");

// The operations of the interface on an object (the object's own entries, overrides included). A null object, or
// one whose class lacks the interface, answers the empty name, nothing, or a null observable.
String GetObserverName(const void* object);
void SetObserverName(void* object, const String& name);
[[nodiscard]] ObservableRef GetObserverDestroyed(void* object, Bool create);
[[nodiscard]] ObservableRef GetObserverConnectNotify(void* object, Bool create);

} // namespace zelvo
