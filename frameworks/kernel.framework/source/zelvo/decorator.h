// Decorators: objects that stand in front of another object, the decorated object, and forward to it what they do
// not handle themselves. The three decorator interfaces, the two ready-made components a class lists to become a
// decorator (the eager one holds a strong reference to the decorated object, the weak one a weak reference that
// the weak-reference services clear when the object dies) and the reference handles of the interfaces.
//
// Components that come after a decorator component in a class override further methods and reach the decorated
// object through PrivateGetDecoratedObject. Both components forward the object interface's ToString.
//
// Threads: the eager decorator's field is plain, so setting and reading it concurrently must be serialized by the
// caller. The weak decorator's slot is guarded by its bit-0 lock while a reader turns it into a strong reference,
// so a concurrent death of the decorated object either leaves the reader a live reference or gives null.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/objectbase.h"
#include "zelvo/result.h"
#include "zelvo/weakrefservices.h"

namespace zelvo
{

// ---------------------------------------------------------------------------------------------------------
// The interfaces
// ---------------------------------------------------------------------------------------------------------

// "net.zelvo.interface.decorator", base "net.zelvo.interface.object".
#define ZELVO_DECORATOR_METHODS(METHOD)                                                                                \
    METHOD(PrivateGetDecoratedObject, 0, "PrivateGetDecoratedObject@af35215710ef97fe", ::zelvo::ObjectRef(const void*))

// "net.zelvo.interface.eagerdecorator", base "net.zelvo.interface.decorator": set by copying a reference, or by
// taking it over (the source is null afterwards).
#define ZELVO_EAGERDECORATOR_METHODS(METHOD)                                                                           \
    METHOD(PrivateSetDecoratedObject, 0, "PrivateSetDecoratedObject@61f66edbfd40892f",                                 \
           ::zelvo::Result<void>(void*, const ::zelvo::ObjectRef&))                                                    \
    METHOD(PrivateMoveDecoratedObject, 0, "PrivateSetDecoratedObject@aeb633506d50d1d8",                                \
           ::zelvo::Result<void>(void*, ::zelvo::ObjectRef&&))

// "net.zelvo.interface.weakdecorator", base "net.zelvo.interface.decorator".
#define ZELVO_WEAKDECORATOR_METHODS(METHOD)                                                                            \
    METHOD(PrivateSetDecoratedObject, 0, "PrivateSetDecoratedObject@61f66edbfd40892f",                                 \
           ::zelvo::Result<void>(void*, const ::zelvo::ObjectRef&))

ZELVO_INTERFACE(DecoratorInterface, ZELVO_DECORATOR_METHODS);
ZELVO_INTERFACE(EagerDecoratorInterface, ZELVO_EAGERDECORATOR_METHODS);
ZELVO_INTERFACE(WeakDecoratorInterface, ZELVO_WEAKDECORATOR_METHODS);

// ---------------------------------------------------------------------------------------------------------
// The components
// ---------------------------------------------------------------------------------------------------------

// The data of both components: 16 bytes, the self pointer first (the class model writes it).
struct EagerDecoratorData
{
    void* self = nullptr;
    // The decorated object, holding one reference, or null.
    void* decorated = nullptr;
};
struct WeakDecoratorData
{
    void* self = nullptr;
    // Registered with the weak-reference services while it points at an object.
    WeakRef decorated;
};
static_assert(sizeof(EagerDecoratorData) == 16 && sizeof(WeakDecoratorData) == 16, "a self pointer and one word");

// "net.zelvo.component.eagerdecorator" (interface net.zelvo.interface.eagerdecorator, 176 table bytes) and
// "net.zelvo.component.weakdecorator" (net.zelvo.interface.weakdecorator, 160 table bytes).
extern constinit ComponentDefinition g_eagerDecoratorComponent;
extern constinit ComponentDefinition g_weakDecoratorComponent;

// The bind functions: with a save area, the object interface's table (8 entries), the decorator table (1) and
// the eager (2) or weak (1) decorator table are copied there one after another first; then ToString, the getter
// and the setters are written with the offset as their adjustment. False when a table cannot be had.
Bool BindEagerDecorator(void* target, Int offset, void* saveArea);
Bool BindWeakDecorator(void* target, Int offset, void* saveArea);

// ---------------------------------------------------------------------------------------------------------
// Calls and handles
// ---------------------------------------------------------------------------------------------------------

// The decorated object of a decorator (a new reference), or null: also for a null object and for an object whose
// class does not implement the decorator interface.
ObjectRef PrivateGetDecoratedObject(const void* decorator);

// A reference to an object that implements net.zelvo.interface.decorator ("zelvo::DecoratorRef").
class DecoratorRef : public ObjectRef
{
public:
    DecoratorRef() = default;
    DecoratorRef(std::nullptr_t) {}
    explicit DecoratorRef(const ObjectRef& object) : ObjectRef(object) {}
    explicit DecoratorRef(ObjectRef&& object) : ObjectRef(std::move(object)) {}

    // The decorated object, or null (also for a null handle or an object that is no decorator).
    ObjectRef GetDecoratedObject() const { return PrivateGetDecoratedObject(GetPointer()); }
};

// A reference to an eager decorator ("zelvo::EagerDecoratorRef").
class EagerDecoratorRef : public DecoratorRef
{
public:
    EagerDecoratorRef() = default;
    EagerDecoratorRef(std::nullptr_t) {}
    explicit EagerDecoratorRef(const ObjectRef& object) : DecoratorRef(object) {}
    explicit EagerDecoratorRef(ObjectRef&& object) : DecoratorRef(std::move(object)) {}

    // The decorator holds a reference to object afterwards and has released the one it held. A NullptrError for a
    // null handle, an IllegalArgumentError for an object that is no eager decorator or for the decorator itself.
    [[nodiscard]] Result<void> SetDecoratedObject(const ObjectRef& object) const;
    // The same, taking over the reference of object (null afterwards, unless the call fails).
    [[nodiscard]] Result<void> SetDecoratedObject(ObjectRef&& object) const;
};

// A reference to a weak decorator ("zelvo::WeakDecoratorRef").
class WeakDecoratorRef : public DecoratorRef
{
public:
    WeakDecoratorRef() = default;
    WeakDecoratorRef(std::nullptr_t) {}
    explicit WeakDecoratorRef(const ObjectRef& object) : DecoratorRef(object) {}
    explicit WeakDecoratorRef(ObjectRef&& object) : DecoratorRef(std::move(object)) {}

    // Points the decorator's weak slot at object (null clears it). A NullptrError for a null handle, an
    // IllegalArgumentError for an object that is no weak decorator, the OutOfMemoryError of the registration.
    [[nodiscard]] Result<void> SetDecoratedObject(const ObjectRef& object) const;
};

} // namespace zelvo
