// One deferred pass of a started card whose 64 stereo pairs of each
// direction all carry a WDM stream, created through the port-class
// framework as an audio client creates them (the render and capture pins of
// every stereo filter, found by its device interface, 48 kHz 16-bit, run,
// with a client request queued on each), against the physical limit: a
// memcpy of every byte the pass moves, between the same buffers, timed in
// alternating rounds with the pass.
//
// The pass is CardDpc on this thread at DISPATCH_LEVEL with one switch
// pending, as CardIsr leaves it: the position snapshot, then per pair the
// driver's conversion between the card's ring and the stream's cyclic
// buffer and the miniport's Notify of the stream's service group, in which
// the port (as the real WaveCyclic port does in its service routine) reads
// the stream's position and copies the client's data between the client's
// buffer and the cyclic buffer. So each pair's half ring of audio is moved
// twice, and the memcpy moves it twice too, each copy with the bytes of its
// own side (output; an input runs the other way):
//   - the port's copy: the half's frames of the cyclic buffer (16-bit
//     stereo, 4 bytes a frame) from the client's request buffer;
//   - the conversion: the half ring of each side (a 32-bit word a sample)
//     from the same frames of the cyclic buffer.
// The figure is what the pass costs beyond the copies no implementation of
// it can leave out. The card runs in real time, but once the streams run
// its interrupt line no longer reaches the platform, so no interrupt or
// deferred procedure of its own runs meanwhile.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "card/card.h"
#include "channel/channel.h"
#include "channel/channel_ring.h"
#include "control/card_model.h"
#include "control/dpc.h"
#include "control/files.h"
#include "control/hw_bus.h"
#include "control/interrupts.h"
#include "control/pnp.h"
#include "control/registry.h"
#include "e2e/machine_fixture.h"
#include "goals.h"
#include "ksmedia.h"
#include "nt/driver/interrupt.h"
#include "nt/wdm/adapter.h"
#include "nt/wdm/subdevice.h"
#include "physical_limits.h"
#include "settings/registry.h"

