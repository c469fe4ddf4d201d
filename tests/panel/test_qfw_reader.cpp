// The firmware container reader: valid files come back record by record;
// corrupt files are refused, and nothing reaches the callback before the
// whole file has been checked.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <random>
#include <typeinfo>

#include "crc32.h"
#include "mcs2qfw_core.h"
#include "qfw_fixture.h"

// The heap bytes in use while a test counts them, and their peak: every
// operator new and delete of this program passes here.
namespace heap {
std::atomic<bool> g_counting{false};
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};
std::atomic<int64_t> g_allocations{0};

void Note(void* block, int64_t sign) {
    if (!block || !g_counting.load(std::memory_order_relaxed)) return;
    if (sign > 0) g_allocations.fetch_add(1);
    const int64_t bytes = sign * int64_t(malloc_usable_size(block));
    const int64_t now = g_live.fetch_add(bytes) + bytes;
    int64_t peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {}
}
void* Allocate(size_t bytes) {
    void* block = std::malloc(bytes ? bytes : 1);
    if (!block) throw std::bad_alloc();
    Note(block, 1);
    return block;
}
void Free(void* block) {
    Note(block, -1);
    std::free(block);
}

// Counts from zero for its scope; the peak above what was in use before.
class PeakScope {
public:
    PeakScope() {
        g_live = 0;
        g_peak = 0;
        g_allocations = 0;
        g_counting = true;
    }
    ~PeakScope() { g_counting = false; }
    int64_t Peak() const { return g_peak.load(); }
    int64_t Allocations() const { return g_allocations.load(); }
};
}  // namespace heap

