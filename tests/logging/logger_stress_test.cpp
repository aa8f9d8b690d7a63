// Writes on several threads while another adds and removes outputs of the same logger: every write walks the
// entries it took, and no output is used after it went.
#include <gtest/gtest.h>

#include <atomic>

#include "loggertest_support.h"
#include "zelvo/string.h"
#include "zelvo_test/racingthreads.h"
#include "zelvo_test/startedobjectsystem.h"

using namespace zelvo;

namespace loggertest
{

Recordings& GetRecordings()
{
    static Recordings recordings;
    return recordings;
}

constinit ModuleInfo g_loggerStressModule =
    MakeModuleInfo(Id::FromLiteral("net.zelvo.test.loggingstress"), 0, &g_zelvo);

struct CounterData
{
    void* self = nullptr;
};

std::atomic<Int> g_written{0};

Result<void> CounterWrite(void*, const String& text, const SourceLocation&, WRITEMETA)
{
    if (text.GetLength() != 2)
        return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
    g_written.fetch_add(1, std::memory_order_relaxed);
    return OK;
}

template <typename F> const void* Fn(F function)
{
    return reinterpret_cast<const void*>(function);
}

const void* const g_counterFunctions[] = {Fn(&CounterWrite), nullptr, nullptr};
const ComponentMethods g_counterMethods[] = {{&LoggerTypeInterface::_declaration, g_counterFunctions, 3}};
const EntityBase* const g_counterInterfaces[] = {&LoggerTypeInterface::_declaration};

void SetupCounter(ComponentDefinition& component)
{
    SetComponentMethods(component, g_counterInterfaces, 1, &BindComponentMethods<g_counterMethods, 1>);
    SetComponentDataOperations<CounterData>(component);
    component._selfPtrOffset = 0;
}

ZELVO_COMPONENT_REGISTER(g_counterComponent, "net.zelvo.test.loggertype.counter", &SetupCounter);
ComponentDefinition* const g_counterClassComponents[] = {&g_dataDictionaryObjectComponent, &g_loggerTypeBaseComponent,
                                                         &g_counterComponent, nullptr};
ZELVO_CLASS_REGISTER(g_counterClass, "net.zelvo.test.loggertype.counter", CLASS_KIND::NORMAL, g_counterClassComponents);

} // namespace loggertest

ZELVO_STATIC_REGISTER(loggertest::g_loggerStressModule, nullptr, nullptr,
                      {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"})

namespace
{

TEST(LoggerStress, WriteWhileChangingTypes)
{
    zelvotest::Started started;
    ASSERT_TRUE(started.Ok());
    ClassImpl* cls = FindRegisteredClass(Id::FromLiteral("net.zelvo.test.loggertype.counter"));
    ASSERT_NE(cls, nullptr);
    Result<LoggerRef> made = LoggerRef::Create();
    ASSERT_TRUE(made);
    LoggerRef logger = made.GetValue();
    // One output that stays, so that no write meets an empty logger.
    ASSERT_TRUE(logger.AddLoggerType(TARGETAUDIENCE::ALL, cls));
    constexpr int WRITERS = 6;
    constexpr int WRITES = 2000;
    constexpr int CHANGES = 300;
    std::atomic<int> failed{0};
    std::atomic<bool> writing{true};
    std::atomic<int> writersLeft{WRITERS};
    zelvotest::RunTogether(WRITERS + 1,
                           [&](int t)
                           {
                               if (t == WRITERS)
                               {
                                   for (int i = 0; i < CHANGES || writing.load(); ++i)
                                   {
                                       if (!logger.AddLoggerType(TARGETAUDIENCE::ALL, cls))
                                           ++failed;
                                       BaseArray<LoggerEntry> entries = logger.GetLoggerTypes();
                                       LoggerTypeRef last = entries[entries.GetCount() - 1].type;
                                       if (!logger.RemoveLoggerType(last))
                                           ++failed;
                                   }
                                   return;
                               }
                               for (int i = 0; i < WRITES; ++i)
                               {
                                   if (!logger.Write(TARGETAUDIENCE::ALL, StringFromCString("w")))
                                       ++failed;
                               }
                               if (--writersLeft == 0)
                                   writing = false;
                           });
    EXPECT_EQ(failed.load(), 0);
    EXPECT_GE(loggertest::g_written.load(), Int(WRITERS) * WRITES);
    EXPECT_EQ(logger.GetLoggerTypes().GetCount(), 1);
}

} // namespace
