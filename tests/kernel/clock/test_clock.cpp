// Clock sources, the sample rate and the clock domain of a card: limits by
// clock mode, setting and reading rates, measurements from the card's
// counters, source switching and fallback, and the clock-state record.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include "channel/channel.h"
#include "clock/clock.h"
#include "clock/clock_math.h"
#include "clock/clock_rate.h"
#include "clock/clock_states.h"
#include "control/devicechange.h"
#include "kernel/card_model_fixture.h"
#include "shared/drv_notification.h"
#include "support/test_support.h"

namespace {

using test::SentNotifications;

using test::CardStage;
using test::OneCard;

// A started card seen through its clocks (clock settings take effect only
// once the card's DMA is configured, that is once it is started).
class StartedCard : public OneCard {
public:
    StartedCard() : OneCard(CardStage::kStarted) {}

    // The id indexes the card's source array directly, so pass one of the clock source ids. The
    // returned pointer belongs to the card, and tests read and change its fields in place.
    ClockSource* Source(ULONG id) { return card->ClockSources[id]; }
    ClockDomain* Domain() { return card->Domain; }
    // The clock part of the card's settings record, carried into the card.
    void Apply() { CardApplyClockSettings(card, &Settings()); }
    // One poll, handing back the result of the helper; the overload below repeats the poll and
    // drops the results. Time does not pass by itself in these tests: lock, loss of lock and new
    // rates are reached by the number of polls.
    ULONG Poll(ULONG id) { return test::PollClockSource(card, id); }
    void Poll(ULONG id, int times) { test::PollClockSource(card, id, times); }
};

// The low four bits of the select register tell which source drives the hardware. The domain tests
// expect 1 for the oscillator and 2 for the sync bus. This can differ from Domain()->Current,
// which names the chosen source even while it has no lock.
ULONG SelectField(StartedCard& card) { return card.CardRegister(DomainSelectReg) & 0xF; }

// ---- limits and rates ----

struct ModeLimitsCase {
    // The internal limits belong to the oscillator, the external ones to word clock, sync bus and
    // TDM bus. The two differ only in their minimum, and only in the modes where the oscillator
    // goes below 5000 Hz: 4800 in the 96 kHz modes and 2400 in _cm48.
    TClockMode mode;
    ClockRateLimits internal;
    ClockRateLimits external;
};

const ModeLimitsCase kModeLimits[] = {
    {_cm192, {9600, 212000}, {9600, 212000}},      {_cm192max, {9600, 212000}, {9600, 212000}},
    {_cm96, {4800, 164000}, {5000, 164000}},       {_cm96max, {4800, 164000}, {5000, 164000}},
    {_cm48, {2400, 82000}, {5000, 82000}},         {_cm384, {19200, 424000}, {19200, 424000}},
    {_cm384max, {19200, 424000}, {19200, 424000}},
};

TEST(ClockLimits, FollowTheClockModeAndBoundTheRatesSet) {
    for (const ModeLimitsCase& row : kModeLimits) {
        SCOPED_TRACE(testing::Message() << "clock mode " << row.mode);
        StartedCard card;
        ASSERT_TRUE(card.Ready());
        card.Settings().ClockMode = row.mode;
        // A minimum of 0 and a maximum of 0xFFFFFFFF lie outside the range of the modes listed, so
        // neither restriction takes hold and the limits checked are those of the mode alone.
        card.Settings().RestrictedRateMin = 0;
        card.Settings().RestrictedRateMax = 0xFFFFFFFF;
        card.Apply();

        ClockSource* internal = card.Source(ClockInternal);
        EXPECT_EQ(internal->MinRate, row.internal.Min);
        EXPECT_EQ(internal->MaxRate, row.internal.Max);
        for (ULONG id : {ClockWordClock, ClockSyncBus, ClockTdmBus}) {
            EXPECT_EQ(card.Source(id)->MinRate, row.external.Min) << "source " << id;
            EXPECT_EQ(card.Source(id)->MaxRate, row.external.Max) << "source " << id;
        }
        // The MADI inputs keep one fixed range whatever the clock mode, which is why the table has
        // no column for them.
        for (ULONG id : {ClockMadi1, ClockMadi2}) {
            EXPECT_EQ(card.Source(id)->MinRate, 40000u) << "source " << id;
            EXPECT_EQ(card.Source(id)->MaxRate, 424000u) << "source " << id;
        }

        // The oscillator runs free: it reads the rate it was set to.
        EXPECT_EQ(ClockSetRate(internal, row.internal.Max), 1u);
        EXPECT_EQ(ClockGetRate(internal), row.internal.Max);
        // The limits are inclusive: the maximum itself was accepted above, and one hertz more is
        // refused. In _cm48, 82000 is set and 82001 returns 0. The same holds below the minimum,
        // and a refusal must change neither the requested nor the current rate.
        EXPECT_EQ(ClockSetRate(internal, row.internal.Max + 1), 0u);
        EXPECT_EQ(ClockSetRate(internal, row.internal.Min - 1), 0u);
        EXPECT_EQ(internal->RequestedRate, row.internal.Max) << "a refused rate leaves the requested one";
        EXPECT_EQ(internal->CurrentRate, row.internal.Max);

        ClockSource* tdm = card.Source(ClockTdmBus);
        // The lower edge is tried on an external source. Only the requested rate is checked,
        // because without a locked signal such a source has no rate to read.
        EXPECT_EQ(ClockSetRate(tdm, row.external.Min), 1u);
        EXPECT_EQ(tdm->RequestedRate, row.external.Min);
        EXPECT_EQ(ClockSetRate(tdm, row.external.Max + 1), 0u);
        EXPECT_EQ(tdm->RequestedRate, row.external.Min);
    }
}

struct RestrictedCase {
    const char* label;
    TClockMode mode;
    ULONG restricted_min, restricted_max;
    ClockRateLimits expected;
};

// The minimum is applied first and the maximum is then held against the new minimum. A bound that
// does not fit is ignored, not clamped. With 32000 and 30000 in _cm48, the 30000 is inside 2400 to
// 82000 but below the new 32000, so the maximum stays at 82000. With 90000 and 48000, the minimum
// stays at 2400 and the maximum still becomes 48000.
TEST(ClockLimits, RestrictedRatesNarrowTheOscillatorOnlyInsideItsRange) {
    const RestrictedCase cases[] = {
        {"both inside", _cm48, 32000, 48000, {32000, 48000}},
        {"minimum above the range", _cm48, 90000, 48000, {2400, 48000}},
        {"maximum below the new minimum", _cm48, 32000, 30000, {32000, 82000}},
        {"defaults in _cm384max", _cm384max, 44100, 384000, {44100, 384000}},
    };
    for (const RestrictedCase& row : cases) {
        SCOPED_TRACE(row.label);
        StartedCard card;
        ASSERT_TRUE(card.Ready());
        card.Settings().ClockMode = row.mode;
        card.Settings().RestrictedRateMin = row.restricted_min;
        card.Settings().RestrictedRateMax = row.restricted_max;
        card.Apply();
        ClockSource* internal = card.Source(ClockInternal);
        EXPECT_EQ(internal->MinRate, row.expected.Min);
        EXPECT_EQ(internal->MaxRate, row.expected.Max);
    }

    StartedCard card;
    card.Settings().ClockMode = _cm48;
    card.Settings().RestrictedRateMin = 32000;
    card.Settings().RestrictedRateMax = 48000;
    card.Apply();
    ClockSource* internal = card.Source(ClockInternal);
    // A rate inside the narrowed range is set first, so that the refusal after it has a known
    // requested rate to preserve.
    ASSERT_EQ(ClockSetRate(internal, 44100), 1u);
    EXPECT_EQ(ClockSetRate(internal, 96000), 0u);
    EXPECT_EQ(internal->RequestedRate, 44100u);
}

TEST(ClockRate, ReadsTheRequestedRateWhileTheMeasurementIsWithinTwoPercent) {
    struct Case {
        ULONG measured;
        ULONG expected;
    };
    // Two percent of 48000 is 960, so readings from 47040 to 48960, both ends included, show as
    // 48000. One hertz further, 48961 shows as measured, and so does 46900 on the low side.
    const Case cases[] = {{47100, 48000}, {46900, 46900}, {48960, 48000}, {48961, 48961}, {47040, 48000}};
    StartedCard card;
    ASSERT_TRUE(card.Ready());
    card.Apply();
    ClockSource* tdm = card.Source(ClockTdmBus);
    ASSERT_EQ(ClockSetRate(tdm, 48000), 1u);
    // Lock state, measured rate and settle count are written by hand here, so ClockGetRate is
    // tested without polling. A poll in between could overwrite these values.
    tdm->LockState = ClockLocked;
    for (const Case& row : cases) {
        SCOPED_TRACE(testing::Message() << "measured " << row.measured);
        tdm->MeasuredRate = row.measured;
        EXPECT_EQ(ClockGetRate(tdm), row.expected);
    }
    tdm->SettleCount = 2;
    EXPECT_EQ(ClockGetRate(tdm), 0u) << "a settling source shows no rate";
    // The settle count goes back to 0 first, so that the missing lock is the only reason left for
    // a rate of 0.
    tdm->SettleCount = 0;
    tdm->LockState = ClockUnlocked;
    EXPECT_EQ(ClockGetRate(tdm), 0u) << "an unlocked source shows no rate";
}

TEST(ClockRate, ASecondUserWithAnotherRateIsRefusedWithTheRateInForce) {
    StartedCard card;
    card.Apply();
    ClockSource* internal = card.Source(ClockInternal);
    ULONG rate = 48000;
    // The rate goes in twice: by value as the wish, and by pointer as the place where a refused
    // caller finds the rate in force. The first user also sets the source's requested rate.
    EXPECT_EQ(ClockAddUser(internal, 48000, &rate), 1);
    EXPECT_EQ(internal->RequestedRate, 48000u);
    rate = 96000;
    // The conflict overwrites the caller's 96000 with 48000 and does not count the caller as a
    // user. A caller can then retry with the rate it was given, as the next call does, and is
    // counted as the second user.
    EXPECT_EQ(ClockAddUser(internal, 96000, &rate), ClockRateConflict);
    EXPECT_EQ(rate, 48000u);
    EXPECT_EQ(internal->Users, 1u);
    rate = 48000;
    EXPECT_EQ(ClockAddUser(internal, 48000, &rate), 1);
    EXPECT_EQ(internal->Users, 2u);
}

// ---- measurements ----

TEST(ClockArithmetic, CounterReadingsAndRoundingGiveNominalRates) {
    // A count with its 18 bits all set means that the counter ran to its end, so the true period
    // is unknown and a fixed low rate stands in for it.
    EXPECT_EQ(PeriodCountToRate(CounterValid | 0x3FFFF), 4900u) << "saturated: a slow clock";
    // The result fits 1.28 GHz divided by the count plus one, with the fraction dropped:
    // 1280000000 / 26667 is 47999.4, giving 47999. The rounding on the next line turns this into
    // the nominal 48000.
    EXPECT_EQ(PeriodCountToRate(CounterValid | 26666), 47999u);
    EXPECT_EQ(RoundMeasuredRate(47999), 48000u) << "25 Hz steps up to 100 kHz";
    EXPECT_EQ(RoundMeasuredRate(176420), 176400u) << "100 Hz steps up to 200 kHz";
    // Rounding goes to the nearest step, so with 1000 Hz steps 352800 becomes 353000 and the
    // nominal 352800 is not kept. Below 200 kHz the finer steps do keep rates such as 176400.
    EXPECT_EQ(RoundMeasuredRate(352800), 353000u) << "1 kHz steps above";
    // This counter works the other way round: a higher count means a higher rate. 24576 is 0.512
    // times 48000.
    EXPECT_EQ(FrequencyCountToRate(CounterValid | 24576), 48000u);
}

TEST(ClockArithmetic, CounterReadingOfZeroMeansNoSignal) {
    EXPECT_EQ(PeriodCountToRate(CounterValid | 0), 0u) << "no period: no rate, not 1.28 GHz";
    EXPECT_EQ(FrequencyCountToRate(CounterValid | 0), 0u);
    // Adding half a step of 500 to 4294967295 in 32 bits would wrap to 499 and round to 0, so the
    // sum needs a wider type.
    EXPECT_EQ(RoundMeasuredRate(0xFFFFFFFF), 4294967000u) << "the rounding's intermediates stay exact";

    // Through the card: the TDM source's period counter shares its input
    // with the sync bus; a signal far above any audio rate counts 0.
    StartedCard card;
    ASSERT_TRUE(card.Ready());
    card.Apply();
    card.Model().PlugSyncBus(1'000'000'000);
    // This many polls would lock a usable signal, so the source stays unlocked because of its zero
    // reading and not for want of polls.
    card.Poll(ClockTdmBus, int(ClockDebouncePolls) + 1);
    EXPECT_EQ(card.card->Clock.Measured[ClockTdmBus].Value, 0u);
    ClockSource* tdm = card.Source(ClockTdmBus);
    EXPECT_EQ(tdm->LockState, ULONG(ClockUnlocked));
    EXPECT_EQ(tdm->MeasuredRate, 0u);
}

TEST(ClockMeasurement, ANewRateIsTakenAtTheFourthEqualReading) {
    StartedCard card;
    ASSERT_TRUE(card.Ready());
    card.Apply();
    ClockSource* sync = card.Source(ClockSyncBus);
    card.Model().PlugSyncBus(44100);
    // Lock takes one poll more than ClockDebouncePolls. The four polls that follow are enough for
    // the first rate to be taken, which gives the test a settled 44100 to start from.
    card.Poll(ClockSyncBus, int(ClockDebouncePolls) + 1);
    ASSERT_EQ(sync->LockState, ULONG(ClockLocked));
    card.Poll(ClockSyncBus, 4);
    ASSERT_EQ(sync->MeasuredRate, 44100u);

    card.Model().PlugSyncBus(48000);
    // Readings count toward a new rate only while they agree with each other and differ from the
    // measured rate. Until the fourth, the old rate stays in MeasuredRate.
    card.Poll(ClockSyncBus, 3);
    EXPECT_EQ(sync->MeasuredRate, 44100u) << "three readings are not enough";
    card.Model().PlugSyncBus(44100);
    card.Poll(ClockSyncBus);  // equal to the measured rate: the count ends
    card.Model().PlugSyncBus(48000);
    // Six readings of 48000 have now been seen in total, but only three in a row since the 44100
    // between them, so the rate is still not taken.
    card.Poll(ClockSyncBus, 3);
    EXPECT_EQ(sync->MeasuredRate, 44100u) << "a differing reading starts the count again";
    EXPECT_EQ(ClockGetRate(sync), 0u) << "no rate while settling";
    // The fourth equal reading in a row takes the rate and brings the settle count back to 0,
    // after which ClockGetRate can show a rate again.
    card.Poll(ClockSyncBus);
    EXPECT_EQ(sync->MeasuredRate, 48000u);
    EXPECT_EQ(sync->SettleCount, 0);
}

TEST(ClockMeasurement, WordClockModeScalesTheMeasurement) {
    StartedCard card;
    card.Settings().hdwOpt.WcMode = _wcmWCx2;
    CardSettings_Apply(card.card, &card.Settings());  // the word-clock details, then the clock part
    // In this mode the plugged signal runs at half the sample rate: 24000 Hz on the connector must
    // be measured as 48000. The polls cover lock first and then the four equal readings.
    card.Model().PlugWordClock(24000);
    card.Poll(ClockWordClock, int(ClockDebouncePolls) + 1 + 4);
    EXPECT_EQ(card.Source(ClockWordClock)->MeasuredRate, 48000u);
}

// ---- settings from the registry and the control panel ----

TEST(ClockSettings, SyncBusClockOutOfRangeActsAsItsDefault) {
    StartedCard card;
    ASSERT_TRUE(card.Ready());
    card.Settings().SyncBusMaster = TRUE;
    card.Settings().SyncBusClock = 77;
    card.Apply();
    EXPECT_EQ(card.card->Clock.SyncBusClock, 0u);

    // The sync bus carries the rate of the source that drives it: Internal.
    ASSERT_EQ(ClockSetRate(card.Source(ClockSyncBus), 48000), 1u);
    EXPECT_EQ(card.Source(ClockInternal)->RequestedRate, 48000u);
}

TEST(ClockSettings, PreferredSourceOutOfRangeActsAsInternal) {
    // The sources have ids 0 to 5, so 6 is the first value past the end. The setting is signed, so
    // negative values and both extremes must be caught before the value is used as an index.
    const int32_t values[] = {6, 255, -1, INT32_MIN, INT32_MAX};
    for (int32_t value : values) {
        SCOPED_TRACE(testing::Message() << "idPrefCsrc " << value);
        StartedCard card;
        ASSERT_TRUE(card.Ready());
        card.Settings().ClkNodeCfg[0].idPrefCsrc = value;
        card.Apply();
        EXPECT_EQ(card.Domain()->PreferredId, ULONG(ClockInternal));
        ASSERT_NE(card.Domain()->Current, nullptr);
        EXPECT_EQ(card.Domain()->Current->Id, ULONG(ClockInternal));
    }
}

// A mode outside the list once left the sources without limits and a
// default rate outside the oscillator's range left the card without a rate.
TEST(ClockSettings, AModeOutsideTheListIsTheWidestAndTheDefaultRateMovesIntoRange) {
    struct Row {
        const char* label;
        // The mode is held as a plain integer so that rows can carry values that TClockMode does
        // not name; it is cast when stored in the settings. The last three fields are the expected
        // results.
        int32_t mode;
        ULONG restricted_min, restricted_max, default_rate;
        TClockMode used_mode;
        ClockRateLimits internal;
        ULONG used_rate;
    } rows[] = {
        {"defaults", _cm384max, 44100, 384000, 48000, _cm384max, {44100, 384000}, 48000},
        {"_cmNA", _cmNA, 44100, 384000, 48000, _cm384max, {44100, 384000}, 48000},
        {"mode 8", 8, 44100, 384000, 48000, _cm384max, {44100, 384000}, 48000},
        {"mode -1", -1, 44100, 384000, 48000, _cm384max, {44100, 384000}, 48000},
        {"default rate 0", _cm384max, 44100, 384000, 0, _cm384max, {44100, 384000}, 44100},
        {"default rate 1", _cm384max, 44100, 384000, 1, _cm384max, {44100, 384000}, 44100},
        {"default rate 10 MHz", _cm384max, 44100, 384000, 10000000, _cm384max, {44100, 384000}, 384000},
        {"restricted minimum above the default", _cm384max, 96000, 384000, 48000, _cm384max, {96000, 384000}, 96000},
        {"default above _cm48's range", _cm48, 0, 0xFFFFFFFF, 96000, _cm48, {2400, 82000}, 82000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        StartedCard card;
        ASSERT_TRUE(card.Ready());
        card.Settings().ClockMode = TClockMode(row.mode);
        card.Settings().RestrictedRateMin = row.restricted_min;
        card.Settings().RestrictedRateMax = row.restricted_max;
        card.Settings().DefaultRate = row.default_rate;
        // The default rate is clamped to the range left after the restrictions, not to that of the
        // mode. With a restricted minimum of 96000, a default of 48000 becomes 96000 although
        // _cm384max alone would allow it. Likewise 10000000 becomes 384000, and in _cm48 96000
        // becomes 82000.
        CardApplyRateSettings(card.card, &card.Settings());
        EXPECT_EQ(card.card->Clock.ClockMode, row.used_mode);
        ClockSource* internal = card.Source(ClockInternal);
        EXPECT_EQ(internal->MinRate, row.internal.Min);
        EXPECT_EQ(internal->MaxRate, row.internal.Max);
        EXPECT_EQ(card.card->Clock.DefaultRate, row.used_rate);
        EXPECT_EQ(internal->CurrentRate, row.used_rate) << "the oscillator runs at it";
    }
}

TEST(ClockSettings, ASyncBusMasterLeavesTheSyncBusForInternal) {
    StartedCard card;
    card.Settings().SyncBusMaster = TRUE;
    // Both settings point at the sync bus, which would have the card follow the very bus it
    // drives. The domain breaks the loop by running on the oscillator, while the stored preference
    // is left as the user set it.
    card.Settings().SyncBusClock = ClockSyncBus;
    card.Settings().ClkNodeCfg[0].idPrefCsrc = ClockSyncBus;
    card.Apply();
    ASSERT_NE(card.Domain()->Current, nullptr);
    EXPECT_EQ(card.Domain()->Current->Id, ULONG(ClockInternal));
    EXPECT_EQ(card.Domain()->PreferredId, ULONG(ClockSyncBus)) << "the preference stays";
    EXPECT_TRUE(card.CardRegister(SyncBusReg) & 4) << "sync-bus master bit";
}

// ---- the domain ----

TEST(ClockDomain, FallsBackToInternalAtTheSameRateWhenTheSourceLosesLock) {
    test::Watchdog watchdog(std::chrono::seconds(30));
    StartedCard card;
    ASSERT_TRUE(card.Ready());
    card.Settings().ClkNodeCfg[0].idPrefCsrc = ClockSyncBus;
    card.Model().PlugSyncBus(48000);
    card.Apply();
    ClockSource* sync = card.Source(ClockSyncBus);
    // The preferred source becomes current as soon as the settings are applied, before it has
    // lock. Only the hardware selection waits for the lock, as the register checks below show.
    ASSERT_EQ(card.Domain()->Current, sync);

    card.Poll(ClockInternal);  // the oscillator is locked once polled
    ULONG rate = 48000;
    // The user gives the source a requested rate. This is the rate that the oscillator has to take
    // over when the sync bus fails.
    ASSERT_EQ(ClockAddUser(sync, 48000, &rate), 1);
    card.Poll(ClockSyncBus, int(ClockDebouncePolls));
    EXPECT_NE(SelectField(card), 2u) << "not yet locked: not selected";
    card.Poll(ClockSyncBus);
    ASSERT_EQ(sync->LockState, ULONG(ClockLocked));
    EXPECT_EQ(SelectField(card), 2u) << "the sync bus drives the card";
    EXPECT_EQ(card.Model().SampleRateHz(), 48000u);

    // A rate of 0 stands for no signal. Loss of lock is debounced just as gaining it is, so a
    // short dropout does not switch the card's clock.
    card.Model().PlugSyncBus(0);
    card.Poll(ClockSyncBus, int(ClockDebouncePolls));
    EXPECT_EQ(SelectField(card), 2u) << "ten polls without a signal keep the selection";
    card.Poll(ClockSyncBus);
    EXPECT_EQ(sync->LockState, ULONG(ClockUnlocked));
    EXPECT_EQ(SelectField(card), 1u) << "the eleventh falls back to the oscillator";
    EXPECT_EQ(card.Source(ClockInternal)->RequestedRate, 48000u);
    EXPECT_EQ(card.Model().SampleRateHz(), 48000u) << "at the rate the users ran at";
    EXPECT_EQ(card.Domain()->Current, sync) << "the domain returns once the source locks again";

    card.Model().PlugSyncBus(48000);
    // Regaining lock is enough to select the sync bus again. No new request is needed, because the
    // domain kept it as its current source.
    card.Poll(ClockSyncBus, int(ClockDebouncePolls) + 1);
    EXPECT_EQ(SelectField(card), 2u);
}

TEST(ClockDomain, StrictModeRunsEveryChannelOnThePreferredSource) {
    StartedCard card;
    card.Settings().ClkNodeCfg[0].ClockSwitchMode = _csmAutoStrict;
    card.Settings().ClkNodeCfg[0].idPrefCsrc = ClockMadi1;
    card.Apply();
    // The channel is zeroed and given only the two fields this test needs. It asks for no
    // particular source, so the answer comes from the domain; the id of the source used is also
    // written to the second argument.
    Channel channel{};
    channel.Card = card.card;
    channel.RequestedClock = ClockAnySource;
    ULONG requested = 0;
    EXPECT_EQ(ClockForChannel(&channel, &requested, 48000), card.Source(ClockMadi1));
    EXPECT_EQ(requested, ULONG(ClockMadi1));
    EXPECT_EQ(ClockDomainRequestSource(card.Domain(), ClockInternal), 0u) << "ASIO may not pick another";
    // Asking for the source that is already preferred succeeds even in strict mode; only a
    // different one is refused.
    EXPECT_EQ(ClockDomainRequestSource(card.Domain(), ClockMadi1), 1u);
}

TEST(ClockDomain, ASourceRequestNamingNoSourceIsRefused) {
    StartedCard card;
    card.Settings().ClkNodeCfg[0].ClockSwitchMode = _csmAutoRelaxed;
    card.Apply();
    // With six sources, 9 names none. The refusal must leave the current source alone, which the
    // next check confirms before a valid request moves it.
    EXPECT_EQ(ClockDomainRequestSource(card.Domain(), 9), 0u);
    EXPECT_EQ(card.Domain()->Current, card.Source(ClockInternal));
    EXPECT_EQ(ClockDomainRequestSource(card.Domain(), ClockMadi2), 1u);
    EXPECT_EQ(card.Domain()->Current, card.Source(ClockMadi2));
    EXPECT_EQ(card.Domain()->PreferredId, ULONG(ClockInternal)) << "an ASIO request keeps the preference";
}

TEST(ClockDomain, ARateChangeInAMaxModeSetsTheHardwareModeAndTellsListeners) {
    struct Case {
        TClockMode mode;
        ULONG rate;
        ULONG code;  // ClockModeReg bits 0-1
    };
    // In a max mode the hardware mode follows the rate but never exceeds the mode set: _cm384max
    // uses code 3 at 44100 and 0 at 384000, while _cm96max stays at 2 even for 192000. A mode
    // without max is fixed, so _cm48 keeps code 3 at 192000.
    const Case cases[] = {
        {_cm384max, 44100, 3}, {_cm384max, 96000, 2},  {_cm384max, 192000, 1}, {_cm384max, 384000, 0},
        {_cm96max, 192000, 2}, {_cm192max, 384000, 1}, {_cm48, 192000, 3},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << row.mode << ", " << row.rate << " Hz");
        StartedCard card;
        card.Settings().ClockMode = row.mode;
        card.Apply();
        // Applying the settings may have sent reports of its own. They are flushed and dropped
        // here, so that the list read later holds only what the rate change sends.
        sim::FlushDeviceChangeReports();
        sim::ClearDeviceChangeReports();
        ClockDomainUpdate(card.Domain(), ClockChangeRate, row.rate);
        EXPECT_EQ(card.CardRegister(ClockModeReg) & 3, row.code);
        const auto sent = SentNotifications();
        ASSERT_FALSE(sent.empty());
        // Only the last notification is checked, since a change of clock mode can be reported
        // ahead of the rate.
        EXPECT_EQ(sent.back().Kind, uint32_t(dnk_SampleRateChanged));
        EXPECT_EQ(sent.back().Value, row.rate);
    }

    StartedCard card;
    card.Settings().ClockMode = _cm384max;
    card.Apply();
    sim::FlushDeviceChangeReports();
    sim::ClearDeviceChangeReports();
    ClockDomainUpdate(card.Domain(), ClockChangeRate, 96000);
    const auto sent = SentNotifications();
    // The order matters to listeners: the new mode is announced before the new rate. The mode sent
    // is the one in use, _cm96, and not the configured _cm384max.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].Kind, uint32_t(dnk_ClockModeChanged));
    EXPECT_EQ(sent[0].Value, uint32_t(_cm96));
    EXPECT_EQ(sent[1].Kind, uint32_t(dnk_SampleRateChanged));
    EXPECT_EQ(sent[1].Value, 96000u);
    EXPECT_EQ(card.CardRegister(RateRangeReg) & 7, 0u) << "96 kHz in the 96 kHz class";
}

TEST(ClockRegisters, TheRateDividerFollowsTheHardwareMode) {
    struct Case {
        TClockMode hardware;
        ULONG rate;
        ULONG code;
    };
    // The code grows by one for each halving below the top class of the hardware mode: 22050 is
    // 44100 halved once, giving 1, and 48000 is 384000 halved three times, giving 3.
    const Case cases[] = {{_cm48, 44100, 0}, {_cm48, 22050, 1}, {_cm48, 2400, 4},
                          {_cm96, 88200, 0}, {_cm192, 9600, 4}, {_cm384, 48000, 3}};
    for (const Case& row : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << row.hardware << ", " << row.rate << " Hz");
        StartedCard card;
        // This records the hardware mode directly, without going through the settings, so that the
        // divider can be checked for any pair of mode and rate.
        ClockReportStatus(card.card, row.hardware, row.rate);
        EXPECT_EQ(ClockDomainProgramRate(card.Domain(), row.rate), 1u);
        EXPECT_EQ(card.CardRegister(RateRangeReg) & 7, row.code);
    }
    StartedCard card;
    ClockReportStatus(card.card, _cm48, 0);
    // The register is preset to 5, a code that no row above yields, so that any write made by the
    // refused call would show. 2399 is one below the 2400 minimum of _cm48.
    CardWriteReg(card.card, RateRangeReg, 5);
    EXPECT_EQ(ClockDomainProgramRate(card.Domain(), 2399), 0u);
    EXPECT_EQ(card.CardRegister(RateRangeReg), 5u) << "a refused rate leaves the divider";
}

TEST(ClockRegisters, TheClockModeNarrowsTheChannelEnableMasks) {
    struct Case {
        TClockMode mode;
        ULONG masks[4];
    };
    // A register holds 32 channels, one bit each. The channels per direction halve as the rate
    // class doubles: 128 in _cm48, 64 in _cm96, 32 in _cm192 and 16 in _cm384, hence the
    // half-filled last mask.
    const Case cases[] = {
        {_cm48, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}},
        {_cm96, {0xFFFFFFFF, 0xFFFFFFFF, 0, 0}},
        {_cm192, {0xFFFFFFFF, 0, 0, 0}},
        {_cm384, {0x0000FFFF, 0, 0, 0}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << row.mode);
        StartedCard card;
        // The loop starts at the first output register and ends after the fourth input register,
        // so it relies on the inputs being numbered after the outputs. All bits start set, because
        // narrowing can only be seen on bits that were on.
        for (ULONG reg = OutputEnableReg0; reg < InputEnableReg0 + 4; ++reg)
            CardWriteMasked(card.card, reg, 0xFFFFFFFF);
        SendClockStatusEvent(card.card, row.mode);
        for (ULONG i = 0; i < 4; ++i) {
            EXPECT_EQ(card.CardRegister(OutputEnableReg0 + i), row.masks[i]) << "output register " << i;
            EXPECT_EQ(card.CardRegister(InputEnableReg0 + i), row.masks[i]) << "input register " << i;
        }
    }
    // Only the registers of the DMA channels the card has are touched.
    StartedCard card;
    // The limit comes from the card's DMA channel count. With 128, output registers 0 and 1 are
    // narrowed and register 2 keeps its bits, even though _cm384 would clear it on a larger card.
    card.card->Dma.ChannelCount = 128;
    for (ULONG reg = OutputEnableReg0; reg < OutputEnableReg0 + 4; ++reg) CardWriteMasked(card.card, reg, 0xFFFFFFFF);
    SendClockStatusEvent(card.card, _cm384);
    EXPECT_EQ(card.CardRegister(OutputEnableReg0), 0x0000FFFFu);
    EXPECT_EQ(card.CardRegister(OutputEnableReg0 + 1), 0u);
    EXPECT_EQ(card.CardRegister(OutputEnableReg0 + 2), 0xFFFFFFFFu) << "outside the enable range";
}

