// Flash type 0: a page-oriented flash of 4,096 pages of 264 bytes, written
// through two on-chip page buffers (even pages through buffer 1, odd pages
// through buffer 2, so one buffer fills while the other is programmed) and
// erased by blocks of 8 pages.

#include "flash/flash_bus.h"
#include "os/os.h"

namespace {

constexpr ULONG PageBytes = 264;
constexpr ULONG PageWords = PageBytes / 4;
constexpr ULONG MaxPages = 4096;
constexpr ULONG PagesPerBlock = 8;
constexpr ULONG MaxBlocks = 512;
constexpr ULONG PageShift = 9;  // page address bits in a command word
constexpr ULONG BlockShift = 12;

constexpr ULONG PageSize264 = 0x3D2A80A7;  // configure 264-byte pages
constexpr ULONG Unprotect = 0x3D2A7F9A;
constexpr ULONG BlockErase = 0x50;
constexpr ULONG BufferWrite[2] = {0x84, 0x87};
constexpr ULONG BufferToMain[2] = {0x88, 0x89};
constexpr ULONG PageRead = 0xD2;

constexpr ULONG ConfigureSettleMs = 1;
constexpr OsDuration ReadyLimit = OsDuration::Milliseconds(100);

constexpr ULONG StatusRead = 0xD7;
constexpr ULONG StatusReady = 0x80;  // bit 7: set when ready
constexpr FlashReadyRule Ready{StatusRead, StatusReady, true};
constexpr ULONG Identities[] = {0x0000251F, 0x0100251F};

ULONG Erase(FlashBus& bus, ULONG length, FwUpldState* state) {
    if (ULONG result = bus.Identify(Identities, ULONG(ARRAYSIZE(Identities)))) return result;
    if (ULONG result = bus.Command(PageSize264, 32)) return result;
    OsDelayMs(ConfigureSettleMs);
    if (ULONG result = bus.WaitReady(Ready, ReadyLimit)) return result;
    if (ULONG result = bus.Command(Unprotect, 32)) return result;
    // A busy chip ignores commands, and this one has no error flag to say
    // so: the first block erase waits until the unprotect is done.
    if (ULONG result = bus.WaitReady(Ready, ReadyLimit)) return result;
    const ULONG pages = FlashPageCount(length, PageBytes, MaxPages);
    const ULONG blocks = pages / PagesPerBlock + 1 < MaxBlocks ? pages / PagesPerBlock + 1 : MaxBlocks;
    for (ULONG block = 0; block < blocks; ++block) {
        FlashReport(state, FwUpldErasing, block * 100 / blocks);
        if (ULONG result = bus.Command(FlashAddressed(BlockErase, block << BlockShift), 32)) return result;
        if (ULONG result = bus.WaitReady(Ready, ReadyLimit)) return result;
    }
    return 0;
}

ULONG Program(FlashBus& bus, const UCHAR* image, ULONG length, FwUpldState* state) {
    const ULONG pages = FlashPageCount(length, PageBytes, MaxPages);
    ULONG words[1 + PageWords];
    for (ULONG page = 0; page < pages; ++page) {
        FlashReport(state, FwUpldWriting, page * 100 / pages);
        const ULONG buffer = page & 1;
        words[0] = FlashAddressed(BufferWrite[buffer], 0);
        FlashPackPage(image, length, page * PageBytes, PageBytes, words + 1);
        if (ULONG result = bus.Transfer(words, 32 * (1 + PageWords))) return result;
        // Also waits for the previous page's programming from the other buffer.
        if (ULONG result = bus.WaitReady(Ready, ReadyLimit)) return result;
        if (ULONG result = bus.Command(FlashAddressed(BufferToMain[buffer], page << PageShift), 32)) return result;
    }
    // The last page's programming ends before the stage does.
    return bus.WaitReady(Ready, ReadyLimit);
}

ULONG Verify(FlashBus& bus, const UCHAR* image, ULONG length, FwUpldState* state) {
    const ULONG pages = FlashPageCount(length, PageBytes, MaxPages);
    ULONG expected[PageWords];
    ULONG received[PageWords];
    for (ULONG page = 0; page < pages; ++page) {
        FlashReport(state, FwUpldVerifying, page * 100 / pages);
        const ULONG command[2] = {FlashAddressed(PageRead, page << PageShift), 0};  // 4 dummy bytes
        if (ULONG result = bus.Transfer(command, 64, received, 32 * PageWords)) return result;
        FlashPackPage(image, length, page * PageBytes, PageBytes, expected);
        for (ULONG i = 0; i < PageWords; ++i)
            if (received[i] != expected[i]) return FlashErrVerify;
    }
    return 0;
}

}  // namespace

ULONG DataFlashErase(CardObject* card, ULONG slave, const UCHAR* image, ULONG length, FwUpldState* state) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(image);
    FlashReport(state, FwUpldErasing, 0);
    FlashBus bus(card, slave);
    return FlashFinish(state, bus.Opened() ? Erase(bus, length, state) : FlashErrBus);
}

ULONG DataFlashProgram(CardObject* card, ULONG slave, const UCHAR* image, ULONG length, FwUpldState* state) {
    PAGED_CODE();
    FlashReport(state, FwUpldWriting, 0);
    FlashBus bus(card, slave);
    return FlashFinish(state, bus.Opened() ? Program(bus, image, length, state) : FlashErrBus);
}

ULONG DataFlashVerify(CardObject* card, ULONG slave, const UCHAR* image, ULONG length, FwUpldState* state) {
    PAGED_CODE();
    FlashReport(state, FwUpldVerifying, 0);
    FlashBus bus(card, slave);
    return FlashFinish(state, bus.Opened() ? Verify(bus, image, length, state) : FlashErrBus);
}
