// The engine's exported interface reached through the loaded module: the
// handle checks and their codes, the two-step listing, the records, the
// control functions and the links, with a mixer client's calls.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "control_types.h"
#include "engine_client.h"
#include "engine_fixture.h"
#include "kvo2_exports.h"

namespace {

using mixerclient::Element;
using mixerclient::Mix;

// Passed wherever a row needs a handle that nobody handed out. The expected codes hold only as
// long as it matches no instance, channel, sum, filter, signal, routing or control of the two
// mixers.
constexpr uint32_t kUnknown = 0x12345678;

// Each test of this fixture starts with two plugged mixers and an opened client. The tests work on
// the first instance, while the second supplies handles that are real but belong elsewhere, and
// shows that it is not disturbed.
class engine_exports : public test::engine_client {
protected:
    // A failed ASSERT ends SetUp at that point and GoogleTest then skips the test body, so no test
    // runs on members that were only partly filled.
    void SetUp() override {
        engine_client::SetUp();
        plug("Mixer A");
        plug("Mixer B");
        open();
        const std::vector<uint32_t> instances = client_.Instances();
        ASSERT_EQ(instances.size(), 2u);
        // The listing has to follow the order of plugging: a_removed_instance_answers_8 unplugs
        // "Mixer A" by its name and expects a_ to stop answering while b_ goes on.
        a_ = instances[0], b_ = instances[1];
        mix_ = mix_of(a_), other_ = mix_of(b_);
        // The tests index element 0 of these lists without checking again. This line has to come
        // before the one on filters, which already reads channels[0], just as the check of sums
        // precedes the one on signals.
        ASSERT_FALSE(mix_.channels.empty());
        ASSERT_FALSE(mix_.sums.empty());
        ASSERT_FALSE(mix_.routings.empty());
        ASSERT_FALSE(mix_.channels[0].filters.empty());
        ASSERT_FALSE(mix_.sums[0].signals.empty());
    }

    // Looks the control up in the listing the client already holds, without a call to the engine.
    // ASSERT cannot be used in a function that returns a value, so a missing control is recorded
    // as a failure and the test goes on with handle 0.
    uint32_t control(const Element& element, int32_t type) {
        const mixerclient::Control* found = element.Find(type);
        EXPECT_TRUE(found) << "no control of type " << type;
        return found ? found->handle : 0;
    }
    // Reads through a_, so the handle must be one of the first instance. A refused read is
    // recorded as a failure without ending the test, and the caller then gets the block as the
    // call left it, zero where nothing was written.
    kvo2_value value_of(uint32_t handle) {
        kvo2_value value{};
        EXPECT_EQ(e().kvo2_get_control_value(a_, handle, &value), uint32_t(kvo2_ok));
        return value;
    }

