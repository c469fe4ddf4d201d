// The sample clock: steps of frames through its clients, paced by host time
// (real time) or by the test (stepped). A step never crosses a client's
// interrupt point, so interrupts rise at the exact frame.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "control/sample_clock.h"
#include "control/time.h"

namespace sim::hw {

namespace {
// Bounds the frame blocks a step hands around (and so the clients' buffers).
constexpr uint64_t kMaxStepFrames = 1024;
constexpr uint64_t kNsPerSecond = 1'000'000'000;
constexpr auto kMaxSleep = std::chrono::milliseconds(2);
constexpr auto kMinSleep = std::chrono::microseconds(100);
}  // namespace

struct SampleClock::State {
    std::mutex run_mutex;  // held while stepping and while the client list changes
    std::condition_variable wake;
    std::vector<Client*> clients;
    std::atomic<uint64_t> moved{0};
    bool stop = false;
    std::thread thread;

    // One step of at most `frames`; run_mutex held.
    uint64_t Step(uint64_t frames) {
        uint64_t step = std::min(frames, kMaxStepFrames);
        for (Client* client : clients) step = std::min(step, std::max<uint64_t>(client->FramesToNextEvent(), 1));
        for (Client* client : clients) client->Transmit(step);
        for (Client* client : clients) client->Receive(step);
        moved += step;
        return step;
    }

    // Real time: frames due = frames at the anchor + elapsed x rate. The
    // anchor moves whenever the master's rate changes, time runs backwards
    // (a clock switch) or the clock fell more than a second behind.
    void RunRealTime() {
        std::unique_lock lock(run_mutex);
        uint64_t anchor_ns = NowNs();
        uint64_t anchor_frames = moved;
        uint32_t anchor_rate = 0;
        while (!stop) {
            uint32_t rate = clients.empty() ? 0 : clients.front()->SampleRateHz();
            uint64_t now = NowNs();
            if (rate != anchor_rate || now < anchor_ns) {
                anchor_ns = now;
                anchor_frames = moved;
                anchor_rate = rate;
            }
            auto sleep = std::chrono::nanoseconds(kMaxSleep);
            if (rate != 0) {
                auto due = anchor_frames + uint64_t((unsigned __int128)(now - anchor_ns) * rate / kNsPerSecond);
                if (due > moved + rate) {
                    anchor_ns = now;
                    anchor_frames = due = moved;
                }
                while (moved < due && !stop) Step(due - moved);
                uint64_t next = UINT64_MAX;
                for (Client* client : clients) next = std::min(next, client->FramesToNextEvent());
                if (next != UINT64_MAX) {
                    uint64_t next_ns =
                        anchor_ns + uint64_t((unsigned __int128)(moved + next - anchor_frames) * kNsPerSecond / rate);
                    uint64_t wait_ns = next_ns > now ? next_ns - now : 0;
                    sleep = std::clamp(std::chrono::nanoseconds(wait_ns), std::chrono::nanoseconds(kMinSleep),
                                       std::chrono::nanoseconds(kMaxSleep));
                }
            }
            wake.wait_for(lock, sleep, [this] { return stop; });
        }
    }
};

SampleClock::SampleClock(ClockMode mode) : mode_(mode), state_(std::make_unique<State>()) {
    if (mode_ == ClockMode::kRealTime) state_->thread = std::thread([state = state_.get()] { state->RunRealTime(); });
}

SampleClock::~SampleClock() {
    if (state_->thread.joinable()) {
        {
            std::lock_guard lock(state_->run_mutex);
            state_->stop = true;
        }
        state_->wake.notify_all();
        state_->thread.join();
    }
}

uint64_t SampleClock::RunSamples(uint64_t frames) {
    return RunUntil([] { return false; }, frames);
}

uint64_t SampleClock::RunUntil(const std::function<bool()>& done, uint64_t max_frames) {
    if (mode_ != ClockMode::kStepped) throw std::logic_error("SampleClock: stepping a real-time clock");
    std::lock_guard lock(state_->run_mutex);
    uint64_t moved = 0;
    while (moved < max_frames && !done()) moved += state_->Step(max_frames - moved);
    return moved;
}

uint64_t SampleClock::FramesMoved() const { return state_->moved; }

void SampleClock::Attach(Client* client) {
    std::lock_guard lock(state_->run_mutex);
    state_->clients.push_back(client);
    state_->wake.notify_all();
}

void SampleClock::Detach(Client* client) {
    std::lock_guard lock(state_->run_mutex);
    std::erase(state_->clients, client);
}

}  // namespace sim::hw
