#pragma once
// The card's configuration flash: the table of flash types and the three
// stages (erase, program, verify) through which the firmware programming job
// writes an image. A stage runs on the card's worker thread at PASSIVE_LEVEL,
// holds its own serial-bus claim for the flash's chip select for its whole
// run (not the serial-bus mutex), and keeps the upload state current.
#include "shared/card_property_wire.h"
#include "wdm.h"

struct CardObject;

// The upload state a poller reads: the driver keeps the record the state
// query returns.
using FwUpldState = CardProperty::FwUpldState;

// The driver-wide upload state; idle (state 1, error 0, progress 100) from
// the driver entry on.
constexpr ULONG FwUpldIdle = 1;
extern FwUpldState g_FwUpldState;
void FwUpldReset();
// Unload: ends the upload state.
void FwUpldEnd();

// Upload states the stages leave.
constexpr ULONG FwUpldErasing = 4;
constexpr ULONG FwUpldWriting = 5;
constexpr ULONG FwUpldVerifying = 6;

// True while the programming job's flash stages run (they own the serial bus).
inline bool FwUpldJobRuns() {
    const ULONG state = g_FwUpldState.State;
    return state >= FwUpldErasing && state <= FwUpldVerifying;
}

// Errors of the stages (upload error numbers).
constexpr ULONG FlashErrStatus = 10;   // the flash's status shows an error
constexpr ULONG FlashErrTimeout = 11;  // not ready in time
constexpr ULONG FlashErrBus = 12;      // a serial-bus command failed or no claim could be had
constexpr ULONG FlashErrWrongId = 13;  // the identification word is not the type's
constexpr ULONG FlashErrVerify = 14;   // a page read back differs from the image

// A stage: the image and its length in bytes (the erase stage uses the
// length only). Bytes of the last page beyond the image are written as
// erased flash (0xFF). Answers 0 or a FlashErr code; `state` (may be null)
// holds the stage's state number, error and progress while it runs.
typedef ULONG (*FlashStageRoutine)(CardObject* card, ULONG slave, const UCHAR* image, ULONG length, FwUpldState* state);

struct FlashType {
    ULONG ImageSize;  // bytes
    FlashStageRoutine Program;
    FlashStageRoutine Verify;
    FlashStageRoutine Erase;
};

// Indexed by flash type.
constexpr ULONG FlashTypeCount = 3;
extern const FlashType FlashTypeTable[FlashTypeCount];

// The card's flash: its type and chip select.
constexpr ULONG CardFlashType = 0;
constexpr ULONG CardFlashSlave = 1;

// The stages of each type (flash_dataflash.cpp, flash_nor.cpp).
ULONG DataFlashErase(CardObject* card, ULONG slave, const UCHAR* image, ULONG length, FwUpldState* state);
ULONG DataFlashProgram(CardObject* card, ULONG slave, const UCHAR* image, ULONG length, FwUpldState* state);
ULONG DataFlashVerify(CardObject* card, ULONG slave, const UCHAR* image, ULONG length, FwUpldState* state);
ULONG NorFlash1Erase(CardObject* card, ULONG slave, const UCHAR* image, ULONG length, FwUpldState* state);
ULONG NorFlash1Program(CardObject* card, ULONG slave, const UCHAR* image, ULONG length, FwUpldState* state);
ULONG NorFlash1Verify(CardObject* card, ULONG slave, const UCHAR* image, ULONG length, FwUpldState* state);
ULONG NorFlash2Erase(CardObject* card, ULONG slave, const UCHAR* image, ULONG length, FwUpldState* state);
ULONG NorFlash2Program(CardObject* card, ULONG slave, const UCHAR* image, ULONG length, FwUpldState* state);
ULONG NorFlash2Verify(CardObject* card, ULONG slave, const UCHAR* image, ULONG length, FwUpldState* state);
