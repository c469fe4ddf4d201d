// The firmware upload: the start, the data requests that fill the image
// buffer record by record, the Intel HEX record check, and the job on the
// card's worker that erases, programs and verifies the card's flash.
#include "flash/fw_upload.h"

#include "card/card.h"
#include "clock/clock_supervision.h"
#include "nt/driver/timer.h"
#include "os/os.h"

namespace {

// Paged: the image is only touched at PASSIVE_LEVEL, and may be 16 MiB.
constexpr ULONG TagFirmwareImage = PoolTag("UNI ");

typedef ULONG (*RecordRoutine)(const UCHAR* data, ULONG length);

// The upload under way. The image exists from a successful start to the end
// of the upload; Owner, OwnerProcess, HoldOwed and JobPosted with it.
struct UploadContext {
    CardObject* Owner;
    HANDLE OwnerProcess;  // the process that started it
    ULONG FlashType;
    ULONG Slave;
    PUCHAR Image;
    ULONG ImageSize;
    ULONG Bytes;  // bytes in the image
    RecordRoutine PutRecord;
    bool HoldOwed;          // the start's caller took a timer hold on Owner
    bool JobPosted;         // the owner's stop posted the job: the upload is the job's now
    ULONGLONG LastRequest;  // interrupt time of the start or the last data request
    // HEX address tracking: 64-bit, so no base + address + count can wrap.
    ULONG64 HexBase;
    ULONG64 HexNext;
    bool HexEnded;  // the end-of-file record came: the file is complete
};

UploadContext g_Upload = {};

// The context's mutex, made on first use: the requests and the job may come
// before or without the driver entry's reset (tests, a card started early).
KMUTEX g_UploadMutex;
volatile LONG g_UploadMutexReady = 0;  // 0 none, 1 being made, 2 made

PKMUTEX UploadMutex() {
    if (g_UploadMutexReady != 2) {
        if (InterlockedCompareExchange(&g_UploadMutexReady, 1, 0) == 0) {
            KeInitializeMutex(&g_UploadMutex, 0);
            InterlockedExchange(&g_UploadMutexReady, 2);
        }
        while (g_UploadMutexReady != 2) OsDelayMs(1);
    }
    return &g_UploadMutex;
}

bool JobRuns(ULONG state) { return state >= FwUpldErasing && state <= FwUpldVerifying; }
bool Receiving(ULONG state) { return state == FwUpldStarted || state == FwUpldReceiving; }

void FreeImageLocked() {
    FwUpldWatchDisarm();
    if (g_Upload.Image) ExFreePoolWithTag(g_Upload.Image, TagFirmwareImage);
    g_Upload.Image = nullptr;
    g_Upload.ImageSize = 0;
    g_Upload.Bytes = 0;
    g_Upload.PutRecord = nullptr;
    g_Upload.Owner = nullptr;
    g_Upload.OwnerProcess = nullptr;
    g_Upload.HoldOwed = false;
    g_Upload.JobPosted = false;
}

// Ends the upload with state 7 and `error`, image freed. Answers the card
// whose timer hold the upload owed; the caller drops it once the context's
// mutex is released.
CardObject* EndUploadLocked(ULONG error) {
    CardObject* held = g_Upload.HoldOwed ? g_Upload.Owner : nullptr;
    FreeImageLocked();
    g_FwUpldState.State = FwUpldDone;
    g_FwUpldState.Error = error;
    return held;
}

void DropHold(CardObject* card) {
    if (card) CardTimerResume(card);
}

// A request of the upload's sender came: the idle time-out starts again.
void NoteRequestLocked() {
    g_Upload.LastRequest = KeQueryInterruptTime();
    FwUpldWatchArm();
}

// An upload its sender left: not stopped (the job would own it), still
// receiving.
bool LeftBySenderLocked() { return Receiving(g_FwUpldState.State) && g_Upload.Image && !g_Upload.JobPosted; }

// Ends an upload its sender left, as an abandoning start does.
CardObject* AbandonLocked() {
    CardObject* held = EndUploadLocked(FwUpldErrSequence);
    g_FwUpldState.Progress = 0;
    return held;
}

ULONG StartLocked(CardObject* card, ULONG flash_type, ULONG slave, const UCHAR* data, ULONG length,
                  CardObject** abandoned_hold) {
    const ULONG state = g_FwUpldState.State;
    // The job owns the image and the flash type it read until it ends.
    if (JobRuns(state)) return FwUpldErrSequence;
    if (Receiving(state)) {
        *abandoned_hold = AbandonLocked();
        return FwUpldErrSequence;
    }
    FreeImageLocked();  // none outside an upload: nothing is left to a new one
    if (flash_type >= FlashTypeCount) {
        g_FwUpldState.Error = FwUpldErrFlashtype;
        return FwUpldErrFlashtype;
    }
    if (!data || length != sizeof(ULONG)) {
        g_FwUpldState.State = FwUpldDone;
        g_FwUpldState.Error = FwUpldErrStartup;
        return FwUpldErrStartup;
    }
    ULONG format = 0;
    RtlCopyMemory(&format, data, sizeof format);
    RecordRoutine routine = nullptr;
    if (format == FwUpldFormatHex) routine = FwUpld_PutHexRecord;
    if (format == FwUpldFormatBinary) routine = FwUpld_PutBinary;
    if (!routine) {
        g_FwUpldState.State = FwUpldDone;
        g_FwUpldState.Error = FwUpldErrFiletype;
        return FwUpldErrFiletype;
    }
    // Not cleared: every byte the job writes is one a record put there. An
    // upload nobody could end when its sender leaves is not begun.
    const ULONG size = FlashTypeTable[flash_type].ImageSize;
    auto image = NT_SUCCESS(FwUpldWatchStart())
                     ? static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, size, TagFirmwareImage))
                     : nullptr;
    if (!image) {
        g_FwUpldState.State = FwUpldDone;
        g_FwUpldState.Error = FwUpldErrMemory;
        return FwUpldErrMemory;
    }
    g_Upload.Owner = card;
    g_Upload.OwnerProcess = PsGetCurrentProcessId();
    g_Upload.FlashType = flash_type;
    g_Upload.Slave = slave;
    g_Upload.Image = image;
    g_Upload.ImageSize = size;
    g_Upload.Bytes = 0;
    g_Upload.PutRecord = routine;
    g_Upload.HoldOwed = true;
    g_Upload.JobPosted = false;
    // A new file starts a new address space, whatever an abandoned one left.
    g_Upload.HexBase = 0;
    g_Upload.HexNext = 0;
    g_Upload.HexEnded = false;
    g_FwUpldState = FwUpldState{FwUpldStarted, FwUpldErrNone, 100};
    NoteRequestLocked();
    return FwUpldErrNone;
}

