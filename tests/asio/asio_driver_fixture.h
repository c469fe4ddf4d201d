#pragma once
// A machine with one started card whose MADI outputs are cabled to its
// inputs, a host process, and the ASIO driver created through COM in it;
// the host's callbacks record what reaches them.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <functional>
#include <mutex>
#include <vector>

#include "control/process.h"
#include "control/thread_state.h"
#include "control/time.h"
#include "km/thread.h"
#include "machine/machine.h"

#include "asio_interface.h"
#include "objbase.h"
#include "shared/asio_class_id.h"

namespace test {

inline constexpr CLSID kAsioDriverClass = CLSID_NixoraK4Asio;

// What the host's callbacks saw. ASIO callbacks carry no context, so there
// is one recorder for the test program.
struct SwitchRecord {
    int32_t index;
    uint32_t flags;
    uint64_t position;
    uint64_t system_time;
    double rate;
    uint64_t completed_ns;
    uint64_t host_ns;           // the platform clock when the callback ran
    KPRIORITY thread_priority;  // of the thread the callback ran on, as the kernel knows it
    bool real_time;             // that thread ran in the host's real-time class
};

class HostRecorder {
public:
    static HostRecorder& Get() {
        static HostRecorder recorder;
        return recorder;
    }
    void Reset(bool time_info) {
        std::lock_guard guard(lock_);
        time_info_ = time_info;
        switches_.clear();
        plain_switches_ = 0;
    }
    std::vector<SwitchRecord> Switches() {
        std::lock_guard guard(lock_);
        return switches_;
    }
    int PlainSwitches() {
        std::lock_guard guard(lock_);
        return plain_switches_;
    }
    // Waits until `count` switches have arrived (real time), false after 10 s
    // (a loaded sanitizer run is slow to start streaming).
    bool WaitForSwitches(size_t count);
    // Waits (at most 10 s) until the switches recorded so far satisfy `done`.
    bool WaitFor(const std::function<bool(const std::vector<SwitchRecord>&)>& done);

    ASIOCallbacks callbacks{&BufferSwitch, &RateDidChange, &Message, &BufferSwitchTimeInfo};

private:
    static void BufferSwitch(int32_t index, ASIOBool) {
        HostRecorder& self = Get();
        std::lock_guard guard(self.lock_);
        ++self.plain_switches_;
        self.switches_.push_back(
            {index, 0, 0, 0, 0, 0, sim::NowNs(), CallingThreadPriority(), CallingThreadRealTime()});
    }
    static void RateDidChange(ASIOSampleRate) {}
    static int32_t Message(int32_t selector, int32_t, void*, double*) {
        return selector == kAsioSupportsTimeInfo && Get().time_info_ ? 1 : 0;
    }
    static ASIOTime* BufferSwitchTimeInfo(ASIOTime* time, int32_t index, ASIOBool) {
        HostRecorder& self = Get();
        uint64_t completed = 0;
        std::memcpy(&completed, time->timeCode.future, sizeof completed);
        const uint64_t now = sim::NowNs();
        std::lock_guard guard(self.lock_);
        self.switches_.push_back({index, time->timeInfo.flags, AsioSamplesValue(time->timeInfo.samplePosition),
                                  AsioSamplesValue(time->timeInfo.systemTime), time->timeInfo.sampleRate, completed,
                                  now, CallingThreadPriority(), CallingThreadRealTime()});
        return nullptr;
    }

    static KPRIORITY CallingThreadPriority() { return sim::ThreadPriority(PsGetCurrentThread()); }
    static bool CallingThreadRealTime() { return sched_getscheduler(0) == SCHED_FIFO; }

    std::mutex lock_;
    bool time_info_ = true;
    std::vector<SwitchRecord> switches_;
    int plain_switches_ = 0;
};

class AsioDriverTest : public ::testing::Test {
protected:
    // SetUp may fail at any step (a card that does not start on a loaded
    // machine); TearDown then undoes only the steps that were made.
    void SetUp() override;
    void TearDown() override;
    // Called with the plugged card before it is started.
    virtual void PrepareCard(sim::hw::CardModel& card) { (void)card; }

    // A driver object made through COM in the host process; null on failure.
    IASIO* CreateDriver();
    // init, then buffers for inputs and outputs 0..channels-1 of `size`.
    void Prepare(IASIO* driver, int channels, int32_t size, bool time_info = true);

    std::unique_ptr<sim::Machine> machine_;
    PEPROCESS process_ = nullptr;
    std::unique_ptr<sim::ProcessScope> scope_;
    bool com_initialized_ = false;
    std::vector<IASIO*> drivers_;  // released at tear-down
    std::vector<ASIOBufferInfo> infos_;
};

}  // namespace test
