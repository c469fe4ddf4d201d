// Signals plugged into and taken from MADI ports: generators and captures.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "control/card_model.h"

namespace sim::hw {

// Builds test signals as functions of channel and frame number, and records what an output
// transmits. A generator keeps no position of its own: the caller passes the frame, so the same
// arguments give the same word. A capture stores frames in fixed-size, channel-major blocks,
// filled in order up to its limit. Appending, reading and clearing take the capture's mutex, so a
// reader sees whole appends.
MadiGenerator MadiGenerator::Counter(uint32_t rate_hz) {
    return MadiGenerator{rate_hz, [](uint32_t channel, uint64_t frame) { return CounterWord(channel, frame); }};
}

MadiGenerator MadiGenerator::Table(std::vector<std::vector<uint32_t>> per_channel, uint32_t rate_hz) {
    // Held by shared pointer so that copies of the function share one set of tables.
    auto tables = std::make_shared<std::vector<std::vector<uint32_t>>>(std::move(per_channel));
    return MadiGenerator{rate_hz, [tables](uint32_t channel, uint64_t frame) -> uint32_t {
                             if (channel >= tables->size() || (*tables)[channel].empty()) return 0;
                             const auto& table = (*tables)[channel];
                             // Each channel loops at its own table's length: with 48 entries,
                             // frame 100 reads entry 4.
                             return table[frame % table.size()];
                         }};
}

MadiGenerator MadiGenerator::Sine(double base_hz, double peak, uint32_t rate_hz) {
    return MadiGenerator{rate_hz, [base_hz, peak, rate_hz](uint32_t channel, uint64_t frame) {
                             // Channel c carries (c + 1) times the base: at 1000 Hz, channel 2
                             // plays 3000 Hz.
                             double phase = 2 * std::numbers::pi * base_hz * (channel + 1) * double(frame) / rate_hz;
                             double value = std::clamp(peak * std::sin(phase), -1.0, 1.0);
                             auto sample = int32_t(std::lround(value * 8388607.0));  // 24 bits
                             // The 24-bit sample sits in the word's upper bits with the low byte
                             // zero: full scale 8388607 becomes 0x7FFFFF00. A peak above 1 has
                             // been clipped by then.
                             return uint32_t(sample) << 8;
                         }};
}

MadiCapture::MadiCapture(uint64_t max_frames) : max_frames_(max_frames) {
    // The list of blocks never grows on the card's side either (a limit past
    // what memory could hold reserves no more than 64 GiB of frames' worth).
    blocks_.reserve(size_t(std::min<uint64_t>(max_frames / kBlockFrames + 1, 1 << 16)));
}

uint64_t MadiCapture::Frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

std::vector<uint32_t> MadiCapture::Channel(uint32_t channel) const {
    std::lock_guard lock(mutex_);
    if (channel >= kMadiChannelsPerPort) return {};
    std::vector<uint32_t> words(KeptLocked());
    for (uint64_t at = 0; at < words.size(); at += kBlockFrames) {
        const uint32_t* from = &blocks_[at / kBlockFrames][channel * kBlockFrames];
        std::copy(from, from + std::min(kBlockFrames, words.size() - at), words.begin() + ptrdiff_t(at));
    }
    return words;
}

void MadiCapture::Clear() {
    std::lock_guard lock(mutex_);
    // Only the count is reset; the blocks stay allocated for later appends to overwrite.
    frames_ = 0;
}

void MadiCapture::Append(const uint32_t* block, uint64_t frames) {
    std::lock_guard lock(mutex_);
    const uint64_t kept = KeptLocked();
    const uint64_t adding = std::min(frames, max_frames_ - kept);
    for (uint64_t done = 0; done < adding;) {
        const uint64_t at = kept + done, offset = at % kBlockFrames;
        // Left uninitialised: every word of a block is written before it is read.
        if (at / kBlockFrames == blocks_.size())
            blocks_.push_back(std::make_unique_for_overwrite<uint32_t[]>(kMadiChannelsPerPort * kBlockFrames));
        uint32_t* words = blocks_[at / kBlockFrames].get();
        // Each pass stays within one stored block. With 10 frames of room left and 25 to add, it
        // copies 10, then goes on at offset 0 of the next block.
        const uint64_t n = std::min(adding - done, kBlockFrames - offset);
        for (uint32_t channel = 0; channel < kMadiChannelsPerPort; ++channel)
            std::copy_n(block + channel * frames + done, n, words + channel * kBlockFrames + offset);
        done += n;
    }
    // Counts the frames offered, including those past the limit that were not stored, so Frames()
    // can exceed the length Channel() returns.
    frames_ += frames;
}

}  // namespace sim::hw
