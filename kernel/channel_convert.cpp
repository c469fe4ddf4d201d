// Sample converters between a client's interleaved samples (little-endian;
// 8-bit unsigned, wider signed) and the DMA words of the rings. One
// converter per direction, DMA word layout and client width, so the copy
// loop never branches on the format.
#include "channel_ring.h"

namespace {

ULONG LoadLittle(const UCHAR* p, ULONG bytes) {
    ULONG value = 0;
    for (ULONG i = 0; i < bytes; ++i) value |= ULONG(p[i]) << (8 * i);
    return value;
}

void StoreLittle(UCHAR* p, ULONG value, ULONG bytes) {
    for (ULONG i = 0; i < bytes; ++i) p[i] = UCHAR(value >> (8 * i));
}

// Client sample -> DMA word. Layout 0 holds 24 bits right-aligned, layout 1
// left-aligned (all 32 bits for 32-bit samples).
template <ULONG Bytes, ULONG Layout>
ULONG ToWord(ULONG sample) {
    if constexpr (Bytes == 1) return Layout ? ((sample + 128) & 0xFF) << 24 : (sample + 128) << 16;
    if constexpr (Bytes == 2) return Layout ? sample << 16 : sample << 8;
    if constexpr (Bytes == 3) return Layout ? sample << 8 : sample;
    if constexpr (Bytes == 4) return Layout ? sample : sample >> 8;
}

// DMA word -> client sample (the low Bytes bytes count).
template <ULONG Bytes, ULONG Layout>
ULONG FromWord(ULONG word) {
    if constexpr (Bytes == 1) return ((Layout ? word >> 24 : (word >> 16) & 0xFF) - 128) & 0xFF;
    if constexpr (Bytes == 2) return Layout ? word >> 16 : (word >> 8) & 0xFFFF;
    if constexpr (Bytes == 3) return Layout ? word >> 8 : word & 0xFFFFFF;
    if constexpr (Bytes == 4) return Layout ? word : word << 8;
}

// Moves `frames` frames; the ring pointer advances one word per frame and
// wraps at the ring end, the right side's ring lies one ring length on.
template <ULONG Direction, ULONG Bytes, ULONG Layout>
void Convert(Channel* channel, PUCHAR* client_cursor, ULONG frames) {
    channel->Pending -= LONG(frames);
    if (!channel->RingAddress || !channel->RingPointer) return;
    const ULONG length = ChannelRingLength(channel);
    const ULONG sides = channel->FormatChannels == 1 ? 1 : 2;
    PUCHAR cursor = *client_cursor;
    while (frames) {
        if (channel->ToRingEnd == 0 || channel->ToRingEnd > length) {
            channel->RingPointer = channel->RingAddress;
            channel->ToRingEnd = length;
        }
        ULONG run = frames < channel->ToRingEnd ? frames : channel->ToRingEnd;
        frames -= run;
        channel->ToRingEnd -= run;
        for (; run; --run) {
            for (ULONG k = 0; k < sides; ++k) {
                volatile ULONG* word = channel->RingPointer + k * length;
                if constexpr (Direction == DirectionOutput)
                    *word = ToWord<Bytes, Layout>(LoadLittle(cursor, Bytes));
                else
                    StoreLittle(cursor, FromWord<Bytes, Layout>(*word), Bytes);
                cursor += Bytes;
            }
            ++channel->RingPointer;
        }
        if (channel->ToRingEnd == 0) {
            channel->RingPointer = channel->RingAddress;
            channel->ToRingEnd = length;
        }
    }
    *client_cursor = cursor;
}

// [direction][layout][bytes - 1]
constexpr ChannelConverter Converters[2][2][4] = {
    {
        {Convert<DirectionInput, 1, 0>, Convert<DirectionInput, 2, 0>, Convert<DirectionInput, 3, 0>,
         Convert<DirectionInput, 4, 0>},
        {Convert<DirectionInput, 1, 1>, Convert<DirectionInput, 2, 1>, Convert<DirectionInput, 3, 1>,
         Convert<DirectionInput, 4, 1>},
    },
    {
        {Convert<DirectionOutput, 1, 0>, Convert<DirectionOutput, 2, 0>, Convert<DirectionOutput, 3, 0>,
         Convert<DirectionOutput, 4, 0>},
        {Convert<DirectionOutput, 1, 1>, Convert<DirectionOutput, 2, 1>, Convert<DirectionOutput, 3, 1>,
         Convert<DirectionOutput, 4, 1>},
    },
};

}  // namespace

ULONG ChannelSelectConverter(Channel* channel, const ChannelOpenRequest* request) {
    if (!channel) return 0;
    channel->Converter = nullptr;
    if (!request || !channel->Group || channel->Direction > DirectionOutput) return 0;
    const ULONG layout = channel->Group->Format.SampleLayout;
    const ULONG bytes = request->BytesPerSample;
    if (layout > 1 || bytes < 1 || bytes > 4) return 0;
    channel->BytesPerSample = bytes;
    channel->Converter = Converters[channel->Direction][layout][bytes - 1];
    return 1;
}
