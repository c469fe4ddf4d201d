// The card as a whole: construction, its part in the sample clock's steps,
// signals, faults and what tests observe.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "card.h"
#include "control/time.h"

namespace sim::hw::k4 {

namespace {
// A MADI port number from outside: 0 or 1.
uint32_t Port(MadiPort port) {
    if (port >= kMadiPortCount) throw std::out_of_range("Nixora K4 model: MADI port");
    return port;
}

bool PowerOfTwo(uint32_t value) { return value && !(value & (value - 1)); }

const CardModelParameters& Checked(const CardModelParameters& parameters) {
    if (!PowerOfTwo(parameters.dma_channel_count) || parameters.dma_channel_count < 2 ||
        parameters.dma_channel_count > kRecordChannelCount + kPlaybackChannelCount)
        throw std::invalid_argument("Nixora K4 model: DMA channel count must be a power of two, 2..256");
    return parameters;
}
}  // namespace

Card::Card(const CardModelParameters& parameters)
    : parameters_(Checked(parameters)),
      registers_(parameters.second_window),
      pci_(parameters),
      clocking_(parameters, registers_, inputs_, faults_),
      dma_(parameters, registers_, faults_),
      midi_(parameters),
      flash_(parameters),
      onboard_(parameters, inputs_, clocking_),
      spi_(parameters, registers_,
           [this](uint32_t chip_select) -> SpiSlave* {
               // Only running on-board devices answer; the flash is always there.
               if (chip_select == kFlashChipSelect) return &flash_;
               if (chip_select == kMadiDeviceChipSelect && onboard_.Running()) return &onboard_.MadiDevice();
               return nullptr;
           }),
      fpga_build_(parameters.fpga_build),
      clock_(parameters.clock ? parameters.clock : std::make_shared<SampleClock>(parameters.clock_mode)),
      sync_bus_(parameters.sync_bus ? parameters.sync_bus : MakeSyncBus()) {
    if (parameters.sync_bus && !parameters.clock)
        throw std::invalid_argument("Nixora K4 model: cards on one sync bus share their sample clock");
    ResetOutputStage();
    clock_->Attach(this);
}

Card::~Card() {
    clock_->Detach(this);  // no step runs through the card from here on
    sync_bus_->Leave(this);
    DetachFromPlatform();
}

uint32_t Card::ReadConfig(uint32_t offset, void* buffer, uint32_t length) {
    std::lock_guard lock(lock_);
    if (Offline()) {
        // A function that left the bus (or the link, while its FPGA reloads)
        // answers configuration reads with all ones.
        uint32_t count = offset < kPciConfigSpaceBytes ? std::min(length, kPciConfigSpaceBytes - offset) : 0;
        std::memset(buffer, 0xFF, count);
        return count;
    }
    return pci_.Read(offset, buffer, length);
}

uint32_t Card::WriteConfig(uint32_t offset, const void* buffer, uint32_t length) {
    uint32_t count;
    {
        std::lock_guard lock(lock_);
        if (Offline()) return offset < kPciConfigSpaceBytes ? std::min(length, kPciConfigSpaceBytes - offset) : 0;
        CheckBarWrite(offset, buffer, length);
        count = pci_.Write(offset, buffer, length);
    }
    UpdateLine();  // the command register's INTx disable gates the line
    return count;
}

// --- sample clock ---------------------------------------------------------

uint32_t Card::SampleRate() const {
    std::lock_guard lock(lock_);
    return Offline() ? 0 : clocking_.SampleRateHz();
}

uint64_t Card::RunSamples(uint64_t frames) { return clock_->RunSamples(frames); }

uint64_t Card::RunUntilInterrupts(uint64_t count, uint64_t max_frames) {
    auto completed = [this] {
        std::lock_guard lock(lock_);
        return dma_.Statistics().block_interrupts;
    };
    uint64_t first = completed();
    clock_->RunUntil([&] { return completed() - first >= count; }, max_frames);
    return completed() - first;
}

// The engine samples its run bit here, at the frame boundary a step starts on.
uint64_t Card::FramesToNextEvent() {
    std::lock_guard lock(lock_);
    const uint64_t now = NowNs();
    if (Offline()) {
        if (on_sync_bus_) sync_bus_->Poll(this, false, false, clock_->FramesMoved());
        on_sync_bus_ = start_held_ = false;
        return UINT64_MAX;
    }
    // A held start is looked at again every block.
    if (HoldStartForSyncBus(now)) return kSamplesPerBlock;
    RefreshEngine(now);
    return dma_.FramesToBoundary();
}

bool Card::HoldStartForSyncBus(uint64_t now_ns) {
    const bool start_mode = registers_.Written(kSyncBusControl) & kSyncBusStart;
    start_held_ = false;
    if (!start_mode && !on_sync_bus_) return false;
    on_sync_bus_ = start_mode;
    const bool holding =
        start_mode && !dma_.Running() && (registers_.Written(kDmaControl) & kDmaRun) && dma_.Ready(now_ns);
    const bool go = sync_bus_->Poll(this, start_mode, holding, clock_->FramesMoved());
    start_held_ = holding && !go;
    return start_held_;
}

void Card::RefreshEngine(uint64_t now_ns) {
    const bool was_running = dma_.Running();
    dma_.Refresh(now_ns);
    if (was_running || !dma_.Running()) return;
    start_frame_ = clock_->FramesMoved();
    if (on_sync_bus_) sync_bus_->Started(this);
}

void Card::PublishRate() {
    uint32_t rate = Offline() ? 0 : clocking_.SampleRateHz();
    for (uint32_t port = 0; port < kMadiPortCount; ++port) {
        outputs_[port].PublishRate(rate);
        outputs_[port].PublishFrameFormat(onboard_.MadiDevice().SenderFrameFormat(port));
    }
}

// Phase one of a step: what the card plays. Playback channel q (q < 128)
// plays DMA channel C/2 + q when the firmware has it, silence otherwise;
// the output stage makes the outputs' channels of them. Blocks are made
// only where something reads them: the outputs something listens to, the
// playback block for those and for DMA loopback.
void Card::Transmit(uint64_t frames) {
    std::lock_guard lock(lock_);
    step_frames_ = frames;
    played_ = false;
    if (Offline()) {
        ZeroBlock(playback_, size_t(kPlaybackChannelCount) * frames);  // a loopback in this step records silence
        played_ = true;
        return;
    }
    frames_ += frames;
    RouteOutputs(frames);
    PublishRate();
    for (uint32_t port = 0; port < kMadiPortCount; ++port)
        if (outputs_[port].HasListeners())
            outputs_[port].Transmit(&outputs_block_[size_t(port) * kMadiChannelsPerPort * frames], frames);
}

// Phase two: what the card records. Record channel r comes from MADI input
// r / 64, channel r mod 64, or with DMA loopback from playback channel r.
// The engine still plays the half this step played (it only moves in
// Record), so a playback block made here is the one Transmit would have made.
void Card::Receive(uint64_t frames) {
    bool interrupt = false;
    {
        std::lock_guard lock(lock_);
        if (Offline() || frames != step_frames_) return;
        record_.resize(size_t(kRecordChannelCount) * frames);  // every word is written below
        for (uint32_t port = 0; port < kMadiPortCount; ++port)
            inputs_[port].Receive(&record_[size_t(port) * kMadiChannelsPerPort * frames], frames);
        const bool loopback = registers_.Written(kDmaMode) & kDmaModeLoopback;
        interrupt = dma_.Record(frames, loopback ? PlaybackBlock() : record_.data());
        KeepInputs(frames);  // hands record_ to the line
    }
    if (interrupt) UpdateLine();
}

// --- signals --------------------------------------------------------------

void Card::PlugMadiInput(MadiPort input, MadiGenerator generator) {
    std::lock_guard lock(lock_);
    inputs_[Port(input)].Plug(std::move(generator));
    PublishRate();
}

void Card::PlugMadiInput(MadiPort input, std::shared_ptr<MadiLink> link) {
    std::lock_guard lock(lock_);
    inputs_[Port(input)].Plug(std::move(link));
    PublishRate();
}

void Card::UnplugMadiInput(MadiPort input) {
    std::lock_guard lock(lock_);
    inputs_[Port(input)].Unplug();
    PublishRate();
}

void Card::ConnectMadiOutput(MadiPort output, std::shared_ptr<MadiLink> link) {
    std::lock_guard lock(lock_);
    link->frame_format = onboard_.MadiDevice().SenderFrameFormat(Port(output));
    outputs_[Port(output)].Connect(std::move(link), Offline() ? 0 : clocking_.SampleRateHz());
}

void Card::CaptureMadiOutput(MadiPort output, std::shared_ptr<MadiCapture> capture) {
    std::lock_guard lock(lock_);
    outputs_[Port(output)].AddCapture(std::move(capture));
}

void Card::ReleaseMadiCapture(MadiPort output, const std::shared_ptr<MadiCapture>& capture) {
    std::lock_guard lock(lock_);
    outputs_[Port(output)].RemoveCapture(capture);
}

bool Card::MadiInputLocked(MadiPort input) const {
    std::lock_guard lock(lock_);
    return inputs_[Port(input)].Locked();
}

uint32_t Card::MadiInputRateHz(MadiPort input) const {
    std::lock_guard lock(lock_);
    return inputs_[Port(input)].RateHz();
}

void Card::PlugClockInput(void (Clocking::*plug)(uint32_t), uint32_t hz) {
    std::lock_guard lock(lock_);
    (clocking_.*plug)(hz);
    PublishRate();
}

void Card::MidiInputSend(uint32_t port, const std::vector<uint8_t>& bytes) {
    if (port >= kMidiPortCount) throw std::out_of_range("Nixora K4 model: MIDI port");
    std::lock_guard lock(lock_);
    midi_.Send(port, bytes);
}

std::vector<uint8_t> Card::MidiOutputTake(uint32_t port) {
    if (port >= kMidiPortCount) throw std::out_of_range("Nixora K4 model: MIDI port");
    std::lock_guard lock(lock_);
    return midi_.Take(port, NowNs());
}

// --- faults ---------------------------------------------------------------

void Card::SetFault(CardFault fault, bool active) {
    {
        std::lock_guard lock(lock_);
        faults_.Set(fault, active);
        if (fault == CardFault::kRemoved && active) dma_.Halt();
        PublishRate();
    }
    UpdateLine();
}

void Card::SetHardwareErrorBits(uint32_t bits) {
    std::lock_guard lock(lock_);
    faults_.SetErrorBits(bits);
}

bool Card::FaultActive(CardFault fault) const {
    std::lock_guard lock(lock_);
    return faults_.Active(fault);
}

void Card::ClearFaults() {
    {
        std::lock_guard lock(lock_);
        faults_.Clear();
        std::fill(std::begin(bus_faults_), std::end(bus_faults_), false);
        spi_.SetNeverIdle(false);
        flash_.ClearFaults();
        PublishRate();
    }
    UpdateLine();
}

CardStatistics Card::Statistics() const {
    CardStatistics statistics;
    {
        std::lock_guard line(line_mutex_);  // before the card's lock: UpdateLine nests them this way
        statistics.line_raises = line_raises_;
    }
    std::lock_guard lock(lock_);
    const auto& counts = dma_.Statistics();
    statistics.frames = frames_;
    statistics.block_interrupts = counts.block_interrupts;
    statistics.start_markers = counts.start_markers;
    statistics.dma_bus_errors = counts.bus_errors;
    statistics.dma_starts = counts.starts;
    statistics.dma_running = dma_.Running();
    statistics.ring_position = dma_.RingPosition();
    statistics.dma_start_frame = start_frame_;
    statistics.dma_start_held = start_held_;
    statistics.fpga_reloads = reloads_;
    return statistics;
}

}  // namespace sim::hw::k4

