#pragma once
// Waiting on the serial-bus controller's status (register 28).
#include "wdm.h"

struct CardObject;

// Status bits of the serial-bus controller (register 28, read).
enum : ULONG {
    SpiStatusIdle = 0x80000000,
    SpiStatusTxReady = 0x40000000,  // ready for the next word to send
    SpiStatusRxReady = 0x20000000,  // a received word is ready
};

// Every wait on the controller ends this long after it began.
constexpr ULONGLONG SpiWaitLimitNs = 200ull * 1000 * 1000;

// True once any of `bits` reads set; false when SpiWaitLimitNs of system
// time passed first. Polls briefly, then sleeps 1 ms between reads, so a
// word that the bus moves in microseconds costs no millisecond. PASSIVE_LEVEL.
bool SpiWaitStatus(CardObject* card, ULONG bits);
