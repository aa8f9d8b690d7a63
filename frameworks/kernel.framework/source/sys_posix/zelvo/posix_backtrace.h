// Stack capture and symbol names of the OS layer: backtrace(), dladdr and the C++ demangler.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/block.h"

namespace zelvo
{

// Writes up to buffer's count return addresses of the calling thread into buffer, the innermost first,
// skipping framesToSkip frames besides this function's own; answers how many it wrote (0 for an empty
// buffer or a negative skip).
Int PosixCaptureStackBackTrace(Int framesToSkip, Block<void*> buffer);

// Names the code at a return address (looked up one byte before it, inside the call): the demangled symbol
// into name and the file name of its module, without directories, into module; each is cut to fit its size
// and zero-terminated (module is empty when unknown). False, with name empty, when no symbol is known (a
// static function, for instance) or a size is not positive.
Bool PosixFindSymbol(const void* address, Char* name, Int nameSize, Char* module, Int moduleSize);

} // namespace zelvo
