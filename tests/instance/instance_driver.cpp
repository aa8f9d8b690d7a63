// A start-up executable for the single-instance tests: the same entry as tollivant. With INSTANCE_KEEP_RUNNING set it
// stands in for an application module: before the loop it keeps the application running, prints "instance ready"
// and, for each open-files message, "openfiles: [a|b|...]"; after the number of messages that the variable names
// it ends the application (SHUTDOWN). It exits with the
// status of main. With INSTANCE_STOP_FILE set it ends the application once that file exists.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "general.h"
#include "startup_seams.h"
#include "sys_posix/zelvo/posix_application_identify.h"
#include "zelvo/application.h"
#include "zelvo/streamconversion.h"

namespace
{

using namespace zelvo;

void KeepRunningUntilOpenFiles()
{
    static_cast<void>(Application::SetApplicationMode(APPLICATIONMODE::KEEPRUNNING));
    ObservableRef messages = Application::ObservableApplicationMessage(true);
    if (!messages || !messages.ConnectBool(ObservableRef::BoolObserver(
                         [](const void* argument) -> Result<Bool>
                         {
                             const ApplicationMessage& message = *static_cast<const ApplicationMessage*>(argument);
                             std::string text = "openfiles: " + std::string(message.messageId->GetText()) + " [";
                             const CowArrayRef<String> arguments = GetAttribute(
                                 *message.data, TypedAttribute<CowArrayRef<String>>{&g_appMessageOpenFilesArguments},
                                 CowArrayRef<String>());
                             Int index = 0;
                             for (const String& each : arguments.GetBlock())
                             {
                                 Result<CString> argument = String::ToCString(each);
                                 text += (index++ ? "|" : "") + std::string(argument ? argument.GetValue().GetText() : "?");
                             }
                             std::printf("%s]\n", text.c_str());
                             std::fflush(stdout);
                             static int left = std::getenv("INSTANCE_KEEP_RUNNING")
                                                   ? std::max(1, std::atoi(std::getenv("INSTANCE_KEEP_RUNNING")))
                                                   : 1;
                             if (--left == 0)
                                 static_cast<void>(Application::SetApplicationMode(APPLICATIONMODE::SHUTDOWN));
                             return true;
                         })))
        std::printf("no observable\n");
    std::printf("instance ready\n");
    std::fflush(stdout);
}

} // namespace

void KeepRunningUntilStopFile()
{
    KeepRunningUntilOpenFiles();
    std::thread(
        []
        {
            const std::string stop = std::getenv("INSTANCE_STOP_FILE");
            while (::access(stop.c_str(), F_OK) != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            static_cast<void>(Application::SetApplicationMode(APPLICATIONMODE::SHUTDOWN));
        })
        .detach();
}

int main(int argc, char** argv)
{
    if (std::getenv("INSTANCE_STOP_FILE"))
        g_startupSeams.beforeEnterLoop = &KeepRunningUntilStopFile;
    else if (std::getenv("INSTANCE_KEEP_RUNNING"))
        g_startupSeams.beforeEnterLoop = &KeepRunningUntilOpenFiles;
    std::vector<std::u16string> texts;
    for (int index = 0; index < argc; ++index)
        texts.push_back(Utf8ToUtf16(argv[index]));
    std::vector<const Utf16Char*> arguments;
    for (const std::u16string& text : texts)
        arguments.push_back(text.c_str());
    arguments.push_back(nullptr);
    const Int64 result = ApplicationMain(true, Int32(texts.size()), arguments.data(), nullptr);
    FrameworkShutdown();
    std::fflush(stdout);
    return ProcessExitStatus(result);
}
