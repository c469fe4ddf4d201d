#pragma once
// The engine started as a mixer client starts it: the core-interface
// library loaded into a process, wrapper_init with every built-in code, one
// recording client, DSP devices plugged and unplugged through the machine's
// device source. The end checks that every object with a handle was freed.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client_registry.h"
#include "control/dsp_device.h"
#include "control/process.h"
#include "core_library.h"
#include "device_events.h"
#include "engine_wrapper.h"
#include "instance_registry.h"
#include "layout_tables.h"
#include "low_heap.h"
#include "mixer_model.h"
#include "windows.h"

namespace test {

struct heard_event {
    uint32_t user;
    uint32_t device;
    uint32_t event;
    kvo2_event_info info;

    uint32_t instance() const {
        return event == kvo2_ev_added || event == kvo2_ev_available ? info.added.instance : info.removed_instance;
    }
};

// What a client heard, in order; waits for what it expects.
class event_log {
public:
    void add(const heard_event& e) {
        {
            std::lock_guard guard(lock_);
            events_.push_back(e);
        }
        changed_.notify_all();
    }
    std::vector<heard_event> events() const {
        std::lock_guard guard(lock_);
        return events_;
    }
    // The events of one kind (3 excluded unless asked for).
    std::vector<heard_event> of(uint32_t event) const {
        std::vector<heard_event> found;
        for (const heard_event& e : events())
            if (e.event == event) found.push_back(e);
        return found;
    }
    std::vector<heard_event> device_events() const {
        std::vector<heard_event> found;
        for (const heard_event& e : events())
            if (e.event != kvo2_ev_control_changed) found.push_back(e);
        return found;
    }
    void clear() {
        std::lock_guard guard(lock_);
        events_.clear();
    }

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<heard_event> events_;
};

class engine_fixture : public ::testing::Test {
protected:
    static constexpr uint32_t client_user = 7;

    void SetUp() override {
        live_blocks_ = low_heap_live_blocks();
        process_ = sim::CreateProcess("kvo2client.exe");
        scope_.emplace(process_);
        module_ = LoadLibraryA(NXK4_QBCOREIF3_MODULE);  // the engine then finds it by its bare name
        ASSERT_TRUE(module_);
        ASSERT_EQ(wrapper_init(0), 0u);
        started_ = true;
        ASSERT_EQ(register_client(&heard, client_user), 0u);
    }
    void TearDown() override {
        if (started_) {
            EXPECT_EQ(wrapper_done(), 0u);
        }
        sim::hw::UnplugAllDspDevices();
        EXPECT_TRUE(instance_registry().snapshot().empty());
        EXPECT_TRUE(client_registry().snapshot().empty());
        EXPECT_EQ(low_heap_live_blocks(), live_blocks_) << "objects with a handle were not freed";
        if (module_) FreeLibrary(module_);
        scope_.reset();
        sim::EndProcess(process_);
        log().clear();
    }

    static event_log& log() {
        static event_log the_log;
        return the_log;
    }
    static void WINAPI heard(uint32_t user, uint32_t device, uint32_t event, kvo2_event_info info) {
        log().add({user, device, event, info});
    }

    // A device of an accepted type (the ADAT layout's code unless told).
    std::shared_ptr<sim::hw::DspDevice> plug(const std::string& name, uint32_t clock_mode = 3,
                                             uint32_t code = device_code_adat24) {
        sim::hw::DspDeviceParameters parameters;
        parameters.type_code = code;
        parameters.clock_mode = clock_mode;
        parameters.name = name;
        auto device = std::make_shared<sim::hw::DspDevice>(parameters);
        EXPECT_TRUE(sim::hw::PlugDspDevice(device));  // delivered before it returns
        return device;
    }

    // A built-in code whose layout has `channels` entries at both mixer
    // variants, or 0.
    static uint32_t code_with_channels(uint32_t channels, uint32_t variant_a, uint32_t variant_b) {
        for (uint32_t code : builtin_device_codes) {
            const channel_layout* a = select_layout(code, variant_a);
            const channel_layout* b = select_layout(code, variant_b);
            if (a && b && a->entry_count() == channels && b->entry_count() == channels) return code;
        }
        return 0;
    }

    // The instance the client last heard added for a device name.
    static uint32_t added(const std::string& name) {
        uint32_t handle = 0;
        for (const heard_event& e : log().events())
            if ((e.event == kvo2_ev_added || e.event == kvo2_ev_available) && name == e.info.added.name)
                handle = e.info.added.instance;
        return handle;
    }
    static instance_record* record(uint32_t handle) { return reinterpret_cast<instance_record*>(uintptr_t(handle)); }

    size_t live_blocks_ = 0;
    PEPROCESS process_ = nullptr;
    std::optional<sim::ProcessScope> scope_;
    HMODULE module_ = nullptr;
    bool started_ = false;
};

}  // namespace test
