#pragma once
// The Nixora K4's first window as the FPGA decodes it: 128 32-bit registers
// at byte 4 x n, the mixer words at 0x8800. Several numbers mean one thing
// when written and another when read (a control latch on the write side, a
// counter or a MIDI data port on the read side); both names are listed.
#include <cstdint>

namespace sim::hw::k4 {

constexpr uint64_t kRegisterWindowBytes = 0x10000;
constexpr uint64_t kSecondWindowBytes = 0x4000;
constexpr uint32_t kRegisterCount = 128;
constexpr uint64_t kMixerWindowOffset = 0x8800;
constexpr uint32_t kMixerWordCount = 256;

enum Register : uint32_t {
    kStatus = 0,            // read: latched interrupt causes, half, DMA ready, error bits
    kDmaBusAddress = 1,     // bus address of the block area (low 32 bits)
    kDmaBlockCount = 4,     // DMA blocks per channel ring
    kSerialResetLines = 5,  // write all ones: the serial-bus start-up word (on-board devices into reset)
    kUnlockFlags = 6,
    kPlaybackEnable0 = 8,  // 8..11: one bit per playback DMA channel
    kRecordEnable0 = 12,   // 12..15: one bit per record DMA channel
    kVideoSync = 16,
    kSerialSlave = 24,       // write: chip select of the next transfer
    kSerialWriteBits = 25,   // write: bits the transfer sends
    kSerialReadBits = 26,    // write: bits the transfer receives
    kSerialTxData = 27,      // write: next 32 bits to send, highest first (a last partial word left-aligned)
    kSerialControl = 28,     // write 0: reset the controller; read: serial-bus status
    kSerialDivider = 29,     // write: bus clock divider (low 8 bits)
    kSerialRxData = 29,      // read: the last bits received (a last partial word right-aligned)
    kWordClockControl = 30,  // bit 31: the word-clock input's termination
    kClockRange = 32,        // bits 0-1: clock range class of the PLL
    kDmaControl = 33,
    kOscillatorTuning = 34,  // write: oscillator tuning word
    kFrequencyCounter = 34,  // read: frequency counter
    kRateDivider = 35,
    kClockSelect = 36,             // bits 0-3: the sample clock's source
    kPeriodCounter = 37,           // read: period counter
    kMidiStatus = 40,              // read: four status nibbles, port m in bits 4m..4m+3
    kFrequencyMeasureSelect = 41,  // write
    kMidiInputData0 = 41,          // read: 41..44, data latch of MIDI input m
    kDmaMode = 43,                 // write
    kPcieBuffer = 44,              // write
    kOscillatorFamily = 45,        // bits 0-1: the internal clock's crystal (OscillatorFamily)
    kSyncBusControl = 49,          // bit 0 sync-bus start, bit 2 sync-bus master
    kPeriodMeasureSelect = 50,
    kMidiInputFetch0 = 52,  // write 52..55: latch the next byte of MIDI input m
    kMidiOutputData0 = 56,  // write 56..59: one byte into MIDI output m
    kBoardControl = 61,
    kOnboardDevices = 62,  // write bit 31: on-board devices' run line; read bit 0: on-board serial devices ready
    kFpgaControl = 63,     // write 1: reload the FPGA from flash
    kFpgaBuild = 63,       // read: FPGA build number
};

// The second window (BAR1): the PCIe core's three bus-master channels of
// the DMA engine, each enabled by bit 0 of its control word. A card without
// the window has them always enabled.
constexpr uint64_t kRecordChannelControl = 0x0004;    // the engine writes record halves into host memory
constexpr uint64_t kPlaybackChannelControl = 0x1004;  // the engine reads playback halves from host memory
constexpr uint64_t kEngineChannelControl = 0x2004;    // the engine itself: DMA ready rises only with it
constexpr uint32_t kChannelEnable = 0x1;

// kWordClockControl bits.
constexpr uint32_t kWordClockTermination = 0x80000000u;  // 75-ohm termination of the word-clock input

// kOscillatorFamily bits 0-1: the crystal the internal clock runs from.
constexpr uint32_t kOscillatorFamilyMask = 0x3;
enum OscillatorFamily : uint32_t {
    kFamilyNone = 0,  // the tuning-word oscillator itself
    kFamily44k1 = 1,  // a 44.1 kHz crystal
    kFamily48k = 3,   // a 48 kHz crystal
};

// kStatus bits.
constexpr uint32_t kStatusErrorMask = 0x000F;  // bus/hardware error flags
constexpr uint32_t kStatusDmaReady = 0x0010;
constexpr uint32_t kStatusBlockDone = 0x0800;  // latched: a half ring was completed
constexpr uint32_t kStatusLastHalf = 0x1000;   // state: set while the half completed last was half 1
constexpr uint32_t kStatusStarted = 0x4000;    // latched: interrupts were enabled on a ready engine
constexpr uint32_t kStatusLatched = kStatusBlockDone | kStatusStarted;

// kDmaControl bits.
constexpr uint32_t kDmaRun = 0x1;
constexpr uint32_t kDmaInterruptEnable = 0x2;

// kSyncBusControl bits.
constexpr uint32_t kSyncBusStart = 0x1;   // the engine starts with the sync bus's start line (hw/sync_bus.h)
constexpr uint32_t kSyncBusMaster = 0x4;  // the card drives the sync bus's clock

// kDmaMode bits.
constexpr uint32_t kDmaModeConfigured = 0x2;
constexpr uint32_t kDmaModeLoopback = 0x8;

// kSerialControl status bits.
constexpr uint32_t kSerialIdle = 0x80000000u;
constexpr uint32_t kSerialReadyForWord = 0x40000000u;
constexpr uint32_t kSerialWordReceived = 0x20000000u;

// kOnboardDevices bits.
constexpr uint32_t kOnboardDevicesReady = 0x1;
constexpr uint32_t kOnboardRunLine = 0x80000000u;

// kClockSelect codes (bits 0-3). Codes 8..15 select the word-clock input;
// the low three bits then say how the card derives its rate from it.
constexpr uint32_t kClockSelectMask = 0xF;
enum ClockSelect : uint32_t {
    kSelectTdmBus = 0,
    kSelectInternal = 1,
    kSelectSyncBus = 2,
    kSelectMadiInput1 = 4,
    kSelectMadiInput2 = 5,
    kSelectWordClock = 8,  // 8 x1, 9 x2, 10 x4, 11 x8 of the word clock; 12 /256, 13 /128, 14 /64 of a super clock
};

// Measure select codes (kFrequencyMeasureSelect / kPeriodMeasureSelect).
enum MeasureSelect : uint32_t {
    kMeasureInternal = 1,
    kMeasureSyncBus = 2,
    kMeasureWordClock = 3,
    kMeasureMadiInput1 = 4,
    kMeasureMadiInput2 = 5,
};

// Counter words: bit 31 valid, bits 0-17 the count.
constexpr uint32_t kCounterValid = 0x80000000u;
constexpr uint32_t kCounterMask = 0x3FFFF;
// Frequency counter: count = f x 256 / 500 (f in Hz).
constexpr double kFrequencyCountsPerHz = 256.0 / 500.0;
// Period counter: count + 1 = 1,280,000,000 / f.
constexpr double kPeriodReference = 1'280'000'000.0;
// The oscillator's tuning word: f = word x 5 MHz / 2^32.
constexpr double kOscillatorReferenceHz = 5'000'000.0;

// MIDI status nibble of port m, shifted by 4m.
constexpr uint32_t kMidiInputWaiting = 0x1;
constexpr uint32_t kMidiInputLatched = 0x4;
constexpr uint32_t kMidiOutputFull = 0x8;
constexpr uint32_t kMidiPortCount = 4;

// DMA geometry: a block carries 16 32-bit samples of every channel; channel
// c's ring starts at byte c x block count x 64 of the block area.
constexpr uint32_t kSamplesPerBlock = 16;
constexpr uint32_t kBytesPerSample = 4;

}  // namespace sim::hw::k4
