#pragma once
// DSP devices for the engine's resource tests, reached through the engine's
// two DSP memory calls: each device a DSP memory of 32-bit words, and one
// log of every write in order.
// TODO: the core-interface library's own DSP devices and write log replace
// this stand-in once they exist.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "core_library.h"
#include "dsp_memory_map.h"
#include "instance_record.h"

namespace test {

struct dsp_write {
    uint32_t device;
    uint32_t address;
    std::vector<uint32_t> words;
};

class dsp_devices : public ::testing::Test {
protected:
    static constexpr uint32_t memory_words = 0x6000 / 4;

    void SetUp() override {
        current() = this;
        bind_core_library({&read, &write});
    }
    void TearDown() override {
        bind_core_library({});
        current() = nullptr;
    }

    // A device's instance (devices are numbered from 1).
    instance_record& instance(uint32_t device) {
        instance_record& made = instances_[device];
        made.device = device;
        return made;
    }
    uint32_t word(uint32_t device, uint32_t address) { return memory_[device].at(address / 4); }
    void set_word(uint32_t device, uint32_t address, uint32_t value) { memory_[device].at(address / 4) = value; }
    const std::vector<dsp_write>& log() const { return log_; }
    // The single words written since entry `from` of the log, by address.
    std::map<uint32_t, uint32_t> written_since(size_t from) const {
        std::map<uint32_t, uint32_t> words;
        for (size_t i = from; i < log_.size(); ++i)
            for (size_t k = 0; k < log_[i].words.size(); ++k) words[log_[i].address + 4 * uint32_t(k)] = log_[i].words[k];
        return words;
    }

private:
    static dsp_devices*& current() {
        static dsp_devices* fixture = nullptr;
        return fixture;
    }
    static uint32_t WINAPI read(TCardIfc* card, uint32_t dsp, uint32_t address, uint32_t* words, uint32_t count) {
        auto& memory = current()->memory_[uint32_t(uintptr_t(card))];
        EXPECT_EQ(dsp, 0u);
        if (address % 4 || address / 4 + count > memory.size()) return qcif_res_InvalidParameter;
        for (uint32_t k = 0; k < count; ++k) words[k] = memory[address / 4 + k];
        return qcif_res_Success;
    }
    static uint32_t WINAPI write(TCardIfc* card, uint32_t dsp, const uint32_t* words, uint32_t address,
                                 uint32_t count) {
        const uint32_t device = uint32_t(uintptr_t(card));
        auto& memory = current()->memory_[device];
        EXPECT_EQ(dsp, 0u);
        if (address % 4 || address / 4 + count > memory.size()) return qcif_res_InvalidParameter;
        current()->log_.push_back({device, address, std::vector<uint32_t>(words, words + count)});
        for (uint32_t k = 0; k < count; ++k) memory[address / 4 + k] = words[k];
        return qcif_res_Success;
    }

    std::map<uint32_t, instance_record> instances_;
    std::map<uint32_t, std::array<uint32_t, memory_words>> memory_;
    std::vector<dsp_write> log_;
};

}  // namespace test
