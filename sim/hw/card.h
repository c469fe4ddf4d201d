#pragma once
// The Nixora K4 card: one lock over the register file and every hardware
// part. The public face is sim::hw::CardModel (control/card_model.h); this
// is what it forwards to.
//
// Lock order: SampleClock's run mutex -> the card's lock -> a MADI link's
// mutex (leaf). The card's lock is never held while the interrupt sink
// runs, nor while the clock is stepped.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "clocking.h"
#include "control/card_model.h"
#include "dma_engine.h"
#include "faults.h"
#include "flash_chip.h"
#include "madi_ports.h"
#include "nt/host_priority.h"
#include "midi_ports.h"
#include "onboard_devices.h"
#include "output_stage.h"
#include "pci_function.h"
#include "register_file.h"
#include "spi_controller.h"
#include "sync_bus.h"

namespace sim::hw::k4 {

// Named in the control interface only as what a CardModel holds: the card's
// members stay inside the library.
class __attribute__((visibility("hidden"))) Card : public SampleClock::Client {
public:
    explicit Card(const CardModelParameters& parameters);
    ~Card() override;

    const CardModelParameters& Parameters() const { return parameters_; }

    // Windows and configuration space (register_access.cpp, card.cpp).
    uint32_t ReadWindow(uint64_t offset);
    void WriteWindow(uint64_t offset, uint32_t value);
    uint32_t ReadSecondWindow(uint64_t offset);
    void WriteSecondWindow(uint64_t offset, uint32_t value);
    uint32_t ReadConfig(uint32_t offset, void* buffer, uint32_t length);
    uint32_t WriteConfig(uint32_t offset, const void* buffer, uint32_t length);
    MmioDevice& RegisterWindow() { return register_window_; }
    MmioDevice* SecondWindow() { return registers_.HasSecondWindow() ? &second_window_ : nullptr; }

    // The platform and the interrupt line (interrupt_line.cpp).
    void AttachToPlatform(uint32_t interrupt_vector);
    void DetachFromPlatform();
    uint64_t WindowAddress(unsigned bar) const;
    void SetInterruptSink(std::function<void(bool)> sink);
    bool InterruptAsserted() const;

    // Sample clock.
    SampleClock& Clock() { return *clock_; }
    uint64_t RunSamples(uint64_t frames);
    uint64_t RunUntilInterrupts(uint64_t count, uint64_t max_frames);
    uint32_t SampleRate() const;

    // SampleClock::Client.
    uint32_t SampleRateHz() override { return SampleRate(); }
    uint64_t FramesToNextEvent() override;
    void Transmit(uint64_t frames) override;
    void Receive(uint64_t frames) override;

    // Signals.
    void PlugMadiInput(MadiPort input, MadiGenerator generator);
    void PlugMadiInput(MadiPort input, std::shared_ptr<MadiLink> link);
    void UnplugMadiInput(MadiPort input);
    void ConnectMadiOutput(MadiPort output, std::shared_ptr<MadiLink> link);
    void CaptureMadiOutput(MadiPort output, std::shared_ptr<MadiCapture> capture);
    void ReleaseMadiCapture(MadiPort output, const std::shared_ptr<MadiCapture>& capture);
    bool MadiInputLocked(MadiPort input) const;
    uint32_t MadiInputRateHz(MadiPort input) const;
    void PlugClockInput(void (Clocking::*plug)(uint32_t), uint32_t hz);

    void MidiInputSend(uint32_t port, const std::vector<uint8_t>& bytes);
    std::vector<uint8_t> MidiOutputTake(uint32_t port);

    void SetFault(CardFault fault, bool active);
    void SetHardwareErrorBits(uint32_t bits);
    bool FaultActive(CardFault fault) const;
    void ClearFaults();

    CardStatistics Statistics() const;
    bool FpgaReloading() const;  // fpga_reload.cpp

    // Serial bus and its devices (card.cpp).
    void SetBusFault(BusFault fault, bool active);
    bool BusFaultActive(BusFault fault) const;
    SerialBusStatistics SerialBus() const;
    bool OnboardDevicesRunning() const;
    uint8_t MadiDeviceRegister(uint8_t reg) const;
    uint64_t FlashBytes() const { return flash_.Bytes(); }
    std::vector<uint8_t> ReadFlash(uint64_t offset, uint64_t length);
    void WriteFlash(uint64_t offset, const std::vector<uint8_t>& bytes);
    FlashStatistics Flash();

private:
    class Window : public MmioDevice {
    public:
        Window(Card& card, unsigned bar) : card_(card), bar_(bar) {}
        uint32_t Read32(uint64_t offset) override;
        void Write32(uint64_t offset, uint32_t value) override;

