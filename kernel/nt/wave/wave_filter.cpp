// The wave-filter base: port binding, descriptor, streams, the format check,
// the data-range intersection and the node interface.
#include "nt/wave/wave_filter.h"

#include "channel/channel.h"
#include "clock/clock.h"
#include "mixer/mixer.h"
#include "nt/driver/card_instance.h"
#include "nt/driver/dispatch.h"
#include "nt/driver/driver_globals.h"
#include "nt/wave/wave_stream.h"
#include "nt/wdm/adapter.h"

namespace {

constexpr ULONG VolumeStep = 8192;  // 0.125 dB in 16.16
constexpr ULONG AudioRangeBytes = sizeof(KSDATARANGE_AUDIO);

// Result sizes of an intersection by the client's specifier.
constexpr ULONG WaveResultBytes = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE);  // 104
constexpr ULONG DsoundResultBytes = WaveResultBytes + DsoundDescriptionBytes;           // 112
constexpr ULONG NoneResultBytes = sizeof(KSDATAFORMAT);                                 // 64
static_assert(WaveResultBytes == 104 && DsoundResultBytes == 112 && NoneResultBytes == 64);

// Takes 64-bit values so that a decibel bound times 65536 cannot overflow before it is limited.
// The narrowing at the end relies on the caller's bounds fitting a LONG.
LONG Clamp(LONGLONG value, LONGLONG low, LONGLONG high) {
    if (value < low) value = low;
    if (value > high) value = high;
    return LONG(value);
}

// The highest value of the client's range [client_min, client_max] that
// lies in [own_min, own_max]; 0 when they do not meet.
ULONG HighestCommon(ULONG client_min, ULONG client_max, ULONG own_min, ULONG own_max) {
    // The client's top lies inside the own range: client 8000..96000 against own 44100..192000
    // gives 96000.
    if (client_max >= own_min && client_max <= own_max) return client_max;
    // The client reaches above the own range, so the own top is the answer if the client's range
    // also reaches down to it: client 44100..192000 against own 32000..96000 gives 96000.
    if (client_max > own_max && own_max >= client_min && own_max >= own_min) return own_max;
    return 0;
}

// Whole bytes that hold one sample. 24 bits take 4 bytes, not 3, and more than 32 bits give 0 for
// no container. 0 bits still give 1, so the caller tests the bit count itself.
ULONG ContainerBytes(ULONG bits) {
    if (bits <= 8) return 1;
    if (bits <= 16) return 2;
    if (bits <= 32) return 4;
    return 0;
}

// The pair's format-query mark for the scope of a format or rate check.
class FormatQuery {
public:
    // The earlier mark is saved and put back, not cleared, so a query nested in another leaves the
    // outer one's mark standing. The pair must outlive this object.
    explicit FormatQuery(Channel* pair) : m_Pair(pair), m_Saved(pair->WdmQuery) { pair->WdmQuery = 1; }
    ~FormatQuery() { m_Pair->WdmQuery = m_Saved; }
    // A copy would restore the saved mark a second time, possibly after the pair's mark had
    // changed again.
    FormatQuery(const FormatQuery&) = delete;
    FormatQuery& operator=(const FormatQuery&) = delete;

private:
    Channel* m_Pair;
    ULONG m_Saved;
};

}  // namespace

CWaveFilter::CWaveFilter(PUNKNOWN outer_unknown, CardAdapter* adapter) : CSubdevice(outer_unknown, adapter) {}

CWaveFilter::~CWaveFilter() {
    // Gives back the reference Init took; the pointer is still null when Init never got a port.
    if (m_WavePort) m_WavePort->Release();
}

PVOID CWaveFilter::FindInterface(REFIID interface_id) {
    // Each interface is a separate base class with its own address inside the object, so the casts
    // are needed to hand out the right pointer. No reference is added here.
    if (interface_id == IID_IMiniport || interface_id == IID_IMiniportWaveCyclic)
        return static_cast<IMiniportWaveCyclic*>(this);
    if (interface_id == IID_IWaveNodeInterface) return static_cast<IWaveNodeInterface*>(this);
    return nullptr;
}

void CWaveFilter::ForgetPair(const Channel* pair) {
    if (InputPair == pair) InputPair = nullptr;
    if (OutputPair == pair) OutputPair = nullptr;
    // Runs after the two lines above, so the replacement can't be the pair being forgotten. With
    // both pairs gone the default is null, and Card() then returns null too.
    if (DefaultPair == pair) DefaultPair = OutputPair ? OutputPair : InputPair;
}

