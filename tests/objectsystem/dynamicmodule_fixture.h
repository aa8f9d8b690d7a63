// What the executable of the dynamic-module tests and its two fixture module libraries share: two static
// interfaces (each binary defines its own record of them) and the entry points the test finds with dlsym.
//
// Library one ("net.zelvo.test.fixturemodule.one") is the only implementation of the dynamic-only interface,
// declares a data type the executable defines, defines one of its own, and records its inits and frees. Library
// two ("net.zelvo.test.fixturemodule.two") implements the hosted interface, which the executable implements too.
#pragma once

#include "zelvo/entityreference.h"
#include "zelvo/module.h"
#include "zelvo/registration.h"

#define FIXTURE_DYNAMIC_METHODS(METHOD) METHOD(Where, 0, "", zelvo::Result<zelvo::Int>())
ZELVO_STATIC_INTERFACE(DynamicOnlyInterface, FIXTURE_DYNAMIC_METHODS); // "net.zelvo.interface.test.dynamiconly"
ZELVO_STATIC_INTERFACE(HostedInterface, FIXTURE_DYNAMIC_METHODS);      // "net.zelvo.interface.test.hosted"

inline constexpr zelvo::Int DYNAMIC_ONLY_ANSWER = 11;
inline constexpr zelvo::Int HOST_ANSWER = 21;
inline constexpr zelvo::Int LATER_ANSWER = 22;

using FixtureRecorder = void (*)(const char* event);

extern "C"
{
    // Library one.
    void FixtureOneSetRecorder(FixtureRecorder recorder);
    // ResolveValue of the library's declaration of "net.zelvo.datatype.dynamic.host".
    void* FixtureOneResolveHost(void* defaultValue);
    zelvo::EntityReference* FixtureOneOwnDeclaration();
    zelvo::AttributeId* FixtureOneAttribute();
    // DynamicOnlyInterface::Where through the library's own record; -1 for an error.
    zelvo::Int FixtureOneWhere();

    // Library two.
    zelvo::Int FixtureTwoWhere();
    zelvo::AttributeId* FixtureTwoAttribute();
}
