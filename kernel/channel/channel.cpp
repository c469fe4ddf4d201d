// Opening, preparing, starting, stopping and closing a channel pair on the
// card's DMA transport. The transport is prepared by its first prepared
// channel, runs the DMA engine from its first start, and goes idle at its
// last unprepare.
#include "channel/channel.h"

#include "channel/channel_ring.h"
#include "clock/clock.h"
#include "dma/dma.h"
#include "nt/driver/interrupt.h"
#include "shared/card_init_code.h"

namespace {

// The transport's start and stop state and events 49 and 51 change under
// the card lock, which the deferred procedure holds while it serves the
// rings.
class CardLockScope {
public:
    explicit CardLockScope(CardObject* card) : card_(card) { CardLockAcquire(card_); }
    ~CardLockScope() { CardLockRelease(card_); }
    CardLockScope(const CardLockScope&) = delete;
    CardLockScope& operator=(const CardLockScope&) = delete;

private:
    CardObject* card_;
};

bool Usable(const Channel* channel) { return channel && channel->Card && channel->Transport; }

void SaveStartUndo(DmaTransport* transport) {
    for (ULONG i = 0; i < transport->MemberCount; ++i) {
        Channel* member = transport->Members[i];
        if (!member) continue;
        member->StartUndo = {member->Stopped,     member->Serviced, member->Realign,
                             member->RingPointer, member->Pending,  member->ToRingEnd};
    }
}

// A transport start whose engine did not run: the members, the engine and
// the interrupts are as they were before it, so no stream is left waiting
// for interrupts that never come.
void UndoTransportStart(CardObject* card, DmaTransport* transport, bool engine_started) {
    if (engine_started) {
        DmaEngineStop(card);
        DmaDisableInterrupts(card);
    }
    CardLockScope lock(card);
    for (ULONG i = 0; i < transport->MemberCount; ++i) {
        Channel* member = transport->Members[i];
        if (!member) continue;
        // An input the start resumed gives its routes back as a stop would.
        if (member->StartUndo.Stopped && !member->Stopped) ChannelNotify(member, EventStop, 0);
        member->Stopped = member->StartUndo.Stopped;
        member->Serviced = member->StartUndo.Serviced;
        member->Realign = member->StartUndo.Realign;
        member->RingPointer = member->StartUndo.RingPointer;
        member->Pending = member->StartUndo.Pending;
        member->ToRingEnd = member->StartUndo.ToRingEnd;
    }
}

// Every member counts as stopped once a transport in a synchronised mode
// stopped them all.
void ForgetMemberStarts(DmaTransport* transport) {
    for (ULONG i = 0; i < transport->MemberCount; ++i)
        if (Channel* member = transport->Members[i]) member->Started = 0;
}

// Whether `channel`'s stop stops the transport and all its members. In the
// synchronised modes an ASIO context's channels start with the transport
// and its first stop stops them all. Any other channel (a WDM stream's)
// stops alone, and no stop ends a running channel that is not the
// context's: the transport runs on for it, as in the autonomous mode.
bool StopsEveryMember(const DmaTransport* transport, const Channel* channel) {
    if (transport->StartStopMode == _Autonom || !channel->AsioOwned) return false;
    for (ULONG i = 0; i < transport->MemberCount; ++i) {
        const Channel* member = transport->Members[i];
        if (member && member != channel && member->Started && !member->AsioOwned) return false;
    }
    return true;
}

}  // namespace

LONG ChannelOpen(Channel* channel, const ChannelOpenRequest* request, PULONG in_out_rate) {
    PAGED_CODE();
    if (!Usable(channel) || !request) return ChannelClockUnavailable;
    DmaTransport* transport = channel->Transport;
    if (channel->Open) {
        ClockDomain* domain = transport->Domain;
        if (in_out_rate && domain && domain->Current) *in_out_rate = domain->Current->CurrentRate;
        return ChannelAlreadyOpen;
    }

    channel->Silence = channel->Group ? channel->Group->Silence : nullptr;
    const ULONG converter = channel->Attach ? channel->Attach(channel, request) : 0;
    if (!converter && !(request->ConverterOptional && channel->PairIndex != 0)) {
        if (channel->Release) channel->Release(channel);
        channel->Converter = nullptr;
        channel->ExtendedConverter = nullptr;
        return ChannelNoConverter;
    }

    const LONG attached = TransportAttachChannel(transport, channel, request->Rate, in_out_rate);
    if (attached != 1) {
        if (channel->Release) channel->Release(channel);
        channel->Converter = nullptr;
        channel->ExtendedConverter = nullptr;
        return attached;
    }
    channel->Open = 1;
    channel->FormatChannels = request->ChannelCount;
    channel->BytesPerFrame = request->BytesPerFrame;
    InterlockedIncrementU(&channel->Card->OpenStreams);
    return 1;
}

