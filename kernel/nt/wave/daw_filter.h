#pragma once
// The stereo ("DAW") filter: input pair i and output pair i of a card as
// one wave device, named by the pair's global channel numbers.
#include "nt/wave/wave_filter.h"

class CDawFilter final : public CWaveFilter {
public:
    // References the adapter and links the pairs' index to this filter
    // there (the adapter references it); builds the friendly name and the
    // pairs' names.
    CDawFilter(PUNKNOWN outer_unknown, CardAdapter* adapter, Channel* input, Channel* output);

    // The global mono channel number of the pair's left side, and the
    // stereo device index (half of it).
    ULONG GlobalChannel() const { return m_GlobalChannel; }
    ULONG StereoIndex() const { return m_GlobalChannel / 2; }
    // The construction's name status: a pair name that did not fit.
    NTSTATUS NameStatus() const { return m_NameStatus; }

    NTSTATUS BuildNames() override;
    NTSTATUS GetDefaultFormat(WAVEFORMATEXTENSIBLE* format) override;
    Channel* GetChannel(ULONG direction, LONG side) override;
    Channel* GroupPair(ULONG direction, ULONG k) override;
    NTSTATUS CreateStream(bool capture, PUNKNOWN outer_unknown, POOL_TYPE pool_type, CWaveStream** stream) override;
    PCFILTER_DESCRIPTOR* SelectDescriptor() override;

private:
    ULONG m_GlobalChannel = 0;
    NTSTATUS m_NameStatus = STATUS_SUCCESS;
};

// The default format of a wave device: extensible PCM of `channels`
// channels at the card's default rate and resolution.
void DefaultWaveFormat(const CardObject* card, ULONG channels, WAVEFORMATEXTENSIBLE* format);
