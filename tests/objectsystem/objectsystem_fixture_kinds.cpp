// Fixture unit "kinds": a global record without init, data types whose registration succeeds or fails, a
// declaration, an attribute id and the unit's init and free, which record what the object system had done
// before them.
#include "objectsystem_fixture.h"
#include "objectsystem_support.h"
#include "zelvo/errorbase.h"
#include "zelvo/objectsystem.h"

using objectsystemtest::Events;
using namespace zelvo;

FixtureControl g_fixtureControl;
const char* const FIXTURE_INIT_ERROR_TEXT = "x";

constinit ModuleInfo g_objectSystemFixtureModule =
    MakeModuleInfo(Id::FromLiteral("net.zelvo.test.objectsystem"), 0, &g_zelvo);

namespace
{

void FreeGlobalWithoutInit()
{
    Events::Add("free global.noinit state " + std::to_string(GetObjectSystemState()));
}

constinit GlobalRecord g_globalWithoutInit{};

Result<void> MakeDataType(EntityDefinition& definition)
{
    Events::Add("make " + objectsystemtest::TextOf(definition._id));
    return OK;
}

// The registration: the record's entry under a registry, as a registry-based publisher leaves it.
Result<void> PublishDataType(EntityDefinition& definition)
{
    Events::Add("publish " + objectsystemtest::TextOf(definition._id));
    definition._entryId = definition._id;
    definition._registryId = Id::FromLiteral("net.zelvo.registry.test");
    if (&definition == &g_fixtureFailingDataType && g_fixtureControl.failDataTypePublisher)
        return CreateStandardErrorWithMessage(CORE_ERROR::ILLEGAL_STATE, ZELVO_SOURCE_LOCATION, "publisher failed");
    return OK;
}

Result<void> InitKinds()
{
    Events::Add("init kinds state " + std::to_string(GetObjectSystemState()) + " attribute " +
                (g_fixtureAttribute.GetKeyHandle() ? "interned" : "empty") + " declaration " +
                (g_fixtureDataTypeDeclaration.LoadReference() == &g_fixtureDataType._value ? "bound" : "unbound"));
    return OK;
}

void FreeKinds()
{
    Events::Add("free kinds state " + std::to_string(GetObjectSystemState()));
}

constinit EntityDefinition g_kindsName{};

} // namespace

ZELVO_DETAIL_STATIC_INIT(InitGlobalRecord(g_globalWithoutInit, __FILE__, nullptr, &FreeGlobalWithoutInit,
                                          ::zelvoFileRegistration.unit))
ZELVO_DATATYPE_REGISTER(g_fixtureDataType, "net.zelvo.datatype.fixture.kinds", &MakeDataType);
ZELVO_DETAIL_STATIC_INIT(g_fixtureDataType._publisher = &PublishDataType)
ZELVO_DATATYPE_REGISTER(g_fixtureFailingDataType, "net.zelvo.datatype.fixture.failing", nullptr);
ZELVO_DETAIL_STATIC_INIT(g_fixtureFailingDataType._publisher = &PublishDataType)
ZELVO_DATATYPE_REGISTER(g_fixtureTwiceFirst, "net.zelvo.datatype.fixture.twice", nullptr);
ZELVO_DECLARATION_REGISTER(g_fixtureDataTypeDeclaration, DATATYPE, "net.zelvo.datatype.fixture.kinds");
ZELVO_ATTRIBUTE_ID_REGISTER(g_fixtureAttribute, "net.zelvo.test.objectsystem.attribute");
// The name the failing unit waits for.
ZELVO_DETAIL_STATIC_INIT(InitEntityDefinition(g_kindsName, EntityBase::TYPE::DEPENDENCY,
                                              Id::FromLiteral(".fixture.kinds"), ::zelvoFileRegistration.unit, __FILE__,
                                              0))

ZELVO_STATIC_REGISTER(g_objectSystemFixtureModule, &InitKinds, &FreeKinds)
