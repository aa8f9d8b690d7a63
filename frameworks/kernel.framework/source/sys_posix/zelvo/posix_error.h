// The system's text of an errno value.
#pragma once

#include "zelvo/apibase.h"

namespace zelvo
{

// The C library's text for the errno value code (strerror_r, either form), or null when the library knows none
// for it (it answers "Unknown error …"). buffer may receive the text; the answer stays valid while buffer does.
const Char* PosixErrorText(Int64 code, Char* buffer, Int size);

} // namespace zelvo
