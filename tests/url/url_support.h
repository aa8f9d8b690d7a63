// Small IO handlers of the Url tests, registered while a test runs: "demo" and "ftp" (every default), "norm" (its
// Normalize removes dot segments for SCHEME_BASED, as the file handler will), "fail" (Normalize fails), "count"
// (counts its GetUrlScheme calls), a "file" stand-in whose SetSystemPath takes an absolute path and an "assetdb"
// handler whose Normalize fails.
#pragma once

#include <atomic>
#include <string>

#include "zelvo/iohandler.h"
#include "zelvo/objectsystem.h"
#include "zelvo/registrybase.h"
#include "zelvo/string.h"

namespace urltest
{

enum class HANDLER
{
    DEMO,
    FTP,
    NORM,
    FAIL,
    COUNT,
    FILE,
    ASSETDB,
};

extern zelvo::ComponentDefinition* const HANDLER_COMPONENTS[];
extern std::atomic<int> g_schemeCalls;

// Registers the handler under "net.zelvo.iohandler.test.<entry>"; the handle erases it again.
zelvo::RegistrationHandle Register(HANDLER handler, const char* entry = nullptr);

inline zelvo::String Str(const char* text)
{
    return zelvo::StringFromCString(text);
}

inline std::string Text(const zelvo::String& text)
{
    zelvo::BaseArray<zelvo::Char> bytes;
    if (!text.GetCString(bytes))
        return "<no text>";
    return std::string(bytes.GetFirst(), size_t(bytes.GetCount()));
}

// A Url parsed with system paths allowed (the test fails on an error).
zelvo::Url Parse(const char* text);

} // namespace urltest
