// The wave filters over a card's pairs: the format check reading a client's
// format only within its size, the data-range intersection, the descriptor
// by stereo device index, the node interface behind volume and mute, and
// the multichannel filter's names, channels and channel mask.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "kernel/card_model_fixture.h"
#include "mixer/mixer.h"
#include "nt/wave/daw_filter.h"
#include "nt/wave/multichannel_filter.h"

namespace {

// Each code is cast because its top bit is set and the plain literal would not fit the signed
// NTSTATUS without narrowing. As signed values they are all negative, so NT_SUCCESS is false for
// the buffer-overflow warning too, not just for the errors.
constexpr NTSTATUS kUnsuccessful = NTSTATUS(0xC0000001);
constexpr NTSTATUS kNoMatch = NTSTATUS(0xC0000272);
constexpr NTSTATUS kBufferOverflow = NTSTATUS(0x80000005);
constexpr NTSTATUS kBufferTooSmall = NTSTATUS(0xC0000023);
constexpr NTSTATUS kInvalidParameter = NTSTATUS(0xC000000D);
constexpr GUID kOtherGuid = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};

// Keeps the low byte of each wide character, so the result is exact for ASCII names only. The text
// must end in a zero, which is what stops the loop.
std::string Utf8(PCWSTR text) {
    std::string out;
    for (; *text; ++text) out += char(*text);
    return out;
}

// A pin format of exactly `size` bytes: header, the DirectSound record's 8
// bytes when that is the specifier, and as much of a wave format as fits.
std::vector<UCHAR> PinFormat(const GUID& specifier, ULONG size, USHORT tag, USHORT channels, USHORT block_align,
                             ULONG rate = 48000) {
    // The wave format starts at byte 64 behind the header, or at byte 72 when the DirectSound
    // record lies between them.
    const ULONG offset = sizeof(KSDATAFORMAT) + (specifier == KSDATAFORMAT_SPECIFIER_DSOUND ? 8 : 0);
    // The buffer is first made large enough for a whole extensible format, so the copies below
    // stay inside it even when the requested size is smaller.
    std::vector<UCHAR> bytes(offset + sizeof(WAVEFORMATEXTENSIBLE), 0);
    KSDATAFORMAT header{size, 0, block_align, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM, specifier};
    std::memcpy(bytes.data(), &header, sizeof header);
    WAVEFORMATEXTENSIBLE wave{};
    // Bits per sample follow from the block: 4 bytes over 2 channels give 8 * 4 / 2 = 16. With 0
    // channels the division is skipped and 16 stands in, so that row can still be built.
    wave.Format = {tag,
                   channels,
                   rate,
                   rate * block_align,
                   block_align,
                   USHORT(channels ? 8 * block_align / channels : 16),
                   USHORT(tag == WAVE_FORMAT_EXTENSIBLE ? 22 : 0)};
    wave.Samples.wValidBitsPerSample = wave.Format.wBitsPerSample;
    wave.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    std::memcpy(bytes.data() + offset, &wave, sizeof wave);
    bytes.resize(size);  // the client's buffer ends where its size says
    return bytes;
}

// FormatSize is the full 88 bytes: the 64-byte header, five ULONGs and 4 bytes of padding to the
// header's 8-byte alignment. A test that wants a shorter claim overwrites the field afterwards.
KSDATARANGE_AUDIO ClientRange(const GUID& specifier, ULONG channels, ULONG min_bits, ULONG max_bits, ULONG min_rate,
                              ULONG max_rate) {
    return {{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM, specifier},
            channels,
            min_bits,
            max_bits,
            min_rate,
            max_rate};
}