CardObject* CWaveFilter::Card() const { return DefaultPair ? DefaultPair->Card : nullptr; }

NTSTATUS CWaveFilter::CopyName(PWSTR name, PCWSTR from) {
    name[0] = 0;
    if (!from) return STATUS_UNSUCCESSFUL;
    ULONG length = 0;
    while (from[length]) {
        // The count is raised before the test, so 63 characters pass and a 64th fails, which keeps
        // room for the terminator. Nothing has been copied by then, so the name stays empty.
        if (++length >= WaveNameChars) return STATUS_UNSUCCESSFUL;
    }
    RtlCopyMemory(name, from, (length + 1) * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

// ---- IMiniportWaveCyclic ----------------------------------------------------

NTSTATUS CWaveFilter::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVECYCLIC Port) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(UnknownAdapter);
    UNREFERENCED_PARAMETER(ResourceList);
    // A repeated call keeps the first port. After a failed PrepareInit the flag stays false, so
    // Init can run again.
    if (Initialised) return STATUS_SUCCESS;
    if (!Port) return STATUS_INVALID_PARAMETER;
    // The new reference is taken before the old one is dropped, so passing the same port again
    // cannot free it in between.
    Port->AddRef();
    if (m_WavePort) m_WavePort->Release();
    m_WavePort = Port;
    const NTSTATUS status = PrepareInit();
    // ChannelCount is virtual, so the mask follows the derived filter; the base's 2 channels give
    // mask 3.
    ChannelConfig = LowBitsMask(ChannelCount(DirectionOutput));
    Initialised = NT_SUCCESS(status);
    return status;
}

NTSTATUS CWaveFilter::GetDescription(PPCFILTER_DESCRIPTOR* Description) {
    if (!Description) return STATUS_INVALID_PARAMETER;
    *Description = nullptr;
    PCFILTER_DESCRIPTOR* descriptor = SelectDescriptor();
    if (!descriptor) return STATUS_UNSUCCESSFUL;
    // The audio ranges offer the rates the default pair can run at now.
    ULONG minimum = 0, maximum = 0;
    // Without a default pair both limits stay 0 and the audio ranges are published as 0..0.
    if (DefaultPair) ChannelGetRateRange(DefaultPair, &minimum, &maximum);
    for (ULONG p = 0; p < descriptor->PinCount; ++p) {
        const KSPIN_DESCRIPTOR& pin = descriptor->Pins[p].KsPinDescriptor;
        for (ULONG r = 0; r < pin.DataRangesCount; ++r) {
            KSDATARANGE* range = pin.DataRanges[r];
            // The size is what marks a range as an audio one. A shorter range has no frequency
            // fields, and writing them would run past its end.
            if (!range || range->FormatSize != AudioRangeBytes) continue;
            auto* audio = reinterpret_cast<KSDATARANGE_AUDIO*>(range);
            // The limits are written into the descriptor's own ranges, so those must be writable.
            // IntersectRange later receives such a range as `own` and reads the limits from it.
            audio->MinimumSampleFrequency = minimum;
            audio->MaximumSampleFrequency = maximum;
        }
    }
    *Description = descriptor;
    return STATUS_SUCCESS;
}

NTSTATUS CWaveFilter::NewStream(PMINIPORTWAVECYCLICSTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, ULONG Pin,
                                BOOLEAN Capture, PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannel,
                                PSERVICEGROUP* ServiceGroup) {
    PAGED_CODE();
    if (!Stream || !DmaChannel || !ServiceGroup) return STATUS_INVALID_PARAMETER;
    *Stream = nullptr;
    *DmaChannel = nullptr;
    *ServiceGroup = nullptr;
    Channel* pair = PinPair(Pin);
    const bool capture = Capture != FALSE;
    // The pin's data flow chose the pair and the Capture flag must agree with it. Bridge pins and
    // directions without a pair end here as well.
    if (!pair || pair != (capture ? InputPair : OutputPair)) return STATUS_INVALID_DEVICE_REQUEST;
    CWaveStream* stream = nullptr;
    NTSTATUS status = CreateStream(capture, OuterUnknown, PoolType, &stream);
    if (!NT_SUCCESS(status)) return status;
    status = stream->Init(this, m_WavePort, Pin, capture, DataFormat, m_Adapter, pair, ServiceGroup, DmaChannel);
    if (!NT_SUCCESS(status)) {
        // Drops the one reference CreateStream handed over. On success that reference passes to
        // the caller through *Stream.
        stream->NonDelegatingRelease();
        return status;
    }
    *Stream = static_cast<IMiniportWaveCyclicStream*>(stream);
    return STATUS_SUCCESS;
}

