#pragma once
// The card's control registers: register n is the 32-bit word at byte 4 x n
// of the card's first memory window. The card object keeps one shadow per
// register; writes go through the shadow, so the last value written can be
// read back without touching the card, and a masked register (the
// channel-enable registers) is written as requested AND allowed.
#include "wdm.h"

constexpr ULONG CardRegisterCount = 128;

enum CardRegister : ULONG {
    StatusReg = 0,          // bits 0-3 hardware errors, bit 4 DMA ready; interrupt status bits
    DmaAddressReg = 1,      // bus address of the block area, low 32 bits
    DmaBlockCountReg = 4,
    SerialBusInitReg = 5,   // written all ones at the bus start-up
    ClockUnlockReg = 6,     // a source's unlock mask is set here while it is unlocked
    OutputEnableReg0 = 8,   // 8-11: enable bits of output pairs, two per pair
    InputEnableReg0 = 12,   // 12-15: enable bits of input pairs
    WcoVsyncReg = 16,       // bit 31 video-sync switch, bits 0-14 video-sync frequency
    SpiSlaveReg = 24,       // write: chip select of the next serial-bus transfer
    SpiWriteBitsReg = 25,   // write: bits the transfer sends
    SpiReadBitsReg = 26,    // write: bits the transfer receives
    SpiTxDataReg = 27,      // write: next 32 bits to send, most significant first
    SpiControlReg = 28,     // write 0: reset the controller; read: serial-bus status
    SpiClockDivReg = 29,    // write: serial-bus clock divider (low 8 bits)
    SpiRxDataReg = 29,      // read: last 32 bits received
    WordClockReg = 30,      // bit 31 word-clock input termination
    ClockModeReg = 32,      // bits 0-1
    DmaControlReg = 33,     // bit 0 run, bit 1 interrupt enable
    FreqCounterReg = 34,    // write: oscillator tuning word; read: bit 31 valid, bits 0-17 count
    RateRangeReg = 35,      // bits 0-2 rate divider code
    DomainSelectReg = 36,   // bits 0-3 source select code
    PeriodCounterReg = 37,  // read: bit 31 valid, bits 0-17 period count
    MidiStatusReg = 40,
    FreqCounterSelectReg = 41,  // write: measuring code of the source under frequency measurement
    DmaModeReg = 43,        // bit 1 DMA configured, bit 3 loopback
    PcieBufReg = 44,        // bits 0-1 PCIe buffer size code
    ClockFamilyReg = 45,    // bits 0-1 oscillator family
    SyncBusReg = 49,        // bit 2 sync-bus master
    PeriodCounterSelectReg = 50,  // write: measuring code of the source under period measurement
    CardCtrlReg = 61,       // bit 0 ready, bit 1 being set up
    OnboardCtrlReg = 62,    // write bit 31: on-board device run line; read bit 0: devices ready
    FpgaBuildReg = 63,
};

struct RegisterShadow {
    PULONG Address;  // the register in the mapped window
    ULONG Value;     // last value written
    ULONG Requested; // bits a user asked for
    ULONG Mask;      // bits that may be set
};

struct CardObject;

// Points the shadows at the registers of a mapped window: value 0,
// requested 0, mask all ones.
void CardInitRegisters(CardObject* card, PUCHAR window);
// Reads the register from the card.
ULONG CardReadReg(CardObject* card, ULONG reg);
// Writes value through the shadow.
void CardWriteReg(CardObject* card, ULONG reg, ULONG value);
void CardSetRegBits(CardObject* card, ULONG reg, ULONG bits);
void CardClearRegBits(CardObject* card, ULONG reg, ULONG bits);
// Masked registers: requested := requested with bits set/cleared, then the
// register gets requested AND mask.
void CardWriteMasked(CardObject* card, ULONG reg, ULONG requested);
// The shadow's last written value (no card access).
ULONG CardShadowValue(const CardObject* card, ULONG reg);