    private:
        Card& card_;
        const unsigned bar_;
    };

    // Lock held.
    uint32_t ReadRegister(uint32_t reg, uint64_t now_ns);
    void WriteRegister(uint32_t reg, uint32_t value, uint64_t now_ns);
    bool Removed() const { return faults_.Active(CardFault::kRemoved); }
    // The FPGA reload (fpga_reload.cpp). Offline() while the card answers
    // nothing: removed, or reloading; Decoding(bar) while the window's BAR
    // holds the address it is attached at (always before it is attached).
    void StartReload(uint64_t now_ns);
    bool Reloading() const;
    bool Offline() const { return Removed() || Reloading(); }
    bool Decoding(unsigned bar) const;
    // Fails loudly, before anything changes, when a configuration write
    // would move an attached window's BAR.
    void CheckBarWrite(uint32_t offset, const void* buffer, uint32_t length) const;
    void PublishRate();                  // the card's rate to the cables of its outputs
    void RouteOutputs(uint64_t frames);  // playback_ -> outputs_block_ (output_stage.cpp)
    void KeepInputs(uint64_t frames);    // record_ as received -> the output stage
    const uint32_t* PlaybackBlock();     // the step's playback_, played on first use
    void ResetOutputStage();             // the mixer words' power-up values
    bool LineWanted() const;
    // At a frame boundary: whether the engine's start waits for the sync
    // bus's start line (then it is not refreshed); notes a start.
    bool HoldStartForSyncBus(uint64_t now_ns);
    void RefreshEngine(uint64_t now_ns);
    // No lock held: brings the line (and the sink) to what the card wants.
    void UpdateLine();

    const CardModelParameters parameters_;
    mutable nt::PriorityInheritingMutex lock_;  // the clock thread, in the host's real-time class, takes it
    RegisterFile registers_;
    FaultTable faults_;
    PciFunction pci_;
    MadiInput inputs_[kMadiPortCount];
    MadiOutput outputs_[kMadiPortCount];
    Clocking clocking_;
    DmaEngine dma_;
    MidiPorts midi_;
    FlashChip flash_;
    OnboardDevices onboard_;
    SpiController spi_;  // after the devices it reaches
    bool bus_faults_[std::size(kBusFaults)] = {};
    uint64_t frames_ = 0;

    // The FPGA's build (register 63; its revision is configuration byte
    // 0x08) and the reload under way: the new state is in place when it
    // begins, unseen until it ends.
    uint32_t fpga_build_;
    mutable bool reloading_ = false;  // dropped once seen ended
    uint64_t reload_end_ns_ = 0;
    uint64_t reloads_ = 0;

    // Blocks of one step, channel-major: 128 channels x step frames.
    std::vector<uint32_t> playback_;  // what each playback channel plays from DMA
    std::vector<uint32_t> outputs_block_;
    std::vector<uint32_t> record_;
    MixerInputLine input_line_{kRecordChannelCount};  // inputs on their way to the output stage
    uint64_t step_frames_ = 0;
    bool played_ = false;  // playback_ holds this step's block

    // The line: updated by whichever thread finds it out of date; a thread
    // that finds an update running leaves it a note to look again.
    mutable nt::PriorityInheritingMutex line_mutex_;
    std::function<void(bool)> sink_;
    bool line_updating_ = false;
    bool line_dirty_ = false;
    bool line_reported_ = false;
    uint64_t line_raises_ = 0;
    // Under lock_: a register access left the line down since the last
    // update looked. An update that finds it up again reports the fall and
    // the rise, so a fall handed to another thread is not lost when a new
    // cause latches before that thread looks.
    bool line_dropped_ = false;

    Window register_window_{*this, 0};
    Window second_window_{*this, 1};
    bool attached_ = false;
    uint64_t window_address_[2] = {0, 0};

    std::shared_ptr<SampleClock> clock_;  // ~Card detaches from it first
    std::shared_ptr<SyncBusLine> sync_bus_;
    bool on_sync_bus_ = false;  // its start bit was seen set: the line knows the card
    bool start_held_ = false;
    uint64_t start_frame_ = 0;
};

}  // namespace sim::hw::k4
