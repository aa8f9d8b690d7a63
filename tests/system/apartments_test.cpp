// The apartment emulation and SystemWindowsImpl: a thread in none answers CO_E_NOTINITIALIZED, entries are
// counted per thread, the thread's model wins with application feature 2, a changed mode is a SystemError with
// a "Stop" line, an unexpected apartment type and a reserved pointer write their lines and go on.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "sys_posix/zelvo/system_posix.h"
#include "zelvo/errortypes.h"
#include "zelvo/systemerror.h"
#include "zelvo_test/outputcapture.h"
#include "zelvo_test/startedobjectsystem.h"

using namespace zelvo;
using zelvotest::OutputCapture;

namespace
{

// Runs the body on a new thread, whose apartment starts as none.
template <typename F> void OnFreshThread(F body)
{
    // Apartment state belongs to a thread, so a new thread keeps one test's entries away from the
    // next. The join lets a body use the caller's locals and makes its checks finish before the
    // test goes on.
    std::thread thread(body);
    thread.join();
}

// The starting values are ones no test expects, so a check fails if the recording hook was never
// reached on that thread.
struct Recorded
{
    UInt32 model = 0xFFFF;
    Int32 result = 0x7777;
};
// Separate for each thread, so a check has to run on the thread that made the call.
thread_local Recorded t_recorded;

Int32 RecordingInitialize(void* reserved, UInt32 coInit)
{
    // Records the model that reaches the hook, which may differ from the one the caller asked for.
    // The real emulation then does the work, so entries are still counted.
    t_recorded.model = coInit;
    t_recorded.result = PosixCoInitializeEx(reserved, coInit);
    return t_recorded.result;
}

Bool FeatureTwo(UInt32 features)
{
    return features == 2;
}

// Reports success with a type that is neither of the two models the tests enter with, to reach the
// branch for unexpected types.
Int32 NeutralApartment(Int32* type)
{
    *type = APTTYPE_NA;
    return HRESULT_S_OK;
}

// Puts the hooks back when the test ends.
class HookScope
{
public:
    // The old hooks are saved in the initializer list, before the body installs the recording one.
    // The type and feature hooks stay as they are until a test replaces them.
    HookScope()
        : _type(g_apartmentHooks.getApartmentType.load()), _initialize(g_apartmentHooks.initialize.load()),
          _feature(g_apartmentHooks.getFeature.load())
    {
        g_apartmentHooks.initialize.store(&RecordingInitialize);
    }
    ~HookScope()
    {
        // Runs at the end of the test, also after a failed ASSERT, so no later test sees a
        // replaced hook.
        g_apartmentHooks.getApartmentType.store(_type);
        g_apartmentHooks.initialize.store(_initialize);
        g_apartmentHooks.getFeature.store(_feature);
    }

private:
    Int32 (*_type)(Int32*);
    Int32 (*_initialize)(void*, UInt32);
    Bool (*_feature)(UInt32);
};

TEST(Apartments, EntriesAreCountedPerThread)
{
    HookScope hooks;
    OnFreshThread(
        []
        {
            Int32 type = 99;
            EXPECT_EQ(PosixCoGetApartmentType(&type), CO_E_NOTINITIALIZED);
            // The failed query leaves the output alone, so the 99 is still there.
            EXPECT_EQ(type, 99);
            ASSERT_TRUE(SystemWindows::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
            EXPECT_EQ(t_recorded.result, HRESULT_S_OK);
            EXPECT_EQ(PosixCoGetApartmentType(&type), HRESULT_S_OK);
            EXPECT_EQ(type, APTTYPE_STA);
            ASSERT_TRUE(SystemWindows::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
            // A repeated entry in the same model succeeds with S_FALSE but is counted, so it needs
            // an exit of its own.
            EXPECT_EQ(t_recorded.result, HRESULT_S_FALSE);
            // Another thread is in none meanwhile.
            OnFreshThread([] { EXPECT_EQ(PosixCoGetApartmentType(nullptr), CO_E_NOTINITIALIZED); });
            SystemWindows::CoUninitialize();
            // Two entries less one exit leave one, so the thread is still in its apartment.
            EXPECT_EQ(PosixCoGetApartmentType(&type), HRESULT_S_OK);
            SystemWindows::CoUninitialize();
            EXPECT_EQ(PosixCoGetApartmentType(&type), CO_E_NOTINITIALIZED);
            // One more without an entry changes nothing.
            SystemWindows::CoUninitialize();
            EXPECT_EQ(PosixCoGetApartmentType(&type), CO_E_NOTINITIALIZED);
        });
}

TEST(Apartments, FeatureTwoKeepsTheThreadsModel)
{
    HookScope hooks;
    g_apartmentHooks.getFeature.store(&FeatureTwo);
    OnFreshThread(
        []
        {
            // Entered directly and not through the hook, so the record below can come only from
            // the SystemWindows call.
            ASSERT_EQ(PosixCoInitializeEx(nullptr, COINIT_MULTITHREADED), HRESULT_S_OK);
            OutputCapture capture;
            EXPECT_TRUE(SystemWindows::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
            // The caller asked for the apartment-threaded model, but with feature 2 the thread's
            // existing multithreaded model is passed on. That is why the call succeeds as a
            // repeated entry and no mode change is reported.
            EXPECT_EQ(t_recorded.model, COINIT_MULTITHREADED);
            EXPECT_EQ(t_recorded.result, HRESULT_S_FALSE);
            EXPECT_TRUE(OutputCapture::Lines().empty());
            // One exit for the direct entry and one for the entry through SystemWindows.
            SystemWindows::CoUninitialize();
            SystemWindows::CoUninitialize();
            EXPECT_EQ(PosixCoGetApartmentType(nullptr), CO_E_NOTINITIALIZED);
        });
}

TEST(Apartments, AChangedModeIsASystemError)
{
    zelvotest::Started started;
    ASSERT_TRUE(started.Ok());
    // The feature hook is not replaced in this test, so the requested model goes through unchanged
    // and conflicts with the thread's own.
    HookScope hooks;
    OnFreshThread(
        []
        {
            ASSERT_EQ(PosixCoInitializeEx(nullptr, COINIT_MULTITHREADED), HRESULT_S_OK);
            OutputCapture capture;
            Result<void> entered = SystemWindows::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            ASSERT_FALSE(entered);
            EXPECT_EQ(t_recorded.model, COINIT_APARTMENTTHREADED);
            EXPECT_EQ(t_recorded.result, RPC_E_CHANGED_MODE);
            EXPECT_TRUE(ErrorImplements(entered.GetError(), SystemErrorInterface::_declaration));
            // The 32-bit code 0x80010106 is negative as an Int32, so widening it to 64 bits fills
            // the upper half with ones.
            EXPECT_EQ(UInt64(GetErrorObjectCode(entered.GetError())), 0xFFFFFFFF80010106ULL);
            const std::vector<std::string> stops = OutputCapture::LinesWith("Stop: CoInitializeEx failed");
            EXPECT_EQ(stops.size(), 1u);
            EXPECT_TRUE(HasAny(OutputCapture::LastFlags(), OUTPUT::CRITICAL));
            // The refused call added no entry, so a single exit balances the direct one above.
            PosixCoUninitialize();
        });
}

TEST(Apartments, AnUnexpectedTypeAndAReservedPointerWriteTheirLines)
{
    HookScope hooks;
    g_apartmentHooks.getFeature.store(&FeatureTwo);
    OnFreshThread(
        []
        {
            // Set after HookScope has saved the real query, so the scope can still put that back
            // if the body stops early.
            g_apartmentHooks.getApartmentType.store(&NeutralApartment);
            OutputCapture capture;
            EXPECT_TRUE(SystemWindows::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
            EXPECT_EQ(t_recorded.model, COINIT_APARTMENTTHREADED); // the request stands
            EXPECT_EQ(OutputCapture::LinesWith("Stop: unexpected apartment type").size(), 1u);
            // With the real query back, the second call sees the apartment the first one entered,
            // and the only line it adds is the one about the reserved pointer.
            g_apartmentHooks.getApartmentType.store(&PosixCoGetApartmentType);
            // Only its address matters: the parameter is expected to be null, and any other
            // pointer triggers the assertion line.
            int reserved = 0;
            EXPECT_TRUE(SystemWindows::CoInitializeEx(&reserved, COINIT_APARTMENTTHREADED));
            // The entry went ahead despite the assertion. It is the thread's second in the same
            // model, hence S_FALSE and the two exits below.
            EXPECT_EQ(t_recorded.result, HRESULT_S_FALSE);
            EXPECT_EQ(OutputCapture::LinesWith("Assertion failed: required by win32").size(), 1u);
            SystemWindows::CoUninitialize();
            SystemWindows::CoUninitialize();
        });
}

} // namespace