    uint32_t a_ = 0, b_ = 0;
    // Taken once in SetUp. The values inside are those of that moment, so a test that wants the
    // current one calls value_of or asks mix_of again.
    Mix mix_, other_;
};

// A handle that is not one of the instance's answers the code of its kind
// and the caller's memory stays as it was.
TEST_F(engine_exports, an_unknown_handle_answers_the_code_of_its_kind) {
    // Valid handles of the first instance, one of each kind. Used in the wrong place, they show
    // that a handle is checked for its kind and not just for being known.
    const uint32_t channel = mix_.channels[0].handle, sum = mix_.sums[0].handle;
    const uint32_t filter = mix_.channels[0].filters[0].handle, signal = mix_.sums[0].signals[0].handle;
    const uint32_t routing = mix_.routings[0].handle, ctl = mix_.channels[0].controls[0].handle;
    // These two are good handles on b_; the rows pass them together with a_, which has to refuse
    // them as if they were unknown.
    const uint32_t foreign_control = other_.channels[0].controls[0].handle;
    const uint32_t foreign_channel = other_.channels[0].handle;
    // The call gets a pointer for a count. Rows whose function returns no count ignore it and use
    // value or type from the enclosing scope, or write nothing at all.
    struct row {
        const char* label;
        std::function<uint32_t(uint32_t*)> call;
        uint32_t expected;
    };
    // Lives outside the table because the lambdas hold it by reference; the loop refills it before
    // each row.
    kvo2_value value{};
    int32_t type = 0;
    // Each row gets exactly one handle wrong, so the code that comes back can be pinned to it. In
    // "sum as routing", for instance, the first routing is good and only the second argument is a
    // sum.
    const row rows[] = {
        {"null instance", [&](uint32_t* out) { return e().kvo2_get_numof_channels(0, out); }, kvo2_err_instance},
        {"random instance", [&](uint32_t* out) { return e().kvo2_get_numof_inputs(kUnknown, out); }, kvo2_err_instance},
        {"channel handle as instance", [&](uint32_t* out) { return e().kvo2_get_numof_sums(channel, out); },
         kvo2_err_instance},
        {"unknown channel", [&](uint32_t* out) { return e().kvo2_get_numof_filters(a_, kUnknown, out); },
         kvo2_err_channel},
        {"sum as channel", [&](uint32_t* out) { return e().kvo2_get_numof_channel_controls(a_, sum, out); },
         kvo2_err_channel},
        {"channel of another instance",
         [&](uint32_t* out) { return e().kvo2_get_numof_filters(a_, foreign_channel, out); }, kvo2_err_channel},
        {"unknown sum", [&](uint32_t* out) { return e().kvo2_get_numof_signals(a_, kUnknown, out); }, kvo2_err_sum},
        {"channel as sum", [&](uint32_t* out) { return e().kvo2_get_numof_sum_controls(a_, channel, out); },
         kvo2_err_sum},
        {"unknown filter", [&](uint32_t* out) { return e().kvo2_get_numof_filter_controls(a_, kUnknown, out); },
         kvo2_err_filter},
        {"signal as filter", [&](uint32_t* out) { return e().kvo2_get_numof_filter_controls(a_, signal, out); },
         kvo2_err_filter},
        {"unknown signal", [&](uint32_t* out) { return e().kvo2_get_numof_signal_controls(a_, kUnknown, out); },
         kvo2_err_signal},
        {"filter as signal", [&](uint32_t* out) { return e().kvo2_get_numof_signal_controls(a_, filter, out); },
         kvo2_err_signal},
        {"unknown routing", [&](uint32_t* out) { return e().kvo2_get_numof_routing_controls(a_, kUnknown, out); },
         kvo2_err_routing},
        {"sum as routing", [&](uint32_t*) { return e().kvo2_link_routings(a_, routing, sum); }, kvo2_err_routing},
        {"unknown control", [&](uint32_t*) { return e().kvo2_get_control_type(a_, kUnknown, &type); },
         kvo2_err_control},
        {"channel as control", [&](uint32_t*) { return e().kvo2_get_control_value(a_, channel, &value); },
         kvo2_err_control},
        {"control of another instance: read",
         [&](uint32_t*) { return e().kvo2_get_control_min_value(a_, foreign_control, &value); }, kvo2_err_control},
        {"control of another instance: set",
         [&](uint32_t*) { return e().kvo2_set_control_value(a_, foreign_control, kvo2_float_value(-6)); },
         kvo2_err_control},
        {"control of another instance: link",
         [&](uint32_t*) { return e().kvo2_link_controls(a_, ctl, foreign_control); }, kvo2_err_control},
        {"channel of another instance: link",
         [&](uint32_t*) { return e().kvo2_link_channels(a_, channel, foreign_channel); }, kvo2_err_channel},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        // The pattern is set anew for each row, so a write by one call cannot be mistaken for the
        // work of another. A zero would not do here, since an engine that cleared the count on
        // refusal would go unnoticed.
        uint32_t out = 0xA5A5A5A5;
        value.words[0] = 0xA5A5A5A5;
        EXPECT_EQ(r.call(&out), r.expected);
        EXPECT_EQ(out, 0xA5A5A5A5u);
        EXPECT_EQ(value.words[0], 0xA5A5A5A5u);
    }
    // Nothing was changed on the other instance by the refused set.
    EXPECT_EQ(mix_of(b_).channels[0].controls[0].value.words[0], other_.channels[0].controls[0].value.words[0]);
}

// The count is the one the client asked: one short of it answers 20 and
// writes nothing.
TEST_F(engine_exports, a_count_one_short_answers_20_with_the_buffer_untouched) {
    const Element& channel = mix_.channels[0];
    const Element& filter = mix_.channels[0].filters[0];
    const mixerclient::Sum& sum = mix_.sums[0];
    const Element& signal = sum.signals[0];
    const Element& routing = mix_.routings[0];
    // The count is the length of the list the client received in SetUp, which makes it the exact
    // count that the engine should accept now.
    struct row {
        const char* label;
        size_t count;
        std::function<uint32_t(uint32_t, void*)> call;
    };
    // The five control listings share one signature, so the type of one of them serves for all.
    // The inner lambda must capture by value: it is called later, from the loop, when the
    // parameters of this one are gone.
    auto controls = [](decltype(&kvo2_get_channel_controls) list, uint32_t instance, uint32_t element) {
        return
            [=](uint32_t n, void* out) { return list(instance, element, n, static_cast<kvo2_control_record*>(out)); };
    };
    // The lists below an element are asked for the same element whose length stands in the row,
    // such as the filters of channel 0; another channel might have a different number.
    const row rows[] = {
        {"inputs", mix_.inputs.size(),
         [&](uint32_t n, void* out) { return e().kvo2_get_inputs(a_, n, static_cast<kvo2_input_record*>(out)); }},
        {"outputs", mix_.outputs.size(),
         [&](uint32_t n, void* out) { return e().kvo2_get_outputs(a_, n, static_cast<kvo2_output_record*>(out)); }},
        {"channels", mix_.channels.size(),
         [&](uint32_t n, void* out) { return e().kvo2_get_channels(a_, n, static_cast<uint32_t*>(out)); }},
        {"filters", mix_.channels[0].filters.size(),
         [&](uint32_t n, void* out) {
             return e().kvo2_get_filters(a_, channel.handle, n, static_cast<uint32_t*>(out));
         }},
        {"signals", sum.signals.size(),
         [&](uint32_t n, void* out) { return e().kvo2_get_signals(a_, sum.handle, n, static_cast<uint32_t*>(out)); }},
        {"sums", mix_.sums.size(),
         [&](uint32_t n, void* out) { return e().kvo2_get_sums(a_, n, static_cast<kvo2_sum_record*>(out)); }},
        {"routings", mix_.routings.size(),
         [&](uint32_t n, void* out) { return e().kvo2_get_routings(a_, n, static_cast<kvo2_routing_record*>(out)); }},
        {"channel controls", channel.controls.size(), controls(e().kvo2_get_channel_controls, a_, channel.handle)},
        {"filter controls", filter.controls.size(), controls(e().kvo2_get_filter_controls, a_, filter.handle)},
        {"signal controls", signal.controls.size(), controls(e().kvo2_get_signal_controls, a_, signal.handle)},
        {"sum controls", sum.controls.size(), controls(e().kvo2_get_sum_controls, a_, sum.handle)},
        {"routing controls", routing.controls.size(), controls(e().kvo2_get_routing_controls, a_, routing.handle)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        // With an empty list, count - 1 would wrap round to 0xFFFFFFFF instead of being one short,
        // so the test stops first.
        ASSERT_GT(r.count, 0u);
        // Sets aside 64 bytes for each entry, whatever its record type, and one entry more than
        // the list has, so that the call with one too many also finds room behind its count.
        std::vector<uint8_t> buffer(64 * (r.count + 1), 0xA5);
        EXPECT_EQ(r.call(uint32_t(r.count - 1), buffer.data()), uint32_t(kvo2_err_count));
        // Too many is refused like too few: for a list of 4, both 3 and 5 answer the count error
        // and only 4 is accepted.
        EXPECT_EQ(r.call(uint32_t(r.count + 1), buffer.data()), uint32_t(kvo2_err_count));
        // Has to stand between the refused calls and the accepted one, which fills the buffer. It
        // looks at the whole buffer, so a partial listing would show as well.
        EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t byte) { return byte == 0xA5; }));
        EXPECT_EQ(r.call(uint32_t(r.count), buffer.data()), uint32_t(kvo2_ok));
    }
}

