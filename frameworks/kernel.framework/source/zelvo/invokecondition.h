// InvokeCondition: what a waiter on the main thread serves the run loop for. An invoke (of whichever loop is bound)
// returns as soon as the installed condition holds, checked after each wake. What the waiter waits for sets the
// main thread's trigger after the condition came to hold, so the invoke wakes for it and no end is missed.
#pragma once

#include "zelvo/apibase.h"

namespace zelvo
{

struct InvokeCondition
{
    Bool (*holds)(void* data) = nullptr;
    void* data = nullptr;
};

// Installs condition for the calling thread's invokes; answers the one it replaced (install it again after).
InvokeCondition SetInvokeCondition(InvokeCondition condition);
// Whether the calling thread's installed condition holds (false without one).
[[nodiscard]] Bool InvokeConditionHolds();

} // namespace zelvo
