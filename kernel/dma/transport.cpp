// The card's DMA transport: its members, its users of the clock domain, and
// the hardware position it hands to the deferred procedure and the WDM
// service.
#include "channel/channel.h"
#include "clock/clock.h"
#include "os/os.h"

namespace {

// Looks at no more than ClockDomainTransports entries even when TransportCount reads higher, and
// skips null ones. TransportAttachChannel uses the answer to refuse a change of clock source under
// a running transport.
bool DomainHasRunningTransport(const ClockDomain* domain) {
    const ULONG count = domain->TransportCount < ClockDomainTransports ? domain->TransportCount : ClockDomainTransports;
    for (ULONG i = 0; i < count; ++i)
        if (domain->Transports[i] && domain->Transports[i]->State == TransportRunning) return true;
    return false;
}

}  // namespace

// Answers null when there is no card or no memory. The allocation is zeroed, which is what starts
// the member count, attach count and snapshot flags at 0. A null domain is accepted, but
// TransportAttachChannel then refuses channels with ChannelClockUnavailable.
DmaTransport* TransportCreate(CardObject* card, ClockDomain* domain) {
    PAGED_CODE();
    if (!card) return nullptr;
    auto transport = static_cast<DmaTransport*>(OsAllocZeroed(sizeof(DmaTransport)));
    if (!transport) return nullptr;
    // The one transport row: id 0 in domain 0; it starts and stops each
    // channel alone until the settings say otherwise.
    transport->Kind = KindDmaTransport;
    transport->Card = card;
    transport->Id = 0;
    transport->StartStopMode = _Autonom;
    transport->State = TransportIdle;
    // Dma.BlockCount must be set before this runs, as the length is not recomputed here later. A
    // length of 0 makes TransportSnapshotPosition report no advance.
    transport->RingLength = card->Dma.BlockCount * DmaSamplesPerBlock;
    transport->Domain = domain;
    if (domain && domain->TransportCount < ClockDomainTransports)
        domain->Transports[domain->TransportCount++] = transport;
    card->Transport = transport;
    return transport;
}

// A null or already emptied slot is ignored. The slot may be card->Transport itself, so the local
// copy of the pointer is what gets freed after both are cleared.
void TransportRelease(DmaTransport** slot) {
    PAGED_CODE();
    if (!slot || !*slot) return;
    DmaTransport* transport = *slot;
    CardObject* card = transport->Card;
    // The domain may be gone already (ReleaseOsIndependent frees the clock
    // objects first); the card's pointer says whether it still exists.
    ClockDomain* domain = card ? card->Domain : nullptr;
    // transport->Domain is only compared, not followed, until it matches the pointer the card
    // still holds.
    if (domain && domain == transport->Domain) {
        for (ULONG i = 0; i < domain->TransportCount && i < ClockDomainTransports; ++i) {
            if (domain->Transports[i] != transport) continue;
            // Closes the gap so that the used entries stay packed: removing A from A, B, C gives
            // B, C, C, and the line after the loop drops the count to 2 and clears the third
            // entry.
            for (ULONG j = i + 1; j < domain->TransportCount && j < ClockDomainTransports; ++j)
                domain->Transports[j - 1] = domain->Transports[j];
            domain->Transports[--domain->TransportCount] = nullptr;
            break;
        }
    }
    // A channel whose Transport already names another transport keeps that pointer.
    for (ULONG i = 0; i < transport->MemberCount; ++i)
        if (transport->Members[i] && transport->Members[i]->Transport == transport)
            transport->Members[i]->Transport = nullptr;
    if (card && card->Transport == transport) card->Transport = nullptr;
    *slot = nullptr;
    OsFreePtr(&transport);
}

// Adding a channel twice keeps one entry and still answers true; false means a null argument or a
// full table. The channel's own Transport pointer is left to the caller.
bool TransportAddMember(DmaTransport* transport, Channel* channel) {
    if (!transport || !channel) return false;
    for (ULONG i = 0; i < transport->MemberCount; ++i)
        if (transport->Members[i] == channel) return true;
    if (transport->MemberCount >= TransportMemberSlots) return false;
    transport->Members[transport->MemberCount++] = channel;
    return true;
}

// Keeps the remaining members packed and in order. A channel that is not a member changes nothing,
// and channel->Transport is not cleared.
void TransportRemoveMember(DmaTransport* transport, Channel* channel) {
    if (!transport || !channel) return;
    for (ULONG i = 0; i < transport->MemberCount; ++i) {
        if (transport->Members[i] != channel) continue;
        for (ULONG j = i + 1; j < transport->MemberCount; ++j) transport->Members[j - 1] = transport->Members[j];
        transport->Members[--transport->MemberCount] = nullptr;
        return;
    }
}

void TransportNotifyChannels(DmaTransport* transport, ULONG event, ULONG value) {
    if (!transport) return;
    for (ULONG i = 0; i < transport->MemberCount; ++i)
        if (Channel* member = transport->Members[i]) ChannelNotify(member, event, value);
}

