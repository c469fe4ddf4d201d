// WAV files at the card's edges, through libsndfile: a file played into a
// MADI input, a capture of a MADI output written to a file.
#include <sndfile.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "control/card_model.h"

namespace sim::hw {

namespace {

struct SndfileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

[[noreturn]] void Refuse(const std::string& path, const std::string& why) {
    throw std::invalid_argument("WAV file " + path + ": " + why);
}

bool ChannelsFit(uint32_t first_channel, uint64_t channel_count) {
    return first_channel < kMadiChannelsPerPort && channel_count <= kMadiChannelsPerPort - first_channel;
}

// A float sample as a card word: x * 2^31, rounded to nearest and clipped to
// the 32-bit range; NaN is silence.
uint32_t FloatWord(float sample) {
    double scaled = std::rint(double(sample) * 0x1p31);
    if (std::isnan(scaled)) return 0;
    return uint32_t(int32_t(std::clamp(scaled, -0x1p31, 0x1p31 - 1)));
}

// Every frame of an open file, interleaved, as card words. Read in pieces
// until the file ends, so a header that claims more frames than the file
// holds costs nothing.
std::vector<uint32_t> ReadWords(SNDFILE* file, const std::string& path, uint32_t channels, bool floats) {
    constexpr sf_count_t kPieceFrames = 4096;
    std::vector<uint32_t> words;
    std::vector<int> pcm(size_t(kPieceFrames) * channels);
    std::vector<float> samples(floats ? pcm.size() : 0);
    for (;;) {
        sf_count_t frames =
            floats ? sf_readf_float(file, samples.data(), kPieceFrames) : sf_readf_int(file, pcm.data(), kPieceFrames);
        if (frames <= 0) break;
        size_t count = size_t(frames) * channels;
        if (floats)
            std::transform(samples.begin(), samples.begin() + count, std::back_inserter(words), FloatWord);
        else
            std::transform(pcm.begin(), pcm.begin() + count, std::back_inserter(words),
                           [](int sample) { return uint32_t(sample); });
    }
    if (sf_error(file) != SF_ERR_NO_ERROR) Refuse(path, std::string("cannot be read: ") + sf_strerror(file));
    return words;
}

}  // namespace

MadiGenerator MadiGenerator::WavFile(const std::string& path, uint32_t first_channel, WavFileEnd end) {
    SF_INFO info{};
    SndfilePtr file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) Refuse(path, std::string("cannot be opened: ") + sf_strerror(nullptr));
    const int container = info.format & SF_FORMAT_TYPEMASK;
    const int encoding = info.format & SF_FORMAT_SUBMASK;
    if (container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX) Refuse(path, "not a WAV file");
    if (encoding != SF_FORMAT_PCM_16 && encoding != SF_FORMAT_PCM_24 && encoding != SF_FORMAT_PCM_32 &&
        encoding != SF_FORMAT_FLOAT)
        Refuse(path, "samples are neither 16-, 24- nor 32-bit PCM nor 32-bit float");
    if (info.samplerate <= 0) Refuse(path, "a rate of 0");
    if (info.channels <= 0 || !ChannelsFit(first_channel, uint64_t(info.channels)))
        Refuse(path, std::to_string(info.channels) + " channels do not fit from MADI channel " +
                         std::to_string(first_channel) + " of " + std::to_string(kMadiChannelsPerPort));

    const auto channels = uint32_t(info.channels);
    auto words = std::make_shared<const std::vector<uint32_t>>(
        ReadWords(file.get(), path, channels, encoding == SF_FORMAT_FLOAT));
    const uint64_t frames = words->size() / channels;
    const bool loop = end == WavFileEnd::kLoop;
    return MadiGenerator{uint32_t(info.samplerate),
                         [words, frames, first_channel, channels, loop](uint32_t channel, uint64_t frame) -> uint32_t {
                             if (channel < first_channel || channel - first_channel >= channels) return 0;
                             if (frame >= frames) {
                                 if (!loop || frames == 0) return 0;
                                 frame %= frames;
                             }
                             return (*words)[frame * channels + (channel - first_channel)];
                         }};
}

void MadiCapture::WriteWavFile(const std::string& path, uint32_t rate_hz, uint32_t first_channel,
                               uint32_t channel_count, WavSampleFormat format) const {
    if (rate_hz == 0 || rate_hz > uint32_t(INT_MAX)) Refuse(path, "a rate of " + std::to_string(rate_hz));
    if (channel_count == 0 || !ChannelsFit(first_channel, channel_count))
        Refuse(path, std::to_string(channel_count) + " channels from MADI channel " + std::to_string(first_channel) +
                         " are not channels of the port's " + std::to_string(kMadiChannelsPerPort));

    // Taken under the lock in one pass, written to the file outside it, so
    // the card's Append never waits for the disk.
    std::vector<uint32_t> interleaved;
    uint64_t frames = 0;
    {
        std::lock_guard lock(mutex_);
        frames = KeptLocked();
        interleaved.resize(frames * channel_count);
        for (uint64_t i = 0; i < frames; ++i)
            for (uint32_t k = 0; k < channel_count; ++k)
                interleaved[i * channel_count + k] = WordLocked(first_channel + k, i);
    }

    // libsndfile writes a word to a 24-bit file as its top 24 bits.
    SF_INFO info{};
    info.samplerate = int(rate_hz);
    info.channels = int(channel_count);
    info.format = SF_FORMAT_WAV | (format == WavSampleFormat::kPcm24 ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_32);
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) Refuse(path, std::string("cannot be created: ") + sf_strerror(nullptr));
    sf_count_t written = sf_writef_int(file, reinterpret_cast<const int*>(interleaved.data()), sf_count_t(frames));
    std::string error = written == sf_count_t(frames) ? std::string() : sf_strerror(file);
    if (sf_close(file) != 0 && error.empty()) error = "closing it failed";
    if (!error.empty()) throw std::runtime_error("WAV file " + path + ": writing failed: " + error);
}

}  // namespace sim::hw
