// ASIO buffers: the buffer-size range, the DMA areas of the member cards
// mapped into the client's process, and the buffer halves handed to the host
// (the cards' own rings, so nothing is copied between host and driver).
//
// An ASIO buffer is half a ring: with B blocks a ring holds B x 16 samples
// and a buffer B x 8. The DMA block count of a member card therefore follows
// the buffer size, and while any process has a view of a card's areas the
// card core neither moves nor frees them.
#include "nt/asio/asio.h"

#include "channel/channel.h"
#include "channel/channel_ring.h"
#include "dma/dma.h"
#include "nt/driver/dispatch.h"
#include "settings/registry.h"

namespace {

constexpr ULONG BufferGranularity = AsioBufferSizeStep;  // 16
constexpr ULONG DefaultPreferredSize = 512;
constexpr ULONG SamplesPerBlockHalf = DmaSamplesPerBlock / 2;  // buffer samples per DMA block

struct BufferSizeRange {
    ULONG Min, Max, Preferred, Granularity;
};

bool IsMember(const AsioDeviceContext* context, const CardObject* card) {
    for (ULONG i = 0; i < context->MemberCount && i < MaxCards; ++i)
        if (context->Members[i] == card) return true;
    return false;
}

// Whether another context has buffers mapped on the card. Under the driver
// mutex (which guards Mapped and the member lists); the list's spin lock
// keeps the walk safe against contexts that leave meanwhile.
bool CardMappedByOther(const AsioDeviceContext* self, const CardObject* card) {
    ListHead* list = g_AsioContextList;
    if (!list) return false;
    bool found = false;
    KIRQL irql;
    KeAcquireSpinLock(&list->Lock, &irql);
    for (PLIST_ENTRY entry = list->Links.Flink; entry != &list->Links && !found; entry = entry->Flink) {
        auto other = reinterpret_cast<const AsioDeviceContext*>(CONTAINING_RECORD(entry, ListItemHeader, Links) + 1);
        found = other != self && other->Mapped && IsMember(other, card);
    }
    KeReleaseSpinLock(&list->Lock, irql);
    return found;
}

ULONG AreaBytesOf(const CardObject* card) {
    return card->Dma.ChannelsPerArea * card->Dma.BlockCapacity * DmaBytesPerBlockChannel;
}

ULONG AreaCountOf(const CardObject* card) {
    return card->Dma.AreaCount < ProcessMappingSlots ? card->Dma.AreaCount : ProcessMappingSlots;
}

// Releases the context's views of a card's areas and uncounts them.
void ReleaseCardViews(CardObject* card, ProcessMapping** views) {
    ULONG before = 0, after = 0;
    for (ULONG i = 0; i < ProcessMappingSlots; ++i) before += views[i] ? 1 : 0;
    if (before == 0) return;
    UnmapProcessMappings(views);
    for (ULONG i = 0; i < ProcessMappingSlots; ++i) after += views[i] ? 1 : 0;
    DmaViewsReleased(card, before - after);
}

// Every card's views, not only the members': the member list may have
// changed since the views were made (devices released and claimed again).
void ReleaseContextViews(AsioDeviceContext* context) {
    for (CardObject* card = NextCardObject(nullptr); card; card = NextCardObject(card))
        if (card->CardNumber < MaxCards) ReleaseCardViews(card, context->Views[card->CardNumber]);
}

BufferSizeRange GetBufferSizeRange(AsioDeviceContext* context) {
    BufferSizeRange range{g_AsioBufferSizes.MinSize, g_AsioBufferSizes.MaxSize, DefaultPreferredSize,
                          BufferGranularity};
    LockDriverMutex(0);
    CardObject* first = context && context->MemberCount ? context->Members[0] : NextCardObject(nullptr);
    if (first) range.Preferred = first->Dma.BlockCount * SamplesPerBlockHalf;
    for (ULONG i = 0; context && i < context->MemberCount && i < MaxCards; ++i) {
        CardObject* card = context->Members[i];
        if (card && CardMappedByOther(context, card)) {
            // Another host's buffers fix the card's ring: only its size fits.
            range.Min = range.Max = range.Preferred = card->Dma.BlockCount * SamplesPerBlockHalf;
            break;
        }
    }
    LockDriverMutex(1);
    return range;
}

bool SizeFits(const BufferSizeRange& range, ULONG size) {
    return size >= range.Min && size <= range.Max && size % range.Granularity == 0;
}

// Sizes the member cards' rings for `size` samples per buffer and maps their
// areas read-write into the current process. 1, or 0 with no views left.
ULONG SetContextBufferSize(AsioDeviceContext* context, ULONG size) {
    PAGED_CODE();
    if (!context->MemberCount || size % BufferGranularity != 0 || size < g_AsioBufferSizes.MinSize ||
        size > g_AsioBufferSizes.MaxSize)
        return 0;
    const ULONG blocks = size * 2 / DmaSamplesPerBlock;
    ULONG result = 1;
    LockDriverMutex(0);
    for (ULONG i = 0; i < context->MemberCount && i < MaxCards && result; ++i) {
        CardObject* card = context->Members[i];
        if (card && card->Dma.BlockCount != blocks && CardMappedByOther(context, card)) result = 0;
    }
    if (result) {
        ReleaseContextViews(context);
        for (ULONG i = 0; i < context->MemberCount && i < MaxCards && result; ++i) {
            CardObject* card = context->Members[i];
            if (!card || card->Dma.BlockCount == blocks) continue;
            ULONG count = blocks;
            if (!DmaReconfigure(card, &count) || count != blocks) result = 0;
        }
    }
    for (ULONG i = 0; i < context->MemberCount && i < MaxCards && result; ++i) {
        CardObject* card = context->Members[i];
        if (!card || card->CardNumber >= MaxCards) continue;
        ProcessMapping** views = context->Views[card->CardNumber];
        const ULONG bytes = AreaBytesOf(card);
        for (ULONG a = 0; a < AreaCountOf(card) && result; ++a) {
            if (!card->Dma.AreaAddress[a]) continue;
            views[a] = OsMapToProcess(card->Dma.AreaAddress[a], bytes, PAGE_READWRITE);
            if (views[a])
                DmaViewMapped(card);
            else
                result = 0;
        }
    }
    if (result)
        context->Mapped = 1;
    else
        ReleaseContextViews(context);
    LockDriverMutex(1);
    return result;
}

// The host's address of half `half` of the channel's side, 0 without a view.
// Half 0 is the upper half of the ring, half 1 the lower one.
ULONG64 ChannelBufferAddress(AsioDeviceContext* context, Channel* channel, ULONG side, ULONG half) {
    CardObject* card = channel->Card;
    if (!card || card->CardNumber >= MaxCards || channel->AreaIndex >= ProcessMappingSlots || !channel->RingAddress ||
        !channel->AreaAddress)
        return 0;
    const ProcessMapping* view = context->Views[card->CardNumber][channel->AreaIndex];
    if (!view || !view->UserAddress) return 0;
    const ULONG ring = ChannelRingLength(channel);
    const ULONG64 offset_words = ULONG64(channel->RingAddress - static_cast<PULONG>(channel->AreaAddress)) +
                                 ULONG64(side) * ring + (half == 0 ? ring / 2 : 0);
    return view->UserAddress + offset_words * sizeof(ULONG);
}

// Forgets the client's buffers and unmaps its views, so that no view of an
// area outlives the buffers and the card core may move or free the area
// again. Under the driver mutex.
void ClearClientBuffers(AsioClient* client) {
    AsioDeviceContext* context = client->Context;
    if (context) {
        ReleaseContextViews(context);
        context->Mapped = 0;
    }
    // The notification path reads the half addresses under the context's
    // spin lock.
    KIRQL irql = PASSIVE_LEVEL;
    if (context) KeAcquireSpinLock(context->Lock, &irql);
    for (ULONG i = 0; client->Slots && i < client->InputSlotCount + client->OutputSlotCount; ++i) {
        AsioDeviceSlot& slot = client->Slots[i];
        for (PULONG& half : slot.Half) half = nullptr;
        slot.Flags &= ~(AsioSlotLeftActive | AsioSlotRightActive);
    }
    client->StreamingCount = 0;
    client->CurrentBufferSize = 0;
    client->BufferCount = 0;
    if (context) KeReleaseSpinLock(context->Lock, irql);
}

// Fills the host's entries; any failure leaves the buffers to be cleared.
ULONG FillBufferEntries(AsioClient* client, AsioDeviceContext* context, UCHAR* output, LONG channels) {
    for (LONG i = 0; i < channels; ++i) {
        AsioBufferEntry entry;
        RtlCopyMemory(&entry, output + SIZE_T(i) * sizeof entry, sizeof entry);
        if (!g_AsioDeviceRecords) return AsioErrNothingToDo;
        if (entry.Channel < 0) return AsioErrIndexRange;
        AsioDeviceRecord* record = nullptr;
        AsioDeviceSlot* slot = nullptr;
        const ULONG found =
            FindClientDevice(client, ULONG(entry.Channel), false, entry.IsInput ? 1 : 0, &record, &slot);
        if (found != AsioOk) return found;
        if (!slot || !record || record->Owner != client || !record->Pair) return AsioErrIndexRange;
        Channel* channel = record->Pair;
        const ULONG side = ULONG(entry.Channel) & 1;
        entry.Half0 = ChannelBufferAddress(context, channel, side, 0);
        entry.Half1 = ChannelBufferAddress(context, channel, side, 1);
        const ULONG ring = slot->RingBytes / sizeof(ULONG);
        if (!entry.Half0 || !entry.Half1 || !slot->Ring || !ring) return AsioErrBadAddress;
        PULONG side_ring = slot->Ring + side * ring;
        KIRQL irql;
        KeAcquireSpinLock(context->Lock, &irql);
        slot->Half[2 * side] = side_ring + ring / 2;
        slot->Half[2 * side + 1] = side_ring;
        if (!(slot->Flags & (AsioSlotLeftActive | AsioSlotRightActive)) && client->StreamingSlots &&
            client->StreamingChannels) {
            client->StreamingSlots[client->StreamingCount] = slot;
            client->StreamingChannels[client->StreamingCount] = channel;
            client->StreamingCount += 1;
        }
        slot->Flags |= side ? AsioSlotRightActive : AsioSlotLeftActive;
        KeReleaseSpinLock(context->Lock, irql);
        RtlCopyMemory(output + SIZE_T(i) * sizeof entry, &entry, sizeof entry);
    }
    return AsioOk;
}

}  // namespace

