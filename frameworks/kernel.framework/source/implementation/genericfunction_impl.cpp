// Generic functions: the function interface, the constant function classes (one compact class per common size of
// trivially copyable values and a generic one over a zelvo::Data), the wrapper function class, the static
// interface FunctionLibImpl that makes them, function types, and the lazily made types these need.
#include <cstring>
#include <new>
#include <utility>

#include "zelvo/atomicref.h"
#include "zelvo/datatypelib.h"
#include "zelvo/entityreference.h"
#include "zelvo/errorbase.h"
#include "zelvo/formatargs.h"
#include "zelvo/genericfunction.h"
#include "zelvo/madetypes.h"
#include "zelvo/module.h"
#include "zelvo/objectsystem.h"
#include "zelvo/output.h"
#include "zelvo/parametric_type.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/stringconversion.h"
#include "zelvo/system.h"

namespace zelvo
{

// Makes callable objects that either yield a fixed constant or forward to a caller's C function.
// CreateConstantFunction picks a class from the type's size and kind, creates the object, builds
// its function type from a one-member result tuple and an empty argument tuple, and stores the
// value last. PrivateCreateWrapper hands user data, cleanup and invoke pointers to a wrapper
// object, which owns the data from then on. Callers go through the FunctionObject functions, which
// find the method entry in the object's class and shift the object pointer to the component data
// that the static methods cast back. The component setup, the class registrations and the
// CONSTANT_CLASSES table must agree on each size.
ZELVO_INTERFACE_DECLARE(FunctionInterface, "net.zelvo.interface.function", nullptr);
ZELVO_INTERFACE_DEFINE(g_functionInterfaceDefinition, FunctionInterface, "net.zelvo.interface.function", 0);

namespace
{

SourceLocation Here(Int line)
{
    return SourceLocation{__FILE__, line, nullptr};
}

Error IllegalArgument(const Char* condition, Int line)
{
    return IllegalArgumentCondition(Here(line), condition);
}

// Returned by reference when an object has no function type to give, so it needs static lifetime.
const DataType g_noType;

// ---------------------------------------------------------------------------------------------------------
// Component data
// ---------------------------------------------------------------------------------------------------------

// What every function component holds after its value. The self pointer in front of each belongs to the class
// model, so the constructors leave it alone.
struct FunctionFields
{
    // Keeps the type as the caller declared it, const qualifier included; readers that need the
    // plain type strip it themselves.
    Member result;
    DataType functionType;

    // Empties the function type before the result it was built from. Called from the data
    // destructors, so the member destructors that run afterwards find empty handles.
    void Release()
    {
        functionType.Reset();
        result.name = InternedId();
        result.type.Reset();
    }
};

// Rounds up to whole 8-byte units: 1 and 4 give 8, 12 gives (12 + 7) / 8 * 8 = 16, and 24 stays
// 24.
constexpr Int StorageFor(Int size)
{
    return (size + 7) / 8 * 8;
}

template <Int SIZE> struct SizedFunctionData
{
    void* self;
    // May be longer than SIZE: for SIZE 12 it has 16 bytes, of which the last 4 stay zero.
    // Anything that writes to a result must therefore count SIZE bytes, not sizeof(value).
    alignas(8) UChar value[StorageFor(SIZE)];
    FunctionFields fields;

    SizedFunctionData() : value{} {}
    ~SizedFunctionData() { fields.Release(); }
};

struct GenericFunctionData
{
    void* self;
    Data value;
    FunctionFields fields;

    // Must stay a user-written constructor: the component is built with new D(), which would zero
    // the whole block, self included, if the constructor were implicit or defaulted.
    GenericFunctionData() {}
    ~GenericFunctionData() { fields.Release(); }
};

struct WrapperFunctionData
{
    void* self;
    void* userData = nullptr;
    // May stay null; Invoke then returns an error instead of calling it.
    WrapperInvokeFunction invoke = nullptr;
    DataType functionType;
    WrapperCleanupFunction cleanup = nullptr;

