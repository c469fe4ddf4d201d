/*
 * Makes one stereo wave device out of an input pair and an output pair of a card, where one of the
 * two may be absent. The constructor settles the pairs, the global channel number and the display
 * names; BuildNames and SelectDescriptor later work from that channel number through StereoIndex.
 * DefaultWaveFormat turns the card's WDM rate and resolution into a format and also serves the
 * multichannel filter.
 */
#include "nt/wave/daw_filter.h"

#include "card/card.h"
#include "nt/driver/driver_globals.h"
#include "nt/wave/wave_stream.h"
#include "nt/wdm/adapter.h"

CDawFilter::CDawFilter(PUNKNOWN outer_unknown, CardAdapter* adapter, Channel* input, Channel* output)
    : CWaveFilter(outer_unknown, adapter) {
    InputPair = input;
    OutputPair = output;
    // The output pair stands for the device when both exist. With neither, construction stops
    // here: channel number 0, no friendly name, no link in the adapter.
    DefaultPair = output ? output : input;
    if (!DefaultPair) return;
    const CardObject* card = DefaultPair->Card;
    // MonoBase 8 and FirstChannel 2 give global channel 10, stereo index 5 and the one-based label
    // 11-12.
    m_GlobalChannel = (card ? card->MonoBase : 0) + DefaultPair->FirstChannel;
    if (adapter) adapter->SetStereoFilter(DefaultPair->PairIndex, this);
    RtlStringCchPrintfW(m_FriendlyName, SubdeviceNameChars, u"DAW %3d-%d", int(m_GlobalChannel + 1),
                        int(m_GlobalChannel + 2));
    if (input && !NT_SUCCESS(CopyName(m_CaptureName, input->Name))) m_NameStatus = STATUS_UNSUCCESSFUL;
    if (output && !NT_SUCCESS(CopyName(m_RenderName, output->Name))) m_NameStatus = STATUS_UNSUCCESSFUL;
}

NTSTATUS CDawFilter::BuildNames() {
    const CardObject* card = Card();
    if (!card) return STATUS_UNSUCCESSFUL;
    return RtlStringCchPrintfW(m_ReferenceString, SubdeviceNameChars, u"%s_%.4X_%.2X_%.6X", WaveDriverName,
                               StereoIndex(), card->WdmResolution, card->WdmRate);
}

void DefaultWaveFormat(const CardObject* card, ULONG channels, WAVEFORMATEXTENSIBLE* format) {
    const ULONG bits = card ? card->WdmResolution : 0;
    const ULONG rate = card ? card->WdmRate : 0;
    // 24 bits and 2 channels make 24 / 8 * 2 = 6 bytes a frame, so 288000 bytes a second at 48000
    // Hz. Without a card these fields are 0.
    const ULONG block_align = bits / 8 * channels;
    *format = {};
    format->Format = {WAVE_FORMAT_EXTENSIBLE,
                      USHORT(channels),
                      rate,
                      block_align * rate,
                      USHORT(block_align),
                      USHORT(bits),
                      USHORT(sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX))};
    format->Samples.wValidBitsPerSample = USHORT(bits);
    format->dwChannelMask = SpeakerMask(channels);
    format->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
}

NTSTATUS CDawFilter::GetDefaultFormat(WAVEFORMATEXTENSIBLE* format) {
    if (!format || !Card()) return STATUS_UNSUCCESSFUL;
    DefaultWaveFormat(Card(), 2, format);
    return STATUS_SUCCESS;
}

Channel* CDawFilter::GetChannel(ULONG direction, LONG side) {
    // One pair serves a direction, so sides -1, 0 and 1 give the same record.
    if (side < -1 || side > 1) return nullptr;
    return direction == DirectionOutput ? OutputPair : InputPair;
}

Channel* CDawFilter::GroupPair(ULONG direction, ULONG k) { return k == 0 ? GetChannel(direction, -1) : nullptr; }

NTSTATUS CDawFilter::CreateStream(bool capture, PUNKNOWN outer_unknown, POOL_TYPE pool_type, CWaveStream** stream) {
    *stream = capture ? static_cast<CWaveStream*>(new (pool_type) CDawInStream(outer_unknown))
                      : static_cast<CWaveStream*>(new (pool_type) CDawOutStream(outer_unknown));
    return *stream ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

PCFILTER_DESCRIPTOR* CDawFilter::SelectDescriptor() {
    if (g_DriverGlobals && g_DriverGlobals->OsMajor < 6) return StereoLegacyDescriptor();
    return StereoDescriptor(StereoIndex());
}
