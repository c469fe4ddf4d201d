#pragma once
// Inside the stand-in: driver code called on the stand-in's own threads
// (interrupt delivery, DPCs, timers, system threads). Nobody up the stack
// there could catch what the driver's code lets escape, so it ends here.
#include <memory>

namespace sim::nt {

// Runs `call(context)`: see RunDriverCallback below.
bool RunDriverCall(const char* what, void (*call)(void* context), void* context);

// Runs `body`. A bug check thrown under sim::ThrowOnBugCheck is kept for
// sim::TakeBackgroundBugChecks (control/dpc.h); a raised status that no
// guarded region handled stops the machine (KMODE_EXCEPTION_NOT_HANDLED),
// which is also only kept under a scope. False when `body` did not return.
// Any other exception passes (the end of a system thread is one). The body
// is called in place, with nothing allocated: service routines and DPCs
// run through here on the way to the host's buffer switch.
template <class Body>
bool RunDriverCallback(const char* what, Body& body) {
    return RunDriverCall(
        what, [](void* context) { (*static_cast<Body*>(context))(); }, std::addressof(body));
}
template <class Body>
bool RunDriverCallback(const char* what, Body&& body) {
    return RunDriverCallback(what, body);
}

}  // namespace sim::nt
