// The real-time sample clock against the platform clock: under the manual
// clock a test decides exactly how much time passed, so the position the
// clock moved can be checked to the frame, however late its thread woke.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "control/sample_clock.h"
#include "control/time.h"

#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using sim::hw::ClockMode;
using sim::hw::SampleClock;

constexpr uint64_t kNsPerSecond = 1'000'000'000;

// A client at a fixed rate with an interrupt point every `period` frames
// (0: none). It counts what the clock moved through it and the steps that
// ended on an interrupt point.
class CountingClient : public SampleClock::Client {
public:
    CountingClient(uint32_t rate, uint64_t period) : rate_(rate), period_(period) {}

    uint32_t SampleRateHz() override { return rate_; }
    uint64_t FramesToNextEvent() override {
        ++queries;
        return period_ ? period_ - frames % period_ : UINT64_MAX;
    }
    void Transmit(uint64_t step) override {
        if (period_ && frames / period_ != (frames + step - 1) / period_) crossed = true;
    }
    void Receive(uint64_t step) override {
        frames += step;
        if (period_ && frames % period_ == 0) ++events;
    }

    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> events{0};
    std::atomic<uint64_t> queries{0};
    std::atomic<bool> crossed{false};

private:
    const uint32_t rate_;
    const uint64_t period_;
};

// Frames a clock at `rate` owes after `ns` of platform time.
uint64_t FramesAfter(uint64_t ns, uint32_t rate) { return uint64_t((unsigned __int128)ns * rate / kNsPerSecond); }

bool WaitFor(const std::function<bool()>& condition) { return test::Eventually(condition, 60'000ms); }

struct Advances {
    const char* label;
    uint32_t rate;
    uint64_t period;
    std::vector<uint64_t> ns;  // platform time advanced, one wake-up's worth each
};

TEST(SampleClockRealTime, PositionFollowsThePlatformClocksElapsedTimeHoweverLateItWakes) {
    const Advances cases[] = {
        {"one wake-up three seconds late", 48000, 128, {3 * kNsPerSecond}},
        {"late wake-ups of 1.5 s and 2.25 s", 44100, 256, {1'500'000'000, 2'250'000'000}},
        {"1 ms wake-ups at 44.1 kHz carry the tenth of a frame", 44100, 0, std::vector<uint64_t>(60, 1'000'000)},
        {"wake-ups of less than a frame", 48000, 64, std::vector<uint64_t>(300, 20'833)},
        {"a burst of halves owed at 192 kHz", 192000, 1024, {1'700'000'003}},
    };
    test::Watchdog watchdog(120s);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        sim::ManualClockScope manual(5 * kNsPerSecond);
        CountingClient client(c.rate, c.period);
        SampleClock clock(ClockMode::kRealTime);
        clock.Attach(&client);
        // The clock thread anchors at the first rate it sees, then asks for
        // the next interrupt point: from then on elapsed time counts.
        ASSERT_TRUE(WaitFor([&] { return client.queries > 0; }));
        uint64_t elapsed = 0;
        for (uint64_t ns : c.ns) {
            sim::AdvanceClock(ns);
            elapsed += ns;
            const uint64_t owed = FramesAfter(elapsed, c.rate);
            ASSERT_TRUE(WaitFor([&] { return client.frames >= owed; }))
                << "after " << elapsed << " ns: " << client.frames << " of " << owed << " frames";
            EXPECT_EQ(client.frames, owed) << "after " << elapsed << " ns";
        }
        EXPECT_EQ(clock.FramesMoved(), FramesAfter(elapsed, c.rate));
        if (c.period) {
            EXPECT_FALSE(client.crossed) << "a step crossed an interrupt point";
            EXPECT_EQ(client.events, client.frames / c.period) << "every interrupt point was a step's end";
        }
        clock.Detach(&client);
    }
}

}  // namespace
