// A module library built as any module library (the kernel linked in whole, bound to its own copies): what the
// route test asks its System table for, through the library's own copy of the kernel.
#include <cstring>
#include <new>

#include "zelvo/configinit.h"
#include "zelvo/internedid.h"
#include "zelvo/module.h"
#include "zelvo/registration.h"
#include "zelvo/system.h"

using namespace zelvo;

constinit ModuleInfo g_routeFixtureModule =
    MakeModuleInfo(Id::FromLiteral("net.zelvo.test.routefixture"), 0, &g_zelvo);

namespace
{
Bool g_routeVariable = false;
constexpr Char LITERAL_TEXT[] = "net.zelvo.test.routefixture.literal";
} // namespace

extern "C"
{
    // An interned id of text (a heap object of the library; RouteRelease drops it), null when interning failed.
    InternedId* RouteIntern(const char* text)
    {
        auto* id = new (std::nothrow) InternedId();
        if (id && !InternedId::InitFromCharPtr(*id, text, false))
        {
            delete id;
            return nullptr;
        }
        return id;
    }
    // The same for the library's literal text, which may be pointed at instead of copied.
    InternedId* RouteInternLiteral()
    {
        auto* id = new (std::nothrow) InternedId();
        if (id && !InternedId::InitFromCharPtr(*id, LITERAL_TEXT, true))
        {
            delete id;
            return nullptr;
        }
        return id;
    }
    const char* RouteLiteralText()
    {
        return LITERAL_TEXT;
    }
    void RouteRelease(InternedId* id)
    {
        delete id;
    }
    // The interning slots of the library's System table.
    void* RouteInternSlot()
    {
        return reinterpret_cast<void*>(System::_table.PrivateGetInternedId);
    }
    void* RouteFreeSlot()
    {
        return reinterpret_cast<void*>(System::_table.PrivateFreeInternedId);
    }
    // Registers "g_routeFixtureVariable" through the library's configuration slot.
    Bool RouteRegisterVariable()
    {
        ConfigInit entry{};
        entry.key = "g_routeFixtureVariable";
        entry.help = "a variable of the route fixture";
        entry.value = &g_routeVariable;
        entry.type = Int32(CONFIGURATION_TYPE::BOOL);
        return System::ConfigurationRegister(entry);
    }
    // The class registry as the library's lookup slot finds it.
    EntityBase* RouteFindClassRegistry()
    {
        return System::FindDefinition(EntityBase::TYPE::REGISTRY, Id::FromLiteral("net.zelvo.registry.classes"));
    }
    // The current error through the library's slots.
    const Error* RouteSetError(const Error& error)
    {
        return System::SetCurrentError(error);
    }
    const Error* RouteLastError()
    {
        return System::GetLastError();
    }
}

ZELVO_STATIC_REGISTER(g_routeFixtureModule, nullptr, nullptr)
