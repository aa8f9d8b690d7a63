// Decorators: the three decorator interfaces with their definitions, the eager and the weak decorator component
// (data operations, bind functions, the forwarding ToString, the getter and the setters) and the handles.
#include "zelvo/decorator.h"

#include <cstring>
#include <new>
#include <utility>

#include "zelvo/errorbase.h"
#include "zelvo/module.h"
#include "zelvo/output.h"
#include "zelvo/refcount.h"
#include "zelvo/registration.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/string.h"

namespace zelvo
{

namespace
{

SourceLocation Here(Int line)
{
    return SourceLocation{__FILE__, line, nullptr};
}

// Turns a function pointer into the untyped form the method tables below store. The signature is
// lost here, so each caller has to get it back through MethodFunction with the matching function
// type.
template <typename F> const void* Fn(F function)
{
    return reinterpret_cast<const void*>(function);
}

// Decorators may be chained, and a chain may close on itself; deeper forwarding than this is cut off with the
// null string instead of running the stack out.
constexpr Int FORWARDING_DEPTH_LIMIT = 256;
// Counted per thread, so a deep chain on one thread doesn't shorten the forwarding on another.
thread_local Int t_forwardingDepth = 0;

// Counts one level of forwarding for as long as it lives. The destructor takes the level back on
// every way out of the scope, early returns included.
struct ForwardingDepth
{
    ForwardingDepth() { ++t_forwardingDepth; }
    ~ForwardingDepth() { --t_forwardingDepth; }
    // A copy would run the destructor twice for one increment and leave the count too low.
    ForwardingDepth(const ForwardingDepth&) = delete;
    ForwardingDepth& operator=(const ForwardingDepth&) = delete;
    // The current level is already counted when this is asked: the 256th nested call still
    // forwards (256 > 256 is false), the 257th gets the null string.
    Bool TooDeep() const { return t_forwardingDepth > FORWARDING_DEPTH_LIMIT; }
};

// The object's own ToString, or the null string when its class has none.
String ForwardToString(const void* object, const FormatStatement* format)
{
    // Has to stand before the check, because the check counts this call too. A chain recurses
    // through here: the ToString found below may be EagerToString or WeakToString, which call this
    // function again.
    ForwardingDepth depth;
    if (depth.TooDeep())
        return String();
    const MethodEntry* entry = GetObjectMethodEntry(object, ObjectInterface::_declaration, ObjectInterface::ToString);
    if (!entry || !entry->function)
        return String();
    // The method expects the address of its component's data, not the start of the object; the
    // entry's adjustment is the distance between the two.
    return MethodFunction<ObjectInterface::ToStringFn>(*entry)(static_cast<const Char*>(object) + entry->adjustment,
                                                               format);
}

// ---------------------------------------------------------------------------------------------------------
// The eager decorator
// ---------------------------------------------------------------------------------------------------------

EagerDecoratorData& EagerOf(void* self)
{
    // Works without any offset because callers have already applied the entry's adjustment, so
    // self is the component's data itself.
    return *static_cast<EagerDecoratorData*>(self);
}

const EagerDecoratorData& EagerOf(const void* self)
{
    return *static_cast<const EagerDecoratorData*>(self);
}

String EagerToString(const void* self, const FormatStatement* format)
{
    const void* decorated = EagerOf(self).decorated;
    // A decorator without an object has no text of its own and yields the null string.
    return decorated ? ForwardToString(decorated, format) : String();
}

ObjectRef EagerGetDecoratedObject(const void* self)
{
    // The caller gets a reference of its own and may keep the object after the decorator has
    // changed or gone.
    return ObjectRef::Share(EagerOf(self).decorated);
}

Error SelfDecorationError(Int line)
{
    return IllegalArgumentErrorWithMessage(Here(line), "A decorator can't decorate itself.");
}

Result<void> EagerSetDecoratedObject(void* self, const ObjectRef& object)
{
    EagerDecoratorData& data = EagerOf(self);
    void* next = object.GetPointer();
    // The same object again, or null over null, leaves the reference counts untouched.
    if (next == data.decorated)
        return OK;
    // The decorator would hold itself: a reference that nothing could ever release.
    if (next && next == data.self)
        return SelfDecorationError(__LINE__);
    // The new reference is taken before the old one is dropped, since the old object may hold the
    // last other reference to the new one. Replacing A (count 1) by B (count 1) gives B 2 first,
    // then A 0.
    if (next)
        AddReference(next);
    // The field holds the new pointer before the release runs, so code triggered by the old
    // object's destruction that reads this decorator doesn't meet a dying object.
    PrivateReleaseObject(std::exchange(data.decorated, next));
    return OK;
}

Result<void> EagerMoveDecoratedObject(void* self, ObjectRef&& object)
{
    EagerDecoratorData& data = EagerOf(self);
    // The argument may be the field itself seen as a handle. Disconnecting it would empty the
    // field, so there is nothing to move.
    if (static_cast<void*>(&object) == static_cast<void*>(&data.decorated))
        return OK;
    // Tested before the disconnect, so a rejected move leaves the caller's reference in place.
    if (object.GetPointer() && object.GetPointer() == data.self)
        return SelfDecorationError(__LINE__);
    // Taken first and released last, so that a source that holds the only reference to the old object still
    // sees it alive until the field changed.
    void* next = object.Disconnect();
    // No test for an equal pointer is needed. If source and field refer to the same object, the
    // count is at least 2: the field takes over the source's reference and the release drops the
    // field's old one, 2 to 1.
    PrivateReleaseObject(std::exchange(data.decorated, next));
    return OK;
}

void EagerConstruct(void* data)
{
    new (data) EagerDecoratorData();
}

void EagerDestruct(void* data)
{
    // The field is nulled before the release, so a call back into this component during the
    // release finds no decorated object.
    PrivateReleaseObject(std::exchange(EagerOf(data).decorated, nullptr));
}

// The copy refers to the same decorated object; the object itself isn't cloned. The self field
// isn't taken over, as it belongs to each decorator separately.
Result<void> EagerCopyFrom(void* destination, const void* source, const ComponentDefinition&)
{
    void* next = EagerOf(source).decorated;
    EagerDecoratorData& target = EagerOf(destination);
    // Also covers copying a component onto itself, where both fields are the same.
    if (next == target.decorated)
        return OK;
    if (next)
        AddReference(next);
    PrivateReleaseObject(std::exchange(target.decorated, next));
    return OK;
}

// ---------------------------------------------------------------------------------------------------------
// The weak decorator
// ---------------------------------------------------------------------------------------------------------

WeakDecoratorData& WeakOf(void* self)
{
    return *static_cast<WeakDecoratorData*>(self);
}

const WeakDecoratorData& WeakOf(const void* self)
{
    return *static_cast<const WeakDecoratorData*>(self);
}

String WeakToString(const void* self, const FormatStatement* format)
{
    // A strong reference only while the object still lives; the reference keeps it alive during the call.
    ObjectRef alive = ObjectRef::Adopt(PrivateLoadLockedRef(WeakOf(self).decorated));
    return alive ? ForwardToString(alive.GetPointer(), format) : String();
}

ObjectRef WeakGetDecoratedObject(const void* self)
{
    // Empty when the object is already gone or was never set. Otherwise the caller holds a strong
    // reference, which keeps the object alive until the caller drops it.
    return ObjectRef::Adopt(PrivateLoadLockedRef(WeakOf(self).decorated));
}

// There is no self test as in the eager setters, because a weak reference keeps nothing alive and
// so can't form an ownership cycle. A ToString that runs in a circle is ended by the depth limit.
Result<void> WeakSetDecoratedObject(void* self, const ObjectRef& object)
{
    // Clears (and so unregisters) the slot first; a null object only clears it.
    return WeakRefServices::AddWeakReference(WeakOf(self).decorated, object.GetPointer());
}

void WeakConstruct(void* data)
{
    new (data) WeakDecoratorData();
}

void WeakDestruct(void* data)
{
    // The data was built by placement new, so its destructor is called by hand; it takes the weak
    // reference down before the memory goes away.
    WeakOf(data).~WeakDecoratorData();
}

Result<void> WeakCopyFrom(void* destination, const void* source, const ComponentDefinition&)
{
    // Has to come before the reset, which would otherwise clear the very reference that is to be
    // copied.
    if (destination == source)
        return OK;
    WeakRef& target = WeakOf(destination).decorated;
    target.Reset();
    // The weak reference is copied through its own function and not bytewise, since each slot is
    // registered separately.
    return target.CopyFrom(WeakOf(source).decorated);
}

// ---------------------------------------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------------------------------------

Result<void> Succeed(void*)
{
    return OK;
}

Result<void> SucceedForComponent(ComponentDefinition&)
{
    return OK;
}

Result<void> DescribeNothing(void*)
{
    return OK;
}

// Only ToString of the object interface; its other methods stay with the components before.
const void* const g_eagerObjectFunctions[] = {
    Fn(&EagerToString), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const void* const g_eagerDecoratorFunctions[] = {Fn(&EagerGetDecoratedObject)};
// The position in this table is the method index: set first, move second. It has to agree with the
// indices the EagerDecoratorRef setters look up.
const void* const g_eagerSetterFunctions[] = {Fn(&EagerSetDecoratedObject), Fn(&EagerMoveDecoratedObject)};
// The last number of each row is the length of its function table. A method added to a table needs
// this number changed, and the table size in bytes further down as well.
const ComponentMethods g_eagerMethods[] = {
    {&ObjectInterface::_declaration, g_eagerObjectFunctions, 8},
    {&DecoratorInterface::_declaration, g_eagerDecoratorFunctions, 1},
    {&EagerDecoratorInterface::_declaration, g_eagerSetterFunctions, 2},
};

const void* const g_weakObjectFunctions[] = {Fn(&WeakToString), nullptr, nullptr, nullptr,
                                             nullptr,           nullptr, nullptr, nullptr};
// Position 0 serves PrivateGetDecoratedObject, as in the eager table, so the getter works on
// either kind of decorator.
const void* const g_weakDecoratorFunctions[] = {Fn(&WeakGetDecoratedObject)};
const void* const g_weakSetterFunctions[] = {Fn(&WeakSetDecoratedObject)};
const ComponentMethods g_weakMethods[] = {
    {&ObjectInterface::_declaration, g_weakObjectFunctions, 8},
    {&DecoratorInterface::_declaration, g_weakDecoratorFunctions, 1},
    {&WeakDecoratorInterface::_declaration, g_weakSetterFunctions, 1},
};

// The one-element interface lists the registrations point to (the bases come with the interface).
const EntityBase* const g_eagerInterfaces[] = {&EagerDecoratorInterface::_declaration};
const EntityBase* const g_weakInterfaces[] = {&WeakDecoratorInterface::_declaration};

// Object interface 8 entries, decorator 1, eager 2 or weak 1; 16 bytes each.
constexpr Int EAGER_TABLE_BYTES = 16 * (8 + 1 + 2);
// The eager table comes to 16 * 11 = 176 bytes, the weak one to 16 * 10 = 160, because the weak
// interface has no move setter. The counts are those of g_eagerMethods and g_weakMethods.
constexpr Int WEAK_TABLE_BYTES = 16 * (8 + 1 + 1);

// Fills in what both decorators share; the setup functions below add their own data operations,
// bind function, interface list and table size.
void SetupCommon(ComponentDefinition& component)
{
    component._init = &Succeed;
    component._componentInit = &SucceedForComponent;
    component._describeIO = &DescribeNothing;
    component._interfaceCount = 1;
    // One size and alignment for both data structures. Construction places the structure into a
    // block of this size, so a field added to either of them has to be accounted for here.
    component._size = 16;
    component._alignment = 8;
    component._selfPtrOffset = 0;
}

void SetupEagerDecorator(ComponentDefinition& component)
{
    SetupCommon(component);
    component._construct = &EagerConstruct;
    component._destruct = &EagerDestruct;
    component._copyFrom = &EagerCopyFrom;
    component._bind = &BindEagerDecorator;
    component._interfaces = g_eagerInterfaces;
    component._tableBytes = EAGER_TABLE_BYTES;
}

void SetupWeakDecorator(ComponentDefinition& component)
{
    SetupCommon(component);
    component._construct = &WeakConstruct;
    component._destruct = &WeakDestruct;
    component._copyFrom = &WeakCopyFrom;
    component._bind = &BindWeakDecorator;
    component._interfaces = g_weakInterfaces;
    component._tableBytes = WEAK_TABLE_BYTES;
}

// The entry of a method of the object's class, null when the class has no such entry.
const MethodEntry* EntryOf(const void* object, const InterfaceDeclaration& interface, Int index)
{
    if (!object)
        return nullptr;
    const MethodEntry* entry = GetObjectMethodEntry(object, interface, index);
    // An entry without a function counts as missing, so callers need just one null test before the
    // call.
    return entry && entry->function ? entry : nullptr;
}

Error NotADecorator(const InterfaceDeclaration& interface, Int line)
{
    Char text[160];
    sprintf_safe(text, Int(sizeof(text)), "Object doesn't implement %s.", interface._id.GetText());
    return IllegalArgumentErrorWithMessage(Here(line), text);
}

} // namespace

Bool BindEagerDecorator(void* target, Int offset, void* saveArea)
{
    // The 3 is the number of rows in the method table: object, decorator and setter interface.
    return PrivateBindComponentMethods(target, offset, saveArea, g_eagerMethods, 3);
}

Bool BindWeakDecorator(void* target, Int offset, void* saveArea)
{
    return PrivateBindComponentMethods(target, offset, saveArea, g_weakMethods, 3);
}

// Asks for the common decorator interface, so it serves eager and weak decorators alike. A null
// pointer or an object that is no decorator gives an empty reference instead of an error, unlike
// the setters below.
ObjectRef PrivateGetDecoratedObject(const void* decorator)
{
    const MethodEntry* entry =
        EntryOf(decorator, DecoratorInterface::_declaration, DecoratorInterface::PrivateGetDecoratedObject);
    if (!entry)
        return ObjectRef();
    return MethodFunction<DecoratorInterface::PrivateGetDecoratedObjectFn>(*entry)(static_cast<const Char*>(decorator) +
                                                                                   entry->adjustment);
}

// Const because the handle stays as it is; the change happens in the object it refers to. An empty
// handle and an object without the eager interface give different errors.
Result<void> EagerDecoratorRef::SetDecoratedObject(const ObjectRef& object) const
{
    void* decorator = GetPointer();
    if (!decorator)
        return CreateNullptrError(Here(__LINE__));
    const MethodEntry* entry =
        EntryOf(decorator, EagerDecoratorInterface::_declaration, EagerDecoratorInterface::PrivateSetDecoratedObject);
    if (!entry)
        return NotADecorator(EagerDecoratorInterface::_declaration, __LINE__);
    return MethodFunction<EagerDecoratorInterface::PrivateSetDecoratedObjectFn>(*entry)(
        static_cast<Char*>(decorator) + entry->adjustment, object);
}

Result<void> EagerDecoratorRef::SetDecoratedObject(ObjectRef&& object) const
{
    void* decorator = GetPointer();
    if (!decorator)
        return CreateNullptrError(Here(__LINE__));
    const MethodEntry* entry =
        EntryOf(decorator, EagerDecoratorInterface::_declaration, EagerDecoratorInterface::PrivateMoveDecoratedObject);
    if (!entry)
        return NotADecorator(EagerDecoratorInterface::_declaration, __LINE__);
    // The move is just a cast here; the reference is taken out in EagerMoveDecoratedObject. When
    // one of the tests above fails, the caller's object therefore keeps its reference.
    return MethodFunction<EagerDecoratorInterface::PrivateMoveDecoratedObjectFn>(*entry)(
        static_cast<Char*>(decorator) + entry->adjustment, std::move(object));
}

// The decorator doesn't keep the object alive, so someone else has to hold a strong reference for
// as long as it should be found.
Result<void> WeakDecoratorRef::SetDecoratedObject(const ObjectRef& object) const
{
    void* decorator = GetPointer();
    if (!decorator)
        return CreateNullptrError(Here(__LINE__));
    const MethodEntry* entry =
        EntryOf(decorator, WeakDecoratorInterface::_declaration, WeakDecoratorInterface::PrivateSetDecoratedObject);
    if (!entry)
        return NotADecorator(WeakDecoratorInterface::_declaration, __LINE__);
    return MethodFunction<WeakDecoratorInterface::PrivateSetDecoratedObjectFn>(*entry)(
        static_cast<Char*>(decorator) + entry->adjustment, object);
}

ZELVO_INTERFACE_DECLARE(DecoratorInterface, "net.zelvo.interface.decorator", &ObjectInterface::_declaration);
// The bases form a chain, object, decorator, eager decorator, and that is why the method tables
// bind functions for three interfaces.
ZELVO_INTERFACE_DECLARE(EagerDecoratorInterface, "net.zelvo.interface.eagerdecorator",
                        &DecoratorInterface::_declaration);
ZELVO_INTERFACE_DECLARE(WeakDecoratorInterface, "net.zelvo.interface.weakdecorator", &DecoratorInterface::_declaration);
ZELVO_INTERFACE_DEFINE(g_decoratorInterfaceDefinition, DecoratorInterface, "net.zelvo.interface.decorator", 0);
ZELVO_INTERFACE_DEFINE(g_eagerDecoratorInterfaceDefinition, EagerDecoratorInterface,
                       "net.zelvo.interface.eagerdecorator", 0);
ZELVO_INTERFACE_DEFINE(g_weakDecoratorInterfaceDefinition, WeakDecoratorInterface, "net.zelvo.interface.weakdecorator",
                       0);
ZELVO_COMPONENT_REGISTER(g_eagerDecoratorComponent, "net.zelvo.component.eagerdecorator", &SetupEagerDecorator);
ZELVO_COMPONENT_REGISTER(g_weakDecoratorComponent, "net.zelvo.component.weakdecorator", &SetupWeakDecorator);

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr)
