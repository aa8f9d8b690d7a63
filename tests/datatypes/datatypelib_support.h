// What the data type library tests share: a running object system, the kernel's tuples made through their
// declaration, and the named-tuple parametric type declarations answering none.
#pragma once

#include "datatype_support.h"
#include "zelvo/datatypelib.h"
#include "zelvo/entityreference.h"
#include "zelvo/objectsystem.h"
#include "zelvo/parametric_type.h"
#include "zelvo_test/startedobjectsystem.h"

namespace datatypelibtest
{

using zelvotest::Started;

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

// The tuple and container declarations answer no parametric type while it lives; the words they had come back.
class NoNamedTupleTypes
{
public:
    NoNamedTupleTypes()
        : _tuple(zelvo::g_tupleParametricTypeDeclaration.LoadReference()),
          _container(zelvo::g_containerParametricTypeDeclaration.LoadReference())
    {
        void* none = zelvo::EntityReference::GetNoParametricTypeSentinel();
        zelvo::EntityReference::Bind(zelvo::g_tupleParametricTypeDeclaration, none);
        zelvo::EntityReference::Bind(zelvo::g_containerParametricTypeDeclaration, none);
    }
    ~NoNamedTupleTypes()
    {
        zelvo::EntityReference::Bind(zelvo::g_tupleParametricTypeDeclaration, _tuple);
        zelvo::EntityReference::Bind(zelvo::g_containerParametricTypeDeclaration, _container);
    }
    NoNamedTupleTypes(const NoNamedTupleTypes&) = delete;
    NoNamedTupleTypes& operator=(const NoNamedTupleTypes&) = delete;

private:
    void* _tuple;
    void* _container;
};

} // namespace datatypelibtest