    WrapperFunctionData() {}
    ~WrapperFunctionData()
    {
        // The pointer is cleared before cleanup runs, so the member no longer refers to data that
        // is being torn down. A wrapper that never received user data skips the whole step.
        if (void* data = std::exchange(userData, nullptr))
        {
            if (cleanup)
                cleanup(data);
            // The block itself is freed here, after cleanup. A cleanup function therefore only
            // ends what lives inside the block and must not free the block too.
            System::Free(data);
        }
        functionType.Reset();
    }
};

// An unchecked cast: self has to be the start of the component's data, which is what ThisOf and
// NewFunction::data deliver, and not the start of the object.
template <typename D> const D& DataOf(const void* self)
{
    return *static_cast<const D*>(self);
}
template <typename D> D& DataOf(void* self)
{
    return *static_cast<D*>(self);
}

// Member 0 of the results takes the constant: its type must be the declared one (or have its size).
Result<void*> ResultPlace(const FunctionResults& results, const FunctionFields& fields, Int size)
{
    // Both callbacks are needed: one lists the members of the caller's tuple, the other turns an
    // index into an address.
    if (!results.getTupleMembers || !results.getMemberPointer)
        return IllegalArgument("results", __LINE__);
    Block<const Member> members = results.getTupleMembers(results.tuple);
    if (members.GetCount() < 1 || !members.GetFirst())
        return IllegalArgument("results has a member", __LINE__);
    const DataTypeImpl* place = members[0].type.GetPointer();
    const DataTypeImpl* declared = fields.result.type.GetPointer();
    // Three ways to fit: the identical type record, the declared type without its const, or just
    // an equal size. A constant declared const Int32 thus fits an Int32 member by the second test,
    // and any other 4-byte member by the third. A member without a type never fits.
    Bool fits = place && (place == declared || place == StripConstQualifiers(declared) || place->_size == size);
    if (!fits)
        return IllegalArgument("the type of member 0 of the results is the result type", __LINE__);
    void* at = results.getMemberPointer(results.tuple, 0);
    if (!at)
        return IllegalArgument("the place of member 0 of the results", __LINE__);
    return at;
}

// Gives an empty string when an append fails, never a half-built text.
String Enclosed(const String& text)
{
    String result;
    if (!result.AppendUtf8("ConstantFunction(") || !result.Append(text) || !result.Append(Utf32Char(')')))
        return {};
    return result;
}

// The text of raw bytes of a sized class when the constant's type has no text of its own: a character, a
// number, or the numbers of its 4- or 8-byte parts in memory order.
String PartsText(const UChar* value, Int size, const FormatStatement* format)
{
    if (size == 1)
    {
        String text;
        Char c = Char(value[0]);
        // Goes through UChar so that a byte above 127 becomes code point 128 to 255 and is not
        // sign-extended where Char is signed.
        if (!text.Append(Utf32Char(UChar(c))))
            return {};
        return text;
    }
    // Sizes 4 and 12 are read as 4-byte integers, the others as 8-byte ones: 12 gives three parts
    // as in (1,2,3), 16 gives two, 24 three and 32 four. A single part is printed without
    // parentheses.
    const DataTypeImpl& part = GetIntegerDataType(size == 4 || size == 12 ? INTEGER_TYPE::INT32 : INTEGER_TYPE::INT64);
    Int count = size / part._size;
    if (count == 1)
        return part._toString(&part, value, format);
    String text;
    if (!text.Append(Utf32Char('(')))
        return {};
    for (Int i = 0; i < count; ++i)
    {
        if ((i > 0 && !text.Append(Utf32Char(','))) ||
            !text.Append(part._toString(&part, value + i * part._size, format)))
            return {};
    }
    if (!text.Append(Utf32Char(')')))
        return {};
    return text;
}

// ---------------------------------------------------------------------------------------------------------
// The sized constant functions
// ---------------------------------------------------------------------------------------------------------

template <Int SIZE> struct SizedFunction
{
    using D = SizedFunctionData<SIZE>;

    static const DataType& GetFunctionType(const void* self) { return DataOf<D>(self).fields.functionType; }

    // Copies the bytes without asking the type, which is enough because ChooseClass lets only
    // trivially copyable types in here. The arguments are ignored, as a constant takes none.
    static Result<void> Invoke(const void* self, const FunctionResults& results, const void*)
    {
        const D& data = DataOf<D>(self);
        Result<void*> place = ResultPlace(results, data.fields, SIZE);
        if (!place)
            return place.GetError();
        // Counts SIZE and not the rounded storage: a 12-byte result member has no room for the 16
        // bytes held here.
        std::memcpy(place.GetValue(), data.value, size_t(SIZE));
        return OK;
    }

    // The constant's own type: the bytes are that type's, whatever class holds them.
    static FunctionConstant GetConstantValue(const void* self)
    {
        const D& data = DataOf<D>(self);
        const DataTypeImpl* type = StripConstQualifiers(data.fields.result.type.GetPointer());
        if (!type)
            return {};
        // The address points into this component, so it is good only while the function object
        // lives.
        return FunctionConstant{DataType(type), data.value};
    }

    static String ToString(const void* self, const FormatStatement* format)
    {
        const D& data = DataOf<D>(self);
        const DataTypeImpl* type = StripConstQualifiers(data.fields.result.type.GetPointer());
        // The default text function counts as having none; the raw parts say more about the value.
        if (type && type->_toString && type->_toString != &DataTypeImpl::DefaultToString)
            return Enclosed(type->_toString(type, data.value, format));
        return Enclosed(PartsText(data.value, SIZE, format));
    }

    // Copies the value and all fields but leaves self alone, since that pointer belongs to the
    // destination object. Whole storage is copied, padding included, which is defined because the
    // constructor zeroes it.
    static Result<void> CopyFrom(void* destination, const void* source, const ComponentDefinition&)
    {
        D& target = DataOf<D>(destination);
        const D& from = DataOf<D>(source);
        std::memcpy(target.value, from.value, sizeof(target.value));
        target.fields.result.type = from.fields.result.type;
        target.fields.result.name = from.fields.result.name;
        target.fields.functionType = from.fields.functionType;
        return OK;
    }

    // Reads exactly SIZE bytes with no alignment demand; value must not be null, which
    // CreateConstantFunction checks beforehand.
    static void Store(void* self, const void* value) { std::memcpy(DataOf<D>(self).value, value, size_t(SIZE)); }
    static FunctionFields& Fields(void* self) { return DataOf<D>(self).fields; }
};

// ---------------------------------------------------------------------------------------------------------
// The generic constant function
// ---------------------------------------------------------------------------------------------------------

struct GenericFunction
{
    using D = GenericFunctionData;

