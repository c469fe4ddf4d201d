#pragma once
// The card's control registers: register n is the 32-bit word at byte 4 x n
// of the card's first memory window. The card object keeps one shadow per
// register; writes go through the shadow, so the last value written can be
// read back without touching the card, and a masked register (the
// channel-enable registers) is written as requested AND allowed.
//
// Every register number and bit the card core uses is named here, once,
// grouped by register, with the second window's control words at the end
// (the mixer window's words are mixer.h's, the on-board MADI device's
// registers spi_device.h's). Numbers that mean one thing written and
// another read carry both names. The card model names the same registers
// from the hardware's side; a test holds each pair of names against the
// other.
#include "wdm.h"

constexpr ULONG CardRegisterCount = 128;

enum CardRegister : ULONG {
    StatusReg = 0,      // read: hardware errors, DMA ready, interrupt status (StatusReg bits)
    DmaAddressReg = 1,  // bus address of the block area, low 32 bits
    DmaBlockCountReg = 4,
    SerialBusInitReg = 5,         // written SerialBusInitWord at the bus start-up
    ClockUnlockReg = 6,           // a source's unlock mask is set here while it is unlocked
    OutputEnableReg0 = 8,         // 8-11: enable bits of output pairs, two per pair
    InputEnableReg0 = 12,         // 12-15: enable bits of input pairs
    WcoVsyncReg = 16,             // bit 31 video-sync switch, bits 0-14 video-sync frequency
    SpiSlaveReg = 24,             // write: chip select of the next serial-bus transfer
    SpiWriteBitsReg = 25,         // write: bits the transfer sends
    SpiReadBitsReg = 26,          // write: bits the transfer receives
    SpiTxDataReg = 27,            // write: next 32 bits to send, most significant first
    SpiControlReg = 28,           // write 0: reset the controller; read: serial-bus status
    SpiClockDivReg = 29,          // write: serial-bus clock divider (low 8 bits)
    SpiRxDataReg = 29,            // read: last 32 bits received
    WordClockReg = 30,            // bit 31 word-clock input termination
    ClockModeReg = 32,            // bits 0-1
    DmaControlReg = 33,           // bit 0 run, bit 1 interrupt enable
    FreqCounterReg = 34,          // write: oscillator tuning word; read: bit 31 valid, bits 0-17 count
    RateRangeReg = 35,            // bits 0-2 rate divider code
    DomainSelectReg = 36,         // bits 0-3 source select code
    PeriodCounterReg = 37,        // read: bit 31 valid, bits 0-17 period count
    MidiStatusReg = 40,           // read: one status nibble per MIDI port, port m at bits 4m..4m+3
    FreqCounterSelectReg = 41,    // write: measuring code of the source under frequency measurement
    MidiInputDataReg0 = 41,       // read 41-44: the byte latched for MIDI input m
    DmaModeReg = 43,              // bit 1 DMA configured, bit 3 loopback
    PcieBufReg = 44,              // bits 0-1 PCIe buffer size code
    ClockFamilyReg = 45,          // bits 0-1 oscillator family
    SyncBusReg = 49,              // bit 0 start with the sync bus, bit 2 sync-bus master
    PeriodCounterSelectReg = 50,  // write: measuring code of the source under period measurement
    MidiInputFetchReg0 = 52,      // write 52-55: 0 latches the next byte of MIDI input m
    MidiOutputDataReg0 = 56,      // write 56-59: one byte into MIDI output m
    CardCtrlReg = 61,             // bit 0 ready, bit 1 being set up
    OnboardCtrlReg = 62,          // write bit 31: on-board device run line; read bit 0: devices ready
    FpgaControlReg = 63,          // write FpgaReloadStart: reload the FPGA from its flash
    FpgaBuildReg = 63,            // read: FPGA build number
};

// ---- StatusReg (read) ----
enum : ULONG {
    StatusHwErrorBits = 0x0F,       // bits 0-3: hardware errors
    StatusDmaReady = 0x10,          // bit 4
    IrqStatusBlock = 0x0800,        // a half of the DMA double buffer is complete
    IrqStatusHalf = 0x1000,         // the half the DMA engine is in now
    IrqStatusStartMarker = 0x4000,  // the first interrupt after the DMA engine started
    IrqStatusRefused = 0x00EB,      // bits 0, 1, 3, 5, 6, 7: not a clean status of this card
};

// ---- SerialBusInitReg ----
constexpr ULONG SerialBusInitWord = 0xFFFFFFFF;  // every on-board device line into reset

// ---- OutputEnableReg0 / InputEnableReg0: four registers per direction ----
constexpr ULONG EnableRegsPerDirection = 4;  // at the full 256 DMA channels
constexpr ULONG EnableBitsPerRegister = 32;  // one bit per DMA channel
constexpr ULONG EnablePairBits = 0x3;        // a channel pair's two bits, at its first channel
// Enable registers in use per direction: half the DMA channels record, half play.
constexpr ULONG EnableRegsInUse(ULONG dma_channels) { return dma_channels / 2 / EnableBitsPerRegister; }

// ---- WcoVsyncReg ----
enum : ULONG {
    WcoVsyncOn = 0x80000000,    // bit 31: video sync on
    WcoVsyncFreqMask = 0x7FFF,  // bits 0-14: video-sync frequency
};

// ---- SpiControlReg ----
constexpr ULONG SpiControlReset = 0;  // write: resets the controller
// Read: the controller's status.
enum : ULONG {
    SpiStatusIdle = 0x80000000,
    SpiStatusTxReady = 0x40000000,  // ready for the next word to send
    SpiStatusRxReady = 0x20000000,  // a received word is ready
};

