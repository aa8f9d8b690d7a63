// Units and dimensions: the dimension component (DimensionImpl) of the class net.zelvo.class.dimension, the unit
// records (UnitImpl) behind net.zelvo.interface.unit, the dimension table of every name ever made, the nine base
// dimensions, and the declarations that fill net.zelvo.registry.dimensions and net.zelvo.registry.units.
//
// A dimension's unit list is an immutable counted array in a lock-bit slot: additions are serialized by the
// dimension's spin lock and publish a new array; readers only take a reference to the array under the slot's bit.
// Units hold their dimension and dimensions hold their units, so the clean-up empties every dimension's slot first.
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "zelvo/atomicref.h"
#include "zelvo/errorbase.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/formatargs.h"
#include "zelvo/hashmap.h"
#include "zelvo/module.h"
#include "zelvo/output.h"
#include "zelvo/registrybase.h"
#include "zelvo/stringconversion.h"
#include "zelvo/system.h"
#include "zelvo/units.h"
#include "zelvo/weakrefservices.h"

namespace zelvo
{

namespace
{

using Exponents = std::int8_t[DIMENSION_BASE_COUNT];

// The name texts of the base quantities, in index order; the name of base dimension i and the word of index i in
// the names of derived dimensions.
constexpr const Char* BASE_NAMES[DIMENSION_BASE_COUNT] = {
    "length", "time",      "mass", "temperature", "amountofsubstance", "electriccurrent", "luminousIntensity",
    "angle",  "solidangle"};

// Data part of one dimension object. MakeDimension fills in the id and the exponents before it
// hands out the handle and nothing here changes them later, so they are read without a lock; the
// unit list is the part that changes.
struct DimensionImpl
{
    // The object this component sits in, as a plain pointer: the destructor does not release it,
    // and SelfOf takes a new reference when a handle is needed. An owning reference here would
    // make the object keep itself alive.
    void* _self = nullptr;
    // Holds one text reference, taken over from the name passed to MakeDimension and given back by
    // the destructor.
    Id _id = {};
    // One signed power for each base quantity, in the order of BASE_NAMES: velocity has 1 at index
    // 0 (length), -1 at index 1 (time) and 0 elsewhere.
    Exponents _exponents = {};
    Spinlock _unitsLock;
    // A counted CowArrayObject<Unit>; bit 0 is the slot's lock.
    LockedRefSlot _units{0};

