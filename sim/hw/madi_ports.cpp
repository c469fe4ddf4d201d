// MADI inputs, outputs and the cables between them.
#include <algorithm>
#include <cstring>

#include "madi_ports.h"

namespace sim::hw::k4 {

MadiLink::MadiLink(uint64_t max_frames)
    : max_frames_(std::max<uint64_t>(max_frames, 1)), frames_(max_frames_ * kMadiChannelsPerPort) {}

void MadiLink::Push(const uint32_t* block, uint64_t frames) {
    std::lock_guard lock(mutex_);
    for (uint64_t i = 0; i < frames; ++i) {
        if (count_ == max_frames_) {
            head_ = (head_ + 1) % max_frames_;
            --count_;
        }
        uint32_t* frame = &frames_[((head_ + count_) % max_frames_) * kMadiChannelsPerPort];
        for (uint32_t channel = 0; channel < kMadiChannelsPerPort; ++channel) frame[channel] = block[channel * frames + i];
        ++count_;
    }
}

void MadiLink::Pop(uint32_t* block, uint64_t frames) {
    std::lock_guard lock(mutex_);
    for (uint64_t i = 0; i < frames; ++i) {
        if (count_ == 0) {
            for (uint32_t channel = 0; channel < kMadiChannelsPerPort; ++channel) block[channel * frames + i] = 0;
            continue;
        }
        const uint32_t* frame = &frames_[head_ * kMadiChannelsPerPort];
        for (uint32_t channel = 0; channel < kMadiChannelsPerPort; ++channel) block[channel * frames + i] = frame[channel];
        head_ = (head_ + 1) % max_frames_;
        --count_;
    }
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

void MadiInput::Unplug() {
    if (link_) link_->receiver_present = false;
    link_.reset();
    generator_ = MadiGenerator{};
}

uint32_t MadiInput::RateHz() const {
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
    std::erase_if(links_, [](const auto& link) { return !link->receiver_present; });
    for (auto& link : links_) link->Push(block, frames);
    for (auto& capture : captures_) capture->Append(block, frames);
}

}  // namespace sim::hw::k4
