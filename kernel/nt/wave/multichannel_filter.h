#pragma once
// The multichannel filter: the card's multichannel group (a run of
// consecutive pairs) as one wave device. Its pairs must run on one DMA
// transport with their rings back to back, so that one stream can move a
// whole frame through them.
#include "nt/wave/wave_filter.h"

class CMultiChannelFilter final : public CWaveFilter {
public:
    // References the adapter and keeps the group; the multichannel group
    // takes this filter as its filter (referenced) and the adapter links it.
    CMultiChannelFilter(PUNKNOWN outer_unknown, CardAdapter* adapter, StreamGroup* group);
    ~CMultiChannelFilter() override;

    StreamGroup* Group() const { return m_Group; }
    // The group is laid out anew: its pairs are checked and taken again.
    NTSTATUS Refresh() { return ValidateGroupLayout(); }
    // The card is freeing the group.
    void ForgetGroup();

    // One transport, rings 2 x the ring length apart; the first pairs as
    // the filter's pairs. STATUS_UNSUCCESSFUL when not.
    NTSTATUS ValidateGroupLayout();

    NTSTATUS BuildNames() override;
    NTSTATUS GetDefaultFormat(WAVEFORMATEXTENSIBLE* format) override;
    ULONG STDMETHODCALLTYPE ChannelCount(ULONG direction) override;
    Channel* GetChannel(ULONG direction, LONG side) override;
    ULONG SideInPair(LONG side) override { return side < 0 ? 0 : ULONG(side) % 2; }
    Channel* GroupPair(ULONG direction, ULONG k) override;
    NTSTATUS PrepareInit() override;
    NTSTATUS CreateStream(bool capture, PUNKNOWN outer_unknown, POOL_TYPE pool_type, CWaveStream** stream) override;
    PCFILTER_DESCRIPTOR* SelectDescriptor() override;

private:
    StreamGroup* m_Group;
};