ULONG AppendLocked(const UCHAR* data, ULONG length) {
    if (ULONG64(g_Upload.Bytes) + length > g_Upload.ImageSize) return FwUpldErrOverflow;
    if (length) RtlCopyMemory(g_Upload.Image + g_Upload.Bytes, data, length);
    g_Upload.Bytes += length;
    return FwUpldErrNone;
}

// The record routines' common entry: state 3, progress 0; 1 without an image.
bool EnterRecordRoutine() {
    if (!g_Upload.Image) return false;
    g_FwUpldState.State = FwUpldReceiving;
    g_FwUpldState.Progress = 0;
    return true;
}

// What the job takes over from the upload.
struct JobImage {
    CardObject* HeldCard;  // whose timer hold to drop at the end; null: none
    const FlashType* Type;
    ULONG Slave;
    const UCHAR* Image;
    ULONG Bytes;
};

enum class JobClaim { Run, Ended, LeaveAlone };

// Takes the upload over for the job of `card`: from here on start and data
// requests see state 4 and leave the image alone.
JobClaim ClaimForJob(CardObject* card, JobImage* job) {
    const ULONG state = g_FwUpldState.State;
    if (JobRuns(state)) return JobClaim::LeaveAlone;
    if (Receiving(state) && g_Upload.Owner != card) return JobClaim::LeaveAlone;
    if (state != FwUpldReceiving || g_Upload.Bytes == 0) {
        // A stop before any data, or with nothing to write: erasing the flash
        // for an empty image would leave the card without firmware.
        job->HeldCard = EndUploadLocked(FwUpldErrSequence);
        return JobClaim::Ended;
    }
    if (g_Upload.PutRecord == FwUpld_PutHexRecord && !g_Upload.HexEnded) {
        // A HEX file ends with its end-of-file record: without it the
        // download was cut, and half an image must never reach the flash.
        job->HeldCard = EndUploadLocked(FwUpldErrData);
        return JobClaim::Ended;
    }
    job->HeldCard = g_Upload.HoldOwed ? card : nullptr;
    g_Upload.HoldOwed = false;  // the job drops it
    job->Type = &FlashTypeTable[g_Upload.FlashType];
    job->Slave = g_Upload.Slave;
    job->Image = g_Upload.Image;
    job->Bytes = g_Upload.Bytes;
    g_Upload.JobPosted = true;  // a job run without a stop owns the upload as well
    FwUpldWatchDisarm();
    g_FwUpldState = FwUpldState{FwUpldErasing, FwUpldErrNone, 0};
    return JobClaim::Run;
}

