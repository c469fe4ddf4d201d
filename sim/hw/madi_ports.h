#pragma once
// The card's two MADI inputs and two MADI outputs, and the cables between
// cards. A cable (MadiLink) is shared by the sending and the receiving card;
// it buffers frames from the sender until the receiver takes them, and
// carries the sender's rate so the receiver can lock to it. Its mutex is a
// leaf: taken under either card's lock, never the other way round.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "control/card_model.h"

namespace sim::hw::k4 {

class MadiLink {
public:
    explicit MadiLink(uint64_t max_frames);

    // Channel-major blocks of 64 channels; a full link drops its oldest
    // frames, an empty one gives silence.
    void Push(const uint32_t* block, uint64_t frames);
    void Pop(uint32_t* block, uint64_t frames);

    std::atomic<uint32_t> rate_hz{0};  // the sender's sample rate (0: not sending)
    // The sender's frame as its MADI device's sender configuration sets it:
    // bit 0 64-channel mode, bits 1-2 the frame code (0 48 kHz, 2 96 kHz,
    // 4 192 kHz, 6 384 kHz frames).
    std::atomic<uint8_t> frame_format{0};
    std::atomic<bool> sender_present{true};
    std::atomic<bool> receiver_present{true};

private:
    std::mutex mutex_;
    const uint64_t max_frames_;
    std::vector<uint32_t> frames_;  // channel-major ring of 64 x max_frames_ words
    uint64_t head_ = 0;             // oldest frame
    uint64_t count_ = 0;
};

class MadiInput {
public:
    ~MadiInput();
    void Plug(MadiGenerator generator);
    void Plug(std::shared_ptr<MadiLink> link);
    void Unplug();
    bool Locked() const { return RateHz() != 0; }
    uint32_t RateHz() const;
    // A cable from a card carries that card's frame format; a generator
    // carries none (its frame follows its rate).
    bool Cabled() const { return link_ != nullptr; }
    uint8_t CableFrameFormat() const { return link_ ? link_->frame_format.load() : 0; }
    // The next `frames` frames into a channel-major block of 64 channels.
    void Receive(uint32_t* block, uint64_t frames);

private:
    MadiGenerator generator_;
    uint64_t generator_frame_ = 0;
    std::shared_ptr<MadiLink> link_;
};

class MadiOutput {
public:
    ~MadiOutput();
    void Connect(std::shared_ptr<MadiLink> link, uint32_t rate_hz);
    void AddCapture(std::shared_ptr<MadiCapture> capture) { captures_.push_back(std::move(capture)); }
    void RemoveCapture(const std::shared_ptr<MadiCapture>& capture);
    void PublishRate(uint32_t rate_hz);
    void PublishFrameFormat(uint8_t format);
    bool HasListeners() const { return !links_.empty() || !captures_.empty(); }
    void Transmit(const uint32_t* block, uint64_t frames);

private:
    std::vector<std::shared_ptr<MadiLink>> links_;
    std::vector<std::shared_ptr<MadiCapture>> captures_;
};

}  // namespace sim::hw::k4
