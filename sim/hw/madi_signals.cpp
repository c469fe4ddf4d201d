// Signals plugged into and taken from MADI ports: generators and captures.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "control/card_model.h"

namespace sim::hw {

MadiGenerator MadiGenerator::Counter(uint32_t rate_hz) {
    return MadiGenerator{rate_hz, [](uint32_t channel, uint64_t frame) { return CounterWord(channel, frame); }};
}

MadiGenerator MadiGenerator::Table(std::vector<std::vector<uint32_t>> per_channel, uint32_t rate_hz) {
    auto tables = std::make_shared<std::vector<std::vector<uint32_t>>>(std::move(per_channel));
    return MadiGenerator{rate_hz, [tables](uint32_t channel, uint64_t frame) -> uint32_t {
                             if (channel >= tables->size() || (*tables)[channel].empty()) return 0;
                             const auto& table = (*tables)[channel];
                             return table[frame % table.size()];
                         }};
}

MadiGenerator MadiGenerator::Sine(double base_hz, double peak, uint32_t rate_hz) {
    return MadiGenerator{rate_hz, [base_hz, peak, rate_hz](uint32_t channel, uint64_t frame) {
                             double phase = 2 * std::numbers::pi * base_hz * (channel + 1) * double(frame) / rate_hz;
                             double value = std::clamp(peak * std::sin(phase), -1.0, 1.0);
                             auto sample = int32_t(std::lround(value * 8388607.0));  // 24 bits
                             return uint32_t(sample) << 8;
                         }};
}

MadiCapture::MadiCapture(uint64_t max_frames) : max_frames_(max_frames), channels_(kMadiChannelsPerPort) {}

uint64_t MadiCapture::Frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

std::vector<uint32_t> MadiCapture::Channel(uint32_t channel) const {
    std::lock_guard lock(mutex_);
    return channel < channels_.size() ? channels_[channel] : std::vector<uint32_t>{};
}

void MadiCapture::Clear() {
    std::lock_guard lock(mutex_);
    frames_ = 0;
    for (auto& channel : channels_) channel.clear();
}

void MadiCapture::Append(const uint32_t* block, uint64_t frames) {
    std::lock_guard lock(mutex_);
    uint64_t kept = frames_ < max_frames_ ? std::min(frames, max_frames_ - frames_) : 0;
    for (uint32_t channel = 0; channel < kMadiChannelsPerPort; ++channel)
        channels_[channel].insert(channels_[channel].end(), block + channel * frames, block + channel * frames + kept);
    frames_ += frames;
}

}  // namespace sim::hw
