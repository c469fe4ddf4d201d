#pragma once
// The engine kvo2v9.dll as a mixer client meets it: loaded by the mixer
// client (tools/mixer_client) into a process of its own, with DSP devices
// plugged into the machine. The client hears of each device's instance.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/dsp_device.h"
#include "control/process.h"
#include "mixer_client.h"
#include "windows.h"

namespace test {

class engine_client : public ::testing::Test {
protected:
    void SetUp() override {
        process_ = sim::CreateProcess("mixer.exe");
        scope_.emplace(process_);
        // The core-interface library is found as a module of the process.
        core_ = LoadLibraryA(NXK4_QBCOREIF3_MODULE);
        ASSERT_TRUE(core_);
    }
    void TearDown() override {
        client_.Close();
        sim::hw::UnplugAllDspDevices();
        if (core_) FreeLibrary(core_);
        scope_.reset();
        sim::EndProcess(process_);
    }

    // Plugs a DSP device of an accepted type.
    std::shared_ptr<sim::hw::DspDevice> plug(const std::string& name, uint32_t clock_mode = 3) {
        sim::hw::DspDeviceParameters parameters;
        parameters.name = name;
        parameters.clock_mode = clock_mode;
        auto device = std::make_shared<sim::hw::DspDevice>(parameters);
        EXPECT_TRUE(sim::hw::PlugDspDevice(device));
        return device;
    }
    // Opens the engine; the instances of the plugged devices are heard.
    void open() {
        ASSERT_EQ(client_.Open(NXK4_KVO2_MODULE, {}), "");
        client_.TakeEvents();
    }
    // The only instance, enumerated.
    mixerclient::Mix mix_of(uint32_t instance) {
        mixerclient::Mix mix;
        EXPECT_EQ(client_.Enumerate(instance, &mix), "");
        return mix;
    }
    const mixerclient::Engine& e() { return client_.engine(); }

    mixerclient::Client client_;

private:
    PEPROCESS process_ = nullptr;
    std::optional<sim::ProcessScope> scope_;
    HMODULE core_ = nullptr;
};

}  // namespace test
