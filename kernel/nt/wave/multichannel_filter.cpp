/*
 * Makes one wave device out of a card's multichannel group, with the first pair of each direction
 * standing for the run. Filter and group point at each other: the group's Filter field owns a
 * reference, while m_Group is a plain pointer that ForgetGroup must clear before the group is
 * freed. PrepareInit claims a group that has no filter yet and checks its layout, and Refresh
 * repeats the check after a new layout. Once the group is forgotten, building names, giving a
 * default format and validating fail.
 */
#include "nt/wave/multichannel_filter.h"

#include "card/card.h"
#include "channel/card_layout.h"
#include "nt/driver/driver_globals.h"
#include "nt/wave/daw_filter.h"
#include "nt/wave/wave_stream.h"
#include "nt/wdm/adapter.h"

namespace {

// Pair k + 1's rings start two rings after pair k's.
bool Contiguous(const CardObject* card, const Channel* previous, const Channel* next) {
    // With both addresses known the distance is measured in bytes: for RingBytes 0x8000 the next
    // pair's ring must start 0x10000 further on. Otherwise the indexes decide: same area, and
    // DmaIndex 4 must be followed by 6.
    if (previous->RingAddress && next->RingAddress)
        return reinterpret_cast<const UCHAR*>(next->RingAddress) ==
               reinterpret_cast<const UCHAR*>(previous->RingAddress) + 2 * card->Dma.RingBytes;
    return next->AreaIndex == previous->AreaIndex && next->DmaIndex == previous->DmaIndex + 2;
}

}  // namespace

CMultiChannelFilter::CMultiChannelFilter(PUNKNOWN outer_unknown, CardAdapter* adapter, StreamGroup* group)
    : CWaveFilter(outer_unknown, adapter), m_Group(group) {
    // A group that already has a filter keeps it. The reference is taken before the pointer is
    // published and is given back in WdmFilterForgetGroup.
    if (group && group->Kind == KindMultichannelGroup && !group->Filter) {
        NonDelegatingAddRef();
        group->Filter = static_cast<CSubdevice*>(this);
    }
    if (adapter) adapter->SetMultichannelFilter(this);
    if (group) {
        // The pairs are taken here without a layout check; that waits for PrepareInit.
        OutputPair = StreamGroupPairs(group, DirectionOutput) ? group->Pairs[DirectionOutput][0] : nullptr;
        InputPair = StreamGroupPairs(group, DirectionInput) ? group->Pairs[DirectionInput][0] : nullptr;
        DefaultPair = OutputPair ? OutputPair : InputPair;
    }
}

CMultiChannelFilter::~CMultiChannelFilter() = default;

void CMultiChannelFilter::ForgetGroup() {
    m_Group = nullptr;
    InputPair = OutputPair = DefaultPair = nullptr;
}

NTSTATUS CMultiChannelFilter::ValidateGroupLayout() {
    StreamGroup* group = m_Group;
    if (!group || !group->Card) return STATUS_UNSUCCESSFUL;
    // Inputs lead when the group has some, otherwise outputs. The loops start at k = 1 and compare
    // with an earlier pair, so a direction with a single pair has nothing to fail.
    const ULONG lead = StreamGroupPairs(group, DirectionInput) ? DirectionInput : DirectionOutput;
    const ULONG count = StreamGroupPairs(group, lead);
    for (ULONG k = 1; k < count; ++k)
        if (!group->Pairs[lead][k] || group->Pairs[lead][k]->Transport != group->Pairs[lead][0]->Transport)
            return STATUS_UNSUCCESSFUL;
    // Comparing neighbours is enough: if each pair follows the one before it, the whole run is
    // back to back.
    for (ULONG direction = DirectionInput; direction <= DirectionOutput; ++direction)
        for (ULONG k = 1; k < StreamGroupPairs(group, direction); ++k) {
            const Channel* previous = group->Pairs[direction][k - 1];
            const Channel* next = group->Pairs[direction][k];
            if (!previous || !next || !Contiguous(group->Card, previous, next)) return STATUS_UNSUCCESSFUL;
        }
    // Reached after the checks pass, so a failed validation leaves the earlier pairs in place.
    InputPair = StreamGroupPairs(group, DirectionInput) ? group->Pairs[DirectionInput][0] : nullptr;
    OutputPair = StreamGroupPairs(group, DirectionOutput) ? group->Pairs[DirectionOutput][0] : nullptr;
    DefaultPair = OutputPair ? OutputPair : InputPair;
    return STATUS_SUCCESS;
}

NTSTATUS CMultiChannelFilter::PrepareInit() {
    // The test for an empty Filter field keeps a group claimed in the constructor from taking a
    // second reference.
    if (m_Group && !m_Group->Filter) {
        NonDelegatingAddRef();
        m_Group->Filter = static_cast<CSubdevice*>(this);
    }
    return ValidateGroupLayout();
}

