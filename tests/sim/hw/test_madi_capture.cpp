// A capture of a MADI output: it keeps what left the card, in order, up to
// its limit, and the card's side (the sample clock's thread, under the
// card's lock) pays for the frames it adds, never for the frames the capture
// already holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "control/card_model.h"
#include "support/replaced_new.h"

namespace {

// Bytes asked of operator new on this thread while counting.
thread_local bool t_counting = false;
thread_local std::size_t t_allocated = 0;

}  // namespace

void* test::Allocate(std::size_t bytes) {
    if (t_counting) t_allocated += bytes;
    return std::malloc(bytes ? bytes : 1);
}

namespace {

using sim::hw::kMadiChannelsPerPort;
using sim::hw::MadiCapture;

uint32_t Word(uint32_t channel, uint64_t frame) { return channel << 24 | uint32_t(frame & 0xFFFFFF); }

// One step's block as the card hands it over: channel k's words at
// block[k * frames ...].
std::vector<uint32_t> Block(uint64_t first_frame, uint64_t frames) {
    std::vector<uint32_t> block(kMadiChannelsPerPort * frames);
    for (uint32_t channel = 0; channel < kMadiChannelsPerPort; ++channel)
        for (uint64_t f = 0; f < frames; ++f) block[channel * frames + f] = Word(channel, first_frame + f);
    return block;
}

// Steps of every length a sample clock makes (one frame up to its longest
// step), over the capture's limit: each channel reads back every frame up to
// the limit once and in order, and the frames sent go on being counted.
TEST(MadiCapture, KeepsEveryFrameInOrderUpToItsLimitWhateverTheSteps) {
    struct Case {
        const char* label;
        uint64_t limit;
        std::vector<uint64_t> steps;  // repeated until the frames sent pass the limit
    };
    const Case cases[] = {
        {"single frames", 9000, {1}},
        {"a clock's steps at 48 kHz", 30000, {512, 111, 401}},
        {"the longest steps", 70000, {1024}},
        {"odd steps past a limit that ends inside a step", 20001, {4095, 4097, 3}},
        {"a step longer than the limit", 700, {1024}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        MadiCapture capture(c.limit);
        uint64_t sent = 0;
        for (size_t i = 0; sent <= c.limit + 2048; ++i) {
            const uint64_t frames = c.steps[i % c.steps.size()];
            const std::vector<uint32_t> block = Block(sent, frames);
            capture.Append(block.data(), frames);
            sent += frames;
        }
        EXPECT_EQ(capture.Frames(), sent);
        for (uint32_t channel : {0u, 1u, 37u, kMadiChannelsPerPort - 1}) {
            const std::vector<uint32_t> kept = capture.Channel(channel);
            ASSERT_EQ(kept.size(), c.limit) << "channel " << channel;
            const auto wrong = std::find_if(
                kept.begin(), kept.end(), [&, f = uint64_t(0)](uint32_t w) mutable { return w != Word(channel, f++); });
            EXPECT_EQ(wrong, kept.end()) << "channel " << channel << " frame " << (wrong - kept.begin());
        }
        capture.Clear();
        EXPECT_EQ(capture.Frames(), 0u);
        EXPECT_TRUE(capture.Channel(0).empty());
    }
}

// The card appends on the sample clock's thread with the card's lock held,
// and both cards of a shared clock wait for it. A capture that copied what
// it held to grow (64 channels growing together, so each doubling moved all
// of them in one step, tens of megabytes after a few seconds) stalled the
// clock for a whole buffer period and the ASIO host missed a switch. The
// most one step's Append takes from the heap must not grow with the frames
// kept before it.
TEST(MadiCapture, AnAppendNeverCopiesTheFramesTheCaptureAlreadyHolds) {
    constexpr uint64_t kStep = 128;
    constexpr uint64_t kEarly = 1 << 13, kLimit = 1 << 18;
    MadiCapture capture(kLimit);
    const std::vector<uint32_t> block = Block(0, kStep);
    std::size_t most_early = 0, most_late = 0;
    for (uint64_t sent = 0; sent < kLimit; sent += kStep) {
        t_allocated = 0;
        t_counting = true;
        capture.Append(block.data(), kStep);
        t_counting = false;
        std::size_t& most = sent < kEarly ? most_early : most_late;
        most = std::max(most, t_allocated);
    }
    ASSERT_EQ(capture.Frames(), kLimit);
    EXPECT_LE(most_late, most_early) << "the most one Append allocated while the capture held up to " << kEarly
                                     << " frames, against the most after that";
}

}  // namespace
