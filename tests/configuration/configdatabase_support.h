// Test support for the configuration database: a start-up folder made per test, arguments as UTF-16, the
// environment block, and the entries read back as "key = value" lines.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "application/configdatabase.h"
#include "zelvo_test/temporaryfolder.h"

namespace zelvotest
{

inline std::string Narrow(const zelvo::Utf16Char* text)
{
    std::string out;
    for (; text && *text; ++text)
        out += *text < 0x80 ? char(*text) : '?';
    return out;
}

// "key = value", or "key" for an entry without value.
inline std::string EntryLine(const zelvo::ConfigurationEntry* entry)
{
    std::string line = Narrow(entry->key);
    if (entry->value)
        line += " = " + Narrow(entry->value);
    return line;
}

// Every entry in sorted order.
inline std::vector<std::string> EntryLines()
{
    zelvo::SortConfigurationEntries();
    const zelvo::ConfigurationDatabase& db = zelvo::GetConfigurationDatabase();
    std::vector<std::string> lines;
    for (zelvo::Int i = 0; i < db.count; ++i)
        lines.push_back(EntryLine(db.entries[i]));
    return lines;
}

// Arguments as the process entry hands them over, the program first.
class Arguments
{
public:
    Arguments(std::initializer_list<std::u16string> arguments)
    {
        _texts.push_back(u"tollivant");
        for (const std::u16string& argument : arguments)
            _texts.push_back(argument);
        for (const std::u16string& text : _texts)
            _pointers.push_back(text.c_str());
    }
    void Add(const std::u16string& argument)
    {
        _texts.push_back(argument);
        _pointers.clear();
        for (const std::u16string& text : _texts)
            _pointers.push_back(text.c_str());
    }
    zelvo::Int32 Count() const { return zelvo::Int32(_pointers.size()); }
    const zelvo::Utf16Char* const* Vector() const { return _pointers.data(); }

private:
    std::vector<std::u16string> _texts;
    std::vector<const zelvo::Utf16Char*> _pointers;
};

inline std::u16string Widen(const std::string& text)
{
    return std::u16string(text.begin(), text.end());
}

// A fresh start-up folder with a resource folder, an empty environment and a fresh database; everything is
// taken back at the end.
class ConfigurationFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_temporary.Ok());
        _folder = _temporary.Path();
        std::filesystem::create_directories(_folder / "resource");
        _previousBlock = zelvo::SetConfigurationEnvironmentBlock(_emptyBlock);
        zelvo::FreeConfigurationDatabase();
    }
    void TearDown() override
    {
        zelvo::FreeConfigurationDatabase();
        zelvo::SetConfigurationEnvironmentBlock(_previousBlock);
    }

    void WriteResource(const std::string& name, const std::string& bytes)
    {
        std::ofstream(_folder / "resource" / name, std::ios::binary) << bytes;
    }
    std::u16string StartupArgument() const { return u"g_startuppath=" + Widen(_folder.string()); }
    std::string Folder() const { return _folder.string(); }

    zelvotest::TemporaryFolder _temporary{"zelvo_config"};
    std::filesystem::path _folder;
    const char* _emptyBlock[1] = {nullptr};
    const char* const* _previousBlock = nullptr;
};

} // namespace zelvotest
