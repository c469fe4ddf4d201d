// The card model's FPGA reload from its configuration flash: the card is off
// the link while it runs, loses its configuration, and comes back with the
// build and revision of the image's header; configuration space loses what
// the bus assigned, and the windows answer again once the BARs are back.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "control/bugcheck.h"
#include "control/card_model.h"
#include "control/hw_bus.h"
#include "control/process.h"
#include "control/time.h"
#include "spi_bus_fixture.h"
#include "support/test_support.h"
#include "wdm.h"

namespace {

using namespace std::chrono_literals;
using sim::hw::CardModel;
using sim::hw::CardModelParameters;

// Register numbers, bits and configuration offsets as the driver knows them.
enum : uint32_t {
    kStatusReg = 0,
    kDmaAddressReg = 1,
    kScratchReg = 2,
    kDmaBlockCountReg = 4,
    kOutputEnableReg = 8,
    kDmaControlReg = 33,
    kTuningReg = 34,
    kDomainSelectReg = 36,
    kDmaModeReg = 43,
    kFpgaReg = 63,  // write 1: reload; read: the build
};
// kIrqEnable and kConfigured share the value 0x2 but belong to different registers: the tests
// write the first to kDmaControlReg and the second to kDmaModeReg.
constexpr uint32_t kRun = 0x1, kIrqEnable = 0x2, kConfigured = 0x2;
constexpr uint32_t kDmaReady = 0x10, kStartMarker = 0x4000;
// A byte offset into the register window, not a register number, so it goes to the window's Read32
// and Write32 directly and must not pass through Read or Write, which multiply by 4.
constexpr uint32_t kMixerWord0 = 0x8800;
constexpr uint32_t kCfgVendor = 0x00, kCfgDevice = 0x02, kCfgCommand = 0x04, kCfgRevision = 0x08, kCfgBar0 = 0x10,
                   kCfgBar1 = 0x14, kCfgIntLine = 0x3C, kCfgLinkCtrl = 0x68;
constexpr uint32_t kAllOnes = 0xFFFFFFFF;
// 10 ms. The same constant sets the model's reload time and the amount the tests advance the
// manual clock, so a reload ends exactly on the nanosecond the tests expect.
constexpr uint64_t kReloadNs = 10'000'000;
constexpr uint32_t kVector = 0x73;

// With no ready delay the DMA engine is ready as soon as it is configured.
// ReloadStopsTheDmaAndDropsTheLine relies on that when it expects the interrupt line right after
// its register writes, without advancing the clock.
CardModelParameters ReloadCard() {
    CardModelParameters parameters;
    parameters.clock_mode = sim::hw::ClockMode::kStepped;
    parameters.dma_ready_delay_ns = 0;
    parameters.fpga_reload_ns = kReloadNs;
    return parameters;
}

// The value starts at 0, so a read of one or two bytes comes back zero-extended. An all-ones
// revision byte is therefore 0xFF here, not 0xFFFFFFFF.
uint32_t Config(CardModel& card, uint32_t offset, uint32_t size) {
    uint32_t value = 0;
    EXPECT_EQ(card.ReadConfig(offset, &value, size), size);
    return value;
}
void WriteConfig(CardModel& card, uint32_t offset, uint32_t value, uint32_t size) {
    EXPECT_EQ(card.WriteConfig(offset, &value, size), size);
}

class FpgaReloadTest : public ::testing::Test {
protected:
    explicit FpgaReloadTest(CardModelParameters parameters = ReloadCard())
        : card_(std::make_unique<CardModel>(parameters)) {}

