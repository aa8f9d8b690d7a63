// Factories: counted records that make values on request. A factory's function record holds its create function,
// an optional init function run on what was made, and the user data both receive. Factory::Create calls them with
// the creation arguments; when the init fails, what was made is released and the init's error answered.
//
// What a factory makes is a counted block with one reference (released through the factory's release function,
// by default the counted-block release). Factories made from delegates (FactoryFactory::PrivateCreate) own them.
#pragma once

#include <utility>

#include "zelvo/apibase.h"
#include "zelvo/block.h"
#include "zelvo/delegate.h"
#include "zelvo/result.h"
#include "zelvo/sourcelocation.h"

namespace zelvo
{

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
};

// A counted handle of a factory record.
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

private:
    static void AddRecordReference(FactoryRecord* record);
    static void ReleaseRecord(FactoryRecord* record);

    FactoryRecord* _record = nullptr;
};

struct Factory
{
    // Makes a value: the create function, then the init function (when there is one) on what was made; when
    // the init fails, the made value is released and the init's error answered. A null factory, and one
    // without a delegate, give a NullptrError "Factory is nullptr.".
    [[nodiscard]] static Result<void*> Create(const FactoryRecord* factory, FactoryArguments arguments);
    [[nodiscard]] static Result<void*> Create(const FactoryRef& factory, FactoryArguments arguments)
    {
        return Create(factory.GetRecord(), arguments);
    }
    // The factory's delegate, or null for a null factory or one without a create function.
    static const FactoryFunctionRecord* PrivateGetDelegate(const FactoryRecord* factory);
    // Where the factory was made.
    static const SourceLocation* GetLocation(const FactoryRecord* factory);
};

struct FactoryFactoryImpl
{
    // A factory of a create function and an init function (either may be null). OutOfMemoryError when the
    // record cannot be made.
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
    // delegate, an empty init delegate one without init). OutOfMemoryError when the record cannot be made; the
    // delegates are then destroyed.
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
