// The driver-wide firmware-upload state.
#include "flash.h"

FwUpldState g_FwUpldState = {};

void FwUpldReset() { g_FwUpldState = FwUpldState{FwUpldIdle, 0, 100}; }

// TODO: ending a running upload (its job and image buffer) comes with the
// firmware upload; until then there is only the state to clear.
void FwUpldEnd() { g_FwUpldState = FwUpldState{}; }
