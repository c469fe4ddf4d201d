// Claims of ASIO devices: a client takes device records into its slots,
// the context's clocks are set up for their channels, and the channels are
// opened for ASIO; the release undoes all of it.
//
// Contract: PASSIVE_LEVEL in the requesting thread. Ownership of records
// changes under g_AsioMutex only, and nothing else is waited for while it is
// held; channel open and close run under the driver mutex, clock set-up
// under the context mutex (SetupContextClocks).
#include "channel/channel.h"
#include "mixer/mixer.h"
#include "nt/asio/asio.h"
#include "nt/driver/dispatch.h"
#include "os/os.h"

namespace {

PVOID AllocZeroedSmall(SIZE_T bytes) {
    PVOID block = ExAllocatePoolWithTag(NonPagedPoolNx, bytes, TagSmall);
    if (block) RtlZeroMemory(block, bytes);
    return block;
}

template <class T>
void FreeSmall(T** block) {
    if (*block) ExFreePoolWithTag(*block, TagSmall);
    *block = nullptr;
}

// The live record with that id whose card stays; the caller holds
// g_AsioMutex.
AsioDeviceRecord* RecordWithId(ULONG id) {
    for (auto* record = static_cast<AsioDeviceRecord*>(ListFirst(g_AsioDeviceRecords)); record;
         record = static_cast<AsioDeviceRecord*>(ListNext(g_AsioDeviceRecords, record)))
        if (record->DeviceId == id && !record->Leaving) return record;
    return nullptr;
}

// The cards a claim holds until it is done: each one's open-stream count
// is raised, so a reload of the card (refused while streams are open)
// cannot free it under the claim's clock set-up and channel opens.
class CardHolds {
public:
    CardHolds() = default;
    ~CardHolds() { Drop(); }
    CardHolds(const CardHolds&) = delete;
    CardHolds& operator=(const CardHolds&) = delete;

