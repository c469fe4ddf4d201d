// Waiting on the serial-bus controller's status.
#include "spi/spi_wait.h"

#include "card/card.h"
#include "os/os.h"

namespace {

// A 32-bit word at the slowest bus clock takes well under this many short
// polls; past them the wait sleeps.
constexpr ULONG SpiShortPolls = 64;
constexpr ULONG SpiShortPollUs = 2;

}  // namespace

bool SpiWaitStatus(CardObject* card, ULONG bits) {
    PAGED_CODE();
    // The deadline is fixed at the start, so time spent in reads and sleeps
    // counts against it.
    const ULONGLONG deadline = OsGetTimeNs() + SpiWaitLimitNs;
    for (ULONG polls = 0;; ++polls) {
        if (CardReadReg(card, SpiControlReg) & bits) return true;
        if (OsGetTimeNs() >= deadline) return false;
        if (polls < SpiShortPolls)
            KeStallExecutionProcessor(SpiShortPollUs);
        else
            OsDelayMs(1);
    }
}
