#pragma once
// The card's DMA geometry and engine state (kept in the card object).
//
// One block area of host memory holds a ring per DMA channel: a block carries
// 16 32-bit samples of every channel, and DMA channel c's ring starts at byte
// c x BlockCount x 64 of the area. The lower half of the channels record, the
// upper half play.
#include "wdm.h"

struct _DMA_ADAPTER;

constexpr ULONG DmaAreaSlots = 64;
constexpr ULONG DmaDefaultChannelCount = 256;
// The fewest DMA channels a card core runs with: one stereo pair each way.
constexpr ULONG DmaMinChannelCount = 4;

// The DMA channel count under a DmaMaxChannels limit: the largest power of
// two not above it, from 4 to 256 (the limit comes from the registry
// unchecked; the adapter and the rings need a power of two).
constexpr ULONG DmaChannelCountUnder(ULONG limit) {
    ULONG count = DmaMinChannelCount;
    while (count < DmaDefaultChannelCount && count * 2 <= limit) count *= 2;
    return count;
}
static_assert(DmaChannelCountUnder(0) == 4 && DmaChannelCountUnder(100) == 64 &&
              DmaChannelCountUnder(0x7FFFFFFF) == 256);
constexpr ULONG DmaSamplesPerBlock = 16;
constexpr ULONG DmaBytesPerBlockChannel = DmaSamplesPerBlock * sizeof(ULONG);  // 64

struct CardDma {
    ULONG ChannelCount;  // 256, lowered to DmaMaxChannels; a power of two
    struct _DMA_ADAPTER* Adapter;

    // Live block areas (bus and kernel address) and the staging pair used
    // while an area is reallocated. This driver uses one area.
    ULONGLONG AreaBus[DmaAreaSlots];
    PVOID AreaAddress[DmaAreaSlots];
    ULONGLONG NewAreaBus[DmaAreaSlots];
    PVOID NewAreaAddress[DmaAreaSlots];
    ULONG ChannelsPerArea;
    ULONG AreaCount;

    ULONG BlockCount;     // active DMA blocks per ring
    ULONG BlockCapacity;  // blocks the area is sized for, a multiple of AllocStep
    ULONG AllocStep;
    ULONG RingBytes;  // BlockCount x 64: one channel's ring

    volatile LONG DmaRunCount;  // outstanding engine starts
    ULONG Running;              // the engine's run bit is on
    // Set by the interrupt routine at the first interrupt after interrupts
    // were enabled; cleared whenever they are disabled.
    volatile LONG FirstInterrupt;
    // Set only while a power-up (resume) or power-down (suspend) runs: the
    // engine then starts and stops without changing DmaRunCount.
    ULONG ResumeHold;
    ULONG SuspendHold;

    // Views of the block areas mapped into processes (raised and lowered by
    // the ASIO layer around OsMapToProcess and UnmapProcessMappings). While
    // one exists the areas are neither freed nor moved, and the block count
    // stays, since a host reads the rings through the view.
    volatile LONG ProcessViews;

    // The hardware position in samples within a ring (block count / 2 x the
    // current half x 16), kept by the card's deferred procedure.
    volatile LONG HardwarePosition;
};
