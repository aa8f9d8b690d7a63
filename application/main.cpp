// The process entry: the subsystem (a console when a terminal can be opened and standard output is closed or a
// terminal), the arguments decoded from UTF-8 into zero-terminated UTF-16, the application main routine, the
// framework shutdown, and the exit status (the code when it lies in 0..255, else 255, so that no failure reads as
// success in the 8 bits Linux keeps).
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "general.h"
#include "zelvo/application.h"

namespace
{

zelvo::SUBSYSTEM DetectSubsystem()
{
    const int tty = ::open("/dev/tty", O_RDONLY | O_CLOEXEC);
    if (tty < 0)
        return zelvo::SUBSYSTEM::WINDOWS;
    ::close(tty);
    const bool closed = ::fcntl(STDOUT_FILENO, F_GETFD) < 0;
    return closed || ::isatty(STDOUT_FILENO) ? zelvo::SUBSYSTEM::CONSOLE : zelvo::SUBSYSTEM::WINDOWS;
}

} // namespace

int main(int argc, char** argv)
{
    if (zelvo::GetProcessSubsystem() == zelvo::SUBSYSTEM::UNDEFINED)
        zelvo::SetProcessSubsystem(DetectSubsystem());
    std::vector<std::u16string> texts;
    texts.reserve(size_t(argc > 0 ? argc : 0));
    for (int index = 0; index < argc; ++index)
        texts.push_back(zelvo::Utf8ToUtf16(argv[index]));
    std::vector<const zelvo::Utf16Char*> arguments;
    for (const std::u16string& text : texts)
        arguments.push_back(text.c_str());
    arguments.push_back(nullptr);
    const zelvo::Int64 result = zelvo::ApplicationMain(true, zelvo::Int32(argc), arguments.data(), nullptr);
    zelvo::FrameworkShutdown();
    return zelvo::ProcessExitStatus(result);
}
