// The engine's instances as the devices come and go: which devices get one
// and at what capacity, arrivals, removals and clock-mode changes as the
// clients hear them, the start block, and removal while an instance is in
// use.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine_fixture.h"
#include "kvo2_results.h"
#include "support/test_support.h"

namespace {

using test::heard_event;

// Plugs simulated devices or sends raw driver events to the engine, then compares what the clients
// heard with the registry, the instance records and the low heap's live blocks. A plugged device's
// name leads through added to its handle, 0 if it got no instance, and through record to its data.
// Tests clear the log after the setup when only later events should count. The in-use tests add a
// second thread that keeps an instance locked: hold, then the removal, then release have to run in
// that order.
class InstanceRegistry : public test::engine_fixture {};

TEST_F(InstanceRegistry, ClockModeGivesVariantAndCapacityOrNoInstance) {
    struct row {
        uint32_t clock_mode;
        bool instance;
        uint32_t variant;
        uint32_t commands;
    };
    // Each step up in variant halves the command capacity: 1024, 512, 256. Modes 4 and 5 repeat
    // modes 1 and 2, and 0, 6 and 7 give no instance.
    const row rows[] = {
        {0, false, 0, 0},  {1, true, 2, 256}, {2, true, 1, 512}, {3, true, 0, 1024},
        {4, true, 2, 256}, {5, true, 1, 512}, {6, false, 0, 0},  {7, false, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE("clock mode " + std::to_string(r.clock_mode));
        const std::string name = "Mode " + std::to_string(r.clock_mode);
        plug(name, r.clock_mode);
        const uint32_t handle = added(name);
        ASSERT_EQ(handle != 0, r.instance);
        // A mode without an instance leaves handle 0, so there is no record to look at.
        if (!r.instance) continue;
        // The handle has 32 bits and is used as the record's address, so records must lie in the
        // low 4 GB of the address space.
        EXPECT_EQ(uintptr_t(record(handle)) >> 32, 0u) << "an instance handle is its record's whole address";
        const mixer_model& model = *record(handle)->model;
        EXPECT_EQ(model.variant, r.variant);
        EXPECT_EQ(model.mixer.capacity, r.commands);
        EXPECT_EQ(record(handle)->card_info.ClockMode, r.clock_mode);
    }
}

TEST_F(InstanceRegistry, OnlyBuiltInCodesAreAccepted) {
    struct row {
        const char* label;
        uint32_t code;
        uint32_t result;
    };
    const row rows[] = {
        {"every built-in code", 0, kvo2_ok},
        {"one built-in code", device_code_aes16, kvo2_ok},
        {"the K4's MADI code", device_code_nixora_k4_a, kvo2_err_device_code},
        {"the K4's other code", device_code_nixora_k4_b, kvo2_err_device_code},
        {"an unknown code", 0x31323334, kvo2_err_device_code},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(accept_device_codes(r.code), r.result);
    }
    // The refused code stands between two built-in ones, so the whole list must be refused for one
    // bad entry wherever it is.
    const uint32_t codes[] = {device_code_aes8, device_code_nixora_k4_a, device_code_aes4};
    EXPECT_EQ(wrapper_init_multifiltered(codes, 3), uint32_t(kvo2_err_device_code));
    EXPECT_FALSE(device_code_accepted(device_code_nixora_k4_a));

    plug("K4", 3, device_code_nixora_k4_a);
    EXPECT_EQ(added("K4"), 0u) << "a Nixora K4 gets no instance";
    // The refused calls above must not have withdrawn the codes accepted before them, or this
    // device would get no instance either.
    plug("Aes16", 3, device_code_aes16);
    EXPECT_NE(added("Aes16"), 0u);
}

TEST_F(InstanceRegistry, DuplicateArrivalChangesNothing) {
    plug("Mixer");
    const uint32_t handle = added("Mixer");
    ASSERT_NE(handle, 0u);
    const instance_record* instance = record(handle);
    log().clear();
    // Both arrival events are repeated for a device that already has an instance; neither may
    // create a second one or reach the clients.
    device_event_callback(nullptr, device_card(*instance), qcif_ev_CardAdded, instance->card_info);
    device_event_callback(nullptr, device_card(*instance), qcif_ev_CardAvailable, instance->card_info);
    EXPECT_TRUE(log().events().empty());
    EXPECT_EQ(instance_registry().snapshot(), std::vector<instance_record*>{record(handle)});
}

TEST_F(InstanceRegistry, ArrivalAndRemovalAreToldWithTheirRecords) {
    auto device = plug("Mixer One", 2);
    const uint32_t handle = added("Mixer One");
    ASSERT_NE(handle, 0u);
    // Read before the unplug, because the record is gone afterwards and the handle no longer leads
    // to it.
    const uint32_t card = record(handle)->device;
    ASSERT_TRUE(sim::hw::UnplugDspDevice(device));
    const std::vector<heard_event> heard = log().device_events();
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].event, uint32_t(kvo2_ev_added));
    EXPECT_EQ(heard[0].user, client_user);
    EXPECT_EQ(heard[0].device, card) << "the device handle, not the instance";
    EXPECT_STREQ(heard[0].info.added.name, "Mixer One");
    EXPECT_EQ(heard[0].info.added.clock_mode, 2u);
    EXPECT_EQ(heard[1].event, uint32_t(kvo2_ev_removed));
    EXPECT_EQ(heard[1].info.removed_instance, handle);
    EXPECT_EQ(instance_start(handle), uint32_t(kvo2_err_instance));
}

