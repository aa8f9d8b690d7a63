// What the object-system tests share: captured diagnostic lines, a recorder of events, a fake configuration and
// modules built at run time under a binary record of their own.
#pragma once

#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "zelvo/corehooks.h"
#include "zelvo/module.h"
#include "zelvo/registration.h"
#include "zelvo_test/outputcapture.h"

namespace objectsystemtest
{

inline std::string TextOf(const zelvo::Id& id)
{
    return std::string(id.GetText(), size_t(id.GetLength()));
}

using CapturedOutput = zelvotest::OutputCapture;

// The events the fixtures record, in order.
class Events
{
public:
    static void Add(const std::string& event)
    {
        std::lock_guard<std::mutex> lock(Mutex());
        Store().push_back(event);
    }
    static std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> lock(Mutex());
        std::vector<std::string> taken;
        taken.swap(Store());
        return taken;
    }
    // The events that begin with prefix, in order.
    static std::vector<std::string> Filter(const std::vector<std::string>& events, const std::string& prefix)
    {
        std::vector<std::string> found;
        for (const std::string& event : events)
        {
            if (event.compare(0, prefix.size(), prefix) == 0)
                found.push_back(event);
        }
        return found;
    }

private:
    static std::mutex& Mutex()
    {
        static std::mutex mutex;
        return mutex;
    }
    static std::vector<std::string>& Store()
    {
        static std::vector<std::string> events;
        return events;
    }
};

// A configuration of option and bool entries behind the core hooks while it lives.
class FakeConfiguration
{
public:
    FakeConfiguration()
        : _previousOption(zelvo::g_coreHooks.queryConfigurationOption.exchange(&QueryOption)),
          _previousBool(zelvo::g_coreHooks.queryConfigurationBool.exchange(&QueryBool))
    {
        Options().clear();
        Bools().clear();
    }
    ~FakeConfiguration()
    {
        zelvo::g_coreHooks.queryConfigurationOption.store(_previousOption);
        zelvo::g_coreHooks.queryConfigurationBool.store(_previousBool);
        Options().clear();
        Bools().clear();
    }
    FakeConfiguration(const FakeConfiguration&) = delete;
    FakeConfiguration& operator=(const FakeConfiguration&) = delete;

    void SetOption(const std::string& key, const std::string& value) { Options()[key] = value; }
    void SetBool(const std::string& key, bool value) { Bools()[key] = value; }

    // Every (key, category, help) the object system asked about.
    static std::vector<std::string>& Questions()
    {
        static std::vector<std::string> questions;
        return questions;
    }

private:
    static std::map<std::string, std::string>& Options()
    {
        static std::map<std::string, std::string> options;
        return options;
    }
    static std::map<std::string, bool>& Bools()
    {
        static std::map<std::string, bool> bools;
        return bools;
    }
    static bool SameText(const std::string& a, const char* b, bool caseSensitive)
    {
        if (a.size() != std::strlen(b))
            return false;
        for (size_t i = 0; i < a.size(); ++i)
        {
            char x = a[i], y = b[i];
            if (!caseSensitive)
            {
                x = (x >= 'A' && x <= 'Z') ? char(x - 'A' + 'a') : x;
                y = (y >= 'A' && y <= 'Z') ? char(y - 'A' + 'a') : y;
            }
            if (x != y)
                return false;
        }
        return true;
    }
    static zelvo::Bool QueryOption(const zelvo::Char* key, const zelvo::Char* option, zelvo::Bool caseSensitive,
                                   zelvo::Bool defaultResult, zelvo::Int32 category, const zelvo::Char* help)
    {
        Questions().push_back(std::string(key) + "|" + std::to_string(category) + "|" + (help ? help : ""));
        auto found = Options().find(key);
        if (found == Options().end())
            return defaultResult;
        return SameText(found->second, option ? option : "", caseSensitive);
    }
    static zelvo::Bool QueryBool(const zelvo::Char* key, zelvo::Bool* value, zelvo::Int32 category,
                                 const zelvo::Char* help)
    {
        Questions().push_back(std::string(key) + "|" + std::to_string(category) + "|" + (help ? help : ""));
        auto found = Bools().find(key);
        if (found == Bools().end())
            return false;
        *value = found->second;
        return true;
    }

