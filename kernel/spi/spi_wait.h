#pragma once
// Waiting on the serial-bus controller's status (SpiControlReg).
// The status bits are SpiControlReg's (card_regs.h).
#include "card/card_regs.h"
#include "os/os_wait.h"
#include "wdm.h"

struct CardObject;

// Every wait on the controller ends this long after it began.
constexpr OsDuration SpiWaitLimit = OsDuration::Milliseconds(200);

// True once any of `bits` reads set; false when SpiWaitLimit passed first. Polls briefly, then sleeps 1 ms between reads, so a
// word that the bus moves in microseconds costs no millisecond. PASSIVE_LEVEL.
bool SpiWaitStatus(CardObject* card, ULONG bits);
