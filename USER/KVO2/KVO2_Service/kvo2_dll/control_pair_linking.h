#pragma once
// Links of two channels (a stereo pair of inputs: the second follows the
// first) and of two routings, made of control links and VCA groups over the
// control types of control_type_sets.h. Controls without a counterpart are
// passed over. Everything runs under the owning instance's lock.
#include <memory>
#include <vector>

#include "kvo_elements.h"

// Ties B's channel and filter controls to A's, and B's signals into L and R
// to A's signal into L. Stops after the filters when one of the three
// signals is missing.
void link_channel_pair(kvo_channel& a, kvo_channel& b, kvo_sum& left, kvo_sum& right);
// Undoes the same ties: plain links both ways; every VCA control of the
// three signals that is in a group leaves it.
void unlink_channel_pair(kvo_channel& a, kvo_channel& b, kvo_sum& left, kvo_sum& right);

// Ties R2's controls to R1's (R2 takes R1's values; the volume as a group).
void link_routing_pair(kvo_routing& r1, kvo_routing& r2);
void unlink_routing_pair(kvo_routing& r1, kvo_routing& r2);

// Pairs the model's sums in list order, each right sum with the last left
// sum not yet paired (mono sums passed over), and links A and B for each
// pair. False when a right sum comes with no left sum before it; the pairs
// linked until then stay.
bool link_channels(const std::vector<std::unique_ptr<kvo_sum>>& sums, kvo_channel& a, kvo_channel& b);
// The same walk, unlinking each pair both ways round.
bool unlink_channels(const std::vector<std::unique_ptr<kvo_sum>>& sums, kvo_channel& a, kvo_channel& b);
