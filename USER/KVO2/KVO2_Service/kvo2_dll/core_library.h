#pragma once
// The core-interface library as the engine links it, by ordinals 1 to 6.
// Every DSP access of the engine goes through here: DSP addresses are byte
// addresses of 32-bit words.
#include <cstdint>

#include "qbcoreif3.h"

struct instance_record;

struct core_library_imports {
    // The DSP operations first: a model alone needs only these.
    decltype(&qcif_ReadDspMem) read_dsp_mem = nullptr;                 // ordinal 5
    decltype(&qcif_WriteDspMem) write_dsp_mem = nullptr;               // ordinal 6
    decltype(&qcif_Init) init = nullptr;                               // ordinal 1
    decltype(&qcif_Done) done = nullptr;                               // ordinal 2
    decltype(&qcif_RegisterCallback) register_callback = nullptr;      // ordinal 3
    decltype(&qcif_UnregisterCallback) unregister_callback = nullptr;  // ordinal 4
};

// Binds the operations (and unbinds with {}). Called before any instance
// exists and after the last is gone.
void bind_core_library(const core_library_imports& imports);

// Loads qbcoreif3.dll and binds its ordinals 1 to 6: true when all six were
// found (else nothing stays loaded or bound). The library stays loaded
// until unload_core_library (the engine's start and end).
bool load_core_library();
void unload_core_library();
// The bound operations (null when unbound).
core_library_imports core_library();

// Writes `count` words at `address` of the instance's device. The library's
// result is not examined: a failed write is not detected. Unbound: nothing
// is written.
void dsp_write(const instance_record& instance, uint32_t address, const uint32_t* words, uint32_t count);
void dsp_write_word(const instance_record& instance, uint32_t address, uint32_t word);

// Reads `count` words at `address` into `words`: the library's result, 0 on
// success. Unbound: qcif_res_CommonError and `words` untouched.
uint32_t dsp_read(const instance_record& instance, uint32_t address, uint32_t* words, uint32_t count);
