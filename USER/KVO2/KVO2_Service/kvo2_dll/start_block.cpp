/*
 * Moves the whole start block in a single transfer. The array reference parameters fix the length,
 * so a shorter buffer does not compile.
 */
#include "start_block.h"

#include "core_library.h"

uint32_t read_start_block(const instance_record& instance, uint32_t (&words)[dsp_map::start_block_words]) {
    return dsp_read(instance, dsp_map::start_block, words, dsp_map::start_block_words);
}

void write_start_block(const instance_record& instance, const uint32_t (&words)[dsp_map::start_block_words]) {
    dsp_write(instance, dsp_map::start_block, words, dsp_map::start_block_words);
}
