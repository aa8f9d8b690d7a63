// The spin-lock tracker's entry points for the other profiling units: the job words every lock and
// explicit event carries.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/threadprofileevents.h"

namespace zelvo
{

struct CoreThread;

// Sets the event's _job to record's current job and _code to that job's work function (0 without a job).
void SetProfileEventJob(const CoreThread* record, ThreadProfileEvent& event);

} // namespace zelvo
