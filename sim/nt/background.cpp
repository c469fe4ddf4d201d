/*
 * Runs driver code for threads that have no catcher above them and turns what escapes into a
 * stored bug check. RunDriverCall catches the error and appends it to one process-wide list, and
 * TakeBackgroundBugChecks later empties that list for its caller. A mutex guards both ends, since
 * the failing thread and the collecting one may differ.
 */
#include "background.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "bugcheck.h"
#include "control/dpc.h"
#include "km/bugcheck.h"
#include "km/seh.h"

namespace sim::nt {
namespace {

struct Kept {
    std::mutex lock;
    std::vector<sim::BugCheckError> errors;
};

Kept& TheKept() {
    static Kept* kept = new Kept;  // the stand-in's threads outlive static teardown
    return *kept;
}

void Keep(const sim::BugCheckError& error) {
    auto& kept = TheKept();
    std::lock_guard guard(kept.lock);
    kept.errors.push_back(error);
}

}  // namespace

bool RunDriverCall(const char* what, void (*call)(void* context), void* context) {
    try {
        call(context);
        return true;
    } catch (const sim::BugCheckError& error) {
        Keep(error);
    } catch (const sim_seh::Exception& raised) {
        // A throw inside a handler skips its sibling handlers, so BugCheck needs its own try. It
        // throws only while a ThrowOnBugCheck scope is live; otherwise it aborts.
        try {
            char status[16];
            std::snprintf(status, sizeof status, "0x%08X", static_cast<unsigned>(raised.Code));
            BugCheck(KMODE_EXCEPTION_NOT_HANDLED, "KMODE_EXCEPTION_NOT_HANDLED",
                     std::string(what) + " let status " + status + " escape", static_cast<ULONG>(raised.Code));
        } catch (const sim::BugCheckError& error) {
            Keep(error);
        }
    }
    return false;
}

}  // namespace sim::nt

namespace sim {

std::vector<BugCheckError> TakeBackgroundBugChecks() {
    auto& kept = nt::TheKept();
    std::lock_guard guard(kept.lock);
    std::vector<BugCheckError> taken;
    taken.swap(kept.errors);
    return taken;
}

}  // namespace sim
