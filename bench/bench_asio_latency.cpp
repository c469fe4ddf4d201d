// The latency from the card's interrupt to the ASIO host's buffer switch,
// against the physical limit measured in the same stream: a plain thread
// wake-up (an event set on one thread, the time until the waiter runs),
// probed all through the stream by a pair of threads placed as the path's
// hand-off is (the waiter in the notification thread's class, woken on
// another processor than the setter's; see ProbePlacement), so the limit
// and the latency it divides see the same machine and the same kind of
// wake-up. The setter sets once per buffer period: its waiter sleeps
// between wake-ups as long as the host's thread sleeps between switches,
// and a thread woken after a longer sleep takes longer to run (its
// processor idled deeper, its caches went cold), so a faster probe would
// measure a warmer wake-up than the one in the path.
//
// A simulated machine boots with one card, or eight cards cabled to one
// sync bus and so on one sample clock, running in real time; a host in a
// user process creates the ASIO driver through COM by its class id, opens
// it, sets the rate, creates buffers for 64 inputs and 64 outputs (spread
// evenly over the cards, so one context has them all), starts, and copies
// its inputs to its outputs in every bufferSwitchTimeInfo. For every buffer
// size, rate and card count the stream runs NXK4_BENCH_SECONDS (default 10)
// after a short warm-up; the counters give the 50th and 99th percentile of
// the latency as ratios to the buffer period (size / rate), the same in
// microseconds and as ratios to the wake-up's, and the switches the host
// missed (below). Each figure is printed against its goal: p50 at most
// 1.5x and p99 at most 2x the wake-up's, no missed switch.
//
// Where the latency starts: the moment the card model raises its interrupt
// line for a finished half. The model's interrupt sink is the observation
// point (the model offers it to tests as "a test's observer"): while the
// stream runs the benchmark puts an observer in front of the platform's
// line that stamps sim::NowNs() and forwards the change to the same vector
// at once, then notes the card's count of completed halves. The platform's
// own sink is back before the machine shuts down. Cards on one sync bus
// complete a half on the same sample and raise their lines together; the
// model steps them one after another, so of the raises for one half (each
// card's nearest to the first member's, within half a period) the latest
// starts the latency: the context's switch waits for every member.
//
// Which half a switch got is read from the audio. MADI input 1 carries, in
// channel 0, the performance counter (100 ns units, low 32 bits) at the
// moment the card takes each frame in and, in channel 1, the frame number.
// The last word of input 0's half is thus the time the card finished
// recording that half, just before it raised the line for it in the same
// clock step; the half's interrupt is the first raise at or after that
// time (one more than half a period later is another half's). The sample position cannot name the half: the kernel advances it by
// one buffer per deferred-procedure pass, and a pass that finds a backlog of
// halves serves the latest alone. A switch that comes two or more periods
// late finds its half filled again by the card and is measured from that
// newer half's interrupt, so latencies beyond two periods read low.
//
// Two counts of missed switches: "missed", the sample position advancing by
// more than one buffer between two switches (switches the kernel served but
// the host did not see), and "lost_halves", the frame number advancing by
// more than one buffer (halves the host never saw, whatever the cause). A
// half that completed while the line was still up from the previous one has
// no raise of its own; its switch counts as "unobserved". Every missed and
// unobserved switch enters the percentiles as a latency of a whole second,
// beyond any goal, so a stream that loses switches cannot read fast. The
// goal's "missed_switches" counts each switch's loss once, by the larger of
// its two counts, and puts it down to the card clock (the first member's
// raises before it came in a burst: the clock was late) or to the host
// (they came on time): "lost_by_clock" and "lost_by_host".
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <semaphore>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The machine's kernel-side headers first: their registry constants are
// the ones user mode's winreg.h leaves alone when already defined.
#include "control/card_model.h"
#include "control/hw_bus.h"
#include "control/process.h"
#include "control/sample_clock.h"
#include "control/time.h"
#include "machine/machine.h"

