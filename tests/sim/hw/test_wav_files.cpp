// WAV files at the card model's edges: a file made here with libsndfile,
// played into a MADI input, reaches the record rings as the words the card
// carries; a capture of a MADI output, written to a file, reads back as the
// words that left the card.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "control/card_model.h"
#include "control/process.h"
#include "wdm.h"

#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using sim::hw::CardModel;
using sim::hw::CardModelParameters;
using sim::hw::MadiCapture;
using sim::hw::MadiGenerator;
using sim::hw::MadiPort;
using sim::hw::WavFileEnd;
using sim::hw::WavSampleFormat;

// Register numbers and bits as the driver knows them.
enum : uint32_t {
    kStatusReg = 0,
    kDmaAddressReg = 1,
    kDmaBlockCountReg = 4,
    // Each enable bank is four consecutive registers of 32 bits, so 8 to 11 cover 128 outputs and
    // 12 to 15 cover 128 inputs.
    kOutputEnableReg = 8,
    kInputEnableReg = 12,
    kDmaControlReg = 33,
    kTuningReg = 34,
    kDomainSelectReg = 36,
    kDmaModeReg = 43,
};
// kIrqEnable and kConfigured share the value 0x2 but belong to different registers: the first goes
// to kDmaControlReg, the second to kDmaModeReg.
constexpr uint32_t kRun = 0x1, kIrqEnable = 0x2, kConfigured = 0x2;
constexpr uint32_t kBlocks = 16;
// A block is 64 bytes, or 16 words of 32 bits, and each word is one frame of one channel: 16
// blocks make a ring of 256 frames.
constexpr uint32_t kRingFrames = kBlocks * 16;
// Rings below this index hold recorded input; playback channel p uses ring 128 + p.
constexpr uint32_t kPlaybackDmaBase = 128;  // of the card's 256 DMA channels
constexpr uint32_t kCardRateHz = 48000;

// A stepped card whose DMA engine runs every channel over rings of
// kRingFrames in contiguous host memory below 4 GiB, as the driver sets it.
class DmaCard {
public:
    // Allocates the rings and programs the card but leaves the engine stopped. A failed allocation
    // returns early with the card unprogrammed, so a test must check Valid() before it uses Ring()
    // or Start().
    DmaCard() {
        CardModelParameters parameters;
        parameters.clock_mode = sim::hw::ClockMode::kStepped;
        parameters.dma_ready_delay_ns = 0;
        card_ = std::make_unique<CardModel>(parameters);
        PHYSICAL_ADDRESS highest;
        // The address register takes 32 bits, so the highest acceptable physical address is the
        // last one below 4 GiB.
        highest.QuadPart = 0xFFFFFFFF;
        const uint32_t channels = card_->Parameters().dma_channel_count;
        // One ring per DMA channel, back to back: 256 channels x 16 blocks x 64 bytes = 262144
        // bytes.
        words_ = static_cast<uint32_t*>(MmAllocateContiguousMemory(size_t(channels) * kBlocks * 64, highest));
        if (!words_) return;
        bus_address_ = sim::PhysicalAddressOf(words_);
        for (uint64_t offset : {0x0004, 0x1004, 0x2004}) card_->SecondWindow()->Write32(offset, 1);  // bus masters
        Write(kDmaAddressReg, uint32_t(bus_address_));
        Write(kDmaBlockCountReg, kBlocks);
        Write(kDmaModeReg, kConfigured);
        // The rate as a fraction of 5 MHz in units of 2^-32, rounded to nearest: 48000 x
        // 858.9934592 = 41231686.04, so the word is 41231686.
        Write(kTuningReg, uint32_t(double(kCardRateHz) * 4294967296.0 / 5'000'000.0 + 0.5));
        Write(kDomainSelectReg, 1);  // the internal oscillator
        for (uint32_t reg = 0; reg < 4; ++reg) {
            Write(kOutputEnableReg + reg, 0xFFFFFFFF);
            Write(kInputEnableReg + reg, 0xFFFFFFFF);
        }
    }
    ~DmaCard() {
        card_.reset();  // stops the card before its rings go
        if (words_) MmFreeContiguousMemory(words_);
    }
    DmaCard(const DmaCard&) = delete;
    DmaCard& operator=(const DmaCard&) = delete;

