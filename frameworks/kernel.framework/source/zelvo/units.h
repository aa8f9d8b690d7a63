// Physical quantities at run time: a dimension is a vector of nine signed 8-bit exponents over the base quantities
// (length, time, mass, temperature, amountofsubstance, electriccurrent, luminousIntensity, angle, solidangle, in
// this index order), a unit is a measure of one dimension with the factor that converts its values to the SI unit
// of that dimension. Both combine by multiplication, division and integer powers, and every result names itself
// from its parts: length / time is "length.time-1", m / s is "m.s-1", a dimensionless result is "1".
//
// Dimensions are objects of the class "net.zelvo.class.dimension" (one component, DimensionImpl) behind the object
// interface "net.zelvo.interface.dimension"; zelvo::Dimension is a counted reference to one. Units are counted
// blocks (UnitImpl) behind the static interface "net.zelvo.interface.unit"; zelvo::Unit is a counted reference to
// one. Both are immutable once made, except a dimension's unit list, which only grows: an addition publishes a new
// immutable array, so readers take the current array without a lock and keep it whole after later additions.
//
// The nine base dimensions, velocity and density are entries of "net.zelvo.registry.dimensions", the units m, cm,
// ft, kg, s, K, mol, A, cd, rad and sr entries of "net.zelvo.registry.units", under the ids of their declarations
// ("net.zelvo.dimension.length", "net.zelvo.unit.m", ...).
#pragma once

#include <atomic>

#include "zelvo/apibase.h"
#include "zelvo/basearray.h"
#include "zelvo/id.h"
#include "zelvo/objectbase.h"
#include "zelvo/refcount.h"
#include "zelvo/registration.h"
#include "zelvo/result.h"
#include "zelvo/spinlock.h"
#include "zelvo/streamconversion.h"
#include "zelvo/string.h"

namespace zelvo
{

class Dimension;
class Unit;
struct UnitImpl;

// The number of base quantities, and the exponent range of each.
inline constexpr Int DIMENSION_BASE_COUNT = 9;
inline constexpr Int DIMENSION_EXPONENT_MIN = -128;
inline constexpr Int DIMENSION_EXPONENT_MAX = 127;

// The immutable unit list of a dimension, as GetUnits answers it.
using UnitArrayRef = CowArrayRef<Unit>;

// "net.zelvo.interface.dimension" (base the object interface), in slot order. Operands that hold an error make
// the operators answer that error; an exponent that leaves -128 ... 127 is an IllegalArgumentError "Dimension
// exponent out of range.".
#define ZELVO_DIMENSION_METHODS(METHOD)                                                                                \
    METHOD(GetId, 0, "", const ::zelvo::Id&(const void*))                                                              \
    METHOD(operatorMul, 0, "",                                                                                         \
           ::zelvo::Result<::zelvo::Dimension>(const void*, const ::zelvo::Result<::zelvo::Dimension>&))               \
    METHOD(operatorDiv, 0, "",                                                                                         \
           ::zelvo::Result<::zelvo::Dimension>(const void*, const ::zelvo::Result<::zelvo::Dimension>&))               \
    METHOD(operatorXor, 0, "", ::zelvo::Result<::zelvo::Dimension>(const void*, ::zelvo::Int))                         \
    METHOD(Copy, 0, "", ::zelvo::Result<::zelvo::Dimension>(const void*, const ::zelvo::Id&))                          \
    METHOD(GetExponent, 0, "", ::zelvo::Int(const void*, ::zelvo::Int32))                                              \
    METHOD(AddUnit, 0, "", ::zelvo::Result<::zelvo::Unit>(const void*, const ::zelvo::Id&, ::zelvo::Float64))          \
    METHOD(GetUnits, 0, "", ::zelvo::UnitArrayRef(const void*))                                                        \
    METHOD(IsEquivalent, 0, "", ::zelvo::Bool(const void*, const ::zelvo::Dimension&))                                 \
    METHOD(ToString, 0, "", ::zelvo::String(const void*, const ::zelvo::FormatStatement*))

ZELVO_INTERFACE(DimensionInterface, ZELVO_DIMENSION_METHODS);

inline constexpr Id DIMENSION_CLASS_ID = Id::FromLiteral("net.zelvo.class.dimension");
inline constexpr Id DIMENSION_REGISTRY_ID = Id::FromLiteral("net.zelvo.registry.dimensions");
inline constexpr Id UNIT_REGISTRY_ID = Id::FromLiteral("net.zelvo.registry.units");

// A counted reference to a dimension object, or null. On null every operation answers a NullptrError where it
// has a result, and the empty id, 0, false or an empty list otherwise.
class Dimension
{
public:
    Dimension() noexcept = default;
    explicit Dimension(ObjectRef object) noexcept : _object(std::move(object)) {}

