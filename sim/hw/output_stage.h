#pragma once
// The card's routing and volume stage as the FPGA applies it to what the
// MADI outputs carry, decoded from the mixer words at 0x8800 (256 words).
//
// Output word q (q < 128, one per output channel): bits 0-15 volume, bits
// 16-22 an input channel, bit 31 set: the output plays that input channel
// instead of its playback channel. Input word 128 + c: bits 0-15 the gain of
// input channel c on its way into the stage. 0x8000 is unity; a word is a
// signed 32-bit sample scaled by volume / 0x8000 and saturated, or, while
// the MADI device's register 65 says the words are floats, an IEEE float
// scaled by the same factor.
//
// Inputs reach the stage one step late: a step's outputs are made before
// its inputs arrive, so an input plays out after the longest step seen.
#include <cstdint>
#include <cstring>
#include <vector>

namespace sim::hw::k4 {

// `block` as `words` zero words (one memset: the clock's steps clear their
// blocks at every step).
inline void ZeroBlock(std::vector<uint32_t>& block, size_t words) {
    block.resize(words);
    if (words) std::memset(block.data(), 0, words * sizeof(uint32_t));
}

constexpr uint32_t kMixerOutputWords = 128;
constexpr uint32_t kMixerInputWordBase = 128;
constexpr uint32_t kMixerUnity = 0x8000;

struct MixerOutputWord {
    bool from_input;
    uint32_t input;   // record channel, 0..127
    uint32_t volume;  // 0..0xFFFF

    static MixerOutputWord Decode(uint32_t word) {
        return {(word & 0x80000000u) != 0, (word >> 16) & 0x7F, word & 0xFFFF};
    }
};

uint32_t MixerScale(uint32_t sample, uint32_t volume);
// The same for an IEEE float word (the MADI device's register 65 bit 4).
uint32_t MixerScaleFloat(uint32_t sample, uint32_t volume);

// The inputs' samples between the step that received them and the step that
// plays them: per record channel, oldest first.
class MixerInputLine {
public:
    explicit MixerInputLine(uint32_t channels);
    // A channel-major block of `channels` x frames, as received.
    void Push(const uint32_t* block, uint64_t frames);
    // The next `frames` samples of every channel into a channel-major block;
    // silence where the line holds fewer.
    void Take(uint64_t frames, std::vector<uint32_t>& block);

private:
    // Samples from `head` on are pending; the taken ones before it are
    // dropped in batches, so a take costs its frames, not the line's length.
    struct Line {
        std::vector<uint32_t> samples;
        size_t head = 0;
    };
    std::vector<Line> pending_;
};

}  // namespace sim::hw::k4
