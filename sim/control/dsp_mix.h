#pragma once
// A DSP device's memory read back as a mix, for tests: the filter slots in
// use with their coefficients, the chains they form, the stored sums with
// the chains that feed them and at what gain, and the sends to the DSP
// outputs. It reads the words as the DSP does (control/dsp_device.h) and
// notes what the DSP would not do as the words seem to intend.
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "control/dsp_device.h"

namespace sim::hw {

struct DecodedFilter {
    uint32_t slot;
    bool enabled;
    bool head;
    bool feeds_mixer;
    uint32_t chain_output;  // bits 16-23
    uint32_t source;        // DSP input (head) or source slot
    // The section's coefficients: y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2
    // (the memory holds -a1 and -a2).
    double b0, b1, b2, a1, a2;
    // The section's response at a frequency; 1 when disabled (it passes its input on).
    std::complex<double> ResponseAt(double hz, double sample_rate) const;
};

struct DecodedChain {
    uint32_t output;                     // chain output number
    uint32_t input;                      // DSP input of its head
    std::vector<DecodedFilter> filters;  // head first, the filter feeding the mixer last
    std::complex<double> ResponseAt(double hz, double sample_rate) const;
};

struct DecodedTerm {
    uint32_t command;
    uint32_t chain_output;
    double gain;      // volume / 0x2000
    uint32_t volume;  // bits 0-15 as written
    bool eq_bypass;
};

struct DecodedSum {
    uint32_t number;   // the stored sum
    uint32_t command;  // the command that stores it
    std::vector<DecodedTerm> terms;
};

struct DecodedSend {
    uint32_t command;
    uint32_t output;  // DSP output
    bool from_sum;
    uint32_t source;  // chain output or stored sum
    double gain;
    uint32_t volume;
    bool eq_bypass;
};

struct DecodedMix {
    uint32_t capacity = 0;  // commands the MIX-DSP runs
    std::vector<DecodedFilter> filters;
    std::vector<DecodedChain> chains;  // by chain output
    std::vector<DecodedSum> sums;      // in command order
    std::vector<DecodedSend> sends;    // in command order
    std::vector<std::string> problems;

    const DecodedFilter* Filter(uint32_t slot) const;
    const DecodedChain* Chain(uint32_t output) const;
    const DecodedSum* Sum(uint32_t number) const;
    std::vector<DecodedSend> SendsTo(uint32_t output) const;
    // The steady-state response from a DSP input to a DSP output at a
    // frequency, through every send, sum and chain (0 when none connects).
    std::complex<double> ResponseFrom(uint32_t input, uint32_t output, double hz, double sample_rate) const;
    std::string Describe() const;  // one line per filter, chain, sum, send and problem
};

DecodedMix DecodeDspMix(const DspDevice& device);

}  // namespace sim::hw
