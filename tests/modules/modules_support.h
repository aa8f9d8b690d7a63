// What the module tests share: per-test folder trees in a temporary folder, copies of the fixture module
// libraries in them, and the recorder that the fixtures' initializers and static destructors report to.
#pragma once

#include <string>
#include <vector>

#include "zelvo/dll.h"
#include "zelvo/url.h"

#include "zelvo_test/temporaryfolder.h"

// The fixtures report here ("init a", "free a", ...); exported by the test executable.
extern "C" __attribute__((visibility("default"))) void ZelvoModuleFixtureRecord(const char* event);

namespace moduletest
{

// The events reported so far; Take empties the list.
std::vector<std::string> RecordedEvents();
std::vector<std::string> TakeRecordedEvents();

// A fresh folder below the temporary folder, removed with everything in it when the tree dies.
class Tree
{
public:
    Tree();
    ~Tree();
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    const std::string& Root() const { return _root; }
    // root + "/" + relative, its folders made.
    std::string Folder(const std::string& relative) const;
    // Copies the file to root + "/" + relative (its folders made) and answers the new path.
    std::string Copy(const std::string& from, const std::string& relative) const;
    // Writes text to root + "/" + relative (its folders made) and answers the path.
    std::string Write(const std::string& relative, const std::string& text) const;

private:
    zelvotest::TemporaryFolder _temporary{"zelvo-modules"};
    std::string _root = _temporary.Root();
};

zelvo::Url UrlOf(const std::string& path);
std::string PathOf(const zelvo::Url& url);
// The error's message ("" for none).
std::string MessageOf(const zelvo::Error& error);

} // namespace moduletest
