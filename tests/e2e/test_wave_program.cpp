// The wave program wavetool.exe on a whole machine: it lists the card's
// wave devices, plays WAV files through the wave-out API onto the first
// stereo device's MADI channels and records the first capture device's
// MADI input to a WAV file.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "control/card_model.h"
#include "control/process.h"
#include "control/programs.h"
#include "machine_fixture.h"
#include "support/test_support.h"
#include "wave_play_check.h"
#include "wave_tool.h"

namespace {

class WaveProgram : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(m_.loaded, STATUS_SUCCESS);
        ASSERT_EQ(m_.PlugAndStart(), STATUS_SUCCESS);
    }
    std::string HostPath(const std::string& name) const { return (m_.machine.CDrive().parent_path() / name).string(); }
    int Run(const std::vector<std::string>& args) {
        sim::ProgramRef program = sim::StartProgram(NXK4_WAVETOOL_MODULE, args);
        if (!program) {
            ADD_FAILURE() << "wavetool.exe does not start";
            return -1;
        }
        return sim::WaitProgram(program);
    }

    test::DriverMachine m_;
};

TEST_F(WaveProgram, ListsTheWaveOutDevicesAndTheFiltersByTheirFriendlyNames) {
    PEPROCESS process = sim::CreateProcess("wavetool.exe");
    std::vector<std::string> lines;
    {
        sim::ProcessScope scope(process);
        lines = wavetool::ListDevices();
    }
    sim::EndProcess(process);
    auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    EXPECT_TRUE(has("wave-out 0: DAW Out   1-2 (2 channels)"));
    EXPECT_TRUE(has("wave-out 1: DAW Out   3-4 (2 channels)"));
    EXPECT_TRUE(has("render 0: DAW Out   1-2"));
    EXPECT_TRUE(has("capture 0: DAW In   1-2"));
    const auto count = [&](const char* prefix) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    };
    EXPECT_EQ(count("wave-out "), count("render ")) << "a wave-out device per render filter";
    EXPECT_EQ(Run({"list"}), 0);
}

// Writes frames of the pattern (the client's bytes) as a WAV file of the
// depth: 16-bit samples, or 24-bit ones from their 4-byte containers.
void WriteWav(const std::string& path, uint32_t rate, uint32_t bits, const std::vector<uint8_t>& pcm) {
    SF_INFO info{};
    info.samplerate = int(rate);
    info.channels = 2;
    info.format = SF_FORMAT_WAV | (bits == 16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_24);
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_TRUE(file) << sf_strerror(nullptr);
    const sf_count_t frames = sf_count_t(pcm.size() / (bits == 16 ? 4 : 8));
    const sf_count_t written = bits == 16 ? sf_writef_short(file, reinterpret_cast<const short*>(pcm.data()), frames)
                                          : sf_writef_int(file, reinterpret_cast<const int*>(pcm.data()), frames);
    EXPECT_EQ(written, frames);
    sf_close(file);
}

TEST_F(WaveProgram, PlaysAWavFileOntoTheFirstStereoDevicesMadiChannels) {
    test::Watchdog watchdog(std::chrono::seconds(120));
    EXPECT_EQ(Run({"play"}), 2) << "no file";
    EXPECT_EQ(Run({"play", HostPath("missing.wav")}), 1) << "a file that does not open";
    struct Row {
        const char* label;
        uint32_t bits;
    } rows[] = {{"16-bit file", 16}, {"24-bit file", 24}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        constexpr size_t kFrames = 14400;  // 300 ms
        std::vector<uint8_t> pcm;
        const test::StereoWords words = test::StereoPattern(kFrames, row.bits, &pcm);
        const std::string path = HostPath("pattern-" + std::to_string(row.bits) + ".wav");
        WriteWav(path, 48000, row.bits, pcm);
        auto capture = std::make_shared<sim::hw::MadiCapture>();
        m_.machine.Card(0).CaptureMadiOutput(sim::hw::kMadiPort1, capture);
        EXPECT_EQ(Run({"play", path, "--device", "0"}), 0);
        // The program returns once its silence after the file has been
        // taken: the file has played by then.
        const test::PlayedFrames played = test::FindPlayed(*capture, 0, words);
        m_.machine.Card(0).ReleaseMadiCapture(sim::hw::kMadiPort1, capture);
        EXPECT_TRUE(played.found) << "the first frame never left the card";
        EXPECT_EQ(played.offset, 0u) << "the card's output began with a later frame";
        EXPECT_EQ(played.wrong, 0u) << played.first_wrong;
        EXPECT_GE(played.longest, 480u) << "at least 10 ms without a break";
        EXPECT_GE(played.played, kFrames / 2);
    }
}

TEST_F(WaveProgram, RecordsTheMadiInputOfTheFirstCaptureDeviceToAWavFile) {
    test::Watchdog watchdog(std::chrono::seconds(120));
    // MADI input 1 channels 0 and 1: 24-bit samples counting through a
    // table; each word names its channel in its top bits.
    constexpr uint32_t kTable = 4096;
    auto word = [](uint32_t channel, uint32_t f) { return ((channel + 1) << 20 | f) << 8; };
    std::vector<std::vector<uint32_t>> table(2, std::vector<uint32_t>(kTable));
    for (uint32_t f = 0; f < kTable; ++f) table[0][f] = word(0, f), table[1][f] = word(1, f);
    m_.machine.Card(0).PlugMadiInput(sim::hw::kMadiPort1, sim::hw::MadiGenerator::Table(table));

    const std::string path = HostPath("recorded.wav");
    ASSERT_EQ(Run({"record", path, "--device", "0", "--seconds", "0.2", "--rate", "48000", "--bits", "24"}), 0);
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_TRUE(file) << sf_strerror(nullptr);
    EXPECT_EQ(info.samplerate, 48000);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    ASSERT_EQ(info.frames, 9600);
    std::vector<int> samples(size_t(2 * info.frames));
    EXPECT_EQ(sf_readf_int(file, samples.data(), info.frames), info.frames);
    sf_close(file);

    // From the signal's first frame on, every frame is a frame of the
    // table, both sides from the same one, in order; a deferred pass that a
    // loaded machine delays may skip frames, but never alters one.
    size_t first = 0;
    while (first < samples.size() / 2 && samples[2 * first] == 0) ++first;
    ASSERT_LT(first + 2000, samples.size() / 2) << "the signal arrived";
    size_t wrong = 0, run = 0, longest = 0;
    uint32_t previous = (uint32_t(samples[2 * first]) >> 8 & 0xFFFFF) - 1;
    for (size_t f = first; f < samples.size() / 2; ++f) {
        const uint32_t left = uint32_t(samples[2 * f]), right = uint32_t(samples[2 * f + 1]);
        const uint32_t frame = left >> 8 & 0xFFFFF;
        if (frame >= kTable || left != word(0, frame) || right != word(1, frame)) {
            ++wrong;
            continue;
        }
        run = frame == (previous + 1) % kTable ? run + 1 : 1;
        longest = std::max(longest, run);
        previous = frame;
    }
    EXPECT_EQ(wrong, 0u) << "first frame " << first;
    EXPECT_GE(longest, size_t(480)) << "at least 10 ms without a break";
}

}  // namespace
