#pragma once
// The elements of the mixer model: channels (one input each, with a chain of
// biquad filters), sums (mix buses), signals (one channel's contribution to
// one sum) and routings (one output fed from a channel or a sum), and the
// input and output records of the device's layout. Every adjustable
// quantity hangs off an element as a control. Element and record addresses
// are the handles of the exported interface.
#include <cstdint>
#include <memory>
#include <vector>

#include "iir_biquad.h"
#include "kvo_control.h"
#include "low_heap.h"

class mixer_model;

// One layout input: the source of a channel.
struct layout_input {
    uint32_t index;  // position in the layout
    char name[30];
    uint32_t type;       // port_* of the layout tables
    uint32_t dsp_index;  // the DSP input channel
    // Its address is a handle: below 4 GiB.
    static void* operator new(std::size_t bytes) { return low_allocate(bytes); }
    static void operator delete(void* block, std::size_t bytes) { low_free(block, bytes); }
};

// One layout output: the destination of a routing.
struct layout_output {
    uint32_t index;
    char name[30];
    uint32_t type;
    uint32_t dsp_index;       // the DSP output channel
    uint32_t default_source;  // the input position the default mix connects
    // Its address is a handle: below 4 GiB.
    static void* operator new(std::size_t bytes) { return low_allocate(bytes); }
    static void operator delete(void* block, std::size_t bytes) { low_free(block, bytes); }
};

// A channel's DSP index before its chain is closed, a sum's before its
// storing signal exists.
inline constexpr uint32_t channel_chain_open = 257;
inline constexpr uint32_t sum_not_stored = 9999999;

struct kvo_base : low_heap_object {  // its address is a handle
    kvo_base(mixer_model& owner, uint32_t index) : dsp_index(index), model(&owner) {}
    kvo_base(const kvo_base&) = delete;
    kvo_base& operator=(const kvo_base&) = delete;
    virtual ~kvo_base() = default;

    // The common creation sequence of a control; none for a type the element
    // does not take. TDSP_ERROR 7 or 10 for the refusals of each class.
    virtual kvo_control* create_control(int32_t type, kvo2_value initial) = 0;

    // The first control of the type, or none.
    kvo_control* control_of_type(int32_t type) const;
    // The product of the factors of every volume-family control.
    float volume_factor() const;

    uint32_t dsp_index;  // slot or mix command in its manager, per class
    mixer_model* model;
    std::vector<std::unique_ptr<kvo_control>> controls;

protected:
    // Appends the control, registers it with the model, applies the initial
    // value (unless `apply_initial` is false) and attaches the listener.
    kvo_control* adopt(std::unique_ptr<kvo_control> control, kvo2_value initial, bool apply_initial = true);
};

struct kvo_signal;
struct kvo_filter;

struct kvo_channel : kvo_base {
    kvo_channel(mixer_model& owner, uint32_t channel_number, layout_input* input)
        : kvo_base(owner, channel_chain_open), number(channel_number), current_input(input) {}
    ~kvo_channel() override { controls.clear(); }  // the channel's controls before its filters
    kvo_control* create_control(int32_t type, kvo2_value initial) override;

    uint32_t number;
    layout_input* current_input;
    std::vector<kvo_signal*> signals;                  // owned by their sums
    std::vector<std::unique_ptr<kvo_filter>> filters;  // in chain order
};

struct kvo_filter : kvo_base {
    kvo_filter(mixer_model& owner, uint32_t filter_index, kvo_channel& of, std::unique_ptr<iir_biquad> design)
        : kvo_base(owner, filter_index), channel(&of), biquad(std::move(design)), type(biquad->type) {}
    kvo_control* create_control(int32_t type, kvo2_value initial) override;

    kvo_channel* channel;
    std::unique_ptr<iir_biquad> biquad;
    int32_t type;  // the biquad's type at creation
};

enum : uint32_t { sum_left = 0, sum_right = 1, sum_mono = 2 };
enum : uint32_t { sum_main = 0, sum_send = 1 };

struct kvo_sum : kvo_base {
    kvo_sum(mixer_model& owner, uint32_t kind, uint32_t side, uint32_t sum_number)
        : kvo_base(owner, sum_not_stored), sum_side(side), sum_kind(kind), number(sum_number) {}
    ~kvo_sum() override;
    kvo_control* create_control(int32_t type, kvo2_value initial) override;

    uint32_t sum_side;
    uint32_t sum_kind;
    uint32_t solo_count = 0;
    uint32_t mute_count = 0;
    uint32_t pfl_count = 0;
    uint32_t number;
    bool active = true;
    std::vector<std::unique_ptr<kvo_signal>> signals;
};

struct kvo_signal : kvo_base {
    kvo_signal(mixer_model& owner, uint32_t command, kvo_channel& from, kvo_sum& into)
        : kvo_base(owner, command), channel(&from), sum(&into) {}
    kvo_control* create_control(int32_t type, kvo2_value initial) override;

    kvo_channel* channel;
    kvo_sum* sum;
    bool active = true;  // the last evaluated gain was not zero (a new command is at unity)
};

enum : uint32_t { routing_from_channel = 0, routing_from_sum = 1 };

struct kvo_routing : kvo_base {
    kvo_routing(mixer_model& owner, uint32_t command, layout_output& to, uint32_t routing_number)
        : kvo_base(owner, command), output(&to), number(routing_number) {}
    kvo_control* create_control(int32_t type, kvo2_value initial) override;

    uint32_t source_kind = routing_from_channel;
    layout_output* output;
    uint32_t number;
    kvo_base* source = nullptr;  // a channel or a sum, once the input selector was applied
    bool active = true;

    kvo_channel* source_channel() const;
    kvo_sum* source_sum() const;
};
