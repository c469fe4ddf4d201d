// What the flash drivers share.
#include "flash/flash_bus.h"

#include "os/os.h"

namespace {

constexpr ULONG ClaimTries = 10;
constexpr ULONG ClaimRetryMs = 2;
constexpr ULONG IdentifyCommand = 0x9F;

}  // namespace

// A constructor cannot answer an error, so callers test Opened() before using the bus. Ten failed
// tries include nine pauses, about 18 ms.
FlashBus::FlashBus(CardObject* card, ULONG slave) : card_(card) {
    PAGED_CODE();
    for (ULONG attempt = 0; attempt < ClaimTries; ++attempt) {
        if (attempt) OsDelayMs(ClaimRetryMs);
        if (SpiOpen(card, slave, &claim_) == SpiOk) return;
    }
    // Makes Opened() answer false whatever the last try left here.
    claim_ = nullptr;
}

FlashBus::~FlashBus() {
    if (claim_) SpiClaimStatus(claim_);
}

ULONG FlashBus::Transfer(const ULONG* write, ULONG write_bits, PULONG read, ULONG read_bits) {
    if (!claim_) return FlashErrBus;
    // The request takes the read side first, the reverse of this function's parameters.
    SpiTransferRequest request{read_bits, write_bits, read, write};
    return SpiTransfer(claim_, &request) == SpiOk ? 0 : FlashErrBus;
}

ULONG FlashBus::Query(ULONG command, PULONG value, ULONG read_bits) {
    *value = 0;
    return Transfer(&command, 8, value, read_bits);
}

// The wait ends on ready or on a bus error, and `result` tells which.
ULONG FlashBus::WaitReady(const FlashReadyRule& rule, OsDuration limit) {
    PAGED_CODE();
    ULONG result = 0;
    const bool ended = OsWaitUntil(OsDeadline::After(limit), OsPause::Sleep, OsDuration::Milliseconds(1), [&] {
        ULONG status = 0;
        result = Query(rule.Command, &status, 8);
        // With mask 0x01 and ReadyWhenSet false, status 0x03 keeps waiting and 0x02 is ready.
        return result != 0 || ((status & rule.Mask) != 0) == rule.ReadyWhenSet;
    });
    return ended ? result : FlashErrTimeout;
}

ULONG FlashBus::CheckStatus(ULONG command, ULONG error_bits) {
    ULONG status = 0;
    if (ULONG result = Query(command, &status, 8)) return result;
    return status & error_bits ? FlashErrStatus : 0;
}

// Bytes 20 BA 18 10 arrive as 0x20BA1810 and are compared as 0x1018BA20.
ULONG FlashBus::Identify(const ULONG* accepted, ULONG count) {
    ULONG received = 0;
    if (ULONG result = Query(IdentifyCommand, &received, 32)) return result;
    // The identification words are written with the first byte received
    // lowest (the manufacturer code in bits 0-7).
    const ULONG id = received >> 24 | (received >> 8 & 0xFF00) | (received << 8 & 0xFF0000) | received << 24;
    for (ULONG i = 0; i < count; ++i)
        if (id == accepted[i]) return 0;
    return FlashErrWrongId;
}

void FlashPackPage(const UCHAR* image, ULONG length, ULONG offset, ULONG page_bytes, PULONG words) {
    for (ULONG i = 0; i < page_bytes / 4; ++i) {
        ULONG word = 0;
        for (ULONG b = 0; b < 4; ++b) {
            // 64 bits wide, so an offset near the top of ULONG cannot wrap back into the image.
            const ULONGLONG at = ULONGLONG(offset) + 4 * i + b;
            const UCHAR byte = at < length ? image[at] : 0xFF;
            // Bytes 01 02 03 04 become 0x01020304.
            word = word << 8 | byte;
        }
        words[i] = word;
    }
}

// 600 bytes in 256-byte pages give 3 pages. An exact multiple gets one more, blank page: 512 also
// gives 3.
ULONG FlashPageCount(ULONG length, ULONG page_bytes, ULONG max_pages) {
    const ULONG pages = length / page_bytes + 1;
    return pages < max_pages ? pages : max_pages;
}

void FlashReport(FwUpldState* state, ULONG stage_state, ULONG progress) {
    if (!state) return;
    state->State = stage_state;
    state->Error = 0;
    state->Progress = progress;
}

// On failure the progress stays where the stage stopped; State is unchanged either way.
ULONG FlashFinish(FwUpldState* state, ULONG result) {
    if (state) {
        state->Error = result;
        if (!result) state->Progress = 100;
    }
    return result;
}
