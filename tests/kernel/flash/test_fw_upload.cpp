// The firmware upload: the Intel HEX record check and the binary image
// limit through the data request, the upload's state rules and timer hold,
// the end of an upload its sender left, whole uploads programmed by the job
// into the card model's flash, and what the driver's unload leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clock/clock_supervision.h"
#include "control/pool.h"
#include "control/process.h"
#include "control/time.h"
#include "flash/fw_upload.h"
#include "kernel/card_model_fixture.h"
#include "kernel/flash_fixture.h"
#include "nt/driver/timer.h"
#include "support/test_support.h"

namespace {

constexpr ULONG kImageTag = sim::Tag("UNI ");

// Image buffers still allocated: paged blocks of the image tag.
size_t ImageBuffers() {
    size_t count = 0;
    for (const sim::PoolBlock& block : sim::PoolOutstanding())
        if (block.tag == kImageTag && block.paged) ++count;
    return count;
}

std::string Dump(const FwUpldState& state) {
    return "state " + std::to_string(state.State) + " error " + std::to_string(state.Error) + " progress " +
           std::to_string(state.Progress);
}

// One record line with its checksum (plus `checksum_delta`).
std::string HexLine(UCHAR type, USHORT address, const std::vector<UCHAR>& data, int checksum_delta = 0) {
    char text[16];
    std::snprintf(text, sizeof text, ":%02X%04X%02X", unsigned(data.size() & 0xFF), unsigned(address), unsigned(type));
    std::string line = text;
    unsigned sum = unsigned(data.size()) + (address >> 8) + (address & 0xFF) + type;
    for (UCHAR byte : data) {
        std::snprintf(text, sizeof text, "%02X", unsigned(byte));
        line += text;
        sum += byte;
    }
    std::snprintf(text, sizeof text, "%02X", unsigned((0x100 - (sum & 0xFF) + checksum_delta) & 0xFF));
    return line + text;
}
std::string DataLine(USHORT address, size_t count, UCHAR first = 0x10) {
    std::vector<UCHAR> data(count);
    for (size_t i = 0; i < count; ++i) data[i] = UCHAR(first + i);
    return HexLine(0, address, data);
}
std::string LinearAddressLine(USHORT upper) { return HexLine(4, 0, {UCHAR(upper >> 8), UCHAR(upper)}); }
const std::string kEndOfFile = HexLine(1, 0, {});

// A data request with exactly the line's bytes, so a read past them shows
// under the address sanitizer.
ULONG SendLine(const std::string& line) {
    std::vector<UCHAR> bytes(line.begin(), line.end());
    return FwUpld_Data(bytes.empty() ? nullptr : bytes.data(), ULONG(bytes.size()));
}

// The lines of an image: 32-byte records, an extended linear address record
// at each 64 KiB, the end-of-file record.
std::vector<std::string> HexFile(const std::vector<UCHAR>& image) {
    std::vector<std::string> lines;
    for (size_t offset = 0; offset < image.size(); offset += HexRecordMaxData) {
        if (offset % 0x10000 == 0) lines.push_back(LinearAddressLine(USHORT(offset >> 16)));
        const size_t count = std::min<size_t>(HexRecordMaxData, image.size() - offset);
        lines.push_back(HexLine(0, USHORT(offset), {image.begin() + offset, image.begin() + offset + count}));
    }
    lines.push_back(kEndOfFile);
    return lines;
}

// The start as the start property makes it: on 0 the card's timer hold.
ULONG StartUpload(CardObject* card, ULONG format, ULONG flash_type = CardFlashType) {
    const ULONG result =
        FwUpld_Start(card, flash_type, CardFlashSlave, reinterpret_cast<const UCHAR*>(&format), sizeof format);
    if (result == 0 && card) CardTimerHold(card);
    return result;
}

void RunJob(CardObject* card) {
    WorkItem item{1, 0, FwUpld_ProgramJob, reinterpret_cast<ULONG64>(card)};
    FwUpld_ProgramJob(&item);
}

// The upload state starts idle, and every test ends with no image left.
class FwUpload : public testing::Test {
protected:
    void SetUp() override { FwUpldReset(); }
    void TearDown() override {
        FwUpldEnd();
        EXPECT_EQ(ImageBuffers(), 0u) << "an image buffer outlived the upload";
        FwUpldReset();
    }
};

TEST_F(FwUpload, HexRecordsThroughTheDataRequest) {
    struct Case {
        const char* label;
        std::vector<std::string> lines;  // all but the last answer 0
        ULONG error;                     // the last line's answer
    };
    std::string lower_case = DataLine(0, 4, 0xAB);
    for (char& c : lower_case) c = char(std::tolower(static_cast<unsigned char>(c)));
    const std::string good = DataLine(0, 16);
    // clang-format off
    const Case cases[] = {
        {"a data record at 0", {good}, 0},
        {"checksum off by one", {HexLine(0, 0, {1, 2, 3, 4}, 1)}, FwUpldErrData},
        {"lower-case digits", {lower_case}, FwUpldErrData},
        {"34 data bytes (count 0x22)", {DataLine(0, 34)}, FwUpldErrData},
        {"one character short", {good.substr(0, good.size() - 1)}, FwUpldErrBlocksize},
        {"only the colon and one digit", {":1"}, FwUpldErrBlocksize},
        {"a trailing carriage return", {good + "\r"}, FwUpldErrBlocksize},
        // Built by appending: `literal + string&&` inserts at the front, where
        // GCC 12 under -O3 warns of a memcpy overlap (-Wrestrict) that cannot
        // happen (a false positive of that compiler).
        {"no colon", {std::string("0").append(good, 1)}, FwUpldErrData},
        {"an empty line", {""}, FwUpldErrData},
        {"record type 3", {HexLine(3, 0, {0, 0, 0, 0})}, FwUpldErrData},
        {"first data record not at 0", {DataLine(0x10, 16)}, FwUpldErrData},
        {"non-contiguous addresses", {good, DataLine(0x20, 16)}, FwUpldErrData},
        {"contiguous addresses", {good, DataLine(0x10, 16)}, 0},
        {"extended address 0 at the start", {LinearAddressLine(0), good}, 0},
        {"extended address 0x0080 at the start", {LinearAddressLine(0x0080)}, FwUpldErrData},
        {"extended address record of one byte", {HexLine(4, 0, {0})}, FwUpldErrData},
        {"the end-of-file record", {good, kEndOfFile}, 0},
        // A file ends with its end-of-file record: a record after it would
        // start the addresses again and be written over the image.
        {"a data record after the end-of-file record", {good, kEndOfFile, good}, FwUpldErrData},
        {"a second end-of-file record", {good, kEndOfFile, kEndOfFile}, FwUpldErrData},
        {"an address record after the end-of-file record", {good, kEndOfFile, LinearAddressLine(0)},
         FwUpldErrData},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FwUpldReset();
        ASSERT_EQ(StartUpload(nullptr, FwUpldFormatHex), 0u);
        for (size_t i = 0; i + 1 < c.lines.size(); ++i) ASSERT_EQ(SendLine(c.lines[i]), 0u) << c.lines[i];
        EXPECT_EQ(SendLine(c.lines.back()), c.error) << c.lines.back();
        if (c.error == 0) {
            EXPECT_EQ(g_FwUpldState.State, FwUpldReceiving) << Dump(g_FwUpldState);
            EXPECT_EQ(g_FwUpldState.Error, 0u);
            EXPECT_EQ(g_FwUpldState.Progress, 100u) << "the data request keeps the start's progress";
            EXPECT_EQ(ImageBuffers(), 1u);
        } else {
            EXPECT_EQ(g_FwUpldState.State, FwUpldDone) << Dump(g_FwUpldState);
            EXPECT_EQ(g_FwUpldState.Error, c.error);
            EXPECT_EQ(ImageBuffers(), 0u) << "the failed upload kept its image";
        }
        FwUpldEnd();
    }
}

TEST_F(FwUpload, HexDigitsAreUpperCaseOnly) {
    struct Case {
        const char* digits;
        ULONG code;
        UCHAR value;
    };
    const Case cases[] = {{"00", 0, 0x00}, {"9F", 0, 0x9F}, {"A0", 0, 0xA0}, {"FF", 0, 0xFF},
                          {"fF", 2, 0},    {"G0", 2, 0},    {"0:", 2, 0},    {"0@", 2, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.digits);
        UCHAR value = 0;
        EXPECT_EQ(HexByte(reinterpret_cast<const UCHAR*>(c.digits), &value), c.code);
        if (c.code == 0) {
            EXPECT_EQ(value, c.value);
        }
    }
}

// 8 MiB of records reach the next address 0x00800000, which only an
// extended address of 0x0080 read as 0x0080 x 65,536 matches; a record at
// address 0 then lies at the base.
TEST_F(FwUpload, ExtendedLinearAddress0080IsBase00800000) {
    test::Watchdog watchdog(std::chrono::seconds(120));
    ASSERT_EQ(StartUpload(nullptr, FwUpldFormatHex, 1), 0u);
    for (ULONG upper = 0; upper < 0x80; ++upper) {
        ASSERT_EQ(SendLine(LinearAddressLine(USHORT(upper))), 0u) << upper;
        for (ULONG address = 0; address < 0x10000; address += HexRecordMaxData)
            ASSERT_EQ(SendLine(DataLine(USHORT(address), HexRecordMaxData)), 0u) << upper << ":" << address;
    }
    EXPECT_EQ(SendLine(LinearAddressLine(0x0080)), 0u);
    EXPECT_EQ(SendLine(DataLine(0, 16)), 0u);
    EXPECT_EQ(g_FwUpldState.State, FwUpldReceiving) << Dump(g_FwUpldState);
}

// An upload abandoned in the middle of its file must not leave its address
// tracking to the next file, whose first record is at address 0.
TEST_F(FwUpload, AbandonedFileDoesNotShiftTheNextFilesAddresses) {
    ASSERT_EQ(StartUpload(nullptr, FwUpldFormatHex), 0u);
    ASSERT_EQ(SendLine(DataLine(0, 32)), 0u);
    ASSERT_EQ(StartUpload(nullptr, FwUpldFormatHex), ULONG(FwUpldErrSequence));
    ASSERT_EQ(StartUpload(nullptr, FwUpldFormatHex), 0u);
    EXPECT_EQ(SendLine(DataLine(0, 32)), 0u) << Dump(g_FwUpldState);
}

TEST_F(FwUpload, BinaryBlocksBeyondTheImageSizeAreRefused) {
    struct Case {
        const char* label;
        std::vector<ULONG> blocks;  // lengths; all but the last answer 0
        ULONG error;
    };
    const ULONG size = FlashTypeTable[0].ImageSize;
    ASSERT_EQ(size, 1081344u);
    // clang-format off
    const Case cases[] = {
        {"the whole image in one block", {size}, 0},
        {"one byte more in one block", {size + 1}, FwUpldErrOverflow},
        {"the whole image, then one byte", {size, 1}, FwUpldErrOverflow},
        {"an empty block", {0}, 0},
        // 1 + 0xFFFFFFFF wraps to 0 in 32 bits.
        {"a length that wraps a 32-bit sum", {1, 0xFFFFFFFF}, FwUpldErrOverflow},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FwUpldReset();
        ASSERT_EQ(StartUpload(nullptr, FwUpldFormatBinary), 0u);
        for (size_t i = 0; i < c.blocks.size(); ++i) {
            // A length beyond the image size comes with fewer bytes than it
            // claims: it must be refused before anything is read.
            std::vector<UCHAR> block(std::max<ULONG>(1, std::min<ULONG>(c.blocks[i], size + 1)), 0x5A);
            const ULONG answer = FwUpld_Data(block.data(), c.blocks[i]);
            if (i + 1 < c.blocks.size()) {
                ASSERT_EQ(answer, 0u);
                continue;
            }
            EXPECT_EQ(answer, c.error);
            EXPECT_EQ(g_FwUpldState.State, c.error ? FwUpldDone : FwUpldReceiving) << Dump(g_FwUpldState);
            EXPECT_EQ(g_FwUpldState.Error, c.error);
        }
        FwUpldEnd();
    }
}

// Two cards that are not on the model: the state rules and the timer hold
// never reach their hardware.
struct Cards {
    std::unique_ptr<CardObject> a = std::make_unique<CardObject>();
    std::unique_ptr<CardObject> b = std::make_unique<CardObject>();
};

void StartWithData(Cards& cards) {
    ASSERT_EQ(StartUpload(cards.a.get(), FwUpldFormatHex), 0u);
    ASSERT_EQ(SendLine(DataLine(0, 16)), 0u);
}
// As the job leaves the state when it has taken the image over.
void JobRunning(Cards& cards) {
    StartWithData(cards);
    g_FwUpldState = FwUpldState{FwUpldErasing, 0, 37};
}

TEST_F(FwUpload, StateRulesAndTheTimerHold) {
    struct Case {
        const char* label;
        void (*setup)(Cards&);
        ULONG (*action)(Cards&);
        ULONG answer;
        FwUpldState after;
        LONG holds_of_a;  // card a's timer holds after the action
        bool image_left;
    };
    auto none = [](Cards&) {};
    // clang-format off
    const Case cases[] = {
        {"data before any start", none, [](Cards&) { return SendLine(DataLine(0, 16)); }, 1, {7, 1, 100}, 0, false},
        {"data after a finished upload",
         [](Cards&) { g_FwUpldState = FwUpldState{7, 0, 100}; },
         [](Cards&) { return SendLine(DataLine(0, 16)); }, 1, {7, 1, 100}, 0, false},
        {"a start while the job runs", JobRunning,
         [](Cards& c) { return StartUpload(c.b.get(), FwUpldFormatHex); }, 1, {4, 0, 37}, 1, true},
        {"data while the job runs", JobRunning, [](Cards&) { return SendLine(DataLine(0x10, 16)); }, 1,
         {4, 0, 37}, 1, true},
        {"a start while receiving abandons the upload", StartWithData,
         [](Cards& c) { return StartUpload(c.b.get(), FwUpldFormatHex); }, 1, {7, 1, 0}, 0, false},
        {"a data error ends the upload", StartWithData,
         [](Cards&) { return SendLine(HexLine(0, 0x10, {1}, 1)); }, 7, {7, 7, 100}, 0, false},
        {"a start block of 3 bytes", none,
         [](Cards& c) {
             const ULONG format = FwUpldFormatHex;
             return FwUpld_Start(c.a.get(), 0, 1, reinterpret_cast<const UCHAR*>(&format), 3);
         },
         2,
         {7, 2, 100}, 0, false},
        {"record format 3", none, [](Cards& c) { return StartUpload(c.a.get(), 3); }, 3, {7, 3, 100}, 0, false},
        {"flash type 3", none, [](Cards& c) { return StartUpload(c.a.get(), FwUpldFormatHex, 3); }, 4,
         {1, 4, 100}, 0, false},
        {"no image buffer",
         none,
         [](Cards& c) {
             sim::PoolFaultScope faults;
             sim::PoolFailTag(kImageTag);
             return StartUpload(c.a.get(), FwUpldFormatBinary);
         },
         5, {7, 5, 100}, 0, false},
        {"a stop before any data",
         [](Cards& c) { ASSERT_EQ(StartUpload(c.a.get(), FwUpldFormatHex), 0u); },
         [](Cards& c) { return RunJob(c.a.get()), 0u; }, 0, {7, 1, 100}, 0, false},
        // A HEX file cut before its end-of-file record never reaches the flash.
        {"a stop without the end-of-file record", StartWithData, [](Cards& c) { return RunJob(c.a.get()), 0u; }, 0,
         {7, 7, 100}, 0, false},
        {"a stop after only an end-of-file record",
         [](Cards& c) {
             ASSERT_EQ(StartUpload(c.a.get(), FwUpldFormatHex), 0u);
             ASSERT_EQ(SendLine(kEndOfFile), 0u);
         },
         [](Cards& c) { return RunJob(c.a.get()), 0u; }, 0, {7, 1, 100}, 0, false},
        // The hold belongs to someone else: the job must not drop it.
        {"a stop without an upload", [](Cards& c) { CardTimerHold(c.a.get()); },
         [](Cards& c) { return RunJob(c.a.get()), 0u; }, 0, {7, 1, 100}, 1, false},
        {"a stop of another card", StartWithData, [](Cards& c) { return RunJob(c.b.get()), 0u; }, 0,
         {3, 0, 100}, 1, true},
        // The stop request: only the owner's posts a job (these cards have no
        // worker to post to), another card's changes nothing.
        {"the stop request of another card", StartWithData,
         [](Cards& c) { return ULONG(FwUpld_Stop(c.b.get())); }, ULONG(FwUpldStopAnswer::OutOfSequence),
         {3, 0, 100}, 1, true},
        {"the stop request of the owner", StartWithData, [](Cards& c) { return ULONG(FwUpld_Stop(c.a.get())); },
         ULONG(FwUpldStopAnswer::NotPosted), {3, 0, 100}, 1, true},
        {"a stop request without an upload", none, [](Cards& c) { return ULONG(FwUpld_Stop(c.a.get())); },
         ULONG(FwUpldStopAnswer::OutOfSequence), {1, 0, 100}, 0, false},
        // The sender's handle: its cleanup ends the upload it left.
        {"the owner's handle cleaned up", StartWithData, [](Cards& c) { return FwUpld_HandleCleanup(c.a.get()), 0u; },
         0, {7, 1, 0}, 0, false},
        {"the owner's handle cleaned up before any data",
         [](Cards& c) { ASSERT_EQ(StartUpload(c.a.get(), FwUpldFormatHex), 0u); },
         [](Cards& c) { return FwUpld_HandleCleanup(c.a.get()), 0u; }, 0, {7, 1, 0}, 0, false},
        {"a handle of another card cleaned up", StartWithData,
         [](Cards& c) { return FwUpld_HandleCleanup(c.b.get()), 0u; }, 0, {3, 0, 100}, 1, true},
        {"a handle of the card cleaned up in another process", StartWithData,
         [](Cards& c) {
             PEPROCESS other = sim::CreateProcess("other.exe");
             {
                 sim::ProcessScope scope(other);
                 FwUpld_HandleCleanup(c.a.get());
             }
             sim::EndProcess(other);
             return 0u;
         },
         0, {3, 0, 100}, 1, true},
        {"a handle cleaned up while the job runs", JobRunning,
         [](Cards& c) { return FwUpld_HandleCleanup(c.a.get()), 0u; }, 0, {4, 0, 37}, 1, true},
        {"a job without a card", StartWithData, [](Cards&) { return RunJob(nullptr), 0u; }, 0, {3, 0, 100}, 1,
         true},
        {"the owner card released", StartWithData, [](Cards& c) { return FwUpldCardGone(c.a.get()), 0u; }, 0,
         {7, 1, 100}, 1, false},
        {"another card released", StartWithData, [](Cards& c) { return FwUpldCardGone(c.b.get()), 0u; }, 0,
         {3, 0, 100}, 1, true},
        // Unload: an upload under way ends as failed, anything else clears.
        {"unload while idle", none, [](Cards&) { return FwUpldEnd(), 0u; }, 0, {0, 0, 0}, 0, false},
        {"unload after a start", [](Cards& c) { ASSERT_EQ(StartUpload(c.a.get(), FwUpldFormatHex), 0u); },
         [](Cards&) { return FwUpldEnd(), 0u; }, 0, {7, 1, 100}, 1, false},
        {"unload while receiving", StartWithData, [](Cards&) { return FwUpldEnd(), 0u; }, 0, {7, 1, 100}, 1,
         false},
        {"unload while the job runs", JobRunning, [](Cards&) { return FwUpldEnd(), 0u; }, 0, {7, 1, 37}, 1,
         false},
        {"unload after a finished upload", [](Cards&) { g_FwUpldState = FwUpldState{7, 14, 60}; },
         [](Cards&) { return FwUpldEnd(), 0u; }, 0, {0, 0, 0}, 0, false},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FwUpldReset();
        Cards cards;
        c.setup(cards);
        if (HasFatalFailure()) return;
        EXPECT_EQ(c.action(cards), c.answer);
        EXPECT_EQ(g_FwUpldState.State, c.after.State) << Dump(g_FwUpldState);
        EXPECT_EQ(g_FwUpldState.Error, c.after.Error) << Dump(g_FwUpldState);
        EXPECT_EQ(g_FwUpldState.Progress, c.after.Progress) << Dump(g_FwUpldState);
        EXPECT_EQ(cards.a->Irq.TimerHolds, c.holds_of_a);
        EXPECT_EQ(ImageBuffers(), c.image_left ? 1u : 0u);
        // Whatever the case left, no upload refers to the cards any more.
        FwUpldEnd();
    }
}

// A sender that goes without its stop: after the idle time-out without a
// request the upload ends and gives the card's timer hold back. Each data
// request starts the time-out again. The platform clock moves only when the
// test advances it.
TEST_F(FwUpload, AnUploadLeftWithoutRequestsEndsAfterTheIdleTimeOut) {
    test::Watchdog watchdog(std::chrono::seconds(120));
    sim::ManualClockScope clock(sim::NowNs());
    constexpr uint64_t kTimeOutNs = uint64_t(FwUpldIdleTimeout) * 100;
    constexpr uint64_t kSecondNs = 1'000'000'000;
    Cards cards;
    ASSERT_EQ(StartUpload(cards.a.get(), FwUpldFormatHex), 0u);
    sim::AdvanceClock(kTimeOutNs - kSecondNs);
    ASSERT_EQ(SendLine(DataLine(0, 16)), 0u) << "ended before its time-out: " << Dump(g_FwUpldState);
    sim::AdvanceClock(2 * kSecondNs);  // past the start's time-out, not past the data request's
    ASSERT_EQ(SendLine(DataLine(0x10, 16)), 0u) << "ended before its time-out: " << Dump(g_FwUpldState);
    EXPECT_EQ(cards.a->Irq.TimerHolds, 1);

    sim::AdvanceClock(kTimeOutNs);
    const bool ended = test::Eventually(
        [&] { return g_FwUpldState.State == FwUpldDone && cards.a->Irq.TimerHolds == 0; }, std::chrono::seconds(60));
    EXPECT_TRUE(ended) << Dump(g_FwUpldState) << ", timer holds " << cards.a->Irq.TimerHolds;
    EXPECT_EQ(g_FwUpldState.Error, ULONG(FwUpldErrSequence));
    EXPECT_EQ(g_FwUpldState.Progress, 0u);
    EXPECT_EQ(ImageBuffers(), 0u);
    // A new upload starts as after any other end.
    EXPECT_EQ(StartUpload(cards.b.get(), FwUpldFormatHex), 0u);
    EXPECT_EQ(SendLine(DataLine(0, 16)), 0u);
}

// A card whose type-0 flash answers quickly enough for tests.
sim::hw::CardModelParameters QuickFlashCard() { return test::FlashCard(CardFlashType); }

std::vector<UCHAR> Image(size_t length) { return test::FlashImage(length); }

// Start, records, stop: the job erases, programs and verifies the model's
// flash, ends in state 7 with the stage's result and gives the card's timer
// hold back.
TEST_F(FwUpload, WholeUploadProgrammedByTheJob) {
    test::Watchdog watchdog(std::chrono::seconds(120));
    struct Case {
        const char* label;
        ULONG format;
        std::optional<sim::hw::BusFault> fault;
        ULONG error;
        bool cut_end = false;  // the HEX file without its end-of-file record
    };
    // clang-format off
    const Case cases[] = {
        {"Intel HEX", FwUpldFormatHex, std::nullopt, 0},
        {"binary", FwUpldFormatBinary, std::nullopt, 0},
        {"the verify reads a wrong byte", FwUpldFormatBinary, sim::hw::BusFault::kFlashReadFails, FlashErrVerify},
        {"Intel HEX cut before its end-of-file record", FwUpldFormatHex, std::nullopt, FwUpldErrData, true},
    };
    // clang-format on
    const std::vector<UCHAR> image = Image(3 * 264 + 100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FwUpldReset();
        test::OneCard one(test::CardStage::kStarted, {}, QuickFlashCard());
        ASSERT_TRUE(one.Ready());
        sim::hw::CardFaultScope faults(one.Model());
        one.Model().WriteFlash(0, std::vector<uint8_t>(image.size(), 0x00));
        const LONG holds_before = one.card->Irq.TimerHolds;

        ASSERT_EQ(FwUpld_Start(one.card, CardFlashType, CardFlashSlave, reinterpret_cast<const UCHAR*>(&c.format),
                               sizeof c.format),
                  0u);
        CardTimerHoldLocked(one.card);
        if (c.format == FwUpldFormatHex) {
            std::vector<std::string> lines = HexFile(image);
            if (c.cut_end) lines.pop_back();
            for (const std::string& line : lines) ASSERT_EQ(SendLine(line), 0u) << line;
        } else {
            // Two blocks: appended in arrival order.
            ASSERT_EQ(FwUpld_Data(image.data(), 500), 0u);
            ASSERT_EQ(FwUpld_Data(image.data() + 500, ULONG(image.size() - 500)), 0u);
        }
        if (c.fault) one.Model().SetBusFault(*c.fault);
        ASSERT_EQ(CardPostWork(one.card, FwUpld_ProgramJob), 1u);
        // The job sets state 7, then drops the hold: wait for both.
        const bool ended = test::Eventually(
            [&] { return g_FwUpldState.State == FwUpldDone && one.card->Irq.TimerHolds == holds_before; },
            std::chrono::seconds(60));
        EXPECT_TRUE(ended) << Dump(g_FwUpldState) << ", timer holds " << one.card->Irq.TimerHolds << " (before "
                           << holds_before << ")";

        EXPECT_EQ(g_FwUpldState.Error, c.error) << Dump(g_FwUpldState);
        EXPECT_EQ(ImageBuffers(), 0u);
        one.Model().ClearFaults();
        if (c.error == 0) {
            EXPECT_EQ(g_FwUpldState.Progress, 100u);
            EXPECT_TRUE(one.Model().ReadFlash(0, image.size()) == image) << "the flash does not hold the image";
        }
        if (c.cut_end) {
            EXPECT_EQ(one.Model().Flash().erases, 0u) << "a cut file reached the flash";
            EXPECT_TRUE(one.Model().ReadFlash(0, image.size()) == std::vector<uint8_t>(image.size(), 0x00));
        }
    }
}

}  // namespace
