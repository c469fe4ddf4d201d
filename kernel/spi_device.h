#pragma once
// Register access to the card's on-board serial devices over its serial bus.
// Only device 5 (the clock and MADI interface, bus select 2) is served.
#include "card.h"

constexpr ULONG SpiDeviceMadi = 5;
constexpr ULONG SpiSlaveMadi = 2;

// Registers of device 5 the card core uses.
enum : ULONG {
    MadiRegReceiverStatus = 0,  // per input two bits: input 1 bits 0-1, input 2 bits 2-3
    MadiRegInputFrame = 1,      // per input a nibble, input 1 low
    MadiRegClockRecovery = 64,
    MadiRegMixerEnable = 65,
    MadiRegSenderConfig = 66,
};

// 1 with the byte read, 0 when the read failed (the caller treats the
// status as missing).
ULONG SpiDevRead(CardObject* card, ULONG device, ULONG slave, ULONG reg, PUCHAR value);
void SpiDevWrite(CardObject* card, ULONG device, ULONG slave, ULONG reg, UCHAR value);
