#pragma once
// The sample converters between a WDM client's interleaved samples and the
// DMA words of a channel's rings: one per direction, DMA word layout and
// client width, so that no copy loop branches on the format per sample.
//
// Every converter lowers the channel's pending count by `frames`, then moves
// `frames` frames of FormatChannels samples (1, or 2 for a stereo pair)
// between *client_cursor and the rings from the ring pointer on: sample k of
// a frame belongs to the ring at ring pointer + k x ring length. The ring
// pointer advances one word per frame and wraps to the ring address; the
// client cursor advances by the bytes used. Client samples are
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
// processor has SSE2); and the SSE2 blocks with SSSE3 byte shuffles for
// 3-byte samples. Vector registers, not the extended state kernel code
// must save, so they may run at DISPATCH_LEVEL.
enum ConvertPath : ULONG {
    ConvertPathPlain = 0,
    ConvertPathSse2 = 1,
    ConvertPathSsse3 = 2,
    ConvertPathCount = 3,
};

// Every converter takes the fastest path the processors have from then on.
// Driver entry, before any channel opens.
void ConvertChoosePath();
// Every converter takes `path` from then on; 0 (and the path in use stays)
// when the processors lack it. Not while a converter runs.
ULONG ConvertUsePath(ULONG path);
ULONG ConvertPathInUse();

// Client bytes one frame of the channel's converter uses.
inline ULONG ChannelClientFrameBytes(const Channel* channel) {
    return channel->BytesPerSample * (channel->FormatChannels == 1 ? 1 : 2);
}
