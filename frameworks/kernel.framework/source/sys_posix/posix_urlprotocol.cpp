// URL schemes on the desktop: the desktop entry and mimeapps.list line of a scheme, the check of the entry's
// program, the converter of forwarded "g_openUrl=" arguments and the per-scheme delivery on the main thread.
#include "sys_posix/zelvo/posix_urlprotocol.h"

#include <cerrno>
#include <cfloat>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "sys_posix/zelvo/posix_application.h"
#include "sys_posix/zelvo/posix_dll.h"
#include "sys_posix/zelvo/posix_machineinfo.h"
#include "zelvo/application.h"
#include "zelvo/closurejob.h"
#include "zelvo/corejob.h"
#include "zelvo/corethread.h"
#include "zelvo/errortypes.h"
#include "zelvo/jobqueue.h"
#include "zelvo/module.h"
#include "zelvo/streamconversion.h"
#include "zelvo/threadservices.h"

namespace zelvo
{


namespace
{

// The process's own executable (the application's PrivateGetUrl takes over once the application object runs).
Result<Url> ProcessExecutableUrl()
{
    Char path[STARTUP_PATH_CAPACITY];
    // An unknown path becomes an error here, so callers don't go on with an empty URL.
    if (!GetExecutablePath(path, STARTUP_PATH_CAPACITY))
        return CreateIllegalStateError(SourceLocation{__FILE__, __LINE__, nullptr},
                                       "The executable's path is unknown.");
    Url url;
    Result<void> set = url.SetUrl(StringFromCString(path), true);
    if (!set)
        return set.GetError();
    return url;
}

// No application object: no application messages.
ObservableRef NoApplicationMessages(Bool)
{
    return ObservableRef();
}

} // namespace

// Both functions are looked up at each use, so replacing them takes effect with the next call.
// With the default observable, which is empty, registering a scheme ends in an illegal-state
// error.
constinit UrlProtocolHooks g_urlProtocolHooks{&ProcessExecutableUrl, &NoApplicationMessages};

// ---------------------------------------------------------------------------------------------------------
// File forms
// ---------------------------------------------------------------------------------------------------------

std::string QuoteDesktopExecArgument(const std::string& argument)
{
    std::string quoted = "\"";
    for (const char c : argument)
    {
        // These four characters keep a meaning inside double quotes, so each gets a backslash: a$b
        // becomes "a\$b" with its quotes.
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

namespace
{

// The string-value level of a desktop entry: every backslash doubled (its reader undoes it before the quoting).
std::string EscapeDesktopString(const std::string& value)
{
    std::string escaped;
    for (const char c : value)
    {
        // Applied after the quoting, this turns the \$ of a quoted argument into \\$ in the file.
        if (c == '\\')
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// The inverse of EscapeDesktopString, which also resolves \s, \n, \t and \r. An unknown pair such
// as \x and a lone backslash at the end are kept as they stand.
std::string UnescapeDesktopString(const std::string& value)
{
    std::string plain;
    for (size_t i = 0; i < value.size(); ++i)
    {
        if (value[i] != '\\' || i + 1 == value.size())
        {
            plain += value[i];
            continue;
        }
        const char next = value[++i];
        switch (next)
        {
        case 's':
            plain += ' ';
            break;
        case 'n':
            plain += '\n';
            break;
        case 't':
            plain += '\t';
            break;
        case 'r':
            plain += '\r';
            break;
        case '\\':
            plain += '\\';
            break;
        default:
            plain += '\\';
            plain += next;
        }
    }
    return plain;
}

} // namespace

// Splits an Exec value into its words, undoing the string escapes first and the quoting second,
// the reverse of how MakeSchemeDesktopEntry applies them. An unclosed quote gives false; "%%"
// becomes "%", while other field codes stay in the words as text.
Bool SplitDesktopExec(const std::string& exec, std::vector<std::string>& arguments)
{
    arguments.clear();
    const std::string text = UnescapeDesktopString(exec);
    std::string current;
    Bool inWord = false;
    for (size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (c == ' ' || c == '\t')
        {
            // inWord, not the length of current, decides whether there is a word, so a quoted
            // empty argument "" is kept and a run of blanks adds nothing.
            if (inWord)
                arguments.push_back(current);
            current.clear();
            inWord = false;
            continue;
        }
        inWord = true;
        if (c == '"')
        {
            // Starts behind the opening quote and stops on the closing one, which the outer loop
            // then steps over. The word goes on after it, so a"b c"d is the single word ab cd.
            for (++i;; ++i)
            {
                if (i >= text.size())
                    return false;
                if (text[i] == '"')
                    break;
                // Within quotes a backslash escapes only the four characters
                // QuoteDesktopExecArgument escapes; before another character it is kept.
                if (text[i] == '\\' && i + 1 < text.size() &&
                    (text[i + 1] == '"' || text[i + 1] == '`' || text[i + 1] == '$' || text[i + 1] == '\\'))
                    ++i;
                else if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%')
                    ++i;
                current += text[i];
            }
            continue;
        }
        if (c == '%' && i + 1 < text.size() && text[i + 1] == '%')
            ++i;
        current += c;
    }
    if (inWord)
        arguments.push_back(current);
    return true;
}

// Gives the words of the entry's command, the program first. It returns false without a usable
// Exec line, so a caller may read arguments[0] after true.
Bool ReadDesktopEntryExec(const std::string& entry, std::vector<std::string>& arguments)
{
    arguments.clear();
    std::istringstream lines(entry);
    std::string exec;
    Bool inEntry = false;
    for (std::string line; std::getline(lines, line);)
    {
        // Exec lines of other groups, such as those of desktop actions, must not count. If the
        // main group has several, the last one is used.
        if (!line.empty() && line[0] == '[')
            inEntry = line == "[Desktop Entry]";
        else if (inEntry && line.compare(0, 5, "Exec=") == 0)
            exec = line.substr(5);
    }
    return !exec.empty() && SplitDesktopExec(exec, arguments) && !arguments.empty();
}

// Builds the entry's text in three layers: "%" doubled in the path, then quoting, then the
// backslashes of the whole value doubled. The path /opt/a$b ends up in the file as "/opt/a\\$b",
// and /opt/50% as "/opt/50%%".
std::string MakeSchemeDesktopEntry(const std::string& scheme, const std::string& executable)
{
    // A "%" of the path is no field code.
    std::string path;
    for (const char c : executable)
    {
        path += c;
        if (c == '%')
            path += '%';
    }
    const std::string exec = QuoteDesktopExecArgument(path) + " " + QuoteDesktopExecArgument("g_openUrl=%u");
    return "[Desktop Entry]\nType=Application\nName=URL:" + scheme + "\nExec=" + EscapeDesktopString(exec) +
           "\nMimeType=x-scheme-handler/" + scheme + ";\nNoDisplay=true\n";
}

// Returns the mimeapps.list text with this program's entry as the scheme's default. For the scheme
// foo the line is x-scheme-handler/foo=zelvo-foo.desktop. Lines of other keys and sections keep
// their text and order, and each line of the result ends in a newline.
std::string SetSchemeDefaultApplication(const std::string& mimeapps, const std::string& scheme)
{
    const std::string key = "x-scheme-handler/" + scheme;
    const std::string line = key + "=zelvo-" + scheme + ".desktop";
    std::vector<std::string> lines;
    std::istringstream input(mimeapps);
    for (std::string read; std::getline(input, read);)
        lines.push_back(read);
    auto isSection = [](const std::string& text) { return !text.empty() && text[0] == '['; };
    // The value lines.size() stands for "no such section".
    size_t section = lines.size();
    for (size_t i = 0; i < lines.size(); ++i)
    {
        if (lines[i] == "[Default Applications]")
        {
            section = i;
            break;
        }
    }
    if (section == lines.size())
    {
        // A blank line sets the new section off from existing text, unless the text already ends
        // in one.
        if (!lines.empty() && !lines.back().empty())
            lines.push_back("");
        lines.push_back("[Default Applications]");
        lines.push_back(line);
    }
    else
    {
        size_t end = section + 1;
        Bool replaced = false;
        // Runs to the next section header even after a replacement. The first line with the key is
        // the one replaced.
        for (; end < lines.size() && !isSection(lines[end]); ++end)
        {
            const size_t equals = lines[end].find('=');
            if (!replaced && equals != std::string::npos && lines[end].substr(0, equals) == key)
            {
                lines[end] = line;
                replaced = true;
            }
        }
        if (!replaced)
        {
            // After the section's last non-empty line.
            size_t at = end;
            // With the header at 0, entries at 1 and 2, a blank at 3 and the next header at 4, at
            // goes from 4 to 3. The new line follows the entries and the blank still parts the
            // sections.
            while (at > section + 1 && lines[at - 1].empty())
                --at;
            lines.insert(lines.begin() + Int(at), line);
        }
    }
    std::string text;
    for (const std::string& each : lines)
        text += each + "\n";
    return text;
}

namespace
{

std::string FolderOf(const Char* variable, const Char* fallback)
{
    const Char* value = std::getenv(variable);
    // A variable that is set but empty counts as unset. A set one replaces the home folder and the
    // fallback together.
    if (value && *value)
        return value;
    const Char* home = std::getenv("HOME");
    return std::string(home ? home : "") + fallback;
}

} // namespace

std::string SchemeDesktopEntryPath(const std::string& scheme)
{
    return FolderOf("XDG_DATA_HOME", "/.local/share") + "/applications/zelvo-" + scheme + ".desktop";
}

std::string MimeAppsListPath()
{
    return FolderOf("XDG_CONFIG_HOME", "/.config") + "/mimeapps.list";
}

// ---------------------------------------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------------------------------------

namespace
{

// Wraps a line number as an error's source location; callers pass __LINE__ so that it names their
// own line.
SourceLocation Here(Int line)
{
    return SourceLocation{__FILE__, line, nullptr};
}

// Creates the parent folders as needed, since a new user account may have neither folder yet, then
// replaces the file's content with text.
Result<void> WriteWholeFile(const std::string& path, const std::string& text)
{
    std::error_code failure;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), failure);
    if (failure)
        return CreateErrnoError(Here(__LINE__), failure.value());
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0)
        return CreateErrnoError(Here(__LINE__), errno);
    size_t written = 0;
    while (written < text.size())
    {
        // write may take fewer bytes than offered, so each round goes on from the count already
        // written.
        const ssize_t n = ::write(file, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            // The code is taken before close, which may change errno. A write of 0 bytes sets no
            // errno and is reported as EIO, which also keeps the loop from spinning.
            const int code = n < 0 ? errno : EIO;
            ::close(file);
            return CreateErrnoError(Here(__LINE__), code);
        }
        written += size_t(n);
    }
    // Some file systems report a failed write only at close, so its result decides whether the
    // call succeeded.
    if (::close(file) != 0)
        return CreateErrnoError(Here(__LINE__), errno);
    return OK;
}

// The file's text; a missing file reads empty when allowed.
Result<void> ReadWholeFile(const std::string& path, std::string& text, Bool missingIsEmpty)
{
    text.clear();
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
    {
        // Callers choose what a missing file means: for mimeapps.list it is an empty list to add
        // to, for the check of an entry it is a failure.
        if (errno == ENOENT && missingIsEmpty)
            return OK;
        return CreateErrnoError(Here(__LINE__), errno);
    }
    char buffer[4096];
    for (;;)
    {
        const ssize_t n = ::read(file, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            const int code = errno;
            ::close(file);
            return CreateErrnoError(Here(__LINE__), code);
        }
        if (n == 0)
            break;
        // The buffer is not terminated, so the byte count goes along; zero bytes in the file are
        // kept too.
        text.append(buffer, size_t(n));
    }
    ::close(file);
    return OK;
}

std::string SchemeText(const Id& scheme)
{
    return std::string(scheme.GetText(), size_t(scheme.GetLength()));
}

// Writes both files of a scheme for the current executable. The first error ends it and is
// returned.
Result<void> WriteSchemeEntries(const Id& scheme)
{
    Result<Url> executable = g_urlProtocolHooks.executableUrl();
    if (!executable)
        return executable.GetError();
    Result<String> path = executable.GetValue().GetSystemPath();
    if (!path)
        return path.GetError();
    const std::string name = SchemeText(scheme);
    std::string executablePath;
    if (Result<void> converted = GetUtf8Text(path.GetValue(), executablePath); !converted)
        return converted;
    // The desktop entry goes first, so the list is not pointed at an entry that could not be
    // written.
    Result<void> written =
        WriteWholeFile(SchemeDesktopEntryPath(name), MakeSchemeDesktopEntry(name, executablePath));
    if (!written)
        return written;
    std::string mimeapps;
    const std::string listPath = MimeAppsListPath();
    Result<void> read = ReadWholeFile(listPath, mimeapps, true);
    if (!read)
        return read;
    return WriteWholeFile(listPath, SetSchemeDefaultApplication(mimeapps, name));
}

// One registered scheme: its text (the id points into it) and the caller's handler.
struct SchemeRecord
{
    // Must stay in place while scheme is used, as moving a short string moves its characters.
    // Records are therefore held by shared_ptr and not copied into g_registered.
    std::string text;
    Id scheme{};
    UrlSchemeHandler handler;
};

// A connection number belongs to the observable that issued it, so both are kept together for the
// later Disconnect.
struct Registration
{
    std::shared_ptr<SchemeRecord> record;
    ObservableRef observable;
    Int connection = 0;
};

// Guards the converter's state and the list of registrations below.
std::mutex g_stateLock;
Bool g_converterAttached = false;
ObservableRef g_converterObservable;
Int g_converterConnection = 0;
std::vector<Registration> g_registered;

// The converter, connected once for all schemes: it turns forwarded program arguments into the URL
// messages that the scheme connections listen for.
Result<Bool> OnApplicationMessage(const ApplicationMessage& message)
{
    return HandleOpenUrlArgument(*message.messageId, *message.data);
}

// Calls the handler for each URL of the record's scheme. A message carries no regard to who
// handles it, so URLs of other schemes are passed over, and a missing attribute reads as an empty
// list.
void DeliverOpenUrls(const DataDictionary& data, const SchemeRecord& record)
{
    const CowArrayRef<Url> urls =
        GetAttribute(data, TypedAttribute<CowArrayRef<Url>>{&g_appMessageOpenUrlsArguments}, CowArrayRef<Url>());
    for (const Url& url : urls.GetBlock())
    {
        // A record may have been registered with an empty handler, and calling an empty function
        // would fail.
        if (Id::IsEqual(url.GetScheme(), record.scheme) && record.handler)
            record.handler(url);
    }
}

// Each scheme's connection ends up here for every application message; those other than
// APPMESSAGE_OPENURLS are answered with true at once.
Result<Bool> DispatchOpenUrls(const std::shared_ptr<SchemeRecord>& record, const Id& messageId,
                              const DataDictionary& data)
{
    if (!Id::IsEqual(messageId, APPMESSAGE_OPENURLS))
        return true;
    // On the main thread the handler runs directly, with no job queued and no wait on the thread's
    // own queue.
    if (ThreadServicesInterface::GetCurrentThreadType() == CORETHREAD_MAIN)
    {
        DeliverOpenUrls(data, *record);
        return true;
    }
    // The handler runs on the main thread; the sender waits for it.
    Result<JobRef> job = MakeClosureJob(ClosureJob::Closure(
                                            [record, data]() -> Result<void>
                                            {
                                                // The closure holds its own reference to the record,
                                                // so the handler and the scheme's text outlive a
                                                // Disconnect that happens in the meantime.
                                                DeliverOpenUrls(data, *record);
                                                return OK;
                                            }),
                                        Here(__LINE__));
    if (!job)
        return job.GetError();
    // part points into the block that job holds, so job has to stay in scope until the wait is
    // over.
    JobInterfacePart* part = JobInterfacePart::FromBlock(job.GetValue().Get());
    ThreadServicesInterface::Enqueue(part, JobQueueInterface::GetMainThreadQueue());
    (void)ThreadServicesInterface::Wait(part, DBL_MAX, THREADSERVICES_WAIT_BLOCKING);
    return true;
}

// Call with g_stateLock held, as it walks g_registered.
Bool SchemeRegistered(const Id& scheme)
{
    for (const Registration& registration : g_registered)
    {
        if (Id::IsEqual(registration.record->scheme, scheme))
            return true;
    }
    return false;
}

} // namespace

// Registers a handler for one scheme: writes the desktop files if asked, attaches the converter on
// the first use and then connects the scheme's own listener. An empty scheme is an illegal
// argument.
Result<void> RegisterSystemUrlSchemeHandler(const Id& scheme, Bool writeRegistry, UrlSchemeHandler&& handler)
{
    if (scheme.IsEmpty())
        return CreateIllegalArgumentError(Here(__LINE__));
    // The files are written before the lock is taken, and also for a scheme that already has a
    // handler, so a second call can refresh them.
    if (writeRegistry)
    {
        Result<void> written = WriteSchemeEntries(scheme);
        if (!written)
            return written;
    }
    std::lock_guard<std::mutex> guard(g_stateLock);
    // One converter serves all schemes; a second would send each URL twice. If a later step fails
    // it stays attached, and the next call goes on from there.
    if (!g_converterAttached)
    {
        ObservableRef observable = g_urlProtocolHooks.observableApplicationMessage(true);
        if (!observable)
            return CreateIllegalStateError(Here(__LINE__), "There is no application-message observable.");
        Result<Int> connected = observable.ConnectBoolTyped<ApplicationMessage>(&OnApplicationMessage);
        if (!connected)
            return connected.GetError();
        g_converterObservable = std::move(observable);
        g_converterConnection = connected.GetValue();
        g_converterAttached = true;
    }
    // The first handler of a scheme stays in force; a later one is dropped, and the call still
    // succeeds.
    if (SchemeRegistered(scheme))
        return OK;
    auto record = std::make_shared<SchemeRecord>();
    record->text = SchemeText(scheme);
    // The text has to be complete before this, because the id refers to its characters.
    if (!Id::Init(record->scheme, record->text.c_str(), Int(record->text.size()), false))
        return CreateOutOfMemoryError(Here(__LINE__));
    record->handler = std::move(handler);
    ObservableRef observable = g_urlProtocolHooks.observableApplicationMessage(true);
    if (!observable)
        return CreateIllegalStateError(Here(__LINE__), "There is no application-message observable.");
    // The lambda shares ownership of the record, so it does not depend on the entry in
    // g_registered, whose pointer is moved in below.
    Result<Int> connected = observable.ConnectBoolTyped<ApplicationMessage>(
        [record](const ApplicationMessage& message) -> Result<Bool>
        { return DispatchOpenUrls(record, *message.messageId, *message.data); });
    if (!connected)
        return connected.GetError();
    g_registered.push_back(Registration{std::move(record), std::move(observable), connected.GetValue()});
    return OK;
}

// Tells whether the scheme's desktop entry starts this executable. Each step that fails, such as a
// missing or unreadable entry, means false, which a caller can answer by registering again.
Bool CheckSystemUrlSchemeHandlerIsCurrent(const Id& scheme)
{
    Result<Url> executable = g_urlProtocolHooks.executableUrl();
    if (!executable || scheme.IsEmpty())
        return false;
    std::string entry;
    if (!ReadWholeFile(SchemeDesktopEntryPath(SchemeText(scheme)), entry, false))
        return false;
    std::vector<std::string> arguments;
    if (!ReadDesktopEntryExec(entry, arguments))
        return false;
    String program;
    Url url;
    if (!program.SetCString(arguments[0].c_str(), Int(arguments[0].size())) || !url.SetUrl(program, true))
        return false;
    // The entry's path goes through the same URL conversion as the executable's, so that both
    // sides are compared in one form, in lower case.
    const String registered = url.GetUrl().ToLower();
    const String own = executable.GetValue().GetUrl().ToLower();
    // An empty own URL would match the start of anything, and a shorter registered one cannot
    // begin with it.
    if (own.IsEmpty() || registered.GetLength() < own.GetLength())
        return false;
    return registered.GetPart(0, own.GetLength() * 2 + 1).IsEqual(own);
}

// ---------------------------------------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------------------------------------

namespace
{

// The characters from start to the end position without those of code 32 and below at both ends.
String TrimmedPart(const String& text, Int start, Int end)
{
    // end is exclusive. For "  a " with 0 and 4, start moves to 2 and end to 3, leaving "a"; if
    // all characters are blank the two meet and the part is empty.
    while (start < end && text.GetChar(start) <= 32)
        ++start;
    while (end > start && text.GetChar(end - 1) <= 32)
        --end;
    return text.GetPart(start, end * 2);
}

} // namespace

// Looks through the arguments of an APPMESSAGE_OPENFILES message for g_openUrl=<url> and sends an
// APPMESSAGE_OPENURLS message for each one found. Other messages and other arguments are passed
// over with the result true.
Result<Bool> HandleOpenUrlArgument(const Id& messageId, const DataDictionary& data)
{
    if (!Id::IsEqual(messageId, APPMESSAGE_OPENFILES))
        return true;
    const CowArrayRef<String> arguments = GetAttribute(
        data, TypedAttribute<CowArrayRef<String>>{&g_appMessageOpenFilesArguments}, CowArrayRef<String>());
    const String name = StringFromCString("g_openurl");
    for (const String& argument : arguments.GetBlock())
    {
        const String lower = argument.ToLower();
        // A cheap first test on the 9 characters of the name. It also lets g_openurls=x through,
        // which the exact comparison below turns away.
        if (lower.GetLength() < 9 || !lower.GetPart(0, 9 * 2 + 1).IsEqual(name))
            continue;
        // Only the first "=" separates: a URL keeps the ones of its query.
        const Int equals = argument.FindIndex(U'=');
        // The name is compared without blanks around it, so "g_openUrl = foo:a" is accepted as
        // well.
        if (equals < 0 || !TrimmedPart(lower, 0, equals).IsEqual(name))
            continue;
        // Cut from the original argument, not the lowered one, as the case of a URL can matter. In
        // g_openUrl=foo:a?b=c the first "=" is at 9, so the URL is foo:a?b=c.
        const String text = TrimmedPart(argument, equals + 1, argument.GetLength());
        if (text.IsEmpty())
            continue;
        Url url;
        Result<void> set = url.SetUrl(text, true);
        // An error ends the loop: messages for earlier arguments have been sent, later arguments
        // are not looked at.
        if (!set)
            return set.GetError();
        BaseArray<Url> one;
        if (!one.Append(std::move(url)))
            return CreateOutOfMemoryError(Here(__LINE__));
        Result<CowArrayRef<Url>> array = CowArrayRef<Url>::Create(std::move(one));
        if (!array)
            return array.GetError();
        DataDictionary message;
        Result<void> inMessage = SetAttribute(message, TypedAttribute<CowArrayRef<Url>>{&g_appMessageOpenUrlsArguments},
                                              std::move(array.GetValue()));
        if (!inMessage)
            return inMessage.GetError();
        // Sent without g_stateLock held, so a handler reached through this message may itself
        // register a scheme.
        Result<Bool> sent = NotifyApplicationMessage(g_urlProtocolHooks.observableApplicationMessage(false),
                                                   APPMESSAGE_OPENURLS, message);
        if (!sent)
            return sent.GetError();
    }
    return true;
}

// Undoes the registrations of this process; the desktop entries and mimeapps.list stay as written.
// Afterwards the state is as at the start, and a new registration attaches the converter again.
void PrivateFreeUrlProtocol()
{
    std::vector<Registration> registered;
    ObservableRef converter;
    Int connection = 0;
    {
        std::lock_guard<std::mutex> guard(g_stateLock);
        // The state is taken over under the lock and disconnected outside it, so a handler still
        // running that needs g_stateLock is not held up by this call.
        registered.swap(g_registered);
        converter = std::move(g_converterObservable);
        connection = std::exchange(g_converterConnection, 0);
        g_converterAttached = false;
    }
    // The converter goes first, so forwarded arguments stop turning into URL messages before the
    // scheme listeners are removed.
    if (converter)
        (void)converter.Disconnect(connection);
    for (Registration& registration : registered)
        (void)registration.observable.Disconnect(registration.connection);
}

} // namespace zelvo