// ---- SpiClockDivReg (write) ----
// The divider register takes eight bits; a larger setting is the slowest
// bus clock, never its low bits.
constexpr ULONG SpiClockDivMax = 0xFF;

// ---- WordClockReg ----
constexpr ULONG WordClockTerm = 0x80000000;  // bit 31: the word-clock input's termination

// ---- ClockModeReg: hardware clock mode code (0 _cm384 .. 3 _cm48) ----
constexpr ULONG ClockModeCodeMask = 0x3;

// ---- DmaControlReg ----
enum : ULONG {
    DmaControlRun = 0x01,        // bit 0
    DmaControlIrqEnable = 0x02,  // bit 1
};

// ---- FreqCounterReg / PeriodCounterReg (read) ----
constexpr ULONG CounterValid = 0x80000000;   // bit 31: the count is in
constexpr ULONG CounterCountMask = 0x3FFFF;  // bits 0-17

// ---- RateRangeReg: rate divider code ----
constexpr ULONG RateRangeCodeMask = 0x7;

// ---- DomainSelectReg: the sample clock's source ----
constexpr ULONG DomainSelectMask = 0xF;
enum DomainSelectCode : ULONG {
    DomainSelectTdmBus = 0,
    DomainSelectInternal = 1,
    DomainSelectSyncBus = 2,
    DomainSelectMadi1 = 4,
    DomainSelectMadi2 = 5,
    // 8 x1, 9 x2, 10 x4, 11 x8 of the word clock; 12 /256, 13 /128, 14 /64 of a super clock.
    DomainSelectWordClock = 8,
    DomainSelectWordClockX2 = 9,
    DomainSelectWordClockX4 = 10,
    DomainSelectWordClockX8 = 11,
    DomainSelectSuperClock256 = 12,
    DomainSelectSuperClock128 = 13,
    DomainSelectSuperClock64 = 14,
};
constexpr ULONG DomainSelectWordClockBit = 0x8;  // set in every word- and super-clock code

// ---- FreqCounterSelectReg / PeriodCounterSelectReg: measuring codes ----
enum MeasureSelectCode : ULONG {
    MeasureSelectNone = 0,
    MeasureSelectInternal = 1,
    MeasureSelectSyncBus = 2,  // the TDM bus is measured on the same input
    MeasureSelectWordClock = 3,
    MeasureSelectMadi1 = 4,
    MeasureSelectMadi2 = 5,
};

// ---- MidiStatusReg: port m's nibble, shifted by MidiStatusBitsPerPort x m ----
constexpr ULONG MidiStatusBitsPerPort = 4;
enum : ULONG {
    MidiStatusInputWaiting = 0x1,  // a byte waits to be latched
    MidiStatusInputKept = 0x2,
    MidiStatusInputReady = 0x4,  // a latched byte is in the data register
    MidiStatusOutputBusy = 0x8,  // the output takes no byte now
};
constexpr ULONG MidiStatusOf(ULONG port, ULONG bit) { return bit << (MidiStatusBitsPerPort * port); }
constexpr ULONG MidiInputDataReg(ULONG port) { return MidiInputDataReg0 + port; }
constexpr ULONG MidiInputFetchReg(ULONG port) { return MidiInputFetchReg0 + port; }
constexpr ULONG MidiOutputDataReg(ULONG port) { return MidiOutputDataReg0 + port; }
constexpr ULONG MidiDataMask = 0xFF;  // the data registers carry one byte
constexpr ULONG MidiInputFetch = 0;   // written to MidiInputFetchReg(m)

// ---- DmaModeReg ----
enum : ULONG {
    DmaModeConfigured = 0x02,  // bit 1
    DmaModeLoopback = 0x08,    // bit 3
};

// ---- PcieBufReg: PCIe buffer size code ----
constexpr ULONG PcieBufMask = 0x3;

// ---- SyncBusReg ----
enum : ULONG {
    SyncBusStartBit = 0x1,   // bit 0: the engine starts with the sync bus
    SyncBusMasterBit = 0x4,  // bit 2: the card drives the sync bus
};

// ---- CardCtrlReg ----
enum : ULONG {
    CardCtrlRunning = 0x1,   // bit 0: the card is ready
    CardCtrlStarting = 0x2,  // bit 1: the card is being set up
};

// ---- OnboardCtrlReg ----
enum : ULONG {
    OnboardReady = 0x1,       // read bit 0: the on-board serial devices are ready
    OnboardRun = 0x80000000,  // write bit 31: the on-board devices' run line
};

// ---- ClockFamilyReg: the crystal the internal clock runs from ----
constexpr ULONG ClockFamilyMask = 0x3;
enum ClockFamilyCode : ULONG {
    ClockFamilyNone = 0,  // the tuning-word oscillator itself
    ClockFamily44k1 = 1,  // a 44.1 kHz crystal
    ClockFamily48k = 3,   // a 48 kHz crystal
};

// ---- FpgaControlReg (write) ----
constexpr ULONG FpgaReloadStart = 1;

// ---- the second window (BAR1): the PCIe core's bus-master channels ----
// Bit 0 of each control word enables its channel: the record channel, the
// playback channel and the DMA engine itself.
constexpr ULONG SecondWindowChannelControl[] = {0x0004, 0x1004, 0x2004};
constexpr ULONG SecondWindowChannelEnable = 0x1;

struct RegisterShadow {
    PULONG Address;   // the register in the mapped window
    ULONG Value;      // last value written
    ULONG Requested;  // bits a user asked for
    ULONG Mask;       // bits that may be set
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
