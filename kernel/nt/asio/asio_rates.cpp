// The sample rate of a device context: whether its channel groups accept a
// rate, the rate it runs at, and setting one on every clock of its cards.
//
// Contract: PASSIVE_LEVEL; the context's clocks are read and set under the
// context mutex.
#include "channel/channel.h"
#include "clock/clock.h"
#include "nt/asio/asio.h"
#include "nt/driver/dispatch.h"
#include "os/os.h"

namespace {

constexpr ULONG FallbackRate = 44100;

ClockSource* CurrentSourceOf(const CardObject* card) { return card && card->Domain ? card->Domain->Current : nullptr; }

// The source a channel runs from: the one it uses while open, else the one
// it would get.
ClockSource* ClockOfChannel(Channel* channel) { return channel->Source ? channel->Source : ChannelGetClock(channel); }

// Whether channels of a member card are open for someone other than this
// context (a WDM stream or another host).
bool OthersUseMemberCards(const AsioDeviceContext* context) {
    for (ULONG m = 0; m < context->MemberCount; ++m) {
        const CardObject* card = context->Members[m];
        const DmaTransport* transport = card->Transport;
        if (!transport) continue;
        ULONG own = 0;
        for (ULONG i = 0; i < context->ChannelCount; ++i) {
            const Channel* channel = context->Channels[i];
            if (channel && channel->Card == card && channel->Open && channel->AsioOwner == context) ++own;
        }
        if (transport->AttachedCount > own) return true;
    }
    return false;
}

// Whether the cards could run a context that has no channels yet at the
// rate: every stream group and direction of the cards' devices offers it
// in the card's clock mode, from the source its channels would run on, and
// a source others use offers only the rate it runs at. Pairs already
// open speak for their own users, so each group is judged by a free pair.
ULONG CardsTakeRate(ULONG rate) {
    struct Judged {
        const StreamGroup* Group;
        ULONG Input;
    };
    Judged judged[2 * MaxCards] = {};
    ULONG count = 0;
    AsioMutexScope lock;
    for (auto* record = static_cast<AsioDeviceRecord*>(ListFirst(g_AsioDeviceRecords)); record;
         record = static_cast<AsioDeviceRecord*>(ListNext(g_AsioDeviceRecords, record))) {
        Channel* channel = record->Card ? record->Pair : nullptr;
        if (!channel || channel->Open || !channel->Group) continue;
        bool seen = false;
        for (ULONG i = 0; i < count && !seen; ++i)
            seen = judged[i].Group == channel->Group && judged[i].Input == record->Input;
        if (seen) continue;
        if (!ChannelIsRateSupported(channel, rate)) return 0;
        // Whatever conflicts the card allows its WDM streams, a host never
        // moves a clock that others run at another rate.
        if (ClockSource* source = ChannelGetClock(channel); source && source->Users)
            if (const ULONG in_use = ClockGetRate(source); in_use && in_use != rate) return 0;
        if (count < ARRAYSIZE(judged)) judged[count++] = {channel->Group, record->Input};
    }
    return count ? 1 : 0;
}

// The rate of the context's master clock (else its first card's current
// source), 0 when none shows one. Under the context and the driver mutex.
ULONG ContextClockRate(AsioDeviceContext* context, PULONG synced);

ULONG RateArgument(const AsioCall& call, PULONG rate) {
    if (!call.Input) return AsioErrBadArgument;
    if (call.InputLength < sizeof(AsioClientHandle) + sizeof(ULONG)) return AsioErrShortBuffer;
    if (!call.Client || !call.Context) return AsioErrInvalidHandle;
    RtlCopyMemory(rate, call.Input + sizeof(AsioClientHandle), sizeof *rate);
    return AsioOk;
}

}  // namespace

ULONG ContextCanSampleRate(AsioDeviceContext* context, ULONG rate) {
    PAGED_CODE();
    if (!context || rate == 0) return 0;
    OsMutexScope lock(context->Mutex);
    if (context->ChannelCount == 0) return CardsTakeRate(rate);
    const StreamGroup* previous = nullptr;
    for (ULONG i = 0; i < context->ChannelCount; ++i) {
        Channel* channel = context->Channels[i];
        if (!channel || channel->Group == previous) continue;
        previous = channel->Group;
        if (!ChannelIsRateSupported(channel, rate)) return 0;
    }
    return 1;
}

