// Carrying a playing output's staged ring words across a move of the rings.
#include "channel/ring_carry.h"

#include "channel/channel_ring.h"
#include "os/os.h"

struct RingCarry {
    struct Entry {
        Channel* Pair;
        bool Leads;    // copies on from the client for itself and its followers
        ULONG Words;   // per ring
        PULONG Saved;  // Words of the left ring, then Words of the right
    };
    Entry Entries[MaxPairsPerDirection];
    ULONG Count;
    PULONG Words;
};

namespace {

// A pair the deferred procedure plays client data on: after each pass its
// ring pointer stands a ring ahead of the hardware, less what is pending.
bool Plays(const Channel* channel) {
    return channel && channel->Direction == DirectionOutput && channel->Open && channel->Prepared &&
           !channel->Stopped && !channel->AsioOwned && !channel->Realign && !channel->Leader && channel->Transport &&
           channel->RingAddress && channel->Transfer == OutChannelTransfer;
}

ULONG StagedWords(const Channel* channel) {
    const ULONG length = ChannelRingLength(channel);
    const LONG pending = channel->Pending > 0 ? channel->Pending : 0;
    return ULONG(pending) < length ? length - ULONG(pending) : 0;
}

}  // namespace

RingCarry* RingCarryTake(CardObject* card) {
    PAGED_CODE();
    StreamGroup* group = card ? card->StereoGroup : nullptr;
    if (!group) return nullptr;
    auto carry = static_cast<RingCarry*>(OsAllocZeroed(sizeof(RingCarry)));
    if (!carry) return nullptr;
    const ULONG outputs = StreamGroupPairs(group, DirectionOutput);
    ULONG total = 0;
    for (ULONG k = 0; k < outputs; ++k) {
        Channel* channel = group->Pairs[DirectionOutput][k];
        if (!Plays(channel)) continue;
        const ULONG words = StagedWords(channel);
        if (words == 0) continue;
        auto add = [&](Channel* pair, bool leads) {
            if (carry->Count < MaxPairsPerDirection) {
                carry->Entries[carry->Count++] = {pair, leads, words, nullptr};
                total += 2 * words;  // at most 64 pairs x 2 x 4096
            }
        };
        add(channel, true);
        ChannelForEachFollower(channel, [&](Channel* pair) {
            if (pair->RingAddress && !pair->AsioOwned && ChannelRingLength(pair) == ChannelRingLength(channel))
                add(pair, false);
        });
    }
    if (total) carry->Words = static_cast<PULONG>(OsAllocZeroed(total * ULONG(sizeof(ULONG))));
    if (!carry->Words) {
        OsFreePtr(&carry);
        return nullptr;
    }
    // The words from the hardware on, left and right; the old ring and the
    // new one may overlap in the block area, so they are held apart.
    PULONG next = carry->Words;
    for (ULONG i = 0; i < carry->Count; ++i) {
        RingCarry::Entry& entry = carry->Entries[i];
        Channel* leader = entry.Leads ? entry.Pair : entry.Pair->Leader;
        const ULONG length = ChannelRingLength(entry.Pair);
        const ULONG from = (ChannelRingOffset(leader, leader->RingPointer, length) + length - entry.Words) % length;
        RingSpan spans[2];
        const ULONG count = RingSplit(from, entry.Words, length, spans);
        entry.Saved = next;
        for (ULONG side = 0; side < 2; ++side) {
            ULONG at = side * entry.Words;
            for (ULONG s = 0; s < count; ++s) {
                RtlCopyMemory(next + at, entry.Pair->RingAddress + side * length + spans[s].Offset,
                              spans[s].Length * sizeof(ULONG));
                at += spans[s].Length;
            }
        }
        next += 2 * entry.Words;
    }
    return carry;
}

void RingCarryPlace(RingCarry* carry) {
    PAGED_CODE();
    if (!carry) return;
    // Every pair first: a leader's copy writes its followers' rings too.
    for (ULONG i = 0; i < carry->Count; ++i) {
        RingCarry::Entry& entry = carry->Entries[i];
        Channel* pair = entry.Pair;
        const ULONG length = ChannelRingLength(pair);
        if (!pair->RingAddress || length == 0) continue;
        // A shorter ring keeps what plays first.
        const ULONG words = entry.Words < length ? entry.Words : length;
        RtlCopyMemory(pair->RingAddress, entry.Saved, words * sizeof(ULONG));
        RtlCopyMemory(pair->RingAddress + length, entry.Saved + entry.Words, words * sizeof(ULONG));
        ChannelPlaceRingPointer(pair, words, length);
        pair->Realign = 0;
        pair->Pending = entry.Leads ? LONG(length - words) : 0;
        if (entry.Leads) {
            pair->SilencePointer = pair->RingAddress;
            pair->SilenceOwed = words;
        }
    }
    // The engine fetches the first half as it starts and the second as it
    // enters it: both must hold client data before it runs.
    for (ULONG i = 0; i < carry->Count; ++i)
        if (carry->Entries[i].Leads && carry->Entries[i].Pair->RingAddress) OutChannelTransfer(carry->Entries[i].Pair);
}

void RingCarryRelease(RingCarry** carry) {
    if (!carry || !*carry) return;
    OsFreePtr(&(*carry)->Words);
    OsFreePtr(carry);
}