    // Covers both a failed allocation and an address that the 32-bit cast in the constructor would
    // have cut short.
    bool Valid() const { return words_ && bus_address_ < 0x100000000ull; }
    CardModel& Card() { return *card_; }
    // Points straight into the memory the card transfers to and from. Ring 128, the first for
    // playback, starts 128 x 256 = 32768 words in. The index is not checked against the channel
    // count.
    uint32_t* Ring(uint32_t dma_channel) { return words_ + size_t(dma_channel) * kRingFrames; }
    // Sets the run bit last, after the interrupt enable and a read of the status register. No
    // frames pass here: the clock is stepped, so the caller moves it with RunSamples, and whatever
    // must be there at frame 0 has to be in place before that.
    void Start() {
        Write(kDmaControlReg, kIrqEnable);
        card_->RegisterWindow().Read32(4 * kStatusReg);
        // The write replaces the whole register, so the interrupt enable is given again beside the
        // run bit.
        Write(kDmaControlReg, kIrqEnable | kRun);
    }

private:
    // Registers are numbered in 32-bit words while the window takes byte offsets: register 34 is
    // at 136.
    void Write(uint32_t reg, uint32_t value) { card_->RegisterWindow().Write32(4 * reg, value); }

    std::unique_ptr<CardModel> card_;
    uint32_t* words_ = nullptr;
    uint64_t bus_address_ = 0;
};

// A directory of its own for each case's files, removed with everything in it.
class WavFileTest : public ::testing::Test {
protected:
    WavFileTest() {
        std::string pattern = (std::filesystem::temp_directory_path() / "nxk4-wav-XXXXXX").string();
        // mkdtemp replaces the X's in the string's own buffer and creates the directory. On
        // failure directory_ stays empty, which SetUp turns into a test failure, because a
        // constructor cannot use ASSERT.
        if (mkdtemp(pattern.data())) directory_ = pattern;
    }
    ~WavFileTest() override {
        std::error_code ignored;
        // The error_code overload reports a failed removal without throwing, which a destructor
        // must not do.
        if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
    }
    void SetUp() override { ASSERT_FALSE(directory_.empty()) << "no temporary directory"; }

    std::string Path(const std::string& name) const { return (directory_ / name).string(); }

    test::Watchdog watchdog_{30s};
    std::filesystem::path directory_;
};

// Writes a WAV file of `encoding` with libsndfile from interleaved samples
// in the file's own units: integers of its width, or floats.
void WriteFile(const std::string& path, int format, uint32_t rate_hz, uint32_t channels,
               const std::vector<double>& samples) {
    SF_INFO info{};
    info.samplerate = int(rate_hz);
    info.channels = int(channels);
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    // Counts whole frames only: samples left over after the last full frame would not be written.
    const sf_count_t frames = sf_count_t(samples.size() / channels);
    sf_count_t written = 0;
    // The mask drops the container type, so WAV, extensible WAV and AIFF share the cases below.
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_U8: {
        std::vector<short> data(samples.begin(), samples.end());
        written = sf_writef_short(file, data.data(), frames);
        break;
    }
    case SF_FORMAT_PCM_24: {  // libsndfile takes a 24-bit sample left-aligned in an int
        std::vector<int> data;
        // The shift is done unsigned so that negative samples keep their bit pattern: -1 becomes
        // 0xFFFFFF00 and 8388607 becomes 0x7FFFFF00.
        for (double s : samples) data.push_back(int(uint32_t(int32_t(s)) << 8));
        written = sf_writef_int(file, data.data(), frames);
        break;
    }
    case SF_FORMAT_PCM_32: {
        // A double holds every 32-bit integer exactly, so both ends of the range survive the trip
        // through the sample list.
        std::vector<int> data(samples.begin(), samples.end());
        written = sf_writef_int(file, data.data(), frames);
        break;
    }
    default: {
        // Values beyond 1.0 stay as they are in a float file, so the clipping the test expects has
        // to happen on the reading side.
        std::vector<float> data(samples.begin(), samples.end());
        written = sf_writef_float(file, data.data(), frames);
        break;
    }
    }
    EXPECT_EQ(written, frames);
    EXPECT_EQ(sf_close(file), 0);
}

