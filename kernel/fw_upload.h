#pragma once
// The firmware upload: the driver-wide upload state (flash.h), the image
// buffer the control panel fills record by record, the Intel HEX record
// check, and the job that programs the card's configuration flash on the
// card's worker thread.
//
// Contract: FwUpld_Start, FwUpld_Data and FwUpld_FreeImage run under the
// driver mutex at PASSIVE_LEVEL (the card properties that carry them); the
// state query reads g_FwUpldState without a lock; FwUpld_ProgramJob runs on
// the card's worker with the card's periodic-timer hold taken by the start.
#include "flash.h"
#include "nt/worker.h"

struct CardObject;

// Upload error numbers (FwUpldState::Error) besides the flash stages' 10-14.
enum FwUpldError : ULONG {
    FwUpldErrNone = 0,
    FwUpldErrSequence = 1,     // request out of sequence
    FwUpldErrStartup = 2,      // start block not 4 bytes long
    FwUpldErrFiletype = 3,     // record format neither 1 nor 2
    FwUpldErrFlashtype = 4,    // flash type 3 or above
    FwUpldErrMemory = 5,       // image buffer not available
    FwUpldErrOverflow = 6,     // image larger than the flash type's image size
    FwUpldErrData = 7,         // Intel HEX record refused by the parser
    FwUpldErrBlocksize = 8,    // HEX line length is not 2 x count + 11
    FwUpldErrNoRoutine = 9,    // data before a record format was chosen
};

// Upload states besides idle and the stages' 4-6.
constexpr ULONG FwUpldStarted = 2;
constexpr ULONG FwUpldReceiving = 3;
constexpr ULONG FwUpldDone = 7;

// Start block record formats.
constexpr ULONG FwUpldFormatHex = 1;
constexpr ULONG FwUpldFormatBinary = 2;

// Starts an upload for `card` with the start block `data` (4 bytes: the
// record format). 0 when the upload started (state 2); otherwise the error
// number it set, or 1 when a job runs or an upload under way was abandoned.
ULONG FwUpld_Start(CardObject* card, ULONG flash_type, ULONG slave, const UCHAR* data, ULONG length);
// One data request (a HEX line or a block of binary data), with the state
// rules of the data property: answers the error for the reply (0 ok).
ULONG FwUpld_Data(const UCHAR* data, ULONG length);
// The record routines the start chooses; each answers an error number.
ULONG FwUpld_PutHexRecord(const UCHAR* line, ULONG length);
ULONG FwUpld_PutBinary(const UCHAR* data, ULONG length);
void FwUpld_FreeImage();

// An Intel HEX record, as HexRecord_Parse copies it out.
struct HexRecord {
    UCHAR Count;
    USHORT Address;
    UCHAR Type;
    UCHAR Data[32];
    UCHAR Checksum;
};
// 0, or the parser's code: 1 no ':', 2 a character that is not an upper-
// case hex digit, 3 more than 32 data bytes, 4 checksum, 5 unknown record
// type, 6 address not the next expected one.
ULONG HexRecord_Parse(const UCHAR* line, ULONG length, HexRecord* record);
// Two upper-case hex digits / one digit; 2 for any other character.
ULONG HexByte(const UCHAR* digits, UCHAR* value);
ULONG HexDigit(UCHAR digit, UCHAR* value);

// The programming job (item context: the card): erase, program, verify with
// the stages of the upload's flash type, then state 7 and the card's timer
// hold dropped.
void FwUpld_ProgramJob(WorkItem* item);