NTSTATUS CWaveFilter::DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                                            ULONG OutputBufferLength, PVOID ResultantFormat,
                                            PULONG ResultantFormatLength) {
    return IntersectRange(PinId, DataRange, MatchingDataRange, OutputBufferLength, ResultantFormat,
                          ResultantFormatLength);
}

// ---- Formats ----------------------------------------------------------------

NTSTATUS CWaveFilter::GetFormatInfo(const KSDATAFORMAT* format, Channel* pair, StreamFormatInfo* info) {
    if (!pair || !info) return STATUS_UNSUCCESSFUL;
    // Parsing goes into a local, so `info` is written only once every check has passed.
    StreamFormatInfo parsed{};
    if (!ParseStreamFormat(format, &parsed)) return STATUS_UNSUCCESSFUL;
    // The mark must be set before the rate range is read, so that the range and the format check
    // are both answered as a query.
    FormatQuery query(pair);
    ULONG minimum = 0, maximum = 0;
    ChannelGetRateRange(pair, &minimum, &maximum);
    if (parsed.SampleRate < minimum || parsed.SampleRate > maximum) return STATUS_UNSUCCESSFUL;
    const ChannelFormat offered{
        parsed.Tag, parsed.Channels, parsed.SampleRate, parsed.BytesPerSample, parsed.BlockAlign, 0, 0};
    if (!ChannelIsFormatSupported(pair, &offered)) return STATUS_UNSUCCESSFUL;
    *info = parsed;
    return STATUS_SUCCESS;
}

Channel* CWaveFilter::PinPair(ULONG pin) {
    PCFILTER_DESCRIPTOR* descriptor = SelectDescriptor();
    if (!descriptor || pin >= descriptor->PinCount) return nullptr;
    const KSPIN_DESCRIPTOR& entry = descriptor->Pins[pin].KsPinDescriptor;
    // Bridge pins have no communication and carry no stream, so they have no pair.
    if (entry.Communication == KSPIN_COMMUNICATION_NONE) return nullptr;
    // Data flow is seen from the filter: data coming in from the client is playback and goes to
    // the output pair, while data going out is capture.
    if (entry.DataFlow == KSPIN_DATAFLOW_IN) return OutputPair;
    if (entry.DataFlow == KSPIN_DATAFLOW_OUT) return InputPair;
    return nullptr;
}

NTSTATUS CWaveFilter::GetPinRateRange(ULONG pin, ULONG* minimum, ULONG* maximum, Channel** pair) {
    PAGED_CODE();
    Channel* found = PinPair(pin);
    if (!found || !minimum || !maximum) return STATUS_INVALID_DEVICE_REQUEST;
    {
        DriverMutexScope lock;
        // Declared after the lock, so it is destroyed first and the pair's mark is both set and
        // restored while the mutex is held.
        FormatQuery query(found);
        ChannelGetRateRange(found, minimum, maximum);
    }
    if (pair) *pair = found;
    return STATUS_SUCCESS;
}