// The records are filled with a known pattern before each listing, so that a byte the engine wrote
// can be told from one it left alone.
TEST_F(engine_exports, records_carry_the_model_and_leave_their_unused_bytes) {
    std::vector<kvo2_input_record> inputs(mix_.inputs.size());
    // Since no byte starts as zero, the zero found below at byte 37 must have been written by the
    // engine.
    std::memset(inputs.data(), 0xA5, inputs.size() * sizeof inputs[0]);
    ASSERT_EQ(e().kvo2_get_inputs(a_, uint32_t(inputs.size()), inputs.data()), uint32_t(kvo2_ok));
    for (const kvo2_input_record& input : inputs) {
        SCOPED_TRACE(input.name);
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(&input)[37], 0);  // the name's last byte
        // strnlen stops at the end of the array even if there is no zero. At most 29 characters
        // leave room for the zero in the last place.
        EXPECT_LE(strnlen(input.name, sizeof input.name), 29u);
    }
    // The sum record's last word is not written.
    std::vector<kvo2_sum_record> sums(mix_.sums.size(), kvo2_sum_record{0, 9, 9, 0xEEEEEEEE});
    ASSERT_EQ(e().kvo2_get_sums(a_, uint32_t(sums.size()), sums.data()), uint32_t(kvo2_ok));
    // The 9s the records started with lie above both limits below, so a kind or side that was
    // never written fails the check.
    for (const kvo2_sum_record& sum : sums) {
        EXPECT_EQ(sum.unused, 0xEEEEEEEEu);
        EXPECT_LE(sum.sum_kind, 1u);
        EXPECT_LE(sum.sum_side, 2u);
    }
    // A control's type through the interface is the one of its record.
    const mixerclient::Control& gain = *mix_.channels[0].Find(type_channelgain);
    // Starts as a value that differs from the expected type, so the comparison passes only if the
    // call really wrote it.
    int32_t type = -1;
    EXPECT_EQ(e().kvo2_get_control_type(a_, gain.handle, &type), uint32_t(kvo2_ok));
    EXPECT_EQ(type, type_channelgain);
    EXPECT_LT(kvo2_float_of(gain.minimum), kvo2_float_of(gain.maximum));
}

