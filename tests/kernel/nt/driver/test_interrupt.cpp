// The card's interrupt service routine, its deferred procedure and the card
// lock, against the card model.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "channel/channel.h"
#include "clock/clock.h"
#include "control/dpc.h"
#include "control/interrupts.h"
#include "dma/dma.h"
#include "kernel/card_model_fixture.h"
#include "support/test_support.h"

namespace {

using test::CardStage;
using test::OneCard;

constexpr KIRQL kDeviceIrql = test::ModelCard::kDeviceIrql;

// Interrupts enabled on a configured card: the model latches the start
// marker at once.
void EnableInterrupts(OneCard& card) { CardSetRegBits(card.card, DmaControlReg, DmaControlIrqEnable); }
// Kept apart from enabling the interrupts so that a test can deal with the start marker before the
// engine completes its first half.
void RunEngine(OneCard& card) { CardSetRegBits(card.card, DmaControlReg, DmaControlRun); }

BOOLEAN Isr(OneCard& card) {
    // The scope raises the IRQL to the device's level, at which the service routine runs when the
    // interrupt calls it, and lowers it again on return.
    test::IrqlScope irql(kDeviceIrql);
    return CardIsr(nullptr, &card.model_card.instance);
}

// The DPC as the interrupt queues it; returns once it ran.
void RunDpc(OneCard& card) {
    KeInsertQueueDpc(&card.model_card.instance.CardDpc, nullptr, &card.model_card.instance);
    // A failed assertion here ends only this helper; the calling test goes on to its own checks.
    ASSERT_TRUE(sim::FlushDpcs());
}

TEST(CardIsr, RefusesAStatusOfAllOnesAndCountsIt) {
    OneCard card(CardStage::kStarted);  // its interrupts served by hand
    ASSERT_TRUE(card.Ready());
    EnableInterrupts(card);
    sim::hw::CardFaultScope faults(card.Model());
    card.Model().SetFault(sim::hw::CardFault::kRemoved);

    // A removed card answers reads with all ones, which would look like a status with each
    // interrupt bit set. The routine must turn it down before acting on any bit, so only the
    // reject counter moves.
    EXPECT_FALSE(Isr(card));
    EXPECT_EQ(card.card->Irq.RejectedCount, 1);
    EXPECT_EQ(card.card->Irq.InterruptCount, 0);
    EXPECT_EQ(card.card->Dma.FirstInterrupt, 0);
    ASSERT_TRUE(sim::FlushDpcs());
    EXPECT_EQ(card.card->Irq.DpcPasses, 0) << "nothing queued";
}

TEST(CardIsr, AContextThatIsNoInstanceOfTheDriverIsNotMine) {
    OneCard card(CardStage::kStarted);  // its interrupts served by hand
    ASSERT_TRUE(card.Ready());
    EnableInterrupts(card);
    // The stranger points to the real card, so only the identity of the instance itself can give
    // it away. Neither counter may move, unlike with a bad status, which counts as rejected.
    CardInstance stranger{};
    stranger.Card = card.card;
    test::IrqlScope irql(kDeviceIrql);
    EXPECT_FALSE(CardIsr(nullptr, &stranger));
    EXPECT_FALSE(CardIsr(nullptr, nullptr));
    EXPECT_EQ(card.card->Irq.InterruptCount, 0);
    EXPECT_EQ(card.card->Irq.RejectedCount, 0);
}

TEST(CardIsr, ABlockInterruptBeforeTheStartMarkerIsCountedButQueuesNothing) {
    OneCard card(CardStage::kStarted);  // its interrupts served by hand
    ASSERT_TRUE(card.Ready());
    EnableInterrupts(card);
    // Reading the status register acknowledges the marker, so the routine will see a block
    // interrupt without having seen the start.
    CardReadReg(card.card, StatusReg);  // the start marker goes unserved
    RunEngine(card);
    card.Model().RunSamples(128);

    // The interrupt is the card's own and must be claimed, even though no switch is counted and no
    // DPC is queued for it.
    EXPECT_TRUE(Isr(card));
    EXPECT_EQ(card.card->Irq.InterruptCount, 1);
    EXPECT_EQ(card.card->Irq.PendingSwitches, 0);
    ASSERT_TRUE(sim::FlushDpcs());
    EXPECT_EQ(card.card->Irq.DpcPasses, 0);
}

// Regression: an even gap (the same half bit as at the last switch) was
// only acknowledged, so two halves vanished from the served count and the
// position.
TEST(CardIsr, HalvesThatPassedUnderOneInterruptAreAllCounted) {
    struct Case {
        const char* label;
        uint64_t halves;  // completed by the engine before the interrupt is served
        LONG counted;
        LONG overruns;
    };
    // The half bit tells only which half the engine is in. After two halves it reads the same as
    // at the last switch, so the count has to come from how far the engine moved. One of the two
    // could not be served in time, which makes one overrun.
    const Case cases[] = {
        {"one half", 1, 1, 0},
        {"two halves (same half bit)", 2, 2, 1},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.label);
        OneCard card(CardStage::kStarted);  // its interrupts served by hand
        ASSERT_TRUE(card.Ready());
        EnableInterrupts(card);
        ASSERT_TRUE(Isr(card));  // the start marker
        RunEngine(card);
        card.Model().RunSamples(128);  // half 0 done and served
        ASSERT_TRUE(Isr(card));
        ASSERT_TRUE(sim::FlushDpcs());
        // Counts are taken relative to this point because the setup has already served one half.
        const LONG served = card.card->Irq.ServedHalves;
        const LONG buffer_half = card.card->Irq.BufferHalf;

        card.Model().RunSamples(128 * row.halves);
        EXPECT_TRUE(Isr(card));
        ASSERT_TRUE(sim::FlushDpcs());
        EXPECT_EQ(card.card->Irq.ServedHalves - served, row.counted);
        // The buffer half has to flip once for each half counted: two halves bring it back to
        // where it was, one half swaps it.
        EXPECT_EQ(card.card->Irq.BufferHalf, (buffer_half + row.counted) & 1) << "the half keeps the parity";
        EXPECT_EQ(card.card->Irq.OverrunCount, row.overruns);
        EXPECT_EQ(card.card->Irq.PendingSwitches, 0);
    }
}

