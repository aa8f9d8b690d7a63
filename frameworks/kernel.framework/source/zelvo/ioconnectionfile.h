// The connection of "file" Urls, made by the file handler's OpenConnection.
#pragma once

#include "zelvo/ioconnection.h"

namespace zelvo
{

inline constexpr Id IOCONNECTIONFILE_CLASS_ID = Id::FromLiteral("net.zelvo.class.ioconnectionfile");

// A new object of "net.zelvo.class.ioconnectionfile" for the Url; the class system's error when it cannot be made.
[[nodiscard]] Result<IoConnectionRef> OpenFileConnection(const Url& url);

} // namespace zelvo
