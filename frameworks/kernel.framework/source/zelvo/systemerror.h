// System errors: every failed operating-system call of the kernel becomes an error object of the class
// "net.zelvo.error.system" that carries the system's error code and the location of the failing call.
//
// The class's declaration holds its default instance, shared by every user and never changed; a new system
// error is a copy of it with the location and the code set. Its message is "Windows System Error #<code>:
// <the system's text>", or "Windows System Error #<code>" when the system has no text for the code. On this
// platform the code is the Windows code of the failing call's errno (WindowsErrorFromErrno,
// sys_posix/zelvo/posix_error.h), and the text is that of the errno the code maps back to.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/errortypes.h"
#include "zelvo/sourcelocation.h"

namespace zelvo
{

// "net.zelvo.interface.systemerror": the class's own interface, without operations of its own.
ZELVO_INTERFACE(SystemErrorInterface, ZELVO_NO_ERROR_METHODS);

// The default instance of the class, held by its declaration while the object system runs; a null error before.
const Error& GetSystemErrorPrototype();

// The value type of the class's declaration: the copy-on-write reference to the data type of the systemerror
// interface, made on first use while the object system runs and kept until it stops. The
// UnregisteredDataTypeError when the interface (or the reference) has no registered data type.
[[nodiscard]] Result<DataType> GetSystemErrorValueType();

// Makes error a new system error with the location and the code, releasing what error held before. error is
// never left null: without memory for the copy it holds the shared default instance (without location and
// code); before the object system runs it holds a core error of the unknown kind whose message is the class's
// text for the code.
void CreateSystemError(Error& error, const SourceLocation& location, Int64 code);

// The same as a result.
inline Error MakeSystemError(const SourceLocation& location, Int64 code)
{
    Error error;
    CreateSystemError(error, location, code);
    return error;
}

// Writes the class's message for code into buffer (at most size - 1 bytes and a terminating zero) and returns
// its length.
Int FormatSystemErrorMessage(Int64 code, Char* buffer, Int size);

} // namespace zelvo
