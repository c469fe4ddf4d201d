// The card core's register names against the card model's own register map.
// Each side names the registers from its own header (the package never
// includes the model's); here both are read, so a number or bit written
// wrong on one side fails instead of agreeing with itself.
#include <gtest/gtest.h>

#include <cstdint>

#include "card/card.h"
#include "card/card_regs.h"
#include "hw/k4_registers.h"
#include "mixer/mixer.h"
#include "spi/spi_device.h"

namespace {

namespace k4 = sim::hw::k4;

// Compares constants of the driver's headers with the card model's, pair by pair, without running
// a card. Each test builds a table of rows and hands it to ExpectAgreement, which checks the rows
// one after another. Register numbers, window offsets, counts and bit masks share one row type
// because they are all widened to 64 bits. A new constant is covered by adding a row that names it
// from both headers.
struct Agreement {
    // Serves as the trace label of a failure and takes no part in the comparison.
    const char* name;
    // An unsigned 32-bit constant widens with zeros, so a mask with bit 31 set, 0x80000000, keeps
    // that value and is not sign-extended.
    uint64_t kernel;
    // Comes after the driver's value. Swapped entries would still compare equal or unequal
    // correctly, but the failure text would credit each number to the wrong side.
    uint64_t model;
};

// Takes a pointer and a count because the two tables differ in length. An empty table would pass
// without checking anything.
void ExpectAgreement(const Agreement* rows, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        // The trace lasts for one pass of the loop, so a failure carries the label of its own row;
        // otherwise failures would all point at the same comparison with nothing but numbers to
        // tell them apart.
        SCOPED_TRACE(rows[i].name);
        // An expectation and not an assertion, so one wrong row does not hide the rows after it.
        // The values are printed in decimal, so a differing mask has to be converted to see which
        // bit is off.
        EXPECT_EQ(rows[i].kernel, rows[i].model);
    }
}

// Indexed MIDI registers are checked at ports 0 and 3. The model names the first register of each
// run, so the row for port 3 compares with that base plus 3 and fails if the driver's step per
// port is not one. FreqCounterReg appears in two rows against two model names, which therefore
// must share one register number.
TEST(CardRegisterMap, RegisterNumbersAreTheModels) {
    const Agreement rows[] = {
        {"register count", CardRegisterCount, k4::kRegisterCount},
        {"status", StatusReg, k4::kStatus},
        {"DMA address", DmaAddressReg, k4::kDmaBusAddress},
        {"DMA block count", DmaBlockCountReg, k4::kDmaBlockCount},
        {"serial-bus start-up", SerialBusInitReg, k4::kSerialResetLines},
        {"unlock flags", ClockUnlockReg, k4::kUnlockFlags},
        {"output enable 0", OutputEnableReg0, k4::kPlaybackEnable0},
        {"input enable 0", InputEnableReg0, k4::kRecordEnable0},
        {"video sync", WcoVsyncReg, k4::kVideoSync},
        {"serial slave", SpiSlaveReg, k4::kSerialSlave},
        {"serial write bits", SpiWriteBitsReg, k4::kSerialWriteBits},
        {"serial read bits", SpiReadBitsReg, k4::kSerialReadBits},
        {"serial tx data", SpiTxDataReg, k4::kSerialTxData},
        {"serial control", SpiControlReg, k4::kSerialControl},
        {"serial divider", SpiClockDivReg, k4::kSerialDivider},
        {"serial rx data", SpiRxDataReg, k4::kSerialRxData},
        {"word clock", WordClockReg, k4::kWordClockControl},
        {"clock mode", ClockModeReg, k4::kClockRange},
        {"DMA control", DmaControlReg, k4::kDmaControl},
        {"oscillator tuning", FreqCounterReg, k4::kOscillatorTuning},
        {"frequency counter", FreqCounterReg, k4::kFrequencyCounter},
        {"rate divider", RateRangeReg, k4::kRateDivider},
        {"clock select", DomainSelectReg, k4::kClockSelect},
        {"period counter", PeriodCounterReg, k4::kPeriodCounter},
        {"MIDI status", MidiStatusReg, k4::kMidiStatus},
        {"frequency measure select", FreqCounterSelectReg, k4::kFrequencyMeasureSelect},
        {"MIDI input data 0", MidiInputDataReg(0), k4::kMidiInputData0},
        {"MIDI input data 3", MidiInputDataReg(3), k4::kMidiInputData0 + 3},
        {"DMA mode", DmaModeReg, k4::kDmaMode},
        {"PCIe buffer", PcieBufReg, k4::kPcieBuffer},
        {"oscillator family", ClockFamilyReg, k4::kOscillatorFamily},
        {"sync bus", SyncBusReg, k4::kSyncBusControl},
        {"period measure select", PeriodCounterSelectReg, k4::kPeriodMeasureSelect},
        {"MIDI ports", MidiPortsPerDirection, k4::kMidiPortCount},
        {"MIDI input fetch 0", MidiInputFetchReg(0), k4::kMidiInputFetch0},
        {"MIDI input fetch 3", MidiInputFetchReg(3), k4::kMidiInputFetch0 + 3},
        {"MIDI output data 0", MidiOutputDataReg(0), k4::kMidiOutputData0},
        {"MIDI output data 3", MidiOutputDataReg(3), k4::kMidiOutputData0 + 3},
        {"board control", CardCtrlReg, k4::kBoardControl},
        {"on-board devices", OnboardCtrlReg, k4::kOnboardDevices},
        {"FPGA control", FpgaControlReg, k4::kFpgaControl},
        {"FPGA build", FpgaBuildReg, k4::kFpgaBuild},
        {"mixer window", MixerWindowOffset, k4::kMixerWindowOffset},
        {"mixer words", MixerMaxWords, k4::kMixerWordCount},
    };
    // The length comes from the array itself, so an added row is checked without a count to keep
    // in step.
    ExpectAgreement(rows, std::size(rows));
}

