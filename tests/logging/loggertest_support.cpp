// The recording logger type of the logger tests and its classes (see loggertest_support.h).
#include "loggertest_support.h"

#include "zelvo/objectbase.h"

using namespace zelvo;

namespace loggertest
{

// Provides a logger type that stores each text under its object's address, or returns an error a
// test has set for that object. RecorderWrite goes into a function table, SetupRecorder binds the
// table to a component, and the class made from that component is what RecorderClass looks up. The
// recordings are created on the first call and shared by all recorder objects, so whoever uses
// them directly must hold their mutex.
Recordings& GetRecordings()
{
    static Recordings recordings;
    return recordings;
}

// Returns a copy made under the lock, empty for an object that was never written. The caller must
// not hold the mutex already, since it is not recursive.
std::vector<Written> LinesOf(const LoggerTypeRef& type)
{
    std::lock_guard<std::mutex> guard(GetRecordings().mutex);
    return GetRecordings().lines[type.GetPointer()];
}

constinit ModuleInfo g_loggerTestModule = MakeModuleInfo(Id::FromLiteral("net.zelvo.test.logging"), 0, &g_zelvo);

struct RecorderData
{
    void* self = nullptr;
};

Result<void> RecorderWrite(void* self, const String& text, const SourceLocation&, WRITEMETA meta)
{
    const void* object = static_cast<RecorderData*>(self)->self;
    Recordings& recordings = GetRecordings();
    std::lock_guard<std::mutex> guard(recordings.mutex);
    // Checked before recording, so an object told to fail leaves no line.
    auto failing = recordings.failures.find(object);
    if (failing != recordings.failures.end())
        return failing->second;
    BaseArray<Char> bytes;
    (void)text.GetCString(bytes);
    recordings.lines[object].push_back(Written{std::string(bytes.GetFirst(), size_t(bytes.GetCount())), meta});
    return OK;
}

// Drops the function's type, so the compiler does not check signatures in the table.
template <typename F> const void* Fn(F function)
{
    return reinterpret_cast<const void*>(function);
}

// The 3 in g_recorderMethods must match this table's length.
const void* const g_recorderFunctions[] = {Fn(&RecorderWrite), nullptr, nullptr};
const ComponentMethods g_recorderMethods[] = {{&LoggerTypeInterface::_declaration, g_recorderFunctions, 3}};
const EntityBase* const g_recorderInterfaces[] = {&LoggerTypeInterface::_declaration};

void SetupRecorder(ComponentDefinition& component)
{
    SetComponentMethods(component, g_recorderInterfaces, 1, &BindComponentMethods<g_recorderMethods, 1>);
    SetComponentDataOperations<RecorderData>(component);
    // Zero is the offset of self, the first member of RecorderData.
    component._selfPtrOffset = 0;
}

ZELVO_COMPONENT_REGISTER(g_recorderComponent, "net.zelvo.test.loggertype.recorder", &SetupRecorder);
ComponentDefinition* const g_recorderClassComponents[] = {&g_dataDictionaryObjectComponent, &g_loggerTypeBaseComponent,
                                                          &g_recorderComponent, nullptr};
ZELVO_CLASS_REGISTER(g_recorderClass, "net.zelvo.test.loggertype.recorder", CLASS_KIND::NORMAL,
                     g_recorderClassComponents);
// Without the logger type components, AddLoggerType refuses this class.
ComponentDefinition* const g_plainClassComponents[] = {&g_dataDictionaryObjectComponent, nullptr};
ZELVO_CLASS_REGISTER(g_plainClass, "net.zelvo.test.loggertype.plain", CLASS_KIND::NORMAL, g_plainClassComponents);

ClassImpl* RecorderClass()
{
    return FindRegisteredClass(Id::FromLiteral("net.zelvo.test.loggertype.recorder"));
}

ClassImpl* NotALoggerTypeClass()
{
    return FindRegisteredClass(Id::FromLiteral("net.zelvo.test.loggertype.plain"));
}

} // namespace loggertest

ZELVO_STATIC_REGISTER(loggertest::g_loggerTestModule, nullptr, nullptr,
                      {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"})
