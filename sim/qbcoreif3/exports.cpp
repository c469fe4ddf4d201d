// The library's exports, and their ordinals (1 to 6 as the DSP mixer engine
// imports them; qcif_HwAvailable and qcif_HwUnavailable by name only).
#include "core_interface.h"
#include "module_ordinals.h"

using qcif::CoreInterface;

extern "C" {

// The wrapper keeps no state of its own: like the exports below, it hands its arguments unchanged
// to CoreInterface::Instance().
uint32_t WINAPI qcif_Init(uint32_t* version) { return CoreInterface::Instance().Init(version); }

void WINAPI qcif_Done() { CoreInterface::Instance().Done(); }

uint32_t WINAPI qcif_RegisterCallback(QCIF_CALLBACK callback, void* user, uint32_t flag) {
    return CoreInterface::Instance().Register(callback, user, flag);
}

void WINAPI qcif_UnregisterCallback(QCIF_CALLBACK callback, void* user) {
    CoreInterface::Instance().Unregister(callback, user);
}

void WINAPI qcif_HwAvailable(TCardIfc* card) { CoreInterface::Instance().HwAvailable(card); }

void WINAPI qcif_HwUnavailable(TCardIfc* card) { CoreInterface::Instance().HwUnavailable(card); }

uint32_t WINAPI qcif_ReadDspMem(TCardIfc* card, uint32_t dsp, uint32_t address, uint32_t* words, uint32_t count) {
    return CoreInterface::Instance().ReadDsp(card, dsp, address, words, count);
}

// The buffer comes before the DSP address here, while qcif_ReadDspMem takes the address first;
// each wrapper passes them on in its own order.
uint32_t WINAPI qcif_WriteDspMem(TCardIfc* card, uint32_t dsp, const uint32_t* words, uint32_t address,
                                 uint32_t count) {
    return CoreInterface::Instance().WriteDsp(card, dsp, words, address, count);
}

// A const table at namespace scope has internal linkage by default, so extern makes it visible to
// other source files. The entry with ordinal 0 and a null name ends the list, so new entries go
// before it.
extern const ModuleOrdinal ModuleOrdinals[] = {
    {1, "qcif_Init"},
    {2, "qcif_Done"},
    {3, "qcif_RegisterCallback"},
    {4, "qcif_UnregisterCallback"},
    {5, "qcif_ReadDspMem"},
    {6, "qcif_WriteDspMem"},
    {0, nullptr},
};

}  // extern "C"
