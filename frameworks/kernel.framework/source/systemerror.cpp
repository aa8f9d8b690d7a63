// CreateSystemError: a copy of the system error class's default instance with the location and the code.
#include "zelvo/systemerror.h"

namespace zelvo
{

void CreateSystemError(Error& error, const SourceLocation& location, Int64 code)
{
    error = GetSystemErrorPrototype();
    if (!error)
    {
        // Before the object system runs (the core timers fail during the memory start-up), a null error would
        // read as success: the caller gets a core error that still tells the code.
        Char message[320];
        FormatSystemErrorMessage(code, message, Int(sizeof(message)));
        error = Error::Adopt(
            g_errorHooks.make.load(std::memory_order_acquire)(CORE_ERROR::UNKNOWN, Int(code), &location, message, -1));
        return;
    }
    // The setters copy the shared default instance first; without memory for the copy the caller keeps the
    // default instance.
    if (!SetErrorLocation(error, location))
        return;
    (void)SetErrorCode(error, code);
}

} // namespace zelvo
