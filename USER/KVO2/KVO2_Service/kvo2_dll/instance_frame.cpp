#include "instance_frame.h"

#include <atomic>

namespace {

// Bound before the first instance exists, read by every call.
std::atomic<uint32_t (*)(uint32_t, instance_record**)> lock_routine{nullptr};
std::atomic<uint32_t (*)(uint32_t)> unlock_routine{nullptr};

}  // namespace

void bind_instance_locking(const instance_locking& locking) {
    unlock_routine = locking.unlock;
    lock_routine = locking.lock;
}

instance_locking current_instance_locking() {
    instance_locking current;
    current.lock = lock_routine.load();
    current.unlock = unlock_routine.load();
    return current;
}