TEST(ClockRegisters, TheBusStartUpLetsTheOnboardDevicesRun) {
    StartedCard card;
    // The divider register has eight bits: a larger setting is the slowest
    // bus clock, never its low bits (0x100 once wrote 0, the fastest).
    for (const auto& [setting, written] : {std::pair<ULONG, ULONG>{15, 15}, {255, 255}, {0x100, 255}, {0x1234, 255}}) {
        SCOPED_TRACE(setting);
        card.card->SpiClkDiv = setting;
        EXPECT_EQ(ClockWaitStable(card.card), 1u);
        // These registers read back something else than what is written to
        // them: the writes are checked through the shadows.
        EXPECT_EQ(CardShadowValue(card.card, SpiClockDivReg), written);
    }
    EXPECT_EQ(CardShadowValue(card.card, SerialBusInitReg), 0xFFFFFFFFu);
    EXPECT_TRUE(CardShadowValue(card.card, OnboardCtrlReg) & 0x80000000u) << "run line raised again";
    // Bit 0 is a status that the card reports, so it is read from the register itself. The run
    // line above is something the driver wrote, so it is read from the shadow.
    EXPECT_TRUE(card.CardRegister(OnboardCtrlReg) & 1u) << "on-board devices ready";
    EXPECT_EQ(card.card->Clock.SerialBusReady, 1u);
}