#include "asio_interface.h"
#include "goals.h"
#include "objbase.h"
#include "shared/asio_class_id.h"
#include "support/test_support.h"

namespace {

constexpr CLSID kCardClass = CLSID_NixoraK4Asio;

constexpr uint64_t kNsPerSecond = 1'000'000'000;
constexpr auto kWarmUp = std::chrono::milliseconds(100);
constexpr uint64_t kNoPosition = UINT64_MAX;
// The card's configuration byte that holds its interrupt vector's low byte
// (the machine's vectors, 0x60 + slot, fit in it whole).
constexpr uint32_t kConfigInterruptLine = 0x3C;
constexpr int32_t kChannels = 64;                    // inputs and outputs each, over all cards
constexpr uint64_t kMissedLatencyNs = kNsPerSecond;  // what a missed or unobserved switch counts as
constexpr double kP50PerWakeGoal = 1.5;
constexpr double kP99PerWakeGoal = 2.0;

double MeasuringSeconds() {
    static const double seconds = [] {
        const char* text = std::getenv("NXK4_BENCH_SECONDS");
        char* end = nullptr;
        const double value = text ? std::strtod(text, &end) : 0.0;
        return text && end != text && value > 0.0 ? value : 10.0;
    }();
    return seconds;
}

// The value at fraction q (0..1) of sorted samples; 0 for none.
double Percentile(const std::vector<uint64_t>& sorted, double q) {
    if (sorted.empty()) return 0.0;
    const size_t rank = size_t(q * double(sorted.size()) + 0.5);
    return double(sorted[std::min(sorted.size() - 1, rank > 0 ? rank - 1 : 0)]);
}

// Time stamps with a value each, from one writer at a time into room made
// beforehand (no allocation on the stamping thread); readers see the
// stamps below Count().
class StampLog {
public:
    struct Stamp {
        uint64_t ns;
        uint64_t value;
        uint64_t data;
    };
    explicit StampLog(size_t capacity) : stamps_(capacity) {}
    void Add(uint64_t ns, uint64_t value, uint64_t data) {
        const size_t n = count_.load(std::memory_order_relaxed);
        if (n >= stamps_.size()) {
            overflowed_.store(true, std::memory_order_relaxed);
            return;
        }
        stamps_[n] = Stamp{ns, value, data};
        count_.store(n + 1, std::memory_order_release);
    }
    size_t Count() const { return count_.load(std::memory_order_acquire); }
    const Stamp& operator[](size_t i) const { return stamps_[i]; }
    bool Overflowed() const { return overflowed_.load(std::memory_order_relaxed); }

private:
    std::vector<Stamp> stamps_;
    std::atomic<size_t> count_{0};
    std::atomic<bool> overflowed_{false};
};

// The processors the probe's setter and waiter run on, and whether they
// run in the host's real-time class: the kind of hand-off the path makes.
// The card's clock raises the interrupt on a processor of its own, which
// the host's threads keep off, and the kernel raised the host's
// notification thread into the real-time range, so the path wakes a
// real-time thread sleeping on another, idle processor. A waiter free to
// run on the setter's processor is mostly queued there and runs as the
// setter goes back to sleep, without waking a processor: a cheaper
// hand-off than the path can make (at long periods, a quarter of it).
struct ProbePlacement {
    bool pinned = false;
    cpu_set_t setter{}, waiter{};
    bool real_time = false;
};

ProbePlacement PlaceProbe() {
    ProbePlacement placement;
    placement.real_time = test::HostRealTimeExpected();
    cpu_set_t process;
    CPU_ZERO(&process);
    if (sched_getaffinity(0, sizeof process, &process) != 0) return placement;
    const int clock = sim::hw::ProcessorOfRealTimeClocks();
    if (clock >= 0) CPU_CLR(clock, &process);
    if (CPU_COUNT(&process) < 2) return placement;
    int setter = 0;
    while (!CPU_ISSET(setter, &process)) ++setter;
    CPU_ZERO(&placement.setter);
    CPU_SET(setter, &placement.setter);
    placement.waiter = process;
    CPU_CLR(setter, &placement.waiter);
    placement.pinned = true;
    return placement;
}

void Place(const ProbePlacement& placement, const cpu_set_t& processors) {
    if (placement.pinned) pthread_setaffinity_np(pthread_self(), sizeof processors, &processors);
    if (placement.real_time) {
        sched_param parameter{};
        parameter.sched_priority = 1;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameter);
    }
}

