// The current-error slots before the object system runs: errors are printed and the ShutdownError stands in,
// the null-pointer and not-implemented stand-ins come back as themselves, debug errors are not kept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelvo/errorbase.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/objectsystem.h"
#include "zelvo/system.h"
#include "zelvo_test/outputcapture.h"

using namespace zelvo;

namespace
{
constexpr SourceLocation AT{"early.cpp", 3, nullptr};

// A fatal failure in SetUp makes gtest skip the test body, so a process whose object system is
// already past STARTING reports that here and not through puzzling results further down.
class EarlyRing : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_LE(GetObjectSystemState(), Int32(OBJECT_SYSTEM_STATE::STARTING));
        // The old value is read before it is overwritten, because TearDown writes it back for the
        // tests that follow.
        _diagnostic = g_diagnostic;
        g_diagnostic = true;
    }
    void TearDown() override { g_diagnostic = _diagnostic; }
    Bool _diagnostic = false;
};
} // namespace

TEST_F(EarlyRing, AnErrorIsPrintedAndTheShutdownErrorComesBack)
{
    zelvotest::OutputCapture capture;
    Error error = IllegalArgumentErrorWithMessage(AT, "bad input");
    const Error* answer = System::SetCurrentError(error);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(GetErrorKind(*answer), CORE_ERROR::SHUTDOWN);
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"Illegal argument: bad input [early.cpp(3)]"}));
    EXPECT_EQ(capture.LastFlags(), OUTPUT::DIAGNOSTIC);
    // The copying call above left the error filled, so the moving form also starts from a real
    // error. The lines were compared earlier and do not cover this call.
    EXPECT_EQ(GetErrorKind(*System::SetCurrentErrorMove(std::move(error))), CORE_ERROR::SHUTDOWN);
}

TEST_F(EarlyRing, TheNullPointerAndNotImplementedStandInsComeBackWithoutALine)
{
    zelvotest::OutputCapture capture;
    Error nullError = PrivateGetNullReturnError(0);
    const Error* answer = System::SetCurrentError(nullError);
    ASSERT_NE(answer, nullptr);
    // Comparing the error objects proves identity; an equal-looking replacement such as the
    // ShutdownError would fail.
    EXPECT_EQ(answer->GetObject(), nullError.GetObject());
    Error notImplemented = PrivateGetNullReturnError(3);
    EXPECT_EQ(System::SetCurrentError(notImplemented)->GetObject(), notImplemented.GetObject());
    EXPECT_TRUE(capture.Lines().empty());
    // An empty error is answered with null, not with the ShutdownError.
    EXPECT_EQ(System::SetCurrentError(Error()), nullptr);
    EXPECT_FALSE(*System::GetLastError()) << "nothing was kept in the ring";
}

TEST_F(EarlyRing, DebugErrorsAreIgnoredAndTheFrontEndsKeepTheHolder)
{
    static const int key = 0;
    System::SetDebugError(&key, IllegalArgumentErrorWithMessage(AT, "x"));
    EXPECT_FALSE(System::GetDebugError(&key));

    zelvotest::OutputCapture capture;
    Error error = IllegalArgumentErrorWithMessage(AT, "held");
    EXPECT_EQ(SetCurrentError(error), error);
    EXPECT_EQ(GetCurrentError(), error) << "the thread-local holder, unprinted";
    EXPECT_TRUE(capture.Lines().empty());
    // The holder belongs to the thread, which later tests share, so it is emptied here.
    ClearCurrentError();
    EXPECT_FALSE(GetCurrentError());
}