// Holds one card, a filter over its first input and output pair, and the render pin's two data
// ranges as the filter's own descriptor gives them. The tests hand these ranges back to the filter
// as the pin side of an intersection.
class WaveFilter : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(card.Ready());
        filter = new (NonPagedPool) CDawFilter(nullptr, nullptr, card.Input(0), card.Output(0));
        ASSERT_TRUE(filter);
        PPCFILTER_DESCRIPTOR descriptor = nullptr;
        ASSERT_EQ(filter->GetDescription(&descriptor), STATUS_SUCCESS);
        const KSPIN_DESCRIPTOR& render = descriptor->Pins[WavePinRender].KsPinDescriptor;
        // Both entries are indexed just below, so the count must hold first. The tests then take
        // entry 0 as the wave range and entry 1 as the DirectSound one.
        ASSERT_EQ(render.DataRangesCount, 2u);
        wave_range = render.DataRanges[0];
        dsound_range = render.DataRanges[1];
        // The descriptor lists its ranges by their common header; the audio fields lie directly
        // behind it, so the cast reaches the pin's rate limits.
        const auto* audio = reinterpret_cast<const KSDATARANGE_AUDIO*>(wave_range);
        pin_min = audio->MinimumSampleFrequency;
        pin_max = audio->MaximumSampleFrequency;
        // The tables below expect answers of 48000 and 96000 Hz, so a pin that did not cover both
        // would make their rows meaningless. Rows at the pin's edges use pin_min and pin_max's
        // real values instead of fixed numbers.
        ASSERT_LE(pin_min, 48000u);
        ASSERT_GE(pin_max, 96000u);
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, so the filter may still be
        // null here.
        if (filter) filter->NonDelegatingRelease();
    }

    // The card outlives the filter: TearDown releases the filter before the fixture's members are
    // destroyed.
    test::OneCard card;
    CDawFilter* filter = nullptr;
    PKSDATARANGE wave_range = nullptr;
    PKSDATARANGE dsound_range = nullptr;
    ULONG pin_min = 0, pin_max = 0;
};

TEST_F(WaveFilter, TheFormatCheckReadsTheWaveFormatOnlyWithinTheSizeTheClientSent) {
    const ULONG ex = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX);           // 82
    const ULONG ext = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE);  // 104
    // Each row changes one thing about an otherwise good format, so a failure points at the check
    // concerned. For example, DirectSound in 82 bytes starts its wave format at 72 and has 10 of
    // the 18 bytes it needs.
    struct Row {
        const char* label;
        GUID specifier;
        ULONG size;
        USHORT tag, channels, block_align;
        NTSTATUS expected;
        // clang-format off
    } rows[] = {
        {"WAVEFORMATEX, whole", KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, ex, WAVE_FORMAT_PCM, 2, 4, STATUS_SUCCESS},
        {"WAVEFORMATEX, a byte short", KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, ex - 1, WAVE_FORMAT_PCM, 2, 4, kUnsuccessful},
        {"header only", KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, sizeof(KSDATAFORMAT), WAVE_FORMAT_PCM, 2, 4, kUnsuccessful},
        {"DirectSound, whole", KSDATAFORMAT_SPECIFIER_DSOUND, ex + 8, WAVE_FORMAT_PCM, 2, 4, STATUS_SUCCESS},
        {"DirectSound, without its record", KSDATAFORMAT_SPECIFIER_DSOUND, ex, WAVE_FORMAT_PCM, 2, 4, kUnsuccessful},
        {"extensible, whole", KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, ext, WAVE_FORMAT_EXTENSIBLE, 2, 4, STATUS_SUCCESS},
        {"extensible tag in a plain size", KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, ex, WAVE_FORMAT_EXTENSIBLE, 2, 4,
         kUnsuccessful},
        {"other specifier", KSDATAFORMAT_SPECIFIER_NONE, ext, WAVE_FORMAT_PCM, 2, 4, kUnsuccessful},
        {"0 channels", KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, ex, WAVE_FORMAT_PCM, 0, 4, kUnsuccessful},
        {"block align 0", KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, ex, WAVE_FORMAT_PCM, 2, 0, kUnsuccessful},
        {"3 channels on a pair", KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, ex, WAVE_FORMAT_PCM, 3, 6, kUnsuccessful},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        std::vector<UCHAR> bytes = PinFormat(row.specifier, row.size, row.tag, row.channels, row.block_align);
        StreamFormatInfo info{};
        EXPECT_EQ(filter->GetFormatInfo(reinterpret_cast<KSDATAFORMAT*>(bytes.data()), card.Output(0), &info),
                  row.expected);
        // The rows that succeed all describe 16-bit stereo at 48 kHz, so one set of values serves
        // them: 4 bytes per block over 2 channels is 2 bytes per sample. Tag is 1 for the
        // extensible row as well, which shows that the PCM subformat is reported and not the
        // extensible tag.
        if (row.expected == STATUS_SUCCESS) {
            EXPECT_EQ(info.Channels, 2u);
            EXPECT_EQ(info.BytesPerSample, 2u);
            EXPECT_EQ(info.BlockAlign, 4u);
            EXPECT_EQ(info.SampleRate, 48000u);
            EXPECT_EQ(info.Tag, 1u);
        }
    }
}

