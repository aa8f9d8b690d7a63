// The fixture frameworks of the API summary tests: module records of a binary record of the test executable,
// registered as a module library is: a public framework, a private one, an empty public one and a module record
// without the framework bit, with interfaces (bases held inline, in arrays, none), a static interface, data types
// and an interface declared without definition.
#pragma once

#include <array>
#include <deque>
#include <string>

#include "zelvo/datatype.h"
#include "zelvo/module.h"
#include "zelvo/objectbase.h"
#include "zelvo/objectsystem.h"
#include "zelvo/registration.h"

namespace apisummarytest
{

inline constexpr zelvo::UInt32 PUBLIC_FRAMEWORK_FLAGS = 0x8001000;
inline constexpr zelvo::UInt32 PRIVATE_FRAMEWORK_FLAGS = 0x1000;

// A static record of a data type of 8 bytes.
inline constinit zelvo::DataTypeImpl g_fixtureType =
    zelvo::MakeNativeDataType<zelvo::Int64>(zelvo::Id::FromLiteral("net.test.type.t"));

class FixtureFrameworks
{
public:
    FixtureFrameworks()
        : _binary{zelvo::ZELVO_BINARY_VERSION, zelvo::ZELVO_CORE_FRAMEWORK_VERSION, nullptr, zelvo::Id{}, nullptr,
                  nullptr, zelvo::g_staticZeroBlock, nullptr}
    {
        _binary.binaryName = zelvo::Id::FromLiteral("net.test.fixturebinary");
        zelvo::ModuleInfo& pub = Module("net.test.pub.framework", PUBLIC_FRAMEWORK_FLAGS);
        zelvo::ModuleInfo& priv = Module("net.test.priv.framework", PRIVATE_FRAMEWORK_FLAGS);
        zelvo::ModuleInfo& empty = Module("net.test.empty.framework", PUBLIC_FRAMEWORK_FLAGS);
        zelvo::ModuleInfo& plain = Module("net.test.plain.module", 0);
        zelvo::TranslationUnit& pubUnit = Unit(pub, "pub_unit.cpp");
        zelvo::TranslationUnit& privUnit = Unit(priv, "priv_unit.cpp");
        Unit(empty, "empty_unit.cpp");
        zelvo::TranslationUnit& plainUnit = Unit(plain, "plain_unit.cpp");

        zelvo::InterfaceDefinition& b1 = Interface(pubUnit, "net.test.if.b1", "");
        zelvo::InterfaceDefinition& b2 = Interface(pubUnit, "net.test.if.b2", "");
        // Bases {b2, b1, b1}, methods in declaration order; its main implementation carries the main flag.
        zelvo::InterfaceDefinition& a = Interface(pubUnit, "net.test.if.a", "Set@0000000000000002|Get@0000000000000001");
        a._bases = Keep3(&b2, &b1, &b1);
        _main._flags = zelvo::EntityBase::FLAG_MAIN_DEFINITION;
        a._secondLink = &_main;
        zelvo::InterfaceDefinition& single = Interface(pubUnit, "net.test.if.single", "Only@00000000000000ff");
        single._flags |= zelvo::EntityBase::FLAG_SINGLE_BASE;
        single._bases = &b1;
        Interface(pubUnit, "net.test.if.nullbases", "");
        zelvo::InterfaceDefinition& baseNull = Interface(pubUnit, "net.test.if.basenull", "");
        baseNull._bases = Keep3(&b2, nullptr, nullptr);
        // A static interface: its record and the implementation that the index holds.
        StaticInterface(pubUnit, pub, "net.test.nv.s", "Zeta@0000000000000003|Alpha@0000000000000004");
        DataTypeDefinition(pubUnit, "net.test.type.t", &g_fixtureType);
        DataTypeDefinition(pubUnit, "net.test.type.none", nullptr);
        _orphan = zelvo::MakeInterfaceDeclaration(zelvo::Id::FromLiteral("net.test.if.orphan"), nullptr, -1, nullptr);
        zelvo::InitEntityDeclaration(_orphan, zelvo::EntityBase::TYPE::INTERFACE, _orphan._id, pubUnit, pub);

        Interface(privUnit, "net.test.if.private", "Hidden@0000000000000005");
        DataTypeDefinition(plainUnit, "net.test.type.plain", &g_fixtureType);
    }
    FixtureFrameworks(const FixtureFrameworks&) = delete;
    FixtureFrameworks& operator=(const FixtureFrameworks&) = delete;