// Erase, program, verify; each stage keeps the state current and must leave
// its own state number. Answers the upload's final error.
ULONG RunStages(CardObject* card, const JobImage& job) {
    struct Step {
        FlashStageRoutine Routine;
        ULONG StateBefore;  // the state the step expects to find
    };
    const Step steps[] = {
        {job.Type->Erase, FwUpldErasing},
        {job.Type->Program, FwUpldErasing},
        {job.Type->Verify, FwUpldWriting},
    };
    for (const Step& step : steps) {
        if (g_FwUpldState.State != step.StateBefore || !step.Routine) return FwUpldErrSequence;
        const ULONG result = step.Routine(card, job.Slave, job.Image, job.Bytes, &g_FwUpldState);
        if (result != 0) return result;
    }
    if (g_FwUpldState.State != FwUpldVerifying) return FwUpldErrSequence;
    g_FwUpldState.Progress = 100;
    return FwUpldErrNone;
}

bool DigitValue(UCHAR digit, UCHAR* value) {
    if (digit >= '0' && digit <= '9') {
        *value = UCHAR(digit - '0');
        return true;
    }
    if (digit >= 'A' && digit <= 'F') {
        *value = UCHAR(digit - 'A' + 10);
        return true;
    }
    return false;
}

// Characters of a record: ':', count, address, type (9), the data and the
// checksum (2 a byte).
constexpr ULONG HexRecordFixedChars = 11;
constexpr ULONG HexDataOffset = 9;
ULONG64 HexLineChars(ULONG count) { return ULONG64(2) * count + HexRecordFixedChars; }

constexpr UCHAR HexTypeData = 0;
constexpr UCHAR HexTypeEndOfFile = 1;
constexpr UCHAR HexTypeExtendedLinear = 4;

}  // namespace

ULONG HexDigit(UCHAR digit, UCHAR* value) {
    UCHAR v = 0;
    if (!DigitValue(digit, &v)) return HexParseBadDigit;
    if (value) *value = v;
    return HexParseOk;
}

ULONG HexByte(const UCHAR* digits, UCHAR* value) {
    if (!digits) return HexParseBadDigit;
    UCHAR high = 0, low = 0;
    if (HexDigit(digits[0], &high) != HexParseOk || HexDigit(digits[1], &low) != HexParseOk) return HexParseBadDigit;
    if (value) *value = UCHAR(high << 4 | low);
    return HexParseOk;
}

