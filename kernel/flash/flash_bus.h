#pragma once
// What the flash drivers share: the stage's claim on the flash's chip
// select, commands, the ready-wait and status check, identification, the
// packing of image bytes into bus words and the upload-state reports.
#include "flash/flash.h"
#include "os/os_wait.h"
#include "spi/spi.h"

// A command with an address is one word: the command byte in bits 24-31,
// the 24-bit address below it.
constexpr ULONG FlashAddressed(ULONG command, ULONG address) { return command << 24 | (address & 0xFFFFFF); }

// How a flash says it is ready: `command` (8 bits) reads an 8-bit status
// whose `mask` bits are set (ReadyWhenSet) or clear when ready.
struct FlashReadyRule {
    ULONG Command;
    ULONG Mask;
    bool ReadyWhenSet;
};

// The stage's claim, held from construction to destruction. Opening tries
// up to 10 times, 2 ms apart.
class FlashBus {
public:
    FlashBus(CardObject* card, ULONG slave);
    ~FlashBus();
    FlashBus(const FlashBus&) = delete;
    FlashBus& operator=(const FlashBus&) = delete;

    bool Opened() const { return claim_ != nullptr; }
    // One transfer; 0 or FlashErrBus.
    ULONG Transfer(const ULONG* write, ULONG write_bits, PULONG read = nullptr, ULONG read_bits = 0);
    // A command word of `bits` bits (8 for a bare command byte, passed low).
    ULONG Command(ULONG word, ULONG bits = 8) { return Transfer(&word, bits); }
    // A bare command byte followed by `read_bits` bits read.
    ULONG Query(ULONG command, PULONG value, ULONG read_bits);
    // Polls the rule's status (1 ms between polls) until ready: 0,
    // FlashErrTimeout once `limit` passed, FlashErrBus.
    ULONG WaitReady(const FlashReadyRule& rule, OsDuration limit);
    // `command` reads an 8-bit status; any of `error_bits` set: FlashErrStatus.
    ULONG CheckStatus(ULONG command, ULONG error_bits);
    // Command 0x9F, 32 bits read: FlashErrWrongId unless one of `accepted`
    // (words with the first byte received in bits 0-7).
    ULONG Identify(const ULONG* accepted, ULONG count);

private:
    CardObject* card_;
    SpiClaim* claim_ = nullptr;
};

// The page's bytes at `offset` of the image as bus words: each 4 image bytes
// reversed into a word, so they leave the bus in file order. Bytes beyond
// `length` are 0xFF (erased flash). `page_bytes` is a multiple of 4.
void FlashPackPage(const UCHAR* image, ULONG length, ULONG offset, ULONG page_bytes, PULONG words);

// Pages a stage covers: length / page_bytes + 1, at most max_pages.
ULONG FlashPageCount(ULONG length, ULONG page_bytes, ULONG max_pages);

// Upload-state reports of a running stage (state may be null).
void FlashReport(FwUpldState* state, ULONG stage_state, ULONG progress);
// The stage's end: its error recorded, progress 100 on success; answers `result`.
ULONG FlashFinish(FwUpldState* state, ULONG result);