ULONG ContextGetSampleRate(AsioDeviceContext* context, PULONG synced) {
    PAGED_CODE();
    if (synced) *synced = 0;
    if (!context) return FallbackRate;
    OsMutexScope lock(context->Mutex);
    // A card that leaves goes under the driver mutex: the source read here
    // stays while it is read.
    LockDriverMutex(0);
    const ULONG rate = ContextClockRate(context, synced);
    LockDriverMutex(1);
    return rate ? rate : context->Rate ? context->Rate : FallbackRate;
}

namespace {

ULONG ContextClockRate(AsioDeviceContext* context, PULONG synced) {
    ClockSource* source = AsioContextGetMasterClock(context);
    if (!source && context->MemberCount) source = CurrentSourceOf(context->Members[0]);
    if (source) {
        if (synced) *synced = source->Synced ? 1 : 0;
        return ClockGetRate(source);
    }
    return 0;
}

}  // namespace

ULONG ContextSetSampleRate(AsioDeviceContext* context, ULONG rate) {
    PAGED_CODE();
    if (!ContextCanSampleRate(context, rate)) return 0;
    OsMutexScope lock(context->Mutex);
    if (context->ChannelCount == 0) {
        context->Rate = rate;
        return 1;
    }
    ClockSource* master = AsioContextGetMasterClock(context);
    if (OthersUseMemberCards(context) && !(master && ClockGetRate(master) == rate)) return 0;
    for (ULONG i = 0; i < context->ChannelCount; ++i)
        if (Channel* channel = context->Channels[i]) ClockSetRate(ClockOfChannel(channel), rate);
    // ClockWaitForRate answers its reading rounded down to 100 Hz.
    const ULONG expected = rate / 100 * 100;
    for (ULONG m = 0; m < context->MemberCount; ++m) {
        ClockSource* source = CurrentSourceOf(context->Members[m]);
        if (!source) return 0;
        // The card's own oscillator runs at the rate it is set to even when
        // a busy machine has not measured it within the wait.
        if (ClockWaitForRate(source) != expected && !(source->Internal && source->CurrentRate == rate)) return 0;
    }
    context->Rate = rate;
    return 1;
}

ULONG AsioCanSampleRateHandler(AsioCall& call) {
    PAGED_CODE();
    ULONG rate = 0;
    ULONG error = RateArgument(call, &rate);
    if (error != AsioOk) return error;
    if (!call.Output) return AsioErrBadArgument;
    if (call.OutputLength < sizeof(ULONG)) return AsioErrShortBuffer;
    const ULONG can = ContextCanSampleRate(call.Context, rate);
    RtlCopyMemory(call.Output, &can, sizeof can);
    call.ByteCount = sizeof can;
    return AsioOk;
}

ULONG AsioGetSampleRateHandler(AsioCall& call) {
    PAGED_CODE();
    AsioClient* client = call.Client;
    if (!client || !call.Context) return AsioErrInvalidHandle;
    if (!call.Output) return AsioErrBadArgument;
    if (call.OutputLength < sizeof(ULONG)) return AsioErrShortBuffer;
    ULONG synced = 0;
    const ULONG rate = client->RateState != RateNone ? client->SampleRate : ContextGetSampleRate(call.Context, &synced);
    RtlCopyMemory(call.Output, &rate, sizeof rate);
    call.ByteCount = sizeof rate;
    return AsioOk;
}

ULONG AsioSetSampleRateHandler(AsioCall& call) {
    PAGED_CODE();
    ULONG rate = 0;
    ULONG error = RateArgument(call, &rate);
    if (error != AsioOk) return error;
    AsioClient* client = call.Client;
    if (client->InputSlotCount + client->OutputSlotCount == 0) {
        // Nothing claimed yet: the claim opens the channels at this rate, so
        // only a rate the cards can take now is remembered.
        if (!ContextCanSampleRate(call.Context, rate)) return AsioErrRateRefused;
        client->SampleRate = rate;
        client->RateState = RateRemembered;
        return AsioOk;
    }
    if (!ContextSetSampleRate(call.Context, rate)) return AsioErrRateRefused;
    client->SampleRate = rate;
    client->RateState = RateApplied;
    return AsioOk;
}