ULONG AsioGetBufferSizeHandler(AsioCall& call) {
    PAGED_CODE();
    AsioClient* client = call.Client;
    BufferSizeRange range = GetBufferSizeRange(call.Context);
    if (client && SizeFits(range, client->BufferSize)) range.Preferred = client->BufferSize;
    const AsioBufferSizeRange reply = {range.Min, range.Max, range.Preferred, range.Granularity};
    RtlCopyMemory(call.Output, &reply, sizeof reply);
    call.ByteCount = sizeof reply;
    return AsioOk;
}

ULONG AsioCreateBuffersHandler(AsioCall& call) {
    PAGED_CODE();
    AsioClient* client = call.Client;
    AsioDeviceContext* context = call.Context;
    if (!client || !context || client->Context != context) return AsioErrInvalidHandle;
    AsioBufferRequest request;
    RtlCopyMemory(&request, call.Input, sizeof request);

    const BufferSizeRange range = GetBufferSizeRange(context);
    if (request.BufferSize < 0 || !SizeFits(range, ULONG(request.BufferSize))) return AsioErrBufferSize;
    const ULONG size = ULONG(request.BufferSize);
    if (request.ChannelCount < 1) return AsioErrBadArgument;
    if (ULONG64(request.ChannelCount) * sizeof(AsioBufferEntry) > call.OutputLength) return AsioErrShortBuffer;

    // Buffers made again replace the old ones.
    if (context->Mapped || client->CurrentBufferSize) AsioDisposeBuffers(client);
    client->BufferCount = ULONG(request.ChannelCount);
    if (!SetContextBufferSize(context, size)) return AsioErrBufferSize;

    // The rings moved with the block count: note where they are now. Both
    // directions start silent: an input ring may still hold an earlier
    // stream's audio, which the host would take for its first recording.
    LockDriverMutex(0);
    for (ULONG i = 0; client->Slots && i < client->InputSlotCount + client->OutputSlotCount; ++i) {
        AsioDeviceSlot& slot = client->Slots[i];
        Channel* channel = slot.Record ? slot.Record->Pair : nullptr;
        if (!channel || !(slot.Flags & AsioSlotChannelOpen)) continue;
        slot.Ring = channel->RingAddress;
        slot.RingBytes = ChannelRingLength(channel) * sizeof(ULONG);
        ChannelSilenceRing(channel);
    }
    const ULONG error = FillBufferEntries(client, context, call.Output, request.ChannelCount);
    if (error == AsioOk) {
        client->CurrentBufferSize = size;
    } else {
        ClearClientBuffers(client);
    }
    LockDriverMutex(1);
    if (error != AsioOk) return error;
    call.ByteCount = call.OutputLength;
    return AsioOk;
}

ULONG AsioDisposeBuffers(AsioClient* client) {
    PAGED_CODE();
    if (!client) return AsioErrInvalidHandle;
    if (client->Running) AsioStop(client);
    LockDriverMutex(0);
    ClearClientBuffers(client);
    LockDriverMutex(1);
    return AsioOk;
}

ULONG AsioDisposeBuffersHandler(AsioCall& call) {
    PAGED_CODE();
    return AsioDisposeBuffers(call.Client);
}
