// Small system services: the floating-point exception checks of the framework's threads (also the static
// interface "net.zelvo.interface.misc", MiscImpl), the user's preferred interface languages and the capture
// of the calling thread's return addresses.
#pragma once

#include <atomic>

#include "zelvo/apibase.h"
#include "zelvo/basearray.h"
#include "zelvo/block.h"
#include "zelvo/id.h"
#include "zelvo/registration.h"
#include "zelvo/result.h"

namespace zelvo
{

// The exceptions SetFloatingPointChecks unmasks (configuration variables, default false).
extern Bool g_checkFloatZeroDivide;
extern Bool g_checkFloatInvalid;
extern Bool g_checkFloatOverflow;

// With on: clears the pending exception flags and unmasks division by zero, invalid operations and overflow as
// the three variables ask, in the x87 control word and in MXCSR (the other MXCSR masks keep their values);
// without: masks the three again. Only the calling thread's state changes. True when all three were unmasked
// before the call.
Bool SetFloatingPointChecks(Bool on);

// The user's preferred interface languages, most preferred first, as ids with texts of their own (such as
// "de-DE"): the ":"-separated list of LANGUAGE, then LC_ALL, LC_MESSAGES and LANG; a value loses its encoding
// and modifier ("de_DE.UTF-8@euro" gives "de-DE"), "_" becomes "-", "C", "POSIX" and empty values are left out
// and a language is listed once; names of any length. Without any, the one static id "en-US" (not owned).
// OutOfMemoryError when short.
[[nodiscard]] Result<BaseArray<Id>> GetPreferredUiLanguages();
// Releases the texts of the ids (a static one has none to release) and empties the array.
void ReleaseLanguageIds(BaseArray<Id>& ids);

// Fills the block with the calling thread's return addresses, the innermost first, leaving out this function's
// own frame and skip more; answers how many it wrote (at most 65535), and writes 0 into the slot after the last
// when fewer than the block's count were captured.
UInt16 PrivateCaptureStackBackTrace(Int skip, Block<void*> frames);

// The seam of the capture: (frames to skip besides its own, block) → the frames written. By default the system's
// backtrace(), which the unit's initialization step calls once so that its first use (which loads code and
// allocates) is not in a signal handler or under a lock.
using CaptureFramesFn = Int (*)(Int framesToSkip, Block<void*> buffer);
extern constinit std::atomic<CaptureFramesFn> g_captureFramesHook;

#define ZELVO_MISC_METHODS(METHOD) METHOD(SetFloatingPointChecks, 0, "", ::zelvo::Bool(::zelvo::Bool))

// "net.zelvo.interface.misc": bound from the start.
ZELVO_STATIC_INTERFACE(MiscInterface, ZELVO_MISC_METHODS);
using Misc = MiscInterface;

struct MiscImpl
{
    static Bool SetFloatingPointChecks(Bool on) { return ::zelvo::SetFloatingPointChecks(on); }
};

} // namespace zelvo
