// The live-object table: the interface objects of this process, so that a
// host that crashes while streaming stops them before it goes, and so that
// a notification's cookie can be checked before it is used as an object.
#include <mutex>
#include <shared_mutex>

#include "asio_if.h"

namespace {

// Readers (the cookie check of every switch, the crash filter) share it:
// the filter's stop waits in the kernel on switches in flight, whose cookie
// checks must not wait for the filter.
std::shared_mutex g_lock;
AsioIF* g_slots[kLiveDriverSlots] = {};
int g_count = 0;
LPTOP_LEVEL_EXCEPTION_FILTER g_previous_filter = nullptr;

}  // namespace

bool RegisterLiveDriver(AsioIF* object) {
    std::lock_guard guard(g_lock);
    if (g_count == 0) {
        for (AsioIF*& slot : g_slots) slot = nullptr;
        g_previous_filter = SetUnhandledExceptionFilter(DriverCrashFilter);
    }
    for (AsioIF*& slot : g_slots) {
        if (slot) continue;
        slot = object;
        ++g_count;
        return true;
    }
    return false;
}

void UnregisterLiveDriver(AsioIF* object) {
    std::lock_guard guard(g_lock);
    bool found = false;
    for (AsioIF*& slot : g_slots) {
        if (slot != object) continue;
        slot = nullptr;
        found = true;
    }
    if (!found || --g_count > 0) return;
    SetUnhandledExceptionFilter(g_previous_filter);
    g_previous_filter = nullptr;
}

bool IsLiveDriver(const void* cookie) {
    if (!cookie) return false;
    std::shared_lock guard(g_lock);
    for (AsioIF* slot : g_slots)
        if (slot == cookie) return true;
    return false;
}

LONG WINAPI DriverCrashFilter(PEXCEPTION_POINTERS exception) {
    LPTOP_LEVEL_EXCEPTION_FILTER previous;
    {
        std::shared_lock guard(g_lock);
        for (AsioIF* slot : g_slots)
            if (slot) slot->stop();
        previous = g_previous_filter;
    }
    return previous ? previous(exception) : EXCEPTION_CONTINUE_SEARCH;
}
