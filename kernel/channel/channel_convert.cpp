// The sample converters and their choice at attach.
#include "channel/sample_convert.h"

#include "channel/channel_ring.h"

#if defined(__SSE2__) || defined(_M_X64)
// Every x64 processor has SSE2, and x64 kernel code may use the XMM
// registers without saving state. SSSE3 code is compiled for it function by
// function and runs only when the processors report it.
#include <emmintrin.h>
#include <tmmintrin.h>
#define CONVERT_SSE2 1
#if defined(__GNUC__)
#define CONVERT_SSSE3 __attribute__((target("ssse3")))
#else
#define CONVERT_SSSE3
#endif
// AVX2 code is compiled function by function too, so the rest stays
// baseline x64; it runs only when the processors report AVX2, the system
// saves the AVX state, and the caller saved it (ConvertInBatch).
#if defined(__GNUC__)
#include <immintrin.h>
#define CONVERT_AVX2_CODE 1
#define CONVERT_AVX2 __attribute__((target("avx2")))
#endif
#endif

// Block code goes inline into its span loop whatever the compiler's
// estimate: a call per block costs as much as the block.
#if defined(_MSC_VER)
#define CONVERT_INLINE __forceinline
#define CONVERT_NOINLINE __declspec(noinline)
#else
#define CONVERT_INLINE inline __attribute__((always_inline))
#define CONVERT_NOINLINE __attribute__((noinline))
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

// One frame: client samples at `client` to word `i` of the rings, or back.
template <ULONG Direction, ULONG Bytes, ULONG Layout, ULONG Sides>
CONVERT_INLINE void OneFrame(PUCHAR client, ULONG* left, ULONG* right, size_t i) {
    if constexpr (Direction == DirectionOutput) {
        left[i] = ToWord<Bytes, Layout>(LoadLittle<Bytes>(client));
        if constexpr (Sides == 2) right[i] = ToWord<Bytes, Layout>(LoadLittle<Bytes>(client + Bytes));
    } else {
        StoreLittle<Bytes>(client, FromWord<Bytes, Layout>(left[i]));
        if constexpr (Sides == 2) StoreLittle<Bytes>(client + Bytes, FromWord<Bytes, Layout>(right[i]));
    }
}

// Frames per block: a fixed trip count the compiler turns into vector code
// (plain path) or one run of vector code (SSE2, SSSE3); for 3-byte samples
// 16 samples (48 bytes, four groups of four samples in three 32-bit words)
// on either side count.
template <ULONG Bytes, ULONG Sides>
constexpr size_t BlockFrames = Bytes == 3 ? 16 / Sides : 8;

// ---- the plain path ----

// One block of BlockFrames frames: client samples to the two rings. 3-byte
// samples go four at a time (2 frames of two sides, 4 of one), from three
// little-endian words.
template <ULONG Bytes, ULONG Layout, ULONG Sides>
CONVERT_INLINE void OutBlock(const UCHAR* __restrict client, ULONG* __restrict left, ULONG* __restrict right) {
    constexpr size_t BlockFrames = ::BlockFrames<Bytes, Sides>;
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
CONVERT_INLINE void InBlock(UCHAR* __restrict client, const ULONG* __restrict left, const ULONG* __restrict right) {
    constexpr size_t BlockFrames = ::BlockFrames<Bytes, Sides>;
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
            if constexpr (Sides == 2)
                StoreLittle<Bytes>(client + (2 * f + 1) * Bytes, FromWord<Bytes, Layout>(right[f]));
        }
    }
}

#if CONVERT_SSE2
// ---- the SSE2 path: BlockFrames frames per block, unaligned accesses ----

inline __m128i Load128(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void Store128(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
inline __m128i Load64(const void* p) { return _mm_loadl_epi64(static_cast<const __m128i*>(p)); }
inline void Store64(void* p, __m128i v) { _mm_storel_epi64(static_cast<__m128i*>(p), v); }

// Lanes (a0, a2, b0, b2), and (a1, a3, b1, b3).
inline __m128i EvenLanes(__m128i a, __m128i b) {
    return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
}
inline __m128i OddLanes(__m128i a, __m128i b) {
    return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(3, 1, 3, 1)));
}

// Offset binary to two's complement and back: the top bit of each byte.
inline __m128i FlipBytes(__m128i x) { return _mm_xor_si128(x, _mm_set1_epi8(char(0x80))); }

// 8 frames of 8-bit samples to the rings: each sample to bits 16-23
// (layout 0) or 24-31 (layout 1) of its word.
template <ULONG Layout, ULONG Sides>
CONVERT_INLINE void Out8Vector(const UCHAR* client, ULONG* left, ULONG* right) {
    const __m128i zero = _mm_setzero_si128();
    if constexpr (Sides == 2) {
        // A frame per 16-bit lane; each side to the low (layout 0) or high
        // (layout 1) byte of its lane, then the lanes to the words' upper halves.
        const __m128i x = FlipBytes(Load128(client));
        const __m128i l = Layout ? _mm_slli_epi16(x, 8) : _mm_and_si128(x, _mm_set1_epi16(0x00FF));
        const __m128i r = Layout ? _mm_and_si128(x, _mm_set1_epi16(short(0xFF00))) : _mm_srli_epi16(x, 8);
        Store128(left, _mm_unpacklo_epi16(zero, l));
        Store128(left + 4, _mm_unpackhi_epi16(zero, l));
        Store128(right, _mm_unpacklo_epi16(zero, r));
        Store128(right + 4, _mm_unpackhi_epi16(zero, r));
    } else {
        const __m128i x = FlipBytes(Load64(client));
        const __m128i h = Layout ? _mm_unpacklo_epi8(zero, x) : _mm_unpacklo_epi8(x, zero);
        Store128(left, _mm_unpacklo_epi16(zero, h));
        Store128(left + 4, _mm_unpackhi_epi16(zero, h));
    }
}

