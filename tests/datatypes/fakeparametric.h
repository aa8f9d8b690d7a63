// A parametric type for the tests of the made types: it keeps one heap instance per argument list (types, names and
// integer arguments), each followed by its link word, which GetInstanceData hands out. An instance is a pointer or
// reference to its one argument, the const form of it, or a tuple of its arguments, as the fake is told. Its reset
// does what the parametric types do at shut-down: instances still referenced go to the leaking-type list, the others
// are destroyed.
#pragma once

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "datatype_support.h"
#include "zelvo/datatypelib.h"
#include "zelvo/entityreference.h"
#include "zelvo/madetypes.h"
#include "zelvo/parametric_type.h"
#include "zelvo/stringconversion.h"

namespace fakeparametric
{

using namespace zelvo;

enum class SHAPE
{
    ELEMENT, // _elementType is the argument
    CONST,   // CONST_QUALIFIED, _underlyingType is the argument
    MEMBERS, // the arguments become the type-argument members
};

// A made instance: the record, the {data, count, capacity} array of member offsets that follows a tuple record, the
// offsets it points at, and its link word.
inline constexpr Int MAX_MEMBERS = 8;
struct Instance
{
    DataTypeImpl type;
    TupleMemberArray offsetArray;
    Int offsets[MAX_MEMBERS];
    void* link;
};

class FakeParametricType
{
public:
    FakeParametricType(const char* name, SHAPE shape, VALUEKIND kind, Int size = 8)
        : _name(name), _shape(shape), _kind(kind), _size(size)
    {
        _table._slots.getId = [](const ParametricType& type) -> const Id& { return type._id; };
        _table._slots.instantiate = &Instantiate;
        _table._slots.isBaseOfOrSameInstance = &IsBaseOfOrSameInstance;
        _table._slots.convertFrom = &ConvertFrom;
        _table._slots.parseArguments = &ParseArguments;
        _table._slots.initInstance = &InitInstance;
        _table._slots.getInstanceData = &GetInstanceData;
        EXPECT_TRUE(Id::Init(_object._id, _name, false));
        _object._class = &_table._record;
        _holder = &_object;
        std::lock_guard<std::mutex> lock(Mutex());
        Fakes()[&_object] = this;
    }
    ~FakeParametricType()
    {
        Reset();
        std::lock_guard<std::mutex> lock(Mutex());
        Fakes().erase(&_object);
    }
    FakeParametricType(const FakeParametricType&) = delete;
    FakeParametricType& operator=(const FakeParametricType&) = delete;

    const ParametricType& Object() const { return _object; }
    // What a bound declaration points at.
    void* Holder() { return &_holder; }
    Int Made() const { return _made; }
    Int Live() const { return Int(_instances.size()); }
    Int Answer() const { return _baseAnswers; }
    void SetAnswer(Bool answer) { _answer = answer; }
    // From now on ParseArguments reads integers numbers and then types members (ParseMember), separated by ",",
    // and instantiates them; it leaves the position after the last one. Without a form it reads nothing.
    void SetArgumentForm(Int integers, Int types)
    {
        _integerArguments = integers;
        _typeArguments = types;
    }
    // The texts ParseArguments was given, in order.
    std::vector<std::string> ArgumentTexts() const
    {
        std::lock_guard<std::mutex> lock(Mutex());
        return _argumentTexts;
    }

    Result<DataType> Get(Block<const Member> members, Block<const Int> integers = {})
    {
        return Instantiate(_object, members, integers);
    }
    Result<DataType> Get(const DataType& argument)
    {
        const Member member{argument, {}};
        return Get(Block<const Member>(&member, 1));
    }

    // The parametric types' reset at shut-down: unreferenced instances are destroyed (which may leave others
    // unreferenced), the ones still referenced afterwards go to the leaking-type list.
    void Reset()
    {
        std::map<Key, Instance*> instances;
        {
            std::lock_guard<std::mutex> lock(Mutex());
            instances.swap(_instances);
        }
        for (Bool progress = true; progress;)
        {
            progress = false;
            for (auto at = instances.begin(); at != instances.end();)
            {
                Instance* instance = at->second;
                if (datatypetest::CountWord(&instance->type) >= REFERENCE_ONE)
                {
                    ++at;
                    continue;
                }
                at = instances.erase(at);
                InitInstance(_object, instance->type);
                HookFree(instance);
                progress = true;
            }
        }
        for (auto& [key, instance] : instances)
            DataTypeLib::AddLeakingInstantiatedType(&instance->type);
    }

private:
    using Key = std::tuple<std::vector<const DataTypeImpl*>, std::vector<std::string>, std::vector<Int>>;

