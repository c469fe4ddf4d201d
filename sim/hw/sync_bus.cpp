// The sync bus's start line.
#include "sync_bus.h"

#include <memory>

#include "control/card_model.h"

namespace sim::hw {

// Lets cards in start mode begin together. Poll records each card's hold and, once every such card
// holds, lets the line go at that frame; later polls then let holders start. The release lasts
// until no card holds, so Started must follow a true Poll to drop the hold.
std::shared_ptr<SyncBusLine> MakeSyncBus() { return std::make_shared<SyncBusLine>(); }

bool SyncBusLine::Poll(const void* card, bool start_mode, bool holding, uint64_t frame) {
    std::lock_guard lock(mutex_);
    Member& member = members_[card];
    member.start_mode = start_mode;
    member.holding = start_mode && holding;
    if (!released_) {
        // Stays false when no card is in start mode, so nothing is released then.
        bool all = false;
        for (const auto& [who, state] : members_) {
            if (!state.start_mode) continue;
            if (!state.holding) return false;
            all = true;
        }
        if (all) {
            released_ = true;
            release_frame_ = frame;
        }
        return false;  // every held card starts at the next boundary, this one too
    }
    // Strictly later: released at frame 100, a holder polled at 100 still waits, at 101 it goes.
    const bool go = member.holding && frame > release_frame_;
    if (!member.holding) EndReleaseWhenDone();
    return go;
}

void SyncBusLine::SetMode(const void* card, bool start_mode) {
    std::lock_guard lock(mutex_);
    Member& member = members_[card];
    member.start_mode = start_mode;
    if (!start_mode) member.holding = false;
    EndReleaseWhenDone();
}

void SyncBusLine::Started(const void* card) {
    std::lock_guard lock(mutex_);
    // Looked up without inserting, so a card that already left is not added again.
    auto found = members_.find(card);
    if (found != members_.end()) found->second.holding = false;
    EndReleaseWhenDone();
}

void SyncBusLine::Leave(const void* card) {
    std::lock_guard lock(mutex_);
    members_.erase(card);
    EndReleaseWhenDone();
}

// The start let go ends when no card holds one any more.
void SyncBusLine::EndReleaseWhenDone() {
    for (const auto& [who, state] : members_)
        if (state.holding) return;
    released_ = false;
}

}  // namespace sim::hw
