#pragma once
// What a stereo wave stream left on a MADI output: the frames a client
// played, found in a capture of the output from the first frame on.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "control/card_model.h"

namespace test {

// The card's words of each frame a client plays, per side.
struct StereoWords {
    std::vector<uint32_t> left, right;
    size_t Frames() const { return left.size(); }
};

// Frame f of a distinct pattern, as the card carries it: 16-bit samples
// 0x1000 + f (left) and 0x5000 + f (right) left-aligned in the card's
// word; 24-bit ones 0x100000 + f and 0x500000 + f. `pcm` gets the client's
// bytes: 16-bit samples, or 24 bits left-aligned in 4-byte containers.
inline StereoWords StereoPattern(size_t frames, uint32_t bits, std::vector<uint8_t>* pcm) {
    StereoWords words;
    const uint32_t container = bits == 16 ? 2 : 4;
    pcm->assign(frames * 2 * container, 0);
    for (size_t f = 0; f < frames; ++f) {
        const uint32_t l = bits == 16 ? (0x1000 + uint32_t(f)) << 16 : (0x100000 + uint32_t(f)) << 8;
        const uint32_t r = bits == 16 ? (0x5000 + uint32_t(f)) << 16 : (0x500000 + uint32_t(f)) << 8;
        words.left.push_back(l);
        words.right.push_back(r);
        const uint32_t l_client = bits == 16 ? l >> 16 : l, r_client = bits == 16 ? r >> 16 : r;
        std::memcpy(&(*pcm)[(2 * f) * container], &l_client, container);
        std::memcpy(&(*pcm)[(2 * f + 1) * container], &r_client, container);
    }
    return words;
}

// The played frames in a capture, from the first word on channels
// `channel` and `channel` + 1 that is one of the stream's frames (when it
// is not frame 0, the card never played the frames before it).
struct PlayedFrames {
    bool found = false;     // a frame of the stream is in the capture
    bool complete = false;  // the capture runs a whole stream's length past it
    size_t offset = 0;      // the first frame found
    size_t in_order = 0;    // frames from it on, each the next one, both sides right
    size_t played = 0;      // frames found at all, in runs of frames in order
    size_t longest = 0;     // the longest run
    size_t wrong = 0;       // words that are no frame's
    std::string first_wrong;
};

inline PlayedFrames FindPlayed(const sim::hw::MadiCapture& capture, uint32_t channel, const StereoWords& words) {
    PlayedFrames result;
    const std::vector<uint32_t> left = capture.Channel(channel), right = capture.Channel(channel + 1);
    const size_t end = std::min(left.size(), right.size());
    std::unordered_map<uint32_t, long> frame_of;
    for (size_t f = 0; f < words.Frames(); ++f) frame_of.emplace(words.left[f], long(f));
    size_t first = 0;
    while (first < end && !frame_of.count(left[first])) ++first;
    result.found = first < end;
    result.complete = result.found && end > first + 2 * words.Frames();
    if (!result.found) return result;
    result.offset = size_t(frame_of[left[first]]);
    bool ordered = true;
    size_t run = 0;
    long previous = long(result.offset) - 1;
    for (size_t i = first; i < end && previous != long(words.Frames()) - 1; ++i) {
        // A late deferred pass lets the card play silence or a ring again;
        // neither alters a word.
        const auto at = frame_of.find(left[i]);
        const long f = at == frame_of.end() ? -1 : at->second;
        if (f < 0 || right[i] != words.right[size_t(f)]) {
            ordered = false;
            run = 0;
            if (left[i] == 0 && right[i] == 0) continue;
            if (result.wrong++ == 0)
                result.first_wrong =
                    "word " + std::to_string(i) + ": " + std::to_string(left[i]) + "/" + std::to_string(right[i]);
            continue;
        }
        if (f != previous + 1) ordered = false;
        if (ordered) ++result.in_order;
        run = f == previous + 1 ? run + 1 : 1;
        result.longest = std::max(result.longest, run);
        previous = f;
        ++result.played;
    }
    return result;
}

}  // namespace test
