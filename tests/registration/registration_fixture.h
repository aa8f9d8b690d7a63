// The records the registration fixture registers at static initialization, spread over two source files.
#pragma once

#include "zelvo/entityreference.h"
#include "zelvo/module.h"
#include "zelvo/registration.h"

namespace fixture
{

using namespace zelvo;

// "net.zelvo.registrationtest": the fixture's module, and a second module that declares the same id.
extern constinit ModuleInfo g_fixtureModule;
extern constinit ModuleInfo g_otherModule;

// registration_fixture_a.cpp
extern EntityReference g_declaration;
extern EntityDefinition g_dataType;
extern ImplementationDefinition g_testImplementation;
extern ComponentDefinition g_component;
extern EntityDefinition g_class;
const Char* FixtureAFile();
Int FixtureInitCalls();

// registration_fixture_b.cpp
extern AttributeId g_attribute;
extern GlobalRecord g_global;
extern EntityDefinition g_declarationDefinition;
extern TranslationUnit g_unityUnit;
extern EntityDefinition g_unityDefinition;
extern TranslationUnit g_emptyUnit;
extern TranslationUnit g_otherUnit;
extern EntityReference g_otherDeclaration;
const Char* FixtureBFile();

// A static interface with a result-returning and an int method.
#define FIXTURE_TEST_METHODS(METHOD)                                                                                   \
    METHOD(Compute, 0, "", ::zelvo::Result<::zelvo::Int>(::zelvo::Int, ::zelvo::Int))                                  \
    METHOD(Count, 1, "", ::zelvo::Int())
ZELVO_STATIC_INTERFACE(TestInterface, FIXTURE_TEST_METHODS);

// What the implementation's slots answer.
inline constexpr Int IMPLEMENTATION_COUNT = 42;

struct ComponentData
{
    Int value = 7;
};

} // namespace fixture