    static const DataType& GetFunctionType(const void* self) { return DataOf<D>(self).fields.functionType; }

    static Result<void> Invoke(const void* self, const FunctionResults& results, const void*)
    {
        const D& data = DataOf<D>(self);
        const DataTypeImpl* type = data.fields.result.type.GetPointer();
        const void* value = data.value.GetValueAddress();
        // An object whose creation stopped before the value was set has no value address; it is
        // refused here before the type is used.
        if (!type || !value)
            return IllegalArgument("the constant has a value", __LINE__);
        Bool reference = type->HasKind(VALUEKIND::LV_REFERENCE | VALUEKIND::RV_REFERENCE);
        // For a reference the result member holds an address, so the size that has to fit is that
        // of a pointer and not that of the referenced type.
        Result<void*> place = ResultPlace(results, data.fields, reference ? Int(sizeof(void*)) : type->_size);
        if (!place)
            return place.GetError();
        if (reference)
        {
            // Copies the pointer variable itself, hence &value: the caller receives the address of
            // the referenced object, not its contents.
            std::memcpy(place.GetValue(), &value, sizeof(value));
            return OK;
        }
        // Copies one element through the type's own operation, as the type may own resources that
        // a byte copy would share. Its error, if any, becomes the error of the call.
        return type->_copyFrom(type, place.GetValue(), 0, value, 0, 1);
    }

    static FunctionConstant GetConstantValue(const void* self)
    {
        const D& data = DataOf<D>(self);
        // Without this test an empty holder would be reported as a constant with no type.
        if (data.value.IsEmpty())
            return {};
        return FunctionConstant{data.value.GetType(), data.value.GetValueAddress()};
    }

    // A constant of any type is not cloned: its copy is refused.
    static constexpr ComponentDefinition::CopyFromFn CopyFrom = &RefuseComponentCopy;

    static String ToString(const void* self, const FormatStatement* format)
    {
        return Enclosed(Data::ToString(DataOf<D>(self).value, format));
    }


