// The driver-wide firmware-upload state.
#include "flash/flash.h"
#include "flash/fw_upload.h"

FwUpldState g_FwUpldState = {};

void FwUpldReset() { g_FwUpldState = FwUpldState{FwUpldIdle, 0, 100}; }

// Unload: every card, and with it every worker and its job, is gone by now.
// An upload still under way ends as failed, so a state kept across the
// unload never shows a half-done upload as running. The idle watch ends
// first: nothing may end the upload beside this.
void FwUpldEnd() {
    PAGED_CODE();
    FwUpldWatchEnd();
    const ULONG state = g_FwUpldState.State;
    FwUpld_FreeImage();
    if (state >= FwUpldStarted && state <= FwUpldVerifying) {
        g_FwUpldState.State = FwUpldDone;
        g_FwUpldState.Error = FwUpldErrSequence;
    } else {
        g_FwUpldState = FwUpldState{};
    }
}
