// The module tests' folder trees and recorder.
#include "modules_support.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "zelvo/errorbase.h"
#include "zelvo_test/fileurl.h"
#include "zelvo_test/objectsystemenvironment.h"
#include "zelvo_test/stringtext.h"

namespace
{

// The functions below hold the mutex for as long as they touch the list, so fixtures may report
// from several threads.
struct Recorder
{
    std::mutex mutex;
    std::vector<std::string> events;
};

Recorder& GetRecorder()
{
    static Recorder* recorder = new Recorder; // the fixtures report from static destructors at exit
    return *recorder;
}

} // namespace

extern "C" void ZelvoModuleFixtureRecord(const char* event)
{
    std::lock_guard<std::mutex> lock(GetRecorder().mutex);
    // Stores a copy of the text, so an event stays readable after the library that holds its
    // literal is unmapped; event must not be null.
    GetRecorder().events.emplace_back(event);
}

namespace moduletest
{

std::vector<std::string> RecordedEvents()
{
    std::lock_guard<std::mutex> lock(GetRecorder().mutex);
    // The returned copy is made before the lock is released.
    return GetRecorder().events;
}

std::vector<std::string> TakeRecordedEvents()
{
    std::lock_guard<std::mutex> lock(GetRecorder().mutex);
    std::vector<std::string> taken;
    // Reading and emptying under one lock means an event reported meanwhile is neither lost nor
    // taken twice.
    taken.swap(GetRecorder().events);
    return taken;
}

Tree::Tree() = default;

Tree::~Tree() = default;

std::string Tree::Folder(const std::string& relative) const
{
    // With root "/tmp/t", "" gives "/tmp/t" without a trailing slash and "a/b" gives "/tmp/t/a/b".
    const std::string path = relative.empty() ? _root : _root + "/" + relative;
    std::filesystem::create_directories(path);
    return path;
}

std::string Tree::Copy(const std::string& from, const std::string& relative) const
{
    const std::filesystem::path to = _root + "/" + relative;
    std::filesystem::create_directories(to.parent_path());
    // Without the option, a second copy to the same path would throw.
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    return to.string();
}

std::string Tree::Write(const std::string& relative, const std::string& text) const
{
    const std::filesystem::path to = _root + "/" + relative;
    std::filesystem::create_directories(to.parent_path());
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the caller gets the path.
    std::ofstream(to, std::ios::binary) << text;
    return to.string();
}

zelvo::Url UrlOf(const std::string& path)
{
    zelvo::Result<zelvo::Url> url = zelvotest::FileUrl(path.c_str());
    return url ? url.GetValue() : zelvo::Url();
}

std::string PathOf(const zelvo::Url& url)
{
    zelvo::Result<zelvo::String> path = url.GetSystemPath();
    return path ? zelvotest::Utf8(path.GetValue()) : std::string();
}

std::string MessageOf(const zelvo::Error& error)
{
    // Both no error and an error without a message end as "", since a std::string can't be built
    // from null.
    const char* message = error ? zelvo::GetErrorMessage(error) : nullptr;
    return message ? message : "";
}

} // namespace moduletest