    // The name.
    const Id& GetId() const;
    // The product (exponents added). An empty or dimensionless operand answers this dimension itself.
    [[nodiscard]] Result<Dimension> operator*(const Result<Dimension>& other) const;
    // The quotient (the operand's exponents subtracted), with the same shortcuts.
    [[nodiscard]] Result<Dimension> operator/(const Result<Dimension>& other) const;
    // The integer power; 1 answers this dimension itself, 0 a new dimension named "1".
    [[nodiscard]] Result<Dimension> operator^(Int exponent) const;
    // The same exponents under the name id (this dimension itself when id is its own name).
    [[nodiscard]] Result<Dimension> Copy(const Id& id) const;
    // The exponent of base quantity index (0 ... 8); another index answers 0 after an "Assertion failed: " line.
    Int GetExponent(Int32 index) const;
    // A new named unit of this dimension, which is also appended to its unit list (no check for one of the same
    // id already there).
    [[nodiscard]] Result<Unit> AddUnit(const Id& id, Float64 factor) const;
    // The current unit list (an immutable array, null for a null dimension).
    UnitArrayRef GetUnits() const;
    // Whether all nine exponents are equal; an empty operand counts as dimensionless.
    Bool IsEquivalent(const Dimension& other) const;
    // The name; "nullptr" for a null dimension.
    String ToString(const FormatStatement* format = nullptr) const;

    void Reset() { _object.Reset(); }
    explicit operator bool() const { return bool(_object); }
    void* GetPointer() const { return _object.GetPointer(); }
    const ObjectRef& GetObject() const { return _object; }
    // The same object.
    friend Bool operator==(const Dimension& a, const Dimension& b) { return a._object == b._object; }

private:
    ObjectRef _object;
};

// "net.zelvo.interface.unit", in slot order; every method but Free takes the unit first. The second Copy (to an
// equivalent dimension) carries the name text "Copy" with its own signature hash.
#define ZELVO_UNIT_METHODS(METHOD)                                                                                     \
    METHOD(Free, 0, "", void(::zelvo::UnitImpl*))                                                                      \
    METHOD(GetId, 0, "", const ::zelvo::Id&(const ::zelvo::UnitImpl*))                                                 \
    METHOD(GetDimension, 0, "", const ::zelvo::Dimension&(const ::zelvo::UnitImpl*))                                   \
    METHOD(GetSIConversionFactor, 0, "", ::zelvo::Float64(const ::zelvo::UnitImpl*))                                   \
    METHOD(operatorMul, 0, "",                                                                                         \
           ::zelvo::Result<::zelvo::Unit>(const ::zelvo::UnitImpl*, const ::zelvo::Result<::zelvo::Unit>&))            \
    METHOD(operatorDiv, 0, "",                                                                                         \
           ::zelvo::Result<::zelvo::Unit>(const ::zelvo::UnitImpl*, const ::zelvo::Result<::zelvo::Unit>&))            \
    METHOD(operatorXor, 0, "", ::zelvo::Result<::zelvo::Unit>(const ::zelvo::UnitImpl*, ::zelvo::Int))                 \
    METHOD(Copy, 0, "", ::zelvo::Result<::zelvo::Unit>(const ::zelvo::UnitImpl*, const ::zelvo::Id&))                  \
    METHOD(CopyToDimension, 0, "Copy@23b6ae0b292bf58d",                                                                \
           ::zelvo::Result<::zelvo::Unit>(const ::zelvo::UnitImpl*, const ::zelvo::Dimension&))                        \
    METHOD(AddToDimension, 0, "", ::zelvo::Result<void>(const ::zelvo::UnitImpl*))                                     \
    METHOD(Reduce, 0, "", ::zelvo::Result<::zelvo::Unit>(const ::zelvo::UnitImpl*))                                    \
    METHOD(ToString, 0, "", ::zelvo::String(const ::zelvo::UnitImpl*, const ::zelvo::FormatStatement*))

ZELVO_STATIC_INTERFACE(UnitInterface, ZELVO_UNIT_METHODS);

// A counted reference to a unit, or null. On null every operation answers a NullptrError where it has a result,
// and the empty id, a null dimension, 0 or "" otherwise.
class Unit : public CountedRef<UnitImpl, FreeOnLastRelease<UnitImpl, UnitInterface::Free>>
{
public:
    using CountedRef::CountedRef;