    zelvo::CoreHooks::QueryConfigurationOptionFn _previousOption;
    zelvo::CoreHooks::QueryConfigurationBoolFn _previousBool;
};

// Records made at run time that stay put (deques never move their elements) under a binary record of their own,
// registered with RegisterDynamicModule. Every text the records point at is kept here too.
class SyntheticBinary
{
public:
    SyntheticBinary()
        : _binary{
              zelvo::ZELVO_BINARY_VERSION, zelvo::ZELVO_CORE_FRAMEWORK_VERSION, nullptr, zelvo::Id{}, nullptr, nullptr,
              zelvo::g_staticZeroBlock, nullptr}
    {
    }
    SyntheticBinary(const SyntheticBinary&) = delete;
    SyntheticBinary& operator=(const SyntheticBinary&) = delete;

    zelvo::BinaryRecord& Binary() { return _binary; }

    const char* Keep(const std::string& text) { return _texts.emplace_back(text).c_str(); }
    zelvo::Id IdOf(const std::string& text)
    {
        zelvo::Id id{};
        static_cast<void>(zelvo::Id::Init(id, Keep(text), false));
        return id;
    }

    zelvo::ModuleInfo& AddModule(const std::string& id, zelvo::UInt32 flags = 0)
    {
        return _modules.emplace_back(zelvo::MakeModuleInfo(IdOf(id), flags, &_binary));
    }
    zelvo::TranslationUnit& AddUnit(zelvo::ModuleInfo& module, const std::string& name)
    {
        zelvo::TranslationUnit& unit = _units.emplace_back(zelvo::MakeTranslationUnit(&module));
        zelvo::InitTranslationUnit(unit, module, Keep(name), 0);
        return unit;
    }
    // A named definition (".name") whose maker records "<name>".
    zelvo::EntityDefinition& AddNamedDefinition(zelvo::TranslationUnit& unit, const std::string& name,
                                                zelvo::EntityDefinition::Maker maker)
    {
        zelvo::EntityDefinition& definition = _definitions.emplace_back();
        zelvo::InitEntityDefinition(definition, zelvo::EntityBase::TYPE::DEPENDENCY, IdOf(name), unit, nullptr, 0);
        definition._maker = maker;
        return definition;
    }
    // A definition of kind under id, with nothing set.
    zelvo::EntityDefinition& AddDefinition(zelvo::TranslationUnit& unit, zelvo::EntityBase::TYPE kind,
                                           const std::string& id)
    {
        zelvo::EntityDefinition& definition = _definitions.emplace_back();
        zelvo::InitEntityDefinition(definition, kind, IdOf(id), unit, nullptr, 0);
        return definition;
    }
    zelvo::ComponentDefinition& AddComponent(zelvo::TranslationUnit& unit, const std::string& id, zelvo::UInt32 flags)
    {
        zelvo::ComponentDefinition& component = _components.emplace_back();
        zelvo::InitComponentDefinition(component, IdOf(id), unit, nullptr, flags);
        return component;
    }
    void AddNamedDependency(zelvo::TranslationUnit& unit, const std::string& name)
    {
        zelvo::AddNamedDependency(_dependencies.emplace_back(), Keep(name), unit, nullptr, 0);
    }

private:
    zelvo::BinaryRecord _binary;
    std::deque<std::string> _texts;
    std::deque<zelvo::ModuleInfo> _modules;
    std::deque<zelvo::TranslationUnit> _units;
    std::deque<zelvo::EntityDefinition> _definitions;
    std::deque<zelvo::EntityDependency> _dependencies;
    std::deque<zelvo::ComponentDefinition> _components;
};

} // namespace objectsystemtest
