#pragma once
// DSP devices plugged into the process and reached as the engine reaches
// them: the core-interface library loaded into a process, its ordinals 5
// and 6 bound as the engine's DSP calls, each device's card record as an
// instance's device handle, and each device's own write log.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "control/dsp_device.h"
#include "control/process.h"
#include "core_library.h"
#include "instance_record.h"
#include "qbcoreif3.h"
#include "support/qcif_library.h"
#include "windows.h"

namespace test {

class dsp_devices : public ::testing::Test {
protected:
    void SetUp() override {
        process_ = sim::CreateProcess("kvo2host.exe");
        scope_.emplace(process_);
        qcif_.Load(NXK4_QBCOREIF3_MODULE);
        ASSERT_TRUE(qcif_.module);
        core_library_imports imports;
        imports.read_dsp_mem = qcif_.read_dsp;
        imports.write_dsp_mem = qcif_.write_dsp;
        ASSERT_TRUE(qcif_.init && qcif_.done && qcif_.register_callback && qcif_.unregister_callback &&
                    imports.read_dsp_mem && imports.write_dsp_mem);
        uint32_t version = 0;
        ASSERT_EQ(qcif_.init(&version), 0u);
        initialised_ = true;
        ASSERT_EQ(qcif_.register_callback(&arrived, this, 1), 0u);
        registered_ = true;
        bind_core_library(imports);
    }
    void TearDown() override {
        bind_core_library({});
        if (registered_) qcif_.unregister_callback(&arrived, this);
        if (initialised_) qcif_.done();
        sim::hw::UnplugAllDspDevices();
        if (qcif_.module) FreeLibrary(qcif_.module);
        scope_.reset();
        sim::EndProcess(process_);
    }

    // Plugs device `n` (numbered from 1) with the clock mode of a mixer
    // variant, and makes its instance.
    instance_record& plug(uint32_t n, uint32_t variant = 0) {
        static constexpr uint32_t clock_mode_of_variant[] = {3, 2, 1};
        sim::hw::DspDeviceParameters parameters;
        parameters.clock_mode = clock_mode_of_variant[variant];
        parameters.name = "Mixer " + std::to_string(n);
        auto device = std::make_shared<sim::hw::DspDevice>(parameters);
        EXPECT_TRUE(sim::hw::PlugDspDevice(device));  // the arrival is delivered before it returns
        devices_[n] = device;
        instance_record& made = instances_[n];
        {
            std::lock_guard guard(lock_);
            TCardIfc* card = cards_[parameters.name];
            EXPECT_TRUE(card) << parameters.name << " did not arrive";
            EXPECT_EQ(uintptr_t(card) >> 32, 0u) << "a device handle is a 32-bit word";
            made.device = uint32_t(uintptr_t(card));
        }
        return made;
    }
    // Device n's instance, plugging it at variant 0 when it is not plugged yet.
    instance_record& instance(uint32_t n) { return devices_.count(n) ? instances_.at(n) : plug(n); }
    sim::hw::DspDevice& device(uint32_t n) { return *devices_.at(n); }
    uint32_t word(uint32_t n, uint32_t address) { return device(n).Words(address, 1).at(0); }
    void set_word(uint32_t n, uint32_t address, uint32_t value) { device(n).SetWords(address, {value}); }
    std::vector<sim::hw::DspWrite> log(uint32_t n) { return device(n).WriteLog(); }
    // The writes of every device, device after device.
    std::vector<sim::hw::DspWrite> log() {
        std::vector<sim::hw::DspWrite> all;
        for (const auto& [n, plugged] : devices_)
            for (sim::hw::DspWrite& write : plugged->WriteLog()) all.push_back(std::move(write));
        return all;
    }

private:
    static void WINAPI arrived(void* user, TCardIfc* card, uint32_t event, QCIF_CARD_INFO info) {
        auto* self = static_cast<dsp_devices*>(user);
        std::lock_guard guard(self->lock_);
        if (event == qcif_ev_CardAdded) self->cards_[info.Name] = card;
    }

    PEPROCESS process_ = nullptr;
    std::optional<sim::ProcessScope> scope_;
    QcifLibrary qcif_;
    bool initialised_ = false;
    bool registered_ = false;
    std::mutex lock_;
    std::map<std::string, TCardIfc*> cards_;
    std::map<uint32_t, std::shared_ptr<sim::hw::DspDevice>> devices_;
    std::map<uint32_t, instance_record> instances_;
};

}  // namespace test