// 8 frames of 16-bit samples to the rings: bits 8-23 or 16-31.
template <ULONG Layout, ULONG Sides>
CONVERT_INLINE void Out16Vector(const UCHAR* client, ULONG* left, ULONG* right) {
    if constexpr (Sides == 2) {
        // Frames 0-3, then 4-7, written out: a loop here compiles to branches.
        const auto half = [&](int k) {
            // A frame per 32-bit lane: left in bits 0-15, right in 16-31.
            const __m128i x = Load128(client + 16 * k);
            const __m128i l = Layout ? _mm_slli_epi32(x, 16) : _mm_srli_epi32(_mm_slli_epi32(x, 16), 8);
            const __m128i r = Layout ? _mm_and_si128(x, _mm_set1_epi32(int(0xFFFF0000)))
                                     : _mm_and_si128(_mm_srli_epi32(x, 8), _mm_set1_epi32(0x00FFFF00));
            Store128(left + 4 * k, l);
            Store128(right + 4 * k, r);
        };
        half(0);
        half(1);
    } else {
        const __m128i zero = _mm_setzero_si128();
        const __m128i x = Load128(client);
        const __m128i lo = _mm_unpacklo_epi16(zero, x), hi = _mm_unpackhi_epi16(zero, x);
        Store128(left, Layout ? lo : _mm_srli_epi32(lo, 8));
        Store128(left + 4, Layout ? hi : _mm_srli_epi32(hi, 8));
    }
}

// 8 frames of 32-bit samples to the rings: the top 24 bits right-aligned
// (layout 0), or all 32.
template <ULONG Layout, ULONG Sides>
CONVERT_INLINE void Out32Vector(const UCHAR* client, ULONG* left, ULONG* right) {
    const auto word = [](__m128i x) { return Layout ? x : _mm_srli_epi32(x, 8); };
    if constexpr (Sides == 2) {
        // Frames 0-3, then 4-7, written out: a loop here compiles to branches.
        const auto half = [&](int k) {
            const __m128i a = Load128(client + 32 * k), b = Load128(client + 32 * k + 16);
            Store128(left + 4 * k, word(EvenLanes(a, b)));
            Store128(right + 4 * k, word(OddLanes(a, b)));
        };
        half(0);
        half(1);
    } else {
        Store128(left, word(Load128(client)));
        Store128(left + 4, word(Load128(client + 16)));
    }
}

// 8 frames of the rings to 8-bit samples: bits 16-23 or 24-31 of each word.
template <ULONG Layout, ULONG Sides>
CONVERT_INLINE void In8Vector(UCHAR* client, const ULONG* left, const ULONG* right) {
    // Each sample to 0-255 in its 32-bit lane, then to 16-bit lanes (exact:
    // no value saturates).
    const auto samples = [](const ULONG* words) {
        const __m128i a = Load128(words), b = Load128(words + 4);
        return Layout ? _mm_packs_epi32(_mm_srli_epi32(a, 24), _mm_srli_epi32(b, 24))
                      : _mm_packs_epi32(_mm_srli_epi32(_mm_slli_epi32(a, 8), 24),
                                        _mm_srli_epi32(_mm_slli_epi32(b, 8), 24));
    };
    if constexpr (Sides == 2) {
        Store128(client, FlipBytes(_mm_or_si128(samples(left), _mm_slli_epi16(samples(right), 8))));
    } else {
        const __m128i l = samples(left);
        Store64(client, FlipBytes(_mm_packus_epi16(l, l)));
    }
}

// 8 frames of the rings to 16-bit samples: bits 8-23 or 16-31 of each word.
template <ULONG Layout, ULONG Sides>
CONVERT_INLINE void In16Vector(UCHAR* client, const ULONG* left, const ULONG* right) {
    if constexpr (Sides == 2) {
        // Frames 0-3, then 4-7, written out: a loop here compiles to branches.
        const auto half = [&](int k) {
            const __m128i l = Load128(left + 4 * k), r = Load128(right + 4 * k);
            const __m128i mask = _mm_set1_epi32(int(0xFFFF0000));
            const __m128i frames = Layout ? _mm_or_si128(_mm_srli_epi32(l, 16), _mm_and_si128(r, mask))
                                          : _mm_or_si128(_mm_srli_epi32(_mm_slli_epi32(l, 8), 16),
                                                         _mm_and_si128(_mm_slli_epi32(r, 8), mask));
            Store128(client + 16 * k, frames);
        };
        half(0);
        half(1);
    } else {
        // Sign-extended to 32 bits, the signed pack keeps every value.
        const auto samples = [](__m128i x) {
            return Layout ? _mm_srai_epi32(x, 16) : _mm_srai_epi32(_mm_slli_epi32(x, 8), 16);
        };
        Store128(client, _mm_packs_epi32(samples(Load128(left)), samples(Load128(left + 4))));
    }
}

// 8 frames of the rings to 32-bit samples: the word shifted up by 8
// (layout 0), or the word.
template <ULONG Layout, ULONG Sides>
CONVERT_INLINE void In32Vector(UCHAR* client, const ULONG* left, const ULONG* right) {
    const auto sample = [](__m128i x) { return Layout ? x : _mm_slli_epi32(x, 8); };
    if constexpr (Sides == 2) {
        // Frames 0-3, then 4-7, written out: a loop here compiles to branches.
        const auto half = [&](int k) {
            const __m128i l = sample(Load128(left + 4 * k)), r = sample(Load128(right + 4 * k));
            Store128(client + 32 * k, _mm_unpacklo_epi32(l, r));
            Store128(client + 32 * k + 16, _mm_unpackhi_epi32(l, r));
        };
        half(0);
        half(1);
    } else {
        Store128(client, sample(Load128(left)));
        Store128(client + 16, sample(Load128(left + 4)));
    }
}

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

template <ULONG Layout>
__m128i ToWord24(__m128i samples) {
    return Layout ? _mm_slli_epi32(samples, 8) : samples;
}
template <ULONG Layout>
__m128i FromWord24(__m128i words) {
    return Layout ? _mm_srli_epi32(words, 8) : _mm_and_si128(words, _mm_set1_epi32(0xFFFFFF));
}

// Four words per side, as four groups of four samples in client order.
template <ULONG Sides>
void ClientOrder(const ULONG* left, const ULONG* right, __m128i s[4]) {
    if constexpr (Sides == 2) {
        const __m128i l0 = Load128(left), r0 = Load128(right), l1 = Load128(left + 4), r1 = Load128(right + 4);
        s[0] = _mm_unpacklo_epi32(l0, r0);
        s[1] = _mm_unpackhi_epi32(l0, r0);
        s[2] = _mm_unpacklo_epi32(l1, r1);
        s[3] = _mm_unpackhi_epi32(l1, r1);
    } else {
        s[0] = Load128(left);
        s[1] = Load128(left + 4);
        s[2] = Load128(left + 8);
        s[3] = Load128(left + 12);
    }
}

// Four groups of 12 bytes in bytes 0-11 of their vectors -> 48 client bytes.
inline void StoreGroups24(UCHAR* client, const __m128i g[4]) {
    Store128(client, _mm_or_si128(g[0], _mm_slli_si128(g[1], 12)));
    Store128(client + 16, _mm_or_si128(_mm_srli_si128(g[1], 4), _mm_slli_si128(g[2], 8)));
    Store128(client + 32, _mm_or_si128(_mm_srli_si128(g[2], 8), _mm_slli_si128(g[3], 4)));
}

