#pragma once
// Ties between two controls: a plain link shares one value between controls
// of one type; a VCA group moves volume controls together, each keeping the
// distance it had when it joined. set_value (kvo_control.h) carries a change
// along both. Everything runs under the owning instance's lock.
#include "kvo_control.h"

// Links A and B both ways and sets B to A's value (B's partners and group
// follow). False, and nothing changed, when B is none or the types differ.
// A TDSP_ERROR of the set ends it; the link stays.
bool link_controls(kvo_control& a, kvo_control* b);

// Ties A and B into one VCA group: a new group (master 0) when neither is in
// one, else the free one joins the other's; when both are in groups nothing
// changes. False when either type is not a VCA type.
bool link_vca_controls(kvo_control& a, kvo_control& b);

// C joins G at G's master value with its current value; no value changes.
void join_vca_group(kvo_volume_control& c, vca_group& g);

// C leaves its group; a group left without members is deleted.
void leave_vca_group(kvo_volume_control& c);

// The control leaves its VCA group when it is a volume control in one;
// nothing happens for none or any other control.
void leave_vca_group_if_grouped(kvo_control* control);

// Removes B from A's linked set (one way only).
void unlink_control(kvo_control& a, kvo_control& b);

// Undoes a control's ties before it is destroyed with its model, so that the
// groups its controls were the last members of are freed. Links to controls
// of the same model need no undoing: they go with the model.
void release_control_ties(kvo_control& control);
