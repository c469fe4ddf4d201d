// Time stamps of the buffer switches: the counter in nanoseconds and the
// smoothing into the multimedia clock's base, on the machine's manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "control/process.h"
#include "control/time.h"
#include "control/user_time.h"

#include "time_stamps.h"

namespace {

class TimeStampsTest : public ::testing::Test {
protected:
    void SetUp() override {
        process_ = sim::CreateProcess("host.exe");
        scope_ = std::make_unique<sim::ProcessScope>(process_);
        InitNanosecondFactor();
    }
    void TearDown() override {
        sim::SetPerformanceCounterPresent(true);
        InitNanosecondFactor();
        scope_.reset();
        sim::EndProcess(process_);
    }
    PEPROCESS process_ = nullptr;
    std::unique_ptr<sim::ProcessScope> scope_;
};

TEST_F(TimeStampsTest, CounterReadsInNanoseconds) {
    sim::ManualClockScope clock(12'345'678'900);
    uint64_t ns = 0;
    ASSERT_TRUE(QpcNanoseconds(&ns));
    EXPECT_EQ(ns, 12'345'678'900u);
    EXPECT_EQ(SwapHalves(0x1111222233334444ull), 0x3333444411112222ull);
}

// The offset measured at each step is (milliseconds x 10^6) - counter: here
// the sub-millisecond part of the clock, negated. The moved time is the
// given time plus the mean of the offsets held, at most 32.
TEST_F(TimeStampsTest, MeanOverTheLast32OffsetsMovesTheTime) {
    sim::ManualClockScope clock(1'000'000'000);
    TimeSmoothing smoothing;
    smoothing.Reset();
    std::vector<int64_t> offsets;
    for (int step = 0; step < 40; ++step) {
        SCOPED_TRACE(step);
        // The clock's sub-millisecond part cycles through 0..0.9 ms.
        const uint64_t sub_ms = uint64_t(step % 10) * 100'000;
        const uint64_t now = 1'000'000'000 + uint64_t(step) * 1'000'000 + sub_ms;
        sim::AdvanceClock(now - sim::NowNs());
        offsets.push_back(-int64_t(sub_ms));
        const size_t held = std::min<size_t>(offsets.size(), TimeSmoothing::kSamples);
        int64_t sum = 0;
        for (size_t i = offsets.size() - held; i < offsets.size(); ++i) sum += offsets[i];
        const uint64_t given = 50'000'000'000ull + uint64_t(step) * 5'000'000;
        uint64_t position = 0x0000000100000002ull, time = given;
        smoothing.Smooth(&position, &time);
        EXPECT_EQ(smoothing.Count(), held);
        EXPECT_EQ(position, 0x0000000200000001ull) << "high half first";
        EXPECT_EQ(SwapHalves(time), uint64_t(int64_t(given) + sum / int64_t(held)));
    }
}

TEST_F(TimeStampsTest, MovedTimeNeverGoesBack) {
    sim::ManualClockScope clock(2'000'900'000);  // offset -0.9 ms
    TimeSmoothing smoothing;
    smoothing.Reset();
    uint64_t position = 0, first = 10'000'000;
    smoothing.Smooth(&position, &first);
    sim::AdvanceClock(100'000);  // 2.001 s: offset 0, the mean rises by 0.45 ms
    uint64_t second = 10'000'000;
    smoothing.Smooth(&position, &second);
    EXPECT_EQ(SwapHalves(first), 10'000'000u - 900'000u);
    EXPECT_EQ(SwapHalves(second), 10'000'000u - 450'000u);
    // The same kernel time after a smaller mean would go back: it stays.
    sim::AdvanceClock(800'000);  // offset -0.8 ms... and a time given earlier
    uint64_t third = 9'000'000;
    smoothing.Smooth(&position, &third);
    EXPECT_EQ(SwapHalves(third), SwapHalves(second));
}

TEST_F(TimeStampsTest, WithoutACounterTimesPassUnsmoothedInHostOrder) {
    sim::SetPerformanceCounterPresent(false);
    InitNanosecondFactor();
    uint64_t ns = 1;
    EXPECT_FALSE(QpcNanoseconds(&ns));
    EXPECT_EQ(ns, 0u);
    TimeSmoothing smoothing;
    smoothing.Reset();
    uint64_t position = 0x0000000A0000000Bull, time = 0x123456789ull;
    smoothing.Smooth(&position, &time);
    EXPECT_EQ(position, 0x0000000B0000000Aull);
    EXPECT_EQ(time, SwapHalves(0x123456789ull));
    EXPECT_EQ(smoothing.Count(), 0u);
}

}  // namespace
