#pragma once
// The card's bus-master DMA engine: readiness after configuration, the
// start marker, the run state with its ring geometry, the capture of
// playback halves and the commit of record halves, the half bit and the
// block-done cause. Every member is called with the card's lock held.
#include <cstdint>
#include <vector>

#include "control/card_model.h"
#include "faults.h"
#include "register_file.h"

namespace sim::hw::k4 {

class DmaEngine {
public:
    DmaEngine(const CardModelParameters& parameters, const RegisterFile& registers, const FaultTable& faults);

    // Channels per direction (C / 2).
    uint32_t ChannelsPerDirection() const { return channel_count_ / 2; }

    // Register side. Clearing the run or configured bit stops the engine at
    // once (the driver may free the block area next); a start takes effect
    // at the next frame boundary (Refresh), as the engine samples its run
    // bit on the sample clock.
    void ModeWritten(uint32_t old_mode, uint32_t mode, uint64_t now_ns);
    void ControlWritten(uint32_t old_control, uint32_t control, uint64_t now_ns);
    void Refresh(uint64_t now_ns);
    void Halt();  // the card left the bus
    // An FPGA reload: stopped, unconfigured, nothing latched, as at power-on
    // (the counts stay).
    void PowerOn();
    bool Ready(uint64_t now_ns) const;
    // Ready, half and latched bits of the status register.
    uint32_t StatusBits(uint64_t now_ns) const;
    void ClearLatched() { latched_ = 0; }
    bool CausePending() const;  // a latched cause with interrupts enabled

    bool Running() const { return running_; }
    uint32_t RingPosition() const { return running_ ? position_ : 0; }
    uint64_t FramesToBoundary() const;  // UINT64_MAX while stopped

    // Data side, one step of `frames` frames (never past a boundary).
    // Playback DMA channel k's words into played[k x frames ...] (silence
    // while stopped or disabled).
    void Play(uint64_t frames, uint32_t* played) const;
    // Record channel k's words from recorded[k x frames ...]; moves the
    // position. At a half boundary: writes the record half, copies the next
    // playback half, latches block-done and flips the half bit; returns true.
    bool Record(uint64_t frames, const uint32_t* recorded);

    struct Counts {
        uint64_t block_interrupts = 0;
        uint64_t start_markers = 0;
        uint64_t bus_errors = 0;
        uint64_t starts = 0;
    };
    const Counts& Statistics() const { return counts_; }

private:
    void Start();
    void Stop() { running_ = false; }
    uint32_t* BlockArea();  // host memory of the latched area, or null (counted as a bus error)
    void CapturePlaybackHalf();
    void CommitRecordHalf(const uint32_t* from, size_t stride);

    const RegisterFile& registers_;
    const FaultTable& faults_;
    const uint32_t channel_count_;
    const uint64_t ready_delay_ns_;

    bool configured_ = false;
    uint64_t ready_at_ns_ = 0;
    uint32_t latched_ = 0;
    bool last_half_one_ = true;  // the half completed last was half 1

    bool running_ = false;
    uint32_t bus_address_ = 0;  // geometry latched at start
    uint32_t block_count_ = 0;
    uint32_t half_frames_ = 0;
    uint32_t position_ = 0;                // frame within the ring
    std::vector<uint32_t> playback_half_;  // C/2 channels x half_frames_, channel-major
    std::vector<uint32_t> record_half_;
    Counts counts_;
};

}  // namespace sim::hw::k4
