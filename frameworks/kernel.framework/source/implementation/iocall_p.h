// The call of an object's entry of an interface slot, shared by the stream, browse and connection references: a
// null object, or one whose class lacks the slot, answers the fallback.
#pragma once

#include "zelvo/errorbase.h"
#include "zelvo/objectbase.h"
#include "zelvo/sourcelocation.h"

namespace zelvo::iocall
{

template <typename FN> FN FindSlot(const void* object, const InterfaceDeclaration& interface, Int index, Char*& at)
{
    if (!object)
        return nullptr;
    const MethodEntry* entry = GetObjectMethodEntry(object, interface, index);
    if (!entry || !entry->function)
        return nullptr;
    at = const_cast<Char*>(static_cast<const Char*>(object)) + entry->adjustment;
    return MethodFunction<FN>(*entry);
}

template <typename F> const void* Fn(F function)
{
    return reinterpret_cast<const void*>(function);
}

// The default of an operation a class does not implement (no message).
inline Error NotImplemented(const SourceLocation& location = ZELVO_SOURCE_LOCATION)
{
    return CreateFunctionNotImplementedError(location);
}

// The error of a call on a null reference.
inline Error NullReturn()
{
    return PrivateGetNullReturnError(0);
}

// The object a method of a component without data was called for (the self-pointer word its this-pointer
// addresses).
inline void* SelfOf(const void* at)
{
    return *static_cast<void* const*>(at);
}

} // namespace zelvo::iocall

// Returns the slot's answer for OBJECT, or FALLBACK without the slot.
#define ZELVO_IO_CALL(INTERFACE, NAME, OBJECT, FALLBACK, ...)                                                          \
    do                                                                                                                 \
    {                                                                                                                  \
        ::zelvo::Char* at_ = nullptr;                                                                                  \
        auto function_ = ::zelvo::iocall::FindSlot<INTERFACE::NAME##Fn>(OBJECT, INTERFACE::_declaration,               \
                                                                         INTERFACE::NAME, at_);                        \
        if (!function_)                                                                                                \
            return FALLBACK;                                                                                           \
        return function_(at_ __VA_OPT__(, ) __VA_ARGS__);                                                              \
    } while (false)
