// Factory records: making them from functions or delegates, their counting, Factory::Create, and the text of a
// delegate's argument count error.
#include "zelvo/factory.h"

#include <new>

#include "zelvo/corehooks.h"
#include "zelvo/errorbase.h"
#include "zelvo/formatargs.h"
#include "zelvo/id.h"
#include "zelvo/refcount.h"

namespace zelvo
{

// A counted block (count word in front).
struct FactoryRecord
{
    FactoryFunctionRecord functions;
    FactoryReleaseFunction release;
    SourceLocation location;
    // The delegates of a factory made by FactoryFactory::PrivateCreate; empty otherwise.
    FactoryFactory::CreateDelegate createDelegate;
    FactoryFactory::InitDelegate initDelegate;
};

namespace
{

constexpr SourceLocation LOCATION_CREATE{"factory_impl", 1, nullptr};
constexpr SourceLocation LOCATION_RECORD{"factory_impl", 2, nullptr};

void ReleaseMade(void* made)
{
    (void)ReleaseCountedBlock(made);
}

Result<FactoryRecord*> AllocFactory(const SourceLocation& location, FactoryReleaseFunction release)
{
    void* block = HookAlloc(Int(sizeof(FactoryRecord)), false, &LOCATION_RECORD);
    if (!block)
        return CreateOutOfMemoryError(location);
    auto* record = new (block) FactoryRecord{};
    record->release = release ? release : &ReleaseMade;
    record->location = location;
    SetReferenceCountWord(record, REFERENCE_ONE);
    return record;
}

// The functions of a factory made from delegates: the user data is the record itself.
Result<void*> CreateThroughDelegate(void* userData, const FactoryRecord*, FactoryArguments arguments)
{
    return static_cast<const FactoryRecord*>(userData)->createDelegate(arguments);
}

Result<void> InitThroughDelegate(void* userData, void* made, FactoryArguments arguments)
{
    return static_cast<const FactoryRecord*>(userData)->initDelegate(made, arguments);
}

} // namespace

void FactoryRef::AddRecordReference(FactoryRecord* record)
{
    if (record)
        AddReference(record);
}

void FactoryRef::ReleaseRecord(FactoryRecord* record)
{
    if (!record || !ReleaseReference(record))
        return;
    record->~FactoryRecord();
    HookFree(record);
}

Result<void*> Factory::Create(const FactoryRecord* factory, FactoryArguments arguments)
{
    const FactoryFunctionRecord* functions = PrivateGetDelegate(factory);
    if (!functions)
        return NullptrError::Create(LOCATION_CREATE, "Factory is nullptr.");
    Result<void*> made = functions->create(functions->userData, factory, arguments);
    if (!made || !functions->init)
        return made;
    Result<void> initialized = functions->init(functions->userData, made.GetValue(), arguments);
    if (initialized)
        return made;
    factory->release(made.GetValue());
    return initialized.GetError();
}

const FactoryFunctionRecord* Factory::PrivateGetDelegate(const FactoryRecord* factory)
{
    return factory && factory->functions.create ? &factory->functions : nullptr;
}

const SourceLocation* Factory::GetLocation(const FactoryRecord* factory)
{
    return factory ? &factory->location : nullptr;
}

Result<FactoryRef> FactoryFactoryImpl::PrivateCreate(FactoryCreateFunction create, FactoryInitFunction init,
                                                     const SourceLocation& location, void* userData,
                                                     FactoryReleaseFunction release)
{
    Result<FactoryRecord*> record = AllocFactory(location, release);
    if (!record)
        return record.GetError();
    record.GetValue()->functions = FactoryFunctionRecord{create, init, userData};
    return FactoryRef::Adopt(record.GetValue());
}

Result<FactoryRef> FactoryFactory::PrivateCreate(CreateDelegate&& create, InitDelegate&& init,
                                                 const SourceLocation& location, FactoryReleaseFunction release)
{
    // Taken over here, so that the caller's delegates are empty whatever the outcome.
    CreateDelegate createDelegate(std::move(create));
    InitDelegate initDelegate(std::move(init));
    Result<FactoryRecord*> made = AllocFactory(location, release);
    if (!made)
        return made.GetError();
    FactoryRecord* record = made.GetValue();
    record->functions = FactoryFunctionRecord{createDelegate.IsEmpty() ? nullptr : &CreateThroughDelegate,
                                              initDelegate.IsEmpty() ? nullptr : &InitThroughDelegate, record};
    record->createDelegate = std::move(createDelegate);
    record->initDelegate = std::move(initDelegate);
    return FactoryRef::Adopt(record);
}

FormattedString* FormatArgumentCountError(const Char* format, const Char* name, Int expected, Int given)
{
    return FormatText(format, name, expected, given);
}

FormattedString* FormatArgumentCountError(const Char* format, const Id& name, Int expected, Int given)
{
    return FormatText(format, name, expected, given);
}

} // namespace zelvo
