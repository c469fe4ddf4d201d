// The block area: sizing and allocating it, telling the card where it lies,
// and moving every ring when the block count changes.
#include "channel/channel.h"
#include "dma/dma.h"

namespace {

ULONG Clamp(ULONG value, ULONG low, ULONG high) { return value < low ? low : value > high ? high : value; }

// 4..256, even: the card plays whole double-buffer halves.
ULONG ClampBlockCount(ULONG count) { return Clamp(count, DmaBlocksMin, DmaBlocksMax) & ~1u; }

ULONG AllocStepOf(const CardDma& dma) { return Clamp(dma.AllocStep, DmaAllocStepMin, DmaAllocStepMax); }

// Both operands are bounded (count <= 256, step <= 512), so no overflow.
ULONG RoundUpToStep(ULONG count, ULONG step) { return (count + step - 1) / step * step; }

ULONG AreaCountOf(const CardDma& dma) { return dma.AreaCount < DmaAreaSlots ? dma.AreaCount : DmaAreaSlots; }

ULONG AreaBytes(const CardDma& dma, ULONG capacity) { return dma.ChannelsPerArea * capacity * DmaBytesPerBlockChannel; }

bool HasProcessViews(const CardObject* card) { return card->Dma.ProcessViews > 0; }

// Points a channel at its ring in the current geometry and rewinds it.
void PlaceChannelRing(CardObject* card, Channel* channel) {
    const CardDma& dma = card->Dma;
    const ULONG per_area = dma.ChannelsPerArea ? dma.ChannelsPerArea : 1;
    channel->AreaIndex = channel->DmaIndex / per_area;
    channel->AreaOffset = channel->DmaIndex % per_area;
    channel->AreaAddress = channel->AreaIndex < DmaAreaSlots ? dma.AreaAddress[channel->AreaIndex] : nullptr;
    channel->RingAddress =
        channel->AreaAddress
            ? reinterpret_cast<PULONG>(static_cast<PUCHAR>(channel->AreaAddress) + channel->AreaOffset * dma.RingBytes)
            : nullptr;
    if (channel->Rewind) channel->Rewind(channel);
}

// Frees what the slots name and clears them.
void FreeAreas(CardObject* card, ULONGLONG* bus_addresses, PVOID* addresses, ULONG bytes_per_area) {
    PDMA_ADAPTER adapter = card->Dma.Adapter;
    for (ULONG i = 0; i < DmaAreaSlots; ++i) {
        if (!addresses[i]) continue;
        if (adapter && bytes_per_area) {
            PHYSICAL_ADDRESS bus;
            bus.QuadPart = LONGLONG(bus_addresses[i]);
            adapter->DmaOperations->FreeCommonBuffer(adapter, bytes_per_area, bus, addresses[i], FALSE);
        }
        addresses[i] = nullptr;
        bus_addresses[i] = 0;
    }
}

}  // namespace

// Bit 0 of three words of the second window, set when the DMA is configured.
void DmaMarkSecondWindow(CardObject* card) {
    if (card->MemoryCount < 2 || !card->MemoryBase[1]) return;
    for (ULONG offset : SecondWindowChannelControl) {
        auto word = reinterpret_cast<PULONG>(card->MemoryBase[1] + offset);
        WRITE_REGISTER_ULONG(word, READ_REGISTER_ULONG(word) | SecondWindowChannelEnable);
    }
}

ULONG DmaValidateConfig(CardObject* card, TPciCfg* config) {
    if (!card || !config) return 0;
    config->DmaNumChnPerSlice = card->Dma.ChannelCount;
    config->DmaNumBlocks = ClampBlockCount(config->DmaNumBlocks);
    config->DmaNumBlocksAllocStep = Clamp(config->DmaNumBlocksAllocStep, DmaAllocStepMin, DmaAllocStepMax);
    return 1;
}

ULONG DmaApplyConfig(CardObject* card, TPciCfg* config) {
    PAGED_CODE();
    if (!card || !config) return 0;
    DmaValidateConfig(card, config);
    CardDma& dma = card->Dma;
    dma.ChannelsPerArea = dma.ChannelCount;
    dma.AreaCount = 1;
    dma.AllocStep = config->DmaNumBlocksAllocStep;
    dma.BlockCount = 0;

    const ULONG capacity = DmaAllocateBlocks(card, RoundUpToStep(config->DmaNumBlocks, AllocStepOf(dma)));
    if (capacity < config->DmaNumBlocks) return 0;

    DmaMarkSecondWindow(card);
    CardSetRegBits(card, DmaModeReg, DmaModeConfigured);
    DmaSetBlockCount(card, config->DmaNumBlocks);
    if (card->DmaLoopback)
        CardSetRegBits(card, DmaModeReg, DmaModeLoopback);
    else
        CardClearRegBits(card, DmaModeReg, DmaModeLoopback);

    const bool hardware_errors = (CardReadReg(card, StatusReg) & StatusHwErrorBits) != 0;
    return !hardware_errors || card->IgnoreHwErrors ? 1 : 0;
}

