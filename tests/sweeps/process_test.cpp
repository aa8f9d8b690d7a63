// Allocation-failure sweeps of pipes and process objects on a running object system: the anonymous pair opened,
// written and read back, and the process object of the own pid. A failed open leaves no descriptor open.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "zelvo/errorbase.h"
#include "zelvo/errortypes.h"
#include "zelvo/iostream_pipe.h"
#include "zelvo/systemprocess.h"
#include "zelvo/url.h"
#include "zelvo_test/allocationsweep.h"
#include "zelvo_test/stringtext.h"

using namespace zelvo;
using zelvotest::Str;
using zelvotest::SweepRun;

namespace
{

class ProcessSweep : public zelvotest::StartedSweepTest
{
};

Url UrlOf(const char* text)
{
    Result<Url> url = Url::FromString(Str(text));
    EXPECT_TRUE(url) << text;
    return url ? url.GetValue() : Url();
}

// The number of open descriptors of this process.
int OpenDescriptors()
{
    int count = 0;
    for (int descriptor = 0; descriptor < 1024; ++descriptor)
        if (fcntl(descriptor, F_GETFD) >= 0)
            ++count;
    return count;
}

} // namespace

TEST_F(ProcessSweep, Pipes)
{
    const Url anonymous = UrlOf("pipe:///");
    // Warm what the first pipe keeps.
    {
        Result<InOutputStreamRef> warm = anonymous.OpenInOutputStream();
        ASSERT_TRUE(warm);
        ASSERT_TRUE(warm.GetValue().Close());
    }
    Sweep({
        {"open an anonymous pair, write and read back",
         [&](SweepRun& run)
         {
             const int before = OpenDescriptors();
             {
                 run.Start();
                 Result<InOutputStreamRef> opened = anonymous.OpenInOutputStream();
                 if (run.Outcome(opened))
                 {
                     IoPipeInOutputStreamRef pipe(opened.GetValue().GetObject());
                     run.Check(bool(pipe.Write("abc", 3)), "the write failed");
                     char bytes[3] = {};
                     Result<Int64> got = pipe.ReadEOS(bytes, 3);
                     run.Check(got && std::string(bytes, size_t(got.GetValue())) == "abc", "not the bytes written");
                     run.Check(bool(pipe.Close()), "the close failed");
                 }
             }
             run.Check(OpenDescriptors() == before, "descriptors left open");
         }},
    });
}

TEST_F(ProcessSweep, OwnProcess)
{
    const UInt32 own = UInt32(getpid());
    // Warm what the first process object keeps.
    ASSERT_TRUE(SystemProcessInterface::GetProcess(own));
    Sweep({
        {"SystemProcessInterface::GetProcess of the own pid",
         [&](SweepRun& run)
         {
             run.Start();
             Result<SystemProcessObjectRef> process = SystemProcessInterface::GetProcess(own);
             if (run.Outcome(process))
                 run.Check(process.GetValue().GetProcessId() == own && !process.GetValue().GetProcessUrl().IsEmpty(),
                           "not the own process with its program");
         }},
    });
}