TEST(CardIsr, ASwitchOvertakingAPendingOneCountsTwiceAndAsAnOverrun) {
    OneCard card(CardStage::kStarted);  // its interrupts served by hand
    ASSERT_TRUE(card.Ready());
    EnableInterrupts(card);
    ASSERT_TRUE(Isr(card));
    RunEngine(card);
    card.Model().RunSamples(128);
    // With the count already raised, a DPC that runs takes itself for a second one and backs out,
    // so the pending switches add up.
    InterlockedIncrement(&card.card->Irq.DpcActive);  // the DPC is held off
    ASSERT_TRUE(Isr(card));
    card.Model().RunSamples(256);
    ASSERT_TRUE(Isr(card));
    // One switch was pending from the first interrupt; the 256 samples after it are two halves
    // under a single interrupt, so 1 + 2 = 3.
    EXPECT_EQ(card.card->Irq.PendingSwitches, 3);
    EXPECT_EQ(card.card->Irq.OverrunCount, 1);
    // The queued DPCs must drain before the hold is lifted; one that ran after it would serve the
    // backlog.
    ASSERT_TRUE(sim::FlushDpcs());
    InterlockedDecrement(&card.card->Irq.DpcActive);
}

TEST(CardDpc, ServesOnePassForAnOddBacklogAndTwoForAnEvenOne) {
    struct Case {
        LONG pending;
        LONG passes;
    };
    // Two passes always cancel out in the buffer half, so a backlog shrinks to one pass if odd and
    // two if even: 3 switches leave the half where 1 does. An even backlog still gets its two
    // passes, not none, so that both halves are served. Zero and negative counts serve nothing.
    const Case cases[] = {{1, 1}, {2, 2}, {3, 1}, {4, 2}, {0, 0}, {-1, 0}};
    for (const Case& row : cases) {
        SCOPED_TRACE(testing::Message() << row.pending << " pending switches");
        OneCard card(CardStage::kBuilt);
        ASSERT_TRUE(card.Ready());
        card.card->Irq.BufferHalf = 1;
        card.card->Irq.PendingSwitches = row.pending;
        RunDpc(card);
        EXPECT_EQ(card.card->Irq.DpcPasses, row.passes);
        // Starting from half 1, one pass ends at 0, and two or none at 1.
        EXPECT_EQ(card.card->Irq.BufferHalf, (1 - row.passes) & 1) << "the half keeps the switches' parity";
        // This holds for the row of -1 too: a negative count is reset and not carried into the
        // next switch.
        EXPECT_EQ(card.card->Irq.PendingSwitches, 0);
        EXPECT_EQ(card.card->Irq.DpcActive, 0);
    }
}