    // Takes a register number and turns it into a byte offset, four bytes per register: kFpgaReg,
    // 63, is read at 252 (0xFC).
    uint32_t Read(uint32_t reg) { return card_->RegisterWindow().Read32(4 * reg); }
    void Write(uint32_t reg, uint32_t value) { card_->RegisterWindow().Write32(4 * reg, value); }
    // Only starts the reload. The card stays off the link until the clock has been advanced by
    // kReloadNs, which lets a test look at it in between; ReloadAndWait does both steps.
    void Reload() { Write(kFpgaReg, 1); }
    void ReloadAndWait() {
        Reload();
        sim::AdvanceClock(kReloadNs);
    }

    test::Watchdog watchdog_{30s};
    // Declared before card_, so the manual clock is in force before the card is built and is given
    // up only after the card is destroyed. Keep this order.
    sim::ManualClockScope clock_{1'000'000'000};
    std::unique_ptr<CardModel> card_;
};

TEST_F(FpgaReloadTest, CardAnswersAllOnesWhileReloadingThenShowsTheImage) {
    card_->WriteFlash(0, sim::hw::MakeFpgaImage(0x0203, 0x0A, 4096));
    // Neither this value nor the mixer word below is a power-on value, so reading 0 and 0x8000
    // after the reload shows that both were really reset.
    Write(kScratchReg, 0x12345678);
    card_->RegisterWindow().Write32(kMixerWord0, 0x00001234);
    Reload();
    EXPECT_TRUE(card_->FpgaReloading());
    EXPECT_EQ(card_->Statistics().fpga_reloads, 1u);

    Write(kScratchReg, 0x0BADF00D);  // lost: nobody is there
    // Each probe widens its answer to 32 bits so that one comparison with kAllOnes serves them
    // all. The revision is a single byte, so its probe fills the upper 24 bits itself: 0xFF
    // becomes 0xFFFFFFFF.
    struct Probe {
        const char* what;
        uint32_t (*read)(CardModel&);
    } probes[] = {
        {"status", [](CardModel& c) { return c.RegisterWindow().Read32(4 * kStatusReg); }},
        {"scratch register", [](CardModel& c) { return c.RegisterWindow().Read32(4 * kScratchReg); }},
        {"build register", [](CardModel& c) { return c.RegisterWindow().Read32(4 * kFpgaReg); }},
        {"mixer word", [](CardModel& c) { return c.RegisterWindow().Read32(kMixerWord0); }},
        {"second window", [](CardModel& c) { return c.SecondWindow()->Read32(0x4); }},
        {"vendor and device", [](CardModel& c) { return Config(c, kCfgVendor, 4); }},
        {"revision", [](CardModel& c) { return Config(c, kCfgRevision, 1) | 0xFFFFFF00u; }},
    };
    // AdvanceClock takes a step, not a point in time, so the values add up: 0, then 9,999,999 ns,
    // one short of the end. The single nanosecond after the loop completes the 10,000,000; another
    // entry in this list would shift that boundary.
    for (uint64_t at_ns : {uint64_t(0), kReloadNs - 1}) {
        sim::AdvanceClock(at_ns);
        for (const Probe& probe : probes) {
            SCOPED_TRACE(std::string(probe.what) + " at " + std::to_string(at_ns) + " ns");
            EXPECT_EQ(probe.read(*card_), kAllOnes);
        }
    }
    EXPECT_EQ(card_->SampleRateHz(), 0u);

    sim::AdvanceClock(1);
    EXPECT_FALSE(card_->FpgaReloading());
    EXPECT_EQ(Read(kFpgaReg), 0x0203u);
    EXPECT_EQ(Config(*card_, kCfgRevision, 1), 0x0Au);
    EXPECT_EQ(Config(*card_, kCfgVendor, 2), NXK4_PCI_VENDOR_ID) << "the identity is the card's, not the image's";
    EXPECT_EQ(Config(*card_, kCfgDevice, 2), NXK4_PCI_DEVICE_ID_A);
    EXPECT_EQ(Read(kScratchReg), 0u) << "registers are back at their power-on values";
    EXPECT_EQ(card_->RegisterWindow().Read32(kMixerWord0), 0x8000u) << "mixer words at unity, as at power-on";
}

TEST_F(FpgaReloadTest, ReloadStopsTheDmaAndDropsTheLine) {
    PHYSICAL_ADDRESS highest;
    // The DMA address register takes 32 bits, so the area has to lie below 4 GiB; otherwise the
    // cast to uint32_t further down would cut its physical address.
    highest.QuadPart = 0xFFFFFFFF;
    constexpr uint32_t kBlocks = 16;
    const size_t bytes = size_t(card_->Parameters().dma_channel_count) * kBlocks * 64;
    void* area = MmAllocateContiguousMemory(bytes, highest);
    ASSERT_NE(area, nullptr);
    bool line = false;
    // The sink keeps the latest level rather than counting edges, so line stays true until the
    // card lowers its interrupt.
    card_->SetInterruptSink([&line](bool asserted) { line = asserted; });

    Write(kDmaAddressReg, uint32_t(sim::PhysicalAddressOf(area)));
    Write(kDmaBlockCountReg, kBlocks);
    for (uint64_t offset : {0x0004, 0x1004, 0x2004}) card_->SecondWindow()->Write32(offset, 1);  // the bus masters
    Write(kDmaModeReg, kConfigured);
    // 48000 x 2^32 / 5,000,000 = 41231686.04, cut to a whole number.
    Write(kTuningReg, 41231686);  // 48 kHz: word x 5 MHz / 2^32
    Write(kDomainSelectReg, 1);
    Write(kOutputEnableReg, kAllOnes);
    Write(kDmaControlReg, kIrqEnable | kRun);
    // These three assertions establish a running engine with its line raised. Without them the
    // checks for false after the reload could pass on a card that never started.
    ASSERT_EQ(card_->RunUntilInterrupts(1), 1u);
    ASSERT_TRUE(card_->Statistics().dma_running);
    ASSERT_TRUE(line);

    Reload();
    EXPECT_FALSE(line) << "interrupts are off";
    EXPECT_FALSE(card_->InterruptAsserted());
    EXPECT_FALSE(card_->Statistics().dma_running);
    // Taken once the reload has begun and compared twice, after running samples during the reload
    // and again after it. Each run is 4 x 16 x 16 = 1024 frames.
    const uint64_t halves = card_->Statistics().block_interrupts;
    card_->RunSamples(4 * kBlocks * 16);
    EXPECT_EQ(card_->Statistics().block_interrupts, halves) << "no DMA while reloading";

    sim::AdvanceClock(kReloadNs);
    card_->RunSamples(4 * kBlocks * 16);
    EXPECT_EQ(card_->Statistics().block_interrupts, halves) << "nor after: the engine forgot its configuration";
    EXPECT_EQ(Read(kDmaControlReg), 0u);
    EXPECT_EQ(Read(kDmaModeReg), 0u);
    // Only the two bits 0x10 and 0x4000 are compared, so other status bits may have any value
    // here.
    EXPECT_EQ(Read(kStatusReg) & (kDmaReady | kStartMarker), 0u) << "unconfigured, nothing latched";
    EXPECT_FALSE(line);

    // Configured again, it runs as after power-on.
    for (uint64_t offset : {0x0004, 0x1004, 0x2004}) card_->SecondWindow()->Write32(offset, 1);  // the bus masters
    Write(kDmaModeReg, kConfigured);
    // Without kRun the engine is enabled for interrupts but not started, so the line can rise from
    // the start marker alone. That is also why the area's address and block count are not written
    // again.
    Write(kDmaControlReg, kIrqEnable);
    EXPECT_TRUE(line) << "the start marker of a ready engine";
    card_.reset();  // the card stops before its block area goes
    MmFreeContiguousMemory(area);
}

TEST_F(FpgaReloadTest, OnboardDevicesNeedTheirStartUpAgain) {
    test::SerialBus bus(*card_);
    constexpr uint8_t kSettingReg = 64, kBuildSuffixReg = 2;
    ASSERT_TRUE(bus.StartUp());
    // A value other than 0x00, so that the read after the second start-up can tell a reset setting
    // from a kept one.
    ASSERT_TRUE(bus.DeviceWrite(kSettingReg, 0x5A));
    ASSERT_EQ(bus.DeviceRead(kSettingReg), 0x5A);

    ReloadAndWait();
    EXPECT_FALSE(card_->OnboardDevicesRunning());
    EXPECT_EQ(bus.DeviceRead(kBuildSuffixReg), 0xFF) << "nothing answers on the bus before the start-up";

    ASSERT_TRUE(bus.StartUp());
    EXPECT_TRUE(card_->OnboardDevicesRunning());
    EXPECT_EQ(bus.DeviceRead(kBuildSuffixReg), card_->Parameters().onboard_build_suffix);
    EXPECT_EQ(bus.DeviceRead(kSettingReg), 0x00) << "the device's settings are at their power-on values";
}

TEST_F(FpgaReloadTest, FlashWithoutValidHeaderKeepsTheBuildAndRevisionItHad) {
    using Edit = void (*)(std::vector<uint8_t>&);
    // Each edit breaks one thing the header needs: its magic at 0x40, the check byte's sum, or its
    // position. Flipping bit 0 at 0x44 turns build 0x0300 into 0x0301 and leaves the sum one off.
    struct Row {
        const char* flash;
        Edit edit;  // applied to a valid image of build 0x0300, revision 0x0A
    } rows[] = {
        {"erased", [](std::vector<uint8_t>& image) { std::fill(image.begin(), image.end(), 0xFF); }},
        {"wrong magic", [](std::vector<uint8_t>& image) { image[0x40] = 'M'; }},
        {"build changed, check byte not", [](std::vector<uint8_t>& image) { image[0x44] ^= 0x01; }},
        {"header one byte late",
         [](std::vector<uint8_t>& image) {
             // Adding a byte in front and dropping the last keeps the image at 256 bytes but moves
             // the header from 0x40 to 0x41, so this row fails on position, not on length.
             image.insert(image.begin(), 0x00);
             image.pop_back();
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.flash);
        // A new card for each row, so the build and revision to be kept are the power-on ones and
        // nothing carries over from the row before.
        card_ = std::make_unique<CardModel>(ReloadCard());
        std::vector<uint8_t> image = sim::hw::MakeFpgaImage(0x0300, 0x0A, 256);
        row.edit(image);
        card_->WriteFlash(0, image);
        ReloadAndWait();
        EXPECT_EQ(Read(kFpgaReg), card_->Parameters().fpga_build) << "the power-on build";
        EXPECT_EQ(Config(*card_, kCfgRevision, 1), card_->Parameters().revision);
    }

    // After a reload from a valid image, a broken one keeps that image's
    // build and revision, not the power-on ones.
    card_->WriteFlash(0, sim::hw::MakeFpgaImage(0x0300, 0x0A, 256));
    ReloadAndWait();
    ASSERT_EQ(Read(kFpgaReg), 0x0300u);
    // Overwrites the first byte of the magic, the 'N' at 0x40.
    card_->WriteFlash(0x40, {'X'});
    ReloadAndWait();
    EXPECT_EQ(Read(kFpgaReg), 0x0300u);
    EXPECT_EQ(Config(*card_, kCfgRevision, 1), 0x0Au);
}

// The header's bytes are a convention shared with the firmware files; pin it
// from outside.
TEST(FpgaImage, HeaderLayoutIsPinned) {
    const std::vector<uint8_t> image = sim::hw::MakeFpgaImage(0xBEEF, 0x07, 0x100);
    ASSERT_EQ(image.size(), 0x100u);
    const std::vector<uint8_t> header(image.begin() + 0x40, image.begin() + 0x48);
    // The sum wraps at 256. Here the magic, build and revision add up to 0x2D9, which leaves 0xD9,
    // so the check byte has to be 0x27 to bring it to 0.
    uint8_t sum = 0;
    for (uint8_t byte : header) sum = uint8_t(sum + byte);
    EXPECT_EQ(std::string(header.begin(), header.begin() + 4), "NXK4");
    EXPECT_EQ(header[4], 0xEF) << "build, low byte first";
    EXPECT_EQ(header[5], 0xBE);
    EXPECT_EQ(header[6], 0x07) << "revision";
    EXPECT_EQ(sum, 0) << "the check byte makes the header sum to 0";
    const auto parsed = sim::hw::ParseFpgaImageHeader(image);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->build, 0xBEEF);
    EXPECT_EQ(parsed->revision, 0x07);
    EXPECT_NE(sim::hw::MakeFpgaImage(0x0001, 0x07, 0x100)[0x80], image[0x80]) << "the body depends on the build";

    // The build has two bytes in the header, so 0x10000 does not fit. The header ends at 0x47, so
    // an image needs at least 0x48 bytes; 0x47 is one short. The parser answers that same short
    // length with an empty result instead of throwing.
    EXPECT_THROW(sim::hw::MakeFpgaImage(0x10000, 0x07, 0x100), std::invalid_argument);
    EXPECT_THROW(sim::hw::MakeFpgaImage(0x0001, 0x07, 0x47), std::invalid_argument);
    EXPECT_NO_THROW(sim::hw::MakeFpgaImage(0x0001, 0x07, 0x48));
    EXPECT_FALSE(sim::hw::ParseFpgaImageHeader(std::vector<uint8_t>(image.begin(), image.begin() + 0x47)));
}

// The card on the platform: the reload clears what the bus assigned, and the
// windows answer again only once the driver has written the BARs back.
class AttachedReloadTest : public FpgaReloadTest {
protected:
    // The card is attached first because the mapping needs its window address. A constructor
    // cannot use ASSERT, so each test checks registers_ for null before using it.
    AttachedReloadTest() {
        card_->AttachToPlatform(kVector);
        PHYSICAL_ADDRESS physical;
        physical.QuadPart = LONGLONG(card_->RegisterWindowAddress());
        registers_ = static_cast<volatile ULONG*>(MmMapIoSpace(physical, 0x10000, MmNonCached));
    }
    // Runs before the base class destroys card_, so the card still exists here. The mapping is
    // released before the card is detached, the reverse of the constructor.
    ~AttachedReloadTest() override {
        if (registers_) MmUnmapIoSpace(const_cast<ULONG*>(registers_), 0x10000);
        card_->DetachFromPlatform();
    }
    // Goes through the platform's mapping instead of the card's own window object, as a driver
    // would. The pointer counts in ULONGs, so the register number is added without the factor 4.
    ULONG PlatformRead(uint32_t reg) { return READ_REGISTER_ULONG(registers_ + reg); }

