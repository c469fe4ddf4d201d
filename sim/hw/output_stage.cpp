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

void MixerInputLine::Push(std::vector<uint32_t>& block, uint64_t frames) {
    if (frames == 0) return;
    if (count_ == ring_.size()) {
        // Full: the ring grows with its blocks in order from slot 0.
        std::rotate(ring_.begin(), ring_.begin() + ptrdiff_t(first_), ring_.end());
        first_ = 0;
        ring_.resize(std::max<size_t>(4, 2 * ring_.size()));
    }
    Block& slot = ring_[(first_ + count_) % ring_.size()];
    std::swap(slot.samples, block);
    slot.frames = frames;
    ++count_;
    pending_ += frames;
    if (pending_ > kMaxLineFrames) Drop(pending_ - kMaxLineFrames);
}

void MixerInputLine::Peek(uint32_t channel, uint64_t frames, uint32_t* into) const {
    uint64_t done = 0, offset = head_;
    for (size_t i = 0; i < count_ && done < frames; ++i, offset = 0) {
        const Block& block = ring_[(first_ + i) % ring_.size()];
        const uint64_t count = std::min(frames - done, block.frames - offset);
        std::memcpy(into + done, block.samples.data() + channel * block.frames + offset, count * sizeof(uint32_t));
        done += count;
    }
    if (done < frames) std::memset(into + done, 0, (frames - done) * sizeof(uint32_t));
}

void MixerInputLine::Drop(uint64_t frames) {
    frames = std::min(frames, pending_);
    pending_ -= frames;
    while (frames) {
        const Block& block = ring_[first_];
        const uint64_t count = std::min(frames, block.frames - head_);
        head_ += count;
        frames -= count;
        if (head_ == block.frames) {
            head_ = 0;
            first_ = (first_ + 1) % ring_.size();
            --count_;
        }
    }
}

void Card::ResetOutputStage() {
    // At power-up every output plays its own channel at unity.
    for (uint32_t i = 0; i < kMixerWordCount; ++i) registers_.Store(kMixerWindowOffset + 4 * i, kMixerUnity);
}

void Card::KeepInputs(uint64_t frames) { input_line_.Push(record_, frames); }

const uint32_t* Card::PlaybackBlock() {
    if (!played_) {
        const size_t words = size_t(kPlaybackChannelCount) * step_frames_;
        const size_t played = size_t(dma_.ChannelsPerDirection()) * step_frames_;
        playback_.resize(words);
        dma_.Play(step_frames_, playback_.data());
        // Playback channels beyond the engine's are silent.
        if (words > played) std::memset(playback_.data() + played, 0, (words - played) * sizeof(uint32_t));
        played_ = true;
    }
    return playback_.data();
}

// Only outputs that something listens to are made: nothing else can see
// them. The inputs pass through the line whether or not an output takes
// them, so a listener that comes later hears them at the same latency.
void Card::RouteOutputs(uint64_t frames) {
    bool listened[kMadiPortCount] = {};
    bool any = false;
    for (uint32_t port = 0; port < kMadiPortCount; ++port) any |= listened[port] = outputs_[port].HasListeners();
    if (!any) {
        input_line_.Drop(frames);
        return;
    }
    outputs_block_.resize(size_t(kMixerOutputWords) * frames);
    auto* const scale = onboard_.MadiDevice().FloatWords() ? MixerScaleFloat : MixerScale;
    for (uint32_t q = 0; q < kMixerOutputWords; ++q) {
        if (!listened[q / kMadiChannelsPerPort]) continue;
        const MixerOutputWord word = MixerOutputWord::Decode(registers_.Word(kMixerWindowOffset + 4 * q));
        uint32_t* into = &outputs_block_[size_t(q) * frames];
        uint32_t gain = kMixerUnity;
        if (word.from_input) {
            input_line_.Peek(word.input, frames, into);
            gain = registers_.Word(kMixerWindowOffset + 4 * (kMixerInputWordBase + word.input)) & 0xFFFF;
        } else {
            std::memcpy(into, PlaybackBlock() + size_t(q) * frames, frames * sizeof(uint32_t));
        }
        if (gain == kMixerUnity && word.volume == kMixerUnity) continue;  // the power-up routing: nothing to scale
        for (uint64_t f = 0; f < frames; ++f) into[f] = scale(scale(into[f], gain), word.volume);
    }
    input_line_.Drop(frames);
}

}  // namespace sim::hw::k4