NTSTATUS CMultiChannelFilter::BuildNames() {
    const StreamGroup* group = m_Group;
    const CardObject* card = group ? group->Card : nullptr;
    if (!card || !OutputPair) return STATUS_UNSUCCESSFUL;
    // Both directions are numbered from the outputs, so a group without an output pair gets no
    // names. With MonoBase 0, FirstChannel 2 and 4 output pairs, n is 8, first is 3 and the range
    // reads 3-10.
    const ULONG n = 2 * StreamGroupPairs(group, DirectionOutput);
    const ULONG first = card->MonoBase + OutputPair->FirstChannel + 1;
    NTSTATUS status =
        RtlStringCchPrintfW(m_ReferenceString, SubdeviceNameChars, u"%s_mchn_%.2X_%.2X_%.2X_%.2X_%.6X", WaveDriverName,
                            card->CardNumber, group->GroupNumber, n, card->WdmResolution, card->WdmRate);
    if (NT_SUCCESS(status))
        status = RtlStringCchPrintfW(m_FriendlyName, SubdeviceNameChars, u"%s Multichannel %d-%d", WaveProductName,
                                     int(first), int(first + n - 1));
    if (NT_SUCCESS(status))
        status = RtlStringCchPrintfW(m_RenderName, WaveNameChars, u"%s DAW Out %d-%d", WaveProductName, int(first),
                                     int(first + n - 1));
    if (NT_SUCCESS(status))
        status = RtlStringCchPrintfW(m_CaptureName, WaveNameChars, u"%s DAW In %d-%d", WaveProductName, int(first),
                                     int(first + n - 1));
    return status;
}

NTSTATUS CMultiChannelFilter::GetDefaultFormat(WAVEFORMATEXTENSIBLE* format) {
    if (!format || !m_Group || !m_Group->Card) return STATUS_UNSUCCESSFUL;
    DefaultWaveFormat(m_Group->Card, 2 * StreamGroupPairs(m_Group, DirectionOutput), format);
    return STATUS_SUCCESS;
}

ULONG CMultiChannelFilter::ChannelCount(ULONG direction) { return 2 * StreamGroupPairs(m_Group, direction); }

Channel* CMultiChannelFilter::GetChannel(ULONG direction, LONG side) {
    // Side -1 asks for the direction as a whole and gets its first pair.
    if (side == -1) return direction == DirectionOutput ? OutputPair : InputPair;
    if (side < 0 || ULONG(side) >= ChannelCount(direction)) return nullptr;
    // Sides count single channels across the run: side 5 lies in pair 5 / 2 = 2, where SideInPair
    // gives 1.
    return m_Group->Pairs[direction & 1][ULONG(side) / 2];
}

Channel* CMultiChannelFilter::GroupPair(ULONG direction, ULONG k) {
    return k < StreamGroupPairs(m_Group, direction) ? m_Group->Pairs[direction & 1][k] : nullptr;
}

NTSTATUS CMultiChannelFilter::CreateStream(bool capture, PUNKNOWN outer_unknown, POOL_TYPE pool_type,
                                           CWaveStream** stream) {
    *stream = nullptr;
    // A direction without pairs is refused before anything is allocated, with *stream already
    // null.
    if (!StreamGroupPairs(m_Group, capture ? DirectionInput : DirectionOutput)) return STATUS_INVALID_DEVICE_REQUEST;
    *stream = capture ? static_cast<CWaveStream*>(new (pool_type) CMultiInStream(outer_unknown))
                      : static_cast<CWaveStream*>(new (pool_type) CMultiOutStream(outer_unknown));
    return *stream ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

PCFILTER_DESCRIPTOR* CMultiChannelFilter::SelectDescriptor() {
    const ULONG group_number = m_Group ? m_Group->GroupNumber : 0;
    if (g_DriverGlobals && g_DriverGlobals->OsMajor < 6) return MultichannelLegacyDescriptor(group_number);
    const ULONG card_number = m_Group && m_Group->Card ? m_Group->Card->CardNumber : 0;
    // Card 2 with group number 1 selects entry 3. The legacy table above goes by the group number
    // alone.
    return MultichannelDescriptor(card_number + group_number);
}

// ---- The card core's calls --------------------------------------------------

NTSTATUS MultichannelFilterRefresh(StreamGroup* group) {
    // Filter holds the address of the CSubdevice base, so the way back passes through CSubdevice
    // too. A group without a filter has nothing to check and counts as success.
    auto* filter =
        group && group->Filter ? static_cast<CMultiChannelFilter*>(static_cast<CSubdevice*>(group->Filter)) : nullptr;
    return filter ? filter->Refresh() : STATUS_SUCCESS;
}

void WdmFilterForgetGroup(StreamGroup* group) {
    if (!group || !group->Filter) return;
    auto* filter = static_cast<CMultiChannelFilter*>(static_cast<CSubdevice*>(group->Filter));
    // The links are cut in both directions before the release, since dropping the group's
    // reference may destroy the filter.
    group->Filter = nullptr;
    filter->ForgetGroup();
    filter->NonDelegatingRelease();
}
