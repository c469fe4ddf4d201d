// The serial bus: claims, transfers on the card model's controller, and the
// register access to on-board device 5.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "flash/flash.h"
#include "kernel/card_model_fixture.h"
#include "spi/spi.h"
#include "spi/spi_device.h"
#include "support/test_support.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

class SpiBus : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(bed.Ready()); }
    void TearDown() override { SpiClose(bed.card); }

    SpiClaim* Open(ULONG slave = SpiSlaveMadi) {
        SpiClaim* claim = nullptr;
        EXPECT_EQ(SpiOpen(bed.card, slave, &claim), ULONG(SpiOk));
        return claim;
    }

    test::Watchdog watchdog{std::chrono::seconds(30)};
    test::OneCard bed{test::CardStage::kStarted};
};

TEST_F(SpiBus, OneClaimPerOwnerUntilReleased) {
    SpiClaim* claim = Open();
    ASSERT_NE(claim, nullptr);
    SpiClaim* second = nullptr;
    EXPECT_EQ(SpiOpen(bed.card, SpiSlaveMadi, &second), ULONG(SpiOwnerHasClaim));
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(SpiOpen(bed.card, SpiSlaveMadi, nullptr), ULONG(SpiInvalid));
    EXPECT_EQ(SpiOpen(nullptr, SpiSlaveMadi, &second), ULONG(SpiInvalid));

    // Another owner is not held up by this one (an object without windows:
    // its controller reads all ones, idle).
    CardObject other{};
    SpiClaim* others = nullptr;
    EXPECT_EQ(SpiOpen(&other, 1, &others), ULONG(SpiOk));
    EXPECT_EQ(SpiClaimStatus(others), ULONG(SpiOk));

    EXPECT_EQ(SpiClaimStatus(claim), ULONG(SpiOk));
    // Released: the address is unknown now and a new open succeeds.
    EXPECT_EQ(SpiClaimStatus(claim), ULONG(SpiInvalid));
    EXPECT_NE(Open(), nullptr);
}

TEST_F(SpiBus, UnknownClaimAndMissingListAreRefused) {
    SpiClaim stray{};
    EXPECT_EQ(SpiClaimStatus(&stray), ULONG(SpiInvalid));
    EXPECT_EQ(SpiClaimStatus(nullptr), ULONG(SpiInvalid));
    ULONG word = 0x12345678;
    SpiTransferRequest request{0, 32, nullptr, &word};
    EXPECT_EQ(SpiTransfer(&stray, &request), ULONG(SpiInvalid));
    EXPECT_EQ(SpiClose(nullptr), ULONG(SpiInvalid));
    // Closing an owner without a claim is no failure.
    EXPECT_EQ(SpiClose(bed.card), ULONG(SpiOk));

    ListHead* list = g_SpiClaimList;
    g_SpiClaimList = nullptr;
    SpiClaim* claim = nullptr;
    EXPECT_EQ(SpiOpen(bed.card, 1, &claim), ULONG(SpiNoClaimList));
    EXPECT_EQ(SpiClaimStatus(&stray), ULONG(SpiNoClaimList));
    EXPECT_EQ(SpiClose(bed.card), ULONG(SpiNoClaimList));
    g_SpiClaimList = list;
}