NTSTATUS CWaveFilter::IntersectRange(ULONG pin, const KSDATARANGE* client, const KSDATARANGE* own, ULONG output_size,
                                     PVOID output, PULONG output_length) {
    PAGED_CODE();
    if (!client || !own || !output_length) return STATUS_NO_MATCH;
    if (client->FormatSize < sizeof(KSDATARANGE) || own->FormatSize < sizeof(KSDATARANGE)) return STATUS_NO_MATCH;
    // The GUIDs are compared for plain equality, so a client's wildcard format does not match a
    // concrete one. The own range's specifier is not compared; the client's alone picks the
    // result's size.
    if (client->MajorFormat != own->MajorFormat || client->SubFormat != own->SubFormat) return STATUS_NO_MATCH;
    ULONG result_size = 0;
    if (client->Specifier == KSDATAFORMAT_SPECIFIER_DSOUND)
        result_size = DsoundResultBytes;
    else if (client->Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)
        result_size = WaveResultBytes;
    else if (client->Specifier == KSDATAFORMAT_SPECIFIER_NONE)
        result_size = NoneResultBytes;
    else
        return STATUS_NO_MATCH;
    const bool wave = result_size != NoneResultBytes;
    // The audio fields of both ranges are read only when both are audio
    // ranges by their size.
    if (wave && (client->FormatSize < AudioRangeBytes || own->FormatSize < AudioRangeBytes)) return STATUS_NO_MATCH;
    *output_length = result_size;
    // A zero-length buffer is a size query, answered through *output_length. Rate, channels and
    // bits have not been compared yet, so the size does not promise a match.
    if (output_size == 0) return STATUS_BUFFER_OVERFLOW;
    if (output_size < result_size || !output) return STATUS_BUFFER_TOO_SMALL;

    // Built in a local buffer of the largest size, so a later mismatch leaves the client's output
    // untouched. The 8 DirectSound bytes are not written below and stay zero.
    UCHAR result[DsoundResultBytes] = {};
    // The client's header is the starting point, so its format GUIDs come back unchanged. With the
    // NONE specifier only FormatSize differs from what the client sent.
    KSDATAFORMAT header = *client;
    header.FormatSize = result_size;
    if (wave) {
        const auto* client_audio = reinterpret_cast<const KSDATARANGE_AUDIO*>(client);
        const auto* own_audio = reinterpret_cast<const KSDATARANGE_AUDIO*>(own);
        const bool ac3 = own->SubFormat == KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF;
        ULONG pin_min = 0, pin_max = 0;
        Channel* pair = nullptr;
        if (!NT_SUCCESS(GetPinRateRange(pin, &pin_min, &pin_max, &pair))) return STATUS_NO_MATCH;
        const ULONG direction = pair->Direction & 1;
        ULONG channels = ChannelCount(direction);
        // The client's maximum only lowers the count: on a 2-channel filter a maximum of 8 gives 2
        // and a maximum of 1 gives 1.
        if (client_audio->MaximumChannels < channels) channels = client_audio->MaximumChannels;
        if (channels == 0) return STATUS_NO_MATCH;

        const bool legacy = g_DriverGlobals && g_DriverGlobals->OsMajor < 6;
        ULONG rate = 0;
        // Before Windows 6 the rate the clock runs at now is preferred, provided both the client
        // and the pin allow it. Otherwise the highest common rate is used, as on later versions.
        if (legacy) {
            ClockSource* source = ChannelGetClock(pair);
            const ULONG running = source ? ClockGetRate(source) : 0;
            if (running && running >= client_audio->MinimumSampleFrequency &&
                running <= client_audio->MaximumSampleFrequency && running >= pin_min && running <= pin_max)
                rate = running;
        }
        if (!rate) {
            // Later versions take the limits stored in the descriptor's range, the older ones
            // those just read from the pair.
            const ULONG low = legacy ? pin_min : own_audio->MinimumSampleFrequency;
            const ULONG high = legacy ? pin_max : own_audio->MaximumSampleFrequency;
            rate = HighestCommon(client_audio->MinimumSampleFrequency, client_audio->MaximumSampleFrequency, low, high);
        }
        if (!rate) return STATUS_NO_MATCH;
        // Client 16..32 against own 16..24 gives 24 bits, which ContainerBytes places in 4 bytes.
        const ULONG bits = HighestCommon(client_audio->MinimumBitsPerSample, client_audio->MaximumBitsPerSample,
                                         own_audio->MinimumBitsPerSample, own_audio->MaximumBitsPerSample);
        const ULONG container = ContainerBytes(bits);
        if (!bits || !container) return STATUS_NO_MATCH;

        // Two channels of 4 bytes make a block of 8, and at 96000 Hz that is 768000 bytes a
        // second.
        const ULONG block_align = channels * container;
        header.SampleSize = block_align;
        WAVEFORMATEXTENSIBLE format{};
        format.Format.wFormatTag = USHORT(ac3 ? 0x92 : WAVE_FORMAT_EXTENSIBLE);
        format.Format.nChannels = USHORT(channels);
        format.Format.nSamplesPerSec = rate;
        format.Format.nAvgBytesPerSec = block_align * rate;
        format.Format.nBlockAlign = USHORT(block_align);
        format.Format.wBitsPerSample = USHORT(container * 8);
        format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
        // The container width and the valid bits differ on purpose: a 24-bit match is reported as
        // 32 with 24 valid. A 32-bit match also reports 24 valid bits.
        format.Samples.wValidBitsPerSample = USHORT(bits < 24 ? bits : 24);
        format.dwChannelMask = SpeakerMask(channels);
        format.SubFormat = own->SubFormat;
        // 104 - 40 = 64, directly after the header, or 112 - 40 = 72 with the DirectSound bytes
        // between.
        const ULONG wave_offset = result_size - sizeof(WAVEFORMATEXTENSIBLE);  // after the DirectSound record
        RtlCopyMemory(result + wave_offset, &format, sizeof format);
    }
    // Copied only now because the wave branch has set SampleSize in it.
    RtlCopyMemory(result, &header, sizeof header);
    RtlCopyMemory(output, result, result_size);
    return STATUS_SUCCESS;
}