LONG ChannelClose(Channel* channel) {
    PAGED_CODE();
    if (!Usable(channel) || !channel->Open) return 1;
    if (channel->Direction == DirectionOutput)
        OutChannelReset(channel);
    else
        InChannelReset(channel);
    channel->Open = 0;
    channel->Prepared = 0;
    channel->Stopped = 0;
    if (channel->Card->OpenStreams) InterlockedDecrementU(&channel->Card->OpenStreams);
    TransportDetachChannel(channel->Transport, channel);
    return 1;
}

LONG ChannelPrepare(Channel* channel) {
    PAGED_CODE();
    if (!Usable(channel) || !channel->Open || channel->Prepared) return 0;
    DmaTransport* transport = channel->Transport;
    ChannelNotify(channel, EventPrepare, 0);
    LONG result = 0;
    if (transport->PreparedCount == 0) {
        // The first prepare silences the other members' output rings. The
        // channel's own ring is its stream's: a WDM stream silenced it and
        // staged its first frames there before it prepares, and they must
        // stay to be played.
        for (ULONG i = 0; i < transport->MemberCount; ++i)
            if (Channel* member = transport->Members[i]; member && member != channel)
                ChannelNotify(member, EventFirstPrepare, 0);
        TransportNotifyChannels(transport, EventFirstPrepareEnd, 0);
        if (transport->State == TransportIdle) transport->State = TransportPrepared;
        result = 1;
    }
    transport->PreparedCount += 1;
    return result;
}

void ChannelUnprepare(Channel* channel) {
    PAGED_CODE();
    if (!Usable(channel) || !channel->Prepared) return;
    DmaTransport* transport = channel->Transport;
    CardObject* card = channel->Card;
    ChannelNotify(channel, EventUnprepare, 0);
    if (transport->PreparedCount == 0 || --transport->PreparedCount != 0) return;

    TransportNotifyChannels(transport, EventDisableBegin, 0);
    TransportNotifyChannels(transport, EventDisableEnd, 0);
    // The next start waits for the DMA-ready bit and the first interrupt
    // again.
    DmaDisableInterrupts(card);
    transport->State = TransportPrepared;
    TransportNotifyChannels(transport, EventResetBegin, 0);
    TransportNotifyChannels(transport, EventResetEnd, 0);
    CardLockScope lock(card);
    transport->State = TransportIdle;
    transport->PositionOffset = 0;
    InterlockedExchange(&card->Dma.HardwarePosition, 0);
}

LONG ChannelStart(Channel* channel) {
    PAGED_CODE();
    if (!Usable(channel) || !channel->Open || channel->Started) return 0;
    DmaTransport* transport = channel->Transport;
    CardObject* card = channel->Card;
    const bool running = transport->State == TransportRunning;
    if (!running) SaveStartUndo(transport);

    if (transport->StartStopMode == _Autonom || running) {
        CardLockScope lock(card);
        ChannelNotify(channel, EventStart, 0);
    }

    LONG result = 0;
    if (!running) {
        if (!WaitDeferredIdle(card)) {
            UndoTransportStart(card, transport, false);
            return ic_DmaNotReady;
        }
        ClockDomain* domain = transport->Domain;
        if (domain && domain->Current && !domain->Current->Synced) ClockWaitForRate(domain->Current);
        TransportNotifyChannels(transport, EventTransportStart, 0);
        if (!DmaEngineStart(card)) {
            UndoTransportStart(card, transport, true);
            return ic_DmaNotReady;
        }
        CardLockScope lock(card);
        transport->State = TransportRunning;
        result = 1;
    }
    transport->RunningCount += 1;
    channel->Started = 1;
    return result;
}

LONG ChannelStop(Channel* channel) {
    PAGED_CODE();
    if (!Usable(channel) || !channel->Started) return 0;
    DmaTransport* transport = channel->Transport;
    CardObject* card = channel->Card;
    channel->Started = 0;

    LONG result = 0;
    bool stopped_all = false;
    if (transport->State == TransportRunning) {
        if (transport->RunningCount) transport->RunningCount -= 1;
        if (StopsEveryMember(transport, channel) || transport->RunningCount == 0) {
            CardLockScope lock(card);
            transport->RunningCount = 0;
            DmaEngineStop(card);
            transport->State = TransportPrepared;
            TransportNotifyChannels(transport, EventTransportStop, 0);
            result = 1;
            stopped_all = transport->StartStopMode != _Autonom;
        }
    }
    if (stopped_all) {
        ForgetMemberStarts(transport);
    } else {
        CardLockScope lock(card);
        ChannelNotify(channel, EventStop, 0);
    }
    return result;
}