// 16 samples: 48 client bytes (three vectors) to the rings.
template <ULONG Layout, ULONG Sides>
CONVERT_INLINE void Out24Vector(const UCHAR* client, ULONG* left, ULONG* right) {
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
CONVERT_INLINE void In24Vector(UCHAR* client, const ULONG* left, const ULONG* right) {
    __m128i s[4], g[4];
    ClientOrder<Sides>(left, right, s);
    g[0] = Gather24(FromWord24<Layout>(s[0]));
    g[1] = Gather24(FromWord24<Layout>(s[1]));
    g[2] = Gather24(FromWord24<Layout>(s[2]));
    g[3] = Gather24(FromWord24<Layout>(s[3]));
    StoreGroups24(client, g);
}

#endif

// One block of BlockFrames frames by the path's code.
template <ULONG Direction, ULONG Bytes, ULONG Layout, ULONG Sides, ULONG Path>
CONVERT_INLINE void Block(PUCHAR client, ULONG* left, ULONG* right) {
#if CONVERT_SSE2
    if constexpr (Path != ConvertPathPlain) {
        if constexpr (Direction == DirectionOutput) {
            if constexpr (Bytes == 1) Out8Vector<Layout, Sides>(client, left, right);
            if constexpr (Bytes == 2) Out16Vector<Layout, Sides>(client, left, right);
            if constexpr (Bytes == 3) Out24Vector<Layout, Sides>(client, left, right);
            if constexpr (Bytes == 4) Out32Vector<Layout, Sides>(client, left, right);
        } else {
            if constexpr (Bytes == 1) In8Vector<Layout, Sides>(client, left, right);
            if constexpr (Bytes == 2) In16Vector<Layout, Sides>(client, left, right);
            if constexpr (Bytes == 3) In24Vector<Layout, Sides>(client, left, right);
            if constexpr (Bytes == 4) In32Vector<Layout, Sides>(client, left, right);
        }
        return;
    }
#endif
    if constexpr (Direction == DirectionOutput)
        OutBlock<Bytes, Layout, Sides>(client, left, right);
    else
        InBlock<Bytes, Layout, Sides>(client, left, right);
}

// The frames of a span after its last whole block, one by one. Out of
// line: the compiler vectorises this loop too, with checks of overlap, and
// inline it would keep registers and stack from the block loop that the
// common spans of whole blocks then pay for.
template <ULONG Direction, ULONG Bytes, ULONG Layout, ULONG Sides>
CONVERT_NOINLINE PUCHAR FramesAfterBlocks(ULONG* left, ULONG* right, PUCHAR cursor, size_t frames) {
    constexpr size_t FrameBytes = size_t(Bytes) * Sides;
    for (size_t i = 0; i < frames; ++i, cursor += FrameBytes)
        OneFrame<Direction, Bytes, Layout, Sides>(cursor, left, right, i);
    return cursor;
}

// `frames` frames within one ring span: `left` and `right` point at the
// span on each ring (`right` unused for one side), `cursor` at the client's
// samples. Whole blocks, two at a time, then frame by frame. Returns the
// client cursor past them. The client buffer and the rings never overlap
// (the client's memory is its own, the rings the card's): restrict lets the
// compiler keep them apart.
template <ULONG Direction, ULONG Bytes, ULONG Layout, ULONG Sides, ULONG Path>
CONVERT_INLINE PUCHAR Span(ULONG* __restrict left, ULONG* __restrict right, PUCHAR __restrict cursor, size_t frames) {
    constexpr size_t FrameBytes = size_t(Bytes) * Sides;
    constexpr size_t BlockFrames = ::BlockFrames<Bytes, Sides>;
    for (; frames >= 2 * BlockFrames; frames -= 2 * BlockFrames) {
        Block<Direction, Bytes, Layout, Sides, Path>(cursor, left, right);
        Block<Direction, Bytes, Layout, Sides, Path>(cursor + BlockFrames * FrameBytes, left + BlockFrames,
                                                     right + BlockFrames);
        cursor += 2 * BlockFrames * FrameBytes;
        left += 2 * BlockFrames;
        right += 2 * BlockFrames;
    }
    if (frames >= BlockFrames) {
        Block<Direction, Bytes, Layout, Sides, Path>(cursor, left, right);
        cursor += BlockFrames * FrameBytes;
        left += BlockFrames;
        right += BlockFrames;
        frames -= BlockFrames;
    }
    return frames ? FramesAfterBlocks<Direction, Bytes, Layout, Sides>(left, right, cursor, frames) : cursor;
}

#if CONVERT_SSE2
// ---- the SSSE3 path: byte shuffles for 3-byte samples and 8-bit input ----

// Byte k of a shuffle's result is byte mask[k] of its source, 0 where the
// mask byte is -1.
inline __m128i Bytes16(const signed char (&m)[16]) {
    return _mm_setr_epi8(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8], m[9], m[10], m[11], m[12], m[13], m[14],
                         m[15]);
}

// The shuffles of one block: mask[to][from] picks the bytes of result
// vector `to` out of source vector `from`. Word vectors are (left, right,
// left + 4, right + 4) for two sides, (left, left + 4, ...) for one; client
// vectors are the block's client bytes in 16-byte steps. A sample's bytes
// lie in word bytes 0-2 (layout 0) or 1-3 (layout 1) for 3-byte samples,
// in byte 2 or 3 for 8-bit ones.
struct ShuffleMasks {
    signed char mask[4][4][16];
    bool used[4][4];
};

template <ULONG Direction, ULONG Bytes, ULONG Layout, ULONG Sides>
constexpr ShuffleMasks MakeShuffleMasks() {
    ShuffleMasks t{};
    for (auto& to : t.mask)
        for (auto& from : to)
            for (signed char& byte : from) byte = -1;
    constexpr size_t FrameBytes = size_t(Bytes) * Sides;
    constexpr size_t First = Layout ? 4 - Bytes : 3 - Bytes;
    for (size_t p = 0; p < BlockFrames<Bytes, Sides> * FrameBytes; ++p) {
        const size_t frame = p / FrameBytes, side = p % FrameBytes / Bytes;
        const size_t word_vector = frame / 4 * Sides + side, word_byte = 4 * (frame % 4) + First + p % Bytes;
        const size_t client_vector = p / 16, client_byte = p % 16;
        if (Direction == DirectionOutput) {
            t.mask[word_vector][client_vector][word_byte] = static_cast<signed char>(client_byte);
            t.used[word_vector][client_vector] = true;
        } else {
            t.mask[client_vector][word_vector][client_byte] = static_cast<signed char>(word_byte);
            t.used[client_vector][word_vector] = true;
        }
    }
    return t;
}

