// Reading a firmware container: both passes (checksum, then inflate and
// deliver every record) over a 16 MiB raw image in 256-byte records, as a
// ratio to one memcpy of the inflated bytes.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <vector>

#include "control/com.h"
#include "control/process.h"
#include "mcs2qfw_core.h"
#include "physical_limits.h"

namespace {

using Bytes = std::vector<uint8_t>;

void PutLe32(Bytes& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(uint8_t(value >> shift));
}

// An image of mildly compressible bytes, in chunks of 1 MiB of records.
Bytes Container(size_t image_bytes, size_t* inflated_bytes) {
    std::mt19937 random(1);
    Bytes body;
    uLong crc = crc32(0, nullptr, 0);
    auto add_chunk = [&](const Bytes& chunk) {
        PutLe32(body, uint32_t(chunk.size()));
        body.insert(body.end(), chunk.begin(), chunk.end());
        crc = crc32(crc, chunk.data(), uInt(chunk.size()));
    };
    add_chunk({2, 0, 0, 0});
    *inflated_bytes = 0;
    constexpr size_t kRecord = 255;
    for (size_t done = 0; done < image_bytes;) {
        Bytes records;
        for (size_t in_chunk = 0; in_chunk < (size_t(1) << 20) && done < image_bytes; in_chunk += kRecord) {
            PutLe32(records, kRecord);
            for (size_t i = 0; i < kRecord; ++i) records.push_back(uint8_t(random() % 16));
            done += kRecord;
        }
        *inflated_bytes += records.size();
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

void BM_QfwReadWholeFile(benchmark::State& state) {
    const auto root = std::filesystem::temp_directory_path() / ("nxk4_bench_qfw_" + std::to_string(getpid()));
    std::filesystem::create_directories(root / "Windows" / "System32");
    size_t inflated = 0;
    const Bytes file = Container(size_t(16) << 20, &inflated);
    std::ofstream(root / "Windows" / "System32" / "fw.qfw", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    sim::SetCDriveRoot(root);
    PEPROCESS process = sim::CreateProcess("nixorak4m.exe");
    double read_ns = 0;
    {
        sim::ProcessScope scope(process);
        size_t delivered = 0;
        const auto start = std::chrono::steady_clock::now();
        for (auto _ : state) {
            TqfwReader reader(u"C:\\Windows\\System32\\fw.qfw", [&](PDataBlock block) { delivered += block->DataLen; });
            reader.Action();
            benchmark::DoNotOptimize(delivered);
        }
        const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
        read_ns = took.count() / double(state.iterations());
    }
    sim::EndProcess(process);
    sim::SetCDriveRoot({});
    std::filesystem::remove_all(root);
    const double memcpy_ns = bench::MemcpyNs(inflated, 4);
    state.counters["memcpy_ns"] = memcpy_ns;
    state.counters["ratio_to_memcpy"] = read_ns / memcpy_ns;
    state.SetBytesProcessed(int64_t(inflated) * int64_t(state.iterations()));
}
BENCHMARK(BM_QfwReadWholeFile)->Unit(benchmark::kMillisecond);

}  // namespace
