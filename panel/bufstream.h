#pragma once
// bufstream: a read-only file stream that reads its file in slices of the
// buffer size (64 KiB at creation) and serves reads and seeks from the
// slice in memory.
#include <cstdint>
#include <string>
#include <vector>

#include "rtl_exceptions.h"
#include "windows.h"

// Open modes (the share part; the stream always reads).
enum : uint16_t {
    fmOpenRead = 0x0000,
    fmShareCompat = 0x0000,
    fmShareExclusive = 0x0010,
    fmShareDenyWrite = 0x0020,
    fmShareDenyNone = 0x0040,
};

// Seek origins.
enum : uint16_t {
    soFromBeginning = 0,
    soFromCurrent = 1,
    soFromEnd = 2,
};

class TBufFileStream {
public:
    static constexpr int64_t kDefaultBufferSize = 64 * 1024;

    // Opens an existing file for reading; raises EFOpenError when it cannot.
    TBufFileStream(const std::u16string& Fln, uint16_t Mode);
    ~TBufFileStream();
    TBufFileStream(const TBufFileStream&) = delete;
    TBufFileStream& operator=(const TBufFileStream&) = delete;

    // Up to Size bytes at the position; fewer only at the end of the file.
    int64_t Read(void* Buf, int64_t Size);
    // Not implemented: raise EInvalidOperation.
    int64_t Write(const void* Buf, int64_t Size);
    void Flush();
    // The new position, or -1 when the file cannot be positioned there (a
    // target before the start); the position is then unchanged.
    int64_t Seek(int64_t Pos, uint16_t Origin);

    int64_t GetPosition();
    int64_t GetFileSize();
    int64_t GetBufferSize() const { return BufferSize; }
    // From the next refill on; the position stays. Raises EInvalidOperation
    // for a size below 1.
    void SetBufferSize(int64_t Value);

    int64_t Position() { return GetPosition(); }
    int64_t FileSize() { return GetFileSize(); }

private:
    // Empties the buffer and puts the file at `position`; false when the
    // file refuses it.
    bool SeekFile(int64_t position);
    void Refill();
    // Up to `count` bytes from the file straight into `out`, the buffer left
    // empty; 0 at the end of the file.
    int64_t ReadFileInto(uint8_t* out, int64_t count);

    HANDLE hF = INVALID_HANDLE_VALUE;
    std::vector<uint8_t> hM;  // the read buffer: the slice of the file ending at FilePosition
    int64_t BufferSize = kDefaultBufferSize;
    int64_t BufferFill = 0;    // bytes of the slice in hM
    int64_t BytesToEoB = 0;    // bytes of the slice not read yet
    int64_t FilePosition = 0;  // where the file stands: the end of the slice
    bool fEOF = false;
};
