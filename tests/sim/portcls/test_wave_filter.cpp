// WaveCyclic filters as a client opens them: the pin property set answered
// from the miniport's descriptor, the data intersection through the
// miniport with the framework's fallback, the sizes the framework refuses,
// and pin creation.
#include "wavecyclic_fixture.h"

namespace pctest {
namespace {

using WaveFilters = WaveCyclicTest;

// Asks an open filter for its pin properties and data intersections and opens pins on it,
// comparing the answers with the miniport's descriptor. PinRequest builds the fixed part of a pin
// property request, and Intersection adds a list of client ranges to it. The tests set
// miniport_.intersection and miniport_.new_stream to choose what the miniport answers, and read
// miniport_.log to see whether it was asked at all. The table loops that check the log clear it
// before each row, so an entry belongs to that row alone.
KSP_PIN PinRequest(ULONG id, ULONG pin) { return {{KSPROPSETID_Pin, id, KSPROPERTY_TYPE_GET}, pin, 0}; }

TEST_F(WaveFilters, PinPropertiesAnswerFromTheDescriptor) {
    PFILE_OBJECT filter = OpenFilter();
    ASSERT_NE(filter, nullptr);
    ULONG value = 0;
    const KSPROPERTY count{KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET};
    Reply reply = GetProperty(filter, count, &value);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(value, 3u);

    struct Case {
        const char* label;
        ULONG id, pin;
        NTSTATUS status;
        ULONG value;
        // clang-format off
    } cases[] = {
        {"render flows in", KSPROPERTY_PIN_DATAFLOW, 0, STATUS_SUCCESS, KSPIN_DATAFLOW_IN},
        {"capture flows out", KSPROPERTY_PIN_DATAFLOW, 1, STATUS_SUCCESS, KSPIN_DATAFLOW_OUT},
        {"the bridge does not communicate", KSPROPERTY_PIN_COMMUNICATION, 2, STATUS_SUCCESS, KSPIN_COMMUNICATION_NONE},
        {"a pin the filter lacks", KSPROPERTY_PIN_DATAFLOW, 3, STATUS_INVALID_PARAMETER, 0},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const KSP_PIN request = PinRequest(c.id, c.pin);
        // Reset for each row, so the refused row's expected 0 shows that a failed request leaves
        // the client's value alone.
        value = 0;
        reply = Control(filter, IOCTL_KS_PROPERTY, &request, sizeof request, &value, sizeof value);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(value, c.value);
    }

    // The data ranges: size query, the size alone, then the whole list.
    const KSP_PIN ranges = PinRequest(KSPROPERTY_PIN_DATARANGES, 0);
    // 8 + 2 * 88 = 184 bytes: the list header and the two ranges of the render pin.
    constexpr ULONG kTotal = sizeof(KSMULTIPLE_ITEM) + 2 * sizeof(KSDATARANGE_AUDIO);
    reply = Control(filter, IOCTL_KS_PROPERTY, &ranges, sizeof ranges, nullptr, 0);
    EXPECT_EQ(reply.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(reply.information, kTotal);
    // A buffer of just one ULONG is a success, not an overflow: it receives the total size.
    reply = Control(filter, IOCTL_KS_PROPERTY, &ranges, sizeof ranges, &value, sizeof value);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(value, kTotal);
    // Matches the reply byte for byte: the 8-byte header leaves the ranges aligned, so there is no
    // padding between the members and the struct is exactly kTotal bytes long.
    struct {
        KSMULTIPLE_ITEM header;
        KSDATARANGE_AUDIO ranges[2];
    } list{};
    reply = Control(filter, IOCTL_KS_PROPERTY, &ranges, sizeof ranges, &list, sizeof list);
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(list.header.Size, kTotal);
    EXPECT_EQ(list.header.Count, 2u);
    // The ranges must come back unchanged and in the descriptor's order.
    EXPECT_EQ(std::memcmp(&list.ranges[0], &miniport_.render_wave, sizeof list.ranges[0]), 0);
    EXPECT_EQ(std::memcmp(&list.ranges[1], &miniport_.render_dsound, sizeof list.ranges[1]), 0);
}

// KSP_PIN, then a list of client ranges.
struct IntersectionInput {
    KSP_PIN pin;
    KSMULTIPLE_ITEM header;
    // Room for two ranges. With a single one the second stays zeroed and is still sent, but the
    // header's Size does not count it.
    KSDATARANGE_AUDIO ranges[2];
};

// Takes at most two ranges, the capacity of the array. The header's Size includes the header
// itself: 8 + 88 = 96 for one range, 184 for two.
IntersectionInput Intersection(ULONG pin, std::initializer_list<KSDATARANGE_AUDIO> ranges) {
    IntersectionInput input{
        PinRequest(KSPROPERTY_PIN_DATAINTERSECTION, pin),
        {ULONG(sizeof(KSMULTIPLE_ITEM) + ranges.size() * sizeof(KSDATARANGE_AUDIO)), ULONG(ranges.size())},
        {}};
    size_t i = 0;
    for (const KSDATARANGE_AUDIO& range : ranges) input.ranges[i++] = range;
    return input;
}

TEST_F(WaveFilters, IntersectionGoesThroughTheMiniportAndFallsBackToTheFrameworks) {
    PFILE_OBJECT filter = OpenFilter();
    ASSERT_NE(filter, nullptr);
    // Wider than what the pin supports in channels, bits and rate, so the framework's default
    // answer is bounded by the pin's own range.
    const KSDATARANGE_AUDIO wide = AudioRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 8, 8, 32, 8000, 192000);
    const KSDATARANGE_AUDIO dsound = AudioRange(KSDATAFORMAT_SPECIFIER_DSOUND, 8, 8, 32, 8000, 192000);
    // Differs from wide only in the major format, which is enough to match no range of the pin.
    KSDATARANGE_AUDIO music = wide;
    music.DataRange.MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
    struct Case {
        const char* label;
        IntersectionInput input;
        NTSTATUS miniport_answer;
        NTSTATUS status;
        // The exact miniport calls expected. In the row with music first there is one call, for
        // the second range, so a client range that matches nothing is passed over without asking
        // the miniport; with music alone the list is empty.
        std::vector<std::string> calls;
        ULONG sample_size;  // of the answer: 777 the miniport's, else block align
        // clang-format off
    } cases[] = {
        {"the miniport's answer", Intersection(0, {wide}), STATUS_SUCCESS, STATUS_SUCCESS,
         {"intersect pin 0 wave client 88"}, 777},
        {"the specifier picks the pin's range", Intersection(0, {dsound}), STATUS_SUCCESS, STATUS_SUCCESS,
         {"intersect pin 0 dsound client 88"}, 777},
        {"no match in the first client range tries the next", Intersection(0, {music, wide}), STATUS_SUCCESS,
         STATUS_SUCCESS, {"intersect pin 0 wave client 88"}, 777},
        {"the miniport finding no match", Intersection(1, {wide}), STATUS_NO_MATCH, STATUS_NO_MATCH,
         {"intersect pin 1 wave client 88"}, 0},
        // The framework's own: the most both allow (2 channels, 24 bits in 3
        // bytes, 96 kHz).
        {"not implemented: the framework's default", Intersection(0, {wide}), STATUS_NOT_IMPLEMENTED, STATUS_SUCCESS,
         {"intersect pin 0 wave client 88"}, 6},
        {"not implemented for a DirectSound range: no default", Intersection(0, {dsound}), STATUS_NOT_IMPLEMENTED,
         STATUS_NO_MATCH, {"intersect pin 0 dsound client 88"}, 0},
        {"no range of the pin matches", Intersection(0, {music}), STATUS_SUCCESS, STATUS_NO_MATCH, {}, 0},
    };
    // clang-format on
    for (Case& c : cases) {
        SCOPED_TRACE(c.label);
        miniport_.log.clear();
        miniport_.intersection = c.miniport_answer;
        // The format is 64 + 18 = 82 bytes, but alignment rounds this struct up to 88. The size
        // checks below therefore add up the two parts instead of using sizeof result.
        struct {
            KSDATAFORMAT format;
            WAVEFORMATEX wave;
        } result{};
        const Reply reply = Control(filter, IOCTL_KS_PROPERTY, &c.input, sizeof c.input, &result, sizeof result);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(miniport_.log, c.calls);
        // A row that ends in NO_MATCH has no format to look at.
        if (reply.status != STATUS_SUCCESS) continue;
        EXPECT_EQ(result.format.SampleSize, c.sample_size);
        // A sample size of 777 marks a format the miniport wrote itself. The checks below are for
        // the framework's default.
        if (c.sample_size == 777) continue;
        EXPECT_EQ(reply.information, sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX));
        EXPECT_EQ(result.format.FormatSize, sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX));
        EXPECT_EQ(result.wave.nChannels, 2);
        EXPECT_EQ(result.wave.wBitsPerSample, 24);
        EXPECT_EQ(result.wave.nSamplesPerSec, 96000u);
        // 2 channels of 3 bytes each make a block of 6 bytes, and 96000 blocks a second make
        // 576000 bytes a second.
        EXPECT_EQ(result.wave.nBlockAlign, 6);
        EXPECT_EQ(result.wave.nAvgBytesPerSec, 96000u * 6);
    }
    // The default's size query and a buffer too small.
    miniport_.intersection = STATUS_NOT_IMPLEMENTED;
    IntersectionInput input = Intersection(0, {wide});
    // The miniport still answers not implemented, so this size query is served by the framework's
    // default.
    Reply reply = Control(filter, IOCTL_KS_PROPERTY, &input, sizeof input, nullptr, 0);
    EXPECT_EQ(reply.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(reply.information, sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX));
    // 70 bytes would hold the 64-byte KSDATAFORMAT but not the 82 bytes of the whole format. A
    // buffer that is present but short is an error, unlike the size query's warning.
    UCHAR small[70];
    reply = Control(filter, IOCTL_KS_PROPERTY, &input, sizeof input, small, sizeof small);
    EXPECT_EQ(reply.status, STATUS_BUFFER_TOO_SMALL);
}

