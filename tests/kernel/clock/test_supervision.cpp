// Clock supervision on the card model: the work item posted to the card's
// worker, the round that measures one source at a time, lock debouncing,
// settling of a new rate, fallback to the oscillator and back, and the word
// clock's modes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "clock/clock.h"
#include "clock/clock_math.h"
#include "clock/clock_rate.h"
#include "clock/clock_supervision.h"
#include "control/pool.h"
#include "kernel/card_model_fixture.h"
#include "support/test_support.h"

namespace {

using test::CardStage;
using test::OneCard;

constexpr int kPollsToLock = int(ClockDebouncePolls) + 1;

// A started card whose supervision rounds the test runs itself, on its own
// thread, as the worker would.
class SupervisedCard : public OneCard {
public:
    SupervisedCard() : OneCard(CardStage::kStarted) { item_.Context = reinterpret_cast<ULONG64>(card); }

    ClockSource* Source(ULONG id) { return card->ClockSources[id]; }
    ClockDomain* Domain() { return card->Domain; }
    ULONG SelectField() const { return CardRegister(DomainSelectReg) & 0xF; }
    // The whole settings record (word-clock details included), then the
    // clock part.
    void Apply() { CardSettings_Apply(card, &Settings()); }

    void Round() { ClockSupervisionWork(&item_); }
    // Rounds until source `id` has been polled `times` more times. A counter
    // that shows no signal keeps its source for up to 3 ms, so a round that
    // moved nothing waits a millisecond before the next.
    void PollsOf(ULONG id, int times) {
        const ClockSupervisionIndex& index = card->Clock.Supervision;
        for (int polled = 0; polled < times;) {
            const ULONG before = index.Source;
            Round();
            if (index.Source == before) {
                OsDelayMs(1);
                continue;
            }
            if (before == id) ++polled;
        }
    }

private:
    WorkItem item_{};
};

// ---- the round ----

TEST(SupervisionRound, MeasuresOneSourceAtATimeAndWaitsForItsCounter) {
    test::Watchdog watchdog(std::chrono::seconds(30));
    SupervisedCard card;
    ASSERT_TRUE(card.Ready());
    card.Apply();
    const ClockSupervisionIndex& index = card.card->Clock.Supervision;
    card.Model().PlugSyncBus(48000);

    // The oscillator's counter answers at once: one round starts it, the
    // next polls it and starts the word clock.
    card.Round();
    EXPECT_EQ(index.Source, ULONG(ClockInternal));
    EXPECT_EQ(card.Source(ClockInternal)->LockState, ULONG(ClockLockUnknown)) << "measured, not yet polled";
    card.Round();
    EXPECT_EQ(index.Source, ULONG(ClockWordClock));
    EXPECT_EQ(card.Source(ClockInternal)->LockState, ULONG(ClockLocked)) << "a free-running source locks at once";
    EXPECT_EQ(card.CardRegister(PeriodCounterSelectReg), card.Source(ClockWordClock)->MeasureSelect);

    // Nothing on the word-clock input: its counter never shows the valid bit
    // and the source is kept until the 3 ms window has passed.
    card.Round();
    EXPECT_EQ(index.Source, ULONG(ClockWordClock)) << "window still open";
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
    card.Round();
    EXPECT_EQ(index.Source, ULONG(ClockMadi1)) << "no signal after the window: polled with 0 Hz";
    EXPECT_EQ(card.card->Clock.Measured[ClockWordClock].Value, 0u);

    card.PollsOf(ClockTdmBus, 1);
    EXPECT_EQ(index.Source, ULONG(ClockInternal)) << "the index wraps after the sixth source";
    EXPECT_EQ(card.card->Clock.Measured[ClockSyncBus].Value, 48000u);
    EXPECT_GE(index.Ticks, 7u);
}

TEST(SupervisionRound, ASourceLockChangesOnTheEleventhEqualPollAndNotOnTheTenth) {
    struct Case {
        const char* label;
        ULONG id;
        std::function<void(sim::hw::CardModel&, bool)> plug;
    };
    const Case cases[] = {
        {"sync bus", ClockSyncBus, [](sim::hw::CardModel& m, bool on) { m.PlugSyncBus(on ? 48000 : 0); }},
        // The TDM bus is counted on the sync bus's counter input.
        {"TDM bus", ClockTdmBus, [](sim::hw::CardModel& m, bool on) { m.PlugSyncBus(on ? 44100 : 0); }},
        {"word clock", ClockWordClock, [](sim::hw::CardModel& m, bool on) { m.PlugWordClock(on ? 48000 : 0); }},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.label);
        test::Watchdog watchdog(std::chrono::seconds(30));
        SupervisedCard card;
        ASSERT_TRUE(card.Ready());
        card.Apply();
        ClockSource* source = card.Source(row.id);
        row.plug(card.Model(), true);
        card.PollsOf(row.id, kPollsToLock - 1);
        EXPECT_EQ(source->LockState, ULONG(ClockLockUnknown)) << "ten polls are not enough";
        card.PollsOf(row.id, 1);
        EXPECT_EQ(source->LockState, ULONG(ClockLocked));

        row.plug(card.Model(), false);
        card.PollsOf(row.id, kPollsToLock - 1);
        EXPECT_EQ(source->LockState, ULONG(ClockLocked)) << "ten polls without a signal keep the lock";
        card.PollsOf(row.id, 1);
        EXPECT_EQ(source->LockState, ULONG(ClockUnlocked));
    }
}

