// Raising a status: a C++ exception that the __except of a guarded region
// (km/seh.h) catches.
#include "km/seh.h"

extern "C" void NTAPI ExRaiseStatus(NTSTATUS Status) { throw sim_seh::Exception{Status}; }