TEST(ClockRegisters, ARefreshProgramsTheSourceAndEveryRateAgain) {
    StartedCard card;
    card.Apply();
    card.Poll(ClockInternal);
    // A rate other than the usual 48000 is used, so that a refresh that merely restored a default
    // would not pass.
    ASSERT_EQ(ClockSetRate(card.Source(ClockInternal), 96000), 1u);
    ClockDomainSelect(card.Domain(), card.Source(ClockInternal));
    ASSERT_EQ(card.Model().SampleRateHz(), 96000u);
    // A power transition leaves the card's clock registers as they come up.
    for (ULONG reg : {ULONG(FreqCounterReg), ULONG(DomainSelectReg), ULONG(RateRangeReg)})
        WRITE_REGISTER_ULONG(reinterpret_cast<PULONG>(card.card->MemoryBase[0] + 4 * reg), 0);
    // The zeros above were written straight to the mapped registers, at four bytes per register
    // number. The refresh therefore has to rebuild selection and rate from what the driver
    // remembers, and must not take the cleared registers as the current state.
    ClockRefreshRates(card.card);
    EXPECT_EQ(SelectField(card), 1u);
    EXPECT_EQ(card.Model().SampleRateHz(), 96000u);
    EXPECT_EQ(card.Source(ClockInternal)->CurrentRate, 96000u);
}

