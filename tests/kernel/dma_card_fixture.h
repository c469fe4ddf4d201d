#pragma once
// A card object on the card model for the DMA and channel-stream tests: the
// model plugged in with a stepped sample clock, its register window mapped,
// the clock sources and domain, the DMA adapter, the transport, the stereo
// group and its channels made as card creation makes them, and (unless
// asked otherwise) the DMA configured as a card start configures it.
//
// The interrupt is served by a small stand-in for the card's interrupt
// routine: on every raised line it reads the status register (which drops
// the line), sets the first-interrupt flag on the start marker and keeps the
// hardware position on a completed half.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "card.h"
#include "channel.h"
#include "clock.h"
#include "control/card_model.h"
#include "control/dma.h"
#include "dma.h"
#include "nt/driver.h"
#include "support/test_support.h"

namespace test {

struct DmaCardOptions {
    uint32_t firmware_channels = 256;  // the model's DMA channel count
    ULONG max_channels = 256;          // DmaMaxChannels of the settings record
    ULONG blocks = 16;
    ULONG alloc_step = 256;
    bool configure = true;  // DmaApplyConfig as a card start does
    TStartStopMode mode = _Autonom;
};

constexpr uint32_t kFixtureVector = 0x3C;

class DmaCard {
public:
    explicit DmaCard(DmaCardOptions options = {}) : model_(Parameters(options)), saved_globals_(g_DriverGlobals) {
        model_.AttachToPlatform(kFixtureVector);
        model_.SetInterruptSink([this](bool asserted) {
            if (asserted) ServeInterrupt();
        });
        PHYSICAL_ADDRESS window;
        window.QuadPart = LONGLONG(model_.RegisterWindowAddress());
        bar0_ = static_cast<PUCHAR>(MmMapIoSpace(window, kWindowBytes, MmNonCached));

        KeInitializeMutex(&globals_.DriverMutex, 0);
        g_DriverGlobals = &globals_;
        header_.Pdo = &pdo_;
        instance_.Header = &header_;
        instance_.Card = card;

        card->Kind = KindCard;
        card->Self = card;
        card->Instance = &instance_;
        card->CardLock = &lock_;
        card->MemoryCount = 1;
        card->MemoryBase[0] = bar0_;
        CardInitRegisters(card, bar0_);
        card->FirstEnableReg[DirectionInput] = InputEnableReg0;
        card->FirstEnableReg[DirectionOutput] = OutputEnableReg0;
        card->DmaMaxChannels = options.max_channels;
        card->Dma.ChannelCount = DmaDefaultChannelCount;
        if (card->Dma.ChannelCount > options.max_channels) card->Dma.ChannelCount = options.max_channels;

        InitClockSourceTable();
        clocks_ok_ = ClockSourcesCreate(card) != 0;
        card->Domain = ClockDomainCreate(card);
        if (clocks_ok_ && card->Domain) {
            // The oscillator as a measured, locked source of a 48 kHz class
            // card, so the domain selects it.
            ClockSource* internal = card->ClockSources[ClockInternal];
            internal->MinRate = 2400;
            internal->MaxRate = 82000;
            internal->LockState = ClockLocked;
            ClockDomainSetPreferred(card->Domain, ClockInternal, true);
        }

        adapter_made_ = DmaAdapterCreate(card) != 0;
        if (!adapter_made_) return;
        TransportCreate(card, card->Domain);
        if (card->Transport) card->Transport->StartStopMode = options.mode;
        StereoGroupCreate(card);
        channels_made_ = card->StereoGroup && ChannelsCreate(card, card->StereoGroup);

        pci_.DmaNumBlocks = options.blocks;
        pci_.DmaNumBlocksAllocStep = options.alloc_step;
        pci_.DmaMaxChannels = options.max_channels;
        if (options.configure) card->DmaConfigured = DmaApplyConfig(card, &pci_);
    }

    ~DmaCard() {
        model_.SetInterruptSink([](bool) {});
        StreamGroupRelease(&card->MultiGroup);
        StreamGroupRelease(&card->StereoGroup);
        InterlockedExchange(&card->Dma.ProcessViews, 0);
        DmaFreeCardBlocks(card);
        DmaAdapterRelease(card);
        TransportRelease(&card->Transport);
        ClockObjectsRelease(card);
        if (bar0_) MmUnmapIoSpace(bar0_, kWindowBytes);
        model_.DetachFromPlatform();
        g_DriverGlobals = saved_globals_;
    }
    DmaCard(const DmaCard&) = delete;
    DmaCard& operator=(const DmaCard&) = delete;

    bool Built() const { return clocks_ok_ && adapter_made_ && channels_made_; }
    bool AdapterMade() const { return adapter_made_; }

    sim::hw::CardModel& Model() { return model_; }
    TPciCfg& Pci() { return pci_; }
    DmaTransport* Transport() { return card->Transport; }
    Channel* Pair(ULONG direction, ULONG k) {
        StreamGroup* group = card->StereoGroup;
        return group && k < group->PairCount[direction] ? group->Pairs[direction][k] : nullptr;
    }
    Channel* Output(ULONG k) { return Pair(DirectionOutput, k); }
    Channel* Input(ULONG k) { return Pair(DirectionInput, k); }

    // The register as the card holds it (not the driver's shadow).
    ULONG CardRegister(ULONG reg) { return READ_REGISTER_ULONG(reinterpret_cast<PULONG>(bar0_ + 4 * reg)); }
    long Interrupts() const { return interrupts_.load(); }

    // The open request of an integer stereo stream with `bytes` per sample.
    static ChannelOpenRequest Stereo(ULONG bytes = 4, ULONG rate = 48000) {
        return ChannelOpenRequest{FormatTagPcm, 2, rate, bytes, 2 * bytes, 0};
    }

    std::unique_ptr<CardObject> card_storage{new CardObject()};
    CardObject* const card = card_storage.get();

private:
    static constexpr SIZE_T kWindowBytes = 0x10000;

    static sim::hw::CardModelParameters Parameters(const DmaCardOptions& options) {
        sim::hw::CardModelParameters parameters;
        parameters.dma_channel_count = options.firmware_channels;
        parameters.clock_mode = sim::hw::ClockMode::kStepped;
        parameters.dma_ready_delay_ns = 0;
        return parameters;
    }

    void ServeInterrupt() {
        const ULONG status = READ_REGISTER_ULONG(reinterpret_cast<PULONG>(bar0_));
        if (status & 0x4000) InterlockedExchange(&card->Dma.FirstInterrupt, 1);
        if (status & 0x0800) {
            // After half 0 the hardware plays half 1, and the other way round.
            const LONG half_samples = LONG(card->Dma.BlockCount * DmaSamplesPerBlock / 2);
            InterlockedExchange(&card->Dma.HardwarePosition, (status & 0x1000) ? 0 : half_samples);
        }
        ++interrupts_;
    }

    sim::hw::CardModel model_;
    PUCHAR bar0_ = nullptr;
    DriverGlobals globals_{};
    DriverGlobals* saved_globals_;
    DEVICE_OBJECT pdo_{};
    DeviceHeader header_{};
    CardInstance instance_{};
    CardSpinCell lock_{};
    TPciCfg pci_{};
    bool clocks_ok_ = false;
    bool adapter_made_ = false;
    bool channels_made_ = false;
    std::atomic<long> interrupts_{0};
};

}  // namespace test
