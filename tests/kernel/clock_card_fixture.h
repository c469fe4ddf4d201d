#pragma once
// A card object on the card model for the clock, interrupt and timer tests:
// the model plugged in with a stepped sample clock, both register windows
// mapped, the clock sources and domain made as card creation makes them, the
// card's clock mutex and spin cell, and a card instance (with its device
// header, physical device object and prepared DPC) that is the only entry
// of the driver's instance list. The settings record starts as the
// defaults; Apply() carries it into the card.
#include <gtest/gtest.h>

#include <memory>

#include "card.h"
#include "clock.h"
#include "clock_measure.h"
#include "clock_rate.h"
#include "control/card_model.h"
#include "control/devicechange.h"
#include "control/dpc.h"
#include "dma.h"
#include "nt/driver.h"
#include "nt/interrupt.h"
#include "nt/timer.h"
#include "os.h"
#include "settings.h"
#include "support/test_support.h"

namespace test {

constexpr uint32_t kClockCardVector = 0x3D;

class ClockCard {
public:
    explicit ClockCard(uint32_t vector = kClockCardVector, DriverGlobals* shared_globals = nullptr)
        : model_(Parameters()), vector_(vector), saved_globals_(g_DriverGlobals) {
        model_.AttachToPlatform(vector_);
        bar0_ = Map(model_.RegisterWindowAddress(), kWindowBytes);
        if (model_.SecondWindow()) bar1_ = Map(model_.SecondWindowAddress(), kSecondWindowBytes);

        globals = shared_globals ? shared_globals : &own_globals_;
        if (!shared_globals) {
            globals->TimerIntervalUs = 500;
            globals->TimerList = ListCreate(sizeof(TimerListItem));
            PeriodicTimerInit(globals);
        }
        instance.Next = globals->CardInstances;
        globals->CardInstances = &instance;
        g_DriverGlobals = globals;

        header.Pdo = &pdo;
        KeInitializeDpc(&header.CardDpc, CardDpc, &pdo);
        instance.Header = &header;
        instance.Card = card;

        card->Kind = KindCard;
        card->Self = card;
        card->Instance = &instance;
        card->CardLock = &cell_;
        card->ProductInfo = &product;
        card->MemoryCount = bar1_ ? 2 : 1;
        card->MemoryBase[0] = bar0_;
        card->MemoryBase[1] = bar1_;
        CardInitRegisters(card, bar0_);
        card->FirstEnableReg[0] = InputEnableReg0;
        card->FirstEnableReg[1] = OutputEnableReg0;
        card->Dma.ChannelCount = 256;
        card->ClockMutex = OsMutexCreate();
        card->DmaConfigured = 1;

        InitClockSourceTable();
        sources_made_ = ClockSourcesCreate(card) != 0;
        card->Domain = ClockDomainCreate(card);

        SettingsFillDefaults();
        config = SettingsDefaults;
    }

    ~ClockCard() {
        if (instance.Interrupt) IoDisconnectInterrupt(instance.Interrupt);
        instance.Interrupt = nullptr;
        sim::FlushDpcs();
        sim::FlushDeviceChangeReports();  // they name this card's physical device object
        if (dma_made_) {
            DmaFreeCardBlocks(card);
            DmaAdapterRelease(card);
        }
        ClockObjectsRelease(card);
        OsMutexFree(&card->ClockMutex);
        if (bar1_) MmUnmapIoSpace(bar1_, kSecondWindowBytes);
        if (bar0_) MmUnmapIoSpace(bar0_, kWindowBytes);
        model_.DetachFromPlatform();
        for (CardInstance** link = &globals->CardInstances; *link; link = &(*link)->Next)
            if (*link == &instance) {
                *link = instance.Next;
                break;
            }
        if (globals == &own_globals_) {
            KeCancelTimer(&own_globals_.Timer);
            sim::FlushDpcs();
            while (PVOID item = ListFirst(own_globals_.TimerList)) ListReleaseItem(own_globals_.TimerList, item);
            ListDestroy(&own_globals_.TimerList);
        }
        g_DriverGlobals = saved_globals_;
    }
    ClockCard(const ClockCard&) = delete;
    ClockCard& operator=(const ClockCard&) = delete;

    // The DMA adapter and a block area of `blocks` blocks, as a card start
    // configures them. The engine stays stopped and interrupts disabled.
    bool ConfigureDma(ULONG blocks = 16) {
        dma_made_ = DmaAdapterCreate(card) != 0;
        pci_.DmaNumBlocks = blocks;
        pci_.DmaNumBlocksAllocStep = 16;
        pci_.DmaMaxChannels = card->Dma.ChannelCount;
        return dma_made_ && DmaApplyConfig(card, &pci_) != 0;
    }

    bool Built() const { return bar0_ && sources_made_ && card->Domain; }
    sim::hw::CardModel& Model() { return model_; }
    uint32_t Vector() const { return vector_; }

    ClockSource* Source(ULONG id) { return card->ClockSources[id]; }
    ClockDomain* Domain() { return card->Domain; }
    void Apply() { CardApplyClockSettings(card, &config); }

    // The register as the card holds it (not the driver's shadow).
    ULONG CardRegister(ULONG reg) { return READ_REGISTER_ULONG(reinterpret_cast<PULONG>(bar0_ + 4 * reg)); }

    // One supervision round for a source: start its measurement, wait for
    // the counter (at most its 3 ms window), poll.
    ULONG Poll(ULONG id) {
        ClockSource* source = Source(id);
        const ClockMeasureRoutines& routines = card->Measure[id];
        if (routines.Start) {
            routines.Start(card, source);
            while (!routines.Read(card, source)) OsDelayMs(1);
        }
        return source->Poll(source, 1);
    }
    void Poll(ULONG id, int times) {
        for (int i = 0; i < times; ++i) Poll(id);
    }

    std::unique_ptr<CardObject> card_storage{new CardObject()};
    CardObject* const card = card_storage.get();
    TCardConfig config{};
    PRODUCT_INFO product{};
    DEVICE_OBJECT pdo{};
    DeviceHeader header{};
    CardInstance instance{};
    DriverGlobals* globals = nullptr;

private:
    static constexpr SIZE_T kWindowBytes = 0x10000;
    static constexpr SIZE_T kSecondWindowBytes = 0x4000;

    static sim::hw::CardModelParameters Parameters() {
        sim::hw::CardModelParameters parameters;
        parameters.clock_mode = sim::hw::ClockMode::kStepped;
        parameters.dma_ready_delay_ns = 0;
        return parameters;
    }
    static PUCHAR Map(uint64_t address, SIZE_T bytes) {
        PHYSICAL_ADDRESS physical;
        physical.QuadPart = LONGLONG(address);
        return static_cast<PUCHAR>(MmMapIoSpace(physical, bytes, MmNonCached));
    }

    sim::hw::CardModel model_;
    uint32_t vector_;
    PUCHAR bar0_ = nullptr;
    PUCHAR bar1_ = nullptr;
    DriverGlobals own_globals_{};
    DriverGlobals* saved_globals_;
    CardSpinCell cell_{};
    bool sources_made_ = false;
    bool dma_made_ = false;
    TPciCfg pci_{};
};

}  // namespace test
