// The clients of the engine: registration and its announcements, delivery
// while callbacks unregister clients, callbacks that call into an instance
// another thread holds, control changes as event 3, and the engine's end.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "control_types.h"
#include "engine_fixture.h"
#include "kvo2_results.h"
#include "support/test_support.h"

namespace {

using test::heard_event;

// Each test body begins with the engine started and the pair of heard and client_user already
// registered by SetUp, so that client's events are in the log too.
class ClientRegistry : public test::engine_fixture {};

// The key of a registration is callback and user together: the same pair again is refused, while
// the same callback with user 8 is a new client. One arrival then gives two events, in the order
// of registration, 7 before 8.
TEST_F(ClientRegistry, APairRegistersOnceAndEveryPairHearsTheEvents) {
    EXPECT_EQ(register_client(&heard, client_user), uint32_t(kvo2_err_registered));
    ASSERT_EQ(register_client(&heard, client_user + 1), uint32_t(kvo2_ok)) << "same callback, another user";
    EXPECT_EQ(unregister_client(&heard, 12345), uint32_t(kvo2_err_not_registered));
    plug("Mixer");
    const std::vector<heard_event> heard_events = log().device_events();
    ASSERT_EQ(heard_events.size(), 2u);
    EXPECT_EQ(heard_events[0].user, client_user);
    EXPECT_EQ(heard_events[1].user, client_user + 1);
    EXPECT_EQ(unregister_client(&heard, client_user + 1), uint32_t(kvo2_ok));
    EXPECT_EQ(unregister_client(&heard, client_user + 1), uint32_t(kvo2_err_not_registered));
}

// Clearing the log drops what the first client heard, so what is left comes from registering user
// 40. The log is read straight after the call without waiting, which is what proves the
// announcements came before it returned. Three devices are plugged but two are announced: the one
// with clock mode 6 has no instance.
TEST_F(ClientRegistry, ALateClientHearsEveryInstanceBeforeRegistrationReturns) {
    plug("First");
    plug("Second", 2);
    plug("No mixer", 6);
    log().clear();
    ASSERT_EQ(register_client(&heard, 40), uint32_t(kvo2_ok));
    const std::vector<heard_event> announced = log().device_events();
    ASSERT_EQ(announced.size(), 2u);
    EXPECT_STREQ(announced[0].info.added.name, "First");
    EXPECT_STREQ(announced[1].info.added.name, "Second");
    EXPECT_EQ(announced[1].info.added.clock_mode, 2u);
    for (const heard_event& e : announced) {
        EXPECT_EQ(e.user, 40u);
        EXPECT_EQ(e.event, uint32_t(kvo2_ev_added));
    }
}

// Clients 1 and 2 share a callback; client 1 unregisters pairs when it
// hears an arrival.
struct unregistering {
    // The state is static because the callback is a plain function that gets no pointer to an
    // object, just the user number.
    static inline std::vector<uint32_t> to_unregister;
    static inline std::vector<uint32_t> called;
    static void WINAPI callback(uint32_t user, uint32_t, uint32_t event, kvo2_event_info) {
        if (event != kvo2_ev_added) return;
        called.push_back(user);
        if (user == 1)
            for (uint32_t other : to_unregister) unregister_client(&callback, other);
    }
};

TEST_F(ClientRegistry, ACallbackMayUnregisterItselfOrAnotherDuringDelivery) {
    struct row {
        const char* label;
        std::vector<uint32_t> unregistered;
        std::vector<uint32_t> called_first;   // by the first arrival
        std::vector<uint32_t> called_second;  // by the next one
    };
    // In the second row client 1 is called first and unregisters client 2, which must then miss
    // even the arrival being delivered: {1}, then {1} again. In the first row client 1 removes
    // itself, yet client 2 still hears that arrival.
    const row rows[] = {
        {"itself", {1}, {1, 2}, {2}},
        {"the next client", {2}, {1}, {1}},
        {"both", {1, 2}, {1}, {}},
    };
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        ASSERT_EQ(register_client(&unregistering::callback, 1), uint32_t(kvo2_ok));
        ASSERT_EQ(register_client(&unregistering::callback, 2), uint32_t(kvo2_ok));
        // Set after both registrations, and the calls cleared with it, because registering
        // announces the instances still plugged from earlier rows. With the list filled sooner,
        // client 1 would unregister pairs during those announcements, before the arrival under
        // test.
        unregistering::to_unregister = r.unregistered;
        unregistering::called.clear();
        plug("First " + std::to_string(n));
        EXPECT_EQ(unregistering::called, r.called_first);
        // With the list empty, the second arrival changes no registration and just shows who is
        // left.
        unregistering::to_unregister.clear();
        unregistering::called.clear();
        plug("Second " + std::to_string(n++));
        EXPECT_EQ(unregistering::called, r.called_second);
        // The results are ignored, since the callback may have removed either pair already.
        unregister_client(&unregistering::callback, 1);
        unregister_client(&unregistering::callback, 2);
    }
}

