// The routing and volume stage on a card model: mixer words as the card
// sees them, the signal its MADI outputs carry, the values under the card's
// key, the volume notification and the level converters.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "card/card_life.h"
#include "channel/stream.h"
#include "kernel/card_model_fixture.h"
#include "mixer/mixer.h"
#include "settings/settings.h"

namespace {

using test::SentNotifications;

using test::CardStage;
using test::OneCard;

// A mixer word as the card holds it.
ULONG HardwareWord(OneCard& card, ULONG index) { return card.CardRegister(MixerWindowOffset / 4 + index); }

// Channel k of the input plays `pattern[k]` over and over.
sim::hw::MadiGenerator Patterns(const std::vector<std::pair<uint32_t, std::vector<uint32_t>>>& patterns) {
    // Channel numbers here count within one port, so an input beyond the first port's channels
    // must be given by its place on the second: input 70 is channel 6 of MADI 2.
    std::vector<std::vector<uint32_t>> table(sim::hw::kMadiChannelsPerPort);
    for (const auto& [channel, pattern] : patterns) table[channel] = pattern;
    return sim::hw::MadiGenerator::Table(table);
}

// The frame at which `captured` starts to carry `pattern` (scaled by volume
// / 0x8000, at any phase) up to its end, after silence; -1 when it does not.
long PatternStart(const std::vector<uint32_t>& captured, const std::vector<uint32_t>& pattern, ULONG volume) {
    // Leading zeros count as silence, so a pattern passed here must not hold a sample that is zero
    // or scales to zero; the start would be taken too late.
    size_t start = 0;
    while (start < captured.size() && captured[start] == 0) ++start;
    // A silent capture gives -1 and not 0, which lets callers compare with 0 to tell a muted
    // output from a sounding one.
    if (start == captured.size()) return -1;
    // The generator's phase at the first captured frame is unknown, so each one is tried. A
    // capture of kToneA that opens with 0x00000100 fits at phase 2. From there on each frame has
    // to match, so a single lost or repeated frame fails the whole capture.
    for (size_t phase = 0; phase < pattern.size(); ++phase) {
        bool matches = true;
        for (size_t i = start; i < captured.size() && matches; ++i) {
            // The sample is sign-extended to 64 bits before the multiplication, so negative
            // samples scale properly and the product cannot overflow. 0xC0000000 at volume 0x6000
            // is -0x40000000 x 3/4 = -0x30000000, that is 0xD0000000.
            const int64_t expected = (int64_t(int32_t(pattern[(i - start + phase) % pattern.size()])) * volume) >> 15;
            matches = captured[i] == uint32_t(int32_t(expected));
        }
        if (matches) return long(start);
    }
    return -1;
}

// The samples are nonzero and differ from each other, so only one phase can fit. They include a
// negative value, a very small one and one near full scale, to show sign, rounding and overflow
// errors. The two tones differ in length, which keeps one from passing for the other.
const std::vector<uint32_t> kToneA = {0x40000000, 0xC0000000, 0x00000100, 0x7FFFFF00, 0x12345600};
const std::vector<uint32_t> kToneB = {0x20000000, 0x10000000, 0xF0000000};

TEST(MixerRouting, AnInputRoutedToAnOutputCarriesItsSamplesScaledByTheOutputVolume) {
    OneCard card(CardStage::kStarted);
    ASSERT_TRUE(card.Ready());
    // Input 5 from MADI 1 to output 2 (pair 1 left) at unity, input 70 (MADI
    // 2 channel 6) to output 3 at half.
    card.Model().PlugMadiInput(sim::hw::kMadiPort1, Patterns({{5, kToneA}}));
    card.Model().PlugMadiInput(sim::hw::kMadiPort2, Patterns({{6, kToneB}}));
    auto capture = std::make_shared<sim::hw::MadiCapture>();
    card.Model().CaptureMadiOutput(sim::hw::kMadiPort1, capture);

    // Output pair n holds hardware channels 2n and 2n + 1, so pair 1 is read back below as mixer
    // words 2 and 3 and as capture channels 2 and 3.
    Channel* out = card.Output(1);
    // A routing request is a type and a source channel for the left side, then the same for the
    // right.
    const ULONG routes[4] = {RouteInput, 5, RouteInput, 70};
    ASSERT_EQ(ChannelSetRouting(out, routes), 1);
    const ULONG volumes[2] = {0x8000, 0x4000};
    ChannelSetOutputVolume(out, volumes);
    // Bit 31 routes the input, the bits from 16 up hold the source channel and the low 16 bits the
    // volume: 0x80000000 | 5 << 16 | 0x8000. For input 70, which is 0x46, at half volume the word
    // is 0x80464000.
    EXPECT_EQ(HardwareWord(card, 2), 0x80058000u);
    EXPECT_EQ(HardwareWord(card, 3), 0x80464000u);

    // The stage's input latency is the longest step seen: the first step is
    // the longest, so the capture after it has no gap.
    card.Model().RunSamples(400);
    // Drops the frames taken while the latency was still growing; PatternStart must then return 0,
    // which means sound from the first frame on.
    capture->Clear();
    // Steps of uneven length, 100 to 359 samples, put the step borders at changing places in the
    // patterns. All are shorter than the first run of 400, so none of them raises the latency
    // again.
    for (int step = 0; step < 8; ++step) card.Model().RunSamples(100 + 37 * step);
    EXPECT_EQ(PatternStart(capture->Channel(2), kToneA, 0x8000), 0) << "output 2 does not carry input 5";
    EXPECT_EQ(PatternStart(capture->Channel(3), kToneB, 0x4000), 0) << "output 3 does not carry input 70 at half";
    card.Model().ReleaseMadiCapture(sim::hw::kMadiPort1, capture);
}

// A card switched to float samples and refreshed keeps the volumes it had;
// the refresh tells the card's MADI device that the words are floats, so the
// stage scales them as floats (an integer scale would wreck them).
TEST(MixerRouting, AfterASwitchToFloatSamplesTheStageScalesFloats) {
    OneCard card(CardStage::kStarted);
    ASSERT_TRUE(card.Ready());
    // Powers of two halve exactly in float, so the captured words can be compared bit for bit with
    // no tolerance.
    const float values[] = {1.0f, -0.5f, 0.25f};
    std::vector<uint32_t> tone, halved;
    for (float value : values) {
        tone.push_back(std::bit_cast<uint32_t>(value));
        halved.push_back(std::bit_cast<uint32_t>(value / 2));
    }
    card.Model().PlugMadiInput(sim::hw::kMadiPort1, Patterns({{5, tone}}));
    auto capture = std::make_shared<sim::hw::MadiCapture>();
    card.Model().CaptureMadiOutput(sim::hw::kMadiPort1, capture);
    Channel* out = card.Output(1);
    const ULONG routes[4] = {RouteInput, 5, RouteInput, 5};
    ASSERT_EQ(ChannelSetRouting(out, routes), 1);
    // The volumes are set before the switch on purpose: once the group's format is float,
    // ChannelSetOutputVolume stores the value but writes no mixer word.
    const ULONG volumes[2] = {0x4000, 0x4000};
    ChannelSetOutputVolume(out, volumes);

    card.Settings().hdwOpt.Sampleformat = _sf_Float;
    // Apply brings the new format into the stereo group; the refresh that follows brings it to the
    // hardware. The order matters, since the refresh has to find the float format already in
    // place.
    CardSettings_Apply(card.card, &card.Settings());
    ASSERT_EQ(card.card->StereoGroup->SampleFormat, _sf_Float);
    ASSERT_EQ(CardRefreshHardware(card.card), 1u);
    EXPECT_EQ(HardwareWord(card, 2), 0x80054000u) << "the volume the table keeps";

    card.Model().RunSamples(2000);  // past the stage's input latency
    capture->Clear();
    card.Model().RunSamples(300);
    // PatternStart at unity: the words must be the halved floats themselves.
    EXPECT_EQ(PatternStart(capture->Channel(2), halved, 0x8000), 0) << "output 2 does not carry input 5 halved";
    card.Model().ReleaseMadiCapture(sim::hw::kMadiPort1, capture);
}

TEST(MixerRouting, MuteSilencesAnOutputAndTheRouteBackPlaysThePlaybackStream) {
    OneCard card(CardStage::kStarted);
    ASSERT_TRUE(card.Ready());
    card.Model().PlugMadiInput(sim::hw::kMadiPort1, Patterns({{9, kToneA}}));
    auto capture = std::make_shared<sim::hw::MadiCapture>();
    card.Model().CaptureMadiOutput(sim::hw::kMadiPort1, capture);
    Channel* out = card.Output(0);
    // Both sides take the same input but at different volumes, so muting one while the other goes
    // on shows that the sides are independent.
    const ULONG routes[4] = {RouteInput, 9, RouteInput, 9};
    ASSERT_EQ(ChannelSetRouting(out, routes), 1);
    const ULONG volumes[2] = {0x6000, 0x8000};
    ChannelSetOutputVolume(out, volumes);
    card.Model().RunSamples(500);

    // The rows build on each other: each starts from the state the row before it left, so their
    // order is part of the test.
    struct Step {
        const char* label;
        ULONG mutes[2];
        bool route_back;
        ULONG left_word;
        ULONG right_word;
        bool left_sounds;
        bool right_sounds;
    };
    // Muting clears only the volume bits: 0x80096000 becomes 0x80090000 and the route to input 9
    // stays. Unmuting has to bring back 0x6000 from the stored volume, as the word no longer holds
    // it.
    const Step steps[] = {
        {"left muted", {1, 0}, false, 0x80090000, 0x80098000, false, true},
        {"unmuted", {0, 0}, false, 0x80096000, 0x80098000, true, true},
        // Back to the playback stream: the route bit goes, the source bits
        // stay; nothing plays, so the outputs fall silent.
        {"routed back", {0, 0}, true, 0x00096000, 0x00098000, false, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        ChannelSetOutputMute(out, step.mutes);
        if (step.route_back) {
            // The source channel given here is 0, yet the expected words keep 9 in their source
            // bits: going back to playback clears bit 31 and leaves the rest of the word alone.
            const ULONG own[4] = {RoutePlayback, 0, RoutePlayback, 0};
            ASSERT_EQ(ChannelSetRouting(out, own), 1);
        }
        EXPECT_EQ(HardwareWord(card, 0), step.left_word);
        EXPECT_EQ(HardwareWord(card, 1), step.right_word);
        card.Model().RunSamples(2000);  // past the stage's input latency
        // Clearing only after the long run removes sound from before the change, which would
        // otherwise count for an output that is now silent.
        capture->Clear();
        card.Model().RunSamples(300);
        // The comparison gives a bool, so one line covers both outcomes: PatternStart is 0 for an
        // output that sounds without a gap and -1 for a silent one. The volume must be the one set
        // above, or a sounding output would not match.
        EXPECT_EQ(PatternStart(capture->Channel(0), kToneA, 0x6000) == 0, step.left_sounds);
        EXPECT_EQ(PatternStart(capture->Channel(1), kToneA, 0x8000) == 0, step.right_sounds);
    }
    card.Model().ReleaseMadiCapture(sim::hw::kMadiPort1, capture);
}

TEST(MixerRouting, ARefusedRequestChangesNothing) {
    OneCard card(CardStage::kStarted);
    ASSERT_TRUE(card.Ready());
    Channel* out = card.Output(2);
    struct Case {
        const char* label;
        ULONG routes[4];
    };
    // Each row pairs one valid side with one refused side, so a request that was applied side by
    // side would leave half of itself behind. Inputs run from 0 to 127, which makes 128 the first
    // one refused. The rows share a card, so a change that slipped through would show in the later
    // rows too.
    const Case cases[] = {
        {"left type 0", {RouteNone, 0, RouteInput, 3}},
        {"right type 0", {RouteInput, 3, RouteNone, 0}},
        {"left input past the inputs", {RouteInput, 128, RouteInput, 3}},
        {"right input past the inputs", {RouteInput, 3, RouteInputRunning, 200}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(ChannelSetRouting(out, c.routes), -10);
        EXPECT_EQ(out->Routes[0].SourceType, ULONG(RoutePlayback));
        EXPECT_EQ(out->Routes[1].SourceType, ULONG(RoutePlayback));
        // Words 4 and 5 belong to output pair 2. Unity with neither route bit nor source bits is
        // what they held before any request.
        EXPECT_EQ(HardwareWord(card, 4), MixerUnity);
        EXPECT_EQ(HardwareWord(card, 5), MixerUnity);
    }
}

TEST(MixerRouting, ARouteOfTypeThreeTakesTheInputOnlyWhileItRuns) {
    OneCard card(CardStage::kStarted);
    ASSERT_TRUE(card.Ready());
    Channel* out = card.Output(0);
    Channel* in = card.Input(5);  // hardware channels 10 and 11
    const ULONG routes[4] = {RouteInputRunning, 10, RoutePlayback, 0};
    ASSERT_EQ(ChannelSetRouting(out, routes), 1);
    // The input pair remembers which outputs take it. The slot follows the output's side and the
    // value is the source channel, here output channel 0 and input 10.
    EXPECT_EQ(in->RouteSlots[0], 10);
    EXPECT_EQ(HardwareWord(card, 0) & MixerRouteInput, 0u) << "the input does not run";

    // The state flag is set by hand before the call, in place of a full open and prepare.
    // InChannelResume is given only the input, yet the word of the output routed to it changes.
    in->Prepared = 1;
    InChannelResume(in);
    EXPECT_EQ(HardwareWord(card, 0), 0x800A8000u);
    in->Stopped = 1;
    InChannelSuspend(in);
    // Only bit 31 goes when the input stops; source 10 (0x0A) and the volume stay in the word.
    EXPECT_EQ(HardwareWord(card, 0), 0x000A8000u);
}

TEST(MixerVolume, AFloatSampleFormatStoresButWritesNoWord) {
    OneCard card(CardStage::kStarted);
    ASSERT_TRUE(card.Ready());
    // The format is written straight into the group, with no settings applied and no refresh, so
    // the two setters below are the only calls that could touch the words.
    card.card->StereoGroup->SampleFormat = _sf_Float;
    const ULONG volumes[2] = {0x1000, 0x2000};
    ChannelSetOutputVolume(card.Output(0), volumes);
    ChannelSetInputVolume(card.Input(0), volumes);
    EXPECT_EQ(card.Output(0)->Volume[1], 0x2000);
    EXPECT_EQ(card.Input(0)->Volume[0], 0x1000);
    // Output volumes start at word 0 and input gains at word 128, so these four words are the left
    // and right of output pair 0 and of input pair 0.
    for (ULONG word : {0u, 1u, 128u, 129u}) EXPECT_EQ(HardwareWord(card, word), MixerUnity) << "word " << word;
}

TEST(MixerVolume, ASingleOutputVolumeChangeTellsListenersChannelAndVolume) {
    OneCard card(CardStage::kStarted);
    ASSERT_TRUE(card.Ready());
    Channel* out = card.Output(3);  // hardware channels 6 and 7
    // A known start value that differs from the first volume of either side makes the first change
    // on each side a real one.
    const ULONG start[2] = {0x2000, 0x2000};
    ChannelSetOutputVolume(out, start);
    struct Case {
        const char* label;
        ULONG side;
        ULONG volume;
        bool sent;
        ULONG value;
        ULONG stored;
    };
    // The notification value holds the hardware channel in its upper half and the volume in its
    // lower one. Pair 3 right is channel 7, and 0x9000 is cut to unity before it is stored and
    // sent, which gives 0x00078000. The last row repeats the stored 0x1234 and so must send
    // nothing.
    const Case cases[] = {
        {"right above unity", 1, 0x9000, true, 7u << 16 | 0x8000, 0x8000},
        {"left", 0, 0x1234, true, 6u << 16 | 0x1234, 0x1234},
        {"left unchanged", 0, 0x1234, false, 0, 0x1234},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Flush first, then clear: a report still on its way from the row before would otherwise
        // arrive after the clearing and be counted for this row.
        sim::FlushDeviceChangeReports();
        sim::ClearDeviceChangeReports();
        ChannelSetOutputVolumeSide(out, c.side, c.volume);
        EXPECT_EQ(out->Volume[c.side], c.stored);
        // The pair still plays its own stream, so route and source bits are zero and the whole
        // word equals the volume.
        EXPECT_EQ(HardwareWord(card, 6 + c.side), c.stored);
        const std::vector<DrvCustomNotification> sent = SentNotifications();
        ASSERT_EQ(sent.size(), c.sent ? 1u : 0u);
        if (c.sent) {
            EXPECT_EQ(sent[0].Kind, ULONG(dnk_OutputVolumeChanged));
            EXPECT_EQ(sent[0].Value, c.value) << std::hex << sent[0].Value;
        }
    }
    sim::ClearDeviceChangeReports();
}

// ---- persistence ----

std::string OutName(const char* item) { return std::string("DAW Out   1-2_Out_") + item; }
// The names must match the card's own value names to the letter, including the run of spaces
// before the pair's numbers; a wrong name reads as a value that is not there.
std::string InName(const char* item) { return std::string("DAW In   1-2_Inp_") + item; }

TEST(MixerSettings, SavedUnderTheCardKeyWithThePairsNamesAndLoadedAtStart) {
    // Declared outside the block because it has to outlive the first card: its values are what the
    // second card starts from.
    std::vector<std::pair<std::string, uint32_t>> stored;
    {
        OneCard card(CardStage::kStarted);
        ASSERT_TRUE(card.Ready());
        const ULONG routes[4] = {RouteInput, 7, RouteInputRunning, 12};
        ASSERT_EQ(ChannelSetRouting(card.Output(0), routes), 1);
        const ULONG volumes[2] = {0x1000, 0x7000};
        ChannelSetOutputVolume(card.Output(0), volumes);
        const ULONG mutes[2] = {0, 1};
        ChannelSetOutputMute(card.Output(0), mutes);
        const ULONG gains[2] = {0x0800, 0x4000};
        ChannelSetInputVolume(card.Input(0), gains);
        // Saving is called by hand here, so the checks below do not depend on when the driver
        // would save by itself.
        Mixer_SaveSettings(card.card->StereoGroup);

        struct Value {
            std::string name;
            uint32_t value;
        };
        // RouteInput is stored as 2 and RouteInputRunning as 3. The muted right side still stores
        // its volume of 0x7000 beside the mute, so a later unmute can bring it back.
        const Value expected[] = {
            {OutName("SourceTypeL"), 2}, {OutName("SourceChnL"), 7},   {OutName("SourceTypeR"), 3},
            {OutName("SourceChnR"), 12}, {OutName("VolumeL"), 0x1000}, {OutName("VolumeR"), 0x7000},
            {OutName("MuteL"), 0},       {OutName("MuteR"), 1},        {InName("GainL"), 0x0800},
            {InName("GainR"), 0x4000},
        };
        for (const Value& value : expected) {
            SCOPED_TRACE(value.name);
            EXPECT_EQ(sim::RegGetDword(card.model_card.KeyPathUtf8(), value.name), value.value);
        }
        for (const std::string& name : sim::RegValueNames(card.model_card.KeyPathUtf8()))
            if (name.find("_Out_") != std::string::npos || name.find("_Inp_") != std::string::npos)
                stored.emplace_back(name, *sim::RegGetDword(card.model_card.KeyPathUtf8(), name));
    }
    // Each of the 64 output pairs stores type, channel, volume and mute for two sides, eight
    // values, and each of the 64 input pairs stores two gains: 512 + 128 = 640.
    EXPECT_EQ(stored.size(), 64u * 8 + 64u * 2) << "every pair's values";

    std::vector<test::RegistryDword> values;
    // Bound by reference so that c_str() points into `stored`, which lives to the end of the test.
    // A copy of the pair would end with each pass of the loop.
    for (const auto& [name, value] : stored) values.push_back({name.c_str(), value});
    OneCard reloaded(CardStage::kStarted, values);
    ASSERT_TRUE(reloaded.Ready());
    const Channel* out = reloaded.Output(0);
    EXPECT_EQ(out->Routes[0].SourceType, ULONG(RouteInput));
    EXPECT_EQ(out->Routes[0].SourceChannel, 7u);
    EXPECT_EQ(out->Routes[1].SourceType, ULONG(RouteInputRunning));
    EXPECT_EQ(out->Routes[1].SourceChannel, 12u);
    // Input 12 is the left channel of input pair 6, yet it sits in slot 1, because the output that
    // takes it is a right one.
    EXPECT_EQ(reloaded.Input(6)->RouteSlots[1], 12);
    EXPECT_EQ(out->Mute[1], 1);
    EXPECT_TRUE(reloaded.card->StereoGroup->MixerLoaded);
    EXPECT_EQ(HardwareWord(reloaded, 0), 0x80071000u);
    // Not even the source bits are set, which would show as 0x000C0000: a route of type three
    // whose input has not run since the load leaves them zero.
    EXPECT_EQ(HardwareWord(reloaded, 1), 0x00000000u) << "muted, input 12 not running";
    EXPECT_EQ(HardwareWord(reloaded, 128), 0x0800u);
    EXPECT_EQ(HardwareWord(reloaded, 129), 0x4000u);
}

TEST(MixerSettings, ARefusedStoredRouteKeepsTheCurrentRoute) {
    // Only the left type is invalid, but the right side stays on playback as well: the stored
    // route of a pair is taken or refused as a whole.
    OneCard card(CardStage::kStarted, {{"DAW Out   1-2_Out_SourceTypeL", 0}, {"DAW Out   1-2_Out_SourceTypeR", 2}});
    ASSERT_TRUE(card.Ready());
    EXPECT_EQ(card.Output(0)->Routes[0].SourceType, ULONG(RoutePlayback));
    EXPECT_EQ(card.Output(0)->Routes[1].SourceType, ULONG(RoutePlayback));
}

// ---- the small table ----

TEST(MixerBounds, VolumeAndGainWritersStayInTheirHalfOfTheSmallTable) {
    test::DriverGround ground;
    test::ModelCard card(ground, 0);
    // The flag has to be set before Build, which creates the table and fixes its word count.
    card.product().HwFlags |= HwFlagMixer64Mask;
    ASSERT_EQ(card.Build(), 1u);
    MixerWordTable* table = card.card()->Mixer;
    ASSERT_EQ(table->WordCount, 64u);
    auto word = [&](ULONG index) { return card.CardRegister(MixerWindowOffset / 4 + index); };

    struct Case {
        const char* label;
        ULONG direction;
        ULONG pair;     // hardware channels 2 x pair and the one after
        ULONG written;  // the words it may reach, or 0 for none
    };
    // The 64 words split into 32 for outputs and 32 for inputs, so input pair 15 lands on 32 + 2 x
    // 15 = 62. With no bound, output pair 16 would write word 32, the gain of the first input, and
    // input pair 16 would write word 64, past the end of the table.
    const Case cases[] = {
        {"last output pair of the half", DirectionOutput, 15, 30},
        {"first output past the half", DirectionOutput, 16, 0},
        {"last output pair", DirectionOutput, 63, 0},
        {"last input pair of the half", DirectionInput, 15, 62},
        {"first input past the half", DirectionInput, 16, 0},
        {"last input pair", DirectionInput, 63, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const ULONG values[2] = {0x1111, 0x2222};
        Channel* pair = CardGetChannel(card.card(), c.direction, c.pair);
        ASSERT_NE(pair, nullptr);
        if (c.direction == DirectionOutput)
            ChannelSetOutputVolume(pair, values);
        else
            ChannelSetInputVolume(pair, values);
        // The loop runs over the largest table and not just the 64 words, so a write past the
        // small table is seen as well. Beyond word 63 the saved words stay 0 while the hardware
        // reads unity.
        for (ULONG i = 0; i < MixerMaxWords; ++i) {
            const bool reached = c.written && (i == c.written || i == c.written + 1);
            const ULONG expected_saved = i < 64 ? MixerUnity : 0;
            if (reached) {
                EXPECT_EQ(table->Saved[i] & 0xFFFF, values[i - c.written]) << "word " << i;
                EXPECT_EQ(word(i) & 0xFFFF, values[i - c.written]) << "word " << i;
            } else {
                ASSERT_EQ(table->Saved[i], expected_saved) << "saved word " << i;
                ASSERT_EQ(word(i), MixerUnity) << "hardware word " << i;
            }
        }
        // Back to unity for the next row.
        for (ULONG i = 0; i < 64; ++i) table->Saved[i] = MixerUnity;
        // Brings the hardware in line with the saved words just reset; otherwise the words written
        // by this row would fail the next one.
        MixerTableWriteAll(card.card());
    }
}

// ---- levels ----

TEST(MixerLevels, ConvertersOfTheStereoGroupRange) {
    const LevelRange range = {10, 90, -80, 0, 1.0};
    struct ToGain {
        LONG db;
        ULONG gain;
    };
    // Decibels are fixed point with 65536 to 1 dB, and 6 dB is taken as exactly a factor of two.
    // So -6 dB gives exactly 0x4000, and -80 dB gives 0x8000 / 2^(80/6), about 3.17, cut to 3.
    for (const ToGain& c : {ToGain{0, 0x8000}, ToGain{-80 * 65536, 3}, ToGain{-6 * 65536, 0x4000}}) {
        SCOPED_TRACE(c.db);
        EXPECT_EQ(DbToGain(c.db, &range), c.gain);
    }
    struct ToDb {
        ULONG gain;
        LONG db;
    };
    // The way back uses the same 6 dB step: gain 1 is 15 halvings below unity, -90 dB or -90 x
    // 65536 = -5898240. Gain 3 gives about -80.49 dB and not -80, since the fraction was lost on
    // the way there. Zero has no logarithm and gets its own value; gains above unity end at 0 dB.
    for (const ToDb& c : {ToDb{0x8000, 0}, ToDb{0x4000, -393216}, ToDb{1, -5898240}, ToDb{3, -5275006},
                          ToDb{0, DbMinusInfinity}, ToDb{0x80000000, 0}}) {
        SCOPED_TRACE(c.gain);
        EXPECT_EQ(GainToDb(c.gain, &range), c.db);
    }
}

TEST(MixerLevels, WdmNodesClampAndConvertThroughTheGroup) {
    OneCard card(CardStage::kStarted);
    ASSERT_TRUE(card.Ready());
    struct Case {
        const char* label;
        LONG db;
        ULONG gain;
    };
    // Minus infinity has to be recognised before the clamp to -80 dB, or it would come out as gain
    // 3 and not as silence.
    const Case cases[] = {
        {"minus infinity", DbMinusInfinity, 0},
        {"-6 dB", -6 * 65536, 0x4000},
        {"above 0 dB", 12 * 65536, 0x8000},
        {"below -80 dB", -100 * 65536, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The two setters take their last arguments in opposite order: the output one has level
        // then side, the input one side then level. So this changes the left output (word 0) and
        // the right input (word 129).
        OutNodeSetVolume(card.Output(0), c.db, 0);
        InNodeSetVolume(card.Input(0), 0, c.db);
        EXPECT_EQ(card.Output(0)->Volume[0], c.gain);
        EXPECT_EQ(card.Input(0)->Volume[1], c.gain);
        EXPECT_EQ(HardwareWord(card, 0) & 0xFFFF, c.gain);
        EXPECT_EQ(HardwareWord(card, 129), c.gain);
    }
}

}  // namespace