// ---- settling a new rate ----

TEST(SupervisionRate, ANewExternalRateIsTakenAfterFourEqualRoundedReadings) {
    struct Case {
        const char* label;
        std::vector<ULONG> readings;  // sync-bus rates, one per poll
        ULONG measured;               // the stable rate afterwards
        ULONG shown;                  // what ClockGetRate shows afterwards
    };
    const Case cases[] = {
        {"three readings", {48000, 48000, 48000}, 44100, 0},
        {"four readings", {48000, 48000, 48000, 48000}, 48000, 48000},
        {"noisy readings of one nominal rate", {47990, 48010, 48000, 47995}, 48000, 48000},
        {"a reading in between starts again", {48000, 48000, 47000, 48000, 48000, 48000}, 44100, 0},
        {"back at the measured rate: no rate to wait for", {48000, 44100}, 44100, 44100},
    };
    test::Watchdog watchdog(std::chrono::seconds(60));
    SupervisedCard card;
    ASSERT_TRUE(card.Ready());
    card.Apply();
    ClockSource* sync = card.Source(ClockSyncBus);
    for (const Case& row : cases) {
        SCOPED_TRACE(row.label);
        // Locked and settled at 44.1 kHz before each row.
        card.Model().PlugSyncBus(44100);
        card.PollsOf(ClockSyncBus, sync->LockState == ClockLocked ? int(ClockSettleReadings) : kPollsToLock + 4);
        ASSERT_EQ(sync->LockState, ULONG(ClockLocked));
        ASSERT_EQ(ClockGetRate(sync), 44100u);
        for (ULONG rate : row.readings) {
            card.Model().PlugSyncBus(rate);
            card.PollsOf(ClockSyncBus, 1);
        }
        EXPECT_EQ(sync->MeasuredRate, row.measured);
        EXPECT_EQ(ClockGetRate(sync), row.shown);
    }
}

// Setting the oscillator to the rate it already measures (the power-up
// refresh does, and so does a rate set away and back between two polls) set
// the settle count to 4, but the count fell only on a differing reading: the
// rate read 0 from then on and every later start waited the full 400 ms.
TEST(SupervisionRate, InternalSettleCountStuckAtTheMeasuredRate) {
    struct Case {
        const char* label;
        std::function<void(CardObject*)> set;
    };
    const Case cases[] = {
        {"power-up refresh", [](CardObject* card) { ClockRefreshRates(card); }},
        {"set away and back",
         [](CardObject* card) {
             ClockSetRate(card->ClockSources[ClockInternal], 44100);
             ClockSetRate(card->ClockSources[ClockInternal], 48000);
         }},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.label);
        test::Watchdog watchdog(std::chrono::seconds(30));
        SupervisedCard card;
        ASSERT_TRUE(card.Ready());
        card.Apply();
        ClockSource* internal = card.Source(ClockInternal);
        ASSERT_EQ(internal->CurrentRate, 48000u);
        card.PollsOf(ClockInternal, int(ClockSettleReadings) + 1);
        ASSERT_EQ(internal->MeasuredRate, 48000u);

        row.set(card.card);
        ASSERT_EQ(internal->SettleCount, ClockSettleReadings);
        card.PollsOf(ClockInternal, 1);
        EXPECT_EQ(internal->SettleCount, 0);
        EXPECT_EQ(ClockGetRate(internal), 48000u);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ClockWaitForRate(internal), 48000u);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100)) << "no wait";
    }
}

// ---- fallback ----

// A clock input by source: plugged with a signal at `rate`, or (0) unplugged.
struct ClockInput {
    const char* label;
    ULONG id;
    std::function<void(sim::hw::CardModel&, ULONG rate)> plug;
};

