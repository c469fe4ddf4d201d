/*
 * Keeps one slice of an open file in memory and serves small reads by copying out of it, while
 * large reads go past it straight to the caller. Two counters carry the state: the file handle
 * stands at FilePosition, the end of the slice, and BytesToEoB counts what is still unread there,
 * so the stream's own position is the difference. Code that moves the handle must update both, or
 * the next copy takes the wrong bytes. Read, Seek and GetPosition throw unless the constructor has
 * opened the file and sized the buffer.
 */
#include "bufstream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

// The mask leaves just the share bits: mode 0x0020 gives FILE_SHARE_READ, so others may open the
// file for reading but not for writing.
DWORD ShareOf(uint16_t mode) {
    switch (mode & 0x00F0) {
    case fmShareExclusive: return 0;
    case fmShareDenyWrite: return FILE_SHARE_READ;
    default: return FILE_SHARE_READ | FILE_SHARE_WRITE;  // compatible, deny none
    }
}

std::string Utf8Of(const std::u16string& text) {
    std::string result;
    for (char16_t c : text) result += c < 0x80 ? char(c) : '?';  // the name in a message only
    return result;
}

}  // namespace

TBufFileStream::TBufFileStream(const std::u16string& Fln, uint16_t Mode) {
    hF = CreateFileW(Fln.c_str(), GENERIC_READ, ShareOf(Mode), nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hF == INVALID_HANDLE_VALUE) {
        // Taken at once, because later calls may overwrite the thread's error code.
        const DWORD error = GetLastError();
        char message[600];
        std::snprintf(message, sizeof message, "Cannot open file \"%s\". Windows error %u.", Utf8Of(Fln).c_str(),
                      unsigned(error));
        throw EFOpenError(message);
    }
    hM.resize(size_t(BufferSize));
}

TBufFileStream::~TBufFileStream() {
    if (hF != INVALID_HANDLE_VALUE) CloseHandle(hF);
}

void TBufFileStream::Refill() {
    BufferFill = 0;
    BytesToEoB = 0;
    if (hM.size() != size_t(BufferSize)) hM.resize(size_t(BufferSize));
    // For a file of 100,000 bytes and a buffer of 65,536 the refills bring 65,536 and 34,464
    // bytes; the third wants 0 and marks the end. A position behind the end gives a negative rest,
    // clamped to 0.
    const int64_t left = GetFileSize() - FilePosition;
    const auto wanted = DWORD(std::clamp<int64_t>(left, 0, BufferSize));
    DWORD got = 0;
    if (wanted == 0 || !ReadFile(hF, hM.data(), wanted, &got, nullptr) || got == 0) {
        fEOF = true;
        return;
    }
    FilePosition += got;
    BufferFill = got;
    BytesToEoB = got;
}

int64_t TBufFileStream::ReadFileInto(uint8_t* out, int64_t count) {
    // The slice must go first: the handle is about to move on, and hM would no longer hold the
    // bytes that end at FilePosition.
    BufferFill = 0;
    BytesToEoB = 0;
    const int64_t left = GetFileSize() - FilePosition;
    // One read takes at most what a DWORD counts; the caller reads on.
    const auto wanted = DWORD(std::clamp<int64_t>(std::min(left, count), 0, std::numeric_limits<DWORD>::max()));
    DWORD got = 0;
    if (wanted == 0 || !ReadFile(hF, out, wanted, &got, nullptr) || got == 0) {
        fEOF = true;
        return 0;
    }
    FilePosition += got;
    return got;
}

int64_t TBufFileStream::Read(void* Buf, int64_t Size) {
    if (hF == INVALID_HANDLE_VALUE || hM.empty())
        throw EInvalidOperation("TBufFileStream.Read: Stream not properly initialized.");
    auto* out = static_cast<uint8_t*>(Buf);
    int64_t done = 0;
    while (done < Size) {
        if (BytesToEoB == 0) {
            // Whole slices of the request go from the file straight to the
            // caller: through the buffer they would only cost one more copy.
            if (Size - done >= BufferSize) {
                // With a buffer of 65,536 a request for 150,000 takes 131,072 bytes here and
                // leaves 18,928 for a refill.
                const int64_t got = ReadFileInto(out + done, (Size - done) / BufferSize * BufferSize);
                if (got == 0) break;
                done += got;
                continue;
            }
            Refill();
            if (BytesToEoB == 0) break;
        }
        const int64_t count = std::min(Size - done, BytesToEoB);
        std::memcpy(out + done, hM.data() + (BufferFill - BytesToEoB), size_t(count));
        BytesToEoB -= count;
        done += count;
    }
    return done;
}

int64_t TBufFileStream::Write(const void*, int64_t) {
    throw EInvalidOperation("TBufFileStream.Write: Not implemented.");
}

void TBufFileStream::Flush() { throw EInvalidOperation("TBufFileStream.Flush: Not implemented."); }

bool TBufFileStream::SeekFile(int64_t position) {
    LARGE_INTEGER target;
    target.QuadPart = position;
    // Nothing is changed before the handle has moved, so a refusal leaves slice and position
    // usable.
    if (!SetFilePointerEx(hF, target, nullptr, FILE_BEGIN)) return false;
    FilePosition = position;
    BufferFill = 0;
    BytesToEoB = 0;
    fEOF = false;
    return true;
}

int64_t TBufFileStream::Seek(int64_t Pos, uint16_t Origin) {
    if (hF == INVALID_HANDLE_VALUE || hM.empty())
        throw EInvalidOperation("TBufFileStream.Seek: Stream not properly initialized.");
    int64_t base = 0;
    switch (Origin) {
    case soFromBeginning: break;
    case soFromCurrent: base = GetPosition(); break;
    case soFromEnd: base = GetFileSize(); break;
    default: throw EInvalidOperation("TBufFileStream.Seek: Invalid Seek Origin.");
    }
    int64_t target = 0;
    if (__builtin_add_overflow(base, Pos, &target) || target < 0) return -1;
    const int64_t slice_start = FilePosition - BufferFill;
    // With FilePosition and BufferFill both 65,536, target 100 sets BytesToEoB to 65,436. Target
    // FilePosition itself leaves 0 unread, and the next Read fetches from the file.
    if (target >= slice_start && target <= FilePosition) {
        BytesToEoB = FilePosition - target;  // inside the slice: nothing to read from the file
        return target;
    }
    return SeekFile(target) ? target : -1;
}

int64_t TBufFileStream::GetPosition() {
    if (hF == INVALID_HANDLE_VALUE || hM.empty())
        throw EInvalidOperation("TBufFileStream.GetPosition: Stream not properly initialized.");
    return FilePosition - BytesToEoB;
}

int64_t TBufFileStream::GetFileSize() {
    LARGE_INTEGER size{};
    if (hF == INVALID_HANDLE_VALUE || !GetFileSizeEx(hF, &size)) return 0;
    return size.QuadPart;
}

void TBufFileStream::SetBufferSize(int64_t Value) {
    // A buffer of nothing would make every refill look like the end.
    if (Value < 1) throw EInvalidOperation("TBufFileStream.SetBufferSize: Invalid Buffer Size.");
    if (Value == BufferSize) return;
    // The unread rest of the slice is dropped; the file goes back to the position.
    const int64_t position = GetPosition();
    // With nothing unread the handle already stands at the position.
    if (BytesToEoB != 0) SeekFile(position);
    BufferFill = 0;
    BytesToEoB = 0;
    BufferSize = Value;
    hM.assign(size_t(Value), 0);
}
