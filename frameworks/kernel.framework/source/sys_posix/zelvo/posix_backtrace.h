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

// The raw (mangled) name of the dynamic symbol holding the code at a return address (looked up one byte
// before it, inside the call) in *name; the text lives as long as its module stays loaded. False, with *name
// null, when no exported symbol's range holds the address (a function of internal linkage, for instance).
Bool PosixGetSymbolName(const void* address, const Char** name);
// The file name, without directories, of the module holding the code at a return address (looked up as
// above), cut to fit moduleSize and zero-terminated; false, with an empty text, when no module is known or
// the size is not positive.
Bool PosixGetModuleName(const void* address, Char* module, Int moduleSize);
// The demangled form of a raw symbol name, cut to fit nameSize and zero-terminated; a name the demangler does
// not take is copied as it is (false then). The whole raw name goes to the demangler: one cut first would not
// demangle.
Bool PosixDemangle(const Char* raw, Char* name, Int nameSize);

} // namespace zelvo
