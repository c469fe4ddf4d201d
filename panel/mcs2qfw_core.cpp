#include "mcs2qfw_core.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "crc32.h"

namespace {

constexpr uint8_t kMagic[4] = {'Q', 'B', 'F', 'W'};
constexpr int64_t kHeaderLen = 12;
constexpr size_t kRecordFieldLen = 4;

uint32_t Le32(const uint8_t* bytes) {
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

// Ends the inflate state whichever way the chunk goes.
struct InflateStream {
    z_stream stream{};
    bool open = false;
    ~InflateStream() {
        if (open) inflateEnd(&stream);
    }
};

[[noreturn]] void RaiseZlib(int code, const z_stream& stream) {
    throw EZDecompressionError(stream.msg ? stream.msg : zError(code));
}

}  // namespace

TqfwReader::TqfwReader(const std::u16string& SrcFln, TDataProc DataProc) {
    if (!DataProc) throw EInvalidParameter("Invalid Parameter.");
    fDataProc = std::move(DataProc);
    DataBuf = std::make_unique<uint8_t[]>(kInitialDataBufLen);
    MaxDataBufLen = kInitialDataBufLen;
    // Nobody writes the file while it is checked and delivered.
    hQfwF = std::make_unique<TBufFileStream>(SrcFln, fmOpenRead | fmShareDenyWrite);
}

TqfwReader::~TqfwReader() = default;

void TqfwReader::Action() {
    uint8_t header[kHeaderLen] = {};
    const int64_t got = hQfwF->Read(header, kHeaderLen);
    if (got < int64_t(sizeof kMagic) || std::memcmp(header, kMagic, sizeof kMagic) != 0)
        throw EInvalidFile("Invalid Firmware File.");
    if (got < kHeaderLen) throw EInvalidFileLength("Invalid File Length.");
    const uint32_t stored_length = Le32(header + 4);
    const uint32_t stored_crc = Le32(header + 8);
    if (hQfwF->GetFileSize() != int64_t(stored_length)) throw EInvalidFileLength("Invalid File Length.");

    TDataBlock block{};
    Crc32 = 0xFFFFFFFF;
    while (ReadChunk(block)) {
    }
    if ((Crc32 ^ stored_crc) != 0xFFFFFFFF) throw ECrcError("CRC Error.");

    hQfwF->Seek(kHeaderLen, soFromBeginning);
    Crc32 = 0xFFFFFFFF;
    if (!ReadChunk(block)) throw EUnexpectedEof("Unexpected End of File (SubFileType).");
    fDataProc(&block);
    while (ReadChunk(block)) ProcessDataChunk(block);
    // The delivery pass read the file again: it must still be the file that
    // was checked, or the driver must not be told to program it.
    if ((Crc32 ^ stored_crc) != 0xFFFFFFFF) throw ECrcError("CRC Error.");
}

bool TqfwReader::ReadChunk(TDataBlock& block) {
    uint8_t field[4];
    const int64_t got = hQfwF->Read(field, sizeof field);
    if (got == 0) return false;
    if (got < int64_t(sizeof field)) throw EUnexpectedEof("Unexpected End of File (Length).");
    const uint32_t length = Le32(field);
    // The length is the file's word: a chunk running past the end is refused
    // before anything is allocated for it.
    if (int64_t(length) > hQfwF->GetFileSize() - hQfwF->GetPosition())
        throw EUnexpectedEof("Unexpected End of File (Data).");
    if (length > MaxDataBufLen) {
        DataBuf.reset();
        DataBuf = std::make_unique<uint8_t[]>(length);
        MaxDataBufLen = length;
    }
    if (hQfwF->Read(DataBuf.get(), length) < int64_t(length)) throw EUnexpectedEof("Unexpected End of File (Data).");
    Crc32 = Crc32Update(Crc32, DataBuf.get(), length);
    block.DataLen = length;
    block.pData = DataBuf.get();
    return true;
}

// One inflation of the chunk, into `out` (exactly `room` bytes) or, with no
// `out`, into a small window whose bytes are only counted. Answers the
// inflated length. The stream must end inside the chunk, the chunk must end
// with it, and it may inflate to at most kMaxInflatedChunkLen bytes.
size_t TqfwReader::InflateInto(const TDataBlock& block, uint8_t* out, size_t room) {
    InflateStream z;
    z.stream.next_in = const_cast<Bytef*>(block.pData);
    z.stream.avail_in = block.DataLen;
    int code = inflateInit(&z.stream);
    if (code != Z_OK) RaiseZlib(code, z.stream);
    z.open = true;
    std::unique_ptr<uint8_t[]> window;
    if (!out) window = std::make_unique_for_overwrite<uint8_t[]>(kInflateWindowLen);
    size_t length = 0;
    for (;;) {
        const size_t space = out ? room - length : kInflateWindowLen;
        z.stream.next_out = out ? out + length : window.get();
        z.stream.avail_out = uInt(space);
        code = inflate(&z.stream, Z_NO_FLUSH);
        length += space - z.stream.avail_out;
        if (length > kMaxInflatedChunkLen) throw ECorruptedFile("Corrupted File (Inflated Size).");
        if (code == Z_STREAM_END) break;
        if (code != Z_OK && code != Z_BUF_ERROR) RaiseZlib(code, z.stream);
        // Input gone with room left: the stream is cut short.
        if (z.stream.avail_in == 0 && z.stream.avail_out != 0) RaiseZlib(Z_BUF_ERROR, z.stream);
        // The second pass inflates what the first one measured: a stream that
        // goes on past it is not the one measured.
        if (out && length == room && code == Z_BUF_ERROR) RaiseZlib(Z_DATA_ERROR, z.stream);
    }
    // A second stream (or anything else) after the first would be dropped.
    if (z.stream.avail_in != 0) throw ECorruptedFile("Corrupted File (Data after Stream).");
    return length;
}

// Two passes, so that the buffer is exactly the inflated length: the first
// measures (and checks) the stream, the second fills the buffer.
void TqfwReader::Inflate(const TDataBlock& block) {
    const size_t length = InflateInto(block, nullptr, 0);
    InflateBuf.reset();
    InflatedLen = 0;
    if (length == 0) return;
    InflateBuf = std::make_unique_for_overwrite<uint8_t[]>(length);
    if (InflateInto(block, InflateBuf.get(), length) != length) RaiseZlib(Z_DATA_ERROR, z_stream{});
    InflatedLen = length;
}

void TqfwReader::ProcessDataChunk(const TDataBlock& block) {
    Inflate(block);
    const uint8_t* data = InflateBuf.get();
    // Every record must lie inside the inflated chunk before any is handed on.
    for (size_t at = 0; at < InflatedLen;) {
        if (InflatedLen - at < kRecordFieldLen || InflatedLen - at - kRecordFieldLen < data[at])
            throw EUnexpectedEof("Unexpected End of File (Record).");
        at += kRecordFieldLen + data[at];
    }
    for (size_t at = 0; at < InflatedLen;) {
        TDataBlock record{data[at], data + at + kRecordFieldLen};
        fDataProc(&record);
        at += kRecordFieldLen + record.DataLen;
    }
}
