#pragma once
// Stream groups, channel pairs and the DMA transport of a card.
// TODO: completed with the channel streams (transport state, rings, enable
// bits, routes); this holds what the settings record and the registry layer
// use so far.
#include "card.h"

constexpr ULONG MaxPairsPerDirection = 64;

enum : ULONG {
    DirectionInput = 0,
    DirectionOutput = 1,
};

struct Channel {
    ULONG Kind;  // KindChannel
    CardObject* Card;
    ULONG Number;      // within its direction
    ULONG Direction;
    ULONG PairIndex;
    StreamGroup* Group;
};

struct StreamGroup {
    ULONG Kind;  // KindStereoGroup or KindMultichannelGroup
    CardObject* Card;
    ULONG GroupNumber;
    TSampleFormat SampleFormat;  // of the DMA data
    ULONG PairCount[2];          // per direction
    Channel* Pairs[2][MaxPairsPerDirection];
};

struct DmaTransport {
    ULONG Kind;  // KindDmaTransport
    CardObject* Card;
    TStartStopMode StartStopMode;
};
