// What the data type library tests share: a running object system, a parametric type that hands out one instance
// per argument list, and the binding of the named-tuple parametric type declarations to it.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "datatype_support.h"
#include "zelvo/datatypelib.h"
#include "zelvo/entityreference.h"
#include "zelvo/objectsystem.h"
#include "zelvo/parametric_type.h"
#include "zelvo_test/startedobjectsystem.h"

namespace datatypelibtest
{

using zelvotest::Started;

// One static instance record per argument list (the member types), made on first request.
struct FakeParametric
{
    static inline std::mutex mutex;
    static inline int calls = 0;
    static inline std::map<std::vector<const zelvo::DataTypeImpl*>, zelvo::DataTypeImpl> instances;

    static zelvo::Result<zelvo::DataType>
    Instantiate(const zelvo::ParametricType&, zelvo::Block<const zelvo::Member> members, zelvo::Block<const zelvo::Int>)
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++calls;
        std::vector<const zelvo::DataTypeImpl*> key;
        for (const zelvo::Member& member : members)
            key.push_back(member.type.GetPointer());
        auto found = instances.find(key);
        if (found == instances.end())
            found = instances.emplace(key, datatypetest::PlainRecord("test.instance", 8)).first;
        return zelvo::DataType(&found->second);
    }
};

inline constexpr zelvo::ParametricTypeClassTable FAKE_TABLE{{nullptr, &FakeParametric::Instantiate}, {}};
inline const zelvo::ParametricType g_fakeParametricType{&FAKE_TABLE._record, nullptr, nullptr,
                                                        zelvo::Id::FromLiteral("net.zelvo.parametrictype.test")};
// The value a bound parametric type declaration points at: the parametric type object.
inline const zelvo::ParametricType* g_fakeHolder = &g_fakeParametricType;

// The kernel's tuple of the members (and integer arguments), made through the tuple declaration. Its set keys the
// record by the members' addresses and keeps it until the object system shuts down: members must outlive that.
inline zelvo::Result<zelvo::DataType> MakeTuple(zelvo::Block<const zelvo::Member> members,
                                                zelvo::Block<const zelvo::Int> integers = {})
{
    const zelvo::ParametricType* tuples = zelvo::GetParametricType(zelvo::g_tupleParametricTypeDeclaration);
    if (!tuples)
        return zelvo::CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "no tuple parametric type");
    return tuples->Instantiate(members, integers);
}

// While it lives, the tuple and container declarations resolve to the fake parametric type.
class BoundNamedTupleTypes
{
public:
    explicit BoundNamedTupleTypes(void* holder = &g_fakeHolder)
        : _tuple(zelvo::g_tupleParametricTypeDeclaration.LoadReference()),
          _container(zelvo::g_containerParametricTypeDeclaration.LoadReference())
    {
        zelvo::EntityReference::Bind(zelvo::g_tupleParametricTypeDeclaration, holder);
        zelvo::EntityReference::Bind(zelvo::g_containerParametricTypeDeclaration, holder);
    }
    // The reference words they had come back.
    ~BoundNamedTupleTypes()
    {
        zelvo::EntityReference::Bind(zelvo::g_tupleParametricTypeDeclaration, _tuple);
        zelvo::EntityReference::Bind(zelvo::g_containerParametricTypeDeclaration, _container);
    }
    BoundNamedTupleTypes(const BoundNamedTupleTypes&) = delete;
    BoundNamedTupleTypes& operator=(const BoundNamedTupleTypes&) = delete;

private:
    void* _tuple;
    void* _container;
};

// The tuple and container declarations answer no parametric type while it lives.
class NoNamedTupleTypes : public BoundNamedTupleTypes
{
public:
    NoNamedTupleTypes() : BoundNamedTupleTypes(zelvo::EntityReference::GetNoParametricTypeSentinel()) {}
};

} // namespace datatypelibtest
