// A module library with three records of "net.zelvo.interface.fixture", which the executable implements as
// [A, B, C], each with a method list of its own: [B, A] (the executable's names in another order), [A, D] (D
// unknown to the implementation) and [A@0000000000000007] (A with a changed signature).
#include "zelvo/module.h"
#include "zelvo/registration.h"

#define BINDING_FIXTURE_EXPORT extern "C" __attribute__((visibility("default")))

// The interface types have names of their own, unlike the executable's: the inline static members of a type (its
// method names among them) are one object in the whole process, whichever binary defines them first.
#define FIXTURE_BA_METHODS(METHOD)                                                                                     \
    METHOD(First, 0, "B@0000000000000002", ::zelvo::Result<::zelvo::Int>())                                            \
    METHOD(Second, 0, "A@0000000000000001", ::zelvo::Result<::zelvo::Int>())
ZELVO_STATIC_INTERFACE(LibraryFixtureBA, FIXTURE_BA_METHODS);
ZELVO_STATIC_INTERFACE_DEFINE(LibraryFixtureBA, "net.zelvo.interface.fixture", FIXTURE_BA_METHODS)

#define FIXTURE_AD_METHODS(METHOD)                                                                                     \
    METHOD(First, 0, "A@0000000000000001", ::zelvo::Result<::zelvo::Int>())                                            \
    METHOD(Second, 0, "D@0000000000000009", ::zelvo::Result<::zelvo::Int>())
ZELVO_STATIC_INTERFACE(LibraryFixtureAD, FIXTURE_AD_METHODS);
ZELVO_STATIC_INTERFACE_DEFINE(LibraryFixtureAD, "net.zelvo.interface.fixture", FIXTURE_AD_METHODS)

#define FIXTURE_A7_METHODS(METHOD) METHOD(First, 0, "A@0000000000000007", ::zelvo::Result<::zelvo::Int>())
ZELVO_STATIC_INTERFACE(LibraryFixtureA7, FIXTURE_A7_METHODS);
ZELVO_STATIC_INTERFACE_DEFINE(LibraryFixtureA7, "net.zelvo.interface.fixture", FIXTURE_A7_METHODS)

namespace
{
constinit zelvo::ModuleInfo g_bindingFixtureModule =
    zelvo::MakeModuleInfo(zelvo::Id::FromLiteral("net.zelvo.test.bindingfixture"), 0, &g_zelvo);

int Answer(const zelvo::Result<zelvo::Int>& result, long long* value)
{
    if (!result)
        return 0;
    *value = result.GetValue();
    return 1;
}
} // namespace

ZELVO_STATIC_REGISTER(g_bindingFixtureModule, nullptr, nullptr)

BINDING_FIXTURE_EXPORT zelvo::ModuleInfo* BindingFixtureModule()
{
    return &g_bindingFixtureModule;
}

// The records: 0 [B, A], 1 [A, D], 2 [A@7].
BINDING_FIXTURE_EXPORT zelvo::InterfaceDefinition* BindingFixtureRecord(int record)
{
    switch (record)
    {
    case 0:
        return &LibraryFixtureBA::_record;
    case 1:
        return &LibraryFixtureAD::_record;
    case 2:
        return &LibraryFixtureA7::_record;
    default:
        return nullptr;
    }
}

// Calls a slot of a record through the library's own table: 1 and the value, 0 when the call answered an error,
// -1 for a slot the record does not have.
BINDING_FIXTURE_EXPORT int BindingFixtureCall(int record, int slot, long long* value)
{
    if (record == 0 && slot == 0)
        return Answer(LibraryFixtureBA::First(), value);
    if (record == 0 && slot == 1)
        return Answer(LibraryFixtureBA::Second(), value);
    if (record == 1 && slot == 0)
        return Answer(LibraryFixtureAD::First(), value);
    if (record == 1 && slot == 1)
        return Answer(LibraryFixtureAD::Second(), value);
    if (record == 2 && slot == 0)
        return Answer(LibraryFixtureA7::First(), value);
    return -1;
}
