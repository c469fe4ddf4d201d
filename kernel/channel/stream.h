#pragma once
// Stream groups, channel pairs and the DMA transport of a card.
//
// A Channel is one stereo pair in one direction: two DMA channels whose rings
// lie one ring length apart in the block area. Channels are opened on the
// card's one DmaTransport, which runs the DMA engine while any of its
// channels runs (idle -> prepared -> running). The stereo group holds every
// pair; the multichannel group refers to a run of the same pair objects.
//
// Contract: open, close, prepare and unprepare run at PASSIVE_LEVEL under the
// driver mutex; events 49 and 51 and the transport's start and stop state are
// changed under the card lock, which the card's deferred procedure takes too.
#include "card/card.h"

constexpr ULONG MaxPairsPerDirection = 64;
constexpr ULONG TransportMemberSlots = 2 * MaxPairsPerDirection;
constexpr ULONG RouteSlotCount = 512;  // per input pair: one per output hardware channel
constexpr ULONG ChannelNameChars = 32;

enum : ULONG {
    DirectionInput = 0,
    DirectionOutput = 1,
};

// Events of the transport and its channels.
enum ChannelEvent : ULONG {
    EventSwitchBegin = 16,   // clock domain, before a source switch
    EventSwitchEnd = 17,     // and after it
    EventFirstPrepare = 32,  // first prepare of the transport, to every member
    EventFirstPrepareEnd = 33,
    EventTransportStart = 34,  // to every member
    EventTransportStop = 37,   // to every member
    EventDisableBegin = 38,    // last unprepare: interrupts go off
    EventDisableEnd = 39,
    EventResetBegin = 40,  // last unprepare: positions go to 0
    EventResetEnd = 41,
    EventPrepare = 48,  // channel prepare
    EventStart = 49,    // channel start
    EventStop = 51,     // channel stop
    EventUnprepare = 53,
};

enum TransportState : ULONG {
    TransportIdle = 0,
    TransportPrepared = 1,
    TransportRunning = 2,
};

// Channel results (CardInitCode values).
enum : LONG {
    ChannelNoConverter = -49,
    ChannelAlreadyOpen = -50,
    ChannelRateConflict = -51,
    ChannelClockUnavailable = -62,
};

// The open request: {format tag, channel count, rate, bytes per sample,
// bytes per frame, a word that lets a later pair open without a converter}.
struct ChannelOpenRequest {
    ULONG FormatTag;
    ULONG ChannelCount;
    ULONG Rate;
    ULONG BytesPerSample;
    ULONG BytesPerFrame;
    ULONG ConverterOptional;
};
static_assert(sizeof(ChannelOpenRequest) == 24);

// A format offered to ChannelIsFormatSupported: the open request's words and
// a seventh that, when non-zero, passes the format without checks.
struct ChannelFormat {
    ULONG FormatTag;
    ULONG ChannelCount;
    ULONG Rate;
    ULONG BytesPerSample;
    ULONG BytesPerFrame;
    ULONG ConverterOptional;
    ULONG Unchecked;
};
static_assert(sizeof(ChannelFormat) == 28);

constexpr ULONG FormatTagPcm = 1;
constexpr ULONG FormatTagPcmAlternate = 0x92;

struct Channel;
struct StreamGroup;
struct DmaTransport;

// Attach (run at open; 1 when a converter was picked), release (run at
// close), rewind (run whenever the ring moves).
typedef ULONG (*ChannelAttachRoutine)(Channel* channel, const ChannelOpenRequest* request);
typedef void (*ChannelRoutine)(Channel* channel);
// Copies `frames` frames between the client buffer at *client_cursor and the
// rings, advancing both.
typedef void (*ChannelConverter)(Channel* channel, PUCHAR* client_cursor, ULONG frames);
typedef ULONG (*ChannelTransferRoutine)(Channel* channel);
// Writes `samples` zero words into each of the channel's rings from `at`,
// wrapping at the ring end.
typedef void (*RingSilenceRoutine)(Channel* channel, PULONG at, ULONG samples);
typedef ULONG (*ChannelFormatRoutine)(Channel* channel, const ChannelFormat* format);
typedef void (*GroupRoutine)(StreamGroup* group);
typedef ULONG (*LevelToGainRoutine)(LONG db_16_16, const struct LevelRange* range);
typedef LONG (*GainToLevelRoutine)(ULONG gain, const struct LevelRange* range);