TEST_F(WaveFilter, IntersectionAnswersTheHighestCommonFormatOfTheClientsRange) {
    // One row is a client range, the pin range it meets, the room for the answer and the expected
    // reply. In the rows that fail, the fields behind the size are zero and are not compared.
    struct Row {
        const char* label;
        KSDATARANGE_AUDIO client;
        ULONG client_size;  // FormatSize the client says
        // Picks the pin's range: true passes the DirectSound one, false the wave one.
        bool dsound_own;
        ULONG output_size;
        NTSTATUS expected;
        // Checked for failures as well. It is 104 when a wave client finds no common rate, bits or
        // channels, but 0 when the specifier is unknown or the client's range is too short to
        // read.
        ULONG size;  // reported
        // Container and valid bits differ for deep samples: a client maximum of 24 or 32 bits is
        // answered by 24 valid bits in a 32-bit container. The mask is 3 for left and right, and
        // 4, the front centre, for mono.
        ULONG channels, rate, container_bits, valid_bits, mask;
    };
    const GUID wave = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, ds = KSDATAFORMAT_SPECIFIER_DSOUND;
    // clang-format off
    const Row rows[] = {
        {"1-8 channels, 16 bits, 44.1-48 kHz", ClientRange(wave, 8, 16, 16, 44100, 48000), 88, false, 200,
         STATUS_SUCCESS, 104, 2, 48000, 16, 16, 3},
        {"mono client", ClientRange(wave, 1, 16, 16, 44100, 48000), 88, false, 200, STATUS_SUCCESS, 104, 1, 48000, 16,
         16, 4},
        {"24-bit maximum", ClientRange(wave, 2, 8, 24, 44100, 96000), 88, false, 200, STATUS_SUCCESS, 104, 2, 96000, 32,
         24, 3},
        {"32-bit maximum", ClientRange(wave, 2, 8, 32, 44100, 96000), 88, false, 200, STATUS_SUCCESS, 104, 2, 96000, 32,
         24, 3},
        {"8-bit only", ClientRange(wave, 2, 8, 8, 48000, 48000), 88, false, 200, STATUS_SUCCESS, 104, 2, 48000, 8, 8, 3},
        {"client above the pin: the pin's maximum", ClientRange(wave, 2, 16, 16, 48000, 1000000), 88, false, 200,
         STATUS_SUCCESS, 104, 2, pin_max, 16, 16, 3},
        {"DirectSound", ClientRange(ds, 2, 16, 16, 44100, 48000), 88, true, 200, STATUS_SUCCESS, 112, 2, 48000, 16, 16,
         3},
        {"no specifier", ClientRange(KSDATAFORMAT_SPECIFIER_NONE, 2, 16, 16, 44100, 48000), 88, false, 200,
         STATUS_SUCCESS, 64, 0, 0, 0, 0, 0},
        {"other specifier", ClientRange(kOtherGuid, 2, 16, 16, 44100, 48000), 88, false, 200, kNoMatch, 0, 0, 0, 0, 0,
         0},
        {"rates below the pin", ClientRange(wave, 2, 16, 16, 8000, 22050), 88, false, 200, kNoMatch, 104, 0, 0, 0, 0,
         0},
        {"rates above the pin", ClientRange(wave, 2, 16, 16, pin_max + 1, pin_max + 1000), 88, false, 200, kNoMatch,
         104, 0, 0, 0, 0, 0},
        {"bits above the pin", ClientRange(wave, 2, 33, 40, 44100, 48000), 88, false, 200, kNoMatch, 104, 0, 0, 0, 0,
         0},
        {"0 channels", ClientRange(wave, 0, 16, 16, 44100, 48000), 88, false, 200, kNoMatch, 104, 0, 0, 0, 0, 0},
        {"size query", ClientRange(wave, 2, 16, 16, 44100, 48000), 88, false, 0, kBufferOverflow, 104, 0, 0, 0, 0, 0},
        {"output too small", ClientRange(wave, 2, 16, 16, 44100, 48000), 88, false, 103, kBufferTooSmall, 104, 0, 0, 0,
         0, 0},
        {"DirectSound output too small", ClientRange(ds, 2, 16, 16, 44100, 48000), 88, true, 104, kBufferTooSmall, 112,
         0, 0, 0, 0, 0},
        {"client range without its audio fields", ClientRange(wave, 2, 16, 16, 44100, 48000), 64, false, 200,
         kNoMatch, 0, 0, 0, 0, 0, 0},
        {"client range of 0 bytes", ClientRange(wave, 2, 16, 16, 44100, 48000), 0, false, 200, kNoMatch, 0, 0, 0, 0, 0,
         0},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        KSDATARANGE_AUDIO client = row.client;
        // The structure behind the pointer is always complete; only the size it claims changes. A
        // claim of 64 covers the header without the audio fields, and the filter must go by that
        // claim.
        client.DataRange.FormatSize = row.client_size;
        UCHAR output[200];
        // A fill that is not zero makes a field the filter forgot to write show up, such as the
        // DirectSound record that must read as two zeros.
        std::memset(output, 0xEE, sizeof output);
        ULONG size = 0;
        EXPECT_EQ(filter->IntersectRange(WavePinRender, &client.DataRange, row.dsound_own ? dsound_range : wave_range,
                                         row.output_size, output, &size),
                  row.expected);
        // The size is compared before failed rows are left, because a size query fails with the
        // overflow status and its whole answer is this number.
        EXPECT_EQ(size, row.size);
        if (row.expected != STATUS_SUCCESS) continue;
        KSDATAFORMAT header;
        std::memcpy(&header, output, sizeof header);
        EXPECT_EQ(header.FormatSize, row.size);
        EXPECT_EQ(header.Specifier, client.DataRange.Specifier);
        // An answer of 64 bytes is the header alone, given to a client without a specifier, so
        // there is no wave format to look at.
        if (row.size == 64) continue;
        WAVEFORMATEXTENSIBLE format;
        // The wave format ends the reply in both layouts, so it is found from the end: 104 - 40 =
        // 64 for a wave answer and 112 - 40 = 72 for DirectSound.
        std::memcpy(&format, output + row.size - sizeof format, sizeof format);
        if (row.size == 112) {
            const ULONG record[2] = {*reinterpret_cast<ULONG*>(output + 64), *reinterpret_cast<ULONG*>(output + 68)};
            EXPECT_EQ(record[0], 0u);
            EXPECT_EQ(record[1], 0u);
        }
        // The block counts containers, not valid bits: 2 channels of 24 bits in 32 give 2 * 32 / 8
        // = 8 bytes, and at 96000 Hz an average of 768000 bytes per second.
        const ULONG block_align = row.channels * row.container_bits / 8;
        EXPECT_EQ(format.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
        EXPECT_EQ(format.Format.nChannels, row.channels);
        EXPECT_EQ(format.Format.nSamplesPerSec, row.rate);
        EXPECT_EQ(format.Format.wBitsPerSample, row.container_bits);
        EXPECT_EQ(format.Format.nBlockAlign, block_align);
        EXPECT_EQ(header.SampleSize, block_align);
        EXPECT_EQ(format.Format.nAvgBytesPerSec, block_align * row.rate);
        // The extensible part behind the plain wave format is 40 - 18 = 22 bytes.
        EXPECT_EQ(format.Format.cbSize, 22);
        EXPECT_EQ(format.Samples.wValidBitsPerSample, row.valid_bits);
        EXPECT_EQ(format.dwChannelMask, row.mask);
        EXPECT_EQ(format.SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
    }
}

TEST_F(WaveFilter, IntersectionWithAnotherSubformatOrOnABridgePinFindsNoMatch) {
    KSDATARANGE_AUDIO client = ClientRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 16, 16, 44100, 48000);
    UCHAR output[200];
    ULONG size = 0;
    // The subformat is still PCM here, so the bridge pin is the only reason for a refusal. The
    // second call goes to the render pin with the subformat changed, which again leaves a single
    // reason.
    EXPECT_EQ(filter->IntersectRange(WavePinRenderBridge, &client.DataRange, wave_range, sizeof output, output, &size),
              kNoMatch);
    client.DataRange.SubFormat = kOtherGuid;
    EXPECT_EQ(filter->IntersectRange(WavePinRender, &client.DataRange, wave_range, sizeof output, output, &size),
              kNoMatch);
}

TEST_F(WaveFilter, TheStereoDeviceIndexPicksItsDescriptorUpTo511) {
    // clang-format off
    struct Row { const char* label; ULONG mono_base; NTSTATUS expected; ULONG index; } rows[] = {
        {"first", 0, STATUS_SUCCESS, 0},
        {"index 511", 1022, STATUS_SUCCESS, 511},
        {"index 512", 1024, kUnsuccessful, 512},
    };
    // clang-format on
    const ULONG saved = card.card->MonoBase;
    std::vector<GUID> names;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        card.card->MonoBase = row.mono_base;
        // A new filter is made after the base is set, so its index belongs to this row. On pair 0
        // the index is half the base: 1022 gives 511 and 1024 gives 512.
        auto* indexed = new (NonPagedPool) CDawFilter(nullptr, nullptr, card.Input(0), card.Output(0));
        EXPECT_EQ(indexed->StereoIndex(), row.index);
        PPCFILTER_DESCRIPTOR descriptor = nullptr;
        // The filter for index 512 can be made and asked for its index; it is the descriptor that
        // it cannot supply, as the table ends at 511.
        EXPECT_EQ(indexed->GetDescription(&descriptor), row.expected);
        if (row.expected == STATUS_SUCCESS) {
            ASSERT_TRUE(descriptor);
            EXPECT_EQ(descriptor, StereoDescriptor(row.index));
            // The two bridge names of one index are told apart by the last argument, false for
            // render and true for capture.
            EXPECT_EQ(*descriptor->Pins[WavePinRenderBridge].KsPinDescriptor.Name, StereoBridgeName(row.index, false));
            EXPECT_EQ(*descriptor->Pins[WavePinCaptureBridge].KsPinDescriptor.Name, StereoBridgeName(row.index, true));
        }
        indexed->NonDelegatingRelease();
    }
    card.card->MonoBase = saved;
    // Every bridge pin of the table has a name of its own.
    for (ULONG i = 0; i < StereoDescriptorCount; ++i)
        for (ULONG pin : {WavePinRenderBridge, WavePinCaptureBridge})
            names.push_back(*StereoDescriptor(i)->Pins[pin].KsPinDescriptor.Name);
    // GUID has no order of its own, so the raw bytes serve. Any consistent order will do, since it
    // only has to bring equal names side by side for adjacent_find.
    std::sort(names.begin(), names.end(),
              [](const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) < 0; });
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
    // 512 descriptors with two bridge pins each.
    EXPECT_EQ(names.size(), 1024u);
}

