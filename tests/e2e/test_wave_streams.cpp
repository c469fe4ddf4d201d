// Wave streams on a started card, opened as a kernel-mode audio client opens
// them: the filter through its audio device interface, a pin below it with
// its format. The pairs a stream opens, the open-channel count that keeps
// the card from being reconfigured or removed, format changes, the samples
// a render pin carries to the MADI output, and a clean close.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "card/card.h"
#include "channel/channel.h"
#include "clock/clock.h"
#include "control/card_model.h"
#include "control/files.h"
#include "control/pnp.h"
#include "ks_pins.h"
#include "ksmedia.h"
#include "machine_fixture.h"
#include "nt/wave/daw_filter.h"
#include "nt/wave/multichannel_filter.h"
#include "nt/wave/wave_stream.h"
#include "nt/wdm/adapter.h"
#include "nt/wdm/component_property.h"
#include "settings/registry.h"
#include "support/test_support.h"

namespace {

using test::DriverMachine;

constexpr NTSTATUS kUnsuccessful = NTSTATUS(0xC0000001);
constexpr NTSTATUS kInvalidParameter = NTSTATUS(0xC000000D);
constexpr ULONG kRenderPin = 0, kCapturePin = 2;

// A pin's create parameters: the connection and a KSDATAFORMAT with a
using test::PinName;
using test::Property;
using test::SetState;

std::vector<UCHAR> Format(USHORT channels, ULONG rate, USHORT bits) { return test::PcmFormat(channels, rate, bits); }

// One started card of 32 stereo pairs per direction whose multichannel
// group is pairs 8 to 11 (8 channels).
class WaveStreams : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string key = std::string(sim::Machine::kParametersKey) + "\\card0";
        sim::RegSetDword(key, "DmaMaxChannels", 128);
        sim::RegSetDword(key, "MultiChn0_First", 8);
        sim::RegSetDword(key, "MultiChn0_Count", 4);
        sim::hw::CardModelParameters parameters;
        parameters.dma_channel_count = 128;
        ASSERT_EQ(m.PlugAndStart(parameters), STATUS_SUCCESS);
        instance = DriverMachine::InstanceNumbered(0);
        ASSERT_TRUE(instance && instance->Card);
        card = instance->Card;
        adapter = CardAdapter::OfInstance(instance);
        ASSERT_TRUE(adapter && adapter->StereoFilter(0) && adapter->MultichannelFilter());
        ASSERT_EQ(card->MultiGroup->PairCount[DirectionOutput], 4u);
    }
    void TearDown() override {
        while (!files.empty()) Close(files.back());
    }

    PFILE_OBJECT OpenFilter(CSubdevice* filter) {
        std::u16string instance_path = sim::PciInstancePath(m.machine.Slot(0));
        for (char16_t& c : instance_path)
            if (c == u'\\') c = u'#';
        const std::u16string link =
            u"\\??\\" + instance_path + u"#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\" + filter->ReferenceString();
        PFILE_OBJECT file = nullptr;
        EXPECT_EQ(sim::OpenDeviceFile(link, &file), STATUS_SUCCESS);
        if (file) files.push_back(file);
        return file;
    }
    NTSTATUS OpenPin(PFILE_OBJECT filter, ULONG pin, const std::vector<UCHAR>& format, PFILE_OBJECT* file) {
        *file = nullptr;
        const NTSTATUS status = sim::OpenRelatedDeviceFile(filter, PinName(pin, format), file);
        if (*file) files.push_back(*file);
        return status;
    }
    void Close(PFILE_OBJECT file) {
        std::erase(files, file);
        EXPECT_EQ(sim::CloseDeviceFile(file), STATUS_SUCCESS);
    }
    // The WDM stream that owns the pair, or null.
    static CWaveStream* StreamOf(const Channel* pair) { return static_cast<CWaveStream*>(pair->WdmStream); }
    ULONG OpenPairs(ULONG direction) const {
        ULONG open = 0;
        for (ULONG k = 0; k < card->StereoGroup->PairCount[direction]; ++k)
            if (card->StereoGroup->Pairs[direction][k]->Open) ++open;
        return open;
    }

    DriverMachine m;
    CardInstance* instance = nullptr;
    CardObject* card = nullptr;
    CardAdapter* adapter = nullptr;
    std::vector<PFILE_OBJECT> files;
};

