// ASIO queries: channel counts, latencies, the sample position, channel
// information and the ASIO sample type of a channel's DMA format.
#include "nt/asio/asio.h"

#include "channel/channel.h"

namespace {

// What the DMA words of a stream group hold.
struct DmaSampleFormat {
    bool Float;
    ULONG Bytes;  // per sample
    ULONG ValidBits;
    bool LeftJustified;
};

// ASIO sample types by DMA format; ValidBits 0 matches any.
struct SampleTypeRow {
    bool Float;
    ULONG Bytes;
    ULONG ValidBits;
    bool LeftJustified;
    LONG Type;
};
constexpr SampleTypeRow SampleTypeRows[] = {
    {true, 4, 0, true, 19},                                                         // Float32LSB
    {true, 8, 0, true, 20},                                                         // Float64LSB
    {true, 4, 0, false, 19},   {true, 8, 0, false, 20},  {false, 2, 16, true, 16},  // Int16LSB
    {false, 3, 18, true, 17},                                                       // Int24LSB
    {false, 3, 20, true, 17},  {false, 3, 24, true, 17}, {false, 4, 18, true, 18},  // Int32LSB
    {false, 4, 20, true, 18},  {false, 4, 24, true, 18}, {false, 4, 32, true, 18},
    {false, 4, 16, false, 24},  // Int32LSB16
    {false, 4, 18, false, 25},  // Int32LSB18
    {false, 4, 20, false, 26},  // Int32LSB20
    {false, 4, 24, false, 27},  // Int32LSB24
    {false, 4, 32, false, 18},
};

LONG SampleTypeOfFormat(const DmaSampleFormat& format) {
    for (const SampleTypeRow& row : SampleTypeRows) {
        if (row.Float != format.Float || row.Bytes != format.Bytes || row.LeftJustified != format.LeftJustified)
            continue;
        if (row.ValidBits == 0 || row.ValidBits == format.ValidBits) return row.Type;
    }
    return -1;
}

// The DMA words of the card's groups are 32 bits; an integer group keeps 24
// valid bits, left-aligned (layout 1) or in the low bits (layout 0).
bool GroupFormat(const StreamGroup* group, DmaSampleFormat* format) {
    if (group->SampleFormat == _sf_Float) {
        *format = {true, sizeof(ULONG), 32, true};
        return true;
    }
    if (group->SampleFormat != _sf_PCM || group->Format.SampleLayout > 1) return false;
    *format = {false, sizeof(ULONG), 24, group->Format.SampleLayout == 1};
    return true;
}

// Samples a stream group adds to the buffer in each direction: none. The
// card reads an output half from the ring as it begins to play it and writes
// an input half to the ring as its last sample arrives, with nothing between
// the ring and the MADI ports; so a sample written at a switch leaves one
// buffer later and a sample received reaches the host one buffer later, and
// a loopback takes exactly the two buffers the latencies add up to.
// TODO: per-group latency values belong to the stream group rows of the card
// core; until the core carries them, every group answers the card's own.
constexpr ULONG GroupLatencySamples[2] = {0, 0};

void AppendText(char* name, ULONG size, ULONG* at, const char* text) {
    for (; *text && *at + 1 < size; ++text) name[(*at)++] = *text;
    name[*at] = 0;
}

void AppendNumber(char* name, ULONG size, ULONG* at, ULONG value) {
    char digits[12];
    ULONG count = 0;
    do {
        digits[count++] = char('0' + value % 10);
        value /= 10;
    } while (value && count < sizeof digits);
    while (count && *at + 1 < size) name[(*at)++] = digits[--count];
    name[*at] = 0;
}

}  // namespace

LONG AsioSampleTypeOf(Channel* channel, PULONG bytes_per_sample) {
    DmaSampleFormat format{};
    if (!channel || !channel->Group || !GroupFormat(channel->Group, &format)) return -1;
    const LONG type = SampleTypeOfFormat(format);
    if (type >= 0 && bytes_per_sample) *bytes_per_sample = format.Bytes;
    return type;
}