// Answers 1 on success, otherwise the reason for the refusal. The tests all come before the first
// write to the domain, channel and transport fields, so a refused attach has no counts to undo.
LONG TransportAttachChannel(DmaTransport* transport, Channel* channel, ULONG rate, PULONG in_out_rate) {
    PAGED_CODE();
    if (!transport || !channel) return ChannelClockUnavailable;
    ClockDomain* domain = transport->Domain;
    if (!domain) return ChannelClockUnavailable;

    // If this no longer holds ClockAnySource after ClockForChannel, the channel is tied to one
    // clock and is counted as a fixed user below.
    ULONG requested_id = ClockAnySource;
    ClockSource* source = ClockForChannel(channel, &requested_id, rate);
    if (!source) return ChannelClockUnavailable;
    // In this mode the preferred source is the only one accepted, even if another one is current.
    if (domain->SwitchMode == _csmAutoStrict && source->Id != domain->PreferredId) return ChannelClockUnavailable;

    ClockSource* current = domain->Current;
    if (source != current) {
        if (!domain->MaySwitch) return ChannelClockUnavailable;
        // With users on a 48000 clock, a request for 44100 from another source gets 48000 back in
        // *in_out_rate along with the conflict. Tested before the running check, so a caller that
        // passed a rate learns which one would fit.
        if (domain->Users && in_out_rate && *in_out_rate && current && rate != current->RequestedRate) {
            *in_out_rate = current->RequestedRate;
            return ChannelRateConflict;
        }
        if (DomainHasRunningTransport(domain)) return ChannelClockUnavailable;
    }

    // Comes before the domain counts change, so a refusal by the clock is passed on with nothing
    // counted.
    const LONG added = ClockAddUser(source, rate, in_out_rate);
    if (added != 1) return added;
    if (source != domain->Current) ClockDomainSetPreferred(domain, source->Id, false);
    if (requested_id != ClockAnySource) {
        channel->FixedClock = 1;
        domain->FixedUsers += 1;
        domain->MaySwitch = 0;
    }
    channel->Source = source;
    domain->Users += 1;
    domain->Unused = 0;
    transport->AttachedCount += 1;
    return 1;
}

// Undoes one successful TransportAttachChannel and should be called once for each: Users and
// AttachedCount drop without regard to channel->Source.
void TransportDetachChannel(DmaTransport* transport, Channel* channel) {
    PAGED_CODE();
    if (!transport || !channel) return;
    // Runs first, while the channel still has its Converter, Source and FixedClock.
    if (channel->Release) channel->Release(channel);
    channel->Converter = nullptr;
    if (ClockDomain* domain = transport->Domain) {
        if (domain->Users) domain->Users -= 1;
        if (channel->FixedClock && domain->FixedUsers) domain->FixedUsers -= 1;
        // With two fixed users, the first to leave brings FixedUsers to 1 and switching stays
        // barred; it returns when the last one leaves and no ASIO fixed request remains.
        domain->MaySwitch = domain->FixedUsers == 0 && domain->AsioFixedRequests == 0 ? 1 : 0;
        domain->Unused = domain->Users == 0 && domain->AsioRequests == 0 ? 1 : 0;
    }
    channel->FixedClock = 0;
    if (channel->Source) ClockRemoveUser(channel->Source);
    channel->Source = nullptr;
    if (transport->AttachedCount) transport->AttachedCount -= 1;
}

// During a pass (SnapshotInProgress) the first call fixes position and advance, and later calls
// repeat them, so callers agree on one position. Outside a pass, each call reads the hardware
// again.
ULONG TransportSnapshotPosition(DmaTransport* transport, ULONG direction, PULONG advance) {
    UNREFERENCED_PARAMETER(direction);  // both directions move together
    if (!transport || !transport->Card) {
        if (advance) *advance = 0;
        return 0;
    }
    // SnapshotValid is also set outside a pass, so a pass must start with it cleared or it would
    // reuse the older position.
    if (!transport->SnapshotInProgress || !transport->SnapshotValid) {
        transport->SnapshotPosition = ULONG(transport->Card->Dma.HardwarePosition);
        transport->SnapshotValid = 1;
    }
    const ULONG length = transport->RingLength;
    if (!(transport->SnapshotInProgress && transport->AdvanceValid)) {
        const ULONG position = transport->SnapshotPosition;
        const ULONG last = transport->LastPassPosition;
        // Distance travelled around the ring: length 1024, last 1000, position 24 gives 1024 -
        // 1000 + 24 = 48. Equal positions give 0, so a full lap looks like no movement. The
        // remainders keep the unsigned subtraction from wrapping.
        transport->Advance = length ? (length - last % length + position % length) % length : 0;
        transport->AdvanceValid = 1;
    }
    if (advance) *advance = transport->Advance;
    return transport->SnapshotPosition;
}
