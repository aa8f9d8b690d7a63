// The connection of "file" Urls, made by the file handler's OpenConnection.
#pragma once

#include "zelvo/ioconnection.h"

namespace zelvo
{

inline constexpr Id IOCONNECTIONFILE_CLASS_ID = Id::FromLiteral("net.zelvo.class.ioconnectionfile");
// The streams a file connection opens on its file (modes read, write, read and write). Each holds the connection and
// works on the connection's file stream state; releasing the stream closes the file.
inline constexpr Id IOFILEINPUTSTREAM_CLASS_ID = Id::FromLiteral("net.zelvo.class.iofileinputstream");
inline constexpr Id IOFILEOUTPUTSTREAM_CLASS_ID = Id::FromLiteral("net.zelvo.class.iofileoutputstream");
inline constexpr Id IOFILEINOUTPUTSTREAM_CLASS_ID = Id::FromLiteral("net.zelvo.class.iofileinoutputstream");

// A new object of "net.zelvo.class.ioconnectionfile" for the Url; the class system's error when it cannot be made.
// Without a redirect it opens the file streams above on the Url's file (one open stream per connection: opening
// another closes the first's file) and answers the length through a read stream.
// Unless the Url's attribute "net.zelvo.urlflags.noramdiskredirect" is true, a redirect the RAM-disk service answers
// is opened too (its failure fails this); a redirect that does not exist is dropped. With a redirect, browsing,
// reading, the length, detection, attributes and times, copying and the volume space go to it.
[[nodiscard]] Result<IoConnectionRef> OpenFileConnection(const Url& url);
// The same for a class built on the file connection (its component after the file connection's): the object of
// classId whose file connection stands on url.
[[nodiscard]] Result<IoConnectionRef> PrivateOpenFileConnectionOfClass(const Id& classId, const Url& url);
// The components of the file connection and of the file handler, for the classes built on them.
extern constinit ComponentDefinition g_ioConnectionFileComponent;
extern constinit ComponentDefinition g_fileHandlerComponent;

// "net.zelvo.urlflags.noramdiskredirect" (Bool; missing reads as false).
extern AttributeId g_urlFlagNoRamDiskRedirect;

// The RAM-disk service's redirect of a "file" Url: the empty Url for none. No RAM disk is mounted by the kernel yet,
// so it answers the empty Url unless a test set a hook (null: none).
using RamDiskRedirectHook = Result<Url> (*)(const Url& url);
void SetRamDiskRedirectHook(RamDiskRedirectHook hook);
[[nodiscard]] Result<Url> PrivateFindRamDiskRedirect(const Url& url);

} // namespace zelvo
