// The clock registers: hardware clock mode, rate divider, oscillator family,
// word-clock settings, video sync and the MADI sender configuration.
#include "clock/clock.h"
#include "clock/clock_math.h"
#include "clock/clock_measure.h"
#include "clock/clock_rate.h"
#include "mixer/mixer.h"
#include "spi/spi_device.h"

namespace {

constexpr ULONG WcoVsyncFreqMin = 6249;
constexpr ULONG WcoVsyncFreqMax = 24999;

// Read-modify-write on the value CardShadowValue holds for the register, not on a CardReadReg.
// Bits outside mask are written back as they were, and value is cut to the mask, so an oversized
// code cannot spill into neighbouring fields.
void WriteField(CardObject* card, ULONG reg, ULONG mask, ULONG value) {
    CardWriteReg(card, reg, (CardShadowValue(card, reg) & ~mask) | (value & mask));
}

}  // namespace

// Can differ from the software mode in card->Clock.ClockMode: MadiClockSetRate puts the hardware
// at _cm48 and then stores _cm384max there.
TClockMode ClockHardwareMode(const CardObject* card) {
    return ModeOfCode(CardShadowValue(card, ClockModeReg) & ClockModeCodeMask);
}

ULONG ClockReportStatus(CardObject* card, TClockMode mode, ULONG rate) {
    UNREFERENCED_PARAMETER(rate);
    if (!card) return 0;
    // Taken before the write, since the comparison below needs the code that was in force until
    // now.
    const ULONG old_code = CardShadowValue(card, ClockModeReg) & ClockModeCodeMask;
    ULONG code = ModeCodeOf(mode);
    // A mode without a code of its own ends up equal to old_code, so the register is rewritten
    // unchanged, no event goes out and the answer is 0.
    if (code == NoModeCode) code = old_code;
    WriteField(card, ClockModeReg, ClockModeCodeMask, code);
    if (code == old_code) return 0;
    SendClockStatusEvent(card, ModeOfCode(code));
    return 1;
}

ULONG ClockDomainProgramRate(ClockDomain* domain, ULONG rate) {
    if (!domain || !domain->Card) return 0;
    CardObject* card = domain->Card;
    // The same rate can need another divider in another hardware mode, so a mode change has to be
    // written before this runs. MadiClockSetRate keeps that order by calling ClockEvaluateSources
    // first.
    const ULONG code = DividerCodeOf(CardShadowValue(card, ClockModeReg) & ClockModeCodeMask, rate);
    if (code == NoDividerCode) return 0;
    WriteField(card, RateRangeReg, RateRangeCodeMask, code);
    return 1;
}

void ClockDomainWriteSelection(ClockDomain* domain, ClockSource* source) {
    if (!domain || !domain->Card) return;
    CardObject* card = domain->Card;
    if (card->MemoryCount != 2) return;
    // Current may be null too; the family then becomes ClockFamilyNone, as for a synced source.
    if (!source) source = domain->Current;
    // The oscillator family matters only while the card runs free on a rate
    // of its own; a synced source brings its clock with it.
    const ULONG family = source && !source->Synced ? ClockFamilyOf(source->CurrentRate) : ClockFamilyNone;
    WriteField(card, ClockFamilyReg, ClockFamilyMask, family);
}

// Leaves domain->Current alone. The source is handed on explicitly, so the oscillator family is
// worked out from it even while Current names another one.
void ClockDomainWriteSource(ClockDomain* domain, ClockSource* source) {
    if (!domain || !domain->Card || !source) return;
    WriteField(domain->Card, domain->SelectRegister, domain->SelectMask, source->DomainSelect);
    ClockDomainWriteSelection(domain, source);
}

void CardApplySyncBus(CardObject* card) {
    if (!card) return;
    ClockSource* word_clock = card->ClockSources[ClockWordClock];
    if (!word_clock) return;
    if (word_clock->Detail[DetailWcTerm])
        CardSetRegBits(card, WordClockReg, WordClockTerm);
    else
        CardClearRegBits(card, WordClockReg, WordClockTerm);

    // Super-clock modes (1-3) are counted by frequency, word-clock modes
    // (4-7) by period; each mode has its own select code.
    static constexpr ULONG select_of_mode[8] = {
        0,
        DomainSelectSuperClock64,
        DomainSelectSuperClock128,
        DomainSelectSuperClock256,
        DomainSelectWordClock,
        DomainSelectWordClockX2,
        DomainSelectWordClockX4,
        DomainSelectWordClockX8,
    };
    // Mode 0 or a mode above 7 leaves the measuring routines and both select codes as they were.
    // Mode 2 gives the frequency counter with DomainSelectSuperClock128, mode 5 the period counter
    // with DomainSelectWordClockX2.
    const ULONG mode = word_clock->Detail[DetailWcMode];
    if (mode >= 1 && mode <= 7) {
        // Start and Read are replaced as a pair because both must address the same counter;
        // ClockRegReadAll also derives the reported method from Start.
        card->Measure[ClockWordClock] = mode <= 3 ? ClockMeasureRoutines{FreqMeasureStart, FreqMeasureRead}
                                                  : ClockMeasureRoutines{PeriodMeasureStart, PeriodMeasureRead};
        word_clock->MeasureSelect = MeasureSelectWordClock;  // whatever its mode
        word_clock->DomainSelect = select_of_mode[mode];
        // Comes after DomainSelect is set, as that is the code written. If another source is
        // current, the new code only waits in the source.
        if (card->Domain && card->Domain->Current == word_clock) ClockDomainWriteSource(card->Domain, word_clock);
    }
    // The MADI device's clock recovery and sender configuration follow
    // every clock change.
    MixerEnable(card->StereoGroup);
}

void SetWcoVsyncFreq(CardObject* card, ULONG value) {
    if (!card || !card->ProductInfo || !(card->ProductInfo->HwFlags & HwFlagVideoSyncWco)) return;
    if (value < WcoVsyncFreqMin) value = WcoVsyncFreqMin;
    if (value > WcoVsyncFreqMax) value = WcoVsyncFreqMax;
    WriteField(card, WcoVsyncReg, WcoVsyncFreqMask, value);
    // Keeps the clamped value: a request for 30000 is stored as 24999.
    card->WcoVsyncFreq = value;
}

void ClockRegWrite(CardObject* card) {
    if (!card) return;
    // Frame code of a native MADI frame in each hardware mode.
    ULONG frame = MadiFrame48k;
    // Uses the hardware mode, so a new mode code must be in ClockModeReg before this call.
    switch (ClockHardwareMode(card)) {
    case _cm96: frame = MadiFrame96k; break;
    case _cm192: frame = MadiFrame192k; break;
    case _cm384: frame = MadiFrame384k; break;
    default: break;
    }
    ULONG config = 0;
    for (ULONG port = 0; port < ULONG(kMadiPorts); ++port) {
        const TMadiSenderCfg& sender = card->MadiCfg.SenderCfg[port];
        ULONG nibble = sender.ChannelMode == 2 ? MadiSender64Channels : 0;
        if (sender.FrameMode == 2) nibble |= frame;
        // Port 0 takes the lowest bits and each further port the next MadiNibbleBits, so one
        // register write configures every port together.
        config |= nibble << (MadiNibbleBits * port);
    }
    SpiDevWrite(card, SpiDeviceMadi, SpiSlaveMadi, MadiRegSenderConfig, UCHAR(config));
}