// ---- the clock-state record ----

TEST(ClockStates, TheRecordShowsEverySourceAndItsReadMarker) {
    StartedCard card;
    ASSERT_TRUE(card.Ready());
    card.Settings().hdwOpt.WcMode = _wcmWCx2;
    card.Settings().hdwOpt.WcTerm = TRUE;
    card.Settings().SyncBusMaster = TRUE;
    card.Settings().ClkNodeCfg[0].idPrefCsrc = ClockMadi2;  // a master's bus follows its source
    CardSettings_Apply(card.card, &card.Settings());
    card.Model().PlugSyncBus(48000);
    card.Poll(ClockSyncBus, int(ClockDebouncePolls) + 1 + 4);
    ClockReportStatus(card.card, _cm96, 0);

    TClkSrcStates states;
    // The fill pattern exposes bytes that the call leaves unwritten: the entry after the last real
    // source is later compared with a zeroed one.
    std::memset(&states, 0xA5, sizeof states);
    ULONG length = 0;
    ASSERT_EQ(ClockGetStates(card.card, &states, sizeof states, &length), 1u);
    EXPECT_EQ(length, 912u);
    EXPECT_EQ(states.Cm, _cm96);
    EXPECT_EQ(states.Current, ULONG(ClockMadi2));
    EXPECT_EQ(states.SyncBusMaster, TRUE);
    EXPECT_EQ(states.SyncBusClock, ULONG(ClockMadi2));

    const ULONG methods[kClockSourceCount] = {2, 2, 2, 2, 1, 2};  // word clock x2: period counter
    for (ULONG id = 0; id < ULONG(kClockSourceCount); ++id) {
        SCOPED_TRACE(testing::Message() << "source " << id);
        EXPECT_EQ(states.States[id].Detail[DetailMethod], methods[id]);
        EXPECT_EQ(states.States[id].Detail[DetailReadMarker], 0u) << "first read";
        // Info carries the requested rate, while Rate is the one read from the source. An unlocked
        // source can therefore show a request here and still have a Rate of 0, as MADI 1 does
        // below.
        EXPECT_EQ(states.States[id].Info, card.Source(id)->RequestedRate);
    }
    EXPECT_EQ(states.States[ClockSyncBus].Locked, 1u);
    EXPECT_EQ(states.States[ClockSyncBus].Rate, 48000u);
    EXPECT_EQ(states.States[ClockMadi1].Locked, 0u);
    EXPECT_EQ(states.States[ClockMadi1].Rate, 0u);
    EXPECT_EQ(states.States[ClockWordClock].Detail[DetailWcTerm], 1u);
    EXPECT_EQ(states.States[ClockWordClock].Detail[DetailWcMode], ULONG(_wcmWCx2));
    const ClkSrcStateEntry blank{};
    EXPECT_EQ(std::memcmp(&states.States[kClockSourceCount], &blank, sizeof blank), 0) << "entries 6..15";

    card.Poll(ClockMadi1);  // the MADI poll clears its marker in between
    // Reading the record sets the marker of its sources and a poll clears it, so a marker of 1
    // means that nothing new was polled since the last read. Only MADI 1 was polled in between, so
    // it alone shows 0.
    ASSERT_EQ(ClockGetStates(card.card, &states, sizeof states, &length), 1u);
    for (ULONG id = 0; id < ULONG(kClockSourceCount); ++id)
        EXPECT_EQ(states.States[id].Detail[DetailReadMarker], id == ClockMadi1 ? 0u : 1u) << "source " << id;

    // The buffer must hold the whole record of 912 bytes. One byte less is refused instead of
    // being filled in part.
    EXPECT_EQ(ClockGetStates(card.card, &states, sizeof states - 1, &length), 0u) << "room for 911 bytes";
}

}  // namespace
