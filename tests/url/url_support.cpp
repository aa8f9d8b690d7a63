// The IO handlers of the Url tests (see url_support.h).
#include "url_support.h"

#include <gtest/gtest.h>

#include "zelvo/module.h"

using namespace zelvo;

namespace urltest
{

// constinit guarantees initialization at compile time, so the module info is ready before any
// dynamic initializer can refer to it.
constinit ModuleInfo g_urlTestModule = MakeModuleInfo(Id::FromLiteral("net.zelvo.test.url"), 0, &g_zelvo);
// Atomic because a scheme can be asked for on any thread that looks up a handler. It is not reset
// between tests, so tests compare differences.
std::atomic<int> g_schemeCalls{0};

namespace
{

// The method tables hold untyped pointers. The cast drops the signature, so the compiler no longer
// notices a function placed in the wrong slot or declared with the wrong parameters.
template <typename F> const void* Fn(F function)
{
    return reinterpret_cast<const void*>(function);
}

// The scheme functions return references to these constants, so they need static storage; a local
// Id would dangle.
constexpr Id DEMO = Id::FromLiteral("demo");
constexpr Id FTP = Id::FromLiteral("ftp");
constexpr Id NORM = Id::FromLiteral("norm");
constexpr Id FAIL = Id::FromLiteral("fail");
constexpr Id COUNT = Id::FromLiteral("count");

const Id& DemoScheme(const void*)
{
    return DEMO;
}
const Id& FtpScheme(const void*)
{
    return FTP;
}
const Id& NormScheme(const void*)
{
    return NORM;
}
const Id& FailScheme(const void*)
{
    return FAIL;
}
const Id& CountScheme(const void*)
{
    // Each question is counted, which lets a test tell a cached lookup from one that asks the
    // handlers again.
    g_schemeCalls.fetch_add(1);
    return COUNT;
}
const Id& FileScheme(const void*)
{
    return URL_SCHEME_FILE;
}
const Id& AssetScheme(const void*)
{
    return URL_SCHEME_ASSETDB;
}

Result<Url> NormNormalize(const void*, const Url& url, NORMALIZEFLAGS flags)
{
    // Once SCHEME_BASED is among the flags, dot segments are removed and the other flags are not
    // looked at. Without it the base's default decides.
    if ((flags & NORMALIZEFLAGS::SCHEME_BASED) != NORMALIZEFLAGS::NONE)
        return RemoveDotSegments(url);
    return IoHandlerDefaults::Normalize(url, flags);
}

Result<Url> FailNormalize(const void*, const Url&, NORMALIZEFLAGS)
{
    return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "cannot normalize");
}

Result<void> FileSetSystemPath(const void*, Url& url, const String& path)
{
    Result<void> set = url.SetScheme(URL_SCHEME_FILE);
    if (!set)
        return set;
    // The length is tested first so that the first character is not read from an empty path.
    const Bool absolute = path.GetLength() > 0 && path.GetChar(0) == U'/';
    return url.SetPath(absolute ? path.GetPart(1, -2) : path, true);
}

// Builds one handler's method table and setup function. Position decides the method: slot 0 is the
// scheme, 1 SetSystemPath, 7 Normalize, and a null slot leaves the method to the base's default.
// The ten entries are passed on with METHOD_COUNT as their count, so a change to the interface's
// methods must be repeated here.
#define URLTEST_HANDLER(NAME, SCHEME, SETSYSTEMPATH, NORMALIZE)                                                       \
    const void* const g_##NAME##Functions[] = {Fn(&SCHEME), SETSYSTEMPATH, nullptr, nullptr, nullptr,                   \
                                               nullptr,     nullptr,       NORMALIZE, nullptr, nullptr};                \
    const ComponentMethods g_##NAME##Methods[] = {                                                                     \
        {&IoHandlerInterface::_declaration, g_##NAME##Functions, IoHandlerInterface::METHOD_COUNT}};                   \
    void Setup##NAME(ComponentDefinition& component)                                                                   \
    {                                                                                                                  \
        static const EntityBase* const interfaces[] = {&IoHandlerInterface::_declaration};                            \
        SetComponentMethods(component, interfaces, 1, &BindComponentMethods<g_##NAME##Methods, 1>);                   \
    }

URLTEST_HANDLER(Demo, DemoScheme, nullptr, nullptr)
URLTEST_HANDLER(Ftp, FtpScheme, nullptr, nullptr)
URLTEST_HANDLER(Norm, NormScheme, nullptr, Fn(&NormNormalize))
URLTEST_HANDLER(Fail, FailScheme, nullptr, Fn(&FailNormalize))
URLTEST_HANDLER(Count, CountScheme, nullptr, nullptr)
URLTEST_HANDLER(File, FileScheme, Fn(&FileSetSystemPath), nullptr)
URLTEST_HANDLER(Asset, AssetScheme, nullptr, Fn(&FailNormalize))
#undef URLTEST_HANDLER

} // namespace

// These only define the components; a scheme is not found until Register makes an entry for its
// handler.
ZELVO_COMPONENT_REGISTER(g_demoHandler, "net.zelvo.test.iohandler.demo", &SetupDemo);
ZELVO_COMPONENT_REGISTER(g_ftpHandler, "net.zelvo.test.iohandler.ftp", &SetupFtp);
ZELVO_COMPONENT_REGISTER(g_normHandler, "net.zelvo.test.iohandler.norm", &SetupNorm);
ZELVO_COMPONENT_REGISTER(g_failHandler, "net.zelvo.test.iohandler.fail", &SetupFail);
ZELVO_COMPONENT_REGISTER(g_countHandler, "net.zelvo.test.iohandler.count", &SetupCount);
ZELVO_COMPONENT_REGISTER(g_fileHandler, "net.zelvo.test.iohandler.file", &SetupFile);
ZELVO_COMPONENT_REGISTER(g_assetHandler, "net.zelvo.test.iohandler.assetdb", &SetupAsset);

// Indexed by the value of HANDLER, so the order must stay that of the enum; the same holds for
// NAMES in Register.
ComponentDefinition* const HANDLER_COMPONENTS[] = {&g_demoHandler,  &g_ftpHandler,   &g_normHandler,
                                                   &g_failHandler,  &g_countHandler, &g_fileHandler,
                                                   &g_assetHandler};

RegistrationHandle Register(HANDLER handler, const char* entry)
{
    static const char* const NAMES[] = {"demo", "ftp", "norm", "fail", "count", "file", "assetdb"};
    std::string id = std::string("net.zelvo.iohandler.test.") + (entry ? entry : NAMES[int(handler)]);
    Id entryId = {};
    EXPECT_TRUE(Id::Init(entryId, id.c_str(), -1, true));
    Result<RegistrationHandle> made = RegisterIoHandler(entryId, *HANDLER_COMPONENTS[int(handler)]);
    // The id owns its text and is released on the failing path too, before the result is looked
    // at.
    Id::ReleaseText(entryId);
    EXPECT_TRUE(made) << id;
    // A failure is reported by the EXPECT above and answered with an empty handle. The fatal
    // ASSERT macros cannot be used in a function that returns a value.
    return made ? std::move(made.GetValue()) : RegistrationHandle();
}

Url Parse(const char* text)
{
    Url url;
    Result<void> parsed = url.SetUrl(Str(text), true);
    EXPECT_TRUE(parsed) << text;
    return url;
}

} // namespace urltest

ZELVO_STATIC_REGISTER(urltest::g_urlTestModule, nullptr, nullptr, {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"},
                      {zelvo::g_ioHandlerBaseClassDefinition, "zelvo/iohandler.h"})