TEST(CardDpc, ARunThatFindsAnotherInsideBacksOut) {
    OneCard card(CardStage::kBuilt);
    ASSERT_TRUE(card.Ready());
    card.card->Irq.PendingSwitches = 2;
    card.card->Irq.DpcActive = 1;
    RunDpc(card);
    EXPECT_EQ(card.card->Irq.DpcCollisions, 1);
    EXPECT_EQ(card.card->Irq.DpcPasses, 0);
    EXPECT_EQ(card.card->Irq.PendingSwitches, 2) << "left for the run inside";
    // The run that backs out takes back its own increment, leaving the 1 that stands for the run
    // inside.
    EXPECT_EQ(card.card->Irq.DpcActive, 1);
}

TEST(CardLock, TakesTheCellAtDispatchLevelAndRestoresTheIrql) {
    test::Watchdog watchdog(std::chrono::seconds(20));
    OneCard card(CardStage::kBuilt);
    ASSERT_TRUE(card.Ready());
    CardLockAcquire(card.card);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(card.card->CardLock->Word, 1);

    std::atomic<bool> taken{false};
    std::thread other([&] {
        CardLockAcquire(card.card);
        taken = true;
        CardLockRelease(card.card);
    });
    // The sleep gives the other thread time to reach the lock. If it is slow, the check below
    // still passes, so timing cannot make this test fail wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(taken) << "the cell is held";
    CardLockRelease(card.card);
    other.join();
    EXPECT_TRUE(taken);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(card.card->CardLock->Word, 0);

    // Turns a bug check into a C++ exception, so the release of a free lock can be caught and its
    // code compared.
    sim::ThrowOnBugCheck throw_on_bugcheck;
    try {
        CardLockRelease(card.card);
        ADD_FAILURE() << "releasing a free cell must bug-check";
    } catch (const sim::BugCheckError& error) {
        EXPECT_EQ(error.code, ULONG(SPIN_LOCK_NOT_OWNED));
    }
}

TEST(CardInterrupt, AStartedCardAt48kHzWith16BlocksInterruptsEvery128Samples) {
    test::Watchdog watchdog(std::chrono::seconds(60));
    OneCard card;  // started, its service routine connected
    ASSERT_TRUE(card.Ready());
    CardObject* object = card.card;
    ASSERT_EQ(object->Dma.BlockCount, 16u);
    const uint32_t vector = card.model_card.Vector();

    // The start set the oscillator to the default rate; polled once it is
    // locked and can drive the card.
    ClockSource* internal = object->ClockSources[ClockInternal];
    ASSERT_EQ(internal->RequestedRate, 48000u) << "the default rate";
    // The poll comes before the selection because the domain can only be driven by a source
    // already known to be locked.
    test::PollClockSource(object, ClockInternal);
    ClockDomainSelect(object->Domain, internal);
    EXPECT_EQ(card.Model().SampleRateHz(), 48000u);
    object->Started = 1;

    Channel* output = card.Output(0);
    ChannelOpenRequest request{FormatTagPcm, 2, 48000, 4, 8, 0};
    ULONG rate = 48000;
    ASSERT_EQ(ChannelOpen(output, &request, &rate), 1);
    ChannelPrepare(output);
    ASSERT_EQ(ChannelStart(output), 1);
    ASSERT_TRUE(sim::WaitInterruptIdle(vector));
    EXPECT_EQ(object->Irq.InterruptCount, 1) << "the start marker";

    // One sample short of a half of 128, to show that the interrupt does not come early.
    card.Model().RunSamples(127);
    ASSERT_TRUE(sim::WaitInterruptIdle(vector));
    EXPECT_EQ(object->Irq.InterruptCount, 1) << "a half is 16 blocks x 8 samples";
    for (LONG half = 1; half <= 4; ++half) {
        SCOPED_TRACE(testing::Message() << "half " << half);
        // The first half lacks only one sample after the 127 above; the later ones run in full.
        card.Model().RunSamples(half == 1 ? 1 : 128);
        // Order matters: the interrupt must be served first, as it is what queues the DPC that the
        // next line waits for.
        ASSERT_TRUE(sim::WaitInterruptIdle(vector));
        ASSERT_TRUE(sim::FlushDpcs());
        EXPECT_EQ(object->Irq.InterruptCount, 1 + half);
        EXPECT_EQ(object->Irq.DpcPasses, half);
        // The pass serves the half the engine left; the hardware is in the other.
        EXPECT_EQ(object->Dma.HardwarePosition, (half & 1) ? 128 : 0);
        EXPECT_EQ(object->Transport->LastPassPosition, ULONG(object->Dma.HardwarePosition));
    }
    EXPECT_EQ(object->Irq.OverrunCount, 0);
    EXPECT_EQ(object->Irq.RejectedCount, 0);

    // Taken down in the reverse order of open, prepare and start.
    ChannelStop(output);
    ChannelUnprepare(output);
    ChannelClose(output);
}

}  // namespace
