#pragma once
// The sample clock that paces card models: it moves frames through every
// card attached to it, either as host time passes (real time) or exactly as
// a test asks (stepped). One card has a clock of its own; cards of one
// sync-bus group may share one.
#include <cstdint>
#include <functional>
#include <memory>

namespace sim::hw {

enum class ClockMode {
    kRealTime,  // a clock thread moves frames as sim::NowNs() passes, at the master's rate
    kStepped,   // nothing moves until RunSamples / RunUntil, on the caller's thread
};

// A real-time clock's thread runs on a processor of its own, as a card's
// clock takes no processor from the host's threads, where the process may
// run on at least this many: the stand-in's other threads keep off it.
inline constexpr int kProcessorsToSpareOneForClocks = 8;
// That processor (one the process may run on, chosen at the first use by
// the process id, so processes side by side mostly take different ones),
// or -1 where the process has fewer or NXK4_HOST_REALTIME=0 is set.
int ProcessorOfRealTimeClocks();

class SampleClock {
public:
    // What a card offers its clock. The clock calls these from its own
    // thread (real time) or the stepping thread, never two at once, with no
    // lock of the card held; each call takes the card's lock itself.
    class Client {
    public:
        virtual ~Client() = default;
        // The rate of the source the client's clock select picks (0: none).
        virtual uint32_t SampleRateHz() = 0;
        // Frames until the client's next interrupt point (UINT64_MAX: none).
        virtual uint64_t FramesToNextEvent() = 0;
        // One step of `frames`, in two phases over all clients: first every
        // client sends its outputs, then every client takes its inputs (so a
        // cable between two clients of one clock has no step of latency).
        virtual void Transmit(uint64_t frames) = 0;
        virtual void Receive(uint64_t frames) = 0;
    };

    explicit SampleClock(ClockMode mode);
    ~SampleClock();
    SampleClock(const SampleClock&) = delete;
    SampleClock& operator=(const SampleClock&) = delete;

    ClockMode Mode() const { return mode_; }

    // Stepped mode only (std::logic_error otherwise): moves exactly `frames`
    // frames through every client, in steps that end at each client's
    // interrupt points. Returns the frames moved.
    uint64_t RunSamples(uint64_t frames);
    // Stepped mode only: moves frames until `done()` holds (checked after
    // every step) or `max_frames` have moved; returns the frames moved.
    uint64_t RunUntil(const std::function<bool()>& done, uint64_t max_frames);

    uint64_t FramesMoved() const;

    // The first client attached is the master: its rate paces real time.
    // Detach waits while a step runs through the client; a step in
    // progress leaves a detached client out from there on.
    void Attach(Client* client);
    void Detach(Client* client);

private:
    struct State;
    const ClockMode mode_;
    std::unique_ptr<State> state_;
};

}  // namespace sim::hw