template <ULONG Direction, ULONG Bytes, ULONG Layout, ULONG Sides>
struct Shuffles {
    static constexpr ShuffleMasks masks = MakeShuffleMasks<Direction, Bytes, Layout, Sides>();
};

// Result vector `To`: the bytes each source vector gives it, or'ed.
template <ULONG Direction, ULONG Bytes, ULONG Layout, ULONG Sides, int To, int From>
CONVERT_SSSE3 CONVERT_INLINE __m128i Part(const __m128i* from) {
    constexpr const ShuffleMasks& t = Shuffles<Direction, Bytes, Layout, Sides>::masks;
    if constexpr (t.used[To][From])
        return _mm_shuffle_epi8(from[From], Bytes16(t.mask[To][From]));
    else
        return _mm_setzero_si128();
}
template <ULONG Direction, ULONG Bytes, ULONG Layout, ULONG Sides, int To>
CONVERT_SSSE3 CONVERT_INLINE __m128i Gather(const __m128i* from) {
    return _mm_or_si128(_mm_or_si128(Part<Direction, Bytes, Layout, Sides, To, 0>(from),
                                     Part<Direction, Bytes, Layout, Sides, To, 1>(from)),
                        _mm_or_si128(Part<Direction, Bytes, Layout, Sides, To, 2>(from),
                                     Part<Direction, Bytes, Layout, Sides, To, 3>(from)));
}

// Word vector k of a block.
template <ULONG Sides>
inline ULONG* WordVector(ULONG* left, ULONG* right, int k) {
    return Sides == 2 ? (k % 2 ? right : left) + 4 * (k / 2) : left + 4 * k;
}

// 16 3-byte samples: 48 client bytes to four word vectors.
template <ULONG Layout, ULONG Sides>
CONVERT_SSSE3 CONVERT_INLINE void Out24Shuffle(const UCHAR* client, ULONG* left, ULONG* right) {
    const __m128i from[4] = {Load128(client), Load128(client + 16), Load128(client + 32), _mm_setzero_si128()};
    Store128(WordVector<Sides>(left, right, 0), Gather<DirectionOutput, 3, Layout, Sides, 0>(from));
    Store128(WordVector<Sides>(left, right, 1), Gather<DirectionOutput, 3, Layout, Sides, 1>(from));
    Store128(WordVector<Sides>(left, right, 2), Gather<DirectionOutput, 3, Layout, Sides, 2>(from));
    Store128(WordVector<Sides>(left, right, 3), Gather<DirectionOutput, 3, Layout, Sides, 3>(from));
}

// One block of 3-byte or 8-bit samples: the word vectors to client bytes.
template <ULONG Bytes, ULONG Layout, ULONG Sides>
CONVERT_SSSE3 CONVERT_INLINE void InShuffle(UCHAR* client, ULONG* left, ULONG* right) {
    constexpr int WordVectors = int(BlockFrames<Bytes, Sides> * Sides / 4);
    __m128i from[4] = {};
    from[0] = Load128(WordVector<Sides>(left, right, 0));
    from[1] = Load128(WordVector<Sides>(left, right, 1));
    if constexpr (WordVectors == 4) {
        from[2] = Load128(WordVector<Sides>(left, right, 2));
        from[3] = Load128(WordVector<Sides>(left, right, 3));
    }
    if constexpr (Bytes == 3) {
        Store128(client, Gather<DirectionInput, 3, Layout, Sides, 0>(from));
        Store128(client + 16, Gather<DirectionInput, 3, Layout, Sides, 1>(from));
        Store128(client + 32, Gather<DirectionInput, 3, Layout, Sides, 2>(from));
    } else if constexpr (Sides == 2) {
        Store128(client, FlipBytes(Gather<DirectionInput, 1, Layout, 2, 0>(from)));
    } else {
        Store64(client, FlipBytes(Gather<DirectionInput, 1, Layout, 1, 0>(from)));
    }
}

// Whether the SSSE3 path has shuffles of its own for the converter.
template <ULONG Direction, ULONG Bytes>
constexpr bool Shuffled = Bytes == 3 || (Bytes == 1 && Direction == DirectionInput);

// The SSSE3 path's spans: compiled for SSSE3 as a whole, so that the
// shuffles stay inline.
template <ULONG Direction, ULONG Bytes, ULONG Layout, ULONG Sides>
CONVERT_SSSE3 PUCHAR SpanShuffle(ULONG* __restrict left, ULONG* __restrict right, PUCHAR __restrict cursor,
                                 size_t frames) {
    constexpr size_t FrameBytes = size_t(Bytes) * Sides;
    constexpr size_t BlockFrames = ::BlockFrames<Bytes, Sides>;
    for (; frames >= BlockFrames; frames -= BlockFrames) {
        if constexpr (Direction == DirectionOutput)
            Out24Shuffle<Layout, Sides>(cursor, left, right);
        else
            InShuffle<Bytes, Layout, Sides>(cursor, left, right);
        cursor += BlockFrames * FrameBytes;
        left += BlockFrames;
        right += BlockFrames;
    }
    return frames ? FramesAfterBlocks<Direction, Bytes, Layout, Sides>(left, right, cursor, frames) : cursor;
}
#endif
#if CONVERT_AVX2_CODE
// ---- the AVX2 path: 32-byte registers for both sides of a pair ----
//
// AVX registers are extended state: this code runs only inside a
// conversion batch that saved it (ConvertInBatch). One side's blocks take
// the SSSE3 and SSE2 code, compiled here with the VEX encoding.

