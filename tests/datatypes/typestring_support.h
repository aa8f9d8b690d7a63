// What the type-string tests share: the object system running with recording fakes bound to the parametric types
// that are not built yet (tuple, container, array, basearray, optional, result and the two array containers), fakes of
// recursivecontainer and vec for the tests that register them, and the text of a parse result.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "datatypelib_support.h"
#include "fakeparametric.h"
#include "zelvo/dataregistration.h"
#include "zelvo/datatypelib.h"
#include "zelvo/parametric_type.h"
#include "zelvo/registrybase.h"

namespace typestringtest
{

using namespace zelvo;
using fakeparametric::Bound;
using fakeparametric::FakeParametricType;
using fakeparametric::SHAPE;

// The fakes and their bindings; the fakes go after the object system, which releases what it holds of them.
struct Fakes
{
    FakeParametricType tuple{"net.zelvo.parametrictype.tuple", SHAPE::MEMBERS, VALUEKIND::TUPLE};
    FakeParametricType container{"net.zelvo.parametrictype.container", SHAPE::MEMBERS, VALUEKIND::CONTAINER};
    FakeParametricType array{"net.zelvo.parametrictype.array", SHAPE::ELEMENT, VALUEKIND::ARRAY};
    FakeParametricType baseArray{"net.zelvo.parametrictype.basearray", SHAPE::ELEMENT, VALUEKIND::BASEARRAY};
    FakeParametricType optional{"net.zelvo.parametrictype.optional", SHAPE::ELEMENT, VALUEKIND::NONE};
    FakeParametricType result{"net.zelvo.parametrictype.result", SHAPE::ELEMENT, VALUEKIND::RESULT};
    FakeParametricType staticArrayContainer{"net.zelvo.parametrictype.staticarraycontainer", SHAPE::ELEMENT,
                                            VALUEKIND::STATIC_ARRAY_CONTAINER};
    FakeParametricType arrayContainer{"net.zelvo.parametrictype.arraycontainer", SHAPE::ELEMENT,
                                      VALUEKIND::ARRAY_CONTAINER};
    // Reached by its id once a test registers it: "<N,type>".
    // Under an id of its own: the kernel registers the real vec.
    FakeParametricType vec{"net.zelvo.parametrictype.fakevec", SHAPE::MEMBERS, VALUEKIND::NONE};
    Fakes() { vec.SetArgumentForm(1, 1); }
};

// Members go in reverse: the bindings first, then the object system, then the fakes.
class TypeStringEnvironment
{
public:
    TypeStringEnvironment()
        : _fakes(std::make_unique<Fakes>()), _started(std::make_unique<zelvotest::Started>()),
          _tuple(g_tupleParametricTypeDeclaration, _fakes->tuple),
          _container(g_containerParametricTypeDeclaration, _fakes->container),
          _array(g_arrayTypeDeclaration, _fakes->array), _baseArray(g_baseArrayTypeDeclaration, _fakes->baseArray),
          _optional(g_optionalTypeDeclaration, _fakes->optional), _result(g_resultTypeDeclaration, _fakes->result),
          _staticArrayContainer(g_staticArrayContainerTypeDeclaration, _fakes->staticArrayContainer),
          _arrayContainer(g_arrayContainerTypeDeclaration, _fakes->arrayContainer)
    {
    }
    bool Ok() const { return _started->Ok(); }
    Fakes& GetFakes() { return *_fakes; }

private:
    std::unique_ptr<Fakes> _fakes;
    std::unique_ptr<zelvotest::Started> _started;
    Bound _tuple;
    Bound _container;
    Bound _array;
    Bound _baseArray;
    Bound _optional;
    Bound _result;
    Bound _staticArrayContainer;
    Bound _arrayContainer;
};

// The registry entry of a type under another key, or of a parametric type under its id, while it lives.
class Registered
{
public:
    Registered(const Id& registryId, const std::string& key, const DataType& type)
    {
        DataType copy = type;
        Register(registryId, key, ForwardingDataPtr::Move(*GetDataTypeType(), copy));
    }
    explicit Registered(const FakeParametricType& fake)
    {
        const ParametricType* object = &fake.Object();
        const Id& id = object->_id;
        Register(PARAMETRIC_TYPE_REGISTRY_ID, std::string(id.GetText(), size_t(id.GetLength())),
                 ForwardingDataPtr::Move(*DataTypeLib::GetParametricTypeType(), object));
    }

private:
    void Register(const Id& registryId, const std::string& key, const ForwardingDataPtr& value)
    {
        Id id;
        EXPECT_TRUE(Id::Init(id, key.c_str(), true));
        Result<RegistrationHandle> handle = RegistryImpl::Register(RegistryImpl::Find(registryId), id, value);
        Id::ReleaseText(id);
        EXPECT_TRUE(handle) << key;
        if (handle)
            _handle = std::move(handle).GetValue();
    }

    RegistrationHandle _handle;
};

inline std::string IdOf(const DataType& type)
{
    return type ? std::string(type->_id.GetText(), size_t(type->_id.GetLength())) : std::string("null");
}

inline std::string MessageOf(const Error& error)
{
    const char* message = error ? GetErrorMessage(error) : nullptr;
    return message ? message : "";
}

} // namespace typestringtest
