// Reading a firmware container: both passes of the control panel's reader
// (checksum, then inflate and deliver every record) over a 16 MiB raw image
// in 255-byte records. The container's rules fix the work that no reader
// can avoid: the file is read twice in 64 KiB slices, each pass runs the
// CRC over every chunk as it lies in the file, and the delivery pass
// inflates every chunk. That floor is measured here with the same calls a
// reader needs (read(2), zlib's crc32 and inflate, on the same file and
// the same chunks), in turns with the reader in the same run; the goal is
// the floor's time over the reader's (1 = the reader costs nothing beyond
// it). zlib's inflate alone over the reader is printed beside it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <vector>

#include "control/com.h"
#include "control/process.h"
#include "goals.h"
#include "mcs2qfw_core.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr double kGoal = 0.9;
constexpr size_t kImageBytes = size_t(16) << 20;
constexpr size_t kChunkRecordBytes = size_t(1) << 20;
constexpr size_t kRecord = 255;

void PutLe32(Bytes& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(uint8_t(value >> shift));
}

uint32_t Le32(const uint8_t* bytes) {
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

// An image of mildly compressible bytes, in chunks of 1 MiB of records;
// `largest` is the most bytes a chunk inflates to.
Bytes Container(size_t* largest) {
    std::mt19937 random(1);
    Bytes body;
    uLong crc = crc32(0, nullptr, 0);
    auto add_chunk = [&](const Bytes& chunk) {
        PutLe32(body, uint32_t(chunk.size()));
        body.insert(body.end(), chunk.begin(), chunk.end());
        crc = crc32(crc, chunk.data(), uInt(chunk.size()));
    };
    add_chunk({2, 0, 0, 0});
    *largest = 0;
    for (size_t done = 0; done < kImageBytes;) {
        Bytes records;
        for (size_t in_chunk = 0; in_chunk < kChunkRecordBytes && done < kImageBytes; in_chunk += kRecord) {
            PutLe32(records, kRecord);
            for (size_t i = 0; i < kRecord; ++i) records.push_back(uint8_t(random() % 16));
            done += kRecord;
        }
        *largest = std::max(*largest, records.size());
        uLongf length = compressBound(uLong(records.size()));
        Bytes compressed(length);
        compress2(compressed.data(), &length, records.data(), uLong(records.size()), Z_DEFAULT_COMPRESSION);
        compressed.resize(length);
        add_chunk(compressed);
    }
    Bytes file = {'Q', 'B', 'F', 'W'};
    PutLe32(file, uint32_t(12 + body.size()));
    PutLe32(file, uint32_t(crc));
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

// The data chunks of the file image (all but the header record), in place.
struct Chunk {
    const uint8_t* data;
    uInt length;
};
std::vector<Chunk> DataChunks(const Bytes& file) {
    std::vector<Chunk> chunks;
    for (size_t at = 12; at + 4 <= file.size();) {
        const uint32_t length = Le32(file.data() + at);
        chunks.push_back({file.data() + at + 4, length});
        at += 4 + length;
    }
    chunks.erase(chunks.begin());
    return chunks;
}

// zlib alone: every chunk inflated in one call into a buffer that holds it.
// Answers the inflated bytes, 0 on a zlib failure.
size_t ZlibInflate(const std::vector<Chunk>& chunks, uint8_t* out, size_t room) {
    size_t total = 0;
    for (const Chunk& chunk : chunks) {
        z_stream stream{};
        stream.next_in = const_cast<Bytef*>(chunk.data);
        stream.avail_in = chunk.length;
        if (inflateInit(&stream) != Z_OK) return 0;
        stream.next_out = out;
        stream.avail_out = uInt(room);
        const int code = inflate(&stream, Z_FINISH);
        total += stream.total_out;
        inflateEnd(&stream);
        if (code != Z_STREAM_END) return 0;
    }
    return total;
}

// One pass over the file as the reader's buffered stream makes it: the
// whole file in 64 KiB slices. Answers the bytes read.
size_t ReadFileInSlices(const std::filesystem::path& path, uint8_t* slice, size_t slice_bytes) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return 0;
    size_t total = 0;
    for (ssize_t got; (got = read(fd, slice, slice_bytes)) > 0;) total += size_t(got);
    close(fd);
    return total;
}

// The CRC of one pass: every chunk's data bytes, the header record's too.
uLong ChunkCrc(const Bytes& file) {
    uLong crc = crc32(0, nullptr, 0);
    for (size_t at = 12; at + 4 <= file.size();) {
        const uint32_t length = Le32(file.data() + at);
        crc = crc32_z(crc, file.data() + at + 4, length);
        at += 4 + length;
    }
    return crc;
}

void BM_QfwReadWholeFile(benchmark::State& state) {
    const auto root = std::filesystem::temp_directory_path() / ("nxk4_bench_qfw_" + std::to_string(getpid()));
    std::filesystem::create_directories(root / "Windows" / "System32");
    size_t largest = 0;
    const Bytes file = Container(&largest);
    const std::vector<Chunk> chunks = DataChunks(file);
    std::ofstream(root / "Windows" / "System32" / "fw.qfw", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    const auto out = std::make_unique<uint8_t[]>(largest);
    constexpr size_t kSlice = size_t(64) << 10;
    const auto slice = std::make_unique<uint8_t[]>(kSlice);
    const auto host_path = root / "Windows" / "System32" / "fw.qfw";
    sim::SetCDriveRoot(root);
    PEPROCESS process = sim::CreateProcess("nixorak4m.exe");
    std::chrono::duration<double, std::nano> reader_ns{}, zlib_ns{}, floor_ns{};
    size_t delivered = 0, inflated = 0, read_bytes = 0;
    uLong crc = 0;
    {
        sim::ProcessScope scope(process);
        auto read = [&] {
            delivered = 0;
            const auto start = Clock::now();
            TqfwReader reader(u"C:\\Windows\\System32\\fw.qfw", [&](PDataBlock block) { delivered += block->DataLen; });
            reader.Action();
            benchmark::DoNotOptimize(delivered);
            reader_ns += Clock::now() - start;
        };
        auto inflate_alone = [&] {
            const auto start = Clock::now();
            inflated = ZlibInflate(chunks, out.get(), largest);
            benchmark::DoNotOptimize(out.get());
            benchmark::ClobberMemory();
            zlib_ns += Clock::now() - start;
        };
        // The passes' reads and CRCs; with the inflation above, the floor.
        auto read_and_check_twice = [&] {
            const auto start = Clock::now();
            read_bytes = 0;
            for (int pass = 0; pass < 2; ++pass) {
                read_bytes += ReadFileInSlices(host_path, slice.get(), kSlice);
                crc ^= ChunkCrc(file);
            }
            benchmark::DoNotOptimize(crc);
            floor_ns += Clock::now() - start;
        };
        // In turns, each first every other time, so neither finds the
        // caches warmed by the other more often.
        bool reader_first = true;
        for (auto _ : state) {
            if (reader_first) {
                read();
                inflate_alone();
                read_and_check_twice();
            } else {
                read_and_check_twice();
                inflate_alone();
                read();
            }
            reader_first = !reader_first;
        }
    }
    sim::EndProcess(process);
    sim::SetCDriveRoot({});
    std::filesystem::remove_all(root);
    if (inflated == 0 || read_bytes != 2 * file.size()) {
        state.SkipWithError("the floor's reads or zlib failed on the benchmark's own file");
        return;
    }
    // The header record, then every record of the image.
    if (delivered != 4 + kRecord * ((kImageBytes + kRecord - 1) / kRecord)) {
        state.SkipWithError("the reader did not deliver every record");
        return;
    }
    const double iterations = double(state.iterations());
    state.counters["reader_ms"] = reader_ns.count() / iterations / 1e6;
    state.counters["zlib_inflate_ms"] = zlib_ns.count() / iterations / 1e6;
    state.counters["reads_and_crcs_ms"] = floor_ns.count() / iterations / 1e6;
    state.counters["zlib_inflate/reader"] = zlib_ns.count() / reader_ns.count();
    bench::GoalAtLeast(state, "floor/reader", (zlib_ns + floor_ns).count() / reader_ns.count(), kGoal);
}
BENCHMARK(BM_QfwReadWholeFile)->Unit(benchmark::kMillisecond);

}  // namespace
