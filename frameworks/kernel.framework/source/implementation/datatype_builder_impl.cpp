// The data type builder: the naming walk, the data type of its entries, the entries of the parametric and the basic
// types, the lazily made key types of the vector, matrix and colour entries, and the unit's registrations.
#include "zelvo/datatype_builder.h"

#include <atomic>
#include <cstring>
#include <utility>

#include "zelvo/cstring.h"
#include "zelvo/dataregistration.h"
#include "zelvo/datatypelib.h"
#include "zelvo/entityreference.h"
#include "zelvo/errorbase.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/errortypes.h"
#include "zelvo/module.h"
#include "zelvo/objectsystem.h"
#include "zelvo/parametric_type.h"
#include "zelvo/streamconversion.h"
#include "zelvo/stringconversion.h"
#include "zelvo/system.h"

namespace zelvo
{

namespace
{

constexpr const Char* SOURCE_NAME = "datatype_builder_impl";

using Entry = DataTypeBuilderEntry;

SourceLocation Here(Int line)
{
    return SourceLocation{SOURCE_NAME, line, nullptr};
}

// ---------------------------------------------------------------------------------------------------------
// Declarations the key types are made from
// ---------------------------------------------------------------------------------------------------------

ZELVO_DECLARATION_REGISTER(g_floatDeclaration, DATATYPE, "float");
ZELVO_DECLARATION_REGISTER(g_float32Declaration, DATATYPE, "float32");
ZELVO_DECLARATION_REGISTER(g_float64Declaration, DATATYPE, "float64");
ZELVO_DECLARATION_REGISTER(g_intDeclaration, DATATYPE, "int");
ZELVO_DECLARATION_REGISTER(g_int32Declaration, DATATYPE, "int32");
ZELVO_DECLARATION_REGISTER(g_int64Declaration, DATATYPE, "int64");

// The type a DATATYPE declaration is bound to; null while it is unbound (the invalid type stands for that).
const DataTypeImpl* ResolvedType(EntityReference& declaration)
{
    return PrivateGetDeclaredDataType(declaration);
}

// ---------------------------------------------------------------------------------------------------------
// The key types
// ---------------------------------------------------------------------------------------------------------

enum class KEY_SHAPE : Int32
{
    // VEC and COL are built from a scalar element type, SQMAT and MAT from another key type that
    // serves as their row. GetKeyType branches on exactly this split, so a new shape has to fit
    // one of the two or get a branch of its own.
    VEC,
    COL,
    SQMAT,
    MAT,
};

// One line of the table below: which parametric type to instantiate and with what. Just one of
// element and row carries meaning: vec and col lines hold COUNT in row, matrix lines hold a null
// element, so element must not be dereferenced before the shape is known.
struct KeyTypeRecipe
{
    KEY_SHAPE shape;
    // vec and col: the element's declaration; sqmat and mat: the row vector's key type.
    EntityReference* element;
    // For matrix shapes this has to name a VEC line. GetKeyType reads that line's element for its
    // error, and its recursion ends after one step because a VEC line takes the scalar branch.
    BASIC_KEY_TYPE row;
    Int dimension;
};

constexpr Int KEY_TYPE_COUNT = Int(BASIC_KEY_TYPE::COUNT);

// The table is indexed by the numeric value of BASIC_KEY_TYPE, so its order must follow the
// enumerators. A surplus line does not compile, but a missing one does: the last slot would be
// zero-filled, which reads as VEC with a null element that GetKeyType dereferences. As an example,
// {MAT, nullptr, VECTOR, 3} first resolves VECTOR, a vec of three floats, and then instantiates
// mat with that vector as both members and the dimension 3.
const KeyTypeRecipe g_keyTypeRecipes[KEY_TYPE_COUNT] = {
    {KEY_SHAPE::VEC, &g_floatDeclaration, BASIC_KEY_TYPE::COUNT, 3},
    {KEY_SHAPE::VEC, &g_float32Declaration, BASIC_KEY_TYPE::COUNT, 3},
    {KEY_SHAPE::VEC, &g_float64Declaration, BASIC_KEY_TYPE::COUNT, 3},
    {KEY_SHAPE::VEC, &g_intDeclaration, BASIC_KEY_TYPE::COUNT, 3},
    {KEY_SHAPE::VEC, &g_int32Declaration, BASIC_KEY_TYPE::COUNT, 3},
    {KEY_SHAPE::VEC, &g_int64Declaration, BASIC_KEY_TYPE::COUNT, 3},
    {KEY_SHAPE::VEC, &g_floatDeclaration, BASIC_KEY_TYPE::COUNT, 2},
    {KEY_SHAPE::VEC, &g_float32Declaration, BASIC_KEY_TYPE::COUNT, 2},
    {KEY_SHAPE::VEC, &g_float64Declaration, BASIC_KEY_TYPE::COUNT, 2},
    {KEY_SHAPE::VEC, &g_floatDeclaration, BASIC_KEY_TYPE::COUNT, 4},
    {KEY_SHAPE::VEC, &g_float32Declaration, BASIC_KEY_TYPE::COUNT, 4},
    {KEY_SHAPE::VEC, &g_float64Declaration, BASIC_KEY_TYPE::COUNT, 4},
    {KEY_SHAPE::MAT, nullptr, BASIC_KEY_TYPE::VECTOR, 3},
    {KEY_SHAPE::MAT, nullptr, BASIC_KEY_TYPE::VECTOR32, 3},
    {KEY_SHAPE::MAT, nullptr, BASIC_KEY_TYPE::VECTOR64, 3},
    {KEY_SHAPE::COL, &g_floatDeclaration, BASIC_KEY_TYPE::COUNT, 3},
    {KEY_SHAPE::COL, &g_float32Declaration, BASIC_KEY_TYPE::COUNT, 3},
    {KEY_SHAPE::COL, &g_float64Declaration, BASIC_KEY_TYPE::COUNT, 3},
    {KEY_SHAPE::COL, &g_floatDeclaration, BASIC_KEY_TYPE::COUNT, 4},
    {KEY_SHAPE::COL, &g_float32Declaration, BASIC_KEY_TYPE::COUNT, 4},
    {KEY_SHAPE::COL, &g_float64Declaration, BASIC_KEY_TYPE::COUNT, 4},
    {KEY_SHAPE::SQMAT, nullptr, BASIC_KEY_TYPE::VECTOR, 3},
    {KEY_SHAPE::SQMAT, nullptr, BASIC_KEY_TYPE::VECTOR32, 3},
    {KEY_SHAPE::SQMAT, nullptr, BASIC_KEY_TYPE::VECTOR64, 3},
};

// The return behind the switch covers a value outside the four enumerators, so the function has a
// reference to give on every path.
EntityReference& ParametricDeclarationOf(KEY_SHAPE shape)
{
    switch (shape)
    {
    case KEY_SHAPE::VEC:
        return g_vecParametricTypeDeclaration;
    case KEY_SHAPE::COL:
        return g_colParametricTypeDeclaration;
    case KEY_SHAPE::SQMAT:
        return g_sqmatParametricTypeDeclaration;
    case KEY_SHAPE::MAT:
        return g_matParametricTypeDeclaration;
    }
    return g_vecParametricTypeDeclaration;
}

// The type getter of one key type, in the failure order of the entries: a missing element or row type first, then
// the row's error, then an unbound parametric type, then the instantiation's answer.
Result<DataType> GetKeyType(BASIC_KEY_TYPE which)
{
    // The index is used unchecked. MakeBasicKeyTypeFresh tests the range before it calls; the
    // other callers pass enumerators taken from the tables or from a template argument.
    const KeyTypeRecipe& plan = g_keyTypeRecipes[Int(which)];
    EntityReference& parametricDeclaration = ParametricDeclarationOf(plan.shape);
    const Int dimension = plan.dimension;
    if (plan.shape == KEY_SHAPE::VEC || plan.shape == KEY_SHAPE::COL)
    {
        // The element is resolved on each call instead of being kept, so the answer follows
        // whatever the declaration is bound to at that moment.
        const DataTypeImpl* element = ResolvedType(*plan.element);
        if (!element)
            return CreateUnregisteredDataTypeError(Here(__LINE__), plan.element->_id);
        const ParametricType* object = GetParametricType(parametricDeclaration);
        if (!object)
            return PrivateGetNullReturnError(0);
        // The dimension travels as a one-element block that points at the local variable, which
        // lives until the call has returned.
        return InstantiateParametricType(object, DataType(element), Block<const Int>(&dimension, 1));
    }
    // The recursion is one level deep: MATRIX asks for VECTOR, and VECTOR is answered by the
    // scalar branch above.
    Result<DataType> row = GetKeyType(plan.row);
    if (!row)
        return row.GetError();
    // A successful result can still hold an empty type. The error then names the scalar behind the
    // row, because the row itself has no declaration: for MATRIX it carries the Id of "float".
    if (!row.GetValue())
        return CreateUnregisteredDataTypeError(Here(__LINE__), g_keyTypeRecipes[Int(plan.row)].element->_id);
    const ParametricType* object = GetParametricType(parametricDeclaration);
    if (!object)
        return PrivateGetNullReturnError(0);
    // A square matrix takes its row type once. A mat takes two members, so it goes through
    // Instantiate with an explicit member block below.
    if (plan.shape == KEY_SHAPE::SQMAT)
        return InstantiateParametricType(object, row.GetValue(), Block<const Int>(&dimension, 1));
    // Both members are unnamed and of the same row type. Their number has to agree with
    // g_matNames.members, which NameVector compares before it gives a mat a name.
    const Member members[2] = {{row.GetValue(), InternedId()}, {row.GetValue(), InternedId()}};
    return object->Instantiate(Block<const Member>(members, 2), Block<const Int>(&dimension, 1));
}

// constinit makes the array exist before any dynamic initialisation runs, so its records can be
// referred to early; the makers are attached later by RegisterKeyTypeRecords.
constinit LazyDataTypeRecord g_keyTypeRecords[KEY_TYPE_COUNT]{};

// The maker of a key type's record: the getter's type or error; neither is the unregistered-data-type error.
template <BASIC_KEY_TYPE WHICH> Result<DataType> MakeBasicKeyType()
{
    Result<DataType> made = GetKeyType(WHICH);
    // Errors and non-empty types pass through unchanged. What falls through is a success with an
    // empty type, which becomes an error here so that a record does not count as made while
    // holding nothing.
    if (!made || made.GetValue())
        return made;
    return CreateUnregisteredDataTypeError(Here(__LINE__),
                                           ParametricDeclarationOf(g_keyTypeRecipes[Int(WHICH)].shape)._id);
}

// The comma fold expands to one Register call per index, in ascending order. Each record gets its
// own instantiation of MakeBasicKeyType because the maker is handed over as a plain function
// address, with no context that could carry the index.
template <Int... I> void RegisterKeyTypeRecords(std::integer_sequence<Int, I...>)
{
    (LazyDataTypeRecord::Register(g_keyTypeRecords[I], &MakeBasicKeyType<BASIC_KEY_TYPE(I)>, g_kernelModule), ...);
}

ZELVO_DETAIL_STATIC_INIT(RegisterKeyTypeRecords(std::make_integer_sequence<Int, KEY_TYPE_COUNT>()))

} // namespace

const DataType& GetBasicKeyType(BASIC_KEY_TYPE which)
{
    return LazyDataTypeRecord::Get(GetBasicKeyTypeRecord(which));
}

LazyDataTypeRecord& GetBasicKeyTypeRecord(BASIC_KEY_TYPE which)
{
    const Int index = Int(which);
    // An index out of range falls back to record 0, so the returned reference is valid for any
    // argument. Passing COUNT therefore yields the first key type and no error;
    // MakeBasicKeyTypeFresh is the call that reports a bad index.
    return g_keyTypeRecords[index >= 0 && index < KEY_TYPE_COUNT ? index : 0];
}

// Builds the type through GetKeyType without reading or changing the lazy record. Unlike the
// record's maker it passes on a success with an empty type, so a caller has to test the value as
// well as the result.
Result<DataType> MakeBasicKeyTypeFresh(BASIC_KEY_TYPE which)
{
    const Int index = Int(which);
    if (index < 0 || index >= KEY_TYPE_COUNT)
        return IllegalArgumentCondition(Here(__LINE__), "which < BASIC_KEY_TYPE::COUNT");
    return GetKeyType(which);
}

// ---------------------------------------------------------------------------------------------------------
// Texts
// ---------------------------------------------------------------------------------------------------------

namespace
{

// A constant text from the string cache, with a reference of the caller's own; the null string when the cache
// cannot take it (the name then stays without that text).
String CachedText(const Char* text)
{
    const Int length = Int(std::strlen(text));
    // An empty text does not go to the cache; the null string already stands for it. Callers with
    // a non-empty constant can therefore read an empty answer as a cache failure.
    if (length == 0)
        return String();
    const XStringImpl* record = StringInterface::GetAndCacheConstString8(text, length, -1);
    if (!record)
        return String();
    // A String is the one pointer to its record; copying the borrowed handle adds the caller's reference.
    static_assert(sizeof(String) == sizeof(record), "a String is one pointer");
    return *reinterpret_cast<const String*>(&record);
}

// The line is passed in by the caller so that the location in the error is the step that ran out
// of memory and not this helper.
Error OutOfMemory(Int line)
{
    return CreateOutOfMemoryError(Here(line));
}

// The pattern with its "@" replaced by the argument's text.
Result<String> FormatPattern(const Char* pattern, const String& argument)
{
    // Just the first "@" is a placeholder. With "zelvo::Vec<@, 1>" and the argument
    // "zelvo::Float", before is 11, the head is "zelvo::Vec<", the tail is ", 1>" and the result
    // is "zelvo::Vec<zelvo::Float, 1>".
    const Char* at = std::strchr(pattern, '@');
    const Int before = at ? Int(at - pattern) : Int(std::strlen(pattern));
    String text;
    // before is 0 for patterns that open with the placeholder, such as "@*" for pointers; the head
    // is then skipped.
    if (before > 0 && !text.AppendUtf8(pattern, before))
        return OutOfMemory(__LINE__);
    // A pattern without a placeholder is the complete name, and the argument is ignored.
    if (!at)
        return text;
    if (!text.Append(argument))
        return OutOfMemory(__LINE__);
    // A placeholder at the very end, as in "const @", leaves nothing to append.
    if (at[1] != 0 && !text.AppendUtf8(at + 1))
        return OutOfMemory(__LINE__);
    return text;
}

// Removes every "zelvo::" (the short form).
Result<void> StripNamespace(String& text)
{
    if (text.IsEmpty())
        return OK;
    static const Char PREFIX[] = "zelvo::";
    String prefix = CachedText(PREFIX);
    // PREFIX is not empty, so an empty string can only mean that the cache failed. Stopping here
    // also keeps Replace from being called with an empty search text.
    if (prefix.IsEmpty())
        return OutOfMemory(__LINE__);
    Result<Int> replaced = text.Replace(prefix, String());
    if (!replaced)
        return replaced.GetError();
    return OK;
}

// The reference class name of an interface definition: the text of the reflection-name definition made for its
// declaration (the same kind and Id), searched in the definition's module and then in the kernel's.
const Char* ReferenceClassNameOf(const EntityBase& definition)
{
    auto search = [&](const ModuleInfo* module) -> const Char*
    {
        if (!module)
            return nullptr;
        // A linear walk over each definition of each unit of the module, where the first match
        // wins. Nothing is cached, so the cost grows with the number of definitions and is paid on
        // each naming of a virtual interface.
        for (TranslationUnit* unit = module->_unitHead; unit; unit = static_cast<TranslationUnit*>(unit->_next))
        {
            for (EntityBase* record = unit->_definitionHead; record; record = record->_next)
            {
                // The _value test comes first because it is what identifies the record as an
                // EntityDefinitionWithText. The cast below rests on it; kind and Id alone would
                // also match the interface definition itself, which carries no text.
                if (record->_value == EntityDefinitionWithText::TEXT_VALUE && record->_kind == definition._kind &&
                    Id::IsEqual(record->_id, definition._id))
                    return static_cast<const EntityDefinitionWithText*>(record)->_text;
            }
        }
        return nullptr;
    };
    const ModuleInfo* own = nullptr;
    // A definition whose owner is missing or is not a translation unit leaves own null. The first
    // search then finds nothing and the kernel module alone decides.
    if (definition._owner && definition._owner->_kind == EntityBase::TYPE::TRANSLATION_UNIT)
        own = static_cast<const TranslationUnit*>(definition._owner)->GetModule();
    if (const Char* text = search(own))
        return text;
    // When the definition belongs to the kernel, that module has been searched already and a
    // second walk would give the same answer.
    return own == &g_kernelModule ? nullptr : search(&g_kernelModule);
}

// The source-level name of a statically registered type: the record must be the one registered under its Id, so
// that a copy of a static record (which keeps its flags) is never read as a static storage.
const Char* RegisteredSourceNameOf(const DataTypeImpl* type)
{
    if (!type)
        return nullptr;
    // Identity first: only the registered record is known to sit in a storage that can be read around it.
    const auto* registered = static_cast<const DataType*>(RegistryImpl::FindEntryValue(
        RegistryImpl::Find(DATATYPE_REGISTRY_ID), type->_id, DataTypeLib::GetDataTypeType().GetPointer()));
    // A type that is not registered, or whose Id is registered for a record at another address,
    // gets no name; the walk then leaves its text empty.
    if (!registered || registered->GetPointer() != type)
        return nullptr;
    return StaticSourceNameOf(type);
}

const ParametricType* CowReferenceObject()
{
    return GetParametricType(g_cowReferenceTypeDeclaration);
}

const ParametricType* StrongReferenceObject()
{
    return GetParametricType(g_strongReferenceTypeDeclaration);
}

// The wrapper is tested for null first because the two reference objects can be null themselves
// while unregistered. Without the test a missing wrapper would compare equal to a missing object
// and count as a reference.
Bool IsCountedReferenceWrapper(const ParametricType* wrapper)
{
    return wrapper && (wrapper == CowReferenceObject() || wrapper == StrongReferenceObject());
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// The builder
// ---------------------------------------------------------------------------------------------------------

namespace
{

// An empty Id is refused here, so a type without an Id simply moves on to the next naming rule
// instead of being looked up under an empty key.
const Entry* FindEntry(const RegistryImpl* registry, const Id& key)
{
    if (!registry || key.IsEmpty())
        return nullptr;
    return static_cast<const Entry*>(RegistryImpl::FindEntryValue(registry, key, &GetDataTypeBuilderEntryType()));
}

// Appends the records to the array by moving them; the array is unchanged when it cannot grow.
Bool MoveRecordsTo(DataTypeNameRecords& records, DataTypeNameRecords& moved)
{
    const Int count = moved.GetCount();
    if (count == 0)
        return true;
    if (!records.AppendSpace(count))
        return false;
    // The room is there: the appends below cannot fail.
    for (Int i = 0; i < count; ++i)
        static_cast<void>(records.Append(std::move(moved[i])));
    return true;
}

} // namespace

// The naming walk. GetDataTypeName starts it, RecurseDataType names one level and is called again
// by the entries for their arguments, and DestroyRecords clears the record tree that the walk
// leaves behind. The interface table takes these functions by name, so names and signatures have
// to fit ZELVO_DATATYPEBUILDER_METHODS.
struct DataTypeBuilderImpl
{
    static Result<String> GetDataTypeName(const DataType& type, Int32 form)
    {
        // The outermost type is treated as an unnamed argument without a wrapper, so nothing can
        // fold into a level above it.
        Member member{type, InternedId()};
        Int counter = 0;
        DataTypeNameRecords records;
        Result<DataTypeNameText> named = RecurseDataType(form, member, nullptr, counter, records);
        // This comes before the error check so that the records are released on both outcomes.
        // They serve the walk alone here; the caller receives just the text.
        DestroyRecords(records);
        if (!named)
            return named.GetError();
        return std::move(named.GetValue().text);
    }

    // Names one type and appends its record to records. The rules are tried in this order: an
    // entry under the type's own Id, an entry under its parametric type's Id, the reflection name
    // of a virtual interface, the source name of other types that are neither enum nor delegate,
    // and for an enum the same rules on its underlying type. Form 1 gives full names, form 0 short
    // ones. The returned flag tells the caller that its wrapper is already part of the text.
    static Result<DataTypeNameText> RecurseDataType(Int32 form, const Member& member, const ParametricType* wrapper,
                                                    Int& counter, DataTypeNameRecords& records)
    {
        // A copy of its own, because the enum step at the end of the loop moves it on to the
        // underlying type while member stays as it was passed.
        DataType t = member.type;
        String memberName;
        if (!member.name.IsEmpty())
            memberName = StringFromCString(member.name.GetText());
        String text;
        String templateName;
        const ParametricType* folded = nullptr;
        const ParametricType* maker = nullptr;
        // Records of the arguments gather in level.children during the naming. Only afterwards is
        // it known whether this level gets a record of its own or hands the children up.
        DataTypeNameRecord level;
        const RegistryImpl* registry = RegistryImpl::Find(DATATYPE_BUILDER_REGISTRY_ID);

        Bool shortStep = false;
        // The loop repeats for enums alone; the other branches leave it. If the type is empty or
        // becomes empty, text and template name stay empty and no record is written.
        while (t)
        {
            // The type's own Id goes before its parametric type. The vec of three floats is
            // registered under its own Id as "Vector", so the short name is "Vector" and not
            // "Vector<Float, 1>". No recursion is passed, because such an entry names the type as
            // a whole.
            if (const Entry* entry = FindEntry(registry, t->_id))
            {
                Result<DataTypeName> named = entry->name.Invoke(form, &t, nullptr, wrapper, &folded);
                if (!named)
                    return named.GetError();
                templateName = std::move(named.GetValue().templateName);
                text = std::move(named.GetValue().text);
                break;
            }
            if (const ParametricType* object = t->_parametricType)
            {
                // The maker is kept even if it has no entry. Text and template name then stay
                // empty, and the break below stops the walk, so an instance of a parametric type
                // does not reach the interface and source name rules.
                maker = object;
                const Id& objectId = object->GetInterface().getId(*object);
                if (const Entry* entry = FindEntry(registry, objectId))
                {
                    const Int32* formAddress = &form;
                    Int* counterAddress = &counter;
                    DataTypeNameRecord* levelAddress = &level;
                    // The callback captures addresses and not values: all levels share one
                    // counter, and the records of the arguments land in this level's children
                    // instead of the caller's list. The addresses point at locals of this call, so
                    // the callback must not outlive the Invoke below.
                    DataTypeRecursion recurse(
                        [formAddress, counterAddress, levelAddress](const Member& argument,
                                                                    const ParametricType* argumentWrapper) {
                            return RecurseDataType(*formAddress, argument, argumentWrapper, *counterAddress,
                                                   levelAddress->children);
                        });
                    Result<DataTypeName> named = entry->name.Invoke(form, &t, &recurse, wrapper, &folded);
                    if (!named)
                        return named.GetError();
                    templateName = std::move(named.GetValue().templateName);
                    text = std::move(named.GetValue().text);
                }
                break;
            }
            const VALUEKIND kind = t->_valueKind;
            if (HasAny(kind, VALUEKIND::VIRTUAL_INTERFACE))
            {
                shortStep = true;
                // For a virtual interface the type arguments are read as a null-terminated list of
                // definitions, and the last one gives the name. A null list, or one that starts
                // with null, leaves last null and the type unnamed.
                const auto* list = static_cast<const EntityBase* const*>(t->_typeArgs);
                const EntityBase* last = nullptr;
                for (Int i = 0; list && list[i]; ++i)
                    last = list[i];
                if (last)
                {
                    // An interface held by a strong or copy-on-write reference takes the reference
                    // into its own name. If the reflection name is "zelvo::FooRef", the full name
                    // of the reference type is "zelvo::FooRef" and not
                    // "zelvo::StrongRef<zelvo::FooRef>".
                    if (IsCountedReferenceWrapper(wrapper))
                        folded = wrapper;
                    if (const Char* name = ReferenceClassNameOf(*last))
                    {
                        text = StringFromCString(name);
                        templateName = text;
                    }
                }
                break;
            }
            // What is left here is neither an instance of a parametric type nor a virtual
            // interface. Unless it is an enum or a delegate, its name is the source name stored
            // beside its static record, and a type without one stays unnamed.
            if (!HasAny(kind, VALUEKIND::ENUM | VALUEKIND::DELEGATE))
            {
                shortStep = true;
                if (const Char* name = RegisteredSourceNameOf(t.GetPointer()))
                {
                    text = StringFromCString(name);
                    templateName = text;
                }
                // Non-virtual interfaces fold into the two counted references just as virtual ones
                // do. Other kinds, such as plain structures, keep the wrapper in the name.
                if (HasAny(kind, VALUEKIND::NONVIRTUAL_INTERFACE) && IsCountedReferenceWrapper(wrapper))
                    folded = wrapper;
                break;
            }
            if (!HasAny(kind, VALUEKIND::ENUM))
            {
                // A delegate type has no name of its own.
                shortStep = true;
                break;
            }
            const DataTypeImpl* underlying = t->_underlyingType.GetPointer();
            // An enum that is its own underlying type would keep the loop going forever, so it
            // ends unnamed here.
            if (underlying == t.GetPointer())
            {
                shortStep = true;
                break;
            }
            // An enum without an entry is named by its underlying type: one based on Int32 comes
            // out as "Int32", or as "zelvo::Int32" in the full form. The record's type is then the
            // underlying type as well.
            t = t->_underlyingType;
        }

        // Only names taken from reflection or source texts need the prefix removed. Entries bring
        // a short pattern of their own, and names nested in their text were already shortened one
        // level down.
        if (shortStep && form == 0)
        {
            Result<void> stripped = StripNamespace(text);
            if (stripped)
                stripped = StripNamespace(templateName);
            if (!stripped)
                return stripped.GetError();
        }

        // The template name decides whether this level gets a record. It is empty for an unnamed
        // type and for a wrapper whose argument has folded it; in the second case the argument's
        // records take this level's place.
        if (templateName.IsPopulated())
        {
            // The arguments were named during the Invoke above and have advanced the counter
            // already, so a child's index is smaller than its parent's: for Array<Int>, Int gets 0
            // and Array gets 1.
            level.index = counter;
            level.templateName = std::move(templateName);
            level.memberName = std::move(memberName);
            level.type = t;
            if (maker)
            {
                const Id& objectId = maker->GetInterface().getId(*maker);
                // The copy shares the text pointer with the parametric type's Id. Clearing the
                // ownership bit marks it as borrowed, so that releasing the record does not free a
                // text that belongs to the parametric type.
                level.lookupId = Id{objectId._text, objectId._word & ~Id::OWNED_TEXT};
                level.parametricTypeId = level.lookupId;
            }
            level.foldedWrapper = folded;
            if (!records.Append(std::move(level)))
                return OutOfMemory(__LINE__);
            // The counter advances after the append has succeeded, so the indices stay dense.
            // level has been moved from at this point and must not be read any more.
            ++counter;
        }
        else if (!level.children.IsEmpty())
        {
            // This level vanishes from the records, so its member name passes to the first child,
            // which now stands for it. A member x of type StrongRef of an interface thus leaves
            // one record, that of the interface, named x.
            if (memberName.IsPopulated())
                level.children[0].memberName = std::move(memberName);
            if (!MoveRecordsTo(records, level.children))
                return OutOfMemory(__LINE__);
        }
        // The flag travels up to the naming routine of the wrapper, which then returns this text
        // as it is instead of putting its own pattern around it.
        return DataTypeNameText{std::move(text), folded != nullptr};
    }

    // The records go from the last to the first, each with its children.
    static void DestroyRecords(DataTypeNameRecords& records)
    {
        // Depth first, so that each record's children are gone before the array that holds the
        // record is reset.
        for (Int i = records.GetCount() - 1; i >= 0; --i)
            DestroyRecords(records[i].children);
        records.Reset();
    }
};

ZELVO_STATIC_INTERFACE_DEFINE_BOUND(DataTypeBuilder, "net.zelvo.datatype.builder", ZELVO_DATATYPEBUILDER_METHODS,
                                    DataTypeBuilderImpl);

namespace
{
// The method list expands this once per method, so a method added to ZELVO_DATATYPEBUILDER_METHODS
// without a member of the same name in DataTypeBuilderImpl does not compile.
#define ZELVO_DETAIL_FILL_DATATYPEBUILDER_SLOT(NAME, FLAGS, TEXT, ...) table.NAME = &DataTypeBuilderImpl::NAME;
void FillDataTypeBuilderTable(DataTypeBuilder::MTable& table)
{
    ZELVO_DATATYPEBUILDER_METHODS(ZELVO_DETAIL_FILL_DATATYPEBUILDER_SLOT)
}
#undef ZELVO_DETAIL_FILL_DATATYPEBUILDER_SLOT
} // namespace

ZELVO_IMPLEMENTATION_REGISTER(g_dataTypeBuilderImplementation, DataTypeBuilder, FillDataTypeBuilderTable, 0x30000000);
ZELVO_DETAIL_STATIC_INIT(g_dataTypeBuilderImplementation._implementationName = "DataTypeBuilderImpl")

// ---------------------------------------------------------------------------------------------------------
// The entry type
// ---------------------------------------------------------------------------------------------------------

void DataTypeBuilderEntry::Destroy(DataTypeBuilderEntry& entry)
{
    // The delegates must remain destructible after this, because DestructEntries runs the
    // destructor right behind it and local entries go out of scope after it. A delegate added to
    // the entry has to be added here and in CopyEntry too.
    entry.wrapperTypes.Destroy();
    entry.reserved.Destroy();
    entry.typeArgumentRange.Destroy();
    entry.name.Destroy();
    entry.categories.Destroy();
}

Result<DataTypeBuilderEntry*> DataTypeBuilderEntry::MoveToHeap(DataTypeBuilderEntry& entry)
{
    // On failure the source entry is untouched and still belongs to the caller. On success the
    // block belongs to whoever takes the returned pointer.
    void* block = System::Alloc(Int(sizeof(DataTypeBuilderEntry)), Here(__LINE__));
    if (!block)
        return OutOfMemory(__LINE__);
    // The delegates' moves point inline state into the new block and leave the source's delegates empty.
    return new (block) DataTypeBuilderEntry(std::move(entry));
}

namespace
{

Entry* EntryAt(void* base, Int stride, Int index)
{
    return detail::At<Entry>(base, stride, index);
}

const Entry* EntryAt(const void* base, Int stride, Int index)
{
    return detail::At<Entry>(base, stride, index);
}

Result<void> CopyEntry(Entry& target, const Entry& source)
{
    // The delegates are copied one by one, and the first failure ends the loop without a rollback.
    // If name fails, the target already has the new categories and still has its old name, range
    // and wrapper types.
    for (auto [to, from] : {std::pair<DelegateBase*, const DelegateBase*>{&target.categories, &source.categories},
                            {&target.name, &source.name},
                            {&target.typeArgumentRange, &source.typeArgumentRange},
                            {&target.reserved, &source.reserved},
                            {&target.wrapperTypes, &source.wrapperTypes}})
    {
        Result<void> copied = to->CopyFrom(*from);
        if (!copied)
            return copied;
    }
    return OK;
}

// The destination is raw memory, so each entry is built by placement new. Assigning to it would
// treat uninitialised bytes as live delegates.
void ConstructEntries(const DataTypeImpl*, void* destination, Int stride, Int count)
{
    for (Int i = 0; i < count; ++i)
        new (EntryAt(destination, stride, i)) Entry();
}

void DestructEntries(const DataTypeImpl*, void* destination, Int stride, Int count)
{
    for (Int i = 0; i < count; ++i)
    {
        Entry* entry = EntryAt(destination, stride, i);
        Entry::Destroy(*entry);
        entry->~Entry();
    }
}

// The source entries stay constructed, with their delegates emptied by the move, so their owner
// still has to destruct them.
void MoveConstructEntries(const DataTypeImpl*, void* destination, Int destinationStride, void* source, Int sourceStride,
                          Int count)
{
    for (Int i = 0; i < count; ++i)
        new (EntryAt(destination, destinationStride, i)) Entry(std::move(*EntryAt(source, sourceStride, i)));
}

void MoveFromEntries(const DataTypeImpl*, void* destination, Int destinationStride, void* source, Int sourceStride,
                     Int count)
{
    // The same base with the same stride means that each element would be moved onto itself, so
    // there is nothing to do.
    if (destination == source && destinationStride == sourceStride)
        return;
    detail::ForEachPair(destination, destinationStride, source, count,
                        [&](Int i)
                        {
                            Entry* target = EntryAt(destination, destinationStride, i);
                            Entry* from = EntryAt(source, sourceStride, i);
                            // With a shared base and different strides some indices still
                            // coincide, index 0 for one. Those are skipped, since a move onto
                            // itself could empty the entry.
                            if (target != from)
                                *target = std::move(*from);
                        });
}

Result<void> CopyFromEntries(const DataTypeImpl*, void* destination, Int destinationStride, const void* source,
                             Int sourceStride, Int count)
{
    // Stops at the first failure. The entries before it keep their copied state, and the failing
    // one may be partly copied, as CopyEntry describes.
    for (Int i = 0; i < count; ++i)
    {
        Result<void> copied = CopyEntry(*EntryAt(destination, destinationStride, i), *EntryAt(source, sourceStride, i));
        if (!copied)
            return copied;
    }
    return OK;
}

String EntryToString(const DataTypeImpl*, const void* value, const FormatStatement*)
{
    // The text shows the address of the entry and not what its delegates hold, so it does not
    // identify an entry from one run to the next.
    return PointerToString(value);
}

Bool EntryIsEqualData(const DataTypeImpl* type, const UInt64* a, const UInt64* b, EQUALITY equality)
{
    return UndefinedHandleIsEqual(type, a, b, equality);
}

// Being constexpr, it lets g_entryTypeStorage be constant-initialised, so the address of the type
// can be used as soon as static initialisation starts.
constexpr DataTypeImpl MakeEntryTypeRecord()
{
    DataTypeImpl record{};
    // The same Id literal appears twice more at g_entryTypeDefinition. All three must agree,
    // because the definition provides exactly this record.
    record._id = Id::FromLiteral("net.zelvo.datatype.datatypebuilderentry");
    record._size = Int(sizeof(Entry));
    record._alignment = Int(alignof(Entry));
    record._valueKind = VALUEKIND::NONE;
    record._flags = DataTypeImpl::FLAG_STATIC | DataTypeImpl::FLAG_SOURCE_NAME;
    // The defaults go in first and the functions below replace some of them. Called any later,
    // this would overwrite the entry's own construction, move and copy functions.
    DataTypeImpl::SetDefaultOperations(record);
    record._construct = &ConstructEntries;
    record._destruct = &DestructEntries;
    record._moveConstruct = &MoveConstructEntries;
    record._moveFrom = &MoveFromEntries;
    record._copyFrom = &CopyFromEntries;
    record._toString = &EntryToString;
    record._isEqual = &UndefinedHandleIsEqual;
    record._compare = &UndefinedHandleCompare;
    record._getHashCode = &UndefinedHandleHashCode;
    record._getUniqueHashCode = &UndefinedHandleUniqueHashCode;
    record._describeIO = &UndefinedHandleDescribeIO;
    record._isEqualData = &EntryIsEqualData;
    return record;
}

constinit StaticDataTypeStorage g_entryTypeStorage{
    {0, 0}, MakeEntryTypeRecord(), "zelvo::DataTypeBuilderEntry", &g_kernelModule};

void DestructEntryTypeAtExit()
{
    DataTypeImpl::DestructStatic(g_entryTypeStorage._type);
}
AtBinaryExit g_entryTypeAtExit{&DestructEntryTypeAtExit};

Result<void> ProvideEntryType(EntityDefinition& definition)
{
    // Nothing is built here: the definition hands out the static record, so the registered type
    // and GetDataTypeBuilderEntryType share one address.
    return ProvideStaticDataTypeOf(definition, g_entryTypeStorage._type);
}

constinit EntityDefinition g_entryTypeDefinition =
    MakeRecord<EntityDefinition>(EntityBase::TYPE::DATATYPE, Id::FromLiteral("net.zelvo.datatype.datatypebuilderentry"),
                                 EntityBase::FLAG_DEFINITION);
ZELVO_DETAIL_STATIC_INIT(InitEntityDefinition(g_entryTypeDefinition, EntityBase::TYPE::DATATYPE,
                                              Id::FromLiteral("net.zelvo.datatype.datatypebuilderentry"),
                                              ::zelvoFileRegistration.unit, SOURCE_NAME, 0);
                         g_entryTypeDefinition._maker = &ProvideEntryType;
                         g_entryTypeDefinition._publisher = &RegisterDefinedDataType;
                         g_entryTypeDefinition._registryId = DATATYPE_REGISTRY_ID)

void DestructEntryTypeDefinitionAtExit()
{
    DataType::Reset(*GetDefinitionDataType(g_entryTypeDefinition));
    // A text is released only if the Id owns it; an Id that points at a literal has nothing to
    // free. Clearing the Id afterwards keeps a second release from finding the same text.
    if (g_entryTypeDefinition._entryId.IsOwned())
        Id::ReleaseText(g_entryTypeDefinition._entryId);
    g_entryTypeDefinition._entryId = Id{};
}
AtBinaryExit g_entryTypeDefinitionAtExit{&DestructEntryTypeDefinitionAtExit};

} // namespace

const DataTypeImpl& GetDataTypeBuilderEntryType()
{
    // This address identifies entries throughout the unit: FindEntry, the registration and the
    // value slots of the parametric definitions all refer to the same record.
    return g_entryTypeStorage._type;
}

Result<String> GetBuilderDataTypeName(const DataType& type, Int form)
{
    // An empty type is no error here; it has the empty name. The actual naming goes through the
    // DataTypeBuilder interface and not directly to the implementation.
    if (!type)
        return String();
    return DataTypeBuilder::GetDataTypeName(type, Int32(form));
}

Bool WantsFullDataTypeName(const FormatStatement* format)
{
    static const Char FULL_NAME[] = "fullname";
    Block<const Char> value = FormatStatement::FindText(format, "datatype");
    // An exact comparison: "fullname" has 8 characters, sizeof counts 9 with the terminator.
    // Testing the count first keeps memcmp inside the value, and a missing format value, a prefix
    // such as "full" or a longer word all give false.
    return value.GetFirst() && value.GetCount() == Int(sizeof(FULL_NAME) - 1) &&
           std::memcmp(value.GetFirst(), FULL_NAME, sizeof(FULL_NAME) - 1) == 0;
}

// ---------------------------------------------------------------------------------------------------------
// The routines of the entries' registration
// ---------------------------------------------------------------------------------------------------------

void PrivateReleaseReferencePair(String& first, String& second)
{
    second.Reset();
    first.Reset();
}

Result<RegistrationHandle> PrivateSetTypedPtrData(const Id& entryId, DataTypeBuilderEntry& entry)
{
    // The entry is handed over as a moved value, so after a successful call its delegates are no
    // longer the caller's to use. The caller still destroys the local entry and has to keep the
    // returned handle, through which the registration is released.
    return RegistryImpl::Register(RegistryImpl::Find(DATATYPE_BUILDER_REGISTRY_ID), entryId,
                                  ForwardingDataPtr::Move(g_entryTypeStorage._type, entry));
}

void ReleaseRegistrationHandle(RegistrationHandle& slot)
{
    slot.Reset();
}

TypeArgumentRange NoTypeArguments(void*)
{
    return TypeArgumentRange{0, 0, false};
}

Result<String> PrivateStringFromEncodedCString(const Char* text, const StringDecodingRef& decoding)
{
    String result;
    // A null pointer and an empty text both give the empty string, without involving the decoder.
    if (!text || !*text)
        return result;
    Result<void> set = result.SetCString(text, Int(std::strlen(text)), decoding);
    if (!set)
        return set.GetError();
    return result;
}

Result<String> PrivateStringFromEncodedCString(const Char* text)
{
    return PrivateStringFromEncodedCString(text, GetUtf8StringDecoding());
}

// ---------------------------------------------------------------------------------------------------------
// The entries of the parametric types
// ---------------------------------------------------------------------------------------------------------

namespace
{

constexpr Int LARGEST_INT = Int(0x7fffffffffffffffLL);

// The way a parametric type finds its arguments: SINGLE takes one from the instance's element or
// underlying type, LIST joins the members of the type arguments, and VECTOR picks the name by the
// dimension and names the first member.
enum class NAME_FAMILY : Int32
{
    SINGLE,
    LIST,
    VECTOR,
};

// In NameList only GENERIC_INSTANTIATION makes a difference, by putting the underlying type in
// front. TUPLE and CONTAINER are treated alike, and on entries of the other families the value is
// a mere filler.
enum class LIST_KIND : Int32
{
    TUPLE,
    CONTAINER,
    GENERIC_INSTANTIATION,
};

// One form's template name and pattern.
struct NamePattern
{
    const Char* templateName;
    const Char* pattern;
};

// The address of a line is the context of the delegates that MakeParametricEntry builds, so lines
// must stay in place for as long as an entry is registered. The order matters too:
// g_parametricEntryRecordIds runs parallel to it, and VectorNamesOf counts from its end.
struct ParametricEntryRow
{
    const Char* id;
    NAME_FAMILY family;
    // Full and short form; for Array and Container the interface names (the folded ones below).
    NamePattern full;
    NamePattern brief;
    // A null pattern says that the type has no folded name. The naming routines test the full one
    // alone and then use either, so both folded patterns have to be set together.
    NamePattern foldedFull;
    NamePattern foldedBrief;
    // Single family: names the underlying type (const) instead of the element.
    Bool underlying;
    LIST_KIND list;
    TypeArgumentRange range;
    // 0: no wrapper types; 1: the copy-on-write reference; 2: an empty block.
    Int wrappers;
    Id category;
};

constexpr NamePattern NONE{nullptr, nullptr};
constexpr TypeArgumentRange ONE{1, 1, false};

// The vector family's names by dimension 2, 3 and 4 (null: unsupported).
struct VectorNames
{
    NamePattern full[3];
    NamePattern brief[3];
    // mat: needs two members and the dimension 3; vec and col one member.
    Int members;
};

const VectorNames g_matNames{
    {NONE, {"zelvo::Mat", "zelvo::Mat<@, 1>"}, NONE}, {NONE, {"Matrix", "Matrix<@, 1>"}, NONE}, 2};
const VectorNames g_vecNames{
    {{"zelvo::Vec2", "zelvo::Vec2<@, 1>"}, {"zelvo::Vec", "zelvo::Vec<@, 1>"}, {"zelvo::Vec4", "zelvo::Vec4<@, 1>"}},
    {{"Vector2", "Vector2<@, 1>"}, {"Vector", "Vector<@, 1>"}, {"Vector4", "Vector4<@, 1>"}},
    1};
// A colour has no name for dimension 2, and a mat has one for dimension 3 alone. NameVector
// answers the NONE slots with the unsupported-argument error.
const VectorNames g_colNames{{NONE, {"zelvo::Col3", "zelvo::Col3<@, 1>"}, {"zelvo::Col4", "zelvo::Col4<@, 1>"}},
                             {NONE, {"Color", "Color<@, 1>"}, {"ColorAlpha", "ColorAlpha<@, 1>"}},
                             1};

constexpr Id STRUCTURE = Id::FromLiteral("#$04Structure");

// For types with one argument, no folded name and no wrapper types. The array and const entries
// differ in one of these and are written out in full.
#define ZELVO_DETAIL_SINGLE(ID, FT, FP, ST, SP)                                                                        \
    ParametricEntryRow                                                                                                 \
    {                                                                                                                  \
        ID, NAME_FAMILY::SINGLE, {FT, FP}, {ST, SP}, NONE, NONE, false, LIST_KIND::TUPLE, ONE, 0, STRUCTURE            \
    }
// The 19 entries, in registration order.
ParametricEntryRow g_parametricEntries[] = {
    {"net.zelvo.parametrictype.array",
     NAME_FAMILY::SINGLE,
     {"zelvo::ArrayInterface", "zelvo::ArrayInterface<@>"},
     {"ArrayInterface", "ArrayInterface<@>"},
     {"zelvo::Array", "zelvo::Array<@>"},
     {"Array", "Array<@>"},
     false,
     LIST_KIND::TUPLE,
     ONE,
     1,
     STRUCTURE},
    ZELVO_DETAIL_SINGLE("net.zelvo.parametrictype.basearray", "zelvo::BaseArray", "zelvo::BaseArray<@>", "BaseArray",
                        "BaseArray<@>"),
    ZELVO_DETAIL_SINGLE("net.zelvo.parametrictype.strongreference", "zelvo::StrongRef", "zelvo::StrongRef<@>",
                        "StrongRef", "StrongRef<@>"),
    ZELVO_DETAIL_SINGLE("net.zelvo.parametrictype.cowreference", "zelvo::StrongCOWRef", "zelvo::StrongCOWRef<@>",
                        "StrongCOWRef", "StrongCOWRef<@>"),
    ZELVO_DETAIL_SINGLE("net.zelvo.parametrictype.acowreference", "zelvo::StrongACOWRef", "zelvo::StrongACOWRef<@>",
                        "StrongACOWRef", "StrongACOWRef<@>"),
    ZELVO_DETAIL_SINGLE("net.zelvo.parametrictype.uniquereference", "zelvo::UniqueRef", "zelvo::UniqueRef<@>",
                        "UniqueRef", "UniqueRef<@>"),
    {"net.zelvo.parametrictype.const",
     NAME_FAMILY::SINGLE,
     {"const", "const @"},
     {"const ", "const <@>"},
     NONE,
     NONE,
     true,
     LIST_KIND::TUPLE,
     ONE,
     0,
     STRUCTURE},
    ZELVO_DETAIL_SINGLE("net.zelvo.parametrictype.pointer", "Pointer", "@*", "Pointer", "@*"),
    ZELVO_DETAIL_SINGLE("net.zelvo.parametrictype.lvreference", "&", "@&", "Reference", "@&"),
    ZELVO_DETAIL_SINGLE("net.zelvo.parametrictype.rvreference", "&&", "@&&", "R-Reference", "@&&"),
    ZELVO_DETAIL_SINGLE("net.zelvo.parametrictype.result", "zelvo::Result", "zelvo::Result<@>", "Result", "Result<@>"),
    ZELVO_DETAIL_SINGLE("net.zelvo.parametrictype.block", "zelvo::Block", "zelvo::Block<@>", "Block", "Block<@>"),
    ZELVO_DETAIL_SINGLE("net.zelvo.parametrictype.range", "zelvo::Range", "zelvo::Range<@>", "Range", "Range<@>"),
    {"net.zelvo.parametrictype.tuple",
     NAME_FAMILY::LIST,
     {"zelvo::Tuple", "zelvo::Tuple<@>"},
     {"Tuple", "Tuple<@>"},
     NONE,
     NONE,
     false,
     LIST_KIND::TUPLE,
     {1, LARGEST_INT, true},
     0,
     STRUCTURE},
    {"net.zelvo.parametrictype.container",
     NAME_FAMILY::LIST,
     {"zelvo::ContainerInterface", "zelvo::ContainerInterface<@>"},
     {"ContainerInterface", "ContainerInterface<@>"},
     {"zelvo::Container", "zelvo::Container<@>"},
     {"Collection", "Collection<@>"},
     false,
     LIST_KIND::CONTAINER,
     {0, LARGEST_INT, true},
     1,
     STRUCTURE},
    {"net.zelvo.parametrictype.genericinstantiation",
     NAME_FAMILY::LIST,
     {"zelvo::GenericInstantiation", "zelvo::GenericInstantiation<@>"},
     {"GenericInstantiation", "GenericInstantiation<@>"},
     NONE,
     NONE,
     false,
     LIST_KIND::GENERIC_INSTANTIATION,
     {1, LARGEST_INT, true},
     2,
     STRUCTURE},
    {"net.zelvo.parametrictype.mat", NAME_FAMILY::VECTOR, NONE, NONE, NONE, NONE, false, LIST_KIND::TUPLE, ONE, 0,
     STRUCTURE},
    {"net.zelvo.parametrictype.vec", NAME_FAMILY::VECTOR, NONE, NONE, NONE, NONE, false, LIST_KIND::TUPLE, ONE, 0,
     STRUCTURE},
    {"net.zelvo.parametrictype.col", NAME_FAMILY::VECTOR, NONE, NONE, NONE, NONE, false, LIST_KIND::TUPLE, ONE, 0,
     STRUCTURE},
};
#undef ZELVO_DETAIL_SINGLE

constexpr Int PARAMETRIC_ENTRY_COUNT = Int(sizeof(g_parametricEntries) / sizeof(g_parametricEntries[0]));
static_assert(PARAMETRIC_ENTRY_COUNT == 19, "one entry per named parametric type");

const VectorNames& VectorNamesOf(const ParametricEntryRow& plan)
{
    // plan has to be an element of g_parametricEntries itself, since a copy would make this
    // subtraction meaningless. Of the 19 lines, 16 must be mat, 17 vec and 18 col, so a new entry
    // belongs before them; any other index would get the colour names.
    const Int row = Int(&plan - g_parametricEntries);
    return row == PARAMETRIC_ENTRY_COUNT - 3 ? g_matNames
                                             : (row == PARAMETRIC_ENTRY_COUNT - 2 ? g_vecNames : g_colNames);
}

Result<DataTypeName> NamedBy(const NamePattern& names, const String& argument)
{
    Result<String> text = FormatPattern(names.pattern, argument);
    if (!text)
        return text.GetError();
    // If the cache fails, the template name is empty while the text is complete. RecurseDataType
    // then returns the text but writes no record for this level.
    return DataTypeName{CachedText(names.templateName), std::move(text.GetValue())};
}

// Names one argument through the recursion; without one (the entry was found under the type's own Id) the
// argument has no text.
Result<DataTypeNameText> NameArgument(const DataTypeRecursion* recurse, const Member& member,
                                      const ParametricType* wrapper)
{
    if (!recurse)
        return DataTypeNameText{};
    return recurse->Invoke(member, wrapper);
}

Result<DataTypeName> NameSingle(const ParametricEntryRow& plan, Int32 form, const DataType* type,
                                const DataTypeRecursion* recurse, const ParametricType* wrapper,
                                const ParametricType** foldedWrapper)
{
    String argument;
    if (type && *type)
    {
        const DataTypeImpl& instance = **type;
        // The const entry names the underlying type and the others the element type. The argument
        // itself is unnamed, because a single argument has no member name.
        Member member{plan.underlying ? instance._underlyingType : instance._elementType, InternedId()};
        // The instance's own parametric type goes along as the wrapper, which gives the argument
        // the chance to fold it.
        Result<DataTypeNameText> named = NameArgument(recurse, member, instance._parametricType);
        if (!named)
            return named.GetError();
        // The argument has absorbed this type, so its text is the whole name. The empty template
        // name tells RecurseDataType to pass the argument's records up instead of adding one.
        if (named.GetValue().wrapperFolded)
            return DataTypeName{String(), std::move(named.GetValue().text)};
        argument = std::move(named.GetValue().text);
    }
    // The folding seen from the inner side. For a copy-on-write reference to ArrayInterface<Int>,
    // the array sees the reference as its wrapper and answers "zelvo::Array<zelvo::Int>"; the
    // reference then returns that text unchanged. Under a strong reference the array does not
    // fold, unlike the interfaces in RecurseDataType.
    const Bool folds = plan.foldedFull.pattern && wrapper && wrapper == CowReferenceObject();
    if (folds && foldedWrapper)
        *foldedWrapper = wrapper;
    const Bool full = form == 1;
    return NamedBy(folds ? (full ? plan.foldedFull : plan.foldedBrief) : (full ? plan.full : plan.brief), argument);
}

Result<DataTypeName> NameList(const ParametricEntryRow& plan, Int32 form, const DataType* type,
                              const DataTypeRecursion* recurse, const ParametricType* wrapper,
                              const ParametricType** foldedWrapper)
{
    // Without a type the list stays empty, and so does the text put into the pattern: a tuple then
    // reads "zelvo::Tuple<>".
    BaseArray<Member> arguments;
    if (type && *type)
    {
        const DataTypeImpl& instance = **type;
        const TypeArguments* typeArguments = instance.GetTypeArguments();
        Block<const Member> members = typeArguments ? typeArguments->GetMemberBlock() : Block<const Member>();
        if (plan.list == LIST_KIND::GENERIC_INSTANTIATION)
        {
            // The generic type itself comes first, followed by the arguments it was instantiated
            // with: a generic G over Int reads "GenericInstantiation<G, Int>".
            if (!arguments.SetCapacityHint(16) || !arguments.Append(Member{instance._underlyingType, InternedId()}))
                return OutOfMemory(__LINE__);
        }
        for (const Member& member : members)
        {
            if (!arguments.Append(member))
                return OutOfMemory(__LINE__);
        }
    }
    const Bool full = form == 1;
    String collected;
    for (const Member& argument : arguments)
    {
        // List arguments get no wrapper, so an interface inside a tuple does not fold the tuple
        // away.
        Result<DataTypeNameText> named = NameArgument(recurse, argument, nullptr);
        if (!named)
            return named.GetError();
        // The separator depends on what has been collected and not on the position, so an unnamed
        // first argument leaves no leading comma.
        Bool appended = !collected.IsPopulated() || static_cast<Bool>(collected.AppendUtf8(", ", 2));
        // Member names appear in the short form only. A tuple of x as Int and y as Float reads
        // "Tuple<x: Int, y: Float>" in short and "zelvo::Tuple<zelvo::Int, zelvo::Float>" in full.
        if (appended && !full && !argument.name.IsEmpty())
            appended = static_cast<Bool>(collected.AppendUtf8(argument.name.GetText())) &&
                       static_cast<Bool>(collected.AppendUtf8(": ", 2));
        if (appended)
            appended = static_cast<Bool>(collected.Append(named.GetValue().text));
        // What was collected is dropped when memory runs out; the next argument starts anew.
        if (!appended)
            collected.Reset();
    }
    const Bool folds = plan.foldedFull.pattern && wrapper && wrapper == CowReferenceObject();
    if (folds && foldedWrapper)
        *foldedWrapper = wrapper;
    return NamedBy(folds ? (full ? plan.foldedFull : plan.foldedBrief) : (full ? plan.full : plan.brief), collected);
}

Result<DataTypeName> NameVector(const ParametricEntryRow& plan, Int32 form, const DataType* type,
                                const DataTypeRecursion* recurse)
{
    // No type, and below no members, gives an empty name and no error, in contrast to a dimension
    // or member count that has no name.
    if (!type || !*type)
        return DataTypeName{};
    const TypeArguments* typeArguments = (*type)->GetTypeArguments();
    if (!typeArguments || typeArguments->_count == 0)
        return DataTypeName{};
    const VectorNames& names = VectorNamesOf(plan);
    const TypeArgumentIndexTable& integers = typeArguments->_tables[TYPE_ARGUMENT_INTEGERS];
    // The dimension is the first integer argument. If there is none it counts as 0, which makes
    // the slot -2 and ends in the unsupported-argument error.
    const Int dimension = integers._count > 0 ? Int(integers._data[0]) : 0;
    const Int slot = dimension - 2;
    const Bool full = form == 1;
    const NamePattern* chosen = nullptr;
    // Dimensions 2, 3 and 4 map to the slots 0, 1 and 2: a vec of dimension 3 takes slot 1,
    // "zelvo::Vec" or "Vector". The range test has to come before the tables are indexed, because
    // the dimension comes straight from the type's arguments.
    if (typeArguments->_count == names.members && slot >= 0 && slot < 3)
        chosen = full ? &names.full[slot] : &names.brief[slot];
    if (!chosen || !chosen->pattern)
    {
        Error unsupported;
        CreateUnsupportedArgumentError(unsupported, Here(__LINE__), String());
        return unsupported;
    }
    // Only the first member appears in the name, for a mat as well. The key types above are made
    // with the same row type in both places.
    Result<DataTypeNameText> named = NameArgument(recurse, typeArguments->GetMembers()[0], nullptr);
    if (!named)
        return named.GetError();
    if (named.GetValue().wrapperFolded)
        return DataTypeName{String(), std::move(named.GetValue().text)};
    Result<DataTypeName> made = NamedBy(*chosen, named.GetValue().text);
    if (!made)
        return made;
    DataTypeName result{std::move(made.GetValue().templateName), std::move(made.GetValue().text)};
    PrivateReleaseReferencePair(made.GetValue().templateName, made.GetValue().text);
    return result;
}

Result<DataTypeName> NameParametric(void* context, Int32 form, const DataType* type, const DataTypeRecursion* recurse,
                                    const ParametricType* wrapper, const ParametricType** foldedWrapper)
{
    const auto& plan = *static_cast<const ParametricEntryRow*>(context);
    switch (plan.family)
    {
    case NAME_FAMILY::SINGLE:
        return NameSingle(plan, form, type, recurse, wrapper, foldedWrapper);
    case NAME_FAMILY::LIST:
        return NameList(plan, form, type, recurse, wrapper, foldedWrapper);
    case NAME_FAMILY::VECTOR:
        // The vector family gets no wrapper because its types do not fold into a reference.
        return NameVector(plan, form, type, recurse);
    }
    return DataTypeName{};
}

Block<const Id> ParametricCategories(void* context)
{
    // The block points into the static table line, so it stays valid after the return.
    return Block<const Id>(&static_cast<const ParametricEntryRow*>(context)->category, 1);
}

TypeArgumentRange ParametricRange(void* context)
{
    return static_cast<const ParametricEntryRow*>(context)->range;
}

// The one wrapper that Array and Container fold, resolved once (the parametric type objects are statics).
Block<const ParametricType* const> CowWrapperTypes(void*)
{
    // The first call fixes the answer for the rest of the process, including an empty one. It
    // therefore has to come after the copy-on-write reference has been registered.
    static const ParametricType* const cow[1] = {CowReferenceObject()};
    return cow[0] ? Block<const ParametricType* const>(cow, 1) : Block<const ParametricType* const>();
}

Block<const ParametricType* const> NoWrapperTypes(void*)
{
    return {};
}

Result<void> MakeParametricEntry(const ParametricEntryRow& plan, Entry& entry)
{
    // A delegate's context is a plain void pointer, hence the cast. The routines turn it back into
    // a pointer to const and just read the line.
    void* context = const_cast<ParametricEntryRow*>(&plan);
    entry.categories = Delegate<Block<const Id>()>(&ParametricCategories, context);
    entry.name = DataTypeNameFunction(&NameParametric, context);
    entry.typeArgumentRange = Delegate<TypeArgumentRange()>(&ParametricRange, context);
    // With wrappers at 0 the delegate stays unset, which differs from 2, where it is set and
    // returns an empty block. Code that reads the entry can tell the two apart.
    if (plan.wrappers == 1)
        entry.wrapperTypes = Delegate<Block<const ParametricType* const>()>(&CowWrapperTypes, context);
    else if (plan.wrappers == 2)
        entry.wrapperTypes = Delegate<Block<const ParametricType* const>()>(&NoWrapperTypes, context);
    return OK;
}

// The definition record of a parametric entry: a registry entry of the builder registry whose value slot receives
// the entry the maker builds.
// Its record Id is its own ("net.zelvo.datatype.builder." and the parametric type's word): the object system
// indexes definitions by kind and Id, and one under the parametric type's Id would take the place of the parametric
// type's own definition. The entry itself is keyed by the parametric type's Id.
struct ParametricEntryDefinition : RegistryEntryDefinition
{
    // Set by InitParametricEntryDefinitions. While it is null, RegisterParametricEntry answers
    // with an illegal-argument error instead of building an entry.
    const ParametricEntryRow* _plan = nullptr;
};

// Runs parallel to g_parametricEntries: index i here names the definition record for line i there.
// The assertion below compares the lengths and would not notice a swapped pair.
const Char* const g_parametricEntryRecordIds[] = {
    "net.zelvo.datatype.builder.array",
    "net.zelvo.datatype.builder.basearray",
    "net.zelvo.datatype.builder.strongreference",
    "net.zelvo.datatype.builder.cowreference",
    "net.zelvo.datatype.builder.acowreference",
    "net.zelvo.datatype.builder.uniquereference",
    "net.zelvo.datatype.builder.const",
    "net.zelvo.datatype.builder.pointer",
    "net.zelvo.datatype.builder.lvreference",
    "net.zelvo.datatype.builder.rvreference",
    "net.zelvo.datatype.builder.result",
    "net.zelvo.datatype.builder.block",
    "net.zelvo.datatype.builder.range",
    "net.zelvo.datatype.builder.tuple",
    "net.zelvo.datatype.builder.container",
    "net.zelvo.datatype.builder.genericinstantiation",
    "net.zelvo.datatype.builder.mat",
    "net.zelvo.datatype.builder.vec",
    "net.zelvo.datatype.builder.col",
};
static_assert(sizeof(g_parametricEntryRecordIds) / sizeof(g_parametricEntryRecordIds[0]) == PARAMETRIC_ENTRY_COUNT);

Id LiteralIdOf(const Char* text)
{
    // The Id keeps the pointer it is given, so the text has to outlive it; the callers pass string
    // literals from the static tables.
    return Id{text, Id::MakeWord(text, Int(std::strlen(text)))};
}

constinit ParametricEntryDefinition g_parametricEntryDefinitions[PARAMETRIC_ENTRY_COUNT]{};

// The registration function of every parametric entry definition.
Result<void> RegisterParametricEntry(EntityDefinition& definition)
{
    auto& record = static_cast<ParametricEntryDefinition&>(definition);
    // An Id left from an earlier registration goes first. Should a later step fail, the record
    // then has an empty Id and there is nothing for the undo to erase.
    if (record._entryId.IsOwned())
        Id::ReleaseText(record._entryId);
    record._entryId = Id{};
    Entry entry;
    Result<void> made = record._plan ? MakeParametricEntry(*record._plan, entry)
                                     : Result<void>(IllegalArgumentCondition(Here(__LINE__), "record._plan"));
    if (made)
        made = Data::MoveFromPtr(record._valueSlot, MoveDataPtr{&g_entryTypeStorage._type, &entry});
    // Runs on success and on failure alike. After a successful move the entry lives in the
    // record's value slot, and what is destroyed here is the emptied local.
    Entry::Destroy(entry);
    if (!made)
        return made;
    // COPY leaves the entry in the value slot, where it stays with the record until
    // ReleaseParametricEntryDefinitions or the next registration replaces it.
    ForwardingDataPtr value{&g_entryTypeStorage._type, Data::GetPtr(record._valueSlot, &g_entryTypeStorage._type),
                            ForwardingDataPtr::COPY};
    const Id entryId = LiteralIdOf(record._plan->id);
    Result<void> inserted = RegistryImpl::InsertEntry(RegistryImpl::Find(record._registryId), entryId, value, nullptr);
    if (!inserted)
        return inserted;
    // Only an entry of its own is erased again by the undo: the id is set once the insertion succeeded.
    record._entryId = entryId;
    return OK;
}

void InitParametricEntryDefinitions()
{
    // This only fills in the records during static initialisation. Nothing is inserted into the
    // builder registry until RegisterParametricEntry is called for a definition.
    for (Int i = 0; i < PARAMETRIC_ENTRY_COUNT; ++i)
    {
        ParametricEntryDefinition& record = g_parametricEntryDefinitions[i];
        const Id id = LiteralIdOf(g_parametricEntryRecordIds[i]);
        record._kind = EntityBase::TYPE::DECLARATION;
        record._id = id;
        record._flags = EntityBase::FLAG_DEFINITION | ENTITY_FLAG_REGISTRY_ENTRY;
        InitEntityDefinition(record, EntityBase::TYPE::DECLARATION, id, ::zelvoFileRegistration.unit, SOURCE_NAME,
                             ENTITY_FLAG_REGISTRY_ENTRY | EntityBase::FLAG_SELF_TEST);
        record._plan = &g_parametricEntries[i];
        record._publisher = &RegisterParametricEntry;
        record._registryId = DATATYPE_BUILDER_REGISTRY_ID;
    }
}

void ReleaseParametricEntryDefinitions()
{
    for (Int i = PARAMETRIC_ENTRY_COUNT - 1; i >= 0; --i)
    {
        ParametricEntryDefinition& record = g_parametricEntryDefinitions[i];
        // The value slot still holds the record's own entry, since the registry was given a copy,
        // so it has to be released separately from the Id.
        Data::Reset(record._valueSlot);
        if (record._entryId.IsOwned())
            Id::ReleaseText(record._entryId);
        record._entryId = Id{};
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// The entries of the basic types
// ---------------------------------------------------------------------------------------------------------

namespace
{

ZELVO_DECLARATION_REGISTER(g_boolDeclaration, DATATYPE, "bool");
ZELVO_DECLARATION_REGISTER(g_charDeclaration, DATATYPE, "char");
ZELVO_DECLARATION_REGISTER(g_int16Declaration, DATATYPE, "int16");
ZELVO_DECLARATION_REGISTER(g_uintDeclaration, DATATYPE, "uint");
ZELVO_DECLARATION_REGISTER(g_uint16Declaration, DATATYPE, "uint16");
ZELVO_DECLARATION_REGISTER(g_uint32Declaration, DATATYPE, "uint32");
ZELVO_DECLARATION_REGISTER(g_uint64Declaration, DATATYPE, "uint64");
ZELVO_DECLARATION_REGISTER(g_idDeclaration, DATATYPE, "net.zelvo.datatype.id");
ZELVO_DECLARATION_REGISTER(g_internedIdDeclaration, DATATYPE, "net.zelvo.datatype.internedid");
ZELVO_DECLARATION_REGISTER(g_dataDeclaration, DATATYPE, "net.zelvo.datatype.data");
ZELVO_DECLARATION_REGISTER(g_timeValueDeclaration, DATATYPE, "net.zelvo.datatype.timevalue");
ZELVO_DECLARATION_REGISTER(g_bytesValueDeclaration, DATATYPE, "net.zelvo.datatype.bytesvalue");

// Where the Id that an entry is registered under comes from: a bound declaration, the data type
// library, a lazily made key type or one of the two string reference types.
enum class KEY_KIND : Int32
{
    DECLARATION,
    DATATYPE_TYPE,
    LAZY,
    STRING,
    CSTRING,
};

// Either declaration or lazy is set, or neither; key says which one may be read. NO_KEY must not
// reach GetBasicKeyTypeRecord, which would answer COUNT with record 0, a real key type.
struct BasicEntryRow
{
    const Char* brief;
    const Char* full;
    Id category;
    KEY_KIND key;
    EntityReference* declaration;
    BASIC_KEY_TYPE lazy;
};

constexpr Id BASIC = Id::FromLiteral("#$01Basic");
constexpr Id ADVANCED = Id::FromLiteral("#$02Advanced");
constexpr BASIC_KEY_TYPE NO_KEY = BASIC_KEY_TYPE::COUNT;

// The full name is put together by literal concatenation, "zelvo::" "Int" giving "zelvo::Int", so
// NAME has to be a string literal.
#define ZELVO_DETAIL_DECLARED(NAME, CATEGORY, DECL)                                                                    \
    BasicEntryRow                                                                                                      \
    {                                                                                                                  \
        NAME, "zelvo::" NAME, CATEGORY, KEY_KIND::DECLARATION, &DECL, NO_KEY                                           \
    }
// Takes both names separately because the alpha colours differ in more than the prefix:
// "ColorAlpha" stands beside "zelvo::ColorA".
#define ZELVO_DETAIL_LAZY(BRIEF, FULL, CATEGORY, WHICH)                                                                \
    BasicEntryRow                                                                                                      \
    {                                                                                                                  \
        BRIEF, FULL, CATEGORY, KEY_KIND::LAZY, nullptr, BASIC_KEY_TYPE::WHICH                                          \
    }
#define ZELVO_DETAIL_LAZY_NAMED(NAME, CATEGORY, WHICH) ZELVO_DETAIL_LAZY(NAME, "zelvo::" NAME, CATEGORY, WHICH)
// The 45 entries, in registration order.
BasicEntryRow g_basicEntries[] = {
    ZELVO_DETAIL_DECLARED("Bool", BASIC, g_boolDeclaration),
    ZELVO_DETAIL_DECLARED("Char", ADVANCED, g_charDeclaration),
    ZELVO_DETAIL_DECLARED("Int", BASIC, g_intDeclaration),
    ZELVO_DETAIL_DECLARED("Int16", ADVANCED, g_int16Declaration),
    ZELVO_DETAIL_DECLARED("Int32", ADVANCED, g_int32Declaration),
    ZELVO_DETAIL_DECLARED("Int64", ADVANCED, g_int64Declaration),
    ZELVO_DETAIL_DECLARED("UInt", ADVANCED, g_uintDeclaration),
    ZELVO_DETAIL_DECLARED("UInt16", ADVANCED, g_uint16Declaration),
    ZELVO_DETAIL_DECLARED("UInt32", ADVANCED, g_uint32Declaration),
    ZELVO_DETAIL_DECLARED("UInt64", ADVANCED, g_uint64Declaration),
    ZELVO_DETAIL_DECLARED("Float", BASIC, g_floatDeclaration),
    ZELVO_DETAIL_DECLARED("Float32", ADVANCED, g_float32Declaration),
    ZELVO_DETAIL_DECLARED("Float64", ADVANCED, g_float64Declaration),
    ZELVO_DETAIL_DECLARED("Id", ADVANCED, g_idDeclaration),
    ZELVO_DETAIL_DECLARED("InternedId", ADVANCED, g_internedIdDeclaration),
    ZELVO_DETAIL_DECLARED("Data", ADVANCED, g_dataDeclaration),
    ZELVO_DETAIL_DECLARED("TimeValue", BASIC, g_timeValueDeclaration),
    ZELVO_DETAIL_DECLARED("BytesValue", ADVANCED, g_bytesValueDeclaration),
    BasicEntryRow{"DataType", "zelvo::DataType", ADVANCED, KEY_KIND::DATATYPE_TYPE, nullptr, NO_KEY},
    ZELVO_DETAIL_LAZY_NAMED("Vector", BASIC, VECTOR),
    ZELVO_DETAIL_LAZY_NAMED("Vector32", ADVANCED, VECTOR32),
    ZELVO_DETAIL_LAZY_NAMED("Vector64", ADVANCED, VECTOR64),
    ZELVO_DETAIL_LAZY_NAMED("IntVector", ADVANCED, INT_VECTOR),
    ZELVO_DETAIL_LAZY_NAMED("IntVector32", ADVANCED, INT_VECTOR32),
    ZELVO_DETAIL_LAZY_NAMED("IntVector64", ADVANCED, INT_VECTOR64),
    ZELVO_DETAIL_LAZY_NAMED("Vector2d", BASIC, VECTOR2D),
    ZELVO_DETAIL_LAZY_NAMED("Vector2d32", ADVANCED, VECTOR2D32),
    ZELVO_DETAIL_LAZY_NAMED("Vector2d64", ADVANCED, VECTOR2D64),
    ZELVO_DETAIL_LAZY_NAMED("Vector4d", BASIC, VECTOR4D),
    ZELVO_DETAIL_LAZY_NAMED("Vector4d32", ADVANCED, VECTOR4D32),
    ZELVO_DETAIL_LAZY_NAMED("Vector4d64", ADVANCED, VECTOR4D64),
    ZELVO_DETAIL_LAZY_NAMED("Matrix", BASIC, MATRIX),
    ZELVO_DETAIL_LAZY_NAMED("Matrix32", ADVANCED, MATRIX32),
    ZELVO_DETAIL_LAZY_NAMED("Matrix64", ADVANCED, MATRIX64),
    ZELVO_DETAIL_LAZY_NAMED("Color", BASIC, COLOR),
    ZELVO_DETAIL_LAZY_NAMED("Color32", ADVANCED, COLOR32),
    ZELVO_DETAIL_LAZY_NAMED("Color64", ADVANCED, COLOR64),
    ZELVO_DETAIL_LAZY("ColorAlpha", "zelvo::ColorA", BASIC, COLOR_ALPHA),
    ZELVO_DETAIL_LAZY("ColorAlpha32", "zelvo::ColorA32", ADVANCED, COLOR_ALPHA32),
    ZELVO_DETAIL_LAZY("ColorAlpha64", "zelvo::ColorA64", ADVANCED, COLOR_ALPHA64),
    ZELVO_DETAIL_LAZY_NAMED("SquareMatrix", ADVANCED, SQUARE_MATRIX),
    ZELVO_DETAIL_LAZY_NAMED("SquareMatrix32", ADVANCED, SQUARE_MATRIX32),
    ZELVO_DETAIL_LAZY_NAMED("SquareMatrix64", ADVANCED, SQUARE_MATRIX64),
    BasicEntryRow{"String", "zelvo::String", BASIC, KEY_KIND::STRING, nullptr, NO_KEY},
    BasicEntryRow{"CString", "zelvo::CString", ADVANCED, KEY_KIND::CSTRING, nullptr, NO_KEY},
};
#undef ZELVO_DETAIL_LAZY_NAMED
#undef ZELVO_DETAIL_LAZY
#undef ZELVO_DETAIL_DECLARED

constexpr Int BASIC_ENTRY_COUNT = Int(sizeof(g_basicEntries) / sizeof(g_basicEntries[0]));
static_assert(BASIC_ENTRY_COUNT == 45, "one entry per basic type");

Result<DataTypeName> NameBasic(void* context, Int32 form, const DataType*, const DataTypeRecursion*,
                               const ParametricType*, const ParametricType**)
{
    const auto& plan = *static_cast<const BasicEntryRow*>(context);
    String name = CachedText(form == 1 ? plan.full : plan.brief);
    // A basic type has no arguments, so the template name and the text are the same string. If the
    // cache fails, both are empty and the walk writes no record.
    return DataTypeName{name, name};
}

Block<const Id> BasicCategories(void* context)
{
    return Block<const Id>(&static_cast<const BasicEntryRow*>(context)->category, 1);
}

// The type an entry is keyed by, and the error that explains a missing one.
struct KeyType
{
    DataType type;
    Error error;
};

// Does not fail by itself: a type that cannot be made comes back as an empty type, with the reason
// in error where one is known. The caller turns that into the failure of the one entry.
KeyType KeyTypeOf(const BasicEntryRow& plan)
{
    KeyType key;
    switch (plan.key)
    {
    case KEY_KIND::DECLARATION:
        key.type = DataType(ResolvedType(*plan.declaration));
        if (!key.type)
            key.error = CreateUnregisteredDataTypeError(Here(__LINE__), plan.declaration->_id);
        return key;
    case KEY_KIND::DATATYPE_TYPE:
        key.type = DataTypeLib::GetDataTypeType();
        break;
    case KEY_KIND::LAZY:
    {
        LazyDataTypeRecord& record = GetBasicKeyTypeRecord(plan.lazy);
        if (!record.IsMade())
        {
            // An error is remembered but does not end the case, because the decision is left to
            // the type read from the record just below.
            Result<void> made = LazyDataTypeRecord::Initialize(record, true);
            if (!made)
                key.error = made.GetError();
        }
        key.type = record._type;
        // A record made in an earlier run of the object system still holds that run's instance, which the library
        // reset when it shut down: the key is then the instance of this run.
        if (key.type && Id::IsEqual(key.type->_id, Id::FromLiteral("uninitialized")))
        {
            Result<DataType> fresh = GetKeyType(plan.lazy);
            // The fresh type replaces the stale one in the key only; the record itself is left as
            // it is.
            key.type = fresh ? fresh.GetValue() : DataType();
            if (!fresh)
                key.error = fresh.GetError();
        }
        break;
    }
    case KEY_KIND::STRING:
        // Neither string kind fills in an error. If the type is empty, PrivateRegisterBasicEntry
        // supplies its general unregistered-data-type error.
        key.type = PrivateGetCOWRefDataType(COWREF_TYPE::STRING);
        break;
    case KEY_KIND::CSTRING:
        key.type = PrivateGetCOWRefDataType(COWREF_TYPE::CSTRING);
        break;
    }
    return key;
}

// One registration handle slot per basic entry, beside its GLOBAL record.
struct BasicEntryRecord
{
    RegistrationHandle slot;
    GlobalRecord record;
};

constinit BasicEntryRecord g_basicEntryRecords[BASIC_ENTRY_COUNT]{};

// The row is a template argument because the global record takes plain function addresses without
// a context. Each row therefore has its own register and release function.
template <Int ROW> Result<void> RegisterBasicEntryRow()
{
    // Key and error are worked out anew on each registration, so a later run of the object system
    // does not reuse a type from an earlier one.
    KeyType key = KeyTypeOf(g_basicEntries[ROW]);
    return PrivateRegisterBasicEntry(ROW, key.type, key.error, g_basicEntryRecords[ROW].slot);
}

template <Int ROW> void ReleaseBasicEntryRow()
{
    ReleaseRegistrationHandle(g_basicEntryRecords[ROW].slot);
}

template <Int... ROW> void InitBasicEntryRecords(std::integer_sequence<Int, ROW...>)
{
    ((g_basicEntryRecords[ROW].slot = RegistrationHandle(),
      InitGlobalRecord(g_basicEntryRecords[ROW].record, "datatype_builder_impl.cpp", &RegisterBasicEntryRow<ROW>,
                       &ReleaseBasicEntryRow<ROW>, ::zelvoFileRegistration.unit)),
     ...);
}

template <Int... ROW> struct BasicEntriesAtExit
{
    // Reverse order of construction: the last entry's slot first.
    AtBinaryExit handlers[sizeof...(ROW)] = {AtBinaryExit{&ReleaseBasicEntryRow<BASIC_ENTRY_COUNT - 1 - ROW>}...};
};

// Declared and not defined: it is used inside decltype alone, to turn an integer sequence into the
// index list of BasicEntriesAtExit.
template <Int... ROW> auto MakeBasicEntriesAtExit(std::integer_sequence<Int, ROW...>) -> BasicEntriesAtExit<ROW...>;

} // namespace

Result<void> PrivateRegisterBasicEntry(Int row, const DataType& key, const Error& keyError, RegistrationHandle& slot)
{
    // A row out of range returns before the slot is touched, so a handle stored there stays
    // registered. The text in the message repeats the entry count and has to change with the
    // table.
    if (row < 0 || row >= BASIC_ENTRY_COUNT)
        return IllegalArgumentCondition(Here(__LINE__), "row < 45");
    // A handle already in the slot goes first, whatever follows.
    ReleaseRegistrationHandle(slot);
    // A type that cannot be made keys no entry: under the empty or the invalid type's Id it would name what it does
    // not stand for and make the next such entry a duplicate.
    if (!key || key.GetPointer() == &GetInvalidTypeRecord())
        return keyError
                   ? keyError
                   : CreateUnregisteredDataTypeError(Here(__LINE__), Id::FromLiteral("net.zelvo.datatype.builder"));
    Entry entry;
    // The context points at the static table line, which outlives each entry that refers to it.
    void* context = &g_basicEntries[row];
    entry.categories = Delegate<Block<const Id>()>(&BasicCategories, context);
    entry.name = DataTypeNameFunction(&NameBasic, context);
    entry.typeArgumentRange = Delegate<TypeArgumentRange()>(&NoTypeArguments, context);
    Result<RegistrationHandle> registered = PrivateSetTypedPtrData(key->_id, entry);
    // The local entry is destroyed whether or not the registration succeeded. On failure the slot
    // stays empty, because its old handle was released at the top.
    Entry::Destroy(entry);
    if (!registered)
        return registered.GetError();
    slot = std::move(registered.GetValue());
    return OK;
}

Int PrivateGetBasicEntryHandleCount()
{
    // Counts the rows that are registered at the moment: 45 when all of them succeeded, fewer when
    // some key types could not be made, and 0 once the slots have been released.
    Int count = 0;
    for (const BasicEntryRecord& record : g_basicEntryRecords)
        count += record.slot.IsSet() ? 1 : 0;
    return count;
}

// ---------------------------------------------------------------------------------------------------------
// Registration, in this order: the implementation record, the entry type and its definition, the parametric
// entries, the basic entries with their exit routines.
// ---------------------------------------------------------------------------------------------------------

namespace
{

// Within one unit, dynamic initialisation runs in the order of the source, so the position of
// these lines is what produces the order stated above; moving one of them changes it.
ZELVO_DETAIL_STATIC_INIT(InitParametricEntryDefinitions())
AtBinaryExit g_parametricEntriesAtExit{&ReleaseParametricEntryDefinitions};
ZELVO_DETAIL_STATIC_INIT(InitBasicEntryRecords(std::make_integer_sequence<Int, BASIC_ENTRY_COUNT>()))
decltype(MakeBasicEntriesAtExit(std::make_integer_sequence<Int, BASIC_ENTRY_COUNT>())) g_basicEntriesAtExit{};

} // namespace

} // namespace zelvo

// The entries name the registered types and parametric types, so those units go first.
ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr,
                      {zelvo::DataTypeLibInterface::_record, "zelvo/datatypelib.h"},
                      {zelvo::g_dataTypeBuilderRegistryDefinition, "zelvo/registrybase.h"},
                      {zelvo::g_dataTypeRegistryDefinition, "zelvo/datatype.h"},
                      {zelvo::g_parametricTypeRegistryDefinition, "zelvo/registrybase.h"},
                      {zelvo::StringInterface::_record, "zelvo/string.h"},
                      {zelvo::CStringInterface::_record, "zelvo/cstring.h"},
                      {zelvo::UnregisteredDataTypeErrorInterface::_declaration, "zelvo/errortypes.h"},
                      {zelvo::UnsupportedArgumentErrorInterface::_declaration, "zelvo/errortypes.h"},
                      {zelvo::g_cowReferenceTypeDeclaration, "zelvo/parametric_type.h"},
                      {zelvo::g_vecParametricTypeDeclaration, "zelvo/parametric_type.h"},
                      {zelvo::g_colParametricTypeDeclaration, "zelvo/parametric_type.h"},
                      {zelvo::g_sqmatParametricTypeDeclaration, "zelvo/parametric_type.h"},
                      {zelvo::g_matParametricTypeDeclaration, "zelvo/parametric_type.h"},
                      {zelvo::g_boolDeclaration, "zelvo/datatype.h"},
                      {zelvo::g_charDeclaration, "zelvo/datatype.h"},
                      {zelvo::g_intDeclaration, "zelvo/datatype.h"},
                      {zelvo::g_int16Declaration, "zelvo/datatype.h"},
                      {zelvo::g_int32Declaration, "zelvo/datatype.h"},
                      {zelvo::g_int64Declaration, "zelvo/datatype.h"},
                      {zelvo::g_uintDeclaration, "zelvo/datatype.h"},
                      {zelvo::g_uint16Declaration, "zelvo/datatype.h"},
                      {zelvo::g_uint32Declaration, "zelvo/datatype.h"},
                      {zelvo::g_uint64Declaration, "zelvo/datatype.h"},
                      {zelvo::g_floatDeclaration, "zelvo/datatype.h"},
                      {zelvo::g_float32Declaration, "zelvo/datatype.h"},
                      {zelvo::g_float64Declaration, "zelvo/datatype.h"},
                      {zelvo::g_idDeclaration, "zelvo/datatype.h"},
                      {zelvo::g_internedIdDeclaration, "zelvo/datatype.h"},
                      {zelvo::g_dataDeclaration, "zelvo/datatype.h"},
                      {zelvo::g_timeValueDeclaration, "zelvo/datatype.h"},
                      {zelvo::g_bytesValueDeclaration, "zelvo/datatype.h"})