// Counts were signed: a negative count passed every "at most" check and a
// write of 0 bits started a transfer that sent nothing.
TEST_F(SpiBus, BitCountsUnsignedAndZeroWriteRefused) {
    SpiClaim* claim = Open();
    ASSERT_NE(claim, nullptr);
    ULONG words[4] = {};
    struct Case {
        const char* label;
        SpiTransferRequest request;
    };
    const Case cases[] = {
        {"write count 0", {0, 0, nullptr, words}},
        {"write count 0 with a read", {8, 0, words, words}},
        {"write count -1", {0, ULONG(-1), nullptr, words}},
        {"read count -1", {ULONG(-1), 8, words, words}},
        {"read count -32", {ULONG(-32), 8, words, words}},
        {"no write buffer", {0, 8, nullptr, nullptr}},
        {"read count without a read buffer", {8, 8, nullptr, words}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(SpiTransfer(claim, &c.request), ULONG(SpiInvalid));
        EXPECT_EQ(SpiTransferFromUser(claim, &c.request), ULONG(SpiInvalid));
    }
    SpiTransferRequest null_request{};
    EXPECT_EQ(SpiTransfer(claim, nullptr), ULONG(SpiInvalid));
    EXPECT_EQ(SpiTransfer(claim, &null_request), ULONG(SpiInvalid));
    // A refused request leaves the claim open, not running.
    EXPECT_EQ(SpiClaimStatus(claim), ULONG(SpiOk));
}

// A user's transfer is bounded by the property's 1,024-bit data areas; the
// driver's own are not (see DriverTransferHasNoUserBitLimit).
TEST_F(SpiBus, UserTransferLimitedTo1024Bits) {
    SpiClaim* claim = Open();
    ASSERT_NE(claim, nullptr);
    std::vector<ULONG> words(64);
    const SpiTransferRequest too_long_write{0, SpiUserMaxBits + 1, nullptr, words.data()};
    const SpiTransferRequest too_long_read{SpiUserMaxBits + 1, 8, words.data(), words.data()};
    EXPECT_EQ(SpiTransferFromUser(claim, &too_long_write), ULONG(SpiInvalid));
    EXPECT_EQ(SpiTransferFromUser(claim, &too_long_read), ULONG(SpiInvalid));
}

TEST_F(SpiBus, DeviceReadOfAnotherDeviceLeavesTheBusAlone) {
    CardWriteReg(bed.card, SpiSlaveReg, 0x5A);
    UCHAR value = 0xEE;
    EXPECT_EQ(SpiDevRead(bed.card, 3, SpiSlaveMadi, MadiRegMixerEnable, &value), 0u);
    EXPECT_EQ(value, 0);
    SpiDevWrite(bed.card, 3, SpiSlaveMadi, MadiRegMixerEnable, 1);
    EXPECT_EQ(CardShadowValue(bed.card, SpiSlaveReg), 0x5Au);
    EXPECT_EQ(SpiDevRead(bed.card, SpiDeviceMadi, SpiSlaveMadi, 0, nullptr), 0u);
}

TEST_F(SpiBus, Device5RegisterWriteThenReadBack) {
    struct Case {
        ULONG reg;
        UCHAR value;
    };
    const Case cases[] = {
        {MadiRegClockRecovery, 0x04}, {MadiRegMixerEnable, 0x01}, {MadiRegSenderConfig, 0xA5}, {0x7F, 0xFF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "register " << c.reg);
        SpiDevWrite(bed.card, SpiDeviceMadi, SpiSlaveMadi, c.reg, c.value);
        EXPECT_EQ(bed.Model().MadiDeviceRegister(UCHAR(c.reg)), c.value);
        UCHAR value = 0;
        EXPECT_EQ(SpiDevRead(bed.card, SpiDeviceMadi, SpiSlaveMadi, c.reg, &value), 1u);
        EXPECT_EQ(value, c.value);
    }
    // Each access released its claim.
    EXPECT_NE(Open(), nullptr);
}

// A partial last word goes out left-aligned and comes back in the low bits.
TEST_F(SpiBus, PartialWordsAlignedOnTheBus) {
    SpiClaim* claim = Open();
    ASSERT_NE(claim, nullptr);
    // 20 bits: register 0x50 written (0xD0), value 0x5A, then four bits the
    // device drops.
    const ULONG write = 0xD05A3;
    SpiTransferRequest request{0, 20, nullptr, &write};
    ASSERT_EQ(SpiTransfer(claim, &request), ULONG(SpiOk));
    // The transfer returns with its last word handed to the controller; the
    // bus finishes shifting it.
    ASSERT_TRUE(test::Eventually([&] { return (CardReadReg(bed.card, SpiControlReg) & 0x80000000) != 0; }));
    EXPECT_EQ(bed.Model().MadiDeviceRegister(0x50), 0x5A);

    const ULONG read_command = 0x50;
    ULONG read = 0xFFFFFFFF;
    SpiTransferRequest read_request{12, 8, &read, &read_command};
    ASSERT_EQ(SpiTransfer(claim, &read_request), ULONG(SpiOk));
    EXPECT_LT(read, 0x1000u) << std::hex << read;
    EXPECT_EQ(read >> 4, 0x5Au) << std::hex << read;
}

// Transfers were refused beyond 1,024 bits, which is the user-mode limit
// only: a flash page with its command is over 2,100 bits.
TEST_F(SpiBus, DriverTransferHasNoUserBitLimit) {
    SpiClaim* claim = Open(CardFlashSlave);
    ASSERT_NE(claim, nullptr);
    auto command = [&](ULONG word, ULONG bits) {
        SpiTransferRequest request{0, bits, nullptr, &word};
        return SpiTransfer(claim, &request);
    };
    auto ready = [&] {
        return test::Eventually([&] {
            const ULONG status_command = 0xD7;
            ULONG status = 0;
            SpiTransferRequest request{8, 8, &status, &status_command};
            return SpiTransfer(claim, &request) == SpiOk && (status & 0x80);
        });
    };
    ASSERT_EQ(command(0x3D2A7F9A, 32), ULONG(SpiOk));  // sectors unprotected
    ASSERT_TRUE(ready());

    // Buffer write of one whole 264-byte page: 32 + 2,112 bits.
    std::vector<ULONG> page(1 + 66);
    page[0] = 0x84000000;
    for (ULONG i = 1; i < page.size(); ++i) page[i] = 0x01020304u * i;
    SpiTransferRequest long_write{0, ULONG(32 * page.size()), nullptr, page.data()};
    EXPECT_EQ(SpiTransferFromUser(claim, &long_write), ULONG(SpiInvalid));
    const uint64_t bits_before = bed.Model().SerialBus().bits_sent;
    ASSERT_EQ(SpiTransfer(claim, &long_write), ULONG(SpiOk));
    ASSERT_TRUE(test::Eventually([&] { return (CardReadReg(bed.card, SpiControlReg) & 0x80000000) != 0; }));
    EXPECT_EQ(bed.Model().SerialBus().bits_sent - bits_before, 32 * page.size());
    ASSERT_EQ(command(0x88000000 | 3 << 9, 32), ULONG(SpiOk));  // to page 3
    ASSERT_TRUE(ready());

    // And a read of the whole page: 2,112 bits.
    const ULONG read_command[2] = {0xD2000000 | 3 << 9, 0};
    std::vector<ULONG> back(66);
    SpiTransferRequest long_read{ULONG(32 * back.size()), 64, back.data(), read_command};
    ASSERT_EQ(SpiTransfer(claim, &long_read), ULONG(SpiOk));
    EXPECT_EQ(back, std::vector<ULONG>(page.begin() + 1, page.end()));
}

// Waits had no end of their own: a controller that never went idle held the
// caller for good. Every wait ends 200 ms after it began.
TEST_F(SpiBus, EveryWaitEndsAfter200Ms) {
    sim::hw::CardFaultScope faults(bed.Model());
    SpiClaim* claim = Open();
    ASSERT_NE(claim, nullptr);
    bed.Model().SetBusFault(sim::hw::BusFault::kSerialBusNeverIdle);

    const ULONG word = 0xC100;
    SpiTransferRequest request{0, 16, nullptr, &word};
    const auto start = steady_clock::now();
    EXPECT_EQ(SpiTransfer(claim, &request), ULONG(SpiTimeout));
    const auto waited = steady_clock::now() - start;
    EXPECT_GE(waited, milliseconds(200));
    EXPECT_LT(waited, milliseconds(1000)) << std::chrono::duration_cast<milliseconds>(waited).count() << " ms";

    // The claim is still open (not running): a second open is refused, a
    // release succeeds once its own wait has ended.
    SpiClaim* second = nullptr;
    EXPECT_EQ(SpiOpen(bed.card, SpiSlaveMadi, &second), ULONG(SpiOwnerHasClaim));
    const auto close_start = steady_clock::now();
    EXPECT_EQ(SpiClaimStatus(claim), ULONG(SpiOk));
    EXPECT_LT(steady_clock::now() - close_start, milliseconds(1000));

    // Device 5 reads fail instead of hanging.
    UCHAR value = 0xEE;
    EXPECT_EQ(SpiDevRead(bed.card, SpiDeviceMadi, SpiSlaveMadi, MadiRegMixerEnable, &value), 0u);
    EXPECT_EQ(value, 0);
}

// A release while the claim's transfer runs is refused; the claim stays.
TEST(SpiClaimRelease, RefusedWhileTheTransferRuns) {
    test::Watchdog watchdog(std::chrono::seconds(30));
    test::OneCard bed(test::CardStage::kStarted, {}, test::SteppedCard());
    ASSERT_TRUE(bed.Ready());
    SpiClaim* claim = nullptr;
    ASSERT_EQ(SpiOpen(bed.card, SpiSlaveMadi, &claim), ULONG(SpiOk));

    // The claim as a transfer marks it while its words move (a real
    // transfer's window is too short to meet from another thread on a busy
    // machine): the status answers busy and leaves the claim open.
    claim->State = SpiClaimTransferring;
    EXPECT_EQ(SpiClaimStatus(claim), ULONG(SpiBusy));
    claim->State = SpiClaimOpen;

    const ULONG words[3] = {0x7F000000, 0, 0};  // a read command and filler
    SpiTransferRequest request{0, 96, nullptr, words};
    EXPECT_EQ(SpiTransfer(claim, &request), ULONG(SpiOk)) << "the claim stayed open";
    EXPECT_EQ(claim->State, ULONG(SpiClaimOpen)) << "a transfer leaves its mark when it ends";
    EXPECT_EQ(SpiClaimStatus(claim), ULONG(SpiOk));
}

}  // namespace