TEST_F(InstanceRegistry, UnavailableAndAvailableGiveEventsFiveAndFour) {
    plug("Mixer");
    const uint32_t handle = added("Mixer");
    ASSERT_NE(handle, 0u);
    // The card pointer and a copy of the card info are taken now, since the unavailable event
    // below removes the record they come from.
    TCardIfc* card = device_card(*record(handle));
    const QCIF_CARD_INFO info = record(handle)->card_info;
    log().clear();
    device_event_callback(nullptr, card, qcif_ev_CardUnavailable, info);
    device_event_callback(nullptr, card, qcif_ev_CardAvailable, info);
    const std::vector<heard_event> heard = log().device_events();
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].event, uint32_t(kvo2_ev_unavailable));
    EXPECT_EQ(heard[0].info.removed_instance, handle);
    EXPECT_EQ(heard[1].event, uint32_t(kvo2_ev_available));
    // The device comes back as a new arrival with an instance of its own; the lookup by device
    // handle in the next check must lead to that same instance.
    EXPECT_NE(heard[1].info.added.instance, 0u);
    EXPECT_EQ(instance_of_device(uint32_t(uintptr_t(card))), record(heard[1].info.added.instance));
}

TEST_F(InstanceRegistry, ClockModeChangeRemovesThenAddsANewInstance) {
    const uint32_t code = code_with_channels(64, 0, 1);
    ASSERT_NE(code, 0u);
    auto device = plug("Mixer", 3, code);
    const uint32_t old_handle = added("Mixer");
    ASSERT_NE(old_handle, 0u);
    // Taken before the mode change, which replaces the whole instance and its model instead of
    // resizing them.
    const size_t old_sums = record(old_handle)->model->sums.size();
    log().clear();
    ASSERT_TRUE(sim::hw::ChangeDspClockMode(device, 2));
    const std::vector<heard_event> heard = log().device_events();
    ASSERT_EQ(heard.size(), 2u);
    // Removal has to be heard first, so a client never has two live instances for one device.
    EXPECT_EQ(heard[0].event, uint32_t(kvo2_ev_removed));
    EXPECT_EQ(heard[0].info.removed_instance, old_handle);
    EXPECT_EQ(heard[1].event, uint32_t(kvo2_ev_added));
    EXPECT_EQ(heard[1].info.added.clock_mode, 2u);
    EXPECT_STREQ(heard[1].info.added.name, "Mixer");
    const uint32_t new_handle = heard[1].info.added.instance;
    ASSERT_NE(new_handle, 0u);
    EXPECT_NE(new_handle, old_handle);
    // Mode 2 halves the capacity that mode 3 gave, from 1024 to 512, and the smaller variant also
    // has fewer sums.
    EXPECT_EQ(record(new_handle)->model->mixer.capacity, 512u);
    EXPECT_LT(record(new_handle)->model->sums.size(), old_sums);
    // A client that kept the old handle gets an error and does not reach the new instance by
    // accident.
    EXPECT_EQ(instance_start(old_handle), uint32_t(kvo2_err_instance));
    EXPECT_EQ(instance_start(new_handle), uint32_t(kvo2_ok));
}

TEST_F(InstanceRegistry, ClockModeChangeToNoMixerLeavesNoInstance) {
    auto device = plug("Mixer", 3);
    const uint32_t handle = added("Mixer");
    log().clear();
    // Mode 6 has no mixer variant, so the removal is not followed by an arrival.
    ASSERT_TRUE(sim::hw::ChangeDspClockMode(device, 6));
    const std::vector<heard_event> heard = log().device_events();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].event, uint32_t(kvo2_ev_removed));
    EXPECT_EQ(heard[0].info.removed_instance, handle);
    EXPECT_TRUE(instance_registry().snapshot().empty());
}

