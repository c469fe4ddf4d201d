#pragma once
// The element graph every new instance gets before any client hears of it:
// a channel with four filters per layout input, a routing per output, and
// as many sums as the instance's mix commands allow (at most eight), each
// with its controls at their starting values.
//
// Contract: runs inside create_instance on a model no other thread knows;
// a step that fails leaves its element or control out and the build goes on.
#include <cstdint>

class mixer_model;

void build_default_mix(mixer_model& model, uint32_t mix_capacity);
void build_default_sums(mixer_model& model, uint32_t mix_capacity);