CONVERT_AVX2 inline __m256i Load256(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
CONVERT_AVX2 inline void Store256(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
CONVERT_AVX2 inline __m256i Splat(ULONG x) { return _mm256_set1_epi32(int(x)); }

// 8 frames of 8-bit samples: a frame per 32-bit lane, left in bits 0-7.
template <ULONG Layout>
CONVERT_AVX2 CONVERT_INLINE void Out8Wide(const UCHAR* client, ULONG* left, ULONG* right) {
    const __m256i x = _mm256_cvtepu16_epi32(FlipBytes(Load128(client)));
    Store256(left, Layout ? _mm256_slli_epi32(x, 24) : _mm256_slli_epi32(_mm256_and_si256(x, Splat(0xFF)), 16));
    Store256(right, Layout ? _mm256_and_si256(_mm256_slli_epi32(x, 16), Splat(0xFF000000))
                           : _mm256_and_si256(_mm256_slli_epi32(x, 8), Splat(0x00FF0000)));
}

// 8 frames of 16-bit samples: a frame per 32-bit lane, left in bits 0-15.
template <ULONG Layout>
CONVERT_AVX2 CONVERT_INLINE void Out16Wide(const UCHAR* client, ULONG* left, ULONG* right) {
    const __m256i x = Load256(client);
    Store256(left, Layout ? _mm256_slli_epi32(x, 16) : _mm256_srli_epi32(_mm256_slli_epi32(x, 16), 8));
    Store256(right, Layout ? _mm256_and_si256(x, Splat(0xFFFF0000))
                           : _mm256_and_si256(_mm256_srli_epi32(x, 8), Splat(0x00FFFF00)));
}

// 8 frames of 32-bit samples: the even lanes are the left side.
template <ULONG Layout>
CONVERT_AVX2 CONVERT_INLINE void Out32Wide(const UCHAR* client, ULONG* left, ULONG* right) {
    const __m256 a = _mm256_castsi256_ps(Load256(client)), b = _mm256_castsi256_ps(Load256(client + 32));
    // Lanes (l0 l1 l4 l5 | l2 l3 l6 l7), then the middle quarters swapped.
    const __m256i l = _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
                                               _MM_SHUFFLE(3, 1, 2, 0));
    const __m256i r = _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))),
                                               _MM_SHUFFLE(3, 1, 2, 0));
    Store256(left, Layout ? l : _mm256_srli_epi32(l, 8));
    Store256(right, Layout ? r : _mm256_srli_epi32(r, 8));
}

// Byte shuffle of 12 client bytes (four 3-byte samples, left and right
// alternating) at byte `from` of a 16-byte half into words (l, l, r, r):
// bytes 0-2 (layout 0) or 1-3 (layout 1).
template <ULONG Layout>
constexpr signed char SpreadByte(int from, int byte) {
    const int word = byte / 4, in_word = byte % 4;
    const int sample = word < 2 ? 2 * word : 2 * (word - 2) + 1;  // words l0 l1 r0 r1 take samples 0 2 1 3
    const int first = Layout ? 1 : 0;
    if (in_word < first || in_word >= first + 3) return -1;
    return static_cast<signed char>(from + 3 * sample + in_word - first);
}

template <ULONG Layout>
CONVERT_AVX2 inline __m256i SpreadMask(int from_high) {
    return _mm256_setr_epi8(
        SpreadByte<Layout>(0, 0), SpreadByte<Layout>(0, 1), SpreadByte<Layout>(0, 2), SpreadByte<Layout>(0, 3),
        SpreadByte<Layout>(0, 4), SpreadByte<Layout>(0, 5), SpreadByte<Layout>(0, 6), SpreadByte<Layout>(0, 7),
        SpreadByte<Layout>(0, 8), SpreadByte<Layout>(0, 9), SpreadByte<Layout>(0, 10), SpreadByte<Layout>(0, 11),
        SpreadByte<Layout>(0, 12), SpreadByte<Layout>(0, 13), SpreadByte<Layout>(0, 14), SpreadByte<Layout>(0, 15),
        SpreadByte<Layout>(from_high, 0), SpreadByte<Layout>(from_high, 1), SpreadByte<Layout>(from_high, 2),
        SpreadByte<Layout>(from_high, 3), SpreadByte<Layout>(from_high, 4), SpreadByte<Layout>(from_high, 5),
        SpreadByte<Layout>(from_high, 6), SpreadByte<Layout>(from_high, 7), SpreadByte<Layout>(from_high, 8),
        SpreadByte<Layout>(from_high, 9), SpreadByte<Layout>(from_high, 10), SpreadByte<Layout>(from_high, 11),
        SpreadByte<Layout>(from_high, 12), SpreadByte<Layout>(from_high, 13), SpreadByte<Layout>(from_high, 14),
        SpreadByte<Layout>(from_high, 15));
}

CONVERT_AVX2 inline __m256i TwoHalves(const UCHAR* low, const UCHAR* high) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(Load128(low)), Load128(high), 1);
}

// 8 frames of 3-byte samples (48 bytes): frames 0-1 and 4-5 in one
// register, 2-3 and 6-7 in the other, each as words (l, l, r, r) per half;
// the last half is read from byte 32 so no load passes the block's end.
template <ULONG Layout>
CONVERT_AVX2 CONVERT_INLINE void Out24Wide(const UCHAR* client, ULONG* left, ULONG* right) {
    const __m256i a = _mm256_shuffle_epi8(TwoHalves(client, client + 24), SpreadMask<Layout>(0));
    const __m256i b = _mm256_shuffle_epi8(TwoHalves(client + 12, client + 32), SpreadMask<Layout>(4));
    Store256(left, _mm256_unpacklo_epi64(a, b));
    Store256(right, _mm256_unpackhi_epi64(a, b));
}

// 8 frames of 8-bit samples from the rings: a frame per 16-bit value, then packed.
template <ULONG Layout>
CONVERT_AVX2 CONVERT_INLINE void In8Wide(UCHAR* client, const ULONG* left, const ULONG* right) {
    const __m256i l = Load256(left), r = Load256(right);
    const __m256i frames =
        Layout ? _mm256_or_si256(_mm256_srli_epi32(l, 24), _mm256_and_si256(_mm256_srli_epi32(r, 16), Splat(0xFF00)))
               : _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(l, 16), Splat(0xFF)),
                                 _mm256_and_si256(_mm256_srli_epi32(r, 8), Splat(0xFF00)));
    // The pack works per half: quarters 0 and 2 hold the eight frames.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(frames, frames), _MM_SHUFFLE(3, 1, 2, 0));
    Store128(client, FlipBytes(_mm256_castsi256_si128(packed)));
}

template <ULONG Layout>
CONVERT_AVX2 CONVERT_INLINE void In16Wide(UCHAR* client, const ULONG* left, const ULONG* right) {
    const __m256i l = Load256(left), r = Load256(right);
    Store256(client, Layout ? _mm256_or_si256(_mm256_srli_epi32(l, 16), _mm256_and_si256(r, Splat(0xFFFF0000)))
                            : _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(l, 8), Splat(0xFFFF)),
                                              _mm256_and_si256(_mm256_slli_epi32(r, 8), Splat(0xFFFF0000))));
}

