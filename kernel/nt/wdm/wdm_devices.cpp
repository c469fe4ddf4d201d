// Which of a card's WDM devices are offered, enabling and disabling them,
// and the node-change events of their volume and mute nodes.
#include "nt/wdm/wdm_devices.h"

#include "channel/stream.h"
#include "midi/midi.h"
#include "mixer/mixer.h"
#include "nt/wdm/adapter.h"
#include "nt/wdm/subdevice.h"

namespace {

ULONG Larger(ULONG a, ULONG b) { return a > b ? a : b; }

// Only the channel's own direction is searched, picked by the low bit of Direction. The cap on k
// stops the walk at MaxPairsPerDirection even if PairCount is larger.
bool GroupHolds(const StreamGroup* group, const Channel* channel) {
    if (!group || !channel) return false;
    const ULONG direction = channel->Direction & 1;
    for (ULONG k = 0; k < group->PairCount[direction] && k < MaxPairsPerDirection; ++k)
        if (group->Pairs[direction][k] == channel) return true;
    return false;
}

// Stereo pair index i belongs to the multichannel group when its input or
// its output pair does.
bool PairInGroup(const StreamGroup* stereo, const StreamGroup* group, ULONG pair) {
    // The two directions can hold different numbers of pairs, so the index is tested against each
    // count first: with 4 inputs and 2 outputs, pair 3 is looked up among the inputs alone.
    for (ULONG direction = DirectionInput; direction <= DirectionOutput; ++direction)
        if (pair < stereo->PairCount[direction] && GroupHolds(group, stereo->Pairs[direction][pair])) return true;
    return false;
}

ULONG StereoFilterCount(const StreamGroup* stereo) {
    if (!stereo) return 0;
    // A pair present in one direction still gets a filter, hence the larger count: 4 inputs and 2
    // outputs give 4.
    const ULONG count = Larger(stereo->PairCount[DirectionInput], stereo->PairCount[DirectionOutput]);
    return count < MaxPairsPerDirection ? count : MaxPairsPerDirection;
}

// The MIDI port record's PortObject is the port's CSubdevice part.
CSubdevice* MidiSubdevice(CardObject* card, ULONG index) {
    // The output record is asked first and the input record only if that yields no port object, so
    // each index switches at most one subdevice.
    MidiPort* const records[] = {card->MidiOut[index], card->MidiIn[index]};
    for (MidiPort* record : records)
        if (record && record->PortObject) return static_cast<CSubdevice*>(record->PortObject);
    return nullptr;
}

NTSTATUS Switch(CSubdevice* subdevice, ULONG on) {
    // A missing subdevice counts as success, so a gap does not end the caller's loop.
    if (!subdevice) return STATUS_SUCCESS;
    return on ? subdevice->EnableSubdevice() : subdevice->DisableSubdevice();
}

// Present can change without any registration taking place, so events depend on all three flags.
bool Offered(const CSubdevice* subdevice) {
    return subdevice && subdevice->Initialised && subdevice->Registered && subdevice->Present;
}

}  // namespace

// Sets Present and registers nothing. Since EnableSubdevice registers according to Present, the
// selection has to come before CardSetWdmInterfaces turns the devices on.
NTSTATUS CardSelectWdmDevices(CardObject* card) {
    PAGED_CODE();
    CardAdapter* adapter = CardAdapter::OfCard(card);
    if (!adapter) return STATUS_UNSUCCESSFUL;
    const StreamGroup* multi = card->MultiGroup;
    // Offered only with equal, nonzero pair counts: 4 out and 4 in qualify, 4 and 2 do not, nor do
    // 0 and 0.
    if (CSubdevice* filter = adapter->MultichannelFilter())
        filter->Present = multi && multi->PairCount[DirectionOutput] >= 1 &&
                          multi->PairCount[DirectionOutput] == multi->PairCount[DirectionInput];

    const StreamGroup* stereo = card->StereoGroup;
    ULONG offered = 0;
    for (ULONG pair = 0; pair < StereoFilterCount(stereo); ++pair) {
        CSubdevice* filter = adapter->StereoFilter(pair);
        if (!filter) continue;
        // The limit counts devices offered so far, not indices. With WdmDeviceCount 2 and pair 0
        // in the multichannel group, pairs 1 and 2 are offered and pair 3 is not.
        filter->Present = offered < card->WdmDeviceCount && !PairInGroup(stereo, multi, pair);
        if (filter->Present) ++offered;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CardSetWdmInterfaces(CardObject* card, ULONG on) {
    PAGED_CODE();
    CardAdapter* adapter = CardAdapter::OfCard(card);
    if (!adapter) return STATUS_UNSUCCESSFUL;
    // The first failure ends the whole sequence and is returned; subdevices switched before it
    // stay as they are.
    NTSTATUS status = Switch(adapter->MultichannelFilter(), on);
    for (ULONG pair = 0; NT_SUCCESS(status) && pair < StereoFilterCount(card->StereoGroup); ++pair)
        status = Switch(adapter->StereoFilter(pair), on);
    const ULONG midi_ports = Larger(card->MidiInCount, card->MidiOutCount);
    for (ULONG i = 0; NT_SUCCESS(status) && i < midi_ports && i < MidiPortsPerDirection; ++i)
        status = Switch(MidiSubdevice(card, i), on);
    return status;
}

void ChannelRaiseNodeEvent(Channel* channel, ULONG node) {
    // Callers pass node numbers from signed tables; a negative one names no
    // node.
    if (!channel || LONG(node) < 0) return;
    CardAdapter* adapter = CardAdapter::OfCard(channel->Card);
    if (!adapter) return;
    CSubdevice* multichannel = adapter->MultichannelFilter();
    // A channel in the multichannel group reports there alone while that filter is offered;
    // otherwise its stereo filter is tried.
    if (Offered(multichannel) && GroupHolds(channel->Card->MultiGroup, channel)) {
        RaiseNodeChangeEvent(multichannel, node);
        return;
    }
    CSubdevice* stereo = adapter->StereoFilter(channel->PairIndex);
    if (Offered(stereo)) RaiseNodeChangeEvent(stereo, node);
}