// The MIDI status register holds four bits per port: the output-full bit of port 3 is expected at
// the model's bit shifted left by 3 * 4 = 12. The model's value is widened before the shift, so no
// bit is lost. The three SecondWindowChannelControl rows also fix the array's order: index 0 is
// record, 1 playback and 2 engine.
TEST(CardRegisterMap, BitsAreTheModels) {
    // Masks and the field values within them have separate rows, as with the oscillator family and
    // the clock select, so a wrong mask and a wrong selector are reported under different labels.
    const Agreement rows[] = {
        {"status errors", StatusHwErrorBits, k4::kStatusErrorMask},
        {"status DMA ready", StatusDmaReady, k4::kStatusDmaReady},
        {"status block", IrqStatusBlock, k4::kStatusBlockDone},
        {"status half", IrqStatusHalf, k4::kStatusLastHalf},
        {"status start marker", IrqStatusStartMarker, k4::kStatusStarted},
        {"DMA run", DmaControlRun, k4::kDmaRun},
        {"DMA interrupt enable", DmaControlIrqEnable, k4::kDmaInterruptEnable},
        {"DMA configured", DmaModeConfigured, k4::kDmaModeConfigured},
        {"DMA loopback", DmaModeLoopback, k4::kDmaModeLoopback},
        {"sync-bus start", SyncBusStartBit, k4::kSyncBusStart},
        {"sync-bus master", SyncBusMasterBit, k4::kSyncBusMaster},
        {"serial idle", SpiStatusIdle, k4::kSerialIdle},
        {"serial ready for word", SpiStatusTxReady, k4::kSerialReadyForWord},
        {"serial word received", SpiStatusRxReady, k4::kSerialWordReceived},
        {"on-board ready", OnboardReady, k4::kOnboardDevicesReady},
        {"on-board run line", OnboardRun, k4::kOnboardRunLine},
        {"word-clock termination", WordClockTerm, k4::kWordClockTermination},
        {"oscillator family mask", ClockFamilyMask, k4::kOscillatorFamilyMask},
        {"family none", ClockFamilyNone, k4::kFamilyNone},
        {"family 44.1 kHz", ClockFamily44k1, k4::kFamily44k1},
        {"family 48 kHz", ClockFamily48k, k4::kFamily48k},
        {"clock select mask", DomainSelectMask, k4::kClockSelectMask},
        {"select TDM bus", DomainSelectTdmBus, k4::kSelectTdmBus},
        {"select internal", DomainSelectInternal, k4::kSelectInternal},
        {"select sync bus", DomainSelectSyncBus, k4::kSelectSyncBus},
        {"select MADI 1", DomainSelectMadi1, k4::kSelectMadiInput1},
        {"select MADI 2", DomainSelectMadi2, k4::kSelectMadiInput2},
        {"select word clock", DomainSelectWordClock, k4::kSelectWordClock},
        {"measure internal", MeasureSelectInternal, k4::kMeasureInternal},
        {"measure sync bus", MeasureSelectSyncBus, k4::kMeasureSyncBus},
        {"measure word clock", MeasureSelectWordClock, k4::kMeasureWordClock},
        {"measure MADI 1", MeasureSelectMadi1, k4::kMeasureMadiInput1},
        {"measure MADI 2", MeasureSelectMadi2, k4::kMeasureMadiInput2},
        {"counter valid", CounterValid, k4::kCounterValid},
        {"counter mask", CounterCountMask, k4::kCounterMask},
        {"MIDI input waiting", MidiStatusInputWaiting, k4::kMidiInputWaiting},
        {"MIDI input latched", MidiStatusInputReady, k4::kMidiInputLatched},
        {"MIDI output full", MidiStatusOutputBusy, k4::kMidiOutputFull},
        {"MIDI port 3 output full", MidiStatusOf(3, MidiStatusOutputBusy), uint64_t(k4::kMidiOutputFull) << 12},
        {"second window record channel", SecondWindowChannelControl[0], k4::kRecordChannelControl},
        {"second window playback channel", SecondWindowChannelControl[1], k4::kPlaybackChannelControl},
        {"second window engine channel", SecondWindowChannelControl[2], k4::kEngineChannelControl},
        {"second window enable", SecondWindowChannelEnable, k4::kChannelEnable},
    };
    ExpectAgreement(rows, std::size(rows));
}

}  // namespace