TEST_F(WaveFilter, VolumeAndMuteNodesActOnTheirPairsSides) {
    Channel* output = card.Output(0);
    Channel* input = card.Input(0);
    struct Row {
        const char* label;
        int op;  // 0 set volume, 1 set mute
        ULONG node;
        // 0 is left, 1 is right and -1 is the whole pair; a pair has no side 2.
        LONG side;
        // A volume is in steps of 1/65536 dB, so -6 * 65536 is -6 dB. For mute it is 0 or 1.
        LONG value;
        NTSTATUS expected;
        // clang-format off
    } rows[] = {
        {"minus infinity on the render left side", 0, NodeOutputVolume, 0, DbMinusInfinity, STATUS_SUCCESS},
        {"capture node, one side", 0, NodeInputVolume, 1, -6 * 65536, STATUS_SUCCESS},
        {"volume on side 2 of a pair", 0, NodeOutputVolume, 2, 0, kInvalidParameter},
        {"volume on an unknown node", 0, 3, 0, 0, kInvalidParameter},
        {"master mute", 1, NodeOutputMute, -1, 1, STATUS_SUCCESS},
        {"mute on the capture node", 1, NodeInputVolume, 0, 1, kInvalidParameter},
        {"mute on side 2", 1, NodeOutputMute, 2, 1, kInvalidParameter},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // The rows act on one filter in turn and their effects stay, because the checks after the
        // loop read what the accepted rows left behind.
        EXPECT_EQ(row.op == 0 ? filter->SetVolume(row.node, row.side, row.value)
                              : filter->SetMute(row.node, row.side, ULONG(row.value)),
                  row.expected);
    }
    EXPECT_EQ(output->Volume[0], 0) << "minus infinity is raw 0";
    LONG db = 0;
    EXPECT_EQ(filter->GetVolume(NodeOutputVolume, 0, &db), STATUS_SUCCESS);
    EXPECT_EQ(db, DbMinusInfinity);
    EXPECT_EQ(filter->GetVolume(NodeInputVolume, 1, &db), STATUS_SUCCESS);
    // The level passes through the channel's raw volume and back, so the answer need not be
    // exactly the -6 dB that was set; half a dB is allowed.
    EXPECT_NEAR(double(db) / 65536, -6.0, 0.5);
    // Only side 1 was set, so equal values would mean that the node had moved both sides.
    EXPECT_NE(input->Volume[1], input->Volume[0]);
    // Side -1 mutes both channels of the pair and also sets the filter's master flag.
    EXPECT_EQ(output->Mute[0], 1);
    EXPECT_EQ(output->Mute[1], 1);
    EXPECT_EQ(filter->MasterMute, 1u);
    ULONG mute = 0;
    EXPECT_EQ(filter->GetMute(NodeOutputMute, -1, &mute), STATUS_SUCCESS);
    EXPECT_EQ(mute, 1u);
    // Clearing the right side alone must leave the left side muted.
    EXPECT_EQ(filter->SetMute(NodeOutputMute, 1, 0), STATUS_SUCCESS);
    EXPECT_EQ(output->Mute[0], 1);
    EXPECT_EQ(output->Mute[1], 0);
    KSPROPERTY_STEPPING_LONG range{};
    EXPECT_EQ(filter->VolumeRange(NodeInputVolume, &range), STATUS_SUCCESS);
    // 8192 / 65536 is a step of an eighth of a dB.
    EXPECT_EQ(range.SteppingDelta, 8192u);
    EXPECT_LT(range.Bounds.SignedMinimum, range.Bounds.SignedMaximum);
}

