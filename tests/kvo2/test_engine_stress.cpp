// Two clients, devices arriving, changing clock mode and rate and going on
// two threads, control changes on two more, and a client registering and
// unregistering meanwhile: every client hears each instance's removal after
// its arrival, and the end leaves nothing behind (the fixture checks that
// every object with a handle was freed; the sanitizer run checks the rest).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "control_types.h"
#include "engine_fixture.h"
#include "kvo2_results.h"
#include "support/test_support.h"

namespace {

using test::heard_event;

// The instances the setters work on, as a client hears of them.
struct instance_feed {
    static inline std::mutex mutex;
    static inline std::condition_variable cv;
    static inline std::deque<uint32_t> handles;
    static inline bool finished = false;
    static void WINAPI callback(uint32_t, uint32_t, uint32_t event, kvo2_event_info info) {
        if (event != kvo2_ev_added && event != kvo2_ev_available) return;
        {
            std::lock_guard guard(mutex);
            handles.push_back(info.added.instance);
        }
        cv.notify_all();
    }
    // The next instance, or 0 when the devices are done and none is left.
    static uint32_t next() {
        std::unique_lock guard(mutex);
        cv.wait(guard, [] { return finished || !handles.empty(); });
        if (handles.empty()) return 0;
        const uint32_t handle = handles.front();
        handles.pop_front();
        return handle;
    }
    static void finish() {
        {
            std::lock_guard guard(mutex);
            finished = true;
        }
        cv.notify_all();
    }
};

class EngineStress : public test::engine_fixture {};

TEST_F(EngineStress, ClientsDevicesAndControlChangesOnSeveralThreads) {
    test::Watchdog watchdog(std::chrono::seconds(280));
    constexpr uint32_t second_user = client_user + 1;
    constexpr int rounds = 4;
    constexpr int changes_per_instance = 16;
    constexpr int registrations = 40;
    ASSERT_EQ(register_client(&heard, second_user), uint32_t(kvo2_ok));
    ASSERT_EQ(register_client(&instance_feed::callback, 0), uint32_t(kvo2_ok));

    auto plugger = [this](int n) {
        sim::ProcessScope scope(process_);
        static constexpr uint32_t modes[] = {3, 2, 1, 5};
        for (int r = 0; r < rounds; ++r) {
            auto device = plug("Stress " + std::to_string(n) + "." + std::to_string(r), modes[r]);
            sim::hw::ChangeDspSampleRate(device, 96000);
            sim::hw::ChangeDspClockMode(device, modes[(r + 1) % 4]);
            sim::hw::UnplugDspDevice(device);
        }
    };
    auto setter = [this](uint32_t channel) {
        sim::ProcessScope scope(process_);
        while (const uint32_t handle = instance_feed::next()) {
            for (int i = 0; i < changes_per_instance; ++i) {
                instance_lock lock(handle);
                if (!lock) break;  // removed meanwhile: 8 from now on
                kvo_channel& target = *lock.instance()->model->channels[channel];
                set_value(*target.control_of_type(type_channelmutebutton), kvo2_bool_value(i % 2 == 0));
            }
        }
    };
    auto registrar = [this] {
        sim::ProcessScope scope(process_);
        for (int i = 0; i < registrations; ++i) {
            EXPECT_EQ(register_client(&heard, 500), uint32_t(kvo2_ok));
            EXPECT_EQ(unregister_client(&heard, 500), uint32_t(kvo2_ok));
        }
    };

    std::thread setters[] = {std::thread(setter, 0), std::thread(setter, 5)};
    std::thread others[] = {std::thread(plugger, 1), std::thread(plugger, 2), std::thread(registrar)};
    for (std::thread& t : others) t.join();
    instance_feed::finish();
    for (std::thread& t : setters) t.join();

    EXPECT_TRUE(instance_registry().snapshot().empty());
    for (uint32_t user : {client_user, second_user}) {
        SCOPED_TRACE("user " + std::to_string(user));
        std::map<uint32_t, int> open;  // instance -> arrivals minus removals, in the order heard
        size_t arrivals = 0;
        for (const heard_event& e : log().device_events()) {
            if (e.user != user) continue;
            const bool arrival = e.event == kvo2_ev_added || e.event == kvo2_ev_available;
            arrivals += arrival;
            int& count = open[e.instance()];
            count += arrival ? 1 : -1;
            EXPECT_TRUE(count == 0 || count == 1) << "instance " << e.instance() << " heard out of order";
        }
        EXPECT_EQ(arrivals, size_t(2 * rounds * 2));
        for (const auto& [instance, count] : open) EXPECT_EQ(count, 0) << "instance " << instance << " never removed";
    }
    EXPECT_FALSE(log().of(kvo2_ev_control_changed).empty());
    unregister_client(&instance_feed::callback, 0);
}

}  // namespace