// The physical limit: an event set on one thread and the time until the
// thread waiting on it runs, in ns, placed as the path's hand-off is
// (ProbePlacement). Probed while the stream runs, from Start to Stop, one
// set per `gap_ns` (the stream's period); the setter lets the waiter fall
// asleep before each set.
struct WakeLimit {
    double p50_ns = 0, p99_ns = 0;
};
class WakeProbe {
public:
    explicit WakeProbe(double gap_ns) : gap_(uint64_t(gap_ns)) {
        took_.reserve(size_t(MeasuringSeconds() * double(kNsPerSecond) / gap_ns) + 4096);
    }
    ~WakeProbe() { Stop(); }
    WakeProbe(const WakeProbe&) = delete;
    WakeProbe& operator=(const WakeProbe&) = delete;

    // Wakes whose set comes at or after `from_ns` are recorded.
    void Start(uint64_t from_ns) {
        from_ns_ = from_ns;
        const ProbePlacement placement = PlaceProbe();
        waiter_ = std::thread([this, placement] {
            Place(placement, placement.waiter);
            for (;;) {
                event_.acquire();
                const uint64_t now = sim::NowNs();
                const uint64_t set = set_ns_.load(std::memory_order_acquire);
                if (stop_.load(std::memory_order_acquire)) return;
                if (set >= from_ns_ && took_.size() < took_.capacity()) took_.push_back(now - set);
            }
        });
        setter_ = std::thread([this, placement] {
            Place(placement, placement.setter);
            while (!stop_.load(std::memory_order_acquire)) {
                std::this_thread::sleep_for(std::chrono::nanoseconds(gap_));
                set_ns_.store(sim::NowNs(), std::memory_order_release);
                event_.release();
            }
        });
    }
    WakeLimit Stop() {
        if (setter_.joinable()) {
            stop_.store(true, std::memory_order_release);
            setter_.join();
            event_.release();
            waiter_.join();
        }
        std::sort(took_.begin(), took_.end());
        return WakeLimit{Percentile(took_, 0.50), Percentile(took_, 0.99)};
    }

private:
    const uint64_t gap_;
    std::counting_semaphore<> event_{0};
    std::atomic<uint64_t> set_ns_{0};
    std::atomic<bool> stop_{false};
    uint64_t from_ns_ = 0;
    std::vector<uint64_t> took_;  // the waiter's until it is joined
    std::thread setter_, waiter_;
};

// One stream's record: the card's line raises (value: halves completed)
// and the host's switches (value: the sample position; data: the last word
// of input 0's half, the card's stamp, over the first of input 1's, the
// frame number), and what the host's callback copies.
struct StreamRecord {
    StreamRecord(size_t capacity, int32_t buffer_size, int32_t channel_count, int32_t cards)
        : switches(capacity), size(buffer_size), channels(channel_count) {
        for (int32_t i = 0; i < cards; ++i) raises.push_back(std::make_unique<StampLog>(capacity));
    }
    std::vector<std::unique_ptr<StampLog>> raises;  // per card, the first member's first
    StampLog switches;
    const int32_t size;
    const int32_t channels;
    size_t sample_bytes = 4;
    std::vector<ASIOBufferInfo> infos;  // inputs 0..channels-1, then outputs (channels >= 2)

