// The Nixora K4 card model, driven through its register window and
// configuration space as the driver would, with a stepped sample clock so
// every interrupt falls on a known frame.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/card_model.h"
#include "control/hw_bus.h"
#include "control/process.h"
#include "control/time.h"
#include "wdm.h"

#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using sim::hw::CardFault;
using sim::hw::CardModel;
using sim::hw::CardModelParameters;
using sim::hw::MadiCapture;
using sim::hw::MadiGenerator;
using test::Watchdog;

// Register numbers and bits as the driver knows them (not the model's own
// header, so the map is pinned from outside).
enum : uint32_t {
    // Numbers count 32-bit words, not bytes: the helpers multiply by 4, so register 33 lies at
    // byte offset 132 of the window.
    kStatusReg = 0,
    kDmaAddressReg = 1,
    kDmaBlockCountReg = 4,
    // First of four consecutive registers with one bit per playback channel; channel 34 is bit 2
    // of register 9. The input enables at 12 are laid out alike for the record channels.
    kOutputEnableReg = 8,
    kInputEnableReg = 12,
    kDmaControlReg = 33,
    kWordClockReg = 30,
    kTuningReg = 34,  // write: tuning word; read: frequency counter
    kDomainSelectReg = 36,
    kPeriodCounterReg = 37,
    kMidiStatusReg = 40,
    kFreqSelectReg = 41,
    kDmaModeReg = 43,
    kFamilyReg = 45,
    kPeriodSelectReg = 50,
    kOnboardReg = 62,
    kFpgaBuildReg = 63,
};
constexpr uint32_t kRun = 0x1, kIrqEnable = 0x2;
constexpr uint32_t kConfigured = 0x2, kLoopback = 0x8;
// kBlockIrq and kStartMarker are latched causes that a status read clears. kDmaReady and kHalfBit
// are state and survive the read; the half bit is clear after half 0 and set after half 1.
constexpr uint32_t kDmaReady = 0x10, kBlockIrq = 0x0800, kHalfBit = 0x1000, kStartMarker = 0x4000;
constexpr uint32_t kValid = 0x80000000u;
constexpr uint32_t kWordClockTerminated = 0x80000000u;

// The share of 5 MHz that the rate makes up, scaled to 32 bits: 48,000 Hz gives 48,000 x
// 4294967296 / 5,000,000, rounded to 41,231,686. The rate has to stay below 5 MHz for the word to
// fit.
uint32_t TuningWord(double rate) { return uint32_t(std::llround(rate * 4294967296.0 / 5'000'000.0)); }

// A playback ring word that names its DMA channel and frame.
uint32_t PlayWord(uint32_t dma_channel, uint32_t frame) { return 0xA0000000u | dma_channel << 16 | frame; }

// Frames pass only when a test runs them, and without a delay DMA is ready as soon as the engine
// is configured, so no test has to wait.
CardModelParameters SteppedCard() {
    CardModelParameters parameters;
    parameters.clock_mode = sim::hw::ClockMode::kStepped;
    parameters.dma_ready_delay_ns = 0;
    return parameters;
}

// A block area in contiguous host memory below 4 GiB, as the driver's
// common buffer is: `channels` rings of blocks x 16 words.
class BlockArea {
public:
    // 16 words of 4 bytes make a 64-byte block: 256 channels of 16 blocks take 262,144 bytes. A
    // failed allocation leaves the pointer null, so callers check Valid() before they use the
    // rings.
    BlockArea(uint32_t channels, uint32_t blocks) : channels_(channels), blocks_(blocks) {
        PHYSICAL_ADDRESS highest;
        highest.QuadPart = 0xFFFFFFFF;
        words_ = static_cast<uint32_t*>(MmAllocateContiguousMemory(size_t(channels) * blocks * 64, highest));
        if (words_) bus_address_ = sim::PhysicalAddressOf(words_);
    }
    ~BlockArea() {
        if (words_) MmFreeContiguousMemory(words_);
    }
    // Two copies would free the same memory twice.
    BlockArea(const BlockArea&) = delete;
    BlockArea& operator=(const BlockArea&) = delete;

    bool Valid() const { return words_ && bus_address_ < 0x100000000ull; }
    // The address register has 32 bits; Valid() is what guarantees that nothing is cut off here.
    uint32_t BusAddress() const { return uint32_t(bus_address_); }
    uint32_t Blocks() const { return blocks_; }
    // 16 blocks give rings of 256 frames, and an interrupt after every 128, which is HalfFrames().
    uint32_t RingFrames() const { return blocks_ * 16; }
    uint32_t HalfFrames() const { return blocks_ * 8; }
    // Rings lie one after another, first those of the record channels and then those of the
    // playback channels. With 256 channels, playback begins at ring 128.
    uint32_t* Ring(uint32_t dma_channel) { return words_ + size_t(dma_channel) * RingFrames(); }
    // Playback DMA channel c's ring holds PlayWord(c, frame).
    void FillPlayback() {
        for (uint32_t c = channels_ / 2; c < channels_; ++c)
            for (uint32_t i = 0; i < RingFrames(); ++i) Ring(c)[i] = PlayWord(c, i);
    }

private:
    const uint32_t channels_, blocks_;
    uint32_t* words_ = nullptr;
    uint64_t bus_address_ = 0;
};

void WriteRegister(CardModel& card, uint32_t reg, uint32_t value) { card.RegisterWindow().Write32(4 * reg, value); }

// The second window's three bus-master channels of the DMA engine (record,
// playback, the engine), enabled by bit 0 of their words.
constexpr uint64_t kBusMasterWords[] = {0x0004, 0x1004, 0x2004};
// A card built without the second window has no such channels to enable, hence the check.
void EnableBusMasters(CardModel& card) {
    if (card.SecondWindow())
        for (uint64_t offset : kBusMasterWords) card.SecondWindow()->Write32(offset, 1);
}

// What the driver's configuration does: block area, block count, the bus
// masters on, DMA configured, the internal oscillator at `rate`, every
// channel enabled.
void ConfigureDma(CardModel& card, const BlockArea& area, double rate = 48000) {
    // DMA ready depends on the engine's bus master, so a configuration without this step would
    // leave the run bit without effect.
    EnableBusMasters(card);
    WriteRegister(card, kDmaAddressReg, area.BusAddress());
    WriteRegister(card, kDmaBlockCountReg, area.Blocks());
    WriteRegister(card, kDmaModeReg, kConfigured);
    WriteRegister(card, kTuningReg, TuningWord(rate));
    // Select 1 is the internal oscillator, which the tuning word above has set.
    WriteRegister(card, kDomainSelectReg, 1);
    // Four registers of 32 bits cover 128 channels in each direction.
    for (uint32_t reg = 0; reg < 4; ++reg) {
        WriteRegister(card, kOutputEnableReg + reg, 0xFFFFFFFF);
        WriteRegister(card, kInputEnableReg + reg, 0xFFFFFFFF);
    }
}

// Members are public so the fault table's checks can drive the fixture.
class CardModelTest : public ::testing::Test {
public:
    CardModelTest() { Build(SteppedCard()); }
    ~CardModelTest() override {
        card_.reset();  // stops the card's clock before the area goes
        area_.reset();
        sim::UseRealClock();
    }

    // The old card goes before the new one is made, and the rise count starts again at zero. The
    // block area is kept, so a test that moves data has to call Configure() afterwards.
    void Build(const CardModelParameters& parameters) {
        card_.reset();
        card_ = std::make_unique<CardModel>(parameters);
        raises_ = 0;
        card_->SetInterruptSink([this](bool asserted) {
            // Falls are ignored, so `raises_` counts how often the line went up and not how many
            // causes were latched.
            if (asserted) ++raises_;
        });
    }

    uint32_t Read(uint32_t reg) { return card_->RegisterWindow().Read32(4 * reg); }
    void Write(uint32_t reg, uint32_t value) { WriteRegister(*card_, reg, value); }