template <ULONG Layout>
CONVERT_AVX2 CONVERT_INLINE void In32Wide(UCHAR* client, const ULONG* left, const ULONG* right) {
    // (A lambda would not take the function's target.)
    const __m256i l = Layout ? Load256(left) : _mm256_slli_epi32(Load256(left), 8);
    const __m256i r = Layout ? Load256(right) : _mm256_slli_epi32(Load256(right), 8);
    // Frames (0 1 | 4 5) and (2 3 | 6 7), then their halves in order.
    const __m256i lo = _mm256_unpacklo_epi32(l, r), hi = _mm256_unpackhi_epi32(l, r);
    Store256(client, _mm256_permute2x128_si256(lo, hi, 0x20));
    Store256(client + 32, _mm256_permute2x128_si256(lo, hi, 0x31));
}

// Byte shuffle of words (l, l, r, r) into their four 3-byte samples in
// client order in bytes 0-11; bytes 12-15 zero.
template <ULONG Layout>
constexpr signed char GatherByte(int byte) {
    if (byte >= 12) return -1;
    const int sample = byte / 3, in_sample = byte % 3;
    const int word = sample % 2 ? 2 + sample / 2 : sample / 2;  // samples l0 r0 l1 r1 from words 0 2 1 3
    return static_cast<signed char>(4 * word + (Layout ? 1 : 0) + in_sample);
}

template <ULONG Layout>
CONVERT_AVX2 inline __m256i GatherMask() {
    return _mm256_setr_epi8(GatherByte<Layout>(0), GatherByte<Layout>(1), GatherByte<Layout>(2), GatherByte<Layout>(3),
                            GatherByte<Layout>(4), GatherByte<Layout>(5), GatherByte<Layout>(6), GatherByte<Layout>(7),
                            GatherByte<Layout>(8), GatherByte<Layout>(9), GatherByte<Layout>(10),
                            GatherByte<Layout>(11), -1, -1, -1, -1, GatherByte<Layout>(0), GatherByte<Layout>(1),
                            GatherByte<Layout>(2), GatherByte<Layout>(3), GatherByte<Layout>(4), GatherByte<Layout>(5),
                            GatherByte<Layout>(6), GatherByte<Layout>(7), GatherByte<Layout>(8), GatherByte<Layout>(9),
                            GatherByte<Layout>(10), GatherByte<Layout>(11), -1, -1, -1, -1);
}

// 8 frames of the rings to 3-byte samples: frames 0-1 and 4-5 from the
// words' low quarters, 2-3 and 6-7 from the high ones, each 12 bytes. With
// `Spill` the four groups go out as four 16-byte stores 12 bytes apart, in
// address order, each covering the previous one's 4 spare bytes, and the
// last putting 4 spare bytes past the block: only where later frames of
// the same run overwrite them. Without, they are put together in 48 bytes.
template <ULONG Layout, bool Spill>
CONVERT_AVX2 CONVERT_INLINE void In24Wide(UCHAR* client, const ULONG* left, const ULONG* right) {
    const __m256i l = Load256(left), r = Load256(right);
    const __m256i a = _mm256_shuffle_epi8(_mm256_unpacklo_epi64(l, r), GatherMask<Layout>());
    const __m256i b = _mm256_shuffle_epi8(_mm256_unpackhi_epi64(l, r), GatherMask<Layout>());
    const __m128i g[4] = {_mm256_castsi256_si128(a), _mm256_castsi256_si128(b), _mm256_extracti128_si256(a, 1),
                          _mm256_extracti128_si256(b, 1)};
    if constexpr (Spill) {
        Store128(client, g[0]);
        Store128(client + 12, g[1]);
        Store128(client + 24, g[2]);
        Store128(client + 36, g[3]);
    } else {
        StoreGroups24(client, g);
    }
}

// One block; `Followed`: more frames of the run come after it.
template <ULONG Direction, ULONG Bytes, ULONG Layout, bool Followed = false>
CONVERT_AVX2 CONVERT_INLINE void WideBlock(PUCHAR client, ULONG* left, ULONG* right) {
    if constexpr (Direction == DirectionOutput) {
        if constexpr (Bytes == 1) Out8Wide<Layout>(client, left, right);
        if constexpr (Bytes == 2) Out16Wide<Layout>(client, left, right);
        if constexpr (Bytes == 3) Out24Wide<Layout>(client, left, right);
        if constexpr (Bytes == 4) Out32Wide<Layout>(client, left, right);
    } else {
        if constexpr (Bytes == 1) In8Wide<Layout>(client, left, right);
        if constexpr (Bytes == 2) In16Wide<Layout>(client, left, right);
        if constexpr (Bytes == 3) In24Wide<Layout, Followed>(client, left, right);
        if constexpr (Bytes == 4) In32Wide<Layout>(client, left, right);
    }
}

// The AVX2 path's spans, compiled for AVX2 as a whole.
template <ULONG Direction, ULONG Bytes, ULONG Layout, ULONG Sides>
CONVERT_AVX2 CONVERT_INLINE PUCHAR SpanWide(ULONG* __restrict left, ULONG* __restrict right, PUCHAR __restrict cursor,
                                            size_t frames) {
    if constexpr (Sides == 1) {
        if constexpr (Shuffled<Direction, Bytes>)
            return SpanShuffle<Direction, Bytes, Layout, 1>(left, right, cursor, frames);
        else
            return Span<Direction, Bytes, Layout, 1, ConvertPathSse2>(left, right, cursor, frames);
    } else {
        constexpr size_t FrameBytes = size_t(Bytes) * 2;
        constexpr size_t BlockFrames = ::BlockFrames<Bytes, 2>;
        static_assert(BlockFrames == 8);
        // While a third block follows, both blocks of a step are followed.
        for (; frames > 2 * BlockFrames; frames -= 2 * BlockFrames) {
            WideBlock<Direction, Bytes, Layout, true>(cursor, left, right);
            WideBlock<Direction, Bytes, Layout, true>(cursor + BlockFrames * FrameBytes, left + BlockFrames,
                                                      right + BlockFrames);
            cursor += 2 * BlockFrames * FrameBytes;
            left += 2 * BlockFrames;
            right += 2 * BlockFrames;
        }
        if (frames == 2 * BlockFrames) {
            WideBlock<Direction, Bytes, Layout, true>(cursor, left, right);
            WideBlock<Direction, Bytes, Layout>(cursor + BlockFrames * FrameBytes, left + BlockFrames,
                                                right + BlockFrames);
            return cursor + 2 * BlockFrames * FrameBytes;
        }
        if (frames >= BlockFrames) {
            if (frames > BlockFrames)
                WideBlock<Direction, Bytes, Layout, true>(cursor, left, right);
            else
                WideBlock<Direction, Bytes, Layout>(cursor, left, right);
            cursor += BlockFrames * FrameBytes;
            left += BlockFrames;
            right += BlockFrames;
            frames -= BlockFrames;
        }
        return frames ? FramesAfterBlocks<Direction, Bytes, Layout, 2>(left, right, cursor, frames) : cursor;
    }
}
#endif

