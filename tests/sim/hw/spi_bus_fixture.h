#pragma once
// The serial bus driven from the register window as a driver would: the
// register numbers and status bits as the driver knows them (not the
// model's header), waits bounded by 200 ms of the manual clock, so a stuck
// controller fails a test instead of hanging it.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "control/card_model.h"
#include "control/time.h"

namespace test {

enum : uint32_t {
    kSerialInitReg = 5,
    kSpiSlaveReg = 24,
    kSpiWriteBitsReg = 25,
    kSpiReadBitsReg = 26,
    kSpiTxReg = 27,
    kSpiControlReg = 28,
    kSpiDividerReg = 29,  // write
    kSpiRxReg = 29,       // read
    kOnboardCtrlReg = 62,
};
constexpr uint32_t kSpiIdle = 0x80000000u, kSpiTxReady = 0x40000000u, kSpiRxReady = 0x20000000u;
constexpr uint32_t kOnboardRun = 0x80000000u, kOnboardReady = 0x1;
constexpr uint32_t kFlashSlave = 1, kMadiSlave = 2;
constexpr uint64_t kWaitNs = 200'000'000;
constexpr uint64_t kPollStepNs = 1'000;

inline sim::hw::CardModelParameters BusCard() {
    sim::hw::CardModelParameters parameters;
    parameters.clock_mode = sim::hw::ClockMode::kStepped;
    return parameters;
}

class SerialBus {
public:
    explicit SerialBus(sim::hw::CardModel& card) : card_(card) {}

    uint32_t Read(uint32_t reg) { return card_.RegisterWindow().Read32(4 * reg); }
    void Write(uint32_t reg, uint32_t value) { card_.RegisterWindow().Write32(4 * reg, value); }

    // Polls register 28 for any of `bits`, advancing the manual clock.
    bool WaitFor(uint32_t bits, uint64_t timeout_ns = kWaitNs) {
        for (uint64_t waited = 0; waited <= timeout_ns; waited += kPollStepNs) {
            if (Read(kSpiControlReg) & bits) return true;
            sim::AdvanceClock(kPollStepNs);
        }
        return false;
    }

    // The bus start-up: divider, start-up word, run line low, 5 ms, ready,
    // run line high.
    bool StartUp(uint32_t divider = 15) {
        Write(kSpiDividerReg, divider & 0xFF);
        Write(kSerialInitReg, 0xFFFFFFFF);
        Write(kOnboardCtrlReg, Read(kOnboardCtrlReg) & ~kOnboardRun);
        sim::AdvanceClock(5'000'000);
        if (!(Read(kOnboardCtrlReg) & kOnboardReady)) return false;
        Write(kOnboardCtrlReg, Read(kOnboardCtrlReg) | kOnboardRun);
        return true;
    }

    // One transfer: write_bits from `words` (the first bit in bit 31 of the
    // first word), then read_bits into `read` (a last partial word in its
    // low bits). False when a wait ran out.
    bool Transfer(uint32_t slave, const std::vector<uint32_t>& words, uint32_t write_bits, uint32_t read_bits,
                  std::vector<uint32_t>* read = nullptr) {
        if (!WaitFor(kSpiIdle)) return false;
        Write(kSpiSlaveReg, slave);
        Write(kSpiWriteBitsReg, write_bits);
        Write(kSpiReadBitsReg, read_bits);
        uint32_t left = write_bits;
        for (size_t i = 0; left > 0; ++i) {
            uint32_t word = i < words.size() ? words[i] : 0;
            if (left < 32) word <<= 32 - left;
            Write(kSpiTxReg, word);
            left -= std::min<uint32_t>(32, left);
            if (left > 0 && !WaitFor(kSpiTxReady)) return false;
        }
        for (uint32_t left_to_read = read_bits; left_to_read > 0;) {
            if (!WaitFor(kSpiIdle | kSpiRxReady)) return false;
            uint32_t word = Read(kSpiRxReg);
            uint32_t bits = std::min<uint32_t>(32, left_to_read);
            if (read) read->push_back(bits == 32 ? word : word & ((1u << bits) - 1));
            left_to_read -= bits;
        }
        return WaitFor(kSpiIdle);
    }

    // A command of bytes (the first byte first on the wire) and `read_bytes`
    // bytes back, in the order they came.
    std::optional<std::vector<uint8_t>> Command(uint32_t slave, const std::vector<uint8_t>& bytes,
                                                uint32_t read_bytes = 0) {
        std::vector<uint32_t> words((bytes.size() + 3) / 4);
        for (size_t i = 0; i < bytes.size(); ++i) words[i / 4] |= uint32_t(bytes[i]) << (24 - 8 * (i % 4));
        // A last partial word goes left-aligned: Transfer shifts a word of
        // fewer bits left, so hand it right-aligned.
        if (size_t tail = bytes.size() % 4) words.back() >>= 8 * (4 - tail);
        std::vector<uint32_t> received;
        if (!Transfer(slave, words, uint32_t(8 * bytes.size()), 8 * read_bytes, &received)) return std::nullopt;
        std::vector<uint8_t> out;
        for (size_t k = 0; k < received.size(); ++k) {
            uint32_t count = std::min<uint32_t>(4, read_bytes - uint32_t(4 * k));
            for (uint32_t b = 0; b < count; ++b) out.push_back(uint8_t(received[k] >> (8 * (count - 1 - b))));
        }
        return out;
    }

    // The MADI and clock device: 16-bit write, 8-bit read.
    bool DeviceWrite(uint8_t reg, uint8_t value) {
        return Transfer(kMadiSlave, {uint32_t((reg | 0x80) << 8 | value)}, 16, 0);
    }
    std::optional<uint8_t> DeviceRead(uint8_t reg) {
        std::vector<uint32_t> read;
        if (!Transfer(kMadiSlave, {uint32_t(reg & 0x7F)}, 8, 8, &read)) return std::nullopt;
        return uint8_t(read.at(0));
    }

private:
    sim::hw::CardModel& card_;
};

}  // namespace test
