// The two DSP programs over the memory: per frame the IIR-DSP runs its
// filter slots in ascending order, then the MIX-DSP its first `capacity`
// mix commands in order; after the block the level words take the block's
// peaks. Everything is decoded from the words as the DSP reads them
// (dsp_words.h), once per block: the memory cannot change during a block.
#include <algorithm>
#include <cmath>

#include "dsp_device.h"
#include "dsp_words.h"

namespace sim::hw::dsp {
namespace {

// A chain carries the unfiltered input of its head (what EQ bypass reads)
// beside the filtered signal.
struct Tap {
    double dry = 0;
    double wet = 0;
};

uint32_t LevelWord(double peak, uint32_t full_scale, uint32_t max) {
    const double level = std::floor(peak * full_scale);
    return level >= max ? max : uint32_t(level);
}

}  // namespace

void Device::ResetSignalState() {
    std::lock_guard guard(lock_);
    biquads_ = {};
    stored_sums_ = {};
}

std::vector<DspSignal> Device::Run(const std::vector<DspSignal>& inputs) {
    std::lock_guard guard(lock_);
    size_t frames = 0;
    for (size_t k = 0; k < inputs.size() && k < kDspChannelCount; ++k) frames = std::max(frames, inputs[k].size());
    auto input = [&](uint32_t channel, size_t frame) {
        // A head's 8-bit source names no DSP input above 63: it reads silence.
        return channel < kDspChannelCount && channel < inputs.size() && frame < inputs[channel].size()
                   ? inputs[channel][frame]
                   : 0.0;
    };

    std::array<Slot, kDspSlotCount> slots;
    for (uint32_t s = 0; s < kDspSlotCount; ++s)
        slots[s] = DecodeSlot(s, [this](uint32_t address) { return Word(address); });
    const uint32_t capacity = DspCommandCapacity(parameters_.clock_mode);
    std::vector<MixCommand> commands;
    for (uint32_t i = 0; i < capacity; ++i) commands.push_back(DecodeMixCommand(Word(CommandAddress(i))));

    std::vector<DspSignal> outputs(kDspChannelCount, DspSignal(frames, 0.0));
    std::array<Tap, kDspSlotCount> taps{};
    std::array<double, kDspChannelCount> dry_peak{}, wet_peak{};
    std::array<double, kDspStoredSumCount> sum_peak{};
    for (size_t frame = 0; frame < frames; ++frame) {
        std::array<Tap, kDspChannelCount> chains{};
        for (uint32_t s = 0; s < kDspSlotCount; ++s) {
            const Slot& slot = slots[s];
            if (!slot.control.in_use) {
                taps[s] = {};
                continue;
            }
            // A chained slot reads its source's output of this frame when
            // the source comes before it, of the frame before otherwise.
            Tap in = slot.control.head ? Tap{input(slot.control.source, frame), input(slot.control.source, frame)}
                                       : taps[slot.control.source];
            Tap out = in;
            if (!slot.control.disabled) {
                Biquad& state = biquads_[s];
                out.wet = slot.b0 * in.wet + slot.b1 * state.x1 + slot.b2 * state.x2 + slot.minus_a1 * state.y1 +
                          slot.minus_a2 * state.y2;
                state = {in.wet, state.x1, out.wet, state.y1};
            }
            taps[s] = out;
            if (slot.control.feeds_mixer && slot.control.chain_output < kDspChannelCount)
                chains[slot.control.chain_output] = out;
        }
        for (uint32_t n = 0; n < kDspChannelCount; ++n) {
            dry_peak[n] = std::max(dry_peak[n], std::fabs(chains[n].dry));
            wet_peak[n] = std::max(wet_peak[n], std::fabs(chains[n].wet));
        }

        auto chain = [&](const MixCommand& command) {
            if (command.source >= kDspChannelCount) return 0.0;
            return command.eq_bypass ? chains[command.source].dry : chains[command.source].wet;
        };
        double bus = 0;
        for (const MixCommand& command : commands) {
            switch (command.operation) {
            case kAccumulate: bus += command.gain * chain(command); break;
            case kAccumulateAndStore:
                bus += command.gain * chain(command);
                if (command.target < kDspStoredSumCount) {
                    stored_sums_[command.target] = bus;
                    sum_peak[command.target] = std::max(sum_peak[command.target], std::fabs(bus));
                }
                bus = 0;
                break;
            case kSendChain: outputs[command.target][frame] += command.gain * chain(command); break;
            case kSendStoredSum:
                if (command.source < kDspStoredSumCount)
                    outputs[command.target][frame] += command.gain * stored_sums_[command.source];
                break;
            }
        }
    }

    const int64_t levels = IndexOf(kDspLevelBase, kDspLevelWords);
    for (uint32_t n = 0; n < kDspChannelCount; ++n)
        memory_[size_t(levels + n)] = LevelWord(dry_peak[n], kChainLevelFullScale, kChainLevelMax) |
                                      LevelWord(wet_peak[n], kChainLevelFullScale, kChainLevelMax) << 16;
    for (uint32_t k = 0; k < kDspStoredSumCount; ++k)
        memory_[size_t(levels + kDspChannelCount + k)] = LevelWord(sum_peak[k], kSumLevelFullScale, kSumLevelMax);
    return outputs;
}

}  // namespace sim::hw::dsp