// Splits `frames` (at least 1) frames from ring word `offset` (below
// `length`) into runs that end at the ring end, calls run_of(from, run) for
// each, and returns the offset past them, wrapped. A deferred pass copies
// half a ring: one run, which ends at the ring end every other pass; that
// case goes straight through without a branch that alternates between
// passes (a mispredicted branch costs about as much as 64 frames' copy).
template <class RunOf>
CONVERT_INLINE ULONG Runs(ULONG length, ULONG offset, ULONG frames, RunOf&& run_of) {
    if (frames <= length - offset) {
        run_of(offset, frames);
        const ULONG past = offset + frames;
        return past == length ? 0 : past;
    }
    do {
        const ULONG room = length - offset;
        const ULONG run = frames < room ? frames : room;
        run_of(offset, run);
        offset = run == room ? 0 : offset + run;
        frames -= run;
    } while (frames);
    return offset;
}

// `frames` (at least 1) frames from ring word `offset` (below `length`)
// on: runs up to the ring end, then on from its start. More frames than a
// ring holds overwrite it, so the client cursor keeps pace with the
// hardware. Client frames lie `stride` bytes apart, the pair's samples
// `at` bytes into each; a stride of the pair's own frame (at 0) is the
// block path, any other goes frame by frame. Returns the offset past them,
// wrapped.
template <ULONG Direction, ULONG Bytes, ULONG Layout, ULONG Sides, ULONG Path>
ULONG Move(PULONG ring, ULONG length, ULONG offset, PUCHAR* client_cursor, ULONG frames, size_t stride, ULONG at) {
    constexpr size_t FrameBytes = size_t(Bytes) * Sides;
    PUCHAR cursor = *client_cursor + at;
    const auto run_of = [&](ULONG from, ULONG run) {
        PULONG left = ring + from;
        PULONG right = Sides == 2 ? left + length : left;
        if (stride != FrameBytes) {
            for (size_t i = 0; i < run; ++i, cursor += stride)
                OneFrame<Direction, Bytes, Layout, Sides>(cursor, left, right, i);
        } else
#if CONVERT_SSE2
            if constexpr (Path == ConvertPathSsse3 && Shuffled<Direction, Bytes>)
            cursor = SpanShuffle<Direction, Bytes, Layout, Sides>(left, right, cursor, run);
        else
#endif
            cursor = Span<Direction, Bytes, Layout, Sides, Path>(left, right, cursor, run);
    };
    offset = Runs(length, offset, frames, run_of);
    *client_cursor = cursor - at;
    return offset;
}

// The path every converter takes, and the one its plain entry takes when
// that path needs the extended state saved: set at driver entry (and by
// tests) while no converter runs, then only read.
#if CONVERT_SSE2
ULONG g_Path = ConvertPathSse2;
ULONG g_UnsavedPath = ConvertPathSse2;
#else
ULONG g_Path = ConvertPathPlain;
ULONG g_UnsavedPath = ConvertPathPlain;
#endif

template <ULONG Direction, ULONG Bytes, ULONG Layout, ULONG Path>
ULONG MoveSides(Channel* channel, PULONG ring, ULONG length, ULONG offset, PUCHAR* client_cursor, ULONG frames) {
    const size_t stride = ChannelClientFrameBytes(channel);
    const ULONG at = channel->ClientOffset;
    return ChannelClientSides(channel) == 2
               ? Move<Direction, Bytes, Layout, 2, Path>(ring, length, offset, client_cursor, frames, stride, at)
               : Move<Direction, Bytes, Layout, 1, Path>(ring, length, offset, client_cursor, frames, stride, at);
}

template <ULONG Direction, ULONG Bytes, ULONG Layout>
void ConvertBy(Channel* channel, PUCHAR* client_cursor, ULONG frames, ULONG path) {
    channel->Pending -= LONG(frames);
    PULONG ring = channel->RingAddress;
    const ULONG length = ChannelRingLength(channel);
    if (!ring || length == 0 || frames == 0) return;
    // The ring pointer is the truth; a pointer outside the ring restarts it.
    ULONG offset = 0;
    if (channel->RingPointer >= ring) offset = ULONG(channel->RingPointer - ring);
    if (offset >= length) offset = 0;
    switch (path) {
#if CONVERT_SSE2
    case ConvertPathSsse3:
        offset =
            MoveSides<Direction, Bytes, Layout, ConvertPathSsse3>(channel, ring, length, offset, client_cursor, frames);
        break;
    case ConvertPathSse2:
        offset =
            MoveSides<Direction, Bytes, Layout, ConvertPathSse2>(channel, ring, length, offset, client_cursor, frames);
        break;
#endif
    default:
        offset =
            MoveSides<Direction, Bytes, Layout, ConvertPathPlain>(channel, ring, length, offset, client_cursor, frames);
        break;
    }
    channel->RingPointer = ring + offset;
    channel->ToRingEnd = length - offset;
}

// The converter: the path in use, unless that needs the extended state.
template <ULONG Direction, ULONG Bytes, ULONG Layout>
void Convert(Channel* channel, PUCHAR* client_cursor, ULONG frames) {
    ConvertBy<Direction, Bytes, Layout>(channel, client_cursor, frames, g_UnsavedPath);
}

#if CONVERT_AVX2_CODE
// The AVX2 path's runs: as Move, compiled for AVX2 as a whole so the spans
// stay inline.
template <ULONG Direction, ULONG Bytes, ULONG Layout, ULONG Sides>
CONVERT_AVX2 CONVERT_INLINE ULONG MoveWide(PULONG ring, ULONG length, ULONG offset, PUCHAR* client_cursor, ULONG frames,
                                           size_t stride, ULONG at) {
    constexpr size_t FrameBytes = size_t(Bytes) * Sides;
    PUCHAR cursor = *client_cursor + at;
    const auto run_of = [&](ULONG from, ULONG run) CONVERT_AVX2 {
        PULONG left = ring + from;
        PULONG right = Sides == 2 ? left + length : left;
        if (stride != FrameBytes) {
            for (size_t i = 0; i < run; ++i, cursor += stride)
                OneFrame<Direction, Bytes, Layout, Sides>(cursor, left, right, i);
        } else {
            cursor = SpanWide<Direction, Bytes, Layout, Sides>(left, right, cursor, run);
        }
    };
    offset = Runs(length, offset, frames, run_of);
    *client_cursor = cursor - at;
    return offset;
}
#endif

