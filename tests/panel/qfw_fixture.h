#pragma once
// Firmware container files written the way the format lays them out, on a
// C: drive of the test's own, read from a user process.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "control/com.h"
#include "control/process.h"

namespace qfwtest {

using Bytes = std::vector<uint8_t>;

inline void PutLe32(Bytes& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(uint8_t(value >> shift));
}

// Records as a data chunk inflates to: a 4-byte length field, then the data.
inline Bytes Records(const std::vector<Bytes>& records) {
    Bytes out;
    for (const auto& record : records) {
        PutLe32(out, uint32_t(record.size()));
        out.insert(out.end(), record.begin(), record.end());
    }
    return out;
}

inline Bytes Compress(const Bytes& data) {
    uLongf length = compressBound(uLong(data.size()));
    Bytes out(length);
    EXPECT_EQ(compress2(out.data(), &length, data.data(), uLong(data.size()), Z_BEST_SPEED), Z_OK);
    out.resize(length);
    return out;
}

// A container of the given chunks: the header's length and CRC as the
// format has them (zlib's CRC-32, the same polynomial), unless a test
// changes them afterwards.
inline Bytes Container(const std::vector<Bytes>& chunks) {
    Bytes out = {'Q', 'B', 'F', 'W'};
    uLong crc = crc32(0, nullptr, 0);
    Bytes body;
    for (const auto& chunk : chunks) {
        PutLe32(body, uint32_t(chunk.size()));
        body.insert(body.end(), chunk.begin(), chunk.end());
        crc = crc32(crc, chunk.data(), uInt(chunk.size()));
    }
    PutLe32(out, uint32_t(12 + body.size()));
    PutLe32(out, uint32_t(crc));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

inline Bytes Header(uint32_t sub_file_type) {
    Bytes out;
    PutLe32(out, sub_file_type);
    return out;
}

class CDriveProcess : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        root_ = std::filesystem::temp_directory_path() / (std::string("nxk4_panel_") + test->test_suite_name() + "_" +
                                                          test->name() + "_" + std::to_string(getpid()));
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / "Windows" / "System32");
        sim::SetCDriveRoot(root_);
        process_ = sim::CreateProcess("nixorak4m.exe");
        scope_ = std::make_unique<sim::ProcessScope>(process_);
    }
    void TearDown() override {
        scope_.reset();
        sim::EndProcess(process_);
        sim::SetCDriveRoot({});
        std::filesystem::remove_all(root_);
    }
    // Writes C:\Windows\System32\<name>; answers its Windows path.
    std::u16string WriteSystemFile(const std::string& name, const Bytes& bytes) {
        std::ofstream(HostPath(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return u"C:\\Windows\\System32\\" + std::u16string(name.begin(), name.end());
    }
    std::filesystem::path HostPath(const std::string& name) const { return root_ / "Windows" / "System32" / name; }

    std::filesystem::path root_;
    PEPROCESS process_ = nullptr;
    std::unique_ptr<sim::ProcessScope> scope_;
};

}  // namespace qfwtest
