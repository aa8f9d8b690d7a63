// The fixture units of the order tests: a framework with a unit of its own and two modules that list it; in the
// first module unit B uses an entity declared in unit A's header, in the second unit C names ".configuration",
// which unit D defines. The source files are linked so that B registers before A and C before D.
#pragma once

#include "zelvo/entityreference.h"
#include "zelvo/module.h"
#include "zelvo/registration.h"

inline constexpr zelvo::Id FIXTURE_FRAMEWORK_IDS[] = {zelvo::Id::FromLiteral("net.zelvo.test.fixtureframework")};

extern constinit zelvo::ModuleInfo g_fixtureFramework;              // "net.zelvo.test.fixtureframework"
extern constinit zelvo::ModuleInfo g_fixtureModuleFirst;            // "net.zelvo.test.fixture.first": A, B
extern constinit zelvo::ModuleInfo g_fixtureModuleSecond;           // "net.zelvo.test.fixture.second": C, D
extern constinit zelvo::EntityDefinition g_configurationDefinition; // ".configuration", in unit D

// Records "<event>" for the tests.
void RecordFixtureEvent(const char* event);
