#pragma once
// Register access to the card's on-board serial devices over its serial bus.
// Only device 5 (the clock and MADI interface, bus select 2) is served.
#include "card/card.h"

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

// MadiRegReceiverStatus: two bits per input, input 1 lowest.
constexpr ULONG MadiReceiverBitsPerInput = 2;
enum : ULONG {
    MadiReceiverLock = 0x1,  // the input is locked
    MadiReceiverSync = 0x2,  // the input runs in step with the card's sample clock
};

// MadiRegInputFrame and MadiRegSenderConfig: a nibble per port, port 1 low.
constexpr ULONG MadiNibbleBits = 4;
constexpr ULONG MadiNibbleMask = 0xF;
// Frame code of a nibble (bits 1-2).
constexpr ULONG MadiFrameMask = 0x6;
enum MadiFrameCode : ULONG {
    MadiFrame48k = 0,
    MadiFrame96k = 2,
    MadiFrame192k = 4,
    MadiFrame384k = 6,
};
// MadiRegSenderConfig nibble bit 0: the sender's 64-channel mode.
constexpr ULONG MadiSender64Channels = 0x1;

// MadiRegMixerEnable: the device's mixer off, per sample format.
constexpr UCHAR MadiMixerDisablePcm = 0x21;
constexpr UCHAR MadiMixerDisableFloat = 0x31;

// MadiRegClockRecovery.
constexpr UCHAR MadiClockRecoveryInternal = 0;
constexpr UCHAR MadiClockRecoveryExternal = 4;

// 1 with the byte read, 0 when the read failed (the caller treats the
// status as missing).
ULONG SpiDevRead(CardObject* card, ULONG device, ULONG slave, ULONG reg, PUCHAR value);
void SpiDevWrite(CardObject* card, ULONG device, ULONG slave, ULONG reg, UCHAR value);