    DimensionImpl();
    DimensionImpl(const DimensionImpl&) = delete;
    DimensionImpl& operator=(const DimensionImpl&) = delete;
    ~DimensionImpl();
};

// The slot helpers know the array only as void*; the cast restores the counted type, so dropping
// the last reference also releases the units in the array.
void ReleaseUnitArray(void* block)
{
    UnitArrayRef::Release(static_cast<CowArrayObject<Unit>*>(block));
}

using DimensionTable =
    HashMap<Id, Dimension, DefaultCompare, HashMapKeyValuePair, DefaultAllocator, HASHMAP_MODE::SYNCHRONIZED>;
// Spells out the type behind the DimensionTable alias. Nothing ties the two together, so a change
// to the alias has to be repeated here by hand.
constexpr const Char* DIMENSION_TABLE_SIGNATURE =
    "zelvo::HashMap<zelvo::Id, zelvo::Dimension, zelvo::DefaultCompare, zelvo::HashMapKeyValuePair, "
    "zelvo::DefaultAllocator, zelvo::HASHMAP_MODE::SYNCHRONIZED>";

// Made by the initialization, emptied and destroyed by the clean-up.
alignas(DimensionTable) unsigned char g_tableStorage[sizeof(DimensionTable)];
// Null before StartDimensions has set it and again once StopDimensions begins. MakeDimension still
// makes objects then and just skips the entry.
std::atomic<DimensionTable*> g_table{nullptr};
// The shared empty unit array every new dimension starts with (one reference held here).
std::atomic<CowArrayObject<Unit>*> g_emptyUnits{nullptr};
// Position i holds the dimension whose exponent i is 1. The declarations below address these
// positions by number, so the order has to stay that of BASE_NAMES.
Dimension g_baseDimensions[DIMENSION_BASE_COUNT];

// When the shared array is not there, before the start or after the stop, the slot simply stays 0,
// meaning no array.
DimensionImpl::DimensionImpl()
{
    if (CowArrayObject<Unit>* empty = g_emptyUnits.load(std::memory_order_acquire))
    {
        // The slot owns a reference of its own, so it is counted before the pointer goes in. The
        // store can be relaxed because no other thread knows this object yet.
        AddReference(empty);
        _units.store(reinterpret_cast<UIntPtr>(empty), std::memory_order_relaxed);
    }
}

// The array goes first, through the slot's own protocol and with the release callback, then the
// text reference of the id.
DimensionImpl::~DimensionImpl()
{
    PrivateAtomicRefStore(_units, nullptr, &ReleaseUnitArray);
    Id::ReleaseText(_id);
}

// The line comes in as an argument so that the error points at the caller's statement; taken here,
// __LINE__ would be the same for every caller. The next two helpers work the same way.
Error OutOfMemory(Int line)
{
    return CreateOutOfMemoryError(SourceLocation{__FILE__, line, nullptr});
}

Error NullPointer(Int line)
{
    return CreateNullptrError(SourceLocation{__FILE__, line, nullptr});
}

Error ExponentOutOfRange(Int line)
{
    return IllegalArgumentErrorWithMessage(SourceLocation{__FILE__, line, nullptr}, "Dimension exponent out of range.");
}

// Method tables hold untyped pointers. The signature is lost here and has to be restored exactly
// by the caller of the slot, as CallDimension does with its FN argument.
template <typename F> const void* Fn(F function)
{
    return reinterpret_cast<const void*>(function);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// The dimension component
// ---------------------------------------------------------------------------------------------------------

ZELVO_INTERFACE_DECLARE(DimensionInterface, "net.zelvo.interface.dimension", &ObjectInterface::_declaration);
ZELVO_INTERFACE_DEFINE(g_dimensionInterfaceDefinition, DimensionInterface, "net.zelvo.interface.dimension", 0);

// Declared ahead of its registration further down because ImplOf needs its address to find the
// component in an object's class.
extern constinit ComponentDefinition g_dimensionComponent;

namespace
{

// For the slot functions, whose self pointer has already been moved to the component data by the
// method entry's adjustment. A pointer to the start of an object has to go through ImplOf instead.
// The const is dropped because AddUnit changes the list through a const handle.
DimensionImpl& DataOf(const void* self)
{
    return *static_cast<DimensionImpl*>(const_cast<void*>(self));
}

// The dimension component of an object of the dimension class, or null for any other object.
DimensionImpl* ImplOf(const void* object)
{
    if (!object)
        return nullptr;
    const ComponentInfo* entry = PrivateFindComponentEntry(GetObjectClassInfo(object), &g_dimensionComponent);
    if (!entry)
        return nullptr;
    // The entry's offset counts bytes from the start of the object, hence the step over Char
    // pointers.
    return reinterpret_cast<DimensionImpl*>(const_cast<Char*>(static_cast<const Char*>(object)) + entry->_offset);
}

// Turns the component data back into a handle with a reference of its own; used where an operation
// can answer with the dimension itself instead of a new object.
Dimension SelfOf(const DimensionImpl& data)
{
    return Dimension(ObjectRef::Share(data._self));
}

// A null handle passes as dimensionless too, because GetExponent answers 0 for it.
Bool IsDimensionless(const Dimension& dimension)
{
    for (Int32 i = 0; i < Int32(DIMENSION_BASE_COUNT); ++i)
    {
        if (dimension.GetExponent(i) != 0)
            return false;
    }
    return true;
}

// Stores the value in the exponent when it fits in 8 signed bits.
Bool StoreExponent(std::int8_t& exponent, Int value)
{
    // The test runs on the wide value, before narrowing: 200 is refused here, whereas a cast first
    // would turn it into -56 and pass unnoticed. On refusal the exponent keeps its old content.
    if (value < DIMENSION_EXPONENT_MIN || value > DIMENSION_EXPONENT_MAX)
        return false;
    exponent = std::int8_t(value);
    return true;
}

// The name of a derived dimension: "1" without exponents, else the positive exponents in index order, then the
// negative ones, each as the base name followed by the exponent when it is not 1, joined by ".".
Result<Id> NameOf(const Exponents& exponents)
{
    // 32 characters per base leave room to spare: the longest word has 17, an exponent such as
    // -128 takes 4 and the dot 1, so 22 at most. The 2 extra cover the terminator.
    Char text[DIMENSION_BASE_COUNT * 32 + 2];
    Int length = 0;
    // Pass 0 writes the positive exponents and pass 1 the negative ones; zeros are skipped by
    // both. With length 1 and time -1, pass 0 writes "length" and pass 1 appends ".time-1", giving
    // "length.time-1".
    for (Int pass = 0; pass < 2; ++pass)
    {
        for (Int i = 0; i < DIMENSION_BASE_COUNT; ++i)
        {
            const Int exponent = exponents[i];
            if ((pass == 0) ? exponent <= 0 : exponent >= 0)
                continue;
            if (length > 0)
                text[length++] = '.';
            length += sprintf_safe(text + length, Int(sizeof(text)) - length, "%s", BASE_NAMES[i]);
            if (exponent != 1)
                length += sprintf_safe(text + length, Int(sizeof(text)) - length, "%d", int(exponent));
        }
    }
    if (length == 0)
        return Id::FromLiteral("1");
    Id id{};
    if (!Id::Init(id, text, length, true))
        return OutOfMemory(__LINE__);
    return id;
}

// A new object of the dimension class with the exponents and the name (whose reference it takes over), entered
// into the dimension table unless the name is there already.
Result<Dimension> MakeDimension(const Exponents& exponents, Id name)
{
    // Until the name is stored in the new object, each early return has to release it here, since
    // the caller has given its reference away.
    ClassImpl* cls = FindRegisteredClass(DIMENSION_CLASS_ID);
    if (!cls)
    {
        Id::ReleaseText(name);
        return CreateStandardErrorWithMessage(CORE_ERROR::UNRESOLVED, ZELVO_SOURCE_LOCATION,
                                              "The class net.zelvo.class.dimension is not registered.");
    }
    Result<ObjectRef> made = ClassImpl::Create(cls);
    if (!made)
    {
        Id::ReleaseText(name);
        return made.GetError();
    }
    DimensionImpl* data = ImplOf(made.GetValue().GetPointer());
    if (!data)
    {
        Id::ReleaseText(name);
        return NullPointer(__LINE__);
    }
    std::memcpy(data->_exponents, exponents, sizeof(Exponents));
    // From here the object owns the name, and its destructor releases it if a later step fails.
    data->_id = name;
    Dimension dimension(std::move(made.GetValue()));
    if (DimensionTable* table = g_table.load(std::memory_order_acquire))
    {
        // The key shares the text of the dimension's id, which the entry's value keeps alive.
        Bool created = false;
        // When the name is already present, the table keeps its first dimension and the caller
        // still gets the new object. Dividing "length2" by length, for example, yields a second
        // object named "length" beside the base dimension in the table.
        if (!table->InsertEntryWith(data->_id, DimensionTable::HashKey(data->_id), created,
                                    [&](Dimension& value)
                                    {
                                        value = dimension;
                                        return true;
                                    }))
            return OutOfMemory(__LINE__);
    }
    return dimension;
}

// The name is worked out from the exponents alone, so names given by Copy do not survive
// arithmetic: velocity to the power 2 is called "length2.time-2".
Result<Dimension> MakeNamedDimension(const Exponents& exponents)
{
    Result<Id> name = NameOf(exponents);
    if (!name)
        return name.GetError();
    return MakeDimension(exponents, name.GetValue());
}

// operatorMul (sign 1) and operatorDiv (sign -1).
Result<Dimension> Combine(const void* self, const Result<Dimension>& other, Int sign)
{
    // An operand that is itself a failed result passes its error on, which lets expressions such
    // as a / (b ^ 3) be written without a check in between.
    if (!other)
        return other.GetError();
    const DimensionImpl& data = DataOf(self);
    const Dimension& operand = other.GetValue();
    // Multiplying or dividing by nothing returns this same object, so a given name such as
    // "velocity" is kept and no table entry is tried.
    if (!operand || IsDimensionless(operand))
        return SelfOf(data);
    Exponents exponents = {};
    for (Int32 i = 0; i < Int32(DIMENSION_BASE_COUNT); ++i)
    {
        // The sum is formed in Int, where two 8-bit exponents cannot overflow: 100 + 100 gives
        // 200, which StoreExponent then refuses.
        if (!StoreExponent(exponents[i], Int(data._exponents[i]) + sign * operand.GetExponent(i)))
            return ExponentOutOfRange(__LINE__);
    }
    return MakeNamedDimension(exponents);
}

// ---- The slots.

const Id& GetDimensionId(const void* self)
{
    return DataOf(self)._id;
}

Result<Dimension> DimensionMul(const void* self, const Result<Dimension>& other)
{
    return Combine(self, other, 1);
}

Result<Dimension> DimensionDiv(const void* self, const Result<Dimension>& other)
{
    return Combine(self, other, -1);
}

Result<Dimension> DimensionXor(const void* self, Int exponent)
{
    const DimensionImpl& data = DataOf(self);
    // The power 1 keeps the object and its given name. The power 0 takes the normal path: all
    // exponents become 0 and the name becomes "1".
    if (exponent == 1)
        return SelfOf(data);
    Exponents exponents = {};
    for (Int i = 0; i < DIMENSION_BASE_COUNT; ++i)
    {
        const Int base = data._exponents[i];
        // A factor beyond the range gives a product beyond it unless the base exponent is 0.
        if (base != 0 && (exponent > DIMENSION_EXPONENT_MAX || exponent < DIMENSION_EXPONENT_MIN))
            return ExponentOutOfRange(__LINE__);
        // With both factors small the product is exact in Int, and its range is tested afterwards:
        // 50 to the power 3 means 150 and is refused. A base exponent of 0 stays 0 whatever the
        // power.
        if (!StoreExponent(exponents[i], base * exponent))
            return ExponentOutOfRange(__LINE__);
    }
    return MakeNamedDimension(exponents);
}

Result<Dimension> DimensionCopy(const void* self, const Id& id)
{
    const DimensionImpl& data = DataOf(self);
    // Asking for the name the dimension already has gives back the same object, not a twin.
    if (id == data._id)
        return SelfOf(data);
    // MakeDimension takes over a reference, but the id still belongs to the caller, so one is
    // added for it to consume. Without this the text would be released once too often.
    Id::AddTextReference(id);
    return MakeDimension(data._exponents, id);
}

Int GetExponent(const void* self, Int32 index)
{
    // A bad index is reported through the assertion output and then answered with 0, as for an
    // unused base quantity; the array is not touched.
    if (index < 0 || index >= Int32(DIMENSION_BASE_COUNT))
    {
        OutputAssertionFailed("index >= 0 && index < 9", __LINE__, __FILE__);
        return 0;
    }
    return DataOf(self)._exponents[index];
}

// Appends a unit to the dimension's list: a new array with the old units and the new one replaces the old
// array, under the dimension's lock (the readers never wait for it).
Result<void> PublishUnit(DimensionImpl& data, const Unit& unit)
{
    data._unitsLock.Lock();
    auto* old = static_cast<CowArrayObject<Unit>*>(PrivateLoadLockedRef(data._units));
    // Holding the old array until the return keeps its address from being reused for the new
    // block, so the comparison by address below cannot match a different array. The last release
    // of the old array, if it happens here, also falls after the unlock.
    UnitArrayRef current = UnitArrayRef::Adopt(old);
    BaseArray<Unit> units;
    // Room for the old units plus the new one: adding ft to a list of m and cm asks for 3. The
    // flag then turns false at the first failed append and stops the copying.
    Bool filled = units.SetCapacityHint(current.GetCount() + 1);
    for (Int i = 0; filled && i < current.GetCount(); ++i)
        filled = units.Append((*current.Get())[i]) != nullptr;
    filled = filled && units.Append(unit) != nullptr;
    Result<UnitArrayRef> made =
        filled ? UnitArrayRef::Create(std::move(units)) : Result<UnitArrayRef>(OutOfMemory(__LINE__));
    // On failure the slot has not been touched, so readers keep seeing the old list; the lock has
    // to be released by hand on this path as well.
    if (!made)
    {
        data._unitsLock.Unlock();
        return made.GetError();
    }
    // Takes the reference out of the handle, so that it is released explicitly below and not by
    // the handle's destructor.
    CowArrayObject<Unit>* block = made.GetValue().Disconnect();
    // Only the clean-up changes the slot beside the lock holder; its empty slot stays empty.
    (void)PrivateAtomicRefCompareAndSwap(data._units, block, old, &ReleaseUnitArray);
    data._unitsLock.Unlock();
    // Gives back this function's own reference. After a successful exchange the slot's reference
    // keeps the array; after a failed one this is the last and the array goes.
    ReleaseUnitArray(block);
    return OK;
}

// A new unit record (one reference, the handle's) with its id (a reference of its own), dimension, factor and kind;
// no components.
Result<Unit> NewUnit(const Id& id, const Dimension& quantity, Float64 factor, UChar isNamed)
{
    void* block = System::Alloc(Int(sizeof(UnitImpl)), ZELVO_SOURCE_LOCATION);
    if (!block)
        return OutOfMemory(__LINE__);
    UnitImpl* record = new (block) UnitImpl();
    // The count starts at one and the handle made by Adopt below takes over exactly this
    // reference. Sharing instead of adopting would leave one too many and the record would never
    // be freed.
    SetReferenceCountWord(record, REFERENCE_ONE);
    Id::AddTextReference(id);
    record->_id = id;
    record->_quantity = quantity;
    record->_factor = factor;
    record->_isNamed = isNamed;
    return Unit::Adopt(record);
}

Result<Unit> AddUnit(const void* self, const Id& id, Float64 factor)
{
    DimensionImpl& data = DataOf(self);
    // A unit made here counts as named, so products list it by its own id. It also holds a
    // reference to this dimension.
    Result<Unit> made = NewUnit(id, SelfOf(data), factor, 1);
    if (!made)
        return made;
    Unit unit = std::move(made.GetValue());
    // After this step the dimension and the unit hold each other, so dropping the outside handles
    // does not free them; emptying the list does. An id already in the list is not looked for: a
    // second call with the same id appends a second record.
    Result<void> published = PublishUnit(data, unit);
    if (!published)
        return published.GetError();
    return unit;
}

UnitArrayRef GetUnits(const void* self)
{
    // The load has already counted a reference, which Adopt takes over. The caller gets a
    // snapshot: units added later go into a new array and do not show up in this one.
    return UnitArrayRef::Adopt(static_cast<CowArrayObject<Unit>*>(PrivateLoadLockedRef(DataOf(self)._units)));
}

// Compares exponents and ignores names, so "velocity" and "length.time-1" are equivalent. A null
// other counts as having all exponents 0 and therefore matches the dimension "1".
Bool IsEquivalent(const void* self, const Dimension& other)
{
    const DimensionImpl& data = DataOf(self);
    for (Int32 i = 0; i < Int32(DIMENSION_BASE_COUNT); ++i)
    {
        const Int theirs = other ? other.GetExponent(i) : 0;
        if (data._exponents[i] != theirs)
            return false;
    }
    return true;
}

String DimensionToString(const void* self, const FormatStatement*)
{
    String text;
    (void)Id::ToString(DataOf(self)._id, text);
    return text;
}

// The order has to follow the slot numbers of DimensionInterface. The entries are untyped and the
// assertion below compares just the count, so two swapped functions would compile and be called
// with the wrong signature.
const void* const g_dimensionFunctions[] = {
    Fn(&GetDimensionId), Fn(&DimensionMul), Fn(&DimensionDiv), Fn(&DimensionXor), Fn(&DimensionCopy),
    Fn(&GetExponent),    Fn(&AddUnit),      Fn(&GetUnits),     Fn(&IsEquivalent), Fn(&DimensionToString)};
static_assert(sizeof(g_dimensionFunctions) / sizeof(g_dimensionFunctions[0]) == DimensionInterface::METHOD_COUNT);
// ToString is the one object method supplied here; the other slots stay null.
const void* const g_dimensionObjectFunctions[] = {
    Fn(&DimensionToString), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
static_assert(sizeof(g_dimensionObjectFunctions) / sizeof(g_dimensionObjectFunctions[0]) ==
              ObjectInterface::METHOD_COUNT);
const ComponentMethods g_dimensionMethods[] = {
    {&DimensionInterface::_declaration, g_dimensionFunctions, DimensionInterface::METHOD_COUNT},
    {&ObjectInterface::_declaration, g_dimensionObjectFunctions, ObjectInterface::METHOD_COUNT}};
const EntityBase* const g_dimensionInterfaces[] = {&DimensionInterface::_declaration, &ObjectInterface::_declaration};

void SetupDimensionComponent(ComponentDefinition& component)
{
    SetComponentMethods(component, g_dimensionInterfaces, 2, &BindComponentMethods<g_dimensionMethods, 2>);
    SetComponentDataOperations<DimensionImpl>(component);
    // The unit list and its lock belong to one dimension: a clone is refused.
    component._copyFrom = &RefuseComponentCopy;
    // The offset of _self in DimensionImpl, which is 0 because it is the first field. Putting a
    // field before it means changing this value too.
    component._selfPtrOffset = 0;
}

} // namespace

ZELVO_COMPONENT_REGISTER_CLASS(g_dimensionComponent, "net.zelvo.class.dimension", &SetupDimensionComponent,
                               g_dimensionClass, "net.zelvo.class.dimension");

// ---------------------------------------------------------------------------------------------------------
// zelvo::Dimension
// ---------------------------------------------------------------------------------------------------------

namespace
{

// Calls slot INDEX of the object's dimension interface, or answers fallback() without one.
template <Int INDEX, typename FN, typename FALLBACK, typename... ARGS>
decltype(auto) CallDimension(const void* object, FALLBACK&& fallback, ARGS&&... arguments)
{
    // A null object, an object without the dimension interface and an empty slot all end in the
    // fallback. Otherwise the object pointer is moved by the entry's adjustment, which gives the
    // slot function the component data that DataOf expects.
    const MethodEntry* entry = object ? GetObjectMethodEntry(object, DimensionInterface::_declaration, INDEX) : nullptr;
    if (!entry || !entry->function)
        return fallback();
    return MethodFunction<FN>(*entry)(static_cast<const Char*>(object) + entry->adjustment,
                                      std::forward<ARGS>(arguments)...);
}

// Has static lifetime because it is returned by reference for null dimensions and null units.
const Id g_emptyId = {};

} // namespace

const Id& Dimension::GetId() const
{
    // The lambda names its return type because without it the id would be returned by value, which
    // does not fit the reference the slot function returns.
    return CallDimension<DimensionInterface::GetId, DimensionInterface::GetIdFn>(
        GetPointer(), []() -> const Id& { return g_emptyId; });
}

Result<Dimension> Dimension::operator*(const Result<Dimension>& other) const
{
    return CallDimension<DimensionInterface::operatorMul, DimensionInterface::operatorMulFn>(
        GetPointer(), [] { return Result<Dimension>(NullPointer(__LINE__)); }, other);
}

Result<Dimension> Dimension::operator/(const Result<Dimension>& other) const
{
    return CallDimension<DimensionInterface::operatorDiv, DimensionInterface::operatorDivFn>(
        GetPointer(), [] { return Result<Dimension>(NullPointer(__LINE__)); }, other);
}

Result<Dimension> Dimension::operator^(Int exponent) const
{
    return CallDimension<DimensionInterface::operatorXor, DimensionInterface::operatorXorFn>(
        GetPointer(), [] { return Result<Dimension>(NullPointer(__LINE__)); }, exponent);
}

Result<Dimension> Dimension::Copy(const Id& id) const
{
    return CallDimension<DimensionInterface::Copy, DimensionInterface::CopyFn>(
        GetPointer(), [] { return Result<Dimension>(NullPointer(__LINE__)); }, id);
}

Int Dimension::GetExponent(Int32 index) const
{
    return CallDimension<DimensionInterface::GetExponent, DimensionInterface::GetExponentFn>(
        GetPointer(), [] { return Int(0); }, index);
}

Result<Unit> Dimension::AddUnit(const Id& id, Float64 factor) const
{
    return CallDimension<DimensionInterface::AddUnit, DimensionInterface::AddUnitFn>(
        GetPointer(), [] { return Result<Unit>(NullPointer(__LINE__)); }, id, factor);
}

UnitArrayRef Dimension::GetUnits() const
{
    return CallDimension<DimensionInterface::GetUnits, DimensionInterface::GetUnitsFn>(GetPointer(),
                                                                                       [] { return UnitArrayRef(); });
}

Bool Dimension::IsEquivalent(const Dimension& other) const
{
    // A null dimension is equivalent to nothing, not even to another null one, although a null
    // argument on a real dimension counts as dimensionless.
    return CallDimension<DimensionInterface::IsEquivalent, DimensionInterface::IsEquivalentFn>(
        GetPointer(), [] { return false; }, other);
}

String Dimension::ToString(const FormatStatement* format) const
{
    return CallDimension<DimensionInterface::ToString, DimensionInterface::ToStringFn>(
        GetPointer(), [] { return StringFromCString("nullptr"); }, format);
}

// ---------------------------------------------------------------------------------------------------------
// Units
// ---------------------------------------------------------------------------------------------------------

namespace
{

void DestroyUnit(void* block)
{
    static_cast<UnitImpl*>(block)->~UnitImpl();
}

Unit SelfOf(const UnitImpl* unit)
{
    return Unit::Share(const_cast<UnitImpl*>(unit));
}

// The components of a unit as a compound one counts them: its own list, or {unit, 1} for a named unit.
Result<void> ComponentsOf(const UnitImpl* unit, BaseArray<UnitComponent>& components)
{
    // A compound unit passes on the units it was built from, so products stay flat: a product with
    // "m.s-1" sees m and s, not one nested unit. The callers pass an empty list to be filled.
    if (!unit->_isNamed)
        return components.CopyFrom(unit->_components);
    UnitComponent* entry = components.Append();
    if (!entry)
        return OutOfMemory(__LINE__);
    entry->unit = SelfOf(unit);
    entry->exponent = 1;
    return OK;
}

// The name of a compound unit: "1" without components, else the components of positive exponent in list order,
// then those of negative exponent, each as the unit's id followed by the exponent when it is not 1, joined by ".".
Result<void> NameCompound(UnitImpl* unit)
{
    // Built in a growing array, not in a fixed buffer as for dimensions, since the number of
    // components and the length of their ids have no bound here.
    BaseArray<Char> text;
    for (Int pass = 0; pass < 2; ++pass)
    {
        for (const UnitComponent& component : unit->_components)
        {
            // Pass 0 takes the positive exponents, pass 1 the negative ones. The components {s,
            // -1}, {m, 1} therefore give "m.s-1", even though s comes first in the list.
            if ((pass == 0) ? component.exponent <= 0 : component.exponent >= 0)
                continue;
            const Id& id = component.unit.GetId();
            // A 64-bit number needs at most 20 characters with its sign, plus the terminator, so
            // 24 are enough.
            Char exponent[24] = {};
            const Int digits = component.exponent != 1 ? sprintf_safe(exponent, Int(sizeof(exponent)), "%lld",
                                                                      (long long)component.exponent)
                                                       : 0;
            // The dot goes in front of each written component but the first, and this holds across
            // both passes because the text itself is tested.
            Bool ok = text.GetCount() == 0 || text.Append('.') != nullptr;
            for (Int i = 0; ok && i < id.GetLength(); ++i)
                ok = text.Append(id.GetText()[i]) != nullptr;
            for (Int i = 0; ok && i < digits; ++i)
                ok = text.Append(exponent[i]) != nullptr;
            if (!ok)
                return OutOfMemory(__LINE__);
        }
    }
    Id name = Id::FromLiteral("1");
    if (text.GetCount() > 0)
    {
        // The appended zero ends the text but is left out of the length by the - 1. The append has
        // to come first: it may move the buffer, and GetFirst is read after it.
        if (!text.Append(0) || !Id::Init(name, text.GetFirst(), text.GetCount() - 1, true))
            return OutOfMemory(__LINE__);
    }
    // The old id is released only once the new one is complete, so a failure above leaves the unit
    // with a valid id.
    Id::ReleaseText(unit->_id);
    unit->_id = name;
    return OK;
}

// A new compound unit of the quantity (its error, when it has one) made from unit: factor and components copied
// (a named unit counts as {unit, 1}).
Result<Unit> CompoundCopy(const UnitImpl* unit, const Result<Dimension>& quantity)
{
    if (!quantity)
        return quantity.GetError();
    // Starts with an empty id and as not named; the callers adjust factor and components and then
    // call NameCompound for the real id.
    Result<Unit> made = NewUnit(Id{}, quantity.GetValue(), unit->_factor, 0);
    if (!made)
        return made;
    Unit copy = std::move(made.GetValue());
    UnitImpl* record = copy.GetPointer();
    Result<void> components = ComponentsOf(unit, record->_components);
    if (!components)
        return components.GetError();
    return copy;
}

// operatorMul (sign 1) and operatorDiv (sign -1).
Result<Unit> CombineUnits(const UnitImpl* unit, const Result<Unit>& other, Int sign)
{
    if (!other)
        return other.GetError();
    const UnitImpl* operand = other.GetValue().GetPointer();
    // A null operand leaves the unit as it is, the counterpart of a null dimension in Combine.
    if (!operand)
        return SelfOf(unit);
    if (!unit->_quantity || !operand->_quantity)
        return NullPointer(__LINE__);
    // The quantity comes from the dimension operators, so an exponent out of range fails here,
    // before the component lists are merged.
    Result<Unit> made = CompoundCopy(
        unit, sign > 0 ? unit->_quantity * operand->_quantity : unit->_quantity / operand->_quantity);
    if (!made)
        return made;
    UnitImpl* record = made.GetValue().GetPointer();
    // Factors to SI multiply or divide like the units: cm times cm gives 0.01 * 0.01 = 0.0001, and
    // ft divided by s gives 0.3048 / 1.0 = 0.3048.
    record->_factor = sign > 0 ? unit->_factor * operand->_factor : unit->_factor / operand->_factor;
    // The operand's components are copied to a list of their own, so neither input is changed and
    // a unit can be combined with itself.
    BaseArray<UnitComponent> theirs;
    Result<void> listed = ComponentsOf(operand, theirs);
    if (!listed)
        return listed.GetError();
    BaseArray<UnitComponent>& mine = record->_components;
    for (const UnitComponent& component : theirs)
    {
        // Components merge by unit, not by dimension: m times cm becomes "m.cm" with the factor
        // 0.01, while m times m becomes "m2".
        Int at = 0;
        while (at < mine.GetCount() && !(mine[at].unit == component.unit))
            ++at;
        if (at == mine.GetCount())
        {
            UnitComponent* entry = mine.Append();
            if (!entry)
                return OutOfMemory(__LINE__);
            // Just the unit is set; the exponent of the new entry has to start at 0 for the
            // addition below to give the right value.
            entry->unit = component.unit;
        }
        mine[at].exponent += sign * component.exponent;
        // A component that cancels out is removed, so that m divided by m has an empty list and is
        // named "1". Erasing is possible inside the loop because the loop runs over the other
        // list.
        if (mine[at].exponent == 0)
            (void)mine.Erase(at);
    }
    Result<void> named = NameCompound(record);
    if (!named)
        return named.GetError();
    return made;
}

} // namespace

// Drops the components from last to first, then the quantity and the id. Releasing the quantity
// can destroy the dimension as well, when this unit held the last reference to it.
UnitImpl::~UnitImpl()
{
    for (Int i = _components.GetCount() - 1; i >= 0; --i)
        _components[i].unit.Reset();
    _components.Reset();
    _quantity.Reset();
    Id::ReleaseText(_id);
    // Cleared so that no pointer to the released text stays behind in the record.
    _id = Id{};
}

void UnitImpl::Free(UnitImpl* unit)
{
    if (unit)
        System::PrivateFreeWithDestructor(unit, &DestroyUnit);
}

const Id& UnitImpl::GetId(const UnitImpl* unit)
{
    return unit ? unit->_id : g_emptyId;
}

const Dimension& UnitImpl::GetDimension(const UnitImpl* unit)
{
    // A static null handle, because the function returns a reference and a null unit has no field
    // to refer to.
    static const Dimension none;
    return unit ? unit->_quantity : none;
}

Float64 UnitImpl::GetSIConversionFactor(const UnitImpl* unit)
{
    return unit ? unit->_factor : 0.0;
}

Result<Unit> UnitImpl::operatorMul(const UnitImpl* unit, const Result<Unit>& other)
{
    if (!unit)
        return NullPointer(__LINE__);
    return CombineUnits(unit, other, 1);
}

Result<Unit> UnitImpl::operatorDiv(const UnitImpl* unit, const Result<Unit>& other)
{
    if (!unit)
        return NullPointer(__LINE__);
    return CombineUnits(unit, other, -1);
}

Result<Unit> UnitImpl::operatorXor(const UnitImpl* unit, Int exponent)
{
    if (!unit)
        return NullPointer(__LINE__);
    // Returns the unit itself, so a named unit stays named; the other powers give a compound unit.
    if (exponent == 1)
        return SelfOf(unit);
    // Beyond any dimension exponent; the factor loop below stays short.
    if (exponent > DIMENSION_EXPONENT_MAX || exponent < -DIMENSION_EXPONENT_MAX)
        return ExponentOutOfRange(__LINE__);
    if (!unit->_quantity)
        return NullPointer(__LINE__);
    Result<Unit> made = CompoundCopy(unit, unit->_quantity ^ exponent);
    if (!made)
        return made;
    UnitImpl* record = made.GetValue().GetPointer();
    const Int count = exponent < 0 ? -exponent : exponent;
    // A negative power multiplies the reciprocal: cm to the power -2 uses 1 / 0.01 = 100 twice and
    // gets the factor 10000. For the power 0 the loop does not run and the factor stays 1.0.
    const Float64 base = exponent < 0 ? 1.0 / unit->_factor : unit->_factor;
    Float64 factor = 1.0;
    for (Int i = 0; i < count; ++i)
        factor *= base;
    record->_factor = factor;
    BaseArray<UnitComponent>& components = record->_components;
    // Runs from the end so that erasing an entry does not shift one that is still to be visited.
    for (Int i = components.GetCount() - 1; i >= 0; --i)
    {
        // cm to the power 3 turns {cm, 1} into {cm, 3}, named "cm3"; a power of "m.s-1" scales
        // both entries, so squaring it gives "m2.s-2".
        components[i].exponent *= exponent;
        // The power 0 leaves no component, as a product that cancels out does: the unit "1".
        if (components[i].exponent == 0)
            (void)components.Erase(i);
    }
    Result<void> named = NameCompound(record);
    if (!named)
        return named.GetError();
    return made;
}

Result<Unit> UnitImpl::Copy(const UnitImpl* unit, const Id& id)
{
    if (!unit)
        return NullPointer(__LINE__);
    if (id == unit->_id)
        return SelfOf(unit);
    // The copy is a named unit without components: a copy of "m.s-1" under a new id counts as one
    // unit in later products and no longer cancels against s. It is not in the dimension's list
    // until AddToDimension is called on it.
    return NewUnit(id, unit->_quantity, unit->_factor, 1);
}

Result<Unit> UnitImpl::CopyToDimension(const UnitImpl* unit, const Dimension& dimension)
{
    if (!unit)
        return NullPointer(__LINE__);
    // Equal exponents are enough; the names may differ. This allows moving a unit from
    // "length.time-1" to "velocity", which changes neither its value nor its factor.
    if (!unit->_quantity || !unit->_quantity.IsEquivalent(dimension))
    {
        const String given = dimension.ToString();
        const String own = unit->_quantity.ToString();
        return IllegalArgumentErrorWithMessage(
            ZELVO_SOURCE_LOCATION, FormattedStringToString(FormatText(
                                       "Dimension @ isn't equivalent to the quantity @ of this unit.", given, own)));
    }
    // The same dimension needs no new record. An equivalent but different one does, since the unit
    // is to report the given dimension from then on.
    if (dimension == unit->_quantity)
        return SelfOf(unit);
    // Unlike Copy, this keeps the id, the named mark and, below, the components, so the result
    // behaves the same in products and differs only in its dimension.
    Result<Unit> made = NewUnit(unit->_id, dimension, unit->_factor, unit->_isNamed);
    if (!made)
        return made;
    Unit copy = std::move(made.GetValue());
    UnitImpl* record = copy.GetPointer();
    Result<void> components = record->_components.CopyFrom(unit->_components);
    if (!components)
        return components.GetError();
    return copy;
}

Result<void> UnitImpl::AddToDimension(const UnitImpl* unit)
{
    if (!unit)
        return NullPointer(__LINE__);
    if (!unit->_quantity)
        return IllegalStateCondition(ZELVO_SOURCE_LOCATION, "_quantity.GetPointer()");
    // The quantity is a handle to the whole object, so the component has to be looked up; DataOf
    // would read the wrong place.
    DimensionImpl* data = ImplOf(unit->_quantity.GetPointer());
    if (!data)
        return NullPointer(__LINE__);
    // Appends this very record, not a copy, and does not check whether it is in the list already:
    // a second call lists it twice.
    return PublishUnit(*data, SelfOf(unit));
}

Result<Unit> UnitImpl::Reduce(const UnitImpl* unit)
{
    if (!unit)
        return NullPointer(__LINE__);
    return SelfOf(unit);
}

String UnitImpl::ToString(const UnitImpl* unit, const FormatStatement*)
{
    String text;
    if (unit)
        (void)Id::ToString(unit->_id, text);
    return text;
}

// The methods of Unit pass the raw pointer on without testing it, because the UnitImpl functions
// deal with null themselves: the getters answer with an empty value, the operations with an error.
const Id& Unit::GetId() const
{
    return UnitInterface::GetId(Get());
}

const Dimension& Unit::GetDimension() const
{
    return UnitInterface::GetDimension(Get());
}

Float64 Unit::GetSIConversionFactor() const
{
    return UnitInterface::GetSIConversionFactor(Get());
}

Result<Unit> Unit::operator*(const Result<Unit>& other) const
{
    return UnitInterface::operatorMul(Get(), other);
}

Result<Unit> Unit::operator/(const Result<Unit>& other) const
{
    return UnitInterface::operatorDiv(Get(), other);
}

Result<Unit> Unit::operator^(Int exponent) const
{
    return UnitInterface::operatorXor(Get(), exponent);
}

Result<Unit> Unit::Copy(const Id& id) const
{
    return UnitInterface::Copy(Get(), id);
}

// The overload on a dimension goes to a slot of its own, CopyToDimension, since slots are told
// apart by name and not by argument type.
Result<Unit> Unit::Copy(const Dimension& dimension) const
{
    return UnitInterface::CopyToDimension(Get(), dimension);
}

Result<void> Unit::AddToDimension() const
{
    return UnitInterface::AddToDimension(Get());
}

Result<Unit> Unit::Reduce() const
{
    return UnitInterface::Reduce(Get());
}

String Unit::ToString(const FormatStatement* format) const
{
    return UnitInterface::ToString(Get(), format);
}

// ---------------------------------------------------------------------------------------------------------
// The data types of the registry values
// ---------------------------------------------------------------------------------------------------------

namespace
{

template <typename T> constexpr DataTypeImpl MakeValueType(Id id)
{
    DataTypeImpl record = MakeNativeDataType<T>(id);
    // The registry knows its values only as untyped memory. The lambda captures nothing, so it
    // converts to the plain function pointer in the record, and its cast has to match the type the
    // record was made for.
    record._toString = [](const DataTypeImpl*, const void* value, const FormatStatement* format) -> String
    { return static_cast<const T*>(value)->ToString(format); };
    return record;
}

// The records carry their type names, which the registered types answer for their names.
constinit StaticDataTypeStorage g_dimensionTypeStorage{
    {0, 0},
    MarkedWithSourceName(MakeValueType<Dimension>(Id::FromLiteral("zelvo::Dimension"))),
    "zelvo::Dimension",
    &g_kernelModule};
constinit StaticDataTypeStorage g_unitTypeStorage{
    {0, 0}, MarkedWithSourceName(MakeValueType<Unit>(Id::FromLiteral("zelvo::Unit"))), "zelvo::Unit", &g_kernelModule};
DataTypeImpl& g_dimensionType = g_dimensionTypeStorage.Get();
DataTypeImpl& g_unitType = g_unitTypeStorage.Get();

} // namespace

const DataTypeImpl& GetDimensionDataType()
{
    return g_dimensionType;
}

const DataTypeImpl& GetUnitDataType()
{
    return g_unitType;
}

// The id is the one of the registry entry, such as net.zelvo.dimension.length, not the dimension's
// own id "length". The result holds its own reference, or is null when no entry value was found.
Dimension FindDimension(const Id& id)
{
    auto* held = static_cast<const Dimension*>(
        RegistryImpl::FindEntryValue(RegistryImpl::Find(DIMENSION_REGISTRY_ID), id, &g_dimensionType));
    return held ? *held : Dimension();
}

Unit FindUnit(const Id& id)
{
    // The type record goes along with the id; it has to be the same one MakeUnit stores the value
    // with.
    auto* held =
        static_cast<const Unit*>(RegistryImpl::FindEntryValue(RegistryImpl::Find(UNIT_REGISTRY_ID), id, &g_unitType));
    return held ? *held : Unit();
}

// ---------------------------------------------------------------------------------------------------------
// Initialization and clean-up
// ---------------------------------------------------------------------------------------------------------

namespace
{

void StopDimensions();

// The dimensions' initialization: the table of 1024 buckets, the shared empty unit array and the nine base
// dimensions. A failed start is not recorded, so the shutdown would not stop it: it stops what it made itself.
Result<void> StartDimensions()
{
    // Registered before anything else is made, so a failure here can return at once with nothing
    // to undo.
    for (const DataTypeImpl* type : {&g_dimensionType, &g_unitType})
    {
        if (Result<void> registered = PrivateRegisterDataTypeOnce(*type, false); !registered)
            return registered;
    }
    // Constructed in static storage, so its lifetime is ruled by the start and the stop and not by
    // the order of static destructors. That is also why the destructor is called by hand.
    auto* table = new (g_tableStorage) DimensionTable(DIMENSION_TABLE_SIGNATURE);
    if (!table->ResizeTable(1024))
    {
        // The pointer is not published yet, so StopDimensions would not see the table; it has to
        // be destroyed right here.
        table->~DimensionTable();
        return OutOfMemory(__LINE__);
    }
    g_table.store(table, std::memory_order_release);
    auto fail = [](Error error) -> Result<void>
    {
        StopDimensions();
        return error;
    };
    Result<UnitArrayRef> empty = UnitArrayRef::Create();
    if (!empty)
        return fail(empty.GetError());
    // Has to be in place before the first MakeDimension, as the constructor of each dimension
    // looks for it. The global takes over the reference of the handle.
    g_emptyUnits.store(empty.GetValue().Disconnect(), std::memory_order_release);
    for (Int i = 0; i < DIMENSION_BASE_COUNT; ++i)
    {
        Exponents exponents = {};
        // Exponent 1 at the own index and 0 elsewhere; with index 2 this is mass.
        exponents[i] = 1;
        Id name{};
        if (!Id::Init(name, BASE_NAMES[i], false))
            return fail(OutOfMemory(__LINE__));
        // Needs the published table, which it enters the dimension into, and consumes the name
        // even when it fails, so nothing is released here.
        Result<Dimension> made = MakeDimension(exponents, name);
        if (!made)
            return fail(made.GetError());
        g_baseDimensions[i] = std::move(made.GetValue());
    }
    return OK;
}

// The units' clean-up (every dimension's unit list emptied, which breaks the cycle dimension -> unit ->
// dimension), then the dimensions': the base dimensions, the shared array and the table.
void StopDimensions()
{
    // Taken out first, so dimensions made from now on are no longer entered while the entries are
    // walked.
    DimensionTable* table = g_table.exchange(nullptr, std::memory_order_acq_rel);
    if (table)
    {
        // The table still holds a reference to each of its dimensions here, so the units released
        // by this loop cannot destroy a dimension that is yet to be visited.
        for (auto& entry : *table)
        {
            if (DimensionImpl* data = ImplOf(entry._value.GetPointer()))
                PrivateAtomicRefStore(data->_units, nullptr, &ReleaseUnitArray);
        }
    }
    for (Dimension& dimension : g_baseDimensions)
    {
        // Positions left null by a start that failed halfway are skipped. Where the table loop has
        // emptied the slot before, storing null again changes nothing.
        if (DimensionImpl* data = ImplOf(dimension.GetPointer()))
            PrivateAtomicRefStore(data->_units, nullptr, &ReleaseUnitArray);
        dimension.Reset();
    }
    ReleaseUnitArray(g_emptyUnits.exchange(nullptr, std::memory_order_acq_rel));
    // Comes last because its entries hold the final references to many dimensions; by now their
    // lists are empty and no cycle keeps them alive.
    if (table)
        table->~DimensionTable();
}

} // namespace

ZELVO_STATIC_INTERFACE_DEFINE_BOUND(UnitInterface, "net.zelvo.interface.unit", ZELVO_UNIT_METHODS, UnitImpl);

// Assigns by name, so each method in ZELVO_UNIT_METHODS needs a UnitImpl function of the same name
// and type; a missing one stops the build instead of leaving an empty slot.
#define ZELVO_DETAIL_FILL_UNIT_SLOT(NAME, FLAGS, TEXT, ...) table.NAME = &UnitImpl::NAME;
void FillUnitMethodTable(UnitInterface::MTable& table)
{
    ZELVO_UNIT_METHODS(ZELVO_DETAIL_FILL_UNIT_SLOT)
}
#undef ZELVO_DETAIL_FILL_UNIT_SLOT

constinit ImplementationDefinition g_unitImplementation{};

ZELVO_DETAIL_STATIC_INIT(InitEntityDefinitionFor(g_unitImplementation, UnitInterface::_record,
                                                 ::zelvoFileRegistration.unit, __FILE__, 0);
                         g_unitImplementation._implementationName = "UnitImpl";
                         g_unitImplementation._filler = &detail::FillMethodTable<UnitInterface, &FillUnitMethodTable>)

// The dimensions are made after their class and before the declarations that use them, and go after those.
constinit GlobalRecord g_dimensionsRecord{};
ZELVO_DETAIL_STATIC_INIT(InitGlobalRecord(g_dimensionsRecord, "units_impl.cpp", &StartDimensions, &StopDimensions,
                                          ::zelvoFileRegistration.unit))

// ---------------------------------------------------------------------------------------------------------
// The declarations
// ---------------------------------------------------------------------------------------------------------

namespace
{

Result<void> Keep(EntityDefinition& definition, const Result<Dimension>& dimension)
{
    // Accepts a result, not a plain dimension, so callers can pass the outcome of Copy directly
    // and its error ends up as theirs.
    if (!dimension)
        return dimension.GetError();
    return RegistryEntryDefinition::From(definition)->_valueSlot.SetValue(g_dimensionType, dimension.GetValue());
}

template <Int INDEX> Result<void> MakeBaseDimension(EntityDefinition& definition)
{
    // Null when the start of the dimensions did not get this far; the declaration then fails with
    // an error instead of storing a null value.
    if (!g_baseDimensions[INDEX])
        return NullPointer(__LINE__);
    return Keep(definition, g_baseDimensions[INDEX]);
}

Result<void> MakeVelocity(EntityDefinition& definition)
{
    // Length by time gives exponents 1 and -1 under the name "length.time-1"; the copy below
    // carries the same exponents as "velocity". Both end up in the dimension table.
    Result<Dimension> quotient = g_baseDimensions[0] / g_baseDimensions[1];
    if (!quotient)
        return quotient.GetError();
    return Keep(definition, quotient.GetValue().Copy(Id::FromLiteral("velocity")));
}

Result<void> MakeDensity(EntityDefinition& definition)
{
    // The parentheses matter: ^ binds weaker than / in C++, and without them the quotient would be
    // cubed, giving mass3 instead of mass. As written the result is "mass.length-3", and an error
    // of the power travels through the division.
    Result<Dimension> quotient = g_baseDimensions[2] / (g_baseDimensions[0] ^ 3);
    if (!quotient)
        return quotient.GetError();
    return Keep(definition, quotient.GetValue().Copy(Id::FromLiteral("density")));
}

struct UnitDeclaration
{
    // Index into g_baseDimensions, so 0 is length, 1 is time and 2 is mass.
    Int dimension;
    Id symbol;
    // What one of this unit is worth in the SI unit: 3 ft are 3 * 0.3048 = 0.9144 m.
    Float64 factor;
};

// MakeUnit addresses this table by position, and the positions are not the dimension numbers: kg
// is entry 3 but belongs to dimension 2. New entries go at the end, or the numbers in the
// registrations below have to move along.
constexpr UnitDeclaration UNIT_DECLARATIONS[] = {
    {0, Id::FromLiteral("m"), 1.0},   {0, Id::FromLiteral("cm"), 0.01}, {0, Id::FromLiteral("ft"), 0.3048},
    {2, Id::FromLiteral("kg"), 1.0},  {1, Id::FromLiteral("s"), 1.0},   {3, Id::FromLiteral("K"), 1.0},
    {4, Id::FromLiteral("mol"), 1.0}, {5, Id::FromLiteral("A"), 1.0},   {6, Id::FromLiteral("cd"), 1.0},
    {7, Id::FromLiteral("rad"), 1.0}, {8, Id::FromLiteral("sr"), 1.0}};

template <Int INDEX> Result<void> MakeUnit(EntityDefinition& definition)
{
    const UnitDeclaration& declaration = UNIT_DECLARATIONS[INDEX];
    const Dimension& dimension = g_baseDimensions[declaration.dimension];
    if (!dimension)
        return NullPointer(__LINE__);
    // AddUnit also appends the unit to the dimension's list, so after these declarations the
    // length dimension lists m, cm and ft.
    Result<Unit> unit = dimension.AddUnit(declaration.symbol, declaration.factor);
    if (!unit)
        return unit.GetError();
    // Stores a handle to the same record that the dimension's list holds, so FindUnit and GetUnits
    // lead to one unit.
    return RegistryEntryDefinition::From(definition)->_valueSlot.SetValue(g_unitType, unit.GetValue());
}

} // namespace

// The number in each of these registrations has to be the position of that quantity in BASE_NAMES;
// a wrong one would compile and enter another dimension under this id.
ZELVO_REGISTRY_ENTRY_REGISTER(g_lengthDeclaration, "net.zelvo.registry.dimensions", "net.zelvo.dimension.length",
                              &MakeBaseDimension<0>);
ZELVO_REGISTRY_ENTRY_REGISTER(g_timeDeclaration, "net.zelvo.registry.dimensions", "net.zelvo.dimension.time",
                              &MakeBaseDimension<1>);
ZELVO_REGISTRY_ENTRY_REGISTER(g_massDeclaration, "net.zelvo.registry.dimensions", "net.zelvo.dimension.mass",
                              &MakeBaseDimension<2>);
ZELVO_REGISTRY_ENTRY_REGISTER(g_temperatureDeclaration, "net.zelvo.registry.dimensions",
                              "net.zelvo.dimension.temperature", &MakeBaseDimension<3>);
ZELVO_REGISTRY_ENTRY_REGISTER(g_amountOfSubstanceDeclaration, "net.zelvo.registry.dimensions",
                              "net.zelvo.dimension.amountofsubstance", &MakeBaseDimension<4>);
ZELVO_REGISTRY_ENTRY_REGISTER(g_electricCurrentDeclaration, "net.zelvo.registry.dimensions",
                              "net.zelvo.dimension.electriccurrent", &MakeBaseDimension<5>);
ZELVO_REGISTRY_ENTRY_REGISTER(g_luminousIntensityDeclaration, "net.zelvo.registry.dimensions",
                              "net.zelvo.dimension.luminousintensity", &MakeBaseDimension<6>);
ZELVO_REGISTRY_ENTRY_REGISTER(g_angleDeclaration, "net.zelvo.registry.dimensions", "net.zelvo.dimension.angle",
                              &MakeBaseDimension<7>);
ZELVO_REGISTRY_ENTRY_REGISTER(g_solidAngleDeclaration, "net.zelvo.registry.dimensions",
                              "net.zelvo.dimension.solidangle", &MakeBaseDimension<8>);
// Velocity and density have no position among the base dimensions, so each has a function that
// derives it from them.
ZELVO_REGISTRY_ENTRY_REGISTER(g_velocityDeclaration, "net.zelvo.registry.dimensions", "net.zelvo.dimension.velocity",
                              &MakeVelocity);
ZELVO_REGISTRY_ENTRY_REGISTER(g_densityDeclaration, "net.zelvo.registry.dimensions", "net.zelvo.dimension.density",
                              &MakeDensity);

// The numbers are positions in UNIT_DECLARATIONS. They have to agree with the id by hand, as with
// the dimensions above.
ZELVO_REGISTRY_ENTRY_REGISTER(g_meterDeclaration, "net.zelvo.registry.units", "net.zelvo.unit.m", &MakeUnit<0>);
ZELVO_REGISTRY_ENTRY_REGISTER(g_centimeterDeclaration, "net.zelvo.registry.units", "net.zelvo.unit.cm", &MakeUnit<1>);
ZELVO_REGISTRY_ENTRY_REGISTER(g_footDeclaration, "net.zelvo.registry.units", "net.zelvo.unit.ft", &MakeUnit<2>);
ZELVO_REGISTRY_ENTRY_REGISTER(g_kilogramDeclaration, "net.zelvo.registry.units", "net.zelvo.unit.kg", &MakeUnit<3>);
ZELVO_REGISTRY_ENTRY_REGISTER(g_secondDeclaration, "net.zelvo.registry.units", "net.zelvo.unit.s", &MakeUnit<4>);
// The last part of the registry id is lowercase, while the unit's own id is the symbol "K" from
// the table; the same holds for "A" below.
ZELVO_REGISTRY_ENTRY_REGISTER(g_kelvinDeclaration, "net.zelvo.registry.units", "net.zelvo.unit.k", &MakeUnit<5>);
ZELVO_REGISTRY_ENTRY_REGISTER(g_moleDeclaration, "net.zelvo.registry.units", "net.zelvo.unit.mol", &MakeUnit<6>);
ZELVO_REGISTRY_ENTRY_REGISTER(g_ampereDeclaration, "net.zelvo.registry.units", "net.zelvo.unit.a", &MakeUnit<7>);
ZELVO_REGISTRY_ENTRY_REGISTER(g_candelaDeclaration, "net.zelvo.registry.units", "net.zelvo.unit.cd", &MakeUnit<8>);
ZELVO_REGISTRY_ENTRY_REGISTER(g_radianDeclaration, "net.zelvo.registry.units", "net.zelvo.unit.rad", &MakeUnit<9>);
ZELVO_REGISTRY_ENTRY_REGISTER(g_steradianDeclaration, "net.zelvo.registry.units", "net.zelvo.unit.sr", &MakeUnit<10>);

// The registries the declarations enter their values into (made by the reflection unit).
ZELVO_DECLARATION_REGISTER(g_dimensionRegistry, REGISTRY, "net.zelvo.registry.dimensions");
ZELVO_DECLARATION_REGISTER(g_unitRegistry, REGISTRY, "net.zelvo.registry.units");

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr, {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"},
                      {zelvo::g_dataTypeRegistryDefinition, "zelvo/datatype.h"},
                      {zelvo::g_dimensionRegistry, "zelvo/registrybase.h"},
                      {zelvo::g_unitRegistry, "zelvo/registrybase.h"})
