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

// A chunk's segment `index`: the last one that the largest chunk may reach
// holds one byte past it, enough to see that a stream goes on too far.
size_t SegmentLen(size_t index) {
    return std::min(TqfwReader::kInflateSegmentLen,
                    TqfwReader::kMaxInflatedChunkLen + 1 - index * TqfwReader::kInflateSegmentLen);
}

[[noreturn]] void RaiseZlib(int code, const z_stream& stream) {
    throw EZDecompressionError(stream.msg ? stream.msg : zError(code));
}

}  // namespace

// One zlib stream for all chunks, reset for each; ended with the reader.
struct TqfwReader::InflateState {
    z_stream stream{};
    bool open = false;
    ~InflateState() {
        if (open) inflateEnd(&stream);
    }
};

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
    while (ReadChunk(block)) {}
    if ((Crc32 ^ stored_crc) != 0xFFFFFFFF) throw ECrcError("CRC Error.");

    hQfwF->Seek(kHeaderLen, soFromBeginning);
    Crc32 = 0xFFFFFFFF;
    if (!ReadChunk(block)) throw EUnexpectedEof("Unexpected End of File (SubFileType).");
    fDataProc(&block);
    while (ReadChunk(block)) ProcessDataChunk(block);
    // The delivery pass read the file again: it must still be the file that
    // was checked, or the driver must not be told to program it.
    if ((Crc32 ^ stored_crc) != 0xFFFFFFFF) throw ECrcError("CRC Error.");
    Segments.clear();
    InflatedLen = 0;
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

// The chunk inflated whole, in one pass, into the segments. The stream must
// end inside the chunk, the chunk must end with it, and it may inflate to at
// most kMaxInflatedChunkLen bytes.
void TqfwReader::Inflate(const TDataBlock& block) {
    InflatedLen = 0;
    if (!Inflater) Inflater = std::make_unique<InflateState>();
    z_stream& z = Inflater->stream;
    z.next_in = const_cast<Bytef*>(block.pData);
    z.avail_in = block.DataLen;
    int code = Inflater->open ? inflateReset(&z) : inflateInit(&z);
    if (code != Z_OK) RaiseZlib(code, z);
    Inflater->open = true;
    for (;;) {
        const size_t index = InflatedLen / kInflateSegmentLen;
        const size_t segment_len = SegmentLen(index);
        if (index == Segments.size()) Segments.push_back(std::make_unique_for_overwrite<uint8_t[]>(segment_len));
        const size_t space = segment_len - InflatedLen % kInflateSegmentLen;
        z.next_out = Segments[index].get() + InflatedLen % kInflateSegmentLen;
        z.avail_out = uInt(space);
        code = inflate(&z, Z_NO_FLUSH);
        InflatedLen += space - z.avail_out;
        if (InflatedLen > kMaxInflatedChunkLen) throw ECorruptedFile("Corrupted File (Inflated Size).");
        if (code == Z_STREAM_END) break;
        if (code != Z_OK && code != Z_BUF_ERROR) RaiseZlib(code, z);
        // Input gone with room left: the stream is cut short.
        if (z.avail_in == 0 && z.avail_out != 0) RaiseZlib(Z_BUF_ERROR, z);
    }
    // A second stream (or anything else) after the first would be dropped.
    if (z.avail_in != 0) throw ECorruptedFile("Corrupted File (Data after Stream).");
}

// `count` inflated bytes from `at` in one piece: in place inside their
// segment, or put together when they run into the next one.
const uint8_t* TqfwReader::InflatedBytes(size_t at, size_t count) {
    const size_t offset = at % kInflateSegmentLen;
    if (count == 0) return SpanningRecord;  // `at` may be the end of the last segment
    if (offset + count <= kInflateSegmentLen) return Segments[at / kInflateSegmentLen].get() + offset;
    const size_t first = kInflateSegmentLen - offset;
    std::memcpy(SpanningRecord, Segments[at / kInflateSegmentLen].get() + offset, first);
    std::memcpy(SpanningRecord + first, Segments[at / kInflateSegmentLen + 1].get(), count - first);
    return SpanningRecord;
}

void TqfwReader::ProcessDataChunk(const TDataBlock& block) {
    Inflate(block);
    // Every record must lie inside the inflated chunk before any is handed on.
    for (size_t at = 0; at < InflatedLen;) {
        const size_t left = InflatedLen - at;
        if (left < kRecordFieldLen || left - kRecordFieldLen < InflatedByte(at))
            throw EUnexpectedEof("Unexpected End of File (Record).");
        at += kRecordFieldLen + InflatedByte(at);
    }
    for (size_t at = 0; at < InflatedLen;) {
        const uint8_t length = InflatedByte(at);
        TDataBlock record{length, InflatedBytes(at + kRecordFieldLen, length)};
        fDataProc(&record);
        at += kRecordFieldLen + length;
    }
}