TEST_F(WaveFilters, TooSmallRangesAreRefusedBeforeTheMiniportSeesThem) {
    PFILE_OBJECT filter = OpenFilter();
    ASSERT_NE(filter, nullptr);
    const KSDATARANGE_AUDIO wide = AudioRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 8, 8, 32, 8000, 192000);
    // Each row makes one size disagree with the others. A valid list here is 8 + 88 = 96 bytes, so
    // a range of 96 overruns the 88 bytes left after the list header. In the fourth row the list
    // claims 216 bytes, while 128 are sent and 96 of them follow the KSP_PIN. A range of size 0
    // matters because a walk that steps by FormatSize would not advance.
    struct Case {
        const char* label;
        ULONG format_size;  // of the client's range
        ULONG list_size;    // the list's Size
        ULONG input_size;   // bytes sent
        // clang-format off
    } cases[] = {
        {"a range shorter than its header", 63, sizeof(KSMULTIPLE_ITEM) + 88, sizeof(IntersectionInput)},
        {"a range of size 0", 0, sizeof(KSMULTIPLE_ITEM) + 88, sizeof(IntersectionInput)},
        {"a range reaching past the list", 96, sizeof(KSMULTIPLE_ITEM) + 88, sizeof(IntersectionInput)},
        {"a list reaching past the input", 88, sizeof(IntersectionInput), sizeof(KSP_PIN) + 8 + 88},
        {"a list shorter than its header", 88, 4, sizeof(IntersectionInput)},
        {"no list at all", 88, 8, sizeof(KSP_PIN)},
    };
    // clang-format on
    miniport_.intersection = STATUS_SUCCESS;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        miniport_.log.clear();
        // Rebuilt for each row, then spoiled in its two size fields, so no row inherits the sizes
        // of the one before.
        IntersectionInput input = Intersection(0, {wide});
        input.ranges[0].DataRange.FormatSize = c.format_size;
        input.header.Size = c.list_size;
        UCHAR result[128];
        const Reply reply = Control(filter, IOCTL_KS_PROPERTY, &input, c.input_size, result, sizeof result);
        EXPECT_EQ(reply.status, STATUS_INVALID_BUFFER_SIZE);
        // The message after << is evaluated only when the check fails, that is when the log has an
        // entry, so front() is not called on an empty log.
        EXPECT_TRUE(miniport_.log.empty()) << miniport_.log.front();
    }
}