// A card whose multichannel group holds `pairs` pairs from its first.
class MultichannelFilter : public ::testing::Test {
protected:
    // The card takes these values at construction, so each test makes its own card with its pair
    // count and passes it to Make.
    static std::vector<test::RegistryDword> Values(uint32_t pairs) {
        return {{"MultiChn0_First", 0}, {"MultiChn0_Count", pairs}};
    }
    void Make(test::OneCard& card) {
        ASSERT_TRUE(card.Ready());
        ASSERT_TRUE(card.card->MultiGroup);
        filter = new (NonPagedPool) CMultiChannelFilter(nullptr, nullptr, card.card->MultiGroup);
        // The filter's Init takes a wave port, so a real port object is created for it and its
        // wave-cyclic interface asked for.
        ASSERT_EQ(PcNewPort(&port, CLSID_PortWaveCyclic), STATUS_SUCCESS);
        PVOID wave = nullptr;
        ASSERT_EQ(port->QueryInterface(IID_IPortWaveCyclic, &wave), STATUS_SUCCESS);
        wave_port = static_cast<PPORTWAVECYCLIC>(wave);
    }
    void TearDown() override {
        // QueryInterface took a reference of its own beside the one from PcNewPort, so the port is
        // released twice. The null checks cover a Make that stopped halfway.
        if (wave_port) wave_port->Release();
        if (port) port->Release();
        if (filter) filter->NonDelegatingRelease();
    }
    CMultiChannelFilter* filter = nullptr;
    PPORT port = nullptr;
    PPORTWAVECYCLIC wave_port = nullptr;
};

