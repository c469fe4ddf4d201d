#pragma once
// mcs2qfw_core: the reader of firmware container files (".qfw").
//
// File (little-endian): "QBFW", the file's length (u32), the CRC-32 of the
// data bytes of all chunks (u32), then chunks of u32 length n and n bytes.
// The first chunk is the header record (the record format, 4 bytes, handed
// on as it is); every further chunk is one zlib stream that inflates to
// records of a 4-byte length field (only its low byte counts) and that many
// data bytes, ending exactly after its last record.
//
// Contract: Action checks magic, length and checksum over the whole file
// before the first record reaches the callback, and every record of a chunk
// lies inside the chunk before any of them does. A chunk holds exactly one
// stream, inflated once, into segments that hold its inflated length and at
// most one segment more; they serve the next chunk again. The callback runs
// on the calling thread; the block and its bytes are valid only during the
// call.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bufstream.h"
#include "rtl_exceptions.h"

struct TDataBlock {
    uint32_t DataLen;      // bytes
    const uint8_t* pData;  // the record's bytes
};
typedef TDataBlock* PDataBlock;
typedef std::function<void(PDataBlock pBlock)> TDataProc;

class EMcs2QfwException : public Exception {
public:
    using Exception::Exception;
};
class EInvalidParameter : public EMcs2QfwException {
public:
    using EMcs2QfwException::EMcs2QfwException;
};
class EInvalidFile : public EMcs2QfwException {
public:
    using EMcs2QfwException::EMcs2QfwException;
};
class ECorruptedFile : public EMcs2QfwException {
public:
    using EMcs2QfwException::EMcs2QfwException;
};
class EInvalidFileLength : public ECorruptedFile {
public:
    using ECorruptedFile::ECorruptedFile;
};
class EUnexpectedEof : public ECorruptedFile {
public:
    using ECorruptedFile::ECorruptedFile;
};
class ECrcError : public ECorruptedFile {
public:
    using ECorruptedFile::ECorruptedFile;
};

// The decompression library's errors; the message is zlib's ("data error",
// "buffer error", ...).
class EZLibError : public Exception {
public:
    using Exception::Exception;
};
class EZDecompressionError : public EZLibError {
public:
    using EZLibError::EZLibError;
};

class TqfwReader {
public:
    static constexpr uint32_t kInitialDataBufLen = 1024;
    // A chunk inflates to at most this much: the records of the largest
    // flash image as Intel HEX lines fit with room to spare, and a forged
    // stream cannot make the reader allocate without bound.
    static constexpr size_t kMaxInflatedChunkLen = size_t(64) << 20;
    // A chunk inflates into segments of this size: no buffer has to grow
    // (and be copied) while the stream gives no size in advance.
    static constexpr size_t kInflateSegmentLen = size_t(256) << 10;

    // Raises EInvalidParameter "Invalid Parameter." without a DataProc, and
    // the stream's error when SrcFln cannot be opened.
    TqfwReader(const std::u16string& SrcFln, TDataProc DataProc);
    virtual ~TqfwReader();
    TqfwReader(const TqfwReader&) = delete;
    TqfwReader& operator=(const TqfwReader&) = delete;

    // Checks the file and hands every record to the DataProc; raises on the
    // first fault.
    void Action();

protected:
    // The next chunk into DataBuf; false at the end of the file.
    virtual bool ReadChunk(TDataBlock& block);
    // Inflates a data chunk and hands on its records.
    virtual void ProcessDataChunk(const TDataBlock& block);

private:
    struct InflateState;

    void Inflate(const TDataBlock& block);
    uint8_t InflatedByte(size_t at) const { return Segments[at / kInflateSegmentLen][at % kInflateSegmentLen]; }
    const uint8_t* InflatedBytes(size_t at, size_t count);

    TDataProc fDataProc;
    std::unique_ptr<TBufFileStream> hQfwF;
    uint32_t Crc32 = 0;
    std::unique_ptr<uint8_t[]> DataBuf;
    uint32_t MaxDataBufLen = 0;
    std::unique_ptr<InflateState> Inflater;            // one zlib stream for every chunk
    std::vector<std::unique_ptr<uint8_t[]>> Segments;  // the inflated chunk, InflatedLen bytes
    size_t InflatedLen = 0;
    uint8_t SpanningRecord[255];  // a record across two segments, put together
};
