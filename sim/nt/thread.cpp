#include "thread.h"

#include <atomic>
#include <memory>

#include "control/process.h"
#include "dispatcher.h"

namespace sim::nt {
namespace {
std::atomic<ULONG> g_next_thread_id{8};
}

_KTHREAD& CurrentThread() {
    thread_local std::unique_ptr<_KTHREAD> self;
    if (!self) {
        self = std::make_unique<_KTHREAD>();
        self->Header.Type = kThreadObject;
        self->Header.Size = sizeof(DISPATCHER_HEADER) / sizeof(LONG);
        self->Header.SignalState = 0;  // a running thread is not signalled
        self->Id = g_next_thread_id.fetch_add(4);
        self->OwnProcess = sim::SystemProcess();
        self->Process = self->OwnProcess;
    }
    return *self;
}

}  // namespace sim::nt

extern "C" {
PKTHREAD NTAPI KeGetCurrentThread(void) { return &sim::nt::CurrentThread(); }
PETHREAD NTAPI PsGetCurrentThread(void) { return &sim::nt::CurrentThread(); }
HANDLE NTAPI PsGetCurrentThreadId(void) {
    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(sim::nt::CurrentThread().Id));
}
}
