// The output stage between the playback channels and the MADI outputs. The
// mixer words at 0x8800 will pick each output's source (its playback
// channel or an input channel) and scale it by its volume word (0x8000 is
// unity) here; until then output channel q carries playback channel q as
// it is.
#include "card.h"

namespace sim::hw::k4 {

void Card::RouteOutputs(uint64_t frames) {
    (void)frames;
    outputs_block_ = playback_;
}

}  // namespace sim::hw::k4
