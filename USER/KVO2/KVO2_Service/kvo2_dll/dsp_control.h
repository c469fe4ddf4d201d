#pragma once
// Bases of the two DSP resource managers and of the slots and commands they
// own. A manager allocates its elements once per instance and never gives
// them back; an element's DSP address is fixed when it is made. The
// managers have no lock: every call runs under the owning instance's lock.

// A resource manager.
class dsp_control {
public:
    dsp_control() = default;
    dsp_control(const dsp_control&) = delete;
    dsp_control& operator=(const dsp_control&) = delete;
    // Writes the manager's initial DSP state.
    virtual void reset() {}
    virtual ~dsp_control() = default;
};

// One slot or command: its word, composed from its fields.
class dsp_element {
public:
    dsp_element() = default;
    dsp_element(const dsp_element&) = delete;
    dsp_element& operator=(const dsp_element&) = delete;
    // Composes the word from the fields.
    virtual void build_code() = 0;
    // Writes the word to the element's DSP address.
    virtual void write_code() = 0;
    virtual ~dsp_element() = default;
};
