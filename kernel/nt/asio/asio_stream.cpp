// ASIO streaming: start and stop of the channels that carry buffers, the
// host's output-ready call for 24-bit channels presented as 32-bit ones, and
// direct input monitoring through the card's routing and volume stage.
#include "nt/asio/asio.h"

#include "channel/channel.h"
#include "channel/channel_ring.h"
#include "mixer/mixer.h"
#include "nt/driver/dispatch.h"
#include "os/os_wait.h"

namespace {

constexpr ULONG MaxPriority = 31;
constexpr KPRIORITY StoppedPriority = 8;
// A start that joins a card already streaming waits this long for the card's
// switch to half 0.
constexpr OsDuration SyncWait = OsDuration::Milliseconds(500);
constexpr OsDuration SyncPoll = OsDuration::Microseconds(20);
// The published 0 dB gain and the shift that makes it the unity volume.
constexpr LONG MonitorGainCap = 0x20000000;
constexpr ULONG MonitorGainShift = 14;

bool HasSlots(const AsioClient* client) {
    return client->Slots && client->InputSlotCount + client->OutputSlotCount != 0;
}

void Arm(AsioDeviceContext* context) { InterlockedExchange(&context->DisarmCount, 0); }
void Disarm(AsioDeviceContext* context) { InterlockedIncrement(&context->DisarmCount); }

// Under the context's spin lock.
void ClearSwitchFlags(AsioDeviceContext* context) {
    for (ULONG n = 0; n < MaxCards; ++n) {
        context->Switched[n] = 0;
        context->SwitchedHalf[n] = 0;
        context->SwitchedServed[n] = 0;
    }
    context->SwitchedCount = 0;
}

// The card of a streaming channel whose transport already runs (another user
// streams on it), or none.
CardObject* RunningCard(const AsioClient* client) {
    for (ULONG i = 0; i < client->StreamingCount; ++i) {
        const Channel* channel = client->StreamingChannels[i];
        if (channel && channel->Transport && channel->Transport->State == TransportRunning) return channel->Card;
    }
    return nullptr;
}

// Waits, with the context armed but not notifying, until the card reports a
// switch to half 0. A switch to half 1 is forgotten at once, so that the wait
// sees the next one. PASSIVE_LEVEL, under the driver mutex.
bool WaitForHalfZero(AsioDeviceContext* context, const CardObject* card) {
    const ULONG n = card->CardNumber < MaxCards ? card->CardNumber : 0;
    KIRQL irql;
    KeAcquireSpinLock(context->Lock, &irql);
    context->Starting = 1;
    KeReleaseSpinLock(context->Lock, irql);
    Arm(context);
    const bool synchronised = OsWaitUntil(OsDeadline::After(SyncWait), OsPause::Stall, SyncPoll, [&] {
        bool half_zero = false;
        KIRQL held;
        KeAcquireSpinLock(context->Lock, &held);
        if (context->Switched[n]) {
            if (context->SwitchedHalf[n] == 0) {
                half_zero = true;
            } else {
                context->Switched[n] = 0;
                if (context->SwitchedCount) context->SwitchedCount -= 1;
            }
        }
        KeReleaseSpinLock(context->Lock, held);
        return half_zero;
    });
    Disarm(context);
    KeAcquireSpinLock(context->Lock, &irql);
    context->Starting = 0;
    ClearSwitchFlags(context);
    KeReleaseSpinLock(context->Lock, irql);
    return synchronised;
}

// Stops and unprepares the first `count` streaming channels. Under the driver
// mutex.
void StopChannels(AsioClient* client, ULONG count) {
    for (ULONG i = 0; i < count; ++i)
        if (Channel* channel = client->StreamingChannels[i]) ChannelStop(channel);
    for (ULONG i = 0; i < count; ++i)
        if (Channel* channel = client->StreamingChannels[i]) ChannelUnprepare(channel);
}

ULONG AsioStart(AsioClient* client, AsioDeviceContext* context) {
    LockDriverMutex(0);
    KIRQL irql;
    KeAcquireSpinLock(context->Lock, &irql);
    ClearSwitchFlags(context);
    KeReleaseSpinLock(context->Lock, irql);

    if (CardObject* card = RunningCard(client)) {
        if (!WaitForHalfZero(context, card)) {
            LockDriverMutex(1);
            return AsioErrNotSynchronised;
        }
    }

    // The input rings still hold the last run's audio, and the card writes
    // a half only once it has recorded it: cleared before the channels are
    // enabled, the halves the host reads first are silence or new audio.
    // The outputs keep what the host wrote ahead of the start.
    for (ULONG i = 0; i < client->StreamingCount; ++i) {
        Channel* channel = client->StreamingChannels[i];
        if (channel && channel->Direction == DirectionInput) ChannelSilenceRing(channel);
    }
    for (ULONG i = 0; i < client->StreamingCount; ++i)
        if (Channel* channel = client->StreamingChannels[i]) ChannelPrepare(channel);
    const ULONGLONG now = OsGetTimeNs();
    for (ULONG i = 0; i < client->StreamingCount; ++i) {
        Channel* channel = client->StreamingChannels[i];
        if (channel && ChannelStart(channel) < 0) {
            // The DMA engine did not start: nothing may look as if it runs.
            StopChannels(client, client->StreamingCount);
            LockDriverMutex(1);
            return AsioErrChannelsOpen;
        }
    }

    KeAcquireSpinLock(context->Lock, &irql);
    client->SwitchTime = client->StartTime = now;
    client->Started = 0;
    client->Running = 1;
    CompleteAsioNotification(client, 0);
    client->Started = 1;
    KeReleaseSpinLock(context->Lock, irql);
    LockDriverMutex(1);
    Arm(context);
    return AsioOk;
}

}  // namespace