TEST_F(WaveFilters, PinCreationChecksTheConnectionAndTheFormatSizes) {
    PFILE_OBJECT filter = OpenFilter();
    ASSERT_NE(filter, nullptr);
    // Changes the size the format claims and pads with zeros when the claim is larger, but does
    // not shrink the data. A wave format sized to 81 still carries its 82 bytes, so the claim
    // alone is short. The format is taken by value, which leaves the caller's copy intact for the
    // other rows.
    auto sized = [](std::vector<UCHAR> format, ULONG size) {
        reinterpret_cast<KSDATAFORMAT*>(format.data())->FormatSize = size;
        format.resize(std::max<size_t>(format.size(), size));
        return format;
    };
    const auto wave = WaveFormat(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 48000, 16);
    const auto dsound = WaveFormat(KSDATAFORMAT_SPECIFIER_DSOUND, 2, 48000, 16);
    const auto extensible = WaveFormat(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 48000, 16, true);
    auto music = wave;
    reinterpret_cast<KSDATAFORMAT*>(music.data())->MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
    // The row cut with substr claims 200 bytes of format. It keeps 39 characters of braced GUID
    // and backslash, 36 characters for the 72-byte KSPIN_CONNECT, and 41 characters, or 82 bytes,
    // of format. The short rows sit one byte below the full sizes 82, 90 and 104.
    struct Case {
        const char* label;
        std::u16string name;
        NTSTATUS status;
        // clang-format off
    } cases[] = {
        {"a wave format of 64 + 18 bytes", PinName(0, wave), STATUS_SUCCESS},
        {"a DirectSound format of 64 + 8 + 18 bytes", PinName(0, dsound), STATUS_SUCCESS},
        {"an extensible format of 64 + 40 bytes", PinName(1, extensible), STATUS_SUCCESS},
        {"a wave format one byte short", PinName(0, sized(wave, 81)), STATUS_INVALID_BUFFER_SIZE},
        {"a DirectSound format one byte short", PinName(0, sized(dsound, 89)), STATUS_INVALID_BUFFER_SIZE},
        {"an extensible format one byte short", PinName(0, sized(extensible, 103)), STATUS_INVALID_BUFFER_SIZE},
        {"a format shorter than its header", PinName(0, sized(wave, 63)), STATUS_INVALID_BUFFER_SIZE},
        {"a format larger than what was sent", PinName(0, sized(wave, 200)).substr(0, 39 + 36 + 41),
         STATUS_INVALID_BUFFER_SIZE},
        {"a connection cut short", PinName(0, {}, 40), STATUS_INVALID_BUFFER_SIZE},
        {"a format no range of the pin takes", PinName(0, music), STATUS_NO_MATCH},
        {"the bridge pin", PinName(2, wave), STATUS_INVALID_DEVICE_REQUEST},
        {"a pin the filter lacks", PinName(3, wave), STATUS_INVALID_PARAMETER},
        {"another object type", u"{00000000-0000-0000-0000-000000000000}\\", STATUS_OBJECT_NAME_NOT_FOUND},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        miniport_.log.clear();
        PFILE_OBJECT pin = nullptr;
        EXPECT_EQ(OpenPin(filter, c.name, &pin), c.status);
        // A refused connection must not reach the miniport, so no stream is created and there is
        // no pin to close.
        if (c.status != STATUS_SUCCESS) {
            EXPECT_TRUE(miniport_.log.empty()) << miniport_.log.front();
            continue;
        }
        ASSERT_EQ(miniport_.log.size(), 1u);
        // Position 0 means the entry starts with this text; what follows it is left unchecked.
        EXPECT_EQ(miniport_.log[0].find("new stream pin"), 0u) << miniport_.log[0];
        // Closed inside the loop because the successful rows share pins and pin instances are
        // limited: left open, the first row's pin 0 would make the DirectSound row fail for lack
        // of an instance.
        Close(pin);
    }
}

