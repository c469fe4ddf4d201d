#include "core_library.h"

#include <atomic>

#include "instance_record.h"

namespace {

// Set while no instance exists, read under the instances' locks.
std::atomic<decltype(&qcif_ReadDspMem)> read_dsp_mem{nullptr};
std::atomic<decltype(&qcif_WriteDspMem)> write_dsp_mem{nullptr};

}  // namespace

void bind_core_library(const core_library_imports& imports) {
    read_dsp_mem = imports.read_dsp_mem;
    write_dsp_mem = imports.write_dsp_mem;
}

void dsp_write(const instance_record& instance, uint32_t address, const uint32_t* words, uint32_t count) {
    if (auto write = write_dsp_mem.load()) write(device_card(instance), 0, words, address, count);
}

void dsp_write_word(const instance_record& instance, uint32_t address, uint32_t word) {
    dsp_write(instance, address, &word, 1);
}

uint32_t dsp_read(const instance_record& instance, uint32_t address, uint32_t* words, uint32_t count) {
    auto read = read_dsp_mem.load();
    return read ? read(device_card(instance), 0, address, words, count) : uint32_t(qcif_res_CommonError);
}