ULONG AsioStartHandler(AsioCall& call) {
    PAGED_CODE();
    AsioClient* client = call.Client;
    AsioDeviceContext* context = call.Context;
    if (!client || !context || client->Context != context) return AsioErrInvalidHandle;
    if (!HasSlots(client)) return AsioErrNothingToDo;
    if (client->Running) return AsioOk;
    if (client->StreamingCount == 0 || !client->StreamingChannels) return AsioErrNothingToDo;  // no buffers
    if (client->NotificationThread)
        KeSetPriorityThread(client->NotificationThread,
                            KPRIORITY(client->Priority < MaxPriority ? client->Priority : MaxPriority));
    KIRQL irql;
    KeAcquireSpinLock(context->Lock, &irql);
    client->SamplePosition = 0;
    client->ServedHalves = 0;
    client->ServedHalvesKnown = 0;
    client->UncarriedSilent = 0;
    client->ReportedTime = 0;
    KeReleaseSpinLock(context->Lock, irql);
    return AsioStart(client, context);
}

ULONG AsioStop(AsioClient* client) {
    PAGED_CODE();
    if (!client) return AsioErrInvalidHandle;
    if (!HasSlots(client)) return AsioErrNothingToDo;
    if (!client->Running) return AsioOk;
    AsioDeviceContext* context = client->Context;
    if (context) {
        Disarm(context);
        KIRQL irql;
        KeAcquireSpinLock(context->Lock, &irql);
        client->Running = 0;
        client->Started = 0;
        KeReleaseSpinLock(context->Lock, irql);
    } else {
        client->Running = 0;
        client->Started = 0;
    }
    LockDriverMutex(0);
    if (client->StreamingChannels) StopChannels(client, client->StreamingCount);
    LockDriverMutex(1);
    if (client->NotificationThread) KeSetPriorityThread(client->NotificationThread, StoppedPriority);
    return AsioOk;
}

ULONG AsioStopHandler(AsioCall& call) {
    PAGED_CODE();
    return AsioStop(call.Client);
}

// The host wrote left-justified 32-bit samples into the half it was given;
// channels whose native format keeps 24 bits in the low bits get them moved
// there. Sides without buffers have no half, and other formats (32-bit or
// float samples) must not be touched.
ULONG AsioOutputReadyHandler(AsioCall& call) {
    AsioClient* client = call.Client;
    AsioDeviceContext* context = call.Context;
    if (!client || !context) return AsioErrInvalidHandle;
    if (!client->EmuAsioFormat18) return AsioErrNotInThisMode;
    if (!client->Running) return AsioOk;
    KIRQL irql;
    KeAcquireSpinLock(context->Lock, &irql);
    ShiftEmulatedHalves(client->OutputSlots, client->OutputSlotCount, client->BufferIndex, client->CurrentBufferSize,
                        EmulationShift::kRight);
    KeReleaseSpinLock(context->Lock, irql);
    return AsioOk;
}

