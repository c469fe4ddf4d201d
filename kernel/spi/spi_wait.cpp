// Waiting on the serial-bus controller's status.
#include "spi/spi_wait.h"

#include "card/card.h"
#include "os/os.h"

namespace {

// A 32-bit word at the slowest bus clock takes well under this long of
// short polls; past it the wait sleeps.
constexpr OsDuration SpiShortPolling = OsDuration::Microseconds(128);
constexpr OsDuration SpiShortPoll = OsDuration::Microseconds(2);
constexpr OsDuration SpiSleep = OsDuration::Milliseconds(1);

}  // namespace

bool SpiWaitStatus(CardObject* card, ULONG bits) {
    PAGED_CODE();
    // The deadline is fixed at the start, so time spent in reads and sleeps
    // counts against it.
    const OsDeadline deadline = OsDeadline::After(SpiWaitLimit);
    auto set = [&] { return (CardReadReg(card, SpiControlReg) & bits) != 0; };
    return OsWaitUntil(deadline.NoLaterThan(SpiShortPolling), OsPause::Stall, SpiShortPoll, set) ||
           OsWaitUntil(deadline, OsPause::Sleep, SpiSleep, set);
}
