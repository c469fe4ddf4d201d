#pragma once
// Inside the stand-in: driver code called on the stand-in's own threads
// (interrupt delivery, DPCs, timers, system threads). Nobody up the stack
// there could catch what the driver's code lets escape, so it ends here.
#include <functional>

namespace sim::nt {

// Runs `body`. A bug check thrown under sim::ThrowOnBugCheck is kept for
// sim::TakeBackgroundBugChecks (control/dpc.h); a raised status that no
// guarded region handled stops the machine (KMODE_EXCEPTION_NOT_HANDLED),
// which is also only kept under a scope. False when `body` did not return.
// Any other exception passes (the end of a system thread is one).
bool RunDriverCallback(const char* what, const std::function<void()>& body);

}  // namespace sim::nt