// A name longer than 29 characters is kept as its first 29 and a zero.
TEST_F(engine_exports, a_name_is_cut_to_29_characters) {
    const uint32_t name = control(mix_.channels[0], type_channelname);
    kvo2_value forty{};
    std::memset(forty.words, 'n', sizeof forty.words);  // 32 characters and no zero
    ASSERT_EQ(e().kvo2_set_control_value(a_, name, forty), uint32_t(kvo2_ok));
    // Reads the name back through the interface, so the checks below see what the engine kept and
    // not the block that was sent.
    const kvo2_value stored = value_of(name);
    // The string ends at the first zero, so equality proves both the characters and the length.
    // Characters 0 to 28 are the text, and the next line finds the zero at index 29.
    EXPECT_EQ(std::string(kvo2_text_of(stored)), std::string(29, 'n'));
    EXPECT_EQ(reinterpret_cast<const char*>(stored.words)[29], '\0');
}

// The client hears its own change before the call returns, with the
// reference it stored; a value equal to the stored one is not announced.
TEST_F(engine_exports, a_change_is_heard_before_the_set_returns_with_the_client_reference) {
    const uint32_t gain = control(mix_.channels[0], type_channelgain);
    // Has to come before the change, because the event carries the reference stored at that time.
    ASSERT_EQ(e().kvo2_set_control_client_ref(a_, gain, 77), uint32_t(kvo2_ok));
    ASSERT_EQ(e().kvo2_set_control_value(a_, gain, kvo2_float_value(-6)), uint32_t(kvo2_ok));
    // Taken at once, with no waiting, which is what proves that the event arrived before the set
    // returned.
    const std::vector<mixerclient::Event> heard = client_.TakeEvents();
    // Exactly one: neither opening the client nor storing the reference may leave an event in the
    // queue.
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].event, uint32_t(kvo2_ev_control_changed));
    EXPECT_EQ(heard[0].info.changed.control, gain);
    EXPECT_EQ(heard[0].info.changed.type_id, type_channelgain);
    EXPECT_EQ(kvo2_float_of(heard[0].info.changed.value), -6.0f);
    EXPECT_EQ(heard[0].info.changed.client_reference, 77);
    // Repeats the value just stored. The events were taken above, so anything found now could come
    // only from this second call.
    ASSERT_EQ(e().kvo2_set_control_value(a_, gain, kvo2_float_value(-6)), uint32_t(kvo2_ok));
    EXPECT_TRUE(client_.TakeEvents().empty());
}

