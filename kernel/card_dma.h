#pragma once
// The card's DMA geometry and engine state (kept in the card object).
#include "wdm.h"

constexpr ULONG DmaAreaSlots = 64;

struct CardDma {
    ULONG ChannelCount;  // 256, lowered to DmaMaxChannels; a power of two
    // TODO: the DMA adapter and transport complete this record (areas, block
    // count and capacity, allocation step, ring bytes, DmaRunCount, flags).
};
