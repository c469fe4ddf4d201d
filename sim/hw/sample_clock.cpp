// The sample clock: steps of frames through its clients, paced by host time
// (real time) or by the test (stepped). A step never crosses a client's
// interrupt point, so interrupts rise at the exact frame; the interrupts a
// client raised in a step are taken on the stepping thread once it has taken
// its inputs, with the clock's lock released (a service routine or DPC may
// stop a transport or detach a client), and before the next client's.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "control/hw_bus.h"
#include "control/sample_clock.h"
#include "control/time.h"
#include "nt/host_priority.h"

namespace sim::hw {

namespace {
// Bounds the frame blocks a step hands around (and so the clients' buffers).
constexpr uint64_t kMaxStepFrames = 1024;
constexpr uint64_t kNsPerSecond = 1'000'000'000;
constexpr auto kMaxSleep = std::chrono::milliseconds(2);
}  // namespace

struct SampleClock::State {
    std::mutex run_mutex;  // held while stepping and while the client list changes
    std::condition_variable wake;
    std::vector<Client*> clients;
    std::atomic<uint64_t> moved{0};
    bool stop = false;
    std::thread thread;

    // One step of at most `frames` with `lock` (on run_mutex) held: every
    // client sends its outputs, then each takes its inputs, and the
    // interrupts a client raised are served right after its inputs, with the
    // lock released (a service routine or DPC may stop a transport or detach
    // a client), before the next client takes its own. A machine's cards on
    // one clock finish the frame together and the processors take their
    // interrupts at once; only the model moves the cards one after another,
    // and it must not keep one card's interrupt waiting behind the next
    // card's frames. With `whole_only`, no step is made (0) unless `frames`
    // reach the next interrupt point. Notes whether it ended on one.
    uint64_t StepAndServe(std::unique_lock<std::mutex>& lock, uint64_t frames, bool whole_only = false) {
        uint64_t event = UINT64_MAX;
        for (Client* client : clients) event = std::min(event, std::max<uint64_t>(client->FramesToNextEvent(), 1));
        const uint64_t limit = std::min(event, kMaxStepFrames);
        if (whole_only && frames < limit) return 0;
        const uint64_t step = std::min(frames, limit);
        // The step's own list: another step may run while the lock is free.
        const std::vector<Client*> stepping = clients;
        const uint64_t epoch = clients_epoch;
        for (size_t i = 0; i < stepping.size(); ++i) {
            {
                InterruptRaisingScope raising;
                if (i == 0)
                    for (Client* client : stepping) client->Transmit(step);
                // One detached while the lock was free is left alone.
                if (clients_epoch == epoch || std::find(clients.begin(), clients.end(), stepping[i]) != clients.end())
                    stepping[i]->Receive(step);
                lock.unlock();
            }
            lock.lock();
        }
        moved += step;
        ended_on_point = step == event;
        return step;
    }
    uint64_t clients_epoch = 0;  // counts changes of `clients`
    bool ended_on_point = false;

    // Real time: the frames due are the frames at the anchor plus the
    // elapsed time since it at the master's rate, so the position follows
    // the platform clock and the remainder of a frame carries over. A wake-up
    // that comes late moves every frame owed at once, as the card's DMA
    // engine would have moved them on time; the clock never drops frames
    // because the machine was busy. The anchor moves only when the master's
    // rate changes (after the frames owed at the old rate) or time runs
    // backwards (a switch of the platform clock). On time, the thread wakes
    // at each interrupt point and steps one step to it.
    void RunRealTime() {
        nt::SetHostPriority(nt::HostPriority::kSampleClock);
        std::unique_lock lock(run_mutex);
        uint64_t anchor_ns = NowNs();
        uint64_t anchor_frames = moved;
        uint32_t anchor_rate = 0;
        auto due_at = [&](uint64_t now) {
            return anchor_frames + uint64_t((unsigned __int128)(now - anchor_ns) * anchor_rate / kNsPerSecond);
        };
        // Right after a step that ended on an interrupt point, the frames
        // due short of the next point wait for the step to it: nothing
        // between two points is seen by the driver, and a step of a few
        // frames costs as much as a whole half. After a wait every frame
        // due is moved, so the position follows the platform clock.
        bool after_point = false;
        auto catch_up = [&](uint64_t due, bool every_frame) {
            while (moved < due && !stop) {
                if (StepAndServe(lock, due - moved, after_point && !every_frame) == 0) break;
                after_point = ended_on_point;
            }
        };
        while (!stop) {
            uint32_t rate = clients.empty() ? 0 : clients.front()->SampleRateHz();
            uint64_t now = NowNs();
            if (now < anchor_ns) {
                anchor_ns = now;
                anchor_frames = moved;
            }
            if (rate != anchor_rate) {
                if (anchor_rate != 0) catch_up(due_at(now), true);  // every frame owed at the old rate
                anchor_ns = now;
                anchor_frames = moved;
                anchor_rate = rate;
            }
            auto sleep = std::chrono::nanoseconds(kMaxSleep);
            if (rate != 0) {
                catch_up(due_at(now), false);
                now = NowNs();
                uint64_t next = UINT64_MAX;
                for (Client* client : clients)
                    next = std::min(next, std::max<uint64_t>(client->FramesToNextEvent(), 1));
                if (next != UINT64_MAX) {
                    // The host time at which the next interrupt point's frame is due.
                    const uint64_t next_ns =
                        anchor_ns +
                        uint64_t(((unsigned __int128)(moved + next - anchor_frames) * kNsPerSecond + rate - 1) / rate);
                    if (next_ns <= now) continue;  // due already: step to it at once
                    sleep = std::min(std::chrono::nanoseconds(next_ns - now), std::chrono::nanoseconds(kMaxSleep));
                }
            }
            wake.wait_for(lock, sleep, [this] { return stop; });
            after_point = false;
        }
    }
};

int ProcessorOfRealTimeClocks() { return nt::SampleClockProcessor(); }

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
    std::unique_lock lock(state_->run_mutex);
    uint64_t moved = 0;
    while (moved < max_frames && !done()) moved += state_->StepAndServe(lock, max_frames - moved);
    return moved;
}

uint64_t SampleClock::FramesMoved() const { return state_->moved; }

void SampleClock::Attach(Client* client) {
    std::lock_guard lock(state_->run_mutex);
    state_->clients.push_back(client);
    ++state_->clients_epoch;
    state_->wake.notify_all();
}

void SampleClock::Detach(Client* client) {
    std::lock_guard lock(state_->run_mutex);
    std::erase(state_->clients, client);
    ++state_->clients_epoch;
}

}  // namespace sim::hw
