// Small system services: the floating-point checks (and the registration of net.zelvo.interface.misc), the
// user's preferred interface languages from the locale environment, and the back-trace capture.
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <fenv.h>
#include <xmmintrin.h>
#endif

#include "sys_posix/zelvo/posix_backtrace.h"
#include "zelvo/configinit.h"
#include "zelvo/errorbase.h"
#include "zelvo/floatingpoint.h"
#include "zelvo/module.h"
#include "zelvo/sourcelocation.h"

namespace zelvo
{

ZELVO_STATIC_INTERFACE_DEFINE_BOUND(MiscInterface, "net.zelvo.interface.misc", ZELVO_MISC_METHODS, MiscImpl);

// The three g_checkFloat variables are declared with the console variables of the System table.

// ---------------------------------------------------------------------------------------------------------
// Floating-point checks
// ---------------------------------------------------------------------------------------------------------

namespace
{

// The exception masks of MXCSR, and those of the three checks.
constexpr UInt32 MXCSR_MASKS = 0x1F80;
constexpr UInt32 MXCSR_FLAGS = 0x3F;
constexpr UInt32 MXCSR_INVALID = 0x80;
constexpr UInt32 MXCSR_ZERODIVIDE = 0x200;
constexpr UInt32 MXCSR_OVERFLOW = 0x400;
constexpr UInt32 MXCSR_CHECKS = MXCSR_INVALID | MXCSR_ZERODIVIDE | MXCSR_OVERFLOW;
// The exception masks of the x87 control word.
constexpr UInt16 X87_MASKS = 0x3F;
constexpr UInt16 X87_INVALID = 0x1;
constexpr UInt16 X87_ZERODIVIDE = 0x4;
constexpr UInt16 X87_OVERFLOW = 0x8;

} // namespace

Bool SetFloatingPointChecks(Bool on)
{
#if defined(__x86_64__)
    const UInt32 remembered = _mm_getcsr() & MXCSR_MASKS;
    UInt32 masks = remembered | MXCSR_CHECKS;
    UInt16 x87Masks = X87_MASKS;
    if (on)
    {
        feclearexcept(FE_ALL_EXCEPT);
        _mm_setcsr(_mm_getcsr() & ~MXCSR_FLAGS);
        UInt32 checks = 0;
        if (g_checkFloatZeroDivide)
        {
            checks |= MXCSR_ZERODIVIDE;
            x87Masks = UInt16(x87Masks & ~X87_ZERODIVIDE);
        }
        if (g_checkFloatInvalid)
        {
            checks |= MXCSR_INVALID;
            x87Masks = UInt16(x87Masks & ~X87_INVALID);
        }
        if (g_checkFloatOverflow)
        {
            checks |= MXCSR_OVERFLOW;
            x87Masks = UInt16(x87Masks & ~X87_OVERFLOW);
        }
        masks = remembered & ~checks;
    }
    UInt16 control = 0;
    asm volatile("fnstcw %0" : "=m"(control));
    control = UInt16((control & ~X87_MASKS) | x87Masks);
    asm volatile("fldcw %0" : : "m"(control));
    _mm_setcsr((_mm_getcsr() & ~MXCSR_MASKS) | masks);
    return (remembered & MXCSR_CHECKS) == 0;
#else
    (void)on;
    return false;
#endif
}

// ---------------------------------------------------------------------------------------------------------
// Preferred interface languages
// ---------------------------------------------------------------------------------------------------------

namespace
{

constexpr Id FALLBACK_LANGUAGE = Id::FromLiteral("en-US");

// Appends the language of one locale value ("de_DE.UTF-8@euro" gives "de-DE"); "C", "POSIX", empty values and
// languages listed already are left out. False when memory runs out.
Bool AddLanguage(BaseArray<Id>& languages, BaseArray<Char>& scratch, const Char* value, Int length)
{
    Int end = 0;
    while (end < length && value[end] != '.' && value[end] != '@')
        ++end;
    if (end == 0 || (end == 1 && value[0] == 'C') || (end == 5 && std::strncmp(value, "POSIX", 5) == 0))
        return true;
    if (!scratch.Resize(end + 1))
        return false;
    Char* text = scratch.GetFirst();
    for (Int i = 0; i < end; ++i)
        text[i] = value[i] == '_' ? '-' : value[i];
    text[end] = 0;
    for (const Id& known : languages)
    {
        if (known.GetLength() == end && std::memcmp(known.GetText(), text, size_t(end)) == 0)
            return true;
    }
    Id id = {};
    if (!Id::Init(id, text, end, true))
        return false;
    if (!languages.Append(id))
    {
        Id::ReleaseText(id);
        return false;
    }
    return true;
}

} // namespace

Result<BaseArray<Id>> GetPreferredUiLanguages()
{
    BaseArray<Id> languages;
    BaseArray<Char> scratch;
    Bool ok = true;
    if (const Char* list = std::getenv("LANGUAGE"); list && list[0])
    {
        const Char* start = list;
        for (const Char* at = list;; ++at)
        {
            if (*at == ':' || *at == 0)
            {
                ok = ok && AddLanguage(languages, scratch, start, Int(at - start));
                if (*at == 0)
                    break;
                start = at + 1;
            }
        }
    }
    for (const Char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"})
    {
        if (const Char* value = std::getenv(variable); ok && value && value[0])
            ok = AddLanguage(languages, scratch, value, Int(std::strlen(value)));
    }
    if (ok && languages.IsEmpty())
        ok = Bool(languages.Append(FALLBACK_LANGUAGE));
    if (!ok)
    {
        ReleaseLanguageIds(languages);
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    }
    return languages;
}

void ReleaseLanguageIds(BaseArray<Id>& ids)
{
    for (Id& id : ids)
        Id::ReleaseText(id);
    ids.Reset();
}

// ---------------------------------------------------------------------------------------------------------
// Back traces
// ---------------------------------------------------------------------------------------------------------

constinit std::atomic<CaptureFramesFn> g_captureFramesHook{&PosixCaptureStackBackTrace};

__attribute__((noinline)) UInt16 PrivateCaptureStackBackTrace(Int skip, Block<void*> frames)
{
    if (!frames.GetFirst() || frames.GetCount() <= 0 || skip < 0)
        return 0;
    const Int count = frames.GetCount() < 65535 ? frames.GetCount() : 65535;
    // This function's own frame is skipped too.
    Int captured = g_captureFramesHook.load(std::memory_order_acquire)(skip + 1, Block<void*>(frames.GetFirst(), count));
    if (captured < 0)
        captured = 0;
    if (captured > count)
        captured = count;
    if (captured < frames.GetCount())
        frames[captured] = nullptr;
    // The barrier keeps the call from becoming a jump that would leave no frame of this function.
    asm volatile("" ::: "memory");
    return UInt16(captured);
}

namespace
{

// The system's first backtrace() loads its unwinder and allocates; done once here, at the framework's start.
Result<void> InitMiscUnit()
{
    void* frames[4];
    (void)PrivateCaptureStackBackTrace(0, Block<void*>(frames));
    return OK;
}

} // namespace

#define ZELVO_DETAIL_FILL_MISC_SLOT(NAME, FLAGS, TEXT, ...) table.NAME = &MiscImpl::NAME;
void FillMiscMethodTable(MiscInterface::MTable& table)
{
    ZELVO_MISC_METHODS(ZELVO_DETAIL_FILL_MISC_SLOT)
}
#undef ZELVO_DETAIL_FILL_MISC_SLOT

ZELVO_IMPLEMENTATION_REGISTER(g_miscImplementation, MiscInterface, FillMiscMethodTable, 0);
ZELVO_DETAIL_STATIC_INIT(g_miscImplementation._implementationName = "MiscImpl")

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, &zelvo::InitMiscUnit, nullptr, {".configuration"})