    // What a host does with a switch: notes which half it got, then copies
    // every input half to its output.
    void Process(uint64_t now, uint64_t position, int32_t index) {
        const auto* stamps = static_cast<const uint32_t*>(infos[0].buffers[index & 1]);
        const auto* frames = static_cast<const uint32_t*>(infos[1].buffers[index & 1]);
        switches.Add(now, position, uint64_t(stamps[size - 1]) << 32 | frames[0]);
        const size_t bytes = size_t(size) * sample_bytes;
        for (int32_t c = 0; c < channels; ++c)
            std::memcpy(infos[size_t(channels + c)].buffers[index & 1], infos[size_t(c)].buffers[index & 1], bytes);
    }
};

// The stream the host callbacks record into (one benchmark runs at a time).
std::atomic<StreamRecord*> g_record{nullptr};

void OnBufferSwitch(int32_t index, ASIOBool) {
    const uint64_t now = sim::NowNs();
    if (StreamRecord* record = g_record.load(std::memory_order_acquire)) record->Process(now, kNoPosition, index);
}

ASIOTime* OnBufferSwitchTimeInfo(ASIOTime* params, int32_t index, ASIOBool) {
    const uint64_t now = sim::NowNs();
    if (StreamRecord* record = g_record.load(std::memory_order_acquire)) {
        const bool valid = params && (params->timeInfo.flags & kSamplePositionValid);
        record->Process(now, valid ? AsioSamplesValue(params->timeInfo.samplePosition) : kNoPosition, index);
    }
    return params;
}

void OnSampleRateDidChange(ASIOSampleRate) {}

int32_t OnAsioMessage(int32_t selector, int32_t value, void*, double*) {
    switch (selector) {
    case kAsioSelectorSupported: return value == kAsioEngineVersion || value == kAsioSupportsTimeInfo ? 1 : 0;
    case kAsioEngineVersion: return 2;
    case kAsioSupportsTimeInfo: return 1;
    default: return 0;
    }
}

ASIOCallbacks g_callbacks = {OnBufferSwitch, OnSampleRateDidChange, OnAsioMessage, OnBufferSwitchTimeInfo};

// The observer in front of the card's line (see the top of this file).
// Installed for the stream; the platform's sink is back when it goes.
class LineObserver {
public:
    // The card's line may still be running a copy of the sink after it was
    // replaced: the sink holds no pointer to the observer, and the log
    // outlives the card.
    LineObserver(sim::hw::CardModel& card, StampLog& raises) : card_(card) {
        uint8_t line = 0;
        card_.ReadConfig(kConfigInterruptLine, &line, 1);
        vector_ = line;
        card_.SetInterruptSink([vector = vector_, model = &card_, log = &raises](bool asserted) {
            const uint64_t now = sim::NowNs();
            sim::hw::SetInterruptLine(vector, asserted);
            if (asserted) log->Add(now, model->Statistics().block_interrupts, 0);
        });
    }
    ~LineObserver() {
        const uint32_t vector = vector_;
        card_.SetInterruptSink([vector](bool asserted) { sim::hw::SetInterruptLine(vector, asserted); });
    }
    LineObserver(const LineObserver&) = delete;
    LineObserver& operator=(const LineObserver&) = delete;

private:
    sim::hw::CardModel& card_;
    uint32_t vector_ = 0;
};

std::string AsioFailure(IASIO* driver, const char* call) {
    char message[ASIODriverNameBytes + ASIOErrorMessageBytes] = {};
    driver->getErrorMessage(message);
    return std::string(call) + " failed: " + message;
}