    zelvo::BinaryRecord& Binary() { return _binary; }
    [[nodiscard]] zelvo::Result<void> Register()
    {
        return zelvo::RegisterDynamicModule(_binary, zelvo::Id::FromLiteral("net.test.fixturebinary"), nullptr, nullptr,
                                            {}, {});
    }

private:
    static void Slot() {}
    static zelvo::Bool FillSlots(void* table, zelvo::Int count)
    {
        for (zelvo::Int i = 0; i < count; ++i)
            static_cast<void**>(table)[i] = reinterpret_cast<void*>(&Slot);
        return true;
    }

    const char* Keep(const std::string& text) { return _texts.emplace_back(text).c_str(); }
    zelvo::Id IdOf(const std::string& text)
    {
        zelvo::Id id{};
        static_cast<void>(zelvo::Id::Init(id, Keep(text), false));
        return id;
    }
    // "A@1|B@2" -> the zero-separated list with its final empty text; the size in bytes.
    const char* MethodList(const std::string& methods, zelvo::Int& size)
    {
        std::string list;
        if (!methods.empty())
        {
            for (char c : methods)
                list.push_back(c == '|' ? '\0' : c);
            list.push_back('\0');
        }
        list.push_back('\0');
        size = zelvo::Int(list.size());
        return _texts.emplace_back(list).data();
    }
    const void* Keep3(const zelvo::EntityBase* first, const zelvo::EntityBase* second, const zelvo::EntityBase* third)
    {
        auto& array = _baseArrays.emplace_back();
        array[0] = first;
        array[1] = second;
        array[2] = third;
        array[3] = nullptr;
        return array.data();
    }
    zelvo::ModuleInfo& Module(const std::string& id, zelvo::UInt32 flags)
    {
        return _modules.emplace_back(zelvo::MakeModuleInfo(IdOf(id), flags, &_binary));
    }
    zelvo::TranslationUnit& Unit(zelvo::ModuleInfo& module, const std::string& name)
    {
        zelvo::TranslationUnit& unit = _units.emplace_back(zelvo::MakeTranslationUnit(&module));
        zelvo::InitTranslationUnit(unit, module, Keep(name), 0);
        return unit;
    }
    zelvo::InterfaceDefinition& Interface(zelvo::TranslationUnit& unit, const std::string& id,
                                          const std::string& methods)
    {
        zelvo::InterfaceDefinition& record = _interfaces.emplace_back();
        zelvo::InitEntityDefinition(record, zelvo::EntityBase::TYPE::INTERFACE, IdOf(id), unit, nullptr, 0);
        if (!methods.empty())
            record._methodNames = MethodList(methods, record._methodNamesSize);
        return record;
    }
    void StaticInterface(zelvo::TranslationUnit& unit, zelvo::ModuleInfo& module, const std::string& id,
                         const std::string& methods)
    {
        zelvo::Int size = 0;
        const char* list = MethodList(methods, size);
        // The slots start filled (a forwarder each, as a static interface's table does).
        auto& table = _tables.emplace_back();
        FillSlots(table.data(), zelvo::Int(table.size()));
        zelvo::InterfaceDefinition& record = _interfaces.emplace_back(
            zelvo::MakeStaticInterfaceRecord(IdOf(id), list, size, nullptr, table.data(), 2));
        zelvo::InitEntityDeclaration(record, zelvo::EntityBase::TYPE::NONVIRTUAL_INTERFACE, record._id, unit, module);
        zelvo::ImplementationDefinition& implementation = _implementations.emplace_back();
        zelvo::InitEntityDefinitionFor(implementation, record, unit, nullptr, 0);
        implementation._implementationName = "FixtureImpl";
        implementation._filler = &FillSlots;
    }
    void DataTypeDefinition(zelvo::TranslationUnit& unit, const std::string& id, const zelvo::DataTypeImpl* type)
    {
        zelvo::EntityDefinition& definition = _definitions.emplace_back();
        zelvo::InitEntityDefinition(definition, zelvo::EntityBase::TYPE::DATATYPE, IdOf(id), unit, nullptr, 0);
        if (type)
            new (zelvo::GetDefinitionDataType(definition)) zelvo::DataType(type);
    }

    zelvo::BinaryRecord _binary;
    std::deque<std::string> _texts;
    std::deque<zelvo::ModuleInfo> _modules;
    std::deque<zelvo::TranslationUnit> _units;
    std::deque<zelvo::InterfaceDefinition> _interfaces;
    std::deque<zelvo::ImplementationDefinition> _implementations;
    std::deque<zelvo::EntityDefinition> _definitions;
    std::deque<std::array<const zelvo::EntityBase*, 4>> _baseArrays;
    std::deque<std::array<void*, 2>> _tables;
    zelvo::ImplementationDefinition _main{};
    zelvo::InterfaceDeclaration _orphan{};
};

} // namespace apisummarytest
