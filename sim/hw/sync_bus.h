#pragma once
// The sync bus's start line between cards. A card whose sync-bus start bit
// (register 49 bit 0) is set does not start its DMA engine on its own run
// bit: it holds the start, and the line lets every held card go together
// once every card of the bus in that mode holds one. The cards share one
// sample clock (the bus carries it), so they start on the same frame: the
// line is let go at one frame and each held card starts at the first frame
// boundary after it.
//
// The line's mutex is a leaf: taken under a card's lock, never the other
// way round.
#include <cstdint>
#include <map>
#include <mutex>

namespace sim::hw {

// Named in the control interface only as what MakeSyncBus hands out: its
// members stay inside the library.
class __attribute__((visibility("hidden"))) SyncBusLine {
public:
    // A card's state at a frame boundary: whether its start bit is set and
    // whether it holds a start (run bit set, engine ready, not running).
    // True when it may start now.
    bool Poll(const void* card, bool start_mode, bool holding, uint64_t frame);
    // The card's start bit was written: the line counts the card from now
    // on, before its next frame boundary.
    void SetMode(const void* card, bool start_mode);
    // The card started (or left the bus).
    void Started(const void* card);
    void Leave(const void* card);

private:
    struct Member {
        bool start_mode = false;
        bool holding = false;
    };
    void EndReleaseWhenDone();

    std::mutex mutex_;
    std::map<const void*, Member> members_;
    bool released_ = false;
    uint64_t release_frame_ = 0;
};

}  // namespace sim::hw
