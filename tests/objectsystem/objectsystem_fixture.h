// The fixture units of the start-and-stop tests: one module of the executable with records of every kind the
// object system initializes, components, interface versions, static interfaces with their implementations, and a
// module that a switch turns off. Switches in g_fixtureControl make single steps fail.
#pragma once

#include "zelvo/entityreference.h"
#include "zelvo/module.h"
#include "zelvo/registration.h"

struct FixtureControl
{
    bool failStringMethodTables = false;
    bool failStringConversions = false;
    bool failInitialization = false;
    bool failDataTypePublisher = false;
};
extern FixtureControl g_fixtureControl;

extern constinit zelvo::ModuleInfo g_objectSystemFixtureModule; // "net.zelvo.test.objectsystem"
extern constinit zelvo::ModuleInfo g_switchableFixtureModule;   // "net.zelvo.test.switchable"

// Kinds (objectsystem_fixture_kinds.cpp).
extern constinit zelvo::EntityDefinition g_fixtureDataType;        // "net.zelvo.datatype.fixture.kinds"
extern constinit zelvo::EntityDefinition g_fixtureFailingDataType; // "net.zelvo.datatype.fixture.failing"
extern constinit zelvo::EntityDefinition g_fixtureTwiceFirst;      // "net.zelvo.datatype.fixture.twice"
extern constinit zelvo::EntityReference g_fixtureDataTypeDeclaration;
extern constinit zelvo::AttributeId g_fixtureAttribute; // "net.zelvo.test.objectsystem.attribute"
// The failing unit's init error, "x".
extern const char* const FIXTURE_INIT_ERROR_TEXT;

// Components and interface definitions (objectsystem_fixture_components.cpp).
extern constinit zelvo::EntityDefinition g_fixtureTwiceSecond; // the same id again
extern constinit zelvo::ComponentDefinition g_bucketComponentA;
extern constinit zelvo::ComponentDefinition g_bucketComponentB;
extern constinit zelvo::ComponentDefinition g_bucketComponentC;
extern constinit zelvo::ComponentDefinition g_componentOfMainVersion;  // "net.zelvo.component.main"
extern constinit zelvo::ComponentDefinition g_componentOfOtherVersion; // "net.zelvo.component.x"
extern constinit zelvo::InterfaceDefinition g_interfaceYMain;          // "net.zelvo.interface.y", first
extern constinit zelvo::InterfaceDefinition g_interfaceYOther;         // the same id, registered second

// Static interfaces (objectsystem_fixture_interfaces.cpp).
#define FIXTURE_CHOICE_METHODS(METHOD) METHOD(Which, 0, "", zelvo::Result<zelvo::Int>())
ZELVO_STATIC_INTERFACE(ChoiceInterface, FIXTURE_CHOICE_METHODS);  // "net.zelvo.interface.test.choice": XImpl, YImpl
ZELVO_STATIC_INTERFACE(SingleInterface, FIXTURE_CHOICE_METHODS);  // "net.zelvo.interface.test.single": SingleImpl
ZELVO_STATIC_INTERFACE(UnnamedInterface, FIXTURE_CHOICE_METHODS); // "net.zelvo.interface.test.unnamed": PImpl, QImpl
extern constinit zelvo::ImplementationDefinition XImpl;
extern constinit zelvo::ImplementationDefinition YImpl;
extern constinit zelvo::ImplementationDefinition SingleImpl;
extern constinit zelvo::ImplementationDefinition PImpl;
extern constinit zelvo::ImplementationDefinition QImpl;

// The switchable module's data type (objectsystem_fixture_switchable.cpp).
extern constinit zelvo::EntityDefinition g_switchableDataType; // "net.zelvo.datatype.fixture.switchable"