    // Under the driver mutex.
    void Take(CardObject* card) {
        for (ULONG i = 0; i < count_; ++i)
            if (cards_[i] == card) return;
        if (!card || count_ >= MaxCards) return;
        InterlockedIncrementU(&card->OpenStreams);
        cards_[count_++] = card;
    }
    void Drop() {
        if (count_ == 0) return;
        DriverMutexScope lock;
        for (ULONG i = 0; i < count_; ++i)
            if (cards_[i]->OpenStreams) InterlockedDecrementU(&cards_[i]->OpenStreams);
        count_ = 0;
    }

private:
    ULONG count_ = 0;
    CardObject* cards_[MaxCards] = {};
};

// The client's filled slots: inputs, then outputs. A claim that failed
// half-way has filled a part of each, so the two runs are walked apart.
template <class Visit>
void ForEachSlot(AsioClient* client, Visit visit) {
    for (ULONG i = 0; client->InputSlots && i < client->InputSlotCount; ++i) visit(client->InputSlots[i]);
    for (ULONG i = 0; client->OutputSlots && i < client->OutputSlotCount; ++i) visit(client->OutputSlots[i]);
}

// Gives back every record the client's slots hold and frees the arrays.
void FreeClaimedSlots(AsioClient* client) {
    // The card's worker thread fills a watched channel-state buffer from the
    // slots under the watch mutex (and no client lock): they go under it.
    OsMutexScope watch(client->Context ? client->Context->WatchMutex : nullptr);
    {
        AsioMutexScope lock;
        ForEachSlot(client, [client](AsioDeviceSlot& slot) {
            AsioDeviceRecord* record = slot.Record;
            if (!record || record->Owner != client) return;
            record->Owner = nullptr;
            record->Slot = nullptr;
            AsioReleaseGoneRecord(record);
        });
    }
    FreeSmall(&client->Slots);
    FreeSmall(&client->StreamingSlots);
    FreeSmall(&client->StreamingChannels);
    client->InputSlots = client->OutputSlots = nullptr;
    client->InputSlotCount = client->OutputSlotCount = 0;
    client->StreamingCount = 0;
    client->BufferCount = 0;
}

ULONG ClaimDeviceSlots(AsioClient* client, ULONG n, const ULONG* ids, CardHolds* holds) {
    client->Slots = static_cast<AsioDeviceSlot*>(AllocZeroedSmall(SIZE_T(n) * sizeof(AsioDeviceSlot)));
    client->StreamingSlots = static_cast<AsioDeviceSlot**>(AllocZeroedSmall(SIZE_T(n) * sizeof(AsioDeviceSlot*)));
    client->StreamingChannels = static_cast<Channel**>(AllocZeroedSmall(SIZE_T(n) * sizeof(Channel*)));
    if (!client->Slots || !client->StreamingSlots || !client->StreamingChannels) return AsioErrNoMemory;

    // Under the driver mutex, which a reload holds from its check of the
    // open streams to the card's end: the records are taken, and their cards
    // held, before a reload looks or after it is done.
    DriverMutexScope driver;
    AsioMutexScope lock;
    ULONG inputs = 0;
    for (ULONG i = 0; i < n; ++i) {
        AsioDeviceRecord* record = g_AsioDeviceRecords ? RecordWithId(ids[i]) : nullptr;
        if (!record) return AsioErrUnknownDevice;
        if (record->Owner) return AsioErrDeviceClaimed;
        inputs += record->Input ? 1 : 0;
    }
    // The counts grow with every slot filled, so a failure below gives back
    // exactly the records taken.
    client->InputSlots = client->Slots;
    client->OutputSlots = client->Slots + inputs;
    ULONG next_input = 0, next_output = 0;
    for (ULONG i = 0; i < n; ++i) {
        AsioDeviceRecord* record = RecordWithId(ids[i]);
        if (!record) return AsioErrUnknownDevice;
        // An id listed twice finds its record owned by this very claim.
        if (record->Owner) return AsioErrDeviceClaimed;
        AsioDeviceSlot* slot = record->Input ? &client->InputSlots[next_input] : &client->OutputSlots[next_output];
        if (record->Input ? next_input >= inputs : inputs + next_output >= n) return AsioErrDeviceClaimed;
        slot->Record = record;
        record->Slot = slot;
        record->Owner = client;
        if (record->Input)
            client->InputSlotCount = ++next_input;
        else
            client->OutputSlotCount = ++next_output;
        holds->Take(record->Card);
    }
    return AsioOk;
}

// The context forgets the channels and cards of a claim that ends, so it
// keeps no pointer into a card that may go once nothing holds it.
void ForgetClaimedChannels(AsioDeviceContext* context) {
    if (!context) return;
    OsMutexScope lock(context->Mutex);
    KIRQL irql = PASSIVE_LEVEL;
    if (context->Lock) KeAcquireSpinLock(context->Lock, &irql);
    for (ULONG i = 0; i < context->ChannelCount && i < ARRAYSIZE(context->Channels); ++i)
        context->Channels[i] = nullptr;
    context->ChannelCount = 0;
    for (ULONG i = 0; i < context->MemberCount && i < MaxCards; ++i) context->Members[i] = nullptr;
    context->MemberCount = 0;
    context->ClocksSetUp = 0;
    if (context->Lock) KeReleaseSpinLock(context->Lock, irql);
}

ULONG SetupClaimedClocks(AsioClient* client) {
    const ULONG count = client->InputSlotCount + client->OutputSlotCount;
    if (count == 0) return AsioOk;
    auto** channels = static_cast<Channel**>(AllocZeroedSmall(SIZE_T(count) * sizeof(Channel*)));
    if (!channels) return AsioErrNoMemory;
    for (ULONG i = 0; i < count; ++i) channels[i] = client->Slots[i].Record->Pair;
    const LONG result = SetupContextClocks(client->Context, client->PrefClockEntry, count, channels);
    FreeSmall(&channels);
    return result == 1 ? AsioOk : AsioErrClocksSetup;
}

void CloseClaimedChannels(AsioClient* client) {
    {
        DriverMutexScope lock;
        for (ULONG i = 0; i < client->StreamingCount && client->StreamingChannels; ++i) {
            ChannelStop(client->StreamingChannels[i]);
            ChannelUnprepare(client->StreamingChannels[i]);
        }
    }
    ForEachSlot(client, [](AsioDeviceSlot& slot) {
        if (!(slot.Flags & AsioSlotChannelOpen)) return;
        Channel* channel = slot.Record ? slot.Record->Pair : nullptr;
        DriverMutexScope lock;
        if (channel && ChannelClose(channel) == 1) {
            channel->AsioOwned = 0;
            channel->AsioOwner = nullptr;
            ChannelMixerPopDefaults(channel);
        }
        slot.Flags &= ~AsioSlotChannelOpen;
    });
}

ULONG OpenClaimedChannels(AsioClient* client) {
    const ULONG count = client->InputSlotCount + client->OutputSlotCount;
    if (count == 0) return AsioErrNothingToDo;
    for (ULONG i = 0; i < count; ++i) {
        AsioDeviceSlot& slot = client->Slots[i];
        Channel* channel = slot.Record->Pair;
        const ULONG bytes = slot.Record->BytesPerSample;
        const ChannelOpenRequest request = {FormatTagPcm, 2, client->SampleRate, bytes, 2 * bytes, 0};
        ULONG rate = client->SampleRate;
        LONG opened;
        {
            DriverMutexScope lock;
            opened = channel ? ChannelOpen(channel, &request, &rate) : ChannelClockUnavailable;
            if (opened == 1) {
                channel->AsioOwned = 1;
                channel->AsioOwner = client->Context;
                ChannelMixerPushDefaults(channel);
                slot.Ring = channel->RingAddress;
                slot.RingBytes = channel->Card->Dma.RingBytes;
                if (channel->Direction == DirectionOutput && channel->Silence && channel->RingAddress &&
                    channel->Transport)
                    channel->Silence(channel, channel->RingAddress, channel->Transport->RingLength);
                slot.Flags |= AsioSlotChannelOpen;
            }
        }
        if (opened != 1) {
            CloseClaimedChannels(client);
            return AsioErrChannelsOpen;
        }
    }
    return AsioOk;
}

}  // namespace

