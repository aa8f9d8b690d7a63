// SecureRandomImpl on getrandom: the provider handle word, the shared fallback generator and the unit's
// initialization step, and the registration of net.zelvo.interface.securerandom.
#include <cerrno>
#include <sys/random.h>

#include "zelvo/errorbase.h"
#include "zelvo/module.h"
#include "zelvo/secure_random.h"
#include "zelvo/timevalue.h"

namespace zelvo
{

// Fills blocks with random bytes, either from getrandom or from a small shared generator.
// GetDefaultProvider hands out the address of a word that PrivateInitSecureRandom sets to 1 once a
// probe has succeeded and PrivateFreeSecureRandom clears. GetRandomNumber refuses a provider whose
// word is 0, while a null provider selects the generator, which works before the initialization
// too. The word, the generator state and the hook are shared between threads and accessed
// atomically.
ZELVO_STATIC_INTERFACE_DEFINE_BOUND(SecureRandomInterface, "net.zelvo.interface.securerandom",
                                    ZELVO_SECURERANDOM_METHODS, SecureRandomImpl);

namespace
{

ssize_t SystemGetRandom(void* buffer, size_t count, unsigned int flags)
{
    return getrandom(buffer, count, flags);
}

constexpr UInt32 GENERATOR_MULTIPLIER = 69069;
// A fixed small seed until the initialization step seeds from the clock.
constexpr UInt32 STATIC_SEED = 1;

// The provider handle word: 1 while system bytes can be had.
constinit UIntPtr g_providerHandle = 0;
// The same formula as in PrivateSeedRandomGenerator, which gives 69070 for seed 1.
constinit std::atomic<UInt32> g_generatorState{STATIC_SEED * GENERATOR_MULTIPLIER + 1};

// The word is a plain integer because its address serves as the provider handle, so atomic access
// goes through a reference.
std::atomic_ref<UIntPtr> ProviderWord()
{
    return std::atomic_ref<UIntPtr>(g_providerHandle);
}

UInt32 AdvanceGenerator()
{
    UInt32 state = g_generatorState.load(std::memory_order_relaxed);
    UInt32 next = 0;
    // A failed exchange loads the current state into state and the step is computed anew, so two
    // threads do not take the same step. The product wraps at 32 bits.
    do
        next = state * GENERATOR_MULTIPLIER + 1;
    while (!g_generatorState.compare_exchange_weak(state, next, std::memory_order_relaxed));
    return next;
}

} // namespace

constinit std::atomic<GetRandomFn> g_getRandomHook{&SystemGetRandom};

Bool PrivateGetSystemRandomBytes(void* buffer, Int count)
{
    if (count < 0 || (count > 0 && !buffer))
        return false;
    UChar* at = static_cast<UChar*>(buffer);
    // One call gives at most 32 MiB - 1; longer blocks take several.
    constexpr Int MOST_PER_CALL = 33554431;
    while (count > 0)
    {
        // A block of 41943040 bytes takes one request of 33554431 and one of 8388609, if each is
        // served in full.
        const Int wanted = count < MOST_PER_CALL ? count : MOST_PER_CALL;
        const ssize_t got = g_getRandomHook.load(std::memory_order_acquire)(at, size_t(wanted), 0);
        // An interrupted call delivered nothing, so the same request is repeated.
        if (got < 0 && errno == EINTR)
            continue;
        // Zero would repeat without end, and a count above the request would move at past the
        // block.
        if (got <= 0 || got > wanted)
            return false;
        at += got;
        count -= Int(got);
    }
    return true;
}

SecureRandomProvider SecureRandomImpl::GetDefaultProvider()
{
    return &g_providerHandle;
}

Bool SecureRandomImpl::GetRandomNumber(SecureRandomProvider provider, Block<UChar> bytes)
{
    if (provider)
    {
        if (std::atomic_ref<UIntPtr>(*static_cast<UIntPtr*>(provider)).load(std::memory_order_acquire) == 0)
            return false;
        return PrivateGetSystemRandomBytes(bytes.GetFirst(), bytes.GetCount());
    }
    UChar* at = bytes.GetFirst();
    // Each step gives four bytes, lowest first; 10 bytes take three steps, the last of which fills
    // two.
    for (Int done = 0; done < bytes.GetCount(); done += 4)
    {
        const UInt32 value = AdvanceGenerator();
        // Without a buffer the generator still advances as far as it would for a real block.
        if (!at)
            continue;
        for (Int i = 0; i < 4 && done + i < bytes.GetCount(); ++i)
            at[done + i] = UChar(value >> (8 * i));
    }
    return true;
}

UInt32 PrivateGetRandomGeneratorState()
{
    return g_generatorState.load(std::memory_order_relaxed);
}

void PrivateSetRandomGeneratorState(UInt32 state)
{
    g_generatorState.store(state, std::memory_order_relaxed);
}

UInt32 PrivateSeedRandomGenerator(UInt32 seed)
{
    const UInt32 state = seed * GENERATOR_MULTIPLIER + 1;
    PrivateSetRandomGeneratorState(state);
    return state;
}

Result<void> PrivateInitSecureRandom()
{
    // Seeding comes before the probe, so the generator has its clock seed even when this step
    // fails.
    const Float64 milliseconds = PrivateScaleTimeValue(TimeValue::GetCurrent()._value, 1000.0);
    // Truncated to 64 bits; a value out of that range (never from the clock) seeds with 0.
    const Int64 whole = milliseconds >= -9.2e18 && milliseconds <= 9.2e18 ? Int64(milliseconds) : 0;
    (void)PrivateSeedRandomGenerator(UInt32(UInt64(whole)));
    // The probe bytes are discarded; they only show whether the system delivers any.
    UChar probe[16];
    if (!PrivateGetSystemRandomBytes(probe, Int(sizeof(probe))))
    {
        ProviderWord().store(0, std::memory_order_release);
        return CreateStandardErrorWithMessage(CORE_ERROR::UNKNOWN, SourceLocation{__FILE__, __LINE__, nullptr},
                                              "Could not acquire crypt context.");
    }
    // Release pairs with the acquire load in GetRandomNumber.
    ProviderWord().store(1, std::memory_order_release);
    return OK;
}

void PrivateFreeSecureRandom()
{
    ProviderWord().store(0, std::memory_order_release);
}

// Applied to the method list, this writes one table assignment per method, so the table follows
// the list.
#define ZELVO_DETAIL_FILL_SECURERANDOM_SLOT(NAME, FLAGS, TEXT, ...) table.NAME = &SecureRandomImpl::NAME;
void FillSecureRandomMethodTable(SecureRandomInterface::MTable& table)
{
    ZELVO_SECURERANDOM_METHODS(ZELVO_DETAIL_FILL_SECURERANDOM_SLOT)
}
#undef ZELVO_DETAIL_FILL_SECURERANDOM_SLOT

ZELVO_IMPLEMENTATION_REGISTER(g_secureRandomImplementation, SecureRandomInterface, FillSecureRandomMethodTable, 0);
ZELVO_DETAIL_STATIC_INIT(g_secureRandomImplementation._implementationName = "SecureRandomImpl")

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, &zelvo::PrivateInitSecureRandom, &zelvo::PrivateFreeSecureRandom,
                      {".configuration"})