    void Configure(uint32_t blocks = 16, double rate = 48000) {
        // The previous area is freed by this assignment, so no engine may still be running on it;
        // tests that configure again rebuild the card first.
        area_ = std::make_unique<BlockArea>(card_->Parameters().dma_channel_count, blocks);
        ASSERT_TRUE(area_->Valid());
        ConfigureDma(*card_, *area_, rate);
    }
    // Interrupts on (the start marker, acknowledged), then the run bit.
    void Start() {
        Write(kDmaControlReg, kIrqEnable);
        Read(kStatusReg);
        // Keeps the enable bit set, because a marker is latched when interrupts go from off to on.
        // With DMA ready, `raises_` therefore stands at 1 when this returns.
        Write(kDmaControlReg, kIrqEnable | kRun);
    }
    uint32_t* Ring(uint32_t dma_channel) { return area_->Ring(dma_channel); }
    uint32_t RingFrames() const { return area_->RingFrames(); }
    uint32_t HalfFrames() const { return area_->HalfFrames(); }
    uint32_t DmaChannels() const { return card_->Parameters().dma_channel_count; }
    // With 256 DMA channels playback channel 0 is DMA channel 128; with 64 it would be 32.
    uint32_t PlaybackDma(uint32_t playback_channel) const { return DmaChannels() / 2 + playback_channel; }
    // Records from this call on, so a test attaches the capture before it runs the frames it wants
    // to compare.
    std::shared_ptr<MadiCapture> CaptureOutput(sim::hw::MadiPort port) {
        auto capture = std::make_shared<MadiCapture>();
        card_->CaptureMadiOutput(port, capture);
        return capture;
    }

    // Declared first and therefore destroyed last, so it still stands guard while the card and its
    // clock thread are being stopped.
    Watchdog watchdog_{30s};
    std::unique_ptr<CardModel> card_;
    std::unique_ptr<BlockArea> area_;
    // Atomic because the sink runs on whichever thread raises the line, which can be the clock
    // thread.
    std::atomic<int> raises_{0};
};

// --- PCI function ---------------------------------------------------------

uint32_t ConfigValue(CardModel& card, uint32_t offset, uint32_t size) {
    uint32_t value = 0;
    // The call returns the bytes it read, so an access clipped by the end of the space fails here.
    // The value starts at zero to leave the upper bytes clear for short reads.
    EXPECT_EQ(card.ReadConfig(offset, &value, size), size);
    return value;
}
void WriteConfig(CardModel& card, uint32_t offset, uint32_t value, uint32_t size) {
    EXPECT_EQ(card.WriteConfig(offset, &value, size), size);
}

// Reads each field at its own width and offset, the way a bus driver identifies a function before
// it loads anything for it.
TEST_F(CardModelTest, ConfigurationSpaceIdentifiesTheCard) {
    struct Row {
        const char* field;
        uint32_t offset, size, expected;
    } rows[] = {
        {"vendor", 0x00, 2, NXK4_PCI_VENDOR_ID},
        {"device", 0x02, 2, NXK4_PCI_DEVICE_ID_A},
        {"status: capability list", 0x06, 2, 0x0010},
        {"revision", 0x08, 1, 0x09},
        {"class: multimedia audio", 0x09, 3, 0x040100},
        {"header type 0", 0x0E, 1, 0x00},
        {"subsystem vendor", 0x2C, 2, NXK4_PCI_VENDOR_ID},
        {"capabilities pointer", 0x34, 1, 0x40},
        {"interrupt pin INTA", 0x3D, 1, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.field);
        EXPECT_EQ(ConfigValue(*card_, row.offset, row.size), row.expected);
    }

    CardModelParameters b = SteppedCard();
    b.device_id = NXK4_PCI_DEVICE_ID_B;
    b.revision = 0x06;
    // A second model lives beside the fixture's card, which shows that the identity comes from the
    // parameters and is not shared.
    CardModel card_b(b);
    EXPECT_EQ(ConfigValue(card_b, 0x02, 2), NXK4_PCI_DEVICE_ID_B);
    EXPECT_EQ(ConfigValue(card_b, 0x08, 1), 0x06u);
}

TEST_F(CardModelTest, CapabilityChainLeadsFromPowerManagementToExpress) {
    std::vector<std::pair<uint32_t, uint32_t>> chain;  // offset, id
    // The byte at 0x34 points to the first capability; each one holds its id in byte 0 and the
    // offset of the next in byte 1, with 0 at the end. The limit of 8 turns a circular list into a
    // failure instead of a hang.
    for (uint32_t at = ConfigValue(*card_, 0x34, 1); at != 0 && chain.size() < 8; at = ConfigValue(*card_, at + 1, 1))
        chain.emplace_back(at, ConfigValue(*card_, at, 1));
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], std::make_pair(0x40u, 0x01u));
    EXPECT_EQ(chain[1], std::make_pair(0x58u, 0x10u));
    // Offset 2 within the capability at 0x58; the low four bits carry the version.
    EXPECT_EQ(ConfigValue(*card_, 0x5A, 2) & 0xF, 2u) << "PCI Express capability version";
    // Link status, 0x12 into the same capability. Bits 4 to 9 hold the width, so 0x010 means one
    // lane.
    EXPECT_EQ(ConfigValue(*card_, 0x6A, 2) & 0x3F0, 0x010u) << "link width x1";
}

// A size is probed by writing all ones: the address bits that stay zero give it, so 0xFFFF0000
// means 64 KiB. In the same way 0xFE012345 is cut down to the 64 KiB boundary 0xFE010000.
TEST_F(CardModelTest, ConfigurationWritesKeepReadOnlyBitsAndSizeBars) {
    struct Row {
        const char* field;
        uint32_t offset, size, written, expected;
    } rows[] = {
        {"vendor id is read-only", 0x00, 2, 0x1234, NXK4_PCI_VENDOR_ID},
        {"BAR0 sizes 64 KiB", 0x10, 4, 0xFFFFFFFF, 0xFFFF0000},
        {"BAR1 sizes 16 KiB", 0x14, 4, 0xFFFFFFFF, 0xFFFFC000},
        {"BAR0 takes an aligned address", 0x10, 4, 0xFE012345, 0xFE010000},
        {"interrupt line", 0x3C, 1, 0x2A, 0x2A},
        {"link control: ASPM and common clock", 0x68, 2, 0x0043, 0x0043},
        {"link control: reserved bits stay clear", 0x68, 2, 0xFFFF, 0x01CB},
        {"link capabilities are read-only", 0x64, 4, 0, 0x00000C11},
        {"power state D3hot", 0x44, 2, 0x0003, 0x000B},
    };
    // The rows share one card and run in order, so each reads back its own write before the next
    // row changes the field again.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.field);
        WriteConfig(*card_, row.offset, row.written, row.size);
        EXPECT_EQ(ConfigValue(*card_, row.offset, row.size), row.expected);
    }

    CardModelParameters one_window = SteppedCard();
    one_window.second_window = false;
    CardModel card(one_window);
    WriteConfig(card, 0x14, 0xFFFFFFFF, 4);
    EXPECT_EQ(ConfigValue(card, 0x14, 4), 0u) << "no BAR1 without the second window";
    EXPECT_EQ(card.SecondWindow(), nullptr);
    uint8_t bytes[8];
    // Only four bytes remain from 252 to 256, so an eight-byte read answers 4.
    EXPECT_EQ(card.ReadConfig(252, bytes, 8), 4u) << "reads clip at 256 bytes";
}

