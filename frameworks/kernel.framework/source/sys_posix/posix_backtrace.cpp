// Stack capture and symbol names of the OS layer: backtrace(), dladdr and the C++ demangler.
#include "sys_posix/zelvo/posix_backtrace.h"

#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

namespace zelvo
{

namespace
{

// Frames backtrace() is asked for at most; deeper stacks are cut.
constexpr Int MAX_CAPTURED_FRAMES = 256;

void CopyCut(Char* target, Int size, const Char* text)
{
    Int length = Int(std::strlen(text));
    if (length > size - 1)
        length = size - 1;
    std::memcpy(target, text, size_t(length));
    target[length] = 0;
}

} // namespace

__attribute__((noinline)) Int PosixCaptureStackBackTrace(Int framesToSkip, Block<void*> buffer)
{
    if (buffer.GetCount() <= 0 || !buffer.GetFirst() || framesToSkip < 0)
        return 0;
    void* frames[MAX_CAPTURED_FRAMES];
    // This function's own frame comes first, behind any frames of a wrapper around backtrace() (a
    // sanitizer's): the caller's frame is the one that returns where this function returns to.
    Int wanted = framesToSkip + buffer.GetCount() + 4;
    if (wanted > MAX_CAPTURED_FRAMES)
        wanted = MAX_CAPTURED_FRAMES;
    Int got = backtrace(frames, int(wanted));
    void* caller = __builtin_return_address(0);
    Int first = 1;
    for (Int i = 0; i < got && i < 4; ++i)
    {
        if (frames[i] == caller)
        {
            first = i;
            break;
        }
    }
    Int skip = first + framesToSkip;
    Int count = got > skip ? got - skip : 0;
    if (count > buffer.GetCount())
        count = buffer.GetCount();
    for (Int i = 0; i < count; ++i)
        buffer[i] = frames[skip + i];
    return count;
}

namespace
{

// The dynamic-symbol entry of the code at a return address: looked up one byte before it, since a call that
// was the last instruction of a function returns into the next one.
Bool LookUp(const void* address, Dl_info& info)
{
    if (!address)
        return false;
    const void* inside = static_cast<const char*>(address) - 1;
    return dladdr(inside, &info) != 0;
}

} // namespace

Bool PosixGetSymbolName(const void* address, const Char** name)
{
    if (!name)
        return false;
    *name = nullptr;
    Dl_info info{};
    if (!LookUp(address, info) || !info.dli_sname)
        return false;
    *name = info.dli_sname;
    return true;
}

Bool PosixGetModuleName(const void* address, Char* module, Int moduleSize)
{
    if (!module || moduleSize <= 0)
        return false;
    module[0] = 0;
    Dl_info info{};
    if (!LookUp(address, info) || !info.dli_fname || !info.dli_fname[0])
        return false;
    const Char* file = std::strrchr(info.dli_fname, '/');
    CopyCut(module, moduleSize, file ? file + 1 : info.dli_fname);
    return true;
}

Bool PosixDemangle(const Char* raw, Char* name, Int nameSize)
{
    if (!name || nameSize <= 0)
        return false;
    name[0] = 0;
    if (!raw)
        return false;
    int status = 0;
    // The demangler allocates from the C heap, which is never the allocator being reported on.
    Char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    const Bool done = status == 0 && demangled;
    CopyCut(name, nameSize, done ? demangled : raw);
    std::free(demangled);
    return done;
}

} // namespace zelvo
