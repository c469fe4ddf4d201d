// The sample converters and their choice at attach.
#include "channel/sample_convert.h"

#include "channel/channel_ring.h"

namespace {

// Client samples are little-endian, as the processors this driver runs on:
// whole 16- and 32-bit samples move as one (unaligned) access.
template <ULONG Bytes>
ULONG LoadLittle(const UCHAR* p) {
    if constexpr (Bytes == 2) {
        USHORT value;
        RtlCopyMemory(&value, p, sizeof value);
        return value;
    } else if constexpr (Bytes == 4) {
        ULONG value;
        RtlCopyMemory(&value, p, sizeof value);
        return value;
    } else {
        ULONG value = 0;
        for (ULONG i = 0; i < Bytes; ++i) value |= ULONG(p[i]) << (8 * i);
        return value;
    }
}

template <ULONG Bytes>
void StoreLittle(UCHAR* p, ULONG value) {
    if constexpr (Bytes == 2) {
        const USHORT half = USHORT(value);
        RtlCopyMemory(p, &half, sizeof half);
    } else if constexpr (Bytes == 4) {
        RtlCopyMemory(p, &value, sizeof value);
    } else {
        for (ULONG i = 0; i < Bytes; ++i) p[i] = UCHAR(value >> (8 * i));
    }
}

// Client sample (its Bytes bytes, zero-extended) -> DMA word.
template <ULONG Bytes, ULONG Layout>
ULONG ToWord(ULONG sample) {
    // 8-bit samples are offset binary: 0x80 is silence, so it maps to 0.
    if constexpr (Bytes == 1) return Layout ? ((sample + 128) & 0xFF) << 24 : ((sample + 128) & 0xFF) << 16;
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

// `frames` frames within one ring span from `ring` (left side; the right
// side lies `length` words on). Returns the client cursor past them.
// The client buffer and the ring never overlap (the client's memory is its
// own, the ring the card's): restrict lets the compiler keep them apart.
template <ULONG Direction, ULONG Bytes, ULONG Layout, ULONG Sides>
PUCHAR ConvertSpan(PULONG __restrict ring, ULONG length, PUCHAR __restrict cursor, ULONG frames) {
    for (ULONG i = 0; i < frames; ++i) {
        for (ULONG k = 0; k < Sides; ++k) {
            ULONG& word = ring[i + k * length];
            if constexpr (Direction == DirectionOutput)
                word = ToWord<Bytes, Layout>(LoadLittle<Bytes>(cursor));
            else
                StoreLittle<Bytes>(cursor, FromWord<Bytes, Layout>(word));
            cursor += Bytes;
        }
    }
    return cursor;
}

template <ULONG Direction, ULONG Bytes, ULONG Layout>
void Convert(Channel* channel, PUCHAR* client_cursor, ULONG frames) {
    channel->Pending -= LONG(frames);
    const ULONG length = ChannelRingLength(channel);
    if (!channel->RingAddress || length == 0 || frames == 0) return;
    // The ring pointer is the truth; a pointer outside the ring restarts it.
    ULONG offset = 0;
    if (channel->RingPointer >= channel->RingAddress) offset = ULONG(channel->RingPointer - channel->RingAddress);
    if (offset >= length) offset = 0;
    const bool stereo = channel->FormatChannels != 1;
    PUCHAR cursor = *client_cursor;
    // More frames than a ring hold overwrite it, so the client cursor keeps
    // pace with the hardware.
    while (frames) {
        const ULONG chunk = frames < length ? frames : length;
        RingSpan spans[2];
        const ULONG count = RingSplit(offset, chunk, length, spans);
        for (ULONG s = 0; s < count; ++s) {
            PULONG ring = channel->RingAddress + spans[s].Offset;
            cursor = stereo ? ConvertSpan<Direction, Bytes, Layout, 2>(ring, length, cursor, spans[s].Length)
                            : ConvertSpan<Direction, Bytes, Layout, 1>(ring, length, cursor, spans[s].Length);
        }
        offset = (offset + chunk) % length;
        frames -= chunk;
    }
    ChannelPlaceRingPointer(channel, offset, length);
    *client_cursor = cursor;
}

// [direction][layout][bytes - 1]
constexpr ChannelConverter Converters[2][2][4] = {
    {
        {ConvIn24To8, ConvIn24To16, ConvIn24To24, ConvIn24To32},
        {ConvIn32To8, ConvIn32To16, ConvIn32To24, ConvIn32To32},
    },
    {
        {ConvOut8To24, ConvOut16To24, ConvOut24To24, ConvOut32To24},
        {ConvOut8To32, ConvOut16To32, ConvOut24To32, ConvOut32To32},
    },
};

}  // namespace

void ConvOut8To24(Channel* c, PUCHAR* cursor, ULONG frames) { Convert<DirectionOutput, 1, 0>(c, cursor, frames); }
void ConvOut8To32(Channel* c, PUCHAR* cursor, ULONG frames) { Convert<DirectionOutput, 1, 1>(c, cursor, frames); }
void ConvOut16To24(Channel* c, PUCHAR* cursor, ULONG frames) { Convert<DirectionOutput, 2, 0>(c, cursor, frames); }
void ConvOut16To32(Channel* c, PUCHAR* cursor, ULONG frames) { Convert<DirectionOutput, 2, 1>(c, cursor, frames); }
void ConvOut24To24(Channel* c, PUCHAR* cursor, ULONG frames) { Convert<DirectionOutput, 3, 0>(c, cursor, frames); }
void ConvOut24To32(Channel* c, PUCHAR* cursor, ULONG frames) { Convert<DirectionOutput, 3, 1>(c, cursor, frames); }
void ConvOut32To24(Channel* c, PUCHAR* cursor, ULONG frames) { Convert<DirectionOutput, 4, 0>(c, cursor, frames); }
void ConvOut32To32(Channel* c, PUCHAR* cursor, ULONG frames) { Convert<DirectionOutput, 4, 1>(c, cursor, frames); }
void ConvIn24To8(Channel* c, PUCHAR* cursor, ULONG frames) { Convert<DirectionInput, 1, 0>(c, cursor, frames); }
void ConvIn32To8(Channel* c, PUCHAR* cursor, ULONG frames) { Convert<DirectionInput, 1, 1>(c, cursor, frames); }
void ConvIn24To16(Channel* c, PUCHAR* cursor, ULONG frames) { Convert<DirectionInput, 2, 0>(c, cursor, frames); }
void ConvIn32To16(Channel* c, PUCHAR* cursor, ULONG frames) { Convert<DirectionInput, 2, 1>(c, cursor, frames); }
void ConvIn24To24(Channel* c, PUCHAR* cursor, ULONG frames) { Convert<DirectionInput, 3, 0>(c, cursor, frames); }
void ConvIn32To24(Channel* c, PUCHAR* cursor, ULONG frames) { Convert<DirectionInput, 3, 1>(c, cursor, frames); }
void ConvIn24To32(Channel* c, PUCHAR* cursor, ULONG frames) { Convert<DirectionInput, 4, 0>(c, cursor, frames); }
void ConvIn32To32(Channel* c, PUCHAR* cursor, ULONG frames) { Convert<DirectionInput, 4, 1>(c, cursor, frames); }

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
