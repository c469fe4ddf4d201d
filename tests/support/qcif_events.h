#pragma once
// What a client of the core-interface library saw: every event with the
// thread it came on, the card record and the card information.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "qbcoreif3.h"
#include "support/test_support.h"

namespace test {

struct QcifSeen {
    std::thread::id thread;
    TCardIfc* card;
    uint32_t event;
    QCIF_CARD_INFO info;
};

class QcifEvents {
public:
    static void WINAPI Callback(void* user, TCardIfc* card, uint32_t event, QCIF_CARD_INFO info) {
        auto* self = static_cast<QcifEvents*>(user);
        {
            std::lock_guard guard(self->lock_);
            self->seen_.push_back({std::this_thread::get_id(), card, event, info});
        }
        if (self->on_event) self->on_event(card, event);
    }
    // Every event so far, or those of one kind.
    std::vector<QcifSeen> Events(std::optional<uint32_t> event = {}) {
        std::lock_guard guard(lock_);
        std::vector<QcifSeen> some;
        for (const QcifSeen& seen : seen_)
            if (!event || seen.event == *event) some.push_back(seen);
        return some;
    }
    // Waits until `count` events of the kind have come.
    std::vector<QcifSeen> WaitFor(uint32_t event, size_t count) {
        EXPECT_TRUE(Eventually([&] { return Events(event).size() >= count; }, std::chrono::seconds(60)))
            << "event " << event;
        return Events(event);
    }
    // Called after each event is recorded, on the thread it came on.
    std::function<void(TCardIfc*, uint32_t)> on_event;

private:
    std::mutex lock_;
    std::vector<QcifSeen> seen_;
};

}  // namespace test