    static FunctionFields& Fields(void* self) { return DataOf<D>(self).fields; }
};

// ---------------------------------------------------------------------------------------------------------
// The wrapper function
// ---------------------------------------------------------------------------------------------------------

struct WrapperFunction
{
    using D = WrapperFunctionData;

    static const DataType& GetFunctionType(const void* self) { return DataOf<D>(self).functionType; }

    static Result<void> Invoke(const void* self, const FunctionResults& results, const void* arguments)
    {
        const D& data = DataOf<D>(self);
        if (!data.invoke)
            return IllegalArgument("invoke", __LINE__);
        // The user data is lent to the function for the call; the wrapper still owns it
        // afterwards.
        return data.invoke(data.userData, results, arguments);
    }

    // An empty constant tells callers that the result is known only by invoking the function.
    static FunctionConstant GetConstantValue(const void*) { return {}; }

    // The wrapper owns its user data alone: a copy would have to share or duplicate what only the wrapped
    // function knows, so there is none.
    static Result<void> CopyFrom(void*, const void*, const ComponentDefinition&)
    {
        return CreateFunctionNotImplementedError(Here(__LINE__));
    }
};

// ---------------------------------------------------------------------------------------------------------
// Components and classes
// ---------------------------------------------------------------------------------------------------------

template <typename F> const void* Fn(F function)
{
    return reinterpret_cast<const void*>(function);
}

// Describes D to the class model: how to build and end it in memory that the model provides, and
// how large it is. Offset 0 for the self pointer holds only while self is the first member of D,
// so a new data struct has to keep that layout.
template <typename D> void SetData(ComponentDefinition& component)
{
    component._construct = [](void* data) { new (data) D(); };
    component._destruct = [](void* data) { static_cast<D*>(data)->~D(); };
    component._size = Int(sizeof(D));
    component._alignment = 8;
    component._selfPtrOffset = 0;
}

// The method tables of one constant class. They are static because the component keeps using them
// and because BindComponentMethods takes the address of lists as a template argument. The order of
// the entries is the interface's method order, with Invoke filling two neighbouring slots.
template <typename F> struct ConstantMethods
{
    static inline const void* const functions[] = {Fn(&F::GetFunctionType), Fn(&F::Invoke), Fn(&F::Invoke),
                                                   Fn(&F::GetConstantValue)};
    // Supplies only the text function of the object interface; the seven null slots are left
    // without a method of this component.
    static inline const void* const objectFunctions[] = {Fn(&F::ToString), nullptr, nullptr, nullptr,
                                                         nullptr,          nullptr, nullptr, nullptr};
    static inline const ComponentMethods lists[] = {{&FunctionInterface::_declaration, functions, 4},
                                                    {&ObjectInterface::_declaration, objectFunctions, 8}};
    static inline const EntityBase* const interfaces[] = {&FunctionInterface::_declaration,
                                                          &ObjectInterface::_declaration};
};

// The two counts of 2 must match the lengths of M::interfaces and M::lists; adding an interface
// means changing all of them together.
template <typename F, typename D> void SetupConstant(ComponentDefinition& component)
{
    using M = ConstantMethods<F>;
    SetData<D>(component);
    component._copyFrom = F::CopyFrom;
    SetComponentMethods(component, M::interfaces, 2, &BindComponentMethods<M::lists, 2>);
}

template <Int SIZE> void SetupSized(ComponentDefinition& component)
{
    SetupConstant<SizedFunction<SIZE>, SizedFunctionData<SIZE>>(component);
}

void SetupGeneric(ComponentDefinition& component)
{
    SetupConstant<GenericFunction, GenericFunctionData>(component);
}

// The wrapper brings the function interface alone, without a text function of its own. Its table
// uses the same slot order as ConstantMethods.
const void* const g_wrapperFunctions[] = {Fn(&WrapperFunction::GetFunctionType), Fn(&WrapperFunction::Invoke),
                                          Fn(&WrapperFunction::Invoke), Fn(&WrapperFunction::GetConstantValue)};
const ComponentMethods g_wrapperLists[] = {{&FunctionInterface::_declaration, g_wrapperFunctions, 4}};
const EntityBase* const g_wrapperInterfaces[] = {&FunctionInterface::_declaration};

void SetupWrapper(ComponentDefinition& component)
{
    SetData<WrapperFunctionData>(component);
    component._copyFrom = &WrapperFunction::CopyFrom;
    SetComponentMethods(component, g_wrapperInterfaces, 1, &BindComponentMethods<g_wrapperLists, 1>);
}

} // namespace

ZELVO_COMPONENT_REGISTER_CLASS(g_genericConstantFunctionComponent, "net.zelvo.class.genericconstantfunction",
                               &SetupGeneric, g_genericConstantFunctionClass,
                               "net.zelvo.class.genericconstantfunction");
// A new size needs a component and class pair here whose SetupSized argument equals that size, and
// a row in CONSTANT_CLASSES that names both. Otherwise values of that size go to the generic
// class.
ZELVO_COMPONENT_REGISTER_CLASS(g_constantFunction1Component, "net.zelvo.class.constantfunction1", &SetupSized<1>,
                               g_constantFunction1Class, "net.zelvo.class.constantfunction1");
ZELVO_COMPONENT_REGISTER_CLASS(g_constantFunction4Component, "net.zelvo.class.constantfunction4", &SetupSized<4>,
                               g_constantFunction4Class, "net.zelvo.class.constantfunction4");
ZELVO_COMPONENT_REGISTER_CLASS(g_constantFunction8Component, "net.zelvo.class.constantfunction8", &SetupSized<8>,
                               g_constantFunction8Class, "net.zelvo.class.constantfunction8");
ZELVO_COMPONENT_REGISTER_CLASS(g_constantFunction12Component, "net.zelvo.class.constantfunction12", &SetupSized<12>,
                               g_constantFunction12Class, "net.zelvo.class.constantfunction12");
ZELVO_COMPONENT_REGISTER_CLASS(g_constantFunction16Component, "net.zelvo.class.constantfunction16", &SetupSized<16>,
                               g_constantFunction16Class, "net.zelvo.class.constantfunction16");
ZELVO_COMPONENT_REGISTER_CLASS(g_constantFunction24Component, "net.zelvo.class.constantfunction24", &SetupSized<24>,
                               g_constantFunction24Class, "net.zelvo.class.constantfunction24");
ZELVO_COMPONENT_REGISTER_CLASS(g_constantFunction32Component, "net.zelvo.class.constantfunction32", &SetupSized<32>,
                               g_constantFunction32Class, "net.zelvo.class.constantfunction32");
ZELVO_COMPONENT_REGISTER_CLASS(g_wrapperFunctionComponent, "net.zelvo.class.wrapperfunction", &SetupWrapper,
                               g_wrapperFunctionClass, "net.zelvo.class.wrapperfunction");

namespace
{

// ---------------------------------------------------------------------------------------------------------
// Making function objects
// ---------------------------------------------------------------------------------------------------------

struct ConstantClass
{
    Int size; // 0: the generic class
    EntityDefinition* definition;
    ComponentDefinition* component;
    // Null for the generic class, whose value is set through Data::SetFromPtr instead.
    void (*store)(void* self, const void* value);
    FunctionFields& (*fields)(void* self);
};

// The generic row has to stay first, as ChooseClass falls back to index 0. The sizes of the other
// rows are distinct, so their order does not matter.
const ConstantClass CONSTANT_CLASSES[] = {
    {0, &g_genericConstantFunctionClass, &g_genericConstantFunctionComponent, nullptr, &GenericFunction::Fields},
    {1, &g_constantFunction1Class, &g_constantFunction1Component, &SizedFunction<1>::Store, &SizedFunction<1>::Fields},
    {4, &g_constantFunction4Class, &g_constantFunction4Component, &SizedFunction<4>::Store, &SizedFunction<4>::Fields},
    {8, &g_constantFunction8Class, &g_constantFunction8Component, &SizedFunction<8>::Store, &SizedFunction<8>::Fields},
    {12, &g_constantFunction12Class, &g_constantFunction12Component, &SizedFunction<12>::Store,
     &SizedFunction<12>::Fields},
    {16, &g_constantFunction16Class, &g_constantFunction16Component, &SizedFunction<16>::Store,
     &SizedFunction<16>::Fields},
    {24, &g_constantFunction24Class, &g_constantFunction24Component, &SizedFunction<24>::Store,
     &SizedFunction<24>::Fields},
    {32, &g_constantFunction32Class, &g_constantFunction32Component, &SizedFunction<32>::Store,
     &SizedFunction<32>::Fields},
};

// Expects a type with const already stripped. A trivially copyable 12-byte type gets the row of
// size 12; a trivially copyable 2-byte or 20-byte type matches no row and gets the generic one, as
// does a type that is not trivially copyable, whatever its size.
const ConstantClass& ChooseClass(const DataTypeImpl* type)
{
    if (type->HasKind(VALUEKIND::TRIVIALLY_COPYABLE) &&
        !type->HasKind(VALUEKIND::LV_REFERENCE | VALUEKIND::RV_REFERENCE))
    {
        for (const ConstantClass& candidate : CONSTANT_CLASSES)
        {
            if (candidate.size == type->_size && candidate.size > 0)
                return candidate;
        }
    }
    return CONSTANT_CLASSES[0];
}

// The registered class of a class definition, its unit initialized first when it is not registered yet.
ClassImpl* ObtainClass(EntityDefinition& definition)
{
    if (ClassImpl* cls = FindRegisteredClass(definition._id))
        return cls;
    // The result is dropped because the second lookup decides: if the class is still not
    // registered, the caller gets null.
    static_cast<void>(CallInitializer(definition, nullptr));
    return FindRegisteredClass(definition._id);
}

// A new object of the class and the data of its component in it.
struct NewFunction
{
    ObjectRef object;
    // Points into object and owns nothing, so it must not be used after object is released.
    void* data = nullptr;
};

// Creates the object, then finds where the given component lies in it. The component's constructor
// has run by then, but its fields are still empty and the caller has to fill them.
Result<NewFunction> CreateFunctionObject(EntityDefinition& definition, ComponentDefinition& component)
{
    ClassImpl* cls = ObtainClass(definition);
    if (!cls)
        return PrivateGetNullReturnError(0);
    Result<ObjectRef> made = ClassImpl::Create(cls);
    if (!made)
        return made.GetError();
    NewFunction function{std::move(made).GetValue(), nullptr};
    const ComponentInfo* entry =
        PrivateFindInterfaceEntry(GetObjectClassInfo(function.object.GetPointer()), &component);
    if (!entry || !entry->_descriptor)
        return CreateUnexpectedError(Here(__LINE__));
    // The offset is in bytes, hence the Char pointer: an entry offset of 32 puts the data 32 bytes
    // after the object's start.
    function.data = static_cast<Char*>(function.object.GetPointer()) + entry->_offset;
    return function;
}

// ---------------------------------------------------------------------------------------------------------
// Lazily made types
// ---------------------------------------------------------------------------------------------------------

template <INTEGER_TYPE ELEMENT, Int COUNT> Result<DataType> MakeVectorType()
{
    Member element{DataType(&GetIntegerDataType(ELEMENT)), InternedId()};
    // A named local, because the Block needs an address to point at and a template argument has
    // none.
    const Int count = COUNT;
    return InstantiateParametricTypeOrUnregistered(g_vecParametricTypeDeclaration, Block<const Member>(&element, 1),
                                                   Block<const Int>(&count, 1));
}

Result<DataType> MakeFunctionRefType()
{
    return MakeInterfaceReferenceType(PrivateGetInterfaceDataType(FunctionInterface::_declaration),
                                      FunctionInterface::_declaration._id, true);
}

// vec(Int32, 3) and vec(Int64, 3) are the type builder's IntVector32 and IntVector64 key types.
constinit LazyDataTypeRecord g_vector2Int64Record{};
// Constant initialization has these records ready before any dynamic initializer runs, so Register
// below can link them and no later constructor wipes what it set.
constinit LazyDataTypeRecord g_vector4Int64Record{};
constinit LazyDataTypeRecord g_functionRefTypeRecord{};

ZELVO_DETAIL_STATIC_INIT(
    LazyDataTypeRecord::Register(g_vector2Int64Record, &MakeVectorType<INTEGER_TYPE::INT64, 2>, g_kernelModule);
    LazyDataTypeRecord::Register(g_vector4Int64Record, &MakeVectorType<INTEGER_TYPE::INT64, 4>, g_kernelModule);
    LazyDataTypeRecord::Register(g_functionRefTypeRecord, &MakeFunctionRefType, g_kernelModule))

} // namespace

// ---------------------------------------------------------------------------------------------------------
// The function library
// ---------------------------------------------------------------------------------------------------------

struct FunctionLibImpl
{
    // Stores the bytes as the given type, so value must point at an object of that type, at least
    // type's size long. Each early return after the object is made drops the only reference to it,
    // and with it the half-filled fields.
    static Result<ObjectRef> CreateConstantFunction(const InternedId& name, const DataType& type,
                                                    const ConstDataPtr& value)
    {
        const DataTypeImpl* stripped = StripConstQualifiers(type.GetPointer());
        if (!stripped)
            return IllegalArgument("type", __LINE__);
        const ConstantClass& chosen = ChooseClass(stripped);
        // A sized class would copy from a null address. For the generic class the decision is left
        // to Data::SetFromPtr.
        if (chosen.size > 0 && !value._value)
            return IllegalArgument("value", __LINE__);
        Result<NewFunction> made = CreateFunctionObject(*chosen.definition, *chosen.component);
        if (!made)
            return made.GetError();
        NewFunction function = std::move(made).GetValue();
        // Refers to the fields inside the new object, so the assignments below fill the object
        // directly.
        FunctionFields& fields = chosen.fields(function.data);
        fields.result.type = type;
        fields.result.name = name;

        // Builds the result tuple from the object's own member, so the type and name must be set
        // before this step. An Int32 constant ends up with a function type whose results are a
        // tuple of one Int32 and whose arguments are an empty tuple.
        Result<DataType> results = InstantiateParametricTypeFromHolder(g_tupleParametricTypeDeclaration,
                                                                       Block<const Member>(&fields.result, 1));
        if (!results)
            return results.GetError();
        Result<DataType> arguments = InstantiateParametricTypeFromHolder(g_tupleParametricTypeDeclaration, {});
        if (!arguments)
            return arguments.GetError();
        Result<DataType> functionType = InstantiateFunctionType(nullptr, results.GetValue(), arguments.GetValue());
        if (!functionType)
            return functionType.GetError();
        fields.functionType = std::move(functionType).GetValue();

        if (chosen.store)
            chosen.store(function.data, value._value);
        else
        {
            Result<void> set = Data::SetFromPtr(static_cast<GenericFunctionData*>(function.data)->value, value);
            if (!set)
                return set.GetError();
        }
        // The explicit move is needed since object is a member of a local, which a plain return
        // would copy.
        return std::move(function.object);
    }