ULONG DmaAllocateBlocks(CardObject* card, ULONG capacity) {
    PAGED_CODE();
    if (!card) return 0;
    CardDma& dma = card->Dma;
    if (capacity == dma.BlockCapacity || capacity == 0) return dma.BlockCapacity;
    // A host reading the rings through a view would be left looking at freed
    // memory: the area stays where it is.
    if (HasProcessViews(card)) return dma.BlockCapacity;
    PDMA_ADAPTER adapter = dma.Adapter;
    if (!adapter) return dma.BlockCapacity;

    const ULONG areas = AreaCountOf(dma);
    const ULONG bytes = AreaBytes(dma, capacity);
    if (areas == 0 || bytes == 0) return dma.BlockCapacity;  // no geometry yet
    for (ULONG i = 0; i < areas; ++i) {
        PHYSICAL_ADDRESS bus;
        bus.QuadPart = 0;
        PVOID address = adapter->DmaOperations->AllocateCommonBuffer(adapter, bytes, &bus, FALSE);
        if (!address) {
            // The old area stays in use.
            FreeAreas(card, dma.NewAreaBus, dma.NewAreaAddress, bytes);
            return dma.BlockCapacity;
        }
        dma.NewAreaBus[i] = ULONGLONG(bus.QuadPart);
        dma.NewAreaAddress[i] = address;
    }
    for (ULONG i = 0; i < areas; ++i) RtlZeroMemory(dma.NewAreaAddress[i], bytes);

    FreeAreas(card, dma.AreaBus, dma.AreaAddress, AreaBytes(dma, dma.BlockCapacity));
    dma.BlockCapacity = 0;
    for (ULONG i = 0; i < areas; ++i) {
        dma.AreaBus[i] = dma.NewAreaBus[i];
        dma.AreaAddress[i] = dma.NewAreaAddress[i];
        dma.NewAreaBus[i] = 0;
        dma.NewAreaAddress[i] = nullptr;
    }
    dma.BlockCapacity = capacity;
    return capacity;
}

void DmaFreeBlockAreas(CardObject* card, ULONGLONG* bus_addresses, PVOID* addresses, ULONG bytes_per_area) {
    PAGED_CODE();
    if (!card || !bus_addresses || !addresses) return;
    CardDma& dma = card->Dma;
    const bool live = addresses == dma.AreaAddress;
    // The live areas stay while a process can still read them.
    if (live && HasProcessViews(card)) return;
    FreeAreas(card, bus_addresses, addresses, bytes_per_area);
    if (live) {
        dma.BlockCapacity = 0;
        dma.BlockCount = 0;
        dma.RingBytes = 0;
    }
}

ULONG DmaFreeCardBlocks(CardObject* card) {
    PAGED_CODE();
    if (!card) return 0;
    CardDma& dma = card->Dma;
    if (HasProcessViews(card)) return 0;
    DmaFreeBlockAreas(card, dma.AreaBus, dma.AreaAddress, AreaBytes(dma, dma.BlockCapacity));
    return 1;
}

void DmaWriteBlockAddresses(CardObject* card) {
    if (!card) return;
    // The card is a 32-bit bus master: the area lies below 4 GiB.
    CardWriteReg(card, DmaAddressReg, ULONG(card->Dma.AreaBus[0] & 0xFFFFFFFF));
    CardWriteReg(card, DmaBlockCountReg, card->Dma.BlockCount);
}

void DmaSetBlockCount(CardObject* card, ULONG count) {
    PAGED_CODE();
    if (!card) return;
    CardDma& dma = card->Dma;
    ULONG n = ClampBlockCount(count);
    if (n == dma.BlockCount) return;
    if (n > dma.BlockCapacity) {
        const ULONG capacity = DmaAllocateBlocks(card, RoundUpToStep(n, AllocStepOf(dma)));
        if (capacity == 0) return;
        if (n > capacity) n = capacity & ~1u;  // a step may be odd; the count stays even
        if (n == dma.BlockCount) return;
    }

    dma.BlockCount = n;
    DmaWriteBlockAddresses(card);
    dma.RingBytes = n * DmaBytesPerBlockChannel;
    if (DmaTransport* transport = card->Transport) {
        transport->RingLength = n * DmaSamplesPerBlock;
        transport->PositionOffset = 0;
        // The engine starts again at the new ring's start: the next pass
        // measures its advance from there.
        transport->LastPassPosition = 0;
    }
    InterlockedExchange(&dma.HardwarePosition, 0);
    if (StreamGroup* group = card->StereoGroup) {
        for (ULONG direction = DirectionInput; direction <= DirectionOutput; ++direction) {
            for (ULONG k = 0; k < StreamGroupPairs(group, direction); ++k)
                if (Channel* channel = group->Pairs[direction][k]) PlaceChannelRing(card, channel);
        }
    }
}

// ---- process views ----

void DmaViewMapped(CardObject* card) {
    if (card) InterlockedIncrement(&card->Dma.ProcessViews);
}

void DmaViewsReleased(CardObject* card, ULONG count) {
    if (!card) return;
    // Never below zero: a release counted twice must not hide a live view
    // from the next one.
    LONG old_value = card->Dma.ProcessViews;
    for (;;) {
        LONG new_value = LONGLONG(old_value) > LONGLONG(count) ? LONG(old_value - LONGLONG(count)) : 0;
        LONG seen = InterlockedCompareExchange(&card->Dma.ProcessViews, new_value, old_value);
        if (seen == old_value) return;
        old_value = seen;
    }
}

ULONG UnmapProcessMappings(ProcessMapping** mappings) {
    PAGED_CODE();
    if (!mappings) return 0;
    for (ULONG i = 0; i < ProcessMappingSlots && mappings[i]; ++i)
        if (!OsReleaseProcessMapping(&mappings[i])) return 0;
    return 1;
}
