// The control base: the common shape of apply (clamp, equal value: nothing,
// store, notify), and set_value's propagation to linked controls and to the
// members of a VCA group.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kvo_control.h"

namespace {

// A control of the volume family whose effect is only counted; every
// listener call is recorded in the shared log.
class probe_control : public kvo_volume_control {
public:
    // For the kinds without a range: button, text and handle.
    probe_control(kvo_value_kind kind, std::vector<probe_control*>& log) : kvo_volume_control(12, kind), log_(log) {
        // The probe registers its own address as the user pointer, so it must stay where it was
        // built. A copy would leave the listener pointing at the first object.
        add_listener(*this, record, this);
        fresh = false;  // as after its creation's first apply
    }
    // The float overload, chosen by arguments such as -36.0f and 18.0f; the bounds go to the base,
    // which uses them to clamp.
    probe_control(float low, float high, std::vector<probe_control*>& log)
        : kvo_volume_control(12, kvo_value_kind::real, kvo2_float_value(low), kvo2_float_value(high)), log_(log) {
        add_listener(*this, record, this);
        fresh = false;
    }
    // The integer overload, chosen by plain literals such as -100 and 100.
    probe_control(int32_t low, int32_t high, std::vector<probe_control*>& log)
        : kvo_volume_control(16, kvo_value_kind::integer, kvo2_int_value(low), kvo2_int_value(high)), log_(log) {
        add_listener(*this, record, this);
        fresh = false;
    }
    // take does the clamping, comparing and storing, and answers false when there is nothing to
    // do, so neither the count nor the listeners move. The effect comes before the notification;
    // listeners find the new value in place.
    void apply(kvo2_value request) override {
        if (!take(request)) return;
        ++effects;
        notify_listeners();
    }
    // Decibels to a linear factor: 0 dB gives 1, -20 dB gives 0.1 and 6 dB about 2.
    float factor() const override { return std::pow(10.0f, kvo2_float_of(value) / 20.0f); }
    float db() const { return kvo2_float_of(value); }

