// What the application-object tests share: a folder of their own with a home and a temporary folder, the
// environment pointed at them (HOME, TMPDIR; XDG_CONFIG_HOME unset), the start-up folder given as the override,
// and the application object started for one test and freed after it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sys_posix/zelvo/posix_application.h"
#include "zelvo/application.h"
#include "zelvo/module.h"
#include "zelvo/string.h"
#include "zelvo/url.h"
#include "zelvo_test/environmentvalue.h"
#include "zelvo_test/fileurl.h"
#include "zelvo_test/temporaryfolder.h"

namespace apptest
{

namespace fs = std::filesystem;

inline std::string Utf8(const zelvo::String& text)
{
    zelvo::Result<zelvo::CString> bytes = zelvo::String::ToCString(text);
    if (!bytes || !bytes.GetValue().GetText())
        return std::string();
    return std::string(bytes.GetValue().GetText(), size_t(bytes.GetValue().GetLength()));
}

// The Url's text ("file:///a/b"), or "error: <message>".
inline std::string UrlText(const zelvo::Result<zelvo::Url>& url)
{
    if (!url)
        return std::string("error: ") +
               (zelvo::GetErrorMessage(url.GetError()) ? zelvo::GetErrorMessage(url.GetError()) : "");
    return Utf8(url.GetValue().GetUrl());
}

inline std::string FileText(const fs::path& path)
{
    return "file://" + path.string();
}

class ApplicationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_temporary.Ok());
        _root = _temporary.Path();
        fs::create_directories(Home());
        fs::create_directories(_root / "t");
        Environment("HOME", Home().c_str());
        Environment("TMPDIR", (_root / "t").c_str());
        Environment("XDG_CONFIG_HOME", nullptr);
        Environment("XDG_DOCUMENTS_DIR", nullptr);
        StartupFolder("/opt/tollivant/bin");
        zelvo::SetCommandLineArguments(0, nullptr);
    }
    void TearDown() override
    {
        Stop();
        zelvo::SetStartupPathOverride(nullptr);
        zelvo::PrivateResetApplicationState();
        while (!_home.empty())
            _home.pop_back(); // the latest first, so that every variable gets back what it had
        _temporary.Remove();
    }

    fs::path Home() const { return _root / "h"; }
    fs::path Root() const { return _root; }
    static void StartupFolder(const char16_t* folder) { zelvo::SetStartupPathOverride(folder); }
    static void StartupFolder(const char* folder)
    {
        std::u16string text(folder, folder + std::char_traits<char>::length(folder));
        zelvo::SetStartupPathOverride(text.c_str());
    }
    // Sets an environment variable for the rest of the test (null unsets it).
    void Environment(const char* name, const char* value)
    {
        _home.push_back(std::make_unique<zelvotest::EnvironmentValue>(name, value));
    }

    zelvo::Result<void> Start()
    {
        Stop();
        zelvo::PrivateResetApplicationState();
        zelvo::Result<void> started = zelvo::InitApplication();
        _started = true;
        return started;
    }
    void Stop()
    {
        if (_started)
            zelvo::FreeApplication();
        _started = false;
    }
    static zelvo::Result<zelvo::Url> Ask(zelvo::APPLICATION_URLTYPE kind, const zelvo::BinaryRecord* record = &g_zelvo)
    {
        return zelvo::PrivateGetUrl(kind, "net.zelvo.kernel", record);
    }
    void WriteUserDirs(const std::string& text) const
    {
        fs::create_directories(Home() / ".config");
        std::ofstream(Home() / ".config" / "user-dirs.dirs") << text;
    }

private:
    zelvotest::TemporaryFolder _temporary{"apptest", "/tmp"};
    fs::path _root;
    std::vector<std::unique_ptr<zelvotest::EnvironmentValue>> _home;
    bool _started = false;
};

} // namespace apptest