TEST_F(MultichannelFilter, SixteenPairsAreThirtyTwoChannelsNamedOneToThirtyTwoWithoutASpeakerMask) {
    test::OneCard card(test::CardStage::kConnected, Values(16));
    Make(card);
    // Confirms that the registry values took effect before anything is concluded from 32 channels.
    ASSERT_EQ(card.card->MultiGroup->PairCount[DirectionOutput], 16u);
    ASSERT_EQ(filter->Init(nullptr, nullptr, wave_port), STATUS_SUCCESS);
    EXPECT_EQ(filter->Initialised, 1u);
    // 32 channels: a mask of the low 32 bits cannot be had; direct out.
    EXPECT_EQ(filter->ChannelConfig, 0u);
    EXPECT_EQ(filter->ChannelCount(DirectionOutput), 32u);
    // The names are built here first; the reference string and the friendly name are read
    // afterwards.
    ASSERT_EQ(filter->BuildNames(), STATUS_SUCCESS);
    const std::string reference = Utf8(filter->ReferenceString());
    // Only the beginning is compared, so whatever follows the last underscore is left open.
    EXPECT_TRUE(reference.starts_with("nixorak4_mchn_00_01_20_")) << reference;
    EXPECT_TRUE(Utf8(filter->FriendlyName()).ends_with(" 1-32")) << Utf8(filter->FriendlyName());
    PPCFILTER_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(filter->GetDescription(&descriptor), STATUS_SUCCESS);
    EXPECT_EQ(descriptor, MultichannelDescriptor(1));

    // clang-format off
    struct Row { LONG side; Channel* pair; ULONG side_in_pair; } rows[] = {
        {-1, card.Output(0), 0}, {0, card.Output(0), 0}, {5, card.Output(2), 1}, {31, card.Output(15), 1},
        {32, nullptr, 0},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.side);
        // Two channels make a pair: side 5 is pair 5 / 2 = 2 and its side 5 % 2 = 1. Side -1
        // answers with the first pair, and 32, one past the last channel, with null.
        EXPECT_EQ(filter->GetChannel(DirectionOutput, row.side), row.pair);
        if (row.pair && row.side >= 0) {
            EXPECT_EQ(filter->SideInPair(row.side), row.side_in_pair);
        }
    }
    // Channel 5 of the render volume node is the right side of the third pair.
    EXPECT_EQ(filter->SetVolume(NodeOutputVolume, 5, DbMinusInfinity), STATUS_SUCCESS);
    EXPECT_EQ(card.Output(2)->Volume[1], 0);
    // The left side of the same pair must keep its level, as raw 0 would mean it was silenced too.
    EXPECT_NE(card.Output(2)->Volume[0], 0);
    EXPECT_EQ(filter->SetVolume(NodeOutputVolume, 32, 0), kInvalidParameter);
}

TEST_F(MultichannelFilter, FewPairsGetTheMaskOfTheirChannels) {
    test::OneCard card(test::CardStage::kConnected, Values(2));
    Make(card);
    ASSERT_EQ(filter->Init(nullptr, nullptr, wave_port), STATUS_SUCCESS);
    // Two pairs are four channels, so the low four bits are set.
    EXPECT_EQ(filter->ChannelConfig, 0xFu);
    // 31 is the largest count that gets a mask; from 32 on the answer is 0. The counts above 32
    // matter because x86 takes a 32-bit shift count modulo 32: an unguarded shift by 34 would act
    // as 2 and give a mask of 3.
    EXPECT_EQ(LowBitsMask(31), 0x7FFFFFFFu);
    EXPECT_EQ(LowBitsMask(32), 0u);
    EXPECT_EQ(LowBitsMask(34), 0u);
    EXPECT_EQ(LowBitsMask(48), 0u);
    EXPECT_EQ(LowBitsMask(128), 0u);
}

}  // namespace