TEST_F(WavFileTest, AWavFileOnAMadiInputReachesTheRecordChannelsLeftAligned) {
    struct Row {
        const char* label;
        int format;
        uint32_t rate_hz;
        uint32_t channels;
        uint32_t first_channel;
        MadiPort port;
        WavFileEnd end;
        std::vector<double> samples;  // interleaved, in the file's units
        std::vector<uint32_t> words;  // what the card carries, interleaved
    };
    // clang-format off
    const Row rows[] = {
        {"16-bit stereo on MADI 1 from channel 0", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, 0,
         sim::hw::kMadiPort1, WavFileEnd::kSilence,
         {0, -1, 32767, -32768, 0x1234, -0x1234, 1, 2, 3, 4},
         {0, 0xFFFF0000, 0x7FFF0000, 0x80000000, 0x12340000, 0xEDCC0000, 0x10000, 0x20000, 0x30000, 0x40000}},
        {"24-bit, 3 channels on MADI 2 up to its last channel", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 96000, 3, 61,
         sim::hw::kMadiPort2, WavFileEnd::kSilence,
         {8388607, -8388608, -1, 0x123456, -0x123456, 1},
         {0x7FFFFF00, 0x80000000, 0xFFFFFF00, 0x12345600, 0xEDCBAA00, 0x100}},
        {"32-bit mono from channel 7, extensible header", SF_FORMAT_WAVEX | SF_FORMAT_PCM_32, 48000, 1, 7,
         sim::hw::kMadiPort1, WavFileEnd::kSilence,
         {2147483647, -2147483648.0, 0x12345678, -1},
         {0x7FFFFFFF, 0x80000000, 0x12345678, 0xFFFFFFFF}},
        {"float stereo, scaled by 2^31 and clipped", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2, 2,
         sim::hw::kMadiPort2, WavFileEnd::kSilence,
         {0.25, -0.25, 1.0, -1.0, 1.5, -2.0, 0x12345600p-31, 0},
         {0x20000000, 0xE0000000, 0x7FFFFFFF, 0x80000000, 0x7FFFFFFF, 0x80000000, 0x12345600, 0}},
        {"16-bit mono looping", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1, 0, sim::hw::kMadiPort1,
         WavFileEnd::kLoop, {1, 2, -3}, {0x10000, 0x20000, 0xFFFD0000}},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string path = Path("input.wav");
        WriteFile(path, row.format, row.rate_hz, row.channels, row.samples);
        DmaCard card;
        ASSERT_TRUE(card.Valid());
        // Plugged in before the start, so the file's first frame lands in slot 0 of the ring.
        card.Card().PlugMadiInput(row.port, MadiGenerator::WavFile(path, row.first_channel, row.end));
        // The input reports the file's rate, though the card itself runs at 48 kHz. The ring check
        // below still expects one file frame per card frame, with no resampling: frame 4 of the
        // 44.1 kHz file is in slot 4.
        EXPECT_EQ(card.Card().MadiInputRateHz(row.port), row.rate_hz);
        card.Start();
        // Exactly one turn of the ring, so slot i holds frame i and nothing has been overwritten.
        card.Card().RunSamples(kRingFrames);

        const uint32_t frames = uint32_t(row.words.size() / row.channels);
        const uint32_t base = row.port * sim::hw::kMadiChannelsPerPort;
        for (uint32_t k = 0; k < row.channels; ++k) {
            SCOPED_TRACE("file channel " + std::to_string(k));
            const uint32_t* ring = card.Ring(base + row.first_channel + k);
            for (uint32_t i = 0; i < kRingFrames; ++i) {
                uint32_t expected = 0;
                // Past the file's end a looping input starts again while the others give silence.
                // With the 3-frame loop, slot 4 holds frame 4 % 3 = 1, the word 0x20000.
                if (i < frames || row.end == WavFileEnd::kLoop) expected = row.words[(i % frames) * row.channels + k];
                ASSERT_EQ(ring[i], expected) << "frame " << i;
            }
        }
        // The port's channels around the file's stay silent.
        for (uint32_t channel : {row.first_channel - 1, row.first_channel + row.channels}) {
            // Skips neighbours outside the port. For a first channel of 0 the subtraction wraps to
            // 0xFFFFFFFF, and for channels 61 to 63 the next one is 64; both are caught here.
            if (channel >= sim::hw::kMadiChannelsPerPort) continue;
            SCOPED_TRACE("MADI channel " + std::to_string(channel));
            const uint32_t* ring = card.Ring(base + channel);
            EXPECT_EQ(std::vector<uint32_t>(ring, ring + kRingFrames), std::vector<uint32_t>(kRingFrames, 0));
        }
    }
}