TEST_F(InstanceRegistry, SampleRateChangeRedesignsTheFiltersWithoutEvents) {
    auto device = plug("Mixer");
    const uint32_t handle = added("Mixer");
    log().clear();
    ASSERT_TRUE(sim::hw::ChangeDspSampleRate(device, 96000));
    // The handle from before the change is still good: a new rate updates the model in place,
    // where a new clock mode replaces the instance.
    EXPECT_EQ(record(handle)->model->sample_rate, 96000u);
    EXPECT_EQ(record(handle)->card_info.Samplerate, 48000u) << "the card info keeps the arrival's rate";
    EXPECT_TRUE(log().events().empty());
}

// The start block: saved and cleared at arrival, written back by the start.
TEST_F(InstanceRegistry, StartBlockIsSavedClearedAndWrittenBack) {
    struct row {
        const char* label;
        uint32_t fill;  // the block's words before the arrival
        bool read_fails;
        bool written;       // the start writes the block
        uint32_t expected;  // each word the start writes
    };
    const row rows[] = {
        {"all zero becomes 0x8000", 0, false, true, 0x8000},
        {"other words come back", 0x1234, false, true, 0x1234},
        {"a failed read writes nothing", 0x1234, true, false, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        sim::hw::DspDeviceParameters parameters;
        parameters.type_code = device_code_adat24;
        parameters.name = r.label;
        auto device = std::make_shared<sim::hw::DspDevice>(parameters);
        // The words must be in place before the plug, because the engine reads the block while
        // handling the arrival.
        device->SetWords(dsp_map::start_block, std::vector<uint32_t>(dsp_map::start_block_words, r.fill));
        // The failing range is in bytes with an inclusive end: 4 bytes for each word, less 1.
        if (r.read_fails)
            device->FailAccesses(sim::hw::DspAccess::kRead, 1, dsp_map::start_block,
                                 dsp_map::start_block + 4 * dsp_map::start_block_words - 1);
        ASSERT_TRUE(sim::hw::PlugDspDevice(device));
        const uint32_t handle = added(r.label);
        ASSERT_NE(handle, 0u);
        EXPECT_EQ(record(handle)->start_block_valid, r.read_fails ? 0u : 1u);
        const uint32_t after_arrival = device->Words(dsp_map::start_block, 1).at(0);
        EXPECT_EQ(after_arrival, r.read_fails ? r.fill : 0u) << "cleared on the DSP only when it was read";
        // Drops the arrival's own clearing write, so that only what the start writes is counted
        // below.
        device->ClearWriteLog();

        ASSERT_EQ(instance_start(handle), uint32_t(kvo2_ok));
        std::vector<sim::hw::DspWrite> block_writes;
        for (const sim::hw::DspWrite& write : device->WriteLog())
            if (write.address == dsp_map::start_block) block_writes.push_back(write);
        if (!r.written) {
            EXPECT_TRUE(block_writes.empty());
            continue;
        }
        ASSERT_EQ(block_writes.size(), 1u) << "one write of the whole block";
        // The DSP's copy was cleared at arrival, so 0x1234 can only come from the words saved in
        // the record. A block of zeros comes back as 0x8000 in each word.
        EXPECT_EQ(block_writes[0].words, std::vector<uint32_t>(dsp_map::start_block_words, r.expected));
    }
}

// A holder thread inside a call on the instance while the device goes.
class InstanceInUse : public InstanceRegistry {
protected:
    // Returns only once the thread has the instance locked, so whatever the test does next happens
    // under that lock. The handle must name a live instance: otherwise held_ stays false and the
    // wait ends only with the test's watchdog.
    void hold(uint32_t handle) {
        holder_ = std::thread([this, handle] {
            // Declared outside the inner block, so the instance stays locked after mutex_ is given
            // up and until the thread function ends.
            instance_lock lock(handle);
            const mixer_model* model = lock.instance() ? lock.instance()->model : nullptr;
            {
                std::unique_lock guard(mutex_);
                held_ = lock.instance() != nullptr;
                cv_.notify_all();
                // Waiting gives up mutex_ but not the instance lock, which lets hold see held_ and
                // release set release_.
                cv_.wait(guard, [this] { return release_; });
            }
            // The model is still whole for the call that holds it.
            channels_seen_ = model ? model->channels.size() : 0;
        });
        std::unique_lock guard(mutex_);
        cv_.wait(guard, [this] { return held_; });
    }
    void release() {
        {
            std::lock_guard guard(mutex_);
            release_ = true;
        }
        cv_.notify_all();
        // After the join the instance lock is certainly gone and channels_seen_ can be read
        // without mutex_. A std::thread still joinable at destruction ends the process, so each
        // hold needs its release.
        holder_.join();
    }

    std::thread holder_;
    std::mutex mutex_;
    std::condition_variable cv_;
    // held_ and release_ are shared under mutex_ and are not reset, so a fixture serves one hold
    // and one release.
    bool held_ = false;
    bool release_ = false;
    size_t channels_seen_ = 0;
};

TEST_F(InstanceInUse, RemovalAnswersEightAndFreesTheModelWhenTheHolderUnlocks) {
    test::Watchdog watchdog(std::chrono::seconds(120));
    auto device = plug("Mixer");
    const uint32_t handle = added("Mixer");
    ASSERT_NE(handle, 0u);
    const size_t channels = record(handle)->model->channels.size();
    hold(handle);
    // Counted with the lock already held, so that the two later comparisons show the effect of the
    // removal and of the unlock alone.
    const size_t blocks_in_use = low_heap_live_blocks();
    // The unplug has to return while the other thread still holds the instance; a removal that
    // waited for the lock would hang here, as release comes later.
    ASSERT_TRUE(sim::hw::UnplugDspDevice(device));
    EXPECT_EQ(instance_start(handle), uint32_t(kvo2_err_instance));
    EXPECT_EQ(low_heap_live_blocks(), blocks_in_use) << "the model went while a call held it";
    release();
    EXPECT_EQ(channels_seen_, channels);
    // The last unlock frees the model, not the removal, so the count falls only now.
    EXPECT_LT(low_heap_live_blocks(), blocks_in_use) << "the model stayed after its holder unlocked";
}

TEST_F(InstanceInUse, RemovingAZombieAgainChangesNothing) {
    test::Watchdog watchdog(std::chrono::seconds(120));
    plug("Mixer");
    const uint32_t handle = added("Mixer");
    ASSERT_NE(handle, 0u);
    // A copy of the whole record, so the later calls can still describe the instance after it has
    // left the registry.
    const instance_record data = *record(handle);
    const size_t channels = record(handle)->model->channels.size();
    TCardIfc* card = device_card(data);
    hold(handle);
    const size_t blocks_in_use = low_heap_live_blocks();
    // Unavailable then removed: the second removal finds only the zombie.
    device_event_callback(nullptr, card, qcif_ev_CardUnavailable, data.card_info);
    log().clear();
    device_event_callback(nullptr, card, qcif_ev_CardRemoved, data.card_info);
    // The removal is tried by three routes, the driver event, destroy_instance and the registry
    // itself, and none may free or announce anything.
    EXPECT_EQ(destroy_instance(data), uint32_t(kvo2_err_instance));
    EXPECT_EQ(instance_registry().remove(record(handle)), uint32_t(registry_unknown));
    EXPECT_TRUE(log().events().empty()) << "the zombie was told removed again";
    EXPECT_EQ(low_heap_live_blocks(), blocks_in_use) << "a second removal freed the model under its holder";
    release();
    EXPECT_EQ(channels_seen_, channels);
}

TEST_F(InstanceInUse, ZombieBlocksNoRecreationAndIsAnnouncedToNoNewClient) {
    test::Watchdog watchdog(std::chrono::seconds(120));
    plug("Mixer");
    const uint32_t handle = added("Mixer");
    ASSERT_NE(handle, 0u);
    const instance_record data = *record(handle);
    TCardIfc* card = device_card(data);
    hold(handle);
    device_event_callback(nullptr, card, qcif_ev_CardUnavailable, data.card_info);
    // Lookups fail from the moment of removal, although the holder's lock keeps the record and
    // model in memory.
    EXPECT_EQ(find_instance(handle), nullptr) << "a zombie is found";
    EXPECT_TRUE(instance_registry().snapshot().empty()) << "a snapshot holds the zombie";

    log().clear();
    device_event_callback(nullptr, card, qcif_ev_CardAvailable, data.card_info);
    const std::vector<heard_event> heard = log().device_events();
    ASSERT_EQ(heard.size(), 1u) << "the zombie blocked a new instance for its device";
    EXPECT_EQ(heard[0].event, uint32_t(kvo2_ev_available));
    const uint32_t fresh = heard[0].info.added.instance;
    // The zombie still occupies its memory and a handle is an address, so the new instance cannot
    // have the same one.
    EXPECT_NE(fresh, handle);

    log().clear();
    // Registering announces the existing instances to the new client alone, so the cleared log
    // must hold one arrival, for user 99.
    ASSERT_EQ(register_client(&engine_fixture::heard, 99), 0u);
    const std::vector<heard_event> announced = log().device_events();
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].user, 99u);
    EXPECT_EQ(announced[0].info.added.instance, fresh) << "a new client heard of the zombie";
    release();
}

}  // namespace
