// The flash drivers on the card model's flash of each type: identification,
// erase, program and verify of an image, and what a failing stage answers
// and leaves behind.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "flash/flash.h"
#include "kernel/card_model_fixture.h"
#include "kernel/flash_fixture.h"
#include "spi/spi.h"
#include "support/test_support.h"

namespace {

using sim::hw::BusFault;

using test::FlashCard;

std::vector<UCHAR> Image(size_t length) { return test::FlashImage(length); }

// One started card whose flash is of the given type, with a single upload state that Run hands to
// every stage. The state is not reset between calls, so after a sequence its State, Error and
// Progress are those of the latest stage. The type also indexes FlashTypeTable in Driver, which
// keeps driver and chip matched unless a test picks another table entry itself.
struct Bed {
    explicit Bed(ULONG flash_type) : type(flash_type), one(test::CardStage::kStarted, {}, FlashCard(flash_type)) {}
    ULONG Run(FlashStageRoutine stage, const std::vector<UCHAR>& image) {
        return stage(one.card, CardFlashSlave, image.data(), ULONG(image.size()), &state);
    }
    const FlashType& Driver() const { return FlashTypeTable[type]; }
    std::vector<UCHAR> FlashBytes(size_t length) { return one.Model().ReadFlash(0, length); }

    ULONG type;
    test::OneCard one;
    FwUpldState state{};
};

std::string Dump(const FwUpldState& state) {
    return "state " + std::to_string(state.State) + " error " + std::to_string(state.Error) + " progress " +
           std::to_string(state.Progress);
}

TEST(FlashDrivers, IdentificationOfEachType) {
    test::Watchdog watchdog(std::chrono::seconds(60));
    for (ULONG chip = 0; chip < FlashTypeCount; ++chip) {
        // Each driver meets each chip, so the pairs off the diagonal show that a driver refuses a
        // foreign flash. Every pair gets a new card, so nothing carries over from the previous
        // one.
        for (ULONG driver = 0; driver < FlashTypeCount; ++driver) {
            SCOPED_TRACE(testing::Message() << "driver of type " << driver << " on a flash of type " << chip);
            Bed bed(chip);
            ASSERT_TRUE(bed.one.Ready());
            // The image is empty, so the answer depends on the identification and not on any image
            // bytes. The driver comes from the table and not from bed.Driver(), which would always
            // match the chip.
            const ULONG result = bed.Run(FlashTypeTable[driver].Erase, {});
            EXPECT_EQ(result, driver == chip ? 0u : FlashErrWrongId) << Dump(bed.state);
            EXPECT_EQ(bed.state.State, FwUpldErasing);
            // The state's Error repeats the returned code, on success (0) as well as on a
            // mismatch.
            EXPECT_EQ(bed.state.Error, result);
        }
    }
}

// A whole type-0 image: 1,081,344 bytes are 4,096 pages of 264 (not 4,097),
// and the bytes lie in the flash in file order.
TEST(FlashDrivers, Type0WholeImageErasedProgrammedVerified) {
    test::Watchdog watchdog(std::chrono::seconds(240));
    Bed bed(0);
    ASSERT_TRUE(bed.one.Ready());
    const ULONG size = FlashTypeTable[0].ImageSize;
    ASSERT_EQ(size, 1081344u);
    // Zeros first: without them a flash that was already 0xFF would pass the check after the erase
    // even if nothing had been erased.
    bed.one.Model().WriteFlash(0, std::vector<uint8_t>(size, 0x00));
    const std::vector<UCHAR> image = Image(size);

    ASSERT_EQ(bed.Run(bed.Driver().Erase, image), 0u) << Dump(bed.state);
    EXPECT_EQ(bed.state.State, FwUpldErasing);
    EXPECT_EQ(bed.state.Progress, 100u);
    EXPECT_EQ(bed.FlashBytes(size), std::vector<UCHAR>(size, 0xFF));

    ASSERT_EQ(bed.Run(bed.Driver().Program, image), 0u) << Dump(bed.state);
    EXPECT_EQ(bed.state.State, FwUpldWriting);
    EXPECT_EQ(bed.state.Progress, 100u);
    // The card is new, so this count comes from the one Program run above.
    EXPECT_EQ(bed.one.Model().Flash().page_programs, 4096u);
    EXPECT_TRUE(bed.FlashBytes(size) == image) << "the flash does not hold the image in file order";

    ASSERT_EQ(bed.Run(bed.Driver().Verify, image), 0u) << Dump(bed.state);
    EXPECT_EQ(bed.state.State, FwUpldVerifying);
    EXPECT_EQ(bed.state.Progress, 100u);
}

// A short image on every type: its pages written, the rest of its last page
// left erased.
TEST(FlashDrivers, ShortImageOnEveryType) {
    test::Watchdog watchdog(std::chrono::seconds(60));
    for (ULONG type = 0; type < FlashTypeCount; ++type) {
        SCOPED_TRACE(testing::Message() << "flash type " << type);
        Bed bed(type);
        ASSERT_TRUE(bed.one.Ready());
        // With pages of 264 bytes, 1000 bytes fill three pages (792) and put 208 bytes into a
        // fourth, which ends at 1056.
        const std::vector<UCHAR> image = Image(1000);
        const size_t covered = 2048;  // beyond the last page of either page size
        bed.one.Model().WriteFlash(0, std::vector<uint8_t>(covered, 0x00));
        ASSERT_EQ(bed.Run(bed.Driver().Erase, image), 0u) << Dump(bed.state);
        ASSERT_EQ(bed.Run(bed.Driver().Program, image), 0u) << Dump(bed.state);
        ASSERT_EQ(bed.Run(bed.Driver().Verify, image), 0u) << Dump(bed.state);
        std::vector<UCHAR> expected = image;
        // Adds 1048 bytes of 0xFF behind the image. As the flash was zeroed up to 2048, this also
        // requires the erase to have cleared everything from the image's end up to there.
        expected.resize(covered, 0xFF);
        EXPECT_TRUE(bed.FlashBytes(covered) == expected);
    }
}

// The values serve as indexes into the stage arrays below and as the number of stages to run
// beforehand, so their order must stay erase, program, verify.
enum class Stage { kErase, kProgram, kVerify };

// A failing stage answers its code and leaves the flash as far as it got:
// a failed erase leaves the old contents, a failed program an erased flash,
// a failed verify the image written.
TEST(FlashDrivers, FailingStageAnswersItsCodeAndLeavesItsState) {
    test::Watchdog watchdog(std::chrono::seconds(120));
    struct Case {
        ULONG type;
        BusFault fault;
        Stage stage;
        ULONG expected;
    };
    const Case cases[] = {
        {0, BusFault::kFlashEraseFails, Stage::kErase, FlashErrTimeout},
        {0, BusFault::kFlashProgramFails, Stage::kProgram, FlashErrTimeout},
        {0, BusFault::kFlashReadFails, Stage::kVerify, FlashErrVerify},
        {1, BusFault::kFlashEraseFails, Stage::kErase, FlashErrStatus},
        {1, BusFault::kFlashProgramFails, Stage::kProgram, FlashErrStatus},
        {1, BusFault::kFlashReadFails, Stage::kVerify, FlashErrVerify},
        {2, BusFault::kFlashEraseFails, Stage::kErase, FlashErrStatus},
        {2, BusFault::kFlashProgramFails, Stage::kProgram, FlashErrStatus},
        {2, BusFault::kFlashReadFails, Stage::kVerify, FlashErrVerify},
        {0, BusFault::kSerialBusNeverIdle, Stage::kErase, FlashErrBus},
        {0, BusFault::kSerialBusNeverIdle, Stage::kProgram, FlashErrBus},
        {0, BusFault::kSerialBusNeverIdle, Stage::kVerify, FlashErrBus},
    };
    // 802 bytes: three whole pages of 264 and ten bytes of a fourth, so the stages also handle a
    // partial page.
    const std::vector<UCHAR> image = Image(3 * 264 + 10);
    // 0x5A differs from the erased 0xFF, so an untouched flash can be told from an erased one.
    const std::vector<UCHAR> old_contents(image.size(), 0x5A);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << ", " << sim::hw::BusFaultName(c.fault) << ", stage "
                                        << int(c.stage));
        Bed bed(c.type);
        ASSERT_TRUE(bed.one.Ready());
        // Declared after the bed, so it is destroyed while the card model still exists, even when
        // an ASSERT leaves the test early.
        sim::hw::CardFaultScope faults(bed.one.Model());
        bed.one.Model().WriteFlash(0, old_contents);
        const FlashStageRoutine stages[] = {bed.Driver().Erase, bed.Driver().Program, bed.Driver().Verify};
        const ULONG stage_states[] = {FwUpldErasing, FwUpldWriting, FwUpldVerifying};
        const size_t failing = size_t(c.stage);
        // Brings the flash to the point where the failing stage starts: kVerify is 2, so erase and
        // program run first, while kErase is 0 and runs nothing.
        for (size_t s = 0; s < failing; ++s) ASSERT_EQ(bed.Run(stages[s], image), 0u) << Dump(bed.state);

