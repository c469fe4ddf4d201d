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
// The upload context (image, owner, record routine) has a mutex of its own,
// which the job holds only while it takes the image over and while it ends
// the upload, so no request can free or grow an image a job is writing.
//
// The periodic-timer hold: when FwUpld_Start answers 0 its caller takes one
// hold on the card (CardTimerHoldLocked). The upload owes that hold back and
// drops it (CardTimerResume) exactly once, whichever way it ends: the job's
// end, a data error, a start that abandons it, the cleanup of its owner's
// handle, or a time-out without data. A job or a stop that finds no upload
// of its card drops nothing.
//
// An upload that its sender leaves (no stop) must not keep the card's MIDI
// polling and clock supervision held: until its stop posted the job, it ends
// (state 7, error 1) when a control handle of its card is cleaned up in the
// process that started it, or when FwUpldIdleTimeout passes without a data
// request.
#include "flash/flash.h"
#include "nt/driver/worker.h"

struct CardObject;

// Upload error numbers (FwUpldState::Error) besides the flash stages' 10-14.
enum FwUpldError : ULONG {
    FwUpldErrNone = 0,
    FwUpldErrSequence = 1,   // request out of sequence
    FwUpldErrStartup = 2,    // start block not 4 bytes long
    FwUpldErrFiletype = 3,   // record format neither 1 nor 2
    FwUpldErrFlashtype = 4,  // flash type 3 or above
    FwUpldErrMemory = 5,     // image buffer not available
    FwUpldErrOverflow = 6,   // image larger than the flash type's image size
    FwUpldErrData = 7,       // Intel HEX record refused by the parser
    FwUpldErrBlocksize = 8,  // HEX line length is not 2 x count + 11
    FwUpldErrNoRoutine = 9,  // data before a record format was chosen
};

// Upload states besides idle and the stages' 4-6.
constexpr ULONG FwUpldStarted = 2;
constexpr ULONG FwUpldReceiving = 3;
constexpr ULONG FwUpldDone = 7;

// Start block record formats.
constexpr ULONG FwUpldFormatHex = 1;
constexpr ULONG FwUpldFormatBinary = 2;

// How long an upload may wait for its next data request (or its stop) before
// it ends: far beyond the gap between two records of a sender that is still
// there (100-ns units).
constexpr LONGLONG FwUpldIdleTimeout = 60LL * 10000000;  // 60 s

// Starts an upload for `card` with the start block `data` (4 bytes: the
// record format), owned by the calling process. 0 when the upload started
// (state 2, image buffer of the type's image size, HEX address tracking back
// at 0, the idle time-out armed); otherwise the error number it set, or 1
// when a job runs (nothing changes) or an upload under way was abandoned
// (state 7, error 1, progress 0).
ULONG FwUpld_Start(CardObject* card, ULONG flash_type, ULONG slave, const UCHAR* data, ULONG length);
// One data request (a HEX line or a block of binary data), with the state
// rules of the data property: answers the error for the reply (0 ok). In
// states 2 and 3 the record routine runs: success leaves state 3, error 0 and
// the progress as it was, and starts the idle time-out again; an error ends
// the upload (state 7 with the error, image freed). States 4-6 (a job runs),
// or a stop that has posted the job: 1, nothing changes. Otherwise: 1 and
// state 7.
ULONG FwUpld_Data(const UCHAR* data, ULONG length);
// The record routines the start chooses; each answers an error number and
// leaves state 3 and progress 0 (FwUpld_Data puts the progress back). They
// run inside FwUpld_Data; 1 when no upload has an image. The HEX routine
// refuses every record after the end-of-file record (7): a file ends there.
ULONG FwUpld_PutHexRecord(const UCHAR* line, ULONG length);
ULONG FwUpld_PutBinary(const UCHAR* data, ULONG length);
// Frees the image buffer; the upload it belonged to is over, so its card is
// forgotten too (the caller has dropped or given up its timer hold).
void FwUpld_FreeImage();
// Card release, after the card's worker has ended: an upload the card owns
// (states 2-6) ends with state 7, error 1 and its image freed, so nothing
// keeps a pointer to the card.
void FwUpldCardGone(CardObject* card);

// The stop of `card`: posts the programming job (CardPostWork) for the
// upload under way (states 2-3) when `card` owns it, once. A stop of another
// card, outside an upload or after the job was posted is out of sequence and
// changes nothing.
enum class FwUpldStopAnswer { Posted, OutOfSequence, NotPosted };
FwUpldStopAnswer FwUpld_Stop(CardObject* card);

// A control handle of `card` is cleaned up in the calling process (its close
// or the end of the process): an upload of the card that this process
// started and has not stopped ends (state 7, error 1, progress 0, image
// freed, the hold dropped). PASSIVE_LEVEL, under the driver mutex.
void FwUpld_HandleCleanup(CardObject* card);

// An upload (states 2-6) is under way: the card's flash is about to be or
// is being written, so the card's FPGA must not be reloaded from it. Read
// without a lock: a state moves into 2 only under the driver mutex, which
// the reload holds.
bool FwUpldBusy();

// The idle watch (fw_upload_watch.cpp): its thread, made with the first
// upload and ended at the unload (FwUpldWatchEnd, before the upload state
// ends), runs FwUpld_IdleExpired each time the timer that the start and the
// data requests arm expires. FwUpld_IdleExpired ends an upload that is still
// receiving, not stopped, and has seen no request for FwUpldIdleTimeout.
NTSTATUS FwUpldWatchStart();
void FwUpldWatchArm();
void FwUpldWatchDisarm();
void FwUpldWatchEnd();
void FwUpld_IdleExpired();

// An Intel HEX record, as HexRecord_Parse copies it out (data bytes beyond
// Count are 0).
constexpr ULONG HexRecordMaxData = 32;
struct HexRecord {
    UCHAR Count;
    USHORT Address;
    UCHAR Type;
    UCHAR Data[HexRecordMaxData];
    UCHAR Checksum;
};
// The parser's codes.
enum HexParseCode : ULONG {
    HexParseOk = 0,
    HexParseNoColon = 1,    // character 0 is not ':'
    HexParseBadDigit = 2,   // a character that is not an upper-case hex digit
    HexParseTooLong = 3,    // more than 32 data bytes
    HexParseChecksum = 4,   // the bytes do not sum to 0 modulo 256
    HexParseType = 5,       // unknown record type (or an address record without its 2 bytes)
    HexParseAddress = 6,    // address not the next expected one
    HexParseShortLine = 7,  // the line ends before the record its count claims
};
// Reads the record at the start of `line` without reading past `length`
// (characters beyond the record are not looked at) and moves the upload's
// address tracking. 0, or the parser's code. `record` may be null.
ULONG HexRecord_Parse(const UCHAR* line, ULONG length, HexRecord* record);
// Two upper-case hex digits / one digit; 2 for any other character.
ULONG HexByte(const UCHAR* digits, UCHAR* value);
ULONG HexDigit(UCHAR digit, UCHAR* value);

// The programming job (item context: the card): erase, program, verify with
// the stages of the upload's flash type, then state 7 with the stage's
// result, the image freed and the card's timer hold dropped. A job that
// finds its card's upload in state 2, or with an empty image, ends it with
// error 1; a HEX upload whose end-of-file record never came (a cut file)
// ends with error 7 and the flash untouched; one that finds no upload
// (states 0, 1, 7) sets state 7, error 1
// and drops no hold; one that finds another card's upload, or a job running,
// changes nothing. No item or no card: nothing happens.
void FwUpld_ProgramJob(WorkItem* item);
