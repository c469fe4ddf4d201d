#pragma once
// A small wave program, as a user drives the card's wave devices: it lists
// them (the wave-out devices and the audio engine's render and capture
// filters with their friendly names), plays a WAV file to a wave-out device
// (open, prepare and write headers, WOM_DONE, close) and records a capture
// filter to a WAV file through the audio engine's capture pin.
//
// Contract: every call runs on a thread of a user process of the machine.
// Files are host paths, read and written with libsndfile.
#include <cstdint>
#include <string>
#include <vector>

namespace wavetool {

// One line per device: "wave-out N: NAME (C channels)", then
// "render N: NAME" and "capture N: NAME" for the filters of each category
// in the audio engine's order.
std::vector<std::string> ListDevices();

// Plays a WAV file of 16-, 24- or 32-bit PCM samples to wave-out device
// `device`: 16-bit samples as they are, 24- and 32-bit ones left-aligned
// in 32-bit containers (the card's pins take 24 bits in 4-byte
// containers). Silence follows the file until its last frame has played.
// Empty on success, else what went wrong.
std::string PlayFile(const std::string& path, uint32_t device, std::string* played = nullptr);

struct RecordOptions {
    uint32_t device = 0;  // the capture filter's number (ListDevices)
    double seconds = 1;
    uint32_t rate_hz = 48000;
    uint32_t bits = 24;  // 16, or 24 (recorded in 32-bit containers, written as 24-bit PCM)
    uint32_t channels = 2;
};
// Records `options.seconds` of the capture filter's pin to a WAV file.
// Empty on success, else what went wrong.
std::string RecordFile(const std::string& path, const RecordOptions& options, std::string* recorded = nullptr);

// The program: "list", "play FILE [--device N]", "record FILE [--device N]
// [--seconds S] [--rate HZ] [--bits 16|24] [--channels N]"; 0 on success,
// 1 on failure, 2 on bad arguments.
int WaveMain(int argc, char** argv);

}  // namespace wavetool
