// The output stage between the playback channels and the MADI outputs: each
// output channel takes its playback channel or an input channel, scaled by
// its volume word.
#include "output_stage.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "card.h"

namespace sim::hw::k4 {

namespace {
// A line that no step takes from would grow without end; what is older than
// this is dropped.
constexpr uint64_t kMaxLineFrames = 1u << 16;
}  // namespace

uint32_t MixerScale(uint32_t sample, uint32_t volume) {
    if (volume == kMixerUnity) return sample;
    const int64_t scaled = (int64_t(int32_t(sample)) * int64_t(volume)) >> 15;
    const int64_t low = std::numeric_limits<int32_t>::min(), high = std::numeric_limits<int32_t>::max();
    return uint32_t(int32_t(std::clamp(scaled, low, high)));
}

uint32_t MixerScaleFloat(uint32_t sample, uint32_t volume) {
    if (volume == kMixerUnity) return sample;
    const float scaled = std::bit_cast<float>(sample) * (float(volume) / float(kMixerUnity));
    return std::bit_cast<uint32_t>(scaled);
}

MixerInputLine::MixerInputLine(uint32_t channels) : pending_(channels) {}

void MixerInputLine::Push(const uint32_t* block, uint64_t frames) {
    for (size_t c = 0; c < pending_.size(); ++c) {
        Line& line = pending_[c];
        line.samples.insert(line.samples.end(), block + c * frames, block + (c + 1) * frames);
        if (line.samples.size() - line.head > kMaxLineFrames) line.head = line.samples.size() - kMaxLineFrames;
    }
}

void MixerInputLine::Take(uint64_t frames, std::vector<uint32_t>& block) {
    constexpr size_t kDropBatch = 4096;
    ZeroBlock(block, pending_.size() * frames);
    for (size_t c = 0; c < pending_.size(); ++c) {
        Line& line = pending_[c];
        const size_t count = std::min<size_t>(line.samples.size() - line.head, frames);
        if (count) std::memcpy(block.data() + c * frames, line.samples.data() + line.head, count * sizeof(uint32_t));
        line.head += count;
        if (line.head == line.samples.size()) {
            line.samples.clear();
            line.head = 0;
        } else if (line.head >= kDropBatch) {
            line.samples.erase(line.samples.begin(), line.samples.begin() + ptrdiff_t(line.head));
            line.head = 0;
        }
    }
}

void Card::ResetOutputStage() {
    // At power-up every output plays its own channel at unity.
    for (uint32_t i = 0; i < kMixerWordCount; ++i) registers_.Store(kMixerWindowOffset + 4 * i, kMixerUnity);
}

void Card::KeepInputs(uint64_t frames) { input_line_.Push(record_.data(), frames); }

void Card::RouteOutputs(uint64_t frames) {
    input_line_.Take(frames, routed_inputs_);
    ZeroBlock(outputs_block_, size_t(kMixerOutputWords) * frames);
    auto* const scale = onboard_.MadiDevice().FloatWords() ? MixerScaleFloat : MixerScale;
    for (uint32_t q = 0; q < kMixerOutputWords; ++q) {
        const MixerOutputWord word = MixerOutputWord::Decode(registers_.Word(kMixerWindowOffset + 4 * q));
        const uint32_t* from = &playback_[size_t(q) * frames];
        uint32_t gain = kMixerUnity;
        if (word.from_input) {
            from = &routed_inputs_[size_t(word.input) * frames];
            gain = registers_.Word(kMixerWindowOffset + 4 * (kMixerInputWordBase + word.input)) & 0xFFFF;
        }
        uint32_t* into = &outputs_block_[size_t(q) * frames];
        if (gain == kMixerUnity && word.volume == kMixerUnity) {
            std::memcpy(into, from, frames * sizeof(uint32_t));  // the power-up routing: nothing to scale
            continue;
        }
        for (uint64_t f = 0; f < frames; ++f) into[f] = scale(scale(from[f], gain), word.volume);
    }
}

}  // namespace sim::hw::k4
