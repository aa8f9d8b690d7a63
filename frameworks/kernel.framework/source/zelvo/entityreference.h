// EntityReference: the declaration record of a used entity, bound to its definition when the defining module is
// registered and read through its reference word; and CallInitializer, the way into the binary record's
// initializer hook.
#pragma once

#include <atomic>

#include "zelvo/registration.h"

namespace zelvo
{

// A declaration record and its reference word, the address of the bound value (for a DATATYPE declaration a
// zelvo::DataType, for a parametric type the object, for an error class the error object), null until bound.
struct EntityReference : EntityBase
{
    void* _reference = nullptr;

    // The bound value, binding on first use (callers on hot paths read the word inline; this does that too).
    void* GetValue(void* defaultValue = nullptr)
    {
        if (void* value = LoadReference())
            return value;
        return ResolveValue(*this, defaultValue);
    }

    void* LoadReference() const
    {
        return std::atomic_ref<void*>(const_cast<void*&>(_reference)).load(std::memory_order_acquire);
    }

    // Binds the declaration by its id through the initializer hook of its own binary record, once, and answers
    // the reference word. Concurrent first readers wait for the one binding in progress; a binding that the
    // hook started for this very declaration (a cycle) answers as unbound. While unbound: a DATATYPE
    // declaration answers the address of the invalid data type, a parametric type declaration (a DECLARATION
    // under "net.zelvo.parametrictype.") the address of a value holding no parametric type, any other kind
    // defaultValue. Nothing is cached then, so a later call tries again.
    static void* ResolveValue(EntityReference& declaration, void* defaultValue = nullptr);

    // Publishes the bound value (what an initializer hook does when it binds the declaration).
    static void Bind(EntityReference& declaration, void* value)
    {
        std::atomic_ref<void*>(declaration._reference).store(value, std::memory_order_release);
    }

    // The static value sentinels of this binary. The invalid data type is one zelvo::DataType handle word that
    // the data type library fills; the empty parametric type holder is a word that stays null.
    static void** GetInvalidDataTypeSentinel();
    static void** GetNoParametricTypeSentinel();
};

// Calls the initializer hook of the entity's binary record so that the entity is initialized (bound) before
// use; for a component the argument is the class that adds it. Without a hook: the line
// "Assertion failed: g_zelvo.GetInitializer()" and the unresolved error.
Result<void> CallInitializer(EntityBase& entity, void* argument);

} // namespace zelvo
