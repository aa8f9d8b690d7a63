// What the IO suites share: a private temporary folder for one test, the Url of a path in it, and the texts of IO
// errors.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zelvo/errortypes.h"
#include "zelvo/ioerror.h"
#include "zelvo/url.h"
#include "zelvo_test/fileurl.h"
#include "zelvo_test/temporaryfolder.h"

namespace iotest
{

inline std::string Text(const zelvo::String& text)
{
    zelvo::BaseArray<zelvo::Char> bytes;
    if (!text.GetCString(bytes))
        return "<no text>";
    return std::string(bytes.GetFirst(), size_t(bytes.GetCount()));
}

inline std::string MessageOf(const zelvo::Error& error)
{
    return Text(zelvo::GetErrorObjectMessage(error));
}

// The message of an IO error without the Url that follows it.
inline std::string BaseMessageOf(const zelvo::Error& error)
{
    const std::string message = MessageOf(error);
    const size_t open = message.rfind(" (");
    return open == std::string::npos ? message : message.substr(0, open);
}

// A folder made under $TMPDIR (else /tmp) for one test, with the Url of a path in it and its files' texts.
class TempFolder : public zelvotest::TemporaryFolder
{
public:
    explicit TempFolder(const char* prefix = "zelvo-iotest") : TemporaryFolder(prefix) {}

    zelvo::Url UrlOf(const std::string& name) const
    {
        zelvo::Result<zelvo::Url> url = zelvotest::FileUrl(PathOf(name).c_str());
        EXPECT_TRUE(url) << name;
        return url ? url.GetValue() : zelvo::Url();
    }
    void Write(const std::string& name, const std::string& bytes) const
    {
        std::ofstream(PathOf(name), std::ios::binary) << bytes;
    }
    std::string Read(const std::string& name) const
    {
        std::ifstream in(PathOf(name), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The lines of a text file.
    std::vector<std::string> Lines(const std::string& name) const
    {
        std::vector<std::string> lines;
        std::ifstream in(PathOf(name));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
};

} // namespace iotest