namespace {

constexpr ULONG kPairs = 64;
constexpr ULONG kRate = 48000;
constexpr ULONG kBlockAlign = 4;            // 16-bit stereo
constexpr ULONG kRequestBytes = 64 * 1024;  // a client request: 16,384 frames
constexpr double kGoal = 1.5;               // pass time over memcpy time

std::vector<UCHAR> StereoFormat() {
    std::vector<UCHAR> bytes(sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX));
    const KSDATAFORMAT header{ULONG(bytes.size()),
                              0,
                              kBlockAlign,
                              0,
                              KSDATAFORMAT_TYPE_AUDIO,
                              KSDATAFORMAT_SUBTYPE_PCM,
                              KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
    const WAVEFORMATEX wave{WAVE_FORMAT_PCM, 2, kRate, kRate * kBlockAlign, kBlockAlign, 16, 0};
    std::memcpy(bytes.data(), &header, sizeof header);
    std::memcpy(bytes.data() + sizeof header, &wave, sizeof wave);
    return bytes;
}

std::u16string PinName(ULONG pin, const std::vector<UCHAR>& format) {
    KSPIN_CONNECT connect{};
    connect.Interface = {KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0};
    connect.Medium = {KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE, 0};
    connect.PinId = pin;
    connect.Priority = {KSPRIORITY_NORMAL, 1};
    std::vector<UCHAR> bytes((sizeof connect + format.size() + 1) / 2 * 2, 0);
    std::memcpy(bytes.data(), &connect, sizeof connect);
    std::memcpy(bytes.data() + sizeof connect, format.data(), format.size());
    std::u16string name = KSSTRING_Pin u"\\";
    name.append(reinterpret_cast<const char16_t*>(bytes.data()), bytes.size() / 2);
    return name;
}

NTSTATUS SetState(PFILE_OBJECT pin, KSSTATE state) {
    const KSPROPERTY property{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
    return sim::DeviceIoControlFile(pin, IOCTL_KS_PROPERTY, &property, sizeof property, &state, sizeof state, nullptr);
}

// How far the client's data reaches on the pin: the bytes the port moved
// between the client's buffers and the cyclic buffer since the stop, or
// ULLONG_MAX when the pin does not answer.
ULONGLONG ClientBytesMoved(PFILE_OBJECT pin) {
    const KSPROPERTY property{KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET};
    KSAUDIO_POSITION position{};
    const NTSTATUS status = sim::DeviceIoControlFile(pin, IOCTL_KS_PROPERTY, &property, sizeof property, &position,
                                                     sizeof position, nullptr);
    return status == STATUS_SUCCESS ? position.WriteOffset : ~0ULL;
}

// A stream request a client keeps in flight on a pin: sent without
// waiting, sent again (outside the timed rounds) once it completed.
class ClientRequest {
public:
    ClientRequest(PFILE_OBJECT pin, bool capture) : pin_(pin), capture_(capture), frames_(kRequestBytes, 0x11) {
        KeInitializeEvent(&done_, NotificationEvent, TRUE);
    }
    ~ClientRequest() { Wait(); }
    ClientRequest(const ClientRequest&) = delete;
    ClientRequest& operator=(const ClientRequest&) = delete;

    // Sends it again when the last one completed; false when it failed.
    bool Renew() {
        if (!KeReadStateEvent(&done_)) return true;
        if (sent_ && status_.Status != STATUS_SUCCESS) return false;
        header_ = {};
        header_.Size = sizeof header_;
        header_.Data = frames_.data();
        header_.FrameExtent = kRequestBytes;
        header_.DataUsed = capture_ ? 0 : kRequestBytes;
        KeResetEvent(&done_);
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pin_->DeviceObject);
        PIRP irp = IoBuildDeviceIoControlRequest(capture_ ? IOCTL_KS_READ_STREAM : IOCTL_KS_WRITE_STREAM, top, nullptr,
                                                 0, &header_, sizeof header_, FALSE, &done_, &status_);
        if (!irp) {
            ObDereferenceObject(top);
            KeSetEvent(&done_, IO_NO_INCREMENT, FALSE);
            return false;
        }
        irp->Tail.Overlay.OriginalFileObject = pin_;
        IoGetNextIrpStackLocation(irp)->FileObject = pin_;
        sent_ = true;
        IoCallDriver(top, irp);
        ObDereferenceObject(top);
        return true;
    }
    void Wait() {
        if (sent_) KeWaitForSingleObject(&done_, Executive, KernelMode, FALSE, nullptr);
    }
    UCHAR* Frames() { return frames_.data(); }

private:
    PFILE_OBJECT pin_;
    bool capture_;
    std::vector<UCHAR> frames_;
    KSSTREAM_HEADER header_{};
    KEVENT done_;
    IO_STATUS_BLOCK status_{};
    bool sent_ = false;
};

// A machine with one started card whose every stereo pair has a running
// render and capture stream, each with a client request in flight.
class StreamingCard {
public:
    const char* Start() {
        // No multichannel group: every pair is a stereo device.
        sim::RegSetDword(std::string(sim::Machine::kParametersKey) + "\\card0", "MultiChn0_Count", 0);
        if (m_.PlugAndStart() != STATUS_SUCCESS) return "the card did not start";
        instance_ = test::DriverMachine::InstanceNumbered(0);
        CardAdapter* adapter = CardAdapter::OfInstance(instance_);
        if (!adapter) return "no adapter";
        std::u16string device = sim::PciInstancePath(m_.machine.Slot(0));
        for (char16_t& c : device)
            if (c == u'\\') c = u'#';
        const std::vector<UCHAR> format = StereoFormat();
        for (ULONG pair = 0; pair < kPairs; ++pair) {
            CSubdevice* filter = adapter->StereoFilter(pair);
            if (!filter) return "a stereo filter is missing";
            const std::u16string link =
                u"\\??\\" + device + u"#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\" + filter->ReferenceString();
            PFILE_OBJECT file = nullptr;
            if (sim::OpenDeviceFile(link, &file) != STATUS_SUCCESS) {
                static std::string failure;
                failure = "the filter of pair " + std::to_string(pair) + " did not open";
                return failure.c_str();
            }
            files_.push_back(file);
            for (const auto& [pin, capture] : {std::pair{0u, false}, std::pair{2u, true}}) {
                PFILE_OBJECT opened = nullptr;
                if (sim::OpenRelatedDeviceFile(file, PinName(pin, format), &opened) != STATUS_SUCCESS)
                    return "a pin did not open";
                files_.push_back(opened);
                pins_.push_back(opened);
                if (SetState(opened, KSSTATE_RUN) != STATUS_SUCCESS) return "a pin did not run";
                requests_.push_back(std::make_unique<ClientRequest>(opened, capture));
            }
        }
        // Each pair's render pin feeds its output, its capture pin reads
        // its input.
        for (ULONG direction : {DirectionOutput, DirectionInput})
            for (ULONG pair = 0; pair < kPairs; ++pair) {
                Channel* channel = CardGetChannel(instance_->Card, direction, pair);
                if (!channel || !channel->WdmStream || !channel->Prepared) return "a pair does not stream";
                if (ChannelRingLength(channel) % 2 ||
                    ChannelRingLength(channel) / 2 * kBlockAlign > channel->ClientSize)
                    return "a half ring does not fit the cyclic buffer";
                channels_.push_back(channel);
                request_of_.push_back(requests_[2 * pair + (direction == DirectionInput)]->Frames());
                pin_of_.push_back(pins_[2 * pair + (direction == DirectionInput)]);
            }
        request_offset_ = 0;
        if (!Renew()) return "a client request failed";
        // From here the passes are the benchmark's: the card's line drops
        // at the platform and rises no more.
        sim::hw::CardModel& model = m_.machine.Card(0);
        uint8_t line = 0;
        model.ReadConfig(0x3C, &line, 1);
        vector_ = line;
        model.SetInterruptSink([vector = vector_](bool asserted) {
            if (!asserted) sim::hw::SetInterruptLine(vector, false);
        });
        sim::hw::SetInterruptLine(vector_, false);
        if (!sim::WaitInterruptIdle(vector_) || !sim::FlushDpcs()) return "the card's interrupt did not go idle";
        muted_ = true;
        return nullptr;
    }