TEST_F(WaveStreams, AStereoStreamHoldsItsPairFromCreationToCloseAndTheCardMeanwhile) {
    PFILE_OBJECT filter = OpenFilter(adapter->StereoFilter(0));
    ASSERT_TRUE(filter);
    PFILE_OBJECT pin = nullptr;
    ASSERT_EQ(OpenPin(filter, kRenderPin, Format(2, 48000, 16), &pin), STATUS_SUCCESS);
    Channel* output = CardGetChannel(card, DirectionOutput, 0);
    ASSERT_TRUE(output->Open);
    CWaveStream* stream = StreamOf(output);
    ASSERT_TRUE(stream);
    EXPECT_EQ(output->ClientSize, 11520u) << "60 ms of 48 kHz 16-bit stereo";
    EXPECT_EQ(card->OpenStreams, 1u);
    EXPECT_EQ(sim::PnpQueryRemoveDevice(m.machine.Slot(0)), kUnsuccessful);

    // A second render pin of the same filter is refused by the framework.
    PFILE_OBJECT second = nullptr;
    EXPECT_NE(OpenPin(filter, kRenderPin, Format(2, 48000, 16), &second), STATUS_SUCCESS);

    ASSERT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_TRUE(output->Prepared);
    // The position moves while the stream runs.
    ASSERT_TRUE(test::Eventually([&] {
        ULONG position = 0;
        stream->GetPosition(&position);
        return position != 0;
    }));
    // The format cannot change while running, and stays.
    std::vector<UCHAR> other = Format(2, 48000, 24);
    EXPECT_NE(Property(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_SET, other.data(),
                       ULONG(other.size())),
              STATUS_SUCCESS);
    EXPECT_EQ(stream->Format().BlockAlign, 4u);
    EXPECT_EQ(stream->Format().BytesPerSample, 2u);

    ASSERT_EQ(SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
    ULONG position = 99;
    EXPECT_EQ(stream->GetPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position, 0u) << "stop returns the pointers to the buffer's start";
    // Stopped, the format may change.
    EXPECT_EQ(Property(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_SET, other.data(),
                       ULONG(other.size())),
              STATUS_SUCCESS);
    EXPECT_EQ(stream->Format().BytesPerSample, 4u);

    Close(pin);
    EXPECT_FALSE(output->Open);
    EXPECT_EQ(output->WdmStream, nullptr);

    // The filter's automation reaches the driver's handlers: its component
    // id, and the render volume node of its pair.
    KSCOMPONENTID id{};
    EXPECT_EQ(
        Property(filter, KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, KSPROPERTY_TYPE_GET, &id, sizeof id),
        STATUS_SUCCESS);
    EXPECT_EQ(id.Manufacturer, MakerComponentGuid);
    EXPECT_EQ(id.Version, ComponentVersion);
    KSNODEPROPERTY_AUDIO_CHANNEL volume{};
    volume.NodeProperty.Property = {KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                                    KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY};
    volume.NodeProperty.NodeId = 0;
    volume.Channel = 1;
    LONG level = LONG(0x80000000);
    EXPECT_EQ(
        sim::DeviceIoControlFile(filter, IOCTL_KS_PROPERTY, &volume, sizeof volume, &level, sizeof level, nullptr),
        STATUS_SUCCESS);
    EXPECT_EQ(output->Volume[1], 0) << "minus infinity on the right side";
    EXPECT_EQ(card->OpenStreams, 0u);
    EXPECT_EQ(sim::PnpQueryRemoveDevice(m.machine.Slot(0)), STATUS_SUCCESS);
    EXPECT_EQ(sim::SendPnpRequest(m.machine.Slot(0), IRP_MN_CANCEL_REMOVE_DEVICE), STATUS_SUCCESS);
}

TEST_F(WaveStreams, AFormatAtARateTheLockedExternalClockDoesNotRunAtIsRefused) {
    PFILE_OBJECT filter = OpenFilter(adapter->StereoFilter(0));
    ASSERT_TRUE(filter);
    PFILE_OBJECT pin = nullptr;
    ASSERT_EQ(OpenPin(filter, kRenderPin, Format(2, 48000, 16), &pin), STATUS_SUCCESS);
    Channel* output = CardGetChannel(card, DirectionOutput, 0);
    CWaveStream* stream = StreamOf(output);
    ASSERT_TRUE(stream);
    ClockSource* source = ChannelGetClock(output);
    ASSERT_TRUE(source && source->Domain);
    // The source that paces the pair turns into an outside clock locked at
    // 44.1 kHz; the clock supervision is held off meanwhile.
    KeWaitForSingleObject(card->ClockMutex, Executive, KernelMode, FALSE, nullptr);
    const ClockSource saved = *source;
    source->Synced = 1;
    source->MeasuredRate = source->RequestedRate = 44100;
    source->LockState = ClockLocked;
    source->SettleCount = 0;
    std::vector<UCHAR> at_48k = Format(2, 48000, 24);
    EXPECT_EQ(Property(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_SET,
                       at_48k.data(), ULONG(at_48k.size())),
              kUnsuccessful);
    EXPECT_EQ(stream->Format().BytesPerSample, 2u) << "the format stays";
    *source = saved;
    KeReleaseMutex(card->ClockMutex, FALSE);
    EXPECT_EQ(Property(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_SET,
                       at_48k.data(), ULONG(at_48k.size())),
              STATUS_SUCCESS);
    EXPECT_EQ(stream->Format().BytesPerSample, 4u);
}

TEST_F(WaveStreams, MultichannelStreamsOpenHalfTheirChannelsInPairsUpToTheGroup) {
    struct Row {
        const char* label;
        USHORT channels;
        NTSTATUS expected;
        ULONG pairs;
    } rows[] = {
        {"6 channels", 6, STATUS_SUCCESS, 3},
        {"5 channels", 5, STATUS_SUCCESS, 3},
        {"8 channels", 8, STATUS_SUCCESS, 4},
        {"10 channels", 10, kInvalidParameter, 0},
    };
    PFILE_OBJECT filter = OpenFilter(adapter->MultichannelFilter());
    ASSERT_TRUE(filter);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        PFILE_OBJECT pin = nullptr;
        const NTSTATUS status = OpenPin(filter, kRenderPin, Format(row.channels, 48000, 16), &pin);
        EXPECT_EQ(status, row.expected);
        EXPECT_EQ(OpenPairs(DirectionOutput), row.pairs);
        for (ULONG k = 0; k < row.pairs; ++k)
            EXPECT_EQ(StreamOf(card->MultiGroup->Pairs[DirectionOutput][k]),
                      StreamOf(card->MultiGroup->Pairs[DirectionOutput][0]));
        if (pin) Close(pin);
        EXPECT_EQ(OpenPairs(DirectionOutput), 0u) << "closing leaves none of its pairs open";
        EXPECT_EQ(card->OpenStreams, 0u);
    }
}

