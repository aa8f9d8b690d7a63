// Factories: objects that make values on request. A factory is an object of the class net.zelvo.class.factory,
// made of the object component, the dictionary object component (the factory's attributes, such as
// net.zelvo.streamconversion.isencoder) and the factory component, which implements net.zelvo.interface.factory.
// The interface's first operation gives the factory's function record: its create function, an optional init
// function run on what was made, the user data both receive and the release function of what was made.
// Factory::Create finds that record through the interface and calls the functions with the creation arguments;
// when the init fails, what was made is released and the init's error answered.
//
// Before the object system runs (and after it stopped) there is no class to make factory objects of; a factory
// made then is an early factory, a counted record of the same data without attributes, which everything here
// serves the same way.
//
// What a factory makes is a counted block with one reference (released through the factory's release function,
// by default the counted-block release). Factories made from delegates (FactoryFactory::PrivateCreate) own them.
#pragma once

#include <utility>

#include "zelvo/apibase.h"
#include "zelvo/block.h"
#include "zelvo/datadictionary.h"
#include "zelvo/delegate.h"
#include "zelvo/objectbase.h"
#include "zelvo/result.h"
#include "zelvo/sourcelocation.h"

namespace zelvo
{

// The address of a factory: a factory object, or an early factory's record.
struct FactoryRecord;

// The creation arguments: the addresses of the argument values, in order.
using FactoryArguments = Block<const void* const>;

using FactoryCreateFunction = Result<void*> (*)(void* userData, const FactoryRecord* factory,
                                                FactoryArguments arguments);
using FactoryInitFunction = Result<void> (*)(void* userData, void* made, FactoryArguments arguments);
// Drops the one reference of a made value whose initialisation failed.
using FactoryReleaseFunction = void (*)(void* made);

// The factory's delegate: what Factory::Create calls.
struct FactoryFunctionRecord
{
    FactoryCreateFunction create; // null: the factory has no delegate
    FactoryInitFunction init;     // null: nothing to run on what was made
    void* userData;
    FactoryReleaseFunction release; // never null in a factory
};

// The interface of factory objects, "net.zelvo.interface.factory" (base the object interface): the function
// record (null when the factory has no create function) and the place where the factory was made.
#define ZELVO_FACTORY_METHODS(METHOD)                                                                                  \
    METHOD(PrivateGetDelegate, 0, "", const ::zelvo::FactoryFunctionRecord*(const void*))                              \
    METHOD(GetLocation, 0, "", const ::zelvo::SourceLocation*(const void*))

ZELVO_INTERFACE(FactoryInterface, ZELVO_FACTORY_METHODS);

// The factory component "net.zelvo.component.factory" and the class of factory objects.
extern constinit ComponentDefinition g_factoryComponent;
extern constinit ClassDefinition g_factoryClassDefinition;
inline constexpr Id FACTORY_CLASS_ID = Id::FromLiteral("net.zelvo.class.factory");

// A counted handle of a factory.
class FactoryRef
{
public:
    constexpr FactoryRef() = default;
    constexpr FactoryRef(std::nullptr_t) {}
    FactoryRef(const FactoryRef& other) : _record(other._record) { AddRecordReference(_record); }
    FactoryRef(FactoryRef&& other) noexcept : _record(std::exchange(other._record, nullptr)) {}
    FactoryRef& operator=(const FactoryRef& other)
    {
        FactoryRef copy(other);
        std::swap(_record, copy._record);
        return *this;
    }
    FactoryRef& operator=(FactoryRef&& other) noexcept
    {
        FactoryRef old(std::move(*this));
        _record = std::exchange(other._record, nullptr);
        return *this;
    }
    ~FactoryRef() { ReleaseRecord(_record); }

    // Takes over one reference the caller holds.
    static FactoryRef Adopt(FactoryRecord* record)
    {
        FactoryRef ref;
        ref._record = record;
        return ref;
    }

    FactoryRecord* GetRecord() const { return _record; }
    explicit operator bool() const { return _record != nullptr; }
    // The factory object, or null for a null or an early factory.
    void* GetObject() const;
    // The factory's attributes: a reference to the factory object as a dictionary object; null for a null or an
    // early factory.
    DataDictionaryObjectRef GetAttributes() const;

private:
    static void AddRecordReference(FactoryRecord* record);
    static void ReleaseRecord(FactoryRecord* record);

    FactoryRecord* _record = nullptr;
};

struct Factory
{
    // Makes a value: the create function, then the init function (when there is one) on what was made; when
    // the init fails, the made value is released and the init's error answered. A null factory, and one
    // without a delegate, give a NullptrError "Factory is nullptr."; an object that is no factory an
    // IllegalArgumentError "Object doesn't implement net.zelvo.interface.factory.".
    [[nodiscard]] static Result<void*> Create(const FactoryRecord* factory, FactoryArguments arguments);
    [[nodiscard]] static Result<void*> Create(const FactoryRef& factory, FactoryArguments arguments)
    {
        return Create(factory.GetRecord(), arguments);
    }
    // The factory's delegate (through the factory interface), or null for a null factory, one without a create
    // function and an object that is no factory.
    static const FactoryFunctionRecord* PrivateGetDelegate(const FactoryRecord* factory);
    // Where the factory was made, or null as above.
    static const SourceLocation* GetLocation(const FactoryRecord* factory);
    // Whether the factory is an early factory.
    static Bool IsEarlyFactory(const FactoryRecord* factory);
};

struct FactoryFactoryImpl
{
    // A factory of a create function and an init function (either may be null): an object of
    // net.zelvo.class.factory while that class is registered, an early factory otherwise. The class's error, or
    // OutOfMemoryError, when the factory cannot be made.
    [[nodiscard]] static Result<FactoryRef> PrivateCreate(FactoryCreateFunction create, FactoryInitFunction init,
                                                          const SourceLocation& location, void* userData = nullptr,
                                                          FactoryReleaseFunction release = nullptr);
};

struct FactoryFactory
{
    // The create delegate gets the arguments and answers the made value with one reference; the init delegate
    // gets the made value and the arguments.
    using CreateDelegate = Delegate<Result<void*>(FactoryArguments arguments)>;
    using InitDelegate = Delegate<Result<void>(void* made, FactoryArguments arguments)>;

    // A factory that owns the two delegates (moved in; an empty create delegate makes a factory without a
    // delegate, an empty init delegate one without init), made as FactoryFactoryImpl::PrivateCreate makes its
    // factories. The delegates are destroyed when the factory cannot be made.
    [[nodiscard]] static Result<FactoryRef> PrivateCreate(CreateDelegate&& create, InitDelegate&& init,
                                                          const SourceLocation& location,
                                                          FactoryReleaseFunction release = nullptr);
    // The same, made at the caller's place.
    [[nodiscard]] static Result<FactoryRef> PrivateCreate(CreateDelegate&& create, InitDelegate&& init,
                                                          const Char* file = __builtin_FILE(),
                                                          Int line = __builtin_LINE())
    {
        return PrivateCreate(std::move(create), std::move(init), SourceLocation{file, line, nullptr});
    }
};

} // namespace zelvo
