// The card model's configuration flash of each type, driven over the serial
// bus with the commands the driver's flash stages send, on a manual clock
// with shortened busy times.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "control/card_model.h"
#include "control/time.h"
#include "spi_bus_fixture.h"

namespace {

using sim::hw::BusFault;
using sim::hw::CardModel;
using sim::hw::CardModelParameters;
using namespace test;

constexpr uint64_t kProgramNs = 20'000, kEraseNs = 50'000, kChipEraseNs = 300'000, kConfigureNs = 10'000;

CardModelParameters FlashCard(uint32_t type) {
    CardModelParameters parameters = BusCard();
    parameters.flash_type = type;
    parameters.spi_bit_time_unit_ns = 1;
    parameters.flash_page_program_ns = kProgramNs;
    parameters.flash_block_erase_ns = kEraseNs;
    parameters.flash_chip_erase_ns = kChipEraseNs;
    parameters.flash_configure_ns = kConfigureNs;
    return parameters;
}

std::vector<uint8_t> Pattern(size_t bytes, uint8_t seed) {
    std::vector<uint8_t> data(bytes);
    for (size_t i = 0; i < bytes; ++i) data[i] = uint8_t(seed + 7 * i);
    return data;
}

std::vector<uint8_t> Concat(std::vector<uint8_t> head, const std::vector<uint8_t>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// A command word with a 24-bit address, as bytes.
std::vector<uint8_t> WithAddress(uint8_t command, uint32_t address) {
    return {command, uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address)};
}

class FlashModelTest : public ::testing::Test {
protected:
    FlashModelTest() : clock_(1'000'000'000) {}

    void Build(uint32_t type) {
        bus_.reset();
        card_ = std::make_unique<CardModel>(FlashCard(type));
        bus_ = std::make_unique<SerialBus>(*card_);
        type_ = type;
    }
    std::vector<uint8_t> Send(const std::vector<uint8_t>& bytes, uint32_t read_bytes = 0) {
        auto out = bus_->Command(kFlashSlave, bytes, read_bytes);
        EXPECT_TRUE(out.has_value()) << "the controller stayed busy";
        return out.value_or(std::vector<uint8_t>{});
    }
    uint8_t StatusRead(uint8_t command) { return Send({command}, 1).at(0); }
    // The ready-waits of the driver's families; false when 100 ms run out.
    bool WaitReady(uint64_t timeout_ns = 100'000'000) {
        for (uint64_t waited = 0; waited <= timeout_ns; waited += kPollStepNs) {
            bool ready = type_ == 0   ? StatusRead(0xD7) & 0x80
                         : type_ == 1 ? StatusRead(0x70) & 0x80
                                      : !(StatusRead(0x05) & 0x01);
            if (ready) return true;
            sim::AdvanceClock(kPollStepNs);
        }
        return false;
    }
    // The error bits the driver's status check looks at (none for type 0).
    uint8_t ErrorBits() {
        if (type_ == 1) return StatusRead(0x70) & 0x32;
        if (type_ == 2) return StatusRead(0x05) & 0x7C;
        return 0;
    }

    // The driver's stages, by family.
    void Erase() {
        if (type_ == 0) {
            Send({0x3D, 0x2A, 0x80, 0xA7});
            ASSERT_TRUE(WaitReady());
            Send({0x3D, 0x2A, 0x7F, 0x9A});
            ASSERT_TRUE(WaitReady());
            for (uint32_t block = 0; block < 2; ++block) {
                Send(WithAddress(0x50, block << 12));
                ASSERT_TRUE(WaitReady());
            }
            return;
        }
        if (type_ == 1) {
            Send({0x66});
            Send({0x99});
            Send({0x06});
            Send({0xE4});
            ASSERT_TRUE(WaitReady());
        } else {
            Send({0xF0});
        }
        Send({0x06});
        Send({type_ == 1 ? uint8_t(0x60) : uint8_t(0xC7)});
        ASSERT_TRUE(WaitReady(30'000'000'000));
    }
    // Type 0 alternates its buffers by page.
    void ProgramPage(uint32_t page, const std::vector<uint8_t>& data) {
        if (type_ == 0) {
            Send(Concat(WithAddress(page % 2 ? 0x87 : 0x84, 0), data));
            ASSERT_TRUE(WaitReady());
            Send(WithAddress(page % 2 ? 0x89 : 0x88, page << 9));
        } else {
            Send({0x06});
            Send(Concat(WithAddress(0x02, page << 8), data));
        }
        ASSERT_TRUE(WaitReady());
    }
    std::vector<uint8_t> ReadPage(uint32_t page) {
        if (type_ == 0) return Send(Concat(WithAddress(0xD2, page << 9), {0, 0, 0, 0}), 264);
        return Send(WithAddress(0x03, page << 8), 256);
    }
    uint32_t PageBytes() const { return type_ == 0 ? 264 : 256; }

    sim::ManualClockScope clock_;
    std::unique_ptr<CardModel> card_;
    std::unique_ptr<SerialBus> bus_;
    uint32_t type_ = 0;
};

// The identification the erase stage reads: the chip sends its bytes in
// the manufacturer's order; the driver's words hold the first byte lowest.
TEST_F(FlashModelTest, EachTypeIdentifiesItself) {
    struct Row {
        uint32_t type;
        uint32_t received;  // register 29 after 32 bits: the first byte highest
        uint32_t driver_word;
        uint64_t bytes;
    };
    const Row rows[] = {
        {0, 0x1F250000, 0x0000251F, 1'081'344},
        {1, 0x20BA1810, 0x1018BA20, 16u << 20},
        {2, 0x0120184D, 0x4D182001, 16u << 20},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("flash type " + std::to_string(row.type));
        Build(row.type);
        std::vector<uint32_t> read;
        ASSERT_TRUE(bus_->Transfer(kFlashSlave, {0x9F}, 8, 32, &read));
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read[0], row.received);
        EXPECT_EQ(__builtin_bswap32(read[0]), row.driver_word);
        EXPECT_EQ(card_->FlashBytes(), row.bytes);
    }
}

TEST_F(FlashModelTest, EraseProgramAndReadBackEveryType) {
    for (uint32_t type : {0u, 1u, 2u}) {
        SCOPED_TRACE("flash type " + std::to_string(type));
        Build(type);
        card_->WriteFlash(0, std::vector<uint8_t>(2 * PageBytes(), 0x00));
        ASSERT_NO_FATAL_FAILURE(Erase());
        EXPECT_EQ(ErrorBits(), 0u);
        EXPECT_EQ(card_->ReadFlash(0, 2 * PageBytes()), std::vector<uint8_t>(2 * PageBytes(), 0xFF));
        const auto page0 = Pattern(PageBytes(), 1), page1 = Pattern(PageBytes(), 99);
        ASSERT_NO_FATAL_FAILURE(ProgramPage(0, page0));
        ASSERT_NO_FATAL_FAILURE(ProgramPage(1, page1));
        EXPECT_EQ(ErrorBits(), 0u);
        EXPECT_EQ(ReadPage(0), page0);
        EXPECT_EQ(ReadPage(1), page1);
        EXPECT_EQ(card_->ReadFlash(PageBytes(), PageBytes()), page1) << "image byte i is flash byte i";
        EXPECT_EQ(card_->Flash().page_programs, 2u);
    }
}

// The busy bit of each family stays up for the operation's busy time.
TEST_F(FlashModelTest, BusyTimesHoldTheReadyBit) {
    for (uint32_t type : {0u, 1u, 2u}) {
        SCOPED_TRACE("flash type " + std::to_string(type));
        Build(type);
        ASSERT_NO_FATAL_FAILURE(Erase());
        if (type == 0)
            Send(Concat(WithAddress(0x84, 0), Pattern(264, 3)));
        else
            Send({0x06});
        if (type == 0)
            Send(WithAddress(0x88, 5 << 9));
        else
            Send(Concat(WithAddress(0x02, 5 << 8), Pattern(256, 3)));
        // The chip select rose within one poll step of now.
        sim::AdvanceClock(kProgramNs - 2 * kPollStepNs);
        EXPECT_TRUE(card_->Flash().busy);
        EXPECT_FALSE(WaitReady(0)) << "still busy";
        sim::AdvanceClock(2 * kPollStepNs);
        EXPECT_TRUE(WaitReady(0));
        EXPECT_EQ(card_->Flash().refused_commands, 0u);
    }
}

// Programming clears bits only: a page written twice without an erase holds
// the AND of both.
TEST_F(FlashModelTest, ProgrammingWithoutEraseAndsTheData) {
    for (uint32_t type : {0u, 2u}) {
        SCOPED_TRACE("flash type " + std::to_string(type));
        Build(type);
        ASSERT_NO_FATAL_FAILURE(Erase());
        const auto first = Pattern(PageBytes(), 0x0F), second = Pattern(PageBytes(), 0xF3);
        ASSERT_NO_FATAL_FAILURE(ProgramPage(2, first));
        ASSERT_NO_FATAL_FAILURE(ProgramPage(2, second));
        auto page = ReadPage(2);
        ASSERT_EQ(page.size(), PageBytes());
        for (size_t i = 0; i < page.size(); ++i) ASSERT_EQ(page[i], first[i] & second[i]) << "byte " << i;
    }
}

// A type 0 chip leaves the factory protected: without the unprotect
// command its erase and program change nothing.
TEST_F(FlashModelTest, AProtectedPageFlashIgnoresEraseAndProgram) {
    Build(0);
    EXPECT_TRUE(StatusRead(0xD7) & 0x02) << "protected";
    card_->WriteFlash(0, std::vector<uint8_t>(264, 0x5A));
    Send(WithAddress(0x50, 0));
    ASSERT_TRUE(WaitReady());
    EXPECT_EQ(card_->ReadFlash(0, 264), std::vector<uint8_t>(264, 0x5A));
    Send({0x3D, 0x2A, 0x7F, 0x9A});
    ASSERT_TRUE(WaitReady());
    EXPECT_FALSE(StatusRead(0xD7) & 0x02);
    Send(WithAddress(0x50, 0));
    ASSERT_TRUE(WaitReady());
    EXPECT_EQ(card_->ReadFlash(0, 264), std::vector<uint8_t>(264, 0xFF));
}

// Type 1's sectors are locked until E4; its erase then reports a
// protection error.
TEST_F(FlashModelTest, TypeOneNeedsItsProtectionClearedAndWriteEnable) {
    Build(1);
    Send({0x06});
    Send({0x60});
    EXPECT_EQ(StatusRead(0x70) & 0x22, 0x22) << "erase and protection error";
    Send({0x50});
    EXPECT_EQ(StatusRead(0x70) & 0x32, 0u) << "cleared";
    Send({0x60});  // no write enable
    EXPECT_EQ(card_->Flash().erases, 0u);
    EXPECT_GE(card_->Flash().refused_commands, 1u);
}

// Each stage fault as the driver meets it: an error bit after its
// ready-wait (types 1 and 2), a ready-wait that runs out (type 0), or a
// verify mismatch; the fault's end restores the chip.
TEST_F(FlashModelTest, EachFaultFailsItsStage) {
    for (BusFault fault : {BusFault::kFlashEraseFails, BusFault::kFlashProgramFails, BusFault::kFlashReadFails}) {
        EXPECT_EQ(sim::hw::BusFaultByName(sim::hw::BusFaultName(fault)), fault);
        for (uint32_t type : {0u, 1u, 2u}) {
            SCOPED_TRACE(std::string(sim::hw::BusFaultName(fault)) + ", flash type " + std::to_string(type));
            Build(type);
            const uint8_t erase_error = 0x20, program_error = type == 1 ? 0x10 : 0x40;
            const auto data = Pattern(PageBytes(), 11);
            {
                sim::hw::CardFaultScope scope(*card_);
                if (fault != BusFault::kFlashEraseFails) {
                    ASSERT_NO_FATAL_FAILURE(Erase());
                }
                card_->SetBusFault(fault);
                if (fault == BusFault::kFlashEraseFails) {
                    card_->WriteFlash(0, std::vector<uint8_t>(8, 0x00));
                    if (type == 0) {
                        Send({0x3D, 0x2A, 0x7F, 0x9A});
                        ASSERT_TRUE(WaitReady());
                        Send(WithAddress(0x50, 0));
                        EXPECT_FALSE(WaitReady()) << "never ready";
                    } else {
                        Erase();
                        EXPECT_EQ(ErrorBits(), erase_error);
                    }
                    EXPECT_EQ(card_->ReadFlash(0, 8), std::vector<uint8_t>(8, 0x00)) << "nothing erased";
                } else if (fault == BusFault::kFlashProgramFails) {
                    if (type == 0) {
                        Send(Concat(WithAddress(0x84, 0), data));
                        Send(WithAddress(0x88, 0));
                        EXPECT_FALSE(WaitReady()) << "never ready";
                    } else {
                        ProgramPage(0, data);
                        EXPECT_EQ(ErrorBits(), program_error);
                    }
                    EXPECT_EQ(card_->ReadFlash(0, 4), std::vector<uint8_t>(4, 0xFF)) << "nothing programmed";
                } else {
                    ASSERT_NO_FATAL_FAILURE(ProgramPage(0, data));
                    auto page = ReadPage(0);
                    ASSERT_EQ(page.size(), data.size());
                    EXPECT_EQ(page[0], data[0] ^ 0x01) << "the first byte read is wrong";
                    EXPECT_TRUE(std::equal(page.begin() + 1, page.end(), data.begin() + 1));
                    EXPECT_EQ(card_->ReadFlash(0, PageBytes()), data) << "the flash itself holds the data";
                }
                EXPECT_GE(card_->Flash().failed_stages, 1u);
            }
            EXPECT_FALSE(card_->BusFaultActive(fault));
            EXPECT_TRUE(WaitReady()) << "ready again once the fault ended";
        }
    }
}

// The flash sits on chip select 1 and answers whatever the on-board
// devices' run line does.
TEST_F(FlashModelTest, TheFlashAnswersWithoutTheBusStartUp) {
    Build(0);
    bus_->Write(kSerialInitReg, 0xFFFFFFFF);
    EXPECT_EQ(Send({0x9F}, 2), (std::vector<uint8_t>{0x1F, 0x25}));
}

}  // namespace