TEST_F(WaveStreams, ACapturePinOpensTheInputPairAndRunsIt) {
    PFILE_OBJECT filter = OpenFilter(adapter->StereoFilter(1));
    ASSERT_TRUE(filter);
    PFILE_OBJECT pin = nullptr;
    ASSERT_EQ(OpenPin(filter, kCapturePin, Format(2, 48000, 24), &pin), STATUS_SUCCESS);
    Channel* input = CardGetChannel(card, DirectionInput, 1);
    ASSERT_TRUE(input->Open);
    EXPECT_EQ(input->ClientSize, 48000u * 60 / 1000 * 8);
    ASSERT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_TRUE(input->Prepared);
    EXPECT_TRUE(input->Started);
    ASSERT_EQ(SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_FALSE(input->Prepared);
    Close(pin);
    EXPECT_FALSE(input->Open);
}

// One write request of the client's bytes; it completes once the port
// moved them into the cyclic buffer.
NTSTATUS Write(PFILE_OBJECT pin, std::vector<UCHAR>& bytes) {
    KSSTREAM_HEADER header{};
    header.Size = sizeof header;
    header.Data = bytes.data();
    header.FrameExtent = ULONG(bytes.size());
    header.DataUsed = ULONG(bytes.size());
    return sim::DeviceIoControlFile(pin, IOCTL_KS_WRITE_STREAM, nullptr, 0, &header, sizeof header, nullptr);
}

TEST_F(WaveStreams, ARenderPinCarriesItsSamplesToTheMatchingMadiOutputChannels) {
    struct Row {
        const char* label;
        USHORT bits;
    } rows[] = {{"16-bit", 16}, {"24-bit in 32", 24}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        auto capture = std::make_shared<sim::hw::MadiCapture>();
        m.machine.Card(0).CaptureMadiOutput(sim::hw::kMadiPort1, capture);
        PFILE_OBJECT filter = OpenFilter(adapter->StereoFilter(0));
        ASSERT_TRUE(filter);
        PFILE_OBJECT pin = nullptr;
        ASSERT_EQ(OpenPin(filter, kRenderPin, Format(2, 48000, row.bits), &pin), STATUS_SUCCESS);
        ASSERT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);

        // Frame f: left 0x1000 + f, right 0x5000 + f in the pin's sample
        // width; the card's words carry each sample left-aligned in 32 bits.
        constexpr ULONG kFrames = 4800;
        const ULONG bytes_per_sample = row.bits == 16 ? 2 : 4;
        std::vector<UCHAR> bytes(kFrames * 2 * bytes_per_sample);
        std::vector<uint32_t> left(kFrames), right(kFrames);
        for (ULONG f = 0; f < kFrames; ++f) {
            const uint32_t l = 0x1000 + f, r = 0x5000 + f;
            if (row.bits == 16) {
                std::memcpy(&bytes[4 * f], &l, 2);
                std::memcpy(&bytes[4 * f + 2], &r, 2);
                left[f] = l << 16;
                right[f] = r << 16;
            } else {
                const uint32_t l32 = l << 16, r32 = r << 16;
                std::memcpy(&bytes[8 * f], &l32, 4);
                std::memcpy(&bytes[8 * f + 4], &r32, 4);
                left[f] = l32;
                right[f] = r32;
            }
        }
        ASSERT_EQ(Write(pin, bytes), STATUS_SUCCESS);
        // The written frames have played once the output went on for
        // another whole stream's length after the first of them.
        auto first_of = [&](const std::vector<uint32_t>& words) {
            return size_t(std::find(words.begin(), words.end(), left[0]) - words.begin());
        };
        ASSERT_TRUE(test::Eventually(
            [&] {
                const std::vector<uint32_t> words = capture->Channel(0);
                const size_t first = first_of(words);
                return first < words.size() && words.size() > first + 2 * kFrames;
            },
            std::chrono::milliseconds(20000)));
        const std::vector<uint32_t> left_out = capture->Channel(0), right_out = capture->Channel(1);
        // Every word of the stream carries the frame's sample as the card
        // carries it, both sides of one frame together, in runs of frames in
        // order; a deferred pass that a loaded machine delays by more than a
        // ring lets the card drop frames or play a ring again, but no word
        // is ever altered.
        size_t run = 0, longest = 0, played = 0;
        LONG previous = -1;
        // What follows the stream's last frame is the port's business (the
        // cyclic buffer as the client left it).
        for (size_t i = first_of(left_out); i < left_out.size() && i < right_out.size(); ++i) {
            if (previous == LONG(kFrames - 1)) break;
            if (left_out[i] == 0 && right_out[i] == 0) {
                run = 0;
                continue;
            }
            const LONG f = LONG(left_out[i] >> 16) - 0x1000;
            ASSERT_TRUE(f >= 0 && f < LONG(kFrames)) << "word 0x" << std::hex << left_out[i] << " at " << std::dec << i;
            EXPECT_EQ(left_out[i], left[f]) << i;
            EXPECT_EQ(right_out[i], right[f]) << i;
            run = f == previous + 1 ? run + 1 : 1;
            longest = std::max(longest, run);
            previous = f;
            ++played;
        }
        EXPECT_GE(longest, size_t(480)) << "at least 10 ms without a break";
        EXPECT_GE(played, size_t(kFrames / 2));
        ASSERT_EQ(SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
        Close(pin);
        Close(filter);
        m.machine.Card(0).ReleaseMadiCapture(sim::hw::kMadiPort1, capture);
    }
}

TEST_F(WaveStreams, ACapturePinRecordsTheMadiInputSignalExactly) {
    // MADI input 1 channels 0 and 1: 24-bit samples, left-aligned, counting
    // through a table; each word names its channel in its top bits.
    constexpr uint32_t kTable = 4096;
    auto word = [](uint32_t channel, uint32_t f) { return ((channel + 1) << 20 | f) << 8; };
    std::vector<std::vector<uint32_t>> table(2, std::vector<uint32_t>(kTable));
    for (uint32_t f = 0; f < kTable; ++f) table[0][f] = word(0, f), table[1][f] = word(1, f);
    m.machine.Card(0).PlugMadiInput(sim::hw::kMadiPort1, sim::hw::MadiGenerator::Table(table));

    PFILE_OBJECT filter = OpenFilter(adapter->StereoFilter(0));
    ASSERT_TRUE(filter);
    PFILE_OBJECT pin = nullptr;
    ASSERT_EQ(OpenPin(filter, kCapturePin, Format(2, 48000, 24), &pin), STATUS_SUCCESS);
    ASSERT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    constexpr ULONG kFrames = 4800;
    std::vector<uint32_t> samples(2 * kFrames, 0);
    KSSTREAM_HEADER header{};
    header.Size = sizeof header;
    header.Data = samples.data();
    header.FrameExtent = ULONG(samples.size() * 4);
    ASSERT_EQ(sim::DeviceIoControlFile(pin, IOCTL_KS_READ_STREAM, nullptr, 0, &header, sizeof header, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(header.DataUsed, header.FrameExtent);
    ASSERT_EQ(SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);

    // From the first frame of the signal on, every frame is a frame of the
    // table, both sides from the same one, in order; a deferred pass that a
    // loaded machine delays may skip frames, but never alters one.
    size_t first = 0;
    while (first < kFrames && samples[2 * first] == 0) ++first;
    ASSERT_LT(first + 1000, size_t(kFrames)) << "the signal arrived";
    size_t wrong = 0, run = 0, longest = 0;
    uint32_t previous = (samples[2 * first] >> 8 & 0xFFFFF) - 1;
    for (size_t f = first; f < kFrames; ++f) {
        const uint32_t frame = samples[2 * f] >> 8 & 0xFFFFF;
        if (frame >= kTable || samples[2 * f] != word(0, frame) || samples[2 * f + 1] != word(1, frame)) {
            ++wrong;
            continue;
        }
        run = frame == (previous + 1) % kTable ? run + 1 : 1;
        longest = std::max(longest, run);
        previous = frame;
    }
    EXPECT_EQ(wrong, 0u) << "first frame " << first << ", first word 0x" << std::hex << samples[2 * first];
    EXPECT_GE(longest, size_t(480)) << "at least 10 ms without a break";
}

// The multichannel group is pairs 8 to 11: its channel c is MADI channel
// 16 + c of port 1, in both directions.
constexpr ULONG kGroupFirstMadiChannel = 16;

// A multichannel render pin carries each of its channels to its own MADI
// output channel: pair k takes channels 2k and 2k + 1 of every client frame
// (the block align apart), and the last pair of an odd count takes one and
// leaves its second channel silent.
TEST_F(WaveStreams, AMultichannelRenderPinCarriesEachChannelToItsOwnMadiOutput) {
    struct Row {
        const char* label;
        USHORT channels;
    } rows[] = {{"6 channels", 6}, {"5 channels", 5}};
    // Channel c of frame f: (c + 1) in the top three bits, f below, 16-bit;
    // the card carries it left-aligned in 32 bits.
    constexpr ULONG kFrames = 4800;
    auto sample = [](ULONG c, ULONG f) { return uint16_t((c + 1) << 13 | f); };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        auto capture = std::make_shared<sim::hw::MadiCapture>();
        m.machine.Card(0).CaptureMadiOutput(sim::hw::kMadiPort1, capture);
        PFILE_OBJECT filter = OpenFilter(adapter->MultichannelFilter());
        ASSERT_TRUE(filter);
        PFILE_OBJECT pin = nullptr;
        ASSERT_EQ(OpenPin(filter, kRenderPin, Format(row.channels, 48000, 16), &pin), STATUS_SUCCESS);
        ASSERT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
        std::vector<UCHAR> bytes(size_t(kFrames) * row.channels * 2);
        for (ULONG f = 0; f < kFrames; ++f)
            for (ULONG c = 0; c < row.channels; ++c) {
                const uint16_t value = sample(c, f);
                std::memcpy(&bytes[2 * (size_t(f) * row.channels + c)], &value, 2);
            }
        ASSERT_EQ(Write(pin, bytes), STATUS_SUCCESS);
        const uint32_t first_word = uint32_t(sample(0, 0)) << 16;
        auto first_of = [&](const std::vector<uint32_t>& words) {
            return size_t(std::find(words.begin(), words.end(), first_word) - words.begin());
        };
        ASSERT_TRUE(test::Eventually(
            [&] {
                const std::vector<uint32_t> words = capture->Channel(kGroupFirstMadiChannel);
                const size_t first = first_of(words);
                return first < words.size() && words.size() > first + 2 * kFrames;
            },
            std::chrono::milliseconds(20000)));
        std::vector<std::vector<uint32_t>> out;
        for (ULONG c = 0; c < 6; ++c) out.push_back(capture->Channel(kGroupFirstMadiChannel + c));
        const size_t first = first_of(out[0]);
        // Every word a channel plays is a sample of that channel; at each
        // place the pairs play the same frame; a pass a loaded machine
        // delays may drop or repeat frames, never alter or swap one.
        size_t run = 0, longest = 0, played = 0;
        LONG previous = -1;
        size_t end = out[0].size();
        for (const auto& words : out) end = std::min(end, words.size());
        for (size_t i = first; i < end && previous != LONG(kFrames - 1); ++i) {
            if (out[0][i] == 0) {
                run = 0;
                continue;
            }
            const LONG f = LONG(out[0][i] >> 16 & 0x1FFF);
            ASSERT_LT(f, LONG(kFrames)) << "word 0x" << std::hex << out[0][i] << " at " << std::dec << i;
            for (ULONG c = 0; c < 6; ++c) {
                const uint32_t expected = c < row.channels ? uint32_t(sample(c, ULONG(f))) << 16 : 0;
                ASSERT_EQ(out[c][i], expected) << "MADI channel " << kGroupFirstMadiChannel + c << " at " << i
                                               << ", frame " << f << ": 0x" << std::hex << out[c][i];
            }
            run = f == previous + 1 ? run + 1 : 1;
            longest = std::max(longest, run);
            previous = f;
            ++played;
        }
        EXPECT_GE(longest, size_t(480)) << "at least 10 ms without a break";
        EXPECT_GE(played, size_t(kFrames / 2));
        ASSERT_EQ(SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
        Close(pin);
        Close(filter);
        m.machine.Card(0).ReleaseMadiCapture(sim::hw::kMadiPort1, capture);
    }
}

// A multichannel capture pin records each MADI input channel of the group
// into its own channel of the client's frames.
TEST_F(WaveStreams, AMultichannelCapturePinRecordsEachMadiInputIntoItsOwnChannel) {
    constexpr ULONG kChannels = 6;
    constexpr uint32_t kTable = 4096;
    // MADI channel 16 + c: 24-bit samples, left-aligned, its number + 1 in
    // the top bits.
    auto word = [](uint32_t c, uint32_t f) { return ((c + 1) << 20 | f) << 8; };
    std::vector<std::vector<uint32_t>> table(kGroupFirstMadiChannel + kChannels, std::vector<uint32_t>(kTable, 0));
    for (uint32_t c = 0; c < kChannels; ++c)
        for (uint32_t f = 0; f < kTable; ++f) table[kGroupFirstMadiChannel + c][f] = word(c, f);
    m.machine.Card(0).PlugMadiInput(sim::hw::kMadiPort1, sim::hw::MadiGenerator::Table(table));

    PFILE_OBJECT filter = OpenFilter(adapter->MultichannelFilter());
    ASSERT_TRUE(filter);
    PFILE_OBJECT pin = nullptr;
    ASSERT_EQ(OpenPin(filter, kCapturePin, Format(kChannels, 48000, 24), &pin), STATUS_SUCCESS);
    ASSERT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    constexpr ULONG kFrames = 4800;
    std::vector<uint32_t> samples(size_t(kChannels) * kFrames, 0);
    KSSTREAM_HEADER header{};
    header.Size = sizeof header;
    header.Data = samples.data();
    header.FrameExtent = ULONG(samples.size() * 4);
    ASSERT_EQ(sim::DeviceIoControlFile(pin, IOCTL_KS_READ_STREAM, nullptr, 0, &header, sizeof header, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(header.DataUsed, header.FrameExtent);
    ASSERT_EQ(SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);

    // From the first frame of the signal on, every client frame holds one
    // frame of the table in each of its channels, in order; a delayed pass
    // may skip frames, never alter or swap one.
    size_t first = 0;
    while (first < kFrames && samples[kChannels * first] == 0) ++first;
    ASSERT_LT(first + 1000, size_t(kFrames)) << "the signal arrived";
    size_t wrong = 0, run = 0, longest = 0;
    uint32_t previous = (samples[kChannels * first] >> 8 & 0xFFFFF) - 1;
    for (size_t f = first; f < kFrames; ++f) {
        const uint32_t frame = samples[kChannels * f] >> 8 & 0xFFFFF;
        bool exact = frame < kTable;
        for (uint32_t c = 0; c < kChannels && exact; ++c) exact = samples[kChannels * f + c] == word(c, frame);
        if (!exact) {
            if (wrong++ == 0)
                ADD_FAILURE() << "client frame " << f << ": 0x" << std::hex << samples[kChannels * f] << " 0x"
                              << samples[kChannels * f + 1] << " 0x" << samples[kChannels * f + 2] << " 0x"
                              << samples[kChannels * f + 3] << " 0x" << samples[kChannels * f + 4] << " 0x"
                              << samples[kChannels * f + 5];
            continue;
        }
        run = frame == (previous + 1) % kTable ? run + 1 : 1;
        longest = std::max(longest, run);
        previous = frame;
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_GE(longest, size_t(480)) << "at least 10 ms without a break";
}

TEST(WaveStreamsTeardown, ACardRemovedAfterItsStreamRanLeavesNoPool) {
    DriverMachine m;
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    CardAdapter* adapter = CardAdapter::OfInstance(DriverMachine::InstanceNumbered(0));
    ASSERT_TRUE(adapter && adapter->StereoFilter(0));
    std::u16string instance_path = sim::PciInstancePath(m.machine.Slot(0));
    for (char16_t& c : instance_path)
        if (c == u'\\') c = u'#';
    std::u16string link = u"\\??\\" + instance_path + u"#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\" +
                          adapter->StereoFilter(0)->ReferenceString();
    PFILE_OBJECT filter = nullptr, pin = nullptr;
    ASSERT_EQ(sim::OpenDeviceFile(link, &filter), STATUS_SUCCESS);
    ASSERT_EQ(sim::OpenRelatedDeviceFile(filter, PinName(kRenderPin, Format(2, 48000, 16)), &pin), STATUS_SUCCESS);
    ASSERT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(m.machine.RemoveCard(0), kUnsuccessful) << "not while the stream exists";
    EXPECT_EQ(sim::CloseDeviceFile(pin), STATUS_SUCCESS);
    EXPECT_EQ(sim::CloseDeviceFile(filter), STATUS_SUCCESS);
    ASSERT_EQ(m.machine.RemoveCard(0), STATUS_SUCCESS);
    ASSERT_EQ(m.machine.UnloadDriver(), STATUS_SUCCESS);
    EXPECT_EQ(test::DriverPoolReport(), "");
}

}  // namespace
