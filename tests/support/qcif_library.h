#pragma once
// The core-interface library loaded into the current process and its entry
// points bound as its clients bind them: ordinals 1-6 (the mixer engine
// reaches them so) and the two availability calls by name. A card record's
// name as text.
#include <cstdint>
#include <string>

#include "qbcoreif3.h"
#include "windows.h"

namespace test {

struct QcifLibrary {
    // Loads the module at `path` and binds what it exports; an entry point
    // it lacks stays null, and nothing is bound when it does not load.
    void Load(const char* path) {
        module = LoadLibraryA(path);
        if (!module) return;
        auto ordinal = [&](uintptr_t n) { return GetProcAddress(module, reinterpret_cast<LPCSTR>(n)); };
        init = reinterpret_cast<decltype(init)>(ordinal(1));
        done = reinterpret_cast<decltype(done)>(ordinal(2));
        register_callback = reinterpret_cast<decltype(register_callback)>(ordinal(3));
        unregister_callback = reinterpret_cast<decltype(unregister_callback)>(ordinal(4));
        read_dsp = reinterpret_cast<decltype(read_dsp)>(ordinal(5));
        write_dsp = reinterpret_cast<decltype(write_dsp)>(ordinal(6));
        available = reinterpret_cast<decltype(available)>(GetProcAddress(module, "qcif_HwAvailable"));
        unavailable = reinterpret_cast<decltype(unavailable)>(GetProcAddress(module, "qcif_HwUnavailable"));
    }

    HMODULE module = nullptr;
    decltype(&qcif_Init) init = nullptr;
    decltype(&qcif_Done) done = nullptr;
    decltype(&qcif_RegisterCallback) register_callback = nullptr;
    decltype(&qcif_UnregisterCallback) unregister_callback = nullptr;
    decltype(&qcif_ReadDspMem) read_dsp = nullptr;
    decltype(&qcif_WriteDspMem) write_dsp = nullptr;
    decltype(&qcif_HwAvailable) available = nullptr;
    decltype(&qcif_HwUnavailable) unavailable = nullptr;
};

// The record's name: its length byte, then that many bytes.
inline std::string QcifName(const TCardIfc* card) {
    return std::string(reinterpret_cast<const char*>(card->Name + 1), card->Name[0]);
}

}  // namespace test
