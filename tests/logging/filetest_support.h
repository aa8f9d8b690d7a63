// What the file logger type tests share: a temporary folder, the file's text, and a logger with one file type.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>

#include "sys_posix/zelvo/posix_fileio.h"
#include "zelvo/logger.h"
#include "zelvo/string.h"
#include "zelvo_test/fileurl.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/outputcapture.h"
#include "zelvo_test/startedobjectsystem.h"
#include "zelvo_test/temporaryfolder.h"

namespace filetest
{

using namespace zelvo;

// Runs a file logger type against real files on disk. A test takes a path from the temporary
// folder, gets a logger whose single type is configured and then initialised on that path, writes
// through the logger, and reads the file back to see what arrived. The fixture needs its started
// object system before a logger can be made, and it turns the global file logger diagnostic off
// after each test.
class TemporaryFolder
{
public:
    std::string File(const char* name) const { return _folder.PathOf(name); }

private:
    zelvotest::TemporaryFolder _folder{"filelogger", "/tmp"};
};

inline std::string Read(const std::string& path)
{
    // Binary mode keeps the bytes as written. A missing file and an empty one both give an empty
    // string; only Exists tells them apart.
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

inline Bool Exists(const std::string& path)
{
    // stat follows symbolic links, so for a link the answer is about the file it leads to.
    struct stat status = {};
    return stat(path.c_str(), &status) == 0;
}

inline String Str(const std::string& text)
{
    String result;
    EXPECT_TRUE(result.AppendUtf8(text.c_str(), Int(text.size())));
    return result;
}

inline std::string TypeUrlText(const LoggerTypeRef& type)
{
    // The file's system path (zero-terminated).
    BaseArray<Char> bytes;
    // The count includes the terminating zero, dropped below; a failed conversion gives an empty
    // string.
    if (!PrivateToSystemPath(GetFileLoggerTypeUrl(type), bytes) || bytes.GetCount() == 0)
        return std::string();
    return std::string(bytes.GetFirst(), size_t(bytes.GetCount() - 1));
}

class FileType : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(_started.Ok()); }
    void TearDown() override { g_debugFileLogger = false; }

    // A logger with one type of class id on path: settings(type) before Init.
    template <typename SETTINGS>
    LoggerTypeRef MakeType(LoggerRef& logger, const std::string& path, const Id& id, SETTINGS settings)
    {
        logger = LoggerRef::Create().GetValue();
        Url url = zelvotest::FileUrl(path.c_str()).GetValue();
        // The settings come first, and a failing one skips InitFileLoggerType and becomes the
        // result. The lambda refers to locals of this call, so it must not outlive it.
        LoggerTypeInitFunction init(
            [&](const LoggerTypeRef& type) -> Result<void>
            {
                Result<void> set = settings(type);
                if (set)
                    set = InitFileLoggerType(type, url);
                return set;
            });
        EXPECT_TRUE(logger.AddLoggerType(TARGETAUDIENCE::ALL, FindLoggerTypeClass(id), init));
        // The logger was created above, so the new type is at index 0.
        return logger.GetLoggerTypes()[0].type;
    }

    // A logger with one file type on path.
    LoggerTypeRef Make(LoggerRef& logger, const std::string& path, Bool alwaysFlush, Bool enqueueWrite)
    {
        return MakeType(logger, path, LOGGER_TYPE_FILE_ID,
                        [&](const LoggerTypeRef& type) -> Result<void>
                        {
                            Result<void> set = SetLoggerTypeSetting(type, LOGGERTYPEFLAGS_ALWAYSFLUSH, alwaysFlush);
                            if (set)
                                set = SetLoggerTypeSetting(type, LOGGERTYPEFLAGS_ENQUEUEWRITE, enqueueWrite);
                            return set;
                        });
    }

    // Declared before _started, so it is destroyed after it.
    TemporaryFolder _folder;
    zelvotest::Started _started;
};

} // namespace filetest