// Linked channels move together on the controls a pair shares (the mute
// button among them); unlinked, they are apart again.
TEST_F(engine_exports, linked_channels_follow_each_other_until_unlinked) {
    ASSERT_GE(mix_.channels.size(), 2u);
    const uint32_t first = mix_.channels[0].handle, second = mix_.channels[1].handle;
    const uint32_t mute1 = control(mix_.channels[0], type_channelmutebutton);
    const uint32_t mute2 = control(mix_.channels[1], type_channelmutebutton);
    // Linked before either button is touched, so that the change to the second one can only come
    // through the link.
    ASSERT_EQ(e().kvo2_link_channels(a_, first, second), uint32_t(kvo2_ok));
    ASSERT_EQ(e().kvo2_set_control_value(a_, mute1, kvo2_bool_value(true)), uint32_t(kvo2_ok));
    // Only mute1 was set; the second button is read by its own handle.
    EXPECT_TRUE(kvo2_bool_of(value_of(mute2)));
    ASSERT_EQ(e().kvo2_unlink_channels(a_, first, second), uint32_t(kvo2_ok));
    ASSERT_EQ(e().kvo2_set_control_value(a_, mute1, kvo2_bool_value(false)), uint32_t(kvo2_ok));
    // The second button stays on after the unlink. Unlinking does not bring back its value from
    // before the link, and switching mute1 off no longer reaches it.
    EXPECT_TRUE(kvo2_bool_of(value_of(mute2)));
}

// The second routing of a link takes the first one's values.
TEST_F(engine_exports, linked_routings_take_the_first_ones_values) {
    ASSERT_GE(mix_.routings.size(), 2u);
    const uint32_t mute1 = control(mix_.routings[0], type_routemutebutton);
    const uint32_t mute2 = control(mix_.routings[1], type_routemutebutton);
    // Set before the link, unlike in the channel test: the value has to cross when the link is
    // made, not with a later change.
    ASSERT_EQ(e().kvo2_set_control_value(a_, mute1, kvo2_bool_value(true)), uint32_t(kvo2_ok));
    // The order of the arguments matters: the first routing gives its values and the second takes
    // them.
    ASSERT_EQ(e().kvo2_link_routings(a_, mix_.routings[0].handle, mix_.routings[1].handle), uint32_t(kvo2_ok));
    EXPECT_TRUE(kvo2_bool_of(value_of(mute2)));
    ASSERT_EQ(e().kvo2_unlink_routings(a_, mix_.routings[0].handle, mix_.routings[1].handle), uint32_t(kvo2_ok));
    ASSERT_EQ(e().kvo2_set_control_value(a_, mute1, kvo2_bool_value(false)), uint32_t(kvo2_ok));
    // Still on from the link, although mute1 is now off: the copied value outlives the link but no
    // longer follows.
    EXPECT_TRUE(kvo2_bool_of(value_of(mute2)));
}

// Refused and idle calls come first and the working link last, so the link also shows that the
// earlier calls left the two gains fit to be linked.
TEST_F(engine_exports, control_links_and_vca_groups) {
    const uint32_t gain1 = control(mix_.channels[0], type_channelgain),
                   gain2 = control(mix_.channels[1], type_channelgain);
    const uint32_t mute = control(mix_.channels[0], type_channelmutebutton);
    const uint32_t name = control(mix_.channels[0], type_channelname);
    // Both handles are valid, so the answer is the link code and not the one for an unknown
    // control.
    EXPECT_EQ(e().kvo2_link_controls(a_, gain1, mute), uint32_t(kvo2_err_link));      // types differ
    EXPECT_EQ(e().kvo2_link_vca_controls(a_, name, gain1), uint32_t(kvo2_err_link));  // a name is no VCA type
    // Leaving a group a control is not in, or one outside the volume family, changes nothing.
    EXPECT_EQ(e().kvo2_unlink_vca_control(a_, gain1), uint32_t(kvo2_ok));
    EXPECT_EQ(e().kvo2_unlink_vca_control(a_, name), uint32_t(kvo2_ok));
    ASSERT_EQ(e().kvo2_link_controls(a_, gain1, gain2), uint32_t(kvo2_ok));
    // Set on the second control and read from the first: the link works in both directions. The
    // value 4 must lie within the range of both gains, or clamping would spoil the exact
    // comparison.
    ASSERT_EQ(e().kvo2_set_control_value(a_, gain2, kvo2_float_value(4)), uint32_t(kvo2_ok));
    EXPECT_EQ(kvo2_float_of(value_of(gain1)), 4.0f);
}