    static std::mutex& Mutex()
    {
        static std::mutex mutex;
        return mutex;
    }
    static std::map<const ParametricType*, FakeParametricType*>& Fakes()
    {
        static std::map<const ParametricType*, FakeParametricType*> fakes;
        return fakes;
    }
    static FakeParametricType* Of(const ParametricType& type)
    {
        std::lock_guard<std::mutex> lock(Mutex());
        auto found = Fakes().find(&type);
        return found == Fakes().end() ? nullptr : found->second;
    }

    static Result<DataType> Instantiate(const ParametricType& type, Block<const Member> members,
                                        Block<const Int> integers)
    {
        FakeParametricType* fake = Of(type);
        if (!fake)
            return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "unknown fake");
        if (fake->_shape != SHAPE::MEMBERS && (members.GetCount() != 1 || !members[0].type))
            return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "one argument");
        if (members.GetCount() > MAX_MEMBERS)
            return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "too many members");
        Key key;
        // The integer arguments first, then the members.
        std::string id = std::string(fake->_name) + "<";
        for (Int value : integers)
        {
            std::get<2>(key).push_back(value);
            id += (std::get<2>(key).size() > 1 ? "," : "") + std::to_string(value);
        }
        for (Int i = 0; i < members.GetCount(); ++i)
        {
            std::get<0>(key).push_back(members[i].type.GetPointer());
            std::string name = members[i].name.IsEmpty() ? "" : members[i].name.GetText();
            std::get<1>(key).push_back(name);
            id +=
                (i || integers.GetCount() ? "," : "") + std::string(DataTypeImpl::NameOf(members[i].type.GetPointer()));
            if (!name.empty())
                id += " " + name;
        }
        id += ">";
        std::lock_guard<std::mutex> lock(Mutex());
        auto found = fake->_instances.find(key);
        if (found != fake->_instances.end())
            return DataType(&found->second->type);
        Instance* instance = fake->Make(id, members, integers);
        if (!instance)
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        fake->_instances[key] = instance;
        ++fake->_made;
        return DataType(&instance->type);
    }

    Instance* Make(const std::string& id, Block<const Member> members, Block<const Int> integers)
    {
        auto* instance = static_cast<Instance*>(HookAlloc(Int(sizeof(Instance)), true, nullptr));
        if (!instance)
            return nullptr;
        new (instance) Instance{};
        DataTypeImpl pattern = datatypetest::PlainRecord("pattern", 8);
        DataTypeImpl& type = instance->type;
        std::memcpy(static_cast<void*>(&type._construct), static_cast<const void*>(&pattern._construct),
                    sizeof(DataTypeImpl) - offsetof(DataTypeImpl, _construct));
        // Memory failures fail the instantiation, as the real types do.
        if (!Id::Init(type._id, id.c_str(), Int(id.size()), true))
        {
            HookFree(instance);
            return nullptr;
        }
        type._size = _size;
        type._alignment = 8;
        type._valueKind = _kind;
        type._parametricType = &_object;
        switch (_shape)
        {
        case SHAPE::ELEMENT:
            type._elementType = members[0].type;
            type._valueKind = type._valueKind | VALUEKIND::ELEMENT_TYPE_AS_ARG;
            break;
        case SHAPE::CONST:
            type._underlyingType = members[0].type;
            type._size = members[0].type->_size;
            type._valueKind = type._valueKind | VALUEKIND::CONST_QUALIFIED;
            break;
        case SHAPE::MEMBERS:
        {
            Result<TypeArguments*> arguments = DataTypeLib::CreateTypeArgumentsFromMembers(members);
            if (!arguments)
            {
                Id::ReleaseText(type._id);
                HookFree(instance);
                return nullptr;
            }
            TypeArguments* record = arguments.GetValue();
            if (integers.GetCount() > 0)
            {
                TypeArgumentIndexTable& table = record->_tables[TYPE_ARGUMENT_INTEGERS];
                table._data = static_cast<UInt64*>(HookAlloc(integers.GetCount() * 8, false, nullptr));
                if (!table._data)
                {
                    ReleaseTypeArguments(record);
                    Id::ReleaseText(type._id);
                    HookFree(instance);
                    return nullptr;
                }
                for (Int i = 0; i < integers.GetCount(); ++i)
                    table._data[i] = UInt64(integers[i]);
                table._count = table._capacity = integers.GetCount();
            }
            DataTypeImpl::SetTypeArguments(type, record);
            type._size = 8 * members.GetCount();
            for (Int i = 0; i < members.GetCount() && i < MAX_MEMBERS; ++i)
                instance->offsets[i] = 8 * i;
            instance->offsetArray = TupleMemberArray{instance->offsets, members.GetCount(), MAX_MEMBERS};
            break;
        }
        }
        return instance;
    }

    static ParsedDataType ParseArguments(const ParametricType& type, const Char* text, Int)
    {
        FakeParametricType* fake = Of(type);
        if (!fake || fake->_integerArguments + fake->_typeArguments == 0)
            return ParsedDataType{CreateFunctionNotImplementedError(ZELVO_SOURCE_LOCATION), DataType(), nullptr};
        {
            std::lock_guard<std::mutex> lock(Mutex());
            fake->_argumentTexts.push_back(text);
        }
        std::vector<Int> integers;
        std::vector<Member> members;
        const Char* pos = text;
        for (Int i = 0; i < fake->_integerArguments + fake->_typeArguments; ++i)
        {
            if (i > 0)
            {
                if (*pos != ',')
                    return ParsedDataType{IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "comma"), DataType(),
                                          nullptr};
                ++pos;
            }
            if (i < fake->_integerArguments)
            {
                ParsedInt number = DataTypeLib::ParseInt(pos);
                if (number.error)
                    return ParsedDataType{std::move(number.error), DataType(), nullptr};
                integers.push_back(Int(number.value));
                pos = number.end;
                continue;
            }
            ParsedMember member = DataTypeLib::ParseMember(pos);
            if (member.error)
                return ParsedDataType{std::move(member.error), DataType(), nullptr};
            members.push_back(std::move(member.member));
            pos = member.end;
        }
        Result<DataType> instance = Instantiate(type, Block<const Member>(members.data(), Int(members.size())),
                                                Block<const Int>(integers.data(), Int(integers.size())));
        if (!instance)
            return ParsedDataType{instance.GetError(), DataType(), nullptr};
        return ParsedDataType{Error(), std::move(instance).GetValue(), pos};
    }

    static void* GetInstanceData(const ParametricType&, const DataTypeImpl& instance)
    {
        return &reinterpret_cast<Instance&>(const_cast<DataTypeImpl&>(instance)).link;
    }

    static void InitInstance(const ParametricType&, DataTypeImpl& instance)
    {
        DataTypeImpl::DestructStatic(instance);
        new (&instance) DataTypeImpl{};
        instance._id = UNINITIALIZED_TYPE_ID;
    }

    static Bool IsBaseOfOrSameInstance(const ParametricType& type, const DataTypeImpl*, const DataTypeImpl*, Int)
    {
        FakeParametricType* fake = Of(type);
        if (!fake)
            return false;
        ++fake->_baseAnswers;
        return fake->_answer;
    }

    static Result<void> ConvertFrom(const ParametricType& type, const DataPtr& destination, const ConstDataPtr&, UInt32)
    {
        String message = FormattedStringToString(FormatText("Type @ doesn't support conversions.", destination._type));
        (void)type;
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, message);
    }

    const char* _name;
    SHAPE _shape;
    VALUEKIND _kind;
    Int _size;
    ParametricTypeClassTable _table{};
    ParametricType _object{};
    const ParametricType* _holder = nullptr;
    std::map<Key, Instance*> _instances;
    Int _made = 0;
    Int _baseAnswers = 0;
    Bool _answer = false;
    Int _integerArguments = 0;
    Int _typeArguments = 0;
    std::vector<std::string> _argumentTexts;
};

// Binds a parametric type declaration to another reference word while it lives; the word it found comes back, so
// that a real declaration answers the real object again.
class Rebound
{
public:
    Rebound(EntityReference& declaration, void* value) : _declaration(declaration), _found(declaration.LoadReference())
    {
        EntityReference::Bind(_declaration, value);
    }
    ~Rebound() { EntityReference::Bind(_declaration, _found); }
    Rebound(const Rebound&) = delete;
    Rebound& operator=(const Rebound&) = delete;

private:
    EntityReference& _declaration;
    void* _found;
};

// The declaration answers the fake.
class Bound : public Rebound
{
public:
    Bound(EntityReference& declaration, FakeParametricType& fake) : Rebound(declaration, fake.Holder()) {}
};

// The declaration is unbound, as before its unit binds it.
class Unbound : public Rebound
{
public:
    explicit Unbound(EntityReference& declaration) : Rebound(declaration, nullptr) {}
};

} // namespace fakeparametric