// ---- Node interface -----------------------------------------------------------

ULONG CWaveFilter::NodeKind(ULONG node) {
    PCFILTER_DESCRIPTOR* descriptor = SelectDescriptor();
    if (!descriptor || node >= descriptor->NodeCount) return 0;
    const ULONG kind = descriptor->Nodes[node].Flags;
    // The flags must equal one kind exactly; any other value gives 0, which the node methods treat
    // as no such node.
    return kind == WaveNodeRender || kind == WaveNodeCapture ? kind : 0;
}

ULONG CWaveFilter::NodeChannelCount(ULONG node) {
    const ULONG kind = NodeKind(node);
    if (!kind) return 0;
    return ChannelCount(kind == WaveNodeRender ? DirectionOutput : DirectionInput);
}

ULONG CWaveFilter::ChannelCount(ULONG direction) {
    UNREFERENCED_PARAMETER(direction);
    return 2;
}

// Accepts a null pair, so VolumeRange can pass GetChannel's answer straight in.
const LevelRange* CWaveFilter::RangeOf(Channel* pair, ULONG direction) const {
    return pair && pair->Group ? &pair->Group->Level[direction & 1] : nullptr;
}

NTSTATUS CWaveFilter::GetVolume(ULONG node, LONG side, LONG* value) {
    const ULONG kind = NodeKind(node);
    if (!kind || !value) return STATUS_INVALID_PARAMETER;
    const ULONG direction = kind == WaveNodeRender ? DirectionOutput : DirectionInput;
    Channel* pair = GetChannel(direction, side);
    const LevelRange* range = RangeOf(pair, direction);
    if (!pair || !range) return STATUS_INVALID_PARAMETER;
    const ULONG raw = pair->Volume[SideInPair(side)];
    // Without a converter the raw gain has no decibel value, and the level reads as 0 dB.
    if (!pair->Group->GainToDb) {
        *value = 0;
        return STATUS_SUCCESS;
    }
    // Minus infinity skips the clamp, which would otherwise raise it to DbMin and make silence
    // read as the lowest level. A DbMax of 6 limits the rest to 393216.
    const LONG db = pair->Group->GainToDb(raw, range);
    *value = db == DbMinusInfinity ? db : Clamp(db, LONGLONG(range->DbMin) * 65536, LONGLONG(range->DbMax) * 65536);
    return STATUS_SUCCESS;
}

