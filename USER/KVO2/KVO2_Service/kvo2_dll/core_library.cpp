/*
 * Loads the core-interface library, keeps its entry points and forwards DSP reads and writes to
 * them. The full set of pointers sits under a mutex, while the two DSP operations are also kept as
 * atomics, so a DSP access takes no lock here. Binding can also be done without a loaded module;
 * unloading then leaves that binding alone.
 */
#include "core_library.h"

#include <atomic>
#include <mutex>

#include "instance_record.h"
#include "windows.h"

namespace {

// Set while no instance exists, read under the instances' locks.
std::atomic<decltype(&qcif_ReadDspMem)> read_dsp_mem{nullptr};
std::atomic<decltype(&qcif_WriteDspMem)> write_dsp_mem{nullptr};

std::mutex binding_lock;
core_library_imports bound;  // under binding_lock
HMODULE module = nullptr;    // under binding_lock

template <class F>
F ordinal(HMODULE library, uintptr_t n) {
    // GetProcAddress takes an ordinal in place of a name when the pointer's value is just the
    // small number, with its high bits zero.
    return reinterpret_cast<F>(GetProcAddress(library, reinterpret_cast<LPCSTR>(n)));
}

}  // namespace

void bind_core_library(const core_library_imports& imports) {
    std::lock_guard guard(binding_lock);
    bound = imports;
    read_dsp_mem = imports.read_dsp_mem;
    write_dsp_mem = imports.write_dsp_mem;
}

bool load_core_library() {
    {
        std::lock_guard guard(binding_lock);
        if (module) return true;
    }
    // Called with binding_lock released, because unload_core_library and bind_core_library lock it
    // themselves and std::mutex is not recursive.
    unload_core_library();
    HMODULE library = LoadLibraryA("qbcoreif3.dll");
    if (!library) return false;
    core_library_imports imports;
    imports.init = ordinal<decltype(imports.init)>(library, 1);
    imports.done = ordinal<decltype(imports.done)>(library, 2);
    imports.register_callback = ordinal<decltype(imports.register_callback)>(library, 3);
    imports.unregister_callback = ordinal<decltype(imports.unregister_callback)>(library, 4);
    imports.read_dsp_mem = ordinal<decltype(imports.read_dsp_mem)>(library, 5);
    imports.write_dsp_mem = ordinal<decltype(imports.write_dsp_mem)>(library, 6);
    if (!imports.init || !imports.done || !imports.register_callback || !imports.unregister_callback ||
        !imports.read_dsp_mem || !imports.write_dsp_mem) {
        FreeLibrary(library);
        return false;
    }
    bind_core_library(imports);
    std::lock_guard guard(binding_lock);
    module = library;
    return true;
}

void unload_core_library() {
    HMODULE library = nullptr;
    {
        std::lock_guard guard(binding_lock);
        library = module;
        // Taken out under the lock, so a second unload finds null and does not free the library
        // twice.
        module = nullptr;
    }
    if (!library) return;
    // Unbinds before FreeLibrary, while the code the pointers lead to is still mapped.
    bind_core_library({});
    FreeLibrary(library);
}

core_library_imports core_library() {
    std::lock_guard guard(binding_lock);
    return bound;
}

void dsp_write(const instance_record& instance, uint32_t address, const uint32_t* words, uint32_t count) {
    // One load serves both the test and the call. The write operation takes the words before the
    // address, the read operation the address before the words.
    if (auto write = write_dsp_mem.load()) write(device_card(instance), 0, words, address, count);
}

void dsp_write_word(const instance_record& instance, uint32_t address, uint32_t word) {
    dsp_write(instance, address, &word, 1);
}

uint32_t dsp_read(const instance_record& instance, uint32_t address, uint32_t* words, uint32_t count) {
    auto read = read_dsp_mem.load();
    return read ? read(device_card(instance), 0, address, words, count) : uint32_t(qcif_res_CommonError);
}
