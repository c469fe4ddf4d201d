// The stand-in's hardware-side threads in the host's real-time class: where
// the process may use it, the card clock's steps, interrupt service
// routines and deferred procedures run there, in that order of priority, so
// a busy machine's ordinary threads cannot keep them waiting.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <semaphore>
#include <thread>

#include "control/dpc.h"
#include "control/hw_bus.h"
#include "control/sample_clock.h"
#include "wdm.h"

#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

struct Seen {
    std::atomic<int> policy{-1};
    std::atomic<int> priority{-1};
    cpu_set_t processors{};  // written before policy
};

void RecordScheduling(Seen& seen) {
    int policy = 0;
    sched_param parameter{};
    pthread_getschedparam(pthread_self(), &policy, &parameter);
    seen.priority = parameter.sched_priority;
    CPU_ZERO(&seen.processors);
    pthread_getaffinity_np(pthread_self(), sizeof seen.processors, &seen.processors);
    seen.policy = policy;
}

constexpr uint32_t kVector = 0xB7;

BOOLEAN RecordingIsr(PKINTERRUPT, PVOID context) {
    RecordScheduling(*static_cast<Seen*>(context));
    sim::hw::SetInterruptLine(kVector, false);  // the device drops its request once served
    return TRUE;
}

void RecordingDpc(PKDPC, PVOID context, PVOID, PVOID) { RecordScheduling(*static_cast<Seen*>(context)); }

class RecordingClient : public sim::hw::SampleClock::Client {
public:
    explicit RecordingClient(Seen& seen) : seen_(seen) {}
    uint32_t SampleRateHz() override { return 48000; }
    uint64_t FramesToNextEvent() override { return UINT64_MAX; }
    void Transmit(uint64_t) override {}
    void Receive(uint64_t) override { RecordScheduling(seen_); }

private:
    Seen& seen_;
};

void SeenInAnInterrupt(Seen& seen) {
    PKINTERRUPT interrupt = nullptr;
    ASSERT_EQ(
        IoConnectInterrupt(&interrupt, RecordingIsr, &seen, nullptr, kVector, 5, 6, LevelSensitive, FALSE, 1, FALSE),
        STATUS_SUCCESS);
    sim::hw::SetInterruptLine(kVector, true);
    EXPECT_TRUE(test::Eventually([&] { return seen.policy != -1; }, 60'000ms));
    IoDisconnectInterrupt(interrupt);
}

void SeenInADpc(Seen& seen) {
    KDPC dpc;
    KeInitializeDpc(&dpc, RecordingDpc, &seen);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    EXPECT_TRUE(sim::FlushDpcs(60'000ms));
}

void SeenInAClockStep(Seen& seen) {
    RecordingClient client(seen);
    sim::hw::SampleClock clock(sim::hw::ClockMode::kRealTime);
    clock.Attach(&client);
    EXPECT_TRUE(test::Eventually([&] { return seen.policy != -1; }, 60'000ms));
    clock.Detach(&client);
}

// The card clock is hardware: where the process has processors enough, a
// real-time clock steps on one of them alone and none of the stand-in's
// other threads may run there, so an interrupt's work never waits for the
// clock to yield its processor, and the clock never waits for theirs.
TEST(HostPriority, ARealTimeClockStepsOnAProcessorTheOtherThreadsKeepOff) {
    test::Watchdog watchdog(120s);
    cpu_set_t process;
    CPU_ZERO(&process);
    ASSERT_EQ(sched_getaffinity(getpid(), sizeof process, &process), 0);
    const int clock = sim::hw::ProcessorOfRealTimeClocks();
    if (clock < 0) {
        const char* setting = std::getenv("NXK4_HOST_REALTIME");
        EXPECT_TRUE(CPU_COUNT(&process) < sim::hw::kProcessorsToSpareOneForClocks ||
                    (setting && std::strcmp(setting, "0") == 0));
        GTEST_SKIP() << "the clock shares the processors: the process has " << CPU_COUNT(&process);
    }
    ASSERT_TRUE(CPU_ISSET(clock, &process));
    cpu_set_t alone;
    CPU_ZERO(&alone);
    CPU_SET(clock, &alone);
    cpu_set_t others = process;
    CPU_CLR(clock, &others);
    struct Row {
        const char* label;
        std::function<void(Seen&)> run;
        const cpu_set_t* expected;
    };
    const Row rows[] = {
        {"sample clock step", SeenInAClockStep, &alone},
        {"interrupt service routine", SeenInAnInterrupt, &others},
        {"deferred procedure", SeenInADpc, &others},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Seen seen;
        row.run(seen);
        ASSERT_NE(seen.policy, -1) << "never ran";
        EXPECT_TRUE(CPU_EQUAL(&seen.processors, row.expected))
            << "may run on " << CPU_COUNT(&seen.processors) << " processors";
    }
}

TEST(HostPriority, HardwareSideThreadsRunInTheHostsRealTimeClassWhereThePlatformAllows) {
    test::Watchdog watchdog(120s);
    struct Row {
        const char* label;
        std::function<void(Seen&)> run;
    };
    const Row rows[] = {
        {"sample clock step", SeenInAClockStep},
        {"interrupt service routine", SeenInAnInterrupt},
        {"deferred procedure", SeenInADpc},
    };
    const bool real_time = test::HostRealTimeExpected();
    int above = 100;  // each row runs below the one before it
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Seen seen;
        row.run(seen);
        ASSERT_NE(seen.policy, -1) << "never ran";
        if (!real_time) {
            EXPECT_EQ(seen.policy, SCHED_OTHER) << "the process may not use the real-time class";
            continue;
        }
        EXPECT_EQ(seen.policy, SCHED_FIFO);
        EXPECT_GT(seen.priority, 0);
        EXPECT_LT(seen.priority, above);
        above = seen.priority;
    }
}

// A thread the kernel raises into the real-time range (a driver's thread
// that must run the moment it is woken) runs in the host's real-time class,
// below the deferred procedures; back in the dynamic range it runs in the
// ordinary class.
TEST(HostPriority, AThreadInTheRealTimeRangeRunsInTheRealTimeClassBelowTheDeferredProcedures) {
    test::Watchdog watchdog(60s);
    Seen dpc;
    SeenInADpc(dpc);
    ASSERT_NE(dpc.policy, -1) << "the DPC never ran";
    PKTHREAD thread = nullptr;
    std::binary_semaphore ask{0}, told{0};
    std::atomic<bool> done{false};
    Seen seen;
    std::thread host([&] {
        thread = KeGetCurrentThread();
        told.release();
        for (;;) {
            ask.acquire();
            if (done) return;
            RecordScheduling(seen);
            told.release();
        }
    });
    told.acquire();
    const bool real_time = test::HostRealTimeExpected();
    const struct {
        KPRIORITY priority;
        bool real_time;
    } rows[] = {{LOW_REALTIME_PRIORITY, real_time},
                {HIGH_PRIORITY, real_time},
                {LOW_REALTIME_PRIORITY - 1, false},
                {8, false},
                {LOW_REALTIME_PRIORITY + 8, real_time}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.priority);
        KeSetPriorityThread(thread, row.priority);
        ask.release();
        told.acquire();
        EXPECT_EQ(KeQueryPriorityThread(thread), row.priority);
        EXPECT_EQ(seen.policy, row.real_time ? SCHED_FIFO : SCHED_OTHER);
        if (row.real_time) {
            EXPECT_LT(seen.priority, dpc.priority);
        }
    }
    done = true;
    ask.release();
    host.join();
}

}  // namespace