void AsioGetChannelCounts(AsioClient* client, PULONG inputs, PULONG outputs) {
    ULONG in = 0, out = 0;
    if (client && client->Slots && client->InputSlotCount + client->OutputSlotCount) {
        in = 2 * client->InputSlotCount;
        out = 2 * client->OutputSlotCount;
    } else {
        // Two per device record of each direction.
        in = ULONG(g_AsioInputChannels);
        out = ULONG(g_AsioOutputChannels);
    }
    if (inputs) *inputs = in;
    if (outputs) *outputs = out;
}

ULONG AsioGetChannelsHandler(AsioCall& call) {
    ULONG inputs = 0, outputs = 0;
    AsioGetChannelCounts(call.Client, &inputs, &outputs);
    const ULONG reply[2] = {outputs, inputs};
    RtlCopyMemory(call.Output, reply, sizeof reply);
    call.ByteCount = sizeof reply;
    return AsioOk;
}

ULONG AsioGetLatenciesHandler(AsioCall& call) {
    AsioClient* client = call.Client;
    AsioDeviceContext* context = call.Context;
    if (!client || !context) return AsioErrInvalidHandle;
    ULONG latency[2] = {0, 0};  // input, output
    for (ULONG i = 0; i < context->ChannelCount && i < ARRAYSIZE(context->Channels); ++i) {
        const Channel* channel = context->Channels[i];
        if (!channel || channel->Direction > DirectionOutput) continue;
        const ULONG group = GroupLatencySamples[channel->Direction];
        if (group > latency[channel->Direction]) latency[channel->Direction] = group;
    }
    const ULONG reply[2] = {latency[DirectionInput] + client->CurrentBufferSize,
                            latency[DirectionOutput] + client->CurrentBufferSize};
    RtlCopyMemory(call.Output, reply, sizeof reply);
    call.ByteCount = sizeof reply;
    return AsioOk;
}

ULONG AsioGetSamplePositionHandler(AsioCall& call) {
    AsioClient* client = call.Client;
    AsioDeviceContext* context = call.Context;
    if (!client || !context) return AsioErrInvalidHandle;
    AsioSamplePosition reply{};
    KIRQL irql;
    KeAcquireSpinLock(context->Lock, &irql);
    if (client->Running) {
        reply.Position = client->SamplePosition;
        reply.SystemTimeNs = client->ReportedTime;
    }
    KeReleaseSpinLock(context->Lock, irql);
    RtlCopyMemory(call.Output, &reply, sizeof reply);
    call.ByteCount = sizeof reply;
    return AsioOk;
}

ULONG AsioGetChannelInfoHandler(AsioCall& call) {
    AsioClient* client = call.Client;
    if (!client) return AsioErrInvalidHandle;
    if (!g_AsioDeviceRecords || !ListFirst(g_AsioDeviceRecords)) return AsioErrNothingToDo;
    AsioChannelInfoRecord info;
    RtlCopyMemory(&info, call.Output, sizeof info);
    if (info.Channel < 0) return AsioErrIndexRange;
    const ULONG input = info.IsInput ? 1 : 0;
    AsioDeviceRecord* record = nullptr;
    AsioDeviceSlot* slot = nullptr;
    const ULONG error = FindClientDevice(client, ULONG(info.Channel), false, input, &record, &slot);
    if (error != AsioOk) return error;
    if (!record) return AsioErrIndexRange;
    // Another client's slot says nothing about this client's buffers.
    if (record->Owner != client) slot = nullptr;

    const ULONG side = ULONG(info.Channel) & 1;
    const ULONG active = side ? AsioSlotRightActive : AsioSlotLeftActive;
    // A buffered channel that the card's clock mode does not carry is not
    // active: the card neither records nor plays it.
    info.IsActive = slot && (slot->Flags & active) && ChannelCarried(record->Pair) ? 1 : 0;
    info.ChannelGroup = 0;
    info.Type = record->SampleType == AsioSampleTypeInt32Lsb24 && client->EmuAsioFormat18 ? 18 : record->SampleType;
    RtlZeroMemory(info.Name, sizeof info.Name);
    ULONG at = 0;
    AppendText(info.Name, sizeof info.Name, &at, input ? "DAW In " : "DAW Out ");
    AppendNumber(info.Name, sizeof info.Name, &at, record->FirstChannel + side + 1);
    info.DeviceId = record->DeviceId;
    RtlCopyMemory(call.Output, &info, sizeof info);
    call.ByteCount = sizeof info;
    return AsioOk;
}