// A host in its own process with the driver created, initialised, at the
// asked rate and with its buffers. Teardown goes the way a host's does: the
// driver stopped and released, COM left, then the process ends.
class Host {
public:
    Host() = default;
    ~Host() {
        if (driver_) {
            if (buffers_) {
                driver_->stop();
                driver_->disposeBuffers();
            }
            driver_->Release();
        }
        if (com_) CoUninitialize();
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // "" when the driver is ready to start, else what failed.
    std::string Open(StreamRecord& record, int32_t rate, int32_t cards) {
        if (CoInitialize(nullptr) != S_OK) return "CoInitialize failed";
        com_ = true;
        PVOID object = nullptr;
        const HRESULT created = CoCreateInstance(kCardClass, nullptr, CLSCTX_INPROC_SERVER, kCardClass, &object);
        if (created != S_OK || !object) {
            char text[64];
            std::snprintf(text, sizeof text, "CoCreateInstance answered 0x%08X", unsigned(created));
            return text;
        }
        driver_ = static_cast<IASIO*>(object);
        if (driver_->init(nullptr) != ASIOTrue) return AsioFailure(driver_, "init");
        if (driver_->canSampleRate(rate) != ASE_OK) return "the rate is not offered";
        if (driver_->setSampleRate(rate) != ASE_OK) return AsioFailure(driver_, "setSampleRate");
        int32_t inputs = 0, outputs = 0;
        if (driver_->getChannels(&inputs, &outputs) != ASE_OK) return AsioFailure(driver_, "getChannels");
        if (inputs < record.channels || outputs < record.channels || record.channels % cards != 0 ||
            inputs % cards != 0 || outputs % cards != 0)
            return "the channels do not spread over the cards";
        int32_t min_size = 0, max_size = 0, preferred = 0, granularity = 0;
        if (driver_->getBufferSize(&min_size, &max_size, &preferred, &granularity) != ASE_OK)
            return AsioFailure(driver_, "getBufferSize");
        if (record.size < min_size || record.size > max_size) return "the buffer size is not offered";

        ASIOChannelInfo info{};
        info.channel = 0;
        info.isInput = ASIOTrue;
        if (driver_->getChannelInfo(&info) != ASE_OK) return AsioFailure(driver_, "getChannelInfo");
        record.sample_bytes = SampleBytes(info.type);
        if (record.sample_bytes != 4) return "input 0 does not carry 32-bit words";

        // The channels spread evenly over the cards, the first card's first
        // inputs first (the stamps and frame numbers come in on them).
        const int32_t per_card = record.channels / cards;
        auto channel_number = [&](int32_t c, int32_t of) { return c / per_card * (of / cards) + c % per_card; };
        record.infos.assign(size_t(2 * record.channels), ASIOBufferInfo{});
        for (int32_t c = 0; c < 2 * record.channels; ++c) {
            const bool input = c < record.channels;
            record.infos[size_t(c)].isInput = input ? ASIOTrue : ASIOFalse;
            record.infos[size_t(c)].channelNum = channel_number(c % record.channels, input ? inputs : outputs);
        }
        if (driver_->createBuffers(record.infos.data(), 2 * record.channels, record.size, &g_callbacks) != ASE_OK)
            return AsioFailure(driver_, "createBuffers");
        buffers_ = true;
        return "";
    }

    IASIO* driver() const { return driver_; }

private:
    static size_t SampleBytes(ASIOSampleType type) {
        switch (type) {
        case ASIOSTInt16MSB:
        case ASIOSTInt16LSB: return 2;
        case ASIOSTInt24MSB:
        case ASIOSTInt24LSB: return 3;
        case ASIOSTFloat64MSB:
        case ASIOSTFloat64LSB: return 8;
        default: return 4;
        }
    }

    // Members go in reverse order: the scope, then the process.
    struct Process {
        PEPROCESS process = sim::CreateProcess("asiohost.exe");
        ~Process() { sim::EndProcess(process); }
    } process_;
    sim::ProcessScope scope_{process_.process};
    bool com_ = false;
    IASIO* driver_ = nullptr;
    bool buffers_ = false;
};

// What the record of one stream says, over the switches from `from_ns` on.
struct StreamResult {
    size_t switches = 0;
    uint64_t missed = 0;       // by the sample position
    uint64_t lost_halves = 0;  // by the frame number
    size_t unobserved = 0;
    size_t without_position = 0;
    std::vector<uint64_t> latencies_ns;  // sorted; a missed or unobserved switch counts kMissedLatencyNs
    // The switches lost, each counted once (by the larger of its two
    // counts), by where they were lost: the
    // card clock late (its raises for the halves came in a burst, closer
    // than half a period: the clock thread did not get the processor in
    // time, so the interrupt routine found several halves at once) or the
    // host late (the halves were raised on time and the kernel served them,
    // but the host's thread did not run before the next).
    uint64_t lost_by_clock = 0;
    uint64_t lost_by_host = 0;
    // Per switch the larger of its two counts.
    uint64_t Lost() const { return lost_by_clock + lost_by_host; }
};

constexpr uint64_t kNsPerCount = 100;  // the performance counter runs at 10 MHz

// The card's stamp of a frame (low 32 bits of the counter) as ns, taken
// before `seen_ns` and less than 2^32 counts (429 s) before it.
uint64_t StampNs(uint32_t stamp, uint64_t seen_ns) {
    const uint64_t seen = seen_ns / kNsPerCount;
    return (seen - uint32_t(uint32_t(seen) - stamp)) * kNsPerCount;
}

StreamResult Analyse(const StreamRecord& record, uint64_t from_ns, double period_ns) {
    StreamResult result;
    // Per card, the raises that ended a half (a start marker leaves the
    // count alone).
    std::vector<std::vector<uint64_t>> card_halves_ns;
    for (const auto& log : record.raises) {
        std::vector<uint64_t>& halves = card_halves_ns.emplace_back();
        uint64_t last_half = 0;
        for (size_t i = 0; i < log->Count(); ++i) {
            const StampLog::Stamp& raise = (*log)[i];
            if (raise.value > last_half) halves.push_back(raise.ns);
            last_half = std::max(last_half, raise.value);
        }
    }
    const std::vector<uint64_t>& halves_ns = card_halves_ns[0];
    // The latest of the members' raises for the half the first member
    // raised at `first_ns`, of those up to the switch at `switch_ns`: a
    // member's raise after the switch is of a later half, and measuring
    // from it would read the switch as faster than its interrupt.
    auto last_member_raise = [&](uint64_t first_ns, uint64_t switch_ns) {
        uint64_t latest = first_ns;
        for (size_t c = 1; c < card_halves_ns.size(); ++c) {
            const std::vector<uint64_t>& halves = card_halves_ns[c];
            const auto end = std::upper_bound(halves.begin(), halves.end(), switch_ns);
            auto after = std::lower_bound(halves.begin(), end, first_ns);
            uint64_t nearest = UINT64_MAX, distance = UINT64_MAX;
            if (after != end) nearest = *after, distance = *after - first_ns;
            if (after != halves.begin() && first_ns - *std::prev(after) < distance)
                nearest = *std::prev(after), distance = first_ns - *std::prev(after);
            if (nearest != UINT64_MAX && double(distance) <= period_ns / 2) latest = std::max(latest, nearest);
        }
        return latest;
    };
    // Whether the first member's raises from one period before `since_ns`
    // up to `to_ns` came in a burst.
    auto clock_burst = [&](uint64_t since_ns, uint64_t to_ns) {
        auto raise = std::lower_bound(halves_ns.begin(), halves_ns.end(), uint64_t(double(since_ns) - period_ns));
        for (; raise != halves_ns.end() && std::next(raise) != halves_ns.end() && *std::next(raise) <= to_ns; ++raise)
            if (double(*std::next(raise) - *raise) < period_ns / 2) return true;
        return false;
    };
    const uint64_t size = uint64_t(record.size);
    uint64_t previous_position = kNoPosition;
    uint64_t previous_ns = 0;
    uint32_t previous_frame = 0;
    bool first = true;
    for (size_t i = 0; i < record.switches.Count(); ++i) {
        const StampLog::Stamp& s = record.switches[i];
        const uint32_t frame = uint32_t(s.data);
        const int32_t step = int32_t(frame - previous_frame);
        const bool counted = !first && s.ns >= from_ns;
        first = false;
        previous_frame = frame;
        const uint64_t position = std::exchange(previous_position, s.value);
        const uint64_t since_ns = std::exchange(previous_ns, s.ns);
        if (s.ns < from_ns) continue;
        ++result.switches;
        uint64_t lost_here = 0, missed_here = 0;
        if (counted && step > int32_t(size)) lost_here = uint64_t(step) / size - 1;
        if (s.value == kNoPosition)
            ++result.without_position;
        else if (position != kNoPosition && s.value > position + size)
            missed_here = (s.value - position) / size - 1;
        result.lost_halves += lost_here;
        result.missed += missed_here;
        if (const uint64_t lost = std::max(lost_here, missed_here); lost > 0)
            (clock_burst(since_ns, s.ns) ? result.lost_by_clock : result.lost_by_host) += lost;

        // The half's raise follows its recording within the clock step; one
        // much later is another half's.
        const uint64_t recorded_ns = StampNs(uint32_t(s.data >> 32), s.ns);
        auto raise = std::lower_bound(halves_ns.begin(), halves_ns.end(), recorded_ns);
        if (raise == halves_ns.end() || *raise > s.ns || double(*raise - recorded_ns) > period_ns / 2) {
            ++result.unobserved;
            continue;
        }
        const uint64_t start_ns = last_member_raise(*raise, s.ns);
        result.latencies_ns.push_back(s.ns - start_ns);
    }
    // The switches that never came, and those no interrupt can be matched
    // to, are latencies beyond any goal.
    result.latencies_ns.insert(result.latencies_ns.end(), result.Lost() + result.unobserved, kMissedLatencyNs);
    std::sort(result.latencies_ns.begin(), result.latencies_ns.end());
    return result;
}

// MADI input 1's signal: the counter's stamp of each frame in channel 0,
// the frame number in channel 1, silence elsewhere. Called by the card as
// it takes each frame in.
sim::hw::MadiGenerator StampSignal(uint32_t rate) {
    return sim::hw::MadiGenerator{rate, [](uint32_t channel, uint64_t frame) -> uint32_t {
                                      if (channel == 0) return uint32_t(sim::NowNs() / kNsPerCount);
                                      return channel == 1 ? uint32_t(frame) : 0;
                                  }};
}

void BM_InterruptToBufferSwitch(benchmark::State& state) {
    const int32_t size = int32_t(state.range(0));
    const int32_t rate = int32_t(state.range(1));
    const int32_t cards = int32_t(state.range(2));
    const int32_t channels = kChannels;
    WakeLimit wake;
    const double seconds = MeasuringSeconds();
    const double period_ns = double(size) * double(kNsPerSecond) / double(rate);

    // Room for every switch of the run and its warm-up, with a margin. The
    // record outlives the machine, so no late call of the card's line or of
    // the host's callbacks finds it gone.
    const double run_seconds = seconds + std::chrono::duration<double>(kWarmUp).count() + 1.0;
    StreamRecord record(size_t(run_seconds * rate / size * 1.5) + 1024, size, channels, cards);
    StreamResult result;

    sim::Machine machine;
    if (machine.LoadDriver() != STATUS_SUCCESS) return state.SkipWithError("LoadDriver failed");
    sim::hw::CardModelParameters parameters;
    if (cards > 1) {
        // Cabled to one sync bus, the cards run on its one clock.
        parameters.clock = std::make_shared<sim::hw::SampleClock>(sim::hw::ClockMode::kRealTime);
        parameters.sync_bus = sim::hw::MakeSyncBus();
    }
    for (int32_t i = 0; i < cards; ++i)
        if (machine.AddAndStartCard(machine.PlugCard(parameters)) != STATUS_SUCCESS)
            return state.SkipWithError("a card did not start");
    const size_t card = 0;  // the first member: its interrupts and its audio are measured
    machine.Card(card).PlugMadiInput(sim::hw::kMadiPort1, StampSignal(uint32_t(rate)));

    {
        // The observer outlives the host: no change of the line is lost
        // while the driver still has the card streaming.
        std::vector<std::unique_ptr<LineObserver>> observers;
        for (int32_t i = 0; i < cards; ++i)
            observers.push_back(std::make_unique<LineObserver>(machine.Card(size_t(i)), *record.raises[size_t(i)]));
        Host host;
        if (const std::string failure = host.Open(record, rate, cards); !failure.empty())
            return state.SkipWithError(failure.c_str());
        g_record.store(&record, std::memory_order_release);
        for (auto _ : state) {
            if (host.driver()->start() != ASE_OK) {
                state.SkipWithError(AsioFailure(host.driver(), "start").c_str());
                break;
            }
            const uint64_t from_ns = sim::NowNs() + uint64_t(std::chrono::nanoseconds(kWarmUp).count());
            WakeProbe probe(period_ns);
            probe.Start(from_ns);
            std::this_thread::sleep_for(kWarmUp + std::chrono::duration<double>(seconds));
            wake = probe.Stop();
            host.driver()->stop();
            result = Analyse(record, from_ns, period_ns);
        }
        g_record.store(nullptr, std::memory_order_release);
    }
    if (state.error_occurred()) return;
    bool overflowed = record.switches.Overflowed();
    for (const auto& log : record.raises) overflowed |= log->Overflowed();
    if (overflowed) return state.SkipWithError("more stamps than room for them");
    if (result.switches == 0) return state.SkipWithError("no buffer switch came");
    if (result.latencies_ns.size() == result.Lost() + result.unobserved)
        return state.SkipWithError("no switch matched an interrupt");
    if (wake.p50_ns <= 0) return state.SkipWithError("no thread wake-up was measured");

    const double p50 = Percentile(result.latencies_ns, 0.50), p99 = Percentile(result.latencies_ns, 0.99);
    state.counters["period_us"] = period_ns / 1000.0;
    state.counters["p50_per_period"] = p50 / period_ns;
    state.counters["p99_per_period"] = p99 / period_ns;
    state.counters["p50_us"] = p50 / 1000.0;
    state.counters["p99_us"] = p99 / 1000.0;
    state.counters["wake_p50_us"] = wake.p50_ns / 1000.0;
    state.counters["wake_p99_us"] = wake.p99_ns / 1000.0;
    bench::GoalAtMost(state, "p50_per_wake", p50 / wake.p50_ns, kP50PerWakeGoal);
    bench::GoalAtMost(state, "p99_per_wake", p99 / wake.p99_ns, kP99PerWakeGoal);
    bench::GoalAtMost(state, "missed_switches", double(result.Lost()), 0.0);
    state.counters["switches"] = double(result.switches);
    state.counters["missed"] = double(result.missed);
    state.counters["lost_halves"] = double(result.lost_halves);
    state.counters["lost_by_clock"] = double(result.lost_by_clock);
    state.counters["lost_by_host"] = double(result.lost_by_host);
    state.counters["unobserved"] = double(result.unobserved);
    state.counters["no_position"] = double(result.without_position);
}
// Buffer size (samples), rate (Hz), cards in the context (64 inputs and
// outputs over them). One pass each: the numbers are the counters; the time
// is the pass from start to stop (warm-up and NXK4_BENCH_SECONDS) and the
// analysis.
BENCHMARK(BM_InterruptToBufferSwitch)
    ->ArgNames({"size", "rate", "cards"})
    ->ArgsProduct({{32, 64, 128, 512}, {48000, 192000}, {1, 8}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
