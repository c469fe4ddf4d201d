#pragma once
// The engine's two DSP memory operations of the core-interface library
// (ordinals 5 and 6). Every DSP access of the engine goes through here:
// DSP addresses are byte addresses of 32-bit words.
#include <cstdint>

#include "qbcoreif3.h"

struct instance_record;

struct core_library_imports {
    decltype(&qcif_ReadDspMem) read_dsp_mem = nullptr;
    decltype(&qcif_WriteDspMem) write_dsp_mem = nullptr;
};

// Binds the operations once the library is loaded (and unbinds with {}).
// Called before any instance exists and after the last is gone.
// TODO: the instance registry loads the library and resolves the ordinals.
void bind_core_library(const core_library_imports& imports);

// Writes `count` words at `address` of the instance's device. The library's
// result is not examined: a failed write is not detected. Unbound: nothing
// is written.
void dsp_write(const instance_record& instance, uint32_t address, const uint32_t* words, uint32_t count);
void dsp_write_word(const instance_record& instance, uint32_t address, uint32_t word);

// Reads `count` words at `address` into `words`: the library's result, 0 on
// success. Unbound: qcif_res_CommonError and `words` untouched.
uint32_t dsp_read(const instance_record& instance, uint32_t address, uint32_t* words, uint32_t count);
