// Making an object of a registered class together with the address of one component's data in it: how the units
// that own a component set up the objects they hand out.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/objectbase.h"
#include "zelvo/result.h"

namespace zelvo
{

// A new object of the registered class classId, with data set to its component's data. An UnresolvedError "The
// class @ is not registered." without the class, an UnexpectedError when the class lacks the component, or the
// class's error.
[[nodiscard]] Result<ObjectRef> PrivateCreateWithComponent(const Id& classId, const ComponentDefinition& component,
                                                           void*& data);

template <typename T>
[[nodiscard]] Result<ObjectRef> CreateWithComponent(const Id& classId, const ComponentDefinition& component, T*& data)
{
    void* at = nullptr;
    Result<ObjectRef> made = PrivateCreateWithComponent(classId, component, at);
    data = static_cast<T*>(at);
    return made;
}

// The UnresolvedError of a class that is not registered: "The class @ is not registered.".
Error ClassNotRegisteredError(const SourceLocation& location, const Id& classId);

} // namespace zelvo