// One output side's route: SourceType 1 plays the output's own DMA stream,
// 2 and 3 an input channel (see the routing stage).
struct ChannelRoute {
    ULONG SourceType;
    ULONG SourceChannel;
};

struct Channel {
    ULONG Kind;  // KindChannel
    CardObject* Card;
    ULONG Number;  // within its direction
    ULONG Direction;
    ULONG PairIndex;
    StreamGroup* Group;

    ULONG FirstChannel;            // mono offset: 2 x pair index
    ULONG ChannelNumber;           // the group's first DMA channel + mono offset
    WCHAR Name[ChannelNameChars];  // "DAW In %3d-%d" / "DAW Out %3d-%d"
    StreamGroup* MultiGroup;       // the multichannel group it heads, else none
    // Pairs 2..n of a multichannel stream: the head pair whose transfer
    // moves this pair's rings too, at the head's ring place and client
    // frames (the deferred pass does not serve the pair on its own).
    Channel* Leader;
    DmaTransport* Transport;
    ULONG RequestedClock;  // a source id, or ClockAnySource
    ClockSource* Source;   // the source it is a user of while open
    ULONG FixedClock;      // counted as a user that asked for a fixed source

    // State flags.
    ULONG Open;
    ULONG Serviced;  // the deferred procedure serves the channel only while set
    ULONG Realign;   // output: restart at the hardware position before the next copy
    ULONG Prepared;
    ULONG Stopped;
    ULONG Started;  // between its own start and stop: counted in the transport's running count
    ULONG AsioOwned;
    PVOID AsioOwner;
    ULONG WdmQuery;  // the WDM stream is asking for a format

    ULONG FormatChannels;  // 1 or 2
    ULONG BytesPerFrame;
    ULONG BytesPerSample;

    // The rings (left, then right one ring length later).
    PULONG RingAddress;
    PVOID AreaAddress;
    ULONG AreaIndex;
    ULONG AreaOffset;  // DMA channel within the area
    PULONG RingPointer;
    LONG Pending;  // samples to copy now; negative for the input lead
    ULONG ToRingEnd;
    PULONG SilencePointer;
    ULONG SilenceOwed;
    ULONGLONG SampleCounter;

    // The client's cyclic buffer (set by the WDM stream).
    PUCHAR ClientBase;
    PUCHAR ClientCursor;  // at the start of a client frame
    ULONG ClientSize;
    // Where the pair's samples lie in the client's frames, set with the
    // buffer (0 each: the pair has the frames to itself): bytes from one
    // frame to the next (the block align), bytes from a frame's start to
    // the pair's first sample, the client channels it carries (1 or 2).
    ULONG ClientStride;
    ULONG ClientOffset;
    ULONG ClientChannels;

    ChannelConverter Converter;
    // Its twin on the AVX2 path: only inside a conversion batch that saved
    // the AVX state (sample_convert.h).
    ChannelConverter ExtendedConverter;
    RingSilenceRoutine Silence;
    ChannelTransferRoutine Transfer;
    ChannelAttachRoutine Attach;
    ChannelRoutine Release;
    ChannelRoutine Rewind;

    ULONG DmaIndex;    // DMA channel of the left side
    ULONG EnableReg;   // one of the channel-enable registers
    ULONG EnableMask;  // its two bits
    LONG EnableCount;

    // Routing and volume stage.
    ChannelRoute Routes[2];  // outputs only
    USHORT Volume[2];        // 0x8000 = unity; the input gain for inputs
    USHORT Mute[2];
    ULONG HardwareChannel;  // mono channel of the left side within its direction
    LONG* RouteSlots;       // inputs: RouteSlotCount slots, each an input channel or -1
    // What the pair had before the ASIO layer took it (ChannelMixerPushDefaults).
    ChannelRoute SavedRoutes[2];
    USHORT SavedVolume[2];
    USHORT SavedMute[2];
    ULONG MixerNesting;

