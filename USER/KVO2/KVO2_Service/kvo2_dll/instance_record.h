#pragma once
// One instance of the engine: a DSP device the core-interface library
// reported, with the card information it came with. Its address is the
// instance handle of the exported interface. The instance registry makes,
// locks and frees these records (instance_registry.h); the record lives
// below 4 GiB so that its handle is its whole address.
#include <cstddef>
#include <cstdint>

#include "dsp_memory_map.h"
#include "qbcoreif3.h"

class mixer_model;

struct instance_record {
    uint32_t device = 0;  // the core library's device handle (its card record, below 4 GiB)
    QCIF_CARD_INFO card_info{};
    uint32_t start_block_valid = 0;  // 1 when start_block was read from the device
    uint32_t start_block[dsp_map::start_block_words]{};
    mixer_model* model = nullptr;
};

// A record's data without its model: the device, card info and start block.
inline instance_record instance_data(const instance_record& record) {
    instance_record data = record;
    data.model = nullptr;  // the model stays with its record
    return data;
}

// The card record the device handle names, for the core library's calls.
inline TCardIfc* device_card(const instance_record& instance) {
    return reinterpret_cast<TCardIfc*>(uintptr_t(instance.device));
}