NTSTATUS CWaveFilter::SetVolume(ULONG node, LONG side, LONG value) {
    const ULONG kind = NodeKind(node);
    if (!kind) return STATUS_INVALID_PARAMETER;
    const ULONG direction = kind == WaveNodeRender ? DirectionOutput : DirectionInput;
    Channel* pair = GetChannel(direction, side);
    const LevelRange* range = RangeOf(pair, direction);
    if (!pair || !range) return STATUS_INVALID_PARAMETER;
    if (value != DbMinusInfinity) value = Clamp(value, LONGLONG(range->DbMin) * 65536, LONGLONG(range->DbMax) * 65536);
    if (side != -1) {
        // The output side is converted to a raw gain here, with 0 for minus infinity, while the
        // input side is passed on in decibels.
        if (direction == DirectionOutput) {
            const ULONG raw =
                value == DbMinusInfinity || !pair->Group->DbToGain ? 0 : pair->Group->DbToGain(value, range);
            ChannelSetOutputVolumeSide(pair, SideInPair(side), raw);
        } else {
            InNodeSetVolumeSide(pair, SideInPair(side), value);
        }
        return STATUS_SUCCESS;
    }
    // Side -1 reaches each pair until GroupPair returns null. The value was clamped once, by the
    // primary pair's range.
    for (ULONG k = 0; Channel* each = GroupPair(direction, k); ++k) {
        if (direction == DirectionOutput)
            OutNodeSetVolume(each, value, value);
        else
            InNodeSetVolume(each, value, value);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CWaveFilter::VolumeRange(ULONG node, KSPROPERTY_STEPPING_LONG* range) {
    const ULONG kind = NodeKind(node);
    if (!kind || !range) return STATUS_INVALID_PARAMETER;
    const ULONG direction = kind == WaveNodeRender ? DirectionOutput : DirectionInput;
    // The primary pair's range stands for the whole node. A DbMin of -64 is reported as -4194304,
    // and bounds beyond a LONG are held at its limits.
    const LevelRange* level = RangeOf(GetChannel(direction, -1), direction);
    if (!level) return STATUS_INVALID_PARAMETER;
    *range = {VolumeStep,
              0,
              {Clamp(LONGLONG(level->DbMin) * 65536, LONG(0x80000000), 0x7FFFFFFF),
               Clamp(LONGLONG(level->DbMax) * 65536, LONG(0x80000000), 0x7FFFFFFF)}};
    return STATUS_SUCCESS;
}

NTSTATUS CWaveFilter::GetMute(ULONG node, LONG side, ULONG* value) {
    if (NodeKind(node) != WaveNodeRender || !value) return STATUS_INVALID_PARAMETER;
    // The master value is the one last set for side -1; muting single sides does not change it.
    if (side == -1) {
        *value = MasterMute;
        return STATUS_SUCCESS;
    }
    Channel* pair = GetChannel(DirectionOutput, side);
    if (!pair) return STATUS_INVALID_PARAMETER;
    *value = pair->Mute[SideInPair(side)];
    return STATUS_SUCCESS;
}

NTSTATUS CWaveFilter::SetMute(ULONG node, LONG side, ULONG value) {
    if (NodeKind(node) != WaveNodeRender) return STATUS_INVALID_PARAMETER;
    // Only 1 mutes; other values unmute.
    const ULONG muted = value == 1 ? 1 : 0;
    if (side == -1) {
        // Checked before MasterMute is stored, so a refused request leaves it as it was.
        if (!GetChannel(DirectionOutput, -1)) return STATUS_INVALID_PARAMETER;
        MasterMute = value;
        const ULONG both[2] = {muted, muted};
        for (ULONG k = 0; Channel* each = GroupPair(DirectionOutput, k); ++k) ChannelSetOutputMute(each, both);
        return STATUS_SUCCESS;
    }
    Channel* pair = GetChannel(DirectionOutput, side);
    if (!pair) return STATUS_INVALID_PARAMETER;
    // The channel call takes both sides at once, so the other side's present state is passed along
    // to keep it.
    ULONG mutes[2] = {pair->Mute[0], pair->Mute[1]};
    mutes[SideInPair(side)] = muted;
    ChannelSetOutputMute(pair, mutes);
    return STATUS_SUCCESS;
}

NTSTATUS CWaveFilter::GetChannelConfig(ULONG* config) {
    if (!config) return STATUS_INVALID_PARAMETER;
    *config = ChannelConfig;
    return STATUS_SUCCESS;
}

NTSTATUS CWaveFilter::SetChannelConfig(ULONG config) {
    // Only stores the mask for GetChannelConfig to return; no pair is changed.
    ChannelConfig = config;
    return STATUS_SUCCESS;
}

PPORTEVENTS CWaveFilter::GetPortEvents() {
    PPORTEVENTS events = PortEvents();
    // The caller gets a reference of its own and must release it; null means there are no port
    // events.
    if (events) events->AddRef();
    return events;
}

// ---- CSubdevice -------------------------------------------------------------

NTSTATUS CWaveFilter::EnableSubdevice() {
    PAGED_CODE();
    if (!m_Adapter || !Port()) return STATUS_UNSUCCESSFUL;
    // A filter already registered or not present counts as success, so the caller carries on with
    // the next one.
    if (Registered || !Present) return STATUS_SUCCESS;
    NTSTATUS status = BuildNames();
    // Each step runs only if the one before it succeeded, so a filter whose names failed to build
    // is not registered.
    if (NT_SUCCESS(status)) status = RegisterSubdeviceInterfaces(m_Adapter, this);
    if (NT_SUCCESS(status)) status = CSubdevice::EnableSubdevice();
    return status;
}