#if CONVERT_AVX2_CODE
// Any run of a batch that holds the AVX state saved: both sides or one,
// any client frame layout, across the ring end.
template <ULONG Direction, ULONG Bytes, ULONG Layout>
CONVERT_AVX2 CONVERT_NOINLINE void ConvertExtendedAny(Channel* channel, PUCHAR* client_cursor, ULONG frames,
                                                      PULONG ring, ULONG length, ULONG offset) {
    const size_t stride = ChannelClientFrameBytes(channel);
    const ULONG at = channel->ClientOffset;
    offset = ChannelClientSides(channel) == 2
                 ? MoveWide<Direction, Bytes, Layout, 2>(ring, length, offset, client_cursor, frames, stride, at)
                 : MoveWide<Direction, Bytes, Layout, 1>(ring, length, offset, client_cursor, frames, stride, at);
    channel->RingPointer = ring + offset;
    channel->ToRingEnd = length - offset;
}
#endif

// Its twin for a batch that holds the AVX state saved. A deferred pass
// moves half a ring of a stereo pair whose client frames hold just the
// pair: one block span, straight through, with nothing kept across it but
// the channel; any other call takes the general runs out of line, so this
// common one pays no set-up for them (about a third of a 128-frame copy).
template <ULONG Direction, ULONG Bytes, ULONG Layout>
#if CONVERT_AVX2_CODE
CONVERT_AVX2
#endif
    void
    ConvertExtended(Channel* channel, PUCHAR* client_cursor, ULONG frames) {
#if CONVERT_AVX2_CODE
    channel->Pending -= LONG(frames);
    PULONG ring = channel->RingAddress;
    const ULONG length = ChannelRingLength(channel);
    if (!ring || length == 0 || frames == 0) return;
    ULONG offset = 0;
    if (channel->RingPointer >= ring) offset = ULONG(channel->RingPointer - ring);
    if (offset >= length) offset = 0;
    if (frames > length - offset || ChannelClientFrameBytes(channel) != 2 * Bytes || ChannelClientSides(channel) != 2)
        [[unlikely]] {
        ConvertExtendedAny<Direction, Bytes, Layout>(channel, client_cursor, frames, ring, length, offset);
        return;
    }
    const ULONG at = channel->ClientOffset;
    PULONG left = ring + offset;
    *client_cursor = SpanWide<Direction, Bytes, Layout, 2>(left, left + length, *client_cursor + at, frames) - at;
    offset += frames;
    if (offset == length) offset = 0;
    channel->RingPointer = ring + offset;
    channel->ToRingEnd = length - offset;
#else
    ConvertBy<Direction, Bytes, Layout>(channel, client_cursor, frames, g_UnsavedPath);
#endif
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

template <ULONG Direction, ULONG Layout>
constexpr ChannelConverter ExtendedRow[4] = {
    ConvertExtended<Direction, 1, Layout>, ConvertExtended<Direction, 2, Layout>, ConvertExtended<Direction, 3, Layout>,
    ConvertExtended<Direction, 4, Layout>};
constexpr const ChannelConverter* ExtendedConverters[2][2] = {
    {ExtendedRow<DirectionInput, 0>, ExtendedRow<DirectionInput, 1>},
    {ExtendedRow<DirectionOutput, 0>, ExtendedRow<DirectionOutput, 1>},
};

bool PathPresent(ULONG path) {
    switch (path) {
    case ConvertPathPlain: return true;
#if CONVERT_SSE2
    case ConvertPathSse2: return true;
    case ConvertPathSsse3: return ExIsProcessorFeaturePresent(PF_SSSE3_INSTRUCTIONS_AVAILABLE) != FALSE;
#endif
#if CONVERT_AVX2_CODE
    case ConvertPathAvx2:
        // The instructions, and the system's saving of the registers' state.
        return ExIsProcessorFeaturePresent(PF_AVX2_INSTRUCTIONS_AVAILABLE) &&
               (RtlGetEnabledExtendedFeatures(XSTATE_MASK_AVX) & XSTATE_MASK_AVX) != 0;
#endif
    default: return false;
    }
}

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

void ConvertChoosePath() {
    for (ULONG path = ConvertPathCount; path-- > ConvertPathPlain;)
        if (ConvertUsePath(path)) return;
}

ULONG ConvertUsePath(ULONG path) {
    if (!PathPresent(path)) return 0;
    g_Path = path;
    g_UnsavedPath = path;
    if (path == ConvertPathAvx2) g_UnsavedPath = PathPresent(ConvertPathSsse3) ? ConvertPathSsse3 : ConvertPathSse2;
    return 1;
}

ULONG ConvertPathInUse() { return g_Path; }

void ConvertInBatchUnsaved(ConvertBatch* batch, Channel* channel, PUCHAR* client_cursor, ULONG frames) {
    if (batch && g_Path == ConvertPathAvx2 && channel->ExtendedConverter) {
        if (!batch->Tried) {
            // Once per batch; a batch whose save failed keeps to the other paths.
            batch->Tried = 1;
            batch->Saved = NT_SUCCESS(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &batch->State)) ? 1 : 0;
        }
        if (batch->Saved) {
            channel->ExtendedConverter(channel, client_cursor, frames);
            return;
        }
    }
    channel->Converter(channel, client_cursor, frames);
}

void ConvertBatchEnd(ConvertBatch* batch) {
    if (!batch) return;
    if (batch->Saved) KeRestoreExtendedProcessorState(&batch->State);
    batch->Tried = 0;
    batch->Saved = 0;
}

ULONG ChannelSelectConverter(Channel* channel, const ChannelOpenRequest* request) {
    if (!channel) return 0;
    channel->Converter = nullptr;
    channel->ExtendedConverter = nullptr;
    if (!request || !channel->Group || channel->Direction > DirectionOutput) return 0;
    const ULONG layout = channel->Group->Format.SampleLayout;
    const ULONG bytes = request->BytesPerSample;
    if (layout > 1 || bytes < 1 || bytes > 4) return 0;
    channel->BytesPerSample = bytes;
    channel->Converter = Converters[channel->Direction][layout][bytes - 1];
    channel->ExtendedConverter = ExtendedConverters[channel->Direction][layout][bytes - 1];
    return 1;
}