TEST_F(WaveFilters, PinInstancesAreLimitedAndAFailedStreamLeavesNothing) {
    PFILE_OBJECT filter = OpenFilter();
    ASSERT_NE(filter, nullptr);
    const auto format = WaveFormat(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 48000, 16);
    // Takes the one instance that pin 0 allows, so the next open of it is refused.
    PFILE_OBJECT first = OpenPin(filter, 0, format);
    ASSERT_NE(first, nullptr);
    PFILE_OBJECT second = nullptr;
    EXPECT_EQ(OpenPin(filter, PinName(0, format), &second), STATUS_INSUFFICIENT_RESOURCES);
    // The limit holds over every filter of the port.
    PFILE_OBJECT other = OpenFilter();
    EXPECT_EQ(OpenPin(other, PinName(0, format), &second), STATUS_INSUFFICIENT_RESOURCES);
    // Gives the instance back, so the following open can get as far as the miniport's own failure.
    Close(first);
    EXPECT_EQ(miniport_.log.back(), "stream gone");

    miniport_.new_stream = STATUS_INVALID_PARAMETER;
    EXPECT_EQ(OpenPin(other, PinName(0, format), &second), STATUS_INVALID_PARAMETER);
    miniport_.new_stream = STATUS_SUCCESS;
    // Succeeds only if the failed attempt before it gave its instance back; otherwise pin 0 would
    // still count as taken.
    EXPECT_NE(OpenPin(other, 0, format), nullptr);
}

}  // namespace
}  // namespace pctest
