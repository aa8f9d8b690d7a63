// IO errors: the failures of the Url and file layer, which carry the Url they concern.
//
// "net.zelvo.class.ioerrorobject" is the error object plus a component holding the Url (_url); its message is the
// base message and the Url's text joined as "@ (@)" (the Url alone without a message, the message alone for the
// empty Url). "net.zelvo.error.unknownfilesize" and "net.zelvo.error.fileformat" add a component each that only
// marks the kind. Each error id is a declaration holding a prototype; errors are copies of it.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/errortypes.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/url.h"

namespace zelvo
{

#define ZELVO_IOERROR_METHODS(METHOD)                                                                                  \
    METHOD(SetUrl, 0, "", void(void*, const ::zelvo::Url&))                                                            \
    METHOD(GetUrl, 0, "", const ::zelvo::Url&(const void*))

// "net.zelvo.interface.ioerror", "net.zelvo.interface.unknownfilesizeerror", "net.zelvo.interface.fileformaterror".
ZELVO_INTERFACE(IoErrorInterface, ZELVO_IOERROR_METHODS);
ZELVO_INTERFACE(UnknownFileSizeErrorInterface, ZELVO_NO_ERROR_METHODS);
ZELVO_INTERFACE(FileFormatErrorInterface, ZELVO_NO_ERROR_METHODS);

// The Url of an IO error (the empty Url for any other error).
const Url& GetIoErrorUrl(const Error& error);
// Stores a copy of url without its attributes of either kind in the IO error (the caller's Url keeps them);
// an IllegalStateError for an error that is no IO error.
[[nodiscard]] Result<void> SetIoErrorUrl(Error& error, const Url& url);

// A new IO error with the location, the Url, the message and the cause (each of the last three may be empty).
// Never null: before the object system runs, an UnknownError with the message (the Url's text without one).
Error IoErrorWithUrl(const SourceLocation& location, const Url& url, const String& message = String(),
                     const Error& cause = Error());
Error IoErrorWithUrl(const SourceLocation& location, const Url& url, const Char* message,
                     const Error& cause = Error());
// The same without a message: how a failed system call on a Url is reported (cause: the SystemError).
Error CreateIoErrorWithCause(const SourceLocation& location, const Url& url, const Error& cause);
Error UnknownFileSizeErrorWithUrl(const SourceLocation& location, const Url& url, const String& message = String());
Error FileFormatErrorWithUrl(const SourceLocation& location, const Url& url, const String& message = String());

} // namespace zelvo
