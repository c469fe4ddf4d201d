// The DMA engine. Ring layout: DMA channel c's ring is block count x 16
// words at byte c x block count x 64 of the block area; record channels are
// DMA channels 0..C/2-1, playback channels C/2..C-1.
#include <algorithm>
#include <cstring>

#include "control/hw_bus.h"
#include "dma_engine.h"

namespace sim::hw::k4 {

namespace {
// Ring sizes the engine takes; anything else keeps it stopped (a bad geometry).
constexpr uint32_t kMaxBlockCount = 4096;
}  // namespace

DmaEngine::DmaEngine(const CardModelParameters& parameters, const RegisterFile& registers, const FaultTable& faults)
    : registers_(registers),
      faults_(faults),
      channel_count_(parameters.dma_channel_count),
      ready_delay_ns_(parameters.dma_ready_delay_ns) {}

void DmaEngine::ModeWritten(uint32_t old_mode, uint32_t mode, uint64_t now_ns) {
    bool was = old_mode & kDmaModeConfigured, is = mode & kDmaModeConfigured;
    if (is && !was) ready_at_ns_ = now_ns + ready_delay_ns_;
    configured_ = is;
    if (!is) Stop();
}

bool DmaEngine::Ready(uint64_t now_ns) const {
    return configured_ && !faults_.Active(CardFault::kDmaNeverReady) && now_ns >= ready_at_ns_ &&
           registers_.BusMasterEnabled(kEngineChannelControl);
}

void DmaEngine::ControlWritten(uint32_t old_control, uint32_t control, uint64_t now_ns) {
    bool enable_rose = (control & kDmaInterruptEnable) && !(old_control & kDmaInterruptEnable);
    if (enable_rose && Ready(now_ns)) {
        latched_ |= kStatusStarted;
        ++counts_.start_markers;
    }
    if (!(control & kDmaRun)) Stop();
}

void DmaEngine::Refresh(uint64_t now_ns) {
    bool run = registers_.Written(kDmaControl) & kDmaRun;
    if (run && !running_ && Ready(now_ns)) Start();
}

void DmaEngine::Halt() { Stop(); }

void DmaEngine::PowerOn() {
    Stop();
    configured_ = false;
    ready_at_ns_ = 0;
    latched_ = 0;
    last_half_one_ = true;
}

uint32_t DmaEngine::StatusBits(uint64_t now_ns) const {
    return (Ready(now_ns) ? kStatusDmaReady : 0) | (last_half_one_ ? kStatusLastHalf : 0) | latched_;
}

bool DmaEngine::CausePending() const {
    return (registers_.Written(kDmaControl) & kDmaInterruptEnable) && (latched_ & kStatusLatched);
}

uint64_t DmaEngine::FramesToBoundary() const { return running_ ? half_frames_ - position_ % half_frames_ : UINT64_MAX; }

void DmaEngine::Start() {
    ++counts_.starts;
    bus_address_ = registers_.Written(kDmaBusAddress);
    block_count_ = registers_.Written(kDmaBlockCount);
    if (block_count_ == 0 || block_count_ > kMaxBlockCount) {
        ++counts_.bus_errors;
        return;
    }
    half_frames_ = block_count_ * kSamplesPerBlock / 2;
    playback_half_.assign(size_t(ChannelsPerDirection()) * half_frames_, 0);
    record_half_.assign(size_t(ChannelsPerDirection()) * half_frames_, 0);
    position_ = 0;
    last_half_one_ = true;
    running_ = true;
    CapturePlaybackHalf();
}

uint32_t* DmaEngine::BlockArea() {
    size_t bytes = size_t(channel_count_) * block_count_ * kSamplesPerBlock * kBytesPerSample;
    auto* area = static_cast<uint32_t*>(HostMemory(bus_address_, bytes));
    if (!area) ++counts_.bus_errors;
    return area;
}

// The ring of DMA channel c starts at word c x ring frames; half h at
// h x half frames within it.
void DmaEngine::CapturePlaybackHalf() {
    uint32_t* area = BlockArea();
    uint32_t half = position_ / half_frames_;
    uint32_t ring_frames = 2 * half_frames_;
    for (uint32_t k = 0; k < ChannelsPerDirection(); ++k) {
        uint32_t* into = &playback_half_[size_t(k) * half_frames_];
        if (!area || !registers_.ChannelEnabled(kPlaybackEnable0, k) ||
            !registers_.BusMasterEnabled(kPlaybackChannelControl)) {
            std::fill_n(into, half_frames_, 0);
            continue;
        }
        const uint32_t* ring = area + size_t(ChannelsPerDirection() + k) * ring_frames;
        std::memcpy(into, ring + size_t(half) * half_frames_, size_t(half_frames_) * kBytesPerSample);
    }
}

// Channel k's words of the half are from[k x stride ...].
void DmaEngine::CommitRecordHalf(const uint32_t* from, size_t stride) {
    if (!registers_.BusMasterEnabled(kRecordChannelControl)) return;
    uint32_t* area = BlockArea();
    if (!area) return;
    uint32_t half = (position_ - 1) / half_frames_;
    uint32_t ring_frames = 2 * half_frames_;
    for (uint32_t k = 0; k < ChannelsPerDirection(); ++k) {
        if (!registers_.ChannelEnabled(kRecordEnable0, k)) continue;
        uint32_t* ring = area + size_t(k) * ring_frames;
        std::memcpy(ring + size_t(half) * half_frames_, from + k * stride, size_t(half_frames_) * kBytesPerSample);
    }
}

// A step never crosses a boundary (the clock ends steps at FramesToBoundary);
// should one try, the part past the boundary plays silence and records
// nothing rather than run off the half.
void DmaEngine::Play(uint64_t frames, uint32_t* played) const {
    uint64_t offset = running_ ? position_ % half_frames_ : 0;
    uint64_t count = running_ ? std::min<uint64_t>(frames, half_frames_ - offset) : 0;
    for (uint32_t k = 0; k < ChannelsPerDirection(); ++k) {
        uint32_t* out = played + k * frames;
        if (count) std::memcpy(out, &playback_half_[k * size_t(half_frames_) + offset], count * kBytesPerSample);
        std::fill(out + count, out + frames, 0);
    }
}

bool DmaEngine::Record(uint64_t frames, const uint32_t* recorded) {
    if (!running_) return false;
    uint64_t offset = position_ % half_frames_;
    uint64_t count = std::min<uint64_t>(frames, half_frames_ - offset);
    // A step that is the whole half goes to the ring straight from its block.
    const bool whole_half = offset == 0 && count == half_frames_;
    if (!whole_half)
        for (uint32_t k = 0; k < ChannelsPerDirection(); ++k)
            std::memcpy(&record_half_[k * size_t(half_frames_) + offset], recorded + k * frames,
                        count * kBytesPerSample);
    position_ += uint32_t(count);
    if (position_ % half_frames_ != 0) return false;
    if (whole_half)
        CommitRecordHalf(recorded, frames);
    else
        CommitRecordHalf(record_half_.data(), half_frames_);
    last_half_one_ = position_ == 2 * half_frames_;
    position_ %= 2 * half_frames_;
    CapturePlaybackHalf();
    latched_ |= kStatusBlockDone;
    ++counts_.block_interrupts;
    return true;
}

}  // namespace sim::hw::k4