    PVOID WdmStream;  // the WDM stream object, referenced

    // What a transport start may change, kept until the engine is known to
    // run, so that a start that fails leaves the channel as it was.
    struct {
        ULONG Stopped;
        ULONG Serviced;
        ULONG Realign;
        PULONG RingPointer;
        LONG Pending;
        ULONG ToRingEnd;
    } StartUndo;
};

struct ValueRange {
    ULONG Min;
    ULONG Max;
};

// What a direction of a group accepts.
struct StreamLimits {
    ValueRange Rate;         // Hz
    ValueRange Resolution;   // bits per client sample
    ValueRange Channels;     // channels of one stream
    ValueRange SampleBytes;  // bytes per client sample
};

struct LevelRange {
    LONG RawMin;
    LONG RawMax;
    LONG DbMin;
    LONG DbMax;
    double Scale;  // (DbMax - DbMin) / (RawMax - RawMin), 1.0 when a span is 0
};

// The format words every member of a group shares.
struct StreamFormatWords {
    ULONG SampleLayout;    // DMA words: 0 right-aligned 24 bits, 1 left-aligned
    ULONG SampleBytesMin;  // client sample widths accepted
    ULONG SampleBytesMax;
};

struct StreamGroup {
    ULONG Kind;  // KindStereoGroup or KindMultichannelGroup
    CardObject* Card;
    ULONG GroupNumber;
    TSampleFormat SampleFormat;  // of the DMA data
    ULONG PairCount[2];          // per direction
    Channel* Pairs[2][MaxPairsPerDirection];

    ULONG FirstDmaChannel;  // within a direction
    ULONG Active;           // set when the card starts
    StreamFormatWords Format;
    StreamLimits Limits[2];
    LevelRange Level[2];
    ULONG RequestedClock[2];  // the source each direction's channels ask for
    ChannelFormatRoutine FormatCheck;
    LevelToGainRoutine DbToGain;
    GainToLevelRoutine GainToDb;
    GroupRoutine MixerStart;
    GroupRoutine MixerRefresh;
    RingSilenceRoutine Silence;
    PVOID Filter;  // the group's WDM filter, referenced
    ULONG MixerLoaded;
};

// The pairs a group lists in `direction`, bounded by its table.
inline ULONG StreamGroupPairs(const StreamGroup* group, ULONG direction) {
    if (!group) return 0;
    const ULONG count = group->PairCount[direction & 1];
    return count < MaxPairsPerDirection ? count : MaxPairsPerDirection;
}

// Runs `work` on each pair that follows `leader`: the next pairs of the
// multichannel group it heads, as long as they name it their leader.
template <typename Work>
void ChannelForEachFollower(Channel* leader, Work&& work) {
    const StreamGroup* group = leader->MultiGroup;
    if (!group || leader->Direction > DirectionOutput) return;
    const ULONG count = StreamGroupPairs(group, leader->Direction);
    for (ULONG k = 1; k < count; ++k) {
        Channel* pair = group->Pairs[leader->Direction][k];
        if (!pair || pair == leader || pair->Leader != leader) break;
        work(pair);
    }
}

struct DmaTransport {
    ULONG Kind;  // KindDmaTransport
    CardObject* Card;
    TStartStopMode StartStopMode;  // _SyncBus, _Synchron or _Autonom

    ULONG Id;
    ClockDomain* Domain;
    ULONG RingLength;  // samples per channel ring: block count x 16
    ULONG AttachedCount;
    ULONG PreparedCount;
    ULONG RunningCount;
    volatile LONG State;  // TransportState

    // Position bookkeeping (the card's deferred procedure and the WDM
    // service share it).
    ULONG SnapshotInProgress;
    ULONG SnapshotValid;
    ULONG SnapshotPosition;
    ULONG LastPassPosition;
    ULONG Advance;
    ULONG AdvanceValid;
    ULONG PositionOffset;

    Channel* Members[TransportMemberSlots];
    ULONG MemberCount;
};
