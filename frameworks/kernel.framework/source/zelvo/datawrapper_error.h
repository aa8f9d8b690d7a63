// DataWrapperError ("net.zelvo.error.datawrapper"): an error object that carries one zelvo::Data value, for
// failures that hand a value back to the caller.
#pragma once

#include "zelvo/datatype.h"
#include "zelvo/errortypes.h"

namespace zelvo
{

// "net.zelvo.interface.datawrappererror". SetData moves the value in (the argument is empty afterwards): another
// type replaces type and value, the same type moves the payload, an empty value leaves the error holding nothing.
#define ZELVO_DATAWRAPPER_ERROR_METHODS(METHOD)                                                                        \
    METHOD(SetData, 0, "", void(void*, ::zelvo::Data&))                                                                \
    METHOD(GetData, 0, "", const ::zelvo::Data&(const void*))
ZELVO_INTERFACE(DataWrapperErrorInterface, ZELVO_DATAWRAPPER_ERROR_METHODS);

class DataWrapperError
{
public:
    // A new data wrapper error with the location and no value; never null (the out-of-memory fallback record
    // when nothing can be made).
    static Error Create(const SourceLocation& location);
    // Moves the value into the error (made writable first); false when the error is no data wrapper error or
    // cannot be made writable (the value is left as it was then).
    static Bool SetData(Error& error, Data&& data);
    // The value held; an empty value for any other error.
    static const Data& GetData(const Error& error);
};

} // namespace zelvo