void* operator new(size_t bytes) { return heap::Allocate(bytes); }
void* operator new[](size_t bytes) { return heap::Allocate(bytes); }
void* operator new(size_t bytes, const std::nothrow_t&) noexcept {
    try {
        return heap::Allocate(bytes);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t bytes, const std::nothrow_t& tag) noexcept { return operator new(bytes, tag); }
void operator delete(void* block) noexcept { heap::Free(block); }
void operator delete[](void* block) noexcept { heap::Free(block); }
void operator delete(void* block, size_t) noexcept { heap::Free(block); }
void operator delete[](void* block, size_t) noexcept { heap::Free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { heap::Free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { heap::Free(block); }

namespace {

using qfwtest::Bytes;
using qfwtest::Compress;
using qfwtest::Container;
using qfwtest::Header;
using qfwtest::Records;

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes RandomBytes(size_t count, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes out(count);
    for (auto& byte : out) byte = uint8_t(random());
    return out;
}

class QfwReader : public qfwtest::CDriveProcess {
protected:
    // Reads the file; the blocks delivered, in order.
    std::vector<Bytes> ReadBack(const std::u16string& path) {
        std::vector<Bytes> blocks;
        TqfwReader reader(path,
                          [&](PDataBlock block) { blocks.emplace_back(block->pData, block->pData + block->DataLen); });
        reader.Action();
        return blocks;
    }
};

TEST(Crc32, OfTheThreeBytesAbcIsTheKnownValue) {
    EXPECT_EQ(Crc32Update(0xFFFFFFFF, "abc", 3) ^ 0xFFFFFFFF, 0x352441C2u);
}

TEST_F(QfwReader, HandsOnTheHeaderRecordThenEveryRecordOfEveryChunkInOrder) {
    const std::vector<Bytes> first = {Text(":020000040000FA"), {}, Text(":10000000000102030405060708090A0B0C0D0E0F78")};
    const std::vector<Bytes> second = {Bytes(255, 0xA5), Text(":00000001FF")};
    const auto path =
        WriteSystemFile("fw.qfw", Container({Header(1), Compress(Records(first)), Compress(Records(second))}));

    std::vector<Bytes> expected = {Header(1)};
    expected.insert(expected.end(), first.begin(), first.end());
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(ReadBack(path), expected);
    // Windows matches file names without case.
    EXPECT_EQ(ReadBack(u"c:\\WINDOWS\\system32\\FW.QFW"), expected);
}

TEST_F(QfwReader, OnlyTheLowByteOfARecordsLengthFieldCounts) {
    Bytes inflated = {0x05, 0x01, 0x00, 0x00, 'a', 'b', 'c', 'd', 'e', 0xFF, 0xFF, 0xFF, 0xFF};
    inflated.resize(inflated.size() + 255, 'x');  // 0xFFFFFFFF: a 255-byte record
    const auto path = WriteSystemFile("len.qfw", Container({Header(2), Compress(inflated)}));
    const auto blocks = ReadBack(path);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[1], Text("abcde"));
    EXPECT_EQ(blocks[2], Bytes(255, 'x'));
}

// Chunks larger than the stream's 64 KiB buffer and than 16 bits can count:
// every byte of them is read, delivered and in the checksum.
TEST_F(QfwReader, ChunksLargerThanTheReadBufferAreCheckedWhole) {
    std::vector<Bytes> records;
    for (uint32_t i = 0; i < 1200; ++i) records.push_back(RandomBytes(i % 256, i));  // incompressible: ~150 KiB
    const Bytes chunk = Compress(Records(records));
    ASSERT_GT(chunk.size(), 70000u);
    Bytes file = Container({Header(2), chunk});
    const auto path = WriteSystemFile("big.qfw", file);
    std::vector<Bytes> expected = {Header(2)};
    expected.insert(expected.end(), records.begin(), records.end());
    EXPECT_EQ(ReadBack(path), expected);

    file[12 + 8 + 4 + 66000] ^= 0x01;  // past the first 65,536 bytes of the chunk
    WriteSystemFile("big.qfw", file);
    EXPECT_THROW(ReadBack(path), ECrcError);
}

TEST_F(QfwReader, NeedsACallbackAndAFileThatOpens) {
    const auto path = WriteSystemFile("fw.qfw", Container({Header(2)}));
    try {
        TqfwReader reader(path, nullptr);
        FAIL() << "no exception";
    } catch (const EInvalidParameter& error) {
        EXPECT_STREQ(error.what(), "Invalid Parameter.");
    }
    EXPECT_THROW(TqfwReader(u"C:\\Windows\\System32\\missing.qfw", [](PDataBlock) {}), EFOpenError);
}

// Every kind of damage, each refused with its error and text.
TEST_F(QfwReader, CorruptFilesAreRefusedWithTheirError) {
    const Bytes good = Container({Header(2), Compress(Records({Text("abc"), Text("defg")}))});
    auto with_fixed_header = [](Bytes file) {  // the length and CRC made right again for the cut file
        uLong crc = crc32(0, nullptr, 0);
        for (size_t at = 12; at + 4 <= file.size();) {
            const uint32_t length = file[at] | file[at + 1] << 8 | file[at + 2] << 16 | uint32_t(file[at + 3]) << 24;
            const size_t data = std::min<size_t>(length, file.size() - at - 4);
            crc = crc32(crc, file.data() + at + 4, uInt(data));
            at += 4 + data;
        }
        for (int i = 0; i < 4; ++i) {
            file[4 + i] = uint8_t(file.size() >> (8 * i));
            file[8 + i] = uint8_t(crc >> (8 * i));
        }
        return file;
    };
    auto cut = [&](size_t size) {
        Bytes file(good.begin(), good.begin() + long(size));
        return with_fixed_header(file);
    };
    Bytes bad_magic = good;
    bad_magic[3] = 'X';
    Bytes long_by_one = good;
    ++long_by_one[4];
    long_by_one[8] ^= 0xFF;  // the checksum is wrong too: the length is checked first
    Bytes short_by_one = good;
    --short_by_one[4];
    Bytes bad_crc = good;
    bad_crc.back() ^= 0x40;
    Bytes huge_chunk = Container({Header(2)});
    qfwtest::PutLe32(huge_chunk, 0xFFFFFFF0);
    huge_chunk = with_fixed_header(huge_chunk);
    Bytes garbage_chunk = Container({Header(2), Text("this is no zlib stream")});
    Bytes compressed = Compress(Records({Text("abc"), Text("defg")}));
    Bytes cut_stream = Container({Header(2), Bytes(compressed.begin(), compressed.end() - 6)});
    Bytes past_end = Container({Header(2), Compress({10, 0, 0, 0, 'a', 'b', 'c'})});
    Bytes partial_field = Container({Header(2), Compress({3, 0, 0, 0, 'a', 'b', 'c', 1, 0})});
    Bytes only_header = Container({});
    Bytes bomb = Container({Header(2), Compress(Bytes(TqfwReader::kMaxInflatedChunkLen + 1, 0))});
    Bytes two_streams = compressed;
    const Bytes second_stream = Compress(Records({Text("hij")}));
    two_streams.insert(two_streams.end(), second_stream.begin(), second_stream.end());
    Bytes stream_and_byte = compressed;
    stream_and_byte.push_back(0);

    struct Row {
        const char* label;
        Bytes file;
        const std::type_info& type;
        const char* text;  // null: zlib's own text
        size_t delivered;  // blocks handed on before the fault
    } rows[] = {
        {"bad magic", bad_magic, typeid(EInvalidFile), "Invalid Firmware File.", 0},
        {"shorter than the magic", Text("QBF"), typeid(EInvalidFile), "Invalid Firmware File.", 0},
        {"shorter than the header", Text("QBFW\x0C\0\0"), typeid(EInvalidFileLength), "Invalid File Length.", 0},
        {"stored length one more", long_by_one, typeid(EInvalidFileLength), "Invalid File Length.", 0},
        {"stored length one less", short_by_one, typeid(EInvalidFileLength), "Invalid File Length.", 0},
        {"wrong checksum", bad_crc, typeid(ECrcError), "CRC Error.", 0},
        {"cut inside a length word", cut(12 + 8 + 2), typeid(EUnexpectedEof), "Unexpected End of File (Length).", 0},
        {"cut inside a chunk's data", cut(good.size() - 3), typeid(EUnexpectedEof), "Unexpected End of File (Data).",
         0},
        {"chunk longer than the file", huge_chunk, typeid(EUnexpectedEof), "Unexpected End of File (Data).", 0},
        {"only the header", only_header, typeid(EUnexpectedEof), "Unexpected End of File (SubFileType).", 0},
        // Faults found while delivering: the header record went out, no
        // record of the faulty chunk did.
        {"chunk that is no zlib stream", garbage_chunk, typeid(EZDecompressionError), nullptr, 1},
        {"zlib stream cut short", cut_stream, typeid(EZDecompressionError), "buffer error", 1},
        {"record running past the end", past_end, typeid(EUnexpectedEof), "Unexpected End of File (Record).", 1},
        {"length field cut short", partial_field, typeid(EUnexpectedEof), "Unexpected End of File (Record).", 1},
        {"chunk inflating without bound", bomb, typeid(ECorruptedFile), "Corrupted File (Inflated Size).", 1},
        {"a second stream in the chunk", Container({Header(2), two_streams}), typeid(ECorruptedFile),
         "Corrupted File (Data after Stream).", 1},
        {"a byte after the chunk's stream", Container({Header(2), stream_and_byte}), typeid(ECorruptedFile),
         "Corrupted File (Data after Stream).", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto path = WriteSystemFile("bad.qfw", row.file);
        size_t delivered = 0;
        TqfwReader reader(path, [&](PDataBlock) { ++delivered; });
        try {
            reader.Action();
            ADD_FAILURE() << "no exception";
        } catch (const Exception& error) {
            EXPECT_EQ(typeid(error), row.type) << typeid(error).name() << ": " << error.what();
            if (row.text)
                EXPECT_STREQ(error.what(), row.text);
            else
                EXPECT_STRNE(error.what(), "");
            EXPECT_TRUE(dynamic_cast<const ECorruptedFile*>(&error) || dynamic_cast<const EInvalidFile*>(&error) ||
                        dynamic_cast<const EZLibError*>(&error));
        }
        EXPECT_EQ(delivered, row.delivered);
    }
}

// A chunk's records take a buffer of their inflated length, not one doubled
// past it: the reader's whole heap stays within the inflated chunk, the
// compressed chunk and a little room.
TEST_F(QfwReader, AChunkTakesNoMoreMemoryThanItInflatesTo) {
    constexpr size_t kRecordLen = 4 + 255;
    constexpr size_t kInflatedLen = ((size_t(33) << 20) / kRecordLen) * kRecordLen;  // just over 32 MiB
    Bytes inflated(kInflatedLen, 0x5A);
    for (size_t at = 0; at < kInflatedLen; at += kRecordLen) {
        inflated[at] = 255;
        inflated[at + 1] = inflated[at + 2] = inflated[at + 3] = 0;
    }
    Bytes chunk = Compress(inflated);
    chunk.shrink_to_fit();
    inflated = Bytes();
    const auto path = WriteSystemFile("large.qfw", Container({Header(2), chunk}));
    size_t records = 0, bytes = 0;
    TqfwReader reader(path, [&](PDataBlock block) {
        ++records;
        bytes += block->DataLen;
    });
    int64_t peak = 0;
    {
        heap::PeakScope scope;
        reader.Action();
        peak = scope.Peak();
    }
    EXPECT_EQ(records, 1 + kInflatedLen / kRecordLen);
    EXPECT_EQ(bytes, 4 + kInflatedLen / kRecordLen * 255);
    const int64_t bound = int64_t(kInflatedLen + chunk.size() + (size_t(1) << 20));
    EXPECT_LE(peak, bound) << "the reader's heap peaked at " << peak << " bytes for a chunk of " << kInflatedLen;
}

// Records across the reader's inflate segments, the length field itself
// split at a boundary too, come back whole and in order.
TEST_F(QfwReader, RecordsAcrossInflateSegmentsComeBackWhole) {
    constexpr size_t kSegment = TqfwReader::kInflateSegmentLen;
    std::vector<Bytes> records;
    size_t inflated = 0;
    uint32_t seed = 0;
    // Three segments' worth; each boundary falls inside a record's data or
    // inside its length field, depending on where the sizes lead.
    while (inflated < 3 * kSegment + 1000) {
        const size_t next_boundary = (inflated / kSegment + 1) * kSegment;
        size_t size = 255;
        if (next_boundary - inflated > 4 && next_boundary - inflated < 4 + 255 + 4) {
            // The next record reaches the boundary: split its field on every
            // second boundary, its data on the others.
            size = (next_boundary / kSegment) % 2 ? next_boundary - inflated - 6 : 200;
            if (size > 255) size = 255;
        }
        records.push_back(RandomBytes(size, ++seed));
        inflated += 4 + size;
    }
    const auto path = WriteSystemFile("segments.qfw", Container({Header(2), Compress(Records(records))}));
    std::vector<Bytes> expected = {Header(2)};
    expected.insert(expected.end(), records.begin(), records.end());
    EXPECT_EQ(ReadBack(path), expected);
}

// Every chunk after the first inflates into the buffers the first one left:
// a file of many chunks costs no more allocations than one of two.
TEST_F(QfwReader, ChunksAfterTheFirstReuseItsBuffers) {
    auto allocations_for = [&](size_t chunks) {
        std::vector<Bytes> file_chunks = {Header(2)};
        for (size_t i = 0; i < chunks; ++i) {
            std::vector<Bytes> records;
            // Chunks of one size: the data buffer grows once.
            for (uint32_t r = 0; r < 100; ++r) records.push_back(RandomBytes(250, r));
            file_chunks.push_back(Compress(Records(records)));
        }
        const auto path = WriteSystemFile("many.qfw", Container(file_chunks));
        size_t delivered = 0;
        TqfwReader reader(path, [&](PDataBlock) { ++delivered; });
        heap::PeakScope scope;
        reader.Action();
        EXPECT_EQ(delivered, 1 + 100 * chunks);
        return scope.Allocations();
    };
    EXPECT_EQ(allocations_for(20), allocations_for(2));
}

// A file that changes between the checking pass and the delivery pass is
// refused at the end of delivery, so the upload never tells the driver to
// program it.
class RewritingReader : public TqfwReader {
public:
    RewritingReader(const std::u16string& path, std::function<void()> after_check, TDataProc proc)
        : TqfwReader(path, std::move(proc)), after_check_(std::move(after_check)) {}

protected:
    bool ReadChunk(TDataBlock& block) override {
        const bool read = TqfwReader::ReadChunk(block);
        if (!read && after_check_) std::exchange(after_check_, nullptr)();
        return read;
    }

private:
    std::function<void()> after_check_;
};

TEST_F(QfwReader, AFileChangedAfterItsCheckIsRefused) {
    // Larger than the read buffer, so the delivery pass reads the file again.
    std::vector<Bytes> records;
    for (uint32_t i = 0; i < 600; ++i) records.push_back(RandomBytes(200, i));
    const Bytes file = Container({Header(2), Compress(Records(records))});
    ASSERT_GT(file.size(), size_t(TBufFileStream::kDefaultBufferSize) + 12);
    const auto path = WriteSystemFile("changing.qfw", file);
    std::vector<uint32_t> header_seen;
    RewritingReader reader(
        path,
        [&] {
            Bytes changed = file;
            changed[16] = 1;  // the header record now claims Intel HEX lines
            WriteSystemFile("changing.qfw", changed);
        },
        [&](PDataBlock block) {
            if (header_seen.empty()) header_seen.push_back(block->pData[0]);
        });
    try {
        reader.Action();
        ADD_FAILURE() << "no exception";
    } catch (const ECrcError& error) {
        EXPECT_STREQ(error.what(), "CRC Error.");
    }
    EXPECT_EQ(header_seen, std::vector<uint32_t>{1});
}

}  // namespace