    volatile ULONG* registers_ = nullptr;
};

TEST_F(AttachedReloadTest, ConfigurationIsClearedAndWindowsAnswerWhenTheBarsReturn) {
    ASSERT_NE(registers_, nullptr);
    card_->WriteFlash(0, sim::hw::MakeFpgaImage(0x0410, 0x0A, 512));
    // Saved before the reload clears them, since these addresses are what has to be written back
    // afterwards.
    const uint32_t bar0 = Config(*card_, kCfgBar0, 4), bar1 = Config(*card_, kCfgBar1, 4);
    ASSERT_EQ(bar0, uint32_t(card_->RegisterWindowAddress()));
    // Given a non-zero value, as the command register is checked to have below, so that reading 0
    // after the reload means it was cleared.
    WriteConfig(*card_, kCfgLinkCtrl, 0x0043, 2);
    const uint32_t command = Config(*card_, kCfgCommand, 2);
    ASSERT_NE(command, 0u);

    ReloadAndWait();
    struct Row {
        const char* field;
        uint32_t offset, size;
    } cleared[] = {
        {"BAR0", kCfgBar0, 4},
        {"BAR1", kCfgBar1, 4},
        {"interrupt line", kCfgIntLine, 1},
        {"command", kCfgCommand, 2},
        {"link control", kCfgLinkCtrl, 2},
    };
    for (const Row& row : cleared) {
        SCOPED_TRACE(row.field);
        EXPECT_EQ(Config(*card_, row.offset, row.size), 0u);
    }
    EXPECT_EQ(card_->RegisterWindowAddress(), bar0) << "the window stays attached";
    EXPECT_EQ(PlatformRead(kFpgaReg), kAllOnes) << "BAR0 is 0: the window does not answer";
    WRITE_REGISTER_ULONG(registers_ + kScratchReg, 0x1234);

    // Each BAR brings back its own window: BAR0 alone revives the registers, while the second
    // window still reads all ones until BAR1 is written too.
    WriteConfig(*card_, kCfgBar0, bar0, 4);
    EXPECT_EQ(PlatformRead(kFpgaReg), 0x0410u) << "BAR0 back at its address";
    EXPECT_EQ(PlatformRead(kScratchReg), 0u) << "the write before was lost";
    EXPECT_EQ(card_->SecondWindow()->Read32(0x4), kAllOnes) << "BAR1 still 0";
    WriteConfig(*card_, kCfgBar1, bar1, 4);
    card_->SecondWindow()->Write32(0x4, 1);
    EXPECT_EQ(card_->SecondWindow()->Read32(0x4), 1u);

    // The rest written back reads back.
    WriteConfig(*card_, kCfgIntLine, kVector, 1);
    WriteConfig(*card_, kCfgCommand, command, 2);
    WriteConfig(*card_, kCfgLinkCtrl, 0x0043, 2);
    EXPECT_EQ(Config(*card_, kCfgIntLine, 1), kVector);
    EXPECT_EQ(Config(*card_, kCfgCommand, 2), command);
    EXPECT_EQ(Config(*card_, kCfgLinkCtrl, 2), 0x0043u);
}

TEST_F(AttachedReloadTest, BarsTakeZeroAllOnesOrTheirAddressAndRefuseAnyOther) {
    ASSERT_NE(registers_, nullptr);
    const uint32_t bar0 = Config(*card_, kCfgBar0, 4);
    // The low 16 bits stay 0, so the size is the complement plus one: ~0xFFFF0000 + 1 = 0x10000,
    // the length the fixture maps.
    WriteConfig(*card_, kCfgBar0, kAllOnes, 4);
    EXPECT_EQ(Config(*card_, kCfgBar0, 4), 0xFFFF0000u) << "sizing";
    WriteConfig(*card_, kCfgBar0, 0, 4);
    WriteConfig(*card_, kCfgBar0, bar0, 4);
    EXPECT_EQ(PlatformRead(kFpgaReg), card_->Parameters().fpga_build);

    // While this object lives, a bug check arrives as a BugCheckError exception, which the catch
    // below can examine.
    sim::ThrowOnBugCheck throw_on_bug_check;
    try {
        // One window length further on, so the address is as well aligned as the old one and the
        // refusal can only be about the move.
        WriteConfig(*card_, kCfgBar0, bar0 + 0x10000, 4);
        ADD_FAILURE() << "moving BAR0 was accepted";
    } catch (const sim::BugCheckError& error) {
        EXPECT_EQ(error.rule, "NOT_MODELLED");
        EXPECT_NE(std::string(error.what()).find("BAR0"), std::string::npos) << error.what();
    }
    EXPECT_EQ(Config(*card_, kCfgBar0, 4), bar0) << "nothing changed";
    EXPECT_EQ(PlatformRead(kFpgaReg), card_->Parameters().fpga_build);
}

}  // namespace