namespace sim::hw::k4 {

// --- serial bus and its devices -------------------------------------------

void Card::SetBusFault(BusFault fault, bool active) {
    std::lock_guard lock(lock_);
    spi_.Advance(NowNs());  // what was under way happened before the fault
    bus_faults_[size_t(fault)] = active;
    if (fault == BusFault::kSerialBusNeverIdle)
        spi_.SetNeverIdle(active);
    else
        flash_.SetFault(fault, active);
}

bool Card::BusFaultActive(BusFault fault) const {
    std::lock_guard lock(lock_);
    return bus_faults_[size_t(fault)];
}

SerialBusStatistics Card::SerialBus() const {
    std::lock_guard lock(lock_);
    return spi_.Statistics();
}

bool Card::OnboardDevicesRunning() const {
    std::lock_guard lock(lock_);
    return onboard_.Running();
}

uint8_t Card::MadiDeviceRegister(uint8_t reg) const {
    std::lock_guard lock(lock_);
    return onboard_.MadiDevice().Register(reg);
}

std::vector<uint8_t> Card::ReadFlash(uint64_t offset, uint64_t length) {
    std::lock_guard lock(lock_);
    spi_.Advance(NowNs());
    return flash_.Read(offset, length);
}

void Card::WriteFlash(uint64_t offset, const std::vector<uint8_t>& bytes) {
    std::lock_guard lock(lock_);
    spi_.Advance(NowNs());
    flash_.Write(offset, bytes);
}

FlashStatistics Card::Flash() {
    std::lock_guard lock(lock_);
    uint64_t now = NowNs();
    spi_.Advance(now);
    return flash_.Statistics(now);
}

}  // namespace sim::hw::k4
