// The card model's serial-bus controller, its start-up lines and the MADI
// and clock device, driven through the register window on a manual clock.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "control/card_model.h"
#include "control/time.h"
#include "spi_bus_fixture.h"

namespace {

using sim::hw::BusFault;
using sim::hw::CardModel;
using sim::hw::CardModelParameters;
using sim::hw::MadiGenerator;
using sim::hw::MadiPort;
using namespace test;

constexpr uint32_t kTuningReg = 34, kDomainSelectReg = 36;
constexpr uint8_t kReceiverStatus = 0, kInputFrame = 1, kBuildSuffix = 2;
constexpr uint8_t kClockRecovery = 64, kSenderConfig = 66;
constexpr uint8_t kRecoveryExternal = 0x4;
constexpr uint64_t kBitUnitNs = 20;  // one bit = 20 ns x (divider + 1)

uint32_t TuningWord(double rate) { return uint32_t(std::llround(rate * 4294967296.0 / 5'000'000.0)); }

class SpiModelTest : public ::testing::Test {
protected:
    SpiModelTest() : clock_(1'000'000'000) { Build(BusCard()); }

    void Build(CardModelParameters parameters) {
        bus_.reset();
        card_ = std::make_unique<CardModel>(parameters);
        bus_ = std::make_unique<SerialBus>(*card_);
    }
    uint32_t Status() { return bus_->Read(kSpiControlReg); }
    // A transfer set up by hand: chip select, counts and divider.
    void SetUp(uint32_t slave, uint32_t write_bits, uint32_t read_bits, uint32_t divider = 15) {
        bus_->Write(kSpiDividerReg, divider);
        bus_->Write(kSpiSlaveReg, slave);
        bus_->Write(kSpiWriteBitsReg, write_bits);
        bus_->Write(kSpiReadBitsReg, read_bits);
    }

    sim::ManualClockScope clock_;
    std::unique_ptr<CardModel> card_;
    std::unique_ptr<SerialBus> bus_;
};

// --- the controller -----------------------------------------------------------

TEST_F(SpiModelTest, AnIdleControllerIsReadyForAWord) {
    EXPECT_EQ(Status() & (kSpiIdle | kSpiTxReady | kSpiRxReady), kSpiIdle | kSpiTxReady);
}

// Two words with the divider of 15: each bit takes 320 ns. The second word
// waits in the holding register while the first is shifted.
TEST_F(SpiModelTest, WordsShiftAtTheDividersBitTimeThroughOneHoldingWord) {
    ASSERT_TRUE(bus_->StartUp());
    const uint64_t bit_ns = kBitUnitNs * 16;
    SetUp(kFlashSlave, 64, 0);
    bus_->Write(kSpiTxReg, 0xD7000000);
    EXPECT_EQ(Status() & (kSpiIdle | kSpiTxReady), kSpiTxReady) << "busy, holding register empty";
    bus_->Write(kSpiTxReg, 0);
    EXPECT_EQ(Status() & (kSpiIdle | kSpiTxReady), 0u) << "the second word waits";
    sim::AdvanceClock(32 * bit_ns - 1);
    EXPECT_EQ(Status() & kSpiTxReady, 0u) << "one bit short of the first word";
    sim::AdvanceClock(1);
    EXPECT_EQ(Status() & (kSpiIdle | kSpiTxReady), kSpiTxReady) << "second word in the shifter";
    sim::AdvanceClock(32 * bit_ns - 1);
    EXPECT_FALSE(Status() & kSpiIdle);
    sim::AdvanceClock(1);
    EXPECT_TRUE(Status() & kSpiIdle);
    EXPECT_EQ(card_->SerialBus().bits_sent, 64u);
    EXPECT_EQ(card_->SerialBus().words_lost, 0u);
}

TEST_F(SpiModelTest, TheBitTimeFollowsTheDivider) {
    ASSERT_TRUE(bus_->StartUp());
    for (uint32_t divider : {0u, 1u, 15u, 255u}) {
        SCOPED_TRACE("divider " + std::to_string(divider));
        SetUp(kMadiSlave, 8, 0, divider);
        bus_->Write(kSpiTxReg, 0x02000000);
        const uint64_t byte_ns = 8 * kBitUnitNs * (divider + 1);
        sim::AdvanceClock(byte_ns - 1);
        EXPECT_FALSE(Status() & kSpiIdle);
        sim::AdvanceClock(1);
        EXPECT_TRUE(Status() & kSpiIdle);
    }
}

// A received word waits in 29 and the bus clock stops until it is taken.
TEST_F(SpiModelTest, AReceivedWordHoldsTheClockUntilItIsTaken) {
    const uint64_t bit_ns = kBitUnitNs * 16;
    SetUp(kFlashSlave, 8, 64);
    bus_->Write(kSpiTxReg, 0x9F000000);
    sim::AdvanceClock((8 + 32) * bit_ns);
    EXPECT_EQ(Status() & (kSpiIdle | kSpiRxReady), kSpiRxReady);
    sim::AdvanceClock(10'000'000);
    EXPECT_EQ(Status() & (kSpiIdle | kSpiRxReady), kSpiRxReady) << "stalled, not overrun";
    EXPECT_EQ(bus_->Read(kSpiRxReg), 0x1F250000u) << "the flash's identification, first byte highest";
    EXPECT_EQ(Status() & (kSpiIdle | kSpiRxReady), 0u);
    sim::AdvanceClock(32 * bit_ns);
    EXPECT_EQ(Status() & (kSpiIdle | kSpiRxReady), kSpiIdle | kSpiRxReady);
    EXPECT_EQ(bus_->Read(kSpiRxReg), 0u);
}

// The partial words of both directions: a 20-bit write sends the top 20
// bits of its word; a 12-bit read answers in the low 12 bits.
TEST_F(SpiModelTest, PartialWordsAreLeftAlignedOutAndRightAlignedIn) {
    ASSERT_TRUE(bus_->StartUp());
    SetUp(kMadiSlave, 20, 0);
    bus_->Write(kSpiTxReg, 0xC1A5B000);  // write register 0x41 (65) := 0xA5; four bits more
    ASSERT_TRUE(bus_->WaitFor(kSpiIdle));
    EXPECT_EQ(card_->MadiDeviceRegister(65), 0xA5);

    SetUp(kMadiSlave, 8, 12);
    bus_->Write(kSpiTxReg, uint32_t(kBuildSuffix) << 24);
    ASSERT_TRUE(bus_->WaitFor(kSpiIdle));
    EXPECT_EQ(bus_->Read(kSpiRxReg), uint32_t(card_->Parameters().onboard_build_suffix) << 4 | 0xF)
        << "the register byte, then four bits of the idle data line";
}

TEST_F(SpiModelTest, AResetEndsATransferAtOnce) {
    SetUp(kFlashSlave, 64, 0);
    bus_->Write(kSpiTxReg, 0x9F000000);
    bus_->Write(kSpiControlReg, 0);
    EXPECT_TRUE(Status() & kSpiIdle);
    EXPECT_EQ(card_->SerialBus().aborted, 1u);
    bus_->Write(kSpiControlReg, 0);
    EXPECT_EQ(card_->SerialBus().aborted, 1u) << "a reset of an idle controller ends nothing";
}

TEST_F(SpiModelTest, AWordWrittenWhileTheHoldingWordIsFullIsLost) {
    SetUp(kFlashSlave, 96, 0);
    for (int i = 0; i < 3; ++i) bus_->Write(kSpiTxReg, 0);
    EXPECT_EQ(card_->SerialBus().words_lost, 1u);
}

// A long transfer, as the driver's flash pages are, takes as many words as
// its count asks; with nothing on the chip select the data line reads ones.
TEST_F(SpiModelTest, TransfersHaveNoLengthLimit) {
    std::vector<uint32_t> read;
    std::vector<uint32_t> words(100, 0x12345678);
    ASSERT_TRUE(bus_->Transfer(7, words, 3200, 3210, &read));
    ASSERT_EQ(read.size(), 101u);
    EXPECT_EQ(read.front(), 0xFFFFFFFFu);
    EXPECT_EQ(read.back(), 0x3FFu) << "a last partial word of 10 bits";
    EXPECT_EQ(card_->SerialBus().bits_sent, 3200u);
    EXPECT_EQ(card_->SerialBus().bits_received, 3210u);
}

TEST_F(SpiModelTest, ANeverIdleControllerTimesOutAndRecoversWhenTheFaultEnds) {
    EXPECT_EQ(sim::hw::BusFaultByName(sim::hw::BusFaultName(BusFault::kSerialBusNeverIdle)),
              BusFault::kSerialBusNeverIdle);
    {
        sim::hw::CardFaultScope scope(*card_);
        card_->SetBusFault(BusFault::kSerialBusNeverIdle);
        uint64_t start = sim::NowNs();
        EXPECT_FALSE(bus_->DeviceRead(kBuildSuffix).has_value());
        EXPECT_GE(sim::NowNs() - start, kWaitNs);
        EXPECT_EQ(Status(), 0u);
    }
    EXPECT_FALSE(card_->BusFaultActive(BusFault::kSerialBusNeverIdle));
    EXPECT_TRUE(Status() & kSpiIdle);
}

// --- start-up of the on-board devices -------------------------------------------

TEST_F(SpiModelTest, TheDriversStartUpSequenceRunsTheDevices) {
    EXPECT_TRUE(bus_->Read(kOnboardCtrlReg) & kOnboardReady) << "out of power-on reset";
    EXPECT_FALSE(card_->OnboardDevicesRunning());
    EXPECT_EQ(bus_->DeviceRead(kBuildSuffix), 0xFF) << "a device not running does not answer";
    ASSERT_TRUE(bus_->StartUp());
    EXPECT_TRUE(card_->OnboardDevicesRunning());
    EXPECT_EQ(bus_->DeviceRead(kBuildSuffix), card_->Parameters().onboard_build_suffix);
}

// Ready only once the run line was low for the settle time after the
// start-up word; a run line raised before that runs nothing.
TEST_F(SpiModelTest, TheStartUpWordHoldsTheDevicesInResetUntilTheRunLineWasLow) {
    const uint64_t settle_ns = card_->Parameters().onboard_settle_ns;
    ASSERT_TRUE(bus_->StartUp());
    bus_->Write(kSerialInitReg, 0xFFFFFFFF);
    EXPECT_FALSE(card_->OnboardDevicesRunning()) << "the start-up word resets them";
    EXPECT_EQ(bus_->Read(kOnboardCtrlReg) & kOnboardReady, 0u);
    bus_->Write(kOnboardCtrlReg, kOnboardRun);
    EXPECT_FALSE(card_->OnboardDevicesRunning()) << "run line high without the low phase";
    sim::AdvanceClock(10 * settle_ns);
    EXPECT_EQ(bus_->Read(kOnboardCtrlReg) & kOnboardReady, 0u);
    bus_->Write(kOnboardCtrlReg, 0);
    sim::AdvanceClock(settle_ns - 1);
    EXPECT_EQ(bus_->Read(kOnboardCtrlReg) & kOnboardReady, 0u) << "one nanosecond short of settling";
    bus_->Write(kOnboardCtrlReg, kOnboardRun);
    EXPECT_FALSE(card_->OnboardDevicesRunning()) << "not ready yet";
    bus_->Write(kOnboardCtrlReg, 0);  // a second low write does not restart the settling
    sim::AdvanceClock(1);
    EXPECT_TRUE(bus_->Read(kOnboardCtrlReg) & kOnboardReady);
    bus_->Write(kOnboardCtrlReg, kOnboardRun);
    EXPECT_TRUE(card_->OnboardDevicesRunning());
    EXPECT_EQ(bus_->Read(kOnboardCtrlReg), kOnboardRun | kOnboardReady);
}

TEST_F(SpiModelTest, TheStartUpWordIsAllOnes) {
    ASSERT_TRUE(bus_->StartUp());
    bus_->Write(kSerialInitReg, 0x7FFFFFFF);
    EXPECT_TRUE(card_->OnboardDevicesRunning());
    EXPECT_TRUE(bus_->Read(kOnboardCtrlReg) & kOnboardReady);
}

// --- the MADI and clock device ----------------------------------------------------

TEST_F(SpiModelTest, DeviceSettingsReadBackAndStatusRegistersAreReadOnly) {
    ASSERT_TRUE(bus_->StartUp());
    struct Row {
        uint8_t reg, value, expected;
    };
    const uint8_t suffix = card_->Parameters().onboard_build_suffix;
    const Row rows[] = {
        {64, 0x04, 0x04},
        {65, 0x21, 0x21},
        {66, 0x53, 0x53},
        {10, 0x7E, 0x7E},
        {kReceiverStatus, 0xFF, 0x00},
        {kInputFrame, 0xFF, 0x00},
        {kBuildSuffix, 0x77, suffix},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("register " + std::to_string(row.reg));
        ASSERT_TRUE(bus_->DeviceWrite(row.reg, row.value));
        EXPECT_EQ(bus_->DeviceRead(row.reg), row.expected);
    }
    EXPECT_EQ(bus_->DeviceRead(64), 0x04) << "a later write of another register leaves it";
}

TEST_F(SpiModelTest, StoppingTheDevicesReturnsTheirSettings) {
    ASSERT_TRUE(bus_->StartUp());
    ASSERT_TRUE(bus_->DeviceWrite(65, 0x31));
    ASSERT_TRUE(bus_->StartUp());
    EXPECT_EQ(bus_->DeviceRead(65), 0x00);
}

// Lock, sync and frame of each input follow what is plugged into it; the
// card runs on its oscillator at 48 kHz. With the external clock recovery
// (register 64 bit 2) an input is in sync only at the card's rate; with the
// internal one every locked input recovers its own clock and is in sync.
TEST_F(SpiModelTest, ReceiverStatusAndFrameFollowThePluggedInputs) {
    struct Row {
        const char* label;
        uint32_t rate1, rate2;  // 0: nothing plugged
        uint8_t status_external, status_internal, frame;
    };
    const Row rows[] = {
        {"nothing plugged", 0, 0, 0x00, 0x00, 0x00},         {"input 1 at the card's rate", 48000, 0, 0x03, 0x03, 0x01},
        {"input 2 at 44.1 kHz", 0, 44100, 0x04, 0x0C, 0x10}, {"both, 96 and 192 kHz", 96000, 192000, 0x05, 0x0F, 0x53},
        {"input 2 at 384 kHz", 0, 384000, 0x04, 0x0C, 0x70},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        Build(BusCard());
        bus_->Write(kTuningReg, TuningWord(48000));
        bus_->Write(kDomainSelectReg, 1);
        if (row.rate1) card_->PlugMadiInput(sim::hw::kMadiPort1, MadiGenerator::Counter(row.rate1));
        if (row.rate2) card_->PlugMadiInput(sim::hw::kMadiPort2, MadiGenerator::Counter(row.rate2));
        ASSERT_TRUE(bus_->StartUp());
        EXPECT_EQ(bus_->DeviceRead(kReceiverStatus), row.status_internal) << "internal recovery (power-on)";
        ASSERT_TRUE(bus_->DeviceWrite(kClockRecovery, kRecoveryExternal));
        EXPECT_EQ(bus_->DeviceRead(kReceiverStatus), row.status_external) << "external recovery";
        EXPECT_EQ(bus_->DeviceRead(kInputFrame), row.frame);
    }
}

TEST_F(SpiModelTest, UnpluggingAnInputDropsItsLock) {
    ASSERT_TRUE(bus_->StartUp());
    card_->PlugMadiInput(sim::hw::kMadiPort1, MadiGenerator::Counter(48000));
    EXPECT_EQ(bus_->DeviceRead(kReceiverStatus).value_or(0xEE) & 0x1, 0x1);
    card_->UnplugMadiInput(sim::hw::kMadiPort1);
    EXPECT_EQ(bus_->DeviceRead(kReceiverStatus), 0x00);
    EXPECT_EQ(bus_->DeviceRead(kInputFrame), 0x00);
}

// A cable from another card: the input locks to the sending card's rate and
// reports the frame that card's sender configuration (its register 66, a
// nibble per output) puts on the cable, whatever the rate: a 96 kHz stream
// in 48 kHz frames reads as 48 kHz frames.
TEST_F(SpiModelTest, ACableFromAnotherCardCarriesItsRateAndItsSenderConfiguration) {
    struct Row {
        const char* label;
        uint8_t sender_config;
        uint8_t frame;  // input 2's nibble
    };
    const Row rows[] = {
        {"power-on: 56 channels, 48 kHz frames", 0x00, 0x00},
        {"output 1: 64 channels, 96 kHz frames", 0x53, 0x30},
        {"output 1: 64 channels, 48 kHz frames", 0x01, 0x10},
        {"output 1: 56 channels, 192 kHz frames", 0x14, 0x40},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Build(BusCard());
        CardModel sender(BusCard());
        SerialBus sender_bus(sender);
        sender_bus.Write(kTuningReg, TuningWord(96000));
        sender_bus.Write(kDomainSelectReg, 1);
        ASSERT_TRUE(sender_bus.StartUp());
        if (row.sender_config) {
            ASSERT_TRUE(sender_bus.DeviceWrite(kSenderConfig, row.sender_config));
        }
        CardModel::ConnectMadi(sender, sim::hw::kMadiPort1, *card_, sim::hw::kMadiPort2);
        ASSERT_TRUE(bus_->StartUp());
        ASSERT_TRUE(bus_->DeviceWrite(kClockRecovery, kRecoveryExternal));
        EXPECT_EQ(bus_->DeviceRead(kReceiverStatus), 0x04) << "locked, not at the card's rate";
        EXPECT_EQ(bus_->DeviceRead(kInputFrame), row.frame);
    }
}

}  // namespace