// A client that calls into instance X from its event-1 handler while another
// thread, inside a call on X, changes a control and so tells the clients.
struct crossing {
    // Each side sets its own flag under the mutex before it waits for the other's, so the meeting
    // works whichever thread gets there first.
    static inline std::mutex mutex;
    static inline std::condition_variable cv;
    static inline bool holder_ready = false;
    static inline bool in_callback = false;
    static inline uint32_t held = 0;
    // The 99 stays if the callback never reaches instance_start, and the final comparison with
    // kvo2_ok then fails.
    static inline uint32_t start_result = 99;
    static void WINAPI callback(uint32_t, uint32_t, uint32_t event, kvo2_event_info info) {
        // Registering this client announces "Held" at once, before the holder thread exists.
        // Waiting on that event would block for good, so every name but "Second" is passed over.
        if (event != kvo2_ev_added || std::string(info.added.name) != "Second") return;
        {
            // The guard must be gone before instance_start: the holder needs this mutex to return
            // from its own wait, and keeps the instance locked until then.
            std::unique_lock guard(mutex);
            in_callback = true;
            cv.notify_all();
            cv.wait(guard, [] { return holder_ready; });
        }
        start_result = instance_start(held);  // waits for the holder's call to end
    }
};

TEST_F(ClientRegistry, ACallbackCallingIntoAHeldInstanceDoesNotDeadlock) {
    test::Watchdog watchdog(std::chrono::seconds(120));
    plug("Held");
    crossing::held = added("Held");
    ASSERT_NE(crossing::held, 0u);
    ASSERT_EQ(register_client(&crossing::callback, 3), uint32_t(kvo2_ok));
    std::thread holder([this] {
        sim::ProcessScope scope(process_);  // the DSP writes go through the client's library
        // Taken before holder_ready is set, so the callback cannot get into the instance until
        // this thread's function ends.
        instance_lock lock(crossing::held);
        kvo_control* mute = lock.instance()->model->channels[0]->control_of_type(type_channelmutebutton);
        {
            std::unique_lock guard(crossing::mutex);
            crossing::holder_ready = true;
            crossing::cv.notify_all();
            crossing::cv.wait(guard, [] { return crossing::in_callback; });
        }
        // At this point the plugging thread is inside a client callback and waits for this
        // instance. The call can return only if telling the clients does not wait for that other
        // delivery to finish.
        set_value(*mute, kvo2_bool_value(true));  // tells the clients while the other thread delivers
    });
    plug("Second");
    holder.join();
    EXPECT_EQ(crossing::start_result, uint32_t(kvo2_ok));
    // The one event is the mute change as heard by the fixture's client; the crossing callback
    // logs nothing.
    EXPECT_EQ(log().of(kvo2_ev_control_changed).size(), 1u);
}

TEST_F(ClientRegistry, AControlChangeIsToldBeforeTheCallReturnsAndAnEqualValueIsNot) {
    plug("Mixer");
    const uint32_t handle = added("Mixer");
    instance_lock lock(handle);
    ASSERT_TRUE(lock);
    kvo_control* mute = lock.instance()->model->channels[2]->control_of_type(type_channelmutebutton);
    ASSERT_NE(mute, nullptr);
    // Set directly on the control, to show below that the event carries it back unchanged, sign
    // included.
    mute->client_reference = -42;
    log().clear();
    set_value(*mute, kvo2_bool_value(true));
    std::vector<heard_event> changes = log().of(kvo2_ev_control_changed);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].device, lock.instance()->device);
    EXPECT_EQ(changes[0].info.changed.control, kvo2_handle_of(mute));
    EXPECT_EQ(changes[0].info.changed.type_id, int32_t(type_channelmutebutton));
    EXPECT_TRUE(kvo2_bool_of(changes[0].info.changed.value));
    EXPECT_EQ(changes[0].info.changed.client_reference, -42);
    set_value(*mute, kvo2_bool_value(true));
    // The log was not cleared in between, so a count still at 1 means the second, equal value was
    // not told.
    EXPECT_EQ(log().of(kvo2_ev_control_changed).size(), 1u);
}

// A device that arrives while the engine ends leaves no instance behind.
struct late_arrival {
    // Keeps the real function, which the replacement calls after plugging its device.
    static inline decltype(&qcif_UnregisterCallback) unregister = nullptr;
    static inline std::shared_ptr<sim::hw::DspDevice> device;
    static void WINAPI arrive_then_unregister(QCIF_CALLBACK callback, void* user) {
        sim::hw::DspDeviceParameters parameters;
        parameters.name = "Late";
        device = std::make_shared<sim::hw::DspDevice>(parameters);
        // Plugged while the engine's callback is still registered, so the arrival reaches the
        // engine in the middle of its end.
        sim::hw::PlugDspDevice(device);
        unregister(callback, user);
    }
};

TEST_F(ClientRegistry, TheEndUnregistersFromTheCoreLibraryBeforeRemovingTheInstances) {
    plug("Mixer");
    const core_library_imports real = core_library();
    core_library_imports wrapped = real;
    // Has to be set before the wrapped table is bound, because the replacement calls through it.
    late_arrival::unregister = real.unregister_callback;
    wrapped.unregister_callback = &late_arrival::arrive_then_unregister;
    bind_core_library(wrapped);
    log().clear();
    EXPECT_EQ(wrapper_done(), uint32_t(kvo2_ok));
    // Keeps TearDown from ending the engine a second time.
    started_ = false;
    // Had the engine removed its instances first and unregistered afterwards, the one made for
    // "Late" would still be in the registry here.
    EXPECT_TRUE(instance_registry().snapshot().empty()) << "the late arrival's instance stayed";
    EXPECT_TRUE(log().events().empty()) << "a client was told after the end began";
    // The pointer is static and would otherwise keep the device alive after the test.
    late_arrival::device.reset();
}

}  // namespace