// The meters read the levels the DSP wrote at the last update.
TEST_F(engine_exports, meters_read_the_levels_of_the_last_update) {
    const uint32_t meter = control(mix_.sums[0], type_sumlevel);
    // Comes before the meter is read, because reading the control does not by itself stand for a
    // fresh measurement.
    ASSERT_EQ(e().kvo2_update_levels(a_), uint32_t(kvo2_ok));
    const float silent = kvo2_float_of(value_of(meter));
    // Nothing is played in this test, so the level has to be at the bottom of the scale, -100 or
    // lower.
    EXPECT_LE(silent, -100.0f);
    kvo2_value range{};
    ASSERT_EQ(e().kvo2_get_control_max_value(a_, meter, &range), uint32_t(kvo2_ok));
    EXPECT_GE(kvo2_float_of(range), silent);
}

// After its device went, an instance's handle answers 8 for every call.
TEST_F(engine_exports, a_removed_instance_answers_8) {
    // Looked up while the device is still there; the handle is good, so the later refusal is due
    // to the instance alone.
    const uint32_t gain = control(mix_.channels[0], type_channelgain);
    for (const auto& device : sim::hw::PluggedDspDevices()) {
        if (device->Name() == "Mixer A") {
            ASSERT_TRUE(sim::hw::UnplugDspDevice(device));
        }
    }
    uint32_t count = 0;
    EXPECT_EQ(e().kvo2_get_numof_channels(a_, &count), uint32_t(kvo2_err_instance));
    // The control handle went with its instance, yet the answer is the instance code and not the
    // control code: the instance is judged first.
    EXPECT_EQ(e().kvo2_set_control_value(a_, gain, kvo2_float_value(-6)), uint32_t(kvo2_err_instance));
    EXPECT_EQ(e().kvo2_update_levels(a_), uint32_t(kvo2_err_instance));
    // The loss of one device leaves the other instance answering as before.
    EXPECT_EQ(e().kvo2_get_numof_channels(b_, &count), uint32_t(kvo2_ok));
}

}  // namespace

namespace {

// A value the model refuses (a selector naming no channel or sum) answers
// 7; the control keeps its value.
TEST_F(engine_exports, a_model_refusal_answers_7) {
    const uint32_t selector = control(mix_.routings[0], type_routeinputselector);
    // Read through the interface before the refused set, to compare with afterwards.
    const kvo2_value before = value_of(selector);
    kvo2_value foreign{};
    // A genuine channel handle, but of the other instance, so this instance's model knows no such
    // source.
    foreign.words[0] = other_.channels[0].handle;
    // The control and the instance are both valid here; what is refused is the value, hence the
    // DSP code instead of a handle code.
    EXPECT_EQ(e().kvo2_set_control_value(a_, selector, foreign), uint32_t(kvo2_err_dsp));
    EXPECT_EQ(value_of(selector).words[0], before.words[0]);
    // Word 1 of the block merely serves as a place for the count, which is not looked at.
    EXPECT_EQ(e().kvo2_get_numof_routings(a_, &foreign.words[1]), uint32_t(kvo2_ok));  // the instance stays usable
}

}  // namespace

// The records as the engine writes them, with the model reached directly.
namespace {

// Calls the engine's functions by name instead of through the client's table, so the test can
// reach the model behind a handle and alter it before listing.
class export_records : public test::engine_fixture {};

// A layout name that fills its whole buffer reaches the client as its first
// 29 characters; byte 37 of the record stays zero.
TEST_F(export_records, an_input_name_of_40_characters_arrives_cut_to_29) {
    plug("Mixer A");
    const uint32_t handle = added("Mixer A");
    // A reference into the engine's own record, so a change made here is what kvo2_get_inputs
    // reads next. It holds only while the mixer stays plugged.
    mixer_model& model = *record(handle)->model;
    std::memset(model.inputs[0]->name, 'x', sizeof model.inputs[0]->name);  // no terminating zero
    // Sized from the model itself, since the call accepts only the exact count.
    std::vector<kvo2_input_record> inputs(model.inputs.size());
    std::memset(inputs.data(), 0xA5, inputs.size() * sizeof inputs[0]);
    ASSERT_EQ(kvo2_get_inputs(handle, uint32_t(inputs.size()), inputs.data()), uint32_t(kvo2_ok));
    EXPECT_EQ(std::string(inputs[0].name), std::string(29, 'x'));
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&inputs[0])[37], 0);
    // Position 0 of the listing must be input 0 of the model: handle and type are compared with
    // the same object whose name was overwritten.
    EXPECT_EQ(inputs[0].handle, kvo2_handle_of(model.inputs[0].get()));
    EXPECT_EQ(inputs[0].source_type, model.inputs[0]->type);
}

}  // namespace