const ClockInput kSyncBusInput = {"sync bus", ClockSyncBus,
                                  [](sim::hw::CardModel& m, ULONG rate) { m.PlugSyncBus(rate); }};
const ClockInput kMadiInput1 = {"MADI input 1", ClockMadi1, [](sim::hw::CardModel& m, ULONG rate) {
                                    if (rate)
                                        m.PlugMadiInput(sim::hw::kMadiPort1, sim::hw::MadiGenerator::Counter(rate));
                                    else
                                        m.UnplugMadiInput(sim::hw::kMadiPort1);
                                }};

TEST(SupervisionFallback, LosingTheSelectedSourceFallsBackToInternalAtTheSameRateAndReturns) {
    const TClockSwitchMode modes[] = {_csmNoAuto, _csmAutoRelaxed, _csmAutoStrict};
    for (const ClockInput& input : {kSyncBusInput, kMadiInput1}) {
        for (TClockSwitchMode mode : modes) {
            SCOPED_TRACE(testing::Message() << input.label << ", switch mode " << int(mode));
            test::Watchdog watchdog(std::chrono::seconds(30));
            SupervisedCard card;
            ASSERT_TRUE(card.Ready());
            card.Settings().ClkNodeCfg[0].ClockSwitchMode = mode;
            card.Settings().ClkNodeCfg[0].idPrefCsrc = input.id;
            input.plug(card.Model(), 44100);
            card.Apply();
            ClockSource* source = card.Source(input.id);
            ASSERT_EQ(card.Domain()->Current, source);
            ULONG rate = 44100;
            ASSERT_EQ(ClockAddUser(source, 44100, &rate), 1);

            card.PollsOf(input.id, kPollsToLock);
            ASSERT_EQ(source->LockState, ULONG(ClockLocked));
            EXPECT_EQ(card.SelectField(), source->DomainSelect);
            EXPECT_EQ(card.Model().SampleRateHz(), 44100u);

            input.plug(card.Model(), 0);
            card.PollsOf(input.id, kPollsToLock - 1);
            EXPECT_EQ(card.SelectField(), source->DomainSelect) << "ten polls keep the selection";
            card.PollsOf(input.id, 1);
            EXPECT_EQ(card.SelectField(), card.Source(ClockInternal)->DomainSelect) << "the eleventh falls back";
            EXPECT_EQ(card.Model().SampleRateHz(), 44100u) << "at the rate the users ran at";

            input.plug(card.Model(), 44100);
            card.PollsOf(input.id, kPollsToLock);
            EXPECT_EQ(card.SelectField(), source->DomainSelect) << "back once the source locks again";
            EXPECT_EQ(card.Model().SampleRateHz(), 44100u);
        }
    }
}

// ---- MADI input frame ----

TEST(SupervisionMadi, TheSelectedInputsFrameDrivesTheClockMode) {
    struct Case {
        ULONG rate;             // of the signal on MADI input 1; its frame follows the rate band
        TClockMode start;       // the clock mode before
        TClockMode clock_mode;  // the clock mode after
        TClockMode hardware;    // the hardware clock mode after
    };
    const Case cases[] = {
        {48000, _cm96, _cm384max, _cm48},
        {96000, _cm48, _cm96, _cm96},
        {192000, _cm48, _cm192, _cm192},
        {384000, _cm48, _cm384, _cm384},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(testing::Message() << row.rate << " Hz");
        test::Watchdog watchdog(std::chrono::seconds(30));
        SupervisedCard card;
        ASSERT_TRUE(card.Ready());
        card.Settings().ClockMode = row.start;
        card.Settings().ClkNodeCfg[0].idPrefCsrc = ClockMadi1;
        kMadiInput1.plug(card.Model(), row.rate);
        card.Apply();
        ClockSource* madi = card.Source(ClockMadi1);
        // Locked at the eleventh poll; the frame is followed from the next
        // one on, and the rate is taken after four readings.
        card.PollsOf(ClockMadi1, kPollsToLock + int(ClockSettleReadings));
        ASSERT_EQ(madi->LockState, ULONG(ClockLocked));
        EXPECT_EQ(card.card->Clock.ClockMode, row.clock_mode);
        EXPECT_EQ(ModeOfCode(card.CardRegister(ClockModeReg)), row.hardware);
        EXPECT_EQ(madi->MeasuredRate, row.rate);
        EXPECT_EQ(card.Model().SampleRateHz(), row.rate) << "the card runs on the input";
    }
}

// ---- word clock ----

