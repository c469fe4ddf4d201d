// Apartments: which threads have initialised COM, counted per thread.
#include <cstdlib>

#include "com/apartment.h"
#include "objbase.h"

namespace sim::com {
namespace {
struct Apartment {
    unsigned initialisations = 0;
    DWORD model = COINIT_MULTITHREADED;
};
thread_local Apartment apartment;
}  // namespace

bool ThreadInitialised() { return apartment.initialisations > 0; }

}  // namespace sim::com

extern "C" {

HRESULT WINAPI CoInitializeEx(LPVOID /*Reserved*/, DWORD CoInit) {
    auto& apartment = sim::com::apartment;
    const DWORD model = CoInit & COINIT_APARTMENTTHREADED;
    if (apartment.initialisations > 0) {
        if (model != apartment.model) return RPC_E_CHANGED_MODE;
        ++apartment.initialisations;
        return S_FALSE;
    }
    apartment.model = model;
    apartment.initialisations = 1;
    return S_OK;
}

HRESULT WINAPI CoInitialize(LPVOID Reserved) { return CoInitializeEx(Reserved, COINIT_APARTMENTTHREADED); }

// An unbalanced call (no initialisation left) is ignored, as Windows does.
void WINAPI CoUninitialize(void) {
    auto& apartment = sim::com::apartment;
    if (apartment.initialisations > 0) --apartment.initialisations;
}

LPVOID WINAPI CoTaskMemAlloc(SIZE_T Bytes) { return std::malloc(Bytes ? Bytes : 1); }

void WINAPI CoTaskMemFree(LPVOID Memory) { std::free(Memory); }

}  // extern "C"
