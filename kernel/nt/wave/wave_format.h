#pragma once
// Pin formats of the wave filters: the wave format a client's KSDATAFORMAT
// carries, read only within the size the client sent, and the format words
// a stream is opened with.
#include "ksmedia.h"

// What the format check hands a stream: {Tag (1 PCM, 0x92 the AC-3 subtype),
// Channels, SampleRate, BytesPerSample (block align / channels), BlockAlign,
// two zero words}.
struct StreamFormatInfo {
    ULONG Tag;
    ULONG Channels;
    ULONG SampleRate;
    ULONG BytesPerSample;
    ULONG BlockAlign;
    ULONG Reserved[2];
};
static_assert(sizeof(StreamFormatInfo) == 28);
static_assert(offsetof(StreamFormatInfo, BlockAlign) == 16);

// Bytes between the KSDATAFORMAT header and the wave format of a DirectSound
// specifier (its buffer description's flags and control).
constexpr ULONG DsoundDescriptionBytes = 8;

// The wave format of an audio pin format (major type audio, subtype PCM or
// the AC-3 subtype, specifier WAVEFORMATEX or DirectSound), or null. The
// client's FormatSize must cover the header and the wave format: 64 + 18
// (+ 8 with the DirectSound specifier), and 64 + 40 (+ 8) when the wave
// format says it is extensible.
const WAVEFORMATEX* PinWaveFormat(const KSDATAFORMAT* format);

// The format words of a pin format: its wave format's channels, rate and
// block align; false for a format PinWaveFormat refuses and for 0 channels
// or a block align of 0 (no sample width can be had from them).
bool ParseStreamFormat(const KSDATAFORMAT* format, StreamFormatInfo* info);

// Speaker mask of `channels` channels: front centre for one, front left and
// right for two, none (direct out) otherwise.
ULONG SpeakerMask(ULONG channels);

// The mask with the `channels` low bits set; 0 (direct out) for 32 and more
// channels, which a 32-bit mask cannot name.
ULONG LowBitsMask(ULONG channels);