    int effects = 0;

private:
    // Static, because a listener is a plain function with a user pointer; the pointer brings back
    // the probe that registered.
    static void record(void* user, kvo_control*) {
        auto* self = static_cast<probe_control*>(user);
        self->log_.push_back(self);
    }
    // Shared by the probes of one test, so it shows who reported and in what order. Each test
    // declares the log before its controls, which keeps it alive longer than they are.
    std::vector<probe_control*>& log_;
};

// Builds a raw block with chosen bytes behind the text. "Vocals" with 0x55 gives six letters, a
// zero and then 0x55 to the end; a text of 40 characters fills the block and gets no zero.
kvo2_value text_block(const std::string& text, uint8_t trailing) {
    kvo2_value block{};
    std::memset(block.words, trailing, sizeof block.words);
    std::memcpy(block.words, text.data(), std::min(text.size(), sizeof block.words));
    if (text.size() < sizeof block.words) reinterpret_cast<char*>(block.words)[text.size()] = 0;
    return block;
}

// What joining a group leaves in a member (the linking units do it).
void join(vca_group& group, probe_control& member) {
    // Both values are remembered so that a member's target can be worked out later as its own
    // value at joining plus the master's movement since then. Joined at -10 with the master at 0,
    // a member belongs at -4 once the master is at 6.
    member.group_value_at_joining = group.master_value;
    member.own_value_at_joining = member.get_value();
    // Membership is kept on both sides: the member finds its group, and the group its members.
    member.group = &group;
    group.members.insert(&member);
}

TEST(ControlApply, ClampsComparesAndStoresByValueKind) {
    // A NaN compares false with both bounds, so a clamp made only of "below" and "above" tests
    // would let it through; the table expects the minimum.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::string long_text(40, 'x');
    struct row {
        const char* label;
        kvo_value_kind kind;
        bool ranged;
        kvo2_value stored;
        kvo2_value request;
        kvo2_value expected;
        // Says whether the request counts as a change, which decides both the effect count and the
        // number of log entries.
        bool changes;
    };
    const row rows[] = {
        {"gain above the maximum stops there", kvo_value_kind::real, true, kvo2_float_value(0), kvo2_float_value(25),
         kvo2_float_value(18), true},
        {"gain below the minimum stops there", kvo_value_kind::real, true, kvo2_float_value(0), kvo2_float_value(-90),
         kvo2_float_value(-36), true},
        {"a NaN takes the minimum", kvo_value_kind::real, true, kvo2_float_value(0), kvo2_float_value(nan),
         kvo2_float_value(-36), true},
        {"a clamped request equal to the stored value", kvo_value_kind::real, true, kvo2_float_value(18),
         kvo2_float_value(30), kvo2_float_value(18), false},
        {"pan clamps as an integer", kvo_value_kind::integer, true, kvo2_int_value(0), kvo2_int_value(-250),
         kvo2_int_value(-100), true},
        {"pan within its range", kvo_value_kind::integer, true, kvo2_int_value(0), kvo2_int_value(37),
         kvo2_int_value(37), true},
        {"a button compares byte 0 as a boolean", kvo_value_kind::button, false, kvo2_bool_value(true),
         kvo2_int_value(0x0102), kvo2_bool_value(true), false},
        {"a button turned off", kvo_value_kind::button, false, kvo2_bool_value(true), kvo2_bool_value(false),
         kvo2_bool_value(false), true},
        {"a text of 40 characters keeps 29", kvo_value_kind::text, false, kvo2_text_value(""),
         text_block(long_text, 'x'), kvo2_text_value(long_text.substr(0, 29)), true},
        {"a text equal up to its zero", kvo_value_kind::text, false, kvo2_text_value("Vocals"),
         text_block("Vocals", 0x55), kvo2_text_value("Vocals"), false},
        {"a handle compares word 0", kvo_value_kind::handle, false, kvo2_int_value(0x1000), kvo2_int_value(0x2000),
         kvo2_int_value(0x2000), true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        std::vector<probe_control*> log;
        // The chosen constructor builds the control in place, with no copy, so the address given
        // to the listener stays right. Real rows get the range -36 to 18 and integer rows -100 to
        // 100.
        probe_control control = r.kind == kvo_value_kind::real      ? probe_control(-36.0f, 18.0f, log)
                                : r.kind == kvo_value_kind::integer ? probe_control(-100, 100, log)
                                                                    : probe_control(r.kind, log);
        // Written directly, past apply, so that preparing the row adds no effect and no log entry.
        control.value = r.stored;
        set_value(control, r.request);
        // Compares the whole block, not just the part its kind uses: a shortened text must have
        // the same bytes behind its zero as kvo2_text_value makes. The button row sends 0x0102,
        // whose low byte 0x02 counts as true, and the stored block must stay unchanged.
        EXPECT_EQ(0, std::memcmp(&r.expected, &control.value, sizeof(kvo2_value)))
            << "word 0 stored: 0x" << std::hex << control.value.words[0];
        EXPECT_EQ(r.changes ? 1 : 0, control.effects);
        EXPECT_EQ(r.changes ? 1u : 0u, log.size());
    }
}

TEST(ControlApply, TheFirstApplyActsOnAValueEqualToTheFreshContents) {
    std::vector<probe_control*> log;
    probe_control control(-102.0f, 6.0f, log);
    // The constructor cleared the flag; setting it again brings back the state before the first
    // apply.
    control.fresh = true;  // just made
    set_value(control, kvo2_float_value(0));
    EXPECT_EQ(1, control.effects);
    // The same request does nothing the second time, so the first apply must have cleared the
    // flag.
    set_value(control, kvo2_float_value(0));
    EXPECT_EQ(1, control.effects);
}

TEST(ControlSetValue, AnEqualValueStillReachesLinkedControlsButNotTheirPartners) {
    std::vector<probe_control*> log;
    probe_control a(-102.0f, 6.0f, log), b(-102.0f, 6.0f, log), c(-102.0f, 6.0f, log), d(-102.0f, 6.0f, log);
    a.value = kvo2_float_value(-10);
    b.value = kvo2_float_value(-10);
    c.value = kvo2_float_value(-20);
    // Filled by hand and in one direction only: a knows b and c, but they do not know a.
    a.linked_set = {&b, &c};
    c.linked_set = {&d};  // c's own partner is not visited

    // a already holds -10, so it does nothing itself, yet the request is still passed on: b is
    // equal too, and c moves from -20 to -10.
    set_value(a, kvo2_float_value(-10));

    EXPECT_EQ(0, a.effects);
    EXPECT_EQ(0, b.effects);
    EXPECT_FLOAT_EQ(-10, c.db());
    EXPECT_EQ(std::vector<probe_control*>{&c}, log);
    // Would be -10 if links were followed further than one step.
    EXPECT_FLOAT_EQ(0, d.db());
}

TEST(ControlSetValue, AControlWithTwoListenersReportsEachChangeTwice) {
    std::vector<probe_control*> log;
    probe_control a(-102.0f, 6.0f, log);
    // Adds to the same counter that apply raises, so one change brings it to 2, while the log
    // still gets its single entry from the first listener.
    add_listener(
        a, [](void* user, kvo_control*) { ++*static_cast<int*>(user); }, &a.effects);
    set_value(a, kvo2_float_value(-3));
    EXPECT_EQ(1u, log.size());
    EXPECT_EQ(2, a.effects);  // the apply's own count and the second listener
}

TEST(VcaGroup, MembersKeepTheirDistancesAndEachReportsItsOwnChange) {
    std::vector<probe_control*> log;
    probe_control a(-102.0f, 6.0f, log), b(-102.0f, 6.0f, log);
    a.value = kvo2_float_value(-10);
    b.value = kvo2_float_value(-20);
    vca_group group;
    join(group, a);
    join(group, b);

    // Moves a by 6 dB, from -10 to -4. The master goes from 0 to 6, and b from -20 to -14, keeping
    // its distance of 10 dB.
    set_value(a, kvo2_float_value(-4));

    EXPECT_FLOAT_EQ(-4, a.db());
    EXPECT_FLOAT_EQ(-14, b.db());
    EXPECT_EQ(2u, log.size());
    EXPECT_FLOAT_EQ(6, group.master_value);
}

TEST(VcaGroup, AMemberLinkedToAThirdControlPassesItTheSameBlock) {
    std::vector<probe_control*> log;
    probe_control a(-102.0f, 6.0f, log), b(-102.0f, 6.0f, log), third(-102.0f, 6.0f, log);
    a.value = kvo2_float_value(-10);
    b.value = kvo2_float_value(-20);
    third.value = kvo2_float_value(-50);
    vca_group group;
    join(group, a);
    join(group, b);
    // third is linked to b but is not in the group, so it has no distance of its own to keep.
    b.linked_set = {&third};

    set_value(a, kvo2_float_value(-4));

    EXPECT_FLOAT_EQ(-14, b.db());
    // Takes b's new value as it is; moved by the group's 6 dB it would be at -44.
    EXPECT_FLOAT_EQ(-14, third.db());
}

TEST(VcaGroup, TheMasterFollowsTheRequestNotTheClampedValue) {
    std::vector<probe_control*> log;
    probe_control a(-102.0f, 6.0f, log), b(-102.0f, 6.0f, log), c(-102.0f, 0.0f, log);
    vca_group group;
    // Members that join now remember 3 as their starting point, so the master being above zero
    // does not shift them.
    group.master_value = 3;  // the group existed before these joined
    a.value = kvo2_float_value(-4);
    b.value = kvo2_float_value(-30);
    c.value = kvo2_float_value(-10);
    join(group, a);
    join(group, b);
    join(group, c);

    // Asks for 10 where a allows 6. The movement is counted from the request, 10 - (-4) = 14, and
    // the master goes from 3 to 17; counted from the clamped 6 it would be 10, and b would stop at
    // -20.
    set_value(a, kvo2_float_value(10));

    EXPECT_FLOAT_EQ(6, a.db());
    EXPECT_FLOAT_EQ(-16, b.db());  // 14 dB above its value at joining
    EXPECT_FLOAT_EQ(0, c.db());    // -10 + 14, clamped to its own maximum
    EXPECT_FLOAT_EQ(17, group.master_value);
}

}  // namespace
