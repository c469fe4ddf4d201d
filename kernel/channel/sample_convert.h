#pragma once
// The sample converters between a WDM client's interleaved samples and the
// DMA words of a channel's rings: one per direction, DMA word layout and
// client width, so that no copy loop branches on the format per sample.
//
// Every converter lowers the channel's pending count by `frames`, then moves
// `frames` client frames between *client_cursor and the rings from the ring
// pointer on: of each frame the pair's samples (1, or 2 for a stereo pair,
// ChannelClientSides), ClientOffset bytes into the frame; sample k belongs
// to the ring at ring pointer + k x ring length. The ring pointer advances
// one word per frame and wraps to the ring address; the client cursor
// advances a frame (ChannelClientFrameBytes) per frame. Client samples are
// little-endian, 8-bit ones unsigned and wider ones signed.
//
// Layout 0 holds a 24-bit sample right-aligned in bits 0-23 (bits 24-31
// zero); layout 1 holds it left-aligned in bits 8-31, or all 32 bits.
//
// Caller: the WDM transfer at DISPATCH_LEVEL under the card lock. It has
// checked that the client buffer holds `frames` whole frames from the cursor.
#include "channel/stream.h"

void ConvOut8To24(Channel* channel, PUCHAR* client_cursor, ULONG frames);
void ConvOut8To32(Channel* channel, PUCHAR* client_cursor, ULONG frames);
void ConvOut16To24(Channel* channel, PUCHAR* client_cursor, ULONG frames);
void ConvOut16To32(Channel* channel, PUCHAR* client_cursor, ULONG frames);
void ConvOut24To24(Channel* channel, PUCHAR* client_cursor, ULONG frames);
void ConvOut24To32(Channel* channel, PUCHAR* client_cursor, ULONG frames);
void ConvOut32To24(Channel* channel, PUCHAR* client_cursor, ULONG frames);
void ConvOut32To32(Channel* channel, PUCHAR* client_cursor, ULONG frames);
void ConvIn24To8(Channel* channel, PUCHAR* client_cursor, ULONG frames);
void ConvIn32To8(Channel* channel, PUCHAR* client_cursor, ULONG frames);
void ConvIn24To16(Channel* channel, PUCHAR* client_cursor, ULONG frames);
void ConvIn32To16(Channel* channel, PUCHAR* client_cursor, ULONG frames);
void ConvIn24To24(Channel* channel, PUCHAR* client_cursor, ULONG frames);
void ConvIn32To24(Channel* channel, PUCHAR* client_cursor, ULONG frames);
void ConvIn24To32(Channel* channel, PUCHAR* client_cursor, ULONG frames);
void ConvIn32To32(Channel* channel, PUCHAR* client_cursor, ULONG frames);

// The converters' code paths, each moving the same bytes as the others:
// plain code in blocks the compiler vectorises; SSE2 blocks (every x64
// processor has SSE2); the SSE2 blocks with SSSE3 byte shuffles for 3-byte
// samples; and AVX2 blocks of 32-byte registers for both sides of a pair.
// The first three use the XMM registers, which x64 kernel code may use at
// DISPATCH_LEVEL without saving them; the AVX registers are extended state
// that belongs to the interrupted thread: the AVX2 path runs only inside a
// conversion batch that saved it, and a converter called outside one takes
// the SSSE3 (else SSE2) path instead.
enum ConvertPath : ULONG {
    ConvertPathPlain = 0,
    ConvertPathSse2 = 1,
    ConvertPathSsse3 = 2,
    ConvertPathAvx2 = 3,
    ConvertPathCount = 4,
};

// Every converter takes the fastest path the processors have from then on.
// Driver entry, before any channel opens.
void ConvertChoosePath();
// Every converter takes `path` from then on; 0 (and the path in use stays)
// when the processors lack it. Not while a converter runs.
ULONG ConvertUsePath(ULONG path);
ULONG ConvertPathInUse();

// A batch of conversions on one thread at one IRQL (a deferred pass over
// every WDM channel, a start's first copy), at IRQL <= DISPATCH_LEVEL: on
// the AVX2 path its first conversion saves the AVX state, and
// ConvertBatchEnd restores it, so the save is paid once per batch. When the
// save fails the batch converts by the SSSE3 (else SSE2) path.
struct ConvertBatch {
    XSTATE_SAVE State;
    ULONG Tried;  // the save was asked for
    ULONG Saved;  // and made: State is to be restored
};
// The channel's converter, or its AVX2 twin inside a saved batch: the
// batch's first conversion (which makes the save) and any outside a saved
// batch.
void ConvertInBatchUnsaved(ConvertBatch* batch, Channel* channel, PUCHAR* client_cursor, ULONG frames);
// The channel's converter, or its AVX2 twin inside a saved batch. Inline:
// a saved batch's calls go straight to the twin, with no call between
// (a pass makes one per pair).
inline void ConvertInBatch(ConvertBatch* batch, Channel* channel, PUCHAR* client_cursor, ULONG frames) {
    if (batch && batch->Saved && channel->ExtendedConverter) {
        channel->ExtendedConverter(channel, client_cursor, frames);
        return;
    }
    ConvertInBatchUnsaved(batch, channel, client_cursor, frames);
}
// Restores what the batch saved; the batch may be used again.
void ConvertBatchEnd(ConvertBatch* batch);

// Client samples of a frame the pair carries: 1 or 2.
inline ULONG ChannelClientSides(const Channel* channel) {
    const ULONG channels = channel->ClientChannels ? channel->ClientChannels : channel->FormatChannels;
    return channels == 1 ? 1 : 2;
}
// Bytes from one client frame to the next.
inline ULONG ChannelClientFrameBytes(const Channel* channel) {
    return channel->ClientStride ? channel->ClientStride : channel->BytesPerSample * ChannelClientSides(channel);
}
// Whether the pair's samples lie inside a client frame.
inline bool ChannelClientLayoutFits(const Channel* channel) {
    const ULONG own = channel->BytesPerSample * ChannelClientSides(channel);
    const ULONG stride = ChannelClientFrameBytes(channel);
    return own != 0 && channel->ClientOffset <= stride && own <= stride - channel->ClientOffset;
}