    // Takes over userData at once, on success and on failure alike, so the caller must not free it
    // in either case. It has to be null or a block that System::Free can release.
    static Result<ObjectRef> PrivateCreateWrapper(void* userData, const DataType& functionType,
                                                  WrapperCleanupFunction cleanup, WrapperInvokeFunction invoke)
    {
        Result<NewFunction> made = CreateFunctionObject(g_wrapperFunctionClass, g_wrapperFunctionComponent);
        if (!made)
        {
            // The user data is the wrapper's from the call on, so it goes with the failed wrapper.
            if (userData)
            {
                if (cleanup)
                    cleanup(userData);
                System::Free(userData);
            }
            return made.GetError();
        }
        NewFunction function = std::move(made).GetValue();
        auto& data = *static_cast<WrapperFunctionData*>(function.data);
        // Nothing after this assignment can return an error, so the data is released exactly once:
        // in the failure branch above or by the component's destructor.
        data.userData = userData;
        data.invoke = invoke;
        data.functionType = functionType;
        data.cleanup = cleanup;
        return std::move(function.object);
    }

    static Result<void> Init(ImplementationDefinition&) { return OK; }
};

// Turns a holder that has no registered parametric type into an error carrying the holder's id, so
// callers do not have to test for null.
Result<DataType> InstantiateParametricTypeOrUnregistered(EntityReference& holder, Block<const Member> typeArguments,
                                                         Block<const Int> integerArguments)
{
    const ParametricType* type = GetParametricType(holder);
    if (!type)
        return CreateUnregisteredDataTypeError(Here(__LINE__), holder._id);
    return type->Instantiate(typeArguments, integerArguments);
}

Result<DataType> InstantiateFunctionType(const ParametricType* functionType, const DataType& results,
                                         const DataType& arguments)
{
    // The position carries the meaning, as both members are unnamed: results first, then
    // arguments. Swapping them would give a different function type.
    Member members[2] = {{results, InternedId()}, {arguments, InternedId()}};
    if (!functionType)
        return InstantiateParametricTypeOrUnregistered(g_functionParametricTypeDeclaration,
                                                       Block<const Member>(members, 2), {});
    return functionType->Instantiate(Block<const Member>(members, 2));
}

Result<DataType> GetDataTypeOfFunctionRef()
{
    Result<void> made = LazyDataTypeRecord::Initialize(g_functionRefTypeRecord, false);
    if (!made)
        return made.GetError();
    const DataType& type = g_functionRefTypeRecord._type;
    // A successful Initialize is not taken as proof of a usable type: an empty handle and the
    // shared invalid record are both reported as unregistered.
    if (!type || type.GetPointer() == &GetInvalidTypeRecord())
        return CreateUnregisteredDataTypeError(Here(__LINE__), Id::FromLiteral("net.zelvo.interface.function"));
    return type;
}

namespace FunctionObject
{
namespace
{
// Null for an empty reference and when the lookup finds no entry for the interface. Callers also
// test entry->function, as an entry may have no method behind it.
const MethodEntry* EntryOf(const ObjectRef& function, Int index)
{
    return function ? GetObjectMethodEntry(function.GetPointer(), FunctionInterface::_declaration, index) : nullptr;
}
// Moves from the start of the object to the data of the component that implements the method: with
// an adjustment of 16 the method gets the object's address plus 16 as self.
const void* ThisOf(const ObjectRef& function, const MethodEntry& entry)
{
    return static_cast<const Char*>(function.GetPointer()) + entry.adjustment;
}
} // namespace

// Never fails: an object that is no function gives the empty g_noType. Otherwise the reference is
// to a field inside the object, so keep the object alive or copy the type.
const DataType& GetFunctionType(const ObjectRef& function)
{
    const MethodEntry* entry = EntryOf(function, FunctionInterface::GetFunctionType);
    if (!entry || !entry->function)
        return g_noType;
    return MethodFunction<FunctionInterface::GetFunctionTypeFn>(*entry)(ThisOf(function, *entry));
}

Result<void> Invoke(const ObjectRef& function, const FunctionResults& results, const void* arguments)
{
    const MethodEntry* entry = EntryOf(function, FunctionInterface::Invoke);
    if (!entry || !entry->function)
        return IllegalArgument("function implements net.zelvo.interface.function", __LINE__);
    // Forwards arguments unchecked; what they must point at is up to the invoked function.
    return MethodFunction<FunctionInterface::InvokeFn>(*entry)(ThisOf(function, *entry), results, arguments);
}

// Returns an empty constant both for objects that are no function and for functions without a
// fixed value, so an empty answer does not tell the two apart.
FunctionConstant GetConstantValue(const ObjectRef& function)
{
    const MethodEntry* entry = EntryOf(function, FunctionInterface::GetConstantValue);
    if (!entry || !entry->function)
        return {};
    return MethodFunction<FunctionInterface::GetConstantValueFn>(*entry)(ThisOf(function, *entry));
}
} // namespace FunctionObject

ZELVO_STATIC_INTERFACE_DEFINE_BOUND(FunctionLib, "net.zelvo.interface.functionlib", ZELVO_FUNCTIONLIB_METHODS,
                                    FunctionLibImpl);

namespace
{
// Expands once per method in the library's method list and assigns the FunctionLibImpl member of
// the same name, so a listed method without such a member does not compile.
#define ZELVO_DETAIL_FILL_FUNCTIONLIB_SLOT(NAME, FLAGS, TEXT, ...) table.NAME = &FunctionLibImpl::NAME;
void FillFunctionLibTable(FunctionLib::MTable& table)
{
    ZELVO_FUNCTIONLIB_METHODS(ZELVO_DETAIL_FILL_FUNCTIONLIB_SLOT)
}
#undef ZELVO_DETAIL_FILL_FUNCTIONLIB_SLOT
} // namespace

ZELVO_IMPLEMENTATION_REGISTER(g_functionLibImplementation, FunctionLib, FillFunctionLibTable, 0);
ZELVO_DETAIL_STATIC_INIT(g_functionLibImplementation._implementationName = "FunctionLibImpl";
                         g_functionLibImplementation._init = &FunctionLibImpl::Init)

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr, {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"})
