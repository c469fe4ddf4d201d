// The sample converters and their choice at attach.
#include "channel/sample_convert.h"

#include "channel/channel_ring.h"

#if defined(__SSE2__) || defined(_M_X64)
// Every x64 processor has SSE2, and x64 kernel code may use it without
// saving state. 3-byte samples need byte moves the compiler cannot derive
// from plain code with SSE2 alone; they have a block path of their own.
#include <emmintrin.h>
#define CONVERT_SSE2 1
#endif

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

// Frames per block of the block path: a fixed trip count the compiler turns
// into vector code; for 3-byte samples 16 samples (48 bytes, four groups of
// four samples in three 32-bit words) on either side count.
template <ULONG Bytes, ULONG Sides>
constexpr size_t BlockFrames = Bytes == 3 ? 16 / Sides : 8;

#if CONVERT_SSE2
// Bits 0-23 and bits 32-55 of each 64-bit half.
inline __m128i Low24() { return _mm_set1_epi64x(0x0000000000FFFFFFll); }
inline __m128i High24() { return _mm_set1_epi64x(0x00FFFFFF00000000ll); }

// A group of four 3-byte samples in bytes 0-11 -> sample k in lane k, bits
// 0-23: bytes 0-7 and 6-13 as the two halves, the second sample of each
// moved up by a byte.
inline __m128i Spread24(__m128i x) {
    const __m128i halves = _mm_unpacklo_epi64(x, _mm_srli_si128(x, 6));
    return _mm_or_si128(_mm_and_si128(halves, Low24()), _mm_and_si128(_mm_slli_epi64(halves, 8), High24()));
}

// Four samples in bits 0-23 of the lanes -> their 12 bytes in bytes 0-11:
// the second sample of each half down by a byte, then the upper half's six
// bytes after the lower's.
inline __m128i Gather24(__m128i x) {
    const __m128i halves = _mm_or_si128(_mm_and_si128(x, Low24()), _mm_srli_epi64(_mm_and_si128(x, High24()), 8));
    return _mm_or_si128(_mm_move_epi64(halves), _mm_slli_si128(_mm_srli_si128(halves, 8), 6));
}

// Lanes (a0, a2, b0, b2), and (a1, a3, b1, b3).
inline __m128i EvenLanes(__m128i a, __m128i b) {
    return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
}
inline __m128i OddLanes(__m128i a, __m128i b) {
    return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(3, 1, 3, 1)));
}

template <ULONG Layout>
__m128i ToWord24(__m128i samples) {
    return Layout ? _mm_slli_epi32(samples, 8) : samples;
}
template <ULONG Layout>
__m128i FromWord24(__m128i words) {
    return Layout ? _mm_srli_epi32(words, 8) : _mm_and_si128(words, _mm_set1_epi32(0xFFFFFF));
}

