// URL schemes claimed by the application: the registration that makes the desktop start this executable for a
// URL of a scheme (a desktop entry "zelvo-<scheme>.desktop" under $XDG_DATA_HOME/applications and its line under
// "[Default Applications]" of $XDG_CONFIG_HOME/mimeapps.list), the check that the entry still starts this
// executable, and the delivery of URLs to the scheme's handler on the main thread.
//
// URLs arrive as application messages: the argument "g_openUrl=<url>" of a forwarded command line (the message
// "net.zelvo.appmessage.openfiles") is turned into the message "net.zelvo.appmessage.openurls" by the converter
// observer; per scheme an observer picks its URLs out of every open-URLs message and calls the handler.
//
// The open command is Exec="<executable>" "g_openUrl=%u" with the desktop-entry escapes, so that neither a blank
// in the path nor one in the URL splits an argument (a URL with blanks would otherwise add configuration entries).
#pragma once

#include <string>
#include <vector>

#include "zelvo/apibase.h"
#include "zelvo/application.h"
#include "zelvo/datadictionary.h"
#include "zelvo/delegate.h"
#include "zelvo/id.h"
#include "zelvo/registration.h"
#include "zelvo/result.h"
#include "zelvo/url.h"

namespace zelvo
{

// The message ids and their attribute ids are the application object's (zelvo/application.h).

// The messages are notified with NotifyApplicationMessage; their arrays are CowArrayRef<Url> and
// CowArrayRef<String> values (GetCowArrayDataType).

// What the URL protocol asks of the application. Defaults: the process's executable (/proc/self/exe) and no
// observable; the application object installs its PrivateGetUrl (APP_EXECUTABLE) and its
// ObservableApplicationMessage while it runs.
struct UrlProtocolHooks
{
    Result<Url> (*executableUrl)();
    ObservableRef (*observableApplicationMessage)(Bool create);
};
extern constinit UrlProtocolHooks g_urlProtocolHooks;

// With writeRegistry, writes the desktop entry and the mimeapps.list line first (the first failing file step
// gives its ErrnoError and ends the registration). Then attaches the converter observer once, and for a scheme
// not registered yet an observer that hands its URLs to handler (moved in); a second registration of a scheme
// keeps the first handler.
[[nodiscard]] Result<void> RegisterSystemUrlSchemeHandler(const Id& scheme, Bool writeRegistry,
                                                          UrlSchemeHandler&& handler);
// Whether the desktop entry of the scheme still starts this executable (its Exec program, as a Url, begins with
// the executable's Url, ignoring case); false for every failure.
Bool CheckSystemUrlSchemeHandlerIsCurrent(const Id& scheme);

// The converter observer: every "g_openUrl=<url>" argument (name compared without case, split at the first "=",
// both parts trimmed) of an open-files message becomes one open-URLs message; true, or the first error.
[[nodiscard]] Result<Bool> HandleOpenUrlArgument(const Id& messageId, const DataDictionary& data);

// Tests: detaches every observer of this layer and forgets the registered schemes and the converter flag (what the
// application object's free function does with its globals).
void PrivateFreeUrlProtocol();

// ---- The file forms, as pure functions.

// The desktop-entry quoting of one argument: in double quotes, with a backslash before '"', '`', '$' and '\'.
std::string QuoteDesktopExecArgument(const std::string& argument);
// The arguments of an Exec value (the reverse of the quoting; unquoted words split at blanks); false for an
// unterminated quote.
Bool SplitDesktopExec(const std::string& exec, std::vector<std::string>& arguments);
// The arguments of the last Exec line of the "[Desktop Entry]" group of an entry's text; false when there is none,
// it is empty or it cannot be split.
Bool ReadDesktopEntryExec(const std::string& entry, std::vector<std::string>& arguments);
// The desktop entry of a scheme for an executable path.
std::string MakeSchemeDesktopEntry(const std::string& scheme, const std::string& executable);
// The mimeapps.list text with the scheme's default line set under "[Default Applications]" (the section added when
// missing, an earlier line of the scheme replaced, every other line kept).
std::string SetSchemeDefaultApplication(const std::string& mimeapps, const std::string& scheme);

// The file names: $XDG_DATA_HOME/applications/zelvo-<scheme>.desktop and $XDG_CONFIG_HOME/mimeapps.list (an unset
// or empty variable: $HOME/.local/share and $HOME/.config).
std::string SchemeDesktopEntryPath(const std::string& scheme);
std::string MimeAppsListPath();

} // namespace zelvo