namespace {

// The output volume a side had before monitoring took it, per card number
// and output hardware channel. Under the driver mutex.
USHORT g_MonitorSavedVolume[MaxCards][2 * MaxPairsPerDirection];

// The client's own record and slot of a channel, or an error.
ULONG OwnDevice(AsioClient* client, LONG channel, ULONG input, AsioDeviceRecord** record) {
    if (channel < 0) return AsioErrIndexRange;
    AsioDeviceSlot* slot = nullptr;
    const ULONG error = FindClientDevice(client, ULONG(channel), false, input, record, &slot);
    if (error != AsioOk) return error;
    if (!slot || !*record || (*record)->Owner != client || !(*record)->Pair) return AsioErrIndexRange;
    return AsioOk;
}

}  // namespace

ULONG AsioSetInputMonitorHandler(AsioCall& call) {
    PAGED_CODE();
    AsioClient* client = call.Client;
    if (!client) return AsioErrInvalidHandle;
    if (!HasSlots(client)) return AsioErrNothingToDo;
    AsioInputMonitorRequest request;
    RtlCopyMemory(&request, call.Input, sizeof request);
    if (request.Monitor == 0) return AsioErrBadArgument;
    // The record lies in the host's memory: probed, and read inside the
    // dispatch's guarded region.
    const void* host_record = reinterpret_cast<const void*>(ULONG_PTR(request.Monitor));
    ProbeForRead(host_record, sizeof(AsioInputMonitor), sizeof(LONG));
    AsioInputMonitor monitor;
    RtlCopyMemory(&monitor, host_record, sizeof monitor);
    if (monitor.Gain < 0 || monitor.Pan < 0) return AsioErrBadArgument;
    if (client->InputSlotCount == 0) return AsioErrNothingToDo;
    if (monitor.Input == -1) return AsioOk;

    AsioDeviceRecord* input = nullptr;
    AsioDeviceRecord* output = nullptr;
    ULONG error = OwnDevice(client, monitor.Input, 1, &input);
    if (error == AsioOk) error = OwnDevice(client, monitor.Output, 0, &output);
    if (error != AsioOk) return error;
    Channel* source = input->Pair;
    Channel* target = output->Pair;
    // The routing stage mixes within one card.
    if (source->Card != target->Card || target->Direction != DirectionOutput) return AsioErrBadArgument;

    const ULONG side = ULONG(monitor.Output) & 1;
    const bool on = monitor.State != 0;
    LockDriverMutex(0);
    const bool changed = on != (target->Routes[side].SourceType == RouteInput);
    ULONG routes[4] = {target->Routes[0].SourceType, target->Routes[0].SourceChannel, target->Routes[1].SourceType,
                       target->Routes[1].SourceChannel};
    routes[2 * side] = on ? RouteInput : RoutePlayback;
    routes[2 * side + 1] = source->HardwareChannel + (ULONG(monitor.Input) & 1);
    if (ChannelSetRouting(target, routes) != 1) {
        LockDriverMutex(1);
        return AsioErrBadArgument;
    }
    const ULONG card_number = target->Card->CardNumber;
    const ULONG hardware = target->HardwareChannel + side;
    USHORT* saved = card_number < MaxCards && hardware < 2 * MaxPairsPerDirection
                        ? &g_MonitorSavedVolume[card_number][hardware]
                        : nullptr;
    if (on) {
        if (changed && saved) *saved = target->Volume[side];
        const LONG gain = monitor.Gain < MonitorGainCap ? monitor.Gain : MonitorGainCap;
        ChannelSetOutputVolumeSide(target, side, ULONG(gain) >> MonitorGainShift);
    } else if (changed && saved) {
        ChannelSetOutputVolumeSide(target, side, *saved);
    }
    LockDriverMutex(1);
    return AsioOk;
}