TEST_F(CardModelTest, AttachedCardAnswersThroughThePlatform) {
    constexpr uint32_t kVector = 0x71;
    // Attaching does what firmware and bus would do: both base address registers and the interrupt
    // line byte are filled in, as the next checks read back.
    card_->AttachToPlatform(kVector);
    uint64_t base = card_->RegisterWindowAddress();
    ASSERT_NE(base, 0u);
    EXPECT_EQ(ConfigValue(*card_, 0x10, 4), uint32_t(base));
    EXPECT_EQ(ConfigValue(*card_, 0x14, 4), uint32_t(card_->SecondWindowAddress()));
    EXPECT_EQ(ConfigValue(*card_, 0x3C, 1), kVector);

    PHYSICAL_ADDRESS physical;
    physical.QuadPart = LONGLONG(base);
    // The mapped pointer steps in 32-bit words, so register numbers are added to it directly,
    // without the factor 4 that the model's own byte offsets need.
    auto* registers = static_cast<volatile ULONG*>(MmMapIoSpace(physical, 0x10000, MmNonCached));
    ASSERT_NE(registers, nullptr);
    EXPECT_EQ(READ_REGISTER_ULONG(registers + kFpgaBuildReg), card_->Parameters().fpga_build);

    Configure();
    // DMA is ready after Configure(), so enabling interrupts latches the start marker and raises
    // the line without any frame being run.
    WRITE_REGISTER_ULONG(registers + kDmaControlReg, kIrqEnable);
    EXPECT_TRUE(sim::hw::InterruptLineAsserted(kVector)) << "the start marker raises the platform's line";
    EXPECT_TRUE(READ_REGISTER_ULONG(registers + kStatusReg) & kStartMarker);
    EXPECT_FALSE(sim::hw::InterruptLineAsserted(kVector));
    // The mapping goes while the window still has its address; detaching below takes the address
    // back to 0.
    MmUnmapIoSpace(const_cast<ULONG*>(registers), 0x10000);
    card_->DetachFromPlatform();
    EXPECT_EQ(card_->RegisterWindowAddress(), 0u);
}

// --- registers --------------------------------------------------------------

TEST_F(CardModelTest, RegistersWithoutMeaningReadBackAndTheOthersAnswer) {
    // The value carries the register number in its low half, so a read that answers from another
    // register shows up. Register 45 is among them: it selects a crystal family, yet still reads
    // back what was written.
    for (uint32_t reg : {2u, 3u, 7u, 20u, 32u, 35u, 45u, 49u, 61u, 100u, 127u}) {
        SCOPED_TRACE("register " + std::to_string(reg));
        Write(reg, 0x5A5A0000 | reg);
        EXPECT_EQ(Read(reg), 0x5A5A0000 | reg);
    }
    for (uint32_t word : {0u, 1u, 255u}) {
        SCOPED_TRACE("mixer word " + std::to_string(word));
        // The mixer's words start at byte 0x8800 of the same window; the first, the second and the
        // 256th are tried.
        card_->RegisterWindow().Write32(0x8800 + 4 * word, 0x8000 + word);
        EXPECT_EQ(card_->RegisterWindow().Read32(0x8800 + 4 * word), 0x8000 + word);
    }
    // Writing zero has to leave the build number as it was.
    Write(kFpgaBuildReg, 0);
    EXPECT_EQ(Read(kFpgaBuildReg), card_->Parameters().fpga_build);
    Write(kOnboardReg, 0);
    EXPECT_EQ(Read(kOnboardReg) & 1, 1u) << "on-board devices ready";
    Write(kStatusReg, 0xFFFFFFFF);
    // The half bit is masked out because it is state and may read as set before anything has run.
    EXPECT_EQ(Read(kStatusReg) & ~kHalfBit, 0u) << "status is read-only";
}

// --- status, readiness and the start marker --------------------------------

TEST_F(CardModelTest, ReadingStatusClearsLatchedCausesAndDropsTheLine) {
    Configure();
    Write(kDmaControlReg, kIrqEnable);
    EXPECT_TRUE(card_->InterruptAsserted());
    // No run bit was set, so the marker is the only cause that may be there.
    EXPECT_EQ(Read(kStatusReg) & (kStartMarker | kBlockIrq), kStartMarker);
    EXPECT_FALSE(card_->InterruptAsserted());
    EXPECT_EQ(Read(kStatusReg) & kStartMarker, 0u) << "the marker is latched once";

    Write(kDmaControlReg, kIrqEnable | kRun);
    // Returns the number of block interrupts reached, so 1 says that half 0 was completed.
    ASSERT_EQ(card_->RunUntilInterrupts(1), 1u);
    EXPECT_TRUE(card_->InterruptAsserted());
    uint32_t status = Read(kStatusReg);
    EXPECT_EQ(status & (kBlockIrq | kHalfBit), kBlockIrq) << "half 0 done: half bit clear";
    EXPECT_FALSE(card_->InterruptAsserted());
    // A second read finds the cause gone, while half and ready repeat the first answer; a service
    // routine has to act on the first value it reads.
    uint32_t again = Read(kStatusReg);
    EXPECT_EQ(again & kBlockIrq, 0u);
    EXPECT_EQ(again & (kHalfBit | kDmaReady), status & (kHalfBit | kDmaReady)) << "half and ready are state";
    // One rise for the marker and one for the half, since a read dropped the line in between.
    EXPECT_EQ(raises_, 2);
}