        // Set only now, because a fault such as kSerialBusNeverIdle would already fail the
        // preparing stages.
        bed.one.Model().SetBusFault(c.fault);
        EXPECT_EQ(bed.Run(stages[failing], image), c.expected) << Dump(bed.state);
        EXPECT_EQ(bed.state.State, stage_states[failing]);
        EXPECT_EQ(bed.state.Error, c.expected);
        // Cleared before the checks below, so that they see what the stage left and not the fault
        // itself.
        bed.one.Model().ClearFaults();

        // The default fits a failed erase; the two later stages replace it below.
        const std::vector<UCHAR>* expected = &old_contents;
        const std::vector<UCHAR> erased(image.size(), 0xFF);
        if (c.stage == Stage::kProgram) expected = &erased;
        if (c.stage == Stage::kVerify) expected = &image;
        EXPECT_TRUE(bed.FlashBytes(image.size()) == *expected) << "the flash is not as the stage left it";
        // The stage released its claim.
        SpiClaim* claim = nullptr;
        // A claim left open by the failed stage would make this open fail.
        EXPECT_EQ(SpiOpen(bed.one.card, CardFlashSlave, &claim), ULONG(SpiOk));
        SpiClaimStatus(claim);
    }
}

// The test holds an SPI claim on the card itself, so no stage can get its own and each has to
// answer FlashErrBus.
TEST(FlashDrivers, StageWithoutAClaimAnswersBusError) {
    test::Watchdog watchdog(std::chrono::seconds(30));
    Bed bed(0);
    ASSERT_TRUE(bed.one.Ready());
    SpiClaim* held = nullptr;
    ASSERT_EQ(SpiOpen(bed.one.card, 2, &held), ULONG(SpiOk));
    const std::vector<UCHAR> image = Image(264);
    for (FlashStageRoutine stage : {bed.Driver().Erase, bed.Driver().Program, bed.Driver().Verify}) {
        EXPECT_EQ(bed.Run(stage, image), FlashErrBus) << Dump(bed.state);
        EXPECT_EQ(bed.state.Error, FlashErrBus);
    }
    // Counted over all three stages: each gave up before a single command reached the flash.
    EXPECT_EQ(bed.one.Model().Flash().commands, 0u);
    SpiClaimStatus(held);
}

}  // namespace
