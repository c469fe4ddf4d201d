// Ties between controls: plain links sharing a value, VCA groups keeping
// their members' distances (also when a request is clamped), the four ways
// two controls come into a group, leaving and unlinking.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "control_linking.h"
#include "control_type_sets.h"

namespace {

// A volume control of any type id, range −102..+6 dB.
class probe : public kvo_volume_control {
public:
    // The maximum can be lowered per probe, which lets members of one group reach their limits at
    // different points.
    explicit probe(int32_t type, float db = 0, float maximum_db = 6.0f)
        : kvo_volume_control(type, kvo_value_kind::real, kvo2_float_value(-102.0f), kvo2_float_value(maximum_db)) {
        // Stored directly, without set_value, so the starting value is neither clamped nor counted
        // as a change.
        value = kvo2_float_value(db);
        fresh = false;  // as after its creation's first apply
    }
    // Partners and groups hold pointers to their controls, so the ties must go before the object
    // does, in whatever order a test's probes are destroyed.
    ~probe() override { release_control_ties(*this); }
    void apply(kvo2_value request) override {
        // Counts only the requests that take reports as stored, which lets the tests tell a
        // followed move from no move at all.
        if (take(request)) ++changes;
    }
    float factor() const override { return 1; }
    float db() const { return kvo2_float_of(value); }
    int changes = 0;
};

TEST(ControlLinking, PlainLinkSharesTheFirstControlsValueWithTheSecondAndItsPartners) {
    probe a(type_channelgain, -3), b(type_channelgain, -12), partner(type_channelgain, -12);
    // Linked first, so that b already has a partner when a is tied to it and the value must travel
    // two steps.
    ASSERT_TRUE(link_controls(b, &partner));
    ASSERT_TRUE(link_controls(a, &b));
    EXPECT_TRUE(a.linked() && b.linked());
    EXPECT_EQ(a.linked_set.count(&b), 1u);
    EXPECT_EQ(b.linked_set.count(&a), 1u);
    EXPECT_EQ(b.db(), -3.0f) << "B takes A's value";
    EXPECT_EQ(partner.db(), -3.0f) << "and so do B's earlier partners";
    // The value goes from the first argument to the second, so the first is never written.
    EXPECT_EQ(a.changes, 0);

    // Either side now carries the other.
    set_value(b, kvo2_float_value(-1));
    EXPECT_EQ(a.db(), -1.0f);
}

TEST(ControlLinking, PlainLinkRefusesNoPartnerOrAnotherType) {
    probe a(type_channelgain, -3), other(type_signalvolume, -12);
    EXPECT_FALSE(link_controls(a, nullptr));
    // Plain links need the same type on both sides; a refusal must leave flags, sets and values as
    // they were.
    EXPECT_FALSE(link_controls(a, &other));
    EXPECT_FALSE(a.linked() || other.linked());
    EXPECT_TRUE(a.linked_set.empty() && other.linked_set.empty());
    EXPECT_EQ(other.db(), -12.0f);
}

TEST(ControlLinking, VcaLinkGroupsAnyTwoVcaTypesAndRefusesOthers) {
    const struct {
        const char* label;
        int32_t a, b;
        bool linked;
    } cases[] = {
        {"route volume with signal volume", type_routevolume, type_signalvolume, true},
        {"sum volume with sum volume", type_sumvolume, type_sumvolume, true},
        {"channel gain with channel gain", type_channelgain, type_channelgain, false},
        {"signal volume with channel gain", type_signalvolume, type_channelgain, false},
        {"channel gain with route volume", type_channelgain, type_routevolume, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        probe a(c.a, -10), b(c.b, -20);
        EXPECT_EQ(link_vca_controls(a, b), c.linked);
        // One expression covers both outcomes: a linked pair must share the very same group, not
        // merely each be in one.
        EXPECT_EQ(a.in_group() && b.in_group() && a.group == b.group, c.linked);
        if (!c.linked) {
            // A refused pair must not leave one side alone in a new group.
            EXPECT_FALSE(a.in_group() || b.in_group() || a.group || b.group);
        }
    }
}

TEST(ControlLinking, VcaLinkJoinsTheFreeControlToTheOthersGroup) {
    const struct {
        const char* label;
        bool a_grouped, b_grouped, same;
    } cases[] = {
        {"neither in a group: a new one", false, false, false},
        {"only A in a group: B joins it", true, false, false},
        {"only B in a group: A joins it", false, true, false},
        {"both in different groups: nothing changes", true, true, false},
        {"both in one group: nothing changes", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each control has a mate of its own, so that a and b can start in two separate groups.
        probe a(type_signalvolume, -10), b(type_signalvolume, -20), a_mate(type_signalvolume, -30),
            b_mate(type_signalvolume, -40);
        if (c.a_grouped) {
            ASSERT_TRUE(link_vca_controls(a, a_mate));
        }
        if (c.b_grouped) {
            // For the shared case b joins the group that a and its mate formed just above, so that
            // row needs a_grouped as well.
            ASSERT_TRUE(link_vca_controls(b, c.same ? a : b_mate));
        }
        // The groups are remembered by address, because a free control must join the existing
        // group and not a replacement.
        vca_group* const a_group = a.group;
        vca_group* const b_group = b.group;
        const size_t a_members = a_group ? a_group->members.size() : 0;
        const size_t b_members = b_group ? b_group->members.size() : 0;

        // True says that both types can be grouped, not that anything changed: it is also returned
        // when both already have a group.
        EXPECT_TRUE(link_vca_controls(a, b));
        ASSERT_TRUE(a.group && b.group);
        if (c.a_grouped && c.b_grouped) {
            EXPECT_EQ(a.group, a_group);
            EXPECT_EQ(b.group, b_group);
            EXPECT_EQ(a.group->members.size(), a_members);
            EXPECT_EQ(b.group->members.size(), b_members);
        } else {
            EXPECT_EQ(a.group, b.group);
            if (c.a_grouped) {
                EXPECT_EQ(a.group, a_group);
            }
            if (c.b_grouped) {
                EXPECT_EQ(b.group, b_group);
            }
            // The group pointer alone is not enough; both controls must also be in the member set
            // that a move walks through.
            EXPECT_EQ(a.group->members.count(&a) + a.group->members.count(&b), 2u);
        }
        EXPECT_EQ(a.db(), -10.0f) << "joining changes no value";
        EXPECT_EQ(b.db(), -20.0f);
    }
}

TEST(ControlLinking, GroupMembersKeepTheirDistances) {
    probe a(type_signalvolume, -10), b(type_signalvolume, -20), c(type_routevolume, -50);
    ASSERT_TRUE(link_vca_controls(a, b));
    EXPECT_EQ(a.group->master_value, 0.0f) << "a new group starts at 0";
    set_value(a, kvo2_float_value(-4));
    EXPECT_EQ(b.db(), -14.0f);

    // A third member joins at the group's present master and its own value.
    ASSERT_TRUE(link_vca_controls(c, b));
    // The move of a from -10 to -4 has raised the master to 6, and c notes that value so that the
    // earlier move is not applied to it.
    EXPECT_EQ(c.group_value_at_joining, 6.0f);
    // The master falls from 6 to -4. So a becomes -10 - 4 = -14, and c, which joined at 6, becomes
    // -50 + (-4 - 6) = -60.
    set_value(b, kvo2_float_value(-24));  // 10 dB down
    EXPECT_EQ(a.db(), -14.0f);
    EXPECT_EQ(c.db(), -60.0f);
    // One change from its own request and one from following b; c joined later and has followed
    // only once.
    EXPECT_EQ(a.changes, 2);
    EXPECT_EQ(c.changes, 1);
}

// The master follows the request, not the clamped value: a member that
// stops at its maximum does not shrink the others' move.
TEST(ControlLinking, AClampedRequestStillMovesTheOthersByTheFullRequest) {
    probe a(type_signalvolume, -4, 6.0f), b(type_signalvolume, -30), c(type_sumvolume, -100, 0.0f);
    ASSERT_TRUE(link_vca_controls(a, b));
    ASSERT_TRUE(link_vca_controls(a, c));
    // The request lies 14 dB above the -4 at which a joined, so the master is 14 although a itself
    // stops at 6.
    set_value(a, kvo2_float_value(10));
    EXPECT_EQ(a.db(), 6.0f) << "stops at its maximum";
    EXPECT_EQ(b.db(), -16.0f) << "14 dB above where it joined";
    EXPECT_EQ(c.db(), -86.0f);
    // Measured from the joining value again, 40 - (-4) = 44, and not from the clamped 6. So b
    // would reach 14 and stops at 6, while c reaches -100 + 44 = -56.
    set_value(a, kvo2_float_value(40));
    EXPECT_EQ(b.db(), 6.0f) << "each member clamped to its own range";
    EXPECT_EQ(c.db(), -56.0f);
}

TEST(ControlLinking, TheLastMemberLeavingEndsTheGroupAndANewOneStartsAtZero) {
    probe a(type_signalvolume, -10), b(type_signalvolume, -20);
    ASSERT_TRUE(link_vca_controls(a, b));
    set_value(a, kvo2_float_value(-5));
    leave_vca_group(a);
    EXPECT_FALSE(a.in_group());
    EXPECT_EQ(a.group, nullptr);
    // The group lives on with b as its only member, and ends when b leaves as well.
    ASSERT_NE(b.group, nullptr);
    EXPECT_EQ(b.group->members.count(&a), 0u);
    set_value(a, kvo2_float_value(-1));
    EXPECT_EQ(b.db(), -15.0f) << "a control that left moves no one";
    leave_vca_group(b);
    EXPECT_EQ(b.group, nullptr);

    ASSERT_TRUE(link_vca_controls(a, b));
    // Nothing of the old group carries over: the master is 0 again and both joining values are the
    // present ones, -1 and -15.
    EXPECT_EQ(a.group->master_value, 0.0f);
    EXPECT_EQ(a.own_value_at_joining.words[0], kvo2_float_value(-1).words[0]);
    EXPECT_EQ(b.own_value_at_joining.words[0], kvo2_float_value(-15).words[0]);
}

TEST(ControlLinking, UnlinkIsOneWayAndClearsTheFlagWithTheLastPartner) {
    probe a(type_channelgain), b(type_channelgain), c(type_channelgain);
    ASSERT_TRUE(link_controls(a, &b));
    ASSERT_TRUE(link_controls(a, &c));
    // Only a's set loses the partner. Undoing a link completely takes a second call with the two
    // controls exchanged.
    unlink_control(a, b);
    EXPECT_TRUE(a.linked()) << "C is still a partner";
    EXPECT_TRUE(b.linked() && b.linked_set.count(&a)) << "one way only";
    unlink_control(a, c);
    EXPECT_FALSE(a.linked());
    // With its set empty a reaches no one, even though b and c still list it as a partner.
    set_value(a, kvo2_float_value(-7));
    EXPECT_EQ(b.db(), 0.0f);
    EXPECT_EQ(c.db(), 0.0f);
}

}  // namespace
