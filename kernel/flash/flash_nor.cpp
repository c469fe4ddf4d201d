// Flash types 1 and 2: serial NOR flashes of 16 MiB with 256-byte program
// pages, erased as a whole. They differ in their identification, how they
// report ready and errors, and the commands around the bulk erase: that is
// the family record; the stages are written once.

#include "flash/flash_bus.h"

namespace {

constexpr ULONG PageBytes = 256;
constexpr ULONG PageWords = PageBytes / 4;
// 65536 pages of 256 bytes are the full 16 MiB. The cap also keeps the last page address,
// 0xFFFF00, within the 24 bits FlashAddressed keeps.
constexpr ULONG MaxPages = 65536;
// Page 3 starts at address 0x000300, so its program command word is 0x02000300.
constexpr ULONG PageShift = 8;

// Commands of both types.
constexpr ULONG WriteEnable = 0x06;
constexpr ULONG PageProgram = 0x02;
constexpr ULONG Read = 0x03;
// Type 1's commands and flag status.
constexpr ULONG Type1ResetEnable = 0x66;
constexpr ULONG Type1Reset = 0x99;
constexpr ULONG Type1Unprotect = 0xE4;
constexpr ULONG Type1BulkErase = 0x60;
constexpr ULONG Type1FlagStatus = 0x70;
constexpr ULONG Type1FlagReady = 0x80;   // bit 7: set when ready
constexpr ULONG Type1FlagErrors = 0x32;  // bits 1, 4, 5
// Type 2's commands and status.
constexpr ULONG Type2Reset = 0xF0;
constexpr ULONG Type2BulkErase = 0xC7;
constexpr ULONG Type2Status = 0x05;
constexpr ULONG Type2StatusBusy = 0x01;    // bit 0: clear when ready
constexpr ULONG Type2StatusErrors = 0x7C;  // bits 2-6

// Used for page programming and the short erase steps; the whole-chip erase gets its own limit of
// 30 seconds.
constexpr OsDuration CommandReadyLimit = OsDuration::Milliseconds(100);
constexpr OsDuration BulkEraseReadyLimit = OsDuration::Milliseconds(30000);

// One step of an erase.
struct EraseStep {
    // Only a Command step reads `command`. The other kinds take what they need from the family
    // record or a constant, so their 0 in the tables is a filler.
    enum Kind { Command, Identify, WriteEnable, Ready, BulkReady, Status } kind;
    ULONG command;
};

// In both families Ready.Command and StatusCommand name the same register: it is polled until
// ready, then read once more for the error bits.
struct NorFamily {
    ULONG Identity;
    FlashReadyRule Ready;
    ULONG StatusCommand;
    ULONG StatusErrors;
    const EraseStep* Erase;
    ULONG EraseSteps;
};

// The order matters. Identify comes before the first write enable, so a wrong chip is neither
// unprotected nor erased. A completed write operation clears the enable latch of a serial NOR
// flash, so the erase needs a second write enable after the unprotect, and the Ready step between
// them lets the unprotect finish first.
constexpr EraseStep Type1Erase[] = {
    {EraseStep::Command, Type1ResetEnable},
    {EraseStep::Command, Type1Reset},
    {EraseStep::Identify, 0},
    {EraseStep::WriteEnable, 0},
    {EraseStep::Command, Type1Unprotect},
    {EraseStep::Ready, 0},
    {EraseStep::WriteEnable, 0},
    {EraseStep::Command, Type1BulkErase},
    {EraseStep::BulkReady, 0},
    {EraseStep::Status, 0},
};
// There is no unprotect here, so one write enable serves the bulk erase. As with type 1, the chip
// is identified before anything is erased.
constexpr EraseStep Type2Erase[] = {
    {EraseStep::Command, Type2Reset},     {EraseStep::Identify, 0},  {EraseStep::WriteEnable, 0}, {EraseStep::Ready, 0},
    {EraseStep::Command, Type2BulkErase}, {EraseStep::BulkReady, 0}, {EraseStep::Status, 0},
};

// Status 0x80 means ready with no error; 0xA0 is ready too, but bit 5 then makes CheckStatus
// answer FlashErrStatus.
constexpr NorFamily Type1{0x1018BA20,      {Type1FlagStatus, Type1FlagReady, true},
                          Type1FlagStatus, Type1FlagErrors,
                          Type1Erase,      ULONG(ARRAYSIZE(Type1Erase))};
// The ready sense is the opposite of type 1: 0x01 is busy and 0x00 is ready. Status 0x20 ends the
// wait and then fails the error check.
constexpr NorFamily Type2{0x4D182001, {Type2Status, Type2StatusBusy, false}, Type2Status, Type2StatusErrors,
                          Type2Erase, ULONG(ARRAYSIZE(Type2Erase))};

// Turns one table entry into a bus call and answers 0 or that call's error. A new kind of step
// needs a case here as well as its enum value.
ULONG RunStep(FlashBus& bus, const NorFamily& family, const EraseStep& step) {
    switch (step.kind) {
    case EraseStep::Command: return bus.Command(step.command);
    case EraseStep::Identify: return bus.Identify(&family.Identity, 1);
    case EraseStep::WriteEnable: return bus.Command(WriteEnable);
    case EraseStep::Ready: return bus.WaitReady(family.Ready, CommandReadyLimit);
    case EraseStep::BulkReady: return bus.WaitReady(family.Ready, BulkEraseReadyLimit);
    case EraseStep::Status: return bus.CheckStatus(family.StatusCommand, family.StatusErrors);
    }
    // Reached only by a kind outside the enum, which fails the erase instead of passing as a
    // finished step.
    return FlashErrBus;
}

// Stops at the first failing step, so a failed Identify leaves the erase command unsent. No
// progress is reported between steps: a poller sees 0 until FlashFinish sets 100.
ULONG Erase(FlashBus& bus, const NorFamily& family) {
    for (ULONG i = 0; i < family.EraseSteps; ++i)
        if (ULONG result = RunStep(bus, family, family.Erase[i])) return result;
    return 0;
}

// Programming can only clear bits in NOR flash, so the erase stage has to succeed first. Each page
// goes through enable, program, wait and check, and the first error ends the stage with the
// earlier pages already written.
ULONG Program(FlashBus& bus, const NorFamily& family, const UCHAR* image, ULONG length, FwUpldState* state) {
    const ULONG pages = FlashPageCount(length, PageBytes, MaxPages);
    ULONG words[1 + PageWords];
    for (ULONG page = 0; page < pages; ++page) {
        // Stays below 100 while pages remain (65535 * 100 / 65536 is 99); FlashFinish sets the
        // 100.
        FlashReport(state, FwUpldWriting, page * 100 / pages);
        // Needed for every page, because the chip drops the enable latch when a page program
        // completes.
        if (ULONG result = bus.Command(WriteEnable)) return result;
        words[0] = FlashAddressed(PageProgram, page << PageShift);
        FlashPackPage(image, length, page * PageBytes, PageBytes, words + 1);
        // Command word and page data go out as one transfer of 65 words, 2080 bits.
        if (ULONG result = bus.Transfer(words, 32 * (1 + PageWords))) return result;
        if (ULONG result = bus.WaitReady(family.Ready, CommandReadyLimit)) return result;
        // Read after the wait, since the error bits tell the outcome only once the programming has
        // ended.
        if (ULONG result = bus.CheckStatus(family.StatusCommand, family.StatusErrors)) return result;
    }
    return 0;
}

// Needs no family record, as both types are read with the same command. The expected words come
// from the same packing as in Program, so the bytes after the image's end must read back as 0xFF.
ULONG Verify(FlashBus& bus, const UCHAR* image, ULONG length, FwUpldState* state) {
    const ULONG pages = FlashPageCount(length, PageBytes, MaxPages);
    ULONG expected[PageWords];
    ULONG received[PageWords];
    for (ULONG page = 0; page < pages; ++page) {
        FlashReport(state, FwUpldVerifying, page * 100 / pages);
        // The data follows the address directly, with no dummy bytes: page 3 is read with
        // 0x03000300.
        const ULONG command = FlashAddressed(Read, page << PageShift);
        if (ULONG result = bus.Transfer(&command, 32, received, 32 * PageWords)) return result;
        FlashPackPage(image, length, page * PageBytes, PageBytes, expected);
        for (ULONG i = 0; i < PageWords; ++i)
            if (received[i] != expected[i]) return FlashErrVerify;
    }
    return 0;
}

// The state is reported before the bus is opened, so a poller sees the erase stage even while the
// claim is being retried. If no claim is had, the stage ends with FlashErrBus and progress 0.
ULONG EraseStage(const NorFamily& family, CardObject* card, ULONG slave, FwUpldState* state) {
    PAGED_CODE();
    FlashReport(state, FwUpldErasing, 0);
    FlashBus bus(card, slave);
    return FlashFinish(state, bus.Opened() ? Erase(bus, family) : FlashErrBus);
}

ULONG ProgramStage(const NorFamily& family, CardObject* card, ULONG slave, const UCHAR* image, ULONG length,
                   FwUpldState* state) {
    PAGED_CODE();
    FlashReport(state, FwUpldWriting, 0);
    FlashBus bus(card, slave);
    // The result is recorded before `bus` goes out of scope, so a poller can see the stage ended
    // while the claim is still held.
    return FlashFinish(state, bus.Opened() ? Program(bus, family, image, length, state) : FlashErrBus);
}

ULONG VerifyStage(CardObject* card, ULONG slave, const UCHAR* image, ULONG length, FwUpldState* state) {
    PAGED_CODE();
    FlashReport(state, FwUpldVerifying, 0);
    FlashBus bus(card, slave);
    return FlashFinish(state, bus.Opened() ? Verify(bus, image, length, state) : FlashErrBus);
}

}  // namespace

