// Generic functions: objects of the function interface net.zelvo.interface.function, which have a function type,
// are invoked with a results tuple and may hold a constant; and the static interface net.zelvo.interface.functionlib
// that makes the kernel's two kinds of them: constant functions (compact classes for trivially copyable values of 1,
// 4, 8, 12, 16, 24 and 32 bytes, a generic class holding a zelvo::Data for everything else) and wrapper functions,
// which call a plain function with user data they own.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/block.h"
#include "zelvo/datatype.h"
#include "zelvo/internedid.h"
#include "zelvo/objectbase.h"
#include "zelvo/registration.h"
#include "zelvo/result.h"

namespace zelvo
{

// The results of a call: a virtual tuple object and the two of its operations that functions use, its member
// list and the place of a member's value.
struct FunctionResults
{
    void* tuple = nullptr;
    Block<const Member> (*getTupleMembers)(const void* tuple) = nullptr;
    void* (*getMemberPointer)(const void* tuple, Int index) = nullptr;
};

// The constant of a function: its type (counted) and the address of the value; both null without a constant.
struct FunctionConstant
{
    DataType type;
    const void* value = nullptr;
};

// The function interface; every method takes the component's this-pointer first. Both Invoke slots do the same.
#define ZELVO_FUNCTION_METHODS(METHOD)                                                                                 \
    METHOD(GetFunctionType, 0, "", const ::zelvo::DataType&(const void*))                                              \
    METHOD(Invoke, 0, "", ::zelvo::Result<void>(const void*, const ::zelvo::FunctionResults&, const void*))            \
    METHOD(InvokeOther, 0, "", ::zelvo::Result<void>(const void*, const ::zelvo::FunctionResults&, const void*))       \
    METHOD(GetConstantValue, 0, "", ::zelvo::FunctionConstant(const void*))

// "net.zelvo.interface.function"
ZELVO_INTERFACE(FunctionInterface, ZELVO_FUNCTION_METHODS);

// Calls on a function object through its class's table; an object whose class lacks the interface answers the
// unsupported-operation form of each (an IllegalArgumentError, a null type, no constant).
namespace FunctionObject
{
const DataType& GetFunctionType(const ObjectRef& function);
[[nodiscard]] Result<void> Invoke(const ObjectRef& function, const FunctionResults& results, const void* arguments);
FunctionConstant GetConstantValue(const ObjectRef& function);
} // namespace FunctionObject

// What a wrapper function calls: its user data, the results and the arguments.
using WrapperInvokeFunction = Result<void> (*)(void* userData, const FunctionResults& results, const void* arguments);
// Called with the user data before the wrapper frees it through the System allocator.
using WrapperCleanupFunction = void (*)(void* userData);

#define ZELVO_FUNCTIONLIB_METHODS(METHOD)                                                                              \
    METHOD(CreateConstantFunction, 0, "",                                                                              \
           ::zelvo::Result<::zelvo::ObjectRef>(const ::zelvo::InternedId&, const ::zelvo::DataType&,                   \
                                               const ::zelvo::ConstDataPtr&))                                          \
    METHOD(PrivateCreateWrapper, 0, "",                                                                                \
           ::zelvo::Result<::zelvo::ObjectRef>(void*, const ::zelvo::DataType&, ::zelvo::WrapperCleanupFunction,       \
                                               ::zelvo::WrapperInvokeFunction))

// "net.zelvo.interface.functionlib": CreateConstantFunction (name of the result member, declared type of the
// constant, the value) and PrivateCreateWrapper (user data from the System allocator, owned by the wrapper from
// the call on, also when the call fails; function type; clean-up; invoke).
ZELVO_STATIC_INTERFACE(FunctionLib, ZELVO_FUNCTIONLIB_METHODS);

// The data type of a strong reference to a const function object (made on first use; the unregistered-data-type
// error while the function interface has no data type).
[[nodiscard]] Result<DataType> GetDataTypeOfFunctionRef();
// The function type of a result tuple type and an argument tuple type, from the function parametric type (null:
// the one "net.zelvo.parametrictype.function" names).
[[nodiscard]] Result<DataType> InstantiateFunctionType(const ParametricType* functionType, const DataType& results,
                                                       const DataType& arguments);


} // namespace zelvo