ULONG HexRecord_Parse(const UCHAR* line, ULONG length, HexRecord* out) {
    if (!line || length < 1 || line[0] != ':') return HexParseNoColon;
    if (length < 3) return HexParseShortLine;
    HexRecord record = {};
    if (HexByte(line + 1, &record.Count) != HexParseOk) return HexParseBadDigit;
    if (record.Count > HexRecordMaxData) return HexParseTooLong;
    // Every character read below lies within the record's own length.
    if (length < HexLineChars(record.Count)) return HexParseShortLine;

    UCHAR header[3];
    for (ULONG i = 0; i < 3; ++i)
        if (HexByte(line + 3 + 2 * i, &header[i]) != HexParseOk) return HexParseBadDigit;
    record.Address = USHORT(header[0] << 8 | header[1]);
    record.Type = header[2];
    ULONG sum = record.Count + header[0] + header[1] + header[2];
    for (ULONG i = 0; i < record.Count; ++i) {
        if (HexByte(line + HexDataOffset + 2 * i, &record.Data[i]) != HexParseOk) return HexParseBadDigit;
        sum += record.Data[i];
    }
    if (HexByte(line + HexDataOffset + 2 * record.Count, &record.Checksum) != HexParseOk) return HexParseBadDigit;
    if (UCHAR(sum + record.Checksum) != 0) return HexParseChecksum;

    switch (record.Type) {
    case HexTypeData: {
        const ULONG64 address = g_Upload.HexBase + record.Address;
        if (address != g_Upload.HexNext) return HexParseAddress;
        g_Upload.HexNext = address + record.Count;
        break;
    }
    case HexTypeEndOfFile:
        g_Upload.HexBase = 0;
        g_Upload.HexNext = 0;
        break;
    case HexTypeExtendedLinear: {
        if (record.Count != 2) return HexParseType;
        const ULONG64 base = ULONG64(ULONG(record.Data[0]) << 8 | record.Data[1]) << 16;
        if (base != g_Upload.HexNext) return HexParseAddress;
        g_Upload.HexBase = base;
        break;
    }
    default: return HexParseType;
    }
    if (out) *out = record;
    return HexParseOk;
}

// A parser code is 7, except a line too short for its record, which is a
// length fault like a line too long: 8.
ULONG FwUpld_PutHexRecord(const UCHAR* line, ULONG length) {
    if (!EnterRecordRoutine()) return FwUpldErrSequence;
    // Records after the end of the file would start the addresses again and
    // be written over the image's first bytes.
    if (g_Upload.HexEnded) return FwUpldErrData;
    HexRecord record;
    const ULONG code = HexRecord_Parse(line, length, &record);
    if (code == HexParseShortLine) return FwUpldErrBlocksize;
    if (code != HexParseOk) return FwUpldErrData;
    if (length != HexLineChars(record.Count)) return FwUpldErrBlocksize;
    if (record.Type == HexTypeEndOfFile) g_Upload.HexEnded = true;
    if (record.Type != HexTypeData) return FwUpldErrNone;
    return AppendLocked(record.Data, record.Count);
}

ULONG FwUpld_PutBinary(const UCHAR* data, ULONG length) {
    if (!EnterRecordRoutine()) return FwUpldErrSequence;
    if (!data && length) return FwUpldErrNoRoutine;  // the panel's "Invalid Pointer."
    return AppendLocked(data, length);
}

void FwUpld_FreeImage() {
    PAGED_CODE();
    OsMutexScope lock(UploadMutex());
    FreeImageLocked();
}

ULONG FwUpld_Start(CardObject* card, ULONG flash_type, ULONG slave, const UCHAR* data, ULONG length) {
    PAGED_CODE();
    CardObject* abandoned_hold = nullptr;
    ULONG result;
    {
        OsMutexScope lock(UploadMutex());
        result = StartLocked(card, flash_type, slave, data, length, &abandoned_hold);
    }
    DropHold(abandoned_hold);
    return result;
}