    ~StreamingCard() {
        if (muted_)
            m_.machine.Card(0).SetInterruptSink(
                [vector = vector_](bool asserted) { sim::hw::SetInterruptLine(vector, asserted); });
        // Stopping ends the requests in flight; then the files close.
        for (PFILE_OBJECT pin : pins_) SetState(pin, KSSTATE_STOP);
        requests_.clear();
        while (!files_.empty()) {
            sim::CloseDeviceFile(files_.back());
            files_.pop_back();
        }
    }

    bool Renew() {
        for (auto& request : requests_)
            if (!request->Renew()) return false;
        return true;
    }

    void Pass() {
        InterlockedExchange(&instance_->Card->Irq.PendingSwitches, 1);
        KIRQL previous;
        KeRaiseIrql(DISPATCH_LEVEL, &previous);
        CardDpc(&instance_->CardDpc, instance_->Header ? instance_->Header->Pdo : nullptr, nullptr, instance_);
        KeLowerIrql(previous);
    }

    // Every byte a pass moves, copied by memcpy between the same buffers
    // (`half` 0 or 1, the ring's half): for each pair, the port's copy of
    // the half's frames between the client's request buffer and the cyclic
    // buffer at the pair's cursor, and the conversion's half ring of each
    // side from or to those frames of the cyclic buffer.
    void Memcpy(ULONG half) {
        for (size_t i = 0; i < channels_.size(); ++i) {
            Channel* channel = channels_[i];
            const ULONG length = ChannelRingLength(channel);
            const size_t side_bytes = size_t(length / 2) * sizeof(ULONG);
            const size_t client_bytes = size_t(length / 2) * kBlockAlign;
            PULONG left = channel->RingAddress + half * (length / 2);
            PULONG right = left + length;
            PUCHAR cyclic = channel->ClientCursor;
            if (cyclic < channel->ClientBase || cyclic + client_bytes > channel->ClientBase + channel->ClientSize)
                cyclic = channel->ClientBase;
            PUCHAR request = request_of_[i] + request_offset_;
            if (channel->Direction == DirectionOutput) {
                std::memcpy(cyclic, request, client_bytes);
                benchmark::ClobberMemory();
                std::memcpy(left, cyclic, side_bytes);
                std::memcpy(right, cyclic, side_bytes);
            } else {
                // Both sides go to the same frames: the barrier keeps the
                // first copy from being dropped as overwritten.
                std::memcpy(cyclic, left, side_bytes);
                benchmark::ClobberMemory();
                std::memcpy(cyclic, right, side_bytes);
                benchmark::ClobberMemory();
                std::memcpy(request, cyclic, client_bytes);
            }
        }
        benchmark::ClobberMemory();
        // The client's data moves on through its request, as the port's
        // copy does.
        const size_t step = size_t(ChannelRingLength(channels_.front()) / 2) * kBlockAlign;
        request_offset_ = request_offset_ + 2 * step > kRequestBytes ? 0 : request_offset_ + step;
    }