// A playback word whose low byte differs from frame to frame, so a 24-bit
// file's dropped bits and any rounding show.
uint32_t PlayedWord(uint32_t playback_channel, uint32_t frame) {
    // The multiplier is odd, so different channel and frame pairs give different words and a
    // swapped channel or shifted frame shows. The low byte starts at 0xB9, then 0x72, and does not
    // repeat within the 256 frames of a ring.
    return 0x9E3779B9u * (playback_channel * kRingFrames + frame + 1);
}

TEST_F(WavFileTest, ACaptureOfAMadiOutputReadsBackAsTheWordsThatLeftTheCard) {
    struct Row {
        const char* label;
        WavSampleFormat format;
        MadiPort port;
        uint32_t first_channel;
        uint32_t channel_count;
        int expected_format;
        uint32_t kept_bits;  // of each word, in the file
    };
    // clang-format off
    const Row rows[] = {
        {"32-bit, channels 0-1 of MADI 1", WavSampleFormat::kPcm32, sim::hw::kMadiPort1, 0, 2,
         SF_FORMAT_WAV | SF_FORMAT_PCM_32, 0xFFFFFFFF},
        {"24-bit, channels 60-63 of MADI 2", WavSampleFormat::kPcm24, sim::hw::kMadiPort2, 60, 4,
         SF_FORMAT_WAV | SF_FORMAT_PCM_24, 0xFFFFFF00},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        DmaCard card;
        ASSERT_TRUE(card.Valid());
        // Every playback ring is filled, not just the captured ones, so a capture taken from the
        // wrong channel reads wrong words instead of silence.
        for (uint32_t p = 0; p < sim::hw::kPlaybackChannelCount; ++p)
            for (uint32_t i = 0; i < kRingFrames; ++i) card.Ring(kPlaybackDmaBase + p)[i] = PlayedWord(p, i);
        auto capture = std::make_shared<MadiCapture>();
        card.Card().CaptureMadiOutput(row.port, capture);
        card.Start();
        // Two turns of the ring, so the capture also covers the wrap from slot 255 back to slot 0.
        card.Card().RunSamples(2 * kRingFrames);
        ASSERT_EQ(capture->Frames(), 2u * kRingFrames);

        const std::string path = Path("capture.wav");
        ASSERT_EQ(card.Card().SampleRateHz(), kCardRateHz);
        capture->WriteWavFile(path, card.Card().SampleRateHz(), row.first_channel, row.channel_count, row.format);

        SF_INFO info{};
        SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
        EXPECT_EQ(info.samplerate, int(kCardRateHz));
        EXPECT_EQ(info.channels, int(row.channel_count));
        // Compares container and encoding together: an extensible header would fail here even with
        // the right sample width.
        EXPECT_EQ(info.format, row.expected_format);
        EXPECT_EQ(info.frames, sf_count_t(2 * kRingFrames));
        std::vector<int> read(size_t(2 * kRingFrames) * row.channel_count);
        // libsndfile returns 24-bit samples left-aligned in an int, so they compare directly with
        // the masked word. The low byte must be cut, not rounded: 0x9E3779B9 has to read back as
        // 0x9E377900, not 0x9E377A00.
        EXPECT_EQ(sf_readf_int(file, read.data(), 2 * kRingFrames), sf_count_t(2 * kRingFrames));
        sf_close(file);
        for (uint32_t k = 0; k < row.channel_count; ++k) {
            const uint32_t playback = row.port * sim::hw::kMadiChannelsPerPort + row.first_channel + k;
            SCOPED_TRACE("playback channel " + std::to_string(playback));
            for (uint32_t i = 0; i < 2 * kRingFrames; ++i)
                ASSERT_EQ(uint32_t(read[size_t(i) * row.channel_count + k]),
                          PlayedWord(playback, i % kRingFrames) & row.kept_bits)
                    << "frame " << i;
        }
    }
}

