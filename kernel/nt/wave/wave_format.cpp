/*
 * Reads the wave format out of a client's pin format and turns it into the words a stream is
 * opened with. ParseStreamFormat relies on PinWaveFormat for the type and size checks, then
 * derives the sample width. The mask helpers stand apart and work from a channel count alone.
 */
#include "nt/wave/wave_format.h"

const WAVEFORMATEX* PinWaveFormat(const KSDATAFORMAT* format) {
    if (!format || format->FormatSize < sizeof(KSDATAFORMAT)) return nullptr;
    if (format->MajorFormat != KSDATAFORMAT_TYPE_AUDIO) return nullptr;
    if (format->SubFormat != KSDATAFORMAT_SUBTYPE_PCM && format->SubFormat != KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF)
        return nullptr;
    ULONG offset = sizeof(KSDATAFORMAT);
    if (format->Specifier == KSDATAFORMAT_SPECIFIER_DSOUND)
        offset += DsoundDescriptionBytes;
    else if (format->Specifier != KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)
        return nullptr;
    if (format->FormatSize < offset + sizeof(WAVEFORMATEX)) return nullptr;
    const auto* wave = reinterpret_cast<const WAVEFORMATEX*>(reinterpret_cast<const UCHAR*>(format) + offset);
    // The tag can be read only because the check above covered the basic structure; the extensible
    // one needs 22 bytes more.
    if (wave->wFormatTag == WAVE_FORMAT_EXTENSIBLE && format->FormatSize < offset + sizeof(WAVEFORMATEXTENSIBLE))
        return nullptr;
    return wave;
}

bool ParseStreamFormat(const KSDATAFORMAT* format, StreamFormatInfo* info) {
    const WAVEFORMATEX* wave = PinWaveFormat(format);
    if (!wave || !info || wave->nChannels == 0 || wave->nBlockAlign == 0) return false;
    *info = {};
    info->Tag = format->SubFormat == KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF ? 0x92 : 1;
    info->Channels = wave->nChannels;
    info->SampleRate = wave->nSamplesPerSec;
    info->BlockAlign = wave->nBlockAlign;
    info->BytesPerSample = info->BlockAlign / info->Channels;
    return true;
}

ULONG SpeakerMask(ULONG channels) {
    if (channels == 1) return 4;
    if (channels == 2) return 3;
    return 0;
}

ULONG LowBitsMask(ULONG channels) {
    // Shifting a 32-bit value by 32 or more is undefined in C++, so this test must come first.
    if (channels >= 32) return 0;
    return (ULONG(1) << channels) - 1;
}
