#pragma once
// The 64-word start block of the DSP memory: the instance keeps a copy taken
// when the device arrived, and writes it back as one block.
#include <cstdint>

#include "dsp_memory_map.h"

struct instance_record;

// Reads the device's start block into `words`: the core library's result,
// 0 on success.
uint32_t read_start_block(const instance_record& instance, uint32_t (&words)[dsp_map::start_block_words]);

// Writes `words` as the device's start block, in one write.
void write_start_block(const instance_record& instance, const uint32_t (&words)[dsp_map::start_block_words]);