// The bulk erase clears the whole chip whatever the image size, so image and length are there only
// to fit FlashStageRoutine.
ULONG NorFlash1Erase(CardObject* card, ULONG slave, const UCHAR* image, ULONG length, FwUpldState* state) {
    UNREFERENCED_PARAMETER(image);
    UNREFERENCED_PARAMETER(length);
    return EraseStage(Type1, card, slave, state);
}
ULONG NorFlash1Program(CardObject* card, ULONG slave, const UCHAR* image, ULONG length, FwUpldState* state) {
    return ProgramStage(Type1, card, slave, image, length, state);
}
// No family is passed on, so this and NorFlash2Verify do the same work.
ULONG NorFlash1Verify(CardObject* card, ULONG slave, const UCHAR* image, ULONG length, FwUpldState* state) {
    return VerifyStage(card, slave, image, length, state);
}
ULONG NorFlash2Erase(CardObject* card, ULONG slave, const UCHAR* image, ULONG length, FwUpldState* state) {
    UNREFERENCED_PARAMETER(image);
    UNREFERENCED_PARAMETER(length);
    return EraseStage(Type2, card, slave, state);
}
// Differs from NorFlash1Program only in how the record tells it to read ready and error bits.
ULONG NorFlash2Program(CardObject* card, ULONG slave, const UCHAR* image, ULONG length, FwUpldState* state) {
    return ProgramStage(Type2, card, slave, image, length, state);
}
ULONG NorFlash2Verify(CardObject* card, ULONG slave, const UCHAR* image, ULONG length, FwUpldState* state) {
    return VerifyStage(card, slave, image, length, state);
}
