#pragma once
// The card's two windows as plain storage: the last word written at every
// offset. Registers with a hardware meaning are decoded by the card
// (card.cpp, register_access.cpp); every other word reads back what was
// written, as the FPGA's scratch registers and the mixer words do.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "k4_registers.h"

namespace sim::hw::k4 {

class RegisterFile {
public:
    explicit RegisterFile(bool second_window)
        : words_(kRegisterWindowBytes / 4), second_(second_window ? kSecondWindowBytes / 4 : 0) {}

    // Register n (n < kRegisterCount) as last written.
    uint32_t Written(uint32_t reg) const { return words_[reg]; }
    uint32_t Word(uint64_t offset) const { return words_[offset / 4]; }
    void Store(uint64_t offset, uint32_t value) { words_[offset / 4] = value; }

    // Every word of both windows 0 (power-on; the card then sets the mixer words).
    void Clear() {
        std::fill(words_.begin(), words_.end(), 0);
        std::fill(second_.begin(), second_.end(), 0);
    }

    bool HasSecondWindow() const { return !second_.empty(); }
    // A bus-master channel of the second window (kRecordChannelControl ...)
    // is enabled; always on a card without the window.
    bool BusMasterEnabled(uint64_t control) const {
        return !HasSecondWindow() || (second_[control / 4] & kChannelEnable);
    }
    uint32_t SecondWord(uint64_t offset) const { return second_[offset / 4]; }
    void StoreSecond(uint64_t offset, uint32_t value) { second_[offset / 4] = value; }

    // Enable bit of DMA channel k (0..127) of a direction, whose first
    // enable register is `first`.
    bool ChannelEnabled(uint32_t first, uint32_t k) const { return (words_[first + k / 32] >> (k % 32)) & 1; }

private:
    std::vector<uint32_t> words_;
    std::vector<uint32_t> second_;
};

}  // namespace sim::hw::k4
