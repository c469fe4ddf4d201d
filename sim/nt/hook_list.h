#pragma once
// Inside the stand-in: a fixed set of hooks that static initialisers add and
// any thread then runs, without a lock (a hook once added stays).
#include <atomic>

namespace sim::nt {

template <typename Hook, int Slots>
class HookList {
public:
    // False when every slot is taken.
    bool Add(Hook hook) {
        for (auto& slot : slots_) {
            Hook empty = nullptr;
            if (slot.compare_exchange_strong(empty, hook)) return true;
        }
        return false;
    }
    // Every hook added, in the order added.
    template <typename... Args>
    void Run(Args... args) const {
        for (const auto& slot : slots_)
            if (Hook hook = slot.load()) hook(args...);
    }

private:
    std::atomic<Hook> slots_[Slots]{};
};

}  // namespace sim::nt