    // True when a pass moved every pair's cyclic-buffer cursor by half a
    // ring's frames and the port moved as many bytes of the client's data:
    // the conversion and the port's copy ran on every stream.
    bool EveryPairMoves() {
        std::vector<size_t> before;
        std::vector<ULONGLONG> moved;
        for (size_t i = 0; i < channels_.size(); ++i) {
            before.push_back(size_t(channels_[i]->ClientCursor - channels_[i]->ClientBase));
            moved.push_back(ClientBytesMoved(pin_of_[i]));
        }
        Pass();
        for (size_t i = 0; i < channels_.size(); ++i) {
            Channel* channel = channels_[i];
            const size_t step = size_t(ChannelRingLength(channel) / 2) * kBlockAlign;
            const size_t now = size_t(channel->ClientCursor - channel->ClientBase);
            if (now != (before[i] + step) % channel->ClientSize) return false;
            if (moved[i] == ~0ULL || ClientBytesMoved(pin_of_[i]) != moved[i] + step) return false;
        }
        return true;
    }

    // The bytes of both copies: a ring's two half sides and the half's
    // client frames, per pair.
    size_t BytesPerPass() const {
        size_t bytes = 0;
        for (Channel* channel : channels_)
            bytes += size_t(ChannelRingLength(channel)) * sizeof(ULONG) +
                     size_t(ChannelRingLength(channel) / 2) * kBlockAlign;
        return bytes;
    }
    LONG Passes() const { return instance_->Card->Irq.DpcPasses; }

private:
    test::DriverMachine m_;
    CardInstance* instance_ = nullptr;
    std::vector<PFILE_OBJECT> files_;  // filters and pins, in opening order
    std::vector<PFILE_OBJECT> pins_;
    std::vector<std::unique_ptr<ClientRequest>> requests_;
    std::vector<Channel*> channels_;    // outputs, then inputs
    std::vector<UCHAR*> request_of_;    // the client request buffer of each of channels_
    std::vector<PFILE_OBJECT> pin_of_;  // the pin of each of channels_
    size_t request_offset_ = 0;         // where the memcpy's next client bytes lie in each
    uint32_t vector_ = 0;
    bool muted_ = false;
};

void BM_WdmStreamsPass(benchmark::State& state) {
    StreamingCard card;
    if (const char* failure = card.Start()) return state.SkipWithError(failure);
    // The inputs' first pass copies less (they read behind the hardware).
    card.Pass();
    if (!card.EveryPairMoves())
        return state.SkipWithError("a pass did not move half a ring through every stream's port and ring");
    const LONG passes = card.Passes();
    bench::Alternation timing;
    ULONG half = 0;
    for (auto _ : state) {
        const double before = timing.figure_ns;
        timing.Round([&] { card.Pass(); },
                     [&] {
                         card.Memcpy(half);
                         half ^= 1;
                     });
        state.SetIterationTime((timing.figure_ns - before) * 1e-9);
        // The client keeps its requests in flight, outside the timing.
        state.PauseTiming();
        const bool renewed = card.Renew();
        state.ResumeTiming();
        if (!renewed) return state.SkipWithError("a client request failed");
    }
    const double rounds = double(state.iterations());
    if (card.Passes() - passes != LONG(rounds)) return state.SkipWithError("a pass was not served");
    state.SetBytesProcessed(int64_t(rounds * double(card.BytesPerPass())));
    state.counters["pass_ns"] = timing.figure_ns / rounds;
    state.counters["memcpy_ns"] = timing.baseline_ns / rounds;
    bench::GoalAtMost(state, "ratio_to_memcpy", timing.TimeRatio(), kGoal);
}
BENCHMARK(BM_WdmStreamsPass)->Unit(benchmark::kMicrosecond)->UseManualTime();

}  // namespace
