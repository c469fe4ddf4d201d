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

// `block` as `words` zero words (one memset).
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
// plays them, oldest first. Every channel holds the same frames, so the line
// keeps the received blocks themselves: a push hands its block over whole
// (and gets an emptied one back to fill next), and a step reads only the
// channels its outputs route from.
class MixerInputLine {
public:
    explicit MixerInputLine(uint32_t channels) : channels_(channels) {}
    // `block`, a channel-major block of `channels` x frames as received, joins
    // the line; `block` comes back holding a spent block's buffer (its words
    // are stale: the caller fills it whole before the next push).
    void Push(std::vector<uint32_t>& block, uint64_t frames);
    // The next `frames` samples of `channel` into `into`, silence where the
    // line holds fewer; nothing is taken.
    void Peek(uint32_t channel, uint64_t frames, uint32_t* into) const;
    // Takes the next `frames` frames of every channel (all the line holds
    // when it holds fewer).
    void Drop(uint64_t frames);

private:
    struct Block {
        std::vector<uint32_t> samples;  // channels_ x frames, channel-major
        uint64_t frames = 0;
    };
    const uint32_t channels_;
    // A ring of blocks, `count_` of them from `first_` on; the first's frames
    // before `head_` are taken. Spent slots keep their buffers for reuse.
    std::vector<Block> ring_;
    size_t first_ = 0;
    size_t count_ = 0;
    uint64_t head_ = 0;
    uint64_t pending_ = 0;  // frames held, over all blocks
};

}  // namespace sim::hw::k4
