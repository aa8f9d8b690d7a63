// The thread apartments of the system layer, as the static interface "net.zelvo.interface.systemwindows"
// (SystemWindowsImpl). This system has no component apartments, so each thread's apartment is emulated: a
// thread is in none until CoInitializeEx puts it into the single-threaded (COINIT_APARTMENTTHREADED) or the
// multithreaded (COINIT_MULTITHREADED) model; further calls with the same model are counted and answer S_FALSE,
// one with the other model answers RPC_E_CHANGED_MODE; every successful call is paired with a CoUninitialize
// on the same thread. While a thread is in none, the apartment query answers CO_E_NOTINITIALIZED.
#pragma once

#include <atomic>

#include "zelvo/apibase.h"
#include "zelvo/registration.h"
#include "zelvo/result.h"

namespace zelvo
{

inline constexpr UInt32 COINIT_MULTITHREADED = 0x0;
inline constexpr UInt32 COINIT_APARTMENTTHREADED = 0x2;

inline constexpr Int32 APTTYPE_STA = 0;
inline constexpr Int32 APTTYPE_MTA = 1;
inline constexpr Int32 APTTYPE_NA = 2;
inline constexpr Int32 APTTYPE_MAINSTA = 3;

inline constexpr Int32 HRESULT_S_OK = 0;
inline constexpr Int32 HRESULT_S_FALSE = 1;
inline constexpr Int32 RPC_E_CHANGED_MODE = Int32(0x80010106u);
inline constexpr Int32 CO_E_NOTINITIALIZED = Int32(0x800401F0u);

// The apartment calls of the system layer: the thread-local emulation by default; tests put their own in.
struct ApartmentHooks
{
    // The calling thread's apartment type in *type: S_OK, or CO_E_NOTINITIALIZED while it is in none.
    std::atomic<Int32 (*)(Int32* type)> getApartmentType;
    // Enters the model (or counts one more entry); S_OK, S_FALSE or RPC_E_CHANGED_MODE.
    std::atomic<Int32 (*)(void* reserved, UInt32 coInit)> initialize;
    // Gives one entry back; the last one leaves the apartment. Without an entry nothing happens.
    std::atomic<void (*)()> uninitialize;
    // Whether the application has all the feature bits set (feature 2: keep the thread's model); by default the
    // System layer's application hook.
    std::atomic<Bool (*)(UInt32 features)> getFeature;
};
extern constinit ApartmentHooks g_apartmentHooks;

// The emulation behind the default hooks.
Int32 PosixCoGetApartmentType(Int32* type);
Int32 PosixCoInitializeEx(void* reserved, UInt32 coInit);
void PosixCoUninitialize();

#define ZELVO_SYSTEMWINDOWS_METHODS(METHOD)                                                                            \
    METHOD(CoInitializeEx, 0, "", ::zelvo::Result<void>(void*, ::zelvo::UInt32))                                       \
    METHOD(CoUninitialize, 0, "", void())

// "net.zelvo.interface.systemwindows": bound from the start.
ZELVO_STATIC_INTERFACE(SystemWindowsInterface, ZELVO_SYSTEMWINDOWS_METHODS);
using SystemWindows = SystemWindowsInterface;

struct SystemWindowsImpl
{
    // Enters the calling thread into an apartment. With application feature 2 the thread's current model wins
    // over the requested one (an unexpected apartment type writes "Stop: unexpected apartment type" and the
    // request stands); a non-null reserved pointer writes "Assertion failed: required by win32" and the call
    // goes on. S_OK and S_FALSE succeed; any other answer writes "Stop: CoInitializeEx failed" and is returned
    // as a SystemError with the answer sign-extended to 64 bits.
    [[nodiscard]] static Result<void> CoInitializeEx(void* reserved, UInt32 coInit);
    static void CoUninitialize();
};

} // namespace zelvo