inline __m128i Load128(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void Store128(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

// 16 samples: 48 client bytes (three vectors) to the rings.
template <ULONG Layout, ULONG Sides>
void Out24Block(const UCHAR* __restrict client, ULONG* __restrict left, ULONG* __restrict right) {
    const __m128i v0 = Load128(client), v1 = Load128(client + 16), v2 = Load128(client + 32);
    // Each group of 12 bytes to bytes 0-11 of its vector, spread to lanes.
    const __m128i s0 = ToWord24<Layout>(Spread24(v0));
    const __m128i s1 = ToWord24<Layout>(Spread24(_mm_or_si128(_mm_srli_si128(v0, 12), _mm_slli_si128(v1, 4))));
    const __m128i s2 = ToWord24<Layout>(Spread24(_mm_or_si128(_mm_srli_si128(v1, 8), _mm_slli_si128(v2, 8))));
    const __m128i s3 = ToWord24<Layout>(Spread24(_mm_srli_si128(v2, 4)));
    if constexpr (Sides == 2) {
        Store128(left, EvenLanes(s0, s1));
        Store128(right, OddLanes(s0, s1));
        Store128(left + 4, EvenLanes(s2, s3));
        Store128(right + 4, OddLanes(s2, s3));
    } else {
        Store128(left, s0);
        Store128(left + 4, s1);
        Store128(left + 8, s2);
        Store128(left + 12, s3);
    }
}

// 16 samples: the rings to 48 client bytes (three vectors).
template <ULONG Layout, ULONG Sides>
void In24Block(UCHAR* __restrict client, const ULONG* __restrict left, const ULONG* __restrict right) {
    __m128i s0, s1, s2, s3;
    if constexpr (Sides == 2) {
        const __m128i l0 = Load128(left), r0 = Load128(right), l1 = Load128(left + 4), r1 = Load128(right + 4);
        s0 = _mm_unpacklo_epi32(l0, r0);
        s1 = _mm_unpackhi_epi32(l0, r0);
        s2 = _mm_unpacklo_epi32(l1, r1);
        s3 = _mm_unpackhi_epi32(l1, r1);
    } else {
        s0 = Load128(left);
        s1 = Load128(left + 4);
        s2 = Load128(left + 8);
        s3 = Load128(left + 12);
    }
    const __m128i g0 = Gather24(FromWord24<Layout>(s0)), g1 = Gather24(FromWord24<Layout>(s1));
    const __m128i g2 = Gather24(FromWord24<Layout>(s2)), g3 = Gather24(FromWord24<Layout>(s3));
    Store128(client, _mm_or_si128(g0, _mm_slli_si128(g1, 12)));
    Store128(client + 16, _mm_or_si128(_mm_srli_si128(g1, 4), _mm_slli_si128(g2, 8)));
    Store128(client + 32, _mm_or_si128(_mm_srli_si128(g2, 8), _mm_slli_si128(g3, 4)));
}
#endif

// One block of BlockFrames frames: client samples to the two rings. 3-byte
// samples go four at a time (2 frames of two sides, 4 of one), from three
// little-endian words.
template <ULONG Bytes, ULONG Layout, ULONG Sides>
void OutBlock(const UCHAR* __restrict client, ULONG* __restrict left, ULONG* __restrict right) {
    constexpr size_t BlockFrames = ::BlockFrames<Bytes, Sides>;
#if CONVERT_SSE2
    if constexpr (Bytes == 3) {
        Out24Block<Layout, Sides>(client, left, right);
    } else
#endif
    if constexpr (Bytes == 3) {
        constexpr size_t Frames = 4 / Sides;  // per 4 samples
        for (size_t g = 0; g < BlockFrames / Frames; ++g) {
            const ULONG w0 = LoadLittle<4>(client + 12 * g);
            const ULONG w1 = LoadLittle<4>(client + 12 * g + 4);
            const ULONG w2 = LoadLittle<4>(client + 12 * g + 8);
            const ULONG s0 = w0 & 0xFFFFFF;
            const ULONG s1 = (w0 >> 24) | ((w1 & 0xFFFF) << 8);
            const ULONG s2 = (w1 >> 16) | ((w2 & 0xFF) << 16);
            const ULONG s3 = w2 >> 8;
            if constexpr (Sides == 2) {
                left[2 * g] = ToWord<3, Layout>(s0);
                right[2 * g] = ToWord<3, Layout>(s1);
                left[2 * g + 1] = ToWord<3, Layout>(s2);
                right[2 * g + 1] = ToWord<3, Layout>(s3);
            } else {
                left[4 * g] = ToWord<3, Layout>(s0);
                left[4 * g + 1] = ToWord<3, Layout>(s1);
                left[4 * g + 2] = ToWord<3, Layout>(s2);
                left[4 * g + 3] = ToWord<3, Layout>(s3);
            }
        }
    } else if constexpr (Sides == 2 && Bytes <= 2) {
        // A whole frame as one integer of twice the width: both sides come
        // out of it by shifts, lane for lane.
        for (size_t f = 0; f < BlockFrames; ++f) {
            const ULONG frame = LoadLittle<2 * Bytes>(client + 2 * Bytes * f);
            left[f] = ToWord<Bytes, Layout>(frame & ((1u << (8 * Bytes)) - 1));
            right[f] = ToWord<Bytes, Layout>(frame >> (8 * Bytes));
        }
    } else {
        for (size_t f = 0; f < BlockFrames; ++f) {
            left[f] = ToWord<Bytes, Layout>(LoadLittle<Bytes>(client + f * Sides * Bytes));
            if constexpr (Sides == 2) right[f] = ToWord<Bytes, Layout>(LoadLittle<Bytes>(client + (2 * f + 1) * Bytes));
        }
    }
}

// One block of BlockFrames frames: the two rings to client samples, 3-byte
// ones four at a time into three little-endian words.
template <ULONG Bytes, ULONG Layout, ULONG Sides>
void InBlock(UCHAR* __restrict client, const ULONG* __restrict left, const ULONG* __restrict right) {
    constexpr size_t BlockFrames = ::BlockFrames<Bytes, Sides>;
#if CONVERT_SSE2
    if constexpr (Bytes == 3) {
        In24Block<Layout, Sides>(client, left, right);
    } else
#endif
    if constexpr (Bytes == 3) {
        constexpr size_t Frames = 4 / Sides;  // per 4 samples
        for (size_t g = 0; g < BlockFrames / Frames; ++g) {
            ULONG s0, s1, s2, s3;
            if constexpr (Sides == 2) {
                s0 = FromWord<3, Layout>(left[2 * g]);
                s1 = FromWord<3, Layout>(right[2 * g]);
                s2 = FromWord<3, Layout>(left[2 * g + 1]);
                s3 = FromWord<3, Layout>(right[2 * g + 1]);
            } else {
                s0 = FromWord<3, Layout>(left[4 * g]);
                s1 = FromWord<3, Layout>(left[4 * g + 1]);
                s2 = FromWord<3, Layout>(left[4 * g + 2]);
                s3 = FromWord<3, Layout>(left[4 * g + 3]);
            }
            StoreLittle<4>(client + 12 * g, s0 | (s1 << 24));
            StoreLittle<4>(client + 12 * g + 4, (s1 >> 8) | (s2 << 16));
            StoreLittle<4>(client + 12 * g + 8, (s2 >> 16) | (s3 << 8));
        }
    } else if constexpr (Sides == 2 && Bytes <= 2) {
        for (size_t f = 0; f < BlockFrames; ++f) {
            const ULONG frame = FromWord<Bytes, Layout>(left[f]) | FromWord<Bytes, Layout>(right[f]) << (8 * Bytes);
            StoreLittle<2 * Bytes>(client + 2 * Bytes * f, frame);
        }
    } else {
        for (size_t f = 0; f < BlockFrames; ++f) {
            StoreLittle<Bytes>(client + f * Sides * Bytes, FromWord<Bytes, Layout>(left[f]));
            if constexpr (Sides == 2) StoreLittle<Bytes>(client + (2 * f + 1) * Bytes, FromWord<Bytes, Layout>(right[f]));
        }
    }
}

// `frames` frames within one ring span: `left` and `right` point at the
// span on each ring (`right` unused for one side), `cursor` at the client's
// samples. Whole blocks first, then frame by frame. Returns the client
// cursor past them. The client buffer and the rings never overlap (the
// client's memory is its own, the rings the card's): restrict lets the
// compiler keep them apart.
template <ULONG Direction, ULONG Bytes, ULONG Layout, ULONG Sides>
PUCHAR ConvertSpan(ULONG* __restrict left, ULONG* __restrict right, PUCHAR __restrict cursor, size_t frames) {
    constexpr size_t FrameBytes = size_t(Bytes) * Sides;
    constexpr size_t BlockFrames = ::BlockFrames<Bytes, Sides>;
    for (; frames >= BlockFrames; frames -= BlockFrames) {
        if constexpr (Direction == DirectionOutput)
            OutBlock<Bytes, Layout, Sides>(cursor, left, right);
        else
            InBlock<Bytes, Layout, Sides>(cursor, left, right);
        cursor += BlockFrames * FrameBytes;
        left += BlockFrames;
        if constexpr (Sides == 2) right += BlockFrames;
    }
    for (size_t i = 0; i < frames; ++i) {
        if constexpr (Direction == DirectionOutput) {
            left[i] = ToWord<Bytes, Layout>(LoadLittle<Bytes>(cursor));
            if constexpr (Sides == 2) right[i] = ToWord<Bytes, Layout>(LoadLittle<Bytes>(cursor + Bytes));
        } else {
            StoreLittle<Bytes>(cursor, FromWord<Bytes, Layout>(left[i]));
            if constexpr (Sides == 2) StoreLittle<Bytes>(cursor + Bytes, FromWord<Bytes, Layout>(right[i]));
        }
        cursor += FrameBytes;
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
            PULONG left = channel->RingAddress + spans[s].Offset;
            cursor = stereo ? ConvertSpan<Direction, Bytes, Layout, 2>(left, left + length, cursor, spans[s].Length)
                            : ConvertSpan<Direction, Bytes, Layout, 1>(left, nullptr, cursor, spans[s].Length);
        }
        // offset < length and chunk <= length: one subtraction wraps it.
        offset += chunk;
        if (offset >= length) offset -= length;
        frames -= chunk;
    }
    channel->RingPointer = channel->RingAddress + offset;
    channel->ToRingEnd = length - offset;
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
