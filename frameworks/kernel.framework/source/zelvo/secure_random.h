// Secure random numbers from the operating system (getrandom), as the static interface
// "net.zelvo.interface.securerandom", with a small shared pseudo-random generator behind the null provider.
//
// A provider is the address of the process's provider handle word. The word is 1 once the unit's initialization
// step has drawn bytes from the system successfully, and 0 before that, after its end, or when the system
// refused: GetDefaultProvider always answers the word's address, never null, so a caller asking for secure bytes
// is refused while none can be had instead of being handed predictable ones.
//
// The null provider is for callers that want cheap, not secure, bytes on purpose: it fills the block from the
// generator state = state * 69069 + 1 (mod 2^32), four little-endian bytes per step. The state is one word for
// all threads, advanced by compare-exchange; concurrent callers may draw the same values.
#pragma once

#include <atomic>
#include <sys/types.h>

#include "zelvo/apibase.h"
#include "zelvo/block.h"
#include "zelvo/registration.h"
#include "zelvo/result.h"

namespace zelvo
{

// An opaque pointer to a provider handle word; null: no provider (the generator).
using SecureRandomProvider = void*;

#define ZELVO_SECURERANDOM_METHODS(METHOD)                                                                             \
    METHOD(GetDefaultProvider, 0, "", ::zelvo::SecureRandomProvider())                                                 \
    METHOD(GetRandomNumber, 0, "", ::zelvo::Bool(::zelvo::SecureRandomProvider, ::zelvo::Block<::zelvo::UChar>))

// "net.zelvo.interface.securerandom": bound from the start.
ZELVO_STATIC_INTERFACE(SecureRandomInterface, ZELVO_SECURERANDOM_METHODS);
using SecureRandom = SecureRandomInterface;

struct SecureRandomImpl
{
    // The address of the process's provider handle word (0 while no system bytes can be had).
    static SecureRandomProvider GetDefaultProvider();
    // With a provider: false when its handle word is 0, a count below 0 or a null pointer with bytes to fill;
    // else whether the system filled the block. With the null provider (not secure): true, the block filled
    // from the generator (a null pointer advances it without writing; a count of 0 or less leaves it as it is).
    [[nodiscard]] static Bool GetRandomNumber(SecureRandomProvider provider, Block<UChar> bytes);
};

// The one seam of the system's random bytes: getrandom(buffer, count, flags) by default.
using GetRandomFn = ssize_t (*)(void* buffer, size_t count, unsigned int flags);
extern constinit std::atomic<GetRandomFn> g_getRandomHook;

// Fills count bytes from the system through g_getRandomHook, going on after EINTR and short counts; false when
// the system fails otherwise (or gives nothing). Serves the provider and the UUIDs.
[[nodiscard]] Bool PrivateGetSystemRandomBytes(void* buffer, Int count);

// The unit's initialization step: seeds the generator from the clock (milliseconds, the low 32 bits) and
// acquires the provider (a 16-byte draw from the system); an UnknownError "Could not acquire crypt context."
// when the system refuses, the handle word staying 0. Its end sets the word back to 0.
[[nodiscard]] Result<void> PrivateInitSecureRandom();
void PrivateFreeSecureRandom();

// The generator's word, for tests; seeding with x makes the state x * 69069 + 1 and answers it.
UInt32 PrivateGetRandomGeneratorState();
void PrivateSetRandomGeneratorState(UInt32 state);
UInt32 PrivateSeedRandomGenerator(UInt32 seed);

} // namespace zelvo