    // Takes over one reference the caller holds.
    static Unit Adopt(UnitImpl* unit)
    {
        Unit ref;
        ref.PrivateAdopt(unit);
        return ref;
    }
    // Adds a reference of its own.
    static Unit Share(UnitImpl* unit)
    {
        Unit ref;
        ref.PrivateShare(unit);
        return ref;
    }

    const Id& GetId() const;
    const Dimension& GetDimension() const;
    Float64 GetSIConversionFactor() const;
    // The product and the quotient: the dimensions combined, the factors multiplied or divided, and the
    // components merged (an exponent that becomes 0 drops its entry); the result names itself from them. An
    // empty operand answers this unit itself.
    [[nodiscard]] Result<Unit> operator*(const Result<Unit>& other) const;
    [[nodiscard]] Result<Unit> operator/(const Result<Unit>& other) const;
    // The power: 1 answers this unit itself, 0 the unit "1" of the dimension "1"; |n| above 127 is an
    // IllegalArgumentError "Dimension exponent out of range.".
    [[nodiscard]] Result<Unit> operator^(Int exponent) const;
    // A named unit of this unit's dimension and factor under id (this unit itself when id is its own).
    [[nodiscard]] Result<Unit> Copy(const Id& id) const;
    // This unit carried over to an equivalent dimension (itself for its own dimension object); an
    // IllegalArgumentError "Dimension @ isn't equivalent to the quantity @ of this unit." otherwise.
    [[nodiscard]] Result<Unit> Copy(const Dimension& dimension) const;
    // Appends this unit to its dimension's unit list.
    [[nodiscard]] Result<void> AddToDimension() const;
    // The unit itself.
    [[nodiscard]] Result<Unit> Reduce() const;
    String ToString(const FormatStatement* format = nullptr) const;

    UnitImpl* GetPointer() const { return Get(); }
};

// One component of a compound unit: a named unit and its exponent.
struct UnitComponent
{
    Unit unit;
    Int exponent = 0;
};

// The unit record: a counted block.
struct UnitImpl
{
    Id _id = {};
    Dimension _quantity;
    Float64 _factor = 1.0;
    // In insertion order; empty for a named unit.
    BaseArray<UnitComponent> _components;
    // 1 for a unit that stands for itself, 0 for a compound one described by its components.
    UChar _isNamed = 0;

    UnitImpl() = default;
    UnitImpl(const UnitImpl&) = delete;
    UnitImpl& operator=(const UnitImpl&) = delete;
    ~UnitImpl();

    // Destroys the unit and frees its block (a Unit calls it with the last reference).
    static void Free(UnitImpl* unit);
    static const Id& GetId(const UnitImpl* unit);
    static const Dimension& GetDimension(const UnitImpl* unit);
    static Float64 GetSIConversionFactor(const UnitImpl* unit);
    [[nodiscard]] static Result<Unit> operatorMul(const UnitImpl* unit, const Result<Unit>& other);
    [[nodiscard]] static Result<Unit> operatorDiv(const UnitImpl* unit, const Result<Unit>& other);
    [[nodiscard]] static Result<Unit> operatorXor(const UnitImpl* unit, Int exponent);
    [[nodiscard]] static Result<Unit> Copy(const UnitImpl* unit, const Id& id);
    [[nodiscard]] static Result<Unit> CopyToDimension(const UnitImpl* unit, const Dimension& dimension);
    [[nodiscard]] static Result<void> AddToDimension(const UnitImpl* unit);
    [[nodiscard]] static Result<Unit> Reduce(const UnitImpl* unit);
    static String ToString(const UnitImpl* unit, const FormatStatement* format);
};

// The data types of the registry values, "zelvo::Dimension" and "zelvo::Unit" (values of the handle classes).
const DataTypeImpl& GetDimensionDataType();
const DataTypeImpl& GetUnitDataType();

// The entry of a registry of this part under id (a reference of its own), or null.
Dimension FindDimension(const Id& id);
Unit FindUnit(const Id& id);

} // namespace zelvo
