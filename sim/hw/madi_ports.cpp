// MADI inputs, outputs and the cables between them.
#include <algorithm>
#include <cstring>

#include "madi_ports.h"

namespace sim::hw::k4 {

// Moves blocks of MADI samples from an output to its cables and captures, and from a cable or
// generator into an input. Each transmit pushes one block into every connected link's ring under
// that link's mutex; the receiving input pops from the same ring at its own pace. Rate, frame
// format and the two presence flags travel beside the samples as atomics, outside the mutex. Each
// end clears its own presence flag when it goes, and the other end reacts at its next rate query
// or transmit.
MadiLink::MadiLink(uint64_t max_frames)
    : max_frames_(std::max<uint64_t>(max_frames, 1)), frames_(max_frames_ * kMadiChannelsPerPort) {}

// The ring keeps a channel-major copy of what it holds: channel c's frame
// slot i is word c x max frames + i, so pushes and pops copy runs of a
// channel, at most two per channel (where the ring wraps).
void MadiLink::Push(const uint32_t* block, uint64_t frames) {
    std::lock_guard lock(mutex_);
    // Of a push longer than the ring only its last frames stay.
    const uint64_t skip = frames > max_frames_ ? frames - max_frames_ : 0;
    const uint64_t count = frames - skip;
    // Makes room by giving up the oldest frames before the tail is computed. With a ring of 100
    // holding 80, a push of 50 drops 30, leaving 50 held plus 50 new; a push of 120 skips its
    // first 20 and drops all 80.
    const uint64_t dropped = count_ + count > max_frames_ ? count_ + count - max_frames_ : 0;
    head_ = (head_ + dropped) % max_frames_;
    count_ -= dropped;
    const uint64_t tail = (head_ + count_) % max_frames_;
    const uint64_t first = std::min(count, max_frames_ - tail);
    for (uint32_t channel = 0; channel < kMadiChannelsPerPort; ++channel) {
        const uint32_t* from = block + channel * frames + skip;
        uint32_t* ring = &frames_[channel * max_frames_];
        std::memcpy(ring + tail, from, first * sizeof(uint32_t));
        std::memcpy(ring, from + first, (count - first) * sizeof(uint32_t));
    }
    count_ += count;
}

void MadiLink::Pop(uint32_t* block, uint64_t frames) {
    std::lock_guard lock(mutex_);
    const uint64_t count = std::min(frames, count_);
    const uint64_t first = std::min(count, max_frames_ - head_);
    for (uint32_t channel = 0; channel < kMadiChannelsPerPort; ++channel) {
        // Channels are spaced by the frames asked for, not by the count found, so a short pop
        // still fills the caller's layout.
        uint32_t* into = block + channel * frames;
        const uint32_t* ring = &frames_[channel * max_frames_];
        std::memcpy(into, ring + head_, first * sizeof(uint32_t));
        std::memcpy(into + first, ring, (count - first) * sizeof(uint32_t));
        std::memset(into + count, 0, (frames - count) * sizeof(uint32_t));  // an empty link gives silence
    }
    head_ = (head_ + count) % max_frames_;
    count_ -= count;
}

MadiInput::~MadiInput() { Unplug(); }

void MadiInput::Plug(MadiGenerator generator) {
    Unplug();
    generator_ = std::move(generator);
    generator_frame_ = 0;
}

void MadiInput::Plug(std::shared_ptr<MadiLink> link) {
    Unplug();
    link_ = std::move(link);
}

// Clearing the flag makes the sender forget this link at its next transmit. Both Plug overloads
// come through here first, so a link and a generator are not held together.
void MadiInput::Unplug() {
    if (link_) link_->receiver_present = false;
    link_.reset();
    generator_ = MadiGenerator{};
}

uint32_t MadiInput::RateHz() const {
    // A departed sender reads as rate 0, so the input loses lock even though the link keeps its
    // last rate.
    if (link_) return link_->sender_present ? link_->rate_hz.load() : 0;
    return generator_.sample ? generator_.rate_hz : 0;
}

void MadiInput::Receive(uint32_t* block, uint64_t frames) {
    if (link_) {
        link_->Pop(block, frames);
    } else if (generator_.sample) {
        for (uint32_t channel = 0; channel < kMadiChannelsPerPort; ++channel)
            for (uint64_t i = 0; i < frames; ++i)
                block[channel * frames + i] = generator_.sample(channel, generator_frame_ + i);
        // Advances once, after all channels, so every channel of a block is sampled at the same
        // frame numbers.
        generator_frame_ += frames;
    } else {
        std::memset(block, 0, frames * kMadiChannelsPerPort * sizeof(uint32_t));
    }
}

MadiOutput::~MadiOutput() {
    for (auto& link : links_) link->sender_present = false;
}

void MadiOutput::Connect(std::shared_ptr<MadiLink> link, uint32_t rate_hz) {
    link->rate_hz = rate_hz;
    links_.push_back(std::move(link));
}

void MadiOutput::RemoveCapture(const std::shared_ptr<MadiCapture>& capture) { std::erase(captures_, capture); }

void MadiOutput::PublishRate(uint32_t rate_hz) {
    for (auto& link : links_) link->rate_hz = rate_hz;
}

void MadiOutput::PublishFrameFormat(uint8_t format) {
    for (auto& link : links_) link->frame_format = format;
}

void MadiOutput::Transmit(const uint32_t* block, uint64_t frames) {
    // Links whose receiver has gone are removed before the push, so until a transmit runs they
    // still count as listeners.
    std::erase_if(links_, [](const auto& link) { return !link->receiver_present; });
    for (auto& link : links_) link->Push(block, frames);
    for (auto& capture : captures_) capture->Append(block, frames);
}

}  // namespace sim::hw::k4