ULONG FwUpld_Data(const UCHAR* data, ULONG length) {
    PAGED_CODE();
    CardObject* ended_hold = nullptr;
    ULONG error;
    {
        OsMutexScope lock(UploadMutex());
        const ULONG state = g_FwUpldState.State;
        // Once stopped, the image is the job's, whether or not it began.
        if (JobRuns(state) || (Receiving(state) && g_Upload.JobPosted)) return FwUpldErrSequence;
        if (!Receiving(state)) {
            g_FwUpldState.State = FwUpldDone;
            g_FwUpldState.Error = FwUpldErrSequence;
            return FwUpldErrSequence;
        }
        const ULONG progress = g_FwUpldState.Progress;
        error = g_Upload.PutRecord ? g_Upload.PutRecord(data, length) : ULONG(FwUpldErrNoRoutine);
        if (error == FwUpldErrNone) {
            g_FwUpldState.State = FwUpldReceiving;
            g_FwUpldState.Error = FwUpldErrNone;
            NoteRequestLocked();
        } else {
            ended_hold = EndUploadLocked(error);
        }
        g_FwUpldState.Progress = progress;
    }
    DropHold(ended_hold);
    return error;
}

void FwUpld_ProgramJob(WorkItem* item) {
    PAGED_CODE();
    // The worker runs card work only while its card exists: the card's
    // release ends the worker (waiting for the item that runs) first.
    if (!item || !item->Context) return;
    auto card = reinterpret_cast<CardObject*>(item->Context);

    JobImage job = {};
    JobClaim claim;
    {
        OsMutexScope lock(UploadMutex());
        claim = ClaimForJob(card, &job);
    }
    if (claim == JobClaim::LeaveAlone) return;
    if (claim == JobClaim::Run) {
        const ULONG result = RunStages(card, job);
        OsMutexScope lock(UploadMutex());
        const ULONG progress = g_FwUpldState.Progress;
        EndUploadLocked(result);
        g_FwUpldState.Progress = progress;
    }
    DropHold(job.HeldCard);
}

void FwUpldCardGone(CardObject* card) {
    PAGED_CODE();
    if (!card) return;
    OsMutexScope lock(UploadMutex());
    if (g_Upload.Owner != card) return;
    const ULONG state = g_FwUpldState.State;
    if (Receiving(state) || JobRuns(state)) {
        EndUploadLocked(FwUpldErrSequence);  // the hold went with the card
    } else {
        FreeImageLocked();
    }
}

FwUpldStopAnswer FwUpld_Stop(CardObject* card) {
    PAGED_CODE();
    OsMutexScope lock(UploadMutex());
    // A second job would find the first one's result and overwrite it with
    // a sequence error; another card's job would leave the upload alone.
    if (!Receiving(g_FwUpldState.State) || !g_Upload.Image || g_Upload.Owner != card || g_Upload.JobPosted)
        return FwUpldStopAnswer::OutOfSequence;
    // The job waits for this mutex before it looks at the upload.
    if (!CardPostWork(card, FwUpld_ProgramJob)) return FwUpldStopAnswer::NotPosted;
    g_Upload.JobPosted = true;
    FwUpldWatchDisarm();
    return FwUpldStopAnswer::Posted;
}

void FwUpld_HandleCleanup(CardObject* card) {
    PAGED_CODE();
    if (!card) return;
    CardObject* held = nullptr;
    {
        OsMutexScope lock(UploadMutex());
        if (g_Upload.Owner != card || g_Upload.OwnerProcess != PsGetCurrentProcessId() || !LeftBySenderLocked()) return;
        held = AbandonLocked();
    }
    DropHold(held);
}

void FwUpld_IdleExpired() {
    PAGED_CODE();
    OsMutexScope lock(UploadMutex());
    if (!LeftBySenderLocked()) return;
    // A request that came after the timer expired has armed it again.
    if (KeQueryInterruptTime() - g_Upload.LastRequest < ULONGLONG(FwUpldIdleTimeout)) return;
    // Dropped under the mutex: this thread holds no driver lock, and a
    // release of the card waits here (FwUpldCardGone) before the card goes.
    DropHold(AbandonLocked());
}

bool FwUpldBusy() {
    const ULONG state = g_FwUpldState.State;
    return Receiving(state) || JobRuns(state);
}