TEST(SupervisionWordClock, EachModeIsMeasuredAtItsMultipleAndDrivesTheCard) {
    struct Case {
        TWcMode mode;
        ULONG signal_hz;  // on the word-clock input
        ULONG rate;       // the rate the source shows
    };
    const Case cases[] = {
        {_wcmSC64, 64 * 48000, 48000},   {_wcmSC128, 128 * 48000, 48000},
        {_wcmSC256, 256 * 48000, 48000}, {_wcmWCx1, 48000, 48000},
        {_wcmWCx2, 24000, 48000},        {_wcmWCx4, 11025, 44100},
        {_wcmWCx8, 12000, 96000},        {_wcmNA, 48000, 0},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(testing::Message() << "WcMode " << int(row.mode));
        test::Watchdog watchdog(std::chrono::seconds(30));
        SupervisedCard card;
        ASSERT_TRUE(card.Ready());
        card.Settings().hdwOpt.WcMode = row.mode;
        card.Settings().ClkNodeCfg[0].idPrefCsrc = ClockWordClock;
        card.Model().PlugWordClock(row.signal_hz);
        card.Apply();
        ClockSource* word_clock = card.Source(ClockWordClock);
        card.PollsOf(ClockWordClock, kPollsToLock + int(ClockSettleReadings));
        EXPECT_EQ(word_clock->MeasuredRate, row.rate);
        EXPECT_EQ(ClockGetRate(word_clock), row.rate);
        if (row.rate) {
            EXPECT_EQ(card.Model().SampleRateHz(), row.rate) << "the card runs on the word clock";
        }
    }
}

// ---- through the worker ----

TEST(SupervisionWork, PostedRoundsRunOnTheWorkerUnderTheClockMutex) {
    test::Watchdog watchdog(std::chrono::seconds(30));
    OneCard card(CardStage::kStarted);
    ASSERT_TRUE(card.Ready());
    const ClockSupervisionIndex& index = card.card->Clock.Supervision;
    OsMutexWait(card.card->ClockMutex);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(CardPostWork(card.card, ClockSupervisionWork), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(index.Ticks, 0u) << "a round waits for the clock mutex";
    KeReleaseMutex(card.card->ClockMutex, FALSE);
    EXPECT_TRUE(test::Eventually([&] { return index.Ticks == 3; })) << "rounds run: " << index.Ticks;
}

TEST(SupervisionWork, APostThatCannotBeQueuedAnswersZeroAndLeavesNothing) {
    OneCard card(CardStage::kBuilt);
    ASSERT_TRUE(card.Ready());
    const size_t items = sim::PoolOutstandingBlocks(TagListItem);
    {
        sim::PoolFaultScope faults;
        sim::PoolFailTag(TagListItem);
        EXPECT_EQ(CardPostWork(card.card, ClockSupervisionWork), 0u);
    }
    EXPECT_EQ(sim::PoolOutstandingBlocks(TagListItem), items);
    EXPECT_EQ(CardPostWork(card.card, nullptr), 0u) << "an item without routine would end the worker";
    Worker* worker = card.card->CardWorker;
    card.card->CardWorker = nullptr;
    EXPECT_EQ(CardPostWork(card.card, ClockSupervisionWork), 0u) << "no worker";
    card.card->CardWorker = worker;
}

// The periodic timer's every fifth tick reaches the supervision: a sync bus
// plugged in ends up driving the card with no test thread polling.
TEST(SupervisionWork, ThePeriodicTimerLocksAndSelectsASourceOnItsOwn) {
    test::Watchdog watchdog(std::chrono::seconds(30));
    OneCard card(CardStage::kStarted);
    ASSERT_TRUE(card.Ready());
    card.Settings().ClkNodeCfg[0].idPrefCsrc = ClockSyncBus;
    card.Model().PlugSyncBus(48000);
    CardSettings_Apply(card.card, &card.Settings());
    ClockSource* sync = card.card->ClockSources[ClockSyncBus];

    DriverGlobals* globals = &card.ground.Globals();
    globals->TimerIntervalUs = 500;
    CardTimerHold(card.card);
    ASSERT_EQ(CardTimerListEnter(&card.model_card.instance), STATUS_SUCCESS);
    CardTimerResume(card.card);
    const bool selected = test::Eventually(
        [&] { return (card.CardRegister(DomainSelectReg) & 0xF) == sync->DomainSelect; }, std::chrono::seconds(10));
    CardTimerHoldLocked(card.card);
    StopInterrupt(card.card);
    PeriodicTimerShutdown(globals);
    EXPECT_TRUE(selected) << "rounds run: " << card.card->Clock.Supervision.Ticks;
    EXPECT_EQ(sync->LockState, ULONG(ClockLocked));
    EXPECT_EQ(card.Model().SampleRateHz(), 48000u);
}

}  // namespace