TEST_F(CardModelTest, DmaReadyRisesAfterTheDelayAndGatesTheStartMarker) {
    // The delay is measured on the platform clock, so advancing that clock by hand puts each check
    // at an exact time.
    sim::ManualClockScope manual(1'000'000'000);
    CardModelParameters parameters = SteppedCard();
    parameters.dma_ready_delay_ns = 2'000'000;
    Build(parameters);
    EnableBusMasters(*card_);

    EXPECT_EQ(Read(kStatusReg) & kDmaReady, 0u) << "not configured";
    Write(kDmaControlReg, kIrqEnable);
    EXPECT_EQ(Read(kStatusReg) & kStartMarker, 0u) << "interrupts enabled on an unconfigured engine";
    // Interrupts have to go off again before the next attempt, because the marker belongs to the
    // step from off to on.
    Write(kDmaControlReg, 0);

    Write(kDmaModeReg, kConfigured);
    sim::AdvanceClock(1'000'000);
    EXPECT_EQ(Read(kStatusReg) & kDmaReady, 0u) << "1 ms after configuration";
    Write(kDmaControlReg, kIrqEnable);
    EXPECT_EQ(Read(kStatusReg) & kStartMarker, 0u) << "interrupts enabled before ready";
    Write(kDmaControlReg, 0);

    // The second millisecond completes the delay of 2,000,000 ns, and ready is already set at
    // exactly that time.
    sim::AdvanceClock(1'000'000);
    EXPECT_TRUE(Read(kStatusReg) & kDmaReady) << "2 ms after configuration";
    Write(kDmaControlReg, kIrqEnable);
    EXPECT_TRUE(Read(kStatusReg) & kStartMarker) << "interrupts enabled while ready, run bit clear";
    // The two earlier attempts, before configuration and before ready, left no marker behind to be
    // delivered late.
    EXPECT_EQ(card_->Statistics().start_markers, 1u);

    Write(kDmaModeReg, 0);
    EXPECT_EQ(Read(kStatusReg) & kDmaReady, 0u) << "unconfigured again";
}

TEST_F(CardModelTest, CausesLatchWithInterruptsOffAndRaiseTheLineWhenEnabled) {
    Configure();
    // Runs with interrupts off: the half completes and its cause latches, but the line stays down.
    Write(kDmaControlReg, kRun);
    ASSERT_EQ(card_->RunUntilInterrupts(1), 1u);
    EXPECT_FALSE(card_->InterruptAsserted());
    EXPECT_EQ(raises_, 0);
    Write(kDmaControlReg, kRun | kIrqEnable);  // latches the start marker too
    EXPECT_TRUE(card_->InterruptAsserted());
    // One read returns both causes together, so a handler must look at every bit and not stop at
    // the first.
    EXPECT_EQ(Read(kStatusReg) & (kBlockIrq | kStartMarker), kBlockIrq | kStartMarker);

    // INTx disabled in the command register holds the line down.
    WriteConfig(*card_, 0x04, 0x0406, 2);
    card_->RunUntilInterrupts(1);
    EXPECT_FALSE(card_->InterruptAsserted());
    // Bit 3 of the PCI status register reports the pending interrupt even while the command
    // register keeps the line down.
    EXPECT_TRUE(ConfigValue(*card_, 0x06, 2) & 0x0008) << "status shows the pending interrupt";
    // Clears bit 10 of the command register again. The cause is still latched, so the line rises
    // at once without another half having to finish.
    WriteConfig(*card_, 0x04, 0x0006, 2);
    EXPECT_TRUE(card_->InterruptAsserted());
}

// --- stepped sample clock ----------------------------------------------------

TEST_F(CardModelTest, InterruptsFallEveryHalfRingWithAlternatingHalves) {
    // A half ring is blocks x 16 / 2 frames: 4 blocks give 32, 16 give 128 and 256 give 2048.
    struct Row {
        uint32_t blocks, frames_per_interrupt;
    } rows[] = {{16, 128}, {4, 32}, {256, 2048}};
    for (const auto& row : rows) {
        SCOPED_TRACE("blocks " + std::to_string(row.blocks));
        Build(SteppedCard());
        Configure(row.blocks);
        Start();
        std::vector<uint32_t> halves;
        for (int i = 0; i < 5; ++i) {
            // Stopping one frame short and then running a single frame pins the interrupt to the
            // last frame of the half.
            EXPECT_EQ(card_->RunSamples(row.frames_per_interrupt - 1), row.frames_per_interrupt - 1);
            EXPECT_FALSE(card_->InterruptAsserted()) << "one frame before the half ends";
            card_->RunSamples(1);
            EXPECT_TRUE(card_->InterruptAsserted());
            // The status read also acknowledges the interrupt, so the line is down again for the
            // next round.
            halves.push_back(Read(kStatusReg) & kHalfBit ? 1 : 0);
        }
        EXPECT_EQ(halves, (std::vector<uint32_t>{0, 1, 0, 1, 0}));
        EXPECT_EQ(card_->Statistics().block_interrupts, 5u);
        EXPECT_EQ(raises_, 1 + 5) << "the start marker, then every half";
    }
}

TEST_F(CardModelTest, RestartBeginsAgainWithHalfZero) {
    Configure();
    Start();
    // 178 frames in all, which leaves the engine 50 frames into half 1 when it is stopped.
    card_->RunSamples(128 + 50);        // half 0 done, partway into half 1
    Write(kDmaControlReg, kIrqEnable);  // stop
    Read(kStatusReg);
    EXPECT_FALSE(card_->Statistics().dma_running);
    Write(kDmaControlReg, kIrqEnable | kRun);
    // The run bit is taken over by this frame, and the frame already counts towards the new half.
    card_->RunSamples(1);  // the engine takes its run bit at a frame boundary
    EXPECT_TRUE(Read(kStatusReg) & kHalfBit) << "a start reads as if half 1 had just ended";
    EXPECT_EQ(card_->RunUntilInterrupts(1), 1u);
    // The restart begins at frame 178 and the half ends at 306, so the 50 frames played before the
    // stop do not shorten it.
    EXPECT_EQ(card_->Statistics().frames, 178u + 128u) << "a whole half after the restart";
    EXPECT_EQ(Read(kStatusReg) & kHalfBit, 0u);
}

TEST_F(CardModelTest, RunUntilInterruptsStopsAtTheInterruptAndIsBounded) {
    Configure();
    Start();
    // No status is read in between, so halves are counted even while earlier causes are still
    // pending.
    EXPECT_EQ(card_->RunUntilInterrupts(3), 3u);
    EXPECT_EQ(card_->Statistics().frames, 3u * 128);
    Write(kDmaControlReg, 0);
    // The second argument limits the run in frames. The sample clock goes on without the engine,
    // so the frame count below rises by the full 10,000.
    EXPECT_EQ(card_->RunUntilInterrupts(1, 10'000), 0u) << "a stopped engine never interrupts";
    EXPECT_EQ(card_->Statistics().frames, 3u * 128 + 10'000);

    // Default parameters give a card whose own thread moves the frames, so stepping it by hand is
    // refused with an exception.
    CardModelParameters real_time;
    real_time.dma_ready_delay_ns = 0;
    CardModel running(real_time);
    EXPECT_THROW(running.RunSamples(1), std::logic_error);
}

// --- data paths -------------------------------------------------------------

TEST_F(CardModelTest, PlaybackRingsReachTheMadiOutputsInOrder) {
    Configure();
    area_->FillPlayback();
    auto out1 = CaptureOutput(sim::hw::kMadiPort1);
    auto out2 = CaptureOutput(sim::hw::kMadiPort2);
    Start();
    // Two passes over the ring also cover the wrap from its last frame back to its first.
    card_->RunSamples(2 * RingFrames());
    ASSERT_EQ(out1->Frames(), 2u * RingFrames());
    // Playback channels 0 to 63 leave on port 1 and 64 to 127 on port 2. The picks lie on both
    // sides of that border; channel 100 is channel 36 of port 2.
    for (uint32_t playback : {0u, 1u, 37u, 63u, 64u, 100u, 127u}) {
        SCOPED_TRACE("playback channel " + std::to_string(playback));
        auto words = (playback < 64 ? out1 : out2)->Channel(playback % 64);
        ASSERT_EQ(words.size(), 2u * RingFrames());
        for (uint32_t i = 0; i < words.size(); ++i)
            ASSERT_EQ(words[i], PlayWord(PlaybackDma(playback), i % RingFrames())) << "frame " << i;
    }
}

TEST_F(CardModelTest, InputGeneratorsReachTheRecordRings) {
    Configure();
    card_->PlugMadiInput(sim::hw::kMadiPort1, MadiGenerator::Counter());
    // One list per MADI channel, repeated when it runs out; an empty list plays silence. As this
    // is port 2, its channel 0 arrives on record channel 64.
    card_->PlugMadiInput(sim::hw::kMadiPort2, MadiGenerator::Table({{7, 8, 9}, {}, {0x100}}));
    EXPECT_TRUE(card_->MadiInputLocked(sim::hw::kMadiPort1));
    Start();
    // A whole ring, so that both halves have been written to memory before they are compared.
    card_->RunSamples(RingFrames());
    for (uint32_t record : {0u, 5u, 63u}) {
        SCOPED_TRACE("counter on record channel " + std::to_string(record));
        for (uint32_t i = 0; i < RingFrames(); ++i)
            ASSERT_EQ(Ring(record)[i], MadiGenerator::CounterWord(record, i)) << "frame " << i;
    }
    struct Row {
        uint32_t record;
        std::vector<uint32_t> first;
    } rows[] = {{64, {7, 8, 9, 7, 8}}, {65, {0, 0, 0, 0, 0}}, {66, {0x100, 0x100, 0x100, 0x100, 0x100}}};
    for (const auto& row : rows) {
        SCOPED_TRACE("table on record channel " + std::to_string(row.record));
        EXPECT_EQ(std::vector<uint32_t>(Ring(row.record), Ring(row.record) + 5), row.first);
    }
}

// In loopback, record DMA channel c takes the words of playback DMA channel c plus half the
// channel count: with 64 channels, 0 takes from 32 and 31 from 63.
TEST_F(CardModelTest, DmaLoopbackRecordsWhatThePlaybackChannelPlays) {
    struct Row {
        uint32_t dma_channels;
    } rows[] = {{256}, {64}};
    for (const auto& row : rows) {
        SCOPED_TRACE("DMA channels " + std::to_string(row.dma_channels));
        CardModelParameters parameters = SteppedCard();
        parameters.dma_channel_count = row.dma_channels;
        Build(parameters);
        Configure();
        area_->FillPlayback();
        card_->PlugMadiInput(sim::hw::kMadiPort1, MadiGenerator::Counter());  // loopback wins over inputs
        Write(kDmaModeReg, kConfigured | kLoopback);
        Start();
        card_->RunSamples(RingFrames());
        // First, second and last record channel of the size under test.
        for (uint32_t c : {0u, 1u, row.dma_channels / 2 - 1}) {
            SCOPED_TRACE("record DMA channel " + std::to_string(c));
            for (uint32_t i = 0; i < RingFrames(); ++i)
                ASSERT_EQ(Ring(c)[i], PlayWord(row.dma_channels / 2 + c, i)) << "frame " << i;
        }
    }
}

TEST_F(CardModelTest, OnlyEnabledChannelsMoveData) {
    Configure();
    area_->FillPlayback();
    // A marker that no generator word uses, so a ring that was left alone can be told from one
    // that recorded silence.
    for (uint32_t c = 0; c < DmaChannels() / 2; ++c) std::fill_n(Ring(c), RingFrames(), 0xDEADBEEF);
    // Configure() enabled every channel, so all of them are switched off before single pairs are
    // switched on.
    for (uint32_t reg = 0; reg < 4; ++reg) {
        Write(kOutputEnableReg + reg, 0);
        Write(kInputEnableReg + reg, 0);
    }
    // The second register covers channels 32 to 63, so bits 2 and 3 are channels 34 and 35.
    Write(kOutputEnableReg + 1, 0x3 << 2);  // output pair of playback channels 34, 35
    Write(kInputEnableReg, 0x3);            // input pair of record channels 0, 1
    card_->PlugMadiInput(sim::hw::kMadiPort1, MadiGenerator::Counter());
    auto out1 = CaptureOutput(sim::hw::kMadiPort1);
    Start();
    card_->RunSamples(RingFrames());

    struct Row {
        uint32_t channel;
        bool enabled;
    } outputs[] = {{34, true}, {35, true}, {33, false}, {0, false}, {36, false}};
    for (const auto& row : outputs) {
        SCOPED_TRACE("playback channel " + std::to_string(row.channel));
        auto words = out1->Channel(row.channel);
        // A disabled output still sends frames, but they hold zero.
        EXPECT_EQ(words[5], row.enabled ? PlayWord(PlaybackDma(row.channel), 5) : 0u);
    }
    Row inputs[] = {{0, true}, {1, true}, {2, false}, {64, false}};
    for (const auto& row : inputs) {
        SCOPED_TRACE("record channel " + std::to_string(row.channel));
        // A disabled input writes nothing at all, so the marker is still in memory.
        EXPECT_EQ(Ring(row.channel)[5], row.enabled ? MadiGenerator::CounterWord(row.channel, 5) : 0xDEADBEEF);
    }
}

// The second window's three bus-master channels: without the record one
// the rings are never written, without the playback one the outputs play
// silence, without the engine's one DMA ready never rises and nothing runs.
TEST_F(CardModelTest, TheSecondWindowsBusMastersGateTheEngine) {
    struct Row {
        const char* label;
        uint64_t cleared;  // 0: none
        bool records, plays, runs;
    };
    const Row rows[] = {
        {"all three enabled", 0, true, true, true},
        {"record channel off", 0x0004, false, true, true},
        {"playback channel off", 0x1004, true, false, true},
        {"engine channel off", 0x2004, false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Build(SteppedCard());
        Configure();
        // Configure() has switched all three on, and one is now taken away before the engine
        // starts.
        if (row.cleared) card_->SecondWindow()->Write32(row.cleared, 0);
        area_->FillPlayback();
        std::fill_n(Ring(0), RingFrames(), 0xDEADBEEF);
        card_->PlugMadiInput(sim::hw::kMadiPort1, MadiGenerator::Counter());
        auto out1 = CaptureOutput(sim::hw::kMadiPort1);
        // Only the engine's own channel decides about ready; losing record or playback silences
        // that direction and leaves the engine running.
        EXPECT_EQ((Read(kStatusReg) & kDmaReady) != 0, row.runs);
        // Interrupts stay off, since the rows judge the data and the running state alone.
        Write(kDmaControlReg, kRun);
        card_->RunSamples(RingFrames());
        EXPECT_EQ(card_->Statistics().dma_running, row.runs);
        EXPECT_EQ(Ring(0)[5], row.records ? MadiGenerator::CounterWord(0, 5) : 0xDEADBEEF);
        EXPECT_EQ(out1->Channel(0).at(5), row.plays ? PlayWord(PlaybackDma(0), 5) : 0u);
        Write(kDmaControlReg, 0);
    }
}

// With a crystal family in the family register (45) the internal clock runs
// from that crystal: the power-of-two multiple of 44.1 or 48 kHz nearest the
// oscillator's rate; without one, from the oscillator itself.
TEST_F(CardModelTest, TheOscillatorFamilyPicksTheCrystalOfTheInternalClock) {
    struct Row {
        const char* label;
        uint32_t family;
        double oscillator;
        uint32_t rate;
    } rows[] = {
        {"no family: the oscillator", 0, 47000, 47000},       {"48 kHz family", 3, 47000, 48000},
        {"48 kHz family at double rate", 3, 95000, 96000},    {"44.1 kHz family", 1, 44000, 44100},
        {"44.1 kHz family at four times", 1, 170000, 176400}, {"44.1 kHz family below", 1, 23000, 22050},
    };
    Write(kDomainSelectReg, 1);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Write(kTuningReg, TuningWord(row.oscillator));
        Write(kFamilyReg, row.family);
        EXPECT_EQ(card_->SampleRateHz(), row.rate);
        Write(kFreqSelectReg, 1);
        // The counter reads rate x 256 / 500 with the valid bit on top, so 48,000 Hz shows 24,576.
        // It measures the rate in use and not the one the tuning word asked for.
        EXPECT_EQ(Read(kTuningReg), kValid | uint32_t(std::lround(row.rate * 256.0 / 500))) << "the counter sees it";
    }
}

// A playback half is taken when the card starts to play it, a record half
// written when the card has recorded it: a late write is not heard, an early
// read finds the old words.
TEST_F(CardModelTest, HalvesAreCapturedWhenPlayedAndCommittedWhenRecorded) {
    Configure();
    const uint32_t channel = PlaybackDma(0);
    auto out1 = CaptureOutput(sim::hw::kMadiPort1);
    // Every frame starts as 1, so a 1 in the output means that a later write came too late.
    std::fill_n(Ring(channel), RingFrames(), 1u);
    Start();
    card_->RunSamples(1);                  // half 0 is being played
    Ring(channel)[10] = 2;                 // late for half 0
    Ring(channel)[HalfFrames() + 10] = 3;  // early enough for half 1
    // Half 0 ends at frame 128, and the card takes half 1 at that moment; writes into half 1 from
    // here on wait for the next pass.
    card_->RunUntilInterrupts(1);          // half 1 now being played
    Ring(channel)[HalfFrames() + 11] = 4;  // late for half 1
    Ring(channel)[11] = 5;                 // early enough for half 0 of the next pass
    // Brings the total to 128 + 256 = 384 frames, which covers the last row: frame 267 is frame 11
    // of the second pass.
    card_->RunSamples(RingFrames());

    struct Row {
        const char* label;
        uint32_t frame, expected;
    } rows[] = {
        {"written while its half played", 10, 1},
        {"written before its half began", HalfFrames() + 10, 3},
        {"written after its half began", HalfFrames() + 11, 1},
        {"written for the next pass", RingFrames() + 11, 5},
    };
    auto words = out1->Channel(0);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(words.at(row.frame), row.expected);
    }

    // Record side: half 0 lands in the ring at its last frame, not before.
    Build(SteppedCard());
    Configure();
    std::fill_n(Ring(0), RingFrames(), 0xDEADBEEF);
    card_->PlugMadiInput(sim::hw::kMadiPort1, MadiGenerator::Counter());
    Start();
    // One frame short of the half: 127 frames are recorded, yet the ring in memory is untouched.
    card_->RunSamples(HalfFrames() - 1);
    EXPECT_EQ(Ring(0)[0], 0xDEADBEEF) << "half 0 not yet complete";
    // The 128th frame writes the whole half at once, while half 1 keeps its marker.
    card_->RunSamples(1);
    EXPECT_EQ(Ring(0)[0], MadiGenerator::CounterWord(0, 0));
    EXPECT_EQ(Ring(0)[HalfFrames()], 0xDEADBEEF) << "half 1 not yet recorded";
}

// Follows the receiver's view of the cable while the sender changes its rate and finally
// disappears.
TEST_F(CardModelTest, MadiCableCarriesTheSendersRateAndLock) {
    Write(kTuningReg, TuningWord(48000));
    Write(kDomainSelectReg, 1);
    CardModel other(SteppedCard());
    EXPECT_FALSE(other.MadiInputLocked(sim::hw::kMadiPort1));
    CardModel::ConnectMadi(*card_, sim::hw::kMadiPort2, other, sim::hw::kMadiPort1);
    EXPECT_TRUE(other.MadiInputLocked(sim::hw::kMadiPort1));
    EXPECT_EQ(other.MadiInputRateHz(sim::hw::kMadiPort1), 48000u);
    Write(kTuningReg, TuningWord(44100));
    // The cable was not plugged again; the receiver sees the sender's new rate as soon as it is
    // set.
    EXPECT_EQ(other.MadiInputRateHz(sim::hw::kMadiPort1), 44100u);
    // Select 4 clocks the receiver from its MADI input 1, so its own sample rate now depends on
    // the sender.
    other.RegisterWindow().Write32(4 * kDomainSelectReg, 4);
    EXPECT_EQ(other.SampleRateHz(), 44100u) << "clocked from its MADI input";
    // Destroying the sender breaks the lock, and a card clocked from that input is left with a
    // rate of 0.
    card_.reset();
    EXPECT_FALSE(other.MadiInputLocked(sim::hw::kMadiPort1)) << "the sending card went";
    EXPECT_EQ(other.SampleRateHz(), 0u);
}

TEST_F(CardModelTest, MadiCableDeliversFramesInOrder) {
    // Into the card's own input: recorded at the frame it was played.
    Configure();
    area_->FillPlayback();
    // Output and input belong to the same card, so a frame comes back in the step that played it
    // and the record ring matches the playback ring without an offset.
    CardModel::ConnectMadi(*card_, sim::hw::kMadiPort1, *card_, sim::hw::kMadiPort1);
    Start();
    card_->RunSamples(RingFrames());
    for (uint32_t record : {0u, 63u}) {
        SCOPED_TRACE("looped record channel " + std::to_string(record));
        for (uint32_t i = 0; i < RingFrames(); ++i)
            ASSERT_EQ(Ring(record)[i], PlayWord(PlaybackDma(record), i)) << "frame " << i;
    }

    // Into another card's input 2, each card on its own stepped clock: the
    // receiver takes the frames in the order the sender sent them.
    CardModel receiver(SteppedCard());
    BlockArea received(256, area_->Blocks());
    ASSERT_TRUE(received.Valid());
    ConfigureDma(receiver, received);
    // The receiver's engine is switched on, but with its stepped clock no frame is taken until
    // RunSamples is called on it.
    WriteRegister(receiver, kDmaControlReg, kRun);
    // Stops the sender before the new cable goes in, so that Start() begins again at the first
    // frame of the ring and the cable carries nothing older.
    Write(kDmaControlReg, 0);
    CardModel::ConnectMadi(*card_, sim::hw::kMadiPort1, receiver, sim::hw::kMadiPort2);
    Start();
    // The sender runs a whole ring ahead and the cable holds the frames until the receiver takes
    // them.
    card_->RunSamples(RingFrames());
    receiver.RunSamples(RingFrames());
    for (uint32_t playback : {0u, 17u, 63u}) {
        SCOPED_TRACE("playback channel " + std::to_string(playback) + " into record channel " +
                     std::to_string(64 + playback));
        for (uint32_t i = 0; i < RingFrames(); ++i)
            ASSERT_EQ(received.Ring(64 + playback)[i], PlayWord(PlaybackDma(playback), i)) << "frame " << i;
    }
    // `received` is declared after `receiver` and is therefore freed before it, so the engine has
    // to stop while its rings still exist.
    WriteRegister(receiver, kDmaControlReg, 0);
}

// A cable holds at most its frames: a sender that runs ahead of the
// receiver loses its oldest frames, and a receiver that drains the cable
// hears silence after the newest.
TEST_F(CardModelTest, AFullMadiCableKeepsItsNewestFramesAndAnEmptyOneGivesSilence) {
    Configure();
    area_->FillPlayback();
    CardModelParameters parameters = SteppedCard();
    // 256 - 64 = 192 frames of room for the 256 that the sender will play.
    parameters.madi_link_frames = RingFrames() - HalfFrames() / 2;  // the sender's second half wraps it
    CardModel receiver(parameters);
    BlockArea received(256, area_->Blocks());
    ASSERT_TRUE(received.Valid());
    ConfigureDma(receiver, received);
    WriteRegister(receiver, kDmaControlReg, kRun);
    CardModel::ConnectMadi(*card_, sim::hw::kMadiPort1, receiver, sim::hw::kMadiPort2);
    Start();
    card_->RunSamples(RingFrames());
    receiver.RunSamples(RingFrames());
    // 192 frames are kept and 64 lost, so the receiver's first frame is the sender's frame 64.
    const uint32_t kept = uint32_t(parameters.madi_link_frames), lost = RingFrames() - kept;
    for (uint32_t playback : {0u, 40u, 63u}) {
        SCOPED_TRACE("playback channel " + std::to_string(playback));
        const uint32_t* ring = received.Ring(64 + playback);
        for (uint32_t i = 0; i < kept; ++i)
            ASSERT_EQ(ring[i], PlayWord(PlaybackDma(playback), lost + i)) << "frame " << i;
        // The last 64 frames found the cable drained; they are recorded as zeros and not skipped
        // or repeated.
        for (uint32_t i = kept; i < RingFrames(); ++i) ASSERT_EQ(ring[i], 0u) << "frame " << i;
    }
    WriteRegister(receiver, kDmaControlReg, 0);
}

// --- clocking and counters ---------------------------------------------------

TEST_F(CardModelTest, SampleRateFollowsTheSelectedSource) {
    // Every source gets a different rate, so a select that picks the wrong one cannot pass by
    // chance.
    card_->PlugMadiInput(sim::hw::kMadiPort2, MadiGenerator::Counter(96000));
    card_->PlugWordClock(24000);
    card_->PlugSyncBus(88200);
    card_->PlugTdmBus(32000);
    Write(kTuningReg, TuningWord(44100));
    struct Row {
        const char* source;
        uint32_t select, rate;
    } rows[] = {
        {"internal oscillator", 1, 44100},
        {"MADI input 1, unplugged", 4, 0},
        {"MADI input 2", 5, 96000},
        {"sync bus", 2, 88200},
        {"TDM bus", 0, 32000},
        {"word clock x1", 8, 24000},
        {"word clock x2", 9, 48000},
        {"word clock x8", 11, 192000},
        {"no source", 7, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.source);
        // Only the select changes between rows. An unplugged or unknown source gives 0, and the
        // word clock is multiplied: select 11 turns 24,000 Hz into 192,000 Hz.
        Write(kDomainSelectReg, row.select);
        EXPECT_EQ(card_->SampleRateHz(), row.rate);
    }
    // 11,289,600 Hz, which select 12 divides by 256 to get 44,100 Hz.
    card_->PlugWordClock(256 * 44100);
    Write(kDomainSelectReg, 12);
    EXPECT_EQ(card_->SampleRateHz(), 0u) << "a super clock on an unterminated input";
    Write(kWordClockReg, kWordClockTerminated);
    EXPECT_EQ(card_->SampleRateHz(), 44100u) << "super clock 256 x fs";
}

// The frequency is rate x 256 / 500, so 96 kHz gives 49,152. The periods fit twice the whole part
// of 640,000,000 / rate: 96 kHz gives 2 x 6,666 = 13,332. At 3 kHz that would be 426,666, more
// than 18 bits hold, so the counter stops at 0x3FFFF.
TEST_F(CardModelTest, CountersMeasureTheSelectedSignal) {
    card_->PlugMadiInput(sim::hw::kMadiPort1, MadiGenerator::Counter(96000));
    card_->PlugSyncBus(48000);
    card_->PlugWordClock(256 * 44100);
    Write(kWordClockReg, kWordClockTerminated);  // a super clock needs it
    struct Row {
        const char* signal;
        double oscillator;
        uint32_t select, frequency, period;
    } rows[] = {
        {"internal 48 kHz", 48000, 1, kValid | 24576, kValid | 26666},
        {"internal 44.1 kHz", 44100, 1, kValid | 22579, kValid | 29024},
        {"internal, slow: period saturates", 3000, 1, kValid | 1536, kValid | 0x3FFFF},
        {"MADI input 1 at 96 kHz", 48000, 4, kValid | 49152, kValid | 13332},
        {"MADI input 2, nothing plugged", 48000, 5, 0, 0},
        {"sync bus 48 kHz", 48000, 2, kValid | 24576, kValid | 26666},
        {"super clock, prescaled by 256", 48000, 3, kValid | 22579, kValid | 29024},
        {"unused select", 48000, 7, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.signal);
        Write(kTuningReg, TuningWord(row.oscillator));
        // Both counters are given the same signal but have separate select registers, so each has
        // to be set.
        Write(kFreqSelectReg, row.select);
        Write(kPeriodSelectReg, row.select);
        // Reading the tuning register returns the frequency counter and not the word written to it
        // above.
        EXPECT_EQ(Read(kTuningReg), row.frequency);
        EXPECT_EQ(Read(kPeriodCounterReg), row.period);
    }
}

TEST_F(CardModelTest, CounterShowsValidOnlyAfterItsGateTime) {
    sim::ManualClockScope manual(1'000'000'000);
    CardModelParameters parameters = SteppedCard();
    parameters.counter_gate_ns = 1'000'000;
    Build(parameters);
    Write(kTuningReg, TuningWord(48000));
    Write(kPeriodSelectReg, 1);
    // Before the gate time has passed the whole register reads 0, without the valid bit and
    // without a partial count.
    EXPECT_EQ(Read(kPeriodCounterReg), 0u);
    // Exactly the gate time of 1,000,000 ns; the result is valid from that moment.
    sim::AdvanceClock(1'000'000);
    EXPECT_EQ(Read(kPeriodCounterReg), kValid | 26666);
}

// The real-time clock under the manual platform clock: a wake-up that comes
// over a second late still completes every half it owes, each with its own
// block-done cause, at the exact frame.
TEST_F(CardModelTest, RealTimeClockCompletesEveryHalfOwedByThePlatformClock) {
    // Comes before the card is built, so its clock thread finds the manual clock from its first
    // look at the time.
    sim::ManualClockScope manual(1'000'000'000);
    CardModelParameters parameters;
    parameters.dma_ready_delay_ns = 0;
    Build(parameters);
    Configure();
    Start();
    // The engine starts on the clock thread's first frame boundary: from
    // there on every frame follows the platform clock.
    ASSERT_TRUE(test::Eventually([&] { return card_->Statistics().dma_running; }, 60s));
    // 400 x 128 = 51,200 frames.
    constexpr uint64_t kHalves = 400;                                             // 128 frames each at 48 kHz: 1.07 s
    // Adding 47,999 before dividing rounds up, to 1,066,666,667 ns. Rounded down, the clock would
    // stop just before the last frame and the final half would never come.
    sim::AdvanceClock((kHalves * HalfFrames() * 1'000'000'000 + 47999) / 48000);  // the last frame's start, rounded up
    // The platform clock has already jumped; the wait gives the clock thread real time to work
    // through what it owes.
    ASSERT_TRUE(test::Eventually([&] { return card_->Statistics().block_interrupts >= kHalves; }, 60s))
        << card_->Statistics().block_interrupts << " of " << kHalves << " halves";
    // Exact equality also rules out extra halves, because the manual clock stands still from here
    // on.
    EXPECT_EQ(card_->Statistics().block_interrupts, kHalves);
    EXPECT_EQ(card_->Statistics().frames, kHalves * HalfFrames());
    Write(kDmaControlReg, 0);
    card_.reset();  // stops the clock thread before the area goes
}

// --- MIDI ---------------------------------------------------------------------

TEST_F(CardModelTest, MidiInputBytesAreFetchedInOrder) {
    constexpr uint32_t kPort = 2;
    card_->MidiInputSend(kPort, {0x90, 0x40, 0x7F});
    std::vector<uint8_t> received;
    // Each port has four status bits, so port 2 starts at bit 8. Its lowest bit says that a byte
    // is waiting, and the guard ends the loop should that bit stay set.
    for (int guard = 0; guard < 10 && (Read(kMidiStatusReg) >> (4 * kPort) & 0x1); ++guard) {
        // The write asks for the next byte, bit 2 of the port's status then shows it ready, and
        // the read below takes it. For port 2 that read is at register 43, whose writes set the
        // DMA mode.
        Write(52 + kPort, 0);
        ASSERT_TRUE(Read(kMidiStatusReg) >> (4 * kPort) & 0x4) << "fetched byte ready";
        received.push_back(uint8_t(Read(41 + kPort)));
    }
    EXPECT_EQ(received, (std::vector<uint8_t>{0x90, 0x40, 0x7F}));
    EXPECT_EQ(Read(kMidiStatusReg) & 0xF, 0u) << "other ports untouched";
}

TEST_F(CardModelTest, MidiOutputFifoFillsAndDrainsAtMidiSpeed) {
    sim::ManualClockScope manual(1'000'000'000);
    CardModelParameters parameters = SteppedCard();
    // A small FIFO, so that five writes are enough to overrun it; the newest byte is the one
    // dropped.
    parameters.midi_output_fifo_bytes = 4;
    Build(parameters);
    constexpr uint32_t kPort = 1;
    for (uint8_t byte = 1; byte <= 5; ++byte) Write(56 + kPort, byte);  // the fifth is lost
    EXPECT_TRUE(Read(kMidiStatusReg) >> (4 * kPort) & 0x8) << "FIFO full";
    // The manual clock has not moved, so no byte has had time to leave on the wire.
    EXPECT_TRUE(card_->MidiOutputTake(kPort).empty());
    // At 3,125 bytes per second a byte takes 320,000 ns. Two have left, which makes room in the
    // FIFO and clears the full bit.
    sim::AdvanceClock(320'000 * 2);  // two byte times at 3,125 bytes/s
    EXPECT_FALSE(Read(kMidiStatusReg) >> (4 * kPort) & 0x8);
    EXPECT_EQ(card_->MidiOutputTake(kPort), (std::vector<uint8_t>{1, 2}));
    sim::AdvanceClock(320'000 * 10);
    // Ten byte times have passed but only two bytes were left. Bytes already taken do not come
    // back, and the lost fifth does not appear.
    EXPECT_EQ(card_->MidiOutputTake(kPort), (std::vector<uint8_t>{3, 4}));
}

// --- faults -------------------------------------------------------------------

struct FaultCase {
    // Pairs a fault with the check that switches it on and looks at its effect. The check gets the
    // fixture as an argument, because the table exists apart from any one card.
    CardFault fault;
    std::function<void(CardModelTest&)> check;
};

TEST_F(CardModelTest, EveryFaultModeActsAndEnds) {
    auto stepped_start = [](CardModelTest& t) {
        t.Configure();
        t.Start();
    };
    const FaultCase cases[] = {
        {CardFault::kHardwareErrors,
         [](CardModelTest& t) {
             // Error bits have a setter of their own; they appear in the low four bits of the
             // status register.
             t.card_->SetHardwareErrorBits(0x5);
             EXPECT_EQ(t.Read(kStatusReg) & 0xF, 0x5u);
         }},
        {CardFault::kDmaNeverReady,
         [&](CardModelTest& t) {
             t.card_->SetFault(CardFault::kDmaNeverReady);
             stepped_start(t);
             // Without ready, enabling interrupts latches no marker either, so the driver sees no
             // sign of life from the engine.
             EXPECT_EQ(t.Read(kStatusReg) & (kDmaReady | kStartMarker), 0u);
             EXPECT_EQ(t.card_->RunUntilInterrupts(1, 1000), 0u);
             EXPECT_FALSE(t.card_->Statistics().dma_running);
         }},
        {CardFault::kLostInterrupts,
         [&](CardModelTest& t) {
             t.card_->SetFault(CardFault::kLostInterrupts);
             stepped_start(t);
             // Halves are counted as they complete, whether or not the line went up, so the run
             // still ends after two.
             EXPECT_EQ(t.card_->RunUntilInterrupts(2), 2u);
             EXPECT_EQ(t.raises_, 0);
             EXPECT_TRUE(t.Read(kStatusReg) & kBlockIrq) << "the cause still latches";
         }},
        {CardFault::kRemoved,
         [&](CardModelTest& t) {
             stepped_start(t);
             // Register 20 simply stores what is written, which makes it a witness for writes
             // before and during the removal.
             t.Write(20, 0x1234);
             t.card_->SetFault(CardFault::kRemoved);
             t.Write(20, 0x5678);  // lost
             // An absent device answers all ones on the bus. Status, build number, mixer and plain
             // storage are tried, and configuration space after them.
             for (uint64_t offset : {0u, 4u * kFpgaBuildReg, 0x8800u, 4u * 20})
                 EXPECT_EQ(t.card_->RegisterWindow().Read32(offset), 0xFFFFFFFFu) << "offset " << offset;
             EXPECT_EQ(ConfigValue(*t.card_, 0, 4), 0xFFFFFFFFu);
             EXPECT_EQ(t.card_->RunUntilInterrupts(1, 1000), 0u);
             EXPECT_EQ(t.card_->SampleRateHz(), 0u);
             // Bringing the card back is the only way to see what register 20 kept.
             t.card_->ClearFaults();
             EXPECT_EQ(t.Read(20), 0x1234u) << "the write while removed was lost";
         }},
        {CardFault::kCounterNoSignal,
         [](CardModelTest& t) {
             // Both counters have a valid signal before the fault, so the zeros that follow come
             // from the fault alone.
             t.Write(kTuningReg, TuningWord(48000));
             t.Write(kFreqSelectReg, 1);
             t.Write(kPeriodSelectReg, 1);
             t.card_->SetFault(CardFault::kCounterNoSignal);
             EXPECT_EQ(t.Read(kTuningReg), 0u);
             EXPECT_EQ(t.Read(kPeriodCounterReg), 0u);
             t.card_->ClearFaults();
             EXPECT_EQ(t.Read(kPeriodCounterReg), kValid | 26666);
         }},
    };
    // A fault added to the model's list without a case here fails at this line.
    ASSERT_EQ(std::size(cases), std::size(sim::hw::kCardFaults)) << "every named fault has a case";
    for (const auto& c : cases) {
        const char* name = sim::hw::CardFaultName(c.fault);
        SCOPED_TRACE(name);
        // Name and value have to lead to each other, so that a fault chosen by its name is the one
        // that acts.
        EXPECT_EQ(sim::hw::CardFaultByName(name), c.fault);
        // Each case gets a new card, so nothing a fault left in the registers reaches the next
        // one.
        Build(SteppedCard());
        raises_ = 0;
        {
            // The inner block ends before the checks below, so they see the card after the scope
            // has cleared its faults, including error bits the case left set.
            sim::hw::CardFaultScope scope(*card_);
            c.check(*this);
        }
        EXPECT_FALSE(card_->FaultActive(c.fault)) << "the scope ends the fault";
        EXPECT_EQ(Read(kStatusReg) & 0xF, 0u);
    }
}

// --- threads --------------------------------------------------------------------

// The sink may read the status register on the thread that raised the
// line (as a delivery that runs the service routine at once would).
TEST_F(CardModelTest, SinkMayReadStatusOnTheRaisingThread) {
    std::atomic<int> serviced{0};
    // Replaces the fixture's counting sink, so `raises_` stays unchanged in this test.
    card_->SetInterruptSink([&](bool asserted) {
        if (!asserted) return;
        // The read acknowledges the cause and makes the line fall while its rise is still being
        // reported. The start marker is read here too but not counted, because it carries no block
        // cause.
        if (card_->RegisterWindow().Read32(0) & kBlockIrq) ++serviced;
    });
    Configure();
    Start();
    // Ten halves. Each can raise the line again only because the sink brought it down, so a missed
    // acknowledgement would leave the count short.
    card_->RunSamples(10 * 128);
    EXPECT_EQ(serviced, 10);
    EXPECT_FALSE(card_->InterruptAsserted());
}

// A status read that clears every cause while another thread is still
// reporting the line's rise hands the fall to that thread. A half that
// completes before it looks again must not merge the fall and the new rise
// into a line that never fell: a platform that found the line up with
// nothing pending parks it until it changes, and every later half would be
// lost.
TEST_F(CardModelTest, AFallHandedToAnotherThreadIsReportedWhenANewCauseLatchesFirst) {
    Configure();
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<bool> reports;
    bool release = false;
    card_->SetInterruptSink([&](bool asserted) {
        std::unique_lock lock(mutex);
        reports.push_back(asserted);
        changed.notify_all();
        // Holds the first report, and with it the raising thread, inside the sink until the test
        // has cleared the marker and latched a new cause.
        if (reports.size() == 1) changed.wait(lock, [&] { return release; });  // the first rise is still on its way
    });
    // Needs a thread of its own, since this write does not return before the sink does.
    std::thread raiser([&] { Write(kDmaControlReg, kIrqEnable); });
    {
        std::unique_lock lock(mutex);
        // Waits until the raiser is inside the sink; reading the status earlier could find no
        // marker to clear.
        changed.wait(lock, [&] { return !reports.empty(); });
    }
    EXPECT_EQ(Read(kStatusReg) & kStartMarker, kStartMarker) << "the service routine's read clears the marker";
    Write(kDmaControlReg, kIrqEnable | kRun);
    // Kept in a variable and asserted after the join: leaving the test while the raiser is still
    // joinable would end the whole program.
    const uint64_t halves = card_->RunUntilInterrupts(1);
    {
        std::lock_guard lock(mutex);
        release = true;
        // Lets the raiser go on; it now finds a fall and a new rise to report, and has to deliver
        // both in order.
        changed.notify_all();
    }
    raiser.join();
    // The sink refers to locals of this test, while the card lives until the fixture is destroyed,
    // so it is taken off first.
    card_->SetInterruptSink(nullptr);
    ASSERT_EQ(halves, 1u);
    // Reading the list without the mutex is fine here, because the raiser has been joined and the
    // sink removed.
    EXPECT_EQ(reports, (std::vector<bool>{true, false, true})) << "the fall, then the half's rise";
    EXPECT_TRUE(card_->InterruptAsserted());
    EXPECT_EQ(Read(kStatusReg) & kBlockIrq, kBlockIrq);
}

// Three threads meet here: the card's own clock, a reader of status and counter, and this one
// writing enables. There is no value to compare; the test passes by finishing, and data races are
// left for a thread checker to report.
TEST_F(CardModelTest, RegisterAccessRacesTheClockThreadSafely) {
    CardModelParameters parameters;
    parameters.dma_ready_delay_ns = 0;
    Build(parameters);
    // Four blocks make a half of 32 frames, so at 48 kHz the clock thread completes 1,500 halves
    // per second and meets the other threads often.
    Configure(4);
    card_->PlugMadiInput(sim::hw::kMadiPort1, MadiGenerator::Counter());
    Start();
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            Read(kStatusReg);
            Read(kPeriodCounterReg);
        }
    });
    for (int i = 0; i < 2000; ++i) Write(kInputEnableReg + (i & 3), i & 1 ? 0xFFFFFFFF : 0);
    // Gives the clock thread about 960 more frames, or 30 halves, while the reader keeps going.
    std::this_thread::sleep_for(20ms);
    stop = true;
    // The reader uses `card_`, so it has to be finished before the card is destroyed below.
    reader.join();
    Write(kDmaControlReg, 0);
    card_.reset();
}

}  // namespace
