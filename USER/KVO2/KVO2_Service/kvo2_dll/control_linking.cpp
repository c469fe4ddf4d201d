/*
 * Keeps two kinds of tie: the linked_set in which a control lists its partners, and a
 * heap-allocated vca_group that its members point back to. Linking writes both sides, while
 * unlinking clears one side per call. A group has no other owner: the first pair creates it, and
 * the last member to leave deletes it.
 */
#include "control_linking.h"

#include "control_type_sets.h"

bool link_controls(kvo_control& a, kvo_control* b) {
    if (b == nullptr || a.type_id != b->type_id) return false;
    a.linked_set.insert(b);
    b->linked_set.insert(&a);
    set_value(*b, a.get_value());
    return true;
}

bool link_vca_controls(kvo_control& a, kvo_control& b) {
    if (!type_in(vca_types, a.type_id) || !type_in(vca_types, b.type_id)) return false;
    // Every VCA type is of the volume family.
    auto* va = dynamic_cast<kvo_volume_control*>(&a);
    auto* vb = dynamic_cast<kvo_volume_control*>(&b);
    if (va == nullptr || vb == nullptr) return false;
    const bool a_grouped = va->in_group(), b_grouped = vb->in_group();
    if (!a_grouped && !b_grouped) {
        auto* group = new vca_group{};  // deleted when its last member leaves
        join_vca_group(*va, *group);
        join_vca_group(*vb, *group);
    } else if (a_grouped && !b_grouped) {
        join_vca_group(*vb, *va->group);
    } else if (!a_grouped) {
        join_vca_group(*va, *vb->group);
    }
    return true;
}

void join_vca_group(kvo_volume_control& c, vca_group& g) {
    // The two values form the baseline for later moves: joining at master -6 with own value -10
    // records a distance of -4.
    c.group_value_at_joining = g.master_value;
    c.own_value_at_joining = c.get_value();
    c.group = &g;
    g.members.insert(&c);
}

void leave_vca_group(kvo_volume_control& c) {
    vca_group* group = c.group;
    c.group = nullptr;
    if (group == nullptr) return;
    group->members.erase(&c);
    if (group->members.empty()) delete group;
}

void unlink_control(kvo_control& a, kvo_control& b) { a.linked_set.erase(&b); }

void leave_vca_group_if_grouped(kvo_control* control) {
    // dynamic_cast yields null for a null pointer as well as for other control classes, so both
    // end here.
    if (auto* volume = dynamic_cast<kvo_volume_control*>(control); volume && volume->in_group())
        leave_vca_group(*volume);
}

void release_control_ties(kvo_control& control) { leave_vca_group_if_grouped(&control); }
