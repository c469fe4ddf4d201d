#include "control_pair_linking.h"

#include <algorithm>
#include <functional>

#include "control_linking.h"
#include "control_type_sets.h"
#include "mixer_model.h"

namespace {

// Every control of `from` whose type is in the set, with the control of that
// type of `to` (none when `to` has none).
template <size_t N>
void each_counterpart(const kvo_base& from, const kvo_base& to, const std::array<int32_t, N>& types,
                      const std::function<void(kvo_control&, kvo_control*)>& act) {
    // A link's set_value may run listeners, but the lists of controls only
    // grow while the model is built.
    for (const auto& control : from.controls)
        if (type_in(types, control->type_id)) act(*control, to.control_of_type(control->type_id));
}

void unlink_both_ways(kvo_control& c, kvo_control& d) {
    unlink_control(c, d);
    unlink_control(d, c);
}

// A VCA type joins a group, any other type shares its value.
void link_by_type(kvo_control& c, kvo_control& d) {
    if (type_in(vca_types, c.type_id))
        link_vca_controls(c, d);
    else
        link_controls(c, &d);
}

// The channel's controls, then its filters' pairwise in chain order up to
// the end of the shorter chain: plain links each.
void each_channel_and_filter_pair(const kvo_channel& a, const kvo_channel& b,
                                  const std::function<void(kvo_control&, kvo_control&)>& act) {
    auto pair = [&](kvo_control& c, kvo_control* d) {
        if (d) act(c, *d);
    };
    each_counterpart(a, b, channel_link_types, pair);
    const size_t filters = std::min(a.filters.size(), b.filters.size());
    for (size_t i = 0; i < filters; ++i) each_counterpart(*a.filters[i], *b.filters[i], channel_link_types, pair);
}

struct pair_signals {
    kvo_signal* a_left;
    kvo_signal* b_left;
    kvo_signal* b_right;
    explicit operator bool() const { return a_left && b_left && b_right; }
};

// Each the last signal of the sum from the channel named.
pair_signals signals_of(const kvo_channel& a, const kvo_channel& b, const kvo_sum& left, const kvo_sum& right) {
    const mixer_model& model = *left.model;
    return {model.signal_of(a, left), model.signal_of(b, left), model.signal_of(b, right)};
}

// Walks the sums as link_channels describes; `act` runs for each pair.
bool walk_sum_pairs(const std::vector<std::unique_ptr<kvo_sum>>& sums,
                    const std::function<void(kvo_sum&, kvo_sum&)>& act) {
    kvo_sum* left = nullptr;
    for (const auto& sum : sums) {
        if (sum->sum_side == sum_left) {
            left = sum.get();
        } else if (sum->sum_side == sum_right) {
            if (left == nullptr) return false;
            act(*left, *sum);
            left = nullptr;
        }
    }
    return true;
}

}  // namespace

void link_channel_pair(kvo_channel& a, kvo_channel& b, kvo_sum& left, kvo_sum& right) {
    each_channel_and_filter_pair(a, b, [](kvo_control& c, kvo_control& d) { link_controls(c, &d); });
    const pair_signals s = signals_of(a, b, left, right);
    if (!s) return;
    each_counterpart(*s.a_left, *s.b_left, channel_link_types, [&](kvo_control& c, kvo_control* d) {
        for (kvo_control* partner : {d, s.b_right->control_of_type(c.type_id)})
            if (partner) link_by_type(c, *partner);
    });
}

void unlink_channel_pair(kvo_channel& a, kvo_channel& b, kvo_sum& left, kvo_sum& right) {
    each_channel_and_filter_pair(a, b, unlink_both_ways);
    const pair_signals s = signals_of(a, b, left, right);
    if (!s) return;
    each_counterpart(*s.a_left, *s.b_left, channel_link_types, [&](kvo_control& c, kvo_control* d) {
        kvo_control* right_partner = s.b_right->control_of_type(c.type_id);
        if (type_in(vca_types, c.type_id)) {
            // Whether or not they shared a group, each leaves its own.
            leave_vca_group_if_grouped(&c);
            leave_vca_group_if_grouped(d);
            leave_vca_group_if_grouped(right_partner);
            return;
        }
        for (kvo_control* partner : {d, right_partner})
            if (partner) unlink_both_ways(c, *partner);
    });
}

void link_routing_pair(kvo_routing& r1, kvo_routing& r2) {
    each_counterpart(r1, r2, routing_link_types, [](kvo_control& c, kvo_control* d) {
        if (d) link_by_type(c, *d);
    });
}

void unlink_routing_pair(kvo_routing& r1, kvo_routing& r2) {
    each_counterpart(r1, r2, routing_link_types, [](kvo_control& c, kvo_control* d) {
        if (d == nullptr) return;
        if (type_in(vca_types, c.type_id)) {
            leave_vca_group_if_grouped(&c);
            leave_vca_group_if_grouped(d);
        } else {
            unlink_both_ways(c, *d);
        }
    });
}

bool link_channels(const std::vector<std::unique_ptr<kvo_sum>>& sums, kvo_channel& a, kvo_channel& b) {
    return walk_sum_pairs(sums, [&](kvo_sum& left, kvo_sum& right) { link_channel_pair(a, b, left, right); });
}

bool unlink_channels(const std::vector<std::unique_ptr<kvo_sum>>& sums, kvo_channel& a, kvo_channel& b) {
    return walk_sum_pairs(sums, [&](kvo_sum& left, kvo_sum& right) {
        unlink_channel_pair(a, b, left, right);
        unlink_channel_pair(b, a, left, right);
    });
}