ULONG AsioClaimDevices(AsioClient* client, const AsioOpenContextRequest& request, const ULONG* ids) {
    PAGED_CODE();
    if (!client) return AsioErrInvalidHandle;
    const ULONG n = request.DeviceCount;
    if (n == 0) return AsioErrNothingToDo;
    if (!ids) return AsioErrBadArgument;
    // A second claim would lose the first one's slots and channels.
    if (client->Slots || client->InputSlotCount + client->OutputSlotCount) return AsioErrAlreadyOpen;

    CardHolds holds;
    ULONG error = ClaimDeviceSlots(client, n, ids, &holds);
    if (error == AsioOk) {
        client->PrefClockEntry = request.PrefCsrc;
        error = SetupClaimedClocks(client);
        if (error == AsioOk) error = OpenClaimedChannels(client);
    }
    if (error != AsioOk) {
        AsioReleaseDevices(client);
        // Channels that would not open at the remembered rate (another user
        // runs the clock at its own): the host no longer has that rate.
        if (error == AsioErrChannelsOpen && client->RateState == RateRemembered) client->RateState = RateNone;
        return error;
    }

    AsioDeviceContext* context = client->Context;
    // A rate the host set before the claim is the rate it streams at: the
    // claim brings the clocks to it or fails, so the host is never left
    // believing in a rate the card does not run.
    const bool remembered = client->RateState == RateRemembered && client->SampleRate != 0;
    const ULONG remembered_rate = client->SampleRate;
    ULONG synced = 0;
    client->SampleRate = ContextGetSampleRate(context, &synced);
    if (remembered) {
        if (client->SampleRate != remembered_rate && !ContextSetSampleRate(context, remembered_rate)) {
            client->RateState = RateNone;
            AsioReleaseDevices(client);
            return AsioErrRateRefused;
        }
        client->RateState = RateApplied;
        client->SampleRate = remembered_rate;
        return AsioOk;
    }
    const ULONG wanted = request.PrefSRate;
    if (wanted && ContextCanSampleRate(context, wanted) && synced == 0 && client->SampleRate != wanted &&
        ContextSetSampleRate(context, wanted)) {
        client->RateState = RateApplied;
        client->SampleRate = wanted;
    }
    return AsioOk;
}

ULONG AsioReleaseDevices(AsioClient* client) {
    PAGED_CODE();
    if (!client) return AsioErrInvalidHandle;
    // Buffers and the stream go first: the notification path must never
    // reach slots or views that are about to be freed.
    AsioDisposeBuffers(client);
    CloseClaimedChannels(client);
    FreeClaimedSlots(client);
    ForgetClaimedChannels(client->Context);
    return AsioOk;
}

ULONG AsioClaimDevicesHandler(AsioCall& call) {
    PAGED_CODE();
    if (!call.Input) return AsioErrBadArgument;
    if (call.InputLength < AsioOpenContextMinimum) return AsioErrShortBuffer;
    if (!call.Client) return AsioErrInvalidHandle;
    AsioOpenContextRequest request;
    RtlCopyMemory(&request, call.Input, sizeof request);
    if (request.DeviceCount == 0) return AsioErrNothingToDo;
    ULONG error = AsioCheckDeviceIds(call, request.DeviceCount);
    if (error != AsioOk) return error;
    // Claims set up the context's clocks: no context, no claim.
    if (!call.Context || call.Client->Context != call.Context) return AsioErrInvalidHandle;

    auto* ids = static_cast<PULONG>(AllocZeroedSmall(SIZE_T(request.DeviceCount) * sizeof(ULONG)));
    if (!ids) return AsioErrNoMemory;
    RtlCopyMemory(ids, call.Input + sizeof request, SIZE_T(request.DeviceCount) * sizeof(ULONG));
    error = AsioClaimDevices(call.Client, request, ids);
    FreeSmall(&ids);
    return error;
}

ULONG AsioReleaseDevicesHandler(AsioCall& call) {
    PAGED_CODE();
    return AsioReleaseDevices(call.Client);
}