// The message names the file and says what is wrong with it.
template <typename Action>
void ExpectRefused(Action action, const std::string& path, const std::string& reason) {
    // Only std::invalid_argument counts as a refusal. Another exception type leaves this function
    // and fails the test through the framework.
    try {
        action();
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
        std::string message = error.what();
        EXPECT_NE(message.find(path), std::string::npos) << message;
        EXPECT_NE(message.find(reason), std::string::npos) << message;
    }
}

TEST_F(WavFileTest, UnusableFilesAndChannelsAreRefusedWithTheirReason) {
    const std::string stereo = Path("stereo.wav");
    WriteFile(stereo, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, {1, 2, 3, 4});
    const std::string text = Path("text.wav");
    std::FILE* handle = std::fopen(text.c_str(), "w");
    ASSERT_NE(handle, nullptr);
    std::fputs("these bytes are not the header of any sound file at all", handle);
    std::fclose(handle);
    const std::string no_rate = Path("no-rate.wav");  // the format chunk's rate field, at byte 24, is 0
    WriteFile(no_rate, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1, {1, 2});
    // Opened for update, since mode "w" would empty the file that is about to be patched.
    handle = std::fopen(no_rate.c_str(), "r+b");
    ASSERT_NE(handle, nullptr);
    // 12 bytes of RIFF header, 8 of chunk header, then 2 each for the format tag and the channel
    // count come before the rate: 24 in all.
    std::fseek(handle, 24, SEEK_SET);
    const unsigned char zero[4] = {};
    std::fwrite(zero, 1, sizeof zero, handle);
    std::fclose(handle);
    const std::string aiff = Path("mono.aiff");
    WriteFile(aiff, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 48000, 1, {1, 2});
    const std::string eight_bit = Path("eight-bit.wav");
    WriteFile(eight_bit, SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 48000, 1, {1, 2});

    struct Row {
        const char* label;
        std::string path;
        uint32_t first_channel;
        // A fragment that must occur in the message, not the whole text.
        const char* reason;
    };
    // clang-format off
    const Row rows[] = {
        {"a missing file", Path("missing.wav"), 0, "cannot be opened"},
        {"a file that is no sound file", text, 0, "cannot be opened"},
        {"a rate of 0", no_rate, 0, "cannot be opened"},
        {"an AIFF file", aiff, 0, "not a WAV file"},
        {"8-bit samples", eight_bit, 0, "neither"},
        {"two channels from the port's last", stereo, 63, "do not fit"},
        {"a first channel past the port", stereo, 64, "do not fit"},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        ExpectRefused([&] { MadiGenerator::WavFile(row.path, row.first_channel); }, row.path, row.reason);
    }

    MadiCapture capture;
    const uint32_t block[64] = {};
    // Gives the capture one frame of 64 silent channels, so the refusals below concern the
    // arguments and not an empty capture.
    capture.Append(block, 1);
    struct WriteRow {
        const char* label;
        std::string path;
        uint32_t rate_hz;
        uint32_t first_channel;
        uint32_t channel_count;
        const char* reason;
    };
    // clang-format off
    const WriteRow write_rows[] = {
        {"a rate of 0", Path("rate.wav"), 0, 0, 2, "a rate of 0"},
        {"no channels", Path("none.wav"), 48000, 0, 0, "0 channels"},
        {"channels past the port's last", Path("past.wav"), 48000, 60, 5, "are not channels"},
        {"a first channel past the port", Path("first.wav"), 48000, 64, 1, "are not channels"},
        {"a directory that does not exist", Path("absent/capture.wav"), 48000, 0, 2, "cannot be created"},
    };
    // clang-format on
    for (const WriteRow& row : write_rows) {
        SCOPED_TRACE(row.label);
        ExpectRefused([&] { capture.WriteWavFile(row.path, row.rate_hz, row.first_channel, row.channel_count); },
                      row.path, row.reason);
        // A refused write must leave no file behind. Each row has its own path, so one row's
        // leftovers cannot affect another's check.
        EXPECT_FALSE(std::filesystem::exists(row.path));
    }
}

}  // namespace
