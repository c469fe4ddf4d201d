// Channel and routing pairs linked over a model built through its own
// creation functions: which controls are tied and how (plain links, VCA
// groups), the walk that pairs the sums, the distances a group keeps, and
// unlinking.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control_linking.h"
#include "control_pair_linking.h"
#include "mixer_fixture.h"

namespace {

using test::aux_1;
using test::hp_l;
using test::hp_r;
using test::master_l;
using test::master_r;
using test::mixer_fixture;

class ControlPairLinking : public mixer_fixture {
protected:
    // For controls that the element is sure to have; tied and group_of below accept a missing one
    // instead.
    static kvo_control& control(const kvo_base& element, int32_t type) {
        kvo_control* found = element.control_of_type(type);
        EXPECT_NE(found, nullptr) << "no control of type " << type;
        return *found;
    }
    // Asks for both directions, since a link can be undone on one side alone. A control missing on
    // either element counts as not tied.
    static bool tied(const kvo_base& a, const kvo_base& b, int32_t type) {
        kvo_control* c = a.control_of_type(type);
        kvo_control* d = b.control_of_type(type);
        return c && d && c->linked_set.count(d) && d->linked_set.count(c);
    }
    // Gives null for a missing control, for one that is no volume control and for one outside a
    // group, so callers can compare the results directly.
    static vca_group* group_of(const kvo_base& element, int32_t type) {
        auto* volume = dynamic_cast<kvo_volume_control*>(element.control_of_type(type));
        return volume && volume->in_group() ? volume->group : nullptr;
    }
    static float db(const kvo_base& element, int32_t type) { return kvo2_float_of(control(element, type).value); }
    // No control of the model is linked or in a group.
    void expect_untied(const mixer_model& m) {
        // Goes through the registry rather than the linked elements, so a tie left on a control
        // that no test names is found too.
        for (kvo_control* c : m.control_registry) {
            EXPECT_FALSE(c->linked()) << "type " << c->type_id;
            EXPECT_TRUE(c->linked_set.empty()) << "type " << c->type_id;
            if (auto* volume = dynamic_cast<kvo_volume_control*>(c)) {
                EXPECT_FALSE(volume->in_group() || volume->group) << "type " << c->type_id;
            }
        }
    }
};

TEST_F(ControlPairLinking, ChannelsAreTiedForEveryLeftAndRightPairOfSums) {
    // Sums 0 and 1 form one pair and 2 and 3 another, while the mono sum 4 and the third channel
    // are there to be left alone.
    mixer_model& m = build(3, {master_l, master_r, hp_l, hp_r, aux_1}, 0);
    kvo_channel& a = *m.channels[0];
    kvo_channel& b = *m.channels[1];
    set(a, type_channelmutebutton, kvo2_bool_value(true));
    set(a, type_channelgain, kvo2_float_value(-6));
    set(*a.filters[2], type_filtergain, kvo2_float_value(4.5f));
    set(*m.signal_of(a, *m.sums[0]), type_signalsolobutton, kvo2_bool_value(true));

    ASSERT_TRUE(link_channels(m.sums, a, b));

    // The channels' own controls and their filters', pairwise.
    EXPECT_TRUE(tied(a, b, type_channelmutebutton));
    EXPECT_TRUE(tied(a, b, type_channeldigitalbutton));
    // These stay separate for each channel, so that linking does not, for instance, move both
    // channels to one input.
    for (int32_t apart : {type_channelgain, type_channelphasebutton, type_channelinput, type_channelname})
        EXPECT_FALSE(tied(a, b, apart)) << "type " << apart;
    for (size_t f = 0; f < 4; ++f)
        for (int32_t type :
             {type_filtertypechooser, type_filtergain, type_filterQ, type_filterfreq, type_filterenablebutton})
            EXPECT_TRUE(tied(*a.filters[f], *b.filters[f], type)) << "filter " << f << ", type " << type;
    // Filters are tied by position only, never across positions.
    EXPECT_FALSE(tied(*a.filters[0], *b.filters[1], type_filtergain));
    // B took A's values.
    EXPECT_TRUE(kvo2_bool_of(control(b, type_channelmutebutton).value));
    // The gain of -6 dB set on A must not arrive, because gain is not among the tied controls.
    EXPECT_EQ(db(b, type_channelgain), 0.0f);
    EXPECT_EQ(db(*b.filters[2], type_filtergain), 4.5f);

    const struct {
        const char* label;
        size_t left, right;
    } pairs[] = {{"Master", 0, 1}, {"HP", 2, 3}};
    for (const auto& pair : pairs) {
        SCOPED_TRACE(pair.label);
        const kvo_sum& left = *m.sums[pair.left];
        const kvo_sum& right = *m.sums[pair.right];
        // A's signal into the left sum leads. Both of B's signals, left and right, follow it, so
        // that one fader moves three signals.
        kvo_signal& sa = *m.signal_of(a, left);
        vca_group* group = group_of(sa, type_signalvolume);
        ASSERT_NE(group, nullptr);
        EXPECT_EQ(group_of(*m.signal_of(b, left), type_signalvolume), group);
        EXPECT_EQ(group_of(*m.signal_of(b, right), type_signalvolume), group);
        EXPECT_EQ(group_of(*m.signal_of(a, right), type_signalvolume), nullptr) << "A's right signal stays apart";
        // These buttons are plain links from A's left signal to both of B's, unlike the volume,
        // which is grouped to keep distances.
        for (int32_t type : {type_signalactivebutton, type_signalsolobutton, type_signaleqenablebutton,
                             type_signallevelprefaderbutton, type_signalmutebutton}) {
            EXPECT_TRUE(tied(sa, *m.signal_of(b, left), type)) << "type " << type;
            EXPECT_TRUE(tied(sa, *m.signal_of(b, right), type)) << "type " << type;
        }
        for (int32_t apart : {type_signalpflbutton, type_signalpanning, type_signalprefaderbutton})
            EXPECT_FALSE(tied(sa, *m.signal_of(b, left), apart)) << "type " << apart;
    }
    // The solo was set on A's Master L signal before linking, so its arrival on B's Master R shows
    // that the value crosses sides.
    EXPECT_TRUE(kvo2_bool_of(control(*m.signal_of(b, *m.sums[1]), type_signalsolobutton).value));
    // A mono sum pairs with nothing; the third channel is not touched.
    EXPECT_FALSE(group_of(*m.signal_of(a, *m.sums[4]), type_signalvolume));
    EXPECT_FALSE(control(*m.channels[2], type_channelmutebutton).linked());
}

TEST_F(ControlPairLinking, TheFollowingSignalsKeepTheirDistancesToTheLeadingOne) {
    mixer_model& m = build(2, {master_l, master_r}, 0);
    kvo_channel& a = *m.channels[0];
    kvo_channel& b = *m.channels[1];
    kvo_signal& sa = *m.signal_of(a, *m.sums[0]);
    kvo_signal& sbl = *m.signal_of(b, *m.sums[0]);
    kvo_signal& sbr = *m.signal_of(b, *m.sums[1]);
    set(sa, type_signalvolume, kvo2_float_value(-10));
    set(sbl, type_signalvolume, kvo2_float_value(-20));
    set(sbr, type_signalvolume, kvo2_float_value(-3));
    ASSERT_TRUE(link_channels(m.sums, a, b));
    // The starting volumes differ on purpose: a plain link would have copied -10 to both
    // followers, a group leaves them.
    EXPECT_EQ(db(sbl, type_signalvolume), -20.0f) << "joining a group changes no value";

    const uint16_t before = command_volume(sbl);
    set(sa, type_signalvolume, kvo2_float_value(-6));
    EXPECT_EQ(db(sbl, type_signalvolume), -16.0f);
    EXPECT_EQ(db(sbr, type_signalvolume), 1.0f);
    EXPECT_NE(command_volume(sbl), before) << "the follower's command was rewritten";
    // A's right signal is in no group, so it keeps its starting 0 dB.
    EXPECT_EQ(db(*m.signal_of(a, *m.sums[1]), type_signalvolume), 0.0f);
}

TEST_F(ControlPairLinking, ARightSumWithoutALeftOneBeforeItEndsTheWalk) {
    const struct {
        const char* label;
        std::vector<test::sum_plan> sums;
        bool linked_before;  // the pair before the lone right sum is tied
    } cases[] = {
        {"the first sum is a right sum", {master_r, master_l, hp_r}, false},
        {"a right sum after a finished pair", {master_l, master_r, hp_r, hp_l}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        mixer_model& m = build(2, c.sums, 0);
        kvo_channel& a = *m.channels[0];
        kvo_channel& b = *m.channels[1];
        // False reports the broken order of sums, but ties made before that point are kept, so a
        // caller cannot take it to mean that nothing was linked.
        EXPECT_FALSE(link_channels(m.sums, a, b));
        EXPECT_EQ(group_of(*m.signal_of(b, *m.sums[0]), type_signalvolume) != nullptr, c.linked_before);
        // Nothing from the third sum on may be grouped, including a left sum that stands after the
        // one that ended the walk.
        for (size_t k = 2; k < c.sums.size(); ++k)
            EXPECT_EQ(group_of(*m.signal_of(b, *m.sums[k]), type_signalvolume), nullptr) << "sum " << k;
        // The channel and filter controls are tied with the first pair only.
        EXPECT_EQ(tied(a, b, type_channelmutebutton), c.linked_before);
    }
}

TEST_F(ControlPairLinking, UnlinkingUndoesEveryTieAndLeavesTheValues) {
    mixer_model& m = build(2, {master_l, master_r, hp_l, hp_r, aux_1}, 0);
    kvo_channel& a = *m.channels[0];
    kvo_channel& b = *m.channels[1];
    // Unlinking what was never linked succeeds and must not leave empty sets or groups behind.
    ASSERT_TRUE(unlink_channels(m.sums, a, b)) << "never linked";
    expect_untied(m);

    ASSERT_TRUE(link_channels(m.sums, a, b));
    set(*m.signal_of(a, *m.sums[2]), type_signalvolume, kvo2_float_value(-12));
    ASSERT_TRUE(unlink_channels(m.sums, a, b));
    expect_untied(m);
    // Both signals started at 0 dB, so B's right signal followed to -12; unlinking must keep that
    // value rather than go back.
    EXPECT_EQ(db(*m.signal_of(b, *m.sums[3]), type_signalvolume), -12.0f);
    set(*m.signal_of(a, *m.sums[2]), type_signalvolume, kvo2_float_value(-1));
    EXPECT_EQ(db(*m.signal_of(b, *m.sums[3]), type_signalvolume), -12.0f) << "no longer follows";
    set(a, type_channelmutebutton, kvo2_bool_value(true));
    // Checks the plain links as well, since the volume above only proves that the group is gone.
    EXPECT_FALSE(kvo2_bool_of(control(b, type_channelmutebutton).value));
}

TEST_F(ControlPairLinking, RoutingsTieVolumeAsAGroupAndMuteLevelAndEqAsLinks) {
    mixer_model& m = build(2, {master_l, master_r}, 2);
    kvo_routing& r1 = *m.routings[0];
    kvo_routing& r2 = *m.routings[1];
    set(r1, type_routevolume, kvo2_float_value(-10));
    set(r2, type_routevolume, kvo2_float_value(-30));
    set(r1, type_routemutebutton, kvo2_bool_value(true));
    set(r1, type_routeenableeqbutton, kvo2_bool_value(true));
    set(r2, type_routeinputselector, kvo2_handle_value(m.channels[1].get()));

    // The two routings were given different volumes and sources beforehand, so copied values can
    // be told from kept ones.
    link_routing_pair(r1, r2);
    for (int32_t type : {type_routemutebutton, type_routelevelprefaderbutton, type_routeenableeqbutton})
        EXPECT_TRUE(tied(r1, r2, type)) << "type " << type;
    EXPECT_FALSE(tied(r1, r2, type_routeinputselector));
    EXPECT_FALSE(tied(r1, r2, type_routevolume)) << "a group, not a link";
    ASSERT_NE(group_of(r1, type_routevolume), nullptr);
    EXPECT_EQ(group_of(r1, type_routevolume), group_of(r2, type_routevolume));
    EXPECT_TRUE(kvo2_bool_of(control(r2, type_routemutebutton).value)) << "R2 takes R1's values";
    EXPECT_TRUE(kvo2_bool_of(control(r2, type_routeenableeqbutton).value));
    // Each routing keeps its own source; sharing it would make both outputs play the same channel.
    EXPECT_EQ(kvo2_handle_in(control(r2, type_routeinputselector).value), kvo2_handle_of(m.channels[1].get()));

    set(r1, type_routevolume, kvo2_float_value(-4));
    // R1 rises from -10 to -4, so R2 moves by the same 6 dB, from -30 to -24.
    EXPECT_EQ(db(r2, type_routevolume), -24.0f);

    unlink_routing_pair(r1, r2);
    expect_untied(m);
    set(r1, type_routevolume, kvo2_float_value(-8));
    // R2 stays where the group had brought it, neither following the move to -8 nor returning to
    // -30.
    EXPECT_EQ(db(r2, type_routevolume), -24.0f);
}

}  // namespace
